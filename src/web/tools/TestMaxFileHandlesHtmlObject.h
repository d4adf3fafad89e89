#pragma once

#include <string>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools/showtestmaxfiles": how many files the server process can
/// keep open at once, for writing and for reading, in the database's folder
/// and in the primary store's folder (up to kMaxCount each). The counting
/// runs in a short-lived child process of the server executable under the
/// server's limits, so the server's own descriptors are never used up
/// while it serves. One object per request.
class TTestMaxFileHandlesHtmlObject : public TToolPage {
 public:
  static constexpr int kMaxCount = 65535;
  /// The internal switch of the server executable that runs one count.
  static constexpr const char* kCountSwitch = "--count-open-files";

  explicit TTestMaxFileHandlesHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

  /// The executable started for the count: the running one unless a test
  /// sets the built server.
  static void SetCounterExecutable(const std::string& path);

 private:
  void ShowMain();
};

/// The child's side: with argv[1] == kCountSwitch and argv[2] a folder it
/// counts writing then reading, prints "<write> <read>" and answers the
/// exit code (1 with the error on standard error when a test file cannot be
/// made). Answers -1 for any other command line. Touches no database.
int RunOpenFileCount(int argc, char** argv);
