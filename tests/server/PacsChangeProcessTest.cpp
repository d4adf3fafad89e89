// Deletes and moves of a study on the PACS pages that do not run alone: the
// server killed (SIGKILL) at points inside the command and started again,
// and two moves of one study at once. Afterwards every instance row has its
// file and every file its row, every image is there once or (deleted) not
// at all, and the study is whole where it ends. Images are followed by the
// value their Image Comments carry, which a move's copies keep under their
// new UIDs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PacsEditProcess.h"

namespace {

using namespace pacsedit;

constexpr int kSeries = 3;
constexpr int kPerSeries = 8;

// A file of the store as the scan reads it.
struct TStoredFile {
  std::string path;  // relative to the storage folder
  std::string sop;
  std::string comment;
  std::string description;  // Study Description
};

class PacsChangeProcess : public PacsEditProcess {
 protected:
  // Writes the study (KILL^SOURCE, kSeries series of kPerSeries images) and
  // stores it; answers its tracking values.
  std::set<std::string> StoreStudy(const std::string& study) {
    const std::string folder = dir_.Path() + "study-" + study;
    TRun written =
        Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/store_race.py study " + folder + " " +
              study + " " + std::to_string(kSeries) + " " + std::to_string(kPerSeries));
    EXPECT_EQ(written.status, 0) << written.output;
    TRun store = Shell("storescu -aet MOD -aec ARCHIVE +sd +r 127.0.0.1 " + std::to_string(dicomPort_) + " " +
                       folder + " 2>&1");
    EXPECT_EQ(store.status, 0) << store.output;
    std::set<std::string> tracks;
    for (int s = 1; s <= kSeries; ++s)
      for (int n = 1; n <= kPerSeries; ++n)
        tracks.insert("track-" + study + "." + std::to_string(s) + "." + std::to_string(n));
    return tracks;
  }

  // Live .dcm files, and those of the study's own objects in DELETE.
  std::pair<int, int> LiveAndDeleted(const std::string& study) {
    int live = 0;
    int deleted = 0;
    const std::string prefix = study + ".";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(storage_, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (error) break;
      if (it->path().extension() != ".dcm") continue;
      if (it->path().string().find("/DELETE/") == std::string::npos)
        ++live;
      else if (it->path().filename().string().rfind(prefix, 0) == 0)
        ++deleted;
    }
    return {live, deleted};
  }

  std::vector<TStoredFile> LiveFiles() {
    TRun scan =
        Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/store_race.py scan " + storage_);
    EXPECT_EQ(scan.status, 0) << scan.output;
    std::vector<TStoredFile> files;
    std::istringstream lines(scan.output);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> parts;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '|');) parts.push_back(part);
      if (parts.size() < 3 || parts[0] != "L") continue;
      files.push_back({parts[1], parts[2], parts.size() > 3 ? parts[3] : std::string(),
                       parts.size() > 4 ? parts[4] : std::string()});
    }
    return files;
  }

  // The instance rows C-FIND answers: SOP Instance UID -> Study Instance
  // UID; a study answered without images goes to `empty`.
  std::multimap<std::string, std::string> FindImages(std::vector<std::string>& empty) {
    const std::string call =
        "findscu -v -S -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) + " -k ";
    const std::regex studyLine("\\(0020,000d\\) UI \\[([0-9.]+)[^\\]]*\\]");
    const std::regex sopLine("\\(0008,0018\\) UI \\[([0-9.]+)[^\\]]*\\]");
    const std::string studies = Shell(call + "QueryRetrieveLevel=STUDY -k StudyInstanceUID 2>&1").output;
    std::multimap<std::string, std::string> sops;
    for (auto s = std::sregex_iterator(studies.begin(), studies.end(), studyLine);
         s != std::sregex_iterator(); ++s) {
      const std::string study = (*s)[1].str();
      const std::string images = Shell(call + "QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" + study +
                                       " -k SeriesInstanceUID -k SOPInstanceUID 2>&1")
                                     .output;
      int found = 0;
      for (auto i = std::sregex_iterator(images.begin(), images.end(), sopLine); i != std::sregex_iterator();
           ++i, ++found)
        sops.emplace((*i)[1].str(), study);
      if (found == 0) empty.push_back(study);
    }
    return sops;
  }

  // Rows against files, and the study's images: each tracking value once
  // (a move) or each once or none, all alike (a delete). Answers how many
  // images are still in the source study.
  int CheckWhole(const std::string& study, const std::set<std::string>& tracks, bool move) {
    std::vector<std::string> empty;
    const std::multimap<std::string, std::string> rows = FindImages(empty);
    EXPECT_TRUE(empty.empty()) << "a study without images: " << empty.front();
    std::map<std::string, int> liveSops;
    std::map<std::string, int> copies;  // tracking value -> live files with a row
    int inSource = 0;
    for (const TStoredFile& file : LiveFiles()) {
      ++liveSops[file.sop];
      auto row = rows.find(file.sop);
      EXPECT_NE(row, rows.end()) << "a file without its row: " << file.path;
      if (row == rows.end() || !tracks.count(file.comment)) continue;
      ++copies[file.comment];
      if (row->second == study) ++inSource;
    }
    for (const auto& [sop, rowStudy] : rows) {
      EXPECT_EQ(rows.count(sop), 1u) << "two rows of " << sop;
      EXPECT_EQ(liveSops[sop], 1) << "a row without its file: " << sop << " of study " << rowStudy;
    }
    const std::size_t kept = copies.size();
    for (const std::string& track : tracks) {
      if (move || kept > 0) {
        EXPECT_EQ(copies[track], 1) << track;
      }
    }
    EXPECT_TRUE(inSource == 0 || inSource == static_cast<int>(tracks.size())) << inSource << " in the source";
    return inSource;
  }

  // The link that deletes the study, or moves it to ZED^ANN (a new study).
  std::string ChangeLink(const std::string& study, bool move, const std::string& user = "admin",
                         const std::string& name = "ZED") {
    if (!move) return LinkTo(Get(user, "/pacs/askdelete?studuid=" + study).body, "realdelete\\?studuid");
    TAnswer search = Get(user, "/pacs/searchmovedestination?studuid=" + study + "&00100010.fn:1=" + name);
    const std::string assign = LinkTo(search.body, "askmove\\?destserverpatis");
    if (assign.empty()) return {};
    return LinkTo(Follow(user, assign).body, "realmove");
  }

  // Follows the link of a command and kills the server once `far` holds
  // or the command answered; true when the kill came first.
  bool FollowAndKillWhen(const std::string& link, const std::function<bool()>& far) {
    std::atomic<bool> answered{false};
    std::jthread command([&] {
      (void)Follow("admin", link);
      answered = true;
    });
    const bool reached = testsupport::WaitUntil([&] { return answered || far(); }, std::chrono::seconds(60),
                                                std::chrono::milliseconds(1));
    const bool cut = !answered;
    Kill();
    EXPECT_TRUE(reached);
    return cut;
  }

  // The same link with the token of the new session: a start draws new
  // tokens.
  std::string WithNewToken(const std::string& link) {
    const std::string token = servertest::PageToken(Get("admin", "/pacs/askdelete?studuid=1.5.3").body);
    EXPECT_FALSE(token.empty());
    return std::regex_replace(link, std::regex("token=[0-9A-Fa-f]*"), "token=" + token);
  }
};

TEST_F(PacsChangeProcess, AStudyDeleteOrMoveCutShortByAKillEndsWholeAtTheNextStart) {
  struct TRound {
    std::string name;
    bool move;
    // Whether the command has come far enough to be killed: copies made,
    // and files of the study's own objects in DELETE.
    std::function<bool(int copies, int deleted)> far;
  };
  const int all = kSeries * kPerSeries;
  const std::vector<TRound> rounds = {
      {"delete, first series in DELETE", false, [](int, int d) { return d >= kPerSeries; }},
      {"delete, second series in DELETE", false, [](int, int d) { return d >= 2 * kPerSeries; }},
      {"delete, last series in DELETE", false, [all](int, int d) { return d >= all; }},
      {"move, first copy", true, [](int c, int) { return c >= 1; }},
      {"move, half of the first series copied", true, [](int c, int) { return c >= kPerSeries / 2; }},
      {"move, first source series in DELETE", true, [](int, int d) { return d >= kPerSeries; }},
      {"move, second series copying", true, [](int c, int) { return c >= kPerSeries + 2; }},
      {"move, last source series in DELETE", true, [all](int, int d) { return d >= all; }},
  };
  int cut = 0;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const TRound& round = rounds[r];
    SCOPED_TRACE(round.name);
    const std::string study = "1.7." + std::to_string(r + 1);
    const std::set<std::string> tracks = StoreStudy(study);
    const std::string link = ChangeLink(study, round.move);
    ASSERT_FALSE(link.empty());
    const auto [live, deletedBefore] = LiveAndDeleted(study);
    ASSERT_EQ(deletedBefore, 0);

    cut += FollowAndKillWhen(link, [&, live = live] {
      const auto [nowLive, deleted] = LiveAndDeleted(study);
      return round.far(nowLive + deleted - live, deleted);
    });
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
    const int inSource = CheckWhole(study, tracks, round.move);
    // The kill came after the change began: the start finished it.
    EXPECT_EQ(inSource, 0);

    // The same command again: nothing is left of the study to change, and
    // the answer says so.
    TAnswer again = Follow("admin", WithNewToken(link));
    EXPECT_EQ(again.code, 303);
    EXPECT_NE(MessageOf(again.redirect).find("Failed to"), std::string::npos) << again.redirect;
    EXPECT_EQ(CheckWhole(study, tracks, round.move), 0);
  }
  EXPECT_GT(cut, 0) << "no kill came before the command answered";
}

TEST_F(PacsChangeProcess, AStudyEditCutShortByAKillEndsWholeAtTheNextStart) {
  struct TRound {
    std::string name;
    int rewritten;  // files replaced (their old bytes in DELETE) before the kill
  };
  const int all = kSeries * kPerSeries;
  const std::vector<TRound> rounds = {{"first file rewritten", 1}, {"half of the files rewritten", all / 2}};
  int cut = 0;
  for (std::size_t r = 0; r < rounds.size(); ++r) {
    const TRound& round = rounds[r];
    SCOPED_TRACE(round.name);
    const std::string study = "1.8." + std::to_string(r + 1);
    const std::string description = "EDITED " + std::to_string(r + 1);
    const std::set<std::string> tracks = StoreStudy(study);
    const std::string link = LinkTo(
        Get("admin", "/pacs/askeditstudy?studuid=" + study + "&00081030=EDITED%20" + std::to_string(r + 1))
            .body,
        "realeditstudy");
    ASSERT_FALSE(link.empty());

    cut += FollowAndKillWhen(link, [&] { return LiveAndDeleted(study).second >= round.rewritten; });
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
    // Every image once, still in its study, and every file with the new
    // value: the row took it before the kill, so the start finished the edit.
    EXPECT_EQ(CheckWhole(study, tracks, true), all);
    for (const TStoredFile& file : LiveFiles()) {
      if (tracks.count(file.comment)) {
        EXPECT_EQ(file.description, description) << file.path;
      }
    }
    const std::string found =
        Shell("findscu -S -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
              " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyDescription 2>&1")
            .output;
    EXPECT_NE(found.find("[" + description), std::string::npos) << found;

    // The same command again changes nothing more and answers success.
    TAnswer again = Follow("admin", WithNewToken(link));
    EXPECT_EQ(again.code, 303);
    EXPECT_NE(MessageOf(again.redirect).find("successfully edited"), std::string::npos) << again.redirect;
    EXPECT_EQ(CheckWhole(study, tracks, true), all);
  }
  EXPECT_GT(cut, 0) << "no kill came before the command answered";
}

// Two edits of one study at once, and an edit that comes while a move of
// the study copies it: each study ends with one value in its row and all
// its files, and an edit answered as failed left its value nowhere.
TEST_F(PacsChangeProcess, TwoEditsOfOneStudyOrAnEditDuringAMoveLeaveOneValue) {
  // The Study Description that C-FIND answers for the study.
  const auto rowValue = [&](const std::string& study) {
    const std::string found =
        Shell("findscu -v -S -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
              " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study + " -k StudyDescription 2>&1")
            .output;
    std::smatch m;
    if (!std::regex_search(found, m, std::regex("\\(0008,1030\\) LO \\[([^\\]]*)\\]"))) return std::string();
    std::string value = m[1].str();
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  };
  const auto editLink = [&](const std::string& user, const std::string& study, const std::string& value) {
    return LinkTo(Get(user, "/pacs/askeditstudy?studuid=" + study + "&00081030=" + value).body,
                  "realeditstudy");
  };
  // Every tracked file against its study's row; answers how many files
  // (and rows) carry `value`.
  const auto checkOneValue = [&](const std::set<std::string>& tracks, const std::string& value) {
    std::vector<std::string> empty;
    const std::multimap<std::string, std::string> rows = FindImages(empty);
    std::map<std::string, std::string> described;
    int carrying = 0;
    for (const TStoredFile& file : LiveFiles()) {
      if (!tracks.count(file.comment)) continue;
      auto row = rows.find(file.sop);
      if (row == rows.end()) continue;
      if (!described.count(row->second)) {
        described[row->second] = rowValue(row->second);
        carrying += described[row->second] == value;
      }
      EXPECT_EQ(file.description, described[row->second]) << file.path << " of study " << row->second;
      carrying += file.description == value;
    }
    return carrying;
  };
  const int all = kSeries * kPerSeries;
  for (int r = 1; r <= 3; ++r) {
    SCOPED_TRACE("two edits, round " + std::to_string(r));
    const std::string study = "1.9." + std::to_string(r);
    const std::set<std::string> tracks = StoreStudy(study);
    const std::string alpha = "ALPHA" + std::to_string(r);
    const std::string beta = "BETA" + std::to_string(r);
    const std::string first = editLink("admin", study, alpha);
    const std::string second = editLink("admin2", study, beta);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    TAnswer a;
    TAnswer b;
    {
      std::jthread ta([&] { a = Follow("admin", first); });
      std::jthread tb([&] { b = Follow("admin2", second); });
    }
    EXPECT_NE(MessageOf(a.redirect).find("successfully edited"), std::string::npos) << a.redirect;
    EXPECT_NE(MessageOf(b.redirect).find("successfully edited"), std::string::npos) << b.redirect;
    const int alphas = checkOneValue(tracks, alpha);
    const int betas = checkOneValue(tracks, beta);
    EXPECT_EQ(alphas + betas, all + 1) << "every file and the row with the value of the edit that came last";
  }
  for (int r = 1; r <= 2; ++r) {
    SCOPED_TRACE("an edit during a move, round " + std::to_string(r));
    const std::string study = "1.10." + std::to_string(r);
    const std::set<std::string> tracks = StoreStudy(study);
    const std::string value = "EDITED" + std::to_string(r);
    const std::string move = ChangeLink(study, true);
    const std::string edit = editLink("admin2", study, value);
    ASSERT_FALSE(move.empty());
    ASSERT_FALSE(edit.empty());
    const int liveBefore = LiveAndDeleted(study).first;
    TAnswer moved;
    TAnswer edited;
    std::atomic<bool> answered{false};
    {
      std::jthread tm([&] {
        moved = Follow("admin", move);
        answered = true;
      });
      // Once the move stored its first copy.
      EXPECT_TRUE(testsupport::WaitUntil([&] { return answered || LiveAndDeleted(study).first > liveBefore; },
                                         std::chrono::seconds(60), std::chrono::milliseconds(1)));
      edited = Follow("admin2", edit);
    }
    EXPECT_EQ(MessageOf(moved.redirect), "Study \"" + study + "\" successfully moved.");
    EXPECT_EQ(CheckWhole(study, tracks, true), 0);
    const int carrying = checkOneValue(tracks, value);
    if (MessageOf(edited.redirect).find("successfully edited") != std::string::npos)
      EXPECT_EQ(carrying, all + 1) << edited.redirect;
    else
      EXPECT_EQ(carrying, 0) << "a failed edit left its value: " << edited.redirect;
  }
}

TEST_F(PacsChangeProcess, TwoMovesOfOneStudyAtOnceMoveItOnce) {
  const std::set<std::string> tracks = StoreStudy("1.8.1");
  const std::string toZed = ChangeLink("1.8.1", true, "admin", "ZED");
  const std::string toRoe = ChangeLink("1.8.1", true, "admin2", "ROE");
  ASSERT_FALSE(toZed.empty());
  ASSERT_FALSE(toRoe.empty());
  TAnswer first;
  TAnswer second;
  {
    std::jthread a([&] { first = Follow("admin", toZed); });
    std::jthread b([&] { second = Follow("admin2", toRoe); });
  }
  const std::string messages = MessageOf(first.redirect) + " | " + MessageOf(second.redirect);
  const bool firstMoved = MessageOf(first.redirect).find("successfully moved") != std::string::npos;
  const bool secondMoved = MessageOf(second.redirect).find("successfully moved") != std::string::npos;
  EXPECT_NE(firstMoved, secondMoved) << messages;
  EXPECT_NE(messages.find("Failed to move study \"1.8.1\""), std::string::npos) << messages;
  EXPECT_TRUE(WaitForLog("Found no series to move of study 1.8.1")) << "the refusal is logged";
  EXPECT_EQ(CheckWhole("1.8.1", tracks, true), 0);
}

}  // namespace
