// The retrying starts of the test fixtures: a listener whose first port
// another program took between the pick and the bind ends up listening on
// another port, for each kind of listener the tests start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "server/Server.h"
#include "support/Background.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/InstanceProcess.h"
#include "support/process/ServerTestSupport.h"

namespace {

// Listens on a free loopback port for as long as it lives, as another
// program would.
class TOtherListener {
 public:
  TOtherListener() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int port = testsupport::FreePort();
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 4) == 0) {
        port_ = port;
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~TOtherListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An in-process server with one DICOM listener; stopped when it goes.
struct TInProcessServer {
  servertest::TDicomSingletons singletons;
  servertest::TSandbox box;
  std::unique_ptr<TServer> server;
  ~TInProcessServer() {
    if (server) (void)server->Stop();
  }
};

std::string DicomConfig(const std::string& data, int port) {
  return "<CONFIG DataDir=\"" + data + "\" LoggingType=\"file\"><Storage><File Path=\"" + data +
         "storage/\"/></Storage><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
         std::to_string(port) + "\"/></Dicom></CONFIG>";
}

TEST(ListeningStart, AStartWhoseFirstPortIsTakenListensOnAnother) {
  if (testsupport::Shell("which storescp").status != 0) VR_TOOL_MISSING("storescp is missing");
  struct TCase {
    const char* name;
    // Starts the listener through the fixtures' retrying start, first on
    // `port`; answers what keeps it listening (nothing when no start
    // listened) and leaves the port listened on in `port`.
    std::function<std::shared_ptr<void>(int& port, const std::string& dir)> start;
    bool runsTheServer = false;
  };
  const TCase cases[] = {
      {"program peer (StartListeningPeer)",
       [](int& port, const std::string& dir) -> std::shared_ptr<void> {
         return testsupport::StartListeningPeer(
             port, [](int p) { return "storescp -aet PEER " + std::to_string(p); }, dir + "storescp.txt");
       }},
      {"server process (StartServerListening)",
       [](int& port, const std::string& dir) -> std::shared_ptr<void> {
         std::filesystem::create_directories(dir + "data");
         std::filesystem::create_directories(dir + "tmp");
         servertest::PlaceExecutable(dir + "viderivoza");
         auto server = std::make_shared<std::unique_ptr<TChildProcess>>();
         const bool started = servertest::StartServerListening(dir, {&port}, [&]() -> TChildProcess& {
           if (*server) {
             (*server)->Terminate(SIGTERM);
             (void)(*server)->Wait();
           }
           testsupport::WriteFile(dir + "server.cfg", DicomConfig(dir + "data/", port));
           *server = testsupport::StartProgram({dir + "viderivoza", "-r", dir + "server.cfg"},
                                               dir + "out.txt", "", {"TMPDIR=" + dir + "tmp"});
           return **server;
         });
         return started ? server : nullptr;
       },
       true},
      {"in-process server (TServer)",
       [](int& port, const std::string&) -> std::shared_ptr<void> {
         auto running = std::make_shared<TInProcessServer>();
         const bool started = testsupport::StartListening({&port}, [&] {
           if (running->server) (void)running->server->Stop();
           // A file of its own per port: the sandbox's settings keep what
           // they read from a file name once.
           const std::string cfg = running->box.WriteConfig(
               "a" + std::to_string(port) + ".cfg",
               running->box.Config("", "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                                           std::to_string(port) + "\"/></Dicom>"));
           running->server = std::make_unique<TServer>(running->box.Environment({"--run", cfg}));
           // A start whose only listener could not bind answers false.
           return running->server->Start();
         });
         return started ? running : nullptr;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runsTheServer && !std::filesystem::exists(VIDERIVOZA_EXE)) continue;  // not built here
    testsupport::TTempDir dir;
    const TOtherListener other;
    ASSERT_NE(other.Port(), 0);
    int port = other.Port();
    const std::shared_ptr<void> listener = c.start(port, dir.Path());
    ASSERT_TRUE(listener);
    EXPECT_NE(port, other.Port());
    EXPECT_TRUE(testsupport::Listening(port));
  }
}

// A held port refuses connections and keeps other programs off it until
// it relays them to a listener of the test's choosing.
TEST(HeldPort, RefusesUntilItRelaysToTheReceiver) {
  if (testsupport::Shell("which storescp echoscu").status != 0) VR_TOOL_MISSING("DCMTK is missing");
  testsupport::TTempDir dir;
  testsupport::THeldPort held;
  const std::string echo = "echoscu -to 5 -aec PEER 127.0.0.1 " + std::to_string(held.Port());
  EXPECT_FALSE(testsupport::Listening(held.Port()));
  EXPECT_NE(testsupport::Shell(echo).status, 0);
  // Another program cannot take it.
  int port = held.Port();
  auto refused = testsupport::StartListeningPeer(
      port, [](int p) { return "storescp -aet PEER " + std::to_string(p); }, dir.Path() + "refused.txt", 1);
  EXPECT_EQ(refused, nullptr);

  port = 0;
  auto receiver = testsupport::StartListeningPeer(
      port, [](int p) { return "storescp -aet PEER " + std::to_string(p); }, dir.Path() + "storescp.txt");
  ASSERT_TRUE(receiver);
  held.Relay(port);
  const testsupport::TRun relayed = testsupport::Shell(echo);
  EXPECT_EQ(relayed.status, 0) << relayed.output;
}

}  // namespace
