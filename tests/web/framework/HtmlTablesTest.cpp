// The table widgets and page boxes: column display texts, the raw table,
// the database tables over built rows and over USERS rows of a real
// database, status tables, and the confirmation, alert and description
// boxes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/RepDataset.h"
#include "support/WidgetBalance.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/framework/HtmlTables.h"

namespace {

// Counts matches that do not overlap, since each search resumes behind the last match: "aaaa"
// holds "aa" twice. part must not be empty, because the search moves on by its size and would
// otherwise find the same place again without end.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A row of ID, NAME, STATUS, CHANGED (date-time), SIZE (float), DATA (blob).
void AddRow(TBaseDataList& rows, const std::string& id, const std::string& name, const std::string& status,
            double changed, bool changedSet = true) {
  auto row = std::make_unique<TBaseDataset>("users");
  row->AddItem("ID", ftString, 40).SetAsString(id);
  row->AddItem("NAME", ftString, 64).SetAsString(name);
  row->AddItem("STATUS", ftString, 8).SetAsString(status);
  TRepDataItem& date = row->AddItem("CHANGED", ftDateTime, 0);
  // When no value is set the field stays null, which the table draws as an empty cell. Storing 0
  // instead would be a real date-time and would be drawn as one.
  if (changedSet) date.SetAsDateTime(changed);
  row->AddItem("SIZE", ftFloat, 0).SetAsDouble(1.25);
  // These bytes are not expected in any output: the cell of a blob field reads BINARY instead.
  row->AddItem("DATA", ftBlob, 0).SetAsString("xyz");
  // The list takes ownership, so row is null after this and the references got from AddItem must
  // be finished with by then.
  rows.Add(std::move(row));
}

std::string Render(THtmlDBTable& table) {
  std::string html;
  table.GetHtml(html);
  return html;
}

// Pins the order of the steps behind a display text. Hiding comes first and gives six asterisks,
// even for an empty value. Otherwise the value is trimmed and compared with the value texts
// regardless of letter case, so " 1 \t" finds "1" and gives "Active". When no text is found, or
// the text found is empty, the value comes back as it was, blanks included. The result is escaped
// for HTML.
TEST(HtmlTableColumnTest, DisplayTextsMapHideTranslateAndEscape) {
  struct {
    const char* name;
    bool hide;
    const char* value;
    const char* expected;
  } cases[] = {
      {"mapped", false, "1", "Active"},
      {"mapped after trimming", false, " 1 \t", "Active"},
      {"letter case ignored", false, "x", "Ex"},
      {"unmapped keeps the value", false, "7", "7"},
      {"empty text keeps the untrimmed value", false, " 2 ", " 2 "},
      {"escaped", false, "<b>&'\"", "&lt;b&gt;&amp;&apos;&quot;"},
      {"hidden", true, "secret", "******"},
      {"hidden empty", true, "", "******"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlTableColumn column("Status", "STATUS", c.hide, false, "");
    column.AddValueText("0", "Disabled");
    column.AddValueText("1", "Active");
    column.AddValueText("X", "Ex");
    // An empty text counts as no text at all: " 2 " is matched as "2", but the cell shows the
    // value with its blanks rather than nothing.
    column.AddValueText("2", "");
    EXPECT_EQ(column.GetDisplayText(c.value, "en"), c.expected);
  }
  // This column has the translate flag set, the fourth argument. Escaping still applies to a text
  // for which no translation is found.
  THtmlTableColumn plain("Name", "NAME", false, true, "");
  EXPECT_EQ(plain.GetDisplayText("a<b", "xx"), "a&lt;b");  // no such language: the text itself
}

// Builds one table with a styled, a mapped and a hidden column and checks its parts, then two
// small tables for the link with a query and for the table without rows. The HTML is compared in
// fragments with exact blanks and line ends, so a change of layout alone breaks these checks too.
TEST(HtmlRawTableTest, RendersHeaderRowsLinksAndRefusesWrongCounts) {
  THtmlRawTable table;
  table.SetCssClass("certs");
  table.SetTitle("<i>Certificates</i>");
  table.AddColumn("Name", "", false, false)->SetStyle("text-align: right");
  table.AddColumn("Status", "", false, false)->AddValueText("1", "Active");
  table.AddColumn("Key", "", true, false);
  table.SetDeleteUrl("admin/tools/ceritficates/askdelcert");
  table.AddRow("17", {"a<b", " 1 ", "k"});
  // The status "0" has no text here and is shown as it is, so "Active" comes from the first row
  // only. The empty key must still render as asterisks.
  table.AddRow("18", {"c", "0", ""});
  // A row needs one value per column, here three. The counts checked after the catch show that the
  // refused row leaves nothing behind: two rows and 2 * 3 = 6 cells.
  try {
    table.AddRow("19", {"only", "two"});
    FAIL() << "no exception";
  } catch (const EHtmlTableException& e) {
    EXPECT_STREQ(e.what(), "Value count don't match columns count.");
  }
  EXPECT_EQ(table.RowCount, 2);
  EXPECT_EQ(table.Cells.size(), 6u);
  table.TableLinks = {"<a href=\"u\">Upload</a>", "<a href=\"s\">Self</a>"};

  std::string html;
  table.GetHtml(html);
  // The title is written as markup, so its tags survive, while the cell text "a<b" below comes out
  // escaped.
  EXPECT_NE(html.find("<h2><i>Certificates</i></h2>"), std::string::npos);
  EXPECT_NE(html.find("<table class=\"table  table-striped\">"), std::string::npos);
  EXPECT_NE(html.find("<th title=\"\" style=\"text-align: right\">Name</th>"), std::string::npos);
  // The table's own links share one cell that spans the three data columns. The empty cell after
  // it fills the extra column that holds the row links.
  EXPECT_NE(
      html.find("<tr><td colspan=\"3\">\r\n<a href=\"u\">Upload</a><a href=\"s\">Self</a></td>\r\n<td></td>"),
      std::string::npos)
      << html;
  // The style set on the column reaches both the header cell and the data cells. The id of a cell
  // is its column's index, so the same id returns in each row.
  EXPECT_NE(html.find("<td id=\"0\" style=\"text-align: right\">a&lt;b</td>"), std::string::npos);
  EXPECT_NE(html.find("<td id=\"1\">Active</td>"), std::string::npos);
  // Both rows show asterisks in the hidden column, the one with the empty value included, so the
  // output does not tell whether a key is set.
  EXPECT_EQ(Count(html, "<td id=\"2\">******</td>"), 2u);
  EXPECT_NE(html.find("href=\"admin/tools/ceritficates/askdelcert?id=17\" title=\"\">Delete</a>"),
            std::string::npos);
  // A link appears only for a URL that was set: this table has a delete URL but no edit URL.
  EXPECT_EQ(html.find(">Edit<"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;

  THtmlRawTable empty;
  empty.AddColumn("A", "", false, false);
  // The URL already has a query, so the id is joined with an escaped ampersand instead of a
  // question mark.
  empty.SetEditUrl("x?cmd=e");
  empty.AddRow("5", {"v"});
  std::string out;
  empty.GetHtml(out);
  EXPECT_NE(out.find("href=\"x?cmd=e&amp;id=5\""), std::string::npos);
  THtmlRawTable bare;
  bare.AddColumn("A", "", false, false);
  // The string is used again, so it is cleared first to keep the previous table's cells out of the
  // checks below.
  out.clear();
  bare.GetHtml(out);
  EXPECT_EQ(out.find("<td"), std::string::npos);
  EXPECT_EQ(out.find("<th></th>"), std::string::npos);
  // Without links and rows two empty table rows remain, and neither a data cell nor an empty
  // header cell is written.
  EXPECT_EQ(Count(out, "<tr></tr>"), 2u);
}

// Three rows that differ in date and status go through columns of different field kinds. The kind
// decides the text: a float follows the format settings, a blob reads BINARY, a null date gives an
// empty cell, and a field that the rows lack gives an empty cell instead of an error.
TEST(HtmlDBTableTest, CellsFollowTheFieldKinds) {
  TBaseDataList rows;
  AddRow(rows, "AB12", "x<y", "1", 2958465.9999);   // 9999-12-31: never
  AddRow(rows, "CD34", "z", " 0 ", 0.5);            // noon, a time alone
  AddRow(rows, "EF56", "w", "1", 45000.25, false);  // no date
  TFormatSettings format;
  // With this separator the size 1.25 must come out as "1,25" in all three rows, which shows that
  // the table uses the settings it was given and not a default.
  format.DecimalSeparator = ',';
  TAdminTable table(rows);
  table.SetFormatSettings(format);
  table.SetTitle("Users");
  table.AddColumn("Name", "NAME", false, false, "The name");
  table.AddColumn("Status", "STATUS", false, false, "")->AddValueText("1", "Active");
  table.AddColumn("Size", "SIZE", false, false, "");
  table.AddColumn("Changed", "CHANGED", false, false, "");
  table.AddColumn("Data", "DATA", false, false, "");
  table.AddColumn("Missing", "NOSUCH", false, false, "");
  const std::string html = Render(table);
  // Searching backwards from position 0 can only match at the very start, so this checks how the
  // output begins.
  EXPECT_EQ(html.rfind("  <div class=\"managetable\">\r\n          <h2>Users</h2>\r\n", 0), 0u);
  EXPECT_NE(html.find("  <th title=\"The name\">Name</th>"), std::string::npos);
  EXPECT_NE(html.find("<td id=\"0\">x&lt;y</td>"), std::string::npos);
  EXPECT_EQ(Count(html, "<td id=\"1\">Active</td>"), 2u);
  // Only the lookup of a value text trims. The status " 0 " finds none and keeps its blanks.
  EXPECT_NE(html.find("<td id=\"1\"> 0 </td>"), std::string::npos);
  EXPECT_EQ(Count(html, "<td id=\"2\">1,25</td>"), 3u);
  EXPECT_NE(html.find("<td id=\"3\">Never</td>"), std::string::npos);
  // The value 0.5 has no day part, so the cell starts directly with the time. The check leaves
  // open what follows the minutes.
  EXPECT_NE(html.find("<td id=\"3\">12:00"), std::string::npos);
  // Only the third row can match, because the other two have text in their date cell before the
  // blob cell.
  EXPECT_NE(html.find("  <td id=\"3\" />  <td  id=\"4\">BINARY</td>"), std::string::npos) << html;
  EXPECT_EQ(Count(html, "<td id=\"5\"></td>"), 3u);
  // No links: neither the header cell nor the urls cell.
  EXPECT_EQ(html.find("urls"), std::string::npos);
  EXPECT_EQ(html.find("<th></th>"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;
}

// Each case renders one row with a different base URL or edit URL. The id follows a question mark
// or, behind an existing query, an escaped ampersand. The base URL goes in front of the edit and
// delete links but not in front of the row links, whose text is the caller's own apart from the
// placeholders.
TEST(HtmlDBTableTest, RowLinksCarryTheIdAndFillPlaceholdersOnce) {
  TBaseDataList rows;
  AddRow(rows, "AB12", "<!--ID--><!--NAME-->", "1", 1.0);
  struct {
    const char* name;
    const char* base;
    const char* edit;
    const char* expected;
  } cases[] = {
      {"no query", "", "admin/users/edit", "<a href=\"admin/users/edit?id=AB12\" title=\"\">Edit</a>"},
      {"query", "", "pacs?cmd=x", "<a href=\"pacs?cmd=x&amp;id=AB12\" title=\"\">Edit</a>"},
      {"base url", "/", "pacs?cmd=x", "<a href=\"/pacs?cmd=x&amp;id=AB12\" title=\"\">Edit</a>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    THtmlDBTable table(rows);
    table.SetBaseUrl(c.base);
    table.SetEditUrl(c.edit);
    table.SetDeleteUrl("admin/users/askdel");
    table.AddColumn("Name", "NAME", false, false, "");
    // The field name in a placeholder is matched regardless of letter case, so both forms become
    // AB12.
    table.RowLinks.push_back("<a href=\"x?a=<!--ID-->&amp;b=<!--id-->\">X</a>");
    // The name of this row consists of placeholders itself, so filling the link twice would show
    // at once. A field that does not exist fills in as empty text.
    table.RowLinks.push_back("<a href=\"y?n=<!--NAME-->&amp;m=<!--NOSUCH-->\">Y</a>");
    table.TableLinks.push_back("<a href=\"new\">New</a>");
    const std::string html = Render(table);
    EXPECT_NE(html.find(c.expected), std::string::npos) << html;
    EXPECT_NE(
        html.find(std::string("href=\"") + c.base + "admin/users/askdel?id=AB12\" title=\"\">Delete</a>"),
        std::string::npos);
    EXPECT_NE(html.find("<a href=\"x?a=AB12&amp;b=AB12\">X</a>"), std::string::npos);
    // The value's own placeholders stay as they are.
    EXPECT_NE(html.find("<a href=\"y?n=<!--ID--><!--NAME-->&amp;m=\">Y</a>"), std::string::npos) << html;
    EXPECT_NE(
        html.find(
            "<tr><td colspan=\"1\">\r\n<a href=\"new\">New</a></td>\r\n<td></td>\r\n</tr>\r\n<tr></tr>"),
        std::string::npos);
  }
}

// With no rows and no links there is no data cell at all, only the header row and two empty table
// rows before the closing tag.
TEST(HtmlDBTableTest, EmptyTablesRenderTheHeaderOnly) {
  TBaseDataList rows;
  THtmlDBTable table(rows);
  table.AddColumn("A", "A", false, false, "");
  const std::string html = Render(table);
  EXPECT_NE(html.find("</tr>\r\n<tr></tr>\r\n<tr></tr>\r\n    </table>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<td"), std::string::npos);
}

// A status is chosen by comparing the row's status field with the value of each status. When none
// matches, the one added with the default flag is used: "x" is neither "t" nor "f" and so gets
// "Stopped", picture and link included.
TEST(HtmlDBStatusTableTest, StatusesChooseByValueThenDefault) {
  TBaseDataList rows;
  AddRow(rows, "R1", "running", "t", 1.0);
  AddRow(rows, "R2", "stopped", "x", 1.0);
  THtmlDBStatusTable table(rows);
  table.SetStatusField("STATUS");
  table.SetEditUrl("routes/edit");
  table.AddColumn("Name", "NAME", false, false, "");
  table.AddStatus("Running", "t", "layouts/white/roundgreen.png", "routes/stop", "Stop", false);
  table.AddStatus("Stopped", "f", "layouts/white/roundred.png", "routes/start", "Start", true);
  EXPECT_EQ(table.GetStatus("t")->Title, "Running");
  EXPECT_EQ(table.GetStatus("x")->Title, "Stopped");
  const std::string html = Render(table);
  // One unnamed header cell stands before the columns for the status picture, and two stand after
  // them for links, so that the header matches the width of the rows.
  EXPECT_NE(html.find("<tr>\r\n  <th></th>\r\n  <th>Name</th>\r\n  <th></th>\r\n  <th></th>\r\n</tr>\r\n"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("<td>  <img src=\"/file?name=web/layouts/white/roundgreen.png\" alt=\"status\" "
                      "title=\"Running\" /></td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td>    <a href=\"routes/stop?id=R1\" title=\"\">Stop</a>\r\n</td>"),
            std::string::npos);
  EXPECT_NE(html.find("<td>    <a href=\"routes/start?id=R2\" title=\"\">Start</a>\r\n</td>"),
            std::string::npos);
  EXPECT_EQ(html.find("<tr></tr>"), std::string::npos);
  EXPECT_EQ(webtest::UnbalancedTags(html), "") << html;

  // Without a default status an unknown value yields null, so callers of GetStatus must check the
  // result. The row is still drawn, with empty cells where picture and link would be.
  THtmlDBStatusTable bare(rows);
  bare.SetStatusField("STATUS");
  bare.AddColumn("Name", "NAME", false, false, "");
  bare.AddStatus("Running", "t", "g.png", "stop", "Stop", false);
  EXPECT_EQ(bare.GetStatus("x"), nullptr);
  const std::string out = Render(bare);
  EXPECT_NE(out.find("<tr>\r\n<td></td>\r\n  <td id=\"0\">stopped</td>\r\n<td></td>\r\n</tr>"),
            std::string::npos)
      << out;
}

// Compares the boxes as whole strings. The confirmation box writes its heading even when the title
// is empty, while the alert box leaves out an empty heading. Only kind 2 gives the warning style;
// 3 falls back to the info style like 0 and 1.
TEST(HtmlBoxTest, BoxesWriteTheirLines) {
  EXPECT_EQ(GetConfirmBoxHtml("Delete it?", "y?id=1", "n", "", "en"),
            "        <h2></h2>\r\n        <div class=\"alert alert-info\">\r\n      <p>Delete it?</p>\r\n"
            "      <div class=\"navlink\">\r\n        <a href=\"y?id=1\"><button type=\"button\" class=\"btn "
            "btn-danger\">Yes</button></a>\r\n        <a href=\"n\"><button type=\"button\" class=\"btn "
            "btn-primary\">No</button></a>\r\n      </div>\r\n       </div>\r\n");
  struct {
    int kind;
    const char* cls;
  } kinds[] = {{0, "alert-info"}, {1, "alert-info"}, {2, "alert-warning"}, {3, "alert-info"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // An empty link drops the whole button block, so the caption "OK" must not appear.
    const std::string html = GetAlertBoxHtml("Done", "", "", "OK", k.kind);
    EXPECT_EQ(html, std::string("        <div class=\"alert ") + k.cls +
                        "\">\r\n      <p>Done</p>\r\n       </div>\r\n");
  }
  EXPECT_EQ(
      GetAlertBoxHtml("Done", "back", "T", "OK", 1),
      "        <div class=\"alert alert-info\">\r\n        <h2>T</h2>\r\n      <p>Done</p>\r\n      <div "
      "class=\"navlink\">\r\n        <a class=\"btn btn-primary\" href=\"back\">OK</a>\r\n      </div>\r\n   "
      "    "
      "</div>\r\n");
  // The label gets a colon and the hint is escaped, but the value is written as markup, so callers
  // have to escape plain text themselves.
  EXPECT_EQ(GetDescriptionRowHtml("Name", "<b>v</b>", "a\"b", "en"),
            "  <dt class=\"col-sm-4 text-truncate\" title=\"a&quot;b\">Name:</dt>\r\n  <dd "
            "class=\"col-sm-8\"><b>v</b></dd>\r\n");
}

// USERS rows of a real database: links, "Never", the status texts and a
// login name that looks like a placeholder.
TEST(HtmlDBTableTest, UsersRowsOfADatabaseRender) {
  dbitest::TTestDatabase db;
  const std::string plain = dbitest::AddParty(db, "plain", "pw", {});
  const std::string tricky = dbitest::AddParty(db, "x<!--ID-->y", "pw", {});
  // The query puts blanks around the status, so the value text is found only if the field is
  // trimmed. It also gives one user the last day of the year 9999 and leaves the other's real
  // date, so exactly one cell may read "Never".
  auto rows = db.DB().OpenSQL(
      "select id, loginname, ' ' || status || ' ' as st, case when loginname = 'plain' then "
      "cast('9999-12-31 23:59:59' as timestamp) else lastupdate end as lastupdate from users order by "
      "loginname",
      {}, 100);
  // The counts below rely on these two users being the only rows, so a different number ends the
  // test here.
  ASSERT_EQ(rows->GetCount(), 2);
  TAdminTable table(*rows);
  table.SetEditUrl("admin/users/edit");
  table.SetDeleteUrl("admin/users?cmd=askdel");
  // The columns name their fields in capitals and still find those that the query names in small
  // letters.
  table.AddColumn("Login", "LOGINNAME", false, false, "");
  table.AddColumn("Status", "ST", false, false, "")->AddValueText("1", "Active");
  table.AddColumn("Changed", "LASTUPDATE", false, false, "");
  table.RowLinks.push_back("<a href=\"u?l=<!--LOGINNAME-->\">L</a>");
  const std::string html = Render(table);
  for (const std::string& id : {plain, tricky}) {
    EXPECT_NE(html.find("href=\"admin/users/edit?id=" + id + "\""), std::string::npos) << html;
    EXPECT_NE(html.find("href=\"admin/users?cmd=askdel&amp;id=" + id + "\""), std::string::npos);
  }
  EXPECT_EQ(Count(html, "<td id=\"1\">Active</td>"), 2u);
  EXPECT_EQ(Count(html, "<td id=\"2\">Never</td>"), 1u);
  // In the cell the login name is escaped like other text, and in the link below the placeholder
  // inside it is left as it is instead of being replaced by the id.
  EXPECT_NE(html.find("<td id=\"0\">x&lt;!--ID--&gt;y</td>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"u?l=x<!--ID-->y\">L</a>"), std::string::npos);
}

}  // namespace
