#pragma once

#include <execinfo.h>

#include <exception>
#include <span>
#include <string>
#include <string_view>

/// Root of every exception the program throws itself. Carries the message
/// and the class name that the "Program exception!" dumps and the
/// "Exception class: " lines print, and the stack at the moment it was made.
///
/// The stack is kept as raw return addresses in a small fixed array: making
/// an exception costs one unwinder walk and no allocation beyond the
/// message; names are looked up only when a dump prints them
/// (platform/Backtrace.h).
class Exception : public std::exception {
 public:
  /// Frames kept of the stack where the exception is made.
  static constexpr int kMaxStackFrames = 32;

  explicit Exception(std::string message) : message_(std::move(message)) {
    stackDepth_ = ::backtrace(stack_, kMaxStackFrames);
  }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual std::string_view ClassName() const noexcept { return "Exception"; }

  /// Return addresses of the stack when the exception was made, innermost
  /// first: the constructors of the exception where the compiler did not
  /// inline them, then the place that raised it
  /// (platform::RaisedBacktraceLines starts at that place).
  std::span<void* const> StackFrames() const noexcept {
    return {stack_, static_cast<size_t>(stackDepth_ > 0 ? stackDepth_ : 0)};
  }

 private:
  std::string message_;
  void* stack_[kMaxStackFrames]{};
  int stackDepth_ = 0;
};

/// Declares an exception class `Name` derived from `Base` that reports its
/// own class name.
#define VR_DECLARE_EXCEPTION(Name, Base)                                   \
  class Name : public Base {                                               \
   public:                                                                 \
    using Base::Base;                                                      \
    std::string_view ClassName() const noexcept override { return #Name; } \
  }

/// Errors of the operating system layer (files, processes, paths).
VR_DECLARE_EXCEPTION(EOSError, Exception);
/// A file could not be opened for reading.
VR_DECLARE_EXCEPTION(EFOpenError, EOSError);
/// A file could not be created.
VR_DECLARE_EXCEPTION(EFCreateError, EOSError);
