// The REST tree in process over a real database: entry and dispatch, the
// table routes of the four modules by method, path and rights, the access
// log rows they leave, and the row and column rules (secrets, kept
// identities, new identifiers, access rules).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RESTFixture.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomIdentifiers.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "support/db/PartyFixture.h"
#include "support/db/QueryFixture.h"

namespace {

using resttest::TReply;
using resttest::TRequest;

class RESTTable : public ::testing::Test, public resttest::TRESTTest {
 protected:
  static void SetUpTestSuite() {
    CreateGlobalIDGenerator();
    CreateGlobalAccessLog();
  }
  static void TearDownTestSuite() {
    DestroyGlobalAccessLog();
    DestroyGlobalIDGenerator();
  }

  RESTTable() {
    full_ = MakeSession({"web_access", "pacs_fullread", "ris_readfrom", "ris_writeto", "ris_delete",
                         "admin_isadmin", "pacs_readhangprot", "pacs_writehangprot"});
    reader_ = MakeSession({"web_access", "pacs_fullread"});
    rule_ = MakeSession({"web_access"}, {"p.dcm100010 like 'DOE%'"});
    none_ = MakeSession({"web_access"});
    doe_ = Store("DOE^JOHN", "12345", "HOSP", "1.2.3.1", "1.2.3.1.1");
    Store("DOE^JANE", "777", "", "1.2.3.2", "1.2.3.2.1");
    Store("O'NEIL^ANN", "888", "", "1.2.3.3", "1.2.3.3.1");
    Store("ROE^RICHARD", "999", "", "1.2.3.4", "1.2.3.4.1");
  }

  std::string Store(const std::string& name, const std::string& id, const std::string& issuer,
                    const std::string& study, const std::string& series) {
    querytest::TObject object;
    object.PatientName = name;
    object.PatientID = id;
    object.Issuer = issuer;
    object.StudyUID = study;
    object.StudyDate = "20240131";
    object.SeriesUID = series;
    object.SeriesDate = "20240131";
    object.Modality = "CT";
    object.SOPInstanceUID = series + ".1";
    object.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2";
    return querytest::StoreObject(DB(), object);
  }

  TReply Get(const std::string& path, TSessionInfo* session, std::vector<std::string> params = {}) {
    TRequest request;
    request.path = path;
    request.params = std::move(params);
    return Send(request, session);
  }

  TReply Write(const std::string& method, const std::string& path, const std::string& body,
               TSessionInfo* session) {
    TRequest request;
    request.method = method;
    request.path = path;
    request.body = body;
    return Send(request, session);
  }

  static std::vector<std::string> Column(const TReply& reply, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& row : reply.json["rsp"]["datasets"]) values.push_back(row.value(name, std::string()));
    std::sort(values.begin(), values.end());
    return values;
  }

  std::string Value(const std::string& sql) { return Database().QueryValue(sql); }

  std::unique_ptr<TSessionInfo> full_, reader_, rule_, none_;
  std::string doe_;
};

// Entry and dispatch: which branch and module answer, and how a request
// that reaches none is answered.
TEST_F(RESTTable, EntryAndDispatch) {
  struct TCase {
    const char* name;
    const char* method;
    const char* path;
    bool session;
    int status;
    int code;
    const char* msg;  ///< the failure message, or the framework's error text for 404
  };
  const TCase cases[] = {
      {"no format", "GET", "", true, 404, -1, ""},
      {"unknown format", "GET", "csv/patients", true, 404, -1, ""},
      {"no session", "GET", "json/pacs/db/patients", false, 401, 2,
       "Unauthorized request. No valid session found!"},
      {"unknown module", "GET", "json/foo/bar", true, 501, 1,
       "Resource does not exist. Not implemented - URL: bar"},
      {"an object is read only", "POST", "json/pacs/nosuchcommand", true, 405, -1,
       "Method not allowed: POST nosuchcommand"},
      {"table segment lower-cased", "GET", "json/pacs/db/PATIENTS", true, 200, -1, ""},
      {"dbx", "GET", "json/pacs/dbx/patients", true, 404, -1, "Function not found: dbx"},
      {"DB", "GET", "json/pacs/DB/patients", true, 404, -1, "Function not found: DB"},
      {"unregistered table", "GET", "json/pacs/db/users", true, 404, -1, "Function not found: db"},
      {"PATCH", "PATCH", "json/pacs/db/patients", true, 405, -1, "Method not allowed: PATCH db"},
      {"insert not allowed", "POST", "json/pacs/db/patients", true, 401, 2, "Unauthorized request."},
      {"hangprot names no delete right", "DELETE", "json/hangprot/db/hanginprotoc/1.2.3", true, 401, 2,
       "Unauthorized request. Unauthorized"},
      {"login without session", "GET", "json/login/ping", false, 200, -1, ""},
      {"ping by POST", "POST", "json/login/ping", false, 405, -1, "Method not allowed: POST ping"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRequest request;
    request.method = c.method;
    request.path = c.path;
    TReply reply = Send(request, c.session ? full_.get() : nullptr);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code, c.code) << reply.body;
    if (c.code >= 0) {
      EXPECT_EQ(reply.msg, c.msg);
    } else if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(reply.errorMessage, c.msg);
    }
    // Below a format branch every answer, failures included, is kept nowhere.
    const bool branch = std::string(c.path).rfind("json", 0) == 0;
    EXPECT_EQ(reply.cacheControl, branch ? "no-store" : "");
  }
  // The xml branch has no send objects: 501 in XML with nothing after the
  // URL text.
  TRequest request;
  request.path = "xml/dicomsend";
  TReply xml = Send(request, full_.get());
  EXPECT_EQ(xml.status, 501);
  EXPECT_EQ(xml.contentType, "text/xml; charset=utf-8");
  EXPECT_NE(xml.body.find("Not implemented - URL: \""), std::string::npos) << xml.body;
  EXPECT_NE(xml.body.find("code=\"1\""), std::string::npos) << xml.body;
}

// Reading: search, newest, structure and one row, by rights, with their
// access rows.
TEST_F(RESTTable, ReadRoutesByRights) {
  struct TCase {
    const char* name;
    const char* path;
    std::vector<std::string> params;
    TSessionInfo* session;
    int status;
    int code;
    const char* access;  ///< the access row written, or ""
  };
  const std::string doePath = "json/pacs/db/patients/" + doe_;
  const TCase cases[] = {
      {"search", "json/pacs/db/patients", {}, full_.get(), 200, -1, "rest|find|3"},
      {"search without right", "json/pacs/db/patients", {}, none_.get(), 401, 2, ""},
      {"ris without right", "json/ris/db/imagservrequ", {}, reader_.get(), 401, 2, ""},
      {"admin without right", "json/admin/db/users", {}, reader_.get(), 401, 2, ""},
      {"newest", "json/pacs/db/study/newest/5000", {}, full_.get(), 200, -1, "restdb|get|3"},
      {"structure", "json/pacs/db/patients/structureX", {}, full_.get(), 200, -1, "restdb|getstruct|3"},
      {"row", doePath.c_str(), {}, full_.get(), 200, -1, "restdb|get|3"},
      {"row missing", "json/pacs/db/study/9.9.9", {}, full_.get(), 404, 7, ""},
      {"unknown column", "json/pacs/db/patients", {"nosuchcolumn=1"}, full_.get(), 400, 6, ""},
      {"hostile float", "json/pacs/db/patients", {"dcm101030=1 or 1=1"}, full_.get(), 500, 22, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = AccessRows().size();
    TReply reply = Get(c.path, c.session, c.params);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code, c.code) << reply.body;
    const std::vector<std::string> rows = AccessRows();
    if (*c.access) {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(rows.back(), c.access);
    } else {
      EXPECT_EQ(rows.size(), before);
    }
  }
}

TEST_F(RESTTable, SearchValuesAreBound) {
  EXPECT_EQ(Column(Get("json/pacs/db/patients", full_.get(), {"dcm100010=DOE*"}), "id").size(), 2u);
  EXPECT_EQ(Column(Get("json/pacs/db/patients", full_.get(), {"dcm100010=O'NEIL*"}), "id").size(), 1u);
  TReply hostile = Get("json/pacs/db/patients", full_.get(), {"dcm100010=x' or '1'='1*"});
  EXPECT_EQ(hostile.status, 200);
  EXPECT_TRUE(Column(hostile, "id").empty());
  // The session identifier as a parameter is no filter.
  TReply withSession =
      Get("json/pacs/db/patients", full_.get(), {"dcm100010=DOE*", "zevodaduvadu=" + full_->SessionID});
  EXPECT_EQ(withSession.status, 200) << withSession.body;
  EXPECT_EQ(Column(withSession, "id").size(), 2u);
}

TEST_F(RESTTable, PatientByMappedIDAndNewestCounts) {
  TReply mapped = Get("json/pacs/db/patients/12345%5CHOSP", full_.get());
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  EXPECT_EQ(mapped.json["rsp"]["dataset"]["id"], doe_);
  // A malformed escape stays as it is and finds nothing.
  EXPECT_EQ(Get("json/pacs/db/patients/12345%5", full_.get()).status, 404);

  for (int i = 0; i < 3; ++i)
    Store("P^" + std::to_string(i), "X" + std::to_string(i), "", "1.9." + std::to_string(i),
          "1.9.1." + std::to_string(i));
  EXPECT_EQ(Get("json/pacs/db/patients/newest/2", full_.get()).json["rsp"]["datasets"].size(), 2u);
  EXPECT_EQ(Get("json/pacs/db/patients/newest/", full_.get()).json["rsp"]["datasets"].size(), 7u);
  EXPECT_EQ(Get("json/pacs/db/patients/newest/0", full_.get()).json["rsp"]["datasets"].size(), 0u);
  EXPECT_EQ(Get("json/pacs/db/patients/newest/-4", full_.get()).json["rsp"]["datasets"].size(), 0u);
  // A count that is no number leaves the handler; the server answers 501.
  EXPECT_THROW(Get("json/pacs/db/patients/newest/abc", full_.get()), std::exception);
  // "newest" without the slash is an id.
  EXPECT_EQ(Get("json/pacs/db/patients/newest", full_.get()).status, 404);
}

// A party holding an access rule and no read right reads the archive
// tables only through its rule, and nothing of the other modules.
TEST_F(RESTTable, AccessRuleLimitsRows) {
  TReply studies = Get("json/pacs/db/study", rule_.get());
  ASSERT_EQ(studies.status, 200) << studies.body;
  EXPECT_EQ(studies.json["rsp"]["datasets"].size(), 2u);
  EXPECT_EQ(Get("json/pacs/db/study/newest/", rule_.get()).json["rsp"]["datasets"].size(), 2u);
  EXPECT_EQ(Get("json/pacs/db/study/1.2.3.1", rule_.get()).status, 200);
  EXPECT_EQ(Get("json/pacs/db/study/1.2.3.4", rule_.get()).status, 404);
  EXPECT_EQ(Get("json/ris/db/imagservrequ", rule_.get()).status, 401);
  EXPECT_EQ(Get("json/admin/db/users", rule_.get()).status, 401);
  // The full reader sees all four.
  EXPECT_EQ(Get("json/pacs/db/study", reader_.get()).json["rsp"]["datasets"].size(), 4u);
}

// Writing RIS rows: insert, update, duplicate, missing values, media type,
// delete, each with its status, code and access row.
TEST_F(RESTTable, RisWrites) {
  const std::string order =
      R"({"dataset":{"dcm080050":["ACC1"],"serverpatid":[")" + doe_ + R"("],"dcm402004":["2024-01-31"]}})";
  struct TCase {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    TSessionInfo* session;
    int status;
    int code;
    const char* access;
  };
  const TCase cases[] = {
      {"insert without right", "POST", "json/ris/db/imagservrequ", order, reader_.get(), 401, 2, ""},
      {"insert", "POST", "json/ris/db/imagservrequ", order, full_.get(), 201, -1, "restdb|insert|4"},
      {"duplicate", "PUT", "json/ris/db/imagservrequ", order, full_.get(), 409, 13, ""},
      {"missing required", "POST", "json/ris/db/imagservrequ", R"({"dataset":{"dcm080050":["ACC2"]}})",
       full_.get(), 412, 10, ""},
      // A body that cannot be written is the client's fault.
      {"bad body", "POST", "json/ris/db/imagservrequ", "{", full_.get(), 400, 6, ""},
      {"sequence without items", "POST", "json/ris/db/mpps",
       R"({"dataset":{"dcm400252":["IN PROGRESS"],"dcm400270":["x"]}})", full_.get(), 400, 6, ""},
      {"update", "PUT", "json/ris/db/imagservrequ/ACC1",
       R"({"dataset":{"dcm080050":["ACC1"],"dcm402016":["PLACER"]}})", full_.get(), 200, -1,
       "restdb|update|4"},
      {"update of a missing row", "PUT", "json/ris/db/imagservrequ/NONE", "{}", full_.get(), 404, 7, ""},
      {"delete without right", "DELETE", "json/ris/db/imagservrequ/ACC1", "", reader_.get(), 401, 2, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = AccessRows().size();
    TReply reply = Write(c.method, c.path, c.body, c.session);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.code, c.code) << reply.body;
    const std::vector<std::string> rows = AccessRows();
    if (*c.access) {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(rows.back(), c.access);
    } else {
      EXPECT_EQ(rows.size(), before);
    }
  }
  EXPECT_EQ(Value("select dcm402016 from imagservrequ where dcm080050 = 'ACC1'"), "PLACER");

  // The XML branch takes only UTF-8 XML.
  TRequest xml;
  xml.method = "POST";
  xml.path = "xml/ris/db/imagservrequ";
  xml.contentType = "text/xml";
  xml.body = "<dataset/>";
  EXPECT_EQ(Send(xml, full_.get()).status, 501);
  TRequest wrongType;
  wrongType.method = "POST";
  wrongType.path = "json/ris/db/imagservrequ";
  wrongType.contentType = "text/plain";
  wrongType.body = order;
  EXPECT_EQ(Send(wrongType, full_.get()).status, 501);

  TReply removed = Write("DELETE", "json/ris/db/imagservrequ/ACC1", "", full_.get());
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json["rsp"]["id"], "ACC1");
  EXPECT_EQ(AccessRows().back(), "restdb|delete|2");
  EXPECT_EQ(Value("select count(*) from imagservrequ"), "0");
}

// A value the client sent that its column cannot take is the client's
// fault: 400 naming the member, the value not sent back, nothing written,
// in both branches.
TEST_F(RESTTable, UnreadableOrOverlongValuesAreTheClientsFault) {
  const std::string script = "<script>alert(1)</script>";
  const std::string longUid = "1." + std::string(4998, '9');
  struct TCase {
    const char* name;
    const char* path;
    const char* contentType;
    std::string body;
    int code;
    const char* member;
    std::string value;
  };
  const std::vector<TCase> cases = {
      {"date and time of a column", "json/ris/db/mpps", "application/json",
       R"({"dataset":{"dcm080018":["1.2.9"],"dcm400252":["IN PROGRESS"],"dcm400244":[")" + script + R"("]}})",
       6, "dcm400244", script},
      {"identifier longer than its column", "json/ris/db/mpps", "application/json",
       R"({"dataset":{"dcm080018":[")" + longUid + R"("],"dcm400252":["IN PROGRESS"]}})", 12, "dcm080018",
       longUid},
      {"date and time in the XML branch", "xml/ris/db/mpps", "text/xml",
       "<dataset><dcm080018><v>1.2.9</v></dcm080018><dcm400252><v>IN PROGRESS</v></dcm400252>"
       "<dcm400244><v>not a date</v></dcm400244></dataset>",
       -1, "dcm400244", "not a date"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = AccessRows().size();
    TRequest request;
    request.method = "POST";
    request.path = c.path;
    request.contentType = c.contentType;
    request.charset = "utf-8";
    request.body = c.body;
    const TReply reply = Send(request, full_.get());
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 400);
    if (c.code >= 0) {
      EXPECT_EQ(reply.code, c.code) << reply.body.substr(0, 400);
    }
    EXPECT_NE(reply.body.find(c.member), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_EQ(reply.body.find(c.value), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_EQ(reply.body.find("script"), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_EQ(AccessRows().size(), before);
  }
  EXPECT_EQ(Value("select count(*) from mpps"), "0");
}

// A value must have the JSON type the DICOM JSON model gives its attribute:
// a number for a name or an identifier, or a text for a binary number, is
// refused with 400 naming the member, and nothing is written, in the row
// columns and in the stored dataset alike. IS and DS take numbers.
TEST_F(RESTTable, ValuesOfTheWrongJSONTypeAreRefused) {
  struct TCase {
    const char* name;
    const char* table;
    std::string dataset;  // the members of "dataset"
    int status;
    const char* member;  // named by the refusal
    const char* count;   // SQL that counts the rows the insert would have written
  };
  const std::vector<TCase> cases = {
      {"a number for a patient's name", "patients", R"("dcm100010":[12345],"dcm100020":["P77"])", 400,
       "dcm100010", "select count(*) from patients where dcm100020 = 'P77'"},
      {"a number for a performed procedure step ID", "mpps",
       R"("dcm080018":["1.2.9.1"],"dcm400252":["IN PROGRESS"],"dcm400253":[4711])", 400, "dcm400253",
       "select count(*) from mpps where dcm080018 = '1.2.9.1'"},
      {"a number for a SOP Instance UID (scheduled step)", "gpsps", R"("dcm080018":[1.2])", 400, "dcm080018",
       "select count(*) from gpsps"},
      {"a number for a SOP Instance UID (performed step)", "gppps", R"("dcm080018":[12])", 400, "dcm080018",
       "select count(*) from gppps"},
      {"a boolean for a text", "mpps", R"("dcm080018":["1.2.9.2"],"dcm400252":[true])", 400, "dcm400252",
       "select count(*) from mpps where dcm080018 = '1.2.9.2'"},
      {"a text for a binary number", "mpps",
       R"("dcm080018":["1.2.9.3"],"dcm400252":["IN PROGRESS"],"dcm400301":["2"])", 400, "dcm400301",
       "select count(*) from mpps where dcm080018 = '1.2.9.3'"},
      {"numbers for IS, DS and US, texts for IS and DS", "mpps",
       R"("dcm080018":["1.2.9.4"],"dcm400252":["IN PROGRESS"],"dcm400301":[2],"dcm101020":[1.75],)"
       R"("dcm101030":["70.5"],"dcm201002":[3],"dcm201004":["4"])",
       201, "", "select count(*) from mpps where dcm080018 = '1.2.9.4'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = AccessRows().size();
    const TReply reply = Write("POST", std::string("json/ris/db/") + c.table,
                               R"({"dataset":{)" + c.dataset + "}}", full_.get());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.code, 6) << reply.body;
      EXPECT_NE(reply.msg.find(std::string("\"") + c.member + "\""), std::string::npos) << reply.body;
      EXPECT_EQ(AccessRows().size(), before);
      EXPECT_EQ(Value(c.count), "0");
    } else {
      EXPECT_EQ(Value(c.count), "1");
    }
  }
  // An update is read the same way: the stored name stays.
  const TReply update = Write("PUT", "json/ris/db/patients/" + doe_,
                              R"({"dataset":{"id":[")" + doe_ + R"("],"dcm100010":[42]}})", full_.get());
  EXPECT_EQ(update.status, 400) << update.body;
  EXPECT_EQ(Value("select dcm100010 from patients where id = '" + doe_ + "'"), "DOE^JOHN");
}

// A value far longer than its column (a patient POSTed with a 10 MB name)
// is the client's fault as well: 400 naming the member, nothing written,
// and the log quotes no more than the start of it, on insert and update.
TEST_F(RESTTable, AValueTooLongToStoreIsRefusedAndCutInTheLog) {
  const std::string name(10485760, 'A');
  struct TCase {
    const char* name;
    const char* method;
    std::string path;
  };
  const std::vector<TCase> cases = {
      {"insert", "POST", "json/ris/db/patients"},
      {"update", "PUT", "json/ris/db/patients/" + doe_},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string patients = Value("select count(*) from patients");
    const std::string stored = Value("select dcm100010 from patients where id = '" + doe_ + "'");
    const std::size_t before = AccessRows().size();
    const TReply reply =
        Write(c.method, c.path, R"({"dataset":{"dcm100010":[")" + name + R"("],"dcm100020":["LONG1"]}})",
              full_.get());
    EXPECT_EQ(reply.status, 400) << reply.body.substr(0, 400);
    EXPECT_NE(reply.body.find("dcm100010"), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_LT(reply.body.size(), 4096u);
    EXPECT_EQ(AccessRows().size(), before);
    EXPECT_EQ(Value("select count(*) from patients"), patients);
    EXPECT_EQ(Value("select dcm100010 from patients where id = '" + doe_ + "'"), stored);

    std::vector<std::string> lines;
    GlobalLog().GetAllLines(lines);
    ASSERT_FALSE(lines.empty());
    const std::string& newest = lines.front();
    EXPECT_NE(newest.find("Truncation - Table: patients, Field: dcm100010"), std::string::npos) << newest;
    EXPECT_NE(newest.find(std::string(256, 'A') + "... (10485760 bytes)"), std::string::npos)
        << newest.substr(0, 400);
    EXPECT_LT(newest.size(), 1024u);
  }
}

// The rows of an order are written one by one, each as the body gives it:
// a delete takes no row that hangs from the one it deletes.
TEST_F(RESTTable, OrderRowsAreWrittenOneByOne) {
  const std::vector<std::pair<std::string, std::string>> inserts = {
      {"json/ris/db/imagservrequ",
       R"({"dataset":{"dcm080050":["ACC5"],"serverpatid":[")" + doe_ + R"("],"dcm402004":["2024-01-31"]}})"},
      {"json/ris/db/requesproced",
       R"({"dataset":{"dcm401001":["RP5"],"dcm080050":["ACC5"],"dcm20000d":["1.2.5"]}})"},
      {"json/ris/db/scheprocstep",
       R"({"dataset":{"dcm401001":["RP5"],"dcm400100":{"dataset":{"dcm400009":["SPS5"],)"
       R"("dcm400001":["CT1"],"dcm400002":["2024-01-31"]}}}})"},
  };
  for (const auto& [path, body] : inserts) {
    SCOPED_TRACE(path);
    TReply reply = Write("POST", path, body, full_.get());
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  const auto rows = [&] {
    return Value("select count(*) from imagservrequ where dcm080050 = 'ACC5'") +
           Value("select count(*) from requesproced where dcm401001 = 'RP5'") +
           Value("select count(*) from scheprocstep where dcm401001 = 'RP5'");
  };
  ASSERT_EQ(rows(), "111");

  TReply update = Write("PUT", "json/ris/db/scheprocstep/SPS5",
                        R"({"dataset":{"dcm400100":{"dataset":{"dcm400009":["SPS5"],"dcm400001":["MR1"]}}}})",
                        full_.get());
  EXPECT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(Value("select dcm400100_400001 from scheprocstep where dcm401001 = 'RP5'"), "MR1");

  struct TCase {
    const char* path;
    const char* left;
  };
  const TCase deletes[] = {
      {"json/ris/db/imagservrequ/ACC5", "011"},
      {"json/ris/db/requesproced/RP5", "001"},
      {"json/ris/db/scheprocstep/SPS5", "000"},
  };
  for (const TCase& c : deletes) {
    SCOPED_TRACE(c.path);
    TReply reply = Write("DELETE", c.path, "", full_.get());
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(rows(), c.left);
  }
}

// A body cannot move an update to another row, and new rows get the
// server's identifiers.
TEST_F(RESTTable, IdentitiesAreTheServers) {
  const auto insert = [&](const std::string& accession) {
    return Write("POST", "json/ris/db/imagservrequ",
                 R"({"dataset":{"dcm080050":[")" + accession + R"("],"serverpatid":[")" + doe_ +
                     R"("],"dcm402004":["2024-01-31"]}})",
                 full_.get());
  };
  ASSERT_EQ(insert("ACC1").status, 201);
  ASSERT_EQ(insert("ACC2").status, 201);
  const std::string id1 = Value("select id from imagservrequ where dcm080050 = 'ACC1'");
  const std::string id2 = Value("select id from imagservrequ where dcm080050 = 'ACC2'");
  const std::string hash2 = Value("select hash from imagservrequ where id = '" + id2 + "'");
  TReply update =
      Write("PUT", "json/ris/db/imagservrequ/ACC1",
            R"({"dataset":{"id":[")" + id2 + R"("],"hash":["X"],"dcm080050":["ACC1"],"dcm402016":["P1"]}})",
            full_.get());
  EXPECT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(Value("select dcm402016 from imagservrequ where id = '" + id1 + "'"), "P1");
  EXPECT_EQ(Value("select dcm402016 from imagservrequ where id = '" + id2 + "'"), "<null>");
  EXPECT_EQ(Value("select hash from imagservrequ where id = '" + id2 + "'"), hash2);

  // An order without accession number gets a short identifier in the
  // column and the dataset; a step without UID gets a UID.
  TReply order =
      Write("POST", "json/ris/db/imagservrequ",
            R"({"dataset":{"serverpatid":[")" + doe_ + R"("],"dcm402004":["2024-01-31"]}})", full_.get());
  ASSERT_EQ(order.status, 201) << order.body;
  EXPECT_EQ(order.json["rsp"]["id"].get<std::string>().size(), 16u);
  TReply mpps =
      Write("POST", "json/ris/db/mpps", R"({"dataset":{"dcm400252":["IN PROGRESS"]}})", full_.get());
  ASSERT_EQ(mpps.status, 201) << mpps.body;
  const std::string uid = mpps.json["rsp"]["id"];
  EXPECT_EQ(uid.rfind(kOrganisationUIDRoot, 0), 0u) << uid;
  EXPECT_EQ(Value("select count(*) from mpps where dcm080018 = '" + uid + "'"), "1");

  // A body's row ID where the id field is the row ID is refused.
  TReply patient = Write("POST", "json/ris/db/patients", R"({"dataset":{"id":["ABC"]}})", full_.get());
  EXPECT_EQ(patient.status, 412);
  EXPECT_EQ(patient.msg, "Missing value(s). Missing required field: Value set for id field id.");
}

// Digests and salts of parties never leave the server and are never taken
// from a body.
TEST_F(RESTTable, PartySecretsStayInside) {
  const std::string user = dbitest::AddParty(Database(), "alice", "secret", {"web_access"});
  const std::string digest = Value("select passwd from users where id = '" + user + "'");
  ASSERT_EQ(digest.size(), 40u);
  TReply row = Get("json/admin/db/users/" + user, full_.get());
  ASSERT_EQ(row.status, 200) << row.body;
  EXPECT_FALSE(row.json["rsp"]["dataset"].contains("passwd")) << row.body;
  EXPECT_FALSE(row.json["rsp"]["dataset"].contains("salt")) << row.body;
  EXPECT_EQ(Get("json/admin/db/users", full_.get(), {"passwd=" + digest}).status, 400);
  TReply update =
      Write("PUT", "json/admin/db/users/" + user,
            R"({"dataset":{"id":[")" + user + R"("],"passwd":["0000"],"salt":["1"],"realname":["Alice"]}})",
            full_.get());
  EXPECT_EQ(update.status, 200) << update.body;
  EXPECT_EQ(Value("select passwd from users where id = '" + user + "'"), digest);
  EXPECT_EQ(Value("select realname from users where id = '" + user + "'"), "Alice");
}

}  // namespace
