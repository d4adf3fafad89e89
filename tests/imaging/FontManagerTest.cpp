// Font lookup, string bitmaps and text drawing, and the picture operations
// under them.
#include <gtest/gtest.h>

#include <filesystem>

#include "ConverterTestSupport.h"
#include "imaging/FPImage.h"
#include "imaging/FontManager.h"
#include "imaging/FreeTypeFont.h"
#include "imaging/detail/Utf8.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so folders and fonts added to manager_ in
// one test cannot answer a lookup in another.
class FontManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_FONTS(); }
  TFontManager manager_;
};

TEST_F(FontManagerTest, SearchFont) {
  // A folder whose Arial file is spelled in other letter case.
  testsupport::TTempDir upper;
  // The link offers the real font under a name that an exact comparison with Arial.ttf would miss
  // on a case-sensitive file system.
  fs::create_symlink(fs::path(imagingtest::FontFolder()) / "Arial.ttf", fs::path(upper.Path()) / "ARIAL.TTF");
  struct Case {
    const char* name;
    std::string folders, font, found, error;
  } cases[] = {
      {"Windows name in the font folder", imagingtest::FontFolder(), "Arial",
       imagingtest::FontFolder() + "Arial.ttf", ""},
      {"print font", imagingtest::FontFolder(), "DroidSans.ttf", imagingtest::FontFolder() + "DroidSans.ttf",
       ""},
      {"letter case ignored", upper.Path(), "Arial", upper.Path() + "ARIAL.TTF", ""},
      {"last folder first", imagingtest::FontFolder() + ";" + upper.Path(), "Arial",
       upper.Path() + "ARIAL.TTF", ""},
      {"missing", upper.Path(), "Tahoma", "", "Font file \"Tahoma.ttf\" not found"},
      {"folder part: no search", imagingtest::FontFolder(), "/no/such/folder/Arial.ttf", "",
       "Font file \"/no/such/folder/Arial.ttf\" not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFontManager manager;
    // One string may name several folders, parted by semicolons. In the fourth case both folders
    // hold an Arial, and the one named last must win.
    manager.AddSearchPath(c.folders);
    if (c.error.empty()) {
      EXPECT_EQ(manager.SearchFont(c.font), c.found);
    } else {
      try {
        manager.SearchFont(c.font);
        // Without this line, a search that returned a name instead of throwing would pass the case
        // unchecked.
        ADD_FAILURE() << "found";
      } catch (const FreeTypeException& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
}

TEST_F(FontManagerTest, SettingsOfTheManager) {
  struct Case {
    const char* in;
    const char* out;
  } extensions[] = {{"", ""}, {".otf", ".otf"}, {"pfb", ".pfb"}};
  for (const auto& c : extensions) {
    manager_.SetDefaultExtension(c.in);
    EXPECT_EQ(manager_.DefaultExtension(), c.out) << c.in;
  }
  // The empty part between the two semicolons is dropped, a missing closing slash is added, and
  // the order stays as given.
  manager_.AddSearchPath("/a;/b/;;c");
  EXPECT_EQ(manager_.SearchFolders(), (std::vector<std::string>{"/a/", "/b/", "c/"}));
}

TEST_F(FontManagerTest, SameFileAndFaceLoadOnce) {
  manager_.AddSearchPath(imagingtest::FontFolder());
  EXPECT_EQ(manager_.RequestFont(""), -1);
  const int first = manager_.RequestFont("Arial");
  // Both names lead to the same file, so the second request must return the first index instead of
  // adding a font.
  EXPECT_EQ(manager_.RequestFont("Arial.ttf"), first);
  EXPECT_EQ(manager_.FontCount(), 1);
  EXPECT_NE(manager_.GetFreeTypeFont(first), nullptr);
  EXPECT_EQ(manager_.GetFreeTypeFont(5), nullptr);
}

TEST_F(FontManagerTest, StringBitmaps) {
  manager_.AddSearchPath(imagingtest::FontFolder());
  const int font = manager_.RequestFont("Arial");
  struct Case {
    const char* name;
    // The count is in code points, not bytes: the first text has seven bytes but five code points.
    // In the third, FF can never start a character and C3 lacks its second byte, so each gives one
    // replacement character, three with the a.
    std::string text;
    int count;
  } cases[] = {
      {"two two-byte letters in five", "M\xC3\xBCll\xC3\xA9", 5},
      {"empty", "", 0},
      {"invalid UTF-8 becomes U+FFFD", "a\xFF\xC3", 3},
      {"missing glyph", "\xF0\x9F\x98\x80", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto grey = manager_.GetStringGray(font, c.text, 20);
    EXPECT_EQ(grey->Count(), c.count);
    EXPECT_TRUE(grey->Grey());
    const auto& bounds = grey->GetBoundRect();
    if (c.count == 0) {
      EXPECT_EQ(bounds.Left + bounds.Right + bounds.Top + bounds.Bottom, 0);
    } else {
      EXPECT_GT(bounds.Right - bounds.Left, 0);
      EXPECT_GT(bounds.Bottom - bounds.Top, 0);
    }
  }
  // Glyphs go left to right on the baseline; mono bitmaps pack 8 pixels a
  // byte.
  auto text = manager_.GetStringGray(font, "Ta", 20);
  EXPECT_LT(text->Bitmaps(0).X, text->Bitmaps(1).X);
  EXPECT_LT(text->Bitmaps(0).Y, 0);
  auto mono = manager_.GetString(font, "Ta", 20);
  EXPECT_FALSE(mono->Grey());
  // The two limits together rule out one byte a pixel: a glyph 12 pixels wide needs a pitch of at
  // least 2 bytes, and the pitch must stay under 12.
  EXPECT_GE(mono->Bitmaps(0).Pitch * 8, mono->Bitmaps(0).Width);
  EXPECT_LT(mono->Bitmaps(0).Pitch, mono->Bitmaps(0).Width);
  EXPECT_EQ(imagingdetail::CountCodePoints("a\xFF\xC3"), 3u);
}

TEST_F(FontManagerTest, FontMeasuresAndDraws) {
  manager_.AddSearchPath(imagingtest::FontFolder());
  TFreeTypeFont font(manager_);
  font.SetName("Arial");
  font.SetSize(20);
  int width = 0, height = 0;
  font.GetTextSize("Name", width, height);
  EXPECT_GT(width, 20);
  EXPECT_GT(height, 10);
  font.SetSize(40);
  EXPECT_GT(font.GetTextWidth("Name"), width * 3 / 2);  // made again at the new size
  EXPECT_EQ(font.GetTextHeight(""), 0);
  EXPECT_FALSE(font.Bold());

  TFP8BitMemoryImage picture;
  picture.SetSize(120, 50);
  picture.Fill(kColourBlack);
  font.SetColour(kColourWhite);
  font.DrawText(picture, 2, 40, "Name");
  // This text starts 20 pixels before the right edge and must be cut there without an error. It is
  // also why the baseline check below stops at column 90: the p in this text reaches under the
  // baseline.
  font.DrawText(picture, 100, 40, "Clipped at the edge");
  int lit = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 120; ++x) lit += picture.GetColor(x, y).Red >= 0x8000;
  }
  EXPECT_GT(lit, 100);
  // Nothing drawn below the baseline by letters without descenders.
  for (int x = 0; x < 90; ++x) EXPECT_LT(picture.GetColor(x, 45).Red, 0x1000) << x;
}

TEST(FPImageTest, AlphaBlend) {
  struct Case {
    const char* name;
    // The colour is laid over current by its own alpha. In the last case white at 32767 of 65535
    // over black gives 65535 * 32767 / 65535 = 32767, while the alpha stays full because the pixel
    // beneath was opaque.
    TFPColor colour, current, result;
  } cases[] = {
      {"opaque colour replaces", {65535, 0, 0, 65535}, {1, 2, 3, 4}, {65535, 0, 0, 65535}},
      {"transparent pixel takes the colour", {65535, 0, 0, 255}, {9, 9, 9, 0}, {65535, 0, 0, 255}},
      {"half over opaque", {65535, 65535, 65535, 32767}, {0, 0, 0, 65535}, {32767, 32767, 32767, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AlphaBlend(c.colour, c.current), c.result);
  }
}

TEST(FPImageTest, PicturesAndStretching) {
  TFP8BitMemoryImage eight;
  eight.SetSize(2, 1);
  eight.SetColor(0, 0, {0x12FF, 0x3400, 0x5601, 0xFFFF});
  // Only the high byte of a channel is kept and comes back with a zero low byte, so white reads as
  // 0xFF00 here and in the step checks below.
  EXPECT_EQ(eight.GetColor(0, 0), (TFPColor{0x1200, 0x3400, 0x5600, 0xFF00}));
  EXPECT_THROW(eight.SetColor(2, 0, kColourWhite), EFPImageException);
  eight.SetSize(2, 1);  // same size keeps the pixels
  EXPECT_EQ(eight.GetColor(0, 0).Red, 0x1200);
  eight.SetSize(3, 1);
  EXPECT_EQ(eight.GetColor(0, 0).Red, 0);

  // A flat picture stays flat at any scale; a step keeps its sides.
  for (auto [width, height] : {std::pair{7, 5}, std::pair{64, 48}, std::pair{1, 1}}) {
    TFPMemoryImage source, target;
    source.SetSize(16, 16);
    source.Fill({40000, 20000, 100, 65535});
    target.SetSize(width, height);
    StretchDraw(source, target);
    EXPECT_EQ(target.GetColor(width - 1, height - 1), (TFPColor{40000, 20000, 100, 65535})) << width;
  }
  TFP8BitMemoryImage step, half;
  step.SetSize(32, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 32; ++x) step.SetColor(x, y, x < 16 ? kColourBlack : kColourWhite);
  }
  // Halving moves the step from column 16 to column 8. The checks look at the outermost columns,
  // far enough from the step that smoothing across it does not matter.
  half.SetSize(16, 2);
  StretchDraw(step, half);
  EXPECT_EQ(half.GetColor(0, 0).Red, 0);
  EXPECT_EQ(half.GetColor(15, 1).Red, 0xFF00);
  EXPECT_THROW(StretchDraw(step, *std::make_unique<TFPMemoryImage>()), EFPImageException);

  // The copy takes source columns 14 to 17, so its columns 1 and 2 are source columns 15 and 16,
  // the last black and the first white one.
  auto copy = CopyRect(step, 14, 1, 4, 2);
  EXPECT_EQ(copy->Width(), 4);
  EXPECT_EQ(copy->GetColor(1, 0).Red, 0);
  EXPECT_EQ(copy->GetColor(2, 1).Red, 0xFF00);
  // Columns 30 to 33 run past the width of 32; such a rectangle is refused, not cut to fit.
  EXPECT_THROW(CopyRect(step, 30, 0, 4, 1), EFPImageException);
}

}  // namespace
