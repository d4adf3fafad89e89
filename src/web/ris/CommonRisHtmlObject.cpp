/*
 * Gives the RIS pages their request-bound groundwork, from reading parameters and settings to
 * finding the record a page works on. Key fields and request parameters together select a row,
 * whose stored dataset is then handed to the caller. The names of hidden fields are parsed as tag
 * paths, and the attributes they name are cut out of that dataset. Party, visit and episode lists
 * and the format record are read at first use and kept in the page object, so later calls in the
 * same request see the same data. Name, TableName and KeyFields must be set before a record is
 * loaded, and the request needs its database.
 */
#include "web/ris/CommonRisHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

constexpr std::string_view kLogTag = "[RIS] ";
constexpr int kMaxListRows = 10000;

// A null element counts as having no value, so the result of FindElement can be passed in
// unchecked.
bool HasValue(const TDataElement* element) { return element != nullptr && element->GetValueCount() > 0; }

/// The tags of a hidden field's name read as a tag path; empty when any
/// part is not eight hexadecimal digits (the hidden fields also carry
/// "backurl", "SERVERPATID" and the like).
std::vector<std::uint32_t> StrictTagPath(std::string_view path) {
  // "00400100_00400001" gives two tags. "00081030.2" gives none, because its only part is ten
  // characters long, and a trailing "_" also gives none, because it leaves an empty last part.
  std::vector<std::uint32_t> tags;
  while (true) {
    const std::size_t bar = path.find('_');
    const std::string_view part = path.substr(0, bar);
    // One bad part discards the tags already collected, so a caller gets either the full path or
    // nothing and cannot act on a parent by mistake.
    if (part.size() != 8 || !IsHexText(part)) return {};
    tags.push_back(TagTextToTag(part));
    if (bar == std::string_view::npos) return tags;
    path.remove_prefix(bar + 1);
  }
}

/// Removes the element the path names; inside a sequence from every item,
/// dropping items and then the sequence when they end up empty.
void RemovePath(TDicomDataset& dataset, const std::vector<std::uint32_t>& path, std::size_t at) {
  // `at` is the position in the path that belongs to this dataset; each recursion into an item
  // moves it on by one. An absent element ends the walk quietly.
  TDataElement* element = dataset.FindElement(path[at]);
  if (element == nullptr) return;
  if (at + 1 < path.size() && dynamic_cast<TSequenceDataElement*>(element) != nullptr) {
    // Runs from the last item to the first, since deleting an item shifts the indexes of those
    // after it.
    for (int i = element->GetValueCount() - 1; i >= 0; --i) {
      TDicomDataset& item = element->GetItem(i);
      RemovePath(item, path, at + 1);
      if (item.GetCount() == 0) element->DeleteItem(i);
    }
    if (element->GetValueCount() == 0) dataset.RemoveElement(element);
    return;
  }
  // Reached at the end of the path, and also when the path goes on below an element that is not a
  // sequence; the element itself is removed in both cases.
  dataset.RemoveElement(element);
}

/// Days of a date element plus the time of day of a time element; 0 for
/// an empty date.
double DayAndTime(const TDataElement* date, const TDataElement* time) {
  // The floor drops any time part of the date, so that the time element alone decides the time of
  // day. A date of 45000 with a time of 0.75 gives 45000.75; without a date the result is just
  // 0.75.
  double value = HasValue(date) ? std::floor(const_cast<TDataElement*>(date)->GetDateTime(0)) : 0.0;
  if (HasValue(time)) {
    const double t = const_cast<TDataElement*>(time)->GetDateTime(0);
    value += t - std::floor(t);
  }
  return value;
}

/// The date-order rule shared by visits and steps.
bool CheckDates(TDicomDataset& dataset, std::uint32_t startDateTag, std::uint32_t startTimeTag,
                std::uint32_t endDateTag, std::uint32_t endTimeTag) {
  // The end counts as valid when it equals the start or lies after it. The dataset may be changed
  // on the way, even when the answer is false: a start of 45000.75 with a lone end time of 0.25
  // gives an end of 45000.25, which fails, yet 45000 has been stored as the end date.
  TDataElement* startDate = dataset.FindElement(startDateTag);
  TDataElement* startTime = dataset.FindElement(startTimeTag);
  TDataElement* endDate = dataset.FindElement(endDateTag);
  TDataElement* endTime = dataset.FindElement(endTimeTag);
  // A record that is still open, with neither end date nor end time, passes and is left as it is.
  if (!HasValue(endDate) && !HasValue(endTime)) return true;
  const double start = DayAndTime(startDate, startTime);
  double end = 0.0;
  if (HasValue(endDate)) {
    // An end date without a time counts as the very beginning of that day.
    end = DayAndTime(endDate, endTime);
  } else {
    // An end time alone belongs to the start day, which is also stored.
    end = DayAndTime(startDate, endTime);
    // The end date is filled only from an existing start date. Without one, both sides are
    // compared as bare times of day. Clearing first leaves the element with exactly one value.
    TDataElement* date = FindOrAdd(dataset, endDateTag);
    if (date != nullptr && HasValue(startDate)) {
      date->Clear();
      date->AddDateTime(std::floor(startDate->GetDateTime(0)));
    }
  }
  return start <= end;
}

}  // namespace

TCommonRisHtmlObject::TCommonRisHtmlObject(TDynamicHtmlObject* parent) : TBasicQueryHtmlObject(parent) {}

TCommonRisHtmlObject::~TCommonRisHtmlObject() = default;

// ---------------------------------------------------------------------------
// Small accessors

std::string TCommonRisHtmlObject::Setting(const std::string& key) const {
  return Session != nullptr ? Session->Settings.GetValue(key) : std::string();
}

// A request without a parameter list reads as empty text. Use HasParam where a missing parameter
// must be told from an empty one.
std::string TCommonRisHtmlObject::Param(const std::string& name) const {
  return Request().Params != nullptr ? Request().Params->Value(name) : std::string();
}

void TCommonRisHtmlObject::SetParam(const std::string& name, const std::string& value) {
  // Overwrites in place when the name exists, so no second entry of that name is added. Unlike
  // Param, this needs a request that has a parameter list.
  const int index = Request().Params->IndexOfName(name);
  if (index >= 0)
    Request().Params->SetValue(static_cast<std::size_t>(index), value);
  else if (!Request().Params->Add(name + "=" + value))
    throw EBasicQueryHtml("Too many parameters.");
}

bool TCommonRisHtmlObject::HasSessionRight(std::string_view right) const {
  return Session != nullptr && Session->HasRight(right);
}

void TCommonRisHtmlObject::LogAccess(const std::string& serverPatId, int action) {
  RecordAccess(kLogTag, serverPatId, "", "ris", Name, action);
}

bool TCommonRisHtmlObject::HasParam(const std::string& name) const {
  return Request().Params != nullptr && Request().Params->IndexOfName(name) >= 0;
}

const TFormatSettings& TCommonRisHtmlObject::Formats() {
  // Filled once and then returned by reference, so one page uses the same formats from top to
  // bottom.
  if (!formats_) {
    // A reload of the party may change the record while this request
    // reads it, so the copy is taken under the session cache's lock.
    auto* main = dynamic_cast<TMainHtmlObject*>(Root());
    // The locked copy needs a session and a main object at the root that has a cache. With a
    // session alone its own record is copied, and without a session the default formats apply.
    if (Session != nullptr && main != nullptr && main->Cache != nullptr)
      formats_ = main->Cache->GetFormatSettings(*Session);
    else if (Session != nullptr)
      formats_ = Session->FormatSettings;
    else
      formats_ = TFormatSettings();
  }
  return *formats_;
}

std::string TCommonRisHtmlObject::DisplaySetting(const std::string& settingsPath) const {
  // The key follows the current page name: on "rispat" the path "00100010" reads
  // "rispat.displayfields.00100010". Changing Name therefore changes which settings apply.
  return Setting(Name + ".displayfields." + settingsPath);
}

bool TCommonRisHtmlObject::IsRequired(const std::string& fieldName) const {
  // Compares the whole name with letter case, so "00081030.2" is not covered by an entry
  // "00081030".
  return std::find(RequiredFields.begin(), RequiredFields.end(), fieldName) != RequiredFields.end();
}

// ---------------------------------------------------------------------------
// Commands

void TCommonRisHtmlObject::BeforeCommand(const std::string& command) {
  CommandName = command;
  LogAccess(Param("SERVERPATID"), 3);
}

void TCommonRisHtmlObject::PrepareFormDataset(TDicomDataset& /*dataset*/, bool /*existingRecord*/) {}

std::string TCommonRisHtmlObject::GetFormScript() { return {}; }

// ---------------------------------------------------------------------------
// Patient context

std::string TCommonRisHtmlObject::GetPatientName() {
  // No ID, no database, no row and an unset name column all give an empty name rather than an
  // error, so a page title can still be built.
  const std::string id = Param("SERVERPATID");
  if (id.empty() || Request().DB == nullptr) return {};
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("PATIENTS", id);
  if (!row) return {};
  TRepDataItem* name = row->FindItem("dcm100010");
  if (name == nullptr || !name->IsSet()) return {};
  return FormatPersonName(name->GetAsString(), Setting("global.personname"));
}

std::string TCommonRisHtmlObject::GetPatientParam() {
  // Only a missing parameter raises here; one that is present but empty yields "SERVERPATID=".
  // RequirePatient rejects both.
  if (!HasParam("SERVERPATID")) throw EBasicQueryHtml("Patient ID is missing in params.");
  return "SERVERPATID=" + EncodeURLElement(Param("SERVERPATID"));
}

std::string TCommonRisHtmlObject::RequirePatient() {
  std::string id = Param("SERVERPATID");
  if (id.empty()) throw EBasicQueryHtml("Patient ID is missing in params.");
  return id;
}

std::string TCommonRisHtmlObject::Title(std::string_view pattern) {
  // Pattern and name are escaped separately, and the pattern keeps its "%s" through escaping. The
  // result is finished HTML and must not be escaped again.
  return platform::FormatPercentS(EscapeHtml(T(std::string(pattern))), {EscapeHtml(GetPatientName())});
}

std::string TCommonRisHtmlObject::GetPatientParamFromDataset(const TDicomDataset& dataset) {
  const std::string id = FirstValue(dataset, tags::ServerPatientID);
  return id.empty() ? std::string() : "SERVERPATID=" + EncodeURLElement(id);
}

std::unique_ptr<TDicomDataset> TCommonRisHtmlObject::LoadRecordDataset(std::string& id) {
  // An empty column name switches off the lookup of the extra column, so the third argument stays
  // empty.
  std::string unused;
  return LoadRecordDatasetWithColumn(id, {}, unused);
}

std::unique_ptr<TDicomDataset> TCommonRisHtmlObject::LoadRecordDatasetWithColumn(std::string& id,
                                                                                 const std::string& column,
                                                                                 std::string& columnValue) {
  // Both outputs are cleared first, so a nullptr result never leaves values of an earlier record
  // behind.
  id.clear();
  columnValue.clear();
  std::vector<std::string> columns, values;
  const bool patientPage = Name == "rispat" || Name == "pacspat";
  // Names and values are paired by position, so each pass must add exactly one entry to both
  // lists.
  for (const std::string& key : KeyFields) {
    if (platform::SameTextAscii(key, "id")) {
      columns.push_back("id");
      values.push_back(Param(patientPage ? "SERVERPATID" : "id"));
    } else {
      // Column names come from the page's own list: a tag path becomes its
      // "dcm" column, any other name (a "dcm" column, "SERVERPATID") is
      // the column itself.
      columns.push_back(StrictTagPath(key).empty() ? key : TagPathToDBColumnName(key));
      // The parameter is looked up under the key as the page lists it, even when the column name
      // was derived from a tag path.
      values.push_back(Param(key));
    }
  }
  std::unique_ptr<TRepDataset> row = Request().DB->SelectFirst(TableName, columns, values);
  if (!row) return nullptr;
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  if (!dataset) return nullptr;
  // Set only once the dataset has been read, so a row without one returns nullptr and an empty ID.
  if (TRepDataItem* item = row->FindItem("id")) id = item->GetAsString();
  if (!column.empty()) {
    if (TRepDataItem* item = row->FindItem(column); item != nullptr && item->IsSet())
      columnValue = item->GetAsString();
  }
  return dataset;
}

void TCommonRisHtmlObject::LoadDisplayFields(const std::string& module) {
  // Cleared before the session check, so without a session the list ends up empty rather than
  // keeping another module's lines.
  DisplayFields.clear();
  if (Session == nullptr) return;
  const std::string prefix = module + ".displayfields.";
  std::vector<std::string> lines;
  Session->Settings.CopyByPrefix(prefix, lines);
  // Cuts the prefix off each setting: "rispat.displayfields.00100010=3" becomes "00100010=3".
  for (const std::string& line : lines) DisplayFields.push_back(line.substr(prefix.size()));
}

void TCommonRisHtmlObject::RemoveHiddenElements(TDicomDataset& dataset) {
  for (const std::string& line : HiddenFields) {
    // The text before "=" is the name; a line without "=" is taken whole. Names such as "backurl"
    // give an empty path and are skipped.
    const std::vector<std::uint32_t> path = StrictTagPath(line.substr(0, line.find('=')));
    if (!path.empty()) RemovePath(dataset, path, 0);
  }
  if (TDataElement* charset = dataset.FindElement(tags::SpecificCharacterSet)) dataset.RemoveElement(charset);
}

void TCommonRisHtmlObject::RemoveHiddenRowItems(std::vector<TRepDataItem*>& items) {
  for (const std::string& line : HiddenFields) {
    const std::string name = line.substr(0, line.find('='));
    auto found = std::find_if(items.begin(), items.end(), [&name](const TRepDataItem* item) {
      return platform::SameTextAscii(DBColumnNameToTagPath(item->Name()), name);
    });
    // Erases only the pointer from the list; the item itself stays in its row.
    if (found != items.end()) items.erase(found);
  }
}

// ---------------------------------------------------------------------------
// Party lists, read once per request

const std::vector<TCommonRisHtmlObject::TStation>& TCommonRisHtmlObject::StationsByAETitle() {
  if (!stationsByAETitle_) {
    // Creating the list before the query makes an empty result count as read, so it is not queried
    // again.
    stationsByAETitle_.emplace();
    auto rows = Request().DB->OpenSQL(
        "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by aetitle", {},
        kMaxListRows);
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      // The column numbers follow the order of the select list, and the values fill TStation in
      // the order of its fields; all three must be changed together.
      stationsByAETitle_->push_back(
          {row.GetItem(0).GetAsString(), row.GetItem(1).GetAsString(), row.GetItem(2).GetAsString()});
    }
  }
  return *stationsByAETitle_;
}

const std::vector<TCommonRisHtmlObject::TStation>& TCommonRisHtmlObject::StationsByName() {
  if (!stationsByName_) {
    // The same parties as by AE title, so one query serves both orders.
    stationsByName_ = StationsByAETitle();
    // The stable sort keeps stations of the same name in their AE title order, which decides the
    // winner in StationNameChanged.
    std::stable_sort(stationsByName_->begin(), stationsByName_->end(),
                     [](const TStation& a, const TStation& b) { return a.Name < b.Name; });
  }
  return *stationsByName_;
}

const std::vector<std::string>& TCommonRisHtmlObject::Physicians() {
  // Cached like the stations: the query runs at the first call, and an empty result is kept too.
  if (!physicians_) {
    physicians_.emplace();
    auto rows = Request().DB->OpenSQL("select realname from users where useinris = 't' order by realname", {},
                                      kMaxListRows);
    for (int i = 0; i < rows->GetCount(); ++i)
      physicians_->push_back(rows->GetItem(i).GetItem(0).GetAsString());
  }
  return *physicians_;
}

const std::vector<std::string>& TCommonRisHtmlObject::VisitOptions(const std::string& serverPatId) {
  auto found = visitOptions_.find(serverPatId);
  if (found != visitOptions_.end()) return found->second;
  // Creates the cache entry that the rows are added to. References into a std::map survive later
  // insertions, so a returned list stays valid when another patient's list is read.
  std::vector<std::string>& options = visitOptions_[serverPatId];
  auto rows = Request().DB->SelectByField("visit", "SERVERPATID", serverPatId, kMaxListRows);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const TRepDataItem* id = row.FindItem("dcm380010");
    const TRepDataItem* admitted = row.FindItem("dcm380020");
    std::string caption;
    // Date-time columns are shown in the session's format, other kinds as their stored text. A
    // visit "V12" without an admission value becomes "V12=", which can still be selected but has
    // an empty caption.
    if (admitted != nullptr && admitted->IsSet())
      caption = admitted->Kind() == ftDateTime ? DateTimeToStrBySettings(admitted->GetAsDateTime(), Formats())
                                               : admitted->GetAsString();
    options.push_back((id != nullptr ? id->GetAsString() : std::string()) + "=" + caption);
  }
  return options;
}

const std::vector<std::string>& TCommonRisHtmlObject::EpisodeOptions(const std::string& serverPatId) {
  // Works like VisitOptions with its own cache, but the caption is the episode's description, and
  // a missing column gives an empty part.
  auto found = episodeOptions_.find(serverPatId);
  if (found != episodeOptions_.end()) return found->second;
  std::vector<std::string>& options = episodeOptions_[serverPatId];
  auto rows = Request().DB->SelectByField("servicepisod", "SERVERPATID", serverPatId, kMaxListRows);
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const TRepDataItem* id = row.FindItem("dcm380060");
    const TRepDataItem* description = row.FindItem("dcm380062");
    options.push_back((id != nullptr ? id->GetAsString() : std::string()) + "=" +
                      (description != nullptr ? description->GetAsString() : std::string()));
  }
  return options;
}

// ---------------------------------------------------------------------------
// Station script

std::string TCommonRisHtmlObject::GetStationScript(const std::string& currentAETitle,
                                                   const std::string& currentStationName,
                                                   const std::string& currentModality) {
  using risdetail::JsStringLiteral;
  // AE titles of pending nodes come from association requests, so every
  // value is written as a string literal, never as script text.
  auto line = [](std::string& out, const std::string& text) {
    out += text;
    out += "\r\n";
  };
  std::string js;
  // jQuery is loaded first because both functions below use it.
  line(js, "<script type=\"text/javascript\" src=\"/file?name=web/jquery.js\"></script>");
  line(js, "<script type=\"text/javascript\">");
  line(js, "<!--");
  line(js, "function StationAETitleChanged() {");
  line(js, "  var StationAETHash = {};");
  // Each entry holds the name at index 0 and the modality at index 1; the assignments further down
  // rely on that order.
  for (const TStation& s : StationsByAETitle())
    line(js, "  StationAETHash[" + JsStringLiteral(s.AETitle, '\'') + "] =  [" +
                 JsStringLiteral(s.Name, '"') + "," + JsStringLiteral(s.Modality, '"') + "];");
  // The IDs are the field names of the first step item, which carry no item number. A name with
  // ".2" would not work in this selector, since jQuery reads the dot as the start of a class name.
  line(js, "  var v = $('#00400100_00400001');");
  line(js, "  var sel = v.val();");
  line(js, "  if (StationAETHash[sel] != null) {");
  // Setting a value through val() raises no change event, so the two functions do not trigger each
  // other.
  line(js, "    $('#00400100_00400010').val(StationAETHash[sel][0]);");
  line(js, "    $('#00400100_00080060').val(StationAETHash[sel][1]);");
  line(js, "  } else {");
  // An AE title that no station has puts back the name and modality passed in by the caller.
  line(js, "    $('#00400100_00400010').val(" + JsStringLiteral(currentStationName, '\'') + ");");
  line(js, "    $('#00400100_00080060').val(" + JsStringLiteral(currentModality, '\'') + ");");
  line(js, "  }");
  line(js, "}");
  line(js, "");
  line(js, "function StationNameChanged() {");
  line(js, "  var StationNames = {};");
  // When stations share a name, the later assignment wins: with "CT1" and "CT2" both named "CT",
  // in that order, choosing "CT" fills in "CT2".
  for (const TStation& s : StationsByName())
    line(js, "  StationNames[" + JsStringLiteral(s.Name, '\'') + "] =  [" + JsStringLiteral(s.AETitle, '"') +
                 "," + JsStringLiteral(s.Modality, '"') + "];");
  line(js, "  var v = $('#00400100_00400010');");
  line(js, "  var sel = v.val();");
  line(js, "  if (StationNames[sel] != null) {");
  line(js, "    $('#00400100_00400001').val(StationNames[sel][0]);");
  line(js, "    $('#00400100_00080060').val(StationNames[sel][1]);");
  line(js, "  } else {");
  // The counterpart of the fallback above: an unknown name restores the AE title and modality
  // passed in.
  line(js, "    $('#00400100_00400001').val(" + JsStringLiteral(currentAETitle, '\'') + ");");
  line(js, "    $('#00400100_00080060').val(" + JsStringLiteral(currentModality, '\'') + ");");
  line(js, "  }");
  line(js, "}");
  line(js, "//-->");
  line(js, "</script>");
  return js;
}

// ---------------------------------------------------------------------------
// Date checks

bool TCommonRisHtmlObject::CheckVisitDates(TDicomDataset& dataset) {
  // Admission is the start and discharge the end, so a lone discharge time gets the admitting date
  // written beside it.
  return CheckDates(dataset, tags::AdmittingDate, tags::AdmittingTime, tags::DischargeDate,
                    tags::DischargeTime);
}

bool TCommonRisHtmlObject::CheckStepDates(TDicomDataset& dataset) {
  // A missing or empty sequence, or an element of another type, has nothing to compare and passes.
  TDataElement* sequence = dataset.FindElement(tags::ScheduledProcedureStepSequence);
  if (sequence == nullptr || dynamic_cast<TSequenceDataElement*>(sequence) == nullptr ||
      sequence->GetValueCount() == 0)
    return true;
  // Only the first item is checked and, where needed, completed; the dates of further items are
  // not looked at.
  return CheckDates(sequence->GetItem(0), tags::ScheduledProcedureStepStartDate,
                    tags::ScheduledProcedureStepStartTime, tags::ScheduledProcedureStepEndDate,
                    tags::ScheduledProcedureStepEndTime);
}
