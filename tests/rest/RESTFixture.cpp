/*
 * Runs REST requests in process, without a socket, against a database of the test's own. Send
 * turns a request into the parameter, header and body objects the page tree expects, calls the
 * tree once and folds its return code and answer into one reply. Sessions are made by hand and
 * passed in, so they bypass the session cache, which the login pages use. The access log and the
 * page registry are process-wide, so the constructor points them at this fixture and only one
 * fixture can be in use at a time.
 */
#include "RESTFixture.h"

#include <atomic>
#include <cstdio>
#include <filesystem>

#include "db/AccessLog.h"
#include "host/HugeStream.h"
#include "imaging/DataCache.h"
#include "platform/IDGenerator.h"
#include "rest/RESTHtmlObject.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/db/DBInterfaceFixture.h"

namespace resttest {

// The global access log must already exist, so a suite creates it in its set-up.
TRESTTest::TRESTTest() : cache_(std::make_unique<TNewSessionCache>()) {
  GlobalAccessLog().SetDBInterface(&db_.DB());
  // The format branches make their modules through the registry, as the
  // server's start-up fills it.
  CreatePageClassRegistry();
  RegisterRESTPages();
}

// The log is detached here because db_ is destroyed right after this body, and the log would keep
// a dangling pointer.
TRESTTest::~TRESTTest() { GlobalAccessLog().SetDBInterface(nullptr); }

TReply TRESTTest::Send(const TRequest& request, TSessionInfo* session) {
  TRequestParams params;
  for (const std::string& line : request.params) params.Add(line);
  TRequestHeader requestHeader;
  requestHeader.Method = request.method;
  requestHeader.ContentType = request.contentType;
  requestHeader.CharSet = request.charset;
  TResponseHeader responseHeader;
  THugeStream body;
  body.WriteBuffer(std::string_view(request.body));
  // Writing leaves the position at the end; without the rewind the page would read an empty body.
  body.SetPosition(0);

  TRESTHtmlObject page(nullptr);
  page.Cache = cache_.get();
  page.OwnRequest().DB = &db_.DB();
  page.OwnRequest().StorageControler = storage_;
  page.OwnRequest().AnswerStream = request.stream;
  page.OwnRequest().Method = request.method;
  page.Path = request.path;
  page.OwnRequest().Params = &params;
  page.OwnRequest().Header = &requestHeader;
  page.Answer().Header = &responseHeader;
  page.OwnRequest().Body = &body;
  page.OwnRequest().RemoteIP = "127.0.0.1";
  page.SetSession(session);
  const int code = page.HandleRequest(nullptr);

  TReply reply;
  // As the web server answers: a page's own status stands for "not found".
  if (code == 1) {
    reply.status = HttpStatusCode(page.Answer().Status);
  } else if (code == 3) {
    reply.status = 500;
  } else {
    reply.status = page.Answer().Status == htOK ? 404 : HttpStatusCode(page.Answer().Status);
  }
  reply.body = page.Answer().Text;
  // A stream answer (a stored DICOM dataset) is its bytes as they are.
  if (page.Answer().Kind == 1 && page.Answer().Stream) {
    page.Answer().Stream->SetPosition(0);
    reply.body = page.Answer().Stream->ReadRest();
  }
  reply.contentType = page.Answer().ContentType;
  reply.cacheControl = responseHeader.CacheControl;
  reply.warning = responseHeader.Warning;
  reply.errorMessage = page.Answer().ErrorMessage;
  if (reply.contentType.rfind("application/json", 0) == 0 && !reply.body.empty()) {
    // With exceptions off, bad JSON gives a discarded value instead of a throw, and the is_object
    // test below then skips it.
    reply.json = nlohmann::json::parse(reply.body, nullptr, false);
    // operator[] on a non-const object inserts missing keys, so a reply without "rsp" gains a null
    // member of that name.
    if (reply.json.is_object() && reply.json["rsp"].is_object() && reply.json["rsp"]["stat"] == "fail") {
      reply.code = reply.json["rsp"]["err"]["code"].get<int>();
      reply.msg = reply.json["rsp"]["err"]["msg"].get<std::string>();
    }
  }
  return reply;
}

std::unique_ptr<TSessionInfo> TRESTTest::MakeSession(const std::vector<std::string>& rights,
                                                     const std::vector<std::string>& rules) {
  auto session = std::make_unique<TSessionInfo>();
  // Unique in the process: the access log drops an access it saw within
  // minutes, also one of an earlier test.
  static std::atomic<int> counter{0};
  char id[41];
  // Forty digits padded with zeros, plus the terminator: the first session gets 39 zeros and a 1.
  std::snprintf(id, sizeof id, "%040d", ++counter);
  session->UserID = id;
  session->SessionID = id;
  session->Rights = rights;
  session->PacsAccessRules = rules;
  LoadUserSettings(db_.DB(), *session);
  return session;
}

std::vector<std::string> TRESTTest::AccessRows() const {
  std::vector<std::string> rows;
  // Oldest first, with the id settling equal times, so back() is the latest access.
  for (const auto& row :
       db_.Query("select module, submodule, accesstype from accesslist order by lastupdate, id"))
    rows.push_back(row[0] + "|" + row[1] + "|" + row[2]);
  return rows;
}

void TRESTTest::UseDiskStore(const std::string& primary, TStorageControler& storage, TDataCache& cache) {
  std::filesystem::create_directories(primary);
  dbitest::AddStoragePathRow(DB(), "0001", primary, "prim", "Default");
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(primary);
  // The path ID must be the same in the database row, here and in the path list.
  store->SetPathID("0001");
  store->PathList().push_back("0001=" + primary);
  storage.AddFileStore(std::move(store));
  SetStorage(&storage);
  cache.SetFileStore(&storage);
  SetGlobalDataCache(&cache);
}

}  // namespace resttest
