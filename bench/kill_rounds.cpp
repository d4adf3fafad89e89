// Kills the real server with SIGKILL at random moments while four
// associations store small CT images, round after round, and checks after
// each restart what a C-STORE answer promises: every acknowledged object
// has exactly one instance row, its file exists with the row's FILESIZE and
// FILEHASH, no file lies in the archive without its row, and no row lacks
// its file. Objects not acknowledged before a kill are sent again in the
// next round; at the end every object is sent once more, and each must be
// answered Success without being archived a second time.
//
// Built with the tests, run by hand (it takes minutes, too long for the
// test suite, which kills the storing program twenty times):
//   build/bench/bench_kill_rounds
// KILL_ROUNDS (default 50) sets the number of kills, KILL_OBJECTS (default
// 40) the objects per association and round (those a kill left
// unacknowledged, then new ones), KILL_SEED the random seed. Prints one
// line per round and the totals.
//
// After each round the engine also validates the whole database (gfix
// -v -full -n): a damaged record or back version shows there at once, often
// rounds before a read fails on it. The first round with a fault or a
// validation error (not a warning) ends the bench and keeps the database, the file log and
// the engine's findings in KILL_KEEP (default /tmp/kill-rounds-<pid>).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RawAssociation.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "host/Translator.h"
#include "platform/Digest.h"
#include "platform/Text.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace rawdimse;

constexpr int kSenders = 4;
constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
const std::string kRoot = "1.2.826.0.1.3680043.2.1125.93";

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

struct TObject {
  std::string uid;
  TPlace place;
};

// An instance row as the archive holds it.
struct TRow {
  std::string path;
  long long size = -1;
  std::string hash;
};

// What the checks after one restart found; all zero when the
// acknowledgements held.
struct TFindings {
  std::size_t rows = 0;
  std::size_t files = 0;
  int acknowledgedWithoutRow = 0;
  int rowsTwice = 0;
  int rowsWithoutFile = 0;
  int wrongSize = 0;
  int wrongHash = 0;
  int filesWithoutRow = 0;
  std::vector<std::string> examples;

  int Faults() const {
    return acknowledgedWithoutRow + rowsTwice + rowsWithoutFile + wrongSize + wrongHash + filesWithoutRow;
  }
  void Note(const std::string& what) {
    if (examples.size() < 10) examples.push_back(what);
  }
};

// What the senders of one round were told.
struct TRoundSend {
  std::vector<std::string> acknowledged;
  std::vector<std::string> refused;  // answered, but not with Success
  int broken = 0;                    // associations that ended with the kill
};

std::string Sha256Hex(const std::string& path) {
  TDigest digest(TDigestKind::Sha256);
  digest.Update(testsupport::ReadFile(path));
  return StrToHexStr(digest.Finish().View());
}

class KillRounds : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    CreateDicomRegistries();
    ListenOn({&port_}, [this] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port_) +
                  "\"/></Dicom>");
    });
    auto db = NewDatabase();
    TUserDetails node;
    node.AETitle = "KILL";
    node.IPAddress = "127.0.0.1";
    node.RoleID = kModalityRole;
    node.UserType = "DICOMModality";
    node.DicomAuthType = datDicom;
    node.Status = 1;
    ASSERT_TRUE(db->AddUser(node, {}, {}));
    db->SetConnected(false);
  }
  void TearDown() override {
    TInstanceProcess::TearDown();
    DestroyDicomRegistries();
  }

  // `count` new objects for sender `sender` in round `round`: a series per
  // ten objects, a study per twenty, a patient per sender and round.
  std::vector<TObject> NewObjects(int round, int sender, int count) {
    std::vector<TObject> objects;
    for (int i = 0; i < count; ++i) {
      TObject& o = objects.emplace_back();
      o.place.patient = "KILL" + std::to_string(round) + "-" + std::to_string(sender);
      o.place.study = kRoot + "." + std::to_string(round) + "." + std::to_string(sender) + "." +
                      std::to_string(i / 20 + 1);
      o.place.series = o.place.study + "." + std::to_string(i / 10 + 1);
      o.uid = o.place.series + "." + std::to_string(i + 1);
    }
    return objects;
  }

  // Sends each sender's queue over its own association until the queue
  // ends or the association breaks.
  TRoundSend SendQueues(const std::vector<std::vector<TObject>>& queues) {
    std::vector<TRoundSend> sent(queues.size());
    std::vector<std::thread> threads;
    for (std::size_t s = 0; s < queues.size(); ++s) {
      threads.emplace_back([&, s] {
        TAssociation association(port_, "KILL", kCTImage);
        if (!association.Ready()) {
          ++sent[s].broken;
          return;
        }
        for (const TObject& o : queues[s]) {
          const int status = association.Store(o.uid, CTObject(o.uid, o.place));
          if (status == -1) {
            ++sent[s].broken;
            return;
          }
          (status == 0 ? sent[s].acknowledged : sent[s].refused).push_back(o.uid);
        }
      });
    }
    for (auto& t : threads) t.join();
    TRoundSend all;
    for (const TRoundSend& one : sent) {
      all.acknowledged.insert(all.acknowledged.end(), one.acknowledged.begin(), one.acknowledged.end());
      all.refused.insert(all.refused.end(), one.refused.begin(), one.refused.end());
      all.broken += one.broken;
    }
    return all;
  }

  // The instance rows of the stopped server, with how often each UID has
  // one.
  std::map<std::string, TRow> Rows(std::map<std::string, int>& counts) {
    const testsupport::TRun run =
        Sql("select 'U=' || i.dcm080018, 'P=' || se.urlpath || i.filename, 'S=' || coalesce(i.filesize, -1), "
            "'H=' || coalesce(i.filehash, '-') from dicominstan i join dicomseries se on se.dcm20000E = "
            "i.dcm20000E;");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::vector<std::string> uids = servertest::Tagged(run.output, "U");
    const std::vector<std::string> urls = servertest::Tagged(run.output, "P");
    const std::vector<std::string> sizes = servertest::Tagged(run.output, "S");
    const std::vector<std::string> hashes = servertest::Tagged(run.output, "H");
    EXPECT_TRUE(urls.size() == uids.size() && sizes.size() == uids.size() && hashes.size() == uids.size())
        << run.output.substr(0, 2000);
    std::map<std::string, TRow> rows;
    counts.clear();
    for (std::size_t i = 0; i < uids.size() && i < urls.size() && i < sizes.size() && i < hashes.size();
         ++i) {
      ++counts[uids[i]];
      // "file:{P:<path ID>}" stands for the storage folder; the rest is
      // relative to it, with backslashes.
      std::string relative = urls[i].substr(urls[i].find('}') + 1);
      std::replace(relative.begin(), relative.end(), '\\', '/');
      rows[uids[i]] = {dir_.Path() + "storage/" + relative, std::atoll(sizes[i].c_str()), hashes[i]};
    }
    return rows;
  }

  // The object files below the storage folder (not those waiting for
  // removal or in the fast store).
  std::set<std::string> ArchiveFiles() {
    std::set<std::string> files;
    const std::string storage = dir_.Path() + "storage/";
    for (auto it = fs::recursive_directory_iterator(storage); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string relative = fs::relative(it->path(), storage).string();
      if (relative.rfind("DELETE", 0) == 0 || relative.rfind("FASTSTORE", 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".dcm") files.insert(it->path().string());
    }
    return files;
  }

  // The server stopped: rows and files against what was acknowledged.
  TFindings Check(const std::set<std::string>& acknowledged) {
    TFindings f;
    std::map<std::string, int> counts;
    const std::map<std::string, TRow> rows = Rows(counts);
    const std::set<std::string> files = ArchiveFiles();
    f.rows = rows.size();
    f.files = files.size();
    for (const std::string& uid : acknowledged) {
      if (!rows.contains(uid)) {
        ++f.acknowledgedWithoutRow;
        f.Note("acknowledged without a row: " + uid);
      }
    }
    std::set<std::string> rowFiles;
    for (const auto& [uid, row] : rows) {
      if (counts[uid] > 1) {
        ++f.rowsTwice;
        f.Note("archived " + std::to_string(counts[uid]) + " times: " + uid);
      }
      rowFiles.insert(row.path);
      if (!fs::exists(row.path)) {
        ++f.rowsWithoutFile;
        f.Note("row without its file: " + uid + " " + row.path);
        continue;
      }
      if (static_cast<long long>(fs::file_size(row.path)) != row.size) {
        ++f.wrongSize;
        f.Note("FILESIZE " + std::to_string(row.size) + " but the file has " +
               std::to_string(fs::file_size(row.path)) + ": " + uid);
      }
      if (platform::UpperAscii(Sha256Hex(row.path)) != platform::UpperAscii(row.hash)) {
        ++f.wrongHash;
        f.Note("FILEHASH " + row.hash + " differs from the file's: " + uid);
      }
    }
    for (const std::string& file : files) {
      if (!rowFiles.contains(file)) {
        ++f.filesWithoutRow;
        f.Note("file without a row: " + file);
      }
    }
    return f;
  }

  // The engine's validation of every page, record and back version of the
  // stopped server's database: its summary (empty when it found nothing),
  // and whether it counted errors. Warnings are expected after a kill: a
  // page allocated but not yet linked is an orphan, and an index split cut
  // off leaves a child page its parent does not name yet.
  struct TValidation {
    std::string summary;
    bool errors = false;
  };
  TValidation Validate() {
    const testsupport::TRun run =
        testsupport::Shell("gfix -v -full -n -user SYSDBA " + data_ + "rorivavore.vav");
    // The summary counts each kind on a line of its own: "Number of
    // record level errors : 2".
    static const std::regex errors(R"(Number of [a-z ]*errors\s*:\s*[1-9])");
    return {run.output, run.status != 0 || std::regex_search(run.output, errors)};
  }

  // Copies the database and the file log of a failed round for a look
  // afterwards; answers the folder.
  std::string Keep() {
    const char* chosen = std::getenv("KILL_KEEP");
    const std::string keep =
        chosen != nullptr && *chosen != '\0' ? chosen : "/tmp/kill-rounds-" + std::to_string(getpid());
    fs::create_directories(keep);
    fs::copy(data_, keep + "/data", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    testsupport::WriteFile(keep + "/viderivoza.log", Log());
    return keep;
  }

  int port_ = 0;
};

TEST_F(KillRounds, EveryAcknowledgedObjectSurvivesEveryKill) {
  const int rounds = Setting("KILL_ROUNDS", 50);
  const int perSender = Setting("KILL_OBJECTS", 40);
  const unsigned seed = static_cast<unsigned>(Setting("KILL_SEED", 20261214));
  std::mt19937 random(seed);
  std::printf("%d rounds, %d senders, %d objects per sender and round, seed %u\n", rounds, kSenders,
              perSender, seed);

  std::vector<TObject> all;
  std::vector<std::vector<TObject>> queues(kSenders);
  std::set<std::string> acknowledged;
  // Each association's queue is filled up with new objects to its round's
  // length; what a kill left unacknowledged stays in front of them, so
  // that the queues do not grow when kills come early.
  auto addRound = [&](int round) {
    for (int s = 0; s < kSenders; ++s) {
      const int missing = perSender - static_cast<int>(queues[s].size());
      for (TObject& o : NewObjects(round, s + 1, std::max(missing, 0))) {
        all.push_back(o);
        queues[s].push_back(std::move(o));
      }
    }
  };
  // What was acknowledged leaves the queues; the rest is sent again.
  auto settle = [&](const TRoundSend& sent) {
    const std::set<std::string> done(sent.acknowledged.begin(), sent.acknowledged.end());
    acknowledged.insert(done.begin(), done.end());
    for (auto& queue : queues) std::erase_if(queue, [&](const TObject& o) { return done.contains(o.uid); });
  };

  // A first round without a kill tells how long a round of sending takes
  // on this machine now; the kills fall at random moments within it.
  Start();
  addRound(0);
  const auto calibrationStart = std::chrono::steady_clock::now();
  const TRoundSend calibration = SendQueues(queues);
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                            calibrationStart)
                          .count();
  ASSERT_EQ(calibration.acknowledged.size(), static_cast<std::size_t>(kSenders * perSender));
  settle(calibration);
  Stop();
  std::printf("calibration: %zu objects in %lld ms\n", calibration.acknowledged.size(),
              static_cast<long long>(window));
  std::uniform_int_distribution<long long> delay(0, window);

  TFindings total;
  int refused = 0;
  const auto benchStart = std::chrono::steady_clock::now();
  for (int round = 1; round <= rounds; ++round) {
    addRound(round);
    Start();
    std::vector<std::vector<TObject>> sending = queues;
    const long long after = delay(random);
    TRoundSend sent;
    std::thread senders([&] { sent = SendQueues(sending); });
    std::this_thread::sleep_for(std::chrono::milliseconds(after));
    Kill();
    senders.join();
    settle(sent);
    refused += static_cast<int>(sent.refused.size());
    // The restart repairs what the kill cut off before any listener opens;
    // the stop lets the checks read the database.
    Start();
    Stop();
    const TFindings f = Check(acknowledged);
    const TValidation validation = Validate();
    std::printf(
        "round %2d: kill after %4lld ms, %3zu acknowledged (%zu in all), %zu rows, %zu files, %d faults\n",
        round, after, sent.acknowledged.size(), acknowledged.size(), f.rows, f.files, f.Faults());
    for (const std::string& e : f.examples) std::printf("  %s\n", e.c_str());
    if (!validation.summary.empty()) std::printf("  validation: %s\n", validation.summary.c_str());
    std::fflush(stdout);
    if (f.Faults() > 0 || validation.errors) {
      const std::string keep = Keep();
      testsupport::WriteFile(keep + "/validation.txt", validation.summary);
      FAIL() << "round " << round << ": " << f.Faults() << " faults, validation \"" << validation.summary
             << "\"; the database and the log are kept in " << keep;
    }
    EXPECT_EQ(f.Faults(), 0) << "round " << round;
    EXPECT_TRUE(sent.refused.empty()) << "round " << round << ": " << sent.refused.front();
    total.acknowledgedWithoutRow += f.acknowledgedWithoutRow;
    total.rowsTwice += f.rowsTwice;
    total.rowsWithoutFile += f.rowsWithoutFile;
    total.wrongSize += f.wrongSize;
    total.wrongHash += f.wrongHash;
    total.filesWithoutRow += f.filesWithoutRow;
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - benchStart).count();

  // Everything once more, acknowledged or not: each answered Success, none
  // archived a second time.
  Start();
  std::vector<std::vector<TObject>> everything(kSenders);
  for (std::size_t i = 0; i < all.size(); ++i) everything[i % kSenders].push_back(all[i]);
  const TRoundSend again = SendQueues(everything);
  Stop();
  std::set<std::string> allUIDs;
  for (const TObject& o : all) allUIDs.insert(o.uid);
  const TFindings last = Check(allUIDs);
  for (const std::string& e : last.examples) std::printf("  %s\n", e.c_str());
  // The objects the starts indexed from redo records: answered before a
  // kill, their rows not yet committed.
  long long recovered = 0;
  const std::string log = Log();
  const std::regex line(R"(Recovered (\d+) stored objects)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    recovered += std::stoll((*it)[1]);

  std::printf(
      "\n%d kills in %lld s; %zu objects, %zu acknowledged before the last send, %d refused\n"
      "faults after the kills: %d acknowledged without a row, %d archived twice, %d rows without file, "
      "%d wrong FILESIZE, %d wrong FILEHASH, %d files without a row\n"
      "all sent again: %zu answered Success, %zu refused, %d broken; %zu rows, %zu files, %d faults\n"
      "objects indexed from redo records at start-up: %lld\n",
      rounds, static_cast<long long>(seconds), all.size(), acknowledged.size(), refused,
      total.acknowledgedWithoutRow, total.rowsTwice, total.rowsWithoutFile, total.wrongSize, total.wrongHash,
      total.filesWithoutRow, again.acknowledged.size(), again.refused.size(), again.broken, last.rows,
      last.files, last.Faults(), recovered);
  EXPECT_EQ(total.Faults(), 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(again.acknowledged.size(), all.size());
  EXPECT_EQ(last.rows, all.size());
  EXPECT_EQ(last.files, all.size());
  EXPECT_EQ(last.Faults(), 0);
}

}  // namespace
