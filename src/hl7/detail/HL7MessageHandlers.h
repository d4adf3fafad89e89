#pragma once

#include "hl7/HL7MessageRouter.h"

class THL7Control;

// The message handlers of THL7Control, one class per message type, each
// registering its trigger events with the control's router and handing
// the messages to the control's operations. The control makes them and
// checks the partner's write right before any of them runs.

/// A handler of the control's messages; lives as long as the control.
class THL7ControlHandler : public THL7MessageHandler {
 public:
  explicit THL7ControlHandler(THL7Control& control) : control_(control) {}

 protected:
  THL7Control& control_;
};

/// ADT: admissions (A01, A04, A05), their cancellation (A11, A38), patient
/// updates (A02, A03, A06, A07, A08, A12) and merges (A40). Other events
/// are answered "Unable to process event …".
class THL7ADTHandler final : public THL7ControlHandler {
 public:
  using THL7ControlHandler::THL7ControlHandler;
  void Register(THL7MessageRouter& router) override;
};

/// ORM: new orders and their cancellation (O01), by order control code,
/// into the worklist broker's input or the RIS rows. Other events are
/// answered "Unsupported trigger event: …".
class THL7ORMHandler final : public THL7ControlHandler {
 public:
  using THL7ControlHandler::THL7ControlHandler;
  void Register(THL7MessageRouter& router) override;
};

/// ORU: a result (R01) carrying one PDF report is stored as an Encapsulated
/// PDF object. Other events are accepted and ignored.
class THL7ORUHandler final : public THL7ControlHandler {
 public:
  using THL7ControlHandler::THL7ControlHandler;
  void Register(THL7MessageRouter& router) override;
};
