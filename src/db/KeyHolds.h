#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/// Named keys that writers hold while they look for a row and create it
/// when it is missing, so that no other writer of this process does the
/// same in between: a patient's ID pair, a Study or a Series Instance UID.
/// A hold lasts until the rows it guards are committed, so a writer that
/// waited finds them when it looks again.
///
/// A hold takes all its keys at once, when none of them is held by another
/// hold, so holds never wait for each other in a circle. A thread keeps at
/// most one hold at a time (a second one could wait for its own first).
///
/// These holds reach only the threads of this process; a hold can carry a
/// further release step for a hold of the same keys outside it (the
/// database's, which other processes writing the same database see).
class TKeyHolds {
 public:
  /// Releases its keys when it goes (or is reset); movable.
  class THold {
   public:
    THold() = default;
    THold(THold&& other) noexcept;
    THold& operator=(THold&& other) noexcept;
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    ~THold();
    void Reset();
    bool Empty() const { return keys_.empty(); }
    /// The keys, sorted, each once.
    const std::vector<std::string>& Keys() const { return keys_; }
    /// Runs `release` when the hold goes, before its keys are given back.
    void OnRelease(std::function<void()> release) { release_ = std::move(release); }

   private:
    friend class TKeyHolds;
    THold(TKeyHolds* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    TKeyHolds* owner_ = nullptr;
    std::vector<std::string> keys_;
    std::function<void()> release_;
  };

  TKeyHolds() = default;
  TKeyHolds(const TKeyHolds&) = delete;
  TKeyHolds& operator=(const TKeyHolds&) = delete;

  /// Waits until no other hold has any of the keys, then holds them all.
  /// Repeated keys count once; no keys give an empty hold at once. When
  /// another hold has one of the keys, `waiting` (if set) is called with
  /// true before the wait and with false once it ends, without the holds'
  /// lock: the holder may need a hand to finish sooner. While it waits,
  /// `giveUp` (if set) is asked under the holds' lock at every release and
  /// every Wake: once it answers true, the wait ends with an empty hold.
  [[nodiscard]] THold Hold(std::vector<std::string> keys, const std::function<void(bool)>& waiting = {},
                           const std::function<bool()>& giveUp = {});
  /// Has every waiting Hold ask its `giveUp` again: what it waits for may
  /// no longer be needed.
  void Wake();
  /// True while some hold has the key.
  bool Held(const std::string& key) const;

 private:
  void Release(const std::vector<std::string>& keys);

  mutable std::mutex mutex_;  // guards held_
  std::condition_variable released_;
  std::unordered_set<std::string> held_;
};

/// Keys that many users share at once and that a writer takes alone: the
/// storing path shares the keys of the study and the series it files an
/// object into from before it looks them up until the object's rows are
/// committed. A background remover passes over a key that is shared
/// (TryTakeAlone); a writer that moves or deletes a study waits until the
/// stores into it are committed, and later ones wait for it (TakeAlone).
/// In this process only.
///
/// Lock order: a thread takes keys alone before any key hold (TKeyHolds)
/// and shares keys before its key holds too, so a share never waits for a
/// taker that waits for a key hold of the sharer.
class TSharedKeys {
 public:
  /// Gives its share back when it goes (or is reset); movable.
  class TShare {
   public:
    TShare() = default;
    TShare(TShare&& other) noexcept;
    TShare& operator=(TShare&& other) noexcept;
    TShare(const TShare&) = delete;
    TShare& operator=(const TShare&) = delete;
    ~TShare() { Reset(); }
    void Reset();

   private:
    friend class TSharedKeys;
    TShare(TSharedKeys* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    TSharedKeys* owner_ = nullptr;
    std::string key_;
  };

  /// Keys taken alone by TakeAlone; given back when it goes (or is reset);
  /// movable.
  class TAlone {
   public:
    TAlone() = default;
    TAlone(TAlone&& other) noexcept;
    TAlone& operator=(TAlone&& other) noexcept;
    TAlone(const TAlone&) = delete;
    TAlone& operator=(const TAlone&) = delete;
    ~TAlone() { Reset(); }
    void Reset();

   private:
    friend class TSharedKeys;
    TAlone(TSharedKeys* owner, std::vector<std::string> keys) : owner_(owner), keys_(std::move(keys)) {}
    TSharedKeys* owner_ = nullptr;
    std::vector<std::string> keys_;
  };

  TSharedKeys() = default;
  TSharedKeys(const TSharedKeys&) = delete;
  TSharedKeys& operator=(const TSharedKeys&) = delete;

  /// Waits while another thread has the key alone, then shares it. The
  /// thread that has it alone shares it at once: its own stores into the
  /// study it moves.
  [[nodiscard]] TShare Share(const std::string& key);
  /// Takes the key alone and answers true when nobody shares it; answers
  /// false at once otherwise. GiveBackAlone ends it.
  [[nodiscard]] bool TryTakeAlone(const std::string& key);
  void GiveBackAlone(const std::string& key);
  /// Takes all the keys alone at once, once no other thread has any of
  /// them alone, then waits until nobody shares any of them; from the
  /// moment it has them, new shares wait, so a steady flow of stores
  /// cannot keep it waiting. `waiting` (if set) is called with true before
  /// a wait and with false after it, without the keys' lock: the shares
  /// may be given back only once a committer has written their rows. The
  /// calling thread must share none of the keys.
  [[nodiscard]] TAlone TakeAlone(std::vector<std::string> keys,
                                 const std::function<void(bool)>& waiting = {});

 private:
  void Unshare(const std::string& key);
  void GiveBack(const std::vector<std::string>& keys);

  std::mutex mutex_;  // guards shares_ and alone_
  std::condition_variable released_;
  std::unordered_map<std::string, int> shares_;
  // Each key taken alone, with the thread that has it.
  std::unordered_map<std::string, std::thread::id> alone_;
};
