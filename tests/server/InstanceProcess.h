#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/Shell.h"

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

}  // namespace servertest
