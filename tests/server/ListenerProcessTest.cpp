// Listeners whose port another program holds: the log names the instance,
// its address and its port; the server keeps what does listen, and ends
// with an error when nothing could.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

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

TEST_F(ListenerProcess, APortThatIsTakenIsNamedInTheLog) {
  const int dicom = testsupport::FreePort();
  const int web = testsupport::FreePort();
  const int hl7 = testsupport::FreePort();
  const std::string listeners =
      "<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(dicom) +
      "\"/></Dicom><Web><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(web) +
      "\"/></Web><HL7 Enabled=\"True\" Bind=\"127.0.0.1\" Port=\"" + std::to_string(hl7) + "\"/>";
  struct Case {
    const char* name;
    int taken;
    std::string line;
  };
  const Case cases[] = {
      {"dicom", dicom,
       "Error] Unable to activate dicom server. Message: Dicom instance 0 cannot listen on 127.0.0.1:" +
           std::to_string(dicom) + ": Address already in use"},
      {"web", web,
       "Error] Unable to activate web server. Message: Web instance 0 cannot listen on 127.0.0.1:" +
           std::to_string(web) + ": Address already in use"},
      {"hl7", hl7,
       "Error] Unable to activate hl7 server. Message: The HL7 listener cannot listen on 127.0.0.1:" +
           std::to_string(hl7) + ": Address already in use"},
  };
  WriteConfig(listeners);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPBlockSocket holder;
    holder.Bind("127.0.0.1", std::to_string(c.taken));
    holder.Listen();
    ASSERT_EQ(holder.GetLastError(), 0) << holder.GetLastErrorDesc();
    StartAndWaitForActivation();
    ASSERT_TRUE(WaitForLog("Error occured while activating server.", starts_)) << Log();
    EXPECT_EQ(servertest::Count(Log(), c.line), 1u) << Log();
    // The other listeners serve: the process stays up.
    EXPECT_TRUE(server_->Running());
    if (c.taken != web) {
      EXPECT_TRUE(testsupport::WaitForListener(web));
    }
    TInstanceProcess::Stop();
  }

  // Nothing could listen: the process ends with an error instead of
  // staying up with nothing to serve.
  WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(dicom) +
              "\"/></Dicom>");
  TTCPBlockSocket holder;
  holder.Bind("127.0.0.1", std::to_string(dicom));
  holder.Listen();
  ASSERT_EQ(holder.GetLastError(), 0) << holder.GetLastErrorDesc();
  StartAndWaitForActivation();
  const TChildResult ended = server_->Wait(60s);
  server_.reset();
  EXPECT_FALSE(ended.timedOut) << Log();
  EXPECT_EQ(ended.exitCode, 1) << Log();
  EXPECT_EQ(servertest::Count(Log(),
                              "Unable to activate dicom server. Message: Dicom instance 0 cannot listen on "
                              "127.0.0.1:" +
                                  std::to_string(dicom) + ": Address already in use"),
            2u)
      << Log();
  EXPECT_NE(Log().find("No listener could bind its port; the server stops."), std::string::npos) << Log();
}

}  // namespace
