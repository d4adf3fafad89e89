#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace archive::detail {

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
  /// `fd` (owned; -1 for none) is written from its start.
  TEarlyFile(std::string head, std::span<const std::uint8_t> body, int fd = -1);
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

}  // namespace archive::detail
