// Fuzz target for reading datasets: the first byte picks the transfer
// syntax (bits 0-1: implicit, explicit, big endian, deflated) and lazy
// reading (bit 2); the rest is the dataset. Whatever was read is written
// again and the lazy elements are loaded, so that the writers see every
// shape the reader accepts.
#include <cstddef>
#include <cstdint>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CreateDicomRegistries();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const TTransferSyntax kSyntaxes[] = {TImplicitVRLittleEndian, TExplicitVRLittleEndian,
                                              TExplicitVRBigEndian, TDeflatedExplicitVRLittleEndian};
  const TTransferSyntax ts = kSyntaxes[data[0] & 3];
  const bool lazy = (data[0] & 4) != 0;
  TMemoryStream stream(std::span<const std::uint8_t>(data + 1, size - 1));
  TDicomDataset dataset;
  dataset.LoadFromStream(stream, ts, lazy);  // must never raise
  if (lazy) {
    stream.SetPosition(0);
    try {
      dataset.LoadLazyElements(stream, ts);
    } catch (const Exception&) {
      // A lazily loaded element may raise; that is its caller's to handle.
    }
  }
  TMemoryStream out;
  try {
    dataset.SaveToStream(out, ts, lazy);
  } catch (const Exception&) {
    // Values that a syntax cannot code are refused with an exception.
  }
  return 0;
}
