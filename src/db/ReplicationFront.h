#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/LocalDatabase.h"
#include "db/RepDataset.h"

class TBufferedEventLog;

/// The front through which every row write of the server passes: it owns
/// the local database, stamps each written row (ID, LASTUPDATE, HASH),
/// writes it locally and hands it on to the replication peers. The archive
/// declares it; the replication layer implements it, and the server hands
/// the access object a factory that makes it.
class TReplicationFront {
 public:
  virtual ~TReplicationFront() = default;

  /// Settings; they take effect at the next switch-on.
  virtual void SetHost(const std::string& value) = 0;
  virtual void SetDatabase(const std::string& value) = 0;
  virtual void SetUser(const std::string& value) = 0;
  virtual void SetPassword(const std::string& value) = 0;
  /// Not owned; may be nullptr.
  virtual void SetLogger(TBufferedEventLog* log) = 0;
  virtual void SetBind(const std::string& value) = 0;
  virtual void SetPort(const std::string& value) = 0;
  virtual void SetUseSSL(bool value) = 0;
  virtual void SetCertificateFile(const std::string& value) = 0;
  virtual void SetPrivateKeyFile(const std::string& value) = 0;
  /// Peers as "host:port" entries separated by ";"; host names are
  /// resolved at switch-on.
  virtual void SetPeers(const std::string& value) { (void)value; }
  /// The CA that peers' certificates must come from (TLS on).
  virtual void SetCAFile(const std::string& value) { (void)value; }
  /// In days.
  virtual void SetMaintenanceInterval(double days) = 0;
  /// The number of servers, this one included, that must hold a change;
  /// values below 1 are ignored. 1: this server replicates with nobody.
  virtual void SetSecureCommitCount(std::int32_t count) = 0;

  /// Opens the local database (its error propagates) and starts
  /// replication; switching off stops both.
  virtual void SetActive(bool active) = 0;
  virtual bool Active() const = 0;

  /// Writes a new row. A row whose ID (item 0) is not exactly 40 characters
  /// long gets a new one; callers that copy a stored row into a new row
  /// clear its ID first. False when the row could not be written; a row
  /// stored locally whose push failed answers true (the front counts and
  /// logs the failure, and the comparison repairs the peers).
  virtual bool InsertDataset(std::string_view table, TBaseDataset& row) = 0;
  /// As InsertDataset; after false, `errorText` holds the local database's
  /// reason where the front knows it, else it is empty.
  virtual bool InsertDatasetWithError(std::string_view table, TBaseDataset& row, std::string& errorText) {
    errorText.clear();
    return InsertDataset(table, row);
  }
  /// Overwrites the row with the same ID, moving its LASTUPDATE and HASH.
  virtual bool UpdateDataset(std::string_view table, TBaseDataset& row) = 0;
  /// Writes the rows of one unit of work (new rows get IDs as with
  /// InsertDataset) in one local transaction, all or none, and hands the
  /// unit to the peers as one change. False when the unit could not be
  /// written locally (the front logs why).
  virtual bool WriteUnit(std::vector<TUnitWrite>& writes) = 0;
  /// Deletes the row and records the deletion for the peers.
  virtual bool DeleteDataset(std::string_view table, const std::string& id) = 0;
  /// An empty row of the table, or nullptr while inactive or for a table
  /// the database does not know.
  virtual std::unique_ptr<TRepDataset> NewDataset(std::string_view table) = 0;

  /// A LASTUPDATE below which no row write through the front is still
  /// under way: the oldest stamp of a write that has not ended (committed
  /// or given up), else the stamp a write would take now. Rows are stamped
  /// before their transaction runs, so with several writers one stamped
  /// earlier can commit after one stamped later; a reader that follows
  /// LASTUPDATE reads below this value and so never passes a row that may
  /// still come.
  virtual double SettledStamp() const = 0;

  /// The local database the front owns; it lives as long as the front.
  virtual TCustomLocalDatabase& LocalDatabase() = 0;
};

/// Makes the front over a local database, which it then owns.
using TReplicationFrontFactory =
    std::function<std::unique_ptr<TReplicationFront>(std::unique_ptr<TCustomLocalDatabase> database)>;
