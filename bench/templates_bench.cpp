// Creating template datasets, as web pages, HL7 handlers and the worklist
// broker do per request: the largest tag-path record (the performed
// procedure step, 316 elements), the worklist input record composed by seven
// merges, and the code sequence macro that most items are made of. Each
// should take well under a millisecond.
#include <benchmark/benchmark.h>

#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"

namespace {

template <class T>
void BM_Create(benchmark::State& state) {
  for (auto _ : state) {
    T dataset;
    benchmark::DoNotOptimize(dataset.GetCount());
  }
}

BENCHMARK(BM_Create<TRISMPPSDefDataset>)->Name("Create/MPPSRecord")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Create<TModalityWorklistBrokerDataset>)
    ->Name("Create/WorklistInputRecord")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Create<TEncapsulatedPDFDataset>)->Name("Create/EncapsulatedPDF")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Create<TDICOMCodeSequenceMacro>)
    ->Name("Create/CodeSequenceMacro")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CreateDicomRegistries();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DestroyDicomRegistries();
  return 0;
}
