#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dicom/data/DicomDataset.h"

/// Levels of a query; the numbers are part of the interface.
enum TQRLevel { qrlPatient = 0, qrlStudy = 1, qrlSeries = 2, qrlObjectInstance = 3, qrlNone = 4 };

/// The word of a level in Query/Retrieve Level (0008,0052) and in messages:
/// "PATIENT", "STUDY", "SERIES", "IMAGE", or empty for qrlNone.
std::string_view QRLevelWord(TQRLevel level);

/// Information models the DICOM services recognise presentation contexts by.
enum TQRInformationModel {
  qrFindPatientRoot = 0,
  qrFindStudyRoot = 1,
  qrMovePatientRoot = 2,
  qrMoveStudyRoot = 3,
  qrGetPatientRoot = 4,
  qrGetStudyRoot = 5,
  qrFindHangingProtocol = 6,
  qrMoveHangingProtocol = 7,
  qrGetHangingProtocol = 8,
  qrModalityWorklistProtocol = 9,
  qrGetWithoutBulkData = 10,
  qrFindGeneralWorklist = 11,
};

/// The SOP class UID of each information model, by its value.
inline constexpr std::array<std::string_view, 12> QRInformationModelUIDs = {
    "1.2.840.10008.5.1.4.1.2.1.1",  // qrFindPatientRoot
    "1.2.840.10008.5.1.4.1.2.2.1",  // qrFindStudyRoot
    "1.2.840.10008.5.1.4.1.2.1.2",  // qrMovePatientRoot
    "1.2.840.10008.5.1.4.1.2.2.2",  // qrMoveStudyRoot
    "1.2.840.10008.5.1.4.1.2.1.3",  // qrGetPatientRoot
    "1.2.840.10008.5.1.4.1.2.2.3",  // qrGetStudyRoot
    "1.2.840.10008.5.1.4.38.2",     // qrFindHangingProtocol
    "1.2.840.10008.5.1.4.38.3",     // qrMoveHangingProtocol
    "1.2.840.10008.5.1.4.38.4",     // qrGetHangingProtocol
    "1.2.840.10008.5.1.4.31",       // qrModalityWorklistProtocol
    "1.2.840.10008.5.1.4.1.2.5.3",  // qrGetWithoutBulkData
    "1.2.840.10008.5.1.4.32.1",     // qrFindGeneralWorklist
};

/// A query-key dataset that knows its information model and level.
class TDicomQRDataset : public TDicomDataset {
 public:
  /// Empty keys: (0008,0052) with the level's word unless the level is
  /// qrlNone, (0008,0005) "ISO_IR 192", then an empty element for each
  /// given tag in order (a given (0008,0005) is skipped, and so is a tag the
  /// dictionary gives no VR).
  TDicomQRDataset(TQRInformationModel informationModel, TQRLevel level,
                  const std::vector<std::uint32_t>& tags = {});

  TQRLevel Level;
  TQRInformationModel InformationModel;
};
