#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/DataChangeReceiver.h"
#include "platform/Clock.h"

class TBaseDataset;
class TBufferedEventLog;
class TDBInterface;

/// The transaction under which auto-routing routes stand in the receiver
/// list; no handler type serves it.
inline constexpr std::string_view kRouteTransaction = "RAD-16";

/// One notification receiver: a party subscribed to one transaction (a
/// USERNOTIFY row) or the target of a route (a ROUTING row), with the
/// party's connection data. A plain value; jobs get copies.
struct TReceiver {
  std::string AETitle;
  /// Steady time until which the receiver is skipped; min: not blocked.
  /// Steady, so that a change of the wall clock (summer time ending, a
  /// corrected system time) neither prolongs nor ends a block.
  TClock::TTimePoint BlockedUntil = TClock::TTimePoint::min();
  int DicomAuthType = 0;
  std::string HL7SendApplication;
  std::string HL7SendFacility;
  /// The party's USERS.ID.
  std::string ID;
  std::string IHEID;
  std::string IPAddress;
  std::string IPPort;
  std::string LoginName;
  /// The password column as stored.
  std::string Password;
  bool RouteActive = false;
  std::string RouteID;
  std::string Rule;
  /// False when the rule text did not decode entirely: such a receiver is
  /// never eligible, since the rest of its rule would match more than the
  /// administrator asked for.
  bool RuleValid = true;
  std::string NotifyID;
  bool HasActiveTime = false;
  double ActiveFrom = 0.0;
  double ActiveTo = 0.0;
  bool UseTLS = false;

  std::unique_ptr<TReceiver> Clone() const { return std::make_unique<TReceiver>(*this); }
  /// "Loginname: %s, AETitle: %s, IHE ID: %s, IP Address: %s, ID: %s."
  std::string GetDescription() const;
  /// Stores the rule and takes its activity time (when it changed).
  void SetRule(const std::string& text);
  /// Without a rule always; with one only when the route is active, the
  /// rule decoded entirely and, with an activity time, `timeOfDay` (a
  /// fraction of a day) lies in the window.
  bool IsEligible(double timeOfDay) const;
  bool IsInActiveTime(double timeOfDay) const;
  /// Takes the party columns of a USERS row (or a join holding them).
  void FillFromParty(const TBaseDataset& row);
};

using TReceiverList = std::vector<std::unique_ptr<TReceiver>>;

/// The receiver list of the user notifier: one receiver per subscription
/// and per route, kept by transaction. Rebuilt from the database when the
/// receiver tables changed (looked at most once a minute) and patched from
/// the row changes the notifier reports in between.
///
/// Every operation is safe from any thread; all of them take the list's
/// lock, and no database call is made under it. Database errors raise.
class TEventReceivers {
 public:
  /// `clock` empty: local time. `steady` measures the blocks; it must
  /// outlive the list.
  explicit TEventReceivers(TDayClock clock = {}, const TClock& steady = SteadyClock());
  ~TEventReceivers();
  TEventReceivers(const TEventReceivers&) = delete;
  TEventReceivers& operator=(const TEventReceivers&) = delete;

  void SetDB(TDBInterface* db);
  void SetLog(TBufferedEventLog* log);

  /// True when the last look for changes is more than a minute old.
  bool ReloadDue() const;
  /// Looks for a change of USERNOTIFY, ROUTING or USERS newer than the last
  /// one seen and, when there is one, rebuilds the list.
  void Reload();
  /// Applies an inserted or updated USERNOTIFY, USERS or ROUTING row.
  void Update(TDataChangeKind kind, const TBaseDataset& row);
  /// Drops the receivers of a deleted USERNOTIFY, USERS or ROUTING row.
  void Remove(std::string_view table, const std::string& id);
  /// Appends copies of the unblocked, eligible receivers of the
  /// transaction, in list order; `blocked`, when given, receives the
  /// descriptions of the eligible receivers skipped for a block.
  void GetReceivers(const std::string& transactionID, TReceiverList& target,
                    std::vector<std::string>* blocked = nullptr) const;
  /// Skips every receiver of the party for `seconds`, by the steady clock.
  void BlockUser(const std::string& partyID, int seconds);
  int Count() const;

 private:
  double Now() const;
  TBufferedEventLog& Log() const;
  void LogUpdated(const TReceiver& receiver) const;
  void LogCount() const;
  void Append(std::unique_ptr<TReceiver> receiver);
  // The newest LASTUPDATE of the table; false when it has no row.
  bool NewestChange(const std::string& table, double& lastUpdate) const;

  TDayClock clock_;  // local time; tests move it across blocks and activity times
  const TClock& steady_;
  TDBInterface* db_ = nullptr;
  TBufferedEventLog* log_ = nullptr;

  // Guards receivers_, count_, lastCheck_ and lastChange_.
  mutable std::mutex lock_;
  std::map<std::string, TReceiverList, std::less<>> receivers_;  // by transaction, each in list order
  int count_ = 0;
  double lastCheck_ = 0.0;
  double lastChange_ = -1e9;
};
