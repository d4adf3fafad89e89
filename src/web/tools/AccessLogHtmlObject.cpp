/*
 * Answers the access log page: a search form by user and date above a table of accesses, newest
 * first. ShowLog hands the request values to BuildQuery, which returns the SQL, its parameters, a
 * row limit and possibly an error text. The query runs even when the date could not be read, then
 * without a date condition, and the form shows the error. Names in the fetched rows are rewritten
 * in place before the table is rendered from them. PartyDisplayName serves both the user list and
 * the table, so a user reads the same in both.
 */
#include "web/tools/AccessLogHtmlObject.h"

#include <cctype>
#include <memory>
#include <utility>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/PersonName.h"
#include "host/Log.h"
#include "platform/FormatSettings.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

using archive::detail::Column;
using archive::detail::RowText;

namespace {

std::string Timestamp(double value) {
  // The value is a number by now, not request text, which is why it can stand in the SQL itself
  // and is not bound.
  return "cast('" + platform::DayCountTimestampText(value) + "' as timestamp)";
}

// A relative period ("3D", "2 W", also as one end of a range): a number
// followed by D, W, M or Y, which the range reader answers as a number of
// days; this page has no use for it. "AM" and "PM" of a time do not count.
bool HasRelativePeriod(const std::string& text) {
  char previous = 0;
  for (char c : text) {
    // Blanks leave `previous` alone, so in "2 W" the W still counts as following the 2.
    if (c == ' ' || c == '\t') continue;
    const char upper = platform::UpperAscii(c);
    // In "10 PM" the M follows a P and not a digit, so the time is no period.
    if ((upper == 'D' || upper == 'W' || upper == 'M' || upper == 'Y') && previous >= '0' && previous <= '9')
      return true;
    previous = c;
  }
  return false;
}

}  // namespace

TAccessLogHtmlObject::TAccessLogHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "accesslog";
}

const TPageCommands* TAccessLogHtmlObject::CommandTable() const {
  using P = TAccessLogHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowLog>, "GetFile"},
  };
  static constexpr TPageCommands kTable{"TAccessAdminHtmlObject", kRows, ""};
  return &kTable;
}

void TAccessLogHtmlObject::RenderBeforeChildren() {
  const std::string parent = Parent ? Parent->Name : std::string();
  // Without a parent the link is just the base URL and "/accesslog".
  AddSubMenuItem(T("Access Log"), "", Request().BaseURL + parent + "/accesslog", TargetObject == this, {});
}

// The user type decides which column names the party: the AE title for a modality, the sending
// application for HL7, otherwise the real name in the given pattern, or the login name when there
// is no real name. A row passed here needs all five columns, so the SELECT in BuildQuery must keep
// listing them.
std::string TAccessLogHtmlObject::PartyDisplayName(const TBaseDataset& row,
                                                   const std::string& personNamePattern) {
  const std::string type = RowText(row, "usertype");
  if (type == "DICOMModality") return RowText(row, "aetitle");
  if (type == "HL7Application") return RowText(row, "hl7sendapplication");
  const std::string realName = RowText(row, "realname");
  if (realName.empty()) return RowText(row, "loginname");
  return FormatPersonName(realName, personNamePattern);
}

TAccessLogHtmlObject::TQuery TAccessLogHtmlObject::BuildQuery(const std::string& userId,
                                                              const std::string& date,
                                                              const std::string& serverPatId) const {
  TQuery query;
  std::vector<std::string> conditions;
  // Request values go in as parameters, never into the text.
  auto bind = [&](const std::string& value) {
    // The number is the count before the value is added, so the first bound value is "0=..." with
    // the placeholder ":0", the next one ":1".
    const std::string n = std::to_string(query.Params.size());
    query.Params.push_back(n + "=" + value);
    return ":" + n;
  };
  if (!userId.empty()) conditions.push_back("(a.userid=" + bind(userId) + ")");
  if (!date.empty()) {
    const TFormatSettings format = FormatRecord();
    const TParsedRange range = HasRelativePeriod(date) ? TParsedRange() : ParseDateRangeText(date, format);
    if (!range.Ok) {
      query.Error = T("Unable to convert date");
    } else {
      query.MaxRows = kFilteredRows;
      // Kinds 1 and 2 are ranges open at one end, and both carry their single bound in Lower.
      switch (range.Kind) {
        case 1:
          conditions.push_back("(a.accessdate>=" + Timestamp(range.Lower) + ")");
          break;
        case 2:
          conditions.push_back("(a.accessdate<=" + Timestamp(range.Lower) + ")");
          break;
        case 3:
          // One day is added to Upper and the comparison is "<", so the last day counts in full: 1
          // to 3 May runs up to, but not including, 4 May 00:00.
          conditions.push_back("(a.accessdate>=" + Timestamp(range.Lower) + ") and (a.accessdate<" +
                               Timestamp(range.Upper + 1) + ")");
          break;
        default:
          // A single date covers that whole day, from its midnight to the next, and has a row
          // limit of its own.
          conditions.push_back("(a.accessdate>=" + Timestamp(range.Lower) + ") and (a.accessdate<" +
                               Timestamp(range.Lower + 1) + ")");
          query.MaxRows = kDayRows;
          break;
      }
    }
  }
  if (!serverPatId.empty()) {
    // Set after the date was handled, so with a patient given this limit also replaces the one for
    // a single day.
    query.MaxRows = kFilteredRows;
    conditions.push_back("(a.SERVERPATID = " + bind(serverPatId) + ")");
  }
  // Left joins keep accesses whose patient or user has no record; an inner join would drop them
  // from the log.
  query.Sql =
      "SELECT u.loginname, u.realname, u.hl7sendapplication, u.aetitle, u.modality, a.UserIPAdr, u.usertype, "
      "a.DCM20000E, p.DCM100010, a.ACCESSDATE, a.MODULE, a.SUBMODULE, a.ACCESSTYPE FROM ACCESSLIST a left "
      "join "
      "PATIENTS p on (p.id = a.SERVERPATID) left join USERS u on (u.id = a.USERID)";
  // The first condition opens the where clause and the others join with "and". With no condition
  // at all, only the row limit bounds the result.
  for (std::size_t i = 0; i < conditions.size(); ++i)
    query.Sql += (i == 0 ? " where " : " and ") + conditions[i];
  // With a row limit, the order also decides which entries are shown: the newest ones.
  query.Sql += " order by a.accessdate DESC";
  return query;
}

void TAccessLogHtmlObject::ShowLog() {
  const std::string userId = Param("userid");
  const std::string date = Param("date");
  const TQuery query = BuildQuery(userId, date, Param("SERVERPATID"));
  // The rows of accesses answered before this page was asked for.
  WaitForAccessRows();
  // For user and patient the logged text holds placeholders such as ":0", not the values.
  GlobalLog().Debug("[AccessLogHtmlObject] " + query.Sql);
  // The page can run without a session; the name pattern is then empty and the page's own language
  // is used.
  const std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  const std::string language = Session ? Session->Language : Language;

  std::string html = "<h2>" + T("Access Log") + "</h2>";
  std::unique_ptr<TBaseDataList> rows =
      Request().DB->OpenSQLParamList(query.Sql, &query.Params, query.MaxRows);
  std::unique_ptr<TBaseDataList> users = Request().DB->SelectWhere("users", {}, {}, 10000, "loginname");

  TMultiColumnsHtmlForm form;
  form.SetMethod("get");
  form.SetColumnCount(2);
  form.SetSubmitCaption(T("Search"));
  form.SetErrorMessage(query.Error);
  // Options have the form "value=caption". The one for all users has an empty value, which comes
  // back as an empty userid and adds no condition in BuildQuery.
  auto select = std::make_unique<TSelectHtmlFormField>(T("User"), "userid", "", "=" + T("All"));
  for (int i = 0; i < users->GetCount(); ++i) {
    const TBaseDataset& user = users->GetItem(i);
    select->Options.push_back(RowText(user, "id") + "=" + PartyDisplayName(user, pattern));
  }
  select->SelectValue(userId);
  form.AddField(std::move(select));
  // The date goes back as it was typed, so an entry that could not be read can be corrected next
  // to the error.
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Date"), "date", "", date));
  form.GetHtml(html);

  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    TRepDataItem& name = Column(row, "dcm100010");
    // Accesses without a patient name keep their unset value.
    if (name.IsSet()) name.SetAsString(FormatPersonName(name.GetAsString(), pattern));
    // The display name replaces the login name in the row, because the "User's name" column below
    // reads loginname. PartyDisplayName has read the old value by the time it is overwritten.
    Column(row, "loginname").SetAsString(PartyDisplayName(row, pattern));
  }
  TAdminTable table(*rows);
  table.SetCssClass("managetable");
  table.SetLanguage(language);
  table.SetBaseUrl(Request().BaseURL);
  // Without a session the table keeps its default formats.
  if (Session) table.SetFormatSettings(Session->FormatSettings);
  table.AddColumn("Date", "accessdate", false, false, "");
  table.AddColumn("User's name", "loginname", false, false, "");
  table.AddColumn("IP Address", "useripadr", false, false, "");
  table.AddColumn("Patient's Name", "dcm100010", false, false, "");
  table.AddColumn("Module", "module", false, false, "");
  table.AddColumn("Submodule", "submodule", false, false, "");
  THtmlTableColumn* type = table.AddColumn("Access type", "accesstype", false, false, "");
  // The log stores the kind of access as a number; these texts are shown in its place.
  type->AddValueText("1", "Create");
  type->AddValueText("2", "Delete");
  type->AddValueText("3", "Read");
  type->AddValueText("4", "Write");
  table.GetHtml(html);
  AnswerContent(html);
}
