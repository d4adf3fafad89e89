// The DICOM send job in process: a real database and file store, storescp
// and a dcmjs-dimse receiver as peers, the clock injected where the job
// waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FollowJob.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "host/Config.h"
#include "host/MaintenanceThread.h"
#include "platform/SqlDateTime.h"
#include "support/Background.h"
#include "support/FirebirdDatabase.h"
#include "support/ManualClock.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/jobs/WebSendJobs.h"

namespace {

namespace fs = std::filesystem;
using servicestest::TObject;

// The series UIDs extend their study's UID by one component and Sop() extends a series UID by the
// instance number, so a UID read in a log or a file path shows at once which object of the archive
// it belongs to.
constexpr const char* kStudy1 = "1.2.826.0.1.3680043.9.7.1";
constexpr const char* kStudy2 = "1.2.826.0.1.3680043.9.7.2";
constexpr const char* kSeriesA = "1.2.826.0.1.3680043.9.7.1.1";
constexpr const char* kSeriesB = "1.2.826.0.1.3680043.9.7.1.2";
constexpr const char* kSeriesC = "1.2.826.0.1.3680043.9.7.2.1";

// Sop(kSeriesA, 3) gives "1.2.826.0.1.3680043.9.7.1.1.3". The constructor stores under these UIDs
// and the tests predict logs, file names and resolved lists from them, so both sides have to keep
// using this function.
std::string Sop(const std::string& series, int n) { return series + "." + std::to_string(n); }

int FileCount(const std::string& folder) {
  // directory_iterator throws on a missing folder, so that case is answered as 0 first. Subfolders
  // are neither counted nor entered.
  if (!fs::exists(folder)) return 0;
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

/// One stored archive for the suite's tests: patient DOE (study 1: series
/// A with instances 3, 1, 2 by instance number and series B with 2) and
/// patient ROE (study 2: series C with 1).
class SendJobTest : public ::testing::Test {
 protected:
  // googletest calls this once, before the first fixture of the suite is constructed. The order
  // matters: the constructor below already uses GlobalAccessLog(), and several tests register jobs
  // with the process-wide maintenance manager.
  static void SetUpTestSuite() {
    CreateMaintenanceThreadManager();
    CreateGlobalAccessLog();
  }

  // Gives every test six freshly stored instances in an archive of its own, then points the
  // process-wide access log at that archive's database, which is where AccessRows() looks for the
  // rows a job writes.
  SendJobTest() {
    std::vector<TObject> objects;
    // `n` goes into the SOP instance UID and `number` into the instance number by which the job
    // sorts. The calls below pass equal values, so a1, a2, a3 in the tests is also the order of
    // sending.
    auto add = [&](const char* study, const char* series, int n, int number, const char* pid,
                   const char* name) {
      TObject o;
      o.sop = Sop(series, n);
      o.study = study;
      o.series = series;
      o.patientId = pid;
      o.patientName = name;
      o.instanceNumber = number;
      objects.push_back(o);
    };
    // Stored out of order: the job sends by instance number.
    add(kStudy1, kSeriesA, 3, 3, "PID1", "DOE^JOHN");
    add(kStudy1, kSeriesA, 1, 1, "PID1", "DOE^JOHN");
    add(kStudy1, kSeriesA, 2, 2, "PID1", "DOE^JOHN");
    add(kStudy1, kSeriesB, 1, 1, "PID1", "DOE^JOHN");
    add(kStudy1, kSeriesB, 2, 2, "PID1", "DOE^JOHN");
    add(kStudy2, kSeriesC, 1, 1, "PID2", "ROE^RICHARD");
    archive_.Store(objects);
    GlobalAccessLog().SetDBInterface(&archive_.DB());
  }

  // The body of a destructor runs before the members are destroyed, so the log lets go of the
  // database while archive_ still exists. Without this the process-wide log would keep a pointer
  // to a destroyed database after the test.
  ~SendJobTest() override { GlobalAccessLog().SetDBInterface(nullptr); }

  // Looks up the archive's own key of the patient row by the DICOM patient ID, for example "PID1".
  // Send list entries of type slitPatID take this key and not the DICOM ID.
  std::string ServerPatID(const char* pid) {
    return archive_.Database().QueryValue(std::string("select id from patients where dcm100020 = '") + pid +
                                          "'");
  }

  // A node row; answers its ID.
  std::string AddNode(const std::string& login, int port, int authType = 0, bool tls = false,
                      const std::string& userType = "DICOMModality") {
    // The helper takes the user type before the port, while this wrapper puts it last so that most
    // callers can leave it at its default.
    return dbitest::AddNode(archive_.DB(), login, userType, port, authType, tls);
  }

  // A storescp receiver writing into its own folder.
  // The receivers listen before a row names their port: `port` (picked
  // when 0) holds the one listened on.
  std::string StartStoreSCP(const std::string& name, int& port, const std::string& options = {}) {
    // `name` serves as folder, AE title and log file name at once, so two receivers in one test
    // need different names. The folder is created before the start because storescp writes into it
    // through -od.
    const std::string folder = archive_.Folder() + name + "/";
    fs::create_directories(folder);
    StartPeer(
        port,
        [&](int p) {
          // The debug output of -d ends up in the peer's log, where tests count the associations
          // and look for the user identity lines. Extra options such as the TLS ones must stand
          // before the port.
          return "storescp -d " + options + " -od " + folder + " -aet " + name + " " + std::to_string(p);
        },
        archive_.Folder() + name + ".log");
    return folder;
  }

  // Starts a receiver that gets the status to answer with and a delay in milliseconds on its
  // command line. The log is numbered by the peers already started, so several of them do not
  // share a file. The returned reference stays good when peers_ grows, since the vector holds
  // pointers and not the objects.
  testsupport::TBackground& StartStatusSCP(int& port, const std::string& status, int delayMs = 0) {
    StartPeer(
        port,
        [&](int p) {
          return "node " + testsupport::NodePeersDir() + "store-status-scp.js " + std::to_string(p) + " " +
                 status + " " + std::to_string(delayMs);
        },
        archive_.Folder() + "status-" + std::to_string(peers_.size()) + ".log");
    EXPECT_TRUE(peers_.back()->WaitForOutput("LISTENING"));
    return *peers_.back();
  }

  // The command is a function of the port because the number may be settled only while the peer is
  // being started; `port` then carries it back to the caller, who writes it into the node row.
  void StartPeer(int& port, const std::function<std::string(int port)>& command, const std::string& output) {
    auto peer = testsupport::StartListeningPeer(port, command, output);
    // Fails the test (gtest reports the exception) before a caller reads it.
    if (!peer) throw std::runtime_error("the receiver does not listen: " + testsupport::ReadFile(output));
    // A peer gets here only when it listens, so after a start peers_.back() is the receiver just
    // started. The helpers and tests rely on that.
    peers_.push_back(std::move(peer));
  }

  // A REST-started job: filled, not waiting, not yet started.
  std::shared_ptr<TSendDicomThread> NewJob(const std::string& receiver,
                                           const std::vector<std::string>& series,
                                           const std::vector<std::string>& instances = {},
                                           const std::vector<std::string>& rules = {}, bool fullRead = true) {
    // Numbering by ++jobs_ keeps the names apart when one test runs several jobs, as the table of
    // EndsOfAJob does. Instances are added before series, which fixes their order in the send
    // list.
    auto job = std::make_shared<TSendDicomThread>("job-" + std::to_string(++jobs_));
    job->SetDatabase(&archive_.DB());
    job->SetStorageController(&archive_.Storage());
    job->SetCallingAETitle("ARCHIVE");
    job->SetUserID("0000000000000000000000000000000000000077");
    job->SetFullReadRight(fullRead);
    job->SetPacsAccessRules(rules);
    job->SetReceiverID(receiver);
    for (const auto& uid : instances) job->AddSendItem(slitInstnceUID, uid);
    for (const auto& uid : series) job->AddSendItem(slitSeriesUID, uid);
    // Comes last on purpose: a job that waits for data is released by this flag, so receiver,
    // rights and send list have to be complete before it is cleared.
    job->SetWaitForData(false);
    return job;
  }

  // Starts the job and follows it to its final text; the hold is cut short.
  // `seen` receives every distinct progress figure observed on the way.
  std::string Run(const std::shared_ptr<TSendDicomThread>& job, std::vector<int>* seen = nullptr) {
    // The text is taken before Cancel(), so the cancellation cannot change what the test compares.
    // WaitFor() then makes sure the job's thread is done before the caller goes on, and before the
    // fixture takes the database away.
    const std::string message = pacstest::FollowJob(*job, seen);
    job->Cancel();
    job->WaitFor();
    return message;
  }

  // Counts the rows of web send jobs alone. The tests pass the receiver's node ID here, not the
  // user given to SetUserID(): that is the ID the rows are found under.
  int AccessRows(const std::string& userId) {
    return archive_.Count("select count(*) from accesslist where userid = '" + userId +
                          "' and module = 'dicom' and submodule = 'websend' and accesstype = 3");
  }

  // Members are destroyed in reverse order, so the receivers in peers_ go before the archive whose
  // folder holds their files and logs.
  servicestest::TStoredArchive archive_;
  std::vector<std::unique_ptr<testsupport::TBackground>> peers_;
  int jobs_ = 0;
};

// ---------------------------------------------------------------------------
// The send list

TEST_F(SendJobTest, SendListEntriesAreKeptOnceAndMoveTheStartTime) {
  auto job = std::make_shared<TSendDicomThread>("list");
  double now = 45000.0;
  // The clock counts in days, so 45000.5 is twelve hours after 45000.0. The job is never started
  // here, which is why a plain double captured by reference is enough; a running job needs an
  // atomic, as in the page job test below.
  job->SetClock([&] { return now; });
  EXPECT_DOUBLE_EQ(job->StartTime(), 45000.0);
  now = 45000.5;
  EXPECT_EQ(job->AddSendItem(slitStudyUID, kStudy1), 0);
  EXPECT_DOUBLE_EQ(job->StartTime(), 45000.5);
  now = 45001.0;
  // A new entry answers its index and a repeated one answers -1. The start time stays at 45000.5
  // although the clock already shows 45001.0, so adding the same entry again does not prolong the
  // wait for data.
  EXPECT_EQ(job->AddSendItem(slitStudyUID, kStudy1), -1);
  EXPECT_DOUBLE_EQ(job->StartTime(), 45000.5) << "a repeated entry is no new entry";
  EXPECT_EQ(job->AddSendItem(slitSeriesUID, kSeriesA), 1);
  EXPECT_EQ(job->IndexOfSendItem(slitSeriesUID, kSeriesA), 1);
  // Type and UID must both match: the series UID is in the list, but not as a patient entry.
  EXPECT_EQ(job->IndexOfSendItem(slitPatID, kSeriesA), -1);
  EXPECT_EQ(job->SendItemCount(), 2);
  EXPECT_EQ(job->GetSendItem(0), std::string("StudyUID=") + kStudy1);
  EXPECT_EQ(job->GetSendItem(1), std::string("SeriesUID=") + kSeriesA);
  // An index past the end answers an empty text instead of failing.
  EXPECT_EQ(job->GetSendItem(2), "");
  // Items are a plain list: a UID added twice stays twice.
  job->AddItem("1.2.3");
  EXPECT_EQ(job->AddItem("1.2.3"), 1);
  EXPECT_EQ(job->Items().size(), 2u);

  TSendListItemType type{};
  // Goes both ways for the four types, from type to name and from name back to type, so a name
  // changed on one side alone is noticed.
  for (auto [name, expected] : {std::pair{"PatID", slitPatID},
                                {"StudyUID", slitStudyUID},
                                {"SeriesUID", slitSeriesUID},
                                {"InstanceUID", slitInstnceUID}}) {
    EXPECT_EQ(SendListItemTypeName(expected), name);
    EXPECT_TRUE(SendListItemTypeFromName(name, type) && type == expected) << name;
  }
  // Names are matched with their exact case.
  EXPECT_FALSE(SendListItemTypeFromName("instanceuid", type));
}

TEST_F(SendJobTest, ResolveSendListByLevelUnderTheAccessRules) {
  const std::string doe = ServerPatID("PID1");
  const std::string a1 = Sop(kSeriesA, 1), a2 = Sop(kSeriesA, 2), a3 = Sop(kSeriesA, 3);
  const std::string b1 = Sop(kSeriesB, 1), b2 = Sop(kSeriesB, 2), c1 = Sop(kSeriesC, 1);
  // A rule is an SQL condition on the patient row under the alias p. This one admits ROE, and with
  // it series C, and hides everything of DOE.
  const std::vector<std::string> onlyRoe = {"p.dcm100010 like 'ROE%'"};
  struct TEntry {
    TSendListItemType type;
    std::string uid;
  };
  // Study 1 resolves to a1, b1, a2, b2, a3: the instance number sorts first, across both series,
  // and A precedes B on equal numbers. Entries are resolved one after the other without removing
  // repeats, so the study plus series B gives five and then two more instances.
  struct {
    const char* name;
    std::vector<TEntry> entries;
    std::vector<std::string> rules;
    bool fullRead;
    std::vector<std::string> expected;
  } cases[] = {
      {"series by instance number", {{slitSeriesUID, kSeriesA}}, {}, true, {a1, a2, a3}},
      {"study", {{slitStudyUID, kStudy1}}, {}, true, {a1, b1, a2, b2, a3}},
      {"patient", {{slitPatID, doe}}, {}, true, {a1, b1, a2, b2, a3}},
      {"instance", {{slitInstnceUID, c1}}, {}, true, {c1}},
      {"study and one of its series: twice",
       {{slitStudyUID, kStudy1}, {slitSeriesUID, kSeriesB}},
       {},
       true,
       {a1, b1, a2, b2, a3, b1, b2}},
      {"unknown series and instance",
       {{slitSeriesUID, "1.2.3.4"}, {slitInstnceUID, "1.2.3.5"}},
       {},
       true,
       {}},
      {"empty UID matches nothing", {{slitSeriesUID, ""}}, {}, true, {}},
      {"series hidden by the rules", {{slitSeriesUID, kSeriesA}}, onlyRoe, false, {}},
      {"series the rules admit", {{slitSeriesUID, kSeriesC}}, onlyRoe, false, {c1}},
      {"instance hidden by the rules", {{slitInstnceUID, a1}, {slitInstnceUID, c1}}, onlyRoe, false, {c1}},
      {"full read overrides the rules", {{slitInstnceUID, a1}}, onlyRoe, true, {a1}},
      {"neither full read nor a rule reads nothing", {{slitSeriesUID, kSeriesC}}, {}, false, {}},
      {"a bound UID, not SQL", {{slitSeriesUID, "x' or '1'='1"}}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = std::make_shared<TSendDicomThread>("resolve");
    job->SetDatabase(&archive_.DB());
    job->SetPacsAccessRules(c.rules);
    job->SetFullReadRight(c.fullRead);
    for (const auto& e : c.entries) job->AddSendItem(e.type, e.uid);
    // Resolving needs neither a receiver nor a running thread, so it is called directly. The
    // comparison covers order and repeats, not just which instances were found.
    job->ResolveSendList();
    EXPECT_EQ(job->Items(), c.expected);
  }
}

TEST_F(SendJobTest, LookupsOfOneInstance) {
  auto job = std::make_shared<TSendDicomThread>("lookup");
  job->SetDatabase(&archive_.DB());
  std::string url, series, patient;
  EXPECT_TRUE(job->GetInstanceLocation(Sop(kSeriesC, 1), url, series, patient));
  EXPECT_EQ(series, kSeriesC);
  EXPECT_EQ(patient, ServerPatID("PID2"));
  EXPECT_NE(url.find(Sop(kSeriesC, 1)), std::string::npos) << url;
  // The three outputs still hold the values of the lookup before. A failed lookup has to clear
  // them, and the joined text below is empty only if all three are.
  EXPECT_FALSE(job->GetInstanceLocation("1.2.3", url, series, patient));
  EXPECT_EQ(url + series + patient, "");
}

// ---------------------------------------------------------------------------
// Execute

TEST_F(SendJobTest, SendsASeriesInInstanceOrderOverOneAssociation) {
  int port = 0;
  const std::string rx = StartStoreSCP("RX", port);
  const std::string node = AddNode("RX", port);
  std::vector<int> seen;
  EXPECT_EQ(Run(NewJob(node, {kSeriesA}), &seen), "Success: All instances sent.");
  EXPECT_EQ(FileCount(rx), 3);
  // Every figure observed belongs to the sequence 0 (not yet running), 1,
  // 0, 33, 66, 99, 100 and comes in its order.
  const std::vector<int> order = {0, 1, 0, 33, 66, 99, 100};
  // `at` moves forward only and stays on a match. Polling may skip figures: 0, 33, 100 takes it
  // from 0 to 3 to 6. A figure outside the sequence, or one that comes too late such as 1 after
  // 33, runs it to 7, the end, and fails.
  std::size_t at = 0;
  for (int figure : seen) {
    while (at < order.size() && order[at] != figure) ++at;
    EXPECT_LT(at, order.size()) << "unexpected progress " << figure;
  }
  const std::string log = peers_.back()->Output();
  // Counts the acknowledgements in the receiver's log. Three instances must share one association,
  // so a job that reconnects for each instance would give 3 here.
  std::size_t associations = 0;
  for (std::size_t p = log.find("I: Association Acknowledged"); p != std::string::npos;
       p = log.find("I: Association Acknowledged", p + 1))
    ++associations;
  EXPECT_EQ(associations, 1u) << log;
  EXPECT_EQ(AccessRows(node), 1) << "one row per series and receiver";
}

TEST_F(SendJobTest, EndsOfAJob) {
  int port = 0;
  StartStoreSCP("ENDS", port);
  const std::string good = AddNode("ENDS", port);
  // This node points at the port of the listening receiver, so the failure can only come from its
  // authentication type and not from the connection.
  const std::string kerberos = AddNode("KERB", port, 3);
  const testsupport::THeldPort held;  // nobody listens there
  const int closed = held.Port();
  const std::string deaf = AddNode("DEAF", closed);
  const std::string badPort = AddNode("BADPORT", 0);
  // The expected texts contain the IDs the database gave to the nodes, which is why the table
  // stands after the AddNode calls. With an empty receiver ID the message ends right after its
  // colon and blank.
  struct {
    const char* name;
    std::string receiver;
    std::vector<std::string> series;
    std::vector<std::string> instances;
    std::string expected;
  } cases[] = {
      {"nothing to send", good, {}, {}, "No instances to send!."},
      {"no receiver", "", {kSeriesA}, {}, "Failed to load receiver. User id was: "},
      {"unknown receiver", "NOSUCHNODE", {kSeriesA}, {}, "Failed to load receiver. User id was: NOSUCHNODE"},
      {"authentication type 3",
       kerberos,
       {kSeriesA},
       {},
       "Unknown user authentification type. Receiver: Loginname: KERB, AETitle: KERB, IP Address: 127.0.0.1, "
       "ID: " +
           kerberos + "."},
      {"nobody listens",
       deaf,
       {kSeriesA},
       {},
       "Unable to connect or send data. Receiver: \"Loginname: DEAF, AETitle: DEAF, IP Address: 127.0.0.1, "
       "ID: " +
           deaf + ".\". Status message: Failure - Unable to process."},
      {"bad port",
       badPort,
       {kSeriesA},
       {},
       "Unable to connect or send data. Receiver: \"Loginname: BADPORT, AETitle: BADPORT, IP Address: "
       "127.0.0.1, ID: " +
           badPort + ".\". Status message: Failure - Unable to process."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Run(NewJob(c.receiver, c.series, c.instances)), c.expected);
  }
}

TEST_F(SendJobTest, AMissingFileNeverEndsInSuccess) {
  int port = 0;
  const std::string rx = StartStoreSCP("MISS", port);
  const std::string node = AddNode("MISS", port);
  const std::string url = archive_.Database().QueryValue(
      "select se.urlpath||i.filename from dicomseries se join dicominstan i on i.dcm20000e = se.dcm20000e "
      "where i.dcm080018 = '" +
      Sop(kSeriesA, 3) + "'");
  // The last instance by number is gone from the store.
  std::error_code error;
  // Stored files carry the SOP instance UID in their names, so a search by name finds the file
  // wherever the store has put it. The overload with an error code keeps a failed removal from
  // throwing in the middle of the walk.
  for (const auto& entry : fs::recursive_directory_iterator(archive_.Primary())) {
    if (entry.path().filename().string().find(Sop(kSeriesA, 3)) != std::string::npos)
      fs::remove(entry.path(), error);
  }
  const std::string message = Run(NewJob(node, {kSeriesA}));
  // rfind with position 0 tests for a prefix, as the URL that follows depends on the store.
  EXPECT_EQ(message.rfind("Failed to load data. URL: ", 0), 0u) << message;
  // Instances 1 and 2 are sent before the job reaches the missing third one, so they have arrived
  // although the job fails.
  EXPECT_EQ(FileCount(rx), 2);
}

// A send list a closed database refuses to resolve ends the job with the
// error, kept registered until a page has shown it: leaving at once would
// read as a job that is gone.
TEST_F(SendJobTest, ASendListTheDatabaseRefusesKeepsItsErrorUntilShown) {
  // The job gets a second database that is opened and then disconnected. The archive's own
  // database has to keep working, because AddNode and the access log use it. `broken` is declared
  // before the job and the registry and so outlives both.
  const testsupport::TFirebirdDatabase empty;
  std::unique_ptr<TDBInterface> broken = dbitest::OpenDatabase(empty.Path(), nullptr);
  broken->SetConnected(false);
  auto job = NewJob(AddNode("REFUSED", 104), {kSeriesA});
  job->SetDatabase(broken.get());
  TMaintenanceThreadManager registry;
  registry.Add(job);
  // Started by hand and not through Run(), whose Cancel() would cut short the very hold this test
  // is about.
  job->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->WorkEnded(); }));
  // The work being over and the job being finished are two states: in between, the job stays
  // registered with its error. This check must come before GetStatus(), since that call counts as
  // showing the error and lets the job go.
  EXPECT_FALSE(job->Finished());
  std::int32_t progress = 0;
  std::string message;
  bool ended = false;
  ASSERT_TRUE(registry.GetStatus(job->Name(), progress, message, &ended));
  EXPECT_TRUE(ended);
  EXPECT_EQ(progress, 100);
  EXPECT_EQ(message.rfind("Error - Message: ", 0), 0u) << message;
  // Shown once, the job leaves.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
  EXPECT_FALSE(registry.GetStatus(job->Name(), progress, message, &ended));
}

TEST_F(SendJobTest, ADuplicateAnswerCountsAsSent) {
  if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is missing");
  int port = 0;
  // 0111 is the DICOM status for a duplicate SOP instance. Series C is sent after series A, so its
  // STORED line shows that the duplicates before it did not stop the job.
  testsupport::TBackground& scp = StartStatusSCP(port, "0111");
  const std::string node = AddNode("DUP", port);
  EXPECT_EQ(Run(NewJob(node, {kSeriesA, kSeriesC})), "Success: All instances sent.");
  EXPECT_TRUE(scp.WaitForOutput(std::string("STORED ") + Sop(kSeriesC, 1))) << scp.Output();
}

TEST_F(SendJobTest, ACancelStopsAfterTheInstanceInFlight) {
  if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is missing");
  int port = 0;
  // The delay of 700 ms keeps the first instance under way long enough for the poll below to see
  // its message. The total of 5 is three instances of series A plus two of series B.
  testsupport::TBackground& scp = StartStatusSCP(port, "0000", 700);
  const std::string node = AddNode("SLOW", port);
  auto job = NewJob(node, {kSeriesA, kSeriesB});
  job->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message() == "Sending instance 1 of 5."; }));
  job->Cancel();
  job->WaitFor();
  EXPECT_EQ(job->Message(), "Send job was canceled");
  // 100 means that the job has ended, not that it succeeded; the message tells the two apart.
  EXPECT_EQ(job->Progress(), 100);
  const std::string output = scp.Output();
  std::size_t stored = 0;
  for (std::size_t p = output.find("STORED"); p != std::string::npos; p = output.find("STORED", p + 1))
    ++stored;
  // The first answer may arrive just before the cancel does, and then the second instance is
  // already on its way. So up to two are accepted, but not all five.
  EXPECT_LE(stored, 2u) << output;
}

TEST_F(SendJobTest, APageJobWaitsForEntriesAndLeavesAfterTenQuietMinutes) {
  int port = 0;
  const std::string rx = StartStoreSCP("PAGE", port);
  const std::string node = AddNode("PAGE", port);
  // Atomic because the job's thread reads the clock while the test moves it.
  std::atomic<double> now{45000.0};
  // Unlike NewJob(), this leaves the job waiting for data and without a receiver, as a page job is
  // before the user fills it.
  auto make = [&](const std::string& name) {
    auto job = std::make_shared<TSendDicomThread>(name);
    job->SetClock([&] { return now.load(); });
    job->SetDatabase(&archive_.DB());
    job->SetStorageController(&archive_.Storage());
    job->SetCallingAETitle("ARCHIVE");
    job->SetFullReadRight(true);
    return job;
  };
  {
    SCOPED_TRACE("quiet basket");
    auto job = make("sendQUIET");
    MaintenanceThreadManager().Add(job);
    job->Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message() == "Waiting for data"; }));
    // One minute is 1/1440 of a day. The entry at minute 9 restarts the ten minutes, so the job
    // still waits at minute 18, nine minutes later, and leaves at minute 20, eleven minutes later.
    // Counted from the start of the job, it would have gone by minute 18.
    now = 45000.0 + 9.0 / 1440.0;
    job->AddSendItem(slitSeriesUID, kSeriesC);
    now = 45000.0 + 18.0 / 1440.0;  // nine minutes after the entry
    // The limit here is real time: it gives the job's thread a chance to see the moved clock and
    // leave wrongly. A shorter wait could pass without testing anything.
    EXPECT_FALSE(testsupport::WaitUntil([&] { return job->Finished(); }, std::chrono::milliseconds(2500)));
    now = 45000.0 + 20.0 / 1440.0;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(job->Message(), "Waiting for data");
    EXPECT_EQ(MaintenanceThreadManager().FindByName("sendQUIET"), nullptr);
    EXPECT_EQ(FileCount(rx), 0);
  }
  {
    SCOPED_TRACE("filled and started");
    // A registry of its own, whose clock the test moves.
    testsupport::TManualClock steady;
    TMaintenanceThreadManager registry(steady);
    auto job = make("sendFILLED");
    registry.Add(job);
    job->Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message() == "Waiting for data"; }));
    job->AddSendItem(slitStudyUID, kStudy2);
    job->SetReceiverID(node);
    // Clearing the flag releases the waiting job, so the entry and the receiver are set before it.
    job->SetWaitForData(false);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Progress() == 100; }));
    EXPECT_EQ(job->Message(), "Success: All instances sent.");
    EXPECT_EQ(FileCount(rx), 1);
    // The final status stays for the registry's minute, by its clock.
    steady.Advance(std::chrono::seconds(59));
    // 59 seconds are still within the minute; the two seconds added afterwards make 61 and end it.
    EXPECT_FALSE(testsupport::WaitUntil([&] { return job->Finished(); }, std::chrono::milliseconds(600)));
    EXPECT_EQ(registry.FindByName("sendFILLED"), job);
    steady.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Finished(); }));
    EXPECT_EQ(registry.FindByName("sendFILLED"), nullptr);
    EXPECT_EQ(job->Message(), "Success: All instances sent.");
  }
  {
    SCOPED_TRACE("cancelled while waiting");
    auto job = make("sendCANCEL");
    job->Start();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message() == "Waiting for data"; }));
    job->Cancel();
    job->WaitFor();
    EXPECT_EQ(job->Message(), "Send job was canceled");
  }
}

TEST_F(SendJobTest, TheRegistryEndsRunningJobsOnRequest) {
  auto job = std::make_shared<TSendDicomThread>("sendSTOP");
  MaintenanceThreadManager().Add(job);
  job->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return job->Message() == "Waiting for data"; }));
  TerminateMaintenanceJobs();
  // Checked without waiting: TerminateMaintenanceJobs() has to return only after the job has
  // finished and left the registry.
  EXPECT_TRUE(job->Finished());
  EXPECT_EQ(MaintenanceThreadManager().FindByName("sendSTOP"), nullptr);
}

// ---------------------------------------------------------------------------
// TLS and identities

TEST_F(SendJobTest, TLSAndTheUserIdentity) {
  // OpenSSL takes its default CA certificates from the file named by SSL_CERT_FILE, so the
  // variable is set to the test certificate before the first job connects over TLS.
  const testsupport::TTestCertificate certificate = testsupport::MakeTestCertificate(archive_.Folder());
  ::setenv("SSL_CERT_FILE", certificate.certFile.c_str(), 1);
  int tlsPort = 0;
  // +tls takes the key file first and the certificate second. With -ic storescp does not check a
  // certificate of the sender.
  const std::string secure =
      StartStoreSCP("SECURE", tlsPort, "+tls " + certificate.keyFile + " " + certificate.certFile + " -ic");
  int plainPort = 0;
  const std::string plain = StartStoreSCP("PLAIN", plainPort);
  // Taken now, while the plain receiver is the newest peer.
  testsupport::TBackground& plainLog = *peers_.back();
  {
    SCOPED_TRACE("usetls t");
    const std::string node = AddNode("SECURE", tlsPort, 2, true);
    EXPECT_EQ(Run(NewJob(node, {kSeriesC})), "Success: All instances sent.");
    EXPECT_EQ(FileCount(secure), 1);
  }
  {
    SCOPED_TRACE("usetls T is plain TCP");
    const std::string node = AddNode("PLAIN", plainPort);
    std::unique_ptr<TRepDataset> row = archive_.DB().GetDatasetByID("users", node);
    ASSERT_TRUE(row);
    // The flag is compared with its case: lower-case t switches TLS on, upper-case T does not.
    // AddNode cannot write the latter, so the row is changed afterwards. The file arriving at the
    // plain receiver proves that no TLS was used.
    row->FindItem("usetls")->SetAsString("T");
    ASSERT_TRUE(archive_.DB().UpdateDataset("users", *row));
    EXPECT_EQ(Run(NewJob(node, {kSeriesC})), "Success: All instances sent.");
    EXPECT_EQ(FileCount(plain), 1);
  }
  {
    SCOPED_TRACE("user name and passcode without TLS");
    const std::string node = AddNode("NAMED", plainPort, 2, false);
    EXPECT_EQ(Run(NewJob(node, {kSeriesC})), "Success: All instances sent.");
    const std::string log = plainLog.Output();
    // DICOM user identity type 1 is a user name alone and type 2 adds a passcode. The node is set
    // to 2, but without TLS the job must step down to the name, so that the passcode does not
    // cross the network in clear text.
    EXPECT_NE(log.find("Authentication mode 1: Username"), std::string::npos) << log;
    EXPECT_NE(log.find("Username: [NAMED]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Authentication mode 2"), std::string::npos) << log;
    EXPECT_EQ(log.find("node-pw"), std::string::npos);
  }
}

}  // namespace
