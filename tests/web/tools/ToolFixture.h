#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"

namespace toolstest {

inline constexpr const char* kSession = "TOOLSSESSION0001";

/// What a request through the tools page answered.
struct TAnswer {
  int code = 0;
  std::string text;
  std::string error;
  std::string redirect;
  std::string contentType;
  THttpStatus status = htOK;
  /// The Content-Disposition header line, or empty.
  std::string disposition;
  /// The class names of the tools page's children.
  std::vector<std::string> children;
};

/// An administrator's session over `db`, with the default settings.
TSessionInfo AdminSession(TDBInterface& db);

/// A request for "admin/tools" + `path` ("/testfuzzy" …) with the given
/// "name=value" parameters, answered by a tools page of its own that
/// carries `storage` and `reload`, as the administration root hands them
/// on.
TAnswer Request(TDBInterface& db, TSessionInfo& session, const std::string& path,
                const std::vector<std::string>& params = {}, TStorageControler* storage = nullptr,
                TReloadCallback reload = {});

/// "token=" and the session's confirmation token, as the tools' own job
/// links and forms carry it.
std::string TokenParam(const TSessionInfo& session);

/// Occurrences of `what` in `text`.
int Count(const std::string& text, const std::string& what);

/// Sets up the process registries the pages use (page classes with the
/// tool pages, jobs, DICOM registries, access log) for a test suite.
void CreateToolRegistries();
void DestroyToolRegistries();

}  // namespace toolstest
