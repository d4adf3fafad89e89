// The archive's C-FIND path, for bench/bench_find (the script times it with
// DCMTK's findscu against another archive holding the same files).
//
//   bench_find fill <database file> <folder>   rows of every *.dcm file below the folder
//   bench_find serve <database file> <port>    answers C-FIND as AE "BENCH" until stdin ends
//
// Rows are written as the storing path writes them: the four archive rows
// through the dataset map and the access object, the patient found by its
// identities. Queries read no files.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/DBInterface.h"
#include "archive/DatasetDBMap.h"
#include "archive/DicomDBQuery.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"

namespace {

void ListFiles(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, files);
    } else if (name.size() > 4 && name.substr(name.size() - 4) == ".dcm") {
      files.push_back(path);
    }
  }
  closedir(dir);
}

std::unique_ptr<TDBInterface> Connect(const std::string& database) {
  struct stat st {};
  if (stat(database.c_str(), &st) != 0) TSqlConnection::CreateDatabase("", database, "SYSDBA", "");
  CreateGlobalIDGenerator();
  auto db = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db->SetDatabaseName(database);
  db->SetUserName("SYSDBA");
  db->SetSecureCommitCount(1);
  db->SetConnected(true);
  return db;
}

std::string First(TDicomDataset& ds, std::uint32_t tag) {
  TDataElement* element = ds.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
}

bool StoreRows(TDBInterface& db, TDicomDataset& ds) {
  ConvertDatasetToUTF8(ds);
  TPacsDatasetDBMap map(db);
  if (!map.FillFromDataset(ds)) {
    std::cerr << map.ErrorText() << "\n";
    return false;
  }
  map.ClearRelatedCounts();
  TArrayOfPatientID ids;
  GetPatientIDs(ds, ids);
  const std::string studyUid = First(ds, 0x0020000D), seriesUid = First(ds, 0x0020000E);
  std::string serverPatId;
  db.FindServerPatID(serverPatId, ids, true);
  if (serverPatId.empty()) {
    if (!db.InsertDataset("patients", map.PatientRow())) return false;
    serverPatId = map.PatientRow().GetItem(0).GetAsString();
    db.AddPatientIDs(serverPatId, ids);
  }
  if (!db.StudyExists(serverPatId, studyUid)) {
    map.StudyRow().FindItem("serverpatid")->SetAsString(serverPatId);
    if (!db.InsertDataset("study", map.StudyRow())) return false;
  }
  if (!db.SeriesExists(studyUid, seriesUid)) {
    map.SeriesRow().FindItem("urlpath")->SetAsString("bench\\" + seriesUid + "\\");
    if (!db.InsertDataset("dicomseries", map.SeriesRow())) return false;
  }
  map.InstanceRow().FindItem("filename")->SetAsString(First(ds, 0x00080018) + ".dcm");
  return db.InsertDataset("dicominstan", map.InstanceRow());
}

int Fill(const std::string& database, const std::string& folder) {
  std::unique_ptr<TDBInterface> db = Connect(database);
  std::vector<std::string> files;
  ListFiles(folder, files);
  const auto start = std::chrono::steady_clock::now();
  int stored = 0;
  for (const std::string& file : files) {
    TMemoryStream stream;
    stream.LoadFromFile(file);
    TFileDicomDataset ds;
    ds.LoadFileFromStream(stream);
    if (StoreRows(*db, ds)) ++stored;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stored %d of %zu objects in %.1f s\n", stored, files.size(), seconds);
  db->SetConnected(false);
  return stored == static_cast<int>(files.size()) ? 0 : 1;
}

TQRLevel LevelOf(TDicomDataset& query) {
  const std::string word = First(query, 0x00080052);
  if (word == "PATIENT") return qrlPatient;
  if (word == "SERIES") return qrlSeries;
  if (word == "IMAGE") return qrlObjectInstance;
  return qrlStudy;
}

int Serve(const std::string& database, const std::string& port) {
  std::unique_ptr<TDBInterface> db = Connect(database);
  TDicomServer server;
  server.SetBindAddress("127.0.0.1");
  server.SetPort(port);
  server.SetAETitle("BENCH");
  server.SetOnQueryRetrieve([&db](TDicomThrd& sender, TDicomDataset& query) {
    TDicomDBQuery finder;
    std::unique_ptr<TDatasetList> found =
        finder.FindDicom(*db, query, LevelOf(query), "BENCH", {}, true, 16384);
    return sender.SendFindPending(*found) ? DSSuccess : DSFailureUnableToProcess;
  });
  if (!server.Start()) {
    std::cerr << "listener did not start\n";
    return 1;
  }
  std::printf("listening on %d\n", server.GetListenPort());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  db->SetConnected(false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_find fill <database> <folder> | serve <database> <port>\n";
    return 2;
  }
  CreateGlobalLog();
  CreateDicomRegistries();
  const std::string command = argv[1];
  int result = 2;
  if (command == "fill") result = Fill(argv[2], argv[3]);
  if (command == "serve") result = Serve(argv[2], argv[3]);
  DestroyDicomRegistries();
  DestroyGlobalLog();
  return result;
}
