/*
 * Creates the database file, then connects to it once through a replication database wrapped
 * around the local one, because connecting builds the schema, and disconnects before returning.
 */
#include "support/schema/SchemaDatabase.h"

#include <memory>

#include "db/DBInterface.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"

namespace dbitest {

void CreateSchemaDatabase(const std::string& path) {
  TSqlConnection::CreateDatabase("", path, "SYSDBA", "");
  TDBInterface db([](std::unique_ptr<TCustomLocalDatabase> local) {
    return std::make_unique<TReplicationDB>(std::move(local));
  });
  db.SetDatabaseName(path);
  db.SetUserName("SYSDBA");
  db.SetConnected(true);
  db.SetConnected(false);
}

}  // namespace dbitest
