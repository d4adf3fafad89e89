/*
 * Deletes studies older than a chosen day in a background job and serves the admin pages that ask
 * for the day, have it confirmed and report progress. The ask page checks the date and builds the
 * link to confirm; that link leads back to the main page, which creates the job, gives it its
 * settings and registers it under one fixed name before starting it. Page and job then meet
 * through that registration: the job sets its status after each day walked and the page reads it
 * on a later call. A study goes in a fixed order: hold, record, series, study row, end of record.
 */
#include "web/tools/RemoveOldDataHtmlObject.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <memory>
#include <utility>

#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "host/Log.h"
#include "platform/SqlDateTime.h"
#include "services/SeriesRemoval.h"
#include "services/detail/ServiceLog.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "store/StorageControler.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

using archive::detail::RowText;
using webtools::detail::Format;

namespace {

constexpr const char* kLogTag = "[RemoveOldData] ";

// A local day count as a point of the system clock.
std::chrono::system_clock::time_point LocalToSystem(double dayCount) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(dayCount, days, ticks);
  int year = 0;
  int month = 0;
  int day = 0;
  platform::DaysToCivil(days, year, month, day);
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  // Ticks are ten-thousandths of a second: a day count ending in .5 gives 432000000 ticks, so
  // 43200 seconds and 12:00:00. Anything below a second is dropped.
  const std::int64_t seconds = ticks / 10000;
  local.tm_hour = static_cast<int>(seconds / 3600);
  local.tm_min = static_cast<int>(seconds / 60 % 60);
  local.tm_sec = static_cast<int>(seconds % 60);
  // With -1 mktime works out itself whether summer time applied on that day; a fixed 0 would shift
  // summer times by an hour.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// A whole decimal number, or false.
bool ParseInt(const std::string& text, std::int32_t& value) {
  // At most ten characters, sign included, so n cannot overflow and the range check below sees the
  // true number: 9999999999 passes the loop and is refused there. On false, value keeps what the
  // caller put in.
  if (text.empty() || text.size() > 10) return false;
  std::size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (at == text.size()) return false;
  long long n = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    n = n * 10 + (text[at] - '0');
  }
  if (text[0] == '-') n = -n;
  if (n < INT32_MIN || n > INT32_MAX) return false;
  value = static_cast<std::int32_t>(n);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRemoveOldDataThread

TRemoveOldDataThread::TRemoveOldDataThread(std::string name) : TMaintenanceThread(std::move(name)) {}

void TRemoveOldDataThread::Execute() {
  try {
    // The oldest date is read first because it is both the first day of the walk and the zero
    // point of the progress figure.
    std::unique_ptr<TBaseDataList> oldest = db_->SelectWhere("study", {}, {}, 1, "dcm080020 asc");
    if (oldest->GetCount() > 0) {
      const TRepDataItem* date = oldest->GetItem(0).FindItem("dcm080020");
      if (date != nullptr && date->IsSet()) oldestDate_ = date->GetAsDateTime();
    }
    RemoveOldData();
  } catch (const std::exception& e) {
    // The page escapes the message.
    HoldError(e, std::string("Error - Message: ") + e.what());
    // A failed run leaves here, so the finished message below cannot replace the error.
    return;
  }
  std::string message = kFinished;
  // A failed row deletion is no success.
  if (failedDeletions_ > 0) message += " " + std::to_string(failedDeletions_) + " row deletions failed.";
  // A stopped run keeps the percentage it had reached instead of jumping to 100.
  SetStatus(Terminated() ? Progress() : 100, message);
  // Must follow the last SetStatus: the page reads WorkEnded first and then takes the status as
  // final. The sleep after it leaves time for a page call to show the outcome.
  EndWork();
  InterruptibleSleep(finalPause_);
}

void TRemoveOldDataThread::RemoveOldData() {
  TBufferedEventLog* log = services::detail::ResolveLog(nullptr, db_);
  storage_->PurgeDeleted(LocalToSystem(removeBefore_));
  const double span = removeBefore_ - oldestDate_;
  for (std::int64_t n = 0;; ++n) {
    // Whole days from the oldest study, so each day keeps its time of day
    // to the tick and the equality meets the stored value.
    const double d = oldestDate_ + static_cast<double>(n);
    // The limit itself is excluded: from 45000.0 with a limit of 45003.0 the walk visits 45000,
    // 45001 and 45002. If the oldest study is not before the limit, the loop ends at once.
    if (!(removeBefore_ > d)) break;
    const std::string when = platform::DayCountTimestampTextToTick(d);
    // Both statements return id, date and study UID in places 0 to 2, because the loop reads them
    // by position. The birth date in place 3 is joined in only when an age limit is set; the left
    // join keeps studies whose patient row is missing.
    const std::string sql =
        minAge_ == -1
            ? "select id, dcm080020, dcm20000d from study where dcm080020 = cast('" + when + "' as timestamp)"
            : "select st.id, st.dcm080020, st.dcm20000d, p.dcm100030 from study st left join patients p on "
              "(p.ID = st.SERVERPATID) where dcm080020 = cast('" +
                  when + "' as timestamp)";
    std::unique_ptr<TBaseDataList> studies = db_->OpenSQL(sql, {}, 10000);
    for (int i = 0; i < studies->GetCount(); ++i) {
      const TBaseDataset& study = studies->GetItem(i);
      if (minAge_ != -1) {
        std::int32_t age = 0;
        if (study.GetCount() > 3 && study.GetItem(3).IsSet()) {
          const double today = std::floor(platform::NowLocalDayCount());
          // Age in full years as of today: born on day 40000 and today 45000 gives 5001 / 365.25 =
          // 13.69, so 13, and a limit of 18 spares the study.
          age =
              static_cast<std::int32_t>(std::floor((today - study.GetItem(3).GetAsDateTime() + 1) / 365.25));
        }
        if (age < minAge_) continue;
      }
      bool ok = true;
      // Held against the storing path while its series go: objects being
      // stored into the study are committed first and go with it, later
      // ones wait and make it anew. Its series are read under the hold.
      const TSharedKeys::TAlone held = db_->HoldAgainstStores({StudyHoldKey(RowText(study, 2))});
      std::unique_ptr<TBaseDataList> series =
          db_->SelectWhere("dicomseries", {"dcm20000d"}, {RowText(study, 2)}, INT_MAX);
      // Recorded before its first folder goes: a start after a kill (or a
      // stop in the middle of the study) finishes the study's removal.
      TSeriesChange change;
      change.studyUid = RowText(study, 2);
      // UID and folder path of each series are copied into the record now, while the rows that
      // hold them still exist.
      for (int s = 0; s < series->GetCount(); ++s)
        change.series.push_back(
            {RowText(series->GetItem(s), "dcm20000e"), RowText(series->GetItem(s), "urlpath"), {}, {}});
      TSeriesChangeRecord record;
      // Nothing of the study has been touched yet, so skipping it leaves it whole; the hold is
      // released and the walk goes on with the next study.
      if (!record.Begin(storage_, change)) {
        if (log) log->Warning(std::string(kLogTag) + "Unable to record the removal of a study; it stays.");
        continue;
      }
      for (int s = 0; s < series->GetCount(); ++s) {
        // A stop is looked at between two series, so one that has begun is carried through.
        // Returning here skips Done and leaves the record open.
        if (Terminated()) return;
        const TBaseDataset& row = series->GetItem(s);
        const TSeriesRemoval removal =
            RemoveSeriesFolderAndRows(*db_, *storage_, RowText(row, "id"), RowText(row, "dcm20000e"),
                                      RowText(row, "urlpath"), batchRows_, log, kLogTag);
        failedDeletions_ += removal.FailedDeletions;
        // The other series are still tried, but the study row stays, so that what is left of the
        // study keeps its parent row.
        if (!removal.Removed) ok = false;
      }
      if (ok && !db_->DeleteDataset("study", RowText(study, 0))) {
        ++failedDeletions_;
        if (log)
          log->Warning(std::string(kLogTag) + "Failed to delete row " + RowText(study, 0) + " of study.");
      }
      record.Done();
    }
    // Share of the span already walked: from 45000 to a limit of 45010, day 45005 gives (1 - 5/10)
    // * 100 = 50. The last day gives 90 here; Execute sets the 100.
    const double share = span > 0 ? (1.0 - (removeBefore_ - d) / span) * 100.0 : 100.0;
    SetStatus(static_cast<std::int32_t>(std::nearbyint(share)),
              "Removed all data from " + DateToStrBySettings(d, format_) + ".");
  }
}

// ---------------------------------------------------------------------------
// TRemoveOldDataHtmlObject

TRemoveOldDataHtmlObject::TRemoveOldDataHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "olddataremover";
}

const TPageCommands* TRemoveOldDataHtmlObject::CommandTable() const {
  using P = TRemoveOldDataHtmlObject;
  // Only the rows of ShowMain carry kChangesOnAction, because that method starts the deletion on
  // a=start; the ask page changes no data. The table is static, so the returned pointer outlives
  // this object.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, "", kChangesOnAction},
      {kAnyMethod, "showmain", "", RunMember<&P::ShowMain>, "", kChangesOnAction},
      {kAnyMethod, "askremoveolddata", "", RunMember<&P::AskRemoveOldData>, ""},
  };
  static constexpr TPageCommands kTable{"TRemoveOldDataHtmlObject", kRows, ""};
  return &kTable;
}

void TRemoveOldDataHtmlObject::ShowMain() {
  const bool start = Param("a") == "start";
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  std::string html = Heading("Remove Old Data");
  // Filled by the redirect in AskRemoveOldData, which quotes the user's date unescaped; it is
  // escaped here.
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>";
  const auto showRunning = [&](TMaintenanceThread& job) {
    // Read before the status, which is then the final one.
    const bool ended = job.WorkEnded();
    const TMaintenanceThread::TStatus status = job.Status();
    if (ended) job.MarkOutcomeShown();
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n         <p><b>" +
            T(ended ? "Removing data has finished." : "Removing data...") + "</b></p>\r\n         <p>" +
            T("Progress") + ": <b>" + std::to_string(status.Progress) + "%</b></p>\r\n         <p>" +
            T("Message") + ": " + EscapeHtml(status.Message) + "</p>\r\n      </div>\r\n";
  };
  // Looked up before the start request is considered, so reloading the confirmed link shows the
  // job's progress and does not begin a second removal.
  if (std::shared_ptr<TMaintenanceThread> job = registry.FindByName(kJobName)) {
    showRunning(*job);
  } else if (start) {
    std::int32_t minAge = -1;
    // An empty field leaves -1, no age limit. Other text that is no whole number raises before a
    // job exists, so a typing error cannot drop the limit unnoticed.
    if (const std::string age = Param("rod_patbirthdate"); !age.empty() && !ParseInt(age, minAge))
      throw Exception(Format("\"%s\" is an invalid integer", {EscapeHtml(age)}));
    const double removeBefore = StrToDateBySettings(Param("rod_date"), FormatRecord());
    auto created = std::make_shared<TRemoveOldDataThread>(kJobName);
    created->SetDB(Request().DB);
    created->SetStorage(Request().StorageControler);
    created->SetRemoveBefore(removeBefore);
    created->SetMinAge(minAge);
    created->SetFormatSettings(FormatRecord());
    // Two requests can both have found no job above; only the one whose job gets registered starts
    // it, the other shows the registered one.
    if (registry.AddIfAbsent(created)) {
      try {
        created->Start();
      } catch (...) {
        // Without this the name would stay taken by a job that never ran, and later starts would
        // only show its status.
        registry.Remove(*created);
        throw;
      }
      html += webtools::detail::JobInfoBox({"<p><b>" + T("Starting ...") + "</b></p>"});
    } else if (std::shared_ptr<TMaintenanceThread> other = registry.FindByName(kJobName)) {
      showRunning(*other);
    }
  } else {
    html += "      <div class=\"alert alert-info\" style=\"min-width: 80%\">\r\n        <p>" +
            T("This tool will remove all old data prior to a given date.") + "</p>\r\n      </div>\r\n";
    TAdminForm form;
    form.SetSubmitCaption(T("Start"));
    form.AddHidden("a", "start");
    form.SetAction("olddataremover/askremoveolddata");
    // Prefilled from the request, so a date sent back as unreadable can be corrected in place.
    form.AddField(std::make_unique<TSingleHtmlFormField>(
        T("Date"), "rod_date", T("Remove all data which are older then the given date."), Param("rod_date")));
    auto age = std::make_unique<TSingleHtmlFormField>(
        T("Keep if Younger"), "rod_patbirthdate",
        T("Do not remove data from patients if they are younger then the given age."),
        Param("rod_patbirthdate"));
    age->SetAfterInputHtml(T("Years"));
    form.AddField(std::move(age));
    form.GetHtml(html);
  }
  AnswerContent(html);
}

// Deletes nothing itself: it tests the date, then offers the link that does start the job. The age
// is passed on untested; ShowMain parses it.
void TRemoveOldDataHtmlObject::AskRemoveOldData() {
  const std::string date = Param("rod_date");
  const std::string age = Param("rod_patbirthdate");
  try {
    (void)StrToDateBySettings(date, FormatRecord());
  } catch (const std::exception&) {
    Answer().Kind = 2;
    Answer().RedirectURL = Request().BaseURL +
                           "admin/tools/olddataremover?rod_date=" + EncodeURLElement(date) +
                           "&message=" + EncodeURLElement(Format(T("Unable to convert %s."), {date}));
    return;
  }
  // The link is written as HTML, hence the ampersand entities, and each value is encoded for the
  // URL first and for HTML second. ConfirmToken travels with it because following the link starts
  // the deletion.
  const std::string yes =
      Request().BaseURL +
      "admin/tools/olddataremover?a=start&amp;rod_date=" + EscapeHtml(EncodeURLElement(date)) +
      "&amp;rod_patbirthdate=" + EscapeHtml(EncodeURLElement(age)) + "&amp;token=" + ConfirmToken();
  // Declining leads to a=cancel, which ShowMain treats like any value other than start: it shows
  // the form, or a job that is already registered.
  const std::string html =
      GetConfirmBoxHtml(Format(T("Should all data been deleted prior to %s?"), {EscapeHtml(date)}), yes,
                        Request().BaseURL + "admin/tools/olddataremover?a=cancel", T("Remove Old Data"),
                        Session ? Session->Language : Language);
  AnswerContent(html);
}
