/*
 * Writes a head and a body to an open file and takes their SHA-256 in the same pass, on a pool
 * thread if one gets to it first. The pool thread, Finish and the destructor compete in Take:
 * either of the first two does all the work when it wins, while a winning destructor drops it.
 * Digest and WrittenFile both go through Finish, so whichever is asked first settles both results.
 * The two fail separately: a full disk still leaves a digest. The body is referenced, not copied,
 * and must stay in place until the work is done.
 */
#include "archive/detail/EarlyFile.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace archive::detail {

namespace {

// Upper-case hexadecimal digits of a digest.
std::string HexOf(const unsigned char* digest, unsigned int size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Writes all bytes at the file's current end; false on any failure.
bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count) {
  // write may take fewer bytes than asked, so the loop goes on from where it stopped: of 100 bytes
  // with 60 taken, 40 are left.
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

// Threads that live as long as the process and run posted work in order.
class TDigestPool {
 public:
  TDigestPool() {
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~TDigestPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // A stop leaves the loop only when no work is queued, so posted files are still handled
        // before the threads are joined.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

TDigestPool& Pool() {
  static TDigestPool pool;
  return pool;
}

}  // namespace

struct TEarlyFile::TState {
  enum : int { kQueued, kTaken };
  std::string head;
  std::span<const std::uint8_t> body;
  int fd = -1;
  // Whoever moves it from queued to taken does the work.
  std::atomic<int> phase{kQueued};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool written = false;
  std::string hex;

  ~TState() {
    if (fd >= 0) ::close(fd);
  }

  // Digest and file in one pass over the bytes, in pieces that stay in the
  // processor's cache between the two.
  void Work() {
    static constexpr std::size_t kPiece = 64 * 1024;
    std::string result;
    // Without a file ok starts false, so nothing is written and only the digest is taken.
    bool ok = fd >= 0 && WriteAll(fd, reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool digestOk = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), head.data(), head.size()) == 1;
    // A body of 150000 bytes goes in pieces of 65536, 65536 and 18928. The loop ends early only
    // when digest and file have both failed.
    for (std::size_t at = 0; at < body.size() && (digestOk || ok); at += kPiece) {
      const std::size_t count = std::min(kPiece, body.size() - at);
      if (digestOk) digestOk = EVP_DigestUpdate(context.get(), body.data() + at, count) == 1;
      if (ok) ok = WriteAll(fd, body.data() + at, count);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (digestOk && EVP_DigestFinal_ex(context.get(), digest, &size) == 1) result = HexOf(digest, size);
    {
      std::lock_guard lock(mutex);
      hex = std::move(result);
      // Set under the lock together with hex and done, so a waiter that sees done also sees both
      // results.
      written = ok;
      done = true;
    }
    finished.notify_all();
  }
  bool Take() {
    int expected = kQueued;
    return phase.compare_exchange_strong(expected, kTaken);
  }
  void Wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [this] { return done; });
  }
  void Finish() {
    if (Take()) {
      Work();
    } else {
      Wait();
    }
  }
};

TEarlyFile::TEarlyFile(std::string head, std::span<const std::uint8_t> body, int fd)
    : state_(std::make_shared<TState>()) {
  state_->head = std::move(head);
  state_->body = body;
  state_->fd = fd;
  Pool().Post([state = state_] {
    if (state->Take()) state->Work();
  });
}

TEarlyFile::~TEarlyFile() {
  // The bytes belong to the caller: nothing may read them after this. A
  // file not yet written is dropped unwritten.
  if (!state_->Take()) state_->Wait();
  if (state_->fd >= 0) {
    ::close(state_->fd);
    // The state can outlive this object in the pool's queue, and its destructor closes what fd
    // names; -1 keeps it from closing a number that may by then belong to another file.
    state_->fd = -1;
  }
}

const std::string& TEarlyFile::Head() const { return state_->head; }

std::string TEarlyFile::Digest() {
  state_->Finish();
  std::lock_guard lock(state_->mutex);
  return state_->hex;
}

// The descriptor stays owned by this object, which closes it on destruction, so the caller must
// use it before then and not close it.
int TEarlyFile::WrittenFile() {
  state_->Finish();
  std::lock_guard lock(state_->mutex);
  return state_->written ? state_->fd : -1;
}

}  // namespace archive::detail
