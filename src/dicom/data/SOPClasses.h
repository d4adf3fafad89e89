#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/TransferSyntax.h"

/// Kind of object stored under a SOP class.
enum TMediaType { mtNone, mtImage, mtVideo, mtWaveForm, mtSR, mtPresState, mtRT, mtPDF, mtCDA, mtOther };
inline constexpr std::array<std::string_view, 10> MediaTypeNames = {
    "NONE", "IMAGE", "VIDEO", "WAVEFORM", "SR", "PRESSTATE", "RT", "PDF", "CDA", "OTHER"};

/// One SOP class of a service list.
class TSOPClass {
 public:
  /// Media type mtNone, neither retired nor private.
  TSOPClass(std::string uid, std::string name);
  TSOPClass(std::string uid, std::string name, TMediaType mediaType, bool retired, bool isPrivate);

  bool IsPrivate;  ///< a vendor's class outside the standard
  std::string Name;
  std::string UID;
  TMediaType MediaType;
  bool IsRetired;
};

/// The SOP classes of one DICOM service, in registration order. Look-ups
/// compare UIDs byte for byte and answer the first match.
class TSOPClassList {
 public:
  virtual ~TSOPClassList();
  TSOPClassList(const TSOPClassList&) = delete;
  TSOPClassList& operator=(const TSOPClassList&) = delete;

  /// The first class with that UID, or nullptr.
  const TSOPClass* FindSOPClass(std::string_view uid) const noexcept;
  bool Contains(std::string_view uid) const noexcept { return FindSOPClass(uid) != nullptr; }
  std::size_t GetCount() const noexcept { return items_.size(); }
  /// Raises ERegistryException for an index not below GetCount().
  const TSOPClass& GetItem(std::size_t index) const;

 protected:
  TSOPClassList() = default;
  void Add(std::string uid, std::string name);
  void Add(std::string uid, std::string name, TMediaType mediaType, bool retired, bool isPrivate);

 private:
  std::vector<std::unique_ptr<TSOPClass>> items_;
};

/// Storage classes with their media types; private vendor classes included.
class TStorageSOPClassList : public TSOPClassList {
 public:
  TStorageSOPClassList();
};
class TQueryRetrieveSOPClassList : public TSOPClassList {
 public:
  TQueryRetrieveSOPClassList();
};
class TProcedureStepSOPClassList : public TSOPClassList {
 public:
  TProcedureStepSOPClassList();
};
class TPrintManagementSOPClassList : public TSOPClassList {
 public:
  TPrintManagementSOPClassList();
};
class TStorageCommitmentSOPClassList : public TSOPClassList {
 public:
  TStorageCommitmentSOPClassList();
};
class TModalityWorklistManagementServiceSOPClassList : public TSOPClassList {
 public:
  TModalityWorklistManagementServiceSOPClassList();
};
class TGeneralWorklistManagementServiceSOPClassList : public TSOPClassList {
 public:
  TGeneralWorklistManagementServiceSOPClassList();
};
class TApplicationEventLoggingSOPClassList : public TSOPClassList {
 public:
  TApplicationEventLoggingSOPClassList();
};
class TRelevantPatientInformationQuerySOPClassList : public TSOPClassList {
 public:
  TRelevantPatientInformationQuerySOPClassList();
};
class TInstanceAvailabilityNotificationSOPClassList : public TSOPClassList {
 public:
  TInstanceAvailabilityNotificationSOPClassList();
};
class TMediaCreationManagementSOPClassList : public TSOPClassList {
 public:
  TMediaCreationManagementSOPClassList();
};
class THangingProtocolStorageSOPClassList : public TSOPClassList {
 public:
  THangingProtocolStorageSOPClassList();
};
class THangingProtocolQueryRetrieveSOPClassList : public TSOPClassList {
 public:
  THangingProtocolQueryRetrieveSOPClassList();
};

/// Modality codes and their meanings for selection lists, as "code=meaning"
/// lines in a fixed, unsorted order. A code may occur twice; look-ups by
/// code answer the first line.
class TModalityList {
 public:
  TModalityList();

  std::size_t GetCount() const noexcept { return lines_.size(); }
  /// The whole line "code=meaning". Raises ERegistryException for an index
  /// not below GetCount().
  const std::string& GetLine(std::size_t index) const;
  /// The code (the text before the first "=") of a line.
  std::string_view GetName(std::size_t index) const;
  /// The meaning (the text after the first "=") of a line.
  std::string_view GetValueFromIndex(std::size_t index) const;
  /// The index of the first line with that code, or -1.
  int IndexOfName(std::string_view code) const noexcept;
  /// The meaning of the first line with that code; empty when there is none.
  std::string_view GetValue(std::string_view code) const noexcept;

 private:
  std::vector<std::string> lines_;
};

/// The process-wide SOP-class and modality registries, created by CreateDicomRegistries
/// (dicom/data/DicomRegistries.h). Each accessor raises ERegistryException
/// before creation. Read-only: any thread may use them without a lock.
const TSOPClassList& StorageSOPClasses();
const TSOPClassList& QueryRetrieveSOPClasses();
const TSOPClassList& ProcedureStepSOPClasses();
const TSOPClassList& PrintManagementSOPClasses();
const TSOPClassList& StorageCommitmentSOPClasses();
const TSOPClassList& ModalityWorklistSOPClasses();
const TSOPClassList& GeneralWorklistSOPClasses();
const TSOPClassList& EventLoggingSOPClasses();
const TSOPClassList& RelevantPatientInfoSOPClasses();
const TSOPClassList& InstanceAvailabilitySOPClasses();
const TSOPClassList& MediaCreationSOPClasses();
const TSOPClassList& HangingProtocolStorageSOPClasses();
const TSOPClassList& HangingProtocolQRSOPClasses();
const TModalityList& Modalities();
