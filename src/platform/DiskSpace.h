#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

// --- Disk ---------------------------------------------------------------------

/// Free bytes available to the calling user and total size of the file
/// system that holds `path`; both -1 when it cannot be queried.
void GetDiskSpace(const std::string& path, int64_t& freeBytes, int64_t& totalBytes);

/// Measures how many files the process can hold open at the same time in a
/// folder: creates numbered empty test files ("openfiletest_0.tmp", ...)
/// and keeps each open until the tester is destroyed, which closes them and
/// deletes the files. Not thread-safe; one tester per measurement.
class TFileOpenTester {
 public:
  TFileOpenTester() = default;
  /// Closes every handle and deletes every test file, ignoring failures.
  ~TFileOpenTester();
  TFileOpenTester(const TFileOpenTester&) = delete;
  TFileOpenTester& operator=(const TFileOpenTester&) = delete;

  /// Creates and opens test files in `folder` (for writing, or for reading)
  /// until an open fails or `maximum` are open, and answers how many are
  /// open. Running out of descriptors ends the count like a failed open,
  /// also when it strikes while the next test file is created. Another
  /// failure to create a test file raises EFCreateError; what was made so
  /// far is released by the destructor.
  int OpenMaxFiles(bool forWriting, const std::string& folder, int maximum);
  /// Creates the next empty test file in `folder` (ending in "/"), truncating
  /// one of that name, records it and answers its full name. Raises
  /// EFCreateError when it cannot be created.
  std::string CreateTestFile(const std::string& folder);

  /// The test files created so far, in order.
  const std::vector<std::string>& FileNames() const { return fileNames_; }

 private:
  // Answers 0 and sets `fileName`, or the errno of the failed creation.
  int TryCreateTestFile(const std::string& folder, std::string& fileName);

  std::vector<TFileDescriptor> handles_;
  std::vector<std::string> fileNames_;
};
