/*
 * Two background jobs work on the database handed to them. The first pages through the patient
 * rows, uses the name column as a cheap filter, and lets a per-patient step decide and write under
 * a key hold. Its name conversion is a pure text function built on the small helpers at the top.
 * The second derives a file name from the database name and the clock, then runs the backup while
 * its output lines gather in the job's message. Both report only through message and progress, and
 * turn exceptions into a message.
 */
#include "web/tools/DatabaseJobs.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"

namespace {

// Blanks and control bytes off both ends.
std::string TrimControls(const std::string& text) {
  // Bytes are compared unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // get trimmed too.
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && static_cast<unsigned char>(text[from]) < 33) ++from;
  while (to > from && static_cast<unsigned char>(text[to - 1]) < 33) --to;
  return text.substr(from, to - from);
}

// The search resumes behind the inserted text, so a replacement is not scanned again. The searched
// text must not be empty, or the loop would match forever.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Matches lower-case pairs only, so callers lower the text first.
void Umlauts(std::string& text) {
  ReplaceAll(text, "ae", "\xC3\xA4");
  ReplaceAll(text, "oe", "\xC3\xB6");
  ReplaceAll(text, "ue", "\xC3\xBC");
}

void RaiseFirst(std::string& text) {
  if (!text.empty()) text[0] = platform::UpperAscii(text[0]);
}

std::string TwoDigits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

}  // namespace

// ---------------------------------------------------------------------------
// TFixUpperCasePatientName

TFixUpperCasePatientName::TFixUpperCasePatientName(std::string name) : TMaintenanceThread(std::move(name)) {}

void TFixUpperCasePatientName::SetDB(TDBInterface* db) { db_ = db; }

// Example: "MUELLER HANS 19500101" loses its eight trailing digits, becomes "mueller hans", splits
// at the blank and ends as "Müller^Hans".
std::string TFixUpperCasePatientName::ConvertName(const std::string& name) {
  std::string s = name;
  while (!s.empty() && s.back() == '^') s.pop_back();
  if (s.size() < 3 || s.find('^') != std::string::npos) return name;
  std::string n = TrimControls(s);
  // Shorter digit runs stay: "HANS 1950" has only four digits at its end and becomes "Hans^1950".
  if (n.size() > 8) {
    std::size_t count = 0;
    while (count < n.size()) {
      const char c = n[n.size() - 1 - count];
      if ((c < '0' || c > '9') && c != '.') break;
      ++count;
    }
    // A trailing birth date of eight or more digits and full stops.
    if (count >= 8) n.erase(n.size() - count);
  }
  // Trimmed again because cutting the date leaves the blank that stood before it.
  n = platform::LowerAscii(TrimControls(n));
  // Nothing left (only blanks, or only a date): the name stays as stored.
  if (n.empty()) return name;
  // Only the first blank separates: "MUELLER HANS PETER" gives "Müller^Hans peter".
  const std::size_t blank = n.find(' ');
  std::string family = blank == std::string::npos ? n : n.substr(0, blank);
  std::string rest = blank == std::string::npos ? std::string() : n.substr(blank + 1);
  Umlauts(family);
  RaiseFirst(family);
  if (rest.empty()) return family;
  // Raised before the umlaut step so that the comparison below sees the capital; a leading "Ue"
  // therefore stays as it is.
  RaiseFirst(rest);
  // These names hold a genuine "ae"; without the exception "Michael" would turn into "Michäl".
  if (rest != "Michael" && rest != "Michaela" && rest != "Raphael" && rest != "Raphaela") Umlauts(rest);
  return family + "^" + TrimControls(rest);
}

std::int32_t TFixUpperCasePatientName::CountPatients() const {
  std::unique_ptr<TBaseDataList> rows = db_->OpenSQL("select count(ID) from patients", {}, 1);
  if (rows->GetCount() == 0) return 0;
  return static_cast<std::int32_t>(rows->GetItem(0).GetItem(0).GetAsInteger());
}

void TFixUpperCasePatientName::Execute() {
  try {
    Convert();
  } catch (const std::exception& e) {
    HoldError(e, "Error - Message: " + EscapeHtml(e.what()));
    return;
  }
  HoldFinalStatus();
}

void TFixUpperCasePatientName::Convert() {
  const std::int32_t total = CountPatients();
  std::int64_t done = 0;
  // Ordered by ID, so that consecutive blocks page through one order.
  static const std::string kBlockQuery = "select ID, dcm100010 from patients order by ID rows :0 to :1";
  // Row numbers start at 1 and both ends are included: 1 to 1000, then 1001 to 2000. Fixing a name
  // leaves the ID alone, so it does not shift later blocks.
  for (std::int64_t first = 1; !Terminated(); first += blockRows_) {
    std::unique_ptr<TBaseDataList> block = db_->OpenSQL(
        kBlockQuery, {std::to_string(first), std::to_string(first + blockRows_ - 1)}, blockRows_);
    if (block->GetCount() == 0) break;
    if (blockRead_) blockRead_();
    for (int i = 0; i < block->GetCount(); ++i) {
      const TBaseDataset& row = block->GetItem(i);
      const std::string name = archive::detail::RowText(row, 1);
      // Only a preselection on a possibly outdated copy. Empty names and names like "MUELLER^HANS"
      // pass it too, and FixPatient leaves them unwritten.
      if (name == platform::UpperAscii(name)) FixPatient(archive::detail::RowText(row, 0));
      ++done;
      // Skipped rows count as well, so 250 of 1000 rows seen gives 25 percent. The check on total
      // avoids a division by zero.
      if (total > 0) SetProgress(static_cast<std::int32_t>(std::nearbyint(done * 100.0 / total)));
    }
  }
}

bool TFixUpperCasePatientName::FixPatient(const std::string& serverPatId) {
  // The row is read again and written under the key the storing path
  // holds while it rewrites a known patient's row; its counts are left as
  // stored, so nothing stored meanwhile is undone.
  TKeyHolds::THold hold = db_->HoldKeys({PatientRowHoldKey(serverPatId)});
  std::unique_ptr<TRepDataset> row = db_->GetDatasetByID("patients", serverPatId);
  if (!row) return false;
  const std::string stored = archive::detail::RowText(*row, "dcm100010");
  // Checked again on the fresh row, as the name may have changed since the block was read.
  if (stored != platform::UpperAscii(stored)) return false;
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*row, "dicomdataset");
  if (!dataset) return false;
  TDataElement* element = dataset->FindElement(tags::PatientName);
  if (element == nullptr || element->GetValueCount() == 0) return false;
  // The conversion starts from the name in the stored dataset, not from the column; both then
  // receive the same result.
  const std::string oldName = element->GetString(0);
  const std::string newName = ConvertName(oldName);
  if (newName == oldName) return false;
  element->Clear();
  element->AddString(newName);
  archive::detail::Column(*row, "dcm100010").SetAsString(newName);
  archive::detail::SetDatasetBlob(*row, *dataset);
  if (!TPatientStore(*db_).UpdatePatient(*row)) return false;
  // Set only after a successful write, and escaped because the message is built as HTML.
  SetMessage("Converted " + EscapeHtml(oldName) + " to " + EscapeHtml(newName) + ".");
  return true;
}

// ---------------------------------------------------------------------------
// TBackupDBThread

TBackupDBThread::TBackupDBThread(std::string name)
    : TMaintenanceThread(std::move(name)), clock_([] { return platform::NowLocalDayCount(); }) {}

void TBackupDBThread::SetDB(TDBInterface* db) { db_ = db; }

std::string TBackupDBThread::BackupFileName(const std::string& databaseName, double localTime) {
  std::string base = databaseName;
  // A dot counts only behind the last path delimiter: "/data.d/pacs.fdb" becomes "/data.d/pacs",
  // while "/data.d/pacs" stays whole.
  const std::size_t dot = base.rfind('.');
  const std::size_t delimiter = base.find_last_of("/\\");
  if (dot != std::string::npos && (delimiter == std::string::npos || dot > delimiter)) base.erase(dot);
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(localTime, days, ticks);
  int year = 0, month = 0, day = 0;
  platform::DaysToCivil(days, year, month, day);
  // There are 10000 ticks to a second, and fractions are dropped. 45296 seconds come out as
  // 12:34:56 below.
  const std::int64_t seconds = ticks / 10000;
  std::string year4 = std::to_string(year);
  while (year4.size() < 4) year4.insert(0, "0");
  return base + "_" + year4 + "-" + TwoDigits(month) + "-" + TwoDigits(day) + "_" +
         TwoDigits(static_cast<int>(seconds / 3600)) + ":" + TwoDigits(static_cast<int>(seconds / 60 % 60)) +
         ":" + TwoDigits(static_cast<int>(seconds % 60)) + ".fbk";
}

// Only the new line is escaped; the message so far already holds markup that a second pass would
// spoil.
void TBackupDBThread::AddOutput(const std::string& line) {
  SetMessage(Message() + EscapeHtml(line) + "<br />");
}

void TBackupDBThread::Execute() {
  // A raised error is a failure the page shows like a refused one.
  try {
    const std::string file = BackupFileName(db_->DatabaseName(), clock_());
    std::string error;
    const bool ok = db_->BackupDatabase(
        file, [this](const std::string& line) { AddOutput(line); }, error);
    // Replaces the collected output lines, so only the result remains to be shown.
    SetMessage(ok ? std::string(kSuccess) : std::string(kFailed) + " " + EscapeHtml(error));
  } catch (const std::exception& e) {
    SetMessage(std::string(kFailed) + " " + EscapeHtml(e.what()));
  }
  // Reached after success, refusal and exception alike, since the handler above does not return.
  HoldFinalStatus();
}
