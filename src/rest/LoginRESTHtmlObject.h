#pragma once

#include <string>

#include "rest/base/CommonDBRESTHtmlObject.h"

class TNewSessionCache;

/// "login": opens a session for a login name and password (GET query or
/// POST form fields), closes it, and answers two health probes. Exists with
/// and without a session.
class TLoginRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TLoginRESTHtmlObject();
  /// GET or POST "" connects, GET "ping", "testdb" and "logout".
  const TPageCommands* CommandTable() const override;

  void RestConnect();
  void Ping();
  void TestDB();
  void Logout();

 private:
  TNewSessionCache& SessionCache() const;
};

/// "settings": the session's "global" and "viewer" settings and the stored
/// user data (rows shared by everybody and the caller's own).
class TUserSettingsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TUserSettingsRESTHtmlObject();
  /// GET "" the settings, GET "data[/{id}]" the user data.
  const TPageCommands* CommandTable() const override;

  void GetSettingLists();
  void FindUserData();
  void GetUserData(const std::string& id);

 private:
  /// "data": the rows found, or the one the rest of the path names.
  void UserData();
};
