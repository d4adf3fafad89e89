#include "archive/SaveDicomData.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "archive/AccessJournal.h"
#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "store/ArchivePath.h"
#include "store/EarlyFile.h"
#include "store/StorageControler.h"

namespace {

using archive::detail::Column;
using archive::detail::SetDatasetBlob;
using archive::detail::TStoreStream;

constexpr const char* kEntrySaveDicomData = "TSaveDicomData.SaveDicomData";
constexpr const char* kEntrySaveDicomFileData = "TSaveDicomData.SaveDicomFileData";
constexpr const char* kEntrySaveDicomDataset = "TSaveDicomData.SaveDicomDataset";
constexpr const char* kFailedToAdd = "[SaveDicomData] Failed to add dataset to database.";
constexpr int kFileNameColumn = 3;  // first column after ID, HASH, LASTUPDATE

// The answer of a call that filed its object, and that of one that failed
// for disk, database or memory. A step answers kGoOn (the same value) to
// let the call go on; any other answer ends the call with it.
constexpr TStoreResult kStoredResult{TStoreOutcome::kStored};
constexpr TStoreResult kGoOn = kStoredResult;
constexpr TStoreResult kFailedResult{TStoreOutcome::kFailed};

bool GoesOn(const TStoreResult& result) { return result.outcome == TStoreOutcome::kStored; }

using platform::SameTextAscii;

// SOP Instance UIDs being filed right now, in this process. A second call
// for the same UID waits until the first has finished, so that a file
// found under the final name without instance row is known to be left
// over from an interrupted call, never the work of a call still running.
class TInstanceClaims {
 public:
  void Claim(const std::string& uid) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(uid); });
    busy_.insert(uid);
  }
  void Release(const std::string& uid) {
    {
      std::scoped_lock lock(mutex_);
      busy_.erase(uid);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards busy_
  std::condition_variable released_;
  std::unordered_set<std::string> busy_;
};

TInstanceClaims& Claims() {
  static TInstanceClaims claims;
  return claims;
}

// Holds the claim of one UID for the scope of a call.
class TInstanceClaim {
 public:
  TInstanceClaim() = default;
  TInstanceClaim(const TInstanceClaim&) = delete;
  TInstanceClaim& operator=(const TInstanceClaim&) = delete;
  // The claim of an answered object passes to its pending rows.
  TInstanceClaim(TInstanceClaim&& other) noexcept : uid_(std::exchange(other.uid_, {})) {}
  TInstanceClaim& operator=(TInstanceClaim&& other) noexcept {
    if (this != &other) {
      Drop();
      uid_ = std::exchange(other.uid_, {});
    }
    return *this;
  }
  ~TInstanceClaim() { Drop(); }
  void Take(const std::string& uid) {
    Drop();
    Claims().Claim(uid);
    uid_ = uid;
  }
  void Drop() {
    if (!uid_.empty()) Claims().Release(uid_);
    uid_.clear();
  }

 private:
  std::string uid_;
};

// The preview receiver; shared locks around each call, so that clearing
// it waits for calls in progress.
std::shared_mutex previewMutex;  // guards previewQueue
TPreviewSeriesQueue* previewQueue = nullptr;

using platform::Trim;

// The first value without its padding: datasets built in this process may
// still carry it.
std::string TrimmedValue(const TDicomDataset& dataset, std::uint32_t tag) {
  return std::string(Trim(FirstValue(dataset, tag)));
}

bool HasValue(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0;
}

// The element of a tag the storing path fills; every such tag is in the
// dictionary, so a refusal means a broken dictionary.
TDataElement& FilledElement(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr) throw EDicomException("Unable to add element " + FormatTag(tag) + ".");
  return *element;
}

// A UID that may name a folder or a file: digits in groups joined by
// single points, at most 64 characters.
bool IsPathSafeUID(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxUIDLength || uid.front() == '.' || uid.back() == '.') return false;
  char previous = '.';
  for (char c : uid) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
    previous = c;
  }
  return true;
}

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

// Text of at most `size` UTF-8 characters (the length rule of the text
// columns), cut between characters.
std::string FirstCharacters(const std::string& text, std::size_t size) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    if (count == size) return text.substr(0, i);
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return text;
}

std::string StackText(const std::exception& e) {
  const auto* own = dynamic_cast<const Exception*>(&e);
  if (own == nullptr) return {};
  std::string text;
  for (void* frame : own->StackFrames()) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%p", frame);
    if (!text.empty()) text += ", ";
    text += buf;
  }
  return text;
}

// "YYYY-MM-DD hh:nn:ss" of a day count since 1899-12-30.
std::string FormatTimestamp(double value) {
  int year = 0;
  int month = 0;
  int day = 0;
  TDateTimeDataElement::DecodeCivilDate(value, year, month, day);
  double fraction = value - static_cast<double>(static_cast<std::int64_t>(value));
  if (fraction < 0) fraction += 1.0;
  auto seconds = static_cast<std::int64_t>(fraction * 86400.0 + 0.5);
  if (seconds >= 86400) seconds = 86399;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02lld:%02lld:%02lld", year, month, day,
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

namespace {

void QueueSeriesPreview(const std::string& seriesUid) {
  std::shared_lock lock(previewMutex);
  if (previewQueue != nullptr) previewQueue->AddSeries(seriesUid);
}

}  // namespace

void SetPreviewSeriesQueue(TPreviewSeriesQueue* queue) {
  std::unique_lock lock(previewMutex);
  previewQueue = queue;
}

namespace {

// The redo records of the call's archive file, retired when the call ends:
// by then the file's rows are committed, or the file was cleared away again
// (or never written). Only a process that dies keeps them, for the recovery
// of the next start.
class TRedoEntry {
 public:
  TRedoEntry() = default;
  ~TRedoEntry() { Retire(); }
  TRedoEntry(const TRedoEntry&) = delete;
  TRedoEntry& operator=(const TRedoEntry&) = delete;
  // The entry of an answered object passes to its pending rows.
  TRedoEntry(TRedoEntry&& other) noexcept
      : journal_(std::exchange(other.journal_, nullptr)), record_(std::move(other.record_)) {}
  TRedoEntry& operator=(TRedoEntry&& other) = delete;

  TRedoJournal* Journal() const { return journal_; }
  // Forgets the records without retiring them: rows left uncommitted by a
  // stop are filed from them at the next start.
  void Abandon() { journal_ = nullptr; }

  // Records that the file of `url` is about to be written. Without a
  // journal (a store that keeps none) the object is stored all the same.
  void Begin(TStorageControler& storage, const std::string& url, TRedoRecord record) {
    Retire();
    journal_ = storage.RedoJournal();
    record.rest = storage.RedoRest(url);
    if (journal_ == nullptr || record.rest.empty()) {
      journal_ = nullptr;
      return;
    }
    record_ = std::move(record);
    record_.id = journal_->NewId();
    record_.kind = TRedoRecord::TKind::kIntent;
    (void)journal_->Append(record_);
  }
  // Records that the file is on stable storage with the values its row
  // holds; answers the ticket for TRedoJournal::WaitDurable, 0 without one.
  std::uint64_t Stored(std::int64_t size, const std::string& sha256) {
    if (journal_ == nullptr) return 0;
    record_.kind = TRedoRecord::TKind::kStored;
    record_.size = size;
    record_.sha256 = sha256;
    return journal_->Append(record_);
  }

 private:
  void Retire() {
    if (journal_ != nullptr) journal_->Retire(record_.id);
    journal_ = nullptr;
  }

  TRedoJournal* journal_ = nullptr;
  TRedoRecord record_;
};

// The storing options of a redo record: "name=value" lines, "%" and line
// ends escaped. Unknown names are ignored when read.
std::string EscapeOption(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '%' || c == '\n' || c == '\r' || c == '=') {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kDigits[static_cast<unsigned char>(c) >> 4];
      out += kDigits[static_cast<unsigned char>(c) & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeOption(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

struct TSaveDicomData::TCall {
  TCall(TFileDicomDataset& dataset, TStream* source, std::int64_t startPos, std::string callingAE)
      : dataset(dataset), source(source), startPos(startPos), callingAE(std::move(callingAE)) {}

  TFileDicomDataset& dataset;
  TStream* source;
  std::int64_t startPos;
  std::string callingAE;
  bool changed = false;
  std::string studyUid;
  std::string url;       // folder of the file
  std::string fileName;  // within url
  bool seriesInserted = false;
  // The keys of the patient, study and series this call creates, held
  // from before it looks for them until its rows are committed.
  TKeyHolds::THold keys;
  // Every row of the object, written at once after the file.
  std::unique_ptr<TWriteUnit> unit;
  // A known patient's row as the unit rewrites it, when it gains a study.
  std::unique_ptr<TPacsDatasetDBMap> patientMap;
  std::unique_ptr<TRepDataset> patientRow;
  TInstanceClaim claim;
  // The series shared from before it is looked up until the rows are
  // committed, so that the remover of old series leaves it alone.
  TSharedKeys::TShare seriesShare;
  // The file the received bytes make behind a fresh head, with its digest,
  // made meanwhile; used when the object is stored unchanged under the
  // identity it was made for.
  std::unique_ptr<archive::detail::TEarlyFile> early;
  std::string earlyClassUid;
  std::string earlyInstanceUid;
  TTransferSyntax earlySyntax{};
  TRedoEntry redo;
  // The ticket of the redo record that names the stored file; 0 without.
  std::uint64_t redoTicket = 0;
  // The map whose rows the unit writes.
  std::unique_ptr<TPacsDatasetDBMap> map;
  std::int64_t fileSize = -1;
  // The rows, keys, claim and records went to a TPendingStore: this call
  // no longer undoes anything.
  bool handedOver = false;
};

namespace {

// Removes what a store that failed wrote: its rows, newest first, then its
// file to DELETE (a crash in between leaves a file without row, which the
// next start clears up). Rows exist only when the unit reached the
// database.
void UndoStore(TDBInterface& db, TStorageControler& storage, const TWriteUnit* unit, const std::string& file,
               const std::function<void(const std::string&)>& warn) {
  try {
    if (unit != nullptr && unit->Stored()) {
      std::vector<std::pair<std::string, std::string>> rows = unit->InsertedRows();
      for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (it->second.size() == 40 && db.GetDatasetByID(it->first, it->second)) {
          (void)db.DeleteDataset(it->first, it->second);
        }
      }
    }
    storage.DeleteFile(file);
  } catch (const std::exception& e) {
    warn(std::string("[SaveDicomData] Unable to remove a partly stored object. Message: ") + e.what());
  }
}

}  // namespace

// The rows of an object whose file is stored, with everything that must
// live until they are committed: the rows themselves, the hold of the keys
// of the patient, study and series they create, the claim of the SOP
// Instance UID and the redo records. Another store of the same UID or of
// a row these rows create waits for the claim or the hold, and so finds
// the rows committed, exactly as if this object had been committed before
// it was answered.
class TSaveDicomData::TPendingStore final : public TDeferredUnit {
 public:
  TPendingStore(TSaveDicomData& owner, TCall& call)
      : db_(owner.db_),
        storage_(owner.storage_),
        consistencyCheck_(owner.consistencyCheck_),
        map_(std::move(call.map)),
        patientMap_(std::move(call.patientMap)),
        patientRow_(std::move(call.patientRow)),
        unit_(std::move(call.unit)),
        keys_(std::move(call.keys)),
        claim_(std::move(call.claim)),
        seriesShare_(std::move(call.seriesShare)),
        redo_(std::move(call.redo)),
        url_(call.url),
        fileName_(call.fileName),
        fileSize_(call.fileSize),
        seriesUid_(owner.seriesInstanceUid_),
        sopInstanceUid_(owner.sopInstanceUid_),
        seriesInserted_(call.seriesInserted) {
    call.handedOver = true;
    TArrayOfPatientID ids;
    GetPatientIDs(call.dataset, ids);
    for (const TDICOMPatID& id : ids) readKeys_.Add(TReadKeys::TKind::PatientID, id.PatientID);
    readKeys_.Add(TReadKeys::TKind::ServerPatient, owner.serverPatientId_);
    readKeys_.Add(TReadKeys::TKind::Study, call.studyUid);
    readKeys_.Add(TReadKeys::TKind::Series, seriesUid_);
    readKeys_.Add(TReadKeys::TKind::Instance, sopInstanceUid_);
    readKeys_.Add(TReadKeys::TKind::Accession, FirstValue(call.dataset, tags::AccessionNumber));
  }
  ~TPendingStore() override {
    // Dropped uncommitted (a stop with the database away): the records
    // stay for the recovery of the next start.
    if (!settled_) redo_.Abandon();
  }

  TWriteUnit& Unit() override { return *unit_; }
  std::int64_t Bytes() const override { return fileSize_; }
  TReadKeys ReadKeys() const override { return readKeys_; }

  // Behind the answer: the object is answered already, so a failed check
  // can no longer undo it; it is logged for the operator.
  void Committed() override {
    settled_ = true;
    if (consistencyCheck_ && !Check()) {
      if (TBufferedEventLog* log = TSaveDicomData(db_, storage_).Log())
        log->Error("[SaveDicomData] DB File Consistancy test failed.");
    }
    Announce();
  }

  // Before the answer, when no committer runs: the rows are committed
  // here, and a failure removes what the store wrote.
  TStoreResult CommitNow() {
    settled_ = true;
    TSaveDicomData owner(db_, storage_);
    const auto warn = [&owner](const std::string& text) { owner.Warning(text); };
    try {
      if (!unit_->CommitInGroup()) {
        owner.Warning(kFailedToAdd);
        UndoStore(db_, storage_, unit_.get(), url_ + fileName_, warn);
        return kFailedResult;
      }
      if (consistencyCheck_ && !Check()) {
        if (TBufferedEventLog* log = owner.Log())
          log->Error("[SaveDicomData] DB File Consistancy test failed.");
        UndoStore(db_, storage_, unit_.get(), url_ + fileName_, warn);
        return kFailedResult;
      }
    } catch (const std::exception& e) {
      warn(std::string("[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving instance. "
                       "Message: ") +
           e.what());
      UndoStore(db_, storage_, unit_.get(), url_ + fileName_, warn);
      return kFailedResult;
    }
    Announce();
    return kStoredResult;
  }

 private:
  bool Check() {
    return TSaveDicomData(db_, storage_)
        .CheckStoredFile(url_, fileName_, fileSize_, seriesUid_, sopInstanceUid_);
  }
  void Announce() {
    if (seriesInserted_) QueueSeriesPreview(seriesUid_);
  }

  TDBInterface& db_;
  TStorageControler& storage_;
  const bool consistencyCheck_;
  // The unit writes rows of the maps and rows: declared after them, so it
  // goes first.
  std::unique_ptr<TPacsDatasetDBMap> map_;
  std::unique_ptr<TPacsDatasetDBMap> patientMap_;
  std::unique_ptr<TRepDataset> patientRow_;
  std::unique_ptr<TWriteUnit> unit_;
  TKeyHolds::THold keys_;
  TInstanceClaim claim_;
  TSharedKeys::TShare seriesShare_;
  TRedoEntry redo_;
  std::string url_;
  std::string fileName_;
  std::int64_t fileSize_;
  std::string seriesUid_;
  std::string sopInstanceUid_;
  bool seriesInserted_;
  // What a read must name to wait for these rows: the object's patient
  // identifiers (its map rows), its patient, study, series, instance and
  // accession number.
  TReadKeys readKeys_;
  bool settled_ = false;
};

TSaveDicomData::TSaveDicomData(TDBInterface& db, TStorageControler& storage) : db_(db), storage_(storage) {}

TSaveDicomData::~TSaveDicomData() = default;

void TSaveDicomData::SetAcceptDuplicates(bool value) { acceptDuplicates_ = value; }
void TSaveDicomData::SetReceivedFile(archive::detail::TReceivedFile* file) { receivedFile_ = file; }
void TSaveDicomData::SetCompress(bool value) { compress_ = value; }
void TSaveDicomData::SetFastStorage(bool value) { fastStorage_ = value; }
void TSaveDicomData::SetForceCharacterSet(const std::string& value) { forceCharacterSet_ = value; }
void TSaveDicomData::SetStoreFileHash(bool value) { storeFileHash_ = value; }
void TSaveDicomData::SetInsertDates(bool value) { insertDates_ = value; }
void TSaveDicomData::SetPacsStoreOverride(bool value) { storeOverride_ = value; }
void TSaveDicomData::SetIssuerOfPatientID(const std::string& value) { issuerOfPatientId_ = value; }
void TSaveDicomData::SetFindPatientByNameAndBirthDate(bool value) { findPatientByNameAndBirthDate_ = value; }

TBufferedEventLog* TSaveDicomData::Log() const {
  if (TBufferedEventLog* log = db_.GetLog()) return log;
  try {
    return &GlobalLog();
  } catch (const Exception&) {
    return nullptr;
  }
}

void TSaveDicomData::Warning(const std::string& message) const {
  if (TBufferedEventLog* log = Log()) log->Warning(message);
}

// ------------------------------------------------------------------ entries

TStoreResult TSaveDicomData::SaveDicomData(TStream& stream, TTransferSyntax transferSyntax,
                                           const std::string& sopClassUid, const std::string& sopInstanceUid,
                                           const std::string& callingAETitle) {
  // The storing path's own checks read the archive as committed; the rows
  // of answered objects that it must see are guarded by their keys and
  // claims (TPendingStore), so it waits for those alone.
  const TDBInterface::TReadBarrierExempt exempt;
  try {
    TFileDicomDataset dataset;
    TCall call{dataset, &stream, 0, callingAETitle};
    if (!fastStorage_) StartEarlyFile(call, sopClassUid, sopInstanceUid, transferSyntax);
    stream.SetPosition(0);
    dataset.LoadDatasetFromStream(stream, sopClassUid, sopInstanceUid, transferSyntax, false);
    if (TStoreResult result = StatusCheck(dataset); !GoesOn(result)) return result;
    if (TStoreResult result = CheckCommandAgrees(dataset, sopClassUid, sopInstanceUid); !GoesOn(result))
      return result;
    return fastStorage_ ? FastStore(call) : FullStore(call);
  } catch (const std::exception& e) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomData +
            " - Exception while saving dicom data. Message: " + e.what());
    return kFailedResult;
  }
}

TStoreResult TSaveDicomData::SaveDicomFileData(TStream& stream, const std::string& callingAETitle) {
  // The storing path's own checks read the archive as committed; the rows
  // of answered objects that it must see are guarded by their keys and
  // claims (TPendingStore), so it waits for those alone.
  const TDBInterface::TReadBarrierExempt exempt;
  try {
    stream.SetPosition(0);
    const std::int64_t start = MainDatasetStartPos(stream);
    stream.SetPosition(0);
    TFileDicomDataset dataset;
    if (TStoreResult result = LoadPart10(stream, dataset); !GoesOn(result)) return result;
    if (TStoreResult result = StatusCheck(dataset); !GoesOn(result)) return result;
    TCall call{dataset, &stream, start, callingAETitle};
    return FullStore(call);
  } catch (const std::exception& e) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomFileData +
            " - Exception while saving dicom data. Message: " + e.what());
    return kFailedResult;
  }
}

TStoreResult TSaveDicomData::SaveDicomDataset(TFileDicomDataset& dataset, const std::string& callingAETitle) {
  // The storing path's own checks read the archive as committed; the rows
  // of answered objects that it must see are guarded by their keys and
  // claims (TPendingStore), so it waits for those alone.
  const TDBInterface::TReadBarrierExempt exempt;
  try {
    if (TStoreResult result = StatusCheck(dataset); !GoesOn(result)) return result;
    TCall call{dataset, nullptr, 0, callingAETitle};
    return FullStore(call);
  } catch (const std::exception& e) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomDataset +
            " - Exception while saving dicom data. Message: " + e.what());
    return kFailedResult;
  }
}

TStoreResult TSaveDicomData::SaveDicomFileData(TStream& stream, const std::string& fileName,
                                               const std::string& callingAETitle) {
  // The storing path's own checks read the archive as committed; the rows
  // of answered objects that it must see are guarded by their keys and
  // claims (TPendingStore), so it waits for those alone.
  const TDBInterface::TReadBarrierExempt exempt;
  try {
    stream.SetPosition(0);
    const std::int64_t start = MainDatasetStartPos(stream);
    stream.SetPosition(0);
    TFileDicomDataset dataset;
    if (TStoreResult result = LoadPart10(stream, dataset); !GoesOn(result)) return result;
    if (TStoreResult result = StatusCheck(dataset); !GoesOn(result)) return result;
    TCall call{dataset, &stream, start, callingAETitle};
    return FileFastStored(call, fileName);
  } catch (const std::exception& e) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomFileData +
            " - Exception while saving dicom data. Message: " + e.what());
    return kFailedResult;
  }
}

namespace {

// Passes every call on to the stream it watches and notes whether the
// stream itself failed: the data set reader turns whatever goes wrong while
// it reads into a status, a failing disk too.
class TFailureWatch : public TStream {
 public:
  explicit TFailureWatch(TStream& stream) : stream_(stream) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    return Watch([&] { return stream_.Read(buffer, count); });
  }
  std::size_t Write(const void* buffer, std::size_t count) override {
    return Watch([&] { return stream_.Write(buffer, count); });
  }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    return Watch([&] { return stream_.Seek(offset, origin); });
  }
  std::int64_t GetSize() override {
    return Watch([&] { return stream_.GetSize(); });
  }
  void SetSize(std::int64_t size) override {
    Watch([&] {
      stream_.SetSize(size);
      return 0;
    });
  }
  TMemoryStream* MemoryBacking() override { return stream_.MemoryBacking(); }
  std::optional<std::string_view> BytesInMemory() override { return stream_.BytesInMemory(); }

  /// The message of the stream's first failure; empty while it has none.
  const std::string& Failure() const { return failure_; }

 private:
  template <typename TCall>
  std::invoke_result_t<TCall> Watch(TCall call) {
    try {
      return call();
    } catch (const std::exception& e) {
      if (failure_.empty()) failure_ = e.what()[0] != '\0' ? e.what() : "stream failure";
      throw;
    }
  }

  TStream& stream_;
  std::string failure_;
};

}  // namespace

TStoreResult TSaveDicomData::LoadPart10(TStream& stream, TFileDicomDataset& dataset) {
  TFailureWatch watched(stream);
  std::string refused;
  try {
    dataset.LoadFileFromStream(watched, true);
  } catch (const EDicomException& e) {
    refused = e.what();
  }
  // A stream that failed tells nothing of the object, which may well be
  // sound: it may come again, so the failure is kFailed, never a refusal.
  if (!watched.Failure().empty()) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomFileData +
            " - Exception while saving dicom data. Message: " + watched.Failure());
    return kFailedResult;
  }
  if (!refused.empty()) {
    Warning(std::string("[SaveDicomData] ") + kEntrySaveDicomFileData +
            " - Exception while saving dicom data. Message: " + refused);
    return {TStoreOutcome::kUnreadable};
  }
  return kGoOn;
}

std::int32_t TSaveDicomData::MainDatasetStartPos(TStream& stream) {
  try {
    TFileDicomDataset meta;
    meta.ReadMetaHeader(stream);
    return static_cast<std::int32_t>(stream.GetPosition());
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.MainDatasetStartPos - Exception while searching for main data "
            "start position. Message: ") +
        e.what());
    return 0;
  }
}

TStoreResult TSaveDicomData::StatusCheck(TFileDicomDataset& dataset) {
  if (dataset.Status() != TDicomDataset::kReadStopped && dataset.Status() != TDicomDataset::kElementError) {
    return kGoOn;
  }
  TStoreResult result{TStoreOutcome::kUnreadable};
  TBufferedEventLog* log = Log();
  if (log != nullptr) {
    log->Warning("[SaveDicomData] TSaveDicomData.SaveDicomData - Dataset.Status error. Message: " +
                 dataset.ErrorText());
  }
  for (int i = 0; i < dataset.GetCount(); ++i) {
    const TDataElement& element = dataset.GetElement(i);
    if (element.Status() == TDataElement::kValid) continue;
    if (result.offendingTag == 0) result.offendingTag = element.GetTag();
    if (log != nullptr) {
      log->Info("[SaveDicomData] TSaveDicomData.SaveDicomData - Error in tag " + FormatTag(element.GetTag()) +
                ". Message: \"" + element.Message() + "\". ErrorBuffer: \"" + element.RawValue() + "\"");
    }
  }
  return result;
}

TStoreResult TSaveDicomData::CheckCommandAgrees(TFileDicomDataset& dataset, const std::string& sopClassUid,
                                                const std::string& sopInstanceUid) {
  // The command names the object the sender believes it sends; a data set
  // that says otherwise is another object, or a damaged one.
  const std::pair<std::uint32_t, std::string> pairs[] = {
      {tags::SOPInstanceUID, std::string(Trim(sopInstanceUid))},
      {tags::SOPClassUID, std::string(Trim(sopClassUid))}};
  for (const auto& [tag, inCommand] : pairs) {
    const std::string inDataset = FirstValue(dataset, tag);
    if (inCommand.empty() || inDataset.empty() || inCommand == inDataset) continue;
    Warning("[SaveDicomData] Refused an object whose data set does not match its command. " +
            std::string(tag == tags::SOPInstanceUID ? "SOP Instance UID" : "SOP Class UID") +
            " in the command: \"" + inCommand + "\", in the data set: \"" + inDataset + "\"");
    return {TStoreOutcome::kMismatch, tag};
  }
  return kGoOn;
}

// ------------------------------------------------------------- preparation

TStoreResult TSaveDicomData::Prepare(TCall& call) {
  TFileDicomDataset& dataset = call.dataset;
  if (dataset.Status() == TDicomDataset::kReadStopped || dataset.Status() == TDicomDataset::kElementError) {
    return {TStoreOutcome::kUnreadable};
  }
  if (!TransferSyntaxes().CanDecode(dataset.TransferSyntax())) {
    std::string syntax = dataset.TransferSyntaxUID();
    if (syntax.empty()) syntax = TransferSyntaxes().GetUID(dataset.TransferSyntax());
    Warning("[SaveDicomData] Refused an object in transfer syntax \"" + syntax +
            "\", which the server cannot decode. SOPInstanceUID: \"" + GetSOPInstanceUID(dataset) + "\"");
    return {TStoreOutcome::kUnreadable, tags::TransferSyntaxUID};
  }
  try {
    if (!forceCharacterSet_.empty()) {
      TDataElement& charset = FilledElement(dataset, tags::SpecificCharacterSet);
      if (charset.GetValueCount() == 0 || charset.GetString(0) != forceCharacterSet_) {
        charset.Clear();
        charset.AddString(forceCharacterSet_);
        call.changed = true;
      }
    }
    if (insertDates_ && AddMissingDates(dataset)) call.changed = true;
    if (dataset.SOPInstanceUID().empty() && HasValue(dataset, tags::SOPInstanceUID)) {
      dataset.SetSOPInstanceUID(TrimmedValue(dataset, tags::SOPInstanceUID));
      call.changed = true;
    }
    if (dataset.SOPClassUID().empty() && HasValue(dataset, tags::SOPClassUID)) {
      dataset.SetSOPClassUID(TrimmedValue(dataset, tags::SOPClassUID));
      call.changed = true;
    }
    if (!HasValue(dataset, tags::PatientID)) {
      GenerateStorePatientID(dataset);
      call.changed = true;
      Warning(
          "[SaveDicomData] Patient ID was missing! Server has generated one, based on name and birth date.");
    }
    if (!issuerOfPatientId_.empty()) {
      TDataElement& issuer = FilledElement(dataset, tags::IssuerOfPatientID);
      if (issuer.GetValueCount() == 0) {
        issuer.AddString(issuerOfPatientId_);
        call.changed = true;
      } else if (issuer.GetString(0) != issuerOfPatientId_) {
        issuer.SetString(0, issuerOfPatientId_);
        call.changed = true;
      }
    }
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while generating data. Message: ") +
        e.what());
    return kFailedResult;
  }
  return CheckUIDs(call);
}

TStoreResult TSaveDicomData::CheckUIDs(TCall& call) {
  call.studyUid = TrimmedValue(call.dataset, tags::StudyInstanceUID);
  seriesInstanceUid_ = TrimmedValue(call.dataset, tags::SeriesInstanceUID);
  sopInstanceUid_ = Trim(GetSOPInstanceUID(call.dataset));
  const std::pair<std::uint32_t, const std::string*> uids[] = {{tags::StudyInstanceUID, &call.studyUid},
                                                               {tags::SeriesInstanceUID, &seriesInstanceUid_},
                                                               {tags::SOPInstanceUID, &sopInstanceUid_}};
  for (const auto& [tag, uid] : uids) {
    if (!uid->empty()) continue;
    Warning("[SaveDicomData] A UID is Missing. Study UID: \"" + call.studyUid + "\", Series UID: \"" +
            seriesInstanceUid_ + "\", Instance UID: \"" + sopInstanceUid_ + "\"");
    return {TStoreOutcome::kInvalid, tag};
  }
  // The UIDs name folders and files of the archive: only well-formed ones
  // may, so that no value of an object can steer a path.
  for (const auto& [tag, uid] : uids) {
    if (IsPathSafeUID(*uid)) continue;
    Warning("[SaveDicomData] A UID is not valid. Study UID: \"" + call.studyUid + "\", Series UID: \"" +
            seriesInstanceUid_ + "\", Instance UID: \"" + sopInstanceUid_ + "\"");
    return {TStoreOutcome::kInvalid, tag};
  }
  return kGoOn;
}

void TSaveDicomData::GenerateStorePatientID(TDicomDataset& dataset) {
  try {
    std::string id;
    if (TDataElement* name = dataset.FindElement(tags::PatientName); name && name->GetValueCount() > 0) {
      id += name->GetString(0);
    }
    if (TDataElement* birth = dataset.FindElement(tags::PatientBirthDate);
        birth && birth->GetValueCount() > 0) {
      id += TDateTimeDataElement::EncodeDate(birth->GetDateTime(0));
    }
    if (TDataElement* sex = dataset.FindElement(tags::PatientSex); sex && sex->GetValueCount() > 0) {
      id += sex->GetString(0);
    }
    if (id.empty())
      id = HasValue(dataset, tags::StudyInstanceUID) ? TrimmedValue(dataset, tags::StudyInstanceUID)
                                                     : std::string("UnableToGeneratePatID");
    if (id.size() > 64) id.resize(64);
    TDataElement& patientId = FilledElement(dataset, tags::PatientID);
    patientId.Clear();
    patientId.AddString(id);
    TDataElement& issuer = FilledElement(dataset, tags::IssuerOfPatientID);
    issuer.Clear();
    issuer.AddString(Settings().GetDicomAETitle());
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.GenerateStorePatientID - Exception while generate patient "
                "id. Message: ") +
            e.what());
  }
}

bool TSaveDicomData::AddMissingDates(TDicomDataset& dataset) {
  bool added = false;
  try {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    TDataElement& studyDate = FilledElement(dataset, tags::StudyDate);
    double date = 0;
    if (studyDate.GetValueCount() > 0) {
      date = studyDate.GetDateTime(0);
    } else {
      date = TDateTimeDataElement::EncodeCivilDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
      studyDate.AddDateTime(date);
      added = true;
    }
    TDataElement& studyTime = FilledElement(dataset, tags::StudyTime);
    double time = 0;
    if (studyTime.GetValueCount() > 0) {
      time = studyTime.GetDateTime(0);
    } else {
      time = (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec) / 86400.0;
      studyTime.AddDateTime(time);
      added = true;
    }
    TDataElement& seriesDate = FilledElement(dataset, tags::SeriesDate);
    if (seriesDate.GetValueCount() == 0) {
      seriesDate.AddDateTime(date);
      added = true;
    }
    TDataElement& seriesTime = FilledElement(dataset, tags::SeriesTime);
    if (seriesTime.GetValueCount() == 0) {
      seriesTime.AddDateTime(time);
      added = true;
    }
  } catch (const std::exception& e) {
    Warning(
        std::string("[SaveDicomData] TSaveDicomData.AddMissingDates - Exception while adding missing dates. "
                    "Message: ") +
        e.what());
  }
  return added;
}

// ------------------------------------------------------------ full storing

TStoreResult TSaveDicomData::Duplicate(TCall& call, bool askTwice) {
  call.claim.Take(sopInstanceUid_);
  if (!db_.InstanceExists(seriesInstanceUid_, sopInstanceUid_)) return kGoOn;
  TBufferedEventLog* log = Log();
  // A sender that sends again what it sent before (say, an object stored
  // but not acknowledged when the connection broke) loses nothing: it is
  // told so, and nothing is written twice.
  if (HoldsSameObject(call)) {
    if (log)
      log->Info("[SaveDicomData] Dicom instance already stored with the same content. SOPInstanceUID: " +
                sopInstanceUid_);
    return {TStoreOutcome::kAlreadyStored};
  }
  if (askTwice) {
    if (log)
      log->Debug("[SaveDicomData] Dicom instance already exists - retry. SOPInstanceUID: " + sopInstanceUid_);
    if (!db_.InstanceExists(seriesInstanceUid_, sopInstanceUid_)) return kGoOn;
    if (log)
      log->Info("[SaveDicomData] Dicom instance realy already exists. SOPInstanceUID: " + sopInstanceUid_);
  } else if (log) {
    log->Info("[SaveDicomData] Dicom instance already exists. SOPInstanceUID: " + sopInstanceUid_ +
              " Server Patient ID: " + serverPatientId_);
  }
  if (!acceptDuplicates_) return {TStoreOutcome::kDuplicate, tags::SOPInstanceUID};
  const std::string oldUid = sopInstanceUid_;
  const std::string newUid = NewDicomUID();
  call.dataset.SetSOPInstanceUID(newUid);  // also (0008,0018) when present
  TDataElement& element = FilledElement(call.dataset, tags::SOPInstanceUID);
  if (element.GetValueCount() == 0) element.AddString(newUid);
  if (log) {
    log->Info("[SaveDicomData] Dicom instance already exists. Changing old SOPInstanceUID: " + oldUid +
              " to new one: " + newUid);
  }
  sopInstanceUid_ = newUid;
  call.changed = true;
  call.claim.Take(newUid);
  return kGoOn;
}

bool TSaveDicomData::HoldsSameObject(TCall& call) {
  try {
    static const std::string kStoredFileQuery =
        "select i.filehash, se.urlpath||i.filename from dicominstan i inner join dicomseries se on "
        "(se.dcm20000E = i.dcm20000E) where i.dcm080018 = :0 and i.dcm20000E = :1";
    auto rows = db_.OpenSQL(kStoredFileQuery, {sopInstanceUid_, seriesInstanceUid_}, 1);
    if (rows->GetCount() == 0) return false;
    std::string stored = rows->GetItem(0).GetItem(0).GetAsString();
    if (stored.empty()) {
      // Filed without its digest: the file itself tells.
      std::unique_ptr<TStream> file = storage_.OpenFile(rows->GetItem(0).GetItem(1).GetAsString());
      if (!file) return false;
      stored = GetStreamSHA256(*file);
    }
    // The digest of the file this call would store, after the same
    // preparation.
    std::string received;
    if (call.early && !call.changed && call.startPos == 0 &&
        !(compress_ && !TransferSyntaxes().IsCompressed(call.dataset.TransferSyntax())) &&
        call.dataset.SOPClassUID() == call.earlyClassUid &&
        call.dataset.SOPInstanceUID() == call.earlyInstanceUid &&
        call.dataset.TransferSyntax() == call.earlySyntax) {
      received = call.early->Digest();
    }
    if (received.empty()) {
      std::unique_ptr<TStoreStream> stream =
          BuildStoreStream(call.dataset, call.source, call.startPos, call.changed);
      if (!stream) return false;
      received = stream->Sha256();
    }
    return SameTextAscii(stored, received);
  } catch (const std::exception& e) {
    Warning(std::string("[SaveDicomData] Unable to compare an object with its stored copy. Message: ") +
            e.what());
    return false;
  }
}

TStoreResult TSaveDicomData::CheckOwners(TCall& call, TPacsDatasetDBMap& map) {
  // A Series Instance UID belongs to one study, and a Study Instance UID to
  // one patient: an object that would file either under a second parent
  // would mix two patients' data in every answer about them.
  static const std::string kSeriesStudyQuery =
      "select dcm20000D from dicomseries where dcm20000E = :0 and dcm20000D <> :1";
  auto series = db_.OpenSQL(kSeriesStudyQuery, {seriesInstanceUid_, call.studyUid}, 1);
  if (series->GetCount() > 0) {
    Warning("[SaveDicomData] Refused an object whose series is stored under another study. Series UID: \"" +
            seriesInstanceUid_ + "\", stored under study: \"" + series->GetItem(0).GetItem(0).GetAsString() +
            "\", object's study: \"" + call.studyUid + "\", SOPInstanceUID: \"" + sopInstanceUid_ + "\"");
    return {TStoreOutcome::kConflict, tags::SeriesInstanceUID};
  }
  auto study = db_.OpenSQL("select serverpatid from study where dcm20000D = :0", {call.studyUid}, 1);
  if (study->GetCount() == 0) return kGoOn;
  const std::string owner = study->GetItem(0).GetItem(0).GetAsString();
  // The patient the storing path's own rules would file the object under,
  // looked up without writing.
  TArrayOfPatientID ids;
  GetPatientIDs(call.dataset, ids);
  std::string patient;
  db_.FindServerPatID(patient, ids, true);
  if (patient.empty() && findPatientByNameAndBirthDate_ && !db_.AnyPatientIDExists(ids)) {
    NormalizePatientName(map, call.dataset);
    FindPatientByNameAndBirthDate(patient, map);
  }
  if (patient == owner) return kGoOn;
  Warning("[SaveDicomData] Refused an object whose study is stored under another patient. Study UID: \"" +
          call.studyUid + "\", stored under patient: \"" + owner + "\", object's patient: \"" +
          (patient.empty() ? std::string("new") : patient) + "\", SOPInstanceUID: \"" + sopInstanceUid_ +
          "\"");
  return {TStoreOutcome::kConflict, tags::StudyInstanceUID};
}

TStoreResult TSaveDicomData::CheckBacklog(TCall& call) {
  if (recovering_) return kGoOn;
  std::string reason;
  if (!db_.DeferredBacklogFull(reason)) return kGoOn;
  // Refused until commits succeed again: the sender may send it later,
  // and what was answered stays bounded.
  Warning("[SaveDicomData] Refused an object: the database does not take the rows of stored objects; " +
          reason + ". SOPInstanceUID: \"" + std::string(Trim(GetSOPInstanceUID(call.dataset))) + "\"");
  return kFailedResult;
}

TStoreResult TSaveDicomData::CheckOwnersHeld(TCall& call, TPacsDatasetDBMap& map) {
  // Under the hold of the rows this object creates, the rows another
  // object created meanwhile (committed once its hold was given up) are
  // visible: the owners are checked again against them.
  if (call.keys.Empty()) return kGoOn;
  return CheckOwners(call, map);
}

TStoreResult TSaveDicomData::FullStore(TCall& call) {
  if (!recovering_) RecoverAtStart();
  if (TStoreResult result = CheckBacklog(call); !GoesOn(result)) return result;
  if (TStoreResult result = Prepare(call); !GoesOn(result)) return result;
  if (TStoreResult result = Duplicate(call, true); !GoesOn(result)) return result;

  std::unique_ptr<TPacsDatasetDBMap>& map = call.map;
  try {
    map = std::make_unique<TPacsDatasetDBMap>(db_);
    if (!map->FillFromDataset(call.dataset)) {
      Warning("[SaveDicomData] Error while filling map. " + map->ErrorText());
      return {TStoreOutcome::kInvalid};
    }
  } catch (const std::exception& e) {
    Warning("[SaveDicomData] " + StackText(e));
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while building map. Message: ") +
            e.what());
    return kFailedResult;
  }
  try {
    map->ClearRelatedCounts();
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while accessing UIDs. Message: ") +
        e.what());
    return kFailedResult;
  }

  call.seriesShare = db_.SeriesInUse().Share(SeriesHoldKey(seriesInstanceUid_));
  if (TStoreResult result = CheckOwners(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = FindOrCreateRows(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = CheckOwnersHeld(call, *map); !GoesOn(result)) return result;
  call.fileName = sopInstanceUid_ + ".dcm";
  // Killed between file and commit, this call would leave a file that no
  // later store finds again (a new patient gets a new folder): its redo
  // records let the next start write its rows, or clear it away when it was
  // never whole.
  call.redo.Begin(storage_, call.url + call.fileName, RedoRecord(call));

  std::unique_ptr<TStoreStream> stream;
  bool saved = false;
  TStoreResult result = kFailedResult;
  try {
    stream = BuildStoreStream(call.dataset, call.source, call.startPos, call.changed);
    if (!stream) return kFailedResult;
    std::string hash;
    // Unchanged received bytes behind the head the early file was made with
    // are the file to store: it only needs its name. Otherwise the file is
    // written here and its digest taken while it is, not in a pass of its
    // own.
    const bool deflate = compress_ && !TransferSyntaxes().IsCompressed(call.dataset.TransferSyntax());
    const bool earlyFits = call.early && !call.changed && !deflate && call.startPos == 0 &&
                           call.dataset.SOPClassUID() == call.earlyClassUid &&
                           call.dataset.SOPInstanceUID() == call.earlyInstanceUid &&
                           call.dataset.TransferSyntax() == call.earlySyntax;
    if (storeFileHash_ && earlyFits) hash = call.early->Digest();
    if (storeFileHash_ && hash.empty()) stream->DigestWhileReading();
    std::string name = call.fileName;
    const int written = earlyFits ? call.early->WrittenFile() : -1;
    // The early file's size and digest are known before it is flushed, so
    // the record naming it can go to the journal first and its flush run
    // on the journal's thread while this one flushes the file and the
    // folder: the answer waits for the longest of the flushes, not their
    // sum. Should the process die before the file is named, the record
    // names a missing file, which recovery retires without rows; the object
    // was never answered. Only a name still free is recorded this way: a
    // file already there may not be the one the record describes.
    bool recordedEarly = false;
    if (written >= 0 && (!storeFileHash_ || !hash.empty()) &&
        storage_.GetFileSize(call.url + call.fileName) < 0) {
      call.redoTicket = call.redo.Stored(stream->GetSize(), storeFileHash_ ? hash : std::string());
      recordedEarly = call.redoTicket != 0;
      if (recordedEarly && !recovering_ && db_.DeferringCommits())
        call.redo.Journal()->StartFlush(call.redoTicket);
    }
    saved = written >= 0 && storage_.LinkUnnamedFile(written, call.url, call.fileName);
    recordedEarly = recordedEarly && saved;
    if (!saved) saved = storage_.WriteStream(*stream, call.url, name);
    if (!saved && storage_.GetFileSize(call.url + call.fileName) >= 0) {
      // We hold the UID and its instance row does not exist: the file is
      // what an interrupted earlier call left behind.
      hash = stream->Sha256();
      std::unique_ptr<TStream> existing = storage_.OpenFile(call.url + call.fileName);
      if (existing && GetStreamSHA256(*existing) == hash) {
        saved = true;
      } else {
        existing.reset();
        Warning("[SaveDicomData] Moved a file without instance row aside. Path: " + call.url +
                ", filename: " + call.fileName + ".");
        name = call.fileName;
        saved =
            storage_.DeleteFile(call.url + call.fileName) && storage_.WriteStream(*stream, call.url, name);
      }
    }
    if (!saved) {
      if (TBufferedEventLog* log = Log()) {
        log->WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.",
                        call.url.c_str(), call.fileName.c_str());
      }
      return kFailedResult;
    }
    if (storeFileHash_ && hash.empty()) hash = stream->Sha256();
    if (!recordedEarly)
      call.redoTicket = call.redo.Stored(stream->GetSize(), storeFileHash_ ? hash : std::string());
    result = InsertInstance(call, *map, stream->GetSize(), storeFileHash_ ? hash : std::string());
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving instance. Message: ") +
        e.what());
    if (saved) Undo(call);
    result = kFailedResult;
  }
  return result;
}

TStoreResult TSaveDicomData::FindOrCreateRows(TCall& call, TPacsDatasetDBMap& map) {
  call.unit = std::make_unique<TWriteUnit>(db_.WriteUnit());
  TWriteUnit& unit = *call.unit;
  TArrayOfPatientID ids;
  bool patientInserted = false;
  static const std::string kSeriesQuery =
      "select urlpath from dicomseries where dcm20000D = :0 and dcm20000E = :1";
  std::unique_ptr<TBaseDataList> seriesRows;
  try {
    GetPatientIDs(call.dataset, ids);
    // Most objects find patient, study and series without any hold; only
    // what is missing is held, and looked for again under the hold, so that
    // an object of a patient another thread is creating right now is filed
    // under that patient and no two threads create the same row. The hold
    // lasts until the rows are committed.
    std::vector<std::string> heldKeys;
    for (;;) {
      serverPatientId_.clear();
      db_.FindServerPatID(serverPatientId_, ids, true);
      // The patient whose row a new study may rewrite: the one found, or
      // the one name and birth date would find.
      std::string owner = serverPatientId_;
      if (owner.empty() && findPatientByNameAndBirthDate_ && !db_.AnyPatientIDExists(ids)) {
        NormalizePatientName(map, call.dataset);
        FindPatientByNameAndBirthDate(owner, map);
      }
      const bool studyExists = !owner.empty() && db_.StudyExists(owner, call.studyUid);
      seriesRows = db_.OpenSQL(kSeriesQuery, {call.studyUid, seriesInstanceUid_}, 1);
      std::vector<std::string> needed;
      if (!studyExists) {
        for (const TDICOMPatID& id : ids) needed.push_back(PatientHoldKey(id));
        if (findPatientByNameAndBirthDate_) {
          needed.push_back(PatientNameHoldKey(FirstValue(call.dataset, tags::PatientName),
                                              FirstValue(call.dataset, tags::PatientBirthDate)));
        }
        if (!owner.empty()) needed.push_back(PatientRowHoldKey(owner));
        needed.push_back(StudyHoldKey(call.studyUid));
      }
      if (seriesRows->GetCount() == 0) needed.push_back(SeriesHoldKey(seriesInstanceUid_));
      std::sort(needed.begin(), needed.end());
      // Looked up under a hold of every key the result needs: done. Else
      // the hold is given up and taken anew with the keys now needed.
      if (!call.keys.Empty() && std::includes(heldKeys.begin(), heldKeys.end(), needed.begin(), needed.end()))
        break;
      if (call.keys.Empty() && needed.empty()) break;
      call.keys.Reset();
      call.keys = db_.HoldKeys(needed);
      heldKeys = std::move(needed);
    }

    // Both look-ups match the same pairs exactly: a patient found answers
    // the second; only without one can a mapped pair still exist (a map
    // row without server patient ID).
    if (serverPatientId_.empty() && !db_.AnyPatientIDExists(ids)) {
      NormalizePatientName(map, call.dataset);
      if (findPatientByNameAndBirthDate_) FindPatientByNameAndBirthDate(serverPatientId_, map);
      if (serverPatientId_.empty()) {
        BuildPatientDataset(map, call.dataset);
        // The study row and the map rows name the patient before the unit
        // is written.
        map.PatientRow().GetItem(0).SetAsString(db_.NewRowID());
        unit.Insert("Patients", map.PatientRow());
        serverPatientId_ = map.PatientRow().GetItem(0).GetAsString();
        db_.AddPatientIDs(unit, serverPatientId_, ids);
        patientInserted = true;
      }
    }
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while adding patient info to DB. "
            "Message: ") +
        e.what());
    return kFailedResult;
  }

  try {
    Column(map.StudyRow(), "serverpatid").SetAsString(serverPatientId_);
    if (patientInserted || !db_.StudyExists(serverPatientId_, call.studyUid)) {
      if (!patientInserted) {
        const bool addIds = !db_.AllPatientIDsExist(ids);
        if (addIds) db_.AddPatientIDs(unit, serverPatientId_, ids);
        AddPatientUpdate(call, addIds);
      }
      unit.Insert("Study", map.StudyRow());
    }
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while adding study info to DB. "
                "Message: ") +
            e.what());
    return kFailedResult;
  }

  try {
    std::string relativePath;
    BuildRelDataPath(relativePath, map);
    call.url = storage_.BuildURL(relativePath);
    // An existing series keeps its folder, even when the folder computed
    // now differs (a changed patient name), so its rows and files agree.
    if (seriesRows->GetCount() > 0) {
      const std::string stored = seriesRows->GetItem(0).GetItem(0).GetAsString();
      if (!stored.empty()) call.url = stored;
    } else {
      if (call.url.size() < 12) throw EDicomException("No default file store to build the series URL.");
      Column(map.SeriesRow(), "urlpath").SetAsString(call.url);
      Column(map.SeriesRow(), "pathid").SetAsString(call.url.substr(8, 4));
      Column(map.SeriesRow(), "aetitle").SetAsString(call.callingAE);
      unit.Insert("DicomSeries", map.SeriesRow());
      call.seriesInserted = true;
    }
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving series. Message: ") +
        e.what());
    return kFailedResult;
  }
  return kGoOn;
}

TStoreResult TSaveDicomData::InsertInstance(TCall& call, TPacsDatasetDBMap& map, std::int64_t fileSize,
                                            const std::string& hash) {
  TRepDataset& row = map.InstanceRow();
  row.GetItem(kFileNameColumn).SetAsString(call.fileName);
  if (fileSize >= 0) Column(row, "filesize").SetAsInteger(fileSize);
  if (!hash.empty()) Column(row, "filehash").SetAsString(hash);
  // Patient, study, series and instance rows in one transaction: a failure
  // leaves none of them.
  call.unit->Insert("DicomInstan", row);
  call.fileSize = fileSize;
  TRedoJournal* journal = call.redo.Journal();
  const bool behind = !recovering_ && call.redoTicket != 0 && journal != nullptr && db_.DeferringCommits();
  // Behind the answer, the flushed file and the flushed redo record naming
  // it stand for the rows until the committer has written them; the record
  // may still be on its way to the disk, so the answer waits for it.
  if (behind && !journal->WaitDurable(call.redoTicket)) {
    Warning("[SaveDicomData] Unable to flush the redo record of a stored file. Path: " + call.url +
            ", filename: " + call.fileName + ".");
    Undo(call);
    return kFailedResult;
  }
  auto pending = std::make_unique<TPendingStore>(*this, call);
  TPendingStore& store = *pending;
  std::unique_ptr<TDeferredUnit> unit = std::move(pending);
  if (behind && db_.DeferCommit(unit)) return kStoredResult;
  return store.CommitNow();
}

void TSaveDicomData::Undo(TCall& call) {
  // The object is filed whole or not at all. Once its rows are pending,
  // they and the file are no longer this call's to remove.
  if (call.handedOver) return;
  UndoStore(db_, storage_, call.unit.get(), call.url + call.fileName,
            [this](const std::string& text) { Warning(text); });
}

void TSaveDicomData::SweepPendingFiles() {
  TBufferedEventLog* log = Log();
  for (const auto& [marker, url] : storage_.PendingFiles()) {
    try {
      const std::string local = url.empty() ? std::string() : storage_.GetLocalFileName(url);
      const std::size_t cut = url.find_last_of('\\');
      std::error_code ec;
      const auto type = local.empty() ? std::filesystem::file_type::none
                                      : std::filesystem::symlink_status(local, ec).type();
      if (type == std::filesystem::file_type::not_found) {
        // Killed before the file was named: nothing to clear.
      } else if (type != std::filesystem::file_type::regular || cut == std::string::npos ||
                 cut + 1 == url.size()) {
        // Only a file of the store is ever moved, whatever a marker says.
        Warning("[SaveDicomData] Ignored a pending-file marker that names no file of the store. Marker: \"" +
                marker + "\", names: \"" + url + "\"");
      } else {
        if (!FileHasRow(url)) {
          if (!storage_.DeleteFile(url)) {
            Warning("[SaveDicomData] Unable to move a file without instance row to DELETE. File: \"" + url +
                    "\"");
            continue;  // the marker stays for the next start
          }
          if (log)
            log->Info(
                "[SaveDicomData] Moved a file that an interrupted store left without instance row to "
                "DELETE. File: \"" +
                url + "\"");
        }
      }
      TStorageControler::RemovePendingFile(marker);
    } catch (const std::exception& e) {
      Warning("[SaveDicomData] Unable to check a pending file; its marker stays. Marker: \"" + marker +
              "\", message: " + e.what());
    }
  }
}

void TSaveDicomData::RecoverAtStart() {
  storage_.RunPendingSweepOnce([this] {
    SweepPendingFiles();
    RecoverRedoJournals();
  });
}

TRedoRecord TSaveDicomData::RedoRecord(const TCall& call) const {
  TRedoRecord record;
  record.sopInstanceUid = sopInstanceUid_;
  record.callingAETitle = call.callingAE;
  const std::pair<const char*, std::string> options[] = {
      {"compress", compress_ ? "1" : "0"},
      {"hash", storeFileHash_ ? "1" : "0"},
      {"dates", insertDates_ ? "1" : "0"},
      {"override", storeOverride_ ? "1" : "0"},
      {"byname", findPatientByNameAndBirthDate_ ? "1" : "0"},
      {"duplicates", acceptDuplicates_ ? "1" : "0"},
      {"charset", forceCharacterSet_},
      {"issuer", issuerOfPatientId_},
  };
  for (const auto& [name, value] : options)
    record.options += std::string(name) + "=" + EscapeOption(value) + "\n";
  return record;
}

void TSaveDicomData::ApplyRedoOptions(const std::string& options) {
  std::size_t start = 0;
  while (start < options.size()) {
    std::size_t end = options.find('\n', start);
    if (end == std::string::npos) end = options.size();
    const std::string_view line(options.data() + start, end - start);
    start = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, equals);
    const std::string value = UnescapeOption(line.substr(equals + 1));
    if (name == "compress") compress_ = value == "1";
    if (name == "hash") storeFileHash_ = value == "1";
    if (name == "dates") insertDates_ = value == "1";
    if (name == "override") storeOverride_ = value == "1";
    if (name == "byname") findPatientByNameAndBirthDate_ = value == "1";
    if (name == "duplicates") acceptDuplicates_ = value == "1";
    if (name == "charset") forceCharacterSet_ = value;
    if (name == "issuer") issuerOfPatientId_ = value;
  }
}

bool TSaveDicomData::FileHasRow(const std::string& url) {
  const std::size_t cut = url.find_last_of('\\');
  if (cut == std::string::npos) return false;
  static const std::string kFileRowQuery =
      "select first 1 i.filename from dicomseries se join dicominstan i on i.dcm20000E = se.dcm20000E "
      "where se.urlpath = :0 and i.filename = :1";
  return db_.OpenSQL(kFileRowQuery, {url.substr(0, cut + 1), url.substr(cut + 1)}, 1)->GetCount() > 0;
}

void TSaveDicomData::RecoverRedoJournals() {
  std::vector<std::string> problems;
  std::vector<TLeftRedoJournal> journals = storage_.TakeLeftRedoJournals(problems);
  for (const std::string& problem : problems) Warning("[SaveDicomData] " + problem);
  if (journals.empty()) return;
  int recovered = 0;
  int accesses = 0;
  for (TLeftRedoJournal& journal : journals) {
    problems.clear();
    std::vector<TRedoRecord> records = journal.Read(problems);
    for (const std::string& problem : problems) Warning("[SaveDicomData] " + problem);
    // The last record of an ID tells how far its store came.
    std::vector<std::uint64_t> order;
    std::unordered_map<std::uint64_t, TRedoRecord> last;
    for (TRedoRecord& record : records) {
      if (!last.contains(record.id)) order.push_back(record.id);
      last[record.id] = std::move(record);
    }
    bool keep = false;
    for (std::uint64_t id : order) {
      if (last[id].kind == TRedoRecord::TKind::kAccess) {
        switch (RecoverAccess(last[id], journal.Path())) {
          case TRecovery::kIndexed:
            ++accesses;
            break;
          case TRecovery::kKept:
            keep = true;
            break;
          case TRecovery::kRetired:
            break;
        }
        continue;
      }
      switch (RecoverRecord(last[id], journal.Path())) {
        case TRecovery::kIndexed:
          ++recovered;
          break;
        case TRecovery::kKept:
          keep = true;
          break;
        case TRecovery::kRetired:
          break;
      }
    }
    // A journal with a record that could not be dealt with stays for the
    // next start; recovery is idempotent.
    if (!keep) journal.Remove();
  }
  if (TBufferedEventLog* log = Log()) {
    log->InfoFmt("[SaveDicomData] Recovered %d stored objects from the redo journals of ended processes.",
                 recovered);
    if (accesses > 0) {
      log->InfoFmt("[SaveDicomData] Recorded %d accesses from the redo journals of ended processes.",
                   accesses);
    }
  }
}

TSaveDicomData::TRecovery TSaveDicomData::RecoverAccess(const TRedoRecord& record,
                                                        const std::string& journal) {
  const TRedoAccess& access = record.access;
  try {
    switch (FileLeftAccess(db_, access)) {
      case TLeftAccess::kWritten:
        return TRecovery::kIndexed;
      case TLeftAccess::kPresent:
        return TRecovery::kRetired;
      case TLeftAccess::kRefused:
        break;
    }
    Warning(
        "[SaveDicomData] Skipped an access record of a redo journal that the database refused. Journal: \"" +
        journal + "\", module: \"" + access.module + "\", submodule: \"" + access.subModule + "\"");
    return TRecovery::kRetired;
  } catch (const std::exception& e) {
    Warning("[SaveDicomData] Unable to record an access of a redo journal; its journal stays. Journal: \"" +
            journal + "\", message: " + e.what());
    return TRecovery::kKept;
  }
}

TSaveDicomData::TRecovery TSaveDicomData::RecoverRecord(const TRedoRecord& record,
                                                        const std::string& journal) {
  const std::string url = storage_.RedoURL(record.rest);
  try {
    // The record is read with suspicion: only a regular file of the store
    // is ever opened or moved, whatever the record names.
    const std::string local = storage_.GetLocalFileName(url);
    const std::size_t cut = url.find_last_of('\\');
    std::error_code ec;
    const auto type =
        local.empty() ? std::filesystem::file_type::none : std::filesystem::symlink_status(local, ec).type();
    if (type != std::filesystem::file_type::not_found &&
        (type != std::filesystem::file_type::regular || cut == std::string::npos || cut + 1 == url.size())) {
      Warning("[SaveDicomData] Ignored a redo record that names no file of the store. Journal: \"" + journal +
              "\", names: \"" + record.rest + "\"");
      return TRecovery::kRetired;
    }
    TBufferedEventLog* log = Log();
    if (record.kind == TRedoRecord::TKind::kIntent) {
      // Killed before the file was whole and flushed: it was never
      // acknowledged, and a file without row is cleared away.
      if (type == std::filesystem::file_type::not_found || FileHasRow(url)) return TRecovery::kRetired;
      if (!storage_.DeleteFile(url)) {
        Warning("[SaveDicomData] Unable to move a file without instance row to DELETE. File: \"" + url +
                "\"");
        return TRecovery::kKept;
      }
      if (log) {
        log->Info(
            "[SaveDicomData] Moved a file that an interrupted store left without instance row to DELETE. "
            "File: \"" +
            url + "\"");
      }
      return TRecovery::kRetired;
    }
    if (type == std::filesystem::file_type::not_found) {
      if (log)
        log->Error("[SaveDicomData] The file of a redo record is missing; no rows are written. File: \"" +
                   url + "\"");
      return TRecovery::kRetired;
    }
    const std::int64_t size = storage_.GetFileSize(url);
    if (record.size >= 0 && size < record.size) {
      if (log) {
        log->ErrorFmt(
            "[SaveDicomData] The file of a redo record is shorter than recorded; no rows are written. File: "
            "\"%s\", recorded: %lld, on disk: %lld.",
            url.c_str(), static_cast<long long>(record.size), static_cast<long long>(size));
      }
      if (!FileHasRow(url)) (void)storage_.DeleteFile(url);
      return TRecovery::kRetired;
    }
    if (FileHasRow(url)) return TRecovery::kRetired;

    // The rows are missing: the file is filed again through the storing
    // path, with the options the live store used. It finds its own file
    // under the final name and only writes the rows.
    std::unique_ptr<TMemoryStream> bytes = storage_.LoadFile(url);
    if (!bytes) return TRecovery::kKept;
    TSaveDicomData again(db_, storage_);
    again.recovering_ = true;
    again.ApplyRedoOptions(record.options);
    const TStoreResult result = again.SaveDicomFileData(*bytes, record.callingAETitle);
    if (result.outcome == TStoreOutcome::kFailed) return TRecovery::kKept;
    if (result.outcome != TStoreOutcome::kStored && result.outcome != TStoreOutcome::kAlreadyStored) {
      if (log) {
        log->Error(
            "[SaveDicomData] The object of a redo record was refused when filed again; its file moves to "
            "DELETE. File: \"" +
            url + "\", SOPInstanceUID: \"" + record.sopInstanceUid + "\"");
      }
    }
    // Filed elsewhere, or refused: the recorded file has no row.
    if (!FileHasRow(url)) (void)storage_.DeleteFile(url);
    return result.outcome == TStoreOutcome::kStored ? TRecovery::kIndexed : TRecovery::kRetired;
  } catch (const std::exception& e) {
    Warning("[SaveDicomData] Unable to recover a redo record; its journal stays. File: \"" + url +
            "\", message: " + e.what());
    return TRecovery::kKept;
  }
}

void TSaveDicomData::QueuePreview(const std::string& seriesUid) { QueueSeriesPreview(seriesUid); }

bool TSaveDicomData::CheckStoredFile(const std::string& url, const std::string& fileName,
                                     std::int64_t expectedSize, const std::string& seriesUid,
                                     const std::string& sopInstanceUid) {
  const std::string expected = url + fileName;
  TBufferedEventLog* log = Log();
  if (expectedSize != -1) {
    const std::int64_t actual = storage_.GetFileSize(expected);
    if (actual != expectedSize) {
      if (log) {
        log->WarningFmt(
            "[SaveDicomData] File \"%s\" has wrong size on storage. Expected: %lld; Actual: %lld.",
            expected.c_str(), static_cast<long long>(expectedSize), static_cast<long long>(actual));
      }
      return false;
    }
  }
  static const std::string kStoredUrlQuery =
      "SELECT se.urlpath||i.filename as url FROM DICOMINSTAN i left join dicomseries se on (se.dcm20000E = "
      "i.dcm20000e) where i.dcm080018 = :1 and se.dcm20000E = :2";
  auto rows = db_.OpenSQL(kStoredUrlQuery, {sopInstanceUid, seriesUid}, TDBInterface::kMaxRows);
  if (rows->GetCount() == 0) {
    if (log) {
      log->WarningFmt(
          "[SaveDicomData] No file found for series UID \"%s\" and uistance UID \"%s\". Expected: \"%s\".",
          seriesUid.c_str(), sopInstanceUid.c_str(), expected.c_str());
    }
    return false;
  }
  std::string last;
  for (int i = 0; i < rows->GetCount(); ++i) {
    last = rows->GetItem(i).GetItem(0).GetAsString();
    if (last == expected) {
      if (i > 0 && log) log->Info("[SaveDicomData] More than one url found. One does match.");
      return true;
    }
  }
  if (log) {
    log->WarningFmt("[SaveDicomData] Unexpected file url. Expected: \"%s\"; In DB: \"%s\".", expected.c_str(),
                    last.c_str());
  }
  return false;
}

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
    if (storage_.WriteStream(*stream, folder, name)) return kStoredResult;
    if (TBufferedEventLog* log = Log()) {
      log->WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.", folder.c_str(),
                      fileName.c_str());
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
  std::unique_ptr<TPacsDatasetDBMap>& map = call.map;
  try {
    map = std::make_unique<TPacsDatasetDBMap>(db_);
    if (!map->FillFromDataset(call.dataset)) {
      Warning("[SaveDicomData] Error while filling map. " + map->ErrorText());
      return {TStoreOutcome::kInvalid};
    }
    map->ClearRelatedCounts();
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while building map. Message: ") +
            e.what());
    return kFailedResult;
  }
  call.seriesShare = db_.SeriesInUse().Share(SeriesHoldKey(seriesInstanceUid_));
  if (TStoreResult result = CheckOwners(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = FindOrCreateRows(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = CheckOwnersHeld(call, *map); !GoesOn(result)) return result;
  call.fileName = sopInstanceUid_ + ".dcm";
  call.redo.Begin(storage_, call.url + call.fileName, RedoRecord(call));

  bool moved = false;
  TStoreResult result = kFailedResult;
  try {
    const std::string target = call.url + call.fileName;
    moved = storage_.MoveLocalFileIn(localPath, target);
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
        moved = storage_.DeleteFile(target) && storage_.MoveLocalFileIn(localPath, target);
      }
    }
    if (!moved) {
      if (TBufferedEventLog* log = Log()) {
        log->WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.",
                        call.url.c_str(), call.fileName.c_str());
      }
      return kFailedResult;
    }
    call.redoTicket = call.redo.Stored(storage_.GetFileSize(target), {});
    result = InsertInstance(call, *map, -1, {});
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving instance. Message: ") +
        e.what());
    if (moved) Undo(call);
  }
  return result;
}

// ------------------------------------------------------------------ file

void TSaveDicomData::StartEarlyFile(TCall& call, const std::string& sopClassUid,
                                    const std::string& sopInstanceUid, TTransferSyntax syntax) {
  // Writing a 500 KiB image and taking its digest cost about as much as all
  // the look-ups and row writes of its store, so a pool thread does both
  // while they run, into a file without a name yet.
  TMemoryStream* received = call.source == nullptr ? nullptr : call.source->MemoryBacking();
  if (received == nullptr || !StoresReceivedBytes(false, compress_, syntax)) return;
  try {
    std::string headBytes = ReceivedFileHead(sopClassUid, sopInstanceUid, syntax);
    // A file begun while the object arrived is continued, not begun again.
    const bool begun = receivedFile_ != nullptr && receivedFile_->Head() == headBytes;
    const int fd = begun && receivedFile_->HasFile() ? -1 : storage_.OpenUnnamedFile();
    if (fd < 0 && !begun && !storeFileHash_) return;
    call.early = std::make_unique<archive::detail::TEarlyFile>(
        std::move(headBytes), std::as_const(*received).Bytes(), fd, begun ? receivedFile_ : nullptr,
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
    const bool deflate = compress_ && !TransferSyntaxes().IsCompressed(syntax);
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

// --------------------------------------------------------- patient record

std::unique_ptr<TDicomDataset> TSaveDicomData::ExtractPatientAttributes(TDicomDataset& dataset) {
  auto extract = std::make_unique<TDicomDataset>();
  const TDicomDataset& patientTemplate = RISPatientTemplate();
  for (int i = 0; i < patientTemplate.GetCount(); ++i) {
    if (TDataElement* element = dataset.FindElement(patientTemplate.GetElement(i).GetTag())) {
      extract->AddElement(element->Clone());
    }
  }
  ConvertDatasetToUTF8(*extract);
  extract->RemoveEmptyElements();
  return extract;
}

void TSaveDicomData::NormalizePatientName(TPacsDatasetDBMap& map, TDicomDataset& dataset) {
  TDataElement* name = dataset.FindElement(tags::PatientName);
  if (name == nullptr || name->GetValueCount() == 0) return;
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  std::string text = DecodeDicomString(name->GetString(0), VR_PN, charsets);
  while (!text.empty() && text.back() == '^') text.pop_back();
  for (int i = 1; i < name->GetValueCount(); ++i) {
    text += '\\';
    text += DecodeDicomString(name->GetString(i), VR_PN, charsets);
  }
  TRepDataItem& column = Column(map.PatientRow(), "dcm100010");
  // Longer names are cut to the column, as the map cuts every text, rather
  // than making the insert and with it the whole object fail.
  if (column.Size() > 0) text = FirstCharacters(text, static_cast<std::size_t>(column.Size()));
  column.SetAsString(text);
}

void TSaveDicomData::BuildPatientDataset(TPacsDatasetDBMap& map, TDicomDataset& dataset) {
  try {
    std::unique_ptr<TDicomDataset> extract = ExtractPatientAttributes(dataset);
    SetDatasetBlob(map.PatientRow(), *extract);
  } catch (const std::exception& e) {
    Warning(
        std::string("[SaveDicomData] TSaveDicomData.BuildPatientDataset - Exception while building patient "
                    "dataset. Message: ") +
        e.what());
  }
}

void TSaveDicomData::FindPatientByNameAndBirthDate(std::string& serverPatientId, TPacsDatasetDBMap& map) {
  TRepDataset& row = map.PatientRow();
  TRepDataItem& birthDate = Column(row, "dcm100030");
  TRepDataItem& birthTime = Column(row, "dcm100032");
  // The texts come from date-time values, never from the object's text.
  const double birthDateValue = birthDate.IsSet() ? birthDate.GetAsDateTime() : 0.0;
  std::string sql = "select id from patients where (dcm100010 = :1) and (dcm100030 = cast('" +
                    FormatTimestamp(birthDateValue) + "' as timestamp))";
  if (birthTime.IsSet()) {
    sql += " and (dcm100032 = cast('" + FormatTimestamp(birthTime.GetAsDateTime()) + "' as timestamp))";
  } else {
    sql += " and (dcm100032 is null)";
  }
  const std::string name = Column(row, "dcm100010").GetAsString();
  auto rows = db_.OpenSQL(sql, {name}, 1);
  if (rows->GetCount() == 0) return;
  serverPatientId = rows->GetItem(0).GetItem(0).GetAsString();
  if (TBufferedEventLog* log = Log()) {
    log->InfoFmt(
        "[SaveDicomData] Found patient by name and birthdate. Name: %s; Birthdate: %s; ServerPatID: %s.",
        name.c_str(), FormatTimestamp(birthDateValue).substr(0, 10).c_str(), serverPatientId.c_str());
  }
}

void TSaveDicomData::AddPatientUpdate(TCall& call, bool addIds) {
  if (!addIds && !storeOverride_) return;
  try {
    std::unique_ptr<TRepDataset> row = db_.GetDatasetByID("patients", serverPatientId_);
    if (!row) return;
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
    if (!stored) stored = std::make_unique<TDicomDataset>();
    if (addIds) AddOtherPatientIDs(*stored, call.dataset);
    if (storeOverride_) {
      // The sender's patient attributes overwrite the stored ones, except
      // the patient's identifiers, which a sender never overwrites.
      std::unique_ptr<TDicomDataset> received = ExtractPatientAttributes(call.dataset);
      const std::string storedName = TrimmedValue(*stored, tags::PatientName);
      const std::string receivedName = TrimmedValue(*received, tags::PatientName);
      if (storedName != receivedName) {
        if (TBufferedEventLog* log = Log()) {
          log->InfoFmt("[SaveDicomData] Changing patients name form \"%s\" to \"%s\".", storedName.c_str(),
                       receivedName.c_str());
        }
      }
      for (std::uint32_t tag :
           {tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence}) {
        if (TDataElement* element = received->FindElement(tag)) received->RemoveElement(element);
      }
      stored->Merge(*received, 1);
      call.patientMap = std::make_unique<TPacsDatasetDBMap>(db_);
      (void)call.patientMap->FillFromDataset(*stored);
      TRepDataset& patient = call.patientMap->PatientRow();
      patient.GetItem(0).SetAsString(serverPatientId_);
      SetDatasetBlob(patient, *stored);
      call.unit->Update("Patients", patient, PatientCountColumns());
      return;
    }
    SetDatasetBlob(*row, *stored);
    call.patientRow = std::move(row);
    call.unit->Update("Patients", *call.patientRow, PatientCountColumns());
  } catch (const std::exception& e) {
    Warning(std::string(
                "[SaveDicomData] TSaveDicomData.UpdatePatientDataset - Exception while updating patient IDs. "
                "Message: ") +
            e.what());
  }
}
