#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "server/ServerComponent.h"

class TAccessJournal;
class TAccessLog;
class TDBInterface;
struct TDeferredCommitSettings;
class TDataCache;
class TStorageControler;
class TSendingEventLog;
class TSettings;
class TUserNotifier;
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

/// The server orchestrator: owns the shared objects of the running server
/// (database, file stores, notifier, decoded-image cache) and its list of
/// components (Components): the steps that set up shared objects, the
/// listeners and the background services. It starts the components in list
/// order, stops them in the list's stop order, reloads them when an
/// administrator asks and frees them.
///
/// Everything but DoReload and ReloadRequested runs on the service worker
/// thread, one call at a time: construction, Start, any number of
/// ReloadSettings, Stop, destruction. A new service joins as a component in
/// BuildComponents (Server.cpp), at its place in both orders.
class TServer {
 public:
  /// Builds the component list and creates the shared objects
  /// (CreateControllers); the reload flag starts cleared.
  explicit TServer(TServerEnvironment environment = {});
  /// Frees the components (DestroyControllers); a failure there is logged,
  /// since a destructor cannot pass it on. The worker thread calls
  /// DestroyControllers itself first so that it sees such a failure.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  /// The start sequence. The configuration file, the log target, the error
  /// mail and the first lines are not guarded: a failure there raises (a
  /// configuration path that is a folder raises EServerStepException). Then
  /// every component starts in list order, each guarded: a failure is
  /// logged with the component's start failure line and the start goes on.
  /// Answers true when no step failed.
  ///
  /// The database step retries once a second until the database opens.
  /// With an empty DB/Host the embedded engine is used: a relative
  /// DB/Database is taken relative to the data folder, and a missing
  /// database file is created first. A stop request (the environment's
  /// stop token) ends the retries at once; the start then answers false
  /// without running the later steps.
  ///
  /// When listeners were to start and none could bind (NothingListens), it
  /// logs the Error "No listener could bind its port; the server stops."
  /// and answers false.
  bool Start();
  /// Stops the components in the list's stop order. Each is guarded on its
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

  /// Creates the shared objects present from construction to destruction.
  void CreateControllers();
  /// Releases every component (in the stop order), then frees the shared
  /// objects; logs "All controllers destroyed!". A second call without
  /// CreateControllers does nothing.
  void DestroyControllers();

  /// The components: start order, stop order and names. Built once, by the
  /// constructor; the components outlive DestroyControllers and
  /// CreateControllers and reach the shared objects through this server.
  const TServerComponentList& Components() const { return components_; }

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
  /// True when orders go to the worklist broker (a worklist rule is
  /// active); chosen at each start before the broker and the HL7 listener.
  bool WorklistBrokerMode() const { return worklistBrokerMode_; }
  /// The file stores between CreateControllers and DestroyControllers, else
  /// null. The start registers the disk store, the stop clears it.
  TStorageControler* StorageControler() const { return storageControler_.get(); }
  /// The decoded-image cache between CreateControllers and
  /// DestroyControllers, else null; the start attaches the file store.
  TDataCache* ImageCache() const { return imageCache_.get(); }
  /// The process-wide video converter between the start and the stop, else
  /// null (also reachable through GlobalVideoConverter()).
  TVideoConverter* VideoConverter() const { return videoConverter_.get(); }
  /// The access log the environment names, else the process-wide one.
  TAccessLog& AccessLog() const;

  /// Called by the listener components for each listener they start:
  /// `listening` true when it listens, false when it could not bind.
  void NoteListener(bool listening);
  /// True when the last start had listeners to start and none of them
  /// could bind: the process would stay up with nothing to serve, so the
  /// worker thread ends it with an error. A start with some listeners up
  /// keeps running (their port failures are logged).
  bool NothingListens() const { return bindFailures_ > 0 && listening_ == 0; }

 private:
  // The committer's bounds from the settings.
  TDeferredCommitSettings DeferredCommitSettings() const;
  // Commits the pending rows of answered objects within a few seconds and
  // ends the committer; what is left is filed at the next start.
  void StopDeferredCommits();
  bool worklistBrokerMode_ = false;
  // Listeners started and listeners that could not bind in the last start.
  int listening_ = 0;
  int bindFailures_ = 0;
  // Fills components_: both orders in one place.
  void BuildComponents();
  // The steps of the start that have more than a line or two.
  void ConnectDatabase();
  // Logs a Warning when the opened database does not force its writes.
  void WarnWithoutForcedWrites();
  void ActivateStorage();
  // The access log keeps the records of rows it has not written in the
  // default store's redo journal while the storage runs; the detach writes
  // what it can first (the rest is written by the next start).
  void AttachAccessJournal();
  void DetachAccessJournal();
  // The session cache's timeout and default layout, and the sessions
  // restored from the database; before any listener.
  void ActivateSessionCache();
  // Creates the party "admin" when there is none, with the password from
  // the file named by VIDERIVOZA_ADMIN_PASSWORD_FILE or typed at the
  // terminal; without either it only warns.
  void EnsureAdministrator();
  // Waits one second between two connection attempts, less when a stop is
  // requested.
  void WaitBeforeRetry() const;

  TServerEnvironment environment_;
  TSendingEventLog* log_;
  TSettings* settings_;
  TTranslator* translator_;
  // Set by web connection threads, read and cleared by the worker thread.
  std::atomic<bool> reloadRequested_{false};
  bool controllersExist_ = false;
  std::unique_ptr<TDBInterface> database_;
  std::unique_ptr<TUserNotifier> userNotifier_;
  std::unique_ptr<TStorageControler> storageControler_;
  // Over the default store's redo journal; goes before the storage.
  std::unique_ptr<TAccessJournal> accessJournal_;
  std::unique_ptr<TDataCache> imageCache_;
  std::unique_ptr<TVideoConverter> videoConverter_;
  // Last, so the components go before the objects they reach.
  TServerComponentList components_;
};

/// The "Program exception!" dump: the heading, the class and message of `e`
/// when given, then the line of the place that raised it and one line per
/// frame of its stack (for the program's own exceptions, which carry one).
/// Lines are separated by CR LF.
std::string ProgramExceptionText(const std::exception* e);
