// Single-table finders and the modality worklist against seeded RIS
// tables: answers from the stored datasets, identities (exact, with
// issuer, with wildcards), character sets, cuts and emptied tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "archive/DicomDBFind.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/FileDicomDataset.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"

using dbitest::TTestDatabase;
using querytest::Put;
using querytest::PutEmpty;
using querytest::PutItem;
using querytest::Reload;
using querytest::Value;
using querytest::Values;

namespace {

using TStrings = std::vector<std::string>;
using TKeys = std::function<void(TDicomDataset&)>;

// Stores the patient row and then enters the dataset's identities in the identity map under the
// new server ID. The row must come first, since its ID is what the identities are attached to.
// Returns that ID for rows which refer to the patient.
std::string AddPatient(TDBInterface& db, TDicomDataset& ds) {
  TPatientsDatasetDBMap map(db);
  const std::string id = querytest::InsertRow(db, map, ds);
  TArrayOfPatientID ids;
  GetPatientIDs(ds, ids);
  db.AddPatientIDs(id, ids);
  return id;
}

// Returns one text per response, sorted, because the finders are called without an order here.
// Expected lists must therefore be sorted too. Duplicates are kept, so a patient answered twice
// fails the comparison.
TStrings Answers(const TDatasetList& list, std::uint32_t tag) {
  TStrings values;
  for (int i = 0; i < list.GetCount(); ++i) values.push_back(Values(list.GetItem(i), tag));
  std::sort(values.begin(), values.end());
  return values;
}

// ------------------------------------------------------------ one table

class DicomDBSingleTableFindTest : public ::testing::Test {
 protected:
  // Smith is the one patient with an issuer, Müller the one with a declared character set, and the
  // IDs 12345 and 12999 share a prefix. The cases below rely on these differences.
  void SetUp() override {
    TDicomDataset smith;
    Put(smith, 0x00100010, "Smith^John");
    Put(smith, 0x00100020, "A");
    Put(smith, 0x00100021, "X");
    Put(smith, 0x00100040, "M");
    Put(smith, 0x00100030, "19600101");
    smithId_ = AddPatient(db(), smith);
    TDicomDataset mueller;
    // The name below holds the single byte FC for ü, which can be read correctly only with this
    // character set declared.
    Put(mueller, 0x00080005, "ISO_IR 100");
    Put(mueller, 0x00100010, "M\xFCller^Hans");
    Put(mueller, 0x00100020, "12345");
    Put(mueller, 0x00100040, "M");
    AddPatient(db(), mueller);
    TDicomDataset jones;
    Put(jones, 0x00100010, "Jones^Amy");
    Put(jones, 0x00100020, "12999");
    Put(jones, 0x00100040, "F");
    AddPatient(db(), jones);

    TDicomDataset step;
    Put(step, 0x00080018, "5.5.1");
    Put(step, 0x00404001, "SCHEDULED");
    Put(step, 0x00100010, "Smith^John");
    // Each PutItem call appends an item to the same sequence, so the step ends up with two codes.
    Put(PutItem(step, 0x00404009), 0x00080100, "CODE1");
    Put(PutItem(step, 0x00404009), 0x00080100, "CODE2");
    TGenPurSchedDatasetDBMap stepMap(db());
    // Passing Smith's server ID ties the step to him; the worklist test expects it back in the
    // response.
    querytest::InsertRow(db(), stepMap, step, smithId_);
    // Drops what the inserts logged, so that later checks see messages of the finders alone.
    t_.Log().Clear();
  }

  // Runs one patient query on keys that were written and read back. The finder ends with this
  // function, while the returned list is used by the caller and the keys stay in the fixture until
  // the next call.
  std::unique_ptr<TDatasetList> FindPatients(const TKeys& build, bool withServerPatID = false) {
    TDicomDataset built;
    build(built);
    keys_ = Reload(built);
    TDicomDBPatientsFind finder(db());
    finder.SetWithServerPatID(withServerPatID);
    return finder.FindDicom(*keys_);
  }

  TDBInterface& db() { return t_.DB(); }
  TTestDatabase t_;
  std::string smithId_;
  std::unique_ptr<TDicomDataset> keys_;
};

TEST_F(DicomDBSingleTableFindTest, PatientsByKeysAndIdentities) {
  struct Case {
    const char* name;
    TKeys keys;
    TStrings names;
  };
  // Makes a key builder for an ID and an optional issuer. The strings are captured by value
  // because the builder runs long after this call has returned.
  auto withId = [](std::string id, std::string issuer = {}) {
    return [id, issuer](TDicomDataset& k) {
      // An empty name key restricts nothing but makes the response carry the name, which is what
      // the cases compare.
      PutEmpty(k, 0x00100010);
      Put(k, 0x00100020, id);
      if (!issuer.empty()) Put(k, 0x00100021, issuer);
    };
  };
  // Names match regardless of case: SMITH* finds Smith^John. An issuer restricts even beside a
  // lone star, so * with issuer Y finds nobody, while * alone finds all three.
  const std::vector<Case> cases = {
      {"name prefix and sex",
       [](auto& k) {
         Put(k, 0x00100010, "SMITH*");
         Put(k, 0x00100040, "M");
       },
       {"Smith^John"}},
      {"lone star name",
       [](auto& k) { Put(k, 0x00100010, "*"); },
       {"Jones^Amy", "M\xFCller^Hans", "Smith^John"}},
      {"exact ID", withId("12345"), {"M\xFCller^Hans"}},
      {"ID with its issuer", withId("A", "X"), {"Smith^John"}},
      {"ID with another issuer", withId("A", "Z"), {}},
      {"unknown ID", withId("NOBODY"), {}},
      {"lone star ID", withId("*"), {"Jones^Amy", "M\xFCller^Hans", "Smith^John"}},
      {"ID prefix", withId("12*"), {"Jones^Amy", "M\xFCller^Hans"}},
      {"ID prefix of another issuer", withId("*", "Y"), {}},
      {"an Other Patient IDs key",
       [](auto& k) {
         PutEmpty(k, 0x00100010);
         // Smith's A was stored as his main patient ID, so this key is matched against the same
         // identities and not against a stored Other Patient IDs element.
         Put(k, 0x00101000, "A");
       },
       {"Smith^John"}},
      {"an Other Patient IDs key of nobody",
       [](auto& k) {
         PutEmpty(k, 0x00100010);
         // An ID that belongs to nobody must give no answer; ignoring the key would return all
         // patients.
         Put(k, 0x00101000, "NOBODY");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list lives until the end of this statement, long enough for Answers to copy the values
    // out.
    EXPECT_EQ(Answers(*FindPatients(c.keys), 0x00100010), c.names);
  }
  // Checked once for all cases, since a failed query could otherwise pass for an expected empty
  // answer.
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
}

TEST_F(DicomDBSingleTableFindTest, ResponsesComeFromTheStoredDataset) {
  std::unique_ptr<TDatasetList> found = FindPatients(
      [](auto& k) {
        Put(k, 0x00100020, "A");
        PutEmpty(k, 0x00100010);
        PutEmpty(k, 0x00100030);
        PutEmpty(k, 0x00101030);  // not stored: answered empty
      },
      true);
  ASSERT_EQ(found->GetCount(), 1);
  TDicomDataset& response = found->GetItem(0);
  EXPECT_EQ(Value(response, 0x00100010), "Smith^John");
  EXPECT_EQ(Value(response, 0x00100020), "A");
  EXPECT_EQ(Value(response, 0x00101030), "<empty>");
  // Present because the query was made with the server patient ID switched on; the keys did not
  // ask for it.
  EXPECT_EQ(Value(response, 0x71110020), smithId_);
  EXPECT_EQ(Value(response, 0x00080005), "<none>");  // keys without character set: Latin-1
  // Smith's sex is stored but was not asked for, so the response must leave it out.
  EXPECT_EQ(response.FindElement(0x00100040), nullptr);
}

// The character set of the keys governs both directions: the byte FC has to match the stored name,
// and the answer must return the same single byte and name the set.
TEST_F(DicomDBSingleTableFindTest, Latin1KeysMatchAndAreAnsweredInLatin1) {
  std::unique_ptr<TDatasetList> found = FindPatients([](auto& k) {
    Put(k, 0x00080005, "ISO_IR 100");
    Put(k, 0x00100010, "M\xFCller*");
  });
  ASSERT_EQ(found->GetCount(), 1);
  EXPECT_EQ(Value(found->GetItem(0), 0x00100010), "M\xFCller^Hans");
  EXPECT_EQ(Value(found->GetItem(0), 0x00080005), "ISO_IR 100");
}

TEST_F(DicomDBSingleTableFindTest, KeysWithoutColumnAndSequences) {
  TDicomDataset built;
  Put(built, 0x00080005, "ISO_IR 192");
  Put(built, 0x00100010, "Smith*");  // GPSPS has no name column
  Put(built, 0x00404001, "SCHEDULED");
  // One item with an empty member asks for the code value of every stored item, so the single key
  // item is answered with two.
  PutEmpty(PutItem(built, 0x00404009), 0x00080100);
  std::unique_ptr<TDicomDataset> keys = Reload(built);
  TDicomDBGeneralScheduledWorklistFind finder(db());
  finder.SetWithServerPatID(true);
  std::unique_ptr<TDatasetList> found = finder.FindDicom(*keys);
  ASSERT_EQ(found->GetCount(), 1);
  TDicomDataset& response = found->GetItem(0);
  // The name key could not restrict the query, yet it is answered, because the value comes from
  // the stored dataset and not from a column.
  EXPECT_EQ(Value(response, 0x00100010), "Smith^John");
  EXPECT_EQ(Value(response, 0x71110020), smithId_);
  TDataElement* codes = response.FindElement(0x00404009);
  ASSERT_NE(codes, nullptr);
  ASSERT_EQ(codes->GetValueCount(), 2);
  EXPECT_EQ(Value(codes->GetItem(0), 0x00080100), "CODE1");
  EXPECT_EQ(Value(codes->GetItem(1), 0x00080100), "CODE2");
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
  // The name has the lower tag, so its condition would stand before the one shown here. Finding
  // this text once shows that the key was left out and that one statement was run.
  EXPECT_EQ(t_.Log()
                .Matching("[DicomToDB] TDicomDBSingleTableFind.FindDicom - SQL: select * from GPSPS gpsps "
                          "where gpsps.dcm404001 = :0")
                .size(),
            1u);

  EXPECT_EQ(finder.FindDB(*keys)->GetCount(), 1);
  // Just 5.5.1 is stored, so adding this UID turns the one row found before into an empty list.
  Put(*keys, 0x00080018, "5.5.2");
  EXPECT_EQ(finder.FindDB(*keys)->GetCount(), 0);
}

TEST_F(DicomDBSingleTableFindTest, QueryTemplates) {
  TDicomDBMPPSFind mpps(db());
  // Has to be set before the template is fetched, which then carries the server patient ID as an
  // empty key.
  mpps.SetWithServerPatID(true);
  std::unique_ptr<TDicomDataset> keys = mpps.GetQueryTemplate();
  EXPECT_EQ(Value(*keys, 0x71110020), "<empty>");
  EXPECT_EQ(Value(*keys, 0x00400252), "<empty>");
  TDataElement* attributes = keys->FindElement(0x00400270);
  ASSERT_NE(attributes, nullptr);
  // A sequence in the template holds one item with empty members, so that the keys inside it are
  // asked for as well.
  ASSERT_EQ(attributes->GetValueCount(), 1);
  EXPECT_NE(attributes->GetItem(0).FindElement(0x0020000D), nullptr);
  EXPECT_NE(attributes->GetItem(0).FindElement(0x00400009), nullptr);

  TDicomDBHangProtFind protocols(db());
  protocols.SetWithServerPatID(true);
  EXPECT_EQ(protocols.GetQueryTemplate()->FindElement(0x71110020), nullptr);  // no patient in that table
}

// ------------------------------------------------------------- worklist

class DicomDBMWLFindTest : public ::testing::Test {
 protected:
  // Patients come first because visits, episodes and requests are stored under their server IDs.
  // The two entries differ in what the outer joins must cope with.
  void SetUp() override {
    // Entry 1: with visit and service episode.
    TDicomDataset doe;
    Put(doe, 0x00080005, "ISO_IR 192");
    Put(doe, 0x00100010, "Döe^Jane");
    Put(doe, 0x00100020, "W1");
    Put(doe, 0x00100021, "HOSP");
    Put(doe, 0x00100030, "19800101");
    const std::string doeId = AddPatient(db(), doe);
    TDicomDataset visit;
    Put(visit, 0x00380010, "ADM1");
    Put(visit, 0x00380300, "Ward 3");
    TVisitDatasetDBMap visitMap(db());
    querytest::InsertRow(db(), visitMap, visit, doeId);
    TDicomDataset episode;
    Put(episode, 0x00380060, "EP1");
    Put(episode, 0x00380062, "Episode one");
    TServiceEpisodeDatasetDBMap episodeMap(db());
    querytest::InsertRow(db(), episodeMap, episode, doeId);
    // The description has 79 characters, more than the 64 that LO allows, so the answer must be
    // cut; the first 64 end with the word "reconstructed".
    AddOrder(doeId, "ACCW1", "EP1", "RP1", "ADM1", "SPS1", "CT1", "20240301", "CT",
             "Chest CT with contrast, arterial and venous phase, reconstructed in 1 mm slices");

    // Entry 2: neither visit nor episode.
    TDicomDataset roe;
    Put(roe, 0x00100010, "Roe^Rick");
    Put(roe, 0x00100020, "W2");
    const std::string roeId = AddPatient(db(), roe);
    // The empty texts make AddOrder leave out the episode and admission keys.
    AddOrder(roeId, "ACCW2", "", "RP2", "", "SPS2", "MR1", "20240302", "MR", "Knee MR");
    t_.Log().Clear();
  }

  // Stores one order as a chain of three rows: the accession number links procedure to request,
  // and the procedure ID links step to procedure. Only the request carries the patient, so a
  // broken link makes the entry vanish from the worklist.
  void AddOrder(const std::string& patient, const std::string& accession, const std::string& episode,
                const std::string& procedure, const std::string& admission, const std::string& step,
                const std::string& ae, const std::string& date, const std::string& modality,
                const std::string& description) {
    TDicomDataset request;
    Put(request, 0x00080050, accession);
    if (!episode.empty()) Put(request, 0x00380060, episode);
    Put(request, 0x0020000D, "9.1." + accession);  // the request's study UID wins
    TImgServReqDatasetDBMap requestMap(db());
    querytest::InsertRow(db(), requestMap, request, patient);
    TDicomDataset proc;
    Put(proc, 0x00401001, procedure);
    Put(proc, 0x00080050, accession);
    if (!admission.empty()) Put(proc, 0x00380010, admission);
    // Differs from the request's UID in its second number, so the response shows which of the two
    // was used.
    Put(proc, 0x0020000D, "9.2." + accession);
    Put(proc, 0x00321060, "Procedure " + procedure);
    TReqProcedureDatasetDBMap procMap(db());
    querytest::InsertRow(db(), procMap, proc);
    TDicomDataset sps;
    // The procedure ID stands at the top level, outside the step sequence; the join to the
    // procedure uses it.
    Put(sps, 0x00401001, procedure);
    TDicomDataset& item = PutItem(sps, 0x00400100);
    Put(item, 0x00400001, ae);
    Put(item, 0x00400002, date);
    Put(item, 0x00400003, "080000");
    Put(item, 0x00080060, modality);
    Put(item, 0x00400009, step);
    Put(item, 0x00400007, description);
    TSchProStepDatasetDBMap spsMap(db());
    querytest::InsertRow(db(), spsMap, sps);
  }

  // Asks for name, accession number and step ID in every query, then lets the builder add to these
  // keys. That order matters: builders fill elements which already exist. The second argument
  // lists tags whose values are to be blanked in the responses.
  std::unique_ptr<TDatasetList> Find(const TKeys& build, const std::vector<std::uint32_t>& empty = {}) {
    TDicomDataset built;
    PutEmpty(built, 0x00100010);
    PutEmpty(built, 0x00080050);
    TDicomDataset& item = PutItem(built, 0x00400100);
    PutEmpty(item, 0x00400009);
    build(built);
    keys_ = Reload(built);
    TDicomDBMWLFind finder;
    return finder.FindDicom(db(), *keys_, empty);
  }

  TDBInterface& db() { return t_.DB(); }
  TTestDatabase t_;
  std::unique_ptr<TDicomDataset> keys_;
};

TEST_F(DicomDBMWLFindTest, EntriesJoinSixTablesWithOrWithoutVisitAndEpisode) {
  std::unique_ptr<TDatasetList> found = Find(
      [](auto& k) {
        Put(k, 0x00080005, "ISO_IR 100");
        PutEmpty(k, 0x00100020);
        PutEmpty(k, 0x00100030);
        PutEmpty(k, 0x0020000D);
        PutEmpty(k, 0x00401001);
        PutEmpty(k, 0x00380300);
        PutEmpty(k, 0x00380062);
        PutEmpty(k, 0x00321060);
        // Extends the item that Find has already put there; another PutItem would append a second
        // one.
        TDicomDataset& item = k.FindElement(0x00400100)->GetItem(0);
        PutEmpty(item, 0x00400001);
        PutEmpty(item, 0x00400002);
        PutEmpty(item, 0x00400007);
      },
      {0x00100030, 0x00080090});
  ASSERT_EQ(found->GetCount(), 2);
  TDicomDataset* doe = nullptr;
  TDicomDataset* roe = nullptr;
  // Sorts the two answers by patient ID, as their order is not fixed. If both were the same
  // patient, one pointer would stay null and the assertions below would stop the test.
  for (int i = 0; i < 2; ++i) (Value(found->GetItem(i), 0x00100020) == "W1" ? doe : roe) = &found->GetItem(i);
  ASSERT_NE(doe, nullptr);
  ASSERT_NE(roe, nullptr);

  EXPECT_EQ(Value(*doe, 0x00080005), "ISO_IR 100");
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, F6 would swallow the e.
  EXPECT_EQ(Value(*doe, 0x00100010),
            "D\xF6"
            "e^Jane");
  EXPECT_EQ(Value(*doe, 0x00080050), "ACCW1");
  EXPECT_EQ(Value(*doe, 0x0020000D), "9.1.ACCW1");
  EXPECT_EQ(Value(*doe, 0x00401001), "RP1");
  EXPECT_EQ(Value(*doe, 0x00321060), "Procedure RP1");
  EXPECT_EQ(Value(*doe, 0x00380300), "Ward 3");
  EXPECT_EQ(Value(*doe, 0x00380062), "Episode one");
  // The birth date is stored and was asked for, but is on the list of tags to empty.
  EXPECT_EQ(Value(*doe, 0x00100030), "<empty>");  // emptied
  // This tag is on the same list but was not asked for, and emptying must not add it.
  EXPECT_EQ(doe->FindElement(0x00080090), nullptr);
  TDicomDataset& step = doe->FindElement(0x00400100)->GetItem(0);
  EXPECT_EQ(Value(step, 0x00400009), "SPS1");
  EXPECT_EQ(Value(step, 0x00400001), "CT1");
  EXPECT_EQ(Value(step, 0x00400007).size(), 64u);  // cut to the LO maximum

  EXPECT_EQ(Value(*roe, 0x00100010), "Roe^Rick");
  // Roe has no visit row, so the join yields nothing there; the key must still be answered.
  EXPECT_EQ(Value(*roe, 0x00380300), "<empty>");
  EXPECT_EQ(Value(*roe, 0x00380062), "<empty>");

  // One message for two entries: Roe's short description fits and is not reported.
  EXPECT_EQ(
      t_.Log().Matching("[RisDicomToDB] TDicomDBMWLFind.FindDicom - String value is too long (tag: ").size(),
      1u);
  // Logged once per query, not once per entry.
  EXPECT_EQ(t_.Log()
                .Matching("[RisDicomToDB] TDicomDBMWLFind.FindDicom - Requested charset is: \"ISO_IR 100 \".")
                .size(),
            1u);
  EXPECT_EQ(t_.Log()
                .Matching("[RisDicomToDB] TDicomDBMWLFind.FindDicom - Response charset is: \"ISO_IR 100 \".")
                .size(),
            1u);
  EXPECT_EQ(
      t_.Log().Matching("[RisDicomToDB] TDicomDBMWLFind.FindDicom - SQL: SELECT sps.dicomdataset").size(),
      1u);
}

// Runs each kind of worklist key against the two entries and compares the step IDs found. ID and
// issuer have to match within one identity.
TEST_F(DicomDBMWLFindTest, MatchingKeys) {
  // Doe is known under a second identifier, in the map only.
  std::string doe;
  // Looks up Doe's server ID by the identity stored in SetUp; the assertion stops the test before
  // an identity is attached to nobody.
  db().GetServerPatID(doe, "W1", "HOSP", true);
  ASSERT_FALSE(doe.empty());
  db().AddPatientIDs(doe, {{"W1B", "OTHER"}});
  struct Case {
    const char* name;
    TKeys keys;
    TStrings steps;
  };
  // Puts the value into the step item made by Find, where these keys belong.
  auto stepKey = [](std::uint32_t tag, std::string value) {
    return [tag, value](TDicomDataset& k) { Put(k.FindElement(0x00400100)->GetItem(0), tag, value); };
  };
  auto patient = [](std::string id, std::string issuer) {
    return [id, issuer](TDicomDataset& k) {
      Put(k, 0x00100020, id);
      // Without an issuer the key is left out altogether, which is how a scanned ID arrives.
      if (!issuer.empty()) Put(k, 0x00100021, issuer);
    };
  };
  // Doe is known as W1 of HOSP and W1B of OTHER, so the crossed pairs W1 of OTHER and W1B of HOSP
  // find nothing. W* with HOSP leaves out Roe, whose W2 has no issuer. Name and accession use
  // AddString because Find has already put those elements empty.
  const std::vector<Case> cases = {
      {"all", [](auto&) {}, {"SPS1", "SPS2"}},
      {"start date range in the step sequence", stepKey(0x00400002, "20240301-20240301"), {"SPS1"}},
      {"station AE title", stepKey(0x00400001, "MR1"), {"SPS2"}},
      {"modality", stepKey(0x00080060, "CT"), {"SPS1"}},
      {"accession", [](auto& k) { k.FindElement(0x00080050)->AddString("ACCW2"); }, {"SPS2"}},
      {"name prefix", [](auto& k) { k.FindElement(0x00100010)->AddString("DOE*"); }, {"SPS1"}},
      {"ID with its issuer", patient("W1", "HOSP"), {"SPS1"}},
      {"ID with another issuer", patient("W1", "OTHER"), {}},
      // A modality that scans the ID alone finds the order of any issuer.
      {"ID without the stored issuer", patient("W1", ""), {"SPS1"}},
      {"ID stored without issuer", patient("W2", ""), {"SPS2"}},
      {"other ID of the map without issuer", patient("W1B", ""), {"SPS1"}},
      {"other ID of the map with its issuer", patient("W1B", "OTHER"), {"SPS1"}},
      {"other ID of the map with another issuer", patient("W1B", "HOSP"), {}},
      {"lone star ID", patient("*", ""), {"SPS1", "SPS2"}},
      {"ID prefix without issuer", patient("W*", ""), {"SPS1", "SPS2"}},
      {"ID prefix with issuer", patient("W*", "HOSP"), {"SPS1"}},
      {"admission ID of the visit", [](auto& k) { Put(k, 0x00380010, "ADM1"); }, {"SPS1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TDatasetList> found = Find(c.keys);
    TStrings steps;
    for (int i = 0; i < found->GetCount(); ++i) {
      steps.push_back(Value(found->GetItem(i).FindElement(0x00400100)->GetItem(0), 0x00400009));
    }
    // The statement sets no order, so the step IDs are sorted before they are compared.
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, c.steps);
  }
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
  // Shows that the date range was part of the statement and not applied to the answers afterwards.
  EXPECT_FALSE(t_.Log().Matching("sps.dcm400100_400002 >= cast('2024-03-01 00:00:00' as timestamp)").empty());
  // The statement lines count the bound values and show none of them.
  EXPECT_FALSE(t_.Log().Matching("; Params: 1.").empty());
  // Each of these was used as a key value above, and SetUp cleared the log after the inserts, so a
  // match here could come only from the queries.
  for (const char* value : {"ACCW2", "ADM1", "HOSP", "MR1"}) {
    EXPECT_TRUE(t_.Log().Matching(value).empty()) << value;
  }
}

}  // namespace
