/*
 * Keeps a converter's settings and produces what needs no picture encoder: window presets, header
 * and raw pixel streams, the overlay mask and histogram counts. Pixels come from the renderer row
 * by row, with frames counted from 1 in the settings and from 0 in its calls. Both streams share
 * one header builder, whose value offset is also added to the raw grey samples. They use the
 * source image's size, not the requested rows and columns. The encoded formats return null here
 * and are left to derived classes.
 */
#include "imaging/ImageConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "imaging/detail/ElementValues.h"
#include "imaging/detail/Utf8.h"

namespace {

// Element numbers within an overlay group. The group goes in the upper 16 bits, so 0x6002 << 16 |
// 0x3000 is tag (6002,3000).
constexpr std::uint32_t kOverlayRows = 0x0010;
constexpr std::uint32_t kOverlayColumns = 0x0011;
constexpr std::uint32_t kOverlayOrigin = 0x0050;
constexpr std::uint32_t kOverlayBitsAllocated = 0x0100;
constexpr std::uint32_t kOverlayBitPosition = 0x0102;
constexpr std::uint32_t kOverlayData = 0x3000;

// Shifting gives little-endian bytes on any machine: 0x01020304 is written as 04 03 02 01.
void Put32(std::uint8_t* target, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) target[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void PutDouble(std::uint8_t* target, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) target[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

// Halves go to the even neighbour in the default rounding mode: 40.5 gives 40, 41.5 gives 42.
// Values out of range stop at the limits, and NaN fails the first test and gives INT32_MIN;
// casting them directly would be undefined.
std::int32_t RoundPreset(double value) {
  const double rounded = std::nearbyint(value);
  if (!(rounded > -2147483648.0)) return INT32_MIN;
  if (rounded > 2147483647.0) return INT32_MAX;
  return static_cast<std::int32_t>(rounded);
}

std::int32_t ReadIntOr(const TDicomDataset& dataset, std::uint32_t tag, std::int32_t fallback) {
  std::int32_t value = fallback;
  imagingdetail::ReadInt(dataset, tag, value);
  return value;
}

}  // namespace

// Fields lie at fixed offsets without padding, the doubles from byte 20 on, so copying the
// struct's memory would not do. The last field ends at 120, and `target` must have that much room.
void TRawImageHeader::Write(std::uint8_t* target) const {
  Put32(target + 0, Width);
  Put32(target + 4, Height);
  Put32(target + 8, Reserved1);
  Put32(target + 12, Reserved2);
  Put32(target + 16, static_cast<std::uint32_t>(SamplesPerPixel));
  PutDouble(target + 20, HorizontalSpacing);
  PutDouble(target + 28, VerticalSpacing);
  Put32(target + 36, static_cast<std::uint32_t>(ValueOffset));
  Put32(target + 40, static_cast<std::uint32_t>(Monochrome1));
  // Each vector takes 24 bytes, starting at 44, 68 and 92; RowDirection[1] therefore lies at 76.
  for (int i = 0; i < 3; ++i) {
    PutDouble(target + 44 + 8 * i, Position[i]);
    PutDouble(target + 68 + 8 * i, RowDirection[i]);
    PutDouble(target + 92 + 8 * i, ColumnDirection[i]);
  }
  Put32(target + 116, static_cast<std::uint32_t>(PresetCount));
}

// The requested output size starts as the image's own. SetColumns and SetRows change that request
// and leave imageWidth_ and imageHeight_ alone.
TImageConverter::TImageConverter(TDicomImage& image)
    : rows_(image.Rows()),
      image_(image),
      renderer_(std::make_unique<TDicomImageProcessor>(image)),
      columns_(image.Columns()),
      imageWidth_(image.Columns()),
      imageHeight_(image.Rows()) {}

TImageConverter::~TImageConverter() = default;

// A folder set explicitly is returned as given. Otherwise the slash is added only where it lacks:
// "/data" and "/data/" both give "/data/fonts/".
std::string TImageConverter::FontFolder() const {
  if (!fontFolder_.empty()) return fontFolder_;
  std::string dataDir = "/data/";
  try {
    dataDir = Settings().GetDataDir();
  } catch (const std::logic_error&) {
    // No configuration (a tool or a test): the key's default.
  }
  if (!dataDir.empty() && dataDir.back() != '/') dataDir += '/';
  return dataDir + "fonts/";
}

// Corrects the caller's rectangle in place and keeps the pointer, so the rectangle must live as
// long as it is in use here. Null removes the region.
void TImageConverter::SetRegion(TFloatRect* region) {
  region_ = region;
  if (!region) return;
  // NaN is handled apart because clamp would let it through.
  for (double* value : {&region->Left, &region->Top, &region->Right, &region->Bottom}) {
    *value = std::isnan(*value) ? 0.0 : std::clamp(*value, 0.0, 1.0);
  }
  // Edges given in reverse are exchanged after clamping: Left 1.4 and Right 0.2 become 0.2 and
  // 1.0.
  if (region->Left > region->Right) std::swap(region->Left, region->Right);
  if (region->Top > region->Bottom) std::swap(region->Top, region->Bottom);
}

// Also overwrites the histogram width, and thereby the number of bins. Asking for the current
// value returns early and leaves that width as it was.
void TImageConverter::SetColumns(std::int32_t columns) {
  if (columns == columns_) return;
  columns_ = std::clamp(columns, 1, kMaxSize);
  histogramWidth_ = columns_;
}

void TImageConverter::SetRows(std::int32_t rows) {
  if (rows == rows_) return;
  rows_ = std::clamp(rows, 1, kMaxSize);
  histogramHeight_ = rows_;
}

void TImageConverter::SetFrameNumber(std::int32_t frame) {
  if (frame == frameNumber_) return;
  // An image reporting no frames still gets frame 1; asking for 9 of 5 selects 5.
  frameNumber_ = std::clamp(frame, 1, std::max(image_.NumberOfFrames(), 1));
  needsRendering_ = true;
}

// Splits at the first "=", so later ones belong to the value. The value is cut to
// kMaxAnnotationLength code points; the name, or a line without "=", is stored whole.
void TImageConverter::AddAnnotation(const std::string& line) {
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) {
    annotations_.push_back(line);
    return;
  }
  const std::string_view text = std::string_view(line).substr(equals + 1);
  annotations_.push_back(line.substr(0, equals + 1) +
                         std::string(imagingdetail::FirstCodePoints(text, kMaxAnnotationLength)));
}

void TImageConverter::RenderHistogram() {
  // A width of -1 means no window was chosen. The renderer's own is then counted, over twice its
  // width.
  if (windowWidth_ == -1) {
    CountHistogram(renderer_->WindowWidth(), renderer_->WindowCenter(), 2.0);
  } else {
    CountHistogram(windowWidth_, windowCenter_, histogramScaleFactor_);
  }
}

std::unique_ptr<TMemoryStream> TImageConverter::GetJPEGStream(int) { return nullptr; }
std::unique_ptr<TMemoryStream> TImageConverter::GetPNGStream() { return nullptr; }
std::unique_ptr<TMemoryStream> TImageConverter::GetEmptyStream() { return nullptr; }
std::unique_ptr<TMemoryStream> TImageConverter::GetDicomStream() { return nullptr; }
std::unique_ptr<TMemoryStream> TImageConverter::GetHistogramJPEGStream() { return nullptr; }

// Lists the image's windows in their order, or the renderer's window when there are none, so the
// result is never empty.
std::vector<TWindowPreset> TImageConverter::GetWindowList() const {
  std::vector<TWindowPreset> presets;
  const TDicomImageVOILUT& voi = image_.VOILUT();
  if (voi.NumberOfWindows > 0) {
    for (int i = 0; i < voi.NumberOfWindows; ++i) {
      presets.push_back({RoundPreset(voi.GetWindowWidth(i)), RoundPreset(voi.GetWindowCenter(i))});
    }
  } else {
    presets.push_back({renderer_->WindowWidth(), renderer_->WindowCenter()});
  }
  return presets;
}

// Fills header and presets together, so that PresetCount matches the entries the callers write
// after the header.
TRawImageHeader TImageConverter::MakeHeader(std::vector<TWindowPreset>& presets, bool forRaw) const {
  TRawImageHeader header;
  header.Width = static_cast<std::uint32_t>(std::max(imageWidth_, 0));
  header.Height = static_cast<std::uint32_t>(std::max(imageHeight_, 0));
  header.SamplesPerPixel = IsColour() ? 3 : 1;
  const TDicom2DVec& spacing = image_.MeasurementPixelSpacing();
  // Spacing is taken as a pair: unless both values are positive, the header keeps its defaults for
  // both.
  if (spacing.X > 0 && spacing.Y > 0) {
    header.HorizontalSpacing = spacing.X;
    header.VerticalSpacing = spacing.Y;
  }
  if (!IsColour()) {
    const TDicomImageModalityLUT& modality = image_.ModalityLUT();
    // A negative intercept can bring unsigned pixels below zero, so it calls for the same offset
    // as signed ones.
    const bool negativeRescale =
        modality.Kind == TDicomImageModalityLUT::kRescale && modality.RescaleIntercept < 0;
    if ((image_.PixelRepresentation() == 1 || negativeRescale) && image_.BitsStored() >= 1 &&
        image_.BitsStored() <= 32) {
      // Half the stored range lifts the lowest signed value to 0: with 12 bits the offset is 2048,
      // and -2048 to 2047 become 0 to 4095.
      header.ValueOffset = static_cast<std::int32_t>(std::int64_t{1} << (image_.BitsStored() - 1));
    }
    header.Monochrome1 = image_.PhotometricInterpretation() == PIMONOCHROME1 ? 1 : 0;
  }
  const TDicom3DVec& position = image_.ImagePosition();
  const TDicomImageOrientation& orientation = image_.Orientation();
  header.Position[0] = position.X, header.Position[1] = position.Y, header.Position[2] = position.Z;
  header.RowDirection[0] = orientation.RowDirection.X;
  header.RowDirection[1] = orientation.RowDirection.Y;
  header.RowDirection[2] = orientation.RowDirection.Z;
  header.ColumnDirection[0] = orientation.ColumnDirection.X;
  header.ColumnDirection[1] = orientation.ColumnDirection.Y;
  header.ColumnDirection[2] = orientation.ColumnDirection.Z;
  presets.clear();
  // Only the raw stream of a colour image goes without presets.
  if (!IsColour() || !forRaw) presets = GetWindowList();
  header.PresetCount = static_cast<std::int32_t>(presets.size());
  return header;
}

// Layout: 4 bytes of length, the 120-byte header, then 8 bytes per preset. The length counts
// itself, so two presets give 4 + 120 + 16 = 140.
std::unique_ptr<TMemoryStream> TImageConverter::GetHeaderStream() {
  std::vector<TWindowPreset> presets;
  const TRawImageHeader header = MakeHeader(presets, false);
  const std::size_t length = 4 + TRawImageHeader::kSize + 8 * presets.size();
  auto stream = std::make_unique<TMemoryStream>();
  stream->SetSize(static_cast<std::int64_t>(length));
  // Taken after SetSize, as resizing may move the buffer.
  std::uint8_t* out = stream->Bytes().data();
  Put32(out, static_cast<std::uint32_t>(length));
  header.Write(out + 4);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    // Presets begin at 4 + 120 = 124, width before center, so the second one starts at 132.
    Put32(out + 124 + 8 * i, static_cast<std::uint32_t>(presets[i].Width));
    Put32(out + 128 + 8 * i, static_cast<std::uint32_t>(presets[i].Center));
  }
  stream->SetPosition(0);
  return stream;
}

// Begins like the header stream. The length field leaves out the pixels, so it is also the offset
// of the first one.
std::unique_ptr<TMemoryStream> TImageConverter::GetRawStream(TRawByteSelector selector) {
  std::vector<TWindowPreset> presets;
  const TRawImageHeader header = MakeHeader(presets, true);
  const std::size_t length = 4 + TRawImageHeader::kSize + 8 * presets.size();
  const std::size_t width = header.Width, height = header.Height, count = width * height;
  const bool colour = IsColour();
  // Grey takes two bytes per pixel when both halves are wanted and one when only the low or high
  // half is. Colour takes three, whatever the selector.
  const std::size_t pixelBytes =
      colour ? count * 3 : (selector == rbsAllWord || selector == rbsAllFirstHi ? count * 2 : count);

  auto stream = std::make_unique<TMemoryStream>();
  stream->SetSize(static_cast<std::int64_t>(length + pixelBytes));
  std::uint8_t* out = stream->Bytes().data();
  Put32(out, static_cast<std::uint32_t>(length));
  header.Write(out + 4);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    Put32(out + 124 + 8 * i, static_cast<std::uint32_t>(presets[i].Width));
    Put32(out + 128 + 8 * i, static_cast<std::uint32_t>(presets[i].Center));
  }
  std::uint8_t* pixels = out + length;

  TOverlayImage overlay;
  if (burnOverlays_ && HasOverlays()) overlay = GetOverlayImage();
  const bool hasOverlay = !overlay.Points.empty();
  const int frame = frameNumber_ - 1;
  for (std::size_t y = 0; y < height; ++y) {
    if (colour) {
      const TColourPixel* row = renderer_->GetColourRow(frame, static_cast<int>(y));
      // A null row writes nothing; positions come from x and y, so later rows keep their places.
      for (std::size_t x = 0; x < width && row; ++x) {
        std::uint8_t* p = pixels + 3 * (y * width + x);
        if (hasOverlay && overlay.At(static_cast<int>(x), static_cast<int>(y))) {
          p[0] = p[1] = p[2] = 255;
        } else {
          // Keeps the high byte of each 16-bit channel: 0x8000 becomes 128.
          p[0] = static_cast<std::uint8_t>(row[x].Red >> 8);
          p[1] = static_cast<std::uint8_t>(row[x].Green >> 8);
          p[2] = static_cast<std::uint8_t>(row[x].Blue >> 8);
        }
      }
      continue;
    }
    const std::int32_t* row = renderer_->GetGreyRow(frame, static_cast<int>(y), 1);
    for (std::size_t x = 0; x < width && row; ++x) {
      // The same offset the header reports, so a reader can subtract it: with 2048, a value of
      // -100 is stored as 1948.
      std::uint16_t v = static_cast<std::uint16_t>(row[x] + header.ValueOffset);
      // Full white in 16 bits, so the low and the high half are both 255.
      if (hasOverlay && overlay.At(static_cast<int>(x), static_cast<int>(y))) v = 65535;
      const std::size_t i = y * width + x;
      switch (selector) {
        case rbsAllWord:
          pixels[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
          pixels[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
          break;
        case rbsAllFirstHi:
          // Two planes, all high bytes first and then all low ones: of 100 pixels, number 3 has
          // its bytes at 3 and 103.
          pixels[i] = static_cast<std::uint8_t>(v >> 8);
          pixels[count + i] = static_cast<std::uint8_t>(v & 0xFF);
          break;
        case rbsLo:
          pixels[i] = static_cast<std::uint8_t>(v & 0xFF);
          break;
        case rbsHi:
          pixels[i] = static_cast<std::uint8_t>(v >> 8);
          break;
      }
    }
  }
  stream->SetPosition(0);
  return stream;
}

// Looking at group 6000 is enough, because GetOverlayImage stops at the first group without rows.
bool TImageConverter::HasOverlays() const {
  return image_.Dataset() && image_.Dataset()->FindElement(0x60000000 | kOverlayRows) != nullptr;
}

// Merges the planes into one mask of the image's size, a byte per pixel, set to 1 where a plane
// has a point. Without a dataset the mask is full size and blank.
TOverlayImage TImageConverter::GetOverlayImage() const {
  TOverlayImage overlay;
  overlay.Width = std::max(imageWidth_, 0);
  overlay.Height = std::max(imageHeight_, 0);
  overlay.Points.assign(static_cast<std::size_t>(overlay.Width) * static_cast<std::size_t>(overlay.Height),
                        0);
  const TDicomDataset* dataset = image_.Dataset();
  if (!dataset) return overlay;
  // Repeating groups 6000 to 601E.
  for (std::uint32_t group = 0x6000; group <= 0x601E; group += 2) {
    const std::uint32_t base = group << 16;
    // Groups are expected without gaps: the first one lacking rows ends the search.
    if (!dataset->FindElement(base | kOverlayRows)) break;
    const std::int32_t rows = ReadIntOr(*dataset, base | kOverlayRows, 0);
    const std::int32_t columns = ReadIntOr(*dataset, base | kOverlayColumns, 0);
    if (rows <= 0 || columns <= 0) continue;  // nothing to place, and no divisor for the bit count
    std::int32_t bitsAllocated = ReadIntOr(*dataset, base | kOverlayBitsAllocated, 1);
    const std::int32_t bitPosition = ReadIntOr(*dataset, base | kOverlayBitPosition, 0);

    // The plane's bits: Overlay Data, or the pixels' own unused high bits,
    // read as native little-endian data whatever the element is marked.
    std::vector<std::uint8_t> scratch;
    // Only a view: it points into `scratch` or `frame`, so both must live until the plane has been
    // read.
    std::span<const std::uint8_t> bytes;
    TFrame frame;
    TDataElement* data = imagingdetail::Present(*dataset, base | kOverlayData);
    if (!data) data = imagingdetail::Present(*dataset, tags::PixelData);
    if (auto* pixels = dynamic_cast<TImageDataElement*>(data)) {
      frame = pixels->GetFrame(0);  // the reader keeps overlay data as pixel-like values too
      bytes = {frame->data(), frame->size()};
    } else if (data) {
      bytes = imagingdetail::ElementBytes(*data, scratch);
    }
    const std::int64_t planePixels = std::int64_t{rows} * columns;
    // More data than the stated bits need means wider cells: 512 x 512 points in 524288 bytes
    // gives 16 bits each, even if 1 is stated. The division drops padding, so 25 points in 4 bytes
    // stay at 1 bit.
    if (planePixels * bitsAllocated < 8 * static_cast<std::int64_t>(bytes.size())) {
      bitsAllocated = static_cast<std::int32_t>(8 * static_cast<std::int64_t>(bytes.size()) / planePixels);
    }
    bitsAllocated = std::clamp(bitsAllocated, 1, 32);

    std::int32_t rowOrigin = 0, columnOrigin = 0;
    // The origin is row, then column, counted from 1, so 1 and 1 mean no shift. Unless both can be
    // read, the plane stays at the top left corner.
    if (TDataElement* origin = imagingdetail::Present(*dataset, base | kOverlayOrigin)) {
      std::int32_t r = 1, c = 1;
      if (origin->GetValueCount() >= 2 && imagingdetail::ReadInt(*origin, 0, r) &&
          imagingdetail::ReadInt(*origin, 1, c)) {
        rowOrigin = r - 1;
        columnOrigin = c - 1;
      }
    }

    TDicomPixelReader reader(bytes.data(), bytes.size(), 0, bitsAllocated, 1, bitPosition, false);
    for (std::int32_t r = 0; r < rows; ++r) {
      const std::int64_t y = std::int64_t{r} + rowOrigin;
      for (std::int32_t c = 0; c < columns; ++c) {
        // Read before the bounds test, since each call moves on to the next cell; skipping one
        // would shift the rest of the plane.
        const std::int32_t v = reader.ReadValue();
        if (v == 0) continue;
        // Added in 64 bits, so a large origin cannot overflow. Points that land outside the image
        // are dropped.
        const std::int64_t x = std::int64_t{c} + columnOrigin;
        if (x < 0 || y < 0 || x >= overlay.Width || y >= overlay.Height) continue;
        overlay.Points[static_cast<std::size_t>(y * overlay.Width + x)] = 1;
      }
    }
  }
  return overlay;
}

// Counts grey values into histogramWidth_ bins that span `factor` times the window width around
// its center, then stores logarithms. Width 400, center 40, factor 2 and 400 bins give low -360
// and a bin size of 2.
void TImageConverter::CountHistogram(std::int32_t width, std::int32_t center, double factor) {
  const std::int32_t binCount = std::max(histogramWidth_, 1);
  // Cleared before the early return, so an unusable window or image leaves zeros, not the previous
  // counts.
  histogramBins_.assign(static_cast<std::size_t>(binCount), 0.0F);
  const std::int32_t low = center - static_cast<std::int32_t>(std::nearbyint(width * 0.5 * factor));
  const double binSize = width * factor / binCount;
  if (binSize == 0.0 || !std::isfinite(binSize) || imageHeight_ <= 0 || imageWidth_ <= 0) return;

  const int frame = frameNumber_ - 1;
  const bool colour = IsColour();
  std::vector<float> counts(static_cast<std::size_t>(binCount), 0.0F);
  for (int band = 0; band < 10; ++band) {
    // Samples ten bands of up to ten rows, each starting 3% into its tenth of the height: for 512
    // rows the first covers 15 to 24 and the second 66 to 75. The cost thus stays at 100 rows at
    // most.
    const int first = static_cast<int>((std::int64_t{10 * band + 3} * imageHeight_) / 100);
    const int last = std::min(first + 9, imageHeight_ - 1);
    for (int y = first; y <= last; ++y) {
      const std::int32_t* grey = nullptr;
      const TColourPixel* rgb = nullptr;
      if (colour) {
        rgb = renderer_->GetColourRow(frame, y);
      } else {
        grey = renderer_->GetGreyRow(frame, y, 1);
      }
      if (!grey && !rgb) continue;
      for (int x = 0; x < imageWidth_; ++x) {
        // Colour counts as the plain mean of its three channels.
        const std::int32_t v = grey ? grey[x] : (rgb[x].Red + rgb[x].Green + rgb[x].Blue) / 3;
        const float g = static_cast<float>(static_cast<float>(v - low) / binSize);
        // Written to reject NaN too. The upper limit keeps index + 1 inside the array, since a
        // fraction above 0 implies a whole part of at most binCount - 2.
        if (!(g >= 0.0F) || g > static_cast<float>(binCount - 1)) continue;
        const float whole = std::floor(g);
        const float fraction = g - whole;
        const auto index = static_cast<std::size_t>(whole);
        // Shares a value between neighbouring bins by distance: with low -360 and bin size 2, the
        // value 41 falls at 200.5 and adds half to bin 200 and half to 201.
        counts[index] += 1.0F - fraction;
        if (fraction > 0.0F) counts[index + 1] += fraction;
      }
    }
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // Empty bins stay 0, as log2 of 0 is minus infinity. A count of 8 gives 30000, 1 gives 0, and
    // a lone half gives -10000, so bins can be negative.
    if (counts[i] > 0.0F)
      histogramBins_[i] = static_cast<float>(std::nearbyint(std::log2(counts[i]) * 10000.0));
  }
}
