// The server executable with its database on a Firebird server process
// (DB/Host set) instead of the embedded engine, driven by the DCMTK tools.
// The Firebird server is a private one the test starts and stops; a machine
// without the server package fails here, it does not pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Background.h"
#include "support/FirebirdServer.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kFullRead = "84ACED1685D9683A0E57DF474363DD15989B7BD7";  // pacs_fullread
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.60.1";

using servertest::Count;

class ArchiveOnFirebirdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      firebird_ = std::make_unique<testsupport::TFirebirdServer>();
      std::cout << "private Firebird server listening on 127.0.0.1:" << firebird_->Port() << std::endl;
      database_ = firebird_->CreateDatabase("archive.fdb");
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    std::cout << "created the empty UTF8 database " << database_ << " on 127.0.0.1:" << firebird_->Port()
              << std::endl;
    RecordProperty("firebird_port", firebird_->Port());
    RecordProperty("firebird_database", database_);

    exe_ = dir_.Path() + "viderivoza";
    servertest::PlaceExecutable(exe_);
    for (const char* folder : {"data", "storage", "in", "tmp", "moved"})
      std::filesystem::create_directories(dir_.Path() + folder);
  }

  // The configuration of an archive in `folder` (its data folder below it)
  // listening on `port`, on the test's database and storage folder. It
  // holds the server's password: readable by its owner only.
  void WriteConfig(const std::string& folder, int port) {
    const std::string config = folder + "server.cfg";
    WriteFile(config, "<CONFIG DataDir=\"" + folder +
                          "data/\" LoggingType=\"file\">"
                          "<DB Host=\"" +
                          firebird_->Host() + "\" Database=\"" + database_ + "\" User=\"" +
                          firebird_->User() + "\" Password=\"" + firebird_->Password() +
                          // Nothing listens there yet: the port only keeps
                          // the default's away.
                          "\"><Replication Bind=\"127.0.0.1\" Port=\"" +
                          std::to_string(testsupport::FreePort()) +
                          "\"/></DB>"
                          "<Storage><File Path=\"" +
                          Storage() +
                          "/\"/></Storage>"
                          "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                          std::to_string(port) + "\"/></Dicom></CONFIG>");
    std::filesystem::permissions(config,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  void TearDown() override {
    Stop();
    firebird_.reset();  // stops the Firebird server, also after a failure
  }

  // Writes the configuration with the DICOM port and starts; on a new port
  // when another program took it.
  void Start() {
    // The first start builds the schema through the network.
    ASSERT_TRUE(StartArchive(dir_.Path(), port_, server_, std::chrono::seconds(120)));
    ++starts_;
  }

  // The archive of the configuration in `folder` as `process`, listening on
  // `port` (picked when 0).
  ::testing::AssertionResult StartArchive(const std::string& folder, int& port,
                                          std::unique_ptr<TChildProcess>& process,
                                          std::chrono::milliseconds limit) {
    return servertest::StartServerListening(
        folder, {&port},
        [&]() -> TChildProcess& {
          if (process) {
            process->Terminate(SIGTERM);
            (void)process->Wait();
          }
          WriteConfig(folder, port);
          process = testsupport::StartProgram({folder + "viderivoza", "-r", folder + "server.cfg"},
                                              folder + "out.txt", "", {"TMPDIR=" + dir_.Path() + "tmp"});
          return *process;
        },
        limit);
  }

  void Stop() {
    if (!server_) return;
    server_->Terminate(SIGTERM);
    (void)server_->Wait();
    server_.reset();
  }

  void Kill() {
    server_->Terminate(SIGKILL);
    (void)server_->Wait();
    server_.reset();
  }

  std::string Log() { return servertest::ServerLog(dir_.Path()); }

  // SQL through the Firebird server, the archive running or not.
  TRun Sql(const std::string& statements) { return firebird_->Isql(database_, statements); }

  // Registers a node from 127.0.0.1 in the running archive's database: a
  // server lets another client write while the archive is attached.
  void AddNode(const std::string& id, const std::string& aeTitle, const std::string& port = "") {
    const TRun run =
        Sql("insert into users (id, aetitle, ipaddress, ipport, dicomauthtype, usertype, roleid, status) "
            "values ('" +
            id + "', '" + aeTitle + "', '127.0.0.1', " + (port.empty() ? "null" : "'" + port + "'") +
            ", 0, 'DICOMModality', '" + kModalityRole + "', 1);\ncommit;");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  std::string Storage() const { return dir_.Path() + "storage"; }

  testsupport::TTempDir dir_;
  std::unique_ptr<testsupport::TFirebirdServer> firebird_;
  std::string database_;
  std::string exe_;
  int port_ = 0;
  std::unique_ptr<TChildProcess> server_;
  std::size_t starts_ = 0;
};

TEST_F(ArchiveOnFirebirdServer, EchoStoreFindAndMoveThroughTheServer) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_NE(Log().find("Used database: " + firebird_->Host() + ":" + database_ + "."), std::string::npos)
      << Log();
  const TRun version = Sql("select 'V=' || dbversion from sys_db_version;");
  ASSERT_FALSE(servertest::Tagged(version.output, "V").empty()) << version.output;

  AddNode("0000000000000000000000000000000000000001", "MOD");
  // The destination listens before its row names its port.
  int destinationPort = 0;
  auto destination = testsupport::StartListeningPeer(
      destinationPort,
      [&](int port) { return "storescp -aet DEST -od " + dir_.Path() + "moved " + std::to_string(port); },
      dir_.Path() + "storescp.txt");
  ASSERT_TRUE(destination) << ReadFile(dir_.Path() + "storescp.txt");
  AddNode("0000000000000000000000000000000000000002", "DEST", std::to_string(destinationPort));
  const TRun right =
      Sql("insert into relrolesrights (id, roleid, rightid) values "
          "('0000000000000000000000000000000000000003', '" +
          std::string(kModalityRole) + "', '" + kFullRead + "');\ncommit;");
  ASSERT_EQ(right.status, 0) << right.output;

  const std::string address = " 127.0.0.1 " + std::to_string(port_);
  const TRun echo = Shell("echoscu -aet MOD -aec ARCHIVE" + address);
  EXPECT_EQ(echo.status, 0) << echo.output;

  // Two series of one study, each over an association of its own, at once.
  const std::vector<std::string> series = {"1.2.826.0.1.3680043.2.1125.60.2",
                                           "1.2.826.0.1.3680043.2.1125.60.3"};
  std::vector<std::vector<std::string>> files(2);
  for (int s = 0; s < 2; ++s)
    for (int i = 0; i < 6; ++i)
      files[s].push_back(servertest::WriteCTObject(
          dir_.Path() + "in/", std::to_string(s + 3) + "0" + std::to_string(i + 1), series[s], kStudy));
  std::vector<TRun> runs(2);
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back(
        [&, s] { runs[s] = servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", files[s]); });
  for (auto& t : senders) t.join();
  for (const TRun& run : runs) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Count(run.output, "Received Store Response (Success)"), 6u) << run.output;
  }

  // Study level: the one study with its twelve objects.
  const TRun studies = Shell(
      "findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID "
      "-k NumberOfStudyRelatedInstances -k PatientID=E2E" +
      address);
  EXPECT_EQ(studies.status, 0) << studies.output;
  EXPECT_EQ(Count(studies.output, "(Pending)"), 1u) << studies.output;
  EXPECT_NE(studies.output.find(kStudy), std::string::npos) << studies.output;
  EXPECT_NE(studies.output.find("(0020,1208) IS [12]"), std::string::npos) << studies.output;
  // Image level: the objects of one series.
  const TRun images =
      Shell("findscu -v -S -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=" +
            std::string(kStudy) + " -k SeriesInstanceUID=" + series[1] + " -k SOPInstanceUID" + address);
  EXPECT_EQ(images.status, 0) << images.output;
  EXPECT_EQ(Count(images.output, "(Pending)"), 6u) << images.output;
  EXPECT_NE(images.output.find(servertest::ObjectUID("406")), std::string::npos) << images.output;

  // The study moved to a storescp registered as DEST.
  const TRun move = Shell(
      "movescu -v -S -aet MOD -aec ARCHIVE -aem DEST -k QueryRetrieveLevel=STUDY "
      "-k StudyInstanceUID=" +
      std::string(kStudy) + address);
  EXPECT_EQ(move.status, 0) << move.output;
  EXPECT_NE(move.output.find("Received Final Move Response (Success)"), std::string::npos) << move.output;
  std::size_t moved = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path() + "moved")) ++moved;
  EXPECT_EQ(moved, 12u);

  Stop();
  const TRun rows = Sql("select 'F=' || filename from dicominstan;");
  const std::vector<std::string> names = servertest::Tagged(rows.output, "F");
  EXPECT_EQ(names.size(), 12u) << rows.output;
  const std::vector<std::string> stored = servertest::StoredFiles(Storage());
  for (const std::string& name : names)
    EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
}

TEST_F(ArchiveOnFirebirdServer, ObjectsReportedStoredSurviveAKillDuringFourAssociations) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddNode("0000000000000000000000000000000000000001", "MOD");
  // Four series of 40 objects, written in one pydicom process, each file named
  // by its SOP instance UID.
  std::vector<servicestest::TObject> objects;
  std::vector<std::vector<std::string>> files(4);
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 40; ++i) {
      servicestest::TObject& object = objects.emplace_back();
      object.sop = servertest::ObjectUID(std::to_string(s + 1) + "00" + std::to_string(i + 1));
      object.series = "1.2.826.0.1.3680043.2.1125.61." + std::to_string(s + 1);
      files[s].push_back(dir_.Path() + "in/" + object.sop + ".dcm");
    }
  }
  servicestest::WriteObjects(dir_.Path() + "in", objects);
  std::vector<TRun> runs(4);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back(
        [&, s] { runs[s] = servertest::StoreSCU(port_, "-aet MOD -aec ARCHIVE", files[s]); });
  testsupport::WaitUntil([&] { return servertest::StoredFiles(Storage()).size() >= 20; });
  Kill();
  for (auto& t : senders) t.join();

  const std::vector<std::string> reported = servertest::ReportedStored(runs);
  ASSERT_FALSE(reported.empty());
  EXPECT_LT(reported.size(), 160u);  // the kill came in the middle of the run

  // The archive comes up again on the same database after the kill; the
  // Firebird server has rolled back what the killed process left open.
  ASSERT_NO_FATAL_FAILURE(Start());
  Stop();
  const TRun rows = Sql("select 'U=' || dcm080018, 'F=' || filename from dicominstan;");
  ASSERT_EQ(rows.status, 0) << rows.output;
  const std::vector<std::string> uids = servertest::Tagged(rows.output, "U");
  const std::vector<std::string> names = servertest::Tagged(rows.output, "F");
  const std::vector<std::string> stored = servertest::StoredFiles(Storage());
  for (const std::string& uid : reported) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(std::count(uids.begin(), uids.end(), uid), 1);
    EXPECT_NE(std::find(stored.begin(), stored.end(), uid + ".dcm"), stored.end());
  }
  // Every row has its file.
  EXPECT_GE(names.size(), reported.size());
  for (const std::string& name : names)
    EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
}

// Two archive processes on one database, each storing objects of the same
// new patient, study and series at the same moment: the holds that keep
// threads of one process from creating a row twice reach the other process
// through the database, so each row exists once.
TEST_F(ArchiveOnFirebirdServer, TwoArchivesStoringOneNewPatientAtOnceCreateItsRowsOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  AddNode("0000000000000000000000000000000000000001", "MOD");

  // The second archive: its own folder, log and port; the same database
  // and storage folder.
  const std::string second = dir_.Path() + "second/";
  std::filesystem::create_directories(second + "data");
  servertest::PlaceExecutable(second + "viderivoza");
  int secondPort = 0;
  std::unique_ptr<TChildProcess> other;
  ASSERT_TRUE(StartArchive(second, secondPort, other, std::chrono::seconds(120)));

  constexpr int kRounds = 6;
  constexpr int kPerSender = 3;
  const std::vector<int> ports = {port_, secondPort};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string study = "1.2.826.0.1.3680043.2.1125.62." + std::to_string(round);
    std::vector<std::vector<std::string>> files(ports.size());
    for (std::size_t s = 0; s < ports.size(); ++s)
      for (int i = 0; i < kPerSender; ++i)
        files[s].push_back(servertest::WriteCTObject(
            dir_.Path() + "in/", "8" + std::to_string(round) + std::to_string(s) + std::to_string(i),
            study + ".1", study, "TWICE" + std::to_string(round)));
    std::vector<TRun> runs(ports.size());
    std::vector<std::thread> senders;
    for (std::size_t s = 0; s < ports.size(); ++s)
      senders.emplace_back(
          [&, s] { runs[s] = servertest::StoreSCU(ports[s], "-aet MOD -aec ARCHIVE", files[s]); });
    for (auto& t : senders) t.join();
    for (const TRun& run : runs) {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(Count(run.output, "Received Store Response (Success)"), std::size_t{kPerSender})
          << run.output;
    }
  }
  other->Terminate(SIGTERM);
  (void)other->Wait();
  Stop();

  const TRun rows =
      Sql("select 'P=' || count(*) from patients;\n"
          "select 'M=' || count(*) from patientidmap;\n"
          "select 'S=' || count(*) from study;\n"
          "select 'E=' || count(*) from dicomseries;\n"
          "select 'I=' || count(*) from dicominstan;\n"
          "select 'C=' || min(dcm201209) || '/' || max(dcm201209) from dicomseries;");
  ASSERT_EQ(rows.status, 0) << rows.output;
  const auto value = [&](const std::string& tag) {
    const std::vector<std::string> values = servertest::Tagged(rows.output, tag);
    return values.empty() ? std::string("none") : values[0];
  };
  EXPECT_EQ(value("P"), std::to_string(kRounds)) << "patients";
  EXPECT_EQ(value("M"), std::to_string(kRounds)) << "patient-ID map rows";
  EXPECT_EQ(value("S"), std::to_string(kRounds)) << "studies";
  EXPECT_EQ(value("E"), std::to_string(kRounds)) << "series";
  EXPECT_EQ(value("I"), std::to_string(kRounds * 2 * kPerSender)) << "instances";
  // The series counts kept by the triggers saw every instance of both.
  EXPECT_EQ(value("C"), std::to_string(2 * kPerSender) + "/" + std::to_string(2 * kPerSender));
  EXPECT_EQ(servertest::StoredFiles(Storage()).size(), std::size_t{kRounds * 2 * kPerSender});
}

}  // namespace
