/*
 * Runs a callable on a POSIX thread: the constructor passes `this` to Run through pthread_create,
 * Run names the thread and calls the body, and Join waits once, with joined_ remembering that the
 * wait is done.
 */
#include "net/detail/OsThread.h"

#include <system_error>

#include "platform/Thread.h"

namespace net::detail {

TOsThread::TOsThread(std::size_t stackSize, std::string name, std::function<void()> body)
    : name_(std::move(name)), body_(std::move(body)) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  int rc = pthread_create(&thread_, &attr, &TOsThread::Run, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    joined_ = true;
    throw std::system_error(rc, std::generic_category(), "pthread_create");
  }
}

TOsThread::~TOsThread() {
  if (IsCurrent()) {
    pthread_detach(thread_);  // a body that frees its own thread cannot wait for itself
    return;
  }
  Join();
}

void TOsThread::Join() {
  if (joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

// The system may give a joined thread's id to a later thread, so joined_ is tested before the ids
// are compared.
bool TOsThread::IsCurrent() const { return !joined_ && pthread_equal(thread_, pthread_self()); }

void* TOsThread::Run(void* self) {
  auto* thread = static_cast<TOsThread*>(self);
  platform::SetCurrentThreadName(thread->name_);
  thread->body_();
  return nullptr;
}

}  // namespace net::detail
