#pragma once

#include <string>
#include <vector>

#include "support/Shell.h"

namespace servertest {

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

}  // namespace servertest
