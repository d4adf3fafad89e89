/*
 * Keeps a numbered list of folders awaiting a flush: Add before making one, Among before flushing,
 * Flushed with that list afterwards.
 */
#include "store/detail/UnflushedFolders.h"

namespace store::detail {

std::uint64_t TUnflushedFolders::Add(const std::string& folder) {
  std::scoped_lock lock(lock_);
  const std::uint64_t number = ++next_;
  folders_[folder] = number;
  count_.store(folders_.size());
  return number;
}

TUnflushedFolders::TList TUnflushedFolders::Among(const std::string& path) const {
  TList found;
  if (count_.load() == 0) return found;
  std::scoped_lock lock(lock_);
  for (std::string p = path; !p.empty();) {
    if (auto it = folders_.find(p); it != folders_.end()) found.emplace_back(*it);
    const std::size_t slash = p.rfind('/');
    // "/a/b/c" is looked up as "/a/b/c", "/a/b" and "/a"; the root is left out.
    if (slash == std::string::npos || slash == 0) break;
    p.resize(slash);
  }
  return found;
}

void TUnflushedFolders::Flushed(const TList& folders) {
  if (folders.empty()) return;
  std::scoped_lock lock(lock_);
  for (const auto& [folder, number] : folders) {
    // A folder listed as 3 but added again as 5 stays, because the flush covered only the earlier
    // one.
    if (auto it = folders_.find(folder); it != folders_.end() && it->second == number) folders_.erase(it);
  }
  count_.store(folders_.size());
}

}  // namespace store::detail
