// The certificate manager over a temporary application-data folder: names,
// uploads, the self-signed certificate made by openssl, deletion.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "platform/Paths.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/tools/CertificatesManagerHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// One file of a multipart form: the form field ("cert" or "key"), the name the client gave it, and
// its bytes.
struct TUpload {
  std::string field;
  std::string fileName;
  std::string content;
};

// redirect stays empty unless the page answered with a redirect, so tests use it to tell the two
// outcomes apart.
struct TPageAnswer {
  std::string text;
  std::string error;
  std::string redirect;
};

// Returns an empty string for a file that cannot be opened, without reporting a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A non-zero exit status marks the test as failed, but the output is still returned and the test
// carries on.
std::string ShellOut(const std::string& command) {
  const testsupport::TRun run = testsupport::Shell(command);
  EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
  return run.output;
}

// Every request goes through TToolsHtmlObject and its path, as Page sets it up, rather than
// straight to the certificate page. The files live in a temporary folder per test, while the
// settings and the application-data path are shared by the process and have to be put back
// afterwards.
class CertificatesManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    toolstest::CreateToolRegistries();
    CreateGlobalSettings("");
  }
  static void TearDownTestSuite() {
    DestroyGlobalSettings();
    toolstest::DestroyToolRegistries();
  }

  CertificatesManagerTest() : session_(toolstest::AdminSession(db_.DB())) {
    // Must come before GetAppDataCertsDir, so that certs_ lies in the temporary folder.
    platform::SetCommonAppDataDir(dir_.Path() + "appdata/");
    certs_ = GetAppDataCertsDir();
    fs::create_directories(certs_);
    Settings().SetWebServerBind(0, "127.0.0.1");
    // Makes server.cert the certificate in use by web server 0; the upload test relies on this to
    // be asked for a restart.
    Settings().SetWebServerSSLCertificateFile(0, "server.cert");
  }
  // Undoes the process-wide settings, which would otherwise reach later tests and point at a
  // deleted folder.
  ~CertificatesManagerTest() override {
    Settings().SetWebServerBind(0, "");
    Settings().SetWebServerSSLCertificateFile(0, "");
    platform::SetCommonAppDataDir("");
  }

  // Sends one POST and returns its outcome. It does not follow redirects, so a test that wants the
  // page behind one calls Page again with the parameters from the URL.
  TPageAnswer Page(const std::string& command, const std::vector<std::string>& params = {},
                   std::vector<TUpload> uploads = {}) {
    TRequestParams requestParams;
    // The token that the page's own forms and links carry; an explicit
    // "token=" value replaces it.
    bool token = false;
    for (const std::string& p : params) {
      token = token || p.starts_with("token=");
      requestParams.Add(p);
    }
    if (!token) requestParams.Add(toolstest::TokenParam(session_));
    for (const TUpload& u : uploads) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Name = u.field;
      item->FileName = u.fileName;
      item->Data = std::make_unique<THugeStream>();
      item->Data->Write(u.content.data(), u.content.size());
      requestParams.AddItem(std::move(item));
    }
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    TToolsHtmlObject page(nullptr);
    page.OwnRequest().DB = &db_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "POST";
    // The path is spelled the same way in the redirects the tests expect; the spellings have to
    // change together.
    page.Path = "/ceritficates" + command;
    // Counts reload requests instead of performing them.
    page.OwnRequest().OnReload = [this](THtmlObject*, int) { ++reloads_; };
    page.HandleRequest(nullptr);
    return {page.Answer().Text, page.Answer().ErrorMessage,
            page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string()};
  }

  // certName becomes the base name of the files, while the other values go into the certificate's
  // subject. The common name is fixed, so tests can look for host.example.
  TPageAnswer Create(const std::string& name, const std::string& organisation = "Org",
                     const std::string& country = "DE") {
    return Page("/createselfsigned", {"countryName=" + country, "stateName=Bavaria", "localityName=City",
                                      "organizationName=" + organisation, "organizationUnit=IT",
                                      "commonName=host.example", "certName=" + name});
  }

  // Every file below the temporary folder, but the database's.
  std::vector<std::string> Files() {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Path()))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    // Directory iteration has no defined order; sorting makes two listings comparable.
    std::sort(files.begin(), files.end());
    return files;
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  // Initialised from db_, so it must stay declared after it.
  TSessionInfo session_;
  std::string certs_;
  int reloads_ = 0;
};

// Dots, dashes and underscores pass inside a name, but a leading dot or dash does not, nor do
// separators, blanks or an empty name.
TEST(CertificateNameTest, OnlyPlainBaseNamesPass) {
  struct TCase {
    const char* name;
    bool valid;
  } cases[] = {{"web", true}, {"web-2_x.y", true}, {"../x", false}, {"a/b", false},  {".hidden", false},
               {"-x", false}, {"", false},         {"a b", false},  {"a\\b", false}, {"x;y", false}};
  for (const TCase& c : cases)
    EXPECT_EQ(TCertificatesManagerHtmlObject::IsValidName(c.name), c.valid) << c.name;
  // Slash and backslash each gain a backslash while "=" stays as it is. In openssl's subject
  // syntax an unescaped slash starts a new field.
  EXPECT_EQ(TCertificatesManagerHtmlObject::EscapeSubjectValue("Evil/CN=x\\y"), "Evil\\/CN=x\\\\y");
}

TEST_F(CertificatesManagerTest, CreatesListsAndDeletesASelfSignedCertificate) {
  const TPageAnswer created = Create("web");
  EXPECT_EQ(created.redirect,
            "/admin/tools/"
            "ceritficates?message=Success%20-%20Created%20self%20signed%20ceritificate%20%22web%22&r=t")
      << created.text << created.error;
  ASSERT_TRUE(fs::exists(certs_ + "web.cert"));
  ASSERT_TRUE(fs::exists(certs_ + "web.key"));
  struct stat info {};
  ASSERT_EQ(::stat((certs_ + "web.key").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // A neighbour whose name begins with "web": deleting web must not take it along.
  fs::copy_file(certs_ + "web.cert", certs_ + "web2.cert");

  std::string enddate = ShellOut("openssl x509 -enddate -noout -in '" + certs_ + "web.cert'");
  // openssl prints a label, "=" and then the date; only the date, without its line end, is looked
  // for in the page.
  enddate = enddate.substr(enddate.find('=') + 1);
  while (!enddate.empty() && (enddate.back() == '\n' || enddate.back() == '\r')) enddate.pop_back();
  const TPageAnswer list = Page("", {"message=<b>done</b>"});
  EXPECT_TRUE(Has(list.text, enddate)) << enddate << "\n" << list.text;
  EXPECT_TRUE(Has(list.text, "&lt;b&gt;done&lt;/b&gt;"));
  EXPECT_TRUE(Has(list.text, "host.example"));

  // The same name again is refused and runs nothing.
  EXPECT_TRUE(Has(Create("web").text, "Certificate with the name &quot;web&quot; already exists!"));

  const TPageAnswer deleted = Page("/realdelcert", {"id=web"});
  EXPECT_EQ(deleted.redirect,
            "/admin/tools/ceritficates?message=Successfully%20delete%20certificate%20%22web%22.");
  EXPECT_FALSE(fs::exists(certs_ + "web.cert"));
  EXPECT_FALSE(fs::exists(certs_ + "web.key"));
  EXPECT_TRUE(fs::exists(certs_ + "web2.cert"));
}

TEST_F(CertificatesManagerTest, SubjectValuesStayOneFieldAndOpensslErrorsAreShown) {
  ASSERT_TRUE(Create("evil", "Evil/CN=x").redirect.size() > 0);
  const std::string subject =
      ShellOut("openssl x509 -subject -noout -nameopt RFC2253 -in '" + certs_ + "evil.cert'");
  // This is the decisive check: had the slash split the value, the organisation would read just
  // "Evil" and CN=x would be a field of its own.
  EXPECT_TRUE(Has(subject, "O=Evil/CN=x")) << subject;
  EXPECT_EQ(toolstest::Count(subject, "CN="), 2) << subject;  // the O value's and the common name

  // A country code has two letters, so openssl refuses DEU and the answer is a page, not a
  // redirect.
  const TPageAnswer failed = Create("deu", "Org", "DEU");
  EXPECT_TRUE(failed.redirect.empty());
  const std::size_t at = failed.text.find("Failed - ");
  ASSERT_NE(at, std::string::npos) << failed.text;
  // openssl's complaint (on standard error) follows.
  EXPECT_NE(failed.text.substr(at + 9, 1), "<") << failed.text.substr(at, 200);
}

TEST_F(CertificatesManagerTest, UploadsStoreUnderTheCertificatesNameAndReplacingAUsedOneAsksForRestart) {
  ASSERT_TRUE(Create("source").redirect.size() > 0);
  const std::string pem = ReadAll(certs_ + "source.cert");
  const std::string key = ReadAll(certs_ + "source.key");

  // The certificate's file name decides both targets: server.pem is stored as server.cert, and the
  // key becomes server.key although it was sent as whatever.txt. No server.cert existed before, so
  // the redirect asks for nothing.
  TPageAnswer first = Page("/upload", {}, {{"cert", "server.pem", pem}, {"key", "whatever.txt", key}});
  EXPECT_EQ(first.redirect, "/admin/tools/ceritficates") << first.error;
  EXPECT_EQ(ReadAll(certs_ + "server.cert"), pem);
  EXPECT_EQ(ReadAll(certs_ + "server.key"), key);

  // This time server.cert exists and is the configured one, so the redirect carries the parameters
  // that make the list offer a restart.
  TPageAnswer again = Page("/upload", {}, {{"cert", "server.crt", pem}});
  EXPECT_EQ(again.redirect, "/admin/tools/ceritficates?u=t&p=u");
  const TPageAnswer list = Page("", {"u=t", "p=u"});
  EXPECT_TRUE(Has(list.text, "admin/tools/ceritficates/restart")) << list.text;

  // A file that is not PEM shows as not loaded.
  Page("/upload", {}, {{"cert", "junk.cer", "not a certificate"}});
  EXPECT_TRUE(Has(Page("").text, "Failed to load"));

  const TPageAnswer restart = Page("/restart");
  EXPECT_EQ(restart.redirect, "/admin/tools/ceritficates?message=Performing%20restart...");
  // Exactly one reload also shows that the uploads before did not trigger any themselves.
  EXPECT_EQ(reloads_, 1);
}

TEST_F(CertificatesManagerTest, BadNamesAndAKeyAloneAreRefused) {
  // The listing covers the whole temporary folder, not just certs_, so a file that "../x" placed
  // one level up would show in the final comparison.
  const std::vector<std::string> before = Files();
  for (const char* name : {"../x", "a/b", ".hidden", "-x"}) {
    const TPageAnswer created = Create(name);
    EXPECT_TRUE(created.redirect.empty()) << name;
    EXPECT_TRUE(Has(created.text, "is not allowed.")) << name << created.text;
    const TPageAnswer uploaded = Page("/upload", {}, {{"cert", std::string(name) + ".pem", "x"}});
    // An upload reports the refusal in the redirect's message, hence the URL encoding, whereas
    // creation shows it in the page itself.
    EXPECT_TRUE(Has(uploaded.redirect, "is%20not%20allowed.")) << name << uploaded.redirect;
  }
  // Without a certificate there is no name to store the key under, so the upload is refused with a
  // message.
  const TPageAnswer keyOnly = Page("/upload", {}, {{"key", "server.key", "secret"}});
  EXPECT_TRUE(Has(keyOnly.redirect, "message=")) << keyOnly.redirect;
  EXPECT_EQ(Files(), before);
}

}  // namespace
