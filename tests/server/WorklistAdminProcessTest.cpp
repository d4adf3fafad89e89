// The worklist administration of the real server: a rule saved and started
// over HTTP with curl, the reload that starts the worklist broker, an HL7
// order from mllp_send that the broker turns into a worklist item for
// DCMTK's findscu, the order edited and deleted through the page, and the
// rows read with isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";

class WorklistAdminProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    ListenOn({&webPort_, &dicomPort_, &hl7Port_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      WriteConfig(
          "<Web LoginLayout=\"layouts/white/\" SessionTimeoutDelta=\"600\"><Server0 Bind=\"127.0.0.1\" "
          "Port=\"" +
          std::to_string(webPort_) +
          "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
          std::to_string(dicomPort_) + "\"/></Dicom><HL7 Enabled=\"True\" Port=\"" +
          std::to_string(hl7Port_) + "\"/>");
    });
    auto db = NewDatabase();
    servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
    TUserDetails node = servertest::ModalityNode("CT1");
    node.Modality = "CT";
    EXPECT_TRUE(db->AddUser(node, {}, {}));
    db->SetConnected(false);
    const TRun partner =
        Sql("insert into users (id, loginname, passwd, salt, ipaddress, dicomauthtype, usertype, "
            "hl7sendapplication, hl7sendfacility, roleid, status) values "
            "('0000000000000000000000000000000000000001', '', '', '0123456789ABCDEF', '127.0.0.1', 5, "
            "'HL7Application', 'HIS', 'WARD', '" +
            std::string(kHL7Role) + "', 1);");
    ASSERT_EQ(partner.status, 0) << partner.output;
  }

  std::string Send(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  TRun Find() {
    return Shell("timeout 60 findscu -v -W -aet CT1 -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
                 " -k 0010,0010 -k 0008,0050");
  }

  /// findscu's output once `done` holds for it, within a minute (the broker
  /// runs every few seconds).
  std::string FindUntil(const std::function<bool(const std::string&)>& done) {
    std::string last;
    testsupport::WaitUntil(
        [&] {
          last = Find().output;
          return done(last);
        },
        std::chrono::seconds(60));
    return last;
  }

  static std::string Match(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
  }

  int hl7Port_ = 0;
};

TEST_F(WorklistAdminProcess, RuleOrderEditAndDeleteOverHttp) {
  Start();
  ASSERT_EQ(SignIn("admin"), "303");

  // A refused value stores nothing. The saves carry the rule form's token.
  const std::string common =
      "name=R1&desc=&worklisttype=h&mappingtype=r&worklisttargetmodalitytype=CT&df.0.tag=00080060&df.0.per=-"
      "1";
  const std::string formToken = "&token=" + servertest::PageToken(Get("admin", "/admin/worklist/add").body);
  servertest::TWebAnswer refused =
      Post("admin", "/admin/worklist/insert", common + "&df.0.val=12.34" + formToken);
  EXPECT_EQ(refused.code, 200);
  EXPECT_TRUE(refused.Has("alert alert-danger"));
  refused = Post("admin", "/admin/worklist/insert", common + "&df.0.val=C%2CT" + formToken);
  EXPECT_TRUE(refused.Has("must not contain a comma"));

  const servertest::TWebAnswer saved =
      Post("admin", "/admin/worklist/insert",
           common +
               "&df.0.val=CT&activetime=08:00-17:00&weekdays.2=t&weekdays.3=t&df.1.tag=00100010&df.1.val=DOE"
               "&df.1.per=5" +
               formToken);
  EXPECT_EQ(saved.code, 303) << saved.body.substr(0, 2000);
  servertest::TWebAnswer list = Get("admin", "/admin/worklist");
  EXPECT_TRUE(list.Has("roundred.png")) << list.body;
  EXPECT_TRUE(list.Has("Stopped"));
  EXPECT_TRUE(list.Has(">Empty<"));
  const std::string ruleId = Match(list.body, "edit\\?id=([0-9A-F]{40})");
  ASSERT_EQ(ruleId.size(), 40u) << list.body;
  Stop();
  TRun rows = Sql("select 'ROW=' || status || '|' || rule || '|' from worklistrule;");
  EXPECT_NE(rows.output.find("ROW=f|$ActiveTime=08:00-17:00,$Weekdays=23,00080060=CT,00100010=DOE. 5|"),
            std::string::npos)
      << rows.output;
  EXPECT_NE(Sql("select 'RULES=' || count(*) from worklistrule;").output.find("RULES=1"), std::string::npos);

  Start();
  ASSERT_EQ(SignIn("admin"), "303");
  const std::string again = servertest::PageToken(Get("admin", "/admin/worklist/add").body);
  // The broker has to take the order whatever the time of this run, so the
  // rule loses its time and days (the in-process broker tests move its
  // clock through them); both conditions stay as saved.
  EXPECT_EQ(Post("admin", "/admin/worklist/insert",
                 "id=" + ruleId + "&" + common +
                     "&df.0.val=CT&df.1.tag=00100010&df.1.val=DOE&df.1.per=5&token=" + again)
                .code,
            303);
  list = Get("admin", "/admin/worklist");
  const std::string token = Match(list.body, "toggle\\?token=([0-9A-F]+)");
  ASSERT_FALSE(token.empty()) << list.body;
  EXPECT_EQ(Get("admin", "/admin/worklist/toggle?id=" + ruleId).code, 403);
  EXPECT_EQ(Get("admin", "/admin/worklist/toggle?token=" + token + "&id=" + ruleId).code, 303);
  ASSERT_TRUE(WaitForLog("Activated worklist broker.")) << Log();
  ASSERT_TRUE(testsupport::WaitForListener(webPort_));

  // An order for modality CT: OBR-24 names it, as IHE has it.
  const std::string order =
      "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ORM^O01|W1|P|2.3.1\n"
      "PID|1||4711^^^HOSP||DOE^JOHN||19700101|M\nPV1|1|I\n"
      "ORC|NW|PO1|||||^^^20260102080000||20260101120000|||1234^Doc^Tom|||||WARD^Radiology\n"
      "OBR|1|PO1||CT1^CT Head^L^CTH^CT of the head||||||||||||1234^Doc^Tom||||||||CT\n";
  const std::string ack = Send(order);
  EXPECT_NE(ack.find("MSA|AA|W1|"), std::string::npos) << ack;
  std::string found =
      FindUntil([](const std::string& out) { return out.find("DOE^JOHN") != std::string::npos; });
  EXPECT_NE(found.find("DOE^JOHN"), std::string::npos) << found << Log();
  // The rule's name shows once the broker recorded its success.
  servertest::TWebAnswer incoming;
  auto listShows = [&](std::size_t taken) {
    return testsupport::WaitUntil(
        [&] {
          incoming = Get("admin", "/admin/worklist/listincomingdata");
          return servertest::Count(incoming.body, ">R1<") == taken;
        },
        std::chrono::seconds(60));
  };
  EXPECT_TRUE(listShows(1)) << incoming.body;
  const std::string inputId = Match(incoming.body, "editinputdata\\?id=([0-9A-F]{40})");
  ASSERT_EQ(inputId.size(), 40u) << incoming.body;

  // The editor's form posted back with a new given name.
  const servertest::TWebAnswer editor = Get("admin", "/admin/worklist/editinputdata?id=" + inputId);
  EXPECT_TRUE(editor.Has("name=\"00100010.gn:1\"")) << editor.redirect << editor.body.substr(0, 3000);
  const servertest::TWebAnswer edited =
      Post("admin", "/admin/worklist/insertworklistinput",
           "id=" + inputId + "&backurl=//other.example&00100010.fn:1=DOE&00100010.gn:1=JANE&token=" +
               servertest::PageToken(editor.body));
  EXPECT_EQ(edited.code, 303);
  EXPECT_EQ(edited.redirect, base_ + "/admin/worklist");
  incoming = Get("admin", "/admin/worklist/listincomingdata");
  const std::string newId = Match(incoming.body, "editinputdata\\?id=([0-9A-F]{40})");
  EXPECT_NE(newId, inputId);
  EXPECT_EQ(servertest::Count(incoming.body, "editinputdata?id="), 2u);
  // Once the broker took the new row, the worklist holds the order once,
  // with the new name: the old row's entries went with the edit, and the
  // patient's record took the edited name.
  EXPECT_TRUE(listShows(2)) << incoming.body;
  found = FindUntil([](const std::string& out) { return out.find("DOE^JANE") != std::string::npos; });
  EXPECT_EQ(servertest::Count(found, "(0010,0010) PN ["), 1u) << found;
  EXPECT_NE(found.find("(0010,0010) PN [DOE^JANE]"), std::string::npos) << found;

  // The delete asks first; its Yes link carries the token.
  const servertest::TWebAnswer ask = Get("admin", "/admin/worklist/delinputdata?id=" + newId);
  const std::string yes = Match(ask.body, "href=\"(/admin/worklist/realdelinputdata[^\"]+)\"");
  ASSERT_FALSE(yes.empty()) << ask.body;
  EXPECT_EQ(Get("admin", std::regex_replace(yes, std::regex("&amp;"), "&")).code, 303);
  found = FindUntil([](const std::string& out) { return out.find("(0010,0010) PN [") == std::string::npos; });
  EXPECT_EQ(found.find("(0010,0010) PN ["), std::string::npos) << found;
  const servertest::TWebAnswer status = Get("admin", "/admin/worklist/list?id=" + ruleId);
  EXPECT_TRUE(status.Has("Success")) << status.body;
  Stop();
  rows = Sql(
      "select 'ACTIVE=' || status from worklistrule;\nselect 'INPUT=' || count(*) from worklistinputdata;");
  EXPECT_NE(rows.output.find("ACTIVE=t"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("INPUT=1"), std::string::npos) << rows.output;
}

}  // namespace
