// The message layer: the status tables, request and header lines, cookies,
// percent coding and the response header block.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "web/framework/Http.h"

namespace {

// The enum value is the index of a status in the code and reason tables, so a row left out,
// doubled or swapped would shift all later answers. A few known pairs, the total count and a walk
// in ascending order together catch that.
TEST(HttpStatusTest, TablesHaveOneRowPerStatusInCodeOrder) {
  EXPECT_EQ(HttpStatusCode(htContinue), 100);
  EXPECT_EQ(HttpStatusCode(htOK), 200);
  EXPECT_EQ(HttpStatusReason(htSeeOther), "See Other");
  EXPECT_EQ(HttpStatusCode(htTemporaryRedirect), 307);
  EXPECT_EQ(HttpStatusReason(htRequestURITooLong), "Request-URI Too Long");
  EXPECT_EQ(HttpStatusReason(htRequestedrangenotsatisfiable), "Requested range not satisfiable");
  EXPECT_EQ(HttpStatusCode(htInsufficientStorage), 507);
  EXPECT_EQ(HttpStatusCode(htBandwidthLimitExceeded), 509);
  // Ties the count to the last enum value; a status added behind it has to be taken into account
  // here.
  EXPECT_EQ(kHttpStatusCount, htBandwidthLimitExceeded + 1);
  // Starts at 1 because each code is compared with the one before it. Strictly rising codes also
  // rule out duplicates, and the two codes without an enum value, 306 and 506, must not turn up.
  for (int i = 1; i < kHttpStatusCount; ++i) {
    auto status = static_cast<THttpStatus>(i);
    EXPECT_GT(HttpStatusCode(status), HttpStatusCode(static_cast<THttpStatus>(i - 1)));
    EXPECT_NE(HttpStatusCode(status), 306);
    EXPECT_NE(HttpStatusCode(status), 506);
    EXPECT_FALSE(HttpStatusReason(status).empty());
  }
}

// Covers the epoch, a leap day in a century year and the last second of a year. The weekday and
// month names are part of the fixed format.
TEST(HttpDateTest, ImfFixdateInUtc) {
  struct {
    std::time_t time;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1796325587, "Thu, 03 Dec 2026 19:19:47 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The added 999 milliseconds must be cut off, not rounded: 0.999 s after the epoch is still
    // 00:00:00.
    EXPECT_EQ(HttpDateText(std::chrono::system_clock::from_time_t(c.time) + std::chrono::milliseconds(999)),
              c.text);
  }
}

// Method and protocol are turned to capitals, while the target keeps its case and its percent
// escapes, so decoding is left to a later step.
TEST(RequestHeaderTest, RequestLineSplitsAtBlanks) {
  TRequestHeader header;
  header.ParseRequestLine("get /a?b=%41 http/1.1");
  EXPECT_EQ(header.Method, "GET");
  EXPECT_EQ(header.URI, "/a?b=%41");
  EXPECT_EQ(header.Protocol, "HTTP/1.1");
  // Parsing again with the same object must replace all three parts. A line with the method alone
  // leaves target and protocol empty, not at their earlier values.
  header.ParseRequestLine("GET");
  EXPECT_EQ(header.Method, "GET");
  EXPECT_EQ(header.URI, "");
  EXPECT_EQ(header.Protocol, "");
}

// One case: the header lines in the order they arrive, then the value expected in each field,
// where an empty string means that the field is not filled.
struct THeaderCase {
  const char* name;
  std::vector<std::string> lines;
  std::int64_t contentLength;
  std::string contentType;
  std::string charSet;
  std::string boundary;
  std::string host;
  std::string accept;
  std::string acceptLanguage;
};

// Pins some details that are easy to lose. A missing length is 0 but an unreadable one is -1, so
// the two can be told apart. The content type is lowered only when a parameter follows it. The
// charset takes the whole rest of the line, even a boundary behind it. Names are compared in full,
// so "Hostile" does not set the host and Accept-Language does not set Accept.
TEST(RequestHeaderTest, HeaderLinesFillTheirFields) {
  const THeaderCase cases[] = {
      {"no content length", {"Host: a"}, 0, "", "", "", "a", "", ""},
      {"non-numeric length", {"Content-Length: 12abc"}, -1, "", "", "", "", "", ""},
      {"length", {"content-length: 5368709120"}, 5368709120, "", "", "", "", "", ""},
      {"type keeps its case", {"Content-Type: Text/Plain"}, 0, "Text/Plain", "", "", "", "", ""},
      {"charset", {"Content-Type: Text/Plain; charset=UTF-8"}, 0, "text/plain", "utf-8", "", "", "", ""},
      {"charset takes the rest",
       {"Content-Type: text/plain; charset=utf-8; boundary=x"},
       0,
       "text/plain",
       "utf-8; boundary=x",
       "",
       "",
       "",
       ""},
      {"boundary keeps case",
       {"Content-Type: multipart/form-data; boundary=----X1"},
       0,
       "multipart/form-data",
       "",
       "----X1",
       "",
       "",
       ""},
      {"last host wins", {"Host: one", "HOST: two"}, 0, "", "", "", "two", "", ""},
      {"accept-language is not accept", {"Accept-Language: de"}, 0, "", "", "", "", "", "de"},
      {"accept", {"Accept: text/html"}, 0, "", "", "", "", "text/html", ""},
      {"unknown line", {"X-Foo: bar", "Hostile"}, 0, "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRequestHeader header;
    // The lines go into one header object, so a later line can replace what an earlier one set, as
    // with the two Host lines. The length of 5368709120, which is 5 GiB, needs the 64-bit field.
    for (const auto& line : c.lines) header.ParseHeaderLine(line);
    EXPECT_EQ(header.ContentLength, c.contentLength);
    EXPECT_EQ(header.ContentType, c.contentType);
    EXPECT_EQ(header.CharSet, c.charSet);
    EXPECT_EQ(header.Boundary, c.boundary);
    EXPECT_EQ(header.Host, c.host);
    EXPECT_EQ(header.Accept, c.accept);
    EXPECT_EQ(header.AcceptLanguage, c.acceptLanguage);
  }
}

// Cookies of several lines add up in one list. The $Version entry is dropped because it describes
// the header and is no cookie, and "%41" arrives as "A".
TEST(RequestHeaderTest, CookiesAreDecodedSplitAndAddedUp) {
  TRequestHeader header;
  header.ParseHeaderLine("Cookie: $Version=1; a=1; b=%41");
  header.ParseHeaderLine("Cookie: zevodaduvadu=ABC");
  header.ParseHeaderLine("Accept-Encoding: GZIP, Deflate");
  EXPECT_EQ(header.Cookies, (std::vector<std::string>{"a=1", "b=A", "zevodaduvadu=ABC"}));
  EXPECT_EQ(header.CookieValue("zevodaduvadu"), "ABC");
  EXPECT_EQ(header.AcceptEncoding, "gzip, deflate");
  // After this the object can take another request: cookies left in the list would otherwise be
  // added to the next ones.
  header.Clear();
  EXPECT_TRUE(header.Cookies.empty());
  EXPECT_EQ(header.ContentLength, 0);
}

// A percent sign with two hex digits becomes one byte, and one followed by other text stays. With
// fewer than two characters left, the text is cut at the percent sign: "ab%4" gives "ab". A
// percent sign before a line break is removed with the break, CR LF or LF CR, but of two LFs only
// the first goes. A plus stays, so turning it into a blank is up to the caller.
TEST(PercentCodingTest, DecodesAsTheFormsAndCookiesNeed) {
  struct {
    const char* name;
    std::string in;
    // A std::string, because one result holds a NUL byte; that case gives its length of 3, as the
    // text would otherwise end after "a".
    std::string out;
  } cases[] = {
      {"escapes either case", "a%41%6a%6A", "aAjj"},
      {"plus stays", "a+b", "a+b"},
      {"bad escape stays", "%zz1", "%zz1"},
      {"percent before text", "%g1x", "%g1x"},
      {"second to last cuts", "ab%4", "ab"},
      {"last cuts", "ab%", "ab"},
      {"soft break CR LF", "a%\r\nb", "ab"},
      {"soft break LF CR", "a%\n\rb", "ab"},
      {"soft break LF LF keeps the second", "a%\n\nb", "a\nb"},
      {"NUL byte", "a%00b", std::string("a\0b", 3)},
      {"high byte", "%C3%A4", "\xC3\xA4"},
      {"runs between escapes", "web/a%20b%2Fc.css", "web/a b/c.css"},
      {"no escape at all", "web/layouts/white/format.css", "web/layouts/white/format.css"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.in), c.out);
  }
}

// The cookies are filled by position, so a field added or moved in TCookie changes their meaning
// here. Attributes appear in a fixed order and only when set, with the version last. Blanks,
// quotes, brackets, control bytes and bytes from 7F up are encoded, but a semicolon in the value
// is kept. Since a Max-Age of 0 is not written, it cannot be used to delete a cookie.
TEST(CookieTest, RendersAttributesAndEncodesTheValue) {
  struct {
    const char* name;
    TCookie cookie;
    std::string text;
  } cases[] = {
      {"session",
       {"zevodaduvadu", "V", "", "/", {}, 0, false, false, ""},
       "zevodaduvadu=V; Path=/; Version=1;"},
      {"empty value", {"name", "", "", "/", {}, 0, false, false, ""}, "name=; Path=/; Version=1;"},
      {"blank encoded, semicolon kept",
       {"n", "a b;c", "", "", {}, 0, false, false, ""},
       "n=a%20b;c; Version=1;"},
      {"specials",
       {"n", "\"%<>[\\]^`{|}~=+&/", "", "", {}, 0, false, false, ""},
       "n=%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D~=+&/; Version=1;"},
      {"high and control bytes",
       {"n", "\xC3\xA4\x7F\x01", "", "", {}, 0, false, false, ""},
       "n=%C3%A4%7F%01; Version=1;"},
      {"domain, expiry, max-age",
       {"n", "v", "example.org", "/x", std::chrono::system_clock::from_time_t(1796325587), 3600, false, false,
        ""},
       "n=v; Domain=example.org; Path=/x; Expires=Thu, 03 Dec 2026 19:19:47 GMT; Max-Age=3600; Version=1;"},
      {"max-age 0 not written", {"n", "v", "", "", {}, 0, false, false, ""}, "n=v; Version=1;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TResponseHeader response;
    response.AddCookie(c.cookie);
    // Guards the access to the first element below: without an entry the test ends here.
    ASSERT_EQ(response.SetCookies.size(), 1u);
    EXPECT_EQ(response.SetCookies[0], c.text);
  }
}

// Compares the whole block, so both the order of the lines and their exact spelling are fixed,
// down to the missing blank after "Content-Disposition:".
TEST(ResponseHeaderTest, HeaderBlockInOrder) {
  TResponseHeader response;
  // A set date makes the block the same on each run.
  response.Date = std::chrono::system_clock::from_time_t(1796325587);
  response.SetStatus(htSeeOther);
  response.SetContentType("text/plain");
  // The length is beyond the range of 32 bits, so a narrowing on the way to the text would show.
  response.SetContentLength(5000000000LL);
  // 365 days after the epoch is the first day of 1971, as 1970 has no leap day.
  response.Expires = std::chrono::system_clock::from_time_t(0) + std::chrono::hours(24 * 365);
  response.SetKeepAlive(true);
  response.KeepAlive = "timeout=10";
  response.SetLocation("/next");
  response.AddCookie({"a", "1", "", "/", {}, 0, false, false, ""});
  response.SetContentEncoding("gzip");
  response.SetCacheControl("no-cache");
  response.ContentDisposition.SetDispositionType(cdtAttachment);
  response.ContentDisposition.Params.push_back("filename=\"a.csv\"");
  // Read from the object so that the test does not depend on the server's name.
  std::string server = response.Server;
  EXPECT_EQ(
      response.GetHeaderText(),
      "HTTP/1.1 303 See Other\r\nServer: " + server +
          "\r\nContent-type: text/plain\r\nContent-length: 5000000000\r\nDate: Thu, 03 Dec 2026 19:19:47 "
          "GMT\r\nExpires: Fri, 01 Jan 1971 00:00:00 GMT\r\nConnection: Keep-Alive\r\nKeep-Alive: "
          "timeout=10\r\nLocation: /next\r\nSet-Cookie: a=1; Path=/; Version=1;\r\nContent-Encoding: "
          "gzip\r\nCache-Control: no-cache\r\nReferrer-Policy: "
          "same-origin\r\nContent-Disposition:attachment;filename=\"a.csv\"\r\n\r\n");
}

// Fills fields first so that Reset has something to remove. Afterwards the block holds the default
// status 501, the HTML type, length 0, a closed connection and a date, but no trace of the
// location.
TEST(ResponseHeaderTest, ResetLeavesOnlyTheFixedLinesAndEndsWithOneEmptyLine) {
  TResponseHeader response;
  response.SetLocation("/x");
  response.SetKeepAlive(true);
  response.Reset();
  response.KeepAlive = "timeout=5";  // ignored while Connection is close
  std::string text = response.GetHeaderText();
  EXPECT_EQ(text.rfind("HTTP/1.1 501 Not Implemented\r\n", 0), 0u);
  EXPECT_NE(text.find("\r\nContent-type: text/html; charset=utf-8\r\nContent-length: 0\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Keep-Alive:"), std::string::npos);
  EXPECT_EQ(text.find("Location:"), std::string::npos);
  // Every answer, an error page too, keeps its address (and a token in it)
  // from other sites.
  EXPECT_NE(text.find("\r\nReferrer-Policy: same-origin\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
  // The first empty line must be the one at the end: an earlier one would end the header there,
  // and the client would read the remaining lines as body.
  EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);
  EXPECT_NE(text.find(" GMT\r\n"), std::string::npos);
}

// A line break inside a value would start a header line of its own. Each case brings one in
// through a different field, as CR LF or as a single LF.
TEST(ResponseHeaderTest, ValuesWithLineBreaksAreRefused) {
  struct {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(TResponseHeader&);
  } cases[] = {
      {"location", [](TResponseHeader& r) { r.SetLocation("/a\r\nSet-Cookie: x=1"); }},
      {"cookie",
       [](TResponseHeader& r) {
         r.AddCookie({"n", "v", "", "/\n", {}, 0, false, false, ""});
       }},
      {"disposition",
       [](TResponseHeader& r) {
         r.ContentDisposition.SetDispositionType(cdtAttachment);
         r.ContentDisposition.Params.push_back("filename=\"a\r\n.csv\"");
       }},
      {"content type", [](TResponseHeader& r) { r.SetContentType("text/html\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TResponseHeader response;
    // Stands outside the expected throw: the setters accept the text, and the check happens only
    // when the header text is built.
    c.set(response);
    EXPECT_THROW(response.GetHeaderText(), EHttpException);
  }
}

// The type decides whether there is a line at all. Parameters follow it without blanks, each
// behind a semicolon, and clearing leads back to the empty result.
TEST(ContentDispositionTest, LineOnlyWithAType) {
  TContentDisposition disposition;
  EXPECT_EQ(disposition.GetHeaderLine(), "");
  disposition.SetDispositionType(cdtInline);
  EXPECT_EQ(disposition.GetHeaderLine(), "Content-Disposition:inline\r\n");
  disposition.Params = {"a=1", "b=2"};
  EXPECT_EQ(disposition.GetHeaderLine(), "Content-Disposition:inline;a=1;b=2\r\n");
  disposition.Clear();
  EXPECT_EQ(disposition.GetHeaderLine(), "");
}

}  // namespace
