// Listeners whose port another program holds: the log names the instance,
// its address and its port; the server keeps what does listen, and ends
// with an error when nothing could.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "support/Background.h"
#include "support/process/InstanceProcess.h"

namespace {

using namespace std::chrono_literals;

class ListenerProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
  }

  // Runs the server until it reports the end of its start.
  void StartAndWaitForActivation() {
    server_ = testsupport::StartProgram({exe_, "-r", dir_.Path() + "server.cfg"}, dir_.Path() + "out.txt", "",
                                        {"TMPDIR=" + dir_.Path() + "tmp"});
    ++starts_;
    ASSERT_TRUE(WaitForLog("Server starting...", starts_)) << Log();
  }
};

// Holds the loopback port `port` with a listening socket; false when
// another program holds it already.
bool Hold(TTCPBlockSocket& holder, int port) {
  holder.Bind("127.0.0.1", std::to_string(port));
  holder.Listen();
  return holder.GetLastError() == 0;
}

TEST_F(ListenerProcess, APortThatIsTakenIsNamedInTheLog) {
  int dicom = 0, web = 0, hl7 = 0;
  const std::vector<int*> ports = {&dicom, &web, &hl7};
  auto listeners = [&] {
    return "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(dicom) +
           "\"/></Dicom><Web><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(web) +
           "\"/></Web><HL7 Enabled=\"True\" Bind=\"127.0.0.1\" Port=\"" + std::to_string(hl7) + "\"/>";
  };
  struct Case {
    const char* name;
    int* taken;
    std::string line;  // before the port
  };
  const Case cases[] = {
      {"dicom", &dicom,
       "Error] Unable to activate dicom server. Message: Dicom instance 0 cannot listen on 127.0.0.1:"},
      {"web", &web,
       "Error] Unable to activate web server. Message: Web instance 0 cannot listen on 127.0.0.1:"},
      {"hl7", &hl7,
       "Error] Unable to activate hl7 server. Message: The HL7 listener cannot listen on 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test holds one port; the server listens on the others. When
    // another program took one of them, every port is picked anew.
    std::unique_ptr<TTCPBlockSocket> holder;
    const bool started = testsupport::StartListening(ports, [&] {
      TInstanceProcess::Stop();
      holder = std::make_unique<TTCPBlockSocket>();
      if (!Hold(*holder, *c.taken)) return false;
      WriteConfig(listeners());
      StartAndWaitForActivation();
      if (!WaitForLog("Error occured while activating server.", starts_)) return true;
      std::vector<int> others;
      for (int* port : ports) {
        if (port != c.taken) others.push_back(*port);
      }
      return testsupport::WaitForGroupListening(server_->Pid(), others, [&] { return server_->Running(); });
    });
    ASSERT_TRUE(started) << Log();
    ASSERT_TRUE(WaitForLog("Error occured while activating server.", starts_)) << Log();
    EXPECT_EQ(servertest::Count(Log(), c.line + std::to_string(*c.taken) + ": Address already in use"), 1u)
        << Log();
    // The other listeners serve: the process stays up.
    EXPECT_TRUE(server_->Running());
    if (c.taken != &web) {
      EXPECT_TRUE(testsupport::WaitForListener(web));
    }
    TInstanceProcess::Stop();
  }

  // Nothing could listen: the process ends with an error instead of
  // staying up with nothing to serve.
  TTCPBlockSocket holder;
  ASSERT_TRUE(testsupport::StartListening({&dicom}, [&] { return Hold(holder, dicom); }));
  const std::string refused =
      "Unable to activate dicom server. Message: Dicom instance 0 cannot listen on "
      "127.0.0.1:" +
      std::to_string(dicom) + ": Address already in use";
  // The loop's first case logged it too when it held the same port.
  const std::size_t earlier = servertest::Count(Log(), refused);
  WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(dicom) +
              "\"/></Dicom>");
  StartAndWaitForActivation();
  const TChildResult ended = server_->Wait(60s);
  server_.reset();
  EXPECT_FALSE(ended.timedOut) << Log();
  EXPECT_EQ(ended.exitCode, 1) << Log();
  EXPECT_EQ(servertest::Count(Log(), refused), earlier + 1) << Log();
  EXPECT_NE(Log().find("No listener could bind its port; the server stops."), std::string::npos) << Log();
}

}  // namespace
