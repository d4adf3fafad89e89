/*
 * Presents an owned head and the tail of a borrowed body stream as one continuous read-only
 * stream. Seek only moves a position of its own; Read turns it into positions in the two parts and
 * can cross from one to the other in a single call. Once DigestWhileReading was called, each Read
 * also passes its bytes to Digest, and Sha256 reads whatever is still left out. Position and
 * digest are unguarded, so one thread at a time may use the stream.
 */
#include "store/StoreStream.h"

#include <algorithm>
#include <vector>

#include "host/Translator.h"
#include "platform/Digest.h"

namespace archive::detail {

// The leading "::" picks the platform's hash class, as the plain name means this struct. A
// non-empty `hex` marks the hash as finished, after which it takes no more bytes.
struct TStoreStream::TDigest {
  ::TDigest sha256{TDigestKind::Sha256};
  std::int64_t done = 0;  // bytes digested, all from the start in order
  std::string hex;        // the result once done reached the size
};

TStoreStream::TStoreStream(std::unique_ptr<THugeStream> head, TStream* body, std::int64_t bodyStart)
    : head_(std::move(head)), body_(body), bodyStart_(bodyStart) {
  if (!head_) head_ = std::make_unique<THugeStream>();
  headSize_ = head_->GetSize();
  // A body start beyond the body's end counts as an empty body. A head of 300 bytes and a body of
  // 1000 read from 132 give a size of 1168.
  const std::int64_t bodySize =
      body_ != nullptr ? std::max<std::int64_t>(0, body_->GetSize() - bodyStart_) : 0;
  size_ = headSize_ + bodySize;
}

TStoreStream::~TStoreStream() = default;

std::size_t TStoreStream::Read(void* buffer, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int64_t start = position_;
  std::size_t done = 0;
  if (position_ < headSize_ && count > 0) {
    // Both parts are positioned before each read, since Seek does not touch them.
    head_->SetPosition(position_);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count, headSize_ - position_));
    const std::size_t n = head_->Read(out, want);
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
  // A short read from the head leaves the position below headSize_, and the body is then not read,
  // so no bytes are skipped. With a head of 300, reading 100 bytes at 290 takes 10 from the head
  // and 90 from bodyStart_ on.
  if (done < count && position_ >= headSize_ && position_ < size_) {
    body_->SetPosition(bodyStart_ + position_ - headSize_);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count - done, size_ - position_));
    const std::size_t n = body_->Read(out + done, want);
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
  if (digest_) Digest(start, out, done);
  return done;
}

void TStoreStream::Digest(std::int64_t start, const std::uint8_t* bytes, std::size_t count) {
  TDigest& digest = *digest_;
  const std::int64_t end = start + static_cast<std::int64_t>(count);
  // Only bytes that continue the digested run count; bytes read again or
  // after a gap leave it as it is.
  if (start > digest.done || end <= digest.done) return;
  // With 100 bytes digested, a read covering 80 to 130 skips 20, adds 30 and sets `done` to 130.
  const auto skip = static_cast<std::size_t>(digest.done - start);
  digest.sha256.Update(bytes + skip, count - skip);
  digest.done = end;
}

std::size_t TStoreStream::Write(const void*, std::size_t) {
  throw EWriteError("Stream write error. The stored file is read-only.");
}

std::int64_t TStoreStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                            : origin == TSeekOrigin::Current ? position_
                                                             : size_;
  // A target past the end is accepted; Read then returns 0. A negative one raises before the
  // position changes.
  const std::int64_t target = base + offset;
  if (target < 0) throw EStreamError("Invalid stream position");
  position_ = target;
  return target;
}

void TStoreStream::SetSize(std::int64_t) {
  throw EStreamError("Cannot set size. The stored file is read-only.");
}

void TStoreStream::DigestWhileReading() {
  // An existing digest is kept, so a second call loses no progress.
  if (!digest_) digest_ = std::make_unique<TDigest>();
}

std::string TStoreStream::Sha256() {
  DigestWhileReading();
  TDigest& digest = *digest_;
  if (!digest.hex.empty()) return digest.hex;
  if (digest.done < size_) {
    const std::int64_t position = position_;
    // Starting where the digest stands makes each Read below continue the run, which is how `done`
    // reaches the size.
    position_ = digest.done;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    while (position_ < size_) {
      if (Read(buffer.data(), buffer.size()) == 0) {
        // The bytes digested so far stay counted, so a later call resumes from there.
        position_ = position;
        throw EReadError("Stream read error");
      }
    }
    position_ = position;
  }
  digest.hex = StrToHexStr(digest.sha256.Finish().View());
  return digest.hex;
}

}  // namespace archive::detail
