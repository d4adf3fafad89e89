// The canvas renderer's pictures, checked with independent decoders
// (libturbojpeg, libpng, DCMTK).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "ConverterTestSupport.h"
#include "ImagingTestSupport.h"
#include "imaging/FPImageConverter.h"
#include "imaging/FontManager.h"
#include "imaging/TestImageGenarator.h"
#include "imaging/TurboJpegEncoder.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"

using imagingtest::DecodeJpeg;
using imagingtest::DecodePng;
using imagingtest::TDatasetBuilder;
using imagingtest::TDecoded;
using imagingtest::Words;

namespace {

// Copies the bytes out, because callers pass the temporary pointer that an output method returns
// and the stream is gone at the end of that expression.
std::string View(const std::unique_ptr<TMemoryStream>& stream) { return std::string(stream->View()); }

std::unique_ptr<TDicomImage> Generated(int columns, int rows) {
  auto dataset = GenerateTestImage(columns, rows, 12, 11, PIMONOCHROME2, prUnsigned, 400, 40, 1, 0, 0);
  return std::make_unique<TDicomImage>(std::move(dataset));
}

// An 8-bit RGB frame of interleaved pixels.
std::unique_ptr<TDicomImage> RGBImage(int columns, int rows, const std::vector<std::uint8_t>& pixels) {
  // The elements describe three unsigned 8-bit samples per pixel. Planar Configuration 0
  // (0028,0006) is what declares them interleaved, so pixels must hold rows * columns * 3 bytes in
  // the order R, G, B.
  return TDatasetBuilder()
      .Ints(0x00280002, {3})
      .Text(0x00280004, "RGB")
      .Ints(0x00280010, {rows})
      .Ints(0x00280011, {columns})
      .Ints(0x00280100, {8})
      .Ints(0x00280101, {8})
      .Ints(0x00280102, {7})
      .Ints(0x00280103, {0})
      .Ints(0x00280006, {0})
      .Pixels(pixels)
      .Image();
}

std::unique_ptr<TDicomImage> SolidRGB(int columns, int rows, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  // Appends one triple per pixel; a 2 x 2 frame gives 12 bytes.
  for (int i = 0; i < rows * columns; ++i) pixels.insert(pixels.end(), {r, g, b});
  return RGBImage(columns, rows, pixels);
}

// A colour frame: red runs across it, green down, blue in a pattern.
std::unique_ptr<TDicomImage> GradientRGB(int columns, int rows) {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < columns; ++x) {
      // The division truncates, so the ramps stop just short of full scale: at 256 columns the
      // last one gives 255 * 255 / 256 = 254. The mask keeps the blue pattern within a byte on
      // frames wider or higher than 256.
      pixels.insert(pixels.end(),
                    {static_cast<std::uint8_t>(x * 255 / columns), static_cast<std::uint8_t>(y * 255 / rows),
                     static_cast<std::uint8_t>((x ^ y) & 0xFF)});
    }
  }
  return RGBImage(columns, rows, pixels);
}

// The payloads of every quantisation table segment (DQT) before the scan.
std::string QuantisationTables(const std::string& jpeg) {
  std::string tables;
  std::size_t at = 2;  // after the start-of-image marker
  // Each turn needs four bytes, the two of the marker and the two of the length. Anything but 0xFF
  // at a segment's start ends the walk.
  while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    // The length is big-endian and counts its own two bytes but not the marker.
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                                                        static_cast<unsigned char>(jpeg[at + 3]));
    // Entropy-coded data follows the scan header, so segments can't be walked beyond it. A length
    // under 2 would make length - 2 wrap around below.
    if (marker == 0xDA || length < 2) break;  // the scan starts
    // The payload starts after marker and length. A segment of length 67 yields 65 bytes: one for
    // precision and table number, 64 for the table.
    if (marker == 0xDB) tables += jpeg.substr(at + 4, length - 2);
    at += 2 + length;
  }
  return tables;
}

// Each case sets only the options it names and reads the size from the decoded files. With both
// limits set the tighter one decides and the proportions stay: 600 x 400 within 300 x 100 is
// scaled by min(0.5, 0.25) to 150 x 100. A region without limits is enlarged to the frame's size,
// so the 256 x 256 centre comes out as 512 x 512.
TEST(FPImageConverterTest, OutputSizes) {
  struct Case {
    const char* name;
    int width, height;
    bool region;
    TFloatRect rect;
    int columns, rows;  // 0: not set
    int wantWidth, wantHeight;
  } cases[] = {
      {"columns halved", 512, 512, false, {}, 256, 0, 256, 256},
      {"centre region doubled", 512, 512, true, {0.25, 0.25, 0.75, 0.75}, 0, 0, 512, 512},
      {"rows limit", 600, 400, false, {}, 300, 100, 150, 100},
      {"never below one pixel", 8, 400, false, {}, 1, 1, 1, 1},
      // x0 = round(1.5) = 2 and width round(3.5) = 4 would end past the
      // edge: the rectangle is clipped to 3 columns.
      {"rounding past the edge is clipped", 5, 5, true, {0.3, 0, 1, 1}, 5, 5, 3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the frame five pixels wide fails the test for a multiple of 4 and is built by hand,
    // with every pixel 7; the other widths use the generated picture. The contents don't matter
    // here, only the sizes.
    auto image = c.width % 4 ? TDatasetBuilder()
                                   .Grey(c.height, c.width, 16, 12, 11, 0)
                                   .Pixels(Words(std::vector<int>(c.width * c.height, 7)))
                                   .Image()
                             : Generated(c.width, c.height);
    TFPImageConverter converter(*image);
    TFloatRect rect = c.rect;
    if (c.region) converter.SetRegion(&rect);
    if (c.columns) converter.SetColumns(c.columns);
    if (c.rows) converter.SetRows(c.rows);
    const TDecoded jpeg = DecodeJpeg(View(converter.GetJPEGStream(90)));
    ASSERT_TRUE(jpeg.Ok);
    EXPECT_EQ(jpeg.Width, c.wantWidth);
    EXPECT_EQ(jpeg.Height, c.wantHeight);
    // A second output of the same converter renders afresh.
    const TDecoded png = DecodePng(View(converter.GetPNGStream()));
    EXPECT_EQ(png.Width, c.wantWidth);
    EXPECT_EQ(png.Height, c.wantHeight);
  }
}

TEST(FPImageConverterTest, JpegIsFourTwoTwo) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("ct");
  TFPImageConverter first(*image);
  const std::string jpeg = View(first.GetJPEGStream(90));
  const TDecoded decoded = DecodeJpeg(jpeg);
  ASSERT_TRUE(decoded.Ok);
  EXPECT_EQ(decoded.Width, 512);
  EXPECT_EQ(decoded.Subsampling, TJSAMP_422);
  // A grey picture: equal channels (within JPEG's error) near the PNG's grey.
  TFPImageConverter third(*image);
  const TDecoded grey = DecodePng(View(third.GetPNGStream()));
  ASSERT_EQ(grey.Channels, 1);
  // The largest gap between the first and third channel over ten full rows. Neutral chroma would
  // make it 0; the limit of 3 leaves room for rounding in the colour conversion.
  int worst = 0;
  for (int y = 100; y < 110; ++y) {
    for (int x = 0; x < 512; ++x) {
      worst = std::max(worst, std::abs(decoded.At(x, y, 0) - decoded.At(x, y, 2)));
    }
  }
  EXPECT_LE(worst, 3);
}

// Both ways to the encoder, the plain grey plane and the RGBA picture,
// write the quantisation tables of the quality asked for, held to 1 to 100.
TEST(FPImageConverterTest, JpegFollowsTheQuality) {
  // The cases hold functions instead of images, so an image is built only when its case runs.
  struct TCase {
    const char* name;
    std::function<std::unique_ptr<TDicomImage>()> make;
    int columns;  // output width when not 0 (the RGBA way for grey frames)
  };
  const TCase cases[] = {
      {"plain grey frame", [] { return Generated(256, 256); }, 0},
      {"scaled grey frame", [] { return Generated(256, 256); }, 200},
      {"colour frame", [] { return GradientRGB(256, 256); }, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.make();
    // Every call starts from a new converter on the same image, so two files can differ only
    // through the quality.
    auto jpeg = [&](int quality) {
      TFPImageConverter converter(*image);
      if (c.columns != 0) converter.SetColumns(c.columns);
      return View(converter.GetJPEGStream(quality));
    };
    const std::string low = jpeg(10), high = jpeg(90);
    ASSERT_TRUE(DecodeJpeg(low).Ok);
    ASSERT_TRUE(DecodeJpeg(high).Ok);
    EXPECT_LT(low.size(), high.size());
    // Size alone could differ for other reasons; the tables show that the quality itself reached
    // the encoder.
    const std::string lowTables = QuantisationTables(low), highTables = QuantisationTables(high);
    // An empty string would mean the walk found no table segment, and the comparison below would
    // then say nothing about quality.
    ASSERT_FALSE(lowTables.empty());
    EXPECT_NE(lowTables, highTables);
    // Equal files, not just equal tables, show that an out-of-range quality is moved to the
    // nearest limit and not refused.
    EXPECT_EQ(jpeg(0), jpeg(1)) << "below 1 is 1";
    EXPECT_EQ(jpeg(250), jpeg(100)) << "above 100 is 100";
    // Keeps the two checks above from passing on an encoder that ignores the quality altogether.
    EXPECT_NE(jpeg(1), jpeg(100));
  }
}

TEST(FPImageConverterTest, ProbeJpegUnderImageMagick) {
  SKIP_WITHOUT_PYDICOM();
  if (testsupport::Shell("command -v identify").status != 0) VR_TOOL_MISSING("imagemagick is not installed");
  const std::string out = imagingtest::FixtureFolder() + "ct.jpg";
  // The probe program writes the JPEG to the fixture folder, and identify runs only if that
  // succeeded, so a failure of either shows in the status.
  auto run =
      testsupport::Shell(std::string(VR_IMAGING_PROBE) + " " + imagingtest::Fixture("ct") + " --jpeg > " +
                         out + " && identify -format '%w %h %[jpeg:sampling-factor] %Q' " + out);
  ASSERT_EQ(run.status, 0) << run.output;
  // Sampling factors of 2x1 for luma and 1x1 for both chroma components mean 4:2:2. The last
  // number is the quality that identify estimates from the tables.
  EXPECT_EQ(run.output, "512 512 2x1,1x1,1x1 90");
}

// Pure red shows up swapped channels at once: with R and B exchanged the third channel would be
// high and the first low. The JPEG gets some tolerance for its loss, while the PNG must give the
// exact values.
TEST(FPImageConverterTest, RedStaysRed) {
  auto image = SolidRGB(2, 2, 255, 0, 0);
  TFPImageConverter converter(*image);
  const TDecoded jpeg = DecodeJpeg(View(converter.GetJPEGStream(90)));
  ASSERT_TRUE(jpeg.Ok);
  EXPECT_GT(jpeg.At(0, 0, 0), 240);
  EXPECT_LT(jpeg.At(0, 0, 2), 15);
  const TDecoded png = DecodePng(View(converter.GetPNGStream()));
  ASSERT_EQ(png.Channels, 3);
  EXPECT_EQ(std::vector<int>({png.At(1, 1, 0), png.At(1, 1, 1), png.At(1, 1, 2)}),
            std::vector<int>({255, 0, 0}));
}

TEST(FPImageConverterTest, FailedCompressionRaises) {
  TMemoryStream out;
  std::string error;
  const std::uint8_t pixel[4] = {};
  // A width of 0 is refused by the encoder itself, which has to return false, leave the stream
  // empty and pass on the library's error text.
  EXPECT_FALSE(EncodeJpegTurbo(pixel, 0, 1, 0, 90, out, &error));
  EXPECT_EQ(out.GetSize(), 0);
  EXPECT_NE(error.find("Invalid argument"), std::string::npos) << error;

  // The same failure through the converter: a frame of 0 x 0 pixels must turn the encoder's error
  // into an exception that carries its text.
  auto image = TDatasetBuilder().Grey(0, 0, 16, 12, 11, 0).Pixels({}).Image();
  TFPImageConverter converter(*image);
  // Caught by hand and not with EXPECT_THROW, because the message is checked too.
  try {
    converter.GetJPEGStream(90);
    FAIL() << "no exception";
  } catch (const EDicomImageException& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid argument"), std::string::npos) << e.what();
  }
}

// A frame without stored pixels to show is refused before its picture is
// made: a header may claim 20000 x 20000 pixels over a few bytes or none.
// Three samples called grey are read as colour but unpacked by nothing.
TEST(FPImageConverterTest, AFrameWithNothingToDrawIsRefusedBeforeItsPicture) {
  struct TCase {
    const char* name;
    std::function<std::unique_ptr<TDicomImage>()> make;
    TDicomImageStatus status;
  };
  const TCase cases[] = {
      {"bytes missing",
       [] {
         // Two bytes stand against the 20000 * 20000 = 400,000,000 that the header claims.
         return TDatasetBuilder().Grey(20000, 20000, 8, 8, 7, 0).Pixels({1, 2}).Image();
       },
       disUnsufficiantRawData},
      {"no pixel data", [] { return TDatasetBuilder().Grey(20000, 20000, 8, 8, 7, 0).Image(); },
       disMissingPixelData},
      {"three samples called grey",
       [] {
         // The 12 bytes are exactly 2 * 2 pixels of three samples, so the length is right and the
         // refusal must come from the sample layout.
         return TDatasetBuilder()
             .Grey(2, 2, 8, 8, 7, 0)
             .Ints(0x00280002, {3})
             .Pixels(std::vector<std::uint8_t>(12, 7))
             .Image();
       },
       disUnsupportedBitsAllocated},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = c.make();
    // The image reports the status without any converter; the output methods below must refuse the
    // frame for this same reason.
    EXPECT_EQ(image->FrameStatus(0), c.status);
    // Both formats are tried, each with a new converter, so neither can lean on what the other has
    // left behind.
    for (const bool png : {false, true}) {
      TFPImageConverter converter(*image);
      try {
        if (png)
          converter.GetPNGStream();
        else
          converter.GetJPEGStream(90);
        ADD_FAILURE() << "drawn";
      } catch (const EDicomImageException& e) {
        // The text of the expected status has to be in the message. An exception of another type,
        // such as a failed allocation, isn't caught here and fails the test.
        EXPECT_NE(std::string(e.what()).find(DicomImageStatusTexts[c.status]), std::string::npos) << e.what();
      }
    }
  }
}

// A grey picture reaches the library as planes instead of RGBX pixels; the
// file must be byte for byte the one the library makes from the pixels, and
// a picture that is not grey after all must still come out in colour.
TEST(FPImageConverterTest, GreyPicturesGiveTheFileOfTheirRGBXPixels) {
  struct TCase {
    const char* name;
    int width, height;
    int colourPixel;  // index of a pixel made non-grey, -1 for none
  };
  // The sizes surround a step of sixteen pixels: 17 is one step and one pixel over, 7 is less than
  // a step. The coloured pixels sit where a check for grey could miss them: index 5 inside the
  // first step, index 33 = 17 + 16 as the last pixel of the second row, and 512 * 7 as the first
  // pixel of the last row.
  const TCase cases[] = {
      {"1 x 1", 1, 1, -1},
      {"odd width, padded plane", 7, 5, -1},
      {"one step of sixteen and a tail", 17, 16, -1},
      {"wide and flat", 513, 3, -1},
      {"CT size", 512, 512, -1},
      {"colour inside a step of sixteen", 64, 4, 5},
      {"colour in a row's tail", 17, 2, 33},
      {"colour in the last row only", 512, 8, 512 * 7},
  };
  // A fixed seed gives the same pixels on every run, so a failure can be repeated.
  std::mt19937 random(11);
  tjhandle handle = tjInitCompress();
  ASSERT_NE(handle, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(c.width) * c.height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
      // The sum is at most 199 + 55 = 254, so the value never wraps in its byte.
      const auto v = static_cast<std::uint8_t>(random() % 200 + (i / 4) % 56);
      pixels[i] = pixels[i + 1] = pixels[i + 2] = v;
      // Random filler in the fourth byte would change the file if the encoder took it for picture
      // data or for part of its check for grey.
      pixels[i + 3] = static_cast<std::uint8_t>(random());  // ignored
    }
    // Flipping one bit always changes the blue value, by 64, so the pixel is certain to be no
    // longer grey.
    if (c.colourPixel >= 0) pixels[static_cast<std::size_t>(c.colourPixel) * 4 + 2] ^= 0x40;
    unsigned char* reference = nullptr;
    unsigned long size = 0;
    // Pitch 0 tells the library that rows are packed without gaps. Subsampling, quality and the
    // DCT flag all shape the bytes, so the reference holds only while they match what
    // EncodeJpegTurbo uses.
    ASSERT_EQ(tjCompress2(handle, pixels.data(), c.width, 0, c.height, TJPF_RGBX, &reference, &size,
                          TJSAMP_422, 90, TJFLAG_FASTDCT),
              0);
    // Copied before tjFree releases the buffer that the library allocated.
    const std::string expected(reinterpret_cast<const char*>(reference), size);
    tjFree(reference);
    // Both values of the flag must give the same file. With 0 on a picture holding a coloured
    // pixel, the encoder may not take the caller's word that it is grey.
    for (int colour : {0, 1}) {
      TMemoryStream out;
      ASSERT_TRUE(EncodeJpegTurbo(pixels.data(), c.width, c.height, colour, 90, out));
      EXPECT_TRUE(out.View() == expected)
          << "colour " << colour << ": " << out.GetSize() << " bytes against " << expected.size();
    }
  }
  tjDestroy(handle);
}

// A thread keeps its handle, output buffer and planes from picture to
// picture, and keeps none for a picture of more than a megapixel: a series
// of grey pictures growing, shrinking, crossing that size and failing must
// give each the file a fresh handle makes of it.
TEST(FPImageConverterTest, GreyPicturesInSeriesGiveTheFilesOfAFreshEncoder) {
  struct TCase {
    const char* name;
    int width, height;
  };
  // The order matters, since each picture meets what the earlier ones left in this thread. 1100 x
  // 1000 is 1,100,000 pixels, above the 1024 x 1024 = 1,048,576 of the last case; the sizes after
  // it check that small pictures work again, and the valid one after width 0 checks recovery from
  // an error.
  const TCase cases[] = {
      {"CT size", 512, 512},    {"smaller, odd", 33, 21},     {"larger than kept", 1100, 1000},
      {"kept again", 700, 300}, {"invalid width", 0, 4},      {"after the failure", 512, 512},
      {"one pixel", 1, 1},      {"largest kept", 1024, 1024},
  };
  std::mt19937 random(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held to at least 1 so that the case of width 0 still has a buffer to point to.
    const int stride = std::max(GreyPlaneStride(c.width), 1);
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(stride) * c.height);
    for (int y = 0; y < c.height; ++y) {
      std::uint8_t* row = luma.data() + static_cast<std::size_t>(y) * stride;
      // Bytes past the picture's width repeat the row's last pixel, as padding for the encoder:
      // with 33 pixels in a stride of 34, byte 33 copies byte 32. The test for x == 0 keeps width
      // 0 from reading in front of the row.
      for (int x = 0; x < stride; ++x)
        row[x] = x < c.width || x == 0 ? static_cast<std::uint8_t>(random()) : row[x - 1];
    }
    std::string expected;
    bool expectOk = false;
    {
      // A new handle for each case, so the reference can't depend on the pictures before it.
      tjhandle handle = tjInitCompress();
      ASSERT_NE(handle, nullptr);
      // 4:2:2 halves the chroma width, rounded up: 33 pixels need 17. The library has no plane
      // width for a picture of width 0, so 1 stands in and the compression call is left to report
      // the error.
      const int chromaWidth = c.width > 0 ? tjPlaneWidth(1, c.width, TJSAMP_422) : 1;
      // 128 is neutral chroma, that is, no colour. 4:2:2 halves only the width, so these planes
      // keep the full height, and one buffer serves for both Cb and Cr.
      const std::vector<std::uint8_t> chroma(static_cast<std::size_t>(chromaWidth) * c.height, 128);
      const unsigned char* planes[3] = {luma.data(), chroma.data(), chroma.data()};
      const int strides[3] = {stride, chromaWidth, chromaWidth};
      unsigned char* jpeg = nullptr;
      unsigned long size = 0;
      // Failure is a valid outcome here: the library's own verdict becomes what the encoder is
      // expected to return.
      expectOk = tjCompressFromYUVPlanes(handle, planes, c.width, strides, c.height, TJSAMP_422, &jpeg, &size,
                                         90, TJFLAG_FASTDCT) == 0;
      if (expectOk) expected.assign(reinterpret_cast<const char*>(jpeg), size);
      tjFree(jpeg);
      tjDestroy(handle);
    }
    TMemoryStream out;
    std::string error;
    ASSERT_EQ(EncodeGreyJpegTurbo(luma.data(), c.width, c.height, stride, 90, out, &error), expectOk)
        << error;
    // This holds for the failed case too: expected is then empty, so nothing may have been written
    // to the stream.
    EXPECT_TRUE(out.View() == expected) << out.GetSize() << " bytes against " << expected.size();
    // An error text must be there exactly when the call fails.
    EXPECT_EQ(error.empty(), expectOk) << error;
    // A refused picture has no pixels for the second comparison.
    if (!expectOk) continue;
    // The same picture as grey RGBX pixels goes through this thread's luma
    // plane.
    std::vector<std::uint8_t> rgbx(static_cast<std::size_t>(c.width) * c.height * 4, 255);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        std::uint8_t* pixel = rgbx.data() + (static_cast<std::size_t>(y) * c.width + x) * 4;
        // Takes only the pixels within the width and leaves the padding behind, so the encoder has
        // to rebuild the padding itself to arrive at the same file.
        pixel[0] = pixel[1] = pixel[2] = luma[static_cast<std::size_t>(y) * stride + x];
      }
    }
    TMemoryStream fromPixels;
    ASSERT_TRUE(EncodeJpegTurbo(rgbx.data(), c.width, c.height, 0, 90, fromPixels));
    EXPECT_TRUE(fromPixels.View() == expected)
        << fromPixels.GetSize() << " bytes against " << expected.size();
  }
}

// A plain grey frame is encoded from its display bytes without the RGBA
// picture; the file must be the one the picture itself gives.
TEST(FPImageConverterTest, PlainGreyJpegIsTheFileOfTheRenderedPicture) {
  // Each case is drawn twice from one image: once by GetJPEGStream, once as a full picture that
  // the test reduces to 8 bits and encodes itself. Both converters get the same window, so any
  // difference comes from the way the display bytes were made.
  struct TCase {
    const char* name;
    int columns, rows, representation;
    const char* photometric;
    int centre, width;  // width 0: the stored window
  };
  const TCase cases[] = {
      {"1 x 1", 1, 1, 0, "MONOCHROME2", 0, 0},
      {"odd width", 7, 5, 0, "MONOCHROME2", 0, 0},
      {"CT size, explicit window", 512, 512, 0, "MONOCHROME2", 300, 1500},
      {"MONOCHROME1, signed", 131, 67, 1, "MONOCHROME1", 0, 0},
  };
  std::mt19937 random(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> values(static_cast<std::size_t>(c.columns) * c.rows);
    // Covers the whole range of 12 bits: 0 to 4095 unsigned, -2048 to 2047 signed.
    for (int& v : values) v = static_cast<int>(random() % 4096) - (c.representation ? 2048 : 0);
    // With intercept -1024 and slope 1 a stored 1064 becomes 40, the centre of the stored window.
    // That window is 400 wide, so many of the random values fall outside it and the clamping to
    // black and white is compared as well.
    auto image = TDatasetBuilder()
                     .Grey(c.rows, c.columns, 16, 12, 11, c.representation, c.photometric)
                     .Floats(0x00281052, {-1024})
                     .Floats(0x00281053, {1})
                     .Floats(0x00281050, {40})
                     .Floats(0x00281051, {400})
                     .Pixels(Words(values))
                     .Image();
    // Width 0 leaves the converter untouched, so the window from the dataset applies.
    auto configure = [&](TFPImageConverter& converter) {
      if (c.width > 0) {
        converter.SetWindowCenter(c.centre);
        converter.SetWindowWidth(c.width);
      }
    };
    TFPImageConverter plain(*image);
    configure(plain);
    const std::string jpeg = View(plain.GetJPEGStream(90));

    TFPImageConverter full(*image);
    configure(full);
    const auto picture = full.TakeImage();
    // The cast to a reference throws if the picture is of another class, so the raw row access
    // below can't run on a wrong type.
    const auto& wide = dynamic_cast<const TFPMemoryImage&>(*picture);
    ASSERT_EQ(wide.Width(), c.columns);
    ASSERT_EQ(wide.Height(), c.rows);
    std::vector<std::uint8_t> rgbx;
    for (int y = 0; y < wide.Height(); ++y) {
      // Four channels per pixel, each cut to its high byte: 0xABCD becomes 0xAB.
      for (int x = 0; x < wide.Width() * 4; ++x)
        rgbx.push_back(static_cast<std::uint8_t>(wide.Row(y)[x] >> 8));
    }
    TMemoryStream expected;
    // Encoded with the colour flag set, so the expected file doesn't rest on the caller declaring
    // the picture grey.
    ASSERT_TRUE(EncodeJpegTurbo(rgbx.data(), wide.Width(), wide.Height(), 1, 90, expected));
    // Compared whole; a difference prints the sizes, not the bytes.
    EXPECT_TRUE(jpeg == expected.View()) << jpeg.size() << " bytes against " << expected.GetSize();
  }
}

TEST(FPImageConverterTest, PngHoldsTheHighBytesOfTheDisplayRows) {
  SKIP_WITHOUT_PYDICOM();
  struct Case {
    const char* fixture;
    int channels;
  } cases[] = {{"ct", 1}, {"mono1", 1}, {"rgb8", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto image = imagingtest::LoadFixture(c.fixture);
    TFPImageConverter converter(*image);
    const TDecoded png = DecodePng(View(converter.GetPNGStream()));
    ASSERT_TRUE(png.Ok);
    ASSERT_EQ(png.Channels, c.channels);
    // A processor of the test's own supplies the expected rows, apart from the converter that made
    // the file.
    TDicomImageProcessor processor(*image);
    // Every seventh row is enough to show a shift or a wrong row order and keeps the test short.
    for (int y = 0; y < image->Rows(); y += 7) {
      if (c.channels == 1) {
        const std::int32_t* row = processor.GetGreyRow(0, y, 3);
        for (int x = 0; x < image->Columns(); ++x)
          ASSERT_EQ(png.At(x, y), (row[x] >> 8) & 0xFF) << x << "," << y;
      } else {
        // Red and blue are compared because they are the pair that trades places when the channel
        // order is reversed.
        const TColourPixel* row = processor.GetColourRow(0, y);
        for (int x = 0; x < image->Columns(); ++x) {
          ASSERT_EQ(png.At(x, y, 0), row[x].Red >> 8);
          ASSERT_EQ(png.At(x, y, 2), row[x].Blue >> 8);
        }
      }
    }
  }
  // An extra check by a second tool; without pngcheck only this part is left out and the test
  // still counts.
  if (testsupport::Shell("command -v pngcheck").status == 0) {
    const std::string out = imagingtest::FixtureFolder() + "ct.png";
    auto run = testsupport::Shell(std::string(VR_IMAGING_PROBE) + " " + imagingtest::Fixture("ct") +
                                  " --png > " + out + " && pngcheck " + out);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("512x512, 8-bit grayscale"), std::string::npos) << run.output;
  }
}

TEST(FPImageConverterTest, DicomOutputOfTheCT) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("ct_one");
  TFPImageConverter converter(*image);
  // The window is applied to the pixel values as they are written. The file therefore carries a
  // new window, centre 2048 and width 4096, that spans all 12 bits, and not 40 and 400.
  converter.SetWindowCenter(40);
  converter.SetWindowWidth(400);
  const std::string bytes = View(converter.GetDicomStream());
  TMemoryStream stream(bytes);
  TFileDicomDataset file;
  file.LoadFileFromStream(stream);
  // Gives a marker text for an absent or empty element, so a missing tag shows as a failed
  // comparison and not as a null access.
  auto text = [&](std::uint32_t tag) {
    TDataElement* element = file.FindElement(tag);
    return element && element->GetValueCount() ? element->GetString(0) : std::string("<none>");
  };
  // Has no such fallback: use it only for tags that must be in the file.
  auto number = [&](std::uint32_t tag) { return file.FindElement(tag)->GetInteger(0); };
  EXPECT_EQ(text(0x00280004), "MONOCHROME2");
  EXPECT_EQ(number(0x00280101), 12);
  EXPECT_EQ(number(0x00280100), 16);
  EXPECT_DOUBLE_EQ(file.FindElement(0x00281050)->GetFloat(0), 2048);
  EXPECT_DOUBLE_EQ(file.FindElement(0x00281051)->GetFloat(0), 4096);
  EXPECT_EQ(text(0x00100010), "Fixture^Image");
  EXPECT_EQ(text(0x00100020), "CONV-1");
  EXPECT_EQ(text(0x00200010), "S1");
  EXPECT_EQ(text(0x0008103E), "Converter series");
  // The output keeps the SOP Instance UID of its source, and the next check ties the reader's own
  // accessor to the same element.
  EXPECT_EQ(text(0x00080018), image->Dataset()->FindElement(0x00080018)->GetString(0));
  EXPECT_EQ(file.SOPInstanceUID(), text(0x00080018));
  EXPECT_EQ(text(0x00280030), "<none>");  // nothing of the source's pixel module
  // Values are the 16-bit display values shifted to 12 bits.
  TDicomImageProcessor processor(*image);
  processor.SetWindowCenter(40);
  processor.SetWindowWidth(400);
  const TFrame pixels = file.FindElement(0x7FE00010)->GetFrame(0);
  // Two bytes per pixel, as 12 stored bits sit in 16 allocated ones. Asserted first, since the
  // loop below indexes up to this size.
  ASSERT_EQ(pixels->size(), 512u * 512u * 2u);
  for (int y = 0; y < 512; y += 31) {
    const std::int32_t* row = processor.GetGreyRow(0, y, 3);
    for (int x = 0; x < 512; ++x) {
      const std::size_t at = 2 * (static_cast<std::size_t>(y) * 512 + x);
      // Little-endian words: the bytes 0x34 0x0A give 0x0A34.
      const int value = (*pixels)[at] | ((*pixels)[at + 1] << 8);
      // Dropping the low four bits maps white, 0xFFFF, to 4095, the highest 12-bit value.
      ASSERT_EQ(value, (row[x] & 0xFFFF) >> 4) << x << "," << y;
    }
  }
  // DCMTK reads it.
  testsupport::TTempDir folder;
  testsupport::WriteFile(folder.Path() + "out.dcm", bytes);
  // dcmdump runs only if dcm2pnm could convert the file. grep counts matching lines, so 2 means
  // one line for BitsStored and one for MONOCHROME2.
  auto run =
      testsupport::Shell("dcm2pnm " + folder.Path() + "out.dcm " + folder.Path() + "out.pnm && dcmdump " +
                         folder.Path() + "out.dcm | grep -c 'BitsStored\\|MONOCHROME2'");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "2\n");
}

TEST(FPImageConverterTest, BurntOverlaysAreExactlyTheUnionOfThePlanes) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("overlays");
  TFPImageConverter converter(*image);
  converter.SetEmbedOverlays(true);
  const TDecoded png = DecodePng(View(converter.GetPNGStream()));
  ASSERT_TRUE(png.Ok);
  int white = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      // The border of a square of 10 x 10 pixels, one pixel thick: 4 * 10 - 4 = 36 pixels.
      const bool onSquare =
          x >= 9 && x <= 18 && y >= 5 && y <= 14 && (x == 9 || x == 18 || y == 5 || y == 14);
      const bool point = onSquare || x == y || (x == 63 && y == 0);
      // Checked in both directions: overlay pixels must be full white, and every other pixel must
      // be anything but white.
      EXPECT_EQ(png.At(x, y) == 255, point) << x << "," << y;
      white += png.At(x, y) == 255;
    }
  }
  // The shared pixels are (9, 9) on the left edge and (14, 14) on the bottom edge, so the total is
  // 99 with the single point in the corner at (63, 0).
  EXPECT_EQ(white, 36 + 64 - 2 + 1);  // the diagonal crosses the square's border twice
}

TEST(FPImageConverterTest, HistogramPicture) {
  SKIP_WITHOUT_PYDICOM();
  auto image = imagingtest::LoadFixture("ct");
  TFPImageConverter converter(*image);
  const std::string jpeg = View(converter.GetHistogramJPEGStream());
  const TDecoded decoded = DecodeJpeg(jpeg);
  ASSERT_TRUE(decoded.Ok);
  EXPECT_EQ(decoded.Width, 512);
  EXPECT_EQ(decoded.Height, 256);
  // The histogram is written as 4:2:0, unlike the frames, which are 4:2:2.
  EXPECT_EQ(decoded.Subsampling, TJSAMP_420);
  if (testsupport::Shell("command -v djpeg").status == 0) {
    testsupport::TTempDir folder;
    testsupport::WriteFile(folder.Path() + "h.jpg", jpeg);
    auto run = testsupport::Shell("djpeg " + folder.Path() + "h.jpg | head -c 2");
    // P6 opens a colour PPM; a greyscale JPEG would make djpeg write P5.
    EXPECT_EQ(run.output, "P6");
  }
}

TEST(FPImageConverterTest, EmptyHistogramDrawsNoBar) {
  // Grey takes rows before columns: 10 rows of 4 pixels make the 40 values.
  auto image = TDatasetBuilder().Grey(10, 4, 16, 12, 11, 0).Pixels(Words(std::vector<int>(40, 100))).Image();
  TFPImageConverter converter(*image);
  // A window of width 0 leaves the histogram no range to count in. The picture must still be made
  // at its usual size.
  converter.SetWindowWidth(0);
  converter.RenderHistogram();
  const TFPCustomImage& picture = converter.Picture();
  ASSERT_EQ(picture.Width(), 512);
  ASSERT_EQ(picture.Height(), 256);
  // Looks along the bottom row, where a bar standing on the lower edge would show, at every third
  // column.
  for (int x = 0; x < 512; x += 3) EXPECT_EQ(picture.GetColor(x, 255).Red, 0) << x;
}

// Corner texts with Liberation Sans as Arial.
class AnnotationTest : public ::testing::Test {
 protected:
  // Runs ahead of each test of this fixture, so none of them has to check for the fonts itself.
  void SetUp() override { SKIP_WITHOUT_FONTS(); }

  // Draws with a converter that lives only for this call; the caller owns the returned picture.
  // Each line reads corner, dot, line number, equals sign, text, as in "tl.0=Name" for the first
  // line at the top left.
  static std::unique_ptr<TFPCustomImage> Render(TDicomImage& image, std::vector<std::string> lines, int mode,
                                                const std::string& folder, int* bandOut = nullptr) {
    TFPImageConverter converter(image);
    converter.SetFontFolder(folder);
    for (const auto& line : lines) converter.AddAnnotation(line);
    converter.SetShowAnnotations(mode);
    // Read before the picture is taken, as the converter is gone once this function returns.
    if (bandOut) *bandOut = converter.GetTextBandHeight();
    return converter.TakeImage();
  }
};

TEST_F(AnnotationTest, BandsHoldTheTexts) {
  auto image = Generated(512, 512);
  int band = 0;
  // Mode 2 without resizing leaves the frame whole and makes the picture higher by the bands. The
  // last text is one letter in two bytes of UTF-8.
  auto picture =
      Render(*image, {"tl.0=Name", "tl.1=ID", "br.0=\xC3\x9C"}, 2, imagingtest::FontFolder(), &band);
  ASSERT_GT(band, 0);
  EXPECT_EQ(picture->Width(), 512);
  EXPECT_EQ(picture->Height(), 512 + band);
  // Counts the pixels of a rectangle whose red is above half of the 16-bit range; bottom and right
  // are exclusive.
  auto litIn = [&](int top, int bottom, int left, int right) {
    int lit = 0;
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) lit += picture->GetColor(x, y).Red > 0x8000;
    }
    return lit;
  };
  // The band height covers top and bottom together, so the upper band ends at band / 2. The low
  // limit of 50 avoids depending on exact glyph shapes.
  EXPECT_GT(litIn(0, band / 2, 0, 256), 50);  // Name and ID
  // No line was given for the top right corner, so that half must stay dark.
  EXPECT_EQ(litIn(0, band / 2, 256, 512), 0);
  // The band height follows the font fitting: 2 left lines against 1.
  TFPImageConverter converter(*image);
  converter.SetFontFolder(imagingtest::FontFolder());
  converter.AddAnnotation("tl.0=Name");
  converter.AddAnnotation("tl.1=ID");
  converter.AddAnnotation("br.0=\xC3\x9C");
  const auto fit = converter.FitFontSize();
  EXPECT_EQ(fit.Size, 32);  // "Name" fits (512 - 20) / 3 at 32 points
  // Two bands, each with room for two lines, at 1.3 times the line height. The bottom band has a
  // single line but gets the height of the fuller one. A line height of 37 would give 192.4,
  // rounded up to 193.
  EXPECT_EQ(band, static_cast<int>(std::ceil(2.0 * 2 * fit.LineHeight * 1.3)));
  EXPECT_GT(fit.Descent, 0);
}

// Once an output width is set, mode 2 adds no bands: the square frame comes out as 256 x 256 and
// not higher.
TEST_F(AnnotationTest, ModeTwoWithResizingDrawsOverThePicture) {
  auto image = Generated(512, 512);
  TFPImageConverter converter(*image);
  converter.SetFontFolder(imagingtest::FontFolder());
  converter.AddAnnotation("tl.0=Name");
  converter.SetShowAnnotations(2);
  converter.SetColumns(256);
  const TDecoded png = DecodePng(View(converter.GetPNGStream()));
  EXPECT_EQ(png.Width, 256);
  EXPECT_EQ(png.Height, 256);
}

TEST_F(AnnotationTest, EmptyTextsAndUnknownLinesDrawNothing) {
  auto image = Generated(64, 64);
  // The reference is the same frame drawn with no annotation at all.
  TFPImageConverter plain(*image);
  auto reference = plain.TakeImage();
  for (const auto& lines :
       std::vector<std::vector<std::string>>{{"tl.0=", "br.1="}, {"tl.7=Never", "tr.5=x"}}) {
    // An empty text and a line number that has no place, such as 7 at the top left, must both
    // leave each pixel as it was.
    auto picture = Render(*image, lines, 1, imagingtest::FontFolder());
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x)
        ASSERT_EQ(picture->GetColor(x, y), reference->GetColor(x, y)) << x << "," << y;
    }
  }
  TFPImageConverter converter(*image);
  converter.SetFontFolder(imagingtest::FontFolder());
  converter.AddAnnotation("tl.0=");
  const auto fit = converter.FitFontSize();
  // With no text to measure the fit reports zeros, checked here through the sum.
  EXPECT_EQ(fit.Size + fit.LineHeight + fit.Descent, 0);
}

TEST_F(AnnotationTest, NarrowFramesKeepEightPoints) {
  auto image = Generated(16, 16);
  TFPImageConverter converter(*image);
  converter.SetFontFolder(imagingtest::FontFolder());
  converter.AddAnnotation("tl.0=A long text for a small frame");
  // The width rule, (16 - 20) / 3, would leave no room at all, so the size stops at its lower
  // limit of 8.
  EXPECT_EQ(converter.FitFontSize().Size, 8);
  converter.SetShowAnnotations(1);
  // The text is far wider than the frame at this size; drawing must cope with glyphs beyond the
  // edge.
  EXPECT_NO_THROW(converter.GetJPEGStream(90));
}

TEST_F(AnnotationTest, MissingFontFails) {
  auto image = Generated(64, 64);
  // A new folder without any file, so the font lookup can't succeed.
  testsupport::TTempDir empty;
  try {
    Render(*image, {"tl.0=Name"}, 2, empty.Path());
    FAIL() << "no exception";
  } catch (const FreeTypeException& e) {
    // The whole message is compared, including the file name that the lookup uses for the font.
    EXPECT_STREQ(e.what(), "Font file \"Arial.ttf\" not found");
  }
  // Without annotation lines no font is needed.
  EXPECT_NO_THROW(Render(*image, {}, 2, empty.Path()));
}

TEST_F(AnnotationTest, ThreadsRenderOneImageAlike) {
  auto image = Generated(256, 256);
  // Each call builds its own converter, so the threads share only the image and whatever the
  // renderer keeps behind it.
  auto render = [&] {
    TFPImageConverter converter(*image);
    converter.SetFontFolder(imagingtest::FontFolder());
    converter.AddAnnotation("tl.0=Patient \xC3\x9C");
    converter.AddAnnotation("br.0=Series 7");
    converter.SetShowAnnotations(2);
    converter.SetColumns(200);
    return View(converter.GetJPEGStream(90));
  };
  // Made on the main thread before any other starts, as the yardstick for all of them.
  const std::string expected = render();
  // One list per thread, all created beforehand: no two threads write to the same vector, and the
  // references to them stay valid.
  std::vector<std::vector<std::string>> results(8);
  {
    // The inner scope matters: jthread joins in its destructor, so all lists are complete before
    // they are read below.
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      // Capturing the loop's reference binds to the list itself, so the lambda remains valid after
      // the loop has moved on.
      threads.emplace_back([&] {
        // Three pictures per thread also cover what a thread carries over from one picture to the
        // next; in all 8 * 3 = 24 files are compared.
        for (int i = 0; i < 3; ++i) result.push_back(render());
      });
    }
  }
  for (const auto& outputs : results) {
    for (const auto& output : outputs) EXPECT_EQ(output, expected);
  }
}

}  // namespace
