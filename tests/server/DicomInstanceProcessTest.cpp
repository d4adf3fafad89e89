// The server executable with DICOM listening instances, driven by the DCMTK
// tools as modalities would drive it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "platform/Socket.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";

using testsupport::Shell;
using testsupport::TRun;

using servertest::Count;

// Threads of a running process, from /proc.
int ThreadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int DescriptorCount(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A loopback connection that has sent the first byte of an association
// request and then stays silent; -1 when the connect failed.
int SlowConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  ::send(fd, "\x01", 1, MSG_NOSIGNAL);
  return fd;
}

// One system call of an strace -f log: its thread, name, arguments, result
// and the place of its completion among all completed calls.
struct TTracedCall {
  int pid = 0;
  std::string name;
  std::string args;
  long result = -1;
  std::size_t done = 0;
};

// The calls of a trace written by strace -f, in the order they completed;
// a call split by another thread's ("<unfinished ...>" ... "resumed>")
// counts where it was resumed.
std::vector<TTracedCall> ParseTrace(const std::string& text) {
  std::vector<TTracedCall> calls;
  std::map<int, TTracedCall> pending;
  auto finish = [&](TTracedCall call, const std::string& tail) {
    const std::size_t equals = tail.rfind(" = ");
    if (equals == std::string::npos) return;
    call.result = std::strtol(tail.c_str() + equals + 3, nullptr, 10);
    call.args += tail.substr(0, equals);
    call.done = calls.size();
    calls.push_back(std::move(call));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char* rest = nullptr;
    const long pid = std::strtol(line.c_str(), &rest, 10);
    std::string body(rest);
    body.erase(0, body.find_first_not_of(' '));
    if (body.rfind("<... ", 0) == 0) {
      const std::size_t resumed = body.find(" resumed>");
      auto it = pending.find(static_cast<int>(pid));
      if (resumed == std::string::npos || it == pending.end()) continue;
      TTracedCall call = std::move(it->second);
      pending.erase(it);
      finish(std::move(call), body.substr(resumed + 9));
      continue;
    }
    const std::size_t open = body.find('(');
    if (open == std::string::npos || body.rfind("---", 0) == 0 || body.rfind("+++", 0) == 0) continue;
    TTracedCall call;
    call.pid = static_cast<int>(pid);
    call.name = body.substr(0, open);
    const std::size_t unfinished = body.find(" <unfinished ...>");
    if (unfinished != std::string::npos) {
      call.args = body.substr(open, unfinished - open);
      pending[call.pid] = std::move(call);
    } else {
      finish(std::move(call), body.substr(open));
    }
  }
  return calls;
}

class DicomInstanceProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    MakeTlsFiles();
    ListenOn({&port_, &tlsPort_}, [this] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(port_) +
                      "\"/><Server1 Bind=\"127.0.0.1\" Port=\"" + std::to_string(tlsPort_) +
                      "\" SSLEngine=\"True\" SSLCertificateFile=\"server.pem\" "
                      "SSLCertificateKeyFile=\"server.key\"/></Dicom>",
                  " AutoAddUsers=\"True\"");
    });
  }

  void MakeTlsFiles() {
    const std::string certs = dir_.Path() + "certs/";
    for (const std::string& step : {
             std::string("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"),
             std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                         "-subj /CN=InstanceTestCA"),
             std::string("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
                         "-subj /CN=127.0.0.1"),
             std::string("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                         "-out server.pem -days 2 -extfile san.ext"),
         }) {
      TRun run = Shell("cd " + certs + " && " + step);
      ASSERT_EQ(run.status, 0) << run.output;
    }
  }

  // `descriptorLimit` > 0 runs the server under that RLIMIT_NOFILE;
  // `wrapper` runs it through another program (e.g. strace and its
  // switches).
  void Start(int descriptorLimit = 0, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> through = wrapper;
    if (descriptorLimit > 0) {
      const std::string limit = std::to_string(descriptorLimit);
      // prlimit runs the server in its own process, so the child is the
      // server.
      through.insert(through.begin(), {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit});
    }
    TInstanceProcess::Start({}, through);
  }

  std::vector<std::string> StoredFiles() { return servertest::StoredFiles(dir_.Path() + "storage"); }

  void AddParty(const std::string& id, const std::string& aeTitle, const std::string& role, int authType,
                const std::string& login = {}, const std::string& password = {}) {
    const std::string salt = "0123456789ABCDEF";
    TRun run = Sql(
        "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, dicomauthtype, usertype, "
        "roleid, status) values ('" +
        id + "', '" + login + "', '" + SHA1Hex(salt + password) + "', '" + salt + "', '" + aeTitle +
        "', '127.0.0.1', " + std::to_string(authType) + ", 'DICOMModality', '" + role + "', 1);\ncommit;");
    ASSERT_EQ(run.status, 0) << run.output;
  }

  std::string File(const std::string& n, const std::string& series) {
    return servertest::WriteCTObject(dir_.Path() + "in/", n, series);
  }

  TRun StoreSCU(const std::string& args, const std::vector<std::string>& files, int port = 0) {
    return servertest::StoreSCU(port ? port : port_, args, files);
  }

  int port_ = 0;
  int tlsPort_ = 0;
};

TEST_F(DicomInstanceProcess, ModalitiesStoreAndAreCheckedAsConfigured) {
  // The parties go in before the first start.
  PlaceDatabase();
  AddParty("0000000000000000000000000000000000000001", "MOD", kModalityRole, 0);
  AddParty("0000000000000000000000000000000000000002", "READER", kHL7Role, 0);
  AddParty("0000000000000000000000000000000000000003", "EXPL", kModalityRole, 0);
  AddParty("0000000000000000000000000000000000000004", "", kModalityRole, 2, "u", "p");
  ASSERT_EQ(Sql("insert into usersettings (id, userid, module, name, setting) values "
                "('0000000000000000000000000000000000000010', '0000000000000000000000000000000000000003', "
                "'extuser', 'prefsendtransfersyntax', '1.2.840.10008.1.2.1');\ncommit;")
                .status,
            0);
  Start();

  const std::string series1 = "1.2.826.0.1.3680043.2.1125.57.2";
  const std::string series2 = "1.2.826.0.1.3680043.2.1125.57.3";
  TRun stored =
      StoreSCU("-aet MOD -aec ARCHIVE", {File("11", series1), File("12", series1), File("13", series2)});
  EXPECT_EQ(stored.status, 0) << stored.output;

  TRun unknown = StoreSCU("-aet NOBODY -aec ARCHIVE", {File("21", series1)});
  EXPECT_NE(unknown.output.find("Calling AE Title Not Recognized"), std::string::npos) << unknown.output;
  StoreSCU("-aet NOBODY -aec ARCHIVE", {File("21", series1)});
  EXPECT_TRUE(WaitForLog("[DicomControl] Pending user already exists!"));

  TRun wrongCalled = StoreSCU("-aet MOD -aec archive", {File("22", series1)});
  EXPECT_NE(wrongCalled.output.find("Called AE Title Not Recognized"), std::string::npos)
      << wrongCalled.output;

  TRun reader = StoreSCU("-aet READER -aec ARCHIVE", {File("23", series1)});
  EXPECT_NE(reader.output.find("Refused: OutOfResources"), std::string::npos) << reader.output;
  EXPECT_TRUE(WaitForLog("[DicomControl] Storage - Missing user right."));

  EXPECT_EQ(StoreSCU("-aet ANYONE -aec ARCHIVE -usr u -pwd p", {File("24", series2)}).status, 0);
  TRun wrongPassword = StoreSCU("-aet ANYONE -aec ARCHIVE -usr u -pwd q", {File("25", series2)});
  EXPECT_NE(wrongPassword.output.find("Association Rejected"), std::string::npos) << wrongPassword.output;

  TRun narrowed = StoreSCU("-aet EXPL -aec ARCHIVE -xi", {File("26", series2)});
  EXPECT_NE(narrowed.output.find("No Acceptable Presentation Contexts"), std::string::npos)
      << narrowed.output;
  EXPECT_EQ(StoreSCU("-aet EXPL -aec ARCHIVE", {File("27", series2)}).status, 0);

  // The TLS instance: verified by the test CA, and no plain TCP.
  const std::string ca = dir_.Path() + "certs/ca.pem";
  TRun echo =
      Shell("echoscu +tla +cf " + ca + " -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(tlsPort_));
  EXPECT_EQ(echo.status, 0) << echo.output;
  EXPECT_EQ(StoreSCU("+tla +cf " + ca + " -aet MOD -aec ARCHIVE", {File("28", series2)}, tlsPort_).status, 0);
  TRun plain = Shell("echoscu -to 5 -ta 5 -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(tlsPort_));
  EXPECT_NE(plain.status, 0) << plain.output;

  Stop();
  TRun rows =
      Sql("select 'N=' || count(*) from dicominstan;\n"
          "select 'P=' || count(*) from users where aetitle = 'NOBODY' and status = 2;\n"
          "select 'A=' || count(*) from accesslist where module = 'dicom' and submodule = 'store' and "
          "accesstype = 1 and userid = '0000000000000000000000000000000000000001';");
  EXPECT_NE(rows.output.find("N=6"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("P=1"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("A=2"), std::string::npos) << rows.output;
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() + "storage"))
    if (e.path().extension() == ".dcm" && e.path().string().find("/DELETE/") == std::string::npos) ++files;
  EXPECT_EQ(files, 6u);
}

TEST_F(DicomInstanceProcess, SlowConnectionsNeitherExhaustTheServerNorLockARegisteredNodeOut) {
  ListenOn({&port_}, [this] {
    WriteConfig(
        "<Dicom AETitle=\"ARCHIVE\" AssociationRequestTimeout=\"2\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
        std::to_string(port_) + "\"/></Dicom>");
  });
  PlaceDatabase();
  AddParty("0000000000000000000000000000000000000001", "MOD", kModalityRole, 0);
  Start(1024);
  const int threadsBefore = ThreadCount(server_->Pid());
  ASSERT_GT(threadsBefore, 0);

  // This process needs a descriptor per connection too.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 2200u);
  rlimit raised = own;
  raised.rlim_cur = std::max<rlim_t>(own.rlim_cur, 2200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  std::vector<int> slow;
  for (int i = 0; i < 2000; ++i) {
    int fd = SlowConnection(port_);
    if (fd >= 0) slow.push_back(fd);
  }
  const auto flooded = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.size(), 2000u);
  // Bounded by half the descriptor limit, not by the flood.
  EXPECT_LE(ThreadCount(server_->Pid()), threadsBefore + 512 + 8);
  EXPECT_LT(DescriptorCount(server_->Pid()), 1024);

  // The registered node gets in once the timer has ended the slow ones.
  TRun echo;
  const auto echoDeadline = flooded + std::chrono::seconds(20);
  do {
    echo = Shell("echoscu -to 5 -ta 5 -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(port_));
    if (echo.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (echo.status != 0 && std::chrono::steady_clock::now() < echoDeadline);
  EXPECT_EQ(echo.status, 0) << echo.output;

  // Every slow connection was closed: at once when refused, else by the
  // two-second timer.
  std::size_t closed = 0;
  std::vector<bool> seen(slow.size(), false);
  while (closed < slow.size() && std::chrono::steady_clock::now() < flooded + std::chrono::seconds(6)) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (seen[i]) continue;
      pollfd p{slow[i], POLLIN, 0};
      char byte = 0;
      if (::poll(&p, 1, 0) == 1 && ::recv(slow[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        seen[i] = true;
        ++closed;
      }
    }
  }
  EXPECT_EQ(closed, slow.size()) << "not closed within the timer";
  for (int fd : slow) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &own);

  // Idle connection threads end, so the pool shrinks back.
  const auto shrinkDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (ThreadCount(server_->Pid()) > threadsBefore + 2 && std::chrono::steady_clock::now() < shrinkDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(ThreadCount(server_->Pid()), threadsBefore + 2);

  Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("Dicom instance 0 listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos);
  EXPECT_GE(Count(log, "[TCPServer] Connection limit of 512 reached"), 1u);
  // Beside the start's note that no administrator exists yet.
  EXPECT_LE(Count(log, " Warning] ") - Count(log, "No administrator"), 2u) << log.substr(0, 4000);
}

TEST_F(DicomInstanceProcess, ObjectsReportedStoredSurviveAKillDuringFourAssociations) {
  PlaceDatabase();
  AddParty("0000000000000000000000000000000000000001", "MOD", kModalityRole, 0);
  Start();
  // Four associations at once, one series each; the objects are written in
  // one pydicom process, each file named by its SOP instance UID.
  std::vector<servicestest::TObject> objects;
  std::vector<std::vector<std::string>> files(4);
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 40; ++i) {
      servicestest::TObject& object = objects.emplace_back();
      object.sop = servertest::ObjectUID(std::to_string(s + 1) + "00" + std::to_string(i + 1));
      object.series = "1.2.826.0.1.3680043.2.1125.58." + std::to_string(s + 1);
      files[s].push_back(dir_.Path() + "in/" + object.sop + ".dcm");
    }
  }
  servicestest::WriteObjects(dir_.Path() + "in", objects);
  std::vector<TRun> runs(4);
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&, s] { runs[s] = StoreSCU("-aet MOD -aec ARCHIVE", files[s]); });
  testsupport::WaitUntil([&] { return StoredFiles().size() >= 20; });
  Kill();
  for (auto& t : senders) t.join();

  // What storescu was told was stored.
  const std::vector<std::string> reported = servertest::ReportedStored(runs);
  ASSERT_FALSE(reported.empty());
  EXPECT_LT(reported.size(), 160u);  // the kill came in the middle of the run

  Start();  // the database and the store come up again after the kill
  Stop();
  const TRun rows = Sql("select 'U=' || dcm080018, 'F=' || filename from dicominstan;");
  ASSERT_EQ(rows.status, 0) << rows.output;
  const std::vector<std::string> uids = servertest::Tagged(rows.output, "U");
  const std::vector<std::string> names = servertest::Tagged(rows.output, "F");
  const std::vector<std::string> stored = StoredFiles();
  for (const std::string& uid : reported) {
    SCOPED_TRACE(uid);
    EXPECT_NE(std::find(stored.begin(), stored.end(), uid + ".dcm"), stored.end());
    EXPECT_EQ(std::count(uids.begin(), uids.end(), uid), 1);
  }
  // Every row has its file.
  EXPECT_EQ(names.size(), uids.size()) << rows.output;
  for (const std::string& name : names)
    EXPECT_NE(std::find(stored.begin(), stored.end(), name), stored.end()) << name;
}

// Every object's redo record, with the file's digest, is written before the
// file gets its name; the file, its folder and the record are flushed after
// that and before the C-STORE response, while no database page is written
// before it: what the modality is told is stored is on the disk, and the
// rows follow. (A name that a power loss keeps without the bytes is told
// apart by the digest at the next start.)
TEST_F(DicomInstanceProcess, EachAnswerFollowsTheFlushesOfItsObject) {
  PlaceDatabase();
  AddParty("0000000000000000000000000000000000000001", "MOD", kModalityRole, 0);
  const std::string trace = dir_.Path() + "trace.txt";
  Start(0, {"strace", "-f", "-y", "-s", "4096", "-o", trace, "-e",
            "trace=fdatasync,fsync,sync_file_range,write,pwrite64,sendmsg,sendto,linkat,openat"});
  std::vector<std::vector<std::string>> files(2);
  std::vector<std::string> uids;
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(s + 7) + "0" + std::to_string(i + 10);
      files[s].push_back(File(n, "1.2.826.0.1.3680043.2.1125.59." + std::to_string(s + 1)));
      uids.push_back(servertest::ObjectUID(n));
    }
  }
  std::vector<TRun> runs(2);
  std::vector<std::thread> senders;
  for (int s = 0; s < 2; ++s)
    senders.emplace_back([&, s] { runs[s] = StoreSCU("-aet MOD -aec ARCHIVE", files[s]); });
  for (auto& t : senders) t.join();
  for (const TRun& run : runs) {
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Count(run.output, "Received Store Response (Success)"), 10u) << run.output;
  }
  // strace ends with the server it runs.
  const std::string server = Shell("pgrep -P " + std::to_string(server_->Pid())).output;
  ASSERT_FALSE(server.empty());
  kill(std::stoi(server), SIGTERM);
  (void)server_->Wait();
  server_.reset();

  const std::vector<TTracedCall> calls = ParseTrace(ReadFile(trace));
  const std::string database = data_ + "rorivavore.vav";
  auto isSocket = [](const TTracedCall& c) {
    return c.args.find("<TCP") != std::string::npos || c.args.find("<socket:") != std::string::npos;
  };
  for (std::size_t index = 0; index < uids.size(); ++index) {
    const std::string& uid = uids[index];
    SCOPED_TRACE(uid);
    // The response names the object; the thread that sent it stored it.
    auto response = std::find_if(calls.begin(), calls.end(), [&](const TTracedCall& c) {
      return (c.name == "write" || c.name == "sendmsg" || c.name == "sendto") && c.result > 0 &&
             isSocket(c) && c.args.find(uid) != std::string::npos;
    });
    ASSERT_NE(response, calls.end());
    const int thread = response->pid;
    auto link = std::find_if(calls.begin(), response, [&](const TTracedCall& c) {
      return c.pid == thread && c.name == "linkat" && c.result == 0 &&
             c.args.find(uid + ".dcm") != std::string::npos;
    });
    ASSERT_NE(link, response) << "the file got its name before the answer";
    auto previous = std::find_if(std::make_reverse_iterator(link), calls.rend(),
                                 [&](const TTracedCall& c) { return c.pid == thread && c.name == "linkat"; });
    const std::size_t from = previous == calls.rend() ? 0 : previous->done;
    // The storing thread flushes the file itself; the folder's flush may
    // run on a flushing thread meanwhile.
    EXPECT_TRUE(std::any_of(link, response, [&](const TTracedCall& c) {
      return c.pid == thread && c.name == "fdatasync" && c.result == 0;
    })) << "file flushed after it was named, before the answer";
    const std::size_t named = link->args.find(uid + ".dcm");
    const std::size_t quote = link->args.rfind('"', named);
    ASSERT_NE(quote, std::string::npos) << link->args;
    const std::string folder = link->args.substr(quote + 1, link->args.rfind('/', named) - quote - 1);
    EXPECT_TRUE(std::any_of(link, response,
                            [&](const TTracedCall& c) {
                              return c.name == "fsync" && c.result == 0 &&
                                     c.args.find("<" + folder + ">") != std::string::npos;
                            }))
        << "folder " << folder << " flushed after the name, before the answer";
    // The engine writes its pages through (forced writes) on a descriptor
    // opened for synchronous writes: a page write has reached the disk when
    // the call returns.
    auto opened = std::find_if(std::make_reverse_iterator(response), calls.rend(), [&](const TTracedCall& c) {
      return c.name == "openat" && c.result >= 0 && c.args.find("\"" + database + "\"") != std::string::npos;
    });
    ASSERT_NE(opened, calls.rend());
    EXPECT_TRUE(opened->args.find("O_DSYNC") != std::string::npos ||
                opened->args.find("O_SYNC") != std::string::npos)
        << opened->args;
    // The redo record naming the file as stored (the last of the object's
    // records, its intent comes first), written by the storing thread; its
    // flush may run while the file and the folder are flushed, on
    // whichever thread leads the shared flush, and ends before the answer.
    auto last = std::find_if(std::make_reverse_iterator(response),
                             std::make_reverse_iterator(calls.begin() + from), [&](const TTracedCall& c) {
                               return c.pid == thread && (c.name == "pwrite64" || c.name == "write") &&
                                      c.result > 0 && c.args.find(".redo>") != std::string::npos &&
                                      c.args.find(uid + ".dcm") != std::string::npos;
                             });
    ASSERT_NE(last, std::make_reverse_iterator(calls.begin() + from))
        << "redo record written for this object before the answer";
    auto record = std::prev(last.base());
    // A received file is recorded before it is named, so that the record's
    // flush runs alongside the file's and the folder's, not after them.
    EXPECT_LT(record - calls.begin(), link - calls.begin()) << "redo record written before the file's name";
    EXPECT_TRUE(std::any_of(record, response, [&](const TTracedCall& c) {
      return c.name == "fdatasync" && c.result == 0 && c.args.find(".redo>") != std::string::npos;
    })) << "redo record flushed before the answer";
    // The rows follow the answer: the storing thread writes no database
    // page between the file's name and the answer, also for the first
    // object of a series, whose access-log row the log's own thread writes.
    EXPECT_FALSE(std::any_of(link, response, [&](const TTracedCall& c) {
      return c.pid == thread && c.args.find(database) != std::string::npos &&
             (c.name == "pwrite64" || c.name == "write") && c.result > 0;
    })) << "no database page written by the storing thread before the answer";
  }
  // The access rows still came: one per series for the sender.
  const TRun rows =
      Sql("select 'A=' || count(*) from accesslist where module = 'dicom' and submodule = 'store' and "
          "accesstype = 1 and userid = '0000000000000000000000000000000000000001';");
  EXPECT_NE(rows.output.find("A=2"), std::string::npos) << rows.output;
}

}  // namespace
