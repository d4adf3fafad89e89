// The tools page and its simple tool pages in process, reached as the
// administration root reaches them: the overview, the commands and the
// right that guards every tool, the access row, the fuzzy test page and
// the transfer syntax list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolFixture.h"
#include "db/AccessLog.h"
#include "dicom/data/TransferSyntax.h"
#include "host/MaintenanceThread.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using toolstest::Count;
using toolstest::Request;

class ToolsPageTest : public ::testing::Test {
 protected:
  // The registries are process-wide, so they are built once and shared by the tests of the suite;
  // what a test changes in them it has to undo itself.
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  ToolsPageTest() : session_(toolstest::AdminSession(db_.DB())) {}

  // Must stay declared before session_: members are built in declaration order, and the session is
  // loaded from this database.
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

TEST_F(ToolsPageTest, TheOverviewShowsTheWarningAndTheTwelveToolsInOrder) {
  // The order on the page, which differs from the order of the children checked further down. The
  // spelling has to match the page's output letter for letter.
  const std::vector<std::string> titles = {"Storage",
                                           "Ceritficates",
                                           "Languages",
                                           "DB Edit",
                                           "DB Backup",
                                           "Max File Handles",
                                           "Transfer Syntax",
                                           "Fix Abnormal Patient ID",
                                           "DICOM Context Groups",
                                           "Merge dublicated Patients",
                                           "Remove Old Data",
                                           "Edit Worklist Mapping Rule"};
  // All three paths have to give the same overview, so the full set of checks runs for each.
  for (const char* path : {"", "/", "/main"}) {
    SCOPED_TRACE(path);
    const toolstest::TAnswer answer = Request(db_.DB(), session_, path);
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_EQ(answer.contentType, "text/html");
    const std::string& html = answer.text;
    EXPECT_NE(html.find("<h1>Tools</h1>"), std::string::npos);
    const std::size_t warning = html.find("<div class=\"alert alert-warning\" style=\"min-width: 80%\">");
    ASSERT_NE(warning, std::string::npos);
    EXPECT_NE(html.find("They may cause harm on the accessibility of the stored data."), std::string::npos);
    // Each search starts at the previous hit, so a title that stands too early is not found and
    // fails the test. Starting at the warning also proves that the tools come after it.
    std::size_t at = warning;
    std::vector<std::size_t> positions;
    for (const std::string& title : titles) {
      const std::size_t found = html.find("<b>" + title + "</b>", at);
      ASSERT_NE(found, std::string::npos) << title << " missing or out of order";
      positions.push_back(found);
      at = found;
    }
    // The title search would not notice an extra tool; the exact count does.
    EXPECT_EQ(Count(html, "<div class=\"navlink\">"), 12);
    EXPECT_NE(html.find("<a href=\"/admin/tools/dbedit/backupdb\">Backup Database</a>"), std::string::npos);
    EXPECT_NE(html.find("<a href=\"/admin/tools/worklistmappingrule\">Edit Worklist Mapping Rule</a>"),
              std::string::npos);
    // The warning box ends after the seventh tool: both of its elements
    // close there, so the later tools stand outside it.
    const std::size_t close = html.find("        </div>\r\n      </div>\r\n", positions[6]);
    ASSERT_NE(close, std::string::npos);
    // Indexes count from 0: positions[6] is "Transfer Syntax", the last tool inside the box, and
    // positions[7] is "Fix Abnormal Patient ID", the first one outside. A new tool among the first
    // seven shifts both.
    EXPECT_LT(close, positions[7]);
    // The tools of this folder are the children, in the tool order.
    EXPECT_EQ(answer.children, (std::vector<std::string>{
                                   "langedit", "storage", "ceritficates", "dbedit", "fixabnormalpatid",
                                   "contextgroups", "mergedublicatedpatients", "testfuzzy", "olddataremover",
                                   "showtransfersyntaxes", "showtestmaxfiles", "worklistmappingrule"}));
  }
}

// A missing right gives the same code and the same kind of message as an unknown tool, so the
// answer does not tell a user without the right which tools exist.
TEST_F(ToolsPageTest, EveryToolNeedsTheAdministratorRight) {
  struct TCase {
    const char* name;
    bool admin;
    std::string path;
    // Without the right it is the whole path, as in "dbedit/sqlquery", because no tool is reached.
    // With the right, "/testfuzzy/nope" gets as far as the tool, and only "nope" is named.
    std::string notFound;  ///< the command the answer names
  } cases[] = {
      {"an unknown tool", true, "/other", "other"},
      {"an unknown command of a tool", true, "/testfuzzy/nope", "nope"},
      {"the overview without the right", false, "", ""},
      {"the main command without the right", false, "/main", "main"},
      {"the fuzzy test without the right", false, "/testfuzzy", "testfuzzy"},
      {"the SQL page without the right", false, "/dbedit/sqlquery", "dbedit/sqlquery"},
      {"a job start without the right", false, "/dbedit/backupdb", "dbedit/backupdb"},
      {"the transfer syntaxes without the right", false, "/showtransfersyntaxes", "showtransfersyntaxes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so that rights taken away here do not carry over to the next one.
    TSessionInfo session = session_;
    // Other strong rights are present on purpose: only "admin_isadmin" of the fixture's rights is
    // missing, and these must not make up for it.
    if (!c.admin) session.Rights = {"web_access", "pacs_fullread", "web_pacsadmin"};
    const toolstest::TAnswer answer =
        Request(db_.DB(), session, c.path, {"a=start", "q=select 1 from rdb$database"});
    EXPECT_EQ(answer.code, 2);
    EXPECT_EQ(answer.error, "Function not found: " + c.notFound);
    if (!c.admin) {
      EXPECT_TRUE(answer.children.empty());
    }
  }
  // The backup case sent "a=start" as well, so a refusal that came after the job was registered
  // would show up here.
  EXPECT_EQ(MaintenanceThreadManager().Count(), 0u);
}

TEST_F(ToolsPageTest, AVisitIsRecordedOncePerFiveMinutes) {
  // The log outlives this test while db_ does not, so the pointer is taken back at the end. The
  // checks in between are EXPECT, which do not leave the test early; an ASSERT could skip that
  // reset.
  GlobalAccessLog().SetDBInterface(&db_.DB());
  const std::string rows =
      "select count(*) from accesslist where module = 'admin' and submodule = 'tools' and accesstype = 3";
  TSessionInfo other = session_;
  other.UserID = "0000000000000000000000000000000000000078";
  other.Rights = {"web_access"};
  (void)Request(db_.DB(), other, "");
  // The refused visit must leave no row. Checking this before the administrator's visits keeps the
  // two results apart.
  EXPECT_EQ(db_.QueryValue(rows), "0");
  for (const char* path : {"", "/main", "/testfuzzy"}) (void)Request(db_.DB(), session_, path);
  // Three visits in quick succession, to different pages under the tools, share one row.
  EXPECT_EQ(db_.QueryValue(rows), "1");
  EXPECT_EQ(db_.QueryValue("select userid from accesslist where submodule = 'tools'"), session_.UserID);
  GlobalAccessLog().SetDBInterface(nullptr);
}

TEST_F(ToolsPageTest, TheFuzzyTestShowsTheScoreOfTwoEscapedTexts) {
  // One character over the limit of 1024, the shortest text that has to be refused.
  const std::string longText(1025, 'a');
  struct TCase {
    const char* name;
    std::vector<std::string> params;
    std::vector<std::string> shown;
    // Pieces that must not occur anywhere in the page. For the markup cases this is the raw tag,
    // so a single unescaped copy fails even if an escaped one is also there.
    std::vector<std::string> absent;
  } cases[] = {
      {"the windowed score, rounded",
       {"tfs_string1=chest", "tfs_string2=thin chest"},
       {"is <b> 43 %</b>.", "<b>\"chest\"</b> and <b>\"thin chest\"</b>"},
       {}},
      {"equal texts", {"tfs_string1=CHEST", "tfs_string2=chest"}, {"<b> 100 %</b>"}, {}},
      {"one text only", {"tfs_string1=chest"}, {"value=\"chest\""}, {"The distance between"}},
      {"markup in both texts",
       {"tfs_string1=<script>x</script>", "tfs_string2=a<script>x</script>b"},
       {"<b>\"&lt;script&gt;x&lt;/script&gt;\"</b>", "value=\"&lt;script&gt;x&lt;/script&gt;\""},
       {"<script>"}},
      {"format markers in a text stay text",
       {"tfs_string1=%s%d", "tfs_string2=%s%d%%"},
       {"<b>\"%s%d\"</b> and <b>\"%s%d%%\"</b> is <b> "},
       {}},
      {"a text over 1 KiB",
       {"tfs_string1=" + longText, "tfs_string2=aaa"},
       {"at most 1024 characters"},
       {"The distance between"}},
      {"the message and error blocks",
       {"message=<i>done</i>", "error=<i>bad</i>"},
       {"<div class=\"message\">&lt;i&gt;done&lt;/i&gt;</div>",
        "<div class=\"error\">&lt;i&gt;bad&lt;/i&gt;</div>"},
       {"<i>"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const toolstest::TAnswer answer = Request(db_.DB(), session_, "/testfuzzy", c.params);
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_NE(answer.text.find("<h1>Test Fuzzy Search</h1>"), std::string::npos);
    // The form has to be there in every case, also when a text was refused or missing.
    EXPECT_NE(answer.text.find("name=\"tfs_string2\""), std::string::npos);
    for (const std::string& text : c.shown) EXPECT_NE(answer.text.find(text), std::string::npos) << text;
    for (const std::string& text : c.absent) EXPECT_EQ(answer.text.find(text), std::string::npos) << text;
  }
}

TEST_F(ToolsPageTest, TheTransferSyntaxesAreListedInRegistryOrderWithTheirFlags) {
  for (const char* path : {"/showtransfersyntaxes", "/showtransfersyntaxes/showmain"}) {
    SCOPED_TRACE(path);
    const toolstest::TAnswer answer = Request(db_.DB(), session_, path);
    ASSERT_EQ(answer.code, 1) << answer.error;
    const std::string& html = answer.text;
    const TTransferSyntaxList& list = TransferSyntaxes();
    // With an empty registry the loop below would pass without checking a single row.
    ASSERT_GT(list.GetCount(), 3u);
    std::size_t at = html.find("<h2>Transfer Syntax</h2>");
    ASSERT_NE(at, std::string::npos);
    for (std::size_t i = 0; i < list.GetCount(); ++i) {
      const TTransferSyntaxObject& ts = list.GetItem(i);
      const auto flag = [](bool set) { return std::string(set ? "True" : "False"); };
      // Capabilities is a set of bits; the test leaves a nonzero value when the syntax can be
      // decoded, which becomes true. The next line does the same for encoding.
      const bool read = ts.Capabilities & CapabilityBit(tcCanDecode);
      const bool write = ts.Capabilities & CapabilityBit(tcCanEncode);
      // The three cells are matched as one string, line breaks included, so the flags are tied to
      // their own UID and cannot be taken from a neighbouring row.
      const std::string row = "<td id=\"1\">" + ts.UID +
                              "</td>\r\n  <td id=\"2\" style=\"text-align: right\">" + flag(read) +
                              "</td>\r\n  <td id=\"3\">" + flag(write) + "</td>";
      // Searching on from the previous row makes the registry order part of the check.
      const std::size_t found = html.find(row, at);
      ASSERT_NE(found, std::string::npos) << ts.UID << " missing or out of order";
      at = found;
    }
  }
  // The tool itself is found here, so the message names only the unknown command after it.
  EXPECT_EQ(Request(db_.DB(), session_, "/showtransfersyntaxes/other").error, "Function not found: other");
}

}  // namespace
