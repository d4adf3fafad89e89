#include "server/Server.h"

#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <typeinfo>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/ServerUtils.h"
#include "hl7/HL7Control.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "host/TempFolder.h"
#include "host/Translator.h"
#include "imaging/DataCache.h"
#include "imaging/VideoConverter.h"
#include "platform/Backtrace.h"
#include "platform/Paths.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"
#include "scp/DicomControl.h"
#include "server/LogSetup.h"
#include "server/Version.h"
#include "services/AutoRouting.h"
#include "services/DBPreviewCreator.h"
#include "services/DicomFileImporter.h"
#include "services/OldDataRemover.h"
#include "services/RadiationExposureMonitor.h"
#include "services/SecondaryStoreMover.h"
#include "services/StatisticsCollector.h"
#include "services/UserNotifier.h"
#include "services/WorklistBroker.h"
#include "session/SessionInfo.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "web/framework/WebServer.h"

namespace {

// The environment variable naming a file whose first line is the password
// of the administrator the first start creates.
constexpr const char* kAdminPasswordFileVariable = "VIDERIVOZA_ADMIN_PASSWORD_FILE";

// Reads a line from the terminal without showing it.
std::string ReadHiddenLine(const char* prompt) {
  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line += static_cast<char>(c);
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  std::fprintf(stderr, "\n");
  return line;
}

std::string ClassNameOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Exception*>(&e)) return std::string(own->ClassName());
  return platform::Demangle(typeid(e).name());
}

// Runs one step of the start: a failure is logged with the step's error
// line (and the dump where the step asks for it) and fails the start, and
// the sequence goes on with the next step.
template <class Step>
void Guarded(TServer& server, bool& ok, const char* errorLine, bool dump, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    server.Log().Error(std::string(errorLine) + e.what());
    if (dump) server.LogException(&e);
    ok = false;
  } catch (...) {
    server.Log().Error(std::string(errorLine) + "unknown error");
    if (dump) server.LogException(nullptr);
    ok = false;
  }
}

}  // namespace

std::string ProgramExceptionText(const std::exception* e) {
  std::string text = "Program exception! \r\nStacktrace:\r\n\r\n";
  if (!e) return text;
  text += "Exception class: " + ClassNameOf(*e) + "\r\n";
  text += std::string("Message: ") + e->what() + "\r\n";
  if (const auto* own = dynamic_cast<const Exception*>(e)) {
    std::vector<std::string> lines = platform::RaisedBacktraceLines(typeid(*own), own->StackFrames());
    // The first line is the place that raised the exception; the others are
    // the calls that led there.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\r\n";
      text += lines[i];
    }
  }
  return text;
}

TServer::TServer(TServerEnvironment environment)
    : environment_(std::move(environment)),
      log_(environment_.log ? environment_.log : &GlobalLog()),
      settings_(environment_.settings ? environment_.settings : &::Settings()),
      translator_(environment_.translator ? environment_.translator : &Translator()) {
  if (environment_.executablePath.empty()) environment_.executablePath = platform::ExecutablePath();
  CreateControllers();
  reloadRequested_ = false;
}

TServer::~TServer() {
  try {
    DestroyControllers();
  } catch (const std::exception& e) {
    log_->Error(std::string("Unable to free the server's components. Message: ") + e.what());
    LogException(&e);
  } catch (...) {
    log_->Error("Unable to free the server's components. Message: unknown error");
  }
}

void TServer::CreateControllers() {
  database_ = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  // Every row the database object writes is reported to the notifier from
  // now on; it queues jobs once started.
  userNotifier_ = std::make_unique<TUserNotifier>();
  userNotifier_->SetLog(log_);
  database_->SetUserNotifier(userNotifier_.get());
  storageControler_ = std::make_unique<TStorageControler>();
  // The listener lists join here, before the decoded-image cache.
  imageCache_ = std::make_unique<TDataCache>();
  controllersExist_ = true;
}

void TServer::DestroyControllers() {
  if (!controllersExist_) return;
  // Background threads that a failed stop left running use the objects
  // freed below.
  if (worklistBroker_ && userNotifier_) userNotifier_->Observed().Detach(worklistBroker_.get());
  worklistBroker_.reset();
  radiationExposureMonitor_.reset();
  if (autoRouting_) {
    if (userNotifier_) userNotifier_->Observed().Detach(autoRouting_.get());
    autoRouting_.reset();
  }
  autoImporter_.reset();
  fastStorageImporter_.reset();
  statisticsCollector_.reset();
  oldDataRemover_.reset();
  secondaryStoreMover_.reset();
  // Freed here as their subsystems join, in this order: DICOM servers, web
  // servers, preview builder, storage controller, user notifier (after its
  // thread ended), decoded-image cache; the database object last.
  hl7Control_.reset();
  dicomServers_.clear();
  webServers_.clear();
  if (previewCreator_) {
    SetPreviewSeriesQueue(nullptr);
    previewCreator_.reset();
  }
  storageControler_.reset();
  if (userNotifier_) {
    log_->Debug("Freeing UserNotify");
    if (database_) database_->SetUserNotifier(nullptr);
    log_->Debug("Freeing Terminating: Waiting...");
    // Ends the dispatcher and waits for deliveries still running.
    userNotifier_->Stop();
    log_->Debug("Freeing UserNotify: Waiting...");
    userNotifier_->Destroy();
    log_->Debug("Freeing UserNotify: Wait finished");
    userNotifier_.reset();
  }
  // Cached images hold datasets and video files, not the store itself.
  SetGlobalDataCache(nullptr);
  imageCache_.reset();
  if (database_) {
    // The access log outlives the server: it must not keep writing through
    // a database object that is about to go.
    if (environment_.accessLog) {
      environment_.accessLog->SetDBInterface(nullptr);
    } else {
      try {
        GlobalAccessLog().SetDBInterface(nullptr);
      } catch (const Exception&) {
        // No process-wide access log: nothing points at the database.
      }
    }
    log_->Debug("Freeing DB");
    database_.reset();
  }
  controllersExist_ = false;
  log_->Debug("All controllers destroyed!");
}

TAccessLog& TServer::AccessLog() const {
  return environment_.accessLog ? *environment_.accessLog : GlobalAccessLog();
}

void TServer::WaitBeforeRetry() const {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing but the stop request wakes it early.
  wake.wait_for(lock, environment_.stop, std::chrono::seconds(1), [] { return false; });
}

void TServer::ConnectDatabase() {
  TSettings& settings = *settings_;
  TDBInterface& db = *database_;
  int tries = 0;
  while (!db.Connected()) {
    if (environment_.stop.stop_requested()) return;
    // Read afresh on every pass, so a corrected setting is taken up without
    // a restart.
    const std::string host = settings.GetDBHost();
    std::string database = settings.GetDBDatabase();
    // The embedded engine opens a file of this process: a relative name
    // means the data folder, not whatever folder the process started in.
    if (host.empty() && !database.empty() && database.front() != '/') {
      database = platform::IncludeTrailingDelimiter(settings.GetDataDir()) + database;
    }
    db.SetHostName(host);
    db.SetDatabaseName(database);
    db.SetUserName(settings.GetDBUser());
    db.SetPassword(settings.GetDBPassword());
    db.SetReplicationBind(settings.GetReplicationBind());
    db.SetReplicationPort(settings.GetReplicationPort());
    db.SetReplicationSSL(settings.GetReplicationSSLEnable());
    db.SetReplicationPrivateKeyFile(settings.GetReplicationSSLPrivateKeyFile());
    db.SetReplicationCertificateFile(settings.GetReplicationSSLCertificateFile());
    db.SetSecureCommitCount(settings.GetReplicationSecureCommitCount());
    db.SetMaintenanceInterval(settings.GetReplicationMaintenanceInterval() / 1440.0);
    db.SetLog(log_);
    try {
      // A new installation starts without a database file; the activation
      // then builds the schema in the empty database.
      if (host.empty() && !platform::FileExists(database)) {
        TSqlConnection::CreateDatabase(host, database, settings.GetDBUser(), settings.GetDBPassword());
      }
      db.SetConnected(true);
    } catch (const std::exception& e) {
      log_->Warning("Unable to activate Database. Try count: " + std::to_string(tries) +
                    ". Message: " + e.what());
    }
    if (!db.Connected()) {
      ++tries;
      WaitBeforeRetry();
    }
  }
  log_->Info("Used database: " + db.HostName() + ":" + db.DatabaseName() + ".");
  log_->Info("Activated database.");
  WarnWithoutForcedWrites();
  db.CheckIndexSelectivity(2000);
}

void TServer::WarnWithoutForcedWrites() {
  // A stored object is answered only after its rows are committed; that
  // commit is on the disk only when the database forces its writes, which
  // a site can turn off outside the server (gfix -write async).
  try {
    TSqlConnection connection;
    connection.SetHostName(database_->HostName());
    connection.SetDatabaseName(database_->DatabaseName());
    connection.SetUserName(settings_->GetDBUser());
    connection.SetPassword(settings_->GetDBPassword());
    connection.Open();
    if (!connection.ForcedWrites()) {
      log_->Warning(
          "The database " + database_->DatabaseName() +
          " has forced writes off: what the server has answered as stored can be lost or the database "
          "damaged by a power loss. Turn them on with gfix -write sync.");
    }
  } catch (const std::exception& e) {
    log_->Warning(std::string("Unable to read whether the database forces its writes. Message: ") + e.what());
  }
}

void TServer::ActivateStorage() {
  TDBInterface& db = *database_;
  std::string path = GetPrimaryStoragePath(db);
  if (path.empty()) {
    path = settings_->GetStorageFilePath();
    // Recording an empty path would make every later start find "its"
    // storage path and file objects relative to the working folder.
    if (path.empty()) {
      throw EServerStepException(
          "No primary storage path is recorded and the setting Storage/File/Path is empty.");
    }
    AddPrimaryStoragePath(db, path);
  }
  const std::string basePath = platform::IncludeTrailingDelimiter(path);
  const std::string pathId = GetStoragePathID(db, path);
  std::vector<std::string> pathList;
  LoadStoragePathList(db, pathList);
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(basePath);
  store->SetPathID(pathId);
  store->PathList() = std::move(pathList);
  // The first store registered is the default store, which new objects go to.
  storageControler_->AddFileStore(std::move(store));
  storageControler_->StartEarlyFileWorkers();
  log_->Info("Used storage path: " + basePath + ".");
  log_->Info("Activated storage.");
}

void TServer::StartDicomInstances() {
  TSettings& settings = *settings_;
  // A reload starts from the configuration again.
  dicomServers_.clear();
  // Such an element looks like an instance to whoever edited the file, yet
  // nothing listens for it.
  for (const std::string& name : settings.GetDicomServersWithoutBind()) {
    log_->Warning("The configuration element Dicom/" + name +
                  " has no Bind address, so it is no DICOM instance and nothing listens for it.");
  }
  const int count = settings.GetDicomServerCount();
  for (int n = 0; n < count; ++n) {
    auto instance = std::make_unique<TDicomControl>();
    instance->SetBindAddress(settings.GetDicomServerBind(n));
    instance->SetPort(settings.GetDicomServerPort(n));
    if (settings.GetDicomServerSSLEngine(n)) {
      instance->SetPrivateKeyFile(FindCertificateFile(settings.GetDicomServerSSLCertificateKeyFile(n)));
      instance->SetCertificateFile(FindCertificateFile(settings.GetDicomServerSSLCertificateFile(n)));
      if (instance->GetPrivateKeyFile().empty())
        log_->ErrorFmt("Failed to find TLS private key file for dicom instance %d", n);
      if (instance->GetCertificateFile().empty())
        log_->ErrorFmt("Failed to find TLS certificate file for dicom instance %d", n);
    }
    instance->SetAETitle(settings.GetDicomAETitle());
    instance->SetAETitle2(settings.GetDicomAETitle2());
    instance->SetCompress(settings.GetDicomCompress());
    instance->SetFastStorage(settings.GetDicomFastStorage());
    instance->SetInsertDates(settings.GetDicomInsertDates());
    instance->SetAcceptDuplicatedInstances(settings.GetDicomAcceptDuplicatedInstances());
    instance->SetTestPatientsNameAndBirthdate(settings.GetDicomTestPatientsNameAndBirthdate());
    instance->SetUseNewestAsMPPSSetWorkaround(settings.GetDicomUseNewestAsMPPSSetWorkaround());
    instance->SetAutoAddUsers(settings.GetAutoAddUsers());
    instance->SetCompanionWord(settings.GetDicomCompanionWord());
    // A value of no time would close every connection before it could ask;
    // such a value keeps the listener's default.
    const int requestTimeout = settings.GetDicomAssociationRequestTimeout();
    if (requestTimeout > 0) instance->SetAssociationRequestTimeout(requestTimeout * 1000);
    instance->SetAccessLog(&AccessLog());
    instance->SetStorageControler(storageControler_.get());
    instance->SetDB(database_.get());
    // Kept before it starts: the stop and the destruction reach every
    // instance made, also one whose start failed.
    dicomServers_.push_back(std::move(instance));
    TDicomControl& started = *dicomServers_.back();
    if (started.Start()) {
      log_->InfoFmt("Dicom instance %d listening on %s:%d (AE title %s%s).", n,
                    settings.GetDicomServerBind(n).c_str(), started.GetListenPort(),
                    started.GetAETitle().c_str(), settings.GetDicomServerSSLEngine(n) ? ", TLS" : "");
    }
  }
  if (count > 0) log_->Info("Activated dicom server.");
}

void TServer::ActivateSessionCache() {
  TNewSessionCache& cache = GlobalSessionCache();
  cache.SetSessionTimeout(settings_->GetWebSessionTimeoutDelta() / 86400.0);
  cache.SetDefaultLayout(GetLayoutDir());
  if (!database_->Connected()) return;
  cache.LoadActiveSessions(*database_);
  if (const std::size_t restored = cache.GetSessionCount(); restored > 0) {
    log_->InfoFmt("Restored %d web sessions.", static_cast<int>(restored));
  }
}

void TServer::EnsureAdministrator() {
  if (!database_->Connected()) return;
  if (database_->SelectFirstByField("USERS", "loginname", "admin")) return;
  // No built-in password: it comes from a file the operator names, or is
  // typed at the terminal of a foreground start.
  std::string password;
  if (const char* file = std::getenv(kAdminPasswordFileVariable); file && *file) {
    std::ifstream in(file);
    if (!in) throw EServerStepException(std::string("The password file ") + file + " cannot be read.");
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  } else if (isatty(STDIN_FILENO) == 1) {
    password = ReadHiddenLine("No administrator exists yet. Password for the new party \"admin\": ");
    if (!password.empty() && ReadHiddenLine("Once more: ") != password) {
      throw EServerStepException("The two passwords differ; no administrator was created.");
    }
  }
  if (password.empty()) {
    log_->Warning(
        std::string("No administrator \"admin\" exists. Start the server in the foreground to type its "
                    "password, or name a file holding it in ") +
        kAdminPasswordFileVariable + ".");
    return;
  }
  TUserDetails admin;
  admin.LoginName = "admin";
  admin.Password = password;
  admin.RealName = "Administrator";
  admin.UserType = "CommonUser";
  admin.DicomAuthType = datUserPass;
  admin.Status = 1;
  if (!database_->AddUser(admin, {}, {})) {
    throw EServerStepException("The administrator \"admin\" could not be stored.");
  }
  log_->Info("Created the administrator \"admin\".");
}

void TServer::StartWebInstances() {
  TSettings& settings = *settings_;
  webServers_.clear();
  const int count = settings.GetWebServerCount();
  for (int n = 0; n < count; ++n) {
    auto instance = std::make_unique<TWebServer>();
    instance->SetBindAddress(settings.GetWebServerBind(n));
    instance->SetPort(settings.GetWebServerPort(n));
    instance->SetLoginLayout(settings.GetWebLoginLayout());
    if (settings.GetWebServerSSLEngine(n)) {
      instance->SetProtocol("https");
      instance->SetKeyFile(FindCertificateFile(settings.GetWebServerSSLCertificateKeyFile(n)));
      instance->SetCertificateFile(FindCertificateFile(settings.GetWebServerSSLCertificateFile(n)));
      if (instance->GetKeyFile().empty())
        log_->ErrorFmt("Failed to find TLS private key file for web instance %d", n);
      if (instance->GetCertificateFile().empty())
        log_->ErrorFmt("Failed to find TLS certificate file for web instance %d", n);
    }
    instance->SetDataDir(platform::IncludeTrailingDelimiter(settings.GetDataDir()));
    instance->SetBrandingIndex(0);
    instance->SetDB(database_.get());
    instance->SetStorageControler(storageControler_.get());
    instance->SetOnReload([this](THtmlObject* page, int mode) { DoReload(page, mode); });
    webServers_.push_back(std::move(instance));
    TWebServer& started = *webServers_.back();
    if (started.Start()) {
      log_->InfoFmt("Web instance %d listening on %s:%d%s.", n, settings.GetWebServerBind(n).c_str(),
                    started.GetListenPort(), settings.GetWebServerSSLEngine(n) ? " (TLS)" : "");
    }
  }
  if (count > 0) log_->Info("Activated web server.");
}

void TServer::StartAutoImporter() {
  const std::string path = settings_->GetImporterPath();
  if (path.empty() || !platform::DirectoryExists(path)) return;
  autoImporter_ = std::make_unique<TAutoDicomImporter>();
  autoImporter_->SetDB(database_.get());
  autoImporter_->SetStorage(storageControler_.get());
  autoImporter_->SetAccessLog(&AccessLog());
  autoImporter_->SetPath(path);
  autoImporter_->SetStoreFailed(settings_->GetImporterStoreFailed());
  autoImporter_->SetAcceptDuplicatedInstances(settings_->GetDicomAcceptDuplicatedInstances());
  autoImporter_->SetCompress(settings_->GetDicomCompress());
  autoImporter_->SetInsertDates(settings_->GetDicomInsertDates());
  autoImporter_->Resume();
  log_->Info("Activated auto dicom importer.");
}

void TServer::StartFastStorageImporter() {
  if (!settings_->GetDicomFastStorage()) return;
  fastStorageImporter_ = std::make_unique<TFastStorageImporter>();
  fastStorageImporter_->SetDB(database_.get());
  fastStorageImporter_->SetStorage(storageControler_.get());
  fastStorageImporter_->SetAccessLog(&AccessLog());
  // The folder the storing path drops fast-stored objects into: that of
  // the primary storage path, which the start has recorded.
  std::string storagePath = GetPrimaryStoragePath(*database_);
  if (storagePath.empty()) storagePath = settings_->GetStorageFilePath();
  fastStorageImporter_->SetStoragePath(storagePath);
  fastStorageImporter_->SetStoreFailed(settings_->GetImporterStoreFailed());
  fastStorageImporter_->Resume();
  log_->Info("Activated fast storage importer.");
}

void TServer::StartHousekeeping() {
  TSettings& settings = *settings_;
  const bool removerAsked =
      settings.GetDicomRemoveOldDataThreshold() < 100 || settings.GetDicomRemoveDataOlderThanDays() > 0;
  const double moveAge = settings.GetStorageMoveToSecondary();
  if (moveAge > 0 && HasSecondaryStoragePath(*database_)) {
    secondaryStoreMover_ = std::make_unique<TSecondaryStoreMover>();
    secondaryStoreMover_->SetDB(database_.get());
    secondaryStoreMover_->SetStorage(storageControler_.get());
    secondaryStoreMover_->SetMoveOlderThanDays(moveAge);
    secondaryStoreMover_->Resume();
    log_->Info("Activated secondary store mover.");
    if (removerAsked) log_->Warning("Old data remover was not started! Secondary store mover is active!");
    return;
  }
  if (!removerAsked) return;
  oldDataRemover_ = std::make_unique<TOldDataRemover>();
  oldDataRemover_->SetDB(database_.get());
  oldDataRemover_->SetStorage(storageControler_.get());
  std::string storagePath = GetPrimaryStoragePath(*database_);
  if (storagePath.empty()) storagePath = settings.GetStorageFilePath();
  oldDataRemover_->SetStoragePath(storagePath);
  oldDataRemover_->SetThreshold(settings.GetDicomRemoveOldDataThreshold());
  oldDataRemover_->SetRemoveOlderThanDays(settings.GetDicomRemoveDataOlderThanDays());
  oldDataRemover_->Resume();
  log_->Info("Activated old data remover.");
}

void TServer::StartStatisticsCollector() {
  statisticsCollector_ = std::make_unique<TStatitictsCollector>();
  statisticsCollector_->SetDB(database_.get());
  statisticsCollector_->SetStorage(storageControler_.get());
  statisticsCollector_->SetStoragePath(settings_->GetStorageFilePath());
  statisticsCollector_->Resume();
  log_->Info("Activated statiticts collector.");
}

void TServer::StartRadiationExposureMonitor() {
  radiationExposureMonitor_ = std::make_unique<TRadiationExposureMonitor>();
  radiationExposureMonitor_->SetDB(database_.get());
  radiationExposureMonitor_->SetStorage(storageControler_.get());
  radiationExposureMonitor_->Resume();
}

bool TServer::Start() {
  TSettings& settings = *settings_;
  TSendingEventLog& log = *log_;

  // Not guarded: without its configuration and its log the server cannot
  // report anything useful, so a failure here ends the start.
  const std::string configFile =
      ChooseConfigFile(environment_.params, platform::ExtractFilePath(environment_.executablePath));
  if (platform::DirectoryExists(configFile)) {
    throw EServerStepException("The configuration file " + configFile + " is a folder.");
  }
  const bool configExists = platform::FileExists(configFile);
  settings.SetFileName(configFile);
  ConfigureLogFromSettings(log, settings, platform::ChangeFileExt(environment_.executablePath, ".log"));
  log.Info("Server starting...");
  log.Info(std::string("Version: ") + kServerVersion);
  log.Info("Used configuration file: " + settings.GetFileName() + ".");
  if (!configExists) {
    // Every setting then takes its default, which a newcomer would not guess
    // from a silent start.
    const std::string note = "The configuration file " + configFile +
                             " does not exist; the defaults apply, and it is written with them when the "
                             "server saves its configuration.";
    std::fprintf(stderr, "%s\n", note.c_str());
    log.Warning(note);
  }

  bool ok = true;
  Guarded(*this, ok, "Unable to clear the temporary folder. Message: ", false, [&] { ClearTempFolder(); });
  Guarded(*this, ok, "Unable to activate translator. Message: ", false, [&] {
    translator_->SetLanguagesDir(platform::IncludeTrailingDelimiter(settings.GetDataDir()) + "languages/");
    translator_->LoadLanguages();
  });

  Guarded(*this, ok, "Unable to activate Database. Message: ", true, [&] { ConnectDatabase(); });
  // Asked to stop while the database stays away: nothing after this step
  // may start without it, and the stop sequence follows at once.
  if (!database_->Connected() && environment_.stop.stop_requested()) return false;
  Guarded(*this, ok, "Unable to activate AccessLog. Message: ", false,
          [&] { AccessLog().SetDBInterface(database_.get()); });
  Guarded(*this, ok, "Unable to activate the session cache. Message: ", false,
          [&] { ActivateSessionCache(); });
  Guarded(*this, ok, "Unable to create the administrator. Message: ", false, [&] { EnsureAdministrator(); });
  Guarded(*this, ok, "Unable to activate storage. Message: ", true, [&] { ActivateStorage(); });
  Guarded(*this, ok, "Unable to activate old data remover. Message: ", false, [&] { StartHousekeeping(); });
  Guarded(*this, ok, "Unable to activate statiticts collector. Message: ", false,
          [&] { StartStatisticsCollector(); });
  Guarded(*this, ok, "Unable to activate image cache. Message: ", false, [&] {
    imageCache_->SetFileStore(storageControler_.get());
    imageCache_->SetMaxSize(static_cast<std::int64_t>(settings.GetDicomMaxImageCacheSize()) * 1048576);
    SetGlobalDataCache(imageCache_.get());
  });
  Guarded(*this, ok, "Unable to activate user notifier. Message: ", false, [&] {
    userNotifier_->SetDB(database_.get());
    userNotifier_->SetAETitle(settings.GetDicomAETitle());
    userNotifier_->SetHL7ApplicationName(settings.GetHL7ApplicationName());
    userNotifier_->SetHL7FacilityName(settings.GetHL7FacilityName());
    userNotifier_->SetStorage(storageControler_.get());
    userNotifier_->Start();
    log.Info("Activated user notifier.");
  });
  // The order mode is fixed before the broker and the HL7 listener start:
  // orders go to the worklist broker when a worklist rule is active.
  bool worklistBrokerMode = false;
  Guarded(*this, ok, "Unable to choose the worklist broker mode. Message: ", false,
          [&] { worklistBrokerMode = database_->RecordExists("WORKLISTRULE", {"STATUS"}, {"t"}); });
  Guarded(*this, ok, "Unable to activate auto routing. Message: ", false, [&] {
    autoRouting_ = std::make_unique<TAutoRoutingControl>();
    autoRouting_->SetDB(database_.get());
    autoRouting_->SetAETitle(settings.GetDicomAETitle());
    autoRouting_->SetStorage(storageControler_.get());
    userNotifier_->Observed().Attach(autoRouting_.get());
    autoRouting_->Resume();
    log.Info("Activated auto routing.");
  });
  Guarded(*this, ok, "Unable to activate worklist broker. Message: ", false, [&] {
    if (!worklistBrokerMode) return;
    worklistBroker_ = std::make_unique<TWorklistBroker>();
    worklistBroker_->SetDB(database_.get());
    worklistBroker_->SetLog(log_);
    userNotifier_->Observed().Attach(worklistBroker_.get());
    worklistBroker_->Start();
    log.Info("Activated worklist broker.");
  });
  Guarded(*this, ok, "Unable to activate DBPreview. Message: ", false, [&] {
    if (!settings.GetDicomPreview()) return;
    previewCreator_ = std::make_unique<TDBPreviewCreator>();
    previewCreator_->SetDB(database_.get());
    previewCreator_->SetStorage(storageControler_.get());
    previewCreator_->SetPreviewSize(settings.GetDicomPreviewSize());
    previewCreator_->SetLog(log_);
    previewCreator_->Resume();
    SetPreviewSeriesQueue(previewCreator_.get());
    log.Debug("Started DBPreview");
  });
  Guarded(*this, ok, "Unable to create video converter. Message: ", false, [&] {
    videoConverter_ = CreateVideoConverter(settings.GetDicomVideoConverter());
    SetGlobalVideoConverter(videoConverter_.get());
  });
  Guarded(*this, ok, "Unable to activate auto dicom importer. Message: ", false,
          [&] { StartAutoImporter(); });
  Guarded(*this, ok, "Unable to activate fast storage importer. Message: ", false,
          [&] { StartFastStorageImporter(); });
  Guarded(*this, ok, "Unable to activate radiation exposure monitor. Message: ", false,
          [&] { StartRadiationExposureMonitor(); });
  Guarded(*this, ok, "Unable to activate web server. Message: ", true, [&] { StartWebInstances(); });
  Guarded(*this, ok, "Unable to activate dicom server. Message: ", true, [&] { StartDicomInstances(); });

  Guarded(*this, ok, "Unable to activate hl7 server. Message: ", false, [&] {
    if (!settings.GetHL7Enabled()) {
      log.Info("HL7 server disabled by configuration.");
      return;
    }
    hl7Control_ = std::make_unique<THL7Control>();
    hl7Control_->SetBindAddress(settings.GetHL7Bind());
    hl7Control_->SetPort(settings.GetHL7Port());
    hl7Control_->SetApplicationName(settings.GetHL7ApplicationName());
    hl7Control_->SetFacilityName(settings.GetHL7FacilityName());
    hl7Control_->SetAutoAddUsers(settings.GetAutoAddUsers());
    hl7Control_->SetDB(database_.get());
    hl7Control_->SetStorageControler(storageControler_.get());
    hl7Control_->SetAccessLog(&AccessLog());
    hl7Control_->SetWorklistBrokerMode(worklistBrokerMode);
    hl7Control_->SetWorklistMappingRule(LoadWorklistMappingRule());
    hl7Control_->SetSaveIncomingMessage(settings.GetHL7SaveIncomingMessage());
    if (!hl7Control_->Start())
      throw EServerException("The HL7 listener did not start; the database is not connected.");
    log.Info("Activated hl7 server.");
  });

  if (ok) {
    log.Info("Server successfully activated.");
  } else {
    log.Warning("Error occured while activating server.");
  }
  return ok;
}

bool TServer::Stop() {
  bool ok = true;
  // Every step runs whatever the ones before did: the destroy step frees
  // the database object, the storage controller and the listeners, so
  // nothing that uses them may be left running.
  auto step = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      log_->Error(std::string("Exception while stoping Server. Message: ") + e.what());
      ok = false;
    } catch (...) {
      log_->Error("Exception while stoping Server. Message: unknown error");
      ok = false;
    }
  };
  // The worklist broker first: its handlers write RIS rows that every
  // later component may serve.
  step([&] {
    if (worklistBroker_) {
      if (userNotifier_) userNotifier_->Observed().Detach(worklistBroker_.get());
      worklistBroker_->Stop();
      worklistBroker_.reset();
    }
  });
  step([&] {
    if (radiationExposureMonitor_) {
      radiationExposureMonitor_->Terminate();
      radiationExposureMonitor_->WaitFor();
      radiationExposureMonitor_.reset();
    }
  });
  step([&] {
    if (autoRouting_) {
      if (userNotifier_) userNotifier_->Observed().Detach(autoRouting_.get());
      autoRouting_->Terminate();
      autoRouting_->WaitFor();
      // Ends the routing jobs.
      autoRouting_.reset();
    }
  });
  step([&] {
    if (hl7Control_) {
      hl7Control_->Stop();
      hl7Control_.reset();
    }
  });
  step([&] {
    for (auto& instance : dicomServers_) instance->Stop();
    log_->Info("Stopped dicom server.");
  });
  // Storing has ended with the DICOM instances; the builder finishes the
  // series it is building.
  step([&] {
    SetPreviewSeriesQueue(nullptr);
    if (previewCreator_) previewCreator_->Stop();
  });
  step([&] {
    SetGlobalVideoConverter(nullptr);
    videoConverter_.reset();
  });
  step([&] {
    for (auto& instance : webServers_) instance->Stop();
    SetGlobalDataCache(nullptr);
    log_->Info("Stopped web server.");
  });
  // No page starts a job any more; the running ones use the database
  // object and the storage controller freed below.
  step([] { TerminateMaintenanceJobs(); });
  step([&] {
    if (autoImporter_) {
      autoImporter_->Terminate();
      autoImporter_->WaitFor();
      autoImporter_.reset();
    }
    log_->Info("Stopped auto dicom importer.");
  });
  step([&] {
    if (fastStorageImporter_) {
      fastStorageImporter_->Terminate();
      fastStorageImporter_->WaitFor();
      fastStorageImporter_.reset();
    }
    log_->Info("Stopped fast storage importer.");
  });
  step([&] {
    if (statisticsCollector_) {
      statisticsCollector_->Terminate();
      statisticsCollector_->WaitFor();
      statisticsCollector_.reset();
      log_->Info("Stopped statiticts collector.");
    }
  });
  step([&] {
    if (oldDataRemover_) {
      oldDataRemover_->Terminate();
      oldDataRemover_->WaitFor();
      oldDataRemover_.reset();
      log_->Info("Stopped old data remover.");
    }
  });
  step([&] {
    if (secondaryStoreMover_) {
      secondaryStoreMover_->Terminate();
      secondaryStoreMover_->WaitFor();
      secondaryStoreMover_.reset();
      log_->Info("Stopped secondary store mover.");
    }
  });
  step([&] {
    if (storageControler_) {
      storageControler_->StopEarlyFileWorkers();
      storageControler_->ClearFileStores();
    }
  });
  step([&] {
    if (userNotifier_) userNotifier_->Stop();
    log_->Info("Stopped user notify.");
  });
  step([&] {
    if (database_) database_->SetConnected(false);
    log_->Info("Stopped database.");
  });
  return ok;
}

bool TServer::ReloadSettings() {
  reloadRequested_ = false;
  // The store stays bound while the components stop, so they read the
  // administrator's values to the end and a change made meanwhile is still
  // written out by the unbinding below.
  settings_->Save();
  Stop();
  settings_->SetFileName("");
  DestroyControllers();
  CreateControllers();
  Start();
  return true;
}

void TServer::DoReload(THtmlObject* /*page*/, int /*mode*/) { reloadRequested_ = true; }

void TServer::LogException(const std::exception* e) { log_->Error(ProgramExceptionText(e)); }

std::string TServer::FindCertificateFile(const std::string& fileName) const {
  if (fileName.empty() || fileName.find('/') != std::string::npos) return {};
  for (const std::string& folder :
       {GetAppDataCertsDir(), platform::ExtractFilePath(environment_.executablePath) + "certs/"}) {
    if (platform::FileExists(folder + fileName)) return folder + fileName;
  }
  return {};
}

std::string TServer::LoadWorklistMappingRule() const {
  std::unique_ptr<TRepDataset> row =
      database_ ? database_->SelectFirst("UserData", {"MODULE", "NAME"}, {"worklist", "mappingrule"})
                : nullptr;
  if (!row) return {};
  const TRepDataItem* data = row->FindItem("data");
  return data && data->IsSet() ? data->GetAsString() : std::string();
}

std::string TServer::GetLayoutDir() const {
  const std::string layouts = platform::IncludeTrailingDelimiter(settings_->GetDataDir()) + "web/layouts/";
  if (platform::DirectoryExists(layouts + "white/")) return "layouts/white/";
  DIR* dir = ::opendir(layouts.c_str());
  if (!dir) return {};
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (platform::DirectoryExists(layouts + name)) {
      found = "layouts/" + name + "/";
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void TServer::ClearTempFolder() {
  const std::string folder = GetTempFolder(true);
  if (folder.empty()) return;
  if (!DeleteTempFolder(folder))
    throw EServerStepException("Unable to delete the temporary folder " + folder + ".");
}
