// The send, burn and download job pages of the PACS page on a real
// database and file store: receiver lists, the views of each job state,
// the start and cancel commands, the rights and the sharing of one job per
// session.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/AccessLog.h"
#include "host/MaintenanceThread.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/jobs/DownloadZipped.h"
#include "web/jobs/WebSendJobs.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsJobPages.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

// The UIDs nest: a series UID is its study UID plus one part, and the fixture builds an object UID
// as series UID plus "." plus number, so the second object of series A ends in 8.1.1.2. Tests rely
// on series A lying in study 1 and series C in study 2.
constexpr const char* kStudy1 = "1.2.826.0.1.3680043.9.8.1";
constexpr const char* kStudy2 = "1.2.826.0.1.3680043.9.8.2";
constexpr const char* kSeriesA = "1.2.826.0.1.3680043.9.8.1.1";
constexpr const char* kSeriesC = "1.2.826.0.1.3680043.9.8.2.1";
// Both the job names and the confirmation token derive from this ID: the send job of this session
// is registered as "send" followed by these characters.
constexpr const char* kSession = "00000000000000000000000000000000000000AB";

// A copy of what the page answered, readable after the page and its headers are gone. In these
// tests code is 1 for a command that answered, even with a refusal page, 2 for a command that was
// not found and 3 for an exception. Kind is 0 for a text page, 1 for a stream and 2 for a
// redirect.
struct TResult {
  int code = 0;
  std::string text;
  std::string redirect;
  std::string error;
  std::string contentType;
  int kind = 0;
  std::shared_ptr<TStream> stream;
  std::string disposition;
  THttpStatus status = htOK;
};

/// The PACS page of a user over a stored archive: patient DOE (study 1,
/// series A of two objects) and patient ROE (study 2, series C of one).
class PacsJobPagesTest : public ::testing::Test {
 protected:
  // One thread manager serves the whole suite, so a job left by one test would still hold its name
  // in the next. The fixture's destructor therefore clears the jobs after each test.
  static void SetUpTestSuite() { CreateMaintenanceThreadManager(); }
  static void TearDownTestSuite() { DestroyMaintenanceThreadManager(); }

  // The access log has to exist before it is given the database. The rights are assigned last,
  // replacing whatever loading the settings left there, so a test starts from exactly these three.
  PacsJobPagesTest() {
    CreateGlobalAccessLog();
    std::vector<TObject> objects;
    auto add = [&](const char* study, const char* series, int n, const char* pid, const char* name) {
      TObject o;
      o.sop = std::string(series) + "." + std::to_string(n);
      o.study = study;
      o.series = series;
      o.patientId = pid;
      o.patientName = name;
      o.instanceNumber = n;
      objects.push_back(o);
    };
    add(kStudy1, kSeriesA, 1, "PID1", "DOE^JOHN");
    add(kStudy1, kSeriesA, 2, "PID1", "DOE^JOHN");
    add(kStudy2, kSeriesC, 1, "PID2", "ROE^RICHARD");
    archive_.Store(objects);
    GlobalAccessLog().SetDBInterface(&archive_.DB());
    session_.UserID = "0000000000000000000000000000000000000077";
    session_.SessionID = kSession;
    session_.IPAddress = "127.0.0.9";
    LoadUserSettings(archive_.DB(), session_);
    session_.Rights = {"web_access", "pacs_fullread", "web_forward"};
  }

  ~PacsJobPagesTest() override {
    // Jobs of this test end before the database goes.
    for (const char* word : {"send", "burn", "download"}) {
      // "other" is the session ID that tests use for a second session, so its jobs are swept as
      // well.
      for (const std::string& sid : {std::string(kSession), std::string("other")}) {
        if (auto job = MaintenanceThreadManager().FindByName(word + sid)) {
          // Cancel comes before the wait: a job still collecting items would otherwise hold up
          // WaitFor until it ended by itself. Download jobs share this base class, so the cast
          // reaches them too.
          if (auto send = std::dynamic_pointer_cast<TBasicSendDicomThread>(job)) send->Cancel();
          if (job->Started()) {
            job->WaitFor();
          } else {
            // A planted job was never started, so there is no run to wait for. It is taken out by
            // hand, which frees its name for the next test's AddIfAbsent.
            MaintenanceThreadManager().Remove(*job);
          }
        }
      }
    }
    // The log lets go of the database here because archive_ is a member and is destroyed only
    // after this body has run.
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  // A node row; answers its ID.
  std::string AddNode(const std::string& login, const std::string& realName, const std::string& userType,
                      int status, const std::string& port = "104") {
    // The login doubles as the AE title, so a node without a real name appears in the pages under
    // its login.
    TUserDetails node;
    node.LoginName = login;
    node.Password = "node-secret";
    node.RealName = realName;
    node.AETitle = login;
    node.IPAddress = "127.0.0.1";
    node.IPPort = port;
    node.UserType = userType;
    node.Status = status;
    EXPECT_TRUE(archive_.DB().AddUser(node, {}, {}));
    // The ID is read back by login, which goes into the SQL text as it stands. Each login must
    // therefore be unique within a test and contain no quote.
    return archive_.Database().QueryValue("select id from users where loginname = '" + login + "'");
  }

  // Runs a command as the session's own pages ask it: with the session's
  // confirmation token unless `withToken` is false.
  TResult Run(const std::string& command, const std::vector<std::string>& params = {},
              TSessionInfo* session = nullptr, bool withToken = true) {
    // Each entry is a whole "name=value" string. An "&" inside one does not split it, which lets a
    // test pass a back URL such as a=b&c=<d> in one piece.
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    // The token is made from the session that runs the command, so a call for a second session
    // carries that session's own token and a refusal there has another cause.
    if (withToken)
      requestParams.Add("token=" + SessionConfirmToken((session ? session : &session_)->SessionID));
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    // Each call gets a new page, as separate requests would. What one command leaves for the next
    // must lie outside the page, such as in the job manager or the database.
    TPacsHtmlObject page(nullptr);
    page.OwnRequest().DB = &archive_.DB();
    page.OwnRequest().StorageControler = &archive_.Storage();
    page.SetSession(session ? session : &session_);
    page.OwnRequest().Params = &requestParams;
    page.OwnRequest().Method = "POST";
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.SetTargetObject(&page);
    page.Command = command;
    TResult result;
    result.code = page.CallFunctionAndSetResultType(command);
    result.text = page.Answer().Text;
    // The URL is taken over only for a redirect answer, so an empty redirect in the result means
    // that the page answered in another way.
    result.redirect = page.Answer().Kind == 2 ? page.Answer().RedirectURL : std::string();
    result.error = page.Answer().ErrorMessage;
    result.contentType = page.Answer().ContentType;
    result.kind = page.Answer().Kind;
    result.stream = page.Answer().Stream;
    result.disposition = responseHeader.ContentDisposition.GetHeaderLine();
    result.status = page.Answer().Status;
    return result;
  }

  // The message of a result redirect.
  static std::string Message(const TResult& r) {
    // The marker is nine characters long, so at + 9 is the first character of the text. Everything
    // up to the end of the URL counts as the message, which therefore has to be the last
    // parameter. A redirect without one gives "<no message>", so a failed comparison stays
    // readable.
    const std::size_t at = r.redirect.find("&message=");
    return at == std::string::npos ? "<no message>" : PercentDecode(r.redirect.substr(at + 9));
  }

  // Looks only under kSession. The result is null when no job has that name and also when the job
  // found is of another type. A returned pointer keeps the job object alive even after it has left
  // the manager.
  std::shared_ptr<TBasicSendDicomThread> Job(const std::string& word) {
    return std::dynamic_pointer_cast<TBasicSendDicomThread>(
        MaintenanceThreadManager().FindByName(word + std::string(kSession)));
  }

  // A registered send job that is never started, so that the test sets
  // its state.
  std::shared_ptr<TSendDicomThread> PlantSendJob(const std::string& word) {
    // The same class serves for "send" and "burn"; the word in the name is what tells the two
    // apart. The add fails if a job of that name is still registered, so a test that plants one
    // per pass must remove it before the next.
    auto job = std::make_shared<TSendDicomThread>(word + std::string(kSession));
    EXPECT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
    return job;
  }

  // Since the thread never runs, the options, progress and archive name set on this job stay as
  // they are until the test reads them, and no real packing interferes.
  std::shared_ptr<TDownloadZippedThread> PlantDownloadJob() {
    auto job = std::make_shared<TDownloadZippedThread>("download" + std::string(kSession));
    EXPECT_TRUE(MaintenanceThreadManager().AddIfAbsent(job));
    return job;
  }

  static std::string Token() { return SessionConfirmToken(kSession); }

  servicestest::TStoredArchive archive_;
  TSessionInfo session_;
};

// The search moves on by one character after a hit, so overlapping hits count separately: "aa"
// occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Receivers

TEST_F(PacsJobPagesTest, ReceiversByUserTypeAndStatus) {
  // Each further node departs from the accepted ones in a trait that matters: C_OFF and
  // E_OFFBURNER have status 0, D_PENDING has status 2, and F_NOPORT is an active burner without a
  // port. Only A_NODE and B_BURNER may be offered.
  const std::string active = AddNode("A_NODE", "", "DICOMModality", 1);
  const std::string burner = AddNode("B_BURNER", "Burner One", "DicomBurner", 1);
  AddNode("C_OFF", "", "DICOMModality", 0);
  AddNode("D_PENDING", "", "DICOMModality", 2);
  AddNode("E_OFFBURNER", "", "DicomBurner", 0);
  AddNode("F_NOPORT", "", "DicomBurner", 1, "");
  struct TCase {
    const char* name;
    bool burnersOnly;
    std::vector<std::string> logins;
  };
  const TCase cases[] = {
      {"send: every active node with address and port", false, {"A_NODE", "B_BURNER"}},
      {"burn: only active burners", true, {"B_BURNER"}},
  };
  // GetReceivers is called directly here, without a command, so the page gets no more than the
  // database and the session.
  TPacsHtmlObject page(nullptr);
  page.OwnRequest().DB = &archive_.DB();
  page.SetSession(&session_);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logins;
    for (const TPacsReceiver& r : page.GetReceivers(c.burnersOnly)) logins.push_back(r.LoginName);
    // Comparing whole lists fixes the order as well as the content, and the order decides which
    // node the job page preselects.
    EXPECT_EQ(logins, c.logins);
  }

  // The job page offers the same nodes, the first selected, a node without
  // a real name under its AE title.
  ASSERT_EQ(Message(Run("addtosendjob", {"sendstuduid=" + std::string(kStudy1)})), "Added data to send job.");
  const TResult send = Run("showsendjob");
  EXPECT_NE(send.text.find("<option value=\"" + active + "\" selected=\"selected\">A_NODE</option>"),
            std::string::npos)
      << send.text;
  EXPECT_NE(send.text.find("<option value=\"" + burner + "\">Burner One</option>"), std::string::npos);
  // The count proves that the four unusable nodes are missing without naming each of them.
  EXPECT_EQ(Occurrences(send.text, "<option "), 2u);
  ASSERT_EQ(Message(Run("addtoburnjob", {"burnseruid=" + std::string(kSeriesC)})), "Added data to burn job.");
  const TResult burn = Run("showburnjob");
  EXPECT_NE(burn.text.find("<option value=\"" + burner + "\" selected=\"selected\">Burner One</option>"),
            std::string::npos);
  // With one option in all, the active modality A_NODE, which the send page offers, is not offered
  // for burning.
  EXPECT_EQ(Occurrences(burn.text, "<option "), 1u);
}

TEST_F(PacsJobPagesTest, StartAcceptsOnlyAnOfferedReceiver) {
  const std::string modality = AddNode("A_NODE", "", "DICOMModality", 1, "1");
  const std::string off = AddNode("C_OFF", "", "DICOMModality", 0, "1");
  struct TCase {
    const char* name;
    const char* word;
    std::string receiver;
  };
  // The injected ID would turn a pasted condition into id = '5' or '1'='1' for a node with ID 5
  // and so match every row; taken as one value it matches none. The last case uses a node that is
  // valid for sending but has the wrong type for burning.
  const TCase cases[] = {
      {"a disabled node", "send", off},
      {"an ID no row has", "send", "999999"},
      {"no ID", "send", ""},
      {"a bound parameter, not SQL", "send", modality + "' or '1'='1"},
      {"a node that is no burner", "burn", modality},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string word = c.word;
    ASSERT_EQ(Message(Run("addto" + word + "job", {word + "seruid=" + std::string(kSeriesA)})),
              "Added data to " + word + " job.");
    const TResult r = Run("start" + word + "job", {word + "receiverid=" + c.receiver});
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.redirect, "/pacs/show" + word + "job?refused=receiver");
    // A refusal leaves the job as it was, still collecting and without a receiver. That is why the
    // valid start after the loop can use the same send job.
    auto job = Job(word);
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->WaitForData());
    EXPECT_EQ(job->ReceiverID(), "");
    // The page it leads to says why the job waits, and offers the start
    // again.
    const TResult shown = Run("show" + word + "job", {"refused=receiver"});
    const std::string why = word == "burn" ? "The burn job has not started: it needs a burner."
                                           : "The send job has not started: it needs a receiver.";
    EXPECT_NE(shown.text.find("<div class=\"alert alert-danger\">" + why), std::string::npos) << shown.text;
    EXPECT_NE(shown.text.find("action=\"start" + word + "job\""), std::string::npos);
    // Without the refused parameter the sentence is gone, so the reason travels in the URL and is
    // not kept in the job.
    EXPECT_EQ(Run("show" + word + "job").text.find(why), std::string::npos);
  }
  // An offered node starts the job, which then refuses more data.
  const TResult r = Run("startsendjob", {"sendreceiverid=" + modality});
  EXPECT_EQ(r.redirect, "/pacs/showsendjob");
  auto job = Job("send");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->WaitForData());
  EXPECT_EQ(job->ReceiverID(), modality);
  // The four send cases each added series A to this one job, and study 2 is turned away now that
  // it has started. The item count below must therefore still be 1.
  EXPECT_EQ(Message(Run("addtosendjob", {"sendstuduid=" + std::string(kStudy2)})),
            "Failed to add data to send job. Job is already sending data to receiver.");
  EXPECT_EQ(job->SendItemCount(), 1);
}

// ---------------------------------------------------------------------------
// The job family

TEST_F(PacsJobPagesTest, CollectShowAndCancelASendJob) {
  EXPECT_FALSE(Job("send"));
  {
    SCOPED_TRACE("adding patient, study and series in that order, once each");
    // Patients are addressed by their database row ID, whereas studies and series go by UID, so
    // the ID has to be looked up first.
    const std::string patient =
        archive_.Database().QueryValue("select id from patients where dcm100020 = 'PID2'");
    // The series is posted before the patient on purpose: the items must still come out patient
    // first, which shows that the order follows the level and not the request. The back URL
    // arrives percent-encoded and must be decoded in the redirect.
    const TResult r = Run("addtosendjob", {"sendseruid=" + std::string(kSeriesA), "sendpatid=" + patient,
                                           "backurl=queryshortcut%3D7"});
    EXPECT_EQ(r.redirect.rfind("/pacs?queryshortcut=7&message=", 0), 0u) << r.redirect;
    EXPECT_EQ(Message(r), "Added data to send job.");
    // Adding the same series again must not make a third item.
    Run("addtosendjob", {"sendseruid=" + std::string(kSeriesA)});
    auto job = Job("send");
    ASSERT_TRUE(job);
    ASSERT_EQ(job->SendItemCount(), 2);
    EXPECT_EQ(job->GetSendItem(0), "PatID=" + patient);
    EXPECT_EQ(job->GetSendItem(1), "SeriesUID=" + std::string(kSeriesA));
    TPacsHtmlObject page(nullptr);
    page.SetSession(&session_);
    // The first argument is the level: 0 for patient, 1 for study, 2 for series. Study 1 is not in
    // the job although its series A is, so only items added themselves count. The burn and
    // download jobs keep lists of their own and stay unaffected.
    EXPECT_TRUE(page.IsInSendJob(0, patient));
    EXPECT_TRUE(page.IsInSendJob(2, kSeriesA));
    EXPECT_FALSE(page.IsInSendJob(1, kStudy1));
    EXPECT_FALSE(page.IsInBurnJob(2, kSeriesA));
    EXPECT_FALSE(page.IsInDownloadJob(2, kSeriesA));
  }
  {
    SCOPED_TRACE("the collecting view: receiver form, read-only tree of the items, cancel form");
    const TResult r = Run("showsendjob", {"backurl=a=b&c=<d>"});
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.kind, 0);
    EXPECT_NE(r.text.find("action=\"startsendjob\""), std::string::npos);
    EXPECT_NE(r.text.find("action=\"cancelsendjob\""), std::string::npos);
    EXPECT_NE(r.text.find("name=\"sendreceiverid\""), std::string::npos);
    // The back URL appears once in the start form and once in the cancel form, escaped both times
    // so that its markup cannot break out of the attribute.
    EXPECT_EQ(Occurrences(r.text, "value=\"a=b&amp;c=&lt;d&gt;\""), 2u) << r.text;
    // DOE comes from the series item and ROE from the patient item, so the tree shows the patient
    // for either level.
    EXPECT_NE(r.text.find("DOE"), std::string::npos);
    EXPECT_NE(r.text.find("ROE"), std::string::npos);
    // Read-only: no links to add, delete or view.
    EXPECT_EQ(r.text.find("addtosendjob"), std::string::npos);
    EXPECT_EQ(r.text.find("/pacs/viewer"), std::string::npos);
  }
  {
    SCOPED_TRACE("cancel ends the job before it answers");
    const TResult r = Run("cancelsendjob", {"backurl=x%3D1"});
    EXPECT_EQ(Message(r), "Send job has been canceled.");
    // There is no waiting here: the job must already be out of the manager when the cancel command
    // returns.
    EXPECT_FALSE(Job("send"));
    EXPECT_EQ(Message(Run("showsendjob")), "Unable to find send job. Maybe expired.");
    // Starting a job that is gone leads to the show page, which then reports it as missing.
    // Cancelling again gives the same message as the first time, so a repeated click does no harm.
    EXPECT_EQ(Run("startsendjob", {"sendreceiverid=1"}).redirect, "/pacs/showsendjob");
    EXPECT_EQ(Message(Run("cancelsendjob")), "Send job has been canceled.");
  }
}

TEST_F(PacsJobPagesTest, ProgressViewsOfAWorkingAndAFinishedJob) {
  struct TCase {
    const char* name;
    const char* word;
    int progress;
    std::string message;
    std::string heading;
  };
  // Heading and reload do not depend on the progress: the planted burn job at 100 percent has left
  // the collecting state but never ran, so its page still says "started" and still reloads every
  // five seconds.
  const TCase cases[] = {
      {"a send job at work", "send", 42, "Sending instance 1 of 2.", "Send job has started"},
      {"a burn job that ended", "burn", 100, "Success: All instances sent.", "Burn job has started"},
      {"markup in the message shows as text", "send", 7, "<b>bold</b> & <script>x()</script>",
       "Send job has started"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = PlantSendJob(c.word);
    job->SetWaitForData(false);
    job->SetProgress(c.progress);
    job->SetMessage(c.message);
    const TResult r = Run(std::string("show") + c.word + "job");
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_NE(r.text.find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />"), std::string::npos);
    EXPECT_NE(r.text.find("<h2>" + c.heading + "</h2>"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("<b>Status Message:</b> " + EscapeHtml(c.message) + " <br />"), std::string::npos)
        << r.text;
    EXPECT_NE(r.text.find("<b>Progress:</b> " + std::to_string(c.progress) + "% <br />"), std::string::npos);
    EXPECT_NE(r.text.find("style=\"width: " + std::to_string(c.progress) + "%\""), std::string::npos);
    EXPECT_NE(r.text.find(std::string("action=\"cancel") + c.word + "job\""), std::string::npos);
    // The escaped message was found above; this makes sure that the raw script does not also
    // appear elsewhere on the page.
    EXPECT_EQ(r.text.find("<script>x()"), std::string::npos);
    // Two of the cases plant a "send" job, so the name has to be free again before the next pass.
    MaintenanceThreadManager().Remove(*job);
  }
}

// ---------------------------------------------------------------------------
// Download

TEST_F(PacsJobPagesTest, DownloadOptionsAreComparedExactly) {
  struct TCase {
    const char* name;
    std::vector<std::string> posted;  // format, structure, skip private, skip error
    TDZFileFormat format;
    TTransferSyntax syntax;
    bool tree, skipPrivate, skipError;
  };
  // The words "dicom" and "dicomstd" give the same file format and differ only in the transfer
  // syntax. Anything not matched exactly falls back to the defaults: "JPEG" yields DICOM, "TREE" a
  // flat structure and "True" no skipping, just as empty values do.
  const TCase cases[] = {
      {"the form's first options",
       {"dicom", "tree", "false", "false"},
       DZDicom,
       TUnkownTS,
       true,
       false,
       false},
      {"explicit DICOM",
       {"dicomstd", "flat", "false", "false"},
       DZDicom,
       TExplicitVRLittleEndian,
       false,
       false,
       false},
      {"JPEG, flat, skipping both", {"jpeg", "flat", "true", "true"}, DZJpeg, TUnkownTS, false, true, true},
      {"PNG", {"png", "tree", "false", "true"}, DZPng, TUnkownTS, true, false, true},
      {"upper case is no option", {"JPEG", "TREE", "TRUE", "True"}, DZDicom, TUnkownTS, false, false, false},
      {"nothing posted", {"", "", "", ""}, DZDicom, TUnkownTS, false, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader is checked by itself first and then through the start command, so a failure shows
    // whether the parsing or the handing over is wrong.
    const TPacsDownloadOptions o =
        ReadPacsDownloadOptions(c.posted[0], c.posted[1], c.posted[2], c.posted[3]);
    EXPECT_EQ(o.FileFormat, c.format);
    EXPECT_EQ(o.TransferSyntax, c.syntax);
    EXPECT_EQ(o.TreeStructure, c.tree);
    EXPECT_EQ(o.SkipPrivateElements, c.skipPrivate);
    EXPECT_EQ(o.SkipErrorElements, c.skipError);
    // The start command hands them to the job and ends its wait.
    auto job = PlantDownloadJob();
    const TResult r =
        Run("startdownloadjob", {"downloadformat=" + c.posted[0], "downloadstructure=" + c.posted[1],
                                 "skipprivate=" + c.posted[2], "skiperror=" + c.posted[3]});
    EXPECT_EQ(r.redirect, "/pacs/showdownloadjob");
    EXPECT_FALSE(job->WaitForData());
    EXPECT_EQ(job->FileFormat(), c.format);
    EXPECT_EQ(job->TransferSyntax(), c.syntax);
    EXPECT_EQ(job->TreeStructure(), c.tree);
    EXPECT_EQ(job->SkipPrivateElements(), c.skipPrivate);
    EXPECT_EQ(job->SkipErrorElements(), c.skipError);
    MaintenanceThreadManager().Remove(*job);
  }
}

TEST_F(PacsJobPagesTest, DownloadViewsOfEachState) {
  const testsupport::TTempDir dir;
  const std::string archive = dir.Path() + "a.zip";
  // The views only need a file that exists, so two bytes are enough; nothing in this test unpacks
  // it.
  testsupport::WriteFile(archive, "PK");
  struct TCase {
    const char* name;
    bool collecting;
    std::string zip;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Two fields decide the view: collecting gives the form, not collecting with an empty archive
  // name gives the preparing page, and a set archive name gives the ready page. The progress is 25
  // in all three cases, so it cannot be what makes the difference.
  const TCase cases[] = {
      {"collecting: the options form",
       true,
       "",
       {"action=\"startdownloadjob\"", "<option value=\"dicom\">DICOM</option>",
        "<option value=\"dicomstd\">DICOM Explicit</option>", "<option value=\"flat\">Flat</option>",
        "name=\"skipprivate\"", "name=\"skiperror\"", "action=\"canceldownloadjob\"", "DOE"},
       {"selected=", "refresh"}},
      {"preparing: reloads, only Discard",
       false,
       "",
       {"<META HTTP-EQUIV=\"refresh\" CONTENT=\"3\" />", "<h2>Download preparation has started</h2>",
        "<b>Status Message:</b> Copying instance 1 of 2. &lt;b&gt; <br />", "<b>Progress:</b> 25% <br />",
        "pacs/canceldownloadjob?token=" + Token() + "\"><button type=\"button\">Discard</button>"},
       {"downloadfiledownloadjob", "action=\"canceldownloadjob\""}},
      {"ready: Download before Discard, no reload",
       false,
       archive,
       {"<h2>Ready to Download</h2>", "<b>Status Message:</b> Copying instance 1 of 2. &lt;b&gt; <br />",
        "<b>Progress:</b> 25% <br />",
        "pacs/downloadfiledownloadjob?token=" + Token() +
            "\"><button type=\"button\">Download</button></a>\r\n          <a "
            "href=\"/pacs/canceldownloadjob?token=" +
            Token() + "\"><button type=\"button\">Discard</button>"},
       {"refresh"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = PlantDownloadJob();
    job->AddSendItem(slitStudyUID, kStudy1);
    job->SetWaitForData(c.collecting);
    job->SetProgress(25);
    // The trailing tag is there to be escaped; the preparing and ready cases look for it as
    // &lt;b&gt;.
    job->SetMessage("Copying instance 1 of 2. <b>");
    job->SetZipFileName(c.zip);
    const TResult r = Run("showdownloadjob");
    EXPECT_EQ(r.code, 1) << r.error;
    for (const std::string& text : c.present)
      EXPECT_NE(r.text.find(text), std::string::npos) << text << r.text;
    for (const std::string& text : c.absent) EXPECT_EQ(r.text.find(text), std::string::npos) << text;
    MaintenanceThreadManager().Remove(*job);
  }
  EXPECT_EQ(Message(Run("showdownloadjob")), "Unable to find download job. Maybe expired.");
  // Neither showing the ready page nor letting go of the job deletes the archive; a fetch does, as
  // FetchStreamsTheArchiveOnceAndRemovesIt shows.
  EXPECT_TRUE(fs::exists(archive));
}

// A download that fails (its work folder cannot be made, as on a full
// disk) shows its error as the job's final status; the job then leaves.
TEST_F(PacsJobPagesTest, AFailedDownloadShowsItsError) {
  const testsupport::TTempDir dir;
  // A folder cannot be created beneath an ordinary file, so the work folder fails whatever rights
  // the test runs with and without filling a disk.
  const std::string blocker = dir.Path() + "not-a-folder";
  testsupport::WriteFile(blocker, "x");
  // The job comes from the real add command and not from planting, because here its thread has to
  // run and fail by itself.
  EXPECT_EQ(Run("addtodownloadjob", {"downloadstuduid=" + std::string(kStudy1)}).code, 1);
  auto job = std::dynamic_pointer_cast<TDownloadZippedThread>(Job("download"));
  ASSERT_TRUE(job);
  // This has to come before the start command, which ends the job's wait; after that the thread
  // may already be using the folder.
  job->SetTempRoot(blocker + "/");
  EXPECT_EQ(Run("startdownloadjob", {"downloadformat=dicom"}).code, 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded() || job->Finished(); }))
      << job->Status().Message;
  const TResult shown = Run("showdownloadjob");
  EXPECT_EQ(shown.code, 1) << shown.error;
  EXPECT_NE(shown.text.find("<h2>Download preparation has finished</h2>"), std::string::npos) << shown.text;
  EXPECT_NE(shown.text.find("<b>Status Message:</b> Error - Message: Unable to create folder"),
            std::string::npos)
      << shown.text;
  EXPECT_EQ(shown.text.find("refresh"), std::string::npos);
  // Shown once, the job leaves; a later look finds it gone.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Job("download"); }));
  // The wait above is needed because the job leaves on its own thread, at some moment after the
  // page was shown.
  EXPECT_EQ(Message(Run("showdownloadjob")), "Unable to find download job. Maybe expired.");
}

TEST_F(PacsJobPagesTest, FetchStreamsTheArchiveOnceAndRemovesIt) {
  const testsupport::TTempDir dir;
  const std::string archive = dir.Path() + "a.zip";
  // The 17 extra bytes make the size, 3145745, no multiple of a usual buffer size, so the last
  // read is a partial one.
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  // On its own i * 7 repeats every 256 bytes. Adding i / 1000 shifts the pattern at every
  // thousandth byte, so blocks that were swapped or sent twice would show up in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 1000);
  testsupport::WriteFile(archive, bytes);
  auto job = PlantDownloadJob();
  job->SetWaitForData(false);
  job->SetZipFileName(archive);
  {
    SCOPED_TRACE("the archive, inline, streamed from the file");
    const TResult r = Run("downloadfiledownloadjob");
    EXPECT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.contentType, "application/zip");
    // The text in the parentheses of the file name varies, so any non-empty text is accepted
    // there, and a space after the colon or semicolon is optional.
    EXPECT_TRUE(std::regex_search(
        r.disposition,
        std::regex("^Content-Disposition: ?inline; ?filename=\"PACS_Download_\\(.+\\)\\.zip\"\r\n$")))
        << r.disposition;
    ASSERT_TRUE(r.stream);
    // No memory backing means that the archive is read from the file and not loaded whole, which
    // matters for large downloads.
    EXPECT_EQ(r.stream->MemoryBacking(), nullptr);
    EXPECT_EQ(r.stream->GetSize(), static_cast<std::int64_t>(bytes.size()));
    r.stream->SetPosition(0);
    // The comparison sits inside EXPECT_TRUE so that a failure does not print two strings of three
    // megabytes.
    EXPECT_TRUE(r.stream->ReadRest() == bytes);
    // The result still holds the stream at this point, so the removal of the file does not wait
    // for the stream to be released. The job's archive name is cleared with it, which is why the
    // next fetch finds nothing.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_EQ(job->GetZipFileName(), "");
  }
  {
    SCOPED_TRACE("a second fetch finds no archive");
    const TResult r = Run("downloadfiledownloadjob");
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.error.rfind("Exception in TPacsHtmlObject. Message: ", 0), 0u) << r.error;
  }
  MaintenanceThreadManager().Remove(*job);
  // With the archive gone but the job present the fetch ends in an exception, code 3; without a
  // job it is an ordinary redirect with a message.
  EXPECT_EQ(Message(Run("downloadfiledownloadjob")), "Unable to find download job.");
}

TEST_F(PacsJobPagesTest, CommandsNeedTheirRights) {
  // The copies keep the session ID, so all four sessions work on the same jobs and differ only in
  // their rights and access rules.
  TSessionInfo viewer = session_;
  viewer.Rights = {"web_access", "pacs_fullread"};
  TSessionInfo ruled = session_;
  ruled.Rights = {"web_access"};
  ruled.PacsAccessRules = {"p.dcm100010 like 'DOE%'"};
  TSessionInfo bare = session_;
  bare.Rights = {"web_access", "web_forward"};
  struct TCase {
    const char* name;
    TSessionInfo* session;
    bool send;
    bool download;
  };
  // Sending and burning depend on web_forward alone, even without PACS access. Downloading depends
  // on PACS access, by full read or by an access rule, and not on web_forward.
  const TCase cases[] = {
      {"web_forward and full read", &session_, true, true},
      {"full read without web_forward", &viewer, false, true},
      {"an access rule without web_forward", &ruled, false, true},
      {"web_forward without PACS access", &bare, true, false},
  };
  const std::vector<std::string> sendCommands = {"addtosendjob",  "showsendjob",  "startsendjob",
                                                 "cancelsendjob", "addtoburnjob", "showburnjob",
                                                 "startburnjob",  "cancelburnjob"};
  const std::vector<std::string> downloadCommands = {"addtodownloadjob", "showdownloadjob",
                                                     "startdownloadjob", "canceldownloadjob",
                                                     "downloadfiledownloadjob"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [commands, allowed] :
         {std::pair{&sendCommands, c.send}, std::pair{&downloadCommands, c.download}}) {
      for (const std::string& command : *commands) {
        SCOPED_TRACE(command);
        // Run adds a valid token, so a refusal here comes from the rights. It reads the same as
        // for an unknown command, with code 2, and differs from a missing token, which gives code
        // 1 and a forbidden status.
        const TResult r = Run(command, {}, c.session);
        if (allowed) {
          EXPECT_EQ(r.code, 1) << r.error;
        } else {
          EXPECT_EQ(r.code, 2);
          EXPECT_EQ(r.error, "Function not found: " + command);
        }
      }
    }
  }
  // Each allowed group of commands includes its cancel, so no job may remain; the manager can take
  // a moment to drop one that has ended.
  EXPECT_TRUE(testsupport::WaitUntil([] { return MaintenanceThreadManager().Count() == 0; }));
}

TEST_F(PacsJobPagesTest, SimultaneousFirstAddsMakeOneJob) {
  // Two threads collide only now and then, so the race gets ten chances.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    // Both threads spin on this flag, so the two adds begin almost together and not one thread
    // start apart.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const char* study : {kStudy1, kStudy2}) {
      threads.emplace_back([&, study] {
        while (!go.load()) std::this_thread::yield();
        // Each thread uses its own copy of the session and so shares no session object with the
        // other. The session ID is the same, which makes both adds aim at one job name.
        TSessionInfo session = session_;
        Run("addtosendjob", {"sendstuduid=" + std::string(study)}, &session);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    auto job = Job("send");
    ASSERT_TRUE(job);
    // If each thread had registered a job of its own, one study would be missing here. Two items
    // in a single job show that the later add joined the earlier one.
    EXPECT_EQ(job->SendItemCount(), 2);
    EXPECT_EQ(MaintenanceThreadManager().Count(), 1u);
    job.reset();
    EXPECT_EQ(Message(Run("cancelsendjob")), "Send job has been canceled.");
    // The next round has to begin with no job, or its adds would not be first adds.
    ASSERT_TRUE(testsupport::WaitUntil([] { return MaintenanceThreadManager().Count() == 0; }));
  }
}

TEST_F(PacsJobPagesTest, JobsOfAnotherSessionAreNotReached) {
  // The copy has the same user and rights; only the session ID differs, so that alone must
  // separate the jobs.
  TSessionInfo other = session_;
  other.SessionID = "other";
  ASSERT_EQ(Message(Run("addtosendjob", {"sendstuduid=" + std::string(kStudy1)}, &other)),
            "Added data to send job.");
  EXPECT_EQ(Message(Run("showsendjob")), "Unable to find send job. Maybe expired.");
  Run("cancelsendjob");
  // The cancel above ran under the main session and must not have touched this job. The fixture's
  // destructor ends it later.
  EXPECT_TRUE(MaintenanceThreadManager().FindByName("sendother"));
}

// ---------------------------------------------------------------------------
// Confirmation token

TEST_F(PacsJobPagesTest, CommandsThatChangeJobsNeedTheSessionsToken) {
  const std::string modality = AddNode("A_NODE", "", "DICOMModality", 1, "1");
  const std::string burner = AddNode("B_BURNER", "", "DicomBurner", 1, "1");
  ASSERT_EQ(Message(Run("addtosendjob", {"sendstuduid=" + std::string(kStudy1)})), "Added data to send job.");
  ASSERT_EQ(Message(Run("addtoburnjob", {"burnstuduid=" + std::string(kStudy1)})), "Added data to burn job.");
  const testsupport::TTempDir dir;
  const std::string archive = dir.Path() + "a.zip";
  testsupport::WriteFile(archive, "PK");
  // A job with its archive ready gives the fetch and cancel commands something to lose if they ran
  // without a valid token.
  auto download = PlantDownloadJob();
  download->SetWaitForData(false);
  download->SetZipFileName(archive);
  // The number of stored settings is compared as well, to notice a command that would write a
  // setting and leave the jobs alone.
  auto settings = [this] { return archive_.Database().QueryValue("select count(*) from usersettings"); };
  const std::string settingsBefore = settings();
  TSessionInfo other = session_;
  other.SessionID = "other";

  // Nothing changes: the jobs keep their items and wait, the archive stays.
  auto unchanged = [&] {
    // The jobs are looked up anew at each check, and the test for null comes first in the chain,
    // so a job that has vanished gives false and is not dereferenced.
    auto send = Job("send");
    auto burn = Job("burn");
    return send && burn && Job("download") && send->SendItemCount() == 1 && burn->SendItemCount() == 1 &&
           send->WaitForData() && burn->WaitForData() && send->ReceiverID().empty() &&
           burn->ReceiverID().empty() && fs::exists(archive) && download->GetZipFileName() == archive &&
           settings() == settingsBefore;
  };
  struct TCase {
    const char* name;
    std::vector<std::string> token;
  };
  // The changed token drops the first character and appends a "0", so it keeps the right length.
  // Another session's token is well formed too and valid for its owner, so only the tie to this
  // session can refuse it.
  const TCase tokens[] = {
      {"no token", {}},
      {"an empty token", {"token="}},
      {"another session's token", {"token=" + SessionConfirmToken(other.SessionID)}},
      {"a changed token", {"token=" + Token().substr(1) + "0"}},
  };
  // The parameters would take effect if a command went through: study 2 is in none of the jobs,
  // and both receivers are active nodes of the right type. A refusal can therefore only come from
  // the token.
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"addtosendjob", {"sendstuduid=" + std::string(kStudy2)}},
      {"addtoburnjob", {"burnstuduid=" + std::string(kStudy2)}},
      {"addtodownloadjob", {"downloadstuduid=" + std::string(kStudy2)}},
      {"startsendjob", {"sendreceiverid=" + modality}},
      {"startburnjob", {"burnreceiverid=" + burner}},
      {"startdownloadjob", {"downloadformat=png"}},
      {"cancelsendjob", {}},
      {"cancelburnjob", {}},
      {"canceldownloadjob", {}},
      {"downloadfiledownloadjob", {}},
      {"acceptterms", {}},
  };
  for (const TCase& t : tokens) {
    SCOPED_TRACE(t.name);
    for (const auto& [command, params] : commands) {
      SCOPED_TRACE(command);
      std::vector<std::string> all = params;
      all.insert(all.end(), t.token.begin(), t.token.end());
      const TResult r = Run(command, all, nullptr, false);
      EXPECT_EQ(r.code, 1) << r.error;
      EXPECT_EQ(r.status, htForbidden);
      EXPECT_EQ(r.kind, 0);
      EXPECT_NE(r.text.find("The confirmation is missing or has expired."), std::string::npos) << r.text;
      EXPECT_TRUE(unchanged());
    }
  }
  // One of the refused starts asked for PNG, so the default format shows that its options never
  // reached the job.
  EXPECT_EQ(download->FileFormat(), DZDicom);

  // The links the pages emit carry the token: the job forms and the
  // download buttons (DownloadViewsOfEachState) ...
  const TResult show = Run("showsendjob", {}, nullptr, false);
  // The show commands change nothing and answer without a token. The two hits are the start form
  // and the cancel form.
  EXPECT_EQ(Occurrences(show.text, "value=\"" + Token() + "\""), 2u) << show.text;
  const TResult ready = Run("showdownloadjob", {}, nullptr, false);
  EXPECT_EQ(Occurrences(ready.text, "job?token=" + Token() + "\""), 2u) << ready.text;

  // ... and "Burn Now", which followed as it stands starts the burn job.
  session_.Settings.SetValue("pacs.defaultburner", burner);
  TRequestParams none;
  TPacsHtmlObject page(nullptr);
  page.OwnRequest().DB = &archive_.DB();
  page.SetSession(&session_);
  page.OwnRequest().Params = &none;
  page.SetTargetObject(&page);
  page.OnRequestPath = true;
  page.RenderJobMenu();
  // This stays empty if the menu or its item is missing, and the check on the link's beginning
  // then fails with a clear value.
  std::string burnNow;
  if (TDualMenuMenuList* menu = page.GetSubMenu()) {
    for (const auto& item : menu->Items)
      if (item->Caption == "Burn Now") burnNow = item->URL;
  }
  ASSERT_EQ(burnNow.rfind("/pacs/startburnjob?", 0), 0u) << burnNow;
  std::vector<std::string> linkParams;
  // The menu holds the URL in its HTML form, so "&amp;" is turned back into "&" before splitting,
  // as a browser does when the link is followed.
  std::string query = burnNow.substr(burnNow.find('?') + 1);
  for (std::size_t at = query.find("&amp;"); at != std::string::npos; at = query.find("&amp;"))
    query.replace(at, 5, "&");
  // When no "&" is left, min turns npos into the end of the text, and start then becomes size + 1,
  // which ends the loop. For "a=1&b=2" the pieces end at 3 and 7, and start goes from 0 to 4 to 8.
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    linkParams.push_back(query.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(linkParams, (std::vector<std::string>{"burnreceiverid=" + burner, "token=" + Token()}));
  // Run adds no token here, so the start succeeds on the one carried by the link. It acts on the
  // burn job added at the beginning, which still waits after all the refusals.
  EXPECT_EQ(Run("startburnjob", linkParams, nullptr, false).redirect, "/pacs/showburnjob");
  EXPECT_FALSE(Job("burn")->WaitForData());
  EXPECT_EQ(Job("burn")->ReceiverID(), burner);
  MaintenanceThreadManager().Remove(*download);
}

}  // namespace
