/*
 * Runs real programs, mostly small shell scripts, and checks what the parent learns about them.
 * Run starts a child, waits and answers one result with exit code, signal and captured text. A
 * TChildProcess object gives the same steps singly: the constructor starts the child, ReadOutput
 * and TakeErrors fetch its streams while it runs, Terminate sends a signal and Wait collects the
 * result. The tests also cover what must not pass from parent to child, and that a time-out
 * reaches processes the child started itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/ChildProcess.h"
#include "platform/Exception.h"
#include "platform/SqlConnection.h"
#include "support/FirebirdDatabase.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// Captures both streams, keeping at most `limit` bytes, 1 MiB by default. What goes beyond it is
// dropped and reported as truncated.
TChildOptions Captured(std::size_t limit = std::size_t{1} << 20) {
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errors = TChildStream::Capture();
  options.captureLimit = limit;
  return options;
}

// The expected result lists exit code and signal apart: a child ended by a signal has exit code
// -1, and one that exits by itself has signal 0.
struct TRunCase {
  std::string name;
  std::vector<std::string> argv;
  TChildOptions options;
  int exitCode;
  int signal;
  std::string output;
  std::string errors;
  bool truncated;
};

TEST(ChildProcess, RunAnswersStatusAndCapturedStreams) {
  TChildOptions joined = Captured();
  // Takes precedence over the capture of errors set by Captured: the errors text stays empty and
  // both lines arrive in the output in the order written.
  joined.errorsToOutput = true;
  TChildOptions environment = Captured();
  // One name the parent has as well and one it lacks: the first must be replaced, the second
  // added.
  environment.environment = {"CHILD_TEST_VALUE=replaced", "CHILD_TEST_NEW=added"};
  ::setenv("CHILD_TEST_VALUE", "original", 1);
  const std::vector<TRunCase> cases = {
      {"Success", {"true"}, Captured(), 0, 0, "", "", false},
      {"ExitCode", {"sh", "-c", "exit 3"}, Captured(), 3, 0, "", "", false},
      {"Signal", {"sh", "-c", "kill -TERM $$"}, Captured(), -1, SIGTERM, "", "", false},
      {"StreamsApart", {"sh", "-c", "echo out; echo err >&2"}, Captured(), 0, 0, "out\n", "err\n", false},
      {"StreamsJoined", {"sh", "-c", "echo out; echo err >&2"}, joined, 0, 0, "out\nerr\n", "", false},
      {"ArgumentsReachTheProgramUnchanged",
       {"printf", "%s|", "a b", "$HOME", "'q'", ";x"},
       Captured(),
       0,
       0,
       "a b|$HOME|'q'|;x|",
       "",
       false},
      {"OutputOverTheBound",
       {"head", "-c", "300000", "/dev/zero"},
       Captured(1000),
       0,
       0,
       std::string(1000, '\0'),
       "",
       true},
      {"EnvironmentOnTopOfTheParents",
       {"sh", "-c", "echo $CHILD_TEST_VALUE $CHILD_TEST_NEW"},
       environment,
       0,
       0,
       "replaced added\n",
       "",
       false},
  };
  for (const TRunCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TChildResult result = TChildProcess::Run(c.argv, c.options);
    // In OutputOverTheBound, 300000 bytes are more than a pipe holds by default, yet head must
    // exit with 0. So the parent goes on reading after the 1000 bytes it keeps; otherwise head
    // would block or die of a closed pipe.
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.truncated, c.truncated);
    EXPECT_FALSE(result.timedOut);
  }
}

TEST(ChildProcess, FilesAndWorkingFolder) {
  testsupport::TTempDir dir;
  testsupport::WriteFile(dir.Path() + "in.txt", "from a file\n");
  TChildOptions options;
  options.input = TChildStream::File(dir.Path() + "in.txt");
  options.output = TChildStream::File(dir.Path() + "out.txt");
  options.errorsToOutput = true;
  options.workingFolder = dir.Path();
  const TChildResult result = TChildProcess::Run({"sh", "-c", "cat; pwd; echo oops >&2"}, options);
  EXPECT_EQ(result.exitCode, 0);
  // The path of the folder ends in a slash and pwd prints none, so the last character is cut off.
  // The error line follows the output because both streams go to the same file.
  EXPECT_EQ(testsupport::ReadFile(dir.Path() + "out.txt"),
            "from a file\n" + dir.Path().substr(0, dir.Path().size() - 1) + "\noops\n");

  // Standard input is /dev/null unless asked otherwise: a child that reads
  // it never waits for the test's terminal.
  EXPECT_EQ(TChildProcess::Run({"cat"}, Captured()).output, "");
}

TEST(ChildProcess, StartFailuresRaise) {
  testsupport::TTempDir dir;
  TChildOptions badFolder;
  badFolder.workingFolder = dir.Path() + "missing/";
  TChildOptions badInput;
  badInput.input = TChildStream::File(dir.Path() + "missing.txt");
  const struct {
    std::string name;
    std::vector<std::string> argv;
    TChildOptions options;
  } cases[] = {
      {"MissingProgram", {"no-such-program-anywhere"}, {}},
      {"MissingPath", {dir.Path() + "nothing"}, {}},
      {"NotExecutable", {"/etc/hostname"}, {}},
      {"MissingWorkingFolder", {"true"}, badFolder},
      {"MissingInputFile", {"cat"}, badInput},
      {"NoProgramAtAll", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A child that cannot be started must raise here in the parent, not come back as an exit code
    // such as the shell's 127.
    EXPECT_THROW(TChildProcess::Run(c.argv, c.options), EOSError);
  }
}

// True once `pid` is gone or a zombie nobody reaped yet.
bool Ended(pid_t pid) {
  const std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the program name, as in "4711 (sleep) Z 1". The name may itself
  // contain a parenthesis, so the last one counts, and two characters further on stands the state.
  const std::size_t close = stat.rfind(')');
  return stat.empty() || close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

TEST(ChildProcess, TimeOutKillsTheWholeGroup) {
  TChildOptions options = Captured();
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The shell reports the grandchild's pid, then waits for it.
  const TChildResult result = TChildProcess::Run({"sh", "-c", "sleep 60 & echo $!; wait"}, options);
  // Well below the 60 s of the sleep. The grandchild shares the output pipe, so killing the shell
  // alone would leave that pipe open until the sleep ended.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_FALSE(result.Succeeded());
  // The pid was written before the time-out, so a timed-out result must still carry the output
  // captured up to then.
  const pid_t grandchild = std::stoi(result.output);
  // The grandchild is not ours to wait for, and a kill takes effect with some delay, so its end is
  // polled for.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Ended(grandchild) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Ended(grandchild)) << "the grandchild outlived the time-out";
}

TEST(ChildProcess, TerminateAndRunning) {
  TChildProcess child({"sleep", "60"});
  EXPECT_TRUE(child.Running());
  child.Terminate(SIGTERM);
  // Terminate only sends the signal; Wait collects the status. An end within the 20 s is no
  // time-out, even though a signal caused it.
  const TChildResult result = child.Wait(20s);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_FALSE(result.timedOut);
  EXPECT_FALSE(child.Running());
}

TEST(ChildProcess, ChildSeesNoDescriptorOfTheParent) {
  testsupport::TTempDir dir;
  // Opened without close-on-exec, as some libraries do.
  const int fd = ::open((dir.Path() + "held").c_str(), O_WRONLY | O_CREAT, 0644);
  // Numbers 0 to 2 exist in the child anyway, so only a higher one can show that a descriptor
  // leaked.
  ASSERT_GE(fd, 3);
  const TChildResult result = TChildProcess::Run({"sh", "-c", "ls /proc/$$/fd"}, Captured());
  ::close(fd);
  EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(ChildProcess, DatabaseOpensWhileAChildRuns) {
  testsupport::TFirebirdDatabase database;
  TSqlConnection first;
  first.SetDatabaseName(database.Path());
  first.SetUserName("SYSDBA");
  // Opened before the child starts, so that the engine already holds descriptors the child could
  // inherit.
  first.Open();
  TChildProcess child({"sleep", "60"});
  ASSERT_TRUE(child.Running());
  // An embedded attachment opened now must not find the file held by the
  // engine descriptors a child might have inherited.
  TSqlConnection second;
  second.SetDatabaseName(database.Path());
  second.SetUserName("SYSDBA");
  EXPECT_NO_THROW(second.Open());
  EXPECT_TRUE(second.Connected());
  EXPECT_TRUE(child.Running());
  child.Terminate(SIGKILL);
  EXPECT_EQ(child.Wait(20s).signal, SIGKILL);
}

// The streaming form: output is read in pieces while the child runs, a
// read that finds nothing in time answers 0, the end answers -1, and
// standard error (written in bulk, more than a pipe holds) neither blocks
// the child nor is kept beyond the limit.
TEST(ChildProcess, ReadOutputWhileRunning) {
  testsupport::TTempDir dir;
  // The child stays in its loop until this file exists, which lets the test decide when the second
  // half of the output is written.
  const std::string go = dir.Path() + "go";
  TChildProcess child({"sh", "-c",
                       "head -c 200000 /dev/zero | tr '\\0' e >&2; printf abc; "
                       "while [ ! -e " +
                           go + " ]; do sleep 0.01; done; printf def"},
                      Captured(1000));
  std::string output;
  char buffer[16];
  // A read may give fewer bytes than were written, so the pieces are joined until all three are
  // there.
  while (output.size() < 3) {
    const std::ptrdiff_t n = child.ReadOutput(buffer, sizeof buffer, 20s);
    ASSERT_GT(n, 0);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(output, "abc");
  // The child is alive but waiting, so the answer must be 0 for nothing yet and not -1 for the
  // end.
  EXPECT_EQ(child.ReadOutput(buffer, sizeof buffer, 50ms), 0);
  // The shell prints abc only after the pipeline has written all 200000 bytes, more than a pipe
  // holds by default. Having read abc therefore proves that the errors were drained in the
  // meantime, with only the first 1000 kept.
  EXPECT_EQ(child.TakeErrors(), std::string(1000, 'e'));
  // Taking the errors empties the store, so a second call gives nothing.
  EXPECT_TRUE(child.TakeErrors().empty());
  // Releases the child. Only the existence of the file counts, so it is closed at once.
  close(open(go.c_str(), O_CREAT | O_WRONLY, 0600));
  for (std::ptrdiff_t n = 0; (n = child.ReadOutput(buffer, sizeof buffer, 20s)) != -1;) {
    ASSERT_GT(n, 0);
    output.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(output, "abcdef");
  EXPECT_EQ(child.Wait(20s).exitCode, 0);
}

}  // namespace
