// The stack an exception recorded, read from the place that raised it
// whatever the compiler inlined.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/Backtrace.h"
#include "platform/Exception.h"

// Outside any namespace and not inlined, so the run time can name them
// (the test binary exports its symbols).
VR_DECLARE_EXCEPTION(EBacktraceTestError, Exception);
namespace backtracetest {
VR_DECLARE_EXCEPTION(EDerivedError, EBacktraceTestError);
}  // namespace backtracetest

// A constructor of its own that is never inlined: its frame is always there.
class ECodedError : public backtracetest::EDerivedError {
 public:
  [[gnu::noinline]] explicit ECodedError(int code) : EDerivedError("code " + std::to_string(code)) {}
};

// Raises from inside a constructor of a class that is not an exception.
struct TBacktraceTestMaker {
  [[gnu::noinline]] TBacktraceTestMaker() { throw EBacktraceTestError("in a constructor"); }
};

[[gnu::noinline]] void RaiseDeclaredForBacktrace() { throw EBacktraceTestError("declared"); }
[[gnu::noinline]] void RaiseDerivedForBacktrace() { throw backtracetest::EDerivedError("derived"); }
[[gnu::noinline]] void RaiseCodedForBacktrace() { throw ECodedError(7); }
[[gnu::noinline]] void MakeForBacktrace() { TBacktraceTestMaker maker; }

namespace {

TEST(RaisedBacktraceLines, BeginAtThePlaceThatRaised) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* firstFunction;
  };
  const Case cases[] = {
      {"a declared class", RaiseDeclaredForBacktrace, "RaiseDeclaredForBacktrace()"},
      {"a class derived in a namespace", RaiseDerivedForBacktrace, "RaiseDerivedForBacktrace()"},
      {"a class with a constructor of its own", RaiseCodedForBacktrace, "RaiseCodedForBacktrace()"},
      {"raised by the constructor of another class", MakeForBacktrace,
       "TBacktraceTestMaker::TBacktraceTestMaker()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const Exception& e) {
      const std::vector<std::string> lines = platform::RaisedBacktraceLines(typeid(e), e.StackFrames());
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines[0].find(std::string("(") + c.firstFunction + "+"), std::string::npos) << lines[0];
      // Nothing is lost after the first line: the raw stack has the same tail.
      const std::vector<std::string> all = platform::BacktraceLines(e.StackFrames());
      ASSERT_GE(all.size(), lines.size());
      EXPECT_TRUE(std::equal(lines.begin(), lines.end(), all.end() - static_cast<long>(lines.size())));
    }
  }
}

}  // namespace
