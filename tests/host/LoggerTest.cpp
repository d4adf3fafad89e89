/*
 * Checks the marker log, a small file of start and stop lines kept apart from the server's own log
 * file. Constructing a TLogger picks the file name, Log writes a line at once, and an empty
 * FileName tells that no file could be opened.
 */
#include <gtest/gtest.h>

#include <regex>

#include "host/Logger.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;

TEST(MarkerLog, EachRunTakesTheNextNumberedNameAndNeverThePlainOne) {
  TTempDir dir;
  testsupport::WriteFile(dir.Path() + "server.log", "file log of the server\n");
  // Each logger is gone before the next is made, but its file stays in the folder, and that is
  // what moves the number on. The extension of "server.exe" is not part of the log's name.
  for (const char* expected : {"1server.log", "2server.log", "3server.log"}) {
    SCOPED_TRACE(expected);
    TLogger logger(dir.Path(), "server.exe");
    EXPECT_EQ(logger.FileName(), dir.Path() + expected);
    EXPECT_EQ(logger.ApplicationName(), "server.exe");
    EXPECT_EQ(logger.ApplicationPath(), dir.Path());
  }
  EXPECT_EQ(ReadFile(dir.Path() + "server.log"), "file log of the server\n")
      << "the file log is never touched";
}

TEST(MarkerLog, StartAndStopLinesHaveTheMarkerFormat) {
  TTempDir dir;
  std::string name;
  {
    TLogger logger(dir.Path(), "viderivoza");
    name = logger.FileName();
    logger.Log("Starting Application", "Initialization");
    EXPECT_EQ(ReadFile(name).size() > 0, true) << "each line is on disk when Log returns";
    logger.Log("Terminating Application", "Finalization");
  }
  EXPECT_EQ(name, dir.Path() + "1viderivoza.log");
  std::regex line(
      "STATUS INFO : @ \\d\\d:\\d\\d:\\d\\d MSG : Starting Application IN : Initialization\r\n"
      "STATUS INFO : @ \\d\\d:\\d\\d:\\d\\d MSG : Terminating Application IN : Finalization\r\n");
  EXPECT_TRUE(std::regex_match(ReadFile(name), line)) << ReadFile(name);
}

TEST(MarkerLog, FolderThatCannotTakeTheFileLeavesTheProgramRunningWithoutMarker) {
  TTempDir dir;
  // The folder "missing" is never created, so opening the file has to fail.
  TLogger logger(dir.Path() + "missing/", "viderivoza");
  EXPECT_EQ(logger.FileName(), "");
  logger.Log("Starting Application", "Initialization");  // must not crash
}

}  // namespace
