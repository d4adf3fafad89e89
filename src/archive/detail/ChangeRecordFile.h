#pragma once

// What the records of changes under way share: one file each in the change
// folder of the store, written whole and put on stable storage before the
// change begins, locked while the change runs, and read back at the next
// start when the process that wrote it ended first.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileDescriptor.h"

class TStorageControler;

namespace archive::detail {

/// Values are single lines of tab-separated fields: the few characters that
/// would break that are percent-escaped. Unescape answers false for text
/// with a broken escape.
std::string EscapeRecordValue(const std::string& value);
bool UnescapeRecordValue(const std::string& text, std::string& value);
/// The tab-separated fields of a line of a record (one at least).
std::vector<std::string> RecordFields(const std::string& line);

/// One record file, locked by this process while the object lives so that
/// no other process finishes its change meanwhile. Movable, one thread.
class TChangeRecordFile {
 public:
  TChangeRecordFile() = default;
  TChangeRecordFile(TChangeRecordFile&&) noexcept = default;
  TChangeRecordFile& operator=(TChangeRecordFile&&) noexcept = default;
  ~TChangeRecordFile() = default;

  /// Writes `text` as a new record whose name ends with `mark`, a counter
  /// and `extension`, and puts it on stable storage before it answers.
  /// False when it could not be written: the change must not begin. A
  /// store without change folder (or no store) keeps no record, and true
  /// is answered.
  bool Begin(TStorageControler* storage, std::string_view mark, std::string_view extension,
             const std::string& text);
  /// The change ended (whatever its outcome): the record goes.
  void Done();

 private:
  std::string path_;
  TFileDescriptor fd_;  // holds the record's lock
};

/// Hands each record ending with `extension` that a process that ended
/// left in the store's change folder to `finish`, in the order the changes
/// began, with its text (`read` false when it could not be read). The
/// record goes when `finish` answers true. A record no process holds whose
/// name ends with `partSuffix` was never whole, its change never began: it
/// goes.
void ForEachLeftChangeRecord(
    TStorageControler& storage, std::string_view extension, std::string_view partSuffix,
    const std::function<bool(const std::string& path, bool read, const std::string& text)>& finish);

}  // namespace archive::detail
