/*
 * Keeps users' sessions in memory, backed by SESSIONS rows, and fills each one from the user's
 * row, role and settings. TNewSessionCache takes the lock and forwards to TActiveSessionStorage,
 * which takes none itself and so relies on its caller for it. A session is handed out with its use
 * count raised and must come back through ReleaseSession, which refreshes, reloads or closes it.
 * Requested reloads wait until nobody holds the session. The process-wide cache has to be created
 * before GlobalSessionCache is called.
 */
#include "session/SessionInfo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Exception.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kLogTag = "[Session Cache] ";

// The rules hang on the user's role, not on the user. The condition on u.id discards the rows that
// the left joins leave without a user, so rules of other roles do not appear.
constexpr const char* kAccessRulesSql =
    "SELECT par.rule FROM PACSACCESSRULES par left join RELROLESPACSACCESSRULES rrp on "
    "(par.id = rrp.PACSACCESSRULEID) left join USERS u on (u.ROLEID = rrp.ROLEID) where u.id = :0";
constexpr const char* kRightsSql =
    "SELECT r.name FROM RIGHTS r left join RELROLESRIGHTS rrr on (r.id = rrr.RIGHTID) left join USERS u on "
    "(u.ROLEID = rrr.ROLEID) where u.id = :0";

constexpr double kRestoreDays = 7.0;

std::unique_ptr<TNewSessionCache> gSessionCache;

double DateTimeOf(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item && item->IsSet() ? item->GetAsDateTime() : 0.0;
}

// The first character of a separator setting; an empty value is a failure
// of the stage that applies the settings.
char SeparatorOf(const std::string& value, const char* key) {
  if (value.empty()) throw Exception(std::string("The setting ") + key + " is empty.");
  return value[0];
}

// A decimal number with "." as its point, all of the text; 0 otherwise.
double DecimalOrZero(const std::string& text) {
  if (text.empty()) return 0.0;
  // This filter keeps out forms that strtod would accept, such as "1e3", "inf", hexadecimal or
  // leading blanks. Text like "1-2" passes it, but strtod stops at the "-", so the end check below
  // still gives 0.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+')) return 0.0;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || errno != 0 || !std::isfinite(value)) return 0.0;
  return value;
}

using platform::SameTextAscii;

std::string Text(const TBaseDataset& row, std::string_view column) {
  const TRepDataItem* item = row.FindItem(column);
  return item && item->IsSet() ? item->GetAsString() : std::string();
}

void LogStageError(std::string_view stage, const std::exception& e) {
  GlobalLog().Error(std::string(kLogTag) + std::string(stage) + " Message: " + e.what());
}

// "module.searchfields." for a search field slot key such as
// "rispat.searchfields.2", else empty.
std::string SearchFieldListPrefix(const std::string& key) {
  constexpr std::string_view kList = ".searchfields.";
  const std::size_t dot = key.find('.');
  // Only the first dot is tested. For "rispat.searchfields.2" the dot is at 6 and the list name
  // has 14 characters, so the first 20 are returned: "rispat.searchfields.".
  if (dot == std::string::npos || key.compare(dot, kList.size(), kList) != 0) return {};
  return key.substr(0, dot + kList.size());
}

}  // namespace

// A missing key and a key stored with an empty value both give an empty string; callers that must
// tell them apart ask Contains first, as LoadUserSettings does.
std::string TVLMStringList::GetValue(const std::string& key) const {
  auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second;
}

// Appends "key=value" entries without clearing the list, so several prefixes can be collected into
// one; an empty prefix copies everything.
void TVLMStringList::CopyByPrefix(std::string_view prefix, std::vector<std::string>& list) const {
  for (const auto& [key, value] : values_) {
    if (key.compare(0, prefix.size(), prefix) == 0) list.push_back(key + "=" + value);
  }
}

TSessionInfo::TSessionInfo() { Reset(); }

void TSessionInfo::SetLanguage(const std::string& code) {
  if (code == Language) return;
  Language = code;
  // Translation starts from the default names each time, not from the current ones, so a second
  // change of language does not try to translate names that are already translated.
  const TFormatSettings defaults;
  // Names stay English for a language without a catalogue (or before the
  // translator exists), rather than showing the translator's complaint.
  bool known = false;
  try {
    known = Translator().FindLanguage(code) != nullptr;
  } catch (const std::exception&) {
  }
  auto translate = [&](const std::string& text) { return known ? TranslateText(text, code) : text; };
  for (std::size_t i = 0; i < 7; ++i) FormatSettings.LongDayNames[i] = translate(defaults.LongDayNames[i]);
  for (std::size_t i = 0; i < 12; ++i)
    FormatSettings.LongMonthNames[i] = translate(defaults.LongMonthNames[i]);
  for (std::size_t i = 0; i < 7; ++i) FormatSettings.ShortDayNames[i] = translate(defaults.ShortDayNames[i]);
  for (std::size_t i = 0; i < 12; ++i)
    FormatSettings.ShortMonthNames[i] = translate(defaults.ShortMonthNames[i]);
}

// Empties what a load appends to or merges into, so that a reload drops revoked rights and removed
// settings. Identity, expiry, use count, layout, language and formats are not touched here and
// keep their values until a load overwrites them.
void TSessionInfo::Reset() {
  Rights.clear();
  Settings.Clear();
  PacsAccessRules.clear();
  Valid = true;
  Loaded = true;
}

// Names are compared without regard to ASCII case, and AddRight uses this same test, so
// "Web_Access" is not added beside "web_access".
bool TSessionInfo::HasRight(std::string_view name) const {
  return std::any_of(Rights.begin(), Rights.end(),
                     [&](const std::string& r) { return SameTextAscii(r, name); });
}

void TSessionInfo::AddRight(const std::string& name) {
  if (!HasRight(name)) Rights.push_back(name);
}

void LoadUserSettings(TDBInterface& db, TSessionInfo& session) {
  if (session.UserID.empty()) return;
  // Each party's rows as (key, value), in the database's order; a stage
  // that fails leaves what it read.
  using TRows = std::vector<std::pair<std::string, std::string>>;
  auto read = [&](const std::string& owner, std::string_view stage) {
    // Declared outside the try block so that rows read before an exception are still returned.
    TRows pairs;
    try {
      auto rows = db.GetUserSettings(owner);
      for (int i = 0; rows && i < rows->GetCount(); ++i) {
        const TBaseDataset& row = rows->GetItem(i);
        pairs.emplace_back(Text(row, "module") + "." + Text(row, "name"), Text(row, "setting"));
      }
    } catch (const std::exception& e) {
      LogStageError(stage, e);
    }
    return pairs;
  };
  // The empty owner asks for the default rows. Both lists are read completely before anything is
  // stored, because the user's rows decide which defaults may be used.
  const TRows defaults = read({}, "Exception in LoadUserSettings while loading defaults.");
  const TRows own =
      read(session.UserID, "Exception in LoadUserSettings while loading user specific settings.");
  // A page's search fields are one list in numbered slots. A party that
  // chose fields of its own gets that list alone: laid over the defaults
  // slot by slot, a shorter list of its own would be filled up with the
  // default fields of the slots it left empty, and a field chosen in slot 1
  // would come back from the defaults' slot 2.
  std::set<std::string> ownSearchFields;
  for (const auto& [key, value] : own)
    if (const std::string prefix = SearchFieldListPrefix(key); !prefix.empty())
      ownSearchFields.insert(prefix);
  // Ordinary keys give an empty prefix, which is never put into the set, so their defaults pass.
  // If the defaults fill slots 1 to 3 of a list and the user has only slot 1, all three defaults
  // are skipped and one field remains.
  for (const auto& [key, value] : defaults)
    if (ownSearchFields.count(SearchFieldListPrefix(key)) == 0) session.Settings.SetValue(key, value);
  // The party's own rows replace the defaults key by key.
  for (const auto& [key, value] : own) session.Settings.SetValue(key, value);
  // The settings are applied in order inside one try block, so a failure skips those after it: an
  // empty date separator leaves the time separator, decimal separator and time zone as they were.
  try {
    const TVLMStringList& s = session.Settings;
    if (s.Contains("global.layout")) session.Layout = s.GetValue("global.layout");
    if (s.Contains("global.language")) session.SetLanguage(s.GetValue("global.language"));
    TFormatSettings& f = session.FormatSettings;
    if (s.Contains("global.dateformat")) f.ShortDateFormat = s.GetValue("global.dateformat");
    if (s.Contains("global.dateseparator"))
      f.DateSeparator = SeparatorOf(s.GetValue("global.dateseparator"), "global.dateseparator");
    if (s.Contains("global.timeseparator"))
      f.TimeSeparator = SeparatorOf(s.GetValue("global.timeseparator"), "global.timeseparator");
    if (s.Contains("global.decimalseparator")) {
      f.DecimalSeparator = SeparatorOf(s.GetValue("global.decimalseparator"), "global.decimalseparator");
      // Keeps the two separators different: a decimal "." gives a thousand separator ",", and any
      // other decimal character gives ".".
      f.ThousandSeparator = f.DecimalSeparator == '.' ? ',' : '.';
    }
    if (s.Contains("global.timezone")) session.TimeZone = DecimalOrZero(s.GetValue("global.timezone"));
  } catch (const std::exception& e) {
    LogStageError("Exception in LoadUserSettings while setting shortcuts.", e);
  }
}

// The clock counts in days, so Timeout, RefreshMargin and Expires are in days as well: 0.25 is six
// hours. An empty clock is replaced by the UTC clock, so clock_ can be called without a check.
TActiveSessionStorage::TActiveSessionStorage(TDayClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::NowUtcDayCount(); };
}

TActiveSessionStorage::~TActiveSessionStorage() = default;

void TActiveSessionStorage::SetTimeout(double days) {
  Timeout = days;
  // Keeps the margin below a short timeout, since ReleaseSession subtracts it from the timeout.
  // With a current margin of 0.01, a timeout of 0.01 gives a margin of 0.005.
  RefreshMargin = days < 2 * RefreshMargin ? days / 2 : TNewSessionCache::kDefaultRefreshMargin;
}

// Works for a first load and for a reload. False means that the session row or the user is gone,
// the user is disabled, or the core values could not be read; callers then close or discard the
// session. Each later stage catches its own exceptions, so a failure there is logged and the
// session goes on with what was read.
bool TActiveSessionStorage::LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db) {
  std::unique_ptr<TRepDataset> row = db.GetDatasetByID("SESSIONS", session.SessionID);
  if (!row) return false;
  std::unique_ptr<TRepDataset> user = db.GetDatasetByID("USERS", Text(*row, "userid"));
  if (!user) return false;
  // A disabled party loses its session at the next reload instead of
  // working on while the session stays in use.
  if (const TRepDataItem* status = user->FindItem("status");
      status && status->IsSet() && status->GetAsInteger() == 0) {
    return false;
  }
  bool loaded = false;
  try {
    // Must come before the first right is added, since it clears the rights. It also marks the
    // session valid and loaded, so an invalidated session must not get here; the callers check for
    // that first.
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
      // A type text that matches none of the listed names leaves UserType as it was before the
      // load.
      if (UserTypeName(t) == userType) session.UserType = t;
    }
    loaded = true;
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while setting core values.", e);
  }
  // Every load starts a full timeout in memory, but lastactivitytime in the row is not written
  // here.
  session.Expires = clock_() + Timeout;
  try {
    if (auto rules = db.OpenSQL(kAccessRulesSql, {session.UserID}, TDBInterface::kMaxRows)) {
      for (int i = 0; i < rules->GetCount(); ++i) {
        const TBaseDataset& r = rules->GetItem(i);
        // A NULL rule is kept as an empty string, so the list has one entry for each row.
        session.PacsAccessRules.push_back(
            r.GetCount() > 0 && r.GetItem(0).IsSet() ? r.GetItem(0).GetAsString() : std::string());
      }
    }
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while loading rights.", e);
  }
  try {
    auto rights = db.OpenSQL(kRightsSql, {session.UserID}, TDBInterface::kMaxRows);
    const int count = rights ? rights->GetCount() : 0;
    for (int i = 0; i < count; ++i) {
      const TBaseDataset& r = rights->GetItem(i);
      if (r.GetCount() > 0 && r.GetItem(0).IsSet()) session.AddRight(r.GetItem(0).GetAsString());
    }
    // The count is of rows, not of rights added. A patient whose role yields no rows gets this one
    // right; a single row is enough to prevent it.
    if (count == 0 && session.UserType == utPatient) session.AddRight("web_access");
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while loading rights.", e);
  }
  try {
    // An administrator holds every right but storing into the archive,
    // which only a role grants.
    if (session.HasRight("admin_isadmin")) {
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
    LoadUserSettings(db, session);
  } catch (const std::exception& e) {
    LogStageError("Exception in TSessionCache.LoadSessionInfoFromDB while LoadUserSettings.", e);
  }
  // Comes after the settings, so the default fills in only when neither the stored settings nor an
  // earlier load gave a layout.
  if (session.Layout.empty()) session.Layout = DefaultLayout;
  return loaded;
}

// The storage keeps ownership. The pointer stays good while the count is above zero, because every
// path that closes a session checks for a zero count first.
TSessionInfo* TActiveSessionStorage::AcquireSession(const std::string& id) {
  auto found = Sessions.find(id);
  if (found == Sessions.end()) return nullptr;
  ++found->second->UseCount;
  return found->second.get();
}

std::string TActiveSessionStorage::GetSessionIdForUser(const std::string& userId) const {
  auto found = UserSessions.find(userId);
  return found == UserSessions.end() ? std::string() : found->second;
}

std::string TActiveSessionStorage::CreateSession(const std::string& userId, const std::string& ipAddress,
                                                 TDBInterface& db) {
  std::unique_ptr<TRepDataset> row = db.NewDataset("SESSIONS");
  const double now = clock_();
  // The client address column is addressed by position.
  row->GetItem(3).SetAsString(ipAddress);
  row->FindItem("userid")->SetAsString(userId);
  row->FindItem("logintime")->SetAsDateTime(now);
  row->FindItem("lastactivitytime")->SetAsDateTime(now);
  row->FindItem("valid")->SetAsString("T");
  const bool stored = db.InsertDataset("SESSIONS", *row);
  // The identifier is read only after the insert. A false result from the insert is still accepted
  // when the row can be read back under that identifier; otherwise, or if it is not 40 characters
  // long, the session is refused with an exception.
  const std::string id = row->GetItem(0).IsSet() ? row->GetItem(0).GetAsString() : std::string();
  if (id.size() != 40 || (!stored && !db.GetDatasetByID("SESSIONS", id))) {
    throw Exception("The session of user " + userId + " could not be stored.");
  }
  auto session = std::make_unique<TSessionInfo>();
  session->SessionID = id;
  if (LoadSessionInfoFromDB(*session, db)) {
    Sessions[id] = std::move(session);
    // Replaces any older entry of the user. An older session that is still held stays in Sessions
    // until its release, but new requests for the user now find this one.
    UserSessions[userId] = id;
  } else {
    // Nothing will ever release it, so the row is closed at once.
    UpdateRow(id, true, db);
  }
  // The identifier is returned even if the load failed; AcquireSession then finds nothing and the
  // caller gets nullptr.
  return id;
}

// Closing sets only "valid" and leaves lastactivitytime alone, so the activity GetUserActivityTime
// counts ends at the last refresh, not at the close. A missing row is ignored, and a false result
// from the update is only logged.
void TActiveSessionStorage::UpdateRow(const std::string& id, bool close, TDBInterface& db) {
  std::unique_ptr<TRepDataset> row = db.GetDatasetByID("SESSIONS", id);
  if (!row) return;
  if (close) {
    row->FindItem("valid")->SetAsString("F");
  } else {
    row->FindItem("lastactivitytime")->SetAsDateTime(clock_());
  }
  if (!db.UpdateDataset("SESSIONS", *row)) {
    GlobalLog().Warning(std::string(kLogTag) + "The session row could not be written to every peer.");
  }
}

void TActiveSessionStorage::Close(TSessionInfo& session, TDBInterface& db) {
  // A copy is needed because erasing the entry destroys the session and its SessionID; the user ID
  // is copied into the guard as well. The guard's destructor runs after UpdateRow, also when that
  // throws.
  const std::string id = session.SessionID;
  // The cached object goes even when the row cannot be written.
  struct TDrop {
    TActiveSessionStorage& storage;
    const std::string& id;
    const std::string userId;
    ~TDrop() {
      // The user's entry goes only if it still names this session. If a held stale session A was
      // replaced by B, closing A leaves the entry for B in place.
      if (auto entry = storage.UserSessions.find(userId);
          entry != storage.UserSessions.end() && entry->second == id) {
        storage.UserSessions.erase(entry);
      }
      storage.Sessions.erase(id);
    }
  } drop{*this, id, session.UserID};
  UpdateRow(id, true, db);
}

void TActiveSessionStorage::ReleaseSession(TSessionInfo*& session, TDBInterface& db) {
  if (!session) return;
  TSessionInfo* s = session;
  if (s->UseCount > 0) --s->UseCount;
  const double now = clock_();
  if ((!s->Valid || now > s->Expires) && s->UseCount == 0) {
    // Cleared before Close, which destroys the object, so the caller is not left with a dangling
    // pointer even if Close throws.
    session = nullptr;
    Close(*s, db);
  } else {
    // Limits row writes to one per margin instead of one per release. With a timeout of 1.0 and a
    // margin of 0.25, the row is written and the expiry moved only when less than 0.75 is left,
    // that is, more than 0.25 after the last refresh.
    if (Timeout - RefreshMargin > s->Expires - now) {
      UpdateRow(s->SessionID, false, db);
      s->Expires = now + Timeout;
    }
    // Other holders read the session without a lock, so only its last
    // holder reloads it. A party that is gone or disabled loses it.
    if (!s->Loaded && s->UseCount == 0 && !LoadSessionInfoFromDB(*s, db)) {
      session = nullptr;
      Close(*s, db);
    }
  }
  // Every kPurgeInterval-th release sweeps the whole store, so sessions that nobody releases again
  // are closed without a timer.
  PurgeCounter = (PurgeCounter + 1) % TNewSessionCache::kPurgeInterval;
  if (PurgeCounter == 0) Purge(db);
}

void TActiveSessionStorage::Purge(TDBInterface& db) {
  const double now = clock_();
  // Close erases from Sessions, which would invalidate the iterator of a running loop, so the
  // candidates are collected first.
  std::vector<TSessionInfo*> closing;
  for (auto& [id, s] : Sessions) {
    if (s->UseCount != 0) continue;
    // A session nobody holds is also closed here while its reload is pending; it is not reloaded
    // first.
    if (s->Valid && now <= s->Expires && s->Loaded) continue;
    closing.push_back(s.get());
  }
  for (TSessionInfo* s : closing) Close(*s, db);
}

// True tells the caller to create a new session, either because none is cached or because the
// cached one has ended. False means that it is still valid and has not expired.
bool TActiveSessionStorage::RetireIfStale(const std::string& id, TDBInterface& db) {
  auto found = Sessions.find(id);
  if (found == Sessions.end()) return true;
  TSessionInfo& s = *found->second;
  if (s.Valid && clock_() <= s.Expires) return false;
  // A holder keeps it until its release, which closes it; a request that
  // still carries the identifier cannot make it live again.
  s.Invalidate();
  if (s.UseCount == 0) Close(s, db);
  return true;
}

// True means that the session can be acquired, though a held one may still have its reload pending
// until the last release. On false it is no longer cached, and references to it are dead.
bool TActiveSessionStorage::ReloadIfUnheld(const std::string& id, TDBInterface& db) {
  auto found = Sessions.find(id);
  if (found == Sessions.end()) return false;
  TSessionInfo& s = *found->second;
  if (s.Loaded || s.UseCount != 0) return true;
  if (LoadSessionInfoFromDB(s, db)) return true;
  Close(s, db);
  return false;
}

void TActiveSessionStorage::RequestReloadForUser(const std::string& userId) {
  auto entry = UserSessions.find(userId);
  if (entry == UserSessions.end()) return;
  // Reaches only the session that UserSessions currently names for the user, and does nothing when
  // there is none.
  if (auto found = Sessions.find(entry->second); found != Sessions.end()) found->second->RequestReload();
}

void TActiveSessionStorage::RequestReloadAll() {
  for (auto& [id, s] : Sessions) s->RequestReload();
}

void TActiveSessionStorage::LoadActiveSessions(TDBInterface& db) {
  auto openRows = [&] {
    const std::string sql = "select * from sessions s where (lastupdate >= cast('" +
                            platform::DayCountTimestampText(clock_() - kRestoreDays) +
                            "' as timestamp)) and (valid = 'T')";
    return db.OpenSQL(sql, {}, std::numeric_limits<int>::max());
  };
  if (auto rows = openRows()) {
    for (int i = 0; i < rows->GetCount(); ++i) {
      const TBaseDataset& row = rows->GetItem(i);
      // With a timeout of 0.5, a last activity at 10.2 and the clock at 10.8, the session ended at
      // 10.7 and its row is closed. An unset time counts as 0.0 and so closes the row too.
      if (DateTimeOf(row, "lastactivitytime") + Timeout < clock_()) UpdateRow(Text(row, "id"), true, db);
    }
  }
  // Queried again because the first pass may have closed rows; those now have valid = 'F' and no
  // longer appear.
  auto rows = openRows();
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    auto session = std::make_unique<TSessionInfo>();
    session->SessionID = Text(rows->GetItem(i), "id");
    if (Sessions.count(session->SessionID) > 0) continue;
    if (!LoadSessionInfoFromDB(*session, db)) continue;
    // One session per user is restored: the first row that loads wins, and later rows are skipped
    // without being closed. Sessions already cached are skipped above, so a repeated call does not
    // replace objects in use.
    if (UserSessions.count(session->UserID) > 0) continue;
    UserSessions[session->UserID] = session->SessionID;
    Sessions[session->SessionID] = std::move(session);
  }
}

TNewSessionCache::TNewSessionCache(TDayClock clock) : storage_(std::move(clock)) {}

TNewSessionCache::~TNewSessionCache() = default;

void TNewSessionCache::SetSessionTimeout(double days) {
  std::scoped_lock guard(lock_);
  storage_.SetTimeout(days);
}

void TNewSessionCache::SetDefaultLayout(const std::string& dir) {
  std::scoped_lock guard(lock_);
  storage_.SetDefaultLayout(dir);
}

void TNewSessionCache::LoadActiveSessions(TDBInterface& db) {
  std::scoped_lock guard(lock_);
  storage_.LoadActiveSessions(db);
}

TSessionInfo* TNewSessionCache::GetSession(const std::string& id) {
  // Stored identifiers have exactly 40 characters, as CreateSession enforces, so any other length
  // is turned away before the lock is taken.
  if (id.size() != 40) return nullptr;
  std::scoped_lock guard(lock_);
  return storage_.AcquireSession(id);
}

TSessionInfo* TNewSessionCache::GetSessionForUser(const std::string& userId, const std::string& ipAddress,
                                                  TDBInterface& db) {
  if (userId.empty()) return nullptr;
  // The lock is held from the lookup to the acquire, including the database work, so two
  // simultaneous requests for one user cannot both create a session.
  std::scoped_lock guard(lock_);
  std::string id = storage_.GetSessionIdForUser(userId);
  if (!id.empty() && !storage_.RetireIfStale(id, db)) {
    // A party's component that comes back after a change of its rights or
    // settings gets them at once when nobody else holds the session.
    if (!storage_.ReloadIfUnheld(id, db)) return nullptr;
    return storage_.AcquireSession(id);
  }
  id = storage_.CreateSession(userId, ipAddress, db);
  return storage_.AcquireSession(id);
}

void TNewSessionCache::ReleaseSession(TSessionInfo*& session, TDBInterface& db) {
  if (!session) return;
  std::scoped_lock guard(lock_);
  storage_.ReleaseSession(session, db);
  // The caller's pointer is cleared even if others still hold the session, since this caller's
  // share of the use count has been given up.
  session = nullptr;
}

void TNewSessionCache::ReloadUserSession(const std::string& userId) {
  std::scoped_lock guard(lock_);
  storage_.RequestReloadForUser(userId);
}

void TNewSessionCache::ReloadAllSessions() {
  std::scoped_lock guard(lock_);
  storage_.RequestReloadAll();
}

std::size_t TNewSessionCache::GetSessionCount() const {
  std::scoped_lock guard(lock_);
  return storage_.GetCount();
}

void TNewSessionCache::SetLanguage(TSessionInfo& session, const std::string& code) {
  std::scoped_lock guard(lock_);
  session.SetLanguage(code);
}

void TNewSessionCache::Invalidate(TSessionInfo& session) {
  std::scoped_lock guard(lock_);
  session.Invalidate();
}

// Returns a copy made under the lock, because SetLanguage rewrites the day and month names under
// that same lock.
TFormatSettings TNewSessionCache::GetFormatSettings(const TSessionInfo& session) const {
  std::scoped_lock guard(lock_);
  return session.FormatSettings;
}

// Adds up, in days, the part of each of the user's sessions that falls within the given day. It
// works from the table alone and touches no cached session, so it takes no lock. Sessions that
// overlap in time are each counted in full.
double TNewSessionCache::GetUserActivityTime(const std::string& userId, double day, TDBInterface& db) const {
  const double d = std::trunc(day);
  const std::string sql =
      "select logintime, lastactivitytime from sessions where userid = :1 and   (     logintime < cast('" +
      platform::DayCountTimestampText(d + 1) + "' as timestamp) " + "    and " +
      "    lastactivitytime >= cast('" + platform::DayCountTimestampText(d) + "' as timestamp)" + "  ) " +
      " order by logintime";
  double total = 0.0;
  auto rows = db.OpenSQL(sql, {userId}, TDBInterface::kMaxRows);
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // Cuts the session to the day. For day 100, a login at 99.9 and a last activity at 100.25
    // count as 0.25. An unset last activity reads as 0.0, ends before it begins and adds nothing.
    const double from = std::max(DateTimeOf(row, "logintime"), d);
    const double to = std::min(DateTimeOf(row, "lastactivitytime"), d + 1);
    if (to > from) total += to - from;
  }
  return total;
}

TNewSessionCache& GlobalSessionCache() {
  if (!gSessionCache) throw Exception("The session cache does not exist.");
  return *gSessionCache;
}

// A second call keeps the existing cache and its sessions. References from GlobalSessionCache, and
// session pointers taken from it, end with DestroyGlobalSessionCache.
void CreateGlobalSessionCache() {
  if (!gSessionCache) gSessionCache = std::make_unique<TNewSessionCache>();
}

void DestroyGlobalSessionCache() { gSessionCache.reset(); }
