// The converter's settings, raw and header streams, overlay planes and
// histogram counts.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "ConverterTestSupport.h"
#include "ImagingTestSupport.h"
#include "imaging/FPImageConverter.h"
#include "imaging/ImageConverter.h"
#include "support/Shell.h"

using imagingtest::F64;
using imagingtest::TDatasetBuilder;
using imagingtest::U32;
using imagingtest::Words;

namespace {

// The result has to be a copy: callers pass a temporary stream, which is gone at the end of the
// statement, and a mere view would then point to freed memory.
std::string View(const std::unique_ptr<TMemoryStream>& stream) { return std::string(stream->View()); }

TEST(ImageConverterTest, RegionIsClampedAndOrdered) {
  struct Case {
    const char* name;
    TFloatRect in, out;
    bool full;
  } cases[] = {
      {"reversed", {0.8, 0.9, 0.2, 0.1}, {0.2, 0.1, 0.8, 0.9}, false},
      {"beyond the frame", {-0.5, 0, 1.5, 1}, {0, 0, 1, 1}, true},
      {"reversed beyond", {2, 3, -1, -2}, {0, 0, 1, 1}, true},
  };
  auto image = TDatasetBuilder().Grey(4, 4, 16, 12, 11, 0).Pixels(Words(std::vector<int>(16, 0))).Image();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TImageConverter converter(*image);
    // SetRegion writes the corrected sides back through the pointer, so the case is copied first
    // and the copy is checked.
    TFloatRect rect = c.in;
    converter.SetRegion(&rect);
    EXPECT_DOUBLE_EQ(rect.Left, c.out.Left);
    EXPECT_DOUBLE_EQ(rect.Top, c.out.Top);
    EXPECT_DOUBLE_EQ(rect.Right, c.out.Right);
    EXPECT_DOUBLE_EQ(rect.Bottom, c.out.Bottom);
    EXPECT_EQ(rect.IsFull(), c.full);
  }
}

TEST(ImageConverterTest, SizesAndFrameNumbersAreClamped) {
  auto image = imagingtest::LoadFixture("truncated_frames");  // 3 frames
  struct Case {
    // Sizes are held between 1 and 16384. Frame numbers count from 1 and end at the number of
    // frames, so 7 becomes 3 in this fixture.
    const char* name;
    int columns, rows, frame;
    int wantColumns, wantRows, wantFrame;
  } cases[] = {
      {"zero", 0, 0, 0, 1, 1, 1},
      {"negative", -5, -1, -3, 1, 1, 1},
      {"huge", 20000, 100000, 7, 16384, 16384, 3},
      {"inside", 300, 200, 2, 300, 200, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TImageConverter converter(*image);
    converter.SetColumns(c.columns);
    converter.SetRows(c.rows);
    converter.SetFrameNumber(c.frame);
    EXPECT_EQ(converter.Columns(), c.wantColumns);
    EXPECT_EQ(converter.Rows(), c.wantRows);
    // No histogram size is set here, so it has to follow the columns and rows of the picture.
    EXPECT_EQ(converter.HistogramWidth(), c.wantColumns);
    EXPECT_EQ(converter.HistogramHeight(), c.wantRows);
    EXPECT_EQ(converter.FrameNumber(), c.wantFrame);
  }
}

TEST(ImageConverterTest, AnnotationTextsAreCutTo256CodePoints) {
  auto image = TDatasetBuilder().Grey(1, 1, 16, 12, 11, 0).Pixels(Words({0})).Image();
  TImageConverter converter(*image);
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\x9C";  // U+00DC, two bytes each
  converter.AddAnnotation("tl.0=" + text);
  converter.AddAnnotation("tr.0=short");
  // 256 code points of two bytes make 512 bytes. The expected text also shows that the key and the
  // equals sign do not count towards the limit, and that the cut never falls inside a character.
  EXPECT_EQ(converter.Annotations()[0], "tl.0=" + text.substr(0, 512));
  EXPECT_EQ(converter.Annotations()[1], "tr.0=short");
}

// The raw stream of the CT fixture with one window and Pixel Spacing
// 0.5 (rows) \ 0.6 (columns).
TEST(ImageConverterTest, RawHeaderOfTheCT) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("ct_one");
  TImageConverter converter(*image);
  const std::string raw = View(converter.GetRawStream(rbsAllWord));
  // The header has 124 fixed bytes and 8 for each window preset, here one. The pixels follow as
  // 512 * 512 words of 2 bytes, 524288 in all.
  ASSERT_EQ(raw.size(), 132u + 524288u);
  EXPECT_EQ(U32(raw, 0), 132u);
  EXPECT_EQ(U32(raw, 4), 512u);
  EXPECT_EQ(U32(raw, 8), 512u);
  EXPECT_EQ(U32(raw, 12), 0u);
  EXPECT_EQ(U32(raw, 16), 0u);
  EXPECT_EQ(U32(raw, 20), 1u);
  // The column spacing comes first in the stream, the reverse of the order in the DICOM Pixel
  // Spacing attribute.
  EXPECT_DOUBLE_EQ(F64(raw, 24), 0.6);
  EXPECT_DOUBLE_EQ(F64(raw, 32), 0.5);
  // This offset is added to the pixel values so that negative ones fit into unsigned words. A
  // stored 1064 is 40 after the intercept of -1024 and is written as 2088; a reader subtracts 2048
  // to get 40 back.
  EXPECT_EQ(U32(raw, 40), 2048u);
  EXPECT_EQ(U32(raw, 44), 0u);
  // The first three numbers are the image position and the other six the two direction vectors.
  // The nine doubles fill bytes 48 to 119, right up to the preset count at 120.
  const double expected[] = {-125.5, -130.25, 42.0, 1, 0, 0, 0, 0.8, -0.6};
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(F64(raw, 48 + 8 * i), expected[i]) << i;
  EXPECT_EQ(U32(raw, 120), 1u);
  // A preset is written as width, then centre. They are read as signed numbers because a centre
  // may be negative.
  EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 124)), 400);
  EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 128)), 40);
  // Row 0 starts with the stored values 1064, 865 (signed): plus 2048.
  EXPECT_EQ(U32(raw, 132) & 0xFFFF, 1064u - 1024u + 2048u);
  // The header stream is the raw stream's first L bytes.
  EXPECT_EQ(View(converter.GetHeaderStream()), raw.substr(0, 132));
}

// The same fields read by python3's struct module from imaging_probe's
// output.
TEST(ImageConverterTest, ProbeRawStreamReadsWithPythonStruct) {
  SKIP_WITHOUT_PYDICOM();
  const std::string out = imagingtest::FixtureFolder() + "ct_one.raw";
  // The steps are joined by && so that a failure in any of them gives a non-zero status. The < in
  // the format makes Python read little-endian fields without padding, and [:9] keeps the fields
  // up to the offset at byte 40.
  auto run = testsupport::Shell(std::string(VR_IMAGING_PROBE) + " " + imagingtest::Fixture("ct_one") +
                                " --raw allword > " + out + " && stat -c %s " + out +
                                " && /usr/bin/python3 -c \"import struct; b=open('" + out +
                                "','rb').read(); print(struct.unpack_from('<IIIIIiddii9dii', b, 0)[:9],"
                                " struct.unpack_from('<i', b, 120), struct.unpack_from('<ii', b, 124))\"");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "524420\n(132, 512, 512, 0, 0, 1, 0.6, 0.5, 2048) (1,) (400, 40)\n");
}

TEST(ImageConverterTest, HeaderCases) {
  // The preset counts of the raw and the header stream are kept apart because they differ for
  // colour: the RGB case expects none in the raw stream and one in the header stream.
  struct Case {
    const char* name;
    TDatasetBuilder builder;
    std::uint32_t spp;
    std::int32_t offset, monochrome1;
    std::vector<std::pair<int, int>> rawPresets;  // width, centre
    std::size_t headerPresets;
  };
  std::vector<Case> cases;
  // The presets are written as whole numbers: a centre of 40.5 becomes 40 and a width of 1500.5
  // becomes 1500. The unsigned pixels still need the offset, since the intercept takes them below
  // zero.
  cases.push_back({"unsigned with a negative intercept",
                   std::move(TDatasetBuilder()
                                 .Grey(2, 2, 16, 12, 11, 0)
                                 .Floats(0x00281052, {-1024})
                                 .Floats(0x00281053, {1})
                                 .Floats(0x00281050, {40.5, 300})
                                 .Floats(0x00281051, {400, 1500.5})
                                 .Pixels(Words({0, 1, 2, 3}))),
                   1,
                   2048,
                   0,
                   {{400, 40}, {1500, 300}},
                   2});
  // Without a rescale, unsigned values cannot be negative and the offset is 0. The default window
  // spans the 4096 values of 12 bits around their middle, 2048.
  cases.push_back({"no window: the default of a 12-bit image",
                   std::move(TDatasetBuilder().Grey(2, 2, 16, 12, 11, 0).Pixels(Words({0, 1, 2, 3}))),
                   1,
                   0,
                   0,
                   {{4096, 2048}},
                   1});
  cases.push_back(
      {"MONOCHROME1",
       std::move(TDatasetBuilder().Grey(2, 2, 16, 12, 11, 0, "MONOCHROME1").Pixels(Words({0, 1, 2, 3}))),
       1,
       0,
       1,
       {{4096, 2048}},
       1});
  cases.push_back({"RGB",
                   std::move(TDatasetBuilder()
                                 .Ints(0x00280002, {3})
                                 .Text(0x00280004, "RGB")
                                 .Ints(0x00280010, {1})
                                 .Ints(0x00280011, {2})
                                 .Ints(0x00280100, {8})
                                 .Ints(0x00280101, {8})
                                 .Ints(0x00280102, {7})
                                 .Ints(0x00280103, {0})
                                 .Ints(0x00280006, {0})
                                 .Pixels({255, 0, 0, 1, 2, 3})),
                   3,
                   0,
                   0,
                   {},
                   1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.builder.Image();
    TImageConverter converter(*image);
    const std::string raw = View(converter.GetRawStream(rbsAllWord));
    const std::uint32_t length = U32(raw, 0);
    EXPECT_EQ(length, 124u + 8 * c.rawPresets.size());
    EXPECT_EQ(U32(raw, 20), c.spp);
    EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 40)), c.offset);
    EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 44)), c.monochrome1);
    EXPECT_EQ(U32(raw, 120), c.rawPresets.size());
    for (std::size_t i = 0; i < c.rawPresets.size(); ++i) {
      EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 124 + 8 * i)), c.rawPresets[i].first);
      EXPECT_EQ(static_cast<std::int32_t>(U32(raw, 128 + 8 * i)), c.rawPresets[i].second);
    }
    const std::size_t pixels = static_cast<std::size_t>(image->Rows()) * image->Columns();
    // Colour pixels take three bytes, one for each sample, and grey pixels one word of two bytes.
    EXPECT_EQ(raw.size(), length + pixels * (c.spp == 3 ? 3 : 2));
    const std::string header = View(converter.GetHeaderStream());
    EXPECT_EQ(U32(header, 120), c.headerPresets);
    EXPECT_EQ(header.size(), 124 + 8 * c.headerPresets);
    if (c.spp == 3) {
      // The length must be given because the text contains zero bytes; without it the string would
      // end after the first byte.
      EXPECT_EQ(raw.substr(length), std::string("\xFF\0\0\x01\x02\x03", 6));
    }
  }
}

TEST(ImageConverterTest, ByteSelectors) {
  struct Case {
    const char* name;
    TRawByteSelector selector;
    // The words 0x1234 and 0xABCD are written low byte first. The second selector gives the high
    // bytes of all pixels before the low bytes, and the last two give just one of these halves.
    std::string pixels;
  } cases[] = {
      {"allword", rbsAllWord, "\x34\x12\xCD\xAB"},
      {"allfirsthi", rbsAllFirstHi, "\x12\xAB\x34\xCD"},
      {"lo", rbsLo, "\x34\xCD"},
      {"hi", rbsHi, "\x12\xAB"},
  };
  auto image = TDatasetBuilder().Grey(1, 2, 16, 16, 15, 0).Pixels(Words({0x1234, 0xABCD})).Image();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TImageConverter converter(*image);
    const std::string raw = View(converter.GetRawStream(c.selector));
    // The start of the pixels is read from the first header field, so the check does not depend on
    // the number of presets.
    EXPECT_EQ(raw.substr(U32(raw, 0)), c.pixels);
  }
}

// The points of the overlay fixture: plane (6000) the border of a 10 x 10
// square at column 9, row 5; plane (6002) in bit 15 of the pixels, the
// diagonal and (63, 0).
std::set<std::pair<int, int>> FixtureOverlayPoints() {
  // Points are pairs of column and row. A set is used because the planes overlap: the diagonal
  // crosses the border of the square at (9, 9) and (14, 14), and each of these must count once, as
  // in the combined overlay.
  std::set<std::pair<int, int>> points;
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) {
      if (r == 0 || r == 9 || c == 0 || c == 9) points.insert({9 + c, 5 + r});
    }
  }
  for (int i = 0; i < 64; ++i) points.insert({i, i});
  points.insert({63, 0});
  return points;
}

TEST(ImageConverterTest, OverlayPlanesAddUp) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("overlays");
  TImageConverter converter(*image);
  ASSERT_TRUE(converter.HasOverlays());
  const TOverlayImage overlay = converter.GetOverlayImage();
  ASSERT_EQ(overlay.Width, 64);
  const auto expected = FixtureOverlayPoints();
  std::set<std::pair<int, int>> found;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      if (overlay.At(x, y)) found.insert({x, y});
    }
  }
  EXPECT_EQ(found, expected);

  // Burnt into the raw pixels: 65535 exactly there; without the flag, the
  // values alone.
  converter.SetEmbedOverlays(true);
  const std::string burnt = View(converter.GetRawStream(rbsAllWord));
  // A second converter without the flag gives the plain values, so nothing set on the first can
  // reach them.
  TImageConverter plain(*image);
  const std::string values = View(plain.GetRawStream(rbsAllWord));
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The pixels begin after 124 fixed bytes and one preset of 8. With another number of windows
      // in the fixture this position would shift.
      const std::size_t at = 124 + 8 + 2 * static_cast<std::size_t>(y * 64 + x);
      const bool point = expected.count({x, y}) > 0;
      auto word16 = [&](const std::string& bytes) {
        // The bytes go through an unsigned type because char may be signed, and 0xFF would then
        // spread its sign over the whole word.
        return static_cast<unsigned>(static_cast<std::uint8_t>(bytes[at]) |
                                     (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
      };
      const unsigned word = word16(burnt), plainWord = word16(values);
      // The check works both ways: overlay points are 65535 and no other pixel is. It can tell
      // them apart because the plain values reach at most 63 + 63 = 126.
      EXPECT_EQ(word == 65535, point) << x << "," << y;
      // The plain values must also be free of bit 15, where the second plane is kept inside the
      // pixel words.
      EXPECT_EQ(plainWord, static_cast<unsigned>((x + y) % 256)) << x << "," << y;
    }
  }
}

TEST(ImageConverterTest, OverlayEdgeCases) {
  // A 4 x 4 image; each case adds one group (6000) to it.
  struct Case {
    const char* name;
    int rows, columns;
    // The origin is row, then column, counted from 1, so 1\1 is the top left pixel. With 0\0 the
    // plane's second row falls on image row 0 and its columns on -1 to 2, which leaves three
    // points. With 1\3 the columns fall on 2 to 5, of which 2 and 3 lie inside.
    std::vector<std::int64_t> origin;
    // One byte holds eight points, just enough for a plane of 2 x 4. For the 4 x 4 plane it covers
    // the first two rows, and the points without data count as not set.
    std::vector<std::uint8_t> data;
    std::set<std::pair<int, int>> points;
  } cases[] = {
      // 2 x 4 points, all set; origin 0\0 puts the first row above the image.
      {"negative origin: the points above and left are left out",
       2,
       4,
       {0, 0},
       {0xFF},
       {{0, 0}, {1, 0}, {2, 0}}},
      {"past the right edge", 2, 4, {1, 3}, {0xFF}, {{2, 0}, {3, 0}, {2, 1}, {3, 1}}},
      {"data shorter than the plane",
       4,
       4,
       {1, 1},
       {0xFF},
       {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {"no rows: skipped", 0, 4, {1, 1}, {0xFF, 0xFF}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDatasetBuilder builder;
    builder.Grey(4, 4, 16, 12, 11, 0).Pixels(Words(std::vector<int>(16, 0)));
    builder.Ints(0x60000010, {c.rows}).Ints(0x60000011, {c.columns}).Ints(0x60000050, c.origin);
    // One bit allocated at position 0 marks a plane with its own data element, unlike the one in
    // the fixture that sits in a spare bit of the pixels.
    builder.Ints(0x60000100, {1}).Ints(0x60000102, {0});
    auto dataset = builder.Take();
    auto data = std::make_unique<TBinaryDataElement>(0x60003000, VR_OW);
    TMemoryStream bytes(std::span<const std::uint8_t>(c.data));
    data->AddStream(bytes);
    dataset->AddElement(std::move(data));
    TDicomImage image(std::move(dataset));
    TImageConverter converter(image);
    const TOverlayImage overlay = converter.GetOverlayImage();
    std::set<std::pair<int, int>> found;
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        if (overlay.At(x, y)) found.insert({x, y});
      }
    }
    EXPECT_EQ(found, c.points);
  }
}

TEST(ImageConverterTest, NoOverlayGroupLeavesPixelsAlone) {
  auto image = TDatasetBuilder().Grey(1, 2, 16, 16, 15, 0).Pixels(Words({0x1234, 0xABCD})).Image();
  TImageConverter converter(*image);
  // The flag alone must change nothing: without an overlay group the raw stream has the plain high
  // bytes.
  converter.SetEmbedOverlays(true);
  EXPECT_FALSE(converter.HasOverlays());
  const std::string raw = View(converter.GetRawStream(rbsHi));
  EXPECT_EQ(raw.substr(U32(raw, 0)), "\x12\xAB");
}

TEST(ImageConverterTest, HistogramCounts) {
  // Ten rows of 4 columns, every value 100 (unsigned 12-bit, no window:
  // the default window 4096 / 2048, factor 2).
  auto image = TDatasetBuilder().Grey(10, 4, 16, 12, 11, 0).Pixels(Words(std::vector<int>(40, 100))).Image();
  {
    TImageConverter converter(*image);
    converter.RenderHistogram();
    // Bands start at rows 0 .. 9 and all run to the last row: 55 rows of 4.
    const double count = 55 * 4;
    // low = 2048 - 4096 = -2048, bin size 8192 / 512 = 16: g = 134.25,
    // split three quarters to bin 134 and a quarter to bin 135.
    const auto& bins = converter.HistogramBins();
    // No columns are set here, so the 512 bins are the default number.
    ASSERT_EQ(bins.size(), 512u);
    // The value 100 gives (100 + 2048) / 16 = 134.25. Of the 220 counted pixels, 165 go to bin 134
    // and 55 to bin 135, and a bin holds the base-2 logarithm of its count, times 10000 and
    // rounded.
    EXPECT_EQ(bins[134], static_cast<float>(std::nearbyint(std::log2(count * 0.75) * 10000)));
    EXPECT_EQ(bins[135], static_cast<float>(std::nearbyint(std::log2(count * 0.25) * 10000)));
    for (std::size_t i = 0; i < bins.size(); ++i) {
      if (i != 134 && i != 135) {
        EXPECT_EQ(bins[i], 0.0F) << i;
      }
    }
  }
  {
    // An explicit width of 0 gives a bin size of 0: every bin stays 0.
    TImageConverter converter(*image);
    converter.SetWindowCenter(100);
    // A window of no width leaves nothing to divide the values by, so the bins must come out as
    // plain zeros and not as infinities or NaN.
    converter.SetWindowWidth(0);
    converter.RenderHistogram();
    for (float bin : converter.HistogramBins()) EXPECT_EQ(bin, 0.0F);
  }
  {
    TImageConverter converter(*image);
    converter.SetWindowCenter(100);
    converter.SetWindowWidth(1000);
    // With factor 1 the bins span just the window: 1000 / 8 = 125 for each, starting at 100 - 500
    // = -400. The value 100 gives 500 / 125 = 4 without a fraction, so bin 4 takes all 220 pixels.
    // Bin 5 gets a share of nothing and must stay 0, although the logarithm of 0 is not finite.
    converter.SetHistogramScaleFactor(1.0);
    // The number of columns sets the number of bins, so it has to be given before the histogram is
    // rendered.
    converter.SetColumns(8);  // eight bins: low = -400, bin size 125, g = 4
    converter.RenderHistogram();
    const auto& bins = converter.HistogramBins();
    ASSERT_EQ(bins.size(), 8u);
    for (std::size_t i = 0; i < bins.size(); ++i) {
      EXPECT_EQ(bins[i], i == 4 ? static_cast<float>(std::nearbyint(std::log2(220.0) * 10000)) : 0.0F) << i;
    }
  }
}

}  // namespace
