#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dicom/data/FileDicomDataset.h"
#include "imaging/DicomImage.h"
#include "support/RequireTool.h"

namespace imagingtest {

/// The path of a fixture of make_fixtures.py, written on first use into a
/// folder of this test process. Fails the test (and answers "") when
/// pydicom cannot write it.
std::string Fixture(const std::string& name);
/// True when the Debian python3 with pydicom is there.
bool HavePydicom();
/// Reads a Part 10 file.
std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& path);
/// An image of a fixture (owning its dataset).
std::unique_ptr<TDicomImage> LoadFixture(const std::string& name);
/// The grey values of one row (mode as TDicomImageProcessor::GetGreyRow).
std::vector<int> GreyRow(TDicomImage& image, int frame, int row, int mode);
/// The folder the fixtures are written to.
const std::string& FixtureFolder();

}  // namespace imagingtest

#define SKIP_WITHOUT_PYDICOM() \
  if (!imagingtest::HavePydicom()) VR_TOOL_MISSING("python3-pydicom is not installed")

namespace imagingtest {

/// An in-memory image dataset for attribute cases: the pixel module with
/// the given values and `pixels` as the single pixel data value (none when
/// empty and `withPixelData` is false).
class TDatasetBuilder {
 public:
  TDatasetBuilder& Ints(std::uint32_t tag, std::vector<std::int64_t> values);
  TDatasetBuilder& Floats(std::uint32_t tag, std::vector<double> values);
  TDatasetBuilder& Text(std::uint32_t tag, const std::string& value);
  TDatasetBuilder& Pixels(std::vector<std::uint8_t> bytes);
  /// A grey image: Rows, Columns, Bits Allocated/Stored, High Bit, Pixel
  /// Representation and Photometric Interpretation.
  TDatasetBuilder& Grey(int rows, int columns, int bitsAllocated, int bitsStored, int highBit,
                        int pixelRepresentation, const std::string& photometric = "MONOCHROME2");
  std::unique_ptr<TDicomImage> Image();
  std::unique_ptr<TDicomDataset> Take() { return std::move(dataset_); }

 private:
  std::unique_ptr<TDicomDataset> dataset_ = std::make_unique<TDicomDataset>();
};

/// Little-endian words.
std::vector<std::uint8_t> Words(const std::vector<int>& values);

}  // namespace imagingtest
