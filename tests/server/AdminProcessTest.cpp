// The administration pages of the real server: the backup downloaded with
// curl and checked with xmllint, restored into a fresh database by upload,
// a client update upload and the restart through the service loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"
#include "web/framework/Http.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;

class AdminProcess : public servertest::TWebInstanceProcess {
 protected:
  // The server's database with an administrator, a user without the
  // administration right and a role whose texts need escaping.
  void PlaceUsers() {
    auto db = NewDatabase();
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
    servertest::AddWebUser(*db, "plain", {"web_access"});
    auto role = db->NewDataset("roles");
    role->FindItem("name")->SetAsString("A \"role\" <&> = caf\xC3\xA9");
    role->FindItem("description")->SetAsString("");
    EXPECT_TRUE(db->InsertDataset("roles", *role));
    db->SetConnected(false);
  }

  // curl with the user's cookie jar posting `file` as "updatefile" under
  // the name `name`; answers the redirect's message.
  std::string Upload(const std::string& user, const std::string& path, const std::string& file,
                     const std::string& name) {
    // With the token of the upload forms, as the browser sends them.
    const std::string token = servertest::PageToken(Get(user, "/admin/update").body);
    const TRun run =
        Shell("curl -s -o /dev/null -b " + Jar(user) + " -w '%{redirect_url}' -F 'token=" + token +
              "' -F 'updatefile=@" + file + ";filename=" + name + "' '" + base_ + path + "'");
    return Message(run.output);
  }

  // The message of a redirect to the welcome page, percent-decoded.
  static std::string Message(const std::string& redirect) {
    const std::size_t at = redirect.find("?message=");
    if (at == std::string::npos) return "<no message in " + redirect + ">";
    std::string raw = redirect.substr(at + 9);
    raw = raw.substr(0, raw.find('&'));
    return PercentDecode(raw);
  }

  // isql's table with NULL shown as an empty text: the restore gives
  // empty texts back as NULL.
  static std::string EmptyAsNull(std::string output) {
    for (std::size_t at = output.find("<null>"); at != std::string::npos; at = output.find("<null>", at))
      output.replace(at, 6, "      ");
    return output;
  }

  TRun Isql(const std::string& database, const std::string& statements) {
    return servertest::IsqlOnDatabase(dir_.Path(), database, statements);
  }
};

TEST_F(AdminProcess, BackupRestoreUpdateAndRestartOverHttp) {
  MakeWebFolder();
  WriteWebConfig(" LoginLayout=\"layouts/white/\"", " AETitle2=\"FIRST\"");
  PlaceUsers();
  Start();
  ASSERT_EQ(SignIn("admin"), "303");
  ASSERT_EQ(SignIn("plain"), "303");

  // The welcome page and a user without the right.
  servertest::TWebAnswer welcome = Get("admin", "/admin?message=%3Cscript%3Ex%3C/script%3E");
  EXPECT_EQ(welcome.code, 200);
  EXPECT_TRUE(welcome.Has("OS / CPU: <b>Linux, x86_64</b>.")) << welcome.body;
  EXPECT_TRUE(welcome.Has("&lt;script&gt;x&lt;/script&gt;"));
  EXPECT_FALSE(welcome.Has("<script>x"));
  servertest::TWebAnswer refused = Get("plain", "/admin/settings");
  EXPECT_EQ(refused.code, 404);
  EXPECT_TRUE(refused.Has("Function not found: settings")) << refused.body;

  // The status page has the database folder's volume.
  servertest::TWebAnswer status = Get("admin", "/admin/info");
  EXPECT_TRUE(status.Has("DB storage: <b>")) << status.body;
  EXPECT_TRUE(status.Has("Number of cached DICOM context groups"));

  // The backup is well-formed and holds the standard tables.
  const std::string backup = dir_.Path() + "x.bak";
  const TRun download = Shell("curl -s -o " + backup + " -w '%{http_code}' -b " + Jar("admin") + " " + base_ +
                              "/admin/downloadbackup");
  ASSERT_EQ(download.output, "200");
  const TRun lint = Shell("xmllint --noout " + backup);
  EXPECT_EQ(lint.status, 0) << lint.output;
  const TRun tables = Shell("xmllint --xpath 'count(/CONFIG/DBTables/*)' " + backup);
  EXPECT_EQ(tables.output.substr(0, tables.output.find_last_not_of("\n") + 1), "15") << tables.output;

  // A client update lands in the update folder by its bare name.
  std::filesystem::create_directories(data_ + "updates/deb/old");
  testsupport::WriteFile(dir_.Path() + "pkg.deb", "package");
  EXPECT_EQ(Upload("admin", "/admin/uploadupdate", dir_.Path() + "pkg.deb", "..\\\\..\\\\y.deb"),
            "Update is pending. Please wait up to 90 seconds.");
  EXPECT_EQ(ReadFile(data_ + "updates/deb/old/y.deb"), "package");
  EXPECT_EQ(Upload("admin", "/admin/uploadupdate", dir_.Path() + "pkg.deb", "x.zip"),
            "Update file seams to be not a deb archiv.");

  // The restart goes through the service loop, and the server answers
  // again afterwards.
  const std::size_t reloads = servertest::Count(Log(), "Reload settings.");
  servertest::TWebAnswer restart =
      Get("admin", "/admin/restart?token=" + servertest::PageToken(Get("admin", "/admin/update").body));
  EXPECT_NE(restart.redirect.find("/admin?message="), std::string::npos) << restart.redirect;
  EXPECT_EQ(restart.redirect.substr(restart.redirect.size() - 4), "&r=t");
  EXPECT_TRUE(WaitForLog("Reload settings.", reloads + 1, std::chrono::seconds(2))) << Log();
  EXPECT_TRUE(WaitForLog("Server successfully activated.", starts_ + 1)) << Log();
  ASSERT_TRUE(testsupport::WaitForListener(webPort_));
  EXPECT_EQ(Get("admin", "/admin").code, 200);
  Stop();

  // A second server on a fresh database takes the backup.
  const std::string first = dir_.Path() + "first.vav";
  std::filesystem::rename(data_ + "rorivavore.vav", first);
  WriteWebConfig(" LoginLayout=\"layouts/white/\"", " AETitle2=\"SECOND\"");
  PlaceUsers();
  Start();
  ASSERT_EQ(SignIn("admin"), "303");
  testsupport::WriteFile(dir_.Path() + "bad.bak", "no backup");
  const std::string refusedText = Upload("admin", "/admin/uploadconfig", dir_.Path() + "bad.bak", "bad.bak");
  EXPECT_EQ(refusedText.rfind("Unable to read configuration file. Message: ", 0), 0u) << refusedText;
  const std::size_t before = servertest::Count(Log(), "Reload settings.");
  EXPECT_EQ(Upload("admin", "/admin/uploadconfig", backup, "x.bak"), "The configuration has been updated.");
  EXPECT_TRUE(WaitForLog("Reload settings.", before + 1, std::chrono::seconds(2))) << Log();
  EXPECT_TRUE(WaitForLog("Server successfully activated.", starts_ + 1)) << Log();
  Stop();

  // Every restored table has the first server's rows; no deletion records.
  for (const char* table : {"USERS", "ROLES", "RIGHTS", "RELROLESRIGHTS", "USERSETTINGS", "FILESTORPATH"}) {
    SCOPED_TRACE(table);
    const std::string select = std::string("select * from ") + table + " order by id;";
    const TRun a = Isql(first, select);
    const TRun b = Isql(data_ + "rorivavore.vav", select);
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_EQ(EmptyAsNull(a.output), EmptyAsNull(b.output));
  }
  const TRun tombstones = Isql(data_ + "rorivavore.vav", "select 'N=' || count(*) from sys_rep_delete;");
  EXPECT_EQ(servertest::Tagged(tombstones.output, "N"), std::vector<std::string>{"0"}) << tombstones.output;
  const TRun empty =
      Isql(data_ + "rorivavore.vav",
           "select 'D=' || coalesce(description, 'null') from roles where name starting 'A \"role\"';");
  EXPECT_EQ(servertest::Tagged(empty.output, "D"), std::vector<std::string>{"null"}) << empty.output;
  // The configuration came along, the data folder stayed.
  const std::string config = ReadFile(dir_.Path() + "server.cfg");
  EXPECT_NE(config.find("AETitle2=\"FIRST\""), std::string::npos) << config;
  EXPECT_NE(config.find("DataDir=\"" + data_ + "\""), std::string::npos) << config;
}

}  // namespace
