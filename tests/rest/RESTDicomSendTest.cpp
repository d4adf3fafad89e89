// "dicomsend" below the JSON branch: rights, the command table, the
// receivers list, job status and starting jobs from request bodies.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RESTFixture.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/MaintenanceThread.h"
#include "rest/RESTSendObjects.h"
#include "support/WaitUntil.h"
#include "web/jobs/WebSendJobs.h"

namespace {

using resttest::TReply;
using resttest::TRequest;

// Each test gets its own database and session cache from the TRESTTest base, but the job manager
// is made once for the suite and shared. A job left running would still be there for the next
// test, so the tests that start jobs cancel them and wait for their threads before the database
// goes.
class RESTDicomSendTest : public ::testing::Test, public resttest::TRESTTest {
 protected:
  static void SetUpTestSuite() {
    CreateMaintenanceThreadManager();
    // Must come before the first fixture object exists, because the TRESTTest constructor already
    // calls GlobalAccessLog(). GoogleTest runs this suite set-up ahead of that constructor.
    CreateGlobalAccessLog();
  }

  // Returns the new row's id by reading it back through the login name, so a login may be used
  // only once in a test. The tests count status 1 as active; 0 and 2 stand for nodes that must not
  // be offered. The AE title comes from the login: "burner2" gets "burner2_AE".
  std::string AddNode(const std::string& login, const std::string& realName, const std::string& port,
                      const std::string& userType, int status = 1) {
    TUserDetails node;
    node.Status = status;
    node.LoginName = login;
    node.RealName = realName;
    node.AETitle = login + "_AE";
    node.IPAddress = "127.0.0.1";
    node.IPPort = port;
    node.UserType = userType;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions work only in functions
    // returning void.
    EXPECT_TRUE(DB().AddUser(node, {}, {}));
    return Database().QueryValue("select id from users where loginname = '" + login + "'");
  }

  // The ID goes into the path unencoded, so a caller percent-encodes special characters itself.
  TReply Status(const std::string& id, TSessionInfo* session) {
    return Send({"GET", "json/dicomsend/" + id}, session);
  }

  // Follows a started job to its final text and ends its hold.
  std::string FinalText(const std::string& id, TSessionInfo* session) {
    // Progress is polled through the REST command, so the wait also exercises the status path. A
    // reply without these members compares null with 100, which is false, and the polling goes on.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Status(id, session).json["rsp"]["dataset"]["progress"] == 100; }));
    const std::string text = Status(id, session).json["rsp"]["dataset"]["sendstatus"];
    // The cast gives null when the manager no longer has the job or the job is of another type;
    // then there is nothing to end.
    if (auto job =
            std::dynamic_pointer_cast<TBasicSendDicomThread>(MaintenanceThreadManager().FindByName(id))) {
      // Cancel comes first, otherwise WaitFor would last as long as the job holds its final state.
      job->Cancel();
      job->WaitFor();
    }
    return text;
  }
};

// Twelve combinations of method and command, among them GET without a command, which CommandTable
// expects to be 405 for a permitted session. Getting 401 here shows that the right is checked
// before the command table.
TEST_F(RESTDicomSendTest, EveryCommandNeedsTheSendRight) {
  auto reader = MakeSession({"web_access", "pacs_fullread"});
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const char* command : {"", "/receivers", "/1234"}) {
      SCOPED_TRACE(std::string(method) + command);
      TReply reply =
          Send({method, std::string("json/dicomsend") + command, {}, R"({"dataset":{}})"}, reader.get());
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.json["rsp"]["stat"], "fail");
      EXPECT_NE(reply.msg.find("Missing user right: web_forward."), std::string::npos) << reply.body;
    }
  }
}

// A 405 message is the method, a space and the command, so an empty command leaves a trailing
// space. NOJOB is answered with 200 because an unknown job ID yields a status text, not an HTTP
// error.
TEST_F(RESTDicomSendTest, CommandTable) {
  auto sender = MakeSession({"web_access", "web_forward"});
  struct {
    const char* method;
    const char* path;
    int status;
    const char* errorMessage;
  } cases[] = {
      {"GET", "json/dicomsend", 405, "Method not allowed: GET "},
      {"POST", "json/dicomsend/receivers", 405, "Method not allowed: POST receivers"},
      {"PUT", "json/dicomsend/abc", 405, "Method not allowed: PUT abc"},
      {"DELETE", "json/dicomsend/abc", 405, "Method not allowed: DELETE abc"},
      {"GET", "json/dicomsend/receivers", 200, ""},
      {"GET", "json/dicomsend/NOJOB", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    TReply reply = Send({c.method, c.path}, sender.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.errorMessage, c.errorMessage);
  }
  // Only the JSON branch has the object.
  EXPECT_NE(Send({"GET", "xml/dicomsend/receivers"}, sender.get()).status, 200);
}

TEST_F(RESTDicomSendTest, ReceiversByUserType) {
  auto sender = MakeSession({"web_forward"});
  // burner2 is added before burner1, so the expected order b1, b2 cannot come from insertion
  // order. Its empty real name makes the AE title the display name.
  const std::string b2 = AddNode("burner2", "", "104", "DicomBurner");
  const std::string b1 = AddNode("burner1", "Burner One", "105", "DicomBurner");
  AddNode("burner3", "No Port", "", "DicomBurner");
  AddNode("burner4", "Disabled", "107", "DicomBurner", 0);
  AddNode("mr", "Pending", "108", "DICOMModality", 2);
  const std::string modality = AddNode("ct", "CT", "106", "DICOMModality");
  TReply burners = Send({"GET", "json/dicomsend/receivers", {"usertype=DicomBurner"}}, sender.get());
  ASSERT_EQ(burners.status, 200) << burners.body;
  EXPECT_EQ(burners.contentType.rfind("application/json", 0), 0u);
  // Comparing the whole text also pins the member order and the absence of further fields, which a
  // check on parsed JSON would miss.
  EXPECT_EQ(burners.body, R"({"rsp":{"stat":"ok","datasets":[{"id":")" + b1 +
                              R"(","dispname":"Burner One"},{"id":")" + b2 +
                              R"(","dispname":"burner2_AE"}]}})");
  // An empty user type means no filter: both burners and the modality are listed, while the nodes
  // without port or with status 0 or 2 stay out.
  TReply all = Send({"GET", "json/dicomsend/receivers", {"usertype="}}, sender.get());
  std::vector<std::string> ids;
  for (const auto& row : all.json["rsp"]["datasets"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{b1, b2, modality}));
  // The quotes must stay part of the value. Pasted into the SQL text, the condition '1'='1' would
  // hold for the rows and the list would not be empty.
  TReply injected = Send({"GET", "json/dicomsend/receivers", {"usertype=x' or '1'='1"}}, sender.get());
  EXPECT_TRUE(injected.json["rsp"]["datasets"].empty()) << injected.body;
}

TEST_F(RESTDicomSendTest, StatusOfAnyRegisteredJob) {
  auto sender = MakeSession({"web_forward"});
  // The path decodes to A"B\, two characters that JSON must escape; the parsed text below shows
  // they survive the round trip.
  TReply unknown = Status("A%22B%5C", sender.get());
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.json["rsp"]["dataset"]["sendstatus"], "Unable to find status for email with ID A\"B\\.");
  EXPECT_EQ(unknown.json["rsp"]["dataset"]["progress"], 0);
  // Checked on the raw text because the parsed object sorts its keys. Position 1 is right behind
  // the opening brace.
  EXPECT_EQ(unknown.body.find("\"rsp\":{\"stat\":\"ok\",\"dataset\":{\"sendstatus\""), 1u) << unknown.body;

  // A page's basket job, waiting for entries.
  auto job = std::make_shared<TSendDicomThread>("sendSESSION1");
  // Status looks a job up by name in the manager, so the job has to be registered to be found.
  MaintenanceThreadManager().Add(job);
  job->Start();
  // The job's own thread sets this text, so it may not be there yet right after Start.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return Status("sendSESSION1", sender.get()).json["rsp"]["dataset"]["sendstatus"] == "Waiting for data";
  }));
  EXPECT_EQ(Status("sendSESSION1", sender.get()).json["rsp"]["dataset"]["progress"], 1);
  // Progress 0 is the answer for an unknown ID, 1 that of the waiting job, so the number tells
  // whether the name matched.
  EXPECT_EQ(Status("sendsession1", sender.get()).json["rsp"]["dataset"]["progress"], 0) << "matched exactly";
  job->Cancel();
  job->WaitFor();
}

TEST_F(RESTDicomSendTest, StartingJobsFromBodies) {
  auto sender = MakeSession({"web_forward"});
  const std::regex idForm("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$");
  const std::string active = AddNode("store", "", "1", "DICOMModality");
  const std::string disabled = AddNode("off", "", "1", "DICOMModality", 0);
  const std::string noPort = AddNode("noport", "", "", "DICOMModality");
  // The receiver is pasted between double quotes without escaping, so it must contain no double
  // quote or backslash. Single quotes are fine.
  auto body = [](const std::string& receiver) {
    return R"({"dataset":{"receiver":")" + receiver + R"(","instanceuids":["1.2.3"],"seriesuids":["1.2"]}})";
  };
  struct {
    const char* name;
    std::string body;
    int status;
    std::string finalText;
  } cases[] = {
      {"no JSON", "{dataset:", 500, ""},
      {"an array", "[]", 500, ""},
      {"no dataset", R"({"instanceuids":[],"seriesuids":[]})", 500, ""},
      {"no seriesuids", R"({"dataset":{"receiver":"1","instanceuids":[]}})", 500, ""},
      {"instanceuids not an array", R"({"dataset":{"receiver":"1","instanceuids":"1.2","seriesuids":[]}})",
       500, ""},
      {"an ID no row has", body("NOSUCH"), 500, ""},
      {"a disabled node", body(disabled), 500, ""},
      {"a node without port", body(noPort), 500, ""},
      {"a bound value, not SQL", body(active + "' or '1'='1"), 500, ""},
      {"receiver as a number",
       R"({"dataset":{"receiver":)" + active + R"(,"instanceuids":[],"seriesuids":[]}})", 500, ""},
      {"an active node", body(active), 201, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so the comparison covers this one request only.
    const std::size_t before = MaintenanceThreadManager().Count();
    TReply reply = Send({"POST", "json/dicomsend", {}, c.body}, sender.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 500) {
      EXPECT_EQ(reply.json["rsp"]["stat"], "fail");
      EXPECT_EQ(reply.code, static_cast<int>(fcException));
      EXPECT_EQ(MaintenanceThreadManager().Count(), before) << "no job registered";
      continue;
    }
    const std::string id = reply.json["rsp"]["id"];
    EXPECT_TRUE(std::regex_match(id, idForm)) << id;
    auto job = std::dynamic_pointer_cast<TBasicSendDicomThread>(MaintenanceThreadManager().FindByName(id));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->ReceiverID(), active);
    // Called to end the job before the next case starts; the returned text is not needed.
    FinalText(id, sender.get());
  }
  // The reader's own words, and the refusal's.
  TReply broken = Send({"POST", "json/dicomsend", {}, "{dataset:"}, sender.get());
  EXPECT_NE(broken.msg.find("parse error"), std::string::npos) << broken.msg;
  TReply refused = Send({"POST", "json/dicomsend", {}, body(disabled)}, sender.get());
  EXPECT_NE(refused.msg.find("the receiver is not an active node"), std::string::npos) << refused.msg;
}

// Index 14 is the first digit of the third group (8 + 1 + 4 + 1), where a UUID carries its
// version; 4 marks a random one.
TEST(RESTDicomSendIDTest, JobIDsAreRandomUUIDs) {
  const std::string a = NewJobID();
  const std::string b = NewJobID();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
}

}  // namespace
