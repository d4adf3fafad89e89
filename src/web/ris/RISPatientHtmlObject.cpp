// The RIS patient page: command table, details page with its blocks,
// display texts of the coded patient attributes and the "Patients" menu.
#include <memory>
#include <string>
#include <vector>

#include "archive/DicomDBFind.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/ValueConversion.h"
#include "web/pacs/PatientCodes.h"
#include "web/ris/MWLStatusHtmlList.h"
#include "web/ris/RISPatientHtmlObjects.h"
#include "web/ris/detail/RisOrderSupport.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";
constexpr std::string_view kWriteRight = "ris_writeto";
/// Records each block of the details page shows.
constexpr int kShownRecords = 8;

// The order matters: the value is first encoded as a URL element, then the result is escaped for
// the href attribute it is placed in.
std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

// The date-time of a date and a time element; 0 when neither holds one.
double DateTimeOf(TDicomDataset& dataset, std::uint32_t dateTag, std::uint32_t timeTag) {
  // The date contributes whole days and the time a fraction of a day, so adding them gives the
  // moment: 45000 and 0.5 make noon of day 45000. A missing element simply adds nothing.
  double sum = 0;
  for (std::uint32_t tag : {dateTag, timeTag}) {
    TDataElement* element = dataset.FindElement(tag);
    if (element != nullptr && element->GetValueCount() > 0) sum += element->GetDateTime(0);
  }
  return sum;
}

// Puts the elements a block displays among the query keys, so that the search can return them.
// FindOrAdd leaves an element that the template already has in place instead of adding it a second
// time.
void AddShownKeys(TDicomDataset& keys, std::initializer_list<std::uint32_t> tags) {
  for (std::uint32_t tag : tags) FindOrAdd(keys, tag);
}

}  // namespace

// These values tell the inherited form and search commands which table, key column and mandatory
// element to work with; 00100010 is the patient name. The page name also appears in the back links
// and selects the display fields of the info block.
TRISPatientHtmlObject::TRISPatientHtmlObject(TDynamicHtmlObject* parent) : TExtendedRisHtmlObject(parent) {
  Name = "rispat";
  TableName = "patients";
  KeyFields = {"id"};
  RequiredFields = {"00100010"};
}

// Runs ahead of the command, so the search fields are in place before the base class does its own
// preparation.
void TRISPatientHtmlObject::BeforeCommand(const std::string& command) {
  LoadSearchFields("rispat");
  TExtendedRisHtmlObject::BeforeCommand(command);
}

// Search and details carry no right of their own in their rows, while the forms and saves name the
// write right. The two saves are the rows marked kChanges and the only ones limited to kPost.
const TPageCommands* TRISPatientHtmlObject::CommandTable() const {
  using P = TRISPatientHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::SearchCommand>, ""},
      {kAnyMethod, "query", "", RunMember<&P::SearchCommand>, ""},
      {kAnyMethod, "details", "", RunMember<&P::ShowDetails>, ""},
      {kAnyMethod, "add", kWriteRight, RunMember<&P::FormCommand>, ""},
      {kAnyMethod, "edit", kWriteRight, RunMember<&P::FormCommand>, ""},
      // Saves are form posts: the session cookie (SameSite=Lax) does not
      // come along with a post from another site.
      {kPost, "insert", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
      {kPost, "update", kWriteRight, RunMember<&P::SaveCommand>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TRISPatientHtmlObject", kRows, kReadRight};
  return &kTable;
}

// Coded patient attributes are tried first, and a tag or code without a special text falls through
// to the base class. The callback escapes each translated caption because the result goes into
// HTML.
std::string TRISPatientHtmlObject::GetValueDisplayText(std::uint32_t tag, const std::string& text) {
  // `text` is escaped; the codes hold no character escaping changes.
  if (std::optional<std::string> shown =
          PatientValueDisplayText(tag, text, [this](const char* caption) { return EscapeHtml(T(caption)); }))
    return *shown;
  return TExtendedRisHtmlObject::GetValueDisplayText(tag, text);
}

void TRISPatientHtmlObject::RenderBeforeChildren() {
  // The menu is also drawn when another page object answers the request; in that case no entry may
  // be marked as current.
  const bool shown = TargetObject == this;
  const std::string menu = EscapeHtml(T("Patients"));
  AddSubMenuItem(menu, "", "", shown, {});
  AddSubMenuItem(EscapeHtml(T("Search Patients")), "", Request().BaseURL + "ris/rispat/",
                 shown && CommandName.empty(), {menu});
  // Everything after this point leads to writing, so a session without the right keeps just the
  // search entry.
  if (!HasSessionRight(kWriteRight)) return;
  AddSubMenuItem(EscapeHtml(T("Add Patient")), "", Request().BaseURL + "ris/rispat/add",
                 shown && CommandName == "add", {menu});
  // The way back to the details is offered only while a form is open and the request names a
  // patient, since the link needs that ID.
  if (shown && (CommandName == "add" || CommandName == "edit") && !Param("SERVERPATID").empty())
    AddSubMenuItem(EscapeHtml(T("Patient details")), "",
                   Request().BaseURL + "ris/rispat/details?" + EscapeHtml(GetPatientParam()), false, {menu});
}

// ---------------------------------------------------------------------------
// Details

void TRISPatientHtmlObject::ShowDetails() {
  // Builds the details page for the patient named by SERVERPATID. The stored dataset supplies the
  // heading and the info block, while the other blocks query the database by patient ID.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  const std::string id = Param("SERVERPATID");
  std::unique_ptr<TDicomDataset> dataset;
  if (!id.empty()) {
    if (std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("PATIENTS", id))
      dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  }
  // A missing ID, an unknown patient and a record without a usable dataset all end here, with the
  // page frame and no details.
  if (!dataset) {
    RenderPage(Answer().Text);
    return;
  }
  // Declared outside the try block so that the handler can still send what was finished. Each
  // block is appended only after its method has returned, so one that throws leaves no partial
  // text of its own.
  std::string html;
  try {
    html += "<div class=\"rispat\">\r\n";
    // The name is read before GetPatientInfoHtml runs, because that method removes hidden elements
    // from this same dataset.
    html += "<h2>" +
            platform::FormatPercentS(EscapeHtml(T("Details for %s")),
                                     {ElementDisplayText(dataset->FindElement(tags::PatientName), 0)}) +
            "</h2>\r\n";
    html += "<div class=\"row nubocontainer\">\r\n";
    html += "<div class=\"col-md-12\">\r\n" + GetPatientProcedureStepsHtml() + "</div>\r\n";
    html += "<div class=\"col-md-6\">\r\n" + GetPatientInfoHtml(*dataset) + "</div>\r\n";
    html += "<div class=\"col-md-6\">\r\n" + GetPatientRecordsHtml(id) + "</div>\r\n";
    html += "</div>\r\n";
    html += "</div>\r\n";
  } catch (const std::exception&) {
    // A failing block ends the page with what was built, without the frame.
    Answer().Text = html;
    return;
  }
  AddContent(html);
  RenderPage(Answer().Text);
}

// Leaves the drawing to the status list, which must have its addresses, session and patient before
// it is asked for HTML. The back address is handed over unencoded, unlike the links built with Enc
// in this class. The list gets the same record limit as the other blocks.
std::string TRISPatientHtmlObject::GetPatientProcedureStepsHtml() {
  TMWLStatusHtmlList list;
  list.SetBaseURL(Request().BaseURL);
  list.SetBackURL("ris/" + Name + "/details?" + GetPatientParam());
  list.SetSession(Session);
  list.SetPatientID(Param("SERVERPATID"));
  return list.GetProcedureStepListHtml(*Request().DB, kShownRecords);
}

namespace {

// Opens two nested div elements that stay open for the block's content, so every caller must end
// its block with two closing tags. Title and links are inserted unchanged and must arrive as
// finished HTML.
std::string BlockStart(const std::string& title, const std::string& headerLinks) {
  std::string html = "<div class=\"containeritem\">\r\n";
  html += "<div class=\"header\">\r\n<h3>" + title + "</h3>\r\n" + headerLinks + "</div>\r\n";
  html += "<div class=\"containeritemcontent\">\r\n";
  return html;
}

// Both arguments must already be escaped, as nothing is done to them here. The trailing space
// separates links that are appended one after another.
std::string Link(const std::string& url, const std::string& caption) {
  return "<a href=\"" + url + "\">" + caption + "</a> ";
}

}  // namespace

// Changes the dataset it is given: the elements are reordered by the display field list and hidden
// ones are taken out. A caller that needs the full record must read it beforehand.
std::string TRISPatientHtmlObject::GetPatientInfoHtml(TDicomDataset& dataset) {
  const std::string ids = EscapeHtml(GetPatientParam());
  const std::string back = Enc("ris/" + Name + "/details?" + GetPatientParam());
  // The field lists have to be ready before they are applied: display fields are loaded before the
  // ordering, and hidden fields are completed before the removal.
  LoadDisplayFields(Name);
  CompleteHiddenFields(&dataset);
  OrderDatasetByFieldList(dataset, "", DisplayFields, true);
  RemoveHiddenElements(dataset);
  std::string links;
  if (HasSessionRight(kWriteRight))
    links += Link("edit?" + ids + "&amp;backurl=" + back, EscapeHtml(T("Edit")));
  // Viewing in PACS takes either the full read right or at least one access rule; without a
  // session there is no link.
  if (Session != nullptr && (Session->HasRight("pacs_fullread") || !Session->PacsAccessRules.empty()))
    links += Link(EscapeHtml(Request().BaseURL) + "pacs?" + ids, EscapeHtml(T("View in PACS")));
  if (HasSessionRight("admin_isadmin"))
    links +=
        Link(EscapeHtml(Request().BaseURL) + "admin/accesslog?" + ids, EscapeHtml(T("View in access log")));
  int counter = 0;
  std::string html = BlockStart(EscapeHtml(T("Patient Info")), links);
  html += "<div class=\"row\">\r\n" + GetDatasetDescription(dataset, "", 0, counter) + "</div>\r\n";
  html += "</div>\r\n</div>\r\n";
  return html;
}

// Builds three blocks of the same shape: visits, orders and service episodes. Each one queries the
// patient's records, writes a header with the total and links, lists up to kShownRecords entries
// and closes with a mark if there are more. The small helpers at the top keep the three alike.
std::string TRISPatientHtmlObject::GetPatientRecordsHtml(const std::string& serverPatId) {
  const std::string ids = EscapeHtml(GetPatientParam());
  // Includes its leading separator, so it can be appended directly to any link that already has a
  // parameter.
  const std::string back = "&amp;backurl=" + Enc("ris/" + Name + "/details?" + GetPatientParam());
  const bool canWrite = HasSessionRight(kWriteRight);
  const TFormatSettings& formats = Formats();

  // Receives the number of records found and not the number listed, so 12 visits show a total of
  // 12 above 8 entries.
  auto total = [&](std::size_t count) {
    return "<div class=\"total\">" + EscapeHtml(T("Total")) + ": " + std::to_string(count) + "</div>\r\n";
  };
  // The write right is tested here for the links of a single record, which lets the loops below
  // build them without a check of their own.
  auto item = [&](const std::string& line, const std::string& links) {
    return "        <div class=\"contentitem\">" + line + (canWrite ? links : std::string()) + "</div>\r\n";
  };
  // With a limit of 8, a count of 8 adds nothing and a count of 9 adds the line with the dots.
  auto more = [](std::size_t count) {
    return count > static_cast<std::size_t>(kShownRecords)
               ? std::string("        <div class=\"contentitem\">...</div>\r\n")
               : std::string();
  };
  // "Date: …. " and the named values, the first of them followed by ". ",
  // the last by ".".
  auto textLine = [&](TDicomDataset& record, std::uint32_t dateTag, std::uint32_t timeTag,
                      std::initializer_list<std::uint32_t> tags) {
    std::string line;
    const double when = DateTimeOf(record, dateTag, timeTag);
    // Zero means that the record has neither date nor time, and the date label is then left out
    // altogether.
    if (when != 0)
      line += EscapeHtml(T("Date")) + ": " + EscapeHtml(DateTimeToStrBySettings(when, formats)) + ". ";
    std::vector<std::string> parts;
    for (std::uint32_t tag : tags) {
      TDataElement* element = record.FindElement(tag);
      if (element == nullptr || element->GetValueCount() == 0) continue;
      const std::string shown = ElementDisplayText(element, 0);
      // Values without display text are skipped before they reach the list, so no label stands
      // alone and the separators below count only real parts.
      if (shown.empty()) continue;
      parts.push_back(EscapeHtml(T(DataDictionary().GetName(tag))) + ": " + shown);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) line += parts[i] + (i + 1 < parts.size() ? ". " : ".");
    return line;
  };

  std::string html;
  // Visits.
  {
    TDicomDBVisitFind finder(*Request().DB);
    // Patient matching is switched on before the template is requested, and the ID is then set in
    // the keys. That ID is what limits the result to this patient.
    finder.SetWithServerPatID(true);
    std::unique_ptr<TDicomDataset> keys = finder.GetQueryTemplate();
    AddShownKeys(*keys, {0x00380010, 0x00380020, 0x00380021, 0x00081080, 0x00384000});
    risdetail::SetServerPatID(*keys, serverPatId);
    // Sorted by admitting date and then time, both descending, so the entries shown are the latest
    // visits.
    finder.SetOrderBy("dcm380020 desc, dcm380021 desc");
    std::unique_ptr<TDatasetList> visits = finder.FindDicom(*keys);
    // A search that returns no list counts as zero records; the loop below then never touches the
    // pointer.
    const std::size_t count = visits ? static_cast<std::size_t>(visits->GetCount()) : 0;
    std::string links;
    if (canWrite) links += Link("/ris/visit/add?" + ids + back, EscapeHtml(T("New")));
    links += Link("/ris/visit/details?" + ids + back, EscapeHtml(T("Details")));
    html += BlockStart(EscapeHtml(T("Visits")), total(count) + links);
    for (std::size_t i = 0; i < count && i < static_cast<std::size_t>(kShownRecords); ++i) {
      TDicomDataset& visit = visits->GetItem(static_cast<int>(i));
      const std::string admission = FirstValue(visit, 0x00380010);
      std::string recordLinks;
      // The edit address identifies the visit by its Admission ID, so a visit without one is
      // listed without a link.
      if (!admission.empty())
        recordLinks =
            Link("/ris/visit/edit?00380010=" + Enc(admission) + "&amp;" + ids + back, EscapeHtml(T("Edit")));
      html += item(textLine(visit, 0x00380020, 0x00380021, {0x00081080, 0x00384000}), recordLinks);
    }
    // Closes the two elements opened by BlockStart.
    html += more(count) + "</div>\r\n</div>\r\n";
  }
  // Orders.
  {
    TDicomDBImgServReqFind finder(*Request().DB);
    finder.SetWithServerPatID(true);
    std::unique_ptr<TDicomDataset> keys = finder.GetQueryTemplate();
    // Besides the displayed values, the keys include the Accession Number, from which the record
    // links and the status lookup below are made.
    AddShownKeys(*keys, {0x00080050, 0x00402004, 0x00402005, 0x00402400, 0x00321032});
    risdetail::SetServerPatID(*keys, serverPatId);
    // Issue date and time, newest first, decide which requests fall within the limit.
    finder.SetOrderBy("dcm402004 desc, dcm402005 desc");
    std::unique_ptr<TDatasetList> requests = finder.FindDicom(*keys);
    const std::size_t count = requests ? static_cast<std::size_t>(requests->GetCount()) : 0;
    std::string links;
    if (canWrite) {
      links += Link("/ris/imgserreq/add?" + ids + back, EscapeHtml(T("New imaging service request")));
      links += Link("/ris/imgserreq/addfullmwl?" + ids + back, EscapeHtml(T("New complete worklist item")));
    }
    links += Link("/ris/imgserreq/details?" + ids + back, EscapeHtml(T("Details")));
    html += BlockStart(EscapeHtml(T("Modality Worklist")), total(count) + links);
    for (std::size_t i = 0; i < count && i < static_cast<std::size_t>(kShownRecords); ++i) {
      TDicomDataset& request = requests->GetItem(static_cast<int>(i));
      const std::string accession = FirstValue(request, 0x00080050);
      std::string recordLinks;
      // Without an Accession Number the request can neither be addressed by a link nor checked for
      // its status.
      if (!accession.empty()) {
        const std::string target = "00080050=" + Enc(accession) + "&amp;" + ids + back;
        // Editing and deleting are offered only while no procedure step has been started for the
        // request; afterwards it can just be shown. The lookup runs once per listed request, so
        // the limit on entries also bounds the number of these queries.
        if (GetMPPSStatusByAccessionNumber(accession, *Request().DB) == mppsNotStarted) {
          recordLinks += Link("/ris/imgserreq/edit?" + target, EscapeHtml(T("Edit")));
          recordLinks += Link("/ris/imgserreq/delete?" + target, EscapeHtml(T("Delete")));
        } else {
          recordLinks += Link("/ris/imgserreq/dataset?" + target, EscapeHtml(T("Show")));
        }
        // Added in both cases, so a further procedure can be attached to a request whose work has
        // already begun.
        recordLinks += Link("/ris/reqpro/add?" + target, EscapeHtml(T("Add requested procedure")));
      }
      html += item(textLine(request, 0x00402004, 0x00402005, {0x00402400, 0x00321032}), recordLinks);
    }
    html += more(count) + "</div>\r\n</div>\r\n";
  }
  // Service episodes.
  {
    // Episodes are read directly from their table as plain rows, not through a find class, with
    // the most recently updated first.
    std::unique_ptr<TBaseDataList> rows =
        Request().DB->SelectWhere("ServicEpisod", {"SERVERPATID"}, {serverPatId}, 300, "LastUpdate DESC");
    const std::size_t count = rows ? static_cast<std::size_t>(rows->GetCount()) : 0;
    std::string links;
    if (canWrite) links += Link("/ris/servepis/add?" + ids + back, EscapeHtml(T("New")));
    links += Link("/ris/servepis/details?" + ids + back, EscapeHtml(T("Details")));
    html += BlockStart(EscapeHtml(T("Service Episodes")), total(count) + links);
    for (std::size_t i = 0; i < count && i < static_cast<std::size_t>(kShownRecords); ++i) {
      const TBaseDataset& row = rows->GetItem(static_cast<int>(i));
      // The text comes straight from a database column, so it is escaped here, whereas the other
      // blocks take theirs from ElementDisplayText.
      const std::string line =
          EscapeHtml(T("Service Episode Description")) + ": " + EscapeHtml(RowText(row, "dcm380062")) + ".";
      const std::string recordLinks =
          Link("/ris/servepis/edit?00380060=" + Enc(RowText(row, "dcm380060")) + "&amp;" + ids + back,
               EscapeHtml(T("Edit")));
      html += item(line, recordLinks);
    }
    html += more(count) + "</div>\r\n</div>\r\n";
  }
  return html;
}
