#include "server/NuboDaemon.h"

#include <chrono>

#include "host/Log.h"

namespace {

const char* BoolText(bool value) { return value ? "True" : "False"; }

}  // namespace

TServiceDefinition NuboServiceDefinition() { return {"VideRivoza", "Nubo Server", "Medical Server"}; }

// --- TNuboThread -------------------------------------------------------------------

TNuboThread::TNuboThread(TDaemon& daemon, TServerEnvironment environment)
    : TWorkerThread("NuboThread", kStackSize), daemon_(daemon), environment_(std::move(environment)) {
  environment_.stop = StopToken();
}

TNuboThread::~TNuboThread() {
  Terminate();
  WaitFor();
}

void TNuboThread::Execute() {
  CreateGlobalLog();
  TSendingEventLog& log = environment_.log ? *environment_.log : GlobalLog();
  try {
    server_ = std::make_unique<TServer>(environment_);
    published_ = server_.get();
    // A partly failed start keeps running what did start; one where no
    // listener could bind ends the process with an error (the service
    // manager reports it and may start it again), rather than leaving it up
    // with nothing to serve.
    server_->Start();
    for (;;) {
      if (server_->NothingListens()) throw EServerStepException("No listener could bind its port.");
      if (server_->ReloadRequested()) {
        log.Info("Reload settings.");
        server_->ReloadSettings();
      }
      if (!Sleep(std::chrono::seconds(1))) break;
    }
    log.Info("Stopping Server!");
    server_->Stop();
    // Called here rather than only by the destructor, so that a failure
    // reaches the handler below.
    server_->DestroyControllers();
    published_ = nullptr;
    server_.reset();
    log.Info("Terminated");
    daemon_.LogMessage(dlCustom, "Terminated");
  } catch (const std::exception& e) {
    Fail(&e);
  } catch (...) {
    Fail(nullptr);
  }
}

void TNuboThread::Fail(const std::exception* e) {
  TSendingEventLog& log = environment_.log ? *environment_.log : GlobalLog();
  const std::string message = e ? e->what() : "unknown error";
  log.Error("The server thread ended by an error. Message: " + message);
  log.Error(ProgramExceptionText(e));
  daemon_.LogMessage(dlError, "The server thread ended by an error. Message: " + message);
  if (server_) {
    // Whatever started must not outlive the objects it uses; both calls
    // guard their own steps or are guarded here.
    try {
      server_->Stop();
    } catch (...) {
    }
    published_ = nullptr;
    server_.reset();  // the destructor logs what fails while freeing
  }
  failed_ = true;
  daemon_.ReportFatalError();
}

// --- TNuboDaemon -------------------------------------------------------------------

TNuboDaemon::TNuboDaemon(TServerEnvironment environment) : environment_(std::move(environment)) {}

TNuboDaemon::~TNuboDaemon() {
  if (thread_) {
    thread_->Terminate();
    thread_->WaitFor();
  }
}

bool TNuboDaemon::Start() {
  bool result = TDaemon::Start();
  LogMessage(dlInfo, std::string("Daemon Start: ") + BoolText(result));
  TServerEnvironment environment = environment_;
  environment.params = Params();
  thread_ = std::make_unique<TNuboThread>(*this, std::move(environment));
  thread_->Resume();
  return result;
}

bool TNuboDaemon::Stop() {
  bool result = TDaemon::Stop();
  LogMessage(dlInfo, std::string("Daemon Stop: ") + BoolText(result));
  if (thread_) {
    thread_->Terminate();
    thread_->WaitFor();
  }
  return result;
}

bool TNuboDaemon::Execute() {
  bool result = TDaemon::Execute();
  LogMessage(dlInfo, std::string("Daemon execute: ") + BoolText(result));
  return result;
}

bool TNuboDaemon::Shutdown() {
  bool result = TDaemon::Shutdown();
  LogMessage(dlInfo, std::string("Daemon Shutdown: ") + BoolText(result));
  if (thread_) thread_->Terminate();
  return result;
}

bool TNuboDaemon::Install() {
  bool result = TDaemon::Install();
  LogMessage(dlInfo, std::string("Daemon Install: ") + BoolText(result));
  return result;
}

bool TNuboDaemon::Uninstall() {
  bool result = TDaemon::Uninstall();
  LogMessage(dlInfo, std::string("Daemon UnInstall: ") + BoolText(result));
  return result;
}
