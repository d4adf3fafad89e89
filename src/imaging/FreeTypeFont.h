#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "imaging/FPImage.h"
#include "imaging/FontManager.h"

/// A font that measures and draws UTF-8 text on pictures through a font
/// manager. It keeps the bitmaps of the last text it measured or drew, so
/// measuring a text and then drawing it renders the glyphs once; changing
/// the name or the size drops them. Used under the same lock as its
/// manager.
class TFreeTypeFont {
 public:
  /// The manager must outlive the font.
  explicit TFreeTypeFont(TFontManager& manager) : manager_(manager) {}

  /// Requests the font from the manager (raises as RequestFont).
  void SetName(const std::string& name);
  const std::string& Name() const { return name_; }
  void SetSize(std::int32_t size);
  std::int32_t Size() const { return size_; }
  void SetColour(const TFPColor& colour) { colour_ = colour; }
  void SetResolution(std::int32_t dpi) { resolution_ = dpi; }
  void SetAntiAliased(bool flag) { antiAliased_ = flag; }
  void SetFaceIndex(std::int32_t index) { faceIndex_ = index; }
  /// The face's style flags.
  bool Bold() const;
  bool Italic() const;

  /// From the bounds of the text's bitmaps: width right - left, height
  /// bottom - top.
  void GetTextSize(std::string_view text, int& width, int& height);
  int GetTextWidth(std::string_view text);
  int GetTextHeight(std::string_view text);
  /// Draws the text with its origin on the baseline at (x, y) in the font's
  /// colour; anti-aliased coverage is alpha-blended. Pixels outside the
  /// picture are left out.
  void DrawText(TFPCustomImage& picture, int x, int y, std::string_view text);

 private:
  const TStringBitMaps& Bitmaps(std::string_view text);

  TFontManager& manager_;
  std::string name_;
  std::int32_t size_ = 0;
  TFPColor colour_ = kColourBlack;
  std::int32_t resolution_ = 97;
  bool antiAliased_ = true;
  std::unique_ptr<TStringBitMaps> lastText_;
  std::int32_t faceIndex_ = 0;
  int fontID_ = -1;
};
