#pragma once

#include <string>
#include <vector>

class TDicomDataset;

/// The DICOM attributes a worklist rule may test, as "key=text" lines: the
/// tag as eight hexadecimal digits, "=", the tag as (GGGG,EEEE), a blank and
/// the dictionary name translated into the list's language. Built from the
/// RIS templates of the patient, the imaging service request, the requested
/// procedure and the item of the scheduled procedure step sequence, and
/// sorted by text (which is the tag order). An attribute two templates hold
/// is listed twice. Lives for one request; holds no dataset.
class TRISModalityWorklisthFieldDefs {
 public:
  explicit TRISModalityWorklisthFieldDefs(std::string language);

  /// Appends the entries of the four templates, then sorts.
  void LoadFieldDefs();
  /// Appends one line per top-level element of the dataset but sequences,
  /// (0008,0005) and the coded-entry attributes (0008,0100)-(0008,0117).
  void AddDatasetAttributes(const TDicomDataset& dataset);

  int Count() const { return static_cast<int>(Lines.size()); }
  /// The text before the first "=".
  std::string Key(int index) const;
  /// The text after the first "=".
  std::string Text(int index) const;

  std::vector<std::string> Lines;
  std::string Language;
};
