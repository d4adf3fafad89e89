// The database access object: connection and settings, row writes and what
// the notifier hears of them, restores, and the pool figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "db/DicomServerDB.h"
#include "db/HashTree.h"
#include "platform/SqlConnection.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

using dbitest::TMemoryLog;
using dbitest::TNotice;
using dbitest::TTestDatabase;

namespace {

// A front that only records what it is handed.
class TRecordingFront : public TReplicationFront {
 public:
  // Takes ownership of the local database but keeps only a reference to the call list, so the list
  // must outlive the front.
  TRecordingFront(std::unique_ptr<TCustomLocalDatabase> local, std::vector<std::string>& calls)
      : local_(std::move(local)), calls_(calls) {}
  void SetHost(const std::string& v) override { calls_.push_back("host=" + v); }
  void SetDatabase(const std::string& v) override { calls_.push_back("database=" + v); }
  void SetUser(const std::string& v) override { calls_.push_back("user=" + v); }
  void SetPassword(const std::string& v) override { calls_.push_back("password=" + v); }
  void SetLogger(TBufferedEventLog* log) override { calls_.push_back(log ? "log" : "no log"); }
  void SetBind(const std::string& v) override { calls_.push_back("bind=" + v); }
  void SetPort(const std::string& v) override { calls_.push_back("port=" + v); }
  void SetUseSSL(bool v) override { calls_.push_back(v ? "ssl=on" : "ssl=off"); }
  void SetCertificateFile(const std::string& v) override { calls_.push_back("certificate=" + v); }
  void SetPrivateKeyFile(const std::string& v) override { calls_.push_back("key=" + v); }
  // The interval arrives in days and is recorded in whole minutes. Adding 0.5 before the cast
  // rounds to the nearest minute: 60.0 / 1440.0 days comes back as 60, even if the floating point
  // product falls slightly below it, and the text is "interval=60min".
  void SetMaintenanceInterval(double days) override {
    calls_.push_back("interval=" + std::to_string(static_cast<int>(days * 1440 + 0.5)) + "min");
  }
  void SetSecureCommitCount(std::int32_t c) override { calls_.push_back("commits=" + std::to_string(c)); }
  // The throw comes before the call is recorded and before active_ changes, so a failed open
  // leaves the front inactive and no "active" in the list. Only switching on can fail; switching
  // off ignores failOpen.
  void SetActive(bool active) override {
    if (active && failOpen) throw Exception("cannot open");
    calls_.push_back(active ? "active" : "inactive");
    active_ = active;
  }
  bool Active() const override { return active_; }
  // The row operations all report failure or return nothing, because the tests on this front look
  // at settings and connection state only. A test that writes rows needs a TTestDatabase instead.
  bool InsertDataset(std::string_view, TBaseDataset&) override { return false; }
  bool UpdateDataset(std::string_view, TBaseDataset&) override { return false; }
  bool WriteUnit(std::vector<TUnitWrite>&) override { return false; }
  bool DeleteDataset(std::string_view, const std::string&) override { return false; }
  std::unique_ptr<TRepDataset> NewDataset(std::string_view) override { return nullptr; }
  double SettledStamp() const override { return 0.0; }
  TCustomLocalDatabase& LocalDatabase() override { return *local_; }

  bool failOpen = false;

 private:
  std::unique_ptr<TCustomLocalDatabase> local_;
  std::vector<std::string>& calls_;
  bool active_ = false;
};

// Builds a TDBInterface whose factory wraps the local database in a TRecordingFront, so that a
// connect can be checked as a list of strings without opening a database. The order of the members
// matters: db_ comes last, so the list, the front pointer and the log exist before the factory can
// use them, and they are still there while db_ is destroyed.
class DBInterfaceSettingsTest : public ::testing::Test {
 protected:
  DBInterfaceSettingsTest()
      : db_([this](std::unique_ptr<TCustomLocalDatabase> local) {
          auto front = std::make_unique<TRecordingFront>(std::move(local), calls_);
          // The plain pointer is taken before ownership leaves with the return. It lets a test set
          // failOpen later and is valid only as long as db_ keeps this front.
          front_ = front.get();
          return front;
        }) {
    db_.SetLog(&log_);
  }

  std::vector<std::string> calls_;
  TRecordingFront* front_ = nullptr;
  TMemoryLog log_;
  TDBInterface db_;
};

// Compares the whole list of calls, so a missing, additional or reordered setting fails as well as
// a wrong value. "active" has to be last: by then the front must know everything it opens with.
TEST_F(DBInterfaceSettingsTest, ConnectHandsTheSettingsOverInOrder) {
  db_.SetHostName("dbhost");
  db_.SetDatabaseName("/data/x.fdb");
  db_.SetUserName("SYSDBA");
  db_.SetPassword("pw");
  db_.SetReplicationBind("10.0.0.1");
  db_.SetReplicationPort("7000");
  db_.SetReplicationPrivateKeyFile("k.pem");
  db_.SetReplicationCertificateFile("c.pem");
  // The interval is a fraction of a day: 60 of 1440 minutes, which the front records as
  // "interval=60min".
  db_.SetMaintenanceInterval(60.0 / 1440.0);
  db_.SetSecureCommitCount(2);

  struct Case {
    const char* name;
    bool ssl;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"TLS off passes nothing of TLS",
       false,
       {"host=dbhost", "database=/data/x.fdb", "user=SYSDBA", "password=pw", "bind=10.0.0.1", "port=7000",
        "interval=60min", "commits=2", "log", "active"}},
      {"TLS on passes switch, key, certificate",
       true,
       {"host=dbhost", "database=/data/x.fdb", "user=SYSDBA", "password=pw", "bind=10.0.0.1", "port=7000",
        "ssl=on", "key=k.pem", "certificate=c.pem", "interval=60min", "commits=2", "log", "active"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.SetReplicationSSL(c.ssl);
    // Drops what earlier rounds recorded, including anything from the disconnect at the end of the
    // loop, so the comparison sees this connect alone.
    calls_.clear();
    db_.SetConnected(true);
    EXPECT_EQ(calls_, c.calls);
    // The next round has to change the SSL switch, and setters have no effect while connected.
    db_.SetConnected(false);
  }
}

// A setter called while connected neither throws nor changes the value. Only the database name was
// set beforehand, so the other expectations are the defaults: empty host, SSL off, a commit count
// of 1 and an interval of one minute.
TEST_F(DBInterfaceSettingsTest, SettersWhileConnectedKeepTheOldValues) {
  db_.SetDatabaseName("first.fdb");
  db_.SetConnected(true);
  db_.SetDatabaseName("second.fdb");
  db_.SetHostName("elsewhere");
  db_.SetReplicationSSL(true);
  db_.SetSecureCommitCount(3);
  db_.SetMaintenanceInterval(1.0);
  EXPECT_EQ(db_.DatabaseName(), "first.fdb");
  EXPECT_EQ(db_.HostName(), "");
  EXPECT_FALSE(db_.ReplicationSSL());
  EXPECT_EQ(db_.SecureCommitCount(), 1);
  EXPECT_DOUBLE_EQ(db_.MaintenanceInterval(), 1.0 / 1440.0);

  db_.SetConnected(false);
  calls_.clear();
  db_.SetConnected(true);
  // A reconnect hands over the settings again, and the database is the second call, after the
  // host. Seeing the first name here shows that the ignored value was not kept aside for the next
  // connect.
  EXPECT_EQ(calls_[1], "database=first.fdb");
}

// The exception of the front must reach the caller, with Connected() still false and no start line
// in the log. The second attempt uses the same object, so a failed open must not leave anything
// behind that blocks a later one.
TEST_F(DBInterfaceSettingsTest, AFailedOpenLeavesItDisconnectedAndPropagates) {
  front_->failOpen = true;
  EXPECT_THROW(db_.SetConnected(true), Exception);
  EXPECT_FALSE(db_.Connected());
  EXPECT_TRUE(log_.Matching("DB started.").empty());
  front_->failOpen = false;
  db_.SetConnected(true);
  EXPECT_TRUE(db_.Connected());
}

TEST(DBInterfaceConnectionTest, ConnectsOnceAndLogsStartAndStop) {
  TTestDatabase t;  // connected by the fixture
  TDBInterface& db = t.DB();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(t.Log().Matching("[DBInterface] DB started.").size(), 1u);

  db.SetConnected(true);
  EXPECT_EQ(t.Log().Matching("DB started.").size(), 1u) << "a second connect logs nothing";
  // Ignored because the database is connected. The reconnect further down depends on this: with
  // the new name it would try to open another file.
  db.SetDatabaseName("/elsewhere.fdb");
  EXPECT_EQ(db.DatabaseName(), t.Path());

  db.SetConnected(false);
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(t.Log().Matching("[DBInterface] DB stopped.").size(), 1u);
  db.SetConnected(false);
  EXPECT_EQ(t.Log().Matching("DB stopped.").size(), 1u);
  EXPECT_EQ(db.NewDataset("ROLES"), nullptr) << "disconnected: no rows";

  db.SetConnected(true);  // the old name still holds
  EXPECT_NE(db.NewDataset("ROLES"), nullptr);
  // The row object made just above is already gone, and creating it left no connection in use,
  // hence 0 of the 8.
  EXPECT_EQ(db.GetMaxConnections(), 8);
  EXPECT_EQ(db.GetConnectionsInUse(), 0);
}

// Makes a role row in memory; nothing reaches the database until the row is inserted, restored or
// put into a unit. The database must be connected, because NewDataset returns null otherwise and
// the result is used unchecked.
std::unique_ptr<TRepDataset> NewRole(TDBInterface& db, const std::string& name) {
  auto row = db.NewDataset("roles");
  row->FindItem("name")->SetAsString(name);
  return row;
}

// An ID has 40 hexadecimal digits. The first four follow from the time in tenths of a second, the
// other 36 must differ between two IDs even when both are made within the same tenth.
TEST(DBInterfaceWriteTest, NewRowIdsBeginWithTheTenthOfASecondTheyAreMadeIn) {
  TTestDatabase t;
  // The cast cuts off rather than rounds: 1.27 seconds since the epoch give 12 tenths. Both ends
  // of the range below are taken this way.
  const auto tenths = [] {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::deci>>(now).count());
  };
  const std::uint64_t before = tenths();
  const std::string a = t.DB().NewRowID();
  const std::string b = t.DB().NewRowID();
  const std::uint64_t after = tenths();
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 40u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    bool madeThen = false;
    // The exact tenth in which an ID was made is unknown, since the clock may move on between the
    // two readings, so each tenth from before to after is tried. The 36 digits after the prefix
    // are padded with four zeros to give TimeOrderedRowId 40 digits again, and only the four
    // leading digits of its result are compared.
    for (std::uint64_t at = before; at <= after; ++at) {
      madeThen = madeThen || TimeOrderedRowId(at, id.substr(4) + "0000").substr(0, 4) == id.substr(0, 4);
    }
    EXPECT_TRUE(madeThen) << id;
  }
  EXPECT_NE(a.substr(4), b.substr(4));
}

// The committer's transactions update the counters of rows that the storing
// path looks up for every object: a check of the storing path that waited
// for each of those transactions to end would carry their commits' time
// into every answer.
TEST(DBInterfaceReadTest, AnExemptReadTakesTheCommittedRowWhileAnotherTransactionChangesIt) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  auto row = NewRole(db, "Committed");
  ASSERT_TRUE(db.InsertDataset("roles", *row));
  const std::string id = row->GetItem(0).GetAsString();

  // A connection of its own, apart from those of db, so that the change below belongs to a
  // transaction db knows nothing of.
  TSqlConnection connection;
  connection.SetDatabaseName(t.Path());
  connection.SetUserName("SYSDBA");
  connection.Open();
  TSqlTransaction changing(connection);
  TSqlQuery update(connection, changing);
  update.SetSQL("update roles set name = 'Uncommitted' where id = :0");
  changing.Start();
  update.Param(0).SetString(id);
  // The row is now changed but not committed. A reader may either wait for this transaction or
  // take the last committed version, and the test tells the two apart.
  update.ExecSQL();

  // The read runs on another thread so that a blocked read shows up as a timeout instead of
  // hanging the test. The exemption is created on the reading thread and lives until the value has
  // been fetched.
  auto read = std::async(std::launch::async, [&db, &id] {
    const TDBInterface::TReadBarrierExempt exempt;
    return db.OpenSQL("select name from roles where id = :0", {id}, 1)->GetItem(0).GetItem(0).GetAsString();
  });
  const bool answered = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Ended either way, so that a waiting read returns.
  changing.Rollback();
  ASSERT_TRUE(answered) << "the read waited for the changing transaction";
  EXPECT_EQ(read.get(), "Committed");
  connection.Close();
}

TEST(DBInterfaceWriteTest, InsertAndUpdateAreAnnouncedAfterCommitWithTheNewID) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  // Inside the announcement the row must already be readable elsewhere.
  std::vector<std::string> seen;
  t.Notifier().OnNotice = [&](const TNotice& n) {
    seen.push_back(t.QueryValue("select name from roles where id = '" + n.ID + "'"));
  };
  auto row = NewRole(db, "Reader");
  ASSERT_TRUE(db.InsertDataset("roles", *row));
  const std::string id = row->GetItem(0).GetAsString();
  EXPECT_EQ(id.size(), 40u);
  // The same row object serves for the update: the insert left its ID in item 0, and the update
  // finds the row by it.
  row->FindItem("name")->SetAsString("Writer");
  ASSERT_TRUE(db.UpdateDataset("ROLES", *row));

  auto notices = t.Notifier().Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Kind, dckInsert);
  EXPECT_EQ(notices[0].ID, id);
  EXPECT_EQ(notices[0].Table, "roles");
  EXPECT_EQ(notices[1].Kind, dckUpdate);
  EXPECT_EQ(notices[1].ID, id);
  // Each name was read from inside its own notice. "Reader" in first place shows that the insert
  // was already visible then, and "Writer" that the update was committed before its notice too.
  EXPECT_EQ(seen, (std::vector<std::string>{"Reader", "Writer"}));
}

// The order is the reverse of insert and update: the notice comes first, then the row goes, so a
// listener can still load what is about to disappear.
TEST(DBInterfaceWriteTest, DeleteIsAnnouncedWhileTheRowStillExists) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  auto row = NewRole(db, "Gone");
  ASSERT_TRUE(db.InsertDataset("ROLES", *row));
  const std::string id = row->GetItem(0).GetAsString();
  bool foundInside = false;
  t.Notifier().OnNotice = [&](const TNotice& n) {
    if (n.Kind == dckDelete) foundInside = db.GetDatasetByID(n.Table, n.ID) != nullptr;
  };
  ASSERT_TRUE(db.DeleteDataset("ROLES", id));
  EXPECT_TRUE(foundInside);
  EXPECT_EQ(db.GetDatasetByID("ROLES", id), nullptr);
  EXPECT_EQ(t.Notifier().Notices().back().Kind, dckDelete);

  // A delete that fails was still announced first.
  EXPECT_FALSE(db.DeleteDataset("ROLES", id));
  // One insert, one delete and one failed delete make three notices.
  EXPECT_EQ(t.Notifier().Notices().size(), 3u);
}

TEST(DBInterfaceWriteTest, ARowTheLocalDatabaseRefusedIsNotAnnounced) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  auto first = NewRole(db, "First");
  ASSERT_TRUE(db.InsertDataset("ROLES", *first));
  // The count includes the insert of the first row. Comparing with it later shows that the refused
  // writes added nothing.
  const size_t before = t.Notifier().Notices().size();

  struct Case {
    const char* name;
    // Damages an otherwise valid row just before its insert, so each case is refused for one
    // reason only.
    std::function<void(TRepDataset&)> spoil;
  };
  const std::vector<Case> cases = {
      // The row that holds the ID exists, but it is not this one.
      {"duplicate ID", [&](TRepDataset& r) { r.GetItem(0).SetAsString(first->GetItem(0).GetAsString()); }},
      {"value longer than its column",
       [](TRepDataset& r) { r.FindItem("name")->SetAsString(std::string(65, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = NewRole(db, "Second");
    c.spoil(*row);
    EXPECT_FALSE(db.InsertDataset("ROLES", *row));
    EXPECT_EQ(t.Notifier().Notices().size(), before);
  }
  // A refused update is not announced either.
  first->FindItem("name")->SetAsString(std::string(65, 'y'));
  EXPECT_FALSE(db.UpdateDataset("ROLES", *first));
  EXPECT_EQ(t.Notifier().Notices().size(), before);
}

TEST(DBInterfaceWriteTest, ARowStoredLocallyButNotPushedIsAnnounced) {
  TTestDatabase t(2);  // one peer must acknowledge, and there is none
  TDBInterface& db = t.DB();
  auto row = NewRole(db, "Local only");
  // Stored here: written, even though no peer holds it yet.
  EXPECT_TRUE(db.InsertDataset("ROLES", *row));
  const std::string id = row->GetItem(0).GetAsString();
  EXPECT_NE(db.GetDatasetByID("ROLES", id), nullptr);
  row->FindItem("name")->SetAsString("Still local");
  EXPECT_TRUE(db.UpdateDataset("ROLES", *row));
  auto notices = t.Notifier().Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].Kind, dckInsert);
  EXPECT_EQ(notices[1].Kind, dckUpdate);
  EXPECT_EQ(notices[1].ID, id);
}

// Units committed by many threads at once share transactions; a unit the
// database refuses fails alone, and every other unit is written whole and
// announced once.
TEST(DBInterfaceWriteTest, UnitsCommittedTogetherShareTransactionsAndARefusedOneFailsAlone) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  constexpr int kThreads = 12;
  constexpr int kEach = 15;
  std::atomic<int> wrongAnswers{0};
  {
    std::vector<std::jthread> threads;
    for (int th = 0; th < kThreads; ++th) {
      // th is copied because the loop goes on changing it while the threads run; the rest is
      // shared by reference and outlives the block in which the threads are joined.
      threads.emplace_back([&, th] {
        for (int i = 0; i < kEach; ++i) {
          const std::string name = "R" + std::to_string(th) + "-" + std::to_string(i);
          // True for i = 4, 9 and 14, so 3 of the 15 units of each thread are meant to fail.
          const bool refused = i % 5 == 4;
          TWriteUnit unit = db.WriteUnit();
          unit.Insert("ROLES", NewRole(db, name));
          // In a refused unit the first row is valid and only the second is too long. If the unit
          // were not written as a whole, its first row would stay behind and raise the count of
          // names that start with R.
          unit.Insert("ROLES", NewRole(db, refused ? std::string(65, 'x') : name + "b"));
          // Both answers must be the opposite of refused: a good unit returns true and is stored,
          // a bad one neither. A difference is counted here and checked once after the threads
          // have ended.
          if (unit.CommitInGroup() == refused || unit.Stored() == refused) ++wrongAnswers;
        }
      });
    }
  }
  EXPECT_EQ(wrongAnswers.load(), 0);
  // 12 * (15 - 3) = 144 units are kept. With two rows each, that makes 288 rows and 288 notices.
  const int kept = kThreads * (kEach - kEach / 5);
  EXPECT_EQ(t.QueryValue("select count(*) from roles where name starting with 'R'"),
            std::to_string(2 * kept));
  EXPECT_EQ(t.QueryValue("select count(*) from roles where name starting with 'x'"), "0");
  EXPECT_EQ(t.Notifier().Notices().size(), static_cast<std::size_t>(2 * kept));
  // Without this check the test would also pass if each unit were committed in a transaction of
  // its own.
  EXPECT_GT(db.SharedUnitCommits(), 0u);
}

TEST(DBInterfaceWriteTest, RestoreKeepsTheRowAsItIsAndTellsNobody) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  auto row = NewRole(db, "Restored");
  // Items 0, 1 and 2 are the ID, the hash and the last update, as the query below reads them back.
  // All three must arrive unchanged, so a restore may not compute a new hash or stamp the current
  // time.
  row->GetItem(0).SetAsString("R-FROM-BACKUP");
  row->GetItem(1).SetAsString("0123456789ABCDEF0123456789ABCDEF01234567");
  row->GetItem(2).SetAsString("2020-01-02 03:04:05");
  EXPECT_TRUE(db.RestoreDataset("roles", *row));
  EXPECT_EQ(t.Query("select hash, lastupdate, name from roles where id = 'R-FROM-BACKUP'"),
            (std::vector<std::vector<std::string>>{
                {"0123456789ABCDEF0123456789ABCDEF01234567", "2020-01-02 03:04:05.0000", "Restored"}}));
  EXPECT_TRUE(t.Notifier().Notices().empty());

  struct Case {
    const char* name;
    std::string table;
    std::string id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty ID", "ROLES", "", "Error message: . Table: ROLES. Dataset: "},
      {"table not in the structure", "ROLES; drop table users", "R2", "Unknown table"},
      {"duplicate ID", "ROLES", "R-FROM-BACKUP", "Table: ROLES."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only the line of this case, so that exactly one match can be required.
    t.Log().Clear();
    // The same row is used for each case with only its ID changed. The last case takes the ID
    // restored at the top of this test and therefore collides with it.
    row->GetItem(0).SetAsString(c.id);
    EXPECT_FALSE(db.RestoreDataset(c.table, *row));
    auto lines = t.Log().Matching("[DBInterface] Local restore of dataset failed. Error message: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
  }
}

// A restore replaces whole tables in this database only: the new rows as
// they are, NULL where the backup had nothing, no tombstones, nobody told;
// a row the database refuses leaves every table as it was.
TEST(DBInterfaceWriteTest, RestoreTablesReplacesEveryTableOrNone) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  auto existing = NewRole(db, "Existing");
  ASSERT_TRUE(db.InsertDataset("roles", *existing));
  // The counts before any restore. Each failed restore has to leave them as they are, although it
  // was also asked to empty the rights table.
  const std::string rights = t.QueryValue("select count(*) from rights");
  const std::string roleRows = t.QueryValue("select count(*) from roles");
  auto Restored = [&](const std::string& id, const std::string& name) {
    auto row = NewRole(db, name);
    row->GetItem(0).SetAsString(id);
    row->GetItem(1).SetAsString("0123456789ABCDEF0123456789ABCDEF01234567");
    row->GetItem(2).SetAsString("2020-01-02 03:04:05");
    return row;
  };
  // Puts the roles behind a table without rows. The rows are held by unique pointers, so they are
  // moved in, and each call needs a fresh list.
  auto Tables = [&](std::vector<std::unique_ptr<TRepDataset>> roles) {
    std::vector<TDBInterface::TRestoredTable> tables(2);
    tables[0].Table = "rights";  // no rows: emptied
    tables[1].Table = "ROLES";
    tables[1].Rows = std::move(roles);
    return tables;
  };
  const std::size_t notices = t.Notifier().Notices().size();
  std::string error;
  {
    SCOPED_TRACE("a duplicate ID fails the whole restore");
    std::vector<std::unique_ptr<TRepDataset>> rows;
    rows.push_back(Restored("R1", "One"));
    rows.push_back(Restored("R1", "Again"));
    // The first R1 is valid by itself and only the second collides. The unchanged counts show that
    // neither the first row nor the emptying of the tables survived.
    EXPECT_FALSE(db.RestoreTables(Tables(std::move(rows)), error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(t.QueryValue("select count(*) from rights"), rights);
    EXPECT_EQ(t.QueryValue("select count(*) from roles"), roleRows);
  }
  {
    SCOPED_TRACE("a row without ID is refused before anything is written");
    std::vector<std::unique_ptr<TRepDataset>> rows;
    rows.push_back(Restored("", "NoID"));
    EXPECT_FALSE(db.RestoreTables(Tables(std::move(rows)), error));
    EXPECT_NE(error.find("has no ID"), std::string::npos) << error;
    EXPECT_EQ(t.QueryValue("select count(*) from roles"), roleRows);
  }
  {
    SCOPED_TRACE("an unknown table fails the whole restore");
    std::vector<TDBInterface::TRestoredTable> tables = Tables({});
    // The two tables before it are valid, so the failure has to protect them as well.
    tables.emplace_back().Table = "NOSUCHTABLE";
    EXPECT_FALSE(db.RestoreTables(tables, error));
    EXPECT_EQ(t.QueryValue("select count(*) from rights"), rights);
  }
  std::vector<std::unique_ptr<TRepDataset>> rows;
  rows.push_back(Restored("R1", "One"));
  rows.push_back(Restored("R2", ""));
  // Clear makes the name NULL, which is not the same as the empty string it was created with;
  // coalesce makes the difference visible in the query below.
  rows.back()->FindItem("name")->Clear();
  ASSERT_TRUE(db.RestoreTables(Tables(std::move(rows)), error)) << error;
  EXPECT_EQ(t.Query("select id, hash, lastupdate, coalesce(name, '<null>') from roles order by id"),
            (std::vector<std::vector<std::string>>{
                {"R1", "0123456789ABCDEF0123456789ABCDEF01234567", "2020-01-02 03:04:05.0000", "One"},
                {"R2", "0123456789ABCDEF0123456789ABCDEF01234567", "2020-01-02 03:04:05.0000", "<null>"}}));
  EXPECT_EQ(t.QueryValue("select count(*) from rights"), "0");
  EXPECT_EQ(t.QueryValue("select count(*) from sys_rep_delete"), "0");
  // The only notice so far is that of the insert at the top. Neither the failed restores nor the
  // successful one may add another.
  EXPECT_EQ(t.Notifier().Notices().size(), notices);
}

// Rows deleted without tombstones would come back from peers at the next
// comparison: a replicating server refuses and changes nothing.
TEST(DBInterfaceWriteTest, RestoreTablesIsRefusedWhileReplicationHasPeers) {
  TTestDatabase t(2);
  TDBInterface& db = t.DB();
  EXPECT_TRUE(db.HasReplicationPeers());
  const std::string roles = t.QueryValue("select count(*) from roles");
  std::vector<TDBInterface::TRestoredTable> tables(1);
  // The table comes without rows, so a restore that went ahead would empty it; the unchanged count
  // shows that it did not.
  tables[0].Table = "ROLES";
  std::string error;
  EXPECT_FALSE(db.RestoreTables(tables, error));
  EXPECT_EQ(error, "Restore is only possible while replication has no peers.");
  EXPECT_EQ(t.QueryValue("select count(*) from roles"), roles);
}

}  // namespace

namespace {

// A unit of one role row whose commit waits for a gate, so that a test
// decides how long it stays pending.
class TGatedUnit : public TDeferredUnit {
 public:
  // The row is passed to the unit by reference, while row_ keeps ownership. As row_ is declared
  // before unit_, it is destroyed after it and the row exists for the whole life of the unit.
  TGatedUnit(TDBInterface& db, const std::string& name, std::shared_future<void> gate)
      : row_(NewRole(db, name)), unit_(db.WriteUnit()), gate_(std::move(gate)) {
    unit_.Insert("roles", *row_);
  }
  // The gate sits here, so whoever fetches the unit in order to write it blocks until the promise
  // is fulfilled. Until then the unit stays pending.
  TWriteUnit& Unit() override {
    gate_.wait();
    return unit_;
  }
  std::int64_t Bytes() const override { return 1000; }
  void Committed() override { ++committed; }

  // Shared by all objects of this class, in whichever test they are made. One test expects exactly
  // 1, so the derived units override Committed without counting.
  static inline std::atomic<int> committed{0};

 private:
  std::unique_ptr<TRepDataset> row_;
  TWriteUnit unit_;
  std::shared_future<void> gate_;
};

}  // namespace

// A read inside a row callback belongs to the read that began before the
// unit was handed over: it does not wait at the barrier (where it could wait
// for a committer that needs the pair the callback's thread holds).
TEST(DBInterfaceDeferredTest, AReadInsideARowCallbackDoesNotWaitAtTheBarrier) {
  // Counts apart from the other tests' units.
  class TNestedUnit : public TGatedUnit {
   public:
    using TGatedUnit::TGatedUnit;
    void Committed() override {}
  };
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  // No gathering: only the gate keeps the unit pending here.
  settings.gather = std::chrono::milliseconds(0);
  db.StartDeferredCommits(settings);
  std::promise<void> open;
  std::string seen;
  // In Firebird, rdb$database holds a single row, so the callback runs once. It must not run more
  // often, because get_future may be called only once on a promise.
  db.EachRow("select 1 from rdb$database", nullptr, 1, [&](const TBaseDataset&) {
    std::unique_ptr<TDeferredUnit> unit =
        std::make_unique<TNestedUnit>(db, "Nested", open.get_future().share());
    EXPECT_TRUE(db.DeferCommit(unit));
    seen = db.OpenSQL("select count(*) from roles where name = :0", {"Nested"}, 1)
               ->GetItem(0)
               .GetItem(0)
               .GetAsString();
    return true;
  });
  // The gate is still closed, so the row cannot be there yet. The count of 0 together with the
  // missing log line shows that the read passed the barrier at once instead of giving up after a
  // wait.
  EXPECT_EQ(seen, "0");
  EXPECT_TRUE(t.Log().Matching("A read went on without the rows").empty());
  // The gate has to open before the stop, since the unit cannot be written while it is closed.
  open.set_value();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db.PendingUnits() == 0; }));
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

// The committer gathers units for a while before it writes them, but not
// while someone waits for them: a reader at the barrier, or a writer that
// waits for keys a pending unit holds until its commit.
TEST(DBInterfaceDeferredTest, AWaitForPendingUnitsEndsTheGather) {
  // Holds its keys until it is committed; leaves the count of committed
  // gated units to the other tests.
  class TQuietUnit : public TGatedUnit {
   public:
    TQuietUnit(TDBInterface& db, const std::string& name, std::shared_future<void> gate,
               TKeyHolds::THold keys)
        : TGatedUnit(db, name, std::move(gate)), keys_(std::move(keys)) {}
    // Gives the keys back only after the commit, which is what lets a writer waiting in HoldKeys
    // go on.
    void Committed() override { keys_.Reset(); }

   private:
    TKeyHolds::THold keys_;
  };
  struct Case {
    const char* name;
    std::function<std::string(TDBInterface&)> wait;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"a read",
       [](TDBInterface& db) {
         return db.OpenSQL("select count(*) from roles where name starting with 'Gathered'", {}, 1)
             ->GetItem(0)
             .GetItem(0)
             .GetAsString();
       },
       "2"},
      {"a hold of keys",
       [](TDBInterface& db) {
         // Free keys are held at once, and hurry nothing.
         { const TKeyHolds::THold free = db.HoldKeys({"SERIES:4.5.6"}); }
         if (db.PendingUnits() != 2) return std::string("hurried by a free hold");
         // Blocks until the first unit, which owns this key, is committed and releases it.
         const TKeyHolds::THold hold = db.HoldKeys({"SERIES:1.2.3"});
         // Not a read: the units go without a reader's wait.
         return testsupport::WaitUntil([&db] { return db.PendingUnits() == 0; }) ? std::string("committed")
                                                                                 : std::string("pending");
       },
       "committed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestDatabase t;
    TDBInterface& db = t.DB();
    TDeferredCommitSettings settings;
    // The gather and the read wait both last 60 seconds, while the test waits only 10 for the
    // result. An answer in time therefore means that the wait itself ended the gather.
    settings.gather = std::chrono::milliseconds(60000);
    settings.readWait = std::chrono::milliseconds(60000);
    db.StartDeferredCommits(settings);
    std::promise<void> open;
    // The gate is open from the start, so only the gather holds these units back.
    open.set_value();
    const std::shared_future<void> opened = open.get_future().share();
    for (const char* name : {"Gathered", "Gathered too"}) {
      TKeyHolds::THold keys;
      // Only the first unit holds the key. The second has none and still has to be written, since
      // the case expects no unit to remain pending.
      if (std::string(name) == "Gathered") keys = db.HoldKeys({"SERIES:1.2.3"});
      std::unique_ptr<TDeferredUnit> unit = std::make_unique<TQuietUnit>(db, name, opened, std::move(keys));
      ASSERT_TRUE(db.DeferCommit(unit));
    }
    // Nobody waits: the units wait for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(db.PendingUnits(), 2u);
    auto waited = std::async(std::launch::async, [&] { return c.wait(db); });
    const bool ended = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A stop writes the units at once: the wait ends either way.
    if (!ended) (void)db.StopDeferredCommits(std::chrono::milliseconds(0));
    ASSERT_TRUE(ended) << "the wait lasts until the gather ends";
    EXPECT_EQ(waited.get(), c.answer);
    EXPECT_EQ(db.PendingUnits(), 0u);
    EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
  }
}

// An answered object keeps the hold of the keys it created until its rows
// are committed. A writer waiting for that hold would otherwise wait out the
// whole gather when the rows are handed over only after its wait began.
TEST(DBInterfaceDeferredTest, RowsHandedOverWhileAWriterWaitsForTheirHoldAreNotGathered) {
  // Carries the hold through the commit: it is moved in with the rows and released when they are
  // written.
  class THoldingUnit : public TGatedUnit {
   public:
    THoldingUnit(TDBInterface& db, std::shared_future<void> gate, TKeyHolds::THold hold)
        : TGatedUnit(db, "Holding", std::move(gate)), hold_(std::move(hold)) {}
    void Committed() override { hold_.Reset(); }

   private:
    TKeyHolds::THold hold_;
  };
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  // Ten minutes against the 30 seconds the test waits below, so the writer cannot get its key in
  // time by the gather simply running out.
  settings.gather = std::chrono::milliseconds(600000);
  db.StartDeferredCommits(settings);
  TKeyHolds::THold first = db.HoldKeys({"SERIES:1.2.3"});
  EXPECT_EQ(db.KeyHoldWaiters(), 0u);
  auto second = std::async(std::launch::async, [&db] {
    const TKeyHolds::THold hold = db.HoldKeys({"SERIES:1.2.3"});
    return !hold.Empty();
  });
  // Fixes the order the test is about: the second writer must already be waiting when the rows are
  // handed over. Without this the hand-over could come first, and the wait would begin with the
  // unit already pending.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db.KeyHoldWaiters() == 1; }));
  std::promise<void> open;
  open.set_value();
  // The hold moves into the unit, so from here on only its commit releases the key.
  std::unique_ptr<TDeferredUnit> unit =
      std::make_unique<THoldingUnit>(db, open.get_future().share(), std::move(first));
  ASSERT_TRUE(db.DeferCommit(unit));
  const bool ended = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A stop writes the unit at once: the wait ends either way.
  if (!ended) (void)db.StopDeferredCommits(std::chrono::milliseconds(0));
  ASSERT_TRUE(ended) << "the writer waits until the gather ends";
  EXPECT_TRUE(second.get());
  EXPECT_EQ(db.KeyHoldWaiters(), 0u);
  EXPECT_EQ(db.PendingUnits(), 0u);
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);
}

TEST(DBInterfaceDeferredTest, AReadWaitsForTheUnitsHandedOverBeforeItBegan) {
  TTestDatabase t;
  TDBInterface& db = t.DB();
  TDeferredCommitSettings settings;
  // With no gather, the closed gate is the only thing that delays the unit, and the test decides
  // when it opens.
  settings.gather = std::chrono::milliseconds(0);
  db.StartDeferredCommits(settings);
  const auto count = [&db](const std::string& name) {
    return db.OpenSQL("select count(*) from roles where name = :0", {name}, 1)
        ->GetItem(0)
        .GetItem(0)
        .GetAsString();
  };

  // Nothing pending: a read waits for nothing.
  EXPECT_EQ(count("Pending"), "0");

  std::promise<void> open;
  std::unique_ptr<TDeferredUnit> unit =
      std::make_unique<TGatedUnit>(db, "Pending", open.get_future().share());
  // The pointer is passed by reference: an accepted unit is taken over, while a refused one stays
  // with the caller, as the end of this test shows.
  ASSERT_TRUE(db.DeferCommit(unit));
  EXPECT_EQ(db.PendingUnits(), 1u);
  {
    // The committer's own reads and the storing path's checks do not wait.
    const TDBInterface::TReadBarrierExempt exempt;
    EXPECT_EQ(count("Pending"), "0");
  }
  std::atomic<bool> read{false};
  std::string seen;
  std::thread reader([&] {
    // seen is a plain string, written before the flag is set and read by the test only after the
    // join.
    seen = count("Pending");
    read = true;
  });
  // The reader stays at the barrier while the unit cannot commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(read.load());
  open.set_value();
  reader.join();
  EXPECT_EQ(seen, "1") << "the reader sees the unit handed over before it began";
  // Committed may run slightly after the rows become visible to the reader, so the counter is
  // waited for.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return TGatedUnit::committed.load() == 1; }));
  EXPECT_EQ(db.PendingUnits(), 0u);
  EXPECT_EQ(db.StopDeferredCommits(std::chrono::milliseconds(1000)), 0u);

  // Stopped: the caller keeps its unit and commits it itself.
  std::promise<void> never;
  unit = std::make_unique<TGatedUnit>(db, "Late", never.get_future().share());
  EXPECT_FALSE(db.DeferCommit(unit));
  EXPECT_NE(unit, nullptr);
}
