#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "imaging/DicomImageProcessor.h"
#include "platform/Stream.h"

/// A rectangle in coordinates normalised to the frame: 0 at the left or top
/// edge, 1 at the right or bottom edge.
struct TFloatRect {
  double Left = 0.0;
  double Top = 0.0;
  double Right = 1.0;
  double Bottom = 1.0;
  bool IsFull() const { return Left <= 0.0 && Top <= 0.0 && Right >= 1.0 && Bottom >= 1.0; }
};

/// The layout of grey pixels in the raw stream.
enum TRawByteSelector : std::int32_t {
  rbsAllWord,     ///< each value a 16-bit little-endian word ("allword")
  rbsAllFirstHi,  ///< a plane of all high bytes, then one of all low bytes ("allfirsthi")
  rbsLo,          ///< the low byte of each value ("lo")
  rbsHi           ///< the high byte of each value ("hi")
};

/// The fixed record at the head of the raw and header streams: 120 bytes,
/// little-endian, no padding (the doubles stand at offsets that are not
/// multiples of 8).
struct TRawImageHeader {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t Reserved1 = 0;
  std::uint32_t Reserved2 = 0;
  std::int32_t SamplesPerPixel = 1;
  double HorizontalSpacing = 0.0;  ///< column spacing in mm, 0 when unknown
  double VerticalSpacing = 0.0;    ///< row spacing in mm, 0 when unknown
  std::int32_t ValueOffset = 0;    ///< added to every grey value
  std::int32_t Monochrome1 = 0;
  double Position[3] = {0, 0, 0};
  double RowDirection[3] = {0, 0, 0};
  double ColumnDirection[3] = {0, 0, 0};
  std::int32_t PresetCount = 0;

  static constexpr std::size_t kSize = 120;
  /// The 120 bytes of the record.
  void Write(std::uint8_t* target) const;
};

/// A window preset of the raw and header streams.
struct TWindowPreset {
  std::int32_t Width = 0;
  std::int32_t Center = 0;
};

/// The points of all overlay planes of an image, image-sized: 1 where any
/// plane has a set point.
struct TOverlayImage {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Points;
  bool At(int x, int y) const {
    return Points[static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) +
                  static_cast<std::size_t>(x)] != 0;
  }
};

/// Turns one frame of a decoded image into a stream for a caller to send or
/// store: JPEG, PNG, DICOM, a histogram picture (all made by the canvas
/// renderer TFPImageConverter, the pictures are empty here), or the frame's
/// values after a fixed header (raw), or that header alone. A converter is
/// made for one image and one request and used by one thread; it reads the
/// image (which other converters may read at the same time) and never
/// changes it. The image must outlive the converter.
class TImageConverter {
 public:
  /// Requested sizes above this are limited to it.
  static constexpr std::int32_t kMaxSize = 16384;
  /// Annotation texts are cut to this many code points.
  static constexpr std::size_t kMaxAnnotationLength = 256;

  explicit TImageConverter(TDicomImage& image);
  virtual ~TImageConverter();
  TImageConverter(const TImageConverter&) = delete;
  TImageConverter& operator=(const TImageConverter&) = delete;

  // Settings.
  void SetFontName(const std::string& name) { fontName_ = name; }
  /// The folder of the font file; by default the "fonts/" folder of the
  /// configured data directory.
  void SetFontFolder(const std::string& folder) { fontFolder_ = folder; }
  void SetHistogramScaleFactor(double factor) { histogramScaleFactor_ = factor; }
  /// Keeps a reference to the caller's rectangle (which must outlive the
  /// converter) and normalises it in place: coordinates clamped to 0 .. 1,
  /// left/right and top/bottom swapped when reversed.
  void SetRegion(TFloatRect* region);
  /// Raised to 1, limited to kMaxSize; also the histogram width (columns) or
  /// height (rows).
  void SetColumns(std::int32_t columns);
  void SetRows(std::int32_t rows);
  void SetWindowCenter(std::int32_t center) { windowCenter_ = center; }
  /// -1 (the default) means no explicit window; pictures use an explicit
  /// window only when its width is above 0.
  void SetWindowWidth(std::int32_t width) { windowWidth_ = width; }
  /// 1-based, clamped to the image's frames; a change asks for rendering.
  void SetFrameNumber(std::int32_t frame);
  void SetEmbedOverlays(bool flag) { burnOverlays_ = flag; }
  /// 0 no corner texts, 1 over the picture, 2 in bands above and below.
  void SetShowAnnotations(std::int32_t mode) { annotationMode_ = mode; }
  /// Appends a corner text line "key.n=text" (key tl, tr, bl or br, n 0 to
  /// 4); the text is cut to kMaxAnnotationLength code points.
  void AddAnnotation(const std::string& line);
  const std::vector<std::string>& Annotations() const { return annotations_; }

  const std::string& FontName() const { return fontName_; }
  /// The font folder in use (the default when none was set).
  std::string FontFolder() const;
  std::int32_t Columns() const { return columns_; }
  std::int32_t Rows() const { return rows_; }
  std::int32_t FrameNumber() const { return frameNumber_; }
  std::int32_t HistogramWidth() const { return histogramWidth_; }
  std::int32_t HistogramHeight() const { return histogramHeight_; }
  const std::vector<float>& HistogramBins() const { return histogramBins_; }
  bool NeedsRendering() const { return needsRendering_; }

  // Outputs: each a new stream owned by the caller.
  /// Counts the histogram bins; the canvas renderer also draws them.
  virtual void RenderHistogram();
  /// The rendered frame as a JPEG of that quality (1 to 100); the base
  /// gives no stream.
  virtual std::unique_ptr<TMemoryStream> GetJPEGStream(int quality);
  virtual std::unique_ptr<TMemoryStream> GetPNGStream();
  virtual std::unique_ptr<TMemoryStream> GetEmptyStream();
  virtual std::unique_ptr<TMemoryStream> GetDicomStream();
  /// A 4-byte header length L = 124 + 8n, the TRawImageHeader, n window
  /// presets, then the whole frame at its stored size: grey values after
  /// the modality transform plus the value offset, laid out by the
  /// selector, or three high bytes per colour pixel (n is 0 then). Burnt-in
  /// overlays are white.
  virtual std::unique_ptr<TMemoryStream> GetRawStream(TRawByteSelector selector);
  /// L, the record and the presets, without pixels.
  virtual std::unique_ptr<TMemoryStream> GetHeaderStream();
  virtual std::unique_ptr<TMemoryStream> GetHistogramJPEGStream();

  /// True when the image's dataset holds Overlay Rows (6000,0010).
  bool HasOverlays() const;
  /// The set points of every overlay plane (groups 6000, 6002, ... up to
  /// the first without Overlay Rows), placed at their Overlay Origin. A
  /// plane adds its set points; points that fall outside the image are left
  /// out; a plane without rows or columns is skipped; data shorter than the
  /// plane fill what they hold.
  TOverlayImage GetOverlayImage() const;
  /// The stored windows (width, centre rounded), or the renderer's window.
  std::vector<TWindowPreset> GetWindowList() const;
  /// Fills the bins (HistogramWidth of them) with the log2 counts x 10000
  /// of the sampled rows' modality values between c - w f / 2 and c + w f /
  /// 2. A width of 0 leaves every bin 0.
  void CountHistogram(std::int32_t width, std::int32_t center, double factor);

 protected:
  /// The record and presets of the raw and header streams.
  TRawImageHeader MakeHeader(std::vector<TWindowPreset>& presets, bool forRaw) const;
  bool IsColour() const { return image_.ColourMode() == 1; }
  /// The requested region when it is set and not full, else nullptr.
  const TFloatRect* CropRegion() const { return region_ && !region_->IsFull() ? region_ : nullptr; }

  std::string fontName_ = "Arial";
  std::string fontFolder_;  // empty: the default
  double histogramScaleFactor_ = 1.0;
  TFloatRect* region_ = nullptr;
  std::int32_t rows_;
  TDicomImage& image_;
  std::unique_ptr<TDicomImageProcessor> renderer_;
  std::int32_t columns_;
  std::int32_t windowCenter_ = 0;
  std::int32_t windowWidth_ = -1;
  std::int32_t imageWidth_;
  std::int32_t imageHeight_;
  std::int32_t histogramWidth_ = 512;
  std::int32_t histogramHeight_ = 256;
  std::vector<float> histogramBins_;
  std::int32_t frameNumber_ = 1;
  std::vector<std::string> annotations_;
  std::int32_t annotationMode_ = 0;
  bool burnOverlays_ = false;
  bool needsRendering_ = true;
};
