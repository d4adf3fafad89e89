// The folder importers against a real embedded database and file store:
// what becomes of a file after each kind of attempt, the calling AE title
// of fast-stored files, and the watching thread (subfolders, files still
// being written, entries that are no regular files).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "archive/SaveDicomData.h"
#include "db/AccessLog.h"
#include "dicom/data/DicomRegistries.h"
#include "services/DicomFileImporter.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/SchemaFixture.h"
#include "support/db/StoreFixtures.h"

namespace {

namespace fs = std::filesystem;
using storetest::TObjectSpec;

// Looks at the entry itself and doesn't follow links, so a link counts even if its target is gone,
// as do a FIFO and a socket. The error_code overload turns a failed lookup into false instead of
// an exception.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Gives each test its own folders, database and file store. The folder strings end in a slash, so
// the tests append bare file names to them. Importers are locals of the test bodies and borrow the
// members by pointer; they are destroyed before the members they point to.
class DicomFileImporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateDicomRegistries(); }

  DicomFileImporterTest()
      : storage_(dir_.Path() + "storage/"),
        import_(dir_.Path() + "imp/"),
        scratch_(dir_.Path() + "scratch/") {
    for (const auto& folder : {storage_, import_, scratch_}) fs::create_directories(folder);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(storage_);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + storage_);
    // The controller takes ownership of the store, so path id and path list have to be set before
    // this call.
    controler_.AddFileStore(std::move(store));
    accessLog_.SetDBInterface(&db_.DB());
  }

  // Has to run before ProcessFile or Resume. `storeFailed` is the flag the outcome tables call on
  // or off: whether a file rejected for its own content is kept in FAILED or deleted.
  void Configure(TCommonDicomFileImporter& importer, bool storeFailed) {
    importer.SetDB(&db_.DB());
    importer.SetStorage(&controler_);
    importer.SetAccessLog(&accessLog_);
    importer.SetStoreFailed(storeFailed);
  }

  // A Part 10 file made in the scratch folder, then moved under `name`
  // into `folder` (a rename, as a finished copy appears).
  std::string PlaceObject(const std::string& folder, const std::string& name, const std::string& sop,
                          int pixels = 4096) {
    TObjectSpec spec;
    spec.file = "object.dcm";
    spec.sop = sop;
    spec.series = "1.2.826.0.1.3680043.2.1125.7." + sop.substr(sop.rfind('.') + 1);
    // Two calls with the same `sop` but different sizes make two different objects under one UID,
    // as the duplicate cases need.
    spec.pixelBytes = pixels;
    storetest::WriteObjects(scratch_, {spec});
    fs::rename(scratch_ + spec.file, folder + name);
    return folder + name;
  }
  // Writes straight into the target folder, not by rename, so a running watcher could meet a
  // half-written file. The tests use it only where they call ProcessFile themselves.
  std::string PlaceText(const std::string& folder, const std::string& name, const std::string& text) {
    testsupport::WriteFile(folder + name, text);
    return folder + name;
  }

  // The query has to yield a number; std::stoi throws on text that doesn't start with one, and the
  // test then fails.
  int Count(const std::string& sql) { return std::stoi(db_.QueryValue(sql)); }
  int Instances() { return Count("select count(*) from dicominstan"); }
  bool Logged(const std::string& text) { return !db_.Log().Matching(text).empty(); }

  // Declared first because the folder strings below are built from its path, and so destroyed
  // last, after the database and the store.
  testsupport::TTempDir dir_;
  std::string storage_;
  std::string import_;
  std::string scratch_;
  dbitest::TTestDatabase db_;
  TStorageControler controler_;
  TAccessLog accessLog_;
};

// Where a file ends up after one attempt.
enum class TFate { kDeleted, kInFailed, kStays };

// Calls ProcessFile directly on the test thread without starting the importer, so each row sees
// exactly one attempt and needs no waiting.
TEST_F(DicomFileImporterTest, AutoImporterOutcomes) {
  struct Case {
    const char* name;
    bool storeFailed;
    // Makes the file in the import folder (and whatever the case needs
    // before) and answers its full name.
    std::function<std::string()> place;
    TFate fate;
    // Counts only what the tested attempt adds; the first object of a duplicate case is already in
    // the table when the counting starts.
    int instancesAdded;
    const char* logged;
  };
  // The database refuses instance rows of this object: the storing path
  // then answers an out-of-resources failure that is not the object's.
  constexpr const char* kRefusedSop = "1.2.3.666";
  // The trigger raises its exception for this one UID and lets other instance rows through. SET
  // TERM makes ^ the end of a statement, so that the semicolons inside the trigger body don't cut
  // it short.
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_INSTANCE FOR DICOMINSTAN BEFORE INSERT AS BEGIN "
                        "IF (NEW.DCM080018 = '" +
                            std::string(kRefusedSop) +
                            "') THEN EXCEPTION E_REFUSED; END^\n"
                            "SET TERM ; ^\n");
  // Incremented before use, so the first UID is 1.2.3.11. Each call gives a new UID, and through
  // PlaceObject a new series.
  int serial = 10;
  auto next = [&] { return "1.2.3." + std::to_string(++serial); };
  // Another object already stored under the SOP Instance UID of the file.
  auto duplicate = [&] {
    const std::string sop = next();
    // A separate importer stores the first object and deletes its file. Only second.dcm, with the
    // same UID but 2048 instead of 1024 pixel bytes, is left for the tested attempt.
    TAutoDicomImporter first;
    Configure(first, false);
    first.ProcessFile(PlaceObject(import_, "first.dcm", sop, 1024));
    return PlaceObject(import_, "second.dcm", sop, 2048);
  };
  // 251 letters and the four of ".dcm" make 255 bytes, the usual limit for a file name on Linux.
  // An importer that lengthened the name on its way would fail here.
  const std::string longName = std::string(251, 'n') + ".dcm";
  // The flag decides about files that are at fault themselves: text, empty files and duplicates.
  // When the database fails the file goes to FAILED with either setting, since the object may be
  // good.
  const std::vector<Case> cases = {
      {"a valid Part 10 file", false, [&] { return PlaceObject(import_, "a.dcm", next()); }, TFate::kDeleted,
       1, "Deleted DICOM file"},
      {"a name with spaces and dashes", false,
       [&] { return PlaceObject(import_, "my - file 1.dcm", next()); }, TFate::kDeleted, 1,
       "Imported DICOM file"},
      {"a name of 255 bytes", true, [&] { return PlaceObject(import_, longName, next()); }, TFate::kDeleted,
       1, "Imported DICOM file"},
      {"a text file, flag off", false, [&] { return PlaceText(import_, "notes.txt", "no DICOM here\n"); },
       TFate::kDeleted, 0, "Failed to import DICOM data"},
      {"a text file, flag on", true, [&] { return PlaceText(import_, "notes.txt", "no DICOM here\n"); },
       TFate::kInFailed, 0, "Moved DICOM file"},
      {"zero bytes, flag off", false, [&] { return PlaceText(import_, "empty", ""); }, TFate::kDeleted, 0,
       "Deleted DICOM file"},
      {"zero bytes, flag on", true, [&] { return PlaceText(import_, "empty", ""); }, TFate::kInFailed, 0,
       "Moved DICOM file"},
      {"another object under a stored UID, flag off", false, duplicate, TFate::kDeleted, 0,
       "Duplicate SOP instance"},
      {"another object under a stored UID, flag on", true, duplicate, TFate::kInFailed, 0,
       "Duplicate SOP instance"},
      {"the database fails, flag off", false, [&] { return PlaceObject(import_, "db.dcm", kRefusedSop); },
       TFate::kInFailed, 0, "Moved DICOM file"},
      {"the database fails, flag on", true, [&] { return PlaceObject(import_, "db.dcm", kRefusedSop); },
       TFate::kInFailed, 0, "Moved DICOM file"},
      {"a name already in FAILED", true,
       [&] {
         // FAILED already holds a file of this name, so the move is refused and the new file stays
         // in the import folder.
         fs::create_directories(import_ + "FAILED");
         PlaceText(import_ + "FAILED/", "clash.txt", "the first");
         return PlaceText(import_, "clash.txt", "the second");
       },
       TFate::kStays, 0, "Failed to move DICOM file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that the expected message can't come from an earlier one.
    db_.Log().Clear();
    TAutoDicomImporter importer;
    Configure(importer, c.storeFailed);
    const std::string file = c.place();
    // Read after place(), which may itself store an object, and before the attempt.
    const int before = Instances();
    importer.ProcessFile(file);
    const std::string failed = import_ + "FAILED/" + fs::path(file).filename().string();
    EXPECT_EQ(Exists(file), c.fate == TFate::kStays);
    // Also true for kStays, where the file in FAILED is the one placed there beforehand.
    EXPECT_EQ(Exists(failed), c.fate != TFate::kDeleted);
    if (c.fate == TFate::kStays) {
      EXPECT_EQ(testsupport::ReadFile(failed), "the first") << "the file in FAILED is not replaced";
    }
    EXPECT_EQ(Instances() - before, c.instancesAdded);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    // Removes FAILED too. Several rows reuse a name such as notes.txt or db.dcm, and a leftover in
    // FAILED would block the next move.
    fs::remove_all(import_);
    fs::create_directories(import_);
  }
  // Three valid files and the first objects of the two duplicate cases.
  EXPECT_EQ(Count("select count(*) from dicomseries where aetitle = 'AutoImporter'"), 5);
  // "is distinct from" also counts rows whose title is null, which a plain <> would pass over.
  EXPECT_EQ(Count("select count(*) from dicomseries where aetitle is distinct from 'AutoImporter'"), 0);
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'autoimporter' and submodule = 'store' "
                  "and accesstype = 1 and coalesce(userid, '') = '' and serverpatid is not null and "
                  "dcm20000e is not null"),
            5);
}

// One importer serves all rows, and their order matters: the last row needs the object stored by
// the first. The flag is off throughout, yet failed files are kept, unlike with the auto importer.
TEST_F(DicomFileImporterTest, FastStorageImporterOutcomes) {
  // Files as the storing path leaves them in fast-storage mode.
  TFastStorageImporter importer;
  Configure(importer, false);
  importer.SetStoragePath(storage_);
  const std::string fast = storage_ + "FASTSTORE/";
  EXPECT_EQ(importer.Path(), fast);
  // Made here because the rows place their files before the importer first runs.
  fs::create_directories(fast);
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_INSTANCE FOR DICOMINSTAN BEFORE INSERT AS BEGIN "
                        "IF (NEW.DCM080018 = '1.2.4.666') THEN EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  struct Case {
    const char* name;
    std::function<std::string()> place;
    TFate fate;
  };
  const std::vector<Case> cases = {
      {"a valid file", [&] { return PlaceObject(fast, "1.2.4.1-MOD.dcm", "1.2.4.1"); }, TFate::kDeleted},
      {"the database fails: kept although the flag is off",
       [&] { return PlaceObject(fast, "1.2.4.666-MOD.dcm", "1.2.4.666"); }, TFate::kInFailed},
      {"not DICOM: kept, the sender was told it was stored",
       [&] { return PlaceText(fast, "1.2.4.2-MOD.dcm", "garbage"); }, TFate::kInFailed},
      {"an object already stored: deleted",
       [&] { return PlaceObject(fast, "1.2.4.1-OTHER.dcm", "1.2.4.1", 2048); }, TFate::kDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.place();
    importer.ProcessFile(file);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(Exists(fast + "FAILED/" + fs::path(file).filename().string()), c.fate == TFate::kInFailed);
  }
  EXPECT_EQ(db_.Query("select aetitle from dicomseries"), (std::vector<std::vector<std::string>>{{"MOD"}}));
  EXPECT_EQ(Count("select count(*) from accesslist where module = 'faststorage' and submodule = 'store'"), 1);
}

// The title runs from the first dash of the file name to its last extension: "1.2.3-MOD-2.dcm"
// gives "MOD-2" and "1.2.3-MOD.1.dcm" gives "MOD.1". The extension counts only after the dash, or
// "1.2.3-MOD" would lose its title. Dashes in folder names are ignored, and a name with no dash,
// or nothing before it, gives the fallback.
TEST_F(DicomFileImporterTest, CallingAETitleFromFastStoreNames) {
  struct Case {
    const char* name;
    const char* file;
    const char* title;
  };
  const Case cases[] = {
      {"plain", "/s/FASTSTORE/1.2.3-MOD.dcm", "MOD"},
      {"a folder with a dash", "/data-1/x-y/FASTSTORE/1.2.3-MOD.dcm", "MOD"},
      {"no dash", "/s/FASTSTORE/1.2.3.dcm", "Unkonwn"},
      {"a leading dash", "/s-t/FASTSTORE/-MOD.dcm", "Unkonwn"},
      {"escapes undone", "/s/FASTSTORE/1.2.3-A%2FB%5CC%3A.dcm", "A/B\\C:"},
      {"a control character", "/s/FASTSTORE/1.2.3-A%09B.dcm", "A\tB"},
      {"a title with a dot", "/s/FASTSTORE/1.2.3-MOD.1.dcm", "MOD.1"},
      {"a title with a dash", "/s/FASTSTORE/1.2.3-MOD-2.dcm", "MOD-2"},
      {"no extension", "/s/FASTSTORE/1.2.3-MOD", "MOD"},
      {"another extension", "/s/FASTSTORE/1.2.3-MOD.tmp", "MOD"},
      {"a broken escape stays", "/s/FASTSTORE/1.2.3-%zz%4.dcm", "%zz%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TFastStorageImporter::CallingAETitleOf(c.file), c.title);
  }
}

TEST_F(DicomFileImporterTest, FastStoredObjectKeepsItsCallingAETitle) {
  // What the storing path writes in fast-storage mode comes back with the
  // title it was received from, also one that had to be escaped.
  const std::string aeTitle = "MOD/1:A*B";
  const std::string file = PlaceObject(scratch_, "in.dcm", "1.2.5.1");
  {
    TSaveDicomData save(db_.DB(), controler_, {.fastStorage = true});
    TMemoryStream received(storetest::DatasetBytes(file));
    ASSERT_EQ(
        save.SaveDicomData(received, TExplicitVRLittleEndian, "1.2.840.10008.5.1.4.1.1.7", "1.2.5.1", aeTitle)
            .outcome,
        TStoreOutcome::kStored);
  }
  // Fast storage writes no instance row, so the one awaited below can only come from the importer.
  ASSERT_EQ(Instances(), 0);
  TFastStorageImporter importer;
  Configure(importer, false);
  importer.SetStoragePath(storage_);
  importer.SetScanInterval(std::chrono::milliseconds(20));
  importer.Resume();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Instances() == 1; }));
  importer.Terminate();
  // Waits for the thread to end, so the file has been dealt with completely before the database
  // and the folder are checked.
  importer.WaitFor();
  EXPECT_EQ(db_.QueryValue("select aetitle from dicomseries"), aeTitle);
  // is_empty throws if the folder doesn't exist, so this also checks that the importer created
  // FAILED.
  EXPECT_TRUE(fs::is_empty(storage_ + "FASTSTORE/FAILED"));
}

TEST_F(DicomFileImporterTest, WatchingThread) {
  // Subfolders, links, FIFOs and sockets are left alone; a file still
  // being written is imported once its writer is done.
  fs::create_directories(import_ + "sub");
  // A valid object: if the watcher went into subfolders or followed the link below, it would be
  // imported and the instance counts would be too high.
  const std::string inSub = PlaceObject(import_ + "sub/", "deep.dcm", "1.2.6.1");
  ASSERT_EQ(::mkfifo((import_ + "pipe").c_str(), 0600), 0);
  fs::create_symlink(inSub, import_ + "link.dcm");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = import_ + "sock";
  // Strictly less, to leave room for the terminating zero that the zero-initialised address
  // provides. Binding then creates the socket entry in the folder.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  TAutoDicomImporter importer;
  // With the flag on, a file wrongly rejected ends up in FAILED, where the check at the end finds
  // it, instead of being deleted.
  Configure(importer, true);
  importer.SetPath(import_);
  importer.SetScanInterval(std::chrono::milliseconds(20));
  importer.Resume();
  std::vector<std::string> files;
  for (int i = 1; i <= 3; ++i)
    files.push_back(PlaceObject(import_, "f" + std::to_string(i) + ".dcm", "1.2.6.1" + std::to_string(i)));
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return std::none_of(files.begin(), files.end(), [](const std::string& f) { return Exists(f); });
  }));
  EXPECT_EQ(Instances(), 3);

  // A file written in 1 KiB steps with pauses far longer than a scan.
  const std::string whole = PlaceObject(scratch_, "slow-source.dcm", "1.2.6.20", 64 * 1024);
  const std::string bytes = testsupport::ReadFile(whole);
  {
    std::ofstream slow(import_ + "slow.dcm", std::ios::binary);
    for (std::size_t at = 0; at < bytes.size(); at += 1024) {
      slow.write(bytes.data() + at,
                 static_cast<std::streamsize>(std::min<std::size_t>(1024, bytes.size() - at)));
      // Without the flush the data could sit in the stream's buffer, and the watcher wouldn't see
      // the file grow step by step.
      slow.flush();
      // Pauses at offsets 0, 16384, 32768 and so on. During 150 ms the size stays the same over
      // about seven scan intervals of 20 ms, so an unchanged size alone doesn't show that the
      // writer is done.
      if (at % (16 * 1024) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Exists(import_ + "slow.dcm"); }));
  EXPECT_EQ(Instances(), 4);
  // Exactly one row: the growing file was neither taken in part nor imported twice.
  EXPECT_EQ(Count("select count(*) from dicominstan where dcm080018 = '1.2.6.20'"), 1);

  // Many scans later the special entries are still there, named once each.
  PlaceObject(import_, "last.dcm", "1.2.6.30");
  // The import of one more file shows that the thread is still scanning past the special entries.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !Exists(import_ + "last.dcm"); }));
  importer.Terminate();
  importer.WaitFor();
  ::close(sock);
  for (const char* entry : {"pipe", "link.dcm", "sock"}) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(Exists(import_ + entry));
    // The count of one shows that an entry is reported on first sight and not again at each scan.
    EXPECT_EQ(db_.Log().Matching(import_ + entry + "\", which is no regular file").size(), 1u);
  }
  EXPECT_TRUE(Exists(inSub));
  EXPECT_TRUE(fs::is_empty(import_ + "FAILED"));
  // The test never makes TEMP, so its presence shows that the importer did.
  EXPECT_TRUE(fs::is_directory(import_ + "TEMP"));
}

}  // namespace
