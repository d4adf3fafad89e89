#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dicom/network/DimseStatus.h"
#include "scp/DicomQueryRetrieve.h"

class TDicomDataset;
class TDicomThrd;
class TRepDataset;
class TSingleDatasetDBMap;

/// What sets the performed procedure step services (modality and general
/// purpose) apart on their common N-CREATE, N-SET and N-GET path: the
/// table, its row map, and each service's own log texts and statuses.
struct TPerformedStepService {
  std::string_view table;
  std::unique_ptr<TSingleDatasetDBMap> (*makeMap)(TDBInterface& db);

  // N-CREATE, once the service checked the request.
  /// Warning for an instance already stored; `duplicateNamesUID` appends
  /// the instance's UID.
  std::string_view duplicate;
  bool duplicateNamesUID;
  std::string_view createFillFailed;
  /// Status and Warning (none when empty) for a failed insert.
  TDimseStatus insertFailedStatus;
  std::string_view insertFailed;
  /// Debug line after the insert, none when empty.
  std::string_view created;
  std::string_view createAccess;

  // N-SET, once the service found the stored step and checked its state.
  std::string_view setFillFailed;
  /// Warning for a failed update, followed by the UID and ".".
  std::string_view updateFailed;
  /// The merged object is brought to UTF-8 as a whole, not only the change.
  bool mergedToUTF8;
  std::string_view updated;
  std::string_view setAccess;

  // N-GET.
  const char* readRight;
  std::string_view getDenied;
  /// The reply of listed attributes carries the stored character set
  /// always, not only when the node has a forced one.
  bool replyCharsetAlways;
  std::string_view getAccess;
  /// The exception line's request name ("mpps get").
  std::string_view getRequest;
};

/// Stores a new performed step from `dataset` (converted to UTF-8 on the
/// way) under `sopInstanceUID`, with the server patient ID its identities
/// map to. A step of that UID already stored answers Duplicate SOP
/// Instance. Raises what the database raises.
TDimseStatus StorePerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                                const TSessionInfo& session, TDicomDataset& dataset,
                                const std::string& sopInstanceUID);
/// Merges `modification` into the stored step `row` and updates the row.
TDimseStatus UpdatePerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                                 const TSessionInfo& session, const TRepDataset& row,
                                 TDicomDataset& modification, const std::string& sopInstanceUID);
/// N-GET of a stored step: the object, or the attributes the request lists,
/// in the node's forced character set. Checks the node's right and catches
/// every exception (logging it).
TDimseStatus GetPerformedStep(const TPerformedStepService& service, const TDicomServiceContext& context,
                              TDicomThrd& sender, std::unique_ptr<TDicomDataset>& reply,
                              const std::string& sopInstanceUID);
