// Writing a REST search answer of 10,000 rows: the codecs append each row
// to one buffer as it comes. For reference, the same JSON answer built as a
// document tree and then serialised.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "db/RepDataset.h"
#include "rest/base/RESTJSONComunication.h"
#include "rest/base/RESTXMLComunication.h"

namespace {

constexpr int kRows = 10000;

// The list is built on the first call and then shared by the three benchmarks, so they all write
// the same rows. Callers get a const reference to it.
const TBaseDataList& Rows() {
  static const std::unique_ptr<TBaseDataList> rows = [] {
    auto list = std::make_unique<TBaseDataList>();
    for (int i = 0; i < kRows; ++i) {
      auto row = std::make_unique<TBaseDataset>("patients");
      // The 32 fixed characters and an eight-digit number fill the width of 40. Starting at
      // 10000000 keeps the length constant up to the last row, 10009999.
      row->AddItem("id", ftString, 40)
          .SetAsString("0123456789ABCDEF0123456789ABCDEF" + std::to_string(10000000 + i));
      row->AddItem("hash", ftString, 40).SetAsString("FEDCBA9876543210FEDCBA9876543210FEDCBA98");
      row->AddItem("lastupdate", ftDateTime, 0).SetAsString("2024-01-31 13:45:07");
      // The two-byte UTF-8 letter and the quotation marks make the writers handle non-ASCII text
      // and, in JSON, escaping.
      row->AddItem("dcm100010", ftString, 68).SetAsString("M\xC3\xBCller^Hans \"Jr\" " + std::to_string(i));
      row->AddItem("dcm100020", ftString, 68).SetAsString("PID" + std::to_string(i));
      row->AddItem("dcm100030", ftDateTime, 0).SetAsString("1970-05-17");
      row->AddItem("dcm101030", ftFloat, 0).SetAsDouble(70.5);
      row->AddItem("dcm201204", ftInteger, 0).SetAsInteger(i);
      list->Add(std::move(row));
    }
    return list;
  }();
  return *rows;
}

void BM_JSONDatasetList(benchmark::State& state) {
  const TRESTJSONComunication codec;
  // The codec is made once outside the loop, and DoNotOptimize keeps the unused answer from being
  // optimised away.
  for (auto _ : state) benchmark::DoNotOptimize(codec.DatasetList(Rows()));
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_XMLDatasetList(benchmark::State& state) {
  const TRESTXMLComunication codec;
  for (auto _ : state) benchmark::DoNotOptimize(codec.DatasetList(Rows()));
  state.SetItemsProcessed(state.iterations() * kRows);
}

// Both building the tree and dumping it are timed, since a new tree is made in each iteration.
void BM_ReferenceJSONTree(benchmark::State& state) {
  for (auto _ : state) {
    // An explicit array makes an empty list come out as [] and not as null.
    nlohmann::json datasets = nlohmann::json::array();
    const TBaseDataList& rows = Rows();
    for (int r = 0; r < rows.GetCount(); ++r) {
      const TBaseDataset& row = rows.GetItem(r);
      nlohmann::json object;
      for (int i = 0; i < row.GetCount(); ++i) {
        // Values go in as text, numbers and dates too, and the first column is keyed "id" whatever
        // its name.
        object[i == 0 ? std::string("id") : row.GetItem(i).Name()] = row.GetItem(i).GetAsString();
      }
      datasets.push_back(std::move(object));
    }
    // The nested pairs become objects: {"rsp": {"stat": "ok", "datasets": [...]}}. Moving the
    // array in avoids a deep copy of the rows.
    nlohmann::json answer = {{"rsp", {{"stat", "ok"}, {"datasets", std::move(datasets)}}}};
    benchmark::DoNotOptimize(answer.dump());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_JSONDatasetList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceJSONTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XMLDatasetList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
