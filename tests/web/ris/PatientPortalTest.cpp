// Patient invitations, the invitation e-mail, the patient portal and its
// upload, called directly on a real database and file store.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "host/Config.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "session/UserType.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"
#include "support/db/PartyFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/ris/PatientAccessHtmlObject.h"
#include "web/ris/PatientManageHtmlObject.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TSmtpSink;

// Serves both as the setting and as the posted sender, which have to agree for a mail to be sent.
// The envelope later carries the bare address without the display name.
constexpr const char* kMailFrom = "Imaging <server@example.org>";
// Holds a two-byte UTF-8 character, so the subject cannot go into a mail header as plain ASCII and
// the encoding of the header gets tested.
constexpr const char* kSubject = "Zugang f\xC3\xBCr Ihre Bilder";

// As redirect is filled for answers of kind 2 alone, an empty one tells that the page answered
// with text or an error.
struct TResult {
  int code = 0;
  std::string text;
  std::string redirect;
  std::string error;
};

// One object of the given identity.
servicestest::TObject Obj(const std::string& sop, const std::string& study, const std::string& series,
                          const std::string& patientId, const std::string& name,
                          const std::string& modality = "OT") {
  servicestest::TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.patientId = patientId;
  o.patientName = name;
  o.modality = modality;
  return o;
}

// The value of a query parameter of a redirect, decoded.
std::string QueryValue(const std::string& url, const std::string& name) {
  const std::regex pattern("[?&]" + name + "=([^&]*)");
  std::smatch match;
  if (!std::regex_search(url, match, pattern)) return "<none>";
  return PercentDecode(match[1].str());
}

/// Staff with "web_patinvite" over a stored archive, with templates that
/// show the credentials, and the SMTP settings of a sink.
class PatientPortalTest : public ::testing::Test {
 protected:
  PatientPortalTest() {
    CreateDicomRegistries();
    CreateGlobalAccessLog();
    // The access log is global to the process, so it is pointed at this test's database here and
    // has to be detached again in the destructor.
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    staff_.UserID =
        dbitest::AddParty(archive_.Database(), "staff", "staff-pw", {"web_access", "web_patinvite"});
    staff_.SessionID = std::string(40, 'A');
    staff_.IPAddress = "127.0.0.9";
    LoadUserSettings(archive_.DB(), staff_);
    // Replaces whatever rights were loaded, so the tests run with exactly these two.
    staff_.Rights = {"web_access", "web_patinvite"};
    physician_ = dbitest::AddParty(archive_.Database(), "doc", "doc-pw", {}, "Physician");
    // A name the upload test can recognize when it is written into an uploaded object.
    Exec("update users set realname = 'Who^Doctor' where id = '" + physician_ + "'");
    data_ = scratch_.Path() + "data/";
    fs::create_directories(data_ + "web/pataccess/patinvite");
    // The semicolons close the two values, so ShowEmail can cut login and password out of the
    // rendered message with a simple pattern.
    testsupport::WriteFile(data_ + "web/pataccess/patinvite/patientemail.tmpl",
                           "Dear <%= realname %>, login=<%= loginname %>;password=<%= password %>;");
    // The file ends with a line break, but the subject field is expected without it. A line break
    // left in a subject would make the sending refuse it.
    testsupport::WriteFile(data_ + "web/pataccess/patinvite/patientemailsubject.tmpl",
                           std::string(kSubject) + "\n");
    Settings().SetSMTPMailFrom(kMailFrom);
    Settings().SetSMTPPort("1");
    // Expected later as the issuer of the identifiers that are made for invited patients.
    Settings().SetDicomAETitle("PORTALAE");
  }
  // The settings outlive the test, so they are set back for the tests that follow in the same
  // process. The log lets go of the database here because archive_ is destroyed after this body
  // has run.
  ~PatientPortalTest() override {
    Settings().SetSMTPServer("");
    Settings().SetSMTPPort("25");
    Settings().SetSMTPMailFrom("");
    Settings().SetSMTPUsername("");
    Settings().SetSMTPPassword("");
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  void Exec(const std::string& sql) { (void)archive_.Database().Query(sql); }
  std::string Value(const std::string& sql) { return archive_.Database().QueryValue(sql); }
  int Count(const std::string& sql) { return archive_.Count(sql); }

  // Shared by the page classes of this file. The caller owns the page, so it can set a header and
  // body before the call and read the answer's status or call further methods after it. The page
  // keeps plain pointers to the session and the parameters, which have to live as long as it is
  // used.
  template <class TPage>
  TResult Run(TPage& page, TSessionInfo& session, const std::string& command, TRequestParams& params) {
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(&session);
    page.OwnRequest().Params = &params;
    // Set for showing commands too, so these tests do not cover what a page does with a GET.
    page.OwnRequest().Method = "POST";
    page.OwnRequest().DataDir = data_;
    page.SetTargetObject(&page);
    page.Command = command;
    TResult result;
    result.code = page.CallFunctionAndSetResultType(command);
    result.text = page.Answer().Text;
    result.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    result.error = page.Answer().ErrorMessage;
    return result;
  }

  // With the session's token, as the page's own links and forms send it,
  // unless `params` name one ("token=" alone sends an empty one).
  TResult Manage(const std::string& command, const std::vector<std::string>& params,
                 TSessionInfo* session = nullptr) {
    TSessionInfo& user = session ? *session : staff_;
    TRequestParams requestParams;
    bool token = false;
    for (const std::string& p : params) {
      requestParams.Add(p);
      token = token || p.rfind("token=", 0) == 0;
    }
    // The token is computed from the session ID, so the test arrives at the same value as the page
    // without reading it from a form.
    if (!token) requestParams.Add("token=" + SessionConfirmToken(user.SessionID));
    TPatientManageHTMLObject page(nullptr);
    return Run(page, user, command, requestParams);
  }

  // The form fields of a new invitation of Abc^Def.
  static std::vector<std::string> Form(const std::string& email = "abc@example.org") {
    // The birth date is written month first: 03/04/1970 is stored as 1970-03-04. The sex is given
    // in lower case on purpose for the tests, since the row is expected to hold "F". A physician
    // is added by the caller where one is needed.
    return {"name.fn:1=Abc", "name.gn:1=Def",         "email=" + email,      "birthdate=03/04/1970",
            "sex=f",         "address=Main Street 1", "telephonenumber=0123"};
  }

  // Saves a new invitation; answers its ID.
  std::string Invite(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> params = Form();
    params.push_back("physician=" + physician_);
    params.insert(params.end(), extra.begin(), extra.end());
    const TResult r = Manage("insert", params);
    EXPECT_EQ(r.code, 1) << r.error;
    const std::string id = QueryValue(r.redirect, "id");
    EXPECT_EQ(r.redirect, "/patientmanage/email?id=" + id + "&token=" + SessionConfirmToken(staff_.SessionID))
        << r.text;
    return id;
  }

  // Both are empty when the page showed no message to read them from.
  struct TCredentials {
    std::string login;
    std::string password;
  };
  // Shows the e-mail page of the invitation; answers the credentials of
  // its message.
  TCredentials ShowEmail(const std::string& id) {
    // This is not a mere look: the command gives the portal user a new login name and password, so
    // credentials read by an earlier call stop working.
    const TResult r = Manage("email", {"id=" + id});
    EXPECT_EQ(r.code, 1) << r.error;
    std::smatch match;
    const std::regex pattern("login=([^;]*);password=([^;]*);");
    if (!std::regex_search(r.text, match, pattern)) {
      // The ASSERT macros return without a value and so cannot be used in a function that returns
      // one. The failure is recorded and empty credentials are returned.
      ADD_FAILURE() << r.text;
      return {};
    }
    return {match[1].str(), match[2].str()};
  }

  // This function and the two after it read the invitation's row itself, so the tests see what was
  // stored and not what a page displays.
  std::string UserOf(const std::string& invitation) {
    return Value("select userid from patientinvitation where id = '" + invitation + "'");
  }
  std::string PatientOf(const std::string& invitation) {
    return Value("select serverpatid from patientinvitation where id = '" + invitation + "'");
  }
  std::string StatusOf(const std::string& invitation) {
    return Value("select status from patientinvitation where id = '" + invitation + "'");
  }

  // The portal session of the invitation's user.
  TSessionInfo PortalSession(const std::string& userId) {
    TSessionInfo session;
    session.UserID = userId;
    // Differs from the staff session's ID, so the two sessions also have different tokens.
    session.SessionID = std::string(40, 'B');
    session.IPAddress = "127.0.0.10";
    session.UserType = utPatient;
    LoadUserSettings(archive_.DB(), session);
    // Set after the loading for the same reason as in the constructor: the portal user gets this
    // one right and nothing of the staff's.
    session.Rights = {"web_access"};
    return session;
  }

  servicestest::TStoredArchive archive_;
  testsupport::TTempDir scratch_;
  // Ends with a slash, so relative paths are appended directly. The pages get it as their data
  // folder and find the templates below it.
  std::string data_;
  TSessionInfo staff_;
  std::string physician_;
};

// ---------------------------------------------------------------------------
// Saving

TEST_F(PatientPortalTest, SaveRefusesInvalidInputAndWritesNothing) {
  struct TCase {
    const char* name;
    std::vector<std::string> params;
    std::string message;
  };
  // One character more than the 64 that the address may have. The sex is likewise tried with 17
  // characters against a limit of 16.
  const std::string longText(65, 'x');
  const TCase cases[] = {
      {"no name", {"email=a@b", "name.fn:1="}, "Patients name is missing!"},
      {"no e-mail", {"name.fn:1=Abc"}, "Email address is missing!"},
      {"e-mail without at sign", {"name.fn:1=Abc", "email=abc.example.org"}, "Wrong Emain address format!"},
      {"unreadable birth date",
       {"name.fn:1=Abc", "email=a@b", "birthdate=3x/40/19"},
       "Birthdate has worng format!"},
      {"address too long",
       {"name.fn:1=Abc", "email=a@b", "address=" + longText},
       "The input for the field &quot;Address&quot; (" + longText +
           ") is too long. Maximum length of this field is 64"},
      {"sex too long",
       {"name.fn:1=Abc", "email=a@b", "sex=" + std::string(17, 'M')},
       "The input for the field &quot;Sex&quot; (" + std::string(17, 'M') +
           ") is too long. Maximum length of this field is 16"},
      {"value escaped in the message",
       {"name.fn:1=Abc", "email=a@b", "telephonenumber=<b>" + longText},
       "(&lt;b&gt;" + longText + ")"},
  };
  // Counted beforehand because the fixture has already added staff and a physician, while patients
  // and invitations start at zero.
  const int users = Count("select count(*) from users");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = Manage("insert", c.params);
    // Invalid input is still a handled command: the page comes back with an alert instead of a
    // redirect.
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_TRUE(r.redirect.empty());
    EXPECT_NE(r.text.find("alert alert-danger"), std::string::npos);
    EXPECT_NE(r.text.find(c.message), std::string::npos)
        << r.text.substr(r.text.find("<div class=\"content\">"), 600);
    // The message repeats the input, so the tag has to be escaped there and wherever else the page
    // shows the value.
    EXPECT_EQ(r.text.find("<b>"), std::string::npos);
    // Checked inside the loop, so a stray row is reported under the case that wrote it.
    EXPECT_EQ(Count("select count(*) from patients"), 0);
    EXPECT_EQ(Count("select count(*) from users"), users);
    EXPECT_EQ(Count("select count(*) from patientinvitation"), 0);
  }
}

// One save has to fill four tables that belong together: the patient, its identifier pair, the
// portal user and the invitation that links them.
TEST_F(PatientPortalTest, NewInvitationWritesPatientUserAndInvitation) {
  const std::string id = Invite();
  const std::string patient = PatientOf(id);
  const std::string user = UserOf(id);
  EXPECT_EQ(StatusOf(id), "Created");
  EXPECT_EQ(Value("select passwordchanged from patientinvitation where id = '" + id + "'"), "f");
  EXPECT_EQ(Value("select physicianid from patientinvitation where id = '" + id + "'"), physician_);
  EXPECT_EQ(Value("select dcm100010 from patients where id = '" + patient + "'"), "Abc^Def");
  // The form sent "f", so the value is turned to upper case on the way into the row.
  EXPECT_EQ(Value("select dcm100040 from patients where id = '" + patient + "'"), "F");
  // The cast reduces the column to its date, so the comparison does not depend on a time part.
  EXPECT_EQ(Value("select cast(dcm100030 as date) from patients where id = '" + patient + "'"), "1970-03-04");
  // A patient created by an invitation gets one identifier of 16 characters, issued under the AE
  // title set in the fixture.
  EXPECT_EQ(Count("select count(*) from patientidmap where serverpatid = '" + patient +
                  "' and dicomhl7issuer = 'PORTALAE' and char_length(dicomhl7patientid) = 16"),
            1);
  // The portal user can log in once it has credentials: status 1.
  EXPECT_EQ(Value("select usertype from users where id = '" + user + "'"), "Patient");
  EXPECT_EQ(Value("select status from users where id = '" + user + "'"), "1");
  EXPECT_EQ(Value("select realname from users where id = '" + user + "'"), "Abc^Def");
  EXPECT_EQ(Value("select email from users where id = '" + user + "'"), "abc@example.org");

  // Both texts come from the address, as after a redirect, so they have to be shown escaped: the
  // message in the info box and the error in the danger box.
  const TResult list = Manage("patlist", {"message=<i>done</i>", "error=bad & worse"});
  EXPECT_NE(list.text.find("Created"), std::string::npos);
  EXPECT_NE(list.text.find("abc@example.org"), std::string::npos);
  EXPECT_NE(list.text.find("alert alert-info\">&lt;i&gt;done&lt;/i&gt;"), std::string::npos) << list.text;
  EXPECT_NE(list.text.find("alert alert-danger\">bad &amp; worse"), std::string::npos);
  EXPECT_NE(list.text.find("/patientmanage/email?id=" + id), std::string::npos);

  const TResult edit = Manage("details", {"id=" + id});
  // The form is filled from the stored rows: the sex is preselected as the "F" that was saved, and
  // the birth date is back in the format in which it was typed.
  EXPECT_NE(edit.text.find("value=\"F\" selected=\"selected\""), std::string::npos) << edit.text;
  EXPECT_NE(edit.text.find("value=\"" + physician_ + "\" selected=\"selected\""), std::string::npos);
  EXPECT_NE(edit.text.find("03/04/1970"), std::string::npos);
  // An ID that names no invitation gives an empty page, not an empty form that could be saved as a
  // new one.
  EXPECT_TRUE(Manage("edit", {"id=NOPE"}).text.empty());
}

// The rows an invitation binds are the stored ones: forged hidden IDs
// change nothing, and editing keeps the portal user's login name.
TEST_F(PatientPortalTest, SaveIgnoresPostedRowIDsAndKeepsTheLoginName) {
  const std::string admin = dbitest::AddParty(archive_.Database(), "admin", "admin-pw", {"admin_isadmin"});
  // Joins four columns into one text, so a single comparison at the end shows whether any of them
  // was touched.
  const std::string adminBefore = Value(
      "select realname || '|' || email || '|' || loginname || '|' || passwd "
      "from users where id = '" +
      admin + "'");
  {
    SCOPED_TRACE("a new invitation with a forged user ID");
    std::vector<std::string> params = Form("new@example.org");
    params.push_back("userid=" + admin);
    const TResult r = Manage("insert", params);
    EXPECT_EQ(QueryValue(r.redirect, "id").size(), 40u) << r.text;
    EXPECT_NE(UserOf(QueryValue(r.redirect, "id")), admin);
  }
  const std::string id = Invite();
  const TCredentials first = ShowEmail(id);
  // The invitation saved above has the same patient name but its e-mail page was never shown, so
  // the plain login name is still free.
  ASSERT_EQ(first.login, "AbcDef");
  {
    SCOPED_TRACE("an existing invitation with forged IDs");
    const std::string other = dbitest::AddParty(archive_.Database(), "doc2", "pw", {}, "Physician");
    std::vector<std::string> params = Form("changed@example.org");
    // The id makes this an update of the existing invitation. The physician is a real field of the
    // form and changes, while userid and serverpatid are posted to show that they are ignored.
    params.insert(params.end(), {"id=" + id, "userid=" + admin, "serverpatid=NOPE", "physician=" + other});
    const TResult r = Manage("insert", params);
    EXPECT_EQ(QueryValue(r.redirect, "message"), "Updated patient") << r.text;
    EXPECT_EQ(Value("select physicianid from patientinvitation where id = '" + id + "'"), other);
    // The mail address went to the user that the stored invitation names, not to the one named in
    // the post.
    EXPECT_EQ(Value("select email from users where id = '" + UserOf(id) + "'"), "changed@example.org");
    EXPECT_EQ(Value("select loginname from users where id = '" + UserOf(id) + "'"), "AbcDef");
    std::string userId;
    // Editing does not renew the credentials, so the password from the first e-mail still opens
    // the account.
    EXPECT_TRUE(archive_.DB().CheckLogin("AbcDef", first.password, userId, datNone));
  }
  EXPECT_EQ(
      Value("select realname || '|' || email || '|' || loginname || '|' || passwd from users where id = '" +
            admin + "'"),
      adminBefore);
  {
    SCOPED_TRACE("an invitation ID that names no row");
    std::vector<std::string> params = Form();
    // An unknown ID has to end in an error. Quietly saving a new invitation instead would hide the
    // lost row.
    params.push_back("id=NOPE");
    const TResult r = Manage("insert", params);
    EXPECT_NE(r.text.find("Unable to update data in database."), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Credentials

TEST_F(PatientPortalTest, LoginNamesCountUpAndOnlyTheLastPasswordWorks) {
  // Three invitations of the same name compete for one login name. The first takes AbcDef, and the
  // next ones append a number that starts at 0.
  const std::string a = Invite();
  const std::string b = Invite();
  const std::string c = Invite();
  const TCredentials first = ShowEmail(a);
  EXPECT_EQ(first.login, "AbcDef");
  EXPECT_EQ(first.password.size(), 8u);
  EXPECT_EQ(ShowEmail(b).login, "AbcDef0");
  EXPECT_EQ(ShowEmail(c).login, "AbcDef1");
  // The user's own name counts as taken: showing the page again moves on.
  const TCredentials again = ShowEmail(a);
  EXPECT_EQ(again.login, "AbcDef2");
  EXPECT_NE(again.password, first.password);
  std::string userId;
  // Tried with the new login name, so the refusal is due to the old password and not to the name
  // that has changed as well.
  EXPECT_FALSE(archive_.DB().CheckLogin("AbcDef2", first.password, userId, datNone));
  EXPECT_TRUE(archive_.DB().CheckLogin("AbcDef2", again.password, userId, datNone));
  EXPECT_EQ(userId, UserOf(a));
  EXPECT_TRUE(Manage("email", {"id=NOPE"}).text.empty());
}

// Eight pages look for a free login name at the same time, and since all patients have the same
// name they all start from AbcDef. Choosing and storing a name has to work as one step, or two
// users could end up with the same one.
TEST_F(PatientPortalTest, EmailPagesShownAtOnceGetDifferentNames) {
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Invite());
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([this, id] {
      // Manage would hand the shared staff_ to eight pages at once, so each thread works on its
      // own copy of the session and its own page. The database and the storage stay shared, which
      // is the point of the test.
      TSessionInfo session = staff_;
      TRequestParams params;
      params.Add("id=" + id);
      params.Add("token=" + SessionConfirmToken(session.SessionID));
      TPatientManageHTMLObject page(nullptr);
      (void)Run(page, session, "email", params);
    });
  }
  // The counts below need the finished work of all threads, and destroying a thread that was not
  // joined would end the process.
  for (std::thread& t : threads) t.join();
  // Eight different names show that no two users share one. The second count shows that all eight
  // were built from the patient's name.
  EXPECT_EQ(Count("select count(distinct loginname) from users where usertype = 'Patient'"), 8);
  EXPECT_EQ(
      Count("select count(*) from users where usertype = 'Patient' and loginname starting with 'AbcDef'"), 8);
}

// ---------------------------------------------------------------------------
// Sending

TEST(SmtpServerSetting, SplitsHostAndPort) {
  // The port falls back to the second argument when there is no colon or nothing but blanks behind
  // it. Blanks around both parts are dropped: " mail.example.org : 2525 " gives "mail.example.org"
  // and "2525".
  struct TCase {
    const char* setting;
    const char* host;
    const char* port;
  };
  const TCase cases[] = {
      {"mail.example.org", "mail.example.org", "25"},
      {" mail.example.org : 2525 ", "mail.example.org", "2525"},
      {"mail.example.org:", "mail.example.org", "25"},
      {"mail.example.org:  ", "mail.example.org", "25"},
      {"127.0.0.1:587", "127.0.0.1", "587"},
      {"", "", "25"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.setting);
    const TSmtpServerAddress address = SplitSmtpServer(c.setting, "25");
    EXPECT_EQ(address.Host, c.host);
    EXPECT_EQ(address.Port, c.port);
  }
}

TEST_F(PatientPortalTest, SendDeliversTheComposedMailAndMarksTheInvitation) {
  TSmtpSink sink;
  // The sink has to exist before the setting is made, since its port is part of the server's
  // address.
  Settings().SetSMTPServer("127.0.0.1:" + std::to_string(sink.Port()));
  const std::string id = Invite();
  const TResult form = Manage("email", {"id=" + id});
  // The sender's angle brackets have to be escaped inside the attribute, or the field's value
  // would be broken HTML.
  EXPECT_NE(form.text.find("value=\"Imaging &lt;server@example.org&gt;\""), std::string::npos) << form.text;
  EXPECT_NE(form.text.find("value=\"" + std::string(kSubject) + "\""), std::string::npos);
  // Shows the page a second time, so the credentials in `form` are already replaced. The message
  // takes the newer pair.
  const TCredentials credentials = ShowEmail(id);
  const std::string message = "login=" + credentials.login + ";password=" + credentials.password + ";";
  const TResult r = Manage("sendemail", {"id=" + id, std::string("from=") + kMailFrom,
                                         "to=Abc Def <abc@example.org>, other@example.org",
                                         std::string("subject=") + kSubject, "message=" + message});
  EXPECT_EQ(QueryValue(r.redirect, "message"), "Successfully send email.") << r.redirect;
  EXPECT_EQ(QueryValue(r.redirect, "error"), "");
  // The mail may reach the sink's list a little after the command has returned. The test stops if
  // none comes within ten seconds, as there would be nothing to read below.
  ASSERT_TRUE(sink.WaitForMails(1, std::chrono::seconds(10)));
  const testsupport::TSmtpMail mail = sink.Mails().at(0);
  EXPECT_EQ(mail.mailFrom, "server@example.org");
  // The recipient field is split at the comma, and the display name "Abc Def" is not part of the
  // envelope address.
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"abc@example.org", "other@example.org"}));
  // The marker of an encoded header word in UTF-8 and Base64, needed for the umlaut in the
  // subject.
  EXPECT_NE(mail.data.find("Subject: =?UTF-8?B?"), std::string::npos) << mail.data;
  // Quoted-printable writes "=" as "=3D", so "login=" would not be found in the raw mail. The body
  // is decoded before the search.
  EXPECT_NE(testsupport::DecodeQuotedPrintable(mail.data).find(message), std::string::npos);
  EXPECT_EQ(StatusOf(id), "Invited");
}

// Saving an invitation, showing its e-mail (which renews the portal
// credentials) and sending it change rows or reach the patient: each needs
// the session's confirmation token, which the page's own form or link
// carries. Without it, or with another session's, the answer is 403 and
// nothing changes.
TEST_F(PatientPortalTest, ChangingCommandsNeedTheTokenOfTheirOwnLinkOrForm) {
  TSmtpSink sink;
  Settings().SetSMTPServer("127.0.0.1:" + std::to_string(sink.Port()));
  const std::string id = Invite();
  (void)ShowEmail(id);
  const std::string user = UserOf(id);
  using TLines = std::vector<std::string>;
  // The source command shows the page whose link or form carries the token, and the command is the
  // one that needs it. The probe turns the state that the command changes into text: equal before
  // and after a refusal, different after a success.
  struct TCase {
    const char* name;
    std::string sourceCommand;
    TLines sourceParams;
    std::string command;
    TLines params;
    std::function<std::string()> probe;
  };
  TLines invitation = Form("new@example.org");
  invitation.push_back("physician=" + physician_);
  // The probes capture by reference and read the current state at each call. For the sending it
  // goes from "Created/0" to "Invited/1", which covers the status and the number of mails in one
  // comparison.
  const TCase cases[] = {
      {"save an invitation",
       "add",
       {},
       "insert",
       invitation,
       [&] { return Value("select count(*) from patientinvitation"); }},
      {"compose the e-mail",
       "patlist",
       {},
       "email",
       {"id=" + id},
       [&] { return Value("select passwd from users where id = '" + user + "'"); }},
      {"send the e-mail",
       "email",
       {"id=" + id},
       "sendemail",
       {"id=" + id, std::string("from=") + kMailFrom, "to=abc@example.org",
        std::string("subject=") + kSubject, "message=text"},
       [&] { return StatusOf(id) + "/" + std::to_string(sink.Mails().size()); }},
  };
  // Made the same way as a real token but from another session's ID, so it is refused for
  // belonging elsewhere and not for its form.
  const std::string foreign = SessionConfirmToken(std::string(40, 'C'));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.probe();
    for (const std::string& token : {std::string(), foreign}) {
      TLines params = c.params;
      params.push_back("token=" + token);
      TRequestParams requestParams;
      for (const std::string& p : params) requestParams.Add(p);
      // Built here instead of through Manage, because the status is read from the page's answer
      // and is not part of TResult.
      TPatientManageHTMLObject page(nullptr);
      const TResult refused = Run(page, staff_, c.command, requestParams);
      EXPECT_EQ(page.Answer().Status, htForbidden);
      EXPECT_NE(refused.text.find("The confirmation is missing or has expired."), std::string::npos)
          << refused.text;
      EXPECT_EQ(c.probe(), before);
    }
    std::smatch match;
    // Fetched after the refusals. For the sending case this page itself renews the password, which
    // does not disturb the comparison because that probe looks at the status and the mails.
    const std::string shown = Manage(c.sourceCommand, c.sourceParams).text;
    // Accepts the token in both forms, as "token=..." in a link and as the value of a hidden
    // field. The hexadecimal digits are the group that is posted back.
    ASSERT_TRUE(
        std::regex_search(shown, match, std::regex("token(?:=|\" type=\"hidden\" value=\")([0-9A-F]+)")))
        << shown;
    TLines params = c.params;
    params.push_back("token=" + match[1].str());
    const TResult done = Manage(c.command, params);
    EXPECT_EQ(done.code, 1) << done.error;
    if (c.command == "sendemail") {
      // Without the wait the probe could count the mails before this one has arrived.
      ASSERT_TRUE(sink.WaitForMails(1, std::chrono::seconds(10)));
    }
    EXPECT_NE(c.probe(), before) << done.text << done.redirect;
  }
}

// Each refusal has to come before a connection is opened, while the invitation stays as it was.
TEST_F(PatientPortalTest, SendRefusesForgedSenderAndHeaderBreaks) {
  TSmtpSink sink;
  Settings().SetSMTPServer("127.0.0.1:" + std::to_string(sink.Port()));
  const std::string id = Invite();
  struct TCase {
    const char* name;
    std::string from, to, subject;
  };
  // A line break inside a header value would start a new header line, here a Bcc that adds a
  // recipient. In the last case nothing but a comma and blanks is left, which holds no address.
  const TCase cases[] = {
      {"another sender", "boss@example.org", "abc@example.org", "Hi"},
      {"CR in the subject", kMailFrom, "abc@example.org", "Hi\rBcc: x@example.org"},
      {"LF in the recipient", kMailFrom, "abc@example.org\nBcc: x@example.org", "Hi"},
      {"no recipient", kMailFrom, " , ", "Hi"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = Manage(
        "sendemail", {"id=" + id, "from=" + c.from, "to=" + c.to, "subject=" + c.subject, "message=text"});
    EXPECT_EQ(QueryValue(r.redirect, "message"), "");
    EXPECT_EQ(QueryValue(r.redirect, "error").rfind("Failed to send email.", 0), 0u) << r.redirect;
    EXPECT_EQ(StatusOf(id), "Created");
  }
  // Counted after all four cases, so not one of them got as far as the server.
  EXPECT_EQ(sink.ConnectionCount(), 0u);
}

TEST_F(PatientPortalTest, RefusedSmtpLoginIsReportedEncodedAndKeepsTheStatus) {
  // The sink accepts one pair of name and password, and the settings below deliver a wrong
  // password to it.
  TSmtpSink sink(testsupport::LoginSink("mailer", "right"));
  Settings().SetSMTPServer("127.0.0.1:" + std::to_string(sink.Port()));
  Settings().SetSMTPUsername("mailer");
  Settings().SetSMTPPassword("wrong");
  const std::string id = Invite();
  const TResult r = Manage("sendemail", {"id=" + id, std::string("from=") + kMailFrom, "to=abc@example.org",
                                         "subject=Hi", "message=text"});
  const std::string error = QueryValue(r.redirect, "error");
  EXPECT_EQ(error.rfind("Failed to send email. SMTP Message: ", 0), 0u) << r.redirect;
  // The text compared with is the message without a reason from the server, so a longer one proves
  // that a reason was filled in.
  EXPECT_GT(error.size(), std::string("Failed to send email. SMTP Message: .").size());
  // The server's reply contains text that is free in form, so the redirect has to carry it
  // encoded. A blank would show that it was pasted in raw.
  EXPECT_EQ(r.redirect.find(' '), std::string::npos) << r.redirect;
  EXPECT_EQ(StatusOf(id), "Created");
  EXPECT_TRUE(sink.Mails().empty());
}

// ---------------------------------------------------------------------------
// Portal and upload

TEST(UploadPatientID, IsNameBirthDateAndTime) {
  // Years in std::tm count from 1900 and months from 0, so 70 and 2 stand for March 1970, and 126
  // and 11 for December 2026.
  std::tm birth{};
  birth.tm_year = 70;
  birth.tm_mon = 2;
  birth.tm_mday = 4;
  std::tm now{};
  now.tm_year = 126;
  now.tm_mon = 11;
  now.tm_mday = 14;
  now.tm_hour = 9;
  now.tm_min = 5;
  now.tm_sec = 7;
  struct TCase {
    const char* name;
    std::string patientName;
    bool withBirth;
    std::string expected;
  };
  // The ID is the name, then the birth date as day, month and year, then the moment as date, time
  // and three digits: 04031970 is followed by 14122026, 090507 and 042. The name is cut to 20
  // characters, not bytes: 19 letters and the two-byte character fit, and the "x" after them is
  // dropped.
  const TCase cases[] = {
      {"short name", "Abc^Def", true,
       "Abc^Def"
       "04031970"
       "14122026090507042"},
      {"no birth date", "Abc^Def", false,
       "Abc^Def"
       "00000000"
       "14122026090507042"},
      {"long name cut to 20", std::string(30, 'N'), true,
       std::string(20, 'N') + "04031970"
                              "14122026090507042"},
      {"UTF-8 not split",
       std::string(19, 'N') + "\xC3\xBC"
                              "x",
       true,
       std::string(19, 'N') + "\xC3\xBC"
                              "04031970"
                              "14122026090507042"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A null birth date gives eight zeros, so the parts behind it keep their places. The 42 is
    // padded to 042.
    EXPECT_EQ(UploadPatientIDText(c.patientName, c.withBirth ? &birth : nullptr, now, 42), c.expected);
  }
}

// Adds an invited patient with a portal session to the base fixture, whose constructor has already
// set up the database, the templates and the staff user.
class PatientUploadTest : public PatientPortalTest {
 protected:
  void SetUp() override {
    invitation_ = Invite();
    // The session belongs to the user that the invitation created, so Invite has to come first.
    portal_ = PortalSession(UserOf(invitation_));
    files_ = scratch_.Path() + "files/";
    fs::create_directories(files_);
  }

  // Sends the files as the browser's multi-file form would. Each pair holds the name that the
  // browser reports and the path from which the test takes the bytes, so the two can differ.
  TResult Upload(const std::vector<std::pair<std::string, std::string>>& parts) {
    TRequestParams params;
    for (const auto& [fileName, path] : parts) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Name = "files[]";
      item->FileName = fileName;
      item->Data = std::make_unique<THugeStream>();
      TFileStream file(path, TFileMode::OpenRead);
      std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
      // Shortens the buffer to what was actually read, so no padding zeros are sent along.
      bytes.resize(file.Read(bytes.data(), bytes.size()));
      item->Data->Write(bytes.data(), bytes.size());
      // Writing leaves the position at the end, so the stream is turned back to be read from its
      // start.
      item->Data->SetPosition(0);
      params.AddItem(std::move(item));
    }
    // The upload form carries the session's token.
    params.Add("token=" + SessionConfirmToken(portal_.SessionID));
    TPatientUploadHtmlObject page(nullptr);
    return Run(page, portal_, "upload", params);
  }

  // Sends the file as the request's body instead of a form part. There is no file name in this
  // case, so the answer shows an empty one. The header and the body are locals that the page
  // points to until Run returns.
  TResult UploadRaw(const std::string& path) {
    TRequestParams params;
    params.Add("token=" + SessionConfirmToken(portal_.SessionID));
    TRequestHeader header;
    header.ContentType = "application/dicom";
    THugeStream body;
    TFileStream file(path, TFileMode::OpenRead);
    std::string bytes(static_cast<std::size_t>(file.GetSize()), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    body.Write(bytes.data(), bytes.size());
    TPatientUploadHtmlObject page(nullptr);
    page.OwnRequest().Header = &header;
    page.OwnRequest().Body = &body;
    return Run(page, portal_, "upload", params);
  }

  // The empty command asks for the portal's start page. It is called without a token, as it merely
  // shows data.
  TResult Portal(TSessionInfo& session) {
    TRequestParams params;
    TPatientAccessHTMLObject page(nullptr);
    return Run(page, session, "", params);
  }

  std::string invitation_;
  // Upload and UploadRaw act as this session. A test that wants another user puts that session
  // here and restores the old one afterwards.
  TSessionInfo portal_;
  std::string files_;
};

TEST_F(PatientUploadTest, UploadFilesPartsUnderTheInvitedPatient) {
  // The objects carry the identity of another patient on purpose. The upload has to file them by
  // the invitation and not by what the files say.
  servicestest::WriteObjects(files_, {Obj("1.2.3.1", "1.2.3", "1.2.3.9", "OTHER1", "ROE^JANE", "MR"),
                                      Obj("1.2.3.2", "1.2.3", "1.2.3.9", "OTHER1", "ROE^JANE", "MR")});
  // Sent between two good files, so the test shows that a part that fails does not stop the one
  // after it.
  testsupport::WriteFile(files_ + "bad.txt", "not a DICOM file");
  const std::string patient = PatientOf(invitation_);
  const TResult r = Upload({{"a.dcm", files_ + "1.2.3.1.dcm"},
                            {"bad.txt", files_ + "bad.txt"},
                            {"b.dcm", files_ + "1.2.3.2.dcm"}});
  EXPECT_EQ(r.code, 1) << r.error;
  // The answer lists the parts in the order sent, and the error stands with the part that caused
  // it.
  EXPECT_EQ(r.text.rfind("{\"files\":[{\"name\":\"a.dcm\"},{\"name\":\"bad.txt\",\"error\":", 0), 0u)
      << r.text;
  EXPECT_NE(r.text.find("},{\"name\":\"b.dcm\"}]}"), std::string::npos) << r.text;
  // Goes from the objects over series and study up to the patient, so it counts what is really
  // filed under the invited one.
  EXPECT_EQ(Count("select count(*) from dicominstan i join dicomseries se on i.dcm20000e = se.dcm20000e join "
                  "study st on se.dcm20000d = st.dcm20000d where st.serverpatid = '" +
                  patient + "'"),
            2);
  EXPECT_EQ(Count("select count(*) from patients"), 1);  // no patient of the uploaded identity
  EXPECT_EQ(StatusOf(invitation_), "UploadedData");
  {
    SCOPED_TRACE("the invitation's physician is written into the objects");
    TRequestParams params;
    TPatientUploadHtmlObject page(nullptr);
    (void)Run(page, portal_, "none", params);
    // The call with the command "none" above serves to give the page its request and session. The
    // method is then tried on an empty dataset, so the name found in it can come from the
    // invitation alone.
    TDicomDataset dataset;
    page.ApplyInvitationPhysician(dataset);
    EXPECT_EQ(FirstValue(dataset, tags::NameOfPhysiciansReadingStudy), "Who^Doctor");
  }

  {
    SCOPED_TRACE("a raw body with another patient's ID is filed under the invited patient");
    servicestest::WriteObjects(files_, {Obj("1.2.4.1", "1.2.4", "1.2.4.9", "OTHER2", "SMITH^ANN", "CT")});
    // Sets the status back, since it already reads "UploadedData" and a second change to it could
    // not be seen.
    Exec("update patientinvitation set status = 'Invited' where id = '" + invitation_ + "'");
    const TResult raw = UploadRaw(files_ + "1.2.4.1.dcm");
    EXPECT_EQ(raw.text, "{\"files\":[{\"name\":\"\"}]}");
    EXPECT_EQ(Value("select serverpatid from study where dcm20000d = '1.2.4'"), patient);
    EXPECT_EQ(StatusOf(invitation_), "UploadedData");
    EXPECT_NE(UploadRaw(files_ + "1.2.4.1.dcm").text.find("\"error\""), std::string::npos);  // duplicate
  }
  {
    SCOPED_TRACE("the portal shows the invited patient's studies only");
    // Stored past the portal, so the archive holds a study that this user must not get to see.
    archive_.Store({Obj("9.9.9.1", "9.9.9", "9.9.9.1", "PIDX", "OTHER^PAT")});
    const TResult page = Portal(portal_);
    EXPECT_NE(page.text.find("Welcome"), std::string::npos);
    EXPECT_NE(page.text.find("class=\"level0\""), std::string::npos) << page.text;
    EXPECT_EQ(std::count(page.text.begin(), page.text.end(), '\n') > 0, true);
    const std::regex studies("class=\"level1\"");
    // The distance between the two iterators is the number of matches. Two studies were filed,
    // 1.2.3 and 1.2.4, while the unreadable part and the repeated upload added none.
    EXPECT_EQ(std::distance(std::sregex_iterator(page.text.begin(), page.text.end(), studies),
                            std::sregex_iterator()),
              2);
    EXPECT_EQ(page.text.find("OTHER^PAT"), std::string::npos);
    EXPECT_EQ(page.text.find("PIDX"), std::string::npos);
  }
  {
    SCOPED_TRACE("a portal user without invitation sees none");
    // The user is of the right type and can open the portal, but no invitation links the account
    // to a patient.
    TSessionInfo stranger = PortalSession(dbitest::AddParty(archive_.Database(), "p2", "pw", {}, "Patient"));
    const TResult page = Portal(stranger);
    EXPECT_NE(page.text.find("Welcome"), std::string::npos);
    EXPECT_EQ(page.text.find("class=\"level0\""), std::string::npos) << page.text;
    servicestest::WriteObjects(files_, {Obj("1.2.5.1", "1.2.5", "1.2.5.9", "OTHER3", "X^Y", "CT")});
    TSessionInfo saved = portal_;
    portal_ = stranger;
    // Without an invitation there is no patient to file under, so the part is answered with an
    // error and the study is not stored.
    EXPECT_NE(Upload({{"c.dcm", files_ + "1.2.5.1.dcm"}}).text.find("\"error\""), std::string::npos);
    portal_ = saved;
    EXPECT_EQ(Count("select count(*) from study where dcm20000d = '1.2.5'"), 0);
  }
}

// The first upload for a patient without identifier pair makes one from
// name and birth date, and later uploads reuse it.
TEST_F(PatientUploadTest, FirstUploadMakesTheIdentifierPair) {
  const std::string patient = PatientOf(invitation_);
  // Saving the invitation has already made an identifier pair, so it is removed to reach the state
  // that this test is about.
  Exec("delete from patientidmap where serverpatid = '" + patient + "'");
  servicestest::WriteObjects(files_, {Obj("1.2.6.1", "1.2.6", "1.2.6.9", "OTHER4", "ROE^JANE"),
                                      Obj("1.2.6.2", "1.2.6", "1.2.6.9", "OTHER4", "ROE^JANE")});
  (void)Upload({{"a.dcm", files_ + "1.2.6.1.dcm"}});
  (void)Upload({{"b.dcm", files_ + "1.2.6.2.dcm"}});
  // A second upload that made its own pair would leave two rows here.
  EXPECT_EQ(Count("select count(*) from patientidmap where serverpatid = '" + patient + "'"), 1);
  const std::string id =
      Value("select dicomhl7patientid from patientidmap where serverpatid = '" + patient + "'");
  EXPECT_EQ(id.rfind("Abc^Def04031970", 0), 0u) << id;
  // The 17 characters behind the birth date are eight for the date, six for the time and three
  // more digits. They depend on the moment of the upload, so the length is checked and not the
  // value.
  EXPECT_EQ(id.size(), std::string("Abc^Def04031970").size() + 17);
  EXPECT_EQ(Value("select dicomhl7issuer from patientidmap where serverpatid = '" + patient + "'"),
            "PORTALAE");
  // Both objects arrived in the same series, so reusing the pair did not turn the second upload
  // away.
  EXPECT_EQ(Count("select count(*) from dicominstan where dcm20000e = '1.2.6.9'"), 2);
}

}  // namespace
