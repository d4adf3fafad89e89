/*
 * Draws names from a generator seeded once per thread; zero padding keeps small values at 16
 * digits.
 */
#include "store/detail/RandomName.h"

#include <cstdint>
#include <cstdio>
#include <random>

namespace store::detail {

std::string RandomHexName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(random()));
  return buf;
}

}  // namespace store::detail
