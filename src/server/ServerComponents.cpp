/*
 * Wraps the server's listeners and background services as components with one shared pattern. The
 * constructor keeps only the server reference; Start reads the settings, makes the worker, hands
 * it the shared objects and sets it running; Stop ends it, and Release frees what is left. A
 * service that is switched off returns early from Start and leaves its pointer null, so Stop finds
 * nothing to end. The web, DICOM and HL7 listeners start through StartListener, which tells the
 * server whether they listen. The classes are local to this file and reached through the Make
 * functions at its end.
 */
#include "server/ServerComponents.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/ServerUtils.h"
#include "hl7/HL7Control.h"
#include "host/Config.h"
#include "host/Log.h"
#include "imaging/DataCache.h"
#include "platform/Paths.h"
#include "scp/DicomControl.h"
#include "server/Server.h"
#include "services/AutoRouting.h"
#include "services/DBPreviewCreator.h"
#include "services/DicomFileImporter.h"
#include "services/OldDataRemover.h"
#include "services/RadiationExposureMonitor.h"
#include "services/SecondaryStoreMover.h"
#include "services/StatisticsCollector.h"
#include "services/UserNotifier.h"
#include "services/WorklistBroker.h"
#include "web/framework/WebServer.h"

namespace {

// Starts one listener. A listener that cannot bind raises with the
// socket's reason only; the message here says which instance, address and
// port, so that a newcomer knows what to free or change. The server counts
// what listens, so that a start where nothing could bind ends the process.
template <class Listener>
bool StartListener(TServer& server, Listener& listener, const std::string& instance,
                   const std::string& address, const std::string& port) {
  // There are three outcomes. True is counted as listening. An exception is counted as a bind
  // failure and raised again with the instance named. A plain false is counted as neither and left
  // to the caller: the HL7 listener turns it into an error, the web and DICOM loops leave out
  // their "listening" line.
  bool started = false;
  try {
    started = listener.Start();
  } catch (const EServerException& e) {
    // The network layer's class stays, so the failure is still known by it.
    server.NoteListener(false);
    throw EServerException(instance + " cannot listen on " + address + ":" + port + ": " + e.what());
  } catch (const std::exception& e) {
    // Other failures become the server's own step exception. This handler has to stay behind the
    // one for EServerException: placed first, it would take the network failures too and their
    // class would be lost.
    server.NoteListener(false);
    throw EServerStepException(instance + " cannot listen on " + address + ":" + port + ": " + e.what());
  }
  if (started) server.NoteListener(true);
  return started;
}

// The key and certificate files of a TLS instance.
struct TInstanceCertificates {
  // Both hold full paths as FindCertificateFile answers them, not the names from the
  // configuration; empty means not found.
  std::string keyFile;
  std::string certificateFile;
};

// Finds a TLS instance's files in the certificate folders. When either is
// missing the instance is to be skipped: started without them it would
// fail, and a port configured for TLS must never answer in plain text. The
// line names the configured names, which the administrator edits, and the
// skip does not fail the start, so that the other instances still run.
std::optional<TInstanceCertificates> FindInstanceCertificates(TServer& server, const std::string& port,
                                                              const std::string& keyName,
                                                              const std::string& certificateName) {
  TInstanceCertificates found;
  found.keyFile = server.FindCertificateFile(keyName);
  // One missing file is enough to skip the instance, so the certificate is looked up only once the
  // key is found. Without a key, certificateFile simply stays empty.
  if (!found.keyFile.empty()) found.certificateFile = server.FindCertificateFile(certificateName);
  if (found.keyFile.empty() || found.certificateFile.empty()) {
    server.Log().ErrorFmt(
        "Unable to find certificates. Skipping listening on port %s. Certificate files: (%s; %s).",
        port.c_str(), keyName.c_str(), certificateName.c_str());
    // The caller goes on with its next instance. A skipped one never reaches StartListener, so the
    // server counts it neither as listening nor as a bind failure.
    return std::nullopt;
  }
  return found;
}

// Ends a background thread of the worker kind and waits for it.
template <class Worker>
void EndWorker(std::unique_ptr<Worker>& worker) {
  // Terminate has to come before WaitFor, which would otherwise wait for a worker that nobody
  // asked to end. When either call raises, the pointer keeps the worker, and the component's
  // Release frees it later. The pointer must not be null; each caller tests it first.
  worker->Terminate();
  worker->WaitFor();
  worker.reset();
}

// Runs the secondary store mover or the old data remover, but not both. The mover wins: when it
// starts, a remover that the settings ask for as well is only reported as not started.
class THousekeeping : public TServerComponent {
 public:
  explicit THousekeeping(TServer& server)
      : TServerComponent("housekeeping", "Unable to activate old data remover. Message: "), server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    TDBInterface& db = *server_.Database();
    // The threshold asks for the remover only below 100, the age only above 0. So a threshold of
    // 100 with an age of 0 asks for nothing, while 95 with 0 or 100 with 30 asks for the remover.
    const bool removerAsked =
        settings.GetDicomRemoveOldDataThreshold() < 100 || settings.GetDicomRemoveDataOlderThanDays() > 0;
    const double moveAge = settings.GetStorageMoveToSecondary();
    // A move age alone does not start the mover. Without a secondary storage path it is not made,
    // and the remover gets its turn below.
    if (moveAge > 0 && HasSecondaryStoragePath(db)) {
      mover_ = std::make_unique<TSecondaryStoreMover>();
      mover_->SetDB(&db);
      mover_->SetStorage(server_.StorageControler());
      mover_->SetMoveOlderThanDays(moveAge);
      mover_->SetPassInterval(settings.GetTuningMilliseconds("MoverPassInterval", std::chrono::minutes(1)));
      // Resume comes last because the worker runs from here on and needs its database, storage and
      // limits in place. The other services in this file keep the same order.
      mover_->Resume();
      server_.Log().Info("Activated secondary store mover.");
      if (removerAsked)
        server_.Log().Warning("Old data remover was not started! Secondary store mover is active!");
      return;
    }
    if (!removerAsked) return;
    remover_ = std::make_unique<TOldDataRemover>();
    remover_->SetDB(&db);
    remover_->SetStorage(server_.StorageControler());
    std::string storagePath = GetPrimaryStoragePath(db);
    // The path recorded in the database goes first; the configured one only fills in when none is
    // recorded.
    if (storagePath.empty()) storagePath = settings.GetStorageFilePath();
    remover_->SetStoragePath(storagePath);
    remover_->SetThreshold(settings.GetDicomRemoveOldDataThreshold());
    remover_->SetRemoveOlderThanDays(settings.GetDicomRemoveDataOlderThanDays());
    remover_->Resume();
    server_.Log().Info("Activated old data remover.");
  }

  // At most one of the two runs, so one guarded step ends both.
  void Stop() override {
    if (remover_) {
      EndWorker(remover_);
      server_.Log().Info("Stopped old data remover.");
    }
    if (mover_) {
      EndWorker(mover_);
      server_.Log().Info("Stopped secondary store mover.");
    }
  }

  // After a Stop that went through, both pointers are already null and this does nothing. It
  // matters when EndWorker raised: the worker still points to the database and the stores, so it
  // has to go before the server frees them.
  void Release() override {
    remover_.reset();
    mover_.reset();
  }

 private:
  TServer& server_;
  std::unique_ptr<TOldDataRemover> remover_;
  std::unique_ptr<TSecondaryStoreMover> mover_;
};

// Runs with each start of the server, since no setting turns it off. It is given the storage path
// from the settings, whereas the remover and the fast storage importer take the path recorded in
// the database first.
class TStatisticsCollectorComponent : public TServerComponent {
 public:
  explicit TStatisticsCollectorComponent(TServer& server)
      : TServerComponent("statistics collector", "Unable to activate statiticts collector. Message: "),
        server_(server) {}

  void Start() override {
    collector_ = std::make_unique<TStatitictsCollector>();
    collector_->SetDB(server_.Database());
    collector_->SetStorage(server_.StorageControler());
    collector_->SetStoragePath(server_.Settings().GetStorageFilePath());
    collector_->Resume();
    server_.Log().Info("Activated statiticts collector.");
  }

  void Stop() override {
    if (collector_) {
      EndWorker(collector_);
      server_.Log().Info("Stopped statiticts collector.");
    }
  }

  void Release() override { collector_.reset(); }

 private:
  TServer& server_;
  std::unique_ptr<TStatitictsCollector> collector_;
};

// The routing jobs' waits; the Tuning keys only shorten them for tests.
TAutoRoutingEnvironment RoutingEnvironment(const TSettings& settings) {
  // Each wait is read with the environment's own default as the fallback, so a key that is not set
  // leaves its wait as it was.
  TAutoRoutingEnvironment env;
  env.RetryPause = settings.GetTuningMilliseconds("RoutingRetryPause", env.RetryPause);
  env.RetryMinute = settings.GetTuningMilliseconds("RoutingRetryMinute", env.RetryMinute);
  env.RetryGrace = settings.GetTuningMilliseconds("RoutingRetryGrace", env.RetryGrace);
  env.SettleTime = settings.GetTuningMilliseconds("RoutingSettleTime", env.SettleTime);
  env.IdlePause = settings.GetTuningMilliseconds("RoutingIdlePause", env.IdlePause);
  env.InstanceWait = settings.GetTuningMilliseconds("RoutingInstanceWait", env.InstanceWait);
  // QuietSeconds is a plain number of seconds while the settings deal in milliseconds, so the
  // value is converted there and back: 2 becomes 2000 ms for the lookup and 2 again afterwards.
  // The cast drops any fraction of a millisecond.
  const auto quiet =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(env.QuietSeconds));
  env.QuietSeconds =
      std::chrono::duration<double>(settings.GetTuningMilliseconds("RoutingQuietTime", quiet)).count();
  return env;
}

// The routing control observes the user notifier, which holds a raw pointer to it. That pointer
// sets the rules here: attach in Start, and detach in both Stop and Release before the control is
// freed. Without the detach the notifier would be left with a pointer to a freed object.
class TAutoRoutingComponent : public TServerComponent {
 public:
  explicit TAutoRoutingComponent(TServer& server)
      : TServerComponent("auto routing", "Unable to activate auto routing. Message: "), server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    routing_ = std::make_unique<TAutoRoutingControl>(RoutingEnvironment(settings));
    routing_->SetDB(server_.Database());
    routing_->SetAETitle(settings.GetDicomAETitle());
    routing_->SetStorage(server_.StorageControler());
    // Start counts on the notifier being there, as it is from CreateControllers until
    // DestroyControllers. Attaching before Resume means the control is already registered when it
    // begins to run.
    server_.UserNotifier()->Observed().Attach(routing_.get());
    routing_->Resume();
    server_.Log().Info("Activated auto routing.");
  }

  void Stop() override {
    if (routing_) {
      // Leaves the notifier's list first, so the control is no longer an observer while its thread
      // and its jobs wind down.
      Detach();
      routing_->Terminate();
      routing_->WaitFor();
      // Ends the routing jobs.
      routing_.reset();
    }
  }

  void Release() override {
    if (routing_) {
      Detach();
      routing_.reset();
    }
  }

 private:
  void Detach() {
    // The server answers null once the notifier is freed; then there is no list left to leave.
    if (TUserNotifier* notifier = server_.UserNotifier()) notifier->Observed().Detach(routing_.get());
  }

  TServer& server_;
  std::unique_ptr<TAutoRoutingControl> routing_;
};

// Runs only in worklist broker mode, which the server chooses earlier in the same start and which
// the HL7 listener is given too. In the other mode broker_ stays null, and Stop and Release have
// nothing to end. The broker has Start and Stop calls of its own, so EndWorker is not used for it.
class TWorklistBrokerComponent : public TServerComponent {
 public:
  explicit TWorklistBrokerComponent(TServer& server)
      : TServerComponent("worklist broker", "Unable to activate worklist broker. Message: "),
        server_(server) {}

  void Start() override {
    if (!server_.WorklistBrokerMode()) return;
    broker_ = std::make_unique<TWorklistBroker>();
    broker_->SetDB(server_.Database());
    broker_->SetLog(&server_.Log());
    // The Tuning keys only shorten the waits for tests.
    const TSettings& settings = server_.Settings();
    // Without Tuning keys the poll wait is 10 seconds and the handler idle wait 5 seconds; the
    // input settle wait set next is 5 seconds as well.
    broker_->SetWaits(settings.GetTuningMilliseconds("WorklistPoll", std::chrono::milliseconds(10000)),
                      settings.GetTuningMilliseconds("WorklistHandlerIdle", std::chrono::milliseconds(5000)));
    broker_->SetInputSettle(
        settings.GetTuningMilliseconds("WorklistInputSettle", std::chrono::milliseconds(5000)));
    // Attached before the broker starts and detached before it stops, so it is on the notifier's
    // list for the whole time it runs.
    server_.UserNotifier()->Observed().Attach(broker_.get());
    broker_->Start();
    server_.Log().Info("Activated worklist broker.");
  }

  void Stop() override {
    if (broker_) {
      Detach();
      broker_->Stop();
      broker_.reset();
    }
  }

  void Release() override {
    if (broker_) Detach();
    broker_.reset();
  }

 private:
  void Detach() {
    if (TUserNotifier* notifier = server_.UserNotifier()) notifier->Observed().Detach(broker_.get());
  }

  TServer& server_;
  std::unique_ptr<TWorklistBroker> broker_;
};

// Hands a raw pointer to its creator to SetPreviewSeriesQueue, so the order of steps matters. The
// pointer is set only after the creator has been resumed, and it is withdrawn before the creator
// is stopped or freed. Otherwise series could be queued to a creator that has ended or no longer
// exists.
class TPreviewBuilder : public TServerComponent {
 public:
  explicit TPreviewBuilder(TServer& server)
      : TServerComponent("preview builder", "Unable to activate DBPreview. Message: "), server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    // With previews switched off no creator is made and no queue is set. This counts as a start
    // that went well.
    if (!settings.GetDicomPreview()) return;
    creator_ = std::make_unique<TDBPreviewCreator>();
    creator_->SetDB(server_.Database());
    creator_->SetStorage(server_.StorageControler());
    creator_->SetPreviewSize(settings.GetDicomPreviewSize());
    // The Tuning keys only shorten the quiet test's waits for tests.
    creator_->SetSingleInstanceQuiet(settings.GetTuningMilliseconds(
        "PreviewQuietTime", std::chrono::milliseconds(TDBPreviewCreator::kSingleInstanceQuietMs)));
    creator_->SetQuietPause(settings.GetTuningMilliseconds("PreviewQuietPause", std::chrono::seconds(1)));
    creator_->SetLog(&server_.Log());
    creator_->Resume();
    SetPreviewSeriesQueue(creator_.get());
    server_.Log().Debug("Started DBPreview");
  }

  // Storing has ended with the DICOM instances; the builder finishes the
  // series it is building.
  void Stop() override {
    SetPreviewSeriesQueue(nullptr);
    // The creator is stopped but not freed, unlike the workers that go through EndWorker. It stays
    // in creator_ until Release frees it or the next Start puts a new one in its place.
    if (creator_) creator_->Stop();
  }

  void Release() override {
    if (creator_) {
      SetPreviewSeriesQueue(nullptr);
      creator_.reset();
    }
  }

 private:
  TServer& server_;
  std::unique_ptr<TDBPreviewCreator> creator_;
};

class TAutoImporterComponent : public TServerComponent {
 public:
  explicit TAutoImporterComponent(TServer& server)
      : TServerComponent("auto importer", "Unable to activate auto dicom importer. Message: "),
        server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    const std::string path = settings.GetImporterPath();
    // No configured path, or a folder that is not there, means no importer. That is no failure, so
    // no Error line follows. The folder is looked for only at this moment: one created later is
    // taken up at the next Start.
    if (path.empty() || !platform::DirectoryExists(path)) return;
    importer_ = std::make_unique<TAutoDicomImporter>();
    importer_->SetDB(server_.Database());
    importer_->SetStorage(server_.StorageControler());
    importer_->SetAccessLog(&server_.AccessLog());
    importer_->SetPath(path);
    importer_->SetStoreFailed(settings.GetImporterStoreFailed());
    importer_->SetAcceptDuplicatedInstances(settings.GetDicomAcceptDuplicatedInstances());
    importer_->SetCompress(settings.GetDicomCompress());
    importer_->SetInsertDates(settings.GetDicomInsertDates());
    importer_->Resume();
    server_.Log().Info("Activated auto dicom importer.");
  }

  void Stop() override {
    // The test is needed because importer_ is null whenever Start returned early, and EndWorker
    // uses the pointer without looking.
    if (importer_) EndWorker(importer_);
    server_.Log().Info("Stopped auto dicom importer.");
  }

  void Release() override { importer_.reset(); }

 private:
  TServer& server_;
  std::unique_ptr<TAutoDicomImporter> importer_;
};

class TFastStorageImporterComponent : public TServerComponent {
 public:
  explicit TFastStorageImporterComponent(TServer& server)
      : TServerComponent("fast storage importer", "Unable to activate fast storage importer. Message: "),
        server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    // Each DICOM instance gets the same setting through SetFastStorage, so the side that drops
    // objects into the folder and the importer that takes them from there are switched on
    // together. Changing the condition here alone would leave dropped objects waiting.
    if (!settings.GetDicomFastStorage()) return;
    importer_ = std::make_unique<TFastStorageImporter>();
    importer_->SetDB(server_.Database());
    importer_->SetStorage(server_.StorageControler());
    importer_->SetAccessLog(&server_.AccessLog());
    // The folder the storing path drops fast-stored objects into: that of
    // the primary storage path, which the start has recorded.
    std::string storagePath = GetPrimaryStoragePath(*server_.Database());
    // When no primary path is recorded, the configured path is used, by the same rule as for the
    // old data remover.
    if (storagePath.empty()) storagePath = settings.GetStorageFilePath();
    importer_->SetStoragePath(storagePath);
    importer_->SetStoreFailed(settings.GetImporterStoreFailed());
    importer_->Resume();
    server_.Log().Info("Activated fast storage importer.");
  }

  void Stop() override {
    if (importer_) EndWorker(importer_);
    server_.Log().Info("Stopped fast storage importer.");
  }

  void Release() override { importer_.reset(); }

 private:
  TServer& server_;
  std::unique_ptr<TFastStorageImporter> importer_;
};

// Runs with each start of the server, with no setting to turn it off. It logs no line of its own
// when it starts or stops, so in the log only a failure shows.
class TRadiationExposureMonitorComponent : public TServerComponent {
 public:
  explicit TRadiationExposureMonitorComponent(TServer& server)
      : TServerComponent("radiation exposure monitor",
                         "Unable to activate radiation exposure monitor. Message: "),
        server_(server) {}

  void Start() override {
    monitor_ = std::make_unique<TRadiationExposureMonitor>();
    monitor_->SetDB(server_.Database());
    monitor_->SetStorage(server_.StorageControler());
    monitor_->Resume();
  }

  void Stop() override {
    if (monitor_) EndWorker(monitor_);
  }

  void Release() override { monitor_.reset(); }

 private:
  TServer& server_;
  std::unique_ptr<TRadiationExposureMonitor> monitor_;
};

// Owns one web server per configured instance. Stop only stops them; Release or the next Start
// frees them, so the list may hold stopped instances in between. The callbacks given to the
// instances capture this component, which owns them and therefore lives at least as long as they
// do.
class TWebInstances : public TServerComponent {
 public:
  // The last argument asks for the exception dump after the Error line. The web and DICOM
  // components set it; the others in this file log the line alone.
  explicit TWebInstances(TServer& server)
      : TServerComponent("web", "Unable to activate web server. Message: ", true), server_(server) {}

  // The web instances' set-up: one instance per configured Web/Server<n>.
  void Start() override {
    TSettings& settings = server_.Settings();
    TSendingEventLog& log = server_.Log();
    // Reload runs Stop and then Start with no Release between them, so the stopped instances of
    // the earlier start are freed here.
    webServers_.clear();
    const int count = settings.GetWebServerCount();
    for (int n = 0; n < count; ++n) {
      // Stays empty for a plain-text instance. An instance set to TLS gets past the test below
      // only with both files found, so the later test of tls alone decides between https and plain
      // text.
      std::optional<TInstanceCertificates> tls;
      if (settings.GetWebServerSSLEngine(n)) {
        tls = FindInstanceCertificates(server_, settings.GetWebServerPort(n),
                                       settings.GetWebServerSSLCertificateKeyFile(n),
                                       settings.GetWebServerSSLCertificateFile(n));
        if (!tls) continue;
      }
      auto instance = std::make_unique<TWebServer>();
      instance->SetBindAddress(settings.GetWebServerBind(n));
      instance->SetPort(settings.GetWebServerPort(n));
      instance->SetLoginLayout(settings.GetWebLoginLayout());
      if (tls) {
        instance->SetProtocol("https");
        instance->SetKeyFile(tls->keyFile);
        instance->SetCertificateFile(tls->certificateFile);
        if (instance->GetKeyFile().empty())
          log.ErrorFmt("Failed to find TLS private key file for web instance %d", n);
        if (instance->GetCertificateFile().empty())
          log.ErrorFmt("Failed to find TLS certificate file for web instance %d", n);
      }
      instance->SetDataDir(platform::IncludeTrailingDelimiter(settings.GetDataDir()));
      instance->SetBrandingIndex(0);
      instance->SetDB(server_.Database());
      instance->SetStorageControler(server_.StorageControler());
      // This runs on a web connection thread and only sets the server's reload flag. The worker
      // thread does the reload later; done here, it would stop the web server from inside the
      // request that asked for it.
      instance->SetOnReload([this](THtmlObject* page, int mode) { server_.DoReload(page, mode); });
      // The notifier outlives the web instances: it is stopped and freed
      // after them.
      instance->SetOnEventReceiverCount([this] {
        const TUserNotifier* notifier = server_.UserNotifier();
        return notifier ? notifier->GetEventReceiverCount() : 0;
      });
      // Moved into the list before it starts, so that an instance whose start raises can still be
      // stopped and freed. The reference below is taken from the list because instance is null
      // after the move.
      webServers_.push_back(std::move(instance));
      TWebServer& started = *webServers_.back();
      if (StartListener(server_, started, "Web instance " + std::to_string(n), settings.GetWebServerBind(n),
                        settings.GetWebServerPort(n))) {
        // The address is the configured one, while the port is asked from the started listener
        // itself.
        log.InfoFmt("Web instance %d listening on %s:%d%s.", n, settings.GetWebServerBind(n).c_str(),
                    started.GetListenPort(), settings.GetWebServerSSLEngine(n) ? " (TLS)" : "");
      }
    }
    if (count > 0) log.Info("Activated web server.");
  }

  // The pages use the decoded-image cache until their instances stop.
  void Stop() override {
    for (auto& instance : webServers_) instance->Stop();
    SetGlobalDataCache(nullptr);
    server_.Log().Info("Stopped web server.");
  }

  void Release() override { webServers_.clear(); }

 private:
  TServer& server_;
  // Made by the start, freed by the release.
  std::vector<std::unique_ptr<TWebServer>> webServers_;
};

// Works like TWebInstances, with one listener per configured DICOM instance. The number in the log
// lines is the index in the configuration, counted from 0, so skipping an instance does not shift
// the others: when instance 0 lacks its certificates, the next one is still reported as instance
// 1.
class TDicomInstances : public TServerComponent {
 public:
  explicit TDicomInstances(TServer& server)
      : TServerComponent("dicom", "Unable to activate dicom server. Message: ", true), server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    TSendingEventLog& log = server_.Log();
    // A reload starts from the configuration again.
    dicomServers_.clear();
    // Such an element looks like an instance to whoever edited the file, yet
    // nothing listens for it.
    for (const std::string& name : settings.GetDicomServersWithoutBind()) {
      log.Warning("The configuration element Dicom/" + name +
                  " has no Bind address, so it is no DICOM instance and nothing listens for it.");
    }
    const int count = settings.GetDicomServerCount();
    for (int n = 0; n < count; ++n) {
      std::optional<TInstanceCertificates> tls;
      if (settings.GetDicomServerSSLEngine(n)) {
        tls = FindInstanceCertificates(server_, settings.GetDicomServerPort(n),
                                       settings.GetDicomServerSSLCertificateKeyFile(n),
                                       settings.GetDicomServerSSLCertificateFile(n));
        if (!tls) continue;
      }
      auto instance = std::make_unique<TDicomControl>();
      instance->SetBindAddress(settings.GetDicomServerBind(n));
      instance->SetPort(settings.GetDicomServerPort(n));
      if (tls) {
        instance->SetPrivateKeyFile(tls->keyFile);
        instance->SetCertificateFile(tls->certificateFile);
        if (instance->GetPrivateKeyFile().empty())
          log.ErrorFmt("Failed to find TLS private key file for dicom instance %d", n);
        if (instance->GetCertificateFile().empty())
          log.ErrorFmt("Failed to find TLS certificate file for dicom instance %d", n);
      }
      // From here on the values are the same for all instances. Only the address, the port and the
      // TLS files set above depend on n.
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
      // The setting is multiplied by 1000 on its way to the instance, so a configured 30 is passed
      // on as 30000.
      if (requestTimeout > 0) instance->SetAssociationRequestTimeout(requestTimeout * 1000);
      instance->SetAccessLog(&server_.AccessLog());
      instance->SetStorageControler(server_.StorageControler());
      instance->SetDB(server_.Database());
      // Kept before it starts: the stop and the release reach every
      // instance made, also one whose start failed.
      dicomServers_.push_back(std::move(instance));
      TDicomControl& started = *dicomServers_.back();
      if (StartListener(server_, started, "Dicom instance " + std::to_string(n),
                        settings.GetDicomServerBind(n), settings.GetDicomServerPort(n))) {
        log.InfoFmt("Dicom instance %d listening on %s:%d (AE title %s%s).", n,
                    settings.GetDicomServerBind(n).c_str(), started.GetListenPort(),
                    started.GetAETitle().c_str(), settings.GetDicomServerSSLEngine(n) ? ", TLS" : "");
      }
    }
    if (count > 0) log.Info("Activated dicom server.");
  }

  void Stop() override {
    for (auto& instance : dicomServers_) instance->Stop();
    server_.Log().Info("Stopped dicom server.");
  }

  void Release() override { dicomServers_.clear(); }

 private:
  TServer& server_;
  // Made by the start, freed by the release.
  std::vector<std::unique_ptr<TDicomControl>> dicomServers_;
};

// Holds a single listener, so one pointer is enough, and it is null while HL7 is disabled. Stop
// frees the control as well as stopping it, unlike the web and DICOM components, which keep their
// instances until Release.
class THL7Listener : public TServerComponent {
 public:
  explicit THL7Listener(TServer& server)
      : TServerComponent("hl7", "Unable to activate hl7 server. Message: "), server_(server) {}

  void Start() override {
    TSettings& settings = server_.Settings();
    // Being disabled is not a failure: the step returns normally, and no listener is counted for
    // it.
    if (!settings.GetHL7Enabled()) {
      server_.Log().Info("HL7 server disabled by configuration.");
      return;
    }
    control_ = std::make_unique<THL7Control>();
    control_->SetBindAddress(settings.GetHL7Bind());
    control_->SetPort(settings.GetHL7Port());
    control_->SetApplicationName(settings.GetHL7ApplicationName());
    control_->SetFacilityName(settings.GetHL7FacilityName());
    control_->SetAutoAddUsers(settings.GetAutoAddUsers());
    control_->SetDB(server_.Database());
    control_->SetStorageControler(server_.StorageControler());
    control_->SetAccessLog(&server_.AccessLog());
    control_->SetWorklistBrokerMode(server_.WorklistBrokerMode());
    // Read from the database at each start, so a changed rule takes effect with the next one. A
    // database that cannot answer raises here, before the port is opened; the control made above
    // then stays for Stop to end.
    control_->SetWorklistMappingRule(server_.LoadWorklistMappingRule());
    control_->SetSaveIncomingMessage(settings.GetHL7SaveIncomingMessage());
    // A listener that cannot bind has already raised inside StartListener, so this error covers
    // only the plain false. It fails the step, but it adds nothing to the bind failures that
    // NothingListens looks at.
    if (!StartListener(server_, *control_, "The HL7 listener", settings.GetHL7Bind(), settings.GetHL7Port()))
      throw EServerException("The HL7 listener did not start; the database is not connected.");
    server_.Log().Info("Activated hl7 server.");
  }

  void Stop() override {
    if (control_) {
      // When this call raises, the reset is not reached and control_ keeps the listener; Release
      // then frees it before the server frees the database and the stores.
      control_->Stop();
      control_.reset();
    }
  }

  void Release() override { control_.reset(); }

 private:
  TServer& server_;
  std::unique_ptr<THL7Control> control_;
};

}  // namespace

// Like the functions below, it hands the caller ownership through the base class, whose virtual
// destructor frees the right type. Making a component starts nothing and reads no setting or
// shared object, so the list can be built before those objects exist. The server is kept by
// reference and has to outlive the component.
std::unique_ptr<TServerComponent> MakeHousekeeping(TServer& server) {
  return std::make_unique<THousekeeping>(server);
}

std::unique_ptr<TServerComponent> MakeStatisticsCollector(TServer& server) {
  return std::make_unique<TStatisticsCollectorComponent>(server);
}

std::unique_ptr<TServerComponent> MakeAutoRouting(TServer& server) {
  return std::make_unique<TAutoRoutingComponent>(server);
}

// In the start order it belongs after the step that chooses the worklist mode, because Start reads
// WorklistBrokerMode once and makes no broker when it is false.
std::unique_ptr<TServerComponent> MakeWorklistBroker(TServer& server) {
  return std::make_unique<TWorklistBrokerComponent>(server);
}

std::unique_ptr<TServerComponent> MakePreviewBuilder(TServer& server) {
  return std::make_unique<TPreviewBuilder>(server);
}

std::unique_ptr<TServerComponent> MakeAutoImporter(TServer& server) {
  return std::make_unique<TAutoImporterComponent>(server);
}

std::unique_ptr<TServerComponent> MakeFastStorageImporter(TServer& server) {
  return std::make_unique<TFastStorageImporterComponent>(server);
}

std::unique_ptr<TServerComponent> MakeRadiationExposureMonitor(TServer& server) {
  return std::make_unique<TRadiationExposureMonitorComponent>(server);
}

std::unique_ptr<TServerComponent> MakeWebInstances(TServer& server) {
  return std::make_unique<TWebInstances>(server);
}

std::unique_ptr<TServerComponent> MakeDicomInstances(TServer& server) {
  return std::make_unique<TDicomInstances>(server);
}

// Its Start reads the worklist mode and loads the mapping rule once, so in the start order it
// belongs after the steps that connect the database and choose the mode.
std::unique_ptr<TServerComponent> MakeHL7Listener(TServer& server) {
  return std::make_unique<THL7Listener>(server);
}
