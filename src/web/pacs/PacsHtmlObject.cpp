/*
 * Serves the PACS search page: it turns request parameters and saved queries into DICOM query
 * keys, runs them against the archive and renders the hits as a patient, study and series tree
 * with action links. A command from the table reaches ShowMain, which fills QueryValues from the
 * search fields and ShortcutValues from a saved query. GetStandardQueryList copies both into a key
 * dataset and lets RunQuery apply the session's access rules. RenderQueryFormAndResultList then
 * writes form, count, order selector and tree. The order matters: a saved query has to be written
 * into the parameters before the search fields are read, and the tag lists have to be loaded
 * before entries are rendered.
 */
#include "web/pacs/PacsHtmlObject.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <string_view>

#include "archive/DicomDBQuery.h"
#include "archive/DicomQRDataset.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"
#include "web/pacs/PatientCodes.h"
#include "web/pacs/QueryShortcutRule.h"

namespace {

constexpr std::string_view kLogTag = "[PacsHtmlObject] ";
constexpr const char* kCrLf = "\r\n";

// Upper limit of rows for one query. A query that rests on a saved shortcut alone, with no value
// in QueryValues, gets a quarter of it: 10000 / 4 = 2500.
constexpr int kMaxRows = 10000;

// A link parameter value: percent-encoded, so that a UID or ID from a
// stored file cannot end the parameter, then escaped for the attribute.
std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

// The text with its first "%d" replaced by the number.
std::string FormatNumber(std::string text, long long number) {
  // Only the first "%d" is replaced, so a text with two numbers is filled by nesting calls, the
  // inner call supplying the left number. With 5 and 2, "%d serie(s) found for %d patient(s)"
  // becomes "5 serie(s) found for %d patient(s)" and then "5 serie(s) found for 2 patient(s)". A
  // text without "%d" comes back unchanged.
  const std::size_t at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(number));
  return text;
}

// Adds the keys that both query datasets share. The level written here is SERIES even for the
// patient and study dataset; the level a query is meant to run at travels separately, as an
// argument of RunQuery.
void AddKeyHead(TDicomDataset& dataset) {
  // ISO_IR 192 is the DICOM name for UTF-8, so the key values are declared as UTF-8 text.
  dataset.AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  dataset.AddNewElement(tags::QueryRetrieveLevel)->AddString("SERIES");
  // The dictionary does not know the private key, so its element is made
  // by hand.
  dataset.AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
  // These elements are added without a value. In a DICOM query an empty key matches everything and
  // asks for the attribute to be returned, so each one is a result column until a search value is
  // put into it.
  for (std::uint32_t tag :
       {tags::PatientName, tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDsSequence,
        tags::StudyDate, tags::StudyTime, tags::StudyInstanceUID, tags::Modality})
    dataset.AddNewElement(tag);
}

// The key of a tree level: its first value without padding.
std::string KeyValue(const TDicomDataset& dataset, std::uint32_t tag) {
  // A value made up only of padding becomes an empty string, which the Render...Entry methods
  // treat as a missing key: they print a short notice in place of the entry.
  return std::string(platform::Trim(FirstValue(dataset, tag)));
}

// One selectable sort order: Name is the value used in the request and in the settings, Caption is
// the text shown to the user after translation, and Sql is the column list given to the query.
struct TOrderMode {
  const char* Name;
  const char* Caption;
  const char* Sql;
};

// The digits in the column names are DICOM tags: 080020 and 080030 are study date and time, 080021
// and 080031 series date and time, 100010 the patient's name. In the first entry p.id follows the
// name, so that the rows of two patients with the same name do not mix. The first entry is also
// the fallback of GetOrderBy, so its position matters.
constexpr TOrderMode kOrderModes[] = {
    {"patname", "Patient's name",
     "p.dcm100010, p.id, st.dcm080020 desc, st.dcm080030 desc, se.dcm080021 desc, se.dcm080031 desc"},
    {"studydateasc", "Study date ascending",
     "st.dcm080020 asc, st.dcm080030 asc, se.dcm080021 asc, se.dcm080031 asc"},
    {"studydatedesc", "Study date descending",
     "st.dcm080020 desc, st.dcm080030 desc, se.dcm080021 desc, se.dcm080031 desc"},
    {"seriesdateasc", "Series date ascending", "se.dcm080021 asc, se.dcm080031 asc"},
    {"seriesdatedesc", "Series date descending", "se.dcm080021 desc, se.dcm080031 desc"},
};

// Indexed by tree level: 0 patient, 1 study, 2 series. AppendLinks builds parameter names from
// these words, so changing one changes the links that the commands have to understand.
const char* const kLevelWords[] = {"pat", "stud", "ser"};

}  // namespace

// ---------------------------------------------------------------------------
// Query datasets

TWebQRDataset::TWebQRDataset() {
  // Series queries need the series keys on top of the shared ones. GetSeriesListByKey and
  // GetSelectedSeriesList use the result of FindElement on these keys without a null check, so the
  // keys they look up have to be added here or in AddKeyHead.
  AddKeyHead(*this);
  for (std::uint32_t tag : {tags::SeriesInstanceUID, tags::SeriesDate, tags::SeriesTime}) AddNewElement(tag);
}

// Leaves out the series keys, because GetPatientStudyQueryList asks for patients or studies and
// not for single series.
TWebQRDatasetPatientAndStudy::TWebQRDatasetPatientAndStudy() { AddKeyHead(*this); }

// ---------------------------------------------------------------------------
// TPacsHtmlObject

TPacsHtmlObject::TPacsHtmlObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) {
  Name = "pacs";
}

TPacsHtmlObject::~TPacsHtmlObject() = default;

// Without a session the result is an empty string, so callers comparing with a fixed word simply
// take their default branch.
std::string TPacsHtmlObject::Setting(const std::string& key) const {
  return Session ? Session->Settings.GetValue(key) : std::string();
}

// A request without a parameter list reads as if the parameter were empty, which spares the
// callers a null check.
std::string TPacsHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

// Replaces the value if the name is already present and appends a new pair otherwise. AddParam, in
// contrast, appends without looking, so an earlier pair with the same name stays in the list.
void TPacsHtmlObject::SetParam(const std::string& name, const std::string& value) {
  if (!Request().Params) return;
  const int index = Request().Params->IndexOfName(name);
  if (index >= 0)
    Request().Params->SetValue(static_cast<std::size_t>(index), value);
  else
    Request().Params->Add(name + "=" + value);
}

void TPacsHtmlObject::AddParam(const std::string& name, const std::string& value) {
  if (Request().Params) Request().Params->Add(name + "=" + value);
}

// Access needs a session with either the full read right or at least one access rule. RunQuery
// hands both to the archive query, where the rules restrict a user who lacks the full right.
bool TPacsHtmlObject::HasPacsAccess() const {
  return Session && (Session->HasRight("pacs_fullread") || !Session->PacsAccessRules.empty());
}

// Looks for the word anywhere in the setting, so a longer value that contains "WebGL" counts too.
// The answer decides which viewer links are written and whether series are listed.
bool TPacsHtmlObject::IsWebGLViewer() const {
  return Setting("viewer.viewer").find("WebGL") != std::string::npos;
}

// The child pages are attached before the base class handles the request, and only for a user with
// PACS access. Without that access they are not added and no access entry is recorded here, but
// the base class still gets the request.
int TPacsHtmlObject::HandleRequest(THttpThrd* thread) {
  if (HasPacsAccess()) {
    AddFamilyChildren(kPacsPages);
    RecordAccess(kLogTag, "", "", "pacs", "main", 3);
  }
  return TBasicQueryHtmlObject::HandleRequest(thread);
}

// Notes that this page itself received a command. RenderMainMenu reads the flag to decide whether
// a shortcut entry may be shown as active.
void TPacsHtmlObject::BeforeCommand(const std::string& /*command*/) { CommandHandled = true; }

const TPageCommands* TPacsHtmlObject::CommandTable() const {
  using P = TPacsHtmlObject;
  constexpr std::string_view kAdmin = "web_pacsadmin";
  constexpr std::string_view kForward = "web_forward";
  // A download job queries the archive as its user; without the full read
  // right or an access rule there would be no restriction at all.
  constexpr std::string_view kPacs = kPacsAccessRight;
  // Each row gives the method, command, required right, handler and flags. The empty command and
  // "main" lead to the same page. Rows marked kChanges alter something, and the links this class
  // writes to such commands carry the confirmation token; a new link to one of them should do the
  // same.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "main", kPacs, RunMember<&P::ShowMainOrTerms>, ""},
      {kAnyMethod, "", kPacs, RunMember<&P::ShowMainOrTerms>, ""},
      {kAnyMethod, "acceptterms", kPacs, RunMember<&P::AcceptTerms>, "", kChanges},
      {kAnyMethod, "askdelete", kAdmin, RunMember<&P::AskDelete>, ""},
      {kAnyMethod, "realdelete", kAdmin, RunMember<&P::RealDelete>, "", kChanges},
      {kAnyMethod, "searchmovedestination", kAdmin, RunMember<&P::SearchMoveDestination>, ""},
      {kAnyMethod, "askmove", kAdmin, RunMember<&P::AskMove>, ""},
      {kAnyMethod, "realmove", kAdmin, RunMember<&P::RealMove>, "", kChanges},
      {kAnyMethod, "showeditstudy", kAdmin, RunMember<&P::ShowEditStudy>, ""},
      {kAnyMethod, "askeditstudy", kAdmin, RunMember<&P::AskEditStudy>, ""},
      {kAnyMethod, "realeditstudy", kAdmin, RunMember<&P::RealEditStudy>, "", kChanges},
      {kAnyMethod, "showeditseries", kAdmin, RunMember<&P::ShowEditSeries>, ""},
      {kAnyMethod, "askeditseries", kAdmin, RunMember<&P::AskEditSeries>, ""},
      {kAnyMethod, "realeditseries", kAdmin, RunMember<&P::RealEditSeries>, "", kChanges},
      {kAnyMethod, "addtoburnjob", kForward, RunMember<&P::AddToBurnJob>, "", kChanges},
      {kAnyMethod, "showburnjob", kForward, RunMember<&P::ShowBurnJob>, ""},
      {kAnyMethod, "startburnjob", kForward, RunMember<&P::StartBurnJob>, "", kChanges},
      {kPost, "cancelburnjob", kForward, RunMember<&P::CancelBurnJob>, "", kChanges},
      {kAnyMethod, "addtosendjob", kForward, RunMember<&P::AddToSendJob>, "", kChanges},
      {kAnyMethod, "showsendjob", kForward, RunMember<&P::ShowSendJob>, ""},
      {kPost, "startsendjob", kForward, RunMember<&P::StartSendJob>, "", kChanges},
      {kPost, "cancelsendjob", kForward, RunMember<&P::CancelSendJob>, "", kChanges},
      {kAnyMethod, "addtodownloadjob", kPacs, RunMember<&P::AddToDownloadJob>, "", kChanges},
      {kAnyMethod, "showdownloadjob", kPacs, RunMember<&P::ShowDownloadJob>, ""},
      {kPost, "startdownloadjob", kPacs, RunMember<&P::StartDownloadJob>, "", kChanges},
      {kAnyMethod, "canceldownloadjob", kPacs, RunMember<&P::CancelDownloadJob>, "", kChanges},
      {kAnyMethod, "downloadfiledownloadjob", kPacs, RunMember<&P::DownloadFileDownloadJob>, "", kChanges},
  };
  // Static, because the caller receives a pointer that has to stay valid after this method
  // returns.
  static constexpr TPageCommands kTable{"TPacsHtmlObject", kRows, ""};
  return &kTable;
}

// kPacsAccessRight is not looked up like the other rights: it stands for the combined test in
// HasPacsAccess, so users who have only access rules can run the commands guarded by it. All other
// names go to the base class.
bool TPacsHtmlObject::HasCommandRight(std::string_view right) const {
  if (right == kPacsAccessRight) return HasPacsAccess();
  return TBasicQueryHtmlObject::HasCommandRight(right);
}

// Only the exact value "true" opens the search page. A missing setting or any other text shows the
// terms again.
void TPacsHtmlObject::ShowMainOrTerms() {
  if (Setting("pacsaccept.terms") == "true")
    ShowMain();
  else
    ShowTerms();
}

void TPacsHtmlObject::ShowTerms() {
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html;
  html += "      <div class=\"alert alert-info\">\r\n";
  html += "        <h2>" + T("Warning") + "</h2>\r\n";
  html += "        <div class=\"warningtext\" style=\"height: 20em; overflow: auto;\">\r\n";
  html += "          <b>" + T("Welcome to the Nubo Server PACS Web Application") + "</b>\r\n";
  for (const char* text : {
           "Within this web application the Nubo Server is delivering radiological data to your client.",
           "These data may, depending on your settings, have gone through lossy compression and are not "
           "intended to be used for diagnoses.",
           "The handling of the data by your client may also lead to wrong interpretations.",
           "In order to comply with the legal regulations in your country, you may have to fulfill some "
           "requirements.",
           "It may even be illegal to use this web application in any way, except for research and "
           "education.",
       })
    html += "          <p>" + T(text) + "</p>\r\n";
  // The firm name is put in after translation, so that the translated sentence can place it where
  // its grammar needs it.
  html += "          <p>" +
          platform::FormatPercentS(
              T("%s does not allow the usage of this web application in any country where it violates "
                "the law."),
              {Request().FirmName}) +
          "</p>\r\n";
  html += "        </div>\r\n";
  html += "        <p>" + T("Do you accept these terms of usage?") + "</p>\r\n";
  html += "        <div class=\"navlink\">\r\n";
  // Accepting is a changing command, so the link carries the confirmation token. The other button
  // leads to the logout, which leaves the terms unaccepted.
  html += "          <a href=\"" + Request().BaseURL + "pacs/acceptterms?token=" + ConfirmToken() +
          "\"><button type=\"button\">" + T("Yes") + "</button></a>\r\n";
  html += "          <a href=\"" + Request().BaseURL + "login/logout\"><button type=\"button\">" + T("No") +
          "</button></a>\r\n";
  html += "         </div>\r\n";
  html += "       </div>\r\n";
  AddContent(html);
  RenderPage(Answer().Text);
}

void TPacsHtmlObject::AcceptTerms() {
  // An empty setting is taken as not stored yet and is added; any other value means an entry
  // exists and has to be updated.
  const bool ok = Setting("pacsaccept.terms").empty()
                      ? Request().DB->AddUserSetting(Session->UserID, "pacsaccept", "terms", "true")
                      : Request().DB->UpdateUserSetting(Session->UserID, "pacsaccept", "terms", "true");
  if (!ok) throw EBasicQueryHtml("Unable to record the acceptance of the terms.");
  // The redirect brings the browser back to the start page, where ShowMainOrTerms reads the
  // setting again. That setting comes from the session and not directly from the database, which
  // is why the session has to be reloaded below; otherwise the terms would appear once more.
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "pacs";
  // The session is shared by the party's requests: the cache marks it
  // under its lock.
  auto* main = dynamic_cast<TMainHtmlObject*>(Root());
  // Without a main object or its cache, the session is asked directly to reload.
  if (main && main->Cache)
    main->Cache->ReloadUserSession(Session->UserID);
  else
    Session->RequestReload();
}

// Works in two stages with separate error answers: first the parameters are collected into
// QueryValues, then the query runs and the page is built. A failure in the first stage returns at
// once, so no query runs on half-read input.
void TPacsHtmlObject::ShowMain() {
  SetCallBeforeRender(true);
  // The script gets the same collapsed setting that BuildResultTree uses for its block classes;
  // both have to agree for folding to work.
  AddHeadHtml(GetResultTreeScript(Setting("pacs.queryresultformat") == "collapsed"));
  AddHeadHtml(
      "<script type=\"text/javascript\">\r\n"
      "$(function() { $('#orderby').change(function() { $(this).closest('form').submit(); }); });\r\n"
      "</script>\r\n");

  try {
    const std::string message = Param("message");
    // Every command returns here with its outcome in this parameter, and any
    // link can carry one: shown as text.
    if (!message.empty()) AddContent("<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>");
    OldSeriesUIDs = Param("oldseriesuids");
    // The default query applies only to a request without any parameters and only if its setting
    // is longer than four characters. It is written into the parameters, so from here on it is
    // treated like a shortcut the user has picked.
    if (Request().Params && Request().Params->Count() == 0 && Setting("pacs.defaultquery").size() > 4 &&
        Param("queryshortcut").empty())
      SetParam("queryshortcut", Setting("pacs.defaultquery"));
    LoadSearchFields("pacs");
    // Has to run before the loop below: it writes the saved values into the parameters, from where
    // the loop picks up those that belong to a search field. Values for other tags still count,
    // because they are also kept in ShortcutValues.
    if (!Param("queryshortcut").empty()) ApplyQueryShortcut(Param("queryshortcut"));
    for (const std::string& key : SearchFields) {
      const TValueRep vr = DataDictionary().GetValueRep(TagTextToTag(key));
      if (vr == VR_PN) {
        // A person name arrives as five separate parameters, such as "00100010.fn:1" for the
        // family name, and is joined into one value here. If all parts are empty the field adds no
        // condition.
        const std::string name =
            BuildPersonName(Param(key + ".fn:1"), Param(key + ".gn:1"), Param(key + ".mn:1"),
                            Param(key + ".pr:1"), Param(key + ".su:1"));
        if (!name.empty()) QueryValues.push_back(key + "=" + name);
      } else if (vr == VR_AS) {
        // An age is entered as a number and a unit. "045" in .num and "Y" in .ran give "045Y", the
        // DICOM age string for 45 years. The number decides: a unit alone is ignored.
        if (!Param(key + ".num").empty())
          QueryValues.push_back(key + "=" + Param(key + ".num") + Param(key + ".ran"));
      } else if (!Param(key).empty()) {
        QueryValues.push_back(key + "=" + Param(key));
      }
    }
  } catch (const std::exception& e) {
    Answer().Kind = 0;
    Answer().ContentType = "text/html";
    Answer().Text =
        "Exception in TPacsHtmlObject.ShowMain - Reading params. Message: " + EscapeHtml(e.what());
    return;
  }
  try {
    // The server's patient ID is not tied to a configured search field, so it is added separately.
    // The "All" link of a patient entry relies on it to list all studies of that patient.
    if (!Param("SERVERPATID").empty())
      QueryValues.push_back(TagToTagText(tags::ServerPatientID) + "=" + Param("SERVERPATID"));
    std::string error;
    // The list may be null when a value was refused. The error text then explains why, and the
    // page is still rendered with a count of zero.
    std::unique_ptr<TDatasetList> list = GetStandardQueryList(error);
    RenderQueryFormAndResultList(list.get(), error);
  } catch (const std::exception& e) {
    Answer().Kind = 0;
    Answer().ContentType = "text/html";
    Answer().Text = "Exception in TPacsHtmlObject.ShowMain - Build result. Message: " + EscapeHtml(e.what());
  }
}

// ---------------------------------------------------------------------------
// Saved queries

void TPacsHtmlObject::ApplyQueryShortcut(const std::string& id) {
  // An id without a stored row leaves parameters and ShortcutValues untouched.
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("PACSQUERYSHORTCUTS", id);
  if (!row) return;
  // An order chosen in the request wins over the one saved with the query.
  if (Param("orderby").empty()) SetParam("orderby", row->FindItem("orderby")->GetAsString());
  TQueryShortcutRule rule;
  rule.SetFormatSettings(Session->FormatSettings);
  rule.SetRuleText(row->FindItem("rule")->GetAsString());
  for (int i = 0; i < rule.GetCount(); ++i) {
    const std::uint32_t tag = TagTextToTag(rule.GetName(i));
    const TValueRep vr = DataDictionary().GetValueRep(tag);
    const std::string value = rule.GetValue(i);
    const std::string name = TagToTagText(tag);
    // Each rule value is stored twice: here for CheckShortcutValues, which turns it into a query
    // key, and below as request parameters, which fill the visible search form.
    ShortcutValues.push_back(name + "=" + value);
    if (vr == VR_PN) {
      const TPersonNameParts parts = SplitPersonName(value);
      SetParam(name + ".fn:1", parts.FamilyName);
      SetParam(name + ".gn:1", parts.GivenName);
      SetParam(name + ".mn:1", parts.MiddleName);
      SetParam(name + ".pr:1", parts.Prefix);
      SetParam(name + ".su:1", parts.Suffix);
    } else if (vr == VR_AS) {
      if (!value.empty()) {
        // The reverse of the joining in ShowMain: the last character is the unit and the rest is
        // the number, so "045Y" becomes "045" and "Y". The surrounding test for an empty value
        // keeps size() - 1 from wrapping around.
        AddParam(name + ".num", value.substr(0, value.size() - 1));
        AddParam(name + ".ran", value.substr(value.size() - 1));
      }
    } else {
      AddParam(name, value);
    }
  }
}

// Writes the saved query's values into the key dataset and collects complaints in error. The
// result is true only if error is empty at the end, so text already in it on entry also counts as
// a failure. The loop goes on after a bad value, so the user sees all problems at once.
bool TPacsHtmlObject::CheckShortcutValues(TDicomDataset& dataset, std::string& error, int minimum) {
  // The collected text is HTML, with entries separated by a line break tag. Values from the rule
  // are therefore escaped before they are put into a message.
  auto addError = [&error](const std::string& text) {
    if (text.empty()) return;
    if (!error.empty()) error += "<br>";
    error += text;
  };
  const TFormatSettings format = Session ? Session->FormatSettings : TFormatSettings();
  for (const std::string& line : ShortcutValues) {
    const std::size_t eq = line.find('=');
    // If the line has no equals sign, find returns npos and substr(0, npos) gives the whole line,
    // so it is taken as a tag with an empty value.
    const std::uint32_t tag = TagTextToTag(line.substr(0, eq));
    std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    TDataElement* element = FindOrAdd(dataset, tag);
    // A tag for which no element can be made is reported only if it has a value; an empty one is
    // skipped silently.
    if (!element) {
      if (!value.empty())
        addError(
            platform::FormatPercentS(T("Unable to handle field: %s."), {EscapeHtml(line.substr(0, eq))}));
      continue;
    }
    if (dynamic_cast<TStringDataElement*>(element)) {
      // Saved names match by their beginning unless the setting is "false": each filled part gets
      // a trailing asterisk if it has none. "SMITH^JO" is searched as "SMITH*^JO*". Empty parts
      // stay empty, so they do not turn into a condition.
      if (element->GetValueRep() == VR_PN && Setting("global.addwildcard") != "false" && !value.empty()) {
        TPersonNameParts parts = SplitPersonName(value);
        for (std::string* part :
             {&parts.FamilyName, &parts.GivenName, &parts.MiddleName, &parts.Prefix, &parts.Suffix}) {
          if (!part->empty() && part->back() != '*') *part += '*';
        }
        value =
            BuildPersonName(parts.FamilyName, parts.GivenName, parts.MiddleName, parts.Prefix, parts.Suffix);
      }
      // The length test counts what is left after removing wildcards and name separators, over all
      // parts together. With a minimum of 3, "SM*" leaves two characters and is refused, while
      // "SM*^J*" leaves "SMJ" and passes. A separator alone also triggers the test, even where no
      // wildcard was used.
      if (!value.empty() && value.find_first_of("*?^") != std::string::npos) {
        std::string stripped;
        for (char c : value)
          if (c != '*' && c != '?' && c != '^') stripped += c;
        if (value[0] == '*' || value[0] == '?')
          addError(platform::FormatPercentS(
              T("Unable to handle %s. It's not allowed that the first letter of the family name "
                "is a wildcard (*)."),
              {EscapeHtml(value)}));
        else if (static_cast<int>(stripped.size()) < minimum)
          addError(platform::FormatPercentS(
              T("Unable to handle %s. There must be at least three chars when using wildcards."),
              {EscapeHtml(value)}));
      }
    }
    // Dates, numbers and other types are converted with the session's format settings. The
    // converter's own message, if any, joins the list.
    std::string converterError;
    SetDataElementFromString(*element, value, converterError, format, Language);
    addError(converterError);
  }
  return error.empty();
}

// ---------------------------------------------------------------------------
// Queries

std::string TPacsHtmlObject::GetOrderBy() const {
  std::string mode = Param("orderby");
  if (mode.empty()) mode = Setting("pacs.orderresult");
  for (const TOrderMode& m : kOrderModes)
    if (mode == m.Name) return m.Sql;
  return kOrderModes[0].Sql;
}

// Common end of all queries in this class. It needs a session, since user, access rules and the
// full read right are passed along here; a new query method should go through it to get the same
// restrictions.
std::unique_ptr<TDatasetList> TPacsHtmlObject::RunQuery(TDicomDataset& keys, int level, bool ordered,
                                                        int rowLimit, bool logTime) {
  TDicomDBQuery query;
  if (ordered) query.SetOrderBy(GetOrderBy());
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<TDatasetList> list =
      query.FindDicom(*Request().DB, keys, static_cast<TQRLevel>(level), Session->UserID,
                      Session->PacsAccessRules, Session->HasRight("pacs_fullread"), rowLimit);
  if (logTime) {
    // The formatter takes a time as a fraction of a day, so the seconds are divided by 86400:
    // 43200 seconds would be 0.5.
    const double days =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 86400.0;
    GlobalLog().Debug(std::string(kLogTag) +
                      "DB time: " + FormatDateTimeBySettings("tt:zzz", days, Session->FormatSettings));
  }
  return list;
}

// Has three outcomes: an empty list if nothing was asked for, null with a filled error if a value
// was refused, and otherwise the query result. Exceptions are passed on as EBasicQueryHtml with
// the method's name in front.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetStandardQueryList(std::string& error) {
  try {
    // An opened page without search values must not list the whole archive, so the query is not
    // run at all.
    if (QueryValues.empty() && Param("queryshortcut").empty()) return std::make_unique<TDatasetList>();
    TWebQRDataset keys;
    AddResultFields(keys, false);
    const int limit = QueryValues.empty() ? kMaxRows / 4 : kMaxRows;
    // The form values are checked first. If they are refused, the shortcut values are not looked
    // at and their messages do not appear.
    if (!FillQueryDataset(keys, error, 3) || !CheckShortcutValues(keys, error, 3)) return nullptr;
    return RunQuery(keys, qrlSeries, true, limit, true);
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TPacsHtmlObject.GetStandardQueryList. Message: ") +
                          e.what());
  }
}

// Follows the same steps as GetStandardQueryList, but returns patients or studies without an
// explicit order and lets exceptions through unchanged.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetPatientStudyQueryList(bool patientLevel,
                                                                        std::string& error) {
  if (QueryValues.empty() && Param("queryshortcut").empty()) return std::make_unique<TDatasetList>();
  TWebQRDatasetPatientAndStudy keys;
  AddResultFields(keys, true);
  const int limit = QueryValues.empty() ? kMaxRows / 4 : kMaxRows;
  if (!FillQueryDataset(keys, error, 3) || !CheckShortcutValues(keys, error, 3)) return nullptr;
  return RunQuery(keys, patientLevel ? qrlPatient : qrlStudy, false, limit, true);
}

// Expects a key such as "StudyUID=1.2.3", split at the first equals sign into name and value. The
// three known names select the server's patient ID, the study UID or the series UID as the key
// that receives the value.
std::unique_ptr<TDatasetList> TPacsHtmlObject::GetSeriesListByKey(const std::string& key) {
  TWebQRDataset keys;
  AddResultFields(keys, false);
  const std::size_t eq = key.find('=');
  const std::string name = key.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : key.substr(eq + 1);
  std::uint32_t tag = 0;
  if (name == "PatID") tag = tags::ServerPatientID;
  if (name == "StudyUID") tag = tags::StudyInstanceUID;
  if (name == "SeriesUID") tag = tags::SeriesInstanceUID;
  if (tag != 0 && !value.empty()) keys.FindElement(tag)->AddString(value);
  return RunQuery(keys, qrlSeries, true, kMaxRows, true);
}

std::unique_ptr<TDatasetList> TPacsHtmlObject::GetSelectedSeriesList() {
  TWebQRDataset keys;
  AddResultFields(keys, false);
  // The parameter names match those AppendLinks writes: SERVERPATID, studuid and seruid. If
  // several are present they are all set as keys of the same query and narrow it together.
  const std::pair<const char*, std::uint32_t> selectors[] = {{"studuid", tags::StudyInstanceUID},
                                                             {"seruid", tags::SeriesInstanceUID},
                                                             {"SERVERPATID", tags::ServerPatientID}};
  for (const auto& [name, tag] : selectors) {
    const std::string value = Param(name);
    if (!value.empty()) keys.FindElement(tag)->AddString(value);
  }
  return RunQuery(keys, qrlSeries, false, kMaxRows, false);
}

// ---------------------------------------------------------------------------
// Result page

std::string TPacsHtmlObject::GetBackUrlParam() const {
  // Rebuilds the current query as one parameter, so that a later page can return to it. The joined
  // pairs are encoded as a whole; otherwise their ampersands would end the value early.
  std::string joined;
  if (Request().Params) {
    for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
      const std::string& text = (*Request().Params)[i].Text;
      const std::string name(TRequestParams::NameOf(text));
      // An old message must not appear again after returning, and the old series UIDs are added to
      // links separately where they are needed.
      if (name == "oldseriesuids" || name == "message") continue;
      // Drops pairs without a value: "orderby=" is exactly one character longer than its name, so
      // it does not pass.
      if (text.size() <= name.size() + 1) continue;
      if (!joined.empty()) joined += '&';
      joined += text;
    }
  }
  return "backurl=" + EncodeURLElement(joined);
}

void TPacsHtmlObject::RenderQueryFormAndResultList(TDatasetList* list, const std::string& error) {
  std::string html;
  try {
    SetCallBeforeRender(true);
    Answer().Kind = 0;
    Answer().ContentType = "text/html";
    OldSeriesUIDs = Param("oldseriesuids");
    // These two values have no visible search field, so they go along as hidden ones and survive a
    // new search.
    const std::vector<std::string> hidden{"oldseriesuids=" + OldSeriesUIDs, "orderby=" + Param("orderby")};
    // Absolute, so that the form also works from "/pacs/main".
    if (SearchFields.empty()) {
      // A query shortcut still lists what it found below, and what it
      // refused shows here in place of the form's error box.
      if (!error.empty()) AddContent("<div class=\"alert alert-danger\">" + error + "</div>\r\n");
      AddContent(GetNoSearchFieldsHtml("pacsquery"));
    } else {
      AddContent(GetSearchForm(Request().BaseURL + "pacs", error, &hidden));
    }
    int seriesCount = 0;
    int patientCount = 0;
    std::string tree;
    if (list) {
      // Read before the tree is built, because BuildResultTree receives the list for modification.
      seriesCount = list->GetCount();
      BuildResultTree(tree, *list, patientCount, false);
    }
    std::string status =
        "  <div class=\"searchstatus d-flex flex-row-reverse\">\r\n    <div class=\"col-3\" >\r\n    ";
    // The inner call has to supply the series count, because it fills the first placeholder. A
    // translation must therefore keep the series before the patients.
    status += FormatNumber(FormatNumber(T("%d serie(s) found for %d patient(s)"), seriesCount), patientCount);
    status += "    </div>\r\n</div>\r\n";
    AddContent(status);
    std::string order;
    GetOrderByForm(order);
    AddContent(order);
    AddContent(tree);
  } catch (const std::exception& e) {
    Answer().Kind = 0;
    Answer().ContentType = "text/html";
    Answer().Text = std::string("Exception in TPacsHtmlObject.RenderQueryFormAndResultList. Message: ") +
                    EscapeHtml(e.what());
    return;
  }
  // Rendering has its own error answer, so a failure there can be told apart from one while the
  // content was being collected.
  try {
    RenderPage(Answer().Text);
  } catch (const std::exception& e) {
    Answer().Kind = 0;
    Answer().ContentType = "text/html";
    Answer().Text =
        std::string("Exception in TPacsHtmlObject.RenderQueryFormAndResultList Render call. Message: ") +
        EscapeHtml(e.what());
  }
}

// Builds a second form that repeats the current search as hidden fields, so that picking another
// order runs the same query again. The script added in ShowMain submits it as soon as the
// selection changes.
void TPacsHtmlObject::GetOrderByForm(std::string& html) {
  try {
    std::string mode = Param("orderby");
    if (mode.empty()) mode = Setting("pacs.orderresult");
    TPACSOrderByForm form;
    form.SetAction(Request().BaseURL + "pacs");
    for (const char* name : {"backurl", "oldseriesuids", "queryshortcut"}) form.AddHidden(name, Param(name));
    if (Request().Params) {
      for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
        const std::string& text = (*Request().Params)[i].Text;
        const std::string name(TRequestParams::NameOf(text));
        // The first eight characters of a parameter name are compared with the search fields,
        // which also catches the parts of a name or an age: "00100010.fn:1" belongs to "00100010".
        // Shorter names cannot match, and pairs without a value are not worth carrying.
        if (name.size() < 8 || text.size() <= name.size() + 1) continue;
        if (std::find(SearchFields.begin(), SearchFields.end(), name.substr(0, 8)) == SearchFields.end())
          continue;
        form.AddHidden(name, text.substr(name.size() + 1));
      }
    }
    auto select = std::make_unique<TSelectHtmlFormField>("", "orderby", T("Order result"), "");
    for (const TOrderMode& m : kOrderModes)
      select->Options.push_back(std::string(m.Name) + "=" + T(m.Caption));
    // Uses the same source as GetOrderBy, request before setting, so the selector shows the order
    // the list was sorted by.
    select->SelectValue(mode);
    form.AddField(std::move(select));
    std::string formHtml;
    form.GetHtml(formHtml);
    html +=
        "<div class=\"container text-center\">\r\n  <div class=\"row justify-content-end\">\r\n"
        "    <div class=\"col-3\">\r\n";
    html += formHtml;
    html += "\r\n    </div>\r\n  </div>\r\n</div>\r\n";
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TPacsHtmlObject.GetOrderByForm. Message: ") + e.what());
  }
}

// Groups the rows by patient and writes one block for each. In read-only mode the entries have no
// links and the fold symbol is left out. The caller gets the number of patient groups back in
// patientCount.
void TPacsHtmlObject::BuildResultTree(std::string& html, TDatasetList& list, int& patientCount,
                                      bool readOnly) {
  html += "      <div class=\"searchresults\">\r\n";
  patientCount = 0;
  // The six tag lists are members that the entry methods read through GetResultHeader. They have
  // to be filled before the first entry and are emptied again at the end.
  LoadTagList(ResultPatientHeader, "resultpatientheader");
  LoadTagList(ResultPatientDetails, "resultpatientdetails");
  LoadTagList(ResultStudyHeader, "resultstudyheader");
  LoadTagList(ResultStudyDetails, "resultstudydetails");
  LoadTagList(ResultSeriesHeader, "resultseriesheader");
  LoadTagList(ResultSeriesDetails, "resultseriesdetails");
  const bool collapsed = Setting("pacs.queryresultformat") == "collapsed";
  for (TPatientGroup& patient : ExtractPatientGroups(list)) {
    ++patientCount;
    html += std::string("      <div class=\"detaillistblock") + (collapsed ? " toggleblock" : "") + "\">\r\n";
    // Has to come before RenderStudies, which takes the rows out of the patient's list until it is
    // empty. The first row stands for the whole patient.
    RenderPatientEntry(html, patient.Results->GetItem(0), patient.Modalities, readOnly);
    if (!readOnly && collapsed)
      html += "<div class=\"togglesymbol\" title=\"" + T("Expand or collapse studies and series") +
              "\"></div>\r\n";
    html += "<div class=\"studies\">\r\n";
    RenderStudies(html, *patient.Results, readOnly);
    html += "</div>\r\n      </div>\r\n";
  }
  html += "      </div>\r\n";
  for (auto* tags : {&ResultPatientHeader, &ResultPatientDetails, &ResultStudyHeader, &ResultStudyDetails,
                     &ResultSeriesHeader, &ResultSeriesDetails})
    tags->clear();
}

void TPacsHtmlObject::RenderStudies(std::string& html, TDatasetList& patient, bool readOnly) {
  // Series are listed if the WebGL viewer is in use, since it can open a single series, or if the
  // full query type is set. Otherwise the tree ends at the studies.
  const bool withSeries = IsWebGLViewer() || Setting("viewer.querytype") == "full";
  while (patient.GetCount() > 0) {
    TDatasetList study;
    std::vector<std::string> modalities;
    ExtractStudyGroup(patient, study, modalities, false);
    // If nothing could be extracted, the patient's list would not get shorter and the loop would
    // not end.
    if (study.GetCount() == 0) break;
    TDicomDataset& first = study.GetItem(0);
    // The study line shows the modalities collected from the rows of this study, so a value that
    // came with the first row is removed before the new element is added.
    if (TDataElement* old = first.FindElement(tags::ModalitiesInStudy)) first.RemoveElement(old);
    if (TDataElement* element = first.AddNewElement(tags::ModalitiesInStudy)) {
      for (const std::string& modality : modalities) element->AddString(modality);
    }
    RenderStudyEntry(html, first, readOnly);
    if (withSeries) RenderSeriesOfStudy(html, study, readOnly);
  }
}

void TPacsHtmlObject::RenderSeriesOfStudy(std::string& html, TDatasetList& study, bool readOnly) {
  for (int i = 0; i < study.GetCount(); ++i) RenderSeriesEntry(html, study.GetItem(i), readOnly);
}

// Writes the action links of one entry. The level has to be 0, 1 or 2, as it indexes kLevelWords,
// and back has to be the already encoded result of GetBackUrlParam. Which links appear depends on
// the session's rights and on what is already in a job.
void TPacsHtmlObject::AppendLinks(std::string& html, int level, const std::string& id,
                                  const std::string& back) {
  const std::string word = kLevelWords[level];
  // Gives SERVERPATID for a patient, studuid for a study and seruid for a series.
  const std::string key = level == 0 ? "SERVERPATID" : word + "uid";
  const std::string idParam = key + "=" + Enc(id);
  const std::string backParam = "&amp;" + back;
  // The basket links change the session's jobs: they carry the token.
  const std::string jobParams = backParam + "&amp;token=" + ConfirmToken();
  auto link = [&html](const std::string& href, const std::string& caption, const std::string& title = {}) {
    html += "          <a href=\"" + href + "\"" + (title.empty() ? "" : " title=\"" + title + "\"") + ">" +
            caption + "</a> \r\n";
  };
  if (level == 0) {
    std::string all = Request().BaseURL + "pacs?" + idParam;
    if (!OldSeriesUIDs.empty()) all += "&amp;oldseriesuids=" + Enc(OldSeriesUIDs);
    link(all + backParam, T("All"), T("Load all studies for this patient."));
  }
  if (Session->HasRight("web_pacsadmin")) {
    link("/pacs/askdelete?" + idParam + backParam, T("Delete"));
    if (level > 0)
      link("/pacs/searchmovedestination?" + idParam + backParam, T("Move"), T("Assign to other patient"));
    if (level == 0)
      link(Request().BaseURL + "pacs/pacspat/edit?" + idParam + backParam, T("Edit"));
    else
      link(Request().BaseURL + "pacs/showedit" + (level == 1 ? std::string("study") : std::string("series")) +
               "?" + idParam + backParam,
           T("Edit"));
  }
  // An entry that is already in the job gets plain text in place of the link, so it cannot be
  // added twice from here. For a study the parameter is "download" + "stud" + "uid=", that is
  // "downloadstuduid="; for a patient it is "downloadpatid=". The burn and send links follow the
  // same pattern.
  if (IsInDownloadJob(level, id))
    html += "          " + T("In Download Job") + kCrLf;
  else
    link(Request().BaseURL + "pacs/addtodownloadjob?download" + word + (level == 0 ? "id=" : "uid=") +
             Enc(id) + jobParams,
         T("Download"));
  if (Session->HasRight("web_forward")) {
    if (IsInBurnJob(level, id))
      html += "          " + T("In Burn Job") + kCrLf;
    else
      link(Request().BaseURL + "pacs/addtoburnjob?burn" + word + (level == 0 ? "id=" : "uid=") + Enc(id) +
               jobParams,
           T("Burn"));
    if (IsInSendJob(level, id))
      html += "          " + T("In Send Job") + kCrLf;
    else
      link(Request().BaseURL + "pacs/addtosendjob?send" + word + (level == 0 ? "id=" : "uid=") + Enc(id) +
               jobParams,
           T("Send"));
  }
  if (level == 0 && Session->HasRight("web_accesslog"))
    html += "          <a href=\"" + Request().BaseURL + "pacs/accesslog?" + idParam + "\">" +
            T("View in access log") + "</a>\r\n";
}

void TPacsHtmlObject::RenderPatientEntry(std::string& html, TDicomDataset& dataset,
                                         const std::vector<std::string>& modalities, bool readOnly) {
  const std::string id = KeyValue(dataset, tags::ServerPatientID);
  if (id.empty()) {
    html += "      <div class=\"patient\">\r\n      " + T("No valid patient id.") + "\r\n      </div>\r\n";
    return;
  }
  // The display text goes into the markup as it is returned, while the modalities further down are
  // escaped here.
  std::string name = ElementDisplayText(dataset.FindElement(tags::PatientName), 0);
  if (name.empty()) name = T("Unknown");
  const std::string back = GetBackUrlParam();
  std::string old;
  if (!OldSeriesUIDs.empty()) old = "&amp;oldseriesuids=" + Enc(OldSeriesUIDs);
  html += "      <div class=\"level0\">\r\n";
  if (!readOnly && IsWebGLViewer())
    html += "        <a href=\"/pacs/viewer?SERVERPATID=" + Enc(id) + old + "&amp;" + back + "\">" + name +
            "</a>\r\n";
  else
    html += "        " + name + kCrLf;
  std::string modalityText;
  for (const std::string& modality : modalities) {
    if (!modalityText.empty()) modalityText += kCrLf;
    modalityText += EscapeHtml(modality);
  }
  const std::string header = GetResultHeader(dataset, ResultPatientHeader, true, false);
  // The modalities are followed either by a comma and the configured header or, if there is no
  // header, by a full stop, so the line reads as a finished sentence.
  html += " - <span class=\"description\"><strong>" + std::string(platform::Trim(modalityText)) +
          "</strong>" + (header.empty() ? std::string(".") : ", " + header) + "</span>\r\n";
  const std::string details = GetResultHeader(dataset, ResultPatientDetails, true, false);
  std::string summary = GetPatientIDHeader(dataset, true, false);
  // The patient ID line ends the sentence only if no details follow it.
  if (details.empty()) summary = EndWithFullStop(summary);
  html += "        <div class=\"description\">\r\n          " + summary + details + "\r\n        </div>\r\n";
  if (!readOnly) {
    html += "        <div class=\"links\">\r\n";
    AppendLinks(html, 0, id, back);
    html += "        </div>\r\n";
  }
  html += "      </div>\r\n";
}

void TPacsHtmlObject::RenderStudyEntry(std::string& html, TDicomDataset& dataset, bool readOnly) {
  const std::string uid = KeyValue(dataset, tags::StudyInstanceUID);
  if (uid.empty()) {
    html +=
        "      <div class=\"level1\">\r\n      " + T("No valid study instance id.") + "\r\n      </div>\r\n";
    return;
  }
  // The study's date and time serve as its title. If they cannot be read, the fixed word "Study"
  // takes their place, so there is still something to click on.
  double when = 0.0;
  const bool dated = DateAndTime(dataset, tags::StudyDate, tags::StudyTime, when);
  const std::string title =
      dated ? DateTimeToStrBySettings(when, Session->FormatSettings) : std::string("Study");
  const std::string back = GetBackUrlParam();
  html += "      <div class=\"level1\">\r\n";
  if (readOnly) {
    html += "        " + title + kCrLf;
  } else {
    const bool webgl = IsWebGLViewer();
    std::string link;
    if (webgl) {
      // The two viewers expect different addresses. The WebGL viewer gets the old series UIDs and
      // the way back to this search; the other one gets only the study UID, and its link is set in
      // bold.
      link = "/pacs/viewer?studuid=" + Enc(uid);
      if (!OldSeriesUIDs.empty()) link += "&amp;oldseriesuids=" + Enc(OldSeriesUIDs);
      link += "&amp;" + back;
    } else {
      link = "/pacs/viewer/viewer?StudyInstanceUIDs=" + Enc(uid);
      html += "        <strong>";
    }
    if (dated)
      html += "        <a href=\"" + link + "\" title=\"" + T("Study date and time") + "\">" + title + "</a>";
    else
      html += "        <a href=\"" + link + "\">Study</a>\r\n";
    if (!webgl) html += "        </strong>";
  }
  const std::string header = GetResultHeader(dataset, ResultStudyHeader, true, false);
  if (!header.empty()) html += " - <span class=\"description\">" + header + "</span>";
  html += kCrLf;
  html += "        <div class=\"description\">\r\n          " +
          GetResultHeader(dataset, ResultStudyDetails, true, false) + "\r\n        </div>\r\n";
  if (!readOnly) {
    html += "        <div class=\"links\">\r\n";
    AppendLinks(html, 1, uid, back);
    html += "        </div>\r\n";
  }
  html += "      </div>\r\n";
}

void TPacsHtmlObject::RenderSeriesEntry(std::string& html, TDicomDataset& dataset, bool readOnly) {
  const std::string uid = KeyValue(dataset, tags::SeriesInstanceUID);
  if (uid.empty()) {
    html +=
        "      <div class=\"level2\">\r\n      " + T("No valid series instance id.") + "\r\n      </div>\r\n";
    return;
  }
  double when = 0.0;
  const bool dated = DateAndTime(dataset, tags::SeriesDate, tags::SeriesTime, when);
  const std::string title =
      dated ? DateTimeToStrBySettings(when, Session->FormatSettings) : std::string("Series");
  const std::string back = GetBackUrlParam();
  html += "      <div class=\"level2\">\r\n";
  // A series can be opened on its own only in the WebGL viewer. In other cases its title is plain
  // text, while the action links below are still written.
  if (!readOnly && IsWebGLViewer()) {
    std::string link = "/pacs/viewer?seruid=" + Enc(uid);
    if (!OldSeriesUIDs.empty()) link += "&amp;oldseriesuids=" + Enc(OldSeriesUIDs);
    link += "&amp;" + back;
    if (dated)
      html +=
          "        <a href=\"" + link + "\" title=\"" + T("Series date and time") + "\">" + title + "</a>";
    else
      html += "        <a href=\"" + link + "\">Series</a>\r\n";
  } else {
    html += "        " + title + kCrLf;
  }
  const std::string header = GetResultHeader(dataset, ResultSeriesHeader, true, false);
  if (!header.empty()) html += " - <span class=\"description\">" + header + "</span>";
  html += kCrLf;
  html += "        <div class=\"description\">\r\n          " +
          GetResultHeader(dataset, ResultSeriesDetails, true, false) + "\r\n        </div>\r\n";
  if (!readOnly) {
    html += "        <div class=\"links\">\r\n";
    AppendLinks(html, 2, uid, back);
    html += "        </div>\r\n";
  }
  html += "      </div>\r\n";
}

// ---------------------------------------------------------------------------
// Menus

void TPacsHtmlObject::RenderMainMenu() {
  if (!HasPacsAccess()) return;
  // With the query type "ohif" the menu entry leads straight to the viewer instead of the search
  // page.
  if (Setting("viewer.querytype") == "ohif")
    AddMainMenuItem("pacs", T("OHIF"), Request().BaseURL + "pacs/viewer", T("DICOM Viewer"), OnRequestPath);
  else
    AddMainMenuItem("pacs", T("PACS"), Request().BaseURL + "pacs", T("DICOM queries"), OnRequestPath);
  // The shortcut entries belong to the opened PACS menu only, which also saves their database
  // lookups on other pages.
  if (!OnRequestPath) return;
  const std::string selected = Param("queryshortcut");
  // True only if this page handled the request with the empty command. On a page such as the
  // delete question no shortcut is shown as active.
  const bool bare = CommandHandled && Command.empty();
  for (int n = 1; n <= 8; ++n) {
    const std::string id = Setting("pacs.queryshortcuts." + std::to_string(n));
    // The settings are numbered 1 to 8 and may have gaps. An empty number, or one whose saved
    // query no longer exists, is skipped and the later ones still appear.
    if (id.empty()) continue;
    std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("PACSQUERYSHORTCUTS", id);
    if (!row) continue;
    // A shortcut is active if the request names it, or if the request has no parameters and it is
    // the default query.
    const bool active =
        bare && (selected == id || (selected.empty() && Request().Params && Request().Params->Count() == 0 &&
                                    Setting("pacs.defaultquery") == id));
    std::string link = Request().BaseURL + "pacs?queryshortcut=" + Enc(id);
    if (!OldSeriesUIDs.empty()) link += "&amp;oldseriesuids=" + Enc(OldSeriesUIDs);
    AddSubMenuItem(EscapeHtml(T(row->FindItem("name")->GetAsString())),
                   EscapeHtml(T(row->FindItem("description")->GetAsString())), link, active, {});
  }
}

// ---------------------------------------------------------------------------
// Coded values

std::string TPacsHtmlObject::GetValueDisplayText(std::uint32_t tag, const std::string& text) {
  // The patient codes get the first chance to supply a text. Without a result the base class
  // formats the value, so a new coded patient field belongs in that helper and not here.
  if (std::optional<std::string> shown =
          PatientValueDisplayText(tag, text, [this](const char* caption) { return T(caption); }))
    return *shown;
  return TBasicQueryHtmlObject::GetValueDisplayText(tag, text);
}

// ---------------------------------------------------------------------------

void RegisterPacsPages() {
  // The registry creates the page by name and passes its parent. The same name is used to join the
  // session pages below, so both strings have to stay equal.
  PageClassRegistry().Register("TPacsHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPacsHtmlObject>(parent);
  });
  PageClassRegistry().JoinFamily(kSessionPages, "TPacsHtmlObject", 20);
}
