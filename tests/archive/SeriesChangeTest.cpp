// The records of series deletes and moves, and how a start finishes the
// changes that a killed process left half made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/PatientHandOut.h"
#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomDataset.h"
#include "store/StorageControler.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

TObject Object(const std::string& sop, const std::string& study, const std::string& series,
               const std::string& patientId = "PID1") {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.patientId = patientId;
  o.patientName = patientId == "PID1" ? "DOE^JOHN" : "ROE^JANE";
  return o;
}

TEST(SeriesChangeRecord, ReadsWhatItWroteAndRefusesAnythingElse) {
  TSeriesChange change;
  change.kind = TSeriesChange::TKind::kMove;
  change.studyUid = "1.2";
  change.destServerPatId = "P\t1%";
  change.destStudyUid = "1.3";
  change.series = {{"1.2.1", "file:{P:0001}\\2024\\a b\\", "1.3.1", "AE\nX"}, {"1.2.2", "", "1.3.2", ""}};
  const std::string text = FormatSeriesChange(change);
  TSeriesChange read;
  ASSERT_TRUE(ParseSeriesChange(text, read));
  EXPECT_EQ(read.kind, TSeriesChange::TKind::kMove);
  EXPECT_EQ(read.studyUid, "1.2");
  EXPECT_EQ(read.destServerPatId, "P\t1%");
  EXPECT_EQ(read.destStudyUid, "1.3");
  ASSERT_EQ(read.series.size(), 2u);
  EXPECT_EQ(read.series[0].urlPath, "file:{P:0001}\\2024\\a b\\");
  EXPECT_EQ(read.series[0].aeTitle, "AE\nX");
  EXPECT_EQ(read.series[1].newUid, "1.3.2");

  struct Case {
    const char* name;
    std::string text;
  };
  const std::string head = "series change 1\nkind\tdelete\nstudy\t1.2\n";
  const Case cases[] = {
      {"cut before its end", text.substr(0, text.size() - 4)},
      {"another first line", "series change 2\nkind\tdelete\nend\n"},
      {"no kind", "series change 1\nstudy\t1.2\nend\n"},
      {"an unknown line", head + "folder\t/etc\nend\n"},
      {"a bad escape", head + "series\t1.2.1\tfile:%G1\t\t\nend\n"},
      {"a cut escape", head + "series\t1.2.1\tfile:%4\t\t\nend\n"},
      {"a series without its UID", head + "series\t\t\t\t\nend\n"},
      {"a move without destination", "series change 1\nkind\tmove\nstudy\t1.2\nend\n"},
      {"lines after its end", head + "end\nseries\t1.2.1\t\t\t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseSeriesChange(c.text, read));
  }
}

class SeriesChangeTest : public ::testing::Test {
 protected:
  int Rows(const std::string& table, const std::string& where) {
    return archive_.Count("select count(*) from " + table + " where " + where);
  }
  std::string Value(const std::string& table, const std::string& column, const std::string& where) {
    std::unique_ptr<TBaseDataList> rows =
        archive_.DB().OpenSQL("select " + column + " from " + table + " where " + where, {}, 1);
    return rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  }
  // The record as a process killed in the middle of the change leaves it.
  void Leave(const TSeriesChange& change) {
    TSeriesChangeRecord record;
    ASSERT_TRUE(record.Begin(&archive_.Storage(), change));
  }
  std::size_t Records() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(archive_.Storage().ChangeFolder())) n += entry.exists();
    return n;
  }
  void Finish() { FinishSeriesChanges(archive_.DB(), archive_.Storage(), {}, nullptr); }
  // A move of the series 6.1.1 (two objects of DOE^JOHN) to the study 6.2
  // of ROE^JANE, its copies in the series 6.9.1.
  TSeriesChange StoreForMove() {
    archive_.Store({Object("6.1.1.1", "6.1", "6.1.1"), Object("6.1.1.2", "6.1", "6.1.1"),
                    Object("6.2.1.1", "6.2", "6.2.1", "PID2")});
    TSeriesChange change;
    change.kind = TSeriesChange::TKind::kMove;
    change.studyUid = "6.1";
    change.destServerPatId = Value("study", "serverpatid", "dcm20000d = '6.2'");
    change.destStudyUid = "6.2";
    change.series = {{"6.1.1", Value("dicomseries", "urlpath", "dcm20000e = '6.1.1'"), "6.9.1", "MOD"}};
    return change;
  }
  // Copies of the source series' objects that the destination holds.
  int Copies() { return Rows("dicominstan", "dcm20000e = '6.9.1'"); }

  servicestest::TStoredArchive archive_;
};

TEST_F(SeriesChangeTest, ADeleteCutShortAfterAFolderWentEndsAtTheNextStart) {
  archive_.Store({Object("5.1.1.1", "5.1", "5.1.1"), Object("5.1.1.2", "5.1", "5.1.1"),
                  Object("5.1.2.1", "5.1", "5.1.2")});
  const std::string first = archive_.SeriesFolder("5.1.1");
  const std::string second = archive_.SeriesFolder("5.1.2");
  TSeriesChange change;
  change.studyUid = "5.1";
  for (const char* series : {"5.1.1", "5.1.2"})
    change.series.push_back(
        {series, Value("dicomseries", "urlpath", std::string("dcm20000e = '") + series + "'"), {}, {}});
  Leave(change);
  // Killed once the first series' folder was in DELETE, its rows still there.
  ASSERT_TRUE(archive_.Storage().DeleteFile(change.series[0].urlPath));
  ASSERT_EQ(Rows("dicominstan", "dcm20000e starting with '5.1.'"), 3);

  Finish();
  EXPECT_EQ(Rows("dicominstan", "dcm20000e starting with '5.1.'"), 0);
  EXPECT_EQ(Rows("dicomseries", "dcm20000d = '5.1'"), 0);
  EXPECT_EQ(Rows("study", "dcm20000d = '5.1'"), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(Records(), 0u);
}

TEST_F(SeriesChangeTest, AMoveCutShortStoresNoCopyTwiceAndDeletesItsSource) {
  const TSeriesChange change = StoreForMove();
  Leave(change);
  // Killed once every copy was stored, before the source went.
  std::unique_ptr<TDicomDataset> dest = AnsweredRecord(archive_.DB(), change.destServerPatId);
  ASSERT_TRUE(dest);
  ASSERT_TRUE(CopySeriesToPatient(archive_.DB(), archive_.Storage(), *dest, "6.1.1", "6.9.1", "6.2", "MOD",
                                  {}, nullptr, ""));
  ASSERT_EQ(Copies(), 2);

  Finish();
  EXPECT_EQ(Copies(), 2);
  EXPECT_EQ(Rows("dicominstan", "dcm080018 = '" + CopySOPInstanceUID("6.9.1", "6.1.1.2") + "'"), 1);
  EXPECT_EQ(Rows("dicominstan", "dcm20000e = '6.1.1'"), 0);
  EXPECT_EQ(Rows("study", "dcm20000d = '6.1'"), 0);
  EXPECT_EQ(Rows("dicominstan", "dcm20000e in ('6.2.1', '6.9.1')"), 3);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(SeriesChangeTest, AMoveThatCannotCopyEverySourceImageKeepsTheSourceAndDropsItsCopies) {
  const TSeriesChange change = StoreForMove();
  Leave(change);
  const std::string source = archive_.SeriesFolder("6.1.1");
  ASSERT_TRUE(fs::remove(source + "6.1.1.2.dcm"));

  Finish();
  EXPECT_EQ(Copies(), 0);
  EXPECT_EQ(Rows("dicomseries", "dcm20000e = '6.9.1'"), 0);
  EXPECT_EQ(Rows("dicominstan", "dcm20000e = '6.1.1'"), 2);
  EXPECT_TRUE(fs::exists(source + "6.1.1.1.dcm"));
  EXPECT_EQ(Rows("dicominstan", "dcm20000e in ('6.2.1', '6.9.1')"), 1);
  EXPECT_EQ(Records(), 0u);
}

}  // namespace
