// The command tables of the PACS pages: unknown commands, missing rights
// (which read as unknown commands here) and methods (which none of these
// pages restricts); and the PACS page's children made by class name.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/SessionInfo.h"
#include "web/framework/HtmlObject.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsViewerHtmlObject.h"
#include "web/pacs/RadExpoMonitorHtmlObject.h"
#include "web/pacs/WadoHtmlObject.h"

namespace {

// A value added here needs its case in NewPage and a place in the list of kinds that the first
// test loops over for the command tables.
enum TPageKind { pkPacs, pkViewer, pkOHIF, pkWado, pkRem };

// The caller owns the new page and uses it without a null check, so each kind in the case tables
// must have its case here.
std::unique_ptr<THtmlObject> NewPage(TPageKind kind) {
  switch (kind) {
    case pkPacs:
      return std::make_unique<TPacsHtmlObject>(nullptr);
    case pkViewer:
      return std::make_unique<TPacsViewerHtmlObject>(nullptr);
    case pkOHIF:
      return std::make_unique<TPacsViewerOHIFHtmlObject>(nullptr);
    case pkWado:
      return std::make_unique<TWadoHtmlObject>(nullptr);
    case pkRem:
      return std::make_unique<TRadExpoMonitorHtmlObject>(nullptr);
  }
  // Reached only for a value outside the enum.
  return nullptr;
}

// A missing right and a misspelled command must give the same answer, so a caller cannot tell from
// it that the command exists. Each row gets a session and page of its own, so no answer carries
// over to the next.
TEST(PacsDispatchTest, UnknownCommandsAndMissingRightsReadAsNotFound) {
  struct TCase {
    const char* name;
    TPageKind page;
    std::string method;
    std::string command;
    std::vector<std::string> rights;
    // No row fills this, so the session has no access rules and its rights alone decide.
    std::vector<std::string> rules = {};
  };
  // Rows that use this full set can fail only by the command's name; the rows with fewer rights
  // lack the one their command needs.
  const std::vector<std::string> all = {"web_access", "pacs_fullread", "web_pacsadmin", "web_forward"};
  const TCase cases[] = {
      {"pacs: unknown", pkPacs, "GET", "nope", all},
      {"pacs: unknown under another method", pkPacs, "DELETE", "nope", all},
      {"pacs: the query page without PACS access", pkPacs, "GET", "main", {"web_pacsadmin", "web_forward"}},
      {"pacs: terms without PACS access", pkPacs, "POST", "acceptterms", {"web_access"}},
      {"pacs: deleting without web_pacsadmin", pkPacs, "GET", "askdelete", {"pacs_fullread"}},
      {"pacs: sending without web_forward", pkPacs, "GET", "startsendjob", {"pacs_fullread"}},
      {"pacs: downloading without PACS access", pkPacs, "GET", "addtodownloadjob", {"web_forward"}},
      {"pacs: names are case-sensitive", pkPacs, "GET", "AskDelete", all},
      {"viewer: unknown", pkViewer, "GET", "nope", all},
      {"viewer: a call under another name", pkViewer, "POST", "ajaxgetseriesx", all},
      {"OHIF viewer: unknown", pkOHIF, "GET", "ajaxgetseries", all},
      {"wado: unknown", pkWado, "PUT", "nope", all},
      {"dose monitor: unknown", pkRem, "GET", "nope", all},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionInfo session;
    session.Rights = c.rights;
    session.PacsAccessRules = c.rules;
    // Declared after the session, so it is destroyed first, while the session it was given still
    // exists.
    std::unique_ptr<THtmlObject> page = NewPage(c.page);
    page->SetSession(&session);
    page->OwnRequest().Method = c.method;
    EXPECT_EQ(page->CallFunctionAndSetResultType(c.command), 2);
    EXPECT_EQ(page->Answer().ErrorMessage, "Function not found: " + c.command);
    // The refusal shows in the result 2 and in the message; the status stays htOK.
    EXPECT_EQ(page->Answer().Status, htOK);
  }
  // Their commands take what a link or a form sends, but the job forms'
  // saves, which take only their post.
  for (TPageKind kind : {pkPacs, pkViewer, pkOHIF, pkWado, pkRem}) {
    // The page is a temporary that is gone after this statement, so the table must outlive the
    // page that returns it.
    const TPageCommands* table = NewPage(kind)->CommandTable();
    ASSERT_NE(table, nullptr);
    for (const TPageCommand& row : table->Rows) {
      // Both conditions must hold: a row that takes only a post but is not marked kChanges still
      // fails the check below.
      if (row.Methods == kPost && row.Effect == kChanges) continue;
      EXPECT_EQ(row.Methods, kAnyMethod) << row.Command;
    }
  }
}

TEST(PacsDispatchTest, ThePacsPageMakesItsChildrenByClassName) {
  // The registry has to exist before the two calls that register pages, and before the PACS page
  // looks up its children's classes.
  CreatePageClassRegistry();
  RegisterPacsViewerPages();
  RegisterWadoPages();
  struct TCase {
    const char* name;
    std::vector<std::string> rights;
    std::string viewer;
    const char* viewerClass;  ///< of the "viewer" child; nullptr: no children
  } cases[] = {
      {"built-in viewer", {"pacs_fullread"}, "WebGL", "TPacsViewerHtmlObject"},
      {"OHIF viewer", {"pacs_fullread"}, "OHIF", "TPacsViewerOHIFHtmlObject"},
      {"no PACS access: no children", {"web_access"}, "WebGL", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionInfo session;
    session.Rights = c.rights;
    session.Settings.SetValue("viewer.viewer", c.viewer);
    TPacsHtmlObject page(nullptr);
    page.SetSession(&session);
    page.OwnRequest().Method = "GET";
    // The first path part names the child and the rest is its command. With a viewer child the
    // message names only "nope"; without children the PACS page itself reports "viewer/nope".
    page.Path = "/viewer/nope";
    EXPECT_EQ(page.HandleRequest(nullptr), 2);
    std::vector<std::string> names;
    for (const auto& child : page.Children) names.push_back(child->Name);
    if (c.viewerClass == nullptr) {
      EXPECT_TRUE(names.empty());
      EXPECT_EQ(page.Answer().ErrorMessage, "Function not found: viewer/nope");
      continue;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"viewer", "wado", "rem"}));
    // The viewer is the first child, as the name list above shows. The cast can tell the two
    // viewers apart only while the OHIF class does not derive from the built-in one.
    const bool builtIn = dynamic_cast<TPacsViewerHtmlObject*>(page.Children.front().get()) != nullptr;
    EXPECT_EQ(builtIn, std::string(c.viewerClass) == "TPacsViewerHtmlObject");
    EXPECT_EQ(page.Answer().ErrorMessage, "Function not found: nope");
  }
  // Pairs with the create call at the top; the pages of the loop are gone by now.
  DestroyPageClassRegistry();
}

}  // namespace
