// A study retrieved by C-GET and by C-MOVE while the secondary-store mover
// moves it from the primary to the secondary storage path: both receivers
// are held (SIGSTOP) after their first object, so that the retrieves took
// their file lists before the move, and let go once the old folder is gone.
// Every object still arrives. Objects written with pydicom, stored with
// storescu, fetched with getscu and with movescu into a storescp.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TBackground;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
const std::string kStudy = "1.2.826.0.1.3680043.2.1125.94.1";
const std::string kSeries = kStudy + ".1";
constexpr int kObjects = 300;

std::string FirstValue(TDBInterface& db, const std::string& sql) {
  auto rows = db.OpenSQL(sql, {}, 1);
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

// The object files below a storage path, outside its DELETE folder; the
// mover may delete while the tree is walked.
int LiveObjects(const std::string& root) {
  int count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    std::error_code typeError;
    if (it->is_regular_file(typeError) && it->path().extension() == ".dcm" &&
        relative.string().rfind("DELETE", 0) != 0)
      ++count;
  }
  return count;
}

int FilesIn(const std::string& folder) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError)) ++count;
  }
  return count;
}

/// The server with a primary and a secondary storage path, the modality
/// MOD (which stores, queries and retrieves) and a storescp registered as
/// DEST.
class SecondaryStoreProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "server not built";
    primary_ = dir_.Path() + "storage/";
    secondary_ = dir_.Path() + "storage2/";
    received_ = dir_.Path() + "received/";
    got_ = dir_.Path() + "got/";
    for (const std::string& folder : {secondary_, received_, got_}) fs::create_directories(folder);
    receiver_ = testsupport::StartListeningPeer(
        destPort_,
        [&](int port) { return "storescp -od " + received_ + " -aet DEST " + std::to_string(port); },
        dir_.Path() + "storescp.log");
    ASSERT_TRUE(receiver_) << ReadFile(dir_.Path() + "storescp.log");
    auto db = NewDatabase();
    for (const auto& [id, path, type] :
         {std::tuple<std::string, std::string, std::string>{"0001", primary_, "prim"},
          {"0002", secondary_, "second"}}) {
      auto row = db->NewDataset("filestorpath");
      row->FindItem("name")->SetAsString(type);
      row->FindItem("path")->SetAsString(path);
      row->FindItem("pathid")->SetAsString(id);
      row->FindItem("storagetype")->SetAsString(type);
      ASSERT_TRUE(db->InsertDataset("filestorpath", *row));
    }
    ASSERT_TRUE(db->AddUser(servertest::ModalityNode("MOD"), {}, {}));
    auto right = db->NewDataset("relrolesrights");
    right->FindItem("roleid")->SetAsString(kModalityRole);
    right->FindItem("rightid")->SetAsString(
        FirstValue(*db, "select id from rights where name = 'pacs_fullread'"));
    ASSERT_TRUE(db->InsertDataset("relrolesrights", *right));
    TUserDetails destination = servertest::ModalityNode("DEST");
    destination.LoginName = "DEST";
    destination.IPPort = std::to_string(destPort_);
    ASSERT_TRUE(db->AddUser(destination, {}, {}));
    db->SetConnected(false);
  }

  void TearDown() override {
    receiver_.reset();
    servertest::TInstanceProcess::TearDown();
  }

  // server.cfg with the DICOM listener and `storage` as the attributes of
  // the Storage element.
  void Configure(const std::string& storage, const std::string& more = {}) {
    ListenOn({&dicomPort_}, [this, storage, more] {
      testsupport::WriteFile(
          dir_.Path() + "server.cfg",
          "<CONFIG DataDir=\"" + data_ + "\" LoggingType=\"file\"><Storage" + storage + "><File Path=\"" +
              primary_ + "\"/></Storage><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
              std::to_string(dicomPort_) + "\"/></Dicom>" + more + "</CONFIG>");
    });
  }

  std::string Address() const { return " 127.0.0.1 " + std::to_string(dicomPort_); }

  std::string primary_;
  std::string secondary_;
  std::string received_;
  std::string got_;
  int dicomPort_ = 0;
  int destPort_ = 0;
  std::unique_ptr<TBackground> receiver_;
};

TEST_F(SecondaryStoreProcess, RetrievesUnderWayDeliverEveryObjectOfAStudyMovedMeanwhile) {
  // The study is stored without the mover.
  Configure("");
  Start();
  std::vector<servicestest::TObject> objects;
  std::vector<std::string> files;
  for (int i = 1; i <= kObjects; ++i) {
    servicestest::TObject o;
    o.sop = kSeries + "." + std::to_string(i);
    o.study = kStudy;
    o.series = kSeries;
    o.instanceNumber = i;
    objects.push_back(o);
    files.push_back(dir_.Path() + "in/" + o.sop + ".dcm");
  }
  servicestest::WriteObjects(dir_.Path() + "in/", objects);
  const testsupport::TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
  ASSERT_EQ(store.status, 0) << store.output.substr(0, 2000);
  ASSERT_EQ(LiveObjects(primary_), kObjects);
  Stop();

  // Every series older than a second moves, at the first pass some
  // seconds after the start: the retrieves begin before it.
  Configure(" MoveToSecondary=\"0.00001\"", "<Tuning MoverPassInterval=\"10000\"/>");
  Start();
  auto get = std::make_unique<TBackground>("getscu -S -aet MOD -aec ARCHIVE -od " + got_ +
                                               " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy +
                                               Address(),
                                           dir_.Path() + "getscu.log");
  auto move = std::make_unique<TBackground>(
      "movescu -S -aet MOD -aec ARCHIVE -aem DEST "
      "-k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" +
          kStudy + Address(),
      dir_.Path() + "movescu.log");
  // Each receiver is held after its first object: the retrieve waits for
  // its answer with the rest of its file list taken.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesIn(got_) > 0; }, std::chrono::seconds(30)))
      << ReadFile(dir_.Path() + "getscu.log");
  get->Signal(SIGSTOP);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return FilesIn(received_) > 0; }, std::chrono::seconds(30)))
      << receiver_->Output();
  receiver_->Signal(SIGSTOP);
  ASSERT_EQ(LiveObjects(secondary_), 0) << "the mover ran before both retrieves were under way";
  ASSERT_LT(FilesIn(got_), kObjects);
  ASSERT_LT(FilesIn(received_), kObjects);

  // The move: every file copied, the row repointed, the old folder gone.
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return LiveObjects(primary_) == 0 && LiveObjects(secondary_) == kObjects; },
      std::chrono::seconds(60)))
      << Log();
  get->Signal(SIGCONT);
  receiver_->Signal(SIGCONT);
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return !get->Running() && !move->Running(); }, std::chrono::seconds(120)));
  EXPECT_EQ(FilesIn(got_), kObjects) << ReadFile(dir_.Path() + "getscu.log").substr(0, 3000);
  EXPECT_EQ(FilesIn(received_), kObjects) << ReadFile(dir_.Path() + "movescu.log").substr(0, 3000);
  const std::string log = Log();
  EXPECT_EQ(servertest::Count(log, "Failed to load data"), 0u);
}

}  // namespace
