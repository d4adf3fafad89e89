#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace archive::detail {

/// The SHA-256 of a file made of a head and bytes that already lie in
/// memory, taken by a pool thread while the caller goes on with other work
/// (the storing path looks up and writes its rows meanwhile). The caller
/// keeps both byte ranges alive and unchanged until the digest is fetched or
/// the object is gone; the destructor waits for a digest still being taken.
class TEarlyDigest {
 public:
  TEarlyDigest(std::string head, std::span<const std::uint8_t> body);
  ~TEarlyDigest();
  TEarlyDigest(const TEarlyDigest&) = delete;
  TEarlyDigest& operator=(const TEarlyDigest&) = delete;

  const std::string& Head() const;
  /// 64 upper-case hexadecimal digits. Takes the digest in the calling
  /// thread when no pool thread has started on it yet.
  std::string Get();

 private:
  struct TState;
  std::shared_ptr<TState> state_;
};

}  // namespace archive::detail
