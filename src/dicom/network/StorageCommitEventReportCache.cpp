/*
 * Reports wait here in a list in order of arrival, with a hash index from transaction key to list
 * node, so that finding, replacing or dropping one needs no scan. Add files a private copy and
 * bounds the list by count and by age; Extract hands the item over to the caller and forgets it.
 * List and index change together under one lock. The process-wide instance has to be created
 * before it is fetched, and the functions that manage it take no lock.
 */
#include "dicom/network/StorageCommitEventReportCache.h"

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Exception.h"
#include "platform/SqlDateTime.h"

namespace {

// Transaction UIDs are compared on this many characters.
constexpr std::size_t kKeyLength = 255;

std::unique_ptr<TStorageCommitEventReportCache> gCache;

}  // namespace

TSCEventReportItem::TSCEventReportItem() : Dataset(std::make_unique<TDicomDataset>()) {}

TSCEventReportItem::~TSCEventReportItem() = default;

TStorageCommitEventReportCache::TStorageCommitEventReportCache(TDayClock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return platform::NowLocalDayCount(); };
}

TStorageCommitEventReportCache::~TStorageCommitEventReportCache() = default;

std::string TStorageCommitEventReportCache::Key(const std::string& transactionUID) {
  return transactionUID.substr(0, kKeyLength);
}

// The caller holds the lock. The index entry goes first, because its key is read from the list
// node that the second statement frees.
void TStorageCommitEventReportCache::Remove(TList::iterator at) {
  index_.erase(at->first);
  reports_.erase(at);
}

void TStorageCommitEventReportCache::Add(TDicomDataset& dataset, std::int32_t eventType) {
  // The copy is made before the lock: a large report does not hold up the
  // jobs waiting for theirs.
  auto item = std::make_unique<TSCEventReportItem>();
  item->EventType = eventType;
  item->Dataset->Merge(dataset, 1);
  TDataElement* uid = item->Dataset->FindElement(tags::TransactionUID);
  const std::string key = uid && uid->GetValueCount() > 0 ? Key(uid->GetString(0)) : std::string();
  if (key.empty()) return;

  std::scoped_lock guard(lock_);
  const double now = clock_();
  item->Received = now;
  // Removing the earlier report first puts a repeated transaction at the back of the list, in line
  // with its new arrival time.
  if (auto found = index_.find(key); found != index_.end()) Remove(found->second);
  reports_.emplace_back(key, std::move(item));
  index_[key] = std::prev(reports_.end());
  ++addsSinceLastPurge_;
  if (reports_.size() > kMaxReports) {
    // Adds go over the limit by one at most: 1025 / 4 drops the 256 oldest and leaves 769, the new
    // report among them.
    std::size_t drop = reports_.size() / 4;
    while (drop-- > 0) Remove(reports_.begin());
  }
  if (addsSinceLastPurge_ > kAddsBetweenPurges) {
    for (auto it = reports_.begin(); it != reports_.end();) {
      // Remove invalidates the iterator of the erased node, so the successor is fetched
      // beforehand.
      auto next = std::next(it);
      if (now - it->second->Received > kMaxAgeDays) Remove(it);
      it = next;
    }
    addsSinceLastPurge_ = 0;
  }
}

std::unique_ptr<TSCEventReportItem> TStorageCommitEventReportCache::Extract(
    const std::string& transactionUID) {
  std::scoped_lock guard(lock_);
  auto found = index_.find(Key(transactionUID));
  if (found == index_.end()) return nullptr;
  // The item is moved out before Remove destroys the node that owned it.
  std::unique_ptr<TSCEventReportItem> item = std::move(found->second->second);
  Remove(found->second);
  return item;
}

std::size_t TStorageCommitEventReportCache::Count() const {
  std::scoped_lock guard(lock_);
  return reports_.size();
}

TStorageCommitEventReportCache& GlobalStorageCommitEventReportCache() {
  if (!gCache) throw Exception("The storage-commitment report cache does not exist.");
  return *gCache;
}

void CreateGlobalStorageCommitEventReportCache() {
  if (!gCache) gCache = std::make_unique<TStorageCommitEventReportCache>();
}

void DestroyGlobalStorageCommitEventReportCache() { gCache.reset(); }
