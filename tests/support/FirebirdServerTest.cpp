#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "support/FirebirdServer.h"

namespace {

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return up;
}

TEST(FirebirdServer, ServesItsOwnDatabasesWithItsOwnPasswordUntilItGoes) {
  auto server = std::make_unique<testsupport::TFirebirdServer>();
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
  EXPECT_NE(info.output.find("P=16384"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("W=1"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("C=UTF8"), std::string::npos) << info.output;

  // Only the private password opens it.
  const testsupport::TRun wrong = testsupport::Shell("printf \"CONNECT '" + server->Host() + ":" + database +
                                                     "' USER 'SYSDBA' PASSWORD 'not-it';\\n\" | isql-fb -q");
  EXPECT_NE(wrong.output.find("password"), std::string::npos) << wrong.output;

  server.reset();
  EXPECT_FALSE(Listening(port));
}

}  // namespace
