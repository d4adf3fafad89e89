// The filler of bench/bench_find (the script times the server's C-FIND with
// DCMTK's findscu against another archive holding the same files).
//
//   bench_find fill <database file> <storage folder> <folder>
//       stores every *.dcm file below the folder through the storing path
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"

namespace {

// Walks the tree depth first and appends to `files`, so the matches of all levels gather in the
// caller's vector, in the unsorted order readdir gives. A folder that cannot be opened adds
// nothing. The suffix is matched case-sensitively and needs a character before it: "a.dcm" is
// taken, ".dcm" and "a.DCM" are not.
void ListFiles(const std::string& folder, std::vector<std::string>& files) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // Following these two entries would walk the same folder again or climb to its parent, without
    // end.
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
  // Only a path that does not exist yet gets a new database; a second fill adds to the one already
  // there.
  if (stat(database.c_str(), &st) != 0) TSqlConnection::CreateDatabase("", database, "SYSDBA", "");
  auto db = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db->SetDatabaseName(database);
  db->SetUserName("SYSDBA");
  db->SetLog(&GlobalLog());
  db->SetConnected(true);
  return db;
}

int Fill(const std::string& database, std::string storage, const std::string& folder) {
  std::unique_ptr<TDBInterface> db = Connect(database);
  // The base path and the path list entry below are both built from this string, so the slash is
  // settled once: "/data/st" becomes "/data/st/".
  if (storage.back() != '/') storage += '/';
  TStorageControler controler;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(storage);
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + storage);
  controler.AddFileStore(std::move(store));

  std::vector<std::string> files;
  ListFiles(folder, files);
  // The clock starts after connecting and listing, so only opening, storing and closing the files
  // is timed.
  const auto start = std::chrono::steady_clock::now();
  std::size_t stored = 0;
  for (const std::string& file : files) {
    // Each file gets its own saver and stream. A file that is refused is reported and the loop
    // goes on, while an exception leaves Fill and ends the run in main.
    TSaveDicomData save(*db, controler);
    TFileStream stream(file, TFileMode::OpenRead);
    const TStoreResult result = save.SaveDicomFileData(stream, "BENCH");
    if (result.Stored()) {
      ++stored;
    } else {
      std::cerr << file << ": " << StoreOutcomeText(result.outcome) << "\n";
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("stored %zu of %zu objects in %.1f s\n", stored, files.size(), seconds);
  db->SetConnected(false);
  // An empty folder counts as success: 0 of 0 stored gives 0.
  return stored == files.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command != "fill" || argc != 5) {
    std::cerr << "usage: bench_find fill <database> <storage folder> <folder>\n";
    return 2;
  }
  // The log must exist before Fill, since Connect hands its address to the database object.
  CreateGlobalLog();
  CreateGlobalSettings("");
  CreateGlobalIDGenerator();
  CreateDicomRegistries();
  // Stays 2 when Fill throws, which keeps an aborted run apart from one that finished with some
  // files not stored (1).
  int result = 2;
  try {
    result = Fill(argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "bench_find: " << e.what() << "\n";
  }
  DestroyDicomRegistries();
  DestroyGlobalLog();
  return result;
}
