#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/ConnectionContext.h"
#include "platform/Exception.h"

class TSslContext;
class TSslAndTCPBlockSocket;
class TTCPBlockSocket;
class TBlockSocketServer;

namespace net::detail {
class TOsThread;
}

/// Errors of the listener framework: configuration refused while running,
/// start failures (with the system's or the TLS step's text) and misuse.
VR_DECLARE_EXCEPTION(EServerException, Exception);

/// OpenSSL's key-password callback for listeners: `userData` is the
/// TBlockSocketServer whose key password is wanted (or nullptr for none). The
/// password is cut to `size` - 1 bytes and written with its terminating zero;
/// answers its length.
int SslKeyPasswordCallback(char* buffer, int size, int rwflag, void* userData);

/// A pooled worker thread. It waits for its work event, runs DoWork, then
/// sets its stop flag and reports back through the released callback, and
/// waits again. Exceptions from DoWork are swallowed.
///
/// The pool starts the thread (Start) after the server has made it; the
/// owner of a thread ends it with Terminate and WaitFor before freeing it.
class TBlockSocketServerThrd {
 public:
  using TReleasedCallback = std::function<void(TBlockSocketServerThrd&)>;

  TBlockSocketServerThrd();
  /// Terminates and joins the thread when that has not been done.
  virtual ~TBlockSocketServerThrd();
  TBlockSocketServerThrd(const TBlockSocketServerThrd&) = delete;
  TBlockSocketServerThrd& operator=(const TBlockSocketServerThrd&) = delete;

  /// Starts the system thread (once; later calls do nothing).
  void Start();
  /// Ends the worker loop once the current work is done.
  void Terminate();
  /// Waits for the system thread to end (after Terminate).
  void WaitFor();
  /// Wakes the thread for one DoWork.
  void SignalWork();
  bool Terminated() const { return terminated_.load(); }

  /// Asks the running work to finish (the protocol loop polls the flag).
  virtual void SetStopped() { stop_ = true; }
  bool GetStopFlag() const { return stop_.load(); }
  void ClearStopFlag() { stop_ = false; }
  /// Ends blocking I/O of the running work at once; nothing in the base.
  virtual void AbortConnection() {}

  /// Receive time-out of the protocol loop, in milliseconds.
  int GetTimeout() const { return timeout_.load(); }
  void SetTimeout(int milliseconds) { timeout_ = milliseconds; }

  /// Called on this thread after each DoWork; set before Start.
  void SetReleasedCallback(TReleasedCallback callback) { released_ = std::move(callback); }

  /// Last time the thread was created or released; guarded by the pool's lock.
  std::chrono::steady_clock::time_point GetLastUse() const { return lastUse_; }
  void SetLastUse(std::chrono::steady_clock::time_point time) { lastUse_ = time; }

  /// The protocol loop waits for its peer to begin a request: from the
  /// connection's start, or from the end of an answer, until the next
  /// request's head is whole. Meanwhile a full pool may shut the connection
  /// down to serve a newcomer (TThreadPool::GetThread), longest waiting
  /// first, so that peers which hold threads without asking anything (or
  /// ask one byte at a time) cannot keep everybody else out. Protocols that
  /// do not call it are never taken. A wait already begun keeps its start.
  void BeginRequestWait();
  /// The head is whole: the connection keeps its thread until the next
  /// BeginRequestWait. False when the pool took the connection meanwhile;
  /// the loop then ends it.
  [[nodiscard]] bool EndRequestWait();
  /// Takes the connection for a newcomer when the thread still waits with
  /// the same start `since` (see WaitingSince); false when it does not.
  /// Called by the pool under its lock.
  bool TakeWhileWaiting(std::int64_t since);
  /// When the current wait began (steady-clock ticks), or 0 when the thread
  /// waits for no request (negative once taken).
  std::int64_t WaitingSince() const { return waitingSince_.load(); }
  /// Forgets any wait; the pool calls it when the thread comes back.
  void ClearRequestWait() { waitingSince_ = 0; }

 protected:
  /// The work of one wake-up; the base raises EServerException.
  virtual void DoWork();
  const std::atomic<bool>& StopFlag() const { return stop_; }

 private:
  void Execute();

  std::unique_ptr<net::detail::TOsThread> thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> timeout_{10000};
  // See BeginRequestWait: 0 none, > 0 the wait's start, kTaken once the
  // pool took the connection. Written by this thread and, under the pool's
  // lock, by the accept thread; compare-and-swap decides who wins.
  static constexpr std::int64_t kTaken = -1;
  std::atomic<std::int64_t> waitingSince_{0};
  std::chrono::steady_clock::time_point lastUse_;
  TReleasedCallback released_;
  std::mutex workMutex_;  // guards workSignalled_ (the auto-reset work event)
  std::condition_variable workEvent_;
  bool workSignalled_ = false;
};

/// The connection thread of a TCP listener: holds one accepted socket at a
/// time, runs the TLS handshake when TLS is on, then HandleConnection, and
/// closes the socket. Subclasses supply HandleConnection (the protocol loop),
/// which should end when the stop flag is set.
class TTCPServerThrd : public TBlockSocketServerThrd {
 public:
  TTCPServerThrd();
  ~TTCPServerThrd() override;

  /// Refused with EServerException while the thread holds a socket.
  void SetSslContext(std::shared_ptr<TSslContext> context);
  void SetUseSSL(bool useSsl);
  /// Takes ownership of an accepted handle and calls InitConnection. Refused
  /// ("Socket isn't nil.") while the thread holds a socket.
  void AssignSocket(int handle);

  std::string GetRemoteIP() const;
  std::string GetLocalIP() const;
  std::string GetLocalPort() const;

  /// Shuts the connection down so that blocked reads and writes fail at
  /// once. Callable from any thread.
  void AbortConnection() override;

  /// What the protocol attached to the current connection, or nullptr.
  /// Owned by this thread: replaced (the old one destroyed) by the next
  /// SetContext and destroyed once the connection ended, after
  /// DoneConnection. This thread only.
  TConnectionContext* Context() const { return context_.get(); }
  /// The attached context when it is a T, else nullptr.
  template <class T>
  T* ContextAs() const {
    return dynamic_cast<T*>(context_.get());
  }
  void SetContext(std::unique_ptr<TConnectionContext> context) { context_ = std::move(context); }

 protected:
  void DoWork() override;
  /// Called when a socket has been handed over, before the thread is woken.
  virtual void InitConnection() {}
  /// Called after HandleConnection returned or raised, before the context
  /// is destroyed and the socket closed.
  virtual void DoneConnection() {}
  /// The protocol loop; the base raises EServerException.
  virtual void HandleConnection();

  /// The connection socket while a connection is served, else nullptr. Only
  /// this thread uses it.
  TSslAndTCPBlockSocket* Socket() const { return socket_.get(); }
  bool GetUseSSL() const { return useSsl_; }

 private:
  void CloseConnection();

  // Guards replacing socket_ against AbortConnection. Taken after the pool's
  // lock (StopAll aborts under it), never the other way round.
  mutable std::mutex socketMutex_;
  std::unique_ptr<TSslAndTCPBlockSocket> socket_;
  std::shared_ptr<TSslContext> sslContext_;
  bool useSsl_ = false;
  std::unique_ptr<TConnectionContext> context_;  // this thread only
};

/// The connection threads of one server. Threads are made on demand through
/// the server's GetServerThread up to the maximum, reused most recently
/// released first, and freed after an idle lifetime (kDefaultIdleLifetime
/// unless set), so that the pool shrinks back after a burst. Every thread is
/// in the all-threads list and in exactly one of idle and busy.
class TThreadPool {
 public:
  /// Seconds an idle thread is kept for reuse. Making a thread costs far
  /// less than an association, so idle threads are not kept long.
  static constexpr int kDefaultIdleLifetime = 10;
  /// Longest wait of GetThread for the thread of a connection it shut down.
  static constexpr std::chrono::milliseconds kReclaimWait{1000};

  explicit TThreadPool(TBlockSocketServer& owner);
  /// Stops the busy threads (StopAll with 10000 ms) and frees every thread.
  ~TThreadPool();
  TThreadPool(const TThreadPool&) = delete;
  TThreadPool& operator=(const TThreadPool&) = delete;

  /// An idle or new thread, now busy. When the pool is full, the
  /// connection that has waited longest for its peer's next request (see
  /// TBlockSocketServerThrd::BeginRequestWait) is shut down and its thread
  /// taken once it came back, waiting at most kReclaimWait; nullptr when no
  /// connection waits or its thread did not come back in time.
  TBlockSocketServerThrd* GetThread();
  /// Returns a thread that finished its work (stop flag set) to the idle
  /// list; raises EServerException for a thread in any other state.
  void ReleaseThread(TBlockSocketServerThrd* thread);
  /// Frees the threads idle for longer than the idle lifetime.
  void CleanUp();
  /// Tells the busy threads to stop and waits up to `milliseconds` for them
  /// to return. Connections still open near the end of that time are shut
  /// down so that their threads finish; answers false in that case.
  bool StopAll(int milliseconds);

  void SetMaxThreads(int count);
  int GetMaxThreads() const;
  /// Sets the time-out of the pool and of every thread it holds.
  void SetThreadTimeout(int milliseconds);
  int GetThreadTimeout() const;
  void SetIdleLifetime(int seconds);

  int GetIdleCount() const;
  int GetBusyCount() const;
  int GetThreadCount() const;
  /// Connections shut down so far to make room for newcomers.
  std::int64_t GetReclaimedCount() const;

 private:
  /// Shuts down the connection waiting longest for a request; true when
  /// there was one. Under the lock.
  bool ReclaimLongestWaiting();

  TBlockSocketServer& owner_;
  // Guards the three lists, the settings and the threads' last-use times.
  // Taken alone; never held across socket I/O or while joining a thread.
  mutable std::mutex mutex_;
  std::condition_variable released_;  // a busy thread went idle
  int maxThreads_ = 32767;
  int threadTimeout_ = 10000;
  int idleLifetime_ = kDefaultIdleLifetime;
  std::int64_t reclaimed_ = 0;
  std::deque<TBlockSocketServerThrd*> idle_;  // front: most recently released
  std::vector<TBlockSocketServerThrd*> busy_;
  std::vector<std::unique_ptr<TBlockSocketServerThrd>> all_;
};

/// Base of every listener: configuration, the TLS context, the pool and the
/// life cycle. Configure before Start; Stop before destruction.
class TBlockSocketServer {
 public:
  TBlockSocketServer();
  /// Stops a server that is still active (reported as an error; owners must
  /// call Stop first), then frees the pool and the listening socket.
  virtual ~TBlockSocketServer();
  TBlockSocketServer(const TBlockSocketServer&) = delete;
  TBlockSocketServer& operator=(const TBlockSocketServer&) = delete;

  // Configuration; each setter stores only a changed value, and the
  // refusing ones raise EServerException on a change while active.
  void SetBindAddress(const std::string& value);
  void SetCAFile(const std::string& value);
  void SetCAPath(const std::string& value);
  void SetPort(const std::string& value);
  /// The certificate, key, key-password and DH-file setters also switch TLS
  /// on, an empty or unchanged value included; Start then refuses a TLS
  /// listener without a certificate or a key file.
  void SetCertificateFile(const std::string& value);
  void SetKeyFile(const std::string& value);
  void SetKeyPassword(const std::string& value);
  void SetDHFile(const std::string& value);
  void SetUseSSL(bool value);
  /// The most connections served at once (one pooled thread each); Start
  /// lowers it to ConnectionBound() for the process's descriptor limit.
  void SetMaxThreads(int count);
  void SetThreadTimeout(int milliseconds);

  const std::string& GetBindAddress() const { return bindAddress_; }
  const std::string& GetCAFile() const { return caFile_; }
  const std::string& GetCAPath() const { return caPath_; }
  const std::string& GetPort() const { return port_; }
  const std::string& GetCertificateFile() const { return certificateFile_; }
  const std::string& GetKeyFile() const { return keyFile_; }
  const std::string& GetKeyPassword() const { return keyPassword_; }
  const std::string& GetDHFile() const { return dhFile_; }
  bool GetUseSSL() const { return useSsl_; }
  bool GetActive() const { return active_.load(); }
  /// The port the listening socket is bound to (0 while inactive); tells
  /// the port the system chose for "0".
  int GetListenPort() const;

  TThreadPool& ThreadPool() { return *pool_; }

  /// Makes a new connection thread of the subclass's kind, configured from
  /// the server; the pool starts it. `index` is the number of threads the
  /// pool holds. The base raises EServerException.
  virtual std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index);
  /// Configures the TLS context made by the subclass; answers false when
  /// there is none. Failures raise Exception with the failed step's name.
  virtual bool InitSSLContext();
  virtual bool Start();
  /// Ends the accept thread (which stops the busy connections, waiting up to
  /// 10 s), frees the TLS context and marks the server inactive; false when
  /// it was not active.
  virtual bool Stop();

 protected:
  /// Body of the accept thread; the base does nothing.
  virtual void Execute() {}
  bool Terminated() const { return terminated_.load(); }
  /// Starts the accept thread (4 MiB stack) and marks the server active.
  void StartAcceptThread();
  void SetActive(bool active) { active_ = active; }

  std::shared_ptr<TSslContext>& SslContext() { return sslContext_; }
  TTCPBlockSocket* ListenSocket() { return listenSocket_.get(); }
  void SetListenSocket(std::unique_ptr<TTCPBlockSocket> socket);
  int GetAcceptPollTime() const { return acceptPollTime_; }

 private:
  std::string bindAddress_ = "0.0.0.0";
  std::string caFile_;
  std::string caPath_;
  std::string port_;
  std::string certificateFile_;
  std::string keyFile_;
  std::string keyPassword_;
  std::string dhFile_;
  bool useSsl_ = false;
  std::atomic<bool> active_{false};
  std::atomic<bool> terminated_{false};
  int acceptPollTime_ = 400;
  std::shared_ptr<TSslContext> sslContext_;
  std::unique_ptr<TTCPBlockSocket> listenSocket_;
  std::unique_ptr<TThreadPool> pool_;  // declared last: freed before the socket
  std::unique_ptr<net::detail::TOsThread> acceptThread_;
};

/// A TCP listener: binds and listens on Start, accepts on its own thread and
/// hands each connection to a pooled TTCPServerThrd. When the pool is full,
/// a connection that waits for its peer's request makes room (see
/// TThreadPool::GetThread); otherwise the new one is closed at once. Both
/// are said with a Warning at most once a minute. Subclasses supply
/// GetServerThread.
class TTCPServer : public TBlockSocketServer {
 public:
  /// Least time between two Warnings about refused connections (and about
  /// connections that cannot be accepted).
  static constexpr std::chrono::seconds kRefusalWarningInterval{60};
  /// Pause of the accept loop while the process or the system has no
  /// descriptor or memory left for a new connection.
  static constexpr std::chrono::milliseconds kShortageBackOff{100};

  TTCPServer();
  ~TTCPServer() override;

  /// The most connections one listener serves at once under the process's
  /// descriptor limit: half of it, so that a flood of connections to one
  /// listener leaves descriptors for files, the database and the other
  /// listeners. At least 1, at most 32767.
  static int ConnectionBound();

  /// Binds, listens and, with TLS on, builds the TLS context before the
  /// accept thread starts. Raises EServerException ("Server is already
  /// running!", "Port not set.", "TLS is on, but no certificate file is
  /// set." or "... no private key file is set." before binding, the
  /// system's error text, or the failed TLS step's message) and leaves the
  /// server inactive on failure.
  bool Start() override;
  bool InitSSLContext() override;

 protected:
  void Execute() override;
  void DispatchConnection(int handle);

 private:
  /// Closes a connection the full pool cannot take and says so, once per
  /// burst of refusals. Accept thread only.
  void RefuseConnection(int handle);
  /// Says that connections were shut down for newcomers, once per burst.
  /// Accept thread only.
  void NoteReclaims();
  /// True for an accept error that passes once descriptors or memory come
  /// back (the pending connection stays queued).
  static bool IsShortage(int error);
  /// Waits kShortageBackOff after such an error, saying why at most once
  /// per kRefusalWarningInterval. Accept thread only.
  void BackOff(const std::string& cause);

  // Refusals since the last Warning and its time; accept thread only.
  int refusedSinceWarning_ = 0;
  std::chrono::steady_clock::time_point lastRefusalWarning_{};
  bool refusalWarned_ = false;
  // Reclaims already reported and the time of that Warning; accept thread only.
  std::int64_t reclaimedAtWarning_ = 0;
  std::chrono::steady_clock::time_point lastReclaimWarning_{};
  bool reclaimWarned_ = false;
  // Time of the last Warning about a shortage; accept thread only.
  std::chrono::steady_clock::time_point lastShortageWarning_{};
  bool shortageWarned_ = false;
};
