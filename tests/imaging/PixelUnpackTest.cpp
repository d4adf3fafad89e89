// Stored bytes into grey values and 16-bit colour components, on pydicom
// fixtures of every layout.
#include <gtest/gtest.h>

#include "ImagingTestSupport.h"

using namespace imagingtest;

namespace {

TEST(PixelUnpack, GreyLayouts) {
  SKIP_WITHOUT_PYDICOM();
  struct TCase {
    const char* fixture;
    std::vector<int> values;  // the first pixels, row by row
  };
  const TCase cases[] = {
      // 16/12/11 signed: the top four bits of the word are ignored.
      {"signed12", {-1, 2047, -2048, -2048}},
      // 16/12/15: the stored bits at the top of the word.
      {"shifted12", {4095, 1, 2048, 0}},
      // Bits Allocated 12: two pixels in three bytes.
      {"packed12", {0x321, 0x654, 0x987, 0xCBA}},
      // Bits Allocated 1: least significant bit first.
      {"bit1", {1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = LoadFixture(c.fixture);
    const std::int32_t* frame = image->GetGreyFrame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(image->Status(), disOK);
    EXPECT_EQ(std::vector<int>(frame, frame + c.values.size()), c.values);
  }
}

TEST(PixelUnpack, ColourLayouts) {
  SKIP_WITHOUT_PYDICOM();
  struct TPixel {
    int index, red, green, blue;
  };
  struct TCase {
    const char* fixture;
    std::vector<TPixel> pixels;
  };
  const TCase cases[] = {
      {"rgb8", {{0, 65280, 0, 32768}, {1, 1024, 0, 256}}},
      {"rgb8_planar", {{0, 65280, 0, 32768}, {1, 1024, 0, 256}}},
      {"rgb16", {{1, 1000, 0, 64535}, {17, 1000, 1000, 64535}}},
      // (255, 128, 128) is white; (255, 128, 255) has red limited to 255.
      {"ybr_full", {{0, 65280, 65280, 65280}, {1, 65280, 164 << 8, 65280}}},
      {"ybr_full_planar", {{1, 50 << 8, 50 << 8, 50 << 8}}},
      {"ybr_full_422", {{0, 51200, 51200, 51200}, {1, 25600, 25600, 25600}, {2, 150 << 8, 11 << 8, 0}}},
      {"ybr_partial_422", {{0, 254 << 8, 254 << 8, 254 << 8}, {1, 0, 0, 0}}},
      {"ybr_ict", {{0, 128 << 8, 82 << 8, 117 << 8}, {1, 51200, 51200, 51200}}},
      // Y 100, Cb 0, Cr 40: G 90, R 130, B 90. G below 0 is limited to 0.
      {"ybr_rct", {{0, 33280, 23040, 23040}, {1, 51200, 0, 51200}}},
      // 2 x 4: the second 2 x 2 block has its own chroma, shared by both rows.
      {"ybr_partial_420",
       {{0, 0, 0, 0},
        {1, 254 << 8, 254 << 8, 254 << 8},
        {2, 0, 47 << 8, 225 << 8},
        {6, 76 << 8, 255 << 8, 255 << 8}}},
      // Palette with first mapped value 100: stored 50 and 100 take entry 0.
      {"palette_first100", {{50, 0, 65535, 1234}, {100, 0, 65535, 1234}, {101, 256, 65279, 1234}}},
      {"palette8", {{5, 1280, 64000, 1792}}},
      {"palette16", {{5, 1280, 64255, 1234}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = LoadFixture(c.fixture);
    const TColourPixel* frame = image->GetColourFrame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(image->Status(), disOK);
    EXPECT_EQ(image->GetGreyFrame(0), nullptr);
    for (const auto& p : c.pixels) {
      SCOPED_TRACE(p.index);
      EXPECT_EQ(frame[p.index].Red, p.red);
      EXPECT_EQ(frame[p.index].Green, p.green);
      EXPECT_EQ(frame[p.index].Blue, p.blue);
    }
  }
}

TEST(PixelUnpack, ReaderMasksAndSigns) {
  struct TCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    int allocated, stored, high;
    bool isSigned;
    std::vector<int> values;
  };
  const TCase cases[] = {
      {"12 packed signed", {0xFF, 0x0F, 0x80}, 12, 12, 11, true, {-1, -2048}},
      {"6 in 8, high bit 6", {0x7E, 0x02}, 8, 6, 6, false, {63, 1}},
      {"4 bits", {0x21, 0x43}, 4, 4, 3, false, {1, 2, 3, 4}},
      // Inconsistent counts are brought into range instead of shifting by a
      // negative amount.
      {"stored above allocated", {0xFF, 0x01}, 8, 12, 11, false, {255, 1}},
      {"past the end reads zero", {0x05}, 8, 8, 7, false, {5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomPixelReader reader(c.bytes.data(), c.bytes.size(), 0, c.allocated, c.stored, c.high, c.isSigned);
    std::vector<int> got;
    for (std::size_t i = 0; i < c.values.size(); ++i) got.push_back(reader.Next());
    EXPECT_EQ(got, c.values);
  }
}

}  // namespace
