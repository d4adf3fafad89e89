/*
 * Runs the built server as a child process in a private folder and drives it with command line
 * tools such as curl, storescu and isql-fb. A test first prepares the database and the
 * configuration, then calls Start, which judges from the log and the listening ports whether the
 * server came up. The web class adds page requests that use a cookie jar per user and REST
 * requests that use a stored session, so a sign-in comes before them. Many helpers reuse fixed
 * file names in the folder, so calls on one instance must not overlap.
 */
#include "support/process/InstanceProcess.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"

namespace servertest {

namespace {

constexpr const char* kRequireJs = "/usr/share/javascript/requirejs/require.js";

// Prints the url-encoded data of the first form of an HTML file whose
// action ends in the given word, with the fields "name=value" of the
// further arguments replaced or added.
constexpr const char* kFormReader = R"PY(
import sys, urllib.parse
from html.parser import HTMLParser

class Form(HTMLParser):
    def __init__(self, action):
        super().__init__(convert_charrefs=True)
        self.action, self.inside, self.done, self.fields = action, False, False, []
        self.select = self.textarea = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == 'form' and not self.done and (a.get('action') or '').split('?')[0].endswith(self.action):
            self.inside = True
        if not self.inside:
            return
        name = a.get('name')
        if tag == 'input' and name:
            kind = (a.get('type') or 'text').lower()
            if kind in ('submit', 'button', 'reset', 'image'):
                return
            if kind in ('checkbox', 'radio') and 'checked' not in a:
                return
            self.fields.append([name, a.get('value') or ''])
        elif tag == 'select' and name:
            self.select = [name, None, None]
        elif tag == 'option' and self.select is not None:
            value = a.get('value') or ''
            if self.select[1] is None:
                self.select[1] = value
            if 'selected' in a:
                self.select[2] = value
        elif tag == 'textarea' and name:
            self.textarea = [name, '']
    def handle_data(self, data):
        if self.textarea is not None:
            self.textarea[1] += data
    def handle_endtag(self, tag):
        if tag == 'form' and self.inside:
            self.inside, self.done = False, True
        elif tag == 'select' and self.select is not None:
            name, first, chosen = self.select
            self.fields.append([name, chosen if chosen is not None else (first or '')])
            self.select = None
        elif tag == 'textarea' and self.textarea is not None:
            self.fields.append(self.textarea)
            self.textarea = None

form = Form(sys.argv[2])
form.feed(open(sys.argv[1], encoding='utf-8', errors='replace').read())
if not form.done:
    sys.exit('no form with the action ' + sys.argv[2])
fields = form.fields
for change in sys.argv[3:]:
    name, value = change.split('=', 1)
    hit = [f for f in fields if f[0] == name]
    for f in hit:
        f[1] = value
    if not hit:
        fields.append([name, value])
sys.stdout.write(urllib.parse.urlencode([tuple(f) for f in fields]))
)PY";

// A query without a result and one without rows both give an empty string, so a caller that needs
// a row has to test for it.
std::string FirstValue(TDBInterface& db, const std::string& sql, const std::vector<std::string>& params) {
  auto rows = db.OpenSQL(sql, params, 1);
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

}  // namespace

// Builds the chain from user to rights: a role of its own, links to rights that must exist
// already, new access rules with their links, and last the user, who carries the role's id. The
// password is "pw-" plus the login; SignIn and RestLogin count on that pattern. Failures are
// recorded with EXPECT, so the remaining steps still run.
std::string AddWebUser(TDBInterface& db, const std::string& login, const std::vector<std::string>& rights,
                       const std::vector<std::string>& rules) {
  auto role = db.NewDataset("roles");
  role->FindItem("name")->SetAsString("role-" + login);
  EXPECT_TRUE(db.InsertDataset("roles", *role));
  // Column 0 is taken as the row's id and read after the insert; the links and the user below
  // refer to the role by it.
  const std::string roleId = role->GetItem(0).GetAsString();
  for (const std::string& right : rights) {
    const std::string rightId = FirstValue(db, "select id from rights where name = :0", {right});
    EXPECT_FALSE(rightId.empty()) << right;
    auto relation = db.NewDataset("relrolesrights");
    relation->FindItem("roleid")->SetAsString(roleId);
    relation->FindItem("rightid")->SetAsString(rightId);
    EXPECT_TRUE(db.InsertDataset("relrolesrights", *relation));
  }
  for (const std::string& text : rules) {
    auto rule = db.NewDataset("pacsaccessrules");
    // All rules of one login share this name, so the link below goes by the rule's id instead.
    rule->FindItem("name")->SetAsString("rule-" + login);
    rule->FindItem("rule")->SetAsString(text);
    EXPECT_TRUE(db.InsertDataset("pacsaccessrules", *rule));
    auto relation = db.NewDataset("relrolespacsaccessrules");
    relation->FindItem("roleid")->SetAsString(roleId);
    relation->FindItem("pacsaccessruleid")->SetAsString(rule->GetItem(0).GetAsString());
    EXPECT_TRUE(db.InsertDataset("relrolespacsaccessrules", *relation));
  }
  TUserDetails user;
  user.LoginName = login;
  user.Password = "pw-" + login;
  user.RoleID = roleId;
  user.UserType = "CommonUser";
  user.Status = 1;
  EXPECT_TRUE(db.AddUser(user, {}, {}));
  return FirstValue(db, "select id from users where loginname = :0", {login});
}

using testsupport::Shell;
using testsupport::TRun;

// The timeout ends the call after 60 seconds, so a server that never answers cannot hang the test.
// The result is whatever the tool printed, which includes the reply.
std::string SendHL7(const std::string& folder, int port, const std::string& text) {
  const std::string file = folder + "message.hl7";
  testsupport::WriteFile(file, text);
  return Shell("timeout 60 mllp_send -p " + std::to_string(port) + " --loose -f " + file + " 127.0.0.1")
      .output;
}

std::string ObjectUID(const std::string& n) { return "1.2.826.0.1.3680043.2.1125.57." + n; }

// Describes a 2 by 2 image with 16 bits per pixel, hence the four OW values. The text n both names
// the files and ends the SOP Instance UID, so a result of ReportedStored, which gives file stems,
// can be compared with n directly.
std::string WriteCTObject(const std::string& folder, const std::string& n, const std::string& series,
                          const std::string& study, const std::string& patientId) {
  const std::string dump = "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.2]\n(0008,0018) UI [" + ObjectUID(n) +
                           "]\n(0008,0060) CS [CT]\n(0010,0010) PN [Doe^Max]\n(0010,0020) LO [" + patientId +
                           "]\n(0020,000d) UI [" + study + "]\n(0020,000e) UI [" + series +
                           "]\n(0028,0002) US 1\n(0028,0004) CS [MONOCHROME2]\n(0028,0010) US 2\n"
                           "(0028,0011) US 2\n(0028,0100) US 16\n(0028,0101) US 16\n(0028,0102) US 15\n"
                           "(0028,0103) US 0\n(7fe0,0010) OW 0001\\0002\\0003\\0004\n";
  const std::string base = folder + n;
  testsupport::WriteFile(base + ".txt", dump);
  // The option +te writes explicit VR little endian, and -g leaves out the group length elements.
  const TRun made = Shell("dump2dcm -g +te " + base + ".txt " + base + ".dcm");
  EXPECT_EQ(made.status, 0) << made.output;
  return base + ".dcm";
}

// The -v is needed: storescu prints the lines that ReportedStored looks for only in verbose mode.
TRun StoreSCU(int port, const std::string& args, const std::vector<std::string>& files) {
  std::string command = "storescu -v " + args + " 127.0.0.1 " + std::to_string(port);
  for (const auto& f : files) command += " " + f;
  return Shell(command);
}

// Takes what follows each "tag=" up to a space or line break: with the tag "id", the text "id=7
// id=8" gives 7 and 8. The tag also matches at the end of a longer word, so choose one that is
// distinct in the output.
std::vector<std::string> Tagged(const std::string& output, const std::string& tag) {
  std::vector<std::string> values;
  for (std::size_t at = output.find(tag + "="); at != std::string::npos;
       at = output.find(tag + "=", at + 1)) {
    const std::size_t from = at + tag.size() + 1;
    // When no space or line break follows, the length is counted from npos and exceeds what is
    // left, so substr takes the rest of the text.
    values.push_back(output.substr(from, output.find_first_of(" \n", from) - from));
  }
  return values;
}

// Reads each output from front to back and credits every success response to the latest "Sending
// file" line before it. A file that was refused gets no success line, so the next file's name
// replaces it and it is not reported. Lines after the last success are ignored.
std::vector<std::string> ReportedStored(const std::vector<TRun>& runs) {
  std::vector<std::string> reported;
  for (const TRun& run : runs) {
    std::string current;
    std::size_t at = 0;
    while (true) {
      const std::size_t sending = run.output.find("Sending file: ", at);
      const std::size_t success = run.output.find("Received Store Response (Success)", at);
      if (success == std::string::npos) break;
      if (sending != std::string::npos && sending < success) {
        const std::size_t end = run.output.find('\n', sending);
        // 14 is the length of "Sending file: "; the name runs from there to the end of the line.
        current = run.output.substr(sending + 14, end - sending - 14);
        at = end;
        continue;
      }
      // The stem drops folder and extension, so a path ending in "/12.dcm" is reported as "12".
      reported.push_back(std::filesystem::path(current).stem().string());
      at = success + 1;
    }
  }
  return reported;
}

// Leaves out empty files and whatever lies below a DELETE or FASTSTORE folder. The order is that
// of the directory walk, which is unspecified, so sort the names before comparing them.
std::vector<std::string> StoredFiles(const std::string& storage) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(storage)) {
    const std::string path = e.path().string();
    if (e.path().extension() == ".dcm" && path.find("/DELETE/") == std::string::npos &&
        path.find("/FASTSTORE/") == std::string::npos && std::filesystem::file_size(e.path()) > 0)
      files.push_back(e.path().filename().string());
  }
  return files;
}

// The search moves on by one character after a hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A log that does not exist yet reads as empty, so the counts taken before a first start are zero.
std::string ServerLog(const std::string& folder) {
  const std::string log = folder + "viderivoza.log";
  return std::filesystem::exists(log) ? testsupport::ReadFile(log) : std::string();
}

// The count is a total over the whole log. To wait for one more occurrence, count first and pass
// that number plus one.
bool WaitForServerLog(const std::string& folder, const std::string& text, std::size_t count,
                      std::chrono::milliseconds limit) {
  // Each look reads the whole log.
  return testsupport::WaitUntil([&] { return Count(ServerLog(folder), text) >= count; }, limit,
                                std::chrono::milliseconds(50));
}

// The commit is put right behind the statements, so they have to bring their own terminators;
// without the last one, the commit would become part of the final statement.
testsupport::TRun IsqlOnDatabase(const std::string& folder, const std::string& database,
                                 const std::string& statements) {
  const std::string script = folder + "script.sql";
  testsupport::WriteFile(script, "CONNECT '" + database + "' USER 'SYSDBA';\n" + statements + "\ncommit;\n");
  return testsupport::Shell("isql-fb -q -i " + script);
}

namespace {

// Must match the server's own log text exactly, or no start would be taken as successful.
constexpr const char* kActivated = "Server successfully activated.";

// Counts of the lines that end a start, taken before it.
struct TStartMarks {
  std::size_t activated = 0;
  // Starts that reached an end, good or bad; waiting stops as soon as this grows.
  std::size_t ended = 0;
  // Listeners that found their port in use, which calls for another try rather than a failure.
  std::size_t portsTaken = 0;
};

// The log may hold lines of earlier starts, so finding a text proves nothing; only growth does.
// With two activated lines before a start and three after it, this start succeeded.
TStartMarks StartMarks(const std::string& log) {
  TStartMarks marks;
  marks.activated = Count(log, kActivated);
  marks.ended = marks.activated + Count(log, "Error occured while activating server.") +
                Count(log, "No listener could bind its port");
  marks.portsTaken = Count(log, ": Address already in use");
  return marks;
}

}  // namespace

::testing::AssertionResult StartServerListening(const std::string& folder, const std::vector<int*>& ports,
                                                const std::function<TChildProcess&()>& start,
                                                std::chrono::milliseconds limit) {
  // Kept outside the callback because the result of StartListening cannot tell the cases apart: a
  // server that was not activated also returns true there, which ends the tries.
  bool activated = false;
  std::vector<int> values;
  const bool listening = testsupport::StartListening(ports, [&] {
    // Taken before start(), because lines that the new server writes at once would otherwise count
    // as old ones.
    const TStartMarks before = StartMarks(ServerLog(folder));
    TChildProcess& server = start();
    // Waits for the process to end, for a closing log line or for the time limit. Which one it was
    // does not matter here; the marks taken next decide.
    testsupport::WaitUntil(
        [&] { return !server.Running() || StartMarks(ServerLog(folder)).ended > before.ended; }, limit,
        std::chrono::milliseconds(20));
    // The log is read anew, since a server that has just exited may have written its last lines
    // after the previous look.
    const TStartMarks after = StartMarks(ServerLog(folder));
    // A listener that could not bind: another program took its port
    // between the pick and the bind.
    if (after.portsTaken > before.portsTaken) return false;
    activated = after.activated > before.activated;
    // A server that did not come up failed for another reason than a port.
    if (!activated) return true;
    // An earlier try may have left its numbers here. The ports are read through their pointers
    // now, because a further try can run on others.
    values.clear();
    for (const int* port : ports) values.push_back(*port);
    return testsupport::WaitForGroupListening(server.Pid(), values, [&] { return server.Running(); });
  });
  // Has to be tested before the listening result, which is true for a server that was never
  // activated.
  if (!activated)
    return ::testing::AssertionFailure() << "the server was not activated\n" << ServerLog(folder);
  if (!listening) {
    return ::testing::AssertionFailure() << "the server does not listen on its ports\n" << ServerLog(folder);
  }
  return ::testing::AssertionSuccess();
}

// A hard link takes no time or space but works only within one file system. The error_code form
// reports a failure without throwing, and the copy steps in. A link shares its contents with the
// built executable, so the placed file must not be modified.
void PlaceExecutable(const std::string& path) {
  std::error_code error;
  std::filesystem::create_hard_link(VIDERIVOZA_EXE, path, error);
  if (error) std::filesystem::copy_file(VIDERIVOZA_EXE, path);
}

TServerInstance::TServerInstance() {
  exe_ = dir_.Path() + "viderivoza";
  data_ = dir_.Path() + "data/";
  for (const char* folder : {"data", "storage", "in", "tmp", "certs"})
    std::filesystem::create_directories(dir_.Path() + folder);
  // A fixture skips its tests when the server is not built.
  if (std::filesystem::exists(VIDERIVOZA_EXE)) PlaceExecutable(exe_);
}

// Both texts are pasted in as they are: attributes must begin with a space, because it follows a
// closing quote, and body must consist of whole elements.
void TServerInstance::WriteConfig(const std::string& body, const std::string& attributes) {
  testsupport::WriteFile(dir_.Path() + "server.cfg", "<CONFIG DataDir=\"" + data_ +
                                                         "\" LoggingType=\"file\"" + attributes +
                                                         "><Storage><File Path=\"" + dir_.Path() +
                                                         "storage/\"/></Storage>" + body + "</CONFIG>");
}

// copy_file throws when the target exists, so this works once for each instance.
void TServerInstance::PlaceDatabase() {
  std::filesystem::copy_file(dbitest::SchemaTemplate(), data_ + "rorivavore.vav");
}

// Places the database itself, so a test calls either this or PlaceDatabase, not both. The caller
// owns the returned connection.
std::unique_ptr<TDBInterface> TServerInstance::NewDatabase() {
  PlaceDatabase();
  CreateGlobalIDGenerator();
  return dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
}

// A port of 0 is replaced by a free one; another number is kept. The pointers and the callback are
// stored and used again by each Start, so the integers must stay alive, and the callback must read
// them when it runs instead of keeping copies.
void TServerInstance::ListenOn(std::vector<int*> ports, std::function<void()> write) {
  listenPorts_ = std::move(ports);
  writeConfig_ = std::move(write);
  for (int* port : listenPorts_) {
    if (*port == 0) *port = testsupport::FreePort();
  }
  writeConfig_();
}

// The wrapper goes in front of the server's command line, so {"nice", "-n", "5"} runs the server
// under nice with its usual arguments.
void TServerInstance::Start(const std::vector<std::string>& environment,
                            const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  for (const std::string& a : {exe_, std::string("-r"), dir_.Path() + "server.cfg"}) argv.push_back(a);
  // Points the server's temporary files at the private folder; the caller's variables follow it.
  std::vector<std::string> env{"TMPDIR=" + dir_.Path() + "tmp"};
  env.insert(env.end(), environment.begin(), environment.end());
  ASSERT_TRUE(StartServerListening(dir_.Path(), listenPorts_, [&]() -> TChildProcess& {
    // A further try must first end the server of the previous one, and the configuration is
    // written again because the ports may have changed. This also makes a second Start a restart.
    Stop();
    if (writeConfig_) writeConfig_();
    server_ = testsupport::StartProgram(argv, dir_.Path() + "out.txt", "", env);
    return *server_;
  }));
  // Reached only after a successful start, since the ASSERT above returns otherwise.
  ++starts_;
}

// SIGTERM lets the server shut down in its own way. Waiting for the process means that its ports
// and files are released before the test goes on. Without a running server nothing happens.
void TServerInstance::Stop() {
  if (!server_) return;
  server_->Terminate(SIGTERM);
  (void)server_->Wait();
  server_.reset();
}

// SIGKILL cannot be caught, so the server gets no chance to finish its work and leaves things as a
// crash would.
void TServerInstance::Kill() {
  if (!server_) return;
  server_->Terminate(SIGKILL);
  (void)server_->Wait();
  server_.reset();
}

std::string TServerInstance::Log() const { return ServerLog(dir_.Path()); }

bool TServerInstance::WaitForLog(const std::string& text, std::size_t count,
                                 std::chrono::milliseconds limit) const {
  return WaitForServerLog(dir_.Path(), text, count, limit);
}

TRun TServerInstance::Sql(const std::string& statements) const {
  return IsqlOnDatabase(dir_.Path(), data_ + "rorivavore.vav", statements);
}

TWebInstanceProcess::TWebInstanceProcess() = default;

// The texts web and dicom go inside their tags and need a leading space; more holds whole
// elements. The callback keeps copies of the texts, because it runs again at each start, long
// after this call has returned, but reads the ports through this.
void TWebInstanceProcess::WriteWebConfig(const std::string& web, const std::string& dicom,
                                         const std::string& more) {
  ListenOn({&webPort_, &dicomPort_}, [this, web, dicom, more] {
    // Rebuilt on every run, so that the requests follow a port that changed between tries.
    base_ = "http://127.0.0.1:" + std::to_string(webPort_);
    WriteConfig("<Web" + web + "><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webPort_) +
                "\"/></Web><Dicom AETitle=\"ARCHIVE\"" + dicom + "><Server0 Bind=\"127.0.0.1\" Port=\"" +
                std::to_string(dicomPort_) + "\"/></Dicom>" + more);
  });
}

void TWebInstanceProcess::CopyLayouts() {
  namespace fs = std::filesystem;
  fs::create_directories(data_ + "web");
  fs::copy(std::string(VR_SOURCE_DIR) + "/data/web/layouts", data_ + "web/layouts",
           fs::copy_options::recursive);
}

void TWebInstanceProcess::MakeWebFolder() {
  namespace fs = std::filesystem;
  CopyLayouts();
  // copy_file does not create folders, so this one has to exist before the loop below.
  fs::create_directories(data_ + "web/bootstrap");
  // Bootstrap as scripts/setup serves it: Debian's bundle lacks the Popper
  // that setup puts in front of it.
  const std::string served = std::string(VR_SOURCE_DIR) + "/data/web/bootstrap/";
  const std::pair<std::string, const char*> files[] = {
      {"/usr/share/javascript/jquery/jquery.js", "web/jquery.js"},
      {served + "bootstrap.min.css", "web/bootstrap/bootstrap.min.css"},
      {served + "bootstrap.bundle.min.js", "web/bootstrap/bootstrap.bundle.min.js"},
  };
  for (const auto& [from, to] : files) {
    // A source that is not installed is skipped, so the set-up still works and the server merely
    // lacks that file.
    if (fs::exists(from)) fs::copy_file(from, data_ + to);
  }
}

void TWebInstanceProcess::CopyViewer() {
  namespace fs = std::filesystem;
  const std::string viewer = data_ + "web/viewer/WebGL";
  fs::create_directories(data_ + "web/viewer");
  fs::copy(std::string(VR_SOURCE_DIR) + "/data/web/viewer/WebGL", viewer, fs::copy_options::recursive);
  // Any require.js that came with the viewer is removed first, as copy_file would throw on an
  // existing target. Where the system has no RequireJS, the viewer stays without one.
  fs::remove(viewer + "/require.js");
  if (fs::exists(kRequireJs)) fs::copy_file(kRequireJs, viewer + "/require.js");
}

void TWebInstanceProcess::Start(const std::vector<std::string>& environment) {
  TServerInstance::Start(environment);
  ASSERT_TRUE(testsupport::WaitForListener(webPort_));
}

TUserDetails ModalityNode(const std::string& aeTitle) {
  TUserDetails modality;
  modality.AETitle = aeTitle;
  modality.IPAddress = "127.0.0.1";
  modality.RoleID = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";  // the seeded modality role
  modality.UserType = "DICOMModality";
  modality.DicomAuthType = datDicom;
  modality.Status = 1;
  return modality;
}

TUserDetails HL7PartnerNode(const std::string& roleId) {
  TUserDetails partner;
  partner.IPAddress = "127.0.0.1";
  partner.UserType = "HL7Application";
  partner.HL7SendApplication = "HIS";
  partner.HL7SendFacility = "WARD";
  partner.DicomAuthType = datNone;
  partner.RoleID = roleId;
  return partner;
}

void TWebInstanceProcess::AddModality(TDBInterface& db, const std::string& aeTitle) {
  EXPECT_TRUE(db.AddUser(ModalityNode(aeTitle), {}, {}));
}

// Returns everything found in the folder, so it should hold nothing but the script's output. The
// directory order is unspecified; sorting makes the order of sending repeatable.
std::vector<std::string> TWebInstanceProcess::WriteFixtures(const std::string& folder,
                                                            const std::string& mode,
                                                            const std::string& script) {
  // The -B keeps Python from writing bytecode files into the source tree.
  const TRun fixtures = Shell("/usr/bin/python3 -B " + std::string(VR_SOURCE_DIR) + "/tests/server/" +
                              script + " " + folder + " " + mode);
  EXPECT_EQ(fixtures.status, 0) << fixtures.output;
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

TRun TWebInstanceProcess::StoreFixtures(const std::string& folder, const std::string& mode) {
  return StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", WriteFixtures(folder, mode));
}

// Returns the HTTP status as text, since the page itself is thrown away. The -c option saves the
// cookies in the user's jar, from which Page reads them, so call this before Get or Post for the
// same user.
std::string TWebInstanceProcess::SignIn(const std::string& user) {
  return Shell("curl -s -o /dev/null -w '%{http_code}' -c " + Jar(user) + " --data-urlencode loginname=" +
               user + " --data-urlencode passwd=pw-" + user + " " + base_ + "/login/verify")
      .output;
}

TWebAnswer TWebInstanceProcess::Get(const std::string& user, const std::string& path) {
  return Page(user, "", path);
}

// The body is sent as it is and stands between single quotes in the shell, so it must be
// url-encoded already and hold no single quote. The output of FormData fits, as it writes a quote
// as %27.
TWebAnswer TWebInstanceProcess::Post(const std::string& user, const std::string& path,
                                     const std::string& body) {
  return Page(user, "--data-raw '" + body + "' ", path);
}

// Collects what a browser would send: buttons and unchecked boxes are left out, and a select
// without a selected option gives its first one. A change replaces every field of that name or is
// added at the end, so "name=Bob" turns name=Ann&x=1 into name=Bob&x=1.
std::string TWebInstanceProcess::FormData(const std::string& html, const std::string& action,
                                          const std::vector<std::string>& changes) {
  testsupport::WriteFile(dir_.Path() + "form.html", html);
  testsupport::WriteFile(dir_.Path() + "form.py", kFormReader);
  std::string command = "/usr/bin/python3 " + dir_.Path() + "form.py " + dir_.Path() + "form.html " + action;
  for (const std::string& change : changes) command += " '" + change + "'";
  const TRun run = Shell(command);
  EXPECT_EQ(run.status, 0) << run.output;
  return run.output;
}

TWebAnswer TWebInstanceProcess::Page(const std::string& user, const std::string& args,
                                     const std::string& path) {
  const std::string headers = dir_.Path() + "headers-" + user;
  // The -g stops curl from reading brackets in the path as patterns. The -b option only reads the
  // jar, so cookies set by this answer are not kept for the next request.
  const TRun run = Shell("curl -s -g -b " + Jar(user) + " -D " + headers + " " + args +
                         "-w '\\n%{http_code} %{redirect_url}' '" + base_ + path + "'");
  TWebAnswer answer;
  answer.headers = testsupport::ReadFile(headers);
  // The body may hold line breaks of its own; the last one is that of the -w text, with the status
  // and the redirect target behind it. Without a redirect the target is empty.
  const std::size_t end = run.output.rfind('\n');
  answer.body = run.output.substr(0, end);
  const std::string tail = run.output.substr(end + 1);
  answer.code = std::atoi(tail.c_str());
  answer.redirect = tail.substr(tail.find(' ') + 1);
  return answer;
}

::testing::AssertionResult TWebInstanceProcess::RestLogin(const std::string& user) {
  const TWebAnswer answer = Rest("", "json/login?loginname=" + user + "&passwd=pw-" + user);
  std::smatch m;
  std::regex_search(answer.body, m, std::regex("\"zevodaduvadu\"\\s*:\\s*\"([0-9A-F]{40})\""));
  // Stored even when nothing matched, so a failed login also clears the user's earlier session.
  sessions_[user] = m.size() > 1 ? m[1].str() : std::string();
  if (sessions_[user].empty()) return ::testing::AssertionFailure() << user << ": " << answer.body;
  return ::testing::AssertionSuccess();
}

// The body goes to a file, which leaves just the status and the content type in the output: "200
// application/json" gives 200 and "application/json". The args are pasted into the shell command,
// so they must be quoted already.
TWebAnswer TWebInstanceProcess::Rest(const std::string& args, const std::string& path) {
  const std::string headers = dir_.Path() + "rest-headers";
  const std::string body = dir_.Path() + "rest-body";
  const TRun run = Shell("curl -s -g -D " + headers + " -o " + body + " -w '%{http_code} %{content_type}' " +
                         args + " '" + base_ + "/rest/" + path + "'");
  TWebAnswer answer;
  answer.code = std::atoi(run.output.c_str());
  const std::size_t blank = run.output.find(' ');
  if (blank != std::string::npos) answer.type = run.output.substr(blank + 1);
  answer.headers = testsupport::ReadFile(headers);
  answer.body = testsupport::ReadFile(body);
  return answer;
}

// An empty user sends no session cookie, for requests from someone who is not logged in.
TWebAnswer TWebInstanceProcess::RestGet(const std::string& user, const std::string& path) {
  return Rest(user.empty() ? std::string() : SessionCookie(user), path);
}

// The body travels in a file, so it needs no shell quoting, and --data-binary sends it byte for
// byte, where plain --data would drop the line breaks.
TWebAnswer TWebInstanceProcess::RestSend(const std::string& user, const std::string& method,
                                         const std::string& path, const std::string& body,
                                         const std::string& type) {
  const std::string request = dir_.Path() + "rest-request";
  testsupport::WriteFile(request, body);
  return Rest(
      SessionCookie(user) + " -X " + method + " -H 'Content-Type: " + type + "' --data-binary @" + request,
      path);
}

// Expects the status 201 and takes the first "id" in the answer. Without one the result is empty,
// so check it before building a path from it.
std::string TWebInstanceProcess::JobId(const TWebAnswer& started) {
  EXPECT_EQ(started.code, 201) << started.body;
  std::smatch m;
  std::regex_search(started.body, m, std::regex("\"id\":\"([^\"]*)\""));
  return m.size() > 1 ? m[1].str() : std::string();
}

// Asks for the status until the progress is 100 and returns the text of the last matching answer.
// If the limit passes first, the test is marked as failed and the latest text is still returned.
std::string TWebInstanceProcess::JobText(const std::string& user, const std::string& path,
                                         std::chrono::milliseconds limit, std::vector<int>* seen) {
  std::string text;
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        const TWebAnswer status = RestGet(user, path);
        std::smatch m;
        // An answer without both fields just leads to another look. The greedy group runs up to
        // the last "progress" part, so escaped quotes within the text do not cut it short.
        if (!std::regex_search(status.body, m, std::regex(R"re("sendstatus":"(.*)","progress":(\d+))re")))
          return false;
        const int progress = std::stoi(m[2].str());
        // Repeats in a row are dropped: looks at 0, 0, 50 and 100 leave 0, 50, 100. Steps that
        // pass between two looks are missed, so a test cannot count on seeing each one.
        if (seen != nullptr && (seen->empty() || seen->back() != progress)) seen->push_back(progress);
        text.clear();
        const std::string raw = m[1].str();
        // Drops a backslash and keeps the character after it, which turns an escaped quote or
        // backslash back into the plain one.
        for (std::size_t i = 0; i < raw.size(); ++i)
          text += raw[i] == '\\' && i + 1 < raw.size() ? raw[++i] : raw[i];
        return progress == 100;
      },
      limit, testsupport::kProgramPoll));
  return text;
}

// Finds the first token of 64 upper-case hex digits, either in a link or in a hidden form field.
// The pattern is static, so it is compiled once and not for each page.
std::string PageToken(const std::string& body) {
  static const std::regex kToken("token(?:=|\" type=\"hidden\" value=\")([0-9A-F]{64})");
  std::smatch match;
  return std::regex_search(body, match, kToken) ? match[1].str() : std::string();
}

// Everything after "&message=" counts as the message, so it has to be the last parameter. Only %XX
// is decoded: "not%20found" reads "not found", and a plus sign stays a plus.
std::string MessageOf(const std::string& redirect) {
  const std::size_t at = redirect.find("&message=");
  if (at == std::string::npos) return "<no message>";
  std::string text;
  const std::string raw = redirect.substr(at + 9);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Two characters must follow the percent sign; one closer to the end is copied as it stands.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      text += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      text += raw[i];
    }
  }
  return text;
}

}  // namespace servertest
