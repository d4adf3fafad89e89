/*
 * Turns queued series UIDs into preview pictures on one worker thread. Producers append to a queue
 * and raise a flag; Execute sleeps on that flag, adds forgotten series from the database when a
 * scan is due and then works through the queue. HandleSeries takes each UID from the quiet test
 * over a provisional mark in the row to rendering and the final write. The queue and its flag
 * share one mutex, while the row and the picture file are protected by the database's key hold.
 * Failures are logged and the thread carries on.
 */
#include "services/DBPreviewCreator.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "db/DBInterface.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "host/Log.h"
#include "imaging/DicomImagePreview.h"
#include "platform/SqlDateTime.h"
#include "services/detail/ServiceLog.h"
#include "store/StorageControler.h"

namespace {

constexpr std::string_view kLogTag = "[DBPreviewCreator] ";
constexpr std::size_t kStackSize = 4 * 1024 * 1024;
constexpr int kMaxScanRows = 10000;
constexpr auto kScanInterval = std::chrono::hours(1);

// A day count as ticks of 1/10000 s since 1899-12-30, exact to the tick
// the database stores (no floating-point difference of day fractions).
std::int64_t Ticks(double dayCount) {
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(dayCount, days, ticks);
  return days * platform::kTicksPerDay + ticks;
}

// Ticks to the nearest whole millisecond, halves away from zero.
std::int64_t TicksToMs(std::int64_t ticks) { return ticks >= 0 ? (ticks + 5) / 10 : -((-ticks + 5) / 10); }

std::string ColumnText(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

TDBPreviewCreator::TDBPreviewCreator() : TWorkerThread("DBPreview", kStackSize) {}

// Has to stop the thread here: the members that Execute works with are destroyed right after this
// body, before the base class destructor runs.
TDBPreviewCreator::~TDBPreviewCreator() { Stop(); }

void TDBPreviewCreator::AddSeries(const std::string& seriesInstanceUid) {
  {
    std::scoped_lock lock(queueMutex_);
    // The empty UID that Stop passes is not queued but still raises the flag.
    if (!seriesInstanceUid.empty()) queue_.push_back(seriesInstanceUid);
    signalled_ = true;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  wake_.notify_one();
}

void TDBPreviewCreator::Stop() {
  // The stop request comes before the wake-up. In the other order the thread could use up the
  // signal, see no request and go back to waiting.
  Terminate();
  AddSeries("");
  WaitFor();
}

std::size_t TDBPreviewCreator::QueuedCount() const {
  std::scoped_lock lock(queueMutex_);
  return queue_.size();
}

void TDBPreviewCreator::SetUtcClock(TDayClock clock) { utcClock_ = std::move(clock); }

TBufferedEventLog* TDBPreviewCreator::Log() const { return services::detail::ResolveLog(log_, db_); }

bool TDBPreviewCreator::WaitForWake() {
  std::unique_lock lock(queueMutex_);
  // Waiting on the flag and not on the queue makes an early signal count: one raised while the
  // thread was busy lets the next wait return at once. The stop token ends the wait without a
  // signal.
  wake_.wait(lock, StopToken(), [this] { return signalled_; });
  if (Terminated()) return false;
  // Several AddSeries calls before this point merge into a single wake-up, which is why Execute
  // handles every UID it counts and not just one.
  signalled_ = false;  // auto-reset
  return true;
}

bool TDBPreviewCreator::TakeSeries(std::string& uid) {
  std::scoped_lock lock(queueMutex_);
  if (queue_.empty()) return false;
  uid = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void TDBPreviewCreator::Execute() {
  while (!Terminated()) {
    if (!WaitForWake()) return;
    try {
      const auto now = std::chrono::steady_clock::now();
      if (!lastScan_ || now - *lastScan_ > kScanInterval) {
        // Comes before the queue is counted, so the series it finds are handled in this same
        // wake-up; the scan itself raises no signal. It logs its own errors, so a failed scan also
        // waits for the next interval.
        ScanDBForMissingPreviews();
        lastScan_ = now;
      }
      // UIDs queued from here on wait for the next wake-up, which their
      // AddSeries signalled.
      std::size_t count = QueuedCount();
      for (; count > 0; --count) {
        std::string uid;
        if (!TakeSeries(uid)) break;
        HandleSeries(uid);
        // Tested after each series, so that a stop does not have to wait for the rest of the
        // queue.
        if (Terminated()) return;
      }
    } catch (const std::exception& e) {
      if (TBufferedEventLog* log = Log())
        log->Warning(std::string(kLogTag) + "Error while creating preview. Message: " + e.what());
    }
  }
}

void TDBPreviewCreator::ScanDBForMissingPreviews() {
  try {
    const double now = utcClock_ ? utcClock_() : platform::NowUtcDayCount();
    // The cut-off is our own clock's text, not outside input.
    const std::string sql = "select dcm20000e from dicomseries where lastupdate >= cast('" +
                            platform::DayCountTimestampText(now - 1.0) +
                            "' as timestamp) and preview is null";
    // The query runs before the queue lock is taken, so storing threads calling AddSeries are not
    // held up by the database.
    auto rows = db_->OpenSQL(sql, {}, kMaxScanRows);
    std::scoped_lock lock(queueMutex_);
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      std::string uid = row.GetCount() > 0 ? row.GetItem(0).GetAsString() : std::string();
      if (!uid.empty()) queue_.push_back(std::move(uid));
    }
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Warning(std::string(kLogTag) + "Error in ScanDBForMissingPreviews. Message: " + e.what());
  }
}

bool TDBPreviewCreator::IsSeriesQuiet(const std::string& seriesUid) {
  auto rows =
      db_->OpenSQL("select first 2 lastupdate from dicominstan where dcm20000e = :1 order by lastupdate desc",
                   {seriesUid}, 2);
  // Without rows there is nothing to render yet; HandleSeries keeps testing until its tests are
  // used up.
  if (rows->GetCount() == 0) return false;
  const double now = utcClock_ ? utcClock_() : platform::NowUtcDayCount();
  const std::int64_t newest = Ticks(rows->GetItem(0).GetItem(0).GetAsDateTime());
  const std::int64_t ageMs = TicksToMs(Ticks(now) - newest);
  // A single row has no gap to measure, so a fixed age stands in. An age of exactly the limit is
  // not yet quiet.
  if (rows->GetCount() == 1) return ageMs > singleInstanceQuietMs_;
  const std::int64_t gapMs = TicksToMs(newest - Ticks(rows->GetItem(1).GetItem(0).GetAsDateTime()));
  // The wait adapts to the sending speed: if the last two instances came 5 s apart, the series is
  // quiet once the newest is more than 15 s old. Two rows with the same timestamp are quiet after
  // 1 ms.
  return 3 * gapMs < ageMs;
}

void TDBPreviewCreator::WritePreview(const std::string& seriesUid, const std::string& value,
                                     TMemoryStream* picture) {
  // The storing path holds the series key while it creates a series row,
  // and the secondary-store mover while it moves the series' folder; the
  // preview write holds it too, so that the picture lands in the folder the
  // row names and no two writers change the row at once.
  TKeyHolds::THold hold = db_->HoldKeys({SeriesHoldKey(seriesUid)});
  auto row = db_->SelectFirst("DICOMSERIES", {"dcm20000e"}, {seriesUid});
  if (!row) return;  // gone meanwhile: nothing to record
  TRepDataItem* preview = row->FindItem("preview");
  if (preview == nullptr) return;
  // With a picture, `value` is ignored: the column gets what SavePicture returns, so the file name
  // is recorded only if the file is there.
  preview->SetAsString(picture ? SavePicture(ColumnText(*row, "urlpath"), seriesUid, *picture) : value);
  if (!db_->UpdateDataset("DICOMSERIES", *row)) {
    if (TBufferedEventLog* log = Log())
      log->WarningFmt("[DBPreviewCreator] Unable to update the preview of series %s.", seriesUid.c_str());
  }
}

std::string TDBPreviewCreator::SavePicture(const std::string& folderUrl, const std::string& seriesUid,
                                           TMemoryStream& picture) {
  TBufferedEventLog* log = Log();
  // Adds a separator only where one is missing: "a/b" becomes "a/b/", while an empty folder stays
  // empty and does not turn into a root path.
  const std::string folder =
      folderUrl.empty() || folderUrl.back() == '/' || folderUrl.back() == '\\' ? folderUrl : folderUrl + "/";
  std::string fileName = seriesUid + ".jpg";
  try {
    // The stream's position after rendering is not relied on; the picture is written from its
    // first byte.
    picture.Seek(0, TSeekOrigin::Beginning);
    if (storage_->WriteStream(picture, folder, fileName)) return seriesUid + ".jpg";
    if (storage_->GetFileSize(folder + seriesUid + ".jpg") != -1) {
      // A picture left by an earlier run (the store never replaces a file).
      if (log)
        log->InfoFmt("[DBPreviewCreator] File \"%s\" already exists.", (folder + seriesUid + ".jpg").c_str());
      return seriesUid + ".jpg";
    }
  } catch (const std::exception& e) {
    if (log)
      log->Warning(std::string(kLogTag) + "Error in TDBPreviewCreator.BuildPreview. Message: " + e.what());
    // Without a stored file the row gets the plain image name, so PREVIEW does not point to a
    // picture that does not exist.
    return std::string(MediaTypeNames[mtImage]);
  }
  if (log) {
    log->WarningFmt("[DBPreviewCreator] Unable to save dicom preview. Path: %s, filename: %s.",
                    folderUrl.c_str(), (seriesUid + ".jpg").c_str());
  }
  return std::string(MediaTypeNames[mtImage]);
}

void TDBPreviewCreator::HandleSeries(const std::string& seriesUid) {
  std::string value;
  std::unique_ptr<TMemoryStream> picture;
  try {
    if (TBufferedEventLog* log = Log())
      log->Debug(std::string(kLogTag) + "Waiting until series " + seriesUid + " is quiet.");
    // A stop ends the wait and leaves the series row untouched: its PREVIEW
    // stays null, so the scan of the next start queues it again.
    for (int test = 1; test <= kQuietTests; ++test) {
      if (IsSeriesQuiet(seriesUid)) break;
      if (test < kQuietTests && !Sleep(quietPause_)) return;
    }
    value = MediaTypeNames[mtImage];
    // Recorded before rendering, so PREVIEW is no longer null and later scans pass the series
    // over, even if the rendering below fails.
    WritePreview(seriesUid, value);

    auto series = db_->SelectFirst("DICOMSERIES", {"dcm20000e"}, {seriesUid});
    if (series) {
      const std::string folderUrl = ColumnText(*series, "urlpath");
      auto instance = db_->SelectFirst("DICOMINSTAN", {"dcm20000e"}, {seriesUid}, "lastupdate");
      if (instance) {
        std::unique_ptr<TStream> file = storage_->OpenFile(folderUrl + ColumnText(*instance, "filename"));
        if (file) value = BuildPreview(seriesUid, *file, picture);
      }
    }
  } catch (const std::exception& e) {
    if (TBufferedEventLog* log = Log())
      log->Warning(std::string(kLogTag) + "Error in TDBPreviewCreator.HandleSeries. Message: " + e.what());
  }
  // An empty value leaves the row as it is: at the provisional image mark if that was written, or
  // null if the quiet test threw, in which case a later scan can still find the series.
  if (!value.empty()) WritePreview(seriesUid, value, picture.get());
}

std::string TDBPreviewCreator::BuildPreview(const std::string& seriesUid, TStream& file,
                                            std::unique_ptr<TMemoryStream>& picture) {
  std::string value;
  picture.reset();
  TBufferedEventLog* log = Log();
  try {
    TFileDicomDataset meta;
    file.Seek(0, TSeekOrigin::Beginning);
    meta.ReadMetaHeader(file);
    const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(meta.SOPClassUID());
    if (sopClass == nullptr) return value;
    // Objects that are neither image nor video are settled by their media type alone, without an
    // attempt to render.
    if (sopClass->MediaType != mtImage && sopClass->MediaType != mtVideo)
      return std::string(MediaTypeNames[sopClass->MediaType]);

    picture = TDicomImagePreview::BuildPreview(file, previewSize_, log);
    if (!picture) {
      value = MediaTypeNames[sopClass->MediaType == mtVideo ? mtVideo : mtImage];
      if (log)
        log->WarningFmt("[DBPreviewCreator] Failed to build dicom preview. SeriesUID: %s.",
                        seriesUid.c_str());
      return value;
    }
    value = seriesUid + ".jpg";
  } catch (const std::exception& e) {
    // Drops a half-made picture, so that the caller never stores one together with an empty value.
    picture.reset();
    if (log)
      log->Warning(std::string(kLogTag) + "Error in TDBPreviewCreator.BuildPreview. Message: " + e.what());
  }
  return value;
}
