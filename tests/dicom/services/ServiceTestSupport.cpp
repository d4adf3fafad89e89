/*
 * Lets service tests run outside programs against a running control and watch what they do.
 * Programs started in the background are followed by polling, either their port or their output
 * file, with a time limit. The storage peer updates its counts in server callbacks and hands them
 * out under the same mutex. The fixture writes the extra right and the node SCU before it starts
 * the control; its later calls build on that node's ID and the control's port.
 */
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "archive/SessionInfo.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace servicetest {

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick an unused port at bind; getsockname below reads back which one.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool WaitForListener(int port, int seconds) {
  // A program started in the background tells nothing when it listens.
  return testsupport::WaitUntil(
      [&] {
        // Each attempt takes a new socket, because the state of a socket is unspecified after a
        // failed connect.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
      },
      std::chrono::seconds(seconds));
}

// With exec the shell becomes the command instead of waiting for it, so Running() tells about the
// program itself.
TBackground::TBackground(const std::string& command, const std::string& outputFile)
    : child_(testsupport::StartProgram({"/bin/sh", "-c", "exec " + command}, outputFile)),
      outputFile_(outputFile) {}

TBackground::~TBackground() = default;

std::string TBackground::Output() const {
  // A file that can't be read counts as empty output, so WaitForOutput goes on polling instead of
  // throwing.
  try {
    return testsupport::ReadFile(outputFile_);
  } catch (const std::exception&) {
    return {};
  }
}

bool TBackground::WaitForOutput(const std::string& text, int seconds) {
  // The program tells nothing but its output; look until it appears or the
  // program ended.
  const bool found =
      testsupport::WaitUntil([&] { return Output().find(text) != std::string::npos || !child_->Running(); },
                             std::chrono::seconds(seconds));
  // The wait also ends when the program exits, so the text is looked up once more: output written
  // just before the end still counts, an end without it gives false.
  return found && Output().find(text) != std::string::npos;
}

TStoreSink::TStoreSink() {
  server_.SetBindAddress("127.0.0.1");
  server_.SetPort("0");
  server_.SetAETitle("SINK");
  server_.SetOnAssociate([this](TDULThrd&) {
    std::scoped_lock lock(mutex_);
    // The new association is counted before the comparison: with one open and a maximum of 1, both
    // become 2.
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

// Stopped before any member goes: the callbacks use the mutex and the counts, which are declared
// after server_ and so are destroyed before it.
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
  // The update fails when the node has no such setting yet; only then is one added, so a test may
  // set the same option repeatedly.
  if (!DB().UpdateUserSetting(nodeID_, "extuser", name, value)) {
    EXPECT_TRUE(DB().AddUserSetting(nodeID_, "extuser", name, value));
  }
  // The session cache would otherwise keep the options it loaded earlier.
  GlobalSessionCache().ReloadUserSession(nodeID_);
}

controltest::TRun TServiceFixture::Tool(const std::string& tool, const std::string& args) {
  return controltest::Shell("timeout 120 " + tool + " -aet SCU -aec ARCHIVE " + args + " 127.0.0.1 " +
                            std::to_string(Port()));
}

int TServiceFixture::AccessRows(const std::string& subModule) {
  return std::stoi(
      Database().QueryValue("select count(*) from accesslist where submodule = '" + subModule + "'"));
}

}  // namespace servicetest
