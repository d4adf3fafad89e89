#include "archive/detail/StoreCall.h"

#include <condition_variable>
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
