// Two and three replication fronts in one process, each over its own
// database and loopback address (127.0.0.2 to 127.0.0.4, port 6598): pushes,
// servers that stop and come back, conflicts decided by the comparison,
// deletions that must not come back, the structure check, the clock offset
// and the failure count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "replication/RepCommunication.h"
#include "replication/ReplicationDB.h"
#include "support/Background.h"
#include "support/PeerCertificate.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr const char* kC = "127.0.0.4";
constexpr double kSecond = 1.0 / 86400.0;

// A server's clock: UTC now moved by an offset, or a fixed time.
struct TTestClock {
  std::atomic<double> Offset{0.0};
  std::atomic<double> Fixed{0.0};
  // Readings so far: each timer tick takes one.
  mutable std::atomic<std::int64_t> Readings{0};
  double Now() const {
    ++Readings;
    const double fixed = Fixed.load();
    return fixed != 0.0 ? fixed : platform::NowUtcDayCount() + Offset.load();
  }
};

bool Listens(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}

// One server: a test database whose front replicates on its own loopback
// address with the named peers. Maintenance runs only where a test asks for
// it (interval of a day unless set).
// TLS files of a server: the CA it trusts, its certificate and key.
struct TTlsFiles {
  std::string CAFile;
  std::string CertificateFile;
  std::string KeyFile;
};

class TReplica {
 public:
  TReplica(const std::string& address, const std::vector<std::string>& peers, std::int32_t commitCount = 2,
           double maintenanceDays = 1.0, const TTlsFiles* tls = nullptr)
      : clock_(std::make_shared<TTestClock>()),
        db_(Settings(address, peers, commitCount, maintenanceDays, tls)) {}

  dbitest::TTestDatabase& Db() { return db_; }
  TDBInterface& DB() { return db_.DB(); }
  TReplicationDB& Front() { return db_.Front(); }
  TRepCommunication& Engine() { return db_.Front().Engine(); }
  TCustomLocalDatabase& Local() { return db_.LocalDatabase(); }
  TTestClock& Clock() { return *clock_; }
  dbitest::TMemoryLog& Log() { return db_.Log(); }

  void Stop() { db_.Stop(); }
  void Start() { db_.Start(); }
  // Restarts with another peer list.
  void Restart(const std::vector<std::string>& peers) {
    db_.Stop();
    db_.Settings().Peers = PeerText(peers);
    db_.Start();
  }

  // The comparison peer: the active ones in turn.
  void CompareNow() { Engine().CompareDatabases(); }

 private:
  static std::string PeerText(const std::vector<std::string>& peers) {
    std::string text;
    for (const std::string& peer : peers) text += peer + ":6598;";
    return text;
  }

  dbitest::TReplicaSettings Settings(const std::string& address, const std::vector<std::string>& peers,
                                     std::int32_t commitCount, double maintenanceDays, const TTlsFiles* tls) {
    dbitest::TReplicaSettings settings;
    if (tls) {
      settings.UseSSL = true;
      settings.CAFile = tls->CAFile;
      settings.CertificateFile = tls->CertificateFile;
      settings.PrivateKeyFile = tls->KeyFile;
    }
    settings.SecureCommitCount = commitCount;
    settings.Bind = address;
    settings.Port = "6598";
    settings.Peers = PeerText(peers);
    settings.MaintenanceInterval = maintenanceDays;
    std::shared_ptr<TTestClock> clock = clock_;
    settings.Configure = [clock](TReplicationDB& front) {
      front.SetClock([clock] { return clock->Now(); });
      front.SetVerifyRetryInterval(1000ms);
      // Longer than a ping's wait for a dead peer (up to 2 s).
      front.Engine().SetUnseenLimit(2500);
      // Each comparison takes the next active peer in turn.
      auto turn = std::make_shared<int>(0);
      front.Engine().SetPeerChoice([turn](int count) { return (*turn)++ % count; });
    };
    return settings;
  }

  std::shared_ptr<TTestClock> clock_;
  dbitest::TTestDatabase db_;
};

std::unique_ptr<TRepDataset> Row(TDBInterface& db, const std::string& table,
                                 const std::vector<std::pair<std::string, std::string>>& values) {
  std::unique_ptr<TRepDataset> row = db.NewDataset(table);
  if (!row) throw std::runtime_error("no row for " + table);
  for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
  return row;
}

// A row of one of four simple tables, told apart by `n`.
std::pair<std::string, std::unique_ptr<TRepDataset>> SampleRow(TDBInterface& db, int n) {
  const std::string tag = "r" + std::to_string(n) + "-" + std::to_string(getpid());
  switch (n % 4) {
    case 0:
      return {"ROLES", Row(db, "ROLES", {{"name", tag}})};
    case 1:
      return {"USERS", Row(db, "USERS", {{"loginname", tag}})};
    case 2:
      return {"USERDATA", Row(db, "USERDATA", {{"userid", "u"}, {"module", "m"}, {"name", tag}})};
    default:
      return {"FILESTORPATH", Row(db, "FILESTORPATH", {{"pathid", std::to_string(1000 + n)}, {"path", tag}})};
  }
}

// (ID, HASH) of every row of every table.
std::map<std::string, std::set<std::string>> Pairs(TReplica& server) {
  std::map<std::string, std::set<std::string>> pairs;
  TCustomLocalDatabase& db = server.Local();
  for (int t = 0; t < db.Structure().GetCount(); ++t) {
    const std::string table = db.Structure().GetTable(t).Name();
    TDBTableRowTripleList triples;
    db.GetRowTriples(table, "", triples);
    std::set<std::string>& rows = pairs[table];
    for (int i = 0; i < triples.GetCount(); ++i)
      rows.insert(triples.GetItem(i).ID + " " + triples.GetItem(i).Hash);
  }
  return pairs;
}

// Tables whose (ID, HASH) pairs differ; deletion records only with
// `withRecords` (each server writes its own record of a pushed deletion,
// which only a comparison copies).
std::string Differences(TReplica& a, TReplica& b, bool withRecords = true) {
  const auto left = Pairs(a);
  const auto right = Pairs(b);
  std::string text;
  for (const auto& [table, rows] : left) {
    if (!withRecords && table == "SYS_REP_DELETE") continue;
    const auto& other = right.at(table);
    if (rows != other)
      text += table + " (" + std::to_string(rows.size()) + " vs " + std::to_string(other.size()) + ") ";
  }
  return text;
}

bool HasRow(TReplica& server, const std::string& table, const std::string& id) {
  return server.Local().RowExists(table, id);
}

std::size_t Count(dbitest::TMemoryLog& log, const std::string& text) { return log.Matching(text).size(); }

// Waits until a server counts the peer as active (or passive).
bool WaitForPeer(TReplica& server, bool active) {
  return WaitUntil(
      [&] {
        const int count = server.Engine().PingAll();
        return active ? count > 0 : count == 0;
      },
      20s);
}

// Waits until the server has run `times` catch-ups with the peer at
// `address` (each time the peer became active).
bool WaitForCatchUp(TReplica& server, const std::string& address, std::size_t times = 1) {
  const std::string line = "Catch-up with peer " + address + ":6598 ran";
  return WaitUntil([&] { return Count(server.Log(), line) >= times; }, 20s);
}

}  // namespace

TEST(ReplicatedFrontTest, PeerVersionRuleIsTheSameOnBothSides) {
  const double t = 46000.5;
  struct TCase {
    const char* name;
    double localStamp;
    double remoteStamp;
    const char* localHash;
    const char* remoteHash;
    bool remoteWins;
  };
  const std::vector<TCase> cases = {
      {"equal hashes", t, t + 5 * kSecond, "AA", "AA", false},
      {"peer 5 s newer", t, t + 5 * kSecond, "AA", "BB", true},
      {"local 5 s newer", t + 5 * kSecond, t, "AA", "BB", false},
      {"peer 0.5 s newer", t, t + 0.5 * kSecond, "BB", "AA", true},
      {"local 0.5 s newer", t + 0.5 * kSecond, t, "AA", "BB", false},
      {"one tick newer at the peer", t, t + 1.0 / platform::kTicksPerDay, "BB", "AA", true},
      {"equal stamps, greater hash at the peer", t, t, "AA", "BB", true},
      {"equal stamps, greater hash here", t, t, "BB", "AA", false},
      {"equal stamps, hash case differs only", t, t, "ab", "AB", false},
  };
  for (const TCase& c : cases) {
    const TDBTableRowTriple local{"ID", c.localHash, c.localStamp};
    const TDBTableRowTriple remote{"ID", c.remoteHash, c.remoteStamp};
    EXPECT_EQ(TRepCommunication::PeerVersionWins(local, remote), c.remoteWins) << c.name;
    // The other side decides the other way (unless the rows are equal).
    if (platform::UpperAscii(c.localHash) != platform::UpperAscii(c.remoteHash)) {
      EXPECT_EQ(TRepCommunication::PeerVersionWins(remote, local), !c.remoteWins) << c.name << " (mirrored)";
    }
  }
}

TEST(ReplicatedFrontTest, OnlyAReplicatingServerListens) {
  {
    TReplica standalone(kA, {kB}, 1);
    EXPECT_FALSE(Listens(kA, 6598)) << "a standalone server opens no replication port";
    EXPECT_TRUE(standalone.Front().Active());
    EXPECT_EQ(standalone.Engine().PingAll(), 0);
    EXPECT_EQ(standalone.Engine().SentCount(TRepTCPServer::opPing), 0) << "no peer is listed or pinged";
  }
  TReplica replicating(kA, {kB}, 2);
  EXPECT_TRUE(Listens(kA, 6598));
  // Without TLS the operator is told what the traffic lacks.
  EXPECT_EQ(Count(replicating.Log(), "neither encrypted nor authenticated"), 1u);
  replicating.Stop();
  EXPECT_FALSE(Listens(kA, 6598)) << "switching off closes the listener";
}

TEST(ReplicatedFrontTest, PeerEntriesThatDoNotParseOrResolveAreSkipped) {
  dbitest::TReplicaSettings settings;
  settings.SecureCommitCount = 2;
  settings.Bind = kA;
  settings.Port = "6598";
  settings.Peers = "nonsense; 127.0.0.3:6598 ;host.invalid:6598;127.0.0.4:99999;:6598;localhost:6599";
  dbitest::TTestDatabase db(settings);
  TRepCommunication& engine = db.Front().Engine();
  const std::vector<TRepNode> passive = engine.PassiveNodes();
  std::set<std::string> known;
  for (const TRepNode& node : passive) known.insert(node.IP + ":" + node.Port);
  EXPECT_EQ(known, (std::set<std::string>{"127.0.0.3:6598", "127.0.0.1:6599"}));
  EXPECT_TRUE(engine.IsPeerAddress("127.0.0.3"));
  EXPECT_FALSE(engine.IsPeerAddress("127.0.0.4"));
  EXPECT_EQ(db.Log().Matching("skipped").size(), 4u);
}

namespace {

// Warnings of the front that contain `text`.
std::vector<std::string> Warnings(dbitest::TMemoryLog& log, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& [type, line] : log.Lines())
    if (type == etWarning && line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

std::set<std::string> KnownPeers(TRepCommunication& engine) {
  std::set<std::string> known;
  for (const auto& nodes : {engine.ActiveNodes(), engine.PassiveNodes()})
    for (const TRepNode& node : nodes) known.insert(node.IP + ":" + node.Port);
  return known;
}

}  // namespace

// Three servers on one host, each with its own port and naming the other
// two: a server knows its peers by address alone, so each keeps the first
// entry and says at start which one it skipped and why.
TEST(ReplicatedFrontTest, APeerOnAnAddressAlreadyNamedIsSkippedWithAWarning) {
  const std::string kNeedsOwnAddress = "Each replication peer needs its own address.";
  std::vector<std::string> ports;
  for (int i = 0; i < 3; ++i) ports.push_back(std::to_string(testsupport::FreePort()));
  std::vector<std::unique_ptr<dbitest::TTestDatabase>> servers;
  for (int i = 0; i < 3; ++i) {
    dbitest::TReplicaSettings settings;
    settings.SecureCommitCount = 2;
    settings.Bind = "127.0.0.1";
    settings.Port = ports[i];
    for (int other = 0; other < 3; ++other)
      if (other != i) settings.Peers += "127.0.0.1:" + ports[other] + ";";
    servers.push_back(std::make_unique<dbitest::TTestDatabase>(settings));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("server " + std::to_string(i));
    const std::string first = ports[i == 0 ? 1 : 0];
    const std::string second = ports[i == 2 ? 1 : 2];
    const std::vector<std::string> warnings = Warnings(servers[i]->Log(), kNeedsOwnAddress);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Replication peer \"127.0.0.1:" + second + "\" (address 127.0.0.1, port " +
                               second + ") skipped: the peer \"127.0.0.1:" + first +
                               "\" has the same address, port " + first + "."),
              std::string::npos)
        << warnings[0];
    EXPECT_EQ(KnownPeers(servers[i]->Front().Engine()), std::set<std::string>{"127.0.0.1:" + first});
  }

  // An entry named twice is one peer, and a host name counts by the
  // address it resolves to.
  struct TCase {
    const char* name;
    std::string peers;
    std::size_t warnings;
    std::set<std::string> known;
  };
  const std::vector<TCase> cases = {
      {"the same entry twice", "127.0.0.1:6601;127.0.0.1:6601", 0, {"127.0.0.1:6601"}},
      {"a host name, then its address", "localhost:6601;127.0.0.1:6602", 1, {"127.0.0.1:6601"}},
      {"two addresses", "127.0.0.3:6601;127.0.0.4:6601", 0, {"127.0.0.3:6601", "127.0.0.4:6601"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    dbitest::TReplicaSettings settings;
    settings.SecureCommitCount = 2;
    settings.Peers = c.peers;
    dbitest::TTestDatabase db(settings);
    EXPECT_EQ(Warnings(db.Log(), kNeedsOwnAddress).size(), c.warnings);
    EXPECT_EQ(KnownPeers(db.Front().Engine()), c.known);
  }
}

TEST(ReplicatedFrontTest, PingWithNoPeersSendsNothing) {
  TReplica a(kA, {});
  a.Log().Clear();
  const std::int64_t before = a.Engine().SentCount(TRepTCPServer::opPing);
  EXPECT_EQ(a.Engine().PingAll(), 0);
  EXPECT_EQ(a.Engine().SentCount(TRepTCPServer::opPing), before);
  EXPECT_EQ(Count(a.Log(), "Known nodes after PingAll (passive, active): (0, 0)"), 1u);
}

// Pushes: each kind of write on A is on B when it returns, a storing
// path's unit with all its rows, and equal tables compare without moving a
// row.
TEST(ReplicatedFrontTest, WritesOnAAreOnBWhenTheyReturn) {
  TReplica b(kB, {kA});
  TReplica a(kA, {kB});
  ASSERT_TRUE(WaitForPeer(a, true));
  ASSERT_TRUE(WaitForPeer(b, true));

  auto role = Row(a.DB(), "ROLES", {{"name", "Pushed"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *role));
  const std::string id = role->GetItem(0).GetAsString();
  EXPECT_TRUE(HasRow(b, "ROLES", id));
  EXPECT_EQ(b.Db().QueryValue("select hash from roles where id = '" + id + "'"),
            role->GetItem(1).GetAsString());

  role->FindItem("name")->SetAsString("Pushed again");
  ASSERT_TRUE(a.DB().UpdateDataset("ROLES", *role));
  EXPECT_EQ(b.Db().QueryValue("select name from roles where id = '" + id + "'"), "Pushed again");

  // A unit as the storing path writes it: patient, study, series, instance.
  TWriteUnit unit = a.DB().WriteUnit();
  TRepDataset& patient = unit.Insert("PATIENTS", Row(a.DB(), "PATIENTS", {{"dcm100020", "P-unit"}}));
  unit.Insert("STUDY", Row(a.DB(), "STUDY", {{"dcm20000d", "1.2.3.9"}}));
  unit.Insert("DICOMSERIES", Row(a.DB(), "DICOMSERIES", {{"dcm20000e", "1.2.3.9.1"}}));
  unit.Insert("DICOMINSTAN", Row(a.DB(), "DICOMINSTAN", {{"dcm080018", "1.2.3.9.1.1"}}));
  ASSERT_TRUE(unit.Commit());
  for (const auto& [table, rowId] : unit.InsertedRows()) EXPECT_TRUE(HasRow(b, table, rowId)) << table;
  EXPECT_TRUE(HasRow(b, "PATIENTS", patient.GetItem(0).GetAsString()));

  // The committer's largest group of units (64 objects) pushed as one: far
  // more rows than the pool has connections, and every one is on B.
  TWriteUnit group = a.DB().WriteUnit();
  for (std::size_t n = 0; n < TWriteUnit::kMaxGroupUnits; ++n) {
    const std::string uid = "1.2.3.10." + std::to_string(n);
    group.Insert("PATIENTS", Row(a.DB(), "PATIENTS", {{"dcm100020", "P-group-" + std::to_string(n)}}));
    group.Insert("STUDY", Row(a.DB(), "STUDY", {{"dcm20000d", uid}}));
    group.Insert("DICOMSERIES", Row(a.DB(), "DICOMSERIES", {{"dcm20000e", uid + ".1"}}));
    group.Insert("DICOMINSTAN", Row(a.DB(), "DICOMINSTAN", {{"dcm080018", uid + ".1.1"}}));
  }
  ASSERT_TRUE(group.Commit());
  std::size_t missing = 0;
  for (const auto& [table, rowId] : group.InsertedRows()) missing += HasRow(b, table, rowId) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << "of " << group.InsertedRows().size();
  EXPECT_EQ(a.Front().FailureCount(), 0);

  ASSERT_TRUE(a.DB().DeleteDataset("ROLES", id));
  EXPECT_FALSE(HasRow(b, "ROLES", id));
  EXPECT_EQ(a.Front().FailureCount(), 0);

  // Equal tables: one node request per table, no triples, no rows.
  EXPECT_EQ(Differences(a, b, false), "");
  // Each side recorded the deletion itself.
  EXPECT_EQ(a.Db().QueryValue("select count(*) from sys_rep_delete"), "1");
  EXPECT_EQ(b.Db().QueryValue("select count(*) from sys_rep_delete"), "1");
}

TEST(ReplicatedFrontTest, EqualTablesMoveNothing) {
  TReplica b(kB, {kA});
  TReplica a(kA, {kB});
  ASSERT_TRUE(WaitForPeer(a, true));
  // The comparisons of the start are over.
  ASSERT_TRUE(WaitForCatchUp(a, kB));
  ASSERT_TRUE(WaitForCatchUp(b, kA));
  auto role = Row(a.DB(), "ROLES", {{"name", "Both"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *role));
  ASSERT_EQ(Differences(a, b), "");
  a.Log().Clear();
  const std::int64_t nodes = a.Engine().SentCount(TRepTCPServer::opHashNode);
  const std::int64_t triples = a.Engine().SentCount(TRepTCPServer::opRowTriples);
  const std::int64_t rows = a.Engine().SentCount(TRepTCPServer::opRows);
  a.CompareNow();
  const int tables = a.Local().Structure().GetCount();
  EXPECT_EQ(Count(a.Log(), "Found 0 unequel hash nodes for db table"), static_cast<std::size_t>(tables));
  EXPECT_EQ(a.Engine().SentCount(TRepTCPServer::opHashNode) - nodes, tables);
  EXPECT_EQ(a.Engine().SentCount(TRepTCPServer::opRowTriples), triples);
  EXPECT_EQ(a.Engine().SentCount(TRepTCPServer::opRows), rows);
}

// A server that stops misses writes; the failure count rises to its limit,
// and once the server is back the comparisons make both equal, with no
// deleted row coming back.
TEST(ReplicatedFrontTest, AServerThatWasDownCatchesUp) {
  struct TCase {
    const char* writer;
    const char* stopped;
  };
  for (const TCase& c : {TCase{kA, kB}, TCase{kB, kA}}) {
    SCOPED_TRACE(std::string("writer ") + c.writer);
    TReplica writer(c.writer, {c.stopped});
    TReplica other(c.stopped, {c.writer});
    ASSERT_TRUE(WaitForPeer(writer, true));
    // Rows both hold.
    std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> shared;
    for (int i = 0; i < 80; ++i) {
      shared.push_back(SampleRow(writer.DB(), 10000 + i));
      ASSERT_TRUE(writer.DB().InsertDataset(shared.back().first, *shared.back().second));
    }
    ASSERT_EQ(Differences(writer, other), "");

    other.Stop();
    ASSERT_TRUE(WaitForPeer(writer, false));
    std::vector<std::pair<std::string, std::unique_ptr<TRepDataset>>> fresh;
    int answeredFalse = 0;
    for (int i = 0; i < 200; ++i) {
      fresh.push_back(SampleRow(writer.DB(), i));
      if (!writer.DB().InsertDataset(fresh.back().first, *fresh.back().second)) ++answeredFalse;
    }
    for (int i = 0; i < 50; ++i) {
      TRepDataset& row = *shared[static_cast<std::size_t>(i)].second;
      const char* column = i % 4 == 1 ? "loginname" : i % 4 == 3 ? "path" : "name";
      row.FindItem(column)->SetAsString("changed " + std::to_string(i));
      if (!writer.DB().UpdateDataset(shared[static_cast<std::size_t>(i)].first, row)) ++answeredFalse;
    }
    std::vector<std::pair<std::string, std::string>> deleted;
    for (int i = 50; i < 80; ++i)
      deleted.emplace_back(shared[i].first, shared[i].second->GetItem(0).GetAsString());
    for (int i = 0; i < 10; ++i)
      deleted.emplace_back(fresh[i].first, fresh[i].second->GetItem(0).GetAsString());
    for (const auto& [table, id] : deleted)
      if (!writer.DB().DeleteDataset(table, id)) ++answeredFalse;
    EXPECT_EQ(answeredFalse, 0) << "rows stored here are written, whatever the peer";
    EXPECT_EQ(Count(writer.Log(), "Replication failed to insert dataset. Failture Count: "), 11u);
    EXPECT_GE(Count(writer.Log(), "Skipping replication, Max failture count reached."), 1u);
    EXPECT_GT(writer.Front().FailureCount(), 10);

    other.Start();
    // The writer's timer pings while too many pushes failed, and lowers the
    // count once the peer answers again.
    EXPECT_TRUE(WaitUntil([&] { return writer.Front().FailureCount() < 10; }, 10s));
    ASSERT_TRUE(WaitForPeer(other, true));
    other.CompareNow();
    writer.CompareNow();
    EXPECT_TRUE(WaitUntil([&] { return Differences(writer, other).empty(); }, 10s))
        << Differences(writer, other);
    for (const auto& [table, id] : deleted) {
      EXPECT_FALSE(HasRow(writer, table, id)) << table << " " << id;
      EXPECT_FALSE(HasRow(other, table, id)) << table << " " << id;
    }
  }
}

// Conflicts made while apart (each started without the other as a peer):
// the later change wins on both, whatever the distance.
TEST(ReplicatedFrontTest, ConflictsWhileApartEndEqual) {
  const double t = 46300.25;
  struct TCase {
    const char* name;
    double bLater;  // seconds after A's change
    bool equalStampsGoByHash;
  };
  const std::vector<TCase> cases = {
      {"5 s apart", 5.0, false}, {"0.5 s apart", 0.5, false}, {"same tick", 0.0, true}};
  TReplica a(kA, {kB});
  TReplica b(kB, {kA});
  ASSERT_TRUE(WaitForPeer(a, true));
  std::vector<std::unique_ptr<TRepDataset>> rows;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    rows.push_back(Row(a.DB(), "ROLES", {{"name", "conflict " + std::to_string(i)}}));
    ASSERT_TRUE(a.DB().InsertDataset("ROLES", *rows.back()));
  }
  a.Restart({});
  b.Restart({});
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = rows[i]->GetItem(0).GetAsString();
    a.Clock().Fixed = t + static_cast<double>(i) * 60 * kSecond;
    b.Clock().Fixed = t + static_cast<double>(i) * 60 * kSecond + cases[i].bLater * kSecond;
    auto onA = a.DB().GetDatasetByID("ROLES", id);
    auto onB = b.DB().GetDatasetByID("ROLES", id);
    ASSERT_TRUE(onA && onB);
    onA->FindItem("name")->SetAsString("A's version");
    onB->FindItem("name")->SetAsString("B's version");
    ASSERT_TRUE(a.DB().UpdateDataset("ROLES", *onA));
    ASSERT_TRUE(b.DB().UpdateDataset("ROLES", *onB));
    if (cases[i].equalStampsGoByHash)
      expected.push_back(onA->GetItem(1).GetAsString() > onB->GetItem(1).GetAsString() ? "A's version"
                                                                                       : "B's version");
    else
      expected.push_back("B's version");
  }
  a.Clock().Fixed = 0.0;
  b.Clock().Fixed = 0.0;
  a.Restart({kB});
  b.Restart({kA});
  ASSERT_TRUE(WaitForPeer(a, true));
  ASSERT_TRUE(WaitForPeer(b, true));
  a.CompareNow();
  b.CompareNow();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string sql = "select name from roles where id = '" + rows[i]->GetItem(0).GetAsString() + "'";
    EXPECT_TRUE(WaitUntil(
        [&] { return a.Db().QueryValue(sql) == expected[i] && b.Db().QueryValue(sql) == expected[i]; }, 10s))
        << cases[i].name << ": A has " << a.Db().QueryValue(sql) << ", B has " << b.Db().QueryValue(sql);
  }
  EXPECT_TRUE(WaitUntil([&] { return Differences(a, b).empty(); }, 10s)) << Differences(a, b);
}

// A deletion that reached one peer spreads to the third server by the
// comparison and is never fetched back.
TEST(ReplicatedFrontTest, DeletionsSpreadAcrossThreeServers) {
  TReplica a(kA, {kB, kC});
  TReplica b(kB, {kA, kC});
  TReplica c(kC, {kA, kB});
  for (TReplica* server : {&a, &b, &c})
    ASSERT_TRUE(WaitUntil([&] { return server->Engine().PingAll() == 2; }, 20s));
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto row = Row(a.DB(), "ROLES", {{"name", "doomed " + std::to_string(i)}});
    ASSERT_TRUE(a.DB().InsertDataset("ROLES", *row));
    ids.push_back(row->GetItem(0).GetAsString());
  }
  ASSERT_EQ(Differences(a, c), "");
  c.Stop();
  for (const std::string& id : ids) ASSERT_TRUE(a.DB().DeleteDataset("ROLES", id));
  for (const std::string& id : ids) ASSERT_FALSE(HasRow(b, "ROLES", id)) << "B acknowledged";
  a.Stop();
  c.Start();
  ASSERT_TRUE(WaitUntil([&] { return b.Engine().PingAll() >= 1; }, 20s));
  ASSERT_TRUE(WaitUntil([&] { return c.Engine().PingAll() >= 1; }, 20s));
  const std::int64_t bFetches = b.Engine().SentCount(TRepTCPServer::opRows);
  b.CompareNow();
  c.CompareNow();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const std::string& id : ids)
          if (HasRow(c, "ROLES", id)) return false;
        return true;
      },
      10s))
      << "C deletes the rows B holds deletion records for";
  for (const std::string& id : ids) EXPECT_FALSE(HasRow(b, "ROLES", id)) << "B never fetches them back";
  EXPECT_LE(b.Engine().SentCount(TRepTCPServer::opRows) - bFetches, 0) << "nothing was missing on B";

  a.Start();
  for (TReplica* server : {&a, &b, &c})
    ASSERT_TRUE(WaitUntil([&] { return server->Engine().PingAll() == 2; }, 20s));
  for (int round = 0; round < 2; ++round)
    for (TReplica* server : {&a, &b, &c}) server->CompareNow();
  EXPECT_TRUE(WaitUntil([&] { return Differences(a, b).empty() && Differences(b, c).empty(); }, 10s))
      << Differences(a, b) << " / " << Differences(b, c);
  for (const std::string& id : ids)
    for (TReplica* server : {&a, &b, &c}) EXPECT_FALSE(HasRow(*server, "ROLES", id));
}

TEST(ReplicatedFrontTest, StructureMismatchKeepsTheFrontOffUntilThePeerMatches) {
  TReplica b(kB, {kA});
  b.Stop();
  schematest::RunStatements(b.Db().Path(), {"ALTER TABLE ROLES ADD EXTRA_COLUMN INTEGER"});
  b.Start();
  TReplica a(kA, {kB});
  EXPECT_EQ(Count(a.Log(), "Failed to verify remote databases. Maybe their table structure differ"), 1u);
  EXPECT_FALSE(a.Front().Active());
  EXPECT_EQ(a.Front().NewDataset("ROLES"), nullptr);

  b.Stop();
  schematest::RunStatements(b.Db().Path(), {"ALTER TABLE ROLES DROP EXTRA_COLUMN"});
  b.Start();
  // The retry is injected at one second instead of one minute.
  EXPECT_TRUE(WaitUntil([&] { return a.Front().Active(); }, 15s));
  EXPECT_NE(a.Front().NewDataset("ROLES"), nullptr);
  // A switch-off closes what the switch-on opened.
  a.Stop();
  EXPECT_FALSE(Listens(kA, 6598));
}

TEST(ReplicatedFrontTest, StampsFollowThePeersClock) {
  TReplica b(kB, {kA});
  b.Clock().Offset = 10 * kSecond;
  b.Restart({kA});
  TReplica a(kA, {kB});
  ASSERT_TRUE(WaitForPeer(a, true));
  a.Engine().SendTime();
  ASSERT_TRUE(WaitUntil([&] { return a.Engine().MeanTimeDiff() != 0.0; }, 5s));
  EXPECT_NEAR(a.Engine().MeanTimeDiff() * 86400.0, 10.0, 0.05);
  auto role = Row(a.DB(), "ROLES", {{"name", "Stamped"}});
  const double before = platform::NowUtcDayCount() + 10 * kSecond;
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *role));
  const double after = platform::NowUtcDayCount() + 10 * kSecond;
  const double stamp = role->GetItem(2).GetAsDateTime();
  EXPECT_GT(stamp, before - 0.05 * kSecond);
  EXPECT_LT(stamp, after + 0.05 * kSecond);
}

TEST(ReplicatedFrontTest, APushThePeerRefusesIsCountedButTheWriteStands) {
  TReplica b(kB, {kA});
  TReplica a(kA, {kB});
  ASSERT_TRUE(WaitForPeer(a, true));
  // The comparisons of the start are over: neither fetches the other's row.
  ASSERT_TRUE(WaitForCatchUp(a, kB));
  ASSERT_TRUE(WaitForCatchUp(b, kA));
  // B holds a row that A's row breaks the unique key of.
  auto held = Row(b.DB(), "USERDATA", {{"userid", "U1"}, {"module", "m"}, {"name", "n"}});
  held->GetItem(0).SetAsString(b.Local().NewHash());
  held->GetItem(2).SetAsDateTime(RowTimestampNow());
  held->CalcHash();
  std::string errorText;
  ASSERT_TRUE(b.Local().InsertDataset("USERDATA", *held, errorText)) << errorText;
  a.Log().Clear();
  auto clash = Row(a.DB(), "USERDATA", {{"userid", "U1"}, {"module", "m"}, {"name", "n"}});
  EXPECT_TRUE(a.DB().InsertDataset("USERDATA", *clash));
  EXPECT_EQ(Count(a.Log(), "Replication failed to insert dataset. Failture Count: 1"), 1u);
  EXPECT_EQ(a.Front().FailureCount(), 1);
  EXPECT_TRUE(HasRow(a, "USERDATA", clash->GetItem(0).GetAsString()));
}

// With no maintenance run (the interval is a day): a server that starts
// while its peer runs, or comes back, is compared with at once in both
// directions, and pushed to from then on.
TEST(ReplicatedFrontTest, APeerThatComesUpIsCaughtUpAtOnce) {
  TReplica a(kA, {kB});
  // B runs apart first (without A as a peer it takes no connection of A).
  TReplica b(kB, {});
  auto onB = Row(b.DB(), "ROLES", {{"name", "Only on B"}});
  ASSERT_TRUE(b.DB().InsertDataset("ROLES", *onB));
  auto onA = Row(a.DB(), "ROLES", {{"name", "Only on A"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *onA));
  EXPECT_EQ(a.Front().FailureCount(), 1);

  b.Restart({kA});
  // B's start compares with A; B's ping makes A ping back and compare.
  EXPECT_TRUE(WaitForCatchUp(b, kA));
  EXPECT_TRUE(WaitForCatchUp(a, kB));
  EXPECT_TRUE(WaitUntil([&] { return HasRow(b, "ROLES", onA->GetItem(0).GetAsString()); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return HasRow(a, "ROLES", onB->GetItem(0).GetAsString()); }, 10s));
  EXPECT_GE(Count(b.Log(), "Catch-up with peer 127.0.0.2:6598 ran: 1 rows moved (1 fetched, 0 updated"), 1u);

  auto pushed = Row(a.DB(), "ROLES", {{"name", "Pushed"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *pushed));
  EXPECT_TRUE(HasRow(b, "ROLES", pushed->GetItem(0).GetAsString())) << "pushed, not left to a comparison";

  // B comes back after A has counted it as down: B's ping makes A ping it
  // back, and each compares with the other again.
  b.Stop();
  ASSERT_TRUE(WaitForPeer(a, false));
  auto whileDown = Row(a.DB(), "ROLES", {{"name", "While B was down"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *whileDown));
  b.Start();
  EXPECT_TRUE(WaitUntil([&] { return HasRow(b, "ROLES", whileDown->GetItem(0).GetAsString()); }, 10s));
  EXPECT_TRUE(WaitForCatchUp(a, kB, 2));
  auto afterReturn = Row(a.DB(), "ROLES", {{"name", "After B came back"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *afterReturn));
  EXPECT_TRUE(HasRow(b, "ROLES", afterReturn->GetItem(0).GetAsString()));
  EXPECT_TRUE(WaitUntil([&] { return Differences(a, b).empty(); }, 10s)) << Differences(a, b);
}

// A failed push makes the timer ping the peers on its next tick; while
// pushes keep failing it pings at most once per retry interval (three
// seconds, on the injected clock).
TEST(ReplicatedFrontTest, AFailedPushPingsThePeersAtMostEveryFewSeconds) {
  TReplica a(kA, {kB});  // B never runs
  a.Clock().Fixed = platform::NowUtcDayCount();
  auto pings = [&] { return a.Engine().SentCount(TRepTCPServer::opPing); };
  // A push failure pings B on the next tick.
  const std::int64_t atStart = pings();
  auto first = Row(a.DB(), "ROLES", {{"name", "first"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *first));
  ASSERT_TRUE(WaitUntil([&] { return pings() > atStart; }, 10s));
  const std::int64_t afterFirst = pings();
  EXPECT_EQ(afterFirst, atStart + 1);

  for (int i = 0; i < 3; ++i) {
    auto row = Row(a.DB(), "ROLES", {{"name", "again " + std::to_string(i)}});
    ASSERT_TRUE(a.DB().InsertDataset("ROLES", *row));
  }
  const std::int64_t readings = a.Clock().Readings.load();
  ASSERT_TRUE(WaitUntil([&] { return a.Clock().Readings.load() >= readings + 3; }, 10s)) << "three ticks";
  EXPECT_EQ(pings(), afterFirst) << "no ping within the retry interval";

  a.Clock().Fixed = a.Clock().Fixed.load() + 4 * kSecond;
  EXPECT_TRUE(WaitUntil([&] { return pings() > afterFirst; }, 10s));
  const std::int64_t later = a.Clock().Readings.load();
  ASSERT_TRUE(WaitUntil([&] { return a.Clock().Readings.load() >= later + 2; }, 10s));
  EXPECT_EQ(pings(), afterFirst + 1) << "one ping owed by the three failed pushes";
  EXPECT_EQ(a.Front().FailureCount(), 4);
}

TEST(ReplicatedFrontTest, MaintenanceRunsCompareOnTheirOwn) {
  const double interval = 2 * kSecond;
  TReplica a(kA, {kB}, 2, interval);
  TReplica b(kB, {kA}, 2, interval);
  ASSERT_TRUE(WaitForPeer(a, true));
  b.Restart({});
  auto role = Row(b.DB(), "ROLES", {{"name", "Only on B"}});
  ASSERT_TRUE(b.DB().InsertDataset("ROLES", *role));
  b.Restart({kA});
  // Within three intervals (plus the ticks and the fetch).
  EXPECT_TRUE(WaitUntil([&] { return HasRow(a, "ROLES", role->GetItem(0).GetAsString()); }, 10s));
  EXPECT_GE(Count(a.Log(), "unequel hash nodes for db table \"ROLES\""), 1u);
  EXPECT_GE(Count(a.Log(), "[DBRepCommunication] "), 1u);
}

// With TLS on, servers whose certificates come from the group's CA replicate
// as without it; a server whose certificate comes from another CA gets no
// row, neither pushed nor by its comparison.
TEST(ReplicatedFrontTest, TlsPeersOfAnotherCAReceiveNoRow) {
  testsupport::TTempDir dir;
  const std::string group = dir.Path() + "group/";
  const std::string other = dir.Path() + "other/";
  ASSERT_EQ(testsupport::Shell("mkdir -p " + group + " " + other).status, 0);
  const testsupport::TRun made = testsupport::MakePeerCertificate(group, "ReplicationCA", {kA, kB});
  ASSERT_EQ(made.status, 0) << made.output;
  const testsupport::TRun madeOther = testsupport::MakePeerCertificate(other, "OtherCA", {kC});
  ASSERT_EQ(madeOther.status, 0) << madeOther.output;
  const TTlsFiles groupFiles{group + "ca.pem", group + "peer.pem", group + "peer.key"};
  // C trusts the group's CA but presents a certificate of its own CA.
  const TTlsFiles otherFiles{group + "ca.pem", other + "peer.pem", other + "peer.key"};
  TReplica b(kB, {kA, kC}, 2, 1.0, &groupFiles);
  TReplica c(kC, {kA, kB}, 2, 1.0, &otherFiles);
  TReplica a(kA, {kB, kC}, 2, 1.0, &groupFiles);
  ASSERT_TRUE(WaitForPeer(a, true));
  EXPECT_EQ(Count(a.Log(), "neither encrypted nor authenticated"), 0u);
  auto role = Row(a.DB(), "ROLES", {{"name", "Over TLS"}});
  ASSERT_TRUE(a.DB().InsertDataset("ROLES", *role));
  const std::string id = role->GetItem(0).GetAsString();
  EXPECT_TRUE(HasRow(b, "ROLES", id));
  EXPECT_EQ(a.Engine().ActiveNodes().size(), 1u) << "C never answers A";
  c.CompareNow();
  EXPECT_EQ(c.Engine().PingAll(), 0) << "nobody answers C";
  EXPECT_FALSE(HasRow(c, "ROLES", id));
}

namespace {

// Per patient, study and series: the relation counts its row carries and
// the rows the triggers would count, "P <name>: 1/1/2 rows 1/1/2".
std::vector<std::string> CountLines(TReplica& server) {
  const auto rows = server.Db().Query(
      "select 'P ' || p.dcm100020 || ': ' || coalesce(p.dcm201200, 0) || '/' || coalesce(p.dcm201202, 0) || "
      "'/' || coalesce(p.dcm201204, 0) || ' rows ' || "
      "(select count(*) from study st where st.serverpatid = p.id) || '/' || "
      "(select count(*) from dicomseries se join study st on st.dcm20000d = se.dcm20000d "
      " where st.serverpatid = p.id) || '/' || "
      "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
      " join study st on st.dcm20000d = se.dcm20000d where st.serverpatid = p.id) from patients p "
      "union all select 'S ' || st.dcm20000d || ': ' || coalesce(st.dcm201206, 0) || '/' || "
      "coalesce(st.dcm201208, 0) || ' rows ' || "
      "(select count(*) from dicomseries se where se.dcm20000d = st.dcm20000d) || '/' || "
      "(select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e "
      " where se.dcm20000d = st.dcm20000d) from study st "
      "union all select 'E ' || se.dcm20000e || ': ' || coalesce(se.dcm201209, 0) || ' rows ' || "
      "(select count(*) from dicominstan i where i.dcm20000e = se.dcm20000e) from dicomseries se order by 1");
  std::vector<std::string> lines;
  for (const auto& row : rows) lines.push_back(row.at(0));
  return lines;
}

std::string CountText(TReplica& server) {
  std::string text;
  for (const std::string& line : CountLines(server)) text += line + "\n";
  return text;
}

// The lines whose counts differ from their rows.
std::string Miscounted(TReplica& server) {
  std::string text;
  for (const std::string& line : CountLines(server)) {
    const std::size_t colon = line.find(": ");
    const std::size_t rows = line.find(" rows ");
    if (line.substr(colon + 2, rows - colon - 2) != line.substr(rows + 6)) text += line + "\n";
  }
  return text;
}

// The rows of one object as the storing path writes them: for the first
// object of a new patient also patient, study and series.
void AddObject(TWriteUnit& unit, TDBInterface& db, const std::string& name, const std::string& patientId,
               int object) {
  const std::string study = "1.2.3.55." + name;
  if (object == 0) {
    auto patient = Row(db, "PATIENTS", {{"dcm100020", name}, {"dcm100010", name}});
    patient->GetItem(0).SetAsString(patientId);
    unit.Insert("PATIENTS", std::move(patient));
    unit.Insert("STUDY", Row(db, "STUDY", {{"serverpatid", patientId}, {"dcm20000d", study}}));
    unit.Insert("DICOMSERIES", Row(db, "DICOMSERIES", {{"dcm20000d", study}, {"dcm20000e", study + ".1"}}));
  }
  unit.Insert("DICOMINSTAN",
              Row(db, "DICOMINSTAN",
                  {{"dcm20000e", study + ".1"}, {"dcm080018", study + ".1." + std::to_string(object)}}));
}

// A row stamped as the front stamps it, for writes that bypass the front.
void Stamp(TCustomLocalDatabase& db, TBaseDataset& row) {
  if (row.GetItem(0).GetAsString().size() != 40) row.GetItem(0).SetAsString(db.NewHash());
  row.GetItem(2).SetAsDateTime(RowTimestampNow());
  row.CalcHash();
}

}  // namespace

// A peer applies the rows of a unit in the unit's order, and its relation
// counts (patient: studies, series, instances; study: series, instances;
// series: instances) equal the rows it holds, also when units arrive in
// another order than they were written in, and when a comparison fetches
// the rows table by table.
TEST(ReplicatedFrontTest, PeersApplyUnitsInOrderAndCountTheirRows) {
  TReplica b(kB, {kA});
  TReplica a(kA, {kB});
  ASSERT_TRUE(WaitForPeer(a, true));
  ASSERT_TRUE(WaitForPeer(b, true));

  // A new patient, study and series of two and of 25 objects: each object
  // a unit (over one association one after another, over several side by
  // side), or all in one unit as the committer groups them.
  enum class TWay { OneAssociation, Associations, Group };
  struct TCase {
    const char* name;
    int objects;
    TWay way;
  };
  const TCase cases[] = {{"TwoOverOne", 2, TWay::OneAssociation},
                         {"TwoOverTwo", 2, TWay::Associations},
                         {"TwentyFiveOverOne", 25, TWay::OneAssociation},
                         {"TwentyFiveOverMany", 25, TWay::Associations},
                         {"TwentyFiveGrouped", 25, TWay::Group}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patientId = a.Local().NewHash();
    if (c.way == TWay::Group) {
      TWriteUnit unit = a.DB().WriteUnit();
      for (int n = 0; n < c.objects; ++n) AddObject(unit, a.DB(), c.name, patientId, n);
      ASSERT_TRUE(unit.Commit());
      continue;
    }
    TWriteUnit first = a.DB().WriteUnit();
    AddObject(first, a.DB(), c.name, patientId, 0);
    ASSERT_TRUE(first.Commit());
    std::atomic<int> failed{0};
    auto store = [&](int n) {
      TWriteUnit unit = a.DB().WriteUnit();
      AddObject(unit, a.DB(), c.name, patientId, n);
      if (!unit.Commit()) ++failed;
    };
    if (c.way == TWay::OneAssociation) {
      for (int n = 1; n < c.objects; ++n) store(n);
    } else {
      std::vector<std::thread> threads;
      for (int n = 1; n < c.objects; ++n) threads.emplace_back(store, n);
      for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(failed.load(), 0);
  }
  EXPECT_EQ(Miscounted(a), "");
  EXPECT_EQ(Miscounted(b), "");
  EXPECT_EQ(CountText(b), CountText(a));

  // Units pushed out of the order they were written in, as two units
  // pushed side by side can arrive: the instances before their series,
  // the series before its study and patient.
  {
    TCustomLocalDatabase& local = a.Local();
    const std::string patientId = local.NewHash();
    const std::string study = "1.2.3.56";
    std::vector<std::unique_ptr<TRepDataset>> rows;
    auto write = [&](const char* table, std::vector<std::pair<std::string, std::string>> values) {
      rows.push_back(Row(a.DB(), table, values));
      if (std::string(table) == "PATIENTS") rows.back()->GetItem(0).SetAsString(patientId);
      Stamp(local, *rows.back());
      TUnitWrite unitWrite;
      unitWrite.Table = table;
      unitWrite.Row = rows.back().get();
      return unitWrite;
    };
    std::vector<TUnitWrite> parents{
        write("PATIENTS", {{"dcm100020", "Reversed"}}),
        write("STUDY", {{"serverpatid", patientId}, {"dcm20000d", study}}),
        write("DICOMSERIES", {{"dcm20000d", study}, {"dcm20000e", study + ".1"}})};
    std::vector<TUnitWrite> instances;
    for (int n = 0; n < 3; ++n)
      instances.push_back(write(
          "DICOMINSTAN", {{"dcm20000e", study + ".1"}, {"dcm080018", study + ".1." + std::to_string(n)}}));
    std::string errorText;
    std::vector<TUnitWrite> inOrder = parents;
    inOrder.insert(inOrder.end(), instances.begin(), instances.end());
    ASSERT_TRUE(local.WriteUnit(inOrder, errorText)) << errorText;
    EXPECT_TRUE(a.Engine().ReplicateUnit(instances));
    EXPECT_TRUE(a.Engine().ReplicateUnit({parents[2]}));
    EXPECT_TRUE(a.Engine().ReplicateUnit({parents[0], parents[1]}));
  }
  EXPECT_EQ(Miscounted(b), "");
  EXPECT_EQ(CountText(b), CountText(a));

  // A RIS unit that inserts a row and then updates it arrives updated, each
  // time.
  for (int i = 0; i < 20; ++i) {
    const std::string id = a.Local().NewHash();
    TWriteUnit unit = a.DB().WriteUnit();
    TRepDataset& inserted =
        unit.Insert("IMAGSERVREQU", Row(a.DB(), "IMAGSERVREQU", {{"dcm080050", "ACC" + std::to_string(i)}}));
    inserted.GetItem(0).SetAsString(id);
    auto updated = Row(a.DB(), "IMAGSERVREQU", {{"dcm080050", "ACC" + std::to_string(i) + " updated"}});
    updated->GetItem(0).SetAsString(id);
    unit.Update("IMAGSERVREQU", *updated);
    ASSERT_TRUE(unit.Commit());
    EXPECT_EQ(b.Db().QueryValue("select dcm080050 from imagservrequ where id = '" + id + "'"),
              "ACC" + std::to_string(i) + " updated");
  }
  EXPECT_EQ(a.Front().FailureCount(), 0);
  EXPECT_EQ(Differences(a, b, false), "");

  // Rows a comparison fetches come table by table, instances before their
  // series where the table order says so.
  b.Stop();
  ASSERT_TRUE(WaitForPeer(a, false));
  {
    const std::string patientId = a.Local().NewHash();
    TWriteUnit unit = a.DB().WriteUnit();
    for (int n = 0; n < 25; ++n) AddObject(unit, a.DB(), "WhileAway", patientId, n);
    ASSERT_TRUE(unit.CommitLocally());
  }
  b.Start();
  ASSERT_TRUE(WaitForPeer(b, true));
  b.CompareNow();
  EXPECT_TRUE(WaitUntil([&] { return Differences(a, b, false).empty(); }, 10s)) << Differences(a, b, false);
  EXPECT_EQ(Miscounted(b), "");
  EXPECT_EQ(CountText(b), CountText(a));
}
