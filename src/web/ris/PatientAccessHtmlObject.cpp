/*
 * Gives an invited patient access to the patient's own images and lets files be uploaded into that
 * record. The invitation row of the session's user ties everything together: its server patient ID
 * selects what the welcome page shows and decides under which patient ID an uploaded file is
 * stored. The first page queries at series level and renders the answers as a tree of patient,
 * studies and series. The second page serves the upload form and answers the uploads with a JSON
 * list, one entry per file. Each step reads the invitation again from the database, so nothing
 * about it is kept between calls.
 */
#include "web/ris/PatientAccessHtmlObject.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>

#include "archive/DicomDBQuery.h"
#include "archive/PatientStore.h"
#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PacsHtmlObject.h"

using archive::detail::Column;
using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[PatientAccess] ";
constexpr std::string_view kInviteRight = "web_patinvite";
constexpr int kMaxResults = 10000;
constexpr std::size_t kNameChars = 20;

// Lets in patients and any other user holding the invite right. Without a session the answer is
// no, so callers need no check of their own.
bool MayUseUpload(const TSessionInfo* session) {
  return session != nullptr && (session->UserType == utPatient || session->HasRight(kInviteRight));
}

// A value of blanks alone comes back empty, so the render methods treat it like a missing ID.
std::string KeyValue(const TDicomDataset& dataset, std::uint32_t tag) {
  return std::string(platform::Trim(FirstValue(dataset, tag)));
}

// Replaces the values of the element (added when missing) by one value.
void SetSingleValue(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  // An element that is missing and cannot be added leaves the dataset as it was, without an error
  // to the caller.
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  if (element == nullptr) return;
  // Clearing first removes all earlier values; AddString alone would append the new one behind
  // them.
  element->Clear();
  element->AddString(value);
}

// The JSON entry of one uploaded part.
std::string FileEntry(const std::string& name, const std::string& error) {
  // The "error" member is written only for a refused file. The script of the upload page tests for
  // it to tell refused files from stored ones, so an empty error text means success.
  std::string json = "{\"name\":";
  platform::AppendJSONString(json, name);
  if (!error.empty()) {
    json += ",\"error\":";
    platform::AppendJSONString(json, error);
  }
  return json + "}";
}

}  // namespace

// With several invitations for one user the one updated last counts. An empty user ID returns
// before the query, so rows without a user are never taken for a match.
std::unique_ptr<TRepDataset> FindOwnInvitation(TDBInterface& db, const std::string& userId) {
  if (userId.empty()) return nullptr;
  return db.SelectFirst("PATIENTINVITATION", {"userid"}, {userId}, "lastupdate desc");
}

// Joins the shortened name, the birth date and the current time to the millisecond, each number
// padded with zeros. The name "A^B", born 7 March 1980 and uploaded on 24 December 2024 at
// 15:04:05.006, gives "A^B" + "07031980" + "24122024150405006". The time is what keeps IDs apart
// for patients with the same name and birth date.
std::string UploadPatientIDText(const std::string& name, const std::tm* birthDate, const std::tm& now,
                                int milliseconds) {
  // Cut at a character boundary: a UTF-8 sequence is never split.
  std::size_t end = 0;
  // Counts characters, not bytes. Each round takes one lead byte and then the bytes of the form
  // 10xxxxxx that follow it, so 20 letters of two bytes each give a cut at byte 40.
  for (std::size_t chars = 0; end < name.size() && chars < kNameChars; ++chars) {
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  }
  std::string id = name.substr(0, end);
  char buffer[96];
  // std::tm counts months from 0 and years from 1900, hence the + 1 and + 1900. An unknown birth
  // date is filled with eight zeros, which keeps the length of this part the same.
  if (birthDate != nullptr)
    std::snprintf(buffer, sizeof buffer, "%.2d%.2d%.4d", birthDate->tm_mday, birthDate->tm_mon + 1,
                  birthDate->tm_year + 1900);
  else
    std::snprintf(buffer, sizeof buffer, "00000000");
  id += buffer;
  std::snprintf(buffer, sizeof buffer, "%.2d%.2d%.4d%.2d%.2d%.2d%.3d", now.tm_mday, now.tm_mon + 1,
                now.tm_year + 1900, now.tm_hour, now.tm_min, now.tm_sec, milliseconds);
  return id + buffer;
}

// ---------------------------------------------------------------------------
// TPatientAccessHTMLObject

TPatientAccessHTMLObject::TPatientAccessHTMLObject(TDynamicHtmlObject* parent)
    : TBasicQueryHtmlObject(parent) {
  Name = "patientaccess";
}

TPatientAccessHTMLObject::~TPatientAccessHTMLObject() = default;

// Records that this page itself ran a command; RenderBeforeChildren needs the flag to mark "Home"
// as the current entry.
void TPatientAccessHTMLObject::BeforeCommand(const std::string& /*command*/) { CommandHandled = true; }

// The table has static storage because the caller gets a pointer to it. An empty command and
// "welcome" lead to the same page.
const TPageCommands* TPatientAccessHTMLObject::CommandTable() const {
  using P = TPatientAccessHTMLObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowWelcome>, ""},
      {kAnyMethod, "welcome", "", RunMember<&P::ShowWelcome>, ""},
  };
  static constexpr TPageCommands kTable{"TAdminHtmlObject", kRows, ""};
  return &kTable;
}

// The upload page has to become a child before the base class handles the request, or it could not
// take part in it. Sessions that may not upload get no such child, and no access entry is written
// for them here.
int TPatientAccessHTMLObject::HandleRequest(THttpThrd* thread) {
  if (MayUseUpload(Session)) {
    AddChild(std::make_unique<TPatientUploadHtmlObject>(this));
    RecordAccess(kLogTag, "", "", "patient", "main", atRead);
  }
  return TBasicQueryHtmlObject::HandleRequest(thread);
}

// The menu entries are for patients alone. A user with just the invite right gets the upload page
// as a child but no entry from this method.
void TPatientAccessHTMLObject::RenderBeforeChildren() {
  if (Session == nullptr || Session->UserType != utPatient) return;
  AddMainMenuItem("patient", T("Patients Data Access"), Request().BaseURL + "patientaccess",
                  T("Patients Data Access"), OnRequestPath);
  if (OnRequestPath)
    AddSubMenuItem(T("Home"), "", Request().BaseURL + "patientaccess",
                   CommandHandled && (Command.empty() || Command == "welcome"), {});
}

// Gives an empty text for each way there can be no patient: no session, no database, no
// invitation, or an invitation without a patient ID. QueryInvitedPatient relies on that to skip
// the query.
std::string TPatientAccessHTMLObject::GetInvitedPatientID() const {
  if (Session == nullptr || Request().DB == nullptr) return {};
  std::unique_ptr<TRepDataset> invitation = FindOwnInvitation(*Request().DB, Session->UserID);
  return invitation ? RowText(*invitation, "serverpatid") : std::string();
}

// The content is collected first and RenderPage writes it at the end. If any step throws, the
// catch block replaces the whole answer text by the escaped message, so no half-built page is
// sent.
void TPatientAccessHTMLObject::ShowWelcome() {
  Answer().ContentType = "text/html";
  AddHeadHtml(GetResultTreeScript(false));
  try {
    AddContent("<div class=\"adminwelcome\"><h1>" + EscapeHtml(T("Welcome")) + "</h1></div>\r\n");
    std::unique_ptr<TDatasetList> results = QueryInvitedPatient();
    AddContent(RenderResultTree(*results));
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what());
  }
}

std::unique_ptr<TDatasetList> TPatientAccessHTMLObject::QueryInvitedPatient() {
  const std::string serverPatId = GetInvitedPatientID();
  // An empty server patient ID restricts nothing: without invitation the
  // query is not run at all.
  if (serverPatId.empty() || Session == nullptr) return std::make_unique<TDatasetList>();
  TWebQRDataset keys;
  AddResultFields(keys, false);
  // Relies on AddResultFields having put this element into the keys. Its values are cleared so
  // that the invited patient's ID is the one value to match.
  TDataElement* key = keys.FindElement(tags::ServerPatientID);
  key->Clear();
  key->AddString(serverPatId);
  TDicomDBQuery query;
  // Asks at series level, so each answer stands for one series and repeats the data of its study
  // and patient; RenderResultTree groups them again. The session's access rules still apply on top
  // of the patient ID.
  return query.FindDicom(*Request().DB, keys, qrlSeries, Session->UserID, Session->PacsAccessRules,
                         Session->HasRight("pacs_fullread"), kMaxResults);
}

// Takes the flat list of series answers apart, first by patient, then by study. The tag lists
// loaded at the start decide which elements the headers and details show, so they must be filled
// before the first node is rendered.
std::string TPatientAccessHTMLObject::RenderResultTree(TDatasetList& results) {
  LoadTagList(ResultPatientHeader, "resultpatientheader");
  LoadTagList(ResultPatientDetails, "resultpatientdetails");
  LoadTagList(ResultStudyHeader, "resultstudyheader");
  LoadTagList(ResultStudyDetails, "resultstudydetails");
  LoadTagList(ResultSeriesHeader, "resultseriesheader");
  LoadTagList(ResultSeriesDetails, "resultseriesdetails");
  std::string html = "<div class=\"searchresults\">\r\n";
  // All patient groups first: the grouping keeps one state per list.
  for (TPatientGroup& patient : ExtractPatientGroups(results)) {
    html += "<div class=\"detaillistblock\">\r\n";
    // The patient node has to be rendered before the loop below, which takes the datasets out of
    // this list until none is left to read from.
    html += RenderPatientNode(patient.Results->GetItem(0), patient.Modalities);
    html += "<div class=\"togglesymbol\" title=\"" + EscapeHtml(T("Expand or collapse studies and series")) +
            "\"></div>\r\n<div class=\"studies\">\r\n";
    TDatasetList& list = *patient.Results;
    // Each round moves the series of one study from the patient's list into `study`, and the loop
    // ends when the list is empty. The break covers a round that moves nothing, which would
    // otherwise repeat forever.
    while (list.GetCount() > 0) {
      TDatasetList study;
      std::vector<std::string> modalities;
      ExtractStudyGroup(list, study, modalities, false);
      if (study.GetCount() == 0) break;
      TDicomDataset& first = study.GetItem(0);
      // The first series also serves as the dataset for the study node. Its modalities are
      // replaced by those gathered over the group, so the study shows the modalities of the series
      // listed under it.
      if (TDataElement* old = first.FindElement(tags::ModalitiesInStudy)) first.RemoveElement(old);
      if (TDataElement* element = first.AddNewElement(tags::ModalitiesInStudy)) {
        for (const std::string& modality : modalities) element->AddString(modality);
      }
      html += RenderStudyNode(first);
      for (int i = 0; i < study.GetCount(); ++i) html += RenderSeriesNode(study.GetItem(i));
    }
    html += "</div>\r\n</div>\r\n";
  }
  html += "</div>\r\n";
  return html;
}

std::string TPatientAccessHTMLObject::RenderPatientNode(TDicomDataset& dataset,
                                                        const std::vector<std::string>& modalities) {
  if (KeyValue(dataset, tags::ServerPatientID).empty())
    return "<div class=\"patient\">" + EscapeHtml(T("No valid patient id.")) + "</div>\r\n";
  std::string name = ElementDisplayText(dataset.FindElement(tags::PatientName), 0);
  if (name.empty()) name = EscapeHtml(T("Unknown"));
  std::string modalityText;
  // The line break between two modalities counts as white space in HTML, so they appear side by
  // side: "CT MR".
  for (const std::string& modality : modalities) {
    if (!modalityText.empty()) modalityText += "\r\n";
    modalityText += EscapeHtml(platform::Trim(modality));
  }
  const std::string header = GetResultHeader(dataset, ResultPatientHeader, true, false);
  std::string html = "<div class=\"level0\"><span>" + name + "</span>";
  // The modalities are followed by a full stop when the header is empty, else by a comma and the
  // header text.
  html += " - <span class=\"description\"><strong>" + modalityText + "</strong>" +
          (header.empty() ? std::string(".") : ", " + header) + "</span>\r\n";
  const std::string details = GetResultHeader(dataset, ResultPatientDetails, true, false);
  std::string summary = GetPatientIDHeader(dataset, true, false);
  // The ID line and the details form one text, so the line gets its own full stop only when no
  // details follow it.
  if (details.empty()) summary = EndWithFullStop(summary);
  html += "<div class=\"description\">" + summary + details + "</div>\r\n</div>\r\n";
  return html;
}

// Shared by studies and series, which differ only in tags, CSS class and texts. A dataset without
// the UID of its level yields a single line with missingText. Session is used without a check:
// without one, QueryInvitedPatient returns an empty list and no node is rendered.
std::string TPatientAccessHTMLObject::RenderLevelNode(TDicomDataset& dataset, std::uint32_t dateTag,
                                                      std::uint32_t timeTag, std::uint32_t uidTag,
                                                      const TDicomTagArray& header,
                                                      const TDicomTagArray& details, const char* cssClass,
                                                      const char* fixedText, const char* missingText) {
  const std::string open = std::string("<div class=\"") + cssClass + "\">";
  if (KeyValue(dataset, uidTag).empty()) return open + EscapeHtml(T(missingText)) + "</div>\r\n";
  double when = 0.0;
  const std::string date = DateAndTime(dataset, dateTag, timeTag, when)
                               ? DateTimeToStrBySettings(when, Session->FormatSettings)
                               : std::string();
  // Without a usable date the translated fixedText, "Study" or "Series", takes its place, so the
  // heading is never blank.
  std::string html = open + "<span>" + EscapeHtml(date.empty() ? T(fixedText) : date) + "</span>";
  const std::string summary = GetResultHeader(dataset, header, true, false);
  if (!summary.empty()) html += " - <span class=\"description\">" + summary + "</span>";
  html += "\r\n<div class=\"description\">" + GetResultHeader(dataset, details, true, false) +
          "</div>\r\n</div>\r\n";
  return html;
}

std::string TPatientAccessHTMLObject::RenderStudyNode(TDicomDataset& dataset) {
  return RenderLevelNode(dataset, tags::StudyDate, tags::StudyTime, tags::StudyInstanceUID, ResultStudyHeader,
                         ResultStudyDetails, "level1", "Study", "No valid study instance id.");
}

std::string TPatientAccessHTMLObject::RenderSeriesNode(TDicomDataset& dataset) {
  return RenderLevelNode(dataset, tags::SeriesDate, tags::SeriesTime, tags::SeriesInstanceUID,
                         ResultSeriesHeader, ResultSeriesDetails, "level2", "Series",
                         "No valid series instance id.");
}

// ---------------------------------------------------------------------------
// TPatientUploadHtmlObject

TPatientUploadHtmlObject::TPatientUploadHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {
  Name = "patientupload";
}

TPatientUploadHtmlObject::~TPatientUploadHtmlObject() = default;

// Showing the form is open to any method, while "upload" takes only POST and is marked with
// kChanges as a command that changes data.
const TPageCommands* TPatientUploadHtmlObject::CommandTable() const {
  using P = TPatientUploadHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowUploadPage>, ""},
      {kAnyMethod, "main", "", RunMember<&P::ShowUploadPage>, ""},
      {kPost, "upload", "", RunMember<&P::HandlePatientUpload>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TAdminHtmlObject", kRows, ""};
  return &kTable;
}

void TPatientUploadHtmlObject::RenderBeforeChildren() {
  AddSubMenuItem(TranslateIfLoaded("Upload", Language), "", Request().BaseURL + "patientaccess/patientupload",
                 OnRequestPath, {});
}

// The scripts are loaded in order of dependence: jQuery first, then the widget base and the iframe
// transport, and last the upload plugin. The inline script that starts the plugin has to follow
// all four.
void TPatientUploadHtmlObject::ShowUploadPage() {
  Answer().ContentType = "text/html";
  try {
    for (const char* script :
         {"web/jquery.js", "web/pataccess/upload/jquery.ui.widget.js",
          "web/pataccess/upload/jquery.iframe-transport.js", "web/pataccess/upload/jquery.fileupload.js"})
      AddHeadHtml(std::string("<script src=\"/file?name=") + script + "\"></script>\r\n");
    // A file the server refused (an entry with an "error") or an upload
    // that failed is listed with its reason and marked, and turns the bar
    // red: the bar only counts the bytes sent.
    std::string refused;
    platform::AppendJSONString(refused, TranslateIfLoaded("Refused", Language));
    for (std::size_t at; (at = refused.find('<')) != std::string::npos;) refused.replace(at, 1, "\\u003c");
    // Handles two kinds of failure. A request that went through can still name refused files, so
    // `done` checks each entry of "files" for an error; `fail` is for requests that gave no usable
    // answer and lists all files sent with them. `start` takes the red mark off again for the next
    // upload.
    AddHeadHtml(
        "<script>\r\n$(function () {\r\n"
        "  var refused = " +
        refused +
        ";\r\n"
        "  function listRefused(name, error) {\r\n"
        "    $('<p class=\"text-danger refused\"/>').append($('<span class=\"badge bg-danger\"/>')"
        ".text(refused), ' ', $('<span class=\"name\"/>').text(name), ': ', "
        "$('<span class=\"error\"/>').text(error)).appendTo('#files');\r\n"
        "    $('#progress .progress-bar').addClass('bg-danger');\r\n"
        "  }\r\n"
        "  $('#fileupload').fileupload({\r\n"
        "    dataType: 'json',\r\n"
        "    start: function () {\r\n"
        "      $('#progress .progress-bar').removeClass('bg-danger');\r\n"
        "    },\r\n"
        "    done: function (e, data) {\r\n"
        "      $.each((data.result && data.result.files) || [], function (index, file) {\r\n"
        "        if (file.error) listRefused(file.name, file.error);\r\n"
        "        else $('<p/>').text(file.name).appendTo('#files');\r\n"
        "      });\r\n"
        "    },\r\n"
        "    fail: function (e, data) {\r\n"
        "      $.each(data.files, function (index, file) {\r\n"
        "        listRefused(file.name, data.errorThrown || data.textStatus);\r\n"
        "      });\r\n"
        "    },\r\n"
        "    progressall: function (e, data) {\r\n"
        "      var progress = parseInt(data.loaded / data.total * 100, 10);\r\n"
        "      $('#progress .progress-bar').css('width', progress + '%');\r\n"
        "    }\r\n"
        "  });\r\n"
        "});\r\n</script>\r\n");
    // The upload plugin sends the other fields of the form along with the files, which is how the
    // hidden token reaches the "upload" command. The file input must therefore stay inside the
    // same form.
    AddContent(
        "<div class=\"patientupload\">\r\n<form>\r\n<input name=\"token\" type=\"hidden\" value=\"" +
        ConfirmToken() +
        "\" />\r\n<input id=\"fileupload\" type=\"file\" "
        "name=\"files[]\" data-url=\"" +
        EscapeHtml(Request().BaseURL) +
        "patientaccess/patientupload/upload/\" multiple>\r\n</form>\r\n"
        "<div id=\"progress\" class=\"progress\"><div class=\"progress-bar progress-bar-success\"></div>"
        "</div>\r\n<div id=\"files\" class=\"files\"></div>\r\n</div>\r\n");
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Text = EscapeHtml(e.what());
  }
}

// Accepts two kinds of request: a body that is itself one DICOM file, recognised by its content
// type, or form parameters with a file in each. Either way the answer is a JSON object with a
// "files" list, which is empty when nothing was sent.
void TPatientUploadHtmlObject::HandlePatientUpload() {
  Answer().ContentType = "application/json";
  std::vector<std::string> entries;
  const bool raw = Request().Header != nullptr &&
                   platform::LowerAscii(Request().Header->ContentType) == "application/dicom";
  if (raw) {
    // A raw body has no file name, so its entry carries an empty one.
    if (Request().Body != nullptr) entries.push_back(FileEntry("", StorePart(*Request().Body, true)));
  } else if (Request().Params != nullptr) {
    for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
      const TRequestParams::TEntry& entry = (*Request().Params)[i];
      // Parameters without a data stream are passed over and get no entry in the answer.
      if (!entry.Item || !entry.Item->Data) continue;
      // Files are stored one by one. StorePart returns a failure as text instead of throwing it,
      // so a refused file does not keep the later ones from being stored.
      entries.push_back(FileEntry(entry.Item->FileName, StorePart(*entry.Item->Data, false)));
    }
  }
  Answer().Text = "{\"files\":[" + platform::Join(entries, ",") + "]}";
}

// Returns an empty text when the file is stored, else the reason to show to the user. The patient
// ID and the physician are written into the dataset before it is saved; the invitation's status
// and the access entry follow only after the save has succeeded.
std::string TPatientUploadHtmlObject::StorePart(TStream& data, bool raw) {
  try {
    TFileDicomDataset dataset;
    // Loading starts at the stream's current position, so it is set back in case the data has been
    // read before.
    data.SetPosition(0);
    dataset.LoadFileFromStream(data);
    if (dataset.Status() != 0 || dataset.SOPInstanceUID().empty()) return "Not a DICOM file.";
    // Has to come before the save: it replaces the patient ID found in the file, so the object is
    // filed under the invited patient whatever ID it was made with.
    if (std::string refused = ApplyInvitedPatientID(dataset); !refused.empty()) return refused;
    ApplyInvitationPhysician(dataset);
    TSaveDicomData saver(*Request().DB, *Request().StorageControler,
                         {.acceptDuplicates = !raw,
                          .compress = Settings().GetDicomCompress(),
                          .insertDates = Settings().GetDicomInsertDates()});
    // The two ways of sending differ here: a raw upload passes the session's AE title and does not
    // accept duplicates, while a form upload passes an empty title and accepts them.
    const TStoreResult result = saver.SaveDicomDataset(dataset, raw ? Session->AETitle : std::string());
    if (result.outcome != TStoreOutcome::kStored) return "Not stored.";
    SetOwnInvitationStatus(isUploadedData);
    RecordAccess(kLogTag, saver.ServerPatientID(), saver.SeriesInstanceUID(), "patupload", "insert",
                 atCreate);
    return {};
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) + "An uploaded file was not stored. Message: " + e.what());
    return "Not a DICOM file.";
  }
}

std::string TPatientUploadHtmlObject::ApplyInvitedPatientID(TDicomDataset& dataset) {
  // Without invitation there is no patient to file the object under.
  constexpr const char* kNoInvitation = "No invitation.";
  // Returns the reason for a refusal, or an empty text once both ID elements are set. On a refusal
  // the dataset has not been touched, as the values are written in the last step.
  if (Session == nullptr) return kNoInvitation;
  std::unique_ptr<TRepDataset> invitation = FindOwnInvitation(*Request().DB, Session->UserID);
  const std::string serverPatId = invitation ? RowText(*invitation, "serverpatid") : std::string();
  if (serverPatId.empty()) return kNoInvitation;
  // Declared outside the block so that it outlives the hold. The hold ends with the block, and the
  // dataset is changed after that, when the patient's row is no longer needed.
  TDICOMPatID pair;
  {
    // The hold the storing path and the HL7 writers take for the patient's
    // row: one patient never gets two pairs from uploads at once, and a
    // merge or delete of the row waits until the pair is taken.
    TKeyHolds::THold hold = Request().DB->HoldKeys({PatientRowHoldKey(serverPatId)});
    // An object filed under a pair of a patient row that is gone would be
    // stored under no patient: nobody could find it.
    if (!Request().DB->GetDatasetByID("PATIENTS", serverPatId)) {
      GlobalLog().Warning(std::string(kLogTag) + "Upload refused: the invitation " +
                          RowText(*invitation, "id") + " of user " + Session->UserID + " names the patient " +
                          serverPatId + ", which no longer exists.");
      return "Your invitation names a patient record that no longer exists. Please ask for a new "
             "invitation.";
    }
    TArrayOfPatientID ids;
    Request().DB->GetMappedPatientIDs(ids, serverPatId);
    // Only a patient without any ID pair gets a new one. A new pair contains the current time, so
    // making one for every file would spread the files of one patient over many IDs; later uploads
    // take the first recorded pair instead.
    if (ids.empty()) {
      pair = MakeUploadPatientID(serverPatId);
      // A pair that fails stays unrecorded; the upload goes on with it.
      (void)TPatientStore(*Request().DB).AddIDs(serverPatId, {pair});
    } else {
      pair = ids.front();
    }
  }
  SetSingleValue(dataset, tags::PatientID, pair.PatientID);
  SetSingleValue(dataset, tags::IssuerOfPatientID, pair.IssuerOfPatientID);
  return {};
}

// Writes the real name of the physician named in the invitation. If the invitation, its physician
// or that user's row is missing, the method returns early and the file keeps the value it came
// with.
void TPatientUploadHtmlObject::ApplyInvitationPhysician(TDicomDataset& dataset) {
  if (Session == nullptr) return;
  std::unique_ptr<TRepDataset> invitation = FindOwnInvitation(*Request().DB, Session->UserID);
  const std::string physicianId = invitation ? RowText(*invitation, "physicianid") : std::string();
  if (physicianId.empty()) return;
  std::unique_ptr<TRepDataset> physician = Request().DB->GetDatasetByID("USERS", physicianId);
  if (!physician) return;
  SetSingleValue(dataset, tags::NameOfPhysiciansReadingStudy, RowText(*physician, "realname"));
}

// Builds the pair from the patient's stored name and birth date; the issuer is the configured AE
// title. A missing row still gives an ID, with an empty name and zeros for the birth date.
// ApplyInvitedPatientID calls it while holding the patient's row.
TDICOMPatID TPatientUploadHtmlObject::MakeUploadPatientID(const std::string& serverPatId) {
  std::unique_ptr<TRepDataset> patient = Request().DB->GetDatasetByID("PATIENTS", serverPatId);
  const std::string name = patient ? RowText(*patient, "dcm100010") : std::string();
  std::tm birth{};
  bool hasBirth = false;
  if (patient) {
    const TRepDataItem* item = patient->FindItem("dcm100030");
    const std::string text = item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
    int year = 0, month = 0, day = 0;
    // All three numbers must be read for the date to count. Text after the day is ignored, so
    // "1980-03-07 00:00:00" is accepted, while an empty text or "1980-03" leaves the birth date
    // unknown.
    if (std::sscanf(text.c_str(), "%d-%d-%d", &year, &month, &day) == 3) {
      // Stored the way std::tm counts, so 1980-03 becomes year 80 and month 2; UploadPatientIDText
      // adds the offsets back.
      birth.tm_year = year - 1900;
      birth.tm_mon = month - 1;
      birth.tm_mday = day;
      hasBirth = true;
    }
  }
  // The clock is read once, so the seconds and the milliseconds belong to the same moment. Two
  // readings could fall on either side of a full second.
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int millis = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return {UploadPatientIDText(name, hasBirth ? &birth : nullptr, local, millis),
          Settings().GetDicomAETitle()};
}

// Does nothing without a session or an invitation. The return value of SetInvitationStatus is
// dropped on purpose of the cast, so the caller does not learn whether the status was changed.
void TPatientUploadHtmlObject::SetOwnInvitationStatus(TInvitationStatus status) {
  if (Session == nullptr) return;
  std::unique_ptr<TRepDataset> invitation = FindOwnInvitation(*Request().DB, Session->UserID);
  if (invitation) (void)SetInvitationStatus(*Request().DB, RowText(*invitation, "id"), status);
}
