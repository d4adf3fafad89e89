// The film creator: page geometry and its limits, the pixel module of the
// film dataset (grey and colour templates), the JPEG preview and the
// date-time text.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FPImage.h"
#include "platform/IDGenerator.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "web/jobs/DicomPrintFilmCreator.h"

namespace {

// Places solid-colour tiles on a film page through AddImage and reads the result back from the
// page itself, from the film dataset and from the JPEG preview. Template supplies the source
// dataset, and Tile and TileColour the images. Text, Integer, Pixels and Word decode a film
// dataset, and JpegSize walks the preview. The two parameterized suites cover layout and pixel
// conversion, the plain tests refusals, headers and round trips. Tests that make a film dataset
// need the process's ID generator, so their fixtures create it first.
constexpr const char* kTemplateSop = "1.2.826.0.1.3680043.9.45.1.1";
constexpr const char* kTemplateStudy = "1.2.826.0.1.3680043.9.45.1";

void Put(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  dataset.AddNewElement(tag)->AddString(value);
}

// A stored CT-like image as the page's template.
std::unique_ptr<TFileDicomDataset> Template(const std::string& photometric) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  Put(*dataset, 0x00080016, "1.2.840.10008.5.1.4.1.1.2");
  Put(*dataset, 0x00080018, kTemplateSop);
  Put(*dataset, 0x00080060, "CT");
  Put(*dataset, 0x00100010, "DOE^JANE");
  Put(*dataset, 0x00100020, "PID45");
  Put(*dataset, 0x0020000D, kTemplateStudy);
  // An empty value leaves the element out altogether, which gives the case without a photometric
  // interpretation its template.
  if (!photometric.empty()) Put(*dataset, 0x00280004, photometric);
  // Two rows match no page made here, so a film that merely copied the template's value would fail
  // the check for 13 rows.
  dataset->AddNewElement(0x00280010)->AddInteger(2);
  // The file-level UIDs and transfer syntax are held beside the data elements, so they are set as
  // well as the elements above.
  dataset->SetSOPInstanceUID(kTemplateSop);
  dataset->SetSOPClassUID("1.2.840.10008.5.1.4.1.1.2");
  dataset->SetTransferSyntax(TExplicitVRLittleEndian);
  return dataset;
}

// One colour over the whole tile lets a single probed pixel tell which tile lies there. Callers
// pass the result as a temporary that dies with the statement, so AddImage has to take what it
// needs before it returns.
std::unique_ptr<TFPMemoryImage> Tile(int width, int height, TFPColor colour) {
  auto tile = std::make_unique<TFPMemoryImage>();
  tile->SetSize(width, height);
  tile->Fill(colour);
  return tile;
}

// Tile k of a page gets a red channel of its own.
TFPColor TileColour(int k) { return {static_cast<std::uint16_t>(1000 * (k + 1)), 7, 9, 65535}; }

std::string Text(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetValueCount() > 0 ? element->GetString(0) : std::string("<none>");
}

// The value -1 stands for a missing or empty element. No expected value is negative, so an
// expected 0 still proves that the element is present.
std::int64_t Integer(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element && element->GetValueCount() > 0 ? element->GetInteger(0) : -1;
}

// Copies the bytes of the first frame, so the result does not depend on the dataset's lifetime. It
// is empty without pixel data, which is why callers assert the size before they index.
std::vector<std::uint8_t> Pixels(TDicomDataset& dataset) {
  TDataElement* element = dataset.FindElement(0x7FE00010);
  if (!element || element->GetValueCount() == 0) return {};
  TFrame frame = element->GetFrame(0);
  return {frame->begin(), frame->end()};
}

// The index counts 16-bit words, low byte first: bytes 34 12 (hex) give 0x1234. There is no range
// check, so the vector must hold at least 2 * index + 2 bytes.
std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  return static_cast<std::uint16_t>(bytes[2 * index] | bytes[2 * index + 1] << 8);
}

// Width and height from the JPEG's start-of-frame segment.
bool JpegSize(const std::string& jpeg, int& width, int& height) {
  // The first two bytes are the start-of-image marker, which has no length field, so the walk
  // begins behind it.
  std::size_t at = 2;
  // The furthest byte read below is at + 8, so this bound keeps a truncated file from being read
  // past its end.
  while (at + 9 < jpeg.size()) {
    // Plain char may be signed, and then 0xFF would read as -1 and match no marker.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[i]); };
    if (byte(at) != 0xFF) return false;
    const int marker = byte(at + 1);
    const int length = byte(at + 2) << 8 | byte(at + 3);
    // These are the baseline, extended sequential and progressive Huffman frame headers. Other
    // segments, such as tables, are stepped over.
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      // Marker, length and one precision byte come first, so the height is at offset 5 and the
      // width at 7, high byte first. A width of 1039 is stored as 04 0F: 4 * 256 + 15.
      height = byte(at + 5) << 8 | byte(at + 6);
      width = byte(at + 7) << 8 | byte(at + 8);
      return true;
    }
    // The stored length counts its own two bytes but not the two marker bytes, so a segment of
    // length 31 moves the walk on by 33.
    at += 2 + static_cast<std::size_t>(length);
  }
  return false;
}

// The film dataset takes a new instance UID from the process's generator.
class FilmCreatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateGlobalIDGenerator(); }
};

// One page layout with its expected size. The tile count is the number of AddImage calls and may
// be above or below rows times columns.
struct GeometryCase {
  std::string name;
  int rows, columns, tiles, tileWidth, tileHeight;
  int filmWidth, filmHeight;
  // Pixels to look at: x, y and the tile index whose colour lies there (-1
  // for black border or free cell).
  std::vector<std::array<int, 3>> probes;
};

// Needs no ID generator, since it reads the page and makes no film dataset.
class FilmGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(FilmGeometryTest, LaysTilesOutInReadingOrderWithBorderAndGaps) {
  const GeometryCase& c = GetParam();
  auto source = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*source);
  creator.SetRows(c.rows);
  creator.SetColumns(c.columns);
  for (int k = 0; k < c.tiles; ++k) {
    // True is expected even for a tile beyond the last cell, which adds to the count but not to
    // the picture.
    EXPECT_TRUE(creator.AddImage(*Tile(c.tileWidth, c.tileHeight, TileColour(k))));
  }
  EXPECT_EQ(creator.ImageCount(), c.tiles);
  // Asserted rather than expected, because the probes make sense only on a page of the right size.
  ASSERT_EQ(creator.Film().Width(), c.filmWidth);
  ASSERT_EQ(creator.Film().Height(), c.filmHeight);
  for (const auto& [x, y, k] : c.probes) {
    SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(creator.Film().GetColor(x, y), k < 0 ? TFPColor{} : TileColour(k));
  }
}

// With 4 x 3 tiles in 2 x 2 cells, columns start at x 5 and 5 + 4 + 5 = 14, rows at y 5 and 5 + 3
// + 5 = 13. The page is 5 + 4 + 5 + 4 + 5 = 23 wide and 5 + 3 + 5 + 3 + 5 = 21 high, and tile 3
// ends at 17,15.
INSTANTIATE_TEST_SUITE_P(
    Pages, FilmGeometryTest,
    ::testing::Values(
        // A single cell has neither border nor gaps.
        GeometryCase{"OneByOne", 1, 1, 1, 512, 512, 512, 512, {{0, 0, 0}, {511, 511, 0}}},
        // 5 + 512 + 5 + 512 + 5 across; the second tile starts at x 522.
        GeometryCase{"OneByTwo",
                     1,
                     2,
                     2,
                     512,
                     512,
                     1039,
                     522,
                     {{4, 5, -1},
                      {5, 5, 0},
                      {516, 5, 0},
                      {517, 5, -1},
                      {521, 5, -1},
                      {522, 5, 1},
                      {1033, 516, 1},
                      {1034, 516, -1},
                      {522, 517, -1}}},
        // The fifth tile is counted and not drawn; cell 3 holds tile 3.
        GeometryCase{"TwoByTwoWithFiveTiles",
                     2,
                     2,
                     5,
                     4,
                     3,
                     23,
                     21,
                     {{5, 5, 0}, {14, 5, 1}, {5, 13, 2}, {14, 13, 3}, {17, 15, 3}, {18, 15, -1}, {0, 0, -1}}},
        // Two tiles on a 2 x 2 page: the free cells stay black.
        GeometryCase{"TwoByTwoWithTwoTiles", 2, 2, 2, 4, 3, 23, 21, {{14, 5, 1}, {5, 13, -1}, {14, 13, -1}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FilmCreatorTest, RefusesTilesOfAnotherSizeAndKeepsThePage) {
  auto source = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*source);
  creator.SetColumns(2);
  // The first tile fixes the size that later tiles of the page must have.
  creator.AddImage(*Tile(512, 512, TileColour(0)));
  // One size is a pixel too narrow and the other a pixel too tall, so both dimensions are compared
  // on their own.
  for (auto [width, height] : {std::pair{511, 512}, std::pair{512, 513}}) {
    try {
      creator.AddImage(*Tile(width, height, TileColour(1)));
      ADD_FAILURE() << "no exception for " << width << "x" << height;
    } catch (const EFilmCreatorException& e) {
      EXPECT_STREQ(e.what(), "Wrong image dimensions.");
    }
  }
  EXPECT_EQ(creator.ImageCount(), 1);
  // The second cell starts at 5 + 512 + 5 = 522. It is still black, so the refused tiles were
  // turned away before anything was drawn.
  EXPECT_EQ(creator.Film().GetColor(522, 5), TFPColor{});
  // Still usable: a tile of the right size takes the next cell.
  creator.AddImage(*Tile(512, 512, TileColour(1)));
  EXPECT_EQ(creator.Film().GetColor(522, 5), TileColour(1));
}

TEST_F(FilmCreatorTest, RefusesAPageTooLargeOrWithoutCellsBeforeAllocatingIt) {
  auto source = Template("MONOCHROME2");
  struct Case {
    std::string name;
    int rows, columns, tileSize;
    std::string message;
  };
  // The 4 x 4 page would be 4 * 2048 + 5 * 5 = 8217 pixels square, and the 1 x 40 page 40 * 2048 +
  // 41 * 5 = 82125 wide.
  for (const Case& c : {Case{"4x4 of 2048", 4, 4, 2048, "Film page too large."},
                        Case{"1x40 of 2048", 1, 40, 2048, "Film page too large."},
                        Case{"no rows", 0, 2, 16, "Film rows and columns must be at least 1."},
                        Case{"negative columns", 2, -1, 16, "Film rows and columns must be at least 1."}}) {
    SCOPED_TRACE(c.name);
    TDicomPrintFilmCreator creator(*source);
    // The setters accept any number here; the refusal comes from AddImage, which is the call
    // inside the try block.
    creator.SetRows(c.rows);
    creator.SetColumns(c.columns);
    // An 8-bit tile keeps the test's own memory small.
    TFP8BitMemoryImage tile;
    tile.SetSize(c.tileSize, c.tileSize);
    try {
      creator.AddImage(tile);
      ADD_FAILURE() << "no exception";
    } catch (const EFilmCreatorException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(creator.ImageCount(), 0);
    EXPECT_EQ(creator.Film().Width(), 0);
    EXPECT_EQ(creator.Film().Height(), 0);
  }
}

TEST_F(FilmCreatorTest, CopiesEightBitTilesAsTheirChannelTimes256) {
  auto source = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*source);
  TFP8BitMemoryImage tile;
  tile.SetSize(3, 2);
  tile.SetColor(2, 1, {65535, 32768, 256, 65535});
  creator.AddImage(tile);
  // A channel keeps its high byte and gets a zero low byte: 65535 becomes 255 * 256 = 65280, while
  // 32768 and 256 are multiples of 256 and stay. The same holds for alpha. A single cell has no
  // border, so tile and page coordinates agree.
  EXPECT_EQ(creator.Film().GetColor(2, 1), (TFPColor{65280, 32768, 256, 65280}));
  EXPECT_EQ(creator.Film().GetColor(0, 0), TFPColor{});
}

TEST_F(FilmCreatorTest, APageWithoutTilesHasNoOutputs) {
  auto source = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*source);
  // Both outputs are null before the first tile, without an exception, so callers have to test the
  // pointer.
  EXPECT_EQ(creator.CreateFilmDataset(), nullptr);
  EXPECT_EQ(creator.CreateJpegPreview(), nullptr);
}

struct PixelCase {
  std::string name;
  std::string photometric;  // of the template
  TFPColor tile;
  bool colour;
  // Holds one 12-bit value for a grey film, or red, green and blue bytes for a colour one.
  std::vector<int> firstPixel;  // the tile's pixel in the film dataset
};

class FilmPixelTest : public ::testing::TestWithParam<PixelCase> {
 protected:
  // Repeated from the other fixture because a test filter may run this suite alone.
  static void SetUpTestSuite() { CreateGlobalIDGenerator(); }
};

TEST_P(FilmPixelTest, WritesThePixelModuleTheTemplateAsksFor) {
  const PixelCase& c = GetParam();
  auto source = Template(c.photometric);
  TDicomPrintFilmCreator creator(*source);
  creator.SetColumns(2);
  creator.AddImage(*Tile(4, 3, c.tile));
  auto film = creator.CreateFilmDataset();
  ASSERT_NE(film, nullptr);
  // One row of two cells with 4 x 3 tiles gives 5 + 3 + 5 = 13 rows and 5 + 4 + 5 + 4 + 5 = 23
  // columns. The second cell stays free.
  EXPECT_EQ(Integer(*film, 0x00280010), 13);
  EXPECT_EQ(Integer(*film, 0x00280011), 23);
  const std::vector<std::uint8_t> bytes = Pixels(*film);
  // Pixels run row by row, so row 5, column 5 is pixel 5 * 23 + 5 = 120.
  const std::size_t first = 5 * 23 + 5;  // the first tile's top-left pixel
  if (c.colour) {
    EXPECT_EQ(Text(*film, 0x00280004), "RGB");
    EXPECT_EQ(Integer(*film, 0x00280002), 3);
    EXPECT_EQ(Integer(*film, 0x00280100), 8);
    EXPECT_EQ(Integer(*film, 0x00280101), 8);
    EXPECT_EQ(Integer(*film, 0x00280102), 7);
    EXPECT_EQ(film->FindElement(0x00280006), nullptr);
    ASSERT_EQ(bytes.size(), 23u * 13 * 3);
    // Samples are interleaved, so pixel 120 occupies bytes 360 to 362. The extra parentheses keep
    // the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ((std::vector<int>{bytes[3 * first], bytes[3 * first + 1], bytes[3 * first + 2]}), c.firstPixel);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2]}), (std::vector<int>{0, 0, 0}));
  } else {
    EXPECT_EQ(Text(*film, 0x00280004), "MONOCHROME2");
    EXPECT_EQ(Integer(*film, 0x00280002), 1);
    // Twelve bits are stored in a 16-bit word, with the highest at position 11.
    EXPECT_EQ(Integer(*film, 0x00280100), 16);
    EXPECT_EQ(Integer(*film, 0x00280101), 12);
    EXPECT_EQ(Integer(*film, 0x00280102), 11);
    EXPECT_EQ(Integer(*film, 0x00280103), 0);
    // A window of centre 2048 and width 4096 spans the stored range 0 to 4095, and intercept 0
    // with slope 1 leaves the values as they are.
    EXPECT_EQ(Text(*film, 0x00281050), "2048");
    EXPECT_EQ(Text(*film, 0x00281051), "4096");
    EXPECT_EQ(Text(*film, 0x00281052), "0");
    EXPECT_EQ(Text(*film, 0x00281053), "1");
    ASSERT_EQ(bytes.size(), 23u * 13 * 2);
    EXPECT_EQ(std::vector<int>{Word(bytes, first)}, c.firstPixel);
    EXPECT_EQ(Word(bytes, 0), 0);            // border
    EXPECT_EQ(Word(bytes, 5 * 23 + 14), 0);  // the free cell
    EXPECT_EQ(Word(bytes, 23 * 13 - 1), 0);  // last border pixel
  }
}

// Grey takes the red channel shifted right by 4: 65535 gives 4095 and 0x1234 gives 0x123. Colour
// takes the high byte of each channel, so 0x12FF gives 0x12 and 0x00FF gives 0. A MONOCHROME1
// template still yields a MONOCHROME2 film.
INSTANTIATE_TEST_SUITE_P(
    Conversions, FilmPixelTest,
    ::testing::Values(
        PixelCase{"GreyRedFull", "MONOCHROME2", {65535, 0, 0, 65535}, false, {4095}},
        PixelCase{"GreyIgnoresGreenAndBlue", "MONOCHROME2", {0, 65535, 65535, 65535}, false, {0}},
        PixelCase{"GreyRedShiftedBy4", "MONOCHROME1", {0x1234, 0, 0, 0}, false, {0x123}},
        PixelCase{"NoPhotometricIsGrey", "", {65535, 0, 0, 65535}, false, {4095}},
        PixelCase{"RgbHighBytes", "RGB", {0x12FF, 0x3400, 0xFFFF, 65535}, true, {0x12, 0x34, 0xFF}},
        PixelCase{"LowerCaseRgbIsColour", "rgb", {0x8000, 0x0100, 0x00FF, 0}, true, {0x80, 0x01, 0x00}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FilmCreatorTest, FilmDatasetIsASecondaryCaptureOfTheTemplatesPatientAndStudy) {
  auto source = Template("MONOCHROME2");
  source->AddNewElement(0x00280030)->AddFloat(0.5);  // a pixel module element is not carried
  TDicomPrintFilmCreator creator(*source);
  creator.AddImage(*Tile(6, 4, TileColour(0)));
  const double before = platform::NowLocalDayCount();
  auto film = creator.CreateFilmDataset();
  ASSERT_NE(film, nullptr);
  EXPECT_EQ(Text(*film, 0x00100010), "DOE^JANE");
  EXPECT_EQ(Text(*film, 0x00100020), "PID45");
  EXPECT_EQ(Text(*film, 0x0020000D), kTemplateStudy);
  EXPECT_EQ(Text(*film, 0x00080060), "CT");
  EXPECT_EQ(Text(*film, 0x00080064), "SYN");
  EXPECT_EQ(Text(*film, 0x00080016), "1.2.840.10008.5.1.4.1.1.7");
  EXPECT_EQ(film->SOPClassUID(), "1.2.840.10008.5.1.4.1.1.7");
  EXPECT_NE(Text(*film, 0x00080018), kTemplateSop);
  // The file-level UID and the data element must name the same new instance.
  EXPECT_EQ(film->SOPInstanceUID(), Text(*film, 0x00080018));
  EXPECT_EQ(film->TransferSyntax(), TExplicitVRLittleEndian);
  EXPECT_EQ(film->FindElement(0x00280030), nullptr);
  ASSERT_NE(film->FindElement(0x00181012), nullptr);
  EXPECT_EQ(film->FindElement(0x00181012)->GetValueRep(), VR_DA);
  EXPECT_EQ(film->FindElement(0x00181014)->GetValueRep(), VR_TM);
  // Day counts are in days, so the tolerance is one hour. Except near midnight, a bare date would
  // miss it, so the time of day has to be included.
  EXPECT_NEAR(film->FindElement(0x00181012)->GetDateTime(0), before, 1.0 / 24);
  // Each output is a new dataset with its own instance UID.
  EXPECT_NE(creator.CreateFilmDataset()->SOPInstanceUID(), film->SOPInstanceUID());

  // The written file reads back with the page's pixels.
  TMemoryStream stream;
  film->SaveFileToStream(stream);
  // Saving leaves the stream positioned behind the written bytes, so it is rewound before loading.
  stream.SetPosition(0);
  TFileDicomDataset read;
  read.LoadFileFromStream(stream);
  EXPECT_EQ(read.Status(), 0) << read.ErrorText();
  EXPECT_EQ(read.SOPClassUID(), "1.2.840.10008.5.1.4.1.1.7");
  const std::vector<std::uint8_t> bytes = Pixels(read);
  // A single cell has no border, which leaves 6 * 4 pixels of two bytes; the first is 1000 >> 4 =
  // 62.
  ASSERT_EQ(bytes.size(), 6u * 4 * 2);
  EXPECT_EQ(Word(bytes, 0), 1000 >> 4);
}

TEST_F(FilmCreatorTest, JpegPreviewHasThePageSize) {
  auto source = Template("MONOCHROME2");
  TDicomPrintFilmCreator creator(*source);
  creator.SetColumns(2);
  creator.AddImage(*Tile(512, 512, TileColour(0)));
  creator.AddImage(*Tile(512, 512, TileColour(1)));
  auto jpeg = creator.CreateJpegPreview();
  ASSERT_NE(jpeg, nullptr);
  // The stream comes back rewound, so a caller can read it straight away.
  EXPECT_EQ(jpeg->GetPosition(), 0);
  std::string bytes(static_cast<std::size_t>(jpeg->GetSize()), '\0');
  jpeg->Read(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
  int width = 0, height = 0;
  ASSERT_TRUE(JpegSize(bytes, width, height));
  EXPECT_EQ(width, 1039);
  EXPECT_EQ(height, 522);
}

TEST(FormatDicomDateTimeTest, WritesDateTimeOrBoth) {
  // Days count from 1899-12-30, as the zero case below shows. The time is 28800 + 300 + 9 = 29109
  // seconds as a fraction of a day.
  const double day = static_cast<double>(platform::CivilToDays(2024, 3, 15));
  const double time = (8 * 3600 + 5 * 60 + 9) / 86400.0;
  struct Case {
    std::string name;
    double value;
    std::string text;
  } cases[] = {
      {"midnight gives the date alone", day, "20240315"},
      {"a time alone", time, "08:05:09"},
      {"date and time", day + time, "20240315 08:05:09"},
      {"zero is the epoch's date", 0.0, "18991230"},
      {"fractions of a second are cut", day + time + 0.9 / 86400, "20240315 08:05:09"},
      {"one second before midnight", day + 86399.0 / 86400, "20240315 23:59:59"},
  };
  // A whole number prints as a date, a fraction below one as a time and other values as both. Sums
  // such as day + time may fall slightly short of a whole second in binary, and the text must
  // still show that second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatDicomDateTime(c.value), c.text);
  }
}

}  // namespace
