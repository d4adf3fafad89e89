// The administration pages of the real server: the disk figures checked
// with df, the backup downloaded with curl and checked with xmllint and
// against the database, restored into a fresh database by upload, a client
// update upload and the restart through the service loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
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
  // administration right and a role whose texts need escaping, a blob of
  // every byte value, and an unused storage row on another volume than the
  // server's folder.
  void PlaceUsers() {
    auto db = NewDatabase();
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"}, {"p.dcm100010 like 'A%'"});
    servertest::AddWebUser(*db, "plain", {"web_access"});
    auto role = db->NewDataset("roles");
    role->FindItem("name")->SetAsString("A \"role\" <&> = caf\xC3\xA9");
    role->FindItem("description")->SetAsString("");
    EXPECT_TRUE(db->InsertDataset("roles", *role));
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    auto data = db->NewDataset("userdata");
    data->FindItem("module")->SetAsString("test");
    data->FindItem("name")->SetAsString("bytes");
    data->FindItem("data")->SetAsString(bytes);
    EXPECT_TRUE(db->InsertDataset("userdata", *data));
    auto storage = db->NewDataset("filestorpath");
    storage->FindItem("name")->SetAsString("Unused");
    storage->FindItem("path")->SetAsString(kOtherVolume);
    storage->FindItem("pathid")->SetAsString("0009");
    storage->FindItem("storagetype")->SetAsString("off");
    EXPECT_TRUE(db->InsertDataset("filestorpath", *storage));
    db->SetConnected(false);
  }

  // Another file system than the temporary folders, for a volume of its own.
  static constexpr const char* kOtherVolume = "/dev/shm/";

  // df's available and total bytes of the volume holding `path`.
  static std::pair<std::int64_t, std::int64_t> Df(const std::string& path) {
    const TRun df = Shell("df -B1 --output=avail,size '" + path + "'");
    std::istringstream lines(df.output);
    std::string header;
    std::getline(lines, header);
    std::int64_t avail = -1;
    std::int64_t size = -1;
    lines >> avail >> size;
    EXPECT_EQ(df.status, 0) << df.output;
    return {avail, size};
  }

  // The page's whole gigabytes: digits with the session's separators.
  static std::int64_t Gigabytes(const std::string& text) {
    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits += c;
    return digits.empty() ? -1 : std::stoll(digits);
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

  // The status page has one entry per storage row and one for the
  // database folder, each with df's free and total space in whole GB.
  servertest::TWebAnswer status = Get("admin", "/admin/info");
  EXPECT_TRUE(status.Has("DB storage: <b>" + data_.substr(0, data_.size() - 1) + "</b>")) << status.body;
  EXPECT_TRUE(status.Has("Number of cached DICOM context groups"));
  const std::regex entry(
      "(?:Path|DB storage): <b>([^<]*)</b> <br />Free space: <b>([^<]*) GB</b>, Total space: <b>([^<]*) "
      "GB</b>");
  std::vector<std::string> paths;
  for (std::sregex_iterator it(status.body.begin(), status.body.end(), entry), end; it != end; ++it) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    paths.push_back(path);
    const auto [avail, size] = Df(path);
    EXPECT_LE(std::abs(static_cast<double>(Gigabytes((*it)[2])) - static_cast<double>(avail) / 1e9), 1.0);
    EXPECT_LE(std::abs(static_cast<double>(Gigabytes((*it)[3])) - static_cast<double>(size) / 1e9), 1.0);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{kOtherVolume, dir_.Path() + "storage/",
                                             data_.substr(0, data_.size() - 1)}))
      << status.body;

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

  // Every value of the backup, decoded as quoted-printable by Python's own
  // codec, equals the database's, with each column type present.
  const std::string first = dir_.Path() + "first.vav";
  std::filesystem::rename(data_ + "rorivavore.vav", first);
  const std::string compare = "python3 " + std::string(VR_TEST_SOURCE_DIR) + "/backup_matches_database.py ";
  const TRun values = Shell(compare + backup + " " + first + " " + dir_.Path() + " 2>&1");
  EXPECT_EQ(values.status, 0) << values.output;
  for (const char* kind : {"BLOB=", "INTEGER=", "TIMESTAMP=", "VARCHAR="})
    EXPECT_NE(values.output.find(kind), std::string::npos) << kind << values.output;

  // A second server on a fresh database takes the backup.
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

  // Every restored table has the first server's rows, value by value (an
  // empty text may come back as NULL); no deletion records.
  const TRun restored = Shell(compare + "--databases " + backup + " " + first + " " + data_ +
                              "rorivavore.vav " + dir_.Path() + " 2>&1");
  EXPECT_EQ(restored.status, 0) << restored.output;
  EXPECT_NE(restored.output.find("compared 15 tables"), std::string::npos) << restored.output;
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
