// The command tables of the REST modules through the whole REST tree: an
// unknown command is "Function not found", a command of another method is
// 405, a missing right is answered as the module always did; and the
// modules join the format branches by registration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RESTFixture.h"
#include "db/AccessLog.h"
#include "rest/RESTHtmlObject.h"
#include "rest/RESTModulePages.h"
#include "rest/base/RESTComunication.h"
#include "web/framework/HtmlObject.h"

namespace {

using resttest::TReply;
using resttest::TRequest;
using resttest::TRESTTest;

class RESTDispatchTest : public ::testing::Test, public TRESTTest {
 protected:
  static void SetUpTestSuite() { CreateGlobalAccessLog(); }
  static void TearDownTestSuite() { DestroyGlobalAccessLog(); }
};

TEST_F(RESTDispatchTest, UnknownCommandsWrongMethodsAndMissingRights) {
  struct TCase {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::string> rights;
    int status;
    std::string errorMessage;  ///< of a 404 or 405
    int code = -1;             ///< the failure envelope's code, or -1
  };
  const std::vector<std::string> all = {"web_forward", "pacs_fullread", "admin_isadmin"};
  const TCase cases[] = {
      {"login: unknown", "GET", "json/login/nope", {}, 404, "Function not found: nope"},
      {"login: ping is GET only", "POST", "json/login/ping", {}, 405, "Method not allowed: POST ping"},
      {"login: connect takes no PUT", "PUT", "json/login", {}, 405, "Method not allowed: PUT "},
      {"settings: unknown", "GET", "json/settings/nope", all, 404, "Function not found: nope"},
      {"settings: GET only", "DELETE", "json/settings/data", all, 405, "Method not allowed: DELETE data"},
      {"table module: unknown", "GET", "xml/ris/nope", all, 404, "Function not found: nope"},
      {"table route: no PATCH", "PATCH", "json/admin/db/users", all, 405, "Method not allowed: PATCH db"},
      {"hanging protocols: a misspelt table route", "GET", "json/hangprot/dbnope", all, 404,
       "Function not found: dbnope"},
      {"pacs: an object is GET only", "DELETE", "json/pacs/1.2.3", all, 405,
       "Method not allowed: DELETE 1.2.3"},
      {"pacs: storing is POST or PUT", "GET", "json/pacs", all, 405, "Method not allowed: GET "},
      {"pacs: a misspelt table route", "GET", "json/pacs/DB", all, 404, "Function not found: DB"},
      {"dicomweb: unknown", "GET", "json/pacs/rs/nope", all, 404, "Function not found: nope"},
      {"dicomweb: GET only", "POST", "json/pacs/rs/studies", all, 405, "Method not allowed: POST studies"},
      {"email: starting is POST or PUT", "GET", "json/email", all, 405, "Method not allowed: GET "},
      // The job modules answer a missing right before they look at the
      // command, with a failure envelope.
      {"dicomsend without web_forward",
       "POST",
       "json/dicomsend/receivers",
       {"pacs_fullread"},
       401,
       "",
       fcUnauthorized},
      {"email without web_forward, unknown command",
       "DELETE",
       "json/email/x/y",
       {"pacs_fullread"},
       401,
       "",
       fcUnauthorized},
      {"dicomprint without web_forward", "GET", "json/dicomprint/receivers", {}, 401, "", fcUnauthorized},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = MakeSession(c.rights);
    TRequest request;
    request.method = c.method;
    request.path = c.path;
    const TReply reply = Send(request, session.get());
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply.errorMessage, c.errorMessage);
    }
    EXPECT_EQ(reply.code, c.code);
  }
}

TEST_F(RESTDispatchTest, ModulesJoinTheBranchesByRegistration) {
  EXPECT_EQ(PageClassRegistry().ModuleNames(kRESTModules),
            (std::vector<std::string>{"TLoginRESTHtmlObject", "TPacsRESTHtmlObject", "TRisRESTHtmlObject",
                                      "THangProtRESTHtmlObject", "TAdminRESTHtmlObject",
                                      "TUserSettingsRESTHtmlObject", "TRESTDICOMSendObject",
                                      "TRESTEMailSendObject", "TRESTDICOMPrintObject"}));
  EXPECT_EQ(PageClassRegistry().ModuleNames(kPacsRESTServices),
            (std::vector<std::string>{"TRESTJsonPacsRSObject"}));
  auto session = MakeSession({"web_forward"});
  TRequest request;
  request.path = "json/dicomsend/receivers";
  EXPECT_EQ(Send(request, session.get()).status, 200);
  // The job modules join the JSON branch only: under XML the branch
  // answers the segment itself.
  request.path = "xml/dicomsend/receivers";
  EXPECT_EQ(Send(request, session.get()).status, 501);
  // Without a session only the login module is there.
  request.path = "json/ping";
  EXPECT_EQ(Send(request, nullptr).status, 401);
  request.path = "json/login/ping";
  EXPECT_EQ(Send(request, nullptr).status, 200);
}

}  // namespace
