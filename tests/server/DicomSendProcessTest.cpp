// REST "dicomsend" against the real server: parties and nodes inserted
// while it is stopped, a study stored with storescu, jobs started and
// followed with curl, storescp and a dcmjs-dimse peer receiving, the
// access rows read with isql-fb after the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

// The study UID is a prefix of both series UIDs, so a plain text search for one UID can hit
// another. Compare whole values, as the bracketed search in the first test does.
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.57.41";
constexpr const char* kSeriesA = "1.2.826.0.1.3680043.2.1125.57.41.1";
constexpr const char* kSeriesB = "1.2.826.0.1.3680043.2.1125.57.41.2";

// The data set of a Part 10 file as dcmdump prints it, without the meta
// header (which each writer fills with its own names).
std::string DatasetDump(const std::string& file) {
  // +L prints long values in full. Without it dcmdump shortens them, and two data sets that differ
  // late in a value would look equal.
  TRun run = Shell("dcmdump -q +L '" + file + "'");
  std::string out;
  std::size_t start = 0;
  while (start < run.output.size()) {
    std::size_t end = run.output.find('\n', start);
    // A last line without a newline ends at the end of the text; start then lands past the size
    // and the loop stops.
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(start, end - start);
    // rfind with position 0 matches only at the start of the line, so it tests a prefix. Group
    // 0002 and dcmdump's own "#" lines are dropped, and the attributes of the data set remain.
    if (line.rfind("(0002,", 0) != 0 && line.rfind("#", 0) != 0 && !line.empty()) out += line + "\n";
    start = end + 1;
  }
  return out;
}

// The non-empty regular files below a folder, in path order. A missing folder gives an empty list
// instead of an exception, so a caller's count check reports it.
std::vector<std::string> Files(const std::string& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.file_size() > 0) files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

/// One server with a web and a DICOM instance, a study of series A (three
/// CT objects) and B (one), and these parties (password "pw-" + login):
///   sender  web_access, web_forward, pacs_fullread
///   plain   web_access, pacs_fullread (no web_forward)
///   ruled   web_access, web_forward and a rule that admits series B only
class DicomSendProcess : public servertest::TWebInstanceProcess {
 protected:
  // The order matters: certificate, parties and nodes exist before the server starts, the study is
  // stored over DICOM once it runs, and the logins come last because the REST calls of the tests
  // need their sessions.
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    // "which" fails as soon as one of the named tools is not found.
    if (Shell("which storescu storescp dcmdump isql-fb curl").status != 0)
      VR_TOOL_MISSING("tools are missing");
    // The receivers' rows name this port before a receiver listens there
    // (StartReceiver moves them when it was taken meanwhile).
    rxPort_ = testsupport::FreePort();
    WriteWebConfig("");
    certificate_ = testsupport::MakeTestCertificate(dir_.Path() + "certs/");
    // OpenSSL takes its trusted certificates from SSL_CERT_FILE. The TLS receiver presents this
    // same certificate, so each start of the server needs this environment.
    environment_ = {"SSL_CERT_FILE=" + certificate_.certFile};
    {
      // The block closes the connection before Start, so the database is not held open here while
      // the server runs.
      auto db = NewDatabase();
      AddModality(*db);
      users_["sender"] =
          servertest::AddWebUser(*db, "sender", {"web_access", "web_forward", "pacs_fullread"});
      users_["plain"] = servertest::AddWebUser(*db, "plain", {"web_access", "pacs_fullread"});
      // Without pacs_fullread this party depends on its rule, which compares the Series Instance
      // UID (0020,000E) with series B.
      users_["ruled"] = servertest::AddWebUser(*db, "ruled", {"web_access", "web_forward"},
                                               {std::string("se.dcm20000E = '") + kSeriesB + "'"});
      nodes_["RX"] = dbitest::AddNode(*db, "RX", "DICOMModality", rxPort_);
      // deaf_ holds this port for the life of the fixture, so no other program can start to listen
      // there and spoil the connection failure.
      nodes_["DEAF"] = dbitest::AddNode(*db, "DEAF", "DICOMModality", deaf_.Port());
      db->SetConnected(false);
    }
    Start(environment_);
    std::vector<std::string> files;
    // Objects 1 to 3 go to series A and object 4 to series B; the tests count on these numbers.
    for (const char* n : {"1", "2", "3"})
      files.push_back(servertest::WriteCTObject(dir_.Path() + "in/", n, kSeriesA, kStudy));
    files.push_back(servertest::WriteCTObject(dir_.Path() + "in/", "4", kSeriesB, kStudy));
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(store.status, 0) << store.output;
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 4u) << store.output;
    for (const char* user : {"sender", "plain", "ruled"}) ASSERT_TRUE(RestLogin(user));
  }

  TWebAnswer PostJob(const std::string& user, const std::string& body, const std::string& method = "POST") {
    return RestSend(user, method, "json/dicomsend", body);
  }

  // The JSON body of a job. Values go in unescaped, which suits UIDs and IDs only. The UIDs a and
  // b become ["a","b"], and an empty list becomes [].
  static std::string Body(const std::string& receiver, const std::vector<std::string>& instances,
                          const std::vector<std::string>& series) {
    auto list = [](const std::vector<std::string>& uids) {
      std::string text;
      for (const auto& uid : uids) text += (text.empty() ? "\"" : ",\"") + uid + "\"";
      return "[" + text + "]";
    };
    return "{\"dataset\":{\"receiver\":\"" + receiver + "\",\"instanceuids\":" + list(instances) +
           ",\"seriesuids\":" + list(series) + "}}";
  }

  // Follows the job for up to 60 seconds and returns its last text; the progress figures met on
  // the way go to seen when it is given.
  std::string FinalText(const std::string& user, const std::string& id, std::vector<int>* seen = nullptr) {
    return JobText(user, "json/dicomsend/" + id, std::chrono::seconds(60), seen);
  }

  // A receiver `command(port)` at the port the rows name. When another
  // program took that port, the receiver listens on a new one and the rows
  // follow it over a restart of the server, whose sessions sign in again.
  std::unique_ptr<testsupport::TBackground> StartReceiver(const std::function<std::string(int port)>& command,
                                                          const std::string& output) {
    // StartListeningPeer may change rxPort_, so the port the rows still name is kept for the
    // comparison and the update below.
    const int named = rxPort_;
    auto receiver = testsupport::StartListeningPeer(rxPort_, command, output);
    if (!receiver) {
      // The caller gets a null pointer and has to assert on it, since a failure added here does
      // not end the test.
      ADD_FAILURE() << "the receiver does not listen\n" << testsupport::ReadFile(output);
      return receiver;
    }
    if (rxPort_ != named) {
      Stop();
      // Selecting by port moves all rows that share it: RX, and in the TLS test SECURE and NAMED
      // too. DEAF has a port of its own and stays.
      const TRun moved = Sql("update users set ipport = '" + std::to_string(rxPort_) + "' where ipport = '" +
                             std::to_string(named) + "';");
      EXPECT_EQ(moved.status, 0) << moved.output;
      Start(environment_);
      // EXPECT, not ASSERT: the fatal macros return without a value and do not compile in a
      // function that returns a pointer.
      for (const char* user : {"sender", "plain", "ruled"}) EXPECT_TRUE(RestLogin(user));
    }
    return receiver;
  }

  int rxPort_ = 0;
  testsupport::THeldPort deaf_;  // where nobody listens
  testsupport::TTestCertificate certificate_;
  // Kept as a member because each restart must pass it again, or the server would lose the test
  // certificate.
  std::vector<std::string> environment_;
  std::map<std::string, std::string> users_;
  // Node IDs by AE title. The same ID names the receiver in a request, appears in failure texts
  // and is the userid of the access rows.
  std::map<std::string, std::string> nodes_;
};

TEST_F(DicomSendProcess, SendsASeriesAndKeepsItsFinalStatus) {
  const std::string rx = dir_.Path() + "rx/";
  fs::create_directories(rx);
  // The command is built from the port handed in, not from rxPort_ beforehand, because the
  // receiver may end up on another port.
  auto storescp =
      StartReceiver([&](int port) { return "storescp -od " + rx + " -aet RX " + std::to_string(port); },
                    dir_.Path() + "rx.log");
  ASSERT_TRUE(storescp);

  const std::string id = JobId(PostJob("sender", Body(nodes_["RX"], {}, {kSeriesA})));
  // Upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
  EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))) << id;
  std::vector<int> seen;
  EXPECT_EQ(FinalText("sender", id, &seen), "Success: All instances sent.");
  // Polling can miss figures or see one twice, so seen must only follow this order, not equal it.
  // With 0, 33, 33, 100 the index goes 0, 3, 3, 6 and passes. With 66, 33 it stops at 4, then runs
  // to the end and fails. The second 0 allows a fall back from 1.
  const std::vector<int> order = {0, 1, 0, 33, 66, 99, 100};
  std::size_t at = 0;
  for (int figure : seen) {
    while (at < order.size() && order[at] != figure) ++at;
    EXPECT_LT(at, order.size()) << "unexpected progress " << figure;
  }

  // The received data sets are the stored ones.
  const std::vector<std::string> received = Files(rx);
  ASSERT_EQ(received.size(), 3u);
  std::vector<std::string> receivedDumps, storedDumps;
  for (const auto& f : received) receivedDumps.push_back(DatasetDump(f));
  for (const std::string& file : Files(dir_.Path() + "storage/")) {
    const std::string dump = DatasetDump(file);
    // The storage also holds the object of series B. The brackets dcmdump puts around a value make
    // this a match of the whole UID.
    if (dump.find(std::string("[") + kSeriesA + "]") != std::string::npos) storedDumps.push_back(dump);
  }
  ASSERT_EQ(storedDumps.size(), 3u);
  // Receiver and storage name their files differently, so path order does not pair them. Sorting
  // the dumps compares the two sets by content.
  std::sort(receivedDumps.begin(), receivedDumps.end());
  std::sort(storedDumps.begin(), storedDumps.end());
  EXPECT_EQ(receivedDumps, storedDumps);

  // The final status stays after the end (for the job registry's minute,
  // which its own tests pass with a moved clock).
  EXPECT_TRUE(RestGet("sender", "json/dicomsend/" + id).Has("Success: All instances sent."));

  // The access rows are read from the database only after the server has stopped.
  Stop();
  // Joining the three columns lets one search prove that the values stand in the same row. The row
  // is filed under the receiving node, not under the user who sent.
  TRun rows = Sql("select module || '/' || submodule || '/' || accesstype from accesslist where userid = '" +
                  nodes_["RX"] + "';");
  EXPECT_NE(rows.output.find("dicom/websend/3"), std::string::npos) << rows.output;
}

// Each block covers one way a job is refused or ends, and its trace names the case in a failure
// message.
TEST_F(DicomSendProcess, RightsBodiesRulesAndFailures) {
  {
    SCOPED_TRACE("no web_forward");
    for (const char* method : {"POST", "PUT"}) {
      TWebAnswer answer = PostJob("plain", Body(nodes_["RX"], {}, {kSeriesA}), method);
      EXPECT_EQ(answer.code, 401);
      EXPECT_TRUE(answer.Has("\"stat\":\"fail\"") && answer.Has("Missing user right: web_forward."))
          << answer.body;
    }
    EXPECT_EQ(RestGet("plain", "json/dicomsend/receivers").code, 401);
    // No job has this ID, yet the answer is 401: the missing right decides, not the unknown job.
    EXPECT_EQ(RestGet("plain", "json/dicomsend/1234").code, 401);
  }
  {
    SCOPED_TRACE("not JSON");
    // The object is cut off after the colon, so the parser fails before there is a receiver to
    // look up.
    TWebAnswer answer = PostJob("sender", "{\"dataset\":");
    EXPECT_EQ(answer.code, 500);
    EXPECT_TRUE(answer.Has("parse error")) << answer.body;
  }
  {
    SCOPED_TRACE("access rules");
    // The rule does not refuse the request itself: the job starts and gets an ID, and only its
    // final text tells that nothing was left to send.
    EXPECT_EQ(FinalText("ruled", JobId(PostJob("ruled", Body(nodes_["RX"], {}, {kSeriesA})))),
              "No instances to send!.");
    // Object 1 belongs to series A. Naming the instance directly must not get round the rule that
    // hides its series.
    EXPECT_EQ(
        FinalText("ruled", JobId(PostJob("ruled", Body(nodes_["RX"], {servertest::ObjectUID("1")}, {})))),
        "No instances to send!.");
  }
  {
    SCOPED_TRACE("nobody listens");
    EXPECT_EQ(
        FinalText("sender", JobId(PostJob("sender", Body(nodes_["DEAF"], {}, {kSeriesA})))),
        "Unable to connect or send data. Receiver: \"Loginname: DEAF, AETitle: DEAF, IP Address: 127.0.0.1, "
        "ID: " +
            nodes_["DEAF"] + ".\". Status message: Failure - Unable to process.");
  }
  // Where the Node peers cannot be set up, only this block is left out; the checks above still
  // count.
  if (testsupport::EnsureNodePeers()) {
    SCOPED_TRACE("duplicates");
    auto peer = StartReceiver(
        [](int port) {
          // 0111 is the DICOM status for a duplicate SOP instance. The job must count such an
          // answer as sent, because the receiver already has the object.
          return "node " + testsupport::NodePeersDir() + "store-status-scp.js " + std::to_string(port) +
                 " 0111";
        },
        dir_.Path() + "dup.log");
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->WaitForOutput("LISTENING"));
    EXPECT_EQ(FinalText("sender", JobId(PostJob("sender", Body(nodes_["RX"], {}, {kSeriesA})))),
              "Success: All instances sent.");
  }
}

TEST_F(DicomSendProcess, TLSReceiversAndIdentities) {
  // The two extra nodes are written straight into the database file, so the server stops first and
  // the sessions of SetUp are lost.
  Stop();
  {
    auto db = dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
    // Both nodes share the port of RX and differ in the last argument, which turns TLS on for
    // SECURE and off for NAMED.
    nodes_["SECURE"] = dbitest::AddNode(*db, "SECURE", "DICOMModality", rxPort_, 2, true);
    nodes_["NAMED"] = dbitest::AddNode(*db, "NAMED", "DICOMModality", rxPort_, 2, false);
    db->SetConnected(false);
  }
  Start(environment_);
  // Only sender posts jobs in this test, so it alone signs in again.
  for (const char* user : {"sender"}) ASSERT_TRUE(RestLogin(user));
  {
    SCOPED_TRACE("usetls t");
    const std::string rx = dir_.Path() + "secure/";
    fs::create_directories(rx);
    auto storescp = StartReceiver(
        [&](int port) {
          // +tls takes the key before the certificate. With -ic storescp does not check a
          // certificate of the sender, so the server needs none of its own.
          return "storescp +tls " + certificate_.keyFile + " " + certificate_.certFile + " -ic -od " + rx +
                 " -aet SECURE " + std::to_string(port);
        },
        dir_.Path() + "secure.log");
    ASSERT_TRUE(storescp);
    EXPECT_EQ(FinalText("sender", JobId(PostJob("sender", Body(nodes_["SECURE"], {}, {kSeriesA})))),
              "Success: All instances sent.");
    EXPECT_EQ(Files(rx).size(), 3u);
  }
  {
    SCOPED_TRACE("passcode without TLS");
    const std::string rx = dir_.Path() + "named/";
    fs::create_directories(rx);
    auto storescp = StartReceiver(
        [&](int port) { return "storescp -d -od " + rx + " -aet NAMED " + std::to_string(port); },
        dir_.Path() + "named.log");
    ASSERT_TRUE(storescp);
    // Series B has a single object, hence the one file expected below.
    EXPECT_EQ(FinalText("sender", JobId(PostJob("sender", Body(nodes_["NAMED"], {}, {kSeriesB})))),
              "Success: All instances sent.");
    EXPECT_EQ(Files(rx).size(), 1u);
    EXPECT_TRUE(
        WaitForLog("[RESTJSONSend] Receiver Loginname: NAMED, AETitle: NAMED, IP Address: 127.0.0.1, ID: " +
                   nodes_["NAMED"] + ". has no TLS: its user name is sent without passcode."))
        << Log();
    const std::string log = storescp->Output();
    EXPECT_NE(log.find("Authentication mode 1: Username"), std::string::npos) << log;
    EXPECT_NE(log.find("Username: [NAMED]"), std::string::npos) << log;
    // Mode 1 carries a user name alone, mode 2 a user name with passcode. Finding no mode 2 shows
    // that the passcode did not cross the unencrypted connection.
    EXPECT_EQ(log.find("Authentication mode 2"), std::string::npos) << log;
  }
}

}  // namespace
