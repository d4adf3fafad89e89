/*
 * Opens, probes and closes sessions, and answers the settings and user data that belong to one.
 * Each class gives the framework a table of commands, and the member chosen begins its answer with
 * a status, then fills in text and final status once it has a result. RestConnect hands the client
 * a session id under the name in kSessionParam, and FindUserData ignores a parameter of that name.
 * The settings commands check the session themselves, and UserData passes on to a search or to a
 * single row depending on the rest of the path.
 */
#include "rest/LoginRESTHtmlObject.h"

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "rest/RESTModulePages.h"
#include "session/SessionInfo.h"
#include "web/framework/Http.h"

namespace {

constexpr std::string_view kLogTag = "[REST] ";
// Bounds how much of the log one failed login can fill.
constexpr std::size_t kMaxLoggedLoginName = 64;
// Used both to hand out the id and to recognise it among search parameters, so the two places have
// to share one name.
constexpr const char* kSessionParam = "zevodaduvadu";

// A login name from outside on one log line, not too long.
std::string ForLog(std::string_view text) { return platform::LogSafeText(text, kMaxLoggedLoginName); }

}  // namespace

// ---------------------------------------------------------------------------
// TLoginRESTHtmlObject

TLoginRESTHtmlObject::TLoginRESTHtmlObject() { Name = "login"; }

// A cache set on the object wins over the global one. RestConnect and Logout both ask here, so
// they follow the same choice.
TNewSessionCache& TLoginRESTHtmlObject::SessionCache() const { return Cache ? *Cache : GlobalSessionCache(); }

const TPageCommands* TLoginRESTHtmlObject::CommandTable() const {
  using P = TLoginRESTHtmlObject;
  // A login also comes as form fields, which keeps the password out of
  // URLs that proxies and browsers record.
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost, "", "", RunMember<&P::RestConnect>, ""},
      {kGet, "ping", "", RunMember<&P::Ping>, ""},
      {kGet, "testdb", "", RunMember<&P::TestDB>, ""},
      {kGet, "logout", "", RunMember<&P::Logout>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// Checks the credentials, gets a session for the user id that CheckLogin fills in, and answers its
// id. Missing parameters become empty strings and are checked like any others.
void TLoginRESTHtmlObject::RestConnect() {
  BeginAnswer(htNotFound);
  const std::string loginName = Request().Params ? Request().Params->Value("loginname") : std::string();
  const std::string password = Request().Params ? Request().Params->Value("passwd") : std::string();
  std::string userId;
  if (!Request().DB->CheckLogin(loginName, password, userId, datNone)) {
    GlobalLog().Info(std::string(kLogTag) + "Connect: No vaild account found for user: \"" +
                     ForLog(loginName) + "\"; ip address: \"" + Request().RemoteIP + "\".");
    AnswerError(fcLoginMismatch, htNotFound, "");
    return;
  }
  std::string sessionId;
  TSessionInfo* session = SessionCache().GetSessionForUser(userId, Request().RemoteIP, *Request().DB);
  if (session != nullptr) {
    // Copied before the session is released, because the pointer should not be used after that.
    sessionId = session->SessionID;
    SessionCache().ReleaseSession(session, *Request().DB);
  }
  // Covers both a session that could not be had and one without an id.
  if (sessionId.empty()) {
    AnswerError(fcException, htNotFound, "");
    return;
  }
  Answer().Text = NamedValueText(kSessionParam, sessionId);
  Answer().Status = htOK;
}

void TLoginRESTHtmlObject::Ping() {
  BeginAnswer(htOK);
  Answer().Text = NamedValueText("ping", "ok");
}

// The rows are not looked at; what counts is that the query runs. If it throws, neither the text
// nor the OK status has been set.
void TLoginRESTHtmlObject::TestDB() {
  BeginAnswer(htNotFound);
  Request().DB->SelectTable("users", kMaxSearchRows);
  Answer().Text = NamedValueText("testdb", "ok");
  Answer().Status = htOK;
}

// Without a session there is nothing to invalidate, and the answer is still ok.
void TLoginRESTHtmlObject::Logout() {
  BeginAnswer(htOK);
  if (Session != nullptr) SessionCache().Invalidate(*Session);
  Answer().Text = NamedValueText("logout", "ok");
}

// ---------------------------------------------------------------------------
// TUserSettingsRESTHtmlObject

TUserSettingsRESTHtmlObject::TUserSettingsRESTHtmlObject() {
  Name = "settings";
  // UserData looks up its table in this registry, so it has to be set before a command runs.
  Registry = &SettingsRESTRegistry();
}

const TPageCommands* TUserSettingsRESTHtmlObject::CommandTable() const {
  using P = TUserSettingsRESTHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kGet, "", "", RunMember<&P::GetSettingLists>, ""},
      {kGet, "data", "", RunMember<&P::UserData>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// The path says "data" but the table is "userdata", so name and description are set here before
// either branch. An empty rest of the path means a search, anything else is a row id.
void TUserSettingsRESTHtmlObject::UserData() {
  TableName = "userdata";
  TableDescription = FindTableRESTInfo(*Registry, TableName);
  if (Path.empty()) {
    FindUserData();
  } else {
    GetUserData(DecodeRestId(Path));
  }
}

void TUserSettingsRESTHtmlObject::GetSettingLists() {
  BeginAnswer(htNotFound);
  if (Session == nullptr) {
    AnswerError(fcException, htNotFound, "Session not found");
    return;
  }
  std::vector<std::string> lines;
  Session->Settings.CopyByPrefix("global", lines);
  Session->Settings.CopyByPrefix("viewer", lines);
  Answer().Text = Codec->NameValueList(lines);
  Answer().Status = htOK;
}

void TUserSettingsRESTHtmlObject::GetUserData(const std::string& id) {
  BeginAnswer(htNotFound);
  if (Session == nullptr) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  std::unique_ptr<TRepDataset> row = GetRowByID("userdata", "id", id);
  // A row is shared (no owner) or its owner's; administrators read all.
  if (row) {
    const TRepDataItem* owner = row->FindItem("userid");
    const std::string ownerId = owner != nullptr && owner->IsSet() ? owner->GetAsString() : std::string();
    // A row of another user is dropped, so the client gets the same answer as for an id that does
    // not exist. With owner "7", caller "9" needs the administrator right; with no owner, any
    // session may read it.
    if (!ownerId.empty() && ownerId != Session->UserID && !Session->HasRight("admin_isadmin")) row.reset();
  }
  if (!row) {
    AnswerError(fcNoDataset, htNotFound, "");
    return;
  }
  Answer().Text = Codec->DatasetWithID(id, *row);
  Answer().Status = htOK;
  LogAccess("", "", "rest", "getuserdata", atRead);
}

// Runs the same filters twice, first for rows without an owner and then for the caller's own, and
// joins both results into one list.
void TUserSettingsRESTHtmlObject::FindUserData() {
  BeginAnswer(htNotFound);
  if (Session == nullptr) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  // Parameters that name no column of the table are ignored, and the owner
  // is this search's own: the client's filters go into both passes.
  std::unique_ptr<TRepDataset> columns = Request().DB->NewDataset("userdata");
  std::vector<std::string> filters;
  if (Request().Params != nullptr && columns) {
    for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
      const std::string& text = (*Request().Params)[i].Text;
      const std::string name(TRequestParams::NameOf(text));
      // Compared in upper case, so that no spelling of the owner column gets a client's value into
      // the passes.
      if (platform::UpperAscii(name) == "USERID" || name == kSessionParam) continue;
      if (columns->FindItem(name) == nullptr) continue;
      filters.push_back(text);
    }
  }
  std::string out;
  Codec->BeginDatasetList(out);
  // Lives across both passes, so the first row of the second pass is not written as the start of a
  // new list.
  bool first = true;
  try {
    for (const std::string& owner : {std::string(), Session->UserID}) {
      TRequestParams pass;
      pass.Add("userid=" + owner);
      for (const std::string& text : filters) pass.Add(text);
      std::string sql;
      std::vector<std::string> sqlParams;
      BuildRestWhereClause(&pass, sql, sqlParams, {"userid", "name", "description"});
      // Without SQL the answer keeps the not-found status set at the start, and rows gathered so
      // far are dropped.
      if (sql.empty()) return;
      Request().DB->ForEachRow(sql, sqlParams, kMaxSearchRows, [&](const TBaseDataset& row) {
        Codec->AppendDatasetListRow(out, row, first);
        first = false;
      });
    }
  } catch (const std::exception& e) {
    AnswerError(fcDBQueryError, htInternalServerError, std::string("Exception: ") + e.what());
    return;
  }
  Codec->EndDatasetList(out);
  // Handed over when both passes are done, so an exception midway leaves no partial list in the
  // answer.
  Answer().Text = std::move(out);
  Answer().Status = htOK;
  LogAccess("", "", "rest", "finduserdata", atRead);
}
