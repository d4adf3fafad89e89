// A08 updates per second through the HL7 listener into a real embedded
// database: MLLP framing, header check and partner session, parsing,
// mapping, the patient and visit rewrites and the acknowledgement, over one
// and over four connections (one per benchmark thread).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "BenchArchive.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "hl7/HL7Control.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/MLLPClient.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/IDGenerator.h"
#include "platform/SqlConnection.h"
#include "replication/ReplicationDB.h"
#include "session/SessionInfo.h"

namespace {

// Measures full round trips: a client thread sends an update and waits for the acknowledgement
// before it sends the next. The first call of Server builds the database, partner and listener and
// admits the patients, all before any timed loop. Later runs and threads share that server, while
// each thread opens its own connection and draws message numbers from one common counter.
constexpr int kPatients = 64;

// The name follows n % 97 while the benchmark picks the patient by n % 64, so successive updates
// of a patient carry different names: 1001 gives B41 the name Name31, and 1065 gives it Name95.
std::string Message(const std::string& event, int patient, long long n) {
  const std::string id = "B" + std::to_string(patient);
  return "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ADT^" + event + "|" + std::to_string(n) +
         "|P|2.3.1\rEVN|" + event + "|20260101120000\rPID|1||" + id + "^^^HOSP||Name" +
         std::to_string(n % 97) + "^Bench||19700101|M\rPV1|1|I|||||||||||||||||V" + id + "\r";
}

// One database, listener and partner for the whole run.
class TBenchServer {
 public:
  TBenchServer() {
    char pattern[] = "/tmp/hl7-mllp-bench-XXXXXX";
    folder_ = std::string(mkdtemp(pattern)) + "/";
    CreateGlobalLog();
    CreateGlobalSettings("");
    CreateGlobalIDGenerator();
    CreateDicomRegistries();
    CreateHL7Dictionaries();
    CreateHL7ToDICOMMappers();
    CreateGlobalSessionCache();
    db_ = CreateBenchDatabase(folder_ + "bench.fdb");
    accessLog_.SetDBInterface(db_.get());
    TUserDetails partner;
    partner.IPAddress = "127.0.0.1";
    partner.UserType = "HL7Application";
    // Application and facility must equal the third and fourth MSH fields that Message writes.
    partner.HL7SendApplication = "HIS";
    partner.HL7SendFacility = "WARD";
    partner.DicomAuthType = datNone;
    partner.RoleID = kPendingHL7PartnerRoleID;  // "HL7 Application", with hl7_writeto
    (void)db_->AddUser(partner, {}, {});
    control_.SetBindAddress("127.0.0.1");
    // Port 0 lets the system pick a free port, so Connect can ask for the number only after Start.
    control_.SetPort("0");
    control_.SetDB(db_.get());
    control_.SetAccessLog(&accessLog_);
    control_.SetWorklistMappingRule("");
    control_.Start();
    TMLLPClient client;
    Connect(client);
    std::string reply;
    for (int p = 0; p < kPatients; ++p) (void)client.SendMessage(Message("A01", p, p), reply);
  }
  // The listener stops first, since it and the access log hold plain pointers to the database; the
  // folder goes last, once the database is disconnected.
  ~TBenchServer() {
    control_.Stop();
    accessLog_.SetDBInterface(nullptr);
    db_->SetConnected(false);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  void Connect(TMLLPClient& client) {
    client.SetHost("127.0.0.1");
    client.SetPort(std::to_string(control_.GetListenPort()));
    client.SetTimeout(60000);
    (void)client.Connect();
  }

 private:
  std::string folder_;
  std::unique_ptr<TDBInterface> db_;
  TAccessLog accessLog_;
  THL7Control control_;
};

TBenchServer& Server() {
  // Initialisation of a local static is thread-safe: threads arriving together wait until one has
  // built the server.
  static TBenchServer server;
  return server;
}

// Starts above the numbers 0 to 63 used for the admissions, so no message number repeats.
std::atomic<long long> nextMessage{1000};

void BM_A08OverMLLP(benchmark::State& state) {
  TBenchServer& server = Server();
  TMLLPClient client;
  server.Connect(client);
  std::string reply;
  for (auto _ : state) {
    const long long n = ++nextMessage;
    // A delivered message is not enough: the reply must also carry the accept code AA.
    if (!client.SendMessage(Message("A08", static_cast<int>(n % kPatients), n), reply) ||
        reply.find("MSA|AA|") == std::string::npos) {
      state.SkipWithError("an update was not accepted");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time is needed because the work happens in the server's threads while the client
// thread sleeps.
BENCHMARK(BM_A08OverMLLP)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
