#pragma once

#include <memory>

#include "server/ServerComponent.h"

class TServer;

/// The server's listeners and background services, each a component that
/// owns its objects and reaches the server's shared ones (settings, log,
/// database, file stores, notifier, access log) through `server`, which
/// outlives it. Names, start failures and log lines are each service's own.

/// "housekeeping": the secondary-store mover, or else the old-data remover,
/// when configured; never both.
std::unique_ptr<TServerComponent> MakeHousekeeping(TServer& server);
/// "statistics collector".
std::unique_ptr<TServerComponent> MakeStatisticsCollector(TServer& server);
/// "auto routing": watches the notifier's row changes.
std::unique_ptr<TServerComponent> MakeAutoRouting(TServer& server);
/// "worklist broker": only in worklist broker mode; watches the notifier's
/// row changes.
std::unique_ptr<TServerComponent> MakeWorklistBroker(TServer& server);
/// "preview builder": while "Dicom/Preview" is on; the storing path queues
/// its series.
std::unique_ptr<TServerComponent> MakePreviewBuilder(TServer& server);
/// "auto importer": when Importer/Path names a folder.
std::unique_ptr<TServerComponent> MakeAutoImporter(TServer& server);
/// "fast storage importer": when Dicom/FastStorage is on.
std::unique_ptr<TServerComponent> MakeFastStorageImporter(TServer& server);
/// "radiation exposure monitor".
std::unique_ptr<TServerComponent> MakeRadiationExposureMonitor(TServer& server);
/// "web": one web instance per configured Web/Server<n>.
std::unique_ptr<TServerComponent> MakeWebInstances(TServer& server);
/// "dicom": one DICOM listening instance per configured Dicom/Server<n>.
std::unique_ptr<TServerComponent> MakeDicomInstances(TServer& server);
/// "hl7": the HL7 listening instance while HL7 is enabled.
std::unique_ptr<TServerComponent> MakeHL7Listener(TServer& server);
