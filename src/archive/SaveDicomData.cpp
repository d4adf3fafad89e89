#include "archive/SaveDicomData.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "archive/AccessJournal.h"
#include "archive/DatasetDBMap.h"
#include "archive/InstanceLocation.h"
#include "archive/detail/StoreCall.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DatasetFill.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "store/RedoRecovery.h"
#include "store/StorageControler.h"

namespace {

using archive::detail::Column;
using archive::detail::GoesOn;
using archive::detail::kFailedResult;
using archive::detail::kGoOn;
using archive::detail::kStoredResult;
using archive::detail::TStoreStream;

constexpr std::string_view kLogTag = "SaveDicomData";
constexpr const char* kEntrySaveDicomData = "TSaveDicomData.SaveDicomData";
constexpr const char* kEntrySaveDicomFileData = "TSaveDicomData.SaveDicomFileData";
constexpr const char* kEntrySaveDicomDataset = "TSaveDicomData.SaveDicomDataset";
constexpr const char* kFailedToAdd = "[SaveDicomData] Failed to add dataset to database.";
constexpr int kFileNameColumn = 3;  // first column after ID, HASH, LASTUPDATE

using platform::SameTextAscii;
using platform::Trim;

// The preview receiver; shared locks around each call, so that clearing
// it waits for calls in progress.
std::shared_mutex previewMutex;  // guards previewQueue
TPreviewSeriesQueue* previewQueue = nullptr;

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
// Instance UID, the shares of study and series and the redo records. Another store of the same UID or of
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
        studyShare_(std::move(call.studyShare)),
        seriesShare_(std::move(call.seriesShare)),
        createdPatient_(std::move(call.createdPatient)),
        createdStudy_(std::move(call.createdStudy)),
        createdSeries_(std::move(call.createdSeries)),
        redo_(std::move(call.redo)),
        url_(call.url),
        fileName_(call.fileName),
        fileSize_(call.fileSize),
        serverPatientId_(owner.serverPatientId_),
        seriesUid_(owner.seriesInstanceUid_),
        sopInstanceUid_(owner.sopInstanceUid_),
        seriesInserted_(call.seriesInserted) {
    call.handedOver = true;
    TArrayOfPatientID ids;
    GetPatientIDs(call.dataset, ids);
    for (const TDICOMPatID& id : ids) readKeys_.Add(TReadKeys::TKind::PatientID, id.PatientID);
    readKeys_.Add(TReadKeys::TKind::ServerPatient, serverPatientId_);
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
  std::string CommitOrderKey() const override { return serverPatientId_; }

  // Behind the answer: the object is answered already, so a failed check
  // can no longer undo it; it is logged for the operator.
  void Committed() override {
    settled_ = true;
    CreatedCommitted();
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
    CreatedCommitted();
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

  // Filed under rows that wait for the committer and can no longer be
  // followed there: what the store wrote goes, as after a failed commit.
  TStoreResult Refuse() {
    settled_ = true;
    TSaveDicomData owner(db_, storage_);
    owner.Warning(kFailedToAdd);
    UndoStore(db_, storage_, unit_.get(), url_ + fileName_,
              [&owner](const std::string& text) { owner.Warning(text); });
    return kFailedResult;
  }

 private:
  bool Check() {
    return TSaveDicomData(db_, storage_)
        .CheckStoredFile(url_, fileName_, fileSize_, seriesUid_, sopInstanceUid_);
  }
  void Announce() {
    if (seriesInserted_) QueueSeriesPreview(seriesUid_);
  }
  void CreatedCommitted() {
    createdSeries_.Committed();
    createdStudy_.Committed();
    createdPatient_.Committed();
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
  archive::detail::TInstanceClaim claim_;
  TSharedKeys::TShare studyShare_;
  TSharedKeys::TShare seriesShare_;
  archive::detail::TPendingRowsEntry createdPatient_;
  archive::detail::TPendingRowsEntry createdStudy_;
  archive::detail::TPendingRowsEntry createdSeries_;
  TRedoEntry redo_;
  std::string url_;
  std::string fileName_;
  std::int64_t fileSize_;
  std::string serverPatientId_;
  std::string seriesUid_;
  std::string sopInstanceUid_;
  bool seriesInserted_;
  // What a read must name to wait for these rows: the object's patient
  // identifiers (its map rows), its patient, study, series, instance and
  // accession number.
  TReadKeys readKeys_;
  bool settled_ = false;
};

TSaveDicomData::TSaveDicomData(TDBInterface& db, TStorageControler& storage, TStoreOptions options)
    : db_(db), storage_(storage), options_(std::move(options)) {}

TSaveDicomData::~TSaveDicomData() = default;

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
    if (!options_.fastStorage) StartEarlyFile(call, sopClassUid, sopInstanceUid, transferSyntax);
    stream.SetPosition(0);
    // The bulk data stay where they were received (a large object's in a
    // temporary file): the stored file takes them from there unless the
    // dataset changes, so a large object never sits in memory whole. A
    // deflated dataset is read whole: its values lie in the inflated bytes.
    const bool lazy =
        transferSyntax != TDeflatedExplicitVRLittleEndian && transferSyntax != TJPIPReferencedDeflate;
    dataset.LoadDatasetFromStream(stream, sopClassUid, sopInstanceUid, transferSyntax, lazy);
    if (TStoreResult result = StatusCheck(dataset); !GoesOn(result)) return result;
    if (TStoreResult result = CheckCommandAgrees(dataset, sopClassUid, sopInstanceUid); !GoesOn(result))
      return result;
    return options_.fastStorage ? FastStore(call) : FullStore(call);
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
                 platform::LogSafeText(dataset.ErrorText(), platform::kLogTextLimit));
  }
  for (int i = 0; i < dataset.GetCount(); ++i) {
    const TDataElement& element = dataset.GetElement(i);
    if (element.Status() == TDataElement::kValid) continue;
    if (result.offendingTag == 0) result.offendingTag = element.GetTag();
    if (log != nullptr) {
      log->Info("[SaveDicomData] TSaveDicomData.SaveDicomData - Error in tag " + FormatTag(element.GetTag()) +
                ". Message: \"" + platform::LogSafeText(element.Message()) + "\". ErrorBuffer: \"" +
                platform::LogSafeText(element.RawValue()) + "\"");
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

std::optional<TStoredStudyDates> TSaveDicomData::StoredStudyDates(const std::string& studyUid) const {
  if (studyUid.empty()) return std::nullopt;
  const std::unique_ptr<TRepDataset> study = db_.SelectFirstByField("study", "dcm20000D", studyUid);
  if (!study) return std::nullopt;
  TStoredStudyDates dates;
  if (const TRepDataItem* date = study->FindItem("dcm080020"); date != nullptr && date->IsSet())
    dates.date = std::floor(date->GetAsDateTime());
  // The time column holds a time of day; only its fraction of a day counts.
  if (const TRepDataItem* time = study->FindItem("dcm080030"); time != nullptr && time->IsSet())
    dates.time = time->GetAsDateTime() - std::floor(time->GetAsDateTime());
  return dates;
}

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
    if (!options_.forceCharacterSet.empty()) {
      TDataElement& charset = FilledElement(dataset, tags::SpecificCharacterSet);
      if (charset.GetValueCount() == 0 || charset.GetString(0) != options_.forceCharacterSet) {
        charset.Clear();
        charset.AddString(options_.forceCharacterSet);
        call.changed = true;
      }
    }
    if (options_.insertDates) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      ::localtime_r(&now, &local);
      std::string failure;
      // Only an object without a study date or time costs the look-up.
      std::optional<TStoredStudyDates> stored;
      if (!HasValue(dataset, tags::StudyDate) || !HasValue(dataset, tags::StudyTime))
        stored = StoredStudyDates(TrimmedValue(dataset, tags::StudyInstanceUID));
      if (AddMissingDates(dataset, local, failure, stored ? &*stored : nullptr)) call.changed = true;
      if (!failure.empty()) {
        Warning(
            "[SaveDicomData] TSaveDicomData.AddMissingDates - Exception while adding missing dates. "
            "Message: " +
            failure);
      }
    }
    if (dataset.SOPInstanceUID().empty() && HasValue(dataset, tags::SOPInstanceUID)) {
      dataset.SetSOPInstanceUID(TrimmedValue(dataset, tags::SOPInstanceUID));
      call.changed = true;
    }
    if (dataset.SOPClassUID().empty() && HasValue(dataset, tags::SOPClassUID)) {
      dataset.SetSOPClassUID(TrimmedValue(dataset, tags::SOPClassUID));
      call.changed = true;
    }
    if (!HasValue(dataset, tags::PatientID)) {
      try {
        GenerateStorePatientID(dataset, Settings().GetDicomAETitle());
      } catch (const std::exception& e) {
        Warning(
            std::string("[SaveDicomData] TSaveDicomData.GenerateStorePatientID - Exception while generate "
                        "patient id. Message: ") +
            e.what());
      }
      call.changed = true;
      Warning(
          "[SaveDicomData] Patient ID was missing! Server has generated one, based on name and birth date.");
    }
    if (!options_.issuerOfPatientId.empty()) {
      TDataElement& issuer = FilledElement(dataset, tags::IssuerOfPatientID);
      if (issuer.GetValueCount() == 0) {
        issuer.AddString(options_.issuerOfPatientId);
        call.changed = true;
      } else if (issuer.GetString(0) != options_.issuerOfPatientId) {
        issuer.SetString(0, options_.issuerOfPatientId);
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
  if (!options_.acceptDuplicates) return {TStoreOutcome::kDuplicate, tags::SOPInstanceUID};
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
        !(options_.compress && !TransferSyntaxes().IsCompressed(call.dataset.TransferSyntax())) &&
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
  if (patient.empty() && options_.findPatientByNameAndBirthDate && !db_.AnyPatientIDExists(ids)) {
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
  return StoreWithRows(call, [this](TCall& c) { return WriteFile(c); });
}

TStoreResult TSaveDicomData::StoreWithRows(TCall& call, const std::function<bool(TCall&)>& placeFile) {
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

  // Study before series, as every writer that takes them alone does: a
  // move or a delete of the study waits for this object's rows, and this
  // object waits for it, then looks its rows up as they are now.
  call.studyShare = db_.SeriesInUse().Share(StudyHoldKey(call.studyUid));
  call.seriesShare = db_.SeriesInUse().Share(SeriesHoldKey(seriesInstanceUid_));
  if (TStoreResult result = CheckOwners(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = FindOrCreateRows(call, *map); !GoesOn(result)) return result;
  if (TStoreResult result = CheckOwnersHeld(call, *map); !GoesOn(result)) return result;
  call.fileName = sopInstanceUid_ + ".dcm";
  // Killed between file and commit, this call would leave a file that no
  // later store finds again (a new patient gets a new folder): its redo
  // records let the next start write its rows, or clear it away when it was
  // never whole.
  TRedoRecord record;
  record.rest = storage_.RedoRest(call.url + call.fileName);
  record.sopInstanceUid = sopInstanceUid_;
  record.callingAETitle = call.callingAE;
  record.options = options_.RedoText();
  call.redo.Begin(storage_.RedoJournal(), std::move(record));

  try {
    if (!placeFile(call)) return kFailedResult;
    if (!call.recordedEarly) call.redoTicket = call.redo.Stored(call.placedSize, call.placedHash);
    return InsertInstance(call, *map, call.sizeInRow ? call.placedSize : -1, call.placedHash);
  } catch (const std::exception& e) {
    Warning(
        std::string(
            "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while saving instance. Message: ") +
        e.what());
    if (call.placed) Undo(call);
    return kFailedResult;
  }
}

std::string TSaveDicomData::CauseText(int cause) {
  return cause != 0 ? std::string(" Message: ") + std::strerror(cause) + "." : std::string();
}

bool TSaveDicomData::NotSaved(const TCall& call, int cause) const {
  if (TBufferedEventLog* log = Log()) {
    // The cause is what a site acts on: a full disk, too few descriptors.
    log->WarningFmt("[SaveDicomData] Unable to save dicom data. Path: %s, filename: %s.%s", call.url.c_str(),
                    call.fileName.c_str(), CauseText(cause).c_str());
  }
  return false;
}

bool TSaveDicomData::WriteFile(TCall& call) {
  std::unique_ptr<TStoreStream> stream =
      BuildStoreStream(call.dataset, call.source, call.startPos, call.changed);
  if (!stream) return false;
  std::string hash;
  // Unchanged received bytes behind the head the early file was made with
  // are the file to store: it only needs its name. Otherwise the file is
  // written here and its digest taken while it is, not in a pass of its
  // own.
  const bool deflate = options_.compress && !TransferSyntaxes().IsCompressed(call.dataset.TransferSyntax());
  const bool earlyFits = call.early && !call.changed && !deflate && call.startPos == 0 &&
                         call.dataset.SOPClassUID() == call.earlyClassUid &&
                         call.dataset.SOPInstanceUID() == call.earlyInstanceUid &&
                         call.dataset.TransferSyntax() == call.earlySyntax;
  if (options_.storeFileHash && earlyFits) hash = call.early->Digest();
  if (options_.storeFileHash && hash.empty()) stream->DigestWhileReading();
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
  if (written >= 0 && (!options_.storeFileHash || !hash.empty()) &&
      storage_.GetFileSize(call.url + call.fileName) < 0) {
    call.redoTicket = call.redo.Stored(stream->GetSize(), options_.storeFileHash ? hash : std::string());
    recordedEarly = call.redoTicket != 0;
    if (recordedEarly && !recovering_ && db_.DeferringCommits())
      call.redo.Journal()->StartFlush(call.redoTicket);
  }
  // A record that holds the file's digest tells the next start whether the
  // bytes under the name are whole: the name then needs no flush round of
  // its own after the bytes'.
  const auto order = recordedEarly && !hash.empty() ? TDiskFileStore::TNameOrder::kWithBytes
                                                    : TDiskFileStore::TNameOrder::kAfterBytes;
  bool saved = written >= 0 && storage_.LinkUnnamedFile(written, call.url, call.fileName, order);
  recordedEarly = recordedEarly && saved;
  errno = 0;
  if (!saved) saved = storage_.WriteStream(*stream, call.url, name);
  int cause = saved ? 0 : errno;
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
      errno = 0;
      saved = storage_.DeleteFile(call.url + call.fileName) && storage_.WriteStream(*stream, call.url, name);
      cause = saved ? 0 : errno;
    }
  }
  if (!saved) return NotSaved(call, cause);
  call.placed = true;
  if (options_.storeFileHash && hash.empty()) hash = stream->Sha256();
  call.recordedEarly = recordedEarly;
  call.placedSize = stream->GetSize();
  call.placedHash = options_.storeFileHash ? hash : std::string();
  return true;
}

TStoreResult TSaveDicomData::FindOrCreateRows(TCall& call, TPacsDatasetDBMap& map) {
  using archive::detail::TPendingLevel;
  call.unit = std::make_unique<TWriteUnit>(db_.WriteUnit());
  TWriteUnit& unit = *call.unit;
  TArrayOfPatientID ids;
  static const std::string kSeriesQuery =
      "select urlpath from dicomseries where dcm20000D = :0 and dcm20000E = :1";
  std::unique_ptr<TBaseDataList> seriesRows;
  try {
    GetPatientIDs(call.dataset, ids);
    // A new study of a patient still pending would rewrite nothing of the
    // patient row only when the patient's identifiers are the object's own
    // and the sender's attributes do not overwrite the stored ones.
    const archive::detail::TPendingObject object{
        seriesInstanceUid_, call.studyUid, archive::detail::PendingPatientIds(ids),
        !options_.storeOverride && !ids.empty() &&
            std::none_of(ids.begin(), ids.end(), [](const TDICOMPatID& id) { return id.PatientID.empty(); })};
    // Most objects find patient, study and series without any hold; only
    // what is missing is held, and looked for again under the hold, so that
    // an object of a patient another thread is creating right now is filed
    // under that patient and no two threads create the same row. The hold
    // lasts until the rows are committed. A hold waited for ends early once
    // rows it waits for are handed to the committer: the object is then
    // filed under them.
    std::vector<std::string> heldKeys;
    for (;;) {
      // Rows committed meanwhile are looked up as any: under the hold, a
      // committed patient may be gone or merged already.
      if (call.filedUnder != nullptr && !archive::detail::TPendingRowsEntry::StillPending(call.filedUnder)) {
        call.filedUnder.reset();
        call.filedLevel = TPendingLevel::kNone;
      }
      FileUnderPending(call, object);
      if (call.filedLevel == TPendingLevel::kSeries) {
        call.keys.Reset();
        return kGoOn;
      }
      // The patient whose row a new study may rewrite: the one found, or
      // the one name and birth date would find.
      if (call.filedLevel == TPendingLevel::kNone) {
        serverPatientId_.clear();
        db_.FindServerPatID(serverPatientId_, ids, true);
      }
      std::string owner = serverPatientId_;
      if (owner.empty() && options_.findPatientByNameAndBirthDate && !db_.AnyPatientIDExists(ids)) {
        NormalizePatientName(map, call.dataset);
        FindPatientByNameAndBirthDate(owner, map);
      }
      const bool studyExists = call.filedLevel == TPendingLevel::kStudy ||
                               (!owner.empty() && db_.StudyExists(owner, call.studyUid));
      seriesRows = db_.OpenSQL(kSeriesQuery, {call.studyUid, seriesInstanceUid_}, 1);
      std::vector<std::string> needed;
      if (!studyExists) {
        // Under a pending patient nothing creates a patient or maps its
        // identifiers.
        if (call.filedLevel == TPendingLevel::kNone) {
          for (const TDICOMPatID& id : ids) needed.push_back(PatientHoldKey(id));
          if (options_.findPatientByNameAndBirthDate) {
            needed.push_back(PatientNameHoldKey(FirstValue(call.dataset, tags::PatientName),
                                                FirstValue(call.dataset, tags::PatientBirthDate)));
          }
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
      const TPendingLevel filed = call.filedLevel;
      call.keys = db_.HoldKeys(needed, [&] {
        if (!MayFileUnderPending()) return false;
        archive::detail::TPendingRows rows;
        TPendingLevel level = TPendingLevel::kNone;
        return archive::detail::TPendingRowsEntry::Find(db_, object, filed, rows, level) != nullptr;
      });
      heldKeys = std::move(needed);
    }

    // Both look-ups match the same pairs exactly: a patient found answers
    // the second; only without one can a mapped pair still exist (a map
    // row without server patient ID).
    if (serverPatientId_.empty() && !db_.AnyPatientIDExists(ids)) {
      NormalizePatientName(map, call.dataset);
      if (options_.findPatientByNameAndBirthDate) FindPatientByNameAndBirthDate(serverPatientId_, map);
      if (serverPatientId_.empty()) {
        BuildPatientDataset(map, call.dataset);
        // The study row and the map rows name the patient before the unit
        // is written.
        map.PatientRow().GetItem(0).SetAsString(db_.NewRowID());
        unit.Insert("Patients", map.PatientRow());
        serverPatientId_ = map.PatientRow().GetItem(0).GetAsString();
        db_.AddPatientIDs(unit, serverPatientId_, ids);
        call.patientInserted = true;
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
    const bool studyPending = call.filedLevel == archive::detail::TPendingLevel::kStudy;
    if (!studyPending && (call.patientInserted || !db_.StudyExists(serverPatientId_, call.studyUid))) {
      // A pending patient has the object's identifiers already, and its
      // row stays as it is.
      if (!call.patientInserted && call.filedLevel == archive::detail::TPendingLevel::kNone) {
        const bool addIds = !db_.AllPatientIDsExist(ids);
        if (addIds) db_.AddPatientIDs(unit, serverPatientId_, ids);
        AddPatientUpdate(call, addIds);
      }
      unit.Insert("Study", map.StudyRow());
      call.studyInserted = true;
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

bool TSaveDicomData::MayFileUnderPending() const {
  // Only rows that follow the pending ones in the committer's queue may
  // refer to them.
  return !recovering_ && db_.DeferringCommits() && storage_.RedoJournal() != nullptr;
}

void TSaveDicomData::FileUnderPending(TCall& call, const archive::detail::TPendingObject& object) {
  if (!MayFileUnderPending()) return;
  archive::detail::TPendingRows rows;
  archive::detail::TPendingLevel level = archive::detail::TPendingLevel::kNone;
  archive::detail::TPendingRowsRef pending =
      archive::detail::TPendingRowsEntry::Find(db_, object, call.filedLevel, rows, level);
  if (pending == nullptr) return;
  serverPatientId_ = rows.serverPatientId;
  if (level == archive::detail::TPendingLevel::kSeries) call.url = rows.url;
  call.filedUnder = std::move(pending);
  call.filedLevel = level;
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
  // The rows of a new patient, study or series: later objects of it are
  // filed under them once they are handed over.
  if (behind && (call.patientInserted || call.studyInserted || call.seriesInserted)) {
    using archive::detail::TPendingLevel;
    using archive::detail::TPendingRowsEntry;
    TArrayOfPatientID ids;
    GetPatientIDs(call.dataset, ids);
    const std::string patientIds = archive::detail::PendingPatientIds(ids);
    if (call.patientInserted)
      call.createdPatient =
          TPendingRowsEntry(db_, TPendingLevel::kPatient, patientIds, {{}, patientIds, serverPatientId_, {}});
    if (call.studyInserted)
      call.createdStudy = TPendingRowsEntry(db_, TPendingLevel::kStudy, call.studyUid,
                                            {call.studyUid, patientIds, serverPatientId_, {}});
    if (call.seriesInserted)
      call.createdSeries = TPendingRowsEntry(db_, TPendingLevel::kSeries, seriesInstanceUid_,
                                             {call.studyUid, patientIds, serverPatientId_, call.url});
  }
  const std::array<archive::detail::TPendingRowsRef, 3> created{
      call.createdPatient.Ref(), call.createdStudy.Ref(), call.createdSeries.Ref()};
  const auto open = [&created] {
    for (const archive::detail::TPendingRowsRef& ref : created) archive::detail::TPendingRowsEntry::Open(ref);
  };
  const archive::detail::TPendingRowsRef filedUnder = std::move(call.filedUnder);
  auto pending = std::make_unique<TPendingStore>(*this, call);
  TPendingStore& store = *pending;
  std::unique_ptr<TDeferredUnit> unit = std::move(pending);
  if (filedUnder != nullptr) {
    // Filed under rows that wait for the committer: these rows may only
    // follow them there, unless they are committed by now.
    using TFollowed = archive::detail::TPendingRowsEntry::TFollowed;
    const TFollowed followed = archive::detail::TPendingRowsEntry::HandOverBehind(
        filedUnder, [&] { return behind && db_.DeferCommit(unit); });
    if (followed == TFollowed::kHandedOver) {
      open();
      return kStoredResult;
    }
    if (followed == TFollowed::kRefused) return store.Refuse();
  }
  if (behind && db_.DeferCommit(unit)) {
    open();
    return kStoredResult;
  }
  return store.CommitNow();
}

void TSaveDicomData::Undo(TCall& call) {
  // The object is filed whole or not at all. Once its rows are pending,
  // they and the file are no longer this call's to remove.
  if (call.handedOver) return;
  UndoStore(db_, storage_, call.unit.get(), call.url + call.fileName,
            [this](const std::string& text) { Warning(text); });
}

// What the recovery of the store needs of the rows: the storing path
// files the object of a record again.
class TSaveDicomData::TRecoveryRows final : public TRedoRecoveryRows {
 public:
  explicit TRecoveryRows(TSaveDicomData& owner) : owner_(owner) {}

  bool FileHasRow(const std::string& url) override {
    const std::size_t cut = url.find_last_of('\\');
    if (cut == std::string::npos) return false;
    static const std::string kFileRowQuery =
        "select first 1 i.filename from dicomseries se join dicominstan i on i.dcm20000E = se.dcm20000E "
        "where se.urlpath = :0 and i.filename = :1";
    return owner_.db_.OpenSQL(kFileRowQuery, {url.substr(0, cut + 1), url.substr(cut + 1)}, 1)->GetCount() >
           0;
  }

  std::string MovedFileURL(const std::string& url) override { return CurrentInstanceURL(owner_.db_, url); }

  TFiled FileAgain(TMemoryStream& bytes, const TRedoRecord& record) override {
    TSaveDicomData again(owner_.db_, owner_.storage_, TStoreOptions::FromRedoText(record.options));
    again.recovering_ = true;
    switch (again.SaveDicomFileData(bytes, record.callingAETitle).outcome) {
      case TStoreOutcome::kStored:
        return TFiled::kStored;
      case TStoreOutcome::kAlreadyStored:
        return TFiled::kAlreadyStored;
      case TStoreOutcome::kFailed:
        return TFiled::kFailed;
      default:
        return TFiled::kRefused;
    }
  }

  TAccessRow RecordAccess(const TRedoAccess& access) override {
    switch (FileLeftAccess(owner_.db_, access)) {
      case TLeftAccess::kWritten:
        return TAccessRow::kWritten;
      case TLeftAccess::kPresent:
        return TAccessRow::kPresent;
      case TLeftAccess::kRefused:
        break;
    }
    return TAccessRow::kRefused;
  }

 private:
  TSaveDicomData& owner_;
};

void TSaveDicomData::SweepPendingFiles() {
  TRecoveryRows rows(*this);
  TRedoRecovery(storage_, rows, Log(), kLogTag).SweepPendingFiles();
}

void TSaveDicomData::RecoverRedoJournals() {
  TRecoveryRows rows(*this);
  TRedoRecovery(storage_, rows, Log(), kLogTag).RecoverJournals();
}

void TSaveDicomData::RecoverAtStart() {
  storage_.RunPendingSweepOnce([this] {
    SweepPendingFiles();
    RecoverRedoJournals();
  });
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
