#include "db/AccessLog.h"

#include <condition_variable>
#include <memory>
#include <string_view>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/Exception.h"
#include "platform/SqlDateTime.h"
#include "platform/WorkerThread.h"

namespace {

// Cannot occur in IDs, addresses, UIDs or module words, so the keys of two
// different accesses never join to the same text.
constexpr char kKeySeparator = '\x1F';

std::string AccessKeyWord(std::int32_t accessType) {
  switch (accessType) {
    case atCreate:
      return "create";
    case atDelete:
      return "delete";
    case atRead:
      return "read";
    case atWrite:
      return "write";
    default:
      return std::to_string(accessType);
  }
}

constexpr std::string_view kLogTag = "[AccessLog] ";

std::unique_ptr<TAccessLog> globalAccessLog;

void LogWarning(TDBInterface* database, const std::string& message) {
  if (database == nullptr) return;
  if (TBufferedEventLog* log = database->GetLog()) log->Warning(std::string(kLogTag) + message);
}

}  // namespace

// One access to be written, with the moment it was first recorded.
struct TAccessLog::TRow {
  std::string userId;
  std::string ipAddress;
  std::string serverPatId;
  std::string seriesUid;
  std::string module;
  std::string subModule;
  std::int32_t accessType = 0;
  double time = 0.0;
};

// The queue of rows and the thread that writes them.
struct TAccessLog::TWriter {
  // The embedded database engine runs on the writer's stack, hence the size.
  class TThread : public TWorkerThread {
   public:
    explicit TThread(TAccessLog& owner) : TWorkerThread("AccessLog", 4 * 1024 * 1024), owner_(owner) {}
    ~TThread() override {
      Terminate();
      WaitFor();
    }

   protected:
    void Execute() override { owner_.RunWriter(); }

   private:
    TAccessLog& owner_;
  };

  // Guards everything below but `thread`, which only StartWriter and
  // StopWriter touch (under `control`).
  mutable std::mutex mutex;
  std::condition_variable work;  // the writer: rows, a stop
  std::deque<TRow> queue;
  bool accepting = false;  // AddAccess queues instead of writing
  bool ending = false;     // the writer ends once the queue is empty or `deadline` passed
  std::chrono::steady_clock::time_point deadline{};
  bool overflowLogged = false;  // until the queue is empty again

  // Serialises StartWriter and StopWriter.
  std::mutex control;
  std::unique_ptr<TThread> thread;
};

TAccessLog::TAccessLog(TClock clock) : clock_(std::move(clock)), writer_(std::make_unique<TWriter>()) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
}

TAccessLog::~TAccessLog() { (void)StopWriter(std::chrono::milliseconds(0)); }

void TAccessLog::SetDBInterface(TDBInterface* database) {
  std::scoped_lock lock(writeLock_);
  database_.store(database);
}

void TAccessLog::StartWriter() {
  TWriter& w = *writer_;
  std::scoped_lock control(w.control);
  if (w.thread) return;
  {
    std::scoped_lock lock(w.mutex);
    w.ending = false;
  }
  w.thread = std::make_unique<TWriter::TThread>(*this);
  w.thread->Resume();
  std::scoped_lock lock(w.mutex);
  w.accepting = true;
}

std::size_t TAccessLog::StopWriter(std::chrono::milliseconds within) {
  TWriter& w = *writer_;
  std::scoped_lock control(w.control);
  if (!w.thread) return 0;
  {
    std::scoped_lock lock(w.mutex);
    w.accepting = false;
    w.ending = true;
    w.deadline = std::chrono::steady_clock::now() + within;
  }
  w.work.notify_all();
  w.thread.reset();
  std::size_t dropped = 0;
  {
    std::scoped_lock lock(w.mutex);
    dropped = w.queue.size();
    w.queue.clear();
    w.overflowLogged = false;
  }
  if (dropped > 0) {
    LogWarning(database_.load(), "Stopped before " + std::to_string(dropped) +
                                     " access rows were written; they are not recorded.");
  }
  return dropped;
}

size_t TAccessLog::Queued() const {
  std::scoped_lock lock(writer_->mutex);
  return writer_->queue.size();
}

void TAccessLog::RunWriter() {
  // An access row depends on no stored object's rows: it need not wait for
  // those still being committed.
  const TDBInterface::TReadBarrierExempt exempt;
  TWriter& w = *writer_;
  std::unique_lock lock(w.mutex);
  for (;;) {
    w.work.wait(lock, [&] { return w.ending || !w.queue.empty(); });
    if (w.queue.empty() || (w.ending && std::chrono::steady_clock::now() >= w.deadline)) return;
    TRow row = std::move(w.queue.front());
    w.queue.pop_front();
    if (w.queue.empty()) w.overflowLogged = false;
    lock.unlock();
    {
      std::scoped_lock write(writeLock_);
      if (TDBInterface* database = database_.load()) {
        try {
          (void)database->AddAccessEntry(row.userId, row.ipAddress, row.serverPatId, row.seriesUid,
                                         row.module, row.subModule, row.accessType, row.time);
        } catch (const std::exception& e) {
          LogWarning(database, std::string("Unable to write an access row. Message: ") + e.what());
        }
      }
    }
    lock.lock();
  }
}

size_t TAccessLog::Count() const {
  std::scoped_lock lock(lock_);
  return items_.size();
}

void TAccessLog::Expire(double now) {
  if (items_.empty() || now - items_.front().Time <= kPurgeDays) return;
  while (!items_.empty() && now - items_.front().Time > kKeepDays) {
    keys_.erase(items_.front().Key);
    items_.pop_front();
  }
}

void TAccessLog::AddAccess(const std::string& userId, const std::string& ipAddress,
                           const std::string& serverPatId, const std::string& seriesUid,
                           const std::string& module, const std::string& subModule, std::int32_t accessType) {
  TDBInterface* database = database_.load();
  if (database == nullptr) return;

  std::string key;
  key.reserve(serverPatId.size() + seriesUid.size() + userId.size() + ipAddress.size() + module.size() +
              subModule.size() + 16);
  for (const std::string* part : {&serverPatId, &seriesUid, &userId, &ipAddress, &module, &subModule}) {
    key += *part;
    key += kKeySeparator;
  }
  key += AccessKeyWord(accessType);

  bool write = false;
  double time = 0.0;
  {
    std::scoped_lock lock(lock_);
    const double now = clock_();
    if (!keys_.contains(key)) {
      items_.push_back(TAccessItem{std::move(key), now});
      keys_.insert(items_.back().Key);
      write = true;
      time = now;
    }
    Expire(now);
  }
  if (!write) return;
  {
    TWriter& w = *writer_;
    std::unique_lock lock(w.mutex);
    if (w.accepting) {
      if (w.queue.size() >= kMaxQueued) {
        const bool first = !w.overflowLogged;
        w.overflowLogged = true;
        lock.unlock();
        if (first) {
          LogWarning(database, std::to_string(kMaxQueued) +
                                   " access rows wait to be written; further accesses are not recorded "
                                   "until they are.");
        }
        return;
      }
      w.queue.push_back(TRow{userId, ipAddress, serverPatId, seriesUid, module, subModule, accessType, time});
      lock.unlock();
      w.work.notify_one();
      return;
    }
  }
  (void)database->AddAccessEntry(userId, ipAddress, serverPatId, seriesUid, module, subModule, accessType,
                                 time);
}

TAccessLog& GlobalAccessLog() {
  if (!globalAccessLog) throw Exception("The access log has not been created.");
  return *globalAccessLog;
}

void CreateGlobalAccessLog() {
  if (!globalAccessLog) globalAccessLog = std::make_unique<TAccessLog>();
}

void DestroyGlobalAccessLog() { globalAccessLog.reset(); }
