// A WADO video request in this process, on a real database and file store:
// the converter child holds none of the embedded engine's descriptors, so
// a database connection opened while it runs opens without error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "imaging/FFMPEGVideoConverter.h"
#include "imaging/VideoConverter.h"
#include "platform/SqlConnection.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/Http.h"
#include "web/pacs/WadoHtmlObject.h"

namespace {

using namespace std::chrono_literals;

const std::string kMpeg2 = "1.2.826.0.1.3680043.2.1125.77.61.1";

// The descriptors of a running process, apart from those open on `except`.
std::string OpenDescriptors(const std::string& pid, const std::string& except) {
  std::set<int> numbers;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string() != except)
      numbers.insert(std::stoi(entry.path().filename().string()));
  }
  std::string text;
  for (int n : numbers) text += (text.empty() ? "" : " ") + std::to_string(n);
  return text;
}

class WadoVideo : public ::testing::Test {
 protected:
  WadoVideo() {
    CreateGlobalAccessLog();
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    session_.Rights = {"web_access", "pacs_fullread"};
  }
  ~WadoVideo() override {
    SetGlobalVideoConverter(nullptr);
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
  testsupport::TTempDir dir_;
};

TEST_F(WadoVideo, DatabaseOpensWhileTheConverterRuns) {
  // An MPEG-2 object, stored through the storing path.
  const std::string scripts = std::filesystem::path(VR_PACS_FIXTURES).parent_path().string();
  const testsupport::TRun written =
      testsupport::Shell("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" + scripts +
                         "'); import pacs_fixtures as f; f.video('" + dir_.Path() + "', 'v.dcm', '" + kMpeg2 +
                         "', 4, 'mpeg2video', 'mpeg2video', '1.2.840.10008.1.2.4.100')\"");
  ASSERT_EQ(written.status, 0) << written.output;
  {
    TSaveDicomData save(archive_.DB(), archive_.Storage());
    TFileStream stream(dir_.Path() + "v.dcm", TFileMode::OpenRead);
    ASSERT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored);
  }

  // The converter program tells its process ID, then waits for the test
  // before it runs FFmpeg.
  const std::string started = dir_.Path() + "started";
  const std::string go = dir_.Path() + "go";
  const std::string program = dir_.Path() + "converter.sh";
  testsupport::WriteFile(program, "#!/bin/sh\necho $$ > " + started + ".tmp\nmv " + started + ".tmp " +
                                      started + "\nwhile [ ! -e " + go +
                                      " ]; do sleep 0.01; done\nexec ffmpeg \"$@\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  TFFMPEGVideoConverter converter(program);
  SetGlobalVideoConverter(&converter);

  TRequestParams params;
  params.Add("objectUID=" + kMpeg2);
  TResponseHeader header;
  TWadoHtmlObject page(nullptr);
  page.OwnRequest().DB = &archive_.DB();
  page.OwnRequest().StorageControler = &archive_.Storage();
  page.SetSession(&session_);
  page.OwnRequest().Params = &params;
  page.Answer().Header = &header;
  std::future<int> answer =
      std::async(std::launch::async, [&] { return page.CallFunctionAndSetResultType(""); });

  const bool running = testsupport::WaitUntil([&] { return std::filesystem::exists(started); }, 60s);
  if (!running) testsupport::WriteFile(go, "");
  ASSERT_TRUE(running);
  // Only the three standard streams reach the child (the shell holds its
  // script open besides).
  std::string pid = testsupport::ReadFile(started);
  pid.erase(pid.find_last_not_of("\n") + 1);
  EXPECT_EQ(OpenDescriptors(pid, program), "0 1 2");
  TSqlConnection connection;
  connection.SetDatabaseName(archive_.Database().Path());
  connection.SetUserName("SYSDBA");
  EXPECT_NO_THROW(connection.Open());
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "the conversion ended before the check";
  testsupport::WriteFile(go, "");

  ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 1) << page.Answer().ErrorMessage;
  EXPECT_EQ(page.Answer().ContentType, "video/mp4");
  ASSERT_TRUE(page.Answer().Stream);
  // An MP4 file opens with its "ftyp" box.
  std::string head(8, '\0');
  page.Answer().Stream->SetPosition(0);
  ASSERT_EQ(page.Answer().Stream->Read(head.data(), 8), 8u);
  EXPECT_EQ(head.substr(4), "ftyp");
}

}  // namespace
