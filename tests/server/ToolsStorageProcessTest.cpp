// The storage and open-file tools of the real server: the storage list's
// free space is df's, the storage manager's restart reloads the server onto
// a new primary folder, and the open-file count runs in a child under the
// server's limits without using the server's descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <sstream>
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

  // The storage list's free-space figure of the volume holding `path`, as
  // df -B1 reads it: "<share>% ( <free> GB / <total> GB )".
  static std::string DfFigure(const std::string& path) {
    const testsupport::TRun df = testsupport::Shell("df -B1 --output=avail,size '" + path + "'");
    EXPECT_EQ(df.status, 0) << df.output;
    std::istringstream lines(df.output);
    std::string header;
    std::getline(lines, header);
    std::int64_t avail = 0;
    std::int64_t size = 1;
    lines >> avail >> size;
    const auto gb = [](std::int64_t bytes) {
      const std::string digits = std::to_string(std::llround(static_cast<double>(bytes) / 1e9));
      std::string grouped;
      for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
      }
      return grouped;
    };
    return std::to_string(std::llround(static_cast<double>(avail) * 100.0 / static_cast<double>(size))) +
           "% ( " + gb(avail) + " GB / " + gb(size) + " GB )";
  }

  // Saves a storage row through the page's form; answers the redirect.
  std::string SaveStorage(const std::string& id, const std::string& name, const std::string& path,
                          const std::string& type) {
    const std::string form = Get("admin", id.empty() ? "/admin/tools/storage/addstorage"
                                                     : "/admin/tools/storage/editstorage?id=" + id)
                                 .body;
    return Post("admin", "/admin/tools/storage/insertstorage",
                "id=" + id + "&name=" + name + "&path=" + path + "&storagetype=" + type +
                    "&token=" + servertest::PageToken(form))
        .redirect;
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
  // The started server's primary becomes read-only; a new folder, given
  // without its delimiter, becomes the primary, and another volume is listed
  // unused.
  const std::string list = Get("admin", "/admin/tools/storage").body;
  std::smatch edit;
  ASSERT_TRUE(std::regex_search(list, edit, std::regex(R"(editstorage\?id=([^"&]+))"))) << list;
  EXPECT_NE(SaveStorage(edit[1], "Old", dir_.Path() + "storage/", "readonly").find("storage?restart=t"),
            std::string::npos);
  fs::create_directories(dir_.Path() + "storage2");
  EXPECT_NE(SaveStorage("", "New", dir_.Path() + "storage2", "prim").find("storage?restart=t"),
            std::string::npos);
  EXPECT_NE(SaveStorage("", "Other", "/dev/shm", "off").find("storage?restart=t"), std::string::npos);
  // Each row's free space is df's figure for its own folder, in the list's
  // order (by type); df runs before and after the page, as other programs
  // may fill the volume meanwhile.
  const auto dfFigures = [&] {
    return std::vector<std::string>{DfFigure("/dev/shm/"), DfFigure(dir_.Path() + "storage2/"),
                                    DfFigure(dir_.Path() + "storage/")};
  };
  const std::vector<std::string> dfBefore = dfFigures();
  const std::string listed = Get("admin", "/admin/tools/storage?restart=t").body;
  const std::vector<std::string> dfAfter = dfFigures();
  const std::regex figure(R"(\d+% \( [\d,]+ GB / [\d,]+ GB \))");
  std::vector<std::string> figures;
  for (std::sregex_iterator it(listed.begin(), listed.end(), figure), end; it != end; ++it)
    figures.push_back(it->str());
  ASSERT_EQ(figures.size(), dfBefore.size()) << listed;
  for (std::size_t i = 0; i < figures.size(); ++i)
    EXPECT_TRUE(figures[i] == dfBefore[i] || figures[i] == dfAfter[i])
        << figures[i] << " df: " << dfBefore[i];

  // The restart link of the page, with its confirmation token.
  const std::string token = servertest::PageToken(listed);
  const servertest::TWebAnswer restart = Get("admin", "/admin/tools/storage/restart?token=" + token);
  EXPECT_NE(restart.redirect.find("/admin/tools/storage?message=Performing%20restart..."), std::string::npos)
      << restart.redirect;
  EXPECT_TRUE(WaitForLog("Reload settings.")) << Log();
  // The restarted server stores into the new primary.
  EXPECT_TRUE(WaitForLog("Used storage path: ", 2)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Used storage path: " + dir_.Path() + "storage2/.", log.find("Reload settings.")),
            std::string::npos)
      << log;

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
