#include "support/FirebirdServer.h"

#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "support/Background.h"

namespace testsupport {
namespace {

constexpr const char* kServerProgram = "/usr/sbin/firebird";
constexpr const char* kSecurityDatabase = "/var/lib/firebird/3.0/system/security3.fdb";
constexpr const char* kMissing = " (the package firebird3.0-server; bash scripts/setup installs it)";

// The installed engine's folder (plugins, character sets, messages), under
// the multiarch library folder.
std::string EngineFolder() {
  glob_t found{};
  std::string folder;
  if (::glob("/usr/lib/*/firebird/3.0/plugins", 0, nullptr, &found) == 0 && found.gl_pathc > 0) {
    folder = std::filesystem::path(found.gl_pathv[0]).parent_path().string();
  }
  ::globfree(&found);
  return folder;
}

std::string NewPassword() {
  std::random_device random;
  const char digits[] = "0123456789abcdef";
  std::string password;
  for (int i = 0; i < 16; ++i) password += digits[random() % 16];
  return password;
}

// Runs isql-fb over a script file with the environment entries on top of
// the test's own.
TRun RunIsqlScript(const std::vector<std::string>& args, const std::vector<std::string>& environment) {
  TRun result;
  TChildOptions options;
  options.output = TChildStream::Capture();
  options.errorsToOutput = true;
  options.environment = environment;
  options.timeout = std::chrono::seconds(120);
  std::vector<std::string> argv = {"isql-fb", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  try {
    const TChildResult run = TChildProcess::Run(argv, options);
    result.status = run.timedOut ? -1 : run.exitCode;
    result.output = run.output;
  } catch (const std::exception& e) {
    result.output = e.what();
  }
  // isql-fb answers 0 after a failed statement of a script; its message says it.
  if (result.status == 0 && result.output.find("Statement failed") != std::string::npos) result.status = 1;
  return result;
}

void ChangeOwner(const std::string& path, uid_t uid, gid_t gid) {
  if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand " + path + " to firebird");
}

}  // namespace

TFirebirdServer::TFirebirdServer() : password_(NewPassword()) {
  Prepare();
  const std::string root = dir_.Path() + "root/";
  std::vector<std::string> argv = {kServerProgram};
  // As root the server runs as its own user, the owner of its files.
  if (::geteuid() == 0) {
    argv = {"/usr/bin/setpriv", "--reuid=firebird", "--regid=firebird", "--init-groups", "--",
            kServerProgram};
  }
  // The port is written into the configuration; when another program took
  // it before the server bound it, the server starts again on a new one.
  const bool listening = StartListening({&port_}, [&] {
    Stop();
    WriteConfiguration();
    TChildOptions options;
    options.output = TChildStream::File(dir_.Path() + "server.out");
    options.errorsToOutput = true;
    options.environment = {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + dir_.Path() + "lock/"};
    process_ = std::make_unique<TChildProcess>(argv, std::move(options));
    return WaitForGroupListening(
        process_->Pid(), {port_}, [&] { return process_->Running(); }, std::chrono::seconds(30));
  });
  if (!listening) {
    const std::string output = ReadFile(dir_.Path() + "server.out");
    Stop();
    throw std::runtime_error("the Firebird server did not listen on 127.0.0.1:" + std::to_string(port_) +
                             ": " + output + ServerLog());
  }
}

TFirebirdServer::~TFirebirdServer() { Stop(); }

void TFirebirdServer::Prepare() {
  const std::string engine = EngineFolder();
  if (engine.empty()) throw std::runtime_error(std::string("no Firebird engine installed") + kMissing);
  if (::access(kServerProgram, X_OK) != 0) {
    throw std::runtime_error(std::string("no Firebird server program ") + kServerProgram + kMissing);
  }
  if (::access(kSecurityDatabase, R_OK) != 0) {
    throw std::runtime_error(std::string("no readable security database ") + kSecurityDatabase + kMissing);
  }
  const std::string root = dir_.Path() + "root/";
  const std::string lock = dir_.Path() + "lock/";
  for (const std::string& folder : {root, lock, DataFolder()}) std::filesystem::create_directories(folder);
  for (const char* name : {"plugins", "intl", "firebird.msg"}) {
    std::filesystem::create_symlink(engine + "/" + name, root + name);
  }
  // The security database is a copy: its SYSDBA password is the test's,
  // and the system's stays as it was.
  std::filesystem::copy_file(kSecurityDatabase, root + "security3.fdb");
  // The embedded engine below finds the security database through it; the
  // port comes with the server's start.
  WriteConfiguration();
  WriteFile(root + "databases.conf", "security.db = " + root +
                                         "security3.fdb\n"
                                         "{\n  RemoteAccess = false\n}\n");
  WriteFile(root + "plugins.conf", "");
  // Set through the embedded engine over the private root, before the
  // server runs.
  WriteFile(root + "password.sql",
            "CREATE OR ALTER USER SYSDBA PASSWORD '" + password_ + "' USING PLUGIN Srp;\nCOMMIT;\n");
  const TRun set = RunIsqlScript({"-user", "SYSDBA", "-i", root + "password.sql", root + "security3.fdb"},
                                 {"FIREBIRD=" + root, "FIREBIRD_LOCK=" + lock});
  std::filesystem::remove(root + "password.sql");
  if (set.status != 0) throw std::runtime_error("cannot set the private SYSDBA password: " + set.output);

  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam("firebird");
    if (user == nullptr) throw std::runtime_error(std::string("no user firebird") + kMissing);
    ::chmod(dir_.Path().c_str(), 0755);
    ChangeOwner(dir_.Path(), user->pw_uid, user->pw_gid);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
      ChangeOwner(entry.path().string(), user->pw_uid, user->pw_gid);
    }
  }
}

void TFirebirdServer::WriteConfiguration() {
  const std::string root = dir_.Path() + "root/";
  WriteFile(root + "firebird.conf", "RemoteServicePort = " + std::to_string(port_) +
                                        "\n"
                                        "RemoteBindAddress = 127.0.0.1\n"
                                        "SecurityDatabase = " +
                                        root +
                                        "security3.fdb\n"
                                        "UdfAccess = None\n");
}

void TFirebirdServer::Stop() noexcept {
  if (!process_) return;
  try {
    // The server may notice SIGTERM only at its next minute-long poll; its
    // databases are the test's and thrown away, so after a moment the group
    // is killed.
    process_->Terminate(SIGTERM);
    (void)process_->Wait(std::chrono::seconds(3));
  } catch (...) {
  }
  process_.reset();
}

std::string TFirebirdServer::Host() const { return "127.0.0.1/" + std::to_string(port_); }

bool TFirebirdServer::Running() { return process_ && process_->Running(); }

std::string TFirebirdServer::ServerLog() const { return ReadFile(dir_.Path() + "root/firebird.log"); }

TRun TFirebirdServer::Isql(const std::string& database, const std::string& statements) const {
  // The script names no password: it comes from the environment.
  static std::atomic<int> scripts{0};
  const std::string script = dir_.Path() + "isql-" + std::to_string(++scripts) + ".sql";
  WriteFile(script, "CONNECT '" + Host() + ":" + database + "';\n" + statements + "\n");
  TRun run = RunIsqlScript({"-i", script}, {"ISC_USER=" + User(), "ISC_PASSWORD=" + password_});
  std::filesystem::remove(script);
  return run;
}

std::string TFirebirdServer::CreateDatabase(const std::string& name) const {
  const std::string path = DataFolder() + name;
  const std::string script = dir_.Path() + "create.sql";
  WriteFile(script,
            "CREATE DATABASE '" + Host() + ":" + path + "' PAGE_SIZE 16384 DEFAULT CHARACTER SET UTF8;\n");
  const TRun run = RunIsqlScript({"-i", script}, {"ISC_USER=" + User(), "ISC_PASSWORD=" + password_});
  std::filesystem::remove(script);
  if (run.status != 0) throw std::runtime_error("CREATE DATABASE " + path + " failed: " + run.output);
  return path;
}

}  // namespace testsupport
