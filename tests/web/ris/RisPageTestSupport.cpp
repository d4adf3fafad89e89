/*
 * Puts patients and other rows into a test database and runs single page commands against it
 * without a web server. Suite setup has to come first, because each test's log scope clears the
 * content mapping that setup creates. A test then opens its database, points the global access log
 * at it and fills a session. RunCommand wires these into a page, calls it and copies the answer
 * into a plain result.
 */
#include "RisPageTestSupport.h"

#include <stdexcept>
#include <utility>

#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/PatientID.h"
#include "support/db/QueryFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/HtmlObject.h"
#include "web/ris/DicomContentMappingResource.h"

namespace rispagetest {

std::string InsertRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& ds,
                      const std::string& serverPatId) {
  if (!map.FillFromDataset(ds)) throw std::runtime_error(map.ErrorText());
  // Set after the fill and before the insert, so the owner given by the caller is the one stored.
  if (!serverPatId.empty()) map.Row().FindItem("serverpatid")->SetAsString(serverPatId);
  querytest::SetBlob(map.Row(), "dicomdataset", ds);
  if (!db.InsertDataset(map.TableName(), map.Row())) throw std::runtime_error("insert failed");
  // The ID is taken from column 0, so the map must keep its key as the first column.
  return map.Row().GetItem(0).GetAsString();
}

std::string AddPatient(TDBInterface& db, const std::string& name, const std::string& id,
                       const std::string& issuer, const std::string& birth) {
  TDicomDataset patient;
  querytest::Put(patient, 0x00080005, "ISO_IR 192");
  querytest::Put(patient, 0x00100010, name);
  querytest::Put(patient, 0x00100020, id);
  if (!issuer.empty()) querytest::Put(patient, 0x00100021, issuer);
  if (!birth.empty()) querytest::Put(patient, 0x00100030, birth);
  TPatientsDatasetDBMap map(db);
  const std::string serverId = InsertRow(db, map, patient);
  TArrayOfPatientID ids;
  GetPatientIDs(patient, ids);
  // The identities are stored under the server ID, so the patient row has to be inserted first.
  db.AddPatientIDs(serverId, ids);
  return serverId;
}

TPageResult RunCommand(TDynamicHtmlObject& page, TDBInterface& db, TSessionInfo& session,
                       const std::string& command, const std::vector<std::string>& params,
                       TRequestParams& requestParams, const std::string& method) {
  bool token = false;
  for (const std::string& p : params) {
    requestParams.Add(p);
    // Searching from position 0 matches a prefix only: "token=" and "token=abc" count, "mytoken=1"
    // does not.
    token = token || p.rfind("token=", 0) == 0;
  }
  // A post comes from one of the page's forms, which carry the token.
  if (method == "POST" && !token) requestParams.Add("token=" + SessionConfirmToken(session.SessionID));
  // The request holds a plain pointer that is not reset after the call, so the database must
  // outlive the page's use of it.
  page.OwnRequest().DB = &db;
  page.SetSession(&session);
  page.OwnRequest().Params = &requestParams;
  page.SetTargetObject(&page);
  page.OwnRequest().Method = method;
  page.Command = command;
  TPageResult result;
  result.code = page.CallFunctionAndSetResultType(command);
  result.text = page.Answer().Text;
  // Kind 2 is the redirect answer; for other kinds a URL left in the answer is dropped.
  result.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
  result.error = page.Answer().ErrorMessage;
  result.status = page.Answer().Status;
  return result;
}

void TRisPageSuite::SetUpTestSuite() {
  CreateDicomRegistries();
  CreateDicomContentMappingResource();
}

void TRisPageSuite::TearDownTestSuite() { DestroyDicomContentMappingResource(); }

TPageLogScope::TPageLogScope(TDBInterface& db) {
  DicomContentMappingResource().Clear();
  CreateGlobalAccessLog();
  GlobalAccessLog().SetDBInterface(&db);
}

TPageLogScope::~TPageLogScope() {
  GlobalAccessLog().SetDBInterface(nullptr);
  DestroyGlobalAccessLog();
}

TRisPageTest::TRisPageTest(const std::string& userId, std::vector<std::string> rights) {
  session_.UserID = userId;
  // A signed-in session always has an identifier; its confirmation token
  // comes from it.
  session_.SessionID = "RISPAGETEST" + userId;
  LoadUserSettings(db_.DB(), session_);
  // Assigned after the settings are loaded, so the session ends up with exactly the rights the
  // test names.
  session_.Rights = std::move(rights);
}

}  // namespace rispagetest
