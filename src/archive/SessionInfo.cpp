/*
 * Keeps sessions in memory by user ID, each filled from the user's database row, the rights and
 * access rules of the role, and the settings. GetSessionForUser finds or loads a session and
 * raises its UseCount; ReleaseSession lowers the count and then closes, extends or reloads the
 * session. A session closed while held moves from sessions_ to retired_, which keeps the holders'
 * pointers good until the last release. Reload requests only clear a flag that a later get or
 * release acts on. The one mutex is not recursive, so the private loading and closing methods
 * expect it to be held already and must not lock it.
 */
#include "archive/SessionInfo.h"

#include <algorithm>
#include <cctype>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "host/Log.h"
#include "platform/Exception.h"
#include "platform/SqlDateTime.h"

namespace {

constexpr std::string_view kLogTag = "[Session Cache] ";

// Both queries go from the user (bound to :0) through the role to what is linked to that role. The
// test on u.id drops the rows that the left joins fill with nulls, so an unlinked rule or right
// does not come back.
constexpr const char* kAccessRulesSql =
    "SELECT par.rule FROM PACSACCESSRULES par left join RELROLESPACSACCESSRULES rrp on "
    "(par.id = rrp.PACSACCESSRULEID) left join USERS u on (u.ROLEID = rrp.ROLEID) where u.id = :0";
constexpr const char* kRightsSql =
    "SELECT r.name FROM RIGHTS r left join RELROLESRIGHTS rrr on (r.id = rrr.RIGHTID) left join USERS u on "
    "(u.ROLEID = rrr.ROLEID) where u.id = :0";

std::unique_ptr<TNewSessionCache> gSessionCache;

// The size test comes first because std::equal takes its length from `a` alone and would read past
// a shorter `b`. The casts keep bytes above 127 from reaching tolower as negative values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing column and a null value both read as empty text, so callers cannot tell them apart.
std::string Text(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

void LogStageError(std::string_view stage, const std::exception& e) {
  GlobalLog().Error(std::string(kLogTag) + std::string(stage) + " Message: " + e.what());
}

}  // namespace

std::string TVLMStringList::GetValue(const std::string& key) const {
  auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second;
}

// The compare stops at the end of the key, so a key shorter than the prefix simply does not match.
void TVLMStringList::CopyByPrefix(std::string_view prefix, std::vector<std::string>& list) const {
  for (const auto& [key, value] : values_) {
    if (key.compare(0, prefix.size(), prefix) == 0) list.push_back(key + "=" + value);
  }
}

TSessionInfo::TSessionInfo() { Reset(); }

// UseCount, Expires and the fields of the user's row are left alone: a reload must not lose count
// of the holders.
void TSessionInfo::Reset() {
  Rights.clear();
  Settings.Clear();
  PacsAccessRules.clear();
  Valid = true;
  Loaded = true;
}

bool TSessionInfo::HasRight(std::string_view name) const {
  return std::any_of(Rights.begin(), Rights.end(),
                     [&](const std::string& r) { return EqualNoCase(r, name); });
}

void TSessionInfo::AddRight(const std::string& name) {
  if (!HasRight(name)) Rights.push_back(name);
}

TNewSessionCache::TNewSessionCache(TClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
}

TNewSessionCache::~TNewSessionCache() = default;

void TNewSessionCache::SetSessionTimeout(double days) {
  std::scoped_lock guard(lock_);
  timeout_ = days;
  // At 4 minutes the margin is 2; from 10 minutes up it stays at 5. The margin thus never exceeds
  // half the lifetime.
  refreshMargin_ = days < 2 * kDefaultRefreshMargin ? days / 2 : kDefaultRefreshMargin;
}

// Loads in stages, each with its own try block, so a failure in one is logged and the next still
// runs. The result tells only whether the core fields were read: a session may come back true with
// rights or settings incomplete.
bool TNewSessionCache::LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db) {
  std::unique_ptr<TRepDataset> user = db.GetDatasetByID("USERS", session.UserID);
  if (!user) return false;
  bool loaded = false;
  try {
    session.Reset();
    session.IPAddress = Text(*user, "ipaddress");
    session.LoginName = Text(*user, "loginname");
    if (session.LoginName == "admin") session.AddRight("admin_isadmin");
    session.RealName = Text(*user, "realname");
    session.EMail = Text(*user, "email");
    session.UserID = Text(*user, "id");
    session.AETitle = Text(*user, "aetitle");
    const std::string userType = Text(*user, "usertype");
    for (TUserType t : {utCommonUser, utDicomPrinter, utDicomBurner, utPhysician, utDICOMModality,
                        utHL7Application, utPatient}) {
      if (UserTypeName(t) == userType) session.UserType = t;
    }
    loaded = true;
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while setting core values.", e);
  }
  // Counted from the load, so a reload also renews the lifetime.
  session.Expires = clock_() + timeout_;
  try {
    // Rules and rights share one try block: when the rules query throws, the rights query and the
    // patient default below are skipped too.
    if (auto rules = db.OpenSQL(kAccessRulesSql, {session.UserID}, TDBInterface::kMaxRows)) {
      for (int i = 0; i < rules->GetCount(); ++i) {
        const TBaseDataset& row = rules->GetItem(i);
        session.PacsAccessRules.push_back(
            row.GetCount() > 0 && row.GetItem(0).IsSet() ? row.GetItem(0).GetAsString() : std::string());
      }
    }
    auto rights = db.OpenSQL(kRightsSql, {session.UserID}, TDBInterface::kMaxRows);
    const int count = rights ? rights->GetCount() : 0;
    for (int i = 0; i < count; ++i) {
      const TBaseDataset& row = rights->GetItem(i);
      if (row.GetCount() > 0 && row.GetItem(0).IsSet()) session.AddRight(row.GetItem(0).GetAsString());
    }
    // A patient whose role query gave no rows still gets this one right; a single row from the
    // role is enough to withhold it.
    if (count == 0 && session.UserType == utPatient) session.AddRight("web_access");
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while loading rights.", e);
  }
  try {
    // An administrator holds every right but storing into the archive,
    // which only a role grants.
    if (session.HasRight("admin_isadmin")) {
      // Runs after the role's rights are in, because admin_isadmin may come from the role as well
      // as from the login name. AddRight drops the duplicates, and a pacs_writeto granted by the
      // role stays.
      if (auto all = db.SelectTable("RIGHTS", TDBInterface::kMaxRows)) {
        for (int i = 0; i < all->GetCount(); ++i) {
          const std::string name = Text(all->GetItem(i), "name");
          if (name != "pacs_writeto") session.AddRight(name);
        }
      }
    }
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while setting admin rights.", e);
  }
  try {
    LoadUserSettings(session, db);
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while LoadUserSettings.", e);
  }
  return loaded;
}

void TNewSessionCache::LoadUserSettings(TSessionInfo& session, TDBInterface& db) {
  if (session.UserID.empty()) return;
  // Defaults first; the party's own rows then replace them key by key.
  for (const std::string& owner : {std::string(), session.UserID}) {
    // The try block is inside the loop so that a failure on the defaults does not keep the user's
    // own rows from loading. Rows set before an exception stay.
    try {
      auto rows = db.GetUserSettings(owner);
      for (int i = 0; rows && i < rows->GetCount(); ++i) {
        const TBaseDataset& row = rows->GetItem(i);
        session.Settings.SetValue(Text(row, "module") + "." + Text(row, "name"), Text(row, "setting"));
      }
    } catch (const std::exception& e) {
      LogStageError(owner.empty() ? "Exception in LoadUserSettings while loading defaults."
                                  : "Exception in LoadUserSettings while loading user specific settings.",
                    e);
    }
  }
}

void TNewSessionCache::Close(const std::string& userId) {
  auto found = sessions_.find(userId);
  if (found == sessions_.end()) return;
  if (found->second->UseCount > 0) {
    // Only the owning pointer moves, not the session object, so the address that holders have does
    // not change.
    retired_.push_back(std::move(found->second));
  }
  // `userId` may refer to the UserID inside the session being destroyed here, as it does when
  // ReleaseSession calls, so it must not be read after this.
  sessions_.erase(found);
}

TSessionInfo* TNewSessionCache::GetSessionForUser(const std::string& userId, const std::string& /*ipAddress*/,
                                                  TDBInterface& db) {
  if (userId.empty()) return nullptr;
  std::scoped_lock guard(lock_);
  auto found = sessions_.find(userId);
  // Only an unheld session is reloaded here, since holders read its fields without the lock. This
  // comes before the expiry test because a successful reload sets a new Expires, which lets an
  // expired session be used again instead of replaced.
  if (found != sessions_.end() && !found->second->Loaded && found->second->UseCount == 0) {
    LoadSessionInfoFromDB(*found->second, db);
  }
  if (found != sessions_.end() && clock_() > found->second->Expires) {
    // Expired: a holder that still has it keeps it until its release.
    Close(userId);
    found = sessions_.end();
  }
  if (found == sessions_.end()) {
    auto session = std::make_unique<TSessionInfo>();
    session->UserID = userId;
    if (!LoadSessionInfoFromDB(*session, db)) return nullptr;
    // Stored only after a successful load, so a failed one leaves no entry behind and the next
    // call tries again.
    found = sessions_.emplace(userId, std::move(session)).first;
  }
  ++found->second->UseCount;
  return found->second.get();
}

void TNewSessionCache::ReleaseSession(TSessionInfo*& session, TDBInterface& db) {
  if (!session) return;
  TSessionInfo* s = session;
  session = nullptr;
  std::scoped_lock guard(lock_);
  if (s->UseCount > 0) --s->UseCount;
  const double now = clock_();
  // A retired session is found by address, as sessions_ may already hold a newer one for the same
  // user. It is neither extended nor reloaded, just freed at its last release.
  auto retired = std::find_if(retired_.begin(), retired_.end(), [&](const auto& r) { return r.get() == s; });
  if (retired != retired_.end()) {
    if (s->UseCount == 0) retired_.erase(retired);
    return;
  }
  if ((!s->Valid || now > s->Expires) && s->UseCount == 0) {
    Close(s->UserID);
    return;
  }
  // With a lifetime of 10 minutes and a margin of 5, a release with 7 minutes left changes
  // nothing, while one with 4 left sets the full 10 again.
  if (timeout_ - refreshMargin_ > s->Expires - now) s->Expires = now + timeout_;
  // Other holders read the session without a lock, so it is reloaded only
  // by its last holder (or by the next one to get it).
  if (!s->Loaded && s->UseCount == 0) LoadSessionInfoFromDB(*s, db);
}

void TNewSessionCache::ReloadUserSession(const std::string& userId) {
  std::scoped_lock guard(lock_);
  if (auto found = sessions_.find(userId); found != sessions_.end()) found->second->RequestReload();
}

void TNewSessionCache::ReloadAllSessions() {
  std::scoped_lock guard(lock_);
  for (auto& [id, session] : sessions_) session->RequestReload();
}

std::size_t TNewSessionCache::GetSessionCount() const {
  std::scoped_lock guard(lock_);
  return sessions_.size();
}

TNewSessionCache& GlobalSessionCache() {
  if (!gSessionCache) throw Exception("The session cache does not exist.");
  return *gSessionCache;
}

void CreateGlobalSessionCache() {
  if (!gSessionCache) gSessionCache = std::make_unique<TNewSessionCache>();
}

// Frees the sessions with the cache, so pointers from GetSessionForUser and references from
// GlobalSessionCache must no longer be in use.
void DestroyGlobalSessionCache() { gSessionCache.reset(); }
