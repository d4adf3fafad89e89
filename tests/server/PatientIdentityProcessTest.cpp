// Patient rows changed after their objects were stored (the duplicate
// merge, the abnormal-ID fix, an HL7 patient update) and the objects the
// real server hands out: every path that delivers a stored object delivers
// the identity C-FIND answers for its study, and the stored files stay as
// they were. Objects written with pydicom and stored with storescu; the
// repairs started through their pages and mllp_send; the objects fetched
// with getscu, movescu into a storescp, curl and unzip, and read back with
// pydicom.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

// Role ids are passed as plain strings: this one receives the extra right in SetUp, the next goes
// to the HL7 partner's user row.
constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";
// Object hangs .1.n, .2.n and .3.n below this root for study, series and SOP instance. The second
// test spells out the .1. prefix itself, so the two places have to change together.
const std::string kRoot = "1.2.826.0.1.3680043.2.1125.93";

// The patient attributes compared: keyword (as the reader prints it) and
// tag (as findscu asks for it).
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"PatientName", "0010,0010"},
    {"PatientID", "0010,0020"},
    {"IssuerOfPatientID", "0010,0021"},
    {"PatientBirthDate", "0010,0030"},
    {"PatientSex", "0010,0040"},
    {"OtherPatientIDs", "0010,1000"},
    {"OtherPatientIDsSequence", "0010,1002"},
};

// Prints one line per object of the files named on its command line (Part
// 10 files, C-FIND answers, DICOM JSON arrays): its file, its study and SOP
// instance UIDs and the patient attributes, tab separated as
// "keyword=value"; the IDs of Other Patient IDs Sequence items as "ID" or
// "ID/issuer", sorted.
constexpr const char* kReader = R"PY(
import json, sys
import pydicom

KEYS = ['PatientName', 'PatientID', 'IssuerOfPatientID', 'PatientBirthDate', 'PatientSex', 'OtherPatientIDs']

def pair(pid, issuer):
    return pid + ('/' + issuer if issuer else '')

def emit(source, values):
    print('\t'.join(['OBJECT', 'Source=' + source] + [k + '=' + values.get(k, '') for k in
                                   ['StudyInstanceUID', 'SOPInstanceUID'] + KEYS + ['OtherPatientIDsSequence']]))

def from_json(source, o):
    def first(element, tag):
        value = element.get(tag, {}).get('Value', [])
        return value
    def text(element, tag):
        out = []
        for v in first(element, tag):
            out.append(v.get('Alphabetic', '') if isinstance(v, dict) else str(v))
        return '\\'.join(out)
    tags = {'StudyInstanceUID': '0020000D', 'SOPInstanceUID': '00080018', 'PatientName': '00100010',
            'PatientID': '00100020', 'IssuerOfPatientID': '00100021', 'PatientBirthDate': '00100030',
            'PatientSex': '00100040', 'OtherPatientIDs': '00101000'}
    values = {k: text(o, t) for k, t in tags.items()}
    values['OtherPatientIDsSequence'] = '\\'.join(sorted(
        pair(text(item, '00100020'), text(item, '00100021')) for item in first(o, '00101002')))
    emit(source, values)

def from_dataset(source, ds):
    def text(element, keyword):
        value = element.get(keyword)
        if value is None:
            return ''
        if isinstance(value, pydicom.multival.MultiValue):
            return '\\'.join(str(v) for v in value)
        return str(value)
    values = {k: text(ds, k) for k in ['StudyInstanceUID', 'SOPInstanceUID'] + KEYS}
    values['OtherPatientIDsSequence'] = '\\'.join(sorted(
        pair(text(item, 'PatientID'), text(item, 'IssuerOfPatientID'))
        for item in ds.get('OtherPatientIDsSequence', [])))
    emit(source, values)

for path in sys.argv[1:]:
    try:
        if path.endswith('.json'):
            for o in json.load(open(path)):
                from_json(path, o)
        else:
            from_dataset(path, pydicom.dcmread(path, force=True))
    except Exception as e:
        print('ERROR\t' + path + '\t' + repr(e))
)PY";

// The patient attributes of one object (or one C-FIND answer) by keyword.
using TIdentity = std::map<std::string, std::string>;

// Gives the first column of the first row. A failed query and a query without rows both come back
// as an empty string, so a caller can't tell them apart here.
std::string FirstValue(TDBInterface& db, const std::string& sql) {
  auto rows = db.OpenSQL(sql, {}, 1);
  return rows && rows->GetCount() > 0 ? rows->GetItem(0).GetItem(0).GetAsString() : std::string();
}

/// The server with web, DICOM and HL7 listeners, a storescp registered as
/// DEST, the HL7 partner HIS/WARD, the modality MOD (which also queries and
/// retrieves) and the web user "admin" (administrator, full PACS read,
/// forwarding, PACS administrator, RIS reader and writer).
class PatientIdentityProcess : public servertest::TWebInstanceProcess {
 protected:
  // The order matters: the receiver's port has to be known before the DEST row is written, and the
  // configuration and rows have to be in place before Start. The logins come last because they
  // need the running server. A failed ASSERT in here keeps the test body from running at all.
  void SetUp() override {
    received_ = dir_.Path() + "received/";
    // storescp gets this folder as its output directory, so it has to exist before the receiver
    // starts.
    fs::create_directories(received_);
    // The receiver listens before its row names its port.
    receiver_ = testsupport::StartListeningPeer(
        destPort_,
        [&](int port) { return "storescp -od " + received_ + " -aet DEST " + std::to_string(port); },
        dir_.Path() + "storescp.log");
    ASSERT_TRUE(receiver_) << ReadFile(dir_.Path() + "storescp.log");
    CopyLayouts();
    // The three ports are handed over by pointer and read inside the callback, so the
    // configuration and base_ are built from the values they hold at that moment. Moving the
    // WriteConfig call out in front would write the initial port numbers instead.
    ListenOn({&webPort_, &dicomPort_, &hl7Port_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      WriteConfig("<Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(webPort_) +
                  "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(dicomPort_) + "\"/></Dicom><HL7 Enabled=\"True\" Port=\"" +
                  std::to_string(hl7Port_) + "\"/>");
    });
    {
      // The block limits this connection to the preparation: the rows are written and the
      // connection is closed before Start launches the server on the same data.
      auto db = NewDatabase();
      AddModality(*db);
      // The modality also queries and retrieves.
      auto right = db->NewDataset("relrolesrights");
      // AddModality alone isn't enough for these tests, since MOD also sends C-FIND, C-GET and
      // C-MOVE. The right is looked up by name and tied to the modality's role, so it holds for
      // the role and not just for one user row.
      right->FindItem("roleid")->SetAsString(kModalityRole);
      right->FindItem("rightid")->SetAsString(
          FirstValue(*db, "select id from rights where name = 'pacs_fullread'"));
      ASSERT_TRUE(db->InsertDataset("relrolesrights", *right));
      TUserDetails destination = servertest::ModalityNode("DEST");
      destination.LoginName = "DEST";
      destination.IPPort = std::to_string(destPort_);
      ASSERT_TRUE(db->AddUser(destination, {}, {}));
      // The web send names its receiver by this row id, while C-MOVE names it by the AE title
      // DEST. That is why the id is read back after the insert.
      destination_ = FirstValue(*db, "select id from users where loginname = 'DEST'");
      ASSERT_TRUE(db->AddUser(servertest::HL7PartnerNode(kHL7Role), {}, {}));
      const std::string admin =
          servertest::AddWebUser(*db, "admin",
                                 {"web_access", "admin_isadmin", "pacs_fullread", "web_forward",
                                  "web_pacsadmin", "ris_readfrom", "ris_writeto"});
      ASSERT_TRUE(db->AddUserSetting(admin, "pacsaccept", "terms", "true"));
      // The move page finds destinations by name.
      ASSERT_TRUE(db->AddUserSetting(admin, "pacs", "searchfields.1", "00100010"));
      // Disconnected explicitly before the block ends, so that nothing of the preparation is still
      // open when the server starts.
      db->SetConnected(false);
    }
    Start();
    // The tests use the pages (Get, Post) as well as the REST calls (RestGet, RestSend) as admin,
    // so both logins have to succeed before a test body begins.
    ASSERT_EQ(SignIn("admin"), "303");
    ASSERT_TRUE(RestLogin("admin"));
  }

  // Members are destroyed only after TearDown has returned. Without the reset, the receiver would
  // still be held while the base class takes the instance down.
  void TearDown() override {
    receiver_.reset();
    TWebInstanceProcess::TearDown();
  }

  // The SHA-256 of every object file below the storage folder, by path.
  std::string StorageHashes() {
    // Changing into the folder first gives relative paths, and sorting gives a fixed order, so two
    // calls can be compared as plain strings. With -r, xargs runs nothing when there are no files;
    // sha256sum would otherwise hash its empty standard input and print a line for it. Every line
    // ends in ".dcm", which lets the caller count files by counting ".dcm" before a line break.
    return Shell("cd " + dir_.Path() + "storage && find . -type f -name '*.dcm' | sort | xargs -r sha256sum")
        .output;
  }

  // The identities of the objects in the files below `folder`, each with
  // its file as "Source"; a file that does not read fails the test.
  std::vector<TIdentity> Identities(const std::string& folder) {
    // The script is written anew on each call and started once for the whole folder, so a call
    // costs one Python start however many files there are. An empty or absent folder gives the
    // script no arguments and the caller an empty list.
    WriteFile(dir_.Path() + "reader.py", kReader);
    std::string command = "/usr/bin/python3 " + dir_.Path() + "reader.py";
    // The single quotes keep spaces, carets and other shell characters in file names together,
    // which matters for folder trees unpacked from the zip download.
    for (const std::string& f : FilesBelow(folder)) command += " '" + f + "'";
    const TRun run = Shell(command);
    std::vector<TIdentity> identities;
    std::size_t at = 0;
    // Walks the output line by line. A last line without a line break is still taken, because its
    // end is then set to the end of the output.
    while (at < run.output.size()) {
      std::size_t end = run.output.find('\n', at);
      if (end == std::string::npos) end = run.output.size();
      const std::string line = run.output.substr(at, end - at);
      at = end + 1;
      // Whatever isn't an OBJECT line, such as the reader's ERROR lines or a Python traceback in
      // the output, becomes a test failure with its text. The loop then goes on, so one unreadable
      // file doesn't hide the others.
      if (line.rfind("OBJECT\t", 0) != 0) {
        if (!line.empty()) ADD_FAILURE() << line;
        continue;
      }
      TIdentity& identity = identities.emplace_back();
      // Starts at 7, the length of "OBJECT" and its tab. "Source=a", tab, "PatientID=X" yields the
      // two entries Source and PatientID. The last field has no tab after it, so its end is the
      // line's end and the next start lies beyond the line, which ends the loop.
      for (std::size_t from = 7; from <= line.size();) {
        std::size_t tab = line.find('\t', from);
        if (tab == std::string::npos) tab = line.size();
        const std::string field = line.substr(from, tab - from);
        // Splits at the first equals sign, so a value that contains one, as a person name with
        // several component groups does, stays whole. An empty value is kept as an empty entry,
        // which is why callers may use at() for the attributes.
        const std::size_t eq = field.find('=');
        identity[field.substr(0, eq)] = field.substr(eq + 1);
        from = tab + 1;
      }
    }
    return identities;
  }

  // Descends into subfolders, in no particular order. A folder that doesn't exist counts as empty,
  // so the caller sees missing objects instead of an exception.
  static std::vector<std::string> FilesBelow(const std::string& folder) {
    std::vector<std::string> files;
    if (!fs::exists(folder)) return files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files.push_back(e.path().string());
    return files;
  }

  // The received folder emptied, for a path that delivers into it.
  void ClearReceived() {
    for (const auto& e : fs::directory_iterator(received_)) fs::remove_all(e.path());
  }

  // A fresh folder below got/ for the answers of one path.
  std::string Folder(const std::string& name) {
    // Nothing is emptied here: a folder is fresh because its name hasn't been used before in the
    // test. Callers keep to this with a counter (find1, find2), a path's index or a name of its
    // own. The got/ part is also searched for when the first test sorts its answers.
    const std::string folder = dir_.Path() + "got/" + name + "/";
    fs::create_directories(folder);
    return folder;
  }

  std::string SendHL7(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  // Begins with a blank because callers append it directly to their last argument.
  std::string Address() const { return " 127.0.0.1 " + std::to_string(dicomPort_); }

  // findscu's answers at `level` (PATIENT through the patient root) to the
  // patient keys and `keys`, as Identities reads them.
  std::vector<TIdentity> Find(const std::string& level, const std::string& keys) {
    // Attributes that `keys` already gives a value for are left out, so they aren't asked for a
    // second time without one. With "-k 0010,0020=DUP1" the Patient ID is skipped and the other
    // six are requested as empty keys.
    std::string asked;
    for (const auto& [keyword, tag] : kKeys)
      if (keys.find(tag + "=") == std::string::npos) asked += " -k " + tag;
    // With -X findscu writes each answer as a file into the current directory under names that
    // repeat from run to run. Hence the counter and the cd: two queries sharing a folder would mix
    // their answers.
    const std::string folder = Folder("find" + std::to_string(++finds_));
    // A PATIENT query leaves out the study UID, which belongs to a lower level; the reader then
    // reports it as empty. At STUDY level the empty study key stands before `keys`, so a UID given
    // there comes later and is the one that counts.
    const bool patients = level == "PATIENT";
    const TRun find = Shell("cd " + folder + " && findscu " + (patients ? "-P" : "-S") +
                            " -X -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=" + level +
                            (patients ? "" : " -k StudyInstanceUID") + asked + " " + keys + Address());
    EXPECT_EQ(find.status, 0) << find.output;
    return Identities(folder);
  }

  // The studies of the answers, sorted, each as "study UID:Patient ID".
  static std::vector<std::string> Studies(const std::vector<TIdentity>& answers) {
    // Sorted because the archive's order of answers isn't part of what is tested. Expected lists
    // have to be written in the same string order, for example the study ending in 11 before the
    // one ending in 12.
    std::vector<std::string> studies;
    for (const TIdentity& a : answers) studies.push_back(a.at("StudyInstanceUID") + ":" + a.at("PatientID"));
    std::sort(studies.begin(), studies.end());
    return studies;
  }

  // Starts a tool job by its page and waits until its status page shows
  // `done`.
  void RunTool(const std::string& start, const std::string& status, const std::string& done) {
    // Both codes are accepted because the two tools differ: the merge answers its start with a
    // page (200), the abnormal-ID fix with a redirect (303).
    const TWebAnswer started = Get("admin", start);
    EXPECT_TRUE(started.code == 200 || started.code == 303) << started.code << started.body;
    TWebAnswer shown;
    // Polls for up to 60 seconds and puts the last page into the failure message. `done` has to be
    // text that appears only once the job is through, since the first page containing it ends the
    // wait.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          shown = Get("admin", status);
          return shown.Has(done);
        },
        std::chrono::seconds(60), testsupport::kProgramPoll))
        << shown.body;
  }

  // Counts the calls of Find to name their folders. GoogleTest builds a new fixture object for
  // each test, so it starts at 0 again.
  int finds_ = 0;

  int hl7Port_ = 0;
  int destPort_ = 0;
  std::string received_;
  // Row id of the user DEST, needed by the web send.
  std::string destination_;
  std::unique_ptr<testsupport::TBackground> receiver_;
};

// One stored study (one object), named for the failure lines.
struct TStudyCase {
  std::string name;
  servicestest::TObject object;
};

// Derives all three UIDs from n, so every object is alone in its study and series: n = 3 gives
// root.1.3, root.2.3 and root.3.3. A number may therefore be used once per test. This is also what
// lets the tests count series and studies as if they were patients.
servicestest::TObject Object(int n, const std::string& id, const std::string& name, const std::string& birth,
                             const std::vector<std::string>& others = {}) {
  servicestest::TObject o;
  o.sop = kRoot + ".3." + std::to_string(n);
  o.study = kRoot + ".1." + std::to_string(n);
  o.series = kRoot + ".2." + std::to_string(n);
  o.patientId = id;
  o.patientName = name;
  o.birthDate = birth;
  o.otherPatientIds = others;
  return o;
}

// Stores five studies, changes the patient rows in three ways, asks C-FIND once for the resulting
// identities and then fetches every study by seven paths. The C-FIND answers are the yardstick, so
// they are first checked against the expected repairs; otherwise a repair that did nothing would
// let all paths agree on the old identity. Hashes of the storage taken before, between and after
// show that neither repairs nor retrievals rewrote the files.
TEST_F(PatientIdentityProcess, ObjectsHandedOutCarryTheIdentityCFindAnswers) {
  // Positions count: index 1 has to be DUP002, which is stored last, and the checks on the C-FIND
  // answers address the entries by index. The first two share name and birth date and differ in
  // their ID, which makes them the pair to merge. The next two are different people under the ID
  // "0", each with another ID of its own.
  const std::vector<TStudyCase> studies = {
      {"merged DUP001", Object(1, "DUP001", "TWIN^SAME", "19600101")},
      {"merged DUP002", Object(2, "DUP002", "TWIN^SAME", "19600101")},
      {"abnormal ZERO^ANNA", Object(3, "0", "ZERO^ANNA", "19700101", {"OWN-A"})},
      {"abnormal ZERO^BERT", Object(4, "0", "ZERO^BERT", "19800101", {"OWN-B"})},
      {"renamed REN001", Object(5, "REN001", "OLDNAME^RITA", "19900101")},
  };
  {
    std::vector<servicestest::TObject> objects;
    std::vector<std::string> files;
    for (const TStudyCase& s : studies) {
      objects.push_back(s.object);
      files.push_back(dir_.Path() + "in/" + s.object.sop + ".dcm");
    }
    servicestest::WriteObjects(dir_.Path() + "in", objects);
    // DUP002 comes last, in an association of its own: the merge keeps the
    // record updated last, and a tie would let either survive.
    const std::string last = files[1];
    // `last` is a copy, so it survives this erase, which moves the following paths one place
    // forward.
    files.erase(files.begin() + 1);
    const TRun first = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    const TRun second = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {last});
    // Counted over both associations together. Everything after this relies on all studies being
    // there, so a shortfall ends the test.
    ASSERT_EQ(servertest::ReportedStored({first, second}).size(), studies.size())
        << first.output << second.output;
  }
  // The reference for both later comparisons, taken before the first repair.
  const std::string stored = StorageHashes();
  ASSERT_EQ(servertest::Count(stored, ".dcm\n"), studies.size()) << stored;

  {
    SCOPED_TRACE("the duplicate merge");
    // The start request has to carry the token from the tool's own page. Without one there is
    // nothing to start, and the ASSERT ends the whole test, not just this block.
    const std::string token =
        servertest::PageToken(Get("admin", "/admin/tools/mergedublicatedpatients").body);
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(Get("admin", "/admin/tools/mergedublicatedpatients?a=start&token=" + token).code, 200);
    TWebAnswer status;
    // Waits for the general phrase and checks the number afterwards. A merge that joined the wrong
    // number of patients then fails at once with its page, instead of running into the 60 second
    // limit.
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          status = Get("admin", "/admin/tools/mergedublicatedpatients");
          return status.Has("Finished with merging");
        },
        std::chrono::seconds(60), testsupport::kProgramPoll))
        << status.body;
    EXPECT_TRUE(status.Has("Finished with merging of 1 patients.")) << status.body;
  }
  {
    SCOPED_TRACE("the abnormal-ID fix");
    // The patient to fix is named by Patient ID and issuer, here "0" with an empty issuer. Two
    // series are expected because ZERO^ANNA and ZERO^BERT each have one study with one series.
    const TWebAnswer ask = Get("admin", "/admin/tools/fixabnormalpatid/askfixpatid?00100020=0&00100021=");
    EXPECT_TRUE(ask.Has("with <b>2</b> series")) << ask.body;
    const std::string token = servertest::PageToken(ask.body);
    ASSERT_FALSE(token.empty()) << ask.body;
    const TWebAnswer fix =
        Get("admin", "/admin/tools/fixabnormalpatid/realfixpatid?00100020=0&00100021=&token=" + token);
    EXPECT_EQ(fix.code, 303) << fix.body;
    TWebAnswer status;
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          // As with the merge, the end of the job and its result are checked separately. The
          // message has to match the page letter by letter, including "seires".
          status = Get("admin", "/admin/tools/fixabnormalpatid");
          return status.Has("Progress: <b>100%</b>");
        },
        std::chrono::seconds(60), testsupport::kProgramPoll))
        << status.body;
    EXPECT_TRUE(status.Has("Message: Handled 2 of 2 seires")) << status.body;
  }
  {
    SCOPED_TRACE("the HL7 patient update");
    // PID-3 names the patient to change and PID-5 carries the new name. The answer has to be an
    // acknowledgement with code AA for the control ID U1, the one sent in MSH-10.
    const std::string answer = SendHL7(
        "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ADT^A08|U1|P|2.3.1\nEVN|A08|20260101120000\n"
        "PID|1||REN001||NEWNAME^RITA\nPV1|1|I\n");
    EXPECT_NE(answer.find("MSA|AA|U1|"), std::string::npos) << answer;
  }
  EXPECT_EQ(StorageHashes(), stored) << "the repairs changed stored files";

  // What the archive answers for each study now.
  std::string keys;
  for (const auto& [keyword, tag] : kKeys) keys += " -k " + tag;
  // Asked after all three repairs and without any matching value, so one query returns every study
  // with the seven attributes. The folder name "cfind" keeps these answers apart from those of the
  // paths, whose folders are numbers.
  const TRun find =
      Shell("cd " + Folder("cfind") +
            " && findscu -S -X -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID" + keys +
            Address());
  ASSERT_EQ(find.status, 0) << find.output;

  // Each path that hands out stored objects, delivering them into its
  // folder.
  struct TPath {
    std::string name;
    std::function<void(const std::string& folder)> fetch;
  };
  // The body is written whatever the code was, and the failure shows just its first 300
  // characters, since it may be a binary object. The file name's ending matters: the reader parses
  // ".json" as DICOM JSON and anything else as a DICOM file.
  auto save = [&](const std::string& file, const TWebAnswer& answer) {
    EXPECT_EQ(answer.code, 200) << file << "\n" << answer.body.substr(0, 300);
    WriteFile(file, answer.body);
  };
  // Moves the files instead of copying them. C-MOVE and the web send deliver into the same
  // received folder, so files left over from the first would pass as delivered by the second.
  auto takeReceived = [&](const std::string& folder) {
    for (const std::string& f : FilesBelow(received_))
      fs::rename(f, folder + fs::path(f).filename().string());
  };
  const std::vector<TPath> paths = {
      {"C-GET",
       [&](const std::string& folder) {
         for (const TStudyCase& s : studies) {
           const TRun get =
               Shell("getscu -S -aet MOD -aec ARCHIVE -od " + folder +
                     " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + s.object.study + Address());
           EXPECT_EQ(get.status, 0) << get.output;
         }
       }},
      {"C-MOVE",
       [&](const std::string& folder) {
         // The server sends the objects to DEST in an association of its own, so they arrive in
         // the received folder and not with movescu. They are collected after the last move has
         // returned.
         for (const TStudyCase& s : studies) {
           const TRun move = Shell(
               "movescu -S -aet MOD -aec ARCHIVE -aem DEST -k QueryRetrieveLevel=STUDY "
               "-k StudyInstanceUID=" +
               s.object.study + Address());
           EXPECT_EQ(move.status, 0) << move.output;
         }
         takeReceived(folder);
       }},
      {"WADO-URI",
       [&](const std::string& folder) {
         for (const TStudyCase& s : studies)
           save(folder + s.object.sop + ".dcm",
                Get("admin", "/pacs/wado?requestType=WADO&studyUID=" + s.object.study +
                                 "&seriesUID=" + s.object.series + "&objectUID=" + s.object.sop +
                                 "&contentType=application/dicom"));
       }},
      {"WADO-RS metadata",
       [&](const std::string& folder) {
         // Metadata comes as a JSON array of objects, hence the ".json" name. It is saved per
         // study, but the reader still finds the SOP instance UID inside, by which the answers are
         // sorted later.
         for (const TStudyCase& s : studies)
           save(folder + s.object.study + ".json",
                RestGet("admin", "json/pacs/rs/studies/" + s.object.study + "/metadata"));
       }},
      {"REST object",
       [&](const std::string& folder) {
         for (const TStudyCase& s : studies)
           save(folder + s.object.sop + ".dcm", RestGet("admin", "json/pacs/" + s.object.sop));
       }},
      {"zip download",
       [&](const std::string& folder) {
         // One token from the PACS page serves all the requests of this path: adding the studies,
         // starting the job and fetching the file.
         const std::string token = servertest::PageToken(Get("admin", "/pacs").body);
         for (const TStudyCase& s : studies)
           EXPECT_EQ(servertest::MessageOf(Get("admin", "/pacs/addtodownloadjob?downloadstuduid=" +
                                                            s.object.study + "&backurl=x%3D1&token=" + token)
                                               .redirect),
                     "Added data to download job.");
         EXPECT_EQ(
             Post("admin", "/pacs/startdownloadjob",
                  "downloadformat=dicom&downloadstructure=tree&skipprivate=false&skiperror=false&token=" +
                      token)
                 .code,
             303);
         // The archive is built by a job, so the page is polled until it offers the download;
         // fetching earlier would find no finished zip.
         TWebAnswer ready;
         EXPECT_TRUE(testsupport::WaitUntil(
             [&] {
               ready = Get("admin", "/pacs/showdownloadjob");
               return ready.Has("Ready to Download");
             },
             std::chrono::seconds(60), testsupport::kProgramPoll))
             << ready.body;
         // Fetched with curl straight to disk, with the session's cookies from the jar. curl exits
         // with 0 even when the server answers with an error page, but unzip then fails on that
         // page, so the one status covers both steps. The tree structure unpacks into subfolders,
         // which Identities searches too.
         const TRun fetch = Shell("curl -s -g -b " + Jar("admin") + " -o " + dir_.Path() + "download.zip '" +
                                  base_ + "/pacs/downloadfiledownloadjob?token=" + token + "' && unzip -q " +
                                  dir_.Path() + "download.zip -d " + folder);
         EXPECT_EQ(fetch.status, 0) << fetch.output;
       }},
      {"web send",
       [&](const std::string& folder) {
         // Builds the inside of a JSON array: the first UID gets no comma before it, the others
         // do. The job is given series only; its list of instances stays empty.
         std::string series;
         for (const TStudyCase& s : studies)
           series += (series.empty() ? "\"" : ",\"") + s.object.series + "\"";
         const std::string id =
             JobId(RestSend("admin", "POST", "json/dicomsend",
                            "{\"dataset\":{\"receiver\":\"" + destination_ +
                                "\",\"instanceuids\":[],\"seriesuids\":[" + series + "]}}"));
         // The success text is checked before the received files are taken, so that the objects
         // have been sent by then.
         EXPECT_EQ(JobText("admin", "json/dicomsend/" + id), "Success: All instances sent.");
         takeReceived(folder);
       }},
  };
  // The folder is named after the path's index, which later leads from a file back to its path.
  // The trace adds the path's name to failures inside the fetch.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i].name);
    paths[i].fetch(Folder(std::to_string(i)));
  }
  EXPECT_EQ(StorageHashes(), stored) << "the retrievals changed stored files";

  // All answers read in one go: C-FIND's by study, each path's by object.
  std::map<std::string, TIdentity> found;
  // One map per path, sized beforehand because the folder number is used as the index.
  std::vector<std::map<std::string, TIdentity>> delivered(paths.size());
  for (TIdentity& identity : Identities(dir_.Path() + "got/")) {
    // The folder below got/ tells whose answer it is.
    const std::string& source = identity["Source"];
    // Skips the five characters of "/got/" and reads up to the next slash. A source ending in
    // "/got/3/x.json" gives "3", so the object goes to delivered[3], the WADO-RS metadata. Deeper
    // folders from the zip don't matter.
    const std::size_t from = source.rfind("/got/") + 5;
    const std::string folder = source.substr(from, source.find('/', from) - from);
    if (folder == "cfind") {
      found[identity["StudyInstanceUID"]] = identity;
    } else {
      // Sorted by the UID inside the object, because the tools name their files differently and
      // the names can't be compared across paths.
      delivered.at(std::stoul(folder))[identity["SOPInstanceUID"]] = identity;
    }
  }
  // The lookups below use operator[], which would quietly add empty identities for missing
  // studies. This check makes sure they are all present first.
  ASSERT_EQ(found.size(), studies.size()) << find.output;
  {
    SCOPED_TRACE("the repairs as C-FIND answers them");
    TIdentity& first = found[studies[0].object.study];
    TIdentity& second = found[studies[1].object.study];
    EXPECT_EQ(first["PatientID"], second["PatientID"]) << "the merge joined no patients";
    // Own ID and other ID are compared as a set, so the check holds whichever of the two records
    // survived. A further identifier would show up in the joined text and break the equality.
    const std::set<std::string> ids = {first["PatientID"], first["OtherPatientIDs"]};
    EXPECT_EQ(ids, (std::set<std::string>{"DUP001", "DUP002"}));
    EXPECT_EQ(found[studies[2].object.study]["PatientName"], "ZERO^ANNA");
    EXPECT_EQ(found[studies[3].object.study]["PatientName"], "ZERO^BERT");
    EXPECT_EQ(found[studies[4].object.study]["PatientName"], "NEWNAME^RITA");
  }

  // One line per attribute a path delivers otherwise than C-FIND answers.
  std::string mismatches;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (const TStudyCase& s : studies) {
      const auto got = delivered[i].find(s.object.sop);
      // A path that lost an object is reported by name and skipped, so the comparison goes on with
      // the remaining studies.
      if (got == delivered[i].end()) {
        ADD_FAILURE() << paths[i].name << " delivered no object of " << s.name;
        continue;
      }
      TIdentity& answered = found[s.object.study];
      for (const auto& [key, tag] : kKeys) {
        // Example for the rule below: if C-FIND answers no issuer, an issuer in the object is
        // accepted, but a Patient ID in the object against an empty one from C-FIND is a mismatch.
        // Differences are gathered as lines, so one failure shows the whole pattern across paths
        // and attributes.
        const std::string& expected = answered[key];
        const std::string& value = got->second.at(key);
        // What C-FIND leaves empty is compared where it names the patient.
        if (value == expected || (expected.empty() && key != "PatientName" && key != "PatientID")) continue;
        mismatches += "  " + paths[i].name + ", " + s.name + ", " + key + " (" + tag + "): delivered \"" +
                      value + "\", C-FIND answers \"" + expected + "\"\n";
      }
    }
  }
  EXPECT_TRUE(mismatches.empty()) << "objects handed out with another identity than C-FIND answers:\n"
                                  << mismatches;
}

// Prints the Other Patient IDs Sequence items of each Part 10 file named
// on its command line as "ID/issuer/type", one line per file.
constexpr const char* kItemReader = R"PY(
import sys
import pydicom
for path in sys.argv[1:]:
    ds = pydicom.dcmread(path, force=True)
    print('ITEMS\t' + str(ds.get('PatientID', '')) + '\t' + ' '.join(
        '/'.join(str(item.get(k, '')) for k in ['PatientID', 'IssuerOfPatientID', 'TypeOfPatientID'])
        for item in ds.get('OtherPatientIDsSequence', [])))
)PY";

// A patient is found by every identifier of its ID map, at STUDY and
// PATIENT level, however it came by it (a merge, the abnormal-ID fix);
// it is answered under its row's own ID, with each other identifier once; a
// study moved to a fixed patient takes the identifiers the archive answers,
// so the shared ID stays away from it; and objects go out with complete
// Other Patient IDs Sequence items.
TEST_F(PatientIdentityProcess, EveryIdentifierFindsThePatientAnsweredUnderItsOwnID) {
  // The identifier WRH1B is given twice, as a plain Other Patient ID and as a sequence item with
  // issuer and type. The first block expects it to be answered once, the C-GET block near the end
  // expects issuer and type to survive.
  servicestest::TObject held = Object(16, "WRH1", "HELD^TWICE", "19700101");
  held.issuer = "HOSP";
  held.plainOtherPatientIds = {"WRH1B"};
  held.otherIdItems = {{"WRH1B", "OTHER", "RFID"}};
  // Patients whose Patient ID is changed on the RIS Edit page and in the
  // PACS patient editor.
  servicestest::TObject risEdited = Object(18, "WRR1", "EDIT^RIS", "19750101");
  servicestest::TObject pacsEdited = Object(19, "WRP1", "EDIT^PACS", "19760101");
  // Has to run before the table below, which copies the objects: later changes would not reach the
  // written files. The two get the other IDs WRR1B and WRP1B, by which they must still be found
  // after the edit. The originals are used again at the end.
  for (servicestest::TObject* o : {&risEdited, &pacsEdited}) {
    o->issuer = "HOSP";
    o->otherIdItems = {{o->patientId + "B", "OTHER"}};
  }
  // Index 1 has to be DUP2, as the code below takes that file out to store it last.
  const std::vector<TStudyCase> studies = {
      {"merged DUP1", Object(11, "DUP1", "TWIN^SAME", "19600101")},
      {"merged DUP2", Object(12, "DUP2", "TWIN^SAME", "19600101")},
      {"abnormal ONE", Object(13, "0", "TEST^ABNORMAL^ONE", "19800101", {"3562324"})},
      {"abnormal TWO", Object(14, "0", "TEST^ABNORMAL^TWO", "19810101", {"9874353"})},
      {"moved", Object(15, "MOVEME", "MOVE^ME", "19900101")},
      {"held twice", held},
      {"edited on the RIS page", risEdited},
      {"edited in the PACS editor", pacsEdited},
  };
  {
    std::vector<servicestest::TObject> objects;
    std::vector<std::string> files;
    for (const TStudyCase& c : studies) {
      objects.push_back(c.object);
      files.push_back(dir_.Path() + "in/" + c.object.sop + ".dcm");
    }
    servicestest::WriteObjects(dir_.Path() + "in", objects);
    // DUP2 comes last, in an association of its own: the merge keeps it.
    const std::string last = files[1];
    // The expectations depend on this split: the cases further down name DUP2 as the surviving ID
    // and DUP1 as the merged-away one.
    files.erase(files.begin() + 1);
    const TRun first = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    const TRun second = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {last});
    ASSERT_EQ(servertest::ReportedStored({first, second}).size(), studies.size())
        << first.output << second.output;
  }
  // Prefix of the study UIDs made by Object; study + "11" is the study of Object(11, ...).
  const std::string study = kRoot + ".1.";
  {
    SCOPED_TRACE("an identifier held in both forms is answered once");
    // Runs before any repair, so it shows what storing alone made of the two forms. The last check
    // finds the study by the other ID and still expects it under WRH1.
    const std::vector<TIdentity> found = Find("STUDY", "-k StudyInstanceUID=" + held.study);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].at("PatientID"), "WRH1");
    EXPECT_EQ(found[0].at("IssuerOfPatientID"), "HOSP");
    EXPECT_EQ(found[0].at("OtherPatientIDs"), "WRH1B");
    EXPECT_EQ(found[0].at("OtherPatientIDsSequence"), "WRH1B/OTHER");
    EXPECT_EQ(Studies(Find("STUDY", "-k 0010,0020=WRH1B")), std::vector<std::string>{held.study + ":WRH1"});
  }

  const std::string token = servertest::PageToken(Get("admin", "/admin/tools/mergedublicatedpatients").body);
  ASSERT_FALSE(token.empty());
  // The exact number also shows that the merge took the TWIN pair alone and left the other
  // patients apart.
  RunTool("/admin/tools/mergedublicatedpatients?a=start&token=" + token,
          "/admin/tools/mergedublicatedpatients", "Finished with merging of 1 patients.");
  // The page's token is used for the fix. The two series are those of ONE and TWO, the patients
  // stored under "0".
  const TWebAnswer ask = Get("admin", "/admin/tools/fixabnormalpatid/askfixpatid?00100020=0&00100021=");
  RunTool("/admin/tools/fixabnormalpatid/realfixpatid?00100020=0&00100021=&token=" +
              servertest::PageToken(ask.body),
          "/admin/tools/fixabnormalpatid", "Message: Handled 2 of 2 seires");

  // `studies` holds the expected answers in the form Studies returns, study UID and Patient ID
  // joined by a colon. An empty list means the key must find nothing.
  struct TCase {
    std::string name;
    std::string keys;
    std::vector<std::string> studies;
  };
  // Both IDs of the merged pair lead to both studies, answered under DUP2 each time. A fixed
  // patient now has its former other ID as its own, so "0" finds nobody. WRH1 matches without an
  // issuer or with HOSP, but not with a different one.
  const std::vector<TCase> cases = {
      {"the merged-away ID", "-k 0010,0020=DUP1", {study + "11:DUP2", study + "12:DUP2"}},
      {"the survivor's ID", "-k 0010,0020=DUP2", {study + "11:DUP2", study + "12:DUP2"}},
      {"a fixed patient's ID", "-k 0010,0020=3562324", {study + "13:3562324"}},
      {"the other fixed patient's ID", "-k 0010,0020=9874353", {study + "14:9874353"}},
      {"the shared ID fixed away", "-k 0010,0020=0", {}},
      {"an ID without its issuer", "-k 0010,0020=WRH1", {study + "16:WRH1"}},
      {"an ID with its issuer", "-k 0010,0020=WRH1 -k 0010,0021=HOSP", {study + "16:WRH1"}},
      {"an ID with another issuer", "-k 0010,0020=WRH1 -k 0010,0021=ELSE", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TIdentity> found = Find("STUDY", c.keys);
    EXPECT_EQ(Studies(found), c.studies);
    const std::vector<TIdentity> patients = Find("PATIENT", c.keys);
    // The PATIENT level is expected to name the same patients as the study answers. The ID is cut
    // out after the colon, and the set folds the two studies under DUP2 into one expected patient.
    std::set<std::string> ids;
    for (const TIdentity& p : patients) ids.insert(p.at("PatientID"));
    std::set<std::string> expected;
    for (const std::string& s : c.studies) expected.insert(s.substr(s.find(':') + 1));
    EXPECT_EQ(ids, expected);
    for (const TIdentity& f : found) {
      const std::string& id = f.at("PatientID");
      // DUP2 and WRH1 have one other identifier each. The remaining IDs in the cases belong to
      // fixed patients, whose other ID became their own, so nothing may be left over, neither a
      // repetition nor "0".
      const std::string others = id == "DUP2" ? "DUP1" : id == "WRH1" ? "WRH1B" : "";
      EXPECT_EQ(f.at("OtherPatientIDs"), others) << id;
    }
  }

  {
    SCOPED_TRACE("a study moved to a fixed patient");
    // The name search fits both ONE and TWO; the pattern picks the link whose destination contains
    // ONE. The page is kept in a variable because the match results point into its text.
    const TWebAnswer search = Get("admin", "/pacs/searchmovedestination?studuid=" + study +
                                               "15&00100010.fn:1=TEST&00100010.gn:1=ABNORMAL");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(search.body, m,
                                  std::regex("href=\"([^\"]*askmove\\?destserverpatis=[^\"]*ONE[^\"]*)\"")))
        << search.body;
    // The link is read from HTML, where "&" is written as "&amp;", so it is turned back before
    // being requested. The search resumes one character further on, behind the "&" just put in.
    std::string assign = m[1].str();
    for (std::size_t at = assign.find("&amp;"); at != std::string::npos; at = assign.find("&amp;", at + 1))
      assign.replace(at, 5, "&");
    // Cuts off whatever stands before "/pacs/", since Get expects the path. This page merely asks;
    // its own link, treated the same way, carries out the move.
    const TWebAnswer confirm = Get("admin", assign.substr(assign.find("/pacs/")));
    ASSERT_TRUE(std::regex_search(confirm.body, m, std::regex("href=\"([^\"]*realmove[^\"]*)\"")))
        << confirm.body;
    std::string move = m[1].str();
    for (std::size_t at = move.find("&amp;"); at != std::string::npos; at = move.find("&amp;", at + 1))
      move.replace(at, 5, "&");
    const TWebAnswer moved = Get("admin", move.substr(move.find("/pacs/")));
    EXPECT_EQ(servertest::MessageOf(moved.redirect), "Study \"" + study + "15\" successfully moved.");
    // The fixed patient's own study and the moved one, both now under the name and ID of ONE.
    const std::vector<TIdentity> found = Find("STUDY", "-k 0010,0020=3562324");
    EXPECT_EQ(found.size(), 2u);
    for (const TIdentity& f : found) {
      EXPECT_EQ(f.at("PatientName"), "TEST^ABNORMAL^ONE");
      EXPECT_EQ(f.at("OtherPatientIDs"), "") << "the moved study brought an identifier back";
    }
    // Another person under the shared ID is filed under a patient of its
    // own, not under the fixed one.
    servicestest::TObject three = Object(17, "0", "TEST^ABNORMAL^THREE", "19820101");
    servicestest::WriteObjects(dir_.Path() + "in", {three});
    const TRun stored =
        servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {dir_.Path() + "in/" + three.sop + ".dcm"});
    ASSERT_EQ(servertest::ReportedStored({stored}).size(), 1u) << stored.output;
    const std::vector<TIdentity> third = Find("STUDY", "-k StudyInstanceUID=" + three.study);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].at("PatientName"), "TEST^ABNORMAL^THREE");
    EXPECT_EQ(third[0].at("PatientID"), "0");
  }

  {
    SCOPED_TRACE("handed-out Other Patient IDs Sequence items are complete");
    // The fourth component of PID-3 is the assigning authority, here the issuer HOSP. The new name
    // makes the patient row differ from the stored object, so C-GET has to hand out a changed
    // identity while keeping the item's details.
    const std::string answer = SendHL7(
        "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ADT^A08|U2|P|2.3.1\nEVN|A08|20260101120000\n"
        "PID|1||WRH1^^^HOSP||RENAMED^HELD\nPV1|1|I\n");
    EXPECT_NE(answer.find("MSA|AA|U2|"), std::string::npos) << answer;
    const std::string folder = Folder("get");
    for (const std::string& uid : {study + "11", study + "16"}) {
      const TRun get = Shell("getscu -S -aet MOD -aec ARCHIVE -od " + folder +
                             " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + uid + Address());
      EXPECT_EQ(get.status, 0) << get.output;
    }
    WriteFile(dir_.Path() + "items.py", kItemReader);
    std::string command = "/usr/bin/python3 " + dir_.Path() + "items.py";
    for (const std::string& f : FilesBelow(folder)) command += " '" + f + "'";
    const TRun items = Shell(command);
    // The line break at the end makes sure no further item follows. DUP1 came from the merge and
    // was in no stored sequence; it goes out without an issuer, hence the empty middle part, and
    // with the type TEXT. WRH1B keeps the issuer and type it was stored with.
    EXPECT_NE(items.output.find("ITEMS\tDUP2\tDUP1//TEXT\n"), std::string::npos) << items.output;
    EXPECT_NE(items.output.find("ITEMS\tWRH1\tWRH1B/OTHER/RFID\n"), std::string::npos) << items.output;
  }

  {
    SCOPED_TRACE("a Patient ID changed on the pages");
    // Reads a patient's row id from the edit link in the PACS list and returns an empty string,
    // with a failure recorded, if there is none. Both edited patients have the family name EDIT,
    // so callers append the given name as a further query parameter to `family`; the first link
    // found is then the right one.
    auto serverPatId = [&](const std::string& family) {
      std::smatch m;
      const std::string page = Get("admin", "/pacs?00100010.fn:1=" + family).body;
      EXPECT_TRUE(std::regex_search(page, m, std::regex("pacspat/edit\\?SERVERPATID=([0-9A-Za-z]+)")))
          << page;
      return m.size() > 1 ? m[1].str() : std::string();
    };
    {
      SCOPED_TRACE("the RIS Edit page");
      const TWebAnswer form =
          Get("admin", "/ris/rispat/edit?SERVERPATID=" + serverPatId("EDIT&00100010.gn:1=RIS"));
      ASSERT_EQ(form.code, 200);
      // The form's own page goes into FormData along with just the field to change, here the
      // Patient ID.
      const TWebAnswer saved =
          Post("admin", "/ris/rispat/update", FormData(form.body, "update", {"00100020=WRR9"}));
      EXPECT_EQ(saved.code, 303) << saved.body;
    }
    {
      SCOPED_TRACE("the PACS patient editor");
      const TWebAnswer form =
          Get("admin", "/pacs/pacspat/edit?SERVERPATID=" + serverPatId("EDIT&00100010.gn:1=PACS"));
      ASSERT_EQ(form.code, 200);
      // This editor has a step in between: the changed form goes to the confirm page, and the
      // update is sent from that page's form without further changes.
      const TWebAnswer ask =
          Post("admin", "/pacs/pacspat/confirm", FormData(form.body, "confirm", {"00100020=WRP9"}));
      ASSERT_EQ(ask.code, 200) << ask.body;
      const TWebAnswer saved = Post("admin", "/pacs/pacspat/update", FormData(ask.body, "update", {}));
      EXPECT_EQ(saved.code, 303) << saved.body;
    }
    for (const servicestest::TObject* o : {&risEdited, &pacsEdited}) {
      const std::string old = o->patientId;
      // Rebuilds the IDs entered above: WRR1 becomes WRR9 and WRP1 becomes WRP9. Changing one of
      // those literals means changing this too.
      const std::string now = old.substr(0, 3) + "9";
      SCOPED_TRACE(now);
      // The answers of C-FIND by the new and the other ID, the object C-GET
      // hands out, and QIDO-RS's answer.
      const std::string folder = Folder("edited-" + now);
      // Four answers are expected in the end: one from C-FIND by the new ID, one by the other ID,
      // one object from C-GET and one from QIDO-RS.
      std::vector<TIdentity> answers = Find("STUDY", "-k 0010,0020=" + now);
      for (const TIdentity& f : Find("STUDY", "-k 0010,0020=" + old + "B")) answers.push_back(f);
      const TRun get = Shell("getscu -S -aet MOD -aec ARCHIVE -od " + folder +
                             " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + o->study + Address());
      EXPECT_EQ(get.status, 0) << get.output;
      // Issuer and Other Patient IDs are requested through includefield, because the checks below
      // read both from this answer as well.
      const TWebAnswer qido =
          RestGet("admin", "json/pacs/rs/studies?PatientID=" + now + "&includefield=00100021,00101000");
      EXPECT_EQ(qido.code, 200) << qido.body;
      // Saved beside the C-GET object, so that one call of Identities reads both; the ending
      // selects the JSON branch of the reader.
      WriteFile(folder + "qido.json", qido.body);
      for (const TIdentity& f : Identities(folder)) answers.push_back(f);
      EXPECT_EQ(answers.size(), 4u);
      for (const TIdentity& a : answers) {
        SCOPED_TRACE(a.at("Source"));
        EXPECT_EQ(a.at("StudyInstanceUID"), o->study);
        EXPECT_EQ(a.at("PatientID"), now);
        EXPECT_EQ(a.at("IssuerOfPatientID"), "HOSP");
        // An exact comparison: the replaced ID, such as WRR1, must not remain as another
        // identifier next to WRR1B.
        EXPECT_EQ(a.at("OtherPatientIDs"), old + "B");
      }
    }
  }

  // Every patient row's own Patient ID is one of its map's; only the third
  // person still carries the shared one.
  Stop();
  // The first query counts patients whose own ID has no entry in their ID map and expects 0. The
  // second lists the names of those with the ID "0". rdb$database is Firebird's one-row table, so
  // the count is printed once, and the prefixes let Tagged pick out each result.
  const TRun rows = Sql(
      "select 'STRAY=' || (select count(*) from patients p where not exists (select * from patientidmap m "
      "where m.serverpatid = p.id and m.dicomhl7patientid = p.dcm100020)) from rdb$database;\n"
      "select 'SHARED=' || list(dcm100010, ',') from patients where dcm100020 = '0';\n");
  EXPECT_EQ(servertest::Tagged(rows.output, "STRAY"), std::vector<std::string>{"0"}) << rows.output;
  EXPECT_EQ(servertest::Tagged(rows.output, "SHARED"), std::vector<std::string>{"TEST^ABNORMAL^THREE"})
      << rows.output;
}

}  // namespace
