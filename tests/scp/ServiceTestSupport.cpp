/*
 * Helpers for tests that talk to the archive over real DICOM connections. One is a loopback
 * storage server whose callbacks count objects and associations under a mutex shared with the
 * test's getters. The other is a fixture that writes a right and a node to the database, starts
 * the control, and then runs DCMTK tools or a Node script against its port. Node options changed
 * after the start are followed by a reload of that node's cached session.
 */
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/TempDir.h"

namespace servicetest {

TStoreSink::TStoreSink() {
  server_.SetBindAddress("127.0.0.1");
  // Port 0 lets the system pick a free port, so the real number can be read only after Start().
  server_.SetPort("0");
  server_.SetAETitle("SINK");
  server_.SetOnAssociate([this](TDULThrd&) {
    std::scoped_lock lock(mutex_);
    // The peak never falls: with two open it becomes 2 and stays 2 when one is released.
    maxActive_ = std::max(maxActive_, ++active_);
    return csConnected;
  });
  server_.SetOnRelease([this](TDULThrd&) {
    std::scoped_lock lock(mutex_);
    --active_;
    return true;
  });
  server_.SetOnStore([this](TDicomThrd&, THugeStream&) {
    std::scoped_lock lock(mutex_);
    ++stored_;
    return DSSuccess;
  });
  EXPECT_TRUE(server_.Start());
  port_ = server_.GetListenPort();
}

// Stops while the mutex and counts still exist: they are declared after server_, so they are
// destroyed before it, and the callbacks use them.
TStoreSink::~TStoreSink() { server_.Stop(); }

int TStoreSink::Stored() {
  std::scoped_lock lock(mutex_);
  return stored_;
}

int TStoreSink::MaxActive() {
  std::scoped_lock lock(mutex_);
  return maxActive_;
}

TServiceFixture::TServiceFixture() {
  // The Modality role reads the RIS and writes everywhere; reading the
  // archive is added here.
  auto relation = DB().NewDataset("relrolesrights");
  relation->FindItem("roleid")->SetAsString(controltest::kModalityRole);
  relation->FindItem("rightid")->SetAsString("84ACED1685D9683A0E57DF474363DD15989B7BD7");  // pacs_fullread
  EXPECT_TRUE(DB().InsertDataset("relrolesrights", *relation));
  nodeID_ = AddNode("SCU", "127.0.0.1");
  Start();
}

bool TServiceFixture::AddDestination(const std::string& aeTitle, int port) {
  TUserDetails node;
  node.AETitle = aeTitle;
  node.IPAddress = "127.0.0.1";
  node.IPPort = std::to_string(port);
  node.RoleID = controltest::kModalityRole;
  node.UserType = "DICOMModality";
  node.Status = 1;
  node.LoginName = "dest-" + aeTitle;
  return DB().AddUser(node, {}, {});
}

void TServiceFixture::SetNodeOption(const std::string& name, const std::string& value) {
  // A row is added only when the update reports false.
  if (!DB().UpdateUserSetting(nodeID_, "extuser", name, value)) {
    EXPECT_TRUE(DB().AddUserSetting(nodeID_, "extuser", name, value));
  }
  GlobalSessionCache().ReloadUserSession(nodeID_);
}

controltest::TRun TServiceFixture::Tool(const std::string& tool, const std::string& args) {
  // A hung tool is ended after 120 s with exit status 124, so a status check fails instead of the
  // run blocking.
  return controltest::Shell("timeout 120 " + tool + " -aet SCU -aec ARCHIVE " + args + " 127.0.0.1 " +
                            std::to_string(Port()));
}

std::string TServiceFixture::NService(const std::string& requestsJson) {
  testsupport::EnsureNodePeers();
  const std::string file = Dir() + "requests.json";
  testsupport::WriteFile(file, requestsJson);
  // The peer starts with none of this process's descriptors (Shell sees to
  // it): while a child holds the open database files, the database refuses
  // every new connection, and a failed write replaces its connection.
  return controltest::Shell("cd " + testsupport::NodePeersDir() +
                            " && timeout 60 node nservice-scu.js 127.0.0.1 " + std::to_string(Port()) +
                            " SCU ARCHIVE " + file)
      .output;
}

int TServiceFixture::AccessRows(const std::string& subModule) {
  return std::stoi(
      Database().QueryValue("select count(*) from accesslist where submodule = '" + subModule + "'"));
}

}  // namespace servicetest
