// The patient-ID map: pairs with and without issuer, the exact-issuer
// flag, adding twice, empty arrays, duplicates and bounds.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/db/DBInterfaceFixture.h"

using dbitest::TTestDatabase;

namespace {

using TRows = std::vector<std::vector<std::string>>;

// GetServerPatIDs promises no order here, so its result is sorted before comparing. In the look-up
// test {"A", ""} gives P1 and P2, {"C", "ISS2"} gives P2 and {"A", "ISS3"} gives P2: sorted, P1
// once and P2 three times.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class PatientIDMapTest : public ::testing::Test {
 protected:
  // "A" belongs to both patients, to P1 without issuer and to P2 with ISS3, which lets the tests
  // tell apart matches with and without issuer. "B" and "C" each belong to one patient.
  void SetUp() override {
    db().AddPatientIDs("P1", {{"A", ""}, {"B", "ISS1"}});
    db().AddPatientIDs("P2", {{"C", "ISS2"}, {"A", "ISS3"}});
  }
  TDBInterface& db() { return t_.DB(); }

  TTestDatabase t_;
};

TEST_F(PatientIDMapTest, StoredPairsWithNullIssuerAndNoSecondInsert) {
  const TRows expected = {
      {"P1", "A", "<null>"}, {"P1", "B", "ISS1"}, {"P2", "A", "ISS3"}, {"P2", "C", "ISS2"}};
  const std::string sql =
      "select serverpatid, dicomhl7patientid, dicomhl7issuer from patientidmap order by 1, 2";
  EXPECT_EQ(t_.Query(sql), expected);
  // Four pairs give four insert notices. Adding P1's pairs again must leave the rows and this
  // count alone, also for the pair whose issuer is NULL.
  const size_t notices = t_.Notifier().Notices().size();
  EXPECT_EQ(notices, 4u);
  db().AddPatientIDs("P1", {{"A", ""}, {"B", "ISS1"}});
  EXPECT_EQ(t_.Query(sql), expected);
  EXPECT_EQ(t_.Notifier().Notices().size(), notices);

  // The preset entry shows that the array is replaced, not appended to.
  TArrayOfPatientID mapped = {{"stale", ""}};
  db().GetMappedPatientIDs(mapped, "P1");
  ASSERT_EQ(mapped.size(), 2u);
  std::sort(mapped.begin(), mapped.end(), [](auto& a, auto& b) { return a.PatientID < b.PatientID; });
  EXPECT_EQ(mapped[0].PatientID, "A");
  // The NULL issuer in the table reads back as an empty string.
  EXPECT_EQ(mapped[0].IssuerOfPatientID, "");
  EXPECT_EQ(mapped[1].IssuerOfPatientID, "ISS1");

  db().DeletePatientIDs("P1");
  EXPECT_EQ(t_.Query(sql), (TRows{{"P2", "A", "ISS3"}, {"P2", "C", "ISS2"}}));
}

TEST_F(PatientIDMapTest, Lookups) {
  struct Case {
    const char* name;
    std::string patientId, issuer;
    bool exact;
    bool exists;
    std::string serverPatId;
  };
  // The exact flag is passed to GetServerPatID alone. PatientIDExists treats an empty issuer as
  // "recorded without issuer", so "C" does not exist for it although GetServerPatID finds P2 when
  // exact is false.
  const std::vector<Case> cases = {
      {"no issuer, recorded without", "A", "", true, true, "P1"},
      {"issuer given", "B", "ISS1", false, true, "P1"},
      {"issuer must match", "B", "ISS9", false, false, ""},
      {"no issuer finds any issuer", "C", "", false, false, "P2"},
      {"no issuer, exact: only a NULL issuer", "C", "", true, false, ""},
      {"unknown", "X", "", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db().PatientIDExists(c.patientId, c.issuer), c.exists);
    std::string found = "stale";
    db().GetServerPatID(found, c.patientId, c.issuer, c.exact);
    EXPECT_EQ(found, c.serverPatId);
  }

  std::string found;
  // "X" is unknown, so the next pair decides and gives P2; the later "A" would have given P1. The
  // call after it finds nothing and must clear the result left here.
  db().FindServerPatID(found, {{"X", ""}, {"C", "ISS2"}, {"A", ""}}, true);
  EXPECT_EQ(found, "P2") << "the first pair in array order that the map knows";
  db().FindServerPatID(found, {{"X", ""}}, false);
  EXPECT_EQ(found, "");

  struct SetCase {
    const char* name;
    TArrayOfPatientID ids;
    bool any;
    bool all;
  };
  // For an empty array "any" is false and "all" is true, so a caller that needs at least one ID
  // has to check for emptiness itself.
  for (const SetCase& c : std::vector<SetCase>{
           {"empty array", {}, false, true},
           {"one known of two", {{"X", ""}, {"A", ""}}, true, false},
           {"all known", {{"A", ""}, {"B", "ISS1"}}, true, true},
           {"issuer differs", {{"A", "ISS1"}}, false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db().AnyPatientIDExists(c.ids), c.any);
    EXPECT_EQ(db().AllPatientIDsExist(c.ids), c.all);
  }

  // "A" without issuer matches both patients; duplicates stay.
  EXPECT_EQ(Sorted(db().GetServerPatIDs({{"A", ""}, {"C", "ISS2"}, {"A", "ISS3"}})),
            (std::vector<std::string>{"P1", "P2", "P2", "P2"}));
  EXPECT_TRUE(db().GetServerPatIDs({}).empty());
}

TEST_F(PatientIDMapTest, ServerPatientIDListsAreBounded) {
  const int rows = TDBInterface::kMaxRows + 1;
  // The database runs the loop in a single block, which stores one row more than the limit without
  // a client call per row.
  schematest::RunStatements(
      t_.Path(), {"execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
                  ") do begin insert into patientidmap (id, serverpatid, "
                  "dicomhl7patientid) values ('M' || :i, 'S' || :i, 'Z'); i = i + 1; "
                  "end end"});
  EXPECT_EQ(db().GetServerPatIDs({{"Z", ""}}).size(), static_cast<size_t>(TDBInterface::kMaxRows));
  // The limit holds for the whole result, not for each pair: three pairs still give kMaxRows
  // entries.
  EXPECT_EQ(db().GetServerPatIDs({{"Z", ""}, {"Z", ""}, {"A", ""}}).size(),
            static_cast<size_t>(TDBInterface::kMaxRows));
}

}  // namespace
