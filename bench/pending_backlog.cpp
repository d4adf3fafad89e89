// What the objects answered but not yet committed cost in memory: the
// storing path (TSaveDicomData, deferred commits on, files and redo records
// included) stores N objects of 512 x 512 CT into existing series while the
// committer only gathers (its gather and its objects per transaction set
// beyond the run), so that every object stays pending, as behind a
// database that does not take rows. Prints the resident size before and
// with the backlog, the growth per pending object, and the time to commit
// the backlog at the stop:
//   PENDING <objects> <resident MB before> <resident MB with the backlog> <KB per object>
//   COMMITTED <objects> <seconds>
//
//   bench_pending_backlog [objects, default 5000 (the default backlog bound)]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"

namespace {

constexpr const char* kUidRoot = "1.2.826.0.1.3680043.2.1125.79.";
constexpr int kSeries = 20;

double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// Stores a CT object of 512 x 512 pixels, 16 bits, as bench_ingest sends
// them.
void Store(TBenchArchive& archive, int series, int instance) {
  TFileDicomDataset dataset;
  auto text = [&](std::uint32_t tag, const std::string& value) {
    dataset.AddNewElement(tag)->AddString(value);
  };
  const std::string sop =
      kUidRoot + std::string("3.") + std::to_string(series) + "." + std::to_string(instance);
  text(0x00080016, "1.2.840.10008.5.1.4.1.1.2");
  text(0x00080018, sop);
  dataset.AddNewElement(0x00080020)->AddDateTime(46024.0);  // 2026-01-02
  text(0x00080050, "A" + std::to_string(series));
  text(0x00080060, "CT");
  text(0x00100010, "BACKLOG^PATIENT^" + std::to_string(series));
  text(0x00100020, "BL" + std::to_string(series));
  dataset.AddNewElement(0x00100030)->AddDateTime(25569.0);  // 1970-01-01
  text(0x00100040, "O");
  text(0x0020000D, kUidRoot + std::string("1.") + std::to_string(series));
  text(0x0020000E, kUidRoot + std::string("2.") + std::to_string(series));
  dataset.AddNewElement(0x00200013)->AddInteger(instance + 1);
  dataset.AddNewElement(0x00280010)->AddInteger(512);
  dataset.AddNewElement(0x00280011)->AddInteger(512);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  dataset.AddNewElement(0x00280101)->AddInteger(12);
  const std::vector<std::uint8_t> pixels(512 * 512 * 2, 0x5A);
  dataset.AddNewElement(0x7FE00010)->AddFrame(pixels);
  TMemoryStream file;
  dataset.SaveFileToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2", sop, TExplicitVRLittleEndian);
  file.SetPosition(0);
  TSaveDicomData save(archive.DB(), archive.Controler(), {.storeFileHash = true});
  const TStoreResult result = save.SaveDicomFileData(file, "BENCH");
  if (!result.Stored())
    throw std::runtime_error("an object was not stored: " + std::string(StoreOutcomeText(result.outcome)));
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 5000;
  if (objects <= 0) {
    std::fprintf(stderr, "usage: bench_pending_backlog [objects]\n");
    return 2;
  }
  try {
    char pattern[] = "/tmp/pending-backlog-XXXXXX";
    const std::string folder = std::string(mkdtemp(pattern)) + "/";
    CreateGlobalLog();
    CreateGlobalSettings("");
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    TBenchArchive archive(folder + "archive/");
    TDeferredCommitSettings settings;
    settings.gather = std::chrono::hours(1);
    settings.maxPerCommit = static_cast<std::size_t>(objects) + kSeries + 1;
    settings.backlogObjects = settings.maxPerCommit;
    archive.DB().StartDeferredCommits(settings);
    // The series exist first (a new series hurries the committer), then
    // their objects stay pending.
    for (int s = 0; s < kSeries; ++s) {
      Store(archive, s, 0);
      archive.DB().WaitForAcknowledged();
    }
    const double before = ResidentMB();
    for (int i = 0; i < objects; ++i) Store(archive, i % kSeries, 1 + i / kSeries);
    const double with = ResidentMB();
    if (archive.DB().PendingUnits() != static_cast<std::size_t>(objects))
      throw std::runtime_error("the objects did not stay pending: " +
                               std::to_string(archive.DB().PendingUnits()));
    std::printf("PENDING %d %.1f %.1f %.2f\n", objects, before, with, (with - before) * 1024.0 / objects);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t dropped = archive.DB().StopDeferredCommits(std::chrono::minutes(10));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("COMMITTED %zu %.3f\n", static_cast<std::size_t>(objects) - dropped, took);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_pending_backlog: %s\n", e.what());
    return 1;
  }
  return 0;
}
