// The download basket's job in process: a real database and file store,
// Debian's unzip/zipinfo, DCMTK's dcmdump and dump2dcm, cmp and file as
// peers, the clock injected where the job holds its archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "host/TempFolder.h"
#include "platform/Stream.h"
#include "support/DicomValidator.h"
#include "support/ManualClock.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/jobs/DownloadZipped.h"

namespace {

namespace fs = std::filesystem;

// Stores a small series in a real archive, runs the download job on its own thread and examines
// the resulting zip with outside tools. NewJob fills a job, Run starts it and polls its status to
// the final message, and Collect takes the archive and waits for the thread. That order matters:
// after its work the job stays alive until the archive is taken, cancelled or expired, or a page
// has shown a result without archive. The tests share the fixture's archive and a private TMPDIR,
// under which the job's temporary root lies.
constexpr const char* kStudy = "1.2.826.0.1.3680043.9.42.1";
constexpr const char* kSeries = "1.2.826.0.1.3680043.9.42.1.1";
// Part of the job's name, and long enough to be searched for in temporary file names and messages
// without chance matches.
constexpr const char* kSession = "Qx7SessionIdentifier0042";

// Must build the UIDs the way the writer script does, which appends a dot and the number to the
// series UID.
std::string Sop(int n) { return std::string(kSeries) + "." + std::to_string(n); }

// Implicit VR little endian objects with a private element and an invalid
// date, so that the re-encoding and both removal options show.
constexpr const char* kWriter = R"PY(
import sys
from pydicom.dataset import Dataset, FileMetaDataset
folder, study, series = sys.argv[1], sys.argv[2], sys.argv[3]
for n in (1, 2, 3):
    ds = Dataset()
    ds.SpecificCharacterSet = 'ISO_IR 192'
    ds.SOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
    ds.SOPInstanceUID = series + '.' + str(n)
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.PatientName = 'Doe^John'
    ds.PatientID = '123'
    ds.StudyDate = '20240102'
    ds.StudyDescription = 'A/B'
    ds.SeriesDate = '20240102'
    ds.SeriesDescription = 'Say "hi"'
    ds.Modality = 'OT'
    ds.add_new(0x00080012, 'DA', 'BADDATE')
    ds.add_new(0x00090010, 'LO', 'ACME')
    ds.add_new(0x00091001, 'LO', 'secret')
    ds.SeriesNumber = 1
    ds.InstanceNumber = n
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = 'MONOCHROME2'
    ds.Rows = 4
    ds.Columns = 4
    ds.BitsAllocated = 8
    ds.BitsStored = 8
    ds.HighBit = 7
    ds.PixelRepresentation = 0
    ds.PixelData = bytes(range(16 * n, 16 * n + 16))
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = ds.SOPClassUID
    meta.MediaStorageSOPInstanceUID = ds.SOPInstanceUID
    meta.TransferSyntaxUID = '1.2.840.10008.1.2'
    ds.file_meta = meta
    ds.is_little_endian = True
    ds.is_implicit_VR = True
    ds.save_as(folder + '/' + str(n) + '.dcm', write_like_original=False)
)PY";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Quotes for the shell, so spaces, parentheses and double quotes pass unchanged. The text itself
// must not contain a single quote, since nothing is escaped.
std::string Q(const std::string& text) { return "'" + text + "'"; }

// Every name below `folder`, relative to it.
std::vector<std::string> NamesBelow(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error code overloads end the walk instead of throwing when the folder is missing or
  // disappears during it. A root that was not created therefore gives an empty list, as an empty
  // root does.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
       it.increment(error)) {
    // Lexical: the job deletes files while the test looks.
    names.push_back(it->path().lexically_relative(folder).string());
  }
  return names;
}

/// A stored series of three (patient Doe^John, ID 123) and a private
/// $TMPDIR for the job's temporary root.
class DownloadJobTest : public ::testing::Test {
 protected:
  // The log object serves the whole suite, while each test connects it to its own database in the
  // constructor.
  static void SetUpTestSuite() { CreateGlobalAccessLog(); }

  DownloadJobTest() {
    // The old value is kept for the destructor. An empty value is treated like an unset one.
    if (const char* old = std::getenv("TMPDIR")) oldTmpDir_ = old;
    // Has to happen before a job is made or run, so that its temporary files land in this test's
    // folder and the name checks see no others.
    setenv("TMPDIR", tmp_.Path().c_str(), 1);
    const std::string scratch = archive_.Folder() + "objects/";
    fs::create_directories(scratch);
    testsupport::WriteFile(scratch + "writer.py", kWriter);
    // Runs the system's Python, for which pydicom must be installed. It writes 1.dcm to 3.dcm into
    // the scratch folder.
    const testsupport::TRun run = testsupport::Shell("/usr/bin/python3 " + Q(scratch + "writer.py") + " " +
                                                     Q(scratch) + " " + kStudy + " " + kSeries);
    EXPECT_EQ(run.status, 0) << run.output;
    for (int n = 1; n <= 3; ++n) {
      TSaveDicomData save(archive_.DB(), archive_.Storage());
      TFileStream stream(scratch + std::to_string(n) + ".dcm", TFileMode::OpenRead);
      // Saving through the archive's own code creates both the database rows and the stored files,
      // which the job later joins to find its instances.
      EXPECT_EQ(save.SaveDicomFileData(stream, "MOD").outcome, TStoreOutcome::kStored) << n;
    }
    GlobalAccessLog().SetDBInterface(&archive_.DB());
  }

  ~DownloadJobTest() override {
    // The destructor's body runs before the members are destroyed, so the log lets go of the
    // database while that still exists.
    GlobalAccessLog().SetDBInterface(nullptr);
    if (oldTmpDir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", oldTmpDir_.c_str(), 1);
    }
  }

  std::string TempRoot() const { return tmp_.Path() + "viderivoza/"; }

  // Joins the instance's file name to its series' folder in the database and maps the result to a
  // local path. The lookup goes by the SOP UID in the row, so a test that changes the row must ask
  // first.
  std::string StoredFile(const std::string& sop) {
    const std::string url = archive_.Database().QueryValue(
        "select se.urlpath || i.filename from dicomseries se join dicominstan i on i.dcm20000e = "
        "se.dcm20000e where i.dcm080018 = '" +
        sop + "'");
    return archive_.Storage().GetLocalFileName(url);
  }

  // A page's job for the series, started with the options; not yet run.
  std::shared_ptr<TDownloadZippedThread> NewJob(const std::vector<std::string>& series = {kSeries}) {
    // The session identifier goes into the job's name on purpose: Run and the error test check
    // that it does not turn up in temporary names or messages.
    auto job = std::make_shared<TDownloadZippedThread>(std::string("download") + kSession);
    job->SetDatabase(&archive_.DB());
    job->SetStorageController(&archive_.Storage());
    job->SetUserID("0000000000000000000000000000000000000042");
    job->SetFullReadRight(true);
    // Adds whole series. With an empty list the job starts with no items, and the test may add
    // single instances by UID.
    for (const auto& uid : series) job->AddSendItem(slitSeriesUID, uid);
    return job;
  }

  // Starts the job and follows it to progress 100, checking on the way
  // that no temporary name carries the session identifier; answers the
  // final message.
  std::string Run(const std::shared_ptr<TDownloadZippedThread>& job) {
    // Tests add their items and options before Run, so the job is told not to wait for data before
    // its thread starts.
    job->SetWaitForData(false);
    job->Start();
    bool sessionSeen = false;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      // The flag keeps a sighting from any poll, since temporary files may be gone by the next
      // one. Being sampled, the check can miss a name that lives between two polls.
      for (const auto& name : NamesBelow(TempRoot())) sessionSeen |= name.find(kSession) != std::string::npos;
      // The last entry's close shows 100 while the archive is still being
      // finished: the job has ended once that message is replaced.
      const auto status = job->Status();
      // A position of 0 from rfind with start 0 means that the message begins with the text. Both
      // parts come from one status answer, so progress and message belong together.
      return status.Progress == 100 && status.Message.rfind("Compressing instance", 0) != 0;
    }));
    EXPECT_FALSE(sessionSeen) << "a temporary name holds the session identifier";
    return job->Status().Message;
  }

  // Takes the archive as the page does and lets the job end; a job without
  // an archive ends once a page has shown its outcome.
  std::string Collect(const std::shared_ptr<TDownloadZippedThread>& job) {
    // Taking the archive releases the job. Without an archive the outcome has to be marked as
    // shown instead; otherwise WaitFor would block until the job's retention time ran out.
    const std::string zip = job->TakeZipFileName();
    if (zip.empty()) job->MarkOutcomeShown();
    job->WaitFor();
    return zip;
  }

  std::vector<std::string> ZipNames(const std::string& zip) {
    // The -1 option prints bare entry names, one on a line and in archive order, so the tests can
    // compare whole lists.
    const testsupport::TRun run = testsupport::Shell("zipinfo -1 " + Q(zip));
    EXPECT_EQ(run.status, 0) << run.output;
    return Lines(run.output);
  }

  std::string Extract(const std::string& zip) {
    // The counter gives each call a new folder, so a second archive in the same test cannot meet
    // files of the first and make unzip ask about overwriting.
    const std::string folder = archive_.Folder() + "unzipped-" + std::to_string(++extracts_) + "/";
    const testsupport::TRun run = testsupport::Shell("unzip -q " + Q(zip) + " -d " + Q(folder));
    EXPECT_EQ(run.status, 0) << run.output;
    return folder;
  }

  servicestest::TStoredArchive archive_;
  testsupport::TTempDir tmp_;
  std::string oldTmpDir_;
  int extracts_ = 0;
};

// ---------------------------------------------------------------------------
// Copy forms

TEST_F(DownloadJobTest, FlatDicomDownloadHoldsTheStoredBytes) {
  auto job = NewJob();
  // The removal options do not touch the stored form.
  job->SetSkipPrivateElements(true);
  job->SetSkipErrorElements(true);
  EXPECT_EQ(Run(job), "Finished: Data ready to download");
  EXPECT_EQ(job->CompressedCount(), 3);
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty());
  // The archive lies directly in the temporary root and not in a subfolder.
  EXPECT_EQ(fs::path(zip).parent_path().string() + "/", TempRoot());
  // Masking with all permission bits and comparing for equality demands exactly 0600: owner read
  // and write, nothing for group or others.
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The work folder went as soon as the archive was written.
  EXPECT_EQ(NamesBelow(TempRoot()), std::vector<std::string>{fs::path(zip).filename().string()});

  const testsupport::TRun list = testsupport::Shell("unzip -l " + Q(zip));
  ASSERT_EQ(list.status, 0) << list.output;
  // The space before the name and the line end behind it show that the entry has no folder in
  // front, as the flat form requires.
  for (int n = 1; n <= 3; ++n) EXPECT_NE(list.output.find(" " + Sop(n) + ".dcm\n"), std::string::npos);
  EXPECT_EQ(ZipNames(zip), (std::vector<std::string>{Sop(1) + ".dcm", Sop(2) + ".dcm", Sop(3) + ".dcm"}));
  const std::string folder = Extract(zip);
  for (int n = 1; n <= 3; ++n) {
    // Comparing with the stored file byte by byte shows that the default form is a plain copy,
    // even with both removal options set.
    const testsupport::TRun cmp =
        testsupport::Shell("cmp " + Q(folder + Sop(n) + ".dcm") + " " + Q(StoredFile(Sop(n))));
    EXPECT_EQ(cmp.status, 0) << cmp.output;
  }
  // The job logs the download under the user ID given in NewJob. At least one row is required, not
  // an exact number.
  EXPECT_GE(archive_.Count("select count(*) from accesslist where userid = "
                           "'0000000000000000000000000000000000000042' and module = 'dicom' and submodule = "
                           "'webdownload' and accesstype = 3"),
            1);
  // Once taken, the archive is no longer deleted by the job, so the test removes it.
  fs::remove(zip);
}

TEST_F(DownloadJobTest, ConvertedFormsFollowTheOptions) {
  // The expectations for private and invalid elements apply to the DICOM forms. A file type marks
  // a picture case, which is checked by that type alone.
  struct Case {
    const char* name;
    TDZFileFormat format;
    TTransferSyntax syntax;
    bool skipPrivate;
    bool skipError;
    bool privateKept;      // DICOM forms: an odd-group element remains
    bool invalidKept;      // DICOM forms: (0008,0012) "BADDATE" remains
    const char* fileType;  // pictures: what `file` reports
  };
  const Case cases[] = {
      {"dicomstd", DZDicom, TExplicitVRLittleEndian, false, false, true, true, nullptr},
      {"dicomstd skipprivate", DZDicom, TExplicitVRLittleEndian, true, false, false, true, nullptr},
      {"dicomstd skiperror", DZDicom, TExplicitVRLittleEndian, false, true, true, false, nullptr},
      {"jpeg", DZJpeg, TUnkownTS, false, false, false, false, "JPEG image data"},
      {"png", DZPng, TUnkownTS, false, false, false, false, "PNG image data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = NewJob();
    job->SetFileFormat(c.format);
    job->SetTransferSyntax(c.syntax);
    job->SetSkipPrivateElements(c.skipPrivate);
    job->SetSkipErrorElements(c.skipError);
    EXPECT_EQ(Run(job), "Finished: Data ready to download");
    const std::string zip = Collect(job);
    ASSERT_FALSE(zip.empty());
    // The table of extensions is indexed by the format, so the expected names follow the same
    // value that was given to the job.
    const std::string extension(DownloadFileExtensions[c.format]);
    ASSERT_EQ(ZipNames(zip),
              (std::vector<std::string>{Sop(1) + extension, Sop(2) + extension, Sop(3) + extension}));
    const std::string folder = Extract(zip);
    for (int n = 1; n <= 3; ++n) {
      const std::string file = folder + Sop(n) + extension;
      if (c.fileType != nullptr) {
        const testsupport::TRun type = testsupport::Shell("file -b " + Q(file));
        EXPECT_EQ(type.output.rfind(c.fileType, 0), 0u) << type.output;
        continue;
      }
      const testsupport::TRun dump = testsupport::Shell("dcmdump -M +P 0002,0010 " + Q(file));
      // The stored objects are implicit VR, so finding the explicit syntax here shows that the
      // file was really re-encoded.
      EXPECT_NE(dump.output.find("=LittleEndianExplicit"), std::string::npos) << dump.output;
      const testsupport::TRun all = testsupport::Shell("dcmdump -M " + Q(file));
      bool odd = false;
      for (const auto& line : Lines(all.output)) {
        const std::size_t open = line.find('(');
        // Skips lines without a parenthesis and those too short to hold four digits behind it, so
        // that the conversion below has a group number to read.
        if (open == std::string::npos || open + 5 > line.size()) continue;
        // The four digits after the parenthesis are the group in hexadecimal. "(0009,0010)" gives
        // 9, which is odd and so private, while "(0008,0012)" gives 8.
        const int group = std::stoi(line.substr(open + 1, 4), nullptr, 16);
        odd |= group % 2 == 1;
      }
      EXPECT_EQ(odd, c.privateKept) << all.output;
      // The bad date sits in an even group, so removing private elements leaves it and only the
      // option for elements in error takes it away.
      EXPECT_EQ(all.output.find("BADDATE") != std::string::npos, c.invalidKept) << all.output;
    }
    fs::remove(zip);
  }
}

// Whatever the layout and options, a downloaded object has no Error that
// the stored one lacks.
TEST_F(DownloadJobTest, DownloadedObjectsAreAsValidAsTheStoredOnes) {
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  struct Case {
    const char* name;
    bool tree;
    TTransferSyntax syntax;
    bool skipPrivate;
    bool skipError;
  };
  const Case cases[] = {
      {"flat, as stored", false, TUnkownTS, false, false},
      {"tree, as stored", true, TUnkownTS, false, false},
      {"dicomstd without private elements", false, TExplicitVRLittleEndian, true, false},
      {"dicomstd without elements in error", true, TExplicitVRLittleEndian, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = NewJob();
    job->SetTreeStructure(c.tree);
    // The unknown syntax means "as stored" in this table: neither format nor syntax is set, and
    // the job keeps its defaults.
    if (c.syntax != TUnkownTS) {
      job->SetFileFormat(DZDicom);
      job->SetTransferSyntax(c.syntax);
    }
    job->SetSkipPrivateElements(c.skipPrivate);
    job->SetSkipErrorElements(c.skipError);
    EXPECT_EQ(Run(job), "Finished: Data ready to download");
    const std::string zip = Collect(job);
    ASSERT_FALSE(zip.empty());
    const std::string folder = Extract(zip);
    int checked = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      // The stem drops only the last extension, so the dots within the UID remain and the name
      // leads back to the stored file.
      const std::string sop = entry.path().stem().string();
      // Compares the validators' findings for both files and reports those new in the download, so
      // errors the stored object already had do not fail the test.
      EXPECT_EQ(testsupport::Lines(testsupport::NewIODErrors(StoredFile(sop), entry.path().string())), "")
          << entry.path();
      ++checked;
    }
    // Without this count an empty extraction would pass, because the loop would have nothing to
    // check.
    EXPECT_EQ(checked, 3);
    fs::remove(zip);
  }
}

TEST_F(DownloadJobTest, DicomstdNamesTheExplicitLittleEndianSyntax) {
  auto job = NewJob();
  // No file format is set here; naming the syntax is enough to have the objects re-encoded.
  job->SetTransferSyntax(TExplicitVRLittleEndian);
  job->SetSkipPrivateElements(true);
  Run(job);
  const std::string folder = Extract(Collect(job));
  const testsupport::TRun dump = testsupport::Shell("dcmdump -M " + Q(folder + Sop(1) + ".dcm"));
  EXPECT_NE(dump.output.find("(0002,0010) UI =LittleEndianExplicit"), std::string::npos) << dump.output;
  // With -Un dcmdump prints UIDs as numbers, so the syntax is confirmed by its value as well as by
  // the name dcmdump gives it.
  const testsupport::TRun uid = testsupport::Shell("dcmdump -M -Un " + Q(folder + Sop(1) + ".dcm"));
  EXPECT_NE(uid.output.find("(0002,0010) UI [1.2.840.10008.1.2.1]"), std::string::npos) << uid.output;
}

// ---------------------------------------------------------------------------
// Tree form and names

TEST_F(DownloadJobTest, TreeDownloadFilesUnderPatientStudyAndSeriesFolders) {
  auto job = NewJob();
  job->SetTreeStructure(true);
  EXPECT_EQ(Run(job), "Finished: Data ready to download");
  const std::string zip = Collect(job);
  ASSERT_FALSE(zip.empty());
  TFileDicomDataset stored;
  TFileStream stream(StoredFile(Sop(1)), TFileMode::OpenRead);
  stored.LoadFileFromStream(stream);
  // The date is written in the process's short-date form, encoded like any
  // other text.
  const std::string date =
      TDownloadZippedThread::EncodeFileName(stored.FindElement(0x00080020)->GetString(0));
  // The study and series dates are equal in the writer script, so one text serves for both
  // folders. The slash of "A/B" becomes %2F and opens no extra folder level, while the double
  // quotes of the series description stay.
  const std::string prefix = std::string("Doe, John (123)/") + kStudy + " (" + date + " - A%2FB)/" + kSeries +
                             " (" + date + " - Say \"hi\")/";
  EXPECT_EQ(ZipNames(zip), (std::vector<std::string>{prefix + Sop(1) + ".dcm", prefix + Sop(2) + ".dcm",
                                                     prefix + Sop(3) + ".dcm"}));
  fs::remove(zip);
}

// Builds a dataset with the elements that the folder names need, with a fixed patient ID of 7. An
// empty description is left out, whereas an empty patient name is present with an empty value.
std::unique_ptr<TDicomDataset> NameDataset(const std::string& name, const std::string& study,
                                           const std::string& series, const std::string& description = {}) {
  auto dataset = std::make_unique<TDicomDataset>();
  auto add = [&](std::uint32_t tag, TValueRep vr, const std::string& value) {
    TDataElement& element = dataset->AddElement(std::make_unique<TStringDataElement>(tag, vr));
    element.AddString(value);
  };
  // Declares UTF-8, so the two bytes of the accented letter in one of the cases are read as a
  // single character.
  add(0x00080005, VR_CS, "ISO_IR 192");
  if (!description.empty()) add(0x00081030, VR_LO, description);
  add(0x00100010, VR_PN, name);
  add(0x00100020, VR_LO, "7");
  add(0x0020000D, VR_UI, study);
  add(0x0020000E, VR_UI, series);
  return dataset;
}

TEST(DownloadTreeNames, FolderNamesAndLengthFallbacks) {
  // The lengths sit on the edge of the limit. "No Name (7)/" has 12 characters and " ()/" adds 4
  // to a UID, so 55 and 54 give 12 + 59 + 58 = 129, which is kept. With 55 twice the sum is 130,
  // and the series folder becomes its bare UID.
  const std::string s55 = "1." + std::string(53, '2');  // 55 characters
  const std::string s54 = "1." + std::string(52, '3');
  // UIDs of 80 characters give 12 + 81 + 81 = 174 even when bare, so the series shrinks to
  // "1...444444" and the path to 12 + 81 + 11 = 104.
  const std::string s80 = "1." + std::string(78, '4');
  // At 110 characters a short series alone still leaves 12 + 111 + 11 = 134, so the study is
  // shortened too.
  const std::string s110 = "1." + std::string(108, '5');
  struct Case {
    const char* name;
    std::string patient;
    std::string study;
    std::string series;
    std::string description;
    std::string expected;
  };
  // UIDs of 57 and 58 characters show the middle step: a bare series gives 12 + 61 + 59 = 132,
  // still too long, and two bare UIDs give 12 + 58 + 59 = 129. Names made of nothing but
  // separators count as empty.
  const Case cases[] = {
      {"empty name", "", "1.2", "1.3", "", "No Name (7)/1.2 ()/1.3 ()/"},
      {"bare separators", "^^", "1.2", "1.3", "", "No Name (7)/1.2 ()/1.3 ()/"},
      {"four separators", "^^^^", "1.2", "1.3", "", "No Name (7)/1.2 ()/1.3 ()/"},
      {"given name", " Doe ^ John ", "1.2", "1.3", "", "Doe, John (7)/1.2 ()/1.3 ()/"},
      {"family name alone", "Doe", "1.2", "1.3", "", "Doe (7)/1.2 ()/1.3 ()/"},
      {"slash and double quote", "O\"Hara^Ann", "1.2", "1.3", "A/B",
       "O\"Hara, Ann (7)/1.2 ( - A%2FB)/1.3 ()/"},
      {"special characters and bytes above 127", "a*b:c<d>e?f|g^\xC3\xA9", "1.2", "1.3", "",
       "a%2Ab%3Ac%3Cd%3Ee%3Ff%7Cg, \xC3\xA9 (7)/1.2 ()/1.3 ()/"},
      {"percent stays", "100%^x", "1.2", "1.3", "", "100%, x (7)/1.2 ()/1.3 ()/"},
      {"dot names are escaped", "../..", "..", ".", "", "%2E%2E%2F%2E%2E (7)/%2E%2E ()/%2E ()/"},
      {"129 characters keep the full names", "", s55, s54, "", "No Name (7)/" + s55 + " ()/" + s54 + " ()/"},
      {"130 characters take the series UID", "", s55, s55, "", "No Name (7)/" + s55 + " ()/" + s55 + "/"},
      {"then both UIDs", "", s55 + "99", s55 + "999", "", "No Name (7)/" + s55 + "99/" + s55 + "999/"},
      {"then the short series", "", s80, s80, "", "No Name (7)/" + s80 + "/1...444444/"},
      {"then both short", "", s110, s110, "", "No Name (7)/1...555555/1...555555/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        TDownloadZippedThread::GetTreeDestURL(*NameDataset(c.patient, c.study, c.series, c.description)),
        c.expected);
  }
  EXPECT_EQ(TDownloadZippedThread::EncodeFileName("g\\h"), "g%5Ch");
  // Control characters are written as a percent sign and two hexadecimal digits.
  EXPECT_EQ(TDownloadZippedThread::EncodeFileName(std::string("a\x01\x1F", 3)), "a%01%1F");
  // A leading dot causes the dots of the whole name to be escaped, which rules out "." and ".." as
  // well as hidden names. Without one they stay, as "a..b" below shows.
  EXPECT_EQ(TDownloadZippedThread::EncodeFileName(".hidden.x"), "%2Ehidden%2Ex");
  // Even an empty text gives a non-empty name, so no path component can vanish.
  EXPECT_EQ(TDownloadZippedThread::EncodeFileName(""), "%00");
  EXPECT_EQ(TDownloadZippedThread::EncodeFileName("a..b"), "a..b");
}

// Values no storing path accepts, written into the stored files and rows as
// a replicated or imported archive might hold them.
TEST_F(DownloadJobTest, HostileUIDsStayInsideTheWorkFolder) {
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"..", "../x"}, {"a/b", "a/../../b"}, {"/etc", ".\xFF"}};  // SOP UID, study and series UID
  for (int n = 1; n <= 3; ++n) {
    // The first value serves as SOP and series UID of the object, the second as its study UID.
    const auto& [sop, other] = hostile[static_cast<std::size_t>(n - 1)];
    const std::string dump = archive_.Folder() + "hostile.txt";
    testsupport::WriteFile(dump,
                           "(0008,0005) CS [ISO_IR 192]\n"
                           "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
                           "(0008,0018) UI [" +
                               sop +
                               "]\n"
                               "(0010,0010) PN [../..]\n"
                               "(0010,0020) LO [../x]\n"
                               "(0020,000d) UI [" +
                               other +
                               "]\n"
                               "(0020,000e) UI [" +
                               sop + "]\n");
    // Looked up before the update below, after which the original UID no longer finds the row.
    const std::string stored = StoredFile(Sop(n));
    // Overwrites the stored file in place, so its path and the row's file name stay as they were.
    const testsupport::TRun run = testsupport::Shell("dump2dcm " + Q(dump) + " " + Q(stored));
    ASSERT_EQ(run.status, 0) << run.output;
    // The row must carry the same UID as the file, because the jobs below ask for the instances by
    // these values.
    schematest::RunStatements(archive_.Database().Path(), {"update dicominstan set dcm080018 = '" + sop +
                                                           "' where dcm080018 = '" + Sop(n) + "'"});
  }
  // The files and rows are changed once and serve both layouts.
  for (bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "flat");
    auto job = NewJob({});
    for (const auto& [sop, other] : hostile) job->AddItem(sop);
    job->SetTreeStructure(tree);
    EXPECT_EQ(Run(job), "Finished: Data ready to download");
    const std::string zip = Collect(job);
    ASSERT_FALSE(zip.empty());
    const std::vector<std::string> names = ZipNames(zip);
    EXPECT_EQ(names.size(), 3u);
    for (const auto& name : names) {
      EXPECT_NE(name.front(), '/') << name;
      // Iterating over a path yields its components, so a ".." is caught at any depth, while
      // harmless names that merely contain dots would pass.
      for (const auto& part : fs::path(name)) EXPECT_NE(part.string(), "..") << name;
    }
    if (!tree) {
      // The slash and the leading dots are escaped, so "/etc" becomes a plain file name instead of
      // an absolute path.
      EXPECT_EQ(names, (std::vector<std::string>{"%2E%2E.dcm", "a%2Fb.dcm", "%2Fetc.dcm"}));
    } else {
      // The patient folder is named by the patient as the archive answers
      // it (its row's record), the study and series folders by the file.
      EXPECT_EQ(names[0], "Doe, John (123)/%2E%2E%2Fx ()/%2E%2E ()/%2E%2E.dcm");
    }
    // Nothing but the archive was left anywhere under the temporary root or
    // the folder above it.
    EXPECT_EQ(NamesBelow(tmp_.Path()),
              (std::vector<std::string>{"viderivoza", "viderivoza/" + fs::path(zip).filename().string()}));
    fs::remove(zip);
  }
}

// ---------------------------------------------------------------------------
// Incomplete baskets, cancel and errors

TEST_F(DownloadJobTest, IncompleteArchivesSayHowManyInstancesTheyHold) {
  // The expected message counts requested instances, the entry number what the zip holds. They
  // differ for a UID asked for twice: both copies go to the same name, so there is one entry and
  // no shortfall is reported.
  struct Case {
    const char* name;
    std::vector<std::string> items;
    bool removeSecondFile;
    std::string message;
    std::size_t entries;
  };
  // The first two cases fail in different ways. An instance without a row ends the copying, so the
  // third is not reached and 1 of 3 remains; a missing file is passed over and the third still
  // follows, giving 2 of 3.
  const Case cases[] = {
      {"missing location row after one copied",
       {Sop(1), "1.2.3.404", Sop(3)},
       false,
       "Finished: Data ready to download<br />1 of 3 instances are in the archive.",
       1},
      {"stored file missing",
       {Sop(1), Sop(2), Sop(3)},
       true,
       "Finished: Data ready to download<br />2 of 3 instances are in the archive.",
       2},
      {"a UID twice is copied twice, archived once",
       {Sop(1), Sop(1)},
       false,
       "Finished: Data ready to download",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = StoredFile(Sop(2));
    const std::string kept = second + ".kept";
    // The file is moved aside rather than deleted, because a later download in the loop may need
    // it; it goes back at the end of the case.
    if (c.removeSecondFile) fs::rename(second, kept);
    auto job = NewJob({});
    for (const auto& uid : c.items) job->AddItem(uid);
    EXPECT_EQ(Run(job), c.message);
    const std::string zip = Collect(job);
    ASSERT_FALSE(zip.empty());
    EXPECT_EQ(ZipNames(zip).size(), c.entries);
    fs::remove(zip);
    if (c.removeSecondFile) fs::rename(kept, second);
  }
}

TEST_F(DownloadJobTest, EmptyBasketMakesNoArchive) {
  auto job = NewJob({});
  // Run returns only at progress 100, so the job has to report completion even when there was
  // nothing to do.
  EXPECT_EQ(Run(job), "No instances to copy!.");
  EXPECT_EQ(job->GetZipFileName(), "");
  job->MarkOutcomeShown();
  job->WaitFor();
  // Holds whether the root was left empty or not created at all.
  EXPECT_TRUE(NamesBelow(TempRoot()).empty());
}

TEST_F(DownloadJobTest, CancelStopsTheCopyAndLeavesNoArchive) {
  // Cancelled while waiting: the job resolves the basket, copies the first
  // instance, sees the flag and stops.
  auto job = NewJob();
  // Set before the thread starts, so the request must survive Start and be seen once the work
  // begins.
  job->Cancel();
  EXPECT_EQ(Run(job), "Download job was canceled");
  EXPECT_EQ(job->CompressedCount(), 0);
  EXPECT_EQ(Collect(job), "");
  EXPECT_TRUE(NamesBelow(TempRoot()).empty());
}

// A job that ends in an error (here a work folder that cannot be made, as
// on a full disk) keeps its final status, marked as ended, until a page
// has shown it or the status retention has passed: a page that comes after
// the end still finds the job and its error.
TEST_F(DownloadJobTest, AWorkFolderThatCannotBeMadeEndsWithTheError) {
  // A plain file in the place of a parent folder makes creation fail whatever rights the process
  // has, even for root.
  const std::string blocker = tmp_.Path() + "not-a-folder";
  testsupport::WriteFile(blocker, "x");
  struct TCase {
    const char* name;
    bool shown;  // a page shows the outcome; else the retention passes
  };
  for (const TCase& c : {TCase{"shown by a page", true}, TCase{"retention passed", false}}) {
    SCOPED_TRACE(c.name);
    // Declared before the job, so the clock outlives the job that refers to it.
    testsupport::TManualClock clock;
    auto job = NewJob();
    job->SetStatusRetention(clock, std::chrono::seconds(60));
    job->SetTempRoot(blocker + "/");
    const std::string message = Run(job);
    // Only the beginning is compared, since the rest of the message holds the name of the work
    // folder.
    EXPECT_EQ(message.rfind("Error - Message: Unable to create folder \"" + blocker + "/", 0), 0u) << message;
    EXPECT_EQ(message.find(kSession), std::string::npos) << message;
    // Two states are told apart: the work has ended, but the job is not finished while its outcome
    // waits for a page.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));
    EXPECT_FALSE(job->Finished()) << "the job stays for the page";
    EXPECT_EQ(job->Status().Message, message);
    if (c.shown) {
      job->MarkOutcomeShown();
    } else {
      // After 59 of the 60 seconds the job must still be there; two more make 61 and put it past
      // the limit. The manual clock spares the test the real wait.
      clock.Advance(std::chrono::seconds(59));
      EXPECT_FALSE(job->Finished());
      clock.Advance(std::chrono::seconds(2));
    }
    EXPECT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(Collect(job), "");
  }
}

// ---------------------------------------------------------------------------
// Hold, collection and expiry

TEST_F(DownloadJobTest, UncollectedArchiveIsDeletedAfterTheHold) {
  // Atomic, because the job's thread reads and changes both values through the clock function
  // while the test's thread reads one. Both are declared before the job and so outlive it.
  std::atomic<double> now{46000.0};
  std::atomic<bool> moved{false};
  auto job = NewJob();
  // The clock jumps past the whole hold at the job's first look after a
  // page could see the archive ready: the hold counts from before that
  // moment, so it is over at once. A hold that started at that look would
  // start over and keep the archive for another 300 s.
  TDownloadZippedThread* const seen = job.get();
  job->SetClock([&, seen] {
    if (!moved.load() && !seen->GetZipFileName().empty()) {
      // The clock counts in days, so this adds 301 seconds, one more than the hold. The moved flag
      // makes it happen a single time.
      now = now.load() + 301.0 / 86400.0;
      moved = true;
    }
    return now.load();
  });
  EXPECT_EQ(Run(job), "Finished: Data ready to download");
  // The limit of five real seconds is what separates an expired hold from one that started over
  // and would last 300 seconds more.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }, std::chrono::seconds(5)))
      << job->Status().Message << " " << job->GetZipFileName();
  EXPECT_TRUE(moved.load());
  EXPECT_EQ(NamesBelow(TempRoot()), std::vector<std::string>{}) << "the archive is deleted";
  EXPECT_EQ(job->TakeZipFileName(), "") << "an expired archive is never handed out";
}

TEST_F(DownloadJobTest, CollectedArchiveIsLeftToThePage) {
  auto job = NewJob();
  Run(job);
  // Takes the file directly instead of through Collect, so that the second request can be made
  // while the job may still be running.
  const std::string zip = job->TakeZipFileName();
  ASSERT_FALSE(zip.empty());
  EXPECT_EQ(job->TakeZipFileName(), "") << "handed out once";
  // The job ends within a second of the collection and no longer touches
  // the file.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_EQ(job->Status().Message, "Finished: Data ready to download");
  fs::remove(zip);
}

TEST_F(DownloadJobTest, CancelDuringTheHoldDeletesTheArchive) {
  auto job = NewJob();
  EXPECT_EQ(Run(job), "Finished: Data ready to download");
  // GetZipFileName looks without taking, so the archive still belongs to the job and cancelling
  // must delete it. After TakeZipFileName the file would be left alone.
  const std::string zip = job->GetZipFileName();
  ASSERT_TRUE(fs::exists(zip));
  job->Cancel();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_EQ(job->TakeZipFileName(), "");
}

}  // namespace
