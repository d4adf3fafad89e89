#include "web/jobs/DownloadZipped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_set>

#include "archive/PatientHandOut.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomConverter.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "host/TempFolder.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "platform/Exception.h"
#include "platform/FileDescriptor.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "store/StorageControler.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/detail/JobLog.h"

namespace {

constexpr std::string_view kLogTag = "[DicomDownload] ";

// The names a modality sends for "no name": an empty value or bare
// component separators.
constexpr std::string_view kEmptyNames[] = {"", "^", "^^", "^^^", "^^^^"};

// Attempts at a fresh work folder name before giving up; a clash of two
// random 32-character names is not expected at all.
constexpr int kFolderAttempts = 4;

void LogWarning(const std::string& text) { webpacs::detail::LogJobLine(etWarning, kLogTag, text); }

void LogError(const std::string& text) { webpacs::detail::LogJobLine(etError, kLogTag, text); }

std::string SystemReason(int error) { return std::strerror(error); }

// value * 50 / count to the nearest integer, halves to the even neighbour.
std::int32_t HalfOfPercent(std::int64_t value, std::int64_t count) {
  if (count <= 0) return 0;
  const std::int64_t numerator = value * 50;
  std::int64_t quotient = numerator / count;
  const std::int64_t twice = 2 * (numerator % count);
  if (twice > count || (twice == count && quotient % 2 != 0)) ++quotient;
  return static_cast<std::int32_t>(quotient);
}

std::string DecodedValue(const TDicomDataset& dataset, std::uint32_t tag, const TDicomCharsets& charsets) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return DecodeDicomString(element->GetString(0), element->GetValueRep(), charsets);
}

std::string PersonFolderName(const TDicomDataset& dataset, const TDicomCharsets& charsets) {
  const std::string raw = DecodedValue(dataset, tags::PatientName, charsets);
  for (std::string_view empty : kEmptyNames) {
    if (raw == empty) return "No Name";
  }
  const TPersonNameParts parts = SplitPersonName(raw);
  std::string name;
  if (!parts.GivenName.empty()) {
    name =
        std::string(platform::Trim(parts.FamilyName)) + ", " + std::string(platform::Trim(parts.GivenName));
  } else {
    name = parts.FamilyName;
  }
  return name.empty() ? std::string("No Name") : name;
}

// "<date>" or "<date> - <description>".
std::string DateText(const TDicomDataset& dataset, std::uint32_t dateTag, std::uint32_t descriptionTag,
                     const TDicomCharsets& charsets) {
  std::string text = FirstValue(dataset, dateTag);
  const std::string description = DecodedValue(dataset, descriptionTag, charsets);
  if (!description.empty()) text += " - " + description;
  return text;
}

// The first character, "..." and the last six of an encoded UID longer
// than 10 characters; shorter ones stay whole.
std::string ShortUID(const std::string& encodedUID) {
  if (encodedUID.size() <= 10) return encodedUID;
  return encodedUID.substr(0, 1) + "..." + encodedUID.substr(encodedUID.size() - 6);
}

// True when every component of `relative` is a plain name: not empty, not
// "." or "..", no "/" of its own, so that work folder + relative stays
// inside the work folder.
bool IsPlainRelativePath(std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return false;
  std::size_t start = 0;
  while (start < relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

// Creates every missing folder of `relative` (ending in "/") below `root`,
// each private to this user.
void MakeFolders(const std::string& root, const std::string& relative) {
  std::size_t end = relative.find('/');
  while (end != std::string::npos) {
    const std::string folder = root + relative.substr(0, end);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw EFCreateError("Unable to create folder \"" + folder + "\": " + SystemReason(errno));
    }
    end = relative.find('/', end + 1);
  }
}

// A new file, private to this user, replacing one of the same name.
TFileDescriptor CreateTargetFile(const std::string& path) {
  TFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw EFCreateError("Unable to create file \"" + path + "\": " + SystemReason(errno));
  return fd;
}

// Copies the whole of `source` to `target` inside the kernel; falls back to
// reading and writing where the two file systems cannot do that.
void CopyFileBytes(int source, int target, const std::string& targetPath) {
  loff_t offset = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(source, &offset, target, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) break;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (got == 0) return;
      if (!WriteAllToFile(target, buffer.data(), static_cast<std::size_t>(got))) break;
      offset += got;
    }
    break;
  }
  throw EWriteError("Unable to write file \"" + targetPath + "\": " + SystemReason(errno));
}

// ---------------------------------------------------------------------------
// The archive's entry sources: each wraps libzip's file source so that the
// job learns when an entry is finished (its source is closed).

struct TEntrySource {
  zip_source_t* Inner = nullptr;
  std::string Path;
  std::function<void()> OnClose;
  bool* OpenFailed = nullptr;  // set when the file could not be opened
  zip_error_t Error{};
};

zip_int64_t EntrySourceCallback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<TEntrySource*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      if (zip_source_open(source->Inner) < 0) {
        zip_error_set(&source->Error, zip_error_code_zip(zip_source_error(source->Inner)),
                      zip_error_code_system(zip_source_error(source->Inner)));
        if (source->OpenFailed != nullptr) *source->OpenFailed = true;
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_int64_t got = zip_source_read(source->Inner, data, length);
      if (got < 0) {
        zip_error_set(&source->Error, zip_error_code_zip(zip_source_error(source->Inner)),
                      zip_error_code_system(zip_source_error(source->Inner)));
      }
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      zip_source_close(source->Inner);
      if (source->OnClose) source->OnClose();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      if (zip_source_stat(source->Inner, stat) < 0) {
        zip_error_set(&source->Error, zip_error_code_zip(zip_source_error(source->Inner)),
                      zip_error_code_system(zip_source_error(source->Inner)));
        if (source->OpenFailed != nullptr) *source->OpenFailed = true;
        return -1;
      }
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->Error, data, length);
    case ZIP_SOURCE_FREE:
      zip_source_free(source->Inner);
      zip_error_fini(&source->Error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&source->Error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and options

TDownloadZippedThread::TDownloadZippedThread(std::string name) : TBasicSendDicomThread(std::move(name)) {}

TDownloadZippedThread::~TDownloadZippedThread() = default;

void TDownloadZippedThread::SetFileFormat(TDZFileFormat value) {
  std::scoped_lock lock(optionsLock_);
  fileFormat_ = value;
}

void TDownloadZippedThread::SetTransferSyntax(TTransferSyntax value) {
  std::scoped_lock lock(optionsLock_);
  transferSyntax_ = value;
}

void TDownloadZippedThread::SetSkipErrorElements(bool value) {
  std::scoped_lock lock(optionsLock_);
  skipErrorElements_ = value;
}

void TDownloadZippedThread::SetSkipPrivateElements(bool value) {
  std::scoped_lock lock(optionsLock_);
  skipPrivateElements_ = value;
}

void TDownloadZippedThread::SetTreeStructure(bool value) {
  std::scoped_lock lock(optionsLock_);
  treeStructure_ = value;
}

void TDownloadZippedThread::SetLanguage(const std::string& code) {
  std::scoped_lock lock(optionsLock_);
  language_ = code;
}

void TDownloadZippedThread::SetTempRoot(const std::string& folder) {
  std::scoped_lock lock(optionsLock_);
  tempRoot_ = folder;
}

TDZFileFormat TDownloadZippedThread::FileFormat() const {
  std::scoped_lock lock(optionsLock_);
  return fileFormat_;
}

TTransferSyntax TDownloadZippedThread::TransferSyntax() const {
  std::scoped_lock lock(optionsLock_);
  return transferSyntax_;
}

bool TDownloadZippedThread::SkipErrorElements() const {
  std::scoped_lock lock(optionsLock_);
  return skipErrorElements_;
}

bool TDownloadZippedThread::SkipPrivateElements() const {
  std::scoped_lock lock(optionsLock_);
  return skipPrivateElements_;
}

bool TDownloadZippedThread::TreeStructure() const {
  std::scoped_lock lock(optionsLock_);
  return treeStructure_;
}

std::string TDownloadZippedThread::Translated(const std::string& text) const {
  std::string language;
  {
    std::scoped_lock lock(optionsLock_);
    language = language_;
  }
  return TranslateIfLoaded(text, language);
}

// ---------------------------------------------------------------------------
// Status and archive hand-over

std::string TDownloadZippedThread::GetZipFileName() const {
  std::scoped_lock lock(zipLock_);
  return zipFileName_;
}

void TDownloadZippedThread::SetZipFileName(const std::string& value) {
  std::scoped_lock lock(zipLock_);
  zipFileName_ = value;
}

std::string TDownloadZippedThread::TakeZipFileName() {
  std::scoped_lock lock(zipLock_);
  return std::exchange(zipFileName_, std::string());
}

int TDownloadZippedThread::CompressedCount() const { return compressedCount_.load(); }

// ---------------------------------------------------------------------------
// Names

std::string TDownloadZippedThread::EncodeFileName(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || std::strchr("*/:<>?\\|", c) != nullptr) {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0x0F];
    } else {
      name += c;
    }
  }
  // A name of nothing but its position, or one that "." and ".." could be
  // made of, would step out of its folder or hide: never a plain name.
  if (name.empty()) return "%00";
  if (name.front() == '.') {
    std::string escaped;
    for (const char c : name) escaped += c == '.' ? std::string("%2E") : std::string(1, c);
    name = std::move(escaped);
  }
  return name;
}

std::string TDownloadZippedThread::GetTreeDestURL(const TDicomDataset& dataset) {
  try {
    const TDicomCharsets charsets = GetDatasetCharsets(dataset);
    const std::string patient = EncodeFileName(PersonFolderName(dataset, charsets) + " (" +
                                               DecodedValue(dataset, tags::PatientID, charsets) + ")") +
                                "/";
    const std::string studyUID = EncodeFileName(FirstValue(dataset, tags::StudyInstanceUID));
    const std::string seriesUID = EncodeFileName(FirstValue(dataset, tags::SeriesInstanceUID));
    const std::string studyFull =
        EncodeFileName(FirstValue(dataset, tags::StudyInstanceUID) + " (" +
                       DateText(dataset, tags::StudyDate, tags::StudyDescription, charsets) + ")");
    const std::string seriesFull =
        EncodeFileName(FirstValue(dataset, tags::SeriesInstanceUID) + " (" +
                       DateText(dataset, tags::SeriesDate, tags::SeriesDescription, charsets) + ")");
    const std::string candidates[] = {
        patient + studyFull + "/" + seriesFull + "/",
        patient + studyFull + "/" + seriesUID + "/",
        patient + studyUID + "/" + seriesUID + "/",
        patient + studyUID + "/" + ShortUID(seriesUID) + "/",
    };
    for (const std::string& path : candidates) {
      if (path.size() < kTreePathLimit) return path;
    }
    return patient + ShortUID(studyUID) + "/" + ShortUID(seriesUID) + "/";
  } catch (const std::exception& e) {
    LogWarning(
        std::string("TDownloadZippedThread.GetTreeDestURL - Exception while building path. Message: ") +
        e.what());
    throw;
  }
}

// ---------------------------------------------------------------------------
// The job

void TDownloadZippedThread::Execute() {
  SetProgress(1);
  try {
    while (WaitForData()) {
      SetMessage("Waiting for data");
      // A basket nobody fills or starts goes away without a word.
      if (Now() - StartTime() > kWaitLimitDays) return;
      if (StopRequested()) {
        SetMessage("Send job was canceled");
        break;
      }
      PauseOneSecond();
    }
    itemCount_ = 0;
    if (SendItemCount() > 0) {
      SetMessage("Loading instance UIDs");
      ResolveSendList();
    }

    SetMessage("Copying data");
    try {
      CopyData();
      // With no file copied no archive is made, and the copy's summary
      // stays the last word.
      if (!StopRequested() && !copyFailed_ && !copiedFiles_.empty()) {
        SetMessage("Compressing Data");
        CompressingData();
        if (!GetZipFileName().empty()) {
          std::string text = "Finished: Data ready to download";
          // An archive that misses instances says so, with the counts.
          if (copiedCount_ < itemCount_) {
            char counts[160];
            std::snprintf(counts, sizeof counts, Translated("%d of %d instances are in the archive.").c_str(),
                          copiedCount_, itemCount_);
            text += "<br />";
            text += counts;
          }
          SetMessage(text);
        }
      }
    } catch (...) {
      DeleteWorkFolder();
      throw;
    }
    DeleteWorkFolder();

    // Only a user's cancel (or the server's stop) reads as cancelled; an
    // error keeps its own text.
    if (StopRequested()) SetMessage("Download job was canceled");
    SetProgress(100);
    // Asked of the job's own record: a page may have collected the archive
    // already, which leaves the name empty too.
    if (!archiveMade_) {
      HoldOutcomeUnlessCanceled();
      return;
    }

    for (int i = 0; i < 300; ++i) {
      if (StopRequested() || GetZipFileName().empty() || Now() - holdStart_ >= kCollectHoldDays) break;
      PauseOneSecond();
    }
    {
      // Under the lock that TakeZipFileName holds: an archive is either
      // handed over or deleted here, never both.
      std::scoped_lock lock(zipLock_);
      if (!zipFileName_.empty()) {
        DeleteZipFile(zipFileName_);
        zipFileName_.clear();
      }
    }
  } catch (const std::exception& e) {
    const std::string last = Message();
    LogError(std::string("Exception in TDownloadZippedThread.Execute. Message: \"") + e.what() +
             "\". Last status: \"" + last + "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
    {
      std::scoped_lock lock(zipLock_);
      if (!zipFileName_.empty()) {
        DeleteZipFile(zipFileName_);
        zipFileName_.clear();
      }
    }
    HoldOutcomeUnlessCanceled();
  }
}

void TDownloadZippedThread::HoldOutcomeUnlessCanceled() {
  // A full disk must not read as an expired job; a cancel needs no telling.
  HoldOutcome([this] { return StopRequested(); });
}

void TDownloadZippedThread::CreateWorkFolder() {
  std::string root;
  {
    std::scoped_lock lock(optionsLock_);
    root = tempRoot_;
  }
  if (root.empty()) root = GetTempFolder(true);
  if (root.empty()) throw EOSError("Unable to create the temporary folder");
  if (root.back() != '/') root += '/';
  // Named by a random ID: the job name holds the session identifier, which
  // must not show in file names or in logged error texts.
  int error = 0;
  for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
    const std::string id = StreamNameGenerator().NewName();
    const std::string folder = root + id;
    if (::mkdir(folder.c_str(), 0700) == 0) {
      workFolder_ = folder + "/";
      archivePath_ = folder + ".zip";
      return;
    }
    error = errno;
    if (error != EEXIST) {
      throw EOSError("Unable to create folder \"" + folder + "\": " + SystemReason(error));
    }
  }
  throw EOSError("Unable to create a work folder in \"" + root + "\": " + SystemReason(error));
}

void TDownloadZippedThread::CopyData() {
  std::string url;
  try {
    CreateWorkFolder();
    if (Database() != nullptr) handOut_ = std::make_unique<TPatientHandOut>(*Database());
    const std::vector<std::string> items = Items();
    const int n = static_cast<int>(items.size());
    itemCount_ = n;
    copiedCount_ = 0;
    for (int i = 0; i < n; ++i) {
      const std::string& uid = items[static_cast<std::size_t>(i)];
      std::string seriesUID;
      std::string serverPatID;
      if (!GetInstanceLocation(uid, url, seriesUID, serverPatID)) {
        SetMessage("Failed to get get url. SOP Instance UID: " + uid + ".");
        LogWarning(Message());
        break;
      }
      if (CopyInstance(uid, url, serverPatID)) {
        ++copiedCount_;
        try {
          GlobalAccessLog().AddAccess(userID_, "", serverPatID, seriesUID, "dicom", "webdownload", atRead);
        } catch (const std::exception& e) {
          LogWarning("Unable to record an access. Message: " + std::string(e.what()));
        }
        SetMessage("Copying instance " + std::to_string(i + 1) + " of " + std::to_string(n) + ".");
      }
      if (StopRequested()) return;
      SetProgress(HalfOfPercent(i + 1, n));
    }
    if (n == 0) {
      SetMessage("No instances to copy!.");
    } else if (copiedCount_ == n) {
      SetMessage("Success: All instances copied.");
    }
  } catch (const std::exception& e) {
    const std::string last = Message();
    LogError(std::string("Exception in TDownloadZippedThread.CopyData. Message: \"") + e.what() +
             "\". Last status: \"" + last + "\". Last url: \"" + url + "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
    // Not a cancel: the job skips the compression but keeps the error text.
    copyFailed_ = true;
  }
}

bool TDownloadZippedThread::CopyInstance(const std::string& uid, const std::string& url,
                                         const std::string& serverPatID) {
  std::unique_ptr<TStream> stream = Storage() != nullptr ? Storage()->OpenFile(url) : nullptr;
  // A stored file that cannot be opened is left out without a word.
  if (!stream) return false;

  const TDZFileFormat format = FileFormat();
  const TTransferSyntax transferSyntax = TransferSyntax();
  const bool byteCopy = format == DZDicom && transferSyntax == TUnkownTS;
  const bool tree = TreeStructure();
  // A file whose patient changed since it was stored is copied as the
  // archive answers it today.
  bool asStored = true;
  if (byteCopy && handOut_) {
    TStream* stored = stream.get();
    stream = handOut_->Stream(serverPatID, std::move(stream));
    asStored = stream.get() == stored;
  }

  std::unique_ptr<TFileDicomDataset> dataset;
  if (!byteCopy || tree) {
    dataset = std::make_unique<TFileDicomDataset>();
    stream->SetPosition(0);
    // The byte copy needs only the names: its bulk data stay on disk.
    dataset->LoadFileFromStream(*stream, byteCopy);
    if (handOut_) (void)handOut_->Dataset(serverPatID, *dataset);
  }

  std::string relative;
  if (tree) relative = GetTreeDestURL(*dataset);
  relative += EncodeFileName(uid) + std::string(DownloadFileExtensions[format]);
  if (!IsPlainRelativePath(relative)) {
    throw EFCreateError("Refusing a file name outside the work folder: \"" + relative + "\"");
  }
  MakeFolders(workFolder_, relative);
  const std::string path = workFolder_ + relative;

  if (byteCopy) {
    TFileDescriptor target = CreateTargetFile(path);
    const std::string local = asStored ? Storage()->GetLocalFileName(url) : std::string();
    TFileDescriptor source(local.empty() ? -1 : ::open(local.c_str(), O_RDONLY | O_CLOEXEC));
    if (source) {
      CopyFileBytes(source.Get(), target.Get(), path);
    } else {
      // A store without local files, or a changed patient: through the
      // stream.
      TFileStream out(target.Release(), path);
      stream->SetPosition(0);
      out.CopyFrom(*stream, TStream::kWholeStream);
    }
  } else {
    if (SkipPrivateElements()) RemovePrivateElements(*dataset);
    if (SkipErrorElements()) RemoveInvalidElements(*dataset);
    if (format == DZDicom) {
      dataset->SetTransferSyntax(DecodeForNativeSyntax(*dataset, TExplicitVRLittleEndian));
      TFileStream out(CreateTargetFile(path).Release(), path);
      dataset->SaveFileToStream(out);
    } else {
      std::unique_ptr<TMemoryStream> picture;
      {
        TDicomImage image(*dataset);
        TFPImageConverter converter(image);
        picture = format == DZJpeg ? converter.GetJPEGStream(90) : converter.GetPNGStream();
      }
      if (!picture) throw EDicomException("Unable to render SOP Instance UID " + uid + ".");
      TFileDescriptor target = CreateTargetFile(path);
      const auto bytes = picture->Bytes();
      if (!WriteAllToFile(target.Get(), bytes.data(), bytes.size())) {
        throw EWriteError("Unable to write file \"" + path + "\": " + SystemReason(errno));
      }
    }
  }
  // A UID reached twice replaced its file; the archive holds it once.
  if (copiedSet_.insert(path).second) copiedFiles_.push_back(path);
  return true;
}

void TDownloadZippedThread::ZipEndOfFile() {
  const int count = ++compressedCount_;
  SetStatus(HalfOfPercent(count, itemCount_) + 50,
            "Compressing instance " + std::to_string(count) + " of " + std::to_string(itemCount_) + ".");
}

void TDownloadZippedThread::CompressingData() {
  compressedCount_.store(0);
  // Nothing copied, nothing to hand out.
  if (copiedFiles_.empty()) return;
  const std::string path = archivePath_;
  try {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (archive == nullptr) throw EFCreateError("Unable to create file \"" + path + "\"");
    std::string failedFile;
    std::vector<std::unique_ptr<bool>> openFailed;
    try {
      for (const std::string& file : copiedFiles_) {
        const std::string name = file.substr(workFolder_.size());
        zip_source_t* inner = zip_source_file(archive, file.c_str(), 0, -1);
        if (inner == nullptr) throw EFOpenError("Unable to open file \"" + file + "\"");
        auto* entry = new TEntrySource;
        entry->Inner = inner;
        entry->Path = file;
        entry->OnClose = [this] { ZipEndOfFile(); };
        openFailed.push_back(std::make_unique<bool>(false));
        entry->OpenFailed = openFailed.back().get();
        zip_error_init(&entry->Error);
        zip_source_t* source = zip_source_function(archive, EntrySourceCallback, entry);
        if (source == nullptr) {
          zip_source_free(inner);
          zip_error_fini(&entry->Error);
          delete entry;
          throw EFCreateError("Unable to create file \"" + path + "\"");
        }
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // A name that is not UTF-8 (a UID holding bytes from 128 up) goes in
        // with its bytes unchanged and without the UTF-8 flag.
        if (index < 0) index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
          zip_source_free(source);
          throw EFCreateError("Unable to create file \"" + path + "\"");
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
      }
    } catch (...) {
      zip_discard(archive);
      throw;
    }
    if (zip_close(archive) < 0) {
      zip_discard(archive);
      for (std::size_t i = 0; i < openFailed.size(); ++i) {
        if (*openFailed[i]) throw EFOpenError("Unable to open file \"" + copiedFiles_[i] + "\"");
      }
      throw EFCreateError("Unable to create file \"" + path + "\"");
    }
    ::chmod(path.c_str(), 0600);
    // The hold starts before any page can see the archive ready or the
    // final message: whoever sees either finds the hold already counting.
    // Read afterwards, a look at the finished job could come first and
    // the hold would then run from a later moment than the one shown.
    holdStart_ = Now();
    archiveMade_ = true;
    std::scoped_lock lock(zipLock_);
    zipFileName_ = path;
  } catch (const std::exception& e) {
    LogError(std::string("Exception in TDownloadZippedThread.CompressingData. Message: \"") + e.what() +
             "\".");
    SetMessage(std::string("Error - Message: ") + e.what());
  }
}

void TDownloadZippedThread::DeleteWorkFolder() {
  if (workFolder_.empty()) return;
  DeleteTempFolder(workFolder_);
  workFolder_.clear();
  copiedFiles_.clear();
  copiedSet_.clear();
}

void TDownloadZippedThread::DeleteZipFile(const std::string& path) { ::unlink(path.c_str()); }
