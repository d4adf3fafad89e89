#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "server/Server.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"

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
  /// Waits until an entry begins with `prefix`; false after `timeout`.
  bool WaitForPrefix(std::string_view prefix,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  mutable std::condition_variable cv_;
  std::vector<TEntry> entries_;
};

/// An installation in a temporary folder: an executable path in bin/ (the
/// server looks for server.cfg and names its log file after it), a data
/// folder data/ holding a copy of the schema template as the embedded
/// default database rorivavore.vav, a private temporary folder set as
/// TMPDIR for the test's process, and private log, configuration store,
/// translator and access log.
class TSandbox {
 public:
  TSandbox();
  ~TSandbox();

  std::string Dir() const { return dir_.Path(); }
  std::string BinDir() const { return dir_.Path() + "bin/"; }
  std::string DataDir() const { return dir_.Path() + "data/"; }
  std::string DatabasePath() const { return DataDir() + "rorivavore.vav"; }
  std::string StoragePath() const { return DataDir() + "storage/"; }
  std::string ExecutablePath() const { return BinDir() + "viderivoza"; }
  std::string TempRoot() const { return dir_.Path() + "tmp/"; }
  /// A configuration over the sandbox's data folder and storage path, with
  /// further attributes of the root element and further elements. "$DIR/"
  /// in either stands for the sandbox folder.
  std::string Config(const std::string& attributes = "", const std::string& elements = "") const;
  /// Writes a configuration file named `name` in the folder ("$DIR/" stands
  /// for the sandbox folder) and answers its path.
  std::string WriteConfig(const std::string& name, const std::string& content) const;
  /// An environment over the private objects with this command line.
  TServerEnvironment Environment(std::vector<std::string> params);

  TRecordingLog log;
  TSettings settings{""};
  TTranslator translator;
  TAccessLog accessLog;

 private:
  testsupport::TTempDir dir_;
  std::string oldTmpDir_;
  bool hadTmpDir_ = false;
};

/// The process-wide objects a DICOM instance of an in-process server
/// reaches, made as the program's start-up makes them. The object destroys
/// only those it made: one that existed before (the test entry's session
/// cache, a suite's registries) is left to its owner, so the tests after
/// it in the same process find the process as it was.
struct TDicomSingletons {
  TDicomSingletons();
  ~TDicomSingletons();
  TDicomSingletons(const TDicomSingletons&) = delete;
  TDicomSingletons& operator=(const TDicomSingletons&) = delete;

 private:
  bool madeRegistries_ = false;
  bool madeSessionCache_ = false;
  bool madeReportCache_ = false;
};

/// The port of the last "<instance> listening on <address>:<port>" entry
/// ("Dicom instance 0", "Web instance 0"): the one the system chose for a
/// configured port 0. 0 when there is none.
int ListeningPort(const TRecordingLog& log, const std::string& instance);

/// "Info: text", "Warning: text", ... for each entry: compact to compare.
std::vector<std::string> Describe(const std::vector<TRecordingLog::TEntry>& entries);

/// `text` with every `from` replaced by `to`.
std::string Replace(std::string text, const std::string& from, const std::string& to);

}  // namespace servertest
