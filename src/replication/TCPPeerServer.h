#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/TCPServer.h"
#include "platform/WorkerThread.h"
#include "replication/PeerPacket.h"

class TSslContext;
class TTlsClientSocket;
class TTCPPeerServerThrd;

/// Receives an answer packet on the outgoing client thread that read it;
/// the packet passes to the handler. An exception ends the handling of
/// that answer and closes the connection it came on.
using TPeerAnswerEvent = std::function<void(std::unique_ptr<TTCPPeerPacket> packet)>;
/// Receives a request packet on the connection thread that read it; the
/// packet passes to the handler, which answers through the thread. An
/// exception ends the connection without an answer.
using TPeerPacketEvent =
    std::function<void(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread)>;

/// How outgoing peer connections are made, shared by the clients of a pool.
struct TPeerClientSettings {
  /// Local address the connections come from ("" or "0.0.0.0": any), so
  /// that peers see the configured address.
  std::string BindAddress;
  /// Client TLS context (own CA, own certificate); nullptr: plain TCP.
  std::shared_ptr<TSslContext> TlsContext;
  /// Longest wait for connecting and for each read of an answer.
  std::int32_t Timeout = 6000;
  /// Receives Warnings about refused answers (level, text); may be empty.
  std::function<void(int, const std::string&)> Log;
};

/// One outgoing peer connection on a thread of its own (4 MiB stack): it
/// sends one request packet, reads exactly one answer from the same
/// connection and hands it to OnAnswer. A connection that worked stays
/// open for the next packet to the same host and port; every failure
/// closes it silently, and the request's sender then sees no answer.
class TTCPPeerClient : public TWorkerThread {
 public:
  static constexpr std::size_t kStackSize = 4 * 1024 * 1024;
  enum TState : std::int32_t { csNotConnected = 0, csConnected = 1, csFailed = 2 };

  TTCPPeerClient(TPeerClientSettings settings, TPeerAnswerEvent onAnswer);
  ~TTCPPeerClient() override;

  /// Takes the packet (clearing `packet`) for the thread to send to host
  /// and port. Raises EPeerDataException "Client is already sending data."
  /// while busy.
  void Send(const std::string& host, const std::string& port, std::unique_ptr<TTCPPeerPacket>& packet);
  std::string GetHost() const;
  std::string GetPort() const;
  bool IsBusy() const;
  TState State() const;

 protected:
  void Execute() override;
  virtual std::unique_ptr<TTCPPeerPacket> CreatePacket() { return std::make_unique<TTCPPeerPacket>(); }

 private:
  void DoSend();
  bool Connect(const std::string& host, const std::string& port);
  void Disconnect();

  const TPeerClientSettings settings_;
  const TPeerAnswerEvent onAnswer_;
  // Guards state_, busy_, host_, port_, signalled_ and pending_. Taken
  // after the pool's lock; never held across socket I/O.
  mutable std::mutex lock_;
  std::condition_variable_any event_;
  bool signalled_ = false;
  TState state_ = csNotConnected;
  bool busy_ = false;
  std::string host_;
  std::string port_;
  std::unique_ptr<TTCPPeerPacket> pending_;
  // Used by this thread only; the destructor aborts its blocking I/O under
  // socketLock_, which this thread holds whenever it closes the socket, so
  // that an abort never meets a handle number already reused.
  std::mutex socketLock_;
  std::unique_ptr<TTlsClientSocket> socket_;
  void CloseSocket();
};

/// The pool of outgoing peer connections: at most MaxClients (32) client
/// threads, each reused for the same host and port while idle.
class TTCPPeerClientList {
 public:
  static constexpr std::int32_t kMaxClients = 32;

  explicit TTCPPeerClientList(TPeerClientSettings settings = {});
  virtual ~TTCPPeerClientList();
  TTCPPeerClientList(const TTCPPeerClientList&) = delete;
  TTCPPeerClientList& operator=(const TTCPPeerClientList&) = delete;

  /// Set before the first Send.
  void SetOnAnswer(TPeerAnswerEvent handler) { onAnswer_ = std::move(handler); }
  /// Hands the packet to an idle client: one connected to host and port
  /// first, else any idle one, else a new one while fewer than MaxClients
  /// exist. True when a client took it (`packet` is then cleared); false
  /// when all are busy: the packet stays with the caller, which drops it.
  bool Send(const std::string& host, const std::string& port, std::unique_ptr<TTCPPeerPacket>& packet);
  std::int32_t MaxClients() const { return kMaxClients; }
  /// Clients made so far, and those busy now.
  std::int32_t ClientCount() const;
  std::int32_t BusyCount() const;

 protected:
  virtual std::unique_ptr<TTCPPeerClient> CreateClient();

 private:
  // Called with lock_ held.
  TTCPPeerClient* GetFreeClient(const std::string& host, const std::string& port);

  const TPeerClientSettings settings_;
  TPeerAnswerEvent onAnswer_;
  // Guards clients_; taken before a client's lock.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TTCPPeerClient>> clients_;
};

/// The connection thread of a peer listener: reads packet after packet
/// from one connection and hands each to OnPacket, which answers on the
/// same connection before the next one is read. A receive time-out keeps
/// the connection; a closed or reset one, or a body above the cap, ends it.
class TTCPPeerServerThrd : public TTCPServerThrd {
 public:
  /// `accepts` tells whether a source address may be served; `onPacket`
  /// handles the requests; `log` receives Warnings (level, text).
  TTCPPeerServerThrd(std::function<bool(const std::string&)> accepts, TPeerPacketEvent onPacket,
                     std::function<void(int, const std::string&)> log);
  ~TTCPPeerServerThrd() override;

  /// Writes the packet to the connection; the caller keeps it. False when
  /// the connection failed.
  bool SendPacket(TTCPPeerPacket& packet);
  /// A stop also shuts the connection down, so that a thread waiting for
  /// the next packet ends at once instead of at its receive time-out.
  void SetStopped() override;
  using TTCPServerThrd::GetLocalIP;
  using TTCPServerThrd::GetLocalPort;
  using TTCPServerThrd::GetRemoteIP;

 protected:
  void HandleConnection() override;
  virtual std::unique_ptr<TTCPPeerPacket> CreatePacket() { return std::make_unique<TTCPPeerPacket>(); }

 private:
  std::function<bool(const std::string&)> accepts_;
  TPeerPacketEvent onPacket_;
  std::function<void(int, const std::string&)> log_;
};

/// A listener for peer packets on the TCP server framework. Connections
/// from addresses that AcceptsPeer refuses are closed with a Warning.
class TTCPPeerServer : public TTCPServer {
 public:
  TTCPPeerServer();
  ~TTCPPeerServer() override;

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;
  /// With TLS on, a client that presents no certificate, or one that does
  /// not verify against the CA file or path, fails the handshake. Set
  /// before Start.
  void SetRequireClientCertificate(bool required) { requireClientCertificate_ = required; }
  bool InitSSLContext() override;

 protected:
  /// Handles one request; the base frees it.
  virtual void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread);
  /// Whether a connection from this source address is served; the base
  /// serves every address.
  virtual bool AcceptsPeer(const std::string& address);
  /// Log lines of the connection threads (1 information, 2 warning,
  /// 3 error, 4 debug); the base writes to the process log.
  virtual void LogLine(int level, const std::string& text);

 private:
  bool requireClientCertificate_ = false;
};
