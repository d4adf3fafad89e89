/*
 * Checks the temporary database fixture through a separate isql process, and checks that a failing
 * statement throws with the engine's own message.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/FirebirdDatabase.h"

namespace {

TEST(FirebirdDatabaseFixture, RowWrittenIsReadBackByIsql) {
  // Kept outside the inner block, because the path is needed after the database object and its
  // folder are gone.
  std::string folder;
  {
    testsupport::TFirebirdDatabase db;
    folder = db.Folder();
    db.Execute("create table probe (id integer, name varchar(20))");
    db.Execute("insert into probe values (42, 'answer')");
    std::string out = testsupport::RunIsql(db.Path(), "select name from probe where id = 42;");
    EXPECT_NE(out.find("answer"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::ifstream(folder).good()) << "the temporary folder is removed";
}

TEST(FirebirdDatabaseFixture, BadStatementRaisesFirebirdMessage) {
  testsupport::TFirebirdDatabase db;
  try {
    db.Execute("select * from no_such_table");
    FAIL() << "expected an error";
  } catch (const std::runtime_error& e) {
    // Firebird folds unquoted names to upper case, so the message holds NO_SUCH_TABLE.
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
}

}  // namespace
