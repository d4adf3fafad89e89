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
  const std::string patient =
      querytest::StoreObject(fx.DB(), {.PatientName = "Many^Studies",
                                       .PatientID = "MANY",
                                       .StudyUID = "1.2.826.0.1.3680043.2.1125.89.0",
                                       .StudyDate = "20240101",
                                       .Accession = "M0",
                                       .SeriesUID = "1.2.826.0.1.3680043.2.1125.89.0.1",
                                       .Modality = "CT",
                                       .SOPInstanceUID = "1.2.826.0.1.3680043.2.1125.89.0.1.1",
                                       .SOPClassUID = "1.2.840.10008.5.1.4.1.1.2"});
  schematest::RunStatements(
      fx.Database().Path(),
      {"execute block as declare i integer = 1; begin while (i < " + std::to_string(kStudies) +
       ") do begin insert into study (id, serverpatid, dcm20000d, dcm080020, dcm080050, dcm081030) values "
       "(lpad(:i, 40, '0'), '" +
       patient +
       "', '1.2.826.0.1.3680043.2.1125.89.' || :i, '2024-01-01', 'M' || :i, 'STUDY ' || :i); i = i + 1; end "
       "end"});
  // Every answer carries the patient's identity list, and here also
  // Modalities in Study: both are aggregates that the database makes per
  // row. The second query asks without Modalities in Study.
  for (const std::string extra : {" -k ModalitiesInStudy", ""}) {
    const std::string findscu =
        "timeout 600 findscu -aet SCU -aec ARCHIVE -S -k QueryRetrieveLevel=STUDY "
        "-k PatientID=MANY -k PatientName -k StudyInstanceUID -k StudyDate "
        "-k AccessionNumber -k StudyDescription" +
        extra + " 127.0.0.1 " + std::to_string(fx.Port());
    // The query once first, counting its answers; the peak is then set back
    // to the current size and read after the same query again.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long cold = StatusKiB("VmRSS");
    controltest::TRun counted = controltest::Shell(findscu + " -v 2>&1 | grep -c '(Pending)'");
    ASSERT_EQ(std::stoi(counted.output), kStudies) << counted.output;
    const long coldPeak = StatusKiB("VmHWM");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = StatusKiB("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    controltest::TRun run = controltest::Shell(findscu);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = StatusKiB("VmHWM");
    EXPECT_EQ(run.status, 0) << run.output;
    std::printf("%s: %d matches in %.2f s; resident %ld MiB, peak %+ld MiB (first query %+ld MiB)\n",
                extra.empty() ? "without Modalities in Study" : "with Modalities in Study", kStudies, seconds,
                before / 1024, (peak - before) / 1024, (coldPeak - cold) / 1024);
  }
}

}  // namespace
