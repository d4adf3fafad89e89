/*
 * Keeps in memory the parties to be notified and answers which of them may get a given transaction
 * now. ReloadDue tells when a minute has passed since the last look, and Reload rebuilds the list
 * if a table shows a newer LASTUPDATE; Update and Remove patch it from single row changes in
 * between. GetReceivers hands out copies, so later patches do not reach a caller's receivers. The
 * local day count drives reloads and rule windows, while the steady clock drives blocks.
 */
#include "services/EventReceivers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/EventHandler.h"
#include "services/RoutingRule.h"

namespace {

constexpr double kOneMinute = 1.0 / 1440.0;

using platform::LowerAscii;

// A column's text; empty when the row lacks it or it is NULL.
std::string Column(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

// A column the row must have: rows come from every writer, replication
// peers included, and one without it is refused (the hook logs it).
std::string Required(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  if (!item) {
    throw ENotifyException("The " + row.TableName() + " row has no column " + std::string(name) + ".");
  }
  return item->IsSet() ? item->GetAsString() : std::string();
}

// Gives 0 for a missing, NULL, non-numeric or out-of-range column, since from_chars then leaves
// value untouched. Leading digits are enough: "12x" gives 12.
int IntegerColumn(const TBaseDataset& row, std::string_view name) {
  const std::string text = Column(row, name);
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The cast cuts off the whole days: 45000.75 gives 0.75, which is 18:00.
double TimeOfDay(double dayCount) { return dayCount - static_cast<double>(static_cast<long long>(dayCount)); }

}  // namespace

std::string TReceiver::GetDescription() const {
  return "Loginname: " + LoginName + ", AETitle: " + AETitle + ", IHE ID: " + IHEID +
         ", IP Address: " + IPAddress + ", ID: " + ID + ".";
}

void TReceiver::SetRule(const std::string& text) {
  if (text == Rule) return;
  Rule = text;
  // Everything taken from the old rule is reset first, so that clearing a rule also clears its
  // time window and an earlier decoding failure.
  HasActiveTime = false;
  ActiveFrom = 0.0;
  ActiveTo = 0.0;
  RuleValid = true;
  if (text.empty()) return;
  TRoutingRule rule;
  RuleValid = rule.DecodeRule(text);
  HasActiveTime = rule.HasActiveTime();
  ActiveFrom = rule.StartTime();
  ActiveTo = rule.EndTime();
}

bool TReceiver::IsInActiveTime(double timeOfDay) const {
  if (!HasActiveTime) return true;
  // A start at or after the end means a window across midnight. From 22:00 (0.917) to 06:00
  // (0.25), 23:00 (0.958) passes the first test, 05:00 (0.208) the second and 12:00 (0.5) neither.
  // Both ends are exclusive.
  if (ActiveFrom >= ActiveTo) return timeOfDay > ActiveFrom || timeOfDay < ActiveTo;
  return timeOfDay > ActiveFrom && timeOfDay < ActiveTo;
}

bool TReceiver::IsEligible(double timeOfDay) const {
  // Subscriptions carry no rule and leave here; their RouteActive stays false and would bar them
  // in the next test.
  if (Rule.empty()) return true;
  if (!RuleValid || !RouteActive) return false;
  return !HasActiveTime || IsInActiveTime(timeOfDay);
}

// Sets the party's columns only; transaction, subscription, route, rule and block fields are left
// to the caller. Only the id column must be present, the others fall back to empty, false or 0.
void TReceiver::FillFromParty(const TBaseDataset& row) {
  ID = Required(row, "id");
  LoginName = Column(row, "loginname");
  Password = Column(row, "passwd");
  AETitle = Column(row, "aetitle");
  IPAddress = Column(row, "ipaddress");
  IPPort = Column(row, "ipport");
  UseTLS = Column(row, "usetls") == "t";
  DicomAuthType = IntegerColumn(row, "dicomauthtype");
  HL7SendApplication = Column(row, "hl7sendapplication");
  HL7SendFacility = Column(row, "hl7sendfacility");
}

TEventReceivers::TEventReceivers(TDayClock clock, const TClock& steady)
    : clock_(std::move(clock)), steady_(steady) {
  // One day back, so that ReloadDue is true from the start.
  lastCheck_ = Now() - 1.0;
}

TEventReceivers::~TEventReceivers() = default;

void TEventReceivers::SetDB(TDBInterface* db) {
  std::scoped_lock lock(lock_);
  db_ = db;
}

void TEventReceivers::SetLog(TBufferedEventLog* log) {
  std::scoped_lock lock(lock_);
  log_ = log;
}

double TEventReceivers::Now() const { return clock_ ? clock_() : platform::NowLocalDayCount(); }

TBufferedEventLog& TEventReceivers::Log() const { return log_ ? *log_ : GlobalLog(); }

void TEventReceivers::LogUpdated(const TReceiver& receiver) const {
  Log().Debug("[UserNotifier] Updated event receiver - " + receiver.GetDescription());
}

void TEventReceivers::LogCount() const { Log().DebugFmt("[UserNotifier] Event receiver count: %d.", count_); }

// The caller holds lock_ and has set IHEID, which picks the list. The receiver goes to the end of
// that list, which is created on first use.
void TEventReceivers::Append(std::unique_ptr<TReceiver> receiver) {
  LogUpdated(*receiver);
  receivers_[receiver->IHEID].push_back(std::move(receiver));
  ++count_;
}

bool TEventReceivers::ReloadDue() const {
  std::scoped_lock lock(lock_);
  return Now() - lastCheck_ > kOneMinute;
}

bool TEventReceivers::NewestChange(const std::string& table, double& lastUpdate) const {
  // NULL dates sort last, so the one row fetched lacks a LASTUPDATE only when no row of the table
  // has one.
  std::unique_ptr<TBaseDataList> rows =
      db_->OpenSQL("SELECT ID, LASTUPDATE FROM " + table + " order by LASTUPDATE desc nulls last", {}, 1);
  if (!rows || rows->GetCount() == 0) return false;
  // Rows written outside the server (an administrator's SQL) may have no
  // LASTUPDATE: they count as changed at the earliest time, so a first
  // look still finds them.
  const TRepDataItem* item = rows->GetItem(0).FindItem("lastupdate");
  lastUpdate = item && item->IsSet() ? item->GetAsDateTime() : 0.0;
  return true;
}

void TEventReceivers::Reload() {
  TDBInterface* db = nullptr;
  double lastChange = 0.0;
  {
    std::scoped_lock lock(lock_);
    // Set before the queries: even when one of them raises, ReloadDue stays false for another
    // minute.
    lastCheck_ = Now();
    db = db_;
    lastChange = lastChange_;
  }
  if (!db) return;
  double changed = 0.0;
  bool found = false;
  // The first table with a newer change is enough, as the rebuild reads all three. Only that
  // table's date is remembered, so a newer date in a later table causes another rebuild: with
  // USERNOTIFY at 10 and USERS at 20, the first look stores 10 and the second 20.
  for (const char* table : {"USERNOTIFY", "Routing", "USERS"}) {
    double newest = 0.0;
    if (NewestChange(table, newest) && newest > lastChange) {
      changed = newest;
      found = true;
      break;
    }
  }
  if (!found) return;

  std::unique_ptr<TBaseDataList> subscriptions = db->OpenSQL(
      "SELECT u.*, un.id as unid, un.IHEID FROM USERNOTIFY un left join USERS u on (u.ID = un.USERID)", {},
      TDBInterface::kMaxRows);
  // The party's own STATUS column comes with u.*: the route's needs a name
  // of its own, or every route would read the party's status.
  std::unique_ptr<TBaseDataList> routes = db->OpenSQL(
      "SELECT u.*, r.ID as rid, r.STATUS as routestatus, r.ENHANCED, r.RULE FROM ROUTING r left join users u "
      "on (u.id = r.RECEIVER)",
      {}, TDBInterface::kMaxRows);

  // The left joins yield NULL party columns when the user is gone, and the empty id drops such a
  // row. A party without address or port gives nothing to connect to.
  auto usable = [](const TBaseDataset& row) {
    return !Column(row, "id").empty() && !Column(row, "ipaddress").empty() && !Column(row, "ipport").empty();
  };
  // Taken after both queries and held to the end, so readers see the old list or the new one,
  // never a half-filled one. If a query raised, the old list and lastChange_ remain and a later
  // look finds the change again. The new receivers start unblocked, so a rebuild also ends running
  // blocks.
  std::scoped_lock lock(lock_);
  receivers_.clear();
  count_ = 0;
  for (int i = 0; subscriptions && i < subscriptions->GetCount(); ++i) {
    const TBaseDataset& row = subscriptions->GetItem(i);
    if (!usable(row)) continue;
    auto receiver = std::make_unique<TReceiver>();
    receiver->FillFromParty(row);
    receiver->NotifyID = Column(row, "unid");
    receiver->IHEID = Column(row, "iheid");
    receiver->BlockedUntil = TClock::TTimePoint::min();
    Append(std::move(receiver));
  }
  for (int i = 0; routes && i < routes->GetCount(); ++i) {
    const TBaseDataset& row = routes->GetItem(i);
    if (!usable(row)) continue;
    auto receiver = std::make_unique<TReceiver>();
    receiver->FillFromParty(row);
    receiver->RouteID = Column(row, "rid");
    receiver->SetRule(Column(row, "rule"));
    receiver->RouteActive = Column(row, "routestatus") == "t";
    receiver->IHEID = std::string(kRouteTransaction);
    receiver->BlockedUntil = TClock::TTimePoint::min();
    Append(std::move(receiver));
  }
  lastChange_ = changed;
  LogCount();
}

// An insert builds a receiver, an update changes those in the list. Required runs before the list
// is touched, so a refused row leaves it as it was. lastChange_ is not moved, so the same change
// can still cause a rebuild at the next look.
void TEventReceivers::Update(TDataChangeKind kind, const TBaseDataset& row) {
  const std::string table = LowerAscii(row.TableName());
  TDBInterface* db = nullptr;
  {
    std::scoped_lock lock(lock_);
    db = db_;
  }
  if (kind == dckInsert && (table == "usernotify" || table == "routing")) {
    const std::string partyID = Required(row, table == "usernotify" ? "userid" : "receiver");
    const std::string rowID = Required(row, "id");
    if (!db || partyID.empty()) return;
    std::unique_ptr<TRepDataset> party = db->GetDatasetByID("users", partyID);
    if (!party) return;
    auto receiver = std::make_unique<TReceiver>();
    receiver->FillFromParty(*party);
    if (table == "usernotify") {
      receiver->NotifyID = rowID;
      receiver->IHEID = Column(row, "iheid");
    } else {
      receiver->RouteID = rowID;
      receiver->SetRule(Column(row, "rule"));
      receiver->RouteActive = Column(row, "status") == "t";
      receiver->IHEID = std::string(kRouteTransaction);
    }
    std::scoped_lock lock(lock_);
    receiver->BlockedUntil = TClock::TTimePoint::min();
    Append(std::move(receiver));
    LogCount();
    return;
  }
  if (kind != dckUpdate) return;
  if (table == "usernotify") {
    const std::string rowID = Required(row, "id");
    const std::string iheID = Column(row, "iheid");
    std::scoped_lock lock(lock_);
    for (auto& [transaction, list] : receivers_) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->NotifyID != rowID) continue;
        // A changed iheid can move the receiver to another transaction's list, so it is taken out
        // and appended anew, keeping its block. The decrement offsets the increment in Append. The
        // loop must end here, since the erase invalidates its iterator.
        std::unique_ptr<TReceiver> receiver = std::move(*it);
        list.erase(it);
        receiver->IHEID = iheID;
        --count_;
        Append(std::move(receiver));
        LogCount();
        return;
      }
    }
  } else if (table == "users") {
    const std::string rowID = Required(row, "id");
    TReceiver party;
    party.FillFromParty(row);
    std::scoped_lock lock(lock_);
    bool any = false;
    for (auto& [transaction, list] : receivers_) {
      for (auto& receiver : list) {
        // One party can stand behind several subscriptions and routes, so the search runs to the
        // end. Their rules, transactions and blocks are kept.
        if (receiver->ID != rowID) continue;
        receiver->LoginName = party.LoginName;
        receiver->Password = party.Password;
        receiver->AETitle = party.AETitle;
        receiver->IPAddress = party.IPAddress;
        receiver->IPPort = party.IPPort;
        receiver->UseTLS = party.UseTLS;
        receiver->DicomAuthType = party.DicomAuthType;
        receiver->HL7SendApplication = party.HL7SendApplication;
        receiver->HL7SendFacility = party.HL7SendFacility;
        LogUpdated(*receiver);
        any = true;
      }
    }
    if (any) LogCount();
  } else if (table == "routing") {
    const std::string rowID = Required(row, "id");
    const std::string rule = Column(row, "rule");
    const bool active = Column(row, "status") == "t";
    std::scoped_lock lock(lock_);
    for (auto& [transaction, list] : receivers_) {
      for (auto& receiver : list) {
        if (receiver->RouteID != rowID) continue;
        receiver->SetRule(rule);
        receiver->RouteActive = active;
        LogUpdated(*receiver);
        LogCount();
        return;
      }
    }
  }
}

void TEventReceivers::Remove(std::string_view tableName, const std::string& id) {
  const std::string table = LowerAscii(tableName);
  if (table != "usernotify" && table != "users" && table != "routing") return;
  std::scoped_lock lock(lock_);
  bool any = false;
  for (auto& [transaction, list] : receivers_) {
    for (auto it = list.begin(); it != list.end();) {
      const TReceiver& receiver = **it;
      // A USERNOTIFY or ROUTING id names one receiver, a USERS id all of the party's: with two
      // subscriptions and one route, three entries go.
      const bool match = table == "usernotify" ? receiver.NotifyID == id
                         : table == "routing"  ? receiver.RouteID == id
                                               : receiver.ID == id;
      if (!match) {
        ++it;
        continue;
      }
      Log().Debug("[UserNotifier] Remove event receiver - " + receiver.GetDescription());
      it = list.erase(it);
      --count_;
      any = true;
    }
  }
  if (any || table != "users") LogCount();
}

void TEventReceivers::GetReceivers(const std::string& transactionID, TReceiverList& target,
                                   std::vector<std::string>* blocked) const {
  std::scoped_lock lock(lock_);
  const auto found = receivers_.find(transactionID);
  if (found == receivers_.end()) return;
  const double timeOfDay = TimeOfDay(Now());
  const TClock::TTimePoint now = steady_.Now();
  for (const auto& receiver : found->second) {
    if (!receiver->IsEligible(timeOfDay)) continue;
    // Eligibility was tested first, so a receiver outside its window is not reported as blocked. A
    // block still holds at the very instant it ends.
    if (receiver->BlockedUntil < now) {
      target.push_back(receiver->Clone());
    } else if (blocked != nullptr) {
      blocked->push_back(receiver->GetDescription());
    }
  }
}

// Blocks the party under every transaction and replaces an earlier block, even one that ran
// longer. Receivers appended later start unblocked.
void TEventReceivers::BlockUser(const std::string& partyID, int seconds) {
  Log().Debug("[UserNotifier] Blocking user " + partyID + " for " + std::to_string(seconds) + " seconds.");
  std::scoped_lock lock(lock_);
  const TClock::TTimePoint until = steady_.Now() + std::chrono::seconds(seconds);
  for (auto& [transaction, list] : receivers_) {
    for (auto& receiver : list) {
      if (receiver->ID == partyID) receiver->BlockedUntil = until;
    }
  }
}

int TEventReceivers::Count() const {
  std::scoped_lock lock(lock_);
  return count_;
}
