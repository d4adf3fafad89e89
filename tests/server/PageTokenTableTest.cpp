// Every page the server registers says in its command table which commands
// change something; the dispatcher asks those for the session's
// confirmation token before their member runs. This walks every table: each
// changing command, sent without a token and with another session's token,
// answers 403 with the refusal and writes nothing. The commands left open
// (they only show, or cannot know a session) are listed below, so that a
// reader sees what any link may run and a new open command is a conscious
// choice.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "RegisteredPages.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"
#include "web/framework/WebServer.h"
#include "web/ris/PatientAccessHtmlObject.h"

namespace {

constexpr const char* kRefusal = "The confirmation is missing or has expired.";

// The commands no table marks, by page class: "" is the page's own address.
const std::map<std::string, std::set<std::string>> kOpenCommands = {
    {"TAccessLogHtmlObject", {""}},
    {"TAdminHtmlObject",
     {"", "main", "info", "infolog", "infologdebug", "update", "downloadbackup", "downloadbackupfull"}},
    {"TCertificatesManagerHtmlObject", {"", "showupload", "selfsigned", "askdelcert"}},
    {"TContextGroupsHtmlObject",
     {"", "groupitem", "groupmap", "addgroup", "editgroup", "delgroup", "addgroupitem", "editgroupitem",
      "del", "addgroupmap", "editgroupmap", "delgroupmap", "upload", "uploadtagmap"}},
    {"TDBEditHtmlObject", {"", "datasets", "edit", "add", "del", "sqlquery"}},
    {"TDefaultWebSettingsHtmlObject",
     {"", "global", "risstart", "rispat", "visit", "servepis", "imgserreq", "reqpro", "schproste", "mwlcal",
      "visitcal", "pacsquery", "pacspat", "pacsviewercommon", "pacsviewerannotation", "editpacsvieweranno",
      "globaltemplates", "edittemplate", "deletetemplate"}},
    {"TEditWorklistMappingRuleHtmlObject", {"", "showmain"}},
    {"TFixAbnormalPatIDHtmlObject", {"", "showfixpatid", "askfixpatid"}},
    {"TGroupsAdminHtmlObject", {"", "edit", "del", "add"}},
    {"THelpHtmlObject", {"", "{segment}"}},
    {"TLanguageEditHtmlObject", {"", "edit", "translate"}},
    // Signing in comes before any session; signing out ends one.
    {"TLoginHtmlObject", {"", "login", "verify", "logout"}},
    // Any other segment answers "Function not found" (or the database error).
    {"TMainHtmlObject", {"", "favicon.ico", "{segment}"}},
    // The merge runs from "" with a=start; these two only answer the page.
    {"TMergeDublicatedPatientsHtmlObject", {"showalldubicates", "askmergepats", "realmergepats"}},
    {"TPacsAccessRulesAdminHtmlObject", {"", "edit", "del", "add"}},
    {"TPacsHtmlObject",
     {"main", "", "askdelete", "searchmovedestination", "askmove", "showeditstudy", "askeditstudy",
      "showeditseries", "askeditseries", "showburnjob", "showsendjob", "showdownloadjob"}},
    {"TPacsViewerHtmlObject",
     {"", "main", "ajaxgetseries", "ajaxgetinstances", "ajaxgetserpreview", "getnewseriespreview",
      "ajaxgetsettings", "ajaxtranslate", "{segment}"}},
    {"TPacsViewerOHIFHtmlObject", {"", "main", "{segment}"}},
    {"TPatientAccessHTMLObject", {"", "welcome"}},
    {"TPatientHtmlObject", {"edit", "confirm"}},
    {"TPatientManageHTMLObject", {"", "patlist", "add", "edit", "details"}},
    {"TPatientUploadHtmlObject", {"", "main"}},
    {"TRISHtmlObject", {"main", ""}},
    {"TRISImgServRequestHtmlObject", {"details", "dataset", "add", "edit", "addfullmwl", "delete"}},
    {"TRISMPPSHtmlObject", {"", "mpps", "details"}},
    {"TRISMWLCalHtmlObject",
     {"", "modalities", "physicians", "query", "addappointment", "addappointselecttype",
      "addappointaddfullmwl", "addappointaddrpandsps", "addappointaddsps", "add", "edit"}},
    {"TRISPatientHtmlObject", {"", "query", "details", "add", "edit"}},
    {"TRISPhysicianAppointHtmlObject", {"details", "add", "edit"}},
    {"TRISRequestedProcedureHtmlObject", {"details", "dataset", "add", "edit", "delete"}},
    {"TRISScheduledProcedureStepHtmlObject", {"details", "dataset", "add", "edit", "delete"}},
    {"TRISServieEpisodeHtmlObject", {"details", "add", "edit", "delete"}},
    {"TRISVisitCalHtmlObject", {"", "modalities", "physicians", "query", "addappointment", "add", "edit"}},
    {"TRISVisitHtmlObject", {"details", "add", "edit", "delete"}},
    {"TRadExpoMonitorHtmlObject", {"", "download"}},
    {"TRemoveOldDataHtmlObject", {"askremoveolddata"}},
    {"TRoleAdminHtmlObject", {"", "edit", "del", "add"}},
    {"TRoutingAdminHtmlObject", {"", "edit", "del", "add", "list"}},
    {"TSettingsAdminHtmlObject",
     {"", "common", "dicom", "dicominstance", "web", "webinstance", "db", "storage", "hl7", "smtp",
      "delwebinst", "deldicominst"}},
    {"TShowTransferSyntayesHtmlObject", {"", "showmain"}},
    {"TStaticFilesHtmlObject", {"parse", "", "{segment}"}},
    {"TStatisticsHtmlObject", {"", "main", "year", "allbyaet", "all"}},
    {"TStorageManagerHtmlObject", {"", "editstorage", "addstorage", "integritycheckdownload"}},
    {"TTestFuzzySearchHtmlObject", {""}},
    {"TTestMaxFileHandlesHtmlObject", {"", "showmain"}},
    {"TToolsHtmlObject", {"", "main"}},
    {"TUserAccountHtmlObject", {"", "account"}},
    {"TUserAdminHtmlObject",
     {"", "edit", "details", "del", "add", "delmod", "addmod", "delhl7", "addhl7", "clearusersettings",
      "addpat", "managepat", "ping"}},
    {"TWadoHtmlObject", {"", "main"}},
    {"TWebSettingsHtmlObject",
     {"", "global", "risstart", "rispat", "visit", "servepis", "imgserreq", "reqpro", "schproste", "mwlcal",
      "visitcal", "pacsquery", "pacspat", "pacsviewercommon", "pacsviewerannotation", "editpacsvieweranno",
      "globaltemplates", "edittemplate", "deletetemplate"}},
    {"TWorklistAdminHtmlObject",
     {"", "edit", "del", "add", "list", "editinputdata", "listincomingdata", "delinputdata"}},
};

// The changing commands that a link reaches, by page class: they take a GET
// (their token travels in the link). Every other changing command saves a
// posted form and refuses a GET.
const std::map<std::string, std::set<std::string>> kChangingLinks = {
    {"TAdminHtmlObject", {"restart"}},
    {"TCertificatesManagerHtmlObject", {"realdelcert", "restart"}},
    {"TContextGroupsHtmlObject", {"realdelgroup", "realdel", "realdelgroupmap"}},
    {"TDBEditHtmlObject", {"realdel", "fixuppercasepatientname", "backupdb"}},
    {"TDefaultWebSettingsHtmlObject", {"realdeletetemplate"}},
    {"TEditWorklistMappingRuleHtmlObject", {"restart"}},
    {"TFixAbnormalPatIDHtmlObject", {"realfixpatid"}},
    {"TGroupsAdminHtmlObject", {"realdel"}},
    {"TMergeDublicatedPatientsHtmlObject", {"", "showdublpats"}},
    {"TPacsAccessRulesAdminHtmlObject", {"realdel"}},
    {"TPacsHtmlObject",
     {"acceptterms", "realdelete", "realmove", "realeditstudy", "realeditseries", "addtoburnjob",
      "startburnjob", "addtosendjob", "addtodownloadjob", "canceldownloadjob", "downloadfiledownloadjob"}},
    // The invitation's save redirects to its mail form, which a list link
    // opens too.
    {"TPatientManageHTMLObject", {"email"}},
    {"TRISImgServRequestHtmlObject", {"realdel"}},
    {"TRISRequestedProcedureHtmlObject", {"realdel"}},
    {"TRISScheduledProcedureStepHtmlObject", {"realdel"}},
    {"TRISServieEpisodeHtmlObject", {"realdel"}},
    {"TRISVisitHtmlObject", {"realdel"}},
    {"TRemoveOldDataHtmlObject", {"", "showmain"}},
    {"TRoleAdminHtmlObject", {"realdel"}},
    {"TRoutingAdminHtmlObject", {"realdel", "toggle"}},
    {"TSettingsAdminHtmlObject", {"smtptest", "realdelwebinst", "realdeldicominst"}},
    {"TStorageManagerHtmlObject", {"restart", "integritycheck"}},
    {"TUserAdminHtmlObject", {"realdel", "realdelusersettings", "activate"}},
    {"TWebSettingsHtmlObject", {"realdeletetemplate"}},
    {"TWorklistAdminHtmlObject", {"realdel", "toggle", "realdelinputdata"}},
};

using TMakePage = std::function<std::unique_ptr<THtmlObject>(TDynamicHtmlObject* root)>;

class PageTokenTableTest : public TRegisteredPagesTest {
 protected:
  PageTokenTableTest() {
    session_.UserID = dbitest::AddParty(db_, "walker", "walker-pw", {"web_access", "admin_isadmin"});
    session_.SessionID = "SESSION-TABLE-WALK-01";
  }

  // Every page with a table: the registered classes, and the framework's
  // and the patient portal's pages that their parents make themselves.
  std::map<std::string, TMakePage> Pages() const {
    std::map<std::string, TMakePage> pages;
    for (const std::string& name : PageClassRegistry().ClassNames())
      pages[name] = [name](TDynamicHtmlObject* root) { return PageClassRegistry().Create(name, root); };
    pages["TMainHtmlObject"] = [](TDynamicHtmlObject*) { return std::make_unique<TMainHtmlObject>(); };
    pages["TLoginHtmlObject"] = [](TDynamicHtmlObject* root) {
      return std::make_unique<TLoginHtmlObject>(root);
    };
    pages["TStaticFilesHtmlObject"] = [](TDynamicHtmlObject*) {
      return std::make_unique<TStaticFilesHtmlObject>();
    };
    pages["TPatientUploadHtmlObject"] = [](TDynamicHtmlObject* root) {
      return std::make_unique<TPatientUploadHtmlObject>(root);
    };
    return pages;
  }

  struct TAnswer {
    int code = 0;
    THttpStatus status = htOK;
    std::string text;
    std::string error;
  };

  // Runs `command` of a new page under a new root, as the dispatcher of a
  // request would.
  TAnswer Run(const TMakePage& make, const TPageCommand& row, const std::string& command,
              const std::vector<std::string>& params, const std::string& method = "") {
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    TDualMenuHtmlObject root(nullptr);
    root.OwnRequest().DB = &db_.DB();
    root.SetSession(&session_);
    root.OwnRequest().Params = &requestParams;
    std::unique_ptr<THtmlObject> page = make(&root);
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &requestParams;
    page->OwnRequest().Method = !method.empty()              ? method
                                : (row.Methods & kPost) != 0 ? "POST"
                                : (row.Methods & kGet) != 0  ? "GET"
                                                             : "PUT";
    page->OwnRequest().RemoteIP = "198.51.100.9";
    page->OwnRequest().OnReload = [this](THtmlObject*, int) { ++reloads_; };
    page->Command = command;
    if (auto* dynamic = dynamic_cast<TDynamicHtmlObject*>(page.get())) dynamic->SetTargetObject(dynamic);
    TAnswer answer;
    answer.code = page->CallFunctionAndSetResultType(command);
    answer.status = page->Answer().Status;
    answer.text = page->Answer().Text;
    answer.error = page->Answer().ErrorMessage;
    return answer;
  }

  // The session holds every right a table names, so that only the token
  // and the method stand between a request and the member.
  void GrantEveryRight(const std::map<std::string, TMakePage>& pages) {
    for (const auto& [name, make] : pages) {
      TDualMenuHtmlObject root(nullptr);
      const std::unique_ptr<THtmlObject> page = make(&root);
      const TPageCommands* table = page->CommandTable();
      if (table == nullptr) continue;
      session_.AddRight(std::string(table->PageRight));
      for (const TPageCommand& row : table->Rows) session_.AddRight(std::string(row.Right));
    }
    session_.AddRight("pacs_fullread");
  }

  // Compares the commands found by page class with the expected list; the
  // failure shows the whole found list under `title`.
  static void ExpectCommands(const std::map<std::string, std::set<std::string>>& found,
                             const std::map<std::string, std::set<std::string>>& listed,
                             const std::string& title) {
    std::ostringstream text;
    for (const auto& [name, commands] : found) {
      text << name << ":";
      for (const std::string& command : commands) text << " \"" << command << "\"";
      text << "\n";
    }
    std::map<std::string, std::set<std::string>> expected;
    for (const auto& [name, commands] : listed) expected[name] = commands;
    EXPECT_EQ(found, expected) << title << ":\n" << text.str();
  }

  // What a refused command must leave alone: the rows (every write reaches
  // the notifier) and the reloads asked for.
  std::string State() {
    return std::to_string(db_.Notifier().Notices().size()) + " writes, " + std::to_string(reloads_) +
           " reloads";
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  int reloads_ = 0;
};

TEST_F(PageTokenTableTest, EveryChangingCommandRefusesAMissingOrForeignToken) {
  const std::map<std::string, TMakePage> pages = Pages();
  GrantEveryRight(pages);

  std::map<std::string, std::set<std::string>> open;
  int refused = 0;
  const std::string foreign = "token=" + SessionConfirmToken("SESSION-TABLE-WALK-02");
  for (const auto& [name, make] : pages) {
    TDualMenuHtmlObject root(nullptr);
    const std::unique_ptr<THtmlObject> probe = make(&root);
    const TPageCommands* table = probe->CommandTable();
    if (table == nullptr) continue;
    for (const TPageCommand& row : table->Rows) {
      if (row.Effect == kShows) {
        open[name].insert(std::string(row.Command));
        continue;
      }
      const std::string command = row.Command == kAnySegment ? "x" : std::string(row.Command);
      SCOPED_TRACE(name + " " + command);
      std::vector<std::string> params = {"id=1"};
      if (row.Effect == kChangesOnAction) params.push_back("a=start");
      for (const std::string& token : {std::string(), foreign}) {
        const std::string before = State();
        std::vector<std::string> sent = params;
        if (!token.empty()) sent.push_back(token);
        const TAnswer answer = Run(make, row, command, sent);
        EXPECT_EQ(answer.code, 1) << answer.error;
        EXPECT_EQ(answer.status, htForbidden) << answer.error;
        EXPECT_NE(answer.text.find(kRefusal), std::string::npos) << answer.text;
        EXPECT_EQ(State(), before);
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);

  ExpectCommands(open, kOpenCommands, "The commands open to any link");
}

// A form save answers a GET with 405 and runs nothing, even with the
// session's own token: the token also travels in links, and so reaches
// browser histories and proxies. The changing commands that do take a GET
// are the links listed above.
TEST_F(PageTokenTableTest, EveryFormSaveRefusesAGet) {
  const std::map<std::string, TMakePage> pages = Pages();
  GrantEveryRight(pages);

  std::map<std::string, std::set<std::string>> links;
  int refused = 0;
  const std::string own = "token=" + SessionConfirmToken(session_.SessionID);
  for (const auto& [name, make] : pages) {
    TDualMenuHtmlObject root(nullptr);
    const std::unique_ptr<THtmlObject> probe = make(&root);
    const TPageCommands* table = probe->CommandTable();
    if (table == nullptr) continue;
    for (const TPageCommand& row : table->Rows) {
      if (row.Effect == kShows) continue;
      const std::string command = row.Command == kAnySegment ? "x" : std::string(row.Command);
      if ((row.Methods & kGet) != 0) {
        links[name].insert(command);
        continue;
      }
      SCOPED_TRACE(name + " " + command);
      std::vector<std::string> params = {"id=1", own};
      if (row.Effect == kChangesOnAction) params.push_back("a=start");
      const std::string before = State();
      const TAnswer answer = Run(make, row, command, params, "GET");
      EXPECT_EQ(answer.code, 2) << answer.error;
      EXPECT_EQ(answer.status, htMethodNotAllowed) << answer.error;
      EXPECT_EQ(answer.error, "Method not allowed: GET " + command);
      EXPECT_EQ(State(), before);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);

  ExpectCommands(links, kChangingLinks, "The changing commands a GET reaches");
}

// A page command runs only on the methods of a page's links and forms: PUT
// and DELETE answer 405 on every row, and so does a HEAD of a row that
// changes something, even with the session's own token; nothing runs. (A
// HEAD of a row that only shows answers as its GET does, without the body.)
TEST_F(PageTokenTableTest, EveryCommandRefusesPutDeleteAndAChangingHead) {
  const std::map<std::string, TMakePage> pages = Pages();
  GrantEveryRight(pages);

  std::map<std::string, std::set<std::string>> otherMethods;
  int refused = 0;
  const std::string own = "token=" + SessionConfirmToken(session_.SessionID);
  for (const auto& [name, make] : pages) {
    TDualMenuHtmlObject root(nullptr);
    const std::unique_ptr<THtmlObject> probe = make(&root);
    const TPageCommands* table = probe->CommandTable();
    if (table == nullptr) continue;
    for (const TPageCommand& row : table->Rows) {
      const std::string command = row.Command == kAnySegment ? "x" : std::string(row.Command);
      if ((row.Methods & (kPut | kDelete | kOtherMethod)) != 0) otherMethods[name].insert(command);
      std::vector<std::string> methods = {"PUT", "DELETE"};
      if (row.Effect != kShows) methods.push_back("HEAD");
      for (const std::string& method : methods) {
        SCOPED_TRACE(name + " " + method + " " + command);
        if (method != "HEAD" && (row.Methods & MethodBit(method)) != 0) continue;
        std::vector<std::string> params = {"id=1", own};
        if (row.Effect == kChangesOnAction) params.push_back("a=start");
        const std::string before = State();
        const TAnswer answer = Run(make, row, command, params, method);
        EXPECT_EQ(answer.code, 2) << answer.error;
        EXPECT_EQ(answer.status, htMethodNotAllowed) << answer.error;
        EXPECT_EQ(answer.error, "Method not allowed: " + method + " " + command);
        EXPECT_EQ(State(), before);
        ++refused;
      }
    }
  }
  EXPECT_GT(refused, 0);
  ExpectCommands(otherMethods, {}, "The page commands that take a method no link or form sends");
}

}  // namespace
