// Look-ups run in read-only transactions (which leave the database header
// unwritten, so they cost the storing path no disk write), and the pooled
// connections they borrowed still write afterwards.
#include <gtest/gtest.h>

#include "db/DicomServerDB.h"
#include "support/db/SchemaFixture.h"

namespace {

class ReadTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SetDatabaseName(file_.Path());
    db_.SetUserName("SYSDBA");
    db_.SetActive(true);
    db_.SetOnLog(log_.Event());
  }

  // The read-only flag of the transaction the free query ran in.
  std::string QueryReadOnly() {
    auto rows = db_.OpenSQL(
        "select mon$read_only from mon$transactions where mon$transaction_id = current_transaction", {}, 1);
    if (rows->GetCount() != 1) return "no row";
    return rows->GetItem(0).GetItem(0).GetAsString();
  }

  schematest::TSchemaFile file_;
  schematest::TLogLines log_;
  TDicomServerDB db_;
};

TEST_F(ReadTransactionTest, LookUpsReadOnlyAndConnectionsStillWrite) {
  EXPECT_EQ(QueryReadOnly(), "1");
  const std::int32_t before = db_.CountRows("USERGROUPS");
  // Every kind of look-up borrows a pair of the pool; the writes that take
  // the same pairs afterwards must run read-write again.
  for (int i = 0; i < 2 * TCustomLocalDatabase::kConnectionCount; ++i) {
    EXPECT_FALSE(db_.RecordExists("USERGROUPS", {"name"}, {"x" + std::to_string(i)}));
    EXPECT_FALSE(db_.RowExists("USERGROUPS", "G" + std::to_string(i)));
    EXPECT_EQ(db_.GetDatasetByID("USERGROUPS", "G" + std::to_string(i)), nullptr);
    ASSERT_TRUE(db_.ExecSQL("INSERT INTO USERGROUPS (ID, NAME) VALUES ('E" + std::to_string(i) + "', 'e')"));
    auto row = db_.NewDataset("USERGROUPS");
    ASSERT_NE(row, nullptr);
    row->GetItem(0).SetAsString(std::string(39, 'A') + static_cast<char>('A' + i));
    row->GetItem(1).SetAsString(std::string(40, 'B'));
    std::string errorText;
    ASSERT_TRUE(db_.InsertDataset("USERGROUPS", *row, errorText)) << errorText;
  }
  EXPECT_EQ(db_.CountRows("USERGROUPS"), before + 4 * TCustomLocalDatabase::kConnectionCount);
  EXPECT_EQ(QueryReadOnly(), "1");
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
