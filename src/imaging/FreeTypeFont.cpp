/*
 * Measures and draws text through one routine that fetches the text's bitmaps from the font
 * manager or reuses the last ones. The font is known by the ID obtained when its name is set, so
 * that must happen before non-empty text is used.
 */
#include "imaging/FreeTypeFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H

void TFreeTypeFont::SetName(const std::string& name) {
  lastText_.reset();
  name_ = name;
  // The face index is read here, so it has to be set before the name.
  fontID_ = manager_.RequestFont(name, faceIndex_);
}

void TFreeTypeFont::SetSize(std::int32_t size) {
  lastText_.reset();
  size_ = size;
}

// False too while no font is loaded, as the manager then gives no face.
bool TFreeTypeFont::Bold() const {
  const FT_Face face = manager_.GetFreeTypeFont(fontID_);
  return face && (face->style_flags & FT_STYLE_FLAG_BOLD);
}

bool TFreeTypeFont::Italic() const {
  const FT_Face face = manager_.GetFreeTypeFont(fontID_);
  return face && (face->style_flags & FT_STYLE_FLAG_ITALIC);
}

// The reference holds until a call with other text or mode, or a change of name or size.
const TStringBitMaps& TFreeTypeFont::Bitmaps(std::string_view text) {
  if (lastText_ && lastText_->Text() == text && lastText_->Grey() == antiAliased_) return *lastText_;
  lastText_.reset();
  // The manager's resolution is shared by its fonts, so it is set again before bitmaps are made.
  manager_.SetResolution(resolution_);
  lastText_ =
      antiAliased_ ? manager_.GetStringGray(fontID_, text, size_) : manager_.GetString(fontID_, text, size_);
  return *lastText_;
}

void TFreeTypeFont::GetTextSize(std::string_view text, int& width, int& height) {
  const TStringBitMaps::TBounds& bounds = Bitmaps(text).GetBoundRect();
  width = bounds.Right - bounds.Left;
  height = bounds.Bottom - bounds.Top;
}

int TFreeTypeFont::GetTextWidth(std::string_view text) {
  int width = 0, height = 0;
  GetTextSize(text, width, height);
  return width;
}

int TFreeTypeFont::GetTextHeight(std::string_view text) {
  int width = 0, height = 0;
  GetTextSize(text, width, height);
  return height;
}

void TFreeTypeFont::DrawText(TFPCustomImage& picture, int x, int y, std::string_view text) {
  const TStringBitMaps& bitmaps = Bitmaps(text);
  for (int i = 0; i < bitmaps.Count(); ++i) {
    const TFontBitmap& bitmap = bitmaps.Bitmaps(i);
    for (int row = 0; row < bitmap.Height; ++row) {
      const int py = y + bitmap.Y + row;
      if (py < 0 || py >= picture.Height()) continue;
      const std::uint8_t* line = bitmap.Data.data() + static_cast<std::size_t>(row) * bitmap.Pitch;
      for (int column = 0; column < bitmap.Width; ++column) {
        const int px = x + bitmap.X + column;
        if (px < 0 || px >= picture.Width()) continue;
        if (bitmaps.Grey()) {
          TFPColor colour = colour_;
          // Spreads byte coverage over 16-bit alpha: 128 gives 33023 and 255 gives the full 65535.
          colour.Alpha = static_cast<std::uint16_t>(line[column] * 256 + 255);
          picture.SetColor(px, py, AlphaBlend(colour, picture.GetColor(px, py)));
        } else if (line[column / 8] & (0x80 >> (column % 8))) {
          picture.SetColor(px, py, colour_);
        }
      }
    }
  }
}
