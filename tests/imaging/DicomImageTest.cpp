// The image model: attributes, frames, palettes and the statuses of bad
// input. Fixtures come from make_fixtures.py (pydicom); attribute-only cases
// are built in memory.
#include <gtest/gtest.h>

#include "ImagingTestSupport.h"
#include "dicom/data/DataElements.h"

using namespace imagingtest;

namespace {

TEST(DicomImageAttributes, PhotometricTextsAndDefaults) {
  struct TCase {
    const char* name;
    const char* text;  // nullptr: no (0028,0004)
    TDicomPhotoInt expected;
  };
  const TCase cases[] = {
      {"absent is MONOCHROME1", nullptr, PIMONOCHROME1},
      {"lower case", "monochrome2", PIMONOCHROME2},
      {"padded", "PALETTE COLOR ", PIPALETTE_COLOR},
      {"YBR_RCT", "YBR_RCT", PIYBR_RCT},
      {"unknown", "FOO", PIUNKNOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDatasetBuilder b;
    // Grey takes rows, columns, bits allocated, bits stored and high bit, in that order.
    b.Grey(2, 2, 8, 8, 7, 0).Pixels({1, 2, 3, 4});
    auto ds = b.Take();
    // The builder writes a photometric text of its own, so it is removed first. With a null text
    // the attribute then stays absent, which is the case that shows the default.
    ds->RemoveElement(ds->FindElement(0x00280004));
    if (c.text) ds->AddNewElement(0x00280004)->AddString(c.text);
    TDicomImage image(std::move(ds));
    EXPECT_EQ(image.PhotometricInterpretation(), c.expected);
  }
  // Colour mode without an unpacker: the frame exists and stays black.
  auto unknown = TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0, "FOO").Pixels({9, 9, 9, 9}).Image();
  // An unrecognised text selects colour mode, so the pixels are read through GetColourFrame. Index
  // 3 is the last pixel of the 2 x 2 frame, and its stored 9 must not show through.
  EXPECT_EQ(unknown->ColourMode(), 1);
  const TColourPixel* frame = unknown->GetColourFrame(0);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame[3].Red + frame[3].Green + frame[3].Blue, 0);
}

TEST(DicomImageAttributes, GeometryAndSpacing) {
  struct TCase {
    const char* name;
    std::vector<std::int64_t> ratio;
    double expectedRatio;
  };
  // The ratio is the first value divided by the second, 4 / 3 = 1.333. With the second value
  // absent or 0 there is nothing to divide by, and the ratio falls back to 1.
  const TCase ratios[] = {
      {"4 and 3", {4, 3}, 4.0 / 3.0}, {"single value", {4}, 1.0}, {"second 0", {4, 0}, 1.0}};
  for (const auto& c : ratios) {
    SCOPED_TRACE(c.name);
    auto image =
        TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0).Ints(0x00280034, c.ratio).Pixels({0, 0, 0, 0}).Image();
    EXPECT_DOUBLE_EQ(image->PixelAspectRatio(), c.expectedRatio);
  }

  auto image = TDatasetBuilder()
                   .Grey(2, 2, 8, 8, 7, 0)
                   .Floats(0x00280030, {0.5, 0.25})
                   .Floats(0x00181164, {0, 0})
                   .Floats(0x00200037, {1, 0, 0, 0, 1, 0})
                   .Floats(0x00200032, {-10, -20, 30})
                   .Floats(0x00201041, {7})
                   .Ints(0x00280106, {3})
                   .Ints(0x00280107, {200})
                   .Pixels({0, 0, 0, 0})
                   .Image();
  // DICOM stores the spacing between rows first, so the first value, 0.5, is Y and the second,
  // 0.25, is X.
  EXPECT_DOUBLE_EQ(image->PixelSpacing().Y, 0.5);
  EXPECT_DOUBLE_EQ(image->PixelSpacing().X, 0.25);
  // An Imager Pixel Spacing of 0 and 0 falls back to Pixel Spacing.
  EXPECT_DOUBLE_EQ(image->MeasurementPixelSpacing().Y, 0.5);
  EXPECT_DOUBLE_EQ(image->MeasurementPixelSpacing().X, 0.25);
  EXPECT_DOUBLE_EQ(image->Orientation().ColumnDirection.Y, 1);
  EXPECT_DOUBLE_EQ(image->ImagePosition().Z, 30);
  EXPECT_DOUBLE_EQ(image->SliceLocation().X, 0);  // a single value leaves the vector at zero
  EXPECT_EQ(image->SmallestImagePixelValue(), 3);
  EXPECT_EQ(image->LargestImagePixelValue(), 200);

  auto nominal =
      TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0).Floats(0x00182010, {-1, 2}).Pixels({0, 0, 0, 0}).Image();
  // Only the zero pair above triggers the fallback. A negative spacing is passed on as stored, so
  // code that measures with it cannot assume a positive number.
  EXPECT_DOUBLE_EQ(nominal->MeasurementPixelSpacing().Y, -1);
  EXPECT_DOUBLE_EQ(nominal->MeasurementPixelSpacing().X, 2);
}

TEST(DicomImageAttributes, CreationFailuresAndMissingPixelData) {
  // Callers meet two kinds of failure. An unsupported layout throws while the image is being
  // built, so no object exists; missing pixel data still gives an image, which carries a status
  // and returns null frames.
  try {
    TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0, "ARGB").Ints(0x00280002, {4}).Pixels({0, 0, 0, 0}).Image();
    FAIL() << "Samples per Pixel 4 was accepted";
  } catch (const EDicomImageException& e) {
    EXPECT_STREQ(e.what(), "Unsupported BitsAllocated");
  }

  auto image = TDatasetBuilder().Grey(512, 512, 16, 12, 11, 0).Image();
  EXPECT_EQ(image->Status(), disMissingPixelData);
  EXPECT_EQ(image->GetMemorySize(), 0);  // no frame slots
  EXPECT_EQ(image->GetGreyFrame(0), nullptr);
}

TEST(DicomImageFrames, OffsetsSizesAndMemory) {
  // Three 8-bit 512 x 512 frames in one value.
  TDatasetBuilder one;
  one.Grey(512, 512, 8, 8, 7, 0).Ints(0x00280008, {3}).Pixels(std::vector<std::uint8_t>(3 * 512 * 512, 7));
  auto image = one.Image();
  EXPECT_EQ(image->GetFrameOffset(0), 0);
  // Frames follow each other without gaps: 2 * 512 * 512 * 1 byte = 524288.
  EXPECT_EQ(image->GetFrameOffset(2), 524288);
  EXPECT_EQ(image->GetFrameSize(), 262144);
  EXPECT_EQ(image->GetMemorySize(), 0);  // only the frames unpacked count
  EXPECT_EQ(image->GetFrameStatus(2), fsEmpty);
  // Frames are unpacked on demand. Asking for frame 2 loads that one alone, which the status of
  // frame 1 and the memory size below confirm.
  ASSERT_NE(image->GetGreyFrame(2), nullptr);
  EXPECT_EQ(image->GetFrameStatus(2), fsLoaded);
  EXPECT_EQ(image->GetFrameStatus(1), fsEmpty);
  // An unpacked grey pixel takes a 32-bit integer whatever its stored size, so the 262144 stored
  // bytes become 1048576 in memory.
  EXPECT_EQ(image->GetMemorySize(), 512 * 512 * 4);

  // Every frame a value of its own.
  auto ds = TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0).Ints(0x00280008, {3}).Pixels({1, 1, 1, 1}).Take();
  // The dataset keeps ownership and this is only a borrowed pointer. The frames have to be added
  // before the dataset is moved into the image below.
  auto* pixels = static_cast<TImageDataElement*>(ds->FindElement(0x7FE00010));
  pixels->AddFrame(std::vector<std::uint8_t>{2, 2, 2, 2});
  pixels->AddFrame(std::vector<std::uint8_t>{3, 3, 3, 3});
  TDicomImage frames(std::move(ds));
  for (int i = 0; i < 3; ++i) {
    // Offsets count from the start of the value that holds the frame, so each is 0 here, unlike
    // the shared value above.
    EXPECT_EQ(frames.GetFrameOffset(i), 0);
    EXPECT_EQ(frames.GetGreyFrame(i)[3], i + 1);
  }
  // An index outside 0 to 2 is an error of the caller and throws, whereas a valid index whose data
  // cannot be unpacked gives null and a status.
  EXPECT_THROW(frames.GetGreyFrame(3), EDicomImageException);
  EXPECT_THROW(frames.GetGreyFrame(-1), EDicomImageException);
}

TEST(DicomImageFrames, OneBitFramesBeginAtTheirOwnBit) {
  // Three 1-bit 10 x 10 frames: 300 bits in 38 bytes; frame 1 begins at
  // bit 100, inside byte 12, and each frame ends inside its 13th byte.
  std::vector<std::uint8_t> bytes(38);
  // The factor 37 is odd, so all 38 bytes differ modulo 256, and a frame read from the wrong byte
  // is very unlikely to match.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  TDatasetBuilder builder;
  builder.Grey(10, 10, 1, 1, 0, 0).Ints(0x00280008, {3}).Pixels(bytes);
  auto image = builder.Image();
  // One frame is 10 * 10 * 1 = 100 bits. Frame 1 therefore starts at byte 100 / 8 = 12, bit 4, and
  // the size of 13 bytes is 100 / 8 rounded up.
  EXPECT_EQ(image->GetFrameBitOffset(1), 100);
  EXPECT_EQ(image->GetFrameOffset(1), 12);
  EXPECT_EQ(image->GetFrameSize(), 13);
  // Reads the packed bits with the lowest bit of each byte first: bit 100 is byte 12 shifted right
  // by 4.
  auto bit = [&](int n) { return (bytes[static_cast<std::size_t>(n / 8)] >> (n % 8)) & 1; };
  for (int frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    const std::int32_t* values = image->GetGreyFrame(frame);
    ASSERT_NE(values, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(values[i], bit(frame * 100 + i)) << "pixel " << i;
    EXPECT_EQ(image->FrameStatus(frame), disOK);
    // As handed out: the frame's bits from bit 0, the last byte padded.
    const TImageDataElement::TValuePart part =
        NativeFrameBytes(*image->PixelDataElement(), frame, image->GetFrameBits(), false);
    ASSERT_EQ(part.Bytes.size(), 13u);
    // The 13 bytes hold 104 bits. Bits 100 to 103 must be 0, although in the source of frames 0
    // and 1 the next frame's pixels follow there.
    for (int i = 0; i < 104; ++i)
      ASSERT_EQ((part.Bytes[static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1,
                i < 100 ? bit(frame * 100 + i) : 0)
          << "bit " << i;
  }
  // A fourth frame the value cannot hold.
  EXPECT_FALSE(NativeFrameBytes(*image->PixelDataElement(), 3, image->GetFrameBits(), false).Holder);
}

TEST(DicomImageFrames, CompressedFramesNeedADecoder) {
  // A video syntax counts as decodable in the transfer-syntax table, yet no
  // decoder exists.
  for (TTransferSyntax ts : {TJPEGBaselineProcess1, TMPEG4AVCH264HighProfile, TRLELossless}) {
    SCOPED_TRACE(ts);
    // Built without Pixels, so that the encapsulated element made below is the dataset's only
    // pixel data.
    auto ds = TDatasetBuilder().Grey(2, 2, 8, 8, 7, 0).Take();
    auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, VR_OB);
    pixels->SetEncapsulated(true);
    pixels->SetTransferSyntax(ts);
    pixels->AddFrame(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
    ds->AddElement(std::move(pixels));
    TDicomImage image(std::move(ds));
    EXPECT_EQ(image.GetGreyFrame(0), nullptr);
    // The syntax concerns the whole image, so the failure lands in Status(), unlike a single short
    // frame, which only sets its FrameStatus.
    EXPECT_EQ(image.Status(), disUnsupportedReadTransferSyntax);
    EXPECT_EQ(image.GetFrameStatus(0), fsEmpty);
  }
}

TEST(DicomImagePalettes, PlainAndSegmentedTables) {
  SKIP_WITHOUT_PYDICOM();
  struct TCase {
    const char* fixture;
    std::vector<std::pair<int, int>> redEntries;  // index, value
  };
  // Entries 0 to 99 climb by 100 each, entries 100 to 199 repeat the same climb, and the rest stay
  // at 65535. Entry 150 is thus (150 - 100) * 100 = 5000.
  std::vector<std::pair<int, int>> seg16 = {{0, 0},     {1, 100},    {2, 200},    {99, 9900},   {100, 0},
                                            {101, 100}, {150, 5000}, {199, 9900}, {200, 65535}, {255, 65535}};
  // Entries are compared on a 16-bit scale, so an 8-bit 5 appears as 5 * 256 = 1280. In
  // palette_seg8 the line runs from 10 at entry 1 to 200 at entry 255; entry 128 lies 127 of 254
  // steps along, which adds 190 / 2 = 95.
  const TCase cases[] = {
      {"palette8", {{0, 0}, {5, 1280}, {255, 65280}}},
      {"palette16", {{0, 0}, {5, 1280}, {255, 65280}}},
      {"palette_seg16", seg16},
      // 8-bit segments: discrete 0 and 10, then a line to 200 over 254
      // entries, all times 256.
      {"palette_seg8", {{0, 0}, {1, 2560}, {128, (10 + 95) * 256}, {255, 51200}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = LoadFixture(c.fixture);
    EXPECT_EQ(image->Status(), disOK);
    // The size is asserted first because the indexing below has no bounds check.
    ASSERT_EQ(image->RedPalette().size(), 256u);
    for (auto [index, value] : c.redEntries)
      EXPECT_EQ(image->RedPalette()[index], value) << "entry " << index;
  }

  // A descriptor count of 0 means 65536 entries.
  auto image = TDatasetBuilder()
                   .Grey(1, 2, 8, 8, 7, 0, "PALETTE COLOR")
                   .Ints(0x00281101, {0, 0, 16})
                   .Pixels({0, 1})
                   .Image();
  // The descriptor's count is a 16-bit field that cannot hold 65536, which is why 0 stands for it.
  EXPECT_EQ(image->RedDescriptor().NumberOfEntries, 65536);
}

// Palettes from a hostile sender: the expansion stops inside its table and
// its data, with a status where the data were wrong.
TEST(DicomImagePalettes, MalformedSegmentsStopSafely) {
  SKIP_WITHOUT_PYDICOM();
  struct TCase {
    const char* fixture;
    TDicomImageStatus status;
    std::vector<std::pair<int, int>> redEntries;
  };
  // What was expanded before the bad point is kept and the rest of the table reads 0:
  // bad_palette_short still has 9 at entry 9 and gives 0 from entry 10. A table that is merely too
  // short, or a segment running past the end, leaves the status at disOK.
  const TCase cases[] = {
      {"bad_seg_overflow", disOK, {{0, 0}, {255, 255}}},
      {"bad_seg_offset", disUnsufficiantRawData, {{0, 5}, {1, 0}}},
      {"bad_seg_nested", disForbiddenSegmentOpcode, {{0, 0}}},
      {"bad_seg_opcode", disUnsupportedSegmentOpcode, {{0, 0}}},
      {"bad_seg_zero_linear", disOK, {{0, 50}, {1, 60}, {2, 0}}},
      {"bad_seg_short", disUnsufficiantRawData, {{0, 1}, {2, 3}, {3, 0}}},
      {"bad_palette_short", disOK, {{9, 9}, {10, 0}, {255, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = LoadFixture(c.fixture);
    EXPECT_EQ(image->Status(), c.status);
    // The table keeps its full 256 entries even when expansion stops early, so an 8-bit pixel
    // value always finds an entry.
    ASSERT_EQ(image->RedPalette().size(), 256u);
    for (auto [index, value] : c.redEntries)
      EXPECT_EQ(image->RedPalette()[index], value) << "entry " << index;
  }
}

// Pixel attributes from any sender: no buffer bigger than the data, a status
// instead of a crash.
TEST(DicomImageBadInput, StatusesWithoutLargeBuffers) {
  SKIP_WITHOUT_PYDICOM();
  {
    SCOPED_TRACE("Rows x Columns far beyond the pixel data");
    auto image = LoadFixture("bad_huge");
    EXPECT_EQ(image->Status(), disOK);
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
    EXPECT_EQ(image->FrameStatus(0), disUnsufficiantRawData);
    EXPECT_EQ(image->Status(), disOK);  // the frame's failure, not the image's
    EXPECT_EQ(image->GetFrameStatus(0), fsEmpty);
    EXPECT_EQ(image->GetGreyFrame(1999999999), nullptr);  // past the data: a status, no exception
    // The limit is the number of frames the file claims, not the number its data can hold, so this
    // is the first index to throw.
    EXPECT_THROW(image->GetGreyFrame(2000000000), EDicomImageException);
  }
  {
    SCOPED_TRACE("Bits Allocated 40");
    auto image = LoadFixture("bad_bits");
    // Reported before a frame is asked for: unlike short data, an unsupported depth makes the
    // image as a whole unusable.
    EXPECT_EQ(image->Status(), disUnsupportedBitsAllocated);
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
  }
  {
    SCOPED_TRACE("a 16-bit frame one pixel short");
    auto image = LoadFixture("truncated");
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
    EXPECT_EQ(image->FrameStatus(0), disUnsufficiantRawData);
  }
  {
    SCOPED_TRACE("frames past the pixel data");
    auto image = LoadFixture("truncated_frames");
    EXPECT_NE(image->GetGreyFrame(0), nullptr);
    EXPECT_NE(image->GetGreyFrame(1), nullptr);
    // Two good frames say nothing about the third; its shortage shows up only when it is requested
    // below.
    EXPECT_EQ(image->Status(), disOK);
    EXPECT_EQ(image->GetGreyFrame(2), nullptr);
    EXPECT_EQ(image->FrameStatus(2), disUnsufficiantRawData);
    // The frames the bytes hold are still drawn.
    EXPECT_EQ(image->Status(), disOK);
    EXPECT_EQ(image->FrameStatus(0), disOK);
    EXPECT_EQ(image->FrameStatus(1), disOK);
  }
  {
    SCOPED_TRACE("a 16-bit frame one byte short");
    // A 2 x 2 frame of 16-bit pixels needs 8 bytes and gets 7. Even a single missing byte rejects
    // the frame, and no partly filled picture is returned.
    std::vector<std::uint8_t> bytes(2 * 2 * 2 - 1, 1);
    auto image = TDatasetBuilder().Grey(2, 2, 16, 16, 15, 0).Pixels(bytes).Image();
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
    EXPECT_EQ(image->FrameStatus(0), disUnsufficiantRawData);
  }
  // An empty image is not an error: there is no frame and no memory is used, yet the status stays
  // disOK. Each dimension is tried alone, since either one makes the pixel count 0.
  for (auto [rows, columns] : {std::pair{0, 4}, std::pair{4, 0}}) {
    SCOPED_TRACE("Rows or Columns 0");
    auto image = TDatasetBuilder().Grey(rows, columns, 8, 8, 7, 0).Pixels({1, 2, 3, 4}).Image();
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
    EXPECT_EQ(image->GetMemorySize(), 0);
    EXPECT_EQ(image->Status(), disOK);
  }
  // Neither depth can work: 0 leaves no bits to read, and 33 does not fit the 32-bit values that
  // GetGreyFrame returns.
  for (int bits : {0, 33}) {
    SCOPED_TRACE(bits);
    auto image = TDatasetBuilder().Grey(2, 2, bits, 8, 7, 0).Pixels({1, 2, 3, 4}).Image();
    EXPECT_EQ(image->Status(), disUnsupportedBitsAllocated);
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
  }
}

}  // namespace
