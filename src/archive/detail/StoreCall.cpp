#include "archive/detail/StoreCall.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <tuple>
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

struct TPendingRowsState {
  TDBInterface* db = nullptr;
  TPendingLevel level = TPendingLevel::kNone;
  std::string key;
  TPendingRows rows;
  bool open = false;       // its rows are handed over
  bool committed = false;  // ... and committed
  bool dropped = false;    // ... or dropped uncommitted
};

namespace {

// The pending rows of this process, by database, level and key.
struct TPendingRowsTable {
  std::mutex mutex;  // guards entries and every state's flags
  std::map<std::tuple<const TDBInterface*, TPendingLevel, std::string>, TPendingRowsRef> entries;
};

TPendingRowsTable& PendingRows() {
  static TPendingRowsTable table;
  return table;
}

}  // namespace

std::string PendingPatientIds(const TArrayOfPatientID& ids) {
  std::string text;
  for (const TDICOMPatID& id : ids) {
    text += id.PatientID;
    text += '\x1f';
    text += id.IssuerOfPatientID;
    text += '\x1e';
  }
  return text;
}

TPendingRowsEntry::TPendingRowsEntry(TDBInterface& db, TPendingLevel level, const std::string& key,
                                     TPendingRows rows)
    : state_(std::make_shared<TPendingRowsState>()) {
  state_->db = &db;
  state_->level = level;
  state_->key = key;
  state_->rows = std::move(rows);
  TPendingRowsTable& table = PendingRows();
  std::scoped_lock lock(table.mutex);
  table.entries[{&db, level, key}] = state_;
}

TPendingRowsEntry& TPendingRowsEntry::operator=(TPendingRowsEntry&& other) noexcept {
  if (this != &other) {
    Remove();
    state_ = std::exchange(other.state_, {});
  }
  return *this;
}

void TPendingRowsEntry::Committed() {
  if (state_ == nullptr) return;
  {
    std::scoped_lock lock(PendingRows().mutex);
    state_->committed = true;
  }
  Remove();
}

void TPendingRowsEntry::Remove() {
  if (state_ == nullptr) return;
  TPendingRowsTable& table = PendingRows();
  std::scoped_lock lock(table.mutex);
  if (!state_->committed) state_->dropped = true;
  auto it = table.entries.find({state_->db, state_->level, state_->key});
  if (it != table.entries.end() && it->second == state_) table.entries.erase(it);
  state_.reset();
}

void TPendingRowsEntry::Open(const TPendingRowsRef& ref) {
  if (ref == nullptr) return;
  {
    std::scoped_lock lock(PendingRows().mutex);
    ref->open = true;
  }
  // A writer waiting for the keys of these rows' creator can now file its
  // object under them instead of waiting for their commit.
  ref->db->WakeKeyHolds();
}

TPendingRowsRef TPendingRowsEntry::Find(const TDBInterface& db, const TPendingObject& object,
                                        TPendingLevel above, TPendingRows& rows, TPendingLevel& level) {
  TPendingRowsTable& table = PendingRows();
  std::scoped_lock lock(table.mutex);
  const auto open = [&](TPendingLevel at, const std::string& key) -> TPendingRowsRef {
    if (at <= above) return nullptr;
    auto it = table.entries.find({&db, at, key});
    if (it == table.entries.end()) return nullptr;
    const TPendingRowsRef& state = it->second;
    // Other patient identifiers (or, for a series, another study): the
    // object is checked against the committed rows, as any object, once
    // they are committed.
    if (!state->open || state->committed || state->dropped || state->rows.patientIds != object.patientIds)
      return nullptr;
    if (at == TPendingLevel::kSeries && state->rows.studyUid != object.studyUid) return nullptr;
    return state;
  };
  TPendingRowsRef found = open(TPendingLevel::kSeries, object.seriesUid);
  level = TPendingLevel::kSeries;
  if (found == nullptr) {
    found = open(TPendingLevel::kStudy, object.studyUid);
    level = TPendingLevel::kStudy;
  }
  if (found == nullptr && object.byPatient) {
    found = open(TPendingLevel::kPatient, object.patientIds);
    level = TPendingLevel::kPatient;
  }
  if (found == nullptr) {
    level = TPendingLevel::kNone;
    return nullptr;
  }
  rows = found->rows;
  return found;
}

bool TPendingRowsEntry::StillPending(const TPendingRowsRef& ref) {
  std::scoped_lock lock(PendingRows().mutex);
  return ref->open && !ref->committed && !ref->dropped;
}

TPendingRowsEntry::TFollowed TPendingRowsEntry::HandOverBehind(const TPendingRowsRef& ref,
                                                               const std::function<bool()>& handOver) {
  // Held while the object's rows are handed over: the rows it follows
  // cannot be dropped in between (a stop refuses new rows before it drops
  // any), so they are either ahead of it in the committer's queue or it is
  // refused.
  std::scoped_lock lock(PendingRows().mutex);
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
