#pragma once

#include <string>
#include <string_view>

#include "store/RedoJournal.h"

class TBufferedEventLog;
class TMemoryStream;
class TStorageControler;

/// What the recovery of a store needs of the rows above it. Called on the
/// recovering thread only; a method raises when the database fails, and
/// the recovery then keeps what it was dealing with for the next start.
class TRedoRecoveryRows {
 public:
  /// How filing an object again ended.
  enum class TFiled { kStored, kAlreadyStored, kRefused, kFailed };
  /// How writing an access record's row ended.
  enum class TAccessRow { kWritten, kPresent, kRefused };

  virtual ~TRedoRecoveryRows() = default;
  /// True when an instance row names the archive file of `url`.
  virtual bool FileHasRow(const std::string& url) = 0;
  /// Where the rows say the file of `url` lies now, when its series has
  /// moved to another folder since it was stored (the secondary-store
  /// mover repoints the series row); empty when no row names the file
  /// elsewhere.
  virtual std::string MovedFileURL(const std::string& url) = 0;
  /// Files the object of a stored record again through the storing path,
  /// with the record's options and calling AE title: `bytes` are the
  /// record's file, which stays where it is and gains its rows. kFailed
  /// when disk or database failed (the record is tried again at the next
  /// start); kRefused when the object is not filed at all.
  virtual TFiled FileAgain(TMemoryStream& bytes, const TRedoRecord& record) = 0;
  /// Writes the access-log row of an access record unless it is there.
  virtual TAccessRow RecordAccess(const TRedoAccess& access) = 0;
};

/// Clears up after processes killed while storing into `storage`, before
/// the first store of a start: the pending-file markers of the store, then
/// the redo journals of processes that no longer run. Files are looked at
/// with suspicion: only a regular file of the store is ever opened or
/// moved, whatever a marker or record names. Each log line begins with
/// "[<logTag>] ". Runs on one thread; recovery is idempotent, so whatever
/// it keeps is dealt with again at the next start.
class TRedoRecovery {
 public:
  /// None is owned; all must outlive the object (`log` may be nullptr).
  TRedoRecovery(TStorageControler& storage, TRedoRecoveryRows& rows, TBufferedEventLog* log,
                std::string_view logTag);

  /// For each pending-file marker, a file that no instance row names moves
  /// to the DELETE folder (one Info line each); a file with its row stays,
  /// and a marker naming no file of the store is logged and ignored. The
  /// marker goes afterwards, unless the file could not be checked or moved.
  void SweepPendingFiles();
  /// For each journal left by a process no longer running, takes the last
  /// record of each ID: a stored file whose rows are missing is filed again
  /// (TRedoRecoveryRows::FileAgain), one whose rows exist is left alone; a
  /// stored file that is missing or shorter than recorded is logged as an
  /// Error with its URL and gets no rows, unless its rows name it at a new
  /// place where it lies (its series moved since): such a record is done,
  /// and one Info line counts them; a file that was only about to be
  /// written moves to DELETE when no row names it. A record naming no
  /// regular file of the store, and bytes that read as no record, are
  /// logged and skipped. An access record gets its access-log row unless
  /// the row is there. The journal goes afterwards, unless a record could
  /// not be dealt with: it stays for the next start. One Info line tells
  /// how many objects were filed, another how many accesses, when any.
  void RecoverJournals();

 private:
  enum class TOutcome { kRetired, kIndexed, kMoved, kKept };
  enum class TFileKind { kMissing, kStoreFile, kForeign };

  // What `url` names on disk; a link, a folder or a name outside the store
  // is foreign.
  TFileKind KindOf(const std::string& url);
  // Moves a file without instance row to DELETE, logged; false when it
  // could not be moved.
  bool RetireRowlessFile(const std::string& url);
  TOutcome RecoverRecord(const TRedoRecord& record, const std::string& journal);
  TOutcome RecoverAccess(const TRedoRecord& record, const std::string& journal);
  void Warning(const std::string& message) const;

  TStorageControler& storage_;
  TRedoRecoveryRows& rows_;
  TBufferedEventLog* log_;
  const std::string prefix_;  // "[<logTag>] "
};
