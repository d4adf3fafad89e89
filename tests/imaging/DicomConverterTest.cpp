/*
 * Runs TDicomConverter against files on disk and against a dataset built in memory. The file cases
 * save the dataset before and after one Decode or Encode call and compare the two results, so a
 * refused conversion that still touched an element would show up. The in-memory case follows
 * attributes both ways: setters write through to the dataset and the converter's own fields, and
 * ReadAttributes loads those fields from the dataset. The static assertions tie the converter's
 * status numbers to those of the image model.
 */
#include <gtest/gtest.h>

#include "ImagingTestSupport.h"
#include "VideoFixtures.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomConverter.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/DicomImage.h"
#include "platform/Stream.h"

namespace {

// Goes through the real file writer, so a comparison of two results covers whatever the writer
// emits and not just a few chosen attributes.
std::string Written(TFileDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveFileToStream(stream);
  const auto bytes = stream.Bytes();
  return std::string(bytes.begin(), bytes.end());
}

// The converter's statuses share the image statuses' numbers.
static_assert(TDicomConverter::kUnsupportedReadTransferSyntax == disUnsupportedReadTransferSyntax);
static_assert(TDicomConverter::kUnsupportedWriteTransferSyntax == disUnsupportedWriteTransferSyntax);
static_assert(TDicomConverter::kUnsufficiantRawData == disUnsufficiantRawData);
static_assert(TDicomConverter::kMissingPixelData == disMissingPixelData);
static_assert(TDicomConverter::kFailedDecompress == disFailedDecompress);

// Every case: the status, and a dataset written afterwards byte for byte as
// before (nothing here has a codec, so nothing may change).
TEST(DicomConverter, StatusesLeaveDatasetsWithoutACodecUnchanged) {
  SKIP_WITHOUT_PYDICOM();
  const std::string folder = videotest::Fixtures("plain jpeg small");
  ASSERT_FALSE(folder.empty());
  struct TCase {
    std::string file;
    bool decode;  // else Encode to `target`
    TTransferSyntax target;
    bool removePixels;
    int status;
    bool encodeResult;
  };
  // The two v320.dcm decode rows differ only in the pixel element: without it the status is
  // kMissingPixelData, so missing pixels take precedence over a syntax that cannot be read.
  const TCase cases[] = {
      {"plain.dcm", true, TUnkownTS, false, TDicomConverter::kOK, false},
      {"plain.dcm", false, TImplicitVRLittleEndian, false, TDicomConverter::kOK, true},
      {"plain.dcm", false, TJPEGBaselineProcess1, false, TDicomConverter::kUnsupportedWriteTransferSyntax,
       false},
      {"jpeg.dcm", true, TUnkownTS, false, TDicomConverter::kUnsupportedReadTransferSyntax, false},
      {"v320.dcm", true, TUnkownTS, false, TDicomConverter::kUnsupportedReadTransferSyntax, false},
      {"v320.dcm", true, TUnkownTS, true, TDicomConverter::kMissingPixelData, false},
      {"v320.dcm", false, TMPEG4AVCH264HighProfile, false, TDicomConverter::kUnsupportedWriteTransferSyntax,
       false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.file + (c.decode ? " decode" : " encode") + (c.removePixels ? " without pixels" : ""));
    auto dataset = imagingtest::ReadFile(folder + c.file);
    ASSERT_NE(dataset, nullptr);
    // Must come before the snapshot below, or the removal itself would count as a change made by
    // the converter.
    if (c.removePixels) dataset->RemoveElement(dataset->FindElement(0x7FE00010));
    const TTransferSyntax syntax = dataset->TransferSyntax();
    const std::string before = Written(*dataset);
    TDicomConverter converter;
    if (c.decode) {
      converter.Decode(*dataset);
    } else {
      EXPECT_EQ(converter.Encode(*dataset, c.target), c.encodeResult);
    }
    EXPECT_EQ(converter.Status(), c.status);
    // Missing pixel data counts as success: there is nothing to convert, so the dataset is already
    // as good as converted.
    EXPECT_EQ(converter.Succeeded(),
              c.status == TDicomConverter::kOK || c.status == TDicomConverter::kMissingPixelData);
    EXPECT_EQ(dataset->TransferSyntax(), syntax);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole files.
    EXPECT_TRUE(Written(*dataset) == before);
  }
}

TEST(DicomConverter, AttributesAndSetters) {
  TFileDicomDataset dataset;
  TDicomConverter converter;
  // An empty dataset yields usable defaults, one frame and one sample, and a null pixel element.
  converter.ReadAttributes(dataset);
  EXPECT_EQ(converter.NumberOfFrames(), 1);
  EXPECT_EQ(converter.SamplesPerPixel(), 1);
  EXPECT_EQ(converter.PixelData(), nullptr);

  converter.SetBitsAllocated(dataset, 16);
  converter.SetBitsAllocated(dataset, 8);  // replaces the first value
  converter.SetBitsStored(dataset, 8);
  converter.SetHighBit(dataset, 7);
  converter.SetPlanarConfiguration(dataset, 0);
  converter.SetPhotometricInterpretation(dataset, "MONOCHROME2");
  converter.SetPhotometricInterpretation(dataset, "RGB");
  EXPECT_EQ(converter.BitsAllocated(), 8);
  // A count of 1 shows that the second SetBitsAllocated replaced the 16; appending would have left
  // 16 and 8.
  EXPECT_EQ(dataset.FindElement(0x00280100)->GetValueCount(), 1);
  EXPECT_EQ(dataset.FindElement(0x00280100)->GetInteger(0), 8);
  EXPECT_EQ(dataset.FindElement(0x00280102)->GetInteger(0), 7);
  EXPECT_EQ(dataset.FindElement(0x00280006)->GetInteger(0), 0);
  EXPECT_EQ(dataset.FindElement(0x00280004)->GetString(0), "RGB");

  auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, VR_OB);
  pixels->AddFrame(std::vector<std::uint8_t>{1, 2});
  dataset.AddElement(std::move(pixels));
  dataset.AddNewElement(0x00280008)->AddInteger(3);
  // The elements above went straight into the dataset, so the attributes are read again. The frame
  // count comes from the attribute, 3, while PixelValueCount counts the values really stored, here
  // 1, so the two may disagree.
  converter.ReadAttributes(dataset);
  EXPECT_EQ(converter.NumberOfFrames(), 3);
  EXPECT_EQ(converter.PixelValueCount(), 1);
  EXPECT_NE(converter.PixelData(), nullptr);
}

}  // namespace
