/*
 * Runs requests for the tool pages in process and hands the results to the tests as plain data. A
 * suite first builds the process-wide registries, a test then makes an administrator session over
 * its own database, and each request gets a fresh page object. The answer is copied out of that
 * page before it is destroyed, so nothing a test holds points into it.
 */
#include "ToolFixture.h"

#include <typeinfo>
#include <utility>

#include "db/AccessLog.h"
#include "dicom/data/DicomRegistries.h"
#include "host/MaintenanceThread.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace toolstest {

std::string TokenParam(const TSessionInfo& session) {
  return "token=" + SessionConfirmToken(session.SessionID);
}

TSessionInfo AdminSession(TDBInterface& db) {
  TSessionInfo session;
  session.UserID = "0000000000000000000000000000000000000077";
  session.SessionID = kSession;
  session.IPAddress = "127.0.0.7";
  LoadUserSettings(db, session);
  // Replaces whatever rights the session had after the settings were loaded, so tests start from
  // exactly these two.
  session.Rights = {"web_access", "admin_isadmin"};
  return session;
}

TAnswer Request(TDBInterface& db, TSessionInfo& session, const std::string& path,
                const std::vector<std::string>& params, TStorageControler* storage, TReloadCallback reload) {
  TRequestParams requestParams;
  for (const std::string& p : params) requestParams.Add(p);
  TRequestHeader requestHeader;
  TResponseHeader responseHeader;
  // The page is given pointers to the parameters and headers, so they are declared before it and
  // outlive it.
  TToolsHtmlObject page(nullptr);
  page.OwnRequest().DB = &db;
  page.OwnRequest().StorageControler = storage;
  page.OwnRequest().OnReload = std::move(reload);
  page.SetSession(&session);
  page.OwnRequest().Params = &requestParams;
  page.OwnRequest().Header = &requestHeader;
  page.Answer().Header = &responseHeader;
  // As a browser sends a form; a link's command takes a post as well.
  page.OwnRequest().Method = "POST";
  page.Path = path;
  TAnswer answer;
  answer.code = page.HandleRequest(nullptr);
  answer.text = page.Answer().Text;
  answer.error = page.Answer().ErrorMessage;
  // Stays empty for any other kind of answer, so a test can tell from it that the page did not
  // redirect.
  answer.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
  answer.contentType = page.Answer().ContentType;
  answer.status = page.Answer().Status;
  answer.disposition = responseHeader.ContentDisposition.GetHeaderLine();
  for (const auto& child : page.Children) answer.children.push_back(child->Name);
  return answer;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character after a hit, so overlapping hits count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void CreateToolRegistries() {
  CreateDicomRegistries();
  CreatePageClassRegistry();
  RegisterToolsPages();
  CreateMaintenanceThreadManager();
  CreateGlobalAccessLog();
}

void DestroyToolRegistries() {
  DestroyGlobalAccessLog();
  DestroyMaintenanceThreadManager();
  DestroyPageClassRegistry();
}

}  // namespace toolstest
