#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "replication/CommonRequest.h"
#include "replication/TCPPeerServer.h"

class TBufferedEventLog;
class TCustomLocalDatabase;
class TBaseDataset;
class THashTree;
class TDBTableRowTripleList;
struct TDBTableRowTriple;
struct TUnitWrite;
class TRepCommunication;

/// One known peer, identified by its address alone.
struct TRepNode {
  std::string IP;
  std::chrono::steady_clock::time_point LastSeen;
  std::string Port;
  /// Clock offset of the peer in days (positive: its clock is ahead); 0
  /// while none is known.
  double TimeDiff = 0.0;
};

/// The known peers: active ones (they answered lately) and passive ones. A
/// node is in at most one list. Not locked itself: its owner's lock covers
/// it.
class TRepNodeList {
 public:
  /// Marks the peer seen: an active node is refreshed, a passive one moves
  /// to the end of the active list, an unknown one is added there. The port
  /// of a known node stays.
  void UpdateNode(const std::string& address, const std::string& port);
  /// Moves the active nodes not seen for `milliseconds` to the passive list.
  void MoveUnseenToPassive(std::int64_t milliseconds);
  /// The first active node with that address, or nullptr.
  TRepNode* FindActive(const std::string& address);
  /// Root "nodes" with one "node" (attributes "ip" and "port") per node,
  /// active ones first.
  std::string ToXML() const;
  const TRepNode& GetActive(int index) const { return *activeNodes_.at(static_cast<std::size_t>(index)); }
  const TRepNode& GetPassive(int index) const { return *passiveNodes_.at(static_cast<std::size_t>(index)); }
  /// Adds a peer to the passive list unless the address is known already.
  void AddPassive(const std::string& address, const std::string& port);
  int ActiveCount() const { return static_cast<int>(activeNodes_.size()); }
  int PassiveCount() const { return static_cast<int>(passiveNodes_.size()); }

 private:
  std::vector<std::unique_ptr<TRepNode>> activeNodes_;
  std::vector<std::unique_ptr<TRepNode>> passiveNodes_;
};

/// Both ends of the replication protocol for one server: the listener that
/// answers the peers' requests on their connections, and the pool of
/// outgoing connections whose answers come back to HandleAnswer.
///
/// Requests (even codes) and their answers (the code above):
///   0/1 node list, 2/3 ping, 4/5 structure, 6/7 hash node, 8/9 row
///   triples, 10/11 rows, 12/13 change, 14/15 time, 16/17 unit.
/// A unit carries the row changes of one unit of work; the peer applies
/// them in their order, in one transaction where it can.
/// A request that cannot be read or served (short body, unknown table, bad
/// path, damaged row) gets no answer, a Warning, and its connection ends.
class TRepTCPServer : public TTCPPeerServer {
 public:
  enum TOperation : std::uint8_t {
    opNodeList = 0,
    opNodeListAnswer = 1,
    opPing = 2,
    opPingAnswer = 3,
    opStructure = 4,
    opStructureAnswer = 5,
    opHashNode = 6,
    opHashNodeAnswer = 7,
    opRowTriples = 8,
    opRowTriplesAnswer = 9,
    opRows = 10,
    opRowsAnswer = 11,
    opChange = 12,
    opChangeAnswer = 13,
    opTime = 14,
    opTimeAnswer = 15,
    opUnit = 16,
    opUnitAnswer = 17,
  };
  /// Operation codes the listener serves and answers.
  static constexpr std::uint8_t kOperationCount = 18;
  /// Kinds of a change (operation 12) and of a row fetch (operation 10).
  enum TChangeKind : std::uint8_t { ckInsert = 0, ckUpdate = 1, ckDelete = 2 };

  TRepTCPServer(TRepCommunication& owner, TPeerClientSettings clientSettings);
  ~TRepTCPServer() override;

  /// Sends a request through the pool. False when every client is busy:
  /// the request was not sent.
  bool SendRequest(const std::string& host, const std::string& port, std::uint8_t operation,
                   std::uint32_t requestId, TStream* body);
  /// Answers on the connection the request came in on.
  void SendAnswer(TTCPPeerServerThrd& thread, std::uint8_t operation, std::uint32_t requestId, TStream* body);
  /// Handles an answer that came back on an outgoing connection. Raises
  /// EPeerDataException ("Data is to short", "Unknown operation.") for an
  /// answer it cannot use.
  void HandleAnswer(std::unique_ptr<TTCPPeerPacket> packet);
  /// Stores the rows of answer 11 in the local database; rows that fail
  /// are skipped.
  void ApplyRows(TTCPPeerPacket& packet);
  /// Records the peer's clock offset from answer 15.
  void HandleTimeAnswer(TTCPPeerPacket& packet);

  TTCPPeerClientList& Clients() { return *clients_; }

 protected:
  void HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread) override;
  bool AcceptsPeer(const std::string& address) override;
  void LogLine(int level, const std::string& text) override;

 private:
  void HandleHashNode(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);
  void HandleRowTriples(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);
  void HandleRows(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);
  void HandleChange(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);
  void HandleUnit(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);
  void HandleTime(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread);

  TRepCommunication& owner_;
  std::unique_ptr<TTCPPeerClientList> clients_;
};

/// The replication engine of one server: its listener and outgoing pool,
/// the known peers, the clock offsets to them, and the settings the
/// listener takes when it is switched on.
///
/// TLS is on exactly when use-TLS is set, in both directions: outgoing
/// connections present the configured certificate and key and verify the
/// peer against the CA file; the listener requires a client certificate
/// from that CA. The listener serves only connections whose source address
/// is one of the peer addresses (SetPeerAddresses).
///
/// The node lists, OwnAddresses and the peer addresses are read, changed
/// and iterated under one lock.
class TRepCommunication {
 public:
  TRepCommunication();
  ~TRepCommunication();
  TRepCommunication(const TRepCommunication&) = delete;
  TRepCommunication& operator=(const TRepCommunication&) = delete;

  // Settings; the listener and client settings take effect at the next
  // switch-on.
  void SetBindAddress(const std::string& value) { bindAddress_ = value; }
  void SetPort(const std::string& value) { port_ = value; }
  void SetUseSSL(bool value) { useSSL_ = value; }
  void SetKeyFile(const std::string& value) { keyFile_ = value; }
  void SetCertificateFile(const std::string& value) { certificateFile_ = value; }
  void SetCAFile(const std::string& value) { caFile_ = value; }
  void SetCAPath(const std::string& value) { caPath_ = value; }
  /// Never logged.
  void SetKeyPassword(const std::string& value) { keyPassword_ = value; }
  void SetDHFile(const std::string& value) { dhFile_ = value; }
  /// Not owned. The handlers read its table structure without a hold of
  /// its own: switch the engine off before the database is closed.
  void SetLocalDatabase(TCustomLocalDatabase* database) { localDatabase_ = database; }
  void SetRequiredAcks(std::int32_t count) { requiredAcks_ = count; }
  /// Not owned; nullptr (the default) logs nothing.
  void SetLogTarget(TBufferedEventLog* log) { logTarget_ = log; }
  /// The source addresses the listener serves; any other connection is
  /// closed with a Warning.
  void SetPeerAddresses(const std::vector<std::string>& addresses);
  /// Receive time-out of the listener's connections (10000 ms by default).
  void SetReceiveTimeout(std::int32_t milliseconds) { receiveTimeout_ = milliseconds; }
  /// Connect and answer time-out of the outgoing clients (6000 ms).
  void SetClientTimeout(std::int32_t milliseconds) { clientTimeout_ = milliseconds; }
  /// UTC now as days since 1899-12-30, replaceable for tests. Set before
  /// switching on: the listener's threads read it.
  void SetUtcClock(TDayClock clock) { utcClock_ = std::move(clock); }

  /// On: starts the listener (raising its failure, and then staying off)
  /// and the outgoing pool; off: stops and frees them.
  void SetActive(bool active);
  bool Active() const { return active_; }

  /// Called for answers 1 and 3: `seen` is this server's address as the
  /// peer saw it; the peer's own address and port follow.
  void UpdateNodeList(const std::string& seen, const std::string& address, const std::string& port);
  /// Records the clock offset (days) of an active peer; offsets of other
  /// addresses are dropped.
  void UpdateTimeDiff(const std::string& address, double offset);
  std::string GetNodesXML() const;
  /// "[DBRepCommunication] " and the text at the event type (1 information,
  /// 2 warning, 3 error, 4 debug), when a log is attached.
  void Log(int level, const std::string& text) const;

  double MeanTimeDiff() const;
  std::int32_t RequiredAcks() const { return requiredAcks_.load(); }

  /// Puts a configured peer in the passive list (before the first PingAll).
  void AddPeer(const std::string& address, const std::string& port);
  /// Called for each ping that comes in. A peer pings when it starts, when
  /// a push of its own failed and at its maintenance: it may hold rows this
  /// server lacks, so an active one is handed out for a catch-up
  /// (TakeCatchUps); one that is not active here has come up, and a ping
  /// back (TakePingBack) makes it active, which hands it out.
  void NotePing(const std::string& address);
  /// True once after a ping came in from a peer that was not active here.
  bool TakePingBack();
  /// Copies of the peers to compare with now: those that became active
  /// (new, or back from passive) and the active ones that pinged, since the
  /// last call; each is handed out once. A peer that went passive again
  /// meanwhile is dropped.
  std::vector<TRepNode> TakeCatchUps();
  /// Hands every active peer out at the next TakeCatchUps (at switch-on:
  /// what the peers took in while this server was off).
  void CatchUpWithActive();
  /// Pings every known peer and answers the number of active ones; peers
  /// unseen for 20 s become passive.
  int PingAll();
  /// True when every active peer answers the structure request with the
  /// local structure document (and with no active peer).
  bool VerifyDatabases();
  /// Sends this server's UTC clock to every active peer; their answers set
  /// the clock offsets.
  void SendTime();
  /// Push one change to the active peers and wait for RequiredAcks
  /// acknowledgements (at once true when none are required).
  bool ReplicateInsert(const std::string& table, const TBaseDataset& row);
  bool ReplicateUpdate(const std::string& table, const TBaseDataset& row);
  bool ReplicateDelete(const std::string& table, const std::string& id);
  /// Pushes the rows of one unit to every active peer as one request
  /// (operation 16), which the peer applies in the unit's order, and waits
  /// once for RequiredAcks acknowledgements. A unit beyond
  /// kMaxRowsPerUnitRequest rows or kMaxUnitRequestBytes goes in several
  /// requests, each sent once the one before it was acknowledged, so that
  /// none overtakes another. True when every request collected its
  /// acknowledgements. Clear and recount steps stay local.
  bool ReplicateUnit(const std::vector<TUnitWrite>& writes);

  /// Compares every table with one active peer and repairs the local side:
  /// rows missing here are fetched, newer versions at the peer fetched over
  /// the local ones, and rows only here that carry a deletion record are
  /// deleted.
  void CompareDatabases();
  /// What one comparison asked the peer for and deleted here.
  struct TCompareCounts {
    std::size_t Fetched = 0;
    std::size_t Updated = 0;
    std::size_t Deleted = 0;
    std::size_t Moved() const { return Fetched + Updated + Deleted; }
  };
  /// Compares every table with `node` and repairs the local side, as
  /// CompareDatabases does with the peer it picks.
  TCompareCounts CompareWith(const TRepNode& node);
  /// Prefixes below which the trees of the table differ (breadth-first walk
  /// of the peer's tree, one node at a time).
  void GetUnequalDBHashNodes(const std::string& table, const TRepNode& node,
                             std::vector<std::string>& result);
  /// Sorts the rows below `prefix` into Missing (only at the peer), Unequal
  /// (the peer's version wins) and Surplus (only here).
  void CompareRows(const std::string& table, const std::string& prefix, const TRepNode& node,
                   std::vector<std::string>& missing, std::vector<std::string>& unequal,
                   std::vector<std::string>& surplus);
  bool GetRemoteDBHashNode(const std::string& table, const std::string& path, THashTree& scratch,
                           const TRepNode& node);
  bool GetRemoteTriples(const std::string& table, const std::string& prefix, TDBTableRowTripleList& triples,
                        const TRepNode& node);
  /// Asks for the rows (at most kMaxIdsPerRequest per request); the answers
  /// are applied when they come.
  void RequestRows(const std::string& table, const TRepNode& node, std::uint8_t kind,
                   const std::vector<std::string>& ids);
  /// Deletes the rows here without deletion records; failures are ignored.
  void DeleteLocalRows(const std::string& table, const std::vector<std::string>& ids);
  /// True when the peer's version of a row replaces the local one: the hashes
  /// differ and the peer's stamp is more than a second newer, or neither is
  /// more than a second newer and the peer's is the later one (to the tick),
  /// equal stamps going to the greater HASH.
  static bool PeerVersionWins(const TDBTableRowTriple& local, const TDBTableRowTriple& remote);

  static constexpr std::size_t kMaxIdsPerRequest = 1000;
  /// How long a pushed change waits for its acknowledgements, and a push
  /// (a unit's rows together) for clients of a pool whose clients are all
  /// busy.
  static constexpr std::int32_t kChangeTimeoutMs = 1000;
  /// Bounds of one unit request; each row adds kUnitRowTimeoutMs to its
  /// wait for the acknowledgements.
  static constexpr std::size_t kMaxRowsPerUnitRequest = 1000;
  static constexpr std::size_t kMaxUnitRequestBytes = 16u * 1024u * 1024u;
  static constexpr std::int32_t kUnitRowTimeoutMs = 5;

  /// Picks the comparison peer among `count` active ones (random by
  /// default; tests fix it).
  void SetPeerChoice(std::function<int(int)> choice) { peerChoice_ = std::move(choice); }
  /// How long an active peer may stay silent before a PingAll makes it
  /// passive (20000 ms; tests shorten it).
  void SetUnseenLimit(std::int64_t milliseconds) { unseenLimit_ = milliseconds; }
  /// Requests of this operation sent so far (a test hook).
  std::int64_t SentCount(std::uint8_t operation) const {
    return operation < sentCounts_.size() ? sentCounts_[operation].load() : 0;
  }
  const std::string& Port() const { return port_; }
  TCustomLocalDatabase* LocalDatabase() const { return localDatabase_; }
  TRepRequestManager& RequestManager() { return *requestManager_; }
  /// The listener while active, else nullptr.
  TRepTCPServer* Server() { return server_.get(); }
  double UtcNow() const { return utcClock_(); }
  bool IsPeerAddress(const std::string& address) const;

  /// Copies taken under the lock.
  std::vector<TRepNode> ActiveNodes() const;
  std::vector<TRepNode> PassiveNodes() const;
  std::vector<std::string> OwnAddresses() const;

 private:
  std::atomic<bool> active_{false};
  std::string bindAddress_ = "0.0.0.0";
  std::string caPath_;
  std::string caFile_;
  std::string certificateFile_;
  TCustomLocalDatabase* localDatabase_ = nullptr;
  std::string dhFile_;
  std::string keyPassword_;
  TBufferedEventLog* logTarget_ = nullptr;
  std::atomic<std::int32_t> requiredAcks_{1};
  std::string port_ = "6598";
  std::string keyFile_;
  bool useSSL_ = false;
  std::int32_t receiveTimeout_ = 10000;
  std::int32_t clientTimeout_ = 6000;
  TDayClock utcClock_;

  // Guards nodes_, ownAddresses_ and peerAddresses_; meanTimeDiff_ is
  // written under it and read by every row write without it.
  mutable std::mutex nodesLock_;
  TRepNodeList nodes_;
  std::vector<std::string> ownAddresses_;
  std::set<std::string> peerAddresses_;
  std::atomic<double> meanTimeDiff_{0.0};
  // Addresses of the peers to compare with that are not yet handed out
  // (TakeCatchUps), under nodesLock_.
  std::vector<std::string> catchUps_;
  std::atomic<bool> pingBack_{false};

  std::function<int(int)> peerChoice_;
  std::atomic<std::int64_t> unseenLimit_{20000};
  std::array<std::atomic<std::int64_t>, TRepTCPServer::kOperationCount> sentCounts_{};

  // Sends a request to one node when the engine is on; counted. A request
  // that finds every client of the pool busy is lost, unless `waitUntil` is
  // given: then it waits until that moment for a client to become free.
  // False when it was not sent.
  bool Send(const TRepNode& node, std::uint8_t operation, std::uint32_t id, TStream* body,
            std::chrono::steady_clock::time_point waitUntil = {});
  bool Replicate(std::uint8_t kind, const std::string& table, const TBaseDataset* row, const std::string& id);

  std::unique_ptr<TRepRequestManager> requestManager_;
  // Guards server_ against a switch-off while writers send.
  mutable std::mutex serverLock_;
  // Declared last: stopped and freed before the rest.
  std::unique_ptr<TRepTCPServer> server_;
};
