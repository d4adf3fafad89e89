// ORM messages through the HL7 control into a real database: the decisions
// on right, trigger event and order control code; new orders and their
// defaults; cancels; worklist input rows in broker mode; and new orders of
// one placer order number racing each other.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HL7ControlTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/RowItems.h"
#include "hl7/OrderManagmentMessage.h"
#include "support/db/SchemaFixture.h"

namespace {

using hl7control::kModalityRole;
using hl7control::TAck;
using hl7control::TADT;
using hl7control::TControlFixture;
using hl7control::TORM;

// Each test gets its own control fixture with one partner, HIS, whose ID the access log and
// worklist rows are compared with.
class HL7ORMTest : public ::testing::Test {
 protected:
  HL7ORMTest() { partnerId_ = fx_.AddPartner("HIS", "WARD"); }

  TAck Send(const TORM& orm) { return fx_.SendAck(orm.Text()); }
  // Defaults to the patient that Admit() makes, so that an order finds its server patient ID
  // unless a test names another patient.
  TORM Order(const std::string& code, const std::string& placer = "PO1",
             const std::string& pid3 = "4711^^^HOSP") {
    TORM orm;
    orm.orders = {code};
    orm.placer = placer;
    orm.pid3 = pid3;
    return orm;
  }
  // Admits the patient; answers its server patient ID.
  std::string Admit(const std::string& pid3 = "4711^^^HOSP") {
    // The ID is the part of PID-3 before the first "^", "4711" of "4711^^^HOSP". The look-up goes
    // by that ID alone, without the issuer, so tests should not admit one ID under two issuers.
    TADT adt;
    adt.pid3 = pid3;
    EXPECT_EQ(fx_.SendAck(adt.Text()).Code(), "0");
    const std::string id = pid3.substr(0, pid3.find('^'));
    return fx_.Value("select serverpatid from patientidmap where dicomhl7patientid = '" + id + "'");
  }
  int Count(const std::string& sql) { return fx_.Count(sql); }
  // Adds up orders, procedures and steps. A new order writes one of each, so one order counts 3
  // and two count 6.
  int RISRows() {
    return Count("select count(*) from imagservrequ") + Count("select count(*) from requesproced") +
           Count("select count(*) from scheprocstep");
  }
  // The stored dataset of the first row of a select of one blob.
  std::unique_ptr<TDicomDataset> StoredDataset(const std::string& table, const std::string& where) {
    std::unique_ptr<TBaseDataList> rows =
        fx_.DB().OpenSQL("select * from " + table + " where " + where, {}, 10);
    // Null when no row matches; callers assert on the pointer before they read from it.
    if (!rows || rows->GetCount() == 0) return nullptr;
    return DicomDatasetFromBlob(rows->GetItem(0), "dicomdataset");
  }
  // A missing attribute and one without a value both give "", so this cannot tell them apart.
  static std::string Text(TDicomDataset& dataset, std::uint32_t tag) {
    TDataElement* element = dataset.FindElement(tag);
    return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
  }
  // Reads from the first item of the sequence and gives "" when there is no item.
  static std::string ItemText(TDicomDataset& dataset, std::uint32_t sequence, std::uint32_t tag) {
    TDataElement* element = dataset.FindElement(sequence);
    if (element == nullptr || element->GetValueCount() == 0) return {};
    return Text(element->GetItem(0), tag);
  }

  // Declared before the partner ID because the constructor obtains that ID from it.
  TControlFixture fx_;
  std::string partnerId_;
};

// The cases share the placer number PX and must leave no rows behind, so an order stored by
// mistake shows at once and in the case that caused it.
TEST_F(HL7ORMTest, OrderDecisions) {
  Admit();
  // A second partner whose role lacks the right to write by HL7; the first case sends in its name.
  fx_.AddPartner("MOD", "WARD", "127.0.0.1", 1, kModalityRole);
  TORM noRight = Order("NW", "PX");
  TORM o02 = Order("NW", "PX");
  o02.type = "ORM^O02";
  TORM noOrc = Order("NW", "PX");
  // No order codes means no ORC segment, unlike the next message, whose ORC is there with an empty
  // ORC-1.
  noOrc.orders = {};
  TORM noControl = Order("NW", "PX");
  noControl.withOrderControl = false;
  TORM twoGroups = Order("CA", "PX");
  twoGroups.orders = {"CA", "NW"};
  struct TCase {
    const char* name;
    std::string text;
    std::string code;
    std::string errorText;
  };
  // Makes the modality the sender by changing the finished text. The five characters replaced are
  // the first "|HIS|", the sending application.
  std::string fromModality = noRight.Text();
  fromModality.replace(fromModality.find("|HIS|"), 5, "|MOD|");
  // A partner without the right is answered with code 0 and no error text although nothing is
  // stored, so only the row count shows the refusal. An unknown control code is quoted as it was
  // sent, "xo" staying in lower case.
  const std::vector<TCase> cases = {
      {"partner without hl7_writeto", fromModality, "0", "<none>"},
      {"trigger event O02", o02.Text(), "201", "Unsupported trigger event: O02."},
      {"no ORC", noOrc.Text(), "101", "Unable to find segment ORC."},
      {"empty ORC-1", noControl.Text(), "101", "Unable to find field \"Order Control\"."},
      {"code XO", Order("XO", "PX").Text(), "103", "Unable to process Order Control Code \"XO\"."},
      {"code as received", Order("xo", "PX").Text(), "103", "Unable to process Order Control Code \"xo\"."},
      {"two order groups", twoGroups.Text(), "207", "Only one order per message is supported."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = fx_.SendAck(c.text);
    EXPECT_EQ(ack.Code(), c.code) << ack.raw;
    EXPECT_EQ(ack.ErrorText(), c.errorText);
    // Checked within the loop, since an acknowledgement alone does not show whether something was
    // written.
    EXPECT_EQ(RISRows(), 0);
  }
  // Refused orders must not be logged as new orders either.
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'newfillerorderisr'"), 0);

  // Message type, trigger event and order control code in lower case.
  TORM lower = Order("nw");
  lower.type = "orm^o01";
  EXPECT_EQ(Send(lower).Field("MSA", 1), "AA");
  EXPECT_EQ(Count("select count(*) from imagservrequ where dcm402016 = 'PO1'"), 1);
}

// Follows one order through its three tables. The Accession Number links order and procedure, and
// the Requested Procedure ID in dcm401001 links procedure and step.
TEST_F(HL7ORMTest, NewOrderWritesOrderProcedureAndStep) {
  const std::string serverPatId = Admit();
  TORM orm = Order("NW");
  // Sent only to show that it is not taken over.
  orm.filler = "SENDERS-FILLER";
  const TAck ack = Send(orm);
  ASSERT_EQ(ack.Field("MSA", 1), "AA") << ack.raw;

  const auto orders = fx_.Database().Query(
      "select serverpatid, dcm402016, dcm080050, dcm402017, dcm402004 from imagservrequ");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0][0], serverPatId);
  EXPECT_EQ(orders[0][1], "PO1");
  // The message brings no Accession Number, so this one is generated, 16 characters long; the
  // procedure below must carry the same one.
  const std::string accession = orders[0][2];
  EXPECT_EQ(accession.size(), 16u) << accession;
  // The Filler Order Number is always this server's own.
  EXPECT_EQ(orders[0][3].size(), 16u);
  EXPECT_NE(orders[0][3], "SENDERS-FILLER");
  // Compares the date part, the first ten characters, with the database's own current date.
  EXPECT_EQ(orders[0][4].substr(0, 10), fx_.Value("select current_date from rdb$database"));

  const auto procedures = fx_.Database().Query("select dcm080050, dcm401001, dcm20000d from requesproced");
  ASSERT_EQ(procedures.size(), 1u);
  EXPECT_EQ(procedures[0][0], accession);
  EXPECT_FALSE(procedures[0][1].empty());
  // Query gives a NULL column as the text "<null>", so a test for an empty string would not notice
  // a missing Study Instance UID.
  EXPECT_NE(procedures[0][2], "<null>");
  const auto steps = fx_.Database().Query("select dcm401001, dcm400100_400009 from scheprocstep");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0][0], procedures[0][1]);
  EXPECT_NE(steps[0][1], "<null>");
  // One access entry for the patient, under the partner's ID as user; accesstype is 1 for a new
  // order and 2 for a cancel.
  EXPECT_EQ(
      Count("select count(*) from accesslist where module = 'hl7' and submodule = 'newfillerorderisr' and "
            "accesstype = 1 and serverpatid = '" +
            serverPatId + "' and userid = '" + partnerId_ + "'"),
      1);

  // The stored datasets carry the character set and, for a generated
  // Accession Number, this server as its issuer.
  std::unique_ptr<TDicomDataset> order = StoredDataset("imagservrequ", "dcm402016 = 'PO1'");
  ASSERT_TRUE(order);
  EXPECT_EQ(Text(*order, 0x00080005), "ISO_IR 192");
  EXPECT_EQ(ItemText(*order, 0x00080051, 0x00400031), "VRZ");
  std::unique_ptr<TDicomDataset> step = StoredDataset("scheprocstep", "1 = 1");
  ASSERT_TRUE(step);
  EXPECT_EQ(Text(*step, 0x00080005), "ISO_IR 192");
  // The column and the stored dataset hold the step ID separately, and the two have to agree.
  EXPECT_EQ(ItemText(*step, 0x00400100, 0x00400009), steps[0][1]);
}

// An order is a duplicate when placer number, patient ID and issuer agree. The number alone is not
// enough: patient 5000 may use PO1 after 4711 has.
TEST_F(HL7ORMTest, DuplicateNewOrders) {
  Admit();
  Admit("5000^^^HOSP");
  ASSERT_EQ(Send(Order("NW")).Code(), "0");
  const TAck again = Send(Order("NW"));
  EXPECT_EQ(again.Code(), "205");
  // The text is compared in full, spelling included, so rewording the message means changing this
  // string as well.
  EXPECT_EQ(
      again.ErrorText(),
      "Order with Placer Order Number \"PO1\", Patient ID \"4711\" and Issuer of Patietn ID \"HOSP\" already "
      "exists.");
  EXPECT_EQ(Count("select count(*) from imagservrequ"), 1);
  // Another patient may use the same number.
  EXPECT_EQ(Send(Order("NW", "PO1", "5000^^^HOSP")).Code(), "0");
  // A patient no admission made is ordered for all the same, without
  // server patient ID, and its duplicate is found.
  EXPECT_EQ(Send(Order("NW", "PO2", "9999^^^HOSP")).Code(), "0");
  // The patient is unknown, so the order is stored with a NULL server patient ID. The resend below
  // must still be found as a duplicate, which a comparison by server patient ID alone would miss.
  EXPECT_EQ(Count("select count(*) from imagservrequ where dcm402016 = 'PO2' and serverpatid is null"), 1);
  EXPECT_EQ(Send(Order("NW", "PO2", "9999^^^HOSP")).Code(), "205");
  // Two admissions, two patients: ordering for an unknown patient does not create one.
  EXPECT_EQ(Count("select count(*) from patients"), 2);
}

// "^^^HOSP" keeps the issuer and leaves only the ID empty, so the second case tests the missing ID
// and not a missing PID-3.
TEST_F(HL7ORMTest, NewOrderRefusals) {
  TORM noPV1 = Order("NW");
  noPV1.withPV1 = false;
  TORM noPatientID = Order("NW", "PO1", "^^^HOSP");
  struct TCase {
    const char* name;
    TORM orm;
    std::string code;
    std::string errorText;
  };
  const std::vector<TCase> cases = {
      {"no PV1", noPV1, "101", "Requiered segment \"PV1\" not found. "},
      {"no patient ID", noPatientID, "207", "No patient ID found."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.orm);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.errorText);
  }
  EXPECT_EQ(RISRows(), 0);
}

// Order, procedure and step are stored together or not at all. An order row left behind would make
// the partner's resend fail as a duplicate with 205, and the order could never be completed.
TEST_F(HL7ORMTest, FailedStepLeavesNoRowsOfTheOrder) {
  Admit();
  // The trigger makes the database refuse each step. SET TERM changes the statement terminator to
  // "^" meanwhile, because the semicolons inside the trigger body would otherwise end the
  // statement early.
  schematest::RunScript(fx_.Database().Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_STEP FOR SCHEPROCSTEP BEFORE INSERT AS BEGIN "
                        "EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  const TAck ack = Send(Order("NW"));
  EXPECT_EQ(ack.Code(), "207");
  EXPECT_EQ(ack.ErrorText(), "Unable to save data for New Placer Order with Placer Order Number: \"PO1\".");
  EXPECT_EQ(RISRows(), 0);
  // The log entry must not outlive the failed order.
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'newfillerorderisr'"), 0);
  // The partner's resend goes through once the step can be written.
  schematest::RunScript(fx_.Database().Path(), "DROP TRIGGER REFUSE_STEP;\n");
  EXPECT_EQ(Send(Order("NW")).Code(), "0");
  EXPECT_EQ(RISRows(), 3);
}

// Rows go from the dependent ones upwards: step, then procedure, then order. The change notices
// show that order, which the empty tables afterwards could not.
TEST_F(HL7ORMTest, CancelDeletesStepProcedureOrder) {
  const std::string serverPatId = Admit();
  ASSERT_EQ(Send(Order("NW")).Code(), "0");
  // The IDs are read while the rows still exist, to be compared with the notices of their
  // deletion.
  const std::string orderId = fx_.Value("select id from imagservrequ");
  const std::string procedureId = fx_.Value("select id from requesproced");
  const std::string stepId = fx_.Value("select id from scheprocstep");
  // Admission and order may have raised notices already; only those from this position on belong
  // to the cancel.
  const auto before = fx_.Database().Notifier().Notices().size();

  const TAck ack = Send(Order("CA"));
  ASSERT_EQ(ack.Field("MSA", 1), "AA") << ack.raw;
  EXPECT_EQ(RISRows(), 0);
  std::vector<std::string> deleted;
  const auto notices = fx_.Database().Notifier().Notices();
  for (std::size_t i = before; i < notices.size(); ++i) {
    if (notices[i].Kind == dckDelete) deleted.push_back(notices[i].ID);
  }
  // Vector equality also fails on an extra or repeated delete, not just on a wrong order.
  EXPECT_EQ(deleted, (std::vector<std::string>{stepId, procedureId, orderId}));
  EXPECT_EQ(
      Count("select count(*) from accesslist where submodule = 'cancelplacerorderisr' and accesstype = 2 "
            "and serverpatid = '" +
            serverPatId + "'"),
      1);

  // OC and DC act alike; an order without procedure goes alone.
  for (const char* code : {"OC", "DC"}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(Send(Order("NW")).Code(), "0");
    ASSERT_TRUE(fx_.DB().DeleteDataset("scheprocstep", fx_.Value("select id from scheprocstep")));
    if (std::string(code) == "DC") {
      ASSERT_TRUE(fx_.DB().DeleteDataset("requesproced", fx_.Value("select id from requesproced")));
    }
    EXPECT_EQ(Send(Order(code)).Code(), "0");
    EXPECT_EQ(RISRows(), 0);
  }
}

// Two orders are stored, six rows, and no refused cancel may change that number.
TEST_F(HL7ORMTest, CancelRefusals) {
  Admit();
  Admit("5000^^^HOSP");
  ASSERT_EQ(Send(Order("NW")).Code(), "0");
  // An order no patient mapping names, stored without server patient ID.
  ASSERT_EQ(Send(Order("NW", "PO9", "9999^^^HOSP")).Code(), "0");
  // PO9 is stored without a server patient ID. A cancel without a patient ID must be refused
  // before the look-up, or it could match exactly that order.
  TORM noPatientID = Order("CA", "PO9", "^^^HOSP");
  TORM noPlacer = Order("CA", "");
  struct TCase {
    const char* name;
    TORM orm;
    std::string code;
    std::string errorText;
  };
  // PO1 exists but belongs to 4711, so patient 5000 gets the same 204 as for a number that does
  // not exist. A missing placer number is caught earlier, as a required field, with 101.
  const std::vector<TCase> cases = {
      {"other patient's number", Order("CA", "PO1", "5000^^^HOSP"), "204",
       "Unable to find order with Placer Order Number \"PO1\", Patient ID \"5000\" and Issuer of Patietn ID "
       "\"HOSP\"."},
      {"unknown number", Order("CA", "PO7"), "204",
       "Unable to find order with Placer Order Number \"PO7\", Patient ID \"4711\" and Issuer of Patietn ID "
       "\"HOSP\"."},
      {"no patient ID", noPatientID, "207", "No patient ID found."},
      {"no placer order number", noPlacer, "101", "Requiered field \"216\" has no value."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.orm);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.errorText);
    EXPECT_EQ(RISRows(), 6);
  }

  // A performed step with any status for the order's study: in process.
  const std::string studyUid = fx_.Value(
      "select first 1 p.dcm20000d from requesproced p join imagservrequ o on "
      "o.dcm080050 = p.dcm080050 where o.dcm402016 = 'PO1'");
  std::unique_ptr<TRepDataset> mpps = fx_.DB().NewDataset("mpps");
  mpps->FindItem("dcm400270_20000d")->SetAsString(studyUid);
  // Even a discontinued step blocks the cancel: what counts is that a performed step with a status
  // exists for the study.
  mpps->FindItem("dcm400252")->SetAsString("DISCONTINUED");
  ASSERT_TRUE(fx_.DB().InsertDataset("mpps", *mpps));
  const TAck inProcess = Send(Order("CA"));
  EXPECT_EQ(inProcess.Code(), "207");
  EXPECT_EQ(inProcess.ErrorText(), "Order already in process.");
  EXPECT_EQ(RISRows(), 6);
  // Of the refused cancels, none may appear in the access log.
  EXPECT_EQ(Count("select count(*) from accesslist where submodule = 'cancelplacerorderisr'"), 0);
}

// Look-ups with an empty value would match every row without one; a
// delete that failed is no cancel.
TEST_F(HL7ORMTest, CancelOfOrdersWithoutLinkValues) {
  const std::string serverPatId = Admit();
  // Refuses the delete of order PC; made before the first delete, since
  // statements prepared earlier would not run it.
  schematest::RunScript(fx_.Database().Path(),
                        "CREATE EXCEPTION E_KEPT 'kept';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER KEEP_ORDER FOR IMAGSERVREQU BEFORE DELETE AS BEGIN "
                        "IF (OLD.DCM402016 = 'PC') THEN EXCEPTION E_KEPT; END^\n"
                        "SET TERM ; ^\n");
  // Sets only the columns named, so a link value that is left out stays unset. The ASSERT leaves
  // just this lambda and not the test.
  auto insert = [&](const std::string& table,
                    const std::vector<std::pair<std::string, std::string>>& values) {
    std::unique_ptr<TRepDataset> row = fx_.DB().NewDataset(table);
    for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
    ASSERT_TRUE(fx_.DB().InsertDataset(table, *row));
  };
  // An order without Accession Number beside a procedure without one.
  insert("imagservrequ", {{"serverpatid", serverPatId}, {"dcm402016", "PA"}});
  insert("requesproced", {{"dcm401001", "RPX"}});
  EXPECT_EQ(Send(Order("CA", "PA")).Code(), "0");
  EXPECT_EQ(Count("select count(*) from imagservrequ"), 0);
  // The procedure RPX has no Accession Number either. Linking the two by their empty values would
  // have deleted it together with order PA.
  EXPECT_EQ(Count("select count(*) from requesproced where dcm401001 = 'RPX'"), 1);

  // A procedure without Study Instance UID beside a performed step without
  // one.
  insert("imagservrequ", {{"serverpatid", serverPatId}, {"dcm402016", "PB"}, {"dcm080050", "ACCB"}});
  insert("requesproced", {{"dcm401001", "RPB"}, {"dcm080050", "ACCB"}});
  insert("mpps", {{"dcm400252", "IN PROGRESS"}});
  // If the empty study UIDs were matched, this cancel would be answered with "Order already in
  // process." because of the unrelated performed step.
  EXPECT_EQ(Send(Order("CA", "PB")).Code(), "0");
  EXPECT_EQ(Count("select count(*) from requesproced where dcm401001 = 'RPB'"), 0);

  // The order row refuses to go.
  insert("imagservrequ", {{"serverpatid", serverPatId}, {"dcm402016", "PC"}});
  // The trigger refuses the delete, and the partner must hear of it; an acknowledgement of 0 would
  // leave him believing that the order is gone.
  const TAck kept = Send(Order("CA", "PC"));
  EXPECT_EQ(kept.Code(), "207");
  EXPECT_EQ(kept.ErrorText(), "Unable to delete order with Placer Order Number \"PC\".");
  EXPECT_EQ(Count("select count(*) from imagservrequ where dcm402016 = 'PC'"), 1);
}

TEST_F(HL7ORMTest, CancelWithEmptyMappedPlacerOrderNumberIsRefused) {
  // ORC-2 present for the required check, but the mapping reads the
  // number from a field that is empty.
  fx_.Control().SetWorklistMappingRule(
      R"j({"mapping":[{"mapper":"patid"},{"mapper":"issuerofpatid"},)j"
      R"j({"mapper":"direct","data":{"tag":"00402016","params":[218,0]}}]})j");
  // The message itself carries PO1, so it passes the check for required fields, and the number is
  // found missing only after mapping. The 101 shows that it is refused there; a look-up with the
  // empty number would have ended in 204 or worse.
  const TAck ack = Send(Order("CA"));
  EXPECT_EQ(ack.Code(), "101") << ack.raw;
  EXPECT_EQ(ack.ErrorText(), "No Placer Order Number found.");
}

// Four threads send the same new order at once. Checking for a duplicate and writing the order
// have to act as one step; otherwise several senders pass the check before the first row is
// visible.
TEST_F(HL7ORMTest, NewOrdersOfOneNumberRacingLeaveOneOrder) {
  Admit();
  // A slow order insert widens the gap between the duplicate check and
  // the write.
  schematest::RunScript(
      fx_.Database().Path(),
      "SET TERM ^ ;\n"
      "CREATE TRIGGER SLOW_ORDER FOR IMAGSERVREQU BEFORE INSERT AS DECLARE I INTEGER = 0; BEGIN "
      "WHILE (I < 300000) DO I = I + 1; END^\n"
      "SET TERM ; ^\n");
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round) {
    // A number of its own for each round, so the rounds do not count each other's orders as
    // duplicates.
    const std::string placer = "RACE" + std::to_string(round);
    std::atomic<int> accepted{0};
    std::atomic<int> duplicates{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 4; ++i) {
      // The lambda refers to the round's local variables, so the threads must be joined before the
      // round ends.
      senders.emplace_back([&] {
        const std::string code = fx_.SendAck(Order("NW", placer).Text()).Code();
        if (code == "0") ++accepted;
        if (code == "205") ++duplicates;
      });
    }
    for (std::thread& t : senders) t.join();
    // Exactly one sender wins and the other three get 205. Both are counted, because a sender
    // failing with another code would otherwise go unseen; the row count then confirms what the
    // acknowledgements say.
    EXPECT_EQ(accepted.load(), 1) << placer;
    EXPECT_EQ(duplicates.load(), 3) << placer;
    EXPECT_EQ(Count("select count(*) from imagservrequ where dcm402016 = '" + placer + "'"), 1);
  }
}

// In broker mode a message becomes one row of worklist input and no order, procedure or step. The
// control code only selects the message type, so CA is taken for an order that was never placed,
// and XO, refused with 103 otherwise, becomes "addorupdate".
TEST_F(HL7ORMTest, BrokerModeWritesWorklistInputRows) {
  fx_.Control().SetWorklistBrokerMode(true);
  struct TCase {
    const char* code;
    std::string placer;
    std::string messageType;
  };
  const std::vector<TCase> cases = {
      {"NW", "B1", "add"}, {"CA", "B2", "delete"}, {"OC", "B3", "delete"}, {"XO", "B4", "addorupdate"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.code);
    TORM orm = Order(c.code, c.placer);
    orm.filler = "SENDERS-FILLER";
    const TAck ack = Send(orm);
    ASSERT_EQ(ack.Field("MSA", 1), "AA") << ack.raw;
    const auto rows = fx_.Database().Query(
        "select creatorid, datatype, messagetype, status, dcm100010, hl7dataset from worklistinputdata where "
        "dicomhl7id = '" +
        c.placer + "'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], partnerId_);
    EXPECT_EQ(rows[0][1], "dicom");
    EXPECT_EQ(rows[0][2], c.messageType);
    // The stored text has to be readable by the function that turns it back into a message type.
    EXPECT_TRUE(OrderManagmentMessageFromText(rows[0][2]).has_value());
    EXPECT_EQ(rows[0][3], "n");
    EXPECT_EQ(rows[0][4], "Muster^Max");
    // The original message is not kept unless saving is switched on, as it is further down.
    EXPECT_EQ(rows[0][5], "<null>");

    // The dataset is complete: every generated value is there.
    std::unique_ptr<TDicomDataset> dataset =
        StoredDataset("worklistinputdata", "dicomhl7id = '" + c.placer + "'");
    ASSERT_TRUE(dataset);
    EXPECT_EQ(Text(*dataset, 0x00080005), "ISO_IR 192");
    EXPECT_EQ(Text(*dataset, 0x00100020), "4711");
    EXPECT_EQ(Text(*dataset, 0x00402016), c.placer);
    EXPECT_EQ(Text(*dataset, 0x00080050).size(), 16u);
    EXPECT_EQ(ItemText(*dataset, 0x00080051, 0x00400031), "VRZ");
    // As with stored orders, the Filler Order Number is generated; the one sent, "SENDERS-FILLER",
    // has only 14 characters and would fail here.
    EXPECT_EQ(Text(*dataset, 0x00402017).size(), 16u);
    EXPECT_FALSE(Text(*dataset, 0x00402004).empty());
    EXPECT_FALSE(Text(*dataset, 0x00402005).empty());
    EXPECT_EQ(Text(*dataset, 0x00401001).size(), 16u);
    EXPECT_FALSE(Text(*dataset, 0x0020000D).empty());
    EXPECT_EQ(ItemText(*dataset, 0x00400100, 0x00400009).size(), 16u);
    EXPECT_FALSE(ItemText(*dataset, 0x00400100, 0x00400002).empty());
    EXPECT_FALSE(ItemText(*dataset, 0x00400100, 0x00400003).empty());
  }
  // Neither the order tables nor the access log are touched in this mode.
  EXPECT_EQ(RISRows(), 0);
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'hl7'"), 0);

  // The message text, when asked for.
  fx_.Control().SetSaveIncomingMessage(true);
  const std::string text = Order("NW", "B5").Text();
  ASSERT_EQ(fx_.SendAck(text).Code(), "0");
  // The blob is cast to text to be read as one value. It must equal the message as sent,
  // separators included.
  EXPECT_EQ(
      fx_.Value("select cast(hl7dataset as varchar(8000)) from worklistinputdata where dicomhl7id = 'B5'"),
      text);
}

// Both refusals must leave the input table empty, the one before the write as well as the one
// where the write itself fails.
TEST_F(HL7ORMTest, BrokerModeRefusals) {
  fx_.Control().SetWorklistBrokerMode(true);
  TORM noPatientID = Order("NW", "B1", "^^^HOSP");
  TORM longName = Order("NW", "B2");
  // Makes a name of 84 characters, 80 and "^Max", which the database refuses. The message is
  // otherwise complete, so the failure comes from the insert and not from an earlier check.
  longName.name = std::string(80, 'N') + "^Max";
  struct TCase {
    const char* name;
    TORM orm;
    std::string code;
    std::string errorText;
  };
  const std::vector<TCase> cases = {
      {"no patient ID", noPatientID, "207", "No patient ID found."},
      {"name longer than its column", longName, "207",
       "Unable to save worklist input data for Placer Order Number: \"B2\"."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.orm);
    EXPECT_EQ(ack.Code(), c.code);
    EXPECT_EQ(ack.ErrorText(), c.errorText);
  }
  EXPECT_EQ(Count("select count(*) from worklistinputdata"), 0);
}

}  // namespace
