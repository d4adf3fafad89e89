// The PACS jobs process fixture: the real server with two storescp
// receivers, the fixtures stored and users signed in with curl cookie jars,
// and the download of an archive. Shared by the process tests and the
// large-archive bench.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/process/InstanceProcess.h"

namespace pacsjobs {

namespace fs = std::filesystem;
using servertest::MessageOf;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

// dcmdump of a file's dataset (the meta header left out), by value.
inline std::string Dump(const std::string& path) {
  const TRun run = Shell("dcmdump -q +L '" + path + "' 2>&1");
  std::string dataset;
  std::size_t at = 0;
  while (at < run.output.size()) {
    std::size_t end = run.output.find('\n', at);
    if (end == std::string::npos) end = run.output.size();
    const std::string line = run.output.substr(at, end - at);
    if (line.find("(0002,") == std::string::npos && line.rfind("# ", 0) != 0) dataset += line + "\n";
    at = end + 1;
  }
  return dataset;
}

// The SOP instance UID of a DICOM file.
inline std::string SopOf(const std::string& path) {
  std::smatch m;
  const std::string out = Shell("dcmdump -q +P 0008,0018 '" + path + "' 2>&1").output;
  if (!std::regex_search(out, m, std::regex("\\[([0-9.]+)\\]"))) return {};
  return m[1].str();
}

// Resident peak of a process in kB (VmHWM), 0 when unknown.
inline long PeakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

/// The server with two storescp receivers and three web users:
///   sender  web_access, pacs_fullread, web_forward ("pacs.defaultburner" set)
///   reader  web_access, pacs_fullread
///   nobody  web_access
/// Nodes: STORE_A (active modality), BURNER (active burner), OFFNODE
/// (disabled, at STORE_A's port). Fixtures: DOE^JOHN study 1.6.1 with
/// series 1.6.1.1 (three objects) and 1.6.1.2 (two); ROE^JANE study 1.6.2
/// with one object.
class PacsJobsProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    CopyLayouts();
    storage_ = dir_.Path() + "storage/";
    WriteWebConfig();
    // The receivers listen before their rows name their ports.
    for (const auto& receiver : {std::pair{"STORE_A", &storePort_}, std::pair{"BURNER", &burnPort_}}) {
      const std::string name = receiver.first;
      const std::string folder = dir_.Path() + "recv-" + name + "/";
      const std::string output = dir_.Path() + "recv-" + name + ".log";
      fs::create_directories(folder);
      peers_.push_back(testsupport::StartListeningPeer(
          *receiver.second,
          [&](int port) { return "storescp -od " + folder + " -aet " + name + " " + std::to_string(port); },
          output));
      ASSERT_TRUE(peers_.back()) << testsupport::ReadFile(output);
    }
    {
      auto db = NewDatabase();
      AddModality(*db);
      store_ = dbitest::AddNode(*db, "STORE_A", "DICOMModality", storePort_);
      burner_ = dbitest::AddNode(*db, "BURNER", "DicomBurner", burnPort_);
      off_ = dbitest::AddNode(*db, "OFFNODE", "DICOMModality", storePort_, 0, false, 0);
      const std::string sender = AddUser(*db, "sender", {"web_access", "pacs_fullread", "web_forward"});
      EXPECT_TRUE(db->AddUserSetting(sender, "pacs", "defaultburner", burner_));
      AddUser(*db, "reader", {"web_access", "pacs_fullread"});
      AddUser(*db, "nobody", {"web_access"});
      db->SetConnected(false);
    }
    Start();
    std::string spec = "[";
    auto add = [&spec](const std::string& sop, const std::string& study, const std::string& series,
                       const std::string& name, const std::string& id) {
      if (spec.size() > 1) spec += ",";
      spec += "{\"file\":\"" + sop + ".dcm\",\"sop\":\"" + sop + "\",\"study\":\"" + study +
              "\",\"series\":\"" + series + "\",\"name\":\"" + name + "\",\"id\":\"" + id +
              "\",\"studydesc\":\"Head\",\"seriesdesc\":\"Axial\"}";
    };
    for (int k = 1; k <= 3; ++k) add("1.6.1.1." + std::to_string(k), "1.6.1", "1.6.1.1", "DOE^JOHN", "PX");
    for (int k = 1; k <= 2; ++k) add("1.6.1.2." + std::to_string(k), "1.6.1", "1.6.1.2", "DOE^JOHN", "PX");
    add("1.6.2.1.1", "1.6.2", "1.6.2.1", "ROE^JANE", "PY");
    spec += "]";
    WriteFile(dir_.Path() + "spec.json", spec);
    const std::string folder = dir_.Path() + "in1";
    TRun fixtures = Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/pacs_fixtures.py " +
                          folder + " objects " + dir_.Path() + "spec.json");
    ASSERT_EQ(fixtures.status, 0) << fixtures.output;
    TRun store = Shell("storescu -aet MOD -aec ARCHIVE +sd +r 127.0.0.1 " + std::to_string(dicomPort_) + " " +
                       folder + " 2>&1");
    ASSERT_EQ(store.status, 0) << store.output;
    ASSERT_EQ(servertest::StoredFiles(storage_).size(), 6u);
    for (const char* user : {"sender", "reader", "nobody"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  void TearDown() override {
    peers_.clear();
    TWebInstanceProcess::TearDown();
  }

  static std::string AddUser(TDBInterface& db, const std::string& login,
                             const std::vector<std::string>& rights) {
    const std::string id = servertest::AddWebUser(db, login, rights);
    EXPECT_TRUE(db.AddUserSetting(id, "pacsaccept", "terms", "true"));
    return id;
  }

  // Stored object files by SOP instance UID.
  std::map<std::string, std::string> StoredBySop() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(storage_)) {
      const std::string path = e.path().string();
      if (e.is_regular_file() && e.path().extension() == ".dcm" && path.find("/DELETE/") == std::string::npos)
        files[SopOf(path)] = path;
    }
    return files;
  }

  // Files of a folder tree by SOP instance UID.
  static std::map<std::string, std::string> FilesBySop(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files[SopOf(e.path().string())] = e.path().string();
    return files;
  }

  // The server's archive files (zip files anywhere below its folder).
  std::vector<std::string> Archives() {
    std::vector<std::string> zips;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Path()))
      if (e.is_regular_file() && e.path().extension() == ".zip") zips.push_back(e.path().string());
    return zips;
  }

  // The session's confirmation token, as the links of the query page carry
  // it (every command that changes a job needs it).
  std::string Token(const std::string& user) {
    const TWebAnswer page = Get(user, "/pacs");
    std::smatch m;
    if (!std::regex_search(page.body, m, std::regex("token=([0-9A-F]{64})"))) {
      ADD_FAILURE() << "no token on the query page of " << user << ": " << page.body;
      return {};
    }
    return m[1].str();
  }

  // Adds the study to the user's download job, starts it with DICOM, tree,
  // no skipping, and waits until the archive is ready.
  void PrepareDownload(const std::string& user, const std::string& study) {
    const std::string token = Token(user);
    TWebAnswer add =
        Get(user, "/pacs/addtodownloadjob?downloadstuduid=" + study + "&backurl=x%3D1&token=" + token);
    ASSERT_EQ(add.code, 303);
    ASSERT_EQ(MessageOf(add.redirect), "Added data to download job.");
    TWebAnswer form = Get(user, "/pacs/showdownloadjob");
    ASSERT_NE(form.body.find("name=\"downloadformat\""), std::string::npos) << form.body;
    TWebAnswer start =
        Post(user, "/pacs/startdownloadjob",
             "downloadformat=dicom&downloadstructure=tree&skipprivate=false&skiperror=false&token=" + token);
    ASSERT_EQ(start.code, 303);
    EXPECT_EQ(start.redirect, base_ + "/pacs/showdownloadjob");
    TWebAnswer first = Get(user, "/pacs/showdownloadjob");
    const bool preparing = first.body.find("Download preparation has started") != std::string::npos;
    if (preparing)
      EXPECT_NE(first.body.find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"3\" />"), std::string::npos);
    else
      EXPECT_NE(first.body.find("Ready to Download"), std::string::npos) << first.body;
    TWebAnswer ready;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          ready = Get(user, "/pacs/showdownloadjob");
          return ready.body.find("Ready to Download") != std::string::npos;
        },
        std::chrono::seconds(60), testsupport::kProgramPoll))
        << ready.body;
    EXPECT_EQ(ready.body.find("HTTP-EQUIV=\"refresh\""), std::string::npos);
    EXPECT_NE(ready.body.find("pacs/downloadfiledownloadjob?token=" + token +
                              "\"><button type=\"button\">Download</button>"),
              std::string::npos);
  }

  // The study 1.6.2 downloaded by "sender" after the job's archive was made
  // a sparse file of `size` bytes with marked ends: the answer carries the
  // file's bytes and its length, the archive is gone once taken, and the
  // server's resident peak stays below 300 MB, so an archive larger than
  // that went out from the disk, not from memory.
  void ExpectArchiveStreamsFromDisk(std::int64_t size) {
    PrepareDownload("sender", "1.6.2");
    const std::vector<std::string> zips = Archives();
    ASSERT_EQ(zips.size(), 1u);
    {
      const int fd = ::open(zips[0].c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      const std::string head(1 << 20, 'H');
      const std::string tail(1 << 20, 'T');
      ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
      ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<std::int64_t>(tail.size())),
                static_cast<ssize_t>(tail.size()));
      ::close(fd);
    }
    const TRun expected = Shell("sha256sum '" + zips[0] + "' | cut -d' ' -f1");
    ASSERT_EQ(expected.status, 0);
    const testsupport::TTempDir out;
    const TRun fetch =
        Shell("curl -s -g -b " + Jar("sender") + " -D " + out.Path() + "headers '" + base_ +
              "/pacs/downloadfiledownloadjob?token=" + Token("sender") + "' | sha256sum | cut -d' ' -f1");
    ASSERT_EQ(fetch.status, 0);
    EXPECT_EQ(fetch.output, expected.output);
    const std::string headers = testsupport::ReadFile(out.Path() + "headers");
    EXPECT_TRUE(std::regex_search(
        headers, std::regex("Content-Length: ?" + std::to_string(size) + "\r\n", std::regex::icase)))
        << headers;
    EXPECT_FALSE(fs::exists(zips[0]));
    const long peakKb = PeakResidentKb(server_->Pid());
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 300L * 1024) << "peak resident kB";
  }

  std::string storage_;
  int storePort_ = 0;
  int burnPort_ = 0;
  std::string store_;
  std::string burner_;
  std::string off_;
  std::vector<std::unique_ptr<testsupport::TBackground>> peers_;
};

}  // namespace pacsjobs
