#pragma once

#include <string>
#include <vector>

#include "support/Shell.h"

namespace testsupport {

/// Makes with openssl, in `folder` (which ends in "/"), a CA of the common
/// name `caName` (ca.pem, ca.key) and a certificate for the IP addresses
/// `addresses` (the first is also its common name) that it signed
/// (peer.pem, peer.key), for TLS peers that the server must trust through
/// the CA. Answers the run of the first step that failed, else of the last
/// one.
TRun MakePeerCertificate(const std::string& folder, const std::string& caName,
                         const std::vector<std::string>& addresses = {"127.0.0.1"});

}  // namespace testsupport
