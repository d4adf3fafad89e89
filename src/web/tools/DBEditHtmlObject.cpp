/*
 * Serves the generic table editor at admin/tools/dbedit, a free select query and the pages of two
 * background jobs. The command table sends each request to one method, which reads its parameters
 * and sets the answer. Edit and Add both build their fields for ShowEditForm, whose form posts to
 * Insert; Insert writes the row and redirects to the table's list, or shows the form again with
 * the posted texts. AskDelete only asks, and its link leads to RealDelete. Nothing is remembered
 * between these requests, so table name and row id travel in hidden fields and links. The job
 * pages instead share the registry of maintenance threads.
 */
#include "web/tools/DBEditHtmlObject.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "archive/OrderStore.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "host/Log.h"
#include "host/MaintenanceThread.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/tools/DatabaseJobs.h"

using webtools::detail::Format;
using webtools::detail::JobInfoBox;
using webtools::detail::NavLink;

namespace {

// Every table starts with ID, HASH and LASTUPDATE, which the forms leave to
// the replication front.
constexpr int kFirstDataColumn = 3;

// A link parameter value: percent-encoded, then escaped for the attribute.
std::string Enc(const std::string& value) { return EscapeHtml(EncodeURLElement(value)); }

// Tests for the column, not for its content, so an empty structure from NewDataset answers like a
// stored row. RealDelete relies on this, as it checks the table without loading the row.
bool HoldsDicomData(const TBaseDataset& row) { return row.FindItem("dicomdataset") != nullptr; }

// A row of any table, written as the form gave it: the order and patient
// tables through their stores, which write each row under the hold of its
// patient; any other table directly.
bool InsertRow(TDBInterface& db, const std::string& table, TRepDataset& row) {
  // The table's name alone picks the writer. False means the row was not written, and Insert then
  // shows the form again.
  if (TOrderStore::IsOrderTable(table)) return TOrderStore(db).InsertRow(table, row);
  if (TPatientStore::IsPatientTable(table)) return TPatientStore(db).InsertRow(table, row);
  // not an order or patient table: both went to their stores above
  return db.InsertDataset(table, row);
}

bool UpdateRow(TDBInterface& db, const std::string& table, TRepDataset& row) {
  if (TOrderStore::IsOrderTable(table)) return TOrderStore(db).UpdateRow(table, row);
  if (TPatientStore::IsPatientTable(table)) return TPatientStore(db).UpdateRow(table, row);
  // not an order or patient table: both went to their stores above
  return db.UpdateDataset(table, row);
}

bool DeleteRow(TDBInterface& db, const std::string& table, const std::string& id) {
  if (TOrderStore::IsOrderTable(table)) return TOrderStore(db).DeleteRow(table, id);
  if (TPatientStore::IsPatientTable(table)) return TPatientStore(db).DeleteRow(table, id);
  // not an order or patient table: both went to their stores above
  return db.DeleteDataset(table, id);
}

std::string Bold(const std::string& text) { return "<p><b>" + text + "</b></p>"; }
std::string Para(const std::string& text) { return "<p>" + text + "</p>"; }

// Starts the job unless one of its name is registered (the look and the
// registration are one step, so two requests start it once). True when
// this request started it.
bool StartJob(const std::shared_ptr<TMaintenanceThread>& job) {
  // The job has to be registered before it starts: AddIfAbsent is what settles which of two
  // requests may start it.
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  if (!registry.AddIfAbsent(job)) return false;
  try {
    job->Start();
  } catch (...) {
    // A job that failed to start must not stay registered, or its name would remain taken and
    // AddIfAbsent would turn away every later start. The exception then goes on to the caller.
    registry.Remove(*job);
    throw;
  }
  return true;
}

}  // namespace

TDBEditHtmlObject::TDBEditHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) { Name = "dbedit"; }

const TPageCommands* TDBEditHtmlObject::CommandTable() const {
  using P = TDBEditHtmlObject;
  // The two job pages use one command both for showing the state and for starting the job, told
  // apart by the parameter a; insert and realdel are there only to change data. The rows are
  // static because the returned pointer has to outlive the call.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowTables>, ""},
      {kAnyMethod, "datasets", "", RunMember<&P::ShowDatasets>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::Edit>, ""},
      {kAnyMethod, "add", "", RunMember<&P::Add>, ""},
      {kPost, "insert", "", RunMember<&P::Insert>, "", kChanges},
      {kAnyMethod, "del", "", RunMember<&P::AskDelete>, ""},
      {kAnyMethod, "realdel", "", RunMember<&P::RealDelete>, "", kChanges},
      {kAnyMethod, "sqlquery", "", RunMember<&P::SqlQuery>, ""},
      {kAnyMethod, "fixuppercasepatientname", "", RunMember<&P::FixUpperCasePatientName>, "",
       kChangesOnAction},
      {kAnyMethod, "backupdb", "", RunMember<&P::BackupDB>, "", kChangesOnAction},
  };
  static constexpr TPageCommands kTable{"TDBEditHtmlObject", kRows, ""};
  return &kTable;
}

// Gives the text a field shows in the edit form and in the delete question. It is the counterpart
// of SetFieldText: both must get the same format settings, or an unchanged form would not read
// back to the same value.
std::string TDBEditHtmlObject::FieldText(const TRepDataItem& item, const TFormatSettings& format) {
  if (!item.IsSet()) return {};
  switch (item.Kind()) {
    case ftInteger:
    case ftString:
      return item.GetAsString();
    case ftFloat: {
      std::string text = TFloatDataElement::FormatGeneral(item.GetAsDouble(), 15);
      for (char& c : text) {
        // FormatGeneral writes a point, so the user's separator is put in afterwards: with a comma
        // as DecimalSeparator, 1.5 is shown as "1,5".
        if (c == '.') c = format.DecimalSeparator;
      }
      return text;
    }
    case ftDateTime:
      return DateTimeToStrBySettings(item.GetAsDateTime(), format);
    case ftBoolean:
      // False needs a text of its own: Insert passes over empty texts, so an empty one could never
      // turn a true field to false. SetFieldText takes exactly "t" as true and anything else, "0"
      // included, as false.
      return item.GetAsBoolean() ? "t" : "0";
    default:
      return {};
  }
}

// Converts a posted text into the field's kind and returns false if that fails. The converter's
// own message serves only as a flag; Insert words the error with the field's name and value.
bool TDBEditHtmlObject::SetFieldText(TRepDataItem& item, const std::string& text,
                                     const TFormatSettings& format, const std::string& language) {
  switch (item.Kind()) {
    case ftBoolean:
      item.SetAsBoolean(text == "t");
      return true;
    case ftInteger:
    case ftFloat:
    case ftDateTime:
    case ftString: {
      std::string error;
      SetFieldFromString(item, text, error, format, language);
      return error.empty();
    }
    default:
      // Kinds that FieldText shows as empty are left as they are and count as success, so they
      // cannot block the saving of the other fields.
      return true;
  }
}

void TDBEditHtmlObject::RedirectToTable(const std::string& table) {
  Answer().Kind = 2;
  // Percent-encoded only, without the HTML escaping of Enc: the address goes into the answer
  // itself and not into an attribute, where "&amp;" would be turned back into "&".
  Answer().RedirectURL = Request().BaseURL + "admin/tools/dbedit/datasets?id=" + EncodeURLElement(table);
}

// ---------------------------------------------------------------------------
// Tables and rows

void TDBEditHtmlObject::ShowTables() {
  // The catalogue pads names with blanks; the list and its links show them
  // trimmed.
  std::unique_ptr<TBaseDataList> names = Request().DB->GetTableNames();
  TBaseDataList rows;
  for (int i = 0; i < names->GetCount(); ++i) {
    // The catalogue's name is read by position and copied into a row with a column name known
    // here, because AddColumn below has to refer to the column by name.
    auto row = std::make_unique<TBaseDataset>("");
    row->AddItem("tablename", ftString, 64)
        .SetAsString(platform::Trim(names->GetItem(i).GetItem(0).GetAsString()));
    rows.Add(std::move(row));
  }
  TAdminTable table(rows);
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Tables"));
  table.SetEditUrl("admin/tools/dbedit/datasets");
  table.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/dbedit/sqlquery\">" +
                             T("Custom Query") + "</a>");
  table.AddColumn("Name", "tablename", false, false, "");
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

void TDBEditHtmlObject::ShowDatasets() {
  // In this command id holds the table's name. In edit, insert, del and realdel it holds the row's
  // id, and the table comes as dbtablename.
  const std::string table = Param("id");
  if (table.empty()) return;
  // An unknown name is refused by the structure check: no rows, no columns,
  // and no statement names it.
  std::unique_ptr<TBaseDataList> rows = Request().DB->SelectTable(table, kMaxRows);
  // Column names come from the structure and not from the first row, so a table without rows still
  // gets its headings.
  std::unique_ptr<TRepDataset> structure = Request().DB->NewDataset(table);
  TAdminTable list(*rows);
  list.SetCssClass("managetable dbedittable");
  list.SetLanguage(Session ? Session->Language : Language);
  list.SetFormatSettings(FormatRecord());
  list.SetBaseUrl(Request().BaseURL);
  list.SetTitle(Format(T("Dataset from table %s"), {EscapeHtml(table)}));
  list.TableLinks.push_back("<a href=\"" + Request().BaseURL + "admin/tools/dbedit/add?dbtablename=" +
                            Enc(table) + "\">" + T("Add Dataset") + "</a>");
  list.SetEditUrl("admin/tools/dbedit/edit?dbtablename=" + Enc(table));
  list.SetDeleteUrl("admin/tools/dbedit/del?dbtablename=" + Enc(table));
  // At most four data columns are listed to keep the table narrow enough to read: ten columns give
  // indexes 3 to 6, five give 3 and 4. The edit form shows the rest. A null structure gives no
  // columns.
  for (int c = kFirstDataColumn; structure && c < structure->GetCount() && c < kFirstDataColumn + 4; ++c) {
    const std::string& name = structure->GetItem(c).Name();
    list.AddColumn(name, name, false, false, "");
  }
  std::string html;
  list.GetHtml(html);
  AnswerContent(html);
}

// Answers the whole page, so callers must return right after it and before any write. The table's
// name comes from the request and is therefore escaped.
void TDBEditHtmlObject::ShowRefusal(const std::string& table) {
  std::string html = Heading("Edit DB");
  html +=
      "<div class=\"alert alert-warning\">" +
      Format(T("Unable to edit datasets from the table <b>%s</b>."), {EscapeHtml(table)}) + " " +
      T("This database table is used by the RIS and all fields can be edited with the ris web application.") +
      "</div>\r\n";
  AnswerContent(html);
}

void TDBEditHtmlObject::Edit() {
  const std::string table = Param("dbtablename");
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID(table, Param("id"));
  // Without the row there are no values to show, and a form that still carried the id would be
  // taken as an update by Insert.
  if (!row) throw Exception("The dataset does not exist.");
  if (HoldsDicomData(*row)) {
    ShowRefusal(table);
    return;
  }
  const TFormatSettings format = FormatRecord();
  std::vector<std::pair<std::string, std::string>> lines;
  for (int c = kFirstDataColumn; c < row->GetCount(); ++c)
    lines.emplace_back(row->GetItem(c).Name(), FieldText(row->GetItem(c), format));
  ShowEditForm("", lines);
}

void TDBEditHtmlObject::Add() {
  std::unique_ptr<TRepDataset> structure = Request().DB->NewDataset(Param("dbtablename"));
  std::vector<std::pair<std::string, std::string>> lines;
  // The fields start empty, and an empty id makes ShowEditForm offer an insert. If there is no
  // structure, the form has no fields.
  for (int c = kFirstDataColumn; structure && c < structure->GetCount(); ++c)
    lines.emplace_back(structure->GetItem(c).Name(), "");
  ShowEditForm("", lines);
}

// Takes error as finished HTML, so callers must escape any value they put in it, as Insert does.
// The lines hold column names and plain texts in column order.
void TDBEditHtmlObject::ShowEditForm(const std::string& error,
                                     const std::vector<std::pair<std::string, std::string>>& lines) {
  const std::string table = Param("dbtablename");
  // The id decides between update and insert here and again in Insert. The hidden id field hands
  // it on, so a form shown again after an error stays in the same mode.
  const bool update = !Param("id").empty();
  std::string html;
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>\r\n";
  TAdminForm form;
  form.SetAction("insert");
  form.SetSubmitCaption(T(update ? "Update" : "Insert"));
  form.SetTitle(
      Format(T(update ? "Edit dataset from table %s" : "Add dataset to table %s"), {EscapeHtml(table)}));
  form.AddHidden("dbtablename", table);
  form.AddHidden("id", Param("id"));
  form.AddHidden("token", ConfirmToken());
  for (const auto& [name, value] : lines)
    form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(name), EscapeHtml(name), "", value));
  form.GetHtml(html);
  AnswerContent(html);
}

void TDBEditHtmlObject::Insert() {
  const std::string table = Param("dbtablename");
  const std::string id = Param("id");
  // An update starts from the stored row, not from an empty one, so that columns the form leaves
  // out or posts empty keep their values when the row is written back.
  std::unique_ptr<TRepDataset> row =
      id.empty() ? Request().DB->NewDataset(table) : Request().DB->GetDatasetByID(table, id);
  if (!row) return;
  // The form never offers these rows; a posted one is refused as editing is.
  if (!id.empty() && HoldsDicomData(*row)) {
    ShowRefusal(table);
    return;
  }
  const TFormatSettings format = FormatRecord();
  const std::string language = Session ? Session->Language : Language;
  std::vector<std::pair<std::string, std::string>> lines;
  std::string errors;
  for (int c = kFirstDataColumn; c < row->GetCount(); ++c) {
    TRepDataItem& item = row->GetItem(c);
    const std::string text = Param(item.Name());
    // Kept before the empty check and the conversion, so the form shown again after an error has
    // every field with the text just as it was typed.
    lines.emplace_back(item.Name(), text);
    // An empty text means no change: an update keeps the stored value, an insert keeps what
    // NewDataset put there.
    if (text.empty()) continue;
    // The loop goes on after a failure so that one answer reports all wrong fields. Fields already
    // converted have changed only the row in memory, since the errors check below returns before
    // any write.
    if (!SetFieldText(item, text, format, language)) {
      errors += Format(T("Error while converting data. Field name: %s, Field value: %s."),
                       {EscapeHtml(item.Name()), EscapeHtml(text)}) +
                "<br />\r\n";
    }
  }
  if (!errors.empty()) {
    ShowEditForm(errors, lines);
    return;
  }
  if (id.empty()) {
    // Success answers with a redirect, so that reloading the resulting page does not post the form
    // a second time.
    if (InsertRow(*Request().DB, table, *row)) {
      RedirectToTable(table);
      return;
    }
    ShowEditForm(T("Unable to insert data in database. Maybe dataset already exists."), lines);
    return;
  }
  if (UpdateRow(*Request().DB, table, *row)) {
    RedirectToTable(table);
    return;
  }
  ShowEditForm(T("Unable to update data in database."), lines);
}

// Shows the row and asks; nothing is deleted here. A missing row or a table with DICOM data ends
// the request before the question is put.
void TDBEditHtmlObject::AskDelete() {
  const std::string table = Param("dbtablename");
  const std::string id = Param("id");
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID(table, id);
  if (!row) throw Exception("The dataset does not exist.");
  if (HoldsDicomData(*row)) {
    ShowRefusal(table);
    return;
  }
  const TFormatSettings format = FormatRecord();
  std::string summary;
  // Joins the data columns into one line: columns A and B with the values 1 and 2 give "A: 1; B:
  // 2". An unset field shows its name with nothing after the colon.
  for (int c = kFirstDataColumn; c < row->GetCount(); ++c) {
    if (!summary.empty()) summary += "; ";
    summary += EscapeHtml(row->GetItem(c).Name()) + ": " + EscapeHtml(FieldText(row->GetItem(c), format));
  }
  // The address is already in HTML form, with "&amp;" between its parameters. It names both table
  // and row because RealDelete knows only what its own request carries.
  const std::string yes = Request().BaseURL + "admin/tools/dbedit/realdel?id=" + Enc(id) +
                          "&amp;dbtablename=" + Enc(table) + "&amp;token=" + Enc(ConfirmToken());
  const std::string no = Request().BaseURL + "admin/tools/dbedit/datasets?id=" + Enc(table);
  AnswerContent(
      GetConfirmBoxHtml(Format(T("Should dataset with the fields: <b>%s</b> be deleted?"), {summary}), yes,
                        no, T("Tables"), Session ? Session->Language : Language));
}

void TDBEditHtmlObject::RealDelete() {
  const std::string table = Param("dbtablename");
  const std::string id = Param("id");
  if (!table.empty() && !id.empty()) {
    // Deleting a patient or study row here would orphan the rows that
    // refer to it: such tables are refused as in the confirmation.
    std::unique_ptr<TRepDataset> structure = Request().DB->NewDataset(table);
    // Repeats the refusal of AskDelete, because this command can be called without going through
    // the question.
    if (structure && HoldsDicomData(*structure)) {
      ShowRefusal(table);
      return;
    }
    (void)DeleteRow(*Request().DB, table, id);
  }
  RedirectToTable(table);
}

// ---------------------------------------------------------------------------
// Free query

void TDBEditHtmlObject::SqlQuery() {
  // The form always comes first and is filled with the last query, so a statement can be corrected
  // and run again; the result or the error follows below it.
  const std::string q = Param("q");
  std::string html;
  TAdminForm form;
  form.SetTitle(T("SQL Query"));
  form.SetSubmitCaption(T("Execute"));
  form.SetAction("sqlquery");
  form.AddField(std::make_unique<TMultiLineHtmlFormField>(T("Query"), "q", "", q));
  form.GetHtml(html);
  if (!q.empty()) {
    // A statement that fails is part of normal use here: the error is shown under the form, and
    // the typed query is not lost.
    try {
      // Only a select runs, and read-only: every write goes through the
      // row operations and so through replication.
      std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSelectSQL(q, {}, kMaxRows);
      TAdminTable table(*rows);
      table.SetCssClass("managetable dbedittable");
      table.SetLanguage(Session ? Session->Language : Language);
      table.SetFormatSettings(FormatRecord());
      table.SetBaseUrl(Request().BaseURL);
      table.SetTitle(T("Datasets"));
      // The query decides its own columns, so they are taken from the first row and start at 0,
      // without skipping the three leading ones. A result without rows therefore gives a table
      // without columns.
      if (rows->GetCount() > 0) {
        const TBaseDataset& first = rows->GetItem(0);
        for (int c = 0; c < first.GetCount(); ++c)
          table.AddColumn(first.GetItem(c).Name(), first.GetItem(c).Name(), false, false, "");
      }
      table.GetHtml(html);
    } catch (const std::exception& e) {
      html += GetAlertBoxHtml("Exception: " + EscapeHtml(e.what()), "", "", "", 2);
    }
  }
  AnswerContent(html);
}

// ---------------------------------------------------------------------------
// Job pages

void TDBEditHtmlObject::FixUpperCasePatientName() {
  std::string html = Heading("Fix Upper Case Patient Name");
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  std::int32_t progress = 0;
  std::string message;
  bool ended = false;
  // Here running means that a job of this name is registered. A finished one still counts, and
  // ended tells the two apart.
  bool running = registry.GetStatus(kFixJobName, progress, message, &ended);
  // While a finished job is still registered, a=start only shows its result; a new run can start
  // once the registry no longer reports it.
  if (!running && Param("a") == "start") {
    auto job = std::make_shared<TFixUpperCasePatientName>(kFixJobName);
    // The job must have its database before StartJob, which lets it run at once.
    job->SetDB(Request().DB);
    if (StartJob(job)) {
      AnswerContent(html + JobInfoBox({Bold(T("Starting ..."))}));
      return;
    }
    // Another request started it a moment ago: its state is shown.
    running = registry.GetStatus(kFixJobName, progress, message, &ended);
  }
  if (running) {
    html += JobInfoBox({Bold(T(ended ? "Convertion has finished." : "Convertion is running.")),
                        Para(T("Progress") + ": <b>" + std::to_string(progress) + "%</b>"),
                        Para(T("Message") + ": " + message)});
  } else {
    html += JobInfoBox(
        {Para(
             T("This tool searches the entire database for upper case patient names and converts them to the "
               "standard format.")),
         Para(T("E.g.: DOE JOHN will the converted to Doe^John.")),
         Para(T(
             "It converts only patient names which are seperated by a space character and have no DICOM name "
             "seperator (^).")),
         Para(T("Klick the link to start the convertion."))});
    html += NavLink(Request().BaseURL +
                        "admin/tools/dbedit/fixuppercasepatientname?a=start&amp;token=" + Enc(ConfirmToken()),
                    T("Start Name Conversion"));
  }
  AnswerContent(html);
}

// Follows the same steps as FixUpperCasePatientName, but shows no percentage; progress is only
// there because GetStatus fills it.
void TDBEditHtmlObject::BackupDB() {
  std::string html = Heading("Backup Database");
  // Leaves out a=start on purpose: following this link only reads the state and cannot begin
  // another backup.
  const std::string reload = NavLink(Request().BaseURL + "admin/tools/dbedit/backupdb", T("Reload Page"));
  TMaintenanceThreadManager& registry = MaintenanceThreadManager();
  std::int32_t progress = 0;
  std::string message;
  bool ended = false;
  bool running = registry.GetStatus(kBackupJobName, progress, message, &ended);
  if (!running && Param("a") == "start") {
    auto job = std::make_shared<TBackupDBThread>(kBackupJobName);
    job->SetDB(Request().DB);
    if (StartJob(job)) {
      AnswerContent(html + JobInfoBox({Bold(T("Starting ..."))}) + reload);
      return;
    }
    // Reached when another request registered the job first. Its state is read afresh; if that job
    // is already gone from the registry, running is false and the page with the start link
    // appears.
    running = registry.GetStatus(kBackupJobName, progress, message, &ended);
  }
  if (running) {
    html += JobInfoBox({Bold(T(ended ? "Backup has finished." : "Backup is running.")),
                        Para(T("Message") + ": " + message)}) +
            reload;
  } else {
    html += "<div class=\"alert alert-warning\" style=\"min-width: 80%\">" +
            T("<b>Warning:</b> This tool might take a long time and can cause high load for the system.") +
            "</div>\r\n";
    html +=
        JobInfoBox({Para(T("This tool creates a backup of the database.")),
                    Para(T("The backup will be stored in the directory where the database file is located.")),
                    Para(T("Please ensure that enough storage space is available.")),
                    Para(T("Klick the link to start the backup."))});
    html +=
        NavLink(Request().BaseURL + "admin/tools/dbedit/backupdb?a=start&amp;token=" + Enc(ConfirmToken()),
                T("Start Database Backup"));
  }
  AnswerContent(html);
}
