#include "archive/detail/StoreCall.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <unordered_set>

namespace archive::detail {

namespace {

// SOP Instance UIDs being filed right now, in this process.
class TInstanceClaims {
 public:
  void Claim(const std::string& uid) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return !busy_.contains(uid); });
    busy_.insert(uid);
  }
  void Release(const std::string& uid) {
    {
      std::scoped_lock lock(mutex_);
      busy_.erase(uid);
    }
    released_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards busy_
  std::condition_variable released_;
  std::unordered_set<std::string> busy_;
};

TInstanceClaims& Claims() {
  static TInstanceClaims claims;
  return claims;
}

}  // namespace

struct TPendingSeriesState {
  const TDBInterface* db = nullptr;
  std::string seriesUid;
  TPendingSeriesRows rows;
  bool open = false;       // its rows are handed over
  bool committed = false;  // ... and committed
  bool dropped = false;    // ... or dropped uncommitted
};

namespace {

// The pending series of this process, by database and Series Instance UID.
struct TPendingSeriesTable {
  std::mutex mutex;  // guards entries and every state's flags
  std::map<std::pair<const TDBInterface*, std::string>, TPendingSeriesRef> entries;
};

TPendingSeriesTable& PendingSeries() {
  static TPendingSeriesTable table;
  return table;
}

}  // namespace

std::string PendingSeriesPatientIds(const TArrayOfPatientID& ids) {
  std::string text;
  for (const TDICOMPatID& id : ids) {
    text += id.PatientID;
    text += '\x1f';
    text += id.IssuerOfPatientID;
    text += '\x1e';
  }
  return text;
}

TPendingSeriesEntry::TPendingSeriesEntry(const TDBInterface& db, const std::string& seriesUid,
                                         TPendingSeriesRows rows)
    : state_(std::make_shared<TPendingSeriesState>()) {
  state_->db = &db;
  state_->seriesUid = seriesUid;
  state_->rows = std::move(rows);
  TPendingSeriesTable& table = PendingSeries();
  std::scoped_lock lock(table.mutex);
  table.entries[{&db, seriesUid}] = state_;
}

TPendingSeriesEntry& TPendingSeriesEntry::operator=(TPendingSeriesEntry&& other) noexcept {
  if (this != &other) {
    Remove();
    state_ = std::exchange(other.state_, {});
  }
  return *this;
}

void TPendingSeriesEntry::Committed() {
  if (state_ == nullptr) return;
  {
    std::scoped_lock lock(PendingSeries().mutex);
    state_->committed = true;
  }
  Remove();
}

void TPendingSeriesEntry::Remove() {
  if (state_ == nullptr) return;
  TPendingSeriesTable& table = PendingSeries();
  std::scoped_lock lock(table.mutex);
  if (!state_->committed) state_->dropped = true;
  auto it = table.entries.find({state_->db, state_->seriesUid});
  if (it != table.entries.end() && it->second == state_) table.entries.erase(it);
  state_.reset();
}

void TPendingSeriesEntry::Open(const TPendingSeriesRef& ref) {
  if (ref == nullptr) return;
  std::scoped_lock lock(PendingSeries().mutex);
  ref->open = true;
}

TPendingSeriesRef TPendingSeriesEntry::Find(const TDBInterface& db, const std::string& seriesUid,
                                            TPendingSeriesRows& rows) {
  TPendingSeriesTable& table = PendingSeries();
  std::scoped_lock lock(table.mutex);
  auto it = table.entries.find({&db, seriesUid});
  if (it == table.entries.end()) return nullptr;
  const TPendingSeriesRef& state = it->second;
  if (!state->open || state->committed || state->dropped) return nullptr;
  rows = state->rows;
  return state;
}

TPendingSeriesEntry::TFollowed TPendingSeriesEntry::HandOverBehind(const TPendingSeriesRef& ref,
                                                                   const std::function<bool()>& handOver) {
  // Held while the object's rows are handed over: the rows it follows
  // cannot be dropped in between (a stop refuses new rows before it drops
  // any), so they are either ahead of it in the committer's queue or it is
  // refused.
  std::scoped_lock lock(PendingSeries().mutex);
  if (ref->committed) return TFollowed::kCommitted;
  if (ref->dropped) return TFollowed::kRefused;
  return handOver() ? TFollowed::kHandedOver : TFollowed::kRefused;
}

void TInstanceClaim::Take(const std::string& uid) {
  Drop();
  Claims().Claim(uid);
  uid_ = uid;
}

void TInstanceClaim::Drop() {
  if (!uid_.empty()) Claims().Release(uid_);
  uid_.clear();
}

}  // namespace archive::detail
