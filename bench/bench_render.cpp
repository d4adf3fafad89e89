// Rendering stored instances to JPEG at their stored window, the work of
// every WADO picture, preview, download and e-mail image: the Part 10 files
// of the folder in BENCH_RENDER_CORPUS (bench/bench_render makes one) are
// read once, then each iteration renders the next instance through a new
// canvas renderer. "Cached" shares decoded images between renders, as the
// decoded-image cache does; "Cold" parses the file from memory and decodes
// it for every picture; "Png" is the PNG of the cached images. With 1 and 8
// threads; items are pictures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FPImageConverter.h"

namespace {

struct TCorpus {
  std::vector<std::string> files;                    // the bytes of each file
  std::vector<std::unique_ptr<TDicomImage>> images;  // decoded, frames loaded
};

std::unique_ptr<TFileDicomDataset> Parse(const std::string& bytes) {
  TMemoryStream stream(bytes);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(stream);
  return dataset;
}

TCorpus& Corpus() {
  static TCorpus corpus = [] {
    CreateDicomRegistries();
    TCorpus c;
    const char* folder = std::getenv("BENCH_RENDER_CORPUS");
    if (!folder) {
      std::cerr << "set BENCH_RENDER_CORPUS to a folder of DICOM files (bench/bench_render makes one)\n";
      std::exit(2);
    }
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
      TMemoryStream stream;
      stream.LoadFromFile(path.string());
      c.files.emplace_back(stream.View());
      auto image = std::make_unique<TDicomImage>(Parse(c.files.back()));
      image->GetStoredGreyFrame(0);
      c.images.push_back(std::move(image));
    }
    return c;
  }();
  return corpus;
}

std::atomic<std::size_t> next{0};

// Renders the next cached image per iteration; `counter` is the mean size
// of the pictures in KiB.
template <class Encode>
void RenderCached(benchmark::State& state, const char* counter, Encode encode) {
  TCorpus& corpus = Corpus();
  std::size_t bytes = 0;
  for (auto _ : state) {
    TDicomImage& image = *corpus.images[next.fetch_add(1, std::memory_order_relaxed) % corpus.images.size()];
    TFPImageConverter converter(image);
    bytes += static_cast<std::size_t>(encode(converter)->GetSize());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters[counter] = benchmark::Counter(static_cast<double>(bytes) / 1024.0 / state.iterations(),
                                               benchmark::Counter::kAvgThreads);
}

void BM_RenderJpeg_Cached(benchmark::State& state) {
  RenderCached(state, "jpeg_kb", [](TFPImageConverter& converter) { return converter.GetJPEGStream(90); });
}
BENCHMARK(BM_RenderJpeg_Cached)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

// The WADO page's PNG of the same pictures.
void BM_RenderPng_Cached(benchmark::State& state) {
  RenderCached(state, "png_kb", [](TFPImageConverter& converter) { return converter.GetPNGStream(); });
}
BENCHMARK(BM_RenderPng_Cached)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

void BM_RenderJpeg_Cold(benchmark::State& state) {
  TCorpus& corpus = Corpus();
  for (auto _ : state) {
    const std::string& file =
        corpus.files[next.fetch_add(1, std::memory_order_relaxed) % corpus.files.size()];
    TDicomImage image(Parse(file));
    TFPImageConverter converter(image);
    benchmark::DoNotOptimize(converter.GetJPEGStream(90));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RenderJpeg_Cold)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
