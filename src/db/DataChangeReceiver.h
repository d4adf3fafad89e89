#pragma once

#include <string>
#include <string_view>

class TRepDataset;

/// What happened to a row; the numbers are part of the interface.
enum TDataChangeKind { dckInsert = 0, dckUpdate = 1, dckDelete = 2 };

/// Receiver of the data changes that the database access object makes: the
/// process-wide user notifier of the background services implements it and
/// turns changes into notification jobs and observer events.
///
/// The access object calls it on the thread that wrote the row, from any
/// number of threads at once; implementations lock what they share.
class TDataChangeReceiver {
 public:
  virtual ~TDataChangeReceiver() = default;

  /// A row was inserted (dckInsert) or updated (dckUpdate) and committed.
  /// The row's first item is its ID, its table name says where it lives.
  /// The row must not be changed.
  virtual void DataChanged(TDataChangeKind kind, const TRepDataset& row) = 0;
  /// The row with this ID is about to be deleted; it still exists during
  /// the call, so handlers may read it.
  virtual void DataDeleted(std::string_view table, const std::string& id) = 0;
};
