#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicom/network/DimseStatus.h"
#include "scp/DicomQueryRetrieve.h"

class TDBInterface;
class TDicomDataset;
class TDicomThrd;

/// General purpose scheduled and performed procedure steps of a DICOM
/// listening instance, kept in the tables GPSPS and GPPPS with each object
/// in its row. The handlers check the node's rights, catch every exception
/// (logging it) and answer the status they reached; they run on the
/// association's connection thread. A missing request dataset counts as an
/// empty one.

/// N-ACTION on a scheduled step: moves its status on. Action type 1 only.
TDimseStatus HandleGPSPSAction(const TDicomServiceContext& context, TDicomThrd& sender,
                               TDicomDataset* request, const std::string& sopInstanceUID,
                               std::int32_t actionTypeID);
/// N-CREATE of a performed step, which must be "IN PROGRESS" and, when it
/// names a scheduled step, match that step's Transaction UID and state.
TDimseStatus HandleGPPPSCreate(const TDicomServiceContext& context, TDicomThrd& sender,
                               TDicomDataset* request, std::string& sopInstanceUID);
/// N-SET of a performed step while it is "IN PROGRESS".
TDimseStatus HandleGPPPSSet(const TDicomServiceContext& context, TDicomThrd& sender, TDicomDataset* request,
                            const std::string& sopInstanceUID);
/// N-GET of a performed step: the stored object, or the attributes the
/// request lists, in the node's forced character set.
TDimseStatus HandleGPPPSGet(const TDicomServiceContext& context, TDicomThrd& sender,
                            std::unique_ptr<TDicomDataset>& reply, const std::string& sopInstanceUID);
/// The stored scheduled step of that SOP instance UID, or nullptr when no
/// GPSPS row has it.
std::unique_ptr<TDicomDataset> LoadGPSPSDataset(TDBInterface& db, const std::string& sopInstanceUID);
