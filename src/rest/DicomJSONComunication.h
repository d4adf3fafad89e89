#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rest/base/RESTComunication.h"

class TDicomDataset;
class TDatasetList;

/// Deepest sequence nesting the DICOM JSON writers follow; items below it
/// are written as empty objects.
inline constexpr int kMaxDicomJSONDepth = 32;

class TDataElement;

/// The bytes of an element's value as stored, little endian: a binary
/// value whole, pixel data value after value, texts joined by "\", numbers
/// of OF/OD/OL packed. False for a sequence.
bool DicomElementBytes(TDataElement& element, std::string& bytes);

/// Appends one dataset as a DICOM JSON object: members named by the tag's
/// eight upper-case hex digits holding "vr" and "Value" (none when the
/// element has no value), texts as written in DICOM, person names split
/// into their component groups, AT as tag digits, sequence items as nested
/// objects. Group lengths and the finder's private (7111,0020) are left out.
/// Binary and UN values are "InlineBinary" Base64, or with `metadata` a
/// "BulkDataURI" "bulkdata/<SOP Instance UID>/<tag>"; inside items the tag
/// is preceded by the path to the item, each sequence's tag and the item's
/// index counted from 0 ("bulkdata/<UID>/00880200/0/7FE00010"), under the
/// UID of the dataset written. The output is always
/// valid JSON: numbers that are no finite number become null, and texts
/// that are not valid UTF-8 get U+FFFD.
void AppendDicomJSONObject(std::string& out, TDicomDataset& dataset, bool metadata, int depth = 0);

/// The codec of the DICOMweb searches: only DicomJSONArray answers; every
/// other answer is the empty text, so a failure answered through it has an
/// empty body.
class TDICOMJSONRESTComunication : public TRESTComunication {
 public:
  std::string DicomJSONArray(const TDatasetList& datasets) const override;
};

/// The DICOM JSON array of a metadata answer, built one dataset at a time
/// straight into its text.
class TMetaDicomJSONList {
 public:
  TMetaDicomJSONList();
  /// Appends the dataset as one object with bulk-data addresses.
  void Add(TDicomDataset& dataset);
  /// The whole array.
  std::string AsJSON() const;
  int Count() const { return count_; }

 private:
  std::string text_;
  int count_ = 0;
};
