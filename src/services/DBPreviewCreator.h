#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "archive/SaveDicomData.h"
#include "platform/Clock.h"
#include "platform/Stream.h"
#include "platform/WorkerThread.h"

class TBufferedEventLog;
class TDBInterface;
class TStorageControler;

/// The series preview builder: a thread that takes series UIDs from its
/// queue, waits until a series has stopped receiving instances, renders the
/// series' oldest instance into "<series UID>.jpg" in the series folder (or
/// takes the thumbnail of a video's first frame) and records the outcome in
/// the series row's PREVIEW column: the file name, "IMAGE" or "VIDEO" when
/// no picture was made, or the media-type name of a non-image object
/// ("SR", "PDF", ...). On the first wake-up and then at most once an hour
/// it also queues the series of the last day whose PREVIEW is still null.
///
/// Threads: storing threads call AddSeries at any time (it appends under
/// the queue lock and signals, nothing else); everything else runs on the
/// builder's own thread, one series at a time. The builder holds the queue
/// lock only to take a UID, and the database's series hold only around the
/// select and update of the series row and the write of the picture into
/// the folder that row names, never while it renders.
///
/// Set the database, the storage and the size before Resume; the database
/// object, the storage controller and the process-wide video converter
/// must outlive the thread.
class TDBPreviewCreator : public TWorkerThread, public TPreviewSeriesQueue {
 public:
  /// Tests of the quiet test per series before it is built anyway.
  static constexpr int kQuietTests = 30;
  /// A series of one instance is quiet once it is older than this, unless
  /// SetSingleInstanceQuiet says otherwise.
  static constexpr std::int64_t kSingleInstanceQuietMs = 20000;

  /// Created suspended, with a 4 MB stack; the wake event starts
  /// signalled, so the first wake-up scans the database.
  TDBPreviewCreator();
  /// Stops the thread (see Stop) when it still runs.
  ~TDBPreviewCreator() override;

  void SetDB(TDBInterface* db) { db_ = db; }
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  void SetPreviewSize(int size) { previewSize_ = size; }
  /// The log for the builder's lines; nullptr (the default) means the
  /// database's log, else the process log.
  void SetLog(TBufferedEventLog* log) { log_ = log; }

  /// Queues a non-empty UID and wakes the thread (an empty one only wakes
  /// it). A UID queued twice is built twice.
  void AddSeries(const std::string& seriesInstanceUid) override;
  /// Tells the thread to stop, wakes it and waits until it ended. A series
  /// whose quiet test is still waiting is left for the next start (its
  /// PREVIEW stays null); one being rendered is finished first.
  void Stop();

  /// UIDs waiting in the queue.
  std::size_t QueuedCount() const;

  // The steps of one cycle, public for tests; they run on the builder's
  // thread otherwise.

  /// UTC now as a day count (tests inject a clock; empty restores the
  /// system clock).
  void SetUtcClock(TDayClock clock);
  /// The pause after each failed quiet test (1 s; tests shorten it).
  void SetQuietPause(std::chrono::milliseconds pause) { quietPause_ = pause; }
  /// The age at which a series of one instance is quiet (20 s; tests
  /// shorten it). Set before Resume.
  void SetSingleInstanceQuiet(std::chrono::milliseconds quiet) { singleInstanceQuietMs_ = quiet.count(); }
  /// True when the newest instance row of the series is older than the
  /// single-instance quiet time (one row), or older than three times the gap to the row before it (two
  /// or more rows); false without rows. Times in whole milliseconds.
  bool IsSeriesQuiet(const std::string& seriesUid);
  /// Queues the series of the last day (by LASTUPDATE, UTC) without
  /// preview, at most 10000.
  void ScanDBForMissingPreviews();
  /// Waits for the quiet test, marks the series "IMAGE", builds the
  /// preview from its oldest instance and records the outcome. A stop
  /// request during the wait ends it with nothing recorded.
  void HandleSeries(const std::string& seriesUid);
  /// The PREVIEW value for the series from the file of one of its
  /// instances; empty when the file's SOP class is unknown. A picture made
  /// is handed back in `picture` (else it is reset), for WritePreview to
  /// write beside the series.
  std::string BuildPreview(const std::string& seriesUid, TStream& file,
                           std::unique_ptr<TMemoryStream>& picture);

 protected:
  void Execute() override;

 private:
  TBufferedEventLog* Log() const;
  /// Sets PREVIEW of the series row (when it exists) under the series hold:
  /// to `value`, or, with a picture, to the outcome of writing the picture
  /// into the folder the row names at that moment (SavePicture).
  void WritePreview(const std::string& seriesUid, const std::string& value, TMemoryStream* picture = nullptr);
  /// Writes the picture as "<series UID>.jpg" into the series folder; the
  /// PREVIEW value of the outcome.
  std::string SavePicture(const std::string& folderUrl, const std::string& seriesUid, TMemoryStream& picture);
  /// Waits for the wake event and resets it; false when asked to stop.
  bool WaitForWake();
  /// Takes the first queued UID; false when the queue is empty.
  bool TakeSeries(std::string& uid);

  TDBInterface* db_ = nullptr;
  int previewSize_ = 128;
  TStorageControler* storage_ = nullptr;
  TBufferedEventLog* log_ = nullptr;
  TDayClock utcClock_;
  std::chrono::milliseconds quietPause_ = std::chrono::seconds(1);
  std::int64_t singleInstanceQuietMs_ = kSingleInstanceQuietMs;
  // Builder thread only: when the last scan ran (none yet: the first
  // wake-up scans).
  std::optional<std::chrono::steady_clock::time_point> lastScan_;

  // Guards queue_ and signalled_ (the auto-reset wake event). Held only to
  // append, to take one UID or to count; never while building.
  mutable std::mutex queueMutex_;
  std::condition_variable_any wake_;
  std::deque<std::string> queue_;
  bool signalled_ = true;
};
