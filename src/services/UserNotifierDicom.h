#pragma once

#include <memory>
#include <string>
#include <vector>

#include "services/EventHandler.h"

class TDicomDataset;

/// SOP classes of the requests the forwarders send.
inline constexpr const char* kInstanceAvailabilitySOPClass = "1.2.840.10008.5.1.4.33";
inline constexpr const char* kMPPSSOPClass = "1.2.840.10008.3.1.2.3.3";
inline constexpr const char* kGPSPSSOPClass = "1.2.840.10008.5.1.4.32.2";
inline constexpr const char* kGPPPSSOPClass = "1.2.840.10008.5.1.4.32.3";

/// Tells the subscribers of "RAD-49" which instances of a series became
/// available: one N-CREATE of an Instance Availability Notification per
/// series, sent 10 seconds after the series' last stored instance. Rows of
/// a series that a waiting job covers join that job.
class TInstanceAvailableEventHandler : public TCustomEventHandler {
 public:
  TInstanceAvailableEventHandler();
  ~TInstanceAvailableEventHandler() override;

  std::shared_ptr<TCustomEventHandler> Create() const override;
  void Fire() override;
  bool HasData(const TBaseDataset& row) const override;
  std::string MergeKey(const TBaseDataset& row) const override;
  std::string GetTransactionID(const TBaseDataset& row) override;
  void AddData(const TBaseDataset& row) override;

  /// The notification as it stands (its SOP instance UID is set by Fire).
  const TDicomDataset& Dataset() const { return *dataset_; }
  const std::vector<std::string>& SeriesList() const { return seriesList_; }

 private:
  std::string studyUID_;
  std::vector<std::string> seriesList_;
  std::unique_ptr<TDicomDataset> dataset_;
};

/// Delivers a job's notification to one receiver.
class TInstanceAvailableThread : public TEventHandlerWorkerThread {
 public:
  /// `encoded`: the notification in Explicit VR Little Endian, shared by
  /// the job's workers; each decodes its own copy to send.
  TInstanceAvailableThread(std::shared_ptr<const std::string> encoded, std::string aeTitle,
                           std::string sopInstanceUID)
      : encoded_(std::move(encoded)),
        aeTitle_(std::move(aeTitle)),
        sopInstanceUID_(std::move(sopInstanceUID)) {}
  std::string_view ClassName() const override { return "TInstanceAvailableThread"; }

 protected:
  void DoWork() override;

 private:
  std::shared_ptr<const std::string> encoded_;
  std::string aeTitle_;
  std::string sopInstanceUID_;
};

/// Forwards a changed procedure step row to the subscribers of its
/// transaction: an N-CREATE for an inserted row, an N-SET for an updated
/// one, with the stored dataset. Every change is a job of its own, due at
/// once.
class TProcedureStepEventHandler : public TCustomEventHandler {
 public:
  TProcedureStepEventHandler();
  ~TProcedureStepEventHandler() override;

  void Fire() override;
  void AddData(const TBaseDataset& row) override;

  const std::string& SOPInstanceUID() const { return sopInstanceUID_; }

 protected:
  std::string sopClassUID_;

 private:
  std::string sopInstanceUID_;
  std::unique_ptr<TDicomDataset> dataset_;
};

/// Modality performed procedure steps: "RAD-6"/"RAD-7" for a step of a
/// modality, "RAD-20"/"RAD-21" for one of a creator (a user, printer,
/// burner or physician), nothing for one of an HL7 application or patient.
class TMPPSEventHandler : public TProcedureStepEventHandler {
 public:
  TMPPSEventHandler();
  std::shared_ptr<TCustomEventHandler> Create() const override;
  std::string GetTransactionID(const TBaseDataset& row) override;
};

/// General purpose scheduled procedure steps: registered without
/// transactions, so no change ever makes a job.
class TGPSPSEventHandler : public TProcedureStepEventHandler {
 public:
  TGPSPSEventHandler();
  std::shared_ptr<TCustomEventHandler> Create() const override;
};

/// General purpose performed procedure steps: "RAD-42".
class TGPPPSEventHandler : public TProcedureStepEventHandler {
 public:
  TGPPPSEventHandler();
  std::shared_ptr<TCustomEventHandler> Create() const override;
  std::string GetTransactionID(const TBaseDataset& row) override;
};

/// Delivers a procedure step to one receiver.
class TProcedureStepThread : public TEventHandlerWorkerThread {
 public:
  TProcedureStepThread(std::shared_ptr<const std::string> encoded, int eventMode, std::string aeTitle,
                       std::string sopClassUID, std::string sopInstanceUID)
      : encoded_(std::move(encoded)),
        eventMode_(eventMode),
        aeTitle_(std::move(aeTitle)),
        sopClassUID_(std::move(sopClassUID)),
        sopInstanceUID_(std::move(sopInstanceUID)) {}
  std::string_view ClassName() const override { return "TProcedureStepThread"; }

 protected:
  void DoWork() override;

 private:
  std::shared_ptr<const std::string> encoded_;
  int eventMode_;
  std::string aeTitle_;
  std::string sopClassUID_;
  std::string sopInstanceUID_;
};

/// Registers the four DICOM forwarders in their fixed order.
void RegisterDicomEventHandlers(TEventHandlersManager& manager);
