// The records of series deletes and moves, and how a start finishes the
// changes that a killed process left half made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/InstanceFileRewrite.h"
#include "archive/PatientHandOut.h"
#include "archive/SeriesChange.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/StoredSeriesFixture.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

// The tests check that a change to stored series survives as text, and that FinishSeriesChanges
// completes or drops a change that was cut short. The first two pass a change through
// FormatSeriesChange and ParseSeriesChange and touch no archive. The others store objects, put a
// record into the change folder, do by hand the steps a killed process would have got through, and
// then finish the change. They judge the outcome by database rows, by files on disk and by the
// change folder being empty again. The state before finishing is therefore part of each test, and
// its steps must keep their order.
TObject Object(const std::string& sop, const std::string& study, const std::string& series,
               const std::string& patientId = "PID1") {
  TObject o;
  o.sop = sop;
  o.study = study;
  o.series = series;
  o.patientId = patientId;
  // Any id other than PID1 gets the second name, so PID2 and the PR1 to PR3 of the removal test
  // differ in their id alone.
  o.patientName = patientId == "PID1" ? "DOE^JOHN" : "ROE^JANE";
  return o;
}

TEST(SeriesChangeRecord, ReadsWhatItWroteAndRefusesAnythingElse) {
  TSeriesChange change;
  change.kind = TSeriesChange::TKind::kMove;
  change.studyUid = "1.2";
  // Tab separates the fields of a record line and % starts an escape, so a value holding both
  // shows that neither is taken for syntax when read back.
  change.destServerPatId = "P\t1%";
  change.destStudyUid = "1.3";
  // The line feed in the first AE title would split the record line if it were written raw. The
  // second series leaves path and title empty, which a record may do; a missing series UID is
  // refused below.
  change.series = {{"1.2.1", "file:{P:0001}\\2024\\a b\\", "1.3.1", "AE\nX"}, {"1.2.2", "", "1.3.2", ""}};
  const std::string text = FormatSeriesChange(change);
  TSeriesChange read;
  ASSERT_TRUE(ParseSeriesChange(text, read));
  EXPECT_EQ(read.kind, TSeriesChange::TKind::kMove);
  EXPECT_EQ(read.studyUid, "1.2");
  EXPECT_EQ(read.destServerPatId, "P\t1%");
  EXPECT_EQ(read.destStudyUid, "1.3");
  // The size is asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(read.series.size(), 2u);
  EXPECT_EQ(read.series[0].urlPath, "file:{P:0001}\\2024\\a b\\");
  EXPECT_EQ(read.series[0].aeTitle, "AE\nX");
  EXPECT_EQ(read.series[1].newUid, "1.3.2");

  struct Case {
    const char* name;
    std::string text;
  };
  // A sound start of a delete record: the cases built on it add one faulty line, so a refusal can
  // only come from that line.
  const std::string head = "series change 1\nkind\tdelete\nstudy\t1.2\n";
  // Each text breaks one rule. Cutting four characters takes off the closing "end\n", %G1 has a
  // digit that is not hexadecimal, %4 has just one digit before the tab, and 0008103 is a tag of
  // seven digits instead of eight. The move with droppatient names its full destination, so the
  // dropped patient is what gets it refused.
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
      {"values in a delete", head + "value\t00081030\tX\nend\n"},
      {"a patient dropped by a move",
       "series change 1\nkind\tmove\nstudy\t1.2\ndestpatient\tP\ndeststudy\t1.3\ndroppatient\tP\nend\n"},
      {"an edit without values", "series change 1\nkind\tedit\nstudy\t1.2\nedit\tstudy\nend\n"},
      {"an edit of no row", "series change 1\nkind\tedit\nstudy\t1.2\nvalue\t00081030\tX\nend\n"},
      {"a series edit without its series",
       "series change 1\nkind\tedit\nstudy\t1.2\nedit\tseries\nvalue\t0008103E\tX\nend\n"},
      {"a tag that is no tag",
       "series change 1\nkind\tedit\nstudy\t1.2\nedit\tstudy\nvalue\t0008103\tX\nend\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same `read` serves all cases and may still hold values of an earlier parse, so only the
    // answer of the parser is checked.
    EXPECT_FALSE(ParseSeriesChange(c.text, read));
  }
}

TEST(SeriesChangeRecord, ReadsAnEditAsItWasWritten) {
  TSeriesChange change;
  change.kind = TSeriesChange::TKind::kEdit;
  change.studyUid = "1.2";
  // Naming a series and leaving editsStudy unset makes this an edit of a series row. Only the UID
  // is filled, since an edit has no new UID or destination.
  change.series = {{"1.2.1", {}, {}, {}}};
  // The values must come back in this order, because the checks below go by index.
  change.values = {{tags::SeriesDescription, "A\tB%C"}, {tags::SeriesDate, "20240102"}};
  TSeriesChange read;
  ASSERT_TRUE(ParseSeriesChange(FormatSeriesChange(change), read));
  EXPECT_EQ(read.kind, TSeriesChange::TKind::kEdit);
  EXPECT_FALSE(read.editsStudy);
  ASSERT_EQ(read.series.size(), 1u);
  ASSERT_EQ(read.values.size(), 2u);
  EXPECT_EQ(read.values[0].tag, tags::SeriesDescription);
  EXPECT_EQ(read.values[0].text, "A\tB%C");
  EXPECT_EQ(read.values[1].tag, tags::SeriesDate);
  EXPECT_EQ(read.values[1].text, "20240102");
}

// Fixture shared by the delete, move and edit tests. googletest builds a new one for each test, so
// rows, files and records of one test never reach another.
class SeriesChangeTest : public ::testing::Test {
 protected:
  // The condition goes into the SQL as it stands, so callers put their own quotes around text
  // values.
  int Rows(const std::string& table, const std::string& where) {
    return archive_.Count("select count(*) from " + table + " where " + where);
  }
  // No matching row reads as an empty string, just like an empty value. A test that depends on the
  // row being there has to check for that itself.
  std::string Value(const std::string& table, const std::string& column, const std::string& where) {
    std::unique_ptr<TBaseDataList> rows =
        archive_.DB().OpenSQL("select " + column + " from " + table + " where " + where, {}, 1);
    return rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
  }
  // The record as a process killed in the middle of the change leaves it.
  void Leave(const TSeriesChange& change) {
    TSeriesChangeRecord record;
    // The record goes out of scope right after Begin, with nothing to mark the change as done, so
    // it stays in the change folder for FinishSeriesChanges to find.
    ASSERT_TRUE(record.Begin(&archive_.Storage(), change));
  }
  // Counts the entries of the change folder. The iterator throws if the folder does not exist, so
  // call this only after a record has been written.
  std::size_t Records() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(archive_.Storage().ChangeFolder())) n += entry.exists();
    return n;
  }
  // Runs the recovery without a log. Tests that check the logged lines call FinishSeriesChanges
  // themselves.
  void Finish() { FinishSeriesChanges(archive_.DB(), archive_.Storage(), {}, nullptr); }
  // A move of the series 6.1.1 (two objects of DOE^JOHN) to the study 6.2
  // of ROE^JANE, its copies in the series 6.9.1.
  TSeriesChange StoreForMove() {
    archive_.Store({Object("6.1.1.1", "6.1", "6.1.1"), Object("6.1.1.2", "6.1", "6.1.1"),
                    Object("6.2.1.1", "6.2", "6.2.1", "PID2")});
    TSeriesChange change;
    change.kind = TSeriesChange::TKind::kMove;
    change.studyUid = "6.1";
    // The patient's id in the database is given out when the object is stored, so it is looked up
    // through the destination study and not written here as a constant.
    change.destServerPatId = Value("study", "serverpatid", "dcm20000d = '6.2'");
    change.destStudyUid = "6.2";
    // 6.9.1 is not stored beforehand, so every row found in it later is a copy made by the move.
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
  // Both folders are looked up while their series are still stored; after the delete there would
  // be no series rows to go by.
  const std::string first = archive_.SeriesFolder("5.1.1");
  const std::string second = archive_.SeriesFolder("5.1.2");
  TSeriesChange change;
  // The kind is not set: a new TSeriesChange is a delete.
  change.studyUid = "5.1";
  for (const char* series : {"5.1.1", "5.1.2"})
    change.series.push_back(
        {series, Value("dicomseries", "urlpath", std::string("dcm20000e = '") + series + "'"), {}, {}});
  Leave(change);
  // Killed once the first series' folder was in DELETE, its rows still there.
  ASSERT_TRUE(archive_.Storage().DeleteFile(change.series[0].urlPath));
  // Rows and files disagree on purpose here: the two rows of 5.1.1 have lost their folder, while
  // the one of 5.1.2 still has its own.
  ASSERT_EQ(Rows("dicominstan", "dcm20000e starting with '5.1.'"), 3);

  // Finishing has to accept that the first folder is already gone and go on to the second series,
  // the study row and the record.
  Finish();
  EXPECT_EQ(Rows("dicominstan", "dcm20000e starting with '5.1.'"), 0);
  EXPECT_EQ(Rows("dicomseries", "dcm20000d = '5.1'"), 0);
  EXPECT_EQ(Rows("study", "dcm20000d = '5.1'"), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ(Records(), 0u);
}

// A removal of old data killed between its study row and its patient: the
// start deletes the patient the record names once nothing keeps it.
TEST_F(SeriesChangeTest, ARemovalCutShortBeforeItsPatientDeletesThePatientUnlessKept) {
  struct Case {
    const char* name;
    bool dropPatient;  // the record names the patient (a removal, not a PACS delete)
    bool visit;        // a visit names the patient
    bool gone;
  };
  // The first two cases differ only in the visit, the first and third only in the patient named by
  // the record, so each result can be put down to one cause.
  const Case cases[] = {
      {"nothing keeps it", true, false, true},
      {"a visit keeps it", true, true, false},
      {"a delete of the PACS page keeps the patient", false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one archive, so each takes its own study and patient: 7.1 with PR1, 7.2 with
    // PR2, 7.3 with PR3.
    const std::string study = "7." + std::to_string(++n);
    const std::string patientId = "PR" + std::to_string(n);
    archive_.Store({Object(study + ".1.1", study, study + ".1", patientId)});
    const std::string patient = Value("study", "serverpatid", "dcm20000d = '" + study + "'");
    // With an empty id the counts at the end would find no rows, and the case that expects the
    // patient gone would pass without proving anything.
    ASSERT_FALSE(patient.empty());
    if (c.visit) {
      // The visit refers to the patient only through serverpatid, which is enough to keep the
      // patient.
      std::unique_ptr<TRepDataset> visit = archive_.DB().NewDataset("visit");
      visit->FindItem("serverpatid")->SetAsString(patient);
      ASSERT_TRUE(archive_.DB().InsertDataset("visit", *visit));
    }
    TSeriesChange change;
    change.studyUid = study;
    change.series.push_back(
        {study + ".1", Value("dicomseries", "urlpath", "dcm20000e = '" + study + ".1'"), {}, {}});
    if (c.dropPatient) change.dropPatient = patient;
    Leave(change);
    // Killed once the series and the study row were gone.
    ASSERT_TRUE(archive_.Storage().DeleteFile(change.series[0].urlPath));
    // Each study holds a single object, so deleting one row by its id empties the table for that
    // series.
    ASSERT_TRUE(archive_.DB().DeleteDataset("dicominstan",
                                            Value("dicominstan", "id", "dcm20000e = '" + study + ".1'")));
    ASSERT_TRUE(archive_.DB().DeleteDataset("dicomseries",
                                            Value("dicomseries", "id", "dcm20000e = '" + study + ".1'")));
    ASSERT_TRUE(archive_.DB().DeleteDataset("study", Value("study", "id", "dcm20000d = '" + study + "'")));

    Finish();
    // The patient row and its entry in patientidmap must go together or stay together; one without
    // the other fails the case.
    EXPECT_EQ(Rows("patients", "id = '" + patient + "'"), c.gone ? 0 : 1);
    EXPECT_EQ(Rows("patientidmap", "serverpatid = '" + patient + "'"), c.gone ? 0 : 1);
    EXPECT_EQ(Records(), 0u);
  }
}

TEST_F(SeriesChangeTest, AMoveCutShortStoresNoCopyTwiceAndDeletesItsSource) {
  const TSeriesChange change = StoreForMove();
  Leave(change);
  // Killed once every copy was stored, before the source went.
  std::unique_ptr<TDicomDataset> dest = AnsweredRecord(archive_.DB(), change.destServerPatId);
  ASSERT_TRUE(dest);
  // Calling the copy step directly leaves the source in place, which is the state between the last
  // copy and the delete of the source.
  ASSERT_TRUE(CopySeriesToPatient(archive_.DB(), archive_.Storage(), *dest, "6.1.1", "6.9.1", "6.2", "MOD",
                                  {}, nullptr, ""));
  // Two copies before finishing give the later count its meaning: still two means that none was
  // stored again.
  ASSERT_EQ(Copies(), 2);

  Finish();
  EXPECT_EQ(Copies(), 2);
  // The UID of a copy follows from the new series UID and the source object's UID, so a repeated
  // copy gets the same UID and can be recognised as already stored.
  EXPECT_EQ(Rows("dicominstan", "dcm080018 = '" + CopySOPInstanceUID("6.9.1", "6.1.1.2") + "'"), 1);
  EXPECT_EQ(Rows("dicominstan", "dcm20000e = '6.1.1'"), 0);
  EXPECT_EQ(Rows("study", "dcm20000d = '6.1'"), 0);
  // One object of the destination's own series and two copies make three.
  EXPECT_EQ(Rows("dicominstan", "dcm20000e in ('6.2.1', '6.9.1')"), 3);
  EXPECT_EQ(Records(), 0u);
}

TEST_F(SeriesChangeTest, AMoveThatCannotCopyEverySourceImageKeepsTheSourceAndDropsItsCopies) {
  const TSeriesChange change = StoreForMove();
  Leave(change);
  const std::string source = archive_.SeriesFolder("6.1.1");
  // Only the file goes, its row stays, so the source has two rows but one image that can be
  // copied.
  ASSERT_TRUE(fs::remove(source + "6.1.1.2.dcm"));

  Finish();
  // The image that could be copied must not remain either: the move is made whole or not at all.
  EXPECT_EQ(Copies(), 0);
  EXPECT_EQ(Rows("dicomseries", "dcm20000e = '6.9.1'"), 0);
  // Both source rows stay, even the one whose file is missing.
  EXPECT_EQ(Rows("dicominstan", "dcm20000e = '6.1.1'"), 2);
  EXPECT_TRUE(fs::exists(source + "6.1.1.1.dcm"));
  EXPECT_EQ(Rows("dicominstan", "dcm20000e in ('6.2.1', '6.9.1')"), 1);
  // The record goes although the move was given up, so later starts do not try it again.
  EXPECT_EQ(Records(), 0u);
}

// A study of three objects in two series, each row with its file's digest
// (as when digests are kept), and an edit of its description and date.
class SeriesEditTest : public SeriesChangeTest {
 protected:
  // The digests are computed from the files as stored, so rows and files agree before any test
  // changes one of them.
  void SetUp() override {
    archive_.Store({Object("7.1.1.1", "7.1", "7.1.1"), Object("7.1.1.2", "7.1", "7.1.1"),
                    Object("7.1.2.1", "7.1", "7.1.2")});
    for (const char* sop : kSops) {
      std::unique_ptr<TRepDataset> row = archive_.DB().SelectFirstByField("DICOMINSTAN", "dcm080018", sop);
      ASSERT_TRUE(row);
      TFileStream file(File(sop), TFileMode::OpenRead);
      row->FindItem("filehash")->SetAsString(GetStreamSHA256(file));
      ASSERT_TRUE(archive_.DB().UpdateDataset("DICOMINSTAN", *row));
    }
    edit_.kind = TSeriesChange::TKind::kEdit;
    edit_.editsStudy = true;
    edit_.studyUid = "7.1";
    // A longer description changes the file size as well as the digest, so a row left with its old
    // size shows up. Description first and date second is an order that WriteRow relies on.
    edit_.values = {{tags::StudyDescription, "A DESCRIPTION LONGER THAN BEFORE"},
                    {tags::StudyDate, "20240102"}};
  }
  std::string File(const std::string& sop) {
    return archive_.SeriesFolder(sop.substr(0, sop.rfind('.'))) + sop + ".dcm";
  }
  // The study row as the edit writes it, before any file.
  void WriteRow() {
    std::unique_ptr<TRepDataset> row = archive_.DB().SelectFirstByField("STUDY", "dcm20000D", "7.1");
    ASSERT_TRUE(row);
    row->FindItem("dcm081030")->SetAsString(edit_.values[0].text);
    // The column holds a date and not the DICOM text, so 20240102 is decoded first.
    row->FindItem("dcm080020")->SetAsDateTime(TDateTimeDataElement::DecodeDate(edit_.values[1].text));
    ASSERT_TRUE(archive_.DB().UpdateDataset("STUDY", *row));
  }
  // The file of `sop` with the edit's values, as the edit writes it.
  void EditedImage(const std::string& sop, THugeStream& image) {
    TFileStream file(File(sop), TFileMode::OpenRead);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(file);
    ApplyEditValues(dataset, edit_.values);
    dataset.SaveFileToStream(image);
    // Saving leaves the position at the end; whoever stores the image must read it from its first
    // byte.
    image.SetPosition(0);
  }
  std::string StudyDescriptionOf(const std::string& sop) {
    TFileStream file(File(sop), TFileMode::OpenRead);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(file);
    TDataElement* element = dataset.FindElement(tags::StudyDescription);
    // A missing element and one without a value both read as an empty string.
    return element && element->GetValueCount() > 0 ? element->GetString(0) : std::string();
  }
  std::string Bytes(const std::string& sop) {
    TFileStream file(File(sop), TFileMode::OpenRead);
    return file.ReadRest();
  }
  // Every row's size and digest describe its file.
  void ExpectRowsDescribeFiles() {
    for (const char* sop : kSops) {
      SCOPED_TRACE(sop);
      TFileStream file(File(sop), TFileMode::OpenRead);
      const std::string where = std::string("dcm080018 = '") + sop + "'";
      EXPECT_EQ(Value("dicominstan", "filesize", where), std::to_string(file.GetSize()));
      EXPECT_EQ(Value("dicominstan", "filehash", where), GetStreamSHA256(file));
    }
  }

  // The UIDs follow the objects stored in SetUp; the loops over files and rows cover only what is
  // listed here.
  static constexpr const char* kSops[] = {"7.1.1.1", "7.1.1.2", "7.1.2.1"};
  TSeriesChange edit_;
};

TEST_F(SeriesEditTest, AnEditCutShortAfterItsRowEndsAtTheNextStart) {
  Leave(edit_);
  WriteRow();
  // Killed with one file rewritten, and a second one replaced before its
  // row took its size and digest.
  THugeStream first;
  EditedImage("7.1.1.1", first);
  ASSERT_TRUE(ReplaceInstanceFile(archive_.DB(), archive_.Storage(), "7.1.1", "7.1.1.1", first));
  THugeStream second;
  EditedImage("7.1.1.2", second);
  const std::string secondUrl = Value("dicomseries", "urlpath", "dcm20000e = '7.1.1'") + "7.1.1.2.dcm";
  ASSERT_TRUE(archive_.Storage().ReplaceFile(second, secondUrl));
  const std::string rewritten = Bytes("7.1.1.1");

  dbitest::TMemoryLog log;
  FinishSeriesChanges(archive_.DB(), archive_.Storage(), {}, &log);
  for (const char* sop : kSops) EXPECT_EQ(StudyDescriptionOf(sop), edit_.values[0].text) << sop;
  // A file the edit had finished is left as it was.
  EXPECT_EQ(Bytes("7.1.1.1"), rewritten);
  // This is where the second file matters: its content was already right, but its row had to be
  // corrected.
  ExpectRowsDescribeFiles();
  EXPECT_EQ(Value("study", "dcm081030", "dcm20000d = '7.1'"), edit_.values[0].text);
  EXPECT_EQ(Records(), 0u);
  EXPECT_EQ(log.Matching("Finished an interrupted edit of study 7.1").size(), 1u);
}

// The record is there but the study row still has its old values, which tells the recovery that
// the edit never began. It drops the record and leaves row and files alone.
TEST_F(SeriesEditTest, AnEditThatNeverReachedItsRowChangesNothing) {
  const std::string before = Bytes("7.1.2.1");
  Leave(edit_);
  Finish();
  EXPECT_EQ(Bytes("7.1.2.1"), before);
  // The stored objects carry no study description, so an empty string means unchanged.
  for (const char* sop : kSops) EXPECT_EQ(StudyDescriptionOf(sop), "") << sop;
  EXPECT_EQ(Value("study", "dcm081030", "dcm20000d = '7.1'"), "");
  ExpectRowsDescribeFiles();
  EXPECT_EQ(Records(), 0u);
}

TEST_F(SeriesEditTest, ARecordThatReadsAsNoneIsRefusedAndChangesNothing) {
  // With the row already written, a readable record would make the recovery rewrite the files.
  // Unchanged files therefore show that the record was refused.
  WriteRow();
  const std::string before = Bytes("7.1.1.1");
  std::string text = FormatSeriesChange(edit_);
  // The 14 characters of "value", tab and eight digits give way to 13, which leaves a tag of seven
  // digits.
  text.replace(text.find("value\t00081030"), 14, "value\t0008103");
  // No record was begun in this test, so the folder may not exist yet.
  fs::create_directories(archive_.Storage().ChangeFolder());
  {
    // The inner block closes the file before the recovery reads it.
    TFileStream out(archive_.Storage().ChangeFolder() + "/1-1-1.change", TFileMode::Create);
    out.WriteBuffer(text);
  }
  dbitest::TMemoryLog log;
  FinishSeriesChanges(archive_.DB(), archive_.Storage(), {}, &log);
  EXPECT_EQ(log.Matching("Removed a change record that reads as none").size(), 1u);
  EXPECT_EQ(Bytes("7.1.1.1"), before);
  EXPECT_EQ(StudyDescriptionOf("7.1.2.1"), "");
  ExpectRowsDescribeFiles();
  // A refused record is removed too, so it is not met again at every start.
  EXPECT_EQ(Records(), 0u);
}

}  // namespace
