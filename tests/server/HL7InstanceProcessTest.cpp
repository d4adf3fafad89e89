// The server executable with its HL7 listener, driven by Debian's mllp_send
// as a hospital system would drive it; the database is read with isql-fb
// after the server stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "platform/Socket.h"
#include "support/Background.h"
#include "support/DicomValidator.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

// Written as the roleid of the DICOM node MOD. The report test also ties the right pacs_fullread
// to this role, so MOD gets that right through its role and not through its own row.
constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
// Role of the HL7 partners inserted here. The first test also expects it on the users row that
// exists for the unlisted sender OTHER after its messages were refused.
constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";

using servertest::Count;

// The tests keep one order: PlaceDatabase(), the partners inserted with Sql(), Start(), messages
// through Send(), Stop(), then a look at the rows or the stored files. The partners must be
// committed before their first message, because an unlisted sender is answered with code 204.
class HL7InstanceProcess : public servertest::TInstanceProcess {
 protected:
  // The callback reads the port members when it runs, not when it is created, so the configuration
  // gets the ports the members hold at that moment.
  void SetUp() override {
    ListenOn({&dicomPort_, &hl7Port_}, [this] {
      // The second argument sets AutoAddUsers. The first test sends from the unlisted application
      // OTHER and then counts one users row for it with status 2, while the rows inserted by hand
      // have status 1.
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                      std::to_string(dicomPort_) + "\"/></Dicom><HL7 Enabled=\"True\" Port=\"" +
                      std::to_string(hl7Port_) + "\"/>",
                  " AutoAddUsers=\"True\"");
    });
  }

  // One ADT message, segments separated by line feeds (mllp_send --loose
  // turns them into CR).
  std::string Message(const std::string& type, const std::string& control, const std::string& pid,
                      const std::string& pv1 = "PV1|1|I|||||||||||||||||V1", const std::string& msh11 = "P",
                      const std::string& msh12 = "2.3.1", const std::string& application = "HIS",
                      const std::vector<std::string>& extra = {}) {
    // `type` becomes MSH-9 and `control` MSH-10. The EVN segment says A01 whatever the type is, so
    // an ADT^A08 built here differs from an admission in MSH-9, not in EVN.
    std::string text = "MSH|^~\\&|" + application + "|WARD|VRZ|RAD|20260101120000||" + type + "|" + control +
                       "|" + msh11 + "|" + msh12 + "\nEVN|A01|20260101120000\n" + pid + "\n";
    if (!pv1.empty()) text += pv1 + "\n";
    // Extra segments follow PV1 in the order given; the merge passes its MRG segment this way.
    for (const std::string& segment : extra) text += segment + "\n";
    return text;
  }

  // mllp_send's output for the message.
  std::string Send(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  int dicomPort_ = 0;
  int hl7Port_ = 0;
};

// One database lives through two server runs. The first run admits patient 4711 and is checked on
// its own; the second starts from that row. The later steps build on each other: cancel, admit
// again, rename and merge all act on 4711, and the final queries see their sum, so a step cannot
// be moved or dropped alone.
TEST_F(HL7InstanceProcess, AdmissionsUpdatesMergesAndHeaderChecks) {
  // The partners go in before the first start.
  PlaceDatabase();
  const std::string salt = "0123456789ABCDEF";
  // User 1 is HIS, user 2 is LATIN and user 3 is the modality that stores the CT objects. The
  // usersettings row finds LATIN by the id ending in 2, so the two ids must stay equal.
  TRun parties = Sql(
      "insert into users (id, loginname, passwd, salt, ipaddress, dicomauthtype, usertype, "
      "hl7sendapplication, "
      "hl7sendfacility, roleid, status) values ('0000000000000000000000000000000000000001', '', '', '" +
      salt + "', '127.0.0.1', 5, 'HL7Application', 'HIS', 'WARD', '" + kHL7Role +
      "', 1);\n"
      "insert into users (id, loginname, passwd, salt, ipaddress, dicomauthtype, usertype, "
      "hl7sendapplication, "
      "hl7sendfacility, roleid, status) values ('0000000000000000000000000000000000000002', '', '', '" +
      salt + "', '127.0.0.1', 5, 'HL7Application', 'LATIN', 'WARD', '" + kHL7Role +
      "', 1);\n"
      "insert into usersettings (id, userid, module, name, setting) values "
      "('0000000000000000000000000000000000000010', '0000000000000000000000000000000000000002', 'extuser', "
      "'forcecharacterset', 'ISO-8859-1');\n"
      "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, dicomauthtype, usertype, roleid, "
      "status) values ('0000000000000000000000000000000000000003', 'mod', '', '" +
      salt + "', 'MOD', '127.0.0.1', 0, 'DICOMModality', '" + kModalityRole + "', 1);\ncommit;");
  ASSERT_EQ(parties.status, 0) << parties.output;

  Start();
  EXPECT_TRUE(WaitForLog("Activated hl7 server.")) << Log();
  // PID-3 holds the patient ID in its first component and the issuer in its fourth: 4711^^^HOSP is
  // ID 4711 from issuer HOSP, which the queries below look for in two separate columns.
  const std::string a01 = Message("ADT^A01", "MSG0001", "PID|1||4711^^^HOSP||Muster^Max||19700101|M");
  const std::string accepted = Send(a01);
  EXPECT_NE(accepted.find("|ACK^A01^ACK|"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("|P|2.3.1"), std::string::npos) << accepted;
  // MSA-2 repeats the control ID of MSH-10. The tests give their messages different control IDs,
  // so a matched answer belongs to the message just sent.
  EXPECT_NE(accepted.find("MSA|AA|MSG0001|"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("|0^Message accepted^HL70357"), std::string::npos) << accepted;
  EXPECT_EQ(accepted.find("ERR|"), std::string::npos) << accepted;
  Stop();

  // Each select puts a tag before its count so that the value can be found in isql's output. The
  // visit's date is compared with the database's current date, not with the 20260101 in the
  // message: the server is expected to date the admission itself.
  TRun admitted =
      Sql("select 'P=' || count(*) from patients where dcm100020 = '4711' and dcm100021 = 'HOSP';\n"
          "select 'M=' || count(*) from patientidmap m join patients p on p.id = m.serverpatid where "
          "m.dicomhl7patientid = '4711' and m.dicomhl7issuer = 'HOSP';\n"
          "select 'V=' || count(*) from visit v join patients p on p.id = v.serverpatid where v.dcm380010 = "
          "'V1' and "
          "cast(v.dcm380020 as date) = current_date;\n"
          "select 'A=' || count(*) from accesslist where module = 'hl7' and submodule = 'admitpatient' and "
          "accesstype = 1;");
  for (const char* expected : {"P=1", "M=1", "V=1", "A=1"})
    EXPECT_NE(admitted.output.find(expected), std::string::npos) << expected << "\n" << admitted.output;

  // The same text goes out a second time, now against a database that already holds the patient,
  // so the answer changes from AA to AE with code 205.
  Start();
  const std::string duplicate = Send(a01);
  EXPECT_NE(duplicate.find("MSA|AE|MSG0001|"), std::string::npos) << duplicate;
  EXPECT_NE(
      duplicate.find("205^Duplicate key identifier^HL70357^^^^^^Patient with ID: \"4711\" and issuer of ID: "
                     "\"HOSP\" already exists."),
      std::string::npos)
      << duplicate;

  // Header checks and unsupported types and events.
  const std::string pid = "PID|1||4711^^^HOSP||Muster^Max||19700101|M";
  // H1 to H3 each change one header value from the accepted message: the processing ID, the
  // version, then the sending application. The empty PV1 argument leaves that segment out.
  EXPECT_NE(Send(Message("ADT^A01", "H1", pid, "", "D")).find("The processing id \"D\" is not supported."),
            std::string::npos);
  EXPECT_NE(Send(Message("ADT^A01", "H2", pid, "", "P", "2.2")).find("203^Unsupported version id"),
            std::string::npos);
  EXPECT_NE(Send(Message("ADT^A01", "H3", pid, "", "P", "2.3.1", "OTHER")).find("204^Unknown key identifier"),
            std::string::npos);
  // A second message from the same unlisted sender. Its answer is not looked at; it is there for
  // the PENDING count at the end, which expects one row for OTHER and not one per message.
  Send(Message("ADT^A01", "H4", pid, "", "P", "2.3.1", "OTHER"));
  EXPECT_NE(Send(Message("QRY^A19", "H5", pid)).find("Message code QRY is not supperted."),
            std::string::npos);
  // Here the message code ADT is known and the event is not, so the refusal differs from that of
  // QRY^A19, which fails on the message code.
  EXPECT_NE(Send(Message("ADT^A09", "H6", pid)).find("201^Unsupported event code"), std::string::npos);

  // Cancelled: the patient goes with its visit and identifiers, and may be
  // admitted again.
  EXPECT_NE(Send(Message("ADT^A11", "C1", pid)).find("MSA|AA|C1|"), std::string::npos);
  // Had the cancellation left the patient behind, this admission would be answered with AE and
  // code 205, like the duplicate above.
  EXPECT_NE(Send(Message("ADT^A01", "C2", pid)).find("MSA|AA|C2|"), std::string::npos);

  // Updated: the name changes, the rest stays.
  EXPECT_NE(Send(Message("ADT^A08", "U1", "PID|1||4711^^^HOSP||Neu^Moritz")).find("MSA|AA|U1|"),
            std::string::npos);
  // Patient 9999 was never admitted: an update of an unknown patient is refused instead of being
  // taken as an admission.
  EXPECT_NE(
      Send(Message("ADT^A08", "U2", "PID|1||9999^^^HOSP||Neu^Moritz")).find("204^Unknown key identifier"),
      std::string::npos);

  // Latin-1 from a partner whose character set is forced.
  EXPECT_NE(Send(Message("ADT^A01", "L1", "PID|1||4712^^^HOSP||M\xFCller^Hans||19700101|M", "PV1|1|I", "P",
                         "2.3.1", "LATIN"))
                .find("MSA|AA|L1|"),
            std::string::npos);

  // A C-STORE creates patient E2E with two studies; the merge moves them.
  const std::string series = "1.2.826.0.1.3680043.2.1125.57.2";
  // The two objects differ in series and in study, which is why the merge has two studies to move.
  TRun stored = servertest::StoreSCU(
      dicomPort_, "-aet MOD -aec ARCHIVE",
      {servertest::WriteCTObject(dir_.Path() + "in/", "1", series, "1.2.826.0.1.3680043.2.1125.57.1"),
       servertest::WriteCTObject(dir_.Path() + "in/", "2", series + ".9",
                                 "1.2.826.0.1.3680043.2.1125.57.9")});
  EXPECT_EQ(stored.status, 0) << stored.output;
  // In an ADT^A40 the PID segment names the patient that stays, 4711, and MRG the one that is
  // given up, E2E.
  const std::string merged = Send(Message("ADT^A40", "M1", "PID|1||4711^^^HOSP||Neu^Moritz", "PV1|1|I", "P",
                                          "2.3.1", "HIS", {"MRG|E2E"}));
  EXPECT_NE(merged.find("MSA|AA|M1|"), std::string::npos) << merged;

  // Two identical admissions at the same moment on two connections.
  const std::string race = Message("ADT^A01", "R1", "PID|1||5000^^^HOSP||Race^Rita||19800101|F");
  // Sized before the threads start: each thread writes its own element, so the vector never grows
  // under them and needs no lock.
  std::vector<std::string> answers(2);
  // Both senders read one file that is complete before either thread starts. They call mllp_send
  // directly, and its timeout keeps a connection that gets no answer from blocking the joins.
  const std::string raceFile = dir_.Path() + "race.hl7";
  WriteFile(raceFile, race);
  std::vector<std::thread> senders;
  for (int i = 0; i < 2; ++i) {
    senders.emplace_back([&, i] {
      answers[i] = Shell("timeout 60 mllp_send -p " + std::to_string(hl7Port_) + " --loose -f " + raceFile +
                         " 127.0.0.1")
                       .output;
    });
  }
  for (std::thread& t : senders) t.join();
  // Either connection may win, so the answers are counted together: exactly one admission is
  // accepted and the other is refused as a duplicate.
  EXPECT_EQ(Count(answers[0] + answers[1], "MSA|AA|R1|"), 1u) << answers[0] << answers[1];
  EXPECT_EQ(Count(answers[0] + answers[1], "MSA|AE|R1|"), 1u);
  EXPECT_NE((answers[0] + answers[1]).find("205^Duplicate key identifier"), std::string::npos);
  Stop();

  TRun rows =
      Sql("select 'PENDING=' || count(*) from users where hl7sendapplication = 'OTHER' and status = 2 and "
          "usertype = "
          "'HL7Application' and roleid = '" +
          std::string(kHL7Role) +
          "';\n"
          "select 'NAME=' || dcm100010 || '|' || dcm100040 from patients where dcm100020 = '4711';\n"
          "select 'LATIN=' || dcm100010 from patients where dcm100020 = '4712';\n"
          "select 'STUDIES=' || count(*) from study s join patients p on p.id = s.serverpatid where "
          "p.dcm100020 = "
          "'4711';\n"
          "select 'E2E=' || count(*) from patients where dcm100020 = 'E2E';\n"
          "select 'E2EMAP=' || count(*) from patientidmap m join patients p on p.id = m.serverpatid where "
          "m.dicomhl7patientid = 'E2E' and p.dcm100020 = '4711';\n"
          "select 'RACE=' || count(*) from patients where dcm100020 = '5000';");
  // The rename sent no sex, and the M of the admission is still there. The Latin-1 byte FC was
  // stored as the UTF-8 bytes C3 BC. E2E is gone as a patient, but its identifier now maps to
  // 4711.
  for (const std::string expected : {"PENDING=1", "NAME=Neu^Moritz|M", "LATIN=M\xC3\xBCller^Hans",
                                     "STUDIES=2", "E2E=0", "E2EMAP=1", "RACE=1"})
    EXPECT_NE(rows.output.find(expected), std::string::npos) << expected << "\n" << rows.output;
}

// Reports sent as ORU^R01 in UTF-8 and in ISO 8859-1, for new patients
// and into a stored study: queries answer the names as sent, the stored
// objects pass an independent validator, and the files of the stored study
// agree with each other.
TEST_F(HL7InstanceProcess, ReportsInEachCharacterSetAreValidObjectsOfTheirPatientAndStudy) {
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  // One call covers the four tools, because which fails when one of the names is not found.
  if (Shell("which findscu dcmdump storescu mllp_send").status != 0) VR_TOOL_MISSING("DCMTK or mllp_send");
  PlaceDatabase();
  const std::string salt = "0123456789ABCDEF";
  // The last insert takes the right's id from the rights table by name. As an insert from a select
  // it adds no row, and reports no error, if the name is absent; the queries below would then lack
  // that right.
  TRun parties = Sql(
      "insert into users (id, loginname, passwd, salt, ipaddress, dicomauthtype, usertype, "
      "hl7sendapplication, "
      "hl7sendfacility, roleid, status) values ('0000000000000000000000000000000000000001', '', '', '" +
      salt + "', '127.0.0.1', 5, 'HL7Application', 'HIS', 'WARD', '" + kHL7Role +
      "', 1);\n"
      "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, dicomauthtype, usertype, roleid, "
      "status) values ('0000000000000000000000000000000000000003', 'mod', '', '" +
      salt + "', 'MOD', '127.0.0.1', 0, 'DICOMModality', '" + kModalityRole +
      "', 1);\n"
      // The modality also queries.
      "insert into relrolesrights (id, roleid, rightid) select '0000000000000000000000000000000000000004', "
      "'" +
      kModalityRole + "', id from rights where name = 'pacs_fullread';\ncommit;");
  ASSERT_EQ(parties.status, 0) << parties.output;

  // The stored study: a CT of Müller^Hans dated 20240115 10:15.
  const std::string root = "1.2.826.0.1.3680043.2.1125.59.";
  // Kept apart from the storage folder, so that the walk over storage at the end counts what the
  // server wrote and not this input.
  const std::string objects = dir_.Path() + "objects/";
  fs::create_directories(objects);
  std::string output;
  ASSERT_TRUE(testsupport::WriteValidObjects(
      objects,
      R"([{"file": "ct.dcm", "kind": "ct", "name": "Müller^Hans", "id": "PAT-0001", "issuer": "HOSP",
           "study": ")" +
          root + R"(1", "series": ")" + root + R"(1.1", "sop": ")" + root + R"(1.1.1"}])",
      output))
      << output;
  Start();
  ASSERT_TRUE(WaitForLog("Activated hl7 server.")) << Log();
  // The CT must be stored before the reports, since the last two cases refer to its study as one
  // that exists.
  const TRun stored = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {objects + "ct.dcm"});
  ASSERT_EQ(stored.status, 0) << stored.output;

  struct TCase {
    const char* name;
    std::string charset;
    std::string pid;  // as the message's bytes
    std::string study;
    std::string patientName;  // UTF-8
  };
  // Each character set is used once for a new patient and once for the stored study. The ISO
  // 8859-1 messages hold single bytes such as DF and F6, while the expected name is UTF-8 in all
  // four cases.
  const std::vector<TCase> cases = {
      {"UTF-8, new patient", "UNICODE UTF-8", "PID|1||PAT-0002^^^HOSP||Größe^Ändi||19800202|F", root + "2",
       "Größe^Ändi"},
      {"ISO 8859-1, new patient", "8859/1", "PID|1||PAT-0003^^^HOSP||Wei\xDF^J\xF6rg||19900303|M", root + "3",
       "Weiß^Jörg"},
      {"UTF-8, stored study", "UNICODE UTF-8", "PID|1||PAT-0001^^^HOSP||Müller^Hans||19700501|F", root + "1",
       "Müller^Hans"},
      {"ISO 8859-1, stored study", "8859/1", "PID|1||PAT-0001^^^HOSP||M\xFCller^Hans||19700501|F", root + "1",
       "Müller^Hans"},
  };
  // Goes unchanged into the last component of OBX-5. Base64 uses none of the HL7 delimiters, so
  // the text needs no escaping.
  const std::string pdf =
      "JVBERi0xLjQKJeLjz9MKMSAwIG9iago8PCAvVHlwZSAvQ2F0YWxvZyA+PgplbmRvYmoKdHJhaWxlcgo8PCAv"
      "Um9vdCAxIDAgUiA+PgolJUVPRgo=";
  int control = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ORU" + std::to_string(++control);
    // Six separators after the version 2.3.1, which is MSH-12, put the character set into MSH-18.
    // The first OBX names the study the report belongs to, the second carries the document.
    const std::string message = "MSH|^~\\&|HIS|WARD|VRZ|RAD|20260101120000||ORU^R01|" + id +
                                "|P|2.3.1||||||" + c.charset + "\n" + c.pid +
                                "\nOBX|1|HD|^Study Instance UID||" + c.study +
                                "\nOBX|2|ED|REPORT^Report||PDF^AP^OCTET-STREAM^BASE64^" + pdf + "\n";
    const std::string answer = Send(message);
    EXPECT_NE(answer.find("MSA|AA|" + id + "|"), std::string::npos) << answer;
    // The study's patient as a query answers it, read in UTF-8.
    const std::string found = dir_.Path() + "find-" + id + "/";
    // A folder for each message: findscu writes its answers there as files, and the loop below
    // must read those of this query alone.
    fs::create_directories(found);
    const TRun find =
        Shell("timeout 60 findscu -v -S -X -od " + found +
              " -aet MOD -aec ARCHIVE -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + c.study +
              " -k PatientName 127.0.0.1 " + std::to_string(dicomPort_));
    ASSERT_EQ(find.status, 0) << find.output;
    std::string names;
    // dcmdump converts the name to UTF-8 and prints it in brackets, so the check with both
    // brackets compares the whole value.
    for (const auto& entry : fs::directory_iterator(found))
      names += Shell("dcmdump +U8 +P 0010,0010 '" + entry.path().string() + "'").output;
    EXPECT_NE(names.find("[" + c.patientName + "]"), std::string::npos) << names << find.output;
  }
  Stop();

  // Every stored file passes; the stored study's files agree, in one folder.
  std::map<std::string, std::vector<std::string>> studies;
  // Files are grouped by the folder two levels up, that is, by study folder when each series has a
  // folder of its own.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.Path() + "storage/")) {
    if (entry.is_regular_file() && entry.path().extension() == ".dcm")
      studies[entry.path().parent_path().parent_path().string()].push_back(entry.path().string());
  }
  std::size_t files = 0;
  for (const auto& [folder, paths] : studies) {
    SCOPED_TRACE(folder);
    files += paths.size();
    for (const std::string& file : paths)
      EXPECT_EQ(testsupport::Lines(testsupport::IODErrors(file)), "") << file;
    // Takes all files of one study together, because this check is about values that must agree
    // between files, here the CT and the two reports beside it.
    EXPECT_EQ(testsupport::Lines(testsupport::EntityDisagreements(paths)), "");
  }
  // One CT and four reports in three studies: the CT's study holds three files and the two new
  // ones hold one each. A report filed in a separate folder would raise the second count to 4.
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(studies.size(), 3u) << "the reports into the stored study lie beside its CT";
}

}  // namespace
