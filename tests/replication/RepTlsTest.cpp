// Replication over TLS: engines of one CA talk, a client certificate of
// another CA and a plain engine get nothing from a TLS engine.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/LocalDatabase.h"
#include "platform/SslContext.h"
#include "platform/TlsClientSocket.h"
#include "replication/RepCommunication.h"
#include "support/PeerCertificate.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kC = "127.0.0.4";  // TLS, group CA
constexpr const char* kD = "127.0.0.5";  // TLS, group CA
constexpr const char* kE = "127.0.0.6";  // TLS, certificate of another CA
constexpr const char* kF = "127.0.0.7";  // plain
constexpr const char* kPort = "6598";

struct TTlsFiles {
  std::string CA;
  std::string Certificate;
  std::string Key;
};

struct TEngine {
  // `clockShift` (days) moves the engine's UTC clock.
  TEngine(const std::string& address, const std::vector<std::string>& peers, const TTlsFiles* tls,
          double clockShift = 0.0)
      : db(2) {
    if (clockShift != 0.0) comm.SetUtcClock([clockShift] { return RowTimestampNow() + clockShift; });
    comm.SetBindAddress(address);
    comm.SetPort(kPort);
    comm.SetLocalDatabase(&db.LocalDatabase());
    comm.SetLogTarget(&log);
    comm.SetPeerAddresses(peers);
    comm.SetReceiveTimeout(2000);
    comm.SetClientTimeout(2000);
    if (tls) {
      comm.SetUseSSL(true);
      comm.SetCAFile(tls->CA);
      comm.SetCertificateFile(tls->Certificate);
      comm.SetKeyFile(tls->Key);
    }
    comm.SetActive(true);
  }
  ~TEngine() { comm.SetActive(false); }

  dbitest::TTestDatabase db;
  dbitest::TMemoryLog log;
  TRepCommunication comm;
};

// Sends a request and waits for one answer; the answer's body, or nothing.
std::optional<std::string> Ask(TEngine& from, const std::string& to, std::uint8_t operation,
                               TMemoryStream* body, std::int32_t timeout = 3000) {
  TRepRequestManager& manager = from.comm.RequestManager();
  TBlockingRequest* request = manager.NewRequest(timeout, operation);
  from.comm.Server()->SendRequest(to, kPort, operation, static_cast<std::uint32_t>(request->ID()), body);
  std::optional<std::string> answer;
  if (request->Wait(1)) answer = std::string(request->GetAnswer(0)->Data().View());
  manager.RemoveRequest(request);
  return answer;
}

class RepTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TTempDir();
    const std::string group = dir_->Path() + "group/";
    const std::string other = dir_->Path() + "other/";
    ASSERT_EQ(testsupport::Shell("mkdir -p " + group + " " + other).status, 0);
    const testsupport::TRun made = testsupport::MakePeerCertificate(group, "ReplicationCA", {kC, kD});
    ASSERT_EQ(made.status, 0) << made.output;
    const testsupport::TRun madeOther = testsupport::MakePeerCertificate(other, "OtherCA", {kE});
    ASSERT_EQ(madeOther.status, 0) << madeOther.output;
    const TTlsFiles groupFiles{group + "ca.pem", group + "peer.pem", group + "peer.key"};
    // E trusts the group's CA but presents a certificate of its own CA.
    const TTlsFiles otherFiles{group + "ca.pem", other + "peer.pem", other + "peer.key"};
    c_ = new TEngine(kC, {kD}, &groupFiles);
    // D's clock runs five seconds ahead, so that its offset is never 0.
    d_ = new TEngine(kD, {kC, kE, kF}, &groupFiles, 5.0 / 86400.0);
    e_ = new TEngine(kE, {kD}, &otherFiles);
    f_ = new TEngine(kF, {kD}, nullptr);
  }

  static void TearDownTestSuite() {
    delete c_;
    delete d_;
    delete e_;
    delete f_;
    c_ = d_ = e_ = f_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(f_ && f_->comm.Active()) << "the engines did not start"; }

  static testsupport::TTempDir* dir_;
  static TEngine* c_;
  static TEngine* d_;
  static TEngine* e_;
  static TEngine* f_;
};

testsupport::TTempDir* RepTlsTest::dir_ = nullptr;
TEngine* RepTlsTest::c_ = nullptr;
TEngine* RepTlsTest::d_ = nullptr;
TEngine* RepTlsTest::e_ = nullptr;
TEngine* RepTlsTest::f_ = nullptr;

TEST_F(RepTlsTest, EnginesOfOneCAAnswerEveryOperation) {
  TCustomLocalDatabase& dDb = d_->db.LocalDatabase();
  std::unique_ptr<TRepDataset> row = dDb.NewDataset("USERS");
  row->GetItem(0).SetAsString(dDb.NewHash());
  row->FindItem("loginname")->SetAsString("tls-user");
  row->GetItem(2).SetAsDateTime(RowTimestampNow());
  row->CalcHash();
  const std::string id = row->GetItem(0).GetAsString();

  auto strings = [](std::vector<std::string> values, int leadingByte = -1) {
    auto body = std::make_unique<TMemoryStream>();
    if (leadingByte >= 0) WritePeerByte(*body, static_cast<std::uint8_t>(leadingByte));
    for (const std::string& value : values) WritePeerString(*body, value);
    return body;
  };
  auto change = strings({"USERS"}, TRepTCPServer::ckInsert);
  row->SaveToStream(*change);
  struct TCase {
    const char* name;
    std::uint8_t operation;
    std::unique_ptr<TMemoryStream> body;
  };
  TCase cases[] = {
      {"node list", TRepTCPServer::opNodeList, nullptr},
      {"ping", TRepTCPServer::opPing, nullptr},
      {"structure", TRepTCPServer::opStructure, nullptr},
      {"hash node", TRepTCPServer::opHashNode, strings({"USERS", ""})},
      {"change", TRepTCPServer::opChange, std::move(change)},
      {"row triples", TRepTCPServer::opRowTriples, strings({"USERS", id.substr(0, 2)})},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Ask(*c_, kD, c.operation, c.body.get()).has_value());
  }
  EXPECT_EQ(d_->db.QueryValue("select loginname from users where id = '" + id + "'"), "tls-user");

  // Row fetch: the row comes back into C.
  TMemoryStream fetch;
  WritePeerByte(fetch, TRepTCPServer::ckInsert);
  WritePeerString(fetch, "USERS");
  WritePeerDWord(fetch, 1);
  WritePeerString(fetch, id);
  c_->comm.Server()->SendRequest(kD, kPort, TRepTCPServer::opRows, 0, &fetch);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return c_->db.QueryValue("select loginname from users where id = '" + id + "'") == "tls-user"; },
      10s));

  // Time: D is active for C after the ping, so its offset is kept.
  TMemoryStream time;
  WritePeerDateTime(time, c_->comm.UtcNow());
  c_->comm.Server()->SendRequest(kD, kPort, TRepTCPServer::opTime, 0, &time);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (const TRepNode& node : c_->comm.ActiveNodes()) {
          if (node.IP == kD && node.TimeDiff * 86400.0 > 4.9) return true;
        }
        return false;
      },
      10s));
}

TEST_F(RepTlsTest, ClientCertificateOfAnotherCAIsRefused) {
  EXPECT_FALSE(Ask(*e_, kD, TRepTCPServer::opPing, nullptr, 1000).has_value());
  EXPECT_TRUE(e_->comm.ActiveNodes().empty());
}

TEST_F(RepTlsTest, ClientWithoutCertificateIsRefused) {
  // The group's CA is trusted, so the client would accept D; it presents
  // no certificate of its own.
  std::string errorText;
  std::shared_ptr<TSslContext> context(
      TSslContext::CreateClient(dir_->Path() + "group/ca.pem", "", "", "", errorText));
  ASSERT_NE(context, nullptr) << errorText;
  TTlsClientSocket socket;
  socket.SetContext(context);
  ASSERT_TRUE(socket.Connect(kD, kPort, 2000, kC));
  // Under TLS 1.3 the server's refusal may come only after the client's
  // side of the handshake has ended; either way no answer arrives.
  if (socket.StartTls(kD, 2000)) {
    TTCPPeerPacket ping;
    ping.SetOperation(TRepTCPServer::opPing);
    ping.SetRequestID(1);
    TMemoryStream out;
    ping.Write(out);
    socket.SendBuffer(out.View().data(), static_cast<int>(out.GetSize()));
    char header[11];
    EXPECT_NE(socket.RecvBufferEx(header, sizeof header, 2000), 11);
  }
}

TEST_F(RepTlsTest, PlainEngineGetsNothingFromATlsEngine) {
  EXPECT_FALSE(Ask(*f_, kD, TRepTCPServer::opPing, nullptr, 1000).has_value());
  EXPECT_TRUE(f_->comm.ActiveNodes().empty());
  // Nor does the TLS engine hear from the plain one.
  EXPECT_FALSE(Ask(*d_, kF, TRepTCPServer::opPing, nullptr, 1000).has_value());
}

}  // namespace
