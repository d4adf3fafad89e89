#include "services/DicomFileImporter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/FileDescriptor.h"
#include "platform/Paths.h"
#include "platform/Stream.h"
#include "services/detail/ServiceLog.h"
#include "store/DirectoryMonitor.h"

namespace {

constexpr const char* kLogTag = "[AutoImporter] ";
// The embedded database engine runs each query on the calling thread's
// stack, so a thread that reaches the database needs as much as a
// connection thread of the listeners.
constexpr std::size_t kStackSize = 2 * 1024 * 1024;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The storing path's status, read as what it says about the object.
TImportOutcome OutcomeOf(TStoreOutcome outcome) {
  switch (outcome) {
    case TStoreOutcome::kStored:
    case TStoreOutcome::kAlreadyStored:
      return TImportOutcome::kImported;
    case TStoreOutcome::kDuplicate:
      return TImportOutcome::kDuplicate;
    // The object does not read whole, a UID or value is malformed or
    // missing, or its UIDs contradict what the archive holds.
    case TStoreOutcome::kUnreadable:
    case TStoreOutcome::kInvalid:
    case TStoreOutcome::kMismatch:
    case TStoreOutcome::kConflict:
      return TImportOutcome::kRefused;
    case TStoreOutcome::kFailed:
      break;
  }
  return TImportOutcome::kFailed;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// ------------------------------------------------------------------ common

TCommonDicomFileImporter::TCommonDicomFileImporter(std::string threadName)
    : TWorkerThread(std::move(threadName), kStackSize) {}

TCommonDicomFileImporter::~TCommonDicomFileImporter() {
  Terminate();
  WaitFor();
}

void TCommonDicomFileImporter::SetPath(const std::string& path) {
  path_ = path.empty() ? path : platform::IncludeTrailingDelimiter(path);
}

TBufferedEventLog* TCommonDicomFileImporter::Log() const { return services::detail::ResolveLog(log_, db_); }

void TCommonDicomFileImporter::Execute() {
  TBufferedEventLog* log = Log();
  try {
    for (const char* sub : {kFailedFolder, kTempFolder}) {
      std::error_code ec;
      std::filesystem::create_directories(path_ + sub, ec);
      if (ec && log)
        log->Warning(std::string(kLogTag) + "Unable to create folder " + Quoted(path_ + sub) +
                     ". Message: " + ec.message());
    }
    TDirectoryMonitor monitor;
    monitor.SetPath(path_);
    monitor.SetOnNewFile([this](TDirectoryMonitor&, const std::string& file) { ProcessFile(file); });
    monitor.SetOnLog([log](TDirectoryMonitor&, int level, const std::string& text) {
      // Only the monitor's errors are worth a line; its progress notes
      // would fill the log every second.
      if (log && level == 3) log->Warning(std::string(kLogTag) + text);
    });
    while (Sleep(scanInterval_)) {
      WarnAboutSpecialEntries();
      monitor.Update();
    }
  } catch (const std::exception& e) {
    if (log) log->Error(std::string(kLogTag) + "Exception in the importer thread. Message: " + e.what());
  }
}

void TCommonDicomFileImporter::WarnAboutSpecialEntries() {
  DIR* dir = ::opendir(path_.c_str());
  if (dir == nullptr) return;
  std::set<std::string> special;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::lstat((path_ + name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    special.insert(name);
    if (warnedEntries_.count(name) == 0) {
      if (TBufferedEventLog* log = Log()) {
        log->Warning(std::string(kLogTag) + "Left alone " + Quoted(path_ + name) +
                     ", which is no regular file (a link, FIFO, socket or device).");
      }
    }
  }
  ::closedir(dir);
  // Only entries still there are remembered, so a name used again later is
  // named again.
  warnedEntries_ = std::move(special);
}

TImportOutcome TCommonDicomFileImporter::ImportWith(const std::string& fileName, const std::string& module,
                                                    const TStoreOptions& options, const TStoreCall& store) {
  TBufferedEventLog* log = Log();
  try {
    if (db_ == nullptr || storage_ == nullptr) throw Exception("The importer has no database or file store.");
    // Without following a link and without blocking on a FIFO that took
    // the name since the monitor looked.
    TFileDescriptor fd(::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw EFOpenError(fileName + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw EFOpenError(fileName + " is no regular file.");
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    TFileStream stream(fd.Release(), fileName);
    TSaveDicomData save(*db_, *storage_, options);
    const TStoreResult result = store(save, stream);
    if (result.Stored()) {
      if (accessLog_ != nullptr) {
        accessLog_->AddAccess("", "", save.ServerPatientID(), save.SeriesInstanceUID(), module, "store",
                              atCreate);
      }
      return TImportOutcome::kImported;
    }
    if (log) {
      log->WarningFmt(
          "[AutoImporter] Failed to import DICOM data. Status message: \"%s\". File name: \"%s\".",
          std::string(StoreOutcomeText(result.outcome)).c_str(), fileName.c_str());
    }
    return OutcomeOf(result.outcome);
  } catch (const std::exception& e) {
    if (log)
      log->Warning(std::string(kLogTag) + "Failed to open file " + Quoted(fileName) +
                   ". Message: " + e.what());
    return TImportOutcome::kFailed;
  }
}

void TCommonDicomFileImporter::ProcessFile(const std::string& fileName) {
  const TImportOutcome outcome = ImportFile(fileName);
  TBufferedEventLog* log = Log();
  if (outcome == TImportOutcome::kImported && log) {
    log->Debug(std::string(kLogTag) + "Imported DICOM file " + Quoted(fileName) + ".");
  }
  if (outcome == TImportOutcome::kImported || (!storeFailed_ && DeletesAfter(outcome))) {
    DeleteFile(fileName);
  } else {
    MoveToFailed(fileName);
  }
}

void TCommonDicomFileImporter::DeleteFile(const std::string& fileName) {
  // The fast-storage path moves the file into the archive itself.
  if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) {
    if (TBufferedEventLog* log = Log()) {
      log->Warning(std::string(kLogTag) + "Failed to delete DICOM file " + Quoted(fileName) +
                   ". Message: " + std::strerror(errno));
    }
    return;
  }
  if (TBufferedEventLog* log = Log())
    log->Debug(std::string(kLogTag) + "Deleted DICOM file " + Quoted(fileName) + ".");
}

void TCommonDicomFileImporter::MoveToFailed(const std::string& fileName) {
  TBufferedEventLog* log = Log();
  const std::string folder = platform::ExtractFilePath(fileName) + kFailedFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string target = folder + "/" + platform::ExtractFileName(fileName);
  // A file of the same name already there keeps its place: the rename
  // fails and the new file stays in the watched folder.
  if (::renameat2(AT_FDCWD, fileName.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    if (log) {
      log->Debug(std::string(kLogTag) + "Moved DICOM file " + Quoted(fileName) + " to directory " +
                 Quoted(kFailedFolder) + ".");
    }
  } else if (log) {
    log->Warning(std::string(kLogTag) + "Failed to move DICOM file " + Quoted(fileName) + " to directory " +
                 Quoted(kFailedFolder) + ". Message: " + std::strerror(errno));
  }
}

// -------------------------------------------------------------------- auto

TAutoDicomImporter::TAutoDicomImporter() : TCommonDicomFileImporter("AutoImporter") {}

TAutoDicomImporter::~TAutoDicomImporter() {
  Terminate();
  WaitFor();
}

TImportOutcome TAutoDicomImporter::ImportFile(const std::string& fileName) {
  return ImportWith(
      fileName, "autoimporter",
      {.acceptDuplicates = acceptDuplicates_,
       .compress = compress_,
       .forceCharacterSet = "",
       .insertDates = insertDates_,
       .storeOverride = false},
      [](TSaveDicomData& save, TStream& stream) { return save.SaveDicomFileData(stream, kSendingAETitle); });
}

bool TAutoDicomImporter::DeletesAfter(TImportOutcome outcome) const {
  return outcome == TImportOutcome::kRefused || outcome == TImportOutcome::kDuplicate;
}

// -------------------------------------------------------------------- fast

TFastStorageImporter::TFastStorageImporter() : TCommonDicomFileImporter("FastStoreImport") {}

TFastStorageImporter::~TFastStorageImporter() {
  Terminate();
  WaitFor();
}

void TFastStorageImporter::SetStoragePath(const std::string& storagePath) {
  SetPath(platform::IncludeTrailingDelimiter(storagePath) + kFastStoreFolder);
}

TImportOutcome TFastStorageImporter::ImportFile(const std::string& fileName) {
  const std::string aeTitle = CallingAETitleOf(fileName);
  // The storing path moves the file into the archive before it writes the
  // rows, and a failure then moves it on into the store's deleted files. A
  // second name in "TEMP" keeps the object within reach until the outcome
  // is known.
  const std::string keep =
      platform::ExtractFilePath(fileName) + kTempFolder + "/" + platform::ExtractFileName(fileName);
  ::mkdir((platform::ExtractFilePath(fileName) + kTempFolder).c_str(), 0755);
  ::unlink(keep.c_str());
  const bool kept = ::link(fileName.c_str(), keep.c_str()) == 0;
  const TImportOutcome outcome =
      ImportWith(fileName, "faststorage", TStoreOptions{}, [&](TSaveDicomData& save, TStream& stream) {
        return save.SaveDicomFileData(stream, fileName, aeTitle);
      });
  if (kept) {
    struct stat st {};
    if (outcome != TImportOutcome::kImported && ::lstat(fileName.c_str(), &st) != 0) {
      // Back under its own name, for the fate the outcome decides.
      ::renameat2(AT_FDCWD, keep.c_str(), AT_FDCWD, fileName.c_str(), RENAME_NOREPLACE);
    }
    ::unlink(keep.c_str());
  }
  return outcome;
}

bool TFastStorageImporter::DeletesAfter(TImportOutcome outcome) const {
  // The modality was answered with success long ago: only an object the
  // archive already holds may go.
  return outcome == TImportOutcome::kDuplicate;
}

std::string TFastStorageImporter::CallingAETitleOf(const std::string& fileName) {
  std::string name = platform::ExtractFileName(fileName);
  const std::size_t dash = name.find('-');
  if (dash == std::string::npos || dash == 0) return "Unkonwn";
  std::string escaped;
  // The storing path appends ".dcm" to the title; a title may itself hold
  // a ".", so only that suffix is cut when it is there.
  constexpr std::string_view kExtension = ".dcm";
  if (name.size() >= dash + 1 + kExtension.size() &&
      name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0) {
    escaped = name.substr(dash + 1, name.size() - kExtension.size() - dash - 1);
  } else {
    const std::size_t dot = name.find('.', dash + 1);
    escaped = name.substr(dash + 1, dot == std::string::npos ? std::string::npos : dot - dash - 1);
  }
  std::string title;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size() && HexValue(escaped[i + 1]) >= 0 &&
        HexValue(escaped[i + 2]) >= 0) {
      title += static_cast<char>(HexValue(escaped[i + 1]) * 16 + HexValue(escaped[i + 2]));
      i += 2;
    } else {
      title += escaped[i];
    }
  }
  return title;
}
