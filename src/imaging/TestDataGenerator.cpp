/*
 * Builds a fixed set of synthetic DICOM datasets that callers can request by UID. The list
 * constructor fills the catalogue with light entries that hold only parameters and identifiers;
 * pixels are generated when a lookup finds its entry and calls CreateDataset. That call runs
 * GenerateTestImage, then overwrites the identifying and descriptive elements with the entry's own
 * values. CreateTestDataList must run before TestDataList, which hands out a reference to the one
 * global list.
 */
#include "imaging/TestDataGenerator.h"

#include <cstdio>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "imaging/TestImageGenarator.h"

namespace {

// Replaces the values of the tag (adding the element when missing).
TDataElement& Replace(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element) element = dataset.AddNewElement(tag);
  if (!element) throw Exception("No element for tag " + std::to_string(tag));
  // Clearing first lets a caller add several values in a row, as the pixel spacing does, without
  // old ones remaining in front of them.
  element->Clear();
  return *element;
}

void SetText(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  Replace(dataset, tag).AddString(value);
}

// Empty until CreateTestDataList runs and again after DestroyTestDataList.
std::unique_ptr<TTestDataList> globalList;

}  // namespace

void TTestDataItem::WritePatientStudySeries(TFileDicomDataset& dataset) const {
  SetText(dataset, tags::PatientName, PatientName);
  SetText(dataset, tags::StudyInstanceUID, StudyInstanceUID);
  SetText(dataset, tags::SeriesInstanceUID, SeriesInstanceUID);
}

TImageGeneratorItem::TImageGeneratorItem(std::int32_t columns, std::int32_t rows, std::int32_t bitsStored,
                                         std::int32_t highBit, TDicomPhotoInt photometric,
                                         TPixelRepresentation pixelRepresentation, std::int32_t windowWidth,
                                         std::int32_t windowCenter, double rescaleSlope,
                                         std::int32_t rescaleIntercept, std::int32_t patternSelector)
    : Columns(columns),
      Rows(rows),
      BitsStored(bitsStored),
      HighBit(highBit),
      Photometric(photometric),
      PixelRepresentation(pixelRepresentation),
      WindowWidth(windowWidth),
      WindowCenter(windowCenter),
      RescaleSlope(rescaleSlope),
      RescaleIntercept(rescaleIntercept),
      PatternSelector(patternSelector) {
  StudyDescription = "Test Image";
  // With a width below 1 the given centre is ignored too. For 12 bits stored the window becomes
  // 4096 wide with centre 2048, for 16 bits 65536 and 32768. This must precede the text below,
  // which shows the window in use.
  if (WindowWidth < 1) {
    WindowWidth = 1 << BitsStored;
    WindowCenter = 1 << (BitsStored - 1);
  }
  char text[512];
  // The temporary strings live until the call ends, so their c_str() pointers stay valid. A longer
  // text would be cut to fit the buffer.
  std::snprintf(
      text, sizeof text,
      "Test image col, rows: (%d, %d); bits stored: %d; high bit: %d; photomet. interp.: %s; pixel repio.: "
      "%s, win width/center: (%d, %d); rescale slope/inter: (%f, %d)",
      Columns, Rows, BitsStored, HighBit, std::string(PhotometricTexts[Photometric]).c_str(),
      std::string(PixelRepresentationTexts[PixelRepresentation]).c_str(), WindowWidth, WindowCenter,
      RescaleSlope, RescaleIntercept);
  SeriesDescription = text;
}

std::unique_ptr<TFileDicomDataset> TImageGeneratorItem::CreateDataset() const {
  auto dataset =
      GenerateTestImage(Columns, Rows, BitsStored, HighBit, Photometric, PixelRepresentation, WindowWidth,
                        WindowCenter, RescaleSlope, RescaleIntercept, PatternSelector);
  SetText(*dataset, tags::StudyDescription, StudyDescription);
  SetText(*dataset, tags::SeriesDescription, SeriesDescription);
  WritePatientStudySeries(*dataset);
  return dataset;
}

TPixelSpacingItem::TPixelSpacingItem(double first, double second)
    : FirstSpacing(first), SecondSpacing(second) {
  StudyDescription = "Pixel Spacing Test Image";
  char text[128];
  std::snprintf(text, sizeof text, "Pixel spacing (%f, %f) mm.", FirstSpacing, SecondSpacing);
  SeriesDescription = text;
}

std::unique_ptr<TFileDicomDataset> TPixelSpacingItem::CreateDataset() const {
  // Everything but the spacing is constant, so these entries differ in calibration alone. The
  // window 4096 / 2048 spans the full unsigned 12-bit range.
  auto dataset = GenerateTestImage(512, 512, 12, 11, PIMONOCHROME2, prUnsigned, 4096, 2048, -1.0, -1024, 4);
  WritePatientStudySeries(*dataset);
  TDataElement& spacing = Replace(*dataset, tags::ImagerPixelSpacing);
  // Order matters: DICOM puts the spacing between rows first, then the spacing between columns.
  spacing.AddFloat(FirstSpacing);
  spacing.AddFloat(SecondSpacing);
  SetText(*dataset, tags::StudyDescription, StudyDescription);
  SetText(*dataset, tags::SeriesDescription, SeriesDescription);
  return dataset;
}

TTestDataList::TTestDataList() { FillCatalogue(); }

std::string TTestDataList::NewInstanceUID() { return "TESTINSTANCE0000" + std::to_string(uidCounter_++); }

std::string TTestDataList::NewSeriesUID() { return "TESTSERIES0000" + std::to_string(uidCounter_++); }

void TTestDataList::Add(std::unique_ptr<TTestDataItem> item) {
  item->PatientName = "Sample^Patient";
  item->StudyInstanceUID = std::string(kStudyInstanceUID);
  // Both UIDs draw on one counter, so the first entry gets TESTINSTANCE00000 and TESTSERIES00001,
  // the second TESTINSTANCE00002 and TESTSERIES00003. Swapping these two calls, or inserting an
  // entry before others, changes the UIDs that follow.
  item->SOPInstanceUID = NewInstanceUID();
  item->SeriesInstanceUID = NewSeriesUID();
  items_.push_back(std::move(item));
}

void TTestDataList::FillCatalogue() {
  for (int bitsStored = 12; bitsStored <= 16; ++bitsStored) {
    Add(std::make_unique<TImageGeneratorItem>(512, 512, bitsStored, bitsStored - 1, PIMONOCHROME2, prUnsigned,
                                              -1, -1, -1.0, -1024, TImageGenarator::kRampPattern));
  }
  Add(std::make_unique<TPixelSpacingItem>(0.1, 0.1));
  // The unequal pairs, one the reverse of the other, reveal a reader that swaps the two axes.
  Add(std::make_unique<TPixelSpacingItem>(0.2, 0.1));
  Add(std::make_unique<TPixelSpacingItem>(0.1, 0.2));
}

std::unique_ptr<TFileDicomDataset> TTestDataList::CreateDatasetByInstanceUID(std::string_view uid) const {
  for (const auto& item : items_) {
    // Each call generates a new dataset; nothing is cached in the entry.
    if (item->SOPInstanceUID == uid) return item->CreateDataset();
  }
  return nullptr;
}

std::unique_ptr<TFileDicomDataset> TTestDataList::CreateDatasetBySeriesUID(std::string_view uid) const {
  for (const auto& item : items_) {
    if (item->SeriesInstanceUID == uid) return item->CreateDataset();
  }
  return nullptr;
}

void CreateTestDataList() {
  // A repeated call keeps the existing list, so references already handed out stay valid. There is
  // no lock here.
  if (!globalList) globalList = std::make_unique<TTestDataList>();
}

// Ends the life of every reference obtained from TestDataList; without a list it does nothing.
void DestroyTestDataList() { globalList.reset(); }

const TTestDataList& TestDataList() {
  if (!globalList) throw Exception("The test data list has not been created.");
  return *globalList;
}
