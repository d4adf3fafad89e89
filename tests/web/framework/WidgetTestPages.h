#pragma once

#include <string>

namespace webtest {

/// The text that every valued widget of /widgets/xss shows.
inline constexpr const char* kHostileValue = "\"><script>document.title='x'</script>";

/// Registers "TTestWidgetPage" ("/widgets") in the page class registry:
///   /widgets/form  an admin form (multipart) with one field of every simple
///                  kind and every composite kind, posting to /echo, and a
///                  second button posting to /upload
///   /widgets/xss   every valued field and a raw and a database table
///                  showing kHostileValue
void RegisterWidgetTestPages();

}  // namespace webtest
