#include "store/EarlyFile.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/FileSync.h"
#include "platform/Stream.h"
#include "platform/Thread.h"

namespace archive::detail {

namespace {

// Writes the bytes of head followed by body from position `from` of the
// two on, at the file's current end; false on any failure.
bool WriteFrom(int fd, const std::string& head, std::span<const std::uint8_t> body, std::size_t from) {
  if (from < head.size() &&
      !WriteAllToFile(fd, reinterpret_cast<const std::uint8_t*>(head.data()) + from, head.size() - from)) {
    return false;
  }
  const std::size_t bodyFrom = from > head.size() ? from - head.size() : 0;
  return bodyFrom >= body.size() || WriteAllToFile(fd, body.data() + bodyFrom, body.size() - bodyFrom);
}

// Bytes written to a file before their write-back is started: large
// enough that a page is not written back twice while the file grows, small
// enough that the last flush finds little left to write.
constexpr std::size_t kWriteBackChunk = 256 * 1024;

}  // namespace

// ------------------------------------------------------------ TEarlyFileWorkers

TEarlyFileWorkers::TEarlyFileWorkers(unsigned count) {
  if (count == 0) count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Run(stop); });
  }
}

TEarlyFileWorkers::~TEarlyFileWorkers() {
  for (std::jthread& thread : threads_) thread.request_stop();
  {
    // Taken so that no thread misses the wake-up between its check and its
    // wait.
    std::scoped_lock lock(mutex_);
  }
  wake_.notify_all();
  threads_.clear();
}

void TEarlyFileWorkers::Post(std::function<void()> work) {
  {
    std::scoped_lock lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void TEarlyFileWorkers::Run(std::stop_token stop) {
  platform::SetCurrentThreadName("EarlyFile");
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
      // Work left at the stop is dropped: whoever needs its result does it.
      if (stop.stop_requested()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// One piece of work that either a pool thread or the thread that needs its
// result does, whichever comes first.
struct TEarlyJob {
  enum : int { kQueued, kTaken };
  std::atomic<int> phase{kQueued};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;

  bool Take() {
    int expected = kQueued;
    return phase.compare_exchange_strong(expected, kTaken);
  }
  void MarkDone() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    finished.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
};

struct TEarlyFile::TState {
  std::string head;
  std::span<const std::uint8_t> body;
  TFileDescriptor fd;
  // The digest and the file are taken by two threads side by side: the
  // longer of the two, not their sum, is what the storing thread waits for.
  TEarlyJob digestJob;
  TEarlyJob writeJob;
  TReceivedFile* started = nullptr;
  std::size_t inFile = 0;  // bytes of head and body the file held when given
  std::string hex;         // set before digestJob is done
  bool written = false;    // set before writeJob is done

  void Digest() {
    if (started != nullptr) {
      started->FollowDigest(body);
      hex = started->Finish();
    } else {
      TReceivedFile whole(head);
      whole.FollowDigest(body);
      hex = whole.Finish();
    }
    digestJob.MarkDone();
  }
  void Write() {
    written = fd.Valid() && WriteFrom(fd.Get(), head, body, inFile);
    // Its flush comes when the file is named; the disk starts on it now.
    if (written) platform::StartWriteBack(fd.Get(), 0, static_cast<std::int64_t>(head.size() + body.size()));
    writeJob.MarkDone();
  }
  void FinishDigest() {
    if (digestJob.Take()) {
      Digest();
    } else {
      digestJob.Wait();
    }
  }
  void FinishWrite() {
    if (writeJob.Take()) {
      Write();
    } else {
      writeJob.Wait();
    }
  }
};

TEarlyFile::TEarlyFile(std::string head, std::span<const std::uint8_t> body, int fd, TReceivedFile* started,
                       TEarlyFileWorkers* workers)
    : state_(std::make_shared<TState>()) {
  state_->head = std::move(head);
  state_->body = body;
  state_->fd.Reset(fd);
  if (started != nullptr && (started->Head() != state_->head || started->Taken() > body.size()))
    started = nullptr;
  if (started != nullptr && fd < 0) {
    // Taken here, so the writing thread never touches the started file.
    state_->fd.Reset(started->TakeFile(state_->inFile));
    if (state_->inFile > state_->head.size() + body.size()) state_->fd.Reset();
    fd = state_->fd.Get();
  }
  state_->started = started;
  if (started != nullptr && started->Taken() == body.size()) {
    // Nothing is left to take: no thread is needed.
    state_->digestJob.Take();
    state_->Digest();
  } else if (workers != nullptr) {
    workers->Post([state = state_] {
      if (state->digestJob.Take()) state->Digest();
    });
  }
  if (fd >= 0) {
    if (workers != nullptr) {
      workers->Post([state = state_] {
        if (state->writeJob.Take()) state->Write();
      });
    }
  } else {
    state_->writeJob.Take();
    state_->writeJob.MarkDone();
  }
}

TEarlyFile::~TEarlyFile() {
  // The bytes belong to the caller: nothing may read them after this. Work
  // not yet begun is dropped undone.
  if (!state_->digestJob.Take()) state_->digestJob.Wait();
  if (!state_->writeJob.Take()) state_->writeJob.Wait();
  state_->fd.Reset();
}

const std::string& TEarlyFile::Head() const { return state_->head; }

std::string TEarlyFile::Digest() {
  state_->FinishDigest();
  return state_->hex;
}

int TEarlyFile::WrittenFile() {
  state_->FinishWrite();
  return state_->written ? state_->fd.Get() : -1;
}

// -------------------------------------------------------------- TReceivedFile

struct TReceivedFile::TContext {
  TDigest digest{TDigestKind::Sha256};
  bool ok = false;
};

TReceivedFile::TReceivedFile(std::string head, int fd)
    : head_(std::move(head)), context_(std::make_unique<TContext>()), fd_(fd) {
  try {
    context_->digest.Update(head_);
    context_->ok = true;
  } catch (const EDigestError&) {
    context_->ok = false;
  }
}

TReceivedFile::~TReceivedFile() = default;

void TReceivedFile::Follow(std::span<const std::uint8_t> body) {
  FollowDigest(body);
  FollowFile(body);
}

void TReceivedFile::FollowDigest(std::span<const std::uint8_t> body) {
  if (!context_->ok || body.size() <= taken_) return;
  try {
    context_->digest.Update(body.data() + taken_, body.size() - taken_);
  } catch (const EDigestError&) {
    context_->ok = false;  // the file is kept; only its digest is unknown
  }
  taken_ = body.size();
}

void TReceivedFile::FollowFile(std::span<const std::uint8_t> body) {
  if (!HasFile() || head_.size() + body.size() <= written_) return;
  if (WriteFrom(fd_.Get(), head_, body, written_)) {
    written_ = head_.size() + body.size();
    // The disk takes the file's bytes while the rest still arrives, so the
    // flush before the answer waits only for the tail. Started on whole
    // pages, so no page is written back twice.
    const std::size_t end = written_ / 4096 * 4096;
    if (end >= writeBackFrom_ + kWriteBackChunk) {
      platform::StartWriteBack(fd_.Get(), static_cast<std::int64_t>(writeBackFrom_),
                               static_cast<std::int64_t>(end - writeBackFrom_));
      writeBackFrom_ = end;
    }
  } else {
    writeFailed_ = true;
  }
}

std::string TReceivedFile::Finish() {
  if (!context_->ok) return {};
  context_->ok = false;
  try {
    return StrToHexStr(context_->digest.Finish().View());
  } catch (const EDigestError&) {
    return {};
  }
}

int TReceivedFile::TakeFile(std::size_t& written) {
  written = 0;
  if (!HasFile()) return -1;
  written = written_;
  return fd_.Release();
}

}  // namespace archive::detail
