#include "platform/Backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

namespace {

// backtrace_symbols writes "module(mangled+0xoffset) [0xaddress]"; only the
// mangled part is replaced, the rest stays as the run time wrote it.
std::string Readable(const char* symbol) {
  std::string line(symbol);
  size_t open = line.find('(');
  size_t plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  return line.substr(0, open + 1) + Demangle(mangled.c_str()) + line.substr(plus);
}

}  // namespace

std::vector<std::string> BacktraceLines(std::span<void* const> frames) {
  std::vector<std::string> lines;
  if (frames.empty()) return lines;
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  lines.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    if (symbols) {
      lines.push_back(Readable(symbols.get()[i]));
    } else {
      // Out of memory for the names: the bare addresses still locate the fault.
      char buf[32];
      std::snprintf(buf, sizeof(buf), "[%p]", frames[i]);
      lines.emplace_back(buf);
    }
  }
  return lines;
}

}  // namespace platform
