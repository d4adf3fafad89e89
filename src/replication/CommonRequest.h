#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Clock.h"
#include "replication/PeerPacket.h"
#include "replication/ThreadTimer.h"

/// A request sent to peers: its operation, id and deadline (steady clock).
class TRequest {
 public:
  TRequest(std::int32_t id, std::int32_t timeoutMs, std::uint8_t operation);
  virtual ~TRequest() = default;
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  bool IsBlocking() const { return isBlocking_; }
  std::uint8_t Operation() const { return operation_; }
  std::int32_t ID() const { return id_; }
  TClock::TTimePoint Deadline() const { return deadline_; }

 protected:
  bool isBlocking_ = false;

 private:
  std::uint8_t operation_;
  std::int32_t id_;
  TClock::TTimePoint deadline_;
};

/// A request whose sender waits for a number of answers or its deadline.
/// The answers are owned by the request and kept in arrival order. Any
/// thread may add answers and release it; one thread waits.
class TBlockingRequest : public TRequest {
 public:
  TBlockingRequest(std::int32_t id, std::int32_t timeoutMs, std::uint8_t operation);

  /// Takes the answer and wakes the waiter once enough have arrived.
  virtual void AddAnswer(std::unique_ptr<TPeerPacket> packet);
  /// Wakes the waiter for good: the deadline has passed.
  void Release();
  /// Waits until at least `count` answers are held or the request is
  /// released; true when `count` answers are held. Answers that arrived
  /// before the call count, so a count already reached returns at once.
  bool Wait(std::int32_t count);
  /// Answer `index` (arrival order); owned by the request, valid while it
  /// lives. nullptr for an index out of range.
  TPeerPacket* GetAnswer(std::int32_t index) const;
  std::int32_t ReceivedCount() const;
  std::int32_t ExpectedCount() const;
  std::int32_t Timeout() const { return timeoutMs_; }

 private:
  // Guards the answers, the counts and released_. Taken after the
  // manager's lock when an answer is dispatched.
  mutable std::mutex lock_;
  std::condition_variable event_;
  bool released_ = false;
  std::int32_t receivedCount_ = 0;
  std::int32_t expectedCount_ = 0;
  std::int32_t timeoutMs_;
  std::vector<std::unique_ptr<TPeerPacket>> answers_;
};

/// Pairs answers with the requests that caused them by request id, and
/// releases waiters whose deadline has passed (checked every second on a
/// timer thread, so a request with a 1000 ms time-out waits 1 to 2 s when
/// answers are missing). Ids start at 1; 0 is never issued.
///
/// Use: NewRequest, send with its ID, Wait, read the answers, and
/// RemoveRequest in every case.
class TRequestManager {
 public:
  /// Period of the deadline check.
  static constexpr std::int32_t kCheckInterval = 1000;

  TRequestManager();
  virtual ~TRequestManager();
  TRequestManager(const TRequestManager&) = delete;
  TRequestManager& operator=(const TRequestManager&) = delete;

  /// A new listed request with a fresh id; owned by the manager until
  /// RemoveRequest.
  virtual TBlockingRequest* NewRequest(std::int32_t timeoutMs, std::uint8_t operation);
  /// Takes the request off the list and frees it with its answers.
  void RemoveRequest(TBlockingRequest* request);
  /// Hands the answer to the listed request with its id; frees it when no
  /// request has that id (it came too late).
  void DispatchAnswer(std::unique_ptr<TPeerPacket> packet);
  /// Releases every blocking request whose deadline has passed.
  void CheckTimeouts();
  /// Listed requests.
  std::size_t Count() const;

 private:
  // Called with lock_ held.
  TBlockingRequest* FindRequest(std::int32_t id) const;

  // Guards counter_ and requests_; taken alone (a request's own lock is
  // taken inside it).
  mutable std::mutex lock_;
  std::int32_t counter_ = 0;
  std::vector<std::unique_ptr<TBlockingRequest>> requests_;
  // Declared last: destroyed first, so no check runs on a list in teardown.
  std::unique_ptr<TThreadTimer> timer_;
};

/// The replication's request manager.
class TRepRequestManager : public TRequestManager {};
