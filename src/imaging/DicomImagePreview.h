#pragma once

#include <memory>

#include "dicom/data/TransferSyntax.h"
#include "platform/Stream.h"

class TBufferedEventLog;
class TDicomDataset;
class TVideoConverter;

/// Small preview pictures of stored objects, for the archive's result lists
/// and the viewer pages. Stateless: every call reads its input, renders and
/// answers a new JPEG stream (owned by the caller, at position 0) or nullptr.
/// No call raises; failures are logged at information level on `log`, or on
/// the process log when `log` is nullptr (nothing when there is none).
/// Any thread may call at any time.
class TDicomImagePreview {
 public:
  /// JPEG quality of every preview.
  static constexpr int kQuality = 90;
  /// An icon larger than this in either direction is rendered at the
  /// preview size instead of its own.
  static constexpr int kMaxIconSize = 1024;

  /// True for the nine syntaxes whose pixel data are a video stream:
  /// MPEG-2 at Main and High Level, the five H.264 profiles, HEVC Main and
  /// Main 10.
  static bool IsVideoTransferSyntax(TTransferSyntax ts);

  /// The preview of a Part 10 file read from the start of `file`: an image
  /// of a known image or video SOP class is rendered at `size` (its icon,
  /// when it has one, at the icon's size); a video syntax gives the
  /// converter's thumbnail of the first frame, `size` wide. `converter`
  /// nullptr means the process-wide video converter; without one a video
  /// gives nullptr. Other objects give nullptr.
  static std::unique_ptr<TMemoryStream> BuildPreview(TStream& file, int size,
                                                     TBufferedEventLog* log = nullptr,
                                                     TVideoConverter* converter = nullptr);

  /// The JPEG picture of a read dataset: its first Icon Image Sequence item
  /// at the icon's own size, else the dataset's first frame fitted into
  /// `size` x `size`, overlays burnt in. nullptr when the image cannot be
  /// made or encoded.
  static std::unique_ptr<TMemoryStream> BuildJPEGPreview(TDicomDataset& dataset, int size,
                                                         TBufferedEventLog* log = nullptr);

 private:
  static std::unique_ptr<TMemoryStream> BuildVideoPreview(TDicomDataset& dataset, int size,
                                                          TVideoConverter* converter);
};
