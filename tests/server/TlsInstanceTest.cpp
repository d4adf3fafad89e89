// The TLS instances of an in-process server: an instance whose key or
// certificate file is missing from the certificate folders is skipped with
// an error, the next instance still starts, the start does not fail, and a
// port configured for TLS never answers in plain text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "server/Server.h"
#include "support/Background.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/process/ServerTestSupport.h"

namespace {

using servertest::TSandbox;
using testsupport::Shell;
using testsupport::TRun;

enum class TKind { Web, Dicom };

// Whether an HTTP answer came back for /login, over TLS or in plain text.
bool WebAnswers(int port, bool tls) {
  const std::string url =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/login";
  const TRun run = Shell("curl -s -k -m 10 -o /dev/null -w '%{http_code}' " + url);
  return !run.output.empty() && run.output != "000";
}

// Whether a DICOM association was answered (accepted or rejected: the
// calling title is nobody's), over TLS or in plain text.
bool DicomAnswers(int port, bool tls) {
  const TRun run = Shell(std::string("echoscu -to 10 -ta 10 -td 10 ") + (tls ? "+tla -ic " : "") +
                         "-aet PROBE -aec ARCHIVE 127.0.0.1 " + std::to_string(port) + " 2>&1");
  return run.status == 0 || run.output.find("Association Rejected") != std::string::npos;
}

bool Answers(TKind kind, int port, bool tls) {
  return kind == TKind::Web ? WebAnswers(port, tls) : DicomAnswers(port, tls);
}

class TlsInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("which openssl curl echoscu").status != 0) VR_TOOL_MISSING("openssl, curl or DCMTK is missing");
    // One self-signed certificate for every case, copied in as a case needs.
    const TRun made = Shell("cd '" + material_.Path() +
                            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                            "-keyout inst.key -out inst.pem 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  }

  testsupport::TTempDir material_;
};

TEST_F(TlsInstances, AnInstanceWithoutItsFilesIsSkippedAndTheNextStarts) {
  struct Case {
    const char* name;
    TKind kind;
    bool key;
    bool certificate;
  };
  const Case cases[] = {
      {"web, both files missing", TKind::Web, false, false},
      {"web, key missing", TKind::Web, false, true},
      {"web, certificate missing", TKind::Web, true, false},
      {"web, both present", TKind::Web, true, true},
      {"dicom, both files missing", TKind::Dicom, false, false},
      {"dicom, key missing", TKind::Dicom, false, true},
      {"dicom, certificate missing", TKind::Dicom, true, false},
      {"dicom, both present", TKind::Dicom, true, true},
  };
  const servertest::TDicomSingletons singletons;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    // Both certificate folders in the sandbox; the files go beside the
    // executable.
    platform::SetCommonAppDataDir(box.Dir() + "appdata/");
    const std::string certs = box.BinDir() + "certs/";
    std::filesystem::create_directories(certs);
    if (c.key) std::filesystem::copy_file(material_.Path() + "inst.key", certs + "inst.key");
    if (c.certificate) std::filesystem::copy_file(material_.Path() + "inst.pem", certs + "inst.pem");

    const bool skipped = !(c.key && c.certificate);
    // A skipped instance gets a port of its own, to show that nothing
    // listens there; a started one takes what the system chooses.
    const std::string tlsPort = skipped ? std::to_string(testsupport::FreePort()) : "0";
    const std::string element = c.kind == TKind::Web ? "Web" : "Dicom";
    const std::string instances =
        "<" + element + (c.kind == TKind::Dicom ? " AETitle=\"ARCHIVE\"" : "") +
        "><Server0 Bind=\"127.0.0.1\" Port=\"" + tlsPort +
        "\" SSLEngine=\"True\" SSLCertificateKeyFile=\"inst.key\" SSLCertificateFile=\"inst.pem\"/>"
        "<Server1 Bind=\"127.0.0.1\" Port=\"0\"/></" +
        element + ">";
    const std::string cfg = box.WriteConfig("a.cfg", box.Config("", instances));
    const std::string label = c.kind == TKind::Web ? "Web instance " : "Dicom instance ";
    const std::string skipLine = "Unable to find certificates. Skipping listening on port " + tlsPort +
                                 ". Certificate files: (inst.key; inst.pem).";
    {
      TServer server(box.Environment({"--run", cfg}));
      EXPECT_TRUE(server.Start());
      EXPECT_EQ(box.log.Count("Server successfully activated."), 1);
      EXPECT_EQ(box.log.Count(skipLine), skipped ? 1 : 0);

      // The next instance listens and answers in plain text.
      const int next = servertest::ListeningPort(box.log, label + "1");
      EXPECT_GT(next, 0);
      if (next > 0) {
        EXPECT_TRUE(Answers(c.kind, next, false));
      }
      const int tlsListening = servertest::ListeningPort(box.log, label + "0");
      if (skipped) {
        const int port = std::stoi(tlsPort);
        EXPECT_EQ(tlsListening, 0);
        EXPECT_FALSE(testsupport::Listening(port));
        EXPECT_FALSE(Answers(c.kind, port, false));
      } else {
        EXPECT_GT(tlsListening, 0);
        if (tlsListening > 0) {
          EXPECT_TRUE(Answers(c.kind, tlsListening, true));
          EXPECT_FALSE(Answers(c.kind, tlsListening, false));
        }
      }
      EXPECT_TRUE(server.Stop());
    }
    for (const auto& entry : servertest::Describe(box.log.Entries())) {
      EXPECT_EQ(entry.rfind("Error: Unable to activate", 0), std::string::npos) << entry;
    }
    platform::SetCommonAppDataDir("");
  }
}

}  // namespace
