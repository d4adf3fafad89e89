/*
 * Follows real descriptors of /dev/null through moves, assignment, Release and Close, asking the
 * kernel after each stage whether the number is still open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/FileDescriptor.h"

namespace {

// F_GETFD reads the descriptor's flags without changing them and fails on a number that is not
// open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesExactlyOnceWhereverOwnershipGoes) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    TFileDescriptor first(raw);
    TFileDescriptor second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    std::vector<TFileDescriptor> held;
    held.push_back(std::move(second));
    held.reserve(64);  // moved again inside the vector
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  TFileDescriptor assigned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // The number is noted before the assignment, since afterwards the object holds the new
  // descriptor.
  const int old = assigned.Get();
  assigned = TFileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(IsOpen(old)) << "assignment closes what was held";
  const int kept = assigned.Release();
  EXPECT_FALSE(assigned.Valid());
  EXPECT_TRUE(IsOpen(kept)) << "released, not closed";
  TFileDescriptor again(kept);
  EXPECT_TRUE(again.Close());
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_TRUE(again.Close()) << "closing nothing succeeds";
}

}  // namespace
