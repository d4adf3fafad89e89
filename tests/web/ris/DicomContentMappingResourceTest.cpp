// The context-group cache over a real embedded database: one load per list,
// ageing by an injected clock, the list of tags without codes, and Clear
// waiting for holders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/ManualClock.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

constexpr std::uint32_t kConceptName = 0x0040A043;
constexpr std::uint32_t kModality = 0x00080060;
constexpr std::uint32_t kUnmapped = 0x00081030;

int gRow = 0;

std::string Map(int group, const std::string& tag) {
  return "INSERT INTO CONTEXTGROUPMAP (ID, GROUPID, TAG) VALUES ('m" + std::to_string(++gRow) + "', " +
         std::to_string(group) + ", '" + tag + "')";
}

std::string Item(int group, const std::string& code, const std::string& meaning) {
  return "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES ('i" +
         std::to_string(++gRow) + "', " + std::to_string(group) + ", '" + code + "', '" + meaning + "')";
}

std::vector<std::string> Lines(const TDCMRCacheItem& item) {
  std::vector<std::string> lines;
  for (int i = 0; i < item.GetCount(); ++i) lines.push_back(item.GetLine(i));
  return lines;
}

class DicomContentMappingResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Group 1 and 2 both map the concept name; group 2 repeats one pair of
    // group 1 and gives one code a second meaning. Group 3 has no items.
    schematest::RunStatements(db_.Path(), {
                                              Map(1, "0040A043"),
                                              Map(2, "0040A043"),
                                              Map(3, "00080060"),
                                              Item(1, "T-1", "Brain"),
                                              Item(1, "t-2", "Abdomen"),
                                              Item(2, "T-1", "Brain"),
                                              Item(2, "T-1", "Skull"),
                                          });
  }

  void AddLaterItem() {
    schematest::RunStatements(db_.Path(), {Item(1, "T-9", "Added"), Map(1, "00081030")});
  }

  dbitest::TTestDatabase db_;
  testsupport::TManualClock clock_;
  TDicomContentMappingResource cache_{clock_};
};

TEST_F(DicomContentMappingResourceTest, ListsDistinctPairsByUntranslatedMeaningAndFindsMeaningsByCode) {
  TDCMRCacheItem* item = cache_.Get(kConceptName, db_.DB(), "de");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Key(), "0040A043de");
  EXPECT_EQ(Lines(*item), (std::vector<std::string>{"t-2=Abdomen", "T-1=Brain", "T-1=Skull"}));
  EXPECT_EQ(item->GetCode(1), "T-1");
  EXPECT_EQ(item->GetMeaning("t-1"), "Brain");
  EXPECT_EQ(item->GetMeaning("T-2"), "Abdomen");
  EXPECT_EQ(item->GetMeaning("T-3"), "");
  cache_.Release(item);

  // A language without a catalogue keeps the stored meaning.
  EXPECT_EQ(cache_.GetCodeMeaning(kConceptName, "T-1", "xx", db_.DB()), "Brain");
  EXPECT_EQ(cache_.GetCodeMeaning(kConceptName, "nope", "xx", db_.DB()), "");
  EXPECT_EQ(cache_.GetCount(), 2);

  // A mapped group without items gives one line with an empty code.
  TDCMRCacheItem* empty = cache_.Get(kModality, db_.DB(), "de");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(Lines(*empty), (std::vector<std::string>{"="}));
  cache_.Release(empty);
  cache_.Release(nullptr);
}

TEST_F(DicomContentMappingResourceTest, TwoCallersShareOneLoadedItem) {
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto take = [&] {
    start.wait();
    return cache_.Get(kConceptName, db_.DB(), "en");
  };
  // Threads that query the embedded engine need large stacks: std::async
  // threads have the process default, which is 8 MiB here.
  std::future<TDCMRCacheItem*> a = std::async(std::launch::async, take);
  std::future<TDCMRCacheItem*> b = std::async(std::launch::async, take);
  go.set_value();
  TDCMRCacheItem* first = a.get();
  TDCMRCacheItem* second = b.get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(cache_.GetCount(), 1);

  // Served from the cache, not the database: a row added now is not seen.
  AddLaterItem();
  TDCMRCacheItem* third = cache_.Get(kConceptName, db_.DB(), "en");
  EXPECT_EQ(third, first);
  EXPECT_EQ(third->GetMeaning("T-9"), "");
  for (TDCMRCacheItem* item : {first, second, third}) cache_.Release(item);
  EXPECT_EQ(cache_.GetCount(), 1);
}

TEST_F(DicomContentMappingResourceTest, AnUnreferencedListIsDroppedOnlyAfterTenMinutes) {
  TDCMRCacheItem* item = cache_.Get(kConceptName, db_.DB(), "en");
  clock_.Advance(std::chrono::minutes(9));
  cache_.Release(item);
  EXPECT_EQ(cache_.GetCount(), 1) << "released nine minutes after loading";

  TDCMRCacheItem* again = cache_.Get(kConceptName, db_.DB(), "en");
  EXPECT_EQ(again, item);
  TDCMRCacheItem* other = cache_.Get(kConceptName, db_.DB(), "en");
  clock_.Advance(std::chrono::minutes(2));
  cache_.Release(again);
  EXPECT_EQ(cache_.GetCount(), 1) << "still held by another caller";
  cache_.Release(other);
  EXPECT_EQ(cache_.GetCount(), 0) << "last release eleven minutes after loading";

  // The next request reads the database again and sees the new row.
  AddLaterItem();
  TDCMRCacheItem* fresh = cache_.Get(kConceptName, db_.DB(), "en");
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetMeaning("T-9"), "Added");
  cache_.Release(fresh);
}

TEST_F(DicomContentMappingResourceTest, TagsWithoutCodesAreRememberedUntilClear) {
  EXPECT_EQ(cache_.Get(kUnmapped, db_.DB(), "en"), nullptr);
  AddLaterItem();
  EXPECT_EQ(cache_.Get(kUnmapped, db_.DB(), "en"), nullptr) << "the negative list spares the query";
  EXPECT_EQ(cache_.GetCodeMeaning(kUnmapped, "T-9", "en", db_.DB()), "");
  EXPECT_EQ(cache_.GetCount(), 0);

  cache_.Clear();
  TDCMRCacheItem* item = cache_.Get(kUnmapped, db_.DB(), "en");
  ASSERT_NE(item, nullptr) << "queried again after Clear";
  EXPECT_EQ(Lines(*item), (std::vector<std::string>{"t-2=Abdomen", "T-9=Added", "T-1=Brain"}));
  cache_.Release(item);
}

TEST_F(DicomContentMappingResourceTest, ClearWaitsForTheHolderAndLeavesANewListAlone) {
  TDCMRCacheItem* held = cache_.Get(kConceptName, db_.DB(), "en");
  ASSERT_NE(held, nullptr);
  std::atomic<bool> cleared{false};
  std::thread clearing([&] {
    cache_.Clear();
    cleared = true;
  });
  // Clear takes the list out at once; a request from now on loads anew.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return cache_.GetCount() == 0; }));
  TDCMRCacheItem* fresh = cache_.Get(kConceptName, db_.DB(), "en");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, held);
  EXPECT_FALSE(cleared.load()) << "Clear returned while a page held a removed list";
  EXPECT_EQ(held->GetMeaning("T-1"), "Brain") << "the held list stays readable";

  clock_.Advance(std::chrono::minutes(11));
  cache_.Release(held);
  clearing.join();
  EXPECT_TRUE(cleared.load());
  EXPECT_EQ(cache_.GetCount(), 1) << "releasing the removed list leaves the new one";
  cache_.Release(fresh);
  EXPECT_EQ(cache_.GetCount(), 0);
}

TEST(DicomContentMappingResourceAccessor, RaisesBeforeCreationAndAfterDestruction) {
  EXPECT_THROW(DicomContentMappingResource(), EOSError);
  CreateDicomContentMappingResource();
  EXPECT_EQ(DicomContentMappingResource().GetCount(), 0);
  DestroyDicomContentMappingResource();
  EXPECT_THROW(DicomContentMappingResource(), EOSError);
}

}  // namespace
