#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/HugeStream.h"
#include "platform/Stream.h"

namespace archive::detail {

/// The file the storing path writes: a head that the stream owns (the new
/// meta information, or the whole file when the object was written anew)
/// followed by the received bytes from a start position to the end of their
/// stream, which are read where they lie instead of being copied into a
/// second full image of the object. Read-only: writes and size changes
/// raise.
///
/// When asked, the SHA-256 of the bytes is taken as they are read in order,
/// so that the store's own pass over the stream yields the file's digest.
class TStoreStream : public TStream {
 public:
  /// `body` (not owned, may be nullptr) must outlive the stream and stay
  /// unchanged meanwhile; its bytes from `bodyStart` on follow the head.
  TStoreStream(std::unique_ptr<THugeStream> head, TStream* body, std::int64_t bodyStart);
  ~TStoreStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  /// Raises EWriteError.
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override { return size_; }
  /// Raises EStreamError.
  void SetSize(std::int64_t size) override;

  /// Reads from now on feed the digest, as far as they continue the bytes
  /// digested so far.
  void DigestWhileReading();
  /// The SHA-256 of the whole stream as 64 upper-case hexadecimal digits:
  /// the digest the reads made, completed by reading what they left out.
  /// The position is kept.
  std::string Sha256();

 private:
  struct TDigest;
  void Digest(std::int64_t start, const std::uint8_t* bytes, std::size_t count);

  std::unique_ptr<THugeStream> head_;
  TStream* body_;
  std::int64_t bodyStart_;
  std::int64_t headSize_;
  std::int64_t size_;
  std::int64_t position_ = 0;
  std::unique_ptr<TDigest> digest_;  // set by DigestWhileReading or Sha256
};

}  // namespace archive::detail
