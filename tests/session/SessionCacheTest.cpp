// The session cache over a real database: sessions mirrored by SESSIONS
// rows, looked up by identifier, refreshed, expired, reloaded, purged and
// restored, with the clock moved by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"

namespace {

// Runs the session cache against a test database and compares what callers get back with what the
// sessions table holds. A session is taken with GetSessionForUser or GetSession and handed back
// with ReleaseSession, after which refreshes, closings and purges become visible in the rows. Time
// is one fixture variable counted in days, so tests add seconds times kSecond; with the timeout at
// 60 s, a step of 61 s expires a session. A derived fixture adds settings rows and loads fresh
// sessions to see how defaults and personal values combine.
constexpr double kSecond = 1.0 / 86400.0;

class SessionCacheTest : public ::testing::Test {
 protected:
  // The cache gets a clock that reads now_ through this at each call, so changing now_ moves time
  // for the cache at once. Member order matters: db_ and now_ are declared before cache_, so they
  // exist when it is built and outlive it.
  SessionCacheTest() : now_(platform::NowUtcDayCount()), cache_([this] { return now_; }) {
    cache_.SetSessionTimeout(60 * kSecond);
    u1_ = dbitest::AddParty(db_, "u1", "pw", {"web_access", "pacs_fullread"});
  }

  TDBInterface& DB() { return db_.DB(); }
  // Reads the column straight from the database, so a test sees the persisted state ("T" open, "F"
  // closed) and not the cache's own view.
  std::string Valid(const std::string& id) {
    return db_.QueryValue("select valid from sessions where id = '" + id + "'");
  }
  std::string LastActivity(const std::string& id) {
    return db_.QueryValue("select lastactivitytime from sessions where id = '" + id + "'");
  }
  // Counts closed rows as well as open ones, since the query does not look at valid.
  int SessionRows(const std::string& userId) {
    return std::stoi(db_.QueryValue("select count(*) from sessions where userid = '" + userId + "'"));
  }
  // Logs the party in and gives the session straight back; its identifier.
  std::string Login(const std::string& userId) {
    TSessionInfo* s = cache_.GetSessionForUser(userId, "10.0.0.1", DB());
    EXPECT_NE(s, nullptr);
    // The identifier is copied first because ReleaseSession sets the caller's pointer to null.
    const std::string id = s ? s->SessionID : std::string();
    cache_.ReleaseSession(s, DB());
    return id;
  }

  dbitest::TTestDatabase db_;
  double now_;
  TNewSessionCache cache_;
  std::string u1_;
};

TEST_F(SessionCacheTest, IdentifiersOfAnyOtherLengthFindNothing) {
  const std::string id = Login(u1_);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Empty, 39 and 41 characters fail on length; the last value has the right length and valid
  // digits but belongs to no session.
  for (const std::string& wrong : {std::string(), id.substr(0, 39), id + "0", std::string(40, '0')}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(cache_.GetSession(wrong), nullptr);
  }
  TSessionInfo* s = cache_.GetSession(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LoginName, "u1");
  // The right was granted as "web_access", so this also shows that HasRight ignores letter case.
  EXPECT_TRUE(s->HasRight("WEB_ACCESS"));
  cache_.ReleaseSession(s, DB());
  EXPECT_EQ(s, nullptr);
}

// The second login gets the same pointer and raises UseCount to 2 instead of adding a row, and the
// row keeps the address of the first login. Each login still needs its own release. After both,
// the session stays cached because it has neither expired nor been invalidated.
TEST_F(SessionCacheTest, TwoLoginsShareOneSessionAndOneRow) {
  TSessionInfo* a = cache_.GetSessionForUser(u1_, "10.0.0.1", DB());
  TSessionInfo* b = cache_.GetSessionForUser(u1_, "10.0.0.2", DB());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->UseCount, 2);
  EXPECT_EQ(SessionRows(u1_), 1);
  EXPECT_EQ(db_.QueryValue("select ipaddress from sessions where userid = '" + u1_ + "'"), "10.0.0.1");
  EXPECT_EQ(Valid(a->SessionID), "T");
  cache_.ReleaseSession(a, DB());
  cache_.ReleaseSession(b, DB());
  EXPECT_EQ(cache_.GetSessionCount(), 1u);
}

// Activity is not written to the row at each request, but only once enough time has passed: 29 s
// after login nothing changes, 31 s after it both Expires and lastactivitytime move.
TEST_F(SessionCacheTest, RefreshWritesOncePerMargin) {
  const std::string id = Login(u1_);
  const std::string first = LastActivity(id);
  struct {
    const char* name;
    double after;
    // The unwritten case has to come first: both cases compare with the login's activity time, and
    // a write in an earlier case would make the row differ for the later one.
    bool written;
  } cases[] = {{"29 s: inside the margin", 29, false}, {"31 s: one margin passed", 31, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += c.after * kSecond;
    TSessionInfo* s = cache_.GetSession(id);
    ASSERT_NE(s, nullptr);
    // Expires is read while the session is held and again after a release and a new GetSession, so
    // a refresh between the two shows as a difference.
    const double expiresBefore = s->Expires;
    cache_.ReleaseSession(s, DB());
    s = cache_.GetSession(id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Expires != expiresBefore, c.written);
    EXPECT_EQ(LastActivity(id) != first, c.written);
    cache_.ReleaseSession(s, DB());
    // Puts the clock back so that the next offset counts from the login again, 31 s and not 60 s.
    now_ -= c.after * kSecond;
  }
}

// Expiry does not turn away the first late request. At 61 s GetSession still returns the session,
// and its release closes it and sets valid to "F", so the second request finds nothing.
TEST_F(SessionCacheTest, AnExpiredSessionServesOneRequestThenCloses) {
  const std::string id = Login(u1_);
  now_ += 61 * kSecond;
  TSessionInfo* s = cache_.GetSession(id);
  ASSERT_NE(s, nullptr);
  cache_.ReleaseSession(s, DB());
  EXPECT_EQ(cache_.GetSession(id), nullptr);
  EXPECT_EQ(Valid(id), "F");
  // The next login opens a new session.
  const std::string next = Login(u1_);
  EXPECT_NE(next, id);
  EXPECT_EQ(Valid(next), "T");
}

// Both pointers refer to one session with two holders. Invalidate marks it, but the row stays "T"
// after the first release because the other holder still uses it; the last release closes the row
// and removes the session from the cache.
TEST_F(SessionCacheTest, LogoutWhileHeldClosesAtTheLastRelease) {
  TSessionInfo* other = cache_.GetSessionForUser(u1_, "", DB());
  TSessionInfo* mine = cache_.GetSession(other->SessionID);
  const std::string id = mine->SessionID;
  mine->Invalidate();
  cache_.ReleaseSession(mine, DB());
  EXPECT_EQ(Valid(id), "T");
  cache_.ReleaseSession(other, DB());
  EXPECT_EQ(Valid(id), "F");
  EXPECT_EQ(cache_.GetSessionCount(), 0u);
}

// An expired session that is still held is not reused for a login, so the party briefly has two
// sessions. Releasing the old one must remove that session alone: if it also dropped the party's
// link to the newer one, the last login would open a third session instead of returning fresh.
TEST_F(SessionCacheTest, ClosingAnOlderSessionKeepsThePartysNewerOne) {
  TSessionInfo* held = cache_.GetSessionForUser(u1_, "", DB());
  const std::string old = held->SessionID;
  now_ += 61 * kSecond;
  const std::string fresh = Login(u1_);
  EXPECT_NE(fresh, old);
  cache_.ReleaseSession(held, DB());
  EXPECT_EQ(Valid(old), "F");
  EXPECT_EQ(Login(u1_), fresh);
  EXPECT_EQ(cache_.GetSessionCount(), 1u);
}

TEST_F(SessionCacheTest, PurgeRunsAtEvery4095thRelease) {
  const std::string idle = Login(u1_);  // release 1
  const std::string u2 = dbitest::AddParty(db_, "u2", "pw", {"web_access"});
  TSessionInfo* busy = cache_.GetSessionForUser(u2, "", DB());
  const std::string busyId = busy->SessionID;
  cache_.ReleaseSession(busy, DB());  // release 2
  // u1's session expires unheld; only a purge (or a request) closes it.
  now_ += 61 * kSecond;
  // Runs 4092 releases, from the 3rd to the 4094th, so the count of 2 afterwards shows that no
  // purge has happened yet. The busy session is past its timeout too, and would close at its first
  // release here if Expires were not moved a day ahead.
  for (int i = 3; i <= 4094; ++i) {
    busy = cache_.GetSession(busyId);
    busy->Expires = now_ + 1;  // keeps the busy session alive without a write
    cache_.ReleaseSession(busy, DB());
  }
  EXPECT_EQ(cache_.GetSessionCount(), 2u);
  busy = cache_.GetSession(busyId);
  busy->Expires = now_ + 1;
  cache_.ReleaseSession(busy, DB());  // release 4095
  EXPECT_EQ(cache_.GetSessionCount(), 1u);
  EXPECT_EQ(Valid(idle), "F");
}

// A reload may be requested while a session is held: the holder's pointer stays usable, and after
// its release the same identifier leads to a session with the new right. For a disabled party the
// reload does not remove the session at once, but the next release closes it and a new login gets
// null.
TEST_F(SessionCacheTest, ReloadReadsRightsAgainAndDropsDisabledParties) {
  const std::string id = Login(u1_);
  TSessionInfo* s = cache_.GetSession(id);
  EXPECT_FALSE(s->HasRight("ris_readfrom"));
  const std::string role = db_.QueryValue("select roleid from users where id = '" + u1_ + "'");
  // Grants the right to the party's role directly in the tables, which the session already in
  // memory does not notice without a reload.
  auto relation = DB().NewDataset("relrolesrights");
  relation->FindItem("roleid")->SetAsString(role);
  relation->FindItem("rightid")->SetAsString(
      db_.QueryValue("select id from rights where name = 'ris_readfrom'"));
  ASSERT_TRUE(DB().InsertDataset("relrolesrights", *relation));
  cache_.ReloadUserSession(u1_);
  cache_.ReleaseSession(s, DB());
  s = cache_.GetSession(id);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->HasRight("ris_readfrom"));
  EXPECT_TRUE(s->Loaded);
  cache_.ReleaseSession(s, DB());

  // Disabled: the request that holds the session is its last one.
  dbitest::SetPartyStatus(db_, u1_, 0);
  cache_.ReloadAllSessions();
  s = cache_.GetSession(id);
  ASSERT_NE(s, nullptr);
  cache_.ReleaseSession(s, DB());
  EXPECT_EQ(cache_.GetSession(id), nullptr);
  EXPECT_EQ(Valid(id), "F");
  EXPECT_EQ(cache_.GetSessionForUser(u1_, "", DB()), nullptr);
}

// Restoring starts from the rows alone, as after a restart. Of the four open rows it keeps u1's
// and one of u2's two, closes u3's outdated row in the database, and leaves out a party that has
// been disabled.
TEST_F(SessionCacheTest, RestoreBringsBackOpenSessionsOnlyOncePerParty) {
  const std::string id = Login(u1_);
  const std::string u2 = dbitest::AddParty(db_, "u2", "pw", {"web_access"});
  const std::string u3 = dbitest::AddParty(db_, "u3", "pw", {"web_access"});
  const std::string expired = Login(u3);
  // u3's row was last active long ago; u2 has two open rows.
  {
    auto row = DB().GetDatasetByID("SESSIONS", expired);
    // One day back is far beyond the 60 s timeout, so this row counts as expired although valid
    // still says "T".
    row->FindItem("lastactivitytime")->SetAsDateTime(now_ - 1.0);
    ASSERT_TRUE(DB().UpdateDataset("SESSIONS", *row));
  }
  const std::string a = Login(u2);
  // A separate cache knows nothing of sessions held by the first one, so its login for u2 opens a
  // second row beside the one already open.
  TNewSessionCache third([this] { return now_; });
  TSessionInfo* b = third.GetSessionForUser(u2, "", DB());
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->SessionID, a);

  TNewSessionCache restarted([this] { return now_; });
  restarted.SetSessionTimeout(60 * kSecond);
  restarted.LoadActiveSessions(DB());
  EXPECT_EQ(restarted.GetSessionCount(), 2u);  // u1 and one of u2
  TSessionInfo* s = restarted.GetSession(id);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->LoginName, "u1");
  restarted.ReleaseSession(s, DB());
  EXPECT_EQ(restarted.GetSession(expired), nullptr);
  EXPECT_EQ(Valid(expired), "F");
  third.ReleaseSession(b, DB());

  // A disabled party's open row is not restored.
  dbitest::SetPartyStatus(db_, u1_, 0);
  TNewSessionCache again([this] { return now_; });
  again.LoadActiveSessions(DB());
  EXPECT_EQ(again.GetSession(id), nullptr);
}

TEST_F(SessionCacheTest, ActivityTimeCountsThePartOfEachSessionWithinTheDay) {
  // A session from 23:00 to 01:00 counts one hour on each day.
  const double day = std::trunc(now_) - 10;
  auto row = DB().NewDataset("SESSIONS");
  row->FindItem("userid")->SetAsString(u1_);
  row->FindItem("logintime")->SetAsDateTime(day + 23.0 / 24);
  row->FindItem("lastactivitytime")->SetAsDateTime(day + 1 + 1.0 / 24);
  row->FindItem("valid")->SetAsString("F");
  ASSERT_TRUE(DB().InsertDataset("SESSIONS", *row));
  // The time passed in merely selects its day. Noon of the first day counts 23:00 to 24:00, the
  // next call counts 00:00 to 01:00, and the third day has no overlap and gives 0. The tolerance
  // of 1e-6 days is about 0.09 s.
  EXPECT_NEAR(cache_.GetUserActivityTime(u1_, day + 0.5, DB()), 1.0 / 24, 1e-6);
  EXPECT_NEAR(cache_.GetUserActivityTime(u1_, day + 1.2, DB()), 1.0 / 24, 1e-6);
  EXPECT_NEAR(cache_.GetUserActivityTime(u1_, day + 2.2, DB()), 0.0, 1e-9);
}

// Adds settings rows before a session is loaded. Rows stored without a party act as defaults, rows
// stored under u1 as personal values; both are found later under the key module.name.
class SessionSettingsTest : public SessionCacheTest {
 protected:
  void Default(const std::string& module, const std::string& name, const std::string& value) {
    ASSERT_TRUE(DB().AddUserSetting("", module, name, value));
  }
  void Own(const std::string& module, const std::string& name, const std::string& value) {
    ASSERT_TRUE(DB().AddUserSetting(u1_, module, name, value));
  }
  // A session of u1 loaded now, taken out of the cache's hands.
  TSessionInfo Load() {
    TSessionInfo* s = cache_.GetSessionForUser(u1_, "", DB());
    TSessionInfo copy = *s;
    s->Invalidate();
    cache_.ReleaseSession(s, DB());
    return copy;
  }
};

TEST_F(SessionSettingsTest, PersonalRowsOverlayDefaultsKeyByKey) {
  Default("testa", "a", "1");
  Default("testb", "b", "2");
  Own("testb", "b", "3");
  Own("testb", "c", "4");
  TSessionInfo s = Load();
  EXPECT_EQ(s.Settings.GetValue("testa.a"), "1");
  EXPECT_EQ(s.Settings.GetValue("testb.b"), "3");
  EXPECT_EQ(s.Settings.GetValue("testb.c"), "4");
  std::vector<std::string> lines;
  s.Settings.CopyByPrefix("testa.", lines);
  EXPECT_EQ(lines, std::vector<std::string>{"testa.a=1"});
  lines.clear();
  // An empty prefix matches every key, so the number of lines must equal Count.
  s.Settings.CopyByPrefix("", lines);
  EXPECT_EQ(lines.size(), s.Settings.Count());
}

// A page's search fields are one list: a party with any slot of its own
// gets its own list, not its slots over the default ones; other keys of
// the module and other modules' lists keep their defaults.
TEST_F(SessionSettingsTest, OwnSearchFieldsReplaceTheDefaultListWhole) {
  Default("testq", "searchfields.1", "00100010");
  Default("testq", "searchfields.2", "00100020");
  Default("testq", "searchfields.3", "00100030");
  Default("testq", "resultheader.1", "00080020");
  Default("testr", "searchfields.1", "00080050");
  struct TCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> own;
    std::vector<std::string> fields;
  };
  // One personal slot is enough to drop all three defaults: slot 5 alone gives a list with slot 5
  // and nothing from 1 to 3. The "hidden" row matters for the same reason, since a party with no
  // row of its own would get the defaults back.
  const std::vector<TCase> cases = {
      {"none of their own",
       {},
       {"testq.searchfields.1=00100010", "testq.searchfields.2=00100020", "testq.searchfields.3=00100030"}},
      {"one field, chosen in slot 1", {{"searchfields.1", "00100020"}}, {"testq.searchfields.1=00100020"}},
      {"one field in a slot the defaults lack",
       {{"searchfields.5", "00080050"}},
       {"testq.searchfields.5=00080050"}},
      {"every field switched off", {{"searchfields.1", "hidden"}}, {"testq.searchfields.1=hidden"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.own) Own("testq", name, value);
    TSessionInfo s = Load();
    std::vector<std::string> fields;
    s.Settings.CopyByPrefix("testq.searchfields.", fields);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(s.Settings.GetValue("testq.resultheader.1"), "00080020");
    EXPECT_EQ(s.Settings.GetValue("testr.searchfields.1"), "00080050");
    // Removes the personal rows so that the next case starts from the defaults alone.
    for (const auto& own : c.own) ASSERT_TRUE(DB().DeleteUserSetting(u1_, "testq", own.first));
  }
}

// Each case stores personal rows in module global and checks the whole format record, so a key
// that disturbs another field shows up. A comma as decimal separator turns the thousands separator
// into a point, while an apostrophe leaves it a comma. A date separator is cut to its first
// character, and a time zone that is not entirely a number, such as "1,5", gives 0 and not 1.
TEST_F(SessionSettingsTest, GlobalKeysShapeTheFormatRecord) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> settings;
    char decimal;
    char thousands;
    char dateSeparator;
    double timeZone;
    std::string layout;
  } cases[] = {
      {"nothing set", {}, '.', ',', '/', 0.0, ""},
      {"comma decimal", {{"decimalseparator", ","}}, ',', '.', '/', 0.0, ""},
      {"other decimal", {{"decimalseparator", "'"}}, '\'', '.', '/', 0.0, ""},
      {"two-character date separator", {{"dateseparator", "-/"}}, '.', ',', '-', 0.0, ""},
      {"time zone 1.5", {{"timezone", "1.5"}}, '.', ',', '/', 1.5, ""},
      {"time zone abc", {{"timezone", "abc"}}, '.', ',', '/', 0.0, ""},
      {"time zone 1,5", {{"timezone", "1,5"}}, '.', ',', '/', 0.0, ""},
      {"layout", {{"layout", "layouts/dark/"}}, '.', ',', '/', 0.0, "layouts/dark/"},
      // An empty separator ends the stage: the keys after it stay unapplied.
      {"empty date separator", {{"dateseparator", ""}, {"decimalseparator", ","}}, '.', ',', '/', 0.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, value] : c.settings) Own("global", name, value);
    cache_.SetDefaultLayout("layouts/white/");
    TSessionInfo s = Load();
    EXPECT_EQ(s.FormatSettings.DecimalSeparator, c.decimal);
    EXPECT_EQ(s.FormatSettings.ThousandSeparator, c.thousands);
    EXPECT_EQ(s.FormatSettings.DateSeparator, c.dateSeparator);
    EXPECT_DOUBLE_EQ(s.TimeZone, c.timeZone);
    // An empty layout in the table means that the cache's default layout is expected.
    EXPECT_EQ(s.Layout, c.layout.empty() ? "layouts/white/" : c.layout);
    for (const auto& setting : c.settings) ASSERT_TRUE(DB().DeleteUserSetting(u1_, "global", setting.first));
  }
}

// Neither party is given rights, so what "admin" has comes from its login name: admin_isadmin and
// web_access, but not pacs_writeto. "Admin" differs in one letter's case and gets no administrator
// right.
TEST_F(SessionCacheTest, LoginNameAdminIsAdministratorOnlyWhenExact) {
  const std::string admin = dbitest::AddParty(db_, "admin", "pw", {});
  const std::string other = dbitest::AddParty(db_, "Admin", "pw2", {});
  TSessionInfo* a = cache_.GetSessionForUser(admin, "", DB());
  TSessionInfo* b = cache_.GetSessionForUser(other, "", DB());
  EXPECT_TRUE(a->HasRight("admin_isadmin"));
  EXPECT_TRUE(a->HasRight("web_access"));
  EXPECT_FALSE(a->HasRight("pacs_writeto"));
  EXPECT_FALSE(b->HasRight("admin_isadmin"));
  cache_.ReleaseSession(a, DB());
  cache_.ReleaseSession(b, DB());
}

}  // namespace
