#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"

namespace archive::detail {

class TReceivedFile;

/// Named threads ("EarlyFile") that take digests and write files of early
/// files while the storing threads go on. The server makes one set with its
/// other workers and ends it at its stop; work still queued then is
/// dropped, and the early file it belonged to does it in its own thread
/// when asked for the result.
class TEarlyFileWorkers {
 public:
  /// `count` threads; 0 for one per core, at least 2 and at most 8.
  explicit TEarlyFileWorkers(unsigned count = 0);
  /// Stops and joins the threads after the work each is doing.
  ~TEarlyFileWorkers();
  TEarlyFileWorkers(const TEarlyFileWorkers&) = delete;
  TEarlyFileWorkers& operator=(const TEarlyFileWorkers&) = delete;

  /// Queues work for the next free thread.
  void Post(std::function<void()> work);

 private:
  void Run(std::stop_token stop);

  std::mutex mutex_;  // guards queue_
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;  // last: stopped before the rest goes
};

/// The file of a received object, made by pool threads while the storing
/// thread goes on with other work (it looks up and writes the object's rows
/// meanwhile): a head followed by bytes that already lie in memory. One
/// thread takes the file's SHA-256 and, given an open unnamed file, another
/// writes the bytes into it, for the storing thread to name once the folder
/// is known.
///
/// The caller keeps both byte ranges alive and unchanged until the work is
/// fetched or the object is gone; the destructor waits for work under way
/// and closes the file.
class TEarlyFile {
 public:
  /// `fd` (owned; -1 for none) is written from its start. A file `started`
  /// on the same head and the first bytes of the body is continued instead
  /// of begun again: its digest, and its file when `fd` is -1 (not owned;
  /// it must outlive this object). Without `workers` (not owned) nothing
  /// runs meanwhile: Digest and WrittenFile do the work when called.
  TEarlyFile(std::string head, std::span<const std::uint8_t> body, int fd = -1,
             TReceivedFile* started = nullptr, TEarlyFileWorkers* workers = nullptr);
  ~TEarlyFile();
  TEarlyFile(const TEarlyFile&) = delete;
  TEarlyFile& operator=(const TEarlyFile&) = delete;

  const std::string& Head() const;
  /// 64 upper-case hexadecimal digits; empty when the digest failed. Takes
  /// the digest in the calling thread when no pool thread has started on it;
  /// the same holds for the file.
  std::string Digest();
  /// The file descriptor when all bytes were written to it, else -1.
  int WrittenFile();

 private:
  struct TState;
  std::shared_ptr<TState> state_;
};

/// The file of a received object begun while its bytes arrive: its SHA-256
/// taken and, given an open unnamed file, the head and the body written into
/// it, in the pieces the body comes in. What is left when the last byte is
/// in is then small.
class TReceivedFile {
 public:
  /// `fd` (owned until taken; -1 for none) is written from its start.
  explicit TReceivedFile(std::string head, int fd = -1);
  ~TReceivedFile();
  TReceivedFile(const TReceivedFile&) = delete;
  TReceivedFile& operator=(const TReceivedFile&) = delete;

  const std::string& Head() const { return head_; }
  /// Takes in and writes the bytes of `body` past those of earlier calls;
  /// its first bytes must be those given before.
  void Follow(std::span<const std::uint8_t> body);
  /// Only the digest, respectively only the file, of Follow.
  void FollowDigest(std::span<const std::uint8_t> body);
  void FollowFile(std::span<const std::uint8_t> body);
  /// Body bytes in the digest so far.
  std::size_t Taken() const { return taken_; }
  /// 64 upper-case hexadecimal digits of the head and the body taken; empty
  /// when the digest failed or was finished before.
  std::string Finish();
  /// True while the file is held and every write to it succeeded.
  bool HasFile() const { return fd_.Valid() && !writeFailed_; }
  /// Hands the file over (the caller closes it) with the count of its bytes
  /// written, head included; -1 when there is none or a write failed.
  int TakeFile(std::size_t& written);

 private:
  std::string head_;
  struct TContext;
  std::unique_ptr<TContext> context_;
  std::size_t taken_ = 0;
  TFileDescriptor fd_;
  std::size_t written_ = 0;        // of the head followed by the body
  std::size_t writeBackFrom_ = 0;  // bytes whose write-back was started
  bool writeFailed_ = false;
};

}  // namespace archive::detail
