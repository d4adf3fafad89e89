// Hanging protocols through the listening instance: stored by storescu,
// found, moved to storescp and got, driven by dcmjs-dimse.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/TempDir.h"

namespace {

using controltest::Shell;
using controltest::TRun;
using servicetest::TServiceFixture;

// Each test starts without a hanging protocol right and calls Grant for what it needs, so a
// refusal and the later success can be seen in one run. Protocols enter as files from MakeProtocol
// sent by storescu, or as JSON keys through Query, which also sends the find, move and get
// requests. Results are read back from the text the peers print, from the hanginprotoc table and
// from the control's log.
constexpr const char* kReadHangProtRight = "97F27658631A89B372513CAECF4AFC0C94431285";
constexpr const char* kWriteHangProtRight = "CC4948B9E8EFD0BBA7F658AFEE4F02403E2765FF";
constexpr const char* kFindClass = "1.2.840.10008.5.1.4.38.2";
constexpr const char* kMoveClass = "1.2.840.10008.5.1.4.38.3";
constexpr const char* kGetClass = "1.2.840.10008.5.1.4.38.4";
constexpr const char* kUidRoot = "1.2.826.0.1.3680043.2.1125.78.";

// The sections refer to each other by name: Default names the context list HangingProtocols, which
// pairs the storage class with the syntax list Uncompressed. The storescp command below also
// passes Default after the file name, so a renamed profile has to change in both places.
constexpr const char* kStoreSCPProfile = R"([[TransferSyntaxes]]
[Uncompressed]
TransferSyntax1 = LocalEndianExplicit
TransferSyntax2 = OppositeEndianExplicit
TransferSyntax3 = LittleEndianImplicit

[[PresentationContexts]]
[HangingProtocols]
PresentationContext1 = 1.2.840.10008.5.1.4.38.1\Uncompressed

[[Profiles]]
[Default]
PresentationContexts = HangingProtocols
)";

// The npm peers, installed once for every test process.
std::string PeersDir() {
  testsupport::EnsureNodePeers();
  return testsupport::NodePeersDir();
}

// The search resumes one character after each hit, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The last response line of query-scu.js.
std::string LastResponse(const std::string& out) {
  const auto at = out.rfind("RESPONSE ");
  // Without any response the answer is empty, so a check on it fails instead of throwing. When the
  // line has no line break, substr cuts the huge length down to the end of the text.
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

class HangingProtocolsTest : public ::testing::Test {
 protected:
  // Adds the right to the role the test node holds. A failed ASSERT here leaves only Grant, not
  // the calling test.
  void Grant(const char* right) {
    auto relation = fx_.DB().NewDataset("relrolesrights");
    relation->FindItem("roleid")->SetAsString(controltest::kModalityRole);
    relation->FindItem("rightid")->SetAsString(right);
    ASSERT_TRUE(fx_.DB().InsertDataset("relrolesrights", *relation));
    // The node's session is cached, so the new row is followed by a reload for the right to take
    // effect in the running instance.
    GlobalSessionCache().ReloadUserSession(fx_.NodeID());
  }

  // A hanging protocol file made by dump2dcm; without `uid` it has no SOP
  // Instance UID.
  std::string MakeProtocol(const std::string& name, const std::string& uid) {
    std::string dump = "(0008,0016) UI [1.2.840.10008.5.1.4.38.1]\n";
    if (!uid.empty()) dump += "(0008,0018) UI [" + uid + "]\n";
    dump += "(0072,0002) SH [" + name +
            "]\n(0072,0004) LO [Chest two views]\n(0072,0006) CS [SITE]\n(0072,0008) LO [Tester]\n"
            "(0072,000a) DT [20240102030405]\n(0072,0014) US 1\n(0072,0100) US 1\n";
    // The name is also the file name, so two protocols of one test need different names or the
    // second overwrites the first.
    const std::string base = fx_.Dir() + name;
    testsupport::WriteFile(base + ".txt", dump);
    EXPECT_EQ(Shell("dump2dcm -g +te " + base + ".txt " + base + ".dcm").status, 0);
    return base + ".dcm";
  }

  // The keys stand in single quotes so that the double quotes of the JSON survive the shell; they
  // must hold no apostrophe themselves. The destination comes last and may therefore be empty. The
  // exit status is dropped: callers judge by the printed responses, and the timeout ends a peer
  // that hangs.
  std::string Query(const std::string& op, const char* sopClass, const std::string& keys,
                    const std::string& destination = "") {
    return Shell("cd " + PeersDir() + " && timeout 60 node query-scu.js 127.0.0.1 " +
                 std::to_string(fx_.Port()) + " SCU ARCHIVE " + op + " " + sopClass + " '" + keys + "' " +
                 destination)
        .output;
  }

  std::string Rows(const std::string& sql) { return fx_.Database().QueryValue(sql); }

  TServiceFixture fx_;
};

TEST_F(HangingProtocolsTest, StoredOncePerInstanceAndOnlyWithTheRight) {
  const std::string first = MakeProtocol("CHEST", std::string(kUidRoot) + "1");
  // With -R storescu proposes only the presentation contexts its files need. This first store has
  // to come before Grant, as it shows the refusal.
  TRun run = fx_.StoreSCU("SCU", "ARCHIVE", "-R", {first});
  EXPECT_NE(run.output.find("Refused: OutOfResources"), std::string::npos) << run.output;
  EXPECT_TRUE(
      controltest::TControlFixture::Logged("[DicomControl] HangingProtStorage - Missing user right."));
  EXPECT_EQ(Rows("select count(*) from hanginprotoc"), "0");

  Grant(kWriteHangProtRight);
  // The second round sends the same SOP Instance UID. It is answered with success as well, but the
  // table still has one row and the access log one entry.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    run = fx_.StoreSCU("SCU", "ARCHIVE", "-R", {first});
    EXPECT_NE(run.output.find("Received Store Response (Success)"), std::string::npos) << run.output;
  }
  EXPECT_EQ(Rows("select count(*) from hanginprotoc"), "1");
  EXPECT_EQ(Rows("select dcm720002 from hanginprotoc"), "CHEST");
  EXPECT_EQ(fx_.AccessRows("hangprotcreate"), 1);
}

TEST_F(HangingProtocolsTest, FindMoveAndGet) {
  Grant(kWriteHangProtRight);
  const std::vector<std::string> files = {MakeProtocol("CHEST", std::string(kUidRoot) + "11"),
                                          MakeProtocol("KNEE", std::string(kUidRoot) + "12")};
  TRun run = fx_.StoreSCU("SCU", "ARCHIVE", "-R", files);
  ASSERT_EQ(Count(run.output, "Received Store Response (Success)"), 2) << run.output;

  // Reading needs a right of its own.
  std::string out = Query("find", kFindClass, R"({"SOPInstanceUID": "", "HangingProtocolName": ""})");
  EXPECT_NE(LastResponse(out).find("RESPONSE C000"), std::string::npos) << out;
  Grant(kReadHangProtRight);

  // An empty key matches everything, so only the name narrows the search: one of the two
  // protocols, the one whose UID ends in 12.
  out = Query("find", kFindClass, R"({"SOPInstanceUID": "", "HangingProtocolName": "KNEE"})");
  EXPECT_EQ(Count(out, "RESPONSE FF00"), 1) << out;
  EXPECT_NE(out.find(std::string(kUidRoot) + "12"), std::string::npos) << out;
  EXPECT_NE(LastResponse(out).find("RESPONSE 0000"), std::string::npos) << out;

  // Move: one association per protocol, one pending response between.
  const std::string received = fx_.Dir() + "received/";
  std::filesystem::create_directories(received);
  // storescp takes hanging protocols only when its profile lists them.
  testsupport::WriteFile(fx_.Dir() + "hp.cfg", kStoreSCPProfile);
  {
    // The destination listens before its row names its port.
    int port = 0;
    auto listening = testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "storescp -v -xf " + fx_.Dir() + "hp.cfg Default -od " + received + " -aet DEST " +
                 std::to_string(p);
        },
        fx_.Dir() + "storescp.log");
    ASSERT_TRUE(listening) << testsupport::ReadFile(fx_.Dir() + "storescp.log");
    testsupport::TBackground& scp = *listening;
    ASSERT_TRUE(fx_.AddDestination("DEST", port));
    out = Query("move", kMoveClass, R"({"SOPInstanceUID": ""})", "DEST");
    // The numbers after the status are remaining, completed and failed, then a fourth that stays 0
    // here. With two protocols the pending response reads 1 1 0 and the final one 0 2 0.
    EXPECT_EQ(Count(out, "RESPONSE FF00 1 1 0 0"), 1) << out;
    EXPECT_EQ(LastResponse(out).substr(0, 24), "RESPONSE 0000 0 2 0 0 nu") << out;
    // storescp is a process of its own and its output can lag behind the move's answer, so the
    // test waits before it counts associations.
    EXPECT_TRUE(scp.WaitForOutput("Association Release")) << scp.Output();
    EXPECT_EQ(Count(scp.Output(), "Association Acknowledged"), 2) << scp.Output();
  }
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(received), std::filesystem::directory_iterator()), 2);

  out = Query("move", kMoveClass, R"({"SOPInstanceUID": ""})", "NOWHERE");
  EXPECT_NE(LastResponse(out).find("RESPONSE A801"), std::string::npos) << out;

  // Get: the node proposed no storage context, so every sub-operation fails.
  out = Query("get", kGetClass, R"({"SOPInstanceUID": ""})");
  EXPECT_EQ(Count(out, "RESPONSE FF00"), 1) << out;
  EXPECT_EQ(LastResponse(out).substr(0, 21), "RESPONSE B000 0 0 2 0") << out;
}

TEST_F(HangingProtocolsTest, AProtocolWithoutInstanceUIDGetsOneInItsRowAndCannotBeSent) {
  Grant(kWriteHangProtRight);
  Grant(kReadHangProtRight);
  // The object is sent as JSON keys, so its SOP Instance UID can simply be left out.
  std::string out = Query("store", "1.2.840.10008.5.1.4.38.1",
                          R"({"SOPClassUID": "1.2.840.10008.5.1.4.38.1", "HangingProtocolName": "NOUID"})");
  ASSERT_NE(LastResponse(out).find("RESPONSE 0000"), std::string::npos) << out;
  const std::string uid = Rows("select dcm080018 from hanginprotoc");
  EXPECT_GT(uid.size(), 10u) << uid;
  EXPECT_NE(uid, "<none>");

  out = Query("get", kGetClass, R"({"HangingProtocolName": "NOUID"})");
  // The row is found by name, yet its one sub-operation counts as failed: the UID made for the row
  // does not make the stored object sendable.
  EXPECT_EQ(LastResponse(out).substr(0, 21), "RESPONSE B000 0 0 1 0") << out;
  EXPECT_TRUE(controltest::TControlFixture::Logged("lacks its SOP class or instance UID"));
}

}  // namespace
