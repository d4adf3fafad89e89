#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"

class TDBInterface;

/// One cached list of coded values of a tag in one user-interface
/// language: lines "code value=meaning", the meaning already translated,
/// in the order of the untranslated meanings. Read only between
/// TDicomContentMappingResource::Get and Release; the lines never change
/// while the item lives.
class TDCMRCacheItem {
 public:
  TDCMRCacheItem(std::string key, TClock::TTimePoint loadTime) : key_(std::move(key)), loadTime_(loadTime) {}
  TDCMRCacheItem(const TDCMRCacheItem&) = delete;
  TDCMRCacheItem& operator=(const TDCMRCacheItem&) = delete;

  const std::string& Key() const { return key_; }
  int GetCount() const { return static_cast<int>(lines_.size()); }
  /// The whole line; raises std::out_of_range for an index out of range.
  const std::string& GetLine(int index) const { return lines_.at(static_cast<std::size_t>(index)); }
  /// The text before the first "=" of the line.
  std::string GetCode(int index) const;
  /// The text after the first "=" of the first line whose code equals
  /// `code` without regard to case; empty when there is none.
  std::string GetMeaning(const std::string& code) const;

 private:
  friend class TDicomContentMappingResource;

  const std::string key_;
  std::vector<std::string> lines_;
  // Guarded by the owning cache's list lock.
  std::int32_t refCount_ = 0;
  const TClock::TTimePoint loadTime_;
};

/// The process-wide cache of coded-value lists per tag and language, read
/// from CONTEXTGROUPMAP and CONTEXTGROUPITEM. Items are handed out counted;
/// an unreferenced item older than ten minutes is dropped at its last
/// release. Tags without codes are remembered until Clear, so that pages
/// asking for many tags do not query the database on every request.
///
/// Any thread may call any operation. Lock order: the load lock before the
/// list lock; the load lock is never taken while the list lock is held, and
/// no lock is held while a caller reads an item.
class TDicomContentMappingResource {
 public:
  /// How long a loaded list is kept at least.
  static constexpr std::chrono::minutes kMaxAge{10};
  /// Most rows one tag's query reads.
  static constexpr int kMaxRows = 10000;

  /// `clock` must outlive the cache; tests hand in one they move.
  explicit TDicomContentMappingResource(const TClock& clock = SteadyClock());
  ~TDicomContentMappingResource();
  TDicomContentMappingResource(const TDicomContentMappingResource&) = delete;
  TDicomContentMappingResource& operator=(const TDicomContentMappingResource&) = delete;

  /// The list of `tag` in `language` with its count raised, loading it on
  /// first use; nullptr when the tag has no codes. Every item returned must
  /// go back through Release. A database failure raises and caches nothing.
  TDCMRCacheItem* Get(std::uint32_t tag, TDBInterface& db, const std::string& language);
  /// Gives back an item of Get; nullptr does nothing.
  void Release(TDCMRCacheItem* item);
  /// The translated meaning of one code value; empty when the tag has no
  /// codes or the code is not among them.
  std::string GetCodeMeaning(std::uint32_t tag, const std::string& codeValue, const std::string& language,
                             TDBInterface& db);
  /// Empties the cache and the list of tags without codes; returns once no
  /// removed item is held any more (waits without a time limit).
  void Clear();
  /// Number of cached lists.
  int GetCount() const;

  /// The key of a list: the tag's eight upper-case hexadecimal digits
  /// followed directly by the language code.
  static std::string MakeKey(std::uint32_t tag, const std::string& language);

 private:
  void Load(std::uint32_t tag, TDBInterface& db, const std::string& language);
  /// The item of `key` with its count raised, or nullptr; list lock held.
  TDCMRCacheItem* TakeLocked(const std::string& key);

  const TClock& clock_;
  // Serialises loads, so that callers asking for the same uncached list
  // cause one query. Taken before listLock_, never while holding it.
  std::mutex loadLock_;
  // Guards items_, every item's reference count and negative_.
  mutable std::mutex listLock_;
  std::unordered_map<std::string, std::unique_ptr<TDCMRCacheItem>> items_;
  std::vector<std::string> negative_;
};

/// The one cache. Raises EOSError before CreateDicomContentMappingResource.
TDicomContentMappingResource& DicomContentMappingResource();
/// Creates (start-up, once) and frees (shut-down, after its holders are
/// gone) the cache.
void CreateDicomContentMappingResource();
void DestroyDicomContentMappingResource();
