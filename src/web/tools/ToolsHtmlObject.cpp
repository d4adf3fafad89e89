/*
 * Answers the entry page of the maintenance tools and the list of transfer syntaxes, and makes the
 * tool pages known to the framework. At start-up RegisterToolsPages stores one factory per page
 * class and then places the classes in page families. On a request, TToolsHtmlObject first adds
 * the kToolPages family as its children if the session is an administrator's, and then lets the
 * base class handle the request. The entry page itself is built from a fixed list of blocks, whose
 * order also decides where the warning box ends.
 */
#include "web/tools/ToolsHtmlObject.h"

#include <exception>
#include <memory>
#include <string>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/TransferSyntax.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/tools/AccessLogHtmlObject.h"
#include "web/tools/CertificatesManagerHtmlObject.h"
#include "web/tools/ContextGroupsHtmlObject.h"
#include "web/tools/DBEditHtmlObject.h"
#include "web/tools/FixAbnormalPatIDHtmlObject.h"
#include "web/tools/LanguageEditHtmlObject.h"
#include "web/tools/MergeDublicatedPatientsHtmlObject.h"
#include "web/tools/RemoveOldDataHtmlObject.h"
#include "web/tools/StatisticsHtmlObject.h"
#include "web/tools/StorageManagerHtmlObject.h"
#include "web/tools/TestFuzzySearchHtmlObject.h"
#include "web/tools/TestMaxFileHandlesHtmlObject.h"
#include "web/tools/WorklistMappingRuleHtmlObject.h"

namespace {

constexpr std::string_view kLogTag = "[ToolsHtmlObject] ";
// The same right decides whether the children are made and guards the commands of the tools page,
// so the two cannot drift apart.
constexpr std::string_view kAdminRight = "admin_isadmin";

// One block of the overview: title, description sentences, link and the
// link's text.
struct TToolBlock {
  // Title, the sentences and LinkText all pass through T() when the page is built. They are
  // therefore lookup texts as well as display texts, and correcting a spelling here also changes
  // what T() is asked for.
  const char* Title;
  std::vector<const char*> Sentences;
  // Appended directly to the request's BaseURL, so it has no leading slash. Its part after
  // "admin/tools/" has to lead to the page meant: "showtransfersyntaxes", for example, is the Name
  // set by TShowTransferSyntayesHtmlObject.
  const char* Path;
  const char* LinkText;
  // The backup block sits two blanks further left; the last two blocks
  // close their paragraph on a line of its own.
  bool Shallow = false;
  bool ParagraphOnOwnLine = false;
};

// The blocks in display order, built on the first call and then shared by all requests without
// change. ShowMain closes the warning box after the seventh entry, so inserting or moving a block
// among the first seven changes which tools stand inside the box.
const std::vector<TToolBlock>& ToolBlocks() {
  static const std::vector<TToolBlock> blocks = {
      {"Storage",
       {"Manage the locations where the DICOM files will be archived on the PACS server.",
        "Klick the link to start the \"Storage\" tool."},
       "admin/tools/storage",
       "Storage"},
      {"Ceritficates",
       {"Manage the certificates for secure web and dicom access.",
        "Klick the link to start the \"Ceritficates\" tool."},
       "admin/tools/ceritficates",
       "Ceritficates"},
      {"Languages",
       {"With this tool you can improve the translations used by the PACS server.",
        "Klick the link to start the \"Languages\" tool."},
       "admin/tools/langedit",
       "Languages"},
      {"DB Edit",
       {"This is a tool for adding, editing and deleting datasets from the database.",
        "Also included is a tool to transform wrong written patient names.",
        "Klick the link to start the \"DB Edit\" tool."},
       "admin/tools/dbedit",
       "DB Edit"},
      {"DB Backup",
       {"This tool creates a backup of the database.",
        "The backup will be stored in the directory where the database file is located.",
        "Please ensure that enough storage space is available.", "Klick the link to start the backup."},
       "admin/tools/dbedit/backupdb",
       "Backup Database",
       true},
      {"Max File Handles",
       {"With this tool you can test how many open files are supportet by this system."},
       "admin/tools/showtestmaxfiles",
       "Max File Handles"},
      {"Transfer Syntax",
       {"List all Transfer Syntax available on this system."},
       "admin/tools/showtransfersyntaxes",
       "Transfer Syntax"},
      {"Fix Abnormal Patient ID",
       {"This tool is intended to fix the usage of a single ID used for several patients.",
        "It will work only when the patients have several IDs.",
        "E.g.: Let us assume that three patients have the ID \"0\" and each one have a valid, unique ID like "
        "\"3562324\", or \"9874353\".",
        "All studies of those patients will be referred only by the first patient with the ID \"0\".",
        "This happends, because then a study from the second or third patient is stored, the server will "
        "look "
        "up the patient ids and finds a matching \"0\" from the first  patient."},
       "admin/tools/fixabnormalpatid",
       "Fix Abnormal Patient ID"},
      {"DICOM Context Groups",
       {"This is a tool to manage the DICOM Context Groups.",
        "All in the DICOM standard defind Context Groups are listed here.",
        "One can use the Context Group to display select boxes in the web ris application."},
       "admin/tools/contextgroups",
       "DICOM Context Groups"},
      {"Merge dublicated Patients",
       {"This tool will merge all patients who have the same name and birthdate.",
        "The name must excactly match, Upper- or lowercase writing is ignored."},
       "admin/tools/mergedublicatedpatients",
       "Merge dublicated Patients"},
      {"Remove Old Data",
       {"This tool will remove all old data prior to a given date."},
       "admin/tools/olddataremover",
       "Remove Old Data",
       false,
       true},
      {"Edit Worklist Mapping Rule",
       {"This tool will allow you to edit the worklist mapping rule.",
        "The worklsit mapping rule can be defined in JSON format.",
        "The program needs to restart for applying the changes."},
       "admin/tools/worklistmappingrule",
       "Edit Worklist Mapping Rule",
       false,
       true},
  };
  return blocks;
}

}  // namespace

// ---------------------------------------------------------------------------
// TToolsHtmlObject

TToolsHtmlObject::TToolsHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) { Name = "tools"; }

int TToolsHtmlObject::HandleRequest(THttpThrd* thread) {
  // A request without a session is tested for first, and it gets neither children nor a log entry.
  if (Session && Session->HasRight(kAdminRight)) {
    // The children have to exist before the base class handles the request below; added later,
    // they could not take part in it.
    AddFamilyChildren(kToolPages);
    // Recorded before the command is looked up, so a request that ends in an unknown command is
    // logged as a visit too.
    RecordAccess(kLogTag, "", "", "admin", "tools", atRead);
  }
  return TToolPage::HandleRequest(thread);
}

const TPageCommands* TToolsHtmlObject::CommandTable() const {
  using P = TToolsHtmlObject;
  // Static because the returned table points at these rows and is used after this method has
  // returned.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, ""},
      {kAnyMethod, "main", "", RunMember<&P::ShowMain>, ""},
  };
  static constexpr TPageCommands kTable{"TToolsHtmlObject", kRows, kAdminRight};
  return &kTable;
}

void TToolsHtmlObject::RenderBeforeChildren() {
  // The fourth argument is true only when TargetObject is this very object, so it is false while
  // one of the child pages is the target.
  AddSubMenuItem(T("Tools"), "", Request().BaseURL + "admin/tools", TargetObject == this, {});
}

// Builds the whole page in one string: heading, opened warning box, then the blocks in the order
// of ToolBlocks, with the box closed on the way.
void TToolsHtmlObject::ShowMain() {
  std::string html = Heading("Tools");
  html += "      <div class=\"alert alert-warning\" style=\"min-width: 80%\">\r\n";
  html += "        <h2>" + T("Warning") + "</h2>\r\n";
  // This element and the alert box around it stay open here. They are closed inside the loop after
  // block 7, so the list must keep at least seven blocks or the page ends with both still open.
  html += "        <div>\r\n";
  html += "          <b>" +
          T("The tools on this side are not intended for regulary usage. They may cause harm on the "
            "accessibility of the stored data. Use them with care.") +
          "</b>\r\n";
  const std::string ten(10, ' ');
  int number = 0;
  for (const TToolBlock& block : ToolBlocks()) {
    ++number;
    // A normal block is indented by 10 blanks with its link at 12; a shallow one by 8 with its
    // link at 10. Only the layout of the HTML source depends on this.
    const std::string indent = block.Shallow ? std::string(8, ' ') : ten;
    const std::string anchorIndent = block.Shallow ? ten : std::string(12, ' ');
    html += ten + "<p>" + T("") + "</p>\r\n";
    html += ten + "<b>" + T(block.Title) + "</b>\r\n";
    html += indent + "<p>";
    for (std::size_t i = 0; i < block.Sentences.size(); ++i) {
      // The line break goes before each sentence but the first, so three sentences get two breaks
      // and no blank line is left at the end of the paragraph.
      if (i > 0) html += "\r\n" + ten;
      // Sentences are translated one at a time, so a changed sentence affects only its own
      // translation.
      html += T(block.Sentences[i]);
    }
    html += block.ParagraphOnOwnLine ? "\r\n" + ten + "</p>\r\n" : std::string("</p>\r\n");
    html += indent + "<div class=\"navlink\">\r\n";
    html +=
        anchorIndent + "<a href=\"" + Request().BaseURL + block.Path + "\">" + T(block.LinkText) + "</a>\r\n";
    html += indent + "</div>\r\n";
    // The warning box holds the first seven tools; both of its elements
    // close here, so the later blocks stand outside it.
    if (number == 7) html += "        </div>\r\n      </div>\r\n";
  }
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// TShowTransferSyntayesHtmlObject

TShowTransferSyntayesHtmlObject::TShowTransferSyntayesHtmlObject(TDynamicHtmlObject* parent)
    : TToolPage(parent) {
  // The same word as the last part of this tool's path in ToolBlocks; changing one without the
  // other breaks the link.
  Name = "showtransfersyntaxes";
}

const TPageCommands* TShowTransferSyntayesHtmlObject::CommandTable() const {
  using P = TShowTransferSyntayesHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, ""},
      {kAnyMethod, "showmain", "", RunMember<&P::ShowMain>, ""},
  };
  // No right is named here. The page is registered as a member of kToolPages only, and
  // TToolsHtmlObject makes that family's pages only for sessions with kAdminRight.
  static constexpr TPageCommands kTable{"TShowTransferSyntayesHtmlObject", kRows, ""};
  return &kTable;
}

// Walks the global list by index and adds one row per syntax, so the table follows the list's own
// order without sorting.
void TShowTransferSyntayesHtmlObject::ShowMain() {
  THtmlRawTable table;
  // Without a session the page's own Language is used, so the table still has a language.
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Transfer Syntax"));
  table.AddColumn("Name", "name", false, false);
  table.AddColumn("ID", "id", false, false);
  table.AddColumn("Read Support", "read", false, false)->SetStyle("text-align: right");
  table.AddColumn("Write Support", "write", false, false);
  // Translated once before the loop, since every row needs the same two words.
  const std::string yes = T("True");
  const std::string no = T("False");
  const TTransferSyntaxList& list = TransferSyntaxes();
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    const TTransferSyntaxObject& ts = list.GetItem(i);
    // Capabilities is a set of bits, and each direction is tested on its own: a syntax with only
    // the tcCanDecode bit shows True for reading and False for writing. The UID serves both as the
    // row's first argument and as the visible ID column.
    table.AddRow(ts.UID, {ts.Name, ts.UID, (ts.Capabilities & CapabilityBit(tcCanDecode)) ? yes : no,
                          (ts.Capabilities & CapabilityBit(tcCanEncode)) ? yes : no});
  }
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

// ---------------------------------------------------------------------------

namespace {

// Each page class gets a plain function of its own from this template, all with the same
// signature, so the registry can hold them as factories. The caller owns the new page.
template <class TPage>
std::unique_ptr<TDynamicHtmlObject> NewPage(TDynamicHtmlObject* parent) {
  return std::make_unique<TPage>(parent);
}

}  // namespace

// Works in two passes: first every class name gets its factory, then the names are placed in
// families. A new tool page needs an entry in both, because a class that is only registered does
// not become a child of any page here.
void RegisterToolsPages() {
  TPageClassRegistry& registry = PageClassRegistry();
  // The names are plain strings and are repeated in the JoinFamily calls below, so the compiler
  // does not notice when the two spellings differ.
  registry.Register("TToolsHtmlObject", NewPage<TToolsHtmlObject>);
  registry.Register("TDBEditHtmlObject", NewPage<TDBEditHtmlObject>);
  registry.Register("TTestFuzzySearchHtmlObject", NewPage<TTestFuzzySearchHtmlObject>);
  registry.Register("TStorageManagerHtmlObject", NewPage<TStorageManagerHtmlObject>);
  registry.Register("TCertificatesManagerHtmlObject", NewPage<TCertificatesManagerHtmlObject>);
  registry.Register("TRemoveOldDataHtmlObject", NewPage<TRemoveOldDataHtmlObject>);
  registry.Register("TTestMaxFileHandlesHtmlObject", NewPage<TTestMaxFileHandlesHtmlObject>);
  registry.Register("TShowTransferSyntayesHtmlObject", NewPage<TShowTransferSyntayesHtmlObject>);
  registry.Register("TFixAbnormalPatIDHtmlObject", NewPage<TFixAbnormalPatIDHtmlObject>);
  registry.Register("TMergeDublicatedPatientsHtmlObject", NewPage<TMergeDublicatedPatientsHtmlObject>);
  registry.Register("TAccessLogHtmlObject", NewPage<TAccessLogHtmlObject>);
  registry.Register("TContextGroupsHtmlObject", NewPage<TContextGroupsHtmlObject>);
  registry.Register("TEditWorklistMappingRuleHtmlObject", NewPage<TEditWorklistMappingRuleHtmlObject>);
  registry.Register("TLanguageEditHtmlObject", NewPage<TLanguageEditHtmlObject>);
  registry.Register("TStatisticsHtmlObject", NewPage<TStatisticsHtmlObject>);

  // The numbers are places within a family. The gaps, such as the one between 90 and 110, let
  // another page be put between two others without renumbering.
  registry.JoinFamily(kAdminPages, "TAccessLogHtmlObject", 80);
  registry.JoinFamily(kAdminPages, "TToolsHtmlObject", 90);
  registry.JoinFamily(kAdminPages, "TStatisticsHtmlObject", 110);
  // The PACS page shows the access log to those who may read it.
  registry.JoinFamily(kPacsPages, "TAccessLogHtmlObject", 50, "web_accesslog");
  // The tools page's children, in their order.
  int place = 0;
  // The place is raised before each call, so the first page gets 10, the second 20 and the twelfth
  // 120. The order of this list alone sets the order of the children; it differs from the order of
  // the blocks in ToolBlocks.
  for (const char* page :
       {"TLanguageEditHtmlObject", "TStorageManagerHtmlObject", "TCertificatesManagerHtmlObject",
        "TDBEditHtmlObject", "TFixAbnormalPatIDHtmlObject", "TContextGroupsHtmlObject",
        "TMergeDublicatedPatientsHtmlObject", "TTestFuzzySearchHtmlObject", "TRemoveOldDataHtmlObject",
        "TShowTransferSyntayesHtmlObject", "TTestMaxFileHandlesHtmlObject",
        "TEditWorklistMappingRuleHtmlObject"})
    registry.JoinFamily(kToolPages, page, place += 10);
}
