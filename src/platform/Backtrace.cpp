#include "platform/Backtrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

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

// The mangled name in a backtrace_symbols line, or empty.
std::string_view MangledName(std::string_view line) {
  const size_t open = line.find('(');
  if (open == std::string_view::npos) return {};
  const size_t end = line.find_first_of("+)", open);
  if (end == std::string_view::npos) return {};
  return line.substr(open + 1, end - open - 1);
}

// The class of a mangled constructor name in the form its type_info names
// it ("_ZN2ns4EFooC2E..." and "_ZN4EFooCI19ExceptionE..." give "2ns4EFoo"
// and "4EFoo"); empty for any other name. Only plain nested names are read:
// exception classes are neither templates nor local classes.
std::string_view ConstructedClass(std::string_view mangled) {
  if (mangled.substr(0, 3) != "_ZN") return {};
  size_t at = 3;
  while (at < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[at]))) {
    size_t length = 0;
    while (at < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[at])))
      length = length * 10 + static_cast<size_t>(mangled[at++] - '0');
    if (length > mangled.size() - at) return {};
    at += length;
    const std::string_view rest = mangled.substr(at);
    if (rest.substr(0, 2) == "C1" || rest.substr(0, 2) == "C2" || rest.substr(0, 2) == "C3" ||
        rest.substr(0, 2) == "CI")
      return mangled.substr(3, at - 3);
  }
  return {};
}

// The type_info names of `type` and its bases along single inheritance,
// without the "N...E" of a nested name.
std::vector<std::string_view> ClassChain(const std::type_info& type) {
  std::vector<std::string_view> chain;
  for (const std::type_info* t = &type; t != nullptr;) {
    std::string_view name = t->name();
    if (name.size() > 2 && name.front() == 'N' && name.back() == 'E') name = name.substr(1, name.size() - 2);
    chain.push_back(name);
    const auto* single = dynamic_cast<const abi::__si_class_type_info*>(t);
    t = single != nullptr ? single->__base_type : nullptr;
  }
  return chain;
}

std::vector<std::string> Lines(std::span<void* const> frames, const std::type_info* raised) {
  std::vector<std::string> lines;
  if (frames.empty()) return lines;
  std::unique_ptr<char*, decltype(&std::free)> symbols(
      ::backtrace_symbols(frames.data(), static_cast<int>(frames.size())), &std::free);
  size_t first = 0;
  if (symbols && raised != nullptr) {
    const std::vector<std::string_view> chain = ClassChain(*raised);
    auto isOwnConstructor = [&](const char* line) {
      const std::string_view constructed = ConstructedClass(MangledName(line));
      if (constructed.empty()) return false;
      for (std::string_view name : chain) {
        if (name == constructed) return true;
      }
      return false;
    };
    // Never all of them: a stack of nothing but constructors is shown whole.
    while (first + 1 < frames.size() && isOwnConstructor(symbols.get()[first])) ++first;
  }
  lines.reserve(frames.size() - first);
  for (size_t i = first; i < frames.size(); ++i) {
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

}  // namespace

std::vector<std::string> BacktraceLines(std::span<void* const> frames) { return Lines(frames, nullptr); }

std::vector<std::string> RaisedBacktraceLines(const std::type_info& raised, std::span<void* const> frames) {
  return Lines(frames, &raised);
}

}  // namespace platform
