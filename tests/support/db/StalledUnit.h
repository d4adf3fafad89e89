#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <utility>

#include "db/DBInterface.h"
#include "db/ReadKeys.h"

namespace dbitest {

/// A unit whose commit waits for a gate: the committer stalls on it, and
/// every unit handed over after it stays pending behind it. It writes one
/// role row and names the keys it is given (none: every read waits for it).
class TStalledUnit : public TDeferredUnit {
 public:
  TStalledUnit(TDBInterface& db, TReadKeys keys, std::shared_future<void> gate)
      : row_(db.NewDataset("roles")), unit_(db.WriteUnit()), keys_(std::move(keys)), gate_(std::move(gate)) {
    row_->FindItem("name")->SetAsString("Stalled");
    unit_.Insert("roles", *row_);
  }
  TWriteUnit& Unit() override {
    gate_.wait();
    return unit_;
  }
  std::int64_t Bytes() const override { return 1; }
  TReadKeys ReadKeys() const override { return keys_; }
  void Committed() override {}

 private:
  std::unique_ptr<TRepDataset> row_;
  TWriteUnit unit_;
  TReadKeys keys_;
  std::shared_future<void> gate_;
};

}  // namespace dbitest
