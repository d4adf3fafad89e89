// The storing path against a real embedded database and a storage folder:
// outcomes, direct copy and compression, duplicates, generated patient
// IDs, parallel stores of one patient, existing series folders, fast
// storage, left-over files, undo on failure and patient record upkeep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/AccessJournal.h"
#include "archive/DatasetDBMap.h"
#include "archive/InstanceFileRewrite.h"
#include "archive/OrderStore.h"
#include "archive/SaveDicomData.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "store/ArchivePath.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoreFixtures.h"

// Names the outcome in a failed assertion.
void PrintTo(TStoreOutcome outcome, std::ostream* os) {
  switch (outcome) {
    case TStoreOutcome::kStored:
      *os << "kStored";
      return;
    case TStoreOutcome::kAlreadyStored:
      *os << "kAlreadyStored";
      return;
    case TStoreOutcome::kDuplicate:
      *os << "kDuplicate";
      return;
    case TStoreOutcome::kUnreadable:
      *os << "kUnreadable";
      return;
    case TStoreOutcome::kInvalid:
      *os << "kInvalid";
      return;
    case TStoreOutcome::kMismatch:
      *os << "kMismatch";
      return;
    case TStoreOutcome::kConflict:
      *os << "kConflict";
      return;
    case TStoreOutcome::kFailed:
      *os << "kFailed";
      return;
  }
  *os << static_cast<int>(outcome);
}

namespace {

namespace fs = std::filesystem;
using storetest::Quote;
using storetest::Shell;
using storetest::TObjectSpec;

constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.1";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1125.1.1";

std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) files.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class TRecordingPreviews : public TPreviewSeriesQueue {
 public:
  void AddSeries(const std::string& uid) override {
    std::scoped_lock lock(mutex_);
    series_.push_back(uid);
  }
  std::vector<std::string> Series() {
    std::scoped_lock lock(mutex_);
    return series_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> series_;
};

class SaveDicomDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateDicomRegistries(); }

  SaveDicomDataTest() : storage_(dir_.Path() + "storage/"), input_(dir_.Path() + "in/") {
    fs::create_directories(storage_);
    fs::create_directories(input_);
    AddStore(controler_);
  }

  // The disk store on the test's storage folder; a second controller given
  // it stands for a new start of the server.
  void AddStore(TStorageControler& controler) {
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(storage_);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + storage_);
    controler.AddFileStore(std::move(store));
  }

  std::string Write(const TObjectSpec& spec) {
    storetest::WriteObjects(input_, {spec});
    return input_ + spec.file;
  }

  std::unique_ptr<TSaveDicomData> NewSave(TStoreOptions options = {.storeFileHash = true}) {
    return std::make_unique<TSaveDicomData>(db_.DB(), controler_, std::move(options));
  }

  TStoreResult StoreFile(const std::string& path, TSaveDicomData& save, const std::string& ae = "MODALITY") {
    TFileStream stream(path, TFileMode::OpenRead);
    return save.SaveDicomFileData(stream, ae);
  }
  TStoreResult StoreFile(const std::string& path) { return StoreFile(path, *NewSave()); }

  std::string Value(const std::string& sql) { return db_.QueryValue(sql); }
  int Count(const std::string& table) { return std::stoi(Value("select count(*) from " + table)); }
  std::string ServerPatientID() { return Value("select first 1 id from patients"); }
  // Archive files, without the DELETE, FASTSTORE and PENDING folders.
  std::vector<std::string> ArchiveFiles() {
    std::vector<std::string> files;
    for (const auto& f : FilesBelow(storage_)) {
      if (f.rfind("DELETE/", 0) != 0 && f.rfind("FASTSTORE/", 0) != 0 && f.rfind("PENDING/", 0) != 0)
        files.push_back(f);
    }
    return files;
  }
  bool Logged(const std::string& text) { return !db_.Log().Matching(text).empty(); }
  // The files in PENDING that are no redo journal.
  std::vector<std::string> Markers() {
    std::vector<std::string> markers;
    for (const auto& f : FilesBelow(storage_ + "PENDING")) {
      if (!f.ends_with(TRedoJournal::kExtension)) markers.push_back(f);
    }
    return markers;
  }
  // The recorded digest of the one instance with this file name.
  std::string RecordedHash(const std::string& fileName) {
    return Value("select filehash from dicominstan where filename = '" + fileName + "'");
  }
  static std::string FileSha256(const std::string& path) {
    std::string sha;
    EXPECT_EQ(Shell("sha256sum " + Quote(path) + " | cut -d' ' -f1 | tr a-f A-F", &sha), 0);
    if (!sha.empty()) sha.pop_back();
    return sha;
  }

  testsupport::TTempDir dir_;
  std::string storage_;
  std::string input_;
  dbitest::TTestDatabase db_;
  TStorageControler controler_;
};

TEST_F(SaveDicomDataTest, StoringStatuses) {
  struct Case {
    const char* name;
    TObjectSpec spec;
    std::optional<TObjectSpec> storedBefore;  // an object filed first
    TStoreOutcome expected;
    std::uint32_t offendingTag;  // the attribute a refusal names
    std::string logged;
    bool writes = false;  // a row and a file are added
  };
  auto spec = [](std::string sop) {
    TObjectSpec s;
    s.file = sop + ".dcm";
    s.sop = std::move(sop);
    return s;
  };
  TObjectSpec jpeg = spec("1.2.3.1");
  jpeg.syntax = "jpeg";
  TObjectSpec hostileSop = spec("1.2.3.2");
  hostileSop.sop = "../../x";
  TObjectSpec hostileStudy = spec("1.2.3.3");
  hostileStudy.study = "..";
  TObjectSpec noSeries = spec("1.2.3.4");
  noSeries.series = "";
  TObjectSpec hostileName = spec("1.2.3.6");
  hostileName.name = "../..";
  hostileName.id = "HOSTILE";
  hostileName.study = "1.2.826.0.1.3680043.2.1125.6";
  hostileName.series = "1.2.826.0.1.3680043.2.1125.6.1";
  TObjectSpec letters = spec("1.2.3.5");
  letters.series = "1.2.abc";
  TObjectSpec longUid = spec("1.2.3.7");
  longUid.series = "1.2." + std::string(70, '1');
  TObjectSpec otherObject = spec("1.2.3.12");
  otherObject.file = "1.2.3.12-other.dcm";
  otherObject.name = "OTHER^OBJECT";
  // Another study (and patient) under the series of the first object.
  TObjectSpec seriesElsewhere = spec("1.2.3.14");
  seriesElsewhere.study = "1.2.826.0.1.3680043.2.1125.2";
  seriesElsewhere.id = "PID2";
  seriesElsewhere.name = "ROE^JANE";
  TObjectSpec firstOfSeries = spec("1.2.3.13");
  // The study of the first object, sent for another patient.
  TObjectSpec studyElsewhere = spec("1.2.3.16");
  studyElsewhere.series = "1.2.826.0.1.3680043.2.1125.1.9";
  studyElsewhere.id = "PID3";
  studyElsewhere.name = "POE^JIM";
  const std::vector<Case> cases = {
      {"stored", spec("1.2.3.10"), {}, TStoreOutcome::kStored, 0, "", true},
      {"family name ../.. stays one folder", hostileName, {}, TStoreOutcome::kStored, 0, "", true},
      {"the same object again: held, nothing written", spec("1.2.3.11"), spec("1.2.3.11"),
       TStoreOutcome::kAlreadyStored, 0,
       "Dicom instance already stored with the same content. SOPInstanceUID: 1.2.3.11"},
      {"another object under a stored UID", otherObject, spec("1.2.3.12"), TStoreOutcome::kDuplicate,
       tags::SOPInstanceUID, "Dicom instance realy already exists. SOPInstanceUID: 1.2.3.12"},
      {"a series stored under another study", seriesElsewhere, firstOfSeries, TStoreOutcome::kConflict,
       tags::SeriesInstanceUID,
       "whose series is stored under another study. Series UID: \"1.2.826.0.1.3680043.2.1125.1.1\", stored "
       "under study: \"1.2.826.0.1.3680043.2.1125.1\", object's study: \"1.2.826.0.1.3680043.2.1125.2\""},
      {"a study stored under another patient",
       studyElsewhere,
       {},
       TStoreOutcome::kConflict,
       tags::StudyInstanceUID,
       "whose study is stored under another patient. Study UID: \"1.2.826.0.1.3680043.2.1125.1\""},
      {"JPEG Baseline", jpeg, {}, TStoreOutcome::kUnreadable, 0x00020010, "\"1.2.840.10008.1.2.4.50\""},
      {"SOP Instance UID ../../x",
       hostileSop,
       {},
       TStoreOutcome::kInvalid,
       tags::SOPInstanceUID,
       "A UID is not valid"},
      {"Study Instance UID ..",
       hostileStudy,
       {},
       TStoreOutcome::kInvalid,
       tags::StudyInstanceUID,
       "A UID is not valid"},
      {"Series Instance UID with letters",
       letters,
       {},
       TStoreOutcome::kInvalid,
       tags::SeriesInstanceUID,
       "A UID is not valid"},
      {"Series Instance UID of 74 characters",
       longUid,
       {},
       TStoreOutcome::kInvalid,
       tags::SeriesInstanceUID,
       "A UID is not valid"},
      {"no Series Instance UID",
       noSeries,
       {},
       TStoreOutcome::kInvalid,
       tags::SeriesInstanceUID,
       "A UID is Missing. Study UID: \"1.2.826.0.1.3680043.2.1125.1\", Series UID: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Log().Clear();
    if (c.storedBefore) {
      ASSERT_EQ(StoreFile(Write(*c.storedBefore)).outcome, TStoreOutcome::kStored);
    }
    const std::string path = Write(c.spec);
    const auto before = ArchiveFiles();
    const int rows = Count("dicominstan");
    const int studies = Count("study");
    const int patients = Count("patients");
    const TStoreResult result = StoreFile(path);
    EXPECT_EQ(result.outcome, c.expected);
    EXPECT_EQ(result.offendingTag, c.offendingTag);
    if (!c.logged.empty()) {
      EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
    if (!c.writes) {
      EXPECT_EQ(ArchiveFiles(), before);
      EXPECT_EQ(Count("dicominstan"), rows);
      EXPECT_EQ(Count("study"), studies);
      EXPECT_EQ(Count("patients"), patients);
    }
  }
  // Nothing was written outside the storage folder.
  for (const auto& f : FilesBelow(dir_.Path())) {
    EXPECT_TRUE(f.rfind("storage/", 0) == 0 || f.rfind("in/", 0) == 0) << f;
  }
}

TEST_F(SaveDicomDataTest, DamagedDatasetsAreRefusedWithOneLinePerElement) {
  TObjectSpec spec;
  spec.file = "damaged.dcm";
  spec.sop = "1.2.3.20";
  spec.name = "DAMAGED^NAME";
  std::string bytes = testsupport::ReadFile(Write(spec));
  // The name's 16-bit length now runs past the end of the file.
  const std::size_t at = bytes.find("DAMAGED^NAME");
  ASSERT_NE(at, std::string::npos);
  bytes[at - 2] = '\xF0';
  bytes[at - 1] = '\xFF';
  testsupport::WriteFile(input_ + spec.file, bytes);
  EXPECT_EQ(StoreFile(input_ + spec.file).outcome, TStoreOutcome::kUnreadable);
  EXPECT_TRUE(Logged("[SaveDicomData] TSaveDicomData.SaveDicomData - Dataset.Status error. Message: "));
  EXPECT_EQ(ArchiveFiles(), std::vector<std::string>{});
  EXPECT_EQ(Count("patients"), 0);
}

TEST_F(SaveDicomDataTest, ADataSetThatContradictsItsRequestIsRefused) {
  TObjectSpec spec;
  spec.sop = "1.2.3.21";
  spec.file = "request.dcm";
  spec.syntax = "implicit";
  const std::string bare = storetest::DatasetBytes(Write(spec));
  struct Case {
    const char* name;
    const char* sopClass;
    const char* sopInstance;
    TStoreOutcome expected;
    std::uint32_t offendingTag;
  };
  const Case cases[] = {
      {"another SOP Instance UID", "1.2.840.10008.5.1.4.1.1.7", "1.2.3.22", TStoreOutcome::kMismatch,
       tags::SOPInstanceUID},
      {"another SOP Class UID", "1.2.840.10008.5.1.4.1.1.2", "1.2.3.21", TStoreOutcome::kMismatch,
       0x00080016},
      {"both agree", "1.2.840.10008.5.1.4.1.1.7", "1.2.3.21", TStoreOutcome::kStored, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream received(bare);
    const TStoreResult result =
        NewSave()->SaveDicomData(received, TImplicitVRLittleEndian, c.sopClass, c.sopInstance, "CT1");
    EXPECT_EQ(result.outcome, c.expected);
    EXPECT_EQ(result.offendingTag, c.offendingTag);
    EXPECT_EQ(Count("dicominstan"), result.Stored() ? 1 : 0);
  }
}

TEST_F(SaveDicomDataTest, DirectCopyUnderTheArchiveFolderWithItsRows) {
  TObjectSpec spec;
  spec.file = "a.dcm";
  spec.sop = "1.2.3.30";
  spec.pixelBytes = 100352;
  const std::string path = Write(spec);
  EXPECT_EQ(StoreFile(path).outcome, TStoreOutcome::kStored);

  const std::string patient = ServerPatientID();
  ASSERT_EQ(patient.size(), 40u);
  const std::string relative =
      "D/DOE/" + patient + "/" + ArchiveUIDFolder(kStudy) + "/" + ArchiveUIDFolder(kSeries) + "/1.2.3.30.dcm";
  EXPECT_EQ(ArchiveFiles(), std::vector<std::string>{relative});
  const std::string stored = storage_ + relative;
  EXPECT_TRUE(storetest::DatasetBytes(stored) == storetest::DatasetBytes(path));

  std::string sha;
  ASSERT_EQ(Shell("sha256sum " + Quote(stored) + " | cut -d' ' -f1 | tr a-f A-F", &sha), 0);
  sha.pop_back();
  const auto rows = db_.Query(
      "select se.urlpath, se.pathid, se.aetitle, i.filename, i.filesize, i.filehash from dicominstan i join "
      "dicomseries se on se.dcm20000E = i.dcm20000E");
  ASSERT_EQ(rows.size(), 1u);
  const std::string folderUrl = "file:{P:0001}D\\DOE\\" + patient + "\\" + ArchiveUIDFolder(kStudy) + "\\" +
                                ArchiveUIDFolder(kSeries) + "\\";
  EXPECT_EQ(rows[0], (std::vector<std::string>{folderUrl, "0001", "MODALITY", "1.2.3.30.dcm",
                                               std::to_string(fs::file_size(stored)), sha}));
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 1);
  EXPECT_EQ(Value("select serverpatid from study"), patient);
  EXPECT_EQ(Value("select dcm100020 || '/' || dcm100010 from patients"), "PID1/DOE^JOHN");
}

TEST_F(SaveDicomDataTest, CompressionAndDuplicateUids) {
  struct Case {
    const char* name;
    const char* syntax;
    const char* storedSyntax;
    bool sameBytes;
  };
  const std::vector<Case> cases = {
      {"explicit becomes deflated", "explicit", "1.2.840.10008.1.2.1.99", false},
      {"implicit becomes deflated", "implicit", "1.2.840.10008.1.2.1.99", false},
      {"deflated stays as received", "deflate", "1.2.840.10008.1.2.1.99", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TObjectSpec spec;
    spec.sop = "1.2.3.4" + std::to_string(n);
    spec.file = spec.sop + ".dcm";
    spec.series = std::string(kSeries) + "." + std::to_string(n++);
    spec.syntax = c.syntax;
    const std::string path = Write(spec);
    auto save = NewSave({.compress = true, .storeFileHash = true});
    ASSERT_EQ(StoreFile(path, *save).outcome, TStoreOutcome::kStored);
    std::string stored;
    for (const auto& f : ArchiveFiles()) {
      if (f.ends_with("/" + spec.file)) stored = storage_ + f;
    }
    ASSERT_FALSE(stored.empty());
    std::string dump;
    ASSERT_EQ(Shell("dcmdump -M -Un +P 0002,0010 " + Quote(stored), &dump), 0) << dump;
    EXPECT_NE(dump.find(c.storedSyntax), std::string::npos) << dump;
    EXPECT_EQ(storetest::DatasetBytes(stored) == storetest::DatasetBytes(path), c.sameBytes);
    // Written anew or copied, the recorded digest is the stored file's.
    EXPECT_EQ(RecordedHash(spec.file), FileSha256(stored));
  }

  // A stored UID arriving again is filed under a new one with accept
  // duplicates on, in the dataset and the meta information alike.
  TObjectSpec spec;
  spec.sop = "1.2.3.49";
  spec.file = "dup.dcm";
  ASSERT_EQ(StoreFile(Write(spec)).outcome, TStoreOutcome::kStored);
  // Another object under the stored UID (the same one again is only held).
  spec.file = "dup-other.dcm";
  spec.name = "DOE^JOHNNY";
  const std::string path = Write(spec);
  auto save = NewSave({.acceptDuplicates = true, .storeFileHash = true});
  ASSERT_EQ(StoreFile(path, *save).outcome, TStoreOutcome::kStored);
  const std::string newUid = save->SOPInstanceUID();
  EXPECT_NE(newUid, "1.2.3.49");
  EXPECT_TRUE(Logged("Changing old SOPInstanceUID: 1.2.3.49 to new one: " + newUid));
  std::string dump;
  std::string file;
  for (const auto& f : ArchiveFiles()) {
    if (f.find(newUid) != std::string::npos) file = storage_ + f;
  }
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(Shell("dcmdump -M +P 0008,0018 +P 0002,0003 " + Quote(file), &dump), 0);
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 2) << dump;
  std::size_t found = 0;
  for (std::size_t at = dump.find("[" + newUid + "]"); at != std::string::npos;
       at = dump.find("[" + newUid + "]", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, 2u) << dump;
}

TEST_F(SaveDicomDataTest, MissingPatientIDsAreGenerated) {
  struct Case {
    const char* name;
    std::optional<std::string> patientName;
    std::string birth;
    std::string sex;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name, birth date and sex", "DOE^JOHN", "19700102", "M", "DOE^JOHN19700102M"},
      {"name only", "ROE^JANE", "", "", "ROE^JANE"},
      {"nothing: the study UID", std::nullopt, "", "", kStudy},
      {"cut to 64 characters", std::string(70, 'X'), "", "", std::string(64, 'X')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.Log().Clear();
    TObjectSpec spec;
    // Each generated ID is another patient, so each has a study of its own.
    spec.study = n == 2 ? kStudy : std::string(kStudy) + "." + std::to_string(n + 10);
    spec.series = spec.study + ".1";
    spec.sop = "1.2.3.6" + std::to_string(n++);
    spec.file = spec.sop + ".dcm";
    spec.id = std::nullopt;
    spec.name = c.patientName;
    spec.birth = c.birth;
    spec.sex = c.sex;
    const std::string path = Write(spec);
    TFileStream stream(path, TFileMode::OpenRead);
    TFileDicomDataset dataset;
    dataset.LoadFileFromStream(stream);
    auto save = NewSave();
    EXPECT_EQ(save->SaveDicomDataset(dataset, "MODALITY").outcome, TStoreOutcome::kStored);
    EXPECT_EQ(dataset.FindElement(0x00100020)->GetString(0), c.expected);
    EXPECT_EQ(dataset.FindElement(0x00100021)->GetString(0), "VideRivoza");
    EXPECT_TRUE(Logged(
        "[SaveDicomData] Patient ID was missing! Server has generated one, based on name and birth date."));
    EXPECT_EQ(Value("select count(*) from patientidmap where dicomhl7patientid = '" + c.expected +
                    "' and dicomhl7issuer = 'VideRivoza'"),
              "1");
  }
}

TEST_F(SaveDicomDataTest, InsertDatesFillsMissingStudyAndSeriesDates) {
  TObjectSpec spec;
  spec.sop = "1.2.3.65";
  spec.file = "dates.dcm";
  TFileStream stream(Write(spec), TFileMode::OpenRead);
  TFileDicomDataset dataset;
  dataset.LoadFileFromStream(stream);
  auto save = NewSave({.storeFileHash = true, .insertDates = true});
  ASSERT_EQ(save->SaveDicomDataset(dataset, "MODALITY").outcome, TStoreOutcome::kStored);
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const double today =
      TDateTimeDataElement::EncodeCivilDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  EXPECT_EQ(dataset.FindElement(0x00080020)->GetDateTime(0), today);
  EXPECT_EQ(dataset.FindElement(0x00080021)->GetDateTime(0), today);
  EXPECT_EQ(dataset.FindElement(0x00080031)->GetDateTime(0), dataset.FindElement(0x00080030)->GetDateTime(0));
  EXPECT_NEAR(dataset.FindElement(0x00080030)->GetDateTime(0) * 86400.0,
              local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec, 5.0);
  EXPECT_EQ(Value("select cast(dcm080020 as date) from study"),
            Value("select current_date from rdb$database"));
}

// An object without dates that joins a stored study takes the study's date
// and time, not today's: the study's files then agree with its row.
TEST_F(SaveDicomDataTest, InsertDatesTakesAStoredStudysDates) {
  auto load = [this](const std::string& sop, const std::string& series, TFileDicomDataset& dataset) {
    TObjectSpec spec;
    spec.sop = sop;
    spec.series = series;
    spec.file = sop + ".dcm";
    TFileStream stream(Write(spec), TFileMode::OpenRead);
    dataset.LoadFileFromStream(stream);
  };
  TFileDicomDataset dated;
  load("1.2.3.66", "1.2.826.0.1.3680043.2.1125.1.6", dated);
  const double date = TDateTimeDataElement::EncodeCivilDate(2024, 1, 15);
  const double time = (10 * 3600.0 + 15 * 60.0) / 86400.0;
  dated.AddNewElement(0x00080020)->AddDateTime(date);
  dated.AddNewElement(0x00080030)->AddDateTime(time);
  ASSERT_EQ(NewSave({.insertDates = true})->SaveDicomDataset(dated, "MODALITY").outcome,
            TStoreOutcome::kStored);
  TFileDicomDataset undated;
  load("1.2.3.67", "1.2.826.0.1.3680043.2.1125.1.7", undated);
  ASSERT_EQ(NewSave({.insertDates = true})->SaveDicomDataset(undated, "MODALITY").outcome,
            TStoreOutcome::kStored);
  for (std::uint32_t tag : {0x00080020u, 0x00080021u})
    EXPECT_EQ(undated.FindElement(tag)->GetDateTime(0), date) << std::hex << tag;
  for (std::uint32_t tag : {0x00080030u, 0x00080031u})
    EXPECT_NEAR(undated.FindElement(tag)->GetDateTime(0), time, 1e-6) << std::hex << tag;
  EXPECT_EQ(Value("select count(*) from study where cast(dcm080020 as date) = '2024-01-15'"), "1");
  EXPECT_EQ(Count("study"), 1);
}

TEST_F(SaveDicomDataTest, ParallelStoresOfOneNewPatientMakeOnePatientAndStudy) {
  std::vector<TObjectSpec> specs;
  for (int i = 0; i < 40; ++i) {
    TObjectSpec s;
    s.sop = "1.2.3.7." + std::to_string(i);
    s.file = "p" + std::to_string(i) + ".dcm";
    s.series = std::string(kSeries) + "." + std::to_string(i % 2);
    specs.push_back(s);
  }
  storetest::WriteObjects(input_, specs);
  std::atomic<int> stored{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < 40; i += 4) {
          auto save = NewSave();
          if (StoreFile(input_ + specs[static_cast<std::size_t>(i)].file, *save).outcome ==
              TStoreOutcome::kStored)
            ++stored;
        }
      });
    }
  }
  EXPECT_EQ(stored, 40);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Count("study"), 1);
  EXPECT_EQ(Count("dicomseries"), 2);
  EXPECT_EQ(Count("dicominstan"), 40);
  EXPECT_EQ(Count("patientidmap"), 1);
  EXPECT_EQ(Value("select dcm201200 || '/' || dcm201202 || '/' || dcm201204 from patients"), "1/2/40");
  EXPECT_EQ(Value("select dcm201206 || '/' || dcm201208 from study"), "2/40");
  EXPECT_EQ(Value("select list(dcm201209) from dicomseries"), "20,20");
  EXPECT_EQ(ArchiveFiles().size(), 40u);
}

// An order that creates its patient and a stored object of the same new
// patient, at once: the order store holds the patient's keys as the
// storing path does, so one of them finds the patient the other made.
TEST_F(SaveDicomDataTest, AnOrderAndAStoreOfOneNewPatientAtOnceMakeOnePatient) {
  CreateGlobalIDGenerator();
  constexpr int kRounds = 6;
  std::vector<TObjectSpec> specs;
  for (int round = 0; round < kRounds; ++round) {
    TObjectSpec s;
    s.sop = "1.2.3.9." + std::to_string(round);
    s.file = "o" + std::to_string(round) + ".dcm";
    s.id = "RACE" + std::to_string(round);
    s.study = std::string(kStudy) + ".9" + std::to_string(round);
    s.series = s.study + ".1";
    specs.push_back(s);
  }
  storetest::WriteObjects(input_, specs);
  for (const TObjectSpec& spec : specs) {
    SCOPED_TRACE(*spec.id);
    TModalityWorklistBrokerDataset order;
    for (const auto& [tag, value] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0x00100010, "DOE^JOHN"}, {0x00100020, *spec.id}, {0x00402016, "PO-" + *spec.id}}) {
      TDataElement* element = FindOrAdd(order, tag);
      ASSERT_NE(element, nullptr);
      element->AddString(value);
    }
    TNewOrder request;
    request.Order = &order;
    request.CreatePatient = true;
    TStoreResult stored;
    TNewOrderResult ordered;
    {
      std::jthread store([&] { stored = StoreFile(input_ + spec.file); });
      std::jthread add([&] { ordered = TOrderStore(db_.DB()).AddOrder(request); });
    }
    EXPECT_EQ(stored.outcome, TStoreOutcome::kStored);
    ASSERT_EQ(ordered.Outcome, TNewOrderResult::TOutcome::Written);
    EXPECT_EQ(Value("select count(*) from patientidmap where dicomhl7patientid = '" + *spec.id + "'"), "1");
    EXPECT_EQ(Value("select serverpatid from study where dcm20000d = '" + spec.study + "'"),
              ordered.ServerPatID);
  }
  EXPECT_EQ(Count("patients"), kRounds);
}

TEST_F(SaveDicomDataTest, AnExistingSeriesKeepsItsFolder) {
  TObjectSpec first;
  first.sop = "1.2.3.80";
  first.file = "first.dcm";
  ASSERT_EQ(StoreFile(Write(first)).outcome, TStoreOutcome::kStored);
  // The folder the series was filed under no longer follows from the name.
  const std::string moved = "file:{P:0001}M\\MOVED\\X\\";
  schematest::RunStatements(db_.Path(), {"update dicomseries set urlpath = '" + moved + "'"});

  TObjectSpec second = first;
  second.sop = "1.2.3.81";
  second.file = "second.dcm";
  second.name = "SMITH^JOHN";
  EXPECT_EQ(StoreFile(Write(second)).outcome, TStoreOutcome::kStored);
  EXPECT_TRUE(fs::exists(storage_ + "M/MOVED/X/1.2.3.81.dcm"));
  EXPECT_EQ(Count("dicominstan"), 2);
}

TEST_F(SaveDicomDataTest, ABareDatasetIsCopiedBehindANewHeader) {
  TObjectSpec spec;
  spec.sop = "1.2.3.85";
  spec.file = "bare.dcm";
  spec.syntax = "implicit";
  const std::string bare = storetest::DatasetBytes(Write(spec));
  TMemoryStream received(bare);
  auto save = NewSave();
  ASSERT_EQ(
      save->SaveDicomData(received, TImplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.85", "CT1")
          .outcome,
      TStoreOutcome::kStored);
  EXPECT_EQ(save->SOPInstanceUID(), "1.2.3.85");
  EXPECT_EQ(save->SeriesInstanceUID(), kSeries);
  EXPECT_EQ(save->ServerPatientID(), ServerPatientID());
  ASSERT_EQ(ArchiveFiles().size(), 1u);
  const std::string stored = storage_ + ArchiveFiles()[0];
  EXPECT_TRUE(storetest::DatasetBytes(stored) == bare);
  std::string dump;
  ASSERT_EQ(Shell("dcmdump -M -Un +P 0002,0010 +P 0002,0003 " + Quote(stored), &dump), 0) << dump;
  EXPECT_NE(dump.find("[1.2.840.10008.1.2]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("[1.2.3.85]"), std::string::npos) << dump;
  EXPECT_EQ(RecordedHash("1.2.3.85.dcm"), FileSha256(stored));

  // The digest taken ahead describes the received bytes under their first
  // identity; a duplicate (another object under the stored UID) stored
  // under a new UID gets the digest of its own file, and so do objects
  // written anew or while the received bytes are reused for the next
  // object.
  TObjectSpec changed = spec;
  changed.file = "bare-changed.dcm";
  changed.name = "DOE^JOHNNY";
  received.LoadFromStream(*std::make_unique<TMemoryStream>(storetest::DatasetBytes(Write(changed))));
  save = NewSave({.acceptDuplicates = true, .storeFileHash = true});
  ASSERT_EQ(
      save->SaveDicomData(received, TImplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.85", "CT1")
          .outcome,
      TStoreOutcome::kStored);
  const std::string renamed = save->SOPInstanceUID() + ".dcm";
  ASSERT_NE(renamed, "1.2.3.85.dcm");
  const std::string folder = stored.substr(0, stored.rfind('/') + 1);
  EXPECT_EQ(RecordedHash(renamed), FileSha256(folder + renamed));
  spec.sop = "1.2.3.86";
  received.LoadFromStream(*std::make_unique<TMemoryStream>(storetest::DatasetBytes(Write(spec))));
  save = NewSave({.acceptDuplicates = true, .compress = true, .storeFileHash = true});
  ASSERT_EQ(
      save->SaveDicomData(received, TImplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.86", "CT1")
          .outcome,
      TStoreOutcome::kStored);
  EXPECT_EQ(RecordedHash("1.2.3.86.dcm"), FileSha256(folder + "1.2.3.86.dcm"));
}

// Received bytes that note how much of them a reader asked for at once.
class TPieceCountingStream final : public TStream {
 public:
  explicit TPieceCountingStream(const std::string& bytes) : bytes_(bytes) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    largestRead_ = std::max(largestRead_, count);
    return bytes_.Read(buffer, count);
  }
  std::size_t Write(const void*, std::size_t) override { throw EWriteError("The stream is read-only."); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return bytes_.Seek(offset, origin); }
  std::int64_t GetSize() override { return bytes_.GetSize(); }
  void SetSize(std::int64_t) override { throw EWriteError("The stream is read-only."); }
  std::size_t LargestRead() const { return largestRead_; }

 private:
  TMemoryStream bytes_;
  std::size_t largestRead_ = 0;
};

// A large received data set is stored from where it was received: its
// pixel data are copied into the file in pieces, never read whole into
// memory, and arrive unchanged, also when the object is written anew (a
// duplicate stored under a new UID takes them from the received bytes).
TEST_F(SaveDicomDataTest, ALargeReceivedDatasetIsStoredWithoutBeingReadWhole) {
  struct TCase {
    const char* name;
    const char* patientName;
    TStoreOptions options;
    bool asReceived;
  };
  const TCase cases[] = {
      {"as received", "DOE^JOHN", {.storeFileHash = true}, true},
      {"a duplicate under a new UID", "DOE^JOHNNY", {.acceptDuplicates = true, .storeFileHash = true}, false},
  };
  constexpr int kPixelBytes = 4 << 20;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TObjectSpec spec;
    spec.sop = "1.2.3.95";
    spec.file = "large.dcm";
    spec.name = c.patientName;
    spec.pixelBytes = kPixelBytes;
    const std::string bare = storetest::DatasetBytes(Write(spec));
    const std::string pixels = bare.substr(bare.size() - kPixelBytes);
    TPieceCountingStream received(bare);
    auto save = NewSave(c.options);
    ASSERT_EQ(
        save->SaveDicomData(received, TExplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.95", "CT1")
            .outcome,
        TStoreOutcome::kStored);
    std::string stored;
    for (const std::string& file : ArchiveFiles()) {
      if (file.ends_with("/" + save->SOPInstanceUID() + ".dcm"))
        stored = storetest::DatasetBytes(storage_ + file);
    }
    if (c.asReceived) {
      EXPECT_TRUE(stored == bare);
      EXPECT_LT(received.LargestRead(), static_cast<std::size_t>(kPixelBytes / 4));
    } else {
      EXPECT_NE(save->SOPInstanceUID(), "1.2.3.95");
    }
    ASSERT_GT(stored.size(), static_cast<std::size_t>(kPixelBytes));
    EXPECT_TRUE(stored.substr(stored.size() - kPixelBytes) == pixels);
  }
}

TEST_F(SaveDicomDataTest, FastStorageAndFiling) {
  TObjectSpec spec;
  spec.sop = "1.2.3.90";
  spec.file = "fast.dcm";
  const std::string path = Write(spec);
  // A bare dataset as a C-STORE delivers it.
  TFileStream file(path, TFileMode::OpenRead);
  const std::string bare = storetest::DatasetBytes(path);
  TMemoryStream received(bare);

  auto save = NewSave({.fastStorage = true, .storeFileHash = true});
  EXPECT_EQ(save->SaveDicomData(received, TExplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.90",
                                "A/../B\\C")
                .outcome,
            TStoreOutcome::kStored);
  const std::string fastFile = storage_ + "FASTSTORE/1.2.3.90-A%2F..%2FB%5CC.dcm";
  ASSERT_TRUE(fs::exists(fastFile)) << ::testing::PrintToString(FilesBelow(storage_));
  EXPECT_TRUE(storetest::DatasetBytes(fastFile) == bare);
  EXPECT_EQ(Count("dicominstan"), 0);
  // Sent again before it was filed: the file exists.
  received.SetPosition(0);
  EXPECT_EQ(save->SaveDicomData(received, TExplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.3.90",
                                "A/../B\\C")
                .outcome,
            TStoreOutcome::kFailed);

  // Filing moves it into the archive.
  {
    TFileStream fast(fastFile, TFileMode::OpenRead);
    EXPECT_EQ(NewSave()->SaveDicomFileData(fast, fastFile, "A").outcome, TStoreOutcome::kStored);
  }
  EXPECT_FALSE(fs::exists(fastFile));
  ASSERT_EQ(ArchiveFiles().size(), 1u);
  const std::string archived = storage_ + ArchiveFiles()[0];
  EXPECT_TRUE(storetest::DatasetBytes(archived) == bare);
  EXPECT_EQ(Count("dicominstan"), 1);

  // Filing an object that is already stored answers 45 and replaces nothing.
  const std::string again = storage_ + "FASTSTORE/again.dcm";
  testsupport::WriteFile(again, "changed" + testsupport::ReadFile(path));
  testsupport::WriteFile(again, testsupport::ReadFile(path));
  const auto before = testsupport::ReadFile(archived);
  {
    TFileStream fast(again, TFileMode::OpenRead);
    EXPECT_EQ(NewSave()->SaveDicomFileData(fast, again, "A").outcome, TStoreOutcome::kDuplicate);
  }
  EXPECT_TRUE(testsupport::ReadFile(archived) == before);
  EXPECT_TRUE(fs::exists(again));
  EXPECT_EQ(Count("dicominstan"), 1);
}

TEST_F(SaveDicomDataTest, FilesLeftWithoutRowsAreClearedUp) {
  TObjectSpec spec;
  spec.sop = "1.2.3.100";
  spec.file = "left.dcm";
  const std::string path = Write(spec);
  ASSERT_EQ(StoreFile(path).outcome, TStoreOutcome::kStored);
  const std::string stored = storage_ + ArchiveFiles()[0];
  const std::string content = testsupport::ReadFile(stored);
  // An interrupted call left the file but no instance row.
  schematest::RunStatements(db_.Path(), {"delete from dicominstan"});

  struct Case {
    const char* name;
    std::string leftOver;
    int deletedCopies;
  };
  const std::vector<Case> cases = {
      {"same bytes are kept", content, 0},
      {"other bytes move to DELETE", content.substr(0, 1000), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    schematest::RunStatements(db_.Path(), {"delete from dicominstan"});
    testsupport::WriteFile(stored, c.leftOver);
    EXPECT_EQ(StoreFile(path).outcome, TStoreOutcome::kStored);
    EXPECT_TRUE(testsupport::ReadFile(stored) == content);
    EXPECT_EQ(Count("dicominstan"), 1);
    // Digested before any write (the file was there): still the file's.
    EXPECT_EQ(Value("select filehash from dicominstan"), FileSha256(stored));
    EXPECT_EQ(static_cast<int>(FilesBelow(storage_ + "DELETE").size()), c.deletedCopies);
  }
}

// Markers that a killed store left behind are swept before the first store
// of a new start: a file without row moves to DELETE, nothing else moves.
TEST_F(SaveDicomDataTest, ThePendingFilesOfKilledStoresAreSweptAtTheNextStart) {
  TObjectSpec kept;
  kept.sop = "1.2.3.120";
  kept.file = "kept.dcm";
  ASSERT_EQ(StoreFile(Write(kept)).outcome, TStoreOutcome::kStored);
  // A store leaves no marker behind (only its process's redo journal).
  EXPECT_EQ(Markers(), std::vector<std::string>{});
  const std::string keptRel = ArchiveFiles()[0];
  const std::string keptUrl = Value(
      "select se.urlpath || i.filename from dicominstan i join dicomseries se "
      "on se.dcm20000E = i.dcm20000E");
  std::string folderUrl = keptUrl.substr(0, keptUrl.rfind('\\') + 1);
  // A file of a new patient's first object, written before the kill.
  fs::create_directories(storage_ + "D/DOE/NEWPATIENT");
  const std::string orphanRel = "D/DOE/NEWPATIENT/1.2.3.121.dcm";
  testsupport::WriteFile(storage_ + orphanRel, "left by a killed store");
  const std::string outside = dir_.Path() + "outside.dcm";
  testsupport::WriteFile(outside, "not the store's");

  struct Marker {
    const char* name;
    std::string content;
  };
  const std::vector<Marker> markers = {
      {"row", keptUrl.substr(std::string("file:").size())},
      {"orphan", "{P:0001}D\\DOE\\NEWPATIENT\\1.2.3.121.dcm"},
      {"missing", "{P:0001}D\\DOE\\NEWPATIENT\\1.2.3.122.dcm"},
      {"outside", "{P:0001}..\\outside.dcm"},
      {"folder", folderUrl.substr(std::string("file:").size())},
  };
  for (const auto& m : markers) testsupport::WriteFile(storage_ + "PENDING/" + m.name, m.content);
  // A marker of a process that still runs (this one) names a file whose
  // rows may yet come: it stays, and so does its file.
  const std::string live = "PENDING/" + std::to_string(::getpid()) + "-0123456789abcdef";
  testsupport::WriteFile(storage_ + live, "{P:0001}D\\DOE\\NEWPATIENT\\1.2.3.123.dcm");
  testsupport::WriteFile(storage_ + "D/DOE/NEWPATIENT/1.2.3.123.dcm", "being stored");

  // A new start: a fresh controller on the same storage, whose first store
  // sweeps.
  TStorageControler restarted;
  AddStore(restarted);
  TSaveDicomData save(db_.DB(), restarted);
  TObjectSpec next;
  next.sop = "1.2.3.124";
  next.file = "next.dcm";
  next.id = "PID2";
  next.name = "ROE^JANE";
  next.study = std::string(kStudy) + ".2";
  next.series = next.study + ".1";
  ASSERT_EQ(StoreFile(Write(next), save).outcome, TStoreOutcome::kStored);

  EXPECT_EQ(Markers(), std::vector<std::string>{live.substr(8)});
  EXPECT_TRUE(fs::exists(storage_ + keptRel));
  EXPECT_EQ(FilesBelow(storage_ + "DELETE"), std::vector<std::string>{orphanRel});
  EXPECT_EQ(testsupport::ReadFile(storage_ + "DELETE/" + orphanRel), "left by a killed store");
  EXPECT_EQ(testsupport::ReadFile(outside), "not the store's");
  EXPECT_TRUE(fs::exists(storage_ + "D/DOE/NEWPATIENT/1.2.3.123.dcm"));
  EXPECT_EQ(Count("dicominstan"), 2);
  EXPECT_EQ(db_.Log().Matching("Moved a file that an interrupted store left").size(), 1u);
  EXPECT_EQ(db_.Log().Matching("Ignored a pending-file marker").size(), 2u);
  EXPECT_TRUE(Logged("..\\outside.dcm"));
}

// A start finds the redo journal of a process killed while it stored:
// each record ends as its case says, the journal goes, and one Info line
// counts the objects filed again.
TEST_F(SaveDicomDataTest, RedoRecordsOfAKilledProcessAreRecoveredAtTheNextStart) {
  // Four objects stored whole; then the rows of three are taken away, as if
  // the kill came before they were committed: the instance row of one, and
  // instance and series rows of the first object of a new series; the
  // fourth also has its last bytes changed, as a power loss may leave a file
  // that was named before its bytes were flushed.
  std::vector<TObjectSpec> specs(4);
  specs[0].sop = "1.2.3.130";
  specs[0].file = "rows.dcm";
  specs[1].sop = "1.2.3.131";
  specs[1].file = "rowless.dcm";
  specs[2].sop = "1.2.3.132";
  specs[2].file = "series.dcm";
  specs[2].series = std::string(kSeries) + ".2";
  specs[3].sop = "1.2.3.133";
  specs[3].file = "torn.dcm";
  struct Stored {
    std::string rest;
    std::string size;
    std::string hash;
  };
  std::vector<Stored> stored;
  for (const auto& spec : specs) {
    ASSERT_EQ(StoreFile(Write(spec)).outcome, TStoreOutcome::kStored);
    const std::string where =
        " from dicominstan i join dicomseries se on se.dcm20000E = i.dcm20000E where i.dcm080018 = '" +
        spec.sop + "'";
    stored.push_back({Value("select se.urlpath || i.filename" + where).substr(5),
                      Value("select i.filesize" + where), Value("select i.filehash" + where)});
  }
  schematest::RunStatements(db_.Path(),
                            {"delete from dicominstan where dcm080018 = '1.2.3.131'",
                             "delete from dicominstan where dcm080018 = '1.2.3.132'",
                             "delete from dicominstan where dcm080018 = '1.2.3.133'",
                             "delete from dicomseries where dcm20000E = '" + specs[2].series + "'"});
  ASSERT_EQ(Count("dicominstan"), 1);
  std::string tornPath = stored[3].rest.substr(8);
  std::replace(tornPath.begin(), tornPath.end(), '\\', '/');
  {
    std::string bytes = testsupport::ReadFile(storage_ + tornPath);
    ASSERT_GT(bytes.size(), 64u);
    for (auto it = bytes.end() - 16; it != bytes.end(); ++it) *it = static_cast<char>(~*it);
    testsupport::WriteFile(storage_ + tornPath, bytes);
  }

  fs::create_directories(storage_ + "D/LEFT");
  testsupport::WriteFile(storage_ + "D/LEFT/1.2.3.141.dcm", "short");
  testsupport::WriteFile(storage_ + "D/LEFT/1.2.3.142.dcm", "being written");
  const std::string outside = dir_.Path() + "outside.dcm";
  testsupport::WriteFile(outside, "not the store's");
  fs::create_symlink(outside, storage_ + "D/LEFT/1.2.3.143.dcm");

  struct Case {
    const char* name;
    TRedoRecord::TKind kind;
    std::string rest;
    std::int64_t size;
    std::string sha256 = {};
  };
  const std::vector<Case> cases = {
      {"rows exist", TRedoRecord::TKind::kStored, stored[0].rest, std::stoll(stored[0].size), stored[0].hash},
      {"instance row missing", TRedoRecord::TKind::kStored, stored[1].rest, std::stoll(stored[1].size),
       stored[1].hash},
      {"series rows missing", TRedoRecord::TKind::kStored, stored[2].rest, std::stoll(stored[2].size)},
      {"bytes differ from the digest", TRedoRecord::TKind::kStored, stored[3].rest,
       std::stoll(stored[3].size), stored[3].hash},
      {"file missing", TRedoRecord::TKind::kStored, "{P:0001}D\\LEFT\\1.2.3.140.dcm", 100},
      {"file short", TRedoRecord::TKind::kStored, "{P:0001}D\\LEFT\\1.2.3.141.dcm", 5000},
      {"only about to be written", TRedoRecord::TKind::kIntent, "{P:0001}D\\LEFT\\1.2.3.142.dcm", -1},
      {"a link", TRedoRecord::TKind::kStored, "{P:0001}D\\LEFT\\1.2.3.143.dcm", 15},
      {"outside the store", TRedoRecord::TKind::kStored, "{P:0001}..\\outside.dcm", 15},
      {"a folder", TRedoRecord::TKind::kStored, "{P:0001}D\\LEFT", 0},
  };
  std::string journal;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    TRedoRecord record;
    record.id = ++id;
    record.kind = TRedoRecord::TKind::kIntent;
    record.rest = c.rest;
    journal += TRedoJournal::Encode(record);
    if (c.kind == TRedoRecord::TKind::kIntent) continue;
    record.kind = c.kind;
    record.size = c.size;
    record.sha256 = c.sha256;
    record.sopInstanceUid = c.name;
    record.callingAETitle = "MODALITY";
    record.options = "hash=1\n";
    journal += TRedoJournal::Encode(record);
  }
  // Cut mid-record by the kill.
  TRedoRecord cut;
  cut.id = 99;
  cut.rest = "{P:0001}x.dcm";
  journal += TRedoJournal::Encode(cut).substr(0, 20);
  const std::string journalPath = storage_ + "PENDING/4194305-0123456789abcdef.redo";
  testsupport::WriteFile(journalPath, journal);

  TStorageControler restarted;
  AddStore(restarted);
  TSaveDicomData save(db_.DB(), restarted);
  save.RecoverAtStart();

  EXPECT_EQ(Count("dicominstan"), 3);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(specs[i].sop);
    const std::string where =
        " from dicominstan i join dicomseries se on se.dcm20000E = i.dcm20000E where i.dcm080018 = '" +
        specs[i].sop + "'";
    EXPECT_EQ(Value("select se.urlpath || i.filename" + where).substr(5), stored[i].rest);
    EXPECT_EQ(Value("select i.filesize" + where), stored[i].size);
    EXPECT_EQ(Value("select i.filehash" + where), stored[i].hash);
  }
  std::vector<std::string> retired = {"D/LEFT/1.2.3.141.dcm", "D/LEFT/1.2.3.142.dcm", tornPath};
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(FilesBelow(storage_ + "DELETE"), retired);
  EXPECT_EQ(testsupport::ReadFile(outside), "not the store's");
  EXPECT_TRUE(fs::is_symlink(storage_ + "D/LEFT/1.2.3.143.dcm"));
  EXPECT_FALSE(fs::exists(journalPath));

  auto errors = [&](std::string_view text) {
    int count = 0;
    for (const auto& [type, line] : db_.Log().Lines())
      count += type == etError && line.find(text) != std::string::npos;
    return count;
  };
  EXPECT_EQ(errors("The file of a redo record is missing; no rows are written. File: "
                   "\"file:{P:0001}D\\LEFT\\1.2.3.140.dcm\""),
            1);
  EXPECT_EQ(errors("The file of a redo record is shorter than recorded; no rows are written. File: "
                   "\"file:{P:0001}D\\LEFT\\1.2.3.141.dcm\""),
            1);
  EXPECT_EQ(errors("The file of a redo record does not match its recorded digest; no rows are written. File: "
                   "\"file:" +
                   stored[3].rest + "\""),
            1);
  EXPECT_EQ(db_.Log().Matching("Ignored a redo record that names no file of the store").size(), 3u);
  EXPECT_EQ(
      db_.Log().Matching("ends in a cut record").size() + db_.Log().Matching("a cut record begins").size(),
      1u);
  EXPECT_EQ(
      db_.Log().Matching("Moved a file that an interrupted store left without instance row to DELETE").size(),
      1u);
  EXPECT_EQ(
      db_.Log()
          .Matching("[SaveDicomData] Recovered 2 stored objects from the redo journals of ended processes.")
          .size(),
      1u);
  EXPECT_FALSE(Logged("Moved a file without instance row aside"));

  // Nothing is filed twice when the objects come again; the one whose
  // bytes were cut is stored anew.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(StoreFile(input_ + specs[i].file, save).outcome, TStoreOutcome::kAlreadyStored);
  EXPECT_EQ(StoreFile(input_ + specs[3].file, save).outcome, TStoreOutcome::kStored);
  EXPECT_EQ(Count("dicominstan"), 4);
  EXPECT_EQ(FileSha256(storage_ + tornPath), stored[3].hash);
}

// A redo record as journals on disk hold it, its storing options written
// as escaped "name=value" lines: the next start files the object with
// those options, so the file it finds is the one those options made and
// stays as it is.
TEST_F(SaveDicomDataTest, ARecordWithTheStoringOptionsOfDiskIsFiledWithThem) {
  TObjectSpec spec;
  spec.sop = "1.2.3.135";
  spec.file = "options.dcm";
  const std::string issuer = "A=B%C";
  ASSERT_EQ(StoreFile(Write(spec), *NewSave({.storeFileHash = true, .issuerOfPatientId = issuer})).outcome,
            TStoreOutcome::kStored);
  const std::string where =
      " from dicominstan i join dicomseries se on se.dcm20000E = i.dcm20000E where i.dcm080018 = '" +
      spec.sop + "'";
  const std::string rest = Value("select se.urlpath || i.filename" + where).substr(5);
  const std::string size = Value("select i.filesize" + where);
  const std::string hash = Value("select i.filehash" + where);
  ASSERT_FALSE(hash.empty());
  schematest::RunStatements(db_.Path(), {"delete from dicominstan where dcm080018 = '" + spec.sop + "'"});

  TRedoRecord record;
  record.id = 1;
  record.kind = TRedoRecord::TKind::kIntent;
  record.rest = rest;
  std::string journal = TRedoJournal::Encode(record);
  record.kind = TRedoRecord::TKind::kStored;
  record.size = std::stoll(size);
  record.sha256 = hash;
  record.sopInstanceUid = spec.sop;
  record.callingAETitle = "MODALITY";
  // Unknown names and lines without "=" are passed over.
  record.options =
      "compress=0\nhash=1\ndates=0\noverride=0\nbyname=0\nduplicates=0\ncharset=\nissuer=A%3DB%25C\n"
      "later=1\nnoise\n";
  journal += TRedoJournal::Encode(record);
  testsupport::WriteFile(storage_ + "PENDING/4194305-00000000000000aa.redo", journal);

  TStorageControler restarted;
  AddStore(restarted);
  TSaveDicomData(db_.DB(), restarted).RecoverAtStart();
  EXPECT_TRUE(
      Logged("[SaveDicomData] Recovered 1 stored objects from the redo journals of ended processes."));
  EXPECT_EQ(Value("select se.urlpath || i.filename" + where).substr(5), rest);
  EXPECT_EQ(Value("select i.filesize" + where), size);
  EXPECT_EQ(Value("select i.filehash" + where), hash);
  EXPECT_EQ(FileSha256(restarted.GetLocalFileName("file:" + rest)), hash);
  EXPECT_FALSE(Logged("Moved a file without instance row aside"));
  EXPECT_EQ(Value("select dicomhl7issuer from patientidmap"), issuer);
}

// Accesses answered and killed before their rows were written: their
// records in the redo journal give the next start the rows, once; a row
// already written is found and not written again, and bytes that read as
// no record are skipped with a log line.
TEST_F(SaveDicomDataTest, AccessRecordsOfAKilledProcessGetTheirRowsAtTheNextStart) {
  const double when = 45352.0 + 10.0 / 24.0 + 0.123456789 / 86400.0;
  const TAccessEntry written{"U1", "10.0.0.1", "P1", "1.2.3", "pacs", "wado", 3, when};
  const TAccessEntry lost{"U1", "10.0.0.1", "P1", "1.2.4", "pacs", "wado", 3, when};
  const TAccessEntry bare{"U2", "10.0.0.2", "", "", "dicom", "find", 3, when + 1.0 / 1440.0};
  // Without address, patient and series, as a web session may record it.
  const TAccessEntry writtenBare{"U4", "", "", "", "pacs", "main", 3, when};
  // The rows the killed process wrote before it could retire the records.
  for (const TAccessEntry* entry : {&written, &writtenBare}) {
    ASSERT_TRUE(db_.DB().AddAccessEntry(entry->userId, entry->ipAddress, entry->serverPatId, entry->seriesUid,
                                        entry->module, entry->subModule, entry->accessType, entry->time));
  }
  {
    // Recorded as the live access log records them: durable, never retired.
    TRedoJournal live(storage_ + "PENDING");
    TRedoAccessJournal journal(live);
    for (const TAccessEntry* entry : {&written, &lost, &bare, &writtenBare}) {
      const TAccessJournal::TTicket ticket = journal.Record(*entry);
      ASSERT_NE(ticket.ticket, 0u);
      ASSERT_TRUE(journal.WaitDurable(ticket.ticket));
    }
  }
  // A journal of another killed process: a garbled access record between
  // two sound ones, and one cut by the kill.
  auto record = [](std::uint64_t id, const std::string& series) {
    TRedoRecord r;
    r.kind = TRedoRecord::TKind::kAccess;
    r.id = id;
    r.access = TRedoAccess{"U3", "10.0.0.3", "P3", series, "rest", "find", 3, 45352.5};
    return TRedoJournal::Encode(r);
  };
  std::string garbled = record(2, "9.2");
  garbled[garbled.size() - 2] ^= 0x04;
  const std::string other = storage_ + "PENDING/4194306-0123456789abcdef.redo";
  testsupport::WriteFile(other,
                         record(1, "9.1") + garbled + record(3, "9.3") + record(4, "9.4").substr(0, 30));

  TStorageControler restarted;
  AddStore(restarted);
  TSaveDicomData(db_.DB(), restarted).RecoverAtStart();

  EXPECT_EQ(db_.Query("select userid, useripadr, coalesce(serverpatid, '-'), coalesce(dcm20000e, '-'), "
                      "accessdate, module, submodule, accesstype from accesslist order by userid, dcm20000e"),
            (std::vector<std::vector<std::string>>{
                {"U1", "10.0.0.1", "P1", "1.2.3", "2024-03-01 10:00:00.1235", "pacs", "wado", "3"},
                {"U1", "10.0.0.1", "P1", "1.2.4", "2024-03-01 10:00:00.1235", "pacs", "wado", "3"},
                {"U2", "10.0.0.2", "-", "-", "2024-03-01 10:01:00.1235", "dicom", "find", "3"},
                {"U3", "10.0.0.3", "P3", "9.1", "2024-03-01 12:00:00.0000", "rest", "find", "3"},
                {"U3", "10.0.0.3", "P3", "9.3", "2024-03-01 12:00:00.0000", "rest", "find", "3"},
                {"U4", "", "-", "-", "2024-03-01 10:00:00.1235", "pacs", "main", "3"}}));
  EXPECT_EQ(db_.Log().Matching("a garbled record begins").size(), 1u);
  EXPECT_EQ(db_.Log().Matching("a cut record begins").size(), 1u);
  EXPECT_EQ(db_.Log()
                .Matching("[SaveDicomData] Recorded 4 accesses from the redo journals of ended processes.")
                .size(),
            1u);
  EXPECT_TRUE(FilesBelow(storage_ + "PENDING").empty());
}

// A failure after the file is written and before the instance row is
// committed leaves neither the row nor the file under the archive's name,
// and the next object stores.
TEST_F(SaveDicomDataTest, AFailureBetweenFileAndCommitLeavesNoRowOfTheObjectAndTheNextStores) {
  // Each failing object is the first of a new patient, study and series:
  // none of their rows may stay, nor a patient-ID map row. The triggers
  // are made before the database is used (open attachments would not see
  // them) and refuse only the failing object.
  int next = 1;
  const auto newObject = [&](int pixelBytes) {
    TObjectSpec spec;
    const std::string n = std::to_string(next++);
    spec.sop = "1.2.3.11" + n;
    spec.file = spec.sop + ".dcm";
    spec.id = "FAIL" + n;
    spec.name = "FAIL^" + n;
    spec.study = std::string(kStudy) + ".11" + n;
    spec.series = spec.study + ".1";
    spec.pixelBytes = pixelBytes;
    return spec;
  };
  // An object of the series stored first: it needs no hold, so the first
  // database write of its store is the commit of its rows.
  const auto knownSeriesObject = [&] {
    TObjectSpec spec;
    spec.sop = "1.2.3.11" + std::to_string(next++);
    spec.file = spec.sop + ".dcm";
    return spec;
  };
  struct Case {
    const char* name;
    TObjectSpec failing;
    // Empty when the failure is made; else why it cannot be made here.
    std::function<std::string()> inject;
    std::function<void()> remove;
    std::string logged;
    // Whether a failure that cannot be made fails the test (else it is
    // reported and passed over).
    bool required = false;
    // The cause the logged line names, when the system knows it.
    std::string cause = {};
  };
  const std::string storage = storage_;
  // The test runs as root, whom file modes do not stop: the immutable flag
  // refuses every write, also through the engine's open descriptor.
  const std::string database = db_.Path();
  bool immutable = false;
  const auto readOnly = [&]() -> std::string {
    std::string output;
    if (Shell("chattr +i " + Quote(database), &output) != 0)
      return "chattr +i is refused on the database's file system: " + output;
    immutable = true;
    return {};
  };
  const auto writable = [&] {
    if (immutable) {
      EXPECT_EQ(Shell("chattr -i " + Quote(database)), 0);
    }
    immutable = false;
  };
  // Never leaves the flag behind, also after a failed expectation: the
  // temporary folder could not be removed.
  struct TWritableAgain {
    std::function<void()> undo;
    ~TWritableAgain() { undo(); }
  } writableAgain{writable};
  const std::vector<Case> cases = {
      {"a trigger refuses the instance row", newObject(4096), [] { return std::string(); }, [] {},
       "[SaveDicomData] Failed to add dataset to database."},
      {"a trigger fails the commit", newObject(4096), [] { return std::string(); }, [] {},
       "[SaveDicomData] Failed to add dataset to database."},
      {"the disk is full", newObject(600 * 1024),
       [&] {
         // A small file system of its own as the storage path: the object
         // does not fit, a small one does.
         return Shell("mount -t tmpfs -o size=256k tmpfs " + Quote(storage) + " 2>/dev/null") == 0
                    ? std::string()
                    : std::string("no tmpfs can be mounted here");
       },
       [&] { Shell("umount " + Quote(storage)); },
       "[SaveDicomData] Unable to save dicom data. Path: file:{P:0001}", false, "No space left on device."},
      {"the database file is read-only at the commit", knownSeriesObject(), readOnly, writable,
       "[SaveDicomData] Failed to add dataset to database.", true},
      // Key holds are written into the database only where another process
      // could reach it; held in memory, the commit is the first write.
      {"the database file is read-only before a new patient's hold", newObject(4096), readOnly, writable,
       db_.LocalDatabase().HoldsInDatabase()
           ? "[SaveDicomData] TSaveDicomData.IntSaveDicomData - Exception while adding patient info to DB."
           : "[SaveDicomData] Failed to add dataset to database.",
       true},
  };
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_INSTANCE FOR DICOMINSTAN BEFORE INSERT AS BEGIN "
                        "IF (NEW.DCM080018 = '" +
                            cases[0].failing.sop +
                            "') THEN EXCEPTION E_REFUSED; END^\n"
                            // Every statement succeeds; the commit itself is refused.
                            "CREATE TRIGGER REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN "
                            "IF (EXISTS(SELECT 1 FROM DICOMINSTAN WHERE DCM080018 = '" +
                            cases[1].failing.sop +
                            "')) THEN EXCEPTION E_REFUSED; END^\n"
                            "SET TERM ; ^\n");
  // One stored object first, so that the failures are not the first rows.
  TObjectSpec first;
  first.sop = "1.2.3.110";
  first.file = "first.dcm";
  ASSERT_EQ(StoreFile(Write(first)).outcome, TStoreOutcome::kStored);
  // Read as the server reads, in read-only transactions, which a
  // read-only database file still allows.
  const auto rowCounts = [&] {
    std::vector<int> counts;
    for (const char* table : {"patients", "patientidmap", "study", "dicomseries", "dicominstan"}) {
      const auto rows = db_.DB().OpenSQL(std::string("select count(*) from ") + table, {}, 1);
      counts.push_back(rows->GetCount() == 1 ? static_cast<int>(rows->GetItem(0).GetItem(0).GetAsInteger())
                                             : -1);
    }
    return counts;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted first: a database file that cannot be written cannot be
    // read either (the engine writes when a transaction starts).
    const std::vector<int> before = rowCounts();
    if (const std::string why = c.inject(); !why.empty()) {
      c.remove();
      if (c.required) {
        ADD_FAILURE() << "The failure cannot be made: " << why;
      } else {
        std::cerr << "Not tried here, the failure cannot be made: " << c.name << ": " << why << "\n";
      }
      continue;
    }
    const std::vector<std::string> filesBefore = ArchiveFiles();
    EXPECT_EQ(StoreFile(Write(c.failing)).outcome, TStoreOutcome::kFailed);
    EXPECT_TRUE(Logged(c.logged));
    if (!c.cause.empty()) {
      const std::vector<std::string> lines = db_.Log().Matching(c.logged);
      EXPECT_TRUE(
          std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.ends_with(" Message: " + c.cause); }))
          << "the line names the cause: " << c.cause;
    }
    EXPECT_EQ(ArchiveFiles(), filesBefore) << "no file under the archive's name";
    c.remove();
    EXPECT_EQ(rowCounts(), before) << "no patient, map, study, series or instance row of the object";

    const TObjectSpec following = newObject(1024);
    const std::size_t filesAfter = ArchiveFiles().size();
    EXPECT_EQ(StoreFile(Write(following)).outcome, TStoreOutcome::kStored);
    EXPECT_EQ(rowCounts(),
              (std::vector<int>{before[0] + 1, before[1] + 1, before[2] + 1, before[3] + 1, before[4] + 1}));
    EXPECT_EQ(ArchiveFiles().size(), filesAfter + 1);
    EXPECT_EQ(
        Value("select dcm201200 || '/' || dcm201202 || '/' || dcm201204 from patients where dcm100020 = '" +
              *following.id + "'"),
        "1/1/1");
  }
}

TEST_F(SaveDicomDataTest, AMissingStoragePathFilesNothing) {
  fs::remove_all(storage_);
  testsupport::WriteFile(dir_.Path() + "storage", "a file where the folder should be");
  TObjectSpec spec;
  spec.sop = "1.2.3.120";
  spec.file = "nowhere.dcm";
  EXPECT_EQ(StoreFile(Write(spec)).outcome, TStoreOutcome::kFailed);
  const std::vector<std::string> lines =
      db_.Log().Matching("[SaveDicomData] Unable to save dicom data. Path: file:{P:0001}");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(". Message: Not a directory.")) << lines[0];
  EXPECT_EQ(Count("dicominstan"), 0);
}

TEST_F(SaveDicomDataTest, NewSeriesAreQueuedForPreviews) {
  TRecordingPreviews previews;
  SetPreviewSeriesQueue(&previews);
  std::vector<TObjectSpec> specs(3);
  for (int i = 0; i < 3; ++i) {
    specs[i].sop = "1.2.3.13" + std::to_string(i);
    specs[i].file = specs[i].sop + ".dcm";
    specs[i].series = std::string(kSeries) + "." + std::to_string(i / 2);
  }
  storetest::WriteObjects(input_, specs);
  for (const auto& s : specs) EXPECT_EQ(StoreFile(input_ + s.file).outcome, TStoreOutcome::kStored);
  SetPreviewSeriesQueue(nullptr);
  EXPECT_EQ(previews.Series(),
            (std::vector<std::string>{std::string(kSeries) + ".0", std::string(kSeries) + ".1"}));
}

TEST_F(SaveDicomDataTest, PatientRecordUpkeep) {
  // A name with trailing carets and one in ISO 8859-1 are stored in UTF-8
  // without the carets, in the column and in the patient blob.
  TObjectSpec latin;
  latin.sop = "1.2.3.140";
  latin.file = "latin.dcm";
  latin.id = "LATIN";
  latin.charset = "ISO_IR 100";
  latin.name = "M\xC3\xBCller^J\xC3\xBCrgen^^";  // written in ISO 8859-1 by pydicom
  latin.birth = "19600101";
  ASSERT_EQ(StoreFile(Write(latin)).outcome, TStoreOutcome::kStored);
  EXPECT_EQ(Value("select dcm100010 from patients"), "M\xC3\xBCller^J\xC3\xBCrgen");
  EXPECT_TRUE(fs::exists(storage_ + "M/M\xC3\xBCller"));
  {
    auto row = db_.DB().GetDatasetByID("patients", ServerPatientID());
    ASSERT_NE(row, nullptr);
    auto blob = DicomDatasetFromBlob(*row, "dicomdataset");
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->FindElement(0x00080005)->GetString(0), "ISO_IR 192");
    EXPECT_EQ(blob->FindElement(0x00100010)->GetString(0), "M\xC3\xBCller^J\xC3\xBCrgen^^");
    EXPECT_EQ(blob->FindElement(0x00080018), nullptr);  // patient attributes only
  }

  // Found by name and birth date: the same patient, and its new ID is
  // recorded when the new study arrives.
  TObjectSpec other = latin;
  other.sop = "1.2.3.141";
  other.file = "other.dcm";
  other.id = "OTHER";
  other.study = std::string(kStudy) + ".2";
  other.series = std::string(kStudy) + ".2.1";
  auto save = NewSave({.storeFileHash = true, .findPatientByNameAndBirthDate = true});
  ASSERT_EQ(StoreFile(Write(other), *save).outcome, TStoreOutcome::kStored);
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_TRUE(
      Logged("[SaveDicomData] Found patient by name and birthdate. Name: M\xC3\xBCller^J\xC3\xBCrgen; "
             "Birthdate: 1960-01-01;"));
  EXPECT_EQ(
      Value("select list(dicomhl7patientid) from (select dicomhl7patientid from patientidmap order by 1)"),
      "LATIN,OTHER");
  {
    auto row = db_.DB().GetDatasetByID("patients", ServerPatientID());
    auto blob = DicomDatasetFromBlob(*row, "dicomdataset");
    TDataElement* others = blob->FindElement(0x00101002);
    ASSERT_NE(others, nullptr);
    EXPECT_EQ(others->GetItem(0).FindElement(0x00100020)->GetString(0), "OTHER");
  }

  // An override that changes the name logs it and keeps IDs and counts.
  TObjectSpec renamed = latin;
  renamed.sop = "1.2.3.142";
  renamed.file = "renamed.dcm";
  renamed.study = std::string(kStudy) + ".3";
  renamed.series = std::string(kStudy) + ".3.1";
  renamed.name = "NEU^NAME";
  renamed.charset = "";
  save = NewSave({.storeFileHash = true, .storeOverride = true});
  ASSERT_EQ(StoreFile(Write(renamed), *save).outcome, TStoreOutcome::kStored);
  EXPECT_TRUE(Logged(
      "[SaveDicomData] Changing patients name form \"M\xC3\xBCller^J\xC3\xBCrgen^^\" to \"NEU^NAME\"."));
  EXPECT_EQ(Count("patients"), 1);
  EXPECT_EQ(Value("select dcm100010 || '/' || dcm100020 from patients"), "NEU^NAME/LATIN");
  EXPECT_EQ(Value("select dcm201200 || '/' || dcm201204 from patients"), "3/3");
}

// A stream of bytes in a file (not in memory) whose reads fail past its
// first `good` bytes, as a disk that fails or a connection that breaks
// would.
class TBreakingStream : public TStream {
 public:
  TBreakingStream(std::string bytes, std::int64_t good) : bytes_(std::move(bytes)), good_(good) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::int64_t left = static_cast<std::int64_t>(bytes_.size()) - position_;
    const auto n = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, count)));
    if (position_ + static_cast<std::int64_t>(n) > good_) throw EReadError("device gone");
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += static_cast<std::int64_t>(n);
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::Beginning ? offset
                : origin == TSeekOrigin::End     ? static_cast<std::int64_t>(bytes_.size()) + offset
                                                 : position_ + offset;
    return position_;
  }
  std::int64_t GetSize() override { return static_cast<std::int64_t>(bytes_.size()); }
  void SetSize(std::int64_t) override {}

 private:
  std::string bytes_;
  std::int64_t good_;
  std::int64_t position_ = 0;
};

TEST_F(SaveDicomDataTest, AFileThatDoesNotReadIsUnreadableButAStreamThatFailsIsAFailure) {
  // An object with a long text, so that the reader reads its data set
  // in more than one block.
  TObjectSpec spec;
  spec.sop = "1.2.3.73";
  spec.file = "long.dcm";
  TFileDicomDataset dataset;
  {
    TFileStream written(Write(spec), TFileMode::OpenRead);
    dataset.LoadFileFromStream(written);
  }
  dataset.AddNewElement(0x0040A160)->AddString(std::string(150000, 'x'));  // Text Value, UT
  TMemoryStream saved;
  dataset.SaveFileToStream(saved);
  saved.SetPosition(0);
  const std::string bytes = saved.ReadRest();
  const std::int64_t all = static_cast<std::int64_t>(bytes.size());
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t good;  // bytes the stream gives before it fails
    TStoreOutcome outcome;
  };
  const Case cases[] = {
      {"text", "hello, this is no DICOM file at all, just text that goes on for a while", 1 << 20,
       TStoreOutcome::kUnreadable},
      {"cut inside the data set", bytes.substr(0, 400), 1 << 20, TStoreOutcome::kUnreadable},
      {"the disk fails in the meta information's block", bytes, 1000, TStoreOutcome::kFailed},
      {"the disk fails in the data set", bytes, 100000, TStoreOutcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBreakingStream stream(c.bytes, c.good);
    EXPECT_EQ(NewSave()->SaveDicomFileData(stream, "MOD").outcome, c.outcome);
  }
  EXPECT_EQ(ArchiveFiles(), std::vector<std::string>{});
  EXPECT_EQ(Count("dicominstan"), 0);
  // The file itself, read whole, is stored.
  TBreakingStream whole(bytes, all);
  EXPECT_EQ(NewSave()->SaveDicomFileData(whole, "MOD").outcome, TStoreOutcome::kStored);
}

TEST_F(SaveDicomDataTest, AReplacedFileAndItsRowChangeTogether) {
  // The row of the second object refuses every update (made before the
  // database is used, so every attachment sees it).
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_UPDATE FOR DICOMINSTAN BEFORE UPDATE AS BEGIN "
                        "IF (NEW.DCM080018 = '1.2.3.81') THEN EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  for (const char* sop : {"1.2.3.80", "1.2.3.81", "1.2.3.82"}) {
    TObjectSpec spec;
    spec.sop = sop;
    spec.file = std::string(sop) + ".dcm";
    auto save = NewSave({.storeFileHash = std::string(sop) != "1.2.3.82"});
    ASSERT_EQ(StoreFile(Write(spec), *save).outcome, TStoreOutcome::kStored);
  }
  struct Case {
    const char* name;
    const char* sop;
    bool replaced;
    bool hashed;
  };
  const Case cases[] = {
      {"the file, its size and its digest change", "1.2.3.80", true, true},
      {"a row that cannot follow keeps the old file", "1.2.3.81", false, true},
      {"a row without digest keeps none", "1.2.3.82", true, false},
      {"no such instance", "1.2.3.89", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string where = std::string(
                                  " from dicominstan i join dicomseries se on se.dcm20000e = "
                                  "i.dcm20000e where i.dcm080018 = '") +
                              c.sop + "'";
    const std::string url = Value("select se.urlpath || i.filename" + where);
    const std::string before = url == "<null>" || url.empty()
                                   ? std::string()
                                   : testsupport::ReadFile(controler_.GetLocalFileName(url));
    TMemoryStream image("a new file for " + std::string(c.sop) + " that is longer than the name");
    EXPECT_EQ(ReplaceInstanceFile(db_.DB(), controler_, kSeries, c.sop, image), c.replaced);
    if (before.empty()) continue;
    std::unique_ptr<TStream> file = controler_.OpenFile(url);
    ASSERT_TRUE(file);
    const std::string now = testsupport::ReadFile(controler_.GetLocalFileName(url));
    EXPECT_EQ(now,
              c.replaced ? "a new file for " + std::string(c.sop) + " that is longer than the name" : before);
    EXPECT_EQ(Value("select i.filesize" + where), std::to_string(now.size()));
    EXPECT_EQ(Value("select i.filehash" + where), c.hashed ? GetStreamSHA256(*file) : "<null>");
  }
}

}  // namespace

namespace {

// Runs the committer for its scope: the rows of answered objects follow
// their answers. It ends before the storage controller goes.
class TRunningCommitter {
 public:
  explicit TRunningCommitter(TDBInterface& db, const TDeferredCommitSettings& settings = {}) : db_(db) {
    db_.StartDeferredCommits(settings);
  }
  ~TRunningCommitter() { (void)db_.StopDeferredCommits(std::chrono::seconds(10)); }
  TRunningCommitter(const TRunningCommitter&) = delete;
  TRunningCommitter& operator=(const TRunningCommitter&) = delete;

 private:
  TDBInterface& db_;
};

// Makes the database refuse every instance row while REFUSE_ROWS has a
// row, and go on reading: the way a full disk or a failing commit looks to
// the committer. Made before the database is used: open attachments would
// not see the trigger.
void MakeInstanceRowsRefusable(const std::string& database) {
  schematest::RunScript(database,
                        "CREATE TABLE REFUSE_ROWS (N INTEGER);\n"
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_INSTANCE FOR DICOMINSTAN BEFORE INSERT AS BEGIN "
                        "IF (EXISTS(SELECT 1 FROM REFUSE_ROWS)) THEN EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
}

}  // namespace

TEST_F(SaveDicomDataTest, AnObjectAnsweredButNotCommittedIsCheckedAsIfItWere) {
  // The rows of each first object wait long enough behind its answer for
  // the second object to be checked while they are still pending.
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(300);
  const TRunningCommitter committer(db_.DB(), settings);
  struct Case {
    const char* name;
    std::function<void(TObjectSpec& second)> change;
    TStoreOutcome expected;
    int instances;  // of the first object's series afterwards
  };
  const std::vector<Case> cases = {
      {"the same object again", [](TObjectSpec&) {}, TStoreOutcome::kAlreadyStored, 1},
      {"other content under its SOP Instance UID", [](TObjectSpec& s) { s.pixelBytes = 8192; },
       TStoreOutcome::kDuplicate, 1},
      {"its series under another study",
       [](TObjectSpec& s) {
         s.sop += ".9";
         s.study += ".9";
       },
       TStoreOutcome::kConflict, 1},
      {"its study under another patient",
       [](TObjectSpec& s) {
         s.sop += ".9";
         s.series += ".9";
         s.id = *s.id + "OTHER";
         s.name = "OTHER^PATIENT";
       },
       TStoreOutcome::kConflict, 1},
      {"a second object of its new series", [](TObjectSpec& s) { s.sop += ".9"; }, TStoreOutcome::kStored, 2},
      {"a new series of its new study",
       [](TObjectSpec& s) {
         s.sop += ".9";
         s.series += ".9";
       },
       TStoreOutcome::kStored, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    TObjectSpec first;
    first.sop = "1.2.3.60" + tag;
    first.file = "pending" + tag + ".dcm";
    first.study = std::string(kStudy) + ".60" + tag;
    first.series = first.study + ".1";
    first.id = "PEND" + tag;
    first.name = "PENDING^" + tag;
    TObjectSpec second = first;
    second.file = "second" + tag + ".dcm";
    c.change(second);
    storetest::WriteObjects(input_, {first, second});
    ASSERT_EQ(StoreFile(input_ + first.file).outcome, TStoreOutcome::kStored);
    EXPECT_EQ(StoreFile(input_ + second.file).outcome, c.expected);
    db_.DB().WaitForAcknowledged();
    EXPECT_EQ(Value("select count(*) from patientidmap where dicomhl7patientid = 'PEND" + tag + "'"), "1")
        << "one patient for the pending patient";
    EXPECT_EQ(Value("select count(*) from study where dcm20000d = '" + first.study + "'"), "1");
    EXPECT_EQ(Value("select count(*) from dicomseries where dcm20000e = '" + first.series + "'"), "1");
    EXPECT_EQ(Value("select count(*) from dicominstan where dcm20000e = '" + first.series + "'"),
              std::to_string(c.instances));
  }
}

// Objects filed under rows that are answered but not committed are answered
// without waiting for their commit: a second object of the pending series,
// a new series of the pending study, a new study of the pending patient and
// a new series of that study. All are committed once the database takes
// rows again, each behind the rows it is filed under. An object that files
// the series under another study, or the study under other patient
// identifiers, still waits for the commit and is refused then.
TEST_F(SaveDicomDataTest, ObjectsUnderPendingRowsDoNotWaitForTheirCommit) {
  MakeInstanceRowsRefusable(db_.Path());
  TObjectSpec first;
  first.sop = "1.2.3.870";
  first.id = "SERIES87";
  first.name = "PENDING^SERIES";
  first.study = std::string(kStudy) + ".87";
  first.series = first.study + ".1";
  const auto like = [](TObjectSpec spec, const std::string& sop) {
    spec.sop = sop;
    spec.file = sop + ".dcm";
    return spec;
  };
  first = like(first, first.sop);
  const TObjectSpec second = like(first, "1.2.3.871");
  TObjectSpec sibling = like(first, "1.2.3.873");
  sibling.series = first.study + ".2";
  TObjectSpec laterStudy = like(first, "1.2.3.874");
  laterStudy.study = std::string(kStudy) + ".88";
  laterStudy.series = laterStudy.study + ".1";
  TObjectSpec laterSeries = like(laterStudy, "1.2.3.875");
  laterSeries.series = laterStudy.study + ".2";
  TObjectSpec elsewhere = like(first, "1.2.3.872");
  elsewhere.study += ".9";
  TObjectSpec otherPatient = like(first, "1.2.3.876");
  otherPatient.id = "OTHER87";
  otherPatient.series = first.study + ".3";
  const std::vector<TObjectSpec> following{second, sibling, laterStudy, laterSeries};
  storetest::WriteObjects(input_, {first, second, sibling, laterStudy, laterSeries, elsewhere, otherPatient});
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.firstRetry = std::chrono::milliseconds(20);
  settings.maxRetry = std::chrono::milliseconds(40);
  const TRunningCommitter committer(db_.DB(), settings);

  // The first object's rows stall: the database refuses them.
  schematest::RunScript(db_.Path(), "INSERT INTO REFUSE_ROWS VALUES (1);\n");
  ASSERT_EQ(StoreFile(input_ + first.file).outcome, TStoreOutcome::kStored);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Logged("Unable to commit the rows of"); }));
  auto followingAnswers = std::async(std::launch::async, [&] {
    std::vector<TStoreOutcome> outcomes;
    for (const TObjectSpec& spec : following) outcomes.push_back(StoreFile(input_ + spec.file).outcome);
    return outcomes;
  });
  auto elsewhereAnswer =
      std::async(std::launch::async, [&] { return StoreFile(input_ + elsewhere.file).outcome; });
  auto otherPatientAnswer =
      std::async(std::launch::async, [&] { return StoreFile(input_ + otherPatient.file).outcome; });
  const bool answered = followingAnswers.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the following objects are answered while the first one's rows are pending";
  EXPECT_EQ(elsewhereAnswer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the series under another study waits for the pending rows";
  EXPECT_EQ(otherPatientAnswer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the study under other patient identifiers waits for the pending rows";
  if (answered) {
    EXPECT_EQ(db_.DB().PendingUnits(), 1 + following.size());
  }
  EXPECT_EQ(Value("select count(*) from dicominstan where dcm20000e = '" + first.series + "'"), "0");

  schematest::RunScript(db_.Path(), "DELETE FROM REFUSE_ROWS;\n");
  EXPECT_EQ(followingAnswers.get(), std::vector<TStoreOutcome>(following.size(), TStoreOutcome::kStored));
  EXPECT_EQ(elsewhereAnswer.get(), TStoreOutcome::kConflict);
  EXPECT_EQ(otherPatientAnswer.get(), TStoreOutcome::kConflict);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db_.DB().PendingUnits() == 0; }));
  db_.DB().WaitForAcknowledged();
  EXPECT_EQ(Value("select count(*) from patientidmap where dicomhl7patientid = 'SERIES87'"), "1");
  EXPECT_EQ(Value("select count(*) from patients"), "1") << "one patient for every following object";
  EXPECT_EQ(Value("select count(*) from study where dcm20000d = '" + elsewhere.study + "'"), "0");
  // The counters the rows' triggers keep: each following object's rows
  // found the rows they were filed under committed.
  const std::vector<std::pair<std::string, std::string>> counts{
      {"select dcm201209 from dicomseries where dcm20000e = '" + first.series + "'", "2"},
      {"select dcm201209 from dicomseries where dcm20000e = '" + sibling.series + "'", "1"},
      {"select dcm201206 from study where dcm20000d = '" + first.study + "'", "2"},
      {"select dcm201208 from study where dcm20000d = '" + first.study + "'", "3"},
      {"select dcm201206 from study where dcm20000d = '" + laterStudy.study + "'", "2"},
      {"select dcm201208 from study where dcm20000d = '" + laterStudy.study + "'", "2"},
      {"select dcm201200 from patients", "2"},
      {"select dcm201204 from patients", "5"},
  };
  for (const auto& [query, count] : counts) EXPECT_EQ(Value(query), count) << query;
  for (const TObjectSpec& spec : {first, second, sibling, laterStudy, laterSeries}) {
    const std::string url = Value(
        "select se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
        "i.dcm20000e where i.dcm080018 = '" +
        spec.sop + "'");
    EXPECT_TRUE(fs::exists(controler_.GetLocalFileName(url))) << spec.sop;
  }
}

TEST_F(SaveDicomDataTest, AReadRightAfterTheAnswerSeesTheObject) {
  const TRunningCommitter committer(db_.DB());
  constexpr int kPerThread = 40;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " storing threads");
    std::vector<TObjectSpec> specs;
    for (int t = 0; t < threads; ++t) {
      for (int i = 0; i < kPerThread; ++i) {
        TObjectSpec spec;
        spec.sop = "1.2.3.7" + std::to_string(threads) + "." + std::to_string(t) + "." + std::to_string(i);
        spec.file = spec.sop + ".dcm";
        // Every thread its own patient, study and series; each a new one
        // every ten objects.
        const std::string group = std::to_string(threads) + std::to_string(t) + std::to_string(i / 10);
        spec.study = std::string(kStudy) + ".7" + group;
        spec.series = spec.study + ".1";
        spec.id = "RYW" + group;
        specs.push_back(spec);
      }
    }
    storetest::WriteObjects(input_, specs);
    std::atomic<int> misses{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          const TObjectSpec& spec = specs[static_cast<std::size_t>(t * kPerThread + i)];
          if (StoreFile(input_ + spec.file).outcome != TStoreOutcome::kStored) {
            ++failures;
            continue;
          }
          // As a query, a retrieve or a page would read it the moment the
          // answer arrives.
          const auto rows = db_.DB().OpenSQL(
              "select count(*) from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e join "
              "study st on st.dcm20000d = se.dcm20000d where i.dcm080018 = :0",
              {spec.sop}, 1);
          if (rows->GetItem(0).GetItem(0).GetAsString() != "1") ++misses;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(misses.load(), 0);
  }
}

TEST_F(SaveDicomDataTest, WhileTheDatabaseRefusesCommitsAnsweredObjectsWaitAndTheBacklogIsBounded) {
  // (A database file that cannot be written at all fails the checks before
  // the answer too, which then refuse each object.)
  MakeInstanceRowsRefusable(db_.Path());
  // An object of a known series first: the following ones need no hold,
  // so the only database write of their store is the commit of the rows.
  TObjectSpec known;
  known.sop = "1.2.3.800";
  known.file = "known.dcm";
  std::vector<TObjectSpec> specs;
  for (int i = 1; i <= 4; ++i) {
    TObjectSpec spec;
    spec.sop = "1.2.3.80" + std::to_string(i);
    spec.file = spec.sop + ".dcm";
    specs.push_back(spec);
  }
  std::vector<TObjectSpec> all = specs;
  all.push_back(known);
  storetest::WriteObjects(input_, all);
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.backlogObjects = 3;
  settings.firstRetry = std::chrono::milliseconds(20);
  settings.maxRetry = std::chrono::milliseconds(40);
  const TRunningCommitter committer(db_.DB(), settings);
  ASSERT_EQ(StoreFile(input_ + known.file).outcome, TStoreOutcome::kStored);
  db_.DB().WaitForAcknowledged();

  schematest::RunScript(db_.Path(), "INSERT INTO REFUSE_ROWS VALUES (1);\n");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(StoreFile(input_ + specs[static_cast<std::size_t>(i)].file).outcome, TStoreOutcome::kStored);
  }
  const auto failures = [&] { return db_.Log().Matching("Unable to commit the rows of").size(); };
  EXPECT_TRUE(testsupport::WaitUntil([&] { return failures() > 0; }));
  EXPECT_EQ(db_.DB().PendingUnits(), 3u);
  EXPECT_EQ(StoreFile(input_ + specs[3].file).outcome, TStoreOutcome::kFailed) << "A700H beyond the bound";
  EXPECT_TRUE(
      Logged("[SaveDicomData] Refused an object: the database does not take the rows of stored "
             "objects; 3 stored objects wait"));
  // Retried every few milliseconds meanwhile, logged once a minute.
  EXPECT_EQ(failures(), 1u);
  EXPECT_EQ(Value("select count(*) from dicominstan where dcm080018 starting with '1.2.3.80'"), "1");

  schematest::RunScript(db_.Path(), "DELETE FROM REFUSE_ROWS;\n");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return db_.DB().PendingUnits() == 0; }));
  EXPECT_TRUE(Logged("The rows of stored objects are committed again."));
  EXPECT_EQ(StoreFile(input_ + specs[3].file).outcome, TStoreOutcome::kStored);
  db_.DB().WaitForAcknowledged();
  for (const TObjectSpec& spec : all) {
    SCOPED_TRACE(spec.sop);
    EXPECT_EQ(Value("select count(*) from dicominstan where dcm080018 = '" + spec.sop + "'"), "1");
    const std::string url = Value(
        "select se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
        "i.dcm20000e where i.dcm080018 = '" +
        spec.sop + "'");
    EXPECT_EQ(RecordedHash(spec.sop + ".dcm"), FileSha256(controler_.GetLocalFileName(url)));
  }
}

// The database refuses the rows of answered objects until the process
// ends: the next start files each of them from its redo record, with its
// file's size and digest, once.
TEST_F(SaveDicomDataTest, ObjectsAnsweredWhileTheDatabaseRefusedTheirRowsAreFiledByTheNextStart) {
  MakeInstanceRowsRefusable(db_.Path());
  // One object committed before the refusal; three more of its series and
  // the first object of a new patient, study and series answered after it.
  TObjectSpec known;
  known.sop = "1.2.3.850";
  known.file = "known.dcm";
  std::vector<TObjectSpec> answered;
  for (int i = 1; i <= 3; ++i) {
    TObjectSpec spec;
    spec.sop = "1.2.3.85" + std::to_string(i);
    spec.file = spec.sop + ".dcm";
    answered.push_back(spec);
  }
  TObjectSpec fresh;
  fresh.sop = "1.2.3.859";
  fresh.file = "fresh.dcm";
  fresh.id = "AWAY1";
  fresh.name = "AWAY^NEW";
  fresh.study = std::string(kStudy) + ".85";
  fresh.series = fresh.study + ".1";
  answered.push_back(fresh);
  // A second object of the new series, answered while the first one's rows
  // are pending.
  TObjectSpec freshSecond = fresh;
  freshSecond.sop = "1.2.3.858";
  freshSecond.file = "fresh2.dcm";
  answered.push_back(freshSecond);
  std::vector<TObjectSpec> all = answered;
  all.push_back(known);
  storetest::WriteObjects(input_, all);

  {
    // The process that stored them: its store, its committer.
    TStorageControler first;
    AddStore(first);
    TDeferredCommitSettings settings;
    settings.gather = std::chrono::milliseconds(0);
    settings.firstRetry = std::chrono::milliseconds(20);
    settings.maxRetry = std::chrono::milliseconds(40);
    db_.DB().StartDeferredCommits(settings);
    // Ends before the store goes, also when an assertion leaves early.
    struct TStopCommitter {
      TDBInterface& db;
      ~TStopCommitter() { (void)db.StopDeferredCommits(std::chrono::milliseconds(0)); }
    } stopCommitter{db_.DB()};
    auto store = [&](const TObjectSpec& spec) {
      TSaveDicomData save(db_.DB(), first, {.storeFileHash = true});
      return StoreFile(input_ + spec.file, save).outcome;
    };
    ASSERT_EQ(store(known), TStoreOutcome::kStored);
    db_.DB().WaitForAcknowledged();
    schematest::RunScript(db_.Path(), "INSERT INTO REFUSE_ROWS VALUES (1);\n");
    for (const TObjectSpec& spec : answered) {
      if (spec.sop == freshSecond.sop) continue;
      EXPECT_EQ(store(spec), TStoreOutcome::kStored) << spec.sop;
    }
    // Answered without waiting for the commit of its series's rows, which
    // never comes in this process.
    auto second = std::async(std::launch::async, [&] { return store(freshSecond); });
    const bool inTime = second.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!inTime) schematest::RunScript(db_.Path(), "DELETE FROM REFUSE_ROWS;\n");
    ASSERT_TRUE(inTime) << "the second object of the new series waits for the first one's commit";
    EXPECT_EQ(second.get(), TStoreOutcome::kStored);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Logged("Unable to commit the rows of"); }));
    // The stop gives up on the rows; their records stay with the files.
    EXPECT_EQ(db_.DB().StopDeferredCommits(std::chrono::milliseconds(200)), answered.size());
  }
  EXPECT_EQ(Value("select count(*) from dicominstan"), "1");
  EXPECT_EQ(Value("select count(*) from dicomseries where dcm20000e = '" + fresh.series + "'"), "0");

  // The database takes rows again; the next start recovers before it
  // stores anything.
  schematest::RunScript(db_.Path(), "DELETE FROM REFUSE_ROWS;\n");
  TStorageControler restarted;
  AddStore(restarted);
  TSaveDicomData save(db_.DB(), restarted, {.storeFileHash = true});
  save.RecoverAtStart();
  EXPECT_TRUE(
      Logged("[SaveDicomData] Recovered 5 stored objects from the redo journals of ended processes."));

  for (const TObjectSpec& spec : all) {
    SCOPED_TRACE(spec.sop);
    const std::string where =
        " from dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e join study st on "
        "st.dcm20000d = se.dcm20000d where i.dcm080018 = '" +
        spec.sop + "'";
    ASSERT_EQ(Value("select count(*)" + where), "1");
    const std::string local = restarted.GetLocalFileName(Value("select se.urlpath || i.filename" + where));
    EXPECT_EQ(Value("select i.filesize" + where), std::to_string(fs::file_size(local)));
    EXPECT_EQ(Value("select i.filehash" + where), FileSha256(local));
  }
  EXPECT_EQ(Value("select count(*) from patientidmap where dicomhl7patientid = 'AWAY1'"), "1");
  EXPECT_EQ(Value("select count(*) from study where dcm20000d = '" + fresh.study + "'"), "1");
  EXPECT_EQ(Value("select count(*) from dicomseries where dcm20000e = '" + fresh.series + "'"), "1");

  // Nothing is filed twice: sent again, each is already stored.
  for (const TObjectSpec& spec : all) {
    EXPECT_EQ(StoreFile(input_ + spec.file, save).outcome, TStoreOutcome::kAlreadyStored) << spec.sop;
  }
  EXPECT_EQ(Count("dicominstan"), static_cast<int>(all.size()));
  EXPECT_EQ(ArchiveFiles().size(), all.size());
}

// Two associations store at the same moment objects that cannot both be
// filed: one SOP Instance UID with two contents, or one series under two
// studies. One is stored, the other gets the answer it gets when they come
// one after the other, whichever wins, with the rows committed before the
// answers and behind them.
TEST_F(SaveDicomDataTest, ConflictingObjectsStoredAtTheSameMomentFileOne) {
  struct Case {
    const char* name;
    std::function<void(TObjectSpec& second)> change;
    TStoreOutcome refused;
  };
  const std::vector<Case> cases = {
      {"one SOP Instance UID with two contents", [](TObjectSpec& s) { s.pixelBytes = 8192; },
       TStoreOutcome::kDuplicate},
      {"one series under two studies",
       [](TObjectSpec& s) {
         s.sop += ".9";
         s.study += ".9";
       },
       TStoreOutcome::kConflict},
  };
  constexpr int kRounds = 4;
  struct TPair {
    TObjectSpec first;
    TObjectSpec second;
  };
  // Every object written at once: pydicom starts slowly.
  std::vector<TPair> pairs;
  std::vector<TObjectSpec> objects;
  for (int committing = 0; committing < 2; ++committing) {
    for (std::size_t c = 0; c < cases.size(); ++c) {
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(committing) + std::to_string(c) + std::to_string(round);
        TPair& pair = pairs.emplace_back();
        pair.first.sop = "1.2.3.70" + tag;
        pair.first.file = "race" + tag + "a.dcm";
        pair.first.study = std::string(kStudy) + ".70" + tag;
        pair.first.series = pair.first.study + ".1";
        pair.first.id = "RACE" + tag;
        pair.first.name = "RACE^" + tag;
        pair.second = pair.first;
        pair.second.file = "race" + tag + "b.dcm";
        cases[c].change(pair.second);
        objects.push_back(pair.first);
        objects.push_back(pair.second);
      }
    }
  }
  storetest::WriteObjects(input_, objects);
  std::size_t next = 0;
  for (int committing = 0; committing < 2; ++committing) {
    std::optional<TRunningCommitter> committer;
    if (committing == 1) committer.emplace(db_.DB());
    for (const Case& c : cases) {
      for (int round = 0; round < kRounds; ++round) {
        const TPair& pair = pairs[next++];
        SCOPED_TRACE(std::string(c.name) + (committing == 1 ? ", rows behind the answers" : "") + ", round " +
                     std::to_string(round));
        std::vector<std::unique_ptr<TSaveDicomData>> saves;
        saves.push_back(NewSave());
        saves.push_back(NewSave());
        TStoreOutcome outcomes[2];
        std::atomic<int> ready{0};
        {
          std::vector<std::jthread> threads;
          for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
              const std::string& file = i == 0 ? pair.first.file : pair.second.file;
              ++ready;
              while (ready.load() < 2) std::this_thread::yield();
              outcomes[i] = StoreFile(input_ + file, *saves[static_cast<std::size_t>(i)]).outcome;
            });
          }
        }
        EXPECT_TRUE((outcomes[0] == TStoreOutcome::kStored && outcomes[1] == c.refused) ||
                    (outcomes[1] == TStoreOutcome::kStored && outcomes[0] == c.refused))
            << static_cast<int>(outcomes[0]) << " " << static_cast<int>(outcomes[1]);
        db_.DB().WaitForAcknowledged();
        EXPECT_EQ(Value("select count(*) from dicominstan where dcm20000e = '" + pair.first.series + "'"),
                  "1");
        EXPECT_EQ(Value("select count(*) from dicomseries where dcm20000e = '" + pair.first.series + "'"),
                  "1");
        EXPECT_EQ(
            Value("select count(*) from patientidmap where dicomhl7patientid = '" + *pair.first.id + "'"),
            "1");
        // The series row names the study whose object was stored.
        const std::string& winner =
            outcomes[0] == TStoreOutcome::kStored ? pair.first.study : pair.second.study;
        EXPECT_EQ(Value("select dcm20000d from dicomseries where dcm20000e = '" + pair.first.series + "'"),
                  winner);
      }
    }
  }
}

// A study search keeps what it learnt of the patient-name order while no
// commit may have moved it. Objects of a study already there, stored
// directly or through the committer, write instances, series and counts but
// no patient or study row: the order's watch stays where it was, while the
// watches of what they wrote move.
TEST_F(SaveDicomDataTest, ObjectsOfAStudyAlreadyThereLeaveThePatientNameOrderAsSearchesKnowIt) {
  const std::string order = "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id)";
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "through the committer" : "directly");
    std::optional<TRunningCommitter> committer;
    if (deferred) committer.emplace(db_.DB());
    const std::string prefix = deferred ? "9.2." : "9.1.";
    TObjectSpec first;
    first.file = prefix + "1.dcm";
    first.sop = prefix + "1";
    first.study = prefix + "100";
    first.series = prefix + "100.1";
    const auto settled = [&] {
      return !deferred || testsupport::WaitUntil([&] { return db_.DB().PendingUnits() == 0; });
    };
    std::uint64_t before = WatchedTableCommits(order);
    ASSERT_EQ(StoreFile(Write(first)).outcome, TStoreOutcome::kStored);
    ASSERT_TRUE(settled());
    EXPECT_GT(WatchedTableCommits(order), before) << "a new study moves the order";
    before = WatchedTableCommits(order);
    const std::uint64_t written = WatchedTableCommits("DICOMINSTAN DICOMSERIES DCM2012");
    TObjectSpec same = first;
    same.file = prefix + "2.dcm";
    same.sop = prefix + "2";
    TObjectSpec newSeries = first;
    newSeries.file = prefix + "3.dcm";
    newSeries.sop = prefix + "3";
    newSeries.series = prefix + "100.2";
    for (const TObjectSpec& spec : {same, newSeries}) {
      SCOPED_TRACE(spec.sop);
      ASSERT_EQ(StoreFile(Write(spec)).outcome, TStoreOutcome::kStored);
      ASSERT_TRUE(settled());
    }
    EXPECT_EQ(WatchedTableCommits(order), before);
    EXPECT_GT(WatchedTableCommits("DICOMINSTAN DICOMSERIES DCM2012"), written);
  }
}
