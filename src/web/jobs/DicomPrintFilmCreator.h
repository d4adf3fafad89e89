#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Exception.h"

class TFileDicomDataset;
class TFPCustomImage;
class TFPMemoryImage;
class TMemoryStream;

/// A film page that cannot be laid out: a tile of another size than the
/// page's first ("Wrong image dimensions."), a page too large to hold
/// ("Film page too large.") or a grid without cells.
VR_DECLARE_EXCEPTION(EFilmCreatorException, Exception);

/// Lays rendered tiles out as one film page: a grid of Rows x Columns cells
/// of the first tile's size, a border of Margin pixels around it and
/// Spacing pixels between neighbours (neither on a 1 x 1 page), black where
/// no tile lies. The page leaves as a secondary-capture dataset for the
/// print client or as a JPEG preview.
///
/// Usage: create on the template dataset, set rows and columns, add the
/// tiles one at a time (the caller may free each after AddImage), take an
/// output. The page is held once, 8 bytes per pixel; tiles are neither
/// scaled nor windowed. A creator belongs to one thread.
class TDicomPrintFilmCreator {
 public:
  static constexpr int kDefaultMargin = 5;
  static constexpr int kDefaultSpacing = 5;
  /// Largest page in pixels (64 megapixels, 512 MB at 8 bytes per pixel).
  static constexpr std::int64_t kMaxFilmPixels = std::int64_t{64} * 1024 * 1024;

  /// The template lends the page its attributes before (0028,0000) and its
  /// colour model; it is not owned and must outlive the creator's outputs.
  explicit TDicomPrintFilmCreator(TFileDicomDataset& sourceDataset);
  ~TDicomPrintFilmCreator();
  TDicomPrintFilmCreator(const TDicomPrintFilmCreator&) = delete;
  TDicomPrintFilmCreator& operator=(const TDicomPrintFilmCreator&) = delete;

  /// Before the first tile: the page size is fixed when it arrives.
  void SetRows(int value);
  void SetColumns(int value);

  /// Puts the tile (not taken over) into the next free cell; a tile beyond
  /// the last cell is counted and not drawn. Answers true. Raises
  /// EFilmCreatorException "Wrong image dimensions." for a tile of another
  /// size than the first (nothing placed, the count stays), and, for the
  /// first tile, "Film page too large." when the page would exceed
  /// kMaxFilmPixels (before it is allocated) or "Film rows and columns
  /// must be at least 1." for an empty grid.
  bool AddImage(const TFPCustomImage& tile);

  /// A new secondary-capture dataset of the page (owned by the caller):
  /// the template's elements before (0028,0000), a new SOP instance UID,
  /// Explicit VR Little Endian, and the page as 8-bit RGB when the
  /// template is colour, else as 12 bits in 16 MONOCHROME2 (red channel
  /// >> 4). nullptr for a page without tiles.
  std::unique_ptr<TFileDicomDataset> CreateFilmDataset();
  /// The page as a baseline JPEG of quality 90 in a new stream at position
  /// 0 (owned by the caller); nullptr for a page without tiles. Raises
  /// EFilmCreatorException when the encoder fails.
  std::unique_ptr<TMemoryStream> CreateJpegPreview();

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  int Margin() const { return margin_; }
  int Spacing() const { return spacing_; }
  int ImageCount() const { return imageCount_; }
  int CellWidth() const { return cellWidth_; }
  int CellHeight() const { return cellHeight_; }
  /// The page as it stands, 16 bits per channel.
  const TFPMemoryImage& Film() const { return *film_; }

 private:
  /// Copies the tile row by row into cell `index`.
  void PlaceImage(int index, const TFPCustomImage& tile);

  TFileDicomDataset& sourceDataset_;
  std::unique_ptr<TFPMemoryImage> film_;
  int margin_ = kDefaultMargin;
  int columns_ = 1;
  int spacing_ = kDefaultSpacing;
  int rows_ = 1;
  int imageCount_ = 0;
  int cellWidth_ = 0;
  int cellHeight_ = 0;
};

/// A date-time (days since 1899-12-30, the fraction the time of day) as
/// "YYYYMMDD" when it has no fraction, "hh:nn:ss" when it has no whole
/// days, else "YYYYMMDD hh:nn:ss"; seconds are truncated.
std::string FormatDicomDateTime(double value);
