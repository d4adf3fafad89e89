/*
 * Collects the rows that a new study, its series and its instances insert into one waiting job,
 * then turns that job into a single HL7 order message and hands it to one worker per receiver.
 * AddData gathers the UIDs and modality and moves the due time, while MergeKey and HasData decide
 * which rows belong to the job. Instance rows carry no study UID, so a mutex-guarded table shared
 * by the whole process leads from series to study while a job waits. Fire drops that entry first,
 * then loads a stored object, maps it and starts the deliveries.
 */
#include "services/HL7StudyAvailable.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DataTypes.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/detail/HL7Sending.h"
#include "store/StorageControler.h"

using archive::detail::RowText;

namespace {

constexpr int kMaxRows = 10000;
// Ten seconds as a fraction of a day.
constexpr double kStudyDelay = 1.0 / 8640.0;

using platform::LowerAscii;

// Tests that the column is there, not that it has a value; the callers use this to tell the kinds
// of row apart.
bool HasColumn(const TBaseDataset& row, std::string_view name) { return row.FindItem(name) != nullptr; }

// Series taken by a waiting job, to the job's study UID: an instance row
// names only its series.
std::mutex& SeriesLock() {
  static std::mutex lock;
  return lock;
}
std::unordered_map<std::string, std::string>& WaitingSeries() {
  static std::unordered_map<std::string, std::string> series;
  return series;
}

}  // namespace

THL7StudyAvailableEventHandler::THL7StudyAvailableEventHandler()
    : message_(std::make_unique<THL7Message>()), study_(std::make_unique<TFileDicomDataset>()) {
  name_ = "HL7 Study Available";
  transactionIDs_ = {"PrivateHL7-1"};
  transactionNames_ = {"Study Available Private HL7-1"};
  triggerTables_ = {"study"};
  watchedTables_ = {"study", "dicomseries", "dicominstan"};
  changeKinds_ = kChangeInsert;
  receiverType_ = ertHL7;
}

THL7StudyAvailableEventHandler::~THL7StudyAvailableEventHandler() { ForgetSeries(); }

// Erases the entry only while it still points to this job's study, since another job may have
// overwritten it. A repeated call, as from Fire and then the destructor, finds nothing and does no
// harm. It takes SeriesLock itself, and that mutex is not recursive, so callers must not hold it.
void THL7StudyAvailableEventHandler::ForgetSeries() {
  if (seriesUID_.empty()) return;
  std::lock_guard<std::mutex> lock(SeriesLock());
  auto it = WaitingSeries().find(seriesUID_);
  if (it != WaitingSeries().end() && it->second == studyUID_) WaitingSeries().erase(it);
}

std::shared_ptr<TCustomEventHandler> THL7StudyAvailableEventHandler::Create() const {
  return std::make_shared<THL7StudyAvailableEventHandler>();
}

std::string THL7StudyAvailableEventHandler::GetTransactionID(const TBaseDataset& /*row*/) {
  return "PrivateHL7-1";
}

bool THL7StudyAvailableEventHandler::HasData(const TBaseDataset& row) const {
  // The study UID is tried first because series rows have both columns; a row with neither belongs
  // to no job.
  if (HasColumn(row, "dcm20000d")) return RowText(row, "dcm20000d") == studyUID_;
  if (HasColumn(row, "dcm20000e")) return RowText(row, "dcm20000e") == seriesUID_;
  return false;
}

// Gives study and series rows their own study UID and looks an instance row up by its series. With
// series 1.2.5 taken by the job of study 1.2, an instance row of 1.2.5 yields "1.2"; once the job
// has fired, it yields an empty key.
std::string THL7StudyAvailableEventHandler::MergeKey(const TBaseDataset& row) const {
  if (HasColumn(row, "dcm20000d")) return RowText(row, "dcm20000d");
  if (!HasColumn(row, "dcm20000e")) return {};
  const std::string series = RowText(row, "dcm20000e");
  std::lock_guard<std::mutex> lock(SeriesLock());
  auto it = WaitingSeries().find(series);
  return it == WaitingSeries().end() ? std::string() : it->second;
}

void THL7StudyAvailableEventHandler::AddData(const TBaseDataset& row) {
  if (kind_ != dckInsert) return;
  const std::string table = LowerAscii(row.TableName());
  if (table == "study") {
    dueTime_ = Now() + kStudyDelay;
    studyUID_ = RowText(row, "dcm20000d");
  } else if (table == "dicomseries") {
    if (RowText(row, "dcm20000d") != studyUID_) return;
    // Must run before seriesUID_ is overwritten, or the entry of the previous series would stay in
    // the table. A later series row of the study thus replaces both series and modality.
    ForgetSeries();
    modality_ = RowText(row, "dcm080060");
    seriesUID_ = RowText(row, "dcm20000e");
    if (!seriesUID_.empty() && !studyUID_.empty()) {
      std::lock_guard<std::mutex> lock(SeriesLock());
      WaitingSeries()[seriesUID_] = studyUID_;
    }
  } else if (table == "dicominstan") {
    // Makes the job due at once instead of after the delay. Unlike the series branch, nothing here
    // compares UIDs, so the row must already have been matched to this job.
    dueTime_ = Now();
  }
}

void THL7StudyAvailableEventHandler::Fire() {
  // No longer waiting: later instances of the series find no job.
  ForgetSeries();
  if (studyUID_.empty()) return;
  if (db_ != nullptr) {
    TDicomDataset keys;
    if (TDataElement* uid = FindOrAdd(keys, tags::StudyInstanceUID)) uid->AddString(studyUID_);
    TDicomDBQuery query;
    std::unique_ptr<TBaseDataList> files =
        query.FindDB(*db_, keys, TDicomDBQuery::kFileList, qrlStudy, {}, true, kMaxRows);
    // Only the first file found is used. Without a file or an opened stream, study_ stays as it
    // was and the mapping still goes ahead.
    if (files && files->GetCount() > 0 && storage_ != nullptr) {
      const TBaseDataset& file = files->GetItem(0);
      const std::string url = file.GetItem(0).GetAsString();
      if (std::unique_ptr<TStream> stream = storage_->OpenFile(url)) {
        study_ = std::make_unique<TFileDicomDataset>();
        study_->LoadFileFromStream(*stream);
        // The partners hear of the patient the archive answers for the
        // study (after merges and HL7 updates), not the one the file was
        // stored with. The message is written from UTF-8 into the
        // receiver's set: the stored object's own set would go out as raw
        // bytes.
        (void)TPatientHandOut(*db_).DatasetInUTF8(file, *study_);
      }
      // Comes after the load so that the modality from the series row replaces the file's; if that
      // row gave none, the element is left empty.
      if (TDataElement* modality = FindOrAdd(*study_, tags::Modality)) {
        modality->Clear();
        if (!modality_.empty()) modality->AddString(modality_);
      }
    }
  }
  message_->Clear();
  services::detail::AddOrderMessageHeader(*message_, hl7Application_, hl7Facility_);
  for (const char* id : {"PID", "ORC", "OBR", "ZDS"})
    message_->AddSegment(services::detail::NewHL7Segment(id));
  // A failed mapping throws before any worker exists, so no receiver gets a partial message.
  if (!DICOMToHL7Mapper().Map(*study_, *message_))
    throw ENotifyHL7Exception("Failed to map DICOM data to HL7 data.");
  std::string text;
  // An encoding failure does not throw: the empty text tells each worker to report the failure for
  // its own receiver.
  if (!services::detail::EncodeHL7(*message_, text)) text.clear();
  std::vector<std::unique_ptr<TEventHandlerWorkerThread>> workers;
  for (const auto& receiver : receivers_) {
    auto worker = std::make_unique<THL7StudyAvailableThread>(
        text, services::detail::ReceiverHL7Charset(db_, *receiver));
    worker->SetReceiver(receiver.get());
    workers.push_back(std::move(worker));
  }
  StartWorkers(std::move(workers));
}

void THL7StudyAvailableThread::DoWork() {
  if (text_.empty()) {
    SetStatus(wsFailed, "Error while writing message.");
    return;
  }
  const services::detail::THL7Delivery result =
      services::detail::DeliverHL7(text_, Receiver(), charset_, "Study Available Private HL7-1");
  SetStatus(result.Status, result.Message);
}
