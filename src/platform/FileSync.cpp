#include "platform/FileSync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stop_token>
#include <thread>

#include "platform/Thread.h"

namespace platform {

bool SyncFileData(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = false;
  for (;;) {
    if (::fsync(fd) == 0) {
      ok = true;
      break;
    }
    if (errno != EINTR) break;
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept {
  if (fd < 0 || length <= 0) return;
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

namespace {

struct TCall;

// One flush of a Sync call. It lives on the calling thread's stack, which
// waits until no worker holds it any more.
struct TJob {
  int fd = -1;                          // the file's, when `folder` is null
  const std::string* folder = nullptr;  // the folder to flush
  TCall* call = nullptr;
  bool ok = false;
  int error = 0;  // errno of a failed flush
};

// What a Sync call waits for: its jobs that are queued or running on a
// worker. Both are guarded by the pool's mutex.
struct TCall {
  std::size_t open = 0;
  std::condition_variable done;
};

void Run(TJob& job) {
  job.ok = job.folder != nullptr ? SyncFolder(*job.folder) : SyncFileData(job.fd);
  job.error = job.ok ? 0 : errno;
}

}  // namespace

struct TConcurrentSync::TPool {
  explicit TPool(std::size_t workers) : limit(workers) {}

  // Takes queued jobs until the object goes.
  void Work(std::stop_token stop) {
    SetCurrentThreadName("FileSync");
    std::unique_lock lock(mutex);
    for (;;) {
      // Counted as idle here (by Start on the first round).
      if (!wake.wait(lock, stop, [this] { return !queue.empty(); })) return;
      --idle;
      TJob* job = queue.front();
      queue.pop_front();
      lock.unlock();
      Run(*job);
      lock.lock();
      ++idle;
      // Notified under the lock: the call may end, and its TCall with it,
      // as soon as it sees the count fall to 0.
      if (--job->call->open == 0) job->call->done.notify_all();
    }
  }

  // Starts workers while queued jobs outnumber the idle ones. A thread that
  // cannot be made is no failure: the caller then runs its own jobs.
  void Start() {
    while (idle < queue.size() && threads.size() < limit) {
      try {
        threads.emplace_back([this](std::stop_token stop) { Work(stop); });
      } catch (const std::exception&) {  // no thread, or no room for one
        return;
      }
      ++idle;
    }
  }

  const std::size_t limit;
  // Guards queue, idle and the `open` count of every call with queued jobs.
  std::mutex mutex;
  std::condition_variable_any wake;  // a job was queued
  std::deque<TJob*> queue;
  std::size_t idle = 0;  // workers waiting for a job
  // Last, so the workers stop and are joined before the rest goes.
  std::vector<std::jthread> threads;
};

TConcurrentSync::TConcurrentSync(std::size_t workers) : pool_(std::make_unique<TPool>(workers)) {}

TConcurrentSync::~TConcurrentSync() = default;

bool TConcurrentSync::Sync(int fd, const std::vector<std::string>& folders) {
  std::vector<TJob> jobs;
  jobs.reserve(folders.size() + 1);
  if (fd >= 0) jobs.push_back(TJob{fd, nullptr, nullptr, false, 0});
  for (const std::string& folder : folders) jobs.push_back(TJob{-1, &folder, nullptr, false, 0});
  if (jobs.empty()) return true;

  TCall call;
  TPool& pool = *pool_;
  bool shared = jobs.size() > 1 && pool.limit > 0;
  if (shared) {
    std::scoped_lock lock(pool.mutex);
    try {
      for (std::size_t i = 1; i < jobs.size(); ++i) {
        jobs[i].call = &call;
        pool.queue.push_back(&jobs[i]);
        ++call.open;
      }
    } catch (const std::bad_alloc&) {
      // No worker has seen them yet (the lock is held): they run here.
      std::erase_if(pool.queue, [&call](const TJob* job) { return job->call == &call; });
      call.open = 0;
      shared = false;
    }
    if (shared) {
      for (std::size_t i = 0; i < call.open; ++i) pool.wake.notify_one();
      pool.Start();
    }
  }
  // The first flush (the file's, when there is one) runs here.
  Run(jobs.front());
  if (!shared) {
    for (std::size_t i = 1; i < jobs.size(); ++i) Run(jobs[i]);
  } else {
    std::unique_lock lock(pool.mutex);
    // What no worker has begun yet runs here, one at a time, so that a
    // worker that becomes free meanwhile can still take the rest.
    for (;;) {
      const auto mine = std::find_if(pool.queue.begin(), pool.queue.end(),
                                     [&call](const TJob* job) { return job->call == &call; });
      if (mine == pool.queue.end()) break;
      TJob* job = *mine;
      pool.queue.erase(mine);
      lock.unlock();
      Run(*job);
      lock.lock();
      --call.open;
    }
    call.done.wait(lock, [&call] { return call.open == 0; });
  }
  for (const TJob& job : jobs) {
    if (!job.ok) {
      errno = job.error;
      return false;
    }
  }
  return true;
}

}  // namespace platform
