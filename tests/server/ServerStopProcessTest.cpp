// A stop (SIGTERM, as the service manager sends it) while background work
// waits on time: the server ends within seconds, the log ends with
// "Terminated", and the work left undone is taken up by the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/SqlDateTime.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TRun;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kSeries = "1.2.826.0.1.3680043.9.7.1.1";
// Well below the waits the stop used to sit out (the preview builder's
// 20 s quiet period, routing's 30 s quiet period of a growing series).
constexpr auto kPromptStop = 6s;

std::string PartyID(int n) {
  const std::string text = std::to_string(n);
  return std::string(40 - text.size(), '0') + text;
}

class ServerStopProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  }

  void TearDown() override {
    TInstanceProcess::Stop();
    peers_.clear();
  }

  // The parties go in before the first start; `more` follows the Dicom
  // element.
  void Prepare(const std::string& dicomAttributes, const std::string& more = "") {
    ListenOn({&port_}, [this, dicomAttributes, more] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"" + dicomAttributes + "><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(port_) + "\"/></Dicom>" + more);
    });
    PlaceDatabase();
    AddParty(1, "MOD", 104);
  }

  void AddParty(int id, const std::string& aeTitle, int port) {
    const TRun run =
        Sql("insert into users (id, loginname, aetitle, ipaddress, ipport, usetls, dicomauthtype, usertype, "
            "roleid, status) values ('" +
            PartyID(id) + "', 'node" + std::to_string(id) + "', '" + aeTitle + "', '127.0.0.1', '" +
            std::to_string(port) + "', 'f', 0, 'DICOMModality', '" + kModalityRole + "', 1);\n");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  void StoreOneInstance() {
    servicestest::TObject object;
    object.sop = std::string(kSeries) + ".1";
    object.series = kSeries;
    servicestest::WriteObjects(dir_.Path() + "in", {object});
    const TRun run =
        servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", {dir_.Path() + "in/" + object.sop + ".dcm"});
    ASSERT_EQ(run.status, 0) << run.output;
  }

  // SIGTERM; answers how long the process took to end.
  std::chrono::steady_clock::duration TimedStop() {
    const auto before = std::chrono::steady_clock::now();
    TInstanceProcess::Stop();
    return std::chrono::steady_clock::now() - before;
  }

  std::string LastLogLine() const {
    std::string log = Log();
    while (!log.empty() && (log.back() == '\n' || log.back() == '\r')) log.pop_back();
    const std::size_t at = log.rfind('\n');
    return at == std::string::npos ? log : log.substr(at + 1);
  }

  std::string SeriesPreview() const {
    return Sql("select '<' || coalesce(preview, 'NULL') || '>' from dicomseries where dcm20000e = '" +
               std::string(kSeries) + "';\n")
        .output;
  }

  int port_ = 0;
  std::vector<std::unique_ptr<testsupport::TBackground>> peers_;
};

TEST_F(ServerStopProcess, StopsWithinSecondsWhileAPreviewWaitsForItsSeries) {
  Prepare(" Preview=\"True\"");
  Start();
  StoreOneInstance();
  // A series of one instance is quiet only 20 s after it arrived.
  ASSERT_TRUE(WaitForLog(std::string("Waiting until series ") + kSeries + " is quiet.")) << Log();
  const auto took = TimedStop();
  EXPECT_LT(took, kPromptStop) << Log();
  EXPECT_NE(LastLogLine().find("Terminated"), std::string::npos) << Log();
  // Nothing was recorded: the next start's scan finds the series again.
  const std::string preview = SeriesPreview();
  EXPECT_NE(preview.find("<NULL>"), std::string::npos) << preview;
}

TEST_F(ServerStopProcess, StopsWithinSecondsWhileRoutingSendsASeries) {
  // A series is taken a second after its last change rather than ten, and
  // an idle pass pauses briefly; the send still follows the series for the
  // default quiet time, so the stop comes while it is sending.
  Prepare("", "<Tuning RoutingSettleTime=\"1000\" RoutingIdlePause=\"200\"/>");
  int receiverPort = 0;
  const std::string received = dir_.Path() + "received/";
  std::filesystem::create_directories(received);
  peers_.push_back(testsupport::StartListeningPeer(
      receiverPort,
      [&](int port) { return "storescp -aet STOPSCP -od " + received + " " + std::to_string(port); },
      dir_.Path() + "scp.txt"));
  ASSERT_TRUE(peers_.back()) << testsupport::ReadFile(dir_.Path() + "scp.txt");
  AddParty(2, "STOPSCP", receiverPort);
  const TRun route = Sql(
      "insert into routing (id, lastupdate, name, receiver, status, rule, retryminutes, enhanced, frombegin, "
      "storecommit) values ('" +
      PartyID(3) + "', cast('" +
      platform::DayCountTimestampTextToTick(platform::NowUtcDayCount() - 1.0 / 1440.0) +
      "' as timestamp), 'STOPROUTE', '" + PartyID(2) + "', 't', '', 0, '', 'f', 'f');\n");
  ASSERT_EQ(route.status, 0) << route.output;
  Start();
  StoreOneInstance();
  // The instance went out; the route follows the series while it may still
  // grow (30 s).
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !std::filesystem::is_empty(received); }, 60s)) << Log();
  const auto took = TimedStop();
  EXPECT_LT(took, kPromptStop) << Log();
  EXPECT_NE(LastLogLine().find("Terminated"), std::string::npos) << Log();
  EXPECT_NE(
      Log().find("[AutoRouting] STOPROUTE - Sending of series " + std::string(kSeries) + " cut by a stop"),
      std::string::npos)
      << Log();
  const TRun statuses = Sql("select '<' || count(*) || '>' from routingstatus;\n");
  EXPECT_NE(statuses.output.find("<0>"), std::string::npos) << statuses.output;

  // The next start sends the series again.
  const std::string tries = "[AutoRouting] STOPROUTE - Trying to send series 1 of 1.";
  EXPECT_EQ(servertest::Count(Log(), tries), 1u) << Log();
  Start();
  EXPECT_TRUE(WaitForLog(tries, 2)) << Log();
}

}  // namespace
