#include "platform/WorkerThread.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/Exception.h"
#include "platform/Thread.h"

TWorkerThread::TWorkerThread(std::string name, size_t stackSize)
    : name_(std::move(name)), stackSize_(stackSize) {}

TWorkerThread::~TWorkerThread() {
  Terminate();
  WaitFor();
}

void TWorkerThread::Resume() {
  std::scoped_lock lock(mutex_);
  if (started_) return;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, stackSize_);
    if (rc == 0) rc = pthread_create(&thread_, &attr, &TWorkerThread::Entry, this);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) throw EOSError("Unable to create the thread " + name_ + ". " + std::strerror(rc));
  started_ = true;
}

void TWorkerThread::Terminate() {
  // request_stop runs the wake-up of a Sleep in progress on this thread.
  stop_.request_stop();
}

void TWorkerThread::WaitFor() {
  std::scoped_lock lock(mutex_);
  if (!started_ || joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

bool TWorkerThread::Sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(sleepMutex_);
  std::stop_token token = stop_.get_token();
  sleepCv_.wait_for(lock, token, time, [] { return false; });
  return !token.stop_requested();
}

void* TWorkerThread::Entry(void* self) {
  auto* thread = static_cast<TWorkerThread*>(self);
  platform::SetCurrentThreadName(thread->name_);
  try {
    thread->Execute();
  } catch (const std::exception& e) {
    // Bodies handle their own errors; this keeps an escaped one from taking
    // the whole process down and still leaves a trace of it.
    std::fprintf(stderr, "Thread %s ended by an error. Message: %s\n", thread->name_.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "Thread %s ended by an unknown error.\n", thread->name_.c_str());
  }
  return nullptr;
}
