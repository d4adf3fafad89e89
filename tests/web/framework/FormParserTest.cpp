// The request parameter list and its three parsers: query strings,
// URL-encoded bodies and multipart bodies with uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/HugeStream.h"
#include "web/framework/Http.h"
#include "web/framework/detail/FormParser.h"

namespace {

using web::detail::ParseMultipartForm;
using web::detail::ParseURI;
using web::detail::ParseUrlEncodedForm;

// Runs the three request parsers over in-memory bodies or target strings, each filling a
// TRequestParams that is then compared by text, in list order. Texts flattens the list for that
// comparison, and lookups such as Value and Item are checked against the same list. Part builds
// one multipart section, so the multipart tests can assemble well-formed bodies and then break
// them at a chosen spot. The large-upload test also follows uploaded data to disk, from the item's
// stream to its file and on to its removal by Clear.
std::vector<std::string> Texts(const TRequestParams& params) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < params.Count(); ++i) out.push_back(params[i].Text);
  return out;
}

// ParseURI returns the path undecoded and adds the decoded query pieces to the list. A piece is
// decoded as a whole, so "n%3Dm=1" ends up as "n=m=1" and its escaped equals sign can no longer be
// told from the separator.
TEST(ParseURITest, PathAndQueryPairs) {
  struct {
    const char* name;
    std::string target;
    std::string path;
    std::vector<std::string> params;
  } cases[] = {
      {"decoded pairs in order", "/a?x=1&x=2&y=a+b%21", "/a", {"x=1", "x=2", "y=a b!"}},
      {"empty piece kept", "/a?x=1&&y=2", "/a", {"x=1", "", "y=2"}},
      {"escaped equals becomes equals", "/a?n%3Dm=1", "/a", {"n=m=1"}},
      {"path not decoded", "/a%20b/c?", "/a%20b/c", {}},
      {"absolute target", "http://user@host:80/p/q?z=1", "/p/q", {"z=1"}},
      {"absolute without path", "http://host?z=1", "", {"z=1"}},
      {"no path", "*", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRequestParams params;
    EXPECT_EQ(ParseURI(c.target, params), c.path);
    EXPECT_EQ(Texts(params), c.params);
  }
  TRequestParams params;
  // A repeated name keeps both entries, and Value answers with the first, here "1". An unknown
  // name gives an empty string, so Value alone can't tell a missing parameter from an empty one.
  ParseURI("/a?x=1&x=2", params);
  EXPECT_EQ(params.Value("x"), "1");
  EXPECT_EQ(params.Value("nope"), "");
}

TEST(ParseURITest, MoreThanTenThousandParametersOverflow) {
  std::string target = "/a?";
  // Adds 10001 pieces. The list stops growing at kMaxParams and records the excess in Overflowed,
  // which Clear resets.
  for (int i = 0; i < 10001; ++i) target += "p=1&";
  TRequestParams params;
  ParseURI(target, params);
  EXPECT_EQ(params.Count(), TRequestParams::kMaxParams);
  EXPECT_TRUE(params.Overflowed());
  params.Clear();
  EXPECT_FALSE(params.Overflowed());
}

TEST(UrlEncodedFormTest, PiecesBecomeNameValuePairs) {
  TMemoryStream body(std::string_view("a=1&flag&b=%41&c=x+y&a=2"));
  TRequestParams params;
  // An entry added beforehand stands in for a query parameter. The body pairs are appended behind
  // it, so Value("a") still finds "query" although the body sends "a" twice.
  params.Add("a=query");
  ASSERT_TRUE(ParseUrlEncodedForm(body, params));
  EXPECT_EQ(Texts(params), (std::vector<std::string>{"a=query", "a=1", "flag=", "b=A", "c=x y", "a=2"}));
  EXPECT_EQ(params.Value("a"), "query");
}

TEST(UrlEncodedFormTest, BodiesOverFiveMiBAreNotRead) {
  THugeStream body(1024);
  std::string piece(1024, 'a');
  // Writes 5121 blocks of 1024 bytes, 5243904 in all, which is 1024 more than 5 MiB. The parser
  // must refuse with false and leave the list empty.
  for (int i = 0; i < 5 * 1024 + 1; ++i) body.WriteBuffer(piece);
  TRequestParams params;
  EXPECT_FALSE(ParseUrlEncodedForm(body, params));
  EXPECT_EQ(params.Count(), 0u);
}

// The headers argument must end each header with its own line end, because the one added here
// forms the blank line before the content. The line end after the content belongs to the next
// boundary, and callers append the closing boundary themselves.
std::string Part(const std::string& boundary, const std::string& headers, const std::string& content) {
  return "--" + boundary + "\r\n" + headers + "\r\n" + content + "\r\n";
}

TEST(MultipartFormTest, FieldsAndFiles) {
  const std::string b = "----X1";
  // The explicit length keeps the embedded zero byte, at which a plain C string would stop. It
  // counts 34 written characters plus the literal's terminator, so the upload also ends in a zero
  // byte.
  std::string fileBytes = std::string("line1\r\nline2\r\n--not-a-boundary\0end", 35);
  std::string text = Part(b, "Content-Disposition: form-data; name=\"a\"\r\n", "1") +
                     Part(b,
                          "Content-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n"
                          "Content-Type: application/octet-stream\r\n",
                          fileBytes) +
                     Part(b, "content-disposition: form-data; name=\"a\"\r\n", "2") +
                     Part(b, "Content-Disposition: form-data; name=\"a\"\r\n", "") +
                     Part(b, "Content-Disposition: form-data; name=\"multi\"\r\n", "first\r\nsecond") + "--" +
                     b + "--\r\n";
  TMemoryStream body(text);
  TRequestParams params;
  ParseMultipartForm(body, b, params);
  // Three parts are named "a": "2" replaces "1" in its first position, while the later empty value
  // changes nothing. A field's value ends at its first line end, so "multi" keeps "first", and an
  // upload's text is just its name.
  EXPECT_EQ(Texts(params), (std::vector<std::string>{"a=2", "f", "multi=first"}));
  TDataFormParamItem* item = params.Item("f");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->FileName, "x.bin");
  EXPECT_EQ(item->ContentType, "application/octet-stream");
  // Checked before ReadRest moves the position: a handler gets the stream at its start.
  EXPECT_EQ(item->Data->GetPosition(), 0);
  EXPECT_EQ(item->Data->ReadRest(), fileBytes);
}

// In the first three cases a complete field precedes the damage, so "a=1" must survive while the
// broken part leaves no entry. The 9000-character name pushes its header line past 8192 bytes.
TEST(MultipartFormTest, BrokenBodiesEndParsingAndDropThePartialPart) {
  const std::string b = "bnd";
  const std::string field = Part(b, "Content-Disposition: form-data; name=\"a\"\r\n", "1");
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> params;
  } cases[] = {
      {"no further boundary after a file",
       field + "--" + b +
           "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\nContent-Type: "
           "text/plain\r\n\r\nabc",
       {"a=1"}},
      {"header line over 8 KiB",
       field + "--" + b + "\r\nContent-Disposition: form-data; name=\"" + std::string(9000, 'n') +
           "\"\r\n\r\nv\r\n--" + b + "--\r\n",
       {"a=1"}},
      {"field value without line end",
       field + "--" + b + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\nv",
       {"a=1"}},
      {"no boundary at all", "garbage", {}},
      {"closing boundary only", "--" + b + "--", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream body(c.body);
    TRequestParams params;
    ParseMultipartForm(body, b, params);
    EXPECT_EQ(Texts(params), c.params);
  }
}

TEST(MultipartFormTest, LargeFileSpillsToATemporaryFileThatGoesWithTheItem) {
  const std::string b = "spill-boundary";
  THugeStream body(5242880);
  body.WriteBuffer("--" + b +
                   "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\nContent-Type: "
                   "application/octet-stream\r\n\r\n");
  std::string block(65536, '\0');
  // The i / 251 term shifts the pattern that i * 7 would repeat every 256 bytes, so misplaced data
  // is more likely to show.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 251);
  const int blocks = 320;  // 20 MiB
  for (int i = 0; i < blocks; ++i) body.WriteBuffer(block);
  body.WriteBuffer("\r\n--" + b + "--\r\n");
  TRequestParams params;
  ParseMultipartForm(body, b, params);
  TDataFormParamItem* item = params.Item("f");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Data->GetSize(), static_cast<std::int64_t>(block.size()) * blocks);
  ASSERT_EQ(item->Data->Mode(), 1);
  // The path is copied now because Clear removes the item, and the last check still needs it.
  std::string file = item->Data->FileName();
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string last(block.size(), '\0');
  item->Data->Seek(-static_cast<std::int64_t>(block.size()), TSeekOrigin::End);
  item->Data->ReadBuffer(last.data(), last.size());
  EXPECT_EQ(last, block);
  params.Clear();
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
}

TEST(DispositionNamesTest, NameAndFileName) {
  std::string name, fileName;
  web::detail::ParseDispositionNames("form-data; name=\"up\"; filename=\"a b.txt\"", name, fileName);
  EXPECT_EQ(name, "up");
  EXPECT_EQ(fileName, "a b.txt");
  // Reuses the filled strings to show that absent names are reset to empty, not left over from the
  // previous call.
  web::detail::ParseDispositionNames("form-data", name, fileName);
  EXPECT_EQ(name, "");
  EXPECT_EQ(fileName, "");
}

}  // namespace
