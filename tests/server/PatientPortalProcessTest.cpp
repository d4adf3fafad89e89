// Patient invitations and the patient portal in the real server: staff
// invite and mail through the pages (curl with cookie jars), the mail
// reaches an SMTP sink on loopback, the patient signs in with the mailed
// credentials, objects arrive by storescu and by upload, and the rows are
// checked with isql-fb once the server has stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kMailFrom = "portal@example.org";
constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";
constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
const std::string kStudy = "1.2.826.0.1.3680043.2.1125.87.1";

std::string Match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  const std::regex re(pattern);
  return std::regex_search(text, match, re) ? match[1].str() : std::string();
}

/// The server with a web and a DICOM instance, SMTP/Server at a sink on
/// loopback, the shipped invitation templates and these parties:
///   staff   web_access, web_patinvite
///   admin   admin_isadmin
///   Who^Doctor, a physician
/// and the modality MOD, which also queries.
class PatientPortalProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (Shell("which storescu dcmodify dump2dcm curl isql-fb").status != 0)
      VR_TOOL_MISSING("tools are missing");
    sink_ = std::make_unique<testsupport::TSmtpSink>();
    MakeWebFolder();
    fs::create_directories(data_ + "web/pataccess");
    fs::copy(std::string(VR_TEST_SOURCE_DIR) + "/../../data/web/pataccess/patinvite",
             data_ + "web/pataccess/patinvite", fs::copy_options::recursive);
    // The upload page's scripts, placed as scripts/setup places them.
    fs::create_directories(data_ + "web/pataccess/upload");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"jquery-file-upload/jquery.fileupload.js",
                                              "jquery.fileupload.js"},
          {"jquery-file-upload/jquery.iframe-transport.js", "jquery.iframe-transport.js"},
          {"jquery-ui/ui/widget.js", "jquery.ui.widget.js"}}) {
      if (!fs::exists("/usr/share/javascript/" + from))
        VR_TOOL_MISSING(from + " is not installed (scripts/setup)");
      fs::copy_file("/usr/share/javascript/" + from, data_ + "web/pataccess/upload/" + to);
    }
    // Web, DICOM and HL7 listeners; the mail goes to the sink.
    ListenOn({&webPort_, &dicomPort_, &hl7Port_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      WriteConfig("<Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(webPort_) +
                  "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(dicomPort_) + "\"/></Dicom><HL7 Enabled=\"True\" Port=\"" +
                  std::to_string(hl7Port_) + "\"/><SMTP Server=\"127.0.0.1:" + std::to_string(sink_->Port()) +
                  "\" Port=\"1\" MailFrom=\"" + kMailFrom + "\"/>");
    });
    {
      auto db = NewDatabase();
      staff_ = servertest::AddWebUser(*db, "staff", {"web_access", "web_patinvite"});
      admin_ = servertest::AddWebUser(*db, "admin", {"admin_isadmin"});
      TUserDetails doctor;
      doctor.LoginName = "doc";
      doctor.RealName = "Who^Doctor";
      doctor.UserType = "Physician";
      EXPECT_TRUE(db->AddUser(doctor, {}, {}, &physician_));
      AddModality(*db);
      auto rights = db->OpenSQL("select id from rights where name = 'pacs_fullread'", {}, 1);
      ASSERT_TRUE(rights && rights->GetCount() == 1);
      auto right = db->NewDataset("relrolesrights");
      right->FindItem("roleid")->SetAsString(kModalityRole);
      right->FindItem("rightid")->SetAsString(rights->GetItem(0).GetItem(0).GetAsString());
      ASSERT_TRUE(db->InsertDataset("relrolesrights", *right));
      // The HL7 partner HIS/WARD, which sends patient events.
      EXPECT_TRUE(db->AddUser(servertest::HL7PartnerNode(kHL7Role), {}, {}));
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("staff"), "303");
  }

  // curl with the user's cookie jar; answers the body, then a line with
  // the status and the redirect target.
  TRun Curl(const std::string& user, const std::string& args, const std::string& path) {
    return Shell("curl -s -g -b " + Jar(user) + " -c " + Jar(user) + " " + args +
                 " -w '\\n%{http_code} %{redirect_url}' '" + base_ + path + "'");
  }

  std::string Sql1(const std::string& select) {
    const TRun run = Sql("select 'V=' || (" + select + ") from rdb$database;");
    const std::vector<std::string> values = servertest::Tagged(run.output, "V");
    return values.empty() ? std::string("<none>") : values.front();
  }

  // Invites the patient Third^Patient through the staff pages with curl
  // and signs the patient in as "patient" with the credentials of the
  // compose form; answers the invitation's ID.
  std::string InviteAndSignIn() {
    const std::string token = servertest::PageToken(Get("staff", "/patientmanage/add").body);
    const TRun saved = Curl("staff",
                            "--data-urlencode name.fn:1=Third --data-urlencode name.gn:1=Patient "
                            "--data-urlencode email=p3@example.org --data-urlencode physician= "
                            "--data-urlencode token=" +
                                token,
                            "/patientmanage/insert");
    const std::string invitation = Match(saved.output, "/patientmanage/email\\?id=([0-9A-Za-z]+)");
    EXPECT_EQ(invitation.size(), 40u) << saved.output;
    // The redirect to the compose form carries its confirmation token.
    const std::string composePath = Match(saved.output, "(/patientmanage/email\\?id=[^ \n]+)");
    const TWebAnswer compose = Get("staff", composePath);
    login_ = Match(compose.body, "Login name: ([0-9A-Za-z]+)");
    password_ = Match(compose.body, "Password: ([0-9A-Za-z]{8})");
    EXPECT_EQ(password_.size(), 8u) << compose.body;
    SignInPatient();
    return invitation;
  }

  void SignInPatient() {
    const TRun login = Shell("curl -s -o /dev/null -w '%{http_code}' -c " + Jar("patient") +
                             " --data-urlencode loginname=" + login_ +
                             " --data-urlencode passwd=" + password_ + " " + base_ + "/login/verify");
    EXPECT_EQ(login.output, "303");
  }

  // Uploads the files through the upload page as the patient; answers the
  // JSON answer.
  std::string Upload(const std::vector<std::string>& files) {
    const std::string token = servertest::PageToken(Get("patient", "/patientaccess/patientupload").body);
    EXPECT_FALSE(token.empty());
    std::string args = "-F token=" + token;
    for (const std::string& f : files) args += " -F 'files[]=@" + f + "'";
    return Curl("patient", args, "/patientaccess/patientupload/upload").output;
  }

  std::string SendHL7(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  // findscu's answers at `level` (PATIENT through the patient root) to the
  // keys, one "<Patient ID>/<issuer> <study UID>" each (no study at PATIENT
  // level), sorted.
  std::vector<std::string> Find(const std::string& level, const std::string& keys) {
    const bool patients = level == "PATIENT";
    const TRun find = Shell(std::string("findscu -v ") + (patients ? "-P" : "-S") +
                            " -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=" + level +
                            " -k 0010,0020 -k 0010,0021" + (patients ? "" : " -k StudyInstanceUID") + " " +
                            keys + " 127.0.0.1 " + std::to_string(dicomPort_));
    EXPECT_NE(find.output.find("Final Find Response (Success)"), std::string::npos) << find.output;
    std::vector<std::string> answers;
    for (std::size_t at = find.output.find("(Pending)"); at != std::string::npos;) {
      const std::size_t next = find.output.find("(Pending)", at + 1);
      const std::string block =
          find.output.substr(at, next == std::string::npos ? std::string::npos : next - at);
      const std::string study = Match(block, R"(\(0020,000d\) UI \[([0-9.]+))");
      answers.push_back(Match(block, R"(\(0010,0020\) LO \[([^\] ]*))") + "/" +
                        Match(block, R"(\(0010,0021\) LO \[([^\] ]*))") + (study.empty() ? "" : " " + study));
      at = next;
    }
    std::sort(answers.begin(), answers.end());
    return answers;
  }

  std::unique_ptr<testsupport::TSmtpSink> sink_;
  int hl7Port_ = 0;
  std::string login_;
  std::string password_;
  std::string staff_;
  std::string admin_;
  std::string physician_;
};

TEST_F(PatientPortalProcess, InviteMailSignInStoreAndUpload) {
  // Staff add the invitation in a browser: the answer is its e-mail page,
  // whose Send delivers the composed mail.
  const TRun browser = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-invite.js " +
                             base_ + " staff pw-staff " + physician_);
  ASSERT_EQ(browser.status, 0) << browser.output;
  EXPECT_NE(browser.output.find("COMPOSE /patientmanage/email?id="), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("LOGIN AbcDef\n"), std::string::npos) << browser.output;
  const std::string password = Match(browser.output, "PASSWORD ([0-9A-Za-z]{8})\n");
  ASSERT_EQ(password.size(), 8u) << browser.output;
  EXPECT_NE(browser.output.find(std::string("FROM ") + kMailFrom + "\n"), std::string::npos);
  EXPECT_NE(browser.output.find("TO abc@example.org\n"), std::string::npos);
  const std::string subject = "Your access to your images";
  EXPECT_NE(browser.output.find("SUBJECT " + subject + "\n"), std::string::npos);
  EXPECT_NE(browser.output.find("AFTER_SEND /patientmanage\n"), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("INFO Successfully send email."), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("INVITED yes"), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("BOLD_EMAIL font-weight: bold;"), std::string::npos) << browser.output;
  EXPECT_NE(browser.output.find("SCRIPT_ERRORS 0\n"), std::string::npos) << browser.output;

  ASSERT_TRUE(sink_->WaitForMails(1, std::chrono::seconds(30)));
  EXPECT_EQ(sink_->Mails().size(), 1u);
  const testsupport::TSmtpMail mail = sink_->Mails().at(0);
  EXPECT_EQ(mail.mailFrom, kMailFrom);
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"abc@example.org"});
  EXPECT_NE(mail.data.find("Subject: " + subject), std::string::npos) << mail.data;
  const std::string body = testsupport::DecodeQuotedPrintable(mail.data);
  EXPECT_NE(body.find("Login name: AbcDef"), std::string::npos) << body;
  EXPECT_NE(body.find("Password: " + password), std::string::npos) << body;
  const std::string invitation =
      Match(Get("staff", "/patientmanage").body, "/patientmanage/email\\?id=([0-9A-Za-z]+)");
  ASSERT_EQ(invitation.size(), 40u);

  // The patient signs in with the mailed credentials and lands on the portal.
  const TRun login = Shell("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -c " + Jar("patient") +
                           " --data-urlencode loginname=AbcDef --data-urlencode passwd=" + password + " " +
                           base_ + "/login/verify");
  EXPECT_EQ(login.output.rfind("303 ", 0), 0u) << login.output;
  // The root page sends a patient on to the start page "patientaccess".
  const TWebAnswer start = Get("patient", "/");
  EXPECT_NE(start.redirect.find("/patientaccess"), std::string::npos) << start.code << " " << start.redirect;
  const TWebAnswer welcome = Get("patient", "/patientaccess");
  EXPECT_EQ(welcome.code, 200);
  EXPECT_TRUE(welcome.Has("Welcome")) << welcome.body;
  EXPECT_FALSE(welcome.Has("class=\"level0\""));

  // Upload: one object through the upload page in a browser, then two
  // objects and a text file with curl; the objects carry another ID.
  const std::string files = dir_.Path() + "files/";
  fs::create_directories(files);
  // A report beside it is refused, and shown so: marked, with the reason.
  const std::string f = servertest::WriteCTObject(files, "6", kStudy + ".5.1", kStudy + ".5", "OTHER");
  testsupport::WriteFile(files + "prior-report.pdf", "%PDF-1.4\n%%EOF\n");
  const TRun page = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-upload.js " +
                          base_ + " AbcDef " + password + " " + f + " " + files + "prior-report.pdf");
  EXPECT_EQ(page.status, 0) << page.output;
  EXPECT_NE(page.output.find("LISTED 6.dcm|DANGER Refused prior-report.pdf: Not a DICOM file.\n"),
            std::string::npos)
      << page.output;
  EXPECT_NE(page.output.find("BAR danger\n"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("Upload"), std::string::npos) << page.output;
  EXPECT_NE(page.output.find("SCRIPT_ERRORS 0\n"), std::string::npos) << page.output;
  const std::string a = servertest::WriteCTObject(files, "1", kStudy + ".1", kStudy, "OTHER");
  const std::string b = servertest::WriteCTObject(files, "2", kStudy + ".1", kStudy, "OTHER");
  testsupport::WriteFile(files + "bad.txt", "no DICOM");
  // The uploads carry the token of the upload page's form.
  const std::string uploadToken = servertest::PageToken(Get("patient", "/patientaccess/patientupload").body);
  ASSERT_FALSE(uploadToken.empty());
  const TRun upload = Curl("patient",
                           "-F 'files[]=@" + a + ";filename=a.dcm' -F 'files[]=@" + b +
                               ";filename=b.dcm' -F 'files[]=@" + files + "bad.txt' -F token=" + uploadToken,
                           "/patientaccess/patientupload/upload");
  EXPECT_NE(upload.output.find("{\"files\":[{\"name\":\"a.dcm\"},{\"name\":\"b.dcm\"},{\"name\":\"bad.txt\","
                               "\"error\":"),
            std::string::npos)
      << upload.output;
  // A raw body with another patient's ID is filed under the invited patient.
  const std::string c = servertest::WriteCTObject(files, "3", kStudy + ".2", kStudy + "9", "STRANGER");
  const TRun raw = Curl("patient", "-H 'Content-Type: application/dicom' --data-binary @" + c,
                        "/patientaccess/patientupload/upload?token=" + uploadToken);
  EXPECT_NE(raw.output.find("{\"files\":[{\"name\":\"\"}]}"), std::string::npos) << raw.output;

  // Hidden fields: a save naming the administrator's row changes only the
  // invitation's own rows, and keeps the portal login name. The saves carry
  // the form's confirmation token.
  const std::string token = servertest::PageToken(Get("staff", "/patientmanage/add").body);
  ASSERT_FALSE(token.empty());
  const TRun edited = Curl("staff",
                           "--data-urlencode id=" + invitation + " --data-urlencode userid=" + admin_ +
                               " --data-urlencode name.fn:1=Abc --data-urlencode name.gn:1=Def "
                               "--data-urlencode email=new@example.org --data-urlencode physician= "
                               "--data-urlencode token=" +
                               token,
                           "/patientmanage/insert");
  EXPECT_NE(edited.output.find("message=Updated%20patient"), std::string::npos) << edited.output;
  // A save with a validation message writes nothing.
  const TRun refused =
      Curl("staff",
           "--data-urlencode name.fn:1=Nobody --data-urlencode email=broken --data-urlencode token=" + token,
           "/patientmanage/insert");
  EXPECT_NE(refused.output.find("Wrong Emain address format!"), std::string::npos) << refused.output;

  Stop();
  const std::string serverPatId =
      Sql1("select serverpatid from patientinvitation where id = '" + invitation + "'");
  const std::string user = Sql1("select userid from patientinvitation where id = '" + invitation + "'");
  EXPECT_EQ(Sql1("select status from users where id = '" + user + "'"), "1");
  EXPECT_EQ(Sql1("select loginname from users where id = '" + user + "'"), "AbcDef");
  EXPECT_EQ(Sql1("select email from users where id = '" + user + "'"), "new@example.org");
  EXPECT_EQ(Sql1("select loginname || '/' || coalesce(email, '') from users where id = '" + admin_ + "'"),
            "admin/");
  EXPECT_EQ(Sql1("select status from patientinvitation where id = '" + invitation + "'"), "UploadedData");
  EXPECT_EQ(Sql1("select count(*) from patientinvitation"), "1");
  EXPECT_EQ(Sql1("select count(*) from patients"), "1");
  EXPECT_EQ(Sql1("select count(*) from study where serverpatid = '" + serverPatId + "'"), "3");
  EXPECT_EQ(Sql1("select count(*) from dicominstan i join dicomseries se on i.dcm20000e = se.dcm20000e where "
                 "se.dcm20000d = '" +
                 kStudy + "'"),
            "2");
  const std::string patientId =
      Sql1("select dicomhl7patientid from patientidmap where serverpatid = '" + serverPatId + "'");
  const std::string issuer =
      Sql1("select dicomhl7issuer from patientidmap where serverpatid = '" + serverPatId + "'");
  EXPECT_EQ(issuer, "ARCHIVE");

  // Objects that a modality stores with the invited patient's pair show in
  // the portal; another patient's never do.
  Start();
  ASSERT_EQ(Shell("curl -s -o /dev/null -c " + Jar("patient") +
                  " --data-urlencode loginname=AbcDef --data-urlencode passwd=" + password + " " + base_ +
                  "/login/verify")
                .status,
            0);
  const std::string d = servertest::WriteCTObject(files, "4", kStudy + ".3.1", kStudy + ".3", "X");
  const std::string e = servertest::WriteCTObject(files, "5", kStudy + ".4.1", kStudy + ".4", "ANOTHER");
  ASSERT_EQ(
      Shell("dcmodify -nb -m '(0010,0020)=" + patientId + "' -i '(0010,0021)=" + issuer + "' " + d).status,
      0);
  const TRun stored = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {d, e});
  ASSERT_EQ(stored.status, 0) << stored.output;
  const TWebAnswer portal = Get("patient", "/patientaccess");
  EXPECT_EQ(servertest::Count(portal.body, "class=\"level1\""), 4u) << portal.body;
  EXPECT_TRUE(portal.Has(kStudy + ".3") || portal.Has("class=\"level2\"")) << portal.body;
  EXPECT_FALSE(portal.Has("ANOTHER")) << portal.body;

  // A portal user without invitation sees no studies.
  Stop();
  ASSERT_EQ(Sql("delete from patientinvitation;").status, 0);
  Start();
  ASSERT_EQ(Shell("curl -s -o /dev/null -c " + Jar("patient") +
                  " --data-urlencode loginname=AbcDef --data-urlencode passwd=" + password + " " + base_ +
                  "/login/verify")
                .status,
            0);
  const TWebAnswer empty = Get("patient", "/patientaccess");
  EXPECT_TRUE(empty.Has("Welcome")) << empty.body;
  EXPECT_FALSE(empty.Has("class=\"level0\"")) << empty.body;
}

TEST_F(PatientPortalProcess, AnHL7MergeTakesTheInvitationToTheSurvivor) {
  const std::string invitation = InviteAndSignIn();
  const std::string files = dir_.Path() + "files/";
  fs::create_directories(files);
  const std::string u3 = servertest::WriteCTObject(files, "31", kStudy + ".31.1", kStudy + ".31", "OTHER");
  EXPECT_NE(Upload({u3}).find("{\"files\":[{\"name\":\"31.dcm\"}]}"), std::string::npos);
  Stop();
  const std::string invited =
      Sql1("select serverpatid from patientinvitation where id = '" + invitation + "'");
  const std::string priorId =
      Sql1("select dicomhl7patientid from patientidmap where serverpatid = '" + invited + "'");
  ASSERT_NE(priorId, "<none>");
  Start();
  SignInPatient();

  // The invited patient is found by its ID, with and without its issuer,
  // and answered under it.
  struct TFindCase {
    std::string level;
    std::string keys;
    std::vector<std::string> answers;
  };
  const TFindCase finds[] = {
      {"STUDY", "-k 0010,0020=" + priorId, {priorId + "/ARCHIVE " + kStudy + ".31"}},
      {"STUDY",
       "-k 0010,0020=" + priorId + " -k 0010,0021=ARCHIVE",
       {priorId + "/ARCHIVE " + kStudy + ".31"}},
      {"PATIENT", "-k 0010,0020=" + priorId, {priorId + "/ARCHIVE"}},
      {"PATIENT", "-k 0010,0020=" + priorId + " -k 0010,0021=ARCHIVE", {priorId + "/ARCHIVE"}},
      {"STUDY", "-k 0010,0020=OTHER", {}},
  };
  for (const TFindCase& c : finds) {
    SCOPED_TRACE(c.level + " " + c.keys);
    EXPECT_EQ(Find(c.level, c.keys), c.answers);
  }

  // The HIS admits HLA1 and merges the invited patient into it.
  const std::string header = "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||";
  const std::string pid = "PID|1||HLA1^^^HOSP||Survivor^Sam||19700101|M\n";
  ASSERT_NE(
      SendHL7(header + "ADT^A01|A1|P|2.3.1\nEVN|A01|20260101120000\n" + pid + "PV1|1|I\n").find("MSA|AA|A1"),
      std::string::npos);
  const std::string merged = SendHL7(header + "ADT^A40|M1|P|2.3.1\nEVN|A40|20260101120000\n" + pid + "MRG|" +
                                     priorId + "^^^ARCHIVE&1.2.3&ISO\nPV1|1|I\n");
  ASSERT_NE(merged.find("MSA|AA|M1"), std::string::npos) << merged;
  // The merged-away ID finds the survivor, answered under its own ID.
  EXPECT_EQ(Find("STUDY", "-k 0010,0020=" + priorId),
            std::vector<std::string>{"HLA1/HOSP " + kStudy + ".31"});

  // The portal shows the survivor with the study uploaded before, and a
  // later upload joins it.
  TWebAnswer portal = Get("patient", "/patientaccess");
  EXPECT_EQ(servertest::Count(portal.body, "class=\"level0\""), 1u) << portal.body;
  EXPECT_EQ(servertest::Count(portal.body, "class=\"level1\""), 1u) << portal.body;
  const std::string u3b = servertest::WriteCTObject(files, "32", kStudy + ".32.1", kStudy + ".32", "OTHER");
  EXPECT_NE(Upload({u3b}).find("{\"files\":[{\"name\":\"32.dcm\"}]}"), std::string::npos);
  portal = Get("patient", "/patientaccess");
  EXPECT_EQ(servertest::Count(portal.body, "class=\"level1\""), 2u) << portal.body;
  EXPECT_TRUE(Get("staff", "/patientmanage").Has("Survivor")) << "the invitation list names the survivor";

  // An invitation whose patient row is gone takes no upload.
  Stop();
  const std::string survivor =
      Sql1("select serverpatid from patientinvitation where id = '" + invitation + "'");
  EXPECT_EQ(Sql1("select count(*) from study where serverpatid = '" + survivor + "'"), "2");
  ASSERT_EQ(Sql("update patientinvitation set serverpatid = '" + std::string(40, '9') + "';").status, 0);
  Start();
  SignInPatient();
  const std::string u3c = servertest::WriteCTObject(files, "33", kStudy + ".33.1", kStudy + ".33", "OTHER");
  const std::string refused = Upload({u3c});
  EXPECT_NE(refused.find("\"error\":\"Your invitation names a patient record that no longer exists."),
            std::string::npos)
      << refused;
  EXPECT_TRUE(WaitForLog("Upload refused: the invitation " + invitation));
  Stop();
  EXPECT_EQ(Sql1("select count(*) from study where dcm20000d = '" + kStudy + ".33'"), "0");
  EXPECT_EQ(Sql1("select count(*) from patientidmap where serverpatid = '" + std::string(40, '9') + "'"),
            "0");
}

}  // namespace
