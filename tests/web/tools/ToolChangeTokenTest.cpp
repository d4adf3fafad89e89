// The tool commands that save, delete, upload or restart need the session's
// confirmation token: a link or form on another site rides on the
// administrator's cookie but cannot know it. Without the token or with
// another session's, the answer is 403, nothing changes and the log names
// the refused command; the token of the page's own link or form does the
// change.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Paths.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kRefusal = "The confirmation is missing or has expired.";

// A file sent with a form; Request turns it into a parameter item whose data is a stream.
struct TUpload {
  std::string field;
  std::string fileName;
  std::string content;
};

// The first token of a link ("token=…") or hidden form field on the page;
// "" without one.
std::string PageToken(const std::string& html) {
  // Matches token=0AF3 in a link, or the name, type and value attributes of a hidden field in just
  // that order. The outer group does not capture, so the digits are match[1] in both cases.
  static const std::regex kToken("token(?:=|\" type=\"hidden\" value=\")([0-9A-F]+)");
  std::smatch match;
  return std::regex_search(html, match, kToken) ? match[1].str() : std::string();
}

// Sets up something to change for each tool page: a certificate, a German catalogue, context
// groups and a storage folder. Request sends one command to a fresh page object, State turns what
// the commands may change into one text, and comparing two such texts shows whether a command took
// effect.
class ToolChangeTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    toolstest::CreateToolRegistries();
    CreateGlobalSettings("");
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() {
    // Torn down in the reverse order of their creation.
    DestroyDicomContentMappingResource();
    DestroyGlobalSettings();
    toolstest::DestroyToolRegistries();
  }

  ToolChangeTokenTest() : session_(toolstest::AdminSession(db_.DB())) {
    // Has to come before the certificate folder is asked for, so that the folder lies inside the
    // temporary directory and not in the real application data.
    platform::SetCommonAppDataDir(dir_.Path() + "appdata/");
    certs_ = GetAppDataCertsDir();
    fs::create_directories(certs_);
    // The delete command names this file as id=old, without the extension. It is only listed and
    // removed here, so it needs no real certificate in it.
    WriteFile(certs_ + "old.cert", "not a certificate");
    fs::create_directories(Languages() + "de");
    // One translated entry, Mailbox to Postfach, gives the editor's multiple save a text to
    // replace.
    WriteFile(Languages() + "de/de.po",
              "msgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n"
              "msgid \"Mailbox\"\r\nmsgstr \"Postfach\"\r\n\r\n");
    WriteFile(Languages() + "list", "<languages><de><en>German</en><de>Deutsch</de></de></languages>");
    CreateTranslator();
    // The folder has to be set before the languages are loaded, since the files just written are
    // to be read from it.
    Translator().SetLanguagesDir(Languages());
    Translator().LoadLanguages();
    // The storage form refuses a directory that does not exist, so the one used by the
    // insertstorage case is made here.
    fs::create_directories(dir_.Path() + "store");
  }

  // The saves are made here and not in the constructor because a googletest ASSERT returns from
  // its function, which a constructor does not allow.
  void SetUp() override {
    // Rows for the deletes, saved with the token: an empty group, and a
    // group with one item and one map.
    const std::string token = toolstest::TokenParam(session_);
    // The first entry of a row is the command and the rest are its values. Group 9 stays empty for
    // the group delete, while 4031 gets the item and the map that the other deletes use.
    const std::vector<std::vector<std::string>> saves = {
        {"insertgroup", "groupid=9", "groupname=Empty"},
        {"insertgroup", "groupid=4031", "groupname=Chest"},
        {"insert", "groupid=4031", "groupname=Chest", "codingschemedesignator=SRT", "codevalue=T-D3000",
         "codemeaning=Chest"},
        {"insertgroupmap", "groupid=4031", "groupname=Chest", "tag_direct=0008103E", "tag_select=-1"}};
    for (const auto& save : saves) {
      std::vector<std::string> params(save.begin() + 1, save.end());
      params.push_back(token);
      // A save that succeeds answers with a redirect, so an empty one means that the rows needed
      // later are not there.
      ASSERT_FALSE(Request("/contextgroups/" + save[0], params).redirect.empty()) << save[0];
    }
  }
  // The translator and the data directory are global, so both are given back before the temporary
  // folder goes away.
  ~ToolChangeTokenTest() override {
    DestroyTranslator();
    platform::SetCommonAppDataDir("");
  }

  // The log lines that name the refused command ("page/command").
  static std::size_t RefusalLines(const std::string& path) {
    std::vector<std::string> lines;
    // The log is global and keeps the lines of earlier requests, so callers compare with a count
    // taken before and not with a fixed number.
    GlobalLog().GetNonDebugLines(lines);
    // Cuts the leading slash, so "/storage/restart" is looked for as "storage/restart". The
    // closing quote keeps "contextgroups/insert" from matching a line about
    // "contextgroups/insertgroup".
    const std::string named = "Refused \"" + path.substr(1) + "\" without a valid confirmation token";
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(named) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string Languages() const { return dir_.Path() + "languages/"; }

  toolstest::TAnswer Request(const std::string& path, const std::vector<std::string>& params,
                             const std::vector<TUpload>& uploads = {}) {
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    for (const TUpload& u : uploads) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Name = u.field;
      item->FileName = u.fileName;
      item->Data = std::make_unique<THugeStream>();
      item->Data->Write(u.content.data(), u.content.size());
      // Writing leaves the position at the end of the stream; without going back the page would
      // read no content.
      item->Data->SetPosition(0);
      requestParams.AddItem(std::move(item));
    }
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    // The page gets the addresses of the local parameters and headers, so these have to live until
    // HandleRequest is done. What the tests need is copied into the answer before they go.
    TToolsHtmlObject page(nullptr);
    page.OwnRequest().DB = &db_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "POST";
    page.Path = path;
    // Counts the restarts asked for instead of doing one. As State includes the count, a restart
    // command shows up as a change like any other.
    page.OwnRequest().OnReload = [this](THtmlObject*, int) { ++reloads_; };
    toolstest::TAnswer answer;
    answer.code = page.HandleRequest(nullptr);
    answer.text = page.Answer().Text;
    answer.error = page.Answer().ErrorMessage;
    // The address is taken over only for an answer of kind 2, so an empty string tells the tests
    // that no redirect was given.
    answer.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    answer.status = page.Answer().Status;
    return answer;
  }

  // What the commands may change: the certificate folder, the rows of the
  // edited tables, the German catalogue and the restarts asked for.
  std::string State() const {
    std::string state;
    for (const auto& entry : fs::directory_iterator(certs_)) state += entry.path().filename().string() + ";";
    // Each query is sorted, so two calls without a change in between give the same text and a
    // difference means changed data.
    for (const char* sql : {"select groupid, groupname from contextgroup order by 1",
                            "select groupid, codevalue from contextgroupitem order by 1, 2",
                            "select groupid, tag from contextgroupmap order by 1, 2",
                            "select name, path, storagetype from filestorpath order by 1",
                            "select module, name, cast(data as varchar(2000)) from userdata order by 1"}) {
      for (const auto& row : db_.Query(sql))
        for (const std::string& value : row) state += value + ";";
      state += "\n";
    }
    return state + ReadFile(Languages() + "de/de.po") + "\nreloads " + std::to_string(reloads_);
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  std::string certs_;
  int reloads_ = 0;
};

// Each case is tried three times: with an empty token, with another session's, and with the one
// read from the page that offers the command. The first two must leave State as it was and the
// third must change it.
TEST_F(ToolChangeTokenTest, ChangingCommandsNeedTheTokenOfTheirOwnLinkOrForm) {
  struct TCase {
    // The page that shows the link or form, and its request values.
    std::string showPath;
    std::vector<std::string> showParams;
    // The command and its request values without a token.
    std::string path;
    std::vector<std::string> params;
    // Files sent with the command; empty for the commands that take plain values.
    std::vector<TUpload> uploads;
  };
  const std::string store = dir_.Path() + "store/";
  const std::string group = "id=" + db_.QueryValue("select id from contextgroup where groupid = 9");
  // SetUp saved one item and one map, so these queries need no condition. The ids have to be read
  // before the cases run, because some of them add further rows.
  const std::string item = "id=" + db_.QueryValue("select id from contextgroupitem");
  const std::string map = "id=" + db_.QueryValue("select id from contextgroupmap");
  // The language editor's field names carry the source text in hex, after the prefix "lang.".
  const std::string hex = StrToHexStr("Mailbox");
  // The cases run in this order on the same data. The item and the map that get deleted are those
  // saved in SetUp, not the ones added by the cases before them, and the tag map upload follows
  // the list upload that brings in group 4032.
  const TCase cases[] = {
      {"/ceritficates/showupload", {}, "/ceritficates/upload", {}, {{"cert", "new.pem", "x"}}},
      {"/ceritficates/selfsigned",
       {},
       "/ceritficates/createselfsigned",
       {"countryName=DE", "stateName=Bavaria", "localityName=City", "organizationName=Org",
        "organizationUnit=IT", "commonName=host.example", "certName=made"},
       {}},
      {"/ceritficates/askdelcert", {"id=old"}, "/ceritficates/realdelcert", {"id=old"}, {}},
      {"/ceritficates", {"u=t"}, "/ceritficates/restart", {}, {}},
      {"/contextgroups/addgroup", {}, "/contextgroups/insertgroup", {"groupid=12", "groupname=New"}, {}},
      {"/contextgroups/delgroup", {group}, "/contextgroups/realdelgroup", {group}, {}},
      {"/contextgroups/addgroupitem",
       {"groupid=4031", "groupname=Chest"},
       "/contextgroups/insert",
       {"groupid=4031", "groupname=Chest", "codingschemedesignator=SRT", "codevalue=T-D4000",
        "codemeaning=Abdomen"},
       {}},
      {"/contextgroups/del", {item, "groupid=4031"}, "/contextgroups/realdel", {item, "groupid=4031"}, {}},
      {"/contextgroups/addgroupmap",
       {"groupid=4031", "groupname=Chest"},
       "/contextgroups/insertgroupmap",
       {"groupid=4031", "groupname=Chest", "tag_direct=00100010", "tag_select=-1"},
       {}},
      {"/contextgroups/delgroupmap",
       {map, "groupid=4031"},
       "/contextgroups/realdelgroupmap",
       {map, "groupid=4031"},
       {}},
      {"/contextgroups/upload",
       {},
       "/contextgroups/update",
       {},
       {{"file", "list.csv", "\"Head group\";4032;SRT;;T-D1000;Head;;\n"}}},
      {"/contextgroups/uploadtagmap",
       {},
       "/contextgroups/updatetagmap",
       {},
       {{"file", "list.csv", "4032;00081030\n"}}},
      {"/langedit/edit",
       {"id=de", "fl=M"},
       "/langedit/insertmulti",
       {"id=de", "lang." + hex + "=Briefkasten"},
       {}},
      {"/langedit/translate",
       {"lang=de", "t=" + StrToHexStr("Brand new")},
       "/langedit/insert",
       {"lang=de", "t=Brand new", "trans=Ganz neu"},
       {}},
      {"/storage/addstorage",
       {},
       "/storage/insertstorage",
       {"name=Main", "path=" + store, "storagetype=off"},
       {}},
      {"/storage", {"restart=t"}, "/storage/restart", {}, {}},
      {"/worklistmappingrule",
       {},
       "/worklistmappingrule/insert",
       {"id=", R"j(rule={"mapping":[{"mapper":"patid"}]})j"},
       {}},
      {"/worklistmappingrule", {"restart=t"}, "/worklistmappingrule/restart", {}, {}},
  };
  const std::string own = SessionConfirmToken(session_.SessionID);
  // A well-formed token made for a different session id, so it is refused for its owner and not
  // for its shape.
  const std::string foreign = SessionConfirmToken("ANOTHERSESSION01");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken anew for each case, since the case before has changed the data.
    const std::string before = State();
    std::size_t logged = RefusalLines(c.path);
    // The missing token is sent as an empty value, "token=".
    for (const std::string& token : {std::string(), foreign}) {
      std::vector<std::string> params = c.params;
      params.push_back("token=" + token);
      const toolstest::TAnswer refused = Request(c.path, params, c.uploads);
      EXPECT_EQ(refused.status, htForbidden);
      EXPECT_NE(refused.text.find(kRefusal), std::string::npos) << refused.text << refused.error;
      EXPECT_EQ(State(), before);
      // The expected count goes up by one with each attempt, so a refusal has to log exactly one
      // line.
      EXPECT_EQ(RefusalLines(c.path), ++logged);
    }
    const toolstest::TAnswer shown = Request(c.showPath, c.showParams);
    const std::string token = PageToken(shown.text);
    // Ends the whole test if the page shows no token or a wrong one, as the command below could
    // not be judged then.
    ASSERT_EQ(token, own) << shown.text << shown.error;
    std::vector<std::string> params = c.params;
    params.push_back("token=" + token);
    const toolstest::TAnswer done = Request(c.path, params, c.uploads);
    EXPECT_NE(done.status, htForbidden);
    // Shows that the values sent are good and would have changed something, so the unchanged state
    // above was due to the token. A restart changes only the last part of the text, for example
    // from "reloads 0" to "reloads 1".
    EXPECT_NE(State(), before) << done.text << done.error << done.redirect;
  }
}

}  // namespace
