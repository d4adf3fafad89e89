// The records of patient changes made of many steps, and how a start
// finishes the rewrite of a patient's files that a killed process left half
// made.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "archive/InstanceFileRewrite.h"
#include "archive/PatientChange.h"
#include "archive/PatientStore.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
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
using archive::detail::Column;
using archive::detail::SetDatasetBlob;
using servicestest::TObject;

// Checks that a patient change record survives being written as text and read back, and that an
// interrupted change of a patient is brought to a consistent end. The fixture stores five objects;
// the parameterised test then writes a change record, the patient row and some of the files, in
// that order, stopping where its case says. FinishPatientFileChanges takes over from there, and
// the outcome is judged by the row: files, instance rows and patient row must agree, and the
// change record must be gone.
TEST(PatientChangeRecord, ReadsWhatItWroteAndRefusesAnythingElse) {
  TPatientChange files;
  // A tab separates the fields of a line and a percent sign starts an escape, so this ID comes
  // back intact only if both are escaped on writing.
  files.serverPatId = "P\t1%";
  files.recordDigest = "ABCDEF";
  TPatientChange read;
  ASSERT_TRUE(ParsePatientChange(FormatPatientChange(files), read));
  EXPECT_EQ(read.kind, TPatientChange::TKind::kFiles);
  EXPECT_EQ(read.serverPatId, "P\t1%");
  EXPECT_EQ(read.recordDigest, "ABCDEF");

  TPatientChange fix;
  fix.kind = TPatientChange::TKind::kIDFix;
  fix.serverPatId = "OLD";
  // Written raw, the newline in the issuer would end its line early. The result object is the one
  // already filled above, so the parse must also replace its kind.
  fix.sharedId = {"0", "HOSP\n"};
  ASSERT_TRUE(ParsePatientChange(FormatPatientChange(fix), read));
  EXPECT_EQ(read.kind, TPatientChange::TKind::kIDFix);
  EXPECT_EQ(read.sharedId.PatientID, "0");
  EXPECT_EQ(read.sharedId.IssuerOfPatientID, "HOSP\n");

  struct Case {
    const char* name;
    std::string text;
  };
  const std::string text = FormatPatientChange(files);
  // The hand-written texts stay close to a valid record. The first case drops four characters, the
  // length of the closing "end" line with its newline, so a record can be refused for lacking its
  // end alone.
  const Case cases[] = {
      {"cut before its end", text.substr(0, text.size() - 4)},
      {"another first line", "patient change 2\nkind\tfiles\npatient\tP\nrecord\tA\nend\n"},
      {"no kind", "patient change 1\npatient\tP\nrecord\tA\nend\n"},
      {"an unknown kind", "patient change 1\nkind\tdelete\npatient\tP\nrecord\tA\nend\n"},
      {"no patient", "patient change 1\nkind\tfiles\nrecord\tA\nend\n"},
      {"a rewrite without its record", "patient change 1\nkind\tfiles\npatient\tP\nend\n"},
      {"a fix without its pair", "patient change 1\nkind\tidfix\npatient\tP\nend\n"},
      {"a fix of an empty ID", "patient change 1\nkind\tidfix\npatient\tP\nshared\t\t\nend\n"},
      {"a bad escape", "patient change 1\nkind\tfiles\npatient\tP%G1\nrecord\tA\nend\n"},
      {"an unknown line", "patient change 1\nkind\tfiles\npatient\tP\nrecord\tA\nfolder\t/etc\nend\n"},
      {"lines after its end", "patient change 1\nkind\tfiles\npatient\tP\nend\nrecord\tA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParsePatientChange(c.text, read));
  }
}

// Five objects of DOE^JOHN (PID1) in two series, and a save of the patient
// with the Patient ID PID9 cut short: the record written, the row written
// or not, the files rewritten up to a point.
struct TFilesCase {
  const char* name;
  bool rowWritten;
  int rewritten;  // files rewritten, rows and all, in row order
  // Needs rewritten below the number of objects, as the file torn is the one at index rewritten.
  bool torn;      // the next file replaced, its row not yet
};

class PatientFilesChangeTest : public ::testing::TestWithParam<TFilesCase> {
 protected:
  void SetUp() override {
    std::vector<TObject> objects;
    for (int i = 0; i < 5; ++i) {
      TObject o;
      o.sop = "8.1." + std::to_string(i % 2 + 1) + "." + std::to_string(i);
      o.study = "8.1";
      o.series = "8.1." + std::to_string(i % 2 + 1);
      objects.push_back(o);
    }
    archive_.Store(objects);
    patient_ = archive_.Database().QueryValue("select id from patients");
    ASSERT_FALSE(patient_.empty());
  }

  // The instance rows in row order: file URL, series and SOP Instance UID,
  // file size.
  std::vector<std::vector<std::string>> Instances() {
    // The order by row id gives an index the same meaning here as in the count of rewritten files.
    return archive_.Database().Query(
        "select se.urlpath || i.filename, i.dcm20000e, i.dcm080018, i.filesize from dicominstan i join "
        "dicomseries se on se.dcm20000e = i.dcm20000e order by i.id");
  }
  std::unique_ptr<TFileDicomDataset> Load(const std::string& url) {
    std::unique_ptr<TStream> stream = archive_.Storage().OpenFile(url);
    // A function that returns a value cannot use ASSERT, so a missing file is recorded as a
    // failure and the caller has to check for null.
    EXPECT_TRUE(stream) << url;
    if (!stream) return nullptr;
    auto dataset = std::make_unique<TFileDicomDataset>();
    dataset->LoadFileFromStream(*stream);
    return dataset;
  }
  std::size_t Records() {
    std::size_t n = 0;
    const std::string folder = archive_.Storage().ChangeFolder();
    // Iterating over a folder that does not exist would throw; without a folder there are no
    // records.
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.exists();
    return n;
  }

  servicestest::TStoredArchive archive_;
  // The key of the patient's row, which the change record carries too; not the DICOM Patient ID.
  std::string patient_;
};

TEST_P(PatientFilesChangeTest, ARewriteCutShortEndsWithEveryFileAsTheRowSays) {
  const TFilesCase& c = GetParam();
  std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("patients", patient_);
  ASSERT_TRUE(row);
  std::unique_ptr<TDicomDataset> record = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_TRUE(record);
  record->FindElement(tags::PatientID)->SetString(0, "PID9");
  SetDatasetBlob(*row, *record);
  // The Patient ID stands both in the record blob and in a column of its own, so both are changed.
  // This touches only the row in memory until UpdatePatient runs.
  Column(*row, "dcm100020").SetAsString("PID9");
  {
    // As the save does: the record first, then the row; the record stays
    // as a kill leaves it.
    TPatientChange change;
    change.serverPatId = patient_;
    // Taken after the new blob is set, so it is the digest of the record UpdatePatient is given
    // below, not of the one still in the database.
    change.recordDigest = GetStreamSHA256(Column(*row, "dicomdataset").GetAsBlob());
    TPatientChangeRecord left;
    ASSERT_TRUE(left.Begin(&archive_.Storage(), change));
  }
  if (c.rowWritten) {
    ASSERT_TRUE(TPatientStore(archive_.DB()).UpdatePatient(*row, {{"PID9", ""}}, true));
  }
  const std::unique_ptr<TDicomDataset> values = PatientFileValues(*record);
  const auto instances = Instances();
  ASSERT_EQ(instances.size(), 5u);
  // With rewritten 2 and torn set, i runs from 0 to 2: files 0 and 1 are replaced with their rows,
  // file 2 without, and files 3 and 4 still say PID1.
  for (int i = 0; i < c.rewritten + (c.torn ? 1 : 0); ++i) {
    std::unique_ptr<TFileDicomDataset> file = Load(instances[i][0]);
    ASSERT_TRUE(file);
    ApplyPatientFileValues(*file, *values);
    THugeStream image;
    file->SaveFileToStream(image);
    // Saving leaves the position at the end; the replacement has to be read from the first byte.
    image.SetPosition(0);
    if (i < c.rewritten) {
      ASSERT_TRUE(
          ReplaceInstanceFile(archive_.DB(), archive_.Storage(), instances[i][1], instances[i][2], image));
    } else {
      // Replaces the bytes in storage alone, so the instance row still describes the former file.
      ASSERT_TRUE(archive_.Storage().ReplaceFile(image, instances[i][0]));
    }
  }
  // The record object has gone out of scope by now, so this also shows that destroying it leaves
  // the record in place.
  ASSERT_EQ(Records(), 1u);

  FinishPatientFileChanges(archive_.DB(), archive_.Storage(), nullptr);
  EXPECT_EQ(Records(), 0u);
  // The row decides: once it is written the change is carried through to the files, otherwise they
  // keep PID1 and the record is simply dropped.
  const std::string expected = c.rowWritten ? "PID9" : "PID1";
  EXPECT_EQ(archive_.Database().QueryValue("select dcm100020 from patients"), expected);
  // Queried again because finishing the rewrite may change what the rows say of their files.
  for (const auto& instance : Instances()) {
    SCOPED_TRACE(instance[2]);
    std::unique_ptr<TStream> stream = archive_.Storage().OpenFile(instance[0]);
    ASSERT_TRUE(stream);
    EXPECT_EQ(std::to_string(stream->GetSize()), instance[3]) << "the row describes its file";
    TFileDicomDataset file;
    file.LoadFileFromStream(*stream);
    EXPECT_EQ(file.FindElement(tags::PatientID)->GetString(0), expected);
    // The change did not touch the name, so it must come through the rewrite as it was.
    EXPECT_EQ(file.FindElement(tags::PatientName)->GetString(0), "DOE^JOHN");
  }
}

// The cuts run from before the row is written to after the last of the five files, where only the
// change record is left to clear away.
INSTANTIATE_TEST_SUITE_P(Cuts, PatientFilesChangeTest,
                         ::testing::Values(TFilesCase{"RowNeverWritten", false, 0, false},
                                           TFilesCase{"NoFileRewritten", true, 0, false},
                                           TFilesCase{"SomeFilesRewritten", true, 2, false},
                                           TFilesCase{"AFileReplacedItsRowNot", true, 2, true},
                                           TFilesCase{"EveryFileRewritten", true, 5, false}),
                         [](const ::testing::TestParamInfo<TFilesCase>& info) {
                           // GoogleTest builds the test's name from this, so the names must be
                           // unique and without spaces or punctuation.
                           return std::string(info.param.name);
                         });

}  // namespace
