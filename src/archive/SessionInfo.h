#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/UserType.h"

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

  bool Valid = true;
  bool Loaded = true;
  std::vector<std::string> Rights;
  /// Holders at this moment (requests, associations, jobs).
  std::int32_t UseCount = 0;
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
  /// Days since 1899-12-30 after which the session counts as expired.
  double Expires = 0.0;
};

/// The process-wide owner of live sessions: one per party, shared by all
/// its holders, counted while held, closed at the release that leaves it
/// unheld after it expired or was invalidated, and reloaded at a release
/// after a reload was asked for.
///
/// Every operation takes the cache's lock, which is held across the
/// database reads of a new or reloaded session. Each session handed out
/// must be given back with exactly one ReleaseSession.
class TNewSessionCache {
 public:
  /// Source of the current time as a day count (tests move it by hand).
  using TClock = std::function<double()>;

  /// Lifetime after the last refresh until SetSessionTimeout: 10 minutes.
  static constexpr double kDefaultTimeout = 600.0 / 86400.0;
  static constexpr double kDefaultRefreshMargin = 300.0 / 86400.0;

  explicit TNewSessionCache(TClock clock = {});
  ~TNewSessionCache();
  TNewSessionCache(const TNewSessionCache&) = delete;
  TNewSessionCache& operator=(const TNewSessionCache&) = delete;

  /// Lifetime of a session after its last refresh, in days; the refresh
  /// margin becomes half of it below 10 minutes, else 5 minutes. Set while
  /// nothing holds a session.
  void SetSessionTimeout(double days);

  /// The party's live session, or a new one read from the database, with
  /// its use count raised; nullptr when the party's row cannot be read.
  TSessionInfo* GetSessionForUser(const std::string& userId, const std::string& ipAddress, TDBInterface& db);
  /// Gives a held session back and sets `session` to nullptr. Closes it
  /// when it is no longer held and expired or invalid; otherwise extends
  /// its lifetime (at most once per refresh margin) and reloads it when a
  /// reload was asked for.
  void ReleaseSession(TSessionInfo*& session, TDBInterface& db);
  /// Asks for a reload of the party's session at its next release.
  void ReloadUserSession(const std::string& userId);
  /// The same for every cached session.
  void ReloadAllSessions();
  std::size_t GetSessionCount() const;

 private:
  /// Fills the session from the party's row, its role's rights and access
  /// rules and its settings; false when the row is missing.
  bool LoadSessionInfoFromDB(TSessionInfo& session, TDBInterface& db);
  void LoadUserSettings(TSessionInfo& session, TDBInterface& db);
  void Close(const std::string& userId);

  TClock clock_;
  double timeout_ = kDefaultTimeout;
  double refreshMargin_ = kDefaultRefreshMargin;
  // Guards sessions_ and every field of a cached session.
  mutable std::mutex lock_;
  // By party ID. A closed session that is still held (a party whose
  // session expired while a request held it and that got a new one
  // meanwhile) moves to retired_ until its last release.
  std::unordered_map<std::string, std::unique_ptr<TSessionInfo>> sessions_;
  std::vector<std::unique_ptr<TSessionInfo>> retired_;
};

/// The process-wide session cache; raises Exception before
/// CreateGlobalSessionCache ran.
TNewSessionCache& GlobalSessionCache();
/// Creates it (program start, once; a second call keeps the first) and
/// frees it with every cached session (program end).
void CreateGlobalSessionCache();
void DestroyGlobalSessionCache();
