// The web settings pages of the real server, driven with curl and cookie
// jars: a personal save of the query form, the same post by a party
// without the right, a save of the default page, and a viewer annotation
// set that the REST annotations then show; the rows read with isql-fb
// after the server stopped.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::TRun;

class WebSettingsProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (testsupport::Shell("which storescu isql-fb curl dump2dcm").status != 0)
      VR_TOOL_MISSING("DCMTK, isql-fb or curl is missing");
  }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string AnnotationPost(const std::string& set, const std::string& topLeft) {
  std::string body = "modality=" + set;
  for (const char* corner : {"tl", "tr", "bl", "br"}) {
    for (int n = 0; n < 5; ++n) {
      const std::string place = std::string(corner) + "." + std::to_string(n);
      body += "&viewer.anno.pos." + place + "=" + (place == "tl.0" ? topLeft : std::string());
    }
  }
  return body;
}

TEST_F(WebSettingsProcess, PersonalAndDefaultSavesAndAnAnnotationSetOverHttp) {
  MakeWebFolder();
  WriteWebConfig();
  std::string editor;
  {
    auto db = NewDatabase();
    AddModality(*db);
    editor = servertest::AddWebUser(*db, "editor", {"web_access", "web_overridedefaults", "pacs_fullread"});
    const std::string plain = servertest::AddWebUser(*db, "plain", {"web_access"});
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
    ASSERT_TRUE(db->AddUserSetting(editor, "pacs", "orderresult", "patname"));
    ASSERT_TRUE(db->AddUserSetting(editor, "pacs", "queryresultformat", "expanded"));
    db->SetConnected(false);
  }
  Start();
  for (const char* user : {"editor", "plain", "admin"}) ASSERT_EQ(SignIn(user), "303") << user;

  // The query form, then its post: one row unchanged, one deleted, one
  // added, and a ticked preview box posted after its empty hidden field.
  // The saves carry the token of their form.
  const servertest::TWebAnswer queryForm = Get("editor", "/account/websettings/pacsquery/");
  EXPECT_EQ(queryForm.code, 200);
  const std::string editorToken = "&token=" + servertest::PageToken(queryForm.body);
  servertest::TWebAnswer global = Get("editor", "/account/websettings/");
  EXPECT_TRUE(global.Has("<option value=\"layouts/white/\">white</option>")) << global.body;
  EXPECT_TRUE(global.Has("/account/websettings/globaltemplates/")) << global.body;
  servertest::TWebAnswer saved =
      Post("editor", "/account/websettings/pacsquery/addsettings",
           "backurl=&pacs.orderresult=patname&pacs.queryresultformat=&pacs.defaultquery=none" + editorToken);
  EXPECT_EQ(saved.code, 303);
  EXPECT_EQ(saved.redirect, base_ + "/account/websettings/pacsquery/?message=Settings%20saved.");
  // Each form saves its own keys: the preview box on the viewer's form.
  servertest::TWebAnswer preview =
      Post("editor", "/account/websettings/pacsviewercommon/addsettings",
           "backurl=&viewer.modalityinstancepreview.CT=&viewer.modalityinstancepreview.CT=t" + editorToken);
  EXPECT_EQ(preview.redirect, base_ + "/account/websettings/pacsviewercommon/?message=Settings%20saved.");
  // A key of another form stores nothing.
  servertest::TWebAnswer elsewhereKey =
      Post("editor", "/account/websettings/pacsquery/addsettings",
           "pacs.orderresult=studydateasc&global.help=window" + editorToken);
  EXPECT_EQ(elsewhereKey.code, 200);
  EXPECT_TRUE(elsewhereKey.Has("global.help")) << elsewhereKey.body;
  // A party without the right reaches no settings page and writes nothing.
  servertest::TWebAnswer refused =
      Post("plain", "/account/websettings/pacsquery/addsettings", "pacs.defaultquery=plain");
  EXPECT_EQ(refused.redirect.find("Settings%20saved."), std::string::npos) << refused.redirect;
  EXPECT_FALSE(refused.Has("Settings saved.")) << refused.body;
  EXPECT_EQ(refused.code, 404) << refused.body;
  // The default page, under the administration tree.
  servertest::TWebAnswer defaults =
      Post("admin", "/admin/defaultwebsettings/global/addsettings",
           "global.help=window&token=" +
               servertest::PageToken(Get("admin", "/admin/defaultwebsettings/global/").body));
  EXPECT_EQ(defaults.redirect, base_ + "/admin/defaultwebsettings/global/?message=Settings%20saved.");
  // A layout the list does not offer, or a key no form shows, stores
  // nothing: the form comes back naming the field.
  for (const char* forged : {"global.layout=../../../../etc", "module.name=x"}) {
    servertest::TWebAnswer refusedLayout =
        Post("admin", "/admin/defaultwebsettings/global/addsettings",
             std::string(forged) + "&global.help=embedded&token=" +
                 servertest::PageToken(Get("admin", "/admin/defaultwebsettings/global/").body));
    EXPECT_EQ(refusedLayout.code, 200) << forged << ": " << refusedLayout.redirect;
    EXPECT_TRUE(refusedLayout.Has("alert alert-danger")) << refusedLayout.body;
    EXPECT_TRUE(refusedLayout.Has(std::string(forged).substr(0, std::string(forged).find('='))))
        << refusedLayout.body;
    EXPECT_FALSE(refusedLayout.Has("Settings saved.")) << forged;
  }
  // The default page refuses parties that are no administrators, even one
  // holding the right to its own settings: nothing is written, and nothing
  // says it was (the rows are read after the stop). The administration
  // tree does not answer them at all.
  for (const char* user : {"editor", "plain"}) {
    servertest::TWebAnswer notAdmin =
        Post(user, "/admin/defaultwebsettings/global/addsettings", "global.layout=layouts/refused/");
    EXPECT_EQ(notAdmin.code, 404) << user << ": " << notAdmin.redirect;
    EXPECT_EQ(notAdmin.redirect.find("Settings%20saved."), std::string::npos) << user;
    EXPECT_FALSE(notAdmin.Has("Settings saved.")) << user;
  }
  // A redirect elsewhere is not followed.
  servertest::TWebAnswer elsewhere = Post("editor", "/account/websettings/addsettings",
                                          "backurl=//other.example/x&global.help=embedded" + editorToken);
  EXPECT_EQ(elsewhere.redirect, base_ + "/account/websettings/?message=Settings%20saved.");

  // An annotation set for CT, which the viewer annotations then show.
  const std::string file =
      servertest::WriteCTObject(dir_.Path() + "in/", "1", "1.2.826.0.1.3680043.2.1125.57.2");
  TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {file});
  ASSERT_EQ(store.status, 0) << store.output;
  // The annotation form (about 20 selects over the whole dictionary) comes
  // gzipped to a client that accepts it, and whole to one that does not.
  const std::string annoPath = "/account/websettings/editpacsvieweranno/?id=CT";
  const servertest::TWebAnswer annoForm = Get("editor", annoPath);
  EXPECT_EQ(annoForm.code, 200);
  EXPECT_EQ(Lower(annoForm.headers).find("content-encoding"), std::string::npos) << annoForm.headers;
  {
    const std::string packed = dir_.Path() + "anno.gz";
    const std::string headers = dir_.Path() + "anno-headers";
    const TRun gz = testsupport::Shell("curl -s -g -b " + Jar("editor") + " -H 'Accept-Encoding: gzip' -D " +
                                       headers + " -o " + packed + " '" + base_ + annoPath + "'");
    ASSERT_EQ(gz.status, 0) << gz.output;
    EXPECT_NE(Lower(testsupport::ReadFile(headers)).find("content-encoding: gzip"), std::string::npos)
        << testsupport::ReadFile(headers);
    const TRun unpacked = testsupport::Shell("gzip -dc " + packed);
    ASSERT_EQ(unpacked.status, 0) << "not gzip";
    EXPECT_EQ(unpacked.output.size(), annoForm.body.size());
    EXPECT_EQ(Count(unpacked.output, "<select"), Count(annoForm.body, "<select"));
    EXPECT_GE(Count(annoForm.body, "<select"), 20);
    EXPECT_LT(testsupport::ReadFile(packed).size() * 4, annoForm.body.size());
  }
  servertest::TWebAnswer anno = Post("editor", "/account/websettings/editpacsvieweranno/insertpacsvieweranno",
                                     AnnotationPost("CT", "00100020") + editorToken);
  EXPECT_EQ(anno.redirect, base_ + "/account/websettings/pacsviewerannotation/?message=Settings%20saved.");
  ASSERT_TRUE(RestLogin("editor"));
  servertest::TWebAnswer shown = RestGet("editor", "json/pacs/annotations/" + servertest::ObjectUID("1"));
  EXPECT_EQ(shown.code, 200);
  EXPECT_NE(shown.body.find("\"tl.0\":\"Patient ID: E2E\""), std::string::npos) << shown.body;
  Stop();
  TRun rows = Sql(
      "select 'ROW=' || module || '.' || name || '=' || setting from usersettings where userid = '" + editor +
      "' order by module, name;\n"
      "select 'DEFAULT=' || module || '.' || name || '=' || setting from usersettings where "
      "userid is null and module = 'global';\n"
      "select 'PLAIN=' || count(*) from usersettings where setting = 'plain';");
  EXPECT_EQ(
      servertest::Tagged(rows.output, "ROW"),
      (std::vector<std::string>{"global.help=embedded", "pacs.defaultquery=none", "pacs.orderresult=patname",
                                "viewer.anno.CT.pos.tl.0=00100020", "viewer.modalityinstancepreview.CT=t"}))
      << rows.output;
  EXPECT_EQ(servertest::Tagged(rows.output, "DEFAULT"), std::vector<std::string>{"global.help=window"});
  EXPECT_EQ(servertest::Tagged(rows.output, "PLAIN"), std::vector<std::string>{"0"});

  // All places on "Default" remove the set again.
  Start();
  ASSERT_EQ(SignIn("editor"), "303");
  Post("editor", "/account/websettings/editpacsvieweranno/insertpacsvieweranno",
       AnnotationPost("CT", "") + "&token=" +
           servertest::PageToken(Get("editor", "/account/websettings/editpacsvieweranno/?id=CT").body));
  Stop();
  rows = Sql("select 'ANNO=' || count(*) from usersettings where userid = '" + editor +
             "' and name starting with 'anno.';");
  EXPECT_EQ(servertest::Tagged(rows.output, "ANNO"), std::vector<std::string>{"0"}) << rows.output;
}

}  // namespace
