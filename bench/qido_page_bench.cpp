// One page of 100 studies of a QIDO-RS study search in process, as the
// DICOMweb page asks the archive for it (the study keys of the search, the
// patient-name order, the page's offset) and writes it in DICOM JSON, at
// 1,000 and 20,000 studies, at offset 0 and half-way. The ways a page is
// read:
//   - "again": the same page read again, as a viewer's list reloads;
//   - "in turn": each page the one after the page before, as a viewer pages
//     on (from offset 0 or from half-way);
//   - "first": the page read right after a change of the patients' or the
//     studies' rows, when nothing the searches learnt of the order holds;
//   - "instance": the same page again after an instance was written (as
//     while objects of studies already there are stored), which does not
//     move the order;
//   - "sorted": the order without the study row's key, which sorts every
//     matching study first (the search's way before the patients' index).
// Before timing, each case checks that the paged and the sorted search give
// the same studies in the same order (the archive has no ties of patient and
// study date). Built with the tests, run by hand: build/bench/bench_qido_page.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "rest/DicomJSONComunication.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

constexpr int kSizes[] = {1000, 20000};
constexpr int kPage = 100;
constexpr int kStudiesPerPatient = 2;

// The archives, made by the first benchmark that asks for one: patients
// whose names repeat (one name for about three patients), two studies each
// on days of their own. main removes them at the end.
std::map<int, std::unique_ptr<dbitest::TTestDatabase>> archives;

TDBInterface& Archive(int studies) {
  std::unique_ptr<dbitest::TTestDatabase>& made = archives[studies];
  if (!made) {
    made = std::make_unique<dbitest::TTestDatabase>();
    const int patients = studies / kStudiesPerPatient;
    schematest::RunStatements(
        made->Path(),
        {"execute block as declare i integer = 0; declare j integer; begin while (i < " +
         std::to_string(patients) +
         ") do begin insert into patients (id, dcm100020, dcm100010) values (lpad(:i, 40, '0'), 'P' || :i, "
         "'NAME' || mod(:i * 7919, " +
         std::to_string(patients / 3 + 1) + ") || '^GIVEN'); j = 0; while (j < " +
         std::to_string(kStudiesPerPatient) +
         ") do begin insert into study (id, serverpatid, dcm20000d, dcm080020, dcm080050, dcm081030) values "
         "('S' || lpad(:i * 10 + :j, 39, '0'), lpad(:i, 40, '0'), '1.2.3.148.' || :i || '.' || :j, "
         "dateadd(mod(:i + :j * 17, 3000) day to timestamp '2010-01-01 00:00:00'), 'A' || :i || '.' || :j, "
         "'HEAD'); j = j + 1; end i = i + 1; end end"});
    // As the server's statistics thread would have by now.
    (void)made->DB().RefreshIndexStatistics(TIndexStatisticsSettings{});
    std::fprintf(
        stderr, "%d studies, the page walk's plan: %s\nfrom a place an earlier page showed: %s\n", studies,
        schematest::Plan(made->Path(),
                         "SELECT FIRST 100 SKIP 100 p.id, st.id FROM STUDY st inner join PATIENTS p on "
                         "(st.SERVERPATID = p.id) order by p.dcm100010, p.id")
            .c_str(),
        schematest::Plan(made->Path(),
                         "SELECT FIRST 100 SKIP 10 p.id, st.id FROM STUDY st inner join PATIENTS p on "
                         "(st.SERVERPATID = p.id) where p.dcm100010 >= 'NAME1' and (p.dcm100010 > 'NAME1' or "
                         "p.id || '' >= '0') PLAN JOIN (P ORDER IDX_PATIENTS4, ST INDEX (IDX_STUDY1)) order "
                         "by p.dcm100010, p.id")
            .c_str());
  }
  return made->DB();
}

// One page as the search answers it: the study UIDs, and the JSON's length.
std::vector<std::string> Page(TDBInterface& db, const std::string& order, int offset, std::size_t& bytes) {
  TWebRSStudyQueryDataset keys;
  TDicomDBQuery query;
  query.SetOrderBy(order);
  query.SetMaxCount(kPage);
  if (offset > 0) query.SetSkipCount(offset);
  std::vector<std::string> uids;
  std::string json = "[";
  query.EachDicom(db, keys, qrlStudy, "", {}, true, 10000, [&](TDicomDataset& response) {
    if (json.size() > 1) json += ',';
    AppendDicomJSONObject(json, response, false);
    TDataElement* uid = response.FindElement(tags::StudyInstanceUID);
    uids.push_back(uid != nullptr && uid->GetValueCount() > 0 ? uid->GetString(0) : std::string());
    return true;
  });
  json += ']';
  bytes = json.size();
  return uids;
}

enum TWay { kAgain, kInTurn, kFirst, kInstance, kSorted };
constexpr const char* kWayNames[] = {"again", "in turn", "first", "instance", "sorted"};

// A commit that writes the table: one of the patients' table moves the
// order (for all the searches know), one of the instances' does not.
void Change(int studies, const char* table) {
  schematest::RunStatements(archives[studies]->Path(),
                            {std::string("update ") + table + " set hash = hash where 1 = 0"});
}

// range(0): archive size index; range(1): 0 offset 0, 1 half-way; range(2):
// the way (TWay).
void BM_StudyPage(benchmark::State& state) {
  const int studies = kSizes[state.range(0)];
  const int offset = state.range(1) == 0 ? 0 : studies / 2;
  const TWay way = static_cast<TWay>(state.range(2));
  const std::string order = way == kSorted ? std::string(kPatientNameOrder) : PagedStudyOrder();
  state.SetLabel(std::to_string(studies) + " studies, offset " + std::to_string(offset) + ", " +
                 kWayNames[way]);
  TDBInterface& db = Archive(studies);
  std::size_t bytes = 0;
  const std::vector<std::string> paged = Page(db, PagedStudyOrder(), offset, bytes);
  const std::vector<std::string> whole = Page(db, std::string(kPatientNameOrder), offset, bytes);
  if (paged != whole || paged.size() != static_cast<std::size_t>(kPage)) {
    state.SkipWithError("the paged and the sorted search answer different pages");
    return;
  }
  int next = offset;
  for (auto _ : state) {
    if (way == kFirst || way == kInstance) {
      state.PauseTiming();
      Change(studies, way == kFirst ? "patients" : "dicominstan");
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(Page(db, order, next, bytes));
    // Four pages on, then back to the first of them.
    if (way == kInTurn) next = next + kPage < offset + 4 * kPage ? next + kPage : offset;
  }
}
BENCHMARK(BM_StudyPage)
    ->ArgsProduct({{0, 1}, {0, 1}, {kAgain, kInTurn, kFirst, kInstance, kSorted}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalLog();
  CreateGlobalSettings("");
  CreateGlobalIDGenerator();
  CreateDicomRegistries();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  archives.clear();
  DestroyDicomRegistries();
  DestroyGlobalLog();
  return 0;
}
