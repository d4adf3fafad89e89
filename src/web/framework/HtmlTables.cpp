/*
 * Builds HTML tables and small page boxes as text with CR LF line ends. A table is set up first
 * with columns, URLs, links and language; GetHtml then appends the frame, the header and one row
 * per record to the caller's string. THtmlRawTable draws on texts stored by AddRow, while
 * THtmlDBTable reads a row list held by reference, which must outlive the table, and formats cells
 * by field kind. THtmlDBStatusTable replaces the header and row steps through virtual calls and
 * reuses the inherited cell and link helpers. Header and rows must agree on the extra link cell,
 * so both test the same settings.
 */
#include "web/framework/HtmlTables.h"

#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// 9999-12-31 23:59:59.999 minus one day: dates from here on mean "never".
constexpr double kNeverFrom = 2958465.0 + 86399999.0 / 86400000.0 - 1.0;

void Line(std::string& html, std::string_view text) {
  html.append(text);
  html.append(kCrLf);
}

using platform::SameTextAscii;

// BaseUrl + target + the row id, joined as one more query parameter.
std::string IdLink(const std::string& baseUrl, const std::string& target, const std::string& id) {
  // A target that already has a query is extended, otherwise one is started: "edit?x=1" with id 7
  // gives "edit?x=1&amp;id=7", and "edit" gives "edit?id=7". The ampersand is written as an entity
  // because the result goes into an href attribute.
  return baseUrl + target + (target.find('?') != std::string::npos ? "&amp;id=" : "?id=") + id;
}

// The text of a row value as cells and links show it; a NULL is empty.
std::string ItemText(const TRepDataItem& item) { return item.IsSet() ? item.GetAsString() : std::string(); }

// Both branches write two table rows, so the data rows start at the same position with or without
// links. The links share one cell across the data columns; the link column, if there is one, gets
// an empty cell of its own.
void AppendTableLinks(std::string& html, const std::vector<std::string>& links, int columns,
                      bool linkColumn) {
  if (links.empty()) {
    Line(html, "<tr></tr>");
  } else {
    Line(html, "<tr><td colspan=\"" + std::to_string(columns) + "\">");
    for (const std::string& link : links) html += link;
    Line(html, "</td>");
    if (linkColumn) Line(html, "<td></td>");
    Line(html, "</tr>");
  }
  Line(html, "<tr></tr>");
}

}  // namespace

// ---------------------------------------------------------------------------
// Columns

THtmlTableColumn::THtmlTableColumn(std::string caption, std::string fieldName, bool hideValue, bool translate,
                                   std::string hint)
    : Hint(std::move(hint)),
      FieldName(std::move(fieldName)),
      Caption(std::move(caption)),
      HideValue(hideValue),
      Translate(translate) {}

// Stored as one "value=text" line that GetDisplayText cuts at the first "=". The text may
// therefore contain that sign, but the value must not.
void THtmlTableColumn::AddValueText(const std::string& value, const std::string& text) {
  ValueTexts.push_back(value + "=" + text);
}

std::string THtmlTableColumn::GetDisplayText(const std::string& value, const std::string& language) const {
  // Hidden values leave here, before any value text or translation could reveal something about
  // them.
  if (HideValue) return "******";
  std::string text = value;
  if (!ValueTexts.empty()) {
    // The stored value is trimmed for the comparison, the left side of the line is not, so
    // AddValueText needs values without outer blanks.
    const std::string_view key = platform::Trim(value);
    for (const std::string& line : ValueTexts) {
      const std::size_t eq = line.find('=');
      if (SameTextAscii(std::string_view(line).substr(0, eq), key)) {
        // With the line "1=Active" the value "1" becomes "Active". A matching line with nothing
        // after the "=" keeps the stored value, and the search ends at the first match either way.
        if (eq != std::string::npos && eq + 1 < line.size()) text = line.substr(eq + 1);
        break;
      }
    }
  }
  // Translation comes before escaping: the lookup needs the plain text, and the translated text
  // needs escaping just as much as the stored one.
  if (Translate) text = TranslateIfLoaded(text, language);
  return EscapeHtml(text);
}

THtmlTableColumn* TTableColumnList::Add(std::unique_ptr<THtmlTableColumn> column) {
  items_.push_back(std::move(column));
  // The list holds pointers, so this address stays valid when the vector grows with later columns.
  return items_.back().get();
}

// ---------------------------------------------------------------------------
// THtmlRawTable

THtmlTableColumn* THtmlRawTable::AddColumn(const std::string& caption, const std::string& fieldName,
                                           bool hideValue, bool translate) {
  THtmlTableColumn* column =
      Columns.Add(std::make_unique<THtmlTableColumn>(caption, fieldName, hideValue, translate, ""));
  // ColumnCount is the row stride of Cells as well as the count AddRow checks against, so columns
  // have to be added before the first row. A later column would shift the cells of the rows
  // already stored.
  ++ColumnCount;
  return column;
}

void THtmlRawTable::AddRow(const std::string& rowId, const std::vector<std::string>& values) {
  // Checked before anything is changed, so a refused row leaves RowCount, RowIds and Cells in
  // step.
  if (values.size() != static_cast<std::size_t>(ColumnCount))
    throw EHtmlTableException("Value count don't match columns count.");
  ++RowCount;
  RowIds.push_back(rowId);
  // Rows lie one after another in a single flat list; GetRowHtml finds them again by multiplying
  // the row index by ColumnCount.
  Cells.insert(Cells.end(), values.begin(), values.end());
}

void THtmlRawTable::GetHeaderRowHtml(std::string& html) {
  Line(html, "  <tr>");
  for (int c = 0; c < Columns.Count(); ++c) {
    const THtmlTableColumn& column = *Columns.GetItem(c);
    html += "  <th title=\"" + TranslateIfLoaded(column.Hint, Language) + "\"";
    if (!column.Style.empty()) html += " style=\"" + column.Style + "\"";
    Line(html, ">" + TranslateIfLoaded(column.Caption, Language) + "</th>");
  }
  // The same test as in GetRowHtml. If the two differed, the header would have one cell more or
  // less than the rows.
  const bool linkColumn = !EditUrl.empty() || !DeleteUrl.empty();
  if (linkColumn) Line(html, "  <th></th>");
  Line(html, "  </tr>");
  AppendTableLinks(html, TableLinks, ColumnCount, linkColumn);
}

void THtmlRawTable::GetRowHtml(std::string& html, int row) {
  Line(html, "  <tr>");
  // With 3 columns, row 2 starts at cell 6 and its cells are 6, 7 and 8.
  const std::size_t first = static_cast<std::size_t>(row) * static_cast<std::size_t>(ColumnCount);
  for (int c = 0; c < ColumnCount; ++c) {
    const THtmlTableColumn& column = *Columns.GetItem(c);
    html += "  <td id=\"" + std::to_string(c) + "\"";
    if (!column.Style.empty()) html += " style=\"" + column.Style + "\"";
    const std::size_t index = first + static_cast<std::size_t>(c);
    // An index past the stored cells is shown as an empty value, which still passes through the
    // column, so a hidden column shows its stars there too.
    Line(html, ">" + column.GetDisplayText(index < Cells.size() ? Cells[index] : std::string(), Language) +
                   "</td>");
  }
  if (!EditUrl.empty() || !DeleteUrl.empty()) {
    // RowIds runs parallel to the rows: AddRow adds one id for each, and the id need not appear in
    // a cell.
    const std::string& id = RowIds[static_cast<std::size_t>(row)];
    html += "  <td id=\"urls\">";
    if (!EditUrl.empty())
      html += "<a href=\"" + IdLink(BaseUrl, EditUrl, id) + "\" title=\"\">" +
              TranslateIfLoaded("Edit", Language) + "</a>";
    if (!DeleteUrl.empty())
      html += "<a href=\"" + IdLink(BaseUrl, DeleteUrl, id) + "\" title=\"\">" +
              TranslateIfLoaded("Delete", Language) + "</a>";
    Line(html, "</td>");
  }
  Line(html, "  </tr>");
}

void THtmlRawTable::GetHtml(std::string& html) {
  // A guess at the final size to save reallocations; a longer table simply grows the string
  // further.
  html.reserve(html.size() + 512 + Cells.size() * 48);
  Line(html, "  <div class=\"" + CssClass + "\">");
  if (!Title.empty()) Line(html, "          <h2>" + Title + "</h2>");
  Line(html, "  <div class=\"table-responsive\">");
  Line(html, "    <table class=\"table  table-striped\">");
  GetHeaderRowHtml(html);
  for (int r = 0; r < RowCount; ++r) GetRowHtml(html, r);
  Line(html, "    </table>");
  Line(html, "  </div>");
  Line(html, "  </div>");
}

// ---------------------------------------------------------------------------
// THtmlDBTable

THtmlDBTable::THtmlDBTable(const TBaseDataList& rows) : Rows(rows) {}

THtmlTableColumn* THtmlDBTable::AddColumn(const std::string& caption, const std::string& fieldName,
                                          bool hideValue, bool translate, const std::string& hint) {
  return Columns.Add(std::make_unique<THtmlTableColumn>(caption, fieldName, hideValue, translate, hint));
}

// The one test for the link cell. The header and AppendLinkCell both call it, so the column exists
// in both or in neither.
bool THtmlDBTable::HasLinkColumn() const {
  return !EditUrl.empty() || !DeleteUrl.empty() || !RowLinks.empty();
}

std::string THtmlDBTable::RowLink(const TBaseDataset& row, const std::string& target) const {
  // The id is the row's first field, whichever columns are on show, so the query has to select the
  // key first. A row without fields or with a NULL there gives an empty id.
  const std::string id = row.GetCount() > 0 ? ItemText(row.GetItem(0)) : std::string();
  return IdLink(BaseUrl, target, id);
}

void THtmlDBTable::GetHtml(std::string& html) {
  // One growing text for the whole table: a guess of the row size up
  // front, and each row appended once.
  html.reserve(html.size() + 1024 +
               static_cast<std::size_t>(Rows.GetCount()) *
                   (64 + 48 * static_cast<std::size_t>(Columns.Count())));
  Line(html, "  <div class=\"" + CssClass + "\">");
  if (!Title.empty()) Line(html, "          <h2>" + Title + "</h2>");
  Line(html, "  <div class=\"table-responsive\">");
  Line(html, "    <table class=\"table  table-striped\">");
  // This call and GetRowHtml below are virtual: a derived table changes its header and rows here
  // while the frame stays the same. An override of one must keep its cell count in line with the
  // other.
  GetHeaderRowHtml(html);
  for (int r = 0; r < Rows.GetCount(); ++r) GetRowHtml(html, r);
  Line(html, "    </table>");
  Line(html, "  </div>");
  Line(html, "  </div>");
}

void THtmlDBTable::GetHeaderRowHtml(std::string& html) {
  Line(html, "<tr>");
  for (int c = 0; c < Columns.Count(); ++c) {
    const THtmlTableColumn& column = *Columns.GetItem(c);
    Line(html, "  <th title=\"" + TranslateIfLoaded(column.Hint, Language) + "\">" +
                   TranslateIfLoaded(column.Caption, Language) + "</th>");
  }
  const bool linkColumn = HasLinkColumn();
  if (linkColumn) Line(html, "  <th></th>");
  Line(html, "</tr>");
  AppendTableLinks(html, TableLinks, Columns.Count(), linkColumn);
}

// Appends one cell per column, without the surrounding row tags, so a derived table can put its
// own cells before and after. The kind of the field picks the format; kinds without a branch here,
// and fields the row lacks, go through the column's GetDisplayText.
void THtmlDBTable::AppendCells(std::string& html, const TBaseDataset& row) {
  for (int c = 0; c < Columns.Count(); ++c) {
    const THtmlTableColumn& column = *Columns.GetItem(c);
    const std::string id = std::to_string(c);
    const TRepDataItem* item = row.FindItem(column.FieldName);
    if (item && item->Kind() == ftDateTime) {
      // An unset date must be caught before GetAsDateTime is asked for a value; it becomes an
      // empty, self-closed cell.
      if (!item->IsSet()) {
        html += "  <td id=\"" + id + "\" />";
        continue;
      }
      const double value = item->GetAsDateTime();
      std::string text;
      // Midnight of 9999-12-31 is 2958465.0 and lies just above the limit, so a last day stored
      // without a time also reads "Never".
      if (value >= kNeverFrom) {
        text = EscapeHtml(TranslateIfLoaded("Never", Language));
      } else {
        // The whole part of the value counts days and the fraction is the time of day. A value
        // below 1 has no day to show: 0.5 is written as a time alone, 1.5 as date and time.
        text = value < 1.0 ? TimeToStrBySettings(value, FormatSettings)
                           : DateTimeToStrBySettings(value, FormatSettings);
      }
      Line(html, "  <td id=\"" + id + "\">" + text + "</td>");
    } else if (item && item->Kind() == ftFloat) {
      std::string text;
      if (item->IsSet()) {
        text = TFloatDataElement::FormatGeneral(item->GetAsDouble(), 15);
        // The number is formatted with a point first and then given the configured separator, so
        // 1.5 reads "1,5" where that is a comma. An unset number leaves the cell empty.
        for (char& ch : text) {
          if (ch == '.') ch = FormatSettings.DecimalSeparator;
        }
      }
      Line(html, "  <td id=\"" + id + "\">" + EscapeHtml(text) + "</td>");
    } else if (item && item->Kind() == ftBlob) {
      // The content of a blob is not read; the cell holds this fixed word, whether or not the
      // field is set.
      Line(html, "  <td  id=\"" + id + "\">BINARY</td>");
    } else {
      Line(html, "  <td id=\"" + id + "\">" +
                     column.GetDisplayText(item ? ItemText(*item) : std::string(), Language) + "</td>");
    }
  }
}

namespace {

// The template with every "<!--name-->" replaced by the row's trimmed value
// of that field (empty when the row has none). One pass: a value that
// itself holds a placeholder is copied, not expanded again.
void AppendFilledTemplate(std::string& html, const std::string& link, const TBaseDataset& row) {
  // `at` is the first character not yet copied. For "x<!--ID-->y", `open` is 1 and `close` is 7,
  // the name is the 2 characters from 5 on, and copying goes on at 10 with "y".
  std::size_t at = 0;
  while (at < link.size()) {
    const std::size_t open = link.find("<!--", at);
    if (open == std::string::npos) break;
    // Searched behind the opening mark, so the dashes of "<!--" cannot count as part of the
    // closing one.
    const std::size_t close = link.find("-->", open + 4);
    // A mark without its end is no placeholder; the append after the loop copies it as it stands.
    if (close == std::string::npos) break;
    html.append(link, at, open - at);
    const std::string name = link.substr(open + 4, close - open - 4);
    if (const TRepDataItem* item = row.FindItem(name)) html += platform::Trim(ItemText(*item));
    at = close + 3;
  }
  html.append(link, at, std::string::npos);
}

}  // namespace

void THtmlDBTable::AppendLinkCell(std::string& html, const TBaseDataset& row) {
  if (!HasLinkColumn()) return;
  Line(html, "  <td id=\"urls\">");
  if (!EditUrl.empty())
    Line(html, "    <a href=\"" + RowLink(row, EditUrl) + "\" title=\"\">" +
                   TranslateIfLoaded("Edit", Language) + "</a>");
  if (!DeleteUrl.empty())
    Line(html, "    <a href=\"" + RowLink(row, DeleteUrl) + "\" title=\"\">" +
                   TranslateIfLoaded("Delete", Language) + "</a>");
  // The templates bring their own markup; only their placeholders are replaced, so no anchor is
  // put around them here.
  for (const std::string& link : RowLinks) AppendFilledTemplate(html, link, row);
  Line(html, "  </td>");
}

void THtmlDBTable::GetRowHtml(std::string& html, int rowIndex) {
  const TBaseDataset& row = Rows.GetItem(rowIndex);
  Line(html, "<tr>");
  AppendCells(html, row);
  AppendLinkCell(html, row);
  Line(html, "</tr>");
}

// Differs from the base class in its initial CSS class alone, which SetCssClass can still replace.
TAdminTable::TAdminTable(const TBaseDataList& rows) : THtmlDBTable(rows) { CssClass = "managetable"; }

// ---------------------------------------------------------------------------
// THtmlDBStatusTable

THtmlDBStatusTable::THtmlDBStatusTable(const TBaseDataList& rows) : THtmlDBTable(rows) {}

// The order of the calls counts: GetStatus takes the first entry with a matching value, but the
// last one marked as default.
void THtmlDBStatusTable::AddStatus(const std::string& title, const std::string& value,
                                   const std::string& imageFile, const std::string& linkUrl,
                                   const std::string& linkCaption, bool isDefault) {
  auto status = std::make_unique<THtmlDBStatus>();
  status->Title = title;
  status->Value = value;
  status->ImageFile = imageFile;
  status->LinkUrl = linkUrl;
  status->LinkCaption = linkCaption;
  status->IsDefault = isDefault;
  Statuses.push_back(std::move(status));
}

const THtmlDBStatus* THtmlDBStatusTable::GetStatus(const std::string& value) const {
  const THtmlDBStatus* result = nullptr;
  for (const auto& status : Statuses) {
    // Compared exactly, with letter case and blanks, unlike the value texts of a column. A match
    // returns at once and so wins over a default seen earlier. The table owns the status returned.
    if (status->Value == value) return status.get();
    if (status->IsDefault) result = status.get();
  }
  return result;
}

// Adds a heading cell for the picture in front and one for the action behind the data columns,
// matching GetRowHtml. Column hints and TableLinks are not written by this version.
void THtmlDBStatusTable::GetHeaderRowHtml(std::string& html) {
  Line(html, "<tr>");
  Line(html, "  <th></th>");
  for (int c = 0; c < Columns.Count(); ++c)
    Line(html, "  <th>" + TranslateIfLoaded(Columns.GetItem(c)->Caption, Language) + "</th>");
  Line(html, "  <th></th>");
  if (HasLinkColumn()) Line(html, "  <th></th>");
  Line(html, "</tr>");
}

void THtmlDBStatusTable::GetRowHtml(std::string& html, int rowIndex) {
  const TBaseDataset& row = Rows.GetItem(rowIndex);
  // The status field is looked up in the row itself, so it need not be one of the shown columns. A
  // row without it is looked up with an empty value, which can still end at the default status.
  const TRepDataItem* field = row.FindItem(StatusField);
  const THtmlDBStatus* status = GetStatus(field ? ItemText(*field) : std::string());
  Line(html, "<tr>");
  if (status) {
    Line(html, "<td>  <img src=\"/file?name=web/" + status->ImageFile + "\" alt=\"status\" title=\"" +
                   status->Title + "\" /></td>");
  } else {
    // The empty cell keeps the data columns under their headings.
    Line(html, "<td></td>");
  }
  AppendCells(html, row);
  if (status) {
    // The action link is built like Edit and Delete, with the id from the row's first field.
    Line(html, "<td>    <a href=\"" + RowLink(row, status->LinkUrl) + "\" title=\"\">" + status->LinkCaption +
                   "</a>");
    Line(html, "</td>");
  } else {
    Line(html, "<td></td>");
  }
  AppendLinkCell(html, row);
  Line(html, "</tr>");
}

// ---------------------------------------------------------------------------
// Boxes

std::string GetConfirmBoxHtml(const std::string& text, const std::string& yesUrl, const std::string& noUrl,
                              const std::string& title, const std::string& language) {
  // The answer lies in the link that is followed, so the page needs no form. The two button
  // captions are translated here; title and text must arrive in the right language.
  std::string html;
  Line(html, "        <h2>" + title + "</h2>");
  Line(html, "        <div class=\"alert alert-info\">");
  Line(html, "      <p>" + text + "</p>");
  Line(html, "      <div class=\"navlink\">");
  Line(html, "        <a href=\"" + yesUrl + "\"><button type=\"button\" class=\"btn btn-danger\">" +
                 TranslateIfLoaded("Yes", language) + "</button></a>");
  Line(html, "        <a href=\"" + noUrl + "\"><button type=\"button\" class=\"btn btn-primary\">" +
                 TranslateIfLoaded("No", language) + "</button></a>");
  Line(html, "      </div>");
  Line(html, "       </div>");
  return html;
}

// The heading and the button each drop out when their text or URL is empty. There is no language
// parameter, so the caller passes texts that are already translated.
std::string GetAlertBoxHtml(const std::string& text, const std::string& buttonUrl, const std::string& title,
                            const std::string& buttonCaption, int kind) {
  std::string html;
  Line(html,
       std::string("        <div class=\"alert ") + (kind == 2 ? "alert-warning" : "alert-info") + "\">");
  if (!title.empty()) Line(html, "        <h2>" + title + "</h2>");
  Line(html, "      <p>" + text + "</p>");
  if (!buttonUrl.empty()) {
    Line(html, "      <div class=\"navlink\">");
    Line(html, "        <a class=\"btn btn-primary\" href=\"" + buttonUrl + "\">" + buttonCaption + "</a>");
    Line(html, "      </div>");
  }
  Line(html, "       </div>");
  return html;
}

std::string GetDescriptionRowHtml(const std::string& caption, const std::string& value,
                                  const std::string& hint, const std::string& language) {
  std::string html;
  // The hint is escaped because it stands inside an attribute. The caption is looked up without
  // its colon, which is added after translation.
  Line(html, "  <dt class=\"col-sm-4 text-truncate\" title=\"" + EscapeHtml(hint) + "\">" +
                 TranslateIfLoaded(caption, language) + ":</dt>");
  Line(html, "  <dd class=\"col-sm-8\">" + value + "</dd>");
  return html;
}
