#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Exception.h"
#include "platform/WorkerThread.h"

class TStorageControler;
class TStream;

/// AddFile after Start.
VR_DECLARE_EXCEPTION(EFilePreloaderException, Exception);

/// Reads stored files ahead of a sender on a thread of its own, so that
/// reading the file store and sending over the network overlap. The sender
/// adds the URLs of all files, starts the preloader and takes the files one
/// by one in the order given; at most `maxLoaded` loaded files wait at once.
/// Files from kStreamFromSize bytes up are opened as streams on the store,
/// smaller ones read into memory.
///
/// Two threads: the worker and the one caller. Destroying the preloader
/// ends both waits (the worker's for space, the caller's for data) and
/// frees the files not taken.
class TFilePreloader : public TWorkerThread {
 public:
  static constexpr std::int64_t kStreamFromSize = 52428800;

  /// `storage` is not owned and must outlive the preloader.
  TFilePreloader(TStorageControler& storage, int maxLoaded);
  ~TFilePreloader() override;

  /// Only before Start; afterwards raises EFilePreloaderException.
  void AddFile(const std::string& url);
  /// Begins loading.
  void Start();
  /// Waits for the next file in order and hands its stream over; nullptr
  /// for a file that could not be loaded (with its URL in `url`), and
  /// nullptr with an empty `url` once every file was taken or the
  /// preloader is being destroyed.
  std::unique_ptr<TStream> GetNext(std::string& url);
  /// True once every file was taken.
  bool Finished() const;

 protected:
  void Execute() override;

 private:
  std::unique_ptr<TStream> Load(const std::string& url);

  int maxLoaded_;
  // Guards loaded_, pending_, both event flags and callers_.
  mutable std::mutex lock_;
  std::deque<std::pair<std::string, std::unique_ptr<TStream>>> loaded_;
  std::deque<std::string> pending_;
  // Space event (automatic reset, signalled at first): the worker may load.
  std::condition_variable_any spaceEvent_;
  bool spaceSignalled_ = true;
  // Data event (manual reset): a loaded file, or the end, is there.
  std::condition_variable_any dataEvent_;
  bool dataSignalled_ = false;
  // Callers inside GetNext, which the destructor waits out.
  int callers_ = 0;
  std::condition_variable callersDone_;
  TStorageControler& storage_;
  bool started_ = false;
};
