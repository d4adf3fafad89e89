// The role, PACS access rule and user group pages in process on a real
// database: the link rows a save writes, keeps and deletes, the checks of
// each form, the refused deletes and the escaping of stored names.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdminTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/framework/Http.h"

namespace {

using admintest::Checked;
using admintest::ErrorBox;
using admintest::Has;

/// The pages over a real database with an administrator and its session.
class RoleAdminTest : public ::testing::Test {
 protected:
  // Each test gets its own database, and the administrator is signed in before any page runs, as
  // Run derives the token from the session identifier set here.
  RoleAdminTest() { adminID_ = admintest::AddAdmin(db_, session_); }

  // Runs a command of a new page of type TPage with the session's token,
  // as the pages' own links and forms send it; answers its result code.
  template <class TPage>
  int Run(const std::string& command, const std::vector<std::string>& lines = {}) {
    // The parameters outlive a run, so without this the fields of an earlier request would still
    // be sent with the next one.
    params_.Clear();
    admintest::AddWithToken(params_, lines, session_);
    auto page = admintest::NewAdminPage<TPage>(root_, db_.DB(), session_, params_, command);
    const int rc = page->CallFunctionAndSetResultType(command);
    // The page is kept after the call because tests read its answer from page_ once Run has
    // returned; the next Run replaces it.
    page_ = std::move(page);
    return rc;
  }
  template <class TPage>
  std::string Html(const std::string& command, const std::vector<std::string>& lines = {}) {
    // Result code 1 with answer kind 0 is a rendered page; saves and deletes that succeed give
    // kind 2, a redirect, and go through Run instead. EXPECT is used because the ASSERT macros
    // need a function returning void.
    EXPECT_EQ(Run<TPage>(command, lines), 1) << page_->Answer().ErrorMessage;
    EXPECT_EQ(page_->Answer().Kind, 0) << page_->Answer().RedirectURL;
    return page_->Answer().Text;
  }

  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }
  int Count(const std::string& sql) { return std::stoi(Value(sql)); }
  std::string RightID(const std::string& name) {
    return Value("select id from rights where name = '" + name + "'");
  }
  // "rightname:linkid:lastupdate" of every right link of a role, by name.
  std::string RightLinks(const std::string& roleId) {
    // The link IDs and times make two results equal only if no row was rewritten in between, and
    // the order by name keeps the comparison independent of the order of storage.
    std::string out;
    for (const auto& row :
         db_.Query("select ri.name, rel.id, rel.lastupdate from relrolesrights rel join rights ri "
                   "on ri.id = rel.rightid where rel.roleid = '" +
                   roleId + "' order by ri.name"))
      out += row.at(0) + ":" + row.at(1) + ":" + row.at(2) + " ";
    return out;
  }
  std::string RuleLinks(const std::string& roleId) {
    std::string out;
    for (const auto& row :
         db_.Query("select par.name, rel.id from relrolespacsaccessrules rel join "
                   "pacsaccessrules par on par.id = rel.pacsaccessruleid where rel.roleid = '" +
                   roleId + "' order by par.name"))
      out += row.at(0) + ":" + row.at(1) + " ";
    return out;
  }
  std::string AddRule(const std::string& name, const std::string& rule) {
    auto row = db_.DB().NewDataset("pacsaccessrules");
    row->FindItem("name")->SetAsString(name);
    row->FindItem("rule")->SetAsString(rule);
    EXPECT_TRUE(db_.DB().InsertDataset("pacsaccessrules", *row));
    // Item 0 is the row's ID, read after the insert; the tests use it in their form lines and
    // queries.
    return row->GetItem(0).GetAsString();
  }
  std::string AddRole(const std::string& name) {
    auto row = db_.DB().NewDataset("roles");
    row->FindItem("name")->SetAsString(name);
    EXPECT_TRUE(db_.DB().InsertDataset("roles", *row));
    return row->GetItem(0).GetAsString();
  }
  // Writes the link row directly, without a role save. The ASSERT leaves only this helper on
  // failure, not the calling test.
  void Link(const std::string& roleId, const std::string& ruleId) {
    auto row = db_.DB().NewDataset("relrolespacsaccessrules");
    row->FindItem("roleid")->SetAsString(roleId);
    row->FindItem("pacsaccessruleid")->SetAsString(ruleId);
    ASSERT_TRUE(db_.DB().InsertDataset("relrolespacsaccessrules", *row));
  }
  // The live session of a party, taken and given back once.
  std::string OpenSession(const std::string& partyId) {
    TSessionInfo* live = GlobalSessionCache().GetSessionForUser(partyId, "127.0.0.1", db_.DB());
    EXPECT_NE(live, nullptr);
    if (!live) return {};
    // The identifier is copied before the release, so that nothing reads the session through the
    // pointer afterwards.
    const std::string id = live->SessionID;
    GlobalSessionCache().ReleaseSession(live, db_.DB());
    return id;
  }
  // The session at its next request: the release after a reload request
  // reloads it, the following take sees the result.
  template <class TCheck>
  void AtNextUse(const std::string& sessionId, TCheck check) {
    TSessionInfo* next = GlobalSessionCache().GetSession(sessionId);
    ASSERT_NE(next, nullptr);
    GlobalSessionCache().ReleaseSession(next, db_.DB());
    // The second take is the one examined. The check runs before the release, so it sees the
    // session while it is held.
    next = GlobalSessionCache().GetSession(sessionId);
    ASSERT_NE(next, nullptr);
    check(*next);
    GlobalSessionCache().ReleaseSession(next, db_.DB());
  }

  // The database, session and parameters are declared before root_ and page_, which hold their
  // addresses from NewAdminPage. Members are destroyed in reverse order, so page_ goes first, then
  // root_, then the objects they point to.
  dbitest::TTestDatabase db_;
  std::string adminID_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TAdminHtmlObject> root_;
  std::unique_ptr<TDualMenuHtmlObject> page_;
};

// ---------------------------------------------------------------------------
// Roles

TEST_F(RoleAdminTest, RoleSaveWritesOnlyTheLinksThatChanged) {
  const std::string ruleA = AddRule("Only CT", "modality=CT");
  AddRule("Only MR", "modality=MR");
  // The empty id asks for a new role. Two of the ticked names, no_such_right and par.No such rule,
  // match no stored right or rule, so the save has to skip them without failing.
  ASSERT_EQ(
      Run<TRoleAdminHtmlObject>("insert", {"id=", "name=Readers", "desc=d", "web_access=t", "pacs_fullread=t",
                                           "par.Only CT=t", "no_such_right=t", "par.No such rule=t"}),
      1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/roles");
  const std::string roleId = Value("select id from roles where name = 'Readers'");
  EXPECT_EQ(Count("select count(*) from relrolesrights where roleid = '" + roleId + "'"), 2);
  const std::string firstRules = RuleLinks(roleId);
  EXPECT_EQ(firstRules.substr(0, 8), "Only CT:");
  EXPECT_EQ(Count("select count(*) from relrolespacsaccessrules where roleid = '" + roleId + "'"), 1);

  // Unchanged: every link row keeps its ID and time.
  const std::string before = RightLinks(roleId);
  ASSERT_EQ(Run<TRoleAdminHtmlObject>("insert", {"id=" + roleId, "name=Readers", "desc=d", "web_access=t",
                                                 "pacs_fullread=t", "par.Only CT=t"}),
            1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(RightLinks(roleId), before);
  EXPECT_EQ(RuleLinks(roleId), firstRules);

  // Untick one right, tick a rule instead of the other: only those rows.
  const std::string webLink = Value("select id from relrolesrights where roleid = '" + roleId +
                                    "' and rightid = '" + RightID("web_access") + "'");
  // pacs_fullread and par.Only CT are left out rather than sent as "f": a browser sends no field
  // for an unticked box.
  ASSERT_EQ(Run<TRoleAdminHtmlObject>(
                "insert", {"id=" + roleId, "name=Readers", "desc=d", "web_access=t", "par.Only MR=t"}),
            1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(Count("select count(*) from relrolesrights where roleid = '" + roleId + "'"), 1);
  // With the count at 1 this value is unambiguous, and the same ID shows that the surviving link
  // was kept, not replaced.
  EXPECT_EQ(Value("select id from relrolesrights where roleid = '" + roleId + "'"), webLink);
  EXPECT_EQ(RuleLinks(roleId).substr(0, 8), "Only MR:");
  EXPECT_EQ(Count("select count(*) from relrolespacsaccessrules where pacsaccessruleid = '" + ruleA + "'"),
            0);

  // The form of the role shows what is granted.
  const std::string form = Html<TRoleAdminHtmlObject>("edit", {"id=" + roleId});
  EXPECT_TRUE(Checked(form, "web_access"));
  EXPECT_FALSE(Checked(form, "pacs_fullread"));
  EXPECT_TRUE(Checked(form, "par.Only MR"));
  EXPECT_FALSE(Checked(form, "par.Only CT"));
}

TEST_F(RoleAdminTest, ASessionOfTheRoleLosesAnUntickedRightAtItsNextUse) {
  const std::string party = dbitest::AddParty(db_, "reader", "pw", {"web_access", "pacs_fullread"});
  const std::string roleId = Value("select roleid from users where id = '" + party + "'");
  const std::string sessionId = OpenSession(party);
  // Confirms that the right is there at first; otherwise its absence after the save would prove
  // nothing.
  AtNextUse(sessionId, [](TSessionInfo& s) { EXPECT_TRUE(s.HasRight("pacs_fullread")); });
  ASSERT_EQ(
      Run<TRoleAdminHtmlObject>("insert", {"id=" + roleId, "name=role-reader", "desc=", "web_access=t"}), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  // Nobody signs in again here: the same session identifier is used, so the save itself must have
  // asked for the reload. web_access still being there shows that the rights were reloaded and not
  // just emptied.
  AtNextUse(sessionId, [](TSessionInfo& s) {
    EXPECT_FALSE(s.HasRight("pacs_fullread"));
    EXPECT_TRUE(s.HasRight("web_access"));
  });
}

TEST_F(RoleAdminTest, RefusedSavesListTheirMessagesKeepTheBoxesAndWriteNothing) {
  // The administrator from the fixture already brings rows into these tables, so the counts are
  // compared before and after, not with 0.
  const std::string roles = Value("select count(*) from roles");
  const std::string links = Value("select count(*) from relrolesrights");
  // Two faults at once: no name, and a description of 256 characters, one over the limit of 255.
  const std::string html = Html<TRoleAdminHtmlObject>(
      "insert", {"id=", "name=", "desc=" + std::string(256, 'd'), "web_access=t", "pacs_writeto=t"});
  const std::string box = ErrorBox(html);
  // Compares just the start of the box, which also fixes that the missing name is reported before
  // the long description.
  EXPECT_EQ(box.substr(0, std::string("A role name is required.<br />").size()),
            "A role name is required.<br />");
  EXPECT_TRUE(Has(box, "The input for the field \"Description\" (" + std::string(256, 'd') +
                           ") is too long. Maximum length of this field is 255"));
  // No role was stored, so these ticks can come only from the request; pacs_fullread was not sent
  // and has to stay clear.
  EXPECT_TRUE(Checked(html, "web_access"));
  EXPECT_TRUE(Checked(html, "pacs_writeto"));
  EXPECT_FALSE(Checked(html, "pacs_fullread"));
  EXPECT_EQ(Value("select count(*) from roles"), roles);
  EXPECT_EQ(Value("select count(*) from relrolesrights"), links);
}

TEST_F(RoleAdminTest, ANewRoleNamedLikeAnOlderOneGetsItsOwnLinks) {
  const std::string older = dbitest::AddParty(db_, "twin", "pw", {"web_access"});
  const std::string olderRole = Value("select roleid from users where id = '" + older + "'");
  const std::string olderLinks = RightLinks(olderRole);
  // Role names need not be unique, so a save that looked up its new role by name could hand the
  // links to the older role.
  ASSERT_EQ(Run<TRoleAdminHtmlObject>("insert", {"id=", "name=role-twin", "desc=", "pacs_writeto=t"}), 1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  const std::string newRole =
      Value("select id from roles where name = 'role-twin' and id <> '" + olderRole + "'");
  ASSERT_FALSE(newRole.empty());
  EXPECT_EQ(RightLinks(olderRole), olderLinks);
  EXPECT_EQ(Count("select count(*) from relrolesrights where roleid = '" + newRole + "'"), 1);
  EXPECT_EQ(Value("select rightid from relrolesrights where roleid = '" + newRole + "'"),
            RightID("pacs_writeto"));
}

TEST_F(RoleAdminTest, TheRulesGroupFollowsTheLastPacsRight) {
  AddRule("Only CT", "modality=CT");
  const std::string html = Html<TRoleAdminHtmlObject>("add");
  // The expected neighbours are read from the rights table, so the test does not depend on fixed
  // right names: the last name of module pacs, then the first right of the module that sorts after
  // it.
  const std::string lastPacs =
      Value("select first 1 name from rights where module = 'pacs' order by name desc");
  const std::string nextRight =
      Value("select first 1 name from rights where module > 'pacs' order by module, name");
  ASSERT_FALSE(nextRight.empty());
  const std::size_t pacs = html.find("name=\"" + lastPacs + "\"");
  const std::size_t group = html.find("<legend>Restricted PACS access groups</legend>");
  const std::size_t rule = html.find("name=\"par.Only CT\"");
  const std::size_t next = html.find("name=\"" + nextRight + "\"");
  // npos is the largest size_t, so without this check a missing legend would satisfy pacs < group.
  ASSERT_NE(group, std::string::npos);
  EXPECT_LT(pacs, group);
  EXPECT_LT(group, rule);
  EXPECT_LT(rule, next);
  EXPECT_TRUE(Has(html, "<legend>PACS</legend>"));
  EXPECT_TRUE(Has(html, "<legend>Web</legend>"));
}

TEST_F(RoleAdminTest, ARoleThatAPartyHoldsIsNeitherOfferedForNorDeleted) {
  const std::string party = dbitest::AddParty(db_, "holder", "pw", {"web_access"});
  const std::string roleId = Value("select roleid from users where id = '" + party + "'");
  const std::string refusal = "Unable to delete role. The role is used by one or more users.";
  // realdel can be requested on its own, so it has to refuse just as the confirmation page does. A
  // refusal is a rendered page of kind 0, which is why Html fits both commands.
  EXPECT_TRUE(Has(Html<TRoleAdminHtmlObject>("del", {"id=" + roleId}), refusal));
  EXPECT_TRUE(Has(Html<TRoleAdminHtmlObject>("realdel", {"id=" + roleId}), refusal));
  EXPECT_EQ(Count("select count(*) from roles where id = '" + roleId + "'"), 1);
  EXPECT_EQ(Count("select count(*) from relrolesrights where roleid = '" + roleId + "'"), 1);

  // A role nobody holds goes with its links.
  const std::string freeRole = AddRole("free");
  Link(freeRole, AddRule("r1", "x"));
  const std::string box = Html<TRoleAdminHtmlObject>("del", {"id=" + freeRole});
  EXPECT_TRUE(Has(box, "/admin/roles/realdel?id=" + freeRole));
  ASSERT_EQ(Run<TRoleAdminHtmlObject>("realdel", {"id=" + freeRole}), 1);
  EXPECT_EQ(page_->Answer().Kind, 2);
  EXPECT_EQ(Count("select count(*) from roles where id = '" + freeRole + "'"), 0);
  // The rule link must go with the role, or it would point to a role that no longer exists.
  EXPECT_EQ(Count("select count(*) from relrolespacsaccessrules where roleid = '" + freeRole + "'"), 0);
}

TEST_F(RoleAdminTest, IdsWithoutARowGiveAnErrorResult) {
  struct TCase {
    const char* command;
    // A pointer to a member function carries no default arguments, so the loop passes the lines
    // explicitly; the page type of Run is fixed by each table entry.
    int (RoleAdminTest::*run)(const std::string&, const std::vector<std::string>&);
  };
  const TCase cases[] = {
      {"edit", &RoleAdminTest::Run<TRoleAdminHtmlObject>},
      {"del", &RoleAdminTest::Run<TRoleAdminHtmlObject>},
      {"insert", &RoleAdminTest::Run<TRoleAdminHtmlObject>},
      {"edit", &RoleAdminTest::Run<TPacsAccessRulesAdminHtmlObject>},
      {"del", &RoleAdminTest::Run<TPacsAccessRulesAdminHtmlObject>},
      {"insert", &RoleAdminTest::Run<TPacsAccessRulesAdminHtmlObject>},
      {"edit", &RoleAdminTest::Run<TGroupsAdminHtmlObject>},
      {"del", &RoleAdminTest::Run<TGroupsAdminHtmlObject>},
      {"insert", &RoleAdminTest::Run<TGroupsAdminHtmlObject>},
  };
  const std::string roles = Value("select count(*) from roles");
  for (const TCase& c : cases) {
    // Name and rule are filled in so that the insert cases pass the form checks and fail for the
    // ID alone. Code 3 with an error message marks a failed command, unlike a refused form, which
    // still gives 1.
    EXPECT_EQ((this->*c.run)(c.command, {"id=NOSUCHROW", "name=Name", "rule=r"}), 3) << c.command;
    EXPECT_TRUE(Has(page_->Answer().ErrorMessage, "Exception in T")) << c.command;
  }
  // An insert with an unknown ID must not fall back to creating a row in one of the three tables.
  EXPECT_EQ(Value("select count(*) from roles"), roles);
  EXPECT_EQ(Count("select count(*) from pacsaccessrules"), 0);
  EXPECT_EQ(Count("select count(*) from usergroups"), 0);
}

// ---------------------------------------------------------------------------
// PACS access rules

TEST_F(RoleAdminTest, AccessRuleChecksAndTheirMessages) {
  // A name of one character and an empty rule break two checks at once; both messages are listed,
  // each ending in a break and a line end. Below, "xy" passes, so two characters are enough.
  const std::string html =
      Html<TPacsAccessRulesAdminHtmlObject>("insert", {"id=", "name=x", "desc=", "rule="});
  EXPECT_EQ(ErrorBox(html), "Filter name is too short!<br />\r\nNo Rule defined!<br />\r\n");
  EXPECT_EQ(Count("select count(*) from pacsaccessrules"), 0);
  const std::string longRule = Html<TPacsAccessRulesAdminHtmlObject>(
      "insert", {"id=", "name=xy", "desc=", "rule=" + std::string(1025, 'r')});
  EXPECT_TRUE(Has(ErrorBox(longRule), "Maximum length of this field is 1024"));
  // The line "rule=modality=CT" has two equals signs; the value has to keep everything after the
  // first one.
  ASSERT_EQ(Run<TPacsAccessRulesAdminHtmlObject>("insert", {"id=", "name=xy", "desc=", "rule=modality=CT"}),
            1);
  EXPECT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(Value("select rule from pacsaccessrules where name = 'xy'"), "modality=CT");
}

TEST_F(RoleAdminTest, ARuleThatARoleUsesStays) {
  const std::string ruleId = AddRule("used", "modality=CT");
  Link(AddRole("with rule"), ruleId);
  const std::string refusal = "Unable to delete PACS access rule. The rule is used by one or more roles.";
  EXPECT_TRUE(Has(Html<TPacsAccessRulesAdminHtmlObject>("del", {"id=" + ruleId}), refusal));
  EXPECT_TRUE(Has(Html<TPacsAccessRulesAdminHtmlObject>("realdel", {"id=" + ruleId}), refusal));
  EXPECT_EQ(Count("select count(*) from pacsaccessrules where id = '" + ruleId + "'"), 1);

  const std::string freeRule = AddRule("free", "x");
  ASSERT_EQ(Run<TPacsAccessRulesAdminHtmlObject>("realdel", {"id=" + freeRule}), 1);
  EXPECT_EQ(page_->Answer().Kind, 2);
  EXPECT_EQ(Count("select count(*) from pacsaccessrules where id = '" + freeRule + "'"), 0);
}

TEST_F(RoleAdminTest, ChangingARuleTextReachesEverySessionOfItsRoles) {
  const std::string party = dbitest::AddParty(db_, "limited", "pw", {"web_access"});
  const std::string roleId = Value("select roleid from users where id = '" + party + "'");
  const std::string ruleId = AddRule("limit", "modality=CT");
  // Linked before the session is opened, so that the session starts out with the rule.
  Link(roleId, ruleId);
  const std::string sessionId = OpenSession(party);
  AtNextUse(sessionId,
            [](TSessionInfo& s) { EXPECT_EQ(s.PacsAccessRules, std::vector<std::string>{"modality=CT"}); });
  // Changes only the text of the rule. The role and its link stay as they are, so the rule page
  // itself has to see to it that the party's session is reloaded.
  ASSERT_EQ(Run<TPacsAccessRulesAdminHtmlObject>("insert",
                                                 {"id=" + ruleId, "name=limit", "desc=", "rule=modality=MR"}),
            1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  // The session holds the rule texts, not their IDs, so it would go on using modality=CT without a
  // reload.
  AtNextUse(sessionId,
            [](TSessionInfo& s) { EXPECT_EQ(s.PacsAccessRules, std::vector<std::string>{"modality=MR"}); });
}

// ---------------------------------------------------------------------------
// Groups

TEST_F(RoleAdminTest, GroupFormOffersModalitiesAndKeepsTheChosenOnesWhenRefused) {
  const std::string ct = dbitest::AddNode(db_.DB(), "CT1", "DICOMModality", 104);
  const std::string printer = dbitest::AddNode(db_.DB(), "PRN1", "DicomPrinter", 105);
  const std::string form = Html<TGroupsAdminHtmlObject>("add");
  // A member's box is named "readers." plus the ID of its node.
  EXPECT_TRUE(Has(form, "name=\"readers." + ct + "\""));
  EXPECT_FALSE(Has(form, "readers." + printer));
  EXPECT_FALSE(Has(form, "readers." + adminID_));

  const std::string refused =
      Html<TGroupsAdminHtmlObject>("insert", {"id=", "name=", "desc=", "readers." + ct + "=t"});
  EXPECT_EQ(ErrorBox(refused), "A role name is required.<br />\r\n");
  EXPECT_TRUE(Checked(refused, "readers." + ct));
  EXPECT_EQ(Count("select count(*) from usergroups"), 0);
  const std::string tooLong =
      Html<TGroupsAdminHtmlObject>("insert", {"id=", "name=" + std::string(33, 'n'), "desc="});
  EXPECT_TRUE(Has(ErrorBox(tooLong), "Maximum length of this field is 32"));
}

TEST_F(RoleAdminTest, GroupSavesWriteTheMembershipsOfTheirOwnGroup) {
  const std::string ct = dbitest::AddNode(db_.DB(), "CT1", "DICOMModality", 104);
  const std::string mr = dbitest::AddNode(db_.DB(), "MR1", "DICOMModality", 106);
  ASSERT_EQ(Run<TGroupsAdminHtmlObject>("insert", {"id=", "name=Scanners", "desc=", "readers." + ct + "=t"}),
            1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(page_->Answer().RedirectURL, "/admin/groups");
  const std::string older = Value("select id from usergroups where name = 'Scanners'");
  // A second group of the same name is allowed; its memberships must be tied to the new row and
  // not to the one found first by name.
  ASSERT_EQ(Run<TGroupsAdminHtmlObject>("insert", {"id=", "name=Scanners", "desc=", "readers." + mr + "=t"}),
            1);
  ASSERT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  const std::string newer =
      Value("select id from usergroups where name = 'Scanners' and id <> '" + older + "'");
  ASSERT_FALSE(newer.empty());
  // list() joins the user IDs of the group with commas into one value, so equality means exactly
  // this one member.
  EXPECT_EQ(Value("select list(userid) from relusersgroups where groupid = '" + older + "'"), ct);
  EXPECT_EQ(Value("select list(userid) from relusersgroups where groupid = '" + newer + "'"), mr);

  // Editing with every box cleared removes the memberships.
  EXPECT_TRUE(Checked(Html<TGroupsAdminHtmlObject>("edit", {"id=" + older}), "readers." + ct));
  // No readers line is sent, as for a form with all boxes clear; the save must take that as an
  // empty membership, not as no change.
  ASSERT_EQ(Run<TGroupsAdminHtmlObject>("insert", {"id=" + older, "name=Scanners", "desc="}), 1);
  EXPECT_EQ(Count("select count(*) from relusersgroups where groupid = '" + older + "'"), 0);
  ASSERT_EQ(Run<TGroupsAdminHtmlObject>("realdel", {"id=" + newer}), 1);
  EXPECT_EQ(Count("select count(*) from usergroups"), 1);
  EXPECT_EQ(Count("select count(*) from relusersgroups"), 0);
}

// ---------------------------------------------------------------------------
// Escaping

TEST_F(RoleAdminTest, StoredNamesShowAsText) {
  // The names are written straight to the tables with their markup, so escaping is up to the pages
  // that show them.
  const std::string role = AddRole("<i>role</i>");
  const std::string rule = AddRule("<i>rule</i>", "<i>text</i>");
  auto group = db_.DB().NewDataset("usergroups");
  group->FindItem("name")->SetAsString("<i>group</i>");
  ASSERT_TRUE(db_.DB().InsertDataset("usergroups", *group));
  const std::string groupId = group->GetItem(0).GetAsString();

  struct TCase {
    std::string html;
    const char* what;
  };
  // The cases run in the order listed, and each entry keeps its own copy of the page text, since
  // every Html call replaces page_.
  const TCase cases[] = {
      {Html<TRoleAdminHtmlObject>(""), "role"},
      {Html<TRoleAdminHtmlObject>("del", {"id=" + role}), "role"},
      {Html<TRoleAdminHtmlObject>("add"), "rule"},
      {Html<TPacsAccessRulesAdminHtmlObject>(""), "rule"},
      {Html<TPacsAccessRulesAdminHtmlObject>(""), "text"},
      {Html<TPacsAccessRulesAdminHtmlObject>("del", {"id=" + rule}), "rule"},
      {Html<TGroupsAdminHtmlObject>(""), "group"},
      {Html<TGroupsAdminHtmlObject>("del", {"id=" + groupId}), "group"},
  };
  for (const TCase& c : cases) {
    // Both checks are needed: the missing raw tag alone would also hold for a page that does not
    // show the name at all.
    EXPECT_FALSE(Has(c.html, std::string("<i>") + c.what)) << c.what;
    EXPECT_TRUE(Has(c.html, std::string("&lt;i&gt;") + c.what)) << c.what;
  }
}

}  // namespace
