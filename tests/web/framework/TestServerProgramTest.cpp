// The test server program with real clients: curl over TLS against its own
// certificate, and the refusal of plain HTTP on the TLS port.
#include <gtest/gtest.h>

#include <string>

#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using testsupport::Shell;

// Returns what follows the key up to the end of that line. An unfinished line gives an empty text
// just as a missing key does, so a half-written value is never taken. The blank that ends a key
// such as "http " keeps it from matching the https line.
std::string After(const std::string& text, const std::string& key) {
  std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  std::size_t end = text.find('\n', at);
  if (end == std::string::npos) return {};
  return text.substr(at + key.size(), end - at - key.size());
}

TEST(TestServerProgramTest, ServesPlainAndTls) {
  testsupport::TTempDir dir;
  std::string output = dir.Path() + "server.out";
  auto program = testsupport::StartProgram({VR_WEB_TEST_SERVER_PATH, "0", "0"}, output);
  std::string text;
  // The ports are read from the same snapshot as the certificate, so the program has to write
  // their lines before the certificate line.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    text = testsupport::ReadFile(output);
    return !After(text, "certificate ").empty();
  })) << text;
  std::string http = After(text, "http ");
  std::string https = After(text, "https ");
  std::string certificate = After(text, "certificate ");

  auto echo = Shell("curl -s -m 20 'http://127.0.0.1:" + http + "/echo?x=1&x=2&y=a+b%21'");
  EXPECT_EQ(echo.status, 0);
  EXPECT_EQ(echo.output, "x=1\nx=2\ny=a b!\n");

  auto tls = Shell("curl -s -m 20 --cacert " + certificate + " 'https://localhost:" + https + "/echo?t=1'");
  EXPECT_EQ(tls.status, 0) << tls.output;
  EXPECT_EQ(tls.output, "t=1\n");

  auto plain = Shell("curl -s -m 20 'http://127.0.0.1:" + https + "/echo?t=1'");
  EXPECT_NE(plain.status, 0);
  EXPECT_EQ(plain.output.find("t=1"), std::string::npos);

  testsupport::WriteFile(dir.Path() + "up.bin", std::string(100000, 'u'));
  auto upload = Shell("cd " + dir.Path() + " && curl -s -m 20 --cacert " + certificate +
                      " -F a=1 -F f=@up.bin 'https://localhost:" + https + "/upload' && sha256sum up.bin");
  EXPECT_EQ(upload.status, 0) << upload.output;
  // The server's line ends at the first newline, and the 64 hex digits after it are the digest
  // sha256sum prints for the same 100000 bytes.
  std::string sum = upload.output.substr(upload.output.find('\n') + 1, 64);
  EXPECT_EQ(upload.output.substr(0, upload.output.find('\n')), "f 100000 " + sum);
}

}  // namespace
