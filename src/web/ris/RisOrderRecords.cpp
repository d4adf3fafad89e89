// The record commands of the order pages: edit form and save, read-only
// view, delete question and the delete of a record with everything below
// it.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/OrderStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/RISOrderHtmlObjects.h"
#include "web/ris/detail/RisOrderSupport.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[RIS] ";
// Bounds how many rows sharing one identifier are fetched when looking for the one that belongs to
// the patient.
constexpr int kMaxRows = 10000;
constexpr const char* kUnableToSave = "Unable to save data.";

// A column that is absent or unset gives an empty text. One that does not hold a date and time is
// returned as stored; otherwise the flag picks the time or the date part.
std::string DateText(const TRepDataset& row, std::string_view column, const TFormatSettings& formats,
                     bool time) {
  const TRepDataItem* item = row.FindItem(column);
  if (item == nullptr || !item->IsSet()) return {};
  if (item->Kind() != ftDateTime) return item->GetAsString();
  return time ? TimeToStrBySettings(item->GetAsDateTime(), formats)
              : DateToStrBySettings(item->GetAsDateTime(), formats);
}

// An element without values, or a sequence whose items hold none.
bool ElementEmpty(TDataElement& element) {
  // Counting values is not enough for a sequence: one with two blank items has a count of 2 and
  // still holds nothing.
  if (dynamic_cast<TSequenceDataElement*>(&element) == nullptr) return element.GetValueCount() == 0;
  for (int i = 0; i < element.GetValueCount(); ++i) {
    if (!element.GetItem(i).IsEmpty()) return false;
  }
  return true;
}

}  // namespace

TRISOrderRecordHtmlObject::TRISOrderRecordHtmlObject(TDynamicHtmlObject* parent, const TOrderRecordKind& kind)
    : TCommonRisHtmlObject(parent), kind_(kind) {
  // The page name selects the settings and display fields and is also part of the delete link,
  // "ris/" + Name + "/realdel".
  Name = std::string(kind.Page);
}

void TRISOrderRecordHtmlObject::BeforeCommand(const std::string& command) {
  LoadSearchFields(Name);
  TCommonRisHtmlObject::BeforeCommand(command);
}

// ---------------------------------------------------------------------------
// Shared steps

bool TRISOrderRecordHtmlObject::RequestOfPatient(const std::string& accessionNumber,
                                                 const std::string& serverPatId) {
  // An empty identifier matches no patient. Without this test, a row whose columns are empty could
  // pass as the patient's own.
  if (accessionNumber.empty() || serverPatId.empty()) return false;
  return Request().DB->RecordExists("IMAGSERVREQU", {"dcm080050", "SERVERPATID"},
                                    {accessionNumber, serverPatId});
}

bool TRISOrderRecordHtmlObject::ProcedureOfPatient(const std::string& procedureId,
                                                   const std::string& serverPatId) {
  if (procedureId.empty() || serverPatId.empty()) return false;
  // A procedure row does not name its patient, so the way leads through its accession number to
  // the request. Several procedures may share the identifier, and one whose request is the
  // patient's is enough.
  std::unique_ptr<TBaseDataList> rows =
      Request().DB->SelectByField("REQUESPROCED", "dcm401001", procedureId, kMaxRows);
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    if (RequestOfPatient(RowText(rows->GetItem(i), "dcm080050"), serverPatId)) return true;
  }
  return false;
}

// Climbs from the record to the patient: a request names the patient itself, a procedure is traced
// through its accession number, and a step through its procedure and then that one's request. An
// empty patient owns nothing.
bool TRISOrderRecordHtmlObject::BelongsToPatient(TOrderLevel level, const TRepDataset& row,
                                                 const std::string& serverPatId) {
  if (serverPatId.empty()) return false;
  switch (level) {
    case TOrderLevel::Request:
      return RowText(row, "SERVERPATID") == serverPatId;
    case TOrderLevel::Procedure:
      return RequestOfPatient(RowText(row, "dcm080050"), serverPatId);
    case TOrderLevel::Step:
      return ProcedureOfPatient(RowText(row, "dcm401001"), serverPatId);
  }
  return false;
}

// Returns null both when no row has the key and when the rows with it belong to other patients, so
// callers show the same answer for either.
std::unique_ptr<TRepDataset> TRISOrderRecordHtmlObject::FindOwnRow(const std::string& keyValue) {
  const std::string serverPatId = Param("SERVERPATID");
  if (keyValue.empty() || serverPatId.empty()) return nullptr;
  // Identifiers from outside (HL7 orders) need not be unique across
  // patients: the first row of this patient counts.
  std::unique_ptr<TBaseDataList> rows =
      Request().DB->SelectByField(std::string(kind_.Table), std::string(kind_.KeyColumn), keyValue, kMaxRows);
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    // The search result supplies only the id. The row is loaded by it because the callers go on to
    // read its stored dataset.
    std::unique_ptr<TRepDataset> row =
        Request().DB->GetDatasetByID(std::string(kind_.Table), RowText(rows->GetItem(i), "id"));
    if (row && BelongsToPatient(kind_.Level, *row, serverPatId)) return row;
  }
  return nullptr;
}

std::string TRISOrderRecordHtmlObject::DetailsURL() {
  return Request().BaseURL + "ris/imgserreq/details?" + GetPatientParam();
}

std::string TRISOrderRecordHtmlObject::SaveRedirect() {
  const std::string back = Param("backurl");
  // The address returns from the browser, so it is followed only if it is relative, and then below
  // BaseURL. Otherwise the save ends on the patient's details page.
  if (risdetail::IsRelativeBackURL(back)) return Request().BaseURL + back;
  return DetailsURL();
}

std::string TRISOrderRecordHtmlObject::Enc(const std::string& value) {
  // The value is encoded for the URL first and for the markup second. The other way round, the
  // characters of an HTML entity would be encoded into the parameter itself.
  return EscapeHtml(EncodeURLElement(value));
}

// ---------------------------------------------------------------------------
// Edit form and save

void TRISOrderRecordHtmlObject::RecordFormCommand(const std::string& command) {
  // Whatever is not "edit" opens the form for a new record.
  ShowRecordForm(command == "edit" ? 1 : 0);
}

void TRISOrderRecordHtmlObject::SaveRecordCommand(const std::string& command) {
  SaveRecord(command == "update" ? 1 : 0);
}

void TRISOrderRecordHtmlObject::ShowRecordForm(int mode) {
  LoadDisplayFields(Name);
  std::unique_ptr<TDicomDataset> dataset;
  std::string recordId;
  if (mode == 1) {
    // The record is looked up by its key and the patient of the request, so a link with another
    // patient's key finds nothing.
    std::unique_ptr<TRepDataset> row = FindOwnRow(Param(std::string(kind_.KeyParam)));
    if (row) {
      dataset = DicomDatasetFromBlob(*row, "dicomdataset");
      recordId = RowText(*row, "id");
    }
    // Covers both a record that was not found and one whose stored dataset could not be read.
    if (!dataset) {
      AnswerContent(GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")), EscapeHtml(DetailsURL()),
                                    Title(kind_.EditTitle), EscapeHtml(T("OK")), 2));
      return;
    }
    // Attributes the stored record lacks show up empty in the form.
    std::unique_ptr<TDicomDataset> pattern = kind_.NewTemplate();
    dataset->Merge(*pattern, 4);
    if (kind_.Level == TOrderLevel::Step) {
      // The station members are filled before GetFormScript is called further down; ShowFormAgain
      // keeps the same order with the posted values.
      StationName = FirstValue(FindElementByTagPath(*dataset, "00400100_00400010"));
      StationModality = FirstValue(FindElementByTagPath(*dataset, "00400100_00080060"));
      StationAETitle = FirstValue(FindElementByTagPath(*dataset, "00400100_00400001"));
    }
  } else {
    dataset = kind_.NewTemplate();
    if (kind_.Level == TOrderLevel::Request) {
      // The clock is read once for both elements, so date and time belong to the same moment even
      // around midnight.
      const double now = platform::NowLocalDayCount();
      for (std::uint32_t tag :
           {tags::IssueDateOfImagingServiceRequest, tags::IssueTimeOfImagingServiceRequest}) {
        if (TDataElement* element = FindOrAdd(*dataset, tag)) {
          // A value from the template has to go first, or the current time would be added as a
          // second one.
          element->Clear();
          element->AddDateTime(now);
        }
      }
    }
  }
  if (kind_.Level == TOrderLevel::Step) AddContent(GetFormScript());
  ShowEditForm(mode, *dataset, recordId, Title(mode == 1 ? kind_.EditTitle : kind_.AddTitle), "");
}

// Used after a failed save. The error text must not be empty, because GetDatasetForm takes an
// empty one as a sign to show the dataset instead of what the user entered.
void TRISOrderRecordHtmlObject::ShowFormAgain(int mode, TDicomDataset& dataset, const std::string& recordId,
                                              const std::string& errorText) {
  LoadDisplayFields(Name);
  if (kind_.Level == TOrderLevel::Step) {
    // Taken from the request so that the script matches the fields, which are also refilled from
    // there.
    StationName = Param("00400100_00400010");
    StationModality = Param("00400100_00080060");
    StationAETitle = Param("00400100_00400001");
    AddContent(GetFormScript());
  }
  ShowEditForm(mode, dataset, recordId, Title(mode == 1 ? kind_.EditTitle : kind_.AddTitle), errorText);
}

void TRISOrderRecordHtmlObject::SaveRecord(int mode) {
  // Everything below needs the patient: the ownership checks, the request
  // row's owner and the answer's target. Without it nothing is written.
  const std::string serverPatId = RequirePatient();
  std::string recordId;
  std::unique_ptr<TRepDataset> stored;
  // The parent of a new record is checked here for the answer, and again
  // by the order store under the patient's hold as it writes.
  if (mode == 1) {
    recordId = Param("repdbid");
    if (!recordId.empty()) stored = Request().DB->GetDatasetByID(std::string(kind_.Table), recordId);
    // A record that does not exist and one of another patient give the same message.
    if (!stored || !BelongsToPatient(kind_.Level, *stored, serverPatId))
      throw EBasicQueryHtml("Unable to find the record of the patient.");
    // An edit keeps the record's identifiers and its parent: the hidden
    // fields that carry them come back from the browser and could name
    // another record.
    SetParam(std::string(kind_.KeyParam), RowText(*stored, kind_.KeyColumn));
    // The parent's identifier is put back into the request because FormToDataset builds the new
    // dataset from there; whatever the browser sent for it is overwritten.
    if (kind_.Level == TOrderLevel::Procedure) SetParam("00080050", RowText(*stored, "dcm080050"));
    if (kind_.Level == TOrderLevel::Step) SetParam("00401001", RowText(*stored, "dcm401001"));
  } else {
    // New identifiers are set as request parameters, so they reach the dataset by the same way as
    // typed values. The parent is checked before one is generated for a procedure or step.
    switch (kind_.Level) {
      case TOrderLevel::Request:
        if (!Request().DB->GetDatasetByID("PATIENTS", serverPatId))
          throw EBasicQueryHtml("Unable to find the record of the patient.");
        SetParam("00080050", NewNumericID());
        // Names this system as the issuer of the accession number just generated.
        SetParam("00080051_00400031", Settings().GetDicomAETitle());
        // This number is kept if the form supplies one, unlike the accession number, which is
        // always new.
        if (Param("00402017").empty()) SetParam("00402017", NewShortUniqueID());
        break;
      case TOrderLevel::Procedure:
        if (!RequestOfPatient(Param("00080050"), serverPatId))
          throw EBasicQueryHtml("Unable to find the record of the patient.");
        SetParam("00401001", NewShortUniqueID());
        // The study UID is fixed when the procedure is created. An edit does not come through here
        // and so generates no other.
        SetParam("0020000D", NewDicomUID());
        break;
      case TOrderLevel::Step:
        if (!ProcedureOfPatient(Param("00401001"), serverPatId))
          throw EBasicQueryHtml("Unable to find the record of the patient.");
        SetParam("00400100_00400009", NewShortUniqueID());
        break;
    }
  }

  std::unique_ptr<TSingleDatasetDBMap> map = kind_.NewMap(*Request().DB);
  // Starts from an empty template and not from the stored record; what the form cannot carry is
  // brought back by KeepCarriedElements.
  std::unique_ptr<TDicomDataset> dataset = kind_.NewTemplate();
  risdetail::SetUTF8(*dataset);
  std::string errorText;
  // The checks add to one text, so the user sees the problems together and not one per attempt.
  CheckRequiredFields(errorText);
  FormToDataset(*dataset, "", errorText);
  if (kind_.Level == TOrderLevel::Step && !CheckStepDates(*dataset))
    errorText += T("Scheduled Prodecure end is not after Scheduled Procedure start.");
  // Up to this point nothing has been written, so the form can be shown again without undoing
  // anything.
  if (!errorText.empty()) {
    ShowFormAgain(mode, *dataset, recordId, errorText);
    return;
  }
  // Has to happen before FillRecordRow, or the row would be built without the kept elements.
  if (mode == 1) KeepCarriedElements(*stored, *dataset);

  // Only a request row names its patient; procedures and steps reach it
  // through their parents.
  std::string failure;
  // Failed is the starting value so that a row that cannot be filled takes the same path as a
  // failed write.
  TOrderWriteOutcome outcome = TOrderWriteOutcome::Failed;
  if (risdetail::FillRecordRow(*map, *dataset, failure)) {
    TOrderStore store(*Request().DB);
    if (mode == 1) {
      TRecordFormRow record;
      record.Table = std::string(kind_.Table);
      record.Row = &map->Row();
      record.Stored = stored.get();
      record.RowID = recordId;
      record.ServerPatID = serverPatId;
      record.NamesPatient = kind_.Level == TOrderLevel::Request;
      outcome = store.WriteFormRow(record);
    } else {
      TOrderFormRows rows;
      rows.ServerPatID = serverPatId;
      // A new record is one row of a possible three. The reference picks the pointer for this
      // level, and the other two stay as they were initialised. The row still belongs to map,
      // which therefore has to outlive the call.
      TRepDataset*& slot = kind_.Level == TOrderLevel::Request     ? rows.Request
                           : kind_.Level == TOrderLevel::Procedure ? rows.Procedure
                                                                   : rows.Step;
      slot = &map->Row();
      outcome = store.AddFormRows(rows);
    }
  }
  // The store checks again as it writes, so a parent or record removed since the check above is
  // noticed here.
  if (outcome == TOrderWriteOutcome::Missing)
    throw EBasicQueryHtml("Unable to find the record of the patient.");
  if (outcome != TOrderWriteOutcome::Written) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to save a record of " + std::string(kind_.Table) + ".");
    // The form is read again into a fresh template: the stored copy lost
    // its empty elements, which the form shows as fields.
    std::unique_ptr<TDicomDataset> shown = kind_.NewTemplate();
    std::string ignored;
    // These entries already passed the checks, so messages from the second reading are dropped;
    // the user is told only about the failed save.
    FormToDataset(*shown, "", ignored);
    ShowFormAgain(mode, *shown, recordId, failure + T(kUnableToSave) + "<br />");
    return;
  }
  // Reached only after a successful write, so failed attempts leave no entry for a change that did
  // not happen.
  LogAccess(Param("SERVERPATID"), mode == 1 ? atWrite : atCreate);
  Answer().Kind = 2;
  // Answering with a redirect keeps a reload of the next page from posting the form a second time.
  Answer().RedirectURL = SaveRedirect();
}

void TRISOrderRecordHtmlObject::KeepCarriedElements(const TRepDataset& stored, TDicomDataset& dataset) {
  std::unique_ptr<TDicomDataset> before = DicomDatasetFromBlob(stored, "dicomdataset");
  if (!before) return;
  // The form carries these as single hidden values, which cannot hold a
  // sequence (the issuer of the accession number, the placer and filler
  // identifiers): the stored ones stay unless the form gave new ones.
  for (const std::string& field : CarriedFields) {
    // Only a plain tag of eight hex digits is handled, such as 00080051. Column names and paths
    // like 00400100_00400009 are passed over, because the lookup below takes a single top-level
    // tag.
    if (field.size() != 8 || !IsHexText(field)) continue;
    const std::uint32_t tag = TagTextToTag(field);
    TDataElement* old = before->FindElement(tag);
    if (old == nullptr || old->GetValueCount() == 0) continue;
    TDataElement* now = dataset.FindElement(tag);
    // A value from the form wins. An element that is present but holds only blank items counts as
    // not given.
    if (now != nullptr && !ElementEmpty(*now)) continue;
    // The blank element is removed first so that the tag does not appear twice in the dataset.
    if (now != nullptr) dataset.RemoveElement(now);
    // A copy is needed because the old dataset is destroyed when this method returns.
    dataset.AddElement(old->Clone());
  }
}

// ---------------------------------------------------------------------------
// View, question and delete

void TRISOrderRecordHtmlObject::ShowRecordDataset() {
  std::unique_ptr<TDicomDataset> dataset;
  if (std::unique_ptr<TRepDataset> row = FindOwnRow(Param(std::string(kind_.KeyParam))))
    dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  // No own record, an unreadable dataset and one without elements all end in the same message.
  if (!dataset || dataset->GetCount() == 0) {
    AnswerContent(GetAlertBoxHtml("Unable to find details.", EscapeHtml(Request().BaseURL + "ris/mpps/"),
                                  EscapeHtml(T("MPPS")), EscapeHtml(T("OK")), 1));
    return;
  }
  LoadDisplayFields(Name);
  // Comes before the removal of hidden elements, which may hold values that are to be carried.
  CompleteHiddenFields(dataset.get());
  OrderDatasetByFieldList(*dataset, "", DisplayFields, false);
  RemoveHiddenElements(*dataset);
  int counter = 0;
  std::string html = "      <div class=\"container\">\r\n";
  html += "        <div class=\"containeritem\">\r\n";
  html += "        <div class=\"header\">\r\n";
  html += "          <h3>" + Title(kind_.ViewHeading) + "</h3>\r\n";
  html += "        </div>\r\n";
  html += "        <div class=\"containeritemcontent\">\r\n";
  html += GetDatasetDescription(*dataset, "", 0, counter);
  html += "        </div>\r\n";
  html += "      </div>\r\n";
  html += "      </div>\r\n";
  AnswerContent(html);
}

// Only asks; nothing is deleted here. The link behind the yes button carries what DeleteRecord
// checks again: row id, key, patient and token.
void TRISOrderRecordHtmlObject::ConfirmDelete() {
  std::unique_ptr<TRepDataset> row = FindOwnRow(Param(std::string(kind_.KeyParam)));
  const std::string details = EscapeHtml(DetailsURL());
  if (!row) {
    AnswerContent(
        GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")), details, "", EscapeHtml(T("OK")), 1));
    return;
  }
  const TFormatSettings& formats = Formats();
  std::vector<std::string> values;
  std::string yes = Request().BaseURL + "ris/" + Name + "/realdel?id=" + Enc(RowText(*row, "id"));
  // The values fill the places in the delete question in this order, so they must match its text
  // for each level. A step adds no key to the link, since DeleteRecord asks for one only at the
  // other two levels.
  switch (kind_.Level) {
    case TOrderLevel::Request:
      values = {DateText(*row, "dcm402004", formats, false), DateText(*row, "dcm402005", formats, true)};
      yes += "&amp;00080050=" + Enc(RowText(*row, "dcm080050"));
      break;
    case TOrderLevel::Procedure:
      values = {RowText(*row, "dcm321060")};
      yes += "&amp;00401001=" + Enc(RowText(*row, "dcm401001"));
      break;
    case TOrderLevel::Step:
      values = {DateText(*row, "dcm400100_400002", formats, false),
                DateText(*row, "dcm400100_400003", formats, true), RowText(*row, "dcm400100_400001")};
      break;
  }
  // The question is inserted as markup, so stored texts are escaped before they go into it.
  for (std::string& value : values) value = EscapeHtml(value);
  // The separators are written as "&amp;" because the link ends up inside the markup of the box.
  yes += "&amp;" + EscapeHtml(GetPatientParam()) + "&amp;token=" + ConfirmToken();
  const std::string question = platform::FormatPercentS(T(std::string(kind_.DeleteQuestion)), values);
  AnswerContent(GetConfirmBoxHtml(question, yes, details, Title(kind_.DeleteTitle), Language));
}

void TRISOrderRecordHtmlObject::DeleteRecord() {
  const std::string serverPatId = RequirePatient();
  const std::string target = DetailsURL();
  // The redirect is set up front, so each early return below leads back to the details page with
  // nothing deleted.
  Answer().Kind = 2;
  Answer().RedirectURL = target;

  const std::string id = Param("id");
  const std::string key = Param(std::string(kind_.KeyParam));
  // A request or procedure needs its key as well as its row id, since the records below it hang on
  // that key. A step has none below it and gets by with the id.
  if (id.empty() || (kind_.Level != TOrderLevel::Step && key.empty())) return;
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID(std::string(kind_.Table), id);
  // The rows below are found by the identifier of the link: it must be the
  // record's own, and the record the patient's.
  if (!row || !BelongsToPatient(kind_.Level, *row, serverPatId)) return;
  if (kind_.Level != TOrderLevel::Step && RowText(*row, kind_.KeyColumn) != key) return;

  // The record and everything below it in one unit.
  if (!TOrderStore(*Request().DB).DeleteFormRow(std::string(kind_.Table), id, serverPatId))
    throw EBasicQueryHtml("Unable to delete data.");
  // A failed delete has thrown by now, so the log records only deletions that took place.
  LogAccess(Param("SERVERPATID"), atDelete);
}
