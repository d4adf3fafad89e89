#include "services/EventHandler.h"
#include "services/UserNotifierDicom.h"

void RegisterEventHandlers(TEventHandlersManager& manager) {
  // The DICOM forwarders first, then the HL7 senders, in this order.
  RegisterDicomEventHandlers(manager);
}
