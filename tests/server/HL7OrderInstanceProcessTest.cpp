// The server executable taking orders and reports over HL7 from Debian's
// mllp_send: orders become RIS rows that DCMTK's findscu reads from the
// modality worklist, or worklist input rows when a worklist rule is active;
// reports become Encapsulated PDF objects that dcmdump and dcm2pdf read.
// The database is read with isql-fb after the server stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kHL7Role = "2E4AD6744632176C502A73CCA1CC13C64A18CACA";
constexpr const char* kPartnerID = "0000000000000000000000000000000000000001";

// A small PDF of even length, so that the stored value needs no padding.
std::string SmallPDF() {
  std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  if (pdf.size() % 2 != 0) pdf += "\n";
  return pdf;
}

class HL7OrderInstanceProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_ + "languages/de");
    std::filesystem::create_directories(data_ + "languages/en");
    WriteFile(data_ + "languages/de/de.po", "msgid \"Report\"\nmsgstr \"Befund\"\n\n");
    WriteFile(data_ + "languages/en/en.po", "");
    WriteFile(data_ + "languages/list",
              "<languages><de><en>German</en></de><en><en>English</en></en></languages>");
    ListenOn({&dicomPort_, &hl7Port_}, [this] {
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(dicomPort_) + "\"/></Dicom><HL7 " + hl7Attributes_ +
                  "Enabled=\"True\" Port=\"" + std::to_string(hl7Port_) + "\"/>");
    });
  }

  // Every `expected` text is in the output of the select statements.
  void ExpectRows(const std::string& statements, const std::vector<std::string>& expected) {
    const TRun rows = Sql(statements);
    for (const std::string& text : expected)
      EXPECT_NE(rows.output.find(text), std::string::npos) << text << "\n" << rows.output;
  }

  // The database of a first start, with the parties (partner HIS, partner
  // LAB speaking German, modality MOD) and `more`.
  void Prepare(const std::string& more = {}) {
    PlaceDatabase();
    const std::string salt = "0123456789ABCDEF";
    auto partner = [&](const std::string& id, const std::string& application) {
      return "insert into users (id, loginname, passwd, salt, ipaddress, dicomauthtype, usertype, "
             "hl7sendapplication, hl7sendfacility, roleid, status) values ('" +
             id + "', '', '', '" + salt + "', '127.0.0.1', 5, 'HL7Application', '" + application +
             "', 'WARD', '" + kHL7Role + "', 1);\n";
    };
    const TRun parties = Sql(
        partner(kPartnerID, "HIS") + partner("0000000000000000000000000000000000000002", "LAB") +
        "insert into usersettings (id, userid, module, name, setting) values "
        "('0000000000000000000000000000000000000010', '0000000000000000000000000000000000000002', 'global', "
        "'language', 'de');\n"
        "insert into users (id, loginname, passwd, salt, aetitle, ipaddress, dicomauthtype, usertype, "
        "roleid, "
        "status) values ('0000000000000000000000000000000000000003', 'mod', '', '" +
        salt + "', 'MOD', '127.0.0.1', 0, 'DICOMModality', '" + kModalityRole + "', 1);\n" + more +
        "commit;");
    ASSERT_EQ(parties.status, 0) << parties.output;
  }

  // mllp_send's output for the message, whose segments are separated by
  // line feeds (--loose turns them into CR).
  std::string Send(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  static std::string Header(const std::string& type, const std::string& control,
                            const std::string& application = "HIS") {
    return "MSH|^~\\&|" + application + "|WARD|VRZ|RAD|20260101120000||" + type + "|" + control +
           "|P|2.3.1\n";
  }
  static std::string Order(const std::string& code, const std::string& control,
                           const std::string& placer = "PO1",
                           const std::string& pid = "PID|1||4711^^^HOSP||Muster^Max||19700101|M") {
    return Header("ORM^O01", control) + pid + "\nPV1|1|I\nORC|" + code + "|" + placer +
           "|||||^^^20260102080000||20260101120000|||1234^Doc^Tom|||||WARD^Radiology\nOBR|1|" + placer +
           "||CT1^CT Head^L^CTH^CT of the head||||||||||||1234^Doc^Tom\n";
  }

  int dicomPort_ = 0;
  std::string hl7Attributes_;  ///< further attributes of the HL7 element
  int hl7Port_ = 0;
};

TEST_F(HL7OrderInstanceProcess, OrdersInDirectMode) {
  Prepare();
  Start();
  ASSERT_NE(
      Send(Header("ADT^A01", "A1") + "EVN|A01|20260101120000\nPID|1||4711^^^HOSP||Muster^Max||19700101|M\n"
                                     "PV1|1|I\n")
          .find("MSA|AA|A1|"),
      std::string::npos);
  const std::string accepted = Send(Order("NW", "O1"));
  EXPECT_NE(accepted.find("MSA|AA|O1|"), std::string::npos) << accepted;
  Stop();
  EXPECT_EQ(servertest::Count(Log(), "Activated worklist broker."), 0u);
  ExpectRows(
      "select 'ISR=' || count(*) from imagservrequ o join patients p on p.id = o.serverpatid where "
      "o.dcm402016 = "
      "'PO1' and p.dcm100020 = '4711';\n"
      "select 'RP=' || count(*) from requesproced r join imagservrequ o on o.dcm080050 = r.dcm080050 where "
      "o.dcm402016 = 'PO1';\n"
      "select 'SPS=' || count(*) from scheprocstep s join requesproced r on r.dcm401001 = s.dcm401001 join "
      "imagservrequ o on o.dcm080050 = r.dcm080050 where o.dcm402016 = 'PO1';\n"
      "select 'ACC=' || count(*) from accesslist where module = 'hl7' and submodule = 'newfillerorderisr';",
      {"ISR=1", "RP=1", "SPS=1", "ACC=1"});
  const std::string accession = [&] {
    const TRun run = Sql("select 'AN=' || dcm080050 || '=' from imagservrequ where dcm402016 = 'PO1';");
    const std::size_t at = run.output.find("AN=");
    return at == std::string::npos ? std::string()
                                   : run.output.substr(at + 3, run.output.find('=', at + 3) - at - 3);
  }();
  ASSERT_EQ(accession.size(), 16u);

  Start();
  // A query with the issuer finds the order, and so does one without an
  // issuer (a modality that scans the patient's ID alone); another issuer
  // finds nothing.
  for (const std::string& issuer :
       {std::string(" -k 0010,0021=HOSP"), std::string(), std::string(" -k 0010,0021=ELSE")}) {
    SCOPED_TRACE(issuer);
    const TRun worklist =
        Shell("timeout 60 findscu -v -W -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
              " -k 0010,0020=4711" + issuer + " -k 0008,0050 -k \"(0040,0100)[0].(0040,0009)\"");
    const bool found = issuer.find("ELSE") == std::string::npos;
    EXPECT_EQ(worklist.output.find("(0008,0050) SH [" + accession + "]") != std::string::npos, found)
        << worklist.output;
    EXPECT_EQ(worklist.output.find("(0040,0009) SH [") != std::string::npos, found) << worklist.output;
  }

  const std::string duplicate = Send(Order("NW", "O2"));
  EXPECT_NE(duplicate.find("MSA|AE|O2|"), std::string::npos) << duplicate;
  EXPECT_NE(
      duplicate.find("205^Duplicate key identifier^HL70357^^^^^^Order with Placer Order Number \"PO1\", "
                     "Patient ID \"4711\" and Issuer of Patietn ID \"HOSP\" already exists."),
      std::string::npos)
      << duplicate;
  EXPECT_NE(Send(Order("XO", "O3"))
                .find("103^Table value not found^HL70357^^^^^^Unable to process Order Control "
                      "Code \"XO\"."),
            std::string::npos);
  EXPECT_NE(Send(Order("nw", "O4", "PO2")).find("MSA|AA|O4|"), std::string::npos);
  EXPECT_NE(Send(Order("CA", "O5", "PO2", "PID|1||^^^HOSP||Muster^Max")).find("No patient ID found."),
            std::string::npos);
  EXPECT_NE(Send(Order("CA", "O6", "PO1") + "ORC|NW|PO3\n").find("Only one order per message is supported."),
            std::string::npos);
  EXPECT_NE(Send(Order("CA", "O7")).find("MSA|AA|O7|"), std::string::npos);
  Stop();
  ExpectRows(
      "select 'ISR1=' || count(*) from imagservrequ where dcm402016 = 'PO1';\n"
      "select 'ISR2=' || count(*) from imagservrequ where dcm402016 = 'PO2';\n"
      "select 'RP=' || count(*) from requesproced;\n"
      "select 'SPS=' || count(*) from scheprocstep;\n"
      "select 'CANCEL=' || count(*) from accesslist where submodule = 'cancelplacerorderisr';",
      {"ISR1=0", "ISR2=1", "RP=1", "SPS=1", "CANCEL=1"});
}

TEST_F(HL7OrderInstanceProcess, OrdersInBrokerMode) {
  Prepare(
      "insert into worklistrule (id, name, mappingtype, status) values "
      "('0000000000000000000000000000000000000020', 'CT', 'd', 't');\n");
  Start();
  EXPECT_NE(Send(Order("NW", "B1")).find("MSA|AA|B1|"), std::string::npos);
  EXPECT_NE(Send(Order("CA", "B2")).find("MSA|AA|B2|"), std::string::npos);
  EXPECT_NE(Send(Order("XO", "B3")).find("MSA|AA|B3|"), std::string::npos);
  Stop();
  ExpectRows(
      "select 'ROWS=' || count(*) from worklistinputdata where datatype = 'dicom' and status = 'n' and "
      "creatorid = '" +
          std::string(kPartnerID) +
          "' and dicomhl7id = 'PO1' and hl7dataset is null;\n"
          "select 'TYPES=' || list(messagetype, ',') from (select messagetype from worklistinputdata order "
          "by "
          "messagetype);\n"
          "select 'RIS=' || ((select count(*) from imagservrequ) + (select count(*) from requesproced) + "
          "(select count(*) from scheprocstep)) from rdb$database;",
      {"ROWS=3", "TYPES=add,addorupdate,delete", "RIS=0"});

  // The message text is kept when asked for.
  hl7Attributes_ = "SaveIncomingMessage=\"True\" ";
  Start();
  EXPECT_NE(Send(Order("NW", "B4", "PO4")).find("MSA|AA|B4|"), std::string::npos);
  Stop();
  ExpectRows(
      "select 'KEPT=' || count(*) from worklistinputdata where dicomhl7id = 'PO4' and hl7dataset is not "
      "null;",
      {"KEPT=1"});
}

TEST_F(HL7OrderInstanceProcess, ReportsBecomeEncapsulatedPDFObjects) {
  Prepare();
  const std::string pdfFile = dir_.Path() + "report.pdf";
  WriteFile(pdfFile, SmallPDF());
  const std::string base64 = Shell("base64 -w0 " + pdfFile).output;
  auto report = [&](const std::string& control, const std::string& study, const std::string& valueType = "ED",
                    const std::string& application = "HIS", const std::string& type = "ORU^R01") {
    return Header(type, control, application) + "PID|1||4711^^^HOSP||Muster^Max||19700101|M\n" +
           (study.empty() ? std::string() : "OBX|1|HD|^Study Instance UID||" + study + "\n") + "OBX|2|" +
           valueType + "|REPORT^Report||PDF^AP^OCTET-STREAM^BASE64^" + base64 + "\n";
  };
  Start();
  const std::string accepted = Send(report("R1", "1.2.826.0.1.3680043.2.1125.70.1"));
  EXPECT_NE(accepted.find("MSA|AA|R1|"), std::string::npos) << accepted;
  EXPECT_NE(Send(report("R2", "1.2.826.0.1.3680043.2.1125.70.1", "ed"))
                .find("101^Required field missing^HL70357^^^^^^Unable to find PDF Data."),
            std::string::npos);
  EXPECT_NE(Send(report("R3", "1.2.826.0.1.3680043.2.1125.70.3", "ED", "HIS", "ORU^R03")).find("MSA|AA|R3|"),
            std::string::npos);
  EXPECT_NE(
      Send(report("R4", "")).find("207^Application internal error^HL70357^^^^^^Failed to store DICOM data."),
      std::string::npos);
  EXPECT_NE(Send(report("R5", "1.2.826.0.1.3680043.2.1125.70.5") +
                 "OBX|3|ED|REPORT^Report||PDF^AP^OCTET-STREAM^BASE64^" + base64 + "\n")
                .find("More than one PDF document per message is not supported."),
            std::string::npos);
  EXPECT_NE(Send(report("R6", "1.2.826.0.1.3680043.2.1125.70.6", "ED", "LAB")).find("MSA|AA|R6|"),
            std::string::npos);
  Stop();
  EXPECT_NE(Log().find("No success while storing data. Status message: "), std::string::npos) << Log();

  ExpectRows(
      "select 'STORE=' || count(*) from accesslist where module = 'hl7' and submodule = 'store';\n"
      "select 'STUDIES=' || list(dcm20000d, ',') from (select dcm20000d from study order by dcm20000d);\n"
      "select 'DESC=' || list(dcm08103e, ',') from (select dcm08103e from dicomseries order by dcm08103e);",
      {"STORE=2", "STUDIES=1.2.826.0.1.3680043.2.1125.70.1,1.2.826.0.1.3680043.2.1125.70.6",
       "DESC=Befund,Report"});

  // The first report's file: the one whose dump names its study.
  std::vector<std::string> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() + "storage")) {
    const std::string path = e.path().string();
    if (e.path().extension() == ".dcm" && path.find("/DELETE/") == std::string::npos &&
        Shell("dcmdump " + path).output.find("[1.2.826.0.1.3680043.2.1125.70.1]") != std::string::npos)
      stored.push_back(path);
  }
  const TRun dump = Shell("dcmdump " + stored[0]);
  for (const std::string expected :
       {"(0002,0002) UI =EncapsulatedPDFStorage", "(0008,0016) UI =EncapsulatedPDFStorage",
        "(0008,0060) CS [DOC]", "(0042,0012) LO [application/pdf]", "(0008,103e) LO [Report]"})
    EXPECT_NE(dump.output.find(expected), std::string::npos) << expected << "\n" << dump.output;
  const TRun extracted = Shell("dcm2pdf " + stored[0] + " " + dir_.Path() + "out.pdf && cmp " + dir_.Path() +
                               "out.pdf " + pdfFile);
  EXPECT_EQ(extracted.status, 0) << extracted.output;
}

}  // namespace
