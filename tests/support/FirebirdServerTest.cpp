/*
 * Takes one private server through its whole life: start, database creation, a query, a refused
 * login and shutdown.
 */
#include <gtest/gtest.h>

#include <memory>

#include "support/Background.h"
#include "support/FirebirdServer.h"

namespace {

using testsupport::Listening;

TEST(FirebirdServer, ServesItsOwnDatabasesWithItsOwnPasswordUntilItGoes) {
  auto server = std::make_unique<testsupport::TFirebirdServer>();
  // Copied now, since the server object no longer exists when the port is checked at the end.
  const int port = server->Port();
  EXPECT_EQ(server->Host(), "127.0.0.1/" + std::to_string(port));
  const std::string database = server->CreateDatabase("made.fdb");
  EXPECT_EQ(database, server->DataFolder() + "made.fdb");

  // Made as a site makes the archive's database: UTF8, 16 KiB pages, forced
  // writes.
  const testsupport::TRun info =
      server->Isql(database,
                   "select 'P=' || mon$page_size, 'W=' || mon$forced_writes from mon$database;\n"
                   "select 'C=' || trim(rdb$character_set_name) from rdb$database;");
  EXPECT_EQ(info.status, 0) << info.output;
  // The prefixes tie each value to its column: a bare "1" would also match inside 16384.
  EXPECT_NE(info.output.find("P=16384"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("W=1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("C=UTF8"), std::string::npos) << info.output;

  // Only the private password opens it.
  const testsupport::TRun wrong = testsupport::Shell("printf \"CONNECT '" + server->Host() + ":" + database +
                                                     "' USER 'SYSDBA' PASSWORD 'not-it';\\n\" | isql-fb -q");
  // The refusal is recognised by its message, which mentions the password; the pipeline's status
  // is not looked at.
  EXPECT_NE(wrong.output.find("password"), std::string::npos) << wrong.output;

  // The destructor ends the process before it returns, so the port can be checked at once, without
  // waiting.
  server.reset();
  EXPECT_FALSE(Listening(port));
}

}  // namespace
