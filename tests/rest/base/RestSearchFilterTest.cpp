/*
 * Checks how REST search parameters turn into a select statement with numbered placeholders and a
 * separate list of bound values. The first tests build filters from hand-made table rows and
 * compare statement text and values exactly, with no database involved. The later ones run the
 * built statements on a test database, which shows that the bound text is understood there and
 * picks the right rows. Input that cannot be used is reported through a failure code, or through
 * an exception when the filter itself is set up with a wrong column.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "db/DBInterface.h"
#include "rest/base/RestSearchFilter.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/Http.h"

namespace {

// Each entry is a whole "name=value" text. Values may hold further equals signs, as in
// "dcm100010=x' or '1'='1*", and the expected results keep them in the value.
TRequestParams Params(const std::vector<std::string>& entries) {
  TRequestParams params;
  for (const std::string& entry : entries) params.Add(entry);
  return params;
}

// A row of any design, for the statement texts.
std::unique_ptr<TBaseDataset> Row(const std::string& table,
                                  const std::vector<std::pair<std::string, TDBFieldType>>& columns) {
  auto row = std::make_unique<TBaseDataset>(table);
  // The expected select texts name hash and lastupdate for every table, so each design starts with
  // these columns, whatever the case adds.
  row->AddItem("id", ftString, 40);
  row->AddItem("hash", ftString, 40);
  row->AddItem("lastupdate", ftDateTime, 0);
  // Only text columns carry a length; the other types get 0.
  for (const auto& [name, kind] : columns) row->AddItem(name, kind, kind == ftString ? 64 : 0);
  return row;
}

// Covers each column type the filter treats differently. It deliberately has no dcm100020 or
// dcm100021, so a patient ID has to go through the join with patientidmap.
std::unique_ptr<TBaseDataset> PatientsRow() {
  return Row("patients", {{"dcm100010", ftString},
                          {"dcm101030", ftFloat},
                          {"dcm201204", ftInteger},
                          {"dcm100030", ftDateTime},
                          {"dcm080050", ftString},
                          {"flag", ftBoolean},
                          {"dicomdataset", ftBlob},
                          {"description", ftString}});
}

// A refused case gives only its failure code; where and values are compared only for fcNoError,
// which is the default.
struct TStatementCase {
  const char* name;
  std::vector<std::string> params;
  // Starts with a space because it is appended directly to the select text, and may hold a join
  // ahead of the where.
  std::string where;  // what follows the select text
  std::vector<std::string> values;
  TFailureCode result = fcNoError;
};

// User text must reach the statement only as a bound value. The injection cases show both
// outcomes: text columns carry the quotes along in the value, while number columns refuse anything
// that does not read as a number.
TEST(RestSearchFilterTest, ParametersGiveTheStatementAndItsBoundValues) {
  const std::string select = "select a.id, a.hash, a.lastupdate from patients as a";
  // For the person name dcm100010, a single star at the end becomes "starting with" and is
  // dropped: "Doe*" binds "Doe". Other patterns use like, with ? turned into _ and * into %, so
  // "Do?e*" binds "Do_e%". The column dcm080050 uses like even for a trailing star. Floats are
  // read and written again with enough digits to restore the same double: 70.5 is exact in binary
  // and stays "70.5", while 0.1 becomes "0.10000000000000001".
  const std::vector<TStatementCase> cases = {
      {"no parameters select every row", {}, "", {}},
      {"person-name prefix", {"dcm100010=Doe*"}, " where a.dcm100010 starting with :1", {"Doe"}},
      {"person-name quote stays in the value",
       {"dcm100010=O'Neil*"},
       " where a.dcm100010 starting with :1",
       {"O'Neil"}},
      {"person-name with a single-character wildcard",
       {"dcm100010=Do?e*"},
       " where a.dcm100010 like :1",
       {"Do_e%"}},
      {"person-name wildcard inside", {"dcm100010=D*e"}, " where a.dcm100010 like :1", {"D%e"}},
      {"person-name injection stays a value",
       {"dcm100010=x' or '1'='1*"},
       " where a.dcm100010 starting with :1",
       {"x' or '1'='1"}},
      {"a lone star matches every name", {"dcm100010=*"}, " where a.dcm100010 is not null", {}},
      {"empty text asks for NULL", {"dcm100010="}, " where a.dcm100010 is null", {}},
      {"text without wildcards", {"dcm080050=A1"}, " where a.dcm080050= :1", {"A1"}},
      {"text with wildcards, not a name", {"dcm080050=A1*"}, " where a.dcm080050 like :1", {"A1%"}},
      {"no DICOM column", {"description=a?c"}, " where a.description like :1", {"a_c"}},
      {"names matched without letter case, written as the table spells them",
       {"DCM080050=A1"},
       " where a.dcm080050= :1",
       {"A1"}},
      {"integer", {"dcm201204=+12"}, " where a.dcm201204= :1", {"12"}},
      {"float read as a number", {"dcm101030=70.5"}, " where a.dcm101030= :1", {"70.5"}},
      {"float keeps its precision", {"dcm101030=0.1"}, " where a.dcm101030= :1", {"0.10000000000000001"}},
      {"timestamp", {"dcm100030=2024-01-31 13:45:07"}, " where a.dcm100030= :1", {"2024-01-31 13:45:07"}},
      {"boolean words", {"flag=TRUE"}, " where a.flag= :1", {"true"}},
      {"boolean digits", {"flag=0"}, " where a.flag= :1", {"false"}},
      {"blob ignored", {"dicomdataset=x"}, "", {}},
      {"session parameter is no filter",
       {"zevodaduvadu=ABC", "dcm080050=A1"},
       " where a.dcm080050= :1",
       {"A1"}},
      {"conditions joined in order",
       {"dcm080050=A1", "dcm100010=Doe*", "dcm201204=3"},
       " where a.dcm080050= :1 and a.dcm100010 starting with :2 and a.dcm201204= :3",
       {"A1", "Doe", "3"}},
      {"patient ID through the map",
       {"dcm100020=12345", "dcm100021=HOSP"},
       " left join patientidmap as pim on (pim.SERVERPATID = a.id) where pim.DICOMHL7PATIENTID = :1 and "
       "pim.DICOMHL7ISSUER = :2",
       {"12345", "HOSP"}},
      {"issuer alone adds nothing", {"dcm100021=HOSP"}, "", {}},
      {"unknown column", {"nosuch=1"}, "", {}, fcParameterError},
      {"float injection", {"dcm101030=1 or 1=1"}, "", {}, fcDBQueryError},
      {"float not finite", {"dcm101030=inf"}, "", {}, fcDBQueryError},
      {"integer injection", {"dcm201204=1;drop table patients"}, "", {}, fcDBQueryError},
      {"timestamp in another form", {"dcm100030=31.01.2024"}, "", {}, fcDBQueryError},
      {"boolean other text", {"flag=yes"}, "", {}, fcParameterError},
      {"unknown column with good ones", {"dcm080050=A1", "x=1"}, "", {}, fcParameterError},
  };
  // One filter serves all cases, so a condition or placeholder number left over from an earlier
  // Build would show as a mismatch.
  auto row = PatientsRow();
  const TRestSearchFilter filter(*row, "id");
  EXPECT_EQ(filter.SelectText(), select);
  for (const TStatementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Build has to replace both outputs, not append to them; the old content would otherwise
    // appear in the comparisons, even in the case without parameters.
    std::string sql = "stale";
    std::vector<std::string> values = {"stale"};
    ASSERT_EQ(filter.Build(Params(c.params), sql, values), c.result);
    if (c.result != fcNoError) continue;
    EXPECT_EQ(sql, select + c.where);
    EXPECT_EQ(values, c.values);
  }
}

TEST(RestSearchFilterTest, TheExamplesOfTheOtherPatientTables) {
  // A visit table whose dcm380020 is text and that has no patient-ID column.
  auto visit = Row("visit", {{"serverpatid", ftString}, {"dcm380010", ftString}, {"dcm380020", ftString}});
  // The id field takes the place of a.id as the first selected column. The join still goes through
  // a.serverpatid, whereas for patients it uses a.id.
  const TRestSearchFilter filter(*visit, "dcm380010");
  std::string sql;
  std::vector<std::string> values;
  // The map conditions share the numbering with the ordinary ones: dcm380020 takes :1, so patient
  // ID and issuer follow as :2 and :3, matching their positions in values.
  ASSERT_EQ(filter.Build(Params({"dcm380020=W1", "dcm100020=123", "dcm100021=HOSP"}), sql, values),
            fcNoError);
  EXPECT_EQ(sql,
            "select a.dcm380010, a.hash, a.lastupdate from visit as a left join patientidmap as pim on "
            "(pim.SERVERPATID = a.serverpatid) where a.dcm380020= :1 and pim.DICOMHL7PATIENTID = :2 and "
            "pim.DICOMHL7ISSUER = :3");
  EXPECT_EQ(values, (std::vector<std::string>{"W1", "123", "HOSP"}));

  // A patient table that has the column compares it and makes no join.
  auto withColumn = Row("imagservrequ", {{"serverpatid", ftString}, {"dcm100020", ftString}});
  // Extra columns follow lastupdate in the select list, so the first of them is the fourth result
  // column. Find below relies on that.
  const TRestSearchFilter direct(*withColumn, "id", {"serverpatid"});
  ASSERT_EQ(direct.Build(Params({"dcm100020=123"}), sql, values), fcNoError);
  EXPECT_EQ(sql,
            "select a.id, a.hash, a.lastupdate , a.serverpatid from imagservrequ as a where a.dcm100020= :1");

  // Other tables know no patient-ID names.
  auto other = Row("study", {{"serverpatid", ftString}});
  // Having serverpatid is not enough to reach the map: study has it too, and the patient ID is
  // still refused as an unknown parameter.
  const TRestSearchFilter study(*other, "id");
  EXPECT_EQ(study.Build(Params({"dcm100020=123"}), sql, values), fcParameterError);

  // Id field and extra columns must be the table's own.
  EXPECT_THROW(TRestSearchFilter(*other, "id; drop table x"), ERestSearchFilterException);
  // Column names become part of the statement text and cannot be bound like values, so they are
  // checked when the filter is made, before any Build.
  EXPECT_THROW(TRestSearchFilter(*other, "id", {"nosuch"}), ERestSearchFilterException);
  // One table name is translated to another spelling; the next line shows a name that passes
  // unchanged.
  EXPECT_EQ(RestDatabaseTable("serviceprsod"), "servicepisod");
  EXPECT_EQ(RestDatabaseTable("visit"), "visit");
}

// --- On a real database --------------------------------------------------------

class RestSearchDatabaseTest : public ::testing::Test {
 protected:
  // The rows differ in name, weight and patient ID. Two share the issuer HOSP and one has none, so
  // an issuer search must find exactly two.
  void SetUp() override {
    AddPatient("Doe^John", 70.5, "P1", "HOSP");
    AddPatient("Doe^Jane", 61.25, "P2", "");
    AddPatient("O'Neil^Mary", 80.0, "P3", "HOSP");
    AddPatient("Miller^Ann", 0.1, "P4", "OTHER");
  }

  // A failed assertion here leaves only this helper, so SetUp goes on with the next patient;
  // googletest then skips the test body.
  void AddPatient(const std::string& name, double weight, const std::string& patientId,
                  const std::string& issuer) {
    auto row = t_.DB().NewDataset("patients");
    row->FindItem("dcm100010")->SetAsString(name);
    row->FindItem("dcm101030")->SetAsDouble(weight);
    row->FindItem("dcm100020")->SetAsString(patientId);
    if (!issuer.empty()) row->FindItem("dcm100021")->SetAsString(issuer);
    ASSERT_TRUE(t_.DB().InsertDataset("patients", *row));
    // The key in the first column is never set by this helper. It is read after the insert and
    // ties the map entry to the new patient row.
    t_.DB().AddPatientIDs(row->GetItem(0).GetAsString(), {{patientId, issuer}});
  }

  // The patient names a search finds, sorted; "<failure n>" when refused.
  std::vector<std::string> Find(const std::vector<std::string>& params, std::string_view table = "patients") {
    std::string sql;
    std::vector<std::string> values;
    const TFailureCode result =
        BuildRestWhereClause(t_.DB(), table, "id", Params(params), sql, values, {"dcm100010"});
    // The code appears as its number so that a refusal compares like a result list: "<failure 22>"
    // can never be mistaken for an empty search.
    if (result != fcNoError) return {"<failure " + std::to_string(result) + ">"};
    auto rows = t_.DB().OpenSQL(sql, values, 10000);
    std::vector<std::string> names;
    // Index 3 is dcm100010, the extra column after id, hash and lastupdate.
    for (int i = 0; i < rows->GetCount(); ++i) names.push_back(rows->GetItem(i).GetItem(3).GetAsString());
    // The statement has no order by, so the rows may come in any order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // googletest makes a new fixture object for each test, so rows added by one test do not change
  // the counts in another.
  dbitest::TTestDatabase t_;
};

TEST_F(RestSearchDatabaseTest, SearchesFindWhatTheirValuesSay) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Find({"dcm100010=Doe*"}), (V{"Doe^Jane", "Doe^John"}));
  EXPECT_EQ(Find({"dcm100010=doe*"}), (V{"Doe^Jane", "Doe^John"})) << "names compare without case";
  EXPECT_EQ(Find({"dcm100010=O'Neil*"}), (V{"O'Neil^Mary"}));
  EXPECT_EQ(Find({"dcm100010=Do?^J*"}), (V{"Doe^Jane", "Doe^John"}));
  EXPECT_EQ(Find({"dcm100010=*"}).size(), 4u);
  // Spliced into the text, this would match every patient; as a bound prefix it matches no name.
  EXPECT_EQ(Find({"dcm100010=x' or '1'='1*"}), V{});
  EXPECT_EQ(Find({"dcm100010=Doe^John"}), (V{"Doe^John"}));
  EXPECT_EQ(Find({"dcm101030=70.5"}), (V{"Doe^John"}));
  EXPECT_EQ(Find({"dcm101030=0.1"}), (V{"Miller^Ann"})) << "a float comes back exactly";
  EXPECT_EQ(Find({"dcm101030=1 or 1=1"}), (V{"<failure 22>"}));
  EXPECT_EQ(Find({"dcm100020=P1", "dcm100021=HOSP"}), (V{"Doe^John"})) << "patients has the column";
  // Here the issuer alone does filter, because this table has the column dcm100021; the hand-made
  // row above lacks it and ignores the parameter.
  EXPECT_EQ(Find({"dcm100021=HOSP"}), (V{"Doe^John", "O'Neil^Mary"}));
  EXPECT_EQ(Find({"zevodaduvadu=0123456789ABCDEF", "dcm100010=Miller*"}), (V{"Miller^Ann"}));
  // No patient sets dcm101005, so the NULL condition holds for all four.
  EXPECT_EQ(Find({"dcm101005="}).size(), 4u) << "empty asks for NULL";
  EXPECT_EQ(Find({"nosuch=1"}), (V{"<failure 6>"}));
  EXPECT_EQ(Find({}, "nosuchtable"), (V{"<failure 20>"}));
}

TEST_F(RestSearchDatabaseTest, PatientIDsAreFoundThroughTheMap) {
  // The visit table has no patient-ID column: the map finds its rows.
  for (const auto& [patientId, admission] : {std::pair{"P1", "ADM1"}, {"P3", "ADM3"}}) {
    // The visit must carry the server's own key for the patient, which only the map connects with
    // P1 or P3.
    const std::string serverPatId = t_.QueryValue(
        "select serverpatid from patientidmap where dicomhl7patientid = '" + std::string(patientId) + "'");
    auto visit = t_.DB().NewDataset("visit");
    visit->FindItem("serverpatid")->SetAsString(serverPatId);
    visit->FindItem("dcm380010")->SetAsString(admission);
    ASSERT_TRUE(t_.DB().InsertDataset("visit", *visit));
  }
  std::string sql;
  std::vector<std::string> values;
  ASSERT_EQ(BuildRestWhereClause(t_.DB(), "visit", "dcm380010", Params({"dcm100020=P3", "dcm100021=HOSP"}),
                                 sql, values),
            fcNoError);
  auto rows = t_.DB().OpenSQL(sql, values, 10000);
  ASSERT_EQ(rows->GetCount(), 1);
  // Column 0 holds dcm380010, since that was passed as the id field.
  EXPECT_EQ(rows->GetItem(0).GetItem(0).GetAsString(), "ADM3");
  // P3 and OTHER both occur in the map, but on different entries, P4 having the issuer OTHER. One
  // entry must match both, so nothing is found.
  ASSERT_EQ(BuildRestWhereClause(t_.DB(), "visit", "dcm380010", Params({"dcm100020=P3", "dcm100021=OTHER"}),
                                 sql, values),
            fcNoError);
  EXPECT_EQ(t_.DB().OpenSQL(sql, values, 10000)->GetCount(), 0);
}

TEST_F(RestSearchDatabaseTest, BooleanAndTimestampValuesAreBoundAsTheDatabaseReadsThem) {
  // Firebird does not let a transaction use a table it has just created, so the create statement
  // gets a call of its own ahead of the inserts.
  schematest::RunStatements(t_.Path(), {"create table resttest (id varchar(40), hash varchar(40), lastupdate "
                                        "timestamp, flag boolean, stamp timestamp)"});
  // The rows differ in both flag and stamp, so each condition below selects exactly one of them.
  schematest::RunStatements(t_.Path(),
                            {"insert into resttest values ('A', null, null, true, '2024-01-31 13:45:07')",
                             "insert into resttest values ('B', null, null, false, '2024-02-01 00:00:00')"});
  auto row = Row("resttest", {{"flag", ftBoolean}, {"stamp", ftDateTime}});
  const TRestSearchFilter filter(*row, "id");
  struct TCase {
    std::string param;
    std::string ids;
  };
  for (const TCase& c : {TCase{"flag=true", "A"},
                         {"flag=0", "B"},
                         {"stamp=2024-01-31 13:45:07", "A"},
                         {"stamp=2024-02-01 00:00:00", "B"}}) {
    SCOPED_TRACE(c.param);
    std::string sql;
    std::vector<std::string> values;
    ASSERT_EQ(filter.Build(Params({c.param}), sql, values), fcNoError);
    auto rows = t_.DB().OpenSQL(sql, values, 10);
    std::string ids;
    // The ids are joined into one text, so a condition that matched both rows would give two
    // letters and fail.
    for (int i = 0; i < rows->GetCount(); ++i) ids += rows->GetItem(i).GetItem(0).GetAsString();
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
