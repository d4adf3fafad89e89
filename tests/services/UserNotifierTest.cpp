/*
 * Drives the notifier inside the test process, with a fake clock and a handler that records
 * deliveries instead of sending them. A changed row goes in through DataChanged, a handler type
 * names its transaction, and the row joins a waiting job or starts one for the subscribed
 * receivers. The dispatcher thread fires the job once the clock has passed its due time. Nodes
 * must be in the database before Receivers().Reload(), and a started notifier is stopped before
 * Destroy. Further tests use the DICOM handlers on their own, and the last one sends real requests
 * to a Node subscriber.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NotifierTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/Stream.h"
#include "services/UserNotifier.h"
#include "services/UserNotifierDicom.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using notifiertest::AddNode;
using notifiertest::MakeRow;
using notifiertest::TDeliveries;
using notifiertest::TFakeClock;
using notifiertest::TRecordingHandler;
using testsupport::WaitUntil;

// Zero-padded to 40 characters, the width of the id columns: 7 becomes 39 zeros and a 7.
std::string ID(int n) {
  std::string text = std::to_string(n);
  return std::string(40 - text.size(), '0') + text;
}

// The notifier keeps pointers to the database, the log and the handler manager. The first two are
// members and outlive it; in a test the manager must be declared before the notifier, so that it
// is destroyed after it.
class UserNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateDataDictionary(); }

  // A notifier over the test database with the handler types given.
  std::unique_ptr<TUserNotifier> MakeNotifier(TEventHandlersManager& handlers) {
    // Both time sources come from the same fake clock, so quiet times and blocks pass only when a
    // test moves it.
    auto notifier = std::make_unique<TUserNotifier>(&handlers, clock_.Function(), clock_.Steady());
    notifier->SetDB(&db_.DB());
    notifier->SetLog(&db_.Log());
    notifier->SetAETitle("ARCHIVE");
    return notifier;
  }

  // The row carries its series but no study, so a notification has to look up the study UID in the
  // database.
  std::unique_ptr<TRepDataset> Instance(int n, const std::string& series) {
    return MakeRow(db_, "dicominstan",
                   {{"id", ID(n)},
                    {"dcm20000e", series},
                    {"dcm080018", "1.2.3." + std::to_string(n)},
                    {"dcm080016", "1.2.840.10008.5.1.4.1.1.2"}});
  }

  dbitest::TTestDatabase db_;
  TFakeClock clock_;
  // Filled by TRecordingHandler from the notifier's side. A line reads receiver id, series, number
  // of rows, for example "<sub> S1 2".
  TDeliveries deliveries_;
};

// Stop may be called at any time and any number of times, while a second Start and a Destroy
// during the run are refused with an exception.
TEST_F(UserNotifierTest, StartStopAndDestroyGuardTheDispatcher) {
  TEventHandlersManager handlers;
  auto notifier = MakeNotifier(handlers);
  EXPECT_TRUE(notifier->Stop()) << "a stopped notifier";
  EXPECT_TRUE(notifier->Start());
  try {
    notifier->Start();
    // Reached only when the call above did not throw.
    ADD_FAILURE() << "a second Start";
  } catch (const ENotifyException& e) {
    EXPECT_STREQ(e.what(), "User notifier thread is already running!");
  }
  try {
    notifier->Destroy();
    ADD_FAILURE() << "destroying a running notifier";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Thread must be stopped before!");
  }
  EXPECT_TRUE(notifier->Stop());
  EXPECT_TRUE(notifier->Stop());
  notifier->Destroy();
}

// The notifier is never started here, so no job can leave the waiting list and each step of the
// count shows whether a change found a handler and a subscriber.
TEST_F(UserNotifierTest, HandlerTypesAreChosenByTableAndChangeKind) {
  TEventHandlersManager handlers;
  RegisterDicomEventHandlers(handlers);
  ASSERT_EQ(handlers.GetHandlerCount(), 4);
  EXPECT_EQ(handlers.GetHandler(2).Name, "GPSPS Forwarder");
  // A type without transactions can have no subscribers, which is why the gpsps case below adds no
  // job.
  EXPECT_TRUE(handlers.GetHandlerTransactionIDs(2).empty());
  // Each handler type can be registered only once.
  EXPECT_THROW(handlers.RegisterHandler<TGPPPSEventHandler>(), ENotifyException);
  AddNode(db_, "sub", "SUB", "127.0.0.1", "104", {"RAD-49", "RAD-6", "RAD-7", "RAD-42"});
  auto notifier = MakeNotifier(handlers);
  notifier->Receivers().Reload();

  struct Case {
    const char* name;
    TDataChangeKind kind;
    std::string table;
    std::size_t waitingAfter;
  };
  // The counts add up over the cases, so their order matters: 1, 1, 2, 3, 3, 4, 4. A number equal
  // to the one before means that the change made no job.
  const Case cases[] = {
      {"instance insert", dckInsert, "dicominstan", 1},
      {"instance update is not listened to", dckUpdate, "dicominstan", 1},
      {"MPPS insert (RAD-6)", dckInsert, "mpps", 2},
      {"MPPS update (RAD-7)", dckUpdate, "mpps", 3},
      {"GPSPS has no transaction", dckInsert, "gpsps", 3},
      {"GPPPS insert (RAD-42)", dckUpdate, "gppps", 4},
      {"a table nobody watches", dckInsert, "study", 4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> columns{{"id", ID(++n)}};
    // Instance rows need their series, since jobs for them are grouped by it.
    if (c.table == "dicominstan") columns.push_back({"dcm20000e", "1.2.9"});
    notifier->DataChanged(c.kind, *MakeRow(db_, c.table, columns));
    EXPECT_EQ(notifier->WaitingCount(), c.waitingAfter);
  }
  notifier->DataDeleted("dicominstan", ID(1));
  EXPECT_EQ(notifier->WaitingCount(), 4u) << "no type listens to deletions";
  // One line for each of the four waiting jobs: a change that starts no job creates no handler
  // object either.
  EXPECT_EQ(db_.Log().Matching("creating new event handler object.").size(), 4u);
}

// The recorder's quiet time is 10 seconds and starts again with each row. S1 comes at 0 s and
// again at 5 s, so it is due at 15 s; S2 comes at 1 s and is due at 11 s, before the older job.
TEST_F(UserNotifierTest, RowsOfAWaitingJobMergeAndMoveItsDueTime) {
  TEventHandlersManager handlers;
  handlers.RegisterHandler(std::make_shared<TRecordingHandler>(&deliveries_));
  const std::string sub = AddNode(db_, "sub", "SUB", "127.0.0.1", "104", {"TEST-1"});
  auto notifier = MakeNotifier(handlers);
  notifier->Receivers().Reload();
  const double start = clock_.Now();

  notifier->DataChanged(dckInsert, *Instance(1, "S1"));
  clock_.Advance(1);
  notifier->DataChanged(dckInsert, *Instance(2, "S2"));
  clock_.Advance(4);
  notifier->DataChanged(dckInsert, *Instance(3, "S1"));
  // Three rows, two jobs: the third row merged into the waiting job of S1.
  EXPECT_EQ(notifier->WaitingCount(), 2u);

  // Started only after the rows are in, so the dispatcher cannot act on a half-built state.
  ASSERT_TRUE(notifier->Start());
  // Set takes the time in days, hence the division by 86400, while Advance takes seconds.
  clock_.Set(start + 12.0 / 86400);  // S2 due at 11 s, S1 at 15 s
  ASSERT_TRUE(WaitUntil([&] { return deliveries_.Lines().size() == 1; }));
  EXPECT_EQ(deliveries_.Lines()[0], sub + " S2 1");
  EXPECT_EQ(notifier->WaitingCount(), 1u);
  // One second past the due time of S1. Had the second row not moved it, S1 would have been
  // delivered together with S2.
  clock_.Set(start + 16.0 / 86400);
  ASSERT_TRUE(WaitUntil([&] { return deliveries_.Lines().size() == 2; }));
  EXPECT_EQ(deliveries_.Lines()[1], sub + " S1 2");

  // The job has gone: a later row of its series starts a new one.
  notifier->DataChanged(dckInsert, *Instance(4, "S1"));
  EXPECT_EQ(notifier->WaitingCount(), 1u);
  clock_.Advance(11);
  ASSERT_TRUE(WaitUntil([&] { return deliveries_.Lines().size() == 3; }));
  EXPECT_EQ(deliveries_.Lines()[2], sub + " S1 1");
  // The recorded line can show up before the dispatcher has finished with the job, so the empty
  // lists are waited for rather than checked at once.
  EXPECT_TRUE(WaitUntil([&] { return notifier->WaitingCount() == 0 && notifier->WorkingCount() == 0; }));
  notifier->Stop();
  notifier->Destroy();
}

TEST_F(UserNotifierTest, AnUnreachableReceiverIsBlockedForAMinute) {
  TEventHandlersManager handlers;
  handlers.RegisterHandler(std::make_shared<TRecordingHandler>(&deliveries_));
  // Port 0 cannot be connected to, so the delivery ends without a connection and nothing needs to
  // listen.
  const std::string closed = AddNode(db_, "closed", "CLOSED", "127.0.0.1", "0", {"TEST-1"});
  auto notifier = MakeNotifier(handlers);
  notifier->Receivers().Reload();
  ASSERT_TRUE(notifier->Start());
  notifier->DataChanged(dckInsert, *Instance(1, "S1"));
  // One second more than the quiet time, which makes the job due.
  clock_.Advance(11);
  ASSERT_TRUE(WaitUntil([&] {
    return !db_.Log().Matching("[UserNotifier] Blocking user " + closed + " for 60 seconds.").empty();
  }));
  EXPECT_EQ(
      db_.Log()
          .Matching(
              "[UserNotifier] [TRecordingWorker] Unable to connect. Receiver: Loginname: closed, AETitle: "
              "CLOSED, IHE ID: TEST-1")
          .size(),
      1u);
  notifier->DataChanged(dckInsert, *Instance(2, "S2"));
  // The block is applied when the row comes in. The message is dropped there and not kept for
  // later.
  EXPECT_EQ(notifier->WaitingCount(), 0u) << "blocked: no job";
  // The dropped message is named, with its receiver, as a warning.
  std::vector<std::string> dropped;
  for (const auto& [type, line] : db_.Log().Lines()) {
    if (type == etWarning && line.find("Not sent to a blocked receiver") != std::string::npos)
      dropped.push_back(line);
  }
  EXPECT_EQ(dropped, std::vector<std::string>{
                         "[UserNotifier] [Recorder] Not sent to a blocked receiver: TEST-1, insert of "
                         "dicominstan " +
                         ID(2) +
                         ". Receiver: Loginname: closed, AETitle: CLOSED, IHE ID: TEST-1, IP Address: "
                         "127.0.0.1, ID: " +
                         closed + "."});
  // One second past the end of the block. The next row makes a job again without any reload of the
  // receivers.
  clock_.Advance(61);
  notifier->DataChanged(dckInsert, *Instance(3, "S3"));
  EXPECT_EQ(notifier->WaitingCount(), 1u);
  notifier->Stop();
  notifier->Destroy();
}

TEST_F(UserNotifierTest, AFailedFireIsLoggedAndItsJobFreed) {
  TEventHandlersManager handlers;
  // The second argument makes the recorder throw when it should send.
  handlers.RegisterHandler(std::make_shared<TRecordingHandler>(&deliveries_, true));
  AddNode(db_, "sub", "SUB", "127.0.0.1", "104", {"TEST-1"});
  auto notifier = MakeNotifier(handlers);
  notifier->Receivers().Reload();
  ASSERT_TRUE(notifier->Start());
  notifier->DataChanged(dckInsert, *Instance(1, "S1"));
  clock_.Advance(11);
  ASSERT_TRUE(WaitUntil([&] {
    return !db_.Log()
                .Matching("[UserNotifier] Exception in dispatcher pass. Message: the recorder cannot send")
                .empty();
  }));
  // The failed job leaves both lists although nothing was delivered; it is not put back to wait.
  EXPECT_TRUE(WaitUntil([&] { return notifier->WaitingCount() == 0 && notifier->WorkingCount() == 0; }));
  notifier->Stop();
  notifier->Destroy();
}

// No handler type is registered, so what the observer hears does not depend on whether a change
// leads to a notification.
TEST_F(UserNotifierTest, ObserversHearEveryChangeAndBadRowsAreLogged) {
  TEventHandlersManager handlers;
  auto notifier = MakeNotifier(handlers);
  struct TObserver : TDBEventObserver {
    std::vector<std::string> heard;
    void ObservedChanged(const void* /*sender*/, TObservedOperation operation, const void* data) override {
      // The data pointer is cast to TEventRecord below, which is valid only for the notifier's own
      // custom operation.
      if (operation != ooCustom) return;
      const auto& record = *static_cast<const TEventRecord*>(data);
      // The change kind is written as its number: 0 for an insert, 1 for an update, 2 for a
      // deletion.
      heard.push_back(record.TableName + " " + record.RowID + " " + std::to_string(record.ChangeKind));
    }
  } observer;
  notifier->Observed().Attach(&observer);
  notifier->DataChanged(dckUpdate, *MakeRow(db_, "study", {{"id", ID(5)}}));
  notifier->DataDeleted("series", ID(6));
  // A subscription row without its party column, as a peer might send it.
  TBaseDataset partial("usernotify");
  partial.AddItem("id", ftString, 40).SetAsString(ID(7));
  partial.AddItem("hash", ftString, 40);
  partial.AddItem("lastupdate", ftDateTime, 0);
  // The missing column is found while the receivers are brought up to date. The exception ends up
  // in the log and does not reach the caller, and the observer hears the change all the same.
  notifier->DataChanged(dckInsert, *TRepDataset::CreateFromDataset(partial));
  // The observer is declared after the notifier and so destroyed before it; it must be detached
  // while both exist. The study row 8 that follows is missing from what it heard.
  notifier->Observed().Detach(&observer);
  notifier->DataChanged(dckInsert, *MakeRow(db_, "study", {{"id", ID(8)}}));
  EXPECT_EQ(observer.heard, (std::vector<std::string>{"study " + ID(5) + " 1", "series " + ID(6) + " 2",
                                                      "usernotify " + ID(7) + " 0"}));
  EXPECT_EQ(
      db_.Log()
          .Matching(
              "[UserNotifier] Exception while processing data. Message: The usernotify row has no column "
              "userid.")
          .size(),
      1u);
}

TEST_F(UserNotifierTest, TheMPPSTransactionFollowsTheKindOfThePerformingNode) {
  AddNode(db_, "mod", "MODALITY1", "127.0.0.1", "104", {}, "DICOMModality");
  AddNode(db_, "doc", "WORKSTATION", "127.0.0.1", "104", {}, "Physician");
  AddNode(db_, "hl7", "HL7NODE", "127.0.0.1", "104", {}, "HL7Application");
  AddNode(db_, "odd", "ODDNODE", "127.0.0.1", "104", {}, "Something");
  struct Case {
    const char* station;
    std::string created;
    std::string updated;
  };
  // Only a known physician or HL7 node changes the outcome. An odd user type, an unknown station
  // and an empty one all fall back to RAD-6 and RAD-7, and the empty string for an HL7 node means
  // that nothing is forwarded.
  const Case cases[] = {
      {"MODALITY1", "RAD-6", "RAD-7"}, {"WORKSTATION", "RAD-20", "RAD-21"}, {"HL7NODE", "", ""},
      {"ODDNODE", "RAD-6", "RAD-7"},   {"UNKNOWN", "RAD-6", "RAD-7"},       {"", "RAD-6", "RAD-7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.station);
    auto row = MakeRow(db_, "mpps", {{"id", ID(1)}, {"dcm400241", c.station}});
    // Kind 0 is the insert and asks for the transaction of a new step, kind 1 is the update.
    for (const int kind : {0, 1}) {
      TMPPSEventHandler handler;
      handler.SetDB(&db_.DB());
      handler.SetKind(kind);
      EXPECT_EQ(handler.GetTransactionID(*row), kind == 0 ? c.created : c.updated);
    }
  }
  EXPECT_EQ(TGPPPSEventHandler().GetTransactionID(*MakeRow(db_, "gppps", {})), "RAD-42");
  EXPECT_EQ(TGPSPSEventHandler().GetTransactionID(*MakeRow(db_, "gpsps", {})), "");
}

// Uses the handler without a notifier, so the test itself hands over the database, the AE title
// and the clock.
TEST_F(UserNotifierTest, InstanceNotificationsGroupInstancesBySeries) {
  // Links series 1.2.5 to study 1.2.4. The study UID checked in the dataset can come only from
  // this row.
  auto series = MakeRow(db_, "dicomseries", {{"dcm20000e", "1.2.5"}, {"dcm20000d", "1.2.4"}});
  ASSERT_TRUE(db_.DB().InsertDataset("dicomseries", *series));
  TInstanceAvailableEventHandler job;
  job.SetDB(&db_.DB());
  job.SetInfo("ARCHIVE", "", "");
  job.SetClock(clock_.Function());
  for (int n = 1; n <= 3; ++n) job.AddData(*Instance(n, "1.2.5"));
  // This row has no instance UID. Its series enters the list, but the dataset has nothing to refer
  // to and leaves the series out.
  job.AddData(*MakeRow(db_, "dicominstan", {{"id", ID(9)}, {"dcm20000e", "1.2.6"}}));
  EXPECT_EQ(job.SeriesList(), (std::vector<std::string>{"1.2.5", "1.2.6"}));
  // Membership goes by series, not by row: instance 4 was never added, yet it belongs to this job
  // because 1.2.6 is in the list.
  EXPECT_TRUE(job.HasData(*Instance(4, "1.2.6")));
  EXPECT_FALSE(job.HasData(*Instance(4, "1.2.7")));
  // Times are in days, so the tolerance of 1e-9 is less than a tenth of a millisecond.
  EXPECT_NEAR(job.DueTime(), clock_.Now() + 10.0 / 86400, 1e-9);
  // The quiet time the notifier hands over (from the configuration) moves
  // the due time with it.
  TInstanceAvailableEventHandler quick;
  quick.SetDB(&db_.DB());
  quick.SetClock(clock_.Function());
  quick.SetQuietTime(std::chrono::milliseconds(2500));
  quick.AddData(*Instance(5, "1.2.5"));
  EXPECT_NEAR(quick.DueTime(), clock_.Now() + 2.5 / 86400, 1e-9);
  const TDicomDataset& dataset = job.Dataset();
  EXPECT_EQ(FirstValue(dataset, 0x00080016), kInstanceAvailabilitySOPClass);
  EXPECT_EQ(FirstValue(dataset, 0x0020000D), "1.2.4");
  TDataElement* seriesItems = dataset.FindElement(0x00081115);
  ASSERT_NE(seriesItems, nullptr);
  ASSERT_EQ(seriesItems->GetValueCount(), 1) << "the row without instance UID is not referenced";
  TDataElement* sops = seriesItems->GetItem(0).FindElement(0x00081199);
  ASSERT_NE(sops, nullptr);
  ASSERT_EQ(sops->GetValueCount(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(FirstValue(sops->GetItem(i), 0x00081155), "1.2.3." + std::to_string(i + 1));
    EXPECT_EQ(FirstValue(sops->GetItem(i), 0x00080056), "ONLINE");
    // The title given to SetInfo comes back as the retrieve AE title of each instance.
    EXPECT_EQ(FirstValue(sops->GetItem(i), 0x00080054), "ARCHIVE");
  }
}

// Many writers at once while receivers come, go and are blocked: every
// series reaches the steady subscriber exactly once, the others at most
// once, and both job lists end empty. Run under ThreadSanitizer too.
TEST_F(UserNotifierTest, ConcurrentWritersAnnounceEachSeriesOncePerSubscriber) {
  TEventHandlersManager handlers;
  handlers.RegisterHandler(std::make_shared<TRecordingHandler>(&deliveries_));
  const std::string steady = AddNode(db_, "steady", "STEADY", "127.0.0.1", "104", {"TEST-1"});
  // Starts without a subscription; the churner thread adds and removes it while the writers run.
  const std::string churn = AddNode(db_, "churn", "CHURN", "127.0.0.1", "105", {});
  auto notifier = MakeNotifier(handlers);
  notifier->Receivers().Reload();
  ASSERT_TRUE(notifier->Start());

  // 16 threads with 100 rows each make 1600 rows, spread evenly over 50 series, so 32 rows per
  // series.
  constexpr int kSeries = 50;
  constexpr int kThreads = 16;
  constexpr int kRowsPerThread = 100;
  std::atomic<bool> writing{true};
  std::thread churner([&] {
    for (int i = 0; writing; ++i) {
      auto subscription =
          MakeRow(db_, "usernotify", {{"id", ID(900000 + i)}, {"userid", churn}, {"iheid", "TEST-1"}});
      notifier->DataChanged(dckInsert, *subscription);
      // Each third round also blocks the receiver, so writers meet it subscribed, unsubscribed and
      // blocked.
      if (i % 3 == 0) notifier->Receivers().BlockUser(churn, 60);
      notifier->DataDeleted("usernotify", ID(900000 + i));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRowsPerThread; ++i) {
        // Gives each row its own number across the threads: t = 3 and i = 7 make 307, which goes
        // to series S7.
        const int n = t * kRowsPerThread + i;
        notifier->DataChanged(dckInsert, *Instance(n, "S" + std::to_string(n % kSeries)));
        // No handler type listens to deletions, so these calls add load on the notifier but must
        // not take a row out of its job.
        if (i % 10 == 0) notifier->DataDeleted("dicominstan", ID(n));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers have finished, so receivers change during the whole time of
  // writing.
  writing = false;
  churner.join();
  // The clock has not moved, so no job was due yet and the count is exact: one job per series,
  // whatever the churning receiver did.
  EXPECT_EQ(notifier->WaitingCount(), static_cast<std::size_t>(kSeries));

  clock_.Advance(11);
  ASSERT_TRUE(WaitUntil([&] { return notifier->WaitingCount() == 0 && notifier->WorkingCount() == 0; }));
  std::map<std::string, int> perReceiverAndSeries;
  int rows = 0;
  for (const std::string& line : deliveries_.Lines()) {
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    // The key is the line up to its second blank, receiver and series; the number behind it is the
    // row count.
    ++perReceiverAndSeries[line.substr(0, second)];
    // Only the steady receiver's rows are summed, because the other one may have missed jobs.
    if (line.substr(0, first) == steady) rows += std::stoi(line.substr(second + 1));
  }
  for (int s = 0; s < kSeries; ++s) {
    EXPECT_EQ(perReceiverAndSeries[steady + " S" + std::to_string(s)], 1) << s;
    // A series the churning receiver never got is added here with 0, which passes.
    EXPECT_LE(perReceiverAndSeries[churn + " S" + std::to_string(s)], 1) << s;
  }
  EXPECT_EQ(rows, kThreads * kRowsPerThread) << "every row reached its series' job";
  notifier->Stop();
  notifier->Destroy();
}

}  // namespace

namespace {

// One delivery in place, against the dcmjs-dimse subscriber.
TEST(DicomForwarders, AWorkerDeliversAndReportsItsOutcome) {
  if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is not installed");
  CreateDicomRegistries();
  testsupport::TTempDir dir;
  int port = 0;
  auto listening = testsupport::StartListeningPeer(
      port,
      [&](int p) {
        return "node " + testsupport::NodePeersDir() + "nservice-scp.js " + std::to_string(p) + " " +
               dir.Path();
      },
      dir.Path() + "peer.txt");
  ASSERT_TRUE(listening) << testsupport::ReadFile(dir.Path() + "peer.txt");
  testsupport::TBackground& peer = *listening;
  ASSERT_TRUE(peer.WaitForOutput("LISTENING")) << peer.Output();
  const testsupport::THeldPort closed;  // nobody listens there
  TDicomDataset dataset;
  FindOrAdd(dataset, 0x00100010)->AddString("Doe^Jane");
  TMemoryStream stream;
  // The workers get the dataset already encoded, in explicit VR little endian.
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  // Shared and constant, so the workers of all cases use the same bytes and none can change them
  // for the next.
  auto encoded = std::make_shared<const std::string>(stream.View());
  TReceiver receiver;
  receiver.AETitle = "SUB";
  receiver.IPAddress = "127.0.0.1";
  receiver.IPPort = std::to_string(port);
  struct Case {
    const char* name;
    int mode;
    int authType;
    std::string port;
    int status;
  };
  // Mode 0 sends a create and mode 1 a set. An unsupported mode or identity type ends as wsFailed,
  // while a port nobody listens on gives wsNoConnection, so a caller can tell an unreachable
  // receiver from a failed delivery.
  const Case cases[] = {
      {"create", 0, 0, receiver.IPPort, wsDelivered},
      {"set", 1, 1, receiver.IPPort, wsDelivered},
      {"unsupported mode", 2, 0, receiver.IPPort, wsFailed},
      {"unknown identity", 0, 4, receiver.IPPort, wsFailed},
      {"closed port", 0, 0, std::to_string(closed.Port()), wsNoConnection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, so its port and identity type do not carry over. The worker gets a
    // pointer to it, so it has to live until Execute has returned.
    TReceiver target = receiver;
    target.DicomAuthType = c.authType;
    target.IPPort = c.port;
    TProcedureStepThread worker(encoded, c.mode, "ARCHIVE", kMPPSSOPClass, "1.2.3.4");
    worker.SetReceiver(&target);
    // Called directly, so the delivery runs in the test's own thread and the status is final on
    // the next line.
    worker.Execute();
    EXPECT_EQ(worker.Status(), c.status) << worker.Message() << peer.Output();
  }
}

}  // namespace
