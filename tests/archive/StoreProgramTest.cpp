// The store_files program: a folder stored and stored again, and storing
// killed with SIGKILL at random moments and restarted, after which every
// acknowledged object is filed whole and rows and files agree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/StoreOutcome.h"
#include "support/TempDir.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoreFixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class StoreProgramTest : public ::testing::Test {
 protected:
  StoreProgramTest()
      : database_(dir_.Path() + "store.fdb"),
        storage_(dir_.Path() + "storage/"),
        input_(dir_.Path() + "in/") {
    fs::create_directories(storage_);
    fs::create_directories(input_);
  }

  // Starts the program with its output appended to `out`; answers the pid.
  pid_t Start(const std::string& out, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {VR_STORE_FILES_PATH, database_, storage_, input_};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(testsupport::ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Local path of each instance row's file, by SOP Instance UID; the
  // stored size alongside.
  std::map<std::string, std::pair<std::string, std::int64_t>> Rows() {
    std::map<std::string, std::pair<std::string, std::int64_t>> rows;
    for (const auto& r : schematest::Query(database_,
                                           "select i.dcm080018, se.urlpath || i.filename, i.filesize from "
                                           "dicominstan i join dicomseries se on "
                                           "se.dcm20000E = i.dcm20000E")) {
      std::string rel = r[1].substr(std::string("file:{P:0001}").size());
      for (char& c : rel) {
        if (c == '\\') c = '/';
      }
      rows[r[0]] = {storage_ + rel, r[2] == "<null>" ? -1 : std::stoll(r[2])};
    }
    return rows;
  }

  // Files below the archive folders (not DELETE, not FASTSTORE).
  std::set<std::string> ArchiveFiles() {
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(storage_); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), storage_).string();
      if (rel.rfind("DELETE", 0) == 0 || rel.rfind("FASTSTORE", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory()) files.insert(it->path().string());
    }
    return files;
  }

  testsupport::TTempDir dir_;
  std::string database_;
  std::string storage_;
  std::string input_;
};

std::vector<storetest::TObjectSpec> Objects(int count, int patients) {
  std::vector<storetest::TObjectSpec> specs;
  for (int i = 0; i < count; ++i) {
    storetest::TObjectSpec s;
    s.sop = "1.2.826.0.1.3680043.2.1125.9." + std::to_string(i + 1);
    s.file = "obj" + std::to_string(1000 + i) + ".dcm";
    const int patient = i % patients;
    s.name = "PATIENT" + std::to_string(patient) + "^TEST";
    s.id = "P" + std::to_string(patient);
    s.study = "1.2.826.0.1.3680043.2.1125.8." + std::to_string(patient);
    s.series = s.study + "." + std::to_string(i % 3);
    s.pixelBytes = 2048 + 512 * (i % 7);
    specs.push_back(s);
  }
  return specs;
}

TEST_F(StoreProgramTest, StoresAFolderAndRefusesItTheSecondTime) {
  auto specs = Objects(4, 2);
  specs[1].syntax = "implicit";
  storetest::WriteObjects(input_, specs);
  const std::string out = dir_.Path() + "run";
  ASSERT_EQ(Wait(Start(out, {"--compress"})), 0) << testsupport::ReadFile(out + ".err");
  std::vector<std::string> printed = Lines(out);
  std::vector<std::string> expected;
  for (const auto& s : specs) expected.push_back(s.sop);
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(Rows().size(), 4u);
  for (const auto& [uid, row] : Rows()) {
    std::string dump;
    ASSERT_EQ(storetest::Shell("dcmdump -M -Un +P 0002,0010 " + storetest::Quote(row.first), &dump), 0)
        << dump;
    EXPECT_NE(dump.find("1.2.840.10008.1.2.1.99"), std::string::npos) << dump;
  }

  // Every object again: all refused as duplicates, nothing printed.
  const std::string again = dir_.Path() + "again";
  ASSERT_EQ(Wait(Start(again)), 0);
  EXPECT_EQ(Lines(again), std::vector<std::string>{});
  const auto statuses = Lines(again + ".err");
  ASSERT_EQ(statuses.size(), 4u);
  const std::string duplicate = " " + std::string(StoreOutcomeText(TStoreOutcome::kDuplicate));
  for (const auto& line : statuses) EXPECT_TRUE(line.ends_with(duplicate)) << line;
  EXPECT_EQ(Rows().size(), 4u);
  EXPECT_EQ(ArchiveFiles().size(), 4u);
}

TEST_F(StoreProgramTest, KilledAtRandomMomentsLosesNothingAcknowledged) {
  constexpr int kObjects = 200;
  const std::string out = dir_.Path() + "printed";
  // A first run over an empty folder makes the database: the kills are
  // aimed at storing, not at the creation of a new schema. Its second run
  // tells how long opening and closing take on this machine now, so that
  // the kills fall into the storing of the later runs however loaded it is.
  ASSERT_EQ(Wait(Start(out)), 0) << testsupport::ReadFile(out + ".err");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Wait(Start(out)), 0) << testsupport::ReadFile(out + ".err");
  const auto overhead =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count();
  storetest::WriteObjects(input_, Objects(kObjects, 7));
  std::mt19937 random(20240611);
  std::uniform_int_distribution<long> delay(overhead / 2, overhead + 2000);
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t pid = Start(out);
    // The kill lands at a random moment of the run: while the database
    // opens, between file and row, or inside a commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(pid, SIGKILL);
    Wait(pid);
  }
  const std::size_t acknowledgedBeforeKills = Lines(out).size();
  RecordProperty("AcknowledgedBeforeTheLastRun", static_cast<int>(acknowledgedBeforeKills));
  EXPECT_GT(acknowledgedBeforeKills, 0u);  // the kills met storing runs
  ASSERT_EQ(Wait(Start(out)), 0) << testsupport::ReadFile(out + ".err");

  const auto rows = Rows();
  const auto files = ArchiveFiles();
  std::set<std::string> printed;
  for (const auto& uid : Lines(out)) printed.insert(uid);
  for (const auto& uid : printed) {
    SCOPED_TRACE(uid);
    auto row = rows.find(uid);
    ASSERT_NE(row, rows.end());
    ASSERT_TRUE(fs::exists(row->second.first));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(row->second.first)), row->second.second);
  }
  std::set<std::string> rowFiles;
  for (const auto& [uid, row] : rows) {
    EXPECT_TRUE(files.contains(row.first)) << "row without file: " << uid;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(row.first)), row.second) << uid;
    rowFiles.insert(row.first);
  }
  for (const auto& file : files) EXPECT_TRUE(rowFiles.contains(file)) << "file without row: " << file;
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kObjects));
  // An object whose row was committed just before a kill was never
  // acknowledged; the last run then finds it stored (45) and prints nothing.
  EXPECT_LE(printed.size(), static_cast<std::size_t>(kObjects));
}

}  // namespace
