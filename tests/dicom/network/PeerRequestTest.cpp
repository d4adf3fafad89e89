// Association requests of real DICOM peers (the DCMTK tools), captured by a
// listener on the server framework and read back by the codec.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dicom/network/DULCommon.h"
#include "net/SslAndTCPBlockSocket.h"
#include "net/TCPServer.h"
#include "platform/Stream.h"
#include "support/TempDir.h"

namespace {

// The first PDU of each connection, answered by an A-ASSOCIATE-RJ so that
// the tool ends at once.
class TCapture {
 public:
  // Holds one PDU: a newer one replaces any that was not taken.
  void Put(std::string pdu) {
    std::scoped_lock lock(mutex_);
    pdu_ = std::move(pdu);
  }
  // Empties the slot as it reads, so a later capture cannot pick up the request of an earlier tool
  // run.
  std::optional<std::string> Take() {
    std::scoped_lock lock(mutex_);
    return std::exchange(pdu_, std::nullopt);
  }

 private:
  std::mutex mutex_;  // guards pdu_
  std::optional<std::string> pdu_;
};

class TCaptureThrd : public TTCPServerThrd {
 public:
  explicit TCaptureThrd(TCapture& capture) : capture_(capture) {}

 protected:
  // Runs on the server's side for one connection: reads the 6-byte header, then as many body bytes
  // as its big-endian length says. A short read returns without storing anything, which the test
  // later sees as a missing request.
  void HandleConnection() override {
    TSslAndTCPBlockSocket* socket = Socket();
    std::string pdu(6, '\0');
    if (socket->RecvBufferEx(pdu.data(), 6, 10000) != 6) return;
    std::uint32_t length = 0;
    for (int i = 2; i < 6; ++i)
      length = length << 8 | static_cast<unsigned char>(pdu[static_cast<std::size_t>(i)]);
    pdu.resize(6 + length);
    if (socket->RecvBufferEx(pdu.data() + 6, static_cast<int>(length), 10000) != static_cast<int>(length))
      return;
    // Stored before the rejection goes out. The tool ends on that answer and the test then takes
    // the PDU at once, so the reverse order could find the slot still empty.
    capture_.Put(pdu);
    TMemoryStream reject;
    TDULCommon::WriteAssociateRJ(1, 1, 6, reject);
    socket->SendBuffer(reject.Bytes().data(), static_cast<int>(reject.GetSize()));
  }

 private:
  // Not owned: the slot lives in the server object, which has to outlast its connection threads.
  TCapture& capture_;
};

class TCaptureServer : public TTCPServer {
 public:
  // Every connection thread gets the same slot, so the tools have to run one after the other.
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int) override {
    return std::make_unique<TCaptureThrd>(capture_);
  }
  TCapture& Capture() { return capture_; }

 private:
  TCapture capture_;
};

struct TReadRequest {
  std::string called, calling;
  TRQPresantationContextList contexts;
  TUserInfo info;
};

class PeerRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port; GetListenPort tells which one when the command line
    // is built.
    server_.SetPort("0");
    ASSERT_TRUE(server_.Start());
  }
  // Stops the server while the slot that its threads write to still exists.
  void TearDown() override { server_.Stop(); }

  // Runs a DCMTK tool against the listener and reads the request it sent.
  std::unique_ptr<TReadRequest> Capture(const std::string& tool, const std::string& options,
                                        const std::string& files = "") {
    // The timeout command keeps a hanging tool from blocking the test run. The options reach the
    // shell as given, so callers quote whatever needs quoting.
    std::string command = "timeout 30 " + tool + " -aet A -aec B " + options + " 127.0.0.1 " +
                          std::to_string(server_.GetListenPort()) + " " + files + " >/dev/null 2>&1";
    // Blocks until the tool has exited, by which time its request, if one arrived whole, is in the
    // slot.
    int rc = std::system(command.c_str());
    (void)rc;  // the tool fails on the rejection
    std::optional<std::string> pdu = server_.Capture().Take();
    if (!pdu) {
      ADD_FAILURE() << "no request from " << tool;
      return nullptr;
    }
    EXPECT_EQ(static_cast<unsigned char>((*pdu)[0]), ptAssociateRQ);
    auto request = std::make_unique<TReadRequest>();
    // The codec reads the body without the PDU header. The view points into pdu, which outlives
    // the call.
    TMemoryStream body(std::string_view(*pdu).substr(6));
    codec_.ReadAssociateRQ(body, request->contexts, request->info, request->called, request->calling);
    return request;
  }

  TCaptureServer server_;
  // A member rather than a local of Capture, because reading a request leaves the application
  // context name in it for the test to check.
  TDULCommon codec_;
};

TEST_F(PeerRequestTest, EchoRequest) {
  auto request = Capture("echoscu", "");
  ASSERT_TRUE(request);
  // The called title comes from -aec and the calling one from -aet; distinct values would reveal a
  // swap.
  EXPECT_EQ(request->called, "B");
  EXPECT_EQ(request->calling, "A");
  EXPECT_EQ(codec_.GetApplicationContextName(), "1.2.840.10008.3.1.1.1");
  ASSERT_EQ(request->contexts.GetCount(), 1u);
  const TRQPresantationContext& context = request->contexts.GetItem(0);
  EXPECT_EQ(context.ID, 1);
  EXPECT_EQ(context.AbstractSyntax, "1.2.840.10008.1.1");
  ASSERT_FALSE(context.TransferSyntaxes.empty());
  EXPECT_EQ(context.TransferSyntaxes[0], "1.2.840.10008.1.2");
  EXPECT_EQ(request->info.MaxLength, 16384u);
  EXPECT_FALSE(request->info.ImplementationClassUID.empty());
  EXPECT_EQ(request->info.IdentityType, uitNone);
}

TEST_F(PeerRequestTest, StoreRequestWithUserNameAndPasscode) {
  testsupport::TTempDir dir;
  testsupport::WriteFile(
      dir.Path() + "ct.dump",
      "(0008,0016) UI =CTImageStorage\n(0008,0018) UI [1.2.3.4.5]\n(0010,0010) PN [Test]\n");
  // The single quotes keep the directory path in one piece when the shell splits the command.
  std::string make = "dump2dcm '" + dir.Path() + "ct.dump' '" + dir.Path() + "ct.dcm' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto request = Capture("storescu", "--user u --password p", "'" + dir.Path() + "ct.dcm'");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->info.IdentityType, uitUserNameAndPasscode);
  EXPECT_EQ(request->info.IdentityPrimaryField, "u");
  EXPECT_EQ(request->info.IdentitySecondaryField, "p");
  // The CT class may stand anywhere among the proposed contexts, so the loop gathers a match over
  // them all.
  bool proposesCT = false;
  for (std::size_t i = 0; i < request->contexts.GetCount(); ++i) {
    proposesCT |= request->contexts.GetItem(i).AbstractSyntax == "1.2.840.10008.5.1.4.1.1.2";
  }
  EXPECT_TRUE(proposesCT);
}

TEST_F(PeerRequestTest, GetRequestWithRoleSelections) {
  auto request = Capture("getscu", "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID=1.2.3");
  ASSERT_TRUE(request);
  // Without this check an empty list would skip the loop and its expectations.
  ASSERT_GT(request->info.SubItems.GetCount(), 0u);
  for (std::size_t i = 0; i < request->info.SubItems.GetCount(); ++i) {
    SCOPED_TRACE(i);
    // The cast yields null for any other kind of sub-item, and the assertion after it stops the
    // test before the pointer is used.
    const auto* role = dynamic_cast<const TRoleSubItem*>(&request->info.SubItems.GetItem(i));
    ASSERT_NE(role, nullptr);
    EXPECT_EQ(role->ItemType, 0x54);
    EXPECT_FALSE(role->SOPClassUID.empty());
    EXPECT_TRUE(role->SCPRole);
  }
  // More contexts than role items means that at least one context was proposed without a role item
  // of its own.
  EXPECT_GT(request->contexts.GetCount(), request->info.SubItems.GetCount());
}

}  // namespace
