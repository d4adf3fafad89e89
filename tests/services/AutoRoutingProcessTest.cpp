// Auto routing in the running server: series stored with storescu are
// forwarded to DCMTK's storescp (plain and TLS) and to a dcmjs-dimse
// receiver with storage commitment, as an administrator would set it up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/PeerCertificate.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WaitUntil;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
// The routing waits shortened (their defaults are passed with a moved clock
// in the routing jobs' own tests): a retry every half second, a route
// "minute" of 3 seconds plus 1.5 seconds of grace, series taken when a
// second old, a send followed until its series was quiet for 2 seconds.
constexpr const char* kQuickWaits =
    "<Tuning RoutingRetryPause=\"500\" RoutingRetryMinute=\"3000\" RoutingRetryGrace=\"1500\" "
    "RoutingSettleTime=\"1000\" RoutingIdlePause=\"250\" RoutingQuietTime=\"2000\" "
    "RoutingInstanceWait=\"200\"/>";

std::string RowID(const std::string& prefix, int n) {
  const std::string text = prefix + std::to_string(n);
  return std::string(40 - text.size(), '0') + text;
}

std::string Series(int n) { return "1.2.826.0.1.3680043.9.6." + std::to_string(n); }
std::string Study(int n) { return "1.2.826.0.1.3680043.9.5." + std::to_string(n); }
std::string Sop(int series, int n) { return Series(series) + "." + std::to_string(n); }

struct TRoute {
  TRoute(std::string name, int receiver, std::string rule, int retry = 0, std::string enhanced = "",
         bool storeCommit = false)
      : name(std::move(name)),
        receiver(receiver),
        rule(std::move(rule)),
        retry(retry),
        enhanced(std::move(enhanced)),
        storeCommit(storeCommit) {}
  std::string name;
  int receiver;
  std::string rule;
  int retry;
  std::string enhanced;
  bool storeCommit;
};

class AutoRoutingProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    ListenOn({&port_}, [this] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port_) +
                  "\"/></Dicom>" + kQuickWaits);
    });
    // Rows go in before the first start.
    PlaceDatabase();
    AddParty(1, "MOD", 104);
    AddParty(2, "OTHER", 104);
  }

  void TearDown() override {
    Stop();
    peers_.clear();
  }

  void Start(const std::vector<std::string>& environment = {}) {
    TInstanceProcess::Start(environment);
    EXPECT_TRUE(WaitForLog("Activated auto routing.", starts_)) << Log();
  }

  void AddParty(int id, const std::string& aeTitle, int port, bool tls = false) {
    const TRun run = Sql(
        "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, ipport, usetls, dicomauthtype, "
        "usertype, roleid, status) values ('" +
        RowID("1", id) + "', 'node" + std::to_string(id) + "', '" + SHA1Hex("SALT") + "', 'SALT', '" +
        aeTitle + "', '127.0.0.1', '" + std::to_string(port) + "', '" + (tls ? "t" : "f") +
        "', 0, 'DICOMModality', '" + kModalityRole + "', 1);\n");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  // The rows are dated `minutesBack` back: a route sends the series stored
  // after its last change.
  void AddRoutes(const std::vector<TRoute>& routes, double minutesBack = 1.0) {
    // Written to the tick, as the server writes its rows.
    const std::string changed =
        platform::DayCountTimestampTextToTick(platform::NowUtcDayCount() - minutesBack / 1440.0);
    std::string sql;
    for (const TRoute& r : routes) {
      sql +=
          "insert into routing (id, lastupdate, name, receiver, status, rule, retryminutes, enhanced, "
          "frombegin, storecommit) values ('" +
          RowID("2", ++routes_) + "', cast('" + changed + "' as timestamp), '" + r.name + "', '" +
          RowID("1", r.receiver) + "', 't', '" + r.rule + "', " + std::to_string(r.retry) + ", '" +
          r.enhanced + "', 'f', '" + (r.storeCommit ? "t" : "f") + "');\n";
    }
    const TRun run = Sql(sql);
    ASSERT_EQ(run.status, 0) << run.output;
  }

  // "<route name> <letter> <count>" of every status row of the series.
  std::set<std::string> Statuses(const std::string& seriesUid) {
    const TRun run = Sql(
        "select 'ROW', r.name, s.lastseriesstatus, s.instancecount from routingstatus s join routing r on "
        "(r.id = s.routeid) where s.lastseriesuid = '" +
        seriesUid + "';\n");
    std::set<std::string> rows;
    std::size_t at = 0;
    while ((at = run.output.find("ROW ", at)) != std::string::npos) {
      const std::size_t end = run.output.find('\n', at);
      std::string line = run.output.substr(at + 4, end - at - 4);
      std::string compact;
      bool blank = false;
      for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r') {
          blank = !compact.empty();
          continue;
        }
        if (blank) compact += ' ';
        blank = false;
        compact += c;
      }
      rows.insert(compact);
      at = end;
    }
    return rows;
  }

  // A storescp writing into "<dir>received-<name>", on a free port.
  int StartStorescp(const std::string& name, const std::string& tlsArgs = "") {
    const std::string folder = dir_.Path() + "received-" + name;
    std::filesystem::create_directories(folder);
    auto command = [&](int p) {
      return "storescp -aet " + name + " " + tlsArgs + " -od " + folder + " " + std::to_string(p);
    };
    int port = 0;
    peers_.push_back(testsupport::StartListeningPeer(port, command, dir_.Path() + name + ".txt"));
    EXPECT_TRUE(peers_.back()) << ReadFile(dir_.Path() + name + ".txt");
    return port;
  }

  std::vector<std::string> Received(const std::string& name) {
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() + "received-" + name, error)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
    return files;
  }

  bool WaitForFiles(const std::string& name, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return WaitUntil([&] { return Received(name).size() >= count; }, limit);
  }

  // Waits for a pass of the route that finds nothing, begun after the
  // call: every series older than the settle time then has its status row.
  bool WaitForIdlePass(const std::string& route) {
    const std::string line = "[AutoRouting] " + route + " - Found 0 series";
    const std::size_t seen = servertest::Count(Log(), line);
    return WaitForLog(line, seen + 1);
  }

  std::string Dump(const std::string& file) { return Shell("dcmdump +L -Un " + file).output; }

  // Objects written by pydicom into "in/" and stored with storescu.
  void StoreObjects(const std::vector<servicestest::TObject>& objects, const std::string& aeTitle = "MOD") {
    servicestest::WriteObjects(dir_.Path() + "in", objects);
    std::vector<std::string> files;
    for (const auto& o : objects) files.push_back(dir_.Path() + "in/" + o.sop + ".dcm");
    const TRun run = servertest::StoreSCU(port_, "-aet " + aeTitle + " -aec ARCHIVE", files);
    ASSERT_EQ(run.status, 0) << run.output;
  }

  std::vector<servicestest::TObject> SeriesObjects(int series, int study, int count) {
    std::vector<servicestest::TObject> objects;
    for (int i = 1; i <= count; ++i) {
      servicestest::TObject o;
      o.sop = Sop(series, i);
      o.study = Study(study);
      o.series = Series(series);
      o.patientId = "PID9";
      o.patientName = "Doe^John";
      o.instanceNumber = i;
      objects.push_back(o);
    }
    return objects;
  }

  int port_ = 0;
  int routes_ = 0;
  std::vector<std::unique_ptr<testsupport::TBackground>> peers_;
};

TEST_F(AutoRoutingProcess, StoredSeriesGoToTheReceiversOfTheRoutesWhoseRulesTheyMeet) {
  const int scp1 = StartStorescp("SCP1");
  const int scp2 = StartStorescp("SCP2");
  AddParty(11, "SCP1", scp1);
  AddParty(12, "SCP2", scp2);
  AddRoutes({{"R1", 11, ""}, {"R2", 12, "$AETiltle=MOD"}});
  // SCP2 prefers Implicit VR Little Endian.
  ASSERT_EQ(Sql("insert into usersettings (id, userid, module, name, setting) values ('" + RowID("3", 1) +
                "', '" + RowID("1", 12) + "', 'extuser', 'prefsendtransfersyntax', '1.2.840.10008.1.2');\n")
                .status,
            0);
  Start();
  StoreObjects(SeriesObjects(1, 1, 3));
  StoreObjects(SeriesObjects(2, 2, 1), "OTHER");
  ASSERT_TRUE(WaitForFiles("SCP1", 4)) << Log();
  ASSERT_TRUE(WaitForFiles("SCP2", 3)) << Log();
  std::set<std::string> uids;
  for (const std::string& file : Received("SCP1")) {
    const std::string dump = Dump(file);
    const std::size_t at = dump.find("(0008,0018) UI [");
    ASSERT_NE(at, std::string::npos) << dump;
    uids.insert(dump.substr(at + 16, dump.find(']', at) - at - 16));
  }
  EXPECT_EQ(uids, (std::set<std::string>{Sop(1, 1), Sop(1, 2), Sop(1, 3), Sop(2, 1)}));
  for (const std::string& file : Received("SCP2")) {
    EXPECT_NE(Dump(file).find("(0002,0010) UI [1.2.840.10008.1.2]"), std::string::npos) << Dump(file);
  }
  // The series from OTHER is looked at by R2 and recorded as no match.
  ASSERT_TRUE(WaitForLog("Status: Success; Count: 1;")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R2")) << Log();
  Stop();
  EXPECT_EQ(Statuses(Series(1)), (std::set<std::string>{"R1 s 3", "R2 s 3"}));
  const std::set<std::string> other = Statuses(Series(2));
  EXPECT_TRUE(other.count("R1 s 1") == 1 && other.count("R2 n 0") == 1 && other.size() == 2);
  const TRun access =
      Sql("select 'ROW', module, submodule from accesslist where dcm20000e = '" + Series(1) + "';\n");
  EXPECT_NE(access.output.find("dicom"), std::string::npos) << access.output;
  EXPECT_NE(access.output.find("routing"), std::string::npos) << access.output;
}

TEST_F(AutoRoutingProcess, AReceiverThatIsNotListeningIsRetriedAsTheRouteSays) {
  // Held by the test, so nothing listens there meanwhile: SCP3's port is
  // written into its row before its receiver may answer, which then comes
  // in through the held port.
  testsupport::THeldPort held1, held2, held3;
  const int scp1 = held1.Port();
  const int scp2 = held2.Port();
  const int scp3 = held3.Port();
  AddParty(11, "SCP1", scp1);
  AddParty(12, "SCP2", scp2);
  AddParty(13, "SCP3", scp3);
  AddRoutes({{"R1", 11, "", 0}, {"R2", 12, "", 1}, {"R3", 13, "", 1}});
  Start();
  const auto started = std::chrono::steady_clock::now();
  StoreObjects(SeriesObjects(1, 1, 2));
  ASSERT_TRUE(WaitForLog("[AutoRouting] R1 - Failed to connect - no retry!")) << Log();
  // R3's receiver comes up after its first failed try.
  ASSERT_TRUE(WaitForLog("[AutoRouting] R3 - Unable to connect. Receiver: ")) << Log();
  held3.Relay(StartStorescp("SCP3"));
  ASSERT_TRUE(WaitForFiles("SCP3", 2)) << Log();
  // R2 tries every half second for its "minute" of 3 seconds and the
  // grace of 1.5 seconds.
  ASSERT_TRUE(
      WaitForLog("[AutoRouting] R2 - Failed to connect - retrying timed out.", 1, std::chrono::seconds(150)))
      << Log();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  const std::size_t tries = servertest::Count(Log(), "[AutoRouting] R2 - Unable to connect. Receiver: ");
  EXPECT_GE(tries, 4u);
  EXPECT_LE(tries, 11u);
  Stop();
  EXPECT_EQ(Statuses(Series(1)), (std::set<std::string>{"R1 f 0", "R2 f 0", "R3 s 2"}));
}

TEST_F(AutoRoutingProcess, ATLSReceiverGetsTheSeriesOverTLS) {
  const std::string certs = dir_.Path() + "certs/";
  const TRun made = testsupport::MakePeerCertificate(certs, "RouteCA");
  ASSERT_EQ(made.status, 0) << made.output;
  const int scp = StartStorescp("SCPTLS", "+tls " + certs + "peer.key " + certs + "peer.pem -ic");
  AddParty(11, "SCPTLS", scp, true);
  AddRoutes({{"R1", 11, ""}});
  // The server trusts the test CA for its outgoing TLS connections.
  Start({"SSL_CERT_FILE=" + certs + "ca.pem"});
  StoreObjects(SeriesObjects(1, 1, 2));
  ASSERT_TRUE(WaitForFiles("SCPTLS", 2)) << Log() << ReadFile(dir_.Path() + "SCPTLS.txt");
  ASSERT_TRUE(WaitForLog("Status: Success; Count: 2;")) << Log();
  Stop();
  EXPECT_EQ(Statuses(Series(1)), (std::set<std::string>{"R1 s 2"}));
}

TEST_F(AutoRoutingProcess, StorageCommitmentDecidesTheOutcomeOfACommittedRoute) {
  if (!testsupport::EnsureNodePeers()) VR_TOOL_MISSING("dcmjs-dimse is not installed");
  const std::vector<std::string> modes = {"commit", "fail-one", "silent"};
  std::string firstOutput;  // the output file of the first receiver
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const std::string ae = "COMMIT" + std::to_string(i + 1);
    int port = 0;
    const std::string output = dir_.Path() + ae + ".txt";
    peers_.push_back(testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "node " + testsupport::NodePeersDir() + "route-commit-scp.js " + std::to_string(p) +
                 " 127.0.0.1 " + std::to_string(port_) + " " + ae + " ARCHIVE " + modes[i];
        },
        output));
    ASSERT_TRUE(peers_.back()) << ReadFile(output);
    if (i == 0) firstOutput = output;
    // The receiver reports to the archive, so it is a node that may
    // associate with it.
    AddParty(static_cast<int>(11 + i), ae, port);
  }
  AddRoutes({{"R1", 11, "", 0, "", true}, {"R2", 12, "", 0, "", true}, {"R3", 13, "", 0, "", true}});
  Start();
  StoreObjects(SeriesObjects(1, 1, 3));
  ASSERT_TRUE(WaitForLog("[AutoRouting] R2 - Storage commitment failed! Patient: Doe^John")) << Log();
  ASSERT_TRUE(WaitForLog("[AutoRouting] R3 - Storage commitment failed! Patient: Doe^John")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R1")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R2")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R3")) << Log();
  EXPECT_NE(ReadFile(firstOutput).find("ACTION "), std::string::npos);
  EXPECT_NE(ReadFile(firstOutput).find("REPORTED 0000"), std::string::npos) << ReadFile(firstOutput);
  EXPECT_NE(Log().find("R2 - Storage commitment failed. Wrong event type \"2\"."), std::string::npos)
      << Log();
  Stop();
  EXPECT_EQ(Statuses(Series(1)), (std::set<std::string>{"R1 s 3", "R2 f 3", "R3 f 3"}));
}

TEST_F(AutoRoutingProcess, EnhancedRoutesSendFurtherSeriesOfThePatient) {
  const int prior = StartStorescp("PRIOR");
  const int byTag = StartStorescp("BYTAG");
  AddParty(11, "PRIOR", prior);
  AddParty(12, "BYTAG", byTag);
  // Three studies of the patient are in the archive before the routes.
  Start();
  for (int study = 1; study <= 3; ++study) StoreObjects(SeriesObjects(study, study, 1));
  Stop();
  AddRoutes({{"R1", 11, "", 0, "prior"}, {"R2", 12, "", 0, "00181030"}}, 0.0);
  Start();
  StoreObjects(SeriesObjects(4, 4, 2));
  // A send follows its series until no instance came for the quiet time;
  // the further series go out after it.
  ASSERT_TRUE(WaitForFiles("PRIOR", 3, std::chrono::seconds(90))) << Log();
  ASSERT_TRUE(WaitForLog("[AutoRouting] R2 - Enhanced sending found 0 series.")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R1")) << Log();
  ASSERT_TRUE(WaitForIdlePass("R2")) << Log();
  std::set<std::string> priorFiles;
  for (const std::string& file : Received("PRIOR"))
    priorFiles.insert(std::filesystem::path(file).filename().string());
  // storescp names its files by modality and SOP instance UID.
  std::size_t fromStudy3 = 0, fromStudy4 = 0;
  for (const std::string& name : priorFiles) {
    if (name.find(Series(3) + ".") != std::string::npos) ++fromStudy3;
    if (name.find(Series(4) + ".") != std::string::npos) ++fromStudy4;
  }
  EXPECT_EQ(fromStudy3, 1u);
  EXPECT_EQ(fromStudy4, 2u);
  EXPECT_EQ(Received("BYTAG").size(), 2u) << Log();
  Stop();
  EXPECT_EQ(Statuses(Series(4)), (std::set<std::string>{"R1 s 2", "R2 s 2"}));
  EXPECT_TRUE(Statuses(Series(3)).empty()) << Log();
}

}  // namespace
