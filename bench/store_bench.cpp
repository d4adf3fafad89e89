// Objects per second through the storing path into a real embedded
// database and a storage folder, beside a plain write and link of the same
// bytes into the same kind of folder, so that the cost of the rows shows.
// Every object is new: its SOP Instance UID is patched into a prepared
// Part 10 file. Argument: the pixel data size in bytes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "archive/SaveDicomData.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"

namespace {

constexpr const char* kUidPrefix = "1.2.826.0.1.3680043.2.1125.77.";
constexpr int kCounterDigits = 12;

// A Part 10 file of one CT-like object whose SOP Instance UID ends in a
// counter; the counter's places in the bytes are noted for patching.
class TObjectTemplate {
 public:
  explicit TObjectTemplate(int pixelBytes) {
    TFileDicomDataset dataset;
    auto text = [&](std::uint32_t tag, const std::string& value) {
      dataset.AddNewElement(tag)->AddString(value);
    };
    const std::string uid = kUidPrefix + std::string(kCounterDigits, '0');
    text(0x00080016, "1.2.840.10008.5.1.4.1.1.2");
    text(0x00080018, uid);
    text(0x00080060, "CT");
    text(0x00100010, "BENCH^PATIENT");
    text(0x00100020, "BENCH1");
    text(0x0020000D, "1.2.826.0.1.3680043.2.1125.76.1");
    text(0x0020000E, "1.2.826.0.1.3680043.2.1125.76.1.1");
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(pixelBytes), 0x5A);
    dataset.AddNewElement(0x7FE00010)->AddFrame(pixels);
    TMemoryStream file;
    dataset.SaveFileToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2", uid, TExplicitVRLittleEndian);
    bytes_ = std::string(file.View());
    for (std::size_t at = bytes_.find(uid); at != std::string::npos; at = bytes_.find(uid, at + 1)) {
      places_.push_back(at + uid.size() - kCounterDigits);
    }
  }

  // The file of object number `n`.
  TMemoryStream& Object(long long n) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*lld", kCounterDigits, n % 1000000000000LL);
    for (std::size_t place : places_) bytes_.replace(place, kCounterDigits, digits, kCounterDigits);
    stream_.Clear();
    stream_.WriteBuffer(bytes_);
    stream_.SetPosition(0);
    return stream_;
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> places_;
  TMemoryStream stream_;
};

// The process singletons and a temporary folder for the archive.
std::string ArchiveFolder() {
  CreateGlobalLog();
  CreateGlobalSettings("");
  CreateGlobalIDGenerator();
  CreateDicomRegistries();
  char pattern[] = "/tmp/store-bench-XXXXXX";
  return std::string(mkdtemp(pattern)) + "/";
}

// One database and storage folder for the whole run.
TBenchArchive& Archive() {
  static TBenchArchive archive(ArchiveFolder());
  return archive;
}

long long nextObject = 0;

void BM_SaveDicomFileData(benchmark::State& state) {
  TBenchArchive& archive = Archive();
  TObjectTemplate objects(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TSaveDicomData save(archive.DB(), archive.Controler(), {.storeFileHash = true});
    if (!save.SaveDicomFileData(objects.Object(++nextObject), "BENCH").Stored()) {
      state.SkipWithError("an object was not stored");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_WriteAndLink(benchmark::State& state) {
  std::unique_ptr<TDiskFileStore> store = Archive().MakeStore("plain/");
  TObjectTemplate objects(static_cast<int>(state.range(0)));
  const std::string folder = "{P:0001}B\\BENCH\\1\\2\\3\\";
  for (auto _ : state) {
    std::string name = std::to_string(++nextObject) + ".dcm";
    if (!store->WriteStream(objects.Object(nextObject), folder, name)) {
      state.SkipWithError("a file was not written");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SaveDicomFileData)->Arg(4096)->Arg(524288)->Arg(33554432)->UseRealTime();
BENCHMARK(BM_WriteAndLink)->Arg(4096)->Arg(524288)->Arg(33554432)->UseRealTime();

BENCHMARK_MAIN();
