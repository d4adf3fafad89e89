#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/FileDescriptor.h"

/// The access-log row of an access record (see TRedoRecord::kAccess).
struct TRedoAccess {
  std::string userId;
  std::string ipAddress;
  std::string serverPatId;  // empty: none
  std::string seriesUid;    // empty: none
  std::string module;
  std::string subModule;
  std::int32_t accessType = 0;
  double time = 0.0;  // days since 1899-12-30, local time
};

/// One redo record: what the storing path needs to write the rows of an
/// archive file again, should the process die before it committed them.
/// An intent record names a file that is about to be written; a stored
/// record, which replaces the intent of the same ID, names a file that is
/// on stable storage, with the values its instance row holds. An access
/// record stands for an access-log row that was answered before it was
/// written; it uses `access` alone.
struct TRedoRecord {
  enum class TKind : std::uint8_t { kIntent = 1, kStored = 2, kAccess = 3 };

  TKind kind = TKind::kStored;
  std::uint64_t id = 0;    // shared by the intent and stored record of one file
  std::string rest;        // the file's URL rest inside the store
  std::int64_t size = -1;  // bytes of the file; -1 in an intent
  std::string sopInstanceUid;
  std::string sha256;  // hex digest the row holds; empty when it holds none
  std::string callingAETitle;
  std::string options;  // the storing options, as the storing path wrote them
  TRedoAccess access;   // kAccess only
};

/// The journal of a process that no longer runs, taken for recovery: while
/// the object lives no other process takes it. Remove() deletes it once its
/// records are dealt with.
class TLeftRedoJournal {
 public:
  TLeftRedoJournal(std::string path, TFileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  const std::string& Path() const { return path_; }
  /// Its records, in the order written; a record whose bytes do not read
  /// as a record (cut, oversized, garbled) is skipped, and a text saying
  /// where and why goes to `problems`.
  std::vector<TRedoRecord> Read(std::vector<std::string>& problems) const;
  /// Deletes the journal file.
  void Remove();

 private:
  std::string path_;
  TFileDescriptor fd_;  // holds the journal's lock
};

/// The append-only journal of redo records of one process in one store:
/// files "<pid>-<random>.redo" in a folder of their own, each locked by the
/// process while it writes them, so that two processes on one store keep
/// their records apart and a start recovers only the journals of processes
/// that ended.
///
/// Append writes a record without waiting for the disk; WaitDurable then
/// returns once it is on stable storage. Records appended by many threads
/// while a flush runs share the next flush (one leader flushes, the others
/// wait for it), so a lone writer pays one small flush and many writers
/// pay few. StartFlush hands that flush to the journal's own flusher
/// thread, so that a caller can flush its file meanwhile and wait only at
/// the end. A record stays until Retire: a journal file whose records are
/// all retired is deleted once a newer one takes the appends. All methods
/// may be called from any thread.
///
/// Records are framed by a magic word, a length and a digest of their
/// bytes; TakeLeftJournals and Read trust neither names nor bytes. A file
/// is laid out whole with zeros when it is made, and its records are
/// written over them, so that a flush writes no file size; Read ends at
/// the zeros that follow the last record.
class TRedoJournal {
 public:
  static constexpr std::size_t kMaxRecordBytes = 16384;
  static constexpr const char* kExtension = ".redo";

  /// Journal files go to `folder` (made when missing); a file passing
  /// `segmentBytes` is followed by a new one. A killed process leaves its
  /// last file whole, retired records included, and the next start looks
  /// up the rows of each: a small file keeps that short (256 KiB is about
  /// 800 objects), and a new file costs a flush of its zeros and one of
  /// the folder.
  explicit TRedoJournal(std::string folder, std::int64_t segmentBytes = 256 << 10);
  /// Deletes the journal files without a live record; the others stay
  /// for the recovery of the next start.
  ~TRedoJournal();
  TRedoJournal(const TRedoJournal&) = delete;
  TRedoJournal& operator=(const TRedoJournal&) = delete;

  /// A fresh record ID, never 0.
  std::uint64_t NewId();
  /// Writes the record (its ID from NewId) to the journal, not waiting for
  /// the disk; answers the ticket for WaitDurable, 0 when the record could
  /// not be written (or is larger than kMaxRecordBytes).
  std::uint64_t Append(const TRedoRecord& record);
  /// Starts, on the journal's flusher thread, the flush that carries every
  /// record up to `ticket`, and returns at once; WaitDurable then waits for
  /// it. The thread is made by the first call and ends with the journal.
  void StartFlush(std::uint64_t ticket);
  /// Returns true once every record up to `ticket` is on stable storage;
  /// false when the flush that should have carried it failed. Without a
  /// flush under way the calling thread flushes itself.
  bool WaitDurable(std::uint64_t ticket);
  /// The records of the ID are no longer needed: the rows of the file are
  /// committed, or the file was cleared away.
  void Retire(std::uint64_t id);
  /// Flushes made so far.
  std::uint64_t Flushes() const;

  /// Takes the journals in `folder` that no running process holds; a name
  /// that is not a regular journal file is reported in `problems` and left
  /// alone.
  static std::vector<TLeftRedoJournal> TakeLeftJournals(const std::string& folder,
                                                        std::vector<std::string>& problems);
  /// The bytes of a record, for tests that write journals of their own.
  static std::string Encode(const TRedoRecord& record);

 private:
  struct TSegment;

  // Opens a new journal file and makes it the one appended to; mutex_ held.
  bool StartSegment();
  void DropSegmentIfDone(const std::shared_ptr<TSegment>& segment);
  // Flushes every record written so far; `lock` holds mutex_, no flush
  // runs, and the lock is let go during the flush.
  void FlushWritten(std::unique_lock<std::mutex>& lock);
  void RunFlusher();
  bool Failed(std::uint64_t ticket) const;  // mutex_ held

  const std::string folder_;
  const std::int64_t segmentBytes_;
  // Guards everything below. Flushes run without it (flushing_ marks one).
  mutable std::mutex mutex_;
  std::condition_variable flushed_;
  std::shared_ptr<TSegment> current_;
  std::vector<std::shared_ptr<TSegment>> segments_;  // every file with live records, current_ too
  std::unordered_map<std::uint64_t, std::vector<std::shared_ptr<TSegment>>> live_;
  std::uint64_t nextId_ = 1;
  std::uint64_t written_ = 0;  // ticket of the last record written
  std::uint64_t durable_ = 0;  // every ticket up to this is on stable storage
  // Every failed flush: tickets in (first, second] are lost. A later flush
  // of a newer file moves durable_ past them, so a waiter that wakes late
  // must still find its own failure here.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> failed_;
  bool flushing_ = false;
  std::uint64_t flushes_ = 0;
  // StartFlush asks the flusher for every ticket up to requested_; a flush
  // took (and carried or failed) every ticket up to attempted_.
  std::condition_variable wanted_;
  std::uint64_t requested_ = 0;
  std::uint64_t attempted_ = 0;
  bool stopping_ = false;
  std::thread flusher_;  // last: it runs on the members above
};

/// The redo records of one archive file while one store writes it, retired
/// when the object goes: by then the file's rows are committed, or the
/// file was cleared away again (or never written). Only a process that
/// dies keeps them, for the recovery of the next start. Used by one thread
/// at a time; it moves with the rows of an answered object.
class TRedoEntry {
 public:
  TRedoEntry() = default;
  ~TRedoEntry() { Retire(); }
  TRedoEntry(const TRedoEntry&) = delete;
  TRedoEntry& operator=(const TRedoEntry&) = delete;
  TRedoEntry(TRedoEntry&& other) noexcept
      : journal_(std::exchange(other.journal_, nullptr)), record_(std::move(other.record_)) {}
  TRedoEntry& operator=(TRedoEntry&& other) = delete;

  /// The journal written to; nullptr without records.
  TRedoJournal* Journal() const { return journal_; }
  /// Forgets the records without retiring them: rows left uncommitted by a
  /// stop are filed from them at the next start.
  void Abandon() { journal_ = nullptr; }

  /// Records in `journal` (not owned) that the file `record.rest` is about
  /// to be written; its other fields are what a stored record keeps. Without
  /// a journal or a rest (a store that keeps none) nothing is recorded, and
  /// the object is stored all the same.
  void Begin(TRedoJournal* journal, TRedoRecord record) {
    Retire();
    if (journal == nullptr || record.rest.empty()) return;
    journal_ = journal;
    record_ = std::move(record);
    record_.id = journal_->NewId();
    record_.kind = TRedoRecord::TKind::kIntent;
    (void)journal_->Append(record_);
  }
  /// Records that the file is on stable storage with the values its row
  /// holds; answers the ticket for TRedoJournal::WaitDurable, 0 without
  /// one.
  std::uint64_t Stored(std::int64_t size, const std::string& sha256) {
    if (journal_ == nullptr) return 0;
    record_.kind = TRedoRecord::TKind::kStored;
    record_.size = size;
    record_.sha256 = sha256;
    return journal_->Append(record_);
  }

 private:
  void Retire() {
    if (journal_ != nullptr) journal_->Retire(record_.id);
    journal_ = nullptr;
  }

  TRedoJournal* journal_ = nullptr;
  TRedoRecord record_;
};
