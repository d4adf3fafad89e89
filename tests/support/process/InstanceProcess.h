#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/Shell.h"
#include "support/TempDir.h"

class TDBInterface;
struct TUserDetails;

namespace servertest {

/// A web party with password "pw-" + login and a role of the named rights
/// and PACS access rules (rule texts); answers its ID.
/// The modality `aeTitle` at 127.0.0.1 in the seeded modality role,
/// active, for a test to complete (modality, names) before adding it.
TUserDetails ModalityNode(const std::string& aeTitle);
/// The HL7 partner HIS/WARD at 127.0.0.1 in the role `roleId`, which
/// sends patient and order events.
TUserDetails HL7PartnerNode(const std::string& roleId);

std::string AddWebUser(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                       const std::vector<std::string>& rules = {});

/// mllp_send's output for the HL7 message `text` (segments ended by line
/// feeds, which --loose turns into CR) sent to 127.0.0.1:`port`; the
/// message is written to "<folder>message.hl7" first.
std::string SendHL7(const std::string& folder, int port, const std::string& text);

/// The SOP instance UID of WriteCTObject's object `n`.
std::string ObjectUID(const std::string& n);

/// A small CT object (patient `patientId`, 2 x 2 pixels) of study `study`
/// and series `series`, written with DCMTK's dump2dcm as "<folder><n>.dcm";
/// its SOP instance UID is ObjectUID(n). Answers the file's path.
std::string WriteCTObject(const std::string& folder, const std::string& n, const std::string& series,
                          const std::string& study = "1.2.826.0.1.3680043.2.1125.57.1",
                          const std::string& patientId = "E2E");

/// storescu -v with `args` to 127.0.0.1:`port` over the files.
testsupport::TRun StoreSCU(int port, const std::string& args, const std::vector<std::string>& files);

/// The names without extension of the files that storescu runs were told
/// were stored (a success response after "Sending file").
std::vector<std::string> ReportedStored(const std::vector<testsupport::TRun>& runs);

/// The names of the archive's object files below the storage folder (not
/// the ones waiting for removal or in the fast store, not empty ones).
std::vector<std::string> StoredFiles(const std::string& storage);

/// The values of isql-fb output columns written as 'TAG=' || value, in
/// order: each ends at a blank or the end of its line.
std::vector<std::string> Tagged(const std::string& output, const std::string& tag);

/// How often `what` occurs in `text` (overlapping occurrences count).
std::size_t Count(const std::string& text, const std::string& what);

/// The file log ("viderivoza.log") of a server whose configuration puts it
/// in `folder`; empty while there is none.
std::string ServerLog(const std::string& folder);

/// Waits until that log holds `text` at least `count` times.
bool WaitForServerLog(const std::string& folder, const std::string& text, std::size_t count = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

/// isql-fb over `statements` on the embedded database file `database` (of
/// a stopped server), the script written into `folder`; the statements are
/// committed.
testsupport::TRun IsqlOnDatabase(const std::string& folder, const std::string& database,
                                 const std::string& statements);

/// Starts a server process that listens on the loopback ports `ports` (0
/// ones are picked first) and logs into `folder`: `start` ends an earlier
/// run, writes the configuration with the ports' current values and runs
/// the server, answering its process. Waits until the start ended (the
/// log's "Server successfully activated.", its failure lines, or the
/// process's end); when a listener found its port taken ("Address already
/// in use"), or another program listens on one of the ports, the ports are
/// picked anew and the server starts again (testsupport::StartListening).
/// Succeeds when a start was activated and the server itself listens on
/// every port; else fails with the log.
::testing::AssertionResult StartServerListening(const std::string& folder, const std::vector<int*>& ports,
                                                const std::function<TChildProcess&()>& start,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60));

/// Puts the server executable at `path`: a hard link (the server finds its
/// configuration, certificates and log name beside the path it was started
/// as, which a symbolic link would resolve to the build folder), a copy
/// where the folders lie on different file systems.
void PlaceExecutable(const std::string& path);

/// The server executable (linked) in a temporary folder of its own, with
/// the folders data/, storage/, in/, tmp/ and certs/ beside it. The test
/// writes server.cfg (WriteConfig), starts and stops the server, reads its
/// file log and, while it is stopped, its embedded database. A test may
/// hold several.
class TServerInstance {
 public:
  TServerInstance();
  ~TServerInstance() { Stop(); }
  TServerInstance(const TServerInstance&) = delete;
  TServerInstance& operator=(const TServerInstance&) = delete;

  /// server.cfg: the data folder, the file log and the storage folder,
  /// `attributes` on the CONFIG element and `body` inside it.
  void WriteConfig(const std::string& body, const std::string& attributes = {});

  /// Puts a copy of the schema template in the data folder as the server's
  /// embedded database (data/rorivavore.vav, forced writes on), as the
  /// server's first start makes it: the test's rows go in before the first
  /// start, and the start takes the database as its own.
  void PlaceDatabase();
  /// PlaceDatabase, and a connection to that database for the test's rows
  /// (IDs and salts from the process-wide generator); disconnect it before
  /// Start.
  std::unique_ptr<TDBInterface> NewDatabase();

  /// The ports the server listens on and how server.cfg names them:
  /// `write` writes the configuration with the ports' current values (0
  /// ones are picked first). Each Start writes it and checks that the
  /// server itself listens on every port; when one was taken by another
  /// program, it stops the server, picks new ports and starts again
  /// (StartServerListening). Without it, the test's own configuration is
  /// used as written.
  void ListenOn(std::vector<int*> ports, std::function<void()> write);

  /// Runs the server in the foreground (through `wrapper`, a program and
  /// its switches, when given) with `environment` added, and waits until
  /// it reports this start's activation and listens on its ports. starts_
  /// counts the activated starts.
  void Start(const std::vector<std::string>& environment = {}, const std::vector<std::string>& wrapper = {});
  void Stop();
  void Kill();

  std::string Log() const;
  bool WaitForLog(const std::string& text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  /// SQL on the stopped server's database; the statements are committed.
  testsupport::TRun Sql(const std::string& statements) const;

  testsupport::TTempDir dir_;
  std::string exe_;
  std::string data_;
  std::unique_ptr<TChildProcess> server_;
  std::size_t starts_ = 0;

 private:
  std::vector<int*> listenPorts_;
  std::function<void()> writeConfig_;
};

/// One server process as a test fixture: stopped after each test.
class TInstanceProcess : public ::testing::Test, public TServerInstance {
 protected:
  void TearDown() override { Stop(); }
};

/// An answer to a web request: status code, body, redirect target (web
/// pages), content type (REST) and the header lines as received.
struct TWebAnswer {
  int code = 0;
  std::string body;
  std::string redirect;
  std::string type;
  std::string headers;

  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
  bool HasHeader(const std::string& text) const { return headers.find(text) != std::string::npos; }
};

/// The message of a result redirect ("...&message=<text>"), percent-decoded
/// well enough for ASCII; "<no message>" when it has none.
std::string MessageOf(const std::string& redirect);

/// The confirmation token a page's changing links ("token=") or forms (the
/// hidden field "token") carry; "" when the page has none.
std::string PageToken(const std::string& body);

/// The server with a web and a DICOM listener on free ports, the files the
/// page frame loads and the modality "MOD" that may store; web users sign in
/// with curl cookie jars.
class TWebInstanceProcess : public TInstanceProcess {
 protected:
  TWebInstanceProcess();

  /// server.cfg with both listeners; `web` and `dicom` hold further
  /// attributes of the Web and the Dicom element, `more` further elements.
  /// Written again with new ports (and base_ with them) when a start finds
  /// a port taken.
  void WriteWebConfig(const std::string& web = " LoginLayout=\"layouts/white/\"",
                      const std::string& dicom = {}, const std::string& more = {});
  /// The repository's layouts in the web folder.
  void CopyLayouts();
  /// The layouts, the system's jQuery and the Bootstrap files that
  /// scripts/setup serves, where there (a missing file would show as a
  /// console error in a browser).
  void MakeWebFolder();
  /// The built-in viewer's client, with Debian's require.js beside it as
  /// scripts/setup places it (when that is installed).
  void CopyViewer();
  /// Starts the server with `environment` added and waits for its web
  /// listener.
  void Start(const std::vector<std::string>& environment = {});

  /// The modality `aeTitle` at 127.0.0.1, allowed to store.
  static void AddModality(TDBInterface& db, const std::string& aeTitle = "MOD");
  /// Writes objects with the test script `script` of tests/server in its
  /// `mode` into `folder`; answers the files' paths in name order.
  std::vector<std::string> WriteFixtures(const std::string& folder, const std::string& mode,
                                         const std::string& script = "pacs_fixtures.py");
  /// Writes objects with pacs_fixtures.py's `mode` into `folder` and stores
  /// them as "MOD" in one association; answers storescu's run.
  testsupport::TRun StoreFixtures(const std::string& folder, const std::string& mode);

  std::string Jar(const std::string& user) const { return dir_.Path() + "jar-" + user; }
  /// Signs the user in (password "pw-" + login) through the login page;
  /// answers the status code.
  std::string SignIn(const std::string& user);
  /// The answer to a GET of `path` (with its query) for the user.
  TWebAnswer Get(const std::string& user, const std::string& path);
  /// The answer to a POST of the form data `body` (no single quotes) to
  /// `path` for the user.
  TWebAnswer Post(const std::string& user, const std::string& path, const std::string& body);
  /// The form data a browser posts from the first form of `html` whose
  /// action ends in `action`: every named field with its value as shown
  /// (the selected option of a select list, checked boxes only, the text of
  /// a text area), with the `changes` ("name=value", no single quotes) put
  /// in.
  std::string FormData(const std::string& html, const std::string& action,
                       const std::vector<std::string>& changes);

  /// Signs the user in through the REST login (password "pw-" + login) and
  /// keeps the session ID for the REST requests; fails, showing the answer,
  /// when none came back.
  ::testing::AssertionResult RestLogin(const std::string& user);
  /// curl's switch that sends the user's REST session ID.
  std::string SessionCookie(const std::string& user) { return "-b zevodaduvadu=" + sessions_[user]; }
  /// curl with the switches `args` on `path` (with its query) below /rest/.
  TWebAnswer Rest(const std::string& args, const std::string& path);
  /// A GET of `path` below /rest/ in the user's REST session (none for "").
  TWebAnswer RestGet(const std::string& user, const std::string& path);
  /// `body` of the content type `type` sent with `method` to `path` below
  /// /rest/ in the user's REST session.
  TWebAnswer RestSend(const std::string& user, const std::string& method, const std::string& path,
                      const std::string& body, const std::string& type = "application/json");
  /// The ID of the job that `started` (expected a 201) announces.
  static std::string JobId(const TWebAnswer& started);
  /// Polls the REST job status at `path` for the user until its progress is
  /// 100; answers its final text, unescaped from the JSON string. The
  /// distinct progress figures seen on the way go to `seen`.
  std::string JobText(const std::string& user, const std::string& path,
                      std::chrono::milliseconds limit = std::chrono::seconds(60),
                      std::vector<int>* seen = nullptr);

  int webPort_ = 0;
  int dicomPort_ = 0;
  std::string base_;                             ///< "http://127.0.0.1:<web port>"
  std::map<std::string, std::string> sessions_;  ///< REST session IDs by login

 private:
  /// curl with the user's cookie jar and the switches `args` on `path`.
  TWebAnswer Page(const std::string& user, const std::string& args, const std::string& path);
};

}  // namespace servertest
