#include "dicom/data/DicomConverter.h"

#include "dicom/data/FileDicomDataset.h"

void TDicomConverter::Decode(TFileDicomDataset& dataset) {
  // Native data have nothing to decode; without a codec nothing else can be.
  if (!IsNativeTransferSyntax(dataset.TransferSyntax())) SetStatus(kUnsupportedReadTransferSyntax);
}

bool TDicomConverter::Encode(TFileDicomDataset& /*dataset*/, TTransferSyntax target) {
  if (IsNativeTransferSyntax(target) && target != TUnkownTS) return true;
  SetStatus(kUnsupportedWriteTransferSyntax);
  return false;
}
