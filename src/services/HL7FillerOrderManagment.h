#pragma once

#include <memory>
#include <string>

#include "services/EventHandler.h"

class TDicomDataset;
class THL7Message;

/// Tells the HL7 partners subscribed to "RAD-3" about the orders this
/// server schedules as order filler: a new scheduled procedure step sends a
/// new order asking for a placer order number ("SN"), a deleted one a
/// cancellation ("OC"), a performed procedure step a status change ("SC").
/// An order that came with a placer order number sends no "SN".
/// ORM^O01 messages of version 2.3.1; every change is a job of its own.
/// The placer order number a partner answers for a new order is written
/// back into the imaging service request.
class THL7FillerOrderManagmentEventHandler : public TCustomEventHandler {
 public:
  /// Order modes.
  static constexpr int kNewOrder = 0;
  static constexpr int kCancelledOrder = 1;
  static constexpr int kStatusChange = 2;

  THL7FillerOrderManagmentEventHandler();
  ~THL7FillerOrderManagmentEventHandler() override;

  std::shared_ptr<TCustomEventHandler> Create() const override;
  void Fire() override;
  std::string GetTransactionID(const TBaseDataset& row) override;
  std::string GetDeleteTransactionID() override;
  /// Builds the message of the change. Raises ENotifyHL7Exception when the
  /// order cannot be gathered or mapped.
  void AddData(const TBaseDataset& row) override;

  bool HasMessage() const { return hasData_; }
  THL7Message& Message() { return *message_; }
  int OrderMode() const { return orderMode_; }
  const std::string& AccessionNumber() const { return accessionNumber_; }

 private:
  // The order of a scheduled procedure step row with its requested
  // procedure, request, patient and visit; false without the patient.
  bool GatherOrder(const TBaseDataset& row, TDicomDataset& order);
  void BuildTemplate();
  void AddStatusChange(const TBaseDataset& row);

  std::unique_ptr<THL7Message> message_;
  bool hasData_ = false;
  std::string accessionNumber_;
  // The request's placer order number, when it has one.
  std::string placerNumber_;
  int orderMode_ = kNewOrder;
};

/// Delivers one order message to one partner and, for a new order, writes
/// the placer order number of the reply back.
class THL7FillerOrderManagmentThread : public TEventHandlerWorkerThread {
 public:
  /// `text`: the job's message as ER7 text (empty when it could not be
  /// written).
  THL7FillerOrderManagmentThread(std::string text, TDBInterface* db, int orderMode,
                                 std::string accessionNumber)
      : text_(std::move(text)),
        db_(db),
        orderMode_(orderMode),
        accessionNumber_(std::move(accessionNumber)) {}
  std::string_view ClassName() const override { return "THL7FillerOrderManagmentThread"; }

  /// Sets the placer order number in the stored dataset of the request
  /// with the thread's accession number, refills that row's tag columns
  /// and updates it, keeping its other columns; records the access. A
  /// request that has a placer order number keeps it (true, nothing
  /// written). False when there is no such request or the number does not
  /// fit its column.
  bool WritePlacerNumber(const std::string& placerNumber);

 protected:
  void DoWork() override;

 private:
  std::string text_;
  TDBInterface* db_;
  int orderMode_;
  std::string accessionNumber_;
};
