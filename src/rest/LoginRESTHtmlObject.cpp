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
constexpr std::size_t kMaxLoggedLoginName = 64;
constexpr const char* kSessionParam = "zevodaduvadu";

// A login name from outside on one log line, not too long.
std::string ForLog(std::string text) {
  if (text.size() > kMaxLoggedLoginName) text.resize(kMaxLoggedLoginName);
  return platform::LogSafeText(std::move(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// TLoginRESTHtmlObject

TLoginRESTHtmlObject::TLoginRESTHtmlObject() { Name = "login"; }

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

void TLoginRESTHtmlObject::RestConnect() {
  BeginAnswer(htNotFound);
  const std::string loginName = Params ? Params->Value("loginname") : std::string();
  const std::string password = Params ? Params->Value("passwd") : std::string();
  std::string userId;
  if (!DB->CheckLogin(loginName, password, userId, datNone)) {
    GlobalLog().Info(std::string(kLogTag) + "Connect: No vaild account found for user: \"" +
                     ForLog(loginName) + "\"; ip address: \"" + RemoteIP + "\".");
    AnswerError(fcLoginMismatch, htNotFound, "");
    return;
  }
  std::string sessionId;
  TSessionInfo* session = SessionCache().GetSessionForUser(userId, RemoteIP, *DB);
  if (session != nullptr) {
    sessionId = session->SessionID;
    SessionCache().ReleaseSession(session, *DB);
  }
  if (sessionId.empty()) {
    AnswerError(fcException, htNotFound, "");
    return;
  }
  ResultText = NamedValueText(kSessionParam, sessionId);
  Status = htOK;
}

void TLoginRESTHtmlObject::Ping() {
  BeginAnswer(htOK);
  ResultText = NamedValueText("ping", "ok");
}

void TLoginRESTHtmlObject::TestDB() {
  BeginAnswer(htNotFound);
  DB->SelectTable("users", kMaxSearchRows);
  ResultText = NamedValueText("testdb", "ok");
  Status = htOK;
}

void TLoginRESTHtmlObject::Logout() {
  BeginAnswer(htOK);
  if (Session != nullptr) SessionCache().Invalidate(*Session);
  ResultText = NamedValueText("logout", "ok");
}

// ---------------------------------------------------------------------------
// TUserSettingsRESTHtmlObject

TUserSettingsRESTHtmlObject::TUserSettingsRESTHtmlObject() {
  Name = "settings";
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
  ResultText = Codec->NameValueList(lines);
  Status = htOK;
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
    if (!ownerId.empty() && ownerId != Session->UserID && !Session->HasRight("admin_isadmin")) row.reset();
  }
  if (!row) {
    AnswerError(fcNoDataset, htNotFound, "");
    return;
  }
  ResultText = Codec->DatasetWithID(id, *row);
  Status = htOK;
  LogAccess("", "", "rest", "getuserdata", atRead);
}

void TUserSettingsRESTHtmlObject::FindUserData() {
  BeginAnswer(htNotFound);
  if (Session == nullptr) {
    AnswerError(fcUnauthorized, htUnauthorized, "");
    return;
  }
  // Parameters that name no column of the table are ignored, and the owner
  // is this search's own: the client's filters go into both passes.
  std::unique_ptr<TRepDataset> columns = DB->NewDataset("userdata");
  std::vector<std::string> filters;
  if (Params != nullptr && columns) {
    for (std::size_t i = 0; i < Params->Count(); ++i) {
      const std::string& text = (*Params)[i].Text;
      const std::string name(TRequestParams::NameOf(text));
      if (platform::UpperAscii(name) == "USERID" || name == kSessionParam) continue;
      if (columns->FindItem(name) == nullptr) continue;
      filters.push_back(text);
    }
  }
  TRequestParams* requestParams = Params;
  std::string out;
  Codec->BeginDatasetList(out);
  bool first = true;
  try {
    for (const std::string& owner : {std::string(), Session->UserID}) {
      TRequestParams pass;
      pass.Add("userid=" + owner);
      for (const std::string& text : filters) pass.Add(text);
      Params = &pass;
      std::string sql;
      std::vector<std::string> sqlParams;
      BuildRestWhereClause(sql, sqlParams, {"userid", "name", "description"});
      Params = requestParams;
      if (sql.empty()) return;
      DB->ForEachRow(sql, sqlParams, kMaxSearchRows, [&](const TBaseDataset& row) {
        Codec->AppendDatasetListRow(out, row, first);
        first = false;
      });
    }
  } catch (const std::exception& e) {
    Params = requestParams;
    AnswerError(fcDBQueryError, htInternalServerError, std::string("Exception: ") + e.what());
    return;
  }
  Codec->EndDatasetList(out);
  ResultText = std::move(out);
  Status = htOK;
  LogAccess("", "", "rest", "finduserdata", atRead);
}
