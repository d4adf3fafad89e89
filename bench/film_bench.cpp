// Composing a print film page from rendered tiles, the work of every page a
// print job sends and every print preview: a 2 x 2 page of 512 x 512 tiles
// (1039 x 1039) laid out and written as the grey film dataset, as the JPEG
// preview, and a colour page turned into the grey image box. Items are
// pages.
#include <benchmark/benchmark.h>

#include <memory>

#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FPImage.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "web/jobs/DicomPrintFilmCreator.h"
#include "web/jobs/PrintDicomClient.h"

namespace {

std::unique_ptr<TFileDicomDataset> Template(const char* photometric) {
  static const bool ready = [] {
    CreateDicomRegistries();
    CreateGlobalIDGenerator();
    return true;
  }();
  (void)ready;
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->AddNewElement(0x00100010)->AddString("BENCH^FILM");
  dataset->AddNewElement(0x00280004)->AddString(photometric);
  return dataset;
}

const TFPMemoryImage& Tile() {
  static const auto tile = [] {
    auto image = std::make_unique<TFPMemoryImage>();
    image->SetSize(512, 512);
    for (int y = 0; y < 512; ++y) {
      std::uint16_t* row = image->Row(y);
      for (int i = 0; i < 512 * 4; ++i) row[i] = static_cast<std::uint16_t>((y * 131 + i * 17) & 0xFFFF);
    }
    return image;
  }();
  return *tile;
}

std::unique_ptr<TDicomPrintFilmCreator> Page(TFileDicomDataset& source) {
  auto creator = std::make_unique<TDicomPrintFilmCreator>(source);
  creator->SetRows(2);
  creator->SetColumns(2);
  for (int i = 0; i < 4; ++i) creator->AddImage(Tile());
  return creator;
}

void BM_GreyFilmDataset(benchmark::State& state) {
  auto source = Template("MONOCHROME2");
  for (auto _ : state) {
    auto film = Page(*source)->CreateFilmDataset();
    benchmark::DoNotOptimize(film.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GreyFilmDataset)->Unit(benchmark::kMillisecond);

void BM_JpegPreview(benchmark::State& state) {
  auto source = Template("MONOCHROME2");
  for (auto _ : state) {
    auto jpeg = Page(*source)->CreateJpegPreview();
    benchmark::DoNotOptimize(jpeg.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JpegPreview)->Unit(benchmark::kMillisecond);

void BM_ColourImageBox(benchmark::State& state) {
  auto source = Template("RGB");
  auto film = Page(*source)->CreateFilmDataset();
  for (auto _ : state) {
    TBasicGrayscaleImageBoxDataset box("NORMAL", *film);
    benchmark::DoNotOptimize(&box);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ColourImageBox)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
