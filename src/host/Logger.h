#pragma once

#include <cstdio>
#include <string>

/// The start and stop marker file: a tiny text file beside the executable
/// that records when each process run started and ended. Every run gets a
/// file of its own ("1viderivoza.log", "2viderivoza.log", ...); the plain
/// name belongs to the server's file log. Written only from the main thread
/// at start-up and shut-down, so it has no lock.
class TLogger {
 public:
  /// Uses the running executable's folder and name.
  TLogger();
  /// For tests: `applicationPath` is a folder ending in "/".
  TLogger(std::string applicationPath, std::string applicationName);
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  /// Writes "STATUS INFO : @ <time> MSG : <message> IN : <place>" and flushes.
  /// Does nothing when the file could not be created.
  void Log(const std::string& message, const std::string& place);

  const std::string& ApplicationName() const { return applicationName_; }
  const std::string& ApplicationPath() const { return applicationPath_; }
  /// The marker file of this run (empty when none could be created).
  const std::string& FileName() const { return fileName_; }

 private:
  void Open();

  std::string applicationName_;
  std::string applicationPath_;
  std::string fileName_;
  std::FILE* file_ = nullptr;
};

/// The process-wide marker log, made first at start-up and freed last.
/// Both write their line ("Starting Application" / "Terminating Application").
void CreateMarkerLog();
void DestroyMarkerLog();
