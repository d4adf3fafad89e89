// The server executable taking orders and reports over HL7 from Debian's
// mllp_send: orders become RIS rows that DCMTK's findscu reads from the
// modality worklist, or worklist input rows when a worklist rule is active;
// reports become Encapsulated PDF objects that dcmdump and dcm2pdf read.
// The database is read with isql-fb after the server stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hl7/MLLPServer.h"
#include "platform/ChildProcess.h"
#include "support/Background.h"
#include "support/RequireTool.h"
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
// Row id of the partner HIS. The broker test looks for it again as the creatorid of the worklist
// input rows, which ties those rows to the sender.
constexpr const char* kPartnerID = "0000000000000000000000000000000000000001";

// A small PDF of even length, so that the stored value needs no padding.
std::string SmallPDF() {
  std::string pdf =
      "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
      "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
      "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >> endobj\n"
      "trailer << /Root 1 0 R >>\n%%EOF\n";
  // The newline goes after the end marker. The report test compares the extracted document with
  // this text byte for byte, so the content must be final before it is encoded.
  if (pdf.size() % 2 != 0) pdf += "\n";
  return pdf;
}

// An HL7 partner in this process: keeps every message it hears and
// accepts it.
class TRecordingListener {
 public:
  // Address, port and handler are set before Start(), so no connection can arrive without a
  // handler. Port 0 lets the system choose a free one, which Port() reports afterwards.
  TRecordingListener() {
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort("0");
    server_.SetOnMessage([this](TMLLPThrd& thread, std::string_view message) {
      {
        // The lock covers the append alone and is released before the answer is set. The test
        // thread may be copying the list in Messages() at the same moment.
        std::scoped_lock lock(mutex_);
        // The string_view does not own its text, so the message is stored as a string of its own.
        messages_.emplace_back(message);
      }
      // The same acknowledgement answers whatever arrives: it names control ID A1 and does not
      // repeat the ID of the received message.
      thread.SetResponse("MSH|^~\\&|RECV|HOSP|||20260101120000||ACK|A1|P|2.3.1\rMSA|AA|A1\r");
      return true;
    });
    // A constructor cannot use ASSERT, so the result is kept for Started(), which the test checks
    // before it relies on the port.
    started_ = server_.Start();
  }
  // Stopping here matters because members are destroyed in reverse order: the message list and the
  // mutex go before server_, and the handler uses both.
  ~TRecordingListener() { server_.Stop(); }
  bool Started() const { return started_; }
  int Port() const { return server_.GetListenPort(); }
  // Returns a copy made under the lock, so the caller can search it while further messages arrive.
  // Two calls give two separate vectors, whose iterators must not be mixed.
  std::vector<std::string> Messages() const {
    std::scoped_lock lock(mutex_);
    return messages_;
  }

 private:
  TMLLPServer server_;
  bool started_ = false;
  mutable std::mutex mutex_;  // guards messages_
  std::vector<std::string> messages_;
};

// Field `n` of the first segment `id` of an ER7 text ("<none>" without it).
std::string ER7Field(const std::string& text, const std::string& id, int n) {
  // Walks the segments, which end with a carriage return. The last one may lack it: find() then
  // gives npos and the minimum falls back to the end of the text, after which `from` passes the
  // size and the loop ends.
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t end = std::min(text.find('\r', from), text.size());
    const std::string segment = text.substr(from, end - from);
    from = end + 1;
    // The separator belongs to the comparison, so an id matches as a whole segment name and not as
    // the beginning of a longer one.
    if (segment.rfind(id + "|", 0) != 0) continue;
    std::size_t at = 0;
    // Steps from separator to separator. In PID|1||4711 with n = 3 the positions are 3, 5 and 6,
    // and the field starts at 7. In an MSH segment the count is one lower than the HL7 number,
    // because MSH-1 is the separator itself.
    for (int i = 0; i < n && at != std::string::npos; ++i) at = segment.find('|', at + (i > 0 ? 1 : 0));
    if (at == std::string::npos) return "<none>";
    // For the last field the second find() gives npos. The length is then far too large, and
    // substr() cuts it to the rest of the segment.
    return segment.substr(at + 1, segment.find('|', at + 1) - at - 1);
  }
  return "<none>";
}

// Adds to the base class what orders and reports need: language files, a changeable HL7 element,
// and builders for message text and partner rows. Prepare() comes before Start(), because the
// server is meant to find the parties and a worklist rule when it comes up.
class HL7OrderInstanceProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_ + "languages/de");
    std::filesystem::create_directories(data_ + "languages/en");
    // The single translation in this catalog. A report from the partner LAB, whose language is set
    // to de, is expected to get the series description Befund where one from HIS gets Report.
    WriteFile(data_ + "languages/de/de.po", "msgid \"Report\"\nmsgstr \"Befund\"\n\n");
    WriteFile(data_ + "languages/en/en.po", "");
    WriteFile(data_ + "languages/list",
              "<languages><de><en>German</en></de><en><en>English</en></en></languages>");
    // The callback reads hl7Attributes_ when it runs. The broker test changes that member between
    // Stop() and Start() and counts on the next start having it in the configuration.
    ListenOn({&dicomPort_, &hl7Port_}, [this] {
      // Enabled follows the extra attributes directly, so a value put into hl7Attributes_ has to
      // end with a space.
      WriteConfig("<Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                  std::to_string(dicomPort_) + "\"/></Dicom><HL7 " + hl7Attributes_ +
                  "Enabled=\"True\" Port=\"" + std::to_string(hl7Port_) + "\"/>");
    });
  }

  // Every `expected` text is in the output of the select statements.
  void ExpectRows(const std::string& statements, const std::vector<std::string>& expected) {
    // The statements run in one isql call whose status is not checked; a statement that fails
    // shows up as a missing text, and the message then prints the whole output.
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
    // `more` is placed after the parties and before the commit. Its statements must end with
    // semicolons, may refer to the rows inserted above them, and need no commit of their own.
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
    // A failed ASSERT leaves Prepare() alone. The calling test is marked as failed but goes on.
    ASSERT_EQ(parties.status, 0) << parties.output;
  }

  // mllp_send's output for the message, whose segments are separated by
  // line feeds (--loose turns them into CR).
  std::string Send(const std::string& text) { return servertest::SendHL7(dir_.Path(), hl7Port_, text); }

  // The line stops at MSH-12, the version, and ends with a line feed. The callers add their
  // segments straight after it, and the character set test extends the line itself.
  static std::string Header(const std::string& type, const std::string& control,
                            const std::string& application = "HIS") {
    return "MSH|^~\\&|" + application + "|WARD|VRZ|RAD|20260101120000||" + type + "|" + control +
           "|P|2.3.1\n";
  }
  static std::string Order(const std::string& code, const std::string& control,
                           const std::string& placer = "PO1",
                           const std::string& pid = "PID|1||4711^^^HOSP||Muster^Max||19700101|M") {
    // The order number stands in both ORC-2 and OBR-2. The scheduled time is the fourth component
    // of ORC-7. The text ends with a line feed, so a test can append another segment, as O6 does
    // with a second ORC.
    return Header("ORM^O01", control) + pid + "\nPV1|1|I\nORC|" + code + "|" + placer +
           "|||||^^^20260102080000||20260101120000|||1234^Doc^Tom|||||WARD^Radiology\nOBR|1|" + placer +
           "||CT1^CT Head^L^CTH^CT of the head||||||||||||1234^Doc^Tom\n";
  }

  // The rows of HL7 partner RECV<n> listening on `port` for the
  // study-available messages, in the character set `charset` when given.
  static std::string StudyAvailableReceiver(const std::string& n, int port, const std::string& charset) {
    // `n` completes the row ids; with 01 the users id ends in 0101, clear of the ids ending in
    // 0001 to 0003 that Prepare() inserts. The usernotify row is what asks for the message.
    const std::string id = "00000000000000000000000000000000000001" + n;
    std::string sql =
        "insert into users (id, loginname, passwd, salt, ipaddress, ipport, dicomauthtype, usertype, "
        "hl7sendapplication, hl7sendfacility, roleid, status) values ('" +
        id + "', '', '', '0123456789ABCDEF', '127.0.0.1', '" + std::to_string(port) +
        "', 5, 'HL7Application', 'RECV" + n + "', 'HOSP', '" + kHL7Role +
        "', 1);\n"
        "insert into usernotify (id, userid, iheid) values ('00000000000000000000000000000000000002" +
        n + "', '" + id + "', 'PrivateHL7-1');\n";
    // An empty charset adds no settings row, which is how a partner without a character set of its
    // own is made.
    if (!charset.empty())
      sql +=
          "insert into usersettings (id, userid, module, name, setting) values "
          "('00000000000000000000000000000000000003" +
          n + "', '" + id + "', 'extuser', 'forcecharacterset', '" + charset + "');\n";
    return sql;
  }

  int dicomPort_ = 0;
  std::string hl7Attributes_;  ///< further attributes of the HL7 element
  int hl7Port_ = 0;
};

// Without a worklistrule row the orders go straight into the RIS tables. The first run creates one
// order and checks its rows; the second queries it as a worklist, then tries refused and accepted
// variants, whose effects are counted at the end.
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
  // The absence of this line shows that the run was in direct mode, so the rows below were written
  // without the broker.
  EXPECT_EQ(servertest::Count(Log(), "Activated worklist broker."), 0u);
  // The joins follow the order downwards: the accession number links the service request to the
  // requested procedure, and dcm401001 links that to the scheduled step. A count of 1 therefore
  // also proves that the links fit.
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
  // The value is enclosed between AN= and a second equals sign, so column padding in isql's output
  // is not taken for part of it. The result is empty if the tag is missing.
  const std::string accession = [&] {
    const TRun run = Sql("select 'AN=' || dcm080050 || '=' from imagservrequ where dcm402016 = 'PO1';");
    const std::size_t at = run.output.find("AN=");
    return at == std::string::npos ? std::string()
                                   : run.output.substr(at + 3, run.output.find('=', at + 3) - at - 3);
  }();
  // Sixteen characters is the most a DICOM value of type SH may hold. The check stops the test
  // here because the queries below search for this number.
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
    // Only the issuer ELSE is expected to find nothing; the empty string counts as found.
    // Comparing two booleans lets the same checks cover presence and absence.
    const bool found = issuer.find("ELSE") == std::string::npos;
    EXPECT_EQ(worklist.output.find("(0008,0050) SH [" + accession + "]") != std::string::npos, found)
        << worklist.output;
    EXPECT_EQ(worklist.output.find("(0040,0009) SH [") != std::string::npos, found) << worklist.output;
  }

  // The control ID is new but the placer number and the patient are the same, so the refusal
  // depends on the order and not on the message.
  const std::string duplicate = Send(Order("NW", "O2"));
  EXPECT_NE(duplicate.find("MSA|AE|O2|"), std::string::npos) << duplicate;
  EXPECT_NE(
      duplicate.find("205^Duplicate key identifier^HL70357^^^^^^Order with Placer Order Number \"PO1\", "
                     "Patient ID \"4711\" and Issuer of Patietn ID \"HOSP\" already exists."),
      std::string::npos)
      << duplicate;
  // Direct mode refuses XO. The broker test sends the same code and has it accepted.
  EXPECT_NE(Send(Order("XO", "O3"))
                .find("103^Table value not found^HL70357^^^^^^Unable to process Order Control "
                      "Code \"XO\"."),
            std::string::npos);
  // The order code is taken in lower case too. PO2 stays in the database and must survive the
  // refused messages that follow.
  EXPECT_NE(Send(Order("nw", "O4", "PO2")).find("MSA|AA|O4|"), std::string::npos);
  // PID-3 carries an issuer but no ID, so the cancellation has no patient to act on. PO2 is still
  // counted once at the end.
  EXPECT_NE(Send(Order("CA", "O5", "PO2", "PID|1||^^^HOSP||Muster^Max")).find("No patient ID found."),
            std::string::npos);
  // The message is refused as a whole: although its first ORC cancels PO1, that order is still
  // there for O7 to cancel.
  EXPECT_NE(Send(Order("CA", "O6", "PO1") + "ORC|NW|PO3\n").find("Only one order per message is supported."),
            std::string::npos);
  EXPECT_NE(Send(Order("CA", "O7")).find("MSA|AA|O7|"), std::string::npos);
  Stop();
  // One request, one procedure and one step remain, those of PO2, so the cancellation removed PO1
  // at all three levels. Three CA messages were sent, and CANCEL counts the one that was accepted.
  ExpectRows(
      "select 'ISR1=' || count(*) from imagservrequ where dcm402016 = 'PO1';\n"
      "select 'ISR2=' || count(*) from imagservrequ where dcm402016 = 'PO2';\n"
      "select 'RP=' || count(*) from requesproced;\n"
      "select 'SPS=' || count(*) from scheprocstep;\n"
      "select 'CANCEL=' || count(*) from accesslist where submodule = 'cancelplacerorderisr';",
      {"ISR1=0", "ISR2=1", "RP=1", "SPS=1", "CANCEL=1"});
}

TEST_F(HL7OrderInstanceProcess, OrdersInBrokerMode) {
  // This row is what switches the server to the broker; apart from it the preparation equals that
  // of direct mode.
  Prepare(
      "insert into worklistrule (id, name, mappingtype, status) values "
      "('0000000000000000000000000000000000000020', 'CT', 'd', 't');\n");
  Start();
  // No patient is admitted first. The order is accepted all the same, since it is written down as
  // input and not tied to a patient row.
  EXPECT_NE(Send(Order("NW", "B1")).find("MSA|AA|B1|"), std::string::npos);
  EXPECT_NE(Send(Order("CA", "B2")).find("MSA|AA|B2|"), std::string::npos);
  EXPECT_NE(Send(Order("XO", "B3")).find("MSA|AA|B3|"), std::string::npos);
  Stop();
  // NW, CA and XO become the types add, delete and addorupdate, sorted by name here. RIS adds the
  // counts of three tables and is zero only if all of them are empty; rdb$database has a single
  // row, so the sum comes out once.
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
  // The new start works on the same database. PO4 is a number not used before, so its row can be
  // told from the three written without the message text.
  Start();
  EXPECT_NE(Send(Order("NW", "B4", "PO4")).find("MSA|AA|B4|"), std::string::npos);
  Stop();
  ExpectRows(
      "select 'KEPT=' || count(*) from worklistinputdata where dicomhl7id = 'PO4' and hl7dataset is not "
      "null;",
      {"KEPT=1"});
}

TEST_F(HL7OrderInstanceProcess, MessagesAreReadInTheCharacterSetOfMSH18) {
  Prepare();
  Start();
  // "Größe^Käthe" in Latin-1 bytes, as MSH-18 says.
  const std::string latin1 =
      "Gr\xF6\xDF"
      "e^K\xE4the";
  // The text has single bytes F6, DF and E4 in Latin-1 and the pairs C3 B6, C3 9F and C3 A4 in
  // UTF-8. Both literals are split before the e, because a hexadecimal escape would take that
  // letter as a further digit.
  const std::string utf8 =
      "Gr\xC3\xB6\xC3\x9F"
      "e^K\xC3\xA4the";
  // Extends the first line, the MSH segment. It ends with MSH-12, so six separators bring the
  // character set to MSH-18.
  auto declared = [](const std::string& message, const std::string& charset) {
    const std::size_t end = message.find('\n');
    return message.substr(0, end) + "||||||" + charset + message.substr(end);
  };
  const std::string pid = "PID|1||4712^^^HOSP||" + latin1 + "||19700101|F";
  EXPECT_NE(
      Send(declared(Header("ADT^A01", "C1") + "EVN|A01|20260101120000\n" + pid + "\nPV1|1|I\n", "8859/1"))
          .find("MSA|AA|C1|"),
      std::string::npos);
  // The order repeats the PID of the admission in the same bytes and declares the same set.
  EXPECT_NE(Send(declared(Order("NW", "C2", "PO8", pid), "8859/1")).find("MSA|AA|C2|"), std::string::npos);
  // A set the server cannot read is refused, naming MSH-18.
  const std::string refused = Send(declared(Order("NW", "C3", "PO9", pid), "EBCDIC-37"));
  EXPECT_NE(refused.find("MSA|AE|C3|"), std::string::npos) << refused;
  EXPECT_NE(refused.find("MSH-18"), std::string::npos) << refused;

  // The worklist answers the name in UTF-8, and finds it by its exact value.
  const TRun worklist =
      Shell("timeout 60 findscu -v -W -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
            " -k 0008,0005=ISO_IR\\ 192 -k \"0010,0010=" + utf8 + "\" -k 0010,0020");
  // The key is sent in UTF-8 with ISO_IR 192 declared, so the answer can be compared byte for byte
  // with the stored name.
  EXPECT_NE(worklist.output.find("(0010,0010) PN [" + utf8 + "]"), std::string::npos) << worklist.output;
  EXPECT_NE(worklist.output.find("(0010,0020) LO [4712]"), std::string::npos) << worklist.output;
  Stop();
  ExpectRows("select 'NAME=' || dcm100010 from patients where dcm100020 = '4712';", {"NAME=" + utf8});
}

// The study-available message reaches two partners (tests/peers/hl7_peer.py):
// one without a character set of its own gets UTF-8 declared "UNICODE
// UTF-8"; one set to ISO 2022 Japanese gets that, declared "ISO IR87", with
// the JIS bytes that equal a delimiter escaped.
TEST_F(HL7OrderInstanceProcess, StudyAvailableMessagesDeclareTheirCharacterSet) {
  if (Shell("/usr/bin/python3 -c 'import hl7, pydicom'").status != 0)
    VR_TOOL_MISSING("python3-hl7 or pydicom is missing");
  using namespace std::chrono_literals;
  const std::string peers = std::string(VR_TEST_SOURCE_DIR) + "/../peers/hl7_peer.py";
  // `record` ends with a slash. Cutting it off and adding .out places the peer's output beside its
  // folder: jis/ is accompanied by jis.out.
  auto peer = [&](int& port, const std::string& record) {
    return testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "/usr/bin/python3 " + peers + " --port " + std::to_string(p) + " --record " + record +
                 " --answer AA";
        },
        record.substr(0, record.size() - 1) + ".out");
  };
  int utf8Port = 0, jisPort = 0;
  const std::string utf8Record = dir_.Path() + "utf8/", jisRecord = dir_.Path() + "jis/";
  auto utf8Peer = peer(utf8Port, utf8Record);
  auto jisPeer = peer(jisPort, jisRecord);
  ASSERT_TRUE(utf8Peer && jisPeer);
  // The peers must already listen at this point, because their ports are written into the partner
  // rows.
  Prepare(StudyAvailableReceiver("01", utf8Port, "") +
          StudyAvailableReceiver("02", jisPort, "ISO-2022-JP-2"));
  Start();

  // Two studies: a Japanese name in ISO 2022 IR 87 (やまだ holds the byte
  // 5E, the component separator, and たろう the byte 26, the
  // sub-component separator) and a Cyrillic one in ISO_IR 144.
  const std::string folder = dir_.Path() + "objects/";
  WriteFile(dir_.Path() + "spec.json",
            R"([{"file":"jp.dcm","sop":"1.7.3.1.1","study":"1.7.3","series":"1.7.3.1","id":"CJ",)"
            R"("name":"Yamada^Tarou=山田^太郎=やまだ^たろう","charset":["ISO 2022 IR 6","ISO 2022 IR 87"]},)"
            R"({"file":"cy.dcm","sop":"1.7.4.1.1","study":"1.7.4","series":"1.7.4.1","id":"CC",)"
            R"("name":"Иванов^Иван","charset":"ISO_IR 144"}])");
  const TRun fixtures = Shell("/usr/bin/python3 -B " + std::string(VR_TEST_SOURCE_DIR) +
                              "/pacs_fixtures.py " + folder + " objects " + dir_.Path() + "spec.json");
  ASSERT_EQ(fixtures.status, 0) << fixtures.output;
  for (const char* file : {"jp.dcm", "cy.dcm"}) {
    const TRun stored = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {folder + file});
    ASSERT_EQ(stored.status, 0) << stored.output;
  }
  // The peer numbers its files from 1. A file that does not exist reads as empty text, so the wait
  // below treats it like one whose content has not arrived.
  auto message = [](const std::string& record, int n) {
    const std::string path = record + std::to_string(n) + ".er7";
    return std::filesystem::exists(path) ? testsupport::ReadFile(path) : std::string();
  };
  // Waiting for the second message is enough, as the files are numbered in the order received.
  for (const std::string& record : {utf8Record, jisRecord})
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !message(record, 2).empty(); }, 60s)) << record;

  // Each received message read by python3-hl7's parser the way a partner
  // reads it: split, unescaped, then decoded in the set MSH-18 names.
  const std::string reader = dir_.Path() + "read.py";
  // The field is split on raw bytes, then unescaped, then decoded. Decoding first would hide which
  // bytes were delimiters. The escaped backslash is replaced last, so that the backslash it yields
  // is not read as the start of another escape. Index 17 is MSH-18, since MSH-1 is the separator
  // itself. A set missing from the codec table makes the script fail.
  WriteFile(reader,
            "import sys, hl7\n"
            "raw = open(sys.argv[1], 'rb').read()\n"
            "msh18 = raw.split(b'\\r')[0].split(b'|')[17].decode()\n"
            "codec = {'UNICODE UTF-8': 'utf-8', 'ISO IR87': 'iso2022_jp_2'}[msh18]\n"
            "pid = [s for s in raw.split(b'\\r') if s.startswith(b'PID|')][0]\n"
            "field = pid.split(b'|')[5]\n"
            "def unescape(b):\n"
            "    for k, v in ((b'\\\\S\\\\', b'^'), (b'\\\\T\\\\', b'&'), (b'\\\\F\\\\', b'|'), "
            "(b'\\\\R\\\\', b'~'),\n"
            "                 (b'\\\\E\\\\', b'\\\\')):\n"
            "        b = b.replace(k, v)\n"
            "    return b\n"
            "parts = [unescape(c).decode(codec) for c in field.split(b'^')]\n"
            "sys.stdout.buffer.write((msh18 + '|' + '^'.join(parts)).encode('utf-8'))\n");
  auto read = [&](const std::string& record, int n) {
    const TRun run = Shell("/usr/bin/python3 " + reader + " " + record + std::to_string(n) + ".er7");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };
  std::vector<std::string> utf8Names, jisNames;
  for (int n : {1, 2}) {
    utf8Names.push_back(read(utf8Record, n));
    jisNames.push_back(read(jisRecord, n));
  }
  // The two messages may come in either order. Sorting puts the Latin letter Y before the first
  // byte of a Cyrillic letter in UTF-8, so index 0 is the Japanese name.
  std::sort(utf8Names.begin(), utf8Names.end());
  std::sort(jisNames.begin(), jisNames.end());
  ASSERT_EQ(utf8Names.size(), 2u);
  // The Japanese name whole and in its order (the mapper puts the groups
  // into the components as they come), the Cyrillic name read right (JIS X
  // 0208 holds Cyrillic letters too).
  EXPECT_EQ(utf8Names[0].rfind("UNICODE UTF-8|Yamada^Tarou=山田^太郎=やまだ^^たろう", 0), 0u) << utf8Names[0];
  // A search backwards from position 0 can match there alone, so this tests the beginning of the
  // text and tolerates further components after the name.
  EXPECT_EQ(utf8Names[1].rfind("UNICODE UTF-8|Иванов^Иван", 0), 0u) << utf8Names[1];
  EXPECT_EQ(jisNames[0].rfind("ISO IR87|Yamada^Tarou=山田^太郎=やまだ^^たろう", 0), 0u) << jisNames[0];
  EXPECT_EQ(jisNames[1].rfind("ISO IR87|Иванов^Иван", 0), 0u) << jisNames[1];
}

// The study-available message names the patient the archive answers for
// the study: a new study whose file still carries its patient as it was
// before an ADT^A08 rename or an ADT^A40 merge goes out with the name and
// ID the archive holds now.
TEST_F(HL7OrderInstanceProcess, StudyAvailableMessagesCarryTheArchivesPatient) {
  if (Shell("/usr/bin/python3 -c 'import pydicom'").status != 0) VR_TOOL_MISSING("pydicom is missing");
  using namespace std::chrono_literals;
  // Must listen before Prepare(), which writes its port into the partner's row.
  TRecordingListener listener;
  ASSERT_TRUE(listener.Started());
  // The modality MOD also queries, to read what the archive answers.
  Prepare(StudyAvailableReceiver("01", listener.Port(), "") +
          "insert into relrolesrights (id, roleid, rightid) values "
          "('0000000000000000000000000000000000000030', '" +
          kModalityRole + "', (select id from rights where name = 'pacs_fullread'));\n");
  Start();
  // The event code is cut from the type, ADT^A08 giving A08, so the type needs its four-character
  // prefix. Further segments such as MRG go after PV1.
  auto adt = [&](const std::string& type, const std::string& control, const std::string& pid,
                 const std::string& more = {}) {
    const std::string answer = Send(Header(type, control) + "EVN|" + type.substr(4) + "|20260101120000\n" +
                                    pid + "\nPV1|1|I\n" + more);
    EXPECT_NE(answer.find("MSA|AA|" + control + "|"), std::string::npos) << answer;
  };
  adt("ADT^A01", "P1", "PID|1||RENA||BEFORE^BEN||19700101|M");
  adt("ADT^A01", "P2", "PID|1||SURV||SURVIVOR^FIONA||19700101|F");
  adt("ADT^A01", "P3", "PID|1||GONE||GONE^GRETA||19700101|F");
  // The rename and the merge come before the files are stored, so both studies are new while their
  // files carry patient data that is already out of date.
  adt("ADT^A08", "U1", "PID|1||RENA||AFTER^ANNA||19700101|M");
  adt("ADT^A40", "M1", "PID|1||SURV||SURVIVOR^FIONA||19700101|F", "MRG|GONE\n");

  const std::string folder = dir_.Path() + "objects/";
  // The names and IDs are the ones from before the changes: BEFORE^BEN, and the merged patient
  // GONE.
  WriteFile(dir_.Path() + "spec.json",
            R"([{"file":"ren.dcm","sop":"1.7.5.1.1","study":"1.7.5","series":"1.7.5.1","id":"RENA",)"
            R"("name":"BEFORE^BEN"},)"
            R"({"file":"mrg.dcm","sop":"1.7.6.1.1","study":"1.7.6","series":"1.7.6.1","id":"GONE",)"
            R"("name":"GONE^GRETA"}])");
  const TRun fixtures = Shell("/usr/bin/python3 -B " + std::string(VR_TEST_SOURCE_DIR) +
                              "/pacs_fixtures.py " + folder + " objects " + dir_.Path() + "spec.json");
  ASSERT_EQ(fixtures.status, 0) << fixtures.output;
  const TRun stored =
      servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", {folder + "ren.dcm", folder + "mrg.dcm"});
  ASSERT_EQ(stored.status, 0) << stored.output;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return listener.Messages().size() >= 2; }, 60s));

  struct TCase {
    const char* name;
    std::string study;
    std::string id;       // PID-3
    std::string patient;  // PID-5
  };
  const std::vector<TCase> cases = {
      {"renamed", "1.7.5", "RENA", "AFTER^ANNA"},
      {"merged", "1.7.6", "SURV", "SURVIVOR^FIONA"},
  };
  // Copied once, so that the iterators of the search below and the end they are compared with
  // belong to the same vector.
  const std::vector<std::string> messages = listener.Messages();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Picks the message by its study, because the order of arrival is not fixed. The component
    // separator ends the comparison, so 1.7.5 cannot match a longer UID that begins with it.
    const auto message = std::find_if(messages.begin(), messages.end(), [&](const std::string& m) {
      return ER7Field(m, "ZDS", 1).rfind(c.study + "^", 0) == 0;
    });
    ASSERT_NE(message, messages.end());
    const std::string pid3 = ER7Field(*message, "PID", 3);
    // Compares the first component, the ID. Without a separator find() gives npos and the whole
    // field is compared.
    EXPECT_EQ(pid3.substr(0, pid3.find('^')), c.id) << *message;
    EXPECT_EQ(ER7Field(*message, "PID", 5).rfind(c.patient, 0), 0u) << *message;
    // What the archive answers for the study.
    const TRun find =
        Shell("timeout 60 findscu -v -S -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
              " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + c.study + " -k PatientName -k PatientID");
    // The archive's answer is held against the same expected values as the message, which shows
    // that the two agree.
    EXPECT_NE(find.output.find("(0010,0010) PN [" + c.patient + "]"), std::string::npos) << find.output;
    EXPECT_NE(find.output.find("(0010,0020) LO [" + c.id + "]"), std::string::npos) << find.output;
  }
}

TEST_F(HL7OrderInstanceProcess, ReportsBecomeEncapsulatedPDFObjects) {
  Prepare();
  const std::string pdfFile = dir_.Path() + "report.pdf";
  WriteFile(pdfFile, SmallPDF());
  // Written without line wraps, since a line feed inside the text would end the HL7 segment.
  const std::string base64 = Shell("base64 -w0 " + pdfFile).output;
  // An empty `study` leaves out the OBX that names the study. `valueType` becomes OBX-2 of the
  // document segment, and `application` the sender in MSH-3.
  auto report = [&](const std::string& control, const std::string& study, const std::string& valueType = "ED",
                    const std::string& application = "HIS", const std::string& type = "ORU^R01") {
    return Header(type, control, application) + "PID|1||4711^^^HOSP||Muster^Max||19700101|M\n" +
           (study.empty() ? std::string() : "OBX|1|HD|^Study Instance UID||" + study + "\n") + "OBX|2|" +
           valueType + "|REPORT^Report||PDF^AP^OCTET-STREAM^BASE64^" + base64 + "\n";
  };
  Start();
  const std::string accepted = Send(report("R1", "1.2.826.0.1.3680043.2.1125.70.1"));
  EXPECT_NE(accepted.find("MSA|AA|R1|"), std::string::npos) << accepted;
  // Unlike the order code nw, the value type is not accepted in lower case: the document is then
  // not found.
  EXPECT_NE(Send(report("R2", "1.2.826.0.1.3680043.2.1125.70.1", "ed"))
                .find("101^Required field missing^HL70357^^^^^^Unable to find PDF Data."),
            std::string::npos);
  // Event R03 is acknowledged, yet its study ending in 70.3 is not among those expected in the
  // database below, so AA does not mean here that an object was stored.
  EXPECT_NE(Send(report("R3", "1.2.826.0.1.3680043.2.1125.70.3", "ED", "HIS", "ORU^R03")).find("MSA|AA|R3|"),
            std::string::npos);
  EXPECT_NE(
      Send(report("R4", "")).find("207^Application internal error^HL70357^^^^^^Failed to store DICOM data."),
      std::string::npos);
  // Two documents in one message are refused together; the first is not stored either, as the list
  // of studies shows.
  EXPECT_NE(Send(report("R5", "1.2.826.0.1.3680043.2.1125.70.5") +
                 "OBX|3|ED|REPORT^Report||PDF^AP^OCTET-STREAM^BASE64^" + base64 + "\n")
                .find("More than one PDF document per message is not supported."),
            std::string::npos);
  EXPECT_NE(Send(report("R6", "1.2.826.0.1.3680043.2.1125.70.6", "ED", "LAB")).find("MSA|AA|R6|"),
            std::string::npos);
  Stop();
  EXPECT_NE(Log().find("No success while storing data. Status message: "), std::string::npos) << Log();

  // Of the six reports R1 and R6 leave an object. R6 came from LAB and has the German description,
  // which sorts before Report.
  ExpectRows(
      "select 'STORE=' || count(*) from accesslist where module = 'hl7' and submodule = 'store';\n"
      "select 'STUDIES=' || list(dcm20000d, ',') from (select dcm20000d from study order by dcm20000d);\n"
      "select 'DESC=' || list(dcm08103e, ',') from (select dcm08103e from dicomseries order by dcm08103e);",
      {"STORE=2", "STUDIES=1.2.826.0.1.3680043.2.1125.70.1,1.2.826.0.1.3680043.2.1125.70.6",
       "DESC=Befund,Report"});

  // The first report's file: the one whose dump names its study.
  std::vector<std::string> stored;
  // Files below a DELETE folder are passed over. The brackets in dcmdump's output enclose the
  // value, so the search cannot match a longer UID that starts the same way.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path() + "storage")) {
    const std::string path = e.path().string();
    if (e.path().extension() == ".dcm" && path.find("/DELETE/") == std::string::npos &&
        Shell("dcmdump " + path).output.find("[1.2.826.0.1.3680043.2.1125.70.1]") != std::string::npos)
      stored.push_back(path);
  }
  const TRun dump = Shell("dcmdump " + stored[0]);
  // The SOP class is checked in the file's meta header and again in the data set, along with the
  // modality, the type of the document and the series description.
  for (const std::string expected :
       {"(0002,0002) UI =EncapsulatedPDFStorage", "(0008,0016) UI =EncapsulatedPDFStorage",
        "(0008,0060) CS [DOC]", "(0042,0012) LO [application/pdf]", "(0008,103e) LO [Report]"})
    EXPECT_NE(dump.output.find(expected), std::string::npos) << expected << "\n" << dump.output;
  // cmp runs only when dcm2pdf succeeded, so status 0 stands for both the extraction and identical
  // bytes.
  const TRun extracted = Shell("dcm2pdf " + stored[0] + " " + dir_.Path() + "out.pdf && cmp " + dir_.Path() +
                               "out.pdf " + pdfFile);
  EXPECT_EQ(extracted.status, 0) << extracted.output;
}

TEST_F(HL7OrderInstanceProcess, APlacersOrderKeepsItsNumber) {
  if (Shell("/usr/bin/python3 -c 'import hl7'").status != 0) VR_TOOL_MISSING("python3-hl7 is missing");
  // The order placer listens for RAD-3 and answers every order with its
  // own number PLC5.
  const std::string record = dir_.Path() + "placer/";
  std::filesystem::create_directories(record);
  int placerPort = 0;
  // The peer starts before Prepare() because the PLACER row needs its port. PLC5 is the number it
  // would hand out, chosen to differ from the one the order brings along.
  auto placer = testsupport::StartListeningPeer(
      placerPort,
      [&](int port) {
        return "/usr/bin/python3 " VR_PEERS_DIR "/hl7_peer.py --port " + std::to_string(port) + " --record " +
               record + " --answer AA --orc2 PLC5";
      },
      dir_.Path() + "placer.out");
  ASSERT_TRUE(placer);
  // The RAD-3 row in usernotify makes the placer a receiver of order messages; without it no
  // message could be expected in the record folder.
  Prepare(
      "insert into users (id, loginname, passwd, salt, ipaddress, ipport, dicomauthtype, usertype, "
      "hl7sendapplication, hl7sendfacility, roleid, status) values "
      "('0000000000000000000000000000000000000004', "
      "'placer', '', '0123456789ABCDEF', '127.0.0.1', '" +
      std::to_string(placerPort) + "', 5, 'HL7Application', 'PLACER', 'HOSP', '" + kModalityRole +
      "', 1);\n"
      "insert into usernotify (id, userid, iheid) values ('0000000000000000000000000000000000000011', "
      "'0000000000000000000000000000000000000004', 'RAD-3');\n");
  Start();
  ASSERT_NE(
      Send(Header("ADT^A01", "A1") + "EVN|A01|20260101120000\nPID|1||4711^^^HOSP||Muster^Max||19700101|M\n"
                                     "PV1|1|I\n")
          .find("MSA|AA|A1|"),
      std::string::npos);
  // The HIS places the order S8PO3: no new order goes back asking for a
  // number, so the first message the placer hears is the cancellation,
  // which names the order as the placer knows it.
  ASSERT_NE(Send(Order("NW", "O1", "S8PO3")).find("MSA|AA|O1|"), std::string::npos);
  // The worklist shows the number the HIS sent. The expected text has no closing bracket, so the
  // value may continue after S8PO3.
  const TRun worklist =
      Shell("timeout 60 findscu -v -W -aet MOD -aec ARCHIVE 127.0.0.1 " + std::to_string(dicomPort_) +
            " -k 0010,0020=4711 -k 0010,0021=HOSP -k 0040,2016");
  EXPECT_NE(worklist.output.find("(0040,2016) LO [S8PO3"), std::string::npos) << worklist.output;
  ASSERT_NE(Send(Order("CA", "O2", "S8PO3")).find("MSA|AA|O2|"), std::string::npos);
  const std::string first = record + "1.er7";
  // The wait is needed because the message to the placer goes over a connection of its own and may
  // come later than the answer to the HIS.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(first); }));
  const std::string text = testsupport::ReadFile(first);
  // The incoming code CA goes on to the placer as OC, with the placer's own number in ORC-2.
  EXPECT_NE(text.find("ORC|OC|S8PO3"), std::string::npos) << text;
  EXPECT_EQ(text.find("PLC5"), std::string::npos) << text;
  Stop();
  // Checked after the server has stopped, when it can send nothing more. The file is read for the
  // failure text only if it exists after all.
  EXPECT_FALSE(std::filesystem::exists(record + "2.er7")) << testsupport::ReadFile(record + "2.er7");
}

}  // namespace
