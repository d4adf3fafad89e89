/*
 * Routes each file operation to one of the registered stores: Find splits the URL at its first
 * colon, looks the store up by name and hands on the rest. Journal, change-folder, unnamed-file
 * and pending-marker calls go to the default store instead and need it to be a TDiskFileStore.
 * OpenFile and LoadFile ask the relocator for a second place once the first attempt has failed.
 * Calls that change or remove existing files raise a shared counter afterwards, by which readers
 * notice that kept content may be stale. The store map has no lock, so registering and clearing
 * must not overlap other calls.
 */
#include "store/StorageControler.h"

#include <algorithm>
#include <cerrno>

#include "store/DiskFileStore.h"
#include "store/EarlyFile.h"

// The index found is cast straight to the enum, so kStorageTypeTexts has to keep the order of
// TStorageType: "prim" is found at 3, which is stPrimary. The search starts at 1 because entry 0
// is the empty text of stNone, the answer for unknown texts anyway.
TStorageType StorageTypeFromText(std::string_view text) {
  for (std::size_t i = 1; i < kStorageTypeTexts.size(); ++i) {
    if (kStorageTypeTexts[i] == text) return static_cast<TStorageType>(i);
  }
  return stNone;
}

// Constructor and destructor are defined here because the header only forward-declares
// TEarlyFileWorkers, and the unique_ptr holding it needs the complete type to delete it.
TStorageControler::TStorageControler() = default;

TStorageControler::~TStorageControler() = default;

// Only the first colon splits: "A:b:c" gives store "A" and rest "b:c". `rest` may already be
// overwritten when nullptr comes back, so callers use it only with a store.
TBasicFileStore* TStorageControler::Find(const std::string& url, std::string& rest) const {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) return nullptr;
  rest = url.substr(colon + 1);
  if (rest.empty()) return nullptr;
  auto it = stores_.find(url.substr(0, colon));
  return it == stores_.end() ? nullptr : it->second.get();
}

std::int64_t TStorageControler::GetFileSize(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  return store ? store->GetFileSize(rest) : -1;
}

std::string TStorageControler::Relocated(const std::string& url) const {
  if (!relocator_) return {};
  // A reader is told the file did not open, as before, when the look-up
  // itself fails.
  try {
    std::string now = relocator_(url);
    // The same URL as answer counts as no answer, which spares a second attempt at the place that
    // just failed.
    return now == url ? std::string() : now;
  } catch (const std::exception&) {
    return {};
  }
}

// A reader takes a file's URL from its row and may open it much later (a
// retrieve of a large study, a download job); meanwhile the series may have
// moved to another storage path and its old folder gone. Only a failed open
// asks where the file is now, so a file in its place costs nothing more.
std::unique_ptr<TStream> TStorageControler::OpenFile(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  if (store == nullptr) return nullptr;
  // Only a null stream leads to the relocator; an exception from OpenRead goes straight to the
  // caller.
  if (std::unique_ptr<TStream> stream = store->OpenRead(rest)) return stream;
  const std::string now = Relocated(url);
  if (now.empty()) return nullptr;
  // Find overwrites `rest` with the one of the new URL. The relocator is not asked again if this
  // second place fails too.
  store = Find(now, rest);
  return store ? store->OpenRead(rest) : nullptr;
}

std::unique_ptr<TMemoryStream> TStorageControler::LoadFile(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  if (store == nullptr) return nullptr;
  try {
    return store->LoadToMemory(rest);
  } catch (const std::exception&) {
    const std::string now = Relocated(url);
    // Without a usable second place the store's original exception goes on, so the caller learns
    // why the first load failed. A failure of the second load raises its own.
    if (now.empty()) throw;
    store = Find(now, rest);
    if (store == nullptr) throw;
    return store->LoadToMemory(rest);
  }
}

std::vector<std::string> TStorageControler::OtherPathURLs(const std::string& url) const {
  std::vector<std::string> urls;
  std::string rest;
  // With the rest "{P:0001}a/b" the closing brace is at index 7, the path ID "0001" at 3 to 6 and
  // the relative path "a/b" from 8. A rest of eight characters or fewer has no relative path and
  // yields no URLs. The cast also turns an unknown store into nullptr.
  auto* disk = dynamic_cast<TDiskFileStore*>(Find(url, rest));
  // "{P:" + four characters of path ID + "}" before the relative path.
  if (disk == nullptr || rest.size() <= 8 || rest.compare(0, 3, "{P:") != 0 || rest[7] != '}') return urls;
  const std::string pathId = rest.substr(3, 4);
  for (const std::string& line : disk->PathList()) {
    const std::size_t eq = line.find('=');
    // The path ID is the text before "="; lines without one are skipped, and so is the path the
    // URL already names.
    if (eq == std::string::npos || line.compare(0, eq, pathId) == 0) continue;
    urls.push_back(disk->StoreName() + ":{P:" + line.substr(0, eq) + "}" + rest.substr(8));
  }
  return urls;
}

std::string TStorageControler::GetLocalFileName(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  return store ? store->GetLocalFileName(rest) : std::string();
}

std::string TStorageControler::BuildURL(const std::string& relativePath) {
  auto it = stores_.find(defaultStoreName_);
  return it == stores_.end() ? std::string() : it->second->BuildURL(relativePath);
}

// The change counter stays as it is: this makes a new file, so no reader can hold older content of
// it.
bool TStorageControler::WriteStream(TStream& stream, const std::string& url, std::string& fileName) {
  // The store the folder lives in: a file written for a folder of another
  // store (a series a mover placed there) belongs beside that folder.
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  return store && store->WriteStream(stream, rest, fileName);
}

int TStorageControler::OpenUnnamedFile() {
  auto it = stores_.find(defaultStoreName_);
  auto* disk = it == stores_.end() ? nullptr : dynamic_cast<TDiskFileStore*>(it->second.get());
  return disk == nullptr ? -1 : disk->OpenUnnamedFile();
}

bool TStorageControler::LinkUnnamedFile(int fd, const std::string& folderUrl, const std::string& fileName,
                                        TDiskFileStore::TNameOrder order) {
  std::string rest;
  // Folder URL and name are joined as they are, so the folder URL has to end with its own
  // separator.
  TBasicFileStore* store = Find(folderUrl + fileName, rest);
  auto it = stores_.find(defaultStoreName_);
  // The descriptor belongs to a file of the default store, so a folder of another store is refused
  // before any link is tried.
  if (store == nullptr || it == stores_.end() || store != it->second.get()) return false;
  auto* disk = dynamic_cast<TDiskFileStore*>(store);
  return disk != nullptr && disk->LinkUnnamedFile(fd, rest, order);
}

void TStorageControler::RemovePendingFile(const std::string& marker) {
  TDiskFileStore::RemovePendingFile(marker);
}

std::vector<std::pair<std::string, std::string>> TStorageControler::PendingFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  auto it = stores_.find(defaultStoreName_);
  auto* disk = it == stores_.end() ? nullptr : dynamic_cast<TDiskFileStore*>(it->second.get());
  if (disk == nullptr) return files;
  for (auto& file : disk->PendingFiles()) {
    // A marker without a rest gets an empty URL rather than "name:", so the caller can tell that
    // it names nothing.
    files.emplace_back(std::move(file.marker),
                       file.rest.empty() ? std::string() : disk->StoreName() + ":" + file.rest);
  }
  return files;
}

namespace {

// Answers nullptr both for an unregistered name and for a store that is not a disk store, so
// callers need one check only.
TDiskFileStore* DiskStore(const std::unordered_map<std::string, std::unique_ptr<TBasicFileStore>>& stores,
                          const std::string& name) {
  auto it = stores.find(name);
  return it == stores.end() ? nullptr : dynamic_cast<TDiskFileStore*>(it->second.get());
}

}  // namespace

TRedoJournal* TStorageControler::RedoJournal() {
  TDiskFileStore* disk = DiskStore(stores_, defaultStoreName_);
  return disk == nullptr ? nullptr : disk->RedoJournal();
}

std::string TStorageControler::ChangeFolder() const {
  TDiskFileStore* disk = DiskStore(stores_, defaultStoreName_);
  return disk == nullptr ? std::string() : disk->ChangeFolder();
}

std::string TStorageControler::RedoRest(const std::string& url) const {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  // If the default store is no disk store, DiskStore gives nullptr, which differs from the store
  // found, and the answer is empty as well.
  if (store == nullptr || store != DiskStore(stores_, defaultStoreName_)) return {};
  return rest;
}

std::string TStorageControler::RedoURL(const std::string& rest) const {
  return defaultStoreName_ + ":" + rest;
}

std::vector<TLeftRedoJournal> TStorageControler::TakeLeftRedoJournals(std::vector<std::string>& problems) {
  TDiskFileStore* disk = DiskStore(stores_, defaultStoreName_);
  if (disk == nullptr) return {};
  return TRedoJournal::TakeLeftJournals(disk->RedoFolder(), problems);
}

// The flag is never reset, not even by ClearFileStores. The sweep must not call this method
// itself, as it would wait for its own end.
void TStorageControler::RunPendingSweepOnce(const std::function<void()>& sweep) {
  std::call_once(pendingSweep_, sweep);
}

bool TStorageControler::MoveLocalFileIn(const std::string& localPath, const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  const bool moved = store && !localPath.empty() && store->MoveLocalFileIn(localPath, rest);
  // Callers read the cause of a failed move from errno, so it is saved across the counter update.
  const int cause = errno;
  NoteChange();
  errno = cause;
  return moved;
}

bool TStorageControler::CopyFile(const std::string& sourceUrl, const std::string& targetUrl) {
  std::string sourceRest;
  std::string targetRest;
  TBasicFileStore* source = Find(sourceUrl, sourceRest);
  TBasicFileStore* target = Find(targetUrl, targetRest);
  const bool copied = source && source == target && target->CopyFile(sourceRest, targetRest);
  // Counted after the copy, and also when it failed. Counting first would let a reader pair the
  // new count with the old bytes and keep them as current.
  NoteChange();
  return copied;
}

bool TStorageControler::ReplaceFile(TStream& stream, const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  const bool replaced = store && store->ReplaceFile(stream, rest);
  NoteChange();
  return replaced;
}

bool TStorageControler::DeleteFile(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  const bool deleted = store && store->DeleteFile(rest);
  NoteChange();
  return deleted;
}

bool TStorageControler::DeleteDirectory(const std::string& url) {
  std::string rest;
  TBasicFileStore* store = Find(url, rest);
  const bool deleted = store && store->DeleteDirectory(rest);
  NoteChange();
  return deleted;
}

void TStorageControler::PurgeDeleted(std::chrono::system_clock::time_point before) {
  // Goes by order_ because the unordered map keeps no registration order. An exception from one
  // store ends the round before the later ones.
  for (const std::string& name : order_) {
    auto it = stores_.find(name);
    if (it != stores_.end()) it->second->PurgeDeleted(before);
  }
}

void TStorageControler::AddFileStore(std::unique_ptr<TBasicFileStore> store) {
  if (!store) return;
  const std::string name = store->StoreName();
  // ClearFileStores leaves the default name set, so a store added afterwards under another name
  // does not become the default.
  if (stores_.empty() && defaultStoreName_.empty()) defaultStoreName_ = name;
  // A replaced store keeps its place in order_ and is not listed twice, so PurgeDeleted visits it
  // once.
  if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  stores_[name] = std::move(store);
}

void TStorageControler::StartEarlyFileWorkers(unsigned count) {
  // While workers exist a further call does nothing, even with another count.
  if (!earlyFileWorkers_) earlyFileWorkers_ = std::make_unique<archive::detail::TEarlyFileWorkers>(count);
}

void TStorageControler::StopEarlyFileWorkers() { earlyFileWorkers_.reset(); }

void TStorageControler::ClearFileStores() {
  stores_.clear();
  order_.clear();
  relocator_ = nullptr;
}
