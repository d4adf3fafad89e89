/*
 * Turns a DICOM stream into a small preview picture, or nullptr when none can be made.
 * BuildPreview reads the meta header first, decides from transfer syntax and SOP class whether a
 * preview applies, and only then loads the whole dataset. Video goes through a temporary file to a
 * video converter; other images are rendered to JPEG, preferably from the embedded icon. Finished
 * streams are rewound before they are returned.
 */
#include "imaging/DicomImagePreview.h"

#include <string>

#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "host/TempFolder.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "imaging/VideoConverter.h"

namespace {

// The preview builder's lines: these calls do its rendering.
constexpr std::string_view kLogTag = "[DBPreviewCreator] ";

// Without a log from the caller the process log is used; if asking for that raises ELogException,
// the message is dropped and the preview goes on.
void LogInfo(TBufferedEventLog* log, const std::string& message) {
  if (log == nullptr) {
    try {
      log = &GlobalLog();
    } catch (const ELogException&) {
      return;  // a tool or a test without a process log
    }
  }
  log->Info(std::string(kLogTag) + message);
}

// The rendered picture, or nullptr when the image could not be decoded.
// TDicomImage reports undecodable pixel data (a syntax without codec, data
// too short) through the frame's status and renders black; a black preview
// would hide the fault, so it counts as no picture.
std::unique_ptr<TMemoryStream> Encode(TDicomImage& image, int columns, int rows) {
  TFPImageConverter converter(image);
  // A column count of 0 leaves the size to the converter, which is how icons keep their own
  // dimensions.
  if (columns > 0) {
    converter.SetColumns(columns);
    converter.SetRows(rows);
  }
  converter.SetEmbedOverlays(true);
  std::unique_ptr<TMemoryStream> jpeg;
  try {
    jpeg = converter.GetJPEGStream(TDicomImagePreview::kQuality);
  } catch (const std::exception&) {
    return nullptr;  // encoding failures give no picture and no line
  }
  // FrameNumber counts from 1 and FrameStatus from 0, hence the subtraction. The status is asked
  // after rendering because a frame that failed to decode still yields a valid JPEG.
  if (!jpeg || jpeg->GetSize() == 0 || image.FrameStatus(converter.FrameNumber() - 1) != disOK)
    return nullptr;
  jpeg->Seek(0, TSeekOrigin::Beginning);
  return jpeg;
}

}  // namespace

// A range test over the enum, both ends included, so it depends on the video syntaxes standing
// together between these two enumerators.
bool TDicomImagePreview::IsVideoTransferSyntax(TTransferSyntax ts) {
  return ts >= TMPEG2MainProfileMainLevel && ts <= THEVCH265Main10Profile51;
}

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildJPEGPreview(TDicomDataset& dataset, int size,
                                                                    TBufferedEventLog* log) {
  TDataElement* icon = dataset.FindElement(tags::IconImageSequence);
  // The icon counts only when it is a sequence with at least one item; this also guards GetItem(0)
  // below. Otherwise the main dataset is drawn.
  const bool fromIcon = icon != nullptr && icon->GetValueRep() == VR_SQ && icon->GetValueCount() > 0;
  std::unique_ptr<TDicomImage> image;
  try {
    TDicomDataset& source = fromIcon ? icon->GetItem(0) : dataset;
    // Passing a reference picks the constructor that does not take ownership, so the dataset has
    // to outlive the image, which is local here.
    image = std::make_unique<TDicomImage>(source);
    if (image->Rows() <= 0 || image->Columns() <= 0 || image->PixelDataElement() == nullptr)
      throw EDicomImageException("No pixel data.");
    // Unusable images are thrown so that they share the log line and the nullptr return of the
    // catch below. The status doubles as the index of its text.
    if (image->Status() != disOK && image->Status() != disMissingPixelData)
      throw EDicomImageException(std::string(DicomImageStatusTexts[image->Status()]));
  } catch (const std::exception& e) {
    LogInfo(log, std::string("TDicomImagePreview.BuildPreview - Exception while creating dicom image from ") +
                     (fromIcon ? "preview" : "main dataset") + ". Message:  " + e.what());
    return nullptr;
  }
  // An icon keeps its own size, unless it is no icon by its size.
  const bool ownSize = fromIcon && image->Rows() <= kMaxIconSize && image->Columns() <= kMaxIconSize;
  // One side above kMaxIconSize is enough to lose the icon's own size; it is then rendered with
  // `size` for both columns and rows, like a main image.
  return ownSize ? Encode(*image, 0, 0) : Encode(*image, size, size);
}

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildVideoPreview(TDicomDataset& dataset, int size,
                                                                     TVideoConverter* converter) {
  // The caller's converter goes first, then the global one; with neither there is no picture, and
  // no temporary folder is requested.
  if (converter == nullptr) converter = GlobalVideoConverter();
  if (converter == nullptr) return nullptr;
  const std::string folder = GetTempFolder(false);
  if (folder.empty()) return nullptr;
  // Created before the first file is written, so every return from here on runs the guard's
  // destructor. File names are appended directly, so the folder text has to end with a path
  // separator.
  TTempFolderGuard guard(folder);
  if (!SaveDatasetFrameToFile(dataset, folder + "video.mpg", 0)) return nullptr;
  auto picture = converter->CreateThumbnail(folder + "video.mpg", folder + "preview.jpeg", size);
  if (picture) picture->Seek(0, TSeekOrigin::Beginning);
  return picture;
}

std::unique_ptr<TMemoryStream> TDicomImagePreview::BuildPreview(TStream& file, int size,
                                                                TBufferedEventLog* log,
                                                                TVideoConverter* converter) {
  try {
    TFileDicomDataset meta;
    file.Seek(0, TSeekOrigin::Beginning);
    meta.ReadMetaHeader(file);
    const TTransferSyntax ts = meta.TransferSyntax();
    const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(meta.SOPClassUID());
    if (sopClass == nullptr)
      LogInfo(log, "TDicomImagePreview.BuildPreview - Unknown SOP class: " + meta.SOPClassUID());
    const bool video = IsVideoTransferSyntax(ts);
    // A video syntax is accepted whatever the SOP class, even an unknown one. Any other syntax
    // needs a known class with image or video media type.
    if (!video) {
      if (sopClass == nullptr || (sopClass->MediaType != mtImage && sopClass->MediaType != mtVideo)) {
        LogInfo(log, "TDicomImagePreview.BuildPreview - None image media type found.");
        if (sopClass != nullptr) {
          LogInfo(log, "TDicomImagePreview.BuildPreview - Media type: " +
                           std::string(MediaTypeNames[sopClass->MediaType]));
        }
        return nullptr;
      }
    }
    TFileDicomDataset dataset;
    // Reading the meta header moved the stream, so it is rewound before the full load.
    file.Seek(0, TSeekOrigin::Beginning);
    dataset.LoadFileFromStream(file);
    if (video) return BuildVideoPreview(dataset, size, converter);
    // A stopped read gives no picture and no log line, since an incomplete dataset is not
    // rendered.
    if (dataset.Status() == TDicomDataset::kReadStopped) return nullptr;
    return BuildJPEGPreview(dataset, size, log);
  } catch (const std::exception& e) {
    LogInfo(log, std::string("Error while creating dicom preview 2. Message: ") + e.what());
    return nullptr;
  }
}
