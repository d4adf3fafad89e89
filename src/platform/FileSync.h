#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// Returns once the file's bytes, and what is needed to read them back, are
/// on stable storage (fdatasync). False with errno set when the disk
/// reported an error: the data may then be lost, and the caller must not
/// treat it as kept.
bool SyncFileData(int fd);

/// Returns once the entries of the folder (names added, removed or renamed
/// in it) are on stable storage. A file that gained a name is only found
/// again after a power loss when its folder was synced after the name was
/// made. False with errno set on failure.
bool SyncFolder(const std::string& folder);

/// Asks the kernel to begin writing the byte range of the file to the disk
/// and returns at once (sync_file_range without waiting). A later
/// SyncFileData then waits only for what was written after it. It promises
/// nothing by itself, so failures are ignored.
void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) noexcept;

}  // namespace platform
