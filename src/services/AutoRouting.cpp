/*
 * Sends stored DICOM series on to configured receivers, with one worker thread for each running
 * route. The control thread polls the newest change time in the routing table and also hears row
 * changes from the notifier; both paths stop and start jobs under lock_. A job reads a time window
 * of series, drops those that already have a routingstatus row, and tests the rest against its
 * rule, oldest first, sending the matches. The status rows let a new job carry on where the last
 * one stopped. A job needs SetDB before ApplySettings, and both before Resume.
 */
#include "services/AutoRouting.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "services/detail/ServiceLog.h"
#include "session/SessionInfo.h"

namespace {

constexpr double kOneDay = 1.0;
constexpr double kWindowDays = 31.0;
// One day less than the window, so that the window read after a skip overlaps the skipped one by a
// day.
constexpr double kSkipDays = 30.0;
constexpr int kMaxRouteRows = 10000;
constexpr int kMaxStatusRows = 480000;

// A missing column, a null and an empty text all come back as an empty string, so callers cannot
// tell them apart.
std::string Text(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// The value of a date-time column, or `fallback` when it is missing or null.
double Time(const TBaseDataset& row, std::string_view column, double fallback = 0.0) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet() ? item->GetAsDateTime() : fallback;
}

// Needed where a null must not be mistaken for a real time, since Time returns its fallback for
// both a null and a missing column.
bool HasTime(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item != nullptr && item->IsSet();
}

// A duration as a fraction of a day, the unit of the database's times.
double Days(std::chrono::milliseconds duration) { return static_cast<double>(duration.count()) / 86400000.0; }

// To the tick: a bound cut to the second would take in series stored up to a
// second before the route was made.
std::string SqlTime(double value) { return platform::DayCountTimestampTextToTick(value); }

using platform::LowerAscii;

}  // namespace

// The letters are stored in routingstatus.lastseriesstatus, so changing one also changes the
// meaning of rows already written.
const char* RoutingJobStatusLetter(TRoutingJobStatus status) {
  switch (status) {
    case rjsSuccess:
      return "s";
    case rjsRetry:
      return "r";
    case rjsFailed:
      return "f";
    case rjsNoMatch:
      return "n";
    case rjsDuplicate:
      return "d";
  }
  // Reached only by a value outside the enumeration, which counts as failed.
  return "f";
}

// ------------------------------------------------------------------- job

TAutoRoutingJob::TAutoRoutingJob(TAutoRoutingEnvironment environment)
    : TWorkerThread("AutoRoutingJob", kStackSize), env_(std::move(environment)), sendList_(env_.LocalNow) {}

// The thread must have ended before the members go, because Execute uses them; the base class
// destructor would run too late for that.
TAutoRoutingJob::~TAutoRoutingJob() {
  Terminate();
  WaitFor();
}

TBufferedEventLog* TAutoRoutingJob::Log() const { return services::detail::ResolveLog(env_.Log, db_); }

// Database times are compared with this UTC clock, while LocalNow serves the activity hours of a
// rule. A clock set in the environment replaces the system's.
double TAutoRoutingJob::UtcNow() const { return env_.UtcNow ? env_.UtcNow() : platform::NowUtcDayCount(); }

double TAutoRoutingJob::LocalNow() const {
  return env_.LocalNow ? env_.LocalNow() : platform::NowLocalDayCount();
}

// Returns false once the job is told to stop, and callers then leave their loop. A pause of 2500
// ms sleeps 1000, 1000 and 500 ms; a zero or negative time only reports whether the job may go on.
bool TAutoRoutingJob::Pause(std::chrono::milliseconds time) {
  // Steps of at most a second, so that a stop is seen within one.
  while (time.count() > 0) {
    const std::chrono::milliseconds step = std::min(time, std::chrono::milliseconds(1000));
    if (!Sleep(step)) return false;
    time -= step;
  }
  return !Terminated();
}

// Runs once for each job, before its thread is resumed, so the fields are written without a lock.
// It queries the database itself and therefore needs db_ set. A changed route gets a new job
// instead of a second call.
void TAutoRoutingJob::ApplySettings(const TBaseDataset& route) {
  if (!routeId_.empty()) throw Exception("Settings already applied.");
  routeId_ = Text(route, "id");
  routeChange_ = Time(route, "lastupdate");
  name_ = Text(route, "name");
  status_ = Text(route, "status");
  receiverId_ = Text(route, "receiver");
  const TRepDataItem* retry = route.FindItem("retryminutes");
  retryMinutes_ = retry != nullptr && retry->IsSet() ? static_cast<int>(retry->GetAsInteger()) : 0;
  enhanced_ = Text(route, "enhanced");
  fromBegin_ = Text(route, "frombegin") == "t";
  storeCommit_ = route.FindItem("storecommit") != nullptr && Text(route, "storecommit") == "t";
  ruleText_ = Text(route, "rule");

  std::unique_ptr<TBaseDataList> newest =
      db_->SelectWhere("routingstatus", {"routeid"}, {routeId_}, 1, "lastupdate desc");
  // Without a status row, a "frombegin" route starts at the oldest stored series and other routes
  // start now. The date of the last handled series, when there is one, overrides both, so a
  // restarted route does not begin again.
  lastSend_ = fromBegin_ ? FindOldestSeriesDate() : UtcNow();
  if (newest->GetCount() > 0 && HasTime(newest->GetItem(0), "lastseriesdate")) {
    lastSend_ = Time(newest->GetItem(0), "lastseriesdate");
  }

  ReadReceiver();

  if (!ruleText_.empty()) {
    ruleValid_ = rule_.DecodeRule(ruleText_);
    if (!ruleValid_) {
      if (TBufferedEventLog* log = Log()) {
        log->Warning("[AutoRouting] " + name_ +
                     " - The rule does not decode; no series matches it. Rule: " + ruleText_);
      }
    }
    // Whole-day routing reads again from one day before the last handled series. Series handled in
    // that day are dropped by their status rows in GetNextSeries.
    if (rule_.GetRouteWholeDay()) windowLength_ = kOneDay;
  }
  AnalyseRule();
  // SyncRoutes compares this time with the route's row; a difference makes it replace the job.
  appliedChange_ = routeChange_;
}

// Without a user row receiver_ keeps its empty ID, and RunPass then does nothing. The receiver is
// read only once, so a later change to the user takes effect through HandleDataChange, which
// replaces the job.
void TAutoRoutingJob::ReadReceiver() {
  std::unique_ptr<TRepDataset> user =
      receiverId_.empty() ? nullptr : db_->SelectFirst("users", {"id"}, {receiverId_});
  if (!user) {
    if (TBufferedEventLog* log = Log()) log->Warning("[AutoRouting] Unable to find receiver!");
    return;
  }
  receiver_.ReadUserRow(*user);
  receiver_.PacsFullReadRight = HasPacsFullReadRight(receiver_.ID);
  // The node's settings come through its session, as for its own
  // associations; without a session cache (tests) there is no preference.
  try {
    TNewSessionCache& cache = GlobalSessionCache();
    if (TSessionInfo* session = cache.GetSessionForUser(receiver_.ID, receiver_.IPAddress, *db_)) {
      receiver_.PreferedTransferSyntax =
          std::string(platform::Trim(session->Settings.GetValue("extuser.prefsendtransfersyntax")));
      cache.ReleaseSession(session, *db_);
    }
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Debug("[AutoRouting] " + name_ + " - No receiver settings. Message: " + e.what());
    }
  }
}

bool TAutoRoutingJob::HasPacsFullReadRight(const std::string& userId) {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL(
      "SELECT r.name FROM RIGHTS r left join RELROLESRIGHTS rrr on (r.id = rrr.RIGHTID) left join "
      "USERS u on (u.ROLEID = rrr.ROLEID) where u.id = :0 and r.name = 'pacs_fullread'",
      {userId}, TDBInterface::kMaxRows);
  return rows->GetCount() > 0;
}

// Gives the starting point of a "frombegin" route, or 0.0 when there are no series. The upper
// bound is now rounded up to a whole window: day 45000 gives 1452 windows of 31 days, so day
// 45012.
double TAutoRoutingJob::FindOldestSeriesDate() {
  // The oldest row of the 31-day windows from 1899-12-30 whose start lies
  // before now, asked in one query rather than one per window.
  const double now = UtcNow();
  if (now <= 0.0) return 0.0;
  const double end = std::ceil(now / kWindowDays) * kWindowDays;
  std::unique_ptr<TBaseDataList> rows =
      db_->OpenSQL("select first 1 lastupdate from dicomseries where (lastupdate >= cast('" + SqlTime(0.0) +
                       "' as timestamp)) and (lastupdate < cast('" + SqlTime(end) +
                       "' as timestamp)) order by lastupdate asc",
                   {}, 1);
  return rows->GetCount() > 0 ? Time(rows->GetItem(0), "lastupdate") : 0.0;
}

// Reads one window, newest series first, and sets caughtUp to false when the window ends 31 days
// after its start instead of near the present. For a "frombegin" route with now at 100, lastSend_
// at 40 and a window length of 1, it reads from 39 to 70. If nothing is left there, lastSend_
// becomes 70 and the next pass starts at 69.
std::unique_ptr<TBaseDataList> TAutoRoutingJob::GetNextSeries(bool& caughtUp) {
  const double now = UtcNow();
  double from = lastSend_ - windowLength_;
  // Unless the route starts from the beginning, series stored before its last change are left out.
  // With the change at 100.2, lastSend_ at 100.5 and a window length of 1, reading starts at 100.2
  // and not at 99.5.
  if (from < routeChange_ && !fromBegin_) from = routeChange_;
  double to = 0.0;
  if (now - from >= kWindowDays) {
    to = from + kWindowDays;
    caughtUp = false;
  } else {
    // Series still receiving instances wait for the next pass.
    to = now - Days(env_.SettleTime);
    caughtUp = true;
  }
  std::unique_ptr<TBaseDataList> rows =
      db_->OpenSQL("select * from dicomseries where (lastupdate >= cast('" + SqlTime(from) +
                       "' as timestamp)) and (lastupdate < cast('" + SqlTime(to) +
                       "' as timestamp)) order by lastupdate desc",
                   {}, INT_MAX);
  if (rows->GetCount() > 0) {
    // The last row is the oldest candidate, as the order is descending. Status rows from more than
    // a day before it are not read: for an oldest series at 100.5 the query starts at 99.5.
    const double horizon = Time(rows->GetItem(rows->GetCount() - 1), "lastupdate") - kOneDay;
    std::unique_ptr<TBaseDataList> statuses = db_->OpenSQL(
        "select lastseriesuid from routingstatus where (ROUTEID = :0) and (lastupdate >= cast('" +
            SqlTime(horizon) + "' as timestamp)) order by lastupdate desc",
        {routeId_}, kMaxStatusRows);
    std::unordered_set<std::string> handled;
    handled.reserve(static_cast<std::size_t>(statuses->GetCount()));
    for (int i = 0; i < statuses->GetCount(); ++i)
      handled.insert(Text(statuses->GetItem(i), "lastseriesuid"));
    if (!handled.empty()) {
      // Collected first and removed afterwards, because removing a row inside the index loop would
      // shift the rows still to be looked at.
      std::vector<TBaseDataset*> done;
      for (int i = 0; i < rows->GetCount(); ++i) {
        if (handled.count(Text(rows->GetItem(i), "dcm20000e")) > 0) done.push_back(&rows->GetItem(i));
      }
      for (TBaseDataset* row : done) rows->Remove(row);
    }
  }
  // A job far behind skips empty stretches of the archive.
  if (rows->GetCount() == 0 && now - from > kWindowDays) lastSend_ += kSkipDays;
  return rows;
}

// Records the outcome of one series. The row keeps the series out of later passes, whatever the
// outcome was, and its lastseriesdate is where a new job for the route resumes.
void TAutoRoutingJob::UpdateRoutingStatus(TRoutingJobStatus outcome, const std::string& seriesUid,
                                          double seriesDate, int instanceCount) {
  std::unique_ptr<TRepDataset> row = db_->NewDataset("routingstatus");
  row->FindItem("routeid")->SetAsString(routeId_);
  row->FindItem("lastseriesdate")->SetAsDateTime(seriesDate);
  row->FindItem("lastseriesuid")->SetAsString(seriesUid);
  row->FindItem("lastseriesstatus")->SetAsString(RoutingJobStatusLetter(outcome));
  row->FindItem("instancecount")->SetAsInteger(instanceCount);
  // Moves the start of the next window. RunPass works from the oldest series to the newest, so
  // within a pass this does not step back.
  lastSend_ = seriesDate;
  if (!db_->InsertDataset("routingstatus", *row)) {
    if (TBufferedEventLog* log = Log()) log->Warning("[AutoRouting] Failed to update routing status.");
  }
}

void TAutoRoutingJob::ReportRetryFailure(const std::string& what, TSendStatus status) {
  if (TBufferedEventLog* log = Log()) {
    log->Error("[AutoRouting] " + name_ + " - " + what +
               " Send status: " + std::string(SendStatusName(status)) + ".");
  }
}

// A sender set in the environment takes the place of the real transfer. Either one reports the
// number of instances through count, which ends up in the status row.
TSendStatus TAutoRoutingJob::Send(const std::string& seriesUid, const std::string& serverPatId, int& count) {
  if (env_.Sender) return env_.Sender(*this, seriesUid, serverPatId, count);
  return SendSeries(seriesUid, serverPatId, count);
}

// Takes one series to a final outcome and records it. Only a failed connection is retried; every
// other send status ends the loop. The retry setting is 0 for no retry, a positive number for that
// many minutes, -1 for retrying without end, and -2 for the same with one error logged after ten
// minutes.
void TAutoRoutingJob::HandleCandidate(const TBaseDataset& series, int position, int count) {
  TBufferedEventLog* log = Log();
  TRoutingJobStatus outcome = rjsNoMatch;
  int instances = 0;
  const std::string uid = Text(series, "dcm20000e");
  const std::string description = Text(series, "dcm08103e");
  std::unique_ptr<TRepDataset> study = db_->SelectFirst("study", {"dcm20000d"}, {Text(series, "dcm20000d")});
  if (!study) {
    // Failing the pass would find the same series again at once.
    if (log) log->Warning("[AutoRouting] " + name_ + " - Study not found for series " + uid + ".");
    UpdateRoutingStatus(rjsFailed, uid, Time(series, "lastupdate"), 0);
    return;
  }
  const std::string serverPatId = Text(*study, "serverpatid");
  // A series the rule does not take keeps the outcome rjsNoMatch and still gets a status row, so
  // it is not tested again in each pass.
  if (SeriesAppliesToRule(series, *study)) {
    const double start = UtcNow();
    double deadline = start;
    const double minute = Days(env_.RetryMinute);
    if (retryMinutes_ > 0) {
      // With a setting of 5, the deadline is five retry minutes plus the grace time after the
      // first attempt. For -2 the deadline only decides when the error is reported and does not
      // end the retries.
      deadline = start + Days(env_.RetryGrace) + retryMinutes_ * minute;
    } else if (retryMinutes_ == -2) {
      deadline = start + Days(env_.RetryGrace) + 10 * minute;
    }
    bool reported = false;
    while (true) {
      if (log) {
        log->DebugFmt("[AutoRouting] %s - Trying to send series %d of %d. Description: %s, UID: %s.",
                      name_.c_str(), position, count, description.c_str(), uid.c_str());
      }
      // A job stopped while it retries writes no status row: its next job
      // finds the series again.
      if (Terminated()) return;
      // Reset for each attempt, so that the status row carries the count of the last one alone.
      instances = 0;
      const TSendStatus status = Send(uid, serverPatId, instances);
      if (log)
        log->Debug("[AutoRouting] " + name_ + " - Send status is: " + std::string(SendStatusName(status)));
      // A send cut by a stop writes no status row either: the series was not
      // sent whole, and the next job sends it again.
      if (Terminated() && status != ssSuccess && status != ssDuplicate) return;
      if (status == ssFailedConnect) {
        if (retryMinutes_ == 0) {
          outcome = rjsFailed;
          if (log) log->Warning("[AutoRouting] " + name_ + " - Failed to connect - no retry!");
          break;
        }
        if (retryMinutes_ == -1) {
          if (log) log->Info("[AutoRouting] " + name_ + " - Failed to connect - retrying.");
        } else if (retryMinutes_ == -2) {
          // The flag limits the report to one for each series, however long the receiver stays
          // unreachable.
          if (!reported && UtcNow() > deadline) {
            ReportRetryFailure("Retrying for more than 10 minutes.", status);
            reported = true;
          }
        } else if (UtcNow() >= deadline) {
          outcome = rjsFailed;
          if (log) log->Warning("[AutoRouting] " + name_ + " - Failed to connect - retrying timed out.");
          break;
        }
      } else {
        if (status == ssSuccess) {
          outcome = rjsSuccess;
        } else if (status == ssDuplicate) {
          outcome = rjsDuplicate;
        } else {
          outcome = rjsFailed;
          if (log) log->Warning("[AutoRouting] " + name_ + " - Failed to send series");
          if (retryMinutes_ == -2) ReportRetryFailure("Failed to send series.", status);
        }
        // Duplicates are added as well as successful sends; failed series are not.
        if (outcome != rjsFailed) sendList_.Add(uid);
        // Runs after every send that got past connecting, including a failed one, but not when the
        // connection itself failed.
        if (!enhanced_.empty()) SendEnhanced(uid, serverPatId);
        break;
      }
      // A stop during the pause leaves without a status row, so the next job takes up the series
      // again.
      if (!Pause(env_.RetryPause)) return;
    }
  }
  UpdateRoutingStatus(outcome, uid, Time(series, "lastupdate"), instances);
}

// Handles one window and returns whether it held any series to work on. Outside the rule's active
// hours, or without a receiver, it returns false with caughtUp true, which makes Execute pause.
bool TAutoRoutingJob::RunPass(bool& caughtUp) {
  caughtUp = true;
  const double localNow = LocalNow();
  // The fraction of the day count is the time of day: 45000.75 gives 0.75, which is 18:00 local
  // time.
  const bool active = !rule_.HasActiveTime() || rule_.IsInActivityRange(localNow - std::floor(localNow));
  if (receiver_.ID.empty() || !active) return false;
  std::unique_ptr<TBaseDataList> rows = GetNextSeries(caughtUp);
  const int count = rows->GetCount();
  if (TBufferedEventLog* log = Log()) {
    log->DebugFmt("[AutoRouting] %s - Found %d series since last send to receiver %s.", name_.c_str(), count,
                  receiver_.ID.c_str());
  }
  bool handled = false;
  // Rows come newest first, so counting down handles the oldest first. lastSend_ then never passes
  // a series of this window that is still waiting, even if a stop ends the loop early.
  for (int i = count - 1; i >= 0 && !Terminated(); --i) {
    handled = true;
    HandleCandidate(rows->GetItem(i), i + 1, count);
  }
  return handled;
}

void TAutoRoutingJob::Execute() {
  while (!Terminated()) {
    bool caughtUp = true;
    bool handled = false;
    try {
      handled = RunPass(caughtUp);
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log()) {
        log->Error("[AutoRouting] TAutoRoutingJob.Execute - " + name_ +
                   " - Exception while sending data. Message:" + e.what());
      }
      // A database that is away would otherwise be asked in a tight loop.
      if (!Pause(std::chrono::milliseconds(1000))) break;
      continue;
    }
    // Only a job that is behind works on without pauses.
    if (!handled && caughtUp && !Pause(env_.IdlePause)) break;
  }
}

TAccessLog& TAutoRoutingJob::AccessLog() const {
  return env_.AccessLog ? *env_.AccessLog : GlobalAccessLog();
}

// --------------------------------------------------------------- control

TAutoRoutingControl::TAutoRoutingControl(TAutoRoutingEnvironment environment)
    : TWorkerThread("AutoRouting", kStackSize), env_(std::move(environment)) {}

// The control's own thread ends first, so that it no longer changes jobs_ while the jobs are being
// stopped.
TAutoRoutingControl::~TAutoRoutingControl() {
  Terminate();
  WaitFor();
  // Ask every job first so that they end together, then wait for each.
  for (auto& job : jobs_) job->Terminate();
  jobs_.clear();
}

TBufferedEventLog* TAutoRoutingControl::Log() const { return services::detail::ResolveLog(env_.Log, db_); }

// An empty table or a null time returns the known value, which Execute takes as no change.
double TAutoRoutingControl::GetNewestRouteUpdate() {
  std::unique_ptr<TBaseDataList> rows = db_->SelectWhere("routing", {}, {}, 1, "lastupdate desc");
  if (rows->GetCount() == 0) return newestRouteChange_;
  return Time(rows->GetItem(0), "lastupdate", newestRouteChange_);
}

void TAutoRoutingControl::Execute() {
  while (!Terminated()) {
    try {
      const double newest = GetNewestRouteUpdate();
      // Tests for any difference, not just a later time, so deleting the newest route is noticed
      // too. Deleting an older one leaves this value as it was and is seen through the notifier
      // instead.
      if (newest != newestRouteChange_) {
        newestRouteChange_ = newest;
        SyncRoutes();
      }
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log()) {
        log->Error(std::string("[AutoRouting] Exception while reading the routes. Message: ") + e.what());
      }
    }
    if (!Sleep(env_.ControlPoll)) break;
  }
}

// The caller holds lock_. The wait lasts until the job's thread has left Execute, so a send in
// progress can hold up other users of the lock. The job reference is invalid after the erase,
// which is why the name is logged before it.
void TAutoRoutingControl::RemoveJob(std::size_t index) {
  TBufferedEventLog* log = Log();
  TAutoRoutingJob& job = *jobs_[index];
  if (log) log->Debug("[AutoRouting] Removing route: " + job.Name());
  job.Terminate();
  job.WaitFor();
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (log) log->Debug("[AutoRouting] Active route count: " + std::to_string(jobs_.size()));
}

// Brings the jobs in line with the table in two steps: first it removes jobs whose route is gone,
// changed or inactive, then it starts one for each active route without a job. A route applied at
// 100.0 whose row now says 100.5 loses its job in the first step and gets a new one in the second.
void TAutoRoutingControl::SyncRoutes() {
  std::scoped_lock guard(lock_);
  std::unique_ptr<TBaseDataList> routes = db_->SelectWhere("routing", {}, {}, kMaxRouteRows);
  // The index moves on only when the job stays, since a removal brings the next job to the same
  // place.
  for (std::size_t i = 0; i < jobs_.size();) {
    const TAutoRoutingJob& job = *jobs_[i];
    bool stays = false;
    for (int r = 0; r < routes->GetCount() && !stays; ++r) {
      const TBaseDataset& row = routes->GetItem(r);
      stays = Text(row, "id") == job.RouteID() && Time(row, "lastupdate") == job.AppliedChange() &&
              Text(row, "status") == "t";
    }
    if (stays) {
      ++i;
    } else {
      RemoveJob(i);
    }
  }
  for (int r = 0; r < routes->GetCount(); ++r) {
    const TBaseDataset& row = routes->GetItem(r);
    if (Text(row, "status") != "t") continue;
    const std::string id = Text(row, "id");
    const bool running =
        std::any_of(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->RouteID() == id; });
    if (running) continue;
    auto job = std::make_unique<TAutoRoutingJob>(env_);
    job->SetDB(db_);
    job->ApplySettings(row);
    job->SetAETitle(aeTitle_);
    job->SetStorage(storage_);
    // Comes after all the setters, so that the thread starts with its settings complete.
    job->Resume();
    jobs_.push_back(std::move(job));
    if (TBufferedEventLog* log = Log()) {
      log->Debug("[AutoRouting] Added route: " + jobs_.back()->Name());
      log->Debug("[AutoRouting] Active route count: " + std::to_string(jobs_.size()));
    }
  }
}

// Called by the notifier with its row changes. The data is read as a TEventRecord only for
// ooCustom, and exceptions are logged here so that they do not reach the notifier.
void TAutoRoutingControl::ObservedChanged(const void* /*sender*/, TObservedOperation operation,
                                          const void* data) {
  if (operation != ooCustom || data == nullptr) return;
  const auto& record = *static_cast<const TEventRecord*>(data);
  try {
    HandleDataChange(record.TableName, record.RowID, record.ChangeKind);
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log()) {
      log->Error(std::string("[AutoRouting] Exception while handling a data change. Message: ") + e.what());
    }
  }
}

// For the routing table the id names a route, for users a receiver; other tables are ignored.
// Matching jobs are removed even when the route's own row is unchanged, because SyncRoutes
// compares only that row and would keep them.
void TAutoRoutingControl::HandleDataChange(const std::string& table, const std::string& id, int kind) {
  const std::string name = LowerAscii(table);
  const bool route = name == "routing";
  if (!route && name != "users") return;
  bool removed = false;
  {
    // Looked up under the lock: SyncRoutes may change the list meanwhile.
    std::scoped_lock guard(lock_);
    // Every route to a changed receiver restarts: a job keeps the
    // receiver's address from its start.
    for (std::size_t i = 0; i < jobs_.size();) {
      if ((route ? jobs_[i]->RouteID() : jobs_[i]->ReceiverID()) == id) {
        RemoveJob(i);
        removed = true;
      } else {
        ++i;
      }
    }
  }
  // A deleted row needs no new job. For other changes SyncRoutes starts the replacements, and it
  // takes lock_ itself, so the block above has released it by then.
  if (removed && kind == dckDelete) return;
  SyncRoutes();
}

std::size_t TAutoRoutingControl::JobCount() const {
  std::scoped_lock guard(lock_);
  return jobs_.size();
}

std::vector<std::string> TAutoRoutingControl::RouteIDs() const {
  std::scoped_lock guard(lock_);
  std::vector<std::string> ids;
  for (const auto& job : jobs_) ids.push_back(job->RouteID());
  return ids;
}

// The control keeps ownership. The pointer is valid only until the job is removed, which a route
// or receiver change can cause once the lock is released.
TAutoRoutingJob* TAutoRoutingControl::FindJob(const std::string& routeId) const {
  std::scoped_lock guard(lock_);
  for (const auto& job : jobs_) {
    if (job->RouteID() == routeId) return job.get();
  }
  return nullptr;
}
