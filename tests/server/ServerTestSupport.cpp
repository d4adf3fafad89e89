#include "ServerTestSupport.h"

#include <cstdlib>
#include <filesystem>

namespace servertest {

void TRecordingLog::Log(TEventType type, std::string_view message) {
  TSendingEventLog::Log(type, message);
  {
    std::scoped_lock lock(mutex_);
    entries_.push_back({type, std::string(message)});
  }
  cv_.notify_all();
}

std::vector<TRecordingLog::TEntry> TRecordingLog::Entries() const {
  std::scoped_lock lock(mutex_);
  return entries_;
}

int TRecordingLog::Count(std::string_view message) const {
  std::scoped_lock lock(mutex_);
  int n = 0;
  for (const auto& e : entries_) n += e.message == message;
  return n;
}

bool TRecordingLog::WaitFor(std::string_view message, int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& e : entries_) n += e.message == message;
    return n >= count;
  });
}

TSandbox::TSandbox() {
  std::filesystem::create_directories(BinDir());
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

std::string TSandbox::WriteConfig(const std::string& name, const std::string& content) const {
  std::string path = Dir() + name;
  testsupport::WriteFile(path, content);
  return path;
}

TServerEnvironment TSandbox::Environment(std::vector<std::string> params) {
  TServerEnvironment env;
  env.log = &log;
  env.settings = &settings;
  env.translator = &translator;
  env.params = std::move(params);
  env.executablePath = ExecutablePath();
  return env;
}

std::vector<std::string> Describe(const std::vector<TRecordingLog::TEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::string(EventTypeName(e.type)) + ": " + e.message);
  return out;
}

}  // namespace servertest
