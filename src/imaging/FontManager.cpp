/*
 * Resolves font names to files, loads their faces through one FreeType library, and turns UTF-8
 * text into positioned glyph bitmaps. A request searches for the file, reuses or loads the face,
 * and returns its place in the font list as the ID. Making a string then sets the size on that
 * face, takes each glyph from that size's cache, and renders a copy of it at the running pen
 * position. A face has one current size at a time, so the size must be set before glyphs are
 * fetched. Faces, sizes and glyphs are kept until the manager is destroyed.
 */
#include "imaging/FontManager.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "imaging/detail/Utf8.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(FT_Error error, const std::string& step) {
  throw FreeTypeException("Error " + std::to_string(error) + " while " + step);
}

// FreeType returns 0 for success, so any other code raises. Callers build `step` before the call,
// even when nothing fails.
void Check(FT_Error error, const std::string& step) {
  if (error) Fail(error, step);
}

// The error_code overload does not throw: a path that is missing or cannot be examined simply
// counts as no file.
bool IsFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// The file in `folder` whose name equals `name` but for letter case, or
// the empty path.
fs::path FindIgnoringCase(const std::string& folder, const std::string& name) {
  // A folder that cannot be opened sets `error`, which ends the loop at once and gives the empty
  // path, so the caller can go on to its next folder.
  std::error_code error;
  const std::string wanted = platform::UpperAscii(name);
  for (fs::directory_iterator it(folder.empty() ? "." : folder, error), end; !error && it != end;
       it.increment(error)) {
    // If several names match but for letter case, the first one listed wins, and directory order
    // is unspecified.
    if (platform::UpperAscii(it->path().filename().string()) == wanted && IsFile(it->path()))
      return it->path();
  }
  return {};
}

// A cached glyph and its index in the face. Copies of the record share the handle; the font
// holding the cache releases it.
struct TGlyphRecord {
  FT_UInt Index = 0;
  FT_Glyph Glyph = nullptr;
};

// The glyphs loaded so far at one size and resolution, by code point. Advances and shapes depend
// on both values, so each pair needs its own map.
struct TSizeRecord {
  std::int32_t Resolution = 0;
  std::int32_t Size = 0;
  std::unordered_map<char32_t, TGlyphRecord> Glyphs;
};

}  // namespace

/// One face of one font file with its sizes and their glyphs.
class TMgrFont {
 public:
  TMgrFont(FT_Face face, std::string fileName, int faceIndex)
      : face_(face), fileName_(std::move(fileName)), faceIndex_(faceIndex) {}
  ~TMgrFont() {
    // Faces themselves go with FT_Done_FreeType.
    for (auto it = sizes_.rbegin(); it != sizes_.rend(); ++it) {
      for (auto& [codePoint, glyph] : (*it)->Glyphs) FT_Done_Glyph(glyph.Glyph);
    }
  }
  // A copy would release the same cached glyphs a second time.
  TMgrFont(const TMgrFont&) = delete;
  TMgrFont& operator=(const TMgrFont&) = delete;

  FT_Face Face() const { return face_; }
  const std::string& FileName() const { return fileName_; }
  int FaceIndex() const { return faceIndex_; }

  // Makes the size current on the face, creating its record on first use.
  TSizeRecord& UseSize(std::int32_t size, std::int32_t resolution) {
    TSizeRecord* record = nullptr;
    // Consecutive strings often share a size, so the last record is tried before the list is
    // searched.
    if (lastSize_ && lastSize_->Size == size && lastSize_->Resolution == resolution) {
      record = lastSize_;
    } else {
      for (auto it = sizes_.rbegin(); it != sizes_.rend() && !record; ++it) {
        if ((*it)->Size == size && (*it)->Resolution == resolution) record = it->get();
      }
    }
    if (!record) {
      // A face made of bitmaps has just its built-in sizes. One that is lacking is refused before
      // a record is made for it, and both dimensions must match: a strike 8 wide and 16 high does
      // not serve size 16.
      if (!FT_IS_SCALABLE(face_) && FT_HAS_FIXED_SIZES(face_)) {
        bool available = false;
        for (int i = 0; i < face_->num_fixed_sizes; ++i) {
          available |= face_->available_sizes[i].height == size && face_->available_sizes[i].width == size;
        }
        if (!available) {
          throw FreeTypeException("Size " + std::to_string(size) + " not available for " +
                                  (face_->style_name ? face_->style_name : "") + " " +
                                  (face_->family_name ? face_->family_name : ""));
        }
      }
      auto made = std::make_unique<TSizeRecord>();
      made->Size = size;
      made->Resolution = resolution;
      // The pointer stays good when sizes_ grows, because the records live on the heap and the
      // vector moves only their owners.
      record = made.get();
      sizes_.push_back(std::move(made));
    }
    // The face is set every time the size changes, not only for a new
    // record: a glyph not yet cached must load at the size it is asked for.
    if (record != faceSize_) {
      if (!FT_IS_SCALABLE(face_) && FT_HAS_FIXED_SIZES(face_)) {
        Check(FT_Set_Pixel_Sizes(face_, static_cast<FT_UInt>(size), static_cast<FT_UInt>(size)),
              "setting pixel size " + std::to_string(size) + " (resolution " + std::to_string(resolution) +
                  ")");
      } else {
        // Char sizes go in as 1/64 points, and pixels are points x dpi / 72: size 12 at 97 dpi
        // passes 768 and gives about 16.2 pixels per em.
        Check(
            FT_Set_Char_Size(face_, size * 64, size * 64, static_cast<FT_UInt>(resolution),
                             static_cast<FT_UInt>(resolution)),
            "setting char size " + std::to_string(size) + " (resolution " + std::to_string(resolution) + ")");
      }
      // Noted only once FreeType has accepted the size. After a failure the record differs from
      // faceSize_, so asking for it again repeats the call.
      faceSize_ = record;
    }
    lastSize_ = record;
    return *record;
  }

  // Loads at whatever size the face has now, so UseSize must have returned `size` just before. The
  // glyph returned belongs to the cache; callers copy it before rendering.
  FT_Glyph GetGlyph(TSizeRecord& size, char32_t codePoint) {
    auto found = size.Glyphs.find(codePoint);
    if (found != size.Glyphs.end()) return found->second.Glyph;
    TGlyphRecord record;
    record.Index = FT_Get_Char_Index(face_, codePoint);
    Check(FT_Load_Glyph(face_, record.Index, FT_LOAD_DEFAULT), "loading glyph");
    // Takes the glyph out of the face's slot, which the next load overwrites. It is cached only
    // when both calls succeed.
    Check(FT_Get_Glyph(face_->glyph, &record.Glyph), "loading glyph");
    size.Glyphs.emplace(codePoint, record);
    return record.Glyph;
  }

 private:
  FT_Face face_;
  std::string fileName_;
  int faceIndex_;
  std::vector<std::unique_ptr<TSizeRecord>> sizes_;
  TSizeRecord* lastSize_ = nullptr;
  TSizeRecord* faceSize_ = nullptr;  // the size the face is set to
};

struct TFontManager::Impl {
  FT_Library library = nullptr;
  // The index is the font ID handed to callers, so entries are appended and never removed or
  // reordered while the manager lives.
  std::vector<std::unique_ptr<TMgrFont>> fonts;
  std::vector<std::string> searchFolders;
  std::string defaultExtension = ".ttf";
  std::int32_t resolution = 97;
};

// Takes the text to run left to right, so two glyphs at each end settle the sides. The
// second-to-last matters when the last is narrow: a letter at 0 of width 12, then a space at 11 of
// width 0, gives Right 12, not 11.
void TStringBitMaps::ComputeBounds() {
  bounds_ = {};
  if (bitmaps_.empty()) return;
  const TFontBitmap& first = bitmaps_.front();
  const TFontBitmap& last = bitmaps_.back();
  bounds_.Left = first.X;
  bounds_.Right = last.X + last.Width;
  if (bitmaps_.size() >= 2) {
    bounds_.Left = std::min(bounds_.Left, bitmaps_[1].X);
    const TFontBitmap& beforeLast = bitmaps_[bitmaps_.size() - 2];
    bounds_.Right = std::max(bounds_.Right, beforeLast.X + beforeLast.Width);
  }
  bounds_.Bottom = first.Y + first.Height;
  bounds_.Top = first.Y;
  // With y growing downwards, Bottom is the maximum and Top the minimum: glyphs at Y -12 of height
  // 12 and Y -8 of height 11 give Top -12 and Bottom 3.
  for (const TFontBitmap& bitmap : bitmaps_) {
    bounds_.Bottom = std::max(bounds_.Bottom, bitmap.Y + bitmap.Height);
    bounds_.Top = std::min(bounds_.Top, bitmap.Y);
  }
}

TFontManager::TFontManager() : impl_(std::make_unique<Impl>()) {
  if (const FT_Error error = FT_Init_FreeType(&impl_->library)) {
    impl_->library = nullptr;
    Fail(error, "initializing FreeType");
  }
}

// The fonts go first because they release their glyphs, which needs the library alive;
// FT_Done_FreeType then frees the faces.
TFontManager::~TFontManager() {
  while (!impl_->fonts.empty()) impl_->fonts.pop_back();
  if (impl_->library) FT_Done_FreeType(impl_->library);  // a destructor cannot raise its failure
}

// Empty parts drop out: "a;;b/" adds "a/" and "b/".
void TFontManager::AddSearchPath(std::string_view paths) {
  std::size_t start = 0;
  while (start <= paths.size()) {
    // Without another ";" the search gives npos, which min turns into the end of the text; `start`
    // then passes the size and the loop ends.
    const std::size_t end = std::min(paths.find(';', start), paths.size());
    std::string part(paths.substr(start, end - start));
    if (!part.empty()) {
      if (part.back() != '/') part += '/';
      impl_->searchFolders.push_back(part);
    }
    start = end + 1;
  }
}

const std::vector<std::string>& TFontManager::SearchFolders() const { return impl_->searchFolders; }

void TFontManager::SetDefaultExtension(std::string_view extension) {
  if (extension.empty() || extension.front() == '.') {
    impl_->defaultExtension = std::string(extension);
  } else {
    impl_->defaultExtension = "." + std::string(extension);
  }
}

const std::string& TFontManager::DefaultExtension() const { return impl_->defaultExtension; }
std::int32_t TFontManager::Resolution() const { return impl_->resolution; }
void TFontManager::SetResolution(std::int32_t dpi) { impl_->resolution = dpi; }

std::string TFontManager::SearchFont(const std::string& name) const {
  // With the starting extension "Arial" becomes "Arial.ttf", while "Arial.otf" stays as it is.
  const std::string fileName = name.find('.') == std::string::npos && !impl_->defaultExtension.empty()
                                   ? name + impl_->defaultExtension
                                   : name;
  // The absolute, normalised form gives "a.ttf" and "./a.ttf" one path, so RequestFont finds the
  // face already loaded.
  if (IsFile(fileName)) {
    std::error_code ignored;
    return fs::absolute(fs::path(fileName), ignored).lexically_normal().string();
  }
  if (fileName.find('/') != std::string::npos)
    throw FreeTypeException("Font file \"" + name + "\" not found");
  const auto& folders = impl_->searchFolders;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    if (IsFile(*it + fileName)) return *it + fileName;
    const fs::path other = FindIgnoringCase(*it, fileName);
    // Returns the spelling found on disk, since the requested one may not open where file names
    // are case-sensitive.
    if (!other.empty()) return *it + other.filename().string();
  }
  throw FreeTypeException("Font file \"" + fileName + "\" not found");
}

int TFontManager::RequestFont(const std::string& name, int faceIndex) {
  if (name.empty()) return -1;
  const std::string full = SearchFont(name);
  const std::string wanted = platform::UpperAscii(full);
  for (std::size_t i = 0; i < impl_->fonts.size(); ++i) {
    const TMgrFont& font = *impl_->fonts[i];
    // Another face index in the same file is a font of its own, with its own ID.
    if (font.FaceIndex() == faceIndex && platform::UpperAscii(font.FileName()) == wanted) {
      return static_cast<int>(i);
    }
  }
  FT_Face face = nullptr;
  // A failed load raises before the list changes, so existing IDs keep their meaning.
  Check(FT_New_Face(impl_->library, full.c_str(), faceIndex, &face),
        "loading font " + std::to_string(faceIndex) + " from file " + full);
  impl_->fonts.push_back(std::make_unique<TMgrFont>(face, full, faceIndex));
  return static_cast<int>(impl_->fonts.size() - 1);
}

FT_FaceRec_* TFontManager::GetFreeTypeFont(int fontID) const {
  if (fontID < 0 || fontID >= FontCount()) return nullptr;
  return impl_->fonts[static_cast<std::size_t>(fontID)]->Face();
}

int TFontManager::FontCount() const { return static_cast<int>(impl_->fonts.size()); }

std::unique_ptr<TStringBitMaps> TFontManager::GetString(int fontID, std::string_view text, int size, double) {
  return MakeString(fontID, text, size, false);
}

std::unique_ptr<TStringBitMaps> TFontManager::GetStringGray(int fontID, std::string_view text, int size,
                                                            double) {
  return MakeString(fontID, text, size, true);
}

std::unique_ptr<TStringBitMaps> TFontManager::MakeString(int fontID, std::string_view text, int size,
                                                         bool grey) {
  auto result = std::make_unique<TStringBitMaps>();
  result->text_ = std::string(text);
  result->grey_ = grey;
  // Comes before the ID check, so empty text gives no bitmaps and zero bounds even with ID -1.
  if (text.empty()) return result;
  if (fontID < 0 || fontID >= FontCount()) {
    throw FreeTypeException("No font with ID " + std::to_string(fontID));
  }
  TMgrFont& font = *impl_->fonts[static_cast<std::size_t>(fontID)];
  TSizeRecord& sizeRecord = font.UseSize(size, impl_->resolution);
  const FT_Render_Mode mode = grey ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO;

  result->bitmaps_.reserve(imagingdetail::CountCodePoints(text));
  FT_Pos pen = 0;  // 16.16, the unit of a glyph's advance
  char32_t codePoint = 0;
  for (std::size_t i = 0; i < text.size();) {
    i = imagingdetail::NextCodePoint(text, i, codePoint);
    FT_Glyph glyph = font.GetGlyph(sizeRecord, codePoint);
    // Rendering replaces the glyph it is given, so a copy is used and the cached glyph can serve
    // both modes again.
    FT_Glyph copy = nullptr;
    Check(FT_Glyph_Copy(glyph, &copy), "making string bitmaps step 1");
    // The final 1 lets FreeType free the copy once the bitmap replaces it. On failure the copy is
    // still there and must be released here.
    if (const FT_Error error = FT_Glyph_To_Bitmap(&copy, mode, nullptr, 1)) {
      FT_Done_Glyph(copy);
      Fail(error, "making string bitmaps step 4");
    }
    const auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(copy);
    const FT_Bitmap& bitmap = bitmapGlyph->bitmap;
    TFontBitmap out;
    out.Height = static_cast<std::int32_t>(bitmap.rows);
    out.Width = static_cast<std::int32_t>(bitmap.width);
    out.Pitch = std::abs(bitmap.pitch);
    // `left` is the gap from pen to bitmap: a pen of 655360 is 10 pixels, so with `left` 1 the
    // bitmap starts at 11.
    out.X = static_cast<std::int32_t>(std::lround(static_cast<double>(pen) / 65536.0)) + bitmapGlyph->left;
    // FreeType measures `top` upwards from the baseline, so the sign turns: top 9 becomes Y -9.
    out.Y = -bitmapGlyph->top;
    out.Data.resize(static_cast<std::size_t>(out.Pitch) * static_cast<std::size_t>(out.Height));
    // A blank such as a space has nothing to copy but still gets an entry, so the count of bitmaps
    // matches the code points.
    for (int row = 0; row < out.Height && bitmap.buffer; ++row) {
      // A negative pitch stores the rows bottom up.
      const int from = bitmap.pitch < 0 ? out.Height - 1 - row : row;
      std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(from) * out.Pitch, out.Pitch,
                  out.Data.begin() + static_cast<std::ptrdiff_t>(row) * out.Pitch);
    }
    FT_Done_Glyph(copy);
    // Read from the cached glyph, as the copy has just been released.
    pen += glyph->advance.x;
    result->bitmaps_.push_back(std::move(out));
  }
  result->ComputeBounds();
  return result;
}
