#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"

class TDBInterface;
class TDicomDataset;
class TDynamicHtmlObject;
class TSingleDatasetDBMap;

namespace rispagetest {

/// Writes one row of a table through its map, with the dataset in the
/// blob and, when given, the owning patient. Answers the row's ID; raises
/// when the map refuses the dataset or the insert fails.
std::string InsertRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& ds,
                      const std::string& serverPatId = {});

/// A patient row (UTF-8) with its identities in the map, as the storing
/// path writes them; answers the server patient ID.
std::string AddPatient(TDBInterface& db, const std::string& name, const std::string& id,
                       const std::string& issuer = {}, const std::string& birth = {});

/// What a page answered to one command.
struct TPageResult {
  int code = 0;
  std::string text;
  std::string redirect;  ///< only for a redirect answer
  std::string error;
  THttpStatus status = htOK;
};

/// Runs one command on `page` as the dispatcher calls it, as the target
/// page of the request, over `db` and `session`. `requestParams` gets
/// `params` added and must outlive the page's use of it. A POST carries the
/// session's confirmation token, as the page's forms do, unless `params`
/// name one ("token=" alone sends an empty one).
TPageResult RunCommand(TDynamicHtmlObject& page, TDBInterface& db, TSessionInfo& session,
                       const std::string& command, const std::vector<std::string>& params,
                       TRequestParams& requestParams, const std::string& method = "GET");

/// A RIS page suite: the registries and the content mapping the pages
/// read, made once per suite.
class TRisPageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
};

/// While it lives, the content mapping starts empty and the access log
/// writes into `db`. Declare it after the database it names, so that the
/// log lets go of the database before the database closes.
class TPageLogScope {
 public:
  explicit TPageLogScope(TDBInterface& db);
  ~TPageLogScope();
  TPageLogScope(const TPageLogScope&) = delete;
  TPageLogScope& operator=(const TPageLogScope&) = delete;
};

/// A RIS page test over a fresh database, with a session of `userId`
/// holding `rights` and the user's settings.
class TRisPageTest : public TRisPageSuite {
 protected:
  TRisPageTest(const std::string& userId, std::vector<std::string> rights);

  TDBInterface& db() { return db_.DB(); }
  std::string Query(const std::string& sql) { return db_.QueryValue(sql); }

  dbitest::TTestDatabase db_;
  TPageLogScope log_{db_.DB()};
  TSessionInfo session_;
};

}  // namespace rispagetest
