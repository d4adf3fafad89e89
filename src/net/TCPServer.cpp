#include "net/TCPServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "host/Log.h"
#include "net/SslAndTCPBlockSocket.h"
#include "net/detail/OsThread.h"
#include "platform/Socket.h"
#include "platform/SslContext.h"
#include "platform/Stream.h"

namespace {

constexpr std::string_view kLogTag = "[TCPServer] ";

// Connection threads run the database client, OpenSSL and nested-sequence
// parsing; the accept thread only polls and dispatches.
constexpr std::size_t kConnectionStackSize = 2 * 1024 * 1024;
constexpr std::size_t kAcceptStackSize = 4 * 1024 * 1024;
constexpr int kStopWaitMs = 10000;
constexpr int kCleanUpEveryPasses = 10;

}  // namespace

int SslKeyPasswordCallback(char* buffer, int size, int /*rwflag*/, void* userData) {
  if (!buffer || size <= 0) return 0;
  std::string password;
  if (userData) password = static_cast<TBlockSocketServer*>(userData)->GetKeyPassword();
  std::size_t length = std::min(password.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buffer, password.data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// ---------------------------------------------------------------------------
// TBlockSocketServerThrd

TBlockSocketServerThrd::TBlockSocketServerThrd() : lastUse_(std::chrono::steady_clock::now()) {}

TBlockSocketServerThrd::~TBlockSocketServerThrd() {
  Terminate();
  WaitFor();
}

void TBlockSocketServerThrd::Start() {
  if (thread_) return;
  thread_ =
      std::make_unique<net::detail::TOsThread>(kConnectionStackSize, "TcpConnection", [this] { Execute(); });
}

void TBlockSocketServerThrd::Terminate() {
  terminated_ = true;
  SignalWork();
}

void TBlockSocketServerThrd::WaitFor() {
  if (thread_) thread_->Join();
}

void TBlockSocketServerThrd::SignalWork() {
  // Notify under the lock: once woken, the thread may finish its work and be
  // freed by the pool before a notify outside the lock would have returned.
  std::scoped_lock lock(workMutex_);
  workSignalled_ = true;
  workEvent_.notify_one();
}

void TBlockSocketServerThrd::DoWork() { throw EServerException("This procedure must be overridden."); }

void TBlockSocketServerThrd::BeginRequestWait() {
  // The steady clock counts from boot: a start is never 0 nor negative.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t none = 0;
  waitingSince_.compare_exchange_strong(none, std::max<std::int64_t>(now, 1));
}

bool TBlockSocketServerThrd::EndRequestWait() {
  std::int64_t since = waitingSince_.load();
  while (since > 0 && !waitingSince_.compare_exchange_weak(since, 0)) {
  }
  return since != kTaken;
}

bool TBlockSocketServerThrd::TakeWhileWaiting(std::int64_t since) {
  if (since <= 0) return false;
  if (!waitingSince_.compare_exchange_strong(since, kTaken)) return false;
  AbortConnection();
  return true;
}

void TBlockSocketServerThrd::Execute() {
  for (;;) {
    {
      std::unique_lock lock(workMutex_);
      workEvent_.wait(lock, [this] { return workSignalled_; });
      workSignalled_ = false;  // auto-reset
    }
    if (Terminated()) return;
    try {
      DoWork();
    } catch (...) {
      // The connection is over either way; the thread goes back to the pool.
    }
    SetStopped();
    if (released_) {
      try {
        released_(*this);
      } catch (const std::exception& e) {
        GlobalLog().ErrorFmt("%.*sReleasing a connection thread failed. Message: %s",
                             static_cast<int>(kLogTag.size()), kLogTag.data(), e.what());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// TTCPServerThrd

TTCPServerThrd::TTCPServerThrd() = default;

TTCPServerThrd::~TTCPServerThrd() {
  // Join while this class's part of DoWork is still whole.
  Terminate();
  WaitFor();
}

void TTCPServerThrd::SetSslContext(std::shared_ptr<TSslContext> context) {
  if (socket_) throw EServerException("Socket must be nil when assigning ctx.");
  sslContext_ = std::move(context);
}

void TTCPServerThrd::SetUseSSL(bool useSsl) {
  if (socket_) throw EServerException("Socket must be nil when assigning UseSSL.");
  useSsl_ = useSsl;
}

void TTCPServerThrd::AssignSocket(int handle) {
  if (socket_) {
    TTCPBlockSocket::CloseHandle(handle);
    throw EServerException("Socket isn't nil.");
  }
  auto socket = std::make_unique<TSslAndTCPBlockSocket>();
  socket->SetSslContext(sslContext_);
  socket->SetUseSSL(useSsl_);
  socket->SetSocket(handle);
  if (socket->GetLastError() != 0) {
    socket->CloseSocket();
  } else {
    // Request and answer traffic: Nagle plus delayed ACK would cost ~40 ms
    // per exchange.
    socket->SetNoDelay(true);
  }
  {
    std::scoped_lock lock(socketMutex_);
    socket_ = std::move(socket);
  }
  try {
    InitConnection();
  } catch (...) {
    context_.reset();
    CloseConnection();
    throw;
  }
}

std::string TTCPServerThrd::GetRemoteIP() const {
  return socket_ ? socket_->GetRemoteSinIP() : std::string();
}

std::string TTCPServerThrd::GetLocalIP() const { return socket_ ? socket_->GetLocalSinIP() : std::string(); }

std::string TTCPServerThrd::GetLocalPort() const {
  return socket_ ? std::to_string(socket_->GetLocalSinPort()) : std::string();
}

void TTCPServerThrd::AbortConnection() {
  std::scoped_lock lock(socketMutex_);
  if (socket_) socket_->Abort();
}

void TTCPServerThrd::HandleConnection() { throw EServerException("This procedure must be overridden."); }

void TTCPServerThrd::CloseConnection() {
  std::unique_ptr<TSslAndTCPBlockSocket> socket;
  {
    std::scoped_lock lock(socketMutex_);
    socket = std::move(socket_);
  }
  // Closing (which may linger) happens outside the lock.
  if (socket) socket->CloseSocket();
}

void TTCPServerThrd::DoWork() {
  TSslAndTCPBlockSocket* socket = socket_.get();
  if (!socket) return;
  try {
    bool ready = socket->GetSocket() != TTCPBlockSocket::kInvalidHandle;
    // A TLS connection without a context is closed unserved: the protocol
    // never runs in plain text on a listener that was told to use TLS.
    if (ready && useSsl_ && !sslContext_) ready = false;
    if (ready && useSsl_) {
      // A client that fails or stalls the handshake must not hold the thread
      // beyond its time-out, nor reach the protocol loop.
      ready = socket->SslAccept(GetTimeout(), &StopFlag());
      if (!ready) {
        GlobalLog().DebugFmt("%.*sTLS handshake with %s failed. Message: %s",
                             static_cast<int>(kLogTag.size()), kLogTag.data(),
                             socket->GetRemoteSinIP().c_str(), socket->GetLastErrorDesc().c_str());
      }
    }
    if (ready) HandleConnection();
  } catch (...) {
    // An exception ends the connection; the subclass logs what it needs.
  }
  try {
    DoneConnection();
  } catch (...) {
  }
  // Nothing of one connection may reach the next one on this thread.
  context_.reset();
  socket->SslShutdown();
  CloseConnection();
}

// ---------------------------------------------------------------------------
// TThreadPool

TThreadPool::TThreadPool(TBlockSocketServer& owner) : owner_(owner) {}

TThreadPool::~TThreadPool() {
  StopAll(kStopWaitMs);
  // Join without the lock: a finishing thread releases itself through it.
  for (auto& thread : all_) thread->Terminate();
  for (auto& thread : all_) thread->WaitFor();
  std::scoped_lock lock(mutex_);
  idle_.clear();
  busy_.clear();
  all_.clear();
}

TBlockSocketServerThrd* TThreadPool::GetThread() {
  std::unique_lock lock(mutex_);
  int count = static_cast<int>(idle_.size() + busy_.size());
  if (idle_.empty() && count >= maxThreads_ && ReclaimLongestWaiting()) {
    // The shut-down connection's thread comes back as soon as its blocked
    // read has failed.
    released_.wait_for(lock, kReclaimWait, [this] { return !idle_.empty(); });
  }
  if (!idle_.empty()) {
    TBlockSocketServerThrd* thread = idle_.front();
    idle_.pop_front();
    busy_.push_back(thread);
    return thread;
  }
  count = static_cast<int>(idle_.size() + busy_.size());
  if (count >= maxThreads_) return nullptr;
  std::unique_ptr<TBlockSocketServerThrd> thread = owner_.GetServerThread(count);
  if (!thread) return nullptr;
  thread->SetTimeout(threadTimeout_);
  thread->SetReleasedCallback([this](TBlockSocketServerThrd& t) { ReleaseThread(&t); });
  thread->Start();
  TBlockSocketServerThrd* result = thread.get();
  all_.push_back(std::move(thread));
  busy_.push_back(result);
  return result;
}

bool TThreadPool::ReclaimLongestWaiting() {
  // Oldest first: a client that sent its request at once waits for
  // microseconds and is the last to be taken, while one that sends nothing,
  // or a byte now and then, ages to the front.
  for (;;) {
    TBlockSocketServerThrd* oldest = nullptr;
    std::int64_t oldestSince = 0;
    for (TBlockSocketServerThrd* thread : busy_) {
      const std::int64_t since = thread->WaitingSince();
      if (since > 0 && (!oldest || since < oldestSince)) {
        oldest = thread;
        oldestSince = since;
      }
    }
    if (!oldest) return false;
    // Lost only when the connection's head became whole meanwhile: that one
    // keeps its thread, and the next oldest is tried.
    if (oldest->TakeWhileWaiting(oldestSince)) {
      ++reclaimed_;
      return true;
    }
  }
}

void TThreadPool::ReleaseThread(TBlockSocketServerThrd* thread) {
  {
    std::scoped_lock lock(mutex_);
    auto it = std::find(busy_.begin(), busy_.end(), thread);
    if (busy_.empty() || !thread || !thread->GetStopFlag() || it == busy_.end()) {
      char text[96];
      std::snprintf(text, sizeof text, "Unexpected thread status. Thread in use count: %d.",
                    static_cast<int>(busy_.size()));
      throw EServerException(text);
    }
    busy_.erase(it);
    thread->SetLastUse(std::chrono::steady_clock::now());
    thread->ClearStopFlag();
    thread->ClearRequestWait();
    idle_.push_front(thread);
  }
  released_.notify_all();
}

void TThreadPool::CleanUp() {
  std::vector<std::unique_ptr<TBlockSocketServerThrd>> expired;
  try {
    std::scoped_lock lock(mutex_);
    auto limit = std::chrono::steady_clock::now() - std::chrono::seconds(idleLifetime_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      TBlockSocketServerThrd* thread = *it;
      if (thread->GetLastUse() >= limit) {
        ++it;
        continue;
      }
      it = idle_.erase(it);
      auto owned = std::find_if(all_.begin(), all_.end(), [thread](auto& t) { return t.get() == thread; });
      if (owned != all_.end()) {
        expired.push_back(std::move(*owned));
        all_.erase(owned);
      }
    }
  } catch (const std::exception& e) {
    std::printf("Exception in ThreadPool.Execute, message: %s\n", e.what());
  }
  // Idle threads only wait for work: ending them is quick and needs no lock.
  for (auto& thread : expired) {
    thread->Terminate();
    thread->WaitFor();
  }
}

bool TThreadPool::StopAll(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // Cooperative stop first; the last tenth (at most 1 s) of the time is kept
  // for connections that had to be shut down to end their blocking I/O.
  auto grace = std::chrono::milliseconds(milliseconds - std::min(1000, milliseconds / 10));
  auto end = start + std::chrono::milliseconds(milliseconds);
  std::unique_lock lock(mutex_);
  for (TBlockSocketServerThrd* thread : busy_) thread->SetStopped();
  if (released_.wait_until(lock, start + grace, [this] { return busy_.empty(); })) return true;
  for (TBlockSocketServerThrd* thread : busy_) thread->AbortConnection();
  released_.wait_until(lock, end, [this] { return busy_.empty(); });
  return false;
}

void TThreadPool::SetMaxThreads(int count) {
  std::scoped_lock lock(mutex_);
  maxThreads_ = count;
}

int TThreadPool::GetMaxThreads() const {
  std::scoped_lock lock(mutex_);
  return maxThreads_;
}

void TThreadPool::SetThreadTimeout(int milliseconds) {
  std::scoped_lock lock(mutex_);
  threadTimeout_ = milliseconds;
  for (auto& thread : all_) thread->SetTimeout(milliseconds);
}

int TThreadPool::GetThreadTimeout() const {
  std::scoped_lock lock(mutex_);
  return threadTimeout_;
}

void TThreadPool::SetIdleLifetime(int seconds) {
  std::scoped_lock lock(mutex_);
  idleLifetime_ = seconds;
}

int TThreadPool::GetIdleCount() const {
  std::scoped_lock lock(mutex_);
  return static_cast<int>(idle_.size());
}

int TThreadPool::GetBusyCount() const {
  std::scoped_lock lock(mutex_);
  return static_cast<int>(busy_.size());
}

int TThreadPool::GetThreadCount() const {
  std::scoped_lock lock(mutex_);
  return static_cast<int>(all_.size());
}

std::int64_t TThreadPool::GetReclaimedCount() const {
  std::scoped_lock lock(mutex_);
  return reclaimed_;
}

// ---------------------------------------------------------------------------
// TBlockSocketServer

TBlockSocketServer::TBlockSocketServer() : pool_(std::make_unique<TThreadPool>(*this)) {}

TBlockSocketServer::~TBlockSocketServer() {
  if (GetActive()) {
    // Destructors cannot refuse; stop so that no thread outlives the server.
    GlobalLog().Error(std::string(kLogTag) + "Server must be stoped before!");
    TBlockSocketServer::Stop();
  }
  pool_.reset();
  listenSocket_.reset();
}

void TBlockSocketServer::SetBindAddress(const std::string& value) { bindAddress_ = value; }

void TBlockSocketServer::SetCAFile(const std::string& value) { caFile_ = value; }

void TBlockSocketServer::SetCAPath(const std::string& value) { caPath_ = value; }

void TBlockSocketServer::SetPort(const std::string& value) {
  if (value == port_) return;
  if (GetActive()) throw EServerException("Unable to set port, server is already running.");
  port_ = value;
}

// The TLS file setters switch TLS on whatever the value, an empty one
// included: a caller that asked for TLS and found no file gets a listener
// that refuses to start, never one that quietly speaks plain text.
void TBlockSocketServer::SetCertificateFile(const std::string& value) {
  if (value == certificateFile_ && useSsl_) return;
  if (GetActive()) throw EServerException("Unable to set certificate while active.");
  certificateFile_ = value;
  useSsl_ = true;
}

void TBlockSocketServer::SetKeyFile(const std::string& value) {
  if (value == keyFile_ && useSsl_) return;
  if (GetActive()) throw EServerException("Unable to set key file while active.");
  keyFile_ = value;
  useSsl_ = true;
}

void TBlockSocketServer::SetKeyPassword(const std::string& value) {
  if (value == keyPassword_ && useSsl_) return;
  if (GetActive()) throw EServerException("Unable to set key password while active.");
  keyPassword_ = value;
  useSsl_ = true;
}

void TBlockSocketServer::SetDHFile(const std::string& value) {
  if (value == dhFile_ && useSsl_) return;
  if (GetActive()) throw EServerException("Unable to set dh file while active.");
  dhFile_ = value;
  useSsl_ = true;
}

void TBlockSocketServer::SetUseSSL(bool value) {
  if (value == useSsl_) return;
  if (GetActive()) throw EServerException("Unable to enable ssl while active.");
  useSsl_ = value;
}

void TBlockSocketServer::SetMaxThreads(int count) { pool_->SetMaxThreads(count); }

void TBlockSocketServer::SetThreadTimeout(int milliseconds) { pool_->SetThreadTimeout(milliseconds); }

int TBlockSocketServer::GetListenPort() const {
  return GetActive() && listenSocket_ ? listenSocket_->GetLocalSinPort() : 0;
}

std::unique_ptr<TBlockSocketServerThrd> TBlockSocketServer::GetServerThread(int /*index*/) {
  throw EServerException("The function GetServerThread is intented to be overridden.");
}

bool TBlockSocketServer::InitSSLContext() {
  TSslContext* ctx = sslContext_.get();
  if (!ctx) return false;
  ctx->SetQuietShutdown(true);
  ctx->SetPasswordCallback(&SslKeyPasswordCallback, this);
  if (!caFile_.empty() && !ctx->LoadVerifyLocations(caFile_, {}))
    throw Exception("SslCtxLoadVerifyLocations");
  if (!caPath_.empty() && !ctx->LoadVerifyLocations({}, caPath_))
    throw Exception("SslCtxLoadVerifyLocations");
  if (!dhFile_.empty()) {
    TMemoryStream pem;
    pem.LoadFromFile(dhFile_);         // raises the file error
    ctx->SetDHParameters(pem.View());  // parameters that do not parse are skipped
  }
  if (!ctx->UseCertificateChainFile(certificateFile_)) throw Exception("SslCtxUseCertificateChainFile");
  if (!ctx->UsePrivateKeyFile(keyFile_)) throw Exception("SslCtxUsePrivateKeyFile");
  if (!ctx->CheckPrivateKey()) throw Exception("Private key does not match the certificate public key");
  ctx->SetVerifyPeer(!caFile_.empty() || !caPath_.empty(), 1);
  ctx->SetSessionIdContext(std::string_view("\x01\x00\x00\x00", 4));
  TSslContext::TakeErrorText();  // nothing of the set-up may linger in this thread's queue
  return true;
}

bool TBlockSocketServer::Start() { return true; }

bool TBlockSocketServer::Stop() {
  if (!GetActive()) return false;
  terminated_ = true;
  // Wakes the accept loop at once instead of at its next poll; the socket is
  // closed only after the loop has ended, so its number cannot be reused
  // under the loop.
  if (listenSocket_) listenSocket_->Abort();
  if (acceptThread_) {
    acceptThread_->Join();
    acceptThread_.reset();
  }
  if (listenSocket_) listenSocket_->CloseSocket();
  if (useSsl_) sslContext_.reset();
  active_ = false;
  return true;
}

void TBlockSocketServer::StartAcceptThread() {
  terminated_ = false;
  active_ = true;
  try {
    acceptThread_ =
        std::make_unique<net::detail::TOsThread>(kAcceptStackSize, "TcpAccept", [this] { Execute(); });
  } catch (const std::exception& e) {
    active_ = false;
    throw EServerException(e.what());
  }
}

void TBlockSocketServer::SetListenSocket(std::unique_ptr<TTCPBlockSocket> socket) {
  listenSocket_ = std::move(socket);
}

// ---------------------------------------------------------------------------
// TTCPServer

TTCPServer::TTCPServer() = default;

TTCPServer::~TTCPServer() {
  if (GetActive()) {
    // Stop here, while the accept thread can still reach this class.
    GlobalLog().Error(std::string(kLogTag) + "Server must be stoped before!");
    TBlockSocketServer::Stop();
  }
}

bool TTCPServer::InitSSLContext() {
  std::unique_ptr<TSslContext> ctx = TSslContext::CreateServer();
  if (!ctx) return false;
  SslContext() = std::move(ctx);
  return TBlockSocketServer::InitSSLContext();
}

int TTCPServer::ConnectionBound() {
  constexpr rlim_t kMost = 32767;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return static_cast<int>(kMost);
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 2, 1, kMost));
}

bool TTCPServer::Start() {
  if (GetActive()) throw EServerException("Server is already running!");
  if (GetPort().empty()) throw EServerException("Port not set.");
  // Checked before the port is bound, so that a TLS listener without its
  // files never holds the port, not even for a moment.
  if (GetUseSSL() && GetCertificateFile().empty())
    throw EServerException("TLS is on, but no certificate file is set.");
  if (GetUseSSL() && GetKeyFile().empty())
    throw EServerException("TLS is on, but no private key file is set.");
  TBlockSocketServer::Start();
  // Every connection holds a descriptor: past the bound, new connections are
  // closed at accept instead of taking the descriptors the served ones need.
  const int bound = ConnectionBound();
  if (ThreadPool().GetMaxThreads() > bound) ThreadPool().SetMaxThreads(bound);
  refusedSinceWarning_ = 0;
  refusalWarned_ = false;
  reclaimedAtWarning_ = ThreadPool().GetReclaimedCount();
  reclaimWarned_ = false;
  shortageWarned_ = false;

  auto socket = std::make_unique<TTCPBlockSocket>();
  socket->SetLinger(true, 10000);
  socket->EnableReuse(true);
  socket->Bind(GetBindAddress(), GetPort());
  if (socket->GetLastError() == 0) socket->Listen();
  if (socket->GetLastError() != 0) throw EServerException(socket->GetLastErrorDesc());

  if (GetUseSSL()) {
    try {
      if (!InitSSLContext()) throw EServerException("Failed to create ctx.");
    } catch (const EServerException&) {
      SslContext().reset();
      throw;
    } catch (const std::exception& e) {
      SslContext().reset();
      throw EServerException(e.what());
    }
  }
  SetListenSocket(std::move(socket));
  try {
    StartAcceptThread();
  } catch (...) {
    SetListenSocket(nullptr);
    SslContext().reset();
    throw;
  }
  return GetActive();
}

void TTCPServer::Execute() {
  TTCPBlockSocket& listener = *ListenSocket();
  int passes = 0;
  while (!Terminated()) {
    try {
      if (listener.CanRead(GetAcceptPollTime())) {
        int handle = listener.Accept();
        if (listener.GetLastError() == 0 && handle != TTCPBlockSocket::kInvalidHandle) {
          DispatchConnection(handle);
        } else if (IsShortage(listener.GetLastError())) {
          BackOff(listener.GetLastErrorDesc());
        }
      }
      if (++passes % kCleanUpEveryPasses == 0) ThreadPool().CleanUp();
    } catch (const std::exception& e) {
      GlobalLog().ErrorFmt("%.*sAccepting a connection failed. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), e.what());
    }
  }
  ThreadPool().StopAll(kStopWaitMs);
}

void TTCPServer::DispatchConnection(int handle) {
  TBlockSocketServerThrd* thread = nullptr;
  try {
    thread = ThreadPool().GetThread();
  } catch (...) {
    TTCPBlockSocket::CloseHandle(handle);
    throw;
  }
  if (!thread) {
    RefuseConnection(handle);
    return;
  }
  NoteReclaims();
  auto* tcpThread = dynamic_cast<TTCPServerThrd*>(thread);
  bool handedOver = false;
  try {
    if (!tcpThread) throw EServerException("The connection thread is not a TCP server thread.");
    tcpThread->SetSslContext(SslContext());
    tcpThread->SetUseSSL(GetUseSSL());
    handedOver = true;  // from here on the thread closes the handle, even when AssignSocket fails
    tcpThread->AssignSocket(handle);
  } catch (...) {
    if (!handedOver) TTCPBlockSocket::CloseHandle(handle);
    thread->SetStopped();
    ThreadPool().ReleaseThread(thread);
    throw;
  }
  thread->SignalWork();
}

bool TTCPServer::IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void TTCPServer::BackOff(const std::string& cause) {
  // The connection stays in the listen queue and the listener readable:
  // retrying at once would burn a core until a descriptor comes back.
  const auto now = std::chrono::steady_clock::now();
  if (!shortageWarned_ || now - lastShortageWarning_ >= kRefusalWarningInterval) {
    GlobalLog().WarningFmt("%.*sUnable to accept connections on %s:%s: %s. Retrying every %d ms.",
                           static_cast<int>(kLogTag.size()), kLogTag.data(), GetBindAddress().c_str(),
                           GetPort().c_str(), cause.c_str(), static_cast<int>(kShortageBackOff.count()));
    shortageWarned_ = true;
    lastShortageWarning_ = now;
  }
  std::this_thread::sleep_for(kShortageBackOff);
}

void TTCPServer::NoteReclaims() {
  const std::int64_t reclaimed = ThreadPool().GetReclaimedCount();
  if (reclaimed == reclaimedAtWarning_) return;
  const auto now = std::chrono::steady_clock::now();
  if (reclaimWarned_ && now - lastReclaimWarning_ < kRefusalWarningInterval) return;
  GlobalLog().WarningFmt(
      "%.*sConnection limit of %d reached on %s:%s; connections that waited longest for a request were "
      "closed for new ones (%lld closed).",
      static_cast<int>(kLogTag.size()), kLogTag.data(), ThreadPool().GetMaxThreads(),
      GetBindAddress().c_str(), GetPort().c_str(), static_cast<long long>(reclaimed - reclaimedAtWarning_));
  reclaimWarned_ = true;
  lastReclaimWarning_ = now;
  reclaimedAtWarning_ = reclaimed;
}

void TTCPServer::RefuseConnection(int handle) {
  TTCPBlockSocket::CloseHandle(handle);  // the peer sees the connection closed
  ++refusedSinceWarning_;
  const auto now = std::chrono::steady_clock::now();
  if (refusalWarned_ && now - lastRefusalWarning_ < kRefusalWarningInterval) return;
  GlobalLog().WarningFmt(
      "%.*sConnection limit of %d reached on %s:%s; new connections are closed at once (%d refused).",
      static_cast<int>(kLogTag.size()), kLogTag.data(), ThreadPool().GetMaxThreads(),
      GetBindAddress().c_str(), GetPort().c_str(), refusedSinceWarning_);
  refusalWarned_ = true;
  lastRefusalWarning_ = now;
  refusedSinceWarning_ = 0;
}
