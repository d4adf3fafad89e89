#pragma once

#include <unistd.h>

#include <utility>

/// Owns one file descriptor and closes it when it goes. Move-only: handing
/// the descriptor on is a move, taking it out of the owner's care is
/// Release().
class TFileDescriptor {
 public:
  TFileDescriptor() noexcept = default;
  /// Takes `fd` over; a negative value owns nothing.
  explicit TFileDescriptor(int fd) noexcept : fd_(fd) {}
  ~TFileDescriptor() { Reset(); }
  TFileDescriptor(TFileDescriptor&& other) noexcept : fd_(other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  /// Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor held (if any) and takes `fd` over.
  void Reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  /// Closes now and tells whether close succeeded (errno says why not):
  /// on some file systems a failed write-back shows only here. The owner
  /// holds nothing afterwards either way.
  [[nodiscard]] bool Close() noexcept {
    const int old = std::exchange(fd_, -1);
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};
