// The RIS root page in process: its commands, its menu entries and the child
// pages it takes from the page class registry, with and without the right
// "ris_readfrom".
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "dicom/data/DicomRegistries.h"
#include "session/SessionInfo.h"
#include "support/WidgetBalance.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/MWLStatusHtmlList.h"
#include "web/ris/RISHtmlObject.h"

namespace {

using risformtest::Count;

/// Stands for a RIS child page that a later folder registers: answers
/// every command with its name.
class TFakeChildPage : public TDualMenuHtmlObject {
 public:
  TFakeChildPage(TDynamicHtmlObject* parent, std::string name) : TDualMenuHtmlObject(parent) {
    Name = std::move(name);
  }
  // The answer repeats what is left of the path after the child's own name, so a test can tell
  // both which child was chosen and which command reached it. For "rispat/query" the text is
  // "child rispat query"; for plain "mpps" the command is empty and the text keeps its trailing
  // blank, "child mpps ".
  int CallFunctionAndSetResultType(const std::string& command) override {
    Answer().Text = "child " + Name + " " + command;
    return 1;
  }
};

class RisRootTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The page class registry has to exist before RegisterRisPages
  // and the two Register calls below can add to it.
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreatePageClassRegistry();
    RegisterRisPages();
    // Two of the children, registered as their folders will.
    PageClassRegistry().Register("TRISPatientHtmlObject", [](TDynamicHtmlObject* parent) {
      // The name under which a page is registered is separate from the name it answers to: the
      // factory is stored under the class name, while "rispat" is the path segment that the tests
      // request.
      return std::make_unique<TFakeChildPage>(parent, "rispat");
    });
    PageClassRegistry().Register("TRISMPPSHtmlObject", [](TDynamicHtmlObject* parent) {
      return std::make_unique<TFakeChildPage>(parent, "mpps");
    });
  }
  static void TearDownTestSuite() { DestroyPageClassRegistry(); }

  // GoogleTest builds a new fixture for each test, so settings and rights changed in one test do
  // not reach the next. UserID is set first because the session is then handed to
  // LoadUserSettings.
  RisRootTest() {
    session_.UserID = "0000000000000000000000000000000000000078";
    LoadUserSettings(db_.DB(), session_);
  }

  // Builds a root page without a parent and gives it the request data by hand. Rights is replaced,
  // not extended, so a test that needs a further right must add it after this call, and a second
  // call drops it again.
  std::unique_ptr<TRISHtmlObject> NewPage(bool right) {
    session_.Rights = {"web_access"};
    if (right) session_.Rights.push_back("ris_readfrom");
    // Create hands back an owning pointer to a base type, so ownership is released and wrapped
    // again as the concrete type. The static_cast is unchecked and relies on the registry building
    // a TRISHtmlObject under this name.
    auto page = std::unique_ptr<TRISHtmlObject>(
        static_cast<TRISHtmlObject*>(PageClassRegistry().Create("TRISHtmlObject", nullptr).release()));
    // The request and session get plain pointers to fixture members, so a page must not outlive
    // its fixture. The tests keep to this by holding each page in a local variable.
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &params_;
    return page;
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  TRequestParams params_;
};

TEST_F(RisRootTest, CommandsByRight) {
  struct {
    const char* name;
    bool right;
    const char* path;
    int code;
    const char* shows;  // in the answer text
    const char* error;  // ErrorMessage
  } cases[] = {
      {"bare path", true, "", 1, "RIS Overview.", ""},
      {"main", true, "main", 1, "RIS Overview.", ""},
      {"unknown", true, "other", 2, "", "Function not found: other"},
      {"a child", true, "rispat/query", 1, "child rispat query", ""},
      {"the last child", true, "mpps", 1, "child mpps ", ""},
      {"no right: overview", false, "", 2, "", "Function not found: "},
      {"no right: no child", false, "rispat/query", 2, "", "Function not found: rispat/query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TRISHtmlObject> page = NewPage(c.right);
    page->Path = c.path;
    EXPECT_EQ(page->HandleRequest(nullptr), c.code);
    // Searching for an empty string finds it at position 0, so rows with an empty "shows" pass
    // here whatever the text is. Those rows are decided by the code and the error message.
    EXPECT_NE(page->Answer().Text.find(c.shows), std::string::npos) << page->Answer().Text;
    EXPECT_EQ(page->Answer().ErrorMessage, c.error);
    // The two fakes, the three order pages, the visit and service episode
    // pages, the appointment page and the two calendars RegisterRisPages adds.
    EXPECT_EQ(page->Children.size(), c.right ? 10u : 0u);
  }
}

TEST_F(RisRootTest, OverviewHasTheSearchFormForThePatientPage) {
  // The last part of the key is the slot number. The two tags give different input names further
  // down: 00100010 appears with the suffix ".fn:1", while 00100020 is used unchanged.
  session_.Settings.SetValue("rispat.searchfields.1", "00100010");
  session_.Settings.SetValue("rispat.searchfields.2", "00100020");
  std::unique_ptr<TRISHtmlObject> page = NewPage(true);
  page->Path = "main";
  ASSERT_EQ(page->HandleRequest(nullptr), 1);
  // A reference into the page's answer, valid only while the page lives.
  const std::string& html = page->Answer().Text;
  EXPECT_EQ(page->Answer().ContentType, "text/html");
  // An empty result means that no unbalanced tag was found.
  EXPECT_EQ(webtest::UnbalancedTags(html), "");
  EXPECT_NE(html.find("      <h2>RIS Overview.</h2>\r\n"), std::string::npos);
  EXPECT_NE(html.find("action=\"/ris/rispat/query\""), std::string::npos) << html;
  EXPECT_NE(html.find("name=\"00100010.fn:1\""), std::string::npos);
  EXPECT_NE(html.find("name=\"00100020\""), std::string::npos);
  EXPECT_NE(html.find("<div class=\"row nubocontainer\">"), std::string::npos);
  // The main menu entry and the active "Home" entry.
  EXPECT_EQ(Count(html, "<li id=\"ris\" class=\"nav-item active\">"), 1) << html;
  EXPECT_NE(html.find("title=\"Radiology Information System\">RIS</a>"), std::string::npos);
}

TEST_F(RisRootTest, OverviewWithoutSearchFieldsLinksTheirSettings) {
  std::unique_ptr<TRISHtmlObject> page = NewPage(true);
  // Must follow NewPage, which overwrites the list of rights.
  session_.Rights.push_back("web_overridedefaults");
  // The new database's default fields, switched off.
  for (const char* slot : {"1", "2", "3"})
    session_.Settings.SetValue(std::string("rispat.searchfields.") + slot, "hidden");
  page->Path = "main";
  ASSERT_EQ(page->HandleRequest(nullptr), 1);
  const std::string& html = page->Answer().Text;
  EXPECT_EQ(webtest::UnbalancedTags(html), "");
  EXPECT_EQ(html.find("action=\"/ris/rispat/query\""), std::string::npos) << html;
  EXPECT_NE(html.find("This search has no search fields. <a class=\"alert-link\" "
                      "href=\"/account/websettings/rispat/\">Choose the search fields</a>"),
            std::string::npos)
      << html;
  // The step list stays.
  EXPECT_NE(html.find("<div class=\"row nubocontainer\">"), std::string::npos);
}

// Only a whole number other than zero switches the filter on, and blanks around it are ignored.
// The first day is Today minus the setting: "7" gives 45000 - 7 = 44993, and "-2" gives 45002, a
// start in the future. "1.5" is rejected as a whole and not cut to 1.
TEST_F(RisRootTest, StepListWindowFromTheUserSetting) {
  struct {
    const char* name;
    const char* setting;
    bool filtered;
    double daysBack;
  } cases[] = {
      {"seven days", "7", true, 7}, {"not a number", "x", false, 0},   {"empty", "", false, 0},
      {"zero", "0", false, 0},      {"blanks around", " 3 ", true, 3}, {"a fraction", "1.5", false, 0},
      {"negative", "-2", true, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Settings.SetValue("risstart.spslisttimerange", c.setting);
    std::unique_ptr<TRISHtmlObject> page = NewPage(true);
    TMWLStatusHtmlList list;
    // A fixed day number keeps the expected dates independent of the clock.
    list.Today = 45000;
    page->SetUpStepList(list);
    EXPECT_EQ(list.UseDateFilter(), c.filtered);
    // FromDate is compared only with the filter on; the daysBack of 0 in the other rows is never
    // read.
    if (c.filtered) {
      EXPECT_EQ(list.FromDate(), 45000 - c.daysBack);
    }
  }
  // The overview shows the box.
  std::unique_ptr<TRISHtmlObject> page = NewPage(true);
  // The session still holds "-2" from the last row of the table, so the box is rendered with that
  // setting.
  page->Path = "";
  ASSERT_EQ(page->HandleRequest(nullptr), 1);
  EXPECT_NE(page->Answer().Text.find("<h3>Procedure Steps</h3>"), std::string::npos) << page->Answer().Text;
}

TEST_F(RisRootTest, MenuEntriesByRightAndPath) {
  {
    std::unique_ptr<TRISHtmlObject> page = NewPage(false);
    // No request is handled in this block, so the target and the path flag are set by hand before
    // the menus are rendered.
    page->SetTargetObject(page.get());
    page->OnRequestPath = true;
    page->RenderBeforeChildren();
    EXPECT_EQ(page->MainMenuSection, "");
    EXPECT_EQ(page->SubMenu, nullptr);
  }
  {
    // On the path but another page answered: "Home" is not active.
    std::unique_ptr<TRISHtmlObject> page = NewPage(true);
    page->SetTargetObject(page.get());
    page->OnRequestPath = true;
    page->RenderBeforeChildren();
    EXPECT_NE(page->MainMenuSection.find("href=\"/ris\""), std::string::npos) << page->MainMenuSection;
    // A fatal check, because the lines after it dereference SubMenu; the size check that follows
    // protects Items[0] in the same way.
    ASSERT_NE(page->SubMenu, nullptr);
    ASSERT_EQ(page->SubMenu->Items.size(), 1u);
    EXPECT_EQ(page->SubMenu->Items[0]->Caption, "Home");
    EXPECT_FALSE(page->SubMenu->Items[0]->Active);
  }
  {
    // The error answer of an unknown command still marks "Home".
    std::unique_ptr<TRISHtmlObject> page = NewPage(true);
    page->Path = "other";
    // Here the page goes through real request handling, and nothing is set by hand. The code 2
    // shows that the command failed, yet the entry is expected to be active.
    EXPECT_EQ(page->HandleRequest(nullptr), 2);
    page->RenderBeforeChildren();
    ASSERT_NE(page->SubMenu, nullptr);
    EXPECT_TRUE(page->SubMenu->Items[0]->Active);
  }
  {
    // Not on the request's path: the main entry, inactive, and no second row.
    std::unique_ptr<TRISHtmlObject> page = NewPage(true);
    page->SetTargetObject(page.get());
    page->RenderBeforeChildren();
    // The closing quote matters: an active entry has the class "nav-item active" and would not
    // match this text.
    EXPECT_NE(page->MainMenuSection.find("class=\"nav-item\""), std::string::npos);
    EXPECT_EQ(page->SubMenu, nullptr);
  }
}

}  // namespace
