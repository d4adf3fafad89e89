// The archive query page of the real server: objects written with pydicom
// and stored with storescu, users signed in with curl cookie jars.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/ChildProcess.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

// The seeded saved queries.
constexpr const char* kToday = "19FAAEA0315A73780EFD2F0E3A01C6862BA38396";
// This query does not return the study described as "MR three days ago", as the test checks below.
constexpr const char* kLast3Days = "7B09806FA66CF5A7D908EEAD6A24DD1D5EE71B55";
// Used where a check needs all six studies on the page. The backurl check in the links block
// spells out the first digits of this value, so the two must change together.
constexpr const char* kNewest = "E7397E7324B9D949810378AC2B50095F529B84E1";

// Converts to int so that the counts compare with plain number literals in EXPECT_EQ.
int Count(const std::string& text, const std::string& what) {
  return static_cast<int>(servertest::Count(text, what));
}

using TAnswer = servertest::TWebAnswer;

/// The server with a web and a DICOM instance in a folder of its own, the
/// fixtures stored and four users signed in:
///   reader  web_access, pacs_fullread; search field 1 Patient's Name
///   admin   web_access, pacs_fullread, web_pacsadmin, web_forward
///   doe     web_access and the access rule "p.dcm100010 like 'DOE%'"
///   none    web_access only
class PacsPageProcess : public servertest::TWebInstanceProcess {
 protected:
  // The order matters: users and settings are written to the database before the server starts,
  // storing needs the running server, and signing in comes last. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    // The parties go in before the first start.
    {
      auto db = NewDatabase();
      AddModality(*db);
      users_["reader"] = servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread"});
      users_["admin"] = servertest::AddWebUser(
          *db, "admin", {"web_access", "pacs_fullread", "web_pacsadmin", "web_forward"});
      // Without pacs_fullread, this user's results depend on the access rule in the last argument.
      users_["doe"] = servertest::AddWebUser(*db, "doe", {"web_access"}, {"p.dcm100010 like 'DOE%'"});
      users_["none"] = servertest::AddWebUser(*db, "none", {"web_access"});
      EXPECT_TRUE(db->AddUserSetting(users_["reader"], "pacs", "searchfields.1", "00100010"));
      // Field 3 is Patient's Sex (0010,0040), the source of the SEX_ lines that the browser script
      // reports.
      EXPECT_TRUE(db->AddUserSetting(users_["reader"], "pacs", "searchfields.3", "00100040"));
      // Collapsed results are why the browser block expects the studies to be hidden until one is
      // toggled.
      EXPECT_TRUE(db->AddUserSetting(users_["reader"], "pacs", "queryresultformat", "collapsed"));
      // The reader is left out on purpose: the first block needs a user who has not accepted the
      // terms yet.
      for (const char* user : {"admin", "doe", "none"})
        EXPECT_TRUE(db->AddUserSetting(users_[user], "pacsaccept", "terms", "true"));
      db->SetConnected(false);
    }
    Start();
    TRun store = StoreFixtures(dir_.Path() + "in", "page");
    ASSERT_EQ(store.status, 0) << store.output;
    // The series and patient totals expected in the test rest on these 14 objects, so a partial
    // store has to stop here.
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 14u) << store.output;
    for (const char* user : {"reader", "admin", "doe", "none"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  // Returns the whole matched sentence, so one comparison covers both numbers. The fallback text
  // equals no expected status and makes a page without a status line easy to spot in a failure.
  static std::string Status(const std::string& body) {
    std::smatch m;
    if (std::regex_search(body, m, std::regex("(\\d+) serie\\(s\\) found for (\\d+) patient\\(s\\)")))
      return m[0].str();
    return "<no status>";
  }

  // The Study Description values of the study lines, in page order.
  static std::vector<std::string> StudyDescriptions(const std::string& body) {
    std::vector<std::string> found;
    // [\s\S] also matches line breaks, which "." does not, so the description may stand some lines
    // below its div. The lazy repeats stop at the first description that follows.
    const std::regex line("<div class=\"level1\">[\\s\\S]*?Study Description: <strong>(.*?)</strong>");
    // The iterator keeps a pointer to the expression, so the expression must be a named object
    // that outlives the loop.
    for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator(); ++it)
      found.push_back((*it)[1].str());
    return found;
  }

  // User id by login name, needed for the settings above and for the SQL query at the end of the
  // test.
  std::map<std::string, std::string> users_;
};

// One server for the whole walk: starting it and storing the fixtures is
// the expensive part.
TEST_F(PacsPageProcess, QueryPageOverStoredObjects) {
  {
    SCOPED_TRACE("terms");
    TAnswer first = Get("reader", "/pacs");
    EXPECT_EQ(first.code, 200);
    EXPECT_NE(first.body.find("Do you accept these terms of usage?"), std::string::npos);
    // Only the page's own link, which carries the session's token, accepts.
    EXPECT_EQ(Get("reader", "/pacs/acceptterms").code, 403);
    std::smatch link;
    // The match ends after the 64 hex digits of the token and can be requested as it is. It must
    // be fatal, since link[0] is used next.
    ASSERT_TRUE(std::regex_search(first.body, link, std::regex("/pacs/acceptterms\\?token=[0-9A-F]{64}")))
        << first.body;
    TAnswer accept = Get("reader", link[0].str());
    EXPECT_EQ(accept.code, 303);
    EXPECT_EQ(accept.redirect, base_ + "/pacs");
    TAnswer after = Get("reader", "/pacs");
    EXPECT_EQ(after.body.find("Do you accept these terms of usage?"), std::string::npos);
    // Accepting the terms is enough to get results: the same plain /pacs request now lists
    // everything stored.
    EXPECT_EQ(Status(after.body), "14 serie(s) found for 4 patient(s)");
  }
  {
    SCOPED_TRACE("newest");
    TAnswer page = Get("admin", "/pacs");
    ASSERT_EQ(page.code, 200);
    EXPECT_EQ(Status(page.body), "14 serie(s) found for 4 patient(s)");
    // The two DOE^JOHN records make two blocks.
    EXPECT_EQ(Count(page.body, "<div class=\"detaillistblock\">"), 4);
    EXPECT_EQ(Count(page.body, "<div class=\"level1\">"), 6);
    EXPECT_NE(page.body.find(std::string("queryshortcut=") + kToday), std::string::npos);
  }
  {
    SCOPED_TRACE("saved queries and order");
    EXPECT_EQ(Status(Get("admin", std::string("/pacs?queryshortcut=") + kToday).body),
              "4 serie(s) found for 2 patient(s)");
    TAnswer recent = Get("admin", std::string("/pacs?queryshortcut=") + kLast3Days);
    EXPECT_EQ(Status(recent.body), "9 serie(s) found for 3 patient(s)");
    EXPECT_EQ(recent.body.find("MR three days ago"), std::string::npos);
    // Patients in the order of their first study, studies ascending within.
    const std::vector<std::string> ascending{"&lt;b&gt;x&lt;/b&gt;", "MR three days ago", "CT today",
                                             "CT yesterday early",   "CT yesterday late", "MR today"};
    // Descriptions are read from the HTML source, so the one stored with markup is expected in its
    // escaped form.
    EXPECT_EQ(StudyDescriptions(
                  Get("admin", std::string("/pacs?queryshortcut=") + kNewest + "&orderby=studydateasc").body),
              ascending);
    // "CT today" and "MR three days ago" stay side by side in both lists because they belong to
    // one patient. That is why a three-day-old study comes before "MR today" here.
    const std::vector<std::string> descending{"CT today",           "MR three days ago",
                                              "MR today",           "CT yesterday late",
                                              "CT yesterday early", "&lt;b&gt;x&lt;/b&gt;"};
    EXPECT_EQ(
        StudyDescriptions(
            Get("admin", std::string("/pacs?queryshortcut=") + kNewest + "&orderby=studydatedesc").body),
        descending);
  }
  {
    SCOPED_TRACE("family name");
    TAnswer doe = Get("reader", "/pacs?00100010.fn:1=DOE");
    EXPECT_EQ(Status(doe.body), "6 serie(s) found for 2 patient(s)");
    EXPECT_EQ(doe.body.find("SMITH"), std::string::npos);
    // "DO" is searched as DO*, which has only two characters before the wildcard. The search is
    // refused and finds nothing, while the three letters of DOE above are enough.
    TAnswer refused = Get("reader", "/pacs?00100010.fn:1=DO");
    EXPECT_NE(
        refused.body.find("Unable to handle DO*. There must be at least three chars when using wildcards."),
        std::string::npos);
    EXPECT_EQ(Status(refused.body), "0 serie(s) found for 0 patient(s)");
    // A refusal names the value as text.
    TAnswer crafted = Get("reader", "/pacs?00100010.fn:1=%3Cscript%3Ex");
    EXPECT_EQ(crafted.body.find("<script>x"), std::string::npos);
  }
  {
    SCOPED_TRACE("access rules");
    TAnswer doe = Get("doe", "/pacs");
    // The rule alone, with no search field given, narrows the result to the same six series as the
    // reader's search for DOE.
    EXPECT_EQ(Status(doe.body), "6 serie(s) found for 2 patient(s)");
    EXPECT_EQ(doe.body.find("SMITH"), std::string::npos);
    EXPECT_EQ(Get("none", "/pacs/main").code, 404);
  }
  {
    SCOPED_TRACE("escaping");
    TAnswer page = Get("admin", "/pacs?message=%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(page.body.find("<script>alert(1)</script>"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    TAnswer all = Get("admin", std::string("/pacs?queryshortcut=") + kNewest);
    // Stored values must be escaped just like the message from the request above, since a modality
    // can send any text.
    EXPECT_EQ(all.body.find("<b>x</b>"), std::string::npos);
    EXPECT_EQ(Count(all.body, "&lt;b&gt;x&lt;/b&gt;"), 2) << "name and description";
  }
  {
    SCOPED_TRACE("links");
    TAnswer reader = Get("reader", std::string("/pacs?queryshortcut=") + kNewest);
    // One link for each of the 4 patient blocks and one for each of the 6 studies.
    EXPECT_EQ(Count(reader.body, ">Download</a>"), 4 + 6);
    // These need web_forward or web_pacsadmin, which the reader does not have and the admin does.
    for (const char* absent : {">Burn</a>", ">Send</a>", ">Delete</a>", ">Move</a>", ">Edit</a>"})
      EXPECT_EQ(reader.body.find(absent), std::string::npos) << absent;
    TAnswer admin = Get("admin", std::string("/pacs?queryshortcut=") + kNewest);
    for (const char* present : {">Download</a>", ">Burn</a>", ">Send</a>", ">Delete</a>", ">Edit</a>"})
      EXPECT_EQ(Count(admin.body, present), 10) << present;
    // Only studies can be moved, so the patient blocks add nothing: 6 here against 10 for the
    // other links.
    EXPECT_EQ(Count(admin.body, ">Move</a>"), 6);
    // The "=" inside backurl is encoded as %3D, so that the current query travels as the value of
    // one parameter.
    EXPECT_NE(admin.body.find("addtodownloadjob?downloadstuduid=1.2.826.0.1.3680043.2.1125.77.1&amp;"
                              "backurl=queryshortcut%3DE7397E"),
              std::string::npos);
  }
  // Without the browser or jquery.js only this block is left out. The test is not skipped as a
  // whole, because the check of the stored acceptance still follows.
  if (std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists(data_ + "web/jquery.js")) {
    SCOPED_TRACE("chromium");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    // If the script hangs, timeout ends it after 120 seconds with a status other than 0, which the
    // next check reports together with the output.
    const TRun run = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-pacs.js " +
                           base_ + " reader pw-reader");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line :
         {"SEX_OPTIONS 4", "SEX_SELECTED Female", "NAME_INPUTS 00100010.fn:1,00100010.gn:1",
          "SEARCH_STATUS 6 serie(s) found for 2 patient(s)", "ORDER_SELECTED studydateasc",
          "ORDER_KEEPS_NAME DOE", "ORDER_STATUS 6 serie(s) found for 2 patient(s)",
          "SHORTCUTS Newest*,Today,Yesterday", "STUDIES_VISIBLE_BEFORE false", "STUDIES_VISIBLE_AFTER true",
          "TOGGLE_EXPANDED true", "CONSOLE_ERRORS 0"})
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }
  {
    SCOPED_TRACE("stored acceptance");
    // The database is read with the server stopped, so the acceptance must have been written to it
    // and not just kept in the session.
    Stop();
    TRun sql = servertest::IsqlOnDatabase(
        dir_.Path(), data_ + "rorivavore.vav",
        "select module, name, setting from usersettings where userid = '" + users_["reader"] + "';");
    EXPECT_NE(sql.output.find("pacsaccept"), std::string::npos) << sql.output;
    // None of the settings that SetUp gives the reader contains "true", so this value can only
    // come from the acceptance in the first block.
    EXPECT_NE(sql.output.find("true"), std::string::npos) << sql.output;
  }
}

}  // namespace
