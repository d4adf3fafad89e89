/*
 * Answers the requests of the test site from a page tree built anew for each one. ProcessRequest
 * points the root's request data at the thread's parameters, headers, body and answer stream, adds
 * the registered pages and calls HandleRequest. A page leaves text, a stream or a redirect in
 * Answer() and returns a code, from which ProcessRequest fills the thread's response and picks the
 * status. RegisterTestPages has to run first, because the child pages are created by class name.
 * The /meet counters are shared by all request threads and change only under meetLock.
 */
#include "web/framework/TestSite.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "host/HugeStream.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/ValueConversion.h"

namespace webtest {

namespace {

// The meeting point of /meet: arrivals by group.
std::mutex meetLock;
std::condition_variable meetChanged;
// Counts only grow and stay for the life of the process, so each meeting needs a group name of its
// own: a second meeting under an old name would find its number already reached.
std::map<std::string, std::size_t> meetArrivals;

// A 1x1 grey PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00,
    0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
    0x48, 0xAF, 0xA4, 0x71, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Hashes the whole stream in pieces of 64 KiB, wherever its position was, and leaves it at the
// beginning for the next reader.
std::string Sha256Hex(TStream& stream) {
  TDigest digest(TDigestKind::Sha256);
  stream.Seek(0, TSeekOrigin::Beginning);
  std::string buffer(65536, '\0');
  for (;;) {
    std::size_t n = stream.Read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.Update(buffer.data(), n);
  }
  stream.Seek(0, TSeekOrigin::Beginning);
  // Lower case, as sha256sum writes it.
  return platform::LowerAscii(StrToHexStr(digest.Finish().View()));
}

/// The page frame test page: main menu, a two-level sub-menu, content and
/// help text.
class TTestFramePage : public TDualMenuHtmlObject {
 public:
  explicit TTestFramePage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "frame"; }

  int CallFunctionAndSetResultType(const std::string& /*command*/) override {
    AddMainMenuItem("frame", "Frame", Request().BaseURL + "frame", "The test page", OnRequestPath);
    AddSubMenuItem("Overview", "Overview", Request().BaseURL + "frame", true, {});
    AddSubMenuItem("Tools", "Tool pages", "", false, {});
    // The last argument is the path of parent items, named by their first argument: "Log" hangs
    // under "Tools", and "CSV" under "Export" within "Tools".
    AddSubMenuItem("Log", "The log", Request().BaseURL + "frame?log", false, {"Tools"});
    AddSubMenuItem("Export", "Exports", "", false, {"Tools"});
    AddSubMenuItem("CSV", "CSV export", Request().BaseURL + "frame?csv", false, {"Tools", "Export"});
    // The parameter comes from the client and goes into HTML, so it is escaped here. Without
    // parameters the paragraph stays empty.
    AddContent("<h1>Frame test</h1>\r\n<p>" +
               EscapeHtml(Request().Params ? Request().Params->Value("x") : "") + "</p>\r\n");
    AddHelpHtml("<p>Help for the frame test.</p>\r\n");
    RenderPage(Answer().Text);
    Answer().ContentType = "text/html; charset=utf-8";
    return 1;
  }
};

/// A page off the request path that adds a main-menu entry while the frame
/// renders.
class TTestMenuPage : public TDualMenuHtmlObject {
 public:
  explicit TTestMenuPage(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) { Name = "menu"; }
  void RenderBeforeChildren() override {
    AddMainMenuItem("menu", "Other", Request().BaseURL + "menu", "Another module", OnRequestPath);
  }
};

// Answers the site's simple commands itself. The returned code tells ProcessRequest how to go on:
// 1 means answered, 2 an unknown command (404) and 3 a failed page (500).
class TTestRoot : public TDualMenuHtmlObject {
 public:
  TTestRoot() : TDualMenuHtmlObject(nullptr) {
    Name = "root";
    OwnRequest().ServerName = "Test server";
    OwnRequest().FirmName = "Test &amp; Co";
    Layout = "layouts/default/";
  }

  // The first two classes must be registered before a request arrives; the widget page is added
  // only in a program that registered it.
  void AddPages() {
    AddRegisteredChild("TTestFramePage");
    AddRegisteredChild("TTestMenuPage");
    if (PageClassRegistry().Contains("TTestWidgetPage")) AddRegisteredChild("TTestWidgetPage");
  }

  int CallFunctionAndSetResultType(const std::string& command) override {
    if (command == "echo") {
      for (std::size_t i = 0; i < Request().Params->Count(); ++i)
        Answer().Text += (*Request().Params)[i].Text + "\n";
      Answer().ContentType = "text/plain";
      return 1;
    }
    if (command == "upload") {
      // Stays false when no parameter carries a file, even if there are plain form fields; then
      // the raw body is reported instead.
      bool parts = false;
      for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
        const auto& entry = (*Request().Params)[i];
        if (!entry.Item) continue;
        parts = true;
        Answer().Text += entry.Item->Name + " " + std::to_string(entry.Item->Data->GetSize()) + " " +
                         Sha256Hex(*entry.Item->Data) + "\n";
      }
      if (!parts && Request().Body) {
        Answer().Text =
            "body " + std::to_string(Request().Body->GetSize()) + " " + Sha256Hex(*Request().Body) + "\n";
      }
      Answer().ContentType = "text/plain";
      return 1;
    }
    if (command == "redirect") {
      std::string back = Request().Params->Value("backurl");
      Answer().Kind = 2;
      Answer().RedirectURL = back.empty() ? "/echo?from=redirect" : back;
      Answer().Status = htSeeOther;
      return 1;
    }
    // Returns 1, not 2: the page itself answers, and the 404 travels through Answer().Status.
    if (command == "notfound") {
      Answer().Status = htNotFound;
      return 1;
    }
    if (command == "big") {
      auto stream = std::make_shared<THugeStream>(5242880);
      std::string line(99, 'x');
      line += '\n';
      // Each line has 100 bytes, so 200,000 writes give exactly kBigBodySize. A size that is no
      // multiple of 100 would be overshot.
      for (std::size_t written = 0; written < kBigBodySize; written += line.size()) stream->WriteBuffer(line);
      Answer().SetStream(stream);
      Answer().ContentType = "text/plain";
      return 1;
    }
    if (command == "built") {
      // "size" bytes of numbered lines built a line at a time; with "fail"
      // the page raises once that many bytes are built.
      const std::size_t size = std::stoull("0" + Request().Params->Value("size"));
      const std::string failText = Request().Params->Value("fail");
      const std::size_t failAt = failText.empty() ? SIZE_MAX : std::stoull(failText);
      // The callback writes status and type straight to the response header, since the streamed
      // path below returns without setting them in Answer().
      TTextAnswerBuilder answer(Request().AnswerStream, [this] {
        Answer().Header->SetStatus(htOK);
        Answer().Header->SetContentType("text/plain");
      });
      try {
        std::string& text = answer.Text();
        // Only whole lines are added, so the answer can run past "size": 50 gives two lines of 27
        // bytes, 54 in all. "fail" is tested before each line, so 30 raises after 54 bytes,
        // provided "size" is larger than that.
        for (std::size_t built = 0, line = 0; built < size; ++line) {
          if (built >= failAt) throw EHttpException("The page failed midway.");
          std::string next = BuiltLine(line);
          built += next.size();
          text += next;
          if (!answer.Flush()) return 1;
        }
        if (answer.Streamed()) {
          answer.End();
          return 1;
        }
        // Nothing has been streamed, so the whole text goes out as an ordinary answer.
        Answer().Text = std::move(text);
        Answer().ContentType = "text/plain";
      } catch (const std::exception&) {
        Answer().Status = htInternalServerError;
        Answer().ErrorMessage = "failed";
        return 3;
      }
      return 1;
    }
    if (command == "meet") {
      // Counts the requests of the group "g" and waits (at most 10 s) until
      // "n" of them are inside this page: "met" when they were, "alone"
      // when the deadline passed.
      const std::size_t wanted = std::stoull("0" + Request().Params->Value("n"));
      const std::string group = Request().Params->Value("g");
      std::unique_lock lock(meetLock);
      // The arrival is counted before waiting, so the last request of a group finds the condition
      // true at once and wakes the others. The wait releases the lock, which lets them in. All
      // requests of a group should carry the same "n", as each compares the count with its own.
      const std::size_t arrived = ++meetArrivals[group];
      if (arrived >= wanted) meetChanged.notify_all();
      const bool met =
          meetChanged.wait_for(lock, std::chrono::seconds(10), [&] { return meetArrivals[group] >= wanted; });
      Answer().Text = met ? "met" : "alone";
      Answer().ContentType = "text/plain";
      return 1;
    }
    if (command == "image.png") {
      // The length is passed because the image contains zero bytes, at which a plain C string
      // would end.
      Answer().Text.assign(reinterpret_cast<const char*>(kPng), sizeof(kPng));
      Answer().ContentType = "image/png";
      return 1;
    }
    if (command == "page1k") {
      std::string head = "<html><body><p>";
      std::string tail = "</p></body></html>\n";
      // The filler makes up the rest: 1024 less 15 for the head and 19 for the tail leaves 990
      // letters.
      Answer().Text = head + std::string(1024 - head.size() - tail.size(), 'a') + tail;
      Answer().ContentType = "text/html";
      return 1;
    }
    Answer().ErrorMessage = "Function not found: " + command;
    return 2;
  }
};

}  // namespace

std::string BuiltLine(std::size_t index) {
  return "line " + std::to_string(index) + " of the built answer\n";
}

void RegisterTestPages() {
  // The registry has to exist before the classes are entered.
  CreatePageClassRegistry();
  PageClassRegistry().Register(
      "TTestFramePage", [](TDynamicHtmlObject* parent) { return std::make_unique<TTestFramePage>(parent); });
  PageClassRegistry().Register(
      "TTestMenuPage", [](TDynamicHtmlObject* parent) { return std::make_unique<TTestMenuPage>(parent); });
}

THttpStatus TTestSiteServer::ProcessRequest(THttpThrd& thread, const std::string& method,
                                            const std::string& /*uri*/) {
  // The root only borrows the thread's objects and is gone when this method returns, so nothing of
  // one request's tree reaches the next.
  TTestRoot root;
  root.OwnRequest().Params = &thread.Params();
  root.OwnRequest().Header = &thread.Request();
  root.Answer().Header = &thread.Response();
  root.OwnRequest().Body = &thread.RequestBody();
  root.OwnRequest().Method = method;
  root.Path = thread.Path();
  root.OwnRequest().RemoteIP = thread.PeerIP();
  root.OwnRequest().AcceptLanguage = thread.GetAcceptLanguage();
  root.OwnRequest().AnswerStream = &thread.AnswerStream();
  root.AddPages();
  int code = root.HandleRequest(&thread);
  // Codes other than 1 return before the response is touched; the ErrorMessage set by the page is
  // not passed on here.
  if (code == 3) return htInternalServerError;
  if (code != 1) return htNotFound;
  TResponseHeader& response = thread.Response();
  response.SetContentType(root.Answer().ContentType);
  // Kind 1 hands over a stream, 2 redirects, and anything else sends the text. A redirect returns
  // its own status, so Answer().Status counts only for the other two.
  switch (root.Answer().Kind) {
    case 1:
      thread.SetResponseStream(root.Answer().Stream);
      break;
    case 2:
      thread.Redirect(root.Answer().RedirectURL);
      response.SetCacheControl("no-cache");
      return htSeeOther;
    default:
      thread.ResponseBody().WriteBuffer(root.Answer().Text);
      break;
  }
  return root.Answer().Status;
}

}  // namespace webtest
