/*
 * Composes rendered tiles into one 16-bit RGBA page and exports it as a DICOM dataset or a JPEG.
 * The first AddImage fixes the cell size and allocates the page; later tiles must match that size
 * and fill the cells row by row. Both exports only read the page, so they can be taken repeatedly
 * and between tiles. The template dataset is read again at export time, for its attributes and for
 * the choice between colour and grey.
 */
#include "web/jobs/DicomPrintFilmCreator.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FPImage.h"
#include "imaging/TurboJpegEncoder.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"

namespace {

constexpr const char* kSecondaryCaptureSOPClass = "1.2.840.10008.5.1.4.1.1.7";
constexpr int kJpegQuality = 90;

// Pixel Data that takes a buffer filled in place, so that the page's bytes
// are never copied once more on their way into the dataset.
class TFilmPixelData : public TImageDataElement {
 public:
  using TImageDataElement::TImageDataElement;
  void TakeFrame(TBytes&& bytes) { AppendFrame(std::move(bytes)); }
};

// Starts from an empty element: a value copied from the template is removed first, so the Add
// calls that follow do not append to it.
TDataElement& NewElement(TDicomDataset& dataset, std::uint32_t tag) {
  if (TDataElement* old = dataset.FindElement(tag)) dataset.RemoveElement(old);
  TDataElement* element = dataset.AddNewElement(tag);
  if (!element) throw EFilmCreatorException("No element for tag " + std::to_string(tag));
  return *element;
}

// A missing or empty photometric interpretation counts as grey, and so does any text other than
// RGB, such as YBR_FULL.
bool IsColourTemplate(TDicomDataset& source) {
  TDataElement* element = source.FindElement(0x00280004);
  if (!element || element->GetValueCount() == 0) return false;
  return platform::UpperAscii(platform::Trim(element->GetString(0))) == "RGB";
}

// Copies a tile's rows into the film; the 8-bit kind reads as byte x 256,
// the value GetColor gives for it.
template <class T>
void CopyRows(const TFPRGBAImage<T>& tile, TFPMemoryImage& film, int x0, int y0) {
  // Four samples per pixel, which is also why x0 is multiplied by 4 below. Nothing is clipped
  // here: the caller must pass a position where the whole tile fits.
  const std::size_t samples = static_cast<std::size_t>(tile.Width()) * 4;
  for (int y = 0; y < tile.Height(); ++y) {
    const T* in = tile.Row(y);
    std::uint16_t* out = film.Row(y0 + y) + static_cast<std::size_t>(x0) * 4;
    if constexpr (sizeof(T) == 2) {
      std::copy(in, in + samples, out);
    } else {
      // 255 becomes 65280 (0xFF00). The 8-bit outputs shift it back to exactly 255, and the 12-bit
      // output makes it 4080.
      for (std::size_t i = 0; i < samples; ++i) out[i] = static_cast<std::uint16_t>(in[i] << 8);
    }
  }
}

}  // namespace

TDicomPrintFilmCreator::TDicomPrintFilmCreator(TFileDicomDataset& sourceDataset)
    : sourceDataset_(sourceDataset), film_(std::make_unique<TFPMemoryImage>()) {}

// Defined here because the header only forward-declares TFPMemoryImage, and unique_ptr needs the
// complete type to delete it.
TDicomPrintFilmCreator::~TDicomPrintFilmCreator() = default;

void TDicomPrintFilmCreator::SetRows(int value) {
  if (value != rows_) rows_ = value;
}

void TDicomPrintFilmCreator::SetColumns(int value) {
  if (value != columns_) columns_ = value;
}

bool TDicomPrintFilmCreator::AddImage(const TFPCustomImage& tile) {
  if (imageCount_ == 0) {
    if (rows_ < 1 || columns_ < 1) throw EFilmCreatorException("Film rows and columns must be at least 1.");
    const bool single = rows_ == 1 && columns_ == 1;
    const std::int64_t margin = single ? 0 : margin_, spacing = single ? 0 : spacing_;
    // Two columns of 512-pixel tiles with the default margin and spacing give 5 + 10 + 1024 = 1039
    // pixels. The 64-bit terms keep a large grid from overflowing before the limit is tested.
    const std::int64_t width =
        (columns_ - std::int64_t{1}) * spacing + 2 * margin + std::int64_t{columns_} * tile.Width();
    const std::int64_t height =
        (rows_ - std::int64_t{1}) * spacing + 2 * margin + std::int64_t{rows_} * tile.Height();
    // Checked before anything is allocated: a page of many large tiles
    // would otherwise take gigabytes at 8 bytes per pixel.
    if (width > kMaxFilmPixels || height > kMaxFilmPixels || width * height > kMaxFilmPixels) {
      throw EFilmCreatorException("Film page too large.");
    }
    // Stored only once the page is accepted. PlaceImage must use the same values as the size
    // above, which on a 1 x 1 page are 0.
    margin_ = static_cast<int>(margin);
    spacing_ = static_cast<int>(spacing);
    cellWidth_ = tile.Width();
    cellHeight_ = tile.Height();
    film_->SetSize(static_cast<int>(width), static_cast<int>(height));
    film_->Clear();
  } else if (tile.Width() != cellWidth_ || tile.Height() != cellHeight_) {
    throw EFilmCreatorException("Wrong image dimensions.");
  }
  // Tiles past the last cell must not reach PlaceImage, which would compute a row below the page.
  // The count rises only after placing, so a tile that raises leaves it unchanged.
  if (imageCount_ < std::int64_t{rows_} * columns_) PlaceImage(imageCount_, tile);
  ++imageCount_;
  return true;
}

// Cells fill left to right, then downwards. With 3 columns, 512-pixel cells and default spacing,
// index 4 is column 1, row 1, and starts at 5 + 517 = 522 in both directions.
void TDicomPrintFilmCreator::PlaceImage(int index, const TFPCustomImage& tile) {
  const int column = index % columns_, row = index / columns_;
  const int x0 = margin_ + column * (cellWidth_ + spacing_);
  const int y0 = margin_ + row * (cellHeight_ + spacing_);
  // The two known memory layouts are copied by row; other image kinds go through the slower
  // GetColor and SetColor for each pixel.
  if (auto* wide = dynamic_cast<const TFPMemoryImage*>(&tile)) return CopyRows(*wide, *film_, x0, y0);
  if (auto* eight = dynamic_cast<const TFP8BitMemoryImage*>(&tile)) return CopyRows(*eight, *film_, x0, y0);
  for (int y = 0; y < tile.Height(); ++y) {
    for (int x = 0; x < tile.Width(); ++x) film_->SetColor(x0 + x, y0 + y, tile.GetColor(x, y));
  }
}

// Each call builds a separate dataset with its own instance UID, even when the page has not
// changed.
std::unique_ptr<TFileDicomDataset> TDicomPrintFilmCreator::CreateFilmDataset() {
  if (imageCount_ == 0) return nullptr;
  auto film = std::make_unique<TFileDicomDataset>();
  for (int i = 0; i < sourceDataset_.GetCount(); ++i) {
    TDataElement& element = sourceDataset_.GetElement(i);
    // Group 0002 is the file's meta information, which the film writes
    // anew from its own UIDs and transfer syntax.
    const std::uint32_t tag = element.GetTag();
    // Stopping before group 0028 leaves out the template's own image description and pixels, which
    // would not fit the page. Elements are cloned because the template keeps its own.
    if (tag < 0x00280000 && (tag >> 16) != 0x0002) film->AddElement(element.Clone());
  }
  NewElement(*film, 0x00080064).AddString("SYN");
  // One clock reading serves both the date and the time, so the pair cannot straddle midnight.
  const double now = platform::NowLocalDayCount();
  NewElement(*film, 0x00181012).AddDateTime(now);
  NewElement(*film, 0x00181014).AddDateTime(now);

  // The same UID goes into the element and into the dataset's own field; a second NewDicomUID call
  // would make them disagree.
  const std::string instanceUID = NewDicomUID();
  NewElement(*film, 0x00080018).AddString(instanceUID);
  NewElement(*film, 0x00080016).AddString(kSecondaryCaptureSOPClass);
  film->SetTransferSyntax(TExplicitVRLittleEndian);
  film->SetSOPInstanceUID(instanceUID);
  film->SetSOPClassUID(kSecondaryCaptureSOPClass);

  const int width = film_->Width(), height = film_->Height();
  NewElement(*film, 0x00280010).AddInteger(height);
  NewElement(*film, 0x00280011).AddInteger(width);
  const bool colour = IsColourTemplate(sourceDataset_);
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Three 8-bit samples per pixel in colour, one 16-bit sample in grey. The loops below write
  // exactly this many bytes through `out`, so a change of format must change both.
  TBytes bytes(pixels * (colour ? 3 : 2));
  std::uint8_t* out = bytes.data();
  if (colour) {
    NewElement(*film, 0x00280002).AddInteger(3);
    NewElement(*film, 0x00280004).AddString("RGB");
    NewElement(*film, 0x00280100).AddInteger(8);
    NewElement(*film, 0x00280101).AddInteger(8);
    NewElement(*film, 0x00280102).AddInteger(7);
    NewElement(*film, 0x00280103).AddInteger(0);
    for (int y = 0; y < height; ++y) {
      const std::uint16_t* in = film_->Row(y);
      for (int x = 0; x < width; ++x, in += 4) {
        *out++ = static_cast<std::uint8_t>(in[0] >> 8);
        *out++ = static_cast<std::uint8_t>(in[1] >> 8);
        *out++ = static_cast<std::uint8_t>(in[2] >> 8);
      }
    }
  } else {
    NewElement(*film, 0x00280100).AddInteger(16);
    // 12 bits stored with high bit 11, matching the shift by 4 below, which leaves values from 0
    // to 4095.
    NewElement(*film, 0x00280101).AddInteger(12);
    NewElement(*film, 0x00280102).AddInteger(11);
    NewElement(*film, 0x00280103).AddInteger(0);
    NewElement(*film, 0x00280004).AddString("MONOCHROME2");
    NewElement(*film, 0x00280002).AddInteger(1);
    NewElement(*film, 0x00281053).AddFloat(1);
    NewElement(*film, 0x00281052).AddFloat(0);
    // A window of width 4096 centred on 2048 spans the full 12-bit range, and slope 1 with
    // intercept 0 leaves the values as stored.
    NewElement(*film, 0x00281051).AddFloat(4096);
    NewElement(*film, 0x00281050).AddFloat(2048);
    for (int y = 0; y < height; ++y) {
      const std::uint16_t* in = film_->Row(y);
      for (int x = 0; x < width; ++x, in += 4) {
        // Only the red channel is read, so a coloured tile on a grey page loses the other two. A
        // sample of 0xABCD becomes 0x0ABC and is written low byte first, as BC 0A.
        const auto value = static_cast<std::uint16_t>(in[0] >> 4);
        *out++ = static_cast<std::uint8_t>(value & 0xFF);
        *out++ = static_cast<std::uint8_t>(value >> 8);
      }
    }
  }
  if (TDataElement* old = film->FindElement(0x7FE00010)) film->RemoveElement(old);
  // The value representation follows the sample size: bytes for RGB, 16-bit words for grey.
  auto pixelData = std::make_unique<TFilmPixelData>(0x7FE00010, colour ? VR_OB : VR_OW);
  pixelData->SetTransferSyntax(TExplicitVRLittleEndian);
  pixelData->TakeFrame(std::move(bytes));
  film->AddElement(std::move(pixelData));
  return film;
}

std::unique_ptr<TMemoryStream> TDicomPrintFilmCreator::CreateJpegPreview() {
  if (imageCount_ == 0) return nullptr;
  const int width = film_->Width(), height = film_->Height();
  // The encoder reads 4 bytes per pixel; the fourth (alpha) is ignored.
  TBytes rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* out = rgba.data();
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* in = film_->Row(y);
    const std::size_t samples = static_cast<std::size_t>(width) * 4;
    // Keeps the high byte of each channel, so 0xABCD becomes 0xAB.
    for (std::size_t i = 0; i < samples; ++i) *out++ = static_cast<std::uint8_t>(in[i] >> 8);
  }
  auto stream = std::make_unique<TMemoryStream>();
  std::string error;
  if (!EncodeJpegTurbo(rgba.data(), width, height, IsColourTemplate(sourceDataset_) ? 1 : 0, kJpegQuality,
                       *stream, &error)) {
    throw EFilmCreatorException("JPEG compression failed: " + error);
  }
  stream->SetPosition(0);
  return stream;
}

std::string FormatDicomDateTime(double value) {
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  char text[32];
  std::string result;
  // The date is also written when both parts are zero, so the result is never empty: 0 gives
  // "18991230".
  if (days != 0 || ticks == 0) {
    int year = 0, month = 0, day = 0;
    platform::DaysToCivil(days, year, month, day);
    std::snprintf(text, sizeof text, "%04d%02d%02d", year, month, day);
    result = text;
  }
  if (ticks != 0) {
    // Whole division drops the part below a second. For 45000.75 the fraction is 64800 seconds,
    // and the result is "20230315 18:00:00".
    const std::int64_t seconds = ticks / (platform::kTicksPerDay / 86400);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    if (!result.empty()) result += ' ';
    result += text;
  }
  return result;
}
