#pragma once

#include "db/DBConnectionQueue.h"

namespace archive::detail {

/// A pair taken from the pool for one operation. Whatever happens, the pair
/// goes back with its transaction ended; unless Done() was called it is
/// closed by the pool instead of being reused.
class TPairLease {
 public:
  /// Raises the pool's error (not active, database unreachable). A lease
  /// taken while this thread holds another (a read inside a row callback)
  /// never waits for the pool: with every pair held by such a thread, it
  /// would wait forever.
  explicit TPairLease(TDBConnectionQueue& pool) : pool_(pool), pair_(pool.GetConnection(Depth() > 0)) {
    ++Depth();
  }
  ~TPairLease() {
    --Depth();
    pair_->Transaction().RollbackQuietly();
    try {
      pool_.ReturnConnection(pair_);
    } catch (...) {
      // The pool closes the pair itself; nothing is left to undo here.
    }
  }
  TPairLease(const TPairLease&) = delete;
  TPairLease& operator=(const TPairLease&) = delete;

  TDBConnectionPair& operator*() const { return *pair_; }
  TDBConnectionPair* operator->() const { return pair_; }
  TSqlQuery& Query() const { return pair_->Query(); }
  TSqlTransaction& Transaction() const { return pair_->Transaction(); }
  /// Marks the pair reusable; call right after the final commit.
  void Done() { pair_->SetState(1); }
  /// Whether this thread holds a lease now (it is inside a read or write).
  static bool Held() { return Depth() > 0; }

 private:
  // Leases this thread holds now.
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }

  TDBConnectionQueue& pool_;
  TDBConnectionPair* pair_;
};

}  // namespace archive::detail
