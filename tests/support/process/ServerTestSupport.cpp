/*
 * Supports tests that run a server inside the test process: it provides the process-wide DICOM
 * objects, a log that remembers its entries and a temporary installation with its own database
 * copy. Entries are appended under one mutex and each append wakes the waiting calls, which then
 * rescan the whole list. The sandbox sets TMPDIR for the whole process and puts the former value
 * back at its end, so overlapping sandboxes have to end in reverse order of their creation.
 */
#include "support/process/ServerTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "session/SessionInfo.h"

namespace servertest {

namespace {

// Whether an accessor finds its singleton: each raises before creation.
template <typename Accessor>
bool Exists(Accessor accessor) {
  // The accessor's result is dropped; only whether it throws counts, and an exception not derived
  // from std::exception would pass through.
  try {
    accessor();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The three flags are settled before the body creates anything. Probed afterwards, each accessor
// would succeed and the destructor would destroy nothing.
TDicomSingletons::TDicomSingletons()
    : madeRegistries_(!Exists(TransferSyntaxes)),
      madeSessionCache_(!Exists(GlobalSessionCache)),
      madeReportCache_(!Exists(GlobalStorageCommitEventReportCache)) {
  CreateDicomRegistries();
  CreateGlobalSessionCache();
  CreateGlobalStorageCommitEventReportCache();
}

// Destroys in reverse order of creation, skipping whatever existed before.
TDicomSingletons::~TDicomSingletons() {
  if (madeReportCache_) DestroyGlobalStorageCommitEventReportCache();
  if (madeSessionCache_) DestroyGlobalSessionCache();
  if (madeRegistries_) DestroyDicomRegistries();
}

void TRecordingLog::Log(TEventType type, std::string_view message) {
  TSendingEventLog::Log(type, message);
  {
    std::scoped_lock lock(mutex_);
    // The view is copied into a string, because the caller's text may be gone when a test reads
    // the entry.
    entries_.push_back({type, std::string(message)});
  }
  // Wakes every waiter, since several may be waiting for different messages.
  cv_.notify_all();
}

std::vector<TRecordingLog::TEntry> TRecordingLog::Entries() const {
  std::scoped_lock lock(mutex_);
  return entries_;
}

int ListeningPort(const TRecordingLog& log, const std::string& instance) {
  const std::string lead = instance + " listening on ";
  int port = 0;
  for (const TRecordingLog::TEntry& entry : log.Entries()) {
    if (entry.message.rfind(lead, 0) != 0) continue;
    const std::size_t colon = entry.message.find(':', lead.size());
    if (colon != std::string::npos) port = std::atoi(entry.message.c_str() + colon + 1);
  }
  return port;
}

int TRecordingLog::Count(std::string_view message) const {
  std::scoped_lock lock(mutex_);
  int n = 0;
  for (const auto& e : entries_) n += e.message == message;
  return n;
}

bool TRecordingLog::WaitFor(std::string_view message, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first sleep, so entries logged before the call count too.
  return cv_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& e : entries_) n += e.message == message;
    return n >= count;
  });
}

bool TRecordingLog::WaitForPrefix(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (e.message.starts_with(prefix)) return true;
    }
    return false;
  });
}

TSandbox::TSandbox() {
  std::filesystem::create_directories(BinDir());
  std::filesystem::create_directories(DataDir());
  std::filesystem::copy_file(dbitest::SchemaTemplate(), DatabasePath());
  std::filesystem::create_directories(TempRoot());
  if (const char* old = std::getenv("TMPDIR")) {
    hadTmpDir_ = true;
    oldTmpDir_ = old;
  }
  // The start clears <TMPDIR>/viderivoza/: never the one other tests share.
  setenv("TMPDIR", TempRoot().c_str(), 1);
}

TSandbox::~TSandbox() {
  if (hadTmpDir_) {
    setenv("TMPDIR", oldTmpDir_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

std::string TSandbox::Config(const std::string& attributes, const std::string& elements) const {
  return Replace("<CONFIG DataDir=\"" + DataDir() + "\" " + attributes + "><Storage><File Path=\"" +
                     StoragePath() + "\"/></Storage>" + elements + "</CONFIG>",
                 "$DIR/", Dir());
}

std::string TSandbox::WriteConfig(const std::string& name, const std::string& content) const {
  std::string path = Dir() + name;
  testsupport::WriteFile(path, Replace(content, "$DIR/", Dir()));
  return path;
}

TServerEnvironment TSandbox::Environment(std::vector<std::string> params) {
  TServerEnvironment env;
  // The environment points at the sandbox's own members, so the sandbox must outlive whatever uses
  // it.
  env.log = &log;
  env.settings = &settings;
  env.translator = &translator;
  env.accessLog = &accessLog;
  env.params = std::move(params);
  env.executablePath = ExecutablePath();
  return env;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again: "aa" with "a" to "ab" gives "abab". `from` must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::vector<std::string> Describe(const std::vector<TRecordingLog::TEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::string(EventTypeName(e.type)) + ": " + e.message);
  return out;
}

}  // namespace servertest
