// A study C-FIND answering 100,000 matches from the archive in process (the
// service fixture of the archive's tests, findscu as the node): the time,
// and how far the process's peak resident size grows while the matches are
// answered (the goal: less than 20 MiB). Built with the tests, run by hand:
// build/bench/bench_find_large.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "ServiceTestSupport.h"
#include "support/db/QueryFixture.h"

namespace {

constexpr int kStudies = 100000;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(FindLargeBench, AHundredThousandMatchesKeepMemoryFlat) {
  servicetest::TServiceFixture fx;
  fx.Control().SetQueryRetrieveRowLimit(kStudies + 10);
  querytest::StoreManyStudies(fx.DB(), fx.Database().Path(), "MANY", "1.2.826.0.1.3680043.2.1125.89",
                              kStudies);
  // Every answer carries the patient's identity list, and here also
  // Modalities in Study: both are aggregates that the database makes per
  // row. The second query asks without Modalities in Study.
  for (const std::string extra : {" -k ModalitiesInStudy", ""}) {
    const std::string findscu =
        "timeout 600 findscu -aet SCU -aec ARCHIVE -S -k QueryRetrieveLevel=STUDY "
        "-k PatientID=MANY -k PatientName -k StudyInstanceUID -k StudyDate "
        "-k AccessionNumber -k StudyDescription" +
        extra + " 127.0.0.1 " + std::to_string(fx.Port());
    // The query once first, counting its answers: its peak is the one that
    // shows what answering holds, as a later query reuses memory the first
    // freed. Then the same query again, timed, with findscu's output (every
    // response) thrown away: none of it may be kept in this process.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long cold = StatusKiB("VmRSS");
    controltest::TRun counted = controltest::Shell(findscu + " -v 2>&1 | grep -c '(Pending)'");
    ASSERT_EQ(std::stoi(counted.output), kStudies) << counted.output;
    const long coldPeak = StatusKiB("VmHWM");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    controltest::TRun run = controltest::Shell(findscu + " > /dev/null 2>&1");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = StatusKiB("VmHWM");
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("%s: first query peak %+ld MiB; %d matches in %.2f s, resident %ld MiB, peak %+ld MiB\n",
                extra.empty() ? "without Modalities in Study" : "with Modalities in Study",
                (coldPeak - cold) / 1024, kStudies, seconds, before / 1024, (peak - before) / 1024);
  }
}

}  // namespace
