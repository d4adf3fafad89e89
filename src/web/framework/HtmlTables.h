#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "platform/FormatSettings.h"

class TBaseDataList;
class TBaseDataset;

/// A raw table row whose value count differs from the column count.
VR_DECLARE_EXCEPTION(EHtmlTableException, Exception);

// The table widgets and page boxes. Tables translate their own captions,
// hints and link captions into Language; cell texts pass through their
// column (value texts, translation when flagged, escaping). Titles and
// table links are HTML the page made. Every widget appends to the text it
// is given.

/// One column of a table: header caption and hint, the row field it shows,
/// and how a stored value becomes the cell's text.
class THtmlTableColumn {
 public:
  THtmlTableColumn(std::string caption, std::string fieldName, bool hideValue, bool translate,
                   std::string hint);

  void SetStyle(const std::string& value) { Style = value; }
  /// Shows `text` for the stored `value` (trimmed, letter case ignored).
  void AddValueText(const std::string& value, const std::string& text);
  /// The escaped cell text of a stored value: "******" for hidden values,
  /// else the value's text from ValueTexts (or the value), translated when
  /// the column says so.
  std::string GetDisplayText(const std::string& value, const std::string& language) const;

  std::string Style;
  std::string Hint;
  std::string FieldName;
  std::string Caption;
  bool HideValue;
  std::vector<std::string> ValueTexts;
  bool Translate;
};

/// The columns of a table, owned, in screen order.
class TTableColumnList {
 public:
  THtmlTableColumn* Add(std::unique_ptr<THtmlTableColumn> column);
  THtmlTableColumn* GetItem(int index) const { return items_.at(static_cast<std::size_t>(index)).get(); }
  int Count() const { return static_cast<int>(items_.size()); }

 private:
  std::vector<std::unique_ptr<THtmlTableColumn>> items_;
};

/// A table whose rows are added in code as texts.
class THtmlRawTable {
 public:
  THtmlRawTable() = default;
  virtual ~THtmlRawTable() = default;
  THtmlRawTable(const THtmlRawTable&) = delete;
  THtmlRawTable& operator=(const THtmlRawTable&) = delete;

  void SetCssClass(const std::string& value) { CssClass = value; }
  void SetTitle(const std::string& value) { Title = value; }
  void SetLanguage(const std::string& value) { Language = value; }
  void SetBaseUrl(const std::string& value) { BaseUrl = value; }
  void SetEditUrl(const std::string& value) { EditUrl = value; }
  void SetDeleteUrl(const std::string& value) { DeleteUrl = value; }
  /// The table keeps owning the column; the pointer is for further settings.
  THtmlTableColumn* AddColumn(const std::string& caption, const std::string& fieldName, bool hideValue,
                              bool translate);
  /// Raises EHtmlTableException "Value count don't match columns count."
  /// and adds nothing when the count differs from ColumnCount.
  void AddRow(const std::string& rowId, const std::vector<std::string>& values);
  void GetHtml(std::string& html);
  virtual void GetRowHtml(std::string& html, int row);

  std::int32_t RowCount = 0;
  std::int32_t ColumnCount = 0;
  std::vector<std::string> Cells;
  std::vector<std::string> RowIds;
  std::string DeleteUrl;
  std::string CssClass;
  std::string EditUrl;
  std::string Title;
  std::string Language;
  std::string BaseUrl;
  std::vector<std::string> TableLinks;
  TTableColumnList Columns;

 private:
  void GetHeaderRowHtml(std::string& html);
};

/// A table over the rows of a query (not owned), with typed cells and per
/// row Edit, Delete and template links.
class THtmlDBTable {
 public:
  explicit THtmlDBTable(const TBaseDataList& rows);
  virtual ~THtmlDBTable() = default;
  THtmlDBTable(const THtmlDBTable&) = delete;
  THtmlDBTable& operator=(const THtmlDBTable&) = delete;

  void SetCssClass(const std::string& value) { CssClass = value; }
  void SetTitle(const std::string& value) { Title = value; }
  void SetEditUrl(const std::string& value) { EditUrl = value; }
  void SetDeleteUrl(const std::string& value) { DeleteUrl = value; }
  void SetBaseUrl(const std::string& value) { BaseUrl = value; }
  void SetLanguage(const std::string& value) { Language = value; }
  void SetFormatSettings(const TFormatSettings& value) { FormatSettings = value; }
  /// The table keeps owning the column.
  THtmlTableColumn* AddColumn(const std::string& caption, const std::string& fieldName, bool hideValue,
                              bool translate, const std::string& hint);
  void GetHtml(std::string& html);
  virtual void GetHeaderRowHtml(std::string& html);
  virtual void GetRowHtml(std::string& html, int row);

  std::string CssClass;
  std::string Title;
  std::string EditUrl;
  std::string DeleteUrl;
  std::string BaseUrl;
  /// Link templates; "<!--field-->" stands for the row's trimmed value of
  /// that field (empty for a field the row lacks), filled in one pass.
  std::vector<std::string> RowLinks;
  std::vector<std::string> TableLinks;
  const TBaseDataList& Rows;
  TTableColumnList Columns;
  std::string Language;
  TFormatSettings FormatSettings;

 protected:
  bool HasLinkColumn() const;
  /// BaseUrl + target + "?id=" or "&amp;id=" + the row's first field.
  std::string RowLink(const TBaseDataset& row, const std::string& target) const;
  void AppendCells(std::string& html, const TBaseDataset& row);
  void AppendLinkCell(std::string& html, const TBaseDataset& row);
};

/// The table of administration, RIS and tool lists ("managetable").
class TAdminTable : public THtmlDBTable {
 public:
  explicit TAdminTable(const TBaseDataList& rows);
};

/// One status of a status table: picture, tooltip and action link.
class THtmlDBStatus {
 public:
  std::string Title;
  std::string Value;
  std::string LinkUrl;
  std::string ImageFile;
  std::string LinkCaption;
  bool IsDefault = false;
};

/// A table with a status picture and a status action per row, chosen by
/// the row's StatusField value.
class THtmlDBStatusTable : public THtmlDBTable {
 public:
  explicit THtmlDBStatusTable(const TBaseDataList& rows);
  void SetStatusField(const std::string& value) { StatusField = value; }
  void AddStatus(const std::string& title, const std::string& value, const std::string& imageFile,
                 const std::string& linkUrl, const std::string& linkCaption, bool isDefault);
  /// The first status of that value; else the last default; else nullptr.
  const THtmlDBStatus* GetStatus(const std::string& value) const;
  void GetHeaderRowHtml(std::string& html) override;
  /// A row without a status gets empty picture and action cells.
  void GetRowHtml(std::string& html, int row) override;

  std::string StatusField;
  std::vector<std::unique_ptr<THtmlDBStatus>> Statuses;
};

/// The question box before a change; texts and URLs go in as given.
std::string GetConfirmBoxHtml(const std::string& text, const std::string& yesUrl, const std::string& noUrl,
                              const std::string& title, const std::string& language);
/// The result box: kind 2 a warning, anything else information.
std::string GetAlertBoxHtml(const std::string& text, const std::string& buttonUrl, const std::string& title,
                            const std::string& buttonCaption, int kind);
/// One dt/dd pair of a description list; the value goes in as given.
std::string GetDescriptionRowHtml(const std::string& caption, const std::string& value,
                                  const std::string& hint, const std::string& language);
