#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/Exception.h"

/// The digest library failed (out of memory; never for valid input).
VR_DECLARE_EXCEPTION(EDigestError, Exception);

enum class TDigestKind {
  Sha1,    ///< 20 bytes
  Sha256,  ///< 32 bytes
};

/// The raw bytes of one digest, held in place (no allocation). Hex text is
/// StrToHexStr(value.View()).
class TDigestValue {
 public:
  std::size_t Size() const { return size_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), size_}; }
  std::string_view View() const { return {reinterpret_cast<const char*>(bytes_.data()), size_}; }

 private:
  friend class TDigest;
  friend TDigestValue HmacSha256(std::span<const std::uint8_t> key, std::string_view message);
  std::array<std::uint8_t, 64> bytes_{};
  std::size_t size_ = 0;
};

/// A SHA-1 or SHA-256 digest fed in pieces, or taken at once with Of().
/// One object per stream of bytes; not shared between threads.
class TDigest {
 public:
  /// Throws EDigestError.
  explicit TDigest(TDigestKind kind);
  ~TDigest();
  TDigest(TDigest&&) noexcept;
  TDigest& operator=(TDigest&&) noexcept;

  /// Adds bytes. Throws EDigestError, also after Finish().
  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  /// The digest of every byte added; the object takes no more bytes
  /// afterwards. Throws EDigestError.
  TDigestValue Finish();

  /// The digest of `bytes`.
  static TDigestValue Of(TDigestKind kind, std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// HMAC-SHA-256 of `message` under `key`. Throws EDigestError.
TDigestValue HmacSha256(std::span<const std::uint8_t> key, std::string_view message);
