/*
 * Counts how many files can be open at once in two folders and shows the result as a table.
 * ShowMain is the server's side: for each folder it starts the executable again with kCountSwitch
 * and reads two numbers from the child's output. RunOpenFileCount is the child's side, and its
 * printed order, writing before reading, must match the order in which ShowMain reads. The path of
 * the executable is shared by all requests and is read and written only under one mutex.
 */
#include "web/tools/TestMaxFileHandlesHtmlObject.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>
#include <string>

#include "db/ServerUtils.h"
#include "host/Config.h"
#include "platform/ChildProcess.h"
#include "platform/DiskSpace.h"
#include "platform/Paths.h"
#include "session/SessionInfo.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

namespace {

// The lock and the path it guards are function-local statics, made on first use, so they do not
// depend on the order in which source files initialise their globals.
std::mutex& ExecutableLock() {
  static std::mutex lock;
  return lock;
}
std::string& Executable() {
  static std::string path;
  return path;
}

}  // namespace

void TTestMaxFileHandlesHtmlObject::SetCounterExecutable(const std::string& path) {
  std::lock_guard<std::mutex> hold(ExecutableLock());
  Executable() = path;
}

int RunOpenFileCount(int argc, char** argv) {
  // The count is tested first, so argv[1] is not read from a shorter command line.
  if (argc != 3 || std::string(argv[1]) != TTestMaxFileHandlesHtmlObject::kCountSwitch) return -1;
  try {
    int counts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      // One tester per count; its end closes and deletes what it opened.
      TFileOpenTester tester;
      counts[i] = tester.OpenMaxFiles(i == 0, argv[2], TTestMaxFileHandlesHtmlObject::kMaxCount);
    }
    std::printf("%d %d\n", counts[0], counts[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

TTestMaxFileHandlesHtmlObject::TTestMaxFileHandlesHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "showtestmaxfiles";
}

const TPageCommands* TTestMaxFileHandlesHtmlObject::CommandTable() const {
  using P = TTestMaxFileHandlesHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowMain>, ""},
      {kAnyMethod, "showmain", "", RunMember<&P::ShowMain>, ""},
  };
  static constexpr TPageCommands kTable{"TTestMaxFileHandlesHtmlObject", kRows, ""};
  return &kTable;
}

void TTestMaxFileHandlesHtmlObject::ShowMain() {
  std::string executable;
  {
    // Only the copy is made under the lock. The children run for minutes, and holding it that long
    // would block SetCounterExecutable.
    std::lock_guard<std::mutex> hold(ExecutableLock());
    executable = Executable();
  }
  if (executable.empty()) executable = platform::ExecutablePath();
  std::string database = Settings().GetDBDatabase();
  // An embedded database named without a folder lies in the data folder,
  // where the server opens it.
  if (Settings().GetDBHost().empty() && !database.empty() && database.front() != '/')
    database = platform::IncludeTrailingDelimiter(Settings().GetDataDir()) + database;
  const std::size_t slash = database.find_last_of('/');
  // The slash stays on the folder: "/data/pacs.fdb" gives "/data/". A name without a slash gives
  // an empty folder and so a blank row.
  const std::string folders[] = {slash == std::string::npos ? std::string() : database.substr(0, slash + 1),
                                 GetPrimaryStoragePath(*Request().DB)};
  THtmlRawTable table;
  table.SetCssClass("managetable");
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Max Open File Count"));
  table.AddColumn("Directory", "name", false, false);
  table.AddColumn("Max Read Handles Count", "maxread", false, false)->SetStyle("text-align: right");
  table.AddColumn("Max Write Handles Count", "maxwrite", false, false);
  for (const std::string& folder : folders) {
    // No folder (no primary store): nothing to count in.
    if (folder.empty()) {
      table.AddRow("", {"", "", ""});
      continue;
    }
    TChildOptions options;
    options.output = TChildStream::Capture();
    options.errors = TChildStream::Capture();
    options.timeout = std::chrono::minutes(5);
    const TChildResult result = TChildProcess::Run({executable, kCountSwitch, folder}, options);
    // Empty output leaves both at -1. Output such as "abc" sets write to 0, but the failed stream
    // then leaves read at -1, so the check below still catches it.
    int write = -1;
    int read = -1;
    std::istringstream(result.output) >> write >> read;
    if (!result.Succeeded() || write < 0 || read < 0) {
      throw Exception("Unable to count the open files in \"" + folder + "\". " + result.errors);
    }
    const std::string maxText = T("Max Count Reached!");
    // The child stops counting at kMaxCount, so a result of exactly 65535 means the limit lies
    // there or higher and is shown as text. The table puts reading first, the reverse of the
    // child's output.
    table.AddRow("", {folder, read == kMaxCount ? maxText : std::to_string(read),
                      write == kMaxCount ? maxText : std::to_string(write)});
  }
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}
