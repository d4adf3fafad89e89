// The HL7 order status and study available jobs: the message each change
// makes, how study rows join a waiting job, and the placer number
// write-back, over a real database without network.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "platform/IDGenerator.h"
#include "services/HL7FillerOrderManagment.h"
#include "services/HL7StudyAvailable.h"
#include "services/WorklistDBWriter.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using archive::detail::SetDatasetBlob;
using dbitest::TTestDatabase;

// Parses ER7 text and maps it to the worklist dataset that CreateWorklist takes. The checks are
// EXPECT because gtest allows ASSERT only in functions returning void; after a failure the order
// is still returned, perhaps incomplete.
std::unique_ptr<TDicomDataset> OrderOf(const std::string& er7) {
  THL7Message message;
  THL7Reader reader;
  EXPECT_EQ(reader.Read(er7, message), THL7Reader::kStatusOK);
  auto order = std::make_unique<TModalityWorklistBrokerDataset>();
  THL7ToDICOMMapper mapper;
  EXPECT_TRUE(mapper.Map(message, *order, 0));
  return order;
}

std::string Fixture() {
  // Binary mode keeps the segment ends as they are in the file. A file that cannot be opened gives
  // an empty string here and no failure of its own.
  std::ifstream in(std::string(VR_HL7_TEST_DATA) + "/orm_nw.er7", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  // Cleared first so that the value replaces what is there and does not become a second value of
  // the element.
  element->Clear();
  element->AddString(value);
}

class HL7SendersTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite, so the tests share what these calls
  // create, while db_ is made anew for each test.
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
    CreateDICOMToHL7Mapper();
  }

  // A job that reacts to one kind of change. It gets pointers into the fixture, so it must not
  // outlive the test. "PACS" and "HOSP" are what the tests expect back in MSH-3 and MSH-4.
  std::unique_ptr<THL7FillerOrderManagmentEventHandler> Job(int kind) {
    auto job = std::make_unique<THL7FillerOrderManagmentEventHandler>();
    job->SetDB(&db_.DB());
    job->SetLog(&db_.Log());
    job->SetInfo("ARCHIVE", "PACS", "HOSP");
    job->SetKind(kind);
    return job;
  }

  // The message as ER7 text, segments joined by "\r".
  static std::string Text(THL7Message& message) {
    THL7Writer writer;
    std::string text;
    EXPECT_EQ(writer.Write(message, text), THL7Writer::kStatusOK);
    return text;
  }

  static std::vector<std::string> SegmentIDs(THL7Message& message) {
    std::vector<std::string> ids;
    for (int i = 0; i < message.SegmentCount(); ++i) ids.push_back(message.GetSegment(i).SegmentID());
    return ids;
  }

  static std::string Value(THL7Message& message, const std::string& segment, int field) {
    THL7Segment* found = message.FindSegment(segment);
    return found ? found->GetField(field).GetValue() : "<none>";
  }

  // An MPPS row as a job would receive it, not inserted. An empty argument leaves its attribute
  // unset, which is how the tests make a step without status or order numbers. The numbers go into
  // the one item of the Scheduled Step Attributes Sequence (0040,0270), not to the top level,
  // where only the status (0040,0252) belongs.
  std::unique_ptr<TRepDataset> MPPSRow(const std::string& status, const std::string& placer,
                                       const std::string& filler) {
    TRISMPPSDefDataset dataset;
    if (!status.empty()) Put(dataset, 0x00400252, status);
    auto item = std::make_unique<TDicomDataset>();
    if (!placer.empty()) Put(*item, 0x00402016, placer);
    if (!filler.empty()) Put(*item, 0x00402017, filler);
    Put(*item, 0x0020000D, "1.2.826.0.1.3680043.2.1125.65.1");
    TDataElement* sequence = FindOrAdd(dataset, 0x00400270);
    sequence->Clear();
    sequence->AddItem(std::move(item));
    std::unique_ptr<TRepDataset> row = db_.DB().NewDataset("mpps");
    SetDatasetBlob(*row, dataset);
    return row;
  }

  TTestDatabase db_;
};

TEST_F(HL7SendersTest, ScheduledStepsMakeNewAndCancelledOrders) {
  // An order scheduled here, without a placer order number.
  std::string placerless = Fixture();
  // Empties each placer number field. The replacement no longer holds the searched text, so every
  // round removes one occurrence and the loop ends.
  for (std::size_t at; (at = placerless.find("|PO1|")) != std::string::npos;) placerless.replace(at, 5, "||");
  TWorklistDBWriter writer(&db_.DB());
  ASSERT_EQ(writer.CreateWorklist(*OrderOf(placerless), "CT1", "CT", "IN1", "R1"), cwsSuccess);
  // Column dcm401001 holds the Requested Procedure ID (0040,1001), by which the step of this order
  // is found.
  std::unique_ptr<TRepDataset> step = db_.DB().SelectFirstByField("scheprocstep", "dcm401001", "RP1");
  ASSERT_TRUE(step);

  auto added = Job(dckInsert);
  added->AddData(*step);
  ASSERT_TRUE(added->HasMessage());
  EXPECT_EQ(added->OrderMode(), THL7FillerOrderManagmentEventHandler::kNewOrder);
  EXPECT_EQ(added->AccessionNumber(), "ACC1");
  EXPECT_EQ(SegmentIDs(added->Message()), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC", "OBR"}))
      << Text(added->Message());
  EXPECT_EQ(Value(added->Message(), "MSH", 3), "PACS");
  EXPECT_EQ(Value(added->Message(), "MSH", 4), "HOSP");
  EXPECT_EQ(Value(added->Message(), "MSH", 10).size(), 32u);
  // SN asks the receiver to send an order number, since this order has none from a placer.
  EXPECT_EQ(Value(added->Message(), "ORC", 1), "SN");
  EXPECT_EQ(Value(added->Message(), "PV1", 2), "U");
  // rfind with position 0 is a prefix test: further name components may follow.
  EXPECT_EQ(Value(added->Message(), "PID", 5).rfind("Doe^John", 0), 0u) << Text(added->Message());

  auto cancelled = Job(dckDelete);
  // The row is still in the database; only the job's kind makes this a deletion. The cancellation
  // carries no OBR segment.
  cancelled->AddData(*step);
  EXPECT_EQ(SegmentIDs(cancelled->Message()), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC"}));
  EXPECT_EQ(Value(cancelled->Message(), "ORC", 1), "OC");

  // An order that came with its placer's number asks for none; its
  // cancellation still goes out.
  std::string placedOrder = Fixture();
  // The second order needs its own accession, procedure and step numbers besides the placer
  // number, so that looking up RP2 finds its step and not the first one.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"|PO1|", "|PO2|"}, {"|ACC1|RP1|SPS1|", "|ACC2|RP2|SPS2|"}}) {
    for (std::size_t at; (at = placedOrder.find(from)) != std::string::npos;)
      placedOrder.replace(at, from.size(), to);
  }
  ASSERT_EQ(writer.CreateWorklist(*OrderOf(placedOrder), "CT1", "CT", "IN2", "R1"), cwsSuccess);
  std::unique_ptr<TRepDataset> placedStep = db_.DB().SelectFirstByField("scheprocstep", "dcm401001", "RP2");
  ASSERT_TRUE(placedStep);
  auto placed = Job(dckInsert);
  placed->AddData(*placedStep);
  EXPECT_FALSE(placed->HasMessage());
  auto placedCancelled = Job(dckDelete);
  placedCancelled->AddData(*placedStep);
  EXPECT_EQ(Value(placedCancelled->Message(), "ORC", 1), "OC");

  // Without its patient the order cannot be gathered.
  const std::string patient = db_.QueryValue("select id from patients");
  // Has to come after the orders above, whose messages carry the patient's data in PID.
  ASSERT_TRUE(db_.DB().DeleteDataset("patients", patient));
  EXPECT_THROW(Job(dckInsert)->AddData(*step), ENotifyHL7Exception);

  // Changes of other tables or kinds make no message.
  auto updated = Job(dckUpdate);
  // The patient is gone by now, yet these jobs do not throw: a change that makes no message is not
  // held up by missing data.
  updated->AddData(*step);
  EXPECT_FALSE(updated->HasMessage());
  auto request = Job(dckInsert);
  request->AddData(*db_.DB().SelectFirstByField("imagservrequ", "dcm080050", "ACC1"));
  EXPECT_FALSE(request->HasMessage());
}

TEST_F(HL7SendersTest, PerformedStepsMakeStatusChanges) {
  struct TCase {
    std::string status;
    std::string placer;
    std::string filler;
    bool message;
    std::string orc5;
    std::string warning;
  };
  // A status is matched in either case, as "completed" shows, and an unknown one such as PAUSED
  // still sends a message with ORC-5 empty. One missing order number only logs a warning; without
  // a status, or without both numbers, there is no message.
  const std::vector<TCase> cases = {
      {"IN PROGRESS", "PL1", "FL1", true, "IP", ""},
      {"completed", "PL1", "FL1", true, "CM", ""},
      {"DISCONTINUED", "PL1", "", true, "OD", "No Filler Order Number found!"},
      {"COMPLETED", "", "FL1", true, "CM", "No Placer Order Number found!"},
      {"PAUSED", "PL1", "FL1", true, "", ""},
      {"", "PL1", "FL1", false, "", ""},
      {"COMPLETED", "", "", false, "", ""},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.status + "/" + test.placer + "/" + test.filler);
    // Earlier cases would otherwise add to the warnings counted below.
    db_.Log().Clear();
    auto job = Job(dckUpdate);
    // The row is a temporary destroyed at the end of this statement, so the job must have taken
    // all it needs before AddData returns.
    job->AddData(*MPPSRow(test.status, test.placer, test.filler));
    ASSERT_EQ(job->HasMessage(), test.message);
    if (!test.message) continue;
    EXPECT_EQ(SegmentIDs(job->Message()), (std::vector<std::string>{"MSH", "ORC"}));
    EXPECT_EQ(Value(job->Message(), "ORC", 1), "SC");
    EXPECT_EQ(Value(job->Message(), "ORC", 2), test.placer);
    EXPECT_EQ(Value(job->Message(), "ORC", 3), test.filler);
    EXPECT_EQ(Value(job->Message(), "ORC", 5), test.orc5);
    if (!test.warning.empty()) {
      EXPECT_EQ(db_.Log().Matching("[DicomToDB] " + test.warning).size(), 1u);
    }
  }
}

TEST_F(HL7SendersTest, PlacerNumberIsWrittenIntoTheRequestItself) {
  TWorklistDBWriter writer(&db_.DB());
  ASSERT_EQ(writer.CreateWorklist(*OrderOf(Fixture()), "CT1", "CT", "IN1", "R1"), cwsSuccess);
  TReceiver receiver;
  receiver.ID = "RIS1";
  receiver.IPAddress = "127.0.0.1";
  // The thread is never started: the test calls its write-back step directly, and the message is
  // only a stub. "ACC1" is the accession number by which the request is found.
  THL7FillerOrderManagmentThread thread("MSH|^~\\&|\r", &db_.DB(), 0, "ACC1");
  thread.SetReceiver(&receiver);

  // The order came with its placer's number: an answered number does not
  // replace it.
  ASSERT_TRUE(thread.WritePlacerNumber("PL123"));
  EXPECT_EQ(db_.QueryValue("select dcm402016 from imagservrequ"), "PO1");
  EXPECT_EQ(FirstValue(*DicomDatasetFromBlob(
                           *db_.DB().SelectFirstByField("imagservrequ", "dcm080050", "ACC1"), "dicomdataset"),
                       0x00402016),
            "PO1");

  // Without one, the answered number fills it.
  std::unique_ptr<TRepDataset> request = db_.DB().SelectFirstByField("imagservrequ", "dcm080050", "ACC1");
  std::unique_ptr<TDicomDataset> placed = DicomDatasetFromBlob(*request, "dicomdataset");
  // The number is kept twice, in the column and in the dataset blob, so both are emptied to make a
  // request without one. The element is known to exist from the check above.
  placed->FindElement(0x00402016)->Clear();
  SetDatasetBlob(*request, *placed);
  request->FindItem("dcm402016")->Clear();
  ASSERT_TRUE(db_.DB().UpdateDataset("imagservrequ", *request));
  // Longer than its column: refused, the row stays as it was.
  EXPECT_FALSE(thread.WritePlacerNumber(std::string(80, '9')));
  EXPECT_EQ(db_.QueryValue("select dcm402016 from imagservrequ"), "<null>");

  ASSERT_TRUE(thread.WritePlacerNumber("PL123"));
  // Reads the number together with columns the write-back must leave alone, so a row rebuilt from
  // the dataset and missing IN1 or R1 would show.
  EXPECT_EQ(db_.QueryValue("select dcm402016 || '/' || inputdataid || '/' || worklistruleid || '/' || "
                           "dcm080050 from imagservrequ"),
            "PL123/IN1/R1/ACC1");
  // The request is updated in place, with no second row beside it.
  EXPECT_EQ(db_.QueryValue("select count(*) from imagservrequ"), "1");
  std::unique_ptr<TRepDataset> row = db_.DB().SelectFirstByField("imagservrequ", "dcm080050", "ACC1");
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  EXPECT_EQ(FirstValue(*stored, 0x00402016), "PL123");

  // No request has this accession number, so there is no row to write to and the answer is false.
  THL7FillerOrderManagmentThread unknown("MSH|^~\\&|\r", &db_.DB(), 0, "NOSUCH");
  unknown.SetReceiver(&receiver);
  EXPECT_FALSE(unknown.WritePlacerNumber("PL1"));
}

TEST_F(HL7SendersTest, StudyRowsJoinTheWaitingJobOfTheirStudy) {
  // Sets only the columns the table has, so one helper serves study, series and instance rows.
  auto row = [&](const std::string& table, const std::string& study, const std::string& series,
                 const std::string& modality = "") {
    std::unique_ptr<TRepDataset> r = db_.DB().NewDataset(table);
    if (TRepDataItem* item = r->FindItem("dcm20000d")) item->SetAsString(study);
    if (TRepDataItem* item = r->FindItem("dcm20000e")) item->SetAsString(series);
    if (TRepDataItem* item = r->FindItem("dcm080060")) item->SetAsString(modality);
    return r;
  };
  double now = 45658.5;
  auto job = std::make_shared<THL7StudyAvailableEventHandler>();
  // The clock reads `now` by reference, so raising the variable below moves the job's time. The
  // value counts days, and 45658.5 is a noon.
  job->SetClock([&] { return now; });
  job->SetKind(dckInsert);
  auto studyRow = row("study", "S1", "");
  ASSERT_EQ(job->MergeKey(*studyRow), "S1");
  job->AddData(*studyRow);
  EXPECT_DOUBLE_EQ(job->DueTime(), now + 10.0 / 86400.0);

  // An instance of a series no job took merges nowhere.
  auto instance = row("dicominstan", "", "SE1");
  // The instance row names its series but not its study, so it has no key until a job has taken
  // the series.
  EXPECT_EQ(job->MergeKey(*instance), "");
  EXPECT_FALSE(job->HasData(*instance));

  auto series = row("dicomseries", "S1", "SE1", "CT");
  EXPECT_EQ(job->MergeKey(*series), "S1");
  job->AddData(*series);
  EXPECT_EQ(job->Modality(), "CT");
  // Taking the series row linked SE1 to S1, so the same instance row as before now finds its
  // study.
  EXPECT_EQ(job->MergeKey(*instance), "S1");
  EXPECT_TRUE(job->HasData(*instance));
  // A series of another study leaves the job as it is.
  job->AddData(*row("dicomseries", "S2", "SE9", "MR"));
  EXPECT_EQ(job->Modality(), "CT");

  now += 1.0 / 86400.0;
  job->AddData(*instance);
  // An instance makes the job due at once: here 1 second after the study row, not after the full
  // 10.
  EXPECT_DOUBLE_EQ(job->DueTime(), now);

  // Gone, the job no longer takes the series' instances.
  job.reset();
  // Asked of a fresh handler that took no rows itself.
  EXPECT_EQ(THL7StudyAvailableEventHandler().MergeKey(*instance), "");
}

}  // namespace
