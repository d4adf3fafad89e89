#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/framework/HttpServer.h"

class TDataCache;
class TStorageControler;

namespace resttest {

/// One answer of the REST tree: the HTTP status the server would send (404
/// for a command that is not found), the body parsed as JSON where it is
/// JSON, and the headers that matter.
struct TReply {
  int status = 0;
  /// The answer text, or the bytes of a stream answer.
  std::string body;
  nlohmann::json json;
  std::string contentType;
  std::string cacheControl;
  std::string warning;
  std::string errorMessage;
  /// The failure code and message of a failure envelope; -1 and empty
  /// otherwise.
  int code = -1;
  std::string msg;
};

/// A request to the REST tree below "/rest/".
struct TRequest {
  std::string method = "GET";
  std::string path;  ///< "json/pacs/db/patients"
  std::vector<std::string> params = {};
  /// Text or binary bytes (a DICOM file or dataset) as they are sent.
  std::string body = {};
  std::string contentType = "application/json";
  std::string charset = {};
  /// The connection's body for answers sent as they are built; nullptr:
  /// every answer is held whole.
  THttpAnswerStream* stream = nullptr;
};

/// A real database with the schema, the access log on it, and sessions
/// made by hand; requests run through a fresh REST tree each.
class TRESTTest {
 public:
  TRESTTest();
  ~TRESTTest();

  TReply Send(const TRequest& request, TSessionInfo* session);
  /// A session of a made-up party holding the rights and rules.
  std::unique_ptr<TSessionInfo> MakeSession(const std::vector<std::string>& rights,
                                            const std::vector<std::string>& rules = {});
  /// ACCESSLIST rows as "module|submodule|type".
  std::vector<std::string> AccessRows() const;

  dbitest::TTestDatabase& Database() { return db_; }
  TDBInterface& DB() { return db_.DB(); }
  TNewSessionCache& Cache() { return *cache_; }
  /// The file store the pages read stored files through; none unless set.
  void SetStorage(TStorageControler* storage) { storage_ = storage; }
  /// Gives the pages a disk store at `primary` (made here, recorded as
  /// storage path "0001") through `storage`, and makes `cache` the process's
  /// decoded-image cache over it. Both must outlive the requests.
  void UseDiskStore(const std::string& primary, TStorageControler& storage, TDataCache& cache);

 private:
  dbitest::TTestDatabase db_;
  std::unique_ptr<TNewSessionCache> cache_;
  TStorageControler* storage_ = nullptr;
};

}  // namespace resttest
