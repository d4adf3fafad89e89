/*
 * Gives the server tests databases, a recording log and a private installation to run against. A
 * schema database is built once and copied for each TConnectedDatabase and TSandbox, so tests
 * start from the same schema without sharing rows. The log keeps entries under a mutex and wakes
 * waiting threads whenever one arrives. The sandbox redirects TMPDIR for the whole process while
 * it lives, and an environment made from it points at its members, so the sandbox must outlive the
 * environment.
 */
#include "ServerTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"

namespace servertest {

void TRecordingLog::Log(TEventType type, std::string_view message) {
  TSendingEventLog::Log(type, message);
  {
    // The lock covers only the append. It is released before the notification, so a woken waiter
    // can take the mutex at once.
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
  // The predicate is tested before the first sleep, so entries recorded before the call count too.
  // On timeout its last value is returned.
  return cv_.wait_for(lock, timeout, [&] {
    int n = 0;
    for (const auto& e : entries_) n += e.message == message;
    return n >= count;
  });
}

std::unique_ptr<TDBInterface> OpenDatabase(const std::string& path, TBufferedEventLog* log) {
  // The callback wraps the local database in a TReplicationDB, so the tests work through that
  // layer.
  auto db = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db->SetDatabaseName(path);
  db->SetUserName("SYSDBA");
  db->SetLog(log);
  db->SetConnected(true);
  return db;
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

const std::string& SchemaTemplate() {
  // Building the schema takes about half a second; copying the file takes
  // next to nothing.
  static testsupport::TTempDir dir;
  // A static initializer runs once even when threads call together. The folder is declared before
  // the path and both last until the process ends, so the template stays available for copying.
  static const std::string path = [] {
    std::string file = dir.Path() + "template.vav";
    TSqlConnection::CreateDatabase("", file, "SYSDBA", "");
    // Connected once and disconnected again before the path is handed out, so copies are taken
    // after this connection has ended.
    OpenDatabase(file, nullptr)->SetConnected(false);
    return file;
  }();
  return path;
}

TConnectedDatabase::TConnectedDatabase() {
  std::filesystem::copy_file(SchemaTemplate(), dir_.Path() + "db.vav");
  db_ = OpenDatabase(dir_.Path() + "db.vav", &log_);
}

// Disconnects in the destructor body, while the log and the folder, being members, still exist.
TConnectedDatabase::~TConnectedDatabase() { db_->SetConnected(false); }

void TConnectedDatabase::AddStoragePath(const std::string& pathId, const std::string& path,
                                        const std::string& type, const std::string& name) {
  AddStoragePathRow(*db_, pathId, path, type, name);
}

void AddStoragePathRow(TDBInterface& db, const std::string& pathId, const std::string& path,
                       const std::string& type, const std::string& name) {
  std::unique_ptr<TRepDataset> row = db.NewDataset("filestorpath");
  if (!row) throw std::runtime_error("no FILESTORPATH table");
  row->FindItem("pathid")->SetAsString(pathId);
  row->FindItem("path")->SetAsString(path);
  // An empty type or name leaves the column unset, which StoragePathRows shows as <null>.
  if (!type.empty()) row->FindItem("storagetype")->SetAsString(type);
  if (!name.empty()) row->FindItem("name")->SetAsString(name);
  if (!db.InsertDataset("filestorpath", *row)) throw std::runtime_error("FILESTORPATH row not inserted");
}

std::vector<std::string> StoragePathRows(TDBInterface& db) {
  std::vector<std::string> out;
  std::unique_ptr<TBaseDataList> rows =
      db.OpenSQL("select pathid, path, storagetype, name from filestorpath order by pathid", {}, 100);
  // A null result gives the same empty vector as a table without rows.
  if (!rows) return out;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    std::string line;
    for (int c = 0; c < 4; ++c) {
      if (c > 0) line += "|";
      line += row.GetItem(c).IsSet() ? row.GetItem(c).GetAsString() : "<null>";
    }
    out.push_back(line);
  }
  return out;
}

TSandbox::TSandbox() {
  std::filesystem::create_directories(BinDir());
  std::filesystem::create_directories(DataDir());
  std::filesystem::copy_file(SchemaTemplate(), DatabasePath());
  std::filesystem::create_directories(TempRoot());
  // The old value is copied into a string before setenv, which may invalidate the pointer from
  // getenv. The flag keeps an unset variable distinct from an empty one.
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
  env.log = &log;
  env.settings = &settings;
  env.translator = &translator;
  env.accessLog = &accessLog;
  env.params = std::move(params);
  env.executablePath = ExecutablePath();
  return env;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement containing the searched text is
  // not replaced again: "aa" with "a" to "ab" gives "abab". The searched text must not be empty,
  // since it would match at every position.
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
