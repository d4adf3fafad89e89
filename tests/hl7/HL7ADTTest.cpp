// ADT messages through the HL7 control into a real database: admissions,
// cancellations, updates and merges, and admissions racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "HL7ControlTestSupport.h"
#include "hl7/HL7DICOMMapper.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"

namespace {

using hl7control::TAck;
using hl7control::TADT;
using hl7control::TControlFixture;

class HL7ADTTest : public ::testing::Test {
 protected:
  HL7ADTTest() { fx_.AddPartner("HIS", "WARD"); }

  TAck Send(const TADT& adt) { return fx_.SendAck(adt.Text()); }
  TADT Event(const std::string& event, const std::string& pid3 = "4711^^^HOSP") {
    TADT adt;
    adt.type = "ADT^" + event;
    adt.pid3 = pid3;
    return adt;
  }
  int Count(const std::string& sql) { return fx_.Count(sql); }
  std::string ServerPatID(const std::string& id, const std::string& issuer) {
    return fx_.Value("select serverpatid from patientidmap where dicomhl7patientid = '" + id +
                     "' and dicomhl7issuer = '" + issuer + "'");
  }
  // A study row of the patient.
  void AddStudy(const std::string& serverPatId, const std::string& uid) {
    std::unique_ptr<TRepDataset> row = fx_.DB().NewDataset("study");
    row->FindItem("serverpatid")->SetAsString(serverPatId);
    row->FindItem("dcm20000d")->SetAsString(uid);
    ASSERT_TRUE(fx_.DB().InsertDataset("study", *row));
  }
  // A series of the study with `instances` instances, counted by the
  // database's triggers as the storing path's rows are.
  void AddSeries(const std::string& studyUid, const std::string& seriesUid, int instances) {
    std::unique_ptr<TRepDataset> series = fx_.DB().NewDataset("dicomseries");
    series->FindItem("dcm20000d")->SetAsString(studyUid);
    series->FindItem("dcm20000e")->SetAsString(seriesUid);
    ASSERT_TRUE(fx_.DB().InsertDataset("dicomseries", *series));
    for (int i = 0; i < instances; ++i) {
      std::unique_ptr<TRepDataset> instance = fx_.DB().NewDataset("dicominstan");
      instance->FindItem("dcm20000e")->SetAsString(seriesUid);
      instance->FindItem("dcm080018")->SetAsString(seriesUid + "." + std::to_string(i + 1));
      ASSERT_TRUE(fx_.DB().InsertDataset("dicominstan", *instance));
    }
  }
  // Studies, series and instances as the patient's row counts them.
  std::string Counts(const std::string& serverPatId) {
    const auto rows = fx_.Database().Query(
        "select dcm201200, dcm201202, dcm201204 from patients where id = '" + serverPatId + "'");
    return rows.size() == 1 ? rows[0][0] + "/" + rows[0][1] + "/" + rows[0][2] : "<no row>";
  }

  TControlFixture fx_;
};

TEST_F(HL7ADTTest, AdmissionWritesPatientMapVisitAndAccess) {
  const TAck ack = Send(Event("A01"));
  EXPECT_EQ(ack.Field("MSA", 1), "AA") << ack.raw;
  const auto patients = fx_.Database().Query("select id, dcm100020, dcm100021, dcm100010 from patients");
  ASSERT_EQ(patients.size(), 1u);
  EXPECT_EQ(patients[0][1], "4711");
  EXPECT_EQ(patients[0][2], "HOSP");
  EXPECT_EQ(patients[0][3], "Muster^Max");
  const std::string serverPatId = patients[0][0];
  EXPECT_EQ(ServerPatID("4711", "HOSP"), serverPatId);
  const auto visits = fx_.Database().Query("select serverpatid, dcm380010, dcm380020 from visit");
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0][0], serverPatId);
  EXPECT_EQ(visits[0][1], "V1");
  // No PV1-44: today.
  EXPECT_EQ(visits[0][2].substr(0, 10), fx_.Value("select current_date from rdb$database"));
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'hl7' and submodule = 'admitpatient' and "
                  "accesstype = 1 and serverpatid = '" +
                  serverPatId + "'"),
            1);
}

TEST_F(HL7ADTTest, AdmissionRefusals) {
  ASSERT_EQ(Send(Event("A04")).Code(), "0");
  struct TCase {
    const char* name;
    TADT adt;
    std::string code;
    std::string text;
  };
  TADT noSex = Event("A01", "999^^^HOSP");
  noSex.sex = "";
  TADT noVisit = Event("A05", "998^^^HOSP");
  noVisit.withPV1 = false;
  const std::vector<TCase> cases = {
      {"duplicate", Event("A01"), "205",
       "Patient with ID: \"4711\" and issuer of ID: \"HOSP\" already exists."},
      {"duplicate by A05", Event("A05"), "205",
       "Patient with ID: \"4711\" and issuer of ID: \"HOSP\" already exists."},
      {"no PID-8", noSex, "101", "Requiered field \"111\" has no value."},
      {"no PV1", noVisit, "101", "Requiered segment \"PV1\" not found. "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.adt);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.text);
  }
  EXPECT_EQ(Count("select count(*) from patients"), 1);
  EXPECT_EQ(Count("select count(*) from visit"), 1);
  // The same pair under another issuer is another patient.
  EXPECT_EQ(Send(Event("A01", "4711^^^OTHER")).Code(), "0");
  EXPECT_EQ(Count("select count(*) from patients"), 2);
}

TEST_F(HL7ADTTest, CancellationDeletesPatientVisitAndMap) {
  ASSERT_EQ(Send(Event("A01")).Code(), "0");
  const std::string serverPatId = ServerPatID("4711", "HOSP");
  EXPECT_EQ(Send(Event("A11")).Field("MSA", 1), "AA");
  EXPECT_EQ(Count("select count(*) from patients"), 0);
  EXPECT_EQ(Count("select count(*) from visit"), 0);
  EXPECT_EQ(Count("select count(*) from patientidmap"), 0);
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'admitpatient' and accesstype = 2 and "
                  "serverpatid = '" +
                  serverPatId + "'"),
            1);
  // The identifiers went with the patient: a new admission is no
  // duplicate, and the update finds it.
  EXPECT_EQ(Send(Event("A01")).Code(), "0");
  EXPECT_EQ(Send(Event("A08")).Code(), "0");
}

TEST_F(HL7ADTTest, CancellationRefusals) {
  ASSERT_EQ(Send(Event("A01")).Code(), "0");
  ASSERT_EQ(Send(Event("A01", "5000^^^HOSP")).Code(), "0");
  AddStudy(ServerPatID("5000", "HOSP"), "1.2.3.5000");
  TADT otherVisit = Event("A11");
  otherVisit.visit = "V9";
  TADT noID = Event("A38", "^^^HOSP");
  struct TCase {
    const char* name;
    TADT adt;
    std::string code;
    std::string text;
  };
  const std::vector<TCase> cases = {
      {"other admission id", otherVisit, "207",
       "Additional information already available for patient: "
       "\"Muster^Max\"."},
      {"patient with a study", Event("A11", "5000^^^HOSP"), "207",
       "Additional information already available for patient: \"Muster^Max\"."},
      {"unknown patient", Event("A38", "1^^^HOSP"), "204",
       "Unable to find patient with id \"1\" and issuer of id \"HOSP\"."},
      {"no patient id", noID, "207", "No patient ID detected."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.adt);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.text);
  }
  EXPECT_EQ(Count("select count(*) from patients"), 2);
  EXPECT_EQ(Count("select count(*) from visit"), 2);

  // Without an admission ID the patient row goes and its visit stays.
  TADT noVisitNumber = Event("A11");
  noVisitNumber.visit = "";
  EXPECT_EQ(Send(noVisitNumber).Code(), "0");
  EXPECT_EQ(Count("select count(*) from patients where dcm100020 = '4711'"), 0);
  EXPECT_EQ(Count("select count(*) from visit"), 2);
}

TEST_F(HL7ADTTest, UpdateChangesMappedValuesOnly) {
  ASSERT_EQ(Send(Event("A01")).Code(), "0");
  TADT update = Event("A08");
  update.name = "Neu^Moritz";
  update.sex = "";
  EXPECT_EQ(Send(update).Field("MSA", 1), "AA");
  const auto row = fx_.Database().Query("select dcm100010, dcm100040, dcm100030 from patients");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "Neu^Moritz");
  EXPECT_EQ(row[0][1], "M");  // not in the update: kept
  EXPECT_EQ(row[0][2].substr(0, 10), "1970-01-01");
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientupdatepat'"), 1);
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientupdatevisit'"), 1);

  // A visit number that matches no visit updates the patient only.
  update.visit = "V7";
  EXPECT_EQ(Send(update).Code(), "0");
  EXPECT_EQ(Count("select count(*) from visit"), 1);
}

// The patient and its visit change together or not at all: a visit the
// database refuses leaves the patient as it was, as a kill between the two
// writes would have to.
TEST_F(HL7ADTTest, AnUpdateWhoseVisitTheDatabaseRefusesChangesNothing) {
  ASSERT_EQ(Send(Event("A01")).Code(), "0");
  const std::string before = fx_.Database().QueryValue("select dcm100010 from patients");
  schematest::RunScript(fx_.Database().Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_VISIT FOR VISIT BEFORE UPDATE AS BEGIN "
                        "EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  TADT update = Event("A08");
  update.name = "Neu^Moritz";
  EXPECT_EQ(Send(update).Code(), "207");
  EXPECT_EQ(fx_.Database().QueryValue("select dcm100010 from patients"), before);
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientupdatepat'"), 0);
}

TEST_F(HL7ADTTest, UpdateRefusals) {
  // 4711 with a second identifier 7000, whose update names 6000 instead,
  // which belongs to another patient: one pair would map to two patients.
  ASSERT_EQ(Send(Event("A01", "4711^^^HOSP~7000^^^HOSP")).Code(), "0");
  ASSERT_EQ(Send(Event("A01", "6000^^^HOSP")).Code(), "0");
  TADT clash = Event("A08", "4711^^^HOSP~6000^^^HOSP");
  const TAck ack = Send(clash);
  EXPECT_EQ(ack.Code(), "205");
  EXPECT_EQ(ack.ErrorText(), "Patient with ID: \"6000\" and issuer of ID: \"HOSP\" already exists.");
  EXPECT_EQ(Count("select count(*) from patientidmap where dicomhl7patientid = '6000'"), 1);
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientupdatepat'"), 0);

  const TAck unknown = Send(Event("A08", "1^^^HOSP"));
  EXPECT_EQ(unknown.Code(), "204");
  EXPECT_EQ(unknown.ErrorText(), "Unable to find patient with id \"1\" and issuer of id \"HOSP\".");
  EXPECT_EQ(Send(Event("A08", "^^^HOSP")).Code(), "207");
  EXPECT_EQ(Send(Event("A02")).Code(), "0");
}

TEST_F(HL7ADTTest, MergeMovesRowsAndDeletesPrior) {
  ASSERT_EQ(Send(Event("A01", "100^^^HOSP")).Code(), "0");  // survivor
  ASSERT_EQ(Send(Event("A01", "200^^^HOSP")).Code(), "0");  // prior
  const std::string survivor = ServerPatID("100", "HOSP");
  const std::string prior = ServerPatID("200", "HOSP");
  AddStudy(prior, "1.2.3.1");
  AddStudy(prior, "1.2.3.2");
  // An identifier of the prior patient's map that its record lacks (as a
  // patient made by an invitation has its ID) goes to the survivor too.
  fx_.DB().AddPatientIDs(prior, {{"200B", "OTHER"}});
  // The prior patient was invited to the portal: the invitation follows.
  std::unique_ptr<TRepDataset> invitation = fx_.DB().NewDataset("patientinvitation");
  invitation->FindItem("serverpatid")->SetAsString(prior);
  invitation->FindItem("status")->SetAsString("Created");
  ASSERT_TRUE(fx_.DB().InsertDataset("patientinvitation", *invitation));
  TADT merge = Event("A40", "100^^^HOSP");
  merge.extra = {"MRG|200^^^HOSP&1.2.3&ISO"};
  const TAck ack = Send(merge);
  EXPECT_EQ(ack.Field("MSA", 1), "AA") << ack.ErrorText();
  EXPECT_EQ(Count("select count(*) from study where serverpatid = '" + survivor + "'"), 2);
  EXPECT_EQ(Count("select count(*) from visit where serverpatid = '" + survivor + "'"), 2);
  EXPECT_EQ(Count("select count(*) from patientinvitation where serverpatid = '" + survivor + "'"), 1);
  EXPECT_EQ(Count("select count(*) from patients where id = '" + prior + "'"), 0);
  EXPECT_EQ(Count("select count(*) from patientidmap where serverpatid = '" + prior + "'"), 0);
  EXPECT_EQ(ServerPatID("200", "HOSP"), survivor);
  EXPECT_EQ(ServerPatID("200B", "OTHER"), survivor);
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientmerge'"), 1);
  // The same merge again: both pairs name the survivor, which stays.
  EXPECT_EQ(Send(merge).Code(), "0");
  EXPECT_EQ(Count("select count(*) from patients where id = '" + survivor + "'"), 1);
}

TEST_F(HL7ADTTest, MergeRecountsTheSurvivor) {
  ASSERT_EQ(Send(Event("A01", "100^^^HOSP")).Code(), "0");  // survivor
  ASSERT_EQ(Send(Event("A01", "200^^^HOSP")).Code(), "0");  // prior
  const std::string survivor = ServerPatID("100", "HOSP");
  const std::string prior = ServerPatID("200", "HOSP");
  AddStudy(survivor, "1.2.9.1");
  AddSeries("1.2.9.1", "1.2.9.1.1", 2);
  AddStudy(prior, "1.2.9.2");
  AddSeries("1.2.9.2", "1.2.9.2.1", 1);
  AddSeries("1.2.9.2", "1.2.9.2.2", 1);
  AddStudy(prior, "1.2.9.3");
  AddSeries("1.2.9.3", "1.2.9.3.1", 3);
  ASSERT_EQ(Counts(survivor), "1/1/2");
  ASSERT_EQ(Counts(prior), "2/3/5");

  TADT merge = Event("A40", "100^^^HOSP");
  merge.extra = {"MRG|200^^^HOSP"};
  ASSERT_EQ(Send(merge).Code(), "0");
  EXPECT_EQ(Counts(survivor), "3/4/7");
  EXPECT_EQ(Counts(prior), "<no row>");
  // The triggers go on from there.
  AddSeries("1.2.9.3", "1.2.9.3.2", 1);
  EXPECT_EQ(Counts(survivor), "3/5/8");

  // A merge cut short between its moves and its count (as an older release
  // could be) left the survivor's counts behind its rows; the partner, which
  // got no answer, sends the merge again: answered AA, the counts put right.
  std::unique_ptr<TRepDataset> row = fx_.DB().GetDatasetByID("patients", survivor);
  ASSERT_TRUE(row);
  row->FindItem("dcm201200")->SetAsString("1");
  row->FindItem("dcm201202")->SetAsString("1");
  row->FindItem("dcm201204")->SetAsString("2");
  ASSERT_TRUE(fx_.DB().UpdateDataset("patients", *row));
  ASSERT_EQ(Counts(survivor), "1/1/2");
  const TAck again = Send(merge);
  EXPECT_EQ(again.Field("MSA", 1), "AA") << again.ErrorText();
  EXPECT_EQ(Counts(survivor), "3/5/8");
}

// A study the storing path files under the prior patient while the merge
// runs: the store holds the prior patient's row key from its look-up to its
// commit, so the merge waits for it and then moves the new study too,
// rather than deleting the row it names.
TEST_F(HL7ADTTest, MergeWaitsForAStudyBeingStoredForThePriorPatient) {
  ASSERT_EQ(Send(Event("A01", "100^^^HOSP")).Code(), "0");  // survivor
  ASSERT_EQ(Send(Event("A01", "200^^^HOSP")).Code(), "0");  // prior
  const std::string survivor = ServerPatID("100", "HOSP");
  const std::string prior = ServerPatID("200", "HOSP");
  AddStudy(prior, "1.2.8.1");

  std::atomic<bool> merged{false};
  std::string code;
  TKeyHolds::THold storing = fx_.DB().HoldKeys({PatientRowHoldKey(prior)});
  std::thread merger([&] {
    TADT merge = Event("A40", "100^^^HOSP");
    merge.extra = {"MRG|200^^^HOSP"};
    code = Send(merge).Code();
    merged = true;
  });
  // A merge that takes no hold is done well within this time; one that
  // does waits for the store.
  (void)testsupport::WaitUntil([&] { return merged.load(); }, std::chrono::seconds(1));
  AddStudy(prior, "1.2.8.2");
  storing.Reset();
  merger.join();

  EXPECT_EQ(code, "0");
  EXPECT_EQ(Count("select count(*) from study where serverpatid = '" + survivor + "'"), 2);
  EXPECT_EQ(Count("select count(*) from study s where not exists (select 1 from patients p where p.id = "
                  "s.serverpatid)"),
            0);
  EXPECT_EQ(Counts(survivor), "2/0/0");
}

TEST_F(HL7ADTTest, MergeVariants) {
  ASSERT_EQ(Send(Event("A01", "100^^^HOSP")).Code(), "0");
  struct TCase {
    const char* name;
    std::string pid3;
    std::string mrg;
    std::string code;
    std::string text;
  };
  const std::vector<TCase> cases = {
      // An unknown prior patient: admitted as the PID patient.
      {"prior unknown", "300^^^HOSP", "MRG|999^^^HOSP", "0", ""},
      {"survivor unknown", "400^^^HOSP", "MRG|100^^^HOSP", "204",
       "Unable to find patient with id \"400\" and issuer of id \"HOSP\"."},
      {"no prior id", "100^^^HOSP", "MRG|^^^HOSP", "207", "No merge patient ID found."},
      {"no patient id", "^^^HOSP", "MRG|100^^^HOSP", "207", "No patient ID found."},
      // Fewer than four components: no issuer, so no such pair.
      {"prior without issuer", "500^^^HOSP", "MRG|100", "0", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TADT merge = Event("A40", c.pid3);
    merge.extra = {c.mrg};
    const TAck ack = Send(merge);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.code == "0" ? "<none>" : c.text);
  }
  EXPECT_EQ(Count("select count(*) from patients"), 3);  // 100, 300, 500
  EXPECT_EQ(ServerPatID("100", "HOSP").empty(), false);
}

// A merge whose MRG-1 names the PID-3 patient itself is refused, for a
// known patient and for an unknown one, and leaves the record, its map rows
// and its studies as they were.
TEST_F(HL7ADTTest, MergeOfAPatientIntoItselfIsRefused) {
  ASSERT_EQ(Send(Event("A01", "100^^^HOSP")).Code(), "0");
  const std::string patient = ServerPatID("100", "HOSP");
  AddStudy(patient, "1.2.7.1");
  const auto snapshot = [&] {
    std::string rows;
    for (const auto& row : fx_.Database().Query("select id, hash, lastupdate from patients order by id"))
      rows += row[0] + " " + row[1] + " " + row[2] + "\n";
    for (const auto& row : fx_.Database().Query(
             "select dicomhl7patientid, dicomhl7issuer, serverpatid from patientidmap order by 1, 2"))
      rows += row[0] + " " + row[1] + " " + row[2] + "\n";
    for (const auto& row : fx_.Database().Query("select dcm20000d, serverpatid from study"))
      rows += row[0] + " " + row[1] + "\n";
    return rows;
  };
  const std::string before = snapshot();
  struct TCase {
    const char* name;
    std::string pid3;
    std::string mrg;
    std::string text;
  };
  const std::vector<TCase> cases = {
      {"known patient", "100^^^HOSP", "MRG|100^^^HOSP",
       "Unable to merge the patient with id \"100\" and issuer of id \"HOSP\" into itself: MRG-1 names the "
       "patient of PID-3."},
      {"unknown patient", "900^^^HOSP", "MRG|900^^^HOSP",
       "Unable to merge the patient with id \"900\" and issuer of id \"HOSP\" into itself: MRG-1 names the "
       "patient of PID-3."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TADT merge = Event("A40", c.pid3);
    merge.extra = {c.mrg};
    const TAck ack = Send(merge);
    EXPECT_EQ(ack.Field("MSA", 1), "AE") << ack.raw;
    EXPECT_EQ(ack.Code(), "207");
    EXPECT_EQ(ack.ErrorText(), c.text);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'patientmerge'"), 0);
  // The same patient under another issuer is another patient: merged.
  ASSERT_EQ(Send(Event("A01", "100^^^OTHER")).Code(), "0");
  TADT other = Event("A40", "100^^^HOSP");
  other.extra = {"MRG|100^^^OTHER"};
  EXPECT_EQ(Send(other).Code(), "0");
  EXPECT_EQ(ServerPatID("100", "OTHER"), patient);
}

// Engines resend on a new connection after a time-out: two identical
// admissions at once make one patient.
TEST_F(HL7ADTTest, ConcurrentAdmissionsMakeOnePatient) {
  for (int round = 0; round < 5; ++round) {
    const std::string pid3 = "R" + std::to_string(round) + "^^^HOSP";
    std::vector<std::string> codes(2);
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) senders.emplace_back([&, i] { codes[i] = Send(Event("A01", pid3)).Code(); });
    for (std::thread& t : senders) t.join();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"0", "205"}));
    EXPECT_EQ(Count("select count(*) from patients where dcm100020 = 'R" + std::to_string(round) + "'"), 1);
  }
}

// The mapping is replaced while four connections update: each message maps
// with the snapshot it took (the ThreadSanitizer build checks the rest).
TEST_F(HL7ADTTest, MappingSwapWhileConnectionsMap) {
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Send(Event("A01", "S" + std::to_string(i) + "^^^HOSP")).Code(), "0");
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        TADT update = Event("A08", "S" + std::to_string(i) + "^^^HOSP");
        update.name = "Name" + std::to_string(n) + "^X";
        if (Send(update).Code() == "0") ++accepted;
      }
    });
  }
  std::thread swapper([&] {
    // The default mapping, and one that maps the identifiers only.
    const std::vector<std::string> rules = {
        "", R"({"version": 1, "mapping": [{"mapper": "patid"}, {"mapper": "issuerofpatid"}]})"};
    for (int n = 0; !done; ++n) fx_.Control().SetWorklistMappingRule(rules[n % 2]);
  });
  for (std::thread& t : senders) t.join();
  done = true;
  swapper.join();
  EXPECT_EQ(accepted, 40);
}

}  // namespace
