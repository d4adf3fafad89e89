// The archive's one-row queries in process (accession, series in study,
// images in series), as a C-FIND asks them, through the pooled connections
// of a real embedded database: most of their time is the database's, and
// the statement of each is prepared once per pooled connection. Built with
// the tests, run by hand: build/bench/bench_one_row_find.
//
// BM_Prepare runs the accession query's statement on a connection of its
// own, prepared afresh for every run against taken from the connection's
// statements: what preparing costs a one-row query.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "archive/PatientHandOut.h"
#include "dicom/data/DicomRegistries.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"

namespace {

using querytest::Put;
using querytest::PutEmpty;

constexpr int kPatients = 250;
constexpr int kStudiesPerPatient = 4;

struct TKind {
  const char* name;
  TQRLevel level;
  void (*keys)(TDicomDataset& keys, int n);
};

std::string StudyUid(int n) { return "1.2.826.0.1.3680043.2.1125.77." + std::to_string(n); }

const TKind kKinds[] = {
    {"accession", qrlStudy,
     [](TDicomDataset& k, int n) {
       Put(k, 0x00080052, "STUDY");
       Put(k, 0x00080050, "A" + std::to_string(n));
       for (std::uint32_t tag :
            {0x00100010u, 0x00100020u, 0x00100030u, 0x00100040u, 0x0020000Du, 0x00080020u, 0x00080030u,
             0x00200010u, 0x00081030u, 0x00080090u, 0x00080061u, 0x00201206u, 0x00201208u})
         PutEmpty(k, tag);
     }},
    {"series in study", qrlSeries,
     [](TDicomDataset& k, int n) {
       Put(k, 0x00080052, "SERIES");
       Put(k, 0x0020000D, StudyUid(n));
       for (std::uint32_t tag :
            {0x0020000Eu, 0x00080060u, 0x00200011u, 0x00080021u, 0x00080031u, 0x00201209u})
         PutEmpty(k, tag);
     }},
    {"images in series", qrlObjectInstance,
     [](TDicomDataset& k, int n) {
       Put(k, 0x00080052, "IMAGE");
       Put(k, 0x0020000D, StudyUid(n));
       Put(k, 0x0020000E, StudyUid(n) + ".1");
       for (std::uint32_t tag : {0x00080018u, 0x00080016u, 0x00200013u}) PutEmpty(k, tag);
     }},
};

// The archive shared by every benchmark of the program, made by the first
// that asks for it: kPatients patients with kStudiesPerPatient studies of
// one series of one instance each. main removes it (and its temporary
// folder) at the end.
std::unique_ptr<dbitest::TTestDatabase> archive;

dbitest::TTestDatabase& Archive() {
  if (!archive) {
    auto made = std::make_unique<dbitest::TTestDatabase>();
    int n = 0;
    for (int p = 0; p < kPatients; ++p) {
      for (int s = 0; s < kStudiesPerPatient; ++s) {
        ++n;
        const std::string study = StudyUid(n);
        querytest::StoreObject(made->DB(), {.PatientName = "Name" + std::to_string(p) + "^Given",
                                            .PatientID = "P" + std::to_string(p),
                                            .BirthDate = "19700101",
                                            .Sex = "F",
                                            .StudyUID = study,
                                            .StudyDate = "20240110",
                                            .Accession = "A" + std::to_string(n),
                                            .StudyDescription = "HEAD",
                                            .SeriesUID = study + ".1",
                                            .SeriesDate = "20240110",
                                            .SeriesTime = "080000",
                                            .Modality = "CT",
                                            .SOPInstanceUID = study + ".1.1",
                                            .SOPClassUID = "1.2.840.10008.5.1.4.1.1.2"});
      }
    }
    // As the server's statistics thread would have by now: without them
    // the engine plans every join from the first table.
    (void)made->DB().RefreshIndexStatistics(TIndexStatisticsSettings{});
    archive = std::move(made);
  }
  return *archive;
}

void BM_OneRowFind(benchmark::State& state) {
  const TKind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.name);
  TDBInterface& db = Archive().DB();
  int n = 0;
  std::int64_t answers = 0;
  for (auto _ : state) {
    n = n % (kPatients * kStudiesPerPatient) + 1;
    TDicomDataset built;
    kind.keys(built, n);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    answers +=
        finder.EachDicom(db, *keys, kind.level, "ARCHIVE", {}, true, 16384, [](TDicomDataset& response) {
          benchmark::DoNotOptimize(response);
          return true;
        });
  }
  if (answers != static_cast<std::int64_t>(state.iterations()))
    state.SkipWithError("not one answer per query");
}
BENCHMARK(BM_OneRowFind)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The file list row of stored object `n` found by its SOP Instance UID
// alone, as a WADO-URI request asks for it; with `identity`, with the
// patient's identity, which the hand-out of the object reads.
std::unique_ptr<TBaseDataList> FindOneFile(TDBInterface& db, int n, bool identity) {
  TDicomDataset built;
  Put(built, 0x00080018, StudyUid(n) + ".1.1");
  std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
  TDicomDBQuery finder;
  finder.SetWithPatientIdentity(identity);
  return finder.FindDB(db, *keys, TDicomDBQuery::kFileList, qrlObjectInstance, {}, true, 16384);
}

// A WADO-URI request's look-up of one object. Range 0: the file columns
// alone, as before hand-outs; 1: with the patient's identity; 2: that and
// the hand-out's check of the object's patient attributes against the
// record (which agree).
void BM_OneObjectLookUp(benchmark::State& state) {
  const bool identity = state.range(0) >= 1;
  const bool handOut = state.range(0) == 2;
  state.SetLabel(handOut    ? "with identity and hand-out"
                 : identity ? "with the patient's identity"
                            : "file columns");
  TDBInterface& db = Archive().DB();
  // Each patient's objects as stored: with the attributes its record was
  // made of, read once before the timing.
  std::vector<std::unique_ptr<TDicomDataset>> objects(kPatients);
  for (int p = 0; handOut && p < kPatients; ++p) {
    std::unique_ptr<TBaseDataList> rows = FindOneFile(db, p * kStudiesPerPatient + 1, false);
    std::unique_ptr<TDicomDataset> record =
        rows && rows->GetCount() == 1 ? AnsweredRecord(db, rows->GetItem(0).FindItem("id")->GetAsString())
                                      : nullptr;
    if (!record) {
      state.SkipWithError("a patient without a record");
      return;
    }
    Put(*record, 0x00080016, "1.2.840.10008.5.1.4.1.1.2");
    objects[p] = querytest::Reload(*record);
  }
  int n = 0;
  std::int64_t changed = 0;
  for (auto _ : state) {
    n = n % (kPatients * kStudiesPerPatient) + 1;
    std::unique_ptr<TBaseDataList> rows = FindOneFile(db, n, identity);
    if (!rows || rows->GetCount() != 1) {
      state.SkipWithError("not one file per query");
      break;
    }
    if (handOut)
      changed +=
          TPatientHandOut(db).Dataset(rows->GetItem(0), *objects[(n - 1) / kStudiesPerPatient]) ? 1 : 0;
  }
  if (changed != 0) state.SkipWithError("the hand-out changed an object that agrees with its record");
}
BENCHMARK(BM_OneObjectLookUp)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The accession query's statement text, as the query logs it.
std::string AccessionStatement() {
  dbitest::TTestDatabase& archive = Archive();
  archive.Log().Clear();
  TDicomDataset built;
  kKinds[0].keys(built, 1);
  std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
  TDicomDBQuery finder;
  (void)finder.EachDicom(archive.DB(), *keys, qrlStudy, "ARCHIVE", {}, true, 16384,
                         [](TDicomDataset&) { return true; });
  const std::string marker = "SQL: ";
  for (const std::string& line : archive.Log().Matching("TDicomDBQuery.FindDicom - SQL: ")) {
    std::string sql = line.substr(line.find(marker) + marker.size());
    const std::size_t params = sql.rfind("; Params: ");
    return params == std::string::npos ? sql : sql.substr(0, params);
  }
  return {};
}

// Range 0: prepared afresh for every run (the text made unique by a
// comment); 1: the same text, taken from the connection's statements.
void BM_Prepare(benchmark::State& state) {
  const std::string sql = AccessionStatement();
  if (sql.empty()) {
    state.SkipWithError("the query logged no statement");
    return;
  }
  const bool fresh = state.range(0) == 0;
  state.SetLabel(fresh ? "prepared for each run" : "prepared once");
  TSqlConnection connection;
  connection.SetDatabaseName(Archive().Path());
  connection.SetUserName("SYSDBA");
  connection.Open();
  TSqlTransaction transaction(connection);
  transaction.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version"});
  transaction.Start();
  std::int64_t run = 0;
  for (auto _ : state) {
    TSqlQuery query(connection, transaction);
    // The parameters stay NULL (no row matches): preparing does not depend
    // on them.
    query.SetSQL(fresh ? sql + " /* " + std::to_string(++run) + " */" : sql);
    query.Open();
    for (; !query.Eof(); query.Next()) benchmark::DoNotOptimize(query.Field(0).IsNull());
    query.Close();
  }
  transaction.Commit();
}
BENCHMARK(BM_Prepare)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalLog();
  CreateGlobalSettings("");
  CreateGlobalIDGenerator();
  CreateDicomRegistries();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  archive.reset();
  DestroyDicomRegistries();
  DestroyGlobalLog();
  return 0;
}
