// The command table every REST module inherits: the table routes below
// "db", for the four methods that have one.
#include <gtest/gtest.h>

#include <string>

#include "rest/base/CommonDBRESTHtmlObject.h"

namespace {

// Each case gets a fresh page, so a status or message cannot carry over from the one before. The
// call returns 2 for refusals too, so the outcome is read from the answer. "DELETE db" passes the
// method check and then fails with the unknown-function message under htOK, while "PATCH db" stops
// earlier with htMethodNotAllowed.
TEST(CommonDBDispatchTest, TheTableRoutesTakeFourMethods) {
  struct TCase {
    const char* name;
    std::string method;
    std::string command;
    THttpStatus status;
    std::string errorMessage;
  } cases[] = {
      {"unknown command", "GET", "nope", htOK, "Function not found: nope"},
      {"unknown command under another method", "PATCH", "nope", htOK, "Function not found: nope"},
      {"table route, unknown table", "DELETE", "db", htOK, "Function not found: db"},
      {"table route, other method", "PATCH", "db", htMethodNotAllowed, "Method not allowed: PATCH db"},
      {"table route, HEAD", "HEAD", "db", htMethodNotAllowed, "Method not allowed: HEAD db"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCommonDBRESTHtmlObject page;
    page.OwnRequest().Method = c.method;
    EXPECT_EQ(page.CallFunctionAndSetResultType(c.command), 2);
    EXPECT_EQ(page.Answer().Status, c.status);
    EXPECT_EQ(page.Answer().ErrorMessage, c.errorMessage);
  }
}

}  // namespace
