// The worklist entry writer, the rule handler's passes and rule test, and
// the broker's handler set, over a real database; orders come from ER7
// fixtures through the default HL7-to-DICOM mapping.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"
#include "platform/IDGenerator.h"
#include "platform/SqlDateTime.h"
#include "services/WorklistBroker.h"
#include "services/WorklistDBWriter.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using archive::detail::SetDatasetBlob;
using dbitest::TTestDatabase;

constexpr double kMinute = 1.0 / 1440.0;

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(VR_HL7_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The order of an ER7 message as the HL7 server stores it for the broker.
std::unique_ptr<TDicomDataset> OrderOf(const std::string& er7) {
  THL7Message message;
  THL7Reader reader;
  EXPECT_EQ(reader.Read(er7, message), THL7Reader::kStatusOK) << reader.ErrorText();
  auto order = std::make_unique<TModalityWorklistBrokerDataset>();
  THL7ToDICOMMapper mapper;
  EXPECT_TRUE(mapper.Map(message, *order, 0));
  return order;
}

// orm_nw.er7 with another placer order number, patient ID and accession.
std::string Order(const std::string& placer, const std::string& patientId = "12345",
                  const std::string& accession = "ACC1") {
  std::string text = ReadFixture("orm_nw.er7");
  text = Replace(text, "|PO1|", "|" + placer + "|");
  text = Replace(text, "12345^^^HOSP", patientId + "^^^HOSP");
  text = Replace(text, "|ACC1|RP1|SPS1|", "|" + accession + "|RP" + accession + "|SPS" + accession + "|");
  return text;
}

// The dataset as text, tags in the order stored, without the `skipped`
// ones at any level.
std::string DatasetText(TDicomDataset& dataset, const std::set<std::uint32_t>& skipped) {
  std::string text;
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (skipped.count(element.GetTag()) != 0) continue;
    text += std::to_string(element.GetTag()) + "=";
    for (int v = 0; v < element.GetValueCount(); ++v) {
      if (element.GetValueRep() == VR_SQ) {
        text += "{" + DatasetText(element.GetItem(v), skipped) + "}";
      } else {
        text += (v > 0 ? "\\" : "") + element.GetString(v);
      }
    }
    text += ";";
  }
  return text;
}

// A table's rows as texts, by value, without the columns (and dataset
// attributes) that hold generated identifiers and times, the links to a
// worklist input row and rule, or the modality a worklist rule serves.
std::multiset<std::string> ComparableRows(TDBInterface& db, const std::string& table) {
  static const std::set<std::string> skippedColumns = {
      "id",        "hash",      "lastupdate", "serverpatid", "inputdataid", "worklistruleid",  "dcm402017",
      "dcm402004", "dcm402005", "dcm20000d",  "dcm380020",   "dcm380021",   "dcm400100_080060"};
  static const std::set<std::uint32_t> skippedTags = {0x00402017, 0x00402004, 0x00402005, 0x0020000D,
                                                      0x00380020, 0x00380021, 0x00080060};
  std::multiset<std::string> rows;
  std::unique_ptr<TBaseDataList> list = db.OpenSQL("select * from " + table, {}, 100);
  for (int r = 0; list && r < list->GetCount(); ++r) {
    const TBaseDataset& row = list->GetItem(r);
    std::string text;
    for (int i = 0; i < row.GetCount(); ++i) {
      const TRepDataItem& item = row.GetItem(i);
      std::string name = item.Name();
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (skippedColumns.count(name) != 0) continue;
      if (name == "dicomdataset") {
        std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(row, "dicomdataset");
        text += name + "=" + (dataset ? DatasetText(*dataset, skippedTags) : "<none>") + "|";
        continue;
      }
      text += name + "=" + (item.IsSet() ? item.GetAsString() : "<null>") + "|";
    }
    rows.insert(text);
  }
  return rows;
}

class WorklistBrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
  }

  int Count(const std::string& table, const std::string& condition = "") {
    return std::stoi(
        db_.QueryValue("select count(*) from " + table + (condition.empty() ? "" : " where " + condition)));
  }

  std::string AddModality(const std::string& aeTitle, const std::string& modality) {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("USERS");
    row->FindItem("aetitle")->SetAsString(aeTitle);
    row->FindItem("modality")->SetAsString(modality);
    row->FindItem("loginname")->SetAsString(aeTitle);
    EXPECT_TRUE(db_.DB().InsertDataset("USERS", *row));
    return row->GetItem(0).GetAsString();
  }

  // A rule row stored as it is, changed `age` days ago.
  std::unique_ptr<TRepDataset> AddRule(const std::string& name, const std::string& modalityId,
                                       const std::string& rule = "", const std::string& status = "t",
                                       double age = 10 * kMinute) {
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("WORKLISTRULE");
    row->GetItem(0).SetAsString(db_.DB().NewRowID());
    row->FindItem("lastupdate")->SetAsDateTime(platform::NowUtcDayCount() - age);
    row->FindItem("name")->SetAsString(name);
    row->FindItem("status")->SetAsString(status);
    row->FindItem("modalityid")->SetAsString(modalityId);
    row->FindItem("rule")->SetAsString(rule);
    EXPECT_TRUE(db_.DB().RestoreDataset("WORKLISTRULE", *row));
    return row;
  }

  // An input row stored as it is, written `age` days ago.
  std::string AddInput(const std::string& er7, const std::string& type, double age = kMinute) {
    std::unique_ptr<TDicomDataset> order = OrderOf(er7);
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("WORKLISTINPUTDATA");
    const std::string id = db_.DB().NewRowID();
    row->GetItem(0).SetAsString(id);
    row->FindItem("lastupdate")->SetAsDateTime(platform::NowUtcDayCount() - age);
    row->FindItem("datatype")->SetAsString("dicom");
    row->FindItem("messagetype")->SetAsString(type);
    row->FindItem("status")->SetAsString("n");
    SetDatasetBlob(*row, *order);
    EXPECT_TRUE(db_.DB().RestoreDataset("WORKLISTINPUTDATA", *row));
    return id;
  }

  TCreateWorklistStatus Create(const std::string& er7, const std::string& aeTitle = "CT1",
                               const std::string& modality = "CT", const std::string& input = "IN1",
                               const std::string& rule = "R1") {
    TWorklistDBWriter writer(&db_.DB());
    return writer.CreateWorklist(*OrderOf(er7), aeTitle, modality, input, rule);
  }

  int LogCount(const std::string& text) { return static_cast<int>(db_.Log().Matching(text).size()); }

  TTestDatabase db_;
};

// --- Entry writer ----------------------------------------------------------

TEST_F(WorklistBrokerTest, WriterCreatesPatientOnceAndKeepsOrderIdentifiers) {
  ASSERT_EQ(Create(Order("PO1")), cwsSuccess);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("patientidmap", "dicomhl7patientid = '12345'"), 1);
  // A second order of the same patient finds the patient.
  ASSERT_EQ(Create(Order("PO2", "12345", "ACC2")), cwsSuccess);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("imagservrequ"), 2);

  // The order's own identifiers stay; the filler order number is new.
  EXPECT_EQ(db_.QueryValue("select dcm080050 from imagservrequ where dcm402016 = 'PO1'"), "ACC1");
  const std::string filler = db_.QueryValue("select dcm402017 from imagservrequ where dcm402016 = 'PO1'");
  EXPECT_NE(filler, "FO1");
  EXPECT_EQ(filler.size(), 16u);
  EXPECT_EQ(db_.QueryValue("select dcm401001 from requesproced where dcm080050 = 'ACC1'"), "RPACC1");
  EXPECT_EQ(db_.QueryValue("select dcm400100_400009 from scheprocstep where dcm401001 = 'RPACC1'"),
            "SPSACC1");
  EXPECT_EQ(db_.QueryValue("select serverpatid from imagservrequ where dcm402016 = 'PO1'"),
            db_.QueryValue("select id from patients"));
  EXPECT_EQ(
      db_.QueryValue("select inputdataid || '/' || worklistruleid from imagservrequ where dcm402016 = 'PO1'"),
      "IN1/R1");
}

TEST_F(WorklistBrokerTest, WriterSharesRequestAcrossModalities) {
  // Without a step ID of its own, each step gets a new one.
  const std::string order = Replace(Order("PO1"), "|SPSACC1|", "||");
  ASSERT_EQ(Create(order, "CT1", "CT"), cwsSuccess);
  ASSERT_EQ(Create(order, "MR1", "MR"), cwsSuccess);
  EXPECT_EQ(Count("imagservrequ"), 1);
  EXPECT_EQ(Count("requesproced"), 1);
  EXPECT_EQ(Count("scheprocstep"), 2);
  EXPECT_EQ(Count("scheprocstep", "dcm400100_400001 = 'CT1' and dcm400100_080060 = 'CT'"), 1);
  EXPECT_EQ(Count("scheprocstep", "dcm400100_400001 = 'MR1' and dcm400100_080060 = 'MR'"), 1);
  const auto ids = db_.Query("select dcm400100_400009 from scheprocstep");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0][0], ids[1][0]);
  EXPECT_EQ(ids[0][0].size(), 16u);
}

TEST_F(WorklistBrokerTest, WriterGivesPlacerlessOrdersRequestsOfTheirOwn) {
  const std::string placerless = Replace(Replace(Order("PO1"), "|PO1|", "||"), "ORC|NW||", "ORC|NW||");
  ASSERT_EQ(Create(placerless), cwsSuccess);
  ASSERT_EQ(Create(Replace(placerless, "ACC1", "ACC2")), cwsSuccess);
  EXPECT_EQ(Count("imagservrequ"), 2);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_GE(LogCount("[WorklistBroker] Placer Order Number (0040,2016) is missing!"), 2);

  // Deleting by the empty number deletes nothing.
  TWorklistDBWriter writer(&db_.DB());
  writer.DeleteOrder(*OrderOf(placerless), "R1");
  EXPECT_EQ(Count("imagservrequ"), 2);
  EXPECT_EQ(Count("scheprocstep"), 2);
}

TEST_F(WorklistBrokerTest, WriterDeletesOrdersAndUnreferencedVisits) {
  ASSERT_EQ(Create(Order("PO1")), cwsSuccess);
  ASSERT_EQ(Create(Order("PO1"), "MR1", "MR"), cwsSuccess);
  ASSERT_EQ(Create(Order("PO2", "12345", "ACC2"), "CT1", "CT", "IN2", "R2"), cwsSuccess);
  const int visits = Count("visit");
  ASSERT_GE(visits, 1);

  TWorklistDBWriter writer(&db_.DB());
  // Another rule's delete does not touch the order.
  writer.DeleteOrder(*OrderOf(Order("PO1")), "R2");
  EXPECT_EQ(Count("scheprocstep"), 3);
  writer.DeleteOrder(*OrderOf(Order("PO1")), "R1");
  EXPECT_EQ(Count("imagservrequ", "dcm402016 = 'PO1'"), 0);
  EXPECT_EQ(Count("requesproced", "dcm080050 = 'ACC1'"), 0);
  EXPECT_EQ(Count("scheprocstep"), 1);
  // The patients stay; the other order keeps its rows.
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("imagservrequ"), 1);

  writer.DeleteWorklistOfInputData("IN2");
  EXPECT_EQ(Count("imagservrequ"), 0);
  EXPECT_EQ(Count("requesproced"), 0);
  EXPECT_EQ(Count("scheprocstep"), 0);
  EXPECT_EQ(Count("visit"), 0);
}

TEST_F(WorklistBrokerTest, WriterKeepsRequestWithoutAccessionNumber) {
  std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("IMAGSERVREQU");
  row->FindItem("dcm402016")->SetAsString("PO9");
  row->FindItem("inputdataid")->SetAsString("IN9");
  ASSERT_TRUE(db_.DB().InsertDataset("IMAGSERVREQU", *row));
  TWorklistDBWriter writer(&db_.DB());
  writer.DeleteOrder(*OrderOf(Order("PO9")), "");
  writer.DeleteWorklistOfInputData("IN9");
  EXPECT_EQ(Count("imagservrequ"), 1);
}

TEST_F(WorklistBrokerTest, WriterFailsOnValuesTooLongForTheirColumns) {
  const std::string longText(80, '7');
  struct TCase {
    std::string order;
    std::string warning;  // empty: any failure
  };
  const std::vector<TCase> cases = {
      // Cut names would be stored silently; refused identifiers too.
      {Replace(Order("PO1"), "Doe^John", "Doe^" + longText),
       "[WorklistBroker] Unable to save data for Patient"},
      {Replace(Order("PO2", "777", "ACC2"), "|ACC2|", "|" + longText + "|"),
       "[WorklistBroker] Unable to save data for New Placer Order"},
      {Order(longText, "778"), ""},
  };
  for (const TCase& test : cases) {
    db_.Log().Clear();
    EXPECT_NE(Create(test.order), cwsSuccess);
    if (!test.warning.empty()) {
      EXPECT_EQ(LogCount(test.warning), 1) << test.warning;
    }
  }
  EXPECT_EQ(Count("scheprocstep"), 0);
}

// One order through HL7 direct mode into one database, and through broker
// mode and the broker into another, gives the same rows.
TEST_F(WorklistBrokerTest, DirectModeAndBrokerWriteTheSameRowsForOneOrder) {
  // With the transaction time, ordering provider and entering organisation
  // that direct mode requires.
  const std::string er7 = Replace(
      Replace(ReadFixture("orm_nw.er7"), "^^S|||||^Brown^Bob", "^^S||20240131120000|||^Brown^Bob|||||RAD"),
      "LOCALPROT||||||||||||||ACC1", "LOCALPROT||||||||||||^Brown^Bob||ACC1");
  THL7Message message;
  THL7Reader reader;
  ASSERT_EQ(reader.Read(er7, message), THL7Reader::kStatusOK) << reader.ErrorText();
  auto control = [](TDBInterface& db, TAccessLog& accessLog, bool brokerMode) {
    accessLog.SetDBInterface(&db);
    auto made = std::make_unique<THL7Control>();
    made->SetWorklistBrokerMode(brokerMode);
    made->SetApplicationName("VRZ");
    made->SetDB(&db);
    made->SetAccessLog(&accessLog);
    return made;
  };
  std::string errorText;

  TTestDatabase direct;
  TAccessLog directAccess;
  ASSERT_EQ(control(direct.DB(), directAccess, false)->NewPlacerOrder(message, nullptr, errorText),
            mecMessageAccepted)
      << errorText;

  TAccessLog brokerAccess;
  const THL7MessageErrorCodes queued =
      control(db_.DB(), brokerAccess, true)->AddWorklistInputData(message, er7, nullptr, "NW", errorText);
  ASSERT_EQ(queued, mecMessageAccepted) << errorText;
  // Old enough for the handler's next pass.
  ASSERT_TRUE(db_.DB().SetLastUpdate("WORKLISTINPUTDATA", db_.QueryValue("select id from worklistinputdata"),
                                     platform::NowUtcDayCount() - kMinute));
  // The station the order names: the broker's step takes the station of
  // the rule's modality, and its modality, which an HL7 order never names
  // (the comparison leaves it out).
  std::unique_ptr<TRepDataset> rule = AddRule("R", AddModality("CT1", "CT"));
  TWorklistBrokerRuleHandler handler;
  handler.SetDB(&db_.DB());
  handler.ApplySettings(*rule);
  EXPECT_TRUE(handler.RunPass());

  for (const char* table : {"imagservrequ", "requesproced", "scheprocstep", "visit"}) {
    SCOPED_TRACE(table);
    const std::multiset<std::string> rows = ComparableRows(direct.DB(), table);
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows, ComparableRows(db_.DB(), table));
  }
  directAccess.SetDBInterface(nullptr);
  brokerAccess.SetDBInterface(nullptr);
}

// --- Rule test ---------------------------------------------------------------

TEST_F(WorklistBrokerTest, InputAppliesToRuleByConditionsAndClock) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TDicomDataset> order = OrderOf(Order("PO1"));
  // Day 45658 is 2025-01-01, a Wednesday ("4").
  const double wednesdayNoon = 45658.5;
  const double wednesdayNight = 45658.0 + 23.0 / 24.0;
  const double saturdayNoon = 45661.5;
  struct TCase {
    std::string rule;
    double now;
    bool applies;
  };
  const std::vector<TCase> cases = {
      {"", wednesdayNoon, true},
      {"00100010=DOE", wednesdayNoon, true},
      {"00100010=smith", wednesdayNoon, false},
      // Fuzzy: "Doe^Jon" against "Doe^John".
      {"00100010=Doe^Jon.80", wednesdayNoon, true},
      {"00100010=Xyz^Abc.80", wednesdayNoon, false},
      // Looked up in the first step item when not at the top level.
      {"00400001=CT1", wednesdayNoon, true},
      {"00400001=MR1", wednesdayNoon, false},
      // A missing element fails.
      {"00081030=HEAD", wednesdayNoon, false},
      {"$ActiveTime=08:00-18:00", wednesdayNoon, true},
      {"$ActiveTime=08:00-18:00", wednesdayNight, false},
      {"$ActiveTime=22:00-06:00", wednesdayNight, true},
      {"$Weekdays=17", saturdayNoon, true},
      {"$Weekdays=17", wednesdayNoon, false},
      {"$Weekdays=4", wednesdayNoon, true},
      // A rule that does not decode matches nothing.
      {"$Unknown=1", wednesdayNoon, false},
  };
  for (const TCase& test : cases) {
    std::unique_ptr<TRepDataset> rule = AddRule("R", ct, test.rule);
    TWorklistBrokerRuleHandler handler;
    handler.SetDB(&db_.DB());
    handler.SetClock([&] { return test.now; });
    handler.ApplySettings(*rule);
    EXPECT_EQ(handler.InputAppliesToRule(*order), test.applies) << test.rule << " at " << test.now;
  }
}

// --- Handler passes ----------------------------------------------------------

TEST_F(WorklistBrokerTest, HandlerTurnsInputRowsIntoEntriesAndStatusRows) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TRepDataset> rule = AddRule("R", ct);
  const std::string ruleId = rule->GetItem(0).GetAsString();
  TWorklistBrokerRuleHandler handler;
  handler.SetDB(&db_.DB());
  handler.ApplySettings(*rule);
  // The rule's first status row.
  EXPECT_EQ(Count("workliststatus", "worklistdataid is null"), 1);

  auto status = [&](const std::string& input) {
    return db_.QueryValue("select worklistdatastatus from workliststatus where worklistdataid = '" + input +
                          "'");
  };
  const std::string add = AddInput(Order("PO1"), "add", 3 * kMinute);
  const std::string again = AddInput(Order("PO1"), "add", 2 * kMinute);
  // Too fresh for this pass.
  const std::string fresh = AddInput(Order("PO3", "777", "ACC3"), "add", 0.0);
  EXPECT_TRUE(handler.RunPass());
  EXPECT_EQ(status(add), "s");
  // The same order again: its request exists, a second step is added.
  EXPECT_EQ(status(again), "s");
  EXPECT_EQ(status(fresh), "<none>");
  EXPECT_EQ(Count("imagservrequ"), 1);
  EXPECT_EQ(Count("scheprocstep"), 2);
  // A second pass finds nothing new in the window.
  EXPECT_FALSE(handler.RunPass());

  const std::string update = AddInput(Order("PO1"), "addorupdate", 1 * kMinute);
  const std::string other = AddInput(Order("PO2", "12345", "ACC2"), "add", 1 * kMinute);
  EXPECT_TRUE(handler.RunPass());
  EXPECT_EQ(status(update), "s");
  EXPECT_EQ(status(other), "s");
  EXPECT_EQ(Count("scheprocstep", "dcm401001 = 'RPACC1'"), 1);
  EXPECT_EQ(Count("imagservrequ"), 2);

  const std::string cancel = AddInput(Order("PO1"), "delete", 0.5 * kMinute);
  EXPECT_TRUE(handler.RunPass());
  EXPECT_EQ(status(cancel), "s");
  EXPECT_EQ(Count("imagservrequ", "dcm402016 = 'PO1'"), 0);
  EXPECT_EQ(Count("scheprocstep"), 1);
  EXPECT_EQ(db_.QueryValue("select count(*) from workliststatus where worklistruleid = '" + ruleId + "'"),
            "6");
}

// A pass takes only rows older than the settle time, which the broker's
// setting shortens: a row two seconds old waits under the 5 s default. (The
// pass bounds its window in whole seconds.)
TEST_F(WorklistBrokerTest, APassTakesRowsOnceTheSettleTimeHasPassed) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TRepDataset> rule = AddRule("R", ct);
  TWorklistBrokerRuleHandler handler;
  handler.SetDB(&db_.DB());
  handler.ApplySettings(*rule);
  const std::string input = AddInput(Order("PO1"), "add", kMinute / 30);
  EXPECT_FALSE(handler.RunPass());
  handler.SetInputSettle(std::chrono::milliseconds(500));
  EXPECT_TRUE(handler.RunPass());
  EXPECT_EQ(
      db_.QueryValue("select worklistdatastatus from workliststatus where worklistdataid = '" + input + "'"),
      "s");
}

TEST_F(WorklistBrokerTest, HandlerRecordsNoMatchAndStillDeletesReplacedOrders) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TRepDataset> open = AddRule("Open", ct);
  std::unique_ptr<TRepDataset> strict = AddRule("Strict", ct, "00100010=SMITH");
  TWorklistBrokerRuleHandler first;
  first.SetDB(&db_.DB());
  first.ApplySettings(*strict);
  const std::string add = AddInput(Order("PO1"), "add", 2 * kMinute);
  EXPECT_TRUE(first.RunPass());
  EXPECT_EQ(
      db_.QueryValue("select worklistdatastatus from workliststatus where worklistdataid = '" + add + "'"),
      "n");
  EXPECT_EQ(Count("scheprocstep"), 0);

  // Entries the strict rule made earlier are removed by its handler even
  // when the replacing order no longer meets it.
  TWorklistDBWriter writer(&db_.DB());
  ASSERT_EQ(writer.CreateWorklist(*OrderOf(Order("PO5")), "CT1", "CT", "X", strict->GetItem(0).GetAsString()),
            cwsSuccess);
  const std::string update = AddInput(Order("PO5"), "addorupdate", 1 * kMinute);
  EXPECT_TRUE(first.RunPass());
  EXPECT_EQ(
      db_.QueryValue("select worklistdatastatus from workliststatus where worklistdataid = '" + update + "'"),
      "n");
  EXPECT_EQ(Count("imagservrequ"), 0);
}

TEST_F(WorklistBrokerTest, HandlerWithoutModalitiesHandlesNothing) {
  std::unique_ptr<TRepDataset> rule = AddRule("Empty", "");
  TWorklistBrokerRuleHandler handler;
  handler.SetDB(&db_.DB());
  handler.ApplySettings(*rule);
  AddInput(Order("PO1"), "add");
  EXPECT_FALSE(handler.RunPass());
  EXPECT_EQ(LogCount("[WorklistBroker] EmptyNo modality found!"), 1);
  EXPECT_EQ(Count("workliststatus"), 1);
}

// --- Broker --------------------------------------------------------------------

TEST_F(WorklistBrokerTest, BrokerFollowsRuleChanges) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TRepDataset> rule = AddRule("R", ct);
  const std::string id = rule->GetItem(0).GetAsString();
  AddRule("Stopped", ct, "", "f");
  TWorklistBroker broker;
  broker.SetDB(&db_.DB());
  broker.SyncRules();
  EXPECT_EQ(broker.HandlerRuleIDs(), std::vector<std::string>{id});

  // An edited rule gets a new handler at once.
  rule->FindItem("rule")->SetAsString("00100010=DOE");
  ASSERT_TRUE(db_.DB().UpdateDataset("WORKLISTRULE", *rule));
  broker.DataChanged("WorklistRule", id, 1);
  EXPECT_EQ(LogCount("[WorklistBroker] Removing worklsit handler: R"), 1);
  EXPECT_EQ(broker.HandlerCount(), 1);

  // A stopped rule loses its handler at the next synchronisation.
  rule = db_.DB().GetDatasetByID("WORKLISTRULE", id);
  rule->FindItem("status")->SetAsString("f");
  ASSERT_TRUE(db_.DB().UpdateDataset("WORKLISTRULE", *rule));
  broker.SyncRules();
  EXPECT_EQ(broker.HandlerCount(), 0);
  EXPECT_EQ(LogCount("[WorklistBroker] Removing worklist job: R"), 1);

  // Started again, then deleted: the delete removes it and starts nothing.
  rule->FindItem("status")->SetAsString("t");
  ASSERT_TRUE(db_.DB().UpdateDataset("WORKLISTRULE", *rule));
  broker.DataChanged("worklistrule", id, 1);
  ASSERT_EQ(broker.HandlerCount(), 1);
  broker.DataChanged("worklistrule", id, 2);
  EXPECT_EQ(broker.HandlerCount(), 0);
}

// The poll notices a rule that is gone even when it was the last one and
// its announcement found the row still there (a synchronisation between the
// announcement and the commit of the delete starts its handler again).
TEST_F(WorklistBrokerTest, ThePollStopsTheHandlerOfADeletedRule) {
  const std::string ct = AddModality("CT1", "CT");
  const std::string id = AddRule("R", ct)->GetItem(0).GetAsString();
  TWorklistBroker broker;
  broker.SetDB(&db_.DB());
  broker.SetWaits(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  broker.Resume();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return broker.HandlerCount() == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(db_.DB().DeleteDataset("WORKLISTRULE", id));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return broker.HandlerCount() == 0; }, std::chrono::seconds(10)));
  broker.Terminate();
  broker.WaitFor();
}

// The running broker's handlers test a rule's active time and week days
// against the clock the broker was given. The rule is the one the
// administration page writes: 08:00-17:00 on Mondays and Tuesdays, modality
// CT (OBR-24 of an IHE order) and a name like DOE.
TEST_F(WorklistBrokerTest, BrokerHandsItsClockToTheHandlers) {
  const std::string ct = AddModality("CT1", "CT");
  AddRule("R", ct, "$ActiveTime=08:00-17:00,$Weekdays=23,00080060=CT,00100010=DOE. 5");
  // Day 45656 is 2024-12-30, a Monday ("2").
  const double monday = 45656.0;
  std::atomic<double> now{monday + 10.0 / 24.0};
  TWorklistBroker broker;
  broker.SetDB(&db_.DB());
  broker.SetWaits(std::chrono::milliseconds(20), std::chrono::milliseconds(20));
  broker.SetInputSettle(std::chrono::milliseconds(100));
  broker.SetClock([&now] { return now.load(); });
  broker.Resume();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return broker.HandlerCount() == 1; }, std::chrono::seconds(10)));

  auto statusAt = [&](double at, const std::string& placer, const std::string& obr24) {
    now = at;
    const std::string input =
        AddInput(Replace(Order(placer, "12345", "ACC" + placer), "||||CT1", "||||" + obr24), "add");
    std::string status;
    testsupport::WaitUntil(
        [&] {
          status = db_.QueryValue("select worklistdatastatus from workliststatus where worklistdataid = '" +
                                  input + "'");
          return status != "<none>";
        },
        std::chrono::seconds(10));
    return status;
  };
  struct TCase {
    const char* name;
    double now;
    const char* obr24;
    const char* status;
  };
  const std::vector<TCase> cases = {
      {"Monday 10:00", monday + 10.0 / 24.0, "CT", "s"},
      {"Tuesday 16:59", monday + 1.0 + 16.98 / 24.0, "CT", "s"},
      {"Monday 17:30", monday + 17.5 / 24.0, "CT", "n"},
      {"Monday 07:00", monday + 7.0 / 24.0, "CT", "n"},
      {"Wednesday 10:00", monday + 2.0 + 10.0 / 24.0, "CT", "n"},
      {"Sunday 10:00", monday - 1.0 + 10.0 / 24.0, "CT", "n"},
      {"another modality", monday + 10.0 / 24.0, "MR", "n"},
      {"a station name only", monday + 10.0 / 24.0, "CT1", "n"},
  };
  int placer = 0;
  for (const TCase& c : cases) {
    EXPECT_EQ(statusAt(c.now, "P" + std::to_string(++placer), c.obr24), c.status) << c.name;
  }
  broker.Terminate();
  broker.WaitFor();
}

TEST_F(WorklistBrokerTest, BrokerReloadsTheModalitiesOfEveryAffectedHandler) {
  const std::string ct = AddModality("CT1", "CT");
  std::unique_ptr<TRepDataset> first = AddRule("A", ct);
  std::unique_ptr<TRepDataset> second = AddRule("B", ct);
  TWorklistBroker broker;
  broker.SetDB(&db_.DB());
  broker.SyncRules();
  ASSERT_EQ(broker.HandlerCount(), 2);

  std::unique_ptr<TRepDataset> user = db_.DB().GetDatasetByID("USERS", ct);
  user->FindItem("aetitle")->SetAsString("CT9");
  ASSERT_TRUE(db_.DB().UpdateDataset("USERS", *user));
  broker.DataChanged("users", ct, 1);

  // Both rules now create entries under the new AE title.
  for (const auto& rule : {first.get(), second.get()}) {
    const auto modalities = broker.HandlerModalities(rule->GetItem(0).GetAsString());
    ASSERT_TRUE(modalities);
    ASSERT_EQ(modalities->size(), 1u);
    EXPECT_EQ(modalities->front().AETitle, "CT9");
  }
}

}  // namespace
