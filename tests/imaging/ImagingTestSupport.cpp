/*
 * Supplies the imaging tests with images from two sources. Named fixtures are written by a Python
 * script into a shared temporary folder, read back as DICOM files and wrapped in a TDicomImage;
 * small images are put together in memory by TDatasetBuilder. In both cases the image takes over
 * the dataset. The DICOM registries are created once, before the first test runs.
 */
#include "ImagingTestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "dicom/data/DicomRegistries.h"
#include "imaging/DicomImageProcessor.h"
#include "platform/IDGenerator.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace imagingtest {

namespace {

class TRegistries : public ::testing::Environment {
 public:
  void SetUp() override {
    CreateDicomRegistries();
    CreateGlobalIDGenerator();  // new UIDs of generated images
  }
};

// The variable exists for its initialiser, which registers the environment before main starts
// running tests. GoogleTest takes ownership of the object, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const kRegistries =
    ::testing::AddGlobalTestEnvironment(new TRegistries);

// pydicom is a Debian package: its python, not whichever python3 the PATH
// finds first.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

// The folder is made on the first call and shared until the program ends. Callers append file
// names directly, without adding a separator.
const std::string& FixtureFolder() {
  static testsupport::TTempDir folder;
  return folder.Path();
}

// Starting Python is slow, so the answer is kept for the rest of the run.
bool HavePydicom() {
  static const bool have = testsupport::Shell(std::string(kPython) + " -c 'import pydicom'").status == 0;
  return have;
}

std::string Fixture(const std::string& name) {
  static std::set<std::string> made;
  const std::string path = FixtureFolder() + name + ".dcm";
  // A name is recorded after the script has succeeded, so a finished fixture is reused and a
  // failed one is tried again on the next call.
  if (made.count(name)) return path;
  const auto run = testsupport::Shell(std::string(kPython) + " " + VR_IMAGING_FIXTURES + " " +
                                      FixtureFolder() + " " + name);
  if (run.status != 0) {
    ADD_FAILURE() << "fixture " << name << ": " << run.output;
    return "";
  }
  made.insert(name);
  return path;
}

std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& path) {
  TFileStream stream(path, TFileMode::OpenRead);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(stream);
  return dataset;
}

std::unique_ptr<TDicomImage> LoadFixture(const std::string& name) {
  auto dataset = ReadFile(Fixture(name));
  return std::make_unique<TDicomImage>(std::move(dataset));
}

// The processor and its row buffer end with this function, so the values are copied out. A null
// row, as for a colour image, becomes an empty vector.
std::vector<int> GreyRow(TDicomImage& image, int frame, int row, int mode) {
  TDicomImageProcessor processor(image);
  const std::int32_t* values = processor.GetGreyRow(frame, row, mode);
  if (!values) return {};
  return std::vector<int>(values, values + processor.Columns());
}

}  // namespace imagingtest

namespace imagingtest {

TDatasetBuilder& TDatasetBuilder::Ints(std::uint32_t tag, std::vector<std::int64_t> values) {
  // An existing element is removed first, so a test can call Grey and then override one attribute
  // without leaving the tag in the dataset twice.
  if (TDataElement* old = dataset_->FindElement(tag)) dataset_->RemoveElement(old);
  TDataElement* element = dataset_->AddNewElement(tag);
  for (auto v : values) element->AddInteger(v);
  return *this;
}

TDatasetBuilder& TDatasetBuilder::Floats(std::uint32_t tag, std::vector<double> values) {
  if (TDataElement* old = dataset_->FindElement(tag)) dataset_->RemoveElement(old);
  TDataElement* element = dataset_->AddNewElement(tag);
  for (auto v : values) element->AddFloat(v);
  return *this;
}

TDatasetBuilder& TDatasetBuilder::Text(std::uint32_t tag, const std::string& value) {
  if (TDataElement* old = dataset_->FindElement(tag)) dataset_->RemoveElement(old);
  dataset_->AddNewElement(tag)->AddString(value);
  return *this;
}

// The bytes become a single uncompressed frame, low byte first, which is the order Words produces.
TDatasetBuilder& TDatasetBuilder::Pixels(std::vector<std::uint8_t> bytes) {
  if (TDataElement* old = dataset_->FindElement(0x7FE00010)) dataset_->RemoveElement(old);
  auto element = std::make_unique<TImageDataElement>(0x7FE00010, VR_OW);
  element->SetTransferSyntax(TExplicitVRLittleEndian);
  element->AddFrame(bytes);
  dataset_->AddElement(std::move(element));
  return *this;
}

TDatasetBuilder& TDatasetBuilder::Grey(int rows, int columns, int bitsAllocated, int bitsStored, int highBit,
                                       int pixelRepresentation, const std::string& photometric) {
  Ints(0x00280002, {1});
  Text(0x00280004, photometric);
  Ints(0x00280010, {rows});
  Ints(0x00280011, {columns});
  Ints(0x00280100, {bitsAllocated});
  Ints(0x00280101, {bitsStored});
  Ints(0x00280102, {highBit});
  Ints(0x00280103, {pixelRepresentation});
  return *this;
}

// Hands the dataset over to the image, so the builder has nothing left to build from afterwards.
std::unique_ptr<TDicomImage> TDatasetBuilder::Image() {
  return std::make_unique<TDicomImage>(std::move(dataset_));
}

// Stores the low 16 bits of each value, low byte first. Negative values keep their two's
// complement form: -2048 becomes 00 F8.
std::vector<std::uint8_t> Words(const std::vector<int>& values) {
  std::vector<std::uint8_t> bytes;
  for (int v : values) {
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  }
  return bytes;
}

}  // namespace imagingtest
