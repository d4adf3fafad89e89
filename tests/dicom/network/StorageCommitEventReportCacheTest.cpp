/*
 * Checks how the cache of storage commitment reports stores, hands out and discards entries. The
 * fixture feeds the cache a clock that reads a plain variable, so a test ages reports by changing
 * a number instead of waiting. Reports are built with or without a Transaction UID, the key they
 * are extracted by, and extraction removes them.
 */
#include <gtest/gtest.h>

#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/StorageCommitEventReportCache.h"

namespace {

std::unique_ptr<TDicomDataset> Report(const std::string& transactionUID) {
  auto dataset = std::make_unique<TDicomDataset>();
  if (!transactionUID.empty()) dataset->AddNewElement(tags::TransactionUID)->AddString(transactionUID);
  dataset->AddNewElement(0x00081199);
  return dataset;
}

struct TCacheFixture : ::testing::Test {
  // Time in days; declared before the cache, whose clock reads it.
  double now = 46000.0;
  TStorageCommitEventReportCache cache{[this] { return now; }};
  void Add(const std::string& uid, int eventType = 1) { cache.Add(*Report(uid), eventType); }
};

TEST_F(TCacheFixture, ReportsAreTakenOutOnceByTransactionUID) {
  Add("1.2.3", 2);
  Add("");  // no Transaction UID: dropped
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Extract("9.9"), nullptr);
  std::unique_ptr<TSCEventReportItem> item = cache.Extract("1.2.3");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->EventType, 2);
  EXPECT_EQ(item->Received, now);
  ASSERT_NE(item->Dataset->FindElement(tags::TransactionUID), nullptr);
  EXPECT_EQ(item->Dataset->FindElement(tags::TransactionUID)->GetString(0), "1.2.3");
  EXPECT_EQ(cache.Extract("1.2.3"), nullptr);
}

TEST_F(TCacheFixture, KeysCountOnTheirFirst255Characters) {
  const std::string longUid(300, '7');
  // Stored under 300 sevens, yet found by 255 sevens with another ending.
  Add(longUid);
  EXPECT_NE(cache.Extract(longUid.substr(0, 255) + "different tail"), nullptr);
}

TEST_F(TCacheFixture, TheOldestQuarterGoesWhenFullAndOldReportsAtAPurge) {
  for (int i = 0; i < 1025; ++i) Add("uid." + std::to_string(i));
  // Adding the 1,025th dropped the 256 oldest.
  EXPECT_EQ(cache.Count(), 769u);
  // 1025 - 256 = 769 remain: uid.0 to uid.255 are gone, and uid.256 is the oldest left.
  EXPECT_EQ(cache.Extract("uid.255"), nullptr);
  EXPECT_NE(cache.Extract("uid.256"), nullptr);

  TStorageCommitEventReportCache small([this] { return now; });
  small.Add(*Report("old"), 1);
  // Two hours, as a fraction of a day.
  now += 2.0 / 24.0;
  for (int i = 0; i < 99; ++i) small.Add(*Report("new." + std::to_string(i)), 1);
  EXPECT_EQ(small.Count(), 100u);      // 100 adds: no purge yet
  small.Add(*Report("new.purge"), 1);  // the 101st add purges what is over an hour old
  // 101 added, less the one purged.
  EXPECT_EQ(small.Count(), 100u);
  EXPECT_EQ(small.Extract("old"), nullptr);
  EXPECT_NE(small.Extract("new.0"), nullptr);
}

}  // namespace
