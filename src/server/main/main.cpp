// Entry of the server: the process-wide objects, then the service framework
// (install, uninstall or run the daemon until SIGTERM or SIGINT).
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "db/AccessLog.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/StorageCommitEventReportCache.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "host/Config.h"
#include "host/Log.h"
#include "host/Logger.h"
#include "host/MaintenanceThread.h"
#include "host/Translator.h"
#include "imaging/TestDataGenerator.h"
#include "platform/Daemon.h"
#include "platform/IDGenerator.h"
#include "platform/Paths.h"
#include "platform/SqlDateTime.h"
#include "server/NuboDaemon.h"
#include "server/PageRegistration.h"
#include "services/EventHandler.h"
#include "session/SessionInfo.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/framework/HtmlObject.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/tools/TestMaxFileHandlesHtmlObject.h"

int main(int argc, char** argv) {
  // The open-file count of the tools page runs in a child of the server
  // executable, before anything else is made and without a database.
  if (const int counted = RunOpenFileCount(argc, argv); counted >= 0) return counted;
  // Before any thread exists: the stop signals go to the framework's signal
  // thread alone.
  TDaemonApplication::BlockSignals();
  openlog(platform::ExecutableName().c_str(), LOG_PID, LOG_DAEMON);

  // Process-wide objects, in this order; freed in the reverse order. All of
  // them exist before the first thread: the registries are read without a
  // lock from then on.
  // The uptime the administration pages show counts from here.
  SetServerStartTime(platform::NowLocalDayCount());
  CreateMarkerLog();
  CreateGlobalSettings();
  try {
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
    CreateDICOMToHL7Mapper();
    CreateEventHandlersManager();
    RegisterEventHandlers(EventHandlersManager());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to build the DICOM registries. Message: %s\n", e.what());
    syslog(LOG_ERR, "Unable to build the DICOM registries. Message: %s", e.what());
    DestroyGlobalSettings();
    DestroyMarkerLog();
    closelog();
    return 1;
  }
  CreateTranslator();
  CreateGlobalIDGenerator();
  CreateGlobalAccessLog();
  CreateGlobalStorageCommitEventReportCache();
  CreateGlobalSessionCache();
  CreatePageClassRegistry();
  RegisterWebPages();
  // The synthetic test study the viewer's preview call answers.
  CreateTestDataList();
  CreateMaintenanceThreadManager();
  // The coded-value lists the RIS pages and the field editor offer.
  CreateDicomContentMappingResource();

  TDaemonApplication application(NuboServiceDefinition(), [] { return std::make_unique<TNuboDaemon>(); });
  application.SetTitle("Daemon application");
  int rc = application.Run(std::vector<std::string>(argv + 1, argv + argc));

  DestroyDicomContentMappingResource();
  // Waits for maintenance jobs still running.
  DestroyMaintenanceThreadManager();
  DestroyTestDataList();
  DestroyPageClassRegistry();
  DestroyGlobalSessionCache();
  DestroyGlobalStorageCommitEventReportCache();
  DestroyGlobalAccessLog();
  DestroyGlobalIDGenerator();
  DestroyTranslator();
  try {
    // Written out here rather than by the destructor, which cannot report
    // a failure: administrators' changes must not vanish silently.
    Settings().Save();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unable to write the configuration file. Message: %s\n", e.what());
    syslog(LOG_ERR, "Unable to write the configuration file. Message: %s", e.what());
    if (rc == 0) rc = 1;
  }
  DestroyEventHandlersManager();
  DestroyDICOMToHL7Mapper();
  DestroyHL7ToDICOMMappers();
  DestroyHL7Dictionaries();
  DestroyDicomRegistries();
  DestroyGlobalSettings();
  // The worker thread made the log and leaves it to the end of the process.
  DestroyGlobalLog();
  DestroyMarkerLog();
  closelog();
  return rc;
}
