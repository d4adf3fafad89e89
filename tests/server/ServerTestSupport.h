#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/Config.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "server/Server.h"
#include "support/TempDir.h"

namespace servertest {

/// A log that also keeps every entry it receives, in order, and lets a test
/// wait for an entry that another thread writes.
class TRecordingLog : public TSendingEventLog {
 public:
  struct TEntry {
    TEventType type;
    std::string message;
  };

  void Log(TEventType type, std::string_view message) override;
  std::vector<TEntry> Entries() const;
  /// How many entries have exactly this message.
  int Count(std::string_view message) const;
  /// Waits until `count` entries have exactly this message; false after
  /// `timeout`.
  bool WaitFor(std::string_view message, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  mutable std::condition_variable cv_;
  std::vector<TEntry> entries_;
};

/// An installation in a temporary folder: an executable path in bin/ (the
/// server looks for server.cfg and names its log file after it), a private
/// temporary folder set as TMPDIR for the test's process, and private log,
/// configuration store and translator.
class TSandbox {
 public:
  TSandbox();
  ~TSandbox();

  std::string Dir() const { return dir_.Path(); }
  std::string BinDir() const { return dir_.Path() + "bin/"; }
  std::string ExecutablePath() const { return BinDir() + "viderivoza"; }
  std::string TempRoot() const { return dir_.Path() + "tmp/"; }
  /// Writes a configuration file named `name` in the folder and answers its path.
  std::string WriteConfig(const std::string& name, const std::string& content) const;
  /// An environment over the private objects with this command line.
  TServerEnvironment Environment(std::vector<std::string> params);

  TRecordingLog log;
  TSettings settings{""};
  TTranslator translator;

 private:
  testsupport::TTempDir dir_;
  std::string oldTmpDir_;
  bool hadTmpDir_ = false;
};

/// "Info: text", "Warning: text", ... for each entry: compact to compare.
std::vector<std::string> Describe(const std::vector<TRecordingLog::TEntry>& entries);

}  // namespace servertest
