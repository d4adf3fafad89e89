// The worklist broker and the HL7 order status and study available senders
// inside the running server: input rows written through the database
// object become worklist entries that findscu sees, and the HL7 partners
// (tests/peers/hl7_peer.py) receive the order messages. The rows are
// checked with isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"
#include "platform/IDGenerator.h"
#include "services/EventHandler.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"
#include "support/process/ServerTestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WaitUntil;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kMPPSClass = "1.2.840.10008.3.1.2.3.3";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  return servertest::Replace(std::move(text), from, to);
}

std::string Fixture() { return testsupport::ReadFile(std::string(VR_HL7_TEST_DATA) + "/orm_nw.er7"); }

// orm_nw.er7 with another placer order number (empty: none) and accession
// number; the requested procedure ID follows the accession number, so
// orders never share one.
std::string Order(const std::string& placer, const std::string& accession) {
  std::string text = Replace(Fixture(), "|PO1|", "|" + placer + "|");
  return Replace(text, "|ACC1|RP1|SPS1|", "|" + accession + "|RP" + accession + "|SPS" + accession + "|");
}

// The segments of a recorded ER7 message.
std::vector<std::string> Segments(const std::string& message) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\r', start);
    if (end == std::string::npos) end = message.size();
    if (end > start) segments.push_back(message.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::vector<std::string> SegmentIDs(const std::string& message) {
  std::vector<std::string> ids;
  for (const std::string& segment : Segments(message)) ids.push_back(segment.substr(0, 3));
  return ids;
}

// Field `n` of the first segment `id` (MSH counted as HL7 counts it).
std::string Field(const std::string& message, const std::string& id, int n) {
  for (const std::string& segment : Segments(message)) {
    if (segment.rfind(id + "|", 0) != 0) continue;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      const std::size_t bar = segment.find('|', start);
      parts.push_back(segment.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    const std::size_t index = id == "MSH" ? static_cast<std::size_t>(n - 1) : static_cast<std::size_t>(n);
    return index < parts.size() ? parts[index] : std::string();
  }
  return "<no " + id + ">";
}

// The program-wide objects the server reaches, as the program's start
// makes them; the notifier's registry and the access log go again, so
// other tests of the binary see none.
class WorklistBrokerServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
    CreateDICOMToHL7Mapper();
    CreateEventHandlersManager();
    RegisterEventHandlers(EventHandlersManager());
    CreateGlobalAccessLog();
    CreateGlobalStorageCommitEventReportCache();
  }
  static void TearDownTestSuite() {
    DestroyGlobalStorageCommitEventReportCache();
    DestroyGlobalAccessLog();
    DestroyEventHandlersManager();
  }

  void SetUp() override {
    if (Shell("which findscu isql-fb storescu").status != 0) VR_TOOL_MISSING("DCMTK or isql-fb is missing");
    // The listener takes a port the system chooses; StartServer reads it.
    config_ = box_.WriteConfig(
        "a.cfg", box_.Config("",
                             "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"0\"/></Dicom>"
                             "<Tuning WorklistPoll=\"200\" WorklistHandlerIdle=\"200\" "
                             "WorklistInputSettle=\"1000\"/>"));
    setup_ = dbitest::OpenDatabase(box_.DatabasePath(), nullptr);
  }

  void TearDown() override { StopServer(); }

  // Closes the set-up connection and starts the server.
  void StartServer() {
    setup_.reset();
    TServerEnvironment env = box_.Environment({"--run", config_});
    // The senders record into the program's access log, as in the program.
    env.accessLog = nullptr;
    server_ = std::make_unique<TServer>(env);
    ASSERT_TRUE(server_->Start());
    port_ = servertest::ListeningPort(box_.log, "Dicom instance 0");
    ASSERT_GT(port_, 0);
    ASSERT_TRUE(box_.log.WaitFor("Activated worklist broker.", 1, 15s));
  }

  void StopServer() {
    if (!server_) return;
    EXPECT_TRUE(server_->Stop());
    server_.reset();
  }

  TDBInterface& DB() { return setup_ ? *setup_ : *server_->Database(); }

  std::string AddNode(const std::string& aeTitle, const std::string& modality) {
    TUserDetails node;
    node.LoginName = aeTitle;
    node.AETitle = aeTitle;
    node.IPAddress = "127.0.0.1";
    node.IPPort = "104";
    node.Modality = modality;
    node.RoleID = kModalityRole;
    node.UserType = "DICOMModality";
    EXPECT_TRUE(DB().AddUser(node, {}, {}));
    return DB().GetUserByAETitle(aeTitle)->GetItem(0).GetAsString();
  }

  void AddPartner(const std::string& login, int port, const std::string& transaction) {
    TUserDetails partner;
    partner.LoginName = login;
    partner.IPAddress = "127.0.0.1";
    partner.IPPort = std::to_string(port);
    partner.RoleID = kModalityRole;
    partner.UserType = "HL7Application";
    partner.HL7SendApplication = "RIS";
    partner.HL7SendFacility = "HOSP";
    EXPECT_TRUE(DB().AddUser(partner, {transaction}, {}));
  }

  std::string AddRule(const std::string& name, const std::string& modalityId,
                      const std::string& groupId = "") {
    std::unique_ptr<TRepDataset> row = DB().NewDataset("WORKLISTRULE");
    row->FindItem("name")->SetAsString(name);
    row->FindItem("status")->SetAsString("t");
    row->FindItem("modalityid")->SetAsString(modalityId);
    if (!groupId.empty()) row->FindItem("groupid")->SetAsString(groupId);
    EXPECT_TRUE(DB().InsertDataset("WORKLISTRULE", *row));
    return row->GetItem(0).GetAsString();
  }

  // Writes an input row as the HL7 server does for an order message.
  std::string AddInput(const std::string& er7, const std::string& type) {
    THL7Message message;
    THL7Reader reader;
    EXPECT_EQ(reader.Read(er7, message), THL7Reader::kStatusOK);
    TModalityWorklistBrokerDataset order;
    THL7ToDICOMMapper mapper;
    EXPECT_TRUE(mapper.Map(message, order, 0));
    std::unique_ptr<TRepDataset> row = DB().NewDataset("WORKLISTINPUTDATA");
    row->FindItem("datatype")->SetAsString("dicom");
    row->FindItem("messagetype")->SetAsString(type);
    row->FindItem("status")->SetAsString("n");
    archive::detail::SetDatasetBlob(*row, order);
    EXPECT_TRUE(DB().InsertDataset("WORKLISTINPUTDATA", *row));
    return row->GetItem(0).GetAsString();
  }

  TRun FindSCU(const std::string& keys) {
    return Shell("timeout 60 findscu -v -W -aet CT1 -aec ARCHIVE " + keys + " 127.0.0.1 " +
                 std::to_string(port_));
  }

  // The worklist items of a station and accession number, as findscu
  // prints them.
  std::vector<std::string> Items(const std::string& station, const std::string& accession,
                                 const std::string& keys = "") {
    const TRun run =
        FindSCU("-k 0010,0010 -k 0008,0050=" + accession + " -k \"(0040,0100)[0].(0040,0001)=" + station +
                "\" -k \"(0040,0100)[0].(0040,0009)\" " + keys);
    std::vector<std::string> items;
    std::size_t at = 0;
    while ((at = run.output.find("(Pending)", at)) != std::string::npos) {
      const std::size_t end = run.output.find("Find Response:", at);
      items.push_back(run.output.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at += 9;
    }
    return items;
  }

  bool WaitForItems(const std::string& station, const std::string& accession, std::size_t count,
                    std::chrono::milliseconds limit = 15s) {
    return WaitUntil([&] { return Items(station, accession).size() == count; }, limit,
                     testsupport::kProgramPoll);
  }

  TRun Isql(const std::string& sql) {
    return servertest::IsqlOnDatabase(box_.Dir(), box_.DatabasePath(), sql);
  }

  // The value of (tag) in a findscu item dump.
  static std::string Value(const std::string& item, const std::string& tag) {
    const std::size_t at = item.find(tag);
    if (at == std::string::npos) return "<none>";
    const std::size_t open = item.find('[', at);
    const std::size_t close = item.find(']', open);
    if (open == std::string::npos || close == std::string::npos || item.find('\n', at) < open) return "";
    std::string value = item.substr(open + 1, close - open - 1);
    // Values of odd length come padded.
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }

  servertest::TSandbox box_;
  int port_ = 0;
  std::string config_;
  std::unique_ptr<TDBInterface> setup_;
  std::unique_ptr<TServer> server_;
};

TEST_F(WorklistBrokerServer, InputRowsBecomeWorklistEntriesByRule) {
  const std::string ct1 = AddNode("CT1", "CT");
  const std::string ct2 = AddNode("CT2", "CT");
  std::unique_ptr<TRepDataset> group = DB().NewDataset("USERGROUPS");
  group->FindItem("name")->SetAsString("G");
  ASSERT_TRUE(DB().InsertDataset("USERGROUPS", *group));
  const std::string groupId = group->GetItem(0).GetAsString();
  for (const std::string& member : {ct1, ct2}) {
    std::unique_ptr<TRepDataset> relation = DB().NewDataset("RELUSERSGROUPS");
    relation->FindItem("userid")->SetAsString(member);
    relation->FindItem("groupid")->SetAsString(groupId);
    ASSERT_TRUE(DB().InsertDataset("RELUSERSGROUPS", *relation));
  }
  const std::string rule = AddRule("R", ct1);
  StartServer();

  // An order for CT1.
  const std::string add = AddInput(Fixture(), "add");
  ASSERT_TRUE(WaitForItems("CT1", "ACC1", 1)) << FindSCU("-k 0008,0050").output;
  std::vector<std::string> items = Items("CT1", "ACC1");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(Value(items[0], "(0010,0010)"), "Doe^John");
  // The order's own step ID is kept.
  EXPECT_EQ(Value(items[0], "(0040,0009)"), "SPS1");
  auto stepRow = [&] {
    std::unique_ptr<TRepDataset> row = DB().SelectFirst("SCHEPROCSTEP", {"dcm401001"}, {"RP1"});
    return row ? row->GetItem(0).GetAsString() : std::string();
  };
  const std::string step = stepRow();
  ASSERT_FALSE(step.empty());

  // Replaced, then cancelled.
  AddInput(Fixture(), "addorupdate");
  ASSERT_TRUE(WaitUntil([&] { return !stepRow().empty() && stepRow() != step; }, 15s));
  EXPECT_EQ(Items("CT1", "ACC1").size(), 1u);
  const std::string cancel = AddInput(Fixture(), "delete");
  ASSERT_TRUE(WaitForItems("CT1", "ACC1", 0));

  // Two placer-less orders of one patient; a placer-less cancellation.
  const std::string placerless = Order("", "ACCX");
  AddInput(placerless, "add");
  AddInput(Order("", "ACCY"), "add");
  ASSERT_TRUE(WaitForItems("CT1", "ACCY", 1));
  ASSERT_TRUE(WaitForItems("CT1", "ACCX", 1));
  AddInput(placerless, "delete");
  ASSERT_TRUE(box_.log.WaitFor("[WorklistBroker] Placer Order Number (0040,2016) is missing!", 3, 15s));
  EXPECT_EQ(Items("CT1", "ACCX").size(), 1u);

  // The rule now targets group G: a new handler, one request and one
  // requested procedure, a step per member.
  // A handler goes either on the rule's change notice or on the next poll,
  // whichever comes first; each logs its own line.
  const auto removed = [&] {
    return box_.log.Count("[WorklistBroker] Removing worklsit handler: R") +
           box_.log.Count("[WorklistBroker] Removing worklist job: R");
  };
  const auto removedOnce = [&](int before) { return WaitUntil([&] { return removed() > before; }, 15s); };
  std::unique_ptr<TRepDataset> row = DB().GetDatasetByID("WORKLISTRULE", rule);
  row->FindItem("modalityid")->Clear();
  row->FindItem("groupid")->SetAsString(groupId);
  int before = removed();
  ASSERT_TRUE(DB().UpdateDataset("WORKLISTRULE", *row));
  EXPECT_TRUE(removedOnce(before));
  EXPECT_TRUE(box_.log.WaitFor("[WorklistBroker] Added worklist job: R", 2, 15s));
  AddInput(Order("PO7", "ACC7"), "add");
  ASSERT_TRUE(WaitForItems("CT2", "ACC7", 1));
  ASSERT_TRUE(WaitForItems("CT1", "ACC7", 1));

  // Stopped: removed at the next synchronisation.
  row = DB().GetDatasetByID("WORKLISTRULE", rule);
  const int added = box_.log.Count("[WorklistBroker] Added worklist job: R");
  row->FindItem("status")->SetAsString("f");
  before = removed();
  ASSERT_TRUE(DB().UpdateDataset("WORKLISTRULE", *row));
  EXPECT_TRUE(removedOnce(before));
  // Started again, then deleted: the delete starts nothing new.
  row->FindItem("status")->SetAsString("t");
  ASSERT_TRUE(DB().UpdateDataset("WORKLISTRULE", *row));
  ASSERT_TRUE(box_.log.WaitFor("[WorklistBroker] Added worklist job: R", added + 1, 15s));
  before = removed();
  ASSERT_TRUE(DB().DeleteDataset("WORKLISTRULE", rule));
  EXPECT_TRUE(removedOnce(before));
  // A poll between the delete's announcement and its commit still reads the
  // row and may start the handler once more; the next poll, which finds the
  // rule gone, stops it. In the end every handler started was stopped.
  const auto running = [&] { return box_.log.Count("[WorklistBroker] Added worklist job: R") - removed(); };
  EXPECT_TRUE(WaitUntil([&] { return running() == 0; }, 10s)) << running();
  EXPECT_LE(box_.log.Count("[WorklistBroker] Added worklist job: R"), added + 2);
  StopServer();

  const TRun rows = Isql(
      "select 'status ' || worklistdatastatus from workliststatus where worklistdataid = '" + add +
      "';\nselect 'cancel ' || worklistdatastatus from workliststatus where worklistdataid = '" + cancel +
      "';\nselect 'placerless ' || count(*) from imagservrequ where dcm402016 is null;\n"
      "select 'order7 ' || count(*) from imagservrequ where dcm402016 = 'PO7';\n"
      "select 'procedures7 ' || count(*) from requesproced where dcm080050 = 'ACC7';\n");
  ASSERT_EQ(rows.status, 0) << rows.output;
  EXPECT_NE(rows.output.find("status s"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("cancel s"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("placerless 2"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("order7 1"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("procedures7 1"), std::string::npos) << rows.output;
}

TEST_F(WorklistBrokerServer, HL7PartnersHearOfOrdersStepsAndStudies) {
  if (Shell("/usr/bin/python3 -c 'import hl7'").status != 0) VR_TOOL_MISSING("python3-hl7 is missing");
  if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is not installed");
  const std::string ct1 = AddNode("CT1", "CT");
  const std::string placer = box_.Dir() + "placer/";
  const std::string study = box_.Dir() + "study/";
  // The partners listen before their rows name their ports.
  auto peer = [&](int& port, const std::string& record, const std::string& args) {
    const std::string output = record.substr(0, record.size() - 1) + ".out";
    auto started = testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "/usr/bin/python3 " VR_PEERS_DIR "/hl7_peer.py --port " + std::to_string(p) + " --record " +
                 record + " " + args;
        },
        output);
    EXPECT_TRUE(started) << testsupport::ReadFile(output);
    return started;
  };
  int placerPort = 0, refusingPort = 0, studyPort = 0;
  auto placerPeer = peer(placerPort, placer, "--answer AA --orc2 PL123");
  auto refusingPeer = peer(refusingPort, box_.Dir() + "refusing/", "--answer AE-MSA6");
  auto studyPeer = peer(studyPort, study, "--answer AA");
  ASSERT_TRUE(placerPeer && refusingPeer && studyPeer);
  AddPartner("RIS1", placerPort, "RAD-3");
  AddPartner("RIS3", refusingPort, "RAD-3");
  AddPartner("RIS2", studyPort, "PrivateHL7-1");
  const std::string rule = AddRule("R", ct1);
  StartServer();

  auto message = [](const std::string& folder, int n) {
    const std::string path = folder + std::to_string(n) + ".er7";
    return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
  };
  auto arrived = [&](const std::string& folder, int n) {
    return WaitUntil([&] { return !message(folder, n).empty(); }, 30s);
  };

  auto placerNumber = [&](const std::string& accession) {
    const auto items = Items("CT1", accession, "-k 0040,2016");
    return items.size() == 1 ? Value(items[0], "(0040,2016)") : std::string();
  };

  // An order scheduled here without a placer order number, cancelled once
  // the placer numbered it: the cancellation has no OBR.
  AddInput(Order("", "ACC2"), "add");
  ASSERT_TRUE(arrived(placer, 1));
  EXPECT_EQ(Field(message(placer, 1), "ORC", 1), "SN");
  ASSERT_TRUE(WaitUntil([&] { return placerNumber("ACC2") == "PL123"; }, 15s, testsupport::kProgramPoll));
  AddInput(Order("PL123", "ACC2"), "delete");
  ASSERT_TRUE(arrived(placer, 2));
  std::string text = message(placer, 2);
  EXPECT_EQ(Field(text, "ORC", 1), "OC");
  EXPECT_EQ(SegmentIDs(text), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC"})) << text;

  // An order that came with its placer's number keeps it and asks for
  // none; a new entry without one is a new order to the placer, whose
  // number reaches the request.
  AddInput(Order("PO9", "ACC9"), "add");
  const std::string add = AddInput(Replace(Fixture(), "|PO1|", "||"), "add");
  ASSERT_TRUE(arrived(placer, 3));
  text = message(placer, 3);
  EXPECT_EQ(text.find("PO9"), std::string::npos) << text;
  EXPECT_EQ(SegmentIDs(text), (std::vector<std::string>{"MSH", "PID", "PV1", "ORC", "OBR"})) << text;
  EXPECT_EQ(Field(text, "MSH", 5), "RIS");
  EXPECT_EQ(Field(text, "MSH", 6), "HOSP");
  EXPECT_EQ(Field(text, "MSH", 9), "ORM^O01^ORM_O01");
  EXPECT_EQ(Field(text, "MSH", 12), "2.3.1");
  EXPECT_EQ(Field(text, "ORC", 1), "SN");
  EXPECT_EQ(Field(text, "PV1", 2), "U");
  EXPECT_EQ(Field(text, "PID", 5).rfind("Doe^John", 0), 0u) << text;
  ASSERT_TRUE(WaitUntil([&] { return placerNumber("ACC1") == "PL123"; }, 15s, testsupport::kProgramPoll))
      << FindSCU("-k 0008,0050 -k 0040,2016").output;
  // The refusing partner's answer is reported.
  EXPECT_TRUE(
      box_.log.WaitForPrefix("[UserNotifier] [THL7FillerOrderManagmentThread] Failed to send HL7 message "
                             "(RAD-3). Receiver: (RIS, HOSP, "
                             "127.0.0.1, " +
                                 std::to_string(refusingPort) + "). Message: ",
                             15s));

  // The modality performs the step.
  const std::string items =
      R"("ScheduledStepAttributesSequence": [{"StudyInstanceUID": "1.2.826.0.1.3680043.2.1125.64.1",
      "PlacerOrderNumberImagingServiceRequest": "PL123", "FillerOrderNumberImagingServiceRequest": "FILL1"}])";
  const std::string pps = "1.2.826.0.1.3680043.2.1125.64.2";
  const std::string requests = std::string("[") + R"({"op": "create", "sopClass": ")" + kMPPSClass +
                               R"(", "sopInstance": ")" + pps +
                               R"(", "elements": {"PatientName": "Doe^John", "PatientID": "12345", )" +
                               items + R"(, "PerformedProcedureStepStatus": "IN PROGRESS"}},)" +
                               R"({"op": "set", "sopClass": ")" + kMPPSClass + R"(", "sopInstance": ")" +
                               pps + R"(", "elements": {"PerformedProcedureStepStatus": "COMPLETED"}}])";
  testsupport::WriteFile(box_.Dir() + "mpps.json", requests);
  const TRun mpps =
      Shell("cd " + testsupport::NodePeersDir() + " && timeout 60 node nservice-scu.js 127.0.0.1 " +
            std::to_string(port_) + " CT1 ARCHIVE " + box_.Dir() + "mpps.json");
  EXPECT_NE(mpps.output.find("RESULT 1 0000"), std::string::npos) << mpps.output;
  ASSERT_TRUE(arrived(placer, 5));
  for (int n : {4, 5}) {
    text = message(placer, n);
    EXPECT_EQ(SegmentIDs(text), (std::vector<std::string>{"MSH", "ORC"})) << text;
    EXPECT_EQ(Field(text, "ORC", 1), "SC");
    EXPECT_EQ(Field(text, "ORC", 2), "PL123");
    EXPECT_EQ(Field(text, "ORC", 3), "FILL1");
    EXPECT_EQ(Field(text, "ORC", 5), n == 4 ? "IP" : "CM");
  }

  // A new study: one message right after its first instance; nothing for
  // its second instance or a later series.
  const std::string uid = "1.2.826.0.1.3680043.2.1125.64.9";
  const std::string objects = box_.Dir() + "objects/";
  std::filesystem::create_directories(objects);
  const TRun first =
      servertest::StoreSCU(port_, "-aet CT1 -aec ARCHIVE",
                           {servertest::WriteCTObject(objects, "1", uid + ".1", uid, "12345"),
                            servertest::WriteCTObject(objects, "2", uid + ".1", uid, "12345")});
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_TRUE(arrived(study, 1));
  text = message(study, 1);
  EXPECT_EQ(SegmentIDs(text), (std::vector<std::string>{"MSH", "PID", "ORC", "OBR", "ZDS"})) << text;
  EXPECT_EQ(Field(text, "ZDS", 1), uid + "^^Application^DICOM");
  EXPECT_EQ(Field(text, "OBR", 24), "CT");
  const TRun later = servertest::StoreSCU(
      port_, "-aet CT1 -aec ARCHIVE", {servertest::WriteCTObject(objects, "3", uid + ".2", uid, "12345")});
  ASSERT_EQ(later.status, 0) << later.output;
  // Another study is announced next: nothing came in between.
  const std::string other = "1.2.826.0.1.3680043.2.1125.64.8";
  ASSERT_EQ(servertest::StoreSCU(port_, "-aet CT1 -aec ARCHIVE",
                                 {servertest::WriteCTObject(objects, "4", other + ".1", other, "12345")})
                .status,
            0);
  ASSERT_TRUE(arrived(study, 2));
  EXPECT_EQ(Field(message(study, 2), "ZDS", 1), other + "^^Application^DICOM");
  StopServer();
  EXPECT_TRUE(message(study, 3).empty());

  // The placer number was written into the request itself: the broker's
  // input row and rule still name it.
  const TRun rows = Isql(
      "select 'request ' || count(*) from imagservrequ where dcm080050 = 'ACC1' and "
      "dcm402016 = 'PL123' and inputdataid = '" +
      add + "' and worklistruleid = '" + rule +
      "';\nselect 'access ' || count(*) from accesslist where module = 'hl7' and submodule = "
      "'placernumset';\nselect 'order9 ' || count(*) from imagservrequ where dcm080050 = 'ACC9' and "
      "dcm402016 = 'PO9';\n");
  ASSERT_EQ(rows.status, 0) << rows.output;
  EXPECT_NE(rows.output.find("request 1"), std::string::npos) << rows.output;
  EXPECT_EQ(rows.output.find("access 0"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("access "), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("order9 1"), std::string::npos) << rows.output;
}

}  // namespace
