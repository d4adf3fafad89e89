// Unpacking plus mode-3 (or colour) rows of one frame of an image, the work
// behind every rendered picture: a 512 x 512 CT frame (16/12/11 signed,
// rescaled and windowed), a 12-bit packed frame (through the bit reader) and
// a 16-bit RGB frame (a block copy). Each iteration makes a new image, so
// the frame is unpacked again; the _Rows variants render an image whose
// frame is already loaded.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "imaging/DicomImageProcessor.h"

namespace {

// Rows and columns of every test image; the pixel makers size their buffers from it and the render
// loops run over it.
constexpr int kSize = 512;

void Ints(TDicomDataset& ds, std::uint32_t tag, std::int64_t value) {
  ds.AddNewElement(tag)->AddInteger(value);
}
void Floats(TDicomDataset& ds, std::uint32_t tag, double value) { ds.AddNewElement(tag)->AddFloat(value); }

// `bytes` must hold exactly one frame in the layout that the other arguments describe, since
// nothing here checks it. The high bit is derived from the stored bits: 12 stored bits give high
// bit 11.
std::unique_ptr<TDicomDataset> MakeImage(const char* photometric, int samples, int allocated, int stored,
                                         int pixelRep, std::vector<std::uint8_t> bytes) {
  auto ds = std::make_unique<TDicomDataset>();
  Ints(*ds, 0x00280002, samples);
  ds->AddNewElement(0x00280004)->AddString(photometric);
  Ints(*ds, 0x00280010, kSize);
  Ints(*ds, 0x00280011, kSize);
  Ints(*ds, 0x00280100, allocated);
  Ints(*ds, 0x00280101, stored);
  Ints(*ds, 0x00280102, stored - 1);
  Ints(*ds, 0x00280103, pixelRep);
  // Planar configuration 0 means the samples lie pixel by pixel (RGBRGB); the element has a
  // meaning only with more than one sample per pixel.
  if (samples == 3) Ints(*ds, 0x00280006, 0);
  // The pixel element is made by hand so that it has its transfer syntax and frame before the
  // dataset takes ownership of it.
  auto pixels = std::make_unique<TImageDataElement>(0x7FE00010, VR_OW);
  pixels->SetTransferSyntax(TExplicitVRLittleEndian);
  pixels->AddFrame(bytes);
  ds->AddElement(std::move(pixels));
  return ds;
}

// Fills the frame with signed 12-bit values in little endian order. Pixel 0 is -2048 (0xF800,
// bytes 00 F8) and pixel 1 is -2041 (0xF807, bytes 07 F8). As 7 and 4096 share no factor, each
// value from -2048 to 2047 occurs, 64 times in the frame.
std::unique_ptr<TDicomDataset> MakeCT() {
  std::vector<std::uint8_t> bytes(2 * kSize * kSize);
  for (std::size_t i = 0; i < kSize * kSize; ++i) {
    const int v = static_cast<int>((i * 7) % 4096) - 2048;
    bytes[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  }
  auto ds = MakeImage("MONOCHROME2", 1, 16, 12, 1, std::move(bytes));
  // Window centre 40 and width 400, then rescale intercept -1024 and slope 1. A stored value of
  // 1064 becomes 1064 * 1 - 1024 = 40, the middle of the window.
  Floats(*ds, 0x00281050, 40);
  Floats(*ds, 0x00281051, 400);
  Floats(*ds, 0x00281052, -1024);
  Floats(*ds, 0x00281053, 1);
  return ds;
}

std::unique_ptr<TDicomDataset> MakePacked12() {
  // Two 12-bit pixels share three bytes, so the frame takes 512 * 512 * 3 / 2 = 393,216 bytes.
  std::vector<std::uint8_t> bytes(kSize * kSize * 3 / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  return MakeImage("MONOCHROME2", 1, 12, 12, 0, std::move(bytes));
}

std::unique_ptr<TDicomDataset> MakeRGB16() {
  // Three samples of two bytes make six bytes per pixel, 1,572,864 in all.
  std::vector<std::uint8_t> bytes(6 * kSize * kSize);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 13);
  return MakeImage("RGB", 3, 16, 16, 0, std::move(bytes));
}

// Makes a processor per call, so its setup is part of the measured time. The status is looked at
// once after the last row; a failed image marks the run as an error instead of giving a time for
// rows that mean nothing.
void RenderGrey(TDicomImage& image, benchmark::State& state) {
  TDicomImageProcessor processor(image);
  for (int r = 0; r < kSize; ++r) benchmark::DoNotOptimize(processor.GetGreyRow(0, r, 3));
  if (image.Status() != disOK) state.SkipWithError("image status");
}

void RenderColour(TDicomImage& image, benchmark::State& state) {
  TDicomImageProcessor processor(image);
  for (int r = 0; r < kSize; ++r) benchmark::DoNotOptimize(processor.GetColourRow(0, r));
  if (image.Status() != disOK) state.SkipWithError("image status");
}

// The maker and the colour choice are template arguments, so each registered benchmark is a plain
// function of its own. The dataset is made once before the loop; making and destroying the image
// is timed in each iteration.
template <std::unique_ptr<TDicomDataset> (*Make)(), bool Colour>
void BM_UnpackAndRender(benchmark::State& state) {
  auto dataset = Make();
  for (auto _ : state) {
    TDicomImage image(*dataset);
    Colour ? RenderColour(image, state) : RenderGrey(image, state);
  }
  // Items are pixels, 262,144 per iteration, so the reported rate is pixels per second.
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

template <std::unique_ptr<TDicomDataset> (*Make)(), bool Colour>
void BM_Rows(benchmark::State& state) {
  auto dataset = Make();
  // Made outside the loop, so work the image does only on first use is paid once at most and
  // spreads over the iterations.
  TDicomImage image(*dataset);
  for (auto _ : state) Colour ? RenderColour(image, state) : RenderGrey(image, state);
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
}

BENCHMARK(BM_UnpackAndRender<MakeCT, false>)->Name("CT512_Unpack_Mode3Rows")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows<MakeCT, false>)->Name("CT512_Mode3Rows")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackAndRender<MakePacked12, false>)
    ->Name("Packed12_Unpack_Mode3Rows")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackAndRender<MakeRGB16, true>)
    ->Name("RGB16_Unpack_ColourRows")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Rows<MakeRGB16, true>)->Name("RGB16_ColourRows")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The registries must stand before the benchmarks run, because the makers add elements by tag
  // inside them; registering the benchmarks at start-up calls no maker.
  CreateDicomRegistries();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DestroyDicomRegistries();
  return 0;
}
