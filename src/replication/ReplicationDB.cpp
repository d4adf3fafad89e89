/*
 * Runs a local database whose writes are also sent to peer servers. Inserts and updates are
 * stamped, hashed and stored locally with retries, and only then pushed through the engine; a
 * failed push does not fail the write, because a later comparison brings the peers level. A timer,
 * started at switch-on when there are peers, retries a failed structure check, compares databases
 * at intervals, pings peers and catches up with them. Writers and timer share failureCount_: above
 * a limit pushes are skipped, until the timer finds enough peers answering. Connection and peer
 * settings are read at switch-on, so they must be set before it.
 */
#include "replication/ReplicationDB.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <thread>

#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kLogTag = "[ReplicationDB] ";

using platform::UpperAscii;

}  // namespace

namespace {

// A day count rounded to the tick the database keeps, so that the hash of a
// row read back equals the stored one.
double ToTick(double dayCount) {
  // Splitting into whole days and ticks and joining them again drops whatever is finer than one
  // tick. Stamps have to pass through here before CalcHash, not after it.
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(dayCount, days, ticks);
  return platform::MakeDayCount(days, ticks);
}

// The addresses of a host name or literal (IPv4, as the listener binds).
std::vector<std::string> ResolveHost(const std::string& host) {
  // The result is empty when the lookup fails, and SeedPeers then skips the entry. The hints
  // restrict the answer to IPv4, which is what makes the cast to sockaddr_in below valid.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    // A lookup can list one address several times; only the first is kept, so a single entry does
    // not collide with itself in SeedPeers.
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  freeaddrinfo(found);
  return addresses;
}

}  // namespace

TReplicationDB::TReplicationDB(std::unique_ptr<TCustomLocalDatabase> database)
    : localDatabase_(std::move(database)),
      engine_(std::make_unique<TRepCommunication>()),
      sleep_([](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }),
      clock_([] { return platform::NowUtcDayCount(); }),
      timer_(std::make_unique<TThreadTimer>()) {
  // The database's own lines (schema creation and upgrade, failed queries)
  // go to the same log; they carry their own tag.
  localDatabase_->SetOnLog([this](int level, const std::string& text) {
    // log_ is read at each call, so a log target set after construction is used too, and lines are
    // dropped while there is none.
    if (log_ != nullptr) log_->Log(static_cast<TEventType>(level), text);
  });
  timer_->SetInterval(1000);
  timer_->SetOnTimer([this](TThreadTimerDriver&) { Timer(); });
}

// Switch-off comes first, while timer, engine and database all still exist. The timer is then
// destroyed before the engine because its callback, Timer, uses engine_.
TReplicationDB::~TReplicationDB() {
  try {
    SetActive(false);
  } catch (...) {
    // Closing the database while the front goes away: nothing left to tell.
  }
  timer_.reset();
  engine_.reset();
}

void TReplicationDB::SetSleep(std::function<void(std::chrono::milliseconds)> sleep) {
  sleep_ = std::move(sleep);
}

void TReplicationDB::SetClock(TDayClock clock) {
  clock_ = std::move(clock);
  // The engine gets a wrapper that reads clock_ at each call and rounds to the tick, so its times
  // have the same precision as the stamps made by StampNow.
  engine_->SetUtcClock([this] { return ToTick(clock_()); });
}

void TReplicationDB::SetSecureCommitCount(std::int32_t count) {
  // The count includes this server, hence one acknowledgement fewer is asked of the peers: a count
  // of 3 means the local store plus 2 peers. Values below 1 are ignored and the former count
  // stays.
  if (count < 1) return;
  secureCommitCount_ = count;
  engine_->SetRequiredAcks(count - 1);
}

void TReplicationDB::Log(int eventType, const std::string& text) const {
  if (log_ != nullptr) log_->Log(static_cast<TEventType>(eventType), std::string(kLogTag) + text);
}

double TReplicationDB::MeanTimeDiff() const { return engine_->MeanTimeDiff(); }

// Reads peers_ as host:port entries separated by semicolons and registers each resolved address
// with the engine. Bad or unresolvable entries are logged and skipped, so one of them does not
// keep the others from being used.
void TReplicationDB::SeedPeers() {
  std::vector<std::string> addresses;
  // Address to the entry (as configured) and port it was first seen in.
  std::map<std::string, std::pair<std::string, std::string>> peerEntries;
  std::string rest = peers_;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    std::string entry = rest.substr(0, end);
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    entry = std::string(platform::Trim(entry));
    if (entry.empty()) continue;
    // The split is at the last colon. An entry without a colon leaves host and port empty and is
    // rejected below.
    const std::size_t colon = entry.rfind(':');
    const std::string host = colon == std::string::npos ? std::string() : entry.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : entry.substr(colon + 1);
    // The length and digit tests come before std::stoi, which would throw on text without digits
    // or on a number too large for int. Ports 1 to 65535 pass; "0", "65536" and "123456" do not.
    const bool portOk = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                        std::stoi(port) > 0 && std::stoi(port) < 65536;
    if (host.empty() || !portOk) {
      Log(etWarning, "Replication peer \"" + platform::LogSafeText(entry) + "\" skipped: not host:port.");
      continue;
    }
    const std::vector<std::string> resolved = ResolveHost(host);
    if (resolved.empty()) {
      Log(etWarning,
          "Replication peer \"" + platform::LogSafeText(entry) + "\" skipped: the host does not resolve.");
      continue;
    }
    for (const std::string& address : resolved) {
      // The engine knows a peer by its address alone: a second port on an
      // address it knows would be dropped without a trace, and the server
      // behind it would never receive a change.
      const auto [known, added] = peerEntries.try_emplace(address, entry, port);
      if (!added) {
        // With "a:7000;b:7001" and both hosts on one address, a:7000 is kept and b:7001 is skipped
        // with a warning. The same address with the same port is a plain duplicate and is dropped
        // silently.
        if (known->second.second != port) {
          Log(etWarning, "Replication peer \"" + platform::LogSafeText(entry) + "\" (address " + address +
                             ", port " + port + ") skipped: the peer \"" +
                             platform::LogSafeText(known->second.first) + "\" has the same address, port " +
                             known->second.second + ". Each replication peer needs its own address.");
        }
        continue;
      }
      addresses.push_back(address);
      engine_->AddPeer(address, port);
    }
  }
  engine_->SetPeerAddresses(addresses);
}

// Hands all settings and the peer list to the engine before activating it, then pings, and only
// then verifies the databases. An exception is left to SetActive, which undoes the switch-on.
void TReplicationDB::StartReplication() {
  TRepCommunication& engine = *engine_;
  engine.SetBindAddress(bind_);
  engine.SetPort(port_);
  engine.SetKeyFile(privateKeyFile_);
  engine.SetCertificateFile(certificateFile_);
  engine.SetCAFile(caFile_);
  engine.SetUseSSL(useSSL_);
  engine.SetLocalDatabase(localDatabase_.get());
  engine.SetRequiredAcks(secureCommitCount_ - 1);
  engine.SetLogTarget(log_);
  if (!useSSL_) {
    Log(etWarning,
        "Replication runs without TLS: its traffic is neither encrypted nor authenticated beyond the peer "
        "address list.");
  }
  SeedPeers();
  engine.SetActive(true);
  engine.PingAll();
  // Each peer that answers is compared with on the first tick.
  engine.CatchUpWithActive();
  lastVerify_ = clock_();
  if (engine.VerifyDatabases()) {
    engine.SendTime();
    active_ = true;
  } else {
    // A failed check is no exception: active_ stays false, the database stays open, and the timer
    // enabled below repeats the check.
    Log(etError,
        "Failed to verify remote databases. Maybe their table structure differ from the local one or the "
        "remote servers are not responding. ");
  }
  timer_->SetEnabled(true);
}

void TReplicationDB::SetActive(bool active) {
  // opened_ is compared rather than active_, since active_ can still be false after a switch-on
  // whose structure check failed.
  if (active == opened_) {
    // A front left inactive by a failed check still answers to a
    // switch-off, and a switch-on changes nothing.
    return;
  }
  if (active) {
    localDatabase_->SetHostName(host_);
    localDatabase_->SetDatabaseName(database_);
    localDatabase_->SetUserName(user_);
    localDatabase_->SetPassword(password_);
    // With other servers to replicate with, the database keeps hash trees.
    localDatabase_->SetReplicationEnabled(Replicated());
    localDatabase_->SetActive(true);
    // Set only after the database has opened: if opening throws, the front still counts as closed
    // and a later switch-on tries again.
    opened_ = true;
    lastMaintenance_ = clock_();
    // Without peers there is nothing to verify, ping or compare, so the front is in service at
    // once and the timer stays off.
    if (!Replicated()) {
      active_ = true;
      return;
    }
    try {
      StartReplication();
    } catch (...) {
      // Undoes the switch-on in reverse: timer, engine, then database. With both flags cleared,
      // the caller can try again after the exception.
      timer_->SetEnabled(false);
      engine_->SetActive(false);
      localDatabase_->SetActive(false);
      opened_ = false;
      active_ = false;
      throw;
    }
  } else {
    // Waits for a timer run in progress.
    timer_->SetEnabled(false);
    // The database is closed last, after busy_ has dropped, because timer work such as
    // CompareDatabases and PurgeRepDeletes still needs it.
    engine_->SetActive(false);
    while (busy_.load()) sleep_(std::chrono::milliseconds(100));
    active_ = false;
    opened_ = false;
    localDatabase_->SetActive(false);
  }
}

// One tick of the timer. busy_ is raised around each piece of work that SetActive(false) has to
// wait for, and the handler at the end clears it after an exception, as that wait would otherwise
// never end.
void TReplicationDB::Timer() {
  try {
    TRepCommunication& engine = *engine_;
    const double now = clock_();
    if (!active_) {
      // The peers failed the structure check at switch-on: check again
      // once a minute, and switch on when they pass.
      if ((now - lastVerify_) * 86400000.0 < static_cast<double>(verifyRetry_.count())) return;
      lastVerify_ = now;
      busy_ = true;
      engine.PingAll();
      if (engine.VerifyDatabases()) {
        engine.SendTime();
        lastMaintenance_ = now;
        active_ = true;
        Log(etInfo, "Remote databases verified; replication is on.");
      }
      busy_ = false;
      return;
    }
    if (now > lastMaintenance_ + maintenanceInterval_.load()) {
      busy_ = true;
      // Both times are noted before the work starts. If a step throws, the next maintenance waits
      // for a full interval instead of starting again on the next tick, and this ping also counts
      // for PingWhenDue.
      lastMaintenance_ = now;
      lastPing_ = now;
      engine.PingAll();
      engine.SendTime();
      engine.CompareDatabases();
      localDatabase_->PurgeRepDeletes();
      busy_ = false;
    }
    // Pushes are suspended in this state, so no successful push can lower the count; only this
    // branch does. It pings on each tick, without the waiting time PingWhenDue keeps.
    if (failureCount_.load() > kMaxFailureCount) {
      busy_ = true;
      lastPing_ = now;
      const int active = engine.PingAll();
      // The 1 stands for this server: a secure commit count of 3 needs 2 answering peers. The
      // count restarts one below the limit, so pushes resume, and two further failures in a row
      // suspend them again.
      if (secureCommitCount_.load() <= active + 1) failureCount_ = kMaxFailureCount - 1;
      busy_ = false;
    }
    PingWhenDue(now);
    CatchUp();
  } catch (const std::exception& e) {
    busy_ = false;
    if (log_ != nullptr)
      log_->Error(std::string(kLogTag) + "Exception in TReplicationDB.Timer. Message: " + e.what());
  }
}

void TReplicationDB::PingWhenDue(double now) {
  // Both wishes are taken every tick, so that one made while the last ping
  // ran is kept for the next.
  const bool pushFailed = pushFailed_.exchange(false);
  const bool pingedByPassivePeer = engine_->TakePingBack();
  pingDue_ = pingDue_ || pushFailed || pingedByPassivePeer;
  // A wish that comes too soon after the last ping is not lost: pingDue_ stays set and a later
  // tick serves it.
  if (!pingDue_ || (now - lastPing_) * 86400000.0 < static_cast<double>(kPingRetry.count())) return;
  pingDue_ = false;
  lastPing_ = now;
  busy_ = true;
  engine_->PingAll();
  busy_ = false;
}

// Takes the peers the engine has noted for a catch-up and compares with them one after another.
// busy_ covers each comparison, and the counts are logged once it has finished.
void TReplicationDB::CatchUp() {
  for (const TRepNode& node : engine_->TakeCatchUps()) {
    busy_ = true;
    const TRepCommunication::TCompareCounts counts = engine_->CompareWith(node);
    busy_ = false;
    Log(etInfo, "Catch-up with peer " + node.IP + ":" + node.Port +
                    " ran: " + std::to_string(counts.Moved()) + " rows moved (" +
                    std::to_string(counts.Fetched) + " fetched, " + std::to_string(counts.Updated) +
                    " updated, " + std::to_string(counts.Deleted) + " deleted here).");
  }
}

// Sends a change that is already stored locally and keeps the failure count. Each path returns
// true, so the caller learns only whether the local write succeeded, not whether peers received
// it.
bool TReplicationDB::Push(std::string_view failureText, const std::function<bool()>& push) {
  if (failureCount_.load() > kMaxFailureCount) {
    Log(etInfo, "Skipping replication, Max failture count reached.");
    return true;
  }
  if (!Replicated() || push()) {
    std::int32_t count = failureCount_.load();
    // A success takes one failure back, 3 becoming 2, and never goes below zero. When another
    // thread changes the counter in between, the exchange fails, reloads count and the test runs
    // again.
    while (count > 0 && !failureCount_.compare_exchange_weak(count, count - 1)) {
    }
    return true;
  }
  // The row is stored here: the caller gets true, and the comparison copies
  // it to the peers later. A peer may be down, or up again and not yet known
  // to be: the timer pings them.
  pushFailed_ = true;
  const std::int32_t count = failureCount_.fetch_add(1) + 1;
  Log(etWarning, std::string(failureText) + std::to_string(count));
  return true;
}

// Tries the same row, with its stamp and hash unchanged, up to kLocalTries times. The pause grows
// with the attempt number: none after the first failure, then 100 ms, then 200 ms. After the last
// failure, errorText is what the caller gets.
bool TReplicationDB::WriteLocally(TWriteKind kind, std::string_view table, TBaseDataset& row,
                                  std::string& errorText) {
  const bool insert = kind == TWriteKind::Insert;
  const std::string what = insert ? "insert" : "update";
  for (int attempt = 0; attempt < kLocalTries; ++attempt) {
    const bool stored = insert ? localDatabase_->InsertDataset(table, row, errorText)
                               : localDatabase_->UpdateDataset(table, row, errorText);
    if (stored) return true;
    Log(etInfo, "Local " + what + " of dataset failed (" + std::to_string(attempt) +
                    "). Error message: " + errorText + ". Table: " + std::string(table) + ".");
    sleep_(std::chrono::milliseconds(100 * attempt));
  }
  Log(etError, "Local " + what + " of dataset failed. Error message: " + errorText +
                   ". Table: " + std::string(table) +
                   ". Dataset: " + platform::LogSafeText(row.GetAsText(), platform::kLogTextLimit));
  return false;
}

// A write's stamp, open from the moment it is taken until the write has
// ended. It is taken and recorded under one lock, so that SettledStamp
// never answers a value above a stamp already handed out.
class TReplicationDB::TOpenStamp {
 public:
  explicit TOpenStamp(TReplicationDB& front) : front_(front) {
    std::scoped_lock lock(front_.openStampsLock_);
    value_ = front_.StampNow();
    // A multiset, because two writes can get the same stamp within one tick. Erasing by the saved
    // position removes just this write's entry and leaves an equal one of another write in place.
    position_ = front_.openStamps_.insert(value_);
  }
  ~TOpenStamp() {
    std::scoped_lock lock(front_.openStampsLock_);
    front_.openStamps_.erase(position_);
  }
  TOpenStamp(const TOpenStamp&) = delete;
  TOpenStamp& operator=(const TOpenStamp&) = delete;

  double Value() const { return value_; }

 private:
  TReplicationDB& front_;
  double value_ = 0.0;
  std::multiset<double>::iterator position_;
};

// The local clock is shifted by the mean difference to the peers, so that stamps of different
// servers can be compared, and rounded last, so that the value hashed is the value stored.
double TReplicationDB::StampNow() const { return ToTick(clock_() + MeanTimeDiff()); }

double TReplicationDB::SettledStamp() const {
  std::scoped_lock lock(openStampsLock_);
  // With open stamps 10.25 and 10.50 the answer is 10.25: no stamped write still running here has
  // an earlier one. With none open it is the present stamp, taken under the same lock so that no
  // write can open one meanwhile.
  return openStamps_.empty() ? StampNow() : *openStamps_.begin();
}

bool TReplicationDB::InsertDataset(std::string_view tableName, TBaseDataset& row) {
  std::string ignored;
  return InsertDatasetWithError(tableName, row, ignored);
}

bool TReplicationDB::InsertDatasetWithError(std::string_view tableName, TBaseDataset& row,
                                            std::string& errorText) {
  errorText.clear();
  const std::string table = UpperAscii(tableName);
  // Rows begin with ID, HASH and LASTUPDATE as items 0, 1 and 2; the accesses by index below rely
  // on it.
  if (row.GetCount() < 3) {
    errorText = "The row has no ID, HASH and LASTUPDATE.";
    Log(etError, "Local insert of dataset failed. Error message: " + errorText + " Table: " + table + ".");
    return false;
  }
  TRepDataItem& id = row.GetItem(0);
  // An ID of exactly 40 characters is kept; any other, an empty one included, is replaced. The
  // caller's row is changed, so it holds the new ID afterwards.
  if (id.GetAsString().size() != 40) id.SetAsString(localDatabase_->NewHash());
  {
    // The block ends the stamp before the push, so waiting for peers does not hold back
    // SettledStamp. Inside it, the hash is computed only after ID and time have their final
    // values.
    const TOpenStamp stamp(*this);
    row.GetItem(2).SetAsDateTime(stamp.Value());
    row.CalcHash();
    if (!WriteLocally(TWriteKind::Insert, table, row, errorText)) return false;
  }
  return Push("Replication failed to insert dataset. Failture Count: ",
              [&] { return engine_->ReplicateInsert(table, row); });
}

// Works like an insert, but leaves the ID as the caller set it and reports the error text only to
// the log.
bool TReplicationDB::UpdateDataset(std::string_view tableName, TBaseDataset& row) {
  const std::string table = UpperAscii(tableName);
  if (row.GetCount() < 3) {
    Log(etError,
        "Local update of dataset failed. Error message: The row has no ID, HASH and LASTUPDATE. Table: " +
            table + ".");
    return false;
  }
  std::string errorText;
  {
    const TOpenStamp stamp(*this);
    row.GetItem(2).SetAsDateTime(stamp.Value());
    row.CalcHash();
    if (!WriteLocally(TWriteKind::Update, table, row, errorText)) return false;
  }
  return Push("Replication failed to update dataset. Failture Count: ",
              [&] { return engine_->ReplicateUpdate(table, row); });
}

bool TReplicationDB::WriteUnit(std::vector<TUnitWrite>& writes) {
  // One stamp serves the whole unit, so its inserted and updated rows carry the same time. The
  // optional allows it to be closed before the push; on an early return its destructor closes it.
  std::optional<TOpenStamp> stamp(std::in_place, *this);
  const double now = stamp->Value();
  for (TUnitWrite& write : writes) {
    write.Table = UpperAscii(write.Table);
    // A delete carries no row: its tombstone is stamped where it is written.
    // A recount writes no row of its own.
    if (write.Kind == TUnitWrite::TKind::Delete || write.Kind == TUnitWrite::TKind::Recount) continue;
    // One bad row rejects the whole unit before the database is touched, though rows earlier in
    // the list have already been given their stamp and hash.
    if (write.Row == nullptr || write.Row->GetCount() < 3) {
      Log(etError,
          "Local write of a unit failed. Error message: A row has no ID, HASH and LASTUPDATE. Table: " +
              write.Table + ".");
      return false;
    }
    TBaseDataset& row = *write.Row;
    TRepDataItem& id = row.GetItem(0);
    if (write.Kind == TUnitWrite::TKind::Insert && id.GetAsString().size() != 40) {
      id.SetAsString(localDatabase_->NewHash());
    }
    row.GetItem(2).SetAsDateTime(now);
    row.CalcHash();
  }
  std::string errorText;
  bool stored = false;
  for (int attempt = 0; attempt < kLocalTries && !stored; ++attempt) {
    stored = localDatabase_->WriteUnit(writes, errorText);
    if (stored) break;
    Log(etInfo, "Local write of a unit of " + std::to_string(writes.size()) + " rows failed (" +
                    std::to_string(attempt) + "). Error message: " + errorText + ".");
    sleep_(std::chrono::milliseconds(100 * attempt));
  }
  // Closed once the local attempts are over, whether they succeeded or not, and before the push.
  stamp.reset();
  if (!stored) {
    std::string tables;
    for (const TUnitWrite& write : writes) tables += (tables.empty() ? "" : ", ") + write.Table;
    Log(etError, "Local write of a unit failed. Error message: " + errorText + ". Tables: " + tables + ".");
    return false;
  }
  return Push("Replication failed to write a unit. Failture Count: ",
              [&] { return engine_->ReplicateUnit(writes); });
}

bool TReplicationDB::DeleteDataset(std::string_view tableName, const std::string& id) {
  const std::string table = UpperAscii(tableName);
  std::string errorText;
  // A delete is tried once, without the retries of the other writes. If it fails here, nothing is
  // sent to the peers.
  if (!localDatabase_->DeleteDataset(table, id, errorText, false)) {
    Log(etError,
        "Local delete of dataset failed. Error message: " + errorText + ". Table: " + table + ". ID: " + id);
    return false;
  }
  return Push("Replication failed to delete dataset. Failture Count: ",
              [&] { return engine_->ReplicateDelete(table, id); });
}

std::unique_ptr<TRepDataset> TReplicationDB::NewDataset(std::string_view table) {
  // The result is null until the front is in service, which includes the time a failed structure
  // check is being retried, so callers have to test it.
  if (!active_) return nullptr;
  return localDatabase_->NewDataset(UpperAscii(table));
}
