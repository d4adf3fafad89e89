#include "services/WorklistDBWriter.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/detail/ServiceLog.h"

using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

namespace {

constexpr std::uint32_t kAccessionNumber = 0x00080050;
constexpr std::uint32_t kModality = 0x00080060;
constexpr std::uint32_t kStudyInstanceUID = 0x0020000D;
constexpr std::uint32_t kAdmissionID = 0x00380010;
constexpr std::uint32_t kAdmittingDate = 0x00380020;
constexpr std::uint32_t kAdmittingTime = 0x00380021;
constexpr std::uint32_t kScheduledStationAETitle = 0x00400001;
constexpr std::uint32_t kScheduledProcedureStepID = 0x00400009;
constexpr std::uint32_t kScheduledProcedureStepSequence = 0x00400100;
constexpr std::uint32_t kRequestedProcedureID = 0x00401001;
constexpr std::uint32_t kIssueDate = 0x00402004;
constexpr std::uint32_t kIssueTime = 0x00402005;
constexpr std::uint32_t kPlacerOrderNumber = 0x00402016;
constexpr std::uint32_t kFillerOrderNumber = 0x00402017;

// TDicomDataset::Merge: values only into the elements the target has.
constexpr int kMergeTemplateOnly = 5;
constexpr int kMaxRows = 10000;

// The template filled with the order's values of its own attributes.
template <class TTemplate>
std::unique_ptr<TTemplate> FillTemplate(const TDicomDataset& order) {
  auto dataset = std::make_unique<TTemplate>();
  dataset->Merge(const_cast<TDicomDataset&>(order), kMergeTemplateOnly);
  return dataset;
}

// The element's first value; when it has none, `value` is set (the element
// added when missing) and returned.
std::string ValueOrSet(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  std::string current = FirstValue(element);
  if (!current.empty() || element == nullptr) return current;
  element->Clear();
  element->AddString(value);
  return value;
}

void ReplaceValue(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr) return;
  element->Clear();
  element->AddString(value);
}

void DateTimeIfEmpty(TDicomDataset& dataset, std::uint32_t tag, double now) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr || !FirstValue(element).empty()) return;
  element->Clear();
  element->AddDateTime(now);
}

void SetColumn(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

// Maps the dataset into the map's row and stores it without its empty
// elements; false when a value does not fit its column. Orders come from
// outside: a cut placer or accession number would no longer find its
// order, so a value too long fails the row rather than being cut.
bool FillRow(TSingleDatasetDBMap& map, TDicomDataset& dataset) {
  if (!map.FillFromDataset(dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) return false;
  dataset.RemoveEmptyElements();
  SetDatasetBlob(map.Row(), dataset);
  return true;
}

// The first ID pair of the order, for messages.
TDICOMPatID FirstPatientID(const TArrayOfPatientID& ids) { return ids.empty() ? TDICOMPatID{} : ids.front(); }

}  // namespace

std::mutex& WorklistOrderLock() {
  static std::mutex lock;
  return lock;
}

TBufferedEventLog* TWorklistDBWriter::Log() const { return services::detail::ResolveLog(log_, db_); }

void TWorklistDBWriter::Warning(const std::string& text) const {
  if (TBufferedEventLog* log = Log()) log->Warning("[WorklistBroker] " + platform::LogSafeText(text));
}

std::string TWorklistDBWriter::PlacerOrderNumber(const TDicomDataset& order) const {
  std::string placer = FirstValue(order, kPlacerOrderNumber);
  if (placer.empty()) Warning("Placer Order Number (0040,2016) is missing!");
  return placer;
}

TCreateWorklistStatus TWorklistDBWriter::CreateWorklist(const TDicomDataset& order,
                                                        const std::string& aeTitle,
                                                        const std::string& modality,
                                                        const std::string& inputID,
                                                        const std::string& ruleID) {
  TCreateWorklistStatus result = cwsUnknown;
  try {
    TDBInterface& db = *db_;
    TArrayOfPatientID ids;
    GetPatientIDs(order, ids);
    const TDICOMPatID first = FirstPatientID(ids);

    // Patient: the holds of its ID pairs keep a concurrent writer (another
    // rule's handler, a C-STORE, an admission) from creating it twice.
    std::string serverPatId;
    {
      std::vector<std::string> keys;
      for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
      TKeyHolds::THold hold = db.HoldKeys(keys);
      if (!ids.empty()) db.FindServerPatID(serverPatId, ids, true);
      if (serverPatId.empty()) {
        std::unique_ptr<TRISPatientDefDataset> patient = FillTemplate<TRISPatientDefDataset>(order);
        TPatientsDatasetDBMap map(db);
        const bool filled = FillRow(map, *patient);
        TArrayOfPatientID patientIds;
        GetPatientIDs(*patient, patientIds);
        if (!filled || !db.InsertDataset("Patients", map.Row())) {
          Warning(platform::FormatPercentS(
              "Unable to save data for Patient with ID: \"%s\" and issuer of ID: \"%s\".",
              {RowText(map.Row(), "dcm100020"), RowText(map.Row(), "dcm100021")}));
          return cwsFailed;
        }
        serverPatId = map.Row().GetItem(0).GetAsString();
        db.AddPatientIDs(serverPatId, patientIds);
      }
    }

    std::string placer = PlacerOrderNumber(order);
    const double now = platform::NowLocalDayCount();

    // Imaging service request.
    std::string accession;
    {
      std::lock_guard<std::mutex> lock(WorklistOrderLock());
      std::unique_ptr<TRepDataset> request;
      if (!placer.empty())
        request = db.SelectFirst("IMAGSERVREQU", {"SERVERPATID", "dcm402016"}, {serverPatId, placer});
      if (request) {
        accession = RowText(*request, "dcm080050");
      } else {
        std::unique_ptr<TRISImgServRequestDefDataset> dataset =
            FillTemplate<TRISImgServRequestDefDataset>(order);
        accession = ValueOrSet(*dataset, kAccessionNumber, NewShortUniqueID());
        ReplaceValue(*dataset, kFillerOrderNumber, NewShortUniqueID());
        DateTimeIfEmpty(*dataset, kIssueDate, now);
        DateTimeIfEmpty(*dataset, kIssueTime, now);
        const std::string own = FirstValue(*dataset, kPlacerOrderNumber);
        if (!own.empty()) placer = own;
        if (!placer.empty() &&
            db.RecordExists("IMAGSERVREQU", {"SERVERPATID", "dcm402016"}, {serverPatId, placer})) {
          Warning(platform::FormatPercentS(
              "Order with Placer Order Number \"%s\", Patient ID \"%s\" and Issuer of Patietn ID "
              "\"%s\" already "
              "exists.",
              {placer, first.PatientID, first.IssuerOfPatientID}));
          return cwsDuplicate;
        }
        TImgServReqDatasetDBMap map(db);
        const bool filled = FillRow(map, *dataset);
        SetColumn(map.Row(), "SERVERPATID", serverPatId);
        SetColumn(map.Row(), "InputDataID", inputID);
        SetColumn(map.Row(), "WorklistRuleID", ruleID);
        if (!filled || !db.InsertDataset("ImagServRequ", map.Row())) {
          Warning(platform::FormatPercentS(
              "Unable to save data for New Placer Order with Placer Order Number: \"%s\".",
              {FirstValue(*dataset, kPlacerOrderNumber)}));
          return cwsFailed;
        }
      }
    }

    // Requested procedure.
    std::string procedureId;
    std::string admissionId;
    std::unique_ptr<TRepDataset> procedure;
    if (!accession.empty()) procedure = db.SelectFirst("REQUESPROCED", {"dcm080050"}, {accession});
    if (procedure) {
      procedureId = RowText(*procedure, "dcm401001");
      admissionId = RowText(*procedure, "dcm380010");
    } else {
      std::unique_ptr<TRISRequestProcDefDataset> dataset = FillTemplate<TRISRequestProcDefDataset>(order);
      ValueOrSet(*dataset, kAccessionNumber, accession);
      procedureId = ValueOrSet(*dataset, kRequestedProcedureID, NewShortUniqueID());
      ValueOrSet(*dataset, kStudyInstanceUID, NewDicomUID());
      admissionId = ValueOrSet(*dataset, kAdmissionID, NewShortUniqueID());
      TReqProcedureDatasetDBMap map(db);
      if (!FillRow(map, *dataset) || !db.InsertDataset("requesproced", map.Row())) {
        Warning(platform::FormatPercentS(
            "Unable to save data for requested procedure with Patient ID: \"%s\" and issuer of ID: \"%s\".",
            {first.PatientID, first.IssuerOfPatientID}));
        return cwsFailed;
      }
    }

    // Scheduled procedure step: always a new one.
    {
      std::unique_ptr<TRISSchedProcStepDefDataset> dataset = FillTemplate<TRISSchedProcStepDefDataset>(order);
      ValueOrSet(*dataset, kRequestedProcedureID, procedureId);
      TDataElement* sequence = FindOrAdd(*dataset, kScheduledProcedureStepSequence);
      if (sequence != nullptr) {
        if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
        TDicomDataset& item = sequence->GetItem(0);
        ValueOrSet(item, kScheduledProcedureStepID, NewShortUniqueID());
        ReplaceValue(item, kScheduledStationAETitle, aeTitle);
        ReplaceValue(item, kModality, modality);
      }
      TSchProStepDatasetDBMap map(db);
      if (!FillRow(map, *dataset) || !db.InsertDataset("scheprocstep", map.Row())) {
        Warning(platform::FormatPercentS(
            "Unable to save data for scheduled procedure step with Patient ID: \"%s\" and issuer of "
            "ID: \"%s\".",
            {first.PatientID, first.IssuerOfPatientID}));
        return cwsFailed;
      }
      result = cwsSuccess;
    }

    // Visit, only when the order says anything about one.
    std::unique_ptr<TRISVisitDefDataset> visit = FillTemplate<TRISVisitDefDataset>(order);
    if (!visit->IsEmpty() &&
        !db.SelectFirst("VISIT", {"SERVERPATID", "dcm380010"}, {serverPatId, admissionId})) {
      ValueOrSet(*visit, kAdmissionID, admissionId);
      DateTimeIfEmpty(*visit, kAdmittingDate, now);
      DateTimeIfEmpty(*visit, kAdmittingTime, now);
      TVisitDatasetDBMap map(db);
      if (FillRow(map, *visit)) {
        SetColumn(map.Row(), "SERVERPATID", serverPatId);
        (void)db.InsertDataset("visit", map.Row());
      }
    }
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Error(std::string("[WorklistBroker] An exception occured. Message: ") + e.what());
  }
  return result;
}

void TWorklistDBWriter::DeleteOrder(const TDicomDataset& order, const std::string& ruleID) {
  const std::string placer = PlacerOrderNumber(order);
  if (placer.empty()) return;
  RemoveRequests("dcm402016", placer, ruleID);
}

void TWorklistDBWriter::DeleteWorklistOfInputData(const std::string& inputID) {
  if (inputID.empty()) return;
  RemoveRequests("InputDataID", inputID, {});
}

void TWorklistDBWriter::RemoveRequests(const std::string& column, const std::string& value,
                                       const std::string& ruleID) {
  TDBInterface& db = *db_;
  std::vector<std::string> columns{column};
  std::vector<std::string> values{value};
  if (!ruleID.empty()) {
    columns.push_back("WorklistRuleID");
    values.push_back(ruleID);
  }
  std::unique_ptr<TBaseDataList> requests = db.SelectWhere("IMAGSERVREQU", columns, values, kMaxRows);
  std::vector<std::string> visits;
  for (int r = 0; requests && r < requests->GetCount(); ++r) {
    const TBaseDataset& request = requests->GetItem(r);
    const std::string accession = RowText(request, "dcm080050");
    if (accession.empty()) continue;
    std::unique_ptr<TBaseDataList> procedures =
        db.SelectByField("REQUESPROCED", "dcm080050", accession, kMaxRows);
    for (int p = 0; procedures && p < procedures->GetCount(); ++p) {
      const TBaseDataset& procedure = procedures->GetItem(p);
      const std::string procedureId = RowText(procedure, "dcm401001");
      if (!procedureId.empty()) {
        std::unique_ptr<TBaseDataList> steps =
            db.SelectByField("SCHEPROCSTEP", "dcm401001", procedureId, kMaxRows);
        for (int s = 0; steps && s < steps->GetCount(); ++s)
          (void)db.DeleteDataset("SCHEPROCSTEP", RowText(steps->GetItem(s), "ID"));
      }
      const std::string admissionId = RowText(procedure, "dcm380010");
      if (!admissionId.empty()) {
        std::unique_ptr<TBaseDataList> rows = db.SelectByField("VISIT", "dcm380010", admissionId, kMaxRows);
        for (int v = 0; rows && v < rows->GetCount(); ++v) {
          const std::string id = RowText(rows->GetItem(v), "ID");
          if (std::find(visits.begin(), visits.end(), id) == visits.end()) visits.push_back(id);
        }
      }
      (void)db.DeleteDataset("REQUESPROCED", RowText(procedure, "ID"));
    }
    (void)db.DeleteDataset("IMAGSERVREQU", RowText(request, "ID"));
  }
  for (const std::string& id : visits) {
    std::unique_ptr<TRepDataset> visit = db.GetDatasetByID("VISIT", id);
    if (!visit) continue;
    const std::string admissionId = RowText(*visit, "dcm380010");
    if (admissionId.empty() || !db.RecordExists("REQUESPROCED", {"dcm380010"}, {admissionId}))
      (void)db.DeleteDataset("VISIT", id);
  }
}
