/*
 * Turns one frame of a DICOM image into a finished picture and writes it as JPEG, PNG or a new
 * DICOM file, or hands the picture itself over. Render runs the stages in a fixed order on the
 * shared picture_: frame pixels, overlays, crop and scale, then corner texts. needsRendering_ ties
 * the outputs together: RenderFrame clears it, and stages that change the picture afterwards set
 * it again, so that a later output starts from a plain frame. The output methods may first swap
 * picture_ for an 8-bit one, and a plain grey JPEG bypasses the picture altogether. Text measuring
 * and drawing share process-wide font managers under one lock.
 */
#include "imaging/FPImageConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FreeTypeFont.h"
#include "imaging/PngWriter.h"
#include "imaging/TurboJpegEncoder.h"

namespace {

// FreeType's state is not thread-safe, so every use of a font manager, its
// faces and glyph caches happens under this one process-wide lock. It is
// taken only when a picture has corner texts.
std::mutex& FontLock() {
  // A function-local static is initialised once even when several threads arrive together. The
  // mutex is not recursive, so a method that takes it must not be called by a holder.
  static std::mutex lock;
  return lock;
}

// One manager per font folder, searched in that folder only, so that a
// converter finds exactly what a fresh manager with its folder would find.
// The managers live for the process so that loaded faces and rendered
// glyphs serve later pictures. Guarded by FontLock().
TFontManager& ManagerFor(const std::string& folder) {
  static std::map<std::string, std::unique_ptr<TFontManager>> managers;
  // Indexing creates a null entry for a new folder, which is filled below. The map holds pointers,
  // so a returned manager stays at its address when further folders are added.
  auto& manager = managers[folder];
  if (!manager) {
    manager = std::make_unique<TFontManager>();
    manager->AddSearchPath(folder);
  }
  return *manager;
}

constexpr const char* kLineHeightSample = "TaygqW\xC3\x83\xC2\x9C,";  // with U+00C3 and U+009C

// Without an equals sign find gives npos and the whole line is the name; "tl.0=CT" gives "tl.0".
std::string NameOf(const std::string& line) { return line.substr(0, line.find('=')); }

TDataElement& NewElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.AddNewElement(tag);
  if (!element) throw EDicomImageException("No element for tag " + std::to_string(tag));
  return *element;
}

// The 8-bit picture the JPEG encoder reads: the picture itself when it is
// one, else a converted copy in `scratch`.
const std::uint8_t* RGBXBytes(const TFPCustomImage& picture, std::vector<std::uint8_t>& scratch) {
  // The result points into the picture or into scratch, so both must stay alive and unchanged in
  // size while it is used.
  if (auto* eight = dynamic_cast<const TFP8BitMemoryImage*>(&picture)) return eight->Buffer();
  const auto& wide = dynamic_cast<const TFPMemoryImage&>(picture);
  const std::size_t count =
      static_cast<std::size_t>(picture.Width()) * static_cast<std::size_t>(picture.Height());
  scratch.resize(count * 4);
  const std::uint16_t* in = wide.Buffer();
  for (std::size_t i = 0; i < count * 4; ++i) scratch[i] = static_cast<std::uint8_t>(in[i] >> 8);
  return scratch.data();
}

// Grey bytes to opaque RGBA pixels with red, green and blue the byte.
void ExpandGreyRow(const std::uint8_t* grey, int width, std::uint8_t* out) {
  int x = 0;
#if defined(__SSE2__)
  // SSE2 machines are little-endian, so the top byte of each 32-bit lane is the fourth byte in
  // memory, the alpha.
  const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; x + 16 <= width; x += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(grey + x));
    // Interleaving a register with itself doubles each byte, and doing so again with 16-bit units
    // makes four copies: 40 becomes 40 40, then 40 40 40 40, and the OR turns the last into FF.
    // Sixteen grey bytes thus fill 64 output bytes in four stores.
    const __m128i pairs[2] = {_mm_unpacklo_epi8(v, v), _mm_unpackhi_epi8(v, v)};
    for (int half = 0; half < 2; ++half) {
      const __m128i low = _mm_or_si128(_mm_unpacklo_epi16(pairs[half], pairs[half]), opaque);
      const __m128i high = _mm_or_si128(_mm_unpackhi_epi16(pairs[half], pairs[half]), opaque);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * (x + 8 * half)), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * (x + 8 * half + 4)), high);
    }
  }
#endif
  // Handles what the blocks of 16 leave over, 4 pixels for a width of 20, or the whole row without
  // SSE2.
  for (; x < width; ++x) {
    out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = grey[x];
    out[4 * x + 3] = 255;
  }
}

}  // namespace

TFPImageConverter::TFPImageConverter(TDicomImage& image)
    : TImageConverter(image), picture_(std::make_unique<TFPMemoryImage>()) {
  needsRendering_ = true;
}

TFPImageConverter::~TFPImageConverter() = default;

void TFPImageConverter::ApplyWindow() {
  // A width of 0 or less means no window was asked for, and the renderer keeps the one it has.
  if (windowWidth_ > 0) {
    renderer_->SetWindowCenter(windowCenter_);
    renderer_->SetWindowWidth(windowWidth_);
  }
}

bool TFPImageConverter::NeedsResize() const {
  // A region that covers the full image counts as no region, so it does not rule out the unscaled
  // paths.
  return columns_ != imageWidth_ || rows_ != imageHeight_ || (region_ && !region_->IsFull());
}

void TFPImageConverter::Render() {
  // Overlays use image coordinates and must be burnt in before cropping and scaling. Texts come
  // last so that their glyphs are not resampled and their corners are those of the final picture.
  if (needsRendering_) RenderFrame();
  if (burnOverlays_ && HasOverlays()) BurnOverlays();
  CropAndScale();
  if (annotationMode_ != 0 && !annotations_.empty()) DrawAnnotations();
}

TDicomImageStatus TFPImageConverter::NothingToDraw() {
  // An empty picture costs nothing; the encoder says what it makes of it.
  if (imageWidth_ <= 0 || imageHeight_ <= 0) return disOK;
  // Compressed frames, which no decoder here reads, keep their (black)
  // picture, whatever their fragments hold.
  if (const TImageDataElement* pixels = image_.PixelDataElement(); pixels && pixels->Encapsulated())
    return disOK;
  // Frame numbers count from 1 in this class, while the image and the renderer count from 0.
  const TDicomImageStatus status = image_.FrameStatus(frameNumber_ - 1);
  // These have no stored pixels to show at all.
  return status == disUnsufficiantRawData || status == disMissingPixelData ||
                 status == disUnsupportedBitsAllocated
             ? status
             : disOK;
}

void TFPImageConverter::RenderFrame() {
  // A header claiming a huge picture over a few stored bytes (or none)
  // would cost the whole picture here for a frame that shows nothing.
  if (const TDicomImageStatus status = NothingToDraw(); status != disOK) {
    throw EDicomImageException("Frame " + std::to_string(frameNumber_) +
                               " cannot be drawn: " + std::string(DicomImageStatusTexts[status]));
  }
  const int width = std::max(imageWidth_, 0), height = std::max(imageHeight_, 0);
  // Bands only for corner texts that exist: without them no font is asked
  // for, so a plain picture never takes the font lock.
  const int band = !NeedsResize() && annotationMode_ == 2 && !annotations_.empty() ? GetTextBandHeight() : 0;
  topBand_ = band / 2;
  picture_->SetSize(width, height + band);
  // Opaque bands: text blended over a transparent pixel would take the
  // text colour over its whole glyph box.
  if (band > 0) picture_->Fill(kColourBlack);
  // The window has to reach the renderer before the first row is fetched, as the rows are what it
  // is applied to.
  ApplyWindow();

  const int frame = frameNumber_ - 1;
  // One of the two pointers is null and the other selects the row format for the whole frame. Rows
  // are shifted down by topBand_, and a row the renderer does not supply is skipped.
  auto* eight = dynamic_cast<TFP8BitMemoryImage*>(picture_.get());
  auto* wide = dynamic_cast<TFPMemoryImage*>(picture_.get());
  for (int y = 0; y < height; ++y) {
    const int target = y + topBand_;
    if (IsColour()) {
      const TColourPixel* row = renderer_->GetColourRow(frame, y);
      if (!row) continue;
      if (eight) {
        std::uint8_t* out = eight->Row(target);
        for (int x = 0; x < width; ++x, out += 4) {
          out[0] = static_cast<std::uint8_t>(row[x].Red >> 8);
          out[1] = static_cast<std::uint8_t>(row[x].Green >> 8);
          out[2] = static_cast<std::uint8_t>(row[x].Blue >> 8);
          out[3] = 255;
        }
      } else {
        std::uint16_t* out = wide->Row(target);
        for (int x = 0; x < width; ++x, out += 4) {
          out[0] = row[x].Red;
          out[1] = row[x].Green;
          out[2] = row[x].Blue;
          out[3] = 65535;
        }
      }
      continue;
    }
    if (eight) {
      const std::uint8_t* row = renderer_->GetGreyRow8(frame, y);
      if (row) ExpandGreyRow(row, width, eight->Row(target));
      continue;
    }
    const std::int32_t* row = renderer_->GetGreyRow(frame, y, 3);
    if (!row) continue;
    std::uint16_t* out = wide->Row(target);
    for (int x = 0; x < width; ++x, out += 4) {
      // Keeps the low 16 bits of the renderer's 32-bit value, which then fills red, green and blue
      // alike.
      const auto v = static_cast<std::uint16_t>(row[x] & 0xFFFF);
      out[0] = out[1] = out[2] = v;
      out[3] = 65535;
    }
  }
  // Cleared after the last row, so an exception on the way leaves the frame marked as still to be
  // rendered.
  needsRendering_ = false;
}

void TFPImageConverter::BurnOverlays() {
  const TOverlayImage overlay = GetOverlayImage();
  for (int y = 0; y < overlay.Height; ++y) {
    for (int x = 0; x < overlay.Width; ++x) {
      // Overlay pixels count from the image's corner, so topBand_ moves them below the upper text
      // band. SetColor raises EFPImageException if a set pixel falls outside the picture.
      if (overlay.At(x, y)) picture_->SetColor(x, y + topBand_, kColourWhite);
    }
  }
  // The picture no longer matches the plain frame; without this, a later output with overlays
  // switched off would still show them.
  needsRendering_ = true;
}

void TFPImageConverter::CropAndScale() {
  int cw = imageWidth_, ch = imageHeight_;
  if (region_) {
    // The region's edges are fractions of the image: 512 columns from 0.25 to 0.75 give 256. At
    // least one pixel is kept, so a very thin region still yields a picture.
    cw = std::max(1, static_cast<int>(std::nearbyint(imageWidth_ * (region_->Right - region_->Left))));
    ch = std::max(1, static_cast<int>(std::nearbyint(imageHeight_ * (region_->Bottom - region_->Top))));
  }
  if (cw <= 0 || ch <= 0) return;
  const double sx = static_cast<double>(columns_) / cw, sy = static_cast<double>(rows_) / ch;
  // The smaller ratio applies to both axes, so the picture fits the requested box and keeps its
  // proportions: 512 x 512 into 256 columns and 512 rows gives 0.5 and a 256 x 256 picture.
  const double scale = sx >= sy ? sy : sx;

  if (const TFloatRect* crop = CropRegion()) {
    const int pw = picture_->Width(), ph = picture_->Height();
    // Rounding can reach the picture's width: 3 columns with Left 0.9 give 2.7, rounded to 3, and
    // the cap brings it back to column 2.
    const int x0 = std::min(static_cast<int>(std::nearbyint(pw * crop->Left)), std::max(pw - 1, 0));
    const int y0 = std::min(static_cast<int>(std::nearbyint(ph * crop->Top)), std::max(ph - 1, 0));
    // Rounding can put the rectangle one past the picture's edge; it is
    // clipped to the picture.
    const int w = std::min(cw, pw - x0), h = std::min(ch, ph - y0);
    if (w > 0 && h > 0) {
      picture_ = CopyRect(*picture_, x0, y0, w, h);
      needsRendering_ = true;
    }
  }
  // An unscaled picture keeps its exact pixels, since even at the same size the filter would
  // soften them.
  if (scale == 1.0) return;
  const int pw = picture_->Width(), ph = picture_->Height();
  if (pw <= 0 || ph <= 0) return;
  auto scaled = picture_->NewOfSameKind();
  // The size comes from the cropped picture, not from columns_ and rows_. A side that would round
  // to 0 is held at 1, as 3 rows at scale 0.1 would be. The new picture is of the same kind
  // because StretchDraw refuses mixed kinds.
  scaled->SetSize(std::clamp(static_cast<int>(std::nearbyint(pw * scale)), 1, kMaxSize),
                  std::clamp(static_cast<int>(std::nearbyint(ph * scale)), 1, kMaxSize));
  StretchDraw(*picture_, *scaled);
  picture_ = std::move(scaled);
  // The picture no longer holds the plain frame: the next output renders
  // afresh instead of cropping and scaling this one again.
  needsRendering_ = true;
}

// The first line with the name wins, and its value is all that follows the first equals sign, so
// "tl.0=A=B" gives "A=B". A name without an equals sign is found with an empty value. On a miss
// the value is cleared, which DrawCorner relies on.
bool TFPImageConverter::FindAnnotation(const std::string& name, std::string& value) const {
  for (const std::string& line : annotations_) {
    const std::size_t equals = line.find('=');
    if (line.compare(0, equals, name) == 0 &&
        (equals == std::string::npos ? line.size() : equals) == name.size()) {
      value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
      return true;
    }
  }
  value.clear();
  return false;
}

// Chooses one size for all corners by shrinking the font until the longest text fits. It takes
// FontLock() itself, so the caller must not hold it. If no line has any text the default TFontFit
// is returned.
TFPImageConverter::TFontFit TFPImageConverter::FitFontSize() {
  std::scoped_lock lock(FontLock());
  TFontManager& manager = ManagerFor(FontFolder());
  TFreeTypeFont font(manager);
  font.SetName(fontName_);
  font.SetSize(32);
  font.SetColour(kColourWhite);

  std::string longest;
  for (const std::string& line : annotations_) {
    const std::size_t equals = line.find('=');
    const std::size_t length = equals == std::string::npos ? 0 : line.size() - equals - 1;
    // Longest is judged by bytes, not by drawn width. A line without an equals sign has length 0
    // and never gets here, so equals + 1 is a valid start.
    if (length > longest.size()) longest = line.substr(equals + 1);
  }
  if (longest.empty()) return {};

  // A text may take a third of the image width less 20 pixels, 164 for 512 columns. For very
  // narrow images the limit is negative and the size ends at 8.
  const int limit = (imageWidth_ - 20) / 3;
  int size = 32;
  while (size > 8 && font.GetTextWidth(longest) > limit) {
    // Goes down by 2 from 32 to 20 and then by 1 to 8, for finer steps where each one matters
    // more.
    size = std::max(size - (size >= 22 ? 2 : 1), 8);
    font.SetSize(size);
  }
  TFontFit fit;
  fit.Size = size;
  fit.LineHeight = font.GetTextHeight(kLineHeightSample);
  // The sample has letters that reach below the baseline and "Ta" has none, so the difference in
  // height is the depth below it.
  fit.Descent = fit.LineHeight - font.GetTextHeight("Ta");
  return fit;
}

int TFPImageConverter::GetTextBandHeight() {
  int left = 0, right = 0;
  for (const std::string& line : annotations_) {
    const std::string name = NameOf(line);
    // The upper and lower lines of one side are counted together, and names with neither mark
    // count as right. Each band is therefore tall enough for all the lines of the fuller side.
    if (name.find("tl") != std::string::npos || name.find("bl") != std::string::npos) {
      ++left;
    } else {
      ++right;
    }
  }
  const TFontFit fit = FitFontSize();
  // The factor 1.3 is a line plus the margin of 0.3 line heights that DrawAnnotations uses. With 2
  // lines of height 20 on the fuller side the total is 2 x 2 x 20 x 1.3 = 104, so 52 for each
  // band.
  return static_cast<int>(std::ceil(2.0 * std::max(left, right) * fit.LineHeight * 1.3));
}

void TFPImageConverter::DrawAnnotations() {
  // Must stay outside the locked block below: FitFontSize takes the same non-recursive lock and
  // would deadlock.
  const TFontFit fit = FitFontSize();
  {
    std::scoped_lock lock(FontLock());
    TFontManager& manager = ManagerFor(FontFolder());
    TFreeTypeFont font(manager);
    // The name and folder must match those in FitFontSize, or the measured line height and descent
    // would not belong to this font.
    font.SetName(fontName_);
    font.SetSize(fit.Size);
    font.SetColour(kColourWhite);
    const int margin = static_cast<int>(std::nearbyint(fit.LineHeight * 0.3));
    for (const char* key : {"tl", "tr", "bl", "br"}) DrawCorner(font, key, fit, margin);
  }
  needsRendering_ = true;
}

void TFPImageConverter::DrawCorner(TFreeTypeFont& font, const std::string& key, const TFontFit& fit,
                                   int margin) {
  std::string value;
  int count = 0;
  // Counts the lines of this corner beforehand, because the bottom corners are placed upwards from
  // the lower edge and need the number.
  for (int n = 0; n <= 4; ++n) count += FindAnnotation(key + "." + std::to_string(n), value) ? 1 : 0;
  const bool left = key == "tl" || key == "bl", top = key == "tl" || key == "tr";
  int drawn = 0;
  for (int n = 0; n <= 4; ++n) {
    FindAnnotation(key + "." + std::to_string(n), value);
    // A missing or empty line takes no room: the position below follows drawn and not n, so the
    // texts close up.
    if (value.empty()) continue;
    const int x = left ? 5 : picture_->Width() - font.GetTextWidth(value) - 10;
    // With line height 20, margin 6 and descent 4, the top lines get y = 21 and 47. At the bottom
    // of a picture 500 high, two lines get 500 - 26 x 3 - 4 - 5 = 413 and then 439.
    const int y =
        top ? fit.LineHeight + (fit.LineHeight + margin) * drawn - fit.Descent + 5
            : picture_->Height() - (fit.LineHeight + margin) * (count + 1 - drawn) - fit.Descent - 5;
    // A black copy one pixel to the lower right is drawn first, so that the white text stays
    // readable on bright pixels.
    font.SetColour(kColourBlack);
    font.DrawText(*picture_, x + 1, y + 1, value);
    font.SetColour(kColourWhite);
    font.DrawText(*picture_, x, y, value);
    ++drawn;
  }
}

// Returns false when this shortcut cannot serve the frame, and the caller then takes the picture
// path. All rows are read before encoding starts, so on false the stream is still untouched. A
// failing encoder throws instead.
bool TFPImageConverter::EncodePlainGrey(TMemoryStream& stream, std::uint8_t quality) {
  const int width = imageWidth_, height = imageHeight_;
  const int stride = GreyPlaneStride(width);
  // A stride below the width would turn the padding length below into a huge unsigned number.
  // NothingToDraw is asked here so that a frame without pixels reaches RenderFrame, which raises
  // the error.
  if (width <= 0 || height <= 0 || stride < width || NothingToDraw() != disOK) return false;
  // The display bytes go straight into the plane the encoder reads.
  TGreyPlane plane(width, height);
  const int frame = frameNumber_ - 1;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = plane.Row(y);
    if (!renderer_->ReadGreyRow8(frame, y, out)) return false;
    // Repeats the last pixel into the padding, so that the bytes past the right edge are defined
    // and continue the image; a width of 510 with a stride of 512 would add two copies.
    std::memset(out + width, out[width - 1], static_cast<std::size_t>(stride - width));
  }
  std::string error;
  if (!EncodeGreyJpegTurbo(plane.Data(), width, height, stride, quality, stream, &error)) {
    throw EDicomImageException("JPEG compression failed: " + error);
  }
  return true;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::GetJPEGStream(int quality) {
  const auto held = static_cast<std::uint8_t>(std::clamp(quality, 1, 100));
  auto stream = std::make_unique<TMemoryStream>();
  // A grey frame shown whole with nothing drawn on it goes from its display
  // bytes straight into the plane the encoder reads: the same file as
  // through the RGBA picture, without writing and reading that picture.
  ApplyWindow();
  // EncodePlainGrey stands last because it does the actual work; the tests before it rule out
  // whatever needs the RGBA picture.
  if (!IsColour() && !NeedsResize() && !(burnOverlays_ && HasOverlays()) &&
      (annotationMode_ == 0 || annotations_.empty()) && EncodePlainGrey(*stream, held)) {
    stream->SetPosition(0);
    return stream;
  }
  // The encoder reads 8-bit pixels in place. The replacement picture is empty, so the frame has to
  // be rendered again even if it was up to date.
  if (!dynamic_cast<TFP8BitMemoryImage*>(picture_.get())) {
    picture_ = std::make_unique<TFP8BitMemoryImage>();
    needsRendering_ = true;
  }
  ApplyWindow();
  Render();
  // Render may have replaced picture_, but CopyRect and NewOfSameKind keep its kind, so the cast
  // still holds.
  auto& picture = static_cast<TFP8BitMemoryImage&>(*picture_);
  std::string error;
  if (!EncodeJpegTurbo(picture.Buffer(), picture.Width(), picture.Height(), IsColour() ? 1 : 0, held, *stream,
                       &error)) {
    throw EDicomImageException("JPEG compression failed: " + error);
  }
  stream->SetPosition(0);
  return stream;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::GetPNGStream() {
  // Unscaled and without corner texts, the 8-bit picture holds exactly the
  // high bytes that the PNG takes from the 16-bit one, in a quarter of the
  // memory.
  const bool plain = !NeedsResize() && (annotationMode_ == 0 || annotations_.empty());
  if (plain && !dynamic_cast<TFP8BitMemoryImage*>(picture_.get())) {
    picture_ = std::make_unique<TFP8BitMemoryImage>();
    needsRendering_ = true;
  }
  Render();
  auto stream = std::make_unique<TMemoryStream>();
  WritePng(*picture_, !IsColour(), *stream);
  stream->SetPosition(0);
  return stream;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::GetEmptyStream() {
  return std::make_unique<TMemoryStream>();
}

std::unique_ptr<TMemoryStream> TFPImageConverter::GetDicomStream() {
  Render();
  auto file = std::make_unique<TFileDicomDataset>();
  TDicomDataset* source = image_.Dataset();
  std::string instanceUID, classUID;
  if (source) {
    for (int i = 0; i < source->GetCount(); ++i) {
      TDataElement& element = source->GetElement(i);
      // Copies the elements below group 0028, whose description of the pixels is written afresh
      // further down because size, depth and colour form may have changed. Clones leave the source
      // dataset its own elements.
      if (element.GetTag() < 0x00280000) file->AddElement(element.Clone());
    }
    if (TDataElement* uid = source->FindElement(0x00080018); uid && uid->GetValueCount() > 0) {
      instanceUID = uid->GetString(0);
    }
    if (TDataElement* uid = source->FindElement(0x00080016); uid && uid->GetValueCount() > 0) {
      classUID = uid->GetString(0);
    }
  }
  const bool colour = IsColour();
  auto pixelData = std::make_unique<TImageDataElement>(0x7FE00010, colour ? VR_OB : VR_OW);
  pixelData->SetTransferSyntax(TExplicitVRLittleEndian);
  // The file owns the element from here on; the frame bytes are added through this reference once
  // they are ready.
  TImageDataElement& pixels = static_cast<TImageDataElement&>(file->AddElement(std::move(pixelData)));
  file->SetTransferSyntax(TExplicitVRLittleEndian);
  file->SetSOPInstanceUID(instanceUID);
  file->SetSOPClassUID(classUID);

  // Taken from the rendered picture and not from the image, so cropping, scaling and text bands
  // are counted in.
  const int width = picture_->Width(), height = picture_->Height();
  NewElement(*file, 0x00280010).AddInteger(height);
  NewElement(*file, 0x00280011).AddInteger(width);
  auto* eight = dynamic_cast<const TFP8BitMemoryImage*>(picture_.get());
  auto* wide = dynamic_cast<const TFPMemoryImage*>(picture_.get());
  // The high byte (8-bit kind: the byte) of channel c of pixel x in row y.
  auto channel16 = [&](int x, int y, int c) -> std::uint16_t {
    // Moves a byte to the high half, so that both kinds are on one 16-bit scale for the shifts
    // below.
    if (eight) return static_cast<std::uint16_t>(eight->Row(y)[4 * x + c] << 8);
    return wide->Row(y)[4 * x + c];
  };
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> bytes;
  if (colour) {
    // Colour is written as three unsigned 8-bit samples per pixel, interleaved, as planar
    // configuration 0 demands; alpha is dropped.
    NewElement(*file, 0x00280002).AddInteger(3);
    NewElement(*file, 0x00280004).AddString("RGB");
    NewElement(*file, 0x00280006).AddInteger(0);
    NewElement(*file, 0x00280100).AddInteger(8);
    NewElement(*file, 0x00280101).AddInteger(8);
    NewElement(*file, 0x00280102).AddInteger(7);
    NewElement(*file, 0x00280103).AddInteger(0);
    bytes.reserve(count * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        for (int c = 0; c < 3; ++c) bytes.push_back(static_cast<std::uint8_t>(channel16(x, y, c) >> 8));
      }
    }
  } else {
    // Grey is written as 12 bits in 16-bit words, with bit 11 the highest in use.
    NewElement(*file, 0x00280100).AddInteger(16);
    NewElement(*file, 0x00280101).AddInteger(12);
    NewElement(*file, 0x00280102).AddInteger(11);
    NewElement(*file, 0x00280103).AddInteger(0);
    NewElement(*file, 0x00280004).AddString("MONOCHROME2");
    NewElement(*file, 0x00280002).AddInteger(1);
    // The values have already been through the window, so slope 1, intercept 0 and a window of
    // 4096 around 2048 let a viewer show the full 12-bit range as it is.
    NewElement(*file, 0x00281053).AddFloat(1);
    NewElement(*file, 0x00281052).AddFloat(0);
    NewElement(*file, 0x00281051).AddFloat(4096);
    NewElement(*file, 0x00281050).AddFloat(2048);
    bytes.reserve(count * 2);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Red stands for all three channels, which are equal in a grey picture. The shift takes
        // 65535 to 4095, and a byte of 255, held as 65280, to 4080.
        const auto v = static_cast<std::uint16_t>(channel16(x, y, 0) >> 4);
        // The low byte goes first, as the little-endian transfer syntax requires: 4095 becomes FF
        // 0F.
        bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      }
    }
  }
  pixels.AddFrame(bytes);
  auto stream = std::make_unique<TMemoryStream>();
  file->SaveFileToStream(*stream);
  stream->SetPosition(0);
  return stream;
}

void TFPImageConverter::RenderHistogram() {
  TImageConverter::RenderHistogram();
  // Starting at 1 avoids a division by zero when there are no bins or all are zero.
  float maximum = 1.0F;
  for (float bin : histogramBins_) maximum = std::max(maximum, bin);
  picture_->SetSize(histogramWidth_, histogramHeight_);
  // SetSize keeps the old pixels when the size is unchanged, so the background has to be painted
  // each time.
  picture_->Fill(kColourBlack);
  const auto height = static_cast<float>(histogramHeight_);
  // Bin i is drawn in column i, and bins past the picture's width are left out.
  for (std::size_t i = 0; i < histogramBins_.size() && static_cast<int>(i) < histogramWidth_; ++i) {
    const float h = height * histogramBins_[i] / maximum;
    // Bars of less than one pixel are not drawn. A full bar in a picture 100 high runs from row 99
    // to row -1, and DrawLine leaves out the point outside.
    if (h >= 1.0F) {
      const int column = static_cast<int>(i);
      DrawLine(*picture_, column, histogramHeight_ - 1, column,
               histogramHeight_ - static_cast<int>(std::floor(h)) - 1, kColourWhite);
    }
  }
  // picture_ now holds the histogram, so the next frame output has to render the frame again.
  needsRendering_ = true;
}

std::unique_ptr<TMemoryStream> TFPImageConverter::GetHistogramJPEGStream() {
  RenderHistogram();
  auto stream = std::make_unique<TMemoryStream>();
  // Must outlive the encoder call, which may read from it through the pointer RGBXBytes returns.
  std::vector<std::uint8_t> scratch;
  std::string error;
  if (!EncodeJpegDefaults(RGBXBytes(*picture_, scratch), picture_->Width(), picture_->Height(), *stream,
                          &error)) {
    throw EDicomImageException("JPEG compression failed: " + error);
  }
  stream->SetPosition(0);
  return stream;
}

// Hands the rendered picture to the caller, who then owns it. A new empty picture takes its place
// because the other methods use picture_ without a null check, and the flag makes the next output
// fill it.
std::unique_ptr<TFPCustomImage> TFPImageConverter::TakeImage() {
  Render();
  std::unique_ptr<TFPCustomImage> picture = std::move(picture_);
  picture_ = std::make_unique<TFPMemoryImage>();
  needsRendering_ = true;
  return picture;
}
