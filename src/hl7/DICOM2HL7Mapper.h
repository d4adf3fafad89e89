#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hl7/HL7DataTypes.h"

class TDicomDataset;

/// A field mapper of the DICOM-to-HL7 mapping: fills HL7 fields of one data
/// item number from a dataset. Holds only its configuration.
class TDCMToHL7ElementMapper {
 public:
  explicit TDCMToHL7ElementMapper(std::int32_t item) : item_(item) {}
  virtual ~TDCMToHL7ElementMapper() = default;
  TDCMToHL7ElementMapper(const TDCMToHL7ElementMapper&) = delete;
  TDCMToHL7ElementMapper& operator=(const TDCMToHL7ElementMapper&) = delete;

  /// The HL7 data item number of the fields it fills.
  std::int32_t Item() const noexcept { return item_; }
  /// Adds repetitions to `field` after what the template holds; true when
  /// it wrote a value. The dataset is only read. Raises EHL7Exception
  /// "Abstract error" here.
  virtual bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const;

 private:
  std::int32_t item_;
};

/// Fills an outgoing HL7 message from a DICOM dataset by a table built into
/// the program: each field element is filled by the mapper of its data item
/// number wherever it stands (ORC-2 and OBR-2 alike); ZDS-1 gets the study's
/// reference pointer and OBX-5 the weight or height an OBX asks for by its
/// unit (KG, or CM from the size in metres).
///
/// Built once; afterwards only read, so the sender threads share it, each
/// Map changing only the message it was given.
class TDICOMToHL7Mapper {
 public:
  /// Builds the 36-row table.
  TDICOMToHL7Mapper();
  ~TDICOMToHL7Mapper();
  TDICOMToHL7Mapper(const TDICOMToHL7Mapper&) = delete;
  TDICOMToHL7Mapper& operator=(const TDICOMToHL7Mapper&) = delete;

  /// Fills the message in place; true when any mapper or rule wrote.
  bool Map(TDicomDataset& dataset, THL7Message& message) const;
  /// The mapper of a data item number, or nullptr.
  const TDCMToHL7ElementMapper* FindMapper(std::int32_t item) const;

 private:
  std::unordered_map<std::int32_t, std::unique_ptr<TDCMToHL7ElementMapper>> mappers_;
};

/// The process-wide mapper of the HL7 senders; raises EHL7Exception before
/// CreateDICOMToHL7Mapper.
const TDICOMToHL7Mapper& DICOMToHL7Mapper();
/// Start-up, after the HL7 dictionaries (the name rule reads field types);
/// a second call does nothing.
void CreateDICOMToHL7Mapper();
/// Shut-down, after every thread ended.
void DestroyDICOMToHL7Mapper() noexcept;
