// The REST interface of the real server: parties inserted while it is
// stopped, objects stored with storescu, requests made with curl, and the
// rows the writes left read with isql-fb after the server stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/ChildProcess.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

/// The server with a web and a DICOM instance in a folder of its own, four
/// patients stored and these parties (password "pw-" + login):
///   u       every right of the REST modules
///   reader  web_access, pacs_fullread
///   doe     web_access and the access rule "p.dcm100010 like 'Doe%'"
///   noweb   pacs_fullread without web_access
class RESTProcess : public servertest::TWebInstanceProcess {
 protected:
  // The users and their rights go into the database before Start, and the objects are stored over
  // DICOM after it. A failed ASSERT in here keeps the test body from running, so the tests can
  // rely on a complete set of patients.
  void SetUp() override {
    if (Shell("which storescu isql-fb curl").status != 0)
      VR_TOOL_MISSING("DCMTK, isql-fb or curl is missing");
    WriteWebConfig("");
    {
      // The handle lives only in this block and is disconnected at its end, so the test's own
      // connection is gone before the server starts on the same database.
      auto db = NewDatabase();
      AddModality(*db);
      // AddWebUser answers the id of the new row. It is kept because the admin table is addressed
      // by id further down and AddUserSetting needs it too.
      users_["u"] =
          servertest::AddWebUser(*db, "u",
                                 {"web_access", "pacs_fullread", "ris_readfrom", "ris_writeto", "ris_delete",
                                  "admin_isadmin", "pacs_readhangprot", "pacs_writehangprot"});
      users_["reader"] = servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread"});
      users_["doe"] = servertest::AddWebUser(*db, "doe", {"web_access"}, {"p.dcm100010 like 'Doe%'"});
      users_["noweb"] = servertest::AddWebUser(*db, "noweb", {"pacs_fullread"});
      // Read back in the settings step of the walk, where module and name come joined by a dot:
      // "global.personname" with the value "1".
      EXPECT_TRUE(db->AddUserSetting(users_["u"], "global", "personname", "1"));
      db->SetConnected(false);
    }
    Start();
    TRun store = StoreFixtures(dir_.Path() + "in", "rest");
    ASSERT_EQ(store.status, 0) << store.output;
    // The row counts in the tests rest on these four objects, two patients named Doe and one
    // O'Neil among them. The exit status of storescu is therefore not enough, and the stored
    // objects are counted as well.
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 4u) << store.output;
  }

  // The database file itself, for isql-fb. The tests open it this way only after Stop.
  std::string Database() const { return data_ + "rorivavore.vav"; }

  // Counts the rows of a JSON table answer by their "lastupdate" member, quotes included. XML
  // answers carry it as an attribute, lastupdate=, and would count as 0 here.
  static int Rows(const TWebAnswer& answer) {
    return static_cast<int>(servertest::Count(answer.body, "\"lastupdate\""));
  }

  // Login name to the id of its row in the users table, filled by SetUp.
  std::map<std::string, std::string> users_;
};

// One server for the whole walk: starting it and storing the objects is the
// expensive part.
TEST_F(RESTProcess, RESTOverTheRealServer) {
  {
    SCOPED_TRACE("login");
    TWebAnswer get = Rest("", "json/login?loginname=u&passwd=pw-u");
    EXPECT_EQ(get.code, 200);
    // regex_match has to cover the whole body, so an additional member in the login answer fails
    // the check. The session id is 40 upper-case hex digits.
    EXPECT_TRUE(std::regex_match(
        get.body,
        std::regex(
            R"(\{\s*"rsp"\s*:\s*\{\s*"stat"\s*:\s*"ok"\s*,\s*"zevodaduvadu"\s*:\s*"[0-9A-F]{40}"\s*\}\s*\}\s*)")))
        << get.body;
    RestLogin("u");
    const std::string id = sessions_["u"];
    // The -d options make curl send a POST. The answer must carry the id RestLogin already got: a
    // second login of the same user shares the open session instead of replacing it, and the XML
    // login below expects the same id again.
    TWebAnswer post = Rest("-d loginname=u -d passwd=pw-u", "json/login");
    EXPECT_EQ(post.code, 200);
    EXPECT_TRUE(post.Has(id)) << post.body;
    TWebAnswer wrong = Rest("", "json/login?loginname=u&passwd=nope");
    EXPECT_EQ(wrong.code, 404);
    EXPECT_TRUE(wrong.Has("Login and passwort does not match.")) << wrong.body;
    EXPECT_TRUE(std::regex_search(wrong.body, std::regex(R"("code"\s*:\s*3)"))) << wrong.body;
    // Waiting for this line also brings the log past the successful logins made before it, so the
    // search for their password that follows looks at a log that already covers them.
    EXPECT_TRUE(servertest::WaitForServerLog(
        dir_.Path(), "[REST] Connect: No vaild account found for user: \"u\"; ip address: \"127.0.0.1\"."));
    // The password of a login never reaches the log.
    EXPECT_EQ(servertest::ServerLog(dir_.Path()).find("pw-u"), std::string::npos);
    TWebAnswer xml = Rest("", "xml/login?loginname=u&passwd=pw-u");
    EXPECT_EQ(xml.code, 200);
    EXPECT_TRUE(xml.HasHeader("text/xml; charset=utf-8")) << xml.headers;
    EXPECT_TRUE(xml.Has("<zevodaduvadu>" + id + "</zevodaduvadu>")) << xml.body;
    // Both probes are sent without a session cookie and must still answer ok.
    for (const char* probe : {"ping", "testdb"}) {
      TWebAnswer answer = Rest("", std::string("json/login/") + probe);
      EXPECT_EQ(answer.code, 200) << probe;
      EXPECT_TRUE(answer.Has("\"ok\"")) << answer.body;
    }
    // These sessions are used by the steps below. The results are not asserted here: noweb lacks
    // web_access, and the entry cases expect its requests to be answered as having no valid
    // session.
    RestLogin("reader");
    RestLogin("doe");
    RestLogin("noweb");
  }
  {
    SCOPED_TRACE("entry");
    struct TCase {
      const char* user;
      const char* path;
      int code;
      const char* text;
      bool noStore;
    };
    // A path that does not begin with json or xml gets a bare 404 without the no-store header.
    // Once the format is known, errors and data alike carry it. The 501 text names what is left of
    // the path after the module: "bar" for json/foo/bar, nothing for xml/dicomsend.
    const TCase cases[] = {
        {"u", "", 404, "", false},
        {"u", "csv/patients", 404, "", false},
        {"", "json/pacs/db/patients", 401, "Unauthorized request. No valid session found!", true},
        {"noweb", "json/pacs/db/patients", 401, "No valid session found!", true},
        {"u", "json/foo/bar", 501, "Not implemented - URL: bar\"", true},
        {"u", "xml/dicomsend", 501, "Not implemented - URL: \"", true},
        {"u", "json/pacs/db/patients", 200, "\"datasets\"", true},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.path);
      TWebAnswer answer = RestGet(c.user, c.path);
      EXPECT_EQ(answer.code, c.code) << answer.body;
      EXPECT_TRUE(answer.Has(c.text)) << answer.body;
      // Either spelling of the header counts. Comparing with noStore works in both directions, so
      // a header that turns up on the two 404 cases fails as well.
      EXPECT_EQ(answer.HasHeader("Cache-Control: no-store") || answer.HasHeader("Cache-control: no-store"),
                c.noStore)
          << answer.headers;
    }
    // Any other segment names an object, which is read with GET only.
    TWebAnswer post = RestSend("u", "POST", "json/pacs/nosuchcommand", "{}");
    EXPECT_EQ(post.code, 405);
    EXPECT_TRUE(post.Has("Method not allowed: POST nosuchcommand")) << post.body;
  }
  std::string doe;
  {
    SCOPED_TRACE("tables");
    for (const char* format : {"json", "xml"}) {
      SCOPED_TRACE(format);
      const std::string f = format;
      TWebAnswer does = RestGet("u", f + "/pacs/db/patients?dcm100010=Doe*");
      EXPECT_EQ(does.code, 200);
      // The text that stands once in each row: a quoted member name in JSON, an attribute in XML.
      const std::string rowsOf = f == "json" ? "\"lastupdate\"" : "lastupdate=";
      EXPECT_EQ(servertest::Count(does.body, rowsOf), 2u) << does.body;
      // %27 is an apostrophe. A name that contains one has to be matched as plain data and find
      // its single patient, not end the SQL string early.
      EXPECT_EQ(servertest::Count(RestGet("u", f + "/pacs/db/patients?dcm100010=O%27Neil*").body, rowsOf),
                1u);
      // %5C is a backslash, so the key is 12345\HOSP. The row is found by this readable key
      // instead of its 40-digit id.
      TWebAnswer mapped = RestGet("u", f + "/pacs/db/patients/12345%5CHOSP");
      EXPECT_EQ(mapped.code, 200) << mapped.body;
      EXPECT_TRUE(mapped.Has("Doe^John")) << mapped.body;
      if (f == "xml") {
        EXPECT_TRUE(mapped.HasHeader("text/xml; charset=utf-8")) << mapped.headers;
      }
      EXPECT_LE(servertest::Count(RestGet("u", f + "/pacs/db/study/newest/5000").body, rowsOf), 2000u);
      // Asking for zero rows must give none, not be taken as a query without a limit.
      EXPECT_EQ(servertest::Count(RestGet("u", f + "/pacs/db/study/newest/0").body, rowsOf), 0u);
      TWebAnswer structure = RestGet("u", f + "/pacs/db/patients/structure");
      EXPECT_EQ(structure.code, 200);
      EXPECT_TRUE(structure.Has("dcm100020")) << structure.body;
      EXPECT_TRUE(structure.Has("string")) << structure.body;
      // Hostile values.
      TWebAnswer injected = RestGet("u", f + "/pacs/db/patients?dcm101030=1%20or%201=1");
      // The value decodes to "1 or 1=1". As part of the SQL text it would make the condition true
      // for all patients; the request has to end in an error without a single row.
      EXPECT_EQ(injected.code, 500) << injected.body;
      EXPECT_EQ(servertest::Count(injected.body, rowsOf), 0u);
      // Decoded, the value is x' or '1'='1 followed by the wildcard. Taken as a name it matches no
      // patient, whereas a quote that closed the string would bring rows back. Only the row count
      // matters here, not the status.
      EXPECT_EQ(servertest::Count(
                    RestGet("u", f + "/pacs/db/patients?dcm100010=x%27%20or%20%271%27=%271*").body, rowsOf),
                0u);
      // The session id may also come as a query parameter. It must not be mistaken for a column to
      // search by, so the answer is the same two rows as without it.
      TWebAnswer withId = RestGet("u", f + "/pacs/db/patients?dcm100010=Doe*&zevodaduvadu=" + sessions_["u"]);
      EXPECT_EQ(withId.code, 200) << withId.body;
      EXPECT_EQ(servertest::Count(withId.body, rowsOf), 2u);
    }
    std::smatch m;
    // The body needs a variable of its own because the match results point into it. The id found
    // is that of John Doe's row, which the orders below name as their patient, hence the ASSERT.
    const std::string body = RestGet("u", "json/pacs/db/patients/12345%5CHOSP").body;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("\"id\"\\s*:\\s*\"([0-9A-F]{40})\"")));
    doe = m[1].str();
  }
  {
    SCOPED_TRACE("rights and columns");
    // The rule of doe is written on a patient column, yet it has to narrow the study table too:
    // two of the stored studies remain. The RIS and admin tables stay closed with 401 although the
    // session is valid.
    TWebAnswer studies = RestGet("doe", "json/pacs/db/study");
    EXPECT_EQ(studies.code, 200);
    EXPECT_EQ(Rows(studies), 2) << studies.body;
    EXPECT_EQ(RestGet("doe", "json/ris/db/imagservrequ").code, 401);
    EXPECT_EQ(RestGet("doe", "json/admin/db/users").code, 401);
    TWebAnswer users = RestGet("u", "json/admin/db/users/" + users_["u"]);
    EXPECT_EQ(users.code, 200);
    EXPECT_FALSE(users.Has("\"passwd\"")) << users.body;
    EXPECT_FALSE(users.Has("\"salt\"")) << users.body;
    // The write names a password digest beside the real name. It is answered with 200, but only
    // the real name may change: the login after it still uses the old password, and the DIGEST row
    // read at the end shows the new name.
    EXPECT_EQ(RestSend("u", "PUT", "json/admin/db/users/" + users_["reader"],
                       R"({"dataset":{"passwd":["0000"],"realname":["Reader"]}})")
                  .code,
              200);
    EXPECT_TRUE(RestLogin("reader"));  // the password still holds
  }
  {
    SCOPED_TRACE("writes");
    const std::string order =
        R"({"dataset":{"dcm080050":["ACC1"],"serverpatid":[")" + doe + R"("],"dcm402004":["2024-01-31"]}})";
    EXPECT_EQ(RestSend("u", "POST", "json/ris/db/imagservrequ", order).code, 201);
    // The same order once more, this time with PUT and no key in the path. It has to be refused
    // with 409 instead of adding a second ACC1 or overwriting the first.
    EXPECT_EQ(RestSend("u", "PUT", "json/ris/db/imagservrequ", order).code, 409);
    // This order names no patient in serverpatid, so a precondition for the insert is unmet.
    EXPECT_EQ(RestSend("u", "POST", "json/ris/db/imagservrequ", R"({"dataset":{"dcm080050":["ACC2"]}})").code,
              412);
    // The body is the one accepted above, so the content type alone makes the difference. The XML
    // order accepted further down is sent with its charset in the type.
    EXPECT_EQ(RestSend("u", "POST", "json/ris/db/imagservrequ", order, "text/plain").code, 501);
    EXPECT_EQ(RestSend("u", "POST", "xml/ris/db/imagservrequ", "<dataset/>", "text/xml").code, 501);
    const std::string other =
        R"({"dataset":{"dcm080050":["ACC3"],"serverpatid":[")" + doe + R"("],"dcm402004":["2024-01-31"]}})";
    EXPECT_EQ(RestSend("u", "POST", "json/ris/db/imagservrequ", other).code, 201);
    // The path picks the row by its accession number. The id in the body must not redirect the
    // write or detach the row: after the stop, ACC1 has to be there with PLACER.
    TWebAnswer update =
        RestSend("u", "PUT", "json/ris/db/imagservrequ/ACC1",
                 R"({"dataset":{"id":["OTHER"],"dcm080050":["ACC1"],"dcm402016":["PLACER"]}})");
    EXPECT_EQ(update.code, 200) << update.body;
    TWebAnswer mpps =
        RestSend("u", "POST", "json/ris/db/mpps", R"({"dataset":{"dcm400252":["IN PROGRESS"]}})");
    EXPECT_EQ(mpps.code, 201);
    // The dataset brought no dcm080018, so the server makes up the UID and answers it. 2.25. is
    // the DICOM root for UIDs derived from a UUID.
    EXPECT_TRUE(mpps.Has("\"2.25.")) << mpps.body;
    // A value the column cannot take is the client's fault, answered
    // naming the member without the value.
    for (const std::string& member : {std::string(R"("dcm400244":["<script>x</script>"])"),
                                      std::string(R"("dcm080018":[")") + std::string(5000, '7') + "\"]"}) {
      const TWebAnswer bad = RestSend("u", "POST", "json/ris/db/mpps",
                                      R"({"dataset":{"dcm400252":["IN PROGRESS"],)" + member + "}}");
      EXPECT_EQ(bad.code, 400) << bad.body.substr(0, 300);
      // substr(1, 9) skips the opening quote and takes the nine characters of the member name, for
      // example dcm400244 or dcm080018.
      EXPECT_TRUE(bad.Has(member.substr(1, 9))) << bad.body.substr(0, 300);
      EXPECT_FALSE(bad.Has("script")) << bad.body.substr(0, 300);
      EXPECT_FALSE(bad.Has("7777777777")) << bad.body.substr(0, 300);
    }
    EXPECT_EQ(RestSend("u", "DELETE", "json/ris/db/imagservrequ/ACC3", "").code, 200);
    // The right pacs_writehangprot, which u holds, does not extend to deleting from this table.
    EXPECT_EQ(RestSend("u", "DELETE", "json/hangprot/db/hanginprotoc/1.2.3", "").code, 401);
    // An unsigned long above 2^31-1 from XML.
    TWebAnswer xmlOrder = RestSend("u", "POST", "xml/ris/db/imagservrequ",
                                   "<dataset><dcm080050><v>ACC4</v></dcm080050><serverpatid><v>" + doe +
                                       "</v></serverpatid><dcm402004><v>2024-01-31</v></dcm402004>"
                                       "<dcm081161><v>3000000000</v></dcm081161></dataset>",
                                   "text/xml; charset=utf-8");
    EXPECT_EQ(xmlOrder.code, 201) << xmlOrder.body;
  }
  {
    SCOPED_TRACE("settings");
    TWebAnswer settings = RestGet("u", "json/settings");
    EXPECT_EQ(settings.code, 200);
    EXPECT_TRUE(settings.Has("\"global.personname\":\"1\"")) << settings.body;
    EXPECT_TRUE(settings.Has("\"viewer.")) << settings.body;
    EXPECT_EQ(RestGet("u", "json/settings/data?module=viewer").code, 200);
    // Logging out comes last in the walk because it ends the session of u, which the steps above
    // share. The same id is then refused.
    EXPECT_EQ(Rest(SessionCookie("u"), "json/login/logout").code, 200);
    EXPECT_EQ(RestGet("u", "json/pacs/db/patients").code, 401);
  }
  Stop();
  TRun rows = servertest::IsqlOnDatabase(
      dir_.Path(), Database(),
      "select 'ROW', dcm080050, dcm402016 from imagservrequ order by dcm080050;\n"
      "select 'ACCESS', submodule, accesstype from accesslist where module = 'restdb' order by submodule;\n"
      "select 'DIGEST', case when passwd = (select passwd from users where loginname = 'u') then 'same' "
      "else 'kept' end, realname from users where loginname = 'reader';\n");
  ASSERT_EQ(rows.status, 0) << rows.output;
  EXPECT_TRUE(std::regex_search(rows.output, std::regex(R"(ROW\s+ACC1\s+PLACER)"))) << rows.output;
  EXPECT_FALSE(std::regex_search(rows.output, std::regex(R"(ROW\s+ACC3)"))) << rows.output;
  EXPECT_TRUE(std::regex_search(rows.output, std::regex(R"(ROW\s+ACC4)"))) << rows.output;
  // The number at the end is the value of the accesstype column, not a count of rows.
  for (const char* access : {R"(ACCESS\s+delete\s+2)", R"(ACCESS\s+insert\s+4)", R"(ACCESS\s+update\s+4)"})
    EXPECT_TRUE(std::regex_search(rows.output, std::regex(access))) << access << "\n" << rows.output;
  EXPECT_TRUE(std::regex_search(rows.output, std::regex(R"(DIGEST\s+kept\s+Reader)"))) << rows.output;
}

// The RIS, hanging-protocol and admin modules' DICOM commands over the real
// server: objects made by dump2dcm from tests/rest/fixtures posted with
// curl, the worklist read with findscu, the stored objects with dcmdump,
// the rows with isql-fb after the server stopped.
TEST_F(RESTProcess, RisHangingProtocolAndAdminModulesOverTheRealServer) {
  if (Shell("which dump2dcm findscu dcmdump").status != 0) VR_TOOL_MISSING("DCMTK is missing");
  const std::string fixtures = std::string(VR_TEST_SOURCE_DIR) + "/../rest/fixtures/";
  // The fixture `name` as a Part 10 file, without the line that begins
  // with `drop` (after its indentation); answers its bytes.
  auto make = [&](const std::string& name, const std::string& drop = {}) {
    // Cuts from the first match of drop up to and including its line break. With the match at 10
    // and the break at 40, 40 - 10 + 1 = 31 characters go. The "-less" in the file name keeps the
    // shortened fixture apart from the full one.
    std::string text = testsupport::ReadFile(fixtures + name + ".dump");
    if (!drop.empty()) {
      const std::size_t at = text.find(drop);
      EXPECT_NE(at, std::string::npos) << drop;
      if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
    }
    const std::string base = dir_.Path() + "fixture-" + name + (drop.empty() ? "" : "-less");
    testsupport::WriteFile(base + ".dump", text);
    const TRun run = Shell("dump2dcm +te " + base + ".dump " + base + ".dcm");
    EXPECT_EQ(run.status, 0) << run.output;
    return testsupport::ReadFile(base + ".dcm");
  };
  const std::string mppsUid = "1.2.826.0.1.3680043.2.1125.76.2";
  const std::string protocolUid = "1.2.826.0.1.3680043.2.1125.76.3";
  const std::string series = "1.2.826.0.1.3680043.2.1125.77.8.1.1";
  ASSERT_TRUE(RestLogin("u"));
  ASSERT_TRUE(RestLogin("reader"));
  const std::string dicom = "application/dicom";
  std::string before;
  // The JSON turn must come first: it creates the order, the step and the protocol, guarded by the
  // json flag. The XML turn finds them in place and repeats only the reads and the refusals.
  for (const char* format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const std::string f = format;
    const bool json = f == "json";
    {
      SCOPED_TRACE("order");
      if (json) {
        // Posted from the patient down to the scheduled step. The worklist query after the loop
        // needs data from all of the levels.
        for (const char* table : {"patients", "imagservrequ", "requesproced", "scheprocstep"}) {
          TWebAnswer posted = RestSend("u", "POST", f + "/ris/" + table, make(table), dicom);
          EXPECT_EQ(posted.code, 201) << table << ": " << posted.body;
        }
        const TRun worklist =
            Shell("timeout 60 findscu -v -W -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
                  " -k PatientName -k 0008,0050 -k "
                  "\"ScheduledProcedureStepSequence[0].ScheduledStationAETitle=MOD\""
                  " -k \"ScheduledProcedureStepSequence[0].ScheduledProcedureStepID\"");
        EXPECT_NE(worklist.output.find("(0010,0010) PN [Ris^Rest]"), std::string::npos) << worklist.output;
        // Odd-length values come padded to even length.
        EXPECT_TRUE(std::regex_search(worklist.output, std::regex(R"(\(0008,0050\) SH \[ACC76 ?\])")))
            << worklist.output;
        EXPECT_TRUE(std::regex_search(worklist.output, std::regex(R"(\(0040,0009\) SH \[SPS76 ?\])")))
            << worklist.output;
      }
      TWebAnswer request = RestGet("u", f + "/ris/imagservrequ/ACC76");
      EXPECT_EQ(request.code, 200);
      // The format in the path shapes the error answers only. The object itself comes as DICOM in
      // both turns, which is why the XML turn can compare its bytes with those kept in before.
      EXPECT_TRUE(request.HasHeader("application/dicom")) << request.headers;
      const std::string stored = dir_.Path() + "isr-" + f + ".dcm";
      testsupport::WriteFile(stored, request.body);
      const TRun dump = Shell("dcmdump -f -te " + stored);
      EXPECT_EQ(dump.status, 0) << dump.output;
      for (const char* line :
           {"(0008,0050) SH [ACC76]", "(0010,0020) LO [RIS76]", "(0040,2004) DA [20241214]",
            "(0040,2016) LO [PLACER76]", "(0008,0005) CS [ISO_IR 192]"})
        EXPECT_NE(dump.output.find(line), std::string::npos) << line << "\n" << dump.output;
      // This number is checked by its shape alone, sixteen letters or digits. The byte comparison
      // below then shows that it stays the same from one read to the next.
      EXPECT_TRUE(std::regex_search(dump.output, std::regex(R"(\(0040,2017\) LO \[[0-9A-Za-z]{16}\])")))
          << dump.output;
      if (json) {
        before = request.body;
      } else {
        EXPECT_EQ(request.body, before);
      }
      // A visit without any patient ID; a step without its ID.
      TWebAnswer visit = RestSend("u", "POST", f + "/ris/visit", make("visit", "(0010,0020)"), dicom);
      EXPECT_EQ(visit.code, 501) << visit.body;
      EXPECT_TRUE(json ? visit.Has("\"code\":1") : visit.Has("code=\"1\"")) << visit.body;
      TWebAnswer noStepId =
          RestSend("u", "POST", f + "/ris/scheprocstep", make("scheprocstep", "(0040,0009)"), dicom);
      // The name in the message is a path: the sequence 0040,0100, an underscore, then the element
      // 0040,0009 inside it. Missing and empty are both accepted as wording.
      EXPECT_EQ(noStepId.code, 412) << noStepId.body;
      EXPECT_TRUE(noStepId.Has("DICOM data element dcm400100_400009 not found.") ||
                  noStepId.Has("DICOM data element dcm400100_400009 has no value."))
          << noStepId.body;
      EXPECT_FALSE(noStepId.Has("<html")) << noStepId.body;
    }
    {
      SCOPED_TRACE("performed step");
      const std::string path = f + "/ris/mpps/" + mppsUid;
      if (json) {
        TWebAnswer created = RestSend("u", "POST", f + "/ris/mpps", make("mpps-inprogress"), dicom);
        EXPECT_EQ(created.code, 201) << created.body;
        EXPECT_TRUE(created.Has(mppsUid)) << created.body;
      }
      // A performed step can only be created as IN PROGRESS. In both turns the step already exists
      // under its UID, and the answer still has to be about the status.
      TWebAnswer refused = RestSend("u", "POST", f + "/ris/mpps", make("mpps-completed"), dicom);
      EXPECT_EQ(refused.code, 412) << refused.body;
      EXPECT_TRUE(json ? refused.Has("\"code\":19") : refused.Has("code=\"19\"")) << refused.body;
      EXPECT_TRUE(refused.Has("DICOM data element 00400252 has not the required value IN PROGRESS."))
          << refused.body;
      if (json) {
        TWebAnswer completed = RestSend("u", "PUT", path, make("mpps-completed"), dicom);
        EXPECT_EQ(completed.code, 200) << completed.body;
      }
      // A completed step is final. In the JSON turn the PUT just above completed it, in the XML
      // turn it is still completed from the turn before.
      TWebAnswer again = RestSend("u", "PUT", path, make("mpps-completed"), dicom);
      EXPECT_EQ(again.code, 412) << again.body;
      EXPECT_TRUE(again.Has("Existing DICOM dataset status is :COMPLETED.")) << again.body;
      EXPECT_FALSE(again.Has("<html")) << again.body;
      TWebAnswer notDicom = RestSend("u", "POST", f + "/ris/mpps", "no DICOM here", dicom);
      EXPECT_EQ(notDicom.code, 500) << notDicom.body;
      EXPECT_TRUE(json ? notDicom.Has("\"code\":16") : notDicom.Has("code=\"16\"")) << notDicom.body;
    }
    {
      SCOPED_TRACE("hanging protocol");
      if (json) {
        TWebAnswer created = RestSend("u", "POST", f + "/hangprot", make("hangprot"), dicom);
        EXPECT_EQ(created.code, 201) << created.body;
        EXPECT_TRUE(created.Has(protocolUid)) << created.body;
      }
      TWebAnswer protocol = RestGet("u", f + "/hangprot/" + protocolUid);
      EXPECT_EQ(protocol.code, 200);
      const std::string stored = dir_.Path() + "hp-" + f + ".dcm";
      testsupport::WriteFile(stored, protocol.body);
      const TRun dump = Shell("dcmdump -f -te " + stored);
      EXPECT_NE(dump.output.find("(0008,0018) UI [" + protocolUid + "]"), std::string::npos) << dump.output;
      EXPECT_NE(dump.output.find("(0072,0002) SH [CHEST76]"), std::string::npos) << dump.output;
      // Refused for u as on the table earlier. The protocol has to survive both attempts, since
      // the HP row is read after the stop.
      EXPECT_EQ(RestSend("u", "DELETE", f + "/hangprot/db/hanginprotoc/" + protocolUid, "").code, 401);
    }
    {
      SCOPED_TRACE("admin hook");
      const std::string hook = f + "/admin/autotestingsetserieslastupdate?seriesuid=";
      if (json) {
        TWebAnswer moved = RestGet("u", hook + series + "&days=7");
        EXPECT_EQ(moved.code, 200) << moved.body;
        EXPECT_TRUE(moved.Has("\"setserieslastupdate\":\"ok\"")) << moved.body;
      }
      // The series exists and the request is well formed, so the missing admin_isadmin of reader
      // is what leads to 401.
      TWebAnswer denied = RestGet("reader", hook + series + "&days=7");
      EXPECT_EQ(denied.code, 401) << denied.body;
      EXPECT_FALSE(denied.Has("<html")) << denied.body;
      TWebAnswer unknown = RestGet("u", hook + "9.9.9&days=7");
      EXPECT_EQ(unknown.code, 404) << unknown.body;
      EXPECT_TRUE(json ? unknown.Has("\"code\":7") : unknown.Has("code=\"7\"")) << unknown.body;
    }
  }
  Stop();
  // The division by 86400 drops the remainder, so the minutes the test itself takes do not matter:
  // 604800 + 300 seconds still give 7 days. The last column is the fraction of the seconds, 0.0000
  // when lastupdate holds a whole second.
  TRun rows = servertest::IsqlOnDatabase(
      dir_.Path(), Database(),
      "select 'MPPS', dcm400252, dcm100010 from mpps;\n"
      "select 'HP', dcm080018 from hanginprotoc;\n"
      "select 'AGED', datediff(second from lastupdate to current_timestamp) / 86400, "
      "extract(second from lastupdate) - cast(extract(second from lastupdate) as integer) "
      "from dicomseries where dcm20000e = '" +
          series + "';\n");
  ASSERT_EQ(rows.status, 0) << rows.output;
  EXPECT_TRUE(std::regex_search(rows.output, std::regex(R"(MPPS\s+COMPLETED\s+Ris\^Rest)"))) << rows.output;
  // The dots of the UID are escaped first, as each would otherwise match any character.
  EXPECT_TRUE(std::regex_search(
      rows.output, std::regex("HP\\s+" + std::regex_replace(protocolUid, std::regex("\\."), "\\."))))
      << rows.output;
  EXPECT_TRUE(std::regex_search(rows.output, std::regex(R"(AGED\s+7\s+0\.0000)"))) << rows.output;
}

// Follows one performed step from its JSON body to the HL7 messages a subscribed order placer
// receives and to the row in the database, then checks that refused writes leave neither a row nor
// a message.
TEST_F(RESTProcess, AnMPPSWrittenAsJSONKeepsItsSequenceAndTellsThePlacer) {
  if (Shell("/usr/bin/python3 -c 'import hl7'").status != 0) VR_TOOL_MISSING("python3-hl7 is missing");
  // The order placer hears RAD-3.
  const std::string record = dir_.Path() + "placer/";
  std::filesystem::create_directories(record);
  int placerPort = 0;
  auto placer = testsupport::StartListeningPeer(
      placerPort,
      [&](int port) {
        return "/usr/bin/python3 " VR_PEERS_DIR "/hl7_peer.py --port " + std::to_string(port) + " --record " +
               record + " --answer AA";
      },
      dir_.Path() + "placer.out");
  ASSERT_TRUE(placer);
  // The subscription is written while the server is down. The restart also makes a new login
  // necessary.
  Stop();
  const TRun subscribed =
      Sql("insert into users (id, loginname, passwd, salt, ipaddress, ipport, dicomauthtype, usertype, "
          "hl7sendapplication, hl7sendfacility, roleid, status) values "
          "('0000000000000000000000000000000000000004', "
          "'placer', '', '0123456789ABCDEF', '127.0.0.1', '" +
          std::to_string(placerPort) +
          "', 5, 'HL7Application', 'PLACER', 'HOSP', 'CD013EE6C0516B687FA0A414E3799F7DA8AD4A33', 1);\n"
          "insert into usernotify (id, userid, iheid) values ('0000000000000000000000000000000000000011', "
          "'0000000000000000000000000000000000000004', 'RAD-3');");
  ASSERT_EQ(subscribed.status, 0) << subscribed.output;
  Start();
  ASSERT_TRUE(RestLogin("u"));
  // Messages are recorded as 1.er7, 2.er7 and so on, and may arrive after the REST answer, hence
  // the wait. If one never comes, the empty string lets the caller's search fail without reading a
  // file that does not exist.
  auto message = [&](int n) {
    const std::string path = record + std::to_string(n) + ".er7";
    EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(path); })) << n;
    return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
  };

  // The sequence as the answers give it: an array of item objects.
  const std::string uid = "1.2.826.0.1.3680043.2.1125.88.1";
  const TWebAnswer created = RestSend(
      "u", "POST", "json/ris/db/mpps",
      R"({"dataset":{"dcm080018":[")" + uid +
          R"("],"dcm400252":["IN PROGRESS"],"dcm400270":[{"dcm20000d":["1.2.826.0.1.3680043.2.1125.88.2"],)"
          R"("dcm400009":["SPS88"],"dcm402016":["PL88"],"dcm402017":["FL88"]}]}})");
  EXPECT_EQ(created.code, 201) << created.body;
  std::string text = message(1);
  // A carriage return begins the next HL7 segment. PL88 and FL88 come from dcm402016 and dcm402017
  // inside the sequence item, and the status IN PROGRESS becomes IP.
  EXPECT_NE(text.find("\rORC|SC|PL88|FL88||IP|"), std::string::npos) << text;
  const TWebAnswer completed =
      RestSend("u", "PUT", "json/ris/db/mpps/" + uid, R"({"dataset":{"dcm400252":["COMPLETED"]}})");
  EXPECT_EQ(completed.code, 200) << completed.body;
  text = message(2);
  // The update named nothing but the status, so the two order numbers in this message have to come
  // from the stored row. COMPLETED becomes CM.
  EXPECT_NE(text.find("\rORC|SC|PL88|FL88||CM|"), std::string::npos) << text;
  const TWebAnswer got = RestGet("u", "json/ris/db/mpps/" + uid);
  EXPECT_TRUE(got.Has(R"("dcm400270":[{"dcm20000d":)") && got.Has(R"("dcm402016":["PL88"])")) << got.body;

  // A body that cannot be written is refused, naming the member, escaped
  // once, and writes nothing.
  const TWebAnswer refused =
      RestSend("u", "POST", "json/ris/db/mpps",
               R"({"dataset":{"dcm080018":["1.2.826.0.1.3680043.2.1125.88.3"],"dcm400252":["IN PROGRESS"],)"
               R"("dcm400270":["x"]}})");
  EXPECT_EQ(refused.code, 400) << refused.body;
  // The sequence item was a string where an object belongs. Inside the JSON answer the quotes
  // around the member name carry one backslash; three in a row would mean the text was escaped
  // twice.
  EXPECT_TRUE(refused.Has(R"(\"dcm400270\")")) << refused.body;
  EXPECT_FALSE(refused.Has(R"(\\\")")) << refused.body;
  EXPECT_EQ(RestGet("u", "json/ris/db/mpps/1.2.826.0.1.3680043.2.1125.88.3").code, 404);

  // An unknown row is a JSON error.
  const TWebAnswer unknown =
      RestSend("u", "PUT", "json/ris/db/mpps/1.2.826.0.1.3680043.2.1125.88.9", R"({"dataset":{}})");
  EXPECT_EQ(unknown.code, 404) << unknown.body;
  EXPECT_TRUE(std::regex_search(unknown.body, std::regex(R"("stat"\s*:\s*"fail")"))) << unknown.body;
  EXPECT_TRUE(unknown.HasHeader("application/json")) << unknown.headers;

  Stop();
  // Looked at only after the stop, when the server can send nothing more: the refused POST and the
  // PUT on an unknown row must not have told the placer.
  EXPECT_FALSE(std::filesystem::exists(record + "3.er7"));
  // The column dcm400270_400009 holds the step ID taken out of the sequence item. Joining label
  // and count into one string spares the check the column padding of isql.
  const TRun rows =
      Sql("select 'STEP=' || count(*) from mpps where dcm080018 = '" + uid +
          "' and dcm400270_400009 = 'SPS88' and dcm400252 = 'COMPLETED';\n"
          "select 'REFUSED=' || count(*) from mpps where dcm080018 = '1.2.826.0.1.3680043.2.1125.88.3';");
  EXPECT_NE(rows.output.find("STEP=1"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("REFUSED=0"), std::string::npos) << rows.output;
}

}  // namespace
