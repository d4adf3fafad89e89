// The built-in test study: catalogue UIDs, generated ramps and blocks, the
// generator's refusals, and the written file as dcmdump reads it.
#include <gtest/gtest.h>

#include "ImagingTestSupport.h"
#include "dicom/data/DicomIdentifiers.h"
#include "imaging/DicomImageProcessor.h"
#include "imaging/TestDataGenerator.h"
#include "imaging/TestImageGenarator.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"

using namespace imagingtest;

namespace {

// Answers "" both for a missing element and for one without values, so a wrong dataset shows up as
// a text mismatch rather than a null dereference.
std::string Text(TDicomDataset& ds, std::uint32_t tag) {
  TDataElement* element = ds.FindElement(tag);
  return element && element->GetValueCount() ? element->GetString(0) : "";
}

TEST(TestDataList, CatalogueUIDsAndDescriptions) {
  TTestDataList list;
  // Fatal on purpose: the indexes below go up to 7 and are valid only with eight items.
  ASSERT_EQ(list.Count(), 8u);
  EXPECT_EQ(list.GetItem(0).SOPInstanceUID, "TESTINSTANCE00000");
  EXPECT_EQ(list.GetItem(0).SeriesInstanceUID, "TESTSERIES00001");
  // The number follows a fixed "0000" without being padded to a width: instance 0 ends in 00000,
  // instance 10 in 000010. In the items checked here the series number is the instance number plus
  // one, as with 10 and 11 below.
  EXPECT_EQ(list.GetItem(5).SOPInstanceUID, "TESTINSTANCE000010");
  EXPECT_EQ(list.GetItem(7).SeriesInstanceUID, "TESTSERIES000015");
  EXPECT_EQ(list.GetItem(7).StudyInstanceUID, "TESTSTUDY0001");
  EXPECT_EQ(list.GetItem(0).SeriesDescription,
            "Test image col, rows: (512, 512); bits stored: 12; high bit: 11; photomet. interp.: "
            "MONOCHROME2; pixel "
            "repio.: Unsigned, win width/center: (4096, 2048); rescale slope/inter: (-1.000000, -1024)");
  EXPECT_EQ(list.GetItem(6).SeriesDescription, "Pixel spacing (0.200000, 0.100000) mm.");
  // A lookup needs the whole UID: this one is only the beginning of the first series' UID. A
  // series UID is not found among the instances either, and both misses answer null.
  EXPECT_EQ(list.CreateDatasetBySeriesUID("TESTSERIES0000"), nullptr);
  EXPECT_EQ(list.CreateDatasetByInstanceUID("TESTSERIES00001"), nullptr);
}

TEST(TestDataList, RampSeries) {
  TTestDataList list;
  auto dataset = list.CreateDatasetBySeriesUID("TESTSERIES00001");
  ASSERT_NE(dataset, nullptr);
  EXPECT_EQ(Text(*dataset, 0x0020000D), "TESTSTUDY0001");
  EXPECT_EQ(Text(*dataset, 0x00100010), "Sample^Patient");
  EXPECT_EQ(Text(*dataset, 0x00081030), "Test Image");
  EXPECT_EQ(dataset->FindElement(0x00281053), nullptr);  // slope -1: no rescale written
  // Study and series keep their catalogue UIDs, but the instance gets a UID under the
  // organisation's root instead of its TESTINSTANCE name. 64 characters is the DICOM limit for a
  // UID.
  EXPECT_TRUE(dataset->SOPInstanceUID().starts_with(kOrganisationUIDRoot));
  EXPECT_TRUE(dataset->SOPInstanceUID().ends_with(".1"));
  EXPECT_LE(dataset->SOPInstanceUID().size(), 64u);
  EXPECT_EQ(Text(*dataset, 0x00080018), dataset->SOPInstanceUID());

  // The image takes the dataset over and leaves the pointer null, so every check on the dataset
  // itself has to come before this line.
  TDicomImage image(std::move(dataset));
  EXPECT_EQ(image.Rows(), 512);
  EXPECT_EQ(image.Columns(), 512);
  EXPECT_EQ(image.BitsStored(), 12);
  EXPECT_EQ(image.BitsAllocated(), 16);
  EXPECT_EQ(image.VOILUT().GetWindowCenter(0), 2048);
  EXPECT_EQ(image.VOILUT().GetWindowWidth(0), 4096);
  const std::vector<int> row = GreyRow(image, 0, 300, 0);
  ASSERT_EQ(row.size(), 512u);
  // 512 columns cover the 4096 values of 12 bits, so neighbours differ by about 8 (4095 / 511) and
  // the last column reaches the maximum exactly.
  EXPECT_EQ(row.front(), 0);
  EXPECT_EQ(row.back(), 4095);
  EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));

  auto sixteen = list.CreateDatasetBySeriesUID("TESTSERIES00009");
  TDicomImage image16(std::move(sixteen));
  EXPECT_EQ(image16.BitsStored(), 16);
  // The full 16-bit maximum must come back as a positive number, not as -1.
  EXPECT_EQ(GreyRow(image16, 0, 0, 0).back(), 65535);
}

TEST(TestDataList, PixelSpacingBlocks) {
  TTestDataList list;
  auto dataset = list.CreateDatasetByInstanceUID("TESTINSTANCE000010");
  ASSERT_NE(dataset, nullptr);
  EXPECT_EQ(Text(*dataset, 0x0020000E), "TESTSERIES000011");
  EXPECT_EQ(Text(*dataset, 0x00081030), "Pixel Spacing Test Image");
  TDicomImage image(std::move(dataset));
  EXPECT_DOUBLE_EQ(image.MeasurementPixelSpacing().X, 0.1);
  EXPECT_DOUBLE_EQ(image.MeasurementPixelSpacing().Y, 0.1);
  // 8 x 8 blocks of 64 x 64 pixels; odd blocks alternate.
  const std::vector<int> row = GreyRow(image, 0, 10, 0);
  // One sample from the left edge of each of the first six blocks, which are 64 pixels apart.
  const std::vector<int> firstBlocks = {row[0], row[64], row[128], row[192], row[256], row[320]};
  // Even blocks climb from 0 in steps of 130 (0, 130, 260), odd ones fall from 4095 by the same
  // step (4095, 3965, 3835).
  EXPECT_EQ(firstBlocks, (std::vector<int>{0, 4095, 130, 3965, 260, 3835}));
  // The last pixel of the first block still has that block's value, which pins the border between
  // columns 63 and 64.
  EXPECT_EQ(row[63], 0);
}

TEST(ImageGenarator, Refusals) {
  struct TCase {
    const char* name;
    int columns, rows, bitsStored, highBit, pattern;
    const char* message;
  };
  // The message is compared in full, so a case passes only when it is refused for its own reason
  // and not by another check.
  const TCase cases[] = {
      {"ramp of 100 columns", 100, 64, 12, 11, 6, "Wrong width"},
      {"high bit above bits stored", 64, 64, 12, 15, 6, "Unusual highbits not supported!"},
      {"blocks that do not divide", 60, 64, 12, 11, 2, "Wrong size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      GenerateTestImage(c.columns, c.rows, c.bitsStored, c.highBit, PIMONOCHROME2, prUnsigned, 1, 1, 1.0, 0,
                        c.pattern);
      // Reached only when nothing was thrown; without it an accepted bad input would pass
      // unnoticed.
      ADD_FAILURE() << "generated";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  // MONOCHROME1 stores the inverted ramp so that it shows the same picture;
  // signed data are shifted down; 8 bits allocated for 8 bits stored.
  TImageGenarator generator;
  generator.SetBitsStored(8);
  generator.SetHighBit(7);
  EXPECT_EQ(generator.BitsAllocated(), 8);
  generator.SetPatternSelector(TImageGenarator::kRampPattern);
  generator.SetPhotometricInterpretation(PIMONOCHROME1);
  generator.SetPixelRepresentation(prSigned);
  TDicomImage image(generator.Generate());
  const std::vector<int> row = GreyRow(image, 0, 0, 0);
  // The 8-bit ramp 0..255 is inverted to 255..0 and then shifted down by 128, which gives 127 on
  // the left and -128 on the right.
  EXPECT_EQ(row.front(), 127);
  EXPECT_EQ(row.back(), -128);
}

TEST(TestDataList, WrittenFileAsDcmdumpReadsIt) {
  if (testsupport::Shell("command -v dcmdump").status != 0) VR_TOOL_MISSING("DCMTK is not installed");
  TTestDataList list;
  auto dataset = list.CreateDatasetBySeriesUID("TESTSERIES00001");
  testsupport::TTempDir dir;
  const std::string path = dir.Path() + "ramp.dcm";
  {
    // The stream lives in a block of its own so that it is closed, and the file complete, before
    // dcmdump opens it.
    TFileStream stream(path, TFileMode::Create);
    dataset->SaveFileToStream(stream);
  }
  auto dump = testsupport::Shell("dcmdump " + path);
  ASSERT_EQ(dump.status, 0) << dump.output;
  // The pixel data line shows the first words in hexadecimal: 0000, 0008, 0010 are the ramp's 0, 8
  // and 16.
  for (const char* line :
       {"(0002,0010) UI =LittleEndianExplicit", "(0008,0016) UI =CTImageStorage",
        "(0020,000d) UI [TESTSTUDY0001]", "(0020,000e) UI [TESTSERIES00001]", "(0028,0010) US 512",
        "(0028,0011) US 512", "(0028,0100) US 16", "(0028,0101) US 12", "(0028,0102) US 11",
        "(0028,1050) DS [2048]", "(0028,1051) DS [4096]", "(7fe0,0010) OW 0000\\0008\\0010"}) {
    EXPECT_NE(dump.output.find(line), std::string::npos) << line << "\n" << dump.output;
  }
  // The catalogue describes this series with slope -1, and no rescale may reach the file for it.
  EXPECT_EQ(dump.output.find("RescaleSlope"), std::string::npos);
  // 512 x 512 pixels of two bytes each make 524288 bytes, held as one value.
  EXPECT_NE(dump.output.find("# 524288, 1 PixelData"), std::string::npos);
}

}  // namespace
