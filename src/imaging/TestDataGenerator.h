#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/DicomImage.h"

class TFileDicomDataset;

/// One entry of the built-in test study: fixed UIDs and descriptions, and a
/// dataset generated on request.
class TTestDataItem {
 public:
  virtual ~TTestDataItem() = default;
  /// A new dataset owned by the caller; nullptr for the base class.
  virtual std::unique_ptr<TFileDicomDataset> CreateDataset() const { return nullptr; }

  std::string PatientName;
  std::string StudyInstanceUID;
  std::string SeriesInstanceUID;
  std::string SOPInstanceUID;  ///< the key the entry is found by
  std::int32_t NumberOfInstances = 1;
  std::string SeriesDescription;
  std::string StudyDescription;

 protected:
  /// Patient's Name, Study and Series Instance UID of the entry into the
  /// dataset, replacing the generated ones.
  void WritePatientStudySeries(TFileDicomDataset& dataset) const;
};

/// A ramp or block image of given depth, window and rescale.
class TImageGeneratorItem : public TTestDataItem {
 public:
  /// A window width below 1 becomes 2^bits stored, the centre then
  /// 2^(bits stored - 1).
  TImageGeneratorItem(std::int32_t columns, std::int32_t rows, std::int32_t bitsStored, std::int32_t highBit,
                      TDicomPhotoInt photometric, TPixelRepresentation pixelRepresentation,
                      std::int32_t windowWidth, std::int32_t windowCenter, double rescaleSlope,
                      std::int32_t rescaleIntercept, std::int32_t patternSelector);
  std::unique_ptr<TFileDicomDataset> CreateDataset() const override;

  std::int32_t Columns, Rows, BitsStored, HighBit;
  TDicomPhotoInt Photometric;
  TPixelRepresentation PixelRepresentation;
  std::int32_t WindowWidth, WindowCenter;
  double RescaleSlope;
  std::int32_t RescaleIntercept, PatternSelector;
};

/// A 512 x 512 block image with an Imager Pixel Spacing, for checking
/// measurement calibration.
class TPixelSpacingItem : public TTestDataItem {
 public:
  TPixelSpacingItem(double first, double second);
  std::unique_ptr<TFileDicomDataset> CreateDataset() const override;

  double FirstSpacing, SecondSpacing;
};

/// The catalogue of the test study "TESTSTUDY0001": five ramp images of 12
/// to 16 bits stored and three pixel-spacing images. Its UIDs are fixed for
/// the object's life; read-only after construction, so any thread may look
/// items up.
class TTestDataList {
 public:
  static constexpr std::string_view kStudyInstanceUID = "TESTSTUDY0001";

  TTestDataList();

  std::size_t Count() const { return items_.size(); }
  const TTestDataItem& GetItem(std::size_t index) const { return *items_.at(index); }

  /// The dataset of the entry whose SOP Instance UID (respectively Series
  /// Instance UID) equals the text exactly; nullptr when none does.
  std::unique_ptr<TFileDicomDataset> CreateDatasetByInstanceUID(std::string_view uid) const;
  std::unique_ptr<TFileDicomDataset> CreateDatasetBySeriesUID(std::string_view uid) const;

 private:
  void FillCatalogue();
  void Add(std::unique_ptr<TTestDataItem> item);
  std::string NewInstanceUID();
  std::string NewSeriesUID();

  std::int32_t uidCounter_ = 0;
  std::vector<std::unique_ptr<TTestDataItem>> items_;
};

/// The process-wide catalogue, made at start-up. TestDataList raises
/// Exception before creation.
void CreateTestDataList();
void DestroyTestDataList();
const TTestDataList& TestDataList();
