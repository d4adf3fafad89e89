/*
 * Loads a queue of stored files ahead of the thread that takes them, a bounded number at a time.
 * The worker moves each URL from pending_ to loaded_ together with its stream, and GetNext pops
 * from the front, so the order of adding is kept. Two flags under one lock drive the exchange: a
 * loaded file wakes the caller, a taken one lets the worker refill.
 */
#include "store/FilePreloader.h"

#include <algorithm>

#include "host/Log.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

// A limit of 0 would never let the worker load, and GetNext would wait forever.
TFilePreloader::TFilePreloader(TStorageControler& storage, int maxLoaded)
    : TWorkerThread("FilePreloader", std::size_t{4} << 20),
      maxLoaded_(std::max(maxLoaded, 1)),
      storage_(storage) {}

TFilePreloader::~TFilePreloader() {
  Terminate();  // wakes both waits through the stop token
  WaitFor();
  std::unique_lock lock(lock_);
  callersDone_.wait(lock, [this] { return callers_ == 0; });
}

// Pushes without the lock, which holds only while the worker is not running yet.
void TFilePreloader::AddFile(const std::string& url) {
  if (started_) throw EFilePreloaderException("Adding files only allowed before threa was started.");
  pending_.push_back(url);
}

void TFilePreloader::Start() {
  started_ = true;
  Resume();
}

bool TFilePreloader::Finished() const {
  std::scoped_lock lock(lock_);
  return loaded_.empty() && pending_.empty();
}

// Exceptions end here, so a file that fails becomes a null entry in its place and the worker goes
// on.
std::unique_ptr<TStream> TFilePreloader::Load(const std::string& url) {
  std::unique_ptr<TStream> stream;
  try {
    if (storage_.GetFileSize(url) >= kStreamFromSize) {
      stream = storage_.OpenFile(url);
    } else {
      stream = storage_.LoadFile(url);
    }
  } catch (const std::exception& e) {
    GlobalLog().WarningFmt("[FilePreloader] Unable to load file '%s'. Exception: %s.", url.c_str(), e.what());
    stream.reset();
  }
  if (!stream) GlobalLog().WarningFmt("[FilePreloader] Unable to load file '%s'.", url.c_str());
  return stream;
}

void TFilePreloader::Execute() {
  while (!Terminated()) {
    std::ptrdiff_t count = 0;
    {
      std::unique_lock lock(lock_);
      if (!spaceEvent_.wait(lock, StopToken(), [this] { return spaceSignalled_; })) return;
      spaceSignalled_ = false;
      // With a limit of 4, 10 pending and 3 loaded, one more is read. Signed, since the difference
      // can fall below zero, and then the loop does nothing.
      count = std::min<std::ptrdiff_t>(maxLoaded_, static_cast<std::ptrdiff_t>(pending_.size())) -
              static_cast<std::ptrdiff_t>(loaded_.size());
    }
    for (std::ptrdiff_t i = 0; i < count && !Terminated(); ++i) {
      std::string url;
      {
        std::scoped_lock lock(lock_);
        // Never empty here: count is at most the pending files, and only this thread removes them.
        url = pending_.front();
      }
      // Read without the lock: the caller keeps taking loaded files.
      std::unique_ptr<TStream> stream = Load(url);
      {
        std::scoped_lock lock(lock_);
        loaded_.emplace_back(url, std::move(stream));
        // Counted as pending until here, so Finished stays false while a
        // file is read.
        pending_.pop_front();
        dataSignalled_ = true;
      }
      dataEvent_.notify_all();
    }
  }
}

std::unique_ptr<TStream> TFilePreloader::GetNext(std::string& url) {
  url.clear();
  std::unique_ptr<TStream> result;
  {
    std::unique_lock lock(lock_);
    if (Terminated()) return result;
    ++callers_;
    // An empty preloader counts as signalled: there is nothing to wait for.
    dataEvent_.wait(lock, StopToken(),
                    [this] { return dataSignalled_ || (loaded_.empty() && pending_.empty()); });
    if (!Terminated() && !loaded_.empty()) {
      url = loaded_.front().first;
      result = std::move(loaded_.front().second);
      loaded_.pop_front();
      // Stays set after the last file, so further calls return at once with nullptr.
      if (loaded_.empty() && !pending_.empty()) dataSignalled_ = false;
      spaceSignalled_ = true;
    }
    --callers_;
    // Under the lock: once it is released the destructor may go on.
    spaceEvent_.notify_one();
    callersDone_.notify_all();
  }
  return result;
}
