#pragma once

#include <string_view>

namespace risdetail {

/// True when `backURL` is a non-empty relative path that stays below the
/// URL root it is appended to: no scheme, no leading "/" or "\", no "//"
/// and no control characters. Anything else could leave the server once a
/// browser resolves it ("/" + "/example.org" is a host).
bool IsRelativeBackURL(std::string_view backURL);

}  // namespace risdetail
