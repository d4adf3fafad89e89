#pragma once

#include <string>

#include "dicom/data/DicomDataset.h"

/// The query for one stored object: (0008,0018) SOP Instance UID alone.
class TPACSDataset : public TDicomDataset {
 public:
  explicit TPACSDataset(const std::string& sopInstanceUID);
};
