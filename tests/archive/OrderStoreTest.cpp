// The order store over a real database: an add, a cancel and a removal each
// write all their rows or none, whichever write the database refuses (a
// trigger raising on the n-th table of the unit), and a retry then writes
// the order whole; shared requests, duplicates and orders of one patient
// written at once; single rows written as given under their patient's
// hold; the placer's number set on a request.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "platform/IDGenerator.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

using dbitest::TTestDatabase;
using TOutcome = TNewOrderResult::TOutcome;

// The tables an order writes, in the order the unit writes them.
const std::vector<std::string>& OrderTables() {
  static const std::vector<std::string> tables = {"PATIENTS",     "PATIENTIDMAP", "IMAGSERVREQU",
                                                  "REQUESPROCED", "SCHEPROCSTEP", "VISIT"};
  return tables;
}

void Set(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  ASSERT_NE(element, nullptr) << tag;
  element->Clear();
  element->AddString(value);
}

// An order as the HL7 mapping gives it: patient, visit, request, procedure
// and one step item.
std::unique_ptr<TDicomDataset> MakeOrder(const std::string& placer, const std::string& patientId = "4711",
                                         const std::string& accession = "ACC1") {
  auto order = std::make_unique<TModalityWorklistBrokerDataset>();
  Set(*order, 0x00080005, "ISO_IR 192");
  Set(*order, 0x00100010, "Muster^Max");
  Set(*order, 0x00100020, patientId);
  Set(*order, 0x00100021, "HOSP");
  Set(*order, 0x00402016, placer);
  Set(*order, 0x00080050, accession);
  Set(*order, 0x00401001, "RP" + accession);
  Set(*order, 0x00380010, "V" + accession);
  TDataElement* sequence = FindOrAdd(*order, 0x00400100);
  if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
  Set(sequence->GetItem(0), 0x00400009, "SPS" + accession);
  Set(sequence->GetItem(0), 0x00400001, "CT1");
  Set(sequence->GetItem(0), 0x00080060, "CT");
  return order;
}

class OrderStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
  }

  int Count(const std::string& table, const std::string& condition = "") {
    return std::stoi(
        db_.QueryValue("select count(*) from " + table + (condition.empty() ? "" : " where " + condition)));
  }
  // Rows of every table an order writes.
  std::vector<int> Counts() {
    std::vector<int> counts;
    for (const std::string& table : OrderTables()) counts.push_back(Count(table));
    return counts;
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

  TNewOrderResult Add(const TDicomDataset& order, bool createPatient = true, bool share = true) {
    TNewOrder request;
    request.Order = &order;
    request.CreatePatient = createPatient;
    request.ShareExistingRequest = share;
    request.InputDataID = "IN1";
    request.WorklistRuleID = "R1";
    return TOrderStore(db_.DB()).AddOrder(request);
  }

  TTestDatabase db_;
};

// Fails after write n: the trigger raises once the row of the n-th table
// of the unit is in (or out).
class OrderStoreAddCrashTest : public OrderStoreTest, public ::testing::WithParamInterface<std::string> {};
class OrderStoreRemovalCrashTest : public OrderStoreAddCrashTest {};
class OrderStoreCancelCrashTest : public OrderStoreAddCrashTest {};

std::string CaseName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

TEST_P(OrderStoreAddCrashTest, FailedAddLeavesNoRowAndRetryWritesItWhole) {
  const std::vector<int> none(OrderTables().size(), 0);
  ASSERT_EQ(Counts(), none);
  Raise(GetParam(), "AFTER INSERT");
  std::unique_ptr<TDicomDataset> order = MakeOrder("PO1");
  EXPECT_EQ(Add(*order).Outcome, TOutcome::Failed);
  EXPECT_EQ(Counts(), none);

  StopRaising();
  const TNewOrderResult result = Add(*order);
  ASSERT_EQ(result.Outcome, TOutcome::Written);
  EXPECT_EQ(Counts(), std::vector<int>(OrderTables().size(), 1));
  EXPECT_EQ(db_.QueryValue("select id from patients"), result.ServerPatID);
  EXPECT_EQ(db_.QueryValue("select serverpatid from imagservrequ"), result.ServerPatID);
  EXPECT_EQ(db_.QueryValue("select serverpatid from visit"), result.ServerPatID);
  EXPECT_EQ(db_.QueryValue("select dcm401001 from scheprocstep"), "RPACC1");
  EXPECT_EQ(db_.QueryValue("select dcm380010 from requesproced"), "VACC1");
}

TEST_P(OrderStoreRemovalCrashTest, FailedRemovalDeletesNothingAndRetryDeletesAll) {
  std::unique_ptr<TDicomDataset> order = MakeOrder("PO1");
  ASSERT_EQ(Add(*order).Outcome, TOutcome::Written);
  const std::vector<int> written = Counts();
  const int tombstones = Count("sys_rep_delete");
  Raise(GetParam(), "AFTER DELETE");
  TOrderStore store(db_.DB());
  EXPECT_FALSE(store.RemoveOrdersOfPlacer("PO1", "R1"));
  EXPECT_EQ(Counts(), written);
  EXPECT_EQ(Count("sys_rep_delete"), tombstones);

  StopRaising();
  EXPECT_TRUE(store.RemoveOrdersOfPlacer("PO1", "R1"));
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Count("sys_rep_delete"), tombstones + 4);
}

TEST_P(OrderStoreCancelCrashTest, FailedCancelDeletesNothingAndRetryCancels) {
  std::unique_ptr<TDicomDataset> order = MakeOrder("PO1");
  ASSERT_EQ(Add(*order).Outcome, TOutcome::Written);
  const std::vector<int> written = Counts();
  Raise(GetParam(), "AFTER DELETE");
  TOrderStore store(db_.DB());
  EXPECT_EQ(store.CancelOrder({"4711", "HOSP"}, "PO1").Outcome, TOrderCancelOutcome::Failed);
  EXPECT_EQ(Counts(), written);

  StopRaising();
  const TOrderCancelResult result = store.CancelOrder({"4711", "HOSP"}, "PO1");
  EXPECT_EQ(result.Outcome, TOrderCancelOutcome::Cancelled);
  EXPECT_EQ(result.ServerPatID, db_.QueryValue("select id from patients"));
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 0, 0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(EachWrite, OrderStoreAddCrashTest, ::testing::ValuesIn(OrderTables()), CaseName);
// A removal deletes steps, procedures, requests, then visits; the patient
// stays.
INSTANTIATE_TEST_SUITE_P(EachWrite, OrderStoreRemovalCrashTest,
                         ::testing::Values("SCHEPROCSTEP", "REQUESPROCED", "IMAGSERVREQU", "VISIT"),
                         CaseName);
// A cancel deletes step, procedure and request.
INSTANTIATE_TEST_SUITE_P(EachWrite, OrderStoreCancelCrashTest,
                         ::testing::Values("SCHEPROCSTEP", "REQUESPROCED", "IMAGSERVREQU"), CaseName);

TEST_F(OrderStoreTest, SharedRequestGetsFurtherStepsAndRefusedOneNothing) {
  std::unique_ptr<TDicomDataset> order = MakeOrder("PO1");
  // Without a step ID of its own each step gets a new one.
  Set(FindOrAdd(*order, 0x00400100)->GetItem(0), 0x00400009, "");
  ASSERT_EQ(Add(*order).Outcome, TOutcome::Written);
  TNewOrder second;
  second.Order = order.get();
  second.CreatePatient = true;
  second.ShareExistingRequest = true;
  second.StationAETitle = "MR1";
  second.Modality = "MR";
  ASSERT_EQ(TOrderStore(db_.DB()).AddOrder(second).Outcome, TOutcome::Written);
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 2, 1}));
  EXPECT_EQ(Count("scheprocstep", "dcm400100_400001 = 'MR1' and dcm400100_080060 = 'MR'"), 1);
  const auto ids = db_.Query("select dcm400100_400009 from scheprocstep");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0][0], ids[1][0]);

  // Refused as a duplicate: nothing more is written, not even a patient.
  EXPECT_EQ(Add(*order, true, false).Outcome, TOutcome::Duplicate);
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 2, 1}));

  // A value too long for its column refuses the order as a whole.
  std::unique_ptr<TDicomDataset> tooLong = MakeOrder("PO2", "4711", std::string(80, '7'));
  const TNewOrderResult refused = Add(*tooLong);
  EXPECT_EQ(refused.Outcome, TOutcome::Invalid);
  EXPECT_EQ(refused.Row, TOrderRow::Request);
  EXPECT_EQ(Counts(), (std::vector<int>{1, 1, 1, 1, 2, 1}));
}

TEST_F(OrderStoreTest, UnknownPatientWithoutCreationIsWrittenWithoutPatient) {
  std::unique_ptr<TDicomDataset> order = MakeOrder("PO1");
  const TNewOrderResult result = Add(*order, false, false);
  ASSERT_EQ(result.Outcome, TOutcome::Written);
  EXPECT_EQ(result.ServerPatID, "");
  EXPECT_EQ(Counts(), (std::vector<int>{0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(db_.QueryValue("select serverpatid from imagservrequ"), "<null>");
  EXPECT_EQ(Add(*order, false, false).Outcome, TOutcome::Duplicate);
}

TEST_F(OrderStoreTest, OrdersOfOneNewPatientAtOnceCreateOnePatient) {
  // Each round: four orders of a new patient, two of them with one placer
  // order number, at once.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const std::string patientId = "P" + std::to_string(round);
    std::atomic<int> written{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&, i] {
        const std::string placer = i < 2 ? "SAME" : "PO" + std::to_string(i);
        std::unique_ptr<TDicomDataset> order =
            MakeOrder(placer, patientId, patientId + "ACC" + std::to_string(i));
        const TOutcome outcome = Add(*order, true, false).Outcome;
        if (outcome == TOutcome::Written) ++written;
        if (outcome == TOutcome::Duplicate) ++duplicates;
      });
    }
    for (std::thread& writer : writers) writer.join();
    EXPECT_EQ(written.load(), 3) << patientId;
    EXPECT_EQ(duplicates.load(), 1) << patientId;
    EXPECT_EQ(Count("patientidmap", "dicomhl7patientid = '" + patientId + "'"), 1);
    EXPECT_EQ(Count("imagservrequ i join patientidmap m on m.serverpatid = i.serverpatid",
                    "m.dicomhl7patientid = '" + patientId + "'"),
              3);
  }
  EXPECT_EQ(Count("patients"), kRounds);
}

// The writes of the order pages: the rows a form filled, each form in one
// unit under the patient's hold.
class OrderFormRowsTest : public OrderStoreTest {
 protected:
  std::string AddPatient(const std::string& patientId) {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("PATIENTS");
    row->FindItem("dcm100020")->SetAsString(patientId);
    EXPECT_TRUE(db_.DB().InsertDataset("PATIENTS", *row));
    return row->GetItem(0).GetAsString();
  }
  std::unique_ptr<TRepDataset> Row(const std::string& table,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset(table);
    for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
    return row;
  }
  // A request, its procedure and its step, numbered by `n`, of the
  // patient.
  TOrderWriteOutcome AddForm(const std::string& serverPatId, const std::string& n) {
    std::unique_ptr<TRepDataset> request = Row("IMAGSERVREQU", {{"dcm080050", "ACC" + n}});
    std::unique_ptr<TRepDataset> procedure =
        Row("REQUESPROCED", {{"dcm080050", "ACC" + n}, {"dcm401001", "RP" + n}});
    std::unique_ptr<TRepDataset> step = Row("SCHEPROCSTEP", {{"dcm401001", "RP" + n}});
    return TOrderStore(db_.DB()).AddFormRows({serverPatId, request.get(), procedure.get(), step.get()});
  }
  int Rows(const std::string& n) {
    return Count("imagservrequ", "dcm080050 = 'ACC" + n + "'") +
           Count("requesproced", "dcm401001 = 'RP" + n + "'") +
           Count("scheprocstep", "dcm401001 = 'RP" + n + "'");
  }
};

class OrderFormAddCrashTest : public OrderFormRowsTest, public ::testing::WithParamInterface<std::string> {};
class OrderFormDeleteCrashTest : public OrderFormAddCrashTest {};

TEST_P(OrderFormAddCrashTest, FailedFormWritesNoRowAndRetryWritesItWhole) {
  const std::string patient = AddPatient("4711");
  Raise(GetParam(), "AFTER INSERT");
  EXPECT_EQ(AddForm(patient, "1"), TOrderWriteOutcome::Failed);
  EXPECT_EQ(Rows("1"), 0);
  StopRaising();
  EXPECT_EQ(AddForm(patient, "1"), TOrderWriteOutcome::Written);
  EXPECT_EQ(Rows("1"), 3);
  EXPECT_EQ(db_.QueryValue("select serverpatid from imagservrequ"), patient);
}

TEST_P(OrderFormDeleteCrashTest, FailedDeleteKeepsTheRecordAndRetryDeletesWhatHangsFromIt) {
  const std::string patient = AddPatient("4711");
  ASSERT_EQ(AddForm(patient, "1"), TOrderWriteOutcome::Written);
  ASSERT_EQ(AddForm(patient, "2"), TOrderWriteOutcome::Written);
  const std::string request = db_.QueryValue("select id from imagservrequ where dcm080050 = 'ACC1'");
  Raise(GetParam(), "AFTER DELETE");
  TOrderStore store(db_.DB());
  EXPECT_FALSE(store.DeleteFormRow("ImagServRequ", request, patient));
  EXPECT_EQ(Rows("1"), 3);
  StopRaising();
  EXPECT_TRUE(store.DeleteFormRow("ImagServRequ", request, patient));
  EXPECT_EQ(Rows("1"), 0);
  EXPECT_EQ(Rows("2"), 3);
  // Gone already: nothing to delete, no failure.
  EXPECT_TRUE(store.DeleteFormRow("ImagServRequ", request, patient));
}

INSTANTIATE_TEST_SUITE_P(EachWrite, OrderFormAddCrashTest,
                         ::testing::Values("IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"), CaseName);
INSTANTIATE_TEST_SUITE_P(EachWrite, OrderFormDeleteCrashTest,
                         ::testing::Values("SCHEPROCSTEP", "REQUESPROCED", "IMAGSERVREQU"), CaseName);

TEST_F(OrderFormRowsTest, NewRowsHangOnlyFromParentsOfThePatient) {
  const std::string patient = AddPatient("4711");
  const std::string other = AddPatient("0815");
  ASSERT_EQ(AddForm(patient, "1"), TOrderWriteOutcome::Written);
  TOrderStore store(db_.DB());
  struct TCase {
    const char* name;
    const char* serverPatId;  // "p": the patient, "o": the other, else as is
    bool request;
    const char* accession;
    const char* procedureId;
    TOrderWriteOutcome outcome;
  };
  const TCase cases[] = {
      {"request of an unknown patient", "nobody", true, "ACC9", "RP9", TOrderWriteOutcome::Missing},
      {"procedure under another's request", "o", false, "ACC1", "RP8", TOrderWriteOutcome::Missing},
      {"procedure without accession", "p", false, "", "RP8", TOrderWriteOutcome::Missing},
      {"procedure under the patient's request", "p", false, "ACC1", "RP7", TOrderWriteOutcome::Written},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string owner = c.serverPatId == std::string("p")   ? patient
                              : c.serverPatId == std::string("o") ? other
                                                                  : c.serverPatId;
    std::unique_ptr<TRepDataset> request = Row("IMAGSERVREQU", {{"dcm080050", c.accession}});
    std::unique_ptr<TRepDataset> procedure =
        Row("REQUESPROCED", {{"dcm080050", c.accession}, {"dcm401001", c.procedureId}});
    const int before = Count("imagservrequ") + Count("requesproced");
    TOrderFormRows rows{owner, c.request ? request.get() : nullptr, procedure.get(), nullptr};
    EXPECT_EQ(store.AddFormRows(rows), c.outcome);
    EXPECT_EQ(Count("imagservrequ") + Count("requesproced"),
              before + (c.outcome == TOrderWriteOutcome::Written ? 1 + (c.request ? 1 : 0) : 0));
  }
  // A step under a procedure of another patient's request, then of the
  // patient's.
  std::unique_ptr<TRepDataset> step = Row("SCHEPROCSTEP", {{"dcm401001", "RP1"}});
  EXPECT_EQ(store.AddFormRows({other, nullptr, nullptr, step.get()}), TOrderWriteOutcome::Missing);
  EXPECT_EQ(store.AddFormRows({patient, nullptr, nullptr, step.get()}), TOrderWriteOutcome::Written);
  EXPECT_EQ(Count("scheprocstep", "dcm401001 = 'RP1'"), 2);
}

TEST_F(OrderFormRowsTest, AnEditKeepsTheLinksTheFormDoesNotShow) {
  const std::string patient = AddPatient("4711");
  std::unique_ptr<TRepDataset> request =
      Row("IMAGSERVREQU", {{"dcm080050", "ACC1"}, {"InputDataID", "IN1"}, {"WorklistRuleID", "R1"}});
  TRecordFormRow record{"ImagServRequ", request.get(), nullptr, "", patient, true};
  ASSERT_EQ(TOrderStore(db_.DB()).WriteFormRow(record), TOrderWriteOutcome::Written);
  const std::string id = request->GetItem(0).GetAsString();
  std::unique_ptr<TRepDataset> stored = db_.DB().GetDatasetByID("IMAGSERVREQU", id);
  ASSERT_TRUE(stored);

  // The form's row knows nothing of the links; its values replace the
  // stored ones.
  std::unique_ptr<TRepDataset> edited = Row("IMAGSERVREQU", {{"dcm080050", "ACC2"}});
  record = {"ImagServRequ", edited.get(), stored.get(), id, patient, true};
  ASSERT_EQ(TOrderStore(db_.DB()).WriteFormRow(record), TOrderWriteOutcome::Written);
  EXPECT_EQ(db_.Query("select dcm080050, inputdataid, worklistruleid, serverpatid from imagservrequ"),
            (std::vector<std::vector<std::string>>{{"ACC2", "IN1", "R1", patient}}));

  // A new row that names a patient no longer there is not written.
  std::unique_ptr<TRepDataset> visit = Row("VISIT", {{"dcm380010", "V1"}});
  record = {"visit", visit.get(), nullptr, "", "nobody", true};
  EXPECT_EQ(TOrderStore(db_.DB()).WriteFormRow(record), TOrderWriteOutcome::Missing);
  EXPECT_EQ(Count("visit"), 0);
}

// The writes of the generic row writers: one row as given, nothing that
// hangs from it, under the hold of the patient it belongs to.
class OrderRowTest : public OrderFormRowsTest {
 protected:
  // The patient with the form "1" (request ACC1, procedure RP1 and its
  // step), written past the database object: a statement it prepared
  // before a trigger was made would not see it.
  void SetUp() override {
    patient_ = std::string(40, 'A');
    Execute("insert into patients (id, dcm100020) values ('" + patient_ + "', '4711')");
    Execute("insert into imagservrequ (id, serverpatid, dcm080050) values ('" + std::string(40, 'B') +
            "', '" + patient_ + "', 'ACC1')");
    Execute("insert into requesproced (id, dcm080050, dcm401001) values ('" + std::string(40, 'C') +
            "', 'ACC1', 'RP1')");
    Execute("insert into scheprocstep (id, dcm401001) values ('" + std::string(40, 'D') + "', 'RP1')");
  }
  std::string Id(const std::string& table) { return db_.QueryValue("select first 1 id from " + table); }
  // A new row of the table that hangs from the form's rows.
  std::unique_ptr<TRepDataset> NewRow(const std::string& table) {
    if (table == "IMAGSERVREQU") return Row(table, {{"serverpatid", patient_}, {"dcm080050", "ACC2"}});
    if (table == "REQUESPROCED") return Row(table, {{"dcm080050", "ACC1"}, {"dcm401001", "RP2"}});
    return Row(table, {{"dcm401001", "RP1"}, {"dcm400100_400009", "SPS2"}});
  }

  std::string patient_;
};

class OrderRowCrashTest : public OrderRowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(OrderRowCrashTest, FailedRowWriteChangesNothingAndRetryWritesTheRowAlone) {
  const std::string table = GetParam();
  TOrderStore store(db_.DB());
  const int before = Rows("1");

  Raise(table, "AFTER INSERT");
  std::unique_ptr<TRepDataset> added = NewRow(table);
  EXPECT_FALSE(store.InsertRow(table, *added));
  EXPECT_EQ(Count(table), 1);
  StopRaising();
  ASSERT_TRUE(store.InsertRow(table, *added));
  EXPECT_EQ(Count(table), 2);
  const std::string id = added->GetItem(0).GetAsString();
  ASSERT_EQ(id.size(), 40u);

  // An update writes the row as given: columns it leaves unset are
  // cleared, none is kept.
  const std::string cleared =
      "id = '" + id + "' and " + (table == "IMAGSERVREQU" ? "dcm080050" : "dcm401001") + " is null";
  std::unique_ptr<TRepDataset> edited = Row(table, {{"id", id}});
  Raise(table, "AFTER UPDATE");
  EXPECT_FALSE(store.UpdateRow(table, *edited));
  EXPECT_EQ(Count(table, cleared), 0);
  StopRaising();
  ASSERT_TRUE(store.UpdateRow(table, *edited));
  EXPECT_EQ(Count(table, cleared), 1);

  // A delete takes no row that hangs from it.
  const std::string formRow = db_.QueryValue("select id from " + table + " where id <> '" + id + "'");
  Raise(table, "AFTER DELETE");
  EXPECT_FALSE(store.DeleteRow(table, formRow));
  EXPECT_EQ(Count(table), 2);
  StopRaising();
  EXPECT_TRUE(store.DeleteRow(table, formRow));
  EXPECT_EQ(Count(table), 1);
  EXPECT_EQ(Rows("1"), before - 1);
  // A row that is not there is refused, as a single delete is.
  EXPECT_FALSE(store.DeleteRow(table, formRow));
  EXPECT_FALSE(store.UpdateRow(table, *Row(table, {{"id", formRow}})));
}

INSTANTIATE_TEST_SUITE_P(EachTable, OrderRowCrashTest,
                         ::testing::Values("IMAGSERVREQU", "REQUESPROCED", "SCHEPROCSTEP"), CaseName);

TEST_F(OrderRowTest, RowWritesWaitForTheHoldOfTheirPatients) {
  const std::string other = AddPatient("0815");
  const std::string request = Id("IMAGSERVREQU");
  const std::string step = Id("SCHEPROCSTEP");
  std::unique_ptr<TRepDataset> procedure = db_.DB().GetDatasetByID("REQUESPROCED", Id("REQUESPROCED"));
  procedure->FindItem("dcm321060")->SetAsString("EDITED");
  std::unique_ptr<TRepDataset> added = NewRow("IMAGSERVREQU");
  std::unique_ptr<TRepDataset> moved = db_.DB().GetDatasetByID("IMAGSERVREQU", request);
  moved->FindItem("serverpatid")->SetAsString(other);
  const auto written = [&] {
    return Count("scheprocstep") == 0 && Count("requesproced", "dcm321060 = 'EDITED'") == 1 &&
           Count("imagservrequ", "dcm080050 = 'ACC2'") == 1;
  };

  // The step reaches the patient through its procedure's request, the
  // procedure through its request.
  struct TCase {
    const char* name;
    std::function<bool(TOrderStore&)> write;
  };
  const std::vector<TCase> cases = {
      {"step delete", [&](TOrderStore& s) { return s.DeleteRow("SCHEPROCSTEP", step); }},
      {"procedure update", [&](TOrderStore& s) { return s.UpdateRow("REQUESPROCED", *procedure); }},
      {"request insert", [&](TOrderStore& s) { return s.InsertRow("IMAGSERVREQU", *added); }},
  };
  TKeyHolds::THold storing = db_.DB().HoldKeys({PatientRowHoldKey(patient_)});
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (const TCase& c : cases) {
    writers.emplace_back([&] {
      TOrderStore store(db_.DB());
      EXPECT_TRUE(c.write(store)) << c.name;
      ++done;
    });
  }
  // A writer that takes no hold is done well within this time; one that
  // does waits for the patient.
  (void)testsupport::WaitUntil([&] { return done.load() > 0; }, std::chrono::seconds(1));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(Rows("1"), 3);
  storing.Reset();
  for (std::thread& writer : writers) writer.join();
  EXPECT_TRUE(written());

  // A request that moves to another patient waits for that one too.
  storing = db_.DB().HoldKeys({PatientRowHoldKey(other)});
  std::atomic<bool> movedDone{false};
  std::thread mover([&] {
    EXPECT_TRUE(TOrderStore(db_.DB()).UpdateRow("IMAGSERVREQU", *moved));
    movedDone = true;
  });
  (void)testsupport::WaitUntil([&] { return movedDone.load(); }, std::chrono::seconds(1));
  EXPECT_FALSE(movedDone.load());
  storing.Reset();
  mover.join();
  EXPECT_EQ(db_.QueryValue("select serverpatid from imagservrequ where id = '" + request + "'"), other);
}

TEST_F(OrderRowTest, PlacerNumberIsSetOnTheRequestKeepingItsLinks) {
  Execute("update imagservrequ set inputdataid = 'IN1', worklistruleid = 'R1'");
  TOrderStore store(db_.DB());
  Raise("IMAGSERVREQU", "AFTER UPDATE");
  EXPECT_FALSE(store.SetPlacerOrderNumber("ACC1", "PLACER1"));
  EXPECT_EQ(db_.QueryValue("select dcm402016 from imagservrequ"), "<null>");
  StopRaising();
  // A number too long for its column is refused, not cut.
  EXPECT_FALSE(store.SetPlacerOrderNumber("ACC1", std::string(80, '9')));
  EXPECT_EQ(db_.QueryValue("select dcm402016 from imagservrequ"), "<null>");
  ASSERT_TRUE(store.SetPlacerOrderNumber("ACC1", "PLACER1"));
  EXPECT_EQ(
      db_.Query("select dcm402016, dcm080050, serverpatid, inputdataid, worklistruleid from imagservrequ"),
      (std::vector<std::vector<std::string>>{{"PLACER1", "ACC1", patient_, "IN1", "R1"}}));
  std::unique_ptr<TRepDataset> row = db_.DB().GetDatasetByID("IMAGSERVREQU", Id("IMAGSERVREQU"));
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_TRUE(dataset);
  EXPECT_EQ(FirstValue(*dataset, 0x00402016), "PLACER1");

  for (const char* accession : {"", "NONE"}) {
    SCOPED_TRACE(accession);
    EXPECT_FALSE(store.SetPlacerOrderNumber(accession, "PLACER2"));
  }
  // A request with a number keeps it: the placer knows the order by it.
  std::string kept;
  ASSERT_TRUE(store.SetPlacerOrderNumber("ACC1", "PLACER3", &kept));
  EXPECT_EQ(kept, "PLACER1");
  EXPECT_EQ(db_.QueryValue("select dcm402016 from imagservrequ"), "PLACER1");
  EXPECT_EQ(FirstValue(*DicomDatasetFromBlob(*db_.DB().GetDatasetByID("IMAGSERVREQU", Id("IMAGSERVREQU")),
                                             "dicomdataset"),
                       0x00402016),
            "PLACER1");
}

}  // namespace
