#include <algorithm>

#include "db/LocalDatabase.h"
#include "db/detail/PairLease.h"
#include "db/detail/TableStatements.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"

using archive::detail::TPairLease;

// ------------------------------------------------------------- hash trees

namespace {

constexpr const char* kHashTreesName = "hashtrees";
// Rows per page of a tree build.
constexpr std::int64_t kBuildPageSize = 1000000;

using platform::UpperAscii;

// A stored ID or HASH in its 20-byte form; false unless it is exactly 40
// hexadecimal digits.
bool DecodeRowDigest(std::string_view text, THashDigest& digest) {
  return text.size() == 40 && DecodeHashDigest(text, digest);
}

// The byte that two hexadecimal digits stand for, or -1.
int HexPair(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Levels made in advance below the root so that a leaf holds about 512
// rows: 1 up to 512 × 256 rows, 2 up to 512 × 256², and so on. Counted in
// whole numbers, because the logarithm of an exact boundary such as
// 131,072 rows may round above the whole number it equals.
int TreeOrder(std::int64_t rows) {
  int order = 1;
  for (std::int64_t capacity = std::int64_t{512} * 256; rows > capacity; capacity *= 256) ++order;
  return order;
}

}  // namespace

TDBHashTree* TCustomLocalDatabase::FindTree(std::string_view table) const {
  const std::string upper = UpperAscii(table);
  for (const auto& tree : hashTrees_) {
    if (tree->TableName() == upper) return tree.get();
  }
  return nullptr;
}

TDBHashTree* TCustomLocalDatabase::FindHashTree(std::string_view table) const {
  TActiveScope scope(*this);
  if (!scope.Active()) return nullptr;
  return FindTree(table);
}

int TCustomLocalDatabase::HashTreeAdd(const std::string& table, const std::string& id,
                                      const std::string& hash) {
  TDBHashTree* tree = FindTree(table);
  if (tree == nullptr) return 0;
  THashDigest idDigest;
  THashDigest hashDigest;
  if (!DecodeRowDigest(id, idDigest) || !DecodeRowDigest(hash, hashDigest)) {
    Log(etWarning, "[LocalDatabase] A row of table " + table +
                       " stays out of its hash tree: its ID or HASH is " +
                       "not 40 hexadecimal digits. ID: " + id);
    return 0;
  }
  return tree->AddDigest(idDigest, hashDigest);
}

void TCustomLocalDatabase::HashTreeRemove(const std::string& table, const std::string& id,
                                          const std::string& hash) {
  TDBHashTree* tree = FindTree(table);
  THashDigest idDigest;
  THashDigest hashDigest;
  // A row that could not be placed was never added.
  if (tree == nullptr || !DecodeRowDigest(id, idDigest) || !DecodeRowDigest(hash, hashDigest)) return;
  tree->RemoveDigest(idDigest, hashDigest);
}

void TCustomLocalDatabase::LoadOrBuildHashTrees() {
  if (LoadHashTrees()) {
    Log(etInfo,
        "[LocalDatabase] Loaded the saved hash trees of " + std::to_string(hashTrees_.size()) + " tables.");
    return;
  }
  // Trees read from a damaged copy are gone, so each table gets exactly one.
  hashTrees_.clear();
  BuildHashTrees();
  Log(etInfo, "[LocalDatabase] Built the hash trees of " + std::to_string(hashTrees_.size()) + " tables.");
}

bool TCustomLocalDatabase::LoadHashTrees() {
  hashTrees_.clear();
  // A saved copy serves one start only: it is marked used in the same
  // transaction that reads it, so a start after a crash builds the trees
  // from the tables instead of trusting a copy older than the data. The
  // pair is not marked done; the pool closes it.
  TPairLease lease(pool_);
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  std::vector<std::unique_ptr<TDBHashTree>> trees;
  bool rowFound = false;
  bool valid = false;
  try {
    transaction.Start();
    query.SetSQL("select * from SYS_LOCAL_STORAGE where name = 'hashtrees'");
    query.Open();
    if (!query.Eof()) {
      rowFound = true;
      if (query.FieldByName("datavalid").AsString() == "t") {
        valid = true;
        TMemoryStream stream(query.FieldByName("data").AsBlob());
        while (stream.GetPosition() < stream.GetSize()) {
          auto tree = std::make_unique<TDBHashTree>(0);
          const std::int64_t start = stream.GetPosition();
          tree->Load(stream);
          // A stream of another version is read no further than its version
          // word; nothing after it can be placed.
          if (stream.GetPosition() - start <= 4)
            throw EHashTreeException("Unknown hash tree stream version.");
          trees.push_back(std::move(tree));
        }
      }
    }
    query.Close();
  } catch (const std::exception& e) {
    query.Close();
    if (valid) {
      Log(etWarning,
          std::string("[LocalDatabase] The saved hash trees are damaged; they are built from the tables. "
                      "Message: ") +
              e.what());
    }
    trees.clear();
    valid = false;
  }

  // Every table of the structure must have exactly one tree; a copy saved
  // before the tables changed is not used.
  std::vector<std::unique_ptr<TDBHashTree>> ordered;
  if (valid) {
    for (int i = 0; i < structure_.GetCount(); ++i) {
      const std::string name = UpperAscii(structure_.GetTable(i).Name());
      auto it = std::find_if(trees.begin(), trees.end(), [&](const std::unique_ptr<TDBHashTree>& tree) {
        return tree && tree->TableName() == name;
      });
      if (it == trees.end()) break;
      ordered.push_back(std::move(*it));
    }
    if (ordered.size() != trees.size() || static_cast<int>(ordered.size()) != structure_.GetCount()) {
      Log(etWarning,
          "[LocalDatabase] The saved hash trees do not match the tables; they are built from the tables.");
      ordered.clear();
      valid = false;
    }
  }

  try {
    if (transaction.InTransaction()) {
      if (rowFound) {
        query.SetSQL(std::string("update SYS_LOCAL_STORAGE set datavalid = 'f' where name = '") +
                     kHashTreesName + "'");
        query.ExecSQL();
      }
      transaction.Commit();
    }
  } catch (const std::exception& e) {
    // Trees that could not be marked used must not be trusted either: the
    // copy would be loaded again after a crash.
    transaction.RollbackQuietly();
    if (valid) {
      Log(etWarning,
          std::string("[LocalDatabase] The saved hash trees could not be marked used; they are built "
                      "from the tables. Message: ") +
              e.what());
    }
    return false;
  }
  if (!valid) return false;
  hashTrees_ = std::move(ordered);
  return true;
}

void TCustomLocalDatabase::BuildHashTrees() {
  TPairLease lease(pool_);
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  for (int i = 0; i < structure_.GetCount(); ++i) {
    const TDBTableStructure& table = structure_.GetTable(i);
    std::int64_t rows = 0;
    query.SetSQL(StatementsOf(table).Count);
    transaction.Start();
    query.Open();
    if (!query.Eof()) rows = query.Field(0).AsInt64();
    query.Close();
    transaction.Commit();

    auto tree = std::make_unique<TDBHashTree>(TreeOrder(rows));
    tree->SetTableName(UpperAscii(table.Name()));
    // Only ID and HASH are read, in pages ordered by ID so that no row is
    // read twice or missed between pages; each page starts after the last
    // ID of the one before, so no page walks over the rows already read.
    // The order is an expression so that the database sorts the rows it
    // reads in storage order: walking the key index fetches them one by one
    // from all over the table, several times slower.
    const std::string firstPage = "Select ID, Hash from " + table.Name() + " order by ID || '' rows :1";
    const std::string nextPage =
        "Select ID, Hash from " + table.Name() + " where ID > :0 order by ID || '' rows :1";
    std::int64_t skipped = 0;
    std::string firstSkipped;
    std::string lastID;
    for (std::int64_t page = 0;; ++page) {
      query.SetSQL(page == 0 ? firstPage : nextPage);
      transaction.Start();
      if (page > 0) query.Param(0).SetString(lastID);
      query.Param(page == 0 ? 0 : 1).SetInt64(kBuildPageSize);
      std::int64_t read = 0;
      THashDigest id;
      THashDigest hash;
      for (query.Open(); !query.Eof(); query.Next()) {
        ++read;
        std::string idText = query.Field(0).AsString();
        if (DecodeRowDigest(idText, id) && DecodeRowDigest(query.Field(1).AsString(), hash)) {
          tree->AddDigest(id, hash);
        } else if (skipped++ == 0) {
          firstSkipped = idText;
        }
        lastID = std::move(idText);
      }
      query.Close();
      transaction.Commit();
      if (read < kBuildPageSize) break;
    }
    if (skipped > 0) {
      Log(etWarning,
          "[LocalDatabase] " + std::to_string(skipped) + " rows of table " + table.Name() +
              " stay out of its hash tree: their ID or HASH is not 40 hexadecimal digits. First ID: " +
              firstSkipped);
    }
    hashTrees_.push_back(std::move(tree));
  }
  lease.Done();
}

void TCustomLocalDatabase::SaveHashTrees() {
  // The streams are bytes (20-byte hashes among them), so they go into the
  // binary column as they are.
  TMemoryStream stream;
  for (const auto& tree : hashTrees_) tree->Save(stream);
  TPairLease lease(pool_);
  TSqlQuery& query = lease.Query();
  query.SetSQL(
      "update or insert into SYS_LOCAL_STORAGE (name, lastupdate, datavalid, data) "
      "values ('hashtrees', :0, 't', :1) matching(name)");
  lease.Transaction().Start();
  query.Param(0).SetDateTime(platform::NowUtcDayCount());
  query.Param(1).SetBlob(stream.View());
  query.ExecSQL();
  lease.Transaction().Commit();
}

void TCustomLocalDatabase::SplitLeaf(const std::string& tableName, const std::string& id) {
  TDBHashTree* tree = FindTree(tableName);
  const TDBTableStructure* table = FindTable(tableName);
  if (tree == nullptr || table == nullptr) return;

  // The pair comes first: writes holding the split lock shared only need to
  // commit, while waiting for a pair under the exclusive hold could wait
  // for writes that wait for the lock.
  TPairLease lease(pool_);
  std::unique_lock splitHold(splitLock_);
  THashTree::TLockedRoot root = tree->LockRoot();
  THashNode* node = root.Get();
  std::string prefix;
  std::string_view rest = id;
  while (!node->IsLeaf()) {
    const int index = rest.size() >= 2 ? HexPair(rest.substr(0, 2)) : -1;
    if (index < 0) {  // an ID that was never placed in the tree
      lease.Done();
      return;
    }
    prefix += rest.substr(0, 2);
    rest.remove_prefix(2);
    node = node->GetChild(index);
  }
  if (node->Count() < kLeafSplitCount) {  // split already
    lease.Done();
    return;
  }
  node->Split();

  // Read committed row versions without waiting: a write whose statement
  // ran but whose tree change waits for this split must not be waited for.
  TSqlQuery& query = lease.Query();
  TSqlTransaction& transaction = lease.Transaction();
  const std::vector<std::string> params = transaction.Params();
  transaction.SetParams({"isc_tpb_read_committed", "isc_tpb_rec_version", "isc_tpb_read"});
  try {
    query.SetSQL(StatementsOf(*table).Triples);
    transaction.Start();
    query.Param(0).SetString(prefix);
    const auto depth = static_cast<std::size_t>(node->Depth());
    THashDigest rowId;
    THashDigest rowHash;
    for (query.Open(); !query.Eof(); query.Next()) {
      if (!DecodeRowDigest(query.Field(0).AsString(), rowId) ||
          !DecodeRowDigest(query.Field(1).AsString(), rowHash)) {
        continue;  // never placed in the tree
      }
      node->GetChild(rowId[depth])->Add(rowId, rowHash);
    }
    query.Close();
    if (!node->CheckChildHashes()) throw ELocalDBException("Error while add hash tree childs.");
    transaction.Commit();
    transaction.SetParams(params);
    lease.Done();
  } catch (...) {
    query.Close();
    transaction.RollbackQuietly();
    throw;
  }
}
