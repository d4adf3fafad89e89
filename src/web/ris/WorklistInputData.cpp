// The incoming orders of the worklist page: list, editor, save and delete,
// and the editor's widgets.
#include <algorithm>
#include <exception>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/OrderManagmentMessage.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/WorklistDBWriter.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/WorklistAdminHtmlObject.h"
#include "web/ris/detail/RisFormSupport.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[WorklistAdmin] ";
constexpr const char* kLineEnd = "<br />\r\n";
constexpr int kDefaultIncomingRows = 500;

// The tag keys the request names at `prefix`: "00100010" for the inputs
// "00100010", "00100010.fn:1", "00100010.2" or "00400100_…" below an empty
// prefix.
std::set<std::string> PostedKeys(const TRequestParams& params, const std::string& prefix) {
  // Works on input names alone, so a field posted empty still counts as posted. With an empty
  // prefix "00400100_00080060" yields "00400100"; with the prefix "00400100_" the same input
  // yields "00080060".
  std::set<std::string> keys;
  for (std::size_t i = 0; i < params.Count(); ++i) {
    const std::string& text = params[i].Text;
    const std::string name = text.substr(0, text.find('='));
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    if (rest.size() < 8) continue;
    // The ninth character must end the tag. "SERVERPATID" is long enough but has a "T" there and
    // is dropped, whereas "id" already fails the length test. An eight-letter name that is no tag
    // may still get in; it has no effect, since ReplacePosted looks up tags of the posted dataset
    // only.
    if (rest.size() > 8 && rest[8] != '.' && rest[8] != '_') continue;
    // Upper case, because ReplacePosted compares these keys with the output of TagToTagText as
    // exact text.
    keys.insert(platform::UpperAscii(rest.substr(0, 8)));
  }
  return keys;
}

// The values of the dataset's element with the tag as one comparable text,
// items included; empty when it is missing.
std::string ElementText(const TDicomDataset& dataset, std::uint32_t tag);

// Calls ElementText for each element, which calls back here for sequence items, so nested items
// are compared to their full depth. Elements without text are skipped, so that an empty attribute
// and a missing one compare as equal inside an item.
std::string DatasetText(const TDicomDataset& dataset) {
  std::string text;
  for (int i = 0; i < dataset.GetCount(); ++i) {
    const std::uint32_t tag = dataset.GetElement(i).GetTag();
    const std::string values = ElementText(dataset, tag);
    if (!values.empty()) text += TagToTagText(tag) + "=" + values + ";";
  }
  return text;
}

std::string ElementText(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) return {};
  std::string text;
  // Values are joined with a backslash and items are wrapped in braces: two values A and B give
  // "A\B", an item holding one code value gives "{00080100=A;}". A sequence with one empty item
  // gives "{}" and thus differs from a sequence without items.
  for (int v = 0; v < element->GetValueCount(); ++v) {
    if (element->GetValueRep() == VR_SQ) {
      text += "{" + DatasetText(element->GetItem(v)) + "}";
    } else {
      text += (v > 0 ? "\\" : "") + element->GetString(v);
    }
  }
  return text;
}

// The patient attributes an edit of the order changed, identifiers aside:
// they say which patient the order is for, not what the patient is like.
std::vector<std::uint32_t> ChangedPatientTags(const TDicomDataset& before, const TDicomDataset& after) {
  // The character set is in this set because SaveInputData rewrites it on each save; that alone
  // must not count as a change to the patient.
  static const std::set<std::uint32_t> identifiers = {
      tags::SpecificCharacterSet, 0x00100020, 0x00100021, 0x00100024, 0x00101000, 0x00101002};
  // The patient template decides which attributes are looked at. An edit to the requested
  // procedure or to the step never shows up here, and neither does a patient attribute the
  // template does not hold.
  TRISPatientDefDataset pattern;
  std::vector<std::uint32_t> changed;
  for (int i = 0; i < pattern.GetCount(); ++i) {
    const std::uint32_t tag = pattern.GetElement(i).GetTag();
    if (identifiers.count(tag) == 0 && ElementText(before, tag) != ElementText(after, tag))
      changed.push_back(tag);
  }
  return changed;
}

bool SamePatientIDs(const TArrayOfPatientID& a, const TArrayOfPatientID& b) {
  // Compares position by position, and lists of different length are unequal. The same identifiers
  // in another order therefore count as a change, and UpdateOrderPatient then leaves the patient
  // record alone.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const TDICOMPatID& x, const TDICOMPatID& y) {
    return x.PatientID == y.PatientID && x.IssuerOfPatientID == y.IssuerOfPatientID;
  });
}

// Puts the attributes the form posted into the stored order, replacing
// theirs; everything the form did not post stays as stored. Items of a
// sequence both hold are merged item by item the same way.
void ReplacePosted(TDicomDataset& stored, TDicomDataset& posted, const TRequestParams& params,
                   const std::string& prefix) {
  const std::set<std::string> keys = PostedKeys(params, prefix);
  // The tags are collected first because ExtractElement below takes elements out of the posted
  // dataset; an index running over it at the same time would skip some.
  std::vector<std::uint32_t> tags;
  for (int i = 0; i < posted.GetCount(); ++i) tags.push_back(posted.GetElement(i).GetTag());
  for (std::uint32_t tag : tags) {
    const std::string key = TagToTagText(tag);
    // An attribute the posted dataset holds without an input in the request must not overwrite the
    // stored value. An input posted empty does pass, and so clears the stored value.
    if (keys.count(key) == 0) continue;
    TDataElement* from = posted.FindElement(tag);
    TDataElement* to = stored.FindElement(tag);
    if (from == nullptr) continue;
    // Merging needs at least one stored item. When the stored sequence is missing or has no items,
    // the posted one is taken over whole further down.
    if (to != nullptr && from->GetValueRep() == VR_SQ && to->GetValueRep() == VR_SQ &&
        to->GetValueCount() > 0) {
      // Items are paired by position. Stored items beyond the last posted one are not visited and
      // stay as they are.
      for (int k = 0; k < from->GetValueCount(); ++k) {
        // The first item has no number and later ones count from 2: for the key 00400100 at an
        // empty prefix, item 0 reads inputs starting with "00400100_" and item 1 those starting
        // with "00400100.2_". This must match the names the form's inputs carry.
        const std::string itemPrefix =
            prefix + key + (k > 0 ? "." + std::to_string(k + 1) : std::string()) + "_";
        if (k < to->GetValueCount()) {
          ReplacePosted(to->GetItem(k), from->GetItem(k), params, itemPrefix);
        } else {
          // A posted item past the stored ones has no counterpart to merge with, so a new item is
          // filled from it and the stored sequence takes ownership.
          auto item = std::make_unique<TDicomDataset>();
          item->Merge(from->GetItem(k), 1);
          to->AddItem(std::move(item));
        }
      }
      continue;
    }
    // The old element goes first so that the tag is not held twice; its pointer must not be used
    // after this. The new element moves from the posted dataset to the stored one, so the posted
    // dataset no longer has it.
    if (to != nullptr) stored.RemoveElement(to);
    stored.AddElement(posted.ExtractElement(from));
  }
}

std::string FirstString(TDicomDataset& dataset, std::uint32_t tag) {
  // A missing element and one without values both give empty text, so the columns SaveInputData
  // fills from here need no check of their own.
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

}  // namespace

/// The five record templates of the editor, built once per request.
struct TWorklistAdminHtmlObject::TTemplates {
  TRISPatientDefDataset Patient;
  TRISImgServRequestDefDataset Request;
  TRISRequestProcDefDataset Procedure;
  TRISSchedProcStepDefDataset Step;
  TRISVisitDefDataset Visit;
};

std::string TWorklistAdminHtmlObject::SafeBackUrl(const std::string& backUrl) {
  const std::string fallback = "admin/worklist";
  if (backUrl.empty()) return fallback;
  // Only a path of this application: no scheme, no host ("//", a leading
  // "/" or "\"), nothing that could break the Location header.
  if (backUrl[0] == '/' || backUrl[0] == '\\' || backUrl.find("//") != std::string::npos ||
      backUrl.find('\\') != std::string::npos)
    return fallback;
  // The byte is taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, are not read as
  // negative numbers and mistaken for control characters.
  for (unsigned char c : backUrl)
    if (c < 0x20 || c == 0x7F) return fallback;
  // A colon counts as the end of a scheme unless a "/", "?" or "#" comes before it.
  // "admin/list?t=10:30" is kept, as its slash precedes the colon; "mailto:x" has none of the
  // three, find_first_of gives npos, which is larger than any position, and the fallback is
  // returned.
  const std::size_t colon = backUrl.find(':');
  if (colon != std::string::npos && backUrl.find_first_of("/?#") > colon) return fallback;
  return backUrl;
}

// ---------------------------------------------------------------------------
// Widgets

std::unique_ptr<TBasicHtmlFormField> TWorklistAdminHtmlObject::CreateFormField(const std::string& fieldName,
                                                                               const std::string& caption,
                                                                               const std::string& value,
                                                                               std::uint32_t tag) {
  std::unique_ptr<TBasicHtmlFormField> field;
  // A field without a tag is not looked up in the dictionary and ends in the default branch as a
  // one-line input.
  switch (tag != 0 ? DataDictionary().GetValueRep(tag) : VR_NONE) {
    case VR_AS: {
      auto age = std::make_unique<TAgeHtmlFormField>(caption, fieldName, "", value);
      // The letter before the equals sign is the unit as a DICOM age value stores it, as in
      // "045Y"; only the caption after it is translated.
      age->Units = {"Y=" + T("Years"), "M=" + T("Months"), "W=" + T("Weeks"), "D=" + T("Days")};
      field = std::move(age);
      break;
    }
    case VR_LT:
    case VR_ST:
    case VR_UT:
      field = std::make_unique<TMultiLineHtmlFormField>(caption, fieldName, "", value);
      break;
    case VR_PN: {
      // A DICOM person name has at most three component groups, hence the clamp: a setting of 5
      // gives 3, a setting of 0 gives 1, and a missing or unreadable number gives 1 as well.
      const std::optional<long long> groups = risdetail::ParseWholeNumber(Setting("global.personnamecount"));
      auto name = std::make_unique<TDCMPersonNameHtmlFormField>(
          caption, fieldName, "", value,
          groups ? static_cast<std::int32_t>(std::clamp<long long>(*groups, 1, 3)) : 1);
      name->SetDisplayFormat(Setting("global.personname"));
      name->SetPartCaptions(EscapeHtml(T("Family name")), EscapeHtml(T("Given name")),
                            EscapeHtml(T("Middle name")), EscapeHtml(T("Prefix")), EscapeHtml(T("Suffix")));
      field = std::move(name);
      break;
    }
    default:
      field = std::make_unique<TSingleHtmlFormField>(caption, fieldName, "", value);
      break;
  }
  if (tag != 0) field->SetHint(FormatTag(tag));
  return field;
}

// ---------------------------------------------------------------------------
// List

void TWorklistAdminHtmlObject::ListIncomingData() {
  std::string html = "<h2>" + EscapeHtml(T("Worklist Incoming Data")) + "</h2>\r\n";
  long long count = kDefaultIncomingRows;
  if (HasParam("c")) {
    // Text that is no whole number becomes 0, which later yields an empty table without a query.
    // Without the parameter the default of 500 rows applies.
    const std::optional<long long> asked = risdetail::ParseWholeNumber(Param("c"));
    count = asked.value_or(0);
    if (count < 0) throw EBasicQueryHtml("The row count must not be negative.");
  }
  count = std::min<long long>(count, MaxIncomingRows);
  const bool noMatch = Param("nomatch") == "t";
  std::string sql, carried, switchLink;
  // Both queries deliver the same columns, with an empty rulenames in the second, so one table
  // definition serves both lists. A row counts as matched when a status row with the letter "s"
  // refers to it; the first query lists unmatched rows as well.
  if (!noMatch) {
    sql =
        "SELECT first %d wid.ID, wid.lastupdate, wid.DICOMHL7ID, wid.MESSAGETYPE, wid.STATUS, wid.dcm100010, "
        "(SELECT cast(List(wr.NAME, ', ') as varchar(8000)) from worklistrule wr left join WorklistStatus ws "
        "on "
        "(ws.WORKLISTRULEID = wr.id) where ws.WORKLISTDATAID = wid.id and ws.worklistdatastatus = 's') as "
        "rulenames FROM WorklistInputData wid order by wid.lastupdate desc";
    switchLink = "<a href=\"" + Request().BaseURL + "admin/worklist/listincomingdata?nomatch=t\">" +
                 EscapeHtml(T("Show no match")) + "</a>";
  } else {
    sql =
        "SELECT first %d wid.ID, wid.lastupdate, wid.DICOMHL7ID, wid.MESSAGETYPE, wid.STATUS, wid.dcm100010, "
        "'' as rulenames FROM WorklistInputData wid where not EXISTS (select ws.id from WORKLISTSTATUS ws "
        "where ws.WORKLISTDATAID = wid.id and WORKLISTDATASTATUS = 's') order by wid.lastupdate desc";
    carried = "nomatch=t";
    switchLink = "<a href=\"" + Request().BaseURL + "admin/worklist/listincomingdata\">" +
                 EscapeHtml(T("Show all")) + "</a>";
  }
  // Each click doubles the number of rows up to the cap: 500 leads to 1000, while 8000 leads to
  // 10000 and stays there.
  const long long more = std::min<long long>(count * 2, MaxIncomingRows);
  // The link repeats the filter, so that asking for more rows does not switch back to the full
  // list: "nomatch=t&amp;c=1000" against plain "c=1000".
  const std::string moreLink = "<a href=\"" + Request().BaseURL + "admin/worklist/listincomingdata?" +
                               carried + (carried.empty() ? "" : "&amp;") + "c=" + std::to_string(more) +
                               "\">" + EscapeHtml(T("Show more")) + "</a>";
  html += "<div class=\"d-flex flex-row-reverse text-right\"><div class=\"col-3\">" + moreLink + " " +
          switchLink + "</div></div>\r\n";

  std::unique_ptr<TBaseDataList> rows;
  if (count > 0) {
    // The count goes into the SQL text itself rather than into a parameter. It is a number by now,
    // between 1 and MaxIncomingRows, so no request text reaches the statement.
    sql.replace(sql.find("%d"), 2, std::to_string(count));
    rows = Request().DB->OpenSQL(sql, {}, static_cast<int>(count));
  } else {
    rows = std::make_unique<TBaseDataList>();
  }
  const std::string pattern = Setting("global.personname");
  // Changes the fetched rows in memory for display and writes nothing back: the stored UTC time
  // becomes local time, and the name is put into the configured format. Unset values are left
  // alone.
  for (int i = 0; i < rows->GetCount(); ++i) {
    TBaseDataset& row = rows->GetItem(i);
    if (TRepDataItem* item = row.FindItem("lastupdate"); item != nullptr && item->IsSet())
      item->SetAsDateTime(platform::UtcToLocalDayCount(item->GetAsDateTime()));
    if (TRepDataItem* item = row.FindItem("dcm100010"); item != nullptr && item->IsSet())
      item->SetAsString(FormatPersonName(item->GetAsString(), pattern));
  }
  THtmlDBTable table(*rows);
  table.SetLanguage(Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetFormatSettings(Formats());
  table.SetCssClass("managetable");
  table.RowLinks.push_back(
      "<a href=\"" + Request().BaseURL +
      "admin/worklist/editinputdata?id=<!--id-->&amp;backurl=admin/worklist/listincomingdata\" "
      "title=\"\">" +
      EscapeHtml(T("Edit Input Data")) + "</a>");
  table.RowLinks.push_back("<a href=\"" + Request().BaseURL +
                           "admin/worklist/delinputdata?id=<!--id-->\" title=\"\">" +
                           EscapeHtml(T("Delete")) + "</a>");
  table.AddColumn("Incoming Date", "lastupdate", false, false, "");
  table.AddColumn("Patient's Name", "dcm100010", false, false, "");
  table.AddColumn("Remote ID", "dicomhl7id", false, false, "");
  THtmlTableColumn* kind = table.AddColumn("Message Type", "messagetype", false, true, "");
  for (TOrderManagmentMessage m : {TOrderManagmentMessage::ommAdd, TOrderManagmentMessage::ommAddOrUpdate,
                                   TOrderManagmentMessage::ommDelete})
    kind->AddValueText(std::string(OrderManagmentMessageText(m)),
                       std::string(OrderManagmentMessageDisplayName(m)));
  table.AddColumn("Worklist Rule names", "rulenames", false, false, "");
  table.GetHtml(html);
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// Editor and save

std::string TWorklistAdminHtmlObject::ShowInputDataForm(TDicomDataset& patient, TDicomDataset& request,
                                                        TDicomDataset& procedure, TDicomDataset& step,
                                                        TDicomDataset& visit, const std::string& action,
                                                        const std::string& title, bool fromDataset) {
  HiddenFields.clear();
  CompleteHiddenFields(nullptr);
  TRISForm form;
  form.SetAction(EscapeHtml(action));
  form.SetTitle(title);
  form.SetSubmitCaption(T("Save"));
  AddHiddenInputs(form);
  struct TPart {
    TDicomDataset* Dataset;
    const char* Module;
    const char* Heading;
  };
  // The loop uses Name as the key for the settings of each part and leaves it at "visit". The
  // page's own name is put back afterwards for whatever runs later in the request.
  const std::string ownName = Name;
  for (const TPart& part :
       {TPart{&patient, "rispat", "Patient"}, TPart{&request, "imgserreq", "Imaging Service Request"},
        TPart{&procedure, "reqpro", "Requested Procedure"},
        TPart{&step, "schproste", "Scheduled Procedure Step"}, TPart{&visit, "visit", "Vistit"}}) {
    // The RIS base reads per-module settings under the page name.
    Name = part.Module;
    THtmlFieldSet* set = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
    set->AddField(
        std::make_unique<TSingleColumnHtmlFormField>("<h3>" + EscapeHtml(T(part.Heading)) + "</h3>", "", ""));
    // The order matters: the display fields loaded here drive the sorting on the next line, and
    // hidden elements are removed before inputs are made. A hidden attribute thus gets no input
    // from this loop, PostedKeys does not report it, and its stored value survives the save. The
    // caller's templates are changed by this, so they serve for one form only.
    LoadDisplayFields(Name);
    OrderDatasetByFieldList(*part.Dataset, "", DisplayFields, false);
    RemoveHiddenElements(*part.Dataset);
    AddDatasetFields(*part.Dataset, "", "", fromDataset, *set, 0);
  }
  Name = ownName;
  std::string html;
  form.GetHtml(html);
  return html;
}

void TWorklistAdminHtmlObject::ShowInputEditor(const std::string& error, TTemplates& templates,
                                               bool fromDataset) {
  // The translated pattern and the name are escaped separately before they are joined, so the
  // title is finished HTML. The error passed in must be HTML already as well.
  const std::string title = platform::FormatPercentS(EscapeHtml(T("Edit Input Data for Patient %s")),
                                                     {EscapeHtml(GetPatientName())});
  const std::string form =
      ShowInputDataForm(templates.Patient, templates.Request, templates.Procedure, templates.Step,
                        templates.Visit, "insertworklistinput", title, fromDataset);
  AnswerContent(WithErrorBox(error, form));
}

void TWorklistAdminHtmlObject::EditInputData() {
  TTemplates templates;
  std::string id;
  std::unique_ptr<TDicomDataset> stored = LoadRecordDataset(id);
  if (!stored) return Redirect("admin/worklist/listincomingdata");
  // Each template takes the stored values of its own attributes only.
  for (TDicomDataset* dataset : std::initializer_list<TDicomDataset*>{
           &templates.Patient, &templates.Request, &templates.Procedure, &templates.Step, &templates.Visit})
    dataset->Merge(*stored, 5);
  // Passing true takes the field values from the templates merged above. SaveInputData passes
  // false with unfilled templates when it shows the editor again.
  ShowInputEditor("", templates, true);
}

void TWorklistAdminHtmlObject::SaveInputData() {
  const std::string backUrl = SafeBackUrl(Param("backurl"));
  const std::string oldId = Param("id");
  // No ID means a new order, and old stays null for the rest of the method. An ID that finds no
  // row ends the save on the next check.
  std::unique_ptr<TRepDataset> old =
      oldId.empty() ? nullptr : Request().DB->GetDatasetByID("WORKLISTINPUTDATA", oldId);
  // An order deleted meanwhile is not stored again under a new ID.
  if (!oldId.empty() && !old) return Redirect("admin/worklist/listincomingdata");

  TModalityWorklistBrokerDataset posted;
  std::string error;
  FormToDataset(posted, "", error);
  if (!error.empty()) {
    // Nothing is stored: the editor comes back with what was posted.
    TTemplates templates;
    return ShowInputEditor(error, templates, false);
  }
  // The stored order is the base, so that what the form does not show
  // survives the edit.
  std::unique_ptr<TDicomDataset> before = old ? DicomDatasetFromBlob(*old, "dicomdataset") : nullptr;
  // Decoded a second time on purpose: this copy is edited, while the other must keep the former
  // values for UpdateOrderPatient to compare with. A new order, or a row without a readable
  // dataset, starts from an empty one.
  std::unique_ptr<TDicomDataset> order = old ? DicomDatasetFromBlob(*old, "dicomdataset") : nullptr;
  if (!order) order = std::make_unique<TDicomDataset>();
  ReplacePosted(*order, posted, *Request().Params, "");
  // Runs after ReplacePosted so that neither a stored nor a posted character set remains. Clearing
  // first matters, since AddString on a filled element would leave the former value in place.
  // ISO_IR 192 is the DICOM term for UTF-8.
  TDataElement* charset = order->FindElement(tags::SpecificCharacterSet);
  if (charset == nullptr) charset = order->AddNewElement(tags::SpecificCharacterSet);
  charset->Clear();
  charset->AddString("ISO_IR 192");
  const std::string patientName = FirstString(*order, tags::PatientName);
  const std::string remoteId = FirstString(*order, tags::PlacerOrderNumberImagingServiceRequest);
  order->RemoveEmptyElements();

  // An edit is stored as a new row instead of an update of the old one, with the status "n" that
  // hands it to the broker again. Name and remote ID are copied into columns because the incoming
  // list reads them from there.
  std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("WORKLISTINPUTDATA");
  archive::detail::SetDatasetBlob(*row, *order);
  archive::detail::Column(*row, "creatorid").SetAsString(Session ? Session->UserID : std::string());
  archive::detail::Column(*row, "datatype").SetAsString("dicom");
  archive::detail::Column(*row, "status").SetAsString("n");
  archive::detail::Column(*row, "dicomhl7id").SetAsString(remoteId);
  // The message type is not part of the form, so it is carried over: a corrected delete message
  // remains a delete message. A new order gets an empty type.
  archive::detail::Column(*row, "messagetype")
      .SetAsString(old ? RowText(*old, "messagetype") : std::string());
  archive::detail::Column(*row, "dcm100010").SetAsString(patientName);
  // The new row first: only once it is stored do the rows generated from
  // the old one go, so a refused insert leaves the worklist as it was.
  std::string reason;
  if (!Request().DB->InsertDataset("WORKLISTINPUTDATA", *row, reason)) {
    std::string message = EscapeHtml(T("Unable to insert data in database.")) + kLineEnd;
    if (!reason.empty()) message += EscapeHtml(reason) + kLineEnd;
    TTemplates templates;
    return ShowInputEditor(message, templates, false);
  }
  if (old) DeleteGeneratedWorklist(oldId);
  // Needs the order as it was before the edit, so a new order, or one whose old dataset could not
  // be read, leaves patient records alone.
  const std::string updatedPatient = before ? UpdateOrderPatient(*before, *order) : std::string();
  // A patient record the edit rewrote is the patient of this access.
  RecordAccess(kLogTag, updatedPatient.empty() ? Param("SERVERPATID") : updatedPatient, "", "ris", "worklist",
               atWrite);
  Redirect(backUrl);
}

// ---------------------------------------------------------------------------
// Delete

void TWorklistAdminHtmlObject::AskDeleteInputData() {
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("WORKLISTINPUTDATA", Param("id"));
  if (!row) return Redirect("admin/worklist/listincomingdata");
  const std::string name = FormatPersonName(RowText(*row, "dcm100010"), Setting("global.personname"));
  // Deletes nothing yet; the confirm link leads to the command that does. The translated question
  // contains bold tags and is therefore passed unescaped, which is why the name has to be escaped
  // by itself.
  AnswerContent(GetConfirmBoxHtml(
      platform::FormatPercentS(
          T("Should incoming data and the generated worklist items for patient <b>%s</b> be "
            "deleted?"),
          {EscapeHtml(name)}),
      Request().BaseURL + "admin/worklist/realdelinputdata?id=" + EncodeURLElement(RowText(*row, "id")) +
          "&amp;token=" + ConfirmToken(),
      Request().BaseURL + "admin/worklist/listincomingdata", EscapeHtml(T("Incoming Worklist Data")),
      Language));
}

void TWorklistAdminHtmlObject::DeleteInputData() {
  if (const std::string id = Param("id"); !id.empty()) {
    // The input row goes first. When that fails the exception leaves before the generated rows are
    // touched, so they are not removed while their order is still there. An empty ID only leads
    // back to the list.
    if (!Request().DB->DeleteDataset("WORKLISTINPUTDATA", id))
      throw EBasicQueryHtml("Unable to delete data in database.");
    DeleteGeneratedWorklist(id);
  }
  Redirect("admin/worklist/listincomingdata");
}

std::string TWorklistAdminHtmlObject::UpdateOrderPatient(const TDicomDataset& before,
                                                         const TDicomDataset& after) {
  // Done before any lookup, so an edit that leaves the patient's attributes alone takes no hold
  // and reads no patient row.
  const std::vector<std::uint32_t> changed = ChangedPatientTags(before, after);
  if (changed.empty()) return {};
  TArrayOfPatientID ids;
  GetPatientIDs(after, ids);
  TArrayOfPatientID formerIds;
  GetPatientIDs(before, formerIds);
  // An order moved to other identifiers names another patient: the broker
  // files it there (or creates the patient from it), and that patient's
  // record is not rewritten from a difference to someone else's.
  if (ids.empty() || !SamePatientIDs(ids, formerIds)) return {};

  // Looked up, held with the keys every writer of patients takes, and
  // looked up again until the answer stands.
  std::vector<std::string> keys;
  for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
  std::string serverPatId;
  // The hold must stay in this variable although nothing reads it again: it lasts until the method
  // returns, and so covers reading the record, changing it and writing it back. Without it another
  // writer could change the patient in between and have its change overwritten.
  TKeyHolds::THold hold = TPatientStore::Hold(
      *Request().DB, keys,
      [&] {
        std::string found;
        Request().DB->FindServerPatID(found, ids, true);
        return found;
      },
      serverPatId);
  if (serverPatId.empty()) return {};  // the broker creates it from the order
  std::unique_ptr<TRepDataset> stored = Request().DB->GetDatasetByID("Patients", serverPatId);
  if (!stored) return {};
  std::unique_ptr<TDicomDataset> patient = DicomDatasetFromBlob(*stored, "dicomdataset");
  // A patient row without a dataset starts from the empty patient template, which then receives
  // just the changed attributes.
  if (!patient) patient = std::make_unique<TRISPatientDefDataset>();
  // Only attributes that differ are carried over, so values the patient record holds beyond the
  // order survive. If the edit changed the sex from M to F and left the birth date alone, just the
  // sex is replaced. An attribute cleared in the order is removed here and not added again. The
  // order keeps its own elements, hence the clone.
  for (std::uint32_t tag : changed) {
    if (TDataElement* element = patient->FindElement(tag)) patient->RemoveElement(element);
    if (TDataElement* element = after.FindElement(tag); element != nullptr && element->GetValueCount() > 0)
      patient->AddElement(element->Clone());
  }
  TPatientsDatasetDBMap map(*Request().DB);
  // Both the result and the map's state must be good; otherwise the method raises before anything
  // is written to the patient row.
  if (!map.FillFromDataset(*patient) || map.LastState() != TBaseDatasetDBMap::kNoProblem)
    throw EBasicQueryHtml("Unable to update the patient of the order: " + map.ErrorText());
  patient->RemoveEmptyElements();
  archive::detail::SetDatasetBlob(map.Row(), *patient);
  // Names the row found under the hold, so the update goes to that patient whatever the mapping
  // put into the column.
  archive::detail::Column(map.Row(), "id").SetAsString(serverPatId);
  if (!TPatientStore(*Request().DB).UpdatePatient(map.Row()))
    throw EBasicQueryHtml("Unable to update the patient of the order.");
  return serverPatId;
}

void TWorklistAdminHtmlObject::DeleteGeneratedWorklist(const std::string& inputId) {
  // Shared by the save of an edited order and by the delete. Both call it only after their own
  // change to the input table has succeeded.
  TWorklistDBWriter writer(Request().DB);
  writer.DeleteWorklistOfInputData(inputId);
}
