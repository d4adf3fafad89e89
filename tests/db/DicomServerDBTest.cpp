// The generic queries: statement shapes by their results, refused names and
// order clauses, and failures that raise instead of answering "nothing".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "db/DicomServerDB.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"

using schematest::QueryValue;

namespace {

// Exposes the pool, to see which connection the next operation gets.
class TProbeDB : public TDicomServerDB {
 public:
  using TDicomServerDB::Pool;
};

// Each test gets a fresh fixture, so rows, log lines and pooled connections never carry over from
// one test to the next.
class DicomServerDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SetDatabaseName(file_.Path());
    db_.SetUserName("SYSDBA");
    db_.SetActive(true);
    // The collector is attached only after the database is switched on, so it holds what the
    // operations under test log, and a test can demand an empty log. The rows go in through the
    // file path, not through db_.
    db_.SetOnLog(log_.Event());
    // Three groups: a NULL description, an empty one, and a text.
    schematest::RunStatements(file_.Path(),
                              {"INSERT INTO USERGROUPS (ID, NAME, DESCRIPTION) VALUES ('G1', 'b', NULL)",
                               "INSERT INTO USERGROUPS (ID, NAME, DESCRIPTION) VALUES ('G2', 'a', '')",
                               "INSERT INTO USERGROUPS (ID, NAME, DESCRIPTION) VALUES ('G3', 'c', 'x')"});
  }

  // Reads column 0 as the ID, so it fits "select *" on USERGROUPS and queries that name ID first.
  // The row order is kept, which lets callers check sorting as well as content.
  static std::vector<std::string> Ids(const TBaseDataList& rows) {
    std::vector<std::string> ids;
    for (int i = 0; i < rows.GetCount(); ++i) ids.push_back(rows.GetItem(i).GetItem(0).GetAsString());
    return ids;
  }

  // Members are destroyed in reverse order: db_ goes first, while the log collector it reports to
  // and the file it has open still exist. Keep db_ last.
  schematest::TSchemaFile file_;
  schematest::TLogLines log_;
  TProbeDB db_;
};

// columns and values pair up by position, and ids lists the expected rows in their exact order.
struct TWhereCase {
  const char* name;
  std::vector<std::string> columns;
  std::vector<std::string> values;
  int maxRows;
  const char* orderBy;
  std::vector<std::string> ids;
};

// The names are b, a, c for G1, G2, G3, so "name desc" gives G3, G1, G2, and a maximum of 2 by
// name gives G2, G1. Ordered by description, the NULL of G1 comes before the empty text of G2. The
// case with two conditions finds nothing because G2 is named a but has an empty description, not
// NULL.
TEST_F(DicomServerDBTest, SelectWhereConditionsAndOrder) {
  const TWhereCase cases[] = {
      {"no columns, every row", {}, {}, 10, "id", {"G1", "G2", "G3"}},
      {"empty value asks for NULL", {"description"}, {""}, 10, "", {"G1"}},
      {"text value", {"DESCRIPTION"}, {"x"}, 10, "", {"G3"}},
      {"two conditions", {"name", "description"}, {"a", ""}, 10, "", {}},
      {"order with direction", {}, {}, 10, "name desc", {"G3", "G1", "G2"}},
      {"order by several, qualified", {}, {}, 10, "usergroups.description asc, NAME", {"G1", "G2", "G3"}},
      {"maximum", {}, {}, 2, "name", {"G2", "G1"}},
      {"maximum 0", {}, {}, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = db_.SelectWhere("usergroups", c.columns, c.values, c.maxRows, c.orderBy);
    // Finding no rows, or asking for 0 of them, still answers a list; only its count is 0.
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(Ids(*rows), c.ids);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(DicomServerDBTest, SingleRowOperations) {
  // The two lookups treat an empty value differently. SelectFirstByField compares with the empty
  // text and finds G2, while SelectFirst, like SelectWhere, turns it into a test for NULL and
  // finds G1. Swapping one for the other changes which rows a caller gets.
  auto empty = db_.SelectFirstByField("USERGROUPS", "description", "");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetItem(0).GetAsString(), "G2") << "an empty value matches the empty text, not NULL";

  auto first = db_.SelectFirst("USERGROUPS", {"description"}, {""}, "name");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetItem(0).GetAsString(), "G1");

  auto byId = db_.GetDatasetByID("usergroups", "G1");
  ASSERT_NE(byId, nullptr);
  EXPECT_EQ(byId->FindItem("name")->GetAsString(), "b");
  EXPECT_FALSE(byId->FindItem("description")->IsSet()) << "NULL reads back unset";
  // An unknown ID is an ordinary answer, a null pointer, and does not raise.
  EXPECT_EQ(db_.GetDatasetByID("usergroups", "NOPE"), nullptr);

  EXPECT_TRUE(db_.RecordExists("USERGROUPS", {"name", "description"}, {"c", "x"}));
  // One column with two values answers false although a group named c exists: the surplus value is
  // not simply dropped. Empty lists answer false too, although the table has rows.
  EXPECT_FALSE(db_.RecordExists("USERGROUPS", {"name"}, {"c", "x"})) << "mismatched lists";
  EXPECT_FALSE(db_.RecordExists("USERGROUPS", {}, {}));
  EXPECT_EQ(Ids(*db_.SelectByField("USERGROUPS", "name", "a", 5, "")), std::vector<std::string>{"G2"});
  EXPECT_EQ(db_.SelectTable("USERGROUPS", 10)->GetCount(), 3);
}

// Names and order clauses become part of the statement text and cannot be bound as parameters, so
// they have to be checked before the statement is built. Even forms that SQL itself would accept,
// such as a column position, are refused. A refusal answers an empty list or a null row and leaves
// a log line, where a failing statement raises.
TEST_F(DicomServerDBTest, UnknownNamesAndOrderClausesAreRefused) {
  struct TCase {
    const char* name;
    const char* table;
    const char* column;
    const char* orderBy;
  };
  const TCase cases[] = {
      {"unknown table", "NOSUCHTABLE", "name", ""},
      {"table with a statement", "USERGROUPS where 1=1 --", "name", ""},
      {"local table", "SYS_DB_VERSION", "dbversion", ""},
      {"unknown column", "USERGROUPS", "password", ""},
      {"column with a condition", "USERGROUPS", "name = name or 1", ""},
      {"order by a statement", "USERGROUPS", "name", "name; delete from usergroups"},
      {"order by a sub-select", "USERGROUPS", "name", "(select 1 from rdb$database)"},
      {"order by a position", "USERGROUPS", "name", "1"},
      {"order with an unknown word", "USERGROUPS", "name", "name descending"},
      {"order by another table's column", "USERGROUPS", "name", "users.loginname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so the size is taken anew for each one; otherwise the line of
    // an earlier case would satisfy the check.
    const size_t before = log_.Lines().size();
    auto rows = db_.SelectWhere(c.table, {c.column}, {"a"}, 10, c.orderBy);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->GetCount(), 0);
    EXPECT_EQ(db_.SelectFirst(c.table, {c.column}, {"a"}, c.orderBy), nullptr);
    auto lines = log_.Lines();
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back().first, 2);
    // rfind with start 0 can only match at the beginning, so a result of 0 means the line starts
    // with this text.
    EXPECT_EQ(lines.back().second.rfind("[LocalDatabase] Query refused: ", 0), 0u) << lines.back().second;
  }
  // Counted through the file path, independently of db_: the delete placed in the order clause has
  // not removed a row.
  EXPECT_EQ(QueryValue(file_.Path(), "select count(*) from USERGROUPS"), "3");
}

// The division near the end fails in the middle of a result: for G1 it is 1 / (1 - 2) = -1, for G2
// it is 1 / (2 - 2). The order by ID puts a good row before the failing one, so a reader that
// swallowed the error would answer one row.
TEST_F(DicomServerDBTest, FailingStatementRaisesAndDropsItsConnection) {
  std::string used;
  {
    // Takes a pair and gives it straight back, only to learn its name. The failing query is
    // expected to run on this idle pair, so the name must not turn up again afterwards.
    TDBConnectionPair* pair = db_.Pool().GetConnection();
    used = pair->Name();
    pair->SetState(1);
    db_.Pool().ReturnConnection(pair);
  }
  std::string message;
  try {
    (void)db_.OpenSQL("select * from NOSUCHTABLE where ID = :0", {"secret-value"}, 10);
    ADD_FAILURE() << "a failed statement must not answer a result";
  } catch (const ELocalDBException& e) {
    message = e.what();
  }
  // The message quotes the statement with its marker :0 as the caller wrote it, which is why the
  // bound value cannot appear in it.
  EXPECT_EQ(message.rfind("Query failed: select * from NOSUCHTABLE where ID = :0 Message: ", 0), 0u)
      << message;
  EXPECT_EQ(message.find("secret-value"), std::string::npos) << "values are not reported";
  EXPECT_TRUE(log_.Lines().empty()) << "the catcher logs, not the query";

  TDBConnectionPair* next = db_.Pool().GetConnection();
  EXPECT_NE(next->Name(), used) << "the failed connection is closed, not reused";
  next->SetState(1);
  db_.Pool().ReturnConnection(next);
  // Covers both the pair taken here and the one the failed query used: a failure must not leave a
  // pair counted as busy.
  EXPECT_EQ(db_.BusyCount(), 0);

  // A failure while rows are read raises too, not the rows read so far.
  EXPECT_THROW(
      (void)db_.OpenSQL(
          "select ID, 1 / (cast(substring(ID from 2) as integer) - 2) from USERGROUPS order by ID", {}, 10),
      ELocalDBException);
  EXPECT_FALSE(db_.ExecSQL("update NOSUCHTABLE set X = 1")) << "a statement of the caller's answers false";
  // The single line comes from ExecSQL, which catches the failure itself and so has to log it. The
  // OpenSQL calls above raised and logged nothing.
  EXPECT_EQ(log_.Matching("Query failed").size(), 1u);
}

TEST_F(DicomServerDBTest, FreeQueriesBindPositionsAndDescribeTheirColumns) {
  // The second condition works as a switch: with :1 NULL every row passes, otherwise only the rows
  // named by :0. The row count therefore shows whether :1 was bound as NULL, 3 rows against 1.
  const std::string sql =
      "select ID, NAME, DESCRIPTION, char_length(NAME) as LEN from USERGROUPS "
      "where (NAME = :0 or cast(:1 as varchar(10)) is null) order by ID";
  EXPECT_EQ(db_.OpenSQL(sql, {"c", ""}, 10)->GetCount(), 3) << "an empty text leaves its parameter NULL";
  auto rows = db_.OpenSQL(sql, {"c", "x"}, 10);
  ASSERT_EQ(rows->GetCount(), 1);
  const TBaseDataset& row = rows->GetItem(0);
  EXPECT_EQ(row.GetItem(0).GetAsString(), "G3");
  EXPECT_EQ(row.FindItem("name")->Kind(), ftString);
  EXPECT_EQ(row.FindItem("name")->Size(), 32);
  EXPECT_EQ(row.FindItem("len")->Kind(), ftInteger);
  EXPECT_EQ(row.FindItem("len")->GetAsInteger(), 1);
  // The same statement again on the pooled connection, which keeps it
  // prepared: the empty text is NULL again, not the value of the last call.
  EXPECT_EQ(db_.OpenSQL(sql, {"c", ""}, 10)->GetCount(), 3);
  // Without a parameter list both markers are NULL. The comparison with NAME is then unknown, but
  // the second condition holds, so all three rows are visited and counted.
  EXPECT_EQ(db_.EachRow(sql, nullptr, 10, [](const TBaseDataset&) { return true; }), 3);

  // Each line is a position, an equals sign and the value. The second value contains an equals
  // sign itself and matches no NAME, so only :0 finds a row, G2.
  std::vector<std::string> lines = {"0=a", "1=ignored=still"};
  EXPECT_EQ(Ids(*db_.OpenSQLParamList("select ID from USERGROUPS where NAME = :0 or NAME = :1", &lines, 10)),
            std::vector<std::string>{"G2"});
  EXPECT_EQ(db_.OpenSQLParamList("select ID from USERGROUPS", nullptr, 10)->GetCount(), 3);
  EXPECT_EQ(db_.OpenSQL("select ID from USERGROUPS", {}, 0)->GetCount(), 0);
}

// A closed database must not look like an empty table, so the reading calls raise. ExecSQL keeps
// to its own contract and answers false, here without a log line.
TEST_F(DicomServerDBTest, ClosedDatabaseRaisesForEveryQuery) {
  db_.SetActive(false);
  EXPECT_THROW((void)db_.SelectWhere("USERGROUPS", {}, {}, 10, ""), ELocalDBException);
  EXPECT_THROW((void)db_.SelectTable("USERGROUPS", 10), ELocalDBException);
  EXPECT_THROW((void)db_.OpenSQL("select ID from USERGROUPS", {}, 10), ELocalDBException);
  EXPECT_THROW((void)db_.GetDatasetByID("USERGROUPS", "G1"), ELocalDBException);
  EXPECT_THROW((void)db_.SelectFirstByField("USERGROUPS", "name", "a"), ELocalDBException);
  EXPECT_THROW((void)db_.RecordExists("USERGROUPS", {"name"}, {"a"}), ELocalDBException);
  EXPECT_FALSE(db_.ExecSQL("delete from USERGROUPS"));
  EXPECT_TRUE(log_.Lines().empty());
}

// The statements prepared on the attachments of this database, as the
// engine's monitoring tables show them: (attachment, statement number) of
// each statement with the text.
std::vector<std::pair<std::int64_t, std::int64_t>> PreparedStatements(const std::string& path,
                                                                      const std::string& text) {
  // Uses a connection of its own, so looking does not take a pair from the pool or prepare
  // anything on one. The engine keeps its monitoring data fixed within a transaction, so each call
  // starts a new one to see the current state.
  TSqlConnection monitor;
  monitor.SetDatabaseName(path);
  monitor.SetUserName("SYSDBA");
  monitor.Open();
  TSqlTransaction transaction(monitor);
  transaction.SetParams({"isc_tpb_concurrency", "isc_tpb_wait"});
  transaction.Start();
  TSqlQuery query(monitor, transaction);
  query.SetSQL("select mon$attachment_id, mon$statement_id, mon$sql_text from mon$statements");
  std::vector<std::pair<std::int64_t, std::int64_t>> found;
  for (query.Open(); !query.Eof(); query.Next()) {
    // The texts are compared character for character, so the caller must give the spacing and the
    // "?" markers exactly as prepared.
    if (query.Field(2).AsString() == text)
      found.emplace_back(query.Field(0).AsInt64(), query.Field(1).AsInt64());
  }
  query.Close();
  transaction.Commit();
  // Sorting by attachment first puts two statements of one attachment side by side. The callers
  // compare only neighbours and depend on this order.
  std::sort(found.begin(), found.end());
  return found;
}

// Queries of the same text from many threads, over the pool's pairs: each
// text is prepared once on each pair that runs it, and later runs take that
// statement up again instead of preparing it anew.
TEST_F(DicomServerDBTest, EachTextIsPreparedOncePerPooledPair) {
  // run is called from several threads at once, so it may only use locals and db_.
  struct TKind {
    const char* name;
    std::string text;  // as prepared, markers as "?"
    std::function<void()> run;
  };
  const std::vector<TKind> kinds = {
      {"free query", "select NAME from USERGROUPS where ID = ?",
       [this] {
         EXPECT_EQ(db_.OpenSQL("select NAME from USERGROUPS where ID = :0", {"G1"}, 1)->GetCount(), 1);
       }},
      {"row visitor", "select ID from USERGROUPS where NAME = ? or cast(? as varchar(10)) is null",
       [this] {
         const std::vector<std::string> params = {"0=a", "1="};
         EXPECT_EQ(db_.EachRow("select ID from USERGROUPS where NAME = :0 or cast(:1 as varchar(10)) is null",
                               &params, 10, [](const TBaseDataset&) { return true; }),
                   3);
       }},
      {"row by ID", "select * from USERGROUPS where id = ?",
       [this] { EXPECT_NE(db_.GetDatasetByID("USERGROUPS", "G2"), nullptr); }},
  };
  // Four threads with ten rounds of three queries make 120 runs. All threads are joined before it
  // returns, so no query is still running when the monitoring tables are read.
  auto runEverywhere = [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          for (const TKind& kind : kinds) kind.run();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  };
  runEverywhere();
  std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> first;
  for (const TKind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    first.push_back(PreparedStatements(file_.Path(), kind.text));
    // Without this check a text that differs from the prepared one by a single space would find
    // nothing, and the comparisons below would pass without testing anything.
    ASSERT_FALSE(first.back().empty());
    EXPECT_LE(static_cast<int>(first.back().size()), db_.Pool().Count());
    for (std::size_t i = 1; i < first.back().size(); ++i)
      EXPECT_NE(first.back()[i].first, first.back()[i - 1].first) << "prepared twice on one pair";
  }
  runEverywhere();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    SCOPED_TRACE(kinds[k].name);
    const auto again = PreparedStatements(file_.Path(), kinds[k].text);
    // A pair made meanwhile prepares the text once too; those that ran it
    // before keep their statement.
    for (const auto& statement : first[k])
      EXPECT_NE(std::find(again.begin(), again.end(), statement), again.end()) << "prepared again";
    for (std::size_t i = 1; i < again.size(); ++i) EXPECT_NE(again[i].first, again[i - 1].first);
  }
  EXPECT_EQ(db_.Pool().BusyCount(), 0);
}

// Every pooled pair held by a thread inside a row callback, each of which
// reads once more: the inner reads get pairs beyond the pool's count instead
// of waiting for one of the held pairs, which would never come back.
TEST_F(DicomServerDBTest, ReadsInsideRowCallbacksDoNotWaitForTheHeldPool) {
  const int threads = db_.Pool().Count();
  std::latch allHold(threads);
  std::atomic<int> done = 0;
  std::atomic<int> innerRows = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < threads; ++i) {
    readers.emplace_back([&] {
      try {
        // One row at most means one callback per reader, and so exactly one arrival each, as the
        // latch expects.
        db_.EachRow("SELECT FIRST 1 ID FROM USERGROUPS", nullptr, 1, [&](const TBaseDataset&) {
          allHold.arrive_and_wait();
          std::unique_ptr<TBaseDataList> rows =
              db_.OpenSQLParamList("SELECT NAME FROM USERGROUPS WHERE ID = 'G1'", nullptr, 1);
          innerRows += rows->GetCount();
          return true;
        });
      } catch (const std::exception&) {
      }
      // Counted after the catch, so a reader whose read raised also ends the wait. Such a failure
      // shows in innerRows, which then falls short of one row per reader.
      ++done;
    });
  }
  const bool finished =
      testsupport::WaitUntil([&] { return done.load() == threads; }, std::chrono::seconds(60));
  // Before the mend the readers wait forever: switching the pool off makes
  // their waits raise, so the test ends either way.
  if (!finished) db_.Pool().SetActive(false);
  // Joined before the assertion, because ASSERT_TRUE returns from the test on failure, and
  // destroying threads that are still joinable ends the program.
  for (std::thread& reader : readers) reader.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(innerRows.load(), threads);
  // The pairs beyond the count are closed as they come back.
  EXPECT_EQ(db_.Pool().BusyCount(), 0);
}

}  // namespace
