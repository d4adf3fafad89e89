// Stores the Part 10 files of a folder through the storing path into an
// embedded database and a storage folder:
//   store_files DATABASE STORAGE INPUT [--compress] [--accept-duplicates]
// The database file is made when missing. Files are taken in name order;
// each SOP Instance UID is printed on standard output (and flushed) once
// its call stored the object, each file's outcome text on standard error.
// Exit status 0 when every file was stored or was already there (stored
// alike or refused as a duplicate), 1 otherwise, 2 for a usage or set-up
// failure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: store_files DATABASE STORAGE INPUT [--compress] [--accept-duplicates]\n");
    return 2;
  }
  const std::string database = argv[1];
  std::string storage = argv[2];
  if (storage.back() != '/') storage += '/';
  const std::string input = argv[3];
  bool compress = false;
  bool acceptDuplicates = false;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--compress") {
      compress = true;
    } else if (arg == "--accept-duplicates") {
      acceptDuplicates = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  try {
    CreateGlobalLog();
    CreateGlobalSettings("");
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    if (!std::filesystem::exists(database)) TSqlConnection::CreateDatabase("", database, "SYSDBA", "");
    TDBInterface db([](std::unique_ptr<TCustomLocalDatabase> local) {
      return std::make_unique<TReplicationDB>(std::move(local));
    });
    db.SetDatabaseName(database);
    db.SetUserName("SYSDBA");
    db.SetLog(&GlobalLog());
    db.SetConnected(true);

    TStorageControler controler;
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(storage);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + storage);
    controler.AddFileStore(std::move(store));

    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(input)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    // As the server does: what killed runs left is filed first, then the
    // rows of answered objects follow their answers.
    TSaveDicomData(db, controler).RecoverAtStart();
    db.StartDeferredCommits(TDeferredCommitSettings());
    bool allStored = true;
    for (const std::string& file : files) {
      TSaveDicomData save(
          db, controler, {.acceptDuplicates = acceptDuplicates, .compress = compress, .storeFileHash = true});
      TFileStream stream(file, TFileMode::OpenRead);
      const TStoreResult result = save.SaveDicomFileData(stream, "STOREFILES");
      if (result.Stored()) {
        std::printf("%s\n", save.SOPInstanceUID().c_str());
        std::fflush(stdout);
      } else if (result.outcome != TStoreOutcome::kDuplicate) {
        allStored = false;
      }
      const std::string text(StoreOutcomeText(result.outcome));
      std::fprintf(stderr, "%s %s\n", file.c_str(), text.c_str());
    }
    if (db.StopDeferredCommits(std::chrono::seconds(5)) != 0) allStored = false;
    db.SetConnected(false);
    return allStored ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_files: %s\n", e.what());
    return 2;
  }
}
