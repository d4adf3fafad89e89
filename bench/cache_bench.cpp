// The decoded-image cache's hit path: borrowing and returning an image that
// is already cached (one lookup under the items lock each), from one thread
// and from several at once over 64 cached files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/DataCache.h"
#include "platform/Stream.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"

namespace {

constexpr int kFiles = 64;

// `cache` holds a pointer to `storage` and is declared after it, so it is destroyed first and
// never outlives the store it reads from.
struct TCacheSetup {
  std::string folder;
  TStorageControler storage;
  TDataCache cache;
  std::vector<std::string> urls;

  TCacheSetup() {
    CreateDicomRegistries();
    // The process ID keeps two runs at the same time apart. The slash at the end is needed because
    // file names are appended directly.
    folder =
        (std::filesystem::temp_directory_path() / ("cache_bench." + std::to_string(::getpid()))).string() +
        "/";
    std::filesystem::create_directories(folder);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(folder);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + folder);
    storage.AddFileStore(std::move(store));
    cache.SetFileStore(&storage);

    TFileDicomDataset dataset;
    // Only the first entry names its type; the others convert to the pair type deduced from it.
    for (auto [tag, value] : {std::pair{0x00280002u, 1},
                              {0x00280010u, 64},
                              {0x00280011u, 64},
                              {0x00280100u, 16},
                              {0x00280101u, 12},
                              {0x00280102u, 11}})
      dataset.AddNewElement(tag)->AddInteger(value);
    dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
    auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, VR_OW);
    // Zero pixels of 64 * 64 * 2 = 8,192 bytes, matching the rows, columns and 16 allocated bits
    // above.
    pixels->AddFrame(std::vector<std::uint8_t>(64 * 64 * 2));
    dataset.AddElement(std::move(pixels));
    // Saves the one dataset 64 times under different instance UIDs, then borrows and returns each
    // image once, so that the first read from disk happens here and not in the timed loop.
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dcm";
      TFileStream file(folder + name, TFileMode::Create);
      dataset.SaveFileToStreamAs(file, "1.2.840.10008.5.1.4.1.1.7", "1.2.3." + std::to_string(i),
                                 TExplicitVRLittleEndian);
      // The path ID in braces is the one given to the store above; the first entry is
      // "file:{P:0001}f0.dcm".
      urls.push_back("file:{P:0001}" + name);
      cache.GetImage(urls.back(), true);
      cache.ReleaseImage(urls.back());
    }
  }
  ~TCacheSetup() { std::filesystem::remove_all(folder); }
};

// The first thread to arrive builds the setup and the others wait for it, as C++ guarantees for a
// function's static variable.
TCacheSetup& Setup() {
  static TCacheSetup setup;
  return setup;
}

// Each thread starts at its own index and then goes round all files (63 is followed by 0), so four
// threads begin on different images. Every borrow is paired with a return, and the two together
// count as one item.
void BM_CacheHit(benchmark::State& state) {
  TCacheSetup& setup = Setup();
  std::size_t i = static_cast<std::size_t>(state.thread_index());
  for (auto _ : state) {
    const std::string& url = setup.urls[i++ % kFiles];
    benchmark::DoNotOptimize(setup.cache.GetImage(url, true));
    setup.cache.ReleaseImage(url);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheHit)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
