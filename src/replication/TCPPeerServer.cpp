/*
 * Carries replication packets between servers over TCP, optionally with TLS, in both directions.
 * On the outgoing side a pool hands each packet to an idle client, whose thread connects if
 * needed, sends it, reads one answer and passes that to the answer handler. On the incoming side a
 * connection thread checks the source address, then loops over header, body and packet handler.
 * Both sides read the fixed-size header first, check the announced length, and then receive the
 * body in pieces. Lock order in the pool is pool first, then client, and no client lock is held
 * during socket I/O.
 */
#include "replication/TCPPeerServer.h"

#include <algorithm>

#include "host/Log.h"
#include "net/SslAndTCPBlockSocket.h"
#include "platform/SslContext.h"
#include "platform/TlsClientSocket.h"

namespace {

// Bodies are received in pieces of at most this size into a stream that
// grows with them: memory follows the bytes that arrived, not the length a
// peer announced.
constexpr std::size_t kReceiveChunk = 1024 * 1024;

// Receives exactly `length` body bytes into `body` (emptied first). False
// with the socket's last error set when the connection fails or a wait
// runs out.
bool ReceiveBody(TTCPBlockSocket& socket, TMemoryStream& body, std::uint32_t length, int timeoutMs) {
  body.Clear();
  std::size_t received = 0;
  while (received < length) {
    // A body of 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB; the stream grows before each piece,
    // so the pointer passed below has room for it.
    const std::size_t chunk = std::min<std::size_t>(kReceiveChunk, length - received);
    body.SetSize(static_cast<std::int64_t>(received + chunk));
    const int got = socket.RecvBufferEx(body.Bytes().data() + received, static_cast<int>(chunk), timeoutMs);
    received += static_cast<std::size_t>(std::max(got, 0));
    // A negative result turns into a huge unsigned number here and so also counts as a short read.
    // The stream is then cut back to the bytes that really arrived.
    if (static_cast<std::size_t>(got) != chunk) {
      body.SetSize(static_cast<std::int64_t>(received));
      return false;
    }
  }
  body.SetPosition(0);
  return true;
}

// Header and body are serialised into one buffer and go out in a single call, so a packet counts
// as sent when the full size was taken and the socket reports no error.
bool SendWhole(TTCPBlockSocket& socket, TTCPPeerPacket& packet) {
  TMemoryStream out;
  packet.Write(out);
  const int size = static_cast<int>(out.GetSize());
  return socket.SendBuffer(out.View().data(), size) == size && socket.GetLastError() == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TTCPPeerClient

TTCPPeerClient::TTCPPeerClient(TPeerClientSettings settings, TPeerAnswerEvent onAnswer)
    : TWorkerThread("RepPeerClient", kStackSize),
      settings_(std::move(settings)),
      onAnswer_(std::move(onAnswer)),
      socket_(std::make_unique<TTlsClientSocket>()) {
  socket_->SetContext(settings_.TlsContext);
  Resume();
}

// The order matters: the terminate flag is set before the thread is woken, the abort breaks off a
// blocking connect or read, and the final close waits until the thread has ended and no longer
// uses the socket.
TTCPPeerClient::~TTCPPeerClient() {
  Terminate();
  {
    std::scoped_lock lock(lock_);
    event_.notify_all();
  }
  {
    std::scoped_lock lock(socketLock_);
    socket_->Abort();
  }
  WaitFor();
  socket_->Close();
}

void TTCPPeerClient::CloseSocket() {
  std::scoped_lock lock(socketLock_);
  socket_->Close();
}

void TTCPPeerClient::Send(const std::string& host, const std::string& port,
                          std::unique_ptr<TTCPPeerPacket>& packet) {
  std::scoped_lock lock(lock_);
  // Both checks come before any change, so after an exception the packet still belongs to the
  // caller and the exchange under way is untouched.
  if (busy_) throw EPeerDataException("Client is already sending data.");
  if (pending_) throw EPeerDataException("Data not nil.");
  busy_ = true;
  // Another peer: the thread closes the old connection before it connects.
  if (state_ == csConnected && (host != host_ || port != port_)) state_ = csNotConnected;
  host_ = host;
  port_ = port;
  pending_ = std::move(packet);
  // The flag keeps the request even if the thread is not waiting yet; a notification alone would
  // be lost then.
  signalled_ = true;
  event_.notify_all();
}

std::string TTCPPeerClient::GetHost() const {
  std::scoped_lock lock(lock_);
  return host_;
}

std::string TTCPPeerClient::GetPort() const {
  std::scoped_lock lock(lock_);
  return port_;
}

bool TTCPPeerClient::IsBusy() const {
  std::scoped_lock lock(lock_);
  return busy_;
}

TTCPPeerClient::TState TTCPPeerClient::State() const {
  std::scoped_lock lock(lock_);
  return state_;
}

void TTCPPeerClient::Execute() {
  while (!Terminated()) {
    {
      std::unique_lock lock(lock_);
      // False means a stop was requested with nothing signalled; the loop condition then ends the
      // thread.
      if (!event_.wait(lock, StopToken(), [this] { return signalled_; })) continue;
      signalled_ = false;
    }
    try {
      DoSend();
    } catch (...) {
      // A failed exchange or a refused answer: the connection is not
      // trusted any further. The sender sees no answer.
      Disconnect();
    }
    // Freed outside the lock; the client is idle again whatever happened.
    std::unique_ptr<TTCPPeerPacket> done;
    // Declared after the packet holder, so the lock is released first and the packet is destroyed
    // after it. Clearing the packet and the busy flag under one lock means an idle client has no
    // packet left over.
    std::scoped_lock lock(lock_);
    done = std::move(pending_);
    busy_ = false;
  }
}

bool TTCPPeerClient::Connect(const std::string& host, const std::string& port) {
  CloseSocket();
  // The destructor sets the flag before it aborts. If its abort came before the close above, this
  // check still stops a new connection from being started.
  if (Terminated()) return false;
  socket_->SetNoDelay(true);  // one request, one answer: no Nagle delay
  const std::string bind = settings_.BindAddress == "0.0.0.0" ? std::string() : settings_.BindAddress;
  bool connected = socket_->Connect(host, port, settings_.Timeout, bind);
  if (connected && settings_.TlsContext) connected = socket_->StartTls(host, settings_.Timeout);
  if (connected) socket_->Purge();
  return connected;
}

// The state lock is released before the socket lock is taken, so the two are not nested.
void TTCPPeerClient::Disconnect() {
  {
    std::scoped_lock lock(lock_);
    state_ = csNotConnected;
  }
  CloseSocket();
}

// Runs one request and answer on the client thread. Each failure disconnects and returns without
// calling the answer handler. Host and port are copied under the lock; they cannot change during
// the exchange, because Send refuses while the client is busy.
void TTCPPeerClient::DoSend() {
  std::string host;
  std::string port;
  TState state;
  TTCPPeerPacket* packet = nullptr;
  {
    std::scoped_lock lock(lock_);
    host = host_;
    port = port_;
    state = state_;
    packet = pending_.get();  // stays ours until busy_ is cleared
  }
  if (!packet) return;
  if (state != csConnected) {
    const bool connected = Connect(host, port);
    std::scoped_lock lock(lock_);
    state_ = connected ? csConnected : csFailed;
    state = state_;
  }
  // Disconnect turns csFailed into csNotConnected, so the failed state shows only briefly and the
  // next packet tries to connect again.
  if (state != csConnected) {
    Disconnect();
    return;
  }
  if (!SendWhole(*socket_, *packet)) {
    Disconnect();
    return;
  }
  std::uint8_t header[TPeerPacket::kHeaderSize];
  if (socket_->RecvBufferEx(header, sizeof header, settings_.Timeout) != static_cast<int>(sizeof header)) {
    Disconnect();
    return;
  }
  const std::uint32_t length = TPeerPacket::HeaderBodyLength(header);
  // Checked before any body byte is read; a length equal to the maximum is still accepted.
  if (length > TPeerPacket::kMaxBodySize) {
    if (settings_.Log) {
      settings_.Log(2, "Answer from " + host + ":" + port + " announces " + std::to_string(length) +
                           " bytes, more than the " + std::to_string(TPeerPacket::kMaxBodySize) +
                           " accepted; connection closed.");
    }
    Disconnect();
    return;
  }
  std::unique_ptr<TTCPPeerPacket> answer = CreatePacket();
  answer->SetFromHeader(header);
  if (!ReceiveBody(*socket_, answer->Data(), length, settings_.Timeout)) {
    Disconnect();
    return;
  }
  // A wrong marker still hands on operation and id, without a body.
  if (TPeerPacket::HeaderMarker(header) != answer->Marker()) answer->Data().Clear();
  // The client is still busy while the handler runs, so a packet the handler sends through the
  // pool goes to another client. The connection stays open for the next packet unless the handler
  // throws.
  if (onAnswer_) onAnswer_(std::move(answer));
}

// ---------------------------------------------------------------------------
// TTCPPeerClientList

TTCPPeerClientList::TTCPPeerClientList(TPeerClientSettings settings) : settings_(std::move(settings)) {}

TTCPPeerClientList::~TTCPPeerClientList() {
  // Destroying a client waits for its thread, which may be inside an answer handler that calls the
  // pool. Holding the pool lock during that wait could deadlock.
  std::vector<std::unique_ptr<TTCPPeerClient>> clients;
  {
    std::scoped_lock lock(lock_);
    clients.swap(clients_);
  }
  clients.clear();  // ends every client thread, outside the pool lock
}

// The handler is copied into the client here, so one set later does not reach clients that already
// exist.
std::unique_ptr<TTCPPeerClient> TTCPPeerClientList::CreateClient() {
  return std::make_unique<TTCPPeerClient>(settings_, onAnswer_);
}

// The first pass matches the last target, whether or not that connection is still open. If the
// client for host A is busy and one for host B is idle, a packet for A takes the second client,
// which gives up its connection to B, before a new client is made.
TTCPPeerClient* TTCPPeerClientList::GetFreeClient(const std::string& host, const std::string& port) {
  for (auto& client : clients_) {
    if (!client->IsBusy() && client->GetHost() == host && client->GetPort() == port) return client.get();
  }
  for (auto& client : clients_) {
    if (!client->IsBusy()) return client.get();
  }
  if (static_cast<std::int32_t>(clients_.size()) < MaxClients()) {
    clients_.push_back(CreateClient());
    return clients_.back().get();
  }
  return nullptr;
}

bool TTCPPeerClientList::Send(const std::string& host, const std::string& port,
                              std::unique_ptr<TTCPPeerPacket>& packet) {
  // Held across choice and handover, so that no other sender can take the client found idle in
  // between.
  std::scoped_lock lock(lock_);
  TTCPPeerClient* client = GetFreeClient(host, port);
  if (!client) return false;
  client->Send(host, port, packet);
  return true;
}

std::int32_t TTCPPeerClientList::ClientCount() const {
  std::scoped_lock lock(lock_);
  return static_cast<std::int32_t>(clients_.size());
}

// A snapshot: each client is asked under its own lock in turn, and may finish right after.
std::int32_t TTCPPeerClientList::BusyCount() const {
  std::scoped_lock lock(lock_);
  return static_cast<std::int32_t>(
      std::count_if(clients_.begin(), clients_.end(), [](auto& client) { return client->IsBusy(); }));
}

// ---------------------------------------------------------------------------
// TTCPPeerServerThrd

TTCPPeerServerThrd::TTCPPeerServerThrd(std::function<bool(const std::string&)> accepts,
                                       TPeerPacketEvent onPacket,
                                       std::function<void(int, const std::string&)> log)
    : accepts_(std::move(accepts)), onPacket_(std::move(onPacket)), log_(std::move(log)) {}

// Waits here because the thread uses the callbacks below, which are destroyed once this body ends.
TTCPPeerServerThrd::~TTCPPeerServerThrd() {
  Terminate();
  WaitFor();
}

void TTCPPeerServerThrd::SetStopped() {
  TTCPServerThrd::SetStopped();
  AbortConnection();
}

bool TTCPPeerServerThrd::SendPacket(TTCPPeerPacket& packet) {
  TSslAndTCPBlockSocket* socket = Socket();
  return socket && SendWhole(*socket, packet);
}

void TTCPPeerServerThrd::HandleConnection() {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return;
  const std::string remote = GetRemoteIP();
  if (accepts_ && !accepts_(remote)) {
    if (log_) log_(2, "Connection from " + remote + " closed: the address is not a replication peer.");
    return;
  }
  while (!GetStopFlag()) {
    std::uint8_t header[TPeerPacket::kHeaderSize];
    if (socket->RecvBufferEx(header, sizeof header, GetTimeout()) != static_cast<int>(sizeof header)) {
      // A quiet peer keeps its connection; a closed or reset one ends it.
      if (socket->GetLastError() != kSocketTimeout || socket->IsAborted()) return;
      socket->Purge();
      continue;
    }
    const std::uint32_t length = TPeerPacket::HeaderBodyLength(header);
    // The connection has to end here: the unread body bytes would otherwise be taken for the next
    // header.
    if (length > TPeerPacket::kMaxBodySize) {
      if (log_) {
        log_(2, "Packet from " + remote + " announces " + std::to_string(length) + " bytes, more than the " +
                    std::to_string(TPeerPacket::kMaxBodySize) + " accepted; connection closed.");
      }
      return;
    }
    std::unique_ptr<TTCPPeerPacket> packet = CreatePacket();
    packet->SetFromHeader(header);
    if (!ReceiveBody(*socket, packet->Data(), length, GetTimeout())) {
      if (socket->GetLastError() != kSocketTimeout || socket->IsAborted()) return;
      socket->Purge();
      continue;
    }
    // The body was read even though the marker is wrong, so the next read starts at a packet
    // boundary. The handler still gets operation and id, with empty data.
    if (TPeerPacket::HeaderMarker(header) != packet->Marker()) packet->Data().Clear();
    if (onPacket_) onPacket_(std::move(packet), *this);
  }
}

// ---------------------------------------------------------------------------
// TTCPPeerServer

TTCPPeerServer::TTCPPeerServer() = default;

// Connection threads call back into this object, so they are stopped before it goes. A derived
// class that overrides the hooks must stop the server in its own destructor, since from here on
// calls reach the base versions.
TTCPPeerServer::~TTCPPeerServer() {
  if (GetActive()) Stop();
}

std::unique_ptr<TBlockSocketServerThrd> TTCPPeerServer::GetServerThread(int /*index*/) {
  return std::make_unique<TTCPPeerServerThrd>(
      [this](const std::string& address) { return AcceptsPeer(address); },
      [this](std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread) {
        HandlePacket(std::move(packet), thread);
      },
      [this](int level, const std::string& text) { LogLine(level, text); });
}

bool TTCPPeerServer::InitSSLContext() {
  if (!TTCPServer::InitSSLContext()) return false;
  // Comes after the base call, whose context it tightens.
  if (requireClientCertificate_) SslContext()->RequirePeerCertificate(1);
  return true;
}

// The packet is freed on return and nothing is sent back, so a waiting client runs into its read
// time-out.
void TTCPPeerServer::HandlePacket(std::unique_ptr<TTCPPeerPacket> /*packet*/,
                                  TTCPPeerServerThrd& /*thread*/) {}

bool TTCPPeerServer::AcceptsPeer(const std::string& /*address*/) { return true; }

void TTCPPeerServer::LogLine(int level, const std::string& text) {
  try {
    GlobalLog().Log(static_cast<TEventType>(level), "[TCPPeerServer] " + text);
  } catch (...) {
    // No process log (tests, tools): nothing to write to.
  }
}
