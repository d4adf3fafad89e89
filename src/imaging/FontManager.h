#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

struct FT_FaceRec_;

/// Every failure of the font layer: "Error %d while <step>" for a FreeType
/// call, `Font file "%s" not found` and "Size %d not available for %s %s".
VR_DECLARE_EXCEPTION(FreeTypeException, Exception);

/// The bitmap of one code point of a string: its size, its top-left corner
/// relative to the text origin on the baseline (y grows downwards), and one
/// coverage byte (0 .. 255) per pixel in grey mode, one bit per pixel (most
/// significant first) in black-and-white mode; rows top to bottom, Pitch
/// bytes each.
struct TFontBitmap {
  std::int32_t Height = 0;
  std::int32_t Width = 0;
  std::int32_t Pitch = 0;
  std::int32_t X = 0;
  std::int32_t Y = 0;
  std::vector<std::uint8_t> Data;
};

/// The glyph bitmaps of a UTF-8 text, one per code point, and their bounds.
class TStringBitMaps {
 public:
  struct TBounds {
    std::int32_t Left = 0;
    std::int32_t Bottom = 0;
    std::int32_t Right = 0;
    std::int32_t Top = 0;
  };

  int Count() const { return static_cast<int>(bitmaps_.size()); }
  const TFontBitmap& Bitmaps(int index) const { return bitmaps_.at(static_cast<std::size_t>(index)); }
  /// Left: the first bitmap's x (or the second's when smaller); right: the
  /// last bitmap's right edge (or the second-to-last's when larger); bottom
  /// the lowest and top the highest edge of all. All 0 without bitmaps.
  const TBounds& GetBoundRect() const { return bounds_; }
  const std::string& Text() const { return text_; }
  /// True when made in anti-aliased mode.
  bool Grey() const { return grey_; }

 private:
  friend class TFontManager;
  void ComputeBounds();

  std::vector<TFontBitmap> bitmaps_;
  TBounds bounds_;
  std::string text_;
  bool grey_ = true;
};

class TMgrFont;

/// Font files, their loaded faces, sizes and glyphs, and the making of a
/// string's glyph bitmaps, over one FreeType library instance. Glyphs are
/// kept per font, size and resolution for the life of the manager. Not
/// thread-safe: every use goes through the canvas renderer's font lock.
class TFontManager {
 public:
  /// Starts FreeType; raises FreeTypeException "Error %d while initializing
  /// FreeType".
  TFontManager();
  ~TFontManager();
  TFontManager(const TFontManager&) = delete;
  TFontManager& operator=(const TFontManager&) = delete;

  /// Splits `paths` at ";" and appends each part, ending in "/", to the
  /// search folders.
  void AddSearchPath(std::string_view paths);
  const std::vector<std::string>& SearchFolders() const;
  /// Empty stays empty; a text without a leading "." gets one.
  void SetDefaultExtension(std::string_view extension);
  const std::string& DefaultExtension() const;
  std::int32_t Resolution() const;
  void SetResolution(std::int32_t dpi);

  /// The full path of a font file. A name without "." gets the default
  /// extension. A file found from the current folder (or an absolute path)
  /// wins; a name with a folder part is looked for nowhere else; otherwise
  /// the search folders are tried from the last added to the first, each
  /// first with the exact name, then with a name that differs only in
  /// letter case. Raises `Font file "%s" not found`.
  std::string SearchFont(const std::string& name) const;
  /// The font ID (index in the font list) of the file and face, loading the
  /// face on first request; -1 for an empty name. Raises what SearchFont
  /// raises, or "Error %d while loading font %d from file %s".
  int RequestFont(const std::string& name, int faceIndex = 0);
  /// The face of a font ID; nullptr for an ID out of range.
  FT_FaceRec_* GetFreeTypeFont(int fontID) const;
  /// The number of faces loaded.
  int FontCount() const;

  /// A new string of glyph bitmaps made in black-and-white (GetString) or
  /// anti-aliased (GetStringGray) mode, at `size` points and the current
  /// resolution. Pen positions are whole pixels: one rounded advance per
  /// glyph, no kerning. A code point the font lacks draws glyph 0. Raises
  /// FreeTypeException for a bad font ID or a failed FreeType call.
  std::unique_ptr<TStringBitMaps> GetString(int fontID, std::string_view text, int size, double angle = 0.0);
  std::unique_ptr<TStringBitMaps> GetStringGray(int fontID, std::string_view text, int size,
                                                double angle = 0.0);

 private:
  struct Impl;
  std::unique_ptr<TStringBitMaps> MakeString(int fontID, std::string_view text, int size, bool grey);

  std::unique_ptr<Impl> impl_;
};
