#include "db/KeyHolds.h"

#include <algorithm>
#include <utility>

TKeyHolds::THold::THold(THold&& other) noexcept
    : owner_(other.owner_), keys_(std::move(other.keys_)), release_(std::move(other.release_)) {
  other.owner_ = nullptr;
  other.keys_.clear();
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
  const bool waited = !free() && waiting;
  if (waited) {
    lock.unlock();
    waiting(true);
    lock.lock();
  }
  bool gaveUp = false;
  released_.wait(lock, [&] {
    if (free()) return true;
    gaveUp = giveUp && giveUp();
    return gaveUp;
  });
  THold hold;
  if (!gaveUp) {
    held_.insert(keys.begin(), keys.end());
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
  std::unique_lock lock(mutex_);
  released_.wait(lock, [&] { return !alone_.contains(key); });
  ++shares_[key];
  return TShare(this, key);
}

bool TSharedKeys::TryTakeAlone(const std::string& key) {
  std::scoped_lock lock(mutex_);
  if (shares_.contains(key) || alone_.contains(key)) return false;
  alone_.insert(key);
  return true;
}

void TSharedKeys::GiveBackAlone(const std::string& key) {
  {
    std::scoped_lock lock(mutex_);
    alone_.erase(key);
  }
  released_.notify_all();
}

void TSharedKeys::Unshare(const std::string& key) {
  std::scoped_lock lock(mutex_);
  auto it = shares_.find(key);
  if (it != shares_.end() && --it->second == 0) shares_.erase(it);
}
