// Three server processes that replicate with each other: objects stored on
// two of them reach all three, also when the third is killed midway and
// comes back, and the five tables of the archive end equal in the three
// database files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kTables = {"PATIENTS", "STUDY", "DICOMSERIES", "DICOMINSTAN",
                                          "SYS_REP_DELETE"};

struct TReplicaProcess {
  TReplicaProcess(std::string address, std::vector<std::string> peers)
      : Address(std::move(address)), Peers(std::move(peers)) {}

  std::string Address;
  std::vector<std::string> Peers;
  int DicomPort = 0;
  servertest::TServerInstance Instance;

  void Configure() {
    std::string peers;
    for (const std::string& peer : Peers) peers += peer + ":6598;";
    Instance.ListenOn({&DicomPort}, [this, peers] {
      Instance.WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                           std::to_string(DicomPort) + "\"/></Dicom><DB><Replication Bind=\"" + Address +
                           "\" Port=\"6598\" SecureCommitCount=\"2\" MaintenanceInterval=\"1\" Peers=\"" +
                           peers + "\"/></DB>");
    });
    std::unique_ptr<TDBInterface> db = Instance.NewDatabase();
    TUserDetails modality;
    modality.AETitle = "MOD";
    modality.IPAddress = "127.0.0.1";
    modality.RoleID = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";  // the seeded modality role
    modality.UserType = "DICOMModality";
    modality.DicomAuthType = datDicom;
    modality.Status = 1;
    ASSERT_TRUE(db->AddUser(modality, {}, {}));
    db->SetConnected(false);
  }

  std::string Dump() const {
    std::string statements;
    for (const std::string& table : kTables)
      statements += "select 'ROW=' || id || '/' || hash from " + table + " order by id;\n";
    return Instance.Sql(statements).output;
  }
};

// The objects `first` .. `last` - 1 of one patient (UIDs below `digit`),
// written into `folder`.
std::vector<std::string> Objects(const std::string& folder, const std::string& digit, int first, int last) {
  std::vector<std::string> files;
  for (int n = first; n < last; ++n) {
    files.push_back(servertest::WriteCTObject(folder, digit + "." + std::to_string(n),
                                              "1.2.3.77." + digit + ".1", "1.2.3.77." + digit, "P" + digit));
  }
  return files;
}

bool Stored(const testsupport::TRun& run) { return run.status == 0; }

}  // namespace

TEST(ReplicationProcessTest, ThreeServersEndEqual) {
  if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  TReplicaProcess a{"127.0.0.2", {"127.0.0.3", "127.0.0.4"}};
  TReplicaProcess b{"127.0.0.3", {"127.0.0.2", "127.0.0.4"}};
  TReplicaProcess c{"127.0.0.4", {"127.0.0.2", "127.0.0.3"}};
  for (TReplicaProcess* server : {&a, &b, &c}) {
    server->Configure();
    ASSERT_NO_FATAL_FAILURE(server->Instance.Start());
  }
  const std::string folder = a.Instance.dir_.Path() + "in/";
  const std::vector<std::string> onA = Objects(folder, "1", 0, 60);
  const std::vector<std::string> onC = Objects(folder, "2", 0, 60);
  auto half = [](const std::vector<std::string>& files, bool second) {
    return second ? std::vector<std::string>(files.begin() + 30, files.end())
                  : std::vector<std::string>(files.begin(), files.begin() + 30);
  };
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", half(onA, false))));
  ASSERT_TRUE(Stored(servertest::StoreSCU(c.DicomPort, "-aet MOD -aec ARCHIVE", half(onC, false))));
  b.Instance.Kill();
  ASSERT_TRUE(Stored(servertest::StoreSCU(a.DicomPort, "-aet MOD -aec ARCHIVE", half(onA, true))));
  ASSERT_TRUE(Stored(servertest::StoreSCU(c.DicomPort, "-aet MOD -aec ARCHIVE", half(onC, true))));
  std::vector<std::size_t> before;
  for (TReplicaProcess* server : {&a, &b, &c}) before.push_back(server->Instance.Log().size());
  ASSERT_NO_FATAL_FAILURE(b.Instance.Start());

  // Each server, after B's restart, runs a comparison that finds every
  // table of the archive equal.
  int index = 0;
  for (TReplicaProcess* server : {&a, &b, &c}) {
    const std::size_t from = before[static_cast<std::size_t>(index++)];
    for (const std::string& table : kTables) {
      const std::string line = "Found 0 unequel hash nodes for db table \"" + table + "\"";
      EXPECT_TRUE(testsupport::WaitUntil(
          [&] {
            // A restarted server may begin a new log.
            const std::string log = server->Instance.Log();
            return log.find(line, log.size() >= from ? from : 0) != std::string::npos;
          },
          5min))
          << server->Address << " " << table;
    }
  }
  for (TReplicaProcess* server : {&a, &b, &c}) server->Instance.Stop();

  const std::string dumpA = a.Dump();
  EXPECT_EQ(servertest::Count(dumpA, "ROW="), 2u * (1 + 1 + 1 + 60)) << dumpA;
  EXPECT_EQ(b.Dump(), dumpA);
  EXPECT_EQ(c.Dump(), dumpA);
  for (TReplicaProcess* server : {&a, &b, &c}) {
    const std::string log = server->Instance.Log();
    EXPECT_NE(log.find("[DBRepCommunication]"), std::string::npos) << server->Address;
    EXPECT_EQ(log.find("[ReplicationDB] Exception"), std::string::npos) << server->Address;
  }
}
