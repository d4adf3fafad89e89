#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/Shell.h"
#include "support/TempDir.h"

class TDBInterface;

namespace servertest {

/// A web party with password "pw-" + login and a role of the named rights
/// and PACS access rules (rule texts); answers its ID.
std::string AddWebUser(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                       const std::vector<std::string>& rules = {});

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

/// A copy of the server executable in a temporary folder of its own, with
/// the folders data/, storage/, in/, tmp/ and certs/ beside it. The test
/// writes server.cfg (WriteConfig), starts and stops the server, reads its
/// file log and, while it is stopped, its embedded database.
class TInstanceProcess : public ::testing::Test {
 protected:
  TInstanceProcess();
  void TearDown() override { Stop(); }

  /// server.cfg: the data folder, the file log and the storage folder,
  /// `attributes` on the CONFIG element and `body` inside it.
  void WriteConfig(const std::string& body, const std::string& attributes = {});

  /// Runs the server in the foreground (through `wrapper`, a program and
  /// its switches, when given) with `environment` added, and waits until
  /// it reports this start's activation.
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
};

/// An answer to a web request: status code, body, redirect target and the
/// header lines as received.
struct TWebAnswer {
  int code = 0;
  std::string body;
  std::string redirect;
  std::string headers;
};

/// The message of a result redirect ("...&message=<text>"), percent-decoded
/// well enough for ASCII; "<no message>" when it has none.
std::string MessageOf(const std::string& redirect);

/// The server with a web and a DICOM listener on free ports, the files the
/// page frame loads and the modality "MOD" that may store; web users sign in
/// with curl cookie jars.
class TWebInstanceProcess : public TInstanceProcess {
 protected:
  TWebInstanceProcess();

  /// server.cfg with both listeners; `web` and `dicom` hold further
  /// attributes of the Web and the Dicom element.
  void WriteWebConfig(const std::string& web = " LoginLayout=\"layouts/white/\"",
                      const std::string& dicom = {});
  /// The repository's layouts, and the system's jQuery and Bootstrap where
  /// installed (a missing file would show as a console error in a browser).
  void MakeWebFolder();
  /// Starts the server and waits for its web listener.
  void Start();

  /// The modality "MOD" at 127.0.0.1, allowed to store.
  static void AddModality(TDBInterface& db);
  /// Writes objects with pacs_fixtures.py's `mode` into `folder` and stores
  /// them as "MOD" in one association; answers storescu's run.
  testsupport::TRun StoreFixtures(const std::string& folder, const std::string& mode);

  std::string Jar(const std::string& user) const { return dir_.Path() + "jar-" + user; }
  /// Signs the user in (password "pw-" + login) through the login page;
  /// answers the status code.
  std::string SignIn(const std::string& user);
  /// The answer to a GET of `path` (with its query) for the user.
  TWebAnswer Get(const std::string& user, const std::string& path);

  int webPort_ = 0;
  int dicomPort_ = 0;
  std::string base_;  ///< "http://127.0.0.1:<web port>"
};

}  // namespace servertest
