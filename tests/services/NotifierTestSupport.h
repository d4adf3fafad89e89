#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "services/EventHandler.h"
#include "services/UserNotifier.h"
#include "support/ManualClock.h"
#include "support/db/DBInterfaceFixture.h"

namespace notifiertest {

/// A settable local clock (days since 1899-12-30), shared by the
/// notifier, its receivers and its jobs, with a steady clock beside it.
class TFakeClock {
 public:
  explicit TFakeClock(double start = 46000.5) : now_(start) {}
  TDayClock Function() {
    return [this] { return now_.load(); };
  }
  /// The steady side (the receivers' blocks): moved by Advance, not by Set
  /// and SetTimeOfDay, which stand for changes of the wall clock.
  const TClock& Steady() const { return steady_; }
  void Set(double value) { now_ = value; }
  void Advance(double seconds) {
    now_ = now_.load() + seconds / 86400.0;
    steady_.Advance(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  /// Today at the time of day.
  void SetTimeOfDay(int hour, int minute) { now_ = 46000.0 + (hour * 60 + minute) / 1440.0; }
  double Now() const { return now_; }

 private:
  std::atomic<double> now_;
  testsupport::TManualClock steady_;
};

/// A party with the connection data of a DICOM node and its subscriptions;
/// answers its ID.
std::string AddNode(dbitest::TTestDatabase& db, const std::string& login, const std::string& aeTitle,
                    const std::string& ipAddress, const std::string& port,
                    const std::vector<std::string>& notifications,
                    const std::string& userType = "DICOMModality", int authType = 0, bool useTLS = false);
/// A ROUTING row towards the party; answers its ID.
std::string AddRoute(dbitest::TTestDatabase& db, const std::string& partyID, const std::string& rule,
                     bool active);
/// A row of the table as the database object would report it, without
/// writing it: items from the table's template, the given columns set.
std::unique_ptr<TRepDataset> MakeRow(dbitest::TTestDatabase& db, const std::string& table,
                                     const std::vector<std::pair<std::string, std::string>>& columns);

/// What the recording handler's receivers were sent: one entry per
/// delivery, "<party ID> <merge key> <row count>".
struct TDeliveries {
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<std::string> Lines() {
    std::scoped_lock guard(lock);
    return lines;
  }
};

/// An in-process handler type for the notifier's own behaviour: transaction
/// "TEST-1", trigger and watched table "dicominstan", inserts only, rows
/// merged by series; due 10 seconds after its last row. Its workers record
/// the delivery, or fail with status 4 for a receiver whose port is "0",
/// or raise when `fireRaises` is set.
class TRecordingHandler : public TCustomEventHandler {
 public:
  explicit TRecordingHandler(TDeliveries* deliveries, bool fireRaises = false);
  std::shared_ptr<TCustomEventHandler> Create() const override;
  void Fire() override;
  bool HasData(const TBaseDataset& row) const override;
  std::string MergeKey(const TBaseDataset& row) const override;
  std::string GetTransactionID(const TBaseDataset& row) override;
  void AddData(const TBaseDataset& row) override;

 private:
  TDeliveries* deliveries_;
  bool fireRaises_;
  std::string series_;
  int rows_ = 0;
};

}  // namespace notifiertest
