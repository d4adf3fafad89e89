#include "replication/RepCommunication.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>
#include <unordered_map>

#include "db/DBInterface.h"
#include "db/LocalDatabase.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/SslContext.h"
#include "platform/Text.h"
#include "platform/XmlEscape.h"

namespace {

constexpr std::string_view kLogTag = "[DBRepCommunication] ";

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Tree paths and ID prefixes are hexadecimal digit pairs, one per tree
// level. The tree's own walk stops quietly at anything else, so a faulty
// path would be answered for a node the peer did not ask for.
void RequireHexPairs(const std::string& path) {
  if (path.size() % 2 != 0 || !std::all_of(path.begin(), path.end(), IsHexDigit))
    throw EPeerDataException("Bad tree path \"" + platform::LogSafeText(path) + "\"");
}

TCustomLocalDatabase& RequireDatabase(TRepCommunication& owner) {
  TCustomLocalDatabase* db = owner.LocalDatabase();
  if (!db || !db->Active()) throw EPeerDataException("The local database is not open.");
  return *db;
}

// Table names come from the peer: only tables of the local structure are
// served or written.
const TDBTableStructure& RequireTable(TCustomLocalDatabase& db, const std::string& name) {
  const TDBTableStructure* table = db.Structure().FindTable(name);
  if (!table) throw EPeerDataException("Unknown table \"" + platform::LogSafeText(name) + "\"");
  return *table;
}

std::string ItemText(const TBaseDataset& row, const char* name) {
  const TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

// The keys the storing path holds while it finds or creates patient, study
// and series rows: a row of those tables from a peer is written under the
// same keys, so that it never races a local store of the same patient,
// study or series.
std::vector<std::string> RowHoldKeys(const std::string& table, const TBaseDataset& row) {
  std::vector<std::string> keys;
  if (table == "PATIENTS") {
    keys.push_back(PatientHoldKey({ItemText(row, "dcm100020"), ItemText(row, "dcm100021")}));
    keys.push_back(PatientRowHoldKey(row.GetItem(0).GetAsString()));
  } else if (table == "STUDY") {
    keys.push_back(StudyHoldKey(ItemText(row, "dcm20000d")));
  } else if (table == "DICOMSERIES") {
    keys.push_back(SeriesHoldKey(ItemText(row, "dcm20000e")));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Stores a row as it came (its own ID, HASH and LASTUPDATE). True when the
// row is stored: written, or, for an insert, already held with the same
// HASH. False with the database's text otherwise.
bool StoreRow(TCustomLocalDatabase& db, std::uint8_t kind, const TDBTableStructure& table,
              const TBaseDataset& row, std::string& errorText) {
  std::vector<std::string> keys = RowHoldKeys(table.Name(), row);
  std::optional<TKeyHolds::THold> hold;
  if (!keys.empty()) hold.emplace(db.HoldKeys(std::move(keys)));
  errorText.clear();
  if (kind == TRepTCPServer::ckInsert) {
    if (db.InsertDataset(table.Name(), row, errorText)) return true;
    // A row that is already here unchanged is stored: the peer may send it
    // again when an acknowledgement was lost.
    TRepDataList stored;
    db.GetDatasets(table.Name(), {row.GetItem(0).GetAsString()}, stored);
    return stored.GetCount() == 1 &&
           stored.GetItem(0).GetItem(1).GetAsString() == row.GetItem(1).GetAsString();
  }
  if (db.UpdateDataset(table.Name(), row, errorText)) return true;
  if (errorText.empty()) errorText = "No row has the ID " + row.GetItem(0).GetAsString() + ".";
  return false;
}

std::string OperationText(std::uint8_t operation) { return std::to_string(operation); }

}  // namespace

// ---------------------------------------------------------------------------
// TRepNodeList

void TRepNodeList::UpdateNode(const std::string& address, const std::string& port) {
  const auto now = std::chrono::steady_clock::now();
  for (auto& node : activeNodes_) {
    if (node->IP == address) {
      node->LastSeen = now;
      return;
    }
  }
  for (auto it = passiveNodes_.begin(); it != passiveNodes_.end(); ++it) {
    if ((*it)->IP == address) {
      std::unique_ptr<TRepNode> node = std::move(*it);
      passiveNodes_.erase(it);
      node->LastSeen = now;
      activeNodes_.push_back(std::move(node));
      return;
    }
  }
  auto node = std::make_unique<TRepNode>();
  node->IP = address;
  node->Port = port;
  node->LastSeen = now;
  activeNodes_.push_back(std::move(node));
}

void TRepNodeList::MoveUnseenToPassive(std::int64_t milliseconds) {
  const auto limit = std::chrono::steady_clock::now() - std::chrono::milliseconds(milliseconds);
  for (auto it = activeNodes_.begin(); it != activeNodes_.end();) {
    if ((*it)->LastSeen < limit) {
      passiveNodes_.push_back(std::move(*it));
      it = activeNodes_.erase(it);
    } else {
      ++it;
    }
  }
}

void TRepNodeList::AddPassive(const std::string& address, const std::string& port) {
  for (const auto& node : activeNodes_)
    if (node->IP == address) return;
  for (const auto& node : passiveNodes_)
    if (node->IP == address) return;
  auto node = std::make_unique<TRepNode>();
  node->IP = address;
  node->Port = port;
  node->LastSeen = std::chrono::steady_clock::now();
  passiveNodes_.push_back(std::move(node));
}

TRepNode* TRepNodeList::FindActive(const std::string& address) {
  for (auto& node : activeNodes_) {
    if (node->IP == address) return node.get();
  }
  return nullptr;
}

std::string TRepNodeList::ToXML() const {
  auto escape = [](const std::string& text) {
    std::string out;
    platform::AppendXMLEscaped(out, text, platform::TXMLEscape::Markup);
    return out;
  };
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nodes>";
  auto add = [&](const TRepNode& node) {
    xml += "<node ip=\"" + escape(node.IP) + "\" port=\"" + escape(node.Port) + "\"/>";
  };
  for (const auto& node : activeNodes_) add(*node);
  for (const auto& node : passiveNodes_) add(*node);
  xml += "</nodes>\n";
  return xml;
}

// ---------------------------------------------------------------------------
// TRepTCPServer

TRepTCPServer::TRepTCPServer(TRepCommunication& owner, TPeerClientSettings clientSettings) : owner_(owner) {
  clientSettings.Log = [this](int level, const std::string& text) { owner_.Log(level, text); };
  clients_ = std::make_unique<TTCPPeerClientList>(std::move(clientSettings));
  clients_->SetOnAnswer([this](std::unique_ptr<TTCPPeerPacket> packet) {
    const std::uint8_t operation = packet->Operation();
    try {
      HandleAnswer(std::move(packet));
    } catch (const std::exception& e) {
      owner_.Log(etWarning, "Answer " + OperationText(operation) + " refused. Message: " + e.what());
      throw;
    }
  });
}

TRepTCPServer::~TRepTCPServer() {
  if (GetActive()) Stop();
  clients_.reset();
}

bool TRepTCPServer::AcceptsPeer(const std::string& address) { return owner_.IsPeerAddress(address); }

void TRepTCPServer::LogLine(int level, const std::string& text) { owner_.Log(level, text); }

bool TRepTCPServer::SendRequest(const std::string& host, const std::string& port, std::uint8_t operation,
                                std::uint32_t requestId, TStream* body) {
  auto packet = std::make_unique<TTCPPeerPacket>();
  packet->SetOperation(operation);
  packet->SetRequestID(requestId);
  if (body) {
    body->SetPosition(0);
    packet->Data().CopyFrom(*body, TStream::kWholeStream);
  }
  // No free client: the packet stays here and is dropped.
  return clients_->Send(host, port, packet);
}

void TRepTCPServer::SendAnswer(TTCPPeerServerThrd& thread, std::uint8_t operation, std::uint32_t requestId,
                               TStream* body) {
  TTCPPeerPacket packet;
  packet.SetOperation(operation);
  packet.SetRequestID(requestId);
  if (body && body->GetSize() > 0) packet.Data().CopyFrom(*body, TStream::kWholeStream);
  thread.SendPacket(packet);
}

void TRepTCPServer::HandlePacket(std::unique_ptr<TTCPPeerPacket> packet, TTCPPeerServerThrd& thread) {
  const std::uint8_t operation = packet->Operation();
  const std::uint32_t id = packet->RequestID();
  try {
    switch (operation) {
      case opNodeList:
      case opPing: {
        TMemoryStream body;
        WritePeerString(body, thread.GetRemoteIP());
        WritePeerString(body, thread.GetLocalIP());
        WritePeerString(body, thread.GetLocalPort());
        if (operation == opNodeList) WritePeerString(body, owner_.GetNodesXML());
        SendAnswer(thread, operation + 1, id, &body);
        break;
      }
      case opStructure: {
        TMemoryStream body;
        RequireDatabase(owner_).Structure().SaveToXML(body);
        SendAnswer(thread, opStructureAnswer, id, &body);
        break;
      }
      case opHashNode:
        HandleHashNode(*packet, thread);
        break;
      case opRowTriples:
        HandleRowTriples(*packet, thread);
        break;
      case opRows:
        HandleRows(*packet, thread);
        break;
      case opChange:
        HandleChange(*packet, thread);
        break;
      case opTime:
        HandleTime(*packet, thread);
        break;
      default:
        // Answers and unknown codes sent as requests are not answered.
        break;
    }
  } catch (const std::exception& e) {
    owner_.Log(etWarning, "Request " + OperationText(operation) + " from " + thread.GetRemoteIP() +
                              " not answered; connection closed. Message: " + e.what());
    throw;
  }
}

void TRepTCPServer::HandleHashNode(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const std::string tableName = reader.ReadString();
  const std::string path = reader.ReadString();
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  const TDBTableStructure& table = RequireTable(db, tableName);
  RequireHexPairs(path);
  TDBHashTree* tree = db.FindHashTree(table.Name());
  if (!tree) throw EPeerDataException("Table " + table.Name() + " has no hash tree.");
  TMemoryStream body;
  {
    THashTree::TLockedRoot root = tree->LockRoot();
    const THashNode* node = root->FindNode(path);
    if (!node->IsLeaf()) node->WriteChildHashes(body);
  }
  SendAnswer(thread, opHashNodeAnswer, packet.RequestID(), &body);
}

void TRepTCPServer::HandleRowTriples(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const std::string tableName = reader.ReadString();
  const std::string prefix = reader.ReadString();
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  const TDBTableStructure& table = RequireTable(db, tableName);
  RequireHexPairs(prefix);
  TDBTableRowTripleList triples;
  db.GetRowTriples(table.Name(), prefix, triples);
  TMemoryStream body;
  triples.SaveToStream(body);
  SendAnswer(thread, opRowTriplesAnswer, packet.RequestID(), &body);
}

void TRepTCPServer::HandleRows(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const std::uint8_t kind = reader.ReadByte();
  const std::string tableName = reader.ReadString();
  const std::uint32_t count = reader.ReadDWord();
  // Each ID takes at least its 4-byte length: a count beyond that cannot
  // be true, and must not size anything.
  if (count > reader.Left() / 4) throw EPeerDataException("Data is to short");
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) ids.push_back(reader.ReadString());
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  const TDBTableStructure& table = RequireTable(db, tableName);
  TRepDataList rows;
  db.GetDatasets(table.Name(), ids, rows);
  TMemoryStream body;
  WritePeerByte(body, kind);
  WritePeerString(body, tableName);
  TMemoryStream scratch;
  for (int i = 0; i < rows.GetCount(); ++i) {
    scratch.Clear();
    rows.GetItem(i).SaveToStream(scratch);
    WritePeerDWord(body, static_cast<std::uint32_t>(scratch.GetSize()));
    body.WriteBuffer(scratch.View());
  }
  SendAnswer(thread, opRowsAnswer, packet.RequestID(), &body);
}

void TRepTCPServer::HandleChange(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const std::uint8_t kind = reader.ReadByte();
  const std::string tableName = reader.ReadString();
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  const TDBTableStructure& table = RequireTable(db, tableName);
  std::string errorText;
  if (kind == ckInsert || kind == ckUpdate) {
    TRepDataset row(table);
    TSharedBytesStream stream(nullptr, reader.ReadBytes(reader.Left()));
    row.LoadFromStream(stream);
    if (stream.GetPosition() != stream.GetSize())
      throw EPeerDataException("The row stream is longer than the row.");
    if (!StoreRow(db, kind, table, row, errorText)) {
      throw EPeerDataException((kind == ckInsert ? "Insert into " : "Update of ") + table.Name() + " row " +
                               platform::LogSafeText(row.GetItem(0).GetAsString()) + " failed: " + errorText);
    }
  } else if (kind == ckDelete) {
    const std::string id = reader.ReadString();
    // A row that is not here is as deleted as the peer wants it.
    if (!db.DeleteDataset(table.Name(), id, errorText) && !errorText.empty()) {
      throw EPeerDataException("Delete of " + table.Name() + " row " + platform::LogSafeText(id) +
                               " failed: " + errorText);
    }
  }
  // Other kinds change nothing and are acknowledged as before.
  SendAnswer(thread, opChangeAnswer, packet.RequestID(), nullptr);
}

void TRepTCPServer::HandleTime(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const double t1 = reader.ReadDateTime();
  TMemoryStream body;
  WritePeerDateTime(body, t1);
  WritePeerDateTime(body, owner_.UtcNow());
  WritePeerString(body, thread.GetLocalIP());
  SendAnswer(thread, opTimeAnswer, packet.RequestID(), &body);
}

void TRepTCPServer::HandleAnswer(std::unique_ptr<TTCPPeerPacket> packet) {
  switch (packet->Operation()) {
    case opNodeListAnswer:
    case opPingAnswer: {
      if (packet->Data().GetSize() < 4) throw EPeerDataException("Data is to short");
      TPeerBodyReader reader(packet->Data().View());
      const std::string seen = reader.ReadString();
      const std::string address = reader.ReadString();
      const std::string port = reader.ReadString();
      owner_.UpdateNodeList(seen, address, port);
      owner_.RequestManager().DispatchAnswer(std::move(packet));
      break;
    }
    case opStructureAnswer:
    case opHashNodeAnswer:
    case opRowTriplesAnswer:
    case opChangeAnswer:
      owner_.RequestManager().DispatchAnswer(std::move(packet));
      break;
    case opRowsAnswer:
      ApplyRows(*packet);
      // A comparison may wait for the rows to be stored.
      owner_.RequestManager().DispatchAnswer(std::move(packet));
      break;
    case opTimeAnswer:
      HandleTimeAnswer(*packet);
      break;
    default:
      throw EPeerDataException("Unknown operation.");
  }
}

void TRepTCPServer::ApplyRows(TTCPPeerPacket& packet) {
  TPeerBodyReader reader(packet.Data().View());
  const std::uint8_t kind = reader.ReadByte();
  const std::string tableName = reader.ReadString();
  if (kind != ckInsert && kind != ckUpdate) return;
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  const TDBTableStructure& table = RequireTable(db, tableName);
  TRepDataset row(table);
  std::string errorText;
  while (reader.Left() > 0) {
    const std::uint32_t length = reader.ReadDWord();
    TSharedBytesStream stream(nullptr, reader.ReadBytes(length));
    try {
      row.ClearValues();
      row.LoadFromStream(stream);
      StoreRow(db, kind, table, row, errorText);
    } catch (const std::exception&) {
      // One damaged or refused row does not keep the others out.
    }
  }
}

void TRepTCPServer::HandleTimeAnswer(TTCPPeerPacket& packet) {
  const double t3 = owner_.UtcNow();
  TPeerBodyReader reader(packet.Data().View());
  const double t1 = reader.ReadDateTime();
  const double t2 = reader.ReadDateTime();
  const std::string address = reader.ReadString();
  owner_.UpdateTimeDiff(address, t2 - (t1 + t3) / 2.0);
}

// ---------------------------------------------------------------------------
// TRepCommunication

TRepCommunication::TRepCommunication()
    : utcClock_([] { return RowTimestampNow(); }), requestManager_(std::make_unique<TRepRequestManager>()) {}

TRepCommunication::~TRepCommunication() {
  try {
    SetActive(false);
  } catch (...) {
    // Going away: nothing left to report to.
  }
}

void TRepCommunication::SetPeerAddresses(const std::vector<std::string>& addresses) {
  std::scoped_lock lock(nodesLock_);
  peerAddresses_ = std::set<std::string>(addresses.begin(), addresses.end());
}

bool TRepCommunication::IsPeerAddress(const std::string& address) const {
  std::scoped_lock lock(nodesLock_);
  return peerAddresses_.count(address) > 0;
}

void TRepCommunication::SetActive(bool active) {
  if (active == active_) return;
  if (!active) {
    std::unique_ptr<TRepTCPServer> server;
    {
      std::scoped_lock lock(serverLock_);
      server = std::move(server_);
    }
    active_ = false;
    if (server) server->Stop();
    return;
  }
  TPeerClientSettings settings;
  settings.BindAddress = bindAddress_;
  settings.Timeout = clientTimeout_;
  if (useSSL_) {
    std::string errorText;
    settings.TlsContext =
        TSslContext::CreateClient(caFile_, certificateFile_, keyFile_, keyPassword_, errorText);
    if (!settings.TlsContext) throw EServerException("Replication TLS client set-up failed: " + errorText);
  }
  auto server = std::make_unique<TRepTCPServer>(*this, std::move(settings));
  server->SetPort(port_);
  server->SetBindAddress(bindAddress_);
  server->SetThreadTimeout(receiveTimeout_);
  // The listener's file setters switch TLS on by themselves: they are
  // called only when TLS is wanted, so that both directions agree.
  if (useSSL_) {
    server->SetUseSSL(true);
    server->SetKeyFile(keyFile_);
    server->SetCertificateFile(certificateFile_);
    server->SetCAFile(caFile_);
    server->SetCAPath(caPath_);
    server->SetKeyPassword(keyPassword_);
    server->SetDHFile(dhFile_);
    server->SetRequireClientCertificate(true);
  }
  server->Start();
  {
    std::scoped_lock lock(serverLock_);
    server_ = std::move(server);
  }
  active_ = true;
}

void TRepCommunication::UpdateNodeList(const std::string& seen, const std::string& address,
                                       const std::string& port) {
  std::string text;
  {
    std::scoped_lock lock(nodesLock_);
    const std::string own = seen + ":" + port_;
    if (std::find(ownAddresses_.begin(), ownAddresses_.end(), own) == ownAddresses_.end())
      ownAddresses_.push_back(own);
    const std::string peer = address + ":" + port;
    // The answer came from this server itself.
    if (std::find(ownAddresses_.begin(), ownAddresses_.end(), peer) != ownAddresses_.end()) return;
    nodes_.UpdateNode(address, port);
  }
  Log(etDebug, "UpdateNodeList calling UpdateNode - My data (" + seen + "," + port_ + "), adding: (" +
                   address + "," + port + ")");
}

void TRepCommunication::UpdateTimeDiff(const std::string& address, double offset) {
  {
    std::scoped_lock lock(nodesLock_);
    TRepNode* node = nodes_.FindActive(address);
    if (!node) return;
    node->TimeDiff = offset;
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < nodes_.ActiveCount(); ++i) {
      const double diff = nodes_.GetActive(i).TimeDiff;
      if (diff != 0.0) {
        sum += diff;
        ++count;
      }
    }
    meanTimeDiff_ = count > 0 ? sum / count : 0.0;
  }
  // hh:nn:ss.zzz of the offset's size.
  const auto ms = static_cast<std::int64_t>(std::llround(std::fabs(offset) * 86400000.0));
  char text[32];
  std::snprintf(text, sizeof text, "%s%02lld:%02lld:%02lld.%03lld", offset < 0 ? "-" : "",
                static_cast<long long>(ms / 3600000), static_cast<long long>(ms / 60000 % 60),
                static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
  Log(etDebug, "UpdateTimeDiff setting timediff for node: " + address + " to " + text);
}

std::string TRepCommunication::GetNodesXML() const {
  std::scoped_lock lock(nodesLock_);
  return nodes_.ToXML();
}

void TRepCommunication::Log(int level, const std::string& text) const {
  if (logTarget_) logTarget_->Log(static_cast<TEventType>(level), std::string(kLogTag) + text);
}

double TRepCommunication::MeanTimeDiff() const { return meanTimeDiff_.load(); }

std::vector<TRepNode> TRepCommunication::ActiveNodes() const {
  std::scoped_lock lock(nodesLock_);
  std::vector<TRepNode> nodes;
  for (int i = 0; i < nodes_.ActiveCount(); ++i) nodes.push_back(nodes_.GetActive(i));
  return nodes;
}

std::vector<TRepNode> TRepCommunication::PassiveNodes() const {
  std::scoped_lock lock(nodesLock_);
  std::vector<TRepNode> nodes;
  for (int i = 0; i < nodes_.PassiveCount(); ++i) nodes.push_back(nodes_.GetPassive(i));
  return nodes;
}

std::vector<std::string> TRepCommunication::OwnAddresses() const {
  std::scoped_lock lock(nodesLock_);
  return ownAddresses_;
}

// ---------------------------------------------------------------------------
// Requests to the peers

namespace {

// Removes a listed request in every case.
class TRequestScope {
 public:
  TRequestScope(TRequestManager& manager, std::int32_t timeoutMs, std::uint8_t operation)
      : manager_(manager), request_(manager.NewRequest(timeoutMs, operation)) {}
  ~TRequestScope() { manager_.RemoveRequest(request_); }
  TRequestScope(const TRequestScope&) = delete;
  TRequestScope& operator=(const TRequestScope&) = delete;
  TBlockingRequest* operator->() const { return request_; }
  std::uint32_t ID() const { return static_cast<std::uint32_t>(request_->ID()); }

 private:
  TRequestManager& manager_;
  TBlockingRequest* request_;
};

std::int64_t Ticks(double dayCount) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(dayCount, days, ticks);
  return days * platform::kTicksPerDay + ticks;
}

std::string HexPair(int index) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[(index >> 4) & 15], digits[index & 15]};
}

}  // namespace

void TRepCommunication::AddPeer(const std::string& address, const std::string& port) {
  std::scoped_lock lock(nodesLock_);
  nodes_.AddPassive(address, port);
}

bool TRepCommunication::Send(const TRepNode& node, std::uint8_t operation, std::uint32_t id, TStream* body,
                             std::chrono::steady_clock::time_point waitUntil) {
  for (;;) {
    {
      std::scoped_lock lock(serverLock_);
      if (!server_) return false;
      if (server_->SendRequest(node.IP, node.Port, operation, id, body)) {
        ++sentCounts_[operation & 15];
        return true;
      }
    }
    // Every client carries an exchange; one ends within a round trip or its
    // time-out. Waited for without the lock, so that a switch-off goes on.
    if (std::chrono::steady_clock::now() >= waitUntil) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int TRepCommunication::PingAll() {
  std::vector<TRepNode> nodes = ActiveNodes();
  for (TRepNode& node : PassiveNodes()) nodes.push_back(std::move(node));
  if (!nodes.empty()) {
    TRequestScope request(*requestManager_, 1000, TRepTCPServer::opPing);
    for (const TRepNode& node : nodes) Send(node, TRepTCPServer::opPing, request.ID(), nullptr);
    request->Wait(static_cast<std::int32_t>(nodes.size()));
  }
  int active = 0;
  int passive = 0;
  {
    std::scoped_lock lock(nodesLock_);
    nodes_.MoveUnseenToPassive(unseenLimit_.load());
    active = nodes_.ActiveCount();
    passive = nodes_.PassiveCount();
  }
  Log(etDebug, "Known nodes after PingAll (passive, active): (" + std::to_string(passive) + ", " +
                   std::to_string(active) + ")");
  return active;
}

bool TRepCommunication::VerifyDatabases() {
  const std::vector<TRepNode> nodes = ActiveNodes();
  if (nodes.empty()) return true;
  TRequestScope request(*requestManager_, 5000, TRepTCPServer::opStructure);
  for (const TRepNode& node : nodes) Send(node, TRepTCPServer::opStructure, request.ID(), nullptr);
  if (!request->Wait(static_cast<std::int32_t>(nodes.size()))) return false;
  TCustomLocalDatabase* db = localDatabase_;
  if (!db || !db->Active()) return false;
  TMemoryStream local;
  db->Structure().SaveToXML(local);
  for (std::int32_t i = 0; i < request->ReceivedCount(); ++i) {
    TPeerPacket* answer = request->GetAnswer(i);
    if (!answer || answer->Data().View() != local.View()) return false;
  }
  return true;
}

void TRepCommunication::SendTime() {
  TMemoryStream body;
  WritePeerDateTime(body, UtcNow());
  for (const TRepNode& node : ActiveNodes()) Send(node, TRepTCPServer::opTime, 0, &body);
}

bool TRepCommunication::Replicate(std::uint8_t kind, const std::string& table, const TBaseDataset* row,
                                  const std::string& id) {
  const std::vector<TRepNode> nodes = ActiveNodes();
  const std::int32_t acks = requiredAcks_.load();
  if (nodes.empty()) return acks == 0;
  TMemoryStream body;
  WritePeerByte(body, kind);
  WritePeerString(body, table);
  if (row)
    row->SaveToStream(body);
  else
    WritePeerString(body, id);
  TRequestScope request(*requestManager_, kChangeTimeoutMs, TRepTCPServer::opChange);
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChangeTimeoutMs);
  for (const TRepNode& node : nodes) Send(node, TRepTCPServer::opChange, request.ID(), &body, waitUntil);
  return acks <= 0 || request->Wait(acks);
}

bool TRepCommunication::ReplicateInsert(const std::string& table, const TBaseDataset& row) {
  return Replicate(TRepTCPServer::ckInsert, table, &row, {});
}

bool TRepCommunication::ReplicateUpdate(const std::string& table, const TBaseDataset& row) {
  return Replicate(TRepTCPServer::ckUpdate, table, &row, {});
}

bool TRepCommunication::ReplicateDelete(const std::string& table, const std::string& id) {
  return Replicate(TRepTCPServer::ckDelete, table, nullptr, id);
}

bool TRepCommunication::ReplicateUnit(const std::vector<TUnitWrite>& writes) {
  const std::vector<TRepNode> nodes = ActiveNodes();
  const std::int32_t acks = requiredAcks_.load();
  if (nodes.empty()) return acks == 0;
  // Every row goes out before the first wait: the unit waits about one
  // round trip, not one per row.
  std::vector<std::unique_ptr<TRequestScope>> requests;
  // A unit of many rows needs more exchanges than the pool has clients: a
  // row waits for a free one rather than being dropped, which would leave
  // it off the peers until a comparison. The unit waits so at most once
  // the time-out, also when a peer that died holds the clients.
  const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChangeTimeoutMs);
  for (const TUnitWrite& write : writes) {
    TMemoryStream body;
    if (write.Kind == TUnitWrite::TKind::Delete) {
      WritePeerByte(body, TRepTCPServer::ckDelete);
      WritePeerString(body, write.Table);
      WritePeerString(body, write.Id);
    } else {
      if (!write.Row) continue;
      WritePeerByte(
          body, write.Kind == TUnitWrite::TKind::Insert ? TRepTCPServer::ckInsert : TRepTCPServer::ckUpdate);
      WritePeerString(body, write.Table);
      write.Row->SaveToStream(body);
    }
    requests.push_back(
        std::make_unique<TRequestScope>(*requestManager_, kChangeTimeoutMs, TRepTCPServer::opChange));
    for (const TRepNode& node : nodes)
      Send(node, TRepTCPServer::opChange, requests.back()->ID(), &body, waitUntil);
  }
  if (acks <= 0) return true;
  bool all = true;
  for (auto& request : requests) all = (*request)->Wait(acks) && all;
  return all;
}

// ---------------------------------------------------------------------------
// Comparison

bool TRepCommunication::PeerVersionWins(const TDBTableRowTriple& local, const TDBTableRowTriple& remote) {
  const std::string localHash = platform::UpperAscii(local.Hash);
  const std::string remoteHash = platform::UpperAscii(remote.Hash);
  if (localHash == remoteHash) return false;
  // Compared at the tick the database keeps: a stamp read back from the
  // database and one sent by a peer are the same number of ticks.
  const std::int64_t localTicks = Ticks(local.LastUpdate);
  const std::int64_t remoteTicks = Ticks(remote.LastUpdate);
  // Any difference, also below a second, has to be decided the same way on
  // both sides, or the rows stay different for good: the later stamp wins,
  // and equal stamps go to the greater HASH.
  if (localTicks != remoteTicks) return remoteTicks > localTicks;
  return remoteHash > localHash;
}

bool TRepCommunication::GetRemoteDBHashNode(const std::string& table, const std::string& path,
                                            THashTree& scratch, const TRepNode& node) {
  Log(etDebug, "GetRemoteDBHashNode: Trying to get remote hash for: \"" + path + "\"");
  TMemoryStream body;
  WritePeerString(body, table);
  WritePeerString(body, path);
  TRequestScope request(*requestManager_, 1000, TRepTCPServer::opHashNode);
  Send(node, TRepTCPServer::opHashNode, request.ID(), &body);
  if (!request->Wait(1)) {
    Log(etWarning, "GetRemoteDBHashNode: Failed to get remote hash from: " + node.IP + ":" + node.Port);
    return false;
  }
  TPeerPacket* answer = request->GetAnswer(0);
  if (!answer || answer->Data().GetSize() != static_cast<std::int64_t>(THashNode::kChildHashesSize))
    return false;
  THashTree::TLockedRoot root = scratch.LockRoot();
  TMemoryStream data(answer->Data().View());
  root->ReadChildHashes(data);
  return true;
}

bool TRepCommunication::GetRemoteTriples(const std::string& table, const std::string& prefix,
                                         TDBTableRowTripleList& triples, const TRepNode& node) {
  TMemoryStream body;
  WritePeerString(body, table);
  WritePeerString(body, prefix);
  TRequestScope request(*requestManager_, 1000, TRepTCPServer::opRowTriples);
  Send(node, TRepTCPServer::opRowTriples, request.ID(), &body);
  if (!request->Wait(1)) return false;
  TPeerPacket* answer = request->GetAnswer(0);
  if (!answer) return false;
  TMemoryStream data(answer->Data().View());
  triples.LoadFromStream(data);
  return true;
}

void TRepCommunication::GetUnequalDBHashNodes(const std::string& table, const TRepNode& node,
                                              std::vector<std::string>& result) {
  Log(etDebug, "GetUnequalDBHashNodes: Test for unequal DB hash nodes for table: \"" + table + "\"");
  TCustomLocalDatabase* db = localDatabase_;
  TDBHashTree* tree = db ? db->FindHashTree(table) : nullptr;
  if (!tree) throw EPeerDataException("Table " + table + " has no hash tree.");
  std::deque<std::string> queue{std::string()};
  while (!queue.empty()) {
    const std::string path = std::move(queue.front());
    queue.pop_front();
    if (!active_) return;
    THashTree scratch(0);
    if (!GetRemoteDBHashNode(table, path, scratch, node)) {
      Log(etDebug, "GetUnequalDBHashNodes: Failed to recieve remote hash nodes.");
      continue;
    }
    // The scratch tree's lock before the local tree's; one local node at a
    // time, so writers wait for one comparison of 256 hashes at most.
    THashTree::TLockedRoot remote = scratch.LockRoot();
    THashTree::TLockedRoot localRoot = tree->LockRoot();
    const THashNode* local = localRoot->FindNode(path);
    if (local->IsLeaf()) {
      for (int i = 0; i < 256; ++i) result.push_back(path + HexPair(i));
      continue;
    }
    for (int i = 0; i < 256; ++i) {
      const THashNode* theirs = remote->GetChild(i);
      if (theirs->Hash() == local->GetChild(i)->Hash()) continue;
      if (theirs->IsLeaf())
        result.push_back(path + HexPair(i));
      else
        queue.push_back(path + HexPair(i));
    }
  }
}

void TRepCommunication::CompareRows(const std::string& table, const std::string& prefix, const TRepNode& node,
                                    std::vector<std::string>& missing, std::vector<std::string>& unequal,
                                    std::vector<std::string>& surplus) {
  TDBTableRowTripleList remote;
  if (!GetRemoteTriples(table, prefix, remote, node)) return;
  TCustomLocalDatabase* db = localDatabase_;
  if (!db) return;
  TDBTableRowTripleList local;
  db->GetRowTriples(table, prefix, local);
  std::unordered_map<std::string, int> remoteIndex;
  for (int i = 0; i < remote.GetCount(); ++i) remoteIndex.emplace(remote.GetItem(i).ID, i);
  std::vector<bool> matched(static_cast<std::size_t>(remote.GetCount()), false);
  for (int i = 0; i < local.GetCount(); ++i) {
    const TDBTableRowTriple& mine = local.GetItem(i);
    auto found = remoteIndex.find(mine.ID);
    if (found == remoteIndex.end()) {
      surplus.push_back(mine.ID);
      continue;
    }
    matched[static_cast<std::size_t>(found->second)] = true;
    if (PeerVersionWins(mine, remote.GetItem(found->second))) unequal.push_back(mine.ID);
  }
  for (int i = 0; i < remote.GetCount(); ++i)
    if (!matched[static_cast<std::size_t>(i)]) missing.push_back(remote.GetItem(i).ID);
}

namespace {
constexpr const char* kRepDeleteTable = "SYS_REP_DELETE";
}

void TRepCommunication::RequestRows(const std::string& table, const TRepNode& node, std::uint8_t kind,
                                    const std::vector<std::string>& ids) {
  // Deletion records are waited for: the tables compared after them filter
  // their surplus rows by them.
  const bool wait = table == kRepDeleteTable;
  for (std::size_t first = 0; first < ids.size(); first += kMaxIdsPerRequest) {
    const std::size_t last = std::min(ids.size(), first + kMaxIdsPerRequest);
    TMemoryStream body;
    WritePeerByte(body, kind);
    WritePeerString(body, table);
    WritePeerDWord(body, static_cast<std::uint32_t>(last - first));
    for (std::size_t i = first; i < last; ++i) WritePeerString(body, ids[i]);
    TRequestScope request(*requestManager_, wait ? 5000 : 1000, TRepTCPServer::opRows);
    Send(node, TRepTCPServer::opRows, request.ID(), &body);
    if (wait) request->Wait(1);
  }
}

void TRepCommunication::DeleteLocalRows(const std::string& table, const std::vector<std::string>& ids) {
  TCustomLocalDatabase* db = localDatabase_;
  if (!db) return;
  std::string errorText;
  for (const std::string& id : ids) {
    try {
      db->DeleteDataset(table, id, errorText, true);
    } catch (const std::exception&) {
      // The next comparison finds the row again.
    }
  }
}

void TRepCommunication::CompareDatabases() {
  const std::vector<TRepNode> nodes = ActiveNodes();
  if (nodes.empty()) {
    Log(etDebug, "CompareDatabases: Active count is zero -> exit!");
    return;
  }
  int index = 0;
  if (peerChoice_) {
    index = peerChoice_(static_cast<int>(nodes.size()));
  } else {
    static thread_local std::mt19937 random{std::random_device{}()};
    index = std::uniform_int_distribution<int>(0, static_cast<int>(nodes.size()) - 1)(random);
  }
  const TRepNode node =
      nodes.at(static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(nodes.size()) - 1)));
  TCustomLocalDatabase* db = localDatabase_;
  if (!db || !db->Active()) return;
  const TDatabaseStructure& structure = db->Structure();
  // Deletion records first, so that the tables after them know every
  // deletion the peer knows.
  std::vector<std::string> tables{kRepDeleteTable};
  for (int t = 0; t < structure.GetCount(); ++t)
    if (structure.GetTable(t).Name() != kRepDeleteTable) tables.push_back(structure.GetTable(t).Name());
  for (const std::string& table : tables) {
    if (!active_) return;
    try {
      std::vector<std::string> prefixes;
      GetUnequalDBHashNodes(table, node, prefixes);
      Log(etDebug, "CompareDatabase - Found " + std::to_string(prefixes.size()) +
                       " unequel hash nodes for db table \"" + table + "\".");
      for (const std::string& prefix : prefixes) {
        std::vector<std::string> missing;
        std::vector<std::string> unequal;
        std::vector<std::string> surplus;
        CompareRows(table, prefix, node, missing, unequal, surplus);
        Log(etDebug, "Table \"" + table + "\" has for the hash node \"" + prefix +
                         "\" the following differnces (Missing, Unequal, Surplus): (" +
                         std::to_string(missing.size()) + ", " + std::to_string(unequal.size()) + ", " +
                         std::to_string(surplus.size()) + ")");
        const bool records = table == kRepDeleteTable;
        if (!missing.empty()) {
          if (!records) db->RemoveRepDeleteIDs(table, missing);
          if (!missing.empty()) RequestRows(table, node, TRepTCPServer::ckInsert, missing);
        }
        // Deletion records go only by age: a record dropped here would let
        // the comparison fetch its row back.
        if (!surplus.empty() && !records) {
          db->FilterDeletedIDs(table, surplus);
          if (!surplus.empty()) DeleteLocalRows(table, surplus);
        }
        if (!unequal.empty()) RequestRows(table, node, TRepTCPServer::ckUpdate, unequal);
      }
    } catch (const std::exception& e) {
      Log(etWarning, std::string("CompareDatabase - Exception! Message: ") + e.what());
    }
  }
}
