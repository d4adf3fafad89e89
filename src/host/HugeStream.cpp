#include "host/HugeStream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/TempFolder.h"

namespace {

// Name clashes are rare (32 random characters); a long run of them means the
// folder is being flooded, so give up rather than spin.
constexpr int kMaxNameDraws = 100;

}  // namespace

THugeStream::THugeStream(std::int32_t memoryLimit)
    : memoryLimit_(memoryLimit), memory_(std::make_unique<TMemoryStream>()) {}

THugeStream::~THugeStream() { DropFile(); }

TStream& THugeStream::Backing() {
  if (file_) return *file_;
  return *memory_;
}

std::string THugeStream::FileName() const { return file_ ? file_->FileName() : std::string(); }

void THugeStream::DropFile() {
  if (!file_) return;
  std::string path = file_->FileName();
  file_.reset();
  unlink(path.c_str());  // a failed delete is left for the start-up cleanup
}

void THugeStream::MoveToFile() {
  std::string folder = GetTempFolder(true);
  // Never fall back to the current folder: the caller learns that the data
  // cannot be spooled.
  if (folder.empty()) throw EFCreateError("Cannot create a temporary file: no temporary folder");
  int fd = -1;
  std::string path;
  for (int draw = 0; fd < 0; ++draw) {
    if (draw == kMaxNameDraws) {
      throw EFCreateError("Cannot create a temporary file in \"" + folder + "\". No free name");
    }
    path = folder + StreamNameGenerator().NewName();
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
    }
  }
  auto file = std::make_unique<TFileStream>(fd, path);
  try {
    auto bytes = memory_->Bytes();
    file->WriteBuffer(bytes.data(), bytes.size());
    file->SetPosition(memory_->GetPosition());
  } catch (...) {
    file.reset();
    unlink(path.c_str());
    throw;
  }
  file_ = std::move(file);
  memory_.reset();
}

std::size_t THugeStream::Read(void* buffer, std::size_t count) { return Backing().Read(buffer, count); }

std::size_t THugeStream::Write(const void* buffer, std::size_t count) {
  if (!file_) {
    // Decide by where the write ends, not by size plus count: overwriting
    // bytes inside a pre-sized stream never forces it to disk.
    std::int64_t end = memory_->GetPosition() + static_cast<std::int64_t>(count);
    if (end > memoryLimit_) MoveToFile();
  }
  return Backing().Write(buffer, count);
}

std::int64_t THugeStream::Seek(std::int64_t offset, TSeekOrigin origin) {
  return Backing().Seek(offset, origin);
}

std::int64_t THugeStream::GetSize() { return Backing().GetSize(); }

void THugeStream::SetSize(std::int64_t size) {
  if (!file_ && size > memoryLimit_) MoveToFile();
  Backing().SetSize(size);
}

void THugeStream::Clear() {
  if (file_) {
    DropFile();
    memory_ = std::make_unique<TMemoryStream>();
  } else {
    memory_->Clear();
  }
}
