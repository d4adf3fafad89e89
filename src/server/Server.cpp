#include "server/Server.h"

#include <dirent.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <typeinfo>

#include "archive/AccessJournal.h"
#include "archive/InstanceLocation.h"
#include "archive/PatientChange.h"
#include "archive/PatientStore.h"
#include "archive/SaveDicomData.h"
#include "archive/SeriesChange.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/ServerUtils.h"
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
#include "server/LogSetup.h"
#include "server/ServerComponents.h"
#include "server/Version.h"
#include "services/UserNotifier.h"
#include "session/SessionInfo.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "web/tools/FixAbnormalPatIDHtmlObject.h"

namespace {

// How long a stop lets the committer write the rows of answered objects.
constexpr std::chrono::milliseconds kDeferredCommitStop{5000};
// How long a stop lets the access log write the rows it queued.
constexpr std::chrono::milliseconds kAccessLogStop{3000};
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
void Guarded(TServer& server, bool& ok, const std::string& errorLine, bool dump, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    server.Log().Error(errorLine + e.what());
    if (dump) server.LogException(&e);
    ok = false;
  } catch (...) {
    server.Log().Error(errorLine + "unknown error");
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
  BuildComponents();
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

void TServer::BuildComponents() {
  TServerComponentList& list = components_;
  auto step = [&](std::string name, std::string startFailure, bool dump, std::function<void()> start,
                  std::function<void()> stop = {}) -> TServerStep& {
    return static_cast<TServerStep&>(list.Add(std::make_unique<TServerStep>(
        std::move(name), std::move(startFailure), dump, std::move(start), std::move(stop))));
  };

  // The start order.
  step("temporary folder", "Unable to clear the temporary folder. Message: ", false,
       [this] { ClearTempFolder(); });
  step("translator", "Unable to activate translator. Message: ", false, [this] {
    translator_->SetLanguagesDir(platform::IncludeTrailingDelimiter(settings_->GetDataDir()) + "languages/");
    translator_->LoadLanguages();
  });
  step(
      "database", "Unable to activate Database. Message: ", true, [this] { ConnectDatabase(); },
      [this] {
        if (database_) {
          database_->StopIndexStatistics();
          database_->SetConnected(false);
        }
        log_->Info("Stopped database.");
      })
      // Asked to stop while the database stays away: nothing after this
      // step may start without it, and the stop sequence follows at once.
      .EndStartWhen([this] { return !database_->Connected() && environment_.stop.stop_requested(); });
  // Access rows are written by the log's own thread, behind the answers
  // that record them; it stops after everything that records accesses.
  step(
      "access log", "Unable to activate AccessLog. Message: ", false,
      [this] {
        AccessLog().SetDBInterface(database_.get());
        AccessLog().StartWriter();
      },
      [this] { (void)AccessLog().StopWriter(kAccessLogStop); });
  step("session cache", "Unable to activate the session cache. Message: ", false,
       [this] { ActivateSessionCache(); });
  step("administrator", "Unable to create the administrator. Message: ", false,
       [this] { EnsureAdministrator(); });
  // Before anything is stored or edited: a patient row left naming an ID
  // its map no longer holds would map that ID to it again on the next edit.
  step("patient identifiers", "Unable to put the patients' own IDs in step. Message: ", false, [this] {
    if (database_->Connected()) (void)TPatientStore(*database_).PutOwnIDsInStep();
  });
  step(
      "storage", "Unable to activate storage. Message: ", true,
      [this] {
        ActivateStorage();
        AttachAccessJournal();
      },
      [this] {
        DetachAccessJournal();
        if (storageControler_) {
          storageControler_->StopEarlyFileWorkers();
          storageControler_->ClearFileStores();
        }
      });
  list.Add(MakeHousekeeping(*this));
  list.Add(MakeStatisticsCollector(*this));
  step("image cache", "Unable to activate image cache. Message: ", false, [this] {
    imageCache_->SetFileStore(storageControler_.get());
    imageCache_->SetMaxSize(static_cast<std::int64_t>(settings_->GetDicomMaxImageCacheSize()) * 1048576);
    SetGlobalDataCache(imageCache_.get());
  });
  step(
      "user notifier", "Unable to activate user notifier. Message: ", false,
      [this] {
        userNotifier_->SetDB(database_.get());
        userNotifier_->SetAETitle(settings_->GetDicomAETitle());
        userNotifier_->SetHL7ApplicationName(settings_->GetHL7ApplicationName());
        userNotifier_->SetHL7FacilityName(settings_->GetHL7FacilityName());
        userNotifier_->SetStorage(storageControler_.get());
        // The Tuning key only shortens the wait for tests.
        userNotifier_->SetQuietTime(
            settings_->GetTuningMilliseconds("NotifierQuietTime", std::chrono::milliseconds(10000)));
        userNotifier_->Start();
        log_->Info("Activated user notifier.");
      },
      [this] {
        if (userNotifier_) userNotifier_->Stop();
        log_->Info("Stopped user notify.");
      });
  // The order mode is fixed before the broker and the HL7 listener start:
  // orders go to the worklist broker when a worklist rule is active.
  step("worklist broker mode", "Unable to choose the worklist broker mode. Message: ", false, [this] {
    worklistBrokerMode_ = false;
    worklistBrokerMode_ = database_->RecordExists("WORKLISTRULE", {"STATUS"}, {"t"});
  });
  list.Add(MakeAutoRouting(*this));
  list.Add(MakeWorklistBroker(*this));
  list.Add(MakePreviewBuilder(*this));
  // Objects whose rows a killed process left uncommitted are filed before
  // anything can store or read: with the notifier and the preview builder
  // running, they are announced as a live store announces them.
  // Then the rows of answered objects follow their answers through the
  // committer; a stop commits what it can within a few seconds and leaves
  // the rest to the recovery of the next start.
  step(
      "store recovery", "Unable to recover interrupted stores. Message: ", false,
      [this] {
        if (!database_->Connected()) return;
        TSaveDicomData(*database_, *storageControler_).RecoverAtStart();
        database_->StartDeferredCommits(DeferredCommitSettings());
        // Deletes and moves of stored series that a killed process left
        // half made are finished before any page or peer is answered.
        FinishSeriesChanges(*database_, *storageControler_,
                            {.acceptDuplicates = settings_->GetDicomAcceptDuplicatedInstances(),
                             .compress = settings_->GetDicomCompress()},
                            log_);
        // So are the changes of patients made of many steps: the files of a
        // patient rewritten after its row, and the split of the patients a
        // shared ID joined.
        FinishPatientFileChanges(*database_, *storageControler_, log_);
        FinishAbnormalPatientIDFixes(*database_, *storageControler_, log_);
      },
      [this] { StopDeferredCommits(); });
  step(
      "video converter", "Unable to create video converter. Message: ", false,
      [this] {
        videoConverter_ = CreateVideoConverter(settings_->GetDicomVideoConverter());
        SetGlobalVideoConverter(videoConverter_.get());
      },
      [this] {
        SetGlobalVideoConverter(nullptr);
        videoConverter_.reset();
      });
  list.Add(MakeAutoImporter(*this));
  list.Add(MakeFastStorageImporter(*this));
  list.Add(MakeRadiationExposureMonitor(*this));
  list.Add(MakeWebInstances(*this));
  // The jobs that pages and REST calls start: nothing to start; the stop
  // ends them once no page can start one, before what they use is freed.
  step("jobs", "Unable to start the jobs. Message: ", false, {}, [] { TerminateMaintenanceJobs(); });
  list.Add(MakeDicomInstances(*this));
  list.Add(MakeHL7Listener(*this));
  // Last: the keeper's first look counts the rows of every archive table,
  // which would make a start's time grow with the archive; it begins once
  // the listeners answer, and runs beside them in a thread of its own.
  // Its statistics are computed again while the server runs, so that the
  // plans of a process that runs for long are not those of its first,
  // empty tables.
  step(
      "index statistics", "Unable to start the index statistics. Message: ", false,
      [this] {
        if (database_->Connected()) database_->StartIndexStatistics(TIndexStatisticsSettings{});
      },
      [this] {
        if (database_) database_->StopIndexStatistics();
      });

  // The stop order is not the reverse of the start order: the worklist
  // broker goes first, as its handlers write RIS rows that every later
  // component may serve; the listeners end before the preview builder (so
  // storing has ended when it finishes its series) and before the jobs;
  // the background services end before the file stores, the notifier and
  // the database they use. The components without a stop step close the
  // list, in reverse start order.
  list.SetStopOrder({"index statistics",
                     "worklist broker",
                     "radiation exposure monitor",
                     "auto routing",
                     "hl7",
                     "dicom",
                     "store recovery",
                     "preview builder",
                     "video converter",
                     "web",
                     "jobs",
                     "auto importer",
                     "fast storage importer",
                     "statistics collector",
                     "housekeeping",
                     "storage",
                     "user notifier",
                     "access log",
                     "database",
                     "worklist broker mode",
                     "image cache",
                     "patient identifiers",
                     "administrator",
                     "session cache",
                     "translator",
                     "temporary folder"});
}

TDeferredCommitSettings TServer::DeferredCommitSettings() const {
  TDeferredCommitSettings settings;
  settings.backlogObjects = static_cast<std::size_t>(std::max(1, settings_->GetStorageBacklogObjects()));
  settings.backlogBytes = std::int64_t{std::max(1, settings_->GetStorageBacklogMB())} << 20;
  settings.backlogAge = std::chrono::seconds(std::max(1, settings_->GetStorageBacklogSeconds()));
  // The Tuning keys only shorten the waits for tests.
  settings.firstRetry = settings_->GetTuningMilliseconds("CommitRetry", settings.firstRetry);
  settings.maxRetry =
      std::max(settings.firstRetry, settings_->GetTuningMilliseconds("CommitRetryMax", settings.maxRetry));
  return settings;
}

void TServer::StopDeferredCommits() {
  if (database_) (void)database_->StopDeferredCommits(kDeferredCommitStop);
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
  imageCache_ = std::make_unique<TDataCache>();
  controllersExist_ = true;
}

void TServer::DestroyControllers() {
  if (!controllersExist_) return;
  // Background threads that a failed stop left running use the objects
  // freed below.
  for (TServerComponent* component : components_.StopOrder()) component->Release();
  // Then the storage controller, the user notifier (after its thread
  // ended), the decoded-image cache; the database object last. The
  // committer's pending rows use the storage controller's journal.
  StopDeferredCommits();
  DetachAccessJournal();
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
    // a database object that is about to go (its writer ended with the
    // stop, unless the stop did not come that far).
    TAccessLog* accessLog = environment_.accessLog;
    if (accessLog == nullptr) {
      try {
        accessLog = &GlobalAccessLog();
      } catch (const Exception&) {
        // No process-wide access log: nothing points at the database.
      }
    }
    if (accessLog != nullptr) {
      (void)accessLog->StopWriter(std::chrono::milliseconds(0));
      accessLog->SetDBInterface(nullptr);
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
    db.SetReplicationCAFile(settings.GetReplicationSSLCAFile());
    db.SetReplicationPeers(settings.GetReplicationPeers());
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
  // A reader that took a file's URL before the secondary-store mover moved
  // its series finds the file through the rows as they are now.
  storageControler_->SetRelocator([&db](const std::string& url) { return CurrentInstanceURL(db, url); });
  storageControler_->StartEarlyFileWorkers();
  log_->Info("Used storage path: " + basePath + ".");
  log_->Info("Activated storage.");
}

void TServer::AttachAccessJournal() {
  TRedoJournal* journal = storageControler_ ? storageControler_->RedoJournal() : nullptr;
  if (journal == nullptr) return;
  accessJournal_ = std::make_unique<TRedoAccessJournal>(*journal);
  AccessLog().SetSpillFolder(GetTempFolder(true));
  AccessLog().SetJournal(accessJournal_.get());
}

void TServer::DetachAccessJournal() {
  if (!accessJournal_) return;
  TAccessLog* accessLog = environment_.accessLog;
  if (accessLog == nullptr) {
    try {
      accessLog = &GlobalAccessLog();
    } catch (const Exception&) {
      // No process-wide access log: nothing uses the journal.
    }
  }
  if (accessLog != nullptr) {
    // Everything that records accesses has stopped: the rows still queued
    // are written while their records can still be retired.
    (void)accessLog->StopWriter(kAccessLogStop);
    accessLog->SetJournal(nullptr);
  }
  accessJournal_.reset();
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
  listening_ = 0;
  bindFailures_ = 0;
  for (TServerComponent* component : components_.StartOrder()) {
    Guarded(*this, ok, component->StartFailure(), component->DumpsOnFailure(), [&] { component->Start(); });
    if (component->EndsStart()) return false;
  }
  if (NothingListens()) {
    log.Error("No listener could bind its port; the server stops.");
    return false;
  }

  if (ok) {
    log.Info("Server successfully activated.");
  } else {
    log.Warning("Error occured while activating server.");
  }
  return ok;
}

void TServer::NoteListener(bool listening) { ++(listening ? listening_ : bindFailures_); }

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
  for (TServerComponent* component : components_.StopOrder()) step([&] { component->Stop(); });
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
