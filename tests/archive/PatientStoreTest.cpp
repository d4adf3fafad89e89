// The patient store over a real database: each write is one unit, all its
// rows or none, whichever write the database refuses (a trigger raising on
// one table of the unit); a rewrite keeps the counts; a merge moves every
// row naming the patient that goes; writers of one new patient at once
// under the store's hold create it once; single rows written as given under
// the hold of their patient and pair.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/dictionary/Tags.h"
#include "platform/IDGenerator.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

using dbitest::TTestDatabase;
using TRows = std::vector<std::vector<std::string>>;

class PatientStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
  }

  int Count(const std::string& table, const std::string& condition = "") {
    return std::stoi(
        db_.QueryValue("select count(*) from " + table + (condition.empty() ? "" : " where " + condition)));
  }
  void Raise(const std::string& table, const std::string& when) {
    schematest::RunScript(db_.Path(),
                          "CREATE OR ALTER EXCEPTION E_REFUSED 'refused';\n"
                          "SET TERM ^ ;\n"
                          "CREATE TRIGGER REFUSE FOR " +
                              table + " " + when +
                              " AS BEGIN EXCEPTION E_REFUSED; END^\n"
                              "SET TERM ; ^\n");
  }
  void StopRaising() { schematest::RunScript(db_.Path(), "DROP TRIGGER REFUSE;\n"); }
  void Execute(const std::string& statement) { schematest::RunScript(db_.Path(), statement + ";\n"); }

  std::unique_ptr<TRepDataset> Row(const std::string& table,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset(table);
    for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
    return row;
  }
  // A patient with its map rows, written as the store writes it.
  std::string AddPatient(const std::string& name, const TArrayOfPatientID& ids) {
    std::unique_ptr<TRepDataset> row = Row("PATIENTS", {{"dcm100010", name}});
    const std::string id = TPatientStore(db_.DB()).InsertPatient(*row, ids);
    EXPECT_FALSE(id.empty());
    return id;
  }
  void AddRow(const std::string& table, const std::string& serverPatId, const std::string& key = "") {
    std::unique_ptr<TRepDataset> row = Row(table, {{"serverpatid", serverPatId}});
    if (!key.empty()) row->FindItem("dcm20000d")->SetAsString(key);
    ASSERT_TRUE(db_.DB().InsertDataset(table, *row));
  }
  TRows Pairs(const std::string& serverPatId) {
    return db_.Query(
        "select dicomhl7patientid, coalesce(dicomhl7issuer, '') from patientidmap where serverpatid = '" +
        serverPatId + "' order by 1, 2");
  }

  TTestDatabase db_;
};

class PatientInsertCrashTest : public PatientStoreTest, public ::testing::WithParamInterface<std::string> {};
class PatientDeleteCrashTest : public PatientInsertCrashTest {};

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

TEST_P(PatientInsertCrashTest, FailedInsertLeavesNoRowAndRetryWritesItWhole) {
  Raise(GetParam(), "AFTER INSERT");
  TPatientStore store(db_.DB());
  std::unique_ptr<TRepDataset> patient = Row("PATIENTS", {{"dcm100010", "DOE^JANE"}});
  std::unique_ptr<TRepDataset> visit = Row("VISIT", {{"dcm380010", "V1"}});
  const auto withVisit = [&](TWriteUnit& unit, const std::string& id) {
    visit->FindItem("serverpatid")->SetAsString(id);
    unit.Insert("visit", *visit);
  };
  EXPECT_EQ(store.InsertPatient(*patient, {{"P1", "HOSP"}, {"P2", ""}}, withVisit), "");
  EXPECT_EQ(Count("patients") + Count("patientidmap") + Count("visit"), 0);

  StopRaising();
  const std::string id = store.InsertPatient(*patient, {{"P1", "HOSP"}, {"P2", ""}}, withVisit);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(db_.QueryValue("select id from patients"), id);
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}, {"P2", ""}}));
  EXPECT_EQ(db_.QueryValue("select serverpatid from visit"), id);
}

TEST_P(PatientDeleteCrashTest, FailedDeleteKeepsThePatientAndRetryDeletesItWithItsIdentifiers) {
  const std::string id = AddPatient("DOE^JANE", {{"P1", "HOSP"}, {"P2", ""}});
  const std::string other = AddPatient("ROE^RICHARD", {{"P3", ""}});
  AddRow("VISIT", id);
  const std::string visit = db_.QueryValue("select id from visit");
  Raise(GetParam(), "AFTER DELETE");
  TPatientStore store(db_.DB());
  const auto withVisit = [&](TWriteUnit& unit, const std::string&) { unit.Delete("visit", visit); };
  EXPECT_FALSE(store.DeletePatient(id, withVisit));
  EXPECT_EQ(Count("patients"), 2);
  EXPECT_EQ(Pairs(id).size(), 2u);
  EXPECT_EQ(Count("visit"), 1);

  StopRaising();
  EXPECT_TRUE(store.DeletePatient(id, withVisit));
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Pairs(id).size(), 0u);
  EXPECT_EQ(Count("visit"), 0);
  EXPECT_EQ(Pairs(other), (TRows{{"P3", ""}}));
}

INSTANTIATE_TEST_SUITE_P(EachWrite, PatientInsertCrashTest,
                         ::testing::Values("PATIENTS", "PATIENTIDMAP", "VISIT"), CaseName);
INSTANTIATE_TEST_SUITE_P(EachWrite, PatientDeleteCrashTest,
                         ::testing::Values("PATIENTIDMAP", "PATIENTS", "VISIT"), CaseName);

TEST_F(PatientStoreTest, UpdateKeepsCountsAndSwapsIdentifiersInOneUnit) {
  const std::string id = AddPatient("DOE^JANE", {{"P1", "HOSP"}, {"P2", ""}});
  // Counts as the storing path's triggers keep them.
  Execute("update patients set dcm201204 = 7, dcm201202 = 3, dcm201200 = 1 where id = '" + id + "'");

  // The row as a page read it before the counts changed, renamed.
  std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("PATIENTS", id);
  row->FindItem("dcm100010")->SetAsString("DOE^JOAN");
  row->FindItem("dcm201204")->SetAsString("0");
  TPatientStore store(db_.DB());

  // The new pair's map row fails: the row and the old pairs stay as they
  // were.
  Raise("PATIENTIDMAP", "AFTER INSERT");
  EXPECT_FALSE(store.UpdatePatient(*row, {{"P1", "HOSP"}, {"P3", "HOSP"}}, true));
  EXPECT_EQ(db_.QueryValue("select dcm100010 from patients"), "DOE^JANE");
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}, {"P2", ""}}));

  StopRaising();
  ASSERT_TRUE(store.UpdatePatient(*row, {{"P1", "HOSP"}, {"P3", "HOSP"}}, true));
  EXPECT_EQ(db_.Query("select dcm100010, dcm201204, dcm201202, dcm201200 from patients"),
            (TRows{{"DOE^JOAN", "7", "3", "1"}}));
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}, {"P3", "HOSP"}}));

  // Without dropping, pairs are only added.
  ASSERT_TRUE(store.UpdatePatient(*row, {{"P4", ""}}));
  EXPECT_EQ(Pairs(id).size(), 3u);
}

// The row's own Patient ID is one of the patient's pairs, so that every
// search finds the patient by it: a row without one (an invited patient)
// takes the first pair's, a row's own that the pairs lack is mapped too.
// A rewrite without pairs leaves the map alone: the row may still name an
// identifier the patient gave up.
TEST_F(PatientStoreTest, TheRowsOwnPatientIDIsOneOfItsPairs) {
  TPatientStore store(db_.DB());
  const std::string invited = AddPatient("INVITED^IVY", {{"8A25", "ARCHIVE"}, {"X1", ""}});
  EXPECT_EQ(db_.Query("select dcm100020, dcm100021 from patients where id = '" + invited + "'"),
            (TRows{{"8A25", "ARCHIVE"}}));

  std::unique_ptr<TRepDataset> row = Row("PATIENTS", {{"dcm100010", "OWN^OLGA"}, {"dcm100020", "OWN"}});
  const std::string own = store.InsertPatient(*row, {{"OTHER", "HOSP"}});
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(Pairs(own), (TRows{{"OTHER", "HOSP"}, {"OWN", ""}}));

  // An edit of the Patient ID: the new one is mapped, the old one goes.
  row = db_.DB().GetDatasetByID("PATIENTS", own);
  row->FindItem("dcm100020")->SetAsString("NEW");
  ASSERT_TRUE(store.UpdatePatient(*row, {{"OTHER", "HOSP"}}, true));
  EXPECT_EQ(Pairs(own), (TRows{{"NEW", ""}, {"OTHER", "HOSP"}}));

  Execute("update patients set dcm100020 = '0' where id = '" + own + "'");
  row = db_.DB().GetDatasetByID("PATIENTS", own);
  row->FindItem("dcm100010")->SetAsString("OWN^OLIVIA");
  ASSERT_TRUE(store.UpdatePatient(*row));
  EXPECT_EQ(Pairs(own), (TRows{{"NEW", ""}, {"OTHER", "HOSP"}}));
}

// A patient an abnormal-ID fix split off before the rows were kept in step:
// its row and record still name the shared ID "0", its map only 3562324.
// Put in step once, an edit of its record no longer maps "0" to it again
// (which would file the next object stored under "0" under it); a patient
// in step is not written.
TEST_F(PatientStoreTest, ARowWhoseOwnIDIsNotMappedIsPutInStep) {
  TPatientStore store(db_.DB());
  auto addPatient = [&](const std::string& name, const std::vector<std::string>& recordIds,
                        const TArrayOfPatientID& mapped) {
    TDicomDataset record;
    record.AddNewElement(tags::PatientName)->AddString(name);
    record.AddNewElement(tags::PatientID)->AddString(recordIds.front());
    if (recordIds.size() > 1) {
      TDataElement* others = record.AddNewElement(tags::OtherPatientIDs);
      for (std::size_t i = 1; i < recordIds.size(); ++i) others->AddString(recordIds[i]);
    }
    std::unique_ptr<TRepDataset> row = Row("PATIENTS", {{"dcm100010", name}});
    archive::detail::SetDatasetBlob(*row, record);
    const std::string id = store.InsertPatient(*row, mapped);
    EXPECT_FALSE(id.empty());
    return id;
  };
  const std::string fixed = addPatient("TEST^ABNORMAL^ONE", {"0", "3562324"}, {{"3562324", ""}});
  Execute("update patients set dcm100020 = '0' where id = '" + fixed + "'");
  const std::string inStep = addPatient("IN^STEP", {"S1", "S2"}, {{"S1", ""}, {"S2", "HOSP"}});
  auto stamp = [&](const std::string& id) {
    return db_.Query("select hash, lastupdate, dcm100020 from patients where id = '" + id + "'");
  };
  const TRows fixedBefore = stamp(fixed);
  const TRows inStepBefore = stamp(inStep);

  EXPECT_EQ(store.PutOwnIDsInStep(), 1u);
  EXPECT_EQ(db_.Log().Matching("replaced by \"3562324\"").size(), 1u);
  EXPECT_EQ(db_.Query("select dcm100020, coalesce(dcm100021, '') from patients where id = '" + fixed + "'"),
            (TRows{{"3562324", ""}}));
  std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("PATIENTS", fixed);
  std::unique_ptr<TDicomDataset> record = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->FindElement(tags::PatientID)->GetString(0), "3562324");
  EXPECT_EQ(record->FindElement(tags::OtherPatientIDs), nullptr);
  EXPECT_EQ(record->FindElement(tags::OtherPatientIDsSequence), nullptr);
  EXPECT_EQ(record->FindElement(tags::PatientName)->GetString(0), "TEST^ABNORMAL^ONE");
  // Written as a rewrite that replicates: a new HASH and LASTUPDATE.
  const TRows fixedAfter = stamp(fixed);
  EXPECT_NE(fixedAfter[0][0], fixedBefore[0][0]);
  EXPECT_NE(fixedAfter[0][1], fixedBefore[0][1]);
  EXPECT_EQ(Pairs(fixed), (TRows{{"3562324", ""}}));
  EXPECT_EQ(stamp(inStep), inStepBefore);

  // The patient form saved unchanged: the record's identifiers.
  TArrayOfPatientID ids;
  GetPatientIDs(*record, ids);
  ASSERT_TRUE(store.UpdatePatient(*row, ids, true));
  EXPECT_EQ(Pairs(fixed), (TRows{{"3562324", ""}}));

  // Once in step, nothing more is written.
  const TRows settled = stamp(fixed);
  EXPECT_EQ(store.PutOwnIDsInStep(), 0u);
  EXPECT_EQ(stamp(fixed), settled);
  EXPECT_EQ(stamp(inStep), inStepBefore);
}

// The step runs at a start until every row is in step, and is then
// remembered by the archive: a later start reads no patient row (a row put
// out of step behind every writer's back is not even seen), so the start
// does not grow with the archive.
TEST_F(PatientStoreTest, PuttingOwnIDsInStepRunsOncePerArchive) {
  TPatientStore store(db_.DB());
  TDicomDataset record;
  record.AddNewElement(tags::PatientID)->AddString("0");
  std::unique_ptr<TRepDataset> row = Row("PATIENTS", {{"dcm100010", "ONCE^ONLY"}});
  archive::detail::SetDatasetBlob(*row, record);
  const std::string id = store.InsertPatient(*row, {{"4711", ""}});
  ASSERT_FALSE(id.empty());
  const std::string outOfStep = "update patients set dcm100020 = '0' where id = '" + id + "'";
  const std::string ownId = "select dcm100020 from patients where id = '" + id + "'";
  Execute(outOfStep);
  struct Step {
    const char* name;
    std::size_t written;
    const char* ownId;
  };
  const Step steps[] = {
      {"the first start of an archive that needs it", 1, "4711"},
      {"a later start", 0, "0"},
      {"and the one after", 0, "0"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(TPatientStore(db_.DB()).PutOwnIDsInStep(), step.written);
    EXPECT_EQ(db_.Query(ownId), (TRows{{step.ownId}}));
    Execute(outOfStep);
  }
}

TEST_F(PatientStoreTest, ASplitTakesOnlyItsPairsFromTheOtherPatient) {
  const std::string old = AddPatient("DOE^JANE", {{"SHARED", ""}, {"P1", "HOSP"}, {"P1", ""}});
  std::unique_ptr<TRepDataset> row = Row("PATIENTS", {{"dcm100010", "DOE^JANE"}});
  std::size_t taken = 99;
  const std::string id = TPatientStore(db_.DB()).InsertPatientTakingIDs(*row, {{"P1", "HOSP"}}, old, &taken);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(taken, 1u);
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}}));
  EXPECT_EQ(Pairs(old), (TRows{{"P1", ""}, {"SHARED", ""}}));
}

struct TMergeCase {
  const char* name;
  TPatientStore::TMapMove maps;
  TRows survivorIDs;
};

class PatientMergeTest : public PatientStoreTest, public ::testing::WithParamInterface<TMergeCase> {};

TEST_P(PatientMergeTest, AMergeMovesEveryRowOfThePatientOrNone) {
  const TMergeCase& c = GetParam();
  const std::string into = AddPatient("DOE^JANE", {{"P1", "A"}});
  const std::string from = AddPatient("DOE^JANE", {{"P1", "B"}, {"P2", "A"}, {"P2", "B"}});
  for (int i = 0; i < 3; ++i) AddRow("STUDY", from, "1.2.3." + std::to_string(i));
  AddRow("VISIT", from);
  std::unique_ptr<TRepDataset> survivor = db_.DB().GetDatasetByID("PATIENTS", into);
  survivor->FindItem("dcm100010")->SetAsString("DOE^JANE^M");
  TPatientStore::TMerge merge;
  merge.Into = into;
  merge.From = from;
  merge.IntoRow = survivor.get();
  if (c.maps == TPatientStore::TMapMove::Replace) merge.IntoIDs = {{"P9", ""}};
  merge.Tables = {"study", "visit"};
  merge.Maps = c.maps;

  // The delete of the other patient fails: nothing moved.
  Raise("PATIENTS", "AFTER DELETE");
  EXPECT_FALSE(TPatientStore(db_.DB()).MergePatients(merge));
  EXPECT_EQ(Count("study", "serverpatid = '" + from + "'"), 3);
  EXPECT_EQ(Count("visit", "serverpatid = '" + from + "'"), 1);
  EXPECT_EQ(Pairs(from).size(), 3u);
  EXPECT_EQ(db_.QueryValue("select dcm100010 from patients where id = '" + into + "'"), "DOE^JANE");
  StopRaising();

  ASSERT_TRUE(TPatientStore(db_.DB()).MergePatients(merge));
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study", "serverpatid = '" + into + "'"), 3);
  EXPECT_EQ(Count("visit", "serverpatid = '" + into + "'"), 1);
  // Which of two rows of one patient ID is repointed depends on the order
  // they are read in: the IDs tell.
  EXPECT_EQ(
      db_.Query("select dicomhl7patientid from patientidmap where serverpatid = '" + into + "' order by 1"),
      c.survivorIDs);
  EXPECT_EQ(Count("patientidmap"), static_cast<int>(c.survivorIDs.size()));
  EXPECT_EQ(Count("patientidmap", "dicomhl7patientid = 'P1' and dicomhl7issuer = 'A'"), 1);
  EXPECT_EQ(db_.QueryValue("select dcm100010 from patients"), "DOE^JANE^M");
}

// The survivor has P1 (issuer A); the other has P1 (B), P2 (A) and P2 (B).
INSTANTIATE_TEST_SUITE_P(MapMoves, PatientMergeTest,
                         ::testing::Values(
                             // Repointed unless the survivor has the patient ID already, or got
                             // it from an earlier row of the merge.
                             TMergeCase{"Repoint", TPatientStore::TMapMove::Repoint, {{"P1"}, {"P2"}}},
                             // Replaced by the survivor's pairs.
                             TMergeCase{"Replace", TPatientStore::TMapMove::Replace, {{"P1"}, {"P9"}}}),
                         [](const ::testing::TestParamInfo<TMergeCase>& info) {
                           return std::string(info.param.name);
                         });

// Moves of studies between patients, which no counting trigger sees: the
// patients' counts change in the commit that moves the rows, so a move
// refused at any of its writes (the count itself the last) leaves every
// patient's counts equal to what its rows hold, and so does the move
// written afterwards.
struct TCountCase {
  const char* name;
  const char* table;
  const char* when;       // the trigger's event
  const char* condition;  // when it raises (PSQL), or "" for always
  bool refusesMove;       // a move of one study writes no such row
};

class PatientCountTest : public PatientStoreTest, public ::testing::WithParamInterface<TCountCase> {
 protected:
  // A study of `series` series of two instances each, counted by the
  // triggers as stored objects are.
  void AddStudy(const std::string& serverPatId, const std::string& uid, int series) {
    AddRow("STUDY", serverPatId, uid);
    for (int s = 0; s < series; ++s) {
      const std::string seriesUid = uid + "." + std::to_string(s);
      ASSERT_TRUE(db_.DB().InsertDataset(
          "DICOMSERIES", *Row("DICOMSERIES", {{"dcm20000d", uid}, {"dcm20000e", seriesUid}})));
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(db_.DB().InsertDataset(
            "DICOMINSTAN", *Row("DICOMINSTAN", {{"dcm20000e", seriesUid},
                                                {"dcm080018", seriesUid + "." + std::to_string(i)}})));
      }
    }
  }
  // The patients whose counts differ from their rows, with both.
  TRows CountsOffRows() {
    return db_.Query(
        "select p.id, coalesce(p.dcm201200, 0), coalesce(p.dcm201202, 0), coalesce(p.dcm201204, 0), "
        "(select count(*) from study st where st.serverpatid = p.id), "
        "(select count(*) from dicomseries se join study st on st.dcm20000d = se.dcm20000d where "
        "st.serverpatid = p.id), "
        "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e join study st "
        "on st.dcm20000d = se.dcm20000d where st.serverpatid = p.id) from patients p where "
        "coalesce(p.dcm201200, 0) <> (select count(*) from study st where st.serverpatid = p.id) or "
        "coalesce(p.dcm201202, 0) <> (select count(*) from dicomseries se join study st on st.dcm20000d = "
        "se.dcm20000d where st.serverpatid = p.id) or coalesce(p.dcm201204, 0) <> (select count(*) from "
        "dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e join study st on st.dcm20000d = "
        "se.dcm20000d where st.serverpatid = p.id)");
  }
  void Refuse(const TCountCase& c) {
    schematest::RunScript(db_.Path(),
                          std::string("CREATE OR ALTER EXCEPTION E_REFUSED 'refused';\n"
                                      "SET TERM ^ ;\n"
                                      "CREATE TRIGGER REFUSE FOR ") +
                              c.table + " " + c.when + " AS BEGIN " +
                              (*c.condition ? std::string("IF (") + c.condition + ") THEN " : "") +
                              "EXCEPTION E_REFUSED; END^\nSET TERM ; ^\n");
  }
  // Runs the write; a refusal may answer false or raise.
  static bool Written(const std::function<bool()>& write) {
    try {
      return write();
    } catch (const std::exception&) {
      return false;
    }
  }
};

TEST_P(PatientCountTest, StudiesMovedBetweenPatientsAreCountedInTheSameCommit) {
  const TCountCase& c = GetParam();
  const std::string into = AddPatient("DOE^JANE", {{"P1", ""}});
  const std::string from = AddPatient("DOE^JANE", {{"P2", ""}});
  const std::string other = AddPatient("ROE^RICHARD", {{"P3", ""}});
  AddStudy(into, "1.1", 1);
  AddStudy(from, "1.2", 2);
  AddStudy(from, "1.3", 1);
  AddStudy(other, "1.4", 3);
  ASSERT_EQ(CountsOffRows(), TRows{});
  std::unique_ptr<TRepDataset> survivor = db_.DB().GetDatasetByID("PATIENTS", into);
  TPatientStore::TMerge merge;
  merge.Into = into;
  merge.From = from;
  merge.IntoRow = survivor.get();
  merge.Tables = {"study"};
  const std::string moved = db_.QueryValue("select id from study where dcm20000d = '1.4'");

  Refuse(c);
  EXPECT_FALSE(Written([&] { return TPatientStore(db_.DB()).MergePatients(merge); }));
  EXPECT_NE(Written([&] { return TPatientStore(db_.DB()).MoveStudy(moved, into); }), c.refusesMove);
  EXPECT_EQ(CountsOffRows(), TRows{});
  EXPECT_EQ(Count("study", "serverpatid = '" + from + "'"), 2);
  StopRaising();

  ASSERT_TRUE(TPatientStore(db_.DB()).MergePatients(merge));
  ASSERT_TRUE(TPatientStore(db_.DB()).MoveStudy(moved, into));
  EXPECT_EQ(CountsOffRows(), TRows{});
  EXPECT_EQ(db_.Query("select dcm201200, dcm201202, dcm201204 from patients where id = '" + into + "'"),
            (TRows{{"4", "7", "14"}}));
  EXPECT_EQ(db_.Query("select dcm201200, dcm201202, dcm201204 from patients where id = '" + other + "'"),
            (TRows{{"0", "0", "0"}}));
}

INSTANTIATE_TEST_SUITE_P(
    EachWrite, PatientCountTest,
    ::testing::Values(TCountCase{"StudyMoved", "STUDY", "AFTER UPDATE", "", true},
                      TCountCase{"PatientDeleted", "PATIENTS", "AFTER DELETE", "", false},
                      // The count is the last write of a move.
                      TCountCase{"Counted", "PATIENTS", "BEFORE UPDATE",
                                 "NEW.DCM201200 IS DISTINCT FROM OLD.DCM201200", true}),
    [](const ::testing::TestParamInfo<TCountCase>& info) { return std::string(info.param.name); });

TEST_F(PatientStoreTest, WritersOfOneNewPatientAtOnceUnderTheHoldCreateItOnce) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const TArrayOfPatientID ids{{"P" + std::to_string(round), "HOSP"}};
    std::atomic<int> created{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        TPatientStore store(db_.DB());
        std::string serverPatId;
        TKeyHolds::THold hold = TPatientStore::Hold(
            db_.DB(), {PatientHoldKey(ids[0])},
            [&] {
              std::string found;
              db_.DB().FindServerPatID(found, ids, true);
              return found;
            },
            serverPatId);
        if (!serverPatId.empty()) return;
        std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("PATIENTS");
        if (!store.InsertPatient(*row, ids).empty()) ++created;
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(created.load(), 1);
  }
  EXPECT_EQ(Count("patients"), kRounds);
  EXPECT_EQ(Count("patientidmap"), kRounds);
}

class PatientRowCrashTest : public PatientStoreTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PatientRowCrashTest, FailedRowWriteChangesNothingAndRetryWritesTheRowAlone) {
  const std::string table = GetParam();
  const bool patients = table == "PATIENTS";
  // Written past the database object: a statement it prepared before a
  // trigger was made would not see it.
  const std::string id(40, 'A');
  Execute("insert into patients (id, dcm100010) values ('" + id + "', 'DOE^JANE')");
  Execute("insert into patientidmap (id, serverpatid, dicomhl7patientid, dicomhl7issuer) values ('" +
          std::string(40, 'B') + "', '" + id + "', 'P1', 'HOSP')");
  TPatientStore store(db_.DB());
  std::unique_ptr<TRepDataset> added = patients
                                           ? Row(table, {{"dcm100010", "ROE^RICHARD"}})
                                           : Row(table, {{"serverpatid", id}, {"dicomhl7patientid", "P2"}});
  Raise(table, "AFTER INSERT");
  EXPECT_FALSE(store.InsertRow(table, *added));
  EXPECT_EQ(Count(table), 1);
  StopRaising();
  ASSERT_TRUE(store.InsertRow(table, *added));
  const std::string rowId = added->GetItem(0).GetAsString();
  ASSERT_EQ(rowId.size(), 40u);
  // Only the row: a patient row gets no identifiers, a map row no patient.
  EXPECT_EQ(Count("patients") + Count("patientidmap"), 3);

  // As given: the columns the row leaves unset are cleared.
  const std::string cleared =
      "id = '" + rowId + "' and " + (patients ? "dcm100010" : "dicomhl7patientid") + " is null";
  std::unique_ptr<TRepDataset> edited = Row(table, {{"id", rowId}});
  Raise(table, "AFTER UPDATE");
  EXPECT_FALSE(store.UpdateRow(table, *edited));
  EXPECT_EQ(Count(table, cleared), 0);
  StopRaising();
  ASSERT_TRUE(store.UpdateRow(table, *edited));
  EXPECT_EQ(Count(table, cleared), 1);

  Raise(table, "AFTER DELETE");
  EXPECT_FALSE(store.DeleteRow(table, rowId));
  EXPECT_EQ(Count(table), 2);
  StopRaising();
  EXPECT_TRUE(store.DeleteRow(table, rowId));
  EXPECT_EQ(Count("patients") + Count("patientidmap"), 2);
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}}));
  // A row that is not there is refused, as a single delete is.
  EXPECT_FALSE(store.DeleteRow(table, rowId));
  EXPECT_FALSE(store.UpdateRow(table, *edited));
}

INSTANTIATE_TEST_SUITE_P(EachTable, PatientRowCrashTest, ::testing::Values("PATIENTS", "PATIENTIDMAP"),
                         CaseName);

TEST_F(PatientStoreTest, MapRowWaitsForTheHoldOfItsPair) {
  const std::string id = AddPatient("DOE^JANE", {{"P1", "HOSP"}});
  std::unique_ptr<TRepDataset> map = Row("PATIENTIDMAP", {{"serverpatid", id}, {"dicomhl7patientid", "P2"}});
  // As the storing path holds a pair from its look-up to its commit.
  TKeyHolds::THold storing = db_.DB().HoldKeys({PatientHoldKey({"P2", ""})});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(TPatientStore(db_.DB()).InsertRow("PatientIDMap", *map));
    done = true;
  });
  // A writer that takes no hold is done well within this time.
  (void)testsupport::WaitUntil([&] { return done.load(); }, std::chrono::seconds(1));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(Pairs(id).size(), 1u);
  storing.Reset();
  writer.join();
  EXPECT_EQ(Pairs(id), (TRows{{"P1", "HOSP"}, {"P2", ""}}));
}

}  // namespace
