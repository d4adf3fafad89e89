#pragma once

#include <string>

#include "dicom/data/TransferSyntax.h"
#include "web/jobs/DownloadZipped.h"

/// The packing options of a download job as the job page posts them.
struct TPacsDownloadOptions {
  TDZFileFormat FileFormat = DZDicom;
  /// TUnkownTS keeps the stored files as they are.
  TTransferSyntax TransferSyntax = TUnkownTS;
  bool TreeStructure = false;
  bool SkipPrivateElements = false;
  bool SkipErrorElements = false;
};

/// The options of the posted values, compared exactly (letter case
/// counts): "jpeg" and "png" give those formats, any other format DICOM,
/// "dicomstd" with explicit VR little endian; "tree" gives the folder tree;
/// "true" skips private or invalid elements.
TPacsDownloadOptions ReadPacsDownloadOptions(const std::string& format, const std::string& structure,
                                             const std::string& skipPrivate, const std::string& skipError);
