#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "archive/SaveDicomData.h"
#include "archive/detail/StoreCall.h"
#include "db/RowItems.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "store/StoreStream.h"

// The object's file: fast storing, the file begun while the object
// arrived, and the Part 10 file the store writes.

namespace {

using archive::detail::Column;
using archive::detail::GoesOn;
using archive::detail::kFailedResult;
using archive::detail::kGoOn;
using archive::detail::kStoredResult;
using archive::detail::TStoreStream;

// The calling AE title as part of a file name: the characters BuildURL
// escapes and both separators become "%XX".
std::string EscapeAETitleForFileName(std::string_view aeTitle) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : aeTitle) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '*' || c == '/' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '?' ||
        c == '|') {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ fast storing

TStoreResult TSaveDicomData::FastStore(TCall& call) {
  if (TStoreResult result = Prepare(call); !GoesOn(result)) return result;
  try {
    if (TStoreResult result = Duplicate(call, false); !GoesOn(result)) return result;
    const std::string fileName = sopInstanceUid_ + "-" + EscapeAETitleForFileName(call.callingAE) + ".dcm";
    const std::string folder = storage_.BuildURL("FASTSTORE");
    std::unique_ptr<TStoreStream> stream =
        BuildStoreStream(call.dataset, call.source, call.startPos, call.changed);
    if (!stream) return kFailedResult;
    std::string name = fileName;
    errno = 0;
    if (storage_.WriteStream(*stream, folder, name)) return kStoredResult;
    const int cause = errno;
    if (TBufferedEventLog* log = Log()) {
      log->WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.%s", folder.c_str(),
                      fileName.c_str(), CauseText(cause).c_str());
    }
  } catch (const std::exception& e) {
    Warning(
        std::string("[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving dicom data. "
                    "Message: ") +
        e.what());
  }
  return kFailedResult;
}

TStoreResult TSaveDicomData::FileFastStored(TCall& call, const std::string& localPath) {
  // The file was normalised when it was fast-stored; only the UIDs are
  // checked again, and whether the object arrived meanwhile by another way.
  if (!recovering_) RecoverAtStart();
  if (TStoreResult result = CheckBacklog(call); !GoesOn(result)) return result;
  if (TStoreResult result = CheckUIDs(call); !GoesOn(result)) return result;
  call.claim.Take(sopInstanceUid_);
  if (db_.InstanceExists(seriesInstanceUid_, sopInstanceUid_)) {
    if (TBufferedEventLog* log = Log()) {
      log->Info("[SaveDicomData] Dicom instance realy already exists. SOPInstanceUID: " + sopInstanceUid_);
    }
    return {TStoreOutcome::kDuplicate, tags::SOPInstanceUID};
  }
  return StoreWithRows(call, [this, &localPath](TCall& c) { return MoveFastStoredFile(c, localPath); });
}

bool TSaveDicomData::MoveFastStoredFile(TCall& call, const std::string& localPath) {
  const std::string target = call.url + call.fileName;
  errno = 0;
  bool moved = storage_.MoveLocalFileIn(localPath, target);
  int cause = moved ? 0 : errno;
  if (!moved && storage_.GetFileSize(target) >= 0) {
    // Left by an interrupted earlier call (its row does not exist).
    std::unique_ptr<TStream> existing = storage_.OpenFile(target);
    TFileStream local(localPath, TFileMode::OpenRead);
    if (existing && GetStreamSHA256(*existing) == GetStreamSHA256(local)) {
      moved = std::remove(localPath.c_str()) == 0;
    } else {
      existing.reset();
      Warning("[SaveDicomData] Moved a file without instance row aside. Path: " + call.url +
              ", filename: " + call.fileName + ".");
      errno = 0;
      moved = storage_.DeleteFile(target) && storage_.MoveLocalFileIn(localPath, target);
      cause = moved ? 0 : errno;
    }
  }
  if (!moved) return NotSaved(call, cause);
  call.placed = true;
  // The fast-stored file's row keeps neither size nor digest; the redo
  // record has the size, to tell a whole file from a cut one.
  call.placedSize = storage_.GetFileSize(target);
  call.sizeInRow = false;
  return true;
}

// ------------------------------------------------------------------ file

void TSaveDicomData::StartEarlyFile(TCall& call, const std::string& sopClassUid,
                                    const std::string& sopInstanceUid, TTransferSyntax syntax) {
  // Writing a 500 KiB image and taking its digest cost about as much as all
  // the look-ups and row writes of its store, so a pool thread does both
  // while they run, into a file without a name yet.
  TMemoryStream* received = call.source == nullptr ? nullptr : call.source->MemoryBacking();
  if (received == nullptr || !StoresReceivedBytes(false, options_.compress, syntax)) return;
  try {
    std::string headBytes = ReceivedFileHead(sopClassUid, sopInstanceUid, syntax);
    // A file begun while the object arrived is continued, not begun again.
    const bool begun = options_.receivedFile != nullptr && options_.receivedFile->Head() == headBytes;
    const int fd = begun && options_.receivedFile->HasFile() ? -1 : storage_.OpenUnnamedFile();
    if (fd < 0 && !begun && !options_.storeFileHash) return;
    call.early = std::make_unique<archive::detail::TEarlyFile>(
        std::move(headBytes), std::as_const(*received).Bytes(), fd, begun ? options_.receivedFile : nullptr,
        storage_.EarlyFileWorkers());
    call.earlyClassUid = sopClassUid;
    call.earlyInstanceUid = sopInstanceUid;
    call.earlySyntax = syntax;
  } catch (const std::exception&) {
    // The file is then written and its digest taken by the storing thread.
    call.early.reset();
  }
}

bool TSaveDicomData::StoresReceivedBytes(bool fastStorage, bool compress, TTransferSyntax syntax) {
  return !fastStorage && !(compress && !TransferSyntaxes().IsCompressed(syntax));
}

std::string TSaveDicomData::ReceivedFileHead(const std::string& sopClassUid,
                                             const std::string& sopInstanceUid, TTransferSyntax syntax) {
  TMemoryStream head;
  TFileDicomDataset header;
  header.SaveFileToStreamAs(head, sopClassUid, sopInstanceUid, syntax);
  return std::string(head.View());
}

std::unique_ptr<TStoreStream> TSaveDicomData::BuildStoreStream(TFileDicomDataset& dataset, TStream* source,
                                                               std::int64_t startPos, bool changed) {
  try {
    auto head = std::make_unique<THugeStream>(THugeStream::kDefaultMemoryLimit);
    const TTransferSyntax syntax = dataset.TransferSyntax();
    const bool deflate = options_.compress && !TransferSyntaxes().IsCompressed(syntax);
    if (!changed && source != nullptr && !deflate) {
      // The received bytes behind a fresh header: nothing is decoded, and
      // the stored dataset is exactly what was sent. They are read from
      // where they were received when the file is written.
      TFileDicomDataset header;
      header.SaveFileToStreamAs(*head, dataset.SOPClassUID(), dataset.SOPInstanceUID(), syntax);
      return std::make_unique<TStoreStream>(std::move(head), source, startPos);
    }
    if (source != nullptr && !dataset.SkipData().empty()) {
      source->SetPosition(0);
      dataset.LoadLazyElements(*source, syntax);
    }
    if (deflate) dataset.SetTransferSyntax(TDeflatedExplicitVRLittleEndian);
    try {
      dataset.SaveFileToStream(*head);
    } catch (...) {
      dataset.SetTransferSyntax(syntax);
      throw;
    }
    dataset.SetTransferSyntax(syntax);
    return std::make_unique<TStoreStream>(std::move(head), nullptr, 0);
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.BuildStoreStream - Exception while building storage stream. "
                "Message: ") +
            e.what());
    return nullptr;
  }
}

void TSaveDicomData::BuildRelDataPath(std::string& path, TPacsDatasetDBMap& map) {
  try {
    path = ::BuildRelDataPath(Column(map.PatientRow(), "dcm100010").GetAsString(), serverPatientId_,
                              Column(map.StudyRow(), "dcm20000D").GetAsString(),
                              Column(map.SeriesRow(), "dcm20000E").GetAsString());
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.BuildRelDataPath - Exception while building path. Message: ") +
        e.what());
  }
}
