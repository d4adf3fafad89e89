// The notifications of the running server, received by a dcmjs-dimse
// subscriber and checked with dcmdump, as an administrator would see them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/PeerCertificate.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// AddParty writes this role id into the row of each party it inserts, whatever the user type.
constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.57.1";
// An instance availability notification leaves 2 seconds (not 10) after
// the last instance of its series.
constexpr const char* kQuickWaits = "<Tuning NotifierQuietTime=\"2000\"/>";

using servertest::Count;

// Pads the number with leading zeros to the 40 characters of an id, so 3 becomes 39 zeros and a 3.
// The server prints the same text in its log, where the tests look for it.
std::string PartyID(int n) {
  const std::string text = std::to_string(n);
  return std::string(40 - text.size(), '0') + text;
}

// The lines of the subscriber's output that start with "REQUEST ".
std::vector<std::string> Requests(const std::string& output) {
  // The search works on a snapshot of a file the subscriber may still be writing.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = output.find("REQUEST ", at)) != std::string::npos) {
    const std::size_t end = output.find('\n', at);
    // A last line without its newline may be half written. It is left out, so a caller never
    // splits a request whose file name is still incomplete; the next poll finds it whole.
    if (end == std::string::npos) break;
    lines.push_back(output.substr(at, end - at));
    at = end;
  }
  return lines;
}

// Field `n` (from 0) of a blank-separated line.
std::string Field(const std::string& line, int n) {
  // Skips n blanks and returns what lies before the next one. For "a b c" and n = 1 the start
  // moves from 0 to 2, the next blank is at 3, and the result is "b".
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    start = line.find(' ', start);
    // A line with too few fields gives an empty string, which then fails the caller's comparison
    // instead of throwing.
    if (start == std::string::npos) return {};
    ++start;
  }
  const std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Fixture for a real server process and a Node subscriber. The order in a test matters: StartPeer
// first, because it finds the port, then AddParty with that port, then Start. The subscriber's
// text output in peer.txt is how the tests learn what arrived and in which files the received
// datasets lie.
class NotifierProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    // A skip returns from SetUp at once and the test body does not run, but gtest still calls
    // TearDown. TearDown must therefore cope with a server that was never started and a null
    // peer_.
    if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is not installed");
    std::filesystem::create_directories(dir_.Path() + "received");
    // port_ goes in by address and is read inside the callback, so the configuration holds the
    // port that is current when the callback runs.
    ListenOn({&port_}, [this] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port_) +
                  "\"/></Dicom>" + kQuickWaits);
    });
    // Parties go in before the first start.
    PlaceDatabase();
  }

  // The server stops before its subscriber goes away, so it does not run on with a vanished
  // receiver during the shutdown.
  void TearDown() override {
    Stop();
    peer_.reset();
  }

  // A party with a DICOM address and its subscriptions.
  void AddParty(int id, const std::string& aeTitle, const std::string& userType, int port,
                const std::vector<std::string>& notifications, int authType = 0, bool tls = false,
                const std::string& login = "") {
    // The password column holds the SHA-1 of "SALT" followed by the login name. The TLS test
    // computes the same value to recognise the passcode, so the two must change together.
    std::string sql =
        "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, ipport, usetls, "
        "dicomauthtype, usertype, roleid, status) values ('" +
        PartyID(id) + "', '" + login + "', '" + SHA1Hex("SALT" + login) + "', 'SALT', '" + aeTitle +
        "', '127.0.0.1', '" + std::to_string(port) + "', '" + (tls ? "t" : "f") + "', " +
        std::to_string(authType) + ", '" + userType + "', '" + kModalityRole + "', 1);\n";
    int n = 0;
    for (const std::string& transaction : notifications) {
      // Subscription ids derive from the party id: the first subscription of party 2 gets 201, the
      // second 202. They stay distinct between parties as long as a party has fewer than 100
      // subscriptions.
      sql += "insert into usernotify (id, userid, iheid) values ('" + PartyID(id * 100 + ++n) + "', '" +
             PartyID(id) + "', '" + transaction + "');\n";
    }
    const TRun run = Sql(sql);
    // A failed assertion here leaves only this helper. The test is marked as failed but its body
    // goes on.
    ASSERT_EQ(run.status, 0) << run.output;
  }

  // The subscriber on `port`, picked when 0 and moved when taken.
  void StartPeer(int& port, const std::string& tlsArgs = "") {
    // The command is built anew for each port tried, and port is a reference, so after the call
    // the caller's variable holds the port to put into the parties' rows.
    peer_ = testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "node " + testsupport::NodePeersDir() + "nservice-scp.js " + std::to_string(p) + " " +
                 dir_.Path() + "received " + tlsArgs;
        },
        dir_.Path() + "peer.txt");
    ASSERT_TRUE(peer_) << PeerOutput();
  }

  // Reads the file afresh on each call, so two calls can differ. Take one copy where several
  // checks must agree on the same state.
  std::string PeerOutput() { return ReadFile(dir_.Path() + "peer.txt"); }

  // Counts the requests since the subscriber started, not since the last call, and is content with
  // more than asked for. A test that has seen one request and expects two more waits for 3.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return WaitUntil([&] { return Requests(PeerOutput()).size() >= count; }, limit);
  }

  // +L prints long values in full and -Un keeps UIDs as numbers. With names in place of well-known
  // UIDs the "[1.2.840...]" patterns of the tests would not match.
  std::string Dump(const std::string& file) { return Shell("dcmdump +L -Un " + file).output; }

  std::string File(const std::string& n, const std::string& series) {
    return servertest::WriteCTObject(dir_.Path() + "in/", n, series, kStudy);
  }

  // Port of the server under test, 0 until ListenOn has run.
  int port_ = 0;
  // Null until StartPeer has succeeded.
  std::unique_ptr<testsupport::TBackground> peer_;
};

// Follows one series from storage to notification, then a receiver that cannot be reached, two
// series in one transfer, and a late instance of a series already announced.
TEST_F(NotifierProcess, InstanceAvailabilityIsSentPerSeriesAQuietTimeAfterItsLastInstance) {
  int scpPort = 0;
  StartPeer(scpPort);
  const testsupport::THeldPort held;  // nobody listens there
  const int closedPort = held.Port();
  // The sender of the objects is a party too, but has no subscription and so receives nothing.
  AddParty(1, "MOD", "DICOMModality", 104, {});
  AddParty(2, "IAN1", "DICOMModality", scpPort, {"RAD-49"});
  AddParty(3, "CLOSED", "DICOMModality", closedPort, {"RAD-49"}, 0, false, "closednode");
  Start();

  // The notifier starts after the file store and before the listeners.
  const std::string log = Log();
  const std::size_t activated = log.find("Activated user notifier.");
  ASSERT_NE(activated, std::string::npos);
  EXPECT_LT(log.find("Activated storage."), activated);
  EXPECT_GT(log.find("Activated dicom server."), activated);

  const std::string s1 = "1.2.826.0.1.3680043.2.1125.57.101";
  const TRun stored =
      servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", {File("1", s1), File("2", s1), File("3", s1)});
  ASSERT_EQ(stored.status, 0) << stored.output;
  // Measured from the end of the whole transfer, a little after the last instance came in. The
  // lower bound is therefore 1.5 seconds and not the full 2.
  const auto afterStore = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitForRequests(1)) << PeerOutput() << Log();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - afterStore).count();
  EXPECT_GE(waited, 1.5);
  // The upper bound lies below the 10 seconds that apply without the setting, so passing also
  // shows that NotifierQuietTime was read.
  EXPECT_LE(waited, 6.0);

  // In a request line field 2 is the operation, 3 the SOP class, 4 the SOP instance and 5 the file
  // with the received dataset.
  const std::string first = Requests(PeerOutput())[0];
  EXPECT_EQ(Field(first, 2), "create");
  EXPECT_EQ(Field(first, 3), "1.2.840.10008.5.1.4.33");
  const std::string dump = Dump(Field(first, 5));
  EXPECT_NE(dump.find("(0008,0016) UI [1.2.840.10008.5.1.4.33]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(0020,000d) UI [" + std::string(kStudy) + "]"), std::string::npos) << dump;
  // One referenced series sequence, one series UID and one referenced SOP sequence, with three
  // availability entries below: the three instances share a single series item.
  EXPECT_EQ(Count(dump, "(0008,1115) SQ"), 1u) << dump;
  EXPECT_EQ(Count(dump, "(0020,000e) UI [" + s1 + "]"), 1u) << dump;
  EXPECT_EQ(Count(dump, "(0008,1199) SQ"), 1u) << dump;
  EXPECT_EQ(Count(dump, "(0008,0056) CS [ONLINE]"), 3u) << dump;
  EXPECT_EQ(Count(dump, "(0008,0054) AE [ARCHIVE]"), 3u) << dump;
  // The closing bracket ends the match, so a longer UID that begins with the same digits is not
  // taken for this one.
  const std::size_t uid1 = dump.find(servertest::ObjectUID("1") + "]");
  const std::size_t uid2 = dump.find(servertest::ObjectUID("2") + "]");
  const std::size_t uid3 = dump.find(servertest::ObjectUID("3") + "]");
  EXPECT_TRUE(uid1 != std::string::npos && uid1 < uid2 && uid2 < uid3) << dump;
  EXPECT_EQ(Field(first, 4), [&] {
    // The searched text is 16 characters long, so the UID starts at at + 16. With at = 100 and the
    // closing bracket at 121, the value is the 5 characters from 116.
    const std::size_t at = dump.find("(0008,0018) UI [");
    return dump.substr(at + 16, dump.find(']', at) - at - 16);
  }()) << "the request's instance is the notification's";

  // The closed port: logged and blocked for a minute (its end is passed
  // with a moved clock in the notifier's own tests).
  ASSERT_TRUE(WaitForLog("[UserNotifier] Blocking user " + PartyID(3) + " for 60 seconds.")) << Log();
  EXPECT_EQ(Count(Log(),
                  "[UserNotifier] [TInstanceAvailableThread] Unable to connect. Receiver: Loginname: "
                  "closednode, AETitle: CLOSED"),
            1u);
  // Both subscribers were still reachable when the job was made, hence 2 receivers. The line
  // appears once because the three instances joined the same job.
  EXPECT_EQ(Count(Log(), "[Instance Available] added 2 Receivers."), 1u);

  // Two series stored together, within the minute: two notifications, and
  // none for the blocked party.
  const std::string s2 = "1.2.826.0.1.3680043.2.1125.57.102";
  const std::string s3 = "1.2.826.0.1.3680043.2.1125.57.103";
  ASSERT_EQ(
      servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", {File("4", s2), File("5", s3), File("6", s2)})
          .status,
      0);
  ASSERT_TRUE(WaitForRequests(3)) << PeerOutput();
  // The order in which the two notifications arrive is not fixed, so each is reduced to a label
  // with its instance count and the labels are sorted. Files 4 and 6 give "s2:2", file 5 gives
  // "s3:1".
  std::vector<std::string> series;
  for (int i = 1; i <= 2; ++i) {
    const std::string d = Dump(Field(Requests(PeerOutput())[static_cast<std::size_t>(i)], 5));
    series.push_back(Count(d, s2) == 1 ? "s2:" + std::to_string(Count(d, "[ONLINE]"))
                                       : "s3:" + std::to_string(Count(d, "[ONLINE]")));
  }
  std::sort(series.begin(), series.end());
  EXPECT_EQ(series, (std::vector<std::string>{"s2:2", "s3:1"}));
  // One receiver in each of the two new jobs: the blocked party is left out when the job is made,
  // not only when it is sent.
  EXPECT_EQ(Count(Log(), "[Instance Available] added 1 Receivers."), 2u);

  // An instance of the first series, long after its notification: a new
  // job with a new notification UID.
  ASSERT_EQ(servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", {File("7", s1)}).status, 0);
  ASSERT_TRUE(WaitForRequests(4)) << PeerOutput();
  const std::string fourth = Requests(PeerOutput())[3];
  EXPECT_NE(Field(fourth, 4), Field(first, 4));
  // One instance only: the new notification does not repeat the three already announced.
  EXPECT_EQ(Count(Dump(Field(fourth, 5)), "[ONLINE]"), 1u);
  EXPECT_EQ(Requests(PeerOutput()).size(), 4u) << "one notification per series and job";
}

// The performing station named in the dataset decides the transaction, not the caller: all steps
// are sent by MODA, and only PerformedStationAETitle changes.
TEST_F(NotifierProcess, ProcedureStepsAreForwardedByTheKindOfThePerformingNode) {
  int scpPort = 0;
  StartPeer(scpPort);
  AddParty(1, "MODA", "DICOMModality", 104, {});
  AddParty(2, "PHYS", "Physician", 104, {});
  AddParty(3, "HL7N", "HL7Application", 104, {});
  // One AE title per transaction, all on the same port. The called AE title of an association then
  // tells which subscription caused it.
  AddParty(4, "SUB6", "DICOMModality", scpPort, {"RAD-6"});
  AddParty(5, "SUB7", "DICOMModality", scpPort, {"RAD-7"});
  AddParty(6, "SUB20", "DICOMModality", scpPort, {"RAD-20"});
  AddParty(7, "SUB21", "DICOMModality", scpPort, {"RAD-21"});
  AddParty(8, "SUB42", "DICOMModality", scpPort, {"RAD-42"});
  Start();

  const std::string mpps = "1.2.840.10008.3.1.2.3.3";
  // Creates a step and completes it in one run of the client, so each call should cause two
  // forwarded requests, or none for an HL7 application.
  auto send = [&](const std::string& station, const std::string& step) {
    const std::string body =
        R"("PatientName": "Doe^Jane", "PatientID": "M1", "PerformedStationAETitle": ")" + station +
        R"(", "ScheduledStepAttributesSequence": [{"StudyInstanceUID": "1.2.826.0.1.3680043.2.1125.63.9"}])";
    const std::string requests = R"([{"op": "create", "sopClass": ")" + mpps + R"(", "sopInstance": ")" +
                                 step + R"(", "elements": {)" + body +
                                 R"(, "PerformedProcedureStepStatus": "IN PROGRESS"}},)" +
                                 R"({"op": "set", "sopClass": ")" + mpps + R"(", "sopInstance": ")" + step +
                                 R"(", "elements": {"PerformedProcedureStepStatus": "COMPLETED"}}])";
    WriteFile(dir_.Path() + "requests.json", requests);
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 60 node nservice-scu.js 127.0.0.1 " +
              std::to_string(port_) + " MODA ARCHIVE " + dir_.Path() + "requests.json");
    // Index 0 is the answer to the create, index 1 the answer to the set.
    EXPECT_EQ(testsupport::NServiceStatus(run.output, 0), "0000") << run.output;
    EXPECT_EQ(testsupport::NServiceStatus(run.output, 1), "0000") << run.output;
  };

  // A step of an HL7 application goes to nobody; the later ones show that
  // nothing of it was on its way.
  send("HL7N", "1.2.826.0.1.3680043.2.1125.64.1");
  send("MODA", "1.2.826.0.1.3680043.2.1125.64.2");
  // Waiting here before the next step is sent keeps the output in a known order: both requests for
  // 64.2 come before those for 64.3.
  ASSERT_TRUE(WaitForRequests(2)) << PeerOutput() << Log();
  send("PHYS", "1.2.826.0.1.3680043.2.1125.64.3");
  ASSERT_TRUE(WaitForRequests(4)) << PeerOutput() << Log();

  const std::string output = PeerOutput();
  const std::vector<std::string> requests = Requests(output);
  // Three steps sent six messages, and the two of the HL7 application are missing from the output.
  ASSERT_EQ(requests.size(), 4u) << output;
  struct Expected {
    const char* kind;
    const char* step;
  } expected[] = {{"create", "64.2"}, {"set", "64.2"}, {"create", "64.3"}, {"set", "64.3"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Field(requests[i], 2), expected[i].kind);
    EXPECT_EQ(Field(requests[i], 3), mpps);
    EXPECT_EQ(Field(requests[i], 4), std::string("1.2.826.0.1.3680043.2.1125.") + expected[i].step);
  }
  // Each request went to the subscriber of its transaction (the called AE).
  std::vector<std::string> called;
  std::size_t at = 0;
  while ((at = output.find("ASSOCIATION ", at)) != std::string::npos) {
    // Field 1 of an association line is the calling AE title and field 2 the called one.
    called.push_back(Field(output.substr(at, output.find('\n', at) - at), 2));
    ++at;
  }
  // The modality's create and set went out as RAD-6 and RAD-7, the physician's as RAD-20 and
  // RAD-21, each over an association of its own.
  EXPECT_EQ(called, (std::vector<std::string>{"SUB6", "SUB7", "SUB20", "SUB21"}));
  const std::string created = Dump(Field(requests[0], 5));
  EXPECT_NE(created.find("(0010,0010) PN [Doe^Jane]"), std::string::npos) << created;
  EXPECT_NE(created.find("(0040,0252) CS [IN PROGRESS]"), std::string::npos) << created;
  const std::string completed = Dump(Field(requests[1], 5));
  EXPECT_NE(completed.find("(0040,0252) CS [COMPLETED]"), std::string::npos) << completed;

  // A general purpose performed step reaches the "RAD-42" subscriber.
  const std::string gppps = "1.2.840.10008.5.1.4.32.3";
  WriteFile(
      dir_.Path() + "gp.json",
      R"([{"op": "create", "sopClass": ")" + gppps +
          R"(", "sopInstance": "1.2.826.0.1.3680043.2.1125.65.1", "elements": {"SOPInstanceUID": "1.2.826.0.1.3680043.2.1125.65.1", "TransactionUID": "1.2.826.0.1.3680043.2.1125.65.2", "PatientID": "GP-1", "RETIRED_GeneralPurposePerformedProcedureStepStatus": "IN PROGRESS"}}])");
  const TRun gp =
      Shell("cd " + testsupport::NodePeersDir() + " && timeout 60 node nservice-scu.js 127.0.0.1 " +
            std::to_string(port_) + " MODA ARCHIVE " + dir_.Path() + "gp.json");
  ASSERT_EQ(testsupport::NServiceStatus(gp.output, 0), "0000") << gp.output << Log();
  ASSERT_TRUE(WaitForRequests(5)) << PeerOutput() << Log();
  const std::string fifth = Requests(PeerOutput())[4];
  EXPECT_EQ(Field(fifth, 2), "create");
  EXPECT_EQ(Field(fifth, 3), gppps);
  EXPECT_NE(PeerOutput().find("ASSOCIATION ARCHIVE SUB42"), std::string::npos);
}

// Both subscribers ask for identity type 2, user name with passcode. The one without TLS is
// downgraded to type 1, the user name alone, and is still notified.
TEST_F(NotifierProcess, SubscribersWithPasswordsGetTheirIdentityOnlyOverTLS) {
  const std::string certs = dir_.Path() + "certs/";
  const TRun made = testsupport::MakePeerCertificate(certs, "NotifyCA");
  ASSERT_EQ(made.status, 0) << made.output;
  int tlsPort = 0;
  int plainPort = 0;
  // The key and certificate arguments are what sets this subscriber apart from the plain one
  // started below.
  StartPeer(tlsPort, certs + "peer.key " + certs + "peer.pem");
  // This peer writes to its own plain.txt. WaitForRequests reads only peer.txt, so its requests
  // are waited for separately.
  auto plainPeer = testsupport::StartListeningPeer(
      plainPort,
      [&](int p) {
        return "node " + testsupport::NodePeersDir() + "nservice-scp.js " + std::to_string(p) + " " +
               dir_.Path() + "received";
      },
      dir_.Path() + "plain.txt");
  ASSERT_TRUE(plainPeer);
  AddParty(1, "MOD", "DICOMModality", 104, {});
  AddParty(2, "IANTLS", "DICOMModality", tlsPort, {"RAD-49"}, 2, true, "tlsuser");
  AddParty(3, "IANPLAIN", "DICOMModality", plainPort, {"RAD-49"}, 2, false, "plainuser");
  // The server trusts the test CA for its outgoing TLS connections.
  Start({"SSL_CERT_FILE=" + certs + "ca.pem"});

  ASSERT_EQ(
      servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", {File("1", "1.2.826.0.1.3680043.2.1125.57.201")})
          .status,
      0);
  ASSERT_TRUE(WaitForRequests(1)) << PeerOutput() << Log();
  ASSERT_TRUE(WaitUntil([&] { return Requests(ReadFile(dir_.Path() + "plain.txt")).size() == 1; }))
      << ReadFile(dir_.Path() + "plain.txt");
  // The passcode is the salted hash exactly as AddParty stored it, not the password itself.
  EXPECT_NE(PeerOutput().find("ASSOCIATION ARCHIVE IANTLS 2 tlsuser " + SHA1Hex("SALTtlsuser")),
            std::string::npos)
      << PeerOutput();
  // The 1 is the identity type actually sent, and the dash stands where the other subscriber shows
  // its passcode.
  EXPECT_NE(ReadFile(dir_.Path() + "plain.txt").find("ASSOCIATION ARCHIVE IANPLAIN 1 plainuser -"),
            std::string::npos)
      << ReadFile(dir_.Path() + "plain.txt");
  EXPECT_TRUE(
      WaitForLog("has no TLS: its user name is sent without passcode. Receiver: Loginname: plainuser"));
}

}  // namespace
