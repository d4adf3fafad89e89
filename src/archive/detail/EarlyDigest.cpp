/*
 * Takes the SHA-256 of a head and a body on a pool thread, or on the asking thread if the pool has
 * not come to it yet. The constructor posts the work with a shared hold on the state; the pool
 * thread, Get and the destructor then compete in Take, and only the winner may compute. Get and
 * the destructor wait for the result when they lose. The body is referenced, not copied, so the
 * destructor must either claim the work or see it done.
 */
#include "archive/detail/EarlyDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace archive::detail {

namespace {

std::string Sha256Hex(std::string_view head, std::span<const std::uint8_t> body) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), head.data(), head.size()) != 1 ||
      EVP_DigestUpdate(context.get(), body.data(), body.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return std::string();
  }
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

// Threads that live as long as the process and run posted work in order.
class TDigestPool {
 public:
  TDigestPool() {
    // hardware_concurrency may answer 0 when the number is unknown; the clamp then gives 2
    // threads, and it gives 8 on a machine with 32.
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
        // A stop ends the thread only once the queue is empty, so work posted before it still runs
        // before the join returns.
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

struct TEarlyDigest::TState {
  enum : int { kQueued, kTaken };
  std::string head;
  std::span<const std::uint8_t> body;
  // Whoever moves it from queued to taken computes the digest.
  std::atomic<int> phase{kQueued};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::string hex;

  void Compute() {
    std::string result = Sha256Hex(head, body);
    {
      std::lock_guard lock(mutex);
      hex = std::move(result);
      done = true;
    }
    // When a pool thread computes, the waiting owner may already be gone here; the posted work's
    // share of the state keeps this condition variable alive.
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
};

TEarlyDigest::TEarlyDigest(std::string head, std::span<const std::uint8_t> body)
    : state_(std::make_shared<TState>()) {
  state_->head = std::move(head);
  state_->body = body;
  Pool().Post([state = state_] {
    if (state->Take()) state->Compute();
  });
}

TEarlyDigest::~TEarlyDigest() {
  // The bytes belong to the caller: nothing may read them after this.
  if (!state_->Take()) state_->Wait();
}

const std::string& TEarlyDigest::Head() const { return state_->head; }

// A second call finds the work taken and done and returns the same text, which is empty when
// OpenSSL failed.
std::string TEarlyDigest::Get() {
  if (state_->Take()) {
    state_->Compute();
  } else {
    state_->Wait();
  }
  std::lock_guard lock(state_->mutex);
  return state_->hex;
}

}  // namespace archive::detail
