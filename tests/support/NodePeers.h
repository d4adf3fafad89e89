#pragma once

#include <string>

namespace testsupport {

/// The folder of the npm test peers (tests/peers/, ending in "/").
std::string NodePeersDir();

/// Makes sure the npm test peers are installed (scripts/setup installs them;
/// a test run without them installs them once, under a lock, so parallel
/// test processes never run npm in the same folder together). Answers
/// whether dcmjs-dimse, playwright-core, dicomweb-client and xhr2 are
/// there.
bool EnsureNodePeers();

// The output of nservice-scu.js: one line "RESULT <n> <status> ..." per
// answered request, n its place in the request list from 0.

/// The status of response n as four hexadecimal digits ("0000"), or ""
/// when there was none.
std::string NServiceStatus(const std::string& output, int n);
/// The whole line of response n, or "" when there was none.
std::string NServiceResultLine(const std::string& output, int n);

}  // namespace testsupport
