/*
 * Lets threads of one process reserve named keys in two ways: held by one owner at a time, or
 * shared by many and taken alone by one. Each class keeps its keys under one mutex and lets
 * waiters sleep on one condition variable. Hold, Share and TakeAlone return movable guards that
 * give the keys back when they go; a guard keeps a bare pointer to its owner, which must outlive
 * it. TryTakeAlone has no guard and needs GiveBackAlone.
 */
#include "db/KeyHolds.h"

#include <algorithm>
#include <utility>

TKeyHolds::THold::THold(THold&& other) noexcept
    : owner_(other.owner_), keys_(std::move(other.keys_)), release_(std::move(other.release_)) {
  other.owner_ = nullptr;
  other.keys_.clear();
  // A moved-from std::function may still hold its target, so it is cleared here; otherwise the
  // release step could run twice.
  other.release_ = nullptr;
}

TKeyHolds::THold& TKeyHolds::THold::operator=(THold&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = other.owner_;
    keys_ = std::move(other.keys_);
    release_ = std::move(other.release_);
    other.owner_ = nullptr;
    other.keys_.clear();
    other.release_ = nullptr;
  }
  return *this;
}

TKeyHolds::THold::~THold() { Reset(); }

void TKeyHolds::THold::Reset() {
  if (release_) {
    // Taken out of the member first, so that it runs only once, and run before the keys go back: a
    // thread woken by Release finds the outer hold already ended. It must not throw, since the
    // destructor comes through here.
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }
  if (owner_ != nullptr && !keys_.empty()) owner_->Release(keys_);
  owner_ = nullptr;
  keys_.clear();
}

TKeyHolds::THold TKeyHolds::Hold(std::vector<std::string> keys, const std::function<void(bool)>& waiting,
                                 const std::function<bool()>& giveUp) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return {};
  const auto free = [&] {
    return std::none_of(keys.begin(), keys.end(),
                        [&](const std::string& key) { return held_.contains(key); });
  };
  std::unique_lock lock(mutex_);
  // The state may change while the lock is dropped for the callback, so this answer only decides
  // about the callbacks; the wait below asks again.
  const bool waited = !free() && waiting;
  if (waited) {
    lock.unlock();
    waiting(true);
    lock.lock();
  }
  bool gaveUp = false;
  released_.wait(lock, [&] {
    if (free()) return true;
    // Asked only when the keys are not free, so a hold that can be had wins. It runs with mutex_
    // locked and must not call Hold, Held or Wake.
    gaveUp = giveUp && giveUp();
    return gaveUp;
  });
  THold hold;
  if (!gaveUp) {
    held_.insert(keys.begin(), keys.end());
    // The hold overwritten here is empty, so its Reset does not call Release, which would lock the
    // mutex this thread already has.
    hold = THold(this, std::move(keys));
  }
  lock.unlock();
  if (waited) waiting(false);
  return hold;
}

void TKeyHolds::Wake() {
  // Taken, so that a waiter between its question and its wait cannot miss
  // the wake.
  { std::scoped_lock lock(mutex_); }
  released_.notify_all();
}

bool TKeyHolds::Held(const std::string& key) const {
  std::scoped_lock lock(mutex_);
  return held_.contains(key);
}

void TKeyHolds::Release(const std::vector<std::string>& keys) {
  {
    std::scoped_lock lock(mutex_);
    for (const std::string& key : keys) held_.erase(key);
  }
  released_.notify_all();
}

TSharedKeys::TShare::TShare(TShare&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

TSharedKeys::TShare& TSharedKeys::TShare::operator=(TShare&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void TSharedKeys::TShare::Reset() {
  if (owner_ != nullptr) owner_->Unshare(key_);
  owner_ = nullptr;
  key_.clear();
}

TSharedKeys::TShare TSharedKeys::Share(const std::string& key) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] {
    auto it = alone_.find(key);
    return it == alone_.end() || it->second == self;
  });
  ++shares_[key];
  return TShare(this, key);
}

bool TSharedKeys::TryTakeAlone(const std::string& key) {
  std::scoped_lock lock(mutex_);
  if (shares_.contains(key) || alone_.contains(key)) return false;
  alone_.emplace(key, std::this_thread::get_id());
  return true;
}

void TSharedKeys::GiveBackAlone(const std::string& key) { GiveBack({key}); }

// Unlike Share, the first wait makes no exception for the calling thread: if it already has one of
// the keys alone, it waits for itself.
TSharedKeys::TAlone TSharedKeys::TakeAlone(std::vector<std::string> keys,
                                           const std::function<void(bool)>& waiting) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return {};
  const auto any = [&keys](const auto& set) {
    return std::any_of(keys.begin(), keys.end(),
                       [&set](const std::string& key) { return set.contains(key); });
  };
  std::unique_lock lock(mutex_);
  const bool waits = any(alone_) || any(shares_);
  if (waits && waiting) {
    lock.unlock();
    waiting(true);
    lock.lock();
  }
  // All keys at once, as key holds take theirs: two takers never wait for
  // each other in a circle. Shares still held are waited for after that.
  released_.wait(lock, [&] { return !any(alone_); });
  // Entered before the shares are gone, which makes Share wait in other threads from here on. With
  // two shares out, the taker sleeps until Unshare has counted down to 0.
  for (const std::string& key : keys) alone_.emplace(key, std::this_thread::get_id());
  released_.wait(lock, [&] { return !any(shares_); });
  lock.unlock();
  if (waits && waiting) waiting(false);
  return TAlone(this, std::move(keys));
}

void TSharedKeys::GiveBack(const std::vector<std::string>& keys) {
  {
    std::scoped_lock lock(mutex_);
    for (const std::string& key : keys) alone_.erase(key);
  }
  released_.notify_all();
}

void TSharedKeys::Unshare(const std::string& key) {
  bool last = false;
  {
    std::scoped_lock lock(mutex_);
    auto it = shares_.find(key);
    // The entry goes at zero, because TakeAlone and TryTakeAlone take a key's mere presence in the
    // map for a share.
    if (it != shares_.end() && --it->second == 0) {
      shares_.erase(it);
      last = true;
    }
  }
  // A taker may wait for the last share of its key.
  if (last) released_.notify_all();
}

TSharedKeys::TAlone::TAlone(TAlone&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), keys_(std::move(other.keys_)) {
  other.keys_.clear();
}

TSharedKeys::TAlone& TSharedKeys::TAlone::operator=(TAlone&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::exchange(other.owner_, nullptr);
    keys_ = std::move(other.keys_);
    other.keys_.clear();
  }
  return *this;
}

void TSharedKeys::TAlone::Reset() {
  if (owner_ != nullptr && !keys_.empty()) owner_->GiveBack(keys_);
  owner_ = nullptr;
  keys_.clear();
}
