/*
 * Provides the two ends the network tests talk through: echo connection threads for the server, a
 * plain client, generated TLS files and a one-shot TLS client. The server asks GetServerThread for
 * a thread, and that TEchoThrd then handles one connection per HandleConnection call, returning
 * when the connection should end. Threads and contexts report into the counters of their
 * TEchoServer by reference, which is how tests observe events that no reply shows. Both clients
 * connect through ConnectLoopback, where -1 stands for a failed connection.
 */
#include "NetTestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "net/SslAndTCPBlockSocket.h"

namespace nettest {

namespace {

class TTagContext final : public TConnectionContext {
 public:
  TTagContext(std::string tag, TEchoCounters& counters) : tag_(std::move(tag)), counters_(counters) {}
  // Counting in the destructor shows a test exactly when the connection lets go of its context.
  ~TTagContext() override { ++counters_.contextsDestroyed; }
  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
  TEchoCounters& counters_;
};

class TEchoThrd : public TTCPServerThrd {
 public:
  TEchoThrd(int index, TEchoMode mode, TEchoCounters& counters)
      : index_(index), mode_(mode), counters_(counters) {}

 protected:
  void InitConnection() override { ++counters_.inits; }
  void DoneConnection() override {
    // Counted before dones, so a test that has seen dones rise can read this counter without
    // waiting again.
    if (Context() != nullptr) ++counters_.donesWithContext;
    ++counters_.dones;
  }

  void HandleConnection() override {
    // Raised before the first receive, so a test can wait for it even in Stubborn mode, where no
    // reply is ever sent.
    ++counters_.handled;
    TSslAndTCPBlockSocket* socket = Socket();
    if (mode_ == TEchoMode::Stubborn) {
      socket->RecvString(60000);
      return;
    }
    auto idleSince = std::chrono::steady_clock::now();
    while (!GetStopFlag()) {
      // Short receives of 50 ms bring the loop back to the stop flag often; the idle time is
      // therefore added up across them through idleSince.
      std::string line = socket->RecvString(50);
      int error = socket->GetLastError();
      auto now = std::chrono::steady_clock::now();
      if (error == kSocketTimeout) {
        // With a time-out of 250 this ends the connection after about five empty receives.
        // GetTimeout is read anew, so a changed value counts at the next one.
        if (now - idleSince >= std::chrono::milliseconds(GetTimeout())) return;
        continue;
      }
      if (error != 0) return;
      idleSince = now;
      if (line == "who") {
        line = std::to_string(index_) + " " + GetRemoteIP() + " " + std::to_string(GetTimeout());
      } else if (line.starts_with("set ")) {
        SetContext(std::make_unique<TTagContext>(line.substr(4), counters_));
        line = "ok";
      } else if (line == "get") {
        const auto* context = ContextAs<TTagContext>();
        line = context != nullptr ? context->Tag() : "none";
      }
      socket->SendString(line + "\n");
    }
  }

 private:
  int index_;
  TEchoMode mode_;
  TEchoCounters& counters_;
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // An ended or broken connection also makes poll return above 0, and the recv that follows then
  // reports it.
  return ::poll(&p, 1, timeoutMs) > 0;
}

}  // namespace

TEchoServer::~TEchoServer() = default;

std::unique_ptr<TBlockSocketServerThrd> TEchoServer::GetServerThread(int index) {
  return std::make_unique<TEchoThrd>(index, mode_, counters_);
}

TTestClient::TTestClient(int port) : fd_(ConnectLoopback(port)) {}

TTestClient::~TTestClient() { Close(); }

void TTestClient::Send(const std::string& bytes) {
  ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string TTestClient::ReadLine(int timeoutMs) {
  std::string line;
  char c;
  // Reading single bytes leaves whatever follows the LF in the socket for the next call, so no
  // buffer is kept. The time-out applies to each byte, not to the whole line.
  while (WaitReadable(fd_, timeoutMs) && ::recv(fd_, &c, 1, 0) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

bool TTestClient::SeesEof(int timeoutMs) {
  char buf[256];
  // Data still queued ahead of the end is read and dropped, and the time-out starts again after
  // each piece.
  while (WaitReadable(fd_, timeoutMs)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // orderly close or reset
  }
  return false;
}

void TTestClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor from closing the number a second time after an explicit Close, when it
  // may already belong to another descriptor.
  fd_ = -1;
}

const TTlsMaterial& TTlsMaterial::Get() {
  static TTlsMaterial material;
  return material;
}

TTlsMaterial::TTlsMaterial() {
  // The order matters: the CA files come before the certificates they sign, each request before
  // its signing, and ca1.pem before the folder that copies it.
  const char* steps[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca1.key -out ca1.pem -days 2 -subj /CN=TestCA1",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca2.key -out ca2.pem -days 2 -subj /CN=TestCA2",
      "openssl req -newkey rsa:2048 -keyout server.key -passout pass:secret -out server.csr -subj "
      "/CN=localhost",
      "openssl x509 -req -in server.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out server.pem -days 2",
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key",
      "openssl req -newkey rsa:2048 -nodes -keyout client1.key -out client1.csr -subj /CN=client1",
      "openssl x509 -req -in client1.csr -CA ca1.pem -CAkey ca1.key -CAcreateserial -out client1.pem -days 2",
      "openssl req -newkey rsa:2048 -nodes -keyout client2.key -out client2.csr -subj /CN=client2",
      "openssl x509 -req -in client2.csr -CA ca2.pem -CAkey ca2.key -CAcreateserial -out client2.pem -days 2",
      "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out dh.pem",
      "mkdir capath && cp ca1.pem capath/ && openssl rehash capath",
  };
  for (const char* step : steps) {
    // Each std::system call starts its own shell, so the change of folder has to be part of every
    // command.
    std::string command = "cd '" + dir_.Path() + "' && " + step + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "TLS material step failed: " << step;
  }
}

std::string TlsPing(int port, const TTlsClientOptions& options) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (options.dheOnly) {
    // The cipher list does not govern TLS 1.3 suites, so without this cap the handshake could
    // settle on TLS 1.3 and bypass the DHE choice.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DHE-RSA-AES128-GCM-SHA256");
  }
  if (!options.certificate.empty()) {
    SSL_CTX_use_certificate_file(ctx, options.certificate.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx, options.key.c_str(), SSL_FILETYPE_PEM);
  }
  std::string reply;
  int fd = ConnectLoopback(port);
  // A silent server makes the handshake or read fail after 5 seconds instead of hanging the test.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Under TLS 1.3 a refused client certificate shows only at the first read.
  if (fd >= 0 && SSL_connect(ssl) == 1 && SSL_write(ssl, "ping\n", 5) == 5) {
    char c = 0;
    while (SSL_read(ssl, &c, 1) == 1 && c != '\n') reply += c;
    // A failed read leaves c at the last byte received, so anything but LF here means an
    // unfinished line, which is dropped.
    if (c != '\n') reply.clear();
  }
  SSL_free(ssl);
  // SSL_free does not close a descriptor given through SSL_set_fd, so it is closed here.
  if (fd >= 0) ::close(fd);
  SSL_CTX_free(ctx);
  return reply;
}

}  // namespace nettest
