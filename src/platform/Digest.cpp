/*
 * Wraps OpenSSL's digests behind value types. TDigest feeds one context piece by piece and yields
 * its value once, while Of and HmacSha256 do the same work in a single call. Failures reported by
 * the library become EDigestError, and the algorithm objects are shared by all calls.
 */
#include "platform/Digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace {

// Fetched once: an implicit fetch on every digest costs about as much as
// hashing a short text, and these digests run once per stored row and per
// received file.
const EVP_MD* Algorithm(TDigestKind kind) {
  // Initialised once, thread-safely, and kept for the life of the process. A failed fetch is kept
  // too: the pointer stays null and later calls for that kind throw.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const EVP_MD* md = kind == TDigestKind::Sha1 ? sha1 : sha256;
  if (md == nullptr) throw EDigestError("The digest algorithm is not available.");
  return md;
}

}  // namespace

// Keeps the OpenSSL types out of the header. The destructor and moves are defaulted below, where
// this type is complete, as unique_ptr needs.
struct TDigest::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  bool finished = false;
};

TDigest::TDigest(TDigestKind kind) : impl_(std::make_unique<Impl>()) {
  if (!impl_->context || EVP_DigestInit_ex(impl_->context.get(), Algorithm(kind), nullptr) != 1) {
    throw EDigestError("The digest cannot start.");
  }
}

TDigest::~TDigest() = default;
TDigest::TDigest(TDigest&&) noexcept = default;
TDigest& TDigest::operator=(TDigest&&) noexcept = default;

void TDigest::Update(const void* data, std::size_t size) {
  // impl_ is null after the object was moved from, so such an object throws here instead of being
  // dereferenced.
  if (!impl_ || impl_->finished || EVP_DigestUpdate(impl_->context.get(), data, size) != 1) {
    throw EDigestError("The digest cannot take more bytes.");
  }
}

TDigestValue TDigest::Finish() {
  TDigestValue value;
  unsigned int size = 0;
  if (!impl_ || impl_->finished ||
      EVP_DigestFinal_ex(impl_->context.get(), value.bytes_.data(), &size) != 1) {
    throw EDigestError("The digest cannot finish.");
  }
  impl_->finished = true;
  // The array has room for 64 bytes; size_ marks the part in use, 20 for SHA-1 and 32 for SHA-256.
  value.size_ = size;
  return value;
}

TDigestValue TDigest::Of(TDigestKind kind, std::string_view bytes) {
  TDigestValue value;
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), value.bytes_.data(), &size, Algorithm(kind), nullptr) != 1) {
    throw EDigestError("The digest failed.");
  }
  value.size_ = size;
  return value;
}

TDigestValue HmacSha256(std::span<const std::uint8_t> key, std::string_view message) {
  TDigestValue value;
  unsigned int size = 0;
  // Passing the value's own array matters: given a null output, HMAC would write to a static
  // buffer shared between threads.
  if (HMAC(Algorithm(TDigestKind::Sha256), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), value.bytes_.data(),
           &size) == nullptr) {
    throw EDigestError("The keyed digest failed.");
  }
  value.size_ = size;
  return value;
}
