/*
 * Checks the event log through its public calls: message in, two memory rings and one file out. A
 * typical test makes a temporary folder, attaches a fake clock where exact times matter, opens the
 * file through UseFile, logs, and then compares what the rings return with what is on disk. The
 * rings give the newest line first with the time alone, while the file holds lines in written
 * order with full date and milliseconds. The clock has to be set before the first line is logged,
 * as rotation and stamps are judged by it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogTestClock.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "support/TempDir.h"

namespace {

using logtest::LocalTime;
using logtest::TFakeClock;
using testsupport::ReadFile;
using testsupport::TTempDir;

// GetAllLines appends to the list it is given, so starting from an empty one yields the ring's
// content alone, newest line first.
std::vector<std::string> AllLines(const TBufferedEventLog& log) {
  std::vector<std::string> lines;
  log.GetAllLines(lines);
  return lines;
}

std::vector<std::string> NonDebugLines(const TBufferedEventLog& log) {
  std::vector<std::string> lines;
  log.GetNonDebugLines(lines);
  return lines;
}

// Splits at CR LF and drops the separators. Text after the last CR LF is not returned but fails
// the expectation: for "a\r\nb" the result is {"a"}, and pos ends at 3 while the size is 4. A lone
// LF stays inside its line.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> lines;
  std::string content = ReadFile(path);
  size_t pos = 0;
  for (size_t end; (end = content.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    lines.push_back(content.substr(pos, end - pos));
  }
  EXPECT_EQ(pos, content.size()) << "the file ends in the middle of a line";
  return lines;
}

// The call order the server uses to switch the log to a file.
void UseFile(TBufferedEventLog& log, const std::string& path, int rotateCount, bool append = true) {
  log.SetActive(false);
  log.SetLogType(ltFile);
  log.SetAppendContent(append);
  log.SetFileName(path);
  log.SetRotateCount(rotateCount);
  log.SetActive(true);
}

struct TCutCase {
  const char* name;
  size_t length;
  bool cut;
  // Defaults to false so that just the row beyond the file's bound has to name it.
  bool fileCut = false;
};

// The rings cut long messages; the file gets the whole message up to a
// bound far above any line of the server's own, so that a value from
// outside that a line quotes whole cannot fill the disk.
TEST(BufferedEventLog, RingCutsLongMessagesFileKeepsThemUpToItsBound) {
  // The rows sit on both sides of each limit: 2047 characters pass the rings whole and 2048 is the
  // first length to be cut. The kMaxMessage row is cut in the rings yet whole in the file, so that
  // constant has to stay above 2047 and below the 10485760 of the last row.
  const TCutCase cases[] = {
      {"short", 5, false},
      {"longest_whole", 2047, false},
      {"shortest_cut", 2048, true},
      {"far_too_long", 5000, true},
      {"longest_whole_in_the_file", TBufferedEventLog::kMaxMessage, true},
      {"10 MB", 10485760, true, true},
  };
  for (const TCutCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    TFakeClock clock(LocalTime(2024, 3, 5, 12, 34, 56, 789));
    TBufferedEventLog log;
    log.SetClock(clock.Function());
    UseFile(log, dir.Path() + "server.log", 3);
    std::string message(c.length, 'm');
    message.back() = 'z';  // the cut must drop the end, not anything else
    log.Info(message);

    std::string expected = "12:34:56 [Info] ";
    // A cut ring entry ends with the notice and has no line break, unlike a whole one. For length
    // 2048 it is 2047 times 'm' plus the notice, and the final 'z' is gone.
    expected += c.cut ? std::string(2047, 'm') + "... Message too long." : message + "\r\n";
    EXPECT_EQ(AllLines(log), std::vector<std::string>{expected});
    EXPECT_EQ(NonDebugLines(log), std::vector<std::string>{expected});
    // The file's notice also names the original length, here 10485760 bytes, and is still followed
    // by a line break, so the next line starts cleanly.
    const std::string inFile = c.fileCut
                                   ? std::string(TBufferedEventLog::kMaxMessage, 'm') +
                                         "... Message too long (" + std::to_string(c.length) + " bytes)."
                                   : message;
    // The folder is new for each case, so the whole file can be compared with this single line.
    EXPECT_EQ(ReadFile(dir.Path() + "server.log"), " [2024-03-05 12:34:56.789 Info] " + inFile + "\r\n");
  }
}

// Every type reaches the file and the all-lines ring; Debug never the
// non-Debug ring.
TEST(BufferedEventLog, TypesRouteToRingsAndFile) {
  TTempDir dir;
  TFakeClock clock(LocalTime(2024, 1, 2, 3, 4, 5, 6));
  TBufferedEventLog log;
  log.SetClock(clock.Function());
  UseFile(log, dir.Path() + "server.log", 0);
  log.Info("one");
  log.WarningFmt("%s %d", "two", 2);
  log.ErrorFmt("three%c", '!');
  // Width 5 with zero padding and one decimal. 4.25 is exact in binary, so the tie rounds to the
  // even digit and the text is "004.2", not "004.3".
  log.DebugFmt("%05.1f", 4.25);
  log.Log(etCustom, "five");

  EXPECT_EQ(AllLines(log), (std::vector<std::string>{
                               "03:04:05 [Custom (%d)] five\r\n",
                               "03:04:05 [Debug] 004.2\r\n",
                               "03:04:05 [Error] three!\r\n",
                               "03:04:05 [Warning] two 2\r\n",
                               "03:04:05 [Info] one\r\n",
                           }));
  EXPECT_EQ(NonDebugLines(log), (std::vector<std::string>{
                                    "03:04:05 [Custom (%d)] five\r\n",
                                    "03:04:05 [Error] three!\r\n",
                                    "03:04:05 [Warning] two 2\r\n",
                                    "03:04:05 [Info] one\r\n",
                                }));
  EXPECT_EQ(FileLines(dir.Path() + "server.log"), (std::vector<std::string>{
                                                      " [2024-01-02 03:04:05.006 Info] one",
                                                      " [2024-01-02 03:04:05.006 Warning] two 2",
                                                      " [2024-01-02 03:04:05.006 Error] three!",
                                                      " [2024-01-02 03:04:05.006 Debug] 004.2",
                                                      " [2024-01-02 03:04:05.006 Custom (%d)] five",
                                                  }));
}

TEST(BufferedEventLog, RingsKeepNewest1024NewestFirst) {
  TTempDir dir;
  TBufferedEventLog log;
  UseFile(log, dir.Path() + "server.log", 0);
  // Starts with an entry of its own to show that the log adds to the list and does not clear it.
  // No fake clock is set here, so the checks compare line ends and leave the time out.
  std::vector<std::string> lines{"kept by the caller"};
  log.Info("first");
  log.Debug("second");
  log.GetAllLines(lines);
  ASSERT_EQ(lines.size(), 3u) << "only lines logged so far, appended to the caller's list";
  EXPECT_EQ(lines[0], "kept by the caller");
  EXPECT_TRUE(lines[1].ends_with("[Debug] second\r\n"));
  EXPECT_TRUE(lines[2].ends_with("[Info] first\r\n"));

  // 1025 messages are one more than a ring holds: they push out "first", "second" and also m0,
  // leaving m1 to m1024.
  for (int i = 0; i < 1025; ++i) log.Info("m" + std::to_string(i));
  std::vector<std::string> all = AllLines(log);
  ASSERT_EQ(all.size(), 1024u);
  EXPECT_TRUE(all.front().ends_with(" m1024\r\n"));
  EXPECT_TRUE(all.back().ends_with(" m1\r\n"));
  // Newest first means that index i holds message 1024 - i: index 0 is m1024 and index 1023 is m1.
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(all[i].ends_with(" m" + std::to_string(1024 - i) + "\r\n")) << i;
  }
  std::vector<std::string> nonDebug = NonDebugLines(log);
  ASSERT_EQ(nonDebug.size(), 1024u);
  EXPECT_TRUE(nonDebug.back().ends_with(" m1\r\n"));
}

struct TRotationCase {
  const char* name;
  int rotateCount;
  // Counts the changes, not the days: 3 changes mean that lines are logged on 4 days.
  int dateChanges;
};

// One day's lines per file: the first line after a date change opens the
// new file, backup 0 is the previous day and no backup beyond the rotate
// count survives.
TEST(BufferedEventLog, RotatesOnDateChange) {
  const TRotationCase cases[] = {
      {"off", 0, 3},
      {"one_backup_kept", 1, 3},
      {"three_after_four_changes", 3, 4},
      {"oldest_dropped_on_fifth", 3, 5},
  };
  for (const TRotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    const std::string file = dir.Path() + "server.log";
    auto backup = [&](int n) { return dir.Path() + "server." + std::to_string(n) + ".log"; };
    TFakeClock clock(LocalTime(2024, 2, 27, 10, 0, 0));
    TBufferedEventLog log;
    log.SetClock(clock.Function());
    UseFile(log, file, c.rotateCount);
    // The day number may run past the end of February, because mktime normalises it: 2024 is a
    // leap year, so day 2 is 29 February and day 3, given as 30 February, becomes 1 March. The
    // cases thus also cross a month's end.
    for (int day = 0; day <= c.dateChanges; ++day) {
      // Late evening then early morning: the date changes between them.
      clock.Set(LocalTime(2024, 2, 27 + day, 0, 0, 1));
      log.Info("day " + std::to_string(day) + " first");
      clock.Set(LocalTime(2024, 2, 27 + day, 23, 59, 59, 999));
      log.Info("day " + std::to_string(day) + " last");
    }

    // Strips the stamp by cutting after the first "] ", so " [2024-02-27 00:00:01.000 Info] day 0
    // first" becomes "day 0 first".
    auto dayLines = [](const std::vector<std::string>& lines) {
      std::vector<std::string> out;
      for (const std::string& l : lines) out.push_back(l.substr(l.find("] ") + 2));
      return out;
    };
    // With a rotate count of 0 the date changes leave everything in one file: 3 changes give 2 * 4
    // = 8 lines and no backup.
    if (c.rotateCount == 0) {
      EXPECT_EQ(FileLines(file).size(), static_cast<size_t>(2 * (c.dateChanges + 1)));
      EXPECT_FALSE(platform::FileExists(backup(0)));
      continue;
    }
    int last = c.dateChanges;
    EXPECT_EQ(dayLines(FileLines(file)), (std::vector<std::string>{"day " + std::to_string(last) + " first",
                                                                   "day " + std::to_string(last) + " last"}));
    // Backups are numbered from 0 up to and including the rotate count, so at most rotateCount + 1
    // exist, and no more than there were date changes. Count 3 with 5 changes gives min(5, 4) = 4
    // backups holding days 4, 3, 2 and 1; day 0 has been dropped.
    int kept = std::min(c.dateChanges, c.rotateCount + 1);
    for (int n = 0; n < kept; ++n) {
      SCOPED_TRACE("backup " + std::to_string(n));
      std::string day = "day " + std::to_string(last - 1 - n);
      EXPECT_EQ(dayLines(FileLines(backup(n))), (std::vector<std::string>{day + " first", day + " last"}));
    }
    // The first number past the expected backups. It catches a backup too many even where the date
    // changes, not the rotate count, set the limit.
    EXPECT_FALSE(platform::FileExists(backup(kept)));
    EXPECT_FALSE(platform::FileExists(backup(c.rotateCount + 1)));
  }
}

// A log started on a later day than an existing file's last line appends
// to it (or replaces it without append) and rotates only when the date
// changes while it runs.
TEST(BufferedEventLog, ExistingFileIsAppendedOrReplaced) {
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "replace");
    TTempDir dir;
    const std::string file = dir.Path() + "server.log";
    testsupport::WriteFile(file, " [2020-01-01 00:00:00.000 Info] old\r\n");
    TFakeClock clock(LocalTime(2024, 6, 1, 8, 0, 0));
    TBufferedEventLog log;
    log.SetClock(clock.Function());
    // Rotation is on here (count 3), so the missing server.0.log at the end shows that the gap
    // since 2020 did not count as a date change.
    UseFile(log, file, 3, append);
    log.Info("new");
    std::vector<std::string> lines = FileLines(file);
    ASSERT_EQ(lines.size(), append ? 2u : 1u);
    EXPECT_EQ(lines.back(), " [2024-06-01 08:00:00.000 Info] new");
    EXPECT_FALSE(platform::FileExists(dir.Path() + "server.0.log"));
  }
}

// The target and file name change only while the log is inactive, which is
// why the server deactivates it first.
TEST(BufferedEventLog, ActiveLogKeepsItsFile) {
  TTempDir dir;
  TBufferedEventLog log;
  UseFile(log, dir.Path() + "first.log", 0);
  // Both setters run on an active log and are expected to have no effect: the next line still goes
  // to first.log, and second.log is not even created.
  log.SetFileName(dir.Path() + "second.log");
  log.SetLogType(ltSystem);
  log.Info("still the first file");
  EXPECT_EQ(FileLines(dir.Path() + "first.log").size(), 1u);
  EXPECT_FALSE(platform::FileExists(dir.Path() + "second.log"));

  UseFile(log, dir.Path() + "second.log", 0);
  log.Info("now the second");
  EXPECT_EQ(FileLines(dir.Path() + "second.log").size(), 1u);
}

// Threads logging at once: every line reaches the file whole and in each
// thread's order, and the ring holds exactly the newest lines.
TEST(BufferedEventLog, ConcurrentLinesStayWhole) {
  TTempDir dir;
  TBufferedEventLog log;
  UseFile(log, dir.Path() + "server.log", 3);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // The inner block ends the life of the jthreads, which joins them, so the file is read after
    // the last line has been written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i)
          log.InfoFmt("thread %d line %d %s", t, i, std::string(100, 'x').c_str());
      });
    }
  }
  std::vector<std::string> lines = FileLines(dir.Path() + "server.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  // Matches a line from end to end, including all 100 x, so two lines mixed into each other fail.
  // The thread number is a single digit, which limits kThreads to 10.
  std::regex shape(R"( \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Info\] thread (\d) line (\d+) x{100})");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    // next holds the line number due from each thread. With 2400 lines in total and each thread's
    // numbers rising by one from 0, none can be lost, doubled or out of order.
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<size_t>(t)]++);
  }
  EXPECT_EQ(AllLines(log).size(), 1024u);
}

}  // namespace
