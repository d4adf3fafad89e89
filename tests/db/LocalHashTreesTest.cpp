// The local database's table hash trees with replication on: tree sizes,
// the copy kept between runs, leaf splits, rows that cannot be placed, and
// upkeep under concurrent writes, always against a fresh build.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/DicomServerDB.h"
#include "platform/SqlConnection.h"
#include "platform/Stream.h"
#include "support/db/SchemaFixture.h"

using schematest::QueryValue;

namespace {

// Rows of random 40-digit IDs (starting with `prefix`) and hashes, written
// by the database itself.
std::string FillStatement(const std::string& table, int rows, const std::string& prefix = "") {
  const std::string uuid = "upper(replace(uuid_to_char(gen_uuid()), '-', ''))";
  // A UUID without its dashes has 32 digits, so eight zeros bring it to 40. With the prefix "AB",
  // 40 - 2 - 8 = 30 digits are taken, and 2 + 30 + 8 is 40 again. The prefix may have 32 digits at
  // most, because the subtraction is unsigned.
  const std::string id = prefix.empty() ? uuid + " || '00000000'"
                                        : "'" + prefix + "' || substring(" + uuid + " from 1 for " +
                                              std::to_string(40 - prefix.size() - 8) + ") || '00000000'";
  // The rows go in by plain SQL, past TDicomServerDB, so a tree counts them only if it is built
  // afterwards. The tests therefore run this before Open().
  return "execute block as declare i integer = 0; begin while (i < " + std::to_string(rows) +
         ") do begin insert into " + table + " (ID, HASH, LASTUPDATE) values (" + id + ", " + uuid +
         " || 'ABCDEF01', current_timestamp); i = i + 1; end end";
}

// The bytes that Save() writes, so that two states of a tree compare with ==. Trees that may be
// split differently are compared with ExpectSameRows instead.
std::string Stream(const TDBHashTree& tree) {
  TMemoryStream stream;
  tree.Save(stream);
  return std::string(stream.View());
}

// The nodes that both trees have agree in hash and count; a leaf on one
// side and an inner node on the other hold the same rows.
void ExpectSameRows(const THashNode& a, const THashNode& b, const std::string& path) {
  // A mismatch ends this call before the children are visited, so the reported path names the
  // topmost node that differs.
  ASSERT_EQ(a.Count(), b.Count()) << "path " << path;
  ASSERT_EQ(a.Hash(), b.Hash()) << "path " << path;
  if (a.IsLeaf() || b.IsLeaf()) return;
  for (int i = 0; i < THashNode::kChildCount; ++i) {
    // Two hexadecimal digits and the terminating zero. The path grows like the start of a row's
    // ID: child 0xAB and then its child 0x01 give "AB01".
    char digits[3];
    std::snprintf(digits, sizeof(digits), "%02X", i);
    ExpectSameRows(*a.GetChild(i), *b.GetChild(i), path + digits);
  }
}

// Levels below the root down to the first leaf along child 0.
int Order(const THashNode& root) {
  // A root whose children are leaves gives 1, a root that is itself a leaf gives 0. Only the
  // branch of child 0 is measured, so the result speaks for the whole tree only while no single
  // leaf has been split further.
  int order = 0;
  for (const THashNode* node = &root; !node->IsLeaf(); node = node->GetChild(0)) ++order;
  return order;
}

// Each test has one database file and one log, shared by every database object it opens. Log lines
// therefore add up over reopenings, and tests that count them must allow for earlier starts.
class LocalHashTreesTest : public ::testing::Test {
 protected:
  // Everything is set before SetActive(true), since the trees are loaded or built by the time that
  // call returns. Destroying the returned object without SetActive(false) leaves no valid saved
  // copy, which some tests use to play a crash.
  std::unique_ptr<TDicomServerDB> Open(bool replication = true) {
    auto db = std::make_unique<TDicomServerDB>();
    db->SetDatabaseName(file_.Path());
    db->SetUserName("SYSDBA");
    db->SetOnLog(log_.Event());
    db->SetReplicationEnabled(replication);
    db->SetActive(true);
    return db;
  }

  // The schema without any saved trees.
  void CreateSchema() { Open(false)->SetActive(false); }

  // Stores a row and returns its ID, a new 40-digit one if none is given. Item 1 is the HASH that
  // CalcHash() fills in, so it is called after the other items are set. The check is an EXPECT
  // because ASSERT cannot be used in a function that returns a value; the ID comes back even if
  // the insert failed.
  std::string Insert(TDicomServerDB& db, const std::string& table, std::string id = "") {
    auto row = db.NewDataset(table);
    if (id.empty()) id = db.NewHash();
    row->GetItem(0).SetAsString(id);
    row->GetItem(2).SetAsDateTime(RowTimestampNow());
    row->GetItem(3).SetAsString("value");
    row->CalcHash();
    std::string error;
    EXPECT_TRUE(db.InsertDataset(table, *row, error)) << error;
    return id;
  }

  // Hands the result to the caller instead of expecting success: tests also call it for IDs that
  // are not stored, and worker threads count the failures.
  bool Update(TDicomServerDB& db, const std::string& table, const std::string& id, const std::string& value) {
    auto row = db.NewDataset(table);
    row->GetItem(0).SetAsString(id);
    row->GetItem(2).SetAsDateTime(RowTimestampNow());
    row->GetItem(3).SetAsString(value);
    row->CalcHash();
    std::string error;
    return db.UpdateDataset(table, *row, error);
  }

  // A delete that succeeds also writes a tombstone row to SYS_REP_DELETE, so it changes two trees,
  // not one.
  bool Delete(TDicomServerDB& db, const std::string& table, const std::string& id) {
    std::string error;
    return db.DeleteDataset(table, id, error);
  }

  // Each table's tree in structure order, in its stream form.
  std::vector<std::string> Streams(TDicomServerDB& db) {
    std::vector<std::string> streams;
    for (int i = 0; i < db.Structure().GetCount(); ++i) {
      const TDBHashTree* tree = db.FindHashTree(db.Structure().GetTable(i).Name());
      EXPECT_NE(tree, nullptr) << db.Structure().GetTable(i).Name();
      // EXPECT_NE does not stop the loop, so a missing tree adds an empty string and the later
      // entries keep their table's index.
      streams.push_back(tree ? Stream(*tree) : "");
    }
    return streams;
  }

  // A second database object on the same file builds its trees from the
  // tables; every table's tree of `db` must hold the same rows.
  void ExpectTreesEqualAFreshBuild(TDicomServerDB& db) {
    // `db` is still open here, and from its start the saved copy is either absent or marked "f".
    // The second object therefore cannot load a copy and has to read the tables.
    auto fresh = Open();
    ASSERT_EQ(fresh->Structure().GetCount(), db.Structure().GetCount());
    for (int i = 0; i < db.Structure().GetCount(); ++i) {
      const std::string& name = db.Structure().GetTable(i).Name();
      SCOPED_TRACE(name);
      TDBHashTree* kept = db.FindHashTree(name);
      TDBHashTree* built = fresh->FindHashTree(name);
      ASSERT_NE(kept, nullptr);
      ASSERT_NE(built, nullptr);
      // Both locks last to the end of the loop's pass, so the node pointers that the recursion
      // follows stay under lock for the whole walk.
      auto keptRoot = kept->LockRoot();
      auto builtRoot = built->LockRoot();
      ExpectSameRows(*keptRoot, *builtRoot, "");
    }
  }

  // Puts any flag and any bytes in place of the saved copy, over a connection of its own.
  // "matching(name)" makes it overwrite the row if there is one and insert it otherwise.
  void WriteStoredCopy(const std::string& valid, const std::string& data) {
    TSqlConnection connection;
    connection.SetDatabaseName(file_.Path());
    connection.SetUserName("SYSDBA");
    connection.Open();
    {
      // The inner block destroys the query and the transaction before the connection they refer to
      // is closed.
      TSqlTransaction transaction(connection);
      TSqlQuery query(connection, transaction);
      query.SetSQL(
          "update or insert into SYS_LOCAL_STORAGE (name, datavalid, data) values ('hashtrees', :0, :1) "
          "matching(name)");
      transaction.Start();
      query.Param(0).SetString(valid);
      query.Param(1).SetBlob(data);
      query.ExecSQL();
      transaction.Commit();
    }
    connection.Close();
  }

  std::string DataValid() {
    return QueryValue(file_.Path(), "select datavalid from SYS_LOCAL_STORAGE where name = 'hashtrees'");
  }

  schematest::TSchemaFile file_;
  schematest::TLogLines log_;
};

// The cases sit on both sides of the limit for one level: 256 children with 512 rows each make
// 131072 rows. One row more needs a second level, while an empty table still gets the first.
TEST_F(LocalHashTreesTest, TreeOrderFollowsTheRowCount) {
  struct TCase {
    const char* table;
    int rows;
    int order;
  };
  const TCase cases[] = {
      {"CONTEXTGROUPMAP", 0, 1},
      {"USERNOTIFY", 512, 1},
      {"ACCESSLIST", 131072, 1},
      {"SESSIONS", 131073, 2},
  };
  // The schema is made without replication, so no copy of empty trees is saved that the later
  // Open() could load in place of counting the filled rows.
  CreateSchema();
  for (const TCase& c : cases) schematest::RunStatements(file_.Path(), {FillStatement(c.table, c.rows)});

  auto db = Open();
  EXPECT_TRUE(log_.Contains("[LocalDatabase] Built the hash trees of"));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    TDBHashTree* tree = db->FindHashTree(c.table);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->TableName(), c.table);
    auto root = tree->LockRoot();
    EXPECT_EQ(Order(*root), c.order);
    EXPECT_EQ(root->Count(), c.rows);
    EXPECT_TRUE(root->CheckChildHashes());
    // The children's counts must add up to the root's, which shows that no row was lost or counted
    // twice on the way down, also where the children are inner nodes.
    std::int64_t sum = 0;
    for (int i = 0; i < THashNode::kChildCount; ++i) sum += root->GetChild(i)->Count();
    EXPECT_EQ(sum, c.rows);
  }
  // Both spellings must lead to the same tree object, not to two trees of one table.
  EXPECT_EQ(db->FindHashTree("dicomseries"), db->FindHashTree("DICOMSERIES"));
  EXPECT_NE(db->FindHashTree("dicomseries"), nullptr);
  EXPECT_NE(db->FindHashTree("sys_rep_delete"), nullptr);
  EXPECT_EQ(db->FindHashTree("NOSUCHTABLE"), nullptr);
  EXPECT_EQ(db->FindHashTree("SYS_LOCAL_STORAGE"), nullptr);
  EXPECT_FALSE(log_.Contains("stay out of its hash tree")) << "every seeded row has a 40-digit ID and HASH";
}

TEST_F(LocalHashTreesTest, NoTreesWithoutReplicationOrWhileClosed) {
  auto db = Open(false);
  EXPECT_EQ(db->FindHashTree("STUDY"), nullptr);
  db->SetActive(false);
  EXPECT_EQ(DataValid(), "<none>") << "nothing is saved without replication";
  // The right side runs first: the new object opens the file before the old one is destroyed. That
  // works here because the old one has already been switched off.
  db = Open();
  EXPECT_NE(db->FindHashTree("STUDY"), nullptr);
  db->SetActive(false);
  EXPECT_EQ(db->FindHashTree("STUDY"), nullptr);
}

TEST_F(LocalHashTreesTest, SavedCopyServesOneStartOnly) {
  std::vector<std::string> streams;
  {
    auto db = Open();
    EXPECT_EQ(DataValid(), "<none>");
    for (int i = 0; i < 20; ++i) Insert(*db, "USERNOTIFY");
    const std::string id = Insert(*db, "ROLES");
    EXPECT_TRUE(Update(*db, "ROLES", id, "changed"));
    EXPECT_TRUE(Delete(*db, "ROLES", id));
    // Taken before the switch-off, since FindHashTree returns null afterwards.
    streams = Streams(*db);
    db->SetActive(false);
  }
  EXPECT_EQ(DataValid(), "t");
  std::string all;
  for (const std::string& s : streams) all += s;
  EXPECT_EQ(QueryValue(file_.Path(), "select data from SYS_LOCAL_STORAGE where name = 'hashtrees'"), all)
      << "the trees are stored byte for byte";

  {
    auto db = Open();
    EXPECT_EQ(log_.Matching("[LocalDatabase] Loaded the saved hash trees of").size(), 1u);
    // The flag is cleared by the start itself, not by the first write. If the process then ends at
    // any point, the copy, by now perhaps older than the tables, cannot pass for a valid one.
    EXPECT_EQ(DataValid(), "f");
    EXPECT_EQ(Streams(*db), streams) << "every node reads back as it was saved";
    // Ends without being switched off, as in a crash.
  }
  EXPECT_EQ(DataValid(), "f");
  auto db = Open();
  // The two builds are the very first start and this one; the start between them loaded the copy.
  // The count must come before ExpectTreesEqualAFreshBuild, which adds a build of its own.
  EXPECT_EQ(log_.Matching("[LocalDatabase] Built the hash trees of").size(), 2u);
  EXPECT_EQ(DataValid(), "f");
  EXPECT_EQ(db->FindHashTree("USERNOTIFY")->LockRoot()->Count(), 20);
  ExpectTreesEqualAFreshBuild(*db);
}

TEST_F(LocalHashTreesTest, UnusableSavedCopiesAreBuiltAgain) {
  std::vector<std::string> streams;
  std::string firstTable;
  {
    // This object is never switched off, so it saves nothing. Its streams serve both as raw
    // material for the stored copies and as the expected result of each rebuild.
    auto db = Open();
    for (int i = 0; i < 5; ++i) Insert(*db, "VISIT");
    streams = Streams(*db);
    firstTable = db->Structure().GetTable(0).Name();
  }
  std::string all;
  for (const std::string& s : streams) all += s;
  std::string otherVersion = all;
  otherVersion[0] = 2;
  std::string damagedChild = all;
  // A hash byte of the first tree's child 0: version, name length, name,
  // then the root's record of 29 bytes.
  damagedChild[8 + firstTable.size() + 29 + 5] ^= 0x5A;
  // The cut falls exactly between two trees, so what is left reads without error and only the
  // comparison with the tables can refuse it. The "cut short" case instead ends 7 bytes inside the
  // last tree.
  std::string withoutLast = all.substr(0, all.size() - streams.back().size());

  struct TCase {
    const char* name;
    std::string valid;
    std::string data;
    const char* warning;  // nullptr: none
  };
  // A copy marked "f" is the normal state after a crash and is passed over without a warning,
  // although its bytes are good. Empty data holds no broken tree, just none at all, so it counts
  // as a mismatch with the tables.
  const TCase cases[] = {
      {"marked used", "f", all, nullptr},
      {"cut short", "t", all.substr(0, all.size() - 7), "are damaged"},
      {"another version", "t", otherVersion, "are damaged"},
      {"a changed hash", "t", damagedChild, "are damaged"},
      {"a table missing", "t", withoutLast, "do not match the tables"},
      {"empty", "t", "", "do not match the tables"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStoredCopy(c.valid, c.data);
    // The log keeps the lines of the earlier cases, so each case compares with the counts taken
    // just before its own start.
    const size_t built = log_.Matching("Built the hash trees of").size();
    const size_t warned = log_.Matching("[LocalDatabase] The saved hash trees").size();
    auto db = Open();
    EXPECT_EQ(log_.Matching("Built the hash trees of").size(), built + 1);
    EXPECT_EQ(log_.Matching("[LocalDatabase] The saved hash trees").size(), warned + (c.warning ? 1 : 0));
    if (c.warning != nullptr) {
      EXPECT_TRUE(log_.Contains(c.warning)) << c.warning;
    }
    EXPECT_EQ(DataValid(), "f");
    // A rebuild must give the exact bytes of the first build, so nothing from a refused copy may
    // remain in the trees.
    EXPECT_EQ(Streams(*db), streams);
  }
}

TEST_F(LocalHashTreesTest, ALeafSplitsWhenItReaches512Rows) {
  CreateSchema();
  // All IDs start with "AB", so all 511 rows land in the root's child 0xAB, one short of the
  // split.
  schematest::RunStatements(file_.Path(), {FillStatement("USERNOTIFY", 511, "AB")});
  auto db = Open();
  TDBHashTree* tree = db->FindHashTree("USERNOTIFY");
  ASSERT_NE(tree, nullptr);
  {
    auto root = tree->LockRoot();
    EXPECT_TRUE(root->GetChild(0xAB)->IsLeaf());
    EXPECT_EQ(root->GetChild(0xAB)->Count(), 511);
  }
  // Replacing the first two digits sends the row to the same leaf and keeps the ID at 40 digits.
  Insert(*db, "USERNOTIFY", "AB" + db->NewHash().substr(2));

  // Expected counts for the new leaves, taken from the table and not from the tree. Digits 3 and 4
  // are the ID's second byte: "AB7F..." counts under 0x7F, which is 127. A byte that no ID has
  // reads as 0 below, because the map's [] adds a zero entry.
  std::map<int, int> perByte;
  for (const auto& row :
       schematest::Query(file_.Path(), "select substring(ID from 3 for 2) from USERNOTIFY")) {
    ++perByte[std::stoi(row[0], nullptr, 16)];
  }
  {
    auto root = tree->LockRoot();
    const THashNode* leaf = root->GetChild(0xAB);
    ASSERT_FALSE(leaf->IsLeaf());
    EXPECT_EQ(leaf->Count(), 512);
    EXPECT_TRUE(leaf->CheckChildHashes());
    // The split must also leave the root's hash in agreement with the node that was split, not
    // only the new leaves with their parent.
    EXPECT_TRUE(root->CheckChildHashes());
    for (int i = 0; i < THashNode::kChildCount; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(leaf->GetChild(i)->IsLeaf());
      EXPECT_EQ(leaf->GetChild(i)->Depth(), 2);
      EXPECT_EQ(leaf->GetChild(i)->Count(), perByte[i]);
    }
  }
  ExpectTreesEqualAFreshBuild(*db);
}

TEST_F(LocalHashTreesTest, ATombstoneThatFillsItsLeafSplitsItOnceCommitted) {
  // 511 tombstones under every first byte, so the next tombstone fills
  // its leaf whatever its random ID.
  CreateSchema();
  // The block spells each first byte as two digits, with positions counted from 1: for i = 171,
  // 171 / 16 = 10 picks "A" and mod 11 picks "B". Then 2 + 30 + 8 digits make up the 40 of an ID.
  schematest::RunStatements(
      file_.Path(),
      {"execute block as declare i integer = 0; declare j integer; declare p char(2); begin "
       "while (i < 256) do begin "
       "p = substring('0123456789ABCDEF' from (i / 16) + 1 for 1) || "
       "substring('0123456789ABCDEF' from mod(i, 16) + 1 for 1); j = 0; "
       "while (j < 511) do begin insert into SYS_REP_DELETE (ID, HASH, LASTUPDATE, DELTABLE, DELID) values "
       "(:p || substring(upper(replace(uuid_to_char(gen_uuid()), '-', '')) from 1 for 30) || '00000000', "
       "upper(replace(uuid_to_char(gen_uuid()), '-', '')) || '00000000', current_timestamp, 'ROLES', 'X'); "
       "j = j + 1; end i = i + 1; end end"});
  // 256 * 511 = 130816 rows stay below the 131072 at which a build still makes one level, so every
  // first byte starts out as a leaf with 511 rows.
  auto db = Open();
  const std::string id = Insert(*db, "ROLES");
  ASSERT_TRUE(Delete(*db, "ROLES", id));
  const std::string tombstone =
      QueryValue(file_.Path(), "select ID from SYS_REP_DELETE where DELID = '" + id + "'");
  auto root = db->FindHashTree("SYS_REP_DELETE")->LockRoot();
  EXPECT_EQ(root->Count(), 256 * 511 + 1);
  // The tombstone's first two digits are the index of its leaf: "7F" leads to child 127.
  const THashNode* leaf = root->GetChild(std::stoi(tombstone.substr(0, 2), nullptr, 16));
  ASSERT_FALSE(leaf->IsLeaf());
  EXPECT_EQ(leaf->Count(), 512);
  EXPECT_TRUE(leaf->CheckChildHashes());
  // The comparison locks this same root again, so the lock held here has to go first. `leaf` must
  // not be used after this.
  root.Unlock();
  ExpectTreesEqualAFreshBuild(*db);
}

TEST_F(LocalHashTreesTest, RowsThatAreNotDigestsStayOutAndFailedWritesChangeNothing) {
  CreateSchema();
  schematest::RunStatements(
      file_.Path(),
      {"insert into ROLES (ID, HASH, LASTUPDATE, NAME) values ('R-old', 'x', current_timestamp, "
       "'old')"});
  auto db = Open();
  // The row itself stays in the table; only the tree leaves it out, and the log names the count
  // and the first ID.
  EXPECT_EQ(log_.Matching("1 rows of table ROLES stay out of its hash tree").size(), 1u);
  EXPECT_TRUE(log_.Contains("First ID: R-old"));

  TDBHashTree* tree = db->FindHashTree("ROLES");
  const std::string before = Stream(*tree);
  const std::string kept = Insert(*db, "ROLES");
  const std::string afterInsert = Stream(*tree);

  Insert(*db, "ROLES", "R-new");
  EXPECT_TRUE(
      log_.Contains("stays out of its hash tree: its ID or HASH is not 40 hexadecimal digits. ID: R-new"));
  EXPECT_TRUE(Update(*db, "ROLES", "R-new", "changed"));
  // The update gives R-old a proper HASH, but its ID is still not 40 hexadecimal digits, so the
  // row stays out.
  EXPECT_TRUE(Update(*db, "ROLES", "R-old", "changed"));
  EXPECT_TRUE(Delete(*db, "ROLES", "R-new"));
  EXPECT_EQ(Stream(*tree), afterInsert) << "rows without digests never enter the tree";

  // Failed writes: a second row with a stored ID, an update and a delete of
  // an ID that is not there.
  auto row = db->NewDataset("ROLES");
  row->GetItem(0).SetAsString(kept);
  row->GetItem(2).SetAsDateTime(RowTimestampNow());
  row->CalcHash();
  std::string error;
  EXPECT_FALSE(db->InsertDataset("ROLES", *row, error));
  EXPECT_FALSE(Update(*db, "ROLES", db->NewHash(), "x"));
  EXPECT_FALSE(Delete(*db, "ROLES", db->NewHash()));
  EXPECT_EQ(Stream(*tree), afterInsert);

  EXPECT_TRUE(Delete(*db, "ROLES", kept));
  // Taking the row out restores the bytes from before its insert: the tree's hashes depend on the
  // rows it holds, not on the writes that led there.
  EXPECT_EQ(Stream(*tree), before);
  ExpectTreesEqualAFreshBuild(*db);
}

// A unit's deletes take their rows out of the tree and put their
// tombstones into the deletion log's; a unit that fails changes neither.
TEST_F(LocalHashTreesTest, UnitDeletesMoveRowsToTombstonesOnlyWhenCommitted) {
  auto db = Open();
  const std::string kept = Insert(*db, "ROLES");
  const std::string gone = Insert(*db, "ROLES");
  TDBHashTree* roles = db->FindHashTree("ROLES");
  TDBHashTree* tombstones = db->FindHashTree("SYS_REP_DELETE");
  const std::string rolesBefore = Stream(*roles);
  const std::string tombstonesBefore = Stream(*tombstones);

  // The delete runs, then the insert of a row with a taken ID fails the
  // unit.
  auto taken = db->NewDataset("ROLES");
  taken->GetItem(0).SetAsString(kept);
  taken->GetItem(2).SetAsDateTime(RowTimestampNow());
  taken->CalcHash();
  std::vector<TUnitWrite> writes(2);
  writes[0].Kind = TUnitWrite::TKind::Delete;
  writes[0].Table = "ROLES";
  writes[0].Id = gone;
  writes[1].Table = "ROLES";
  writes[1].Row = taken.get();
  std::string error;
  // The delete has already run when the insert fails. Unchanged trees therefore show that a unit's
  // changes reach them only after the commit, and the empty deletion log shows that the tombstone
  // was rolled back too.
  EXPECT_FALSE(db->WriteUnit(writes, error));
  EXPECT_EQ(Stream(*roles), rolesBefore);
  EXPECT_EQ(Stream(*tombstones), tombstonesBefore);
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from SYS_REP_DELETE"), "0");

  // A row that is gone already is skipped: no tombstone for it.
  writes.resize(2);
  // The copy turns the failing insert into a second delete on ROLES; only its ID is changed, to
  // one that is not stored.
  writes[1] = writes[0];
  writes[1].Id = db->NewHash();
  ASSERT_TRUE(db->WriteUnit(writes, error)) << error;
  EXPECT_NE(Stream(*roles), rolesBefore);
  EXPECT_EQ(QueryValue(file_.Path(), "select DELTABLE || ' ' || DELID from SYS_REP_DELETE"), "ROLES " + gone);
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from ROLES where ID = '" + gone + "'"), "0");
  ExpectTreesEqualAFreshBuild(*db);
}

// A restore clears a table and inserts its rows again in one unit: the
// tree loses the cleared rows only with the commit, and no tombstone is
// written for them.
TEST_F(LocalHashTreesTest, AUnitThatClearsATableMovesItsTreeOnlyWhenCommitted) {
  auto db = Open();
  const std::string first = Insert(*db, "ROLES");
  Insert(*db, "ROLES");
  TDBHashTree* roles = db->FindHashTree("ROLES");
  TDBHashTree* tombstones = db->FindHashTree("SYS_REP_DELETE");
  const std::string rolesBefore = Stream(*roles);
  const std::string tombstonesBefore = Stream(*tombstones);
  // Compared as a count of its own, so the check after the failed unit does not rely on ROLES
  // holding nothing but the two rows inserted here.
  const std::string countBefore = QueryValue(file_.Path(), "select count(*) from ROLES");

  auto again = db->NewDataset("ROLES");
  again->GetItem(0).SetAsString(first);
  again->GetItem(2).SetAsDateTime(RowTimestampNow());
  again->CalcHash();
  auto fresh = db->NewDataset("ROLES");
  fresh->GetItem(0).SetAsString(db->NewHash());
  fresh->GetItem(2).SetAsDateTime(RowTimestampNow());
  fresh->CalcHash();
  std::vector<TUnitWrite> writes(3);
  writes[0].Kind = TUnitWrite::TKind::Clear;
  // Lower case on purpose of the check: a unit has to find the table and its tree whatever the
  // case of the name.
  writes[0].Table = "roles";
  writes[1].Table = "ROLES";
  writes[1].Row = again.get();
  writes[1].AllColumns = true;
  // The same ID twice: the unit fails after the clear ran.
  writes[2] = writes[1];
  std::string error;
  EXPECT_FALSE(db->WriteUnit(writes, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Stream(*roles), rolesBefore);
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from ROLES"), countBefore);

  // With a different ID in the last write the same unit goes through: clear, `first` again, then
  // the new row. The table must then hold exactly these 2 rows.
  writes[2].Row = fresh.get();
  ASSERT_TRUE(db->WriteUnit(writes, error)) << error;
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from ROLES"), "2");
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from ROLES where ID = '" + first + "'"), "1");
  EXPECT_EQ(Stream(*tombstones), tombstonesBefore);
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from SYS_REP_DELETE"), "0");
  ExpectTreesEqualAFreshBuild(*db);

  // The deletion log itself is never cleared this way.
  std::vector<TUnitWrite> log(1);
  log[0].Kind = TUnitWrite::TKind::Clear;
  log[0].Table = "SYS_REP_DELETE";
  EXPECT_FALSE(db->WriteUnit(log, error));
}

TEST_F(LocalHashTreesTest, ConcurrentWritesKeepTheTreesEqualToAFreshBuild) {
  // A leaf one short of 500 rows fills up while the threads write, so
  // splits run among inserts, updates and deletes. Instance rows go through
  // the batched writes of counted tables.
  CreateSchema();
  // The leaf under 0xCD starts 12 rows below the split at 512, and the threads' new USERNOTIFY IDs
  // carry the same first byte.
  schematest::RunStatements(file_.Path(), {FillStatement("USERNOTIFY", 500, "CD")});
  auto db = Open();
  constexpr int kThreads = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread's number repeats each thread's sequence of random choices in every
      // run; the IDs and the interleaving still vary.
      std::mt19937 random(static_cast<unsigned>(t));
      // Rows this thread has inserted, as "table|ID". Threads change only their own rows, so each
      // update and delete must find its row and any false result is a real failure.
      std::vector<std::string> mine;
      for (int i = 0; i < 60; ++i) {
        // 0 and 1 insert, 2 updates, 3 deletes; without rows of its own a thread inserts whatever
        // the number.
        const int op = static_cast<int>(random() % 4);
        try {
          if (op <= 1 || mine.empty()) {
            const std::string table = i % 3 == 0                 ? "ROLES"
                                      : i % 3 == 1 && t % 2 == 0 ? "DICOMINSTAN"
                                                                 : "USERNOTIFY";
            const std::string id = table == "USERNOTIFY" ? "CD" + db->NewHash().substr(2) : db->NewHash();
            auto row = db->NewDataset(table);
            row->GetItem(0).SetAsString(id);
            row->GetItem(2).SetAsDateTime(RowTimestampNow());
            row->GetItem(3).SetAsString("t" + std::to_string(t));
            row->CalcHash();
            std::string error;
            if (db->InsertDataset(table, *row, error)) {
              mine.push_back(table + "|" + id);
            } else {
              ++failures;
            }
          } else {
            const size_t pick = random() % mine.size();
            const std::string table = mine[pick].substr(0, mine[pick].find('|'));
            const std::string id = mine[pick].substr(mine[pick].find('|') + 1);
            if (op == 2) {
              if (!Update(*db, table, id, "u" + std::to_string(i))) ++failures;
            } else {
              if (!Delete(*db, table, id)) ++failures;
              // The entry goes even if the delete failed, so one failure is not counted again
              // through later picks of the same row.
              mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
            }
          }
        } catch (const std::exception& e) {
          // An exception that left the thread's function would end the whole test process, so it
          // is turned into a failure here.
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  // The threads use `db` and `failures` by reference, and the comparison needs trees that no
  // longer change, so all of them must end first.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(db->FindHashTree("USERNOTIFY")->LockRoot()->GetChild(0xCD)->IsLeaf());
  ExpectTreesEqualAFreshBuild(*db);
}

}  // namespace
