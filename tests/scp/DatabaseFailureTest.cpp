// Query and retrieve requests whose statement fails in the database while
// the association runs: every family answers a failure status, never
// Success without matches, with one Warning or Error line, and the next
// association is served once the database answers again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "host/Log.h"
#include "platform/SqlConnection.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/db/StoreFixtures.h"

namespace {

using controltest::Shell;
using controltest::TRun;
using servicetest::TServiceFixture;

constexpr const char* kReadHangProtRight = "97F27658631A89B372513CAECF4AFC0C94431285";
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.63.1";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1125.63.1.1";

// The tables the finders read.
constexpr std::array<const char*, 9> kQueriedTables = {"PATIENTS",     "STUDY",        "DICOMSERIES",
                                                       "DICOMINSTAN",  "SCHEPROCSTEP", "REQUESPROCED",
                                                       "IMAGSERVREQU", "GPSPS",        "HANGINPROTOC"};

using platform::LowerAscii;

// Makes the statements of a request fail in the database. One connection
// holds every row of each queried table changed but uncommitted, and one
// more row (for the empty tables) inserted: the server's reads wait
// for that transaction (read committed, no record versions, wait), so a
// finder's statement stops in the middle of the request. A second
// connection then cancels every waiting select of the other connections,
// which the database reports to the server as an error of that statement.
class TStatementBreaker {
 public:
  explicit TStatementBreaker(const std::string& path) : lockTx_(lock_), monitorTx_(monitor_) {
    for (TSqlConnection* connection : {&lock_, &monitor_}) {
      connection->SetDatabaseName(path);
      connection->SetUserName("SYSDBA");
      connection->Open();
    }
    lockTx_.Start();
    for (const char* table : kQueriedTables) {
      lock_.ExecuteImmediate(lockTx_, std::string("update ") + table + " set LASTUPDATE = LASTUPDATE");
      lock_.ExecuteImmediate(lockTx_, std::string("insert into ") + table + " (ID) values ('LOCKED-ROW')");
    }
    TSqlQuery own(lock_, lockTx_);
    own.SetSQL("select current_connection from rdb$database");
    own.Open();
    lockAttachment_ = own.Field(0).AsString();
    own.Close();
  }

  // The condition that a statement's text names a queried table: the
  // association's own look-ups (parties, rights, settings) are left alone.
  static std::string ReadsQueriedTable() {
    std::string condition;
    for (const char* table : kQueriedTables) {
      condition +=
          (condition.empty() ? " and (" : " or ") + std::string("mon$sql_text containing '") + table + "'";
    }
    return condition + ")";
  }

  ~TStatementBreaker() {
    lockTx_.RollbackQuietly();
    monitorTx_.RollbackQuietly();
    lock_.Close();
    monitor_.Close();
  }

  // Cancels waiting selects until the request has its answer (or the
  // deadline passes); answers how many were cancelled.
  int CancelUntilAnswered(std::future<std::string>& answer) {
    int cancelled = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      monitorTx_.Start();
      std::vector<std::string> ids;
      {
        TSqlQuery waiting(monitor_, monitorTx_);
        waiting.SetSQL(
            "select mon$statement_id from mon$statements where mon$state = 1 and mon$attachment_id <> "
            "current_connection and mon$attachment_id <> " +
            lockAttachment_ +
            " and (mon$sql_text starting with 'select' or mon$sql_text starting with 'SELECT')" +
            ReadsQueriedTable());
        for (waiting.Open(); !waiting.Eof(); waiting.Next()) ids.push_back(waiting.Field(0).AsString());
        waiting.Close();
      }
      for (const std::string& id : ids) {
        monitor_.ExecuteImmediate(monitorTx_, "delete from mon$statements where mon$statement_id = " + id);
      }
      monitorTx_.Commit();
      cancelled += static_cast<int>(ids.size());
    }
    return cancelled;
  }

 private:
  TSqlConnection lock_;
  TSqlConnection monitor_;
  TSqlTransaction lockTx_;
  TSqlTransaction monitorTx_;
  std::string lockAttachment_;
};

// Warning and Error lines logged after the line holding `marker`; -1 when
// the marker is no longer kept.
int FailureLinesSince(const std::string& marker) {
  std::vector<std::string> lines;
  GlobalLog().GetNonDebugLines(lines);  // newest first
  int count = 0;
  for (const std::string& line : lines) {
    if (line.find(marker) != std::string::npos) return count;
    if (line.find(" [Warning] ") != std::string::npos || line.find(" [Error] ") != std::string::npos) ++count;
  }
  return -1;
}

class DatabaseFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storetest::TObjectSpec object;
    object.file = "a.dcm";
    object.sop = std::string(kSeries) + ".1";
    object.study = kStudy;
    object.series = kSeries;
    const std::string input = fx_.Dir() + "input/";
    Shell("mkdir -p " + input);
    storetest::WriteObjects(input, {object});
    ASSERT_EQ(fx_.StoreSCU("SCU", "ARCHIVE", "", {input + object.file}).status, 0);

    auto relation = fx_.DB().NewDataset("relrolesrights");
    relation->FindItem("roleid")->SetAsString(controltest::kModalityRole);
    relation->FindItem("rightid")->SetAsString(kReadHangProtRight);
    ASSERT_TRUE(fx_.DB().InsertDataset("relrolesrights", *relation));
    GlobalSessionCache().ReloadUserSession(fx_.NodeID());

    TUserDetails sink;
    sink.AETitle = "SINK";
    sink.IPAddress = "127.0.0.1";
    sink.IPPort = std::to_string(sink_.Port());
    sink.RoleID = controltest::kModalityRole;
    sink.UserType = "DICOMModality";
    sink.Status = 1;
    sink.LoginName = "dest-SINK";
    ASSERT_TRUE(fx_.DB().AddUser(sink, {}, {}));
    received_ = fx_.Dir() + "received/";
    std::filesystem::create_directories(received_);
  }

  // The output of a DCMTK tool (debug output, which shows each response's
  // status) or of the npm query peer.
  std::string Run(bool peer, const std::string& args) {
    if (!peer)
      return fx_.Tool(args.substr(0, args.find(' ')), "-d " + args.substr(args.find(' ') + 1)).output;
    testsupport::EnsureNodePeers();
    return Shell("cd " + testsupport::NodePeersDir() + " && timeout 60 node query-scu.js 127.0.0.1 " +
                 std::to_string(fx_.Port()) + " SCU ARCHIVE " + args)
        .output;
  }

  TServiceFixture fx_;
  servicetest::TStoreSink sink_;
  std::string received_;
};

TEST_F(DatabaseFailureTest, EveryQueryFamilyAnswersAFailureAndServesAgainAfterwards) {
  struct TCase {
    const char* name;
    bool peer;            // the npm query peer instead of a DCMTK tool
    std::string args;     // the tool and its arguments, or the peer's
    const char* failure;  // the failure status as the tool shows it
    const char* success;  // the final success as the tool shows it
  };
  const std::string study = std::string(" -k StudyInstanceUID=") + kStudy;
  const std::vector<TCase> cases = {
      {"C-FIND patient level", false, "findscu -P -k QueryRetrieveLevel=PATIENT -k PatientID -k PatientName",
       "0xa700", "0x0000: success"},
      {"C-FIND study level", false, "findscu -S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID", "0xa700",
       "0x0000: success"},
      {"C-FIND series level", false,
       "findscu -S -k QueryRetrieveLevel=SERIES" + study + " -k SeriesInstanceUID", "0xa700",
       "0x0000: success"},
      {"C-FIND image level", false,
       "findscu -S -k QueryRetrieveLevel=IMAGE" + study + " -k SeriesInstanceUID=" + kSeries +
           " -k SOPInstanceUID",
       "0xa700", "0x0000: success"},
      {"modality worklist", false, "findscu -W -k PatientName -k ScheduledProcedureStepSequence[0].Modality",
       "0xa700", "0x0000: success"},
      {"C-MOVE", false, "movescu -S -aem SINK -k QueryRetrieveLevel=STUDY" + study, "0xa701",
       "0x0000: success"},
      {"C-GET", false, "getscu -S -od " + received_ + " -k QueryRetrieveLevel=STUDY" + study, "0xa701",
       "0x0000: success: sub-operations"},
      {"general purpose worklist", true, R"(find 1.2.840.10008.5.1.4.32.1 '{"SOPInstanceUID": ""}')",
       "response a700", "response 0000"},
      {"hanging protocol find", true, R"(find 1.2.840.10008.5.1.4.38.2 '{"SOPInstanceUID": ""}')",
       "response a700", "response 0000"},
      {"hanging protocol move", true, R"(move 1.2.840.10008.5.1.4.38.3 '{"SOPInstanceUID": ""}' SINK)",
       "response a701 0 0 0 0", "response 0000"},
      {"hanging protocol get", true, R"(get 1.2.840.10008.5.1.4.38.4 '{"SOPInstanceUID": ""}')",
       "response a701 0 0 0 0", "response 0000"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = std::string("[DatabaseFailureTest] ") + c.name;
    GlobalLog().Info(marker);
    {
      TStatementBreaker breaker(fx_.Database().Path());
      std::future<std::string> answer = std::async(std::launch::async, [&] { return Run(c.peer, c.args); });
      EXPECT_GE(breaker.CancelUntilAnswered(answer), 1);
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      const std::string out = LowerAscii(answer.get());
      EXPECT_NE(out.find(c.failure), std::string::npos) << out;
      EXPECT_EQ(out.find(c.success), std::string::npos) << "a failed query never answers success\n" << out;
      EXPECT_EQ(out.find(c.peer ? "response ff00" : "(pending)"), std::string::npos) << "nothing was sent\n"
                                                                                     << out;
    }
    EXPECT_EQ(FailureLinesSince(marker), 1);

    // The database answers again: so does the server, on a new association.
    const std::string out = LowerAscii(Run(c.peer, c.args));
    EXPECT_NE(out.find(c.success), std::string::npos) << out;
    EXPECT_EQ(out.find(c.failure), std::string::npos) << out;
  }
}

}  // namespace
