// The REST "ris" module's own commands: RIS rows written and read as DICOM
// datasets.
#include <algorithm>
#include <string>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "archive/PatientStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "rest/RESTModulePages.h"
#include "rest/detail/DicomBody.h"

namespace {

constexpr std::string_view kLogTag = "[REST] ";
constexpr std::string_view kServerPatID = "SERVERPATID";
constexpr std::string_view kDatasetColumn = "dicomdataset";

using archive::detail::CopyItem;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;
using platform::LowerAscii;

// A missing element and one without values both give an empty text, so callers need not tell them
// apart. The const_cast is there only to call GetString on a const element.
std::string FirstText(const TDataElement* element) {
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return std::string(platform::Trim(const_cast<TDataElement*>(element)->GetString(0)));
}

TDataElement* TakeOrAdd(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr ? element : dataset.AddNewElement(tag);
}

// An element without values has no index 0 to overwrite, so the value is added instead. Further
// values of the element stay as they are.
void SetFirst(TDataElement& element, const std::string& value) {
  if (element.GetValueCount() == 0) {
    element.AddString(value);
  } else {
    element.SetString(0, value);
  }
}

bool NamesColumn(const std::vector<std::string>& names, std::string_view column) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return platform::SameTextAscii(name, column); });
}

std::string StatusIsNot(std::string_view value) {
  return "DICOM data element 00400252 has not the required value " + std::string(value) + ".";
}

}  // namespace

const TPageCommands* TRisRESTHtmlObject::CommandTable() const {
  using P = TRisRESTHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost | kPut | kDelete, "db", "", RunMember<&P::DispatchTableRequest>, ""},
      {kEveryMethod, kAnySegment, "", RunMember<&P::RunTableCommand>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// Sets TableName, TableDescription and ID, which the three handlers read, and then chooses by
// method and path. PUT on "visit" inserts, PUT on "visit/12" updates row 12 and GET on "visit/12"
// reads it. GET without an id, POST with one and every DELETE are answered as unknown commands.
int TRisRESTHtmlObject::RunTableCommand(const std::string& command) {
  const TTableRESTInfo* info = Registry != nullptr ? FindTableRESTInfo(*Registry, command) : nullptr;
  if (info == nullptr) return AnswerUnknownCommand(command);
  // The name keeps its letter case: only the lower-case names get the
  // insert preparations.
  TableName = command;
  TableDescription = info;
  // Identifiers such as "12345\HOSP" are taken as they are written.
  ID = Path;
  if (Request().Method == "GET" && !ID.empty()) {
    GetDicom();
  } else if ((Request().Method == "POST" || Request().Method == "PUT") && ID.empty()) {
    InsertDicom();
  } else if (Request().Method == "PUT") {
    SetDicom();
  } else {
    return AnswerUnknownCommand(command);
  }
  return 1;
}

// The names match the rows of RisRESTRegistry. A table added there without a line here can still
// be read, but inserting and updating it are answered with 501.
std::unique_ptr<TSingleDatasetDBMap> TRisRESTHtmlObject::CreateDatasetMap() const {
  const std::string table = LowerAscii(TableName);
  if (table == "patients") return std::make_unique<TPatientsDatasetDBMap>(*Request().DB);
  if (table == "imagservrequ") return std::make_unique<TImgServReqDatasetDBMap>(*Request().DB);
  if (table == "mpps") return std::make_unique<TMPPSDatasetDBMap>(*Request().DB);
  if (table == "requesproced") return std::make_unique<TReqProcedureDatasetDBMap>(*Request().DB);
  if (table == "scheprocstep") return std::make_unique<TSchProStepDatasetDBMap>(*Request().DB);
  if (table == "serviceprsod") return std::make_unique<TServiceEpisodeDatasetDBMap>(*Request().DB);
  if (table == "visit") return std::make_unique<TVisitDatasetDBMap>(*Request().DB);
  if (table == "gpsps") return std::make_unique<TGenPurSchedDatasetDBMap>(*Request().DB);
  if (table == "gppps") return std::make_unique<TGenPurPerformedDatasetDBMap>(*Request().DB);
  return nullptr;
}

TDataElement* TRisRESTHtmlObject::FindColumnElement(const TDicomDataset& dataset, const std::string& column) {
  const std::string path = DBColumnNameToTagPath(column);
  const std::size_t sep = path.find('_');
  // Without an underscore sep is npos and substr returns the whole path, so a plain column is
  // looked up directly. For "dcm400100_400009" this finds the sequence (0040,0100), and the code
  // below looks for (0040,0009) in its first item.
  TDataElement* element = dataset.FindElement(TagTextToTag(path.substr(0, sep)));
  if (element == nullptr || sep == std::string::npos) return element;
  // A member of a sequence lives in its first item; without an item it is
  // missing.
  if (element->GetValueRep() != VR_SQ || element->GetValueCount() == 0) return nullptr;
  return element->GetItem(0).FindElement(TagTextToTag(path.substr(sep + 1)));
}

std::string TRisRESTHtmlObject::GetIDValue(const TDicomDataset& dataset) const {
  if (TableDescription == nullptr) return {};
  return FirstText(FindColumnElement(dataset, TableDescription->IdField));
}

// The result is true when the requirement is met, not when there is one. With a count of 0 it is
// false for "visit" and true for "mpps", which may be stored without a patient.
bool TRisRESTHtmlObject::PatientIDsRequired(std::size_t count) const {
  if (count > 0) return true;
  const std::string table = LowerAscii(TableName);
  return table != "patients" && table != "imagservrequ" && table != "serviceprsod" && table != "visit";
}

// Has to run before the empty elements are removed, as it treats an element without values like a
// missing one. For a performed step it only sets a flag, because the patient has not been looked
// up yet; InsertDicom fills the name later.
void TRisRESTHtmlObject::PrepareDicomInsert(TDicomDataset& dataset) {
  if (TableName == "imagservrequ") {
    TDataElement* filler = TakeOrAdd(dataset, tags::FillerOrderNumberImagingServiceRequest);
    // A number sent by the client is kept; only an element without values gets a new one.
    if (filler != nullptr && filler->GetValueCount() == 0) filler->AddString(NewShortUniqueID());
  } else if (TableName == "mpps") {
    TDataElement* name = TakeOrAdd(dataset, tags::PatientName);
    if (name != nullptr && name->GetValueCount() == 0) FillPatientName = true;
  }
}

void TRisRESTHtmlObject::SetPatientNameFromPatient(TDicomDataset& dataset, const std::string& serverPatId) {
  std::unique_ptr<TRepDataset> patient = Request().DB->GetDatasetByID("patients", serverPatId);
  if (!patient) return;
  // Takes the element or adds it again, since the empty one from PrepareDicomInsert may have been
  // removed in the meantime.
  if (TDataElement* name = TakeOrAdd(dataset, tags::PatientName))
    SetFirst(*name, RowText(*patient, "dcm100010"));
}

void TRisRESTHtmlObject::PrepareInsert(TRepDataset& row) {
  if (!platform::SameTextAscii(row.TableName(), "imagservrequ")) return;
  TRepDataItem* filler = row.FindItem("dcm402017");
  // A number that is already set stays, and so does the stored dataset that belongs to it.
  if (filler == nullptr || filler->IsSet()) return;
  const std::string value = NewShortUniqueID();
  filler->SetAsString(value);
  // The stored dataset answers worklist queries: it carries the number
  // too.
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(row, kDatasetColumn);
  if (!dataset) return;
  if (TDataElement* element = TakeOrAdd(*dataset, tags::FillerOrderNumberImagingServiceRequest)) {
    SetFirst(*element, value);
    // The dataset was decoded from the row, so the change has to be written back or the row would
    // keep the old bytes.
    SetDatasetBlob(row, *dataset);
  }
}

bool TRisRESTHtmlObject::CheckRequiredDicomValues(const TDicomDataset& dataset, bool isUpdate) {
  const std::string table = LowerAscii(TableName);
  // A copy, because the names are edited below and the registry is shared by all requests.
  std::vector<std::string> names = TableDescription->RequiredFields;
  if (table == "patients") {
    // A patient's identifiers are checked through PatientIDsRequired instead, and its id field
    // "id" names no DICOM attribute. For the other tables the id field is checked first:
    // "requesproced" gives dcm401001, dcm080050 and dcm20000d.
    std::erase(names, "dcm100020");
  } else {
    names.insert(names.begin(), TableDescription->IdField);
  }
  // SERVERPATID is a database column that no dataset carries; SetRowPatient sees to it.
  std::erase_if(names, [](const std::string& name) { return platform::SameTextAscii(name, kServerPatID); });
  for (const std::string& name : names) {
    const TDataElement* element = FindColumnElement(dataset, name);
    if (element == nullptr) {
      AnswerError(fcMissingValues, htPreconditionFailed, "DICOM data element " + name + " not found.");
      return false;
    }
    if (element->GetValueCount() == 0) {
      AnswerError(fcMissingValues, htPreconditionFailed, "DICOM data element " + name + " has no value.");
      return false;
    }
  }
  // A new step has to begin as "IN PROGRESS", in any letter case. An update may bring another
  // status, which is how a step is ended, and from then on CheckStoredMPPSStatus refuses further
  // updates.
  if (table == "mpps" && !isUpdate) {
    const std::string_view inProgress = MPPSStatusNames[mppsInProgress];
    const TDataElement* status = dataset.FindElement(tags::PerformedProcedureStepStatus);
    if (status == nullptr) {
      AnswerError(fcMissingValues, htPreconditionFailed, "DICOM data element 00400252 not found.");
      return false;
    }
    if (status->GetValueCount() == 0) {
      AnswerError(fcMissingValues, htPreconditionFailed, "DICOM data element 00400252 has no value.");
      return false;
    }
    if (platform::UpperAscii(FirstText(status)) != inProgress) {
      AnswerError(fcInavlidValue, htPreconditionFailed, StatusIsNot(inProgress));
      return false;
    }
  }
  return true;
}

// A table without the column passes untouched. With an empty ID the outcome depends on the
// registry: "visit" lists SERVERPATID as required and is refused with 412, while a table that has
// the column but does not require it keeps whatever the row holds.
bool TRisRESTHtmlObject::SetRowPatient(TRepDataset& row, const std::string& serverPatId) {
  if (TRepDataItem* column = row.FindItem(kServerPatID)) {
    if (!serverPatId.empty()) {
      column->SetAsString(serverPatId);
    } else if (NamesColumn(TableDescription->RequiredFields, kServerPatID)) {
      AnswerError(fcParameterError, htPreconditionFailed, "");
      return false;
    }
  }
  return true;
}

bool TRisRESTHtmlObject::CheckStoredMPPSStatus(const TDicomDataset& stored) {
  if (LowerAscii(TableName) != "mpps") return true;
  const std::string value = FirstText(stored.FindElement(tags::PerformedProcedureStepStatus));
  // An empty status counts as still open, so a row without a stored dataset can be updated too.
  if (value.empty() || platform::UpperAscii(value) == MPPSStatusNames[mppsInProgress]) return true;
  AnswerError(fcInavlidValue, htPreconditionFailed, "Existing DICOM dataset status is :" + value + ".");
  return false;
}

void TRisRESTHtmlObject::InsertDicom() {
  BeginAnswer(htNotFound);
  std::unique_ptr<TFileDicomDataset> dataset = rest::detail::ReadDicomBody(*this);
  if (!dataset) return;
  try {
    PrepareDicomInsert(*dataset);
    TArrayOfPatientID patientIds;
    GetPatientIDs(*dataset, patientIds);
    std::string serverPatId;
    // The server patient ID stays empty when no patient matches. For "patients" that is the wanted
    // case, as a match means the patient exists already.
    if (!patientIds.empty()) Request().DB->FindServerPatID(serverPatId, patientIds, true);
    // An attribute sent without a value is dropped here, so the check of the required values
    // treats it as not found.
    dataset->RemoveEmptyElements();
    // Converted before the map reads it and before it is stored, so that the columns and the
    // stored dataset hold the same text.
    ConvertDatasetToUTF8(*dataset);
    std::unique_ptr<TSingleDatasetDBMap> map = CreateDatasetMap();
    if (!map) {
      AnswerError(fcNotImplemented, htNotImplemented, "");
      return;
    }
    if (!CheckRequiredDicomValues(*dataset, false)) return;
    // Done before FillFromDataset and SetDatasetBlob, so that both the name column and the stored
    // dataset receive the patient's name. Without a known patient the name stays missing.
    if (FillPatientName && !serverPatId.empty()) SetPatientNameFromPatient(*dataset, serverPatId);
    if (!map->FillFromDataset(*dataset)) {
      AnswerError(fcDBAddError, htInternalServerError, map->ErrorText());
      GlobalLog().Warning(std::string(kLogTag) + "RIS insert: Failed to fill dataset. Message:" +
                          platform::LogSafeText(map->ErrorText(), platform::kLogTextLimit));
      return;
    }
    TRepDataset& row = map->Row();
    SetDatasetBlob(row, *dataset);
    std::string id = GetIDValue(*dataset);
    if (!PatientIDsRequired(patientIds.size())) {
      AnswerError(fcNotImplemented, htNotImplemented, "");
      return;
    }
    if (!SetRowPatient(row, serverPatId)) return;
    const bool patients = LowerAscii(TableName) == "patients";
    // A patient is looked up again under the holds of its pairs, which
    // every writer of patients takes, and written with its identifiers in
    // one unit.
    TKeyHolds::THold hold;
    if (patients) {
      std::vector<std::string> keys;
      for (const TDICOMPatID& pair : patientIds) keys.push_back(PatientHoldKey(pair));
      hold = TPatientStore::Hold(
          *Request().DB, keys,
          [&] {
            std::string found;
            if (!patientIds.empty()) Request().DB->FindServerPatID(found, patientIds, true);
            return found;
          },
          serverPatId);
    }
    // A second row of one identifier would make the reads by it, and the
    // updates, pick either; a patient is known by its identifiers.
    const bool exists =
        patients ? !serverPatId.empty() : GetRowByID(TableName, TableDescription->IdField, id) != nullptr;
    // Posting a visit whose dcm380010 is already in the table ends here with 409. A patient ends
    // here when the lookup found a server patient ID for its identifiers.
    if (exists) {
      AnswerError(fcDuplicatedID, htConflict, "Dataset already exists.");
      return;
    }
    bool inserted = false;
    if (patients) {
      // The row's id comes from the store, not from the dataset, and an empty one means that the
      // insert failed. It is also the server patient ID for the access log.
      id = TPatientStore(*Request().DB).InsertPatient(row, patientIds);
      serverPatId = id;
      inserted = !id.empty();
    } else if (TOrderStore::IsOrderTable(map->TableName())) {
      inserted = TOrderStore(*Request().DB).InsertRow(map->TableName(), row);
    } else {
      // not an order or patient table: both went to their stores above
      inserted = Request().DB->InsertDataset(map->TableName(), row);
    }
    if (!inserted) {
      AnswerError(fcDBAddError, htInternalServerError, "");
      return;
    }
    // The row is written, so other writers need not wait for the answer and the log entry.
    hold.Reset();
    AnswerOkWithID(id, htCreated);
    LogAccess("", serverPatId, "restris", map->TableName(), atCreate);
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the client gets the failure code without a
    // message.
    GlobalLog().Warning(std::string(kLogTag) + "RIS insert failed. Message: " + e.what());
    AnswerError(fcDBAddError, htInternalServerError, "");
  }
}

void TRisRESTHtmlObject::SetDicom() {
  BeginAnswer(htNotFound);
  std::unique_ptr<TFileDicomDataset> dataset = rest::detail::ReadDicomBody(*this);
  if (!dataset) return;
  try {
    dataset->RemoveEmptyElements();
    ConvertDatasetToUTF8(*dataset);
    std::unique_ptr<TSingleDatasetDBMap> map = CreateDatasetMap();
    if (!map) {
      AnswerError(fcNotImplemented, htNotImplemented, "");
      return;
    }
    std::unique_ptr<TRepDataset> existing = GetRowByID(TableName, TableDescription->IdField, ID);
    // An id that matches no row is refused with 412 and creates nothing; new rows come only from a
    // path without an id.
    if (!existing) {
      AnswerError(fcDicomProcessError, htPreconditionFailed, "");
      return;
    }
    // The update writes every column: the row keeps its identity, stamps
    // and the columns no attribute fills (links to the worklist rule and
    // input that made it), and the merged dataset refills the rest.
    TRepDataset& row = map->Row();
    for (int i = 0; i < row.GetCount(); ++i) {
      const std::string name = row.GetItem(i).Name();
      // The dataset column is left out because the merged dataset is written into it further down.
      if (!platform::SameTextAscii(name, kDatasetColumn)) CopyItem(row, *existing, name);
    }
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*existing, kDatasetColumn);
    // A row without a readable dataset starts from an empty one, so the posted attributes become
    // the whole of it.
    if (!stored) stored = std::make_unique<TDicomDataset>();
    // The required values are looked for in the posted dataset, not in the merged one, so an
    // update has to repeat them even if they do not change. The status check needs the stored
    // dataset as it was, and so has to come before the merge.
    if (!CheckRequiredDicomValues(*dataset, true) || !CheckStoredMPPSStatus(*stored)) return;
    stored->Merge(*dataset, 1);
    // The columns are filled from the merged dataset, so they match what is stored and not just
    // the attributes sent.
    if (!map->FillFromDataset(*stored)) {
      AnswerError(fcDBAddError, htInternalServerError, map->ErrorText());
      GlobalLog().Warning(std::string(kLogTag) + "RIS Set: Failed to fill dataset. Message: " +
                          platform::LogSafeText(map->ErrorText(), platform::kLogTextLimit));
      return;
    }
    TArrayOfPatientID patientIds;
    // Read after the merge, so an update may leave out the patient identifiers when the stored
    // dataset has them.
    GetPatientIDs(*stored, patientIds);
    const bool patients = LowerAscii(TableName) == "patients";
    const std::string rowId = RowText(*existing, "id");
    // The patient link comes from the existing row and is not looked up again, so an update leaves
    // the row with the patient it had, whatever identifiers were posted. A patient's row is its
    // own link.
    const std::string serverPatId = patients ? rowId : RowText(*existing, kServerPatID);
    SetDatasetBlob(row, *stored);
    if (!PatientIDsRequired(patientIds.size())) {
      AnswerError(fcDicomProcessError, htPreconditionFailed, "");
      return;
    }
    if (!SetRowPatient(row, serverPatId)) return;
    bool updated = false;
    if (patients) {
      // The row and its new identifiers in one unit, under the holds every
      // writer of patients takes.
      std::vector<std::string> keys{PatientRowHoldKey(rowId)};
      for (const TDICOMPatID& pair : patientIds) keys.push_back(PatientHoldKey(pair));
      // The hold lives to the end of this block and so covers the whole of UpdatePatient. The keys
      // include the row's own, since the posted identifiers may differ from those it had before.
      TKeyHolds::THold hold = Request().DB->HoldKeys(std::move(keys));
      updated = TPatientStore(*Request().DB).UpdatePatient(row, patientIds);
    } else if (TOrderStore::IsOrderTable(map->TableName())) {
      updated = TOrderStore(*Request().DB).UpdateRow(map->TableName(), row);
    } else {
      // not an order or patient table: both went to their stores above
      updated = Request().DB->UpdateDataset(map->TableName(), row);
    }
    if (!updated) {
      AnswerError(fcFailedUpdate, htInternalServerError, "");
      return;
    }
    AnswerOkWithID(ID, htOK);
    LogAccess("", serverPatId, "restris", map->TableName(), atWrite);
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) + "RIS Set failed. Message: " + e.what());
    AnswerError(fcFailedUpdate, htInternalServerError, "");
  }
}

void TRisRESTHtmlObject::GetDicom() {
  Answer().ContentType = "application/dicom";
  Answer().Kind = 1;
  Answer().Text.clear();
  Answer().Status = htNotFound;
  // Checked before the row is read, so that a session without the right gets the same answer
  // whether or not the id exists.
  if (!SessionHasRight(ReadRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  std::unique_ptr<TRepDataset> row = GetRowByID(TableName, TableDescription->IdField, ID);
  if (!row) {
    AnswerError(fcNotFoundPacs, htNotFound, "");
    return;
  }
  const std::string serverPatId =
      LowerAscii(TableName) == "patients" ? RowText(*row, "id") : RowText(*row, kServerPatID);
  if (!rest::detail::AnswerStoredDataset(*this, *row, kDatasetColumn)) {
    AnswerError(fcDicomProcessError, htInternalServerError, "");
    return;
  }
  // Only a dataset that was really put into the answer is logged as read. Reading needs no map, so
  // the table name is lower-cased here instead of being taken from one.
  LogAccess("", serverPatId, "restris", LowerAscii(TableName), atRead);
}
