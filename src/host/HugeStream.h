#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Stream.h"

/// A stream that keeps its bytes in memory up to a limit and moves them to a
/// temporary file in the shared temporary root (GetTempFolder) as soon as it
/// would grow beyond it: deflated datasets, request bodies, uploads and
/// downloads. The file is private (mode 0600, created exclusively) and is
/// deleted by Clear and by the destructor. Not for use by several threads.
class THugeStream : public TStream {
 public:
  /// The limit the data model uses.
  static constexpr std::int32_t kDefaultMemoryLimit = 16777216;

  /// An empty stream in memory.
  explicit THugeStream(std::int32_t memoryLimit = kDefaultMemoryLimit);
  ~THugeStream() override;

  std::size_t Read(void* buffer, std::size_t count) override;
  /// Moves to a file first when the stream would grow beyond the limit;
  /// raises EFCreateError when no temporary file can be made.
  std::size_t Write(const void* buffer, std::size_t count) override;
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;
  std::int64_t GetSize() override;
  /// A size beyond the limit moves the stream to a file first. The position
  /// is kept.
  void SetSize(std::int64_t size) override;
  /// The memory block while the stream is in memory; nullptr in file mode.
  TMemoryStream* MemoryBacking() override { return file_ ? nullptr : memory_.get(); }

  /// Empties the stream; a file-mode stream deletes its file and returns to
  /// memory.
  void Clear();

  std::int32_t MemoryLimit() const { return memoryLimit_; }
  /// 0 in memory, 1 in a temporary file.
  int Mode() const { return file_ ? 1 : 0; }
  /// The temporary file's path; empty in memory.
  std::string FileName() const;

 private:
  void MoveToFile();
  TStream& Backing();
  void DropFile();

  std::int32_t memoryLimit_;
  std::unique_ptr<TFileStream> file_;      // set in file mode
  std::unique_ptr<TMemoryStream> memory_;  // set in memory mode
};
