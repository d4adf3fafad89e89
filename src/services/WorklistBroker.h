#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/WorkerThread.h"
#include "services/UserNotifier.h"
#include "services/WorklistRule.h"

class TBaseDataList;
class TBaseDataset;
class TBufferedEventLog;
class TDBInterface;
class TDicomDataset;

/// What a rule's handler did with one input row; its letter is stored in
/// WORKLISTSTATUS.WORKLISTDATASTATUS.
enum TWorklistRuleHandlerStatus { wrsSuccess, wrsFailed, wrsNoMatch, wrsDuplicate };

/// "s", "f", "n" or "d".
std::string_view WorklistRuleHandlerStatusLetter(TWorklistRuleHandlerStatus status);
/// "Success", "Failed", "No match" or "Duplicate", for the pages.
std::string_view WorklistRuleHandlerStatusDisplayName(TWorklistRuleHandlerStatus status);

/// The thread of one active WORKLISTRULE row: reads the input rows it has
/// not handled yet, removes the orders a new message replaces or cancels,
/// tests the rule, creates the worklist entries for each target modality
/// and records a WORKLISTSTATUS row per input row.
///
/// Configured once (ApplySettings) before it starts; a changed rule gets a
/// new handler. The target modality rows may be reloaded from any thread:
/// the list is replaced whole under its own lock and a pass works on its
/// own snapshot.
class TWorklistBrokerRuleHandler : public TWorkerThread {
 public:
  struct TModality {
    std::string ID;
    std::string AETitle;
    std::string Modality;
  };

  TWorklistBrokerRuleHandler();
  ~TWorklistBrokerRuleHandler() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }
  /// The pause of an idle pass (5 s), shortened by tests.
  void SetIdleWait(std::chrono::milliseconds wait) { idleWait_ = wait; }
  /// How old an input row must be before a pass takes it (5 s), so that a
  /// row stamped before a pass but committed after it is not passed over;
  /// shortened by tests.
  void SetInputSettle(std::chrono::milliseconds settle) { inputSettle_ = settle; }

  /// Takes the rule row's settings, finds where the rule's window starts
  /// (inserting its first status row when it has none), loads the target
  /// modalities and decodes the rule. Raises "Settings already applied."
  /// the second time, and on database errors.
  void ApplySettings(const TBaseDataset& row);
  /// Reloads the target modality rows: by modality type, else by group,
  /// else the single modality.
  void LoadModalities();

  /// One pass over the unhandled input rows; false when nothing was
  /// handled. Raises on database errors.
  bool RunPass();
  /// Whether the order meets the rule at the clock's current time. An
  /// exception answers false with an error line.
  bool InputAppliesToRule(const TDicomDataset& dataset);

  const std::string& RuleID() const { return ruleID_; }
  const std::string& Name() const { return name_; }
  double AppliedUpdate() const { return appliedUpdate_; }
  double LastWorklistDate() const { return lastWorklistDate_; }
  std::shared_ptr<const std::vector<TModality>> Modalities() const;
  bool HasModality(const std::string& id) const;

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  double LocalNow() const;
  // The input rows of the window (the owner) and, newest first, those
  // without a status row of this rule.
  std::unique_ptr<TBaseDataList> GetInputData(std::vector<const TBaseDataset*>& pending);
  void HandleRow(const TBaseDataset& row, const std::vector<TModality>& modalities);
  void WriteStatus(TWorklistRuleHandlerStatus status, const std::string& inputID, double date);

  TDBInterface* db_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  TDayClock clock_;  // local time
  std::chrono::milliseconds idleWait_{5000};
  std::chrono::milliseconds inputSettle_{5000};

  std::string ruleID_;
  TWorklistRule rule_;
  bool ruleValid_ = true;
  double appliedUpdate_ = 0.0;
  double lastWorklistDate_ = 0.0;
  std::string name_;
  std::string status_;
  std::string groupID_;
  std::string modalityID_;
  std::string modalityType_;
  std::string ruleText_;

  // Guards modalities_, which is replaced whole.
  mutable std::mutex modalitiesLock_;
  std::shared_ptr<const std::vector<TModality>> modalities_;
};

/// Keeps one handler thread per active WORKLISTRULE row: polls the table's
/// newest change every 10 seconds and reacts at once to changed rules and
/// target parties, as an observer of the user notifier.
///
/// Create, SetDB, attach to the notifier, Start; at the end detach, Stop,
/// then free (which stops and frees the handlers).
class TWorklistBroker : public TWorkerThread, public TDBEventObserver {
 public:
  TWorklistBroker();
  ~TWorklistBroker() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  /// The log; nullptr: the database object's, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }
  /// The poll of the rule table (10 s) and the handlers' idle pause (5 s),
  /// shortened by tests.
  void SetWaits(std::chrono::milliseconds poll, std::chrono::milliseconds handlerIdle);
  /// The handlers' input settle time (5 s, see the handler's
  /// SetInputSettle), shortened by tests; for handlers started afterwards.
  void SetInputSettle(std::chrono::milliseconds settle) { inputSettle_ = settle; }
  /// The local time the handlers test a rule's active time and week days
  /// against (empty: the system's), set by tests before Start; for handlers
  /// started afterwards.
  void SetClock(TDayClock clock) { clock_ = std::move(clock); }

  void Start() { Resume(); }
  void Stop() {
    Terminate();
    WaitFor();
  }

  void ObservedChanged(const void* sender, TObservedOperation operation, const void* data) override;
  /// A row change of `table` (0 insert, 1 update, 2 delete).
  void DataChanged(const std::string& table, const std::string& id, int kind);
  /// Brings the handlers in line with WORKLISTRULE. Raises on database
  /// errors.
  void SyncRules();

  int HandlerCount() const;
  /// The rule IDs of the running handlers, in list order.
  std::vector<std::string> HandlerRuleIDs() const;
  /// The target modalities of the rule's handler; nullptr without one.
  std::shared_ptr<const std::vector<TWorklistBrokerRuleHandler::TModality>> HandlerModalities(
      const std::string& ruleID) const;

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  /// The number of rules and the newest change among them: a synchronisation
  /// follows when either moved (a deleted rule changes only the number).
  std::pair<int, double> RulesMark();
  void RemoveHandler(std::size_t index, std::string_view message);

  TDBInterface* db_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  std::chrono::milliseconds pollWait_{10000};
  std::chrono::milliseconds handlerIdle_{5000};
  std::chrono::milliseconds inputSettle_{5000};
  TDayClock clock_;
  std::pair<int, double> rulesMark_{0, 0.0};

  // Guards handlers_. Handler threads never take it.
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<TWorklistBrokerRuleHandler>> handlers_;
};
