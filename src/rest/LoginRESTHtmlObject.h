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
  int CallFunctionAndSetResultType(const std::string& command) override;

  void RestConnect();
  void Ping();
  void TestDB();
  void Logout();

  /// The session cache; the process's when nullptr.
  TNewSessionCache* Cache = nullptr;

 private:
  TNewSessionCache& SessionCache() const;
};

/// "settings": the session's "global" and "viewer" settings and the stored
/// user data (rows shared by everybody and the caller's own).
class TUserSettingsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TUserSettingsRESTHtmlObject();
  int CallFunctionAndSetResultType(const std::string& command) override;

  void GetSettingLists();
  void FindUserData();
  void GetUserData(const std::string& id);
};
