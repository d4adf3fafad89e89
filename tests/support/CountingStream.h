#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/Stream.h"

/// A stream in memory that counts the reads and seeks reaching it: a
/// file's system calls, as a reader over it would make them.
class TCountingStream final : public TStream {
 public:
  explicit TCountingStream(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    ++calls;
    return bytes_.Read(buffer, count);
  }
  std::size_t Write(const void* buffer, std::size_t count) override { return bytes_.Write(buffer, count); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    ++calls;
    return bytes_.Seek(offset, origin);
  }
  std::int64_t GetSize() override { return bytes_.GetSize(); }
  void SetSize(std::int64_t size) override { bytes_.SetSize(size); }

  int calls = 0;

 private:
  TMemoryStream bytes_;
};
