#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"
#include "platform/FormatSettings.h"
#include "session/UserType.h"

class TDBInterface;

/// A party's settings: "module.name" to the setting text, the party's own
/// rows over the default rows.
class TVLMStringList {
 public:
  /// The value, or an empty text when the key is absent.
  std::string GetValue(const std::string& key) const;
  /// Appends "key=value" for every key beginning with `prefix` (all keys
  /// for an empty prefix), in key order; `list` is not emptied first.
  void CopyByPrefix(std::string_view prefix, std::vector<std::string>& list) const;
  /// Adds or replaces a value.
  void SetValue(const std::string& key, const std::string& value) { values_[key] = value; }
  bool Contains(const std::string& key) const { return values_.count(key) > 0; }
  void Clear() { values_.clear(); }
  std::size_t Count() const { return values_.size(); }

 private:
  std::map<std::string, std::string> values_;
};

/// What the server knows of a party while it acts: its USERS row, the
/// rights and PACS access rules its role grants and its settings. Web
/// logins and DICOM associations of the same party share one session.
///
/// Fields are written only under the session cache's lock (creation,
/// reload); holders read them without a lock while they hold the session.
class TSessionInfo {
 public:
  TSessionInfo();

  /// Empties rights, settings and access rules; Valid and Loaded true.
  void Reset();
  /// True when the session holds the right; letter case does not matter.
  bool HasRight(std::string_view name) const;
  /// Adds the right unless it is held already.
  void AddRight(const std::string& name);
  /// Makes the next release read rights and settings again.
  void RequestReload() { Loaded = false; }
  /// Closes the session once its last holder releases it.
  void Invalidate() { Valid = false; }
  /// Stores the language and translates the month and day names into it;
  /// an unchanged code does nothing. Other holders read the names, so a
  /// cached session is changed through TNewSessionCache::SetLanguage.
  void SetLanguage(const std::string& code);

  /// User-interface language; empty until set.
  std::string Language;
  bool Valid = true;
  bool Loaded = true;
  std::vector<std::string> Rights;
  /// Holders at this moment (requests, associations, jobs).
  std::int32_t UseCount = 0;
  /// 40 upper-case hex digits: the ID of the session's SESSIONS row.
  std::string SessionID;
  /// Columns of the party's USERS row.
  std::string IPAddress;
  std::string LoginName;
  std::string RealName;
  std::string EMail;
  std::string UserID;
  std::string AETitle;
  TUserType UserType = utCommonUser;
  TVLMStringList Settings;
  /// Rule texts of the PACS access rules of the party's role, in query
  /// order.
  std::vector<std::string> PacsAccessRules;
  /// Dates, times and numbers as this session reads and shows them.
  TFormatSettings FormatSettings;
  /// Web layout folder ("layouts/white/").
  std::string Layout;
  /// "global.timezone"; 0 when absent or no number.
  double TimeZone = 0.0;
  /// UTC days since 1899-12-30 after which the session counts as expired.
  double Expires = 0.0;
};

/// Fills `session` from its database rows: the settings ("module.name" to
/// text, defaults overlaid by the party's own rows key by key) in three
/// guarded stages, then the "global." keys applied to the session. The
/// search fields of a page ("module.searchfields.1" to 8) are one list: a
/// party with a row of its own among them gets its own list and none of the
/// default slots. Failures are logged.
void LoadUserSettings(TDBInterface& db, TSessionInfo& session);

/// The sessions of the cache and their SESSIONS rows. Not locked itself:
/// TNewSessionCache calls it under its lock (start-up calls excepted).
class TActiveSessionStorage {
 public:
  /// `clock` empty: UTC now.
  explicit TActiveSessionStorage(TDayClock clock);
  ~TActiveSessionStorage();

  void SetTimeout(double days);
  void SetDefaultLayout(const std::string& dir) { DefaultLayout = dir; }
  /// Fills the session from its SESSIONS row, the party's USERS row, the
  /// role's rights and rules and the settings. False when either row is
  /// missing, the party is disabled (status 0) or the core stage failed.
  bool LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db);
  /// The cached session of that identifier with its use count raised, or
  /// nullptr.
  TSessionInfo* AcquireSession(const std::string& id);
  /// The party's live session identifier, empty when none.
  std::string GetSessionIdForUser(const std::string& userId) const;
  /// Inserts a SESSIONS row and caches its session; the identifier (also
  /// when the load failed and nothing was cached).
  std::string CreateSession(const std::string& userId, const std::string& ipAddress, TDBInterface& db);
  void ReleaseSession(TSessionInfo*& session, TDBInterface& db);
  /// For a party's new login: true when the session is gone, expired or
  /// invalid, in which case it is invalidated (closed at once when nobody
  /// holds it) and the party needs a new one.
  bool RetireIfStale(const std::string& id, TDBInterface& db);
  /// Reloads a session that waits for a reload and that nobody holds;
  /// false (and the session closed) when its party is gone or disabled.
  bool ReloadIfUnheld(const std::string& id, TDBInterface& db);
  void Purge(TDBInterface& db);
  void RequestReloadForUser(const std::string& userId);
  void RequestReloadAll();
  std::size_t GetCount() const { return Sessions.size(); }
  /// Closes the rows that expired while the server was down and caches the
  /// open rows changed within 7 days, the first row of a party winning.
  void LoadActiveSessions(TDBInterface& db);

  double Now() const { return clock_(); }

  std::string DefaultLayout;
  double Timeout = 600.0 / 86400.0;
  double RefreshMargin = 300.0 / 86400.0;
  /// By SessionID.
  std::unordered_map<std::string, std::unique_ptr<TSessionInfo>> Sessions;
  /// UserID to the SessionID of the party's newest session.
  std::unordered_map<std::string, std::string> UserSessions;
  std::int32_t PurgeCounter = 0;

 private:
  /// Marks the row closed and drops the session; `UserSessions` keeps a
  /// newer session of the same party.
  void Close(TSessionInfo& session, TDBInterface& db);
  /// Writes lastactivitytime (and valid "F" when `close`) of the row.
  void UpdateRow(const std::string& id, bool close, TDBInterface& db);

  TDayClock clock_;
};

/// The process-wide owner of live sessions: one per party, shared by all
/// its holders (web requests, associations, jobs), found by its identifier,
/// counted while held, closed at the release that leaves it unheld after it
/// expired or was invalidated, and reloaded at a release after a reload was
/// asked for. Every session is mirrored by a SESSIONS row, so sessions
/// survive a restart.
///
/// One lock serialises the operations and is held across their database
/// work. Each session handed out must be given back with exactly one
/// ReleaseSession.
class TNewSessionCache {
 public:
  /// Lifetime after the last refresh until SetSessionTimeout: 10 minutes.
  static constexpr double kDefaultTimeout = 600.0 / 86400.0;
  static constexpr double kDefaultRefreshMargin = 300.0 / 86400.0;
  /// Releases between two purges.
  static constexpr std::int32_t kPurgeInterval = 4095;

  /// `clock`: UTC now as a day count; empty for the system clock (tests
  /// move one by hand).
  explicit TNewSessionCache(TDayClock clock = {});
  ~TNewSessionCache();
  TNewSessionCache(const TNewSessionCache&) = delete;
  TNewSessionCache& operator=(const TNewSessionCache&) = delete;

  /// Lifetime of a session after its last refresh, in days; the refresh
  /// margin becomes half of it below 10 minutes, else 5 minutes. Start-up
  /// only.
  void SetSessionTimeout(double days);
  /// Layout of sessions whose settings name none. Start-up only.
  void SetDefaultLayout(const std::string& dir);
  /// Restores the open sessions of the last 7 days. Start-up only.
  void LoadActiveSessions(TDBInterface& db);

  /// The session of a 40-character identifier with its use count raised;
  /// nullptr for any other length or an identifier not cached.
  TSessionInfo* GetSession(const std::string& id);
  /// The party's live session, or a new one read from the database, with
  /// its use count raised; nullptr when the party cannot be loaded.
  TSessionInfo* GetSessionForUser(const std::string& userId, const std::string& ipAddress, TDBInterface& db);
  /// Gives a held session back and sets `session` to nullptr. Closes it
  /// when it is no longer held and expired or invalid, or when its reload
  /// finds the party gone or disabled; otherwise extends its lifetime (at
  /// most once per refresh margin) and reloads it when a reload was asked
  /// for and nobody else holds it.
  void ReleaseSession(TSessionInfo*& session, TDBInterface& db);
  /// Asks for a reload of the party's session at its next release.
  void ReloadUserSession(const std::string& userId);
  /// The same for every cached session.
  void ReloadAllSessions();
  std::size_t GetSessionCount() const;
  /// Sets the language of a held session under the lock, since other
  /// requests of the party read its names meanwhile.
  void SetLanguage(TSessionInfo& session, const std::string& code);
  /// Marks a held session for closing at its last release (logout, a
  /// session without web access), under the lock.
  void Invalidate(TSessionInfo& session);
  /// A copy of a held session's format record, taken under the lock.
  TFormatSettings GetFormatSettings(const TSessionInfo& session) const;
  /// Days the party was active on the day `day` (summed over its sessions).
  double GetUserActivityTime(const std::string& userId, double day, TDBInterface& db) const;

 private:
  // Guards storage_ and every field of a cached session.
  mutable std::mutex lock_;
  TActiveSessionStorage storage_;
};

/// The process-wide session cache; raises Exception before
/// CreateGlobalSessionCache ran.
TNewSessionCache& GlobalSessionCache();
/// Creates it (program start, once; a second call keeps the first) and
/// frees it with every cached session (program end).
void CreateGlobalSessionCache();
void DestroyGlobalSessionCache();
