// Auto-routing end to end on the real server: a rule made and started on
// "admin/routing" forwards a series that a modality stores to storescp,
// and the rule's history names the result.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/PartyFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Shell;
using testsupport::TRun;

// Runs one auto-routing rule through a live server, using its web pages for control and its DICOM
// port for input. The fixture fills the database before the server starts and then signs in. The
// test brings up the receiver, saves and switches on the rule, stores two objects, and polls first
// the receiver's folder, then the rule's history page. The port in rxPort_ ties the two halves
// together: the database row and the listening storescp must agree on it.
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.57.85";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1125.57.85.1";

/// The server with the modality "MOD", an administrator and a receiver
/// party "RX" (a common user with address and port, as the form offers).
class RoutingProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (Shell("which storescu storescp curl").status != 0) VR_TOOL_MISSING("tools are missing");
    // Picked before the RX party is added below, because its row stores this number.
    rxPort_ = testsupport::FreePort();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      AddModality(*db);
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      receiver_ = dbitest::AddNode(*db, "RX", "CommonUser", rxPort_);
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  int rxPort_ = 0;
  std::string receiver_;
};

TEST_F(RoutingProcess, AStartedRuleForwardsAStoredSeries) {
  const std::string rx = dir_.Path() + "rx/";
  fs::create_directories(rx);
  // Keeps the port already written to the database. StartListeningPeer may change rxPort_, and the
  // rule would then send to a port where storescp is not listening, so a difference skips the
  // test.
  const int named = rxPort_;
  auto storescp = testsupport::StartListeningPeer(
      rxPort_, [&](int port) { return "storescp -od " + rx + " -aet RX " + std::to_string(port); },
      dir_.Path() + "rx.log");
  ASSERT_TRUE(storescp);
  if (rxPort_ != named) GTEST_SKIP() << "the receiver's port was taken meanwhile";

  // The form's token has to go back with the insert, so the page is fetched first.
  const std::string token = servertest::PageToken(Get("admin", "/admin/routing/add").body);
  ASSERT_FALSE(token.empty());
  servertest::TWebAnswer saved =
      Post("admin", "/admin/routing/insert",
           "id=&name=ToRX&desc=&receiver=" + receiver_ +
               "&retryminutes=0&enhanced=&frombegin=f&storecommit=f&inaetitle=&activetime="
               "&routewholedayintimerange=f&token=" +
               token);
  ASSERT_EQ(saved.code, 303) << saved.body;
  servertest::TWebAnswer list = Get("admin", "/admin/routing");
  std::smatch m;
  // The pattern matches HTML source, hence the escaped ampersand; the request below uses a plain
  // one. Group 1 is the token, group 2 the rule's id.
  ASSERT_TRUE(
      std::regex_search(list.body, m, std::regex("routing/toggle\\?token=([0-9A-F]+)&amp;id=([0-9A-Za-z]+)")))
      << list.body;
  const std::string id = m[2].str();
  // The saved rule shows red until the toggle, then green, so exactly one toggle is sent.
  EXPECT_TRUE(list.Has("roundred.png"));
  ASSERT_EQ(Get("admin", "/admin/routing/toggle?token=" + m[1].str() + "&id=" + id).code, 303);
  EXPECT_TRUE(Get("admin", "/admin/routing").Has("roundgreen.png"));

  std::vector<std::string> files;
  // Both objects share one series and study, so the receiver should end up with two files.
  for (const char* n : {"1", "2"})
    files.push_back(servertest::WriteCTObject(dir_.Path() + "in/", n, kSeries, kStudy));
  const TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
  ASSERT_EQ(store.status, 0) << store.output;

  // The service waits for a quiet series before it takes it.
  auto received = [&] {
    std::size_t count = 0;
    // Files still empty are not counted.
    for (const auto& entry : fs::directory_iterator(rx))
      if (entry.is_regular_file() && entry.file_size() > 0) ++count;
    return count;
  };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return received() == files.size(); }, std::chrono::seconds(120),
                                     std::chrono::milliseconds(200)))
      << received() << "\n"
      << testsupport::ReadFile(dir_.Path() + "rx.log");
  // Declared outside the polling lambda so the last page fetched serves the failure message and
  // the heading check.
  servertest::TWebAnswer history;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        history = Get("admin", "/admin/routing/list?id=" + id);
        return history.Has(">Success<");
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << history.body;
  EXPECT_TRUE(history.Has("<h2>Route ToRX</h2>"));
}

}  // namespace
