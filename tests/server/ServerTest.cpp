// The server orchestrator in-process: the lines of its start and stop, the
// reload, the error dump and its small look-ups.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "db/DBConnectionQueue.h"
#include "db/DBInterface.h"
#include "dicom/network/DicomServer.h"
#include "host/Config.h"
#include "host/Log.h"
#include "platform/Paths.h"
#include "platform/Socket.h"
#include "platform/SqlConnection.h"
#include "scp/DicomControl.h"
#include "server/LogSetup.h"
#include "server/Server.h"
#include "session/SessionInfo.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/ServerTestSupport.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/tools/WorklistMappingRuleHtmlObject.h"

// Outside any namespace and not inlined, so the dump can name it.
[[gnu::noinline]] void RaiseServerExceptionForDump() { throw EServerStepException("boom"); }

namespace {

using servertest::Describe;
using servertest::Replace;
using servertest::TSandbox;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Expected in exactly this order and spelling, because ExpectLines compares each line character by
// character. The list covers the services' stop lines and the Debug lines about freeing objects.
// The reload test expects the same list ahead of its second start, so a change to the shutdown
// text or order shows up in both tests.
const std::vector<std::string> kStopLines = {"Info: Stopped dicom server.",
                                             "Info: Stopped web server.",
                                             "Info: Stopped auto dicom importer.",
                                             "Info: Stopped fast storage importer.",
                                             "Info: Stopped statiticts collector.",
                                             "Info: Stopped user notify.",
                                             "Info: [DBInterface] DB stopped.",
                                             "Info: Stopped database.",
                                             "Debug: Freeing UserNotify",
                                             "Debug: Freeing Terminating: Waiting...",
                                             "Debug: Freeing UserNotify: Waiting...",
                                             "Debug: Freeing UserNotify: Wait finished",
                                             "Debug: Freeing DB",
                                             "Debug: All controllers destroyed!"};

// The first start of a database without the party "admin" says so.
const std::string kNoAdministrator = std::string(
    "Warning: No administrator \"admin\" exists. Start the server in the foreground to type its password, or "
    "name a file holding it in VIDERIVOZA_ADMIN_PASSWORD_FILE.");

// The lines of a database step that finds the sandbox's database.
std::vector<std::string> DatabaseLines(const TSandbox& box) {
  // The administrator's note is the last of the four, and case 13 relies on that: it inserts its
  // warning just before the last element. If a line is added after the note, that insertion lands
  // in the wrong place.
  return {"Info: [DBInterface] DB started.", "Info: Used database: :" + box.DatabasePath() + ".",
          "Info: Activated database.", kNoAdministrator};
}

// basePath has to end in its delimiter already, since the text is put together without adding one.
// Case 8 spells its lines out by hand because its logged path differs from the sandbox's usual
// one.
std::vector<std::string> StorageLines(const std::string& basePath) {
  return {"Info: Used storage path: " + basePath + ".", "Info: Activated storage."};
}

// An expected line ending in "*" matches any line that begins with the rest.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The size check comes first because the loop indexes actual by expected's length. ASSERT
  // returns from this helper only, so after a mismatch the calling test carries on with its
  // remaining checks.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& want = expected[i];
    if (!want.empty() && want.back() == '*') {
      // rfind with start position 0 can match at the very beginning and nowhere else, which makes
      // it a prefix test. For "Error: Program exception! *" the star is cut off and the rest must
      // open the line, so a stack trace that differs from run to run does not matter.
      EXPECT_EQ(actual[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << actual[i];
    } else {
      EXPECT_EQ(actual[i], want);
    }
  }
}

// A row to be put into FILESTORPATH before the start. It has no name field: the name is passed
// empty when the row is added, and the expected rows then show "<null>", whereas a row recorded by
// the server itself is named "Default".
struct TStoragePathRow {
  std::string pathId;
  std::string path;
  std::string type;
};

// One configuration with its expected outcome. The defaults describe a plain successful start with
// logging left at its default target, so a case sets just what differs from that. The texts may
// hold placeholders, which the loop resolves once the case's own sandbox exists.
struct SequenceCase {
  const char* name;
  std::string attributes;  // of the root element, besides DataDir
  std::string elements;    // besides Storage
  std::string storagePath = "$DATA/storage/";
  bool besideExecutable = false;      // bin/server.cfg instead of a file named on the command line
  bool fileLog = false;               // whether bin/viderivoza.log must come into being
  bool freshDatabase = false;         // no database file before the start
  bool brokenLanguages = false;       // a language list that cannot be read
  bool unreadablePaths = false;       // every FILESTORPATH row fails to be read whole
  bool asyncWrites = false;           // the database set to forced writes off before the start
  std::vector<TStoragePathRow> rows;  // FILESTORPATH rows before the start
  // The lines between the first three and the final one; "$DB" stands for
  // the database lines, "$STORAGE" for the storage lines of the sandbox's
  // storage path, "$DATA/" for the data folder.
  std::vector<std::string> middle;
  std::string final = "Info: Server successfully activated.";
  // FILESTORPATH after the start, "pathid|path|storagetype|name".
  std::vector<std::string> rowsAfter = {"0001|$DATA/storage/|prim|Default"};
};

TEST(ServerSequence, StartAndStopLinesPerConfiguration) {
  const std::string dumpLine = "Error: Program exception! *";
  const std::string hl7Off = "Info: HL7 server disabled by configuration.";
  const std::string failed = "Warning: Error occured while activating server.";
  // Sized up front and filled by index, so a new case needs this number raised as well. An entry
  // that is counted but not filled would run with the defaults and an empty list of middle lines,
  // and would fail.
  std::vector<SequenceCase> cases(14);
  cases[0].name = "file log, file named on the command line";
  cases[0].attributes = "LoggingType=\"file\"";
  cases[0].fileLog = true;
  cases[0].middle = {"$DB", "$STORAGE", hl7Off};

  cases[1].name = "a logging type spelt otherwise keeps the default target";
  cases[1].attributes = "LoggingType=\"File\"";
  cases[1].middle = {"$DB", "$STORAGE", hl7Off};

  cases[2].name = "server.cfg beside the executable";
  cases[2].attributes = "LoggingType=\"file\"";
  cases[2].besideExecutable = true;
  cases[2].fileLog = true;
  cases[2].middle = {"$DB", "$STORAGE", hl7Off};

  cases[3].name = "HL7 enabled";
  // A port of its own: the default one may be held by a test beside it.
  cases[3].elements =
      "<HL7 Enabled=\"True\" Bind=\"127.0.0.1\" Port=\"" + std::to_string(testsupport::FreePort()) + "\"/>";
  cases[3].middle = {"$DB", "$STORAGE", "Info: Activated hl7 server."};

  cases[4].name = "unreadable language names fail the start and it goes on";
  cases[4].brokenLanguages = true;
  // The error comes ahead of the database lines because the translator starts before the database.
  // The later steps still run and log as usual, and the failure shows in the closing line and in
  // Start's result.
  cases[4].middle = {"Error: Unable to activate translator. Message: *", "$DB", "$STORAGE", hl7Off};
  cases[4].final = failed;

  cases[5].name = "a new installation: the database file is made in the data folder with its schema";
  cases[5].freshDatabase = true;
  // The schema line stands before the database lines because the file is made while the connection
  // is being set up, before the step reports that the database has started.
  cases[5].middle = {"Info: [LocalDatabase] Created the database schema, version 22.", "$DB", "$STORAGE",
                     hl7Off};

  cases[6].name = "an absolute database name is used as it stands";
  // The sandbox's own database stays in place but unused here. The database named by the absolute
  // path does not exist yet, so the schema line appears although freshDatabase is not set. The
  // database lines are written out because DatabaseLines names the sandbox's file.
  cases[6].elements = "<DB Database=\"$DIR/elsewhere.vav\"/>";
  cases[6].middle = {"Info: [LocalDatabase] Created the database schema, version 22.",
                     "Info: [DBInterface] DB started.",
                     "Info: Used database: :$DIR/elsewhere.vav.",
                     "Info: Activated database.",
                     kNoAdministrator,
                     "$STORAGE",
                     hl7Off};

  cases[7].name = "no storage path recorded or configured: the storage step fails and records nothing";
  cases[7].storagePath = "";
  // A failed storage step logs two lines, its own error and then the exception dump, and the start
  // still goes on to the HL7 step. The loop below relies on the pair when it places the statistics
  // collector's line.
  cases[7].middle = {
      "$DB",
      "Error: Unable to activate storage. Message: No primary storage path is recorded and the "
      "setting Storage/File/Path is empty.",
      dumpLine, hl7Off};
  cases[7].final = failed;
  cases[7].rowsAfter = {};

  cases[8].name = "a configured path without a trailing delimiter is recorded as it is";
  cases[8].storagePath = "$DATA/store";
  // The log shows the path with a delimiter added, while the table keeps it as configured:
  // "$DATA/store/" in the line and "$DATA/store" in the row. The delimiter is added for use, not
  // for storage.
  cases[8].middle = {"$DB", "Info: Used storage path: $DATA/store/.", "Info: Activated storage.", hl7Off};
  cases[8].rowsAfter = {"0001|$DATA/store|prim|Default"};

  cases[9].name = "a recorded primary path wins over the configured one";
  // Two rows have the type "prim", and the expected path comes from the second of them, 0002, not
  // from 0001. The row of type "second" has the highest id and is still passed over, so the type
  // decides before the position does. The path configured by default adds no fourth row.
  cases[9].rows = {{"0001", "/old/", "prim"}, {"0002", "/recorded", "prim"}, {"0003", "/second/", "second"}};
  cases[9].middle = {"$DB", "Info: Used storage path: /recorded/.", "Info: Activated storage.", hl7Off};
  cases[9].rowsAfter = {"0001|/old/|prim|<null>", "0002|/recorded|prim|<null>",
                        "0003|/second/|second|<null>"};

  cases[10].name = "a pathid that is not a number fails the storage step";
  // The only row is "readonly", so no primary path is recorded and the configured one would have
  // to be added. The unreadable pathid fails the step before that happens, and rowsAfter shows the
  // table unchanged.
  cases[10].rows = {{"abc", "/old/", "readonly"}};
  cases[10].middle = {"$DB", "Error: Unable to activate storage. Message: 'abc' is not a valid integer value",
                      dumpLine, hl7Off};
  cases[10].final = failed;
  cases[10].rowsAfter = {"abc|/old/|readonly|<null>"};

  cases[11].name = "a DICOM instance element without Bind is no instance and is named";
  cases[11].elements = "<Dicom><Server0 Port=\"11112\"/></Dicom>";
  cases[11].middle = {
      "$DB", "$STORAGE",
      "Warning: The configuration element Dicom/Server0 has no Bind address, so it is no DICOM "
      "instance and nothing listens for it.",
      hl7Off};

  cases[12].name =
      "a storage-path table that cannot be read fails the storage step and records no second row";
  cases[12].rows = {{"0001", "/recorded/", "prim"}};
  cases[12].unreadablePaths = true;
  cases[12].middle = {"$DB", "Error: Unable to activate storage. Message: Query failed: *", dumpLine, hl7Off};
  cases[12].final = failed;
  cases[12].rowsAfter = {"0001|/recorded/|prim|<null>"};
  cases[13].name = "a database without forced writes is used with a Warning";
  cases[13].asyncWrites = true;
  cases[13].middle = {"$DB",
                      "Warning: The database $DATA/rorivavore.vav has forced writes off: what the server has "
                      "answered as stored can be lost or the database damaged by a power loss. Turn them on "
                      "with gfix -write sync.",
                      "$STORAGE", hl7Off};
  // The database step warns before the start looks for the administrator.
  cases[13].middle[1] = "$DB+" + cases[13].middle[1];
  // After these two statements the list is "$DB+Warning: ...", "$STORAGE" and the HL7 line. The
  // plain "$DB" entry has to go, since the combined entry expands to the database lines itself and
  // they would otherwise be expected twice.
  cases[13].middle.erase(cases[13].middle.begin());

  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSandbox box;
    // The replaced text includes the slash, so the folders supplied by the sandbox must end in
    // one. "$DATA/storage/" becomes the data folder followed by "storage/". The same function
    // serves the configuration, the expected lines and the expected rows, which keeps the three in
    // agreement.
    auto expand = [&](const std::string& text) {
      return Replace(Replace(text, "$DATA/", box.DataDir()), "$DIR/", box.Dir());
    };
    if (c.freshDatabase) std::filesystem::remove(box.DatabasePath());
    if (!c.rows.empty()) {
      auto db = dbitest::OpenDatabase(box.DatabasePath(), nullptr);
      for (const auto& r : c.rows) dbitest::AddStoragePathRow(*db, r.pathId, r.path, r.type, "");
      // The connection is closed before the server opens the same file, so the server starts with
      // the rows in place and no other connection from this test.
      db->SetConnected(false);
    }
    if (c.unreadablePaths) {
      // A computed column that divides by zero: the rows are still there,
      // but every statement reading them whole fails in the database.
      TSqlConnection connection;
      connection.SetDatabaseName(box.DatabasePath());
      connection.SetUserName("SYSDBA");
      connection.Open();
      TSqlTransaction transaction(connection);
      transaction.Start();
      connection.ExecuteImmediate(transaction,
                                  "ALTER TABLE FILESTORPATH ADD UNREADABLE COMPUTED BY "
                                  "(1 / (char_length(PATH) - char_length(PATH)))");
      transaction.Commit();
      connection.Close();
    }
    if (c.asyncWrites) {
      // The setting is stored in the database file itself, so it has to be made before the start.
      // A failing gfix ends the whole test here, since the case would otherwise run against a
      // database with forced writes still on.
      ASSERT_EQ(testsupport::Shell("gfix -write async " + box.DatabasePath()).status, 0);
    }
    if (c.brokenLanguages) {
      std::filesystem::create_directories(box.DataDir() + "languages");
      // The two elements are left open, so the list is not well-formed XML. That is enough to make
      // the translator step fail while the file itself exists and can be opened.
      WriteFile(box.DataDir() + "languages/list", "<languages><en>");
    }
    std::string content = "<CONFIG DataDir=\"$DATA/\" " + c.attributes + "><Storage><File Path=\"" +
                          c.storagePath + "\"/></Storage>" + c.elements + "</CONFIG>";
    // With besideExecutable the file goes to the bin folder and its name is left off the command
    // line, so the server has to find it there by itself. In the other cases a.cfg is outside the
    // bin folder and is found because params names it.
    std::string cfg = c.besideExecutable ? box.BinDir() + "server.cfg" : box.Dir() + "a.cfg";
    WriteFile(cfg, expand(content));
    std::vector<std::string> params = {"--run"};
    if (!c.besideExecutable) params.push_back(cfg);

    bool started = false;
    bool stopped = false;
    std::vector<std::string> rowsAfter;
    {
      // The inner block destroys the server before the log is compared, so lines written during
      // its destruction are counted too. The results are copied out first. The rows are read
      // between Start and Stop, while the database is connected, and that holds even for the cases
      // whose start fails.
      TServer server(box.Environment(params));
      started = server.Start();
      rowsAfter = dbitest::StoragePathRows(*server.Database());
      stopped = server.Stop();
    }
    // Start's result has to agree with the closing log line. A failed step gives false, yet Stop
    // is expected to succeed in every case, so a partly started server can be shut down in the
    // ordinary way.
    EXPECT_EQ(started, c.final == "Info: Server successfully activated.");
    EXPECT_TRUE(stopped);

    std::vector<std::string> expected = {"Info: Server starting...", "Info: Version: 5.1.1",
                                         "Info: Used configuration file: " + cfg + "."};
    for (const std::string& line : c.middle) {
      std::vector<std::string> lines = {expand(line)};
      if (line == "$DB") lines = DatabaseLines(box);
      if (line.rfind("$DB+", 0) == 0) {
        // The database lines with this line before the administrator's note.
        lines = DatabaseLines(box);
        // substr(4) drops the marker "$DB+". With four database lines the warning becomes the
        // fourth of five, between "Activated database." and the administrator's note.
        lines.insert(lines.end() - 1, expand(line.substr(4)));
      }
      if (line == "$STORAGE") lines = StorageLines(box.StoragePath());
      // The user notifier starts after the storage step, whatever its outcome.
      if (line == "$STORAGE" || line == "Info: Activated storage." || line == dumpLine)
        lines.insert(lines.end(), {"Info: Activated user notifier.", "Info: Activated auto routing."});
      expected.insert(expected.end(), lines.begin(), lines.end());
    }
    // The statistics collector starts after the storage step, whatever
    // became of it.
    for (size_t i = expected.size(); i-- > 0;) {
      if (expected[i] == "Info: Activated storage." ||
          expected[i].starts_with("Error: Unable to activate storage.")) {
        // After a success the collector's line follows "Activated storage." directly, at i + 1.
        // After a failure the dump stands between them, so it goes to i + 2. In both cases it ends
        // up ahead of "Activated user notifier.".
        const size_t after = expected[i].starts_with("Error") ? i + 2 : i + 1;
        expected.insert(expected.begin() + static_cast<long>(after), "Info: Activated statiticts collector.");
        break;
      }
    }
    expected.push_back(c.final);
    expected.insert(expected.end(), kStopLines.begin(), kStopLines.end());
    ExpectLines(Describe(box.log.Entries()), expected);

    std::vector<std::string> wantRows;
    for (const std::string& r : c.rowsAfter) wantRows.push_back(expand(r));
    EXPECT_EQ(rowsAfter, wantRows);

    if (c.freshDatabase) {
      // The database the server made forces its writes.
      EXPECT_NE(testsupport::Shell("fbstat -h " + box.DatabasePath()).output.find("force write"),
                std::string::npos);
    }

    std::string fileLog = box.BinDir() + "viderivoza.log";
    // Checked in both directions: the file must exist where fileLog is set and must be absent
    // otherwise. The absence is what proves case 1, where "File" with a capital letter must not
    // select the file target.
    EXPECT_EQ(platform::FileExists(fileLog), c.fileLog);
    if (c.fileLog) {
      EXPECT_NE(ReadFile(fileLog).find("Info] Server starting..."), std::string::npos);
    }
  }
}

// Runs Start on a thread of its own with a stop source the test holds.
class TStartOnThread {
 public:
  // The server is built on the calling thread, so Server() is valid as soon as the constructor
  // returns and just Start runs elsewhere. The thread keeps a pointer to this object, which must
  // therefore stay where it is. The sandbox has to outlive it as well.
  TStartOnThread(TSandbox& box, std::vector<std::string> params) {
    TServerEnvironment env = box.Environment(std::move(params));
    env.stop = stop_.get_token();
    server_ = std::make_unique<TServer>(env);
    thread_ = std::thread([this] { result_ = server_->Start(); });
  }
  // Covers a test that leaves early through a failed ASSERT. Destroying a std::thread that is
  // still joinable terminates the process, and joining without a stop request could wait forever
  // on a start that keeps retrying.
  ~TStartOnThread() {
    if (thread_.joinable()) Join();
  }
  // Requests the stop and answers how long Start took to return after it.
  std::chrono::steady_clock::duration StopAndJoin() {
    // The time is taken before the request, so the result covers the whole reaction: noticing the
    // stop, leaving the wait and returning from Start. Join asks for the stop again, which has no
    // effect on a source that is already stopped.
    auto asked = std::chrono::steady_clock::now();
    stop_.request_stop();
    Join();
    return std::chrono::steady_clock::now() - asked;
  }
  // Read this after StopAndJoin. Start's thread writes the value without a lock, and the join is
  // what makes the write visible to the caller.
  bool Result() const { return result_; }
  TServer& Server() { return *server_; }

 private:
  void Join() {
    stop_.request_stop();
    thread_.join();
  }

  std::stop_source stop_;
  std::unique_ptr<TServer> server_;
  std::thread thread_;
  // Starts as true so that a test expecting false passes only if Start really returned false. The
  // thread is assigned in the constructor's body, after all members are initialised, so this
  // initial value cannot overwrite the result.
  bool result_ = true;
};

TEST(ServerSequence, ADatabaseThatCannotBeMadeIsRetriedOnceASecondUntilTheStop) {
  TSandbox box;
  // A file where the database's folder should be: the file cannot be made
  // (also not by root).
  WriteFile(box.Dir() + "notafolder", "x");
  std::string cfg = box.WriteConfig("a.cfg", box.Config("", "<DB Database=\"$DIR/notafolder/db.vav\"/>"));
  TStartOnThread start(box, {"--run", cfg});
  // Tries are counted from 0, so number 1 is the second one. Waiting for it proves that the start
  // retried at least once, and the stop then falls into or near the wait that follows it.
  ASSERT_TRUE(box.log.WaitForPrefix("Unable to activate Database. Try count: 1. Message: "));
  // The limit is half of the one-second pause between tries. A start that slept the pause through
  // before looking at the stop would normally go over it.
  EXPECT_LT(start.StopAndJoin(), std::chrono::milliseconds(500)) << "the stop ends the wait at once";
  EXPECT_FALSE(start.Result());

  std::vector<servertest::TRecordingLog::TEntry> entries = box.log.Entries();
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[2].message, "Used configuration file: " + cfg + ".");
  // The first three entries are the starting, version and configuration lines, so entry 3 is try 0
  // and entry 4 is try 1. Everything after them must be a retry warning. The server has not been
  // stopped yet, so no stop lines are mixed in.
  for (size_t i = 3; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].message);
    EXPECT_EQ(entries[i].type, etWarning);
    EXPECT_TRUE(entries[i].message.starts_with(
        "Unable to activate Database. Try count: " + std::to_string(i - 3) + ". Message: "));
  }
  EXPECT_FALSE(start.Server().Database()->Connected());
}

TEST(ServerSequence, WithoutAnyConfigurationFileDefaultsApplyAndNothingIsWritten) {
  TSandbox box;
  // The default database lives outside the sandbox: the start is stopped
  // before it is tried.
  TServerEnvironment env = box.Environment({"--run"});
  std::stop_source stop;
  // Requested before the server exists, so the start meets a stop that is already set. Start still
  // names the configuration file it would use and then returns false.
  stop.request_stop();
  env.stop = stop.get_token();
  TServer server(env);
  EXPECT_FALSE(server.Start());
  server.Stop();
  std::vector<std::string> lines = Describe(box.log.Entries());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Info: Used configuration file: " + box.BinDir() + "server_win.conf.");
  EXPECT_EQ(lines[3],
            "Warning: The configuration file " + box.BinDir() +
                "server_win.conf does not exist; the defaults apply, and it is written with them when "
                "the server saves its configuration.");
  // Index 4 follows directly after the warning about the absent file. A database or storage line
  // here would mean that a step ran in spite of the stop request.
  EXPECT_EQ(lines[4], "Info: Stopped dicom server.") << "nothing is tried or started after a stop request";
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
    // An unusable configuration is thrown to the caller, unlike a failing step, which is logged
    // and makes Start return false. The count of 0 below shows that the file is read before even
    // the first start line is written.
    EXPECT_THROW(server.Start(), Exception);
    EXPECT_EQ(box.log.Count("Server starting..."), 0);
    if (!c.folder) {
      // The file must keep its content byte for byte, so that a typing error does not cost the
      // administrator the settings by having defaults written over them.
      EXPECT_EQ(ReadFile(cfg), c.content);
    }
  }
}

TEST(ServerSequence, StartClearsOnlyTheSharedTemporaryFolder) {
  TSandbox box;
  std::filesystem::create_directories(box.TempRoot() + "viderivoza/abc");
  WriteFile(box.TempRoot() + "viderivoza/abc/part.tmp", "x");
  WriteFile(box.TempRoot() + "other.tmp", "y");
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
  EXPECT_TRUE(server.Start());
  EXPECT_FALSE(std::filesystem::exists(box.TempRoot() + "viderivoza/abc"));
  // This file lies beside the cleared folder, directly in the temporary root, which other programs
  // may share. Only what is inside "viderivoza" may be removed.
  EXPECT_TRUE(platform::FileExists(box.TempRoot() + "other.tmp"));
}

TEST(ServerSequence, TheAccessLogWritesThroughTheDatabaseOnlyWhileTheServerHasOne) {
  TSandbox box;
  {
    // The access log belongs to the sandbox and outlives the server in this block. The server
    // connects it to its database while it runs and has to disconnect it again before that
    // database is destroyed.
    TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
    ASSERT_TRUE(server.Start());
    box.accessLog.AddAccess("user", "127.0.0.1", "P1", "1.2.3", "web", "study", atRead);
    EXPECT_EQ(box.accessLog.Count(), 1u);
    // Written by the log's own thread, behind the call.
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      // The query can fail or come back empty-handed while the writer is busy, so the null check
      // makes that attempt count as "not yet" and the wait tries again.
      auto rows = server.Database()->OpenSQL("select count(*) from accesslist", {}, 1);
      return rows && rows->GetItem(0).GetItem(0).GetAsString() == "1";
    }));
    server.Stop();
  }
  // The database object is gone: the log must not reach it any more.
  box.accessLog.AddAccess("user", "127.0.0.1", "P2", "1.2.4", "web", "study", atRead);
  // The count stays at 1, so the second access was dropped at the call and not queued for a later
  // database.
  EXPECT_EQ(box.accessLog.Count(), 1u);
}

// The keeper of the index statistics begins after the listeners: a new
// archive's first rows still get statistics at its next short look.
TEST(ServerSequence, TheIndexStatisticsKeeperRunsOnceTheServerHasStarted) {
  TSandbox box;
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
  ASSERT_TRUE(server.Start());
  TDBInterface& db = *server.Database();
  {
    // The unit lives in a block of its own and is gone before the polling starts. The three rows
    // are committed together, and until that commit the statistics keeper's own work cannot see
    // them.
    TWriteUnit unit = db.WriteUnit();
    for (const char* id : {"K1", "K2", "K3"}) {
      std::unique_ptr<TRepDataset> row = db.NewDataset("PATIENTS");
      row->FindItem("dcm100020")->SetAsString(id);
      unit.Insert("PATIENTS", std::move(row));
    }
    ASSERT_TRUE(unit.CommitLocally());
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    // Firebird stores an index's selectivity when it is computed and does not refresh it on
    // insert. An index made on an empty table keeps 0, so a value above 0 means that the
    // statistics were computed again after the rows arrived. With three distinct ids a unique
    // index would give 1/3.
    auto rows = db.OpenSQL(
        "select count(*) from RDB$INDICES where RDB$RELATION_NAME = 'PATIENTS' and RDB$STATISTICS > 0", {},
        1);
    return rows && rows->GetItem(0).GetItem(0).GetAsString() != "0";
  }));
  server.Stop();
}

TEST(ServerComponents, TheListStartsAndStopsInItsOwnOrders) {
  TSandbox box;
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
  // The list is complete once the server is constructed; nothing has been started here. The order
  // carries dependencies: the access log and the storage step follow the database they use. A new
  // component needs a place in both this list and the stop list below.
  EXPECT_EQ(server.Components().StartNames(), (std::vector<std::string>{"temporary folder",
                                                                        "translator",
                                                                        "database",
                                                                        "access log",
                                                                        "session cache",
                                                                        "administrator",
                                                                        "patient identifiers",
                                                                        "storage",
                                                                        "housekeeping",
                                                                        "statistics collector",
                                                                        "image cache",
                                                                        "user notifier",
                                                                        "worklist broker mode",
                                                                        "auto routing",
                                                                        "worklist broker",
                                                                        "preview builder",
                                                                        "store recovery",
                                                                        "video converter",
                                                                        "auto importer",
                                                                        "fast storage importer",
                                                                        "radiation exposure monitor",
                                                                        "web",
                                                                        "jobs",
                                                                        "dicom",
                                                                        "hl7",
                                                                        "index statistics"}));
  // Not the reverse: the worklist broker ends first, the listeners before
  // the preview builder and the jobs, the services before what they use.
  EXPECT_EQ(server.Components().StopNames(), (std::vector<std::string>{"index statistics",
                                                                       "worklist broker",
                                                                       "radiation exposure monitor",
                                                                       "auto routing",
                                                                       "hl7",
                                                                       "dicom",
                                                                       "store recovery",
                                                                       "preview builder",
                                                                       "video converter",
                                                                       "web",
                                                                       "jobs",
                                                                       "auto importer",
                                                                       "fast storage importer",
                                                                       "statistics collector",
                                                                       "housekeeping",
                                                                       "storage",
                                                                       "user notifier",
                                                                       "access log",
                                                                       "database",
                                                                       "worklist broker mode",
                                                                       "image cache",
                                                                       "patient identifiers",
                                                                       "administrator",
                                                                       "session cache",
                                                                       "translator",
                                                                       "temporary folder"}));
}

// A component that records its calls in a shared journal.
class TJournalComponent : public TServerComponent {
 public:
  // Keeps a reference to the journal, so the journal must be declared before the list that owns
  // the components. Several components write to the same one, which makes the order of calls
  // across them visible.
  TJournalComponent(std::string name, std::vector<std::string>& journal)
      : TServerComponent(name, "Unable to activate " + name + ". Message: "), journal_(journal) {}
  void Start() override { journal_.push_back("start " + Name()); }
  void Stop() override { journal_.push_back("stop " + Name()); }

 private:
  std::vector<std::string>& journal_;
};

TEST(ServerComponents, AListNamesEveryComponentOnceInBothOrders) {
  struct Case {
    const char* name;
    std::vector<std::string> stopOrder;
    bool accepted;
  };
  const Case cases[] = {
      {"every component once", {"c", "a", "b"}, true},
      {"one left out", {"c", "a"}, false},
      {"one twice", {"c", "a", "b", "a"}, false},
      {"an unknown one", {"c", "a", "b", "d"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    TServerComponentList list;
    for (const char* name : {"a", "b", "c"}) list.Add(std::make_unique<TJournalComponent>(name, journal));
    // A name can be added once. The later check of StartNames shows that the refused component
    // left no trace in the list: it is still a, b, c.
    EXPECT_THROW(list.Add(std::make_unique<TJournalComponent>("b", journal)), EServerStepException);
    if (!c.accepted) {
      // SetStopOrder has to receive each added name exactly once. The three bad orders cover too
      // few names, a repeated name and a name that was not added. Without this check a forgotten
      // component would stay running after a stop.
      EXPECT_THROW(list.SetStopOrder(c.stopOrder), EServerStepException);
      continue;
    }
    list.SetStopOrder(c.stopOrder);
    EXPECT_EQ(list.StartNames(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(list.StopNames(), c.stopOrder);
    EXPECT_EQ(list.Find("b"), list.StartOrder()[1]);
    EXPECT_EQ(list.Find("d"), nullptr);
    // The default reload stops, then starts.
    list.Find("b")->Reload();
    // The journal holds these two calls and nothing else, so adding, ordering and looking up do
    // not start anything, and reloading b leaves a and c alone.
    EXPECT_EQ(journal, (std::vector<std::string>{"stop b", "start b"}));
  }
}

TEST(ServerReload, WritesPendingChangesThenRebuildsFromTheFile) {
  TSandbox box;
  std::string cfg = box.WriteConfig("a.cfg", box.Config());
  TServer server(box.Environment({"--run", cfg}));
  ASSERT_TRUE(server.Start());
  ASSERT_EQ(box.log.Count("HL7 server disabled by configuration."), 1);

  // An administrator's change, still only in memory.
  box.settings.SetHL7Enabled(true);
  box.settings.SetHL7Bind("127.0.0.1");
  box.settings.SetHL7Port(std::to_string(testsupport::FreePort()));
  // DoReload just notes the request; nothing is stopped or read yet. The work happens in
  // ReloadSettings, which also clears the flag, so the two can be called from different places.
  server.DoReload(nullptr, 0);
  EXPECT_TRUE(server.ReloadRequested());
  // Taken after DoReload and before ReloadSettings, so the slice below begins with the first stop
  // line and leaves out the lines of the first start.
  size_t before = box.log.Entries().size();
  EXPECT_TRUE(server.ReloadSettings());
  EXPECT_FALSE(server.ReloadRequested());

  // The change has to reach the file before it is read again; otherwise the reload would bring
  // back the old settings and lose it. The HL7 activation line expected below confirms that the
  // new values were also read and used.
  EXPECT_NE(ReadFile(cfg).find("Enabled=\"True\""), std::string::npos) << ReadFile(cfg);
  std::vector<std::string> all = Describe(box.log.Entries());
  std::vector<std::string> reload(all.begin() + static_cast<long>(before), all.end());
  std::vector<std::string> expected = kStopLines;
  for (const char* line : {"Info: Server starting...", "Info: Version: 5.1.1"}) expected.push_back(line);
  expected.push_back("Info: Used configuration file: " + cfg + ".");
  // The administrator's note is part of these lines, so it is expected a second time: no
  // administrator was made between the two starts.
  for (const auto& line : DatabaseLines(box)) expected.push_back(line);
  for (const auto& line : StorageLines(box.StoragePath())) expected.push_back(line);
  expected.push_back("Info: Activated statiticts collector.");
  expected.push_back("Info: Activated user notifier.");
  expected.push_back("Info: Activated auto routing.");
  expected.push_back("Info: Activated hl7 server.");
  expected.push_back("Info: Server successfully activated.");
  ExpectLines(reload, expected);
  // The second start found the path it recorded in the first.
  EXPECT_EQ(dbitest::StoragePathRows(*server.Database()),
            std::vector<std::string>{"0001|" + box.StoragePath() + "|prim|Default"});
}

TEST(ServerDump, NamesClassMessageAndTheRaisingFunction) {
  TSandbox box;
  TServer server(box.Environment({"--run"}));
  try {
    RaiseServerExceptionForDump();
  } catch (const EServerStepException& e) {
    server.LogException(&e);
  }
  const std::runtime_error foreign("plain");
  server.LogException(&foreign);
  // A null exception is accepted and gives an entry with the heading alone, which the last check
  // compares in full.
  server.LogException(nullptr);

  auto entries = box.log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.type, etError);
  const std::string head = "Program exception! \r\nStacktrace:\r\n\r\n";
  const std::string& own = entries[0].message;
  EXPECT_EQ(own.rfind(head + "Exception class: EServerStepException\r\nMessage: boom\r\n", 0), 0u) << own;
  // The first back-trace line is the place that raised it.
  std::string afterMessage = own.substr(own.find("Message: boom\r\n") + 15);
  EXPECT_NE(afterMessage.substr(0, afterMessage.find("\r\n")).find("RaiseServerExceptionForDump"),
            std::string::npos)
      << own;
  // Compared as a whole, which shows that an exception from outside the program's own classes is
  // logged with class and message but without back-trace lines, since it carries none.
  EXPECT_EQ(entries[1].message, head + "Exception class: std::runtime_error\r\nMessage: plain\r\n");
  EXPECT_EQ(entries[2].message, head);
}

// The listener's refusals come from the network layer under its own class;
// the server's start steps raise a class of their own. Both are caught by
// name at the server's boundary.
TEST(ServerDump, ARefusalOfTheNetworkLayerIsCaughtAtTheServerByItsName) {
  const servertest::TDicomSingletons singletons;
  TSandbox box;
  // A port another listener holds: the DICOM instance cannot bind it.
  TTCPBlockSocket holder;
  // Port 0 lets the system choose a free port, which is read back below. The holder stays open to
  // the end of the test, so the server and the later direct attempt both run into a port that is
  // taken.
  holder.Bind("127.0.0.1", "0");
  holder.Listen();
  ASSERT_EQ(holder.GetLastError(), 0) << holder.GetLastErrorDesc();
  const std::string port = std::to_string(holder.GetLocalSinPort());
  const std::string cfg = box.WriteConfig(
      "a.cfg", box.Config("", "<Dicom><Server0 Bind=\"127.0.0.1\" Port=\"" + port + "\"/></Dicom>"));
  {
    TServer server(box.Environment({"--run", cfg}));
    EXPECT_FALSE(server.Start());
    EXPECT_TRUE(server.Stop());
  }
  int stepErrors = 0;
  int dumps = 0;
  for (const auto& e : box.log.Entries()) {
    // The step's error and the dump are counted separately, and each must occur once: the refusal
    // is neither swallowed nor reported twice on its way up. The class name in the dump must be
    // the network layer's, unchanged by the server's handling.
    if (e.message.rfind("Unable to activate dicom server. Message: ", 0) == 0) ++stepErrors;
    if (e.message.rfind("Program exception!", 0) != 0) continue;
    ++dumps;
    EXPECT_NE(e.message.find("Exception class: EServerException\r\n"), std::string::npos) << e.message;
  }
  EXPECT_EQ(stepErrors, 1);
  EXPECT_EQ(dumps, 1);

  // The same refusal met by a caller that knows both classes.
  TDicomControl control;
  control.SetBindAddress("127.0.0.1");
  control.SetPort(port);
  bool caughtByName = false;
  try {
    control.Server().Start();
    ADD_FAILURE() << "bound a port another listener holds";
  } catch (const EServerStepException& e) {
    ADD_FAILURE() << "caught as the server's own class: " << e.what();
  } catch (const EServerException&) {
    caughtByName = true;
  }
  EXPECT_TRUE(caughtByName);
}

TEST(ServerLookups, FindCertificateFilePrefersThePerMachineFolder) {
  TSandbox box;
  // Set before GetAppDataCertsDir is called, because the machine folder's path is derived from it.
  // It is a process-wide value, so it is cleared again at the end to keep the sandbox's path out
  // of later tests.
  platform::SetCommonAppDataDir(box.Dir() + "appdata/");
  const std::string machine = GetAppDataCertsDir();
  const std::string beside = box.BinDir() + "certs/";
  std::filesystem::create_directories(machine);
  std::filesystem::create_directories(beside);
  WriteFile(machine + "both.pem", "m");
  WriteFile(beside + "both.pem", "b");
  WriteFile(machine + "machine.pem", "m");
  WriteFile(beside + "beside.pem", "b");
  // Placed one level above "certs/", exactly where "../outside.pem" leads from there. The file
  // exists, so the empty answer below means that a name leading out of the folder is refused, not
  // that nothing was found.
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
    // The two copies of both.pem make the order of the folders visible. An empty result stands for
    // "not found", and an empty name has to give it too, although joining it to a folder yields a
    // path that exists.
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
    // The answer is relative to the web folder and ends in a slash; it is not the full path
    // created above. Plain files are passed over, as the readme.txt beside "blue" shows.
    EXPECT_EQ(server.GetLayoutDir(), c.expected);
  }
}

TEST(ServerLookups, LoadWorklistMappingRuleReadsTheStoredRuleOrNothing) {
  TSandbox box;
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
  // The server already has its database object here, but it is not connected until Start. Throwing
  // keeps "cannot tell" apart from the empty string, which means that no rule is stored.
  EXPECT_THROW(server.LoadWorklistMappingRule(), ELocalDBException)
      << "not connected: no answer, not \"no rule\"";
  ASSERT_TRUE(server.Start());
  TDBInterface& db = *server.Database();
  // The ASSERTs leave just the lambda, so a failed insert is reported while the test goes on.
  // Empty data leaves the field unset, which gives a null column for the case below.
  auto addRow = [&](const std::string& module, const std::string& name, const std::string& data) {
    std::unique_ptr<TRepDataset> row = db.NewDataset("userdata");
    ASSERT_TRUE(row);
    row->FindItem("module")->SetAsString(module);
    row->FindItem("name")->SetAsString(name);
    if (!data.empty()) row->FindItem("data")->SetAsString(data);
    ASSERT_TRUE(db.InsertDataset("userdata", *row));
  };

  EXPECT_EQ(server.LoadWorklistMappingRule(), "") << "no row";
  addRow("worklist", "otherrule", "not this one");
  addRow("other", "mappingrule", "nor this one");
  EXPECT_EQ(server.LoadWorklistMappingRule(), "") << "rows of other names and modules";
  addRow("worklist", "mappingrule", "");
  EXPECT_EQ(server.LoadWorklistMappingRule(), "") << "a row whose data is null";

  auto row = db.SelectFirst("userdata", {"module", "name"}, {"worklist", "mappingrule"});
  ASSERT_TRUE(row);
  const std::string rule = "PID-3=(0010,0020)\nPID-5=(0010,0010)\n";
  row->FindItem("data")->SetAsString(rule);
  ASSERT_TRUE(db.UpdateDataset("userdata", *row));
  // The earlier calls answered with an empty string, so this result shows that the rule is read
  // from the database at each call and not kept from the first. The line breaks inside the rule
  // must come back unchanged.
  EXPECT_EQ(server.LoadWorklistMappingRule(), rule);
  server.Stop();
}

TEST(ServerLookups, TheRuleEditorStoresWhatTheStartReads) {
  TSandbox box;
  TServer server(box.Environment({"--run", box.WriteConfig("a.cfg", box.Config())}));
  ASSERT_TRUE(server.Start());
  const std::string rule = R"j({"mapping":[{"mapper":"patid"}]})j";
  TSessionInfo session;
  session.SessionID = "rule-editor-session";
  // Two rounds cover both ways of saving. In the first no row exists and the id is sent empty; in
  // the second the id of the row made by the first is sent along.
  for (int save = 0; save < 2; ++save) {
    auto row = server.Database()->SelectFirst("userdata", {"module", "name"}, {"worklist", "mappingrule"});
    TRequestParams params;
    params.Add("id=" + (row ? row->GetItem(0).GetAsString() : std::string()));
    // The rule is wrapped in white space that differs between the rounds: a line break before and
    // a tab after, with one more space in the second. Both must be stored as the bare rule, since
    // the check below compares exactly.
    params.Add("rule=\r\n" + rule + (save == 0 ? "" : " ") + "\t");
    // The token is derived from the session id, so it has to come from the same session that is
    // handed to the page below.
    params.Add("token=" + SessionConfirmToken(session.SessionID));
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    TEditWorklistMappingRuleHtmlObject page(nullptr);
    // The page is run without a web server, so the test supplies by hand the database, session,
    // parameters and headers of a request. They are local to the round and must stay alive until
    // HandleRequest has returned.
    page.OwnRequest().DB = server.Database();
    page.Session = &session;
    page.OwnRequest().Params = &params;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "POST";
    page.Path = "/insert";
    ASSERT_EQ(page.HandleRequest(nullptr), 1) << page.Answer().ErrorMessage;
    EXPECT_EQ(page.Answer().RedirectURL, "/admin/tools/worklistmappingrule?restart=t");
    // This closes the circle: what the editor wrote is read through the server's own function, so
    // both must agree on the module and name of the row.
    EXPECT_EQ(server.LoadWorklistMappingRule(), rule);
  }
  server.Stop();
}

TEST(ServerLog, TheShippedConfigurationLeavesOutDebugLines) {
  testsupport::TTempDir dir;
  struct Case {
    const char* name;
    std::string config;
    bool debugKept;
  };
  // The first case reads the configuration file from the source tree, so a change to the shipped
  // log level is noticed here. The other two show that Debug lines are kept when no level is given
  // and that the level's name is matched without regard to case.
  const Case cases[] = {
      {"shipped", ReadFile(std::string(VR_TEST_SOURCE_DIR) + "/../../data/server.cfg.in"), false},
      {"without LogLevel", "<CONFIG LoggingType=\"file\"/>", true},
      {"Debug in any case", "<CONFIG LoggingType=\"file\" LogLevel=\"debug\"/>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cfg = dir.Path() + "server.cfg";
    WriteFile(cfg, c.config);
    TSettings settings(cfg);
    TSendingEventLog log;
    const std::string file = dir.Path() + c.name + ".log";
    ConfigureLogFromSettings(log, settings, file);
    // Both ways of writing a Debug line are used, ready text and a format with arguments, so that
    // a filter applied to just one of them is noticed. The Info line must come through in every
    // case.
    log.Debug("[PacsDicomToDB] TDicomDBQuery.FindDicom - SQL: select 1 from rdb$database");
    log.DebugFmt("[REM]  - Found %d studies.", 1);
    log.Info("an Info line");
    std::vector<std::string> lines;
    log.GetAllLines(lines);
    // The lines kept in memory obey the same level as the file: three with Debug kept, otherwise
    // the Info line alone.
    EXPECT_EQ(lines.size(), c.debugKept ? 3u : 1u);
    // The log is switched off before its file is read, so the file is examined after the last
    // write and not while the log is still in use.
    log.SetActive(false);
    const std::string written = ReadFile(file);
    EXPECT_NE(written.find("an Info line"), std::string::npos) << written;
    EXPECT_EQ(written.find("SQL: select") != std::string::npos, c.debugKept) << written;
    EXPECT_EQ(written.find("Found 1 studies") != std::string::npos, c.debugKept) << written;
  }
}

}  // namespace
