#pragma once

#include <exception>
#include <string>
#include <string_view>

/// Root of every exception the program throws itself. Carries the message
/// and the class name that the "Program exception!" dumps and the
/// "Exception class: " lines print.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual std::string_view ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

/// Declares an exception class `Name` derived from `Base` that reports its
/// own class name.
#define VR_DECLARE_EXCEPTION(Name, Base)                                     \
  class Name : public Base {                                                 \
   public:                                                                   \
    using Base::Base;                                                        \
    std::string_view ClassName() const noexcept override { return #Name; }   \
  }

/// Errors of the operating system layer (files, processes, paths).
VR_DECLARE_EXCEPTION(EOSError, Exception);
/// A file could not be opened for reading.
VR_DECLARE_EXCEPTION(EFOpenError, EOSError);
/// A file could not be created.
VR_DECLARE_EXCEPTION(EFCreateError, EOSError);
