// A study moved to another patient or deleted on the PACS pages while a
// modality still stores into it: rounds of four storescu associations
// against the real server while an administrator follows the pages' links,
// then every acknowledged object looked for by C-FIND, in the rows (isql-fb
// after a stop) and in the files (pydicom).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PacsEditProcess.h"

namespace {

using namespace pacsedit;

constexpr int kRounds = 12;

// The SOP Instance UIDs that storescu's verbose output shows answered with
// Success; each file is named after its object.
std::vector<std::string> Acknowledged(const std::string& output) {
  std::vector<std::string> uids;
  std::string sending;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t file = line.find("Sending file: ");
    if (file != std::string::npos) {
      sending = fs::path(line.substr(file + 14)).stem().string();
    } else if (line.find("Received Store Response (Success)") != std::string::npos && !sending.empty()) {
      uids.push_back(sending);
      sending.clear();
    }
  }
  return uids;
}

class PacsStoreRaceProcess : public PacsEditProcess {
 protected:
  std::string StoreRun(const std::string& folder) {
    return Shell("storescu -v -aet MOD -aec ARCHIVE +sd +r 127.0.0.1 " + std::to_string(dicomPort_) + " " +
                 folder + " 2>&1")
        .output;
  }

  // Live objects of the round's study (their names begin with its UID;
  // a series' preview is named after the series).
  std::size_t StoredOfRound(int round) {
    const std::string prefix = "1.6." + std::to_string(round) + ".";
    std::size_t n = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(storage_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      const std::string path = it->path().string();
      if (path.find("/DELETE/") == std::string::npos &&
          it->path().filename().string().rfind(prefix, 0) == 0 && it->path().extension() == ".dcm")
        ++n;
    }
    return n;
  }

  // The link that carries out the move of the study to ZED^ANN (a new
  // study) or its delete, as the administrator reaches it.
  std::string ChangeLink(int round, bool move) {
    const std::string study = "1.6." + std::to_string(round);
    if (!move) return LinkTo(Get("admin", "/pacs/askdelete?studuid=" + study).body, "realdelete\\?studuid");
    TAnswer search = Get("admin", "/pacs/searchmovedestination?studuid=" + study + "&00100010.fn:1=ZED");
    const std::string assign = LinkTo(search.body, "askmove\\?destserverpatis");
    if (assign.empty()) return {};
    return LinkTo(Follow("admin", assign).body, "realmove");
  }

  // SOP Instance UIDs that an IMAGE-level C-FIND answers, one entry per
  // answer, over every study of the archive.
  std::multiset<std::string> FindAllImages() {
    const std::string call =
        "findscu -v -S -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) + " -k ";
    const std::regex studyLine("\\(0020,000d\\) UI \\[([0-9.]+)[^\\]]*\\]");
    const std::regex sopLine("\\(0008,0018\\) UI \\[([0-9.]+)[^\\]]*\\]");
    const std::string studies = Shell(call + "QueryRetrieveLevel=STUDY -k StudyInstanceUID 2>&1").output;
    std::multiset<std::string> sops;
    for (auto s = std::sregex_iterator(studies.begin(), studies.end(), studyLine);
         s != std::sregex_iterator(); ++s) {
      const std::string images =
          Shell(call + "QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" + (*s)[1].str() +
                " -k SeriesInstanceUID -k SOPInstanceUID 2>&1")
              .output;
      for (auto i = std::sregex_iterator(images.begin(), images.end(), sopLine); i != std::sregex_iterator();
           ++i)
        sops.insert((*i)[1].str());
    }
    return sops;
  }
};

TEST_F(PacsStoreRaceProcess, ObjectsStoredWhileTheirStudyIsMovedOrDeletedAreNeverLost) {
  const std::string objects = dir_.Path() + "race";
  TRun written = Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/store_race.py write " +
                       objects + " " + std::to_string(kRounds));
  ASSERT_EQ(written.status, 0) << written.output;

  // Per round: whether the study was moved, and the objects answered.
  std::map<int, bool> moved;
  std::map<std::string, int> acknowledged;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool move = round % 2 == 1;
    moved[round] = move;
    const std::string folder = objects + "/r" + std::to_string(round) + "/";
    for (const std::string& uid : Acknowledged(StoreRun(folder + "first"))) acknowledged[uid] = round;
    ASSERT_EQ(StoredOfRound(round), 1u);
    const std::string link = ChangeLink(round, move);
    ASSERT_FALSE(link.empty());

    std::vector<std::string> outputs(4);
    {
      std::vector<std::jthread> stores;
      for (int k = 0; k < 4; ++k)
        stores.emplace_back([&, k] { outputs[k] = StoreRun(folder + "a" + std::to_string(k + 1)); });
      // Each round changes the study at another point of the stores: once
      // a few more of its objects are on the disk (none, some, most).
      const std::size_t before = static_cast<std::size_t>(1 + (round / 2) * 3 % 17);
      testsupport::WaitUntil([&] { return StoredOfRound(round) >= before; }, std::chrono::seconds(10));
      TAnswer done = Follow("admin", link);
      EXPECT_EQ(done.code, 303);
      EXPECT_NE(MessageOf(done.redirect).find(move ? "successfully moved" : "successfully deleted"),
                std::string::npos)
          << done.redirect;
    }
    for (const std::string& output : outputs)
      for (const std::string& uid : Acknowledged(output)) acknowledged[uid] = round;
  }
  EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(kRounds) * 10) << "most objects were answered";

  const std::multiset<std::string> found = FindAllImages();
  Stop();
  // Every instance row with its file, and whether its series and study
  // rows are there.
  const std::string rows =
      Sql("select 'ROW|' || coalesce(se.urlpath, '') || i.filename || '|' || i.dcm080018 || '|' || "
          "(select count(*) from study st where st.dcm20000d = se.dcm20000d) from dicominstan i left join "
          "dicomseries se on se.dcm20000e = i.dcm20000e;\n");
  std::map<std::string, std::string> rowOfFile;  // storage-relative path -> SOP Instance UID
  std::istringstream rowLines(rows);
  for (std::string line; std::getline(rowLines, line);) {
    const std::size_t at = line.find("ROW|");
    if (at == std::string::npos) continue;
    std::vector<std::string> parts;
    std::istringstream fields(line.substr(at + 4));
    for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
    ASSERT_EQ(parts.size(), 3u) << line;
    while (!parts[2].empty() && parts[2].back() == ' ') parts[2].pop_back();
    EXPECT_EQ(parts[2], "1") << "a row without its study: " << line;
    // "file:{P:0001}" and the relative path, folders split by "\".
    std::string path = parts[0].size() > 13 ? parts[0].substr(13) : parts[0];
    std::replace(path.begin(), path.end(), '\\', '/');
    rowOfFile[path] = parts[1];
  }

  // The files: live ones and those in DELETE, by the UID the modality gave
  // them (their Image Comments).
  TRun scan =
      Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/store_race.py scan " + storage_);
  ASSERT_EQ(scan.status, 0) << scan.output;
  std::map<std::string, std::vector<std::string>> liveWithRow;  // comment -> SOP UIDs of filed copies
  std::map<std::string, int> deleted;                           // comment -> files in DELETE
  std::set<std::string> liveFiles;
  std::istringstream fileLines(scan.output);
  for (std::string line; std::getline(fileLines, line);) {
    std::vector<std::string> parts;
    std::istringstream fields(line);
    for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
    if (parts.size() < 3) continue;
    const std::string comment = parts.size() > 3 ? parts[3] : std::string();
    if (parts[0] == "D") {
      ++deleted[comment];
      continue;
    }
    liveFiles.insert(parts[1]);
    auto row = rowOfFile.find(parts[1]);
    EXPECT_NE(row, rowOfFile.end()) << "a file without a row: " << parts[1];
    if (row != rowOfFile.end() && !comment.empty()) liveWithRow[comment].push_back(parts[2]);
  }
  for (const auto& [path, uid] : rowOfFile)
    EXPECT_TRUE(liveFiles.count(path)) << "a row without a file: " << path;

  for (const auto& [uid, round] : acknowledged) {
    const std::vector<std::string>& filed = liveWithRow[uid];
    if (moved[round]) {
      // Moved with its study (a copy under new UIDs), or stored after the
      // move (its study made anew).
      EXPECT_EQ(filed.size(), 1u) << uid << " of round " << round << " (move)";
    } else {
      // Deleted with its study, or stored after the delete.
      EXPECT_TRUE((filed.size() == 1 && filed[0] == uid) || (filed.empty() && deleted[uid] > 0))
          << uid << " of round " << round << " (delete): filed " << filed.size() << ", deleted "
          << deleted[uid];
    }
    for (const std::string& copy : filed) EXPECT_EQ(found.count(copy), 1u) << "C-FIND of " << copy;
  }
}

}  // namespace
