/*
 * Holds the connection settings of the database object and opens and closes the database through
 * the replication front it owns. Setters write into one shared Impl, which refuses changes while
 * connected; SetConnected(true) then copies the settings to the front and switches it on. The
 * local database is built first and moved into the front, so only a plain pointer to it stays
 * here. The connected flag and the log pointer are atomics that other threads may read, while the
 * other settings have no lock.
 */
#include "db/CommonDBInterface.h"

#include <atomic>

#include "db/DicomServerDB.h"
#include "platform/SqlBackup.h"

namespace {

// Log puts this before each message; the trailing space parts the two, as in "[DBInterface] DB
// started."
constexpr std::string_view kLogTag = "[DBInterface] ";

}  // namespace

struct TCommonDBInterface::Impl {
  // Read by other threads (start-up of the DICOM services, status pages)
  // while the server thread connects and disconnects.
  std::atomic<bool> connected{false};
  std::string replicationBind;
  double maintenanceInterval = kDefaultMaintenanceInterval;
  std::string replicationPort;
  std::string replicationPrivateKeyFile;
  std::int32_t secureCommitCount = 1;
  bool replicationSSL = false;
  // Owned by the front.
  TDicomServerDB* localDatabase = nullptr;
  std::string replicationCertificateFile;
  std::string replicationPeers;
  std::string replicationCAFile;
  std::unique_ptr<TReplicationFront> front;
  std::string databaseName;
  std::string host;
  std::string password;
  std::string user;
  // Atomic so that SetLog can swap it while another thread writes a line. The log is not owned and
  // must outlive its use here.
  std::atomic<TBufferedEventLog*> log{nullptr};

  // Assigns unless connected or unchanged.
  template <typename T>
  void Assign(T& field, const T& value) {
    // A refused value raises no error: a host set while connected is dropped, and the caller has
    // to disconnect and set it again.
    if (connected.load() || field == value) return;
    field = value;
  }
};

TCommonDBInterface::TCommonDBInterface(const TReplicationFrontFactory& makeFront)
    : impl_(std::make_unique<Impl>()) {
  // Checked before the database is built, because calling an empty std::function would raise
  // std::bad_function_call instead of this exception.
  if (!makeFront) throw Exception("The database needs a replication front.");
  auto database = std::make_unique<TDicomServerDB>();
  // Taken before the move below, which leaves `database` null. The pointer is good only as long as
  // the front keeps the database.
  impl_->localDatabase = database.get();
  impl_->front = makeFront(std::move(database));
  // When this throws, the destructor below does not run, but impl_ is already a complete member
  // and is still freed.
  if (!impl_->front) throw Exception("The database needs a replication front.");
}

TCommonDBInterface::~TCommonDBInterface() {
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  // The front is switched off directly, so no "DB stopped." line is written on this path.
  try {
    if (impl_->connected.load()) impl_->front->SetActive(false);
  } catch (...) {
    // Going away: a database that fails to close has nothing left to tell.
  }
}

void TCommonDBInterface::SetHostName(const std::string& value) { impl_->Assign(impl_->host, value); }
void TCommonDBInterface::SetDatabaseName(const std::string& value) {
  impl_->Assign(impl_->databaseName, value);
}
void TCommonDBInterface::SetUserName(const std::string& value) { impl_->Assign(impl_->user, value); }
void TCommonDBInterface::SetPassword(const std::string& value) { impl_->Assign(impl_->password, value); }
void TCommonDBInterface::SetReplicationBind(const std::string& value) {
  impl_->Assign(impl_->replicationBind, value);
}
void TCommonDBInterface::SetReplicationPort(const std::string& value) {
  impl_->Assign(impl_->replicationPort, value);
}
void TCommonDBInterface::SetReplicationSSL(bool value) { impl_->Assign(impl_->replicationSSL, value); }
void TCommonDBInterface::SetReplicationPrivateKeyFile(const std::string& value) {
  impl_->Assign(impl_->replicationPrivateKeyFile, value);
}
void TCommonDBInterface::SetReplicationCertificateFile(const std::string& value) {
  impl_->Assign(impl_->replicationCertificateFile, value);
}
void TCommonDBInterface::SetReplicationPeers(const std::string& value) {
  impl_->Assign(impl_->replicationPeers, value);
}
void TCommonDBInterface::SetReplicationCAFile(const std::string& value) {
  impl_->Assign(impl_->replicationCAFile, value);
}
const std::string& TCommonDBInterface::ReplicationPeers() const { return impl_->replicationPeers; }
const std::string& TCommonDBInterface::ReplicationCAFile() const { return impl_->replicationCAFile; }
void TCommonDBInterface::SetSecureCommitCount(std::int32_t value) {
  impl_->Assign(impl_->secureCommitCount, value);
}
void TCommonDBInterface::SetMaintenanceInterval(double days) {
  impl_->Assign(impl_->maintenanceInterval, days);
}

const std::string& TCommonDBInterface::HostName() const { return impl_->host; }
const std::string& TCommonDBInterface::DatabaseName() const { return impl_->databaseName; }
const std::string& TCommonDBInterface::UserName() const { return impl_->user; }
const std::string& TCommonDBInterface::ReplicationBind() const { return impl_->replicationBind; }
const std::string& TCommonDBInterface::ReplicationPort() const { return impl_->replicationPort; }
bool TCommonDBInterface::ReplicationSSL() const { return impl_->replicationSSL; }
const std::string& TCommonDBInterface::ReplicationPrivateKeyFile() const {
  return impl_->replicationPrivateKeyFile;
}
const std::string& TCommonDBInterface::ReplicationCertificateFile() const {
  return impl_->replicationCertificateFile;
}
std::int32_t TCommonDBInterface::SecureCommitCount() const { return impl_->secureCommitCount; }
double TCommonDBInterface::MaintenanceInterval() const { return impl_->maintenanceInterval; }

// Does not go through Assign, so the log can change while connected. This object's lines then go
// to the new log at once, while the front was handed the old one, which must stay alive until the
// next connection.
void TCommonDBInterface::SetLog(TBufferedEventLog* log) { impl_->log.store(log); }

TBufferedEventLog* TCommonDBInterface::GetLog() const { return impl_->log.load(); }

void TCommonDBInterface::SetConnected(bool value) {
  if (value == impl_->connected.load()) return;
  TReplicationFront& front = *impl_->front;
  if (value) {
    // Every setting goes to the front before SetActive(true), because switching on opens the
    // database with them.
    front.SetHost(impl_->host);
    front.SetDatabase(impl_->databaseName);
    front.SetUser(impl_->user);
    front.SetPassword(impl_->password);
    front.SetBind(impl_->replicationBind);
    front.SetPort(impl_->replicationPort);
    // With TLS off the front keeps what it had: nothing of TLS is handed on.
    if (impl_->replicationSSL) {
      front.SetUseSSL(true);
      front.SetPrivateKeyFile(impl_->replicationPrivateKeyFile);
      front.SetCertificateFile(impl_->replicationCertificateFile);
      front.SetCAFile(impl_->replicationCAFile);
    }
    front.SetPeers(impl_->replicationPeers);
    front.SetMaintenanceInterval(impl_->maintenanceInterval);
    front.SetSecureCommitCount(impl_->secureCommitCount);
    front.SetLogger(impl_->log.load());
    front.SetActive(true);
    // Stored only after SetActive(true) has returned, so other threads see true only once the
    // database is open, and a failed opening leaves the settings open to change.
    impl_->connected.store(true);
    Log(etInfo, "DB started.");
  } else {
    // If this throws, the flag stays true: the settings remain locked, and a later
    // SetConnected(false) or the destructor tries again.
    front.SetActive(false);
    impl_->connected.store(false);
    Log(etInfo, "DB stopped.");
  }
}

bool TCommonDBInterface::Connected() const { return impl_->connected.load(); }

// Not null once construction has succeeded, since the constructor throws when the factory makes no
// front.
TReplicationFront& TCommonDBInterface::Front() const { return *impl_->front; }

TDicomServerDB& TCommonDBInterface::LocalDB() const { return *impl_->localDatabase; }

void TCommonDBInterface::Log(TEventType type, std::string_view message) const {
  // Loaded once, so the null check and the call use the same pointer even if SetLog changes it in
  // between.
  TBufferedEventLog* log = impl_->log.load();
  if (log == nullptr) return;
  std::string line(kLogTag);
  line += message;
  log->Log(type, line);
}

bool TCommonDBInterface::BackupDatabase(const std::string& backupFile,
                                        const std::function<void(const std::string&)>& onLine,
                                        std::string& error) const {
  // Filled from the stored settings and not from the front, so a backup does not need the object
  // to be connected.
  TSqlBackupRequest request;
  request.HostName = impl_->host;
  request.UserName = impl_->user;
  request.Password = impl_->password;
  request.DatabaseName = impl_->databaseName;
  request.BackupFile = backupFile;
  // The leading :: is needed: inside this method the plain name finds the member, which hides the
  // free function of the same name.
  return ::BackupDatabase(request, onLine, error);
}
