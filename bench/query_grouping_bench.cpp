// Grouping a query page's results by patient, and each patient's results
// by study, as the result tree takes them: 10,000 results of 10,000
// patients, of 100 patients, and of one patient. The whole page's grouping
// calls should stay well under 100 ms; the walk per group that the indexed
// grouping replaces is timed beside it at the same size.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "web/pacs/BasicQueryHtmlObject.h"

namespace {

void AddText(TDicomDataset& dataset, std::uint32_t tag, TValueRep vr, const std::string& value) {
  auto element = std::make_unique<TStringDataElement>(tag, vr);
  element->AddString(value);
  dataset.AddElement(std::move(element));
}

// Results in the order an archive query by series date gives them: the
// patients interleaved.
void FillResults(TDatasetList& list, int count, int patients) {
  for (int i = 0; i < count; ++i) {
    auto dataset = std::make_unique<TDicomDataset>();
    const int patient = i % patients;
    AddText(*dataset, 0x71110020, VR_LO, std::to_string(patient));
    AddText(*dataset, 0x00100010, VR_PN, "PATIENT^" + std::to_string(patient));
    AddText(*dataset, 0x0020000D, VR_UI, "1.2.3." + std::to_string(patient) + "." + std::to_string(i % 3));
    AddText(*dataset, 0x00080060, VR_CS, i % 2 ? "CT" : "MR");
    list.Add(std::move(dataset));
  }
}

class TPage : public TBasicQueryHtmlObject {
 public:
  TPage() : TBasicQueryHtmlObject(nullptr) {}
};

void BM_GroupPatientsAndStudies(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int patients = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    TPage page;
    TDatasetList results;
    FillResults(results, count, patients);
    state.ResumeTiming();
    while (results.GetCount() > 0) {
      TDatasetList patient;
      std::vector<std::string> modalities;
      page.ExtractPatientGroup(results, patient, modalities);
      while (patient.GetCount() > 0) {
        TDatasetList study;
        std::vector<std::string> studyModalities;
        page.ExtractStudyGroup(patient, study, studyModalities, false);
        benchmark::DoNotOptimize(study.GetCount());
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_GroupPatientsAndStudies)
    ->Args({10000, 10000})
    ->Args({10000, 100})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond);

std::string KeyOf(const TDicomDataset& dataset) {
  return dataset.FindElement(0x71110020)->GetString(0) + "|" + dataset.FindElement(0x00100010)->GetString(0);
}

// The walk over the remaining list per group.
void BM_WalkPatients(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    TDatasetList results;
    FillResults(results, count, count);
    state.ResumeTiming();
    while (results.GetCount() > 0) {
      TDatasetList patient;
      const std::string first = KeyOf(results.GetItem(0));
      for (int i = 0; i < results.GetCount();) {
        if (KeyOf(results.GetItem(i)) == first) {
          patient.Add(results.Extract(i));
        } else {
          ++i;
        }
      }
    }
  }
}
BENCHMARK(BM_WalkPatients)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
