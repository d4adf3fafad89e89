#pragma once

#include "hl7/HL7DICOMMapper.h"

/// Turns an HL7 result message (ORU) carrying a Base64-encoded PDF report
/// into the attributes of an Encapsulated PDF object: the ordinary mapping
/// (the default one, for a mapper made fresh), then the document and its
/// MIME type from an OBX of value type ED, the UIDs from OBX segments of
/// value type HD, and the study UID of a ZDS reference pointer.
///
/// Made per message, so its first Map fills the default mapping without a
/// lock. A UID attribute keeps one value: a further HD observation for a
/// UID that already has one leaves it and logs a warning when they differ.
class THL7ToDICOMPDFReportMapper : public THL7ToDICOMMapper {
 public:
  using THL7ToDICOMMapper::MapLoaded;
  /// The inherited mapping; only when it reports success do the document
  /// rules run, without changing the result. A second PDF observation is
  /// refused by the data model ("Binary data stream already exists.") in
  /// modes 0 and 2.
  bool Map(const THL7Message& message, TDicomDataset& dataset, int mode) override;
};
