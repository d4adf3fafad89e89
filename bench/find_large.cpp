// A study C-FIND answering 100,000 matches from the archive in process (the
// service fixture of the archive's tests, findscu as the node): the time,
// and how far the process's peak resident size grows while the matches are
// answered (the goal: less than 20 MiB). And study searches of 10,000
// answers with Modalities in Study over three series per study, one alone
// and eight at once (the goal: eight in at most three times one on four
// cores). Built with the tests, run by hand: build/bench/bench_find_large
// (--gtest_filter=FindLargeBench.EightStudySearchesAtOnce for the second).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestSupport.h"
#include "archive/DicomDBQuery.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"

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

// Seconds of wall time of `threads` threads each running `work` once.
double WallSeconds(int threads, const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) running.emplace_back(work);
  for (std::thread& thread : running) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of processor time the process used so far.
double ProcessorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(FindLargeBench, EightStudySearchesAtOnce) {
  static constexpr int kSearchStudies = 10000;
  dbitest::TTestDatabase t;
  querytest::StoreManyStudies(t.DB(), t.Path(), "MANY", "1.2.9", kSearchStudies);
  // Three series per study; one modality in five in lower case.
  schematest::RunStatements(
      t.Path(),
      {"execute block as declare i integer = 1; declare j integer; begin while (i < " +
       std::to_string(kSearchStudies) +
       ") do begin j = 0; while (j < 3) do begin insert into DICOMSERIES (ID, DCM20000D, DCM20000E, "
       "DCM080060) values ('S' || :i || '.' || :j, '1.2.9.' || :i, '1.2.9.' || :i || '.' || :j, "
       "decode(mod(:i + :j, 5), 0, 'CT', 1, 'MR', 2, 'US', 3, 'ct', 'CR')); j = j + 1; end i = i + "
       "1; end end"});
  // The keys of a QIDO-RS study search.
  auto search = [&t] {
    TDicomDataset built;
    querytest::Put(built, 0x00080052, "STUDY");
    for (std::uint32_t tag :
         {0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x0020000Du, 0x00080020u, 0x00080030u,
          0x00080050u, 0x00080090u, 0x00200010u, 0x00081030u, 0x00080061u, 0x00201206u, 0x00201208u})
      querytest::PutEmpty(built, tag);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    const std::int64_t answers = finder.EachDicom(t.DB(), *keys, qrlStudy, "ARCHIVE", {}, true,
                                                  kSearchStudies + 10, [](TDicomDataset&) { return true; });
    EXPECT_EQ(answers, kSearchStudies);
  };
  search();
  double one = 1e9;
  for (int run = 0; run < 3; ++run) one = std::min(one, WallSeconds(1, search));
  for (int run = 0; run < 3; ++run) {
    const double processor = ProcessorSeconds();
    const double eight = WallSeconds(8, search);
    std::printf("one search %.3f s; eight at once %.3f s (%.1f times one), %.2f processor seconds\n", one,
                eight, eight / one, ProcessorSeconds() - processor);
  }
}

}  // namespace
