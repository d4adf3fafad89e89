// The replication protocol between two engines of one process, each over
// its own database and loopback address: every operation, the rules for
// the stored-change acknowledgement, and hostile peers (a raw-socket peer
// in python3 sends what a sound engine never would).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "replication/RepCommunication.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;

constexpr const char* kA = "127.0.0.2";
constexpr const char* kB = "127.0.0.3";
constexpr const char* kPort = "6598";
// Times are counted in days, so ten seconds are 10 / 86400, about 0.000116. The time test
// multiplies by 86400 to get back to seconds.
constexpr double kTenSeconds = 10.0 / 86400.0;

// One engine: a database with hash trees, its log and the engine over it,
// listening on its own loopback address.
struct TEngine {
  TEngine(const std::string& address, const std::vector<std::string>& peers) : db(2) {
    comm.SetBindAddress(address);
    comm.SetPort(kPort);
    comm.SetLocalDatabase(&db.LocalDatabase());
    comm.SetLogTarget(&log);
    comm.SetPeerAddresses(peers);
    comm.SetReceiveTimeout(2000);
    comm.SetClientTimeout(2000);
  }
  // The destructor body runs before the members are destroyed, so the engine stops while the
  // database and log it points to still exist.
  ~TEngine() { comm.SetActive(false); }

  // Order matters: members are destroyed in reverse, so comm goes first, before the log and
  // database whose addresses it was given.
  dbitest::TTestDatabase db;
  dbitest::TMemoryLog log;
  TRepCommunication comm;
};

// Builds an unsaved row in which column 0 is the ID, column 1 the hash and column 2 the time
// stamp; the other values are set by column name. A name in `values` must exist in the table,
// because the result of FindItem is used unchecked.
std::unique_ptr<TRepDataset> NewRow(TCustomLocalDatabase& db, const std::string& table,
                                    const std::vector<std::pair<std::string, std::string>>& values) {
  std::unique_ptr<TRepDataset> row = db.NewDataset(table);
  row->GetItem(0).SetAsString(db.NewHash());
  for (const auto& [column, value] : values) row->FindItem(column)->SetAsString(value);
  row->GetItem(2).SetAsDateTime(RowTimestampNow());
  // Comes last so that the hash is taken from the finished row. Tests that change a field
  // afterwards call it again.
  row->CalcHash();
  return row;
}

// After a timeout Answered is false and the other two fields keep their defaults, so an empty Body
// by itself does not tell an empty answer from a missing one.
struct TReply {
  bool Answered = false;
  std::uint8_t Operation = 0;
  std::string Body;
};

// Sends a request from `from` to `to` and waits for one answer.
TReply Ask(TEngine& from, const std::string& to, std::uint8_t operation, TMemoryStream* body,
           std::int32_t timeout = 3000) {
  TRepRequestManager& manager = from.comm.RequestManager();
  // The request is registered before anything is sent: its ID travels in the packet and ties the
  // answer to it, and a fast answer must find it already known.
  TBlockingRequest* request = manager.NewRequest(timeout, operation);
  from.comm.Server()->SendRequest(to, kPort, operation, static_cast<std::uint32_t>(request->ID()), body);
  TReply reply;
  reply.Answered = request->Wait(1);
  if (reply.Answered) {
    reply.Operation = request->GetAnswer(0)->Operation();
    // The body is copied into a string of its own, since the request is removed before the reply
    // is returned.
    reply.Body = std::string(request->GetAnswer(0)->Data().View());
  }
  manager.RemoveRequest(request);
  return reply;
}

// Gives a whole packet as hex digits. The header is 11 bytes (marker 2, length 4, operation 1, ID
// 4), so the body starts at digit 22; several tests cut there with substr(22) to get the bare
// encoding of a value. A null body gives a packet of the header alone.
std::string PacketHex(std::uint8_t operation, std::uint32_t id, const TMemoryStream* body) {
  TTCPPeerPacket packet;
  packet.SetOperation(operation);
  packet.SetRequestID(id);
  if (body) packet.Data().WriteBuffer(body->View());
  TMemoryStream out;
  packet.Write(out);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes. A
  // byte 0x2f gives "2" and then "f".
  for (unsigned char c : out.View()) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The raw peer: for each connection (from its bind address) it sends each
// packet and reads one answer, printing one line per step: "answer <op>
// <id> <body hex>", "timeout" or "closed" (after which that connection
// ends).
constexpr const char* kRawPeer = R"(
import json, socket, struct, sys
config = json.loads(sys.argv[1])
for index, connection in enumerate(config):
    s = socket.socket()
    s.bind((connection['bind'], 0))
    s.settimeout(connection['wait'])
    s.connect((connection['host'], connection['port']))
    def take(n):
        data = b''
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                raise EOFError()
            data += chunk
        return data
    for packet in connection['send']:
        try:
            s.sendall(bytes.fromhex(packet))
            marker, n, op, rid = struct.unpack('<HIBI', take(11))
            print(index, 'answer', op, rid, take(n).hex())
        except socket.timeout:
            print(index, 'timeout')
        except (EOFError, OSError):
            print(index, 'closed')
            break
    s.close()
)";

// Wait is in seconds and applies to each socket operation of the connection. Packets listed behind
// one that ended in "closed" are not sent.
struct TRawConnection {
  std::string Bind;
  std::vector<std::string> Packets;  // hex
  double Wait = 1.0;
};

// Runs the raw peer against B and answers its lines.
std::vector<std::string> RunRawPeer(const std::vector<TRawConnection>& connections) {
  // The directory is static, so it lasts until the process ends and later calls write the same
  // script into it again.
  static testsupport::TTempDir dir;
  const std::string script = dir.Path() + "rawpeer.py";
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before python3 opens it.
  std::ofstream(script) << kRawPeer;
  std::string config = "[";
  for (const TRawConnection& c : connections) {
    // A size above 1 means that something follows the opening bracket, so a comma is due.
    if (config.size() > 1) config += ",";
    config += "{\"bind\":\"" + c.Bind + "\",\"host\":\"" + kB + "\",\"port\":" + kPort +
              ",\"wait\":" + std::to_string(c.Wait) + ",\"send\":[";
    // Packets "aa" and "bb" become "aa","bb" with their quotes. They consist of hex digits, so
    // nothing in them needs escaping for JSON or for the shell's single quotes.
    for (size_t i = 0; i < c.Packets.size(); ++i) config += (i ? ",\"" : "\"") + c.Packets[i] + "\"";
    config += "]}";
  }
  config += "]";
  // The limit of 60 seconds ends a script that hangs; its status is then not 0 and the check below
  // reports the output.
  const testsupport::TRun run = testsupport::Shell("timeout 60 python3 " + script + " '" + config + "'");
  EXPECT_EQ(run.status, 0) << run.output;
  std::vector<std::string> lines;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The second number in statm is the resident set in pages. With pages of 4096 bytes, 5000 pages
// are 20480000 bytes.
std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Splits a body that consists of nothing but strings, each stored behind its length; an empty body
// gives an empty list.
std::vector<std::string> ReadStrings(const std::string& body) {
  TPeerBodyReader reader(body);
  std::vector<std::string> out;
  while (reader.Left() > 0) out.push_back(reader.ReadString());
  return out;
}

class RepProtocolTest : public ::testing::Test {
 protected:
  // Both engines and their databases are shared by the tests of this suite, and rows written by
  // one test stay for the next. Tests therefore use names of their own, such as U-unit and U-dup,
  // where a repeated value would break a unique key.
  static void SetUpTestSuite() {
    a_ = new TEngine(kA, {kB});
    b_ = new TEngine(kB, {kA});
    // B's clock runs ten seconds ahead.
    b_->comm.SetUtcClock([] { return RowTimestampNow() + kTenSeconds; });
    TCustomLocalDatabase& db = b_->db.LocalDatabase();
    std::vector<std::unique_ptr<TRepDataset>> rows;
    std::vector<TUnitWrite> writes;
    for (int i = 0; i < 600; ++i) {
      // The unit writes hold plain pointers to the rows, so this vector has to own them until
      // WriteUnit has returned.
      rows.push_back(NewRow(db, "USERS", {{"loginname", "user" + std::to_string(i)}}));
      TUnitWrite write;
      write.Kind = TUnitWrite::TKind::Insert;
      write.Table = "USERS";
      write.Row = rows.back().get();
      writes.push_back(write);
    }
    std::string errorText;
    // A failure leaves this function before either engine is started, which the check in SetUp
    // then finds on B.
    ASSERT_TRUE(db.WriteUnit(writes, errorText)) << errorText;
    a_->comm.SetActive(true);
    b_->comm.SetActive(true);
  }

  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    a_ = b_ = nullptr;
  }

  void SetUp() override { ASSERT_TRUE(b_ && b_->comm.Active()) << "the engines did not start"; }

  TEngine& A() { return *a_; }
  TEngine& B() { return *b_; }
  TCustomLocalDatabase& BDB() { return b_->db.LocalDatabase(); }

  // A change request body (operation 12).
  static std::unique_ptr<TMemoryStream> ChangeBody(std::uint8_t kind, const std::string& table,
                                                   const TBaseDataset* row, const std::string& id = {}) {
    // An insert or update passes the row and no ID, a delete passes a null row and the ID. The row
    // runs to the end of the body, so it needs no length in front, unlike in UnitBody.
    auto body = std::make_unique<TMemoryStream>();
    WritePeerByte(*body, kind);
    WritePeerString(*body, table);
    if (row) row->SaveToStream(*body);
    if (!id.empty()) WritePeerString(*body, id);
    return body;
  }

  // A unit request body (operation 16): per change its kind, its table
  // and the row stream behind its length, or the ID of a delete.
  struct TUnitChange {
    // The row pointer decides the form: if it is set, the row is written, otherwise the ID. The
    // row is borrowed and must live until UnitBody returns.
    std::uint8_t kind;
    std::string table;
    const TBaseDataset* row;
    std::string id;
  };
  static std::unique_ptr<TMemoryStream> UnitBody(const std::vector<TUnitChange>& changes) {
    auto body = std::make_unique<TMemoryStream>();
    WritePeerDWord(*body, static_cast<std::uint32_t>(changes.size()));
    for (const TUnitChange& change : changes) {
      WritePeerByte(*body, change.kind);
      WritePeerString(*body, change.table);
      if (change.row) {
        // The row is first saved to a stream of its own because its length has to stand before it;
        // without that length the start of the next change could not be found.
        TMemoryStream row;
        change.row->SaveToStream(row);
        WritePeerDWord(*body, static_cast<std::uint32_t>(row.GetSize()));
        body->WriteBuffer(row.View());
      } else {
        WritePeerString(*body, change.id);
      }
    }
    return body;
  }

  // Reads B's database directly, past the protocol, so it shows what was really stored whatever B
  // answered.
  std::string BValue(const std::string& sql) { return B().db.QueryValue(sql); }

  static TEngine* a_;
  static TEngine* b_;
};

TEngine* RepProtocolTest::a_ = nullptr;
TEngine* RepProtocolTest::b_ = nullptr;

TEST_F(RepProtocolTest, PingNamesBothEndsAndMakesThePeerActive) {
  const TReply reply = Ask(A(), kB, TRepTCPServer::opPing, nullptr);
  ASSERT_TRUE(reply.Answered);
  EXPECT_EQ(reply.Operation, TRepTCPServer::opPingAnswer);
  EXPECT_EQ(ReadStrings(reply.Body), (std::vector<std::string>{kA, kB, kPort}));
  // Read without polling: A must have entered the peer in its list by the time the waiting request
  // sees the answer.
  const std::vector<TRepNode> active = A().comm.ActiveNodes();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].IP, kB);
  EXPECT_EQ(active[0].Port, kPort);

  const TReply list = Ask(A(), kB, TRepTCPServer::opNodeList, nullptr);
  ASSERT_TRUE(list.Answered);
  const std::vector<std::string> strings = ReadStrings(list.Body);
  // The node list document is the fourth string of this answer.
  ASSERT_EQ(strings.size(), 4u);
  EXPECT_NE(strings[3].find("<nodes>"), std::string::npos);
}

TEST_F(RepProtocolTest, HashNodesAndTriples) {
  auto request = [](const std::string& table, const std::string& path) {
    auto body = std::make_unique<TMemoryStream>();
    WritePeerString(*body, table);
    WritePeerString(*body, path);
    return body;
  };
  // An empty path means the root of the table's tree.
  auto root = request("USERS", "");
  const TReply rootReply = Ask(A(), kB, TRepTCPServer::opHashNode, root.get());
  ASSERT_TRUE(rootReply.Answered);
  EXPECT_EQ(rootReply.Operation, TRepTCPServer::opHashNodeAnswer);
  TMemoryStream expected;
  {
    // The expected bytes come from B's own tree. The inner block releases the lock before the test
    // goes on.
    THashTree::TLockedRoot locked = BDB().FindHashTree("USERS")->LockRoot();
    locked->WriteChildHashes(expected);
  }
  EXPECT_EQ(rootReply.Body.size(), 6400u);
  // The bodies are compared inside EXPECT_TRUE, so a mismatch does not print thousands of hash
  // bytes.
  EXPECT_TRUE(rootReply.Body == expected.View());

  // The table name is found in lower case too. This node has no child hashes to report, which is
  // answered with an empty body and not with silence.
  auto leaf = request("users", "00");
  const TReply leafReply = Ask(A(), kB, TRepTCPServer::opHashNode, leaf.get());
  ASSERT_TRUE(leafReply.Answered);
  EXPECT_EQ(leafReply.Body, "");

  std::string emptyTable;
  // The empty table is looked up at run time, because other tests leave rows in several tables of
  // B; the loop stops at the first table without rows.
  for (int i = 0; i < BDB().Structure().GetCount() && emptyTable.empty(); ++i) {
    const std::string& name = BDB().Structure().GetTable(i).Name();
    if (BDB().CountRows(name) == 0) emptyTable = name;
  }
  ASSERT_FALSE(emptyTable.empty());
  auto none = request(emptyTable, "");
  const TReply noneReply = Ask(A(), kB, TRepTCPServer::opRowTriples, none.get());
  ASSERT_TRUE(noneReply.Answered);
  EXPECT_EQ(noneReply.Operation, TRepTCPServer::opRowTriplesAnswer);
  EXPECT_EQ(noneReply.Body, "");

  // A prefix of one row's ID finds that row's triple.
  const std::string id = BValue("select id from users where loginname = 'user7'");
  auto prefix = request("USERS", id.substr(0, 8));
  const TReply prefixReply = Ask(A(), kB, TRepTCPServer::opRowTriples, prefix.get());
  ASSERT_TRUE(prefixReply.Answered);
  TMemoryStream triples{std::string_view(prefixReply.Body)};
  TDBTableRowTripleList list;
  list.LoadFromStream(triples);
  // Other rows may share the eight characters, so more than one triple is accepted and the check
  // below compares just the prefix.
  ASSERT_GE(list.GetCount(), 1);
  EXPECT_EQ(list.GetItem(0).ID.substr(0, 8), id.substr(0, 8));
}

TEST_F(RepProtocolTest, FetchedRowsArriveWithTheirOwnStamps) {
  const std::vector<std::vector<std::string>> wanted = B().db.Query(
      "select id, hash, lastupdate from users where loginname in ('user1', 'user2') order by id");
  ASSERT_EQ(wanted.size(), 2u);
  TMemoryStream body;
  WritePeerByte(body, TRepTCPServer::ckInsert);
  WritePeerString(body, "USERS");
  // Three IDs are announced, and the middle one belongs to no row of B. It must not keep the third
  // from arriving.
  WritePeerDWord(body, 3);
  WritePeerString(body, wanted[0][0]);
  WritePeerString(body, std::string(40, 'F'));
  WritePeerString(body, wanted[1][0]);
  TBlockingRequest* request = A().comm.RequestManager().NewRequest(1000, TRepTCPServer::opRows);
  A().comm.Server()->SendRequest(kB, kPort, TRepTCPServer::opRows, static_cast<std::uint32_t>(request->ID()),
                                 &body);
  // No answer is awaited. The request serves to supply an ID for the packet, and the result is
  // looked for in A's database instead.
  A().comm.RequestManager().RemoveRequest(request);
  const std::string query = "select id, hash, lastupdate from users where id in ('" + wanted[0][0] + "', '" +
                            wanted[1][0] + "') order by id";
  // The rows arrive on other threads, so A is polled. The comparison includes hash and lastupdate,
  // so a row that A stamped anew would not match.
  EXPECT_TRUE(WaitUntil([&] { return A().db.Query(query) == wanted; }, 10s));
}

TEST_F(RepProtocolTest, ChangesAreStoredAsSent) {
  TCustomLocalDatabase& source = A().db.LocalDatabase();
  std::unique_ptr<TRepDataset> row = NewRow(source, "USERS", {{"loginname", "pushed"}});
  const std::string id = row->GetItem(0).GetAsString();
  struct TStep {
    const char* name;
    std::uint8_t kind;
    std::string login;  // expected in B afterwards; empty: no row
  };
  // Each step starts from what the one before left in B: the second insert finds the row present,
  // the second delete finds none. Both repeats must still be acknowledged, as a sender may repeat
  // a change whose acknowledgement was lost.
  const TStep steps[] = {
      {"insert", TRepTCPServer::ckInsert, "pushed"},
      {"same insert again", TRepTCPServer::ckInsert, "pushed"},
      {"update", TRepTCPServer::ckUpdate, "renamed"},
      {"delete", TRepTCPServer::ckDelete, ""},
      {"delete of a row that is gone", TRepTCPServer::ckDelete, ""},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.kind == TRepTCPServer::ckUpdate) {
      // The new name and stamp are set before CalcHash, because the stored hash is compared with
      // this row's hash below.
      row->FindItem("loginname")->SetAsString(step.login);
      row->GetItem(2).SetAsDateTime(RowTimestampNow());
      row->CalcHash();
    }
    auto body = step.kind == TRepTCPServer::ckDelete ? ChangeBody(step.kind, "USERS", nullptr, id)
                                                     : ChangeBody(step.kind, "USERS", row.get());
    const TReply reply = Ask(A(), kB, TRepTCPServer::opChange, body.get());
    ASSERT_TRUE(reply.Answered);
    EXPECT_EQ(reply.Operation, TRepTCPServer::opChangeAnswer);
    EXPECT_EQ(reply.Body, "");
    const auto stored = B().db.Query("select loginname, hash from users where id = '" + id + "'");
    if (step.login.empty()) {
      EXPECT_TRUE(stored.empty());
    } else {
      ASSERT_EQ(stored.size(), 1u);
      EXPECT_EQ(stored[0][0], step.login);
      EXPECT_EQ(stored[0][1], row->GetItem(1).GetAsString());
    }
  }
  // Two deletes were sent, yet one deletion record is expected.
  EXPECT_EQ(BValue("select count(*) from sys_rep_delete where delid = '" + id + "'"), "1");

  // Kind 7 is acknowledged and changes nothing.
  const std::string before = BValue("select count(*) from users");
  auto odd = ChangeBody(7, "USERS", row.get());
  const TReply reply = Ask(A(), kB, TRepTCPServer::opChange, odd.get());
  ASSERT_TRUE(reply.Answered);
  EXPECT_EQ(reply.Operation, TRepTCPServer::opChangeAnswer);
  EXPECT_EQ(BValue("select count(*) from users"), before);
}

// The changes of a unit are stored in their order: a row inserted and then
// updated holds the update, a row inserted and then deleted is gone with
// its deletion recorded. A unit with a row the peer refuses is not
// acknowledged, and its other rows are still stored, in order.
TEST_F(RepProtocolTest, UnitChangesAreStoredInTheirOrder) {
  TCustomLocalDatabase& source = A().db.LocalDatabase();
  std::unique_ptr<TRepDataset> user = NewRow(source, "USERS", {{"loginname", "unit-first"}});
  std::unique_ptr<TRepDataset> renamed = NewRow(source, "USERS", {{"loginname", "unit-second"}});
  // NewRow gave this row an ID of its own. It takes the first row's ID so that the update meets
  // the row just inserted, and the hash is calculated again because the ID has changed.
  renamed->GetItem(0).SetAsString(user->GetItem(0).GetAsString());
  renamed->CalcHash();
  std::unique_ptr<TRepDataset> role = NewRow(source, "ROLES", {{"name", "unit-role"}});
  const std::string userId = user->GetItem(0).GetAsString();
  const std::string roleId = role->GetItem(0).GetAsString();
  // The outcome shows the order: with the first two changes swapped the name would not end as
  // "unit-second", and with the last two swapped the role would still be there.
  auto body = UnitBody({{TRepTCPServer::ckInsert, "USERS", user.get(), {}},
                        {TRepTCPServer::ckUpdate, "USERS", renamed.get(), {}},
                        {TRepTCPServer::ckInsert, "ROLES", role.get(), {}},
                        {TRepTCPServer::ckDelete, "ROLES", nullptr, roleId}});
  const TReply reply = Ask(A(), kB, TRepTCPServer::opUnit, body.get());
  ASSERT_TRUE(reply.Answered);
  EXPECT_EQ(reply.Operation, TRepTCPServer::opUnitAnswer);
  EXPECT_EQ(BValue("select loginname from users where id = '" + userId + "'"), "unit-second");
  EXPECT_EQ(BValue("select hash from users where id = '" + userId + "'"), renamed->GetItem(1).GetAsString());
  EXPECT_EQ(BValue("select count(*) from roles where id = '" + roleId + "'"), "0");
  EXPECT_EQ(BValue("select count(*) from sys_rep_delete where delid = '" + roleId + "'"), "1");

  // The second change breaks USERDATA's unique key on B.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"userid", "U-unit"}, {"module", "m"}, {"name", "n"}};
  std::unique_ptr<TRepDataset> held = NewRow(BDB(), "USERDATA", values);
  std::string errorText;
  ASSERT_TRUE(BDB().InsertDataset("USERDATA", *held, errorText)) << errorText;
  std::unique_ptr<TRepDataset> clash = NewRow(source, "USERDATA", values);
  std::unique_ptr<TRepDataset> before = NewRow(source, "ROLES", {{"name", "unit-before"}});
  std::unique_ptr<TRepDataset> after = NewRow(source, "ROLES", {{"name", "unit-after"}});
  // The refused row stands between two good ones, so finding both roles shows that the work went
  // on behind the refusal.
  auto refused = UnitBody({{TRepTCPServer::ckInsert, "ROLES", before.get(), {}},
                           {TRepTCPServer::ckInsert, "USERDATA", clash.get(), {}},
                           {TRepTCPServer::ckInsert, "ROLES", after.get(), {}}});
  // Silence is the expected result, so the wait is shorter than usual.
  EXPECT_FALSE(Ask(A(), kB, TRepTCPServer::opUnit, refused.get(), 1000).Answered);
  EXPECT_EQ(BValue("select count(*) from roles where name in ('unit-before', 'unit-after')"), "2");
  EXPECT_EQ(BValue("select count(*) from userdata where id = '" + clash->GetItem(0).GetAsString() + "'"),
            "0");
  EXPECT_TRUE(Ask(A(), kB, TRepTCPServer::opPing, nullptr).Answered);
}

TEST_F(RepProtocolTest, RefusedRowIsNotAcknowledged) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"userid", "U-dup"}, {"module", "m"}, {"name", "n"}};
  std::unique_ptr<TRepDataset> held = NewRow(BDB(), "USERDATA", values);
  std::string errorText;
  ASSERT_TRUE(BDB().InsertDataset("USERDATA", *held, errorText)) << errorText;
  // Another ID with the same user, module and name breaks the unique key.
  std::unique_ptr<TRepDataset> clash = NewRow(A().db.LocalDatabase(), "USERDATA", values);
  // Earlier tests can have left a warning about USERDATA in B's log, which would satisfy the check
  // below.
  B().log.Clear();
  auto body = ChangeBody(TRepTCPServer::ckInsert, "USERDATA", clash.get());
  EXPECT_FALSE(Ask(A(), kB, TRepTCPServer::opChange, body.get(), 1000).Answered);
  EXPECT_EQ(BValue("select count(*) from userdata where id = '" + clash->GetItem(0).GetAsString() + "'"),
            "0");
  bool warned = false;
  for (const auto& [type, line] : B().log.Lines())
    warned |= type == etWarning && line.find("USERDATA") != std::string::npos;
  EXPECT_TRUE(warned);
  // The engine still serves.
  EXPECT_TRUE(Ask(A(), kB, TRepTCPServer::opPing, nullptr).Answered);
}

TEST_F(RepProtocolTest, PatientStudyAndSeriesRowsWaitForTheStoringPathsKeys) {
  struct TCase {
    const char* table;
    std::vector<std::pair<std::string, std::string>> values;
    std::string key;
  };
  // Each case pairs a row with the hold key made from the same identifying values, for example
  // study 1.2.3.held with StudyHoldKey of that string. With a different value in the key the row
  // would be written at once and the test would fail.
  const TCase cases[] = {
      {"PATIENTS", {{"dcm100020", "PID-held"}, {"dcm100021", "ISS"}}, PatientHoldKey({"PID-held", "ISS"})},
      {"STUDY", {{"dcm20000d", "1.2.3.held"}}, StudyHoldKey("1.2.3.held")},
      {"DICOMSERIES", {{"dcm20000e", "1.2.3.4.held"}}, SeriesHoldKey("1.2.3.4.held")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    std::unique_ptr<TRepDataset> row = NewRow(A().db.LocalDatabase(), c.table, c.values);
    const std::string count = "select count(*) from " + std::string(c.table) + " where id = '" +
                              row->GetItem(0).GetAsString() + "'";
    // The hold sits in a unique_ptr so that it can be given up in the middle of the loop body.
    auto hold = std::make_unique<TKeyHolds::THold>(BDB().HoldKeys({c.key}));
    auto body = ChangeBody(TRepTCPServer::ckInsert, c.table, row.get());
    // Ask blocks until it is answered, so it runs on a thread of its own. Its limit of 5000 leaves
    // room beyond the 500 ms during which the key stays held. The future is declared after body,
    // so its destructor waits for the thread before body goes away.
    std::future<TReply> reply = std::async(
        std::launch::async, [&] { return Ask(A(), kB, TRepTCPServer::opChange, body.get(), 5000); });
    // While the storing path holds the key, the row is not written.
    EXPECT_EQ(reply.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(BValue(count), "0");
    hold.reset();
    EXPECT_TRUE(reply.get().Answered);
    EXPECT_EQ(BValue(count), "1");
  }
}

TEST_F(RepProtocolTest, TimeAnswerGivesThePeersOffset) {
  ASSERT_TRUE(Ask(A(), kB, TRepTCPServer::opPing, nullptr).Answered);  // B is active for A
  TMemoryStream body;
  WritePeerDateTime(body, A().comm.UtcNow());
  // ID 0 belongs to no waiting request; the effect of the answer is read from A's node list
  // instead.
  A().comm.Server()->SendRequest(kB, kPort, TRepTCPServer::opTime, 0, &body);
  // Gives 0.0 both while no offset is known and when B is not among the active nodes, so the wait
  // below covers either case.
  auto offset = [&] {
    for (const TRepNode& node : A().comm.ActiveNodes()) {
      if (node.IP == kB) return node.TimeDiff;
    }
    return 0.0;
  };
  ASSERT_TRUE(WaitUntil([&] { return offset() != 0.0; }, 10s));
  // The offset is in days; times 86400 it must be 10 seconds within 50 ms, which leaves room for
  // the transfer time.
  EXPECT_NEAR(offset() * 86400.0, 10.0, 0.05);
  EXPECT_NEAR(A().comm.MeanTimeDiff() * 86400.0, 10.0, 0.05);

  // The answer itself, as a raw peer reads it.
  TMemoryStream t1;
  // A fixed time, unlike UtcNow above, makes the start of the answer predictable.
  WritePeerDateTime(t1, 46000.25);
  const std::vector<std::string> lines = RunRawPeer({{kA, {PacketHex(TRepTCPServer::opTime, 9, &t1)}}});
  ASSERT_EQ(lines.size(), 1u);
  TMemoryStream tail;
  WritePeerString(tail, kB);
  // Connection 0, operation 15 and ID 9 are followed by the sent time, which B returns unchanged
  // at the start of its answer.
  std::string expectedStart = "0 answer 15 9 " + PacketHex(0, 0, &t1).substr(22);
  EXPECT_EQ(lines[0].substr(0, expectedStart.size()), expectedStart);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 26), PacketHex(0, 0, &tail).substr(22));
}

TEST_F(RepProtocolTest, AnswerCodeAsRequestIsIgnored) {
  // Both packets use one connection. The first gets no reply but leaves the connection open, as
  // otherwise the peer would print "closed" and not send the ping. The wait is half a second
  // because the first step has to run into it.
  const std::vector<std::string> lines = RunRawPeer(
      {{kA,
        {PacketHex(TRepTCPServer::opPingAnswer, 1, nullptr), PacketHex(TRepTCPServer::opPing, 2, nullptr)},
        0.5}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0 timeout");
  // The 13 characters cover connection, operation 3 and ID 2, so the answer belongs to the ping
  // and not to the packet before it.
  EXPECT_EQ(lines[1].substr(0, 13), "0 answer 3 2 ");
}

TEST_F(RepProtocolTest, HostilePeersGetNoAnswer) {
  auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& [type, line] : B().log.Lines()) {
      if (type == etWarning) found.push_back(line);
    }
    return found;
  };
  B().log.Clear();
  const std::int64_t residentBefore = ResidentBytes();
  std::string huge = PacketHex(TRepTCPServer::opPing, 1, nullptr);
  // Digits 4 to 11 are the length field, right behind the marker of 2 bytes. It now announces
  // 4294967295 bytes, while no body follows.
  huge.replace(4, 8, "ffffffff");
  // Writes the parts in the order leading byte, strings, DWord, raw tail; -1 leaves a number out.
  // So {"NOPE"}, 0, 0 gives kind 0, the table name and a count of 0.
  auto named = [](std::uint8_t operation, std::vector<std::string> strings, int leadingByte = -1,
                  int trailingDWord = -1, std::string_view tail = {}) {
    TMemoryStream body;
    if (leadingByte >= 0) WritePeerByte(body, static_cast<std::uint8_t>(leadingByte));
    for (const std::string& s : strings) WritePeerString(body, s);
    if (trailingDWord >= 0) WritePeerDWord(body, static_cast<std::uint32_t>(trailingDWord));
    body.WriteBuffer(tail);
    return PacketHex(operation, 1, &body);
  };
  const std::vector<TRawConnection> connections = {
      {kA, {huge}},
      {"127.0.0.9", {PacketHex(TRepTCPServer::opPing, 1, nullptr)}},
      {kA, {named(TRepTCPServer::opHashNode, {"NOPE", ""})}},
      {kA, {named(TRepTCPServer::opRowTriples, {"NOPE", ""})}},
      {kA, {named(TRepTCPServer::opRows, {"NOPE"}, 0, 0)}},
      {kA, {named(TRepTCPServer::opChange, {"NOPE"}, 0)}},
      {kA, {named(TRepTCPServer::opHashNode, {"USERS", "0G"})}},
      {kA, {named(TRepTCPServer::opChange, {"USERS"}, 0, -1, "\x04\x09")}},  // a damaged row
      // A unit announcing more changes than its body holds, and one of a
      // table B does not have.
      {kA, {named(TRepTCPServer::opUnit, {}, -1, 1000000, std::string(64, '\0'))}},
      {kA, {PacketHex(TRepTCPServer::opUnit, 1, UnitBody({{0, "NOPE", nullptr, "X"}}).get())}},
  };
  const std::vector<std::string> lines = RunRawPeer(connections);
  ASSERT_EQ(lines.size(), connections.size());
  // One packet per connection gives one line each, so line i belongs to connection i.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], std::to_string(i) + " closed");
  // The packets announce 4294967295 bytes and 1000000 changes but carry very little. Growth below
  // 32 MiB shows that memory is not filled according to the announced numbers.
  EXPECT_LT(ResidentBytes() - residentBefore, 32 * 1024 * 1024);

  const std::vector<std::string> found = warnings();
  // One warning per refused connection: a second one for the same packet would fail here as well
  // as a missing one.
  EXPECT_EQ(found.size(), connections.size());
  auto mentions = [&](const std::string& text) {
    for (const std::string& line : found) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  // This is the announced length ffffffff in decimal, so the warning has to name the number that
  // was sent.
  EXPECT_TRUE(mentions("4294967295"));
  EXPECT_TRUE(mentions("127.0.0.9"));
  EXPECT_TRUE(mentions("NOPE"));
  EXPECT_TRUE(mentions("0G"));
  // B still serves its peers.
  EXPECT_TRUE(Ask(A(), kB, TRepTCPServer::opPing, nullptr).Answered);
}

}  // namespace
