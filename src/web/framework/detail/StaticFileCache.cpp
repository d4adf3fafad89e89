/*
 * Keeps the bytes of small files in memory under a string key. A caller asks Fresh first; on
 * nullptr it looks at the file itself and offers the version it found to Same, and on a second
 * nullptr it hands the content to Put. One mutex guards the map and the byte total, while an
 * entry's two timestamps are atomics updated outside it. Entries go out as shared pointers, so one
 * that is erased or replaced stays valid for whoever still holds it.
 */
#include "web/framework/detail/StaticFileCache.h"

#include <algorithm>
#include <vector>

namespace web::detail {

namespace {

std::int64_t Ticks(TStaticFileCache::TSteady time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<TCachedFile> TStaticFileCache::Find(const std::string& key) const {
  std::scoped_lock guard(lock_);
  auto found = files_.find(key);
  return found == files_.end() ? nullptr : found->second;
}

void TStaticFileCache::EraseLocked(const std::string& key) {
  auto found = files_.find(key);
  if (found == files_.end()) return;
  total_ -= found->second->Content.size();
  files_.erase(found);
}

std::shared_ptr<const TCachedFile> TStaticFileCache::Fresh(const std::string& key, TSteady now) {
  const std::shared_ptr<TCachedFile> file = Find(key);
  if (!file) return nullptr;
  const std::int64_t ticks = Ticks(now);
  // With the default Recheck of one second, an entry checked 0.4 s ago is served and one checked
  // exactly 1 s ago is not. Relaxed order is enough: the bytes were published through the lock.
  if (ticks - file->CheckedAt.load(std::memory_order_relaxed) >= limits_.Recheck.count()) return nullptr;
  file->UsedAt.store(ticks, std::memory_order_relaxed);
  return file;
}

std::shared_ptr<const TCachedFile> TStaticFileCache::Same(const std::string& key, const TFileVersion& version,
                                                          TSteady now) {
  const std::shared_ptr<TCachedFile> file = Find(key);
  if (!file || !(file->Version == version)) return nullptr;
  file->CheckedAt.store(Ticks(now), std::memory_order_relaxed);
  file->UsedAt.store(Ticks(now), std::memory_order_relaxed);
  return file;
}

void TStaticFileCache::Put(const std::string& key, const TFileVersion& version, std::string_view content,
                           TSteady now, TReal realNow) {
  // A length other than the version's size means that content and version do not belong together.
  // Any older entry goes as well, since it is outdated by now.
  if (content.size() > limits_.MaxFile || content.size() > limits_.MaxTotal ||
      static_cast<off_t>(content.size()) != version.Size) {
    Drop(key);
    return;
  }
  const auto changed = TReal(std::chrono::duration_cast<TReal::duration>(
      std::chrono::seconds(version.Changed.tv_sec) + std::chrono::nanoseconds(version.Changed.tv_nsec)));
  // A change time ahead of the clock gives a negative age and is refused too.
  if (realNow - changed < limits_.Settle) {
    Drop(key);
    return;
  }
  auto file = std::make_shared<TCachedFile>();
  file->Content.assign(content);
  file->Version = version;
  file->CheckedAt.store(Ticks(now), std::memory_order_relaxed);
  file->UsedAt.store(Ticks(now), std::memory_order_relaxed);
  std::scoped_lock guard(lock_);
  // The old entry must go first: emplace would not replace it, and its bytes would count against
  // the new ones.
  EraseLocked(key);
  MakeRoom(content.size());
  total_ += content.size();
  files_.emplace(key, std::move(file));
}

void TStaticFileCache::Drop(const std::string& key) {
  std::scoped_lock guard(lock_);
  EraseLocked(key);
}

std::size_t TStaticFileCache::GetTotal() const {
  std::scoped_lock guard(lock_);
  return total_;
}

std::size_t TStaticFileCache::GetCount() const {
  std::scoped_lock guard(lock_);
  return files_.size();
}

// Needs the lock held and `needed` within MaxTotal, which Put has checked, so emptying the map
// always suffices.
void TStaticFileCache::MakeRoom(std::size_t needed) {
  if (total_ + needed <= limits_.MaxTotal) return;
  // Rare (a site's served files are few), so a sort of all entries is fine.
  std::vector<std::pair<std::int64_t, const std::string*>> byUse;
  byUse.reserve(files_.size());
  for (const auto& [key, file] : files_)
    byUse.emplace_back(file->UsedAt.load(std::memory_order_relaxed), &key);
  std::sort(byUse.begin(), byUse.end());
  // Keys are copied because byUse points into the map nodes that the erasing destroys.
  std::vector<std::string> leaving;
  std::size_t total = total_;
  for (const auto& [used, key] : byUse) {
    if (total + needed <= limits_.MaxTotal) break;
    total -= files_.at(*key)->Content.size();
    leaving.push_back(*key);
  }
  for (const std::string& key : leaving) files_.erase(key);
  total_ = total;
}

TStaticFileCache& ServedFileCache() {
  static TStaticFileCache cache;
  return cache;
}

}  // namespace web::detail
