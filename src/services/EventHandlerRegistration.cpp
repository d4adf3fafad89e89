#include "services/EventHandler.h"
#include "services/HL7FillerOrderManagment.h"
#include "services/HL7StudyAvailable.h"
#include "services/UserNotifierDicom.h"

void RegisterEventHandlers(TEventHandlersManager& manager) {
  // The DICOM forwarders first, then the HL7 senders, in this order.
  RegisterDicomEventHandlers(manager);
  manager.RegisterHandler<THL7FillerOrderManagmentEventHandler>();
  manager.RegisterHandler<THL7StudyAvailableEventHandler>();
}
