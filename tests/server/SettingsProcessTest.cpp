// The server settings pages of the real server: the SMTP test mailed by
// the error mail, listener instances added over HTTP and serving after the
// restart, refused instance numbers, the restart notice, and an instance
// deletion as the restart writes it to the configuration file.
#include <gtest/gtest.h>

#include <chrono>
#include <pugixml.hpp>
#include <string>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"
#include "web/framework/Http.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;

class SettingsProcess : public servertest::TWebInstanceProcess {
 protected:
  // The message of a redirect to the overview, percent-decoded.
  static std::string MessageOf(const std::string& redirect) {
    const std::size_t at = redirect.find("?message=");
    if (at == std::string::npos) return "<no message in " + redirect + ">";
    return PercentDecode(redirect.substr(at + 9));
  }

  // The confirmation token the settings page's forms and links carry.
  std::string Token() { return servertest::PageToken(Get("admin", "/admin/settings").body); }

  // Posts an instance form; answers the redirect's message.
  std::string SaveInstance(const std::string& kind, int number, int port) {
    const servertest::TWebAnswer answer =
        Post("admin", "/admin/settings/insert" + kind + "instance",
             "instanceno=" + std::to_string(number) + "&" + kind + "_bind=127.0.0.1&" + kind +
                 "_port=" + std::to_string(port) + "&" + kind + "_sslengine=False&token=" + Token());
    return MessageOf(answer.redirect);
  }

  // Restarts through the administration page and waits for the new start.
  ::testing::AssertionResult Restart() {
    const std::size_t reloads = servertest::Count(Log(), "Reload settings.");
    const std::size_t activated = servertest::Count(Log(), "Server successfully activated.");
    // The restart link of the settings page carries the session's token.
    const std::string token = servertest::PageToken(Get("admin", "/admin/settings").body);
    if (token.empty()) return ::testing::AssertionFailure() << "no token on the settings page";
    Get("admin", "/admin/restart?token=" + token);
    if (!WaitForLog("Reload settings.", reloads + 1) ||
        !WaitForLog("Server successfully activated.", activated + 1))
      return ::testing::AssertionFailure() << Log();
    return ::testing::AssertionSuccess();
  }
};

TEST_F(SettingsProcess, MailTestInstancesAndRestartOverHttp) {
  testsupport::TSmtpSink sink;
  MakeWebFolder();
  WriteWebConfig(" LoginLayout=\"layouts/white/\"", "",
                 "<SMTP Server=\"127.0.0.1\" Port=\"" + std::to_string(sink.Port()) +
                     "\" MailFrom=\"archive@example.org\" MailTo=\"admin@example.org\"/>"
                     "<DB Password=\"db-stored-secret\"/>");
  {
    auto db = NewDatabase();
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
    AddModality(*db);
    db->SetConnected(false);
  }
  Start();
  ASSERT_EQ(SignIn("admin"), "303");

  // The mail test first: the error mail's first batch leaves soon after
  // the start, later ones only minutes apart.
  const servertest::TWebAnswer test = Get("admin", "/admin/settings/smtptest?token=" + Token());
  EXPECT_EQ(MessageOf(test.redirect), "Test error message generated.");
  ASSERT_TRUE(sink.WaitForMails(1, std::chrono::seconds(60)));
  EXPECT_NE(sink.Mails().front().data.find("[UserNotifier] This is a test for e-mail error messages."),
            std::string::npos)
      << sink.Mails().front().data;

  // The forms never carry the stored password; a wrong case is unknown.
  for (const char* page : {"/admin/settings/db", "/admin/settings/smtp", "/admin/settings"}) {
    const servertest::TWebAnswer answer = Get("admin", page);
    EXPECT_EQ(answer.code, 200) << page;
    EXPECT_FALSE(answer.Has("db-stored-secret")) << page;
  }
  const servertest::TWebAnswer unknown = Get("admin", "/admin/settings/Common");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_TRUE(unknown.Has("Function not found: Common")) << unknown.body;

  // A second web and DICOM instance; numbers beyond the lists are refused.
  const int web1 = testsupport::FreePort();
  const int dicom1 = testsupport::FreePort();
  EXPECT_EQ(SaveInstance("web", 1, web1), "Settings saved.");
  EXPECT_EQ(SaveInstance("dicom", 1, dicom1), "Settings saved.");
  EXPECT_EQ(SaveInstance("web", 64, 1), "There is no instance 64.");
  EXPECT_EQ(MessageOf(Get("admin", "/admin/settings/realdelwebinst?instanceno=5&token=" + Token()).redirect),
            "There is no instance 5.");
  EXPECT_TRUE(Get("admin", "/admin/settings").Has("/admin/restart"));

  ASSERT_TRUE(Restart());
  ASSERT_TRUE(testsupport::WaitForListener(web1));
  const TRun page =
      Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(web1) + "/");
  EXPECT_NE(page.output, "000") << page.output;
  ASSERT_TRUE(testsupport::WaitForListener(dicom1));
  const TRun echo = Shell("echoscu -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicom1));
  EXPECT_EQ(echo.status, 0) << echo.output;
  EXPECT_FALSE(Get("admin", "/admin/settings").Has("/admin/restart"));

  // Deleting web instance 0 of three moves the others down; the restart
  // writes the file.
  const int web2 = testsupport::FreePort();
  EXPECT_EQ(SaveInstance("web", 2, web2), "Settings saved.");
  EXPECT_TRUE(Get("admin", "/admin/settings/delwebinst?instanceno=0").Has("realdelwebinst?instanceno=0"));
  EXPECT_EQ(Get("admin", "/admin/settings/realdelwebinst?instanceno=0&token=" + Token()).redirect,
            base_ + "/admin/settings");
  ASSERT_TRUE(Restart());
  pugi::xml_document config;
  ASSERT_TRUE(config.load_file((dir_.Path() + "server.cfg").c_str()));
  const pugi::xml_node web = config.child("CONFIG").child("Web");
  EXPECT_EQ(web.child("Server0").attribute("Port").as_int(), web1);
  EXPECT_EQ(web.child("Server1").attribute("Port").as_int(), web2);
  EXPECT_TRUE(web.child("Server2").empty());
  EXPECT_TRUE(testsupport::WaitForListener(web2));
}

}  // namespace
