#pragma once

#include <string>

namespace testsupport {

/// The folder of the npm test peers (tests/peers/, ending in "/").
std::string NodePeersDir();

/// Makes sure the npm test peers are installed (scripts/setup installs them;
/// a test run without them installs them once, under a lock, so parallel
/// test processes never run npm in the same folder together). Answers
/// whether dcmjs-dimse is there.
bool EnsureNodePeers();

}  // namespace testsupport
