#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "db/DBInterface.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"

/// Creates the database file `path` as the server creates its own (forced
/// writes on) and answers an access object connected to it through the
/// real replication front.
inline std::unique_ptr<TDBInterface> CreateBenchDatabase(const std::string& path) {
  TSqlConnection::CreateDatabase("", path, "SYSDBA", "");
  auto db = std::make_unique<TDBInterface>([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db->SetDatabaseName(path);
  db->SetUserName("SYSDBA");
  db->SetConnected(true);
  return db;
}

/// A database made as the server makes its own (forced writes on), behind
/// the real replication front, and a file store with path ID 0001, in a
/// folder of their own that goes with them. For the benchmarks of the
/// storing path; the process singletons must exist.
class TBenchArchive {
 public:
  /// `folder` ends in "/" and is created; the database is bench.fdb in it
  /// and the store its folder "archive/".
  explicit TBenchArchive(std::string folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    db_ = CreateBenchDatabase(folder_ + "bench.fdb");
    controler_.AddFileStore(MakeStore("archive/"));
  }
  ~TBenchArchive() {
    db_->SetConnected(false);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TBenchArchive(const TBenchArchive&) = delete;
  TBenchArchive& operator=(const TBenchArchive&) = delete;

  /// A store with path ID 0001 over the folder `name` below the archive's.
  std::unique_ptr<TDiskFileStore> MakeStore(const std::string& name) {
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(folder_ + name);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + folder_ + name);
    return store;
  }

  TDBInterface& DB() { return *db_; }
  TStorageControler& Controler() { return controler_; }

 private:
  std::string folder_;
  std::unique_ptr<TDBInterface> db_;
  TStorageControler controler_;
};
