// The access log of the real server is its audit trail: an access that was
// answered is recorded. The server is killed (SIGKILL) the moment the last
// of a run of C-STORE answers and of WADO-URI answers arrives, each a new
// access; after the next start every one of them has its row. The access
// log page asked for on the same connection right after a WADO answer
// lists that access.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RawAssociation.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"
#include "web/framework/HttpTestClient.h"

namespace {

using namespace rawdimse;

const std::string kRoot = "1.2.826.0.1.3680043.2.1125.93";
constexpr int kObjects = 12;

class AccessLogProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    CreateDicomRegistries();
    WriteWebConfig();
    auto db = NewDatabase();
    AddModality(*db, "AUDITMOD");
    servertest::AddWebUser(*db, "auditor", {"web_access", "pacs_fullread", "web_accesslog"});
    db->SetConnected(false);
  }
  void TearDown() override {
    TWebInstanceProcess::TearDown();
    DestroyDicomRegistries();
  }

  // "Cookie: a=b; c=d" from the user's curl cookie jar.
  std::string CookieHeader(const std::string& user) const {
    std::istringstream in(testsupport::ReadFile(Jar(user)));
    std::string cookies;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("#HttpOnly_", 0) == 0) line.erase(0, 10);
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream parts(line);
      for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
      if (fields.size() < 7) continue;
      cookies += (cookies.empty() ? "" : "; ") + fields[5] + "=" + fields[6];
    }
    return "Cookie: " + cookies;
  }

  // Object i: a series of its own, so that each store and each read is a
  // new access.
  static std::string Uid(int i) { return kRoot + ".1." + std::to_string(i + 1) + ".1"; }
  static TPlace Place(int i) { return {"AUDIT", kRoot + ".1", kRoot + ".1." + std::to_string(i + 1)}; }

  // A GET on the keep-alive connection; the whole answer.
  webtest::THttpAnswer Get(webtest::THttpTestClient& http, const std::string& path,
                           const std::string& cookie) {
    if (!http.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n\r\n")) return {};
    return http.Read();
  }

  std::string Rows(const std::string& where) {
    const testsupport::TRun run = Sql("select 'N=' || count(*) from accesslist where " + where + ";");
    const std::size_t at = run.output.find("N=");
    return at == std::string::npos ? run.output
                                   : run.output.substr(at + 2, run.output.find_first_of(" \n", at) - at - 2);
  }
};

TEST_F(AccessLogProcess, AnsweredAccessesSurviveAKillAndTheLogPageListsThemAtOnce) {
  Start();
  {
    SCOPED_TRACE("C-STORE answers, then SIGKILL");
    TAssociation store(dicomPort_, "AUDITMOD", kCTImage);
    ASSERT_TRUE(store.Ready());
    for (int i = 0; i < kObjects; ++i) ASSERT_EQ(store.Store(Uid(i), CTObject(Uid(i), Place(i))), 0) << i;
    Kill();
  }
  Start();
  {
    SCOPED_TRACE("WADO answers, the page, then SIGKILL");
    ASSERT_EQ(SignIn("auditor"), "303");
    const std::string cookie = CookieHeader("auditor");
    webtest::THttpTestClient http(webPort_);
    for (int i = 0; i < kObjects; ++i) {
      const webtest::THttpAnswer answer =
          Get(http, "/pacs/wado?objectUID=" + Uid(i) + "&contentType=application/dicom", cookie);
      ASSERT_TRUE(answer.complete && answer.statusLine.find(" 200 ") != std::string::npos)
          << answer.statusLine;
      if (i == 0) {
        const webtest::THttpAnswer page = Get(http, "/pacs/accesslog", cookie);
        ASSERT_TRUE(page.complete) << page.statusLine;
        EXPECT_NE(page.body.find(">wado<"), std::string::npos) << page.body;
      }
    }
    Kill();
  }
  Start();
  Stop();
  EXPECT_EQ(Rows("module = 'dicom' and submodule = 'store' and dcm20000e starting with '" + kRoot + "'"),
            std::to_string(kObjects));
  EXPECT_EQ(Rows("module = 'pacs' and submodule = 'wado' and dcm20000e starting with '" + kRoot + "'"),
            std::to_string(kObjects))
      << Sql("select module, submodule, dcm20000e, accessdate from accesslist;").output;
}

}  // namespace
