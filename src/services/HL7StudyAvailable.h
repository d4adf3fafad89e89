#pragma once

#include <memory>
#include <string>

#include "services/EventHandler.h"

class TFileDicomDataset;
class THL7Message;

/// Tells the HL7 partners subscribed to "PrivateHL7-1" of each new study:
/// one ORM^O01 message of version 2.3.1 with PID, ORC, OBR and a private
/// ZDS segment, mapped from a stored object of the study with the modality
/// of its first series and the patient the archive answers for the study
/// (TPatientHandOut), whatever the file was stored with. Sent right after the study's first instance is
/// stored, or 10 seconds after its study row when no instance follows.
///
/// A job waits under its study's key; its series rows join by the study
/// UID, and instance rows of the series the job took join by a process-wide
/// table from series to study UID, kept while the job waits.
class THL7StudyAvailableEventHandler : public TCustomEventHandler {
 public:
  THL7StudyAvailableEventHandler();
  ~THL7StudyAvailableEventHandler() override;

  std::shared_ptr<TCustomEventHandler> Create() const override;
  /// Loads a stored object of the study, maps the message and starts the
  /// deliveries. Raises ENotifyHL7Exception when the mapping fails.
  void Fire() override;
  bool HasData(const TBaseDataset& row) const override;
  std::string MergeKey(const TBaseDataset& row) const override;
  std::string GetTransactionID(const TBaseDataset& row) override;
  void AddData(const TBaseDataset& row) override;

  const std::string& StudyUID() const { return studyUID_; }
  const std::string& Modality() const { return modality_; }
  const std::string& SeriesUID() const { return seriesUID_; }

 private:
  void ForgetSeries();

  std::unique_ptr<THL7Message> message_;
  std::string studyUID_;
  std::string modality_;
  std::string seriesUID_;
  std::unique_ptr<TFileDicomDataset> study_;
};

/// Delivers the study's message to one partner.
class THL7StudyAvailableThread : public TEventHandlerWorkerThread {
 public:
  /// `text`: the job's message as ER7 text (empty when it could not be
  /// written).
  /// `charset`: the MSH-18 character set it is sent in.
  THL7StudyAvailableThread(std::string text, std::string charset)
      : text_(std::move(text)), charset_(std::move(charset)) {}
  std::string_view ClassName() const override { return "THL7StudyAvailableThread"; }

 protected:
  void DoWork() override;

 private:
  std::string text_;
  std::string charset_;
};
