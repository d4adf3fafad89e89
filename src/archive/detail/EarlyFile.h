#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace archive::detail {

class TReceivedDigest;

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
  /// `fd` (owned; -1 for none) is written from its start. A digest
  /// `started` on the same head and the first bytes of the body is
  /// continued instead of begun again (not owned; it must outlive this
  /// object).
  TEarlyFile(std::string head, std::span<const std::uint8_t> body, int fd = -1,
             TReceivedDigest* started = nullptr);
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

/// The SHA-256 of a file taken while its bytes arrive: the head first, then
/// the body in the pieces it comes in. The digest of a received object is
/// then ready when its last byte is, instead of a pass over it afterwards.
class TReceivedDigest {
 public:
  explicit TReceivedDigest(std::string head);
  ~TReceivedDigest();
  TReceivedDigest(const TReceivedDigest&) = delete;
  TReceivedDigest& operator=(const TReceivedDigest&) = delete;

  const std::string& Head() const { return head_; }
  /// Takes in the bytes of `body` past the Taken() ones; the first Taken()
  /// bytes must be those taken before.
  void Follow(std::span<const std::uint8_t> body);
  /// Body bytes taken so far.
  std::size_t Taken() const { return taken_; }
  /// 64 upper-case hexadecimal digits of the head and the body taken; empty
  /// when the digest failed or was finished before.
  std::string Finish();

 private:
  std::string head_;
  struct TContext;
  std::unique_ptr<TContext> context_;
  std::size_t taken_ = 0;
};

}  // namespace archive::detail
