// The party administration of the real server: a node that the DICOM
// listener registers by itself is activated on "admin/users" and may then
// echo; headless Chromium checks the form scripts and that the node's AE
// title stays text.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;

/// The server with unknown nodes registered as pending parties and an
/// administrator "admin" signed in.
class UserAdminProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    // The callback reads the port members when it is called, so the address and the configuration
    // carry the ports chosen by then.
    ListenOn({&webPort_, &dicomPort_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      // AutoAddUsers goes in as the second argument, apart from the sections. The first test
      // depends on it: a refused caller has to appear as a pending party.
      WriteConfig("<Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                      std::to_string(webPort_) +
                      "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                      std::to_string(dicomPort_) + "\"/></Dicom>",
                  " AutoAddUsers=\"True\"");
    });
    {
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "admin", {"web_access", "admin_isadmin"});
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  // The title stands in single quotes so that the shell does not take the angle brackets of a
  // title such as <b>x</b> for redirections. A title must therefore hold no single quote itself.
  TRun Echo(const std::string& callingAE) {
    return Shell("timeout 60 echoscu -aet '" + callingAE + "' -aec ARCHIVE 127.0.0.1 " +
                 std::to_string(dicomPort_));
  }

  // The ID in the first "activate?id=" link whose row shows `text`.
  static std::string PendingID(const std::string& body, const std::string& text) {
    // The search starts at the first occurrence of the text and takes the next activation link
    // after it, so the text has to precede its own link. It is compared with the raw page, which
    // means a title with markup must be passed in its escaped form.
    const std::size_t at = body.find(text);
    if (at == std::string::npos) return {};
    std::smatch m;
    // Kept in a named string because the match refers into it until the ID is copied out.
    const std::string rest = body.substr(at);
    return std::regex_search(rest, m, std::regex("activate\\?id=([0-9A-F]{40})")) ? m[1].str()
                                                                                  : std::string();
  }
};

TEST_F(UserAdminProcess, AutoRegisteredNodeIsActivatedAndThenEchoes) {
  const std::string object =
      servertest::WriteCTObject(dir_.Path() + "in/", "1", "1.2.826.0.1.3680043.2.1125.57.2");
  // The store is refused since nobody knows the node yet, but the attempt leaves NEWNODE behind as
  // a pending party.
  const TRun refused = servertest::StoreSCU(dicomPort_, "-aet NEWNODE -aec ARCHIVE", {object});
  EXPECT_NE(refused.status, 0) << refused.output;
  // A second unknown caller, whose title is markup, stays pending for the whole test and serves
  // the escaping checks.
  const TRun marked = Echo("<b>x</b>");
  EXPECT_NE(marked.status, 0) << marked.output;

  servertest::TWebAnswer list = Get("admin", "/admin/users");
  ASSERT_EQ(list.code, 200) << list.body;
  const std::size_t requests = list.body.find("Requests of New User");
  ASSERT_NE(requests, std::string::npos) << list.body;
  EXPECT_LT(requests, list.body.find("DICOM Modalities"));
  const std::string node = PendingID(list.body, "NEWNODE");
  ASSERT_FALSE(node.empty()) << list.body;
  // Found only if the page escaped the title. The check for the raw form below covers the rest of
  // the page too.
  const std::string marker = PendingID(list.body, "&lt;b&gt;x&lt;/b&gt;");
  ASSERT_FALSE(marker.empty()) << list.body;
  EXPECT_EQ(list.body.find("<b>x</b>"), std::string::npos);

  // The token comes from the list page just read, and success is a redirect instead of a page.
  servertest::TWebAnswer activated =
      Get("admin", "/admin/users/activate?id=" + node + "&token=" + servertest::PageToken(list.body));
  EXPECT_EQ(activated.code, 303) << activated.body;
  list = Get("admin", "/admin/users");
  // No activation link may follow the name any more. The marker's link is still on the page, but
  // in the requests section, ahead of the place where the node is now listed.
  EXPECT_TRUE(PendingID(list.body, "NEWNODE").empty());
  // The search gives the first occurrence, so no mention of the node may remain above the
  // modalities heading.
  EXPECT_GT(list.body.find("NEWNODE"), list.body.find("DICOM Modalities"));

  const TRun accepted = Echo("NEWNODE");
  EXPECT_EQ(accepted.status, 0) << accepted.output;

  // The browser part needs both Chromium and jQuery in the web folder. Without either it is left
  // out, and the database check below still runs.
  if (std::filesystem::exists("/usr/bin/chromium") && std::filesystem::exists(data_ + "web/jquery.js")) {
    SCOPED_TRACE("chromium");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    // The marker's ID is handed over so that the script can open the pages of the party whose
    // title is markup.
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-useradmin.js " + base_ +
              " admin pw-admin " + marker);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line :
         {"MOD_DICOM ipaddress=bold,loginname=plain,passwd=plain,vpasswd=plain",
          "MOD_NAME ipaddress=plain,loginname=bold,passwd=bold,vpasswd=bold", "EXT_VISIBLE_BEFORE false",
          "EXT_VISIBLE_AFTER true", "PERSON_BEFORE aetitle=plain,ipaddress=plain,ipport=plain",
          "PERSON_TICKED aetitle=bold,ipaddress=bold,ipport=bold", "LIST_MARKUP 0 text",
          "DETAILS_MARKUP 0 text", "CONFIRM_MARKUP 0 text", "CONSOLE_ERRORS 0"})
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
  }

  // The server is stopped before the table is queried, so the row read is the one it left behind.
  // The STATUS= prefix ties the digit to the column's value and not to other output.
  Stop();
  const TRun sql = Sql("select 'STATUS=' || status from users where id = '" + node + "';");
  EXPECT_NE(sql.output.find("STATUS=1"), std::string::npos) << sql.output;
}

// The party save takes only a post, and only a role that exists: a GET
// carrying the administrator's own token (as a leaked link would) makes no
// administrator, and a forged role ID files no party. Every answer keeps
// its address from other sites.
TEST_F(UserAdminProcess, PartySaveTakesAPostWithARoleTheFormOffers) {
  const servertest::TWebAnswer form = Get("admin", "/admin/users/add");
  ASSERT_EQ(form.code, 200) << form.body;
  EXPECT_TRUE(form.HasHeader("Referrer-Policy: same-origin")) << form.headers;
  const std::string token = servertest::PageToken(form.body);
  ASSERT_FALSE(token.empty()) << form.body;
  std::smatch m;
  // The form itself supplies an existing role: the first option whose value is 40 hexadecimal
  // digits. Without one the later cases would prove nothing, hence the fatal check.
  ASSERT_TRUE(std::regex_search(form.body, m, std::regex("<option value=\"([0-9A-F]{40})\""))) << form.body;
  const std::string role = m[1].str();
  // All requests share these fields and the one token, and differ only in login, role and method,
  // so a refusal can be put down to one of those. Nothing is encoded here, so callers pass values
  // already encoded.
  const auto party = [&](const std::string& login, const std::string& roleId) {
    return "id=&usertype=CommonUser&dicomauthtype=2&status=1&loginname=" + login +
           "&passwd=secret-pw&vpasswd=secret-pw&roleid=" + roleId + "&token=" + token;
  };

  // Token and role are both valid, which leaves the method as the only reason for the 405.
  const servertest::TWebAnswer byGet = Get("admin", "/admin/users/insert?" + party("u_get", role));
  EXPECT_EQ(byGet.code, 405) << byGet.body;
  EXPECT_TRUE(byGet.HasHeader("Referrer-Policy: same-origin")) << byGet.headers;

  struct TCase {
    const char* name;
    std::string roleId;
  };
  // The first ID has the right form but names no role. The second decodes to ' OR 1=1 -- and would
  // change a query built by joining text.
  const std::vector<TCase> forged = {
      {"no such role", std::string(40, 'F')},
      {"quoted text", "%27+OR+1%3D1+--"},
  };
  for (const TCase& c : forged) {
    SCOPED_TRACE(c.name);
    const servertest::TWebAnswer refused = Post("admin", "/admin/users/insert", party("u_forged", c.roleId));
    // A refused save answers 200 with the message on the page, whereas a successful one redirects
    // with 303, so the code alone tells them apart.
    EXPECT_EQ(refused.code, 200) << refused.body;
    EXPECT_TRUE(refused.Has("The value of the field &quot;Role&quot; is not one the form offers.") ||
                refused.Has("The value of the field \"Role\" is not one the form offers."))
        << refused.body;
  }
  // The counterpart to the refusals: the same fields and token are accepted once the method and
  // the role are right.
  const servertest::TWebAnswer saved = Post("admin", "/admin/users/insert", party("u_post", role));
  EXPECT_EQ(saved.code, 303) << saved.body;

  Stop();
  // The shared prefix brings every login tried here into one query. "starting with" takes the
  // underscore literally, where "like" would read it as a wildcard.
  const TRun sql = Sql("select 'LOGIN=' || loginname from users where loginname starting with 'u_';");
  EXPECT_NE(sql.output.find("LOGIN=u_post"), std::string::npos) << sql.output;
  EXPECT_EQ(sql.output.find("LOGIN=u_get"), std::string::npos) << sql.output;
  EXPECT_EQ(sql.output.find("LOGIN=u_forged"), std::string::npos) << sql.output;
}

}  // namespace
