#include "store/RedoRecovery.h"

#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "dicom/data/DicomIdentifiers.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "store/StorageControler.h"

TRedoRecovery::TRedoRecovery(TStorageControler& storage, TRedoRecoveryRows& rows, TBufferedEventLog* log,
                             std::string_view logTag)
    : storage_(storage), rows_(rows), log_(log), prefix_("[" + std::string(logTag) + "] ") {}

void TRedoRecovery::Warning(const std::string& message) const {
  if (log_ != nullptr) log_->Warning(prefix_ + message);
}

TRedoRecovery::TFileKind TRedoRecovery::KindOf(const std::string& url) {
  const std::string local = url.empty() ? std::string() : storage_.GetLocalFileName(url);
  const std::size_t cut = url.find_last_of('\\');
  std::error_code ec;
  const auto type =
      local.empty() ? std::filesystem::file_type::none : std::filesystem::symlink_status(local, ec).type();
  if (type == std::filesystem::file_type::not_found) return TFileKind::kMissing;
  if (type != std::filesystem::file_type::regular || cut == std::string::npos || cut + 1 == url.size())
    return TFileKind::kForeign;
  return TFileKind::kStoreFile;
}

bool TRedoRecovery::RetireRowlessFile(const std::string& url) {
  if (!storage_.DeleteFile(url)) {
    Warning("Unable to move a file without instance row to DELETE. File: \"" + url + "\"");
    return false;
  }
  if (log_ != nullptr) {
    log_->Info(prefix_ +
               "Moved a file that an interrupted store left without instance row to DELETE. File: \"" + url +
               "\"");
  }
  return true;
}

void TRedoRecovery::SweepPendingFiles() {
  for (const auto& [marker, url] : storage_.PendingFiles()) {
    try {
      switch (KindOf(url)) {
        case TFileKind::kMissing:
          // Killed before the file was named: nothing to clear.
          break;
        case TFileKind::kForeign:
          Warning("Ignored a pending-file marker that names no file of the store. Marker: \"" + marker +
                  "\", names: \"" + url + "\"");
          break;
        case TFileKind::kStoreFile:
          if (!rows_.FileHasRow(url) && !RetireRowlessFile(url)) continue;  // the marker stays
          break;
      }
      TStorageControler::RemovePendingFile(marker);
    } catch (const std::exception& e) {
      Warning("Unable to check a pending file; its marker stays. Marker: \"" + marker +
              "\", message: " + e.what());
    }
  }
}

void TRedoRecovery::RecoverJournals() {
  std::vector<std::string> problems;
  std::vector<TLeftRedoJournal> journals = storage_.TakeLeftRedoJournals(problems);
  for (const std::string& problem : problems) Warning(problem);
  if (journals.empty()) return;
  int recovered = 0;
  int accesses = 0;
  int moved = 0;
  for (TLeftRedoJournal& journal : journals) {
    problems.clear();
    std::vector<TRedoRecord> records = journal.Read(problems);
    for (const std::string& problem : problems) Warning(problem);
    // The last record of an ID tells how far its store came.
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, TRedoRecord> last;
    for (TRedoRecord& record : records) {
      if (!last.contains(record.id)) order.push_back(record.id);
      last[record.id] = std::move(record);
    }
    bool keep = false;
    for (std::uint64_t id : order) {
      const TRedoRecord& record = last[id];
      const bool access = record.kind == TRedoRecord::TKind::kAccess;
      const TOutcome outcome =
          access ? RecoverAccess(record, journal.Path()) : RecoverRecord(record, journal.Path());
      if (outcome == TOutcome::kIndexed) ++(access ? accesses : recovered);
      if (outcome == TOutcome::kMoved) ++moved;
      if (outcome == TOutcome::kKept) keep = true;
    }
    // A journal with a record that could not be dealt with stays for the
    // next start.
    if (!keep) journal.Remove();
  }
  if (log_ != nullptr) {
    log_->InfoFmt("%sRecovered %d stored objects from the redo journals of ended processes.", prefix_.c_str(),
                  recovered);
    if (moved > 0) {
      log_->InfoFmt(
          "%s%d redo records of ended processes name files whose series moved to another folder since; "
          "their rows name them there.",
          prefix_.c_str(), moved);
    }
    if (accesses > 0) {
      log_->InfoFmt("%sRecorded %d accesses from the redo journals of ended processes.", prefix_.c_str(),
                    accesses);
    }
  }
}

TRedoRecovery::TOutcome TRedoRecovery::RecoverAccess(const TRedoRecord& record, const std::string& journal) {
  const TRedoAccess& access = record.access;
  try {
    switch (rows_.RecordAccess(access)) {
      case TRedoRecoveryRows::TAccessRow::kWritten:
        return TOutcome::kIndexed;
      case TRedoRecoveryRows::TAccessRow::kPresent:
        return TOutcome::kRetired;
      case TRedoRecoveryRows::TAccessRow::kRefused:
        break;
    }
    Warning("Skipped an access record of a redo journal that the database refused. Journal: \"" + journal +
            "\", module: \"" + access.module + "\", submodule: \"" + access.subModule + "\"");
    return TOutcome::kRetired;
  } catch (const std::exception& e) {
    Warning("Unable to record an access of a redo journal; its journal stays. Journal: \"" + journal +
            "\", message: " + e.what());
    return TOutcome::kKept;
  }
}

TRedoRecovery::TOutcome TRedoRecovery::RecoverRecord(const TRedoRecord& record, const std::string& journal) {
  const std::string url = storage_.RedoURL(record.rest);
  try {
    const TFileKind kind = KindOf(url);
    if (kind == TFileKind::kForeign) {
      Warning("Ignored a redo record that names no file of the store. Journal: \"" + journal +
              "\", names: \"" + record.rest + "\"");
      return TOutcome::kRetired;
    }
    if (record.kind == TRedoRecord::TKind::kIntent) {
      // Killed before the file was whole and flushed: it was never
      // acknowledged, and a file without row is cleared away.
      if (kind == TFileKind::kMissing || rows_.FileHasRow(url)) return TOutcome::kRetired;
      return RetireRowlessFile(url) ? TOutcome::kRetired : TOutcome::kKept;
    }
    if (kind == TFileKind::kMissing) {
      // The last journal file of a killed process still holds the records
      // of stores committed long before; the secondary-store mover may
      // have moved their series since. Such a file is whole where its rows
      // name it now.
      const std::string now = rows_.MovedFileURL(url);
      if (!now.empty() && now != url && KindOf(now) == TFileKind::kStoreFile) return TOutcome::kMoved;
      if (log_ != nullptr)
        log_->Error(prefix_ + "The file of a redo record is missing; no rows are written. File: \"" + url +
                    "\"");
      return TOutcome::kRetired;
    }
    const std::int64_t size = storage_.GetFileSize(url);
    if (record.size >= 0 && size < record.size) {
      if (log_ != nullptr) {
        log_->ErrorFmt(
            "%sThe file of a redo record is shorter than recorded; no rows are written. File: \"%s\", "
            "recorded: %lld, on disk: %lld.",
            prefix_.c_str(), url.c_str(), static_cast<long long>(record.size), static_cast<long long>(size));
      }
      if (!rows_.FileHasRow(url)) (void)storage_.DeleteFile(url);
      return TOutcome::kRetired;
    }
    if (rows_.FileHasRow(url)) return TOutcome::kRetired;

    // The rows are missing: the file is filed again with the options the
    // live store used. The storing path finds the file under its final
    // name and only writes the rows.
    std::unique_ptr<TMemoryStream> bytes = storage_.LoadFile(url);
    if (!bytes) return TOutcome::kKept;
    // The name of a received file may reach the disk before its bytes do
    // (they are flushed together before the answer): after a power loss
    // the name can stand for bytes that are partly zeros or old blocks, yet
    // of the recorded size. Such an object was never acknowledged.
    if (!record.sha256.empty() && !platform::SameTextAscii(GetStreamSHA256(*bytes), record.sha256)) {
      if (log_ != nullptr)
        log_->Error(
            prefix_ +
            "The file of a redo record does not match its recorded digest; no rows are written. File: "
            "\"" +
            url + "\"");
      (void)storage_.DeleteFile(url);
      return TOutcome::kRetired;
    }
    const TRedoRecoveryRows::TFiled filed = rows_.FileAgain(*bytes, record);
    if (filed == TRedoRecoveryRows::TFiled::kFailed) return TOutcome::kKept;
    if (filed == TRedoRecoveryRows::TFiled::kRefused && log_ != nullptr) {
      log_->Error(prefix_ +
                  "The object of a redo record was refused when filed again; its file moves to DELETE. File: "
                  "\"" +
                  url + "\", SOPInstanceUID: \"" + record.sopInstanceUid + "\"");
    }
    // Filed elsewhere, or refused: the recorded file has no row.
    if (!rows_.FileHasRow(url)) (void)storage_.DeleteFile(url);
    return filed == TRedoRecoveryRows::TFiled::kStored ? TOutcome::kIndexed : TOutcome::kRetired;
  } catch (const std::exception& e) {
    Warning("Unable to recover a redo record; its journal stays. File: \"" + url +
            "\", message: " + e.what());
    return TOutcome::kKept;
  }
}
