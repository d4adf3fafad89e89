// "dicomprint" below the JSON branch: rights, the command table, printers,
// the layout and body checks, and the print job's ways to end before a
// page is composed (no printer is needed for them).
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RESTFixture.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/MaintenanceThread.h"
#include "rest/RESTDicomPrintObject.h"
#include "support/Background.h"
#include "support/WaitUntil.h"
#include "web/jobs/PrintDicomJob.h"

namespace {

using resttest::TReply;
using resttest::TRequest;

// The job manager is shared by the whole suite, so the tests compare its job count with a value
// taken just before a request, not with a fixed number. A test that starts a job should also end
// it through FinalText.
class RESTDicomPrintTest : public ::testing::Test, public resttest::TRESTTest {
 protected:
  // googletest calls this once, before the suite's first test. The manager has to exist by then,
  // because the tests count and look up jobs in it.
  static void SetUpTestSuite() {
    CreateMaintenanceThreadManager();
    CreateGlobalAccessLog();
  }

  // Adds a user row and reads its ID back by login name, so a login may be used once per test. The
  // login goes into the query text as it is and must not contain a single quote.
  std::string AddPrinter(const std::string& login, const std::string& port, int authType = 0,
                         const std::string& userType = "DicomPrinter", int status = 1) {
    TUserDetails node;
    node.Status = status;
    node.LoginName = login;
    // With an empty real name the receiver list shows the AE title, which PrintersByUserType
    // relies on: "printer1" appears as "printer1_AE".
    node.RealName = "";
    node.AETitle = login + "_AE";
    node.IPAddress = "127.0.0.1";
    node.IPPort = port;
    node.UserType = userType;
    node.DicomAuthType = authType;
    EXPECT_TRUE(DB().AddUser(node, {}, {}));
    return Database().QueryValue("select id from users where loginname = '" + login + "'");
  }

  // The layout is a raw JSON fragment without outer commas, and instances is a complete JSON
  // array. The receiver is put between quotes unescaped, so it may hold single quotes but no
  // double quote or backslash. The list of series stays empty, so only instances decides whether
  // there is anything to print.
  static std::string Body(const std::string& receiver, const std::string& layout,
                          const std::string& instances = R"(["1.2.3"])") {
    return R"({"dataset":{"receiver":")" + receiver +
           R"(","imagepolarity":"","filmoriantation":"PORTRAIT",)" + layout +
           R"(,"annotationpos":"none","instanceuids":)" + instances + R"(,"seriesuids":[]}})";
  }

  TReply Status(const std::string& id, TSessionInfo* session) {
    return Send({"GET", "json/dicomprint/" + id}, session);
  }

  // Follows a started job to its final text and ends its hold.
  std::string FinalText(const std::string& id, TSessionInfo* session) {
    // A timeout is only recorded as a failure here. The function goes on, so the job is still
    // ended below.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Status(id, session).json["rsp"]["dataset"]["progress"] == 100; }));
    const std::string text = Status(id, session).json["rsp"]["dataset"]["sendstatus"];
    // The lookup may find nothing, and then there is nothing to end. Terminate has to come before
    // WaitFor, or the wait would last as long as the job chooses to stay. The text was read above,
    // while the job had not yet been told to stop.
    if (auto job = MaintenanceThreadManager().FindByName(id)) {
      job->Terminate();
      job->WaitFor();
    }
    return text;
  }
};

TEST_F(RESTDicomPrintTest, EveryCommandNeedsTheSendRight) {
  // The session has web access and full read access but lacks web_forward, so the refusal can only
  // come from that one right.
  auto reader = MakeSession({"web_access", "pacs_fullread"});
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    // Some of these pairs are no valid command: CommandTable gets 405 for POST preview. The 401
    // expected here for the same pair shows that the right is checked before the command.
    for (const char* command : {"", "/receivers", "/preview", "/1234"}) {
      SCOPED_TRACE(std::string(method) + command);
      TReply reply = Send({method,
                           std::string("json/dicomprint") + command,
                           {},
                           Body("1", R"("filmrows":1,"filmcolumns":1)")},
                          reader.get());
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.code, static_cast<int>(fcUnauthorized));
      EXPECT_NE(reply.msg.find("Missing user right: web_forward."), std::string::npos) << reply.body;
    }
  }
}

TEST_F(RESTDicomPrintTest, CommandTable) {
  auto printer = MakeSession({"web_access", "web_forward"});
  // errorMessage is compared in full, so the row without a command keeps the blank after "GET".
  // msg is only searched for as a part of the reply's message.
  struct {
    const char* method;
    const char* path;
    std::vector<std::string> params;
    int status;
    const char* errorMessage;
    const char* msg;
  } cases[] = {
      {"GET", "json/dicomprint", {}, 405, "Method not allowed: GET ", ""},
      {"POST", "json/dicomprint/preview", {}, 405, "Method not allowed: POST preview", ""},
      {"DELETE", "json/dicomprint/abc", {}, 405, "Method not allowed: DELETE abc", ""},
      {"GET", "json/dicomprint/receivers", {}, 200, "", ""},
      {"GET", "json/dicomprint/NOJOB", {}, 200, "", ""},
      // The page number is required and converted strictly.
      {"GET",
       "json/dicomprint/preview",
       {"filmrows=1", "filmcolumns=1"},
       500,
       "",
       "'' is not a valid integer value"},
      {"GET",
       "json/dicomprint/preview",
       {"filmindex=1x", "filmrows=1", "filmcolumns=1"},
       500,
       "",
       "'1x' is not a valid integer value"},
      // A page beyond the instances, and one of nothing at all.
      {"GET", "json/dicomprint/preview", {"filmindex=0", "filmrows=1", "filmcolumns=1"}, 404, "", ""},
      {"GET",
       "json/dicomprint/preview",
       {"filmindex=-1", "filmrows=1", "filmcolumns=1", "instanceuids=1.2"},
       404,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    TReply reply = Send({c.method, c.path, c.params}, printer.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.errorMessage, c.errorMessage);
    // Searching for an empty string succeeds at position 0, so rows with an empty msg accept any
    // message.
    EXPECT_NE(reply.msg.find(c.msg), std::string::npos) << reply.msg;
    if (c.status == 404 && std::string(c.errorMessage).empty()) {
      EXPECT_EQ(reply.body, "");
    }
  }
  // Only the absence of success is pinned here, not a particular error status.
  EXPECT_NE(Send({"GET", "xml/dicomprint/receivers"}, printer.get()).status, 200) << "JSON only";
}

TEST_F(RESTDicomPrintTest, PrintersByUserType) {
  auto session = MakeSession({"web_forward"});
  const std::string printer = AddPrinter("printer1", "10400");
  // The burner is there to be filtered out. Since the whole reply body is compared below, a second
  // entry would fail the test.
  AddPrinter("burner1", "10401", 0, "DicomBurner");
  TReply reply = Send({"GET", "json/dicomprint/receivers", {"usertype=DicomPrinter"}}, session.get());
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body,
            R"({"rsp":{"stat":"ok","datasets":[{"id":")" + printer + R"(","dispname":"printer1_AE"}]}})");
}

// A film goes only to an active printer: any other posted receiver starts
// nothing and is answered with the dispatcher's failure.
TEST_F(RESTDicomPrintTest, OnlyActivePrintersReceiveFilms) {
  auto session = MakeSession({"web_forward", "pacs_fullread"});
  // Has to stay in scope until the test ends, because the job of the accepted receiver is given
  // this port.
  const testsupport::THeldPort closed;  // nobody listens there
  const std::string printer = AddPrinter("printer1", std::to_string(closed.Port()));
  const std::string burner = AddPrinter("burner1", "10401", 0, "DicomBurner");
  const std::string off = AddPrinter("off1", "10402", 0, "DicomPrinter", 0);
  const std::string layout = R"("filmrows":1,"filmcolumns":1)";
  // In the fourth row the text would turn a condition pasted together as SQL into one that is true
  // for every row. As a bound value it is just an ID that matches no user.
  struct {
    const char* name;
    std::string receiver;
    int status;
  } cases[] = {
      {"an ID no row has", "NOSUCH", 500}, {"a burner", burner, 500},
      {"a disabled printer", off, 500},    {"a bound value, not SQL", printer + "' or '1'='1", 500},
      {"an active printer", printer, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = MaintenanceThreadManager().Count();
    TReply reply = Send({"POST", "json/dicomprint", {}, Body(c.receiver, layout)}, session.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 500) {
      EXPECT_EQ(reply.code, static_cast<int>(fcException));
      EXPECT_NE(reply.msg.find("the receiver is not an active printer"), std::string::npos) << reply.msg;
      EXPECT_EQ(MaintenanceThreadManager().Count(), before) << "no job registered";
      continue;
    }
    // The one accepted job is followed to its end, so that it does not outlive the session and the
    // port it uses. Its text is not of interest here; JobEndsBeforeAnyPage checks that.
    FinalText(reply.json["rsp"]["id"], session.get());
  }
}

// Rows and columns outside 1 .. 10 start nothing and render nothing.
TEST_F(RESTDicomPrintTest, LayoutOutsideOneToTenIsRefused) {
  auto session = MakeSession({"web_forward", "pacs_fullread"});
  // 0 and 11 are the nearest values outside the range, each paired with a valid 1 so that rows and
  // columns are proven separately. Only the first pair names its type; the other braces take it
  // over.
  for (const auto& [rows, columns] : {std::pair{0, 1}, {1, 0}, {11, 1}, {1, 11}, {-3, 2}}) {
    SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(columns));
    const std::size_t before = MaintenanceThreadManager().Count();
    // This test adds no printer, yet the answer is 400 and not the 500 of an unusable receiver:
    // the layout is judged first.
    TReply job = Send(
        {"POST",
         "json/dicomprint",
         {},
         Body("1", R"("filmrows":)" + std::to_string(rows) + R"(,"filmcolumns":)" + std::to_string(columns))},
        session.get());
    EXPECT_EQ(job.status, 400) << job.body;
    EXPECT_EQ(job.code, static_cast<int>(fcException));
    EXPECT_NE(job.msg.find("filmrows and filmcolumns must lie between 1 and 10."), std::string::npos)
        << job.msg;
    EXPECT_EQ(MaintenanceThreadManager().Count(), before);
    // The preview takes the same limits from its query parameters. Page 0 with one instance is
    // named, so the 400 comes from the layout and not from a page beyond the instances, which
    // would give 404.
    TReply preview = Send({"GET",
                           "json/dicomprint/preview",
                           {"filmindex=0", "filmrows=" + std::to_string(rows),
                            "filmcolumns=" + std::to_string(columns), "instanceuids=1.2.3"}},
                          session.get());
    EXPECT_EQ(preview.status, 400) << preview.body;
    EXPECT_NE(preview.msg.find("filmrows and filmcolumns must lie between 1 and 10."), std::string::npos);
  }
}

TEST_F(RESTDicomPrintTest, BadBodiesStartNothing) {
  auto session = MakeSession({"web_forward"});
  const std::string layout = R"("filmrows":1,"filmcolumns":1)";
  // From the top: broken JSON, a wrong root, a wrong dataset type, a missing seriesuids, then a
  // text for a number, a number for a text and a number inside the UID list. The order matters,
  // since the check after the loop picks the fourth entry by index.
  const char* cases[] = {
      "{dataset:",
      "[]",
      R"({"dataset":[]})",
      R"({"dataset":{"receiver":"1","imagepolarity":"","filmoriantation":"","filmrows":1,"filmcolumns":1,)"
      R"("annotationpos":"none","instanceuids":[]}})",
      R"({"dataset":{"receiver":"1","imagepolarity":"","filmoriantation":"","filmrows":"2","filmcolumns":1,)"
      R"("annotationpos":"none","instanceuids":[],"seriesuids":[]}})",
      R"({"dataset":{"receiver":1,"imagepolarity":"","filmoriantation":"","filmrows":1,"filmcolumns":1,)"
      R"("annotationpos":"none","instanceuids":[],"seriesuids":[]}})",
      R"({"dataset":{"receiver":"1","imagepolarity":"","filmoriantation":"","filmrows":1,"filmcolumns":1,)"
      R"("annotationpos":"none","instanceuids":[1],"seriesuids":[]}})",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    const std::size_t before = MaintenanceThreadManager().Count();
    TReply reply = Send({"POST", "json/dicomprint", {}, body}, session.get());
    // A body of the wrong shape gives 500, whereas a well-formed one with a layout out of range
    // gives 400.
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(reply.code, static_cast<int>(fcException));
    EXPECT_FALSE(reply.msg.empty());
    EXPECT_EQ(MaintenanceThreadManager().Count(), before);
  }
  TReply noSeries = Send({"POST", "json/dicomprint", {}, cases[3]}, session.get());
  EXPECT_NE(noSeries.msg.find("seriesuids"), std::string::npos) << "the JSON library names the member";
}

// The job's ends before the first page: each as the final status.
TEST_F(RESTDicomPrintTest, JobEndsBeforeAnyPage) {
  auto session = MakeSession({"web_forward", "pacs_fullread"});
  // Job IDs are upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits, without braces.
  const std::regex idForm("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
  const testsupport::THeldPort held;  // nobody listens there
  const std::string closedPort = std::to_string(held.Port());
  const std::string unreachable = AddPrinter("closed", closedPort);
  const std::string type3 = AddPrinter("type3", "10400", 3);
  const std::string layout = R"("filmrows":2,"filmcolumns":2)";
  // The rows also show the order of the checks. An empty list ends the job before it tries the
  // unreachable printer, and authentication type 3 is refused with its own text instead of a
  // connection failure. The instance "1.2.3" is never added by this test, yet the last row reports
  // the connection.
  struct {
    const char* name;
    std::string body;
    std::string finalText;
  } cases[] = {
      {"no items", Body(unreachable, layout, "[]"), "Nothing to print!"},
      {"authentication type 3", Body(type3, layout),
       "Unknown user authentification type. Receiver: Loginname: type3, AETitle: type3_AE, IP Address: "
       "127.0.0.1, ID: " +
           type3 + "."},
      {"nothing listens", Body(unreachable, layout),
       "Failed to connect to printer. AETitle: closed_AE, IP Address: 127.0.0.1, Port: " + closedPort + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TReply reply = Send({"POST", "json/dicomprint", {}, c.body}, session.get());
    // The request succeeds with 201 although each of these jobs fails; the reason shows up only in
    // the job's status. The assertion stops the test because without an ID there is nothing to
    // follow.
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string id = reply.json["rsp"]["id"];
    EXPECT_TRUE(std::regex_match(id, idForm)) << id;
    EXPECT_EQ(FinalText(id, session.get()), c.finalText);
  }
}

// The match is exact: case counts, a trailing blank is not trimmed, and a digit such as "2" is not
// read as an enum value. Whatever is not recognised falls back to papNone instead of raising an
// error. No fixture is needed, since the function is static and works on the text alone.
TEST(PrintAnnotationPosition, FromText) {
  struct {
    const char* text;
    TPrintAnnotationPosition position;
  } cases[] = {{"none", papNone},      {"inimage", papInImage}, {"offimage", papOffImage},
               {"OffImage", papNone},  {"INIMAGE", papNone},    {"", papNone},
               {"offimage ", papNone}, {"2", papNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TRESTDICOMPrintObject::AnnotationPositionFromText(c.text), c.position);
  }
}

}  // namespace
