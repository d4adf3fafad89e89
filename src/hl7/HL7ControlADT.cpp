// The ADT handlers: admission, cancellation, update and merge of patients
// and their visits.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/detail/HL7MessageHandlers.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"

using archive::detail::CopyItem;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

namespace {

// Mapping modes.
constexpr int kMapAdd = 0;
constexpr int kMapUpdate = 2;
// TDicomDataset::Merge: copy what the target lacks.
constexpr int kMergeAddMissing = 2;

// Sets the error text and logs it as a warning.
void Fail(std::string& errorText, std::string text) {
  errorText = std::move(text);
  GlobalLog().Warning("[HL7Control] " + platform::LogSafeText(errorText, platform::kLogTextLimit));
}

constexpr std::string_view kDuplicateText =
    "Patient with ID: \"%s\" and issuer of ID: \"%s\" already exists.";
constexpr std::string_view kUnknownPatientText =
    "Unable to find patient with id \"%s\" and issuer of id \"%s\".";
constexpr std::string_view kAdditionalDataText =
    "Additional information already available for patient: \"%s\".";
constexpr std::string_view kSelfMergeText =
    "Unable to merge the patient with id \"%s\" and issuer of id \"%s\" into itself: MRG-1 names the "
    "patient of PID-3.";
constexpr std::string_view kPatientFillFailed = "PatientUpdate: Failed to fill patients dataset.";
constexpr std::string_view kPatientUpdateFailed = "PatientUpdate: Failed to update patients dataset.";
constexpr std::string_view kVisitFillFailed = "PatientUpdate: Failed to fill visits dataset.";

// Tables whose rows belong to a patient through SERVERPATID, in the order
// the cancellation checks them.
const std::vector<std::string>& PatientDataTables() {
  static const std::vector<std::string> tables = {"study", "imagservrequ", "servicepisod",
                                                  "gppps", "gpsps",        "mpps"};
  return tables;
}

void SetUTF8(TDicomDataset& dataset) {
  TDataElement* element = dataset.FindElement(tags::SpecificCharacterSet);
  if (element == nullptr) element = dataset.AddNewElement(tags::SpecificCharacterSet);
  if (element == nullptr) return;
  element->Clear();
  element->AddString("ISO_IR 192");
}

void SetRowValue(TBaseDataset& row, std::string_view name, const std::string& value) {
  if (TRepDataItem* item = row.FindItem(name)) item->SetAsString(value);
}

std::unique_ptr<TDicomDataset> StoredDataset(const TBaseDataset& row) {
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(row, "dicomdataset");
  return dataset ? std::move(dataset) : std::make_unique<TDicomDataset>();
}

}  // namespace

// --- Routes ---------------------------------------------------------------------

void THL7ADTHandler::Register(THL7MessageRouter& router) {
  using TOperation =
      THL7MessageErrorCodes (THL7Control::*)(const THL7Message&, const THL7MessageContext&, std::string&);
  struct TEvent {
    const char* event;
    TOperation operation;
  };
  static const TEvent kEvents[] = {
      {"A01", &THL7Control::AdmitPatient},    {"A04", &THL7Control::AdmitPatient},
      {"A05", &THL7Control::AdmitPatient},    {"A11", &THL7Control::CancelAdmission},
      {"A38", &THL7Control::CancelAdmission}, {"A02", &THL7Control::UpdatePatient},
      {"A03", &THL7Control::UpdatePatient},   {"A06", &THL7Control::UpdatePatient},
      {"A07", &THL7Control::UpdatePatient},   {"A08", &THL7Control::UpdatePatient},
      {"A12", &THL7Control::UpdatePatient},   {"A40", &THL7Control::MergePatient},
  };
  for (const TEvent& e : kEvents) {
    router.Add("ADT", e.event,
               [this, operation = e.operation](const THL7Request& request, std::string& errorText) {
                 return (control_.*operation)(request.message, request.context, errorText);
               });
  }
  router.SetOtherEvents("ADT", [](const THL7Request& request, std::string& errorText) {
    errorText = "Unable to process event " + request.message.GetTriggerEvent() + ".";
    return mecUnsupportedEventCode;
  });
}

// --- Handlers -------------------------------------------------------------------

THL7MessageErrorCodes THL7Control::AdmitPatient(const THL7Message& message, const TMessageContext& context,
                                                std::string& errorText) {
  if (!CheckRequired(message, {"EVN", "PID", "PV1"}, {{100}, {106, 108, 111}, {132}}, errorText))
    return mecRequiredFieldMissing;

  TRISPatientDefDataset patient;
  SetUTF8(patient);
  (void)context.mapper->MapLoaded(message, patient, kMapAdd);
  TPatientsDatasetDBMap patientMap(*db_);
  (void)patientMap.FillFromDataset(patient);
  patient.RemoveEmptyElements();
  SetDatasetBlob(patientMap.Row(), patient);
  TArrayOfPatientID ids;
  GetPatientIDs(patient, ids);
  const std::string patientId = RowText(patientMap.Row(), "dcm100020");
  const std::string issuer = RowText(patientMap.Row(), "dcm100021");

  // The check and the writes run under the holds of the patient's ID
  // pairs, which every writer that creates patients takes: a resent
  // admission on another connection, or a C-STORE of the same patient,
  // waits and then finds the patient.
  std::vector<std::string> keys;
  for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
  TKeyHolds::THold hold = db_->HoldKeys(std::move(keys));

  if (db_->AnyPatientIDExists(ids)) {
    Fail(errorText, platform::FormatPercentS(kDuplicateText, {patientId, issuer}));
    return mecDuplicateKeyIdentifier;
  }
  TRISVisitDefDataset visit;
  SetUTF8(visit);
  (void)context.mapper->MapLoaded(message, visit, kMapAdd);
  TDataElement* admitted = visit.FindElement(tags::AdmittingDate);
  if (admitted == nullptr) admitted = visit.AddNewElement(tags::AdmittingDate);
  if (admitted != nullptr && admitted->GetValueCount() == 0)
    admitted->AddDateTime(std::floor(platform::NowLocalDayCount()));
  TVisitDatasetDBMap visitMap(*db_);
  (void)visitMap.FillFromDataset(visit);
  visit.RemoveEmptyElements();
  SetDatasetBlob(visitMap.Row(), visit);
  // The patient, its identifiers and its visit in one unit: without its
  // visit the admission did not happen, and the partner's resend must not
  // be refused as a duplicate.
  const std::string serverPatId =
      TPatientStore(*db_).InsertPatient(patientMap.Row(), ids, [&](TWriteUnit& unit, const std::string& id) {
        SetRowValue(visitMap.Row(), "serverpatid", id);
        unit.Insert("visit", visitMap.Row());
      });
  if (serverPatId.empty()) {
    Fail(errorText,
         platform::FormatPercentS("Unable to save data for Patient with ID: \"%s\" and issuer of ID: \"%s\".",
                                  {patientId, issuer}));
    return mecApplicationInternalError;
  }
  AddAccess(context, serverPatId, "admitpatient", atCreate);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::CancelAdmission(const THL7Message& message, const TMessageContext& context,
                                                   std::string& errorText) {
  if (!CheckRequired(message, {"EVN", "PID", "PV1"}, {{100}, {106, 108}, {132}}, errorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  GetMappedValues(message, *context.mapper, {tags::PatientID, tags::IssuerOfPatientID, tags::PatientName},
                  values);
  const std::string& patientId = values[0];
  const std::string& issuer = values[1];
  const std::string& patientName = values[2];
  if (patientId.empty()) {
    Fail(errorText, "No patient ID detected.");
    return mecApplicationInternalError;
  }

  // Checks and delete under the holds of the pair and of the patient row,
  // which a C-STORE adding a study to this patient takes as well. The
  // server patient ID is looked up again under the hold until it stands.
  std::string serverPatId;
  TKeyHolds::THold hold = TPatientStore::Hold(
      *db_, {PatientHoldKey({patientId, issuer})},
      [&] {
        std::string found;
        db_->GetServerPatID(found, patientId, issuer, true);
        return found;
      },
      serverPatId);
  // An unmapped pair has no patient: its data checks would test for rows
  // without any patient instead.
  if (serverPatId.empty()) {
    Fail(errorText, platform::FormatPercentS(kUnknownPatientText, {patientId, issuer}));
    return mecUnknownKeyIdentifier;
  }
  for (const std::string& table : PatientDataTables()) {
    if (db_->DatasetExists(table, {"SERVERPATID"}, {serverPatId})) {
      Fail(errorText, platform::FormatPercentS(kAdditionalDataText, {patientName}));
      return mecApplicationInternalError;
    }
  }

  TRISVisitDefDataset mapped;
  (void)context.mapper->MapLoaded(message, mapped, kMapAdd);
  std::unique_ptr<TBaseDataList> visits =
      db_->SelectWhere("visit", {"SERVERPATID"}, {serverPatId}, TDBInterface::kMaxRows);
  std::string visitId;
  const int visitCount = visits ? visits->GetCount() : 0;
  if (visitCount > 1) {
    Fail(errorText, platform::FormatPercentS(kAdditionalDataText, {patientName}));
    return mecApplicationInternalError;
  }
  if (visitCount == 1) {
    TDataElement* admission = mapped.FindElement(tags::AdmissionID);
    if (admission != nullptr && admission->GetValueCount() > 0) {
      const TBaseDataset& row = visits->GetItem(0);
      if (admission->GetString(0) != RowText(row, "dcm380010")) {
        Fail(errorText, platform::FormatPercentS(kAdditionalDataText, {patientName}));
        return mecApplicationInternalError;
      }
      visitId = RowText(row, "id");
    }
  }

  if (!db_->GetDatasetByID("patients", serverPatId)) {
    Fail(errorText, platform::FormatPercentS(kUnknownPatientText, {patientId, issuer}));
    return mecUnknownKeyIdentifier;
  }
  // The patient's identifiers and its visit go with it, in one unit: a
  // pair left mapped to a patient that no longer exists would refuse every
  // later admission.
  if (!TPatientStore(*db_).DeletePatient(serverPatId, [&](TWriteUnit& unit, const std::string&) {
        if (!visitId.empty()) unit.Delete("visit", visitId);
      })) {
    Fail(errorText,
         platform::FormatPercentS("Failed to delete patient with id \"%s\" and issuer of id \"%s\".",
                                  {patientId, issuer}));
    return mecApplicationInternalError;
  }
  AddAccess(context, serverPatId, "admitpatient", atDelete);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::UpdatePatient(const THL7Message& message, const TMessageContext& context,
                                                 std::string& errorText) {
  if (!CheckRequired(message, {"EVN", "PID", "PV1"}, {{100}, {106, 108}, {132}}, errorText))
    return mecRequiredFieldMissing;
  std::vector<std::string> values(3);
  GetMappedValues(message, *context.mapper, {tags::PatientID, tags::IssuerOfPatientID, tags::AdmissionID},
                  values);
  const std::string& patientId = values[0];
  const std::string& issuer = values[1];
  const std::string& admissionId = values[2];
  if (patientId.empty()) return mecApplicationInternalError;

  std::string serverPatId;
  db_->GetServerPatID(serverPatId, patientId, issuer, true);
  std::unique_ptr<TRepDataset> stored =
      serverPatId.empty() ? nullptr : db_->GetDatasetByID("patients", serverPatId);
  if (!stored) {
    Fail(errorText, platform::FormatPercentS(kUnknownPatientText, {patientId, issuer}));
    return mecUnknownKeyIdentifier;
  }

  TPatientsDatasetDBMap patientMap(*db_);
  for (const char* name : {"id", "hash", "lastupdate"}) CopyItem(patientMap.Row(), *stored, name);
  std::unique_ptr<TDicomDataset> patient = StoredDataset(*stored);
  (void)context.mapper->MapLoaded(message, *patient, kMapUpdate);
  if (!patientMap.FillFromDataset(*patient)) {
    Fail(errorText, std::string(kPatientFillFailed));
    return mecApplicationInternalError;
  }
  patient->RemoveEmptyElements();
  SetDatasetBlob(patientMap.Row(), *patient);
  TArrayOfPatientID ids;
  GetPatientIDs(*patient, ids);
  // A pair that names another patient would map to two patients, and
  // look-ups would pick either.
  for (const TDICOMPatID& id : ids) {
    std::string owner;
    db_->GetServerPatID(owner, id.PatientID, id.IssuerOfPatientID, true);
    if (!owner.empty() && owner != serverPatId) {
      Fail(errorText, platform::FormatPercentS(kDuplicateText, {id.PatientID, id.IssuerOfPatientID}));
      return mecDuplicateKeyIdentifier;
    }
  }
  // The visit the admission ID names, filled before anything is written:
  // the patient row, its new identifiers and the visit go in one unit, so
  // that a kill never leaves the patient changed and its visit not. A
  // visit that cannot be filled leaves the patient row updated alone.
  std::unique_ptr<TVisitDatasetDBMap> visitMap;
  bool visitFillFailed = false;
  std::unique_ptr<TRepDataset> storedVisit =
      admissionId.empty()
          ? nullptr
          : db_->SelectFirst("visit", {"SERVERPATID", "dcm380010"}, {serverPatId, admissionId});
  if (storedVisit) {
    visitMap = std::make_unique<TVisitDatasetDBMap>(*db_);
    for (int i = 0; i < 4 && i < storedVisit->GetCount(); ++i)
      CopyItem(visitMap->Row(), *storedVisit, storedVisit->GetItem(i).Name());
    std::unique_ptr<TDicomDataset> visit = StoredDataset(*storedVisit);
    (void)context.mapper->MapLoaded(message, *visit, kMapUpdate);
    if (visitMap->FillFromDataset(*visit)) {
      SetDatasetBlob(visitMap->Row(), *visit);
    } else {
      visitMap.reset();
      visitFillFailed = true;
    }
  }
  TPatientStore::TMoreRows withVisit;
  if (visitMap)
    withVisit = [&](TWriteUnit& unit, const std::string&) { unit.Update("visit", visitMap->Row()); };
  if (!TPatientStore(*db_).UpdatePatient(patientMap.Row(), ids, false, withVisit)) {
    // The unit wrote neither the patient nor its visit.
    Fail(errorText, std::string(kPatientUpdateFailed));
    return mecApplicationInternalError;
  }
  AddAccess(context, serverPatId, "patientupdatepat", atWrite);
  if (visitFillFailed) {
    Fail(errorText, std::string(kVisitFillFailed));
    return mecApplicationInternalError;
  }
  if (visitMap) AddAccess(context, serverPatId, "patientupdatevisit", atWrite);
  return mecMessageAccepted;
}

THL7MessageErrorCodes THL7Control::MergePatient(const THL7Message& message, const TMessageContext& context,
                                                std::string& errorText) {
  if (!CheckRequired(message, {"EVN", "PID", "MRG", "PV1"}, {{100}, {106, 108}, {211}, {132}}, errorText))
    return mecRequiredFieldMissing;

  std::string priorId;
  std::string priorIssuer;
  if (const TCommonHL7FieldElement* mrg1 = message.FindElement(211, false)) {
    if (const THL7Field* repetition = mrg1->GetRepetition(0)) {
      if (const THL7Component* first = repetition->GetComponent(0)) priorId = first->GetText();
      const THL7Component* authority =
          repetition->ComponentCount() >= 4 ? repetition->GetComponent(3) : nullptr;
      if (authority != nullptr && authority->SubComponentCount() > 0)
        priorIssuer = authority->GetSubComponent(0);
    }
  }
  if (priorId.empty()) {
    Fail(errorText, "No merge patient ID found.");
    return mecApplicationInternalError;
  }
  std::vector<std::string> values(2);
  GetMappedValues(message, *context.mapper, {tags::PatientID, tags::IssuerOfPatientID}, values);
  const std::string& patientId = values[0];
  const std::string& issuer = values[1];
  // A patient merged into itself is a sender's mistake: accepting it would
  // claim a merge that did nothing, and admitting it would make a patient
  // the partner never meant to register.
  if (!patientId.empty() && patientId == priorId && issuer == priorIssuer) {
    Fail(errorText, platform::FormatPercentS(kSelfMergeText, {patientId, issuer}));
    return mecApplicationInternalError;
  }
  if (!db_->PatientIDExists(priorId, priorIssuer)) return AdmitPatient(message, context, errorText);

  if (patientId.empty()) {
    Fail(errorText, "No patient ID found.");
    return mecApplicationInternalError;
  }

  // Both patients are held as the storing path holds a patient it files a
  // new study under: their ID pairs and their rows, looked up again until
  // the rows found are the rows held. A study stored meanwhile for the
  // prior patient waits, and then finds the survivor; none can be filed
  // under the prior row after its studies were moved.
  std::string priorServerPatId;
  std::string serverPatId;
  TKeyHolds::THold hold;
  for (;;) {
    std::string priorFound;
    std::string survivorFound;
    db_->GetServerPatID(priorFound, priorId, priorIssuer, true);
    db_->GetServerPatID(survivorFound, patientId, issuer, true);
    if (!hold.Empty() && priorFound == priorServerPatId && survivorFound == serverPatId) break;
    hold.Reset();
    priorServerPatId = std::move(priorFound);
    serverPatId = std::move(survivorFound);
    std::vector<std::string> keys{PatientHoldKey({priorId, priorIssuer}),
                                  PatientHoldKey({patientId, issuer})};
    for (const std::string* row : {&priorServerPatId, &serverPatId}) {
      if (!row->empty()) keys.push_back(PatientRowHoldKey(*row));
    }
    hold = db_->HoldKeys(std::move(keys));
  }
  std::unique_ptr<TRepDataset> priorRow =
      priorServerPatId.empty() ? nullptr : db_->GetDatasetByID("patients", priorServerPatId);
  std::unique_ptr<TRepDataset> survivor =
      serverPatId.empty() ? nullptr : db_->GetDatasetByID("patients", serverPatId);
  if (!survivor) {
    Fail(errorText, platform::FormatPercentS(kUnknownPatientText, {patientId, issuer}));
    return mecUnknownKeyIdentifier;
  }
  // Both pairs already name one patient: nothing to merge, and deleting
  // the prior patient would delete the survivor. A merge sent again may
  // follow one that an older release left with the survivor's counts
  // behind its rows: they are counted anew, under the hold of its row.
  if (priorServerPatId == serverPatId) {
    TPatientStore(*db_).RecountHeld(serverPatId);
    return mecMessageAccepted;
  }

  TPatientsDatasetDBMap patientMap(*db_);
  for (const char* name : {"id", "hash", "lastupdate"}) CopyItem(patientMap.Row(), *survivor, name);
  std::unique_ptr<TDicomDataset> prior =
      priorRow ? StoredDataset(*priorRow) : std::make_unique<TDicomDataset>();
  std::unique_ptr<TDicomDataset> merged = StoredDataset(*survivor);
  merged->Merge(*prior, kMergeAddMissing);
  AddOtherPatientIDs(*merged, *prior);
  // The prior patient is found by every identifier of its map, which its
  // record may not hold (a patient made by an invitation has its ID in the
  // map alone): the survivor takes them all, or the prior IDs would find
  // no one once the prior's map rows go. In value order, so that the
  // record does not follow the engine's row order.
  TArrayOfPatientID priorIds;
  if (!priorServerPatId.empty()) db_->GetMappedPatientIDs(priorIds, priorServerPatId);
  std::sort(priorIds.begin(), priorIds.end(), [](const TDICOMPatID& a, const TDICOMPatID& b) {
    return std::tie(a.PatientID, a.IssuerOfPatientID) < std::tie(b.PatientID, b.IssuerOfPatientID);
  });
  for (const TDICOMPatID& id : priorIds) {
    TDicomDataset holder;
    holder.AddNewElement(tags::PatientID)->AddString(id.PatientID);
    if (!id.IssuerOfPatientID.empty())
      holder.AddNewElement(tags::IssuerOfPatientID)->AddString(id.IssuerOfPatientID);
    AddOtherPatientIDs(*merged, holder);
  }
  TArrayOfPatientID ids;
  GetPatientIDs(*merged, ids);
  if (!patientMap.FillFromDataset(*merged)) {
    Fail(errorText, std::string(kPatientFillFailed));
    return mecApplicationInternalError;
  }
  SetDatasetBlob(patientMap.Row(), *merged);
  // The prior patient's rows move to the survivor, its identifiers are
  // replaced by the survivor's, and it goes, in one unit with the
  // survivor's row: a merge that fails leaves both as they were, and is
  // done whole when the partner resends it. The moved studies fire no
  // counting trigger: the store counts the survivor anew.
  TPatientStore::TMerge merge;
  merge.Into = serverPatId;
  merge.From = priorServerPatId;
  merge.IntoRow = &patientMap.Row();
  merge.IntoIDs = ids;
  merge.Tables = TPatientStore::ReferenceTables();
  merge.Maps = TPatientStore::TMapMove::Replace;
  if (!TPatientStore(*db_).MergePatients(merge)) {
    Fail(errorText, std::string(kPatientUpdateFailed));
    return mecApplicationInternalError;
  }
  AddAccess(context, serverPatId, "patientmerge", atWrite);
  return mecMessageAccepted;
}
