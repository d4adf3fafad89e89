#pragma once

#include <string>

namespace dbitest {

/// Makes the embedded database file `path` (which must not exist) as the
/// server's first start does: the server's creation call (page size, UTF8,
/// forced writes) and the schema with its seed rows that connecting builds,
/// through the real replication front. The seed salts come from the
/// process-wide ID generator, which must exist.
void CreateSchemaDatabase(const std::string& path);

}  // namespace dbitest
