// Queries keyed by a patient's identifier in process, through the pooled
// connections of a real embedded database: C-FIND at PATIENT and STUDY
// level by Patient ID, as a modality or a viewer asks for a patient's
// studies, and the worklist find by Patient ID with its issuer, by a name
// prefix and for every entry. Each matches through the patient ID map and
// answers the patient's identifiers. Built with the tests, run by hand:
// build/bench/bench_identity_find.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/DicomDBFind.h"
#include "archive/DicomDBQuery.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"

namespace {

using querytest::Put;
using querytest::PutEmpty;
using querytest::PutItem;

constexpr int kPatients = 250;
constexpr int kStudiesPerPatient = 4;
constexpr int kOrders = 250;

std::string StudyUid(int n) { return "1.2.826.0.1.3680043.2.1125.78." + std::to_string(n); }

// The database of every benchmark of the program, made by the first; main
// removes it (and its temporary folder) at the end.
std::unique_ptr<dbitest::TTestDatabase> archive;

// kPatients archive patients P0 ... with kStudiesPerPatient studies of one
// series of one instance each, and kOrders RIS patients W0 ... (issuer
// HOSP, another identifier in the map) with one scheduled step each.
dbitest::TTestDatabase& Archive() {
  if (!archive) {
    auto made = std::make_unique<dbitest::TTestDatabase>();
    TDBInterface& db = made->DB();
    int n = 0;
    for (int p = 0; p < kPatients; ++p) {
      for (int s = 0; s < kStudiesPerPatient; ++s) {
        ++n;
        const std::string study = StudyUid(n);
        querytest::StoreObject(db, {.PatientName = "Name" + std::to_string(p) + "^Given",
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
    for (int w = 0; w < kOrders; ++w) {
      const std::string number = std::to_string(w);
      TDicomDataset patient;
      Put(patient, 0x00080005, "ISO_IR 192");
      Put(patient, 0x00100010, "Ward" + number + "^Given");
      Put(patient, 0x00100020, "W" + number);
      Put(patient, 0x00100021, "HOSP");
      Put(patient, 0x00100030, "19800101");
      TPatientsDatasetDBMap patientMap(db);
      const std::string serverPatId = querytest::InsertRow(db, patientMap, patient);
      TArrayOfPatientID ids;
      GetPatientIDs(patient, ids);
      ids.push_back({"W" + number + "B", "OTHER"});
      db.AddPatientIDs(serverPatId, ids);
      TDicomDataset request;
      Put(request, 0x00080050, "ACCW" + number);
      Put(request, 0x0020000D, "9.1." + number);
      TImgServReqDatasetDBMap requestMap(db);
      querytest::InsertRow(db, requestMap, request, serverPatId);
      TDicomDataset procedure;
      Put(procedure, 0x00401001, "RP" + number);
      Put(procedure, 0x00080050, "ACCW" + number);
      Put(procedure, 0x0020000D, "9.2." + number);
      Put(procedure, 0x00321060, "Procedure " + number);
      TReqProcedureDatasetDBMap procedureMap(db);
      querytest::InsertRow(db, procedureMap, procedure);
      TDicomDataset step;
      Put(step, 0x00401001, "RP" + number);
      TDicomDataset& item = PutItem(step, 0x00400100);
      Put(item, 0x00400001, "CT1");
      Put(item, 0x00400002, "20240301");
      Put(item, 0x00400003, "080000");
      Put(item, 0x00080060, "CT");
      Put(item, 0x00400009, "SPS" + number);
      Put(item, 0x00400007, "Chest CT");
      TSchProStepDatasetDBMap stepMap(db);
      querytest::InsertRow(db, stepMap, step);
    }
    archive = std::move(made);
  }
  return *archive;
}

// Range 0: STUDY level by Patient ID (four answers); 1: PATIENT level by
// Patient ID (one answer).
void BM_FindByPatientID(benchmark::State& state) {
  const bool studies = state.range(0) == 0;
  state.SetLabel(studies ? "STUDY by Patient ID" : "PATIENT by Patient ID");
  TDBInterface& db = Archive().DB();
  int p = 0;
  std::int64_t answers = 0;
  for (auto _ : state) {
    p = (p + 1) % kPatients;
    TDicomDataset built;
    Put(built, 0x00080052, studies ? "STUDY" : "PATIENT");
    Put(built, 0x00100020, "P" + std::to_string(p));
    for (std::uint32_t tag : {0x00100010u, 0x00100021u, 0x00100030u, 0x00100040u, 0x00101000u})
      PutEmpty(built, tag);
    if (studies) {
      for (std::uint32_t tag : {0x0020000Du, 0x00080020u, 0x00080050u, 0x00081030u, 0x00080061u})
        PutEmpty(built, tag);
    }
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    answers += finder.EachDicom(db, *keys, studies ? qrlStudy : qrlPatient, "ARCHIVE", {}, true, 16384,
                                [](TDicomDataset& response) {
                                  benchmark::DoNotOptimize(response);
                                  return true;
                                });
  }
  const std::int64_t expected = studies ? kStudiesPerPatient : 1;
  if (answers != expected * static_cast<std::int64_t>(state.iterations()))
    state.SkipWithError("unexpected answer count");
}
BENCHMARK(BM_FindByPatientID)->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

// Range 0: Patient ID with its issuer (one entry); 1: a name prefix (one
// entry); 2: no patient key (every entry).
void BM_WorklistFind(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const char* labels[] = {"Patient ID with issuer", "name prefix", "every entry"};
  state.SetLabel(labels[kind]);
  TDBInterface& db = Archive().DB();
  int w = 0;
  std::int64_t answers = 0;
  for (auto _ : state) {
    w = (w + 1) % kOrders;
    TDicomDataset built;
    PutEmpty(built, 0x00100010);
    PutEmpty(built, 0x00080050);
    PutEmpty(built, 0x00100020);
    TDicomDataset& item = PutItem(built, 0x00400100);
    PutEmpty(item, 0x00400009);
    if (kind == 0) {
      built.FindElement(0x00100020)->AddString("W" + std::to_string(w));
      Put(built, 0x00100021, "HOSP");
    } else if (kind == 1) {
      built.FindElement(0x00100010)->AddString("Ward" + std::to_string(w) + "^*");
    }
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBMWLFind finder;
    std::unique_ptr<TDatasetList> found = finder.FindDicom(db, *keys, {});
    answers += found ? found->GetCount() : 0;
    benchmark::DoNotOptimize(found);
  }
  const std::int64_t expected = kind == 2 ? kOrders : 1;
  if (answers != expected * static_cast<std::int64_t>(state.iterations()))
    state.SkipWithError("unexpected answer count");
}
BENCHMARK(BM_WorklistFind)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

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
