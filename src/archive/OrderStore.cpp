/*
 * Writes, cancels and removes imaging orders, which are spread over linked rows: request,
 * requested procedure, scheduled step and visit. Among themselves these rows are linked by
 * attribute values, not row IDs: the Accession Number joins procedure to request, the Requested
 * Procedure ID joins step to procedure, and the Admission ID joins visit to procedure. The writing
 * methods share one sequence: take a hold on the patients' keys, look up and check under it, queue
 * the changes in one write unit, then commit. The hold has to stay in scope until the commit is
 * done. Since links are plain values, an empty one must not be used for a look-up, which is why
 * many paths test for it first.
 */
#include "archive/OrderStore.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

using archive::detail::Column;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

namespace {

// TDicomDataset::Merge: values only into the elements the target has.
constexpr int kMergeTemplateOnly = 5;
// Row limit handed to the list look-ups here, so a count taken from their results is a count
// within this limit.
constexpr int kMaxRows = 10000;

// The template filled with the order's values of its own attributes.
template <class TTemplate>
std::unique_ptr<TTemplate> FillTemplate(const TDicomDataset& order) {
  // The new template object brings the elements of one row kind, and the merge mode fills just
  // those, so attributes of other levels stay out of the row. Merge takes its source as non-const,
  // hence the cast; AddOrder fills several templates from the same order and relies on the source
  // staying as it is.
  auto dataset = std::make_unique<TTemplate>();
  dataset->Merge(const_cast<TDicomDataset&>(order), kMergeTemplateOnly);
  return dataset;
}

// The element's first value; when it has none, `value` is set (the element
// added when missing) and returned.
std::string ValueOrSet(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  // The caller gets back the value that ended up in the dataset, so AddOrder can hand the same ID
  // on to the next row. With "A1" in the element, "A1" stays and is returned; with an empty
  // element, `value` is stored and returned. The default is computed before the call, so a
  // generated ID is simply dropped when it is not needed.
  TDataElement* element = FindOrAdd(dataset, tag);
  std::string current = FirstValue(element);
  if (!current.empty() || element == nullptr) return current;
  // An element can hold an empty first value; without Clear the new value would be added behind
  // it.
  element->Clear();
  element->AddString(value);
  return value;
}

// Unlike ValueOrSet this overwrites what the order brought, for values where the order must not
// win.
void ReplaceValue(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr) return;
  element->Clear();
  element->AddString(value);
}

// The callers pass the same `now` for a date element and its time element, so a pair filled here
// cannot fall on two sides of midnight. Each element is tested by itself: an order with a date but
// no time keeps its date and gets the current time.
void DateTimeIfEmpty(TDicomDataset& dataset, std::uint32_t tag, double now) {
  TDataElement* element = FindOrAdd(dataset, tag);
  if (element == nullptr || !FirstValue(element).empty()) return;
  element->Clear();
  element->AddDateTime(now);
}

// An empty value leaves the column as it is, and a row without such a column is passed over
// silently.
void SetColumnIfGiven(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (value.empty()) return;
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

// Maps the dataset into the map's row and keeps it, without its empty
// elements, in the row's dataset column; false when a value does not fit
// its column.
bool FillRow(TSingleDatasetDBMap& map, TDicomDataset& dataset) {
  // The order matters: the mapping sees the dataset with its empty elements, which are then
  // dropped before the dataset is stored in the row. Both the return value and the last state must
  // be good. On false the row has no dataset column from here and must not be queued.
  if (!map.FillFromDataset(dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) return false;
  dataset.RemoveEmptyElements();
  SetDatasetBlob(map.Row(), dataset);
  return true;
}

// Columns a record row keeps through an edit of its form: links set by
// others that the form does not show.
bool KeptThroughEdit(const std::string& column) {
  // Names are compared in lower case. "WorklistRuleID" gives true and is kept; "dcm402016" gives
  // false because attribute columns come from the form, and so do "ID" and "SERVERPATID", which
  // WriteFormRow sets itself.
  const std::string name = platform::LowerAscii(column);
  if (name.rfind("dcm", 0) == 0) return false;
  return name != "id" && name != "hash" && name != "lastupdate" && name != "dicomdataset" &&
         name != "serverpatid";
}

TNewOrderResult Result(TNewOrderResult::TOutcome outcome, TOrderRow row, const std::string& serverPatId) {
  TNewOrderResult result;
  result.Outcome = outcome;
  result.Row = row;
  result.ServerPatID = serverPatId;
  return result;
}

}  // namespace

// Builds the rows from the top down because each level supplies a key for the next: the request
// yields the Accession Number, the procedure yields the Requested Procedure ID and Admission ID,
// and step and visit use them. A row that does not fit ends the method before the commit, with the
// outcome naming that row; only the visit may fail without ending it. request.Order must not be
// null.
TNewOrderResult TOrderStore::AddOrder(const TNewOrder& request) {
  const TDicomDataset& order = *request.Order;
  TArrayOfPatientID ids;
  GetPatientIDs(order, ids);
  std::vector<std::string> keys;
  for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
  // A patient created here might be the one the storing path finds by
  // name and birth date.
  if (request.CreatePatient) {
    keys.push_back(
        PatientNameHoldKey(FirstValue(order, tags::PatientName), FirstValue(order, tags::PatientBirthDate)));
  }
  std::string serverPatId;
  // The look-up is passed into the hold, and its answer arrives in serverPatId; it stays empty
  // when the order has no patient ID or none is known. `hold` is declared before the unit, so it
  // is destroyed after it.
  TKeyHolds::THold hold = TPatientStore::Hold(
      db_, keys,
      [&] {
        std::string found;
        if (!ids.empty()) db_.FindServerPatID(found, ids, true);
        return found;
      },
      serverPatId);

  using TOutcome = TNewOrderResult::TOutcome;
  TWriteUnit unit = db_.WriteUnit();
  // The unit names the maps' rows until it is committed.
  std::vector<std::unique_ptr<TSingleDatasetDBMap>> maps;
  // The vector owns the maps through pointers, so when it grows only the pointers move. The rows
  // already queued in the unit keep their addresses.
  const auto newMap = [&](auto map) -> TSingleDatasetDBMap& {
    maps.push_back(std::move(map));
    return *maps.back();
  };

  // When the patient is unknown and none may be created, serverPatId stays empty and the order is
  // still written, with the SERVERPATID column left unset.
  if (serverPatId.empty() && request.CreatePatient) {
    std::unique_ptr<TRISPatientDefDataset> patient = FillTemplate<TRISPatientDefDataset>(order);
    TSingleDatasetDBMap& map = newMap(std::make_unique<TPatientsDatasetDBMap>(db_));
    if (!FillRow(map, *patient)) return Result(TOutcome::Invalid, TOrderRow::Patient, {});
    // The IDs are read from the filled patient dataset, not from the order, so that they match
    // what the patient row stores.
    TArrayOfPatientID patientIds;
    GetPatientIDs(*patient, patientIds);
    // The order's rows and the map rows name the patient before the unit
    // is written.
    serverPatId = db_.NewRowID();
    // Item 0 is the row's ID column, as UpdateRow also assumes.
    map.Row().GetItem(0).SetAsString(serverPatId);
    unit.Insert("Patients", map.Row());
    db_.AddPatientIDs(unit, serverPatId, patientIds);
  }

  const double now = platform::NowLocalDayCount();
  const std::string placer = FirstValue(order, tags::PlacerOrderNumberImagingServiceRequest);

  // Imaging service request.
  std::string accession;
  bool shared = false;
  // The same patient and placer number mean the same order. If "P7" is already stored for the
  // patient, the answer is Duplicate, or, with ShareExistingRequest, the stored request's
  // Accession Number is taken over and no request row is added. An order without a placer number
  // skips this test.
  if (!placer.empty()) {
    std::unique_ptr<TRepDataset> existing =
        db_.SelectFirst("IMAGSERVREQU", {"SERVERPATID", "dcm402016"}, {serverPatId, placer});
    if (existing && !request.ShareExistingRequest)
      return Result(TOutcome::Duplicate, TOrderRow::Request, serverPatId);
    if (existing) {
      accession = RowText(*existing, "dcm080050");
      shared = true;
    }
  }
  if (!shared) {
    std::unique_ptr<TRISImgServRequestDefDataset> dataset = FillTemplate<TRISImgServRequestDefDataset>(order);
    accession = ValueOrSet(*dataset, tags::AccessionNumber, NewShortUniqueID());
    // The filler number is newly made even if the order carries one, while an Accession Number in
    // the order is kept.
    ReplaceValue(*dataset, tags::FillerOrderNumberImagingServiceRequest, NewShortUniqueID());
    DateTimeIfEmpty(*dataset, tags::IssueDateOfImagingServiceRequest, now);
    DateTimeIfEmpty(*dataset, tags::IssueTimeOfImagingServiceRequest, now);
    TSingleDatasetDBMap& map = newMap(std::make_unique<TImgServReqDatasetDBMap>(db_));
    if (!FillRow(map, *dataset)) return Result(TOutcome::Invalid, TOrderRow::Request, serverPatId);
    // Set after the mapping, so these values stand whatever FillRow left in the columns.
    SetColumnIfGiven(map.Row(), "SERVERPATID", serverPatId);
    SetColumnIfGiven(map.Row(), "InputDataID", request.InputDataID);
    SetColumnIfGiven(map.Row(), "WorklistRuleID", request.WorklistRuleID);
    unit.Insert("ImagServRequ", map.Row());
  }

  // Requested procedure: a shared request's own, else a new one.
  std::string procedureId;
  std::string admissionId;
  std::unique_ptr<TRepDataset> procedure;
  // The test is on ShareExistingRequest, not on `shared`: a new request whose order brings its own
  // Accession Number can also join a procedure stored under that number. An empty number is left
  // out because it would match procedures that have none.
  if (request.ShareExistingRequest && !accession.empty())
    procedure = db_.SelectFirst("REQUESPROCED", {"dcm080050"}, {accession});
  if (procedure) {
    // No procedure row is added in this case; the stored one lends its IDs to the new step and the
    // visit.
    procedureId = RowText(*procedure, "dcm401001");
    admissionId = RowText(*procedure, "dcm380010");
  } else {
    std::unique_ptr<TRISRequestProcDefDataset> dataset = FillTemplate<TRISRequestProcDefDataset>(order);
    ValueOrSet(*dataset, tags::AccessionNumber, accession);
    procedureId = ValueOrSet(*dataset, tags::RequestedProcedureID, NewShortUniqueID());
    ValueOrSet(*dataset, tags::StudyInstanceUID, NewDicomUID());
    admissionId = ValueOrSet(*dataset, tags::AdmissionID, NewShortUniqueID());
    TSingleDatasetDBMap& map = newMap(std::make_unique<TReqProcedureDatasetDBMap>(db_));
    if (!FillRow(map, *dataset)) return Result(TOutcome::Invalid, TOrderRow::Procedure, serverPatId);
    unit.Insert("requesproced", map.Row());
  }

  // Scheduled procedure step: always a new one.
  {
    std::unique_ptr<TRISSchedProcStepDefDataset> dataset = FillTemplate<TRISSchedProcStepDefDataset>(order);
    ValueOrSet(*dataset, tags::RequestedProcedureID, procedureId);
    if (TDataElement* sequence = FindOrAdd(*dataset, tags::ScheduledProcedureStepSequence)) {
      // The step's own attributes sit in the first item of the sequence, so one must exist before
      // GetItem(0). Further items are left alone.
      if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
      TDicomDataset& item = sequence->GetItem(0);
      ValueOrSet(item, tags::ScheduledProcedureStepID, NewShortUniqueID());
      // Station and modality are optional in the request: when given they replace the order's
      // values, otherwise those remain.
      if (request.StationAETitle) ReplaceValue(item, tags::ScheduledStationAETitle, *request.StationAETitle);
      if (request.Modality) ReplaceValue(item, tags::Modality, *request.Modality);
    }
    TSingleDatasetDBMap& map = newMap(std::make_unique<TSchProStepDatasetDBMap>(db_));
    if (!FillRow(map, *dataset)) return Result(TOutcome::Invalid, TOrderRow::Step, serverPatId);
    unit.Insert("scheprocstep", map.Row());
  }

  // Visit, only when the order says anything about one and the patient has
  // none of this admission. A visit that does not fit its columns is left
  // out: the order stands without it.
  std::unique_ptr<TRISVisitDefDataset> visit = FillTemplate<TRISVisitDefDataset>(order);
  if (!visit->IsEmpty() &&
      !db_.SelectFirst("VISIT", {"SERVERPATID", "dcm380010"}, {serverPatId, admissionId})) {
    // These defaults come after the IsEmpty test on purpose. Filled in earlier, they would make
    // the visit non-empty and every order would bring one.
    ValueOrSet(*visit, tags::AdmissionID, admissionId);
    DateTimeIfEmpty(*visit, tags::AdmittingDate, now);
    DateTimeIfEmpty(*visit, tags::AdmittingTime, now);
    TSingleDatasetDBMap& map = newMap(std::make_unique<TVisitDatasetDBMap>(db_));
    if (FillRow(map, *visit)) {
      SetColumnIfGiven(map.Row(), "SERVERPATID", serverPatId);
      unit.Insert("visit", map.Row());
    }
  }

  // The patient, request, procedure, step and visit queued above are written together here.
  if (!unit.CommitLocally()) return Result(TOutcome::Failed, TOrderRow::None, serverPatId);
  return Result(TOutcome::Written, TOrderRow::None, serverPatId);
}

// Finishes all checks before it queues the first delete, so a refusal changes nothing. It goes on
// only when the order, its procedure and its step are each unambiguous; a missing procedure or
// step is no obstacle.
TOrderCancelResult TOrderStore::CancelOrder(const TDICOMPatID& patient,
                                            const std::string& placerOrderNumber) {
  TOrderCancelResult result;
  TKeyHolds::THold hold = TPatientStore::Hold(
      db_, {PatientHoldKey(patient)},
      [&] {
        std::string found;
        db_.GetServerPatID(found, patient.PatientID, patient.IssuerOfPatientID, true);
        return found;
      },
      result.ServerPatID);
  // Each exit returns the same result object, so the ServerPatID found under the hold goes back to
  // the caller with refusals too.
  const auto outcome = [&](TOrderCancelOutcome value) {
    result.Outcome = value;
    return result;
  };

  std::unique_ptr<TBaseDataList> orders = db_.SelectWhere("imagservrequ", {"SERVERPATID", "dcm402016"},
                                                          {result.ServerPatID, placerOrderNumber}, kMaxRows);
  // A null list counts as no rows. No match gives Unknown, one goes on, and two give SeveralOrders
  // because the placer number does not say which is meant.
  const int orderCount = orders ? orders->GetCount() : 0;
  if (orderCount == 0) return outcome(TOrderCancelOutcome::Unknown);
  if (orderCount > 1) return outcome(TOrderCancelOutcome::SeveralOrders);
  const std::string orderId = RowText(orders->GetItem(0), "id");
  const std::string accessionNumber = RowText(orders->GetItem(0), "dcm080050");

  // An order without Accession Number has no procedure of its own: the
  // look-up would match every procedure without one.
  std::unique_ptr<TBaseDataList> procedures =
      accessionNumber.empty() ? nullptr
                              : db_.SelectWhere("requesproced", {"dcm080050"}, {accessionNumber}, kMaxRows);
  const int procedureCount = procedures ? procedures->GetCount() : 0;
  if (procedureCount > 1) return outcome(TOrderCancelOutcome::SeveralProcedures);
  std::string procedureRowId;
  std::string stepRowId;
  if (procedureCount == 1) {
    const TBaseDataset& procedure = procedures->GetItem(0);
    procedureRowId = RowText(procedure, "id");
    const std::string procedureId = RowText(procedure, "dcm401001");
    const std::string studyUid = RowText(procedure, "dcm20000D");
    // Likewise a procedure without Study Instance UID would find any
    // performed step that names none.
    if (!studyUid.empty()) {
      std::unique_ptr<TRepDataset> performed = db_.SelectFirst("mpps", {"dcm400270_20000D"}, {studyUid});
      // Just the presence of a value in this column counts, not which value it is, so a performed
      // step that has ended blocks the cancelling too.
      if (performed && !RowText(*performed, "dcm400252").empty())
        return outcome(TOrderCancelOutcome::InProcess);
    }
    if (!procedureId.empty()) {
      std::unique_ptr<TBaseDataList> steps =
          db_.SelectWhere("scheprocstep", {"dcm401001"}, {procedureId}, kMaxRows);
      const int stepCount = steps ? steps->GetCount() : 0;
      if (stepCount > 1) return outcome(TOrderCancelOutcome::SeveralSteps);
      if (stepCount == 1) stepRowId = RowText(steps->GetItem(0), "id");
    }
  }

  // Step, procedure, order: the rows that point to another go first.
  TWriteUnit unit = db_.WriteUnit();
  if (!stepRowId.empty()) unit.Delete("scheprocstep", stepRowId);
  if (!procedureRowId.empty()) unit.Delete("requesproced", procedureRowId);
  // Visits are not touched here, unlike in RemoveOrders.
  unit.Delete("imagservrequ", orderId);
  return outcome(unit.CommitLocally() ? TOrderCancelOutcome::Cancelled : TOrderCancelOutcome::Failed);
}

// An empty number succeeds with nothing done; searched for, it would match requests that have no
// placer number. An empty ruleID means no restriction by rule.
bool TOrderStore::RemoveOrdersOfPlacer(const std::string& placerOrderNumber, const std::string& ruleID) {
  if (placerOrderNumber.empty()) return true;
  return RemoveOrders("dcm402016", placerOrderNumber, ruleID);
}

bool TOrderStore::RemoveOrdersOfInput(const std::string& inputID) {
  if (inputID.empty()) return true;
  return RemoveOrders("InputDataID", inputID, {});
}

// Works in two passes: the first queues requests, procedures and steps and gathers the visits they
// name, the second decides about those visits. The second needs the full set of removed
// procedures, so it cannot be folded into the first.
bool TOrderStore::RemoveOrders(const std::string& column, const std::string& value,
                               const std::string& ruleID) {
  std::vector<std::string> columns{column};
  std::vector<std::string> values{value};
  if (!ruleID.empty()) {
    columns.push_back("WorklistRuleID");
    values.push_back(ruleID);
  }
  // The requests are looked up under the row keys of their patients.
  std::unique_ptr<TBaseDataList> requests;
  // The search fills `requests` from inside the callback and replaces the list each time it runs,
  // so the loops below work on what was found last. Requests without a patient add no key but are
  // still processed.
  TKeyHolds::THold hold = HoldPatients([&] {
    requests = db_.SelectWhere("IMAGSERVREQU", columns, values, kMaxRows);
    std::set<std::string> patients;
    for (int r = 0; requests && r < requests->GetCount(); ++r) {
      const std::string serverPatId = RowText(requests->GetItem(r), "SERVERPATID");
      if (!serverPatId.empty()) patients.insert(serverPatId);
    }
    return patients;
  });

  TWriteUnit unit = db_.WriteUnit();
  // Queued deletes do not show in look-ups until the commit. Two requests with the same Accession
  // Number therefore find the same procedures, and this set keeps them from being queued twice.
  std::set<std::string> removedProcedures;
  std::vector<std::string> visits;
  for (int r = 0; requests && r < requests->GetCount(); ++r) {
    const TBaseDataset& request = requests->GetItem(r);
    const std::string accession = RowText(request, "dcm080050");
    // A request without Accession Number stays: without it, its procedures
    // cannot be told from any other's.
    if (accession.empty()) continue;
    DeleteProcedures(unit, accession, removedProcedures, &visits);
    unit.Delete("IMAGSERVREQU", RowText(request, "ID"));
  }
  // A visit goes when no procedure that stays names its admission.
  for (const std::string& id : visits) {
    std::unique_ptr<TRepDataset> visit = db_.GetDatasetByID("VISIT", id);
    if (!visit) continue;
    const std::string admissionId = RowText(*visit, "dcm380010");
    // The look-up still returns procedures already queued for deletion, so each is checked against
    // the removed set. If procedures 10 and 11 name the admission and both are removed, the visit
    // goes; if 11 stays, `named` becomes true and the visit stays.
    bool named = false;
    if (!admissionId.empty()) {
      std::unique_ptr<TBaseDataList> naming =
          db_.SelectByField("REQUESPROCED", "dcm380010", admissionId, kMaxRows);
      for (int p = 0; naming && p < naming->GetCount() && !named; ++p)
        named = removedProcedures.count(RowText(naming->GetItem(p), "ID")) == 0;
    }
    if (!named) unit.Delete("VISIT", id);
  }
  return unit.CommitLocally();
}

// Only queues the deletes; the caller commits the unit.
void TOrderStore::DeleteSteps(TWriteUnit& unit, const std::string& procedureId) {
  // An empty Requested Procedure ID would match every step without one.
  if (procedureId.empty()) return;
  std::unique_ptr<TBaseDataList> steps =
      db_.SelectByField("SCHEPROCSTEP", "dcm401001", procedureId, kMaxRows);
  for (int s = 0; steps && s < steps->GetCount(); ++s)
    unit.Delete("SCHEPROCSTEP", RowText(steps->GetItem(s), "ID"));
}

// Queues the procedures of one Accession Number, each after its steps. `removed` is read and
// extended, so one set can serve several calls. `visits` receives the row IDs of visits that may
// have lost their last procedure; null means the caller leaves visits alone. The caller commits.
void TOrderStore::DeleteProcedures(TWriteUnit& unit, const std::string& accessionNumber,
                                   std::set<std::string>& removed, std::vector<std::string>* visits) {
  if (accessionNumber.empty()) return;
  std::unique_ptr<TBaseDataList> procedures =
      db_.SelectByField("REQUESPROCED", "dcm080050", accessionNumber, kMaxRows);
  for (int p = 0; procedures && p < procedures->GetCount(); ++p) {
    const TBaseDataset& procedure = procedures->GetItem(p);
    const std::string procedureRowId = RowText(procedure, "ID");
    // insert reports false for an ID already in the set, which means its steps and visits were
    // handled before.
    if (!removed.insert(procedureRowId).second) continue;
    DeleteSteps(unit, RowText(procedure, "dcm401001"));
    const std::string admissionId = RowText(procedure, "dcm380010");
    if (visits != nullptr && !admissionId.empty()) {
      std::unique_ptr<TBaseDataList> rows = db_.SelectByField("VISIT", "dcm380010", admissionId, kMaxRows);
      for (int v = 0; rows && v < rows->GetCount(); ++v) {
        const std::string id = RowText(rows->GetItem(v), "ID");
        // Several procedures can name one admission; each visit is listed once so that it is
        // judged and deleted once.
        if (std::find(visits->begin(), visits->end(), id) == visits->end()) visits->push_back(id);
      }
    }
    unit.Delete("REQUESPROCED", procedureRowId);
  }
}

// Both values must match in the same row. Empty ones are refused, as they could match rows that
// merely lack the value.
bool TOrderStore::RequestOfPatient(const std::string& accessionNumber, const std::string& serverPatId) const {
  if (accessionNumber.empty() || serverPatId.empty()) return false;
  return db_.RecordExists("IMAGSERVREQU", {"dcm080050", "SERVERPATID"}, {accessionNumber, serverPatId});
}

bool TOrderStore::ProcedureOfPatient(const std::string& procedureId, const std::string& serverPatId) const {
  if (procedureId.empty() || serverPatId.empty()) return false;
  std::unique_ptr<TBaseDataList> rows = db_.SelectByField("REQUESPROCED", "dcm401001", procedureId, kMaxRows);
  // Several procedures can share a Requested Procedure ID, so it is enough that one of them leads
  // to a request of this patient.
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    if (RequestOfPatient(RowText(rows->GetItem(i), "dcm080050"), serverPatId)) return true;
  }
  return false;
}

TOrderWriteOutcome TOrderStore::AddFormRows(const TOrderFormRows& rows) {
  // As the storing path adds rows to a known patient: its row is held from
  // the check until the unit is committed, so that neither the patient
  // nor (through the removals, which hold it as well) a parent goes in
  // between.
  TKeyHolds::THold hold = db_.HoldKeys({PatientRowHoldKey(rows.ServerPatID)});
  // Only the topmost row given is checked against the database, since the rows below it hang on
  // rows of the same form that are not stored yet. A form with request and step needs just the
  // patient; a step alone needs a stored procedure of that patient.
  if (rows.Request != nullptr) {
    if (rows.ServerPatID.empty() || !db_.GetDatasetByID("PATIENTS", rows.ServerPatID))
      return TOrderWriteOutcome::Missing;
  } else if (rows.Procedure != nullptr) {
    if (!RequestOfPatient(RowText(*rows.Procedure, "dcm080050"), rows.ServerPatID))
      return TOrderWriteOutcome::Missing;
  } else if (rows.Step != nullptr) {
    if (!ProcedureOfPatient(RowText(*rows.Step, "dcm401001"), rows.ServerPatID))
      return TOrderWriteOutcome::Missing;
  }
  // All rows of one form or none: a request without its step is an order
  // no modality sees.
  TWriteUnit unit = db_.WriteUnit();
  if (rows.Request != nullptr) {
    // Only the request names the patient directly; procedure and step reach it through their keys.
    Column(*rows.Request, "SERVERPATID").SetAsString(rows.ServerPatID);
    unit.Insert("ImagServRequ", *rows.Request);
  }
  if (rows.Procedure != nullptr) unit.Insert("RequesProced", *rows.Procedure);
  if (rows.Step != nullptr) unit.Insert("ScheProcStep", *rows.Step);
  // A form without rows passes the checks and has nothing to commit.
  if (unit.Empty()) return TOrderWriteOutcome::Written;
  return unit.CommitLocally() ? TOrderWriteOutcome::Written : TOrderWriteOutcome::Failed;
}

// Stored decides the kind of write: null inserts a new row, otherwise the stored row is updated.
// The patient's existence is checked only for an insert.
TOrderWriteOutcome TOrderStore::WriteFormRow(const TRecordFormRow& record) {
  TRepDataset& row = *record.Row;
  TKeyHolds::THold hold = db_.HoldKeys({PatientRowHoldKey(record.ServerPatID)});
  if (record.Stored == nullptr && record.NamesPatient &&
      (record.ServerPatID.empty() || !db_.GetDatasetByID("PATIENTS", record.ServerPatID)))
    return TOrderWriteOutcome::Missing;
  if (record.NamesPatient && !record.ServerPatID.empty())
    Column(row, "SERVERPATID").SetAsString(record.ServerPatID);
  TWriteUnit unit = db_.WriteUnit();
  if (record.Stored != nullptr) {
    Column(row, "id").SetAsString(record.RowID);
    // The form's row does not carry the links set by others, so their column names are collected
    // from the stored row and handed to the update, which leaves them as stored.
    std::vector<std::string> kept;
    for (int i = 0; i < record.Stored->GetCount(); ++i) {
      const std::string column = record.Stored->GetItem(i).Name();
      if (KeptThroughEdit(column)) kept.push_back(platform::LowerAscii(column));
    }
    unit.Update(record.Table, row, kept);
  } else {
    unit.Insert(record.Table, row);
  }
  return unit.CommitLocally() ? TOrderWriteOutcome::Written : TOrderWriteOutcome::Failed;
}

// A row that is already gone counts as success, whereas DeleteRow answers false. For a request its
// procedures and steps go too, for a procedure its steps; rows of other tables are deleted alone.
bool TOrderStore::DeleteFormRow(const std::string& table, const std::string& id,
                                const std::string& serverPatId) {
  TKeyHolds::THold hold = db_.HoldKeys({PatientRowHoldKey(serverPatId)});
  std::unique_ptr<TRepDataset> row = id.empty() ? nullptr : db_.GetDatasetByID(table, id);
  if (!row) return true;
  // The rows that point to another go first.
  TWriteUnit unit = db_.WriteUnit();
  const std::string name = platform::UpperAscii(table);
  if (name == "IMAGSERVREQU") {
    std::set<std::string> removed;
    // Null for the visits: they stay when an order is deleted through its form.
    DeleteProcedures(unit, RowText(*row, "dcm080050"), removed, nullptr);
  } else if (name == "REQUESPROCED") {
    DeleteSteps(unit, RowText(*row, "dcm401001"));
  }
  unit.Delete(table, id);
  return unit.CommitLocally();
}

// Gives an order a placer number only if it has none. True can also mean that nothing was written
// because a number existed; the caller learns this from `kept`, which is otherwise left untouched.
bool TOrderStore::SetPlacerOrderNumber(const std::string& accessionNumber,
                                       const std::string& placerOrderNumber, std::string* kept) {
  if (accessionNumber.empty()) return false;
  std::unique_ptr<TRepDataset> request;
  TKeyHolds::THold hold = HoldPatients([&] {
    request = db_.SelectFirstByField("IMAGSERVREQU", "dcm080050", accessionNumber);
    return request ? PatientsOfRow("IMAGSERVREQU", *request) : std::set<std::string>{};
  });
  if (!request) return false;
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*request, "dicomdataset");
  // A row without a usable dataset starts from an empty one, which then holds just the new number.
  if (!dataset) dataset = std::make_unique<TDicomDataset>();
  // The column is asked first, then the stored dataset. Both are trimmed, so a number made up of
  // blanks counts as missing.
  std::string current(platform::Trim(RowText(*request, "dcm402016")));
  if (current.empty())
    current = platform::Trim(FirstValue(*dataset, tags::PlacerOrderNumberImagingServiceRequest));
  if (!current.empty()) {
    if (kept != nullptr) *kept = current;
    return true;
  }
  TDataElement* element = FindOrAdd(*dataset, tags::PlacerOrderNumberImagingServiceRequest);
  if (element == nullptr) return false;
  element->Clear();
  element->AddString(placerOrderNumber);
  // The found row itself is rewritten: only the attribute columns take the
  // dataset's values, so the broker and the pages still find the order.
  TImgServReqDatasetDBMap map(db_);
  if (!map.FillFromDataset(*dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) return false;
  const TRepDataset& filled = map.Row();
  for (int i = 0; i < filled.GetCount(); ++i) {
    const TRepDataItem& item = filled.GetItem(i);
    // Only columns the mapping has set are copied, so an attribute column for which the dataset
    // has nothing keeps its stored value, as do the ID, the patient link and the other columns
    // without the "dcm" prefix.
    if (item.IsSet() && platform::LowerAscii(item.Name()).starts_with("dcm"))
      archive::detail::CopyItem(*request, filled, item.Name());
  }
  // The dataset column is rewritten along with the attribute columns so that both carry the new
  // number.
  SetDatasetBlob(*request, *dataset);
  TWriteUnit unit = db_.WriteUnit();
  unit.Update("IMAGSERVREQU", *request);
  return unit.CommitLocally();
}

// Case does not matter. The visit table is not counted as an order table.
bool TOrderStore::IsOrderTable(std::string_view table) {
  const std::string name = platform::UpperAscii(table);
  return name == "IMAGSERVREQU" || name == "REQUESPROCED" || name == "SCHEPROCSTEP";
}

bool TOrderStore::InsertRow(std::string_view table, TRepDataset& row) {
  // The new row is not stored yet, so its patients are found through the parents it names.
  TKeyHolds::THold hold = HoldPatients([&] { return PatientsOfRow(table, row); });
  TWriteUnit unit = db_.WriteUnit();
  unit.Insert(table, row);
  return unit.CommitLocally();
}

bool TOrderStore::UpdateRow(std::string_view table, TRepDataset& row) {
  // The row may move to another parent: the patients it leaves are held
  // as well as those it joins.
  const std::string id = RowText(row, 0);
  TKeyHolds::THold hold = HoldPatients([&] {
    std::set<std::string> patients = PatientsOfRow(table, row);
    if (std::unique_ptr<TRepDataset> stored = id.empty() ? nullptr : db_.GetDatasetByID(table, id))
      patients.merge(PatientsOfRow(table, *stored));
    return patients;
  });
  TWriteUnit unit = db_.WriteUnit();
  unit.Update(table, row);
  return unit.CommitLocally();
}

// Deletes this one row and nothing that hangs on it, unlike DeleteFormRow.
bool TOrderStore::DeleteRow(std::string_view table, const std::string& id) {
  std::unique_ptr<TRepDataset> stored;
  TKeyHolds::THold hold = HoldPatients([&] {
    stored = id.empty() ? nullptr : db_.GetDatasetByID(table, id);
    return stored ? PatientsOfRow(table, *stored) : std::set<std::string>{};
  });
  // A unit passes over a row that is gone; a single delete refuses it.
  if (!stored) return false;
  TWriteUnit unit = db_.WriteUnit();
  unit.Delete(table, id);
  return unit.CommitLocally();
}

// Takes a search instead of a finished set because the patients become known only by reading rows.
// The search may run under HoldFound's control, so callers should let it replace their results,
// not add to them. The set drops duplicate keys.
TKeyHolds::THold TOrderStore::HoldPatients(const std::function<std::set<std::string>()>& find) {
  return TPatientStore::HoldFound(db_, [&] {
    std::set<std::string> keys;
    for (const std::string& serverPatId : find()) keys.insert(PatientRowHoldKey(serverPatId));
    return keys;
  });
}

// Climbs the links up to the patient: a step leads to procedures by Requested Procedure ID, these
// to requests by Accession Number, and those to SERVERPATID. More than one patient can come out,
// as several rows may share a value. A broken link or another table gives an empty set.
std::set<std::string> TOrderStore::PatientsOfRow(std::string_view table, const TBaseDataset& row) const {
  std::set<std::string> patients;
  const auto addPatientsOfRequests = [&](const std::string& accessionNumber) {
    // An empty Accession Number would match every request without one.
    if (accessionNumber.empty()) return;
    std::unique_ptr<TBaseDataList> requests =
        db_.SelectByField("IMAGSERVREQU", "dcm080050", accessionNumber, kMaxRows);
    for (int r = 0; requests && r < requests->GetCount(); ++r) {
      const std::string serverPatId = RowText(requests->GetItem(r), "SERVERPATID");
      if (!serverPatId.empty()) patients.insert(serverPatId);
    }
  };
  const std::string name = platform::UpperAscii(table);
  if (name == "IMAGSERVREQU") {
    const std::string serverPatId = RowText(row, "SERVERPATID");
    if (!serverPatId.empty()) patients.insert(serverPatId);
  } else if (name == "REQUESPROCED") {
    addPatientsOfRequests(RowText(row, "dcm080050"));
  } else if (name == "SCHEPROCSTEP") {
    const std::string procedureId = RowText(row, "dcm401001");
    if (procedureId.empty()) return patients;
    std::unique_ptr<TBaseDataList> procedures =
        db_.SelectByField("REQUESPROCED", "dcm401001", procedureId, kMaxRows);
    for (int p = 0; procedures && p < procedures->GetCount(); ++p)
      addPatientsOfRequests(RowText(procedures->GetItem(p), "dcm080050"));
  }
  return patients;
}
