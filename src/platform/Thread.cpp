/*
 * Labels the calling thread; Linux refuses names above 15 bytes plus the terminator.
 */
#include "platform/Thread.h"

#include <pthread.h>

#include <string>

namespace platform {

void SetCurrentThreadName(std::string_view name) {
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace platform
