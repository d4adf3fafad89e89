// The preview builder inside the server executable, fed by storescu as a
// modality would feed it; the pictures read by ffprobe and the rows by
// isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/ChildProcess.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;
using namespace std::chrono_literals;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kCTSeries = "1.2.826.0.1.3680043.2.1125.83.1";
constexpr const char* kSRSeries = "1.2.826.0.1.3680043.2.1125.83.2";
constexpr const char* kPDFSeries = "1.2.826.0.1.3680043.2.1125.83.3";
constexpr const char* kIconSeries = "1.2.826.0.1.3680043.2.1125.83.4";

using servertest::Count;

// A one-instance series is quiet after 3 s, and the quiet test is repeated
// every 200 ms (20 s and 1 s without them).
constexpr const char* kQuickWaits = "<Tuning PreviewQuietTime=\"3000\" PreviewQuietPause=\"200\"/>";

class PreviewServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.Path() + "viderivoza";
    servertest::PlaceExecutable(exe_);
    data_ = dir_.Path() + "data/";
    for (const char* folder : {"data", "storage", "in", "tmp"}) fs::create_directories(dir_.Path() + folder);
  }

  void TearDown() override { Stop(); }

  // Writes the configuration with the port and starts; on a new port when
  // another program took it.
  void Start() {
    ASSERT_TRUE(servertest::StartServerListening(dir_.Path(), {&port_}, [&]() -> TChildProcess& {
      Stop();
      WriteFile(dir_.Path() + "server.cfg",
                "<CONFIG DataDir=\"" + data_ + "\" LoggingType=\"file\"><Storage><File Path=\"" +
                    dir_.Path() +
                    "storage/\"/></Storage><Dicom AETitle=\"ARCHIVE\" Preview=\"True\" PreviewSize=\"128\" "
                    "VideoConverter=\"/usr/bin/ffmpeg\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                    std::to_string(port_) + "\"/></Dicom>" + kQuickWaits + "</CONFIG>");
      server_ = testsupport::StartProgram({exe_, "-r", dir_.Path() + "server.cfg"}, dir_.Path() + "out.txt",
                                          "", {"TMPDIR=" + dir_.Path() + "tmp"});
      return *server_;
    }));
    ++starts_;
  }

  // SIGTERM, as the service manager stops it; answers how long it took.
  std::chrono::steady_clock::duration Stop() {
    if (!server_) return {};
    const auto before = std::chrono::steady_clock::now();
    server_->Terminate(SIGTERM);
    (void)server_->Wait();
    server_.reset();
    return std::chrono::steady_clock::now() - before;
  }

  std::string Log() { return servertest::ServerLog(dir_.Path()); }

  bool WaitForLog(const std::string& text, std::size_t count = 1) {
    return servertest::WaitForServerLog(dir_.Path(), text, count);
  }

  TRun Sql(const std::string& statements) {
    return servertest::IsqlOnDatabase(dir_.Path(), data_ + "rorivavore.vav", statements);
  }

  std::string Object(const std::string& kind, const std::string& series, const std::string& instance) {
    const std::string path = dir_.Path() + "in/" + instance + ".dcm";
    const TRun made = Shell(std::string("/usr/bin/python3 ") + VR_PREVIEW_FIXTURES + " " + path + " " + kind +
                            " " + series + " " + instance);
    EXPECT_EQ(made.status, 0) << made.output;
    return path;
  }

  TRun StoreSCU(const std::vector<std::string>& files) {
    std::string command = "storescu -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(port_);
    for (const auto& f : files) command += " " + f;
    return Shell(command);
  }

  // The preview file of a series anywhere in the store, or "".
  std::string PreviewFile(const std::string& series) {
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path() + "storage"))
      if (e.path().filename() == series + ".jpg") return e.path().string();
    return {};
  }

  static std::string ProbeSize(const std::string& path) {
    TRun probe = Shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x " + path);
    std::string size = probe.output;
    while (!size.empty() && (size.back() == '\n' || size.back() == 'x')) size.pop_back();
    return size;
  }

  testsupport::TTempDir dir_;
  std::string exe_;
  std::string data_;
  int port_ = 0;
  std::unique_ptr<TChildProcess> server_;
  std::size_t starts_ = 0;
};

TEST_F(PreviewServerProcess, StoredSeriesGetTheirPreviewsAndKeepThemOverARestart) {
  // The database of a first start; the modality goes in before it.
  fs::copy_file(dbitest::SchemaTemplate(), data_ + "rorivavore.vav");
  TRun party =
      Sql("insert into users (id, aetitle, ipaddress, dicomauthtype, usertype, roleid, status) values "
          "('0000000000000000000000000000000000000001', 'MOD', '127.0.0.1', 0, 'DICOMModality', '" +
          std::string(kModalityRole) + "', 1);\ncommit;");
  ASSERT_EQ(party.status, 0) << party.output;
  Start();

  std::vector<std::string> files;
  for (const char* n : {"1", "2", "3"})
    files.push_back(Object("ct512", kCTSeries, std::string(kCTSeries) + "." + n));
  files.push_back(Object("sr", kSRSeries, std::string(kSRSeries) + ".1"));
  files.push_back(Object("pdf", kPDFSeries, std::string(kPDFSeries) + ".1"));
  files.push_back(Object("icon64", kIconSeries, std::string(kIconSeries) + ".1"));
  TRun stored = StoreSCU(files);
  ASSERT_EQ(stored.status, 0) << stored.output;

  // Three instances close together are quiet within seconds; one-instance
  // series after the configured 3 s, well before the 20 s without it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !PreviewFile(kCTSeries).empty(); }, 30s)) << Log();
  EXPECT_EQ(ProbeSize(PreviewFile(kCTSeries)), "128x128");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !PreviewFile(kIconSeries).empty(); }, 15s)) << Log();
  EXPECT_EQ(ProbeSize(PreviewFile(kIconSeries)), "64x64");
  // The SR and PDF series came before the icon one in the queue.
  EXPECT_EQ(PreviewFile(kSRSeries), "");
  EXPECT_EQ(PreviewFile(kPDFSeries), "");

  // With an empty queue the stop is prompt.
  EXPECT_LT(Stop(), 3s);
  auto previews = [&] {
    return Sql("select '<' || dcm20000e || '=' || coalesce(preview, 'NULL') || '>' from dicomseries;").output;
  };
  std::string rows = previews();
  EXPECT_NE(rows.find(std::string("<") + kCTSeries + "=" + kCTSeries + ".jpg>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kSRSeries + "=SR>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kPDFSeries + "=PDF>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kIconSeries + "=" + kIconSeries + ".jpg>"), std::string::npos)
      << rows;

  // Cleared while stopped: the next start finds them (the picture files are
  // still there and are taken over by their names).
  ASSERT_EQ(Sql("update dicomseries set preview = null where preview like '%.jpg';\ncommit;").status, 0);
  Start();
  EXPECT_TRUE(WaitForLog(kCTSeries + std::string(".jpg\" already exists."))) << Log();
  EXPECT_TRUE(WaitForLog(kIconSeries + std::string(".jpg\" already exists."), 1)) << Log();
  Stop();
  rows = previews();
  EXPECT_NE(rows.find(std::string("<") + kCTSeries + "=" + kCTSeries + ".jpg>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kSRSeries + "=SR>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kPDFSeries + "=PDF>"), std::string::npos) << rows;
  EXPECT_NE(rows.find(std::string("<") + kIconSeries + "=" + kIconSeries + ".jpg>"), std::string::npos)
      << rows;
}

}  // namespace
