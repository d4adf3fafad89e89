// Key datasets to statement texts and parameter lists: every kind of
// matching, values always bound or written from their parsed form, and the
// statement shapes of the single-table, archive and worklist finders.
#include <gtest/gtest.h>

#include <functional>

#include "archive/DicomDBQuery.h"
#include "dicom/data/FileDicomDataset.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"

using dbitest::TTestDatabase;
using querytest::Put;
using querytest::PutEmpty;
using querytest::PutItem;
using querytest::Reload;

namespace {

using TParams = std::vector<std::string>;

// Keys as a node sends them: written, read back and switched to query
// mode, so that range texts become ranges.
std::unique_ptr<TDicomDataset> AsKeys(TDicomDataset& keys) {
  // The range texts are parsed only in the copy that was read back; the caller's dataset stays as
  // it was built. The caller owns the returned keys.
  std::unique_ptr<TDicomDataset> read = Reload(keys);
  read->SetQueryMode(true);
  return read;
}

// GoogleTest builds a new fixture for every test, so each one starts with its own database object.
// None of these tests inserts a row, so a patient ID key here resolves to nobody.
class DicomDBConditionTest : public ::testing::Test {
 protected:
  TDBInterface& db() { return t_.DB(); }
  TTestDatabase t_;
};

// Each case hands a single key element straight to BuildCondition and compares the exact text and
// the parameter list. A key that restricts nothing must give an empty text and bind nothing.
TEST_F(DicomDBConditionTest, OneKeyPerKindOfMatching) {
  struct Case {
    const char* name;
    bool worklist;  // worklist map, else the archive map without level
    // Fills the dataset before it is written and read back, so the key is given as plain text and
    // not as a parsed range.
    std::function<void(TDicomDataset&)> key;
    // Compared character by character, including spaces and parentheses. Placeholders are numbered
    // from :0.
    std::string condition;
    // One entry per placeholder, written as number=value: "0=SMITH" is what :0 stands for.
    TParams params;
  };
  // Text values are bound, while dates, times and numbers are written from their parsed form and
  // leave the list empty. In a wildcard value ? becomes _ and * becomes %, so O'Br?e*n is bound as
  // O'Br_e%n. A single star at the end turns into a prefix search without the star. A percent sign
  // in a value without wildcards stays literal, because the comparison is then an equality.
  const std::vector<Case> cases = {
      {"name prefix",
       false,
       [](auto& k) { Put(k, 0x00100010, "SMITH*"); },
       "p.dcm100010 starting with :0",
       {"0=SMITH"}},
      {"lone star", false, [](auto& k) { Put(k, 0x00100010, "*"); }, "p.dcm100010 starting with ''", {}},
      {"apostrophe, star and question mark inside",
       false,
       [](auto& k) { Put(k, 0x00100010, "O'Br?e*n"); },
       "p.dcm100010 like :0",
       {"0=O'Br_e%n"}},
      {"quote cannot leave the value",
       false,
       [](auto& k) { Put(k, 0x00100010, "x' or 1=1 --*"); },
       "p.dcm100010 starting with :0",
       {"0=x' or 1=1 --"}},
      {"wildcards on both ends of a description",
       false,
       [](auto& k) { Put(k, 0x00081030, "*HEAD*"); },
       "st.dcm081030 like :0",
       {"0=%HEAD%"}},
      {"percent without wildcards is equality",
       false,
       [](auto& k) { Put(k, 0x00081030, "AB%C"); },
       "st.dcm081030 = :0",
       {"0=AB%C"}},
      {"date range",
       false,
       [](auto& k) { Put(k, 0x00080020, "20240101-20240131"); },
       "(st.dcm080020 >= cast('2024-01-01 00:00:00' as timestamp) and st.dcm080020 <= cast('2024-01-31 "
       "00:00:00' as timestamp))",
       {}},
      {"range up to a date",
       false,
       [](auto& k) { Put(k, 0x00080020, "-20240131"); },
       "st.dcm080020 <= cast('2024-01-31 00:00:00' as timestamp)",
       {}},
      {"range from a date",
       false,
       [](auto& k) { Put(k, 0x00080020, "20240101-"); },
       "st.dcm080020 >= cast('2024-01-01 00:00:00' as timestamp)",
       {}},
      {"single date",
       false,
       [](auto& k) { Put(k, 0x00080020, "20240115"); },
       "st.dcm080020 = cast('2024-01-15 00:00:00' as timestamp)",
       {}},
      {"list of dates",
       false,
       [](auto& k) { Put(k, 0x00080020, "20240101\\20240102"); },
       "(st.dcm080020 = cast('2024-01-01 00:00:00' as timestamp) or st.dcm080020 = cast('2024-01-02 "
       "00:00:00' as "
       "timestamp))",
       {}},
      {"time on the base day",
       false,
       [](auto& k) { Put(k, 0x00080031, "101500"); },
       "se.dcm080031 = cast('1899-12-30 10:15:00' as timestamp)",
       {}},
      {"malformed date matches all", false, [](auto& k) { Put(k, 0x00080020, "2024AB01"); }, "", {}},
      {"three UIDs",
       false,
       [](auto& k) { Put(k, 0x0020000D, "1.1\\1.2\\1.3"); },
       "(st.dcm20000D = :0 or st.dcm20000D = :1 or st.dcm20000D = :2)",
       {"0=1.1", "1=1.2", "2=1.3"}},
      {"integer range",
       false,
       [](auto& k) { Put(k, 0x00200011, "2\\5"); },
       "(se.dcm200011 >= 2 and se.dcm200011 <= 5)",
       {}},
      {"decimal range",
       false,
       [](auto& k) { Put(k, 0x00101020, "1.5\\1.9"); },
       "(p.dcm101020 >=  1.5000000000000000E+000 and p.dcm101020 <=  1.8999999999999999E+000)",
       {}},
      {"age by its text", false, [](auto& k) { Put(k, 0x00101010, "045Y"); }, "p.dcm101010 = :0", {"0=045Y"}},
      {"no value", false, [](auto& k) { PutEmpty(k, 0x00100010); }, "", {}},
      {"no column", false, [](auto& k) { Put(k, 0x00181000, "SN1"); }, "", {}},
      {"sequence with one item",
       true,
       [](auto& k) {
         // The column name joins the tag of the sequence with that of its member, as in
         // dcm400100_400001. The empty second member asks for a value back and must add neither
         // text nor a dangling "and".
         TDicomDataset& item = PutItem(k, 0x00400100);
         Put(item, 0x00400001, "CT1");
         PutEmpty(item, 0x00400002);
       },
       "sps.dcm400100_400001 = :0",
       {"0=CT1"}},
      {"sequence with two members",
       true,
       [](auto& k) {
         // Conditions of members in one item are joined with "and". The date range writes its
         // bounds into the text, so the AE title remains the only parameter.
         TDicomDataset& item = PutItem(k, 0x00400100);
         Put(item, 0x00400001, "CT1");
         Put(item, 0x00400002, "20240301-20240302");
       },
       "sps.dcm400100_400001 = :0 and (sps.dcm400100_400002 >= cast('2024-03-01 00:00:00' as timestamp) and "
       "sps.dcm400100_400002 <= cast('2024-03-02 00:00:00' as timestamp))",
       {"0=CT1"}},
      {"sequence without item", true, [](auto& k) { PutEmpty(k, 0x00400100); }, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDBQuery finder;
    // BuildCondition is called directly here, so the test has to supply both the database and the
    // map before the call.
    finder.DB = &db();
    if (c.worklist) {
      // The map decides the table alias and column of a tag: the worklist cases expect sps
      // columns, the archive cases p, st and se.
      finder.Map = std::make_unique<TMWLDatasetDBMap>(db());
    } else {
      finder.Map = std::make_unique<TPacsDatasetDBMap>(db());
    }
    TDicomDataset built;
    c.key(built);
    std::unique_ptr<TDicomDataset> keys = AsKeys(built);
    // Only element 0 is examined below, so a case that put a second top-level key would leave that
    // key unchecked.
    ASSERT_EQ(keys->GetCount(), 1);
    // A leftover text proves that BuildCondition replaces its output even when the key restricts
    // nothing; otherwise "stale" would survive in the cases that expect an empty condition.
    std::string condition = "stale";
    TParams params;
    finder.BuildCondition(condition, keys->GetElement(0), {}, params);
    EXPECT_EQ(condition, c.condition);
    EXPECT_EQ(params, c.params);
  }
}

// Builds two statements with one finder: plain keys first, then identities and an order. The
// placeholder numbers have to run on across all conditions of a statement.
TEST_F(DicomDBConditionTest, SingleTableStatement) {
  TDicomDBPatientsFind finder(db());
  TDicomDataset built;
  Put(built, 0x00100010, "SMITH*");
  Put(built, 0x00100040, "M");
  std::unique_ptr<TDicomDataset> keys = Reload(built);
  TParams params;
  EXPECT_EQ(finder.BuildStatement(*keys, params),
            "select * from patients p where p.dcm100010 starting with :0 and p.dcm100040 = :1");
  EXPECT_EQ(params, (TParams{"0=SMITH", "1=M"}));

  // A server patient ID, an unknown patient ID and an order.
  TDicomDataset more;
  // The database is empty, so this ID resolves to no patient. The finder then binds "Unknown"
  // against p.id; dropping the condition would let the query return every patient who matches the
  // other keys.
  Put(more, 0x00100020, "NOBODY");
  Put(more, 0x00100040, "F");
  std::unique_ptr<TDicomDataset> moreKeys = Reload(more);
  // Added after the reload, with its VR given explicitly. It becomes a plain comparison with p.id
  // and is numbered before the patient ID, whose condition comes last although its tag is lower
  // than that of the sex.
  moreKeys->AddElement(std::make_unique<TStringDataElement>(0x71110020, VR_LO)).AddString("SPID");
  // Takes the column alone; the finder writes the words "order by" itself.
  finder.SetOrderBy("p.dcm100010");
  // The list still holds the two values of the first statement. Emptied, it lets the second one be
  // numbered from :0 again.
  params.clear();
  EXPECT_EQ(
      finder.BuildStatement(*moreKeys, params),
      "select * from patients p where p.dcm100040 = :0 and p.id = :1 and (p.id = :2) order by p.dcm100010");
  EXPECT_EQ(params, (TParams{"0=F", "1=SPID", "2=Unknown"}));
}

// Compares whole statements, so a change to column order, spacing or joins shows up here. Level,
// paging, access rules and full read vary along with the keys.
TEST_F(DicomDBConditionTest, ArchiveStatement) {
  struct Case {
    const char* name;
    std::function<void(TDicomDataset&)> keys;
    // Selects the FROM part: a patient query reads PATIENTS alone, a study query starts at STUDY
    // and joins the patient.
    TQRLevel level;
    // -1 stands for not set. Without a maximum the limit passed to the builder is used, giving
    // FIRST 16384; without a skip count no SKIP is written. Values of 50 and 100 give FIRST 50
    // SKIP 100.
    int maxCount, skipCount;
    // Ready-made SQL conditions. Each is put in parentheses, they are joined with "or", and the
    // group is added to the keys with "and", so a rule can only narrow what the keys select.
    std::vector<std::string> access;
    bool fullRead;
    std::string sql;
    TParams params;
  };
  // These columns lead every key query, whatever was asked. With exactly one identity, allids is
  // that ID and its issuer; otherwise all pairs are listed, parted by backslashes and cut to 1024
  // characters. A missing issuer is written as _, so A of issuer X and B without one can give
  // A\X\B\_. The fixed pairs would shift if a missing issuer were left out.
  const std::string ids =
      "p.id, coalesce((SELECT iif(count(*) = 1, max(pi.DICOMHL7PATIENTID ||'\\'|| coalesce "
      "(pi.DICOMHL7ISSUER, "
      "'_')), null) FROM PATIENTIDMAP pi where pi.SERVERPATID = p.id), "
      "cast(substring((SELECT List(pi.DICOMHL7PATIENTID ||'\\'|| coalesce (pi.DICOMHL7ISSUER, '_'), '\\') "
      "FROM PATIENTIDMAP pi where pi.SERVERPATID = p.id) from 1 for 1024) as varchar(1024))) as allids, "
      "p.dcm100020 as ownpatientid, p.dcm100021 as ownissuer";
  // Collects the distinct modalities of a study's series into one backslash-separated text, as in
  // CT\MR, so that the study stays a single row.
  const std::string modalities =
      "cast(substring((SELECT List(DISTINCT ser.dcm080060, '\\') from DICOMSERIES ser where ser.dcm20000D = "
      "st.dcm20000D) from 1 for 1024) as varchar(1024)) as dcm080061";
  // The trailing space belongs to the expected text: statements without conditions end with it.
  const std::string studyFrom = "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id) ";
  const std::vector<Case> cases = {
      {"study keys",
       [](auto& k) {
         // The level key yields neither a column nor a condition; the level comes from the
         // separate argument.
         Put(k, 0x00080052, "STUDY");
         Put(k, 0x00100010, "SMITH*");
         PutEmpty(k, 0x00080020);
         PutEmpty(k, 0x00080061);
         // The ID is looked up while the statement is built. With no such patient a text is bound
         // in place of the server ID, so the condition remains and the name key does not decide
         // alone.
         Put(k, 0x00100020, "12345");
       },
       qrlStudy,
       -1,
       -1,
       {},
       false,
       "SELECT FIRST 16384 " + ids + ", st.dcm080020, " + modalities + ", p.dcm100010 " + studyFrom +
           "where p.dcm100010 starting with :0 and ( (p.id = :1) )",
       {"0=SMITH", "1=No ServerPatID found"}},
      {"paged",
       [](auto& k) { PutEmpty(k, 0x0020000D); },
       qrlStudy,
       50,
       100,
       {},
       false,
       "SELECT FIRST 50 SKIP 100 " + ids + ", st.dcm20000D " + studyFrom,
       {}},
      {"two access rules without keys",
       [](auto&) {},
       qrlStudy,
       -1,
       -1,
       {"st.dcm080050 = 'A'", "p.dcm100010 starting with 'B'"},
       false,
       "SELECT FIRST 16384 " + ids + " " + studyFrom +
           "where ((st.dcm080050 = 'A') or (p.dcm100010 starting with 'B'))",
       {}},
      {"access rules after the keys",
       [](auto& k) { Put(k, 0x00080050, "ACC1"); },
       qrlStudy,
       -1,
       -1,
       {"st.dcm080050 = 'A'"},
       false,
       "SELECT FIRST 16384 " + ids + ", st.dcm080050 " + studyFrom +
           "where st.dcm080050 = :0 and ((st.dcm080050 = 'A'))",
       {"0=ACC1"}},
      {"full read ignores access rules",
       [](auto&) {},
       qrlPatient,
       -1,
       -1,
       {"st.x = 1"},
       true,
       "SELECT FIRST 16384 " + ids + " FROM PATIENTS p ",
       {}},
      {"modality and SOP class in study",
       [](auto& k) {
         // Both keys become EXISTS conditions and not joins, so a study with several matching
         // series is still one row. The selected column lists all modalities of the study, not
         // just the one asked for.
         Put(k, 0x00080061, "CT");
         Put(k, 0x00080062, "1.2.840.10008.5.1.4.1.1.2");
       },
       qrlStudy,
       -1,
       -1,
       {},
       false,
       "SELECT FIRST 16384 " + ids + ", " + modalities +
           ", (SELECT List(DISTINCT ins.dcm080016, '\\') FROM DICOMINSTAN ins inner join DICOMSERIES se on "
           "(ins.dcm20000E = se.dcm20000E) where se.dcm20000D = st.dcm20000D) as dcm080062  " +
           studyFrom +
           "where EXISTS (select * from DICOMSERIES ser where ser.dcm20000D = st.dcm20000D and ser.dcm080060 "
           "= :0) "
           "and EXISTS (select * from DICOMINSTAN ins inner join DICOMSERIES ser on (ins.DCM20000E = "
           "ser.DCM20000E) "
           "where ser.dcm20000D = st.dcm20000D and ins.DCM080016 = :1)",
       {"0=CT", "1=1.2.840.10008.5.1.4.1.1.2"}},
      {"series key in a study query is answered empty",
       [](auto& k) {
         // Series keys below the query level add neither a column nor a condition, even with a
         // value: the statement equals that of a query without keys.
         Put(k, 0x00080060, "MR");
         Put(k, 0x0020000E, "1.2.3");
       },
       qrlStudy,
       -1,
       -1,
       {},
       false,
       "SELECT FIRST 16384 " + ids + " " + studyFrom,
       {}},
      {"wildcard patient ID through the identity map",
       [](auto& k) { Put(k, 0x00100020, "12*"); },
       qrlPatient,
       -1,
       -1,
       {},
       false,
       "SELECT FIRST 16384 " + ids +
           " FROM PATIENTS p where ( EXISTS (select * from PATIENTIDMAP pim where "
           "pim.SERVERPATID = p.id and pim.DICOMHL7PATIENTID like :0) )",
       {"0=12%"}},
      {"lone star patient ID restricts nothing",
       [](auto& k) { Put(k, 0x00100020, "*"); },
       qrlPatient,
       -1,
       -1,
       {},
       false,
       "SELECT FIRST 16384 " + ids + " FROM PATIENTS p ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDBQuery finder;
    finder.DB = &db();
    finder.SetMaxCount(c.maxCount);
    finder.SetSkipCount(c.skipCount);
    TDicomDataset built;
    c.keys(built);
    std::unique_ptr<TDicomDataset> keys = AsKeys(built);
    TParams params;
    // No map is set beforehand, unlike in the condition test; the builder needs only the database
    // here.
    EXPECT_EQ(finder.BuildSQLStatment(*keys, TDicomDBQuery::kKeyQuery, c.level, c.access, c.fullRead, params,
                                      16384),
              c.sql);
    EXPECT_EQ(params, c.params);
  }
}

// A file list joins from the study down to the instances and returns the series path joined with
// the file name as url. The limit of 16384 is passed but not written, so the list is not cut by
// FIRST. Newest series come first.
TEST_F(DicomDBConditionTest, FileListStatement) {
  TDicomDBQuery finder;
  finder.DB = &db();
  TDicomDataset built;
  Put(built, 0x0020000D, "1.2.3");
  std::unique_ptr<TDicomDataset> keys = AsKeys(built);
  TParams params;
  EXPECT_EQ(
      finder.BuildSQLStatment(*keys, TDicomDBQuery::kFileList, qrlStudy, {}, true, params, 16384),
      "SELECT se.urlpath||i.filename as url, i.dcm080016, se.urlpath||se.preview as preview, p.id, "
      "se.dcm20000E, i.dcm080018 FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id)  inner join "
      "DICOMSERIES se on (st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = "
      "se.dcm20000E) where st.dcm20000D = :0 order by se.dcm080021 desc, se.dcm080031 desc ");
  EXPECT_EQ(params, (TParams{"0=1.2.3"}));
  // Building the list also stores its sort order in the finder, so the member no longer holds what
  // it held before the call.
  EXPECT_EQ(finder.OrderBy, "se.dcm080021 desc, se.dcm080031 desc ");
}

// Visit and service episode are joined with "left join", so an order without them stays in the
// worklist; the other tables are required.
TEST_F(DicomDBConditionTest, WorklistStatement) {
  TDicomDBMWLFind finder;
  finder.DB = &db();
  finder.Map = std::make_unique<TMWLDatasetDBMap>(db());
  TDicomDataset built;
  // The character set key adds no condition. The remaining keys come out in tag order and not in
  // the order they were put: accession before name, and the patient ID group last.
  Put(built, 0x00080005, "ISO_IR 192");
  Put(built, 0x00100010, "DOE*");
  Put(built, 0x00100020, "NOBODY");
  Put(built, 0x00080050, "ACC1");
  std::unique_ptr<TDicomDataset> keys = AsKeys(built);
  TParams params;
  EXPECT_EQ(
      finder.BuildStatement(*keys, params),
      "SELECT sps.dicomdataset as spsds, rp.dicomdataset as rpds, isr.dicomdataset as isrds, p.dicomdataset "
      "as pds, v.dicomdataset as vds, se.dicomdataset as seds FROM SCHEPROCSTEP sps inner join REQUESPROCED "
      "rp on (rp.dcm401001 = sps.dcm401001) inner join IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) "
      "left join VISIT v on (v.dcm380010 = rp.dcm380010) inner join PATIENTS p on (p.id = isr.SERVERPATID) "
      "left join SERVICEPISOD se on (se.dcm380060 = isr.dcm380060) where isr.dcm080050 = :0 and "
      "p.dcm100010 starting with :1 and (p.id = :2)");
  EXPECT_EQ(params, (TParams{"0=ACC1", "1=DOE", "2="}));
}

TEST_F(DicomDBConditionTest, TooManyValuesForOneStatementFailClearly) {
  // Each listed value deepens the statement; some thousands would overflow
  // the stack of the thread that runs it.
  TDicomDBMPPSFind finder(db());
  TDicomDataset built;
  std::string uids;
  // Runs from 0 to 1000 inclusive, which makes 1001 values, one more than a statement may hold.
  for (int i = 0; i <= 1000; ++i) {
    if (i > 0) uids += '\\';
    uids += "1.2.";
    uids += std::to_string(i);
  }
  Put(built, 0x00080018, uids);
  std::unique_ptr<TDicomDataset> keys = Reload(built);
  // Removes earlier messages, so that the count of one below belongs to the failed call.
  t_.Log().Clear();
  EXPECT_THROW(finder.FindDicom(*keys), EDicomDBFindException);
  EXPECT_EQ(
      t_.Log().Matching("[DicomToDB] The query holds too many values for one statement (1001 values").size(),
      1u);

  // A thousand still run.
  TDicomDataset fewer;
  // Cuts everything up to the first backslash, which drops 1.2.0 and leaves the 1000 values 1.2.1
  // to 1.2.1000.
  Put(fewer, 0x00080018, uids.substr(uids.find('\\') + 1));
  std::unique_ptr<TDicomDataset> fewerKeys = Reload(fewer);
  // The table is empty, so no answer is expected; the point is that the statement runs without an
  // exception or a logged failure.
  EXPECT_EQ(finder.FindDicom(*fewerKeys)->GetCount(), 0);
  EXPECT_TRUE(t_.Log().Matching("Query failed").empty());
}

}  // namespace
