/*
 * Tests the SQL layer from the text of a statement up to a live Firebird database. The first part
 * needs no database: it rewrites named markers to question marks and converts day counts to
 * timestamps and back. The rest shares a fixture with a fresh database, one open connection and
 * one default transaction, which the tests start and end around their queries. Ddl uses that same
 * transaction, so it must be called while none is running. Where reading back through the same
 * layer would prove too little, a second attachment or the engine's own tools look at the file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/SqlConnection.h"
#include "platform/SqlDateTime.h"
#include "platform/detail/SqlParamParser.h"
#include "support/FirebirdDatabase.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

using platform::detail::ParseSqlParameters;

// ------------------------------------------------------------ parameter text

struct TRewriteCase {
  // Becomes part of the test's name in the generator at the end of the list, so it must be unique
  // and made of letters, digits or underscores.
  std::string name;
  std::string sql;
  std::string text;
  // The distinct parameters in order of first appearance, spelled as first written. A plain
  // question mark in the source has an empty name and is a parameter of its own.
  std::vector<std::string> names;
  // One entry for each question mark in the rewritten text, holding the index of its parameter in
  // names: {0, 0, 1} binds the first parameter at the first two marks and the second at the last.
  std::vector<int> slots;
};

class SqlParamRewrite : public ::testing::TestWithParam<TRewriteCase> {};

TEST_P(SqlParamRewrite, MarkersBecomeQuestionMarks) {
  const auto& c = GetParam();
  auto parsed = ParseSqlParameters(c.sql);
  EXPECT_EQ(parsed.Text, c.text);
  EXPECT_EQ(parsed.Names, c.names);
  EXPECT_EQ(parsed.Slots, c.slots);
}

// Besides plain markers, the cases hold colons that must stay as they are because they stand in a
// literal, a quoted name, a comment or a q'{...}' quote. A literal without its closing quote
// reaches to the end of the text, so the marker in it stays too.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlParamRewrite,
    ::testing::Values(
        TRewriteCase{"Numbered",
                     "select * from t where a = :0 and b = :1",
                     "select * from t where a = ? and b = ?",
                     {"0", "1"},
                     {0, 1}},
        TRewriteCase{
            "Named", "select * from t where id = :lid", "select * from t where id = ?", {"lid"}, {0}},
        TRewriteCase{"RepeatedNameIsOneParameter",
                     "where a = :X or b = :x or c = :y",
                     "where a = ? or b = ? or c = ?",
                     {"X", "y"},
                     {0, 0, 1}},
        TRewriteCase{
            "InsideLiteral", "where a = ':no' and b = :yes", "where a = ':no' and b = ?", {"yes"}, {0}},
        TRewriteCase{"DoubledQuoteInLiteral",
                     "where a = 'it''s :no' and b = :p",
                     "where a = 'it''s :no' and b = ?",
                     {"p"},
                     {0}},
        TRewriteCase{
            "QuotedName", "select \":no\" from t where a=:p", "select \":no\" from t where a=?", {"p"}, {0}},
        TRewriteCase{"LineComment",
                     "select 1 -- :no\nfrom t where a = :p",
                     "select 1 -- :no\nfrom t where a = ?",
                     {"p"},
                     {0}},
        TRewriteCase{"BlockComment",
                     "select /* :no */ 1 from t where a=:p",
                     "select /* :no */ 1 from t where a=?",
                     {"p"},
                     {0}},
        TRewriteCase{
            "AlternativeQuote", "where a = q'{:no}' and b = :p", "where a = q'{:no}' and b = ?", {"p"}, {0}},
        TRewriteCase{"ColonAlone", "select 'a' || ':' from t", "select 'a' || ':' from t", {}, {}},
        TRewriteCase{"UnterminatedLiteral", "where a = ':no", "where a = ':no", {}, {}},
        TRewriteCase{"OwnQuestionMarks",
                     "where a = ? and b = :p and c = ?",
                     "where a = ? and b = ? and c = ?",
                     {"", "p", ""},
                     {0, 1, 2}}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ date-time text

TEST(SqlDateTime, DayCountsSplitExactlyToTicks) {
  struct TCase {
    const char* name;
    int y, m, d;
    // Ten-thousandths of a second since midnight, from 0 to kTicksPerDay - 1; a quarter of a day
    // is six o'clock.
    std::int64_t ticks;
  };
  const TCase cases[] = {
      {"Epoch", 1899, 12, 30, 0},
      {"DayBeforeEpochAtSix", 1899, 12, 29, platform::kTicksPerDay / 4},
      {"LastTick", 2024, 5, 1, platform::kTicksPerDay - 1},
      {"OneTick", 2038, 1, 19, 1},
      {"FarFuture", 9999, 12, 31, 123456789},
      {"Gregorian", 1600, 2, 29, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t days = platform::CivilToDays(c.y, c.m, c.d);
    int y, m, d;
    platform::DaysToCivil(days, y, m, d);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(d, c.d);
    // Day and ticks share one double here. Near day 2958465, the last day of 9999, neighbouring
    // doubles lie about 4.7e-10 of a day apart and a tick is about 1.2e-9, so the exact tick can
    // still be recovered by rounding.
    double value = platform::MakeDayCount(days, c.ticks);
    std::int64_t days2, ticks2;
    platform::SplitDayCount(value, days2, ticks2);
    EXPECT_EQ(days2, days);
    EXPECT_EQ(ticks2, c.ticks);
  }
  EXPECT_EQ(platform::CivilToDays(1970, 1, 1), 25569);
  // Before day 0 the fraction counts away from zero while the clock still runs forward: six in the
  // morning of day -1 is -1.25, not -0.75.
  EXPECT_DOUBLE_EQ(platform::MakeDayCount(-1, platform::kTicksPerDay / 4), -1.25);
}

TEST(SqlDateTime, TimestampTextCutsToTheSecond) {
  const std::int64_t day = platform::CivilToDays(2024, 2, 29);
  EXPECT_EQ(platform::DayCountTimestampText(platform::MakeDayCount(day, 0)), "2024-02-29 00:00:00");
  // 23:59:59.9999 stays in its second and its day.
  EXPECT_EQ(platform::DayCountTimestampText(platform::MakeDayCount(day, platform::kTicksPerDay - 1)),
            "2024-02-29 23:59:59");
  EXPECT_EQ(platform::DayCountTimestampText(-1.25), "1899-12-29 06:00:00");
  // To the tick: the last tick of the day, and a fraction that reads back.
  EXPECT_EQ(platform::DayCountTimestampTextToTick(platform::MakeDayCount(day, platform::kTicksPerDay - 1)),
            "2024-02-29 23:59:59.9999");
  // 61 seconds are 610000 ticks and give 00:01:01; the other 420 ticks are 0.0420 seconds, so the
  // fraction must keep its leading zero.
  EXPECT_EQ(platform::DayCountTimestampTextToTick(platform::MakeDayCount(day, 10000 * 61 + 420)),
            "2024-02-29 00:01:01.0420");
}

// ----------------------------------------------------- database round trips

class SqlConnectionDb : public ::testing::Test {
 protected:
  // The order matters: the file must exist before the connection opens it, and the transaction is
  // built on the connection. The connection gets a plain pointer to the default transaction, which
  // tr_ goes on owning.
  void SetUp() override {
    db_ = std::make_unique<testsupport::TFirebirdDatabase>();
    conn_ = std::make_unique<TSqlConnection>();
    conn_->SetDatabaseName(db_->Path());
    conn_->SetUserName("SYSDBA");
    conn_->Open();
    tr_ = std::make_unique<TSqlTransaction>(*conn_);
    // With these parameters a read that meets another transaction's uncommitted row waits for it
    // instead of taking the last committed version.
    tr_->SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_no_rec_version"});
    conn_->SetDefaultTransaction(tr_.get());
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, so that the transaction goes before its connection
    // and the connection before the database it is attached to.
    tr_.reset();
    conn_.reset();
    db_.reset();
  }
  // Runs DDL committed, outside the test's transaction.
  void Ddl(const std::string& sql) {
    // Start throws when the transaction is already running, so a test has to commit or roll back
    // before it calls this. The commit is what makes the new definition usable by the statements
    // that follow.
    tr_->Start();
    conn_->ExecuteImmediate(*tr_, sql);
    tr_->Commit();
  }

  std::unique_ptr<testsupport::TFirebirdDatabase> db_;
  std::unique_ptr<TSqlConnection> conn_;
  std::unique_ptr<TSqlTransaction> tr_;
};

// Blobs are read to their length in pieces of one segment: every length
// around a segment's size, an empty blob and a NULL come back as written.
TEST_F(SqlConnectionDb, BlobsOfEveryLengthAroundASegmentReadBackWhole) {
  Ddl("create table blobs (id integer not null primary key, bin blob)");
  // Zero stands for an empty blob, which must stay distinct from the NULL added further down.
  // Three lengths straddle 32768, 65536 is exactly twice that, and 200001 leaves an uneven rest
  // after several pieces.
  const std::vector<std::size_t> lengths = {0, 1, 32767, 32768, 32769, 65536, 200001};
  const auto content = [](std::size_t length) {
    std::string bytes(length, '\0');
    // The length is part of the formula, so blobs of different rows start differently. The pattern
    // repeats after 251 bytes, and 32768 leaves a remainder of 138 on division by it, so a piece
    // read twice or out of place is noticed.
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + length) % 251);
    return bytes;
  };
  tr_->Start();
  {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("insert into blobs values (:id, :bin)");
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      q.ParamByName("id").SetInt64(static_cast<std::int64_t>(i));
      q.ParamByName("bin").SetBlob(content(lengths[i]));
      q.ExecSQL();
    }
    // Clearing sets the parameters to NULL, so this last row, with id 7, gets a key and a NULL
    // blob.
    q.ClearParams();
    q.Param(0).SetInt64(static_cast<std::int64_t>(lengths.size()));
    q.ExecSQL();
  }
  tr_->Commit();
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  q.SetSQL("select id, bin from blobs order by id");
  q.Open();
  // The ids were given out in the order of lengths and the query sorts by id, so the row and the
  // expected length advance together. What remains after the loop is the NULL row.
  for (std::size_t length : lengths) {
    SCOPED_TRACE(length);
    ASSERT_FALSE(q.Eof());
    EXPECT_EQ(q.FieldByName("bin").AsBlob(), content(length));
    q.Next();
  }
  ASSERT_FALSE(q.Eof());
  EXPECT_TRUE(q.FieldByName("bin").IsNull());
  q.Close();
  tr_->Commit();
}

// A database this process opens itself gets a page cache sized for a
// server's tables, whatever the engine's own default.
TEST_F(SqlConnectionDb, AnEmbeddedDatabaseHasTheServersPageCache) {
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  // The monitoring table tells how many pages the running engine really holds in its cache, so the
  // check does not depend on what the connection asked for.
  q.SetSQL("select mon$page_buffers from mon$database");
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Field(0).AsInt64(), 16384);
  q.Close();
  tr_->Commit();
}

TEST_F(SqlConnectionDb, TypedValuesRoundTrip) {
  Ddl("create table vals (id integer not null primary key, i64 bigint, dbl double precision, ts timestamp, "
      "txt varchar(20), flag boolean, bin blob, memo blob sub_type text)");
  const std::string emoji = "\xF0\x9F\x98\x80 ok";  // a 4-byte UTF-8 character
  // The length 5 must be given, because the bare literal would end at its first zero byte. With
  // the 70000 that follow, the blob has 70005 bytes, the number isql is asked for at the end.
  const std::string blob = std::string("a\0b\0\xff", 5) + std::string(70000, 'z');
  // 45296 seconds are 12:34:56 and the 1234 extra ticks are .1234, which gives the timestamp text
  // looked for in the isql output.
  const double ts = platform::MakeDayCount(platform::CivilToDays(2024, 5, 1), 45296 * 10000LL + 1234);
  {
    tr_->Start();
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("insert into vals values (:id, :i64, :dbl, :ts, :txt, :flag, :bin, :memo)");
    ASSERT_EQ(q.ParamCount(), 8);
    q.ParamByName("id").SetInt64(1);
    q.ParamByName("i64").SetInt64(-5000000000LL);
    q.ParamByName("dbl").SetDouble(0.1);
    q.ParamByName("ts").SetDateTime(ts);
    q.ParamByName("txt").SetString(emoji);
    q.ParamByName("flag").SetBoolean(true);
    q.ParamByName("bin").SetBlob(blob);
    q.ParamByName("memo").SetString(emoji);
    q.ExecSQL();
    // Second row by position, every value NULL but the key.
    q.ClearParams();
    q.Param(0).SetInt64(2);
    q.ExecSQL();
    tr_->Commit();
  }
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  q.SetSQL("select * from vals order by id");
  q.Open();
  ASSERT_FALSE(q.Eof());
  // The column was created as i64 and is stored as I64; the fields below are asked for in lower
  // case, so the lookup must ignore case.
  EXPECT_EQ(q.FieldByName("I64").AsInt64(), -5000000000LL);
  EXPECT_EQ(q.FieldByName("dbl").AsDouble(), 0.1);
  // Compared for equality and not for nearness: a timestamp of whole ticks must come back as the
  // very same double.
  EXPECT_EQ(q.FieldByName("ts").AsDateTime(), ts);
  EXPECT_EQ(q.FieldByName("txt").AsString(), emoji);
  EXPECT_TRUE(q.FieldByName("flag").AsBoolean());
  EXPECT_EQ(q.FieldByName("bin").AsBlob(), blob);
  EXPECT_EQ(q.FieldByName("memo").AsString(), emoji);
  q.Next();
  ASSERT_FALSE(q.Eof());
  // Starts at 1 because field 0 is the key, the one value that was set in this row.
  for (int i = 1; i < q.FieldCount(); ++i) {
    SCOPED_TRACE(q.Field(i).Column().Name);
    EXPECT_TRUE(q.Field(i).IsNull());
  }
  q.Next();
  EXPECT_TRUE(q.Eof());
  q.Close();
  tr_->Commit();
  conn_->Close();
  // A mistake made alike in writing and in reading would pass the checks above. isql reads the row
  // without this layer, so its output shows what the database really holds.
  std::string out = testsupport::RunIsql(
      db_->Path(),
      "set list on; select i64, ts, txt, flag, octet_length(bin) as binlen from vals where id = 1;");
  EXPECT_NE(out.find("-5000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("2024-05-01 12:34:56.1234"), std::string::npos) << out;
  EXPECT_NE(out.find(emoji), std::string::npos) << out;
  EXPECT_NE(out.find("<true>"), std::string::npos) << out;
  EXPECT_NE(out.find("70005"), std::string::npos) << out;
}

}  // namespace

namespace {

TEST_F(SqlConnectionDb, ColumnsReportTypeLengthAndNullability) {
  Ddl("create table cols (c_small smallint not null, c_int integer, c_big bigint, c_num0 numeric(18,0), "
      "c_num2 numeric(9,2), c_dec decimal(18,4), c_bool boolean, c_float float, c_double double precision, "
      "c_date date, c_time time, c_ts timestamp, c_char char(10), c_varchar varchar(68) not null, "
      "c_octets varchar(16) character set octets, c_memo blob sub_type text, c_blob blob)");
  struct TCase {
    const char* name;
    TSqlColumnType type;
    // Counted in characters as declared, and 0 for types that have no declared length, blobs
    // included.
    int charLength;
    // True for the columns declared not null.
    bool required;
  };
  // Listed in the order of the table's columns, since the loop pairs them by index. For exact
  // numbers the scale decides: numeric(18,0) is a LargeInt, while numeric(9,2) and decimal(18,4)
  // are Bcd. A varchar in the octets character set counts as Bytes, not as text.
  const TCase cases[] = {
      {"C_SMALL", TSqlColumnType::SmallInt, 0, true},   {"C_INT", TSqlColumnType::Integer, 0, false},
      {"C_BIG", TSqlColumnType::LargeInt, 0, false},    {"C_NUM0", TSqlColumnType::LargeInt, 0, false},
      {"C_NUM2", TSqlColumnType::Bcd, 0, false},        {"C_DEC", TSqlColumnType::Bcd, 0, false},
      {"C_BOOL", TSqlColumnType::Boolean, 0, false},    {"C_FLOAT", TSqlColumnType::Float, 0, false},
      {"C_DOUBLE", TSqlColumnType::Float, 0, false},    {"C_DATE", TSqlColumnType::Date, 0, false},
      {"C_TIME", TSqlColumnType::Time, 0, false},       {"C_TS", TSqlColumnType::Timestamp, 0, false},
      {"C_CHAR", TSqlColumnType::FixedChar, 10, false}, {"C_VARCHAR", TSqlColumnType::String, 68, true},
      {"C_OCTETS", TSqlColumnType::Bytes, 16, false},   {"C_MEMO", TSqlColumnType::Memo, 0, false},
      {"C_BLOB", TSqlColumnType::Blob, 0, false},
  };
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  q.SetSQL("select * from cols");
  // Preparing is enough to learn the columns; the query is not opened, and the table has no rows.
  q.Prepare();
  // Must stop the test on a mismatch, because the loop indexes cases by the field's number.
  ASSERT_EQ(q.FieldCount(), static_cast<int>(std::size(cases)));
  for (int i = 0; i < q.FieldCount(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const TSqlColumn& column = q.Field(i).Column();
    EXPECT_EQ(column.Name, c.name);
    EXPECT_EQ(column.RelationName, "COLS");
    EXPECT_EQ(column.Type, c.type);
    EXPECT_EQ(column.CharLength, c.charLength);
    EXPECT_EQ(column.Required, c.required);
  }
  EXPECT_EQ(q.FieldByName("c_varchar").Column().ByteLength, 68 * 4) << "UTF8 takes four bytes a character";
  tr_->Commit();
}

TEST_F(SqlConnectionDb, CatalogueListsUserTablesAndKeys) {
  // The key names B before A, against the order of the columns, so the answer shows whether the
  // key's own order is kept.
  Ddl("create table ZETA (A integer not null, B varchar(10) not null, C integer, constraint PK_Z primary key "
      "(B, A))");
  Ddl("create table ALPHA (ID integer)");
  Ddl("create table \"lower case\" (ID integer not null primary key)");
  Ddl("create view V_ALPHA as select ID from ALPHA");
  tr_->Start();
  // The view is left out, and the name created in quotes keeps its lower case. It comes last
  // because lower-case letters sort after upper-case ones.
  EXPECT_EQ(conn_->GetTableNames(*tr_), (std::vector<std::string>{"ALPHA", "ZETA", "lower case"}));
  EXPECT_EQ(conn_->GetPrimaryKeyColumns(*tr_, "ZETA"), (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(conn_->GetPrimaryKeyColumns(*tr_, "ALPHA").empty());
  EXPECT_EQ(conn_->GetPrimaryKeyColumns(*tr_, "lower case"), (std::vector<std::string>{"ID"}));
  EXPECT_TRUE(conn_->GetPrimaryKeyColumns(*tr_, "zeta' or '1'='1").empty())
      << "the name is bound, not pasted";
  tr_->Commit();
}

TEST_F(SqlConnectionDb, ParametersByNameAndPositionAndRepeatedNames) {
  Ddl("create table p (a integer, b varchar(10), c varchar(10))");
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  // Numbers are names like any other to the rewriting; Param goes by position, counted from 0, and
  // here the two agree.
  q.SetSQL("insert into p values (:0, :1, :2)");
  q.Param(0).SetInt64(1);
  q.Param(1).SetString("x");
  q.ExecSQL();  // :2 not set: NULL
  q.SetSQL("insert into p (a, b, c) values (:n, :t, :t)");
  // Three markers but two parameters: the value set for t is bound at both places, as the row read
  // back below shows in b and c.
  ASSERT_EQ(q.ParamCount(), 2);
  q.ParamByName("N").SetString("2");  // converted by the database
  q.ParamByName("t").SetString("it's");
  q.ExecSQL();
  EXPECT_THROW(q.ParamByName("missing"), ESqlError);
  // The casts give the marks a type, so the database expects timestamps here and the values tried
  // below are refused as dates.
  q.SetSQL("insert into p (a) values (cast(:d as timestamp) - cast(:d as timestamp))");
  // The first is not a number, the second is far beyond the last date, and day -700000 lies before
  // the year 1, where Firebird's timestamps begin.
  for (double bad : {std::nan(""), 1e300, -700000.0}) {
    q.ParamByName("d").SetDateTime(bad);
    EXPECT_THROW(q.ExecSQL(), ESqlError) << bad;
  }
  // Both markers of this statement are the one parameter d, so index 2 is out of range.
  EXPECT_THROW(q.Param(2), ESqlError);

  // The quoted ':lid' is plain text that no row holds, so the single parameter alone decides which
  // row is found.
  q.SetSQL("select a, b, c from p where a = :lid or b = ':lid' order by a");
  q.ParamByName("lid").SetInt64(2);
  q.Open();
  ASSERT_FALSE(q.Eof());
  EXPECT_EQ(q.Field(0).AsInt64(), 2);
  EXPECT_EQ(q.Field(1).AsString(), "it's");
  EXPECT_EQ(q.Field(2).AsString(), "it's");
  q.Next();
  EXPECT_TRUE(q.Eof());
  // The same text keeps its prepared statement; its parameters are NULL
  // again.
  q.SetSQL("select a, b, c from p where a = :lid or b = ':lid' order by a");
  // With lid at NULL the comparison is not true for any row. A row here would mean that the 2 from
  // the earlier run was still bound.
  q.Open();
  EXPECT_TRUE(q.Eof());
  q.Close();
  q.ParamByName("lid").SetInt64(2);
  q.Open();
  EXPECT_FALSE(q.Eof());
  q.Close();
  q.SetSQL("select c from p where a = 1");
  q.Open();
  // Row 1 was inserted without a value for its third parameter.
  EXPECT_TRUE(q.Field(0).IsNull());
  q.Close();
  tr_->Commit();
}

TEST_F(SqlConnectionDb, TransactionsIsolateAndEnd) {
  Ddl("create table t (n integer)");
  // The unknown name comes after a valid one, so a list that was taken over piece by piece would
  // leave its mark on the parameters counted next.
  EXPECT_THROW(tr_->SetParams({"isc_tpb_read_committed", "isc_tpb_bogus"}), ESqlError);
  EXPECT_EQ(tr_->Params().size(), 3u) << "a refused list changes nothing";

  tr_->Start();
  EXPECT_TRUE(tr_->InTransaction());
  EXPECT_THROW(tr_->Start(), ESqlError);
  TSqlQuery q(*conn_, *tr_);
  q.SetSQL("insert into t values (1)");
  q.ExecSQL();
  tr_->Rollback();
  EXPECT_FALSE(tr_->InTransaction());
  EXPECT_THROW(tr_->Commit(), ESqlError);

  tr_->Start();
  // There is no new SetSQL: the query stays usable after the rollback and runs in the transaction
  // that tr_ has started since.
  q.ExecSQL();
  tr_->Commit();
  tr_->Start();
  q.SetSQL("select count(*) from t");
  q.Open();
  // One row and not two, since the first insert was rolled back.
  EXPECT_EQ(q.Field(0).AsInt64(), 1);
  q.Close();
  tr_->Commit();
  EXPECT_THROW(q.Open(), ESqlError) << "no transaction";
}

// A commit counts for the readers of each watched table that one of its
// statements other than a plain select named, whatever the case it was
// written in, or under the name its query counts its writes as; a
// rollback, a read and a write of another table count for nothing.
TEST_F(SqlConnectionDb, CommitsThatMayChangeWatchedTablesAreCountedPerTable) {
  Ddl("create table watched_rows (n integer, apart integer)");
  Ddl("create table watched_too (n integer)");
  Ddl("create table other_rows (n integer)");
  Ddl("insert into watched_rows values (1, 0)");
  // The mixed case is deliberate, as matching must ignore it. The third name belongs to no table;
  // it is a separate count that a query chooses through CountWritesAs.
  WatchTableWrites({"Watched_Rows", "WATCHED_TOO", "apart_counts"});
  struct Case {
    const char* name;
    std::string sql;
    bool immediate;
    // Empty when the commit is to count for the tables named in the statement. Otherwise it
    // replaces them: "counted apart" updates watched_rows but raises the third count alone.
    const char* countAs;
    bool commit;
    std::array<int, 3> counted;  // watched_rows, watched_too, apart_counts
  };
  // Counting goes by the text and not by the effect: the update with the condition 1 = 0 touches
  // no row and is still expected to count.
  const Case cases[] = {
      {"insert", "insert into watched_rows values (2, 0)", false, "", true, {1, 0, 0}},
      {"update in lower case", "update watched_rows set n = n where 1 = 0", false, "", true, {1, 0, 0}},
      {"delete", "DELETE FROM WATCHED_ROWS WHERE N = 2", false, "", true, {1, 0, 0}},
      {"execute block naming two",
       "execute block as begin insert into watched_rows values (3, 0); insert into watched_too values (3); "
       "end",
       false,
       "",
       true,
       {1, 1, 0}},
      {"execute block with rows",
       "execute block returns (m integer) as begin insert into watched_too values (6); m = 1; suspend; end",
       false,
       "",
       true,
       {0, 1, 0}},
      {"immediate statement", "insert into watched_too values (4)", true, "", true, {0, 1, 0}},
      {"counted apart", "update watched_rows set apart = apart + 1", false, "apart_counts", true, {0, 0, 1}},
      {"rolled back", "insert into watched_rows values (5, 0)", false, "", false, {0, 0, 0}},
      {"plain select", "select n from watched_rows", false, "", true, {0, 0, 0}},
      {"another table", "insert into other_rows values (1)", false, "", true, {0, 0, 0}},
  };
  // These texts are not run. WatchedTableCommits looks for watched names in them and answers with
  // their counts, so the table x need not exist.
  const char* readers[] = {"select n from watched_rows", "select n from WATCHED_TOO",
                           "select apart_counts from x"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint64_t, 3> before{};
    // The counts go on rising from case to case, so each case is measured against the values it
    // found.
    for (std::size_t r = 0; r < before.size(); ++r) before[r] = WatchedTableCommits(readers[r]);
    tr_->Start();
    if (c.immediate) {
      conn_->ExecuteImmediate(*tr_, c.sql);
    } else {
      TSqlQuery q(*conn_, *tr_);
      // Set before the statement is given and run; the query object lives for one case, so the
      // name does not carry over to the next.
      q.CountWritesAs(c.countAs);
      q.SetSQL(c.sql);
      if (q.StatementType() == TSqlStatementType::Select) {
        q.Open();
        q.Close();
      } else {
        q.ExecSQL();
      }
    }
    // The statement has run but is not committed yet. A count raised now could make a reader fetch
    // the old rows and take them for current.
    for (std::size_t r = 0; r < before.size(); ++r)
      EXPECT_EQ(WatchedTableCommits(readers[r]), before[r]) << "counted before the commit: " << readers[r];
    if (c.commit) {
      tr_->Commit();
    } else {
      tr_->Rollback();
    }
    for (std::size_t r = 0; r < before.size(); ++r)
      EXPECT_EQ(WatchedTableCommits(readers[r]), before[r] + static_cast<std::uint64_t>(c.counted[r]))
          << readers[r];
  }
  // A text that names several watched tables gets the sum of their counts, so a commit to either
  // one changes the answer.
  EXPECT_EQ(WatchedTableCommits("select n from watched_rows join watched_too"),
            WatchedTableCommits("watched_rows") + WatchedTableCommits("watched_too"));
}

TEST_F(SqlConnectionDb, DatabaseErrorsCarryFirebirdText) {
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  struct TCase {
    const char* name;
    const char* sql;
    const char* fragment;
  };
  // The fragment for the unknown table is in upper case because Firebird folds unquoted names.
  const TCase cases[] = {
      {"UnknownTable", "select * from no_such_table", "NO_SUCH_TABLE"},
      {"Syntax", "selec 1 from rdb$database", "Token unknown"},
      {"Conversion", "select cast('abc' as integer) from rdb$database", "conversion error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written out instead of EXPECT_THROW because the message and the code are examined as well.
    // The same query object is used again after each error, so a failed statement must leave it
    // usable.
    try {
      q.SetSQL(c.sql);
      q.Open();
      ADD_FAILURE() << "expected an error";
    } catch (const ESqlError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_NE(e.Code(), 0);
    }
  }
  tr_->Rollback();

  TSqlConnection missing;
  missing.SetDatabaseName(db_->Folder() + "missing.fdb");
  missing.SetUserName("SYSDBA");
  // Opening does not create a file, and after the failure the connection must report itself as not
  // connected.
  EXPECT_THROW(missing.Open(), ESqlError);
  EXPECT_FALSE(missing.Connected());
}

TEST_F(SqlConnectionDb, ImmediateStatementsKeepProcedureVariables) {
  Ddl("create table t (n integer)");
  // The colons in the body mark the procedure's own variables. ExecuteImmediate has to pass them
  // on untouched; turned into question marks they would break the procedure.
  Ddl("create procedure add_n (x integer) as declare variable y integer; begin y = :x + 1; "
      "insert into t values (:y); end");
  tr_->Start();
  TSqlQuery q(*conn_, *tr_);
  q.SetSQL("execute procedure add_n :v");
  q.ParamByName("v").SetInt64(41);
  q.ExecSQL();
  q.SetSQL("select n from t");
  q.Open();
  // The value 41 went in through the marker and the procedure added 1, so both kinds of colon did
  // their work.
  EXPECT_EQ(q.Field(0).AsInt64(), 42);
  q.Close();
  tr_->Commit();
}

// Queries are short-lived objects while their prepared statements stay with
// the connection: a later query of the same text must behave as if freshly
// prepared, whatever state its predecessor left behind.
TEST_F(SqlConnectionDb, PreparedStatementsOutliveTheirQueries) {
  Ddl("create table t (n integer)");
  // Makes a new query object on each call, so from the second call on the text may be served by a
  // statement that an earlier object left with the connection.
  auto insert = [&](int n) {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("insert into t (n) values (:n)");
    q.ParamByName("n").SetInt64(n);
    q.ExecSQL();
  };
  // Returns the number of rows and hands the first value out through the parameter, with -1 for an
  // empty table.
  auto firstAndCount = [&](std::int64_t& first) {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select n from t order by n");
    q.Open();
    first = q.Eof() ? -1 : q.Field(0).AsInt64();
    int rows = 0;
    for (; !q.Eof(); q.Next()) ++rows;
    return rows;
  };
  tr_->Start();
  // These two rows are rolled back, so they must be missing from the counts below although their
  // statement is used again.
  insert(1);
  insert(2);
  tr_->Rollback();
  tr_->Start();
  for (int n = 3; n <= 5; ++n) insert(n);
  {
    // Destroyed with its cursor open, in the middle of the rows.
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select n from t order by n");
    q.Open();
    q.Next();
  }
  std::int64_t first = 0;
  EXPECT_EQ(firstAndCount(first), 3) << "the next query of that text starts from the first row";
  EXPECT_EQ(first, 3);
  tr_->Commit();

  // A change of the table is seen by the next query of an old text.
  Ddl("alter table t add s varchar(5)");
  tr_->Start();
  {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select * from t");
    q.Open();
    // Two columns, n and the new s; the statement of the same kind prepared before the change
    // would know just one.
    EXPECT_EQ(q.FieldCount(), 2);
  }
  // More texts than the cache keeps, then the first ones again.
  for (int i = 0; i < 100; ++i) {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select " + std::to_string(i) + " from rdb$database");
    q.Open();
    EXPECT_EQ(q.Field(0).AsInt64(), i);
  }
  insert(6);
  // The rows are now 3, 4, 5 and 6.
  EXPECT_EQ(firstAndCount(first), 4);
  tr_->Commit();

  // A new attachment prepares again.
  conn_->Close();
  // Prepared statements belong to the attachment they were made on, so none from before the Close
  // can be run here.
  conn_->Open();
  tr_->Start();
  insert(7);
  EXPECT_EQ(firstAndCount(first), 5);
  tr_->Commit();
}

// The statements prepared on a connection, as the engine's monitoring
// tables show them from another attachment: statement number by text.
std::multimap<std::string, std::int64_t> PreparedOn(const std::string& path, std::int64_t attachment) {
  // Uses a connection of its own, so that its own query is not listed among the statements of the
  // attachment it inspects.
  TSqlConnection monitor;
  monitor.SetDatabaseName(path);
  monitor.SetUserName("SYSDBA");
  monitor.Open();
  TSqlTransaction tr(monitor);
  // Monitoring tables show one fixed picture for the length of a transaction. A new transaction on
  // each call therefore gives a current one.
  tr.SetParams({"isc_tpb_concurrency", "isc_tpb_wait"});
  tr.Start();
  TSqlQuery q(monitor, tr);
  q.SetSQL("select mon$sql_text, mon$statement_id from mon$statements where mon$attachment_id = :a");
  q.Param(0).SetInt64(attachment);
  // A multimap, because the same text prepared twice has to show up as two entries and not be
  // merged into one.
  std::multimap<std::string, std::int64_t> statements;
  for (q.Open(); !q.Eof(); q.Next()) statements.emplace(q.Field(0).AsString(), q.Field(1).AsInt64());
  q.Close();
  tr.Commit();
  return statements;
}

// A statement comes back from the connection as if it had just been
// prepared: a query run again on a pooled connection must never see the
// values, the cursor or the table definitions of an earlier run. Each case
// leaves something behind on a statement and then runs its text again.
TEST_F(SqlConnectionDb, ReusedStatementsStartClean) {
  Ddl("create table t (n integer, s varchar(5))");
  tr_->Start();
  {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("insert into t (n, s) values (:n, :s)");
    for (int n = 1; n <= 3; ++n) {
      q.ParamByName("n").SetInt64(n);
      // One row holds "one" and two hold an empty string; none holds NULL.
      q.ParamByName("s").SetString(n == 1 ? "one" : "");
      q.ExecSQL();
    }
  }
  tr_->Commit();
  // The count tells which value was really bound: 1 for "one", 2 for the empty string and 0 for
  // NULL, as no row has a NULL there.
  const std::string byText = "select count(*) from t where s = :s or (:s is null and s is null)";
  auto countByText = [&](TSqlQuery& q, const char* value) {
    q.SetSQL(byText);
    // A null pointer leaves the parameter alone after SetSQL, which is how a value kept from an
    // earlier run would come to light.
    if (value != nullptr) q.ParamByName("s").SetString(value);
    q.Open();
    const std::int64_t count = q.Field(0).AsInt64();
    q.Close();
    return count;
  };

  tr_->Start();
  {
    SCOPED_TRACE("the same text again on the same query");
    TSqlQuery q(*conn_, *tr_);
    EXPECT_EQ(countByText(q, "one"), 1);
    EXPECT_EQ(countByText(q, nullptr), 0) << "the value of the run before was bound again";
  }
  {
    SCOPED_TRACE("the same text on a query of its own, from the connection's statements");
    TSqlQuery q(*conn_, *tr_);
    EXPECT_EQ(countByText(q, nullptr), 0);
    // The empty string must be bound as a value of its own; treated as NULL it would give 0.
    EXPECT_EQ(countByText(q, ""), 2);
  }
  {
    SCOPED_TRACE("the same text while the cursor of the run before is open");
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select n from t order by n");
    q.Open();
    q.Next();
    // The cursor stands on the second row at this point. Giving the same text again must drop it,
    // so that Open starts at 1 and does not go on from 2.
    q.SetSQL("select n from t order by n");
    q.Open();
    EXPECT_EQ(q.Field(0).AsInt64(), 1);
  }
  tr_->Commit();

  {
    SCOPED_TRACE("a table changed while its statement is held by a query");
    TSqlQuery q(*conn_, *tr_);
    tr_->Start();
    q.SetSQL("select * from t");
    q.Open();
    EXPECT_EQ(q.FieldCount(), 2);
    q.Close();
    tr_->Commit();
    // Ddl starts tr_ itself, which is why the commit comes first. The query object lives on
    // through the change with its old text.
    Ddl("alter table t add u integer");
    tr_->Start();
    q.SetSQL("select * from t");
    q.Open();
    EXPECT_EQ(q.FieldCount(), 3);
    q.Close();
    // Kept by the connection when the query moves on, and taken up again.
    q.SetSQL("select n from t");
    // Comes back to a text the query had left, so the statement is fetched from the connection's
    // store and must know the third column as well.
    q.SetSQL("select * from t");
    q.Open();
    EXPECT_EQ(q.FieldCount(), 3);
    q.Close();
    tr_->Commit();
  }
  {
    SCOPED_TRACE("a table changed by a statement of a query");
    tr_->Start();
    {
      TSqlQuery q(*conn_, *tr_);
      q.SetSQL("select * from t");
      q.Open();
      EXPECT_EQ(q.FieldCount(), 3);
    }
    {
      TSqlQuery ddl(*conn_, *tr_);
      // Here the change goes through a query and not through ExecuteImmediate, so this way too
      // must make the kept statements out of date.
      ddl.SetSQL("alter table t add v integer");
      ddl.ExecSQL();
    }
    tr_->Commit();
    tr_->Start();
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select * from t");
    q.Open();
    // The columns are n, s, u and v.
    EXPECT_EQ(q.FieldCount(), 4);
    q.Close();
    tr_->Commit();
  }
}

// Each text is prepared once on a connection and then taken up by every
// query of that text, whichever query object runs it; a change of the
// tables prepares it once more.
TEST_F(SqlConnectionDb, EachTextIsPreparedOncePerConnection) {
  Ddl("create table t (n integer)");
  tr_->Start();
  std::int64_t attachment = 0;
  {
    TSqlQuery q(*conn_, *tr_);
    q.SetSQL("select current_connection from rdb$database");
    q.Open();
    // The number under which the monitoring tables list this connection's statements.
    attachment = q.Field(0).AsInt64();
  }
  // Written with question marks, because the engine sees the text after the markers have been
  // rewritten.
  const std::vector<std::string> texts = {"select n from t where n = ?", "select count(*) from t",
                                          "insert into t (n) values (?)"};
  auto runAll = [&] {
    // Each round builds new query objects, so a single run of this function asks for each text
    // three times.
    for (int round = 0; round < 3; ++round) {
      TSqlQuery q(*conn_, *tr_);
      q.SetSQL("select n from t where n = :n");
      q.ParamByName("n").SetInt64(round);
      q.Open();
      q.Close();
      q.SetSQL("select count(*) from t");
      q.Open();
      q.Close();
      TSqlQuery insert(*conn_, *tr_);
      insert.SetSQL("insert into t (n) values (:n)");
      insert.ParamByName("n").SetInt64(round);
      insert.ExecSQL();
    }
  };
  runAll();
  tr_->Commit();
  const auto first = PreparedOn(db_->Path(), attachment);
  // Three runs and one entry: the later rounds took up the statement of the first.
  for (const std::string& text : texts) EXPECT_EQ(first.count(text), 1u) << text;
  tr_->Start();
  runAll();
  tr_->Commit();
  const auto again = PreparedOn(db_->Path(), attachment);
  for (const std::string& text : texts) {
    ASSERT_EQ(again.count(text), 1u) << text;
    // An equal count could also come from dropping the statement and preparing it again; the
    // unchanged number rules that out.
    EXPECT_EQ(again.find(text)->second, first.find(text)->second) << text << " was prepared again";
  }
  Ddl("alter table t add s varchar(5)");
  tr_->Start();
  runAll();
  tr_->Commit();
  const auto changed = PreparedOn(db_->Path(), attachment);
  for (const std::string& text : texts) {
    ASSERT_EQ(changed.count(text), 1u) << text;
    // A new number shows that the text was prepared after the change, and the count of 1 that the
    // old statement is not kept beside it.
    EXPECT_NE(changed.find(text)->second, first.find(text)->second) << text << " outlived the change";
  }
}

TEST_F(SqlConnectionDb, ReadOnlyReadCommittedTransactionsAreTakenUpAgain) {
  Ddl("create table t (n integer)");
  // A second attachment to the same file, so that rows can be committed from outside while the
  // reader's transaction is parked.
  TSqlConnection other;
  other.SetDatabaseName(db_->Path());
  other.SetUserName("SYSDBA");
  other.Open();
  TSqlTransaction writer(other);
  writer.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_rec_version"});
  auto insertElsewhere = [&](int n) {
    writer.Start();
    TSqlQuery q(other, writer);
    q.SetSQL("insert into t values (" + std::to_string(n) + ")");
    q.ExecSQL();
    writer.Commit();
  };
  TSqlTransaction reader(*conn_);
  // Read committed sees new commits as they come and read-only leaves nothing to write, so a
  // transaction of this kind can be kept open and used again in place of a new one.
  reader.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_rec_version", "isc_tpb_read"});
  // Hands out the engine's own transaction number, the one sign by which a transaction taken up
  // again can be told from a new one.
  auto read = [&](std::int64_t& transactionNumber) {
    reader.Start();
    TSqlQuery q(*conn_, reader);
    q.SetSQL("select current_transaction, (select count(*) from t) from rdb$database");
    q.Open();
    transactionNumber = q.Field(0).AsInt64();
    std::int64_t rows = q.Field(1).AsInt64();
    q.Close();
    reader.Commit();
    // The object must report that nothing is running, even though the engine's transaction is kept
    // for the next Start.
    EXPECT_FALSE(reader.InTransaction());
    return rows;
  };
  std::int64_t first = 0, next = 0;
  EXPECT_EQ(read(first), 0);
  insertElsewhere(1);
  EXPECT_EQ(read(next), 1) << "a commit made meanwhile is seen";
  EXPECT_EQ(next, first) << "the same transaction was taken up";

  // Writes fail in it, and a rollback parks it as well.
  reader.Start();
  {
    TSqlQuery q(*conn_, reader);
    q.SetSQL("insert into t values (9)");
    // The refusal comes from isc_tpb_read, which makes the transaction read-only.
    EXPECT_THROW(q.ExecSQL(), ESqlError);
  }
  reader.Rollback();
  EXPECT_EQ(read(next), 1);
  EXPECT_EQ(next, first);

  // Other parameters begin a transaction of their own, which commits for
  // real even when the parameters are changed before the commit.
  reader.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_rec_version"});
  reader.Start();
  {
    TSqlQuery q(*conn_, reader);
    q.SetSQL("insert into t values (2)");
    q.ExecSQL();
  }
  // The parameters now describe a reader while a writing transaction is under way. Commit must go
  // by those it was started with: if it were merely parked, the new row would stay invisible to
  // others.
  reader.SetParams({"isc_tpb_read_committed", "isc_tpb_wait", "isc_tpb_rec_version", "isc_tpb_read"});
  reader.Commit();
  writer.Start();
  {
    TSqlQuery q(other, writer);
    q.SetSQL("select count(*) from t");
    q.Open();
    // One row from the other connection and one from the reader, seen from outside and so really
    // committed.
    EXPECT_EQ(q.Field(0).AsInt64(), 2);
  }
  writer.Commit();
  EXPECT_EQ(read(next), 2);
  EXPECT_EQ(next, first) << "the parked reader outlived the writing transaction";

  // A reader that waits for the row changes of other transactions and one
  // that reads what they last committed take turns on one connection: each
  // takes up a parked transaction of its own.
  const std::vector<std::string> committedOnly = reader.Params();
  const std::vector<std::string> waiting = {"isc_tpb_read_committed", "isc_tpb_wait",
                                            "isc_tpb_no_rec_version", "isc_tpb_read"};
  std::int64_t waitingFirst = 0;
  reader.SetParams(waiting);
  EXPECT_EQ(read(waitingFirst), 2);
  // The parameters differ in how they treat uncommitted rows, so the parked transaction of the
  // first kind must not be handed out here.
  EXPECT_NE(waitingFirst, first);
  for (int turn = 0; turn < 2; ++turn) {
    reader.SetParams(committedOnly);
    EXPECT_EQ(read(next), 2);
    EXPECT_EQ(next, first);
    reader.SetParams(waiting);
    EXPECT_EQ(read(next), 2);
    EXPECT_EQ(next, waitingFirst) << "the second kind of reader was parked too";
  }
  reader.SetParams(committedOnly);

  // A clean-up rollback ends the running transaction, not the parked one;
  // ending everything does, and closing the connection too.
  reader.RollbackQuietly();
  EXPECT_EQ(read(next), 2);
  EXPECT_EQ(next, first);
  reader.Start();
  // This time the parked transaction has been taken up by Start and is the running one, so the
  // rollback ends it and the next read gets a new number.
  reader.RollbackQuietly();
  EXPECT_EQ(read(next), 2);
  EXPECT_NE(next, first) << "the reader that was running is gone";
  first = next;
  // Nothing is running here, so what this ends is the parked transaction; the number after it must
  // change again.
  reader.EndAll();
  EXPECT_EQ(read(next), 2);
  EXPECT_NE(next, first);
  conn_->Close();
  EXPECT_FALSE(reader.InTransaction());
  conn_->Open();
  // A reader left over from the closed attachment could not be used, so this read has to begin a
  // new one.
  EXPECT_EQ(read(next), 2);
}

// A new database forces its writes, as the engine's own tools see it, and
// the connection reads the flag back after a site changed it.
TEST(SqlDatabaseCreation, NewFileHasLargePagesUtf8AndForcedWrites) {
  testsupport::TTempDir dir;
  // The apostrophe in the name has to survive both the creation of the database and the shell
  // commands below.
  std::string path = dir.Path() + "new's.fdb";
  TSqlConnection::CreateDatabase("", path, "SYSDBA", "");
  EXPECT_THROW(TSqlConnection::CreateDatabase("", path, "SYSDBA", ""), ESqlError) << "an existing file stays";
  {
    // The block closes this connection before the command-line tools open the file.
    TSqlConnection conn;
    conn.SetDatabaseName(path);
    conn.SetUserName("SYSDBA");
    conn.Open();
    TSqlTransaction tr(conn);
    tr.Start();
    TSqlQuery q(conn, tr);
    q.SetSQL(
        "select m.mon$page_size, r.rdb$character_set_name, m.mon$forced_writes "
        "from mon$database m cross join rdb$database r");
    q.Open();
    EXPECT_EQ(q.Field(0).AsInt64(), 16384);
    EXPECT_EQ(q.Field(1).AsString(), "UTF8");
    EXPECT_EQ(q.Field(2).AsInt64(), 1);
    q.Close();
    tr.Commit();
    EXPECT_TRUE(conn.ForcedWrites());
  }
  std::string quoted = "'";
  // Inside single quotes the shell knows no escape, so an apostrophe closes the quote, adds an
  // escaped one and opens it again: new's becomes 'new'\''s'.
  for (char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  EXPECT_NE(testsupport::Shell("fbstat -h " + quoted).output.find("force write"), std::string::npos);

  // Switches forced writes off from outside, so the flag read below has to come from the database
  // and not from how it was created.
  ASSERT_EQ(testsupport::Shell("gfix -write async " + quoted).status, 0);
  TSqlConnection conn;
  conn.SetDatabaseName(path);
  conn.SetUserName("SYSDBA");
  // Without a connection there is no flag to read, and the call must throw instead of answering
  // false.
  EXPECT_THROW(conn.ForcedWrites(), ESqlError) << "not connected";
  conn.Open();
  EXPECT_FALSE(conn.ForcedWrites());
}

}  // namespace
