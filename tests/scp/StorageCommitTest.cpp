/*
 * Checks storage commitment from the single lookup up to the full exchange over DICOM. A request
 * holds a transaction UID and a list of instances; the worker compares each with the database row
 * and the stored file, then connects to the requesting node and reports the result. A Node script
 * plays that node and writes what it receives to a file, which the tests poll until the expected
 * number of reports is there. The script has to listen before the node is registered, because its
 * port goes into the node's row. Each test starts with instances 1 and 2 stored and 3 not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ControlFixture.h"
#include "dicom/data/DataElement.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "scp/StorageCommit.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using controltest::TControlFixture;
using testsupport::WaitUntil;

constexpr const char* kCT = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kMR = "1.2.840.10008.5.1.4.1.1.4";

const std::string& PeersDir() {
  static const std::string dir = testsupport::NodePeersDir();
  return dir;
}

// The npm test peers, never part of the product.
bool PeersInstalled() { return testsupport::EnsureNodePeers(); }

/// The dcmjs-dimse node that receives the reports, printing one line each.
class TCommitNode {
 public:
  // The member order matters: out_ and port_ are declared before node_, so both are initialised
  // when the peer starts. With port_ declared after node_, its initialiser would set the port back
  // to 0.
  TCommitNode(const std::string& outFile)
      : out_(outFile),
        node_(testsupport::StartListeningPeer(
            port_, [](int port) { return "node " + PeersDir() + "commit-scp.js " + std::to_string(port); },
            out_)) {
    // The script prints LISTENING once it takes connections; waiting for it keeps a report from
    // being sent to a port that is not open yet.
    WaitUntil([&] { return Output().find("LISTENING") != std::string::npos; });
  }
  int Port() const { return port_; }
  std::string Output() const {
    // The file may not exist yet while a test polls, and that counts as no output.
    return std::filesystem::exists(out_) ? testsupport::ReadFile(out_) : std::string();
  }
  /// The report lines so far.
  std::vector<std::string> Reports() const {
    std::vector<std::string> reports;
    std::string text = Output();
    // Each report runs from its marker to the end of its line. For a last line without a newline,
    // npos - at is larger than what is left and substr takes the rest.
    for (std::size_t at = text.find("REPORT {"); at != std::string::npos; at = text.find("REPORT {", at + 1))
      reports.push_back(text.substr(at, text.find('\n', at) - at));
    return reports;
  }

 private:
  std::string out_;
  int port_ = 0;
  std::unique_ptr<testsupport::TBackground> node_;  // ended when the object goes
};

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class StorageCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.AddNode("MOD", "127.0.0.1");
    f_.Start();
    for (const char* n : {"1", "2", "3"}) {
      files_.push_back(controltest::MakeCTFile(f_.Dir(), n, Uid(n)));
    }
    // The third file is made but not sent, so instance 3 is the missing one until a test stores
    // it.
    ASSERT_EQ(f_.StoreSCU("MOD", "ARCHIVE", "", {files_[0], files_[1]}).status, 0);
  }
  static std::string Uid(const std::string& n) { return "1.2.826.0.1.3680043.2.1125.56." + n; }

  // Registers the active node COMMIT, which takes the results at the port.
  bool AddCommitNode(int port) {
    TUserDetails details;
    details.AETitle = "COMMIT";
    details.IPAddress = "127.0.0.1";
    details.IPPort = std::to_string(port);
    details.RoleID = controltest::kModalityRole;
    details.UserType = "DICOMModality";
    details.Status = 1;
    return f_.DB().AddUser(details, {}, {});
  }

  // Builds a request as the worker takes it: the transaction UID in (0008,1195) and one item of
  // (0008,1199) for each pair. An empty class or instance leaves its element out altogether, so
  // {kCT, ""} gives an item that has a class but no instance UID.
  std::unique_ptr<TSCRequest> Request(const std::string& partyID, const std::string& transactionUID,
                                      const std::vector<std::pair<std::string, std::string>>& references) {
    auto request = std::make_unique<TSCRequest>();
    request->PartyID = partyID;
    // This title stays COMMIT whatever the party. The test with the node GONE passes that node's
    // ID and finds its port in the log, so the address goes by PartyID.
    request->AETitle = "COMMIT";
    request->Dataset->AddNewElement(0x00081195)->AddString(transactionUID);
    TDataElement* sequence = request->Dataset->AddNewElement(0x00081199);
    for (const auto& [sopClass, sopInstance] : references) {
      auto item = std::make_unique<TDicomDataset>();
      if (!sopClass.empty()) item->AddNewElement(0x00081150)->AddString(sopClass);
      if (!sopInstance.empty()) item->AddNewElement(0x00081155)->AddString(sopInstance);
      sequence->AddItem(std::move(item));
    }
    return request;
  }

  TControlFixture f_;
  std::vector<std::string> files_;
};

// The check answers 0 for an instance that is there, 1 for one stored under another SOP class, and
// 2 for one that cannot be found.
TEST_F(StorageCommitTest, InstancesAreCheckedAgainstRowsAndFiles) {
  TStorageCommitThread& worker = f_.Control().StorageCommitThread();
  struct TCase {
    const char* name;
    const char* sopClass;
    std::string sopInstance;
    int expected;
  };
  const TCase cases[] = {
      {"stored", kCT, Uid("1"), 0},
      {"stored under another class", kMR, Uid("1"), 1},
      {"not stored", kCT, Uid("3"), 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worker.CheckCommittedInstance(c.sopClass, c.sopInstance), c.expected);
  }
  // A row whose file went.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(f_.Storage())) {
    // Stored files are named by instance UID, so the file is found without knowing its folder. The
    // database row of instance 2 stays.
    if (entry.path().filename() == Uid("2") + ".dcm") std::filesystem::remove(entry.path());
  }
  // The code is the same 2 as for an instance never stored; only the log line tells the lost file
  // apart.
  EXPECT_EQ(worker.CheckCommittedInstance(kCT, Uid("2")), 2);
  EXPECT_TRUE(TControlFixture::Logged("[StorageCommitThread] Unable to find file: \""));
}

// Requests go into the running worker's queue, so each one is followed by a wait for one more
// report. The reports come in the order of the requests and are read by index.
TEST_F(StorageCommitTest, ResultsReachTheNodeOnAnAssociationOfTheirOwn) {
  ASSERT_TRUE(PeersInstalled());
  TCommitNode node(f_.Dir() + "node.out");
  ASSERT_TRUE(AddCommitNode(node.Port()));
  const std::string nodeID = f_.Database().QueryValue("select id from users where aetitle = 'COMMIT'");
  TStorageCommitThread& worker = f_.Control().StorageCommitThread();

  // One of three missing, plus an item without its instance UID.
  worker.AddRequest(Request(nodeID, "1.2.3.100", {{kCT, Uid("1")}, {kCT, Uid("2")}, {kCT, Uid("3")}}));
  ASSERT_TRUE(WaitUntil([&] { return node.Reports().size() == 1; })) << node.Output();
  std::string report = node.Reports()[0];
  // Event type 2 means that at least one instance failed, type 1 that all were committed.
  EXPECT_NE(report.find("\"eventType\":2"), std::string::npos) << report;
  EXPECT_NE(report.find("\"callingAeTitle\":\"ARCHIVE\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"TransactionUID\":\"1.2.3.100\""), std::string::npos) << report;
  // Each instance is named once in the report: 1 and 2 as committed and 3 as failed, which makes
  // three UIDs but a single failure reason.
  EXPECT_EQ(Occurrences(report, "\"ReferencedSOPInstanceUID\""), 3u) << report;
  EXPECT_NE(report.find("\"FailureReason\":274"), std::string::npos) << report;  // 0112H
  EXPECT_EQ(Occurrences(report, "\"FailureReason\""), 1u) << report;

  // All present.
  ASSERT_EQ(f_.StoreSCU("MOD", "ARCHIVE", "", {files_[2]}).status, 0);
  worker.AddRequest(Request(nodeID, "1.2.3.101", {{kCT, Uid("1")}, {kCT, Uid("2")}, {kCT, Uid("3")}}));
  ASSERT_TRUE(WaitUntil([&] { return node.Reports().size() == 2; })) << node.Output();
  report = node.Reports()[1];
  EXPECT_NE(report.find("\"eventType\":1"), std::string::npos) << report;
  EXPECT_EQ(report.find("FailedSOPSequence"), std::string::npos) << report;
  EXPECT_EQ(std::stoi(f_.Database().QueryValue("select count(*) from accesslist where submodule = "
                                               "'storecommitres' and accesstype = 3 and userid = '" +
                                               nodeID + "'")),
            1);  // the second delivery falls within the access log's five minutes

  // An item without instance UID fails with 0110H.
  worker.AddRequest(Request(nodeID, "1.2.3.102", {{kCT, ""}}));
  ASSERT_TRUE(WaitUntil([&] { return node.Reports().size() == 3; })) << node.Output();
  EXPECT_NE(node.Reports()[2].find("\"FailureReason\":272"), std::string::npos) << node.Reports()[2];
}

// Covers both directions of the service: as provider the archive takes a node's request and
// reports back, and as requester it takes in a report sent by another system.
TEST_F(StorageCommitTest, ANodeAsksOverDicomAndGetsTheResultOnANewAssociation) {
  ASSERT_TRUE(PeersInstalled());
  TCommitNode node(f_.Dir() + "node.out");
  ASSERT_TRUE(AddCommitNode(node.Port()));
  // The references are JSON full of double quotes; the single quotes around them bring them
  // through the shell unchanged.
  auto send = [&](const std::string& mode, const std::string& transaction, const std::string& refs) {
    return controltest::Shell("node " + PeersDir() + "commit-scu.js 127.0.0.1 " + std::to_string(f_.Port()) +
                              " COMMIT ARCHIVE " + mode + " " + transaction + " 1 '" + refs + "'")
        .output;
  };
  const std::string refs = std::string("[[\"") + kCT + "\",\"" + Uid("1") + "\"],[\"" + kCT + "\",\"" +
                           Uid("2") + "\"],[\"" + kCT + "\",\"" + Uid("3") + "\"]]";
  // The request is answered at once; the result follows on the node's port.
  const std::string answer = send("action", "1.2.3.300", refs);
  // This status only says that the request was accepted. Instance 3 is missing all the same, and
  // that shows in the later report.
  EXPECT_NE(answer.find("RESULT 0000"), std::string::npos) << answer;
  ASSERT_TRUE(WaitUntil([&] { return node.Reports().size() == 1; })) << node.Output();
  const std::string report = node.Reports()[0];
  EXPECT_NE(report.find("\"eventType\":2"), std::string::npos) << report;
  EXPECT_NE(report.find("\"TransactionUID\":\"1.2.3.300\""), std::string::npos) << report;
  EXPECT_EQ(Occurrences(report, "\"FailureReason\":274"), 1u) << report;

  // A result another archive sends is kept for the job that asked.
  const std::string reported = send("report", "1.2.3.301", refs);
  EXPECT_NE(reported.find("RESULT 0000"), std::string::npos) << reported;
  // No wait is needed, because the script has already received its answer and ended. Extract takes
  // the entry out of the cache by transaction UID, so the second call below finds nothing.
  std::unique_ptr<TSCEventReportItem> item = GlobalStorageCommitEventReportCache().Extract("1.2.3.301");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->EventType, 1);
  EXPECT_EQ(GlobalStorageCommitEventReportCache().Extract("1.2.3.301"), nullptr);
}

// The worker is a local one and ProcessRequest is called directly, so the log entry can be checked
// as soon as it returns and an exception reaches the test.
TEST_F(StorageCommitTest, AnUnreachableNodeIsLogged) {
  TUserDetails details;
  details.AETitle = "GONE";
  details.IPAddress = "127.0.0.1";
  const testsupport::THeldPort closed;  // nobody listens there
  const int port = closed.Port();
  details.IPPort = std::to_string(port);
  details.UserType = "DICOMModality";
  ASSERT_TRUE(f_.DB().AddUser(details, {}, {}));
  const std::string nodeID = f_.Database().QueryValue("select id from users where aetitle = 'GONE'");
  TStorageCommitThread worker;
  worker.SetDB(&f_.DB());
  worker.SetAETitle("ARCHIVE");
  worker.SetAccessLog(&f_.AccessLog());
  auto request = Request(nodeID, "1.2.3.200", {{kCT, Uid("1")}});
  // A failed connection is only logged; an exception here would fail the test, unlike the missing
  // requester below.
  worker.ProcessRequest(*request);
  EXPECT_TRUE(TControlFixture::Logged(
      "[StorageCommitThread] Failed to connect. Host: 127.0.0.1, port: " + std::to_string(port) + "."));
  // A requester whose row went is a processing error of the worker.
  auto orphan = Request("0000000000000000000000000000000000000000", "1.2.3.201", {{kCT, Uid("1")}});
  EXPECT_THROW(worker.ProcessRequest(*orphan), std::exception);
}

}  // namespace
