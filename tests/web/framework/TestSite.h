#pragma once

#include <cstddef>
#include <string>

#include "web/framework/HttpServer.h"

namespace webtest {

/// The HTTP server of the framework tests and of the program
/// web_test_server: a fixed page tree under a root page.
///
///   /echo        the parameters, one per line, as text/plain
///   /upload      name, size and SHA-256 of every file part, or of the raw
///                body ("body ...") when there is none
///   /redirect    303 to the parameter "backurl", else to /echo
///   /notfound    a page answering 404
///   /big         20,000,000 bytes of text/plain, handed over as a stream
///   /image.png   a small image/png body
///   /page1k      a text/html page of 1024 bytes
///   /built       "size" bytes of BuiltLine lines as text/plain, built a
///                line at a time through TTextAnswerBuilder; with "fail"
///                the page fails (500) once that many bytes are built
///   /meet        "met" once "n" requests of the group "g" are inside the
///                page at the same time, "alone" after 10 s without
///   /frame       the page frame with main menu, a two-level sub-menu,
///                content and help (the page "frame" of a registered class)
///   /widgets     the widget pages, when registered (WidgetTestPages.h)
///   anything else: 404
class TTestSiteServer : public THttpServer {
 public:
  THttpStatus ProcessRequest(THttpThrd& thread, const std::string& method, const std::string& uri) override;
};

/// Registers the test page classes ("TTestFramePage", "TTestMenuPage") in
/// the process's page class registry (creating it when needed).
void RegisterTestPages();

/// Line `index` of the /built answer.
std::string BuiltLine(std::size_t index);

/// The size of the /big answer.
inline constexpr std::size_t kBigBodySize = 20000000;

}  // namespace webtest
