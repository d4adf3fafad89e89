// The server orchestrator in-process: the lines of its start and stop, the
// reload, the error dump and its small look-ups.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "ServerTestSupport.h"
#include "platform/Paths.h"
#include "server/Server.h"
#include "support/TempDir.h"

// Outside any namespace and not inlined, so the dump can name it.
[[gnu::noinline]] void RaiseServerExceptionForDump() { throw EServerException("boom"); }

namespace {

using servertest::Describe;
using servertest::TSandbox;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::vector<std::string> kStopLines = {
    "Info: Stopped dicom server.",          "Info: Stopped web server.", "Info: Stopped auto dicom importer.",
    "Info: Stopped fast storage importer.", "Info: Stopped database.",   "Debug: All controllers destroyed!"};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An expected line ending in "*" matches any line that begins with the rest.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& want = expected[i];
    if (!want.empty() && want.back() == '*') {
      EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i];
    } else {
      EXPECT_EQ(actual[i], want);
    }
  }
}

struct SequenceCase {
  const char* name;
  const char* config;               // "$DIR/" stands for the sandbox folder
  bool besideExecutable;            // bin/server.cfg instead of a file named on the command line
  bool fileLog;                     // whether bin/viderivoza.log must come into being
  std::vector<std::string> middle;  // the lines between the first three and the final one
  std::string final;
};

TEST(ServerSequence, StartAndStopLinesPerConfiguration) {
  const std::vector<SequenceCase> cases = {
      {"file log, file named on the command line",
       "<CONFIG LoggingType=\"file\"/>",
       false,
       true,
       {"Info: HL7 server disabled by configuration."},
       "Info: Server successfully activated."},
      {"a logging type spelt otherwise keeps the default target",
       "<CONFIG LoggingType=\"File\"/>",
       false,
       false,
       {"Info: HL7 server disabled by configuration."},
       "Info: Server successfully activated."},
      {"server.cfg beside the executable",
       "<CONFIG LoggingType=\"file\"/>",
       true,
       true,
       {"Info: HL7 server disabled by configuration."},
       "Info: Server successfully activated."},
      {"HL7 enabled",
       "<CONFIG><HL7 Enabled=\"True\"/></CONFIG>",
       false,
       false,
       {},
       "Info: Server successfully activated."},
      {"unreadable language names fail the start and it goes on",
       "<CONFIG DataDir=\"$DIR/data\"/>",
       false,
       false,
       {"Error: Unable to activate translator. Message: *", "Info: HL7 server disabled by configuration."},
       "Warning: Error occured while activating server."},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    std::filesystem::create_directories(box.Dir() + "data/languages");
    WriteFile(box.Dir() + "data/languages/list", "<languages><en>");
    std::string content = Replace(c.config, "$DIR/", box.Dir());
    std::string cfg = c.besideExecutable ? box.BinDir() + "server.cfg" : box.Dir() + "a.cfg";
    WriteFile(cfg, content);
    std::vector<std::string> params = {"--run"};
    if (!c.besideExecutable) params.push_back(cfg);

    bool started = false;
    bool stopped = false;
    {
      TServer server(box.Environment(params));
      started = server.Start();
      stopped = server.Stop();
    }
    EXPECT_EQ(started, c.final == "Info: Server successfully activated.");
    EXPECT_TRUE(stopped);

    std::vector<std::string> expected = {"Info: Server starting...", "Info: Version: 5.1.1",
                                         "Info: Used configuration file: " + cfg + "."};
    expected.insert(expected.end(), c.middle.begin(), c.middle.end());
    expected.push_back(c.final);
    expected.insert(expected.end(), kStopLines.begin(), kStopLines.end());
    ExpectLines(Describe(box.log.Entries()), expected);

    std::string fileLog = box.BinDir() + "viderivoza.log";
    EXPECT_EQ(platform::FileExists(fileLog), c.fileLog);
    if (c.fileLog) {
      EXPECT_NE(ReadFile(fileLog).find("Info] Server starting..."), std::string::npos);
    }
  }
}

TEST(ServerSequence, WithoutAnyConfigurationFileDefaultsApplyAndNothingIsWritten) {
  TSandbox box;
  TServer server(box.Environment({"--run"}));
  EXPECT_TRUE(server.Start());
  server.Stop();
  std::vector<std::string> lines = Describe(box.log.Entries());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "Info: Used configuration file: " + box.BinDir() + "server_win.conf.");
  EXPECT_FALSE(platform::FileExists(box.BinDir() + "server_win.conf"));
}

TEST(ServerSequence, AConfigurationThatCannotBeUsedEndsTheStart) {
  struct Case {
    const char* name;
    bool folder;
    const char* content;
  };
  for (const Case& c :
       {Case{"a folder", true, ""}, Case{"not well-formed", false, "<CONFIG><Dicom></CONFIG>"},
        Case{"another root element", false, "<SETTINGS/>"}}) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    std::string cfg = box.Dir() + "bad.cfg";
    if (c.folder) {
      std::filesystem::create_directories(cfg);
    } else {
      WriteFile(cfg, c.content);
    }
    TServer server(box.Environment({"--run", cfg}));
    EXPECT_THROW(server.Start(), Exception);
    EXPECT_EQ(box.log.Count("Server starting..."), 0);
    if (!c.folder) {
      EXPECT_EQ(ReadFile(cfg), c.content);
    }
  }
}

TEST(ServerSequence, StartClearsOnlyTheSharedTemporaryFolder) {
  TSandbox box;
  std::filesystem::create_directories(box.TempRoot() + "viderivoza/abc");
  WriteFile(box.TempRoot() + "viderivoza/abc/part.tmp", "x");
  WriteFile(box.TempRoot() + "other.tmp", "y");
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", "<CONFIG/>")}));
  EXPECT_TRUE(server.Start());
  EXPECT_FALSE(std::filesystem::exists(box.TempRoot() + "viderivoza/abc"));
  EXPECT_TRUE(platform::FileExists(box.TempRoot() + "other.tmp"));
}

TEST(ServerReload, WritesPendingChangesThenRebuildsFromTheFile) {
  TSandbox box;
  std::string cfg = box.WriteConfig("a.cfg", "<CONFIG/>");
  TServer server(box.Environment({"--run", cfg}));
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(box.log.Count("HL7 server disabled by configuration."), 1);

  // An administrator's change, still only in memory.
  box.settings.SetHL7Enabled(true);
  server.DoReload(nullptr, 0);
  EXPECT_TRUE(server.ReloadRequested());
  size_t before = box.log.Entries().size();
  EXPECT_TRUE(server.ReloadSettings());
  EXPECT_FALSE(server.ReloadRequested());

  EXPECT_NE(ReadFile(cfg).find("Enabled=\"True\""), std::string::npos) << ReadFile(cfg);
  std::vector<std::string> all = Describe(box.log.Entries());
  std::vector<std::string> reload(all.begin() + static_cast<long>(before), all.end());
  std::vector<std::string> expected = kStopLines;
  for (const char* line : {"Info: Server starting...", "Info: Version: 5.1.1"}) expected.push_back(line);
  expected.push_back("Info: Used configuration file: " + cfg + ".");
  expected.push_back("Info: Server successfully activated.");
  ExpectLines(reload, expected);
}

TEST(ServerDump, NamesClassMessageAndTheRaisingFunction) {
  TSandbox box;
  TServer server(box.Environment({"--run"}));
  try {
    RaiseServerExceptionForDump();
  } catch (const EServerException& e) {
    server.LogException(&e);
  }
  const std::runtime_error foreign("plain");
  server.LogException(&foreign);
  server.LogException(nullptr);

  auto entries = box.log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.type, etError);
  const std::string head = "Program exception! \r\nStacktrace:\r\n\r\n";
  const std::string& own = entries[0].message;
  EXPECT_EQ(own.rfind(head + "Exception class: EServerException\r\nMessage: boom\r\n", 0), 0u) << own;
  // The first back-trace line is the place that raised it.
  std::string afterMessage = own.substr(own.find("Message: boom\r\n") + 15);
  EXPECT_NE(afterMessage.substr(0, afterMessage.find("\r\n")).find("RaiseServerExceptionForDump"),
            std::string::npos)
      << own;
  EXPECT_EQ(entries[1].message, head + "Exception class: std::runtime_error\r\nMessage: plain\r\n");
  EXPECT_EQ(entries[2].message, head);
}

TEST(ServerLookups, FindCertificateFilePrefersThePerMachineFolder) {
  TSandbox box;
  platform::SetCommonAppDataDir(box.Dir() + "appdata/");
  const std::string machine = GetAppDataCertsDir();
  const std::string beside = box.BinDir() + "certs/";
  std::filesystem::create_directories(machine);
  std::filesystem::create_directories(beside);
  WriteFile(machine + "both.pem", "m");
  WriteFile(beside + "both.pem", "b");
  WriteFile(machine + "machine.pem", "m");
  WriteFile(beside + "beside.pem", "b");
  WriteFile(box.BinDir() + "outside.pem", "o");

  TServer server(box.Environment({"--run"}));
  struct Case {
    const char* name;
    std::string expected;
  };
  for (const Case& c : {Case{"both.pem", machine + "both.pem"}, Case{"machine.pem", machine + "machine.pem"},
                        Case{"beside.pem", beside + "beside.pem"}, Case{"missing.pem", ""},
                        Case{"../outside.pem", ""}, Case{"", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.FindCertificateFile(c.name), c.expected);
  }
  platform::SetCommonAppDataDir("");
}

TEST(ServerLookups, GetLayoutDirPrefersWhiteThenAnyFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::vector<std::string> files;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"white among others", {"blue", "white", "zebra"}, {}, "layouts/white/"},
      {"another folder only", {"blue"}, {"readme.txt"}, "layouts/blue/"},
      {"files only", {}, {"readme.txt"}, ""},
      {"no layouts folder", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    std::string layouts = box.Dir() + "data/web/layouts/";
    if (!c.folders.empty() || !c.files.empty()) std::filesystem::create_directories(layouts);
    for (const auto& f : c.folders) std::filesystem::create_directories(layouts + f);
    for (const auto& f : c.files) WriteFile(layouts + f, "x");
    box.settings.SetDataDir(box.Dir() + "data");
    TServer server(box.Environment({"--run"}));
    EXPECT_EQ(server.GetLayoutDir(), c.expected);
  }
}

}  // namespace
