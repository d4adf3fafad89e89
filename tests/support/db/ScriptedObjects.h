#pragma once

#include <string>
#include <vector>

#include "support/db/StoredSeriesFixture.h"

namespace servicestest {

/// Writes the objects that `specJson` describes (a JSON list of objects,
/// each naming its "file") with the PACS fixture script at `script`, then
/// stores the written files "<file>.dcm" named in `files`, in that order,
/// through the storing path with the calling AE title "MOD". Fails the
/// test when the script fails or a file is not stored.
void StoreScriptedObjects(TStoredArchive& archive, const std::string& script, const std::string& specJson,
                          const std::vector<std::string>& files);

}  // namespace servicestest
