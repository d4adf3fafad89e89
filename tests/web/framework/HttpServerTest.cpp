// The request loop over a real loopback socket: answers, keep-alive
// decisions, status pages, gzip, bodies of both kinds and the limits on
// what a request may bring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Text.h"
#include "support/WaitUntil.h"
#include "web/framework/HttpServer.h"
#include "web/framework/HttpTestClient.h"
#include "web/framework/TestSite.h"

namespace {

using webtest::Exchange;
using webtest::Gunzip;
using webtest::THttpAnswer;
using webtest::THttpTestClient;

// Gives each test a running server of its own on the loopback address, with a time-out of 10
// seconds. The tests reach it through port_, which is valid only after Start and changes when
// Start is called again.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(10000); }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Can be called again inside a test to get another time-out: the old server is stopped first,
  // and clients have to connect to the new port afterwards. A failed start leaves only this
  // function, so port_ then keeps its earlier value.
  void Start(int timeoutMs) {
    if (server_) server_->Stop();
    webtest::RegisterTestPages();
    server_ = std::make_unique<webtest::TTestSiteServer>();
    server_->SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so test runs do not collide. The real number is
    // known only once the server listens, which is why it is read after Start.
    server_->SetPort("0");
    server_->SetThreadTimeout(timeoutMs);
    ASSERT_TRUE(server_->Start());
    port_ = server_->GetListenPort();
  }
  // Builds a GET request with a Host line. extra must consist of complete header lines, each with
  // its CR LF, because the empty line that ends the header follows it directly.
  static std::string Get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
  }

  std::unique_ptr<webtest::TTestSiteServer> server_;
  int port_ = 0;
};

// The digest as hex in small letters, the form in which the upload page reports it, so that large
// bodies can be compared by a short text.
std::string Sha256(const std::string& bytes) {
  return platform::LowerAscii(StrToHexStr(TDigest::Of(TDigestKind::Sha256, bytes).View()));
}

// The query is decoded on its way to the page: the plus becomes a blank and "%21" an exclamation
// mark, so y arrives as "a b!". A name given twice keeps both values in their order. Without an
// Accept-Encoding line the answer is not compressed.
TEST_F(HttpServerTest, EchoAnswerCarriesTheFixedHeaders) {
  THttpAnswer a = Exchange(port_, Get("/echo?x=1&x=2&y=a+b%21"));
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(a.headerText.find("Content-type: text/plain\n"), std::string::npos);
  EXPECT_NE(a.headerText.find("Content-length: " + std::to_string(a.body.size()) + "\n"), std::string::npos);
  std::string date = a.Header("Date");
  // The fixed date format always has 29 characters, so length and ending can be checked without
  // knowing the time.
  EXPECT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(date.size() - 4), " GMT");
  EXPECT_EQ(a.body, "x=1\nx=2\ny=a b!\n");
  EXPECT_EQ(a.Header("Content-Encoding"), "");
}

// HTTP/1.1 keeps the connection unless the client asks to close it, and HTTP/1.0 closes it unless
// the client asks to keep it. A POST, a redirect and an unreadable length close it in either case;
// after the last, the server cannot tell where the next request would start.
TEST_F(HttpServerTest, KeepAliveDecisions) {
  struct {
    const char* name;
    std::string request;
    bool kept;
  } cases[] = {
      {"HTTP/1.1 keeps", Get("/echo"), true},
      {"HTTP/1.1 close", Get("/echo", "Connection: close\r\n"), false},
      {"HTTP/1.0 closes", "GET /echo HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 keep-alive keeps", "GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"POST closes even with keep-alive",
       "POST /echo HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
       false},
      {"redirect closes", Get("/redirect"), false},
      {"unreadable length closes", Get("/echo", "Content-Length: 12abc\r\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    THttpAnswer first = client.Read();
    ASSERT_TRUE(first.complete);
    EXPECT_EQ(first.Header("Connection"), c.kept ? "Keep-Alive" : "close");
    if (c.kept) {
      // The header alone proves little, so a second request has to be answered on the same
      // connection. In the other branch the client must see the end of the stream.
      ASSERT_TRUE(client.Send(Get("/echo?second=1")));
      THttpAnswer second = client.Read();
      ASSERT_TRUE(second.complete);
      EXPECT_EQ(second.body, "second=1\n");
    } else {
      EXPECT_TRUE(client.SeesEof());
    }
  }
}

// Requests that end in a status page, made by the server itself or caused by a page's status. Text
// from the request, such as the target and the host, has to show up escaped in the page.
TEST_F(HttpServerTest, StatusPages) {
  struct {
    const char* name;
    std::string request;
    std::string statusLine;
    std::vector<std::string> inBody;
    std::string length;  ///< expected Content-length, when fixed
  } cases[] = {
      {"no Host",
       "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request",
       {"<h2>No Host: header received</h2>HTTP 1.1 requests must include the Host: header."},
       ""},
      {"unknown method", "PATCH /x HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 501 Not Implemented", {}, "0"},
      {"missing page, escaped",
       "GET /missing/<b>x HTTP/1.1\r\nHost: <i>\r\n\r\n",
       "HTTP/1.1 404 Not Found",
       {"<title>404 Not Found</title>", "For the requested URL /missing/&lt;b&gt;x an error occured",
        " at &lt;i&gt;</address>"},
       ""},
      {"page answering 404", Get("/notfound"), "HTTP/1.1 404 Not Found", {"<h1>404 Not Found</h1>"}, ""},
      {"redirect page", Get("/redirect"), "HTTP/1.1 303 See Other", {"<h1>303 See Other</h1>"}, ""},
      {"line break in a redirect target",
       Get("/redirect?backurl=/a%0D%0ASet-Cookie:%20x=1"),
       "HTTP/1.1 500 Internal Server Error",
       {"<h1>500 Internal Server Error</h1>"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpAnswer a = Exchange(port_, c.request);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.statusLine, c.statusLine);
    for (const auto& text : c.inBody) EXPECT_NE(a.body.find(text), std::string::npos) << a.body;
    // An empty length means that the case does not check it. The unknown method expects 0, an
    // answer without a body.
    if (!c.length.empty()) {
      EXPECT_EQ(a.Header("Content-length"), c.length);
    }
    // Checked for all cases: no tag from a request reaches the page. The line break in the
    // redirect target must end in a 500 and not in a Set-Cookie line of its own.
    EXPECT_EQ(a.body.find("<b>"), std::string::npos);
    EXPECT_EQ(a.Header("Set-Cookie"), "");
  }
  THttpAnswer redirect = Exchange(port_, Get("/redirect"));
  EXPECT_EQ(redirect.Header("Location"), "/echo?from=redirect");
  EXPECT_EQ(redirect.Header("Connection"), "close");
  EXPECT_EQ(redirect.Header("Cache-Control"), "no-cache");
  // The page named no type; its status page is HTML, and no header goes
  // out empty.
  EXPECT_EQ(redirect.Header("Content-type"), "text/html; charset=utf-8");
  // The added line end lets the search find an empty value in the last header line as well.
  EXPECT_EQ((redirect.headerText + "\n").find(": \n"), std::string::npos) << redirect.headerText;
}

// Fetches the same page with and without Accept-Encoding, so that the unpacked body can be
// compared with the plain one, and then goes through the kinds of answers that are or are not
// compressed.
TEST_F(HttpServerTest, GzipOnlyWhenAskedAndCompressible) {
  THttpAnswer plain = Exchange(port_, Get("/page1k"));
  ASSERT_TRUE(plain.complete);
  ASSERT_EQ(plain.body.size(), 1024u);

  THttpAnswer packed = Exchange(port_, Get("/page1k", "Accept-Encoding: gzip, deflate\r\n"));
  ASSERT_TRUE(packed.complete);
  EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(packed.Header("Content-length"), std::to_string(packed.body.size()));
  // A gzip stream has a header of 10 bytes and a trailer of 8, so more than 18 bytes are needed
  // for any content, and the substr calls below stay in range.
  ASSERT_GT(packed.body.size(), 18u);
  // The length is given because the expected header contains NUL bytes, at which the literal would
  // otherwise end.
  EXPECT_EQ(packed.body.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10));
  EXPECT_EQ(Gunzip(packed.body), plain.body);
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(plain.body.data()), static_cast<uInt>(plain.body.size()));
  std::string trailer = packed.body.substr(packed.body.size() - 8);
  uLong sent = 0;
  // The trailer starts with the checksum, lowest byte first, so the bytes are taken from index 3
  // down to 0: 78 56 34 12 gives 0x12345678.
  for (int i = 3; i >= 0; --i) sent = (sent << 8) | static_cast<unsigned char>(trailer[i]);
  EXPECT_EQ(sent, crc);

  // Status pages are compressed too; pictures and streamed bodies are not.
  THttpAnswer page = Exchange(port_, Get("/nothing", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(page.Header("Content-Encoding"), "gzip");
  EXPECT_NE(Gunzip(page.body).find("404 Not Found"), std::string::npos);
  THttpAnswer png = Exchange(port_, Get("/image.png", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(png.Header("Content-type"), "image/png");
  EXPECT_EQ(png.Header("Content-Encoding"), "");
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  THttpAnswer big = Exchange(port_, Get("/big", "Accept-Encoding: gzip\r\n"), 30000);
  ASSERT_TRUE(big.complete);
  EXPECT_EQ(big.Header("Content-Encoding"), "");
  EXPECT_EQ(big.body.size(), webtest::kBigBodySize);
}

// The answer to HEAD names the length that GET would have, 1024, but sends no body.
TEST_F(HttpServerTest, HeadAnswersTheLengthWithoutTheBody) {
  THttpTestClient client(port_);
  // Both requests are sent at once. If body bytes followed the first answer, the second read would
  // start in the middle of them and not at a status line.
  ASSERT_TRUE(client.Send("HEAD /page1k HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/echo?after=head")));
  THttpAnswer head = client.Read(10000, true);
  ASSERT_TRUE(head.complete);
  EXPECT_EQ(head.Header("Content-length"), "1024");
  THttpAnswer next = client.Read();
  ASSERT_TRUE(next.complete);
  EXPECT_EQ(next.body, "after=head\n");
}

// The upload page answers with the size and digest of what it received, so a byte lost, added or
// moved on the way changes the answer. The cases cover chunks with extensions, with a blank behind
// the size and with trailer lines, and bodies of more than 3 MiB.
TEST_F(HttpServerTest, BodiesWithLengthOrInChunksArriveWhole) {
  std::string big(3 * 1048576 + 17, '\0');
  // The first term repeats every 256 bytes; the second shifts the pattern every 4099 bytes, so
  // blocks that were swapped or dropped do not go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4099);
  struct {
    const char* name;
    std::string request;
    std::string body;
  } cases[] = {
      {"one chunk",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "hello"},
      {"chunk extensions and trailers",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\n2 "
       "\r\nde\r\n0\r\nX-T: "
       "1\r\n\r\n",
       "abcde"},
      {"chunk larger than a receive piece",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [&] {
             char size[32];
             // Chunk sizes are written in hex: the 3145745 bytes become "300011".
             std::snprintf(size, sizeof(size), "%zx", big.size());
             return std::string(size);
           }() +
           "\r\n" + big + "\r\n0\r\n\r\n",
       big},
      {"fixed length spilling to a file",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(big.size()) + "\r\n\r\n" + big,
       big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpAnswer a = Exchange(port_, c.request, 30000);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body, "body " + std::to_string(c.body.size()) + " " + Sha256(c.body) + "\n");
  }
}

// Sends a form field and a file, and expects the page to report the file part under its name f.
TEST_F(HttpServerTest, MultipartUploadReachesThePage) {
  std::string file(70000, 'z');
  // The content ends in what looks like the start of a boundary line. The parser must keep these
  // 10 bytes as data, since only "--XyZ" ends a part, so the page has to report 70010 bytes.
  file += "\r\n--almost";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n" +
      file + "\r\n--XyZ--\r\n";
  THttpAnswer a = Exchange(port_,
                           "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; "
                           "boundary=XyZ\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(a.complete);
  EXPECT_EQ(a.body, "f " + std::to_string(file.size()) + " " + Sha256(file) + "\n");
}

// Each request goes past one limit, some by a single unit: 5242881 bytes is 5 MiB plus 1, and
// 53687091201 is 50 GiB plus 1. The answer must name the matching status, and the connection must
// close, because the rest of the request is still unread and must not be taken for a new one.
TEST_F(HttpServerTest, OversizedRequestsAreRefusedAndClosed) {
  std::string manyHeaders;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string manyParams;
  // 10001 parameters of 4 bytes are only about 40 KB, far below the limit for form bodies, so the
  // count alone causes the refusal.
  for (int i = 0; i < 10001; ++i) manyParams += "p=1&";
  std::string form(5242881, 'a');
  struct {
    const char* name;
    std::string request;
    std::string statusLine;
  } cases[] = {
      {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long"},
      {"more than 100 header lines", Get("/echo", manyHeaders), "HTTP/1.1 400 Bad Request"},
      {"header over 64 KiB", Get("/echo", "X-Long: " + std::string(70000, 'b') + "\r\n"),
       "HTTP/1.1 400 Bad Request"},
      {"length over 50 GiB",
       "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 53687091201\r\n\r\nGET / HTTP/1.1\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunk-size line over 256 bytes",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(300, 'x') +
           "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"chunk past 50 GiB",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nD00000001\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"chunk size beyond 64 bits",
       "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"form body over 5 MiB",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n" + form,
       "HTTP/1.1 413 Request Entity Too Large"},
      {"more than 10,000 parameters",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(manyParams.size()) + "\r\n\r\n" + manyParams,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestClient client(port_);
    // The result is not checked, because the server may refuse and stop reading before the whole
    // request is sent. The sizes beyond 50 GiB are only announced, so the refusal has to come from
    // the number and not from received data.
    client.Send(c.request);
    THttpAnswer a = client.Read(30000);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.statusLine, c.statusLine);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_TRUE(client.SeesEof(30000));
  }
}

// After one answered request the client stays silent, and the server has to end the connection by
// itself.
TEST_F(HttpServerTest, IdleConnectionClosesAfterTheTimeOut) {
  // Replaces the fixture's server by one with a time-out of 2 seconds; the client below must be
  // created after this, as the port is new.
  Start(2000);
  THttpTestClient client(port_);
  ASSERT_TRUE(client.Send(Get("/echo")));
  ASSERT_TRUE(client.Read().complete);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.SeesEof(20000));
  auto idle = std::chrono::steady_clock::now() - start;
  // The lower bound is below the 2 seconds because the server's wait may begin before this clock
  // does. It still fails if the connection is closed right after the answer.
  EXPECT_GE(idle, std::chrono::milliseconds(1500));
}

// Three requests arrive in one piece. What the server reads beyond the first one has to be kept
// for the next, and the last one asks to close so that the end can be checked.
TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  THttpTestClient client(port_);
  ASSERT_TRUE(client.Send(Get("/echo?n=1") + Get("/echo?n=2") + Get("/echo?n=3", "Connection: close\r\n")));
  for (const char* expected : {"n=1\n", "n=2\n", "n=3\n"}) {
    THttpAnswer a = client.Read();
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body, expected);
  }
  EXPECT_TRUE(client.SeesEof());
}

}  // namespace

// An answer built while it is sent: the same bytes as the whole body it
// replaces, whole with its length while small or for a client that cannot
// take chunks, chunked past that; a failure before the first byte keeps its
// status, one after it cuts the connection before the last chunk.
TEST_F(HttpServerTest, BuiltAnswersStreamPastTheHeldSize) {
  // Repeats whole lines until the size is reached, so the text can be longer than asked by part of
  // a line. The page must build its answer in the same way for the digests to agree.
  auto expected = [](std::size_t size) {
    std::string text;
    for (std::size_t line = 0; text.size() < size; ++line) text += webtest::BuiltLine(line);
    return text;
  };
  // More than three times the held size and not a multiple of it, so the answer has to pass
  // through the buffer several times and end with a remainder.
  constexpr std::size_t kLarge = 3 * TTextAnswerBuilder::kHeld + 12345;
  struct {
    const char* name;
    std::string request;
    std::size_t size;
    bool chunked;
    bool gzip;
  } cases[] = {
      {"small stays whole", Get("/built?size=5000"), 5000, false, false},
      {"empty stays whole", Get("/built?size=0"), 0, false, false},
      {"just the held size stays whole", Get("/built?size=" + std::to_string(TTextAnswerBuilder::kHeld - 40)),
       TTextAnswerBuilder::kHeld - 40, false, false},
      {"large is chunked", Get("/built?size=" + std::to_string(kLarge)), kLarge, true, false},
      {"large gzipped as it goes", Get("/built?size=" + std::to_string(kLarge), "Accept-Encoding: gzip\r\n"),
       kLarge, true, true},
      {"HTTP/1.0 gets it whole", "GET /built?size=" + std::to_string(kLarge) + " HTTP/1.0\r\n\r\n", kLarge,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THttpTestClient client(port_);
    ASSERT_TRUE(client.Send(c.request));
    THttpAnswer a = client.Read();
    ASSERT_TRUE(a.complete);
    // Skips the protocol version and its blank, nine characters, so that only the status is
    // compared.
    EXPECT_EQ(a.statusLine.substr(9), "200 OK");
    EXPECT_EQ(a.Header("Content-type"), "text/plain");
    EXPECT_EQ(a.Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
    // An answer has either a length or chunks, never both and never neither.
    EXPECT_EQ(a.Header("Content-length").empty(), c.chunked);
    EXPECT_EQ(a.Header("Content-Encoding"), c.gzip ? "gzip" : "");
    const std::string body = c.gzip ? Gunzip(a.body) : a.body;
    EXPECT_EQ(Sha256(body), Sha256(expected(c.size)));
    if (c.request.find("HTTP/1.1") != std::string::npos) {
      // The connection goes on after a streamed answer.
      ASSERT_TRUE(client.Send(Get("/echo?after=1")));
      THttpAnswer next = client.Read();
      ASSERT_TRUE(next.complete);
      EXPECT_EQ(next.body, "after=1\n");
    }
  }
}

// The same failure is placed before and after the point at which the first bytes go out. Until
// then the status can still change to 500; later the 200 has been sent, and a cut connection is
// the only way to tell the client that the body is not whole.
TEST_F(HttpServerTest, BuiltAnswerFailures) {
  {
    SCOPED_TRACE("before the first byte: its status, whole");
    THttpAnswer a = Exchange(port_, Get("/built?size=2000000&fail=1000"));
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(a.Header("Transfer-Encoding"), "");
  }
  {
    SCOPED_TRACE("after the first byte: cut before the last chunk");
    THttpTestClient client(port_);
    ASSERT_TRUE(
        client.Send(Get("/built?size=2000000&fail=" + std::to_string(2 * TTextAnswerBuilder::kHeld))));
    THttpAnswer a = client.Read();
    // Without the last chunk the client cannot take the answer for a finished one, even though its
    // status line says 200.
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(a.Header("Transfer-Encoding"), "chunked");
    // The failure lies at twice the held size, so more than one buffer has arrived, but less than
    // the full 2000000 bytes.
    EXPECT_GT(a.body.size(), TTextAnswerBuilder::kHeld);
    EXPECT_LT(a.body.size(), 2000000u);
    EXPECT_TRUE(client.SeesEof());
  }
}

// Requests on different connections are handled side by side: each of
// them waits inside its handler until all are in, which a lock held across
// handlers would never let happen.
TEST_F(HttpServerTest, ParallelRequestsAreInsideTheirHandlersAtOnce) {
  constexpr int kClients = 4;
  std::vector<std::unique_ptr<THttpTestClient>> clients;
  // All requests must be sent before the first answer is read. The page waits for n requests of
  // the same group, so reading inside this loop would wait for clients that do not exist yet.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<THttpTestClient>(port_));
    ASSERT_TRUE(clients.back()->Send(Get("/meet?g=parallel&n=" + std::to_string(kClients))));
  }
  for (auto& client : clients) {
    // The time limit turns handlers that run one after the other into a failed test instead of an
    // endless wait.
    THttpAnswer a = client->Read(20000);
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body, "met");
  }
}

// A client whose Nagle algorithm is on sends a body written after its head
// only once the head is acknowledged. The server acknowledges a request that
// comes in pieces while it waits for the rest, so such a client is not held
// for a delayed acknowledgement (some 40 ms) with every request.
TEST_F(HttpServerTest, AClientWithNagleIsNotHeldByADelayedAcknowledgement) {
  THttpTestClient client(port_, /*noDelay=*/false);
  constexpr int kRequests = 25;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    // Head and body go out in two separate sends, which is what brings Nagle's algorithm into
    // play: the second small piece waits until the first is acknowledged.
    ASSERT_TRUE(client.Send("PUT /echo?n=" + std::to_string(i) +
                            " HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n"));
    ASSERT_TRUE(client.Send("body"));
    THttpAnswer a = client.Read();
    ASSERT_TRUE(a.complete);
    // The echo shows the query and not the body, and the number ties each answer to its request.
    EXPECT_EQ(a.body, "n=" + std::to_string(i) + "\n");
  }
  // If each request were held, 25 of them would take about 25 * 40 = 1000 ms. Half of that, 500
  // ms, is the limit, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kRequests * 40 / 2));
}

// Clients that hold connections while sending their heads a byte a second
// cannot keep the others out: with all threads taken by them, a client that
// sends its request at once is still answered promptly, again and again.
TEST_F(HttpServerTest, SlowHeadsDoNotKeepOtherClientsOut) {
  constexpr int kSlowClients = 500;
  const int threads = server_->ThreadPool().GetMaxThreads();
  // The test means something only if there are more slow clients than threads, so a larger thread
  // pool stops it here.
  ASSERT_LT(threads, kSlowClients);
  // The head breaks off inside a header value without a line end. The bytes that follow only
  // lengthen this value, so the request stays unfinished.
  webtest::TSlowClients slow(port_, kSlowClients, "GET /echo?slow=1 HTTP/1.1\r\nHost: slow\r\nX-Slow: ");
  // Probing starts only once all slow clients are connected and each thread is busy; an earlier
  // probe could find a free thread and prove nothing.
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] { return slow.Connected() >= kSlowClients && server_->ThreadPool().GetBusyCount() == threads; },
      std::chrono::seconds(20)));
  // One prompt answer could be luck, so the probe is repeated, each time over a new connection.
  // Its number in the answer shows that the reply belongs to it.
  for (int probe = 0; probe < 5; ++probe) {
    SCOPED_TRACE(probe);
    const auto start = std::chrono::steady_clock::now();
    THttpAnswer a = Exchange(port_, Get("/echo?probe=" + std::to_string(probe)), 5000);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(a.body, "probe=" + std::to_string(probe) + "\n");
    EXPECT_LT(took, std::chrono::seconds(2));
  }
}
