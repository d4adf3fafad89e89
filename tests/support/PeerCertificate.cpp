#include "support/PeerCertificate.h"

namespace testsupport {

TRun MakePeerCertificate(const std::string& folder, const std::string& caName) {
  TRun run;
  for (const std::string& step : {
           std::string("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"),
           "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=" + caName,
           std::string(
               "openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr -subj /CN=127.0.0.1"),
           std::string(
               "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem "
               "-days 2 -extfile san.ext"),
       }) {
    run = Shell("cd " + folder + " && " + step);
    if (run.status != 0) break;
  }
  return run;
}

}  // namespace testsupport
