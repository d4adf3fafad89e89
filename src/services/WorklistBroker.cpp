/*
 * Turns stored order messages into worklist entries, with one worker thread for each active rule.
 * The broker thread compares a mark of the rule table at each poll and, when it moved, stops
 * handlers whose rule changed and starts new ones; change notifications reach the same
 * synchronisation sooner. A handler's pass reads a time window of input rows, leaves out those its
 * rule already has a status row for, and takes the rest oldest first through delete, rule test,
 * create and status. The status rows are the memory between passes and restarts: they give both
 * the start of the window and the rows to skip.
 */
#include "services/WorklistBroker.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "hl7/OrderManagmentMessage.h"
#include "host/Fuzzy.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/WorklistDBWriter.h"
#include "services/detail/ServiceLog.h"

using archive::detail::RowText;

namespace {

// Passed to the constructors of the broker and of each handler, so large buffers don't belong on
// the stack in either thread's code.
constexpr std::size_t kStackSize = 128 * 1024;
constexpr int kMaxRows = 10000;
// Times are day counts, so an hour is 1/24 of a day (about 0.0417) and a second 1/86400.
constexpr double kHour = 1.0 / 24.0;
constexpr double kSecond = 1.0 / 86400.0;

using platform::LowerAscii;

// Answers 0.0 for a missing or unset field, which as a day count is a real date in 1899. Callers
// that must tell the two apart ask HasValue first.
double RowTime(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsDateTime() : 0.0;
}

bool HasValue(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet();
}

// The text goes between quotes into the SQL casts of GetInputData, so it has to stay in a form the
// database reads as a timestamp.
std::string SqlTime(double value) { return platform::DayCountTimestampText(value); }

}  // namespace

// The switch has no default, so a compiler can warn about an enumerator left out. A value outside
// the enumeration falls through to "f", in step with "Failed" in the display name.
std::string_view WorklistRuleHandlerStatusLetter(TWorklistRuleHandlerStatus status) {
  switch (status) {
    case wrsSuccess:
      return "s";
    case wrsFailed:
      return "f";
    case wrsNoMatch:
      return "n";
    case wrsDuplicate:
      return "d";
  }
  return "f";
}

std::string_view WorklistRuleHandlerStatusDisplayName(TWorklistRuleHandlerStatus status) {
  switch (status) {
    case wrsSuccess:
      return "Success";
    case wrsFailed:
      return "Failed";
    case wrsNoMatch:
      return "No match";
    case wrsDuplicate:
      return "Duplicate";
  }
  return "Failed";
}

// --- Rule handler --------------------------------------------------------

TWorklistBrokerRuleHandler::TWorklistBrokerRuleHandler() : TWorkerThread("WorklistRule", kStackSize) {}

// Stops the thread here rather than leaving it to the base class: Execute uses members of this
// class, and those are destroyed before the base destructor runs. A handler the broker has already
// stopped goes through both calls a second time.
TWorklistBrokerRuleHandler::~TWorklistBrokerRuleHandler() {
  Terminate();
  WaitFor();
}

TBufferedEventLog* TWorklistBrokerRuleHandler::Log() const { return services::detail::ResolveLog(log_, db_); }

// Local time serves the active hours and week days of a rule. The windows on the database tables
// are computed in UTC, so the two must not be mixed.
double TWorklistBrokerRuleHandler::LocalNow() const {
  return clock_ ? clock_() : platform::NowLocalDayCount();
}

void TWorklistBrokerRuleHandler::ApplySettings(const TBaseDataset& row) {
  // A filled ruleID_ marks the settings as taken. It is assigned further down, after the status
  // row is found or inserted, so an exception before that point leaves the handler unconfigured.
  if (!ruleID_.empty()) throw Exception("Settings already applied.");
  const std::string id = RowText(row, "id");
  appliedUpdate_ = RowTime(row, "lastupdate");
  name_ = RowText(row, "name");
  status_ = RowText(row, "status");
  modalityID_ = RowText(row, "modalityid");
  groupID_ = RowText(row, "groupid");
  modalityType_ = RowText(row, "modalitytype");
  ruleText_ = RowText(row, "rule");

  // The newest status row of this rule tells how far an earlier handler got, which lets a
  // restarted or changed rule continue from there.
  std::unique_ptr<TBaseDataList> newest =
      db_->SelectWhere("WORKLISTSTATUS", {"WORKLISTRULEID"}, {id}, 1, "lastupdate desc");
  if (newest && newest->GetCount() > 0) {
    const TBaseDataset& status = newest->GetItem(0);
    // A status row without a date, like the first one inserted below, starts the window from the
    // current time.
    lastWorklistDate_ = HasValue(status, "lastworklistdate") ? RowTime(status, "lastworklistdate")
                                                             : platform::NowUtcDayCount();
  } else {
    // Leaves a first row that carries the rule's id and no input row. A failed insert costs a
    // warning and the handler still starts from now.
    std::unique_ptr<TRepDataset> first = db_->NewDataset("WORKLISTSTATUS");
    if (TRepDataItem* item = first->FindItem("worklistruleid")) item->SetAsString(id);
    if (!db_->InsertDataset("WORKLISTSTATUS", *first)) {
      if (TBufferedEventLog* log = Log()) log->Warning("[WorklistBroker] Failed to update worklist status.");
    }
    lastWorklistDate_ = platform::NowUtcDayCount();
  }
  ruleID_ = id;
  LoadModalities();
  if (!ruleText_.empty() && !rule_.DecodeRuleText(ruleText_)) {
    // The rest of a partly understood rule would match more orders than
    // the administrator asked for, so such a rule matches none.
    ruleValid_ = false;
    if (TBufferedEventLog* log = Log())
      log->Warning("[WorklistBroker] " + name_ + " - Failed to decode rule; no order meets it.");
  }
}

// The three sources are exclusive, in this order: a rule with both a type and a group uses the
// type alone. With none of them set the list ends up empty, and RunPass then handles nothing.
void TWorklistBrokerRuleHandler::LoadModalities() {
  std::unique_ptr<TBaseDataList> rows;
  std::unique_ptr<TRepDataset> single;
  if (!modalityType_.empty()) {
    rows = db_->SelectByField("USERS", "MODALITY", modalityType_, kMaxRows);
  } else if (!groupID_.empty()) {
    rows = db_->OpenSQL(
        "select u.id, u.aetitle, u.modality from RelUsersGroups rug left join users u on (u.id = rug.userid) "
        "where rug.groupid = :0",
        {groupID_}, kMaxRows);
  } else if (!modalityID_.empty()) {
    single = db_->GetDatasetByID("USERS", modalityID_);
  }
  auto list = std::make_shared<std::vector<TModality>>();
  auto add = [&](const TBaseDataset& row) {
    TModality modality{RowText(row, "id"), RowText(row, "aetitle"), RowText(row, "modality")};
    // Drops rows without an id, such as the left join gives for a membership whose user doesn't
    // exist.
    if (!modality.ID.empty()) list->push_back(std::move(modality));
  };
  for (int i = 0; rows && i < rows->GetCount(); ++i) add(rows->GetItem(i));
  if (single) add(*single);
  // The list is built before the lock is taken, so readers wait for a pointer assignment and not
  // for a query. A pass that holds the previous list keeps it alive through its shared pointer.
  std::lock_guard<std::mutex> lock(modalitiesLock_);
  modalities_ = std::move(list);
}

std::shared_ptr<const std::vector<TWorklistBrokerRuleHandler::TModality>>
TWorklistBrokerRuleHandler::Modalities() const {
  std::lock_guard<std::mutex> lock(modalitiesLock_);
  return modalities_;
}

bool TWorklistBrokerRuleHandler::HasModality(const std::string& id) const {
  std::shared_ptr<const std::vector<TModality>> list = Modalities();
  return list && std::any_of(list->begin(), list->end(), [&](const TModality& m) { return m.ID == id; });
}

void TWorklistBrokerRuleHandler::Execute() {
  while (!Terminated()) {
    bool handled = false;
    try {
      handled = RunPass();
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log())
        log->Error("[WorklistBroker] TWorklistBrokerRuleHandler.Execute - " + name_ +
                   " - Exception while sending data. Message:" + e.what());
      // A failing database would otherwise be asked again at once, without
      // end.
      handled = false;
    }
    // A pass that handled rows is followed by another at once, to pick up what arrived meanwhile.
    // The handler pauses after an empty or failed pass, and a false answer from Sleep ends the
    // thread.
    if (!handled && !Sleep(idleWait_)) break;
  }
}

bool TWorklistBrokerRuleHandler::RunPass() {
  // One snapshot serves the whole pass, so a reload in the middle takes effect from the next pass.
  std::shared_ptr<const std::vector<TModality>> modalities = Modalities();
  if (!modalities || modalities->empty()) {
    if (TBufferedEventLog* log = Log()) log->Warning("[WorklistBroker] " + name_ + "No modality found!");
    return false;
  }
  std::vector<const TBaseDataset*> pending;
  // The pointers in pending refer into this list, so it has to live until the loop below is done,
  // although nothing else reads it.
  std::unique_ptr<TBaseDataList> rows = GetInputData(pending);
  const int count = static_cast<int>(pending.size());
  if (TBufferedEventLog* log = Log())
    log->DebugFmt("[WorklistBroker] %s - Found %d input dataset since last run.", name_.c_str(), count);
  bool handled = false;
  // Newest first: handled from the end, oldest first.
  for (auto it = pending.rbegin(); it != pending.rend() && !Terminated(); ++it) {
    handled = true;
    HandleRow(**it, *modalities);
  }
  return handled;
}

std::unique_ptr<TBaseDataList> TWorklistBrokerRuleHandler::GetInputData(
    std::vector<const TBaseDataset*>& pending) {
  // Reaches an hour behind the last handled row to catch late ones, but not behind the rule's own
  // last change. With a last date of 12:00 the window opens at 11:00; for a rule saved at 11:30 it
  // opens at 11:30.
  const double start = std::max(lastWorklistDate_ - kHour, appliedUpdate_);
  // Converts the settle time to days: 5 seconds are 5/86400, about 0.000058. Younger rows are left
  // for a later pass.
  const double end =
      platform::NowUtcDayCount() - std::chrono::duration<double>(inputSettle_).count() * kSecond;
  std::unique_ptr<TBaseDataList> rows =
      db_->OpenSQL("select * from worklistinputdata where (lastupdate >= cast('" + SqlTime(start) +
                       "' as timestamp)) and (lastupdate < cast('" + SqlTime(end) +
                       "' as timestamp)) and (datatype = 'dicom') order by lastupdate desc",
                   {}, kMaxRows);
  pending.clear();
  if (!rows || rows->GetCount() == 0) return rows;
  // Looks back an hour further than the input window, so that the status rows of the inputs read
  // again are found. A status row missed here would have its input handled twice.
  std::unique_ptr<TBaseDataList> statuses = db_->OpenSQL(
      "select worklistdataid from workliststatus where (worklistruleid = :0) and (lastupdate >= cast('" +
          SqlTime(lastWorklistDate_ - 2 * kHour) + "' as timestamp)) order by lastupdate desc",
      {ruleID_}, kMaxRows);
  std::unordered_set<std::string> handled;
  for (int i = 0; statuses && i < statuses->GetCount(); ++i)
    handled.insert(RowText(statuses->GetItem(i), "worklistdataid"));
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    if (handled.count(RowText(row, "id")) == 0) pending.push_back(&row);
  }
  return rows;
}

// An exception from the writer leaves before the status row is written and ends the pass, so the
// input row stays pending for a later one.
void TWorklistBrokerRuleHandler::HandleRow(const TBaseDataset& row,
                                           const std::vector<TModality>& modalities) {
  TWorklistRuleHandlerStatus status = wrsNoMatch;
  const std::string id = RowText(row, "id");
  // An unknown message type gives an empty optional, which equals none of the kinds below: such a
  // row neither deletes nor creates, but still gets its status.
  const std::optional<TOrderManagmentMessage> kind =
      OrderManagmentMessageFromText(RowText(row, "messagetype"));
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(row, "dicomdataset");
  // A row without a readable dataset goes on with an empty one, so it too ends with a status row
  // instead of coming back at each pass.
  if (!dataset) dataset = std::make_unique<TDicomDataset>();

  TWorklistDBWriter writer(db_);
  writer.SetLog(log_);
  const bool creates =
      kind == TOrderManagmentMessage::ommAdd || kind == TOrderManagmentMessage::ommAddOrUpdate;
  // Runs before the rule is tested and whatever the test says: an updated order that no longer
  // meets the rule must still lose its old entries. It also has to precede the creation below,
  // which writes the entries that replace them.
  if (kind == TOrderManagmentMessage::ommDelete || kind == TOrderManagmentMessage::ommAddOrUpdate)
    writer.DeleteOrder(*dataset, ruleID_);
  if (InputAppliesToRule(*dataset)) {
    // A row that meets the rule and asks for no entry has done its work.
    status = wrsSuccess;
    if (creates) {
      TCreateWorklistStatus result = cwsUnknown;
      for (const TModality& modality : modalities)
        result = writer.CreateWorklist(*dataset, modality.AETitle, modality.Modality, id, ruleID_);
      if (result == cwsSuccess) {
        status = wrsSuccess;
      } else if (result == cwsDuplicate) {
        status = wrsDuplicate;
      } else {
        status = wrsFailed;
        if (TBufferedEventLog* log = Log())
          log->Warning("[WorklistBroker] " + name_ + " - Failed to create worklist");
      }
    }
  }
  // Also written when the rule didn't match, which settles the row for this rule. An order tested
  // outside the rule's active hours is recorded as "n" and isn't tested again when the hours
  // begin.
  WriteStatus(status, id, RowTime(row, "lastupdate"));
}

void TWorklistBrokerRuleHandler::WriteStatus(TWorklistRuleHandlerStatus status, const std::string& inputID,
                                             double date) {
  std::unique_ptr<TRepDataset> row = db_->NewDataset("WORKLISTSTATUS");
  auto set = [&](std::string_view name, const std::string& value) {
    if (TRepDataItem* item = row->FindItem(name)) item->SetAsString(value);
  };
  set("worklistruleid", ruleID_);
  // This is the input row's own change time and not the current time, so the next window follows
  // the input and not the moment of handling.
  if (TRepDataItem* item = row->FindItem("lastworklistdate")) item->SetAsDateTime(date);
  set("worklistdataid", inputID);
  set("worklistdatastatus", std::string(WorklistRuleHandlerStatusLetter(status)));
  lastWorklistDate_ = date;
  if (!db_->InsertDataset("WORKLISTSTATUS", *row)) {
    if (TBufferedEventLog* log = Log()) log->Warning("[WorklistBroker] Failed to update worklist status.");
  }
}

// All conditions of the rule must hold, and the first that fails decides. A rule without text
// matches any order.
bool TWorklistBrokerRuleHandler::InputAppliesToRule(const TDicomDataset& dataset) {
  if (ruleText_.empty()) return true;
  if (!ruleValid_) return false;
  try {
    // Gives the first item of the scheduled step sequence, or nullptr when the sequence is absent,
    // empty or of another type. Further items play no part in the rule.
    auto stepItem = [&]() -> const TDicomDataset* {
      TDataElement* sequence = dataset.FindElement(tags::ScheduledProcedureStepSequence);
      if (sequence == nullptr || sequence->GetValueRep() != VR_SQ || sequence->GetValueCount() == 0)
        return nullptr;
      return &sequence->GetItem(0);
    };
    if (!rule_.AETitle().empty()) {
      const TDicomDataset* item = stepItem();
      // Without a step the title is empty and can't equal the rule's, which is set here. The
      // comparison is exact, including case.
      const std::string aeTitle = item ? FirstValue(*item, 0x00400001) : std::string();
      if (aeTitle != rule_.AETitle()) return false;
    }
    // Read once, so that the active time and the week day are judged at the same moment. For
    // 45000.75 the day is 45000 and the fraction 0.75, which is 18:00.
    const double now = LocalNow();
    const double day = std::floor(now);
    if (rule_.HasActiveTime() && !rule_.IsInActivityRange(now - day)) return false;
    if (!rule_.Weekdays().empty()) {
      // Day 0 (1899-12-30) was a Saturday, "7"; Sunday is "1".
      const long long days = static_cast<long long>(day);
      // Adding 7 keeps the remainder positive for days before day 0, and 6 moves Saturday to the
      // end. Day 45000 leaves remainder 4, then (4 + 13) % 7 + 1 = 4, a Wednesday.
      const std::string weekday = std::to_string(((days % 7) + 7 + 6) % 7 + 1);
      const auto& list = rule_.Weekdays();
      if (std::find(list.begin(), list.end(), weekday) == list.end()) return false;
    }
    for (int i = 0; i < rule_.GetDicomFieldCount(); ++i) {
      const std::uint32_t tag = TagTextToTag(rule_.GetDicomFieldTag(i));
      // The top level of the dataset is searched first and the step item only if the tag is absent
      // there. An element present at the top level but empty therefore hides one in the step.
      TDataElement* element = dataset.FindElement(tag);
      if (element == nullptr) {
        if (const TDicomDataset* item = stepItem()) element = item->FindElement(tag);
      }
      const std::string value = FirstValue(element);
      if (value.empty()) return false;
      const std::string wanted = rule_.GetDicomFieldValue(i);
      const int percent = rule_.GetDicomFieldPercent(i);
      // A negative percentage selects a search for the wanted text anywhere in the value, ignoring
      // case: "chest" is found in "CHEST PA". Otherwise the fuzzy score is scaled to percent, so
      // with 80 a score of 0.85 passes and 0.75 fails.
      if (percent < 0) {
        if (platform::UpperAscii(value).find(platform::UpperAscii(wanted)) == std::string::npos) return false;
      } else if (FuzzyMatchScore(wanted, value) * 100.0 < percent) {
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Error(std::string("[WorklistBroker] TWorklistBrokerRuleHandler.InputAppliesToRule - Exception "
                             "while sending data. "
                             "Message:") +
                 e.what());
    // The caller can't tell this from an ordinary mismatch, so the input row is recorded as "n".
    return false;
  }
}

// --- Broker --------------------------------------------------------------

TWorklistBroker::TWorklistBroker() : TWorkerThread("WorklistBroker", kStackSize) {}

// The broker's own thread ends first, so it can't start handlers while they are being stopped. All
// handlers are then told to end before the first is waited for, which lets them finish side by
// side. The list is used without lock_ here, so the notifier must be detached by then.
TWorklistBroker::~TWorklistBroker() {
  Terminate();
  WaitFor();
  for (auto& handler : handlers_) handler->Terminate();
  for (auto& handler : handlers_) handler->WaitFor();
  handlers_.clear();
}

TBufferedEventLog* TWorklistBroker::Log() const { return services::detail::ResolveLog(log_, db_); }

// The idle pause is handed over when a handler is created, so handlers already running keep
// theirs.
void TWorklistBroker::SetWaits(std::chrono::milliseconds poll, std::chrono::milliseconds handlerIdle) {
  pollWait_ = poll;
  handlerIdle_ = handlerIdle;
}

std::pair<int, double> TWorklistBroker::RulesMark() {
  std::unique_ptr<TBaseDataList> rows = db_->SelectWhere("WORKLISTRULE", {}, {}, 1, "lastupdate desc");
  // An empty table gives the same mark as a fresh broker holds, so nothing is synchronised until a
  // first rule appears. When the last rule goes, the mark returns to this value and the handlers
  // are cleared.
  if (!rows || rows->GetCount() == 0) return {0, 0.0};
  std::unique_ptr<TBaseDataList> count = db_->OpenSQL("select count(*) from WORKLISTRULE", {}, 1);
  const int rules =
      count && count->GetCount() > 0 ? static_cast<int>(count->GetItem(0).GetItem(0).GetAsInteger()) : -1;
  return {rules, RowTime(rows->GetItem(0), "lastupdate")};
}

void TWorklistBroker::Execute() {
  while (!Terminated()) {
    try {
      // Taken before the synchronisation, so a rule changed while that runs gives a different mark
      // at the next poll and isn't overlooked.
      const std::pair<int, double> mark = RulesMark();
      if (mark != rulesMark_) {
        SyncRules();
        // Kept only after a complete synchronisation, so a failed one is
        // tried again at the next cycle.
        rulesMark_ = mark;
      }
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log())
        log->Error(std::string("[WorklistBroker] Exception while synchronising rules. Message: ") + e.what());
    }
    if (!Sleep(pollWait_)) break;
  }
}

// The caller must hold lock_. It waits until the handler has finished its current row; since
// handlers don't take lock_, that wait can't block on itself. The handler is freed by the erase,
// so no reference to it may be used afterwards.
void TWorklistBroker::RemoveHandler(std::size_t index, std::string_view message) {
  TWorklistBrokerRuleHandler& handler = *handlers_[index];
  TBufferedEventLog* log = Log();
  if (log) log->Debug(std::string(message) + handler.Name());
  handler.Terminate();
  handler.WaitFor();
  handlers_.erase(handlers_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Works in two steps under lock_: first stop what no longer fits, then start what is missing. A
// rule that was edited passes through both, because a handler can't take settings twice.
void TWorklistBroker::SyncRules() {
  std::lock_guard<std::mutex> lock(lock_);
  std::unique_ptr<TBaseDataList> rows = db_->SelectTable("WorklistRule", kMaxRows);
  const int count = rows ? rows->GetCount() : 0;
  TBufferedEventLog* log = Log();
  for (std::size_t i = 0; i < handlers_.size();) {
    const TWorklistBrokerRuleHandler& handler = *handlers_[i];
    bool stays = false;
    for (int r = 0; r < count && !stays; ++r) {
      const TBaseDataset& row = rows->GetItem(r);
      // The times are compared exactly, which works because both were read from the same column by
      // the same function. Any edit that moves the time replaces the handler.
      stays = RowText(row, "id") == handler.RuleID() &&
              RowTime(row, "lastupdate") == handler.AppliedUpdate() && RowText(row, "status") == "t";
    }
    if (stays) {
      ++i;
      continue;
    }
    // The index isn't advanced, as the erase moves the next handler into this place.
    RemoveHandler(i, "[WorklistBroker] Removing worklist job: ");
    if (log) log->Debug("[WorklistBroker] Active worklist jobs count: " + std::to_string(handlers_.size()));
  }
  for (int r = 0; r < count; ++r) {
    const TBaseDataset& row = rows->GetItem(r);
    if (RowText(row, "status") != "t") continue;
    const std::string id = RowText(row, "id");
    // Skips rules whose handler survived the first step, so a rule never gets two threads.
    if (std::any_of(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h->RuleID() == id; }))
      continue;
    auto handler = std::make_unique<TWorklistBrokerRuleHandler>();
    handler->SetDB(db_);
    handler->SetLog(log_);
    handler->SetIdleWait(handlerIdle_);
    handler->SetInputSettle(inputSettle_);
    handler->SetClock(clock_);
    // Needs the database and log set above and may raise; the handler is then freed without having
    // joined the list. The thread is resumed only after this, because it reads the settings
    // without a lock.
    handler->ApplySettings(row);
    handler->Resume();
    handlers_.push_back(std::move(handler));
    if (log) {
      // Reads the name from the list, since the local pointer was emptied by the move.
      log->Debug("[WorklistBroker] Added worklist job: " + handlers_.back()->Name());
      log->Debug("[WorklistBroker] Active worklist jobs count: " + std::to_string(handlers_.size()));
    }
  }
}

void TWorklistBroker::ObservedChanged(const void* /*sender*/, TObservedOperation operation,
                                      const void* data) {
  // Custom notifications must carry a TEventRecord: the cast below can't check it.
  if (operation != ooCustom || data == nullptr) return;
  const auto& record = *static_cast<const TEventRecord*>(data);
  try {
    DataChanged(record.TableName, record.RowID, record.ChangeKind);
  } catch (const std::exception& e) {
    // Runs on the writer's thread, whose own work has succeeded.
    if (TBufferedEventLog* log = Log())
      log->Error(std::string("[WorklistBroker] Exception while synchronising rules. Message: ") + e.what());
  }
}

void TWorklistBroker::DataChanged(const std::string& table, const std::string& id, int kind) {
  const std::string name = LowerAscii(table);
  if (name == "worklistrule") {
    {
      // The lock ends with this block because SyncRules takes it again and the mutex isn't
      // recursive. Removing a handler holds up the calling thread until that handler has ended.
      std::lock_guard<std::mutex> lock(lock_);
      auto it =
          std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h->RuleID() == id; });
      if (it != handlers_.end()) {
        RemoveHandler(static_cast<std::size_t>(it - handlers_.begin()),
                      "[WorklistBroker] Removing worklsit handler: ");
        if (TBufferedEventLog* log = Log())
          log->Debug("[WorklistBroker] Active route count: " + std::to_string(handlers_.size()));
      }
    }
    // A delete is announced while the row still exists: a synchronisation
    // now would start a handler for the rule being deleted.
    if (kind == 2) return;
    SyncRules();
  } else if (name == "users") {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& handler : handlers_) {
      // LoadModalities takes the handler's own lock while lock_ is held. Code that needs both
      // locks must keep to this order.
      if (handler->HasModality(id)) handler->LoadModalities();
    }
  } else if (name == "usergroups") {
    // The members are read before lock_ is taken, so this query doesn't hold up the other users of
    // the handler list.
    std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
        "select u.id from users u left join relusersgroups rug on (rug.userid = u.id) where rug.groupid = :0",
        {id}, kMaxRows);
    std::vector<std::string> ids;
    for (int i = 0; rows && i < rows->GetCount(); ++i) ids.push_back(RowText(rows->GetItem(i), "id"));
    std::lock_guard<std::mutex> lock(lock_);
    for (auto& handler : handlers_) {
      std::shared_ptr<const std::vector<TWorklistBrokerRuleHandler::TModality>> list = handler->Modalities();
      const std::size_t held = list ? list->size() : 0;
      const bool member =
          std::any_of(ids.begin(), ids.end(), [&](const std::string& m) { return handler->HasModality(m); });
      // Handlers don't tell which group they serve, so the lists are compared. A group that shrank
      // from 3 members to 2 differs in size from the 3 held; one with the same size is recognised
      // by a shared member. A reload too many only reads the same rows again.
      if (held != ids.size() || member) handler->LoadModalities();
    }
  }
}

int TWorklistBroker::HandlerCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return static_cast<int>(handlers_.size());
}

// Returns copies, as a handler and its id may be gone as soon as the lock is released.
std::vector<std::string> TWorklistBroker::HandlerRuleIDs() const {
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::string> ids;
  for (const auto& handler : handlers_) ids.push_back(handler->RuleID());
  return ids;
}

std::shared_ptr<const std::vector<TWorklistBrokerRuleHandler::TModality>> TWorklistBroker::HandlerModalities(
    const std::string& ruleID) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const auto& handler : handlers_) {
    // The returned list stays valid after the handler is removed, but doesn't show later reloads.
    if (handler->RuleID() == ruleID) return handler->Modalities();
  }
  return nullptr;
}
