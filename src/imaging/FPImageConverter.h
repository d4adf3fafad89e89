#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/FPImage.h"
#include "imaging/ImageConverter.h"

class TFreeTypeFont;

/// The canvas renderer: renders the selected frame into a picture, burns
/// overlays into it, crops and scales it, writes the corner texts, and
/// encodes it as JPEG, PNG, DICOM or a histogram picture.
///
/// The JPEG route renders straight into an 8-bit RGBA picture that the
/// encoder reads in place; the other outputs use a 16-bit picture. Corner
/// texts take the process-wide font lock; nothing else in a converter is
/// shared. A failed JPEG compression raises EDicomImageException with
/// TurboJPEG's reason, and so does a frame without stored pixels to show
/// (bytes missing, no pixel data); a missing font file raises
/// FreeTypeException.
class TFPImageConverter : public TImageConverter {
 public:
  explicit TFPImageConverter(TDicomImage& image);
  ~TFPImageConverter() override;

  void RenderHistogram() override;
  /// The JPEG at that quality, held to 1 to 100.
  std::unique_ptr<TMemoryStream> GetJPEGStream(int quality) override;
  std::unique_ptr<TMemoryStream> GetPNGStream() override;
  std::unique_ptr<TMemoryStream> GetEmptyStream() override;
  /// A Part 10 file of the rendered picture with the source's attributes
  /// before (0028,0000) and its SOP Instance and Class UIDs: RGB 8-bit for
  /// colour, 12 bits in 16 for grey (window 2048/4096).
  std::unique_ptr<TMemoryStream> GetDicomStream() override;
  std::unique_ptr<TMemoryStream> GetHistogramJPEGStream() override;
  /// Renders and hands the picture over; the converter keeps none (the next
  /// output starts with a new one).
  std::unique_ptr<TFPCustomImage> TakeImage();

  /// The picture as it stands (for tests).
  const TFPCustomImage& Picture() const { return *picture_; }

  /// The results of fitting the corner texts' font to the frame.
  struct TFontFit {
    int Size = 0;
    int LineHeight = 0;
    int Descent = 0;
  };
  /// Starts at 32 points and shrinks until the longest text fits a third
  /// of the frame width less 20 pixels, never below 8; all 0 when every
  /// text is empty. Takes the font lock.
  TFontFit FitFontSize();
  /// ceil(2 x the larger count of left and right lines x line height x 1.3).
  int GetTextBandHeight();

 private:
  void Render();
  /// Raises EDicomImageException for a frame without stored pixels to show
  /// (see NothingToDraw), before the picture is made.
  void RenderFrame();
  /// Why the selected frame has no stored pixels to show (bytes missing, no
  /// pixel data, a layout no unpacker reads); disOK when it has some.
  TDicomImageStatus NothingToDraw();
  /// The JPEG of the plain grey frame without the RGBA picture; false
  /// (nothing written) when the frame cannot take that way.
  bool EncodePlainGrey(TMemoryStream& stream, std::uint8_t quality);
  bool NeedsResize() const;
  void BurnOverlays();
  void CropAndScale();
  void DrawAnnotations();
  void DrawCorner(TFreeTypeFont& font, const std::string& key, const TFontFit& fit, int margin);
  /// The value of an annotation line "name=value", and whether it exists.
  bool FindAnnotation(const std::string& name, std::string& value) const;
  void ApplyWindow();

  std::unique_ptr<TFPCustomImage> picture_;
  int topBand_ = 0;  // rows above the image in annotation mode 2
};
