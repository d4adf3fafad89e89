// Queries while the rows of answered objects wait for the committer: a query
// that names keys (a patient, a study, an object) waits only for pending
// rows that share one of them; a query naming none waits for all.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "archive/RetrieveFileList.h"
#include "archive/SaveDicomData.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "platform/Stream.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/StalledUnit.h"
#include "support/db/StoreFixtures.h"

namespace {

namespace fs = std::filesystem;
using dbitest::TStalledUnit;
using querytest::Put;
using querytest::PutEmpty;
using storetest::TObjectSpec;

constexpr const char* kRoot = "1.2.826.0.1.3680043.2.1125.77";

class KeyedReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateDicomRegistries(); }
  static void TearDownTestSuite() { DestroyDicomRegistries(); }

  KeyedReadTest() : storage_(dir_.Path() + "storage/"), input_(dir_.Path() + "in/") {
    fs::create_directories(storage_);
    fs::create_directories(input_);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(storage_);
    store->SetPathID("0001");
    store->PathList().push_back("0001=" + storage_);
    controler_.AddFileStore(std::move(store));
  }
  ~KeyedReadTest() override { (void)db_.DB().StopDeferredCommits(std::chrono::seconds(10)); }

  static TObjectSpec Object(const std::string& patient, const std::string& n) {
    TObjectSpec spec;
    spec.id = patient;
    spec.name = patient + "^TEST";
    spec.study = std::string(kRoot) + "." + n;
    spec.series = spec.study + ".1";
    spec.sop = spec.series + ".1";
    spec.file = n + ".dcm";
    spec.pixelBytes = 256;
    return spec;
  }

  TStoreOutcome Store(const TObjectSpec& spec, bool byNameAndBirthDate = false) {
    storetest::WriteObjects(input_, {spec});
    TStoreOptions options;
    options.findPatientByNameAndBirthDate = byNameAndBirthDate;
    TSaveDicomData save(db_.DB(), controler_, options);
    TFileStream stream(input_ + spec.file, TFileMode::OpenRead);
    return save.SaveDicomFileData(stream, "MODALITY").outcome;
  }

  testsupport::TTempDir dir_;
  std::string storage_;
  std::string input_;
  dbitest::TTestDatabase db_;
  TStorageControler controler_;
};

// A query, run on its own thread: the number of matches it answers.
using TQuery = std::function<int(TDBInterface&)>;

TQuery Find(TQRLevel level, std::function<void(TDicomDataset&)> build) {
  return [level, build](TDBInterface& db) {
    TDicomDataset built;
    build(built);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TDicomDBQuery finder;
    return finder.FindDicom(db, *keys, level, "ARCHIVE", {}, true, 1000)->GetCount();
  };
}

TQuery Retrieve(std::function<void(TDicomDataset&)> build) {
  return [build](TDBInterface& db) {
    TDicomDataset built;
    build(built);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    TRetrieveFileList files(db, *keys, qrlStudy, {}, true, 100);
    return static_cast<int>(files.Count());
  };
}

// A query naming the stored patient, its study or its object answers at
// once while the rows of another patient's object are stalled behind the
// answer; one naming the stalled patient, its study or object, or no key
// at all, waits for them and then finds the object.
TEST_F(KeyedReadTest, AQueryWaitsOnlyForPendingRowsItCouldMatch) {
  TDeferredCommitSettings settings;
  settings.gather = std::chrono::milliseconds(0);
  settings.readWait = std::chrono::milliseconds(60000);
  // One committer: the stalled unit holds back every unit after it.
  settings.committers = 1;
  db_.DB().StartDeferredCommits(settings);

  const TObjectSpec stored = Object("STORED", "1");
  ASSERT_EQ(Store(stored), TStoreOutcome::kStored);
  TObjectSpec known = Object("KNOWN", "3");
  known.birth = "19700101";
  ASSERT_EQ(Store(known), TStoreOutcome::kStored);
  // The known study carries an accession number; the objects do not.
  std::unique_ptr<TRepDataset> study = db_.DB().SelectFirstByField("study", "dcm20000d", known.study);
  ASSERT_NE(study, nullptr);
  study->FindItem("dcm080050")->SetAsString("ACC3");
  ASSERT_TRUE(db_.DB().UpdateDataset("study", *study));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return db_.DB().PendingUnits() == 0; }));

  // The committer stalls on a unit of a third patient; the object stored
  // next waits behind it, answered but not committed.
  std::promise<void> gate;
  TReadKeys gateKeys;
  gateKeys.Add(TReadKeys::TKind::PatientID, "GATE");
  std::unique_ptr<TDeferredUnit> stall =
      std::make_unique<TStalledUnit>(db_.DB(), gateKeys, gate.get_future().share());
  ASSERT_TRUE(db_.DB().DeferCommit(stall));
  const TObjectSpec stalled = Object("STALLED", "2");
  ASSERT_EQ(Store(stalled), TStoreOutcome::kStored);
  // A new study of the known patient, found by name and birth date, that
  // carries none of the identifiers the patient is asked for by.
  TObjectSpec alias = Object("ALIAS", "4");
  alias.name = known.name;
  alias.birth = known.birth;
  ASSERT_EQ(Store(alias, true), TStoreOutcome::kStored);
  // A new series of the known study, without its accession number.
  TObjectSpec added = known;
  added.series = known.study + ".2";
  added.sop = added.series + ".1";
  added.file = "5.dcm";
  ASSERT_EQ(Store(added), TStoreOutcome::kStored);
  ASSERT_EQ(db_.DB().PendingUnits(), 4u);

  struct Case {
    const char* name;
    TQuery query;
    bool waits;
    int matches;  // once answered
  };
  const std::vector<Case> cases = {
      {"studies of the stored patient",
       Find(qrlStudy,
            [](TDicomDataset& k) {
              Put(k, 0x00100020, "STORED");
              PutEmpty(k, 0x0020000D);
            }),
       false, 1},
      {"the stored object",
       Find(qrlObjectInstance,
            [&](TDicomDataset& k) {
              Put(k, 0x00080018, stored.sop);
              PutEmpty(k, 0x00100020);
            }),
       false, 1},
      {"the files of the stored study", Retrieve([&](TDicomDataset& k) { Put(k, 0x0020000D, stored.study); }),
       false, 1},
      {"a patient with a wildcard and the stored series",
       Find(qrlSeries,
            [&](TDicomDataset& k) {
              Put(k, 0x00100020, "ST*");
              Put(k, 0x0020000E, stored.series);
            }),
       false, 1},
      {"studies of the stalled patient",
       Find(qrlStudy,
            [](TDicomDataset& k) {
              Put(k, 0x00100020, "STALLED");
              PutEmpty(k, 0x0020000D);
            }),
       true, 1},
      {"the stalled object",
       Find(qrlObjectInstance,
            [&](TDicomDataset& k) {
              Put(k, 0x00080018, stalled.sop);
              PutEmpty(k, 0x00100020);
            }),
       true, 1},
      {"the files of the stalled study",
       Retrieve([&](TDicomDataset& k) { Put(k, 0x0020000D, stalled.study); }), true, 1},
      {"both studies",
       Find(qrlStudy, [&](TDicomDataset& k) { Put(k, 0x0020000D, stored.study + "\\" + stalled.study); }),
       true, 2},
      {"studies of the known patient",
       Find(qrlStudy,
            [](TDicomDataset& k) {
              Put(k, 0x00100020, "KNOWN");
              PutEmpty(k, 0x0020000D);
            }),
       true, 2},
      {"the files of the known study by its accession number",
       Retrieve([](TDicomDataset& k) { Put(k, 0x00080050, "ACC3"); }), true, 2},
      {"every study", Find(qrlStudy, [](TDicomDataset& k) { PutEmpty(k, 0x0020000D); }), true, 4},
      {"patients by a wildcard",
       Find(qrlPatient,
            [](TDicomDataset& k) {
              Put(k, 0x00100020, "ST*");
              PutEmpty(k, 0x00100010);
            }),
       true, 2},
  };
  std::vector<std::future<int>> answers;
  for (const Case& c : cases)
    answers.push_back(std::async(std::launch::async, [&c, this] { return c.query(db_.DB()); }));
  // Those that do not wait answer while the committer is stalled.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].waits) continue;
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready) << "it waited";
    EXPECT_EQ(answers[i].get(), cases[i].matches);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].waits) continue;
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "it answered without the pending object";
  }
  EXPECT_EQ(db_.DB().PendingUnits(), 4u);
  gate.set_value();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].waits) continue;
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answers[i].get(), cases[i].matches) << "it sees the object answered before it began";
  }
}

}  // namespace
