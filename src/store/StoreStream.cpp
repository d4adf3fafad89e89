#include "store/StoreStream.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "host/Translator.h"

namespace archive::detail {

struct TStoreStream::TDigest {
  TDigest() : context(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
      throw EStreamError("SHA-256 digest failed.");
    }
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context;
  std::int64_t done = 0;  // bytes digested, all from the start in order
  std::string hex;        // the result once done reached the size
};

TStoreStream::TStoreStream(std::unique_ptr<THugeStream> head, TStream* body, std::int64_t bodyStart)
    : head_(std::move(head)), body_(body), bodyStart_(bodyStart) {
  if (!head_) head_ = std::make_unique<THugeStream>();
  headSize_ = head_->GetSize();
  const std::int64_t bodySize = body_ != nullptr ? std::max<std::int64_t>(0, body_->GetSize() - bodyStart_) : 0;
  size_ = headSize_ + bodySize;
}

TStoreStream::~TStoreStream() = default;

std::size_t TStoreStream::Read(void* buffer, std::size_t count) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const std::int64_t start = position_;
  std::size_t done = 0;
  if (position_ < headSize_ && count > 0) {
    head_->SetPosition(position_);
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count, headSize_ - position_));
    const std::size_t n = head_->Read(out, want);
    done += n;
    position_ += static_cast<std::int64_t>(n);
  }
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
  const auto skip = static_cast<std::size_t>(digest.done - start);
  if (EVP_DigestUpdate(digest.context.get(), bytes + skip, count - skip) != 1) {
    throw EStreamError("SHA-256 digest failed.");
  }
  digest.done = end;
}

std::size_t TStoreStream::Write(const void*, std::size_t) {
  throw EWriteError("Stream write error. The stored file is read-only.");
}

std::int64_t TStoreStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  const std::int64_t base = origin == TSeekOrigin::Beginning ? 0
                            : origin == TSeekOrigin::Current ? position_
                                                             : size_;
  const std::int64_t target = base + offset;
  if (target < 0) throw EStreamError("Invalid stream position");
  position_ = target;
  return target;
}

void TStoreStream::SetSize(std::int64_t) { throw EStreamError("Cannot set size. The stored file is read-only."); }

void TStoreStream::DigestWhileReading() {
  if (!digest_) digest_ = std::make_unique<TDigest>();
}

std::string TStoreStream::Sha256() {
  DigestWhileReading();
  TDigest& digest = *digest_;
  if (!digest.hex.empty()) return digest.hex;
  if (digest.done < size_) {
    const std::int64_t position = position_;
    position_ = digest.done;
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    while (position_ < size_) {
      if (Read(buffer.data(), buffer.size()) == 0) {
        position_ = position;
        throw EReadError("Stream read error");
      }
    }
    position_ = position;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest.context.get(), value, &length) != 1) throw EStreamError("SHA-256 digest failed.");
  digest.hex = StrToHexStr(std::string_view(reinterpret_cast<const char*>(value), length));
  return digest.hex;
}

}  // namespace archive::detail
