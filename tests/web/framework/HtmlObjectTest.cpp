// The page tree: dispatch down the path, one request and one answer per
// tree, render targets,
// section routing, the menus and the page frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "web/framework/HtmlObject.h"

namespace {

/// A page that records the command it ran.
template <class Base>
class TRecordingPage : public Base {
 public:
  // Base is a template parameter, so its members are not found by plain lookup; Name, Path and
  // Answer() have to be reached through this->.
  TRecordingPage(TDynamicHtmlObject* parent, const std::string& name, std::vector<std::string>& log)
      : Base(parent), log_(log) {
    this->Name = name;
  }
  // Logs "name:command|path", where the last part is whatever Path still holds when the command
  // runs. The name also goes into the answer, so a test can see at the root which page replied.
  // The 1 is what HandleRequest is expected to hand back to its caller.
  int CallFunctionAndSetResultType(const std::string& command) override {
    log_.push_back(this->Name + ":" + command + "|" + this->Path);
    this->Answer().Text = this->Name;
    return 1;
  }

 private:
  // Refers to the caller's vector, which has to outlive the page.
  std::vector<std::string>& log_;
};

/// A plain (not dynamic) page.
class TPlainPage : public THtmlObject {
 public:
  TPlainPage(const std::string& name, std::vector<std::string>& log) : log_(log) { Name = name; }
  // Uses the same log format as the recording page, so both kinds can stand in one table of
  // expectations. It writes no answer.
  int CallFunctionAndSetResultType(const std::string& command) override {
    log_.push_back(Name + ":" + command + "|" + Path);
    return 1;
  }

 private:
  std::vector<std::string>& log_;
};

// The log is declared before the root, so it is destroyed after the pages that hold references to
// it. Those references are bound to this object's own member, so a tree has to stay where it was
// built. The raw pointers a and pacs point at children owned by root.
struct TTree {
  std::vector<std::string> log;
  std::unique_ptr<TRecordingPage<TDynamicHtmlObject>> root;
  TDynamicHtmlObject* a = nullptr;
  TDynamicHtmlObject* pacs = nullptr;

  TTree() {
    root = std::make_unique<TRecordingPage<TDynamicHtmlObject>>(nullptr, "root", log);
    a = static_cast<TDynamicHtmlObject*>(
        root->AddChild(std::make_unique<TRecordingPage<TDynamicHtmlObject>>(root.get(), "a", log)));
    pacs = static_cast<TDynamicHtmlObject*>(
        root->AddChild(std::make_unique<TRecordingPage<TDynamicHtmlObject>>(root.get(), "pacs", log)));
    root->AddChild(std::make_unique<TPlainPage>("plain", log));
  }
};

// Each ran string is a whole log entry. For "/a/b/c" the segment a picks the page, and b matches
// no child of it, so the command is "b/c" while Path has moved past b to "c". The plain page given
// the same tail gets only "b" as its command, again with "c" left in Path.
TEST(DispatchTest, SegmentsReachTheirPages) {
  struct {
    const char* name;
    std::string path;
    std::string ran;
  } cases[] = {
      {"empty path: root's empty command", "", "root:|"},
      {"trailing slash: empty command of the page", "/pacs/", "pacs:|"},
      {"dynamic page takes the rest as command", "/a/b/c", "a:b/c|c"},
      {"plain page takes one segment, path keeps the rest", "/plain/b/c", "plain:b|c"},
      {"unknown first segment goes to the root", "/x/y", "root:x/y|y"},
      {"matching is case-sensitive", "/PACS", "root:PACS|"},
      {"segments are trimmed", "/ pacs /show", "pacs:show|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case, since a dispatch leaves its marks on the pages and its entry in
    // the log.
    TTree tree;
    tree.root->Path = c.path;
    EXPECT_EQ(tree.root->HandleRequest(nullptr), 1);
    // Exactly one page may run for a request. The assertion also guards the index below: on an
    // empty log it leaves the test before log[0] is read.
    ASSERT_EQ(tree.log.size(), 1u);
    EXPECT_EQ(tree.log[0], c.ran);
  }
}

TEST(DispatchTest, TargetAndRequestPathMarks) {
  TTree tree;
  // Puts a third level under a, logging to the same vector, so that the path crosses a page that
  // is neither root nor target.
  auto* b = static_cast<TDynamicHtmlObject*>(
      tree.a->AddChild(std::make_unique<TRecordingPage<TDynamicHtmlObject>>(tree.a, "b", tree.log)));
  tree.root->Path = "/a/b/run";
  tree.root->HandleRequest(nullptr);
  EXPECT_EQ(tree.log, (std::vector<std::string>{"b:run|"}));
  // The target is known to itself and to its ancestors, while a sibling off the path keeps a null
  // pointer.
  EXPECT_EQ(b->TargetObject, b);
  EXPECT_EQ(tree.a->TargetObject, b);
  EXPECT_EQ(tree.root->TargetObject, b);
  EXPECT_EQ(tree.pacs->TargetObject, nullptr);
  EXPECT_TRUE(tree.root->OnRequestPath);
  EXPECT_TRUE(tree.a->OnRequestPath);
  EXPECT_TRUE(b->OnRequestPath);
  EXPECT_FALSE(tree.pacs->OnRequestPath);
  // OnRequestPath is set along the whole path, but Handled only on the page that ran the command.
  EXPECT_TRUE(b->Handled);
  EXPECT_FALSE(tree.root->Handled);
  EXPECT_EQ(tree.root->Answer().Text, "b");
}

TEST(DispatchTest, ContextGoesDownAndResultComesUp) {
  std::vector<std::string> log;
  TDynamicHtmlObject root(nullptr);
  root.OwnRequest().ServerName = "Srv";
  root.OwnRequest().Method = "POST";
  root.OwnRequest().DataDir = "/d/";
  TRequestParams params;
  root.OwnRequest().Params = &params;

  // A local class cannot use the test's local variables, so what the page saw is kept in a member
  // and read through the page pointer after the dispatch.
  class TResultPage : public TDynamicHtmlObject {
   public:
    using TDynamicHtmlObject::TDynamicHtmlObject;
    int CallFunctionAndSetResultType(const std::string&) override {
      // Joins the request fields into one string, so a single comparison covers them. The counter
      // is tested before it is called, and an unset one would show up as "no count" instead of
      // failing inside the page.
      seen = Request().ServerName + " " + Request().Method + " " + Request().DataDir + " " +
             (Request().Params ? "params" : "none") + " " +
             (Request().OnEventReceiverCount ? std::to_string(Request().OnEventReceiverCount()) : "no count");
      // The page fills its answer field by field, and the test reads the same fields back from the
      // root.
      Answer().Kind = 2;
      Answer().RedirectURL = "/next";
      Answer().Status = htSeeOther;
      Answer().ContentType = "text/x";
      Answer().ErrorMessage = "msg";
      return 1;
    }
    std::string seen;
  };
  auto* page = static_cast<TResultPage*>(root.AddChild(std::make_unique<TResultPage>(&root)));
  page->Name = "p";
  // Set after the child was made: the dispatch hands it down.
  root.OwnRequest().OnEventReceiverCount = [] { return 5; };
  root.Path = "/p/x";
  EXPECT_EQ(root.HandleRequest(nullptr), 1);
  EXPECT_EQ(page->seen, "Srv POST /d/ params 5");
  EXPECT_EQ(root.Answer().Kind, 2);
  EXPECT_EQ(root.Answer().RedirectURL, "/next");
  EXPECT_EQ(root.Answer().Status, htSeeOther);
  EXPECT_EQ(root.Answer().ContentType, "text/x");
  EXPECT_EQ(root.Answer().ErrorMessage, "msg");
}

// Branches made on their own (as the REST format branches and their modules
// are) join the tree when they are added: they read the server's request
// and answer into the root, wherever in the subtree the command runs.
TEST(DispatchTest, SubtreeAddedLaterSharesTheRequestAndTheAnswer) {
  class TAnsweringPage : public THtmlObject {
   public:
    explicit TAnsweringPage(std::string name) { Name = std::move(name); }
    int CallFunctionAndSetResultType(const std::string& command) override {
      // The text combines a value from the root's request with the page's own name and command:
      // "branch/leaf/x" gives "/base/" + "leaf" + ":" + "x".
      Answer().Text = Request().BaseURL + Name + ":" + command;
      Answer().Status = htCreated;
      return 1;
    }
  };
  TWebRequest request;
  request.BaseURL = "/base/";
  TDynamicHtmlObject root(nullptr);
  root.SetRequest(request);
  // The leaf is attached while the branch has no root yet, so adding the branch later must connect
  // both levels, not just the page passed to AddChild.
  auto branch = std::make_unique<TAnsweringPage>("branch");
  branch->AddChild(std::make_unique<TAnsweringPage>("leaf"));
  EXPECT_EQ(branch->Request().BaseURL, "/");  // alone: the empty request
  root.AddChild(std::move(branch));
  // The first element spells out the pair type because the type of the list is deduced from it;
  // the second is a bare braced list and could not supply one.
  for (const auto& [path, text] : {std::pair<std::string, std::string>{"branch/leaf/x", "/base/leaf:x"},
                                   {"branch/y", "/base/branch:y"}}) {
    SCOPED_TRACE(path);
    // Clears the answer of the previous round, so that the status checked below must come from
    // this dispatch.
    root.Answer() = TWebAnswer{};
    root.Path = path;
    EXPECT_EQ(root.HandleRequest(nullptr), 1);
    EXPECT_EQ(root.Answer().Text, text);
    EXPECT_EQ(root.Answer().Status, htCreated);
  }
}

// A login or logout on the handling page changes the session of the whole
// path: the root decides its session cookie from it after the dispatch.
TEST(DispatchTest, SessionChangedByTheHandlerReachesTheRoot) {
  TSessionInfo before;
  TSessionInfo after;
  // Notes the session it was handed and then replaces its own Session member. It never touches its
  // ancestors, so any change seen there was made by the dispatch.
  class TSwitchingPage : public TDynamicHtmlObject {
   public:
    TSwitchingPage(TDynamicHtmlObject* parent, TSessionInfo* next) : TDynamicHtmlObject(parent), next_(next) {
      Name = "s";
    }
    int CallFunctionAndSetResultType(const std::string&) override {
      seen = Session;
      Session = next_;
      return 1;
    }
    TSessionInfo* seen = nullptr;

   private:
    TSessionInfo* next_;
  };
  // One round switches to another session, the other to none. The null must travel up like any
  // other value and not be taken for "unchanged". The cast is needed because a bare nullptr would
  // not match the pointer type of the first element.
  for (TSessionInfo* next : {&after, static_cast<TSessionInfo*>(nullptr)}) {
    TDynamicHtmlObject root(nullptr);
    auto* middle =
        static_cast<TDynamicHtmlObject*>(root.AddChild(std::make_unique<TDynamicHtmlObject>(&root)));
    middle->Name = "m";
    auto* page =
        static_cast<TSwitchingPage*>(middle->AddChild(std::make_unique<TSwitchingPage>(middle, next)));
    root.SetSession(&before);  // after the pages were made: the dispatch hands it down
    root.Path = "m/s";
    EXPECT_EQ(root.HandleRequest(nullptr), 1);
    EXPECT_EQ(page->seen, &before);
    // The page in between is checked too, since the change has to pass through every level of
    // "m/s" and not only arrive at the root.
    EXPECT_EQ(middle->Session, next);
    EXPECT_EQ(root.Session, next);
  }
}

/// A stream that counts its destructions.
class TCountedStream : public TMemoryStream {
 public:
  // The counter belongs to the test and must outlive the stream, whose destructor writes to it.
  explicit TCountedStream(int& deaths) : deaths_(deaths) {}
  ~TCountedStream() override { ++deaths_; }

 private:
  int& deaths_;
};

// The inner block ends the root's life before the last check. The counter then tells a leak (0)
// from a double release (2), with 1 as the only good result.
TEST(DispatchTest, ResultStreamSurvivesTheCopyAndIsFreedOnce) {
  int deaths = 0;
  TStream* made = nullptr;
  {
    TDynamicHtmlObject root(nullptr);
    class TStreamPage : public TDynamicHtmlObject {
     public:
      // Takes the pointer by reference, so the page can tell the test which stream object it made.
      // The test uses it for comparing addresses and never frees it.
      TStreamPage(TDynamicHtmlObject* parent, int& deaths, TStream*& made)
          : TDynamicHtmlObject(parent), deaths_(deaths), made_(made) {
        Name = "s";
      }
      int CallFunctionAndSetResultType(const std::string&) override {
        auto stream = std::make_shared<TCountedStream>(deaths_);
        stream->WriteBuffer(std::string_view("bytes"));
        made_ = stream.get();
        // The answer takes a share in the stream. The local pointer goes away on return, so from
        // then on the answers alone keep the stream alive.
        Answer().SetStream(stream);
        return 1;
      }
      int& deaths_;
      TStream*& made_;
    };
    root.AddChild(std::make_unique<TStreamPage>(&root, deaths, made));
    root.Path = "s";
    root.HandleRequest(nullptr);
    // The page set no Kind itself; the 1 comes with SetStream.
    EXPECT_EQ(root.Answer().Kind, 1);
    EXPECT_EQ(root.Answer().Stream.get(), made);
    // Destroys the page that made the stream. The root's answer has to hold a share of its own, or
    // the reads below would touch freed memory.
    root.Children.clear();  // the handling page goes first
    EXPECT_EQ(deaths, 0);
    // Writing left the position at the end, so without going back to the start ReadRest would find
    // nothing.
    root.Answer().Stream->Seek(0, TSeekOrigin::Beginning);
    EXPECT_EQ(root.Answer().Stream->ReadRest(), "bytes");
  }
  EXPECT_EQ(deaths, 1);
}

TEST(PageTest, RegisteredClassesAreMadeByName) {
  CreatePageClassRegistry();
  class TRegistered : public TDynamicHtmlObject {
   public:
    explicit TRegistered(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) { Name = "reg"; }
  };
  // The factory receives the parent and returns an owning pointer. The lambda captures nothing, so
  // it does not depend on this test's locals.
  PageClassRegistry().Register(
      "TRegistered", [](TDynamicHtmlObject* parent) { return std::make_unique<TRegistered>(parent); });
  TDynamicHtmlObject root(nullptr);
  root.OwnRequest().FirmName = "Firm";
  TDynamicHtmlObject* child = root.AddRegisteredChild("TRegistered");
  EXPECT_EQ(child->Name, "reg");
  EXPECT_EQ(child->Parent, &root);
  // No request has been dispatched here: the child can read the root's request as soon as it has
  // been added.
  EXPECT_EQ(child->Request().FirmName, "Firm");
  EXPECT_EQ(root.Children.size(), 1u);
  EXPECT_THROW(root.AddRegisteredChild("TNoSuchPage"), EHtmlObjectException);
}

TEST(PageTest, LayoutListNamesVisibleFolders) {
  testsupport::TTempDir dir;
  // Parents come before their subfolders, since mkdir creates one level at a time.
  for (const char* folder :
       {"web", "web/layouts", "web/layouts/white", "web/layouts/dark", "web/layouts/.git"}) {
    ASSERT_EQ(::mkdir((dir.Path() + folder).c_str(), 0700), 0);
  }
  testsupport::WriteFile(dir.Path() + "web/layouts/file.txt", "x");
  THtmlObject page;
  page.OwnRequest().DataDir = dir.Path();
  // Each entry has the form "name=layouts/name/". The plain file and the folder with a leading dot
  // are left out, and "dark" comes before "white" although it was made later, so the order is by
  // name.
  EXPECT_EQ(page.GetLayoutList(), (std::vector<std::string>{"dark=layouts/dark/", "white=layouts/white/"}));
}

TEST(PageTest, SimplePageHeadAndFooter) {
  THtmlObject page;
  page.OwnRequest().ServerName = "Srv";
  page.OwnRequest().FirmName = "Firm";
  page.OwnRequest().Layout = "layouts/default/";
  std::string head;
  page.GetPageHead(head, "Error");
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check.
  EXPECT_EQ(head.rfind("<html>\r\n<head>\r\n<title>Error - Srv</title>\r\n", 0), 0u);
  EXPECT_NE(head.find("href=\"/file?name=web/layouts/default/format.css\">\r\n</head>\r\n<body>\r\n  <div "
                      "class=\"pageheader\">"),
            std::string::npos);
  // With this flag on, a script follows the title and the body gets an onLoad call. The head
  // checked above has neither. The empty title argument also drops the " - " and leaves just the
  // server name.
  page.SetCallBeforeRender(true);
  page.GetPageHead(head, "");
  EXPECT_NE(head.find("<title>Srv</title>\r\n<script"), std::string::npos);
  EXPECT_NE(head.find("<body onLoad=sf()>\r\n"), std::string::npos);
  // The frame's images come from the layout folder.
  EXPECT_NE(head.find("<img src=\"/file?name=web/layouts/default/Header1.png\" />"), std::string::npos);
  EXPECT_NE(head.find("<img src=\"/file?name=web/layouts/default/Header2.png\" />"), std::string::npos);
  std::string foot;
  page.GetPageFooter(foot);
  for (const char* image : {"Footer1.png", "Footer2.png", "Footer3.png"}) {
    EXPECT_NE(foot.find(std::string("<img src=\"/file?name=web/layouts/default/") + image + "\" />"),
              std::string::npos);
  }
  EXPECT_NE(foot.find("<p class=\"copyright\">\xC2\xA9"
                      "Firm</p>"),
            std::string::npos);
  // 18 is the length of the closing text: two tags of 7 characters, each followed by a
  // two-character line end.
  EXPECT_EQ(foot.substr(foot.size() - 18), "</body>\r\n</html>\r\n");
}

TEST(MenuTest, ItemsArePlacedByCaptionPath) {
  TDualMenuMenuList list;
  list.AddMenuItem("Home", "", "/", false, {});
  list.AddMenuItem("Tools", "", "", false, {});
  list.AddMenuItem("Log", "", "/log", false, {"Tools"});
  list.AddMenuItem("Export", "", "", false, {"Tools"});
  list.AddMenuItem("CSV", "", "/csv", false, {"Tools", "Export"});
  // "Nope" does not exist under Tools. The item is neither dropped nor hung on the part of the
  // path that did match, but goes to the top level, making it the third entry after Home and
  // Tools.
  list.AddMenuItem("Stray", "", "/s", false, {"Tools", "Nope"});
  ASSERT_EQ(list.Items.size(), 3u);
  EXPECT_EQ(list.Items[2]->Caption, "Stray");
  // The last element of the path is the caption of the item itself. An empty path finds nothing,
  // and captions are compared with case.
  EXPECT_EQ(list.FindByPath({"Tools", "Export", "CSV"})->URL, "/csv");
  EXPECT_EQ(list.FindByPath({}), nullptr);
  EXPECT_EQ(list.FindByPath({"tools"}), nullptr);
}

TEST(MenuTest, RenderingOfLevelsDropdownsAndActiveEntries) {
  struct {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(TDualMenuMenuList&);
    std::string html;
  } cases[] = {
      {"plain entry", [](TDualMenuMenuList& l) { l.AddMenuItem("A", "t", "/a", true, {}); },
       "<li class=\"nav-item\"><a class=\"nav-link active\" href=\"/a\" title=\"t\">A</a></li>\r\n"},
      {"dropdown with an active child and a second level",
       [](TDualMenuMenuList& l) {
         // Entries with an empty URL and children become toggles. Only Leaf is added as active,
         // yet Sub and Tools are expected to be marked active as well, so the state climbs through
         // both levels. The caret appears on the top-level toggle only; the nested one opens
         // sideways with "dropend".
         l.AddMenuItem("Tools", "T", "", false, {});
         l.AddMenuItem("Sub", "S", "", false, {"Tools"});
         l.AddMenuItem("Leaf", "L", "/leaf", true, {"Tools", "Sub"});
       },
       "<li class=\"nav-item dropdown\">\r\n"
       "<a href=\"#\" title=\"T\" class=\"nav-link dropdown-toggle active\" role=\"button\" "
       "data-bs-toggle=\"dropdown\" aria-expanded=\"false\">Tools <span class=\"caret\"></span></a>\r\n"
       "<ul class=\"dropdown-menu\">\r\n"
       "<li class=\"nav-item dropend\">\r\n"
       "<a href=\"#\" title=\"S\" class=\"nav-link dropdown-toggle dropdown-item active\" role=\"button\" "
       "data-bs-toggle=\"dropdown\" aria-expanded=\"false\">Sub </a>\r\n"
       "<ul class=\"dropdown-menu\">\r\n"
       "<li ><a class=\"dropdown-item active\" href=\"/leaf\" title=\"L\">Leaf</a></li>\r\n"
       "</ul>\r\n</li>\r\n</ul>\r\n</li>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDualMenuMenuList list;
    c.fill(list);
    std::string html;
    list.GetHtml(html);
    EXPECT_EQ(html, c.html);
  }
  // An entry may be a link or a dropdown, not both. Adding a child under one that has a URL is
  // accepted, and the error comes only when the list is rendered.
  TDualMenuMenuList bad;
  bad.AddMenuItem("Tools", "", "/tools", false, {});
  bad.AddMenuItem("Log", "", "/log", false, {"Tools"});
  std::string html;
  // Caught by hand because the message is checked as well; the failure after the call covers the
  // case where nothing is thrown.
  try {
    bad.GetHtml(html);
    ADD_FAILURE() << "no exception";
  } catch (const EHtmlObjectException& e) {
    EXPECT_EQ(e.Message(), "Unable to use toggle as link. Url: /tools");
  }
}

/// A frame page whose command adds what the case asks.
class TFramePage : public TDualMenuHtmlObject {
 public:
  using TFill = void (*)(TFramePage&);
  TFramePage(TDynamicHtmlObject* parent, const std::string& name, TFill fill)
      : TDualMenuHtmlObject(parent), fill_(fill) {
    Name = name;
  }
  // The fill has to run first, because RenderPage builds the document from what the sections hold
  // at that moment. A null fill renders the page as it is. The output goes into the shared answer,
  // where the tests read it at the root.
  int CallFunctionAndSetResultType(const std::string&) override {
    if (fill_) fill_(*this);
    RenderPage(Answer().Text);
    return 1;
  }

 private:
  TFill fill_;
};

/// Adds a main-menu entry while the tree renders, from off the path.
class TMenuContributor : public TDualMenuHtmlObject {
 public:
  using TDualMenuHtmlObject::TDualMenuHtmlObject;
  // Passes OnRequestPath as the active flag, so the entry is highlighted only if this page lies on
  // the path of the request.
  void RenderBeforeChildren() override { AddMainMenuItem("m", "Other", "/other", "", OnRequestPath); }
};

// Runs the complete request in the constructor, so a test finds a rendered document and filled
// sections as soon as the object exists. The page pointer refers to a child owned by root.
struct TFrameTree {
  TDualMenuHtmlObject root{nullptr};
  TFramePage* page;
  TFrameTree(TFramePage::TFill fill, bool contributor) {
    // Firm name and layout must be in place before HandleRequest, since the page is rendered
    // inside that call.
    root.OwnRequest().FirmName = "Firm";
    root.OwnRequest().Layout = "layouts/blue/";
    page = static_cast<TFramePage*>(root.AddChild(std::make_unique<TFramePage>(&root, "page", fill)));
    // Added after the frame page, so it is the second child of the root. The request path names
    // "page", which keeps this one off the path.
    if (contributor) root.AddChild(std::make_unique<TMenuContributor>(&root))->Name = "other";
    root.Path = "/page/x";
    root.HandleRequest(nullptr);
  }
};

TEST(FrameTest, SectionsLandOnTheTargetFromAnywhereInTheTree) {
  TFrameTree tree(
      [](TFramePage& p) {
        p.AddContent("<p>c</p>");
        // The root and a sibling off the path write into the target too.
        static_cast<TDualMenuHtmlObject*>(p.Parent)->AddHelpHtml("<p>h</p>");
        p.AddHeadHtml("<meta name=\"x\">\r\n");
        p.AddToSection(9, "ignored");
      },
      true);
  // Safe to index only because the tree was built with the contributor.
  auto* other = static_cast<TDualMenuHtmlObject*>(tree.root.Children[1].get());
  // The request is over, but the tree still knows its target, so the text lands there. It comes
  // too late for the rendered document, which is why the footer is checked in the section and not
  // in the HTML.
  other->AddToSection(TDualMenuHtmlObject::kFooterSection, "<p>f</p>");
  EXPECT_TRUE(tree.page->SectionsUsed);
  // The root stays unused although AddHelpHtml was called on it: the text was passed on to the
  // target.
  EXPECT_FALSE(tree.root.SectionsUsed);
  EXPECT_EQ(tree.page->ContentSection, "<p>c</p>");
  EXPECT_EQ(tree.page->HelpSection, "<p>h</p>");
  EXPECT_EQ(tree.page->FooterSection, "<p>f</p>");
  // The class is "nav-item" without "active", as the contributing page is not on the request path.
  EXPECT_NE(tree.page->MainMenuSection.find(
                "<li id=\"m\" class=\"nav-item\"><a class=\"nav-link\" href=\"/other\""),
            std::string::npos);
  const std::string& html = tree.root.Answer().Text;
  EXPECT_NE(html.find("<meta name=\"x\">\r\n</head>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"content col-md-9\">\r\n<p>c</p></div>\r\n"), std::string::npos);
  EXPECT_NE(html.find("<p>h</p>    </div><!-- /.helpcontainer -->\r\n"), std::string::npos);
  EXPECT_NE(html.find("<nav class=\"navbar"), std::string::npos);
  // No split is needed in this literal, since the space after the sign ends the hex escape.
  EXPECT_NE(html.find("<p class=\"copyright\">\xC2\xA9 Firm</p>"), std::string::npos);
  EXPECT_NE(html.find("<img src=\"/file?name=web/layouts/blue/Header1.png\" />"), std::string::npos);
  EXPECT_NE(html.find("<img src=\"/file?name=web/layouts/blue/Footer3.png\" />"), std::string::npos);
}

TEST(FrameTest, DocumentShapes) {
  struct {
    const char* name;
    TFramePage::TFill fill;
    bool contributor;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"no main menu: no navigation bar, also with sub-menu items",
       [](TFramePage& p) {
         p.AddContent("c");
         // Sub-menu items alone do not bring up the navigation bar, so this link must not appear
         // anywhere in the document.
         p.AddSubMenuItem("S", "", "/s", false, {});
       },
       false,
       {"<div class=\"content\">\r\nc</div>\r\n</div> <!-- /container -->\r\n"},
       {"<nav", "href=\"/s\"", "col-md-9"}},
      {"sub-menu row under the main menu",
       [](TFramePage& p) {
         p.AddMainMenuItem("i", "Main", "/main", "", true);
         p.AddSubMenuItem("Tools", "", "", false, {});
         // Log is active, which also marks its Tools toggle. The next item names a parent that
         // does not exist and must still show up in the row.
         p.AddSubMenuItem("Log", "", "/log", true, {"Tools"});
         p.AddSubMenuItem("Top", "", "/top", false, {"Missing"});
       },
       false,
       {"<li id=\"i\" class=\"nav-item active\"><a class=\"nav-link\" href=\"/main\" "
        "title=\"\">Main</a></li>    </ul>",
        "<li class=\"nav-item dropdown\">", "nav-link dropdown-toggle active", "href=\"/top\""},
       {}},
      {"empty firm name: empty copyright",
       [](TFramePage& p) {
         p.OwnRequest().FirmName.clear();
         p.AddContent("c");
       },
       false,
       {"<div><p class=\"copyright\"></p></div>"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFrameTree tree(c.fill, c.contributor);
    const std::string& html = tree.root.Answer().Text;
    EXPECT_EQ(
        html.rfind("<!DOCTYPE html>\r\n<html lang=\"en\">\r\n<head>\r\n<meta charset=\"utf-8\">\r\n", 0), 0u);
    EXPECT_EQ(html.substr(html.size() - 18), "</body>\r\n</html>\r\n");
    // The fragment is appended to the failure message, as the comparison with npos would not show
    // which text was at fault.
    for (const auto& text : c.present) EXPECT_NE(html.find(text), std::string::npos) << text;
    for (const auto& text : c.absent) EXPECT_EQ(html.find(text), std::string::npos) << text;
  }
}

TEST(FrameTest, PageWithoutSectionsAsksItsParent) {
  TDualMenuHtmlObject root(nullptr);
  auto* child =
      static_cast<TDualMenuHtmlObject*>(root.AddChild(std::make_unique<TDualMenuHtmlObject>(&root)));
  // Starts with old text to show that the output is overwritten. Neither the child nor the root
  // has any section content, so the result is an empty string and not a bare frame.
  std::string html = "old";
  child->RenderPage(html);
  EXPECT_EQ(html, "");
}

}  // namespace
