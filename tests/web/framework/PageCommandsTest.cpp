// The base dispatcher of command tables and the page class registry: how a
// table answers unknown commands, wrong methods, missing rights, missing
// confirmation tokens and exceptions, and how the registry makes pages and
// module families by name.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/Log.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/AccountHelpHtmlObjects.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/WebServer.h"

namespace {

/// A page with every kind of row.
class TTablePage : public TDynamicHtmlObject {
 public:
  // The name is the path segment under which a parent finds this page, as in "/table/read".
  explicit TTablePage(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) { Name = "table"; }

  const TPageCommands* CommandTable() const override {
    using P = TTablePage;
    // Each row holds methods, command, right, member and operation name. Fail stands in two rows,
    // with and without an operation, because that name shows up in the exception message. The rows
    // are static since the dispatcher gets a pointer to the table that must outlive this call.
    static constexpr TPageCommand kRows[] = {
        {kAnyMethod, "", "", RunMember<&P::Show>, "Show"},
        {kGet, "read", "", RunMember<&P::Read>, "Read"},
        {kPost | kPut, "write", "", RunMember<&P::Write>, "Write"},
        {kAnyMethod, "admin", "table_admin", RunMember<&P::Admin>, "Admin"},
        {kAnyMethod, "fail", "", RunMember<&P::Fail>, "Fail"},
        {kAnyMethod, "failbare", "", RunMember<&P::Fail>, ""},
        {kAnyMethod, "refuse", "", RunMember<&P::Refuse>, "Refuse"},
        {kGet, kAnySegment, "", RunMember<&P::Item>, "Item"},
    };
    // The first field is the page name put into exception messages; the last is a right for the
    // whole page, empty here, so just the "admin" row asks for one.
    static constexpr TPageCommands kTable{"TTablePage", kRows, ""};
    return &kTable;
  }

 private:
  // A member that returns nothing counts as answered: the dispatch yields 1.
  void Show() { Answer().Text = "show"; }
  void Read() { Answer().Text = "read"; }
  void Write() { Answer().Text = "write"; }
  void Admin() { Answer().Text = "admin"; }
  void Fail() { throw std::runtime_error("boom"); }
  // A member that returns an int sets the result code itself. This one writes no message, so its
  // case expects 2 with an empty error text.
  int Refuse() { return 2; }
  // A member that takes a string gets the matched command, which is how a catch-all row learns
  // which segment was asked for.
  void Item(const std::string& command) { Answer().Text = "item " + command; }
};

/// A module page with a page right, its own missing-right answer (nothing,
/// so that a later chain would run) and exceptions left to the caller.
class TGuardedPage : public THtmlObject {
 public:
  TGuardedPage() { Name = "guarded"; }

  const TPageCommands* CommandTable() const override {
    static constexpr TPageCommand kRows[] = {
        {kGet, "only", "", RunMember<&TGuardedPage::Only>, ""},
        {kGet, "raise", "", RunMember<&TGuardedPage::Raise>, ""},
    };
    // The empty page name makes exceptions pass through to the caller, and "guarded_use" is
    // required before any row is looked up.
    static constexpr TPageCommands kTable{"", kRows, "guarded_use"};
    return &kTable;
  }
  // The dispatcher hands this return value on as its result, so a missing right gives 0 here
  // instead of the 2 that TTablePage's missing row right gives.
  int AnswerMissingRight(const std::string& /*command*/, std::string_view right) override {
    Answer().Text = "missing " + std::string(right);
    return 0;
  }

 private:
  void Only() { Answer().Text = "only"; }
  void Raise() { throw std::runtime_error("up"); }
};

// One request and its expected outcome. An empty rights list means a session without rights, so
// having no session needs a marker of its own.
struct TDispatchCase {
  const char* name;
  std::string method;
  std::string command;
  std::vector<std::string> rights;  ///< the session's; {"-"}: no session
  // 1 means answered, 2 refused or not found, 3 an exception turned into an error message, and 0
  // the guarded page's answer to a missing right.
  int code;
  THttpStatus status;
  std::string text;  ///< the answer text when 1, else its error message
};

// Sets up and dispatches one case. The caller owns the session and declares it before the page, so
// the pointer given to the page stays valid while the page lives.
int RunCase(THtmlObject& page, const TDispatchCase& c, TSessionInfo& session) {
  session.Rights = c.rights;
  // Without a session the page gets a null pointer; the marker list written to Rights above is
  // then not consulted.
  page.SetSession(c.rights == std::vector<std::string>{"-"} ? nullptr : &session);
  page.OwnRequest().Method = c.method;
  return page.CallFunctionAndSetResultType(c.command);
}

// Shows that kAnyMethod takes GET, POST and HEAD but refuses PUT and DELETE. A row's missing right
// reads like an unknown command, with htOK and "Function not found", so the answer does not tell
// the two apart.
TEST(PageCommandsTest, TheTableAnswersCommandsMethodsRightsAndExceptions) {
  // A named row decides even when it refuses: GET "write" yields the 405 although the catch-all
  // accepts GET, and does not become "item write".
  const TDispatchCase cases[] = {
      {"empty command, a form's method", "POST", "", {}, 1, htOK, "show"},
      {"a link's row refuses DELETE", "DELETE", "", {}, 2, htMethodNotAllowed, "Method not allowed: DELETE "},
      {"a link's row refuses PUT",
       "PUT",
       "admin",
       {"table_admin"},
       2,
       htMethodNotAllowed,
       "Method not allowed: PUT admin"},
      {"named row of its method", "GET", "read", {}, 1, htOK, "read"},
      {"second method of a row", "PUT", "write", {}, 1, htOK, "write"},
      {"named row, other method", "GET", "write", {}, 2, htMethodNotAllowed, "Method not allowed: GET write"},
      {"HEAD of a link's showing row answers as its GET", "HEAD", "", {}, 1, htOK, "show"},
      {"HEAD of a row that names its methods",
       "HEAD",
       "read",
       {},
       2,
       htMethodNotAllowed,
       "Method not allowed: HEAD read"},
      {"a method without a bit of its own",
       "OPTIONS",
       "read",
       {},
       2,
       htMethodNotAllowed,
       "Method not allowed: OPTIONS read"},
      {"catch-all takes a segment", "GET", "1.2.3", {}, 1, htOK, "item 1.2.3"},
      {"catch-all, other method",
       "POST",
       "1.2.3",
       {},
       2,
       htMethodNotAllowed,
       "Method not allowed: POST 1.2.3"},
      {"a named row wins over the catch-all", "GET", "admin", {}, 2, htOK, "Function not found: admin"},
      {"right held", "POST", "admin", {"table_admin"}, 1, htOK, "admin"},
      {"no session", "GET", "admin", {"-"}, 2, htOK, "Function not found: admin"},
      {"exception with operation", "GET", "fail", {}, 3, htOK, "Exception in TTablePage.Fail. Message: boom"},
      {"exception without operation",
       "GET",
       "failbare",
       {},
       3,
       htOK,
       "Exception in TTablePage. Message: boom"},
      {"a member's own code", "GET", "refuse", {}, 2, htOK, ""},
  };
  TSessionInfo session;
  for (const TDispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each case, so that no text or status from the case before can satisfy a
    // check.
    TTablePage page(nullptr);
    EXPECT_EQ(RunCase(page, c, session), c.code);
    EXPECT_EQ(page.Answer().Status, c.status);
    // A case with code 2 or 3 is judged by its error message, as no member filled in the text.
    EXPECT_EQ(c.code == 1 ? page.Answer().Text : page.Answer().ErrorMessage, c.text);
  }
}

// The page right comes before the lookup: "nope" without the right gives "missing guarded_use",
// and with it "Function not found: nope".
TEST(PageCommandsTest, APageRightAndThePagesOwnAnswers) {
  const TDispatchCase cases[] = {
      {"without the page right: the page's answer, also for unknown commands",
       "GET",
       "nope",
       {},
       0,
       htOK,
       "missing guarded_use"},
      {"without a session", "GET", "only", {"-"}, 0, htOK, "missing guarded_use"},
      {"unknown command", "GET", "nope", {"guarded_use"}, 2, htOK, "Function not found: nope"},
      {"no catch-all: an empty command is unknown too",
       "GET",
       "",
       {"guarded_use"},
       2,
       htOK,
       "Function not found: "},
      {"wrong method",
       "POST",
       "only",
       {"guarded_use"},
       2,
       htMethodNotAllowed,
       "Method not allowed: POST only"},
      {"known command", "GET", "only", {"guarded_use"}, 1, htOK, "only"},
  };
  TSessionInfo session;
  for (const TDispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TGuardedPage page;
    const int code = RunCase(page, c, session);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(page.Answer().Status, c.status);
    // Unlike in the table test, code 0 also leaves its answer in Text, so just code 2 is compared
    // with the error message.
    EXPECT_EQ(code == 2 ? page.Answer().ErrorMessage : page.Answer().Text, c.text);
  }
  // Without a page name the exception goes up to the server's handler.
  TGuardedPage page;
  // The right is needed here: without it the dispatch would end in AnswerMissingRight and Raise
  // would not run.
  session.Rights = {"guarded_use"};
  page.SetSession(&session);
  page.OwnRequest().Method = "GET";
  EXPECT_THROW(page.CallFunctionAndSetResultType("raise"), std::runtime_error);
}

// Sends the request through a parent: the root finds its child "table" by the first segment, the
// child dispatches "read", and its code, status and text are then seen on the root.
TEST(PageCommandsTest, The405AndTheResultComeUpThePath) {
  TDynamicHtmlObject root(nullptr);
  root.AddChild(std::make_unique<TTablePage>(&root));
  // The method is set on the root alone, yet the child's row is judged by it, so the request has
  // to reach the child through its parent.
  root.OwnRequest().Method = "DELETE";
  root.Path = "/table/read";
  EXPECT_EQ(root.HandleRequest(nullptr), 2);
  EXPECT_EQ(root.Answer().Status, htMethodNotAllowed);
  EXPECT_EQ(root.Answer().ErrorMessage, "Method not allowed: DELETE read");

  // A separate tree, because the first root still holds the 405 status and error message.
  TDynamicHtmlObject second(nullptr);
  second.AddChild(std::make_unique<TTablePage>(&second));
  second.OwnRequest().Method = "GET";
  second.Path = "/table/read";
  EXPECT_EQ(second.HandleRequest(nullptr), 1);
  EXPECT_EQ(second.Answer().Text, "read");
}

/// A page whose changing rows count the runs of their members.
class TChangingPage : public TDynamicHtmlObject {
 public:
  // This name is the first half of "changing/save" in the log line checked below.
  explicit TChangingPage(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) { Name = "changing"; }

  const TPageCommands* CommandTable() const override {
    using P = TChangingPage;
    // The rows share one member, so differing results come from the row's methods, right and
    // change flag alone. kChanges asks for the token on each run; kChangesOnAction asks for it
    // when the parameter "a" names an action such as start, stop or terminate, while "a=cancel"
    // runs without one.
    static constexpr TPageCommand kRows[] = {
        {kAnyMethod, "show", "", RunMember<&P::Run>, ""},
        {kAnyMethod, "save", "", RunMember<&P::Run>, "", kChanges},
        {kPost, "post", "changing_write", RunMember<&P::Run>, "", kChanges},
        {kAnyMethod, "job", "", RunMember<&P::Run>, "", kChangesOnAction},
    };
    static constexpr TPageCommands kTable{"TChangingPage", kRows, ""};
    return &kTable;
  }

  // Shows whether the member ran, which the result code cannot: a refusal for a bad token returns
  // 1 as well.
  int runs = 0;

 private:
  void Run() {
    ++runs;
    Answer().Text = "ran";
  }
};

// A changing row runs only with the session's own token; the refusal comes
// before the member, after the method and right checks, and names the
// page's command and the peer in the log.
TEST(PageCommandsTest, ChangingRowsRunOnlyWithTheSessionsToken) {
  TSessionInfo session;
  session.SessionID = "SESSION-CHANGING-01";
  session.Rights = {"changing_write"};
  // Tokens are derived from the session ID, so the ID has to be set first. The second token is
  // well formed but belongs to another ID.
  const std::string own = SessionConfirmToken(session.SessionID);
  const std::string foreign = SessionConfirmToken("SESSION-CHANGING-02");
  // The cases fix the order of the checks: GET "post" without a token gives the 405, not the 403.
  // The token must match in letter case too, and the token made from an empty ID does not help a
  // request without a session. A valid token does not open a changing row to HEAD, PUT or DELETE,
  // even where the row says kAnyMethod.
  struct TCase {
    const char* name;
    std::string method;
    std::string command;
    std::vector<std::string> params;
    bool withSession;
    int code;
    THttpStatus status;
    int runs;
  } cases[] = {
      {"a showing row needs none", "GET", "show", {}, true, 1, htOK, 1},
      {"own token", "GET", "save", {"token=" + own}, true, 1, htOK, 1},
      {"no token", "GET", "save", {}, true, 1, htForbidden, 0},
      {"empty token", "GET", "save", {"token="}, true, 1, htForbidden, 0},
      {"another session's token", "GET", "save", {"token=" + foreign}, true, 1, htForbidden, 0},
      {"lower-case token", "GET", "save", {"token=" + platform::LowerAscii(own)}, true, 1, htForbidden, 0},
      {"no session, token of none",
       "GET",
       "save",
       {"token=" + SessionConfirmToken("")},
       false,
       1,
       htForbidden,
       0},
      {"the method comes first", "GET", "post", {}, true, 2, htMethodNotAllowed, 0},
      {"posted with the token", "POST", "post", {"token=" + own}, true, 1, htOK, 1},
      {"a job page shows without an action", "GET", "job", {"a=cancel"}, true, 1, htOK, 1},
      {"a job start", "GET", "job", {"a=start"}, true, 1, htForbidden, 0},
      {"a job stop", "GET", "job", {"a=stop"}, true, 1, htForbidden, 0},
      {"a job end", "GET", "job", {"a=terminate", "token=" + foreign}, true, 1, htForbidden, 0},
      {"a job start with the token", "GET", "job", {"a=start", "token=" + own}, true, 1, htOK, 1},
      // Only what a link or a form sends runs a changing row.
      {"HEAD with the token", "HEAD", "save", {"token=" + own}, true, 2, htMethodNotAllowed, 0},
      {"PUT with the token", "PUT", "save", {"token=" + own}, true, 2, htMethodNotAllowed, 0},
      {"DELETE with the token", "DELETE", "save", {"token=" + own}, true, 2, htMethodNotAllowed, 0},
      {"HEAD of a job start with the token",
       "HEAD",
       "job",
       {"a=start", "token=" + own},
       true,
       2,
       htMethodNotAllowed,
       0},
      {"HEAD of a job page without an action", "HEAD", "job", {"a=cancel"}, true, 1, htOK, 1},
      {"HEAD of a showing row", "HEAD", "show", {}, true, 1, htOK, 1},
  };
  // The log lines that name the refused command and the peer.
  const auto logged = [](const std::string& command) {
    const std::string named =
        "[Web] Refused \"changing/" + command + "\" without a valid confirmation token. IP: 192.0.2.7";
    std::vector<std::string> lines;
    GlobalLog().GetNonDebugLines(lines);
    int n = 0;
    for (const std::string& line : lines) n += line.find(named) != std::string::npos ? 1 : 0;
    return n;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the page, which gets a pointer to it, so the parameters outlive the page.
    TRequestParams params;
    for (const std::string& p : c.params) params.Add(p);
    TChangingPage page(nullptr);
    page.SetSession(c.withSession ? &session : nullptr);
    page.OwnRequest().Params = &params;
    page.OwnRequest().Method = c.method;
    page.OwnRequest().RemoteIP = "192.0.2.7";
    // The log is global and "save" is refused in several cases, so the lines are counted before
    // and after rather than expected to be one.
    const int before = logged(c.command);
    EXPECT_EQ(page.CallFunctionAndSetResultType(c.command), c.code);
    EXPECT_EQ(page.Answer().Status, c.status);
    EXPECT_EQ(page.runs, c.runs);
    // A token refusal adds exactly one line; a run or a 405 adds none.
    EXPECT_EQ(logged(c.command), before + (c.status == htForbidden ? 1 : 0));
    if (c.status == htForbidden) {
      EXPECT_EQ(page.Answer().Text,
                "<html><body><p>The confirmation is missing or has expired.</p></body></html>");
    }
  }
}

// The framework's own pages: unknown commands as before; none of their
// commands is bound to a method or a right.
TEST(PageCommandsTest, TheFrameworkPagesAnswerUnknownCommands) {
  // No row matches "nope", so there are no allowed methods to compare with: even DELETE gets
  // "Function not found" with htOK instead of a 405.
  TDynamicHtmlObject root(nullptr);
  TLoginHtmlObject login(&root);
  login.OwnRequest().Method = "DELETE";
  EXPECT_EQ(login.CallFunctionAndSetResultType("nope"), 2);
  EXPECT_EQ(login.Answer().ErrorMessage, "Function not found: nope");
  EXPECT_EQ(login.Answer().Status, htOK);
  // The help page and the static files take every segment as their data.
  THelpHtmlObject help(&root);
  TStaticFilesHtmlObject files;
  for (const THtmlObject* page :
       {static_cast<const THtmlObject*>(&help), static_cast<const THtmlObject*>(&files)}) {
    // A fatal check, because the loop below dereferences the table.
    ASSERT_NE(page->CommandTable(), nullptr);
    bool catchAll = false;
    for (const TPageCommand& row : page->CommandTable()->Rows) {
      catchAll = catchAll || row.Command == kAnySegment;
      EXPECT_EQ(row.Methods, kAnyMethod);
      EXPECT_EQ(row.Right, "");
    }
    EXPECT_TRUE(catchAll);
  }
}

// Page classes and modules are kept apart: Create finds a page class by name, while CreateModules
// builds the modules of a family that suit a branch.
TEST(PageClassRegistryTest, ClassesAndModuleFamiliesByName) {
  TPageClassRegistry registry;
  registry.Register("TTablePage",
                    [](TDynamicHtmlObject* parent) { return std::make_unique<TTablePage>(parent); });
  EXPECT_TRUE(registry.Contains("TTablePage"));
  EXPECT_EQ(registry.ClassNames(), std::vector<std::string>{"TTablePage"});
  EXPECT_FALSE(registry.Contains("TNoSuchPage"));
  TDynamicHtmlObject root(nullptr);
  std::unique_ptr<TDynamicHtmlObject> page = registry.Create("TTablePage", &root);
  EXPECT_EQ(page->Name, "table");
  EXPECT_EQ(page->Parent, &root);
  // Caught by hand, since the message is checked too; ADD_FAILURE marks the path on which nothing
  // was thrown.
  try {
    registry.Create("TNoSuchPage", &root);
    ADD_FAILURE() << "an unknown class was made";
  } catch (const EHtmlObjectException& e) {
    EXPECT_STREQ(e.what(), "Unknown page class: TNoSuchPage");
  }

  // Builds a factory whose modules carry the given name, so a test can tell which registration
  // made them. Capturing the bare pointer works because the names are string literals, which live
  // as long as the program.
  auto named = [](const char* name) {
    return [name] {
      auto module = std::make_unique<TGuardedPage>();
      module->Name = name;
      return module;
    };
  };
  registry.RegisterModule("family", "TFirst", {}, named("first"));
  // The condition's first field asks for a session and its second for a branch of that name; an
  // empty name fits every branch, and {} sets no condition.
  registry.RegisterModule("family", "TSession", {true, ""}, named("session"));
  registry.RegisterModule("family", "TJson", {true, "json"}, named("json"));
  registry.RegisterModule("family", "TFirst", {}, named("first again"));  // replaced in place
  registry.RegisterModule("other", "TOther", {}, named("other"));
  // Registering "TFirst" again left three names with "TFirst" still in front; just its factory
  // changed, which is why the cases below expect "first again".
  EXPECT_EQ(registry.ModuleNames("family"), (std::vector<std::string>{"TFirst", "TSession", "TJson"}));
  EXPECT_TRUE(registry.ModuleNames("unknown").empty());
  EXPECT_FALSE(registry.Contains("TFirst"));  // a module is no page class

  // `made` lists the names that the factories gave their modules, not the class names used for
  // registration. Without a session even a branch named "json" gets the unconditional module
  // alone.
  struct TCase {
    const char* name;
    std::string branch;
    bool session;
    std::vector<std::string> made;
  } cases[] = {
      {"no session", "json", false, {"first again"}},
      {"session, other branch", "xml", true, {"first again", "session"}},
      {"session, its branch", "json", true, {"first again", "session", "json"}},
  };
  TSessionInfo session;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlObject branch;
    branch.Name = c.branch;
    branch.SetSession(c.session ? &session : nullptr);
    std::vector<std::string> made;
    for (const auto& module : registry.CreateModules("family", branch)) made.push_back(module->Name);
    EXPECT_EQ(made, c.made);
  }
  THtmlObject branch;
  // A family that does not exist gives an empty list, whereas Create throws for a class that does
  // not exist.
  EXPECT_TRUE(registry.CreateModules("unknown", branch).empty());
}

// FamilyNames lists whatever joined, sorted by place; FamilyChildren then leaves out classes that
// are not registered, whose right the session lacks, or whose condition rejects the parent.
TEST(PageClassRegistryTest, PageFamiliesByPlaceRightAndCondition) {
  TPageClassRegistry registry;
  // "TUnregistered" is left out on purpose of this list: it joins the family below and so appears
  // in FamilyNames, but not among the children.
  for (const char* name : {"TLate", "TEarly", "TTied", "TRighted", "TWhen"})
    registry.Register(name, [](TDynamicHtmlObject* parent) { return std::make_unique<TTablePage>(parent); });
  // Joined out of order: the places order them, a tie keeps the order of
  // joining, and joining again moves a class instead of adding it twice.
  registry.JoinFamily("family", "TLate", 30);
  registry.JoinFamily("family", "TTied", 20);
  registry.JoinFamily("family", "TEarly", 20);
  registry.JoinFamily("family", "TUnregistered", 25);
  registry.JoinFamily("family", "TRighted", 40, "web_accesslog");
  registry.JoinFamily("family", "TWhen", 5, "",
                      [](const THtmlObject& parent) { return parent.Name == "chosen"; });
  // Moves "TLate" from 30 to 50, which puts it behind "TRighted" at 40.
  registry.JoinFamily("family", "TLate", 50);
  // Places are kept per family: "TEarly" stays at 20 in "family" although it joins "other" at 10.
  registry.JoinFamily("other", "TEarly", 10);
  EXPECT_EQ(registry.FamilyNames("family"),
            (std::vector<std::string>{"TWhen", "TTied", "TEarly", "TUnregistered", "TRighted", "TLate"}));
  EXPECT_TRUE(registry.FamilyNames("unknown").empty());

  struct TCase {
    const char* name;
    std::string parentName;
    std::vector<std::string> rights;
    bool session;
    std::vector<std::string> children;
  } cases[] = {
      {"no session", "x", {}, false, {"TTied", "TEarly", "TLate"}},
      {"session without the right", "x", {"web_access"}, true, {"TTied", "TEarly", "TLate"}},
      {"right and condition",
       "chosen",
       {"web_accesslog"},
       true,
       {"TWhen", "TTied", "TEarly", "TRighted", "TLate"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the parent that points to it, so it is destroyed after the parent.
    TSessionInfo session;
    session.Rights = c.rights;
    TDynamicHtmlObject parent(nullptr);
    parent.Name = c.parentName;
    parent.SetSession(c.session ? &session : nullptr);
    EXPECT_EQ(registry.FamilyChildren("family", parent), c.children);
  }
  TDynamicHtmlObject parent(nullptr);
  EXPECT_TRUE(registry.FamilyChildren("unknown", parent).empty());
}

}  // namespace

/// A page whose table matches the last segment, with a hook that notes
/// every command it sees before the dispatch.
class TLastSegmentPage : public TDynamicHtmlObject {
 public:
  // The path segment "last" leads to this page; what follows it arrives as the command.
  explicit TLastSegmentPage(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) { Name = "last"; }

  // Notes the command as it came, before it is cut to its last segment.
  void BeforeCommand(const std::string& command) override { seen.push_back(command); }
  const TPageCommands* CommandTable() const override {
    using P = TLastSegmentPage;
    static constexpr TPageCommand kRows[] = {
        {kAnyMethod, "", "", RunMember<&P::Run>, "Run"},
        {kAnyMethod, "show", "", RunMember<&P::Run>, "Run"},
        {kPost, "save", "", RunMember<&P::Run>, "Run"},
        {kAnyMethod, "admin", "last_admin", RunMember<&P::Run>, "Run"},
    };
    // kLastSegment makes the lookup use the part after the last slash. There is no catch-all row,
    // so an unlisted segment is not found.
    static constexpr TPageCommands kTable{"TLastSegmentPage", kRows, "", kLastSegment};
    return &kTable;
  }

  std::vector<std::string> seen;

 private:
  // The member receives the segment, not the whole command: "global/show" writes "ran show".
  void Run(const std::string& command) { Answer().Text = "ran " + command; }
};

// A single trailing slash is ignored, so "a/show/" gives "show". With two, an empty segment
// remains after the first is dropped, so "show//" gives "" rather than "show".
TEST(PageCommandsTest, LastSegmentOfACommand) {
  const struct {
    const char* command;
    const char* segment;
  } cases[] = {
      {"", ""},          {"show", "show"}, {"a/show", "show"}, {"a/b/show", "show"}, {"a/show/", "show"},
      {"/show", "show"}, {"a//", ""},      {"show//", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LastCommandSegment(c.command), c.segment) << c.command;
}

// The hook runs for every command, before the lookup and the rights; the
// rows are found, refused and run by the last segment.
TEST(PageCommandsTest, ALastSegmentTableAndTheHookBeforeIt) {
  // Error messages name the segment as well: "x/admin" without the right reads "Function not
  // found: admin".
  const TDispatchCase cases[] = {
      {"empty rest", "GET", "", {}, 1, htOK, "ran "},
      {"the segment alone", "GET", "show", {}, 1, htOK, "ran show"},
      {"under a sub-path", "GET", "global/show", {}, 1, htOK, "ran show"},
      {"a trailing slash", "GET", "global/show/", {}, 1, htOK, "ran show"},
      {"unknown: named by the segment", "GET", "global/nope", {}, 2, htOK, "Function not found: nope"},
      {"other method", "GET", "global/save", {}, 2, htMethodNotAllowed, "Method not allowed: GET save"},
      {"its method", "POST", "global/save", {}, 1, htOK, "ran save"},
      {"right missing", "GET", "x/admin", {}, 2, htOK, "Function not found: admin"},
      {"right held", "GET", "x/admin", {"last_admin"}, 1, htOK, "ran admin"},
  };
  TSessionInfo session;
  for (const TDispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLastSegmentPage page(nullptr);
    EXPECT_EQ(RunCase(page, c, session), c.code);
    EXPECT_EQ(page.Answer().Status, c.status);
    EXPECT_EQ(c.code == 1 ? page.Answer().Text : page.Answer().ErrorMessage, c.text);
    // One entry holding the full command is expected in each case, also where the row is unknown,
    // refused or lacks its right.
    EXPECT_EQ(page.seen, std::vector<std::string>{c.command});
  }
  // Through the tree the page gets the whole rest of the path.
  TDynamicHtmlObject root(nullptr);
  // The root owns the page; AddChild's result is kept to read `seen` afterwards and is valid as
  // long as the root lives.
  auto* page = static_cast<TLastSegmentPage*>(root.AddChild(std::make_unique<TLastSegmentPage>(&root)));
  root.OwnRequest().Method = "GET";
  // The tree uses up "last" to find the child and passes "global/show" on; the hook sees that
  // whole rest, while the row is found by "show".
  root.Path = "/last/global/show";
  EXPECT_EQ(root.HandleRequest(nullptr), 1);
  EXPECT_EQ(root.Answer().Text, "ran show");
  EXPECT_EQ(page->seen, std::vector<std::string>{"global/show"});
}
