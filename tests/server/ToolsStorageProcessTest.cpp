// The storage and open-file tools of the real server: the storage
// manager's restart reloads the server, and the open-file count runs in a
// child under the server's limits without using the server's descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;

class ToolsStorageProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      AddModality(*db);
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  std::size_t OpenDescriptors() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(server_->Pid()) + "/fd"))
      ++n;
    return n;
  }
};

TEST_F(ToolsStorageProcess, RestartReloadsAndTheOpenFileCountStaysOutOfTheServer) {
  // The restart link of the page, with its confirmation token.
  const std::string token = servertest::PageToken(Get("admin", "/admin/tools/storage?restart=t").body);
  const servertest::TWebAnswer restart = Get("admin", "/admin/tools/storage/restart?token=" + token);
  EXPECT_NE(restart.redirect.find("/admin/tools/storage?message=Performing%20restart..."), std::string::npos)
      << restart.redirect;
  EXPECT_TRUE(WaitForLog("Reload settings.")) << Log();
  EXPECT_TRUE(WaitForLog("Used storage path: ", 2)) << Log();

  const testsupport::TRun limit =
      testsupport::Shell("prlimit --pid " + std::to_string(server_->Pid()) + " --nofile=4096:4096");
  ASSERT_EQ(limit.status, 0) << limit.output;
  // Wait until the restarted server answers again.
  servertest::TWebAnswer count;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (SignIn("admin") != "303") return false;
    count = Get("admin", "/admin/tools/showtestmaxfiles");
    return count.code == 200;
  })) << count.body;
  // While the page counts, the server holds no more than a few extra
  // descriptors (its connection), not the thousands the count opens.
  const std::size_t before = OpenDescriptors();
  std::atomic<bool> done{false};
  // A store at the same time still gets its descriptors.
  testsupport::TRun store;
  const std::vector<std::string> files = WriteFixtures(dir_.Path() + "in/", "many 3");
  std::thread storing([&] { store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files); });
  std::thread request([&] {
    count = Get("admin", "/admin/tools/showtestmaxfiles");
    done = true;
  });
  std::size_t most = before;
  while (!done) most = std::max(most, OpenDescriptors());
  request.join();
  storing.join();
  EXPECT_EQ(store.status, 0) << store.output;
  EXPECT_LT(most, before + 32);
  const std::regex number(R"(<td[^>]*>(\d+)</td>)");
  int counts = 0;
  for (std::sregex_iterator it(count.body.begin(), count.body.end(), number), end; it != end; ++it) {
    const int value = std::stoi((*it)[1]);
    EXPECT_GT(value, 3900) << count.body;
    EXPECT_LT(value, 4096) << count.body;
    ++counts;
  }
  EXPECT_EQ(counts, 4) << count.body;
}

// A second web instance speaks TLS with "web.cert", kept beside the
// executable; the first serves the administrator's pages.
class CertificateRestartProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    certs_ = dir_.Path() + "certs/";
    fs::create_directories(certs_);
    MakeCertificate("first");
    ListenOn({&webPort_, &dicomPort_, &tlsPort_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      WriteConfig(
          "<Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
          std::to_string(webPort_) + "\"/><Server1 Bind=\"127.0.0.1\" Port=\"" + std::to_string(tlsPort_) +
          "\" SSLEngine=\"true\" SSLCertificateFile=\"web.cert\" SSLCertificateKeyFile=\"web.key\"/></Web>"
          "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
          std::to_string(dicomPort_) + "\"/></Dicom>");
    });
    {
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  void MakeCertificate(const std::string& commonName) {
    const testsupport::TRun run = testsupport::Shell(
        "cd '" + certs_ +
        "' && openssl req -newkey rsa:2048 -x509 -days 30 -nodes -out web.cert -keyout web.key " +
        "-subj /CN=" + commonName + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  std::string ServedSubject() const {
    return testsupport::Shell("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(tlsPort_) +
                              " 2>/dev/null | openssl x509 -noout -subject 2>&1")
        .output;
  }

  std::string certs_;
  int tlsPort_ = 0;
};

TEST_F(CertificateRestartProcess, TheRestartServesTheReplacedCertificate) {
  EXPECT_NE(ServedSubject().find("CN = first"), std::string::npos) << ServedSubject();
  const servertest::TWebAnswer list = Get("admin", "/admin/tools/ceritficates");
  EXPECT_TRUE(list.Has("CN = first") || list.Has("CN=first")) << list.body;

  MakeCertificate("second");
  // The restart link of the page, with its confirmation token.
  const std::string token = servertest::PageToken(Get("admin", "/admin/tools/ceritficates?u=t").body);
  const servertest::TWebAnswer restart = Get("admin", "/admin/tools/ceritficates/restart?token=" + token);
  EXPECT_NE(restart.redirect.find("/admin/tools/ceritficates?message=Performing%20restart..."),
            std::string::npos)
      << restart.redirect;
  EXPECT_TRUE(WaitForLog("Reload settings.")) << Log();
  std::string subject;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    subject = ServedSubject();
    return subject.find("CN = second") != std::string::npos;
  })) << subject;
}

}  // namespace
