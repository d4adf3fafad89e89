#pragma once

#include <memory>
#include <string>
#include <vector>

#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/framework/Http.h"

namespace admintest {

/// True when `what` occurs in `text`.
bool Has(const std::string& text, const std::string& what);
/// How often `what` occurs in `text`.
int Count(const std::string& text, const std::string& what);
/// The text of the red error box, or "" without one.
std::string ErrorBox(const std::string& html);
/// True when the check box of that name is rendered checked.
bool Checked(const std::string& html, const std::string& name);
/// The <select> element of a field, or "".
std::string SelectOf(const std::string& html, const std::string& name);

/// Adds the administrator party "admin" (password "admin-pw") and signs
/// `session` in as it, with a session identifier; answers the party's ID.
std::string AddAdmin(dbitest::TTestDatabase& db, TSessionInfo& session);

/// The confirmation token that a page's changing links and forms carry:
/// the first "token=" link parameter or hidden "token" field of `html`;
/// "" without one.
std::string TokenOf(const std::string& html);

/// Adds `lines` to `params`, and the session's confirmation token as the
/// page's own links and forms send it, unless a line already names a
/// token ("token=" alone sends an empty one).
void AddWithToken(TRequestParams& params, const std::vector<std::string>& lines, const TSessionInfo& session);

/// A request's administration page: `root` becomes a fresh administration
/// root over `db`, `session` and `params`, and the answer a new `TPage`
/// below it, the request's target, with `command` set.
template <class TPage>
std::unique_ptr<TPage> NewAdminPage(std::unique_ptr<TAdminHtmlObject>& root, TDBInterface& db,
                                    TSessionInfo& session, TRequestParams& params,
                                    const std::string& command) {
  root = std::make_unique<TAdminHtmlObject>(nullptr);
  root->OwnRequest().DB = &db;
  root->SetSession(&session);
  root->OwnRequest().Params = &params;
  auto page = std::make_unique<TPage>(root.get());
  page->OwnRequest().DB = &db;
  page->SetSession(&session);
  page->OwnRequest().Params = &params;
  // The parameters come as a browser sends a form's fields; a save takes
  // nothing else.
  page->OwnRequest().Method = "POST";
  page->SetTargetObject(page.get());
  page->Command = command;
  return page;
}

}  // namespace admintest
