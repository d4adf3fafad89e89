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

// One row change from a peer, stored as it came (its own ID, HASH and
// LASTUPDATE).
struct TPeerChange {
  std::uint8_t Kind = TRepTCPServer::ckInsert;
  const TDBTableStructure* Table = nullptr;
  std::unique_ptr<TRepDataset> Row;  // insert and update
  std::string Id;                    // delete
};

// The relation counts a table's rows carry. The counting triggers keep
// them in each database from the rows it holds, so a peer's values are not
// taken over.
const std::vector<std::string>& CountColumns(const std::string& table) {
  static const std::vector<std::string> patient{"dcm201200", "dcm201202", "dcm201204"};
  static const std::vector<std::string> study{"dcm201206", "dcm201208"};
  static const std::vector<std::string> series{"dcm201209"};
  static const std::vector<std::string> none;
  if (table == "PATIENTS") return patient;
  if (table == "STUDY") return study;
  if (table == "DICOMSERIES") return series;
  return none;
}

// The recount steps (table, key) a change needs. The triggers count a row
// only when the rows above it are there, and not at all when a row moves to
// another parent; rows from a peer can arrive before their parents (units
// pushed side by side, rows fetched by a comparison table by table). So a
// parent that arrives recounts itself and the rows above it from what is
// here, and a move or a delete of a parent recounts where the rows were.
// `stored` is the row as it was before the change, for updates and deletes
// of study, series and instance rows.
void AddRecounts(const TPeerChange& change, const TRepDataset* stored,
                 std::vector<std::pair<std::string, std::string>>& recounts) {
  auto add = [&](const char* table, const std::string& key) {
    if (key.empty()) return;
    std::pair<std::string, std::string> step{table, key};
    if (std::find(recounts.begin(), recounts.end(), step) == recounts.end())
      recounts.push_back(std::move(step));
  };
  auto now = [&](const char* column) { return change.Row ? ItemText(*change.Row, column) : std::string(); };
  auto before = [&](const char* column) { return stored ? ItemText(*stored, column) : std::string(); };
  const std::string& table = change.Table->Name();
  const bool insert = change.Kind == TRepTCPServer::ckInsert;
  const bool update = change.Kind == TRepTCPServer::ckUpdate;
  if (table == "PATIENTS") {
    if (insert) add("PATIENTS", change.Row->GetItem(0).GetAsString());
  } else if (table == "STUDY") {
    if (insert || update) add("STUDY", now("dcm20000d"));
    if (update && before("dcm20000d") != now("dcm20000d")) add("STUDY", before("dcm20000d"));
    if ((update && before("serverpatid") != now("serverpatid")) || change.Kind == TRepTCPServer::ckDelete)
      add("PATIENTS", before("serverpatid"));
  } else if (table == "DICOMSERIES") {
    if (insert || update) add("DICOMSERIES", now("dcm20000e"));
    if ((update && (before("dcm20000e") != now("dcm20000e") || before("dcm20000d") != now("dcm20000d"))) ||
        change.Kind == TRepTCPServer::ckDelete)
      add("STUDY", before("dcm20000d"));
  } else if (table == "DICOMINSTAN") {
    if (update && before("dcm20000e") != now("dcm20000e")) {
      add("DICOMSERIES", before("dcm20000e"));
      add("DICOMSERIES", now("dcm20000e"));
    }
  }
}

// Whether AddRecounts needs the stored row before the change.
bool NeedsStoredRow(const TPeerChange& change) {
  const std::string& table = change.Table->Name();
  if (change.Kind == TRepTCPServer::ckUpdate)
    return table == "STUDY" || table == "DICOMSERIES" || table == "DICOMINSTAN";
  return change.Kind == TRepTCPServer::ckDelete && (table == "STUDY" || table == "DICOMSERIES");
}

std::string ChangeId(const TPeerChange& change) {
  return change.Row ? change.Row->GetItem(0).GetAsString() : change.Id;
}

// The change as a step of a local unit.
TUnitWrite ChangeWrite(const TPeerChange& change) {
  TUnitWrite write;
  write.Table = change.Table->Name();
  if (change.Kind == TRepTCPServer::ckDelete) {
    write.Kind = TUnitWrite::TKind::Delete;
    write.Id = change.Id;
  } else {
    write.Kind =
        change.Kind == TRepTCPServer::ckInsert ? TUnitWrite::TKind::Insert : TUnitWrite::TKind::Update;
    write.Row = change.Row.get();
    if (change.Kind == TRepTCPServer::ckUpdate) write.KeptColumns = CountColumns(write.Table);
  }
  return write;
}

void AddRecountWrites(const std::vector<std::pair<std::string, std::string>>& recounts,
                      std::vector<TUnitWrite>& writes) {
  for (const auto& [table, key] : recounts) {
    TUnitWrite& write = writes.emplace_back();
    write.Kind = TUnitWrite::TKind::Recount;
    write.Table = table;
    write.Id = key;
  }
}

// Stores the changes in their order: in one transaction, with the recounts
// they need at its end. When that transaction is refused (a row that is
// here already, an update of a row that is not), each change is stored
// alone, in order, so that the others still arrive; an insert of a row
// that is here with the same HASH counts as stored (the peer sends a row
// again when an acknowledgement was lost). Patient, study and series rows
// are written under the keys the storing path holds, so that they never
// race a local store of the same patient, study or series. True when every
// change is stored; false with the first failure's text otherwise.
bool StoreChanges(TCustomLocalDatabase& db, const std::vector<TPeerChange>& changes, std::string& errorText) {
  errorText.clear();
  if (changes.empty()) return true;
  std::vector<std::string> keys;
  for (const TPeerChange& change : changes) {
    if (!change.Row) continue;
    for (std::string& key : RowHoldKeys(change.Table->Name(), *change.Row)) keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::optional<TKeyHolds::THold> hold;
  if (!keys.empty()) hold.emplace(db.HoldKeys(std::move(keys)));

  // Each change's recounts, from the rows as they are before the unit.
  std::vector<std::vector<std::pair<std::string, std::string>>> recounts(changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const TPeerChange& change = changes[i];
    TRepDataList stored;
    if (NeedsStoredRow(change)) db.GetDatasets(change.Table->Name(), {ChangeId(change)}, stored);
    AddRecounts(change, stored.GetCount() > 0 ? &stored.GetItem(0) : nullptr, recounts[i]);
  }

  std::vector<TUnitWrite> writes;
  std::vector<std::pair<std::string, std::string>> all;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    writes.push_back(ChangeWrite(changes[i]));
    for (const auto& step : recounts[i])
      if (std::find(all.begin(), all.end(), step) == all.end()) all.push_back(step);
  }
  AddRecountWrites(all, writes);
  if (db.WriteUnit(writes, errorText)) return true;
  if (changes.size() == 1 && changes.front().Kind == TRepTCPServer::ckUpdate) {
    if (errorText.empty()) errorText = "No row has the ID " + ChangeId(changes.front()) + ".";
    return false;
  }

  std::string firstError;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const TPeerChange& change = changes[i];
    std::string text;
    if (change.Kind == TRepTCPServer::ckDelete) {
      // A row that is not here is as deleted as the peer wants it.
      if (db.DeleteDataset(change.Table->Name(), change.Id, text) || text.empty()) {
        std::vector<TUnitWrite> counts;
        AddRecountWrites(recounts[i], counts);
        if (counts.empty() || db.WriteUnit(counts, text)) continue;
      }
    } else {
      std::vector<TUnitWrite> alone{ChangeWrite(change)};
      AddRecountWrites(recounts[i], alone);
      if (db.WriteUnit(alone, text)) continue;
    }
    if (change.Kind == TRepTCPServer::ckInsert) {
      TRepDataList stored;
      db.GetDatasets(change.Table->Name(), {ChangeId(change)}, stored);
      if (stored.GetCount() == 1 &&
          stored.GetItem(0).GetItem(1).GetAsString() == change.Row->GetItem(1).GetAsString())
        continue;
    }
    if (text.empty()) text = "No row has the ID " + ChangeId(change) + ".";
    if (firstError.empty())
      firstError = std::string(change.Kind == TRepTCPServer::ckInsert   ? "Insert into "
                               : change.Kind == TRepTCPServer::ckUpdate ? "Update of "
                                                                        : "Delete of ") +
                   change.Table->Name() + " row " + platform::LogSafeText(ChangeId(change)) +
                   " failed: " + text;
  }
  errorText = firstError;
  return firstError.empty();
}

// Reads what follows the kind and the table of a change: the row stream
// (a DWord length first when `counted`, else the rest of the body) or the
// ID. Raises EPeerDataException for a body too short or a row that does
// not fill its bytes exactly.
TPeerChange ReadChange(TPeerBodyReader& reader, std::uint8_t kind, const TDBTableStructure& table,
                       bool counted) {
  TPeerChange change;
  change.Kind = kind;
  change.Table = &table;
  if (kind == TRepTCPServer::ckDelete) {
    change.Id = reader.ReadString();
    return change;
  }
  const std::size_t length = counted ? reader.ReadDWord() : reader.Left();
  change.Row = std::make_unique<TRepDataset>(table);
  TSharedBytesStream stream(nullptr, reader.ReadBytes(length));
  change.Row->LoadFromStream(stream);
  if (stream.GetPosition() != stream.GetSize())
    throw EPeerDataException("The row stream is longer than the row.");
  return change;
}

std::string OperationText(std::uint8_t operation) { return std::to_string(operation); }

void AddOnce(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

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
        if (operation == opPing) owner_.NotePing(thread.GetRemoteIP());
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
      case opUnit:
        HandleUnit(*packet, thread);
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
  // Other kinds change nothing and are acknowledged as before.
  if (kind == ckInsert || kind == ckUpdate || kind == ckDelete) {
    std::vector<TPeerChange> changes;
    changes.push_back(ReadChange(reader, kind, table, false));
    std::string errorText;
    if (!StoreChanges(db, changes, errorText)) throw EPeerDataException(errorText);
  }
  SendAnswer(thread, opChangeAnswer, packet.RequestID(), nullptr);
}

void TRepTCPServer::HandleUnit(TTCPPeerPacket& packet, TTCPPeerServerThrd& thread) {
  TPeerBodyReader reader(packet.Data().View());
  const std::uint32_t count = reader.ReadDWord();
  // Each change takes at least its kind, its table's length and a 4-byte
  // length or ID length: a count beyond that cannot be true, and must not
  // size anything.
  if (count > reader.Left() / 9) throw EPeerDataException("Data is to short");
  TCustomLocalDatabase& db = RequireDatabase(owner_);
  std::vector<TPeerChange> changes;
  changes.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t kind = reader.ReadByte();
    const TDBTableStructure& table = RequireTable(db, reader.ReadString());
    if (kind != ckInsert && kind != ckUpdate && kind != ckDelete)
      throw EPeerDataException("Unknown change kind " + std::to_string(kind) + " in a unit.");
    changes.push_back(ReadChange(reader, kind, table, true));
  }
  if (reader.Left() != 0) throw EPeerDataException("The unit is longer than its rows.");
  std::string errorText;
  if (!StoreChanges(db, changes, errorText)) throw EPeerDataException(errorText);
  SendAnswer(thread, opUnitAnswer, packet.RequestID(), nullptr);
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
    case opUnitAnswer:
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
  std::vector<TPeerChange> changes;
  while (reader.Left() > 0) {
    const std::uint32_t length = reader.ReadDWord();
    TSharedBytesStream stream(nullptr, reader.ReadBytes(length));
    try {
      TPeerChange change;
      change.Kind = kind;
      change.Table = &table;
      change.Row = std::make_unique<TRepDataset>(table);
      change.Row->LoadFromStream(stream);
      changes.push_back(std::move(change));
    } catch (const std::exception&) {
      // One damaged row does not keep the others out.
    }
  }
  // Together where they can be; a refused row is skipped, and the next
  // comparison finds it again.
  std::string errorText;
  StoreChanges(db, changes, errorText);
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
    const bool wasActive = nodes_.FindActive(address) != nullptr;
    nodes_.UpdateNode(address, port);
    if (!wasActive) AddOnce(catchUps_, address);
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

void TRepCommunication::NotePing(const std::string& address) {
  std::scoped_lock lock(nodesLock_);
  if (nodes_.FindActive(address))
    AddOnce(catchUps_, address);
  else
    pingBack_ = true;
}

bool TRepCommunication::TakePingBack() { return pingBack_.exchange(false); }

std::vector<TRepNode> TRepCommunication::TakeCatchUps() {
  std::scoped_lock lock(nodesLock_);
  std::vector<TRepNode> nodes;
  for (const std::string& address : catchUps_)
    if (const TRepNode* node = nodes_.FindActive(address)) nodes.push_back(*node);
  catchUps_.clear();
  return nodes;
}

void TRepCommunication::CatchUpWithActive() {
  std::scoped_lock lock(nodesLock_);
  for (int i = 0; i < nodes_.ActiveCount(); ++i) AddOnce(catchUps_, nodes_.GetActive(i).IP);
}

bool TRepCommunication::Send(const TRepNode& node, std::uint8_t operation, std::uint32_t id, TStream* body,
                             std::chrono::steady_clock::time_point waitUntil) {
  for (;;) {
    {
      std::scoped_lock lock(serverLock_);
      if (!server_) return false;
      if (server_->SendRequest(node.IP, node.Port, operation, id, body)) {
        if (operation < sentCounts_.size()) ++sentCounts_[operation];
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
  // One request per unit, so that each peer applies its rows in their
  // order on one connection, and the unit waits one round trip, not one
  // per row.
  TMemoryStream rows;
  TMemoryStream row;
  std::uint32_t count = 0;
  auto flush = [&]() {
    if (count == 0) return true;
    TMemoryStream body;
    WritePeerDWord(body, count);
    body.WriteBuffer(rows.View());
    const std::int32_t timeout = kChangeTimeoutMs + kUnitRowTimeoutMs * static_cast<std::int32_t>(count);
    rows.Clear();
    count = 0;
    TRequestScope request(*requestManager_, timeout, TRepTCPServer::opUnit);
    // A request that finds every client of the pool busy waits for one
    // rather than being dropped, which would leave its rows off the peer
    // until a comparison; at most the time-out, also when a peer that died
    // holds the clients.
    const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChangeTimeoutMs);
    for (const TRepNode& node : nodes) Send(node, TRepTCPServer::opUnit, request.ID(), &body, waitUntil);
    return acks <= 0 || request->Wait(acks);
  };
  for (const TUnitWrite& write : writes) {
    row.Clear();
    if (write.Kind == TUnitWrite::TKind::Delete) {
      WritePeerByte(row, TRepTCPServer::ckDelete);
      WritePeerString(row, write.Table);
      WritePeerString(row, write.Id);
    } else if (write.Kind == TUnitWrite::TKind::Insert || write.Kind == TUnitWrite::TKind::Update) {
      if (!write.Row) continue;
      WritePeerByte(
          row, write.Kind == TUnitWrite::TKind::Insert ? TRepTCPServer::ckInsert : TRepTCPServer::ckUpdate);
      WritePeerString(row, write.Table);
      TMemoryStream data;
      write.Row->SaveToStream(data);
      WritePeerDWord(row, static_cast<std::uint32_t>(data.GetSize()));
      row.WriteBuffer(data.View());
    } else {
      continue;
    }
    if (count > 0 && (count >= kMaxRowsPerUnitRequest ||
                      static_cast<std::size_t>(rows.GetSize() + row.GetSize()) > kMaxUnitRequestBytes)) {
      // The next part is sent only once this one is acknowledged, so that
      // it cannot overtake it; a part that is not stops the unit, and the
      // comparison brings the rest.
      if (!flush()) return false;
    }
    rows.WriteBuffer(row.View());
    ++count;
  }
  return flush();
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
  CompareWith(nodes.at(static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(nodes.size()) - 1))));
}

TRepCommunication::TCompareCounts TRepCommunication::CompareWith(const TRepNode& node) {
  TCompareCounts counts;
  TCustomLocalDatabase* db = localDatabase_;
  if (!db || !db->Active()) return counts;
  const TDatabaseStructure& structure = db->Structure();
  // Deletion records first, so that the tables after them know every
  // deletion the peer knows.
  std::vector<std::string> tables{kRepDeleteTable};
  for (int t = 0; t < structure.GetCount(); ++t)
    if (structure.GetTable(t).Name() != kRepDeleteTable) tables.push_back(structure.GetTable(t).Name());
  for (const std::string& table : tables) {
    if (!active_) return counts;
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
          counts.Fetched += missing.size();
        }
        // Deletion records go only by age: a record dropped here would let
        // the comparison fetch its row back.
        if (!surplus.empty() && !records) {
          db->FilterDeletedIDs(table, surplus);
          if (!surplus.empty()) DeleteLocalRows(table, surplus);
          counts.Deleted += surplus.size();
        }
        if (!unequal.empty()) RequestRows(table, node, TRepTCPServer::ckUpdate, unequal);
        counts.Updated += unequal.size();
      }
    } catch (const std::exception& e) {
      Log(etWarning, std::string("CompareDatabase - Exception! Message: ") + e.what());
    }
  }
  return counts;
}
