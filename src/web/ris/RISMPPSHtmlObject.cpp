/*
 * Answers the performed procedure step pages with a searchable list and a detail view of one step.
 * The command table sends a request to ShowList or ShowDetails. ShowList turns the "q." parameters
 * into a key dataset or, without them, widens a date window step by step; both ways search through
 * Find, and GetMPPSResult renders each hit with a link that leads to ShowDetails by the step's
 * UID. QueryValues and SearchCount are reset at the start of each list, while Today stays as the
 * constructor set it.
 */
#include "web/ris/RISMPPSHtmlObject.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/Http.h"
#include "web/framework/PageCommands.h"
#include "web/framework/ValueConversion.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr int kMaxRows = 10000;

// An absent element and one without values both give an empty string, so callers need one check
// for "no value".
std::string FirstText(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

}  // namespace

// Rounding down drops the time of day, so 45000.6 becomes 45000 and the default search window
// starts on a whole day.
TRISMPPSHtmlObject::TRISMPPSHtmlObject(TDynamicHtmlObject* parent)
    : TCommonRisHtmlObject(parent), Today(std::floor(platform::NowLocalDayCount())) {
  Name = "mpps";
  TableName = "mpps";
  RequiredFields.push_back("00080018");
}

void TRISMPPSHtmlObject::BeforeCommand(const std::string& command) {
  LoadSearchFields("mpps");
  TCommonRisHtmlObject::BeforeCommand(command);
}

const TPageCommands* TRISMPPSHtmlObject::CommandTable() const {
  using P = TRISMPPSHtmlObject;
  // The list answers to the bare page and to "mpps", the action its own search form submits to;
  // "details" is the target of the links GetMPPSResult writes. The table is static because the
  // caller receives a pointer to it.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowList>, ""},
      {kAnyMethod, "mpps", "", RunMember<&P::ShowList>, ""},
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
  };
  static constexpr TPageCommands kTable{"TRISMPPSHtmlObject", kRows, kReadRight};
  return &kTable;
}

void TRISMPPSHtmlObject::RenderBeforeChildren() {
  AddSubMenuItem(EscapeHtml(T("MPPS")), "", Request().BaseURL + "ris/mpps/", TargetObject == this, {});
}

std::unique_ptr<TDatasetList> TRISMPPSHtmlObject::Find(TDicomDataset& keys) {
  // Counted before the choice of finder, so searches through a replaced Finder count as well.
  ++SearchCount;
  if (Finder) return Finder(keys);
  TDicomDBMPPSFind finder(*Request().DB);
  finder.SetWithServerPatID(true);
  finder.SetOrderBy("dcm400244 desc, dcm400245 desc");
  return finder.FindDicom(keys);
}

void TRISMPPSHtmlObject::ShowList() {
  SearchCount = 0;
  // Keeps the search values without their prefix: "q.00400241=CT1" is stored as "00400241=CT1". A
  // bare "q." and parameters with an empty value are dropped, so submitting the blank form gives
  // the same default search as opening the page.
  QueryValues.clear();
  if (Request().Params != nullptr) {
    for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
      const std::string& text = (*Request().Params)[i].Text;
      const std::string name(TRequestParams::NameOf(text));
      const std::string value = text.size() > name.size() ? text.substr(name.size() + 1) : std::string();
      if (name.rfind("q.", 0) == 0 && name.size() > 2 && !value.empty())
        QueryValues.push_back(name.substr(2) + "=" + value);
    }
  }
  std::string errorText;
  std::unique_ptr<TDatasetList> results;
  try {
    TDicomDBMPPSFind templateFinder(*Request().DB);
    std::unique_ptr<TDicomDataset> keys = templateFinder.GetQueryTemplate();
    // The server patient ID is asked for in each search because GetMPPSResult needs it for the
    // patient link and for looking up a missing name.
    FindOrAdd(*keys, tags::ServerPatientID);
    if (!QueryValues.empty()) {
      // When the search values can't be turned into keys, no search runs; the list is then empty
      // and the form shows errorText.
      if (FillQueryDataset(*keys, errorText, 0)) results = Find(*keys);
    } else {
      auto* start =
          dynamic_cast<TDateTimeDataElement*>(FindOrAdd(*keys, tags::PerformedProcedureStepStartDate));
      // Tries windows of 1, 4, 16, 64, 256 and 1024 days until one holds kEnoughSteps entries.
      // With Today at 45000 the start days are 45000, 44997, 44985, 44937, 44745 and 43977. Each
      // search replaces the result before it, so if none reaches the limit the widest one is
      // shown.
      for (int n = 1; n <= 1024 && start != nullptr; n *= 4) {
        // The element is reused in every round; without clearing it, the start days of earlier
        // rounds would pile up as further values.
        start->Clear();
        start->AddDateTime(Today - (n - 1));
        start->SetRangeType(TDateTimeDataElement::kFrom);
        results = Find(*keys);
        if (results && results->GetCount() >= kEnoughSteps) break;
      }
    }
  } catch (const std::exception& e) {
    // A failure in a later round also discards what an earlier, narrower round found, so the page
    // shows the error with a count of zero rather than a partial list.
    results.reset();
    errorText += EscapeHtml(e.what());
  }
  const int count = results ? results->GetCount() : 0;

  std::string html;
  // Building the form has its own error handling: if reading the stations fails, an alert takes
  // the place of the form and the results already found are still listed below it.
  try {
    TMultiColumnsHtmlForm form;
    form.SetMethod("GET");
    form.SetAction("mpps");
    form.SetSubmitCaption(T("Search"));
    form.SetErrorMessage(errorText);
    form.AddField(std::make_unique<TSingleHtmlFormField>(
        EscapeHtml(T(DataDictionary().GetName(tags::PerformedProcedureStepStartDate))), "q.00400244", "",
        Param("q.00400244")));
    // The entry for all stations has an empty value before the "=", and ShowList skips empty
    // values, so choosing it sets no station filter.
    auto stations =
        std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Modalities")), "q.00400241", "", "=" + T("All"));
    auto rows = Request().DB->OpenSQL(
        "select aetitle, realname, modality from users where usertype = 'DICOMModality' order by aetitle", {},
        kMaxRows);
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      // Options are written as value, "=", label: the AE title CT1 with modality CT gives "CT1=CT1
      // - CT".
      stations->Options.push_back(row.GetItem(0).GetAsString() + "=" + row.GetItem(0).GetAsString() + " - " +
                                  row.GetItem(2).GetAsString());
    }
    stations->SelectValue(Param("q.00400241"));
    form.AddField(std::move(stations));
    form.GetHtml(html);
  } catch (const std::exception& e) {
    html = "<div class=\"alert alert-danger\">" + EscapeHtml(e.what()) + "</div>\r\n";
  }
  // The translated status holds "%d" for the number.
  std::string status = EscapeHtml(T("%d mpps found"));
  // A translation that lacks the placeholder is shown unchanged, without the number.
  if (const std::size_t at = status.find("%d"); at != std::string::npos)
    status.replace(at, 2, std::to_string(count));
  html += "<div class=\"searchstatus\">" + status + "</div>\r\n";
  if (count > 0) {
    html += "<div class=\"searchresults\">\r\n";
    for (int i = 0; i < count; ++i) html += GetMPPSResult(results->GetItem(i));
    html += "</div>\r\n";
  }
  AnswerContent(html);
}

std::string TRISMPPSHtmlObject::GetMPPSResult(TDicomDataset& dataset) {
  // Declared outside the try block so that the error text at the end can still name the patient.
  std::string name;
  try {
    const std::string header =
        ElementDisplayText(dataset.FindElement(tags::PerformedProcedureStepStartDate), 0) + " - " +
        ElementDisplayText(dataset.FindElement(0x00400245), 0);
    const std::string serverPatId = FirstText(dataset, tags::ServerPatientID);
    name = FirstText(dataset, 0x00100010);
    if (!name.empty()) name = FormatPersonName(name, Setting("global.personname"));
    // The name stored in the step comes first; the patient record is read only if that is empty
    // and the server patient ID is known. This costs one more database read per such entry.
    if (name.empty() && !serverPatId.empty()) {
      if (std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("PATIENTS", serverPatId))
        name = FormatPersonName(RowText(*row, "dcm100010"), Setting("global.personname"));
    }
    std::string description;
    if (!name.empty()) {
      // The name is escaped here because it goes into ready-made markup; without a server patient
      // ID there is no page to link to, so it stays plain bold text.
      const std::string part = serverPatId.empty()
                                   ? "<b>" + EscapeHtml(name) + "</b>"
                                   : "<b><a href=\"" + Request().BaseURL +
                                         "ris/rispat/details?SERVERPATID=" + EncodeURLElement(serverPatId) +
                                         "\">" + EscapeHtml(name) + "</a></b>";
      description =
          platform::FormatPercentS(EscapeHtml(T(DataDictionary().GetName(0x00100010))) + ": %s.", {part}) +
          " ";
    }
    description += GetResultHeader(dataset, {0x00400241, 0x00400252, 0x00400254}, true, false);
    const std::string uid = FirstText(dataset, 0x00080018);
    // The details page finds a step by this UID, so an entry without one becomes a short notice
    // instead of a dead link.
    if (uid.empty())
      return "<div class=\"detaillistblock\">" + EscapeHtml(T("No valid MPPS id.")) + "</div>\r\n";
    const std::string link = "details?00080018=" + EncodeURLElement(uid);
    std::string html = "<div class=\"detaillistblock\">\r\n<div class=\"level0\">\r\n";
    html += "<a href=\"" + link + "\">" + header + "</a> \r\n";
    html += "<div class=\"description\">" + description + "</div>\r\n";
    html += "<div class=\"links\"><a href=\"" + link + "\">" + EscapeHtml(T("Details")) + "</a></div>\r\n";
    html += "</div>\r\n</div>\r\n";
    return html;
  } catch (const std::exception& e) {
    // Returning the error as the entry's text keeps one unreadable dataset from taking down the
    // rest of the list.
    return "Exception in TRISMPPSHtmlObject.GetMPPSResult. Message: " + EscapeHtml(e.what()) +
           ". Patient Name: " + EscapeHtml(name);
  }
}

void TRISMPPSHtmlObject::ShowDetails() {
  std::unique_ptr<TDicomDataset> dataset;
  const std::string uid = Param("00080018");
  if (!uid.empty()) {
    // A missing parameter, an unknown UID and a row that yields no dataset all leave the pointer
    // empty and end in the same alert with a link back to the list.
    if (std::unique_ptr<TRepDataset> row = Request().DB->SelectFirstByField("mpps", "dcm080018", uid))
      dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  }
  std::string html;
  if (dataset) {
    // The UID is put on the hidden list before RemoveHiddenElements runs, and the removal must
    // come before the description is built from the dataset.
    HiddenFields.push_back("00080018=");
    LoadDisplayFields(Name);
    RemoveHiddenElements(*dataset);
    int counter = 0;
    html = "<div class=\"container\">\r\n<div class=\"containeritem\">\r\n<div class=\"header\"><h3>" +
           EscapeHtml(T("Modality Performed Procedure Step")) + "</h3></div>\r\n";
    html += "<div class=\"containeritemcontent\">\r\n" + GetDatasetDescription(*dataset, "", 0, counter) +
            "</div>\r\n</div>\r\n</div>\r\n";
  } else {
    html = GetAlertBoxHtml(EscapeHtml(T("Unable to find details.")), Request().BaseURL + "ris/mpps/",
                           EscapeHtml(T("MPPS")), EscapeHtml(T("OK")), 2);
  }
  AnswerContent(html);
}
