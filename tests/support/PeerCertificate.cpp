/*
 * Builds a short-lived CA and a certificate from it in four shell steps, the last of which signs
 * with the files the first three left in the folder.
 */
#include "support/PeerCertificate.h"

namespace testsupport {

TRun MakePeerCertificate(const std::string& folder, const std::string& caName,
                         const std::vector<std::string>& addresses) {
  std::string names;
  // Addresses a and b give "IP:a,IP:b".
  for (const std::string& address : addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  const std::string commonName = addresses.empty() ? std::string("127.0.0.1") : addresses.front();
  TRun run;
  for (const std::string& step : {
           "printf 'subjectAltName=" + names + "\\n' > san.ext",
           "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=" + caName,
           "openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr -subj /CN=" + commonName,
           std::string(
               "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out peer.pem "
               "-days 2 -extfile san.ext"),
       }) {
    // Each step gets a shell of its own, so the change of folder must be repeated.
    run = Shell("cd " + folder + " && " + step);
    if (run.status != 0) break;
  }
  return run;
}

}  // namespace testsupport
