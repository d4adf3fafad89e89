/*
 * Helpers for tests of the administration pages: they seed a signed-in administrator, fill a
 * request's parameters and pick pieces out of the answered HTML by plain text search. AddAdmin
 * comes before AddWithToken, because the confirmation token is computed from the session
 * identifier that it sets. The HTML readers give an empty or false result when they find nothing.
 */
#include "AdminTestSupport.h"

#include <regex>

#include "support/db/PartyFixture.h"
#include "web/framework/ConfirmToken.h"

namespace admintest {

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character on, so overlapping hits count: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ErrorBox(const std::string& html) {
  const std::string head = "<div class=\"alert alert-danger\">";
  const std::size_t at = html.find(head);
  if (at == std::string::npos) return {};
  const std::size_t start = at + head.size();
  return html.substr(start, html.find("</div>", start) - start);
}

bool Checked(const std::string& html, const std::string& name) {
  const std::size_t at = html.find("name=\"" + name + "\"");
  if (at == std::string::npos) return false;
  const std::size_t end = html.find("/>", at);
  // Looks only up to the end of this element, so a later box's tick does not count.
  return html.substr(at, end - at).find("checked=\"checked\"") != std::string::npos;
}

std::string SelectOf(const std::string& html, const std::string& name) {
  const std::size_t at = html.find("<select name=\"" + name + "\"");
  if (at == std::string::npos) return {};
  return html.substr(at, html.find("</select>", at) - at);
}

std::string AddAdmin(dbitest::TTestDatabase& db, TSessionInfo& session) {
  const std::string id = dbitest::AddParty(db, "admin", "admin-pw", {"admin_isadmin", "web_access"});
  session.UserID = id;
  session.LoginName = "admin";
  session.Rights = {"web_access", "admin_isadmin"};
  if (session.SessionID.empty()) session.SessionID = "S-admin-" + id;
  return id;
}

std::string TokenOf(const std::string& html) {
  static const std::regex kToken("token(?:=|\" type=\"hidden\" value=\")([0-9A-F]+)");
  std::smatch match;
  return std::regex_search(html, match, kToken) ? match[1].str() : std::string();
}

void AddWithToken(TRequestParams& params, const std::vector<std::string>& lines,
                  const TSessionInfo& session) {
  bool named = false;
  for (const std::string& line : lines) {
    params.Add(line);
    // rfind from position 0 matches a prefix only, so "mytoken=1" does not count as a token.
    named = named || line.rfind("token=", 0) == 0;
  }
  if (!named) params.Add("token=" + SessionConfirmToken(session.SessionID));
}

}  // namespace admintest
