// The REST login and settings pages in process over a real database:
// sessions from the session cache, the health probes, the setting lists
// and the user data with its owner rule.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "RESTFixture.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/db/PartyFixture.h"

namespace {

using resttest::TReply;
using resttest::TRequest;

// Every test has its own database and session cache; the ID generator and access log are shared by
// the suite and destroyed in reverse order of creation.
class RESTLogin : public ::testing::Test, public resttest::TRESTTest {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateGlobalAccessLog();
  }
  static void TearDownTestSuite() {
    DestroyGlobalAccessLog();
    DestroyGlobalIDGenerator();
  }

  // Sends no session, as a client logging in has none yet. The credentials travel as parameters
  // for GET and POST alike, and the format picks the JSON or XML branch.
  TReply Login(const std::string& method, const std::string& login, const std::string& password,
               const std::string& format = "json") {
    TRequest request;
    request.method = method;
    request.path = format + "/login";
    request.params = {"loginname=" + login, "passwd=" + password};
    return Send(request, nullptr);
  }

  TReply Get(const std::string& path, TSessionInfo* session, std::vector<std::string> params = {}) {
    TRequest request;
    request.path = path;
    request.params = std::move(params);
    return Send(request, session);
  }

  // A user-data row; an empty owner makes a shared row.
  std::string AddUserData(const std::string& owner, const std::string& module, const std::string& name) {
    auto row = DB().NewDataset("userdata");
    // Left unset for a shared row, so that the row has no owner at all.
    if (!owner.empty()) row->FindItem("userid")->SetAsString(owner);
    row->FindItem("datatype")->SetAsString("text");
    row->FindItem("module")->SetAsString(module);
    row->FindItem("name")->SetAsString(name);
    row->FindItem("description")->SetAsString("d-" + name);
    EXPECT_TRUE(DB().InsertDataset("userdata", *row));
    // Item 0 is read only after the insert, and the tests use it as the row's ID in the request
    // path.
    return row->GetItem(0).GetAsString();
  }
};

TEST_F(RESTLogin, LoginGivesTheSessionOfTheCache) {
  dbitest::AddParty(Database(), "u", "p", {"web_access"});
  const std::string disabled = dbitest::AddParty(Database(), "off", "p", {"web_access"});
  dbitest::SetPartyStatus(Database(), disabled, 0);

  TReply get = Login("GET", "u", "p");
  ASSERT_EQ(get.status, 200) << get.body;
  const std::string id = get.json["rsp"]["zevodaduvadu"];
  // The session ID is 40 upper-case hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{40}"))) << id;
  EXPECT_EQ(get.json["rsp"]["stat"], "ok");
  // A second login, by form fields, reuses the live session.
  TReply post = Login("POST", "u", "p");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.json["rsp"]["zevodaduvadu"], id);
  // The session was given back at once.
  TSessionInfo* session = Cache().GetSession(id);
  ASSERT_NE(session, nullptr);
  // GetSession itself counts as one use. A count of 1 therefore means neither of the two logins
  // kept a hold; a leaked one would make it higher.
  EXPECT_EQ(session->UseCount, 1);
  Cache().ReleaseSession(session, DB());

  // A wrong password, a disabled party and empty credentials get the same code and message, so the
  // reply does not tell which of them was the reason.
  for (const auto& [login, password] :
       {std::pair<std::string, std::string>{"u", "wrong"}, {"off", "p"}, {"", ""}}) {
    SCOPED_TRACE(login + "/" + password);
    TReply failed = Login("GET", login, password);
    EXPECT_EQ(failed.status, 404);
    EXPECT_EQ(failed.code, 3);
    EXPECT_EQ(failed.msg, "Login and passwort does not match.");
  }

  TReply xml = Login("GET", "u", "p", "xml");
  EXPECT_EQ(xml.status, 200);
  EXPECT_EQ(xml.contentType, "text/xml; charset=utf-8");
  // The same ID as before: the XML branch reuses the live session too.
  EXPECT_NE(xml.body.find("<zevodaduvadu>" + id + "</zevodaduvadu>"), std::string::npos) << xml.body;
}

// The probes and even logout answer "ok" without a session, under a member named after the
// command. With a session, logout must also remove it from the cache.
TEST_F(RESTLogin, ProbesAndLogout) {
  for (const char* command : {"ping", "testdb", "logout"}) {
    SCOPED_TRACE(command);
    TReply reply = Get(std::string("json/login/") + command, nullptr);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json["rsp"][command], "ok");
  }
  const std::string user = dbitest::AddParty(Database(), "u", "p", {"web_access"});
  const std::string id = Login("GET", "u", "p").json["rsp"]["zevodaduvadu"];
  TSessionInfo* session = Cache().GetSession(id);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(Get("json/login/logout", session).status, 200);
  // The test still holds its own use from GetSession during the logout, so it gives that back
  // before checking that the ID is gone.
  Cache().ReleaseSession(session, DB());
  EXPECT_EQ(Cache().GetSession(id), nullptr);
  (void)user;
}

TEST_F(RESTLogin, SettingsAndUserData) {
  auto alice = MakeSession({"web_access"});
  auto bob = MakeSession({"web_access"});
  auto admin = MakeSession({"web_access", "admin_isadmin"});
  // Set directly on the session object, not in the database. Keys starting with "global." and
  // "viewer." are expected in the reply, "pacs.other" is not.
  alice->Settings.SetValue("global.personname", "1");
  alice->Settings.SetValue("viewer.tl", "x");
  alice->Settings.SetValue("pacs.other", "y");

  TReply settings = Get("json/settings", alice.get());
  ASSERT_EQ(settings.status, 200) << settings.body;
  const auto& pairs = settings.json["rsp"]["datasets"][0];
  EXPECT_EQ(pairs["global.personname"], "1");
  EXPECT_EQ(pairs["viewer.tl"], "x");
  EXPECT_FALSE(pairs.contains("pacs.other"));
  EXPECT_EQ(Get("json/settings", nullptr).status, 401);  // no settings page without a session

  AddUserData("", "viewer", "shared");
  const std::string own = AddUserData(alice->UserID, "viewer", "own");
  const std::string other = AddUserData(bob->UserID, "viewer", "bobs");
  AddUserData("", "pacs", "elsewhere");

  // Only module narrows the result; the other two parameters must be ignored and not turned into
  // conditions that match nothing.
  TReply found = Get("json/settings/data", alice.get(), {"module=viewer", "zevodaduvadu=x", "nosuch=1"});
  ASSERT_EQ(found.status, 200) << found.body;
  std::vector<std::string> names;
  for (const auto& row : found.json["rsp"]["datasets"]) names.push_back(row["name"]);
  // Alice sees the shared row and her own. Bob's row fails the owner rule, and "elsewhere" belongs
  // to another module.
  EXPECT_EQ(names, (std::vector<std::string>{"shared", "own"}));
  EXPECT_EQ(AccessRows().back(), "rest|finduserdata|3");

  EXPECT_EQ(Get("json/settings/data/" + own, alice.get()).status, 200);
  TReply foreign = Get("json/settings/data/" + other, alice.get());
  // A row of another owner is answered as not found, with failure code 7, while the same path
  // gives 200 to a session with admin_isadmin.
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.code, 7);
  EXPECT_EQ(Get("json/settings/data/" + other, admin.get()).status, 200);
  // The newest access row belongs to the admin's read just above.
  EXPECT_EQ(AccessRows().back(), "rest|getuserdata|3");
}

}  // namespace
