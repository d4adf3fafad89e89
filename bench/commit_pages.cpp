// What a committed object costs the database with forced writes on (as the
// server creates its database), for bench/commit_pages, which runs this
// program once for the times and once under strace for the page writes.
//
// Two cases: objects of one existing series, and objects that each open a
// new patient, study and series. For each:
//   - "today": the storing path (TSaveDicomData) one object at a time, one
//     transaction per object, files included;
//   - "group N" (N = 1, 8, 32, 128): the rows the storing path writes for
//     an object (patient, patient-ID map, study, series and instance rows,
//     copied from the first object it stored) written through the access
//     object's unit of work, N objects per transaction.
// Each group run starts on a fresh database that already holds 2,000
// patients with 20,000 instances, so that the indices have the depth of a
// used archive. Around every timed run the program writes the lines
// "MARK begin <label>" and "MARK end <label>" to standard error (one write
// each, which the trace sees), and one line per run to standard output:
//   RESULT <label> <objects> <seconds>
// It also prints the relation and index numbers of the schema for naming
// the pages: "REL <id> <name>" and "IDX <relation id> <index id> <name>".
//
//   bench_commit_pages [objects per run, default 512]
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchArchive.h"
#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"

namespace {

constexpr const char* kUidRoot = "1.2.826.0.1.3680043.2.1125.78.";
constexpr int kBackgroundPatients = 2000;
constexpr int kBackgroundInstancesPerPatient = 10;
constexpr int kBackgroundGroup = 500;

void Mark(const std::string& what, const std::string& label) {
  const std::string line = "MARK " + what + " " + label + "\n";
  // One write, so that the trace shows the line whole.
  (void)!write(2, line.data(), line.size());
}

// A small CT object; `patient`, `study` and `series` pick its owners.
std::unique_ptr<TFileDicomDataset> MakeObject(const std::string& patient, const std::string& study,
                                              const std::string& series, const std::string& instance) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  auto text = [&](std::uint32_t tag, const std::string& value) {
    dataset->AddNewElement(tag)->AddString(value);
  };
  text(0x00080016, "1.2.840.10008.5.1.4.1.1.2");
  text(0x00080018, kUidRoot + std::string("3.") + instance);
  dataset->AddNewElement(0x00080020)->AddDateTime(46024.0);  // 2026-01-02
  text(0x00080060, "CT");
  text(0x00100010, "COMMIT^PAGES^" + patient);
  text(0x00100020, "CP" + patient);
  dataset->AddNewElement(0x00100030)->AddDateTime(25569.0);  // 1970-01-01
  text(0x00100040, "O");
  text(0x0020000D, kUidRoot + std::string("1.") + study);
  text(0x0020000E, kUidRoot + std::string("2.") + series);
  dataset->AddNewElement(0x00200013)->AddInteger(std::atoi(instance.c_str()));
  const std::vector<std::uint8_t> pixels(4096, 0x5A);
  dataset->AddNewElement(0x7FE00010)->AddFrame(pixels);
  return dataset;
}

// The rows the storing path wrote for one object, as a pattern for more.
struct TObjectRows {
  std::unique_ptr<TRepDataset> Patient;
  std::unique_ptr<TRepDataset> PatientId;
  std::unique_ptr<TRepDataset> Study;
  std::unique_ptr<TRepDataset> Series;
  std::unique_ptr<TRepDataset> Instance;
};

void ZeroCounts(TRepDataset& row) {
  for (const char* name : {"dcm201200", "dcm201202", "dcm201204", "dcm201206", "dcm201208", "dcm201209"}) {
    if (TRepDataItem* item = row.FindItem(name)) item->SetAsInteger(0);
  }
}

TObjectRows ReadObjectRows(TDBInterface& db) {
  TObjectRows rows;
  auto first = [&](const std::string& table, const std::string& sql) {
    auto ids = db.OpenSQL(sql, {}, 1);
    if (ids->GetCount() == 0) throw std::runtime_error("no row in " + table);
    return db.GetDatasetByID(table, ids->GetItem(0).GetItem(0).GetAsString());
  };
  rows.Patient = first("PATIENTS", "select id from patients");
  rows.PatientId = first("PATIENTIDMAP", "select id from patientidmap");
  rows.Study = first("STUDY", "select id from study");
  rows.Series = first("DICOMSERIES", "select id from dicomseries");
  rows.Instance = first("DICOMINSTAN", "select id from dicominstan");
  return rows;
}

// Makes rows of new objects from the pattern, with their own IDs and UIDs.
class TRowMaker {
 public:
  TRowMaker(TDBInterface& db, const TObjectRows& pattern) : db_(db), pattern_(pattern) {}

  // Adds patient, map, study and series rows of a new patient; answers the
  // series UID.
  std::string AddOwners(TWriteUnit& unit, const std::string& key) {
    const std::string patientId = db_.NewRowID();
    TRepDataset& patient = unit.Insert("Patients", pattern_.Patient->Clone());
    patient.GetItem(0).SetAsString(patientId);
    patient.FindItem("dcm100020")->SetAsString("CP" + key);
    ZeroCounts(patient);
    TRepDataset& map = unit.Insert("PatientIDMap", pattern_.PatientId->Clone());
    map.GetItem(0).Clear();
    map.FindItem("serverpatid")->SetAsString(patientId);
    map.FindItem("dicomhl7patientid")->SetAsString("CP" + key);
    const std::string studyUid = kUidRoot + std::string("1.9.") + key;
    TRepDataset& study = unit.Insert("Study", pattern_.Study->Clone());
    study.GetItem(0).Clear();
    study.FindItem("serverpatid")->SetAsString(patientId);
    study.FindItem("dcm20000d")->SetAsString(studyUid);
    ZeroCounts(study);
    const std::string seriesUid = kUidRoot + std::string("2.9.") + key;
    TRepDataset& series = unit.Insert("DicomSeries", pattern_.Series->Clone());
    series.GetItem(0).Clear();
    series.FindItem("dcm20000d")->SetAsString(studyUid);
    series.FindItem("dcm20000e")->SetAsString(seriesUid);
    ZeroCounts(series);
    return seriesUid;
  }

  void AddInstance(TWriteUnit& unit, const std::string& seriesUid, const std::string& key) {
    const std::string sopUid = kUidRoot + std::string("3.9.") + key;
    TRepDataset& instance = unit.Insert("DicomInstan", pattern_.Instance->Clone());
    instance.GetItem(0).Clear();
    instance.FindItem("dcm20000e")->SetAsString(seriesUid);
    instance.FindItem("dcm080018")->SetAsString(sopUid);
    instance.GetItem(3).SetAsString(sopUid + ".dcm");
  }

 private:
  TDBInterface& db_;
  const TObjectRows& pattern_;
};

void Commit(TWriteUnit& unit) {
  if (!unit.Commit()) throw std::runtime_error("a unit was not committed");
}

void Result(const std::string& label, int objects, std::chrono::steady_clock::duration took) {
  std::printf("RESULT %s %d %.6f\n", label.c_str(), objects, std::chrono::duration<double>(took).count());
  std::fflush(stdout);
}

void PrintSchemaNumbers(TDBInterface& db) {
  auto relations =
      db.OpenSQL("select rdb$relation_id, trim(rdb$relation_name) from rdb$relations", {}, 100000);
  for (int i = 0; i < relations->GetCount(); ++i) {
    std::printf("REL %s %s\n", relations->GetItem(i).GetItem(0).GetAsString().c_str(),
                relations->GetItem(i).GetItem(1).GetAsString().c_str());
  }
  auto indices = db.OpenSQL(
      "select r.rdb$relation_id, i.rdb$index_id, trim(i.rdb$index_name) from rdb$indices i "
      "join rdb$relations r on r.rdb$relation_name = i.rdb$relation_name",
      {}, 100000);
  for (int i = 0; i < indices->GetCount(); ++i) {
    std::printf("IDX %s %s %s\n", indices->GetItem(i).GetItem(0).GetAsString().c_str(),
                indices->GetItem(i).GetItem(1).GetAsString().c_str(),
                indices->GetItem(i).GetItem(2).GetAsString().c_str());
  }
  std::fflush(stdout);
}

// Today's storing path, one object per transaction; answers the pattern
// rows of the first object.
TObjectRows RunToday(const std::string& folder, bool newStudies, int objects) {
  TBenchArchive archive(folder);
  const auto store = [&](int n) {
    const std::string key = std::to_string(n);
    auto object = newStudies ? MakeObject(key, key, key, key) : MakeObject("0", "0", "0", key);
    TSaveDicomData save(archive.DB(), archive.Controler(), {.storeFileHash = true});
    TMemoryStream file;
    object->SaveFileToStreamAs(file, "1.2.840.10008.5.1.4.1.1.2",
                               object->FindElement(0x00080018)->GetString(0), TExplicitVRLittleEndian);
    file.SetPosition(0);
    const TStoreResult result = save.SaveDicomFileData(file, "BENCH");
    if (!result.Stored())
      throw std::runtime_error("an object was not stored: " + std::string(StoreOutcomeText(result.outcome)));
  };
  store(0);
  TObjectRows pattern = ReadObjectRows(archive.DB());
  for (int n = 1; n <= 8; ++n) store(n);
  const std::string label = std::string(newStudies ? "new-study" : "existing-series") + "/today";
  Mark("begin", label);
  const auto start = std::chrono::steady_clock::now();
  for (int n = 9; n < 9 + objects; ++n) store(n);
  const auto took = std::chrono::steady_clock::now() - start;
  Mark("end", label);
  Result(label, objects, took);
  return pattern;
}

void RunGroups(const std::string& folder, const TObjectRows& pattern, bool newStudies, int perUnit,
               int objects, bool printNumbers) {
  TBenchArchive archive(folder);
  TDBInterface& db = archive.DB();
  TRowMaker maker(db, pattern);
  for (int p = 0; p < kBackgroundPatients; p += kBackgroundGroup) {
    TWriteUnit unit = db.WriteUnit();
    for (int q = p; q < p + kBackgroundGroup; ++q) {
      const std::string seriesUid = maker.AddOwners(unit, "b" + std::to_string(q));
      for (int i = 0; i < kBackgroundInstancesPerPatient; ++i)
        maker.AddInstance(unit, seriesUid, "b" + std::to_string(q) + "." + std::to_string(i));
    }
    Commit(unit);
  }
  if (printNumbers) PrintSchemaNumbers(db);
  std::string seriesUid;
  if (!newStudies) {
    TWriteUnit unit = db.WriteUnit();
    seriesUid = maker.AddOwners(unit, "s");
    Commit(unit);
  }
  int next = 0;
  const auto group = [&] {
    TWriteUnit unit = db.WriteUnit();
    for (int i = 0; i < perUnit; ++i) {
      const std::string key = std::to_string(next++);
      maker.AddInstance(unit, newStudies ? maker.AddOwners(unit, key) : seriesUid, key);
    }
    Commit(unit);
  };
  group();  // warms the caches and statements
  const std::string label =
      std::string(newStudies ? "new-study" : "existing-series") + "/group" + std::to_string(perUnit);
  const int groups = std::max(1, objects / perUnit);
  Mark("begin", label);
  const auto start = std::chrono::steady_clock::now();
  for (int g = 0; g < groups; ++g) group();
  const auto took = std::chrono::steady_clock::now() - start;
  Mark("end", label);
  Result(label, groups * perUnit, took);
}

}  // namespace

int main(int argc, char** argv) {
  const int objects = argc > 1 ? std::atoi(argv[1]) : 512;
  if (objects <= 0) {
    std::fprintf(stderr, "usage: bench_commit_pages [objects per run]\n");
    return 2;
  }
  try {
    char pattern[] = "/tmp/commit-pages-XXXXXX";
    const std::string folder = std::string(mkdtemp(pattern)) + "/";
    CreateGlobalLog();
    if (const char* log = getenv("COMMIT_PAGES_LOG")) {
      GlobalLog().SetLogType(ltFile);
      GlobalLog().SetFileName(log);
      GlobalLog().SetActive(true);
    }
    CreateGlobalSettings("");
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    bool printNumbers = true;
    for (bool newStudies : {false, true}) {
      const std::string kind = newStudies ? "new" : "old";
      const TObjectRows rows = RunToday(folder + kind + "-today/", newStudies, objects);
      for (int perUnit : {1, 8, 32, 128}) {
        RunGroups(folder + kind + "-" + std::to_string(perUnit) + "/", rows, newStudies, perUnit, objects,
                  printNumbers);
        printNumbers = false;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_commit_pages: %s\n", e.what());
    return 1;
  }
  return 0;
}
