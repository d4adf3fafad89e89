// The memory cache of served files: when an entry answers without a look
// at the file, when a version decides, what it refuses to keep and what
// leaves when it is full.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/framework/detail/StaticFileCache.h"

namespace {

using namespace std::chrono_literals;
using web::detail::TFileVersion;
using web::detail::TStaticFileCache;

const TStaticFileCache::TSteady kStart{10s};
// A real time long after the versions' change times below.
const TStaticFileCache::TReal kLater{1000s};

TFileVersion Version(off_t size, ino_t inode = 7, time_t modified = 100, long modifiedNs = 0) {
  TFileVersion v;
  v.Device = 1;
  v.Inode = inode;
  v.Size = size;
  v.Modified = {modified, modifiedNs};
  v.Changed = {modified, modifiedNs};
  return v;
}

TEST(StaticFileCacheTest, AnEntryAnswersUntilItsRecheckIsDueAndThenOnlyForItsVersion) {
  TStaticFileCache cache;
  cache.Put("a", Version(3), "abc", kStart, kLater);
  ASSERT_TRUE(cache.Fresh("a", kStart + 999ms));
  EXPECT_EQ(cache.Fresh("a", kStart + 999ms)->Content, "abc");
  EXPECT_FALSE(cache.Fresh("a", kStart + 1s));
  EXPECT_FALSE(cache.Fresh("b", kStart));

  struct {
    const char* name;
    TFileVersion version;
  } changed[] = {
      {"other size", Version(4)},
      {"other inode (renamed over)", Version(3, 8)},
      {"other second", Version(3, 7, 101)},
      {"same second, other nanoseconds", Version(3, 7, 100, 1)},
  };
  for (const auto& c : changed) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache.Same("a", c.version, kStart + 2s));
  }
  TFileVersion rights = Version(3);
  rights.Changed.tv_nsec = 5;
  EXPECT_FALSE(cache.Same("a", rights, kStart + 2s));

  // The unchanged file is checked again and answers for another interval.
  ASSERT_TRUE(cache.Same("a", Version(3), kStart + 2s));
  EXPECT_TRUE(cache.Fresh("a", kStart + 2s + 999ms));
  EXPECT_FALSE(cache.Fresh("a", kStart + 3s));

  cache.Drop("a");
  EXPECT_FALSE(cache.Same("a", Version(3), kStart + 3s));
  EXPECT_EQ(cache.GetCount(), 0u);
  EXPECT_EQ(cache.GetTotal(), 0u);
}

TEST(StaticFileCacheTest, OnlyWholeSettledSmallFilesAreKept) {
  TStaticFileCache::TLimits limits;
  limits.MaxFile = 8;
  TStaticFileCache cache(limits);
  const TStaticFileCache::TReal changedAt{100s};
  struct {
    const char* name;
    std::string content;
    TFileVersion version;
    TStaticFileCache::TReal now;
    bool kept;
  } cases[] = {
      {"settled", "abc", Version(3), changedAt + 2s, true},
      {"changed less than the settle time ago", "abc", Version(3), changedAt + 1999ms, false},
      {"changed in the future", "abc", Version(3), changedAt - 5s, false},
      {"shorter than the file (it grew while read)", "ab", Version(3), kLater, false},
      {"larger than a file may be", "123456789", Version(9), kLater, false},
      {"as large as a file may be", "12345678", Version(8), kLater, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache.Put("f", c.version, c.content, kStart, c.now);
    EXPECT_EQ(cache.Fresh("f", kStart) != nullptr, c.kept);
  }
  // A refused new version also drops the old one.
  cache.Put("f", Version(3), "abc", kStart, kLater);
  cache.Put("f", Version(3, 7, 200), "abc", kStart, TStaticFileCache::TReal{201s});
  EXPECT_FALSE(cache.Fresh("f", kStart));
  EXPECT_EQ(cache.GetTotal(), 0u);
}

TEST(StaticFileCacheTest, AFullCacheLetsTheLeastRecentlyUsedGo) {
  TStaticFileCache::TLimits limits;
  limits.MaxTotal = 10;
  TStaticFileCache cache(limits);
  cache.Put("a", Version(4), "aaaa", kStart, kLater);
  cache.Put("b", Version(4), "bbbb", kStart + 1ms, kLater);
  ASSERT_TRUE(cache.Fresh("a", kStart + 2ms));  // a is now used after b
  cache.Put("c", Version(4), "cccc", kStart + 3ms, kLater);
  EXPECT_TRUE(cache.Fresh("a", kStart + 4ms));
  EXPECT_FALSE(cache.Fresh("b", kStart + 4ms));
  EXPECT_TRUE(cache.Fresh("c", kStart + 4ms));
  EXPECT_EQ(cache.GetTotal(), 8u);

  // Replacing an entry counts only its new size.
  cache.Put("c", Version(6), "cccccc", kStart + 5ms, kLater);
  EXPECT_EQ(cache.GetTotal(), 10u);
  EXPECT_EQ(cache.GetCount(), 2u);
}

}  // namespace
