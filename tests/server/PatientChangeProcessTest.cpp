// Changes of a patient made of many steps on the real server, killed
// (SIGKILL) at random moments inside them and started again: an HL7 ADT^A40
// merge (also sent again afterwards), the duplicate-patient merge job, the
// abnormal patient-ID fix job and a Patient ID changed on the PACS patient
// page. After each start every patient's counts equal what its rows hold,
// and every stored file carries an identifier its patient is known by.
// Objects written with pydicom and stored with storescu; files read back
// with pydicom; rows read with isql-fb while the server is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/DBInterface.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";
const std::string kRoot = "1.2.826.0.1.3680043.2.1125.94";

// Prints "F|<SOP Instance UID>|<ID>|<ID>..." for each Part 10 file below
// the folder outside DELETE: its Patient ID, then its Other Patient IDs
// and the IDs of its Other Patient IDs Sequence.
constexpr const char* kFileIds = R"PY(
import os, sys
import pydicom
for root, dirs, files in os.walk(sys.argv[1]):
    if '/DELETE' in root:
        continue
    for name in files:
        if not name.endswith('.dcm'):
            continue
        try:
            ds = pydicom.dcmread(os.path.join(root, name), stop_before_pixels=True)
        except Exception as e:
            print('ERROR|' + name + '|' + repr(e))
            continue
        ids = [str(ds.get('PatientID', ''))]
        others = ds.get('OtherPatientIDs')
        if others:
            ids += [str(v) for v in (others if isinstance(others, pydicom.multival.MultiValue) else [others])]
        ids += [str(item.get('PatientID', '')) for item in ds.get('OtherPatientIDsSequence', [])]
        print('F|' + str(ds.SOPInstanceUID) + '|' + '|'.join(ids))
)PY";

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

/// The server with web, DICOM and HL7 listeners, the HL7 partner HIS/WARD,
/// the modality MOD and the web user "admin" (administrator, full PACS
/// read, PACS administrator).
class PatientChangeProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    CopyLayouts();
    ListenOn({&webPort_, &dicomPort_, &hl7Port_}, [this] {
      base_ = "http://127.0.0.1:" + std::to_string(webPort_);
      WriteConfig("<Web LoginLayout=\"layouts/white/\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(webPort_) +
                  "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(dicomPort_) + "\"/></Dicom><HL7 Enabled=\"True\" Port=\"" +
                  std::to_string(hl7Port_) + "\"/>");
    });
    {
      auto db = NewDatabase();
      AddModality(*db);
      ASSERT_TRUE(db->AddUser(servertest::HL7PartnerNode(kHL7Role), {}, {}));
      const std::string admin = servertest::AddWebUser(
          *db, "admin",
          {"web_access", "admin_isadmin", "pacs_fullread", "web_pacsadmin", "ris_readfrom", "ris_writeto"});
      ASSERT_TRUE(db->AddUserSetting(admin, "pacsaccept", "terms", "true"));
      ASSERT_TRUE(db->AddUserSetting(admin, "pacs", "searchfields.1", "00100010"));
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
    const unsigned seed = std::random_device{}();
    rng_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::cout << "[ seed ] " << seed << "\n";
  }

  // Writes the objects and stores them as MOD.
  void Store(const std::vector<servicestest::TObject>& objects) {
    const std::string folder = dir_.Path() + "in" + std::to_string(++folders_) + "/";
    fs::create_directories(folder);
    servicestest::WriteObjects(folder, objects);
    std::vector<std::string> files;
    for (const servicestest::TObject& o : objects) files.push_back(folder + o.sop + ".dcm");
    const TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), objects.size()) << store.status << store.output;
  }

  // `studies` studies of one object each, of the patient.
  std::vector<servicestest::TObject> Studies(const std::string& tag, int studies, const std::string& id,
                                             const std::string& name, const std::string& birth = "") {
    std::vector<servicestest::TObject> objects;
    for (int n = 0; n < studies; ++n) {
      servicestest::TObject o;
      const std::string at = tag + "." + std::to_string(n + 1);
      o.sop = kRoot + ".3." + at;
      o.study = kRoot + ".1." + at;
      o.series = kRoot + ".2." + at;
      o.patientId = id;
      o.patientName = name;
      o.birthDate = birth;
      objects.push_back(o);
    }
    return objects;
  }

  // One series of `instances` objects of the patient (UIDs apart from
  // those of Studies).
  std::vector<servicestest::TObject> Series(const std::string& tag, int instances, const std::string& id,
                                            const std::string& name, const std::string& birth = "") {
    std::vector<servicestest::TObject> objects;
    for (int n = 0; n < instances; ++n) {
      servicestest::TObject o;
      o.sop = kRoot + ".6." + tag + "." + std::to_string(n + 1);
      o.study = kRoot + ".4." + tag;
      o.series = kRoot + ".5." + tag;
      o.patientId = id;
      o.patientName = name;
      o.birthDate = birth;
      o.instanceNumber = n + 1;
      objects.push_back(o);
    }
    return objects;
  }

  std::string SendHL7(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }
  static std::string Merge(const std::string& control, const std::string& survivor,
                           const std::string& prior) {
    return "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ADT^A40|" + control +
           "|P|2.3.1\nEVN|A40|20260101120000\nPID|1||" + survivor + "||SURVIVOR^ONE\nMRG|" + prior +
           "\nPV1|1|I\n";
  }

  // Files below storage/DELETE: the old bytes of each file a rewrite
  // replaced.
  std::size_t Deleted() {
    std::size_t n = 0;
    const std::string folder = dir_.Path() + "storage/DELETE";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error))
      if (it->is_regular_file(error)) ++n;
    return n;
  }

  // Runs `command` on a thread and kills the server once `now` answers true
  // (asked every few milliseconds) or the command ended; true when the
  // kill came first.
  bool KillWhen(const std::function<void()>& command, const std::function<bool()>& now) {
    std::atomic<bool> ended{false};
    killed_ = false;
    std::jthread running([&] {
      command();
      ended = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return ended || now(); }, std::chrono::seconds(120),
                                       std::chrono::milliseconds(2)));
    const bool cut = !ended;
    Kill();
    killed_ = true;
    return cut;
  }

  // A moment from now, `from` to `to` milliseconds on, drawn at random.
  std::function<bool()> After(int from, int to) {
    const auto at = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(rng_));
    return [at] { return std::chrono::steady_clock::now() >= at; };
  }

  // Started again after a kill; then stopped, every patient's counts and
  // every file checked against the rows, and started again.
  void RestartAndCheck(const std::string& when) {
    SCOPED_TRACE(when);
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
    Stop();
    const std::string off =
        Sql("select 'OFF=' || p.id || '|' || coalesce(p.dcm201200, 0) || '/' || "
            "coalesce(p.dcm201202, 0) || '/' || coalesce(p.dcm201204, 0) || '|' || "
            "(select count(*) from study st where st.serverpatid = p.id) || '/' || "
            "(select count(*) from dicomseries se join study st on st.dcm20000d = "
            "se.dcm20000d where st.serverpatid = p.id) || '/' || (select count(*) from "
            "dicominstan i join dicomseries se on se.dcm20000e = i.dcm20000e join study "
            "st on st.dcm20000d = se.dcm20000d where st.serverpatid = p.id) from "
            "patients p;\n"
            "select 'ROW=' || i.dcm080018 || '|' || st.serverpatid from dicominstan i "
            "join dicomseries se on se.dcm20000e = i.dcm20000e join study st on "
            "st.dcm20000d = se.dcm20000d;\n"
            "select 'MAP=' || serverpatid || '|' || dicomhl7patientid from patientidmap;\n");
    for (const std::string& patient : servertest::Tagged(off, "OFF")) {
      const std::vector<std::string> parts = Split(patient, '|');
      ASSERT_EQ(parts.size(), 3u) << patient;
      EXPECT_EQ(parts[1], parts[2]) << "patient " << parts[0] << ": counts (stored|rows)";
      EXPECT_NE(parts[2].substr(0, 2), "0/") << "patient " << parts[0] << " without a study";
    }
    std::map<std::string, std::string> patientOf;
    for (const std::string& row : servertest::Tagged(off, "ROW")) {
      const std::vector<std::string> parts = Split(row, '|');
      if (parts.size() == 2) patientOf[parts[0]] = parts[1];
    }
    std::set<std::pair<std::string, std::string>> mapped;
    for (const std::string& row : servertest::Tagged(off, "MAP")) {
      const std::vector<std::string> parts = Split(row, '|');
      if (parts.size() == 2) mapped.insert({parts[0], parts[1]});
    }
    WriteFile(dir_.Path() + "fileids.py", kFileIds);
    const TRun files = Shell("/usr/bin/python3 " + dir_.Path() + "fileids.py " + dir_.Path() + "storage");
    ASSERT_EQ(files.status, 0) << files.output;
    std::size_t checked = 0;
    for (const std::string& line : Split(files.output, '\n')) {
      const std::vector<std::string> parts = Split(line, '|');
      ASSERT_TRUE(parts.size() >= 3 && parts[0] == "F") << line;
      const auto row = patientOf.find(parts[1]);
      if (row == patientOf.end()) continue;
      ++checked;
      bool known = false;
      for (std::size_t i = 2; i < parts.size() && !known; ++i)
        known = mapped.count({row->second, parts[i]}) > 0;
      EXPECT_TRUE(known) << "the file of " << parts[1] << " carries " << parts[2] << ", which its patient "
                         << row->second << " is not known by";
    }
    EXPECT_EQ(checked, patientOf.size()) << "a row without its file";
    Start();
    ASSERT_EQ(SignIn("admin"), "303");
  }

  // The progress the status page of a tool job shows; -1 while none.
  int Progress(const std::string& page) {
    std::smatch m;
    const std::string body = Get("admin", page).body;
    return std::regex_search(body, m, std::regex("Progress: <b>([0-9]+)%")) ? std::stoi(m[1].str()) : -1;
  }

  std::string Sql(const std::string& statements) { return TInstanceProcess::Sql(statements).output; }

  int hl7Port_ = 0;
  int folders_ = 0;
  // Set once KillWhen killed the server: a command waiting for its end
  // stops waiting.
  std::atomic<bool> killed_{false};
  std::mt19937 rng_;
};

TEST_F(PatientChangeProcess, AnA40CutShortByAKillLeavesTheSurvivorWholeAlsoWhenSentAgain) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    std::vector<servicestest::TObject> objects = Studies("4" + r, 120, "PRIOR" + r, "PRIOR^ONE");
    for (const auto& o : Series("4" + r + ".9", 3, "SURV" + r, "SURVIVOR^ONE")) objects.push_back(o);
    Store(objects);
    const std::string message = Merge("M" + r, "SURV" + r, "PRIOR" + r);
    (void)KillWhen([&] { (void)SendHL7(message); }, After(0, 900));
    RestartAndCheck("after the kill");
    // The partner got no answer (or did not wait for it): it sends again.
    const std::string again = SendHL7(message);
    EXPECT_NE(again.find("MSA|AA|M" + r), std::string::npos) << again;
    Kill();
    RestartAndCheck("after the merge sent again");
  }
}

TEST_F(PatientChangeProcess, TheDuplicateMergeCutShortByAKillLeavesEveryPatientWhole) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    const std::string name = "TWIN^ROUND" + r;
    std::vector<servicestest::TObject> objects = Studies("5" + r, 120, "TWA" + r, name, "19700101");
    for (const auto& o : Series("5" + r + ".9", 3, "TWB" + r, name, "19700101")) objects.push_back(o);
    Store(objects);
    const std::string token =
        servertest::PageToken(Get("admin", "/admin/tools/mergedublicatedpatients").body);
    ASSERT_FALSE(token.empty());
    (void)KillWhen(
        [&] {
          (void)Get("admin", "/admin/tools/mergedublicatedpatients?a=start&token=" + token);
          (void)testsupport::WaitUntil(
              [&] {
                return killed_ ||
                       Get("admin", "/admin/tools/mergedublicatedpatients").Has("Finished with merging");
              },
              std::chrono::seconds(60), testsupport::kProgramPoll);
        },
        After(0, 1200));
    RestartAndCheck("after the kill");
    // The job run again finishes what is left.
    const std::string again =
        servertest::PageToken(Get("admin", "/admin/tools/mergedublicatedpatients").body);
    EXPECT_EQ(Get("admin", "/admin/tools/mergedublicatedpatients?a=start&token=" + again).code, 200);
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] { return Get("admin", "/admin/tools/mergedublicatedpatients").Has("Finished with merging"); },
        std::chrono::seconds(60), testsupport::kProgramPoll));
    Kill();
    RestartAndCheck("after the job ran again");
  }
}

TEST_F(PatientChangeProcess, AnIDFixCutShortByAKillIsRunToItsEndByTheNextStart) {
  int cut = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    // 40 patients stored under one shared ID, each with its own ID among
    // the Other Patient IDs.
    std::vector<servicestest::TObject> objects = Studies("6" + r, 40, "SHARED" + r, "SHARED^ONE");
    for (std::size_t n = 0; n < objects.size(); ++n) {
      objects[n].otherPatientIds = {"OWN" + r + "-" + std::to_string(n)};
      objects[n].patientName = "OWN^" + r + "-" + std::to_string(n);
    }
    Store(objects);
    const TWebAnswer ask =
        Get("admin", "/admin/tools/fixabnormalpatid/askfixpatid?00100020=SHARED" + r + "&00100021=");
    const std::string token = servertest::PageToken(ask.body);
    ASSERT_FALSE(token.empty()) << ask.body;
    const int at = std::uniform_int_distribution<int>(5, 80)(rng_);
    cut += KillWhen(
        [&] {
          (void)Get("admin", "/admin/tools/fixabnormalpatid/realfixpatid?00100020=SHARED" + r +
                                 "&00100021=&token=" + token);
          (void)testsupport::WaitUntil(
              [&] { return killed_ || Progress("/admin/tools/fixabnormalpatid") == 100; },
              std::chrono::seconds(60), testsupport::kProgramPoll);
        },
        [&] { return Progress("/admin/tools/fixabnormalpatid") >= at; });
    RestartAndCheck("after the kill");
  }
  EXPECT_GT(cut, 0) << "no kill came before the fix ended";
}

TEST_F(PatientChangeProcess, APatientIDChangeCutShortByAKillLeavesNoFileWithTheOldID) {
  int cut = 0;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = std::to_string(round);
    Store(Series("7" + r, 60, "PAGE" + r, "PAGE^ROUND" + r));
    std::smatch m;
    const std::string search = Get("admin", "/pacs?00100010.fn:1=PAGE&00100010.gn:1=ROUND" + r).body;
    ASSERT_TRUE(std::regex_search(search, m, std::regex("pacspat/edit\\?SERVERPATID=([0-9A-Za-z]+)")))
        << search;
    const TWebAnswer form = Get("admin", "/pacs/pacspat/edit?SERVERPATID=" + m[1].str());
    ASSERT_EQ(form.code, 200);
    const TWebAnswer ask =
        Post("admin", "/pacs/pacspat/confirm", FormData(form.body, "confirm", {"00100020=PAGENEW" + r}));
    ASSERT_EQ(ask.code, 200) << ask.body;
    const std::string save = FormData(ask.body, "update", {});
    const std::size_t before = Deleted();
    const std::size_t at = before + std::uniform_int_distribution<std::size_t>(1, 50)(rng_);
    cut +=
        KillWhen([&] { (void)Post("admin", "/pacs/pacspat/update", save); }, [&] { return Deleted() >= at; });
    RestartAndCheck("after the kill");
  }
  EXPECT_GT(cut, 0) << "no kill came before the save ended";
}

}  // namespace
