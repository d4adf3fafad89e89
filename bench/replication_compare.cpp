// The comparison of two large tables that differ in a few rows: two
// databases with the same N rows of ROLES (default 1,000,000), ten of them
// changed on the second, and the first server's comparison against the
// second over loopback. Prints the time, the requests sent (hash nodes,
// triple prefixes, row fetches) and the rows fetched. Run by
// bench/bench_replication; usage: replication_compare <folder/> [rows].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/DicomServerDB.h"
#include "db/LocalDatabase.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "replication/RepCommunication.h"

namespace {

// The name, user and replication flag are set before SetActive(true) opens the database, and the
// file has to exist by then. The caller owns the result and must keep it alive as long as an
// engine points to it.
std::unique_ptr<TDicomServerDB> OpenDatabase(const std::string& path) {
  TSqlConnection::CreateDatabase("", path, "SYSDBA", "");
  auto db = std::make_unique<TDicomServerDB>();
  db->SetDatabaseName(path);
  db->SetUserName("SYSDBA");
  db->SetReplicationEnabled(true);
  db->SetActive(true);
  return db;
}

// Builds one row without writing it. Columns 0 and 2 are addressed by position and take the id and
// the time stamp, so a change in the column order of ROLES must be followed here. CalcHash comes
// last, when the values are in place.
std::unique_ptr<TRepDataset> RoleRow(TCustomLocalDatabase& db, const std::string& id, const std::string& name,
                                     double stamp) {
  std::unique_ptr<TRepDataset> row = db.NewDataset("ROLES");
  row->GetItem(0).SetAsString(id);
  row->FindItem("name")->SetAsString(name);
  row->GetItem(2).SetAsDateTime(stamp);
  row->CalcHash();
  return row;
}

// Passes a whole batch to the database as one unit. The writes hold plain pointers, so the rows
// stay owned by the caller's vector and must live until WriteUnit returns. A failure ends the
// program with code 1.
void Write(TCustomLocalDatabase& db, std::vector<std::unique_ptr<TRepDataset>>& rows) {
  std::vector<TUnitWrite> writes;
  for (auto& row : rows) {
    TUnitWrite write;
    write.Table = "ROLES";
    write.Row = row.get();
    writes.push_back(write);
  }
  std::string errorText;
  if (!db.WriteUnit(writes, errorText)) {
    std::fprintf(stderr, "write failed: %s\n", errorText.c_str());
    std::exit(1);
  }
}

// Both engines use the same port and are told apart by their loopback addresses alone. The engine
// keeps a pointer to the database, and it is activated only after its address, database and peer
// are set.
TRepCommunication& Engine(TRepCommunication& engine, TCustomLocalDatabase& db, const char* address,
                          const char* peer) {
  engine.SetBindAddress(address);
  engine.SetPort("6698");
  engine.SetLocalDatabase(&db);
  engine.SetPeerAddresses({peer});
  engine.AddPeer(peer, "6698");
  engine.SetActive(true);
  return engine;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder/> [rows]\n", argv[0]);
    return 2;
  }
  // File names are appended directly, so the argument needs its trailing slash: "/tmp/x/" gives
  // "/tmp/x/a.fdb".
  const std::string folder = argv[1];
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  std::filesystem::create_directories(folder);
  CreateGlobalIDGenerator();
  auto a = OpenDatabase(folder + "a.fdb");
  auto b = OpenDatabase(folder + "b.fdb");
  // One stamp serves the whole fill, so that unchanged rows carry equal times on both sides.
  const double stamp = RowTimestampNow();
  const auto fillStart = std::chrono::steady_clock::now();
  std::vector<std::string> changed;
  constexpr int kBatch = 5000;
  // Each pass writes one unit per database, the last one possibly shorter: 12,000 rows give units
  // of 5000, 5000 and 2000.
  for (int first = 0; first < rows; first += kBatch) {
    std::vector<std::unique_ptr<TRepDataset>> onA;
    std::vector<std::unique_ptr<TRepDataset>> onB;
    for (int i = first; i < std::min(rows, first + kBatch); ++i) {
      const std::string id = a->NewHash();
      onA.push_back(RoleRow(*a, id, "role " + std::to_string(i), stamp));
      // Ten rows spread over the table are newer on B.
      const bool differs = i % (rows / 10 > 0 ? rows / 10 : 1) == 0 && changed.size() < 10;
      // With 1,000,000 rows the step is 100,000, so rows 0, 100,000 and so on up to 900,000 are
      // changed. With 25 rows the step is 2, and the limit of ten stops the choice after row 18.
      // Below ten rows the step is 1 and each row is changed.
      if (differs) changed.push_back(id);
      // Stamps count in days, so 5.0 / 86400.0 makes B's row five seconds newer. The id is the
      // same on both sides, which makes it a changed row and not an additional one.
      onB.push_back(RoleRow(*b, id, differs ? "changed " + std::to_string(i) : "role " + std::to_string(i),
                            differs ? stamp + 5.0 / 86400.0 : stamp));
    }
    Write(*a, onA);
    Write(*b, onB);
  }
  const double fillSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();

  // Declared after the databases, the engines are destroyed before them.
  TRepCommunication engineA;
  TRepCommunication engineB;
  Engine(engineB, *b, "127.0.0.3", "127.0.0.2");
  Engine(engineA, *a, "127.0.0.2", "127.0.0.3");
  if (engineA.PingAll() != 1) {
    std::fprintf(stderr, "B does not answer\n");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  engineA.CompareDatabases();
  const double compareSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The fetched rows arrive after the comparison; wait for them.
  int arrived = 0;
  for (int tries = 0; tries < 100 && arrived < static_cast<int>(changed.size()); ++tries) {
    // Each try counts afresh, otherwise a row found twice would be counted twice.
    arrived = 0;
    for (const std::string& id : changed) {
      TRepDataList list;
      a->GetDatasets("ROLES", {id}, list);
      // Names on A were all written as "role ...", so the prefix "changed" proves that B's row has
      // replaced the old one.
      if (list.GetCount() == 1 && list.GetItem(0).FindItem("name")->GetAsString().rfind("changed", 0) == 0)
        ++arrived;
    }
    // The pauses add up to at most 100 times 50 ms, about five seconds, and none of it enters the
    // comparison time.
    if (arrived < static_cast<int>(changed.size()))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("rows per table        %d\n", rows);
  std::printf("fill (both)           %.1f s\n", fillSeconds);
  std::printf("comparison            %.3f s\n", compareSeconds);
  std::printf("hash node requests    %lld (6400 bytes each)\n",
              static_cast<long long>(engineA.SentCount(TRepTCPServer::opHashNode)));
  std::printf("triple prefixes       %lld\n",
              static_cast<long long>(engineA.SentCount(TRepTCPServer::opRowTriples)));
  std::printf("row fetch requests    %lld\n",
              static_cast<long long>(engineA.SentCount(TRepTCPServer::opRows)));
  std::printf("changed rows arrived  %d of %zu\n", arrived, changed.size());
  // The engines stop before the databases they work on, and the databases close before their files
  // are removed.
  engineA.SetActive(false);
  engineB.SetActive(false);
  a->SetActive(false);
  b->SetActive(false);
  std::filesystem::remove_all(folder);
  return arrived == static_cast<int>(changed.size()) ? 0 : 1;
}
