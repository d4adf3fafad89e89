/*
 * Checks that PEM certificates load into subject, issuer and dump texts, with the openssl command
 * as the independent reference. Each fixture test has openssl write a fresh key and certificate
 * into a temporary folder, loads the PEM from a path, stream or string, and compares the texts
 * with literals or openssl's own output. The escape decoder has its own table at the end, since
 * the subject test relies on it.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/X509Certificate.h"
#include "platform/Stream.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

// Captures standard output only: pclose's exit status is dropped, so a failed command shows up as
// an empty or odd text in the caller's comparison. Trailing line ends are cut so that callers can
// compare whole strings.
std::string RunCommand(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (pipe && fgets(buf, sizeof(buf), pipe.get()) != nullptr) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Self-signed certificates made with the openssl command.
class X509CertificateTest : public ::testing::Test {
 protected:
  // The subject sits in single quotes in a shell command, so it must not contain one itself. -utf8
  // makes openssl read its bytes as UTF-8. A failed command is recorded, but the path is still
  // returned.
  std::string MakeCert(const std::string& name, const std::string& subject) {
    std::string pem = dir_.Path() + name + ".pem";
    std::string command =
        "openssl req -x509 -utf8 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1"
        " -nodes -days 30 -keyout " +
        dir_.Path() + name + ".key -out " + pem + " -subj '" + subject + "' 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return pem;
  }

  TTempDir dir_;
};

TEST_F(X509CertificateTest, Utf8SubjectMatchesOpensslOneLineForm) {
  std::string pem = MakeCert("utf8", "/C=DE/O=Müller GmbH/CN=host");
  TX509Certificate cert;
  cert.LoadFromFile(pem);
  ASSERT_TRUE(cert.IsLoaded());

  std::string compat = RunCommand("openssl x509 -noout -subject -nameopt compat -in " + pem);
  ASSERT_EQ(compat, "subject=/C=DE/O=M\\xC3\\xBCller GmbH/CN=host");
  // "subject=" is 8 characters, and the assertion above has proved it is there. The escapes
  // \xC3\xBC stand for the two UTF-8 bytes of ü, so decoding must give the loader's text.
  EXPECT_EQ(cert.GetSubjectText(), DecodeHexEscapes(compat.substr(8)));
  EXPECT_EQ(cert.GetSubjectText(), "/C=DE/O=Müller GmbH/CN=host");
  EXPECT_EQ(cert.GetIssuerText(), cert.GetSubjectText());  // self-signed

  const TDistinguishedName& dn = cert.GetSubject();
  EXPECT_EQ(&dn, &cert.GetSubject());
  EXPECT_EQ(dn.GetOrganization(), "Müller GmbH");
  EXPECT_EQ(dn.GetValue("cn"), "host");
  EXPECT_EQ(dn.GetCommonName(), "host");
  EXPECT_EQ(dn.GetValue("C"), "DE");
  EXPECT_EQ(dn.GetLocality(), "");
  // The text starts with a slash, so splitting there yields an empty item first.
  EXPECT_EQ(dn.Items().front(), "");
}

TEST_F(X509CertificateTest, ReadableTextHasExpiryLineWithCrLf) {
  std::string pem = MakeCert("dump", "/C=DE/O=Müller GmbH/CN=host");
  TX509Certificate cert;
  TMemoryStream stream(ReadFile(pem));
  stream.SetPosition(stream.GetSize());  // read from the start regardless
  cert.LoadFromStream(stream);
  std::string text = cert.GetAsText();

  std::string endDate = RunCommand("openssl x509 -noout -enddate -in " + pem);
  ASSERT_EQ(endDate.rfind("notAfter=", 0), 0u);
  EXPECT_NE(text.find("Not After : " + endDate.substr(9) + "\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Müller GmbH"), std::string::npos);
  // Walks from one line feed to the next; i > 0 keeps text[i - 1] in range when the text starts
  // with one.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
  }
}

TEST_F(X509CertificateTest, SlashInsideValueCutsIt) {
  std::string pem = MakeCert("slash", "/C=DE/O=A\\/B Corp/CN=slash");
  TX509Certificate cert;
  cert.LoadFromFile(pem);
  // OpenSSL writes the slash of a value as "\/" in the one-line form; the
  // items are split at every slash all the same.
  EXPECT_EQ(cert.GetSubjectText(), "/C=DE/O=A\\/B Corp/CN=slash");
  // Split at the slash, "O=A\/B Corp" becomes "O=A\" and "B Corp", which leaves the organization
  // with the backslash.
  EXPECT_EQ(cert.GetSubject().GetOrganization(), "A\\");
  EXPECT_EQ(cert.GetSubject().GetCommonName(), "slash");
}

TEST_F(X509CertificateTest, TwoCertificatesLoadTheFirst) {
  std::string first = ReadFile(MakeCert("one", "/CN=first"));
  std::string second = ReadFile(MakeCert("two", "/CN=second"));
  TX509Certificate cert;
  cert.LoadFromString(first + second);
  EXPECT_EQ(cert.GetSubjectText(), "/CN=first");
}

TEST_F(X509CertificateTest, BadInputGivesEmptyObjectAndNoQueuedErrors) {
  std::string pem = ReadFile(MakeCert("good", "/CN=good"));
  std::string der = dir_.Path() + "good.der";
  ASSERT_EQ(std::system(("openssl x509 -in " + dir_.Path() + "good.pem -outform der -out " + der).c_str()),
            0);
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"garbage", "hello, this is no certificate"},
      {"DER", ReadFile(der)},
      {"truncated PEM", pem.substr(0, pem.size() / 2)},
      {"PEM with broken base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
      {"multi-megabyte",
       "-----BEGIN CERTIFICATE-----\n" + std::string(5 << 20, 'A') + "\n-----END CERTIFICATE-----\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OpenSSL's error queue outlives a call, so it is emptied first; the peek at the end then sees
    // only what this pass left behind.
    ERR_clear_error();
    TX509Certificate cert;
    ASSERT_NO_THROW(cert.LoadFromString(c.input));
    EXPECT_FALSE(cert.IsLoaded());
    EXPECT_EQ(cert.GetSubjectText(), "");
    EXPECT_EQ(cert.GetIssuerText(), "");
    EXPECT_EQ(cert.GetAsText(), "");
    EXPECT_EQ(cert.GetSubject().GetCommonName(), "");
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  TX509Certificate cert;
  EXPECT_THROW(cert.LoadFromFile(dir_.Path() + "missing.pem"), EFOpenError);
}

// \x counts only with two hex digits after it. In the last case \x5C becomes a backslash and
// decoding goes on at x41, so the output is the text \x41, not A.
TEST(DecodeHexEscapes, DecodesOnlyCompleteEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"two-byte UTF-8", "M\\xC3\\xBCller", "Müller"},
      {"lower-case digits", "\\x41\\x6a", "Aj"},
      {"no escapes", "/CN=host", "/CN=host"},
      {"cut short at the end", "abc\\x4", "abc\\x4"},
      {"backslash-x at the end", "abc\\x", "abc\\x"},
      {"lone backslash at the end", "abc\\", "abc\\"},
      {"non-hex digits", "\\xZ1\\x1Z", "\\xZ1\\x1Z"},
      {"decoded backslash is not decoded again", "\\x5Cx41", "\\x41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeHexEscapes(c.in), c.out);
  }
}

}  // namespace
