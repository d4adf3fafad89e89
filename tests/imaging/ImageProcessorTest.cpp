// The grey-scale pipeline: modality, VOI and MONOCHROME1 inversion, default
// windows, the mends to it, and a second opinion from DCMTK's dcm2pnm.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ImagingTestSupport.h"
#include "dicom/data/DataElements.h"
#include "imaging/DicomImageProcessor.h"
#include "support/RequireTool.h"
#include "support/Shell.h"

using namespace imagingtest;

namespace {

// Maps a 12-bit value onto the 16-bit display range, so 0 stays 0 and 4095 becomes 65535. The
// result goes to the nearest whole number: 3 gives 48.01 and so 48, 100 gives 1600.
int Scaled12(int v) { return static_cast<int>(std::lrint(v * 65535.0 / 4095.0)); }

// Follows one row of a CT image through three modes of GetGreyRow: 0 gives stored values, 1 the
// values after the rescale, 3 the display values from 0 to 65535.
TEST(ImageProcessor, CTWindowAfterRescale) {
  SKIP_WITHOUT_PYDICOM();
  auto image = LoadFixture("ct");
  TDicomImageProcessor processor(*image);
  EXPECT_EQ(processor.WindowMode(), TDicomImageProcessor::kImageWindow);
  EXPECT_EQ(processor.WindowCenter(), 40);
  EXPECT_EQ(processor.WindowWidth(), 400);
  // Stored 1064, 865, 864, 1263, 2047, -2048; rescale -1024; lower -160,
  // upper 239.
  const std::int32_t* row = processor.GetGreyRow(0, 0, 0);
  EXPECT_EQ(std::vector<int>(row, row + 6), (std::vector<int>{1064, 865, 864, 1263, 2047, -2048}));
  row = processor.GetGreyRow(0, 0, 1);
  // The rescale adds -1024 to the stored value: 1064 becomes 40 and -2048 becomes -3072. The
  // result may be negative, so the row has to be signed.
  EXPECT_EQ(std::vector<int>(row, row + 6), (std::vector<int>{40, -159, -160, 239, 1023, -3072}));
  row = processor.GetGreyRow(0, 0, 3);
  // The ramp is ((x - 39.5) / 399 + 0.5) * 65535. The value 40 gives 32849.6, rounded to 32850,
  // and -159 gives 164.2, rounded to 164. At -160 the ramp reaches 0, at 239 it reaches 65535, and
  // values outside are clamped to these ends.
  EXPECT_EQ(std::vector<int>(row, row + 6), (std::vector<int>{32850, 164, 0, 65535, 65535, 0}));
  // Other modes leave the buffer as it was.
  EXPECT_EQ(processor.GetGreyRow(0, 1, 7)[0], 32850);
  // Asking a grey image for colour yields null, while a row index past the image throws. Callers
  // have to handle the two differently.
  EXPECT_EQ(processor.GetColourRow(0, 0), nullptr);
  EXPECT_THROW(processor.GetGreyRow(0, 512, 3), EDicomImageException);
}

// Pins how the processor picks a window when the test sets none. A range derived from the bit
// depth and a window stored in the image both report mode 2; one derived from the smallest and
// largest pixel values reports mode 3.
TEST(ImageProcessor, DefaultWindows) {
  struct TCase {
    const char* name;
    TDatasetBuilder builder;
    int mode, centre, width;
  };
  std::vector<TCase> cases;
  cases.push_back({"12-bit unsigned", {}, 2, 2048, 4096});
  cases.back().builder.Grey(2, 2, 16, 12, 11, 0);
  cases.push_back({"signed 16-bit", {}, 2, 0, 65536});
  cases.back().builder.Grey(2, 2, 16, 16, 15, 1);
  // The default centre is moved by the rescale: the middle of 0 .. 4095 is 2048, less 1024 is
  // 1024. The slope is 1, so the width stays 4096.
  cases.push_back({"rescaled 12-bit unsigned", {}, 2, 2048 - 1024, 4096});
  cases.back().builder.Grey(2, 2, 16, 12, 11, 0).Floats(0x00281052, {-1024}).Floats(0x00281053, {1});
  // The width is the difference 4095 - 0, not the count of values, and the centre 2047.5 is cut to
  // 2047. The bit-depth default for the same pixels would be 2048 and 4096.
  cases.push_back({"smallest and largest", {}, 3, 2047, 4095});
  cases.back().builder.Grey(2, 2, 16, 12, 11, 0).Ints(0x00280106, {0}).Ints(0x00280107, {4095});
  // 40.4 rounds to 40, and 400.5 lies midway and goes to the even 400. The second width, 10, is
  // there to show that the first of several stored values is used.
  cases.push_back({"stored window rounded, ties to even", {}, 2, 40, 400});
  cases.back().builder.Grey(2, 2, 16, 12, 11, 0).Floats(0x00281050, {40.4}).Floats(0x00281051, {400.5, 10});
  // The cases are taken by mutable reference because Image() moves the dataset out of the builder.
  // A case can therefore be rendered once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.builder.Pixels(Words({0, 1, 2, 3})).Image();
    TDicomImageProcessor processor(*image);
    EXPECT_EQ(processor.WindowMode(), c.mode);
    EXPECT_EQ(processor.WindowCenter(), c.centre);
    EXPECT_EQ(processor.WindowWidth(), c.width);
  }
}

TEST(ImageProcessor, LUTFixtures) {
  SKIP_WITHOUT_PYDICOM();
  {
    SCOPED_TRACE("VOI LUT of 12 bits renders over the full range");
    auto image = LoadFixture("voi_lut");
    TDicomImageProcessor processor(*image);
    EXPECT_EQ(processor.WindowMode(), TDicomImageProcessor::kVOILUT);
    // The default window spans the 12-bit output of the VOI LUT, 4096 values around 2048.
    EXPECT_EQ(processor.WindowWidth(), 4096);
    EXPECT_EQ(processor.WindowCenter(), 2048);
    // Row 21 holds stored (i * 3) % 4096 for i = 1344 ..: 4032, 4035, ...;
    // pixel 1365 of the image is 4095.
    const std::int32_t* row = processor.GetGreyRow(0, 1365 / 64, 3);
    EXPECT_EQ(row[1365 % 64], 65535);
    EXPECT_EQ(processor.BitsStored(), 12);
    row = processor.GetGreyRow(0, 0, 3);
    EXPECT_EQ(row[0], 0);
    // Stored 3 must come out as 48. A result of 3 would mean that the LUT's 12-bit output had not
    // been spread over 16 bits.
    EXPECT_EQ(row[1], Scaled12(3));
  }
  {
    SCOPED_TRACE("MONOCHROME1 with a 12-bit VOI LUT is inverted over the full range");
    auto image = LoadFixture("voi_lut_mono1");
    TDicomImageProcessor processor(*image);
    // This is the pixel that gives 65535 in the uninverted fixture; here it must be 0, and the
    // first pixel goes the other way. Inverting within 12 bits would leave both far from these
    // ends.
    EXPECT_EQ(processor.GetGreyRow(0, 1365 / 64, 3)[1365 % 64], 0);
    EXPECT_EQ(processor.GetGreyRow(0, 0, 3)[0], 65535);
  }
  {
    SCOPED_TRACE("modality LUT: the default window follows the LUT's range");
    auto image = LoadFixture("modality_lut");
    EXPECT_EQ(image->ModalityLUT().Kind, TDicomImageModalityLUT::kModalityLUT);
    EXPECT_EQ(image->ModalityLUT().Type, "HU");
    TDicomImageProcessor processor(*image);
    // The row is fetched before the window and the bit depth are looked at, so the checks below
    // see the state that rendering leaves behind.
    const std::int32_t* row = processor.GetGreyRow(0, 1, 1);
    EXPECT_EQ(row[0], 160);  // stored 16 times 10
    EXPECT_EQ(processor.BitsStored(), 12);
    EXPECT_EQ(processor.WindowWidth(), 4096);
    EXPECT_EQ(processor.WindowCenter(), 2048);
  }
  {
    SCOPED_TRACE("modality LUT keeps a window set through the setters");
    auto image = LoadFixture("modality_lut");
    TDicomImageProcessor processor(*image);
    // The setters have to switch the mode to an explicit window, and rendering through the
    // modality LUT must not put its own default, 2048 and 4096, in place of these values.
    processor.SetWindowCenter(1000);
    processor.SetWindowWidth(501);
    const std::int32_t* row = processor.GetGreyRow(0, 0, 3);
    EXPECT_EQ(processor.WindowMode(), TDicomImageProcessor::kExplicitWindow);
    EXPECT_EQ(processor.WindowCenter(), 1000);
    EXPECT_EQ(processor.WindowWidth(), 501);
    // Values 0 .. 150 (stored 0 .. 15) lie below the window's lower bound 750.
    EXPECT_EQ(row[15], 0);
    // Column 4 holds stored 100, which the LUT turns into 1000. With centre 1000 and width 501 the
    // ramp gives (0.5 / 500 + 0.5) * 65535 = 32833.04.
    row = processor.GetGreyRow(0, 6, 3);                 // stored 96 .. 111: 960 .. 1110
    EXPECT_EQ(row[4], 32833);                            // 1000: ((x - (c - 0.5)) / (w - 1) + 0.5) * 65535
    EXPECT_EQ(processor.GetGreyRow(0, 8, 3)[0], 65535);  // 1280 is above the upper bound 1249
  }
  {
    SCOPED_TRACE("presentation LUT: no window step");
    auto image = LoadFixture("presentation_lut");
    TDicomImageProcessor processor(*image);
    EXPECT_EQ(processor.WindowMode(), TDicomImageProcessor::kNoVOI);
    EXPECT_EQ(processor.GetGreyRow(0, 3, 3)[3], 15);
  }
  {
    SCOPED_TRACE("LUT descriptors claiming more entries than data");
    auto image = LoadFixture("bad_lut_short");
    // The table is marked invalid but still used: its lookups are limited to the 10 entries that
    // are really there, whatever count the descriptor claims.
    EXPECT_EQ(image->VOILUT().GetLUT(0)->Invalid, 1);
    EXPECT_EQ(image->VOILUT().GetLUT(0)->UsableEntries(), 10);
    TDicomImageProcessor processor(*image);
    // The modality LUT maps everything to 7; the VOI LUT's entry 7 is 7.
    EXPECT_EQ(processor.GetGreyRow(0, 0, 3)[3], Scaled12(7));
    // Mode 1 stops after the modality LUT and shows the plain 7. In mode 3 the same 7 has passed
    // the VOI LUT and been scaled to 112.
    EXPECT_EQ(processor.GetGreyRow(0, 0, 1)[3], 7);
  }
}

// Checks the VOI functions with a LUT that changes nothing, so the expected numbers come from the
// function and the scaling alone. The sigmoid is 65535 / (1 + exp(-4 * (x - centre) / width)): at
// its centre that is 32767.5, rounded to 32768, and at 0 and 4095 it is so flat that rounding
// gives the ends of the range.
TEST(ImageProcessor, WindowFunctions) {
  struct TCase {
    const char* name;
    std::string function;
    int centre, width;
    std::vector<int> stored, expected;
  };
  // A 12-bit VOI LUT that is the identity, with a stored window.
  const TCase cases[] = {
      {"sigmoid", "SIGMOID", 2048, 256, {0, 2048, 4095}, {0, 32768, 65535}},
      {"sigmoid of width 0 is a step", "SIGMOID", 100, 0, {99, 100, 101}, {0, 0, 65535}},
      {"linear LUT", "LINEAR", 0, 0, {0, 100, 4095}, {0, Scaled12(100), 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDatasetBuilder b;
    // The image is one row with a column per stored value, so the row read back lines up with the
    // expected list index by index.
    b.Grey(1, static_cast<int>(c.stored.size()), 16, 12, 11, 0).Pixels(Words(c.stored));
    b.Text(0x00281056, c.function)
        .Floats(0x00281050, {double(c.centre)})
        .Floats(0x00281051, {double(c.width)});
    auto ds = b.Take();
    // The LUT sequence is put together by hand, since the builder's setters write flat elements.
    // The item is filled before it is moved into the sequence.
    auto item = std::make_unique<TDicomDataset>();
    TDataElement* descriptor = item->AddNewElement(0x00283002);
    // The order is fixed by DICOM: number of entries, first mapped value, bits per entry. Here
    // 4096 entries start at 0 with 12 bits, so entry v serves stored value v.
    for (int v : {4096, 0, 12}) descriptor->AddInteger(v);
    TDataElement* data = item->AddNewElement(0x00283006);
    for (int v = 0; v < 4096; ++v) data->AddInteger(v);
    ds->AddNewElement(0x00283010)->AddItem(std::move(item));
    TDicomImage image(std::move(ds));
    TDicomImageProcessor processor(image);
    const std::int32_t* row = processor.GetGreyRow(0, 0, 3);
    EXPECT_EQ(std::vector<int>(row, row + c.expected.size()), c.expected);
  }

  // An explicit narrow window: a step at the centre.
  auto image = TDatasetBuilder().Grey(1, 3, 16, 12, 11, 0).Pixels(Words({9, 10, 11})).Image();
  TDicomImageProcessor processor(*image);
  processor.SetWindowCenter(10);
  // With width 1 the ramp's divisor, width - 1, is 0, so this window cannot be computed by the
  // ordinary formula.
  processor.SetWindowWidth(1);
  const std::int32_t* row = processor.GetGreyRow(0, 0, 3);
  EXPECT_EQ(std::vector<int>(row, row + 3), (std::vector<int>{0, 0, 65535}));
}

// Checks how the three descriptor values are read when they are at the edge of what 16 bits can
// hold or do not fit the four data entries supplied.
TEST(ImageLUT, Descriptors) {
  struct TCase {
    const char* name;
    std::vector<std::int64_t> descriptor;
    int pixelRepresentation;
    int entries, firstMapped, invalid;
  };
  // A 16-bit field cannot hold 65536, so DICOM writes it as 0; that case is also invalid because
  // four entries of data follow. 0xFFFF as first mapped value is -1 for signed pixels and 65535
  // for unsigned ones, which is why Load needs the pixel representation.
  const TCase cases[] = {
      {"0 entries means 65536", {0, 0, 16}, 0, 65536, 0, 1},
      {"signed first mapped value", {4, 0xFFFF, 16}, 1, 4, -1, 0},
      {"unsigned first mapped value", {4, 0xFFFF, 16}, 0, 4, 65535, 0},
      {"two values are no descriptor", {4, 0}, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset item;
    TDataElement* descriptor = item.AddNewElement(0x00283002);
    for (auto v : c.descriptor) descriptor->AddInteger(v);
    TDataElement* data = item.AddNewElement(0x00283006);
    for (int v : {10, 20, 30, 40}) data->AddInteger(v);
    TDicomImageLUT lut;
    lut.Load(item, c.pixelRepresentation);
    EXPECT_EQ(lut.NumberOfEntries, c.entries);
    EXPECT_EQ(lut.FirstMappedValue, c.firstMapped);
    EXPECT_EQ(lut.Invalid, c.invalid);
    // With a first mapped value of -1, looking up -6 gives 10, looking up 1 reaches index 2 and
    // gives 30, and 99 runs off the end and gives 40. The other cases do not have a table of
    // matching length to look in.
    if (c.entries == 4) {
      // Below the first mapped value the first entry, beyond the table the last.
      EXPECT_EQ(lut.Lookup(c.firstMapped - 5), 10);
      EXPECT_EQ(lut.Lookup(c.firstMapped + 2), 30);
      EXPECT_EQ(lut.Lookup(c.firstMapped + 100), 40);
    }
  }
  TDicomImageLUT empty;
  EXPECT_EQ(empty.Lookup(1234), 1234);  // a table without entries changes nothing
}

// A frame that could not be decoded still yields a row, and the error is read from the frame's
// status. Null is kept for a row of the wrong kind, such as a grey row of a colour image.
TEST(ImageProcessor, FailedImagesProduceNothing) {
  SKIP_WITHOUT_PYDICOM();
  auto image = LoadFixture("truncated");
  TDicomImageProcessor processor(*image);
  const std::int32_t* row = processor.GetGreyRow(0, 0, 3);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row[0], 0);  // the zero-filled buffer, untouched
  EXPECT_EQ(image->FrameStatus(0), disUnsufficiantRawData);

  auto colour = LoadFixture("rgb8");
  TDicomImageProcessor colourProcessor(*colour);
  EXPECT_EQ(colourProcessor.GetGreyRow(0, 0, 3), nullptr);
  // 65280 is 255 * 256: an 8-bit sample sits in the high byte of the 16-bit colour value and the
  // low byte stays 0, so full red is not 65535 here.
  EXPECT_EQ(colourProcessor.GetColourRow(0, 0)[0].Red, 65280);
}

// Our mode-3 and colour rows against dcm2pnm's rendering of the same files.
TEST(ImageProcessor, SecondOpinionFromDcm2pnm) {
  SKIP_WITHOUT_PYDICOM();
  if (testsupport::Shell("command -v dcm2pnm").status != 0) VR_TOOL_MISSING("DCMTK is not installed");
  struct TCase {
    const char* fixture;
    const char* window;  // centre and width for both, or empty for the defaults
    int tolerance;
  };
  // The tolerance is the largest difference accepted from the compare script, 1 for the grey
  // fixtures and 2 for the colour ones. The two programs may round differently, so equality is not
  // asked for.
  const TCase cases[] = {
      {"ct", "40 400", 1},    {"mono1", "40 400", 1}, {"rgb8", "", 2},
      {"rgb8_planar", "", 2}, {"ybr_full", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string file = Fixture(c.fixture);
    const std::string window = c.window;
    const std::string ours = FixtureFolder() + c.fixture + ".ours.pnm";
    const std::string theirs = FixtureFolder() + c.fixture + ".dcmtk.pnm";
    auto run = testsupport::Shell(std::string(VR_IMAGING_PROBE) + " " + file + " --pnm " + ours +
                                  (window.empty() ? "" : " --set-window " + window));
    ASSERT_EQ(run.status, 0) << run.output;
    // Both programs must get the same window, or the comparison would measure the window and not
    // the rendering. An empty window leaves out the option on both sides.
    const std::string options = window.empty() ? "" : "+Ww " + window;
    auto dcmtk = testsupport::Shell("dcm2pnm " + options + " " + file + " " + theirs);
    ASSERT_EQ(dcmtk.status, 0) << dcmtk.output;
    auto compare =
        testsupport::Shell(std::string("/usr/bin/python3 ") + VR_IMAGING_COMPARE + " " + ours + " " + theirs);
    // The status is checked first because std::stoi throws on output that does not start with a
    // number, which would hide the script's own message.
    ASSERT_EQ(compare.status, 0) << compare.output;
    EXPECT_LE(std::stoi(compare.output), c.tolerance);
  }
}

// Runs the command-line probe on the CT fixture and expects the same window and first row as the
// processor gives when called directly.
TEST(ImagingProbe, PrintsWindowAndRows) {
  SKIP_WITHOUT_PYDICOM();
  auto run = testsupport::Shell(std::string(VR_IMAGING_PROBE) + " " + Fixture("ct") + " --window --rows 3");
  ASSERT_EQ(run.status, 0) << run.output;
  // The line break after 40 keeps a centre of 400 from matching. In the row check below, the space
  // after the last 0 does the same for longer numbers.
  EXPECT_NE(run.output.find("WindowCenter: 40\n"), std::string::npos) << run.output.substr(0, 600);
  EXPECT_NE(run.output.find("WindowWidth: 400\n"), std::string::npos);
  EXPECT_NE(run.output.find("Row 0: 32850 164 0 65535 65535 0 "), std::string::npos);
  EXPECT_NE(run.output.find("Status: 0 OK"), std::string::npos);
}

}  // namespace

namespace {

// A LUT sequence of one item (descriptor and data) for the modality or VOI
// LUT.
void AddLUT(TDicomDataset& dataset, std::uint32_t sequence, int entries, int first, int bits,
            int (*value)(int)) {
  auto item = std::make_unique<TDicomDataset>();
  TDataElement* descriptor = item->AddNewElement(0x00283002);
  for (int v : {entries, first, bits}) descriptor->AddInteger(v);
  TDataElement* data = item->AddNewElement(0x00283006);
  // The function gets the table index, not the stored value. With a first mapped value of 500,
  // value(0) is what stored 500 turns into.
  for (int i = 0; i < entries; ++i) data->AddInteger(value(i));
  // The type belongs to a modality LUT; a VOI LUT item goes without it.
  if (sequence == 0x00283000) item->AddNewElement(0x00283004)->AddString("HU");
  dataset.AddNewElement(sequence)->AddItem(std::move(item));
}

}  // namespace

// A frame with several pixels per possible stored value is rendered through
// a table of display values; every row must equal the same row of a
// one-row image, which is too small for the table and goes through the
// transforms pixel by pixel.
TEST(ImageProcessor, DisplayTableGivesTheRowsOfTheTransforms) {
  // A case changes the rendering in two places: attributes edits the dataset before the image is
  // built from it, window acts on the finished processor. Both must be applied alike to the whole
  // image and to the one-row images, or the rows are not comparable.
  struct TCase {
    const char* name;
    int bits, signedness;
    const char* photometric;
    std::function<void(TDicomDataset&)> attributes;
    std::function<void(TDicomImageProcessor&)> window;
  };
  auto none = [](TDicomDataset&) {};
  auto stored = [](TDicomImageProcessor&) {};
  auto floats = [](TDicomDataset& d, std::uint32_t tag, double v) { d.AddNewElement(tag)->AddFloat(v); };
  const TCase cases[] = {
      {"CT: rescale and stored window", 12, 0, "MONOCHROME2",
       [&](TDicomDataset& d) {
         floats(d, 0x00281052, -1024);
         floats(d, 0x00281053, 1);
         floats(d, 0x00281050, 40);
         floats(d, 0x00281051, 400);
       },
       stored},
      {"signed 12-bit, explicit window", 12, 1, "MONOCHROME2", none,
       [](TDicomImageProcessor& p) {
         p.SetWindowCenter(-300);
         p.SetWindowWidth(1501);
       }},
      {"MONOCHROME1, fractional rescale", 12, 0, "MONOCHROME1",
       [&](TDicomDataset& d) {
         floats(d, 0x00281052, 0.3);
         floats(d, 0x00281053, 2.5);
       },
       stored},
      {"window of width 1", 12, 0, "MONOCHROME2", none,
       [](TDicomImageProcessor& p) {
         p.SetWindowCenter(2000);
         p.SetWindowWidth(1);
       }},
      {"sigmoid VOI LUT", 12, 0, "MONOCHROME2",
       [&](TDicomDataset& d) {
         d.AddNewElement(0x00281056)->AddString("SIGMOID");
         floats(d, 0x00281050, 1800);
         floats(d, 0x00281051, 700);
         AddLUT(d, 0x00283010, 4096, 0, 12, [](int i) { return (i * 7) % 4096; });
       },
       stored},
      {"linear VOI LUT shorter than the range", 12, 0, "MONOCHROME2",
       [](TDicomDataset& d) { AddLUT(d, 0x00283010, 1000, 500, 10, [](int i) { return 1023 - i % 1024; }); },
       stored},
      {"modality LUT moves the default window", 12, 0, "MONOCHROME2",
       [](TDicomDataset& d) { AddLUT(d, 0x00283000, 4096, 0, 16, [](int i) { return (i * 13) % 65536; }); },
       stored},
      {"signed 16-bit, smallest and largest", 16, 1, "MONOCHROME2",
       [](TDicomDataset& d) {
         d.AddNewElement(0x00280106)->AddInteger(-20000);
         d.AddNewElement(0x00280107)->AddInteger(31000);
       },
       stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int entries = 1 << c.bits, low = c.signedness ? -(entries / 2) : 0;
    // Four pixels per possible value make the frame large enough for the table. For 12 bits that
    // is 16384 pixels in 64 rows of 256, for 16 bits 262144 pixels in 256 rows of 1024.
    const int columns = c.bits == 16 ? 1024 : 256, rows = entries * 4 / columns;
    // Every stored value four times, in a scattered order.
    std::vector<int> values(static_cast<std::size_t>(rows) * columns);
    // The multiplier is odd and the number of entries a power of two, so any run of that many
    // indexes hits each value once. Adding low shifts the values for signed pixels: 12 bits start
    // at -2048.
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = low + static_cast<int>((i * 2654435761u) % entries);
    auto make = [&](int height, std::vector<int> pixels) {
      TDatasetBuilder builder;
      builder.Grey(height, columns, 16, c.bits, c.bits - 1, c.signedness, c.photometric)
          .Pixels(Words(pixels));
      auto dataset = builder.Take();
      c.attributes(*dataset);
      return std::make_unique<TDicomImage>(std::move(dataset));
    };
    auto whole = make(rows, values);
    // One processor serves the whole frame, so a table built for one row has to hold for the later
    // ones too. The reference processor is made anew for each row.
    TDicomImageProcessor tabled(*whole);
    c.window(tabled);
    for (int y = 0; y < rows; ++y) {
      auto single =
          make(1, std::vector<int>(values.begin() + y * columns, values.begin() + (y + 1) * columns));
      TDicomImageProcessor plain(*single);
      c.window(plain);
      const std::int32_t* expected = plain.GetGreyRow(0, 0, 3);
      const std::vector<int> want(expected, expected + columns);
      const std::int32_t* got = tabled.GetGreyRow(0, y, 3);
      ASSERT_EQ(std::vector<int>(got, got + columns), want) << "row " << y;
      // The 8-bit row is the high byte of the display value, cut and not rounded: 32850 becomes
      // 128.
      const std::uint8_t* bytes = tabled.GetGreyRow8(0, y);
      for (int x = 0; x < columns; ++x) ASSERT_EQ(bytes[x], static_cast<std::uint8_t>(want[x] >> 8)) << x;
      // These are compared after both processors have rendered, because a modality LUT can move
      // the default window and the bit depth. Both routes must end in the same state.
      ASSERT_EQ(tabled.WindowCenter(), plain.WindowCenter());
      ASSERT_EQ(tabled.WindowWidth(), plain.WindowWidth());
      ASSERT_EQ(tabled.BitsStored(), plain.BitsStored());
    }
  }
}

// A linear window over a whole-number rescale gives its display bytes
// through a line computed several pixels at a time instead of the table;
// the bytes must be the high bytes of the transforms' values, in rows of
// any width (a tail shorter than one step included), inverted for
// MONOCHROME1.
TEST(ImageProcessor, DisplayBytesOfALinearWindowAreThoseOfTheTransforms) {
  // The columns vary because the bytes are computed in groups of pixels: widths such as 21, 77 and
  // 100 leave a tail to be handled separately, while 64 and 128 are powers of two.
  struct TCase {
    const char* name;
    int bits, signedness, columns;
    const char* photometric;
    double slope, intercept;
    int centre, width;  // width 0: the default window
  };
  const TCase cases[] = {
      {"CT window, odd width", 12, 0, 100, "MONOCHROME2", 1, -1024, 40, 400},
      {"MONOCHROME1, signed", 12, 1, 64, "MONOCHROME1", 1, 0, -200, 900},
      {"whole-number slope", 12, 0, 77, "MONOCHROME2", 3, -500, 3000, 5000},
      {"8 bits, a step and a tail", 8, 0, 21, "MONOCHROME2", 1, 0, 0, 0},
      {"even window, centre on a byte edge", 12, 0, 128, "MONOCHROME2", 1, 0, 2048, 514},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int entries = 1 << c.bits, low = c.signedness ? -(entries / 2) : 0;
    // Rounded up so that a full number of rows covers four times the value range. For 8 bits and
    // 21 columns that is 49 rows, 1029 pixels for the 1024 needed.
    const int rows = (entries * 4 + c.columns - 1) / c.columns;
    std::vector<int> values(static_cast<std::size_t>(rows) * c.columns);
    for (std::size_t i = 0; i < values.size(); ++i)
      values[i] = low + static_cast<int>((i * 2654435761u) % entries);
    auto make = [&](int height, std::vector<int> pixels) {
      TDatasetBuilder builder;
      builder.Grey(height, c.columns, 16, c.bits, c.bits - 1, c.signedness, c.photometric)
          .Pixels(Words(pixels));
      auto dataset = builder.Take();
      // The rescale is written even when it is slope 1 and intercept 0, so all cases go through an
      // image that has both attributes.
      dataset->AddNewElement(0x00281052)->AddFloat(c.intercept);
      dataset->AddNewElement(0x00281053)->AddFloat(c.slope);
      return std::make_unique<TDicomImage>(std::move(dataset));
    };
    auto window = [&](TDicomImageProcessor& p) {
      // Width 0 marks a case without a window of its own. Returning before the setters matters,
      // since calling them would make the window explicit.
      if (c.width == 0) return;
      p.SetWindowCenter(c.centre);
      p.SetWindowWidth(c.width);
    };
    auto whole = make(rows, values);
    TDicomImageProcessor tabled(*whole);
    window(tabled);
    for (int y = 0; y < rows; ++y) {
      auto single =
          make(1, std::vector<int>(values.begin() + y * c.columns, values.begin() + (y + 1) * c.columns));
      TDicomImageProcessor plain(*single);
      window(plain);
      const std::int32_t* expected = plain.GetGreyRow(0, 0, 3);
      // The buffer is one byte longer than the row and filled with a marker. ReadGreyRow8 writes
      // into the caller's memory, so a group of pixels stored whole at the tail would overwrite
      // that last byte.
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.columns) + 1, 0xA5);
      ASSERT_TRUE(tabled.ReadGreyRow8(0, y, bytes.data()));
      for (int x = 0; x < c.columns; ++x)
        ASSERT_EQ(bytes[x], static_cast<std::uint8_t>(expected[x] >> 8)) << "row " << y << ", column " << x;
      ASSERT_EQ(bytes[static_cast<std::size_t>(c.columns)], 0xA5) << "written past the row";
    }
  }
}
