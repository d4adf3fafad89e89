// The server settings page in process over the process-wide configuration
// store bound to a file in a temporary folder: the saves' checks and stored
// values, passwords, instance numbering and deletion, the overview and the
// forms' drop-downs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "AdminTestSupport.h"
#include "host/Config.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/RoutingAdminHtmlObject.h"
#include "web/admin/SettingsAdminHtmlObject.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/admin/WebSettingsHtmlObject.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"

namespace {

using TFields = std::map<std::string, std::string>;

// Returns the searched text itself on a hit, so a check compares the result with that same text;
// on a miss the returned string carries the whole page, which puts the page into the failure
// output.
std::string Contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos ? what : "<missing " + what + "> in " + text;
}

using admintest::Count;
using admintest::ErrorBox;

/// The settings page over a process-wide store bound to server.cfg in a
/// temporary folder (absent at start: a fresh configuration), with an
/// administrator whose decimal separator a case may change.
class SettingsPageTest : public ::testing::Test {
 protected:
  // The store is process-wide, so the one an earlier test left is destroyed before a new one is
  // bound to this test's file. The path is built by plain concatenation, which relies on
  // dir_.Path() ending in a separator.
  SettingsPageTest() {
    file_ = dir_.Path() + "server.cfg";
    DestroyGlobalSettings();
    CreateGlobalSettings(file_);
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.Rights = {"web_access", "admin_isadmin"};
    session_.SessionID = "S-settings";
    // Both certificate folders exist but stay empty until a case writes into them; Run hands them
    // to the page.
    std::filesystem::create_directories(dir_.Path() + "appcerts");
    std::filesystem::create_directories(dir_.Path() + "execerts");
  }
  // The page goes first, while the store it worked on still exists. A store with an empty file
  // name then replaces the bound one, so tests that run later in the process find a store that no
  // longer points into this folder.
  ~SettingsPageTest() override {
    page_.reset();
    DestroyGlobalSettings();
    CreateGlobalSettings("");
  }

  // Runs `command` with the fields as request parameters and, unless they
  // name one, the session's token as the page's forms and links carry it;
  // answers the dispatcher's code.
  int Run(const std::string& command, const TFields& fields = {}) {
    // The parameter list is a member reused by each run, so without clearing it the fields of the
    // previous request would still be there.
    params_.Clear();
    for (const auto& [name, value] : fields) params_.Add(name + "=" + value);
    // A token that is present but empty counts as named: {"token", ""} is sent as it stands, which
    // is how the cases further down post a request without a valid token.
    if (fields.count("token") == 0) params_.Add("token=" + SessionConfirmToken(session_.SessionID));
    // Each run gets a new page, so only the store, the session and the files carry over from one
    // request to the next. The previous answer is gone with its page; a case that needs it longer
    // has to copy the text first.
    page_ = std::make_unique<TSettingsAdminHtmlObject>(nullptr);
    page_->SetSession(&session_);
    // The page keeps a pointer to the fixture's list, which therefore has to live as long as the
    // page does.
    page_->OwnRequest().Params = &params_;
    page_->OwnRequest().Method = "POST";
    page_->SetTargetObject(page_.get());
    page_->OwnRequest().DataDir = dir_.Path();
    // The order matters: the first folder stands for the per-machine one, the second for the one
    // beside the program, which is listed when the first is empty.
    page_->CertificateFolders = {dir_.Path() + "appcerts/", dir_.Path() + "execerts/"};
    page_->Handled = true;
    page_->Command = command;
    // The cases rely on three codes: 1 for an answered request, which includes refused saves and
    // 403 answers, 2 for an unknown command, and 3 when an exception ended the request.
    return page_->CallFunctionAndSetResultType(command);
  }

  // The message of the redirect to the overview; "<no redirect>" when the
  // page answered otherwise.
  std::string Redirected() const {
    // Kind 2 is a redirect and kind 0 a page. A redirect to the bare overview gives an empty
    // string, as after a deletion, while a redirect elsewhere comes back marked, so it cannot pass
    // for a message.
    if (page_->Answer().Kind != 2) return "<no redirect>";
    const std::string& url = page_->Answer().RedirectURL;
    const std::string head = "/admin/settings?message=";
    if (url == "/admin/settings") return "";
    // rfind with position 0 tests only the start of the URL, so this is a prefix check.
    if (url.rfind(head, 0) != 0) return "<other redirect " + url + ">";
    return PercentDecode(url.substr(head.size()));
  }

  std::string Html() const { return page_->Answer().Text; }

  // A complete post that passes the checks and is stored unchanged, so a case that overrides one
  // field tests that field alone. 110 is the threshold the form's drop-down shows as "Never".
  static TFields DicomForm() {
    return {{"dicom_aetitle", "ARCHIVE"},
            {"dicom_aetitle2", "SECOND"},
            {"dicom_maxcachesize", "256"},
            {"dicom_removedatathreshold", "110"},
            {"common_removedataolderthandays", "-1"},
            {"dicom_videoconverter", "/usr/bin/ffmpeg"}};
  }

  // The base form is taken by value and stays untouched. Changes overwrite or add fields but
  // cannot remove one, so cases about absent fields spell out their own list.
  static TFields With(TFields fields, const TFields& changes) {
    for (const auto& [name, value] : changes) fields[name] = value;
    return fields;
  }

  // Declared first and so destroyed last: the folder object outlives the members that use its
  // path.
  testsupport::TTempDir dir_;
  std::string file_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TSettingsAdminHtmlObject> page_;
};

// A cache size below 128 or left empty becomes 128, and a threshold below 85 becomes 85, while an
// empty one becomes 110. A removal age between zero and an hour is raised to 0.042 days, about
// 1/24; zero and negative ages stay, and text that is no number in the session's format becomes
// -1.
TEST_F(SettingsPageTest, DicomSaveStoresNormalisedNumbers) {
  struct Case {
    const char* name;
    TFields changes;
    char separator;
    int cache;
    int threshold;
    double days;
  };
  // The cases share one store, so each also has to replace what the one before left. "point
  // session 1,5" follows a stored 1.5 and must end at -1, which shows that unreadable text is
  // written as -1 and does not keep the old value.
  const Case cases[] = {
      {"cache 64 is raised", {{"dicom_maxcachesize", "64"}}, '.', 128, 110, -1},
      {"empty cache", {{"dicom_maxcachesize", ""}}, '.', 128, 110, -1},
      {"cache 1024 stays", {{"dicom_maxcachesize", "1024"}}, '.', 1024, 110, -1},
      {"threshold 80 is raised", {{"dicom_removedatathreshold", "80"}}, '.', 256, 85, -1},
      {"empty threshold", {{"dicom_removedatathreshold", ""}}, '.', 256, 110, -1},
      {"threshold 95", {{"dicom_removedatathreshold", "95"}}, '.', 256, 95, -1},
      {"removal age below an hour", {{"common_removedataolderthandays", "0.01"}}, '.', 256, 110, 0.042},
      {"removal age 0", {{"common_removedataolderthandays", "0"}}, '.', 256, 110, 0},
      {"removal age -5", {{"common_removedataolderthandays", "-5"}}, '.', 256, 110, -5},
      {"removal age abc", {{"common_removedataolderthandays", "abc"}}, '.', 256, 110, -1},
      {"removal age empty", {{"common_removedataolderthandays", ""}}, '.', 256, 110, -1},
      {"comma session 1,5", {{"common_removedataolderthandays", "1,5"}}, ',', 256, 110, 1.5},
      {"point session 1,5", {{"common_removedataolderthandays", "1,5"}}, '.', 256, 110, -1},
      {"comma session 1.5", {{"common_removedataolderthandays", "1.5"}}, ',', 256, 110, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the run because the page reads numbers with the session's separator: "1,5" is 1.5
    // in a comma session but no number in a point session.
    session_.FormatSettings.DecimalSeparator = c.separator;
    ASSERT_EQ(Run("insertdicom", With(DicomForm(), c.changes)), 1);
    EXPECT_EQ(Redirected(), "Settings saved.") << Html();
    EXPECT_EQ(Settings().GetDicomMaxImageCacheSize(), c.cache);
    EXPECT_EQ(Settings().GetDicomRemoveOldDataThreshold(), c.threshold);
    // The comparison allows only rounding noise, so the stored value must be 0.042 itself; an
    // exact 1/24, 0.041666..., would fail.
    EXPECT_DOUBLE_EQ(Settings().GetDicomRemoveDataOlderThanDays(), c.days);
    EXPECT_EQ(Settings().GetDicomAETitle(), "ARCHIVE");
    EXPECT_EQ(Settings().GetDicomVideoConverter(), "/usr/bin/ffmpeg");
  }
}

TEST_F(SettingsPageTest, StorageSaveNormalisesDays) {
  // The same rules as for the DICOM removal age: 0.01 days is raised to 0.042, unreadable or empty
  // text gives -1, and zero stays zero.
  const std::pair<const char*, double> cases[] = {
      {"0.01", 0.042}, {"abc", -1}, {"", -1}, {"30", 30}, {"0", 0}};
  for (const auto& [posted, stored] : cases) {
    SCOPED_TRACE(posted);
    ASSERT_EQ(Run("insertstorage", {{"store_movetosecondray", posted}}), 1);
    EXPECT_EQ(Redirected(), "Settings saved.");
    EXPECT_DOUBLE_EQ(Settings().GetStorageMoveToSecondary(), stored);
  }
}

// A refused save answers with the form instead of a redirect. The messages are joined in the order
// of the checks, and the form shows the posted values again, escaped for HTML.
TEST_F(SettingsPageTest, RefusedSavesShowTheirMessagesInOrderAndWriteNothing) {
  struct Case {
    const char* name;
    const char* command;
    TFields fields;
    std::string error;
    std::vector<std::string> shown;  // in the form again
  };
  // This folder is never created, so the data directory check has to fail. The empty importer path
  // in the same case is refused in the same way.
  const std::string missing = dir_.Path() + "missing";
  // Empty and unreadable input differ here: an empty cache size or threshold is replaced by a
  // default, as the DICOM save test shows, but "abc" or "x" refuses the whole save. Web instance 0
  // does not exist yet; a number equal to the count means a new instance, so only its missing port
  // and bind address are reported.
  const Case cases[] = {
      {"dicom cache abc",
       "insertdicom",
       With(DicomForm(), {{"dicom_maxcachesize", "abc"}}),
       "Max cache size is not a number!<br />",
       {"value=\"abc\""}},
      {"dicom without AE title and bad threshold",
       "insertdicom",
       With(DicomForm(), {{"dicom_aetitle", ""}, {"dicom_removedatathreshold", "x"}}),
       "AE Title not set!<br />Remove data threshold is not a number!<br />",
       {"value=\"SECOND\""}},
      {"hl7 without port and bind",
       "inserthl7",
       {{"hl7_enabled", "True"}, {"hl7_appname", "APP"}},
       "Port not set!<br />Interface not set!<br />",
       {"value=\"APP\""}},
      {"smtp without port and server",
       "insertsmtp",
       {{"smtp_onerror", "False"}, {"smtp_subject", "S<"}},
       "Port not set!<br />Server not set!<br />",
       {"value=\"S&lt;\""}},
      {"dicom instance with TLS and one file",
       "insertdicominstance",
       {{"instanceno", "0"},
        {"dicom_bind", "0.0.0.0"},
        {"dicom_port", "11112"},
        {"dicom_sslengine", "True"},
        {"dicom_sslcertificatefile", "server.pem"}},
       "When the TLS Engine is enabled, both TLS Certificate File and TLS Certificate Key File must be set.",
       {"value=\"11112\""}},
      {"web instance without port and bind",
       "insertwebinstance",
       {{"instanceno", "0"}},
       "Port not set!<br />Interface not set!<br />",
       {"Web instance 0 settings"}},
      {"common with missing folders",
       "insertcommon",
       {{"default_datadir", missing}, {"autoimporter_path", ""}},
       "Data directory doesn't exist!<br />Auto importer directory doesn't exist!<br />",
       {"value=\"" + missing + "\""}},
      {"web timeout not a number",
       "insertweb",
       {{"web_timeout", "1h"}, {"web_loginlayout", "layouts/x/"}},
       "Unable to convert session timeout!<br />",
       {"value=\"1h\""}},
      {"db without database and user",
       "insertdb",
       {{"db_host", "dbhost"}, {"db_password", "pw"}},
       "Database not set!<br />Database user not set!<br />",
       {"value=\"dbhost\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run(c.command, c.fields), 1);
    EXPECT_EQ(page_->Answer().Kind, 0);
    EXPECT_EQ(ErrorBox(Html()), c.error);
    for (const std::string& text : c.shown) EXPECT_EQ(Contains(Html(), text), text);
    // The store starts fresh and no case may write to it, so the flag must still be clear after
    // each of them. One write would make this check fail in the later cases too.
    EXPECT_FALSE(Settings().GetModified());
  }
}

TEST_F(SettingsPageTest, SavesWriteEveryValue) {
  // Yes/no fields: only "true" in any letter case is true.
  const std::pair<const char*, bool> flags[] = {{"true", true}, {"TRUE", true}, {"True", true},
                                                {"yes", false}, {"1", false},   {"", false}};
  // The true spellings come first, so the first "yes" has to turn a stored true back to false and
  // cannot pass merely because nothing was written.
  for (const auto& [posted, value] : flags) {
    SCOPED_TRACE(posted);
    ASSERT_EQ(Run("inserthl7", {{"hl7_enabled", posted},
                                {"hl7_bind", "127.0.0.1"},
                                {"hl7_port", "2576"},
                                {"hl7_appname", "APP"},
                                {"hl7_facilityname", "FAC"}}),
              1);
    EXPECT_EQ(Redirected(), "Settings saved.");
    EXPECT_EQ(Settings().GetHL7Enabled(), value);
  }
  EXPECT_EQ(Settings().GetHL7Bind(), "127.0.0.1");
  EXPECT_EQ(Settings().GetHL7Port(), "2576");
  EXPECT_EQ(Settings().GetHL7FacilityName(), "FAC");

  // The database form keeps an empty host: the embedded engine.
  ASSERT_EQ(
      Run("insertdb", {{"db_host", ""}, {"db_database", "x.fdb"}, {"db_user", "U"}, {"db_password", ""}}), 1);
  EXPECT_EQ(Redirected(), "Settings saved.") << ErrorBox(Html());
  EXPECT_EQ(Settings().GetDBHost(), "");
  EXPECT_EQ(Settings().GetDBDatabase(), "x.fdb");

  const std::string folder = dir_.Path() + "import";
  // The folder has to exist before the post, since the save refuses an importer path that is
  // missing on disk.
  std::filesystem::create_directories(folder);
  ASSERT_EQ(Run("insertcommon", {{"default_datadir", dir_.Path()},
                                 {"autoimporter_path", folder},
                                 {"autoimporter_storefailed", "True"},
                                 {"autoaddusers", "true"}}),
            1);
  EXPECT_EQ(Redirected(), "Settings saved.");
  EXPECT_EQ(Settings().GetImporterPath(), folder);
  EXPECT_TRUE(Settings().GetImporterStoreFailed());
  EXPECT_TRUE(Settings().GetAutoAddUsers());

  // No layout folder exists in this test, yet the value is stored: the save does not require the
  // layout to be present.
  ASSERT_EQ(Run("insertweb", {{"web_timeout", "900"}, {"web_loginlayout", "layouts/white/"}}), 1);
  EXPECT_EQ(Settings().GetWebSessionTimeoutDelta(), 900);
  EXPECT_EQ(Settings().GetWebLoginLayout(), "layouts/white/");

  ASSERT_EQ(
      Run("insertsmtp", {{"smtp_server", "mail"}, {"smtp_port", "587"}, {"smtp_connectionsecurity", ""}}), 1);
  // An empty connection security is stored as "None". The error mail flag was not posted at all
  // and reads as false, although a fresh configuration shows it as True on the overview.
  EXPECT_EQ(Settings().GetSMTPConnectionSecurity(), "None");
  EXPECT_FALSE(Settings().GetSMTPOnError());
}

// Both passwords contain "Secret" with no character in it that HTML would escape, so one search
// finds either of them even in escaped text.
TEST_F(SettingsPageTest, StoredPasswordsNeverReachThePage) {
  Settings().SetDBPassword("db&Secret<1>");
  Settings().SetSMTPUsername("mailer");
  Settings().SetSMTPPassword("smtpSecret");
  // The overview, the empty command, runs last on purpose: the dot count after the loop reads its
  // page. The two passwords have 12 and 10 bytes, which makes 22 dots.
  for (const char* command : {"db", "smtp", ""}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Run(command), 1);
    EXPECT_EQ(Html().find("Secret"), std::string::npos);
  }
  // The overview shows one dot per byte.
  EXPECT_EQ(Count(Html(), "\xE2\x97\x8F"), 12 + 10);
  ASSERT_EQ(Run("db"), 1);
  EXPECT_EQ(Contains(Html(), "type=\"password\""), "type=\"password\"");

  // Empty password inputs keep the stored passwords.
  ASSERT_EQ(Run("insertdb", {{"db_host", "h"}, {"db_database", "d"}, {"db_user", "u"}, {"db_password", ""}}),
            1);
  EXPECT_EQ(Settings().GetDBPassword(), "db&Secret<1>");
  // Here the password field is missing altogether, while the database post above sent it empty;
  // both keep the stored value. The user name has to be given, because an empty one clears the
  // password.
  ASSERT_EQ(Run("insertsmtp", {{"smtp_server", "s"}, {"smtp_port", "25"}, {"smtp_user", "mailer"}}), 1);
  EXPECT_EQ(Settings().GetSMTPPassword(), "smtpSecret");
  // A new one replaces it.
  ASSERT_EQ(
      Run("insertdb", {{"db_host", "h"}, {"db_database", "d"}, {"db_user", "u"}, {"db_password", "new"}}), 1);
  EXPECT_EQ(Settings().GetDBPassword(), "new");
  // Without a user name the mail needs no password.
  ASSERT_EQ(Run("insertsmtp", {{"smtp_server", "s"}, {"smtp_port", "25"}, {"smtp_user", ""}}), 1);
  EXPECT_EQ(Settings().GetSMTPPassword(), "");

  // Neither stored nor posted: refused.
  Settings().SetDBPassword("");
  // Host, database and user are filled in, so the missing password is the only message left.
  ASSERT_EQ(Run("insertdb", {{"db_host", "h"}, {"db_database", "d"}, {"db_user", "u"}, {"db_password", ""}}),
            1);
  EXPECT_EQ(ErrorBox(Html()), "Database password not set!<br />");
}

// A kind's instances are numbered from 0 without gaps. Saving under a number equal to the count
// appends, a larger number is refused, and deleting moves the later ones down.
TEST_F(SettingsPageTest, InstancesStayNumberedWithoutGaps) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The form without a number offers the next one, filled with defaults.
    ASSERT_EQ(Run("webinstance"), 1);
    // With i instances stored, the next free number is i: the first round offers 0, the last one
    // 2.
    EXPECT_EQ(Contains(Html(), "Web instance " + std::to_string(i) + " settings"),
              "Web instance " + std::to_string(i) + " settings");
    EXPECT_EQ(Contains(Html(), "value=\"0.0.0.0\""), "value=\"0.0.0.0\"");
    // The quotes keep this from matching a port such as 8080, so it proves that the defaults are
    // offered and not the values of the instance saved before.
    EXPECT_EQ(Contains(Html(), "value=\"80\""), "value=\"80\"");
    ASSERT_EQ(Run("insertwebinstance", {{"instanceno", std::to_string(i)},
                                        {"web_bind", "127.0.0." + std::to_string(i + 1)},
                                        {"web_port", std::to_string(8080 + i)},
                                        {"web_sslengine", "False"}}),
              1);
    EXPECT_EQ(Redirected(), "Settings saved.");
  }
  ASSERT_EQ(Settings().GetWebServerCount(), 3);

  // Numbers beyond the list are refused without writing.
  Settings().Save();
  // Three instances exist, so 0 to 2 can be edited and 3 would append; 4 is the first number
  // refused. The settings were saved just before, so a set flag can only come from these posts.
  for (const char* n : {"4", "64", "-1"}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Run("insertwebinstance", {{"instanceno", n}, {"web_bind", "1.2.3.4"}, {"web_port", "1"}}), 1);
    EXPECT_EQ(Redirected(), std::string("There is no instance ") + n + ".");
    EXPECT_FALSE(Settings().GetModified());
  }
  // For a deletion the count itself is already out of range: 3 would be a new instance when
  // saving, but there is nothing to delete under it.
  for (const char* command : {"delwebinst", "realdelwebinst"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Run(command, {{"instanceno", "3"}}), 1);
    EXPECT_EQ(Redirected(), "There is no instance 3.");
  }
  // A number that is no integer fails the request.
  ASSERT_EQ(Run("insertwebinstance", {{"instanceno", "1x"}, {"web_bind", "1.2.3.4"}, {"web_port", "1"}}), 3);
  // The bad number ends the request with an exception, so the answer is an error with code 3 and
  // not a redirect with a message.
  EXPECT_EQ(page_->Answer().ErrorMessage,
            "Exception in TSettingsAdminHtmlObject.ShowCommon. Message: '1x' is not a valid integer value");
  EXPECT_FALSE(Settings().GetModified());

  // Asking names the instance and links the deletion.
  ASSERT_EQ(Run("delwebinst", {{"instanceno", "0"}}), 1);
  // The question page only links to the command that deletes; the instance is still there after
  // it.
  EXPECT_EQ(Contains(Html(), "/admin/settings/realdelwebinst?instanceno=0"),
            "/admin/settings/realdelwebinst?instanceno=0");
  EXPECT_EQ(Contains(Html(), "Should the web server instance <b>0</b> be deleted?"),
            "Should the web server instance <b>0</b> be deleted?");

  // Deleting 0 of three moves 1 and 2 down and drops the third element.
  ASSERT_EQ(Run("realdelwebinst", {{"instanceno", "0"}}), 1);
  // A successful deletion returns to the overview without a message, unlike a save.
  EXPECT_EQ(Redirected(), "");
  // The file is read back in place of the getters, because only the file shows whether the element
  // of the dropped third instance is really gone.
  Settings().Save();
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file_.c_str()));
  const pugi::xml_node web = doc.child("CONFIG").child("Web");
  EXPECT_STREQ(web.child("Server0").attribute("Bind").value(), "127.0.0.2");
  EXPECT_STREQ(web.child("Server0").attribute("Port").value(), "8081");
  EXPECT_STREQ(web.child("Server1").attribute("Bind").value(), "127.0.0.3");
  EXPECT_TRUE(web.child("Server2").empty());

  // The last instance stays, in both steps.
  ASSERT_EQ(Run("realdelwebinst", {{"instanceno", "1"}}), 1);
  ASSERT_EQ(Settings().GetWebServerCount(), 1);
  // With one instance left the question page gives the reason and no link. The deleting command
  // has to refuse by itself as well, since it can be called without that page.
  ASSERT_EQ(Run("delwebinst", {{"instanceno", "0"}}), 1);
  EXPECT_EQ(Contains(Html(), "At least one web server must exist."), "At least one web server must exist.");
  EXPECT_EQ(Html().find("realdelwebinst"), std::string::npos);
  ASSERT_EQ(Run("realdelwebinst", {{"instanceno", "0"}}), 1);
  EXPECT_EQ(Redirected(), "Unable to delete the web server instance. At least one web server must exist.");
  EXPECT_EQ(Settings().GetWebServerCount(), 1);
}

TEST_F(SettingsPageTest, NoInstanceBeyondSixtyFour) {
  // Setting a bind address under the next free number creates the instance, so this fills 0 to 63.
  for (int i = 0; i < 64; ++i) Settings().SetDicomServerBind(i, "0.0.0.0");
  ASSERT_EQ(Settings().GetDicomServerCount(), 64);
  // Number 64 equals the count and would normally append, but the limit comes first, for the empty
  // form as well as for the save.
  for (const char* command : {"dicominstance", "insertdicominstance"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(Run(command, {{"instanceno", "64"}, {"dicom_bind", "0.0.0.0"}, {"dicom_port", "1"}}), 1);
    EXPECT_EQ(Redirected(), "No more than 64 instances of a kind are possible.");
  }
  // Without a number the form would offer the next one, 64, and meets the same limit.
  ASSERT_EQ(Run("dicominstance"), 1);
  EXPECT_EQ(Redirected(), "No more than 64 instances of a kind are possible.");
}

TEST_F(SettingsPageTest, OverviewOfAFreshConfiguration) {
  ASSERT_EQ(Run(""), 1);
  // Where a value alone would not tell its row, as with the empty host, the searched text includes
  // the label, and so also the page's \r\n line ends. With no web instance stored, the add link
  // carries number 0.
  for (const char* text : {">VideRivoza</dd>", ">Server</dd>", ">512 MB</dd>", ">Never</dd>", ">-1 Days</dd>",
                           ">60</dd>", ">layouts/default/</dd>", ">None</dd>", ">/usr/bin/vlc</dd>",
                           "Host:</dt>\r\n  <dd class=\"col-sm-8\"></dd>",
                           "Email Error Messages:</dt>\r\n  <dd class=\"col-sm-8\">True</dd>",
                           "/admin/settings/webinstance?instanceno=0\">Add Instance</a>"}) {
    EXPECT_EQ(Contains(Html(), text), text);
  }
  const std::string test =
      "/admin/settings/smtptest?token=" + SessionConfirmToken(session_.SessionID) + "\">Test</a>";
  EXPECT_EQ(Contains(Html(), test), test);
  // Nothing has been changed and no message was sent, so neither a restart notice nor an
  // information box may appear.
  EXPECT_EQ(Html().find("admin/restart"), std::string::npos);
  EXPECT_EQ(Html().find("alert-info"), std::string::npos);
}

TEST_F(SettingsPageTest, OverviewOfAChangedConfiguration) {
  // The overview formats numbers for the session, so the stored 0.5 has to appear as "0,5 Days".
  session_.FormatSettings.DecimalSeparator = ',';
  Settings().SetDicomAETitle("<b>x");
  Settings().SetDicomRemoveOldDataThreshold(95);
  Settings().SetStorageMoveToSecondary(0.5);
  Settings().SetWebServerBind(0, "0.0.0.0");
  Settings().SetWebServerBind(1, "127.0.0.1");
  Settings().SetWebServerSSLEngine(1, true);
  Settings().SetWebServerSSLCertificateFile(1, "server.pem");
  // The message comes from the request and is shown on the page, so markup in it must arrive
  // escaped, just like the markup in the stored AE title.
  ASSERT_EQ(Run("", {{"message", "<script>alert(1)</script>"}}), 1);
  // Two web instances exist, so the add link carries number 2. The setters changed the store
  // without a save, which is why the restart link is expected too.
  for (const char* text : {">&lt;b&gt;x</dd>", "<span style=\"background-color: red\">95%</span>",
                           ">0,5 Days</dd>", "Server Instance 0", "Server Instance 1", ">On - server</dd>",
                           "/admin/settings/webinstance?instanceno=2\">Add Instance</a>",
                           "/admin/settings/delwebinst?instanceno=1\">Delete</a>",
                           "&lt;script&gt;alert(1)&lt;/script&gt;", "/admin/restart"}) {
    EXPECT_EQ(Contains(Html(), text), text);
  }
  // Finding the escaped text does not rule out a raw copy elsewhere on the page; these two
  // searches do.
  EXPECT_EQ(Html().find("<b>x"), std::string::npos);
  EXPECT_EQ(Html().find("<script>alert"), std::string::npos);
}

TEST_F(SettingsPageTest, RestartNoticeOnlyAfterAChange) {
  ASSERT_EQ(Run("insertdicom", DicomForm()), 1);
  // Run does not follow redirects, so the message is passed by hand as the redirect would carry
  // it.
  ASSERT_EQ(Run("", {{"message", "Settings saved."}}), 1);
  EXPECT_EQ(Contains(Html(), "/admin/restart"), "/admin/restart");
  EXPECT_EQ(Contains(Html(), "Settings saved."), "Settings saved.");
  // The restart writes the file; the same values again change nothing.
  Settings().Save();
  // The answer is still "Settings saved.", but equal values must not set the modified flag, or the
  // notice would return after each save without a change.
  ASSERT_EQ(Run("insertdicom", DicomForm()), 1);
  EXPECT_EQ(Redirected(), "Settings saved.");
  ASSERT_EQ(Run(""), 1);
  EXPECT_EQ(Html().find("/admin/restart"), std::string::npos);
}

TEST_F(SettingsPageTest, FormsOfferTheStoredChoices) {
  // Certificates: the per-machine folder is empty, so the one beside the
  // program is listed, sorted, without hidden entries.
  for (const char* name : {"server.pem", "key.pem", ".hidden"})
    testsupport::WriteFile(dir_.Path() + "execerts/" + name, "x");
  Settings().SetDicomServerBind(0, "0.0.0.0");
  Settings().SetDicomServerSSLCertificateKeyFile(0, "key.pem");
  ASSERT_EQ(Run("dicominstance", {{"instanceno", "0"}}), 1);
  // Copied because the checks below all look at this one answer, while page_ is replaced by the
  // next run.
  const std::string html = Html();
  // One empty choice in each of the two drop-downs, certificate file and key file.
  EXPECT_EQ(Count(html, "<option value=\"\">"), 2);
  // The files were created with server.pem first, so this order can only come from sorting.
  EXPECT_LT(html.find("value=\"key.pem\""), html.find("value=\"server.pem\""));
  EXPECT_EQ(html.find(".hidden"), std::string::npos);
  EXPECT_EQ(Count(html, "selected=\"selected\""), 2);  // TLS "False" and the key file
  EXPECT_EQ(Contains(html, "<option value=\"key.pem\" selected=\"selected\">"),
            "<option value=\"key.pem\" selected=\"selected\">");

  // Layouts: the stored one selected while its folder exists.
  std::filesystem::create_directories(dir_.Path() + "web/layouts/white");
  std::filesystem::create_directories(dir_.Path() + "web/layouts/blue");
  Settings().SetWebLoginLayout("layouts/white/");
  ASSERT_EQ(Run("web"), 1);
  EXPECT_EQ(Contains(Html(), "<option value=\"layouts/white/\" selected=\"selected\">white</option>"),
            "<option value=\"layouts/white/\" selected=\"selected\">white</option>");
  // No folder exists for this layout, so it is not among the choices and no entry on the form is
  // selected.
  Settings().SetWebLoginLayout("layouts/default/");
  ASSERT_EQ(Run("web"), 1);
  EXPECT_EQ(Html().find("selected=\"selected\""), std::string::npos);

  // Thresholds outside the drop-down's values show "Never".
  Settings().SetDicomRemoveOldDataThreshold(100);
  // A value of half a day is valid as it stands. The form writes it with the session's comma, the
  // only notation the save accepts back in that session.
  Settings().SetDicomRemoveDataOlderThanDays(0.5);
  session_.FormatSettings.DecimalSeparator = ',';
  ASSERT_EQ(Run("dicom"), 1);
  EXPECT_EQ(Contains(Html(), "<option value=\"110\" selected=\"selected\">Never</option>"),
            "<option value=\"110\" selected=\"selected\">Never</option>");
  EXPECT_EQ(Contains(Html(), "value=\"0,5\""), "value=\"0,5\"");
}

TEST_F(SettingsPageTest, UnknownCommandsAndTheMailTest) {
  // Commands match as a whole and by letter case: "Common" is not "common", and a known name
  // followed by a further path part is unknown too.
  for (const char* command : {"Common", "settings", "common/x"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(Run(command), 2);
    EXPECT_EQ(page_->Answer().ErrorMessage, std::string("Function not found: ") + command);
  }

  // The process log is shared with every test before this one and keeps a
  // ring of lines, newest first: the test's line is looked for among those
  // newer than a mark of its own, wherever earlier tests left theirs.
  const std::string mark = "[SettingsPageTest] Before the mail test.";
  GlobalLog().Info(mark);
  ASSERT_EQ(Run("smtptest"), 1);
  EXPECT_EQ(Redirected(), "Test error message generated.");
  std::vector<std::string> lines;
  GlobalLog().GetNonDebugLines(lines);
  // The lines run from newest to oldest, so everything before the mark was logged after it.
  const auto marked = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(mark) != std::string::npos;
  });
  // Without the mark the count below would run over the whole log and could pick up lines from
  // other tests.
  ASSERT_NE(marked, lines.end());
  const std::string wanted = "[Error] [UserNotifier] This is a test for e-mail error messages.";
  EXPECT_EQ(std::count_if(lines.begin(), marked,
                          [&](const std::string& line) { return line.find(wanted) != std::string::npos; }),
            1)
      << ::testing::PrintToString(std::vector<std::string>(lines.begin(), marked));
}

// Every command that changes the settings, deletes an instance or sends
// the test mail needs the session's token: without it, or with another
// session's, the answer is 403 and the store stays as it was; the token of
// the page's own form or link does the change.
TEST_F(SettingsPageTest, ChangingCommandsNeedTheTokenOfTheirOwnFormOrLink) {
  // A second instance of each kind gives the two deletion cases at the end of the table something
  // to remove.
  Settings().SetWebServerBind(1, "127.0.0.2");
  Settings().SetWebServerPort(1, "8081");
  Settings().SetDicomServerBind(1, "127.0.0.2");
  Settings().SetDicomServerPort(1, "11113");
  Settings().Save();
  // The source command is the page whose form or link carries the token; the other command is the
  // change itself, posted with that token.
  struct TCase {
    const char* name;
    std::string sourceCommand;
    TFields sourceFields;
    std::string command;
    TFields fields;
  };
  // The store is shared, so each case posts values that differ from the stored ones; otherwise the
  // file would stay the same and the last check would fail. The deletions come last.
  const TCase cases[] = {
      {"common",
       "common",
       {},
       "insertcommon",
       {{"default_datadir", dir_.Path()}, {"autoimporter_path", dir_.Path()}, {"autoaddusers", "True"}}},
      {"DICOM", "dicom", {}, "insertdicom", With(DicomForm(), {{"dicom_aetitle", "CHANGED"}})},
      {"DICOM instance",
       "dicominstance",
       {{"instanceno", "0"}},
       "insertdicominstance",
       {{"instanceno", "0"},
        {"dicom_bind", "127.0.0.9"},
        {"dicom_port", "11119"},
        {"dicom_sslengine", "False"}}},
      {"web", "web", {}, "insertweb", {{"web_timeout", "901"}, {"web_loginlayout", "layouts/white/"}}},
      {"web instance",
       "webinstance",
       {{"instanceno", "0"}},
       "insertwebinstance",
       {{"instanceno", "0"}, {"web_bind", "127.0.0.9"}, {"web_port", "8089"}, {"web_sslengine", "False"}}},
      {"database", "db", {}, "insertdb", {{"db_host", ""}, {"db_database", "changed.fdb"}, {"db_user", "U"}}},
      {"storage", "storage", {}, "insertstorage", {{"store_movetosecondray", "7"}}},
      {"HL7",
       "hl7",
       {},
       "inserthl7",
       {{"hl7_enabled", "True"}, {"hl7_bind", "127.0.0.9"}, {"hl7_port", "2579"}}},
      {"SMTP",
       "smtp",
       {},
       "insertsmtp",
       {{"smtp_server", "mail.example.org"}, {"smtp_port", "26"}, {"smtp_connectionsecurity", ""}}},
      {"delete a web instance", "delwebinst", {{"instanceno", "1"}}, "realdelwebinst", {{"instanceno", "1"}}},
      {"delete a DICOM instance",
       "deldicominst",
       {{"instanceno", "1"}},
       "realdeldicominst",
       {{"instanceno", "1"}}},
  };
  // The token is derived from the session ID, so another ID gives a well-formed token that belongs
  // to a different session.
  const std::string foreign = SessionConfirmToken("S-another-session");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving clears the modified flag and brings the file up to date, so the comparison at the end
    // sees only this case's change.
    Settings().Save();
    const std::string before = testsupport::ReadFile(file_);
    // Both values are put into the fields explicitly, the empty one too, because Run would
    // otherwise add the valid token.
    for (const std::string& token : {std::string(), foreign}) {
      TFields fields = c.fields;
      fields["token"] = token;
      // The refusal is a normal answer with code 1; only the status tells it from a success.
      ASSERT_EQ(Run(c.command, fields), 1);
      EXPECT_EQ(page_->Answer().Status, htForbidden);
      EXPECT_EQ(Contains(Html(), "The confirmation is missing or has expired."),
                "The confirmation is missing or has expired.");
      EXPECT_FALSE(Settings().GetModified());
    }
    // The token is read from the page as rendered, which proves that the form or link really
    // carries it and not only that the save accepts it.
    ASSERT_EQ(Run(c.sourceCommand, c.sourceFields), 1);
    const std::string token = admintest::TokenOf(Html());
    ASSERT_EQ(token, SessionConfirmToken(session_.SessionID)) << Html();
    TFields fields = c.fields;
    fields["token"] = token;
    ASSERT_EQ(Run(c.command, fields), 1) << page_->Answer().ErrorMessage;
    EXPECT_NE(page_->Answer().Status, htForbidden);
    Settings().Save();
    // On a failure the redirect message and the page are printed, as they show why the save wrote
    // nothing.
    EXPECT_NE(testsupport::ReadFile(file_), before) << Redirected() << Html();
  }

  // The mail test sends an error line to the log's mail: the overview's
  // link carries the token.
  ASSERT_EQ(Run("smtptest", {{"token", ""}}), 1);
  EXPECT_EQ(page_->Answer().Status, htForbidden);
  ASSERT_EQ(Run(""), 1);
  EXPECT_EQ(Contains(Html(), "/admin/settings/smtptest?token=" + SessionConfirmToken(session_.SessionID)),
            "/admin/settings/smtptest?token=" + SessionConfirmToken(session_.SessionID));
}

TEST_F(SettingsPageTest, TheRootAddsItsMenuEntryAndPassesItsPath) {
  // The registry has to exist before the pages are registered, and the root finds its child pages
  // and their menu entries through it.
  CreatePageClassRegistry();
  RegisterAdminPage("1.0");
  RegisterSettingsAdminPage();
  RegisterUserAdminPages();
  RegisterRoleAdminPages();
  RegisterRoutingAdminPage();
  RegisterWebSettingsPages();
  // The entries differ only in the "active" class, which marks the page the path leads to.
  const std::string active = "<a class=\"nav-link active\" href=\"/admin/settings\" title=\"\">Settings</a>";
  const std::string inactive = "<a class=\"nav-link\" href=\"/admin/settings\" title=\"\">Settings</a>";
  struct Case {
    const char* name;
    std::string path;
    std::string entry;
    std::string content;
  } cases[] = {
      {"overview", "/settings", active, "<h2>Server Settings</h2>"},
      {"form", "/settings/smtp", active, "name=\"smtp_server\""},
      {"the root's log", "/infolog", inactive, "Log Messages"},
  };
  // A new root serves each path as a GET without a token, since showing pages changes nothing.
  // "/settings/smtp" reaches the settings page, which gets "smtp" as its command, while "/infolog"
  // is answered by the root and leaves the entry inactive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    params_.Clear();
    TAdminHtmlObject root(nullptr);
    root.SetSession(&session_);
    root.OwnRequest().Params = &params_;
    root.SetTargetObject(&root);
    root.OwnRequest().Method = "GET";
    root.Path = c.path;
    ASSERT_EQ(root.HandleRequest(nullptr), 1) << root.Answer().ErrorMessage;
    EXPECT_EQ(Contains(root.Answer().Text, c.entry), c.entry);
    EXPECT_EQ(Contains(root.Answer().Text, c.content), c.content);
  }
  DestroyPageClassRegistry();
}

}  // namespace
