#pragma once

#include <string>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/tools/detail/ToolPage.h"

class TRepDataItem;
class TRepDataset;

/// "admin/tools/dbedit": direct access to the database for an
/// administrator. Lists the user tables and a table's rows (at most 10,000),
/// edits, adds and deletes rows of tables that hold no stored DICOM data
/// through the row operations (so replication and the notifier see every
/// change), runs a typed select read-only, and starts and shows the
/// patient-name fix ("fixpatname") and the database backup ("backupdb").
///
/// Every table name and row ID comes from the request: names pass the
/// database layer's structure check, values are converted by the column's
/// kind. Saving a form and deleting a row need the session's confirmation
/// token, which the form and the confirmation carry.
class TDBEditHtmlObject : public TToolPage {
 public:
  static constexpr const char* kFixJobName = "fixpatname";
  static constexpr const char* kBackupJobName = "backupdb";
  static constexpr int kMaxRows = 10000;

  explicit TDBEditHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

  /// A column value as the forms show it: integers and texts as they are,
  /// decimals in the general format with the session's separator, date-times
  /// in the session's format, booleans "t" or "0"; empty for NULL, blobs
  /// and unknown kinds.
  static std::string FieldText(const TRepDataItem& item, const TFormatSettings& format);
  /// Writes a non-empty form text into the column by its kind (booleans:
  /// true for "t", else false; blobs and unknown kinds are not written).
  /// False, leaving the column as it was, for a text that does not convert.
  static bool SetFieldText(TRepDataItem& item, const std::string& text, const TFormatSettings& format,
                           const std::string& language);

 private:
  void ShowTables();
  void ShowDatasets();
  void Edit();
  void Add();
  void Insert();
  void AskDelete();
  void RealDelete();
  void SqlQuery();
  void FixUpperCasePatientName();
  void BackupDB();

  void ShowEditForm(const std::string& error, const std::vector<std::pair<std::string, std::string>>& lines);
  void ShowRefusal(const std::string& table);
  void RedirectToTable(const std::string& table);
};
