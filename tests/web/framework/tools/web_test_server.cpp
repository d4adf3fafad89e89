// The framework's test server: the test page tree on 127.0.0.1, plain on
// PORT and, when TLSPORT is given, with TLS on TLSPORT under a new test
// certificate (its own CA). Prints the ports it listens on and the
// certificate file, then serves until SIGTERM or SIGINT.
//
//   web_test_server PORT [TLSPORT]     (0 lets the system choose)
#include <csignal>
#include <cstdio>
#include <string>

#include "host/Config.h"
#include "host/Log.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/TestSite.h"
#include "web/framework/WidgetTestPages.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: web_test_server PORT [TLSPORT]\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CreateGlobalLog();
  CreateGlobalSettings("");
  webtest::RegisterTestPages();
  webtest::RegisterWidgetTestPages();
  int rc = 0;
  {
    testsupport::TTempDir folder;
    webtest::TTestSiteServer plain;
    webtest::TTestSiteServer tls;
    try {
      plain.SetBindAddress("127.0.0.1");
      plain.SetPort(argv[1]);
      plain.Start();
      std::printf("http %d\n", plain.GetListenPort());
      if (argc == 3) {
        testsupport::TTestCertificate certificate = testsupport::MakeTestCertificate(folder.Path());
        tls.SetBindAddress("127.0.0.1");
        tls.SetPort(argv[2]);
        tls.SetCertificateFile(certificate.certFile);
        tls.SetKeyFile(certificate.keyFile);
        tls.Start();
        std::printf("https %d\ncertificate %s\n", tls.GetListenPort(), certificate.certFile.c_str());
      }
      std::fflush(stdout);
      int received = 0;
      sigwait(&signals, &received);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "web_test_server: %s\n", e.what());
      rc = 1;
    }
    if (tls.GetActive()) tls.Stop();
    if (plain.GetActive()) plain.Stop();
  }
  DestroyPageClassRegistry();
  DestroyGlobalSettings();
  DestroyGlobalLog();
  return rc;
}
