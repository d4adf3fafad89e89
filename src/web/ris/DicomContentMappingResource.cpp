/*
 * Keeps lists of coded values in memory, one per tag and language, with the meanings translated at
 * load time. Get looks in the map, lets Load query on a miss and looks again; the pointer it
 * returns stays valid until Release because the item is counted. One lock serialises loads,
 * another guards the map, the counts and the keys without codes. Release drops an aged list with
 * its last holder, while Clear detaches every list and waits for the holders.
 */
#include "web/ris/DicomContentMappingResource.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "db/DBInterface.h"
#include "dicom/data/TagUtils.h"
#include "platform/Exception.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr const char* kSelectCodes =
    "SELECT DISTINCT b.codevalue, b.CODEMEANING FROM CONTEXTGROUPMAP a left join CONTEXTGROUPITEM b on "
    "(b.GROUPID = a.GROUPID) where tag = :0 order by b.CODEMEANING";

// How often Clear looks again for holders that still have a removed item.
constexpr std::chrono::milliseconds kClearPoll{50};

// Guards the pointer gCache only, not the use of the cache behind it.
std::mutex gCacheLock;
std::unique_ptr<TDicomContentMappingResource> gCache;

}  // namespace

std::string TDCMRCacheItem::GetCode(int index) const {
  const std::string& line = GetLine(index);
  // Without an "=" find gives npos and the whole line is the code.
  return line.substr(0, line.find('='));
}

std::string TDCMRCacheItem::GetMeaning(const std::string& code) const {
  for (const std::string& line : lines_) {
    // Cuts at the first "=", so "A=b=c" has the code "A" and the meaning "b=c".
    std::size_t eq = line.find('=');
    std::string_view lineCode = std::string_view(line).substr(0, eq);
    if (platform::SameTextAscii(lineCode, code))
      return eq == std::string::npos ? std::string() : line.substr(eq + 1);
  }
  return {};
}

TDicomContentMappingResource::TDicomContentMappingResource(const TClock& clock) : clock_(clock) {}

TDicomContentMappingResource::~TDicomContentMappingResource() = default;

std::string TDicomContentMappingResource::MakeKey(std::uint32_t tag, const std::string& language) {
  return TagToTagText(tag) + language;
}

TDCMRCacheItem* TDicomContentMappingResource::TakeLocked(const std::string& key) {
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // Counted under the same lock as the lookup, so no Release can free the item in between.
  ++it->second->refCount_;
  return it->second.get();
}

TDCMRCacheItem* TDicomContentMappingResource::Get(std::uint32_t tag, TDBInterface& db,
                                                  const std::string& language) {
  const std::string key = MakeKey(tag, language);
  {
    std::scoped_lock lock(listLock_);
    if (TDCMRCacheItem* item = TakeLocked(key)) return item;
  }
  Load(tag, db, language);
  std::scoped_lock lock(listLock_);
  return TakeLocked(key);
}

void TDicomContentMappingResource::Load(std::uint32_t tag, TDBInterface& db, const std::string& language) {
  // Held across the query, so loads of different keys wait for each other too.
  std::scoped_lock loadLock(loadLock_);
  const std::string key = MakeKey(tag, language);
  {
    std::scoped_lock lock(listLock_);
    // Another caller may have loaded it while this one waited.
    if (items_.count(key) != 0) return;
    // The key holds the language, so a tag without codes is queried once per language.
    if (std::find(negative_.begin(), negative_.end(), key) != negative_.end()) return;
  }
  // Runs without listLock_, so lists already cached stay available meanwhile.
  std::unique_ptr<TBaseDataList> rows = db.OpenSQL(kSelectCodes, {TagToTagText(tag)}, kMaxRows);
  if (rows->GetCount() == 0) {
    std::scoped_lock lock(listLock_);
    negative_.push_back(key);
    return;
  }
  // The count starts at 0; Get raises it in its second lookup.
  auto item = std::make_unique<TDCMRCacheItem>(key, clock_.Now());
  item->lines_.reserve(static_cast<std::size_t>(rows->GetCount()));
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // A language without a catalogue would otherwise turn every meaning
    // into the translator's complaint about the language.
    item->lines_.push_back(row.GetItem(0).GetAsString() + "=" +
                           TranslateIfLoaded(row.GetItem(1).GetAsString(), language));
  }
  std::scoped_lock lock(listLock_);
  items_.emplace(key, std::move(item));
}

void TDicomContentMappingResource::Release(TDCMRCacheItem* item) {
  if (item == nullptr) return;
  // Declared outside the locked scope, so the item is destroyed after the lock is released.
  std::unique_ptr<TDCMRCacheItem> dropped;
  {
    std::scoped_lock lock(listLock_);
    if (--item->refCount_ > 0) return;
    // A list loaded at 12:00 and given back at 12:10 stays; Get does not look at the age, so an
    // older one is served until its count falls to zero here.
    if (item->loadTime_ + kMaxAge >= clock_.Now()) return;
    auto it = items_.find(item->key_);
    // An item Clear took out is freed by Clear, not here.
    if (it == items_.end() || it->second.get() != item) return;
    dropped = std::move(it->second);
    items_.erase(it);
  }
}

std::string TDicomContentMappingResource::GetCodeMeaning(std::uint32_t tag, const std::string& codeValue,
                                                         const std::string& language, TDBInterface& db) {
  TDCMRCacheItem* item = Get(tag, db, language);
  if (item == nullptr) return {};
  // Copied out before Release, which may free the item.
  std::string meaning = item->GetMeaning(codeValue);
  Release(item);
  return meaning;
}

void TDicomContentMappingResource::Clear() {
  std::vector<std::unique_ptr<TDCMRCacheItem>> removed;
  {
    std::scoped_lock lock(listLock_);
    removed.reserve(items_.size());
    // The items move but keep their addresses, so holders can read on; the calling thread must
    // hold none itself, or the wait never ends.
    for (auto& entry : items_) removed.push_back(std::move(entry.second));
    items_.clear();
    negative_.clear();
  }
  for (;;) {
    {
      std::scoped_lock lock(listLock_);
      std::erase_if(removed, [](const auto& item) { return item->refCount_ <= 0; });
      if (removed.empty()) return;
    }
    // Without the lock, so that holders can release their items.
    std::this_thread::sleep_for(kClearPoll);
  }
}

int TDicomContentMappingResource::GetCount() const {
  std::scoped_lock lock(listLock_);
  return static_cast<int>(items_.size());
}

TDicomContentMappingResource& DicomContentMappingResource() {
  std::scoped_lock lock(gCacheLock);
  if (!gCache) throw EOSError("The context-group cache does not exist.");
  return *gCache;
}

void CreateDicomContentMappingResource() {
  std::scoped_lock lock(gCacheLock);
  if (!gCache) gCache = std::make_unique<TDicomContentMappingResource>();
}

void DestroyDicomContentMappingResource() {
  std::unique_ptr<TDicomContentMappingResource> cache;
  {
    std::scoped_lock lock(gCacheLock);
    // Emptied under the lock, destroyed after it.
    cache = std::move(gCache);
  }
}
