// Entry of the server daemon: process singletons, then the foreground run
// until SIGTERM or SIGINT.
#include <signal.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/Config.h"
#include "host/Log.h"
#include "host/Logger.h"
#include "platform/Exception.h"
#include "platform/Paths.h"
#include "server/LogSetup.h"
#include "server/Version.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "Usage: %s -r|--run [configuration file]\n"
               "  -r, --run        run in the foreground until SIGTERM or SIGINT\n",
               platform::ExecutableName().c_str());
}

// Blocks the stop signals in every thread (threads inherit the mask), so the
// main thread alone takes them with sigwait and no handler runs mid-operation.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void ReportFatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  syslog(LOG_ERR, "%s", text.c_str());
}

int Run(const std::vector<std::string>& params, const sigset_t& stopSignals) {
  CreateGlobalLog();
  TSendingEventLog& log = GlobalLog();
  std::string configFile = ChooseConfigFile(params);
  try {
    Settings().SetFileName(configFile);
  } catch (const std::exception& e) {
    ReportFatal("Unable to read the configuration file " + configFile + ". Message: " + e.what());
    DestroyGlobalLog();
    return 1;
  }
  ConfigureLogFromSettings(log, Settings());
  log.Info("Server starting...");
  log.Info(std::string("Version: ") + kServerVersion);
  log.Info("Used configuration file: " + Settings().GetFileName() + ".");

  int signal = 0;
  sigwait(&stopSignals, &signal);
  log.Info("Terminated");
  DestroyGlobalLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals = BlockStopSignals();
  openlog(platform::ExecutableName().c_str(), LOG_PID, LOG_DAEMON);

  std::vector<std::string> params(argv + 1, argv + argc);
  if (params.empty() || (params[0] != "-r" && params[0] != "--run")) {
    Usage();
    return 2;
  }

  CreateMarkerLog();
  CreateGlobalSettings();
  int rc = Run(params, stopSignals);
  try {
    DestroyGlobalSettings();  // writes out pending changes
  } catch (const std::exception& e) {
    ReportFatal(std::string("Unable to write the configuration file. Message: ") + e.what());
    rc = rc ? rc : 1;
  }
  DestroyMarkerLog();
  closelog();
  return rc;
}
