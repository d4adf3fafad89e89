#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dicom/data/DicomDatasetDefs.h"

namespace templatetest {

/// One template class with what a new instance must hold: its top-level
/// count, its count at every depth (items' elements included), its first
/// and last top-level tags and its Sorted flag.
struct TTemplateCase {
  const char* name;
  TDefinedDicomDatasetClass create;
  int topCount;
  int totalCount;
  std::uint32_t first;
  std::uint32_t last;
  bool sorted;
};

/// The 34 template classes.
const std::vector<TTemplateCase>& Catalogue();

/// Elements at every depth, items' elements included.
int CountAll(const TDicomDataset& dataset);

/// One line per element at every depth, in dataset order: ">" per level,
/// the tag, the VR, the dictionary name, the item count of a sequence and
/// the values of an element that holds any.
std::string Dump(const TDicomDataset& dataset);

}  // namespace templatetest
