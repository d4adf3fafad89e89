// The secondary-store mover against a real database and two storage paths:
// what moves, where it lands, what a failed move leaves behind, and series
// larger than one page of instance rows.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "archive/InstanceLocation.h"
#include "archive/SaveDicomData.h"
#include "platform/Stream.h"
#include "services/SecondaryStoreMover.h"
#include "services/SeriesRemoval.h"
#include "store/DiskFileStore.h"
#include "store/RedoJournal.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

std::vector<TObject> Series(const std::string& study, const std::string& series, int count,
                            const std::string& prefix) {
  std::vector<TObject> objects;
  for (int i = 1; i <= count; ++i) {
    TObject o;
    o.sop = prefix + "." + std::to_string(i);
    o.study = study;
    o.series = series;
    objects.push_back(o);
  }
  return objects;
}

class SecondaryStoreMoverTest : public ::testing::Test {
 protected:
  // The argument true gives the archive its second storage path. An archive built without it makes
  // the mover fail to load its path ids, as the thread test shows.
  SecondaryStoreMoverTest() : archive_(true) {}

  // The mover works through pointers into archive_, so it has to end before the fixture does; a
  // mover local to a test body does. With the limit at 14 days, a series aged 15 days moves and
  // one aged 10 stays. LoadPaths is left to the caller and has to succeed before RunPass,
  // MoveSeries or SecondaryURL is used directly.
  void Configure(TSecondaryStoreMover& mover) {
    mover.SetDB(&archive_.DB());
    mover.SetStorage(&archive_.Storage());
    mover.SetMoveOlderThanDays(14);
  }
  std::string Column(const std::string& column, const std::string& seriesUid) {
    return archive_.Database().QueryValue("select " + column + " from dicomseries where dcm20000e = '" +
                                          seriesUid + "'");
  }
  std::vector<std::string> Files(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. Sorting lets a test compare the lists from before
    // and after a move with ==.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives the series a preview file and names it in the row.
  void AddPreview(const std::string& seriesUid) {
    std::unique_ptr<TRepDataset> row =
        archive_.DB().SelectFirstByField("dicomseries", "dcm20000e", seriesUid);
    row->FindItem("preview")->SetAsString(seriesUid + ".jpg");
    // ASSERT_TRUE leaves the function with a plain return, so this helper has to stay void. A
    // failure here ends the helper but not the test that called it.
    ASSERT_TRUE(archive_.DB().UpdateDataset("dicomseries", *row));
    testsupport::WriteFile(archive_.SeriesFolder(seriesUid) + seriesUid + ".jpg", "jpeg");
  }

  // The object files below a storage path outside its DELETE folder.
  static std::vector<std::string> LiveFiles(const std::string& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string relative = fs::relative(entry.path(), root).string();
      // rfind with position 0 can match only at the start of the path, so this leaves out what
      // lies below DELETE at the root but not a DELETE further down. Files retired there would
      // otherwise count as live.
      if (entry.is_regular_file() && entry.path().extension() == ".dcm" && relative.rfind("DELETE", 0) != 0)
        files.push_back(relative);
    }
    return files;
  }
  // What a move killed during its copy leaves: the first `copied` files of
  // the series on the secondary path, its row still on the primary one.
  std::string KillMoveAfter(TSecondaryStoreMover& mover, const std::string& seriesUid, int copied) {
    const std::string url = Column("urlpath", seriesUid);
    // SecondaryURL needs the paths loaded, so the test must have called LoadPaths first. The
    // result ends in a backslash, so file names can be appended to it directly.
    const std::string newUrl = mover.SecondaryURL(url);
    std::vector<std::string> names = Files(archive_.SeriesFolder(seriesUid));
    // The names are in text order, not number order: of twelve files in 7.1.1, the first five are
    // those of instances 1, 10, 11, 12 and 2. `copied` must not exceed the number of files, as the
    // index is not checked.
    for (int i = 0; i < copied; ++i)
      EXPECT_TRUE(archive_.Storage().CopyFile(url + names[i], newUrl + names[i]));
    return archive_.Storage().GetLocalFileName(newUrl);
  }

  // The test framework builds a new fixture object for each test, so every test starts with its
  // own archive and uids cannot collide between tests.
  servicestest::TStoredArchive archive_;
};

TEST_F(SecondaryStoreMoverTest, MovesOldSeriesWithTheirPreview) {
  archive_.Store(Series("3.1", "3.1.1", 3, "3.1.1"));
  archive_.Store(Series("3.1", "3.1.2", 1, "3.1.2"));
  AddPreview("3.1.1");
  archive_.Age("3.1.1", 15);
  archive_.Age("3.1.2", 10);
  // The folder has to be noted before the pass. SeriesFolder follows the row, so after the move
  // the same call gives the folder on the secondary path.
  const std::string oldFolder = archive_.SeriesFolder("3.1.1");
  const std::string relative = fs::relative(oldFolder, archive_.Primary()).string();
  const std::vector<std::string> files = Files(oldFolder);
  // Three object files and the preview. Stopping here if the preview is absent keeps the later
  // comparison of file lists from passing without it.
  ASSERT_EQ(files.size(), 4u);

  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  // RunPass returns the number of series it moved: 3.1.1 counts, the younger 3.1.2 does not.
  EXPECT_EQ(mover.RunPass(), 1);

  EXPECT_EQ(Column("pathid", "3.1.1"), "0002");
  EXPECT_NE(Column("urlpath", "3.1.1").find("{P:0002}"), std::string::npos);
  const std::string newFolder = archive_.SeriesFolder("3.1.1");
  // Only the storage root changes in a move. The path below it stays the same, so both folders
  // give the same relative path.
  EXPECT_EQ(fs::relative(newFolder, archive_.Secondary()).string(), relative);
  EXPECT_EQ(Files(newFolder), files);
  EXPECT_FALSE(fs::exists(oldFolder));
  EXPECT_EQ(Column("pathid", "3.1.2"), "0001") << "ten days old: stays";
  EXPECT_TRUE(fs::exists(archive_.SeriesFolder("3.1.2")));
  // The moved files are read through the row.
  const std::string url = archive_.Database().QueryValue(
      "select first 1 se.urlpath||i.filename from dicomseries se join dicominstan i on i.dcm20000e = "
      "se.dcm20000e "
      "where se.dcm20000e = '3.1.1'");
  EXPECT_GT(archive_.Storage().GetFileSize(url), 0);
}

TEST_F(SecondaryStoreMoverTest, SeriesWithAMissingFileStays) {
  archive_.Store(Series("4.1", "4.1.1", 3, "4.1.1"));
  archive_.Age("4.1.1", 15);
  const std::string oldFolder = archive_.SeriesFolder("4.1.1");
  const std::string url = Column("urlpath", "4.1.1");
  // The row of the third instance remains while its file is gone, so the mover cannot complete the
  // copy and has to give the series up.
  fs::remove(oldFolder + "4.1.1.3.dcm");

  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  // A failed series is logged and not counted, and the pass still returns normally.
  EXPECT_EQ(mover.RunPass(), 0);
  EXPECT_EQ(Column("urlpath", "4.1.1"), url);
  EXPECT_EQ(Column("pathid", "4.1.1"), "0001");
  // The two remaining originals are still there because the old folder is emptied only after a
  // complete copy. Deleting file by file during the copy would lose them here.
  EXPECT_EQ(Files(oldFolder).size(), 2u);
  const std::string relative = fs::relative(oldFolder, archive_.Primary()).string();
  EXPECT_FALSE(fs::exists(archive_.Secondary() + relative)) << "the partial copy is removed";
  EXPECT_FALSE(archive_.Database().Log().Matching("Failed to move series with uid \"4.1.1\".").empty());
}

TEST_F(SecondaryStoreMoverTest, SeriesLargerThanAPageMovesWhole) {
  archive_.Store(Series("5.1", "5.1.1", 250, "5.1.1"));
  archive_.Age("5.1.1", 15);
  TSecondaryStoreMover mover;
  Configure(mover);
  // 250 instances at 100 per page take three pages of 100, 100 and 50 rows. Stopping after the
  // first page, or skipping rows between pages, would show as a file count below 250.
  mover.SetPageSize(100);
  ASSERT_TRUE(mover.LoadPaths());
  EXPECT_EQ(mover.RunPass(), 1);
  EXPECT_EQ(Files(archive_.SeriesFolder("5.1.1")).size(), 250u);
}

TEST_F(SecondaryStoreMoverTest, AMoveWaitsForTheHoldOfItsSeriesKey) {
  archive_.Store(Series("8.1", "8.1.1", 2, "8.1.1"));
  archive_.Age("8.1.1", 15);
  const std::string id = Column("id", "8.1.1");
  const std::string url = Column("urlpath", "8.1.1");
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  // A plain bool is enough because it is read only after join, which orders the thread's write
  // before the read.
  bool moved = false;
  // The thread object is declared outside the block so that it can be joined after the hold is
  // released. Joining inside the block would deadlock, since the mover waits for that hold.
  std::thread moving;
  {
    // A writer of the series (the preview builder, a file rewrite) holds
    // the key: the series stays where it is until the hold goes.
    TKeyHolds::THold hold = archive_.DB().HoldKeys({SeriesHoldKey("8.1.1")});
    moving = std::thread([&] { moved = mover.MoveSeries(id, url); });
    // This wait is expected to time out, so a passing run spends the full 500 ms here. It has to
    // happen while the hold is still in scope.
    EXPECT_FALSE(testsupport::WaitUntil([&] { return Column("pathid", "8.1.1") == "0002"; },
                                        std::chrono::milliseconds(500)));
    EXPECT_EQ(Column("urlpath", "8.1.1"), url);
  }
  moving.join();
  EXPECT_TRUE(moved);
  EXPECT_EQ(Column("pathid", "8.1.1"), "0002");
  EXPECT_EQ(Files(archive_.SeriesFolder("8.1.1")).size(), 2u);

  // A row that changed its folder meanwhile is not moved again from the
  // old one.
  archive_.Store(Series("8.2", "8.2.1", 1, "8.2.1"));
  // The id belongs to 8.2.1 but the URL is the former one of 8.1.1. MoveSeries compares the URL it
  // was given with the row and returns false when they differ.
  EXPECT_FALSE(mover.MoveSeries(Column("id", "8.2.1"), url));
  EXPECT_EQ(Column("pathid", "8.2.1"), "0001");
}

TEST_F(SecondaryStoreMoverTest, ASeriesBeingStoredIntoIsPassedOverAndStoresWaitForAMove) {
  archive_.Store(Series("9.1", "9.1.1", 2, "9.1.1"));
  archive_.Age("9.1.1", 15);
  const std::string id = Column("id", "9.1.1");
  const std::string url = Column("urlpath", "9.1.1");
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  {
    // The storing path shares the series until an object's rows are
    // committed: a file written into the old folder after the last copy
    // would go with it.
    const TSharedKeys::TShare storing = archive_.DB().SeriesInUse().Share(SeriesHoldKey("9.1.1"));
    // The call runs on the thread that owns the share. MoveSeries therefore has to refuse at once:
    // if it waited for the share to end, this test would hang.
    EXPECT_FALSE(mover.MoveSeries(id, url));
    EXPECT_EQ(Column("urlpath", "9.1.1"), url);
    EXPECT_EQ(Files(archive_.SeriesFolder("9.1.1")).size(), 2u);
  }
  // While the series moves, a store into it waits, and then finds the
  // series where it is now.
  TKeyHolds::THold hold = archive_.DB().HoldKeys({SeriesHoldKey("9.1.1")});
  bool moved = false;
  // The mover first claims the series against stores and then waits for the key hold. The hold
  // taken by the test stops it between these two steps, which makes the middle of a move
  // observable.
  std::thread moving([&] { moved = mover.MoveSeries(id, url); });
  // Waiting for the hold, the mover has the series to itself already.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return archive_.DB().KeyHoldWaiters() == 1; }));
  // The flag is atomic because the test polls it while the storing thread runs. The string beside
  // it needs no such care, as it is read only after join.
  std::atomic<bool> shared{false};
  std::string pathAtShare;
  // This thread may start only once the mover is known to be waiting. Started earlier, it could
  // get the share first, and the mover would pass the series over instead of moving it.
  std::thread storing([&] {
    const TSharedKeys::TShare share = archive_.DB().SeriesInUse().Share(SeriesHoldKey("9.1.1"));
    pathAtShare = Column("pathid", "9.1.1");
    shared = true;
  });
  EXPECT_FALSE(testsupport::WaitUntil([&] { return shared.load(); }, std::chrono::milliseconds(200)));
  // Releasing the hold lets the mover finish and give up the series, which in turn lets the
  // storing thread get its share. Joining either thread before this line would deadlock.
  hold.Reset();
  moving.join();
  storing.join();
  EXPECT_TRUE(moved);
  // The path is read while the share is held, so "0002" shows that the row was already updated
  // when the store was let in, not merely that the store waited.
  EXPECT_EQ(pathAtShare, "0002");
}

TEST_F(SecondaryStoreMoverTest, AStudyBeingDeletedOrMovedKeepsItsSeriesAndWaitsForAMove) {
  archive_.Store(Series("9.2", "9.2.1", 2, "9.2.1"));
  archive_.Age("9.2.1", 15);
  const std::string id = Column("id", "9.2.1");
  const std::string url = Column("urlpath", "9.2.1");
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  {
    // A delete of the study, or its move to another patient, has the
    // study alone while it copies and deletes the series.
    const TSharedKeys::TAlone changing = archive_.DB().HoldAgainstStores({StudyHoldKey("9.2")});
    // Only the key of the study is taken here, not that of the series, and the move is still
    // refused. The mover therefore has to respect both keys before it touches a series.
    EXPECT_FALSE(mover.MoveSeries(id, url));
    EXPECT_EQ(Column("urlpath", "9.2.1"), url);
    EXPECT_EQ(Files(archive_.SeriesFolder("9.2.1")).size(), 2u);
  }
  // While the series moves, a delete or a move of its study waits, and
  // then finds the series where it is now.
  TKeyHolds::THold hold = archive_.DB().HoldKeys({SeriesHoldKey("9.2.1")});
  bool moved = false;
  std::thread moving([&] { moved = mover.MoveSeries(id, url); });
  // Once the mover is counted as a waiter it already has its claim on the study, so the thread
  // started below is sure to meet it.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return archive_.DB().KeyHoldWaiters() == 1; }));
  std::atomic<bool> held{false};
  std::string pathAtHold;
  std::thread changing([&] {
    const TSharedKeys::TAlone alone = archive_.DB().HoldAgainstStores({StudyHoldKey("9.2")});
    pathAtHold = Column("pathid", "9.2.1");
    held = true;
  });
  EXPECT_FALSE(testsupport::WaitUntil([&] { return held.load(); }, std::chrono::milliseconds(200)));
  // The same chain as for a store: the mover gets the hold and finishes, and only then does the
  // change of the study get it alone. The hold must go before the joins.
  hold.Reset();
  moving.join();
  changing.join();
  EXPECT_TRUE(moved);
  EXPECT_EQ(pathAtHold, "0002");
}

TEST_F(SecondaryStoreMoverTest, SecondaryURLs) {
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  struct Case {
    const char* url;
    const char* expected;
  };
  // The mapping replaces the primary path id and leaves the folder as it is, adding the closing
  // backslash where it is missing. A URL that does not begin with "file:" and the exact id
  // {P:0001} gives an empty string, so {P:01} is not taken for the same path.
  const Case cases[] = {
      {"file:{P:0001}\\D\\DOE\\1\\2\\", "file:{P:0002}\\D\\DOE\\1\\2\\"},
      {"file:{P:0001}\\D\\DOE\\1\\2", "file:{P:0002}\\D\\DOE\\1\\2\\"},
      {"file:{P:01}\\D\\", ""},
      {"other:{P:0001}\\D\\", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(mover.SecondaryURL(c.url), c.expected);
  }
}

TEST_F(SecondaryStoreMoverTest, ThreadMovesAndWithoutSecondaryPathEnds) {
  archive_.Store(Series("6.1", "6.1.1", 2, "6.1.1"));
  archive_.Age("6.1.1", 15);
  TSecondaryStoreMover mover;
  Configure(mover);
  mover.SetPassInterval(std::chrono::milliseconds(20));
  // LoadPaths is not called here because the thread loads the paths itself when it starts.
  mover.Resume();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Column("pathid", "6.1.1") == "0002"; }));
  // The thread runs pass after pass until told to end, so Terminate has to come before WaitFor.
  mover.Terminate();
  mover.WaitFor();

  servicestest::TStoredArchive single;
  TSecondaryStoreMover lonely;
  lonely.SetDB(&single.DB());
  lonely.SetStorage(&single.Storage());
  // With an hour between passes, a thread that went on to its next wait instead of ending would
  // keep WaitFor below blocked.
  lonely.SetPassInterval(std::chrono::hours(1));
  lonely.Resume();
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return !single.Database().Log().Matching("Failed to load path ids.").empty(); }));
  lonely.WaitFor();  // ends by itself
}

}  // namespace

TEST_F(SecondaryStoreMoverTest, ACopyLeftByAKilledMoveDoesNotOutliveItsSeries) {
  archive_.Store(Series("7.1", "7.1.1", 12, "7.1.1"));
  archive_.Store(Series("7.2", "7.2.1", 12, "7.2.1"));
  archive_.Store(Series("7.3", "7.3.1", 12, "7.3.1"));
  for (const char* series : {"7.1.1", "7.2.1", "7.3.1"}) archive_.Age(series, 15);
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());

  {
    SCOPED_TRACE("the series deleted before the mover runs again");
    const std::string left = KillMoveAfter(mover, "7.1.1", 5);
    // This makes sure that the leftover exists before the removal. Otherwise the check that it is
    // gone would prove nothing.
    ASSERT_EQ(Files(left).size(), 5u);
    // The row names only the primary folder, so the removal has to look for a copy on the
    // secondary path by itself.
    const TSeriesRemoval removal =
        RemoveSeriesFolderAndRows(archive_.DB(), archive_.Storage(), Column("id", "7.1.1"), "7.1.1",
                                  Column("urlpath", "7.1.1"), 100, nullptr, "[Test] ");
    EXPECT_TRUE(removal.Removed);
    EXPECT_EQ(Column("id", "7.1.1"), "<none>") << "the rows are gone";
    EXPECT_FALSE(fs::exists(left));
  }
  {
    SCOPED_TRACE("the mover started again");
    const std::string left = KillMoveAfter(mover, "7.2.1", 4);
    // The count is 1 because the leftover of 7.1.1 went with its series in the block above. The
    // three blocks depend on this order.
    EXPECT_EQ(mover.RemoveLeftCopies(), 1);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(Column("pathid", "7.2.1"), "0001");
    EXPECT_EQ(Files(archive_.SeriesFolder("7.2.1")).size(), 12u) << "the series itself stays whole";
  }
  {
    SCOPED_TRACE("the next move of the series");
    const std::string left = KillMoveAfter(mover, "7.3.1", 6);
    // A file the copy left that is no instance of the series any more.
    testsupport::WriteFile(left + "7.3.1.99.dcm", "gone");
    ASSERT_TRUE(mover.MoveSeries(Column("id", "7.3.1"), Column("urlpath", "7.3.1")));
    EXPECT_EQ(Column("pathid", "7.3.1"), "0002");
    // The new folder must hold exactly the twelve instances. Copying over the six files already
    // there without clearing the folder would leave the stray one as a thirteenth.
    EXPECT_EQ(Files(archive_.SeriesFolder("7.3.1")).size(), 12u);
    EXPECT_FALSE(fs::exists(left + "7.3.1.99.dcm"));
  }
  // Of the 36 files stored, 24 stay live: twelve of 7.3.1 here and twelve of 7.2.1 on the primary
  // path. Those of 7.1.1 were removed.
  std::vector<std::string> live = LiveFiles(archive_.Secondary());
  EXPECT_EQ(live.size(), 12u) << "only the moved series on the secondary path";
  for (const std::string& file : live) EXPECT_NE(file.find("7.3.1"), std::string::npos) << file;
  live = LiveFiles(archive_.Primary());
  EXPECT_EQ(live.size(), 12u) << "only the series that stayed on the primary path";
  for (const std::string& file : live) EXPECT_NE(file.find("7.2.1"), std::string::npos) << file;
}

TEST_F(SecondaryStoreMoverTest, AReaderWithAURLFromBeforeTheMoveOpensTheMovedFile) {
  archive_.Store(Series("2.1", "2.1.1", 3, "2.1.1"));
  archive_.Age("2.1.1", 15);
  std::vector<std::string> urls;
  // The URLs are read before the pass, so they carry the primary path, just as a reader would hold
  // them that looked up the row shortly before the move.
  for (int i = 1; i <= 3; ++i) {
    urls.push_back(archive_.Database().QueryValue(
        "select se.urlpath||i.filename from dicomseries se join dicominstan i on i.dcm20000e = se.dcm20000e "
        "where i.dcm080018 = '2.1.1." +
        std::to_string(i) + "'"));
  }
  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  ASSERT_EQ(mover.RunPass(), 1);
  ASSERT_EQ(Column("pathid", "2.1.1"), "0002");
  TStorageControler& storage = archive_.Storage();
  // Without a relocator OpenFile gives null for a missing file. This shows that the successful
  // reads below come from the relocator and not from files left behind.
  ASSERT_EQ(storage.OpenFile(urls[0]), nullptr) << "the old folder is gone";

  // The relocator gets the URL that was not found and answers with the one the rows give now. It
  // captures the fixture, whose archive owns both the database and this storage.
  storage.SetRelocator([this](const std::string& url) { return CurrentInstanceURL(archive_.DB(), url); });
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    std::unique_ptr<TStream> opened = storage.OpenFile(url);
    ASSERT_NE(opened, nullptr);
    std::unique_ptr<TMemoryStream> loaded = storage.LoadFile(url);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetSize(), opened->GetSize());
    EXPECT_GT(loaded->GetSize(), 0);
    // Only readers are sent on: the storing path asks whether a name is
    // taken where it writes.
    EXPECT_EQ(storage.GetFileSize(url), -1);
  }
  // A file the rows do not know stays missing.
  const std::string folder = urls[0].substr(0, urls[0].find_last_of('\\') + 1);
  // An unknown instance number, a preview the series never had, and a known instance without its
  // extension. The relocator must match the whole file name; a looser match would open the wrong
  // file for the last one.
  for (const std::string& url : {folder + "2.1.1.9.dcm", folder + "2.1.1.jpg", folder + "2.1.1.1"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(storage.OpenFile(url), nullptr);
    // A missing file is reported in two ways: OpenFile returns null, while LoadFile throws.
    EXPECT_THROW(storage.LoadFile(url), std::exception);
  }
}

TEST_F(SecondaryStoreMoverTest, AStartAfterAKillFollowsTheFilesTheMoverMovedSince) {
  archive_.Store(Series("2.2", "2.2.1", 3, "2.2.1"));
  archive_.Store(Series("2.3", "2.3.1", 2, "2.3.1"));
  // Only 2.2.1 is old enough to move. Its three redo records will name a folder that no longer
  // exists, while the two of 2.3.1 still name the right files.
  archive_.Age("2.2.1", 15);
  // The journal as a process killed now leaves it: the records of its
  // stores, committed long since. A second one holds the record of a file
  // that is lost (no file, no rows), which still counts as an error.
  const std::string pending = archive_.Primary() + "PENDING/";
  std::vector<std::string> journals;
  for (const auto& entry : fs::directory_iterator(pending))
    if (entry.path().extension() == ".redo") journals.push_back(entry.path().string());
  ASSERT_EQ(journals.size(), 1u);
  // The content is taken before the pass and written back afterwards under another file name, so
  // recovery reads it as the journal of a process that has ended.
  const std::string journal = testsupport::ReadFile(journals[0]);
  TRedoRecord lost;
  lost.id = 1;
  lost.rest = "{P:0001}LOST\\2.9.9.1.dcm";
  lost.size = 100;
  lost.sopInstanceUid = "2.9.9.1";

  TSecondaryStoreMover mover;
  Configure(mover);
  ASSERT_TRUE(mover.LoadPaths());
  ASSERT_EQ(mover.RunPass(), 1);
  ASSERT_EQ(Column("pathid", "2.2.1"), "0002");
  const std::string left = pending + "4194305-0123456789abcdef.redo";
  testsupport::WriteFile(left, journal);
  testsupport::WriteFile(pending + "4194306-0123456789abcdef.redo", TRedoJournal::Encode(lost));

  // A second storage controller plays the restarted process. It knows both paths, since the
  // records name files on 0001 while the moved ones now lie on 0002.
  TStorageControler restarted;
  auto store = std::make_unique<TDiskFileStore>();
  store->SetBasePath(archive_.Primary());
  store->SetPathID("0001");
  store->PathList() = {"0001=" + archive_.Primary(), "0002=" + archive_.Secondary()};
  restarted.AddFileStore(std::move(store));
  TSaveDicomData(archive_.DB(), restarted).RecoverAtStart();

  std::vector<std::string> errors;
  for (const auto& [type, line] : archive_.Database().Log().Lines())
    if (type == etError) errors.push_back(line);
  // Exactly one error is allowed, the one for the lost file. Records whose series was moved must
  // be recognised through their rows and not reported as missing files.
  ASSERT_EQ(errors.size(), 1u) << (errors.empty() ? "" : errors.back());
  EXPECT_NE(errors[0].find("The file of a redo record is missing; no rows are written."), std::string::npos);
  EXPECT_NE(errors[0].find("LOST\\2.9.9.1.dcm"), std::string::npos) << errors[0];
  EXPECT_EQ(archive_.Database()
                .Log()
                .Matching("3 redo records of ended processes name files whose series moved to another folder "
                          "since; their rows name them there.")
                .size(),
            1u);
  // Both journals are gone after recovery, the one with the lost file too, so a further start does
  // not report the same record again.
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(pending + "4194306-0123456789abcdef.redo"));
  // Rows and files as the mover left them; nothing filed again or retired.
  EXPECT_EQ(Column("pathid", "2.2.1"), "0002");
  EXPECT_EQ(Files(archive_.SeriesFolder("2.2.1")).size(), 3u);
  EXPECT_EQ(Files(archive_.SeriesFolder("2.3.1")).size(), 2u);
  // Three instances of 2.2.1 and two of 2.3.1. A higher count would mean rows filed twice or rows
  // written for the lost file.
  EXPECT_EQ(archive_.Count("select count(*) from dicominstan"), 5);
}
