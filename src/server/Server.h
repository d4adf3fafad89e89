#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Exception.h"

class TAccessLog;
class TAutoRoutingControl;
class TAutoDicomImporter;
class TFastStorageImporter;
class TOldDataRemover;
class TRadiationExposureMonitor;
class TSecondaryStoreMover;
class TStatitictsCollector;
class TWebServer;
class TDBInterface;
class TDataCache;
class TDBPreviewCreator;
class TDicomControl;
class THL7Control;
class TStorageControler;
class TSendingEventLog;
class TSettings;
class TUserNotifier;
class TWorklistBroker;
class TTranslator;
class TVideoConverter;
class THtmlObject;

/// Errors of the server's own start, stop and reload steps.
VR_DECLARE_EXCEPTION(EServerStepException, Exception);

/// What a server runs in: the process-wide objects it drives but does not
/// own, the command line and the executable. A null pointer stands for the
/// process-wide object (GlobalLog(), Settings(), Translator(), looked up
/// when the server is made; GlobalAccessLog(), looked up by the start step
/// that attaches it); tests hand in private ones.
struct TServerEnvironment {
  TSendingEventLog* log = nullptr;
  TSettings* settings = nullptr;
  TTranslator* translator = nullptr;
  TAccessLog* accessLog = nullptr;
  /// The command line after the program name ("--run" and, when given, the
  /// configuration file).
  std::vector<std::string> params;
  /// Full path of the executable; empty: the running one. The configuration
  /// file is looked for beside it and the file log is named after it.
  std::string executablePath;
  /// Requested when the service is asked to stop. Waits inside the start
  /// (the retries of the database connection) end on it at once, so a stop
  /// never waits for a database that does not come up.
  std::stop_token stop;
};

/// The server orchestrator: owns every component of the running server,
/// starts them in a fixed order, reloads them when an administrator asks and
/// stops and frees them in a fixed order.
///
/// Everything but DoReload and ReloadRequested runs on the service worker
/// thread, one call at a time: construction, Start, any number of
/// ReloadSettings, Stop, destruction. Components of later subsystems join
/// the sequences at the places their comments in Server.cpp name.
class TServer {
 public:
  /// Creates the always-present components (CreateControllers); the reload
  /// flag starts cleared.
  explicit TServer(TServerEnvironment environment = {});
  /// Frees the components (DestroyControllers); a failure there is logged,
  /// since a destructor cannot pass it on. The worker thread calls
  /// DestroyControllers itself first so that it sees such a failure.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  /// The start sequence. The configuration file, the log target, the error
  /// mail and the first lines are not guarded: a failure there raises (a
  /// configuration path that is a folder raises EServerStepException). Every
  /// later step catches and logs its own failure and the start goes on.
  /// Answers true when no step failed.
  ///
  /// The database step retries once a second until the database opens.
  /// With an empty DB/Host the embedded engine is used: a relative
  /// DB/Database is taken relative to the data folder, and a missing
  /// database file is created first. A stop request (the environment's
  /// stop token) ends the retries at once; the start then answers false
  /// without running the later steps.
  bool Start();
  /// Stops the components in the stop order. Each step is guarded on its
  /// own: a failing step logs "Exception while stoping Server. Message: "
  /// and the later steps still run, so nothing is left running when the
  /// components are freed. Answers false when any step failed.
  bool Stop();
  /// Writes out the configuration, stops everything, unbinds the
  /// configuration store (so the start reads the file afresh), frees and
  /// creates the components and starts again. Clears the reload flag first,
  /// so a request made during the reload causes one more. Answers true;
  /// what escapes (writing the configuration, freeing or creating the
  /// components) raises.
  bool ReloadSettings();
  /// The reload callback handed to the web servers: sets the reload flag.
  /// Any thread; the page and mode are not used.
  void DoReload(THtmlObject* page, int mode);
  /// Whether a reload was requested and not yet begun. Any thread.
  bool ReloadRequested() const { return reloadRequested_.load(); }
  /// The user notifier (its receiver count for the status page, its
  /// observable for the services that watch row changes); nullptr between
  /// DestroyControllers and CreateControllers.
  TUserNotifier* UserNotifier() const { return userNotifier_.get(); }

  /// Logs the "Program exception!" dump of `e` (or of no exception) as one
  /// error entry.
  void LogException(const std::exception* e);

  /// Creates the components present from construction to destruction.
  void CreateControllers();
  /// Frees them and the listener instances; logs "All controllers
  /// destroyed!". A second call without CreateControllers does nothing.
  void DestroyControllers();

  /// The full path of a TLS certificate or key file named in the
  /// configuration: the per-machine certificate folder first, then the
  /// folder "certs" beside the executable; empty when neither holds it. A
  /// name with a folder part ("/") is never found, so a configured name
  /// cannot leave the certificate folders.
  std::string FindCertificateFile(const std::string& fileName) const;
  /// The stored HL7-to-worklist mapping rule: the "data" of the UserData
  /// row with module "worklist" and name "mappingrule"; empty when there is
  /// no such row or its data is null. Raises ELocalDBException when the
  /// database cannot answer.
  std::string LoadWorklistMappingRule() const;
  /// The default page layout folder for new web sessions, relative to the
  /// data folder's "web/": "layouts/white/" when it exists, else the first
  /// folder under "web/layouts/" in listing order, else empty.
  std::string GetLayoutDir() const;
  /// Deletes the program's shared temporary folder with everything in it.
  /// Raises EServerStepException when it cannot be deleted; does nothing when
  /// there is no such folder to be had.
  void ClearTempFolder();

  TSendingEventLog& Log() const { return *log_; }
  TSettings& Settings() const { return *settings_; }
  /// The database object between CreateControllers and DestroyControllers,
  /// else null. Connected by the start, disconnected by the stop.
  TDBInterface* Database() const { return database_.get(); }
  /// The file stores between CreateControllers and DestroyControllers, else
  /// null. The start registers the disk store, the stop clears it.
  TStorageControler* StorageControler() const { return storageControler_.get(); }
  /// The decoded-image cache between CreateControllers and
  /// DestroyControllers, else null; the start attaches the file store.
  TDataCache* ImageCache() const { return imageCache_.get(); }
  /// The process-wide video converter between the start and the stop, else
  /// null (also reachable through GlobalVideoConverter()).
  TVideoConverter* VideoConverter() const { return videoConverter_.get(); }

 private:
  // The steps of Start that have more than a line or two.
  void ConnectDatabase();
  // Logs a Warning when the opened database does not force its writes.
  void WarnWithoutForcedWrites();
  void ActivateStorage();
  // Creates, configures and starts one DICOM listening instance per
  // configured Dicom/Server<n>.
  void StartDicomInstances();
  // The session cache's timeout and default layout, and the sessions
  // restored from the database; before any listener.
  void ActivateSessionCache();
  // Creates the party "admin" when there is none, with the password from
  // the file named by VIDERIVOZA_ADMIN_PASSWORD_FILE or typed at the
  // terminal; without either it only warns.
  void EnsureAdministrator();
  // One web instance per configured Web/Server<n>.
  void StartWebInstances();
  // The folder importer (when Importer/Path names a folder) and the
  // fast-storage importer (when Dicom/FastStorage is on).
  void StartAutoImporter();
  void StartFastStorageImporter();
  // The secondary-store mover, or else the old-data remover, when
  // configured; never both.
  void StartHousekeeping();
  void StartStatisticsCollector();
  void StartRadiationExposureMonitor();
  // Waits one second between two connection attempts, less when a stop is
  // requested.
  void WaitBeforeRetry() const;
  TAccessLog& AccessLog() const;

  TServerEnvironment environment_;
  TSendingEventLog* log_;
  TSettings* settings_;
  TTranslator* translator_;
  // Set by web connection threads, read and cleared by the worker thread.
  std::atomic<bool> reloadRequested_{false};
  bool controllersExist_ = false;
  std::unique_ptr<TDBInterface> database_;
  std::unique_ptr<TUserNotifier> userNotifier_;
  // Runs only in worklist broker mode, between the start and the stop.
  std::unique_ptr<TWorklistBroker> worklistBroker_;
  std::unique_ptr<TStorageControler> storageControler_;
  // The DICOM listening instances, made by the start, freed first.
  std::vector<std::unique_ptr<TDicomControl>> dicomServers_;
  std::unique_ptr<TDataCache> imageCache_;
  std::unique_ptr<TVideoConverter> videoConverter_;
  // The preview builder, while "Dicom/Preview" is on.
  std::unique_ptr<TDBPreviewCreator> previewCreator_;
  // The web instances, made by the start, freed after the DICOM ones.
  std::vector<std::unique_ptr<TWebServer>> webServers_;
  // The HL7 listening instance while HL7 is enabled; made by the start,
  // stopped and freed by the stop.
  std::unique_ptr<THL7Control> hl7Control_;
  // Background threads, each made by the start when configured and freed
  // by the stop.
  std::unique_ptr<TAutoDicomImporter> autoImporter_;
  std::unique_ptr<TFastStorageImporter> fastStorageImporter_;
  std::unique_ptr<TSecondaryStoreMover> secondaryStoreMover_;
  std::unique_ptr<TOldDataRemover> oldDataRemover_;
  std::unique_ptr<TStatitictsCollector> statisticsCollector_;
  std::unique_ptr<TRadiationExposureMonitor> radiationExposureMonitor_;
  std::unique_ptr<TAutoRoutingControl> autoRouting_;
};

/// The "Program exception!" dump: the heading, the class and message of `e`
/// when given, then the line of the place that raised it and one line per
/// frame of its stack (for the program's own exceptions, which carry one).
/// Lines are separated by CR LF.
std::string ProgramExceptionText(const std::exception* e);
