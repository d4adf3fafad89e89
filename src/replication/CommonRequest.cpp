/*
 * Matches answers from a peer to the requests waiting for them. A caller gets a request from
 * TRequestManager, blocks in Wait, reads the answers and hands the request back through
 * RemoveRequest. Meanwhile DispatchAnswer delivers packets by request number, and a timer releases
 * requests whose deadline has passed. The manager's lock guards the list and the counter, each
 * request's own lock its answers; where both are needed, the manager's is taken first.
 */
#include "replication/CommonRequest.h"

#include <algorithm>

TRequest::TRequest(std::int32_t id, std::int32_t timeoutMs, std::uint8_t operation)
    : operation_(operation), id_(id), deadline_(SteadyClock().Now() + std::chrono::milliseconds(timeoutMs)) {}

TBlockingRequest::TBlockingRequest(std::int32_t id, std::int32_t timeoutMs, std::uint8_t operation)
    : TRequest(id, timeoutMs, operation), timeoutMs_(timeoutMs) {
  isBlocking_ = true;
}

void TBlockingRequest::AddAnswer(std::unique_ptr<TPeerPacket> packet) {
  std::scoped_lock lock(lock_);
  answers_.push_back(std::move(packet));
  ++receivedCount_;
  if (receivedCount_ >= expectedCount_) event_.notify_all();
}

void TBlockingRequest::Release() {
  std::scoped_lock lock(lock_);
  released_ = true;
  event_.notify_all();
}

// Answers that came before the call count too: with two already there, Wait(2) returns at once.
// After a release the result still depends on the count, so it is true when enough answers had
// arrived.
bool TBlockingRequest::Wait(std::int32_t count) {
  std::unique_lock lock(lock_);
  expectedCount_ = count;
  event_.wait(lock, [&] { return receivedCount_ >= expectedCount_ || released_; });
  return receivedCount_ >= expectedCount_;
}

// The request keeps ownership of the packet, so the pointer must not be used after RemoveRequest.
TPeerPacket* TBlockingRequest::GetAnswer(std::int32_t index) const {
  std::scoped_lock lock(lock_);
  if (index < 0 || static_cast<std::size_t>(index) >= answers_.size()) return nullptr;
  return answers_[static_cast<std::size_t>(index)].get();
}

std::int32_t TBlockingRequest::ReceivedCount() const {
  std::scoped_lock lock(lock_);
  return receivedCount_;
}

std::int32_t TBlockingRequest::ExpectedCount() const {
  std::scoped_lock lock(lock_);
  return expectedCount_;
}

TRequestManager::TRequestManager() : timer_(std::make_unique<TThreadTimer>()) {
  timer_->SetInterval(kCheckInterval);
  timer_->SetOnTimer([this](TThreadTimerDriver&) { CheckTimeouts(); });
  timer_->SetEnabled(true);
}

TRequestManager::~TRequestManager() {
  // Done before taking lock_, which the timer's callback takes as well, and before the requests it
  // walks are destroyed.
  timer_.reset();
  std::scoped_lock lock(lock_);
  requests_.clear();
}

TBlockingRequest* TRequestManager::NewRequest(std::int32_t timeoutMs, std::uint8_t operation) {
  std::int32_t id = 0;
  {
    std::scoped_lock lock(lock_);
    // Wraps through -1 (sent once) back to 0, so the next id is 1 again.
    counter_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(counter_) + 1u);
    id = counter_;
    if (counter_ == -1) counter_ = 0;
  }
  auto request = std::make_unique<TBlockingRequest>(id, timeoutMs, operation);
  // The manager owns the request; the caller's pointer holds until RemoveRequest.
  TBlockingRequest* result = request.get();
  std::scoped_lock lock(lock_);
  requests_.push_back(std::move(request));
  return result;
}

void TRequestManager::RemoveRequest(TBlockingRequest* request) {
  // Declared outside the locked block, so the request and its answers are destroyed after lock_ is
  // free again.
  std::unique_ptr<TBlockingRequest> removed;
  {
    std::scoped_lock lock(lock_);
    auto it = std::find_if(requests_.begin(), requests_.end(), [&](auto& r) { return r.get() == request; });
    if (it == requests_.end()) return;
    removed = std::move(*it);
    requests_.erase(it);
  }
}

// Takes no lock itself: the caller must hold lock_, as DispatchAnswer does.
TBlockingRequest* TRequestManager::FindRequest(std::int32_t id) const {
  for (const auto& request : requests_) {
    if (request->ID() == id) return request.get();
  }
  return nullptr;
}

void TRequestManager::DispatchAnswer(std::unique_ptr<TPeerPacket> packet) {
  if (!packet) return;
  // Held until the answer is added, so RemoveRequest cannot destroy the request in between.
  std::scoped_lock lock(lock_);
  TBlockingRequest* request = FindRequest(static_cast<std::int32_t>(packet->RequestID()));
  // An answer that matches no request, such as one arriving after its request was removed, is
  // destroyed with `packet`.
  if (request) request->AddAnswer(std::move(packet));
}

void TRequestManager::CheckTimeouts() {
  const TClock::TTimePoint now = SteadyClock().Now();
  std::scoped_lock lock(lock_);
  for (const auto& request : requests_) {
    // Only wakes the waiter; the request stays listed until its user removes it.
    if (request->IsBlocking() && request->Deadline() < now) request->Release();
  }
}

std::size_t TRequestManager::Count() const {
  std::scoped_lock lock(lock_);
  return requests_.size();
}
