#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "support/FirebirdDatabase.h"

namespace {

// Runs isql-fb on the database and returns its output: a peer outside our own
// client code proves the file is a real Firebird database.
std::string RunIsql(const std::string& db, const std::string& script) {
  std::string cmd = "echo \"" + script + "\" | isql-fb -q -user SYSDBA '" + db + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[256];
  while (pipe && fgets(buf, sizeof(buf), pipe.get())) out += buf;
  return out;
}

TEST(FirebirdDatabaseFixture, RowWrittenIsReadBackByIsql) {
  std::string folder;
  {
    testsupport::TFirebirdDatabase db;
    folder = db.Folder();
    db.Execute("create table probe (id integer, name varchar(20))");
    db.Execute("insert into probe values (42, 'answer')");
    std::string out = RunIsql(db.Path(), "select name from probe where id = 42;");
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
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
}

}  // namespace
