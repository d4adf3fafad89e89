#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace net::detail {

/// A joinable thread with a chosen stack size and name (std::thread cannot
/// set the stack size). The body starts at construction; the destructor
/// joins it.
class TOsThread {
 public:
  /// Raises std::system_error when the system cannot create the thread.
  TOsThread(std::size_t stackSize, std::string name, std::function<void()> body);
  ~TOsThread();
  TOsThread(const TOsThread&) = delete;
  TOsThread& operator=(const TOsThread&) = delete;

  /// Waits for the body to end; safe to repeat. Must not run on the thread
  /// itself.
  void Join();
  /// True when called on this thread.
  bool IsCurrent() const;

 private:
  static void* Run(void* self);

  pthread_t thread_{};
  bool joined_ = false;
  std::string name_;
  std::function<void()> body_;
};

}  // namespace net::detail
