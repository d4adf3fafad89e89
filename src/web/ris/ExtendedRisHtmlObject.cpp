// The patient search, the patient form with its coded lists and mapped
// identifiers, and the save of the form.
#include "web/ris/ExtendedRisHtmlObject.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "archive/InstanceFileRewrite.h"
#include "archive/PatientChange.h"
#include "archive/PatientStore.h"
#include "archive/RetrieveFileList.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/FormFields.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PatientCodes.h"
#include "web/ris/detail/RisOrderSupport.h"

using archive::detail::Column;
using archive::detail::RowText;
using archive::detail::SetDatasetBlob;

namespace {

constexpr std::string_view kLogTag = "[RIS] ";
// Decides whether the result list offers the edit and add links.
constexpr std::string_view kWriteRight = "ris_writeto";

}  // namespace

// The three elements exist from the start, so SavePatient can use FindElement on them without a
// null test. PatientID stays empty there, which in a DICOM query asks for the value without
// narrowing the match.
TPatientQRDataset::TPatientQRDataset() {
  AddNewElement(tags::PatientName);
  AddNewElement(tags::PatientBirthDate);
  AddNewElement(tags::PatientID);
}

TExtendedRisHtmlObject::TExtendedRisHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) {}

// An empty answer lets SavePatient choose the target itself.
std::string TExtendedRisHtmlObject::GetSaveRedirect(TDicomDataset&, const std::string&) { return {}; }

void TExtendedRisHtmlObject::ConfirmPatientChange() {}

// ---------------------------------------------------------------------------
// Search

void TExtendedRisHtmlObject::SearchPatients() {
  SetCallBeforeRender(true);
  std::string exceptions;
  // An exception ends the collecting only: conditions gathered before it are still searched, and
  // its text is shown above the form.
  try {
    for (const std::string& field : SearchFields) {
      const std::uint32_t tag = TagTextToTag(field);
      // A field that is no tag gets VR_NONE and is read as one plain parameter.
      const TValueRep vr = tag != 0 ? DataDictionary().GetValueRep(tag) : VR_NONE;
      if (vr == VR_PN) {
        const std::string name =
            BuildPersonName(Param(field + ".fn:1"), Param(field + ".gn:1"), Param(field + ".mn:1"),
                            Param(field + ".pr:1"), Param(field + ".su:1"));
        if (!name.empty()) QueryValues.push_back(field + "=" + name);
      } else if (vr == VR_AS) {
        // Number and unit are joined, so "045" and "Y" give "045Y"; a unit without a number adds
        // no condition.
        const std::string number = Param(field + ".num");
        if (!number.empty()) QueryValues.push_back(field + "=" + number + Param(field + ".ran"));
      } else if (!Param(field).empty()) {
        QueryValues.push_back(field + "=" + Param(field));
      }
    }
  } catch (const std::exception& e) {
    exceptions += "<h2>Exception: FQueryValues" + EscapeHtml(e.what()) + "</h2>";
  }

  std::string errorText;
  std::unique_ptr<TDatasetList> found;
  bool searched = false;
  // Without a condition no query runs, so opening the page does not list every patient; the count
  // below is then 0.
  if (!QueryValues.empty()) {
    try {
      TDicomDBPatientsFind finder(*Request().DB);
      finder.SetWithServerPatID(true);
      std::unique_ptr<TDicomDataset> keys = finder.GetQueryTemplate();
      // A form that cannot be turned into keys leaves searched false, and errorText goes into the
      // search form.
      if (FillQueryDataset(*keys, errorText, 0)) {
        searched = true;
        found = finder.FindDicom(*keys);
      }
    } catch (const std::exception& e) {
      exceptions += "<h2>Exception: FindDicom" + EscapeHtml(e.what()) + "</h2>";
    }
  }
  const int count = found ? found->GetCount() : 0;

  std::vector<std::string> hidden;
  if (!Param("backurl").empty()) hidden.push_back("backurl=" + Param("backurl"));
  // Carried along even when empty, so the next request gets the same set of fields.
  for (const std::string& field : CarriedFields) hidden.push_back(field + "=" + Param(field));

  std::string html = exceptions;
  html += "<h2>" + EscapeHtml(T("Select Or Add New Patient.")) + "</h2>";
  if (SearchFields.empty()) {
    // Nothing can be entered, so nothing was searched: the way to the
    // fields instead of a count.
    AnswerContent(html + GetNoSearchFieldsHtml("rispat"));
    return;
  }
  html += GetSearchForm("query", errorText, &hidden);
  // Translated before the number goes in, so a translation may place "%d" where it likes; one
  // without it shows no number.
  std::string status = T("%d patient(s) found");
  if (const std::size_t at = status.find("%d"); at != std::string::npos)
    status.replace(at, 2, std::to_string(count));
  html += "<div class=\"searchstatus\">" + EscapeHtml(status) + "</div>\r\n";
  if (searched && found) html += GetPatientListHtml(*found);
  AnswerContent(html);
}

std::string TExtendedRisHtmlObject::GetPatientListHtml(TDatasetList& patients) {
  SortDatasetList(tags::PatientName, patients, Language, true);
  std::string html = "      <div class=\"searchresults\">\r\n";
  for (int i = 0; i < patients.GetCount(); ++i) {
    TDicomDataset& dataset = patients.GetItem(i);
    // Relative to the base URL, which SavePatient puts in front again; encoded as a whole, so its
    // own "?" and "&" stay part of the backurl value.
    const std::string back =
        EncodeURLElement("ris/" + Name + "/details?" + GetPatientParamFromDataset(dataset));
    html += GetPatientListEntry(dataset, back);
  }
  html += "      </div>\r\n";
  return html;
}

std::string TExtendedRisHtmlObject::GetPatientListEntry(TDicomDataset& dataset, const std::string& backURL) {
  const std::string ids = EscapeHtml(GetPatientParamFromDataset(dataset));
  const std::string back = EscapeHtml(backURL);
  const std::string name = ElementDisplayText(dataset.FindElement(tags::PatientName), 0);
  std::string html = "    <div class=\"detaillistblock\">\r\n";
  html += "      <div class=\"level0\">\r\n";
  html += "        <a href=\"details?" + ids + "\">" + name + "</a> \r\n";
  html += "        <div class=\"description\">\r\n";
  html += "          " + GetResultHeader(dataset, {tags::PatientBirthDate, tags::PatientSex}, false, false) +
          "\r\n";
  html += "        </div>\r\n";
  html += "        <div class=\"links\">\r\n";
  html += "        <a href=\"details?" + ids + "\">" + EscapeHtml(T("Details")) + "</a> \r\n";
  // Without the write right the entry keeps only its links to the details.
  if (HasSessionRight(kWriteRight)) {
    html += "        <a href=\"edit?" + ids + "&amp;backurl=" + back + "\">" + EscapeHtml(T("Edit")) +
            "</a> \r\n";
    const std::pair<const char*, const char*> links[] = {
        {"/ris/visit/add?", "New visit"},
        {"/ris/servepis/add?", "New service episode"},
        {"/ris/imgserreq/addfullmwl?", "New complete worklist item"}};
    for (const auto& [address, caption] : links)
      html += "<a href=\"" + std::string(address) + ids + "&amp;backurl=" + back + "\">" +
              EscapeHtml(T(caption)) + "</a>\r\n";
  }
  html += "        </div>\r\n";
  html += "      </div>\r\n";
  html += "    </div>\r\n";
  return html;
}

// ---------------------------------------------------------------------------
// Form

void TExtendedRisHtmlObject::ShowPatientForm(int mode) {
  LoadDisplayFields(Name);
  // The name is always required; the search first avoids a second entry when the field is already
  // in the list.
  if (std::find(RequiredFields.begin(), RequiredFields.end(), "00100010") == RequiredFields.end())
    RequiredFields.push_back("00100010");
  // Other Patient IDs come from the patient ID map, never from the form.
  if (std::find(CarriedFields.begin(), CarriedFields.end(), "00101000") == CarriedFields.end())
    CarriedFields.push_back("00101000");
  std::unique_ptr<TDicomDataset> record;
  std::string rowId;
  std::string title;
  // Modes 1 and 2 show a stored patient, any other an empty one.
  if (mode == 1 || mode == 2) {
    title = EscapeHtml(T("Edit Patient"));
    record = LoadRecordDataset(rowId);
    if (!record) {
      AnswerContent(GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")),
                                    EscapeHtml(Request().BaseURL + "ris/rispat/"), title, EscapeHtml(T("OK")),
                                    2));
      return;
    }
    AddMappedPatientIDs(rowId, *record);
    TRISPatientDefDataset pattern;
    // SavePatient stores the dataset without its empty elements; the pattern brings them back, so
    // that they appear as fields.
    record->Merge(pattern, 4);
  } else {
    title = EscapeHtml(T("Add Patient"));
    record = std::make_unique<TRISPatientDefDataset>();
  }
  ShowEditForm(mode, *record, rowId, title, "");
}

// Adds to the dataset the mapped identifiers it does not carry yet, comparing against a list that
// grows with each addition.
void TExtendedRisHtmlObject::AddMappedPatientIDs(const std::string& serverPatId, TDicomDataset& dataset) {
  TArrayOfPatientID mapped;
  if (!serverPatId.empty()) Request().DB->GetMappedPatientIDs(mapped, serverPatId);
  // Removed before GetPatientIDs, so a value of this flat element, which has no room for an
  // issuer, cannot count as carried.
  if (TDataElement* other = dataset.FindElement(tags::OtherPatientIDs)) dataset.RemoveElement(other);
  TArrayOfPatientID carried;
  GetPatientIDs(dataset, carried);
  for (const TDICOMPatID& id : mapped) {
    // Both parts must agree: "123" of issuer A and "123" of issuer B are two identifiers.
    const bool known = std::any_of(carried.begin(), carried.end(), [&](const TDICOMPatID& have) {
      return have.PatientID == id.PatientID && have.IssuerOfPatientID == id.IssuerOfPatientID;
    });
    if (known) continue;
    TDataElement* sequence = FindOrAdd(dataset, tags::OtherPatientIDsSequence);
    if (sequence == nullptr) continue;
    auto item = std::make_unique<TDicomDataset>();
    item->AddNewElement(tags::PatientID)->AddString(id.PatientID);
    // An empty issuer is left out altogether instead of being written as an empty element.
    if (!id.IssuerOfPatientID.empty())
      item->AddNewElement(tags::IssuerOfPatientID)->AddString(id.IssuerOfPatientID);
    sequence->AddItem(std::move(item));
    // Keeps a pair that the map delivers twice from being added twice.
    carried.push_back(id);
  }
}

// Offers a select box for attributes with a fixed code list and leaves the rest to the base class.
std::unique_ptr<TBasicHtmlFormField> TExtendedRisHtmlObject::CreateFormField(const std::string& fieldName,
                                                                             const std::string& caption,
                                                                             const std::string& value,
                                                                             std::uint32_t tag) {
  // For "00081120_00100040.1" the cut after the last "_" gives "00100040.1" and the cut at the "."
  // gives "00100040", so a name with a prefix finds the same list as the bare tag.
  std::string key = fieldName;
  if (const std::size_t at = key.rfind('_'); at != std::string::npos) key = key.substr(at + 1);
  key = key.substr(0, key.find('.'));
  const std::uint32_t keyTag = key.size() == 8 && IsHexText(key) ? TagTextToTag(key) : 0;
  for (const TPatientCodeList& list : PatientCodeLists()) {
    if (keyTag == 0 || list.Tag != keyTag) continue;
    auto field = std::make_unique<TSelectHtmlFormField>(caption, fieldName, "", "");
    // Takes index 0 as the empty choice, so list.Options[i] ends up at index i + 1.
    field->Options.push_back("=");
    // Only the stored value is raised to upper case, so a lower-case code in a list would never be
    // selected.
    const std::string stored = platform::UpperAscii(value);
    for (std::size_t i = 0; i < list.Options.size(); ++i) {
      const auto& [code, text] = list.Options[i];
      field->Options.push_back(std::string(code) + "=" + T(text));
      // The first NeverSelected options can be chosen by hand but are never preselected. The
      // option was just added, so it is the last one.
      if (i >= list.NeverSelected && !stored.empty() && stored == code)
        field->SelectedIndex = static_cast<std::int32_t>(field->Options.size() - 1);
    }
    // A stored value outside the list, or none, shows the empty choice.
    if (field->SelectedIndex < 0) field->SelectedIndex = 0;
    return field;
  }
  return TCommonRisHtmlObject::CreateFormField(fieldName, caption, value, tag);
}

// ---------------------------------------------------------------------------
// Save

void TExtendedRisHtmlObject::SavePatient(int mode) {
  const std::string backURL = Param("backurl");
  // Set by the hidden field that the duplicate notice below adds, so it comes with the second
  // click.
  const bool forceInsert = Param("forceinsert") == "yes";
  if (std::find(RequiredFields.begin(), RequiredFields.end(), "00100010") == RequiredFields.end())
    RequiredFields.push_back("00100010");
  std::string rowId;
  std::unique_ptr<TRepDataset> stored;
  if (mode == 0) {
    // A new patient without an ID gets a generated one with this system's AE title as issuer,
    // replacing a posted issuer. They go into the parameters, where the check for a missing ID
    // below looks for them.
    if (Param("00100020").empty()) {
      SetParam("00100020", NewShortUniqueID());
      SetParam("00100021", Settings().GetDicomAETitle());
    }
  } else {
    rowId = Param("repdbid");
    // Only the existence of the row matters: an edit never turns into an insert.
    if (!rowId.empty()) stored = Request().DB->GetDatasetByID("Patients", rowId);
    if (!stored) throw EBasicQueryHtml("Unable to find the record of the patient.");
  }

  TPatientsDatasetDBMap map(*Request().DB);
  TRISPatientDefDataset dataset;
  risdetail::SetUTF8(dataset);
  std::string errorText;
  CheckRequiredFields(errorText);
  FormToDataset(dataset, "", errorText);

  // The search runs before the holds are taken and so is a question to the user, not a guarantee
  // against doubles.
  if (mode == 0 && !forceInsert && errorText.empty()) {
    TPatientQRDataset query;
    const std::string name = FirstValue(dataset, tags::PatientName);
    TDataElement* birth = dataset.FindElement(tags::PatientBirthDate);
    // Both keys are needed, since an empty one would match every value.
    if (!name.empty() && birth != nullptr && birth->GetValueCount() > 0 && !FirstValue(birth).empty()) {
      query.FindElement(tags::PatientName)->AddString(name);
      query.FindElement(tags::PatientBirthDate)->Assign(*birth, 1);
      TDicomDBPatientsFind finder(*Request().DB);
      finder.SetWithServerPatID(true);
      std::unique_ptr<TDatasetList> found = finder.FindDicom(query);
      if (found && found->GetCount() > 0) {
        // Only the first of several matches is linked.
        const std::string first = FirstValue(found->GetItem(0), tags::ServerPatientID);
        const std::string link =
            Request().BaseURL + "ris/rispat/details?SERVERPATID=" + EncodeURLElement(first);
        HiddenFields.push_back("forceinsert=yes");
        const std::string birthText = DateToStrBySettings(birth->GetDateTime(0), Formats());
        // The translated text is markup of its own (the link); the values
        // in it are escaped.
        errorText = platform::FormatPercentS(
            T("A patient with the name %s and the birthdate on %s already exists. To add the patient "
              "nevertheless, click the save button once again. To view the details of the already "
              "existing patient follow this <a href=\"%s\">link</a>."),
            {EscapeHtml(FormatPersonName(name, Setting("global.personname"))), EscapeHtml(birthText),
             EscapeHtml(link)});
      }
    }
  }

  TArrayOfPatientID ids;
  GetPatientIDs(dataset, ids);
  // The identifier check and the writes run under the holds the storing
  // path and HL7 take for the same pairs and patient row: a C-STORE of one
  // of these identifiers waits and then finds the mapping.
  std::vector<std::string> keys;
  for (const TDICOMPatID& id : ids) keys.push_back(PatientHoldKey(id));
  // A new patient has no row to hold yet.
  if (!rowId.empty()) keys.push_back(PatientRowHoldKey(rowId));
  TKeyHolds::THold hold = Request().DB->HoldKeys(std::move(keys));

  for (const TDICOMPatID& id : ids) {
    std::string owner;
    Request().DB->GetServerPatID(owner, id.PatientID, id.IssuerOfPatientID, true);
    // An identifier without an owner, or owned by this patient, passes. For a new patient rowId is
    // empty, so each existing owner is a conflict.
    if (owner.empty() || owner == rowId) continue;
    const std::string text =
        id.IssuerOfPatientID.empty()
            ? platform::FormatPercentS(T("New patient ID \"%s\" is already in use."), {id.PatientID})
            : platform::FormatPercentS(T("New patient ID \"%s\" with issuer \"%s\" is already in use."),
                                       {id.PatientID, id.IssuerOfPatientID});
    errorText += " " + EscapeHtml(text) + "<br />";
  }
  // Concerns edits, since a new patient without an ID was given one above.
  if (Param("00100020").empty()) errorText += " " + EscapeHtml(T("Patient ID is missing.")) + "<br />";

  // Shows what the user entered, not the stored record; mode, dataset and rowId are read at the
  // time of the call.
  auto showAgain = [&](const std::string& text) {
    LoadDisplayFields(Name);
    ShowEditForm(mode, dataset, rowId, EscapeHtml(T(mode == 0 ? "Add Patient" : "Edit Patient")), text);
  };
  if (!errorText.empty()) {
    // Let go before the page is built, so that storing does not wait for it.
    hold.Reset();
    showAgain(errorText);
    return;
  }

  bool written = false;
  std::string failure;
  TPatientChangeRecord filesRecord;
  // Starts true so that an edit that leaves the files alone, which writes no record, still goes
  // through.
  bool recorded = true;
  if (!map.FillFromDataset(dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) {
    failure = EscapeHtml(map.ErrorText()) + "<br />";
  } else {
    TRepDataset& row = map.Row();
    // After FillFromDataset, which still sees the emptied fields, and before the blob, which is
    // stored without them.
    dataset.RemoveEmptyElements();
    SetDatasetBlob(row, dataset);
    TPatientStore store(*Request().DB);
    if (mode == 0) {
      // The patient and its identifiers appear together or not at all.
      rowId = store.InsertPatient(row, ids);
      // An empty row ID from InsertPatient means failure.
      written = !rowId.empty();
    } else {
      // The row comes from the form, so the record to update must be named here.
      Column(row, "id").SetAsString(rowId);
      // The files follow the row one by one: written down before the row
      // changes, the rewrite is finished by the next start when a kill
      // cuts it short.
      if (UpdateDicomFiles) {
        TPatientChange change;
        change.kind = TPatientChange::TKind::kFiles;
        change.serverPatId = rowId;
        // Needs the blob set above: the digest ties the record to exactly this content.
        change.recordDigest = GetStreamSHA256(Column(row, "dicomdataset").GetAsBlob());
        recorded = filesRecord.Begin(Request().StorageControler, change);
        if (!recorded)
          GlobalLog().Error(std::string(kLogTag) +
                            "Unable to write down the rewrite of the files of patient " + rowId +
                            " in the change folder; the patient is not saved.");
      }
      // Pairs the patient no longer carries leave the map in the same unit
      // that records the new ones.
      if (recorded) written = store.UpdatePatient(row, ids, true);
    }
  }
  // The files are rewritten without the holds, which could otherwise last as long as the patient
  // has files to process.
  hold.Reset();
  if (written && UpdateDicomFiles) {
    // The files follow the row; a file that cannot be rewritten does not
    // undo the save: it reaches the log, and DicomFilesUpdated tells the
    // page.
    std::string ignored;
    DicomFilesUpdated = UpdatePatientFiles(rowId, dataset, ignored);
  }
  // Comes after the rewrite, so a kill before it leaves the record for the next start.
  filesRecord.Done();
  if (!written) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to save a patient.");
    // The form is read again: the stored copy lost its empty elements,
    // which the form shows as fields.
    dataset.Clear();
    TRISPatientDefDataset pattern;
    dataset.Merge(pattern, 4);
    // errorText was empty before the write, so reading the same form again has no new message to
    // show.
    std::string ignored;
    FormToDataset(dataset, "", ignored);
    showAgain(failure + EscapeHtml(T("Unable to save data.")) + "<br />");
    return;
  }
  LogAccess(rowId, mode == 0 ? atCreate : atWrite);
  SetParam("SERVERPATID", rowId);
  // Added only now, so the blob was stored without the server's own ID.
  risdetail::SetServerPatID(dataset, rowId);
  Answer().Kind = 2;
  // The order is: the class's own target, an accepted back address, the details page of the
  // patient.
  std::string target = GetSaveRedirect(dataset, backURL);
  if (target.empty())
    target = risdetail::IsRelativeBackURL(backURL) && !backURL.empty()
                 ? Request().BaseURL + backURL
                 : Request().BaseURL + "ris/rispat/details?" + GetPatientParam();
  Answer().RedirectURL = target;
}

// ---------------------------------------------------------------------------
// Stored files

bool TExtendedRisHtmlObject::UpdatePatientFiles(const std::string& serverPatId, TDicomDataset& patient,
                                                std::string& errorText) {
  constexpr std::string_view kFileTag = "[PacsDicomToDB] ";
  // Turns false when a single file fails, while the remaining ones are still processed.
  bool ok = true;
  try {
    if (serverPatId.empty() || Request().StorageControler == nullptr) return false;
    // The new values as UTF-8, without the marks of the patient row.
    const std::unique_ptr<TDicomDataset> values = PatientFileValues(patient);

    // The server ID as the only key selects the patient's files.
    TDicomDataset keys;
    risdetail::SetServerPatID(keys, serverPatId);
    const bool fullRead = Session != nullptr && Session->HasRight("pacs_fullread");
    TRetrieveFileList files(*Request().DB, keys, qrlPatient,
                            Session != nullptr ? Session->PacsAccessRules : std::vector<std::string>{},
                            fullRead, ListPageRows);
    // Every file, page by page; each is read, changed and replaced on its
    // own, with no hold across files.
    while (std::unique_ptr<TBaseDataList> page = files.NextPage()) {
      for (int i = 0; i < page->GetCount(); ++i) {
        // The positions 0, 4 and 5 depend on the column order of TRetrieveFileList.
        const std::string url = page->GetItem(i).GetItem(0).GetAsString();
        const std::string seriesUid = page->GetItem(i).GetItem(4).GetAsString();
        const std::string sopInstanceUid = page->GetItem(i).GetItem(5).GetAsString();
        std::unique_ptr<TStream> file = Request().StorageControler->OpenFile(url);
        if (!file) {
          GlobalLog().Warning(std::string(kFileTag) + "RealEditPatient - Failed to load data. URL: " + url);
          ok = false;
          continue;
        }
        TFileDicomDataset dataset;
        dataset.LoadFileFromStream(*file);
        // Closes the source before the same instance is replaced.
        file.reset();
        ApplyPatientFileValues(dataset, *values);
        THugeStream image;
        dataset.SaveFileToStream(image);
        // Writing leaves the position at the end; the replacement must read from the start.
        image.SetPosition(0);
        if (!ReplaceInstanceFile(*Request().DB, *Request().StorageControler, seriesUid, sopInstanceUid,
                                 image)) {
          GlobalLog().Warning(std::string(kFileTag) + "RealEditPatient - Failed to store data. URL: " + url);
          ok = false;
        }
      }
    }
  } catch (const std::exception& e) {
    // Unlike a file that is missing or cannot be replaced, an exception ends the run: files
    // already replaced stay so, later ones are not touched.
    errorText = std::string("Exception in TRISHtmlObject. Message: ") + e.what();
    GlobalLog().Error(std::string(kFileTag) + errorText);
    return false;
  }
  return ok;
}
