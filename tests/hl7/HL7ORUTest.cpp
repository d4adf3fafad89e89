// ORU messages carrying a PDF report through the HL7 control into the
// archive: which OBX carries a report, where the UIDs come from, what the
// storing path answers, and the series description in the partner's
// language.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "HL7ControlTestSupport.h"
#include "HL7MapperTestSupport.h"
#include "archive/SaveDicomData.h"
#include "host/Translator.h"
#include "platform/Stream.h"
#include "store/DiskFileStore.h"
#include "store/StorageControler.h"
#include "support/DicomValidator.h"
#include "support/RequireTool.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

using hl7control::TAck;
using hl7control::TControlFixture;

// The SOP class UID of Encapsulated PDF Storage in DICOM. The tests look for it in the instance
// row, in the stored file's bytes and in the log.
const char* const kEncapsulatedPDF = "1.2.840.10008.5.1.4.1.1.104.1";

// Opened as binary so that the PDF's bytes compare unchanged. A file that cannot be opened gives
// an empty string, and a search for the document in it then fails.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An ORU message from HIS/WARD for patient 4711 with the given segments
// after PID.
struct TORU {
  std::string type = "ORU^R01";
  std::string application = "HIS";
  std::string pid = "PID|1||4711^^^HOSP||Muster^Max||19700101|M";
  // This is MSH-2 only; Text() writes the field separator as "|" whatever stands here. The order
  // is component, repetition, escape, subcomponent.
  std::string encoding = "^~\\&";
  std::string charset;  // MSH-18 when not empty
  std::vector<std::string> segments;
  std::string Text() const {
    std::string text =
        "MSH|" + encoding + "|" + application + "|WARD|VRZ|RAD|20260101120000||" + type + "|R1|P|2.3.1";
    // The header ends with MSH-12, the version, so six separators lead to MSH-18.
    if (!charset.empty()) text += "||||||" + charset;
    text += "\r";
    // An empty pid leaves the segment out. Writing just its CR would make a blank segment, which
    // the reader refuses with "Segment too short."
    if (!pid.empty()) text += pid + "\r";
    for (const std::string& segment : segments) text += segment + "\r";
    return text;
  }
};

// The value lands in OBX-5: set ID, value type, REPORT^Report in OBX-3, an empty OBX-4, then the
// value.
std::string DocumentOBX(const std::string& valueType, const std::string& value) {
  return "OBX|1|" + valueType + "|REPORT^Report||" + value;
}

// The UID's name is the second component of OBX-3, the first being empty, and the UID itself is
// OBX-5.
std::string UIDOBX(const std::string& name, const std::string& uid) {
  return "OBX|2|HD|^" + name + "||" + uid;
}

// Gives each test a storage folder, one file store on it and a partner that matches the default
// sender of TORU. The tests count rows and files from zero, so they rely on nothing being stored
// before their first message.
class HL7ORUTest : public ::testing::Test {
 protected:
  // dir_ is declared before storage_ and so is ready when its path is used here.
  HL7ORUTest() : storage_(dir_.Path() + "storage/") {
    fs::create_directories(storage_);
    auto store = std::make_unique<TDiskFileStore>();
    store->SetBasePath(storage_);
    store->SetPathID("0001");
    // The list entry ties the ID 0001 to the same folder that was set as base path.
    store->PathList().push_back("0001=" + storage_);
    controler_.AddFileStore(std::move(store));
    // The control gets the address of a member, so the fixture keeps ownership and must take the
    // pointer back in its destructor.
    fx_.Control().SetStorageControler(&controler_);
    // The pair must equal MSH-3 and MSH-4 of the messages. The ID returned is the user under which
    // the access list records the storing.
    partnerId_ = fx_.AddPartner("HIS", "WARD");
    pdf_ = hl7test::MakePDF(3000);
    base64_ = hl7test::Base64WithLineBreaks(pdf_);
  }
  // The body runs before the members are destroyed, so the control drops its pointer while
  // controler_ still exists.
  ~HL7ORUTest() override { fx_.Control().SetStorageControler(nullptr); }

  // Five components, with the Base64 data as the fifth. The carrier rules further down vary these
  // one at a time.
  std::string Document() const { return "PDF^AP^OCTET-STREAM^BASE64^" + base64_; }
  TORU Report(const std::vector<std::string>& segments) {
    TORU oru;
    oru.segments = segments;
    return oru;
  }
  TAck Send(const TORU& oru) { return fx_.SendAck(oru.Text()); }
  int Count(const std::string& sql) { return fx_.Count(sql); }
  int Instances() { return Count("select count(*) from dicominstan"); }
  // The stored files below the storage folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    // The search goes into subfolders because the archive files objects below the base path. The
    // iterator promises no order, so callers use an index only after checking that there is a
    // single file.
    for (const auto& entry : fs::recursive_directory_iterator(storage_)) {
      if (entry.is_regular_file() && entry.path().extension() == ".dcm")
        files.push_back(entry.path().string());
    }
    return files;
  }

  // Members are destroyed in reverse order: fx_ goes before the controler_ it points to, and the
  // folder goes last, after everything that works in it.
  testsupport::TTempDir dir_;
  std::string storage_;
  TStorageControler controler_;
  TControlFixture fx_;
  std::string partnerId_;
  std::string pdf_;
  std::string base64_;
};

TEST_F(HL7ORUTest, ReportIsStoredAsEncapsulatedPDF) {
  const TAck ack = Send(Report({UIDOBX("Study Instance UID", "1.2.3.4"), DocumentOBX("ED", Document())}));
  ASSERT_EQ(ack.Field("MSA", 1), "AA") << ack.raw;

  // The columns are SOP class, modality, series description, study UID and series UID, read below
  // as rows[0][0] to rows[0][4]. The message names no series, so the series UID is known only from
  // here.
  const auto rows = fx_.Database().Query(
      "select i.dcm080016, s.dcm080060, s.dcm08103e, s.dcm20000d, s.dcm20000e from dicominstan i join "
      "dicomseries "
      "s on s.dcm20000e = i.dcm20000e");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], kEncapsulatedPDF);
  EXPECT_EQ(rows[0][1], "DOC");
  // No language catalogue for the partner: the English text.
  EXPECT_EQ(rows[0][2], "Report");
  EXPECT_EQ(rows[0][3], "1.2.3.4");
  // The study table holds one row at this point, so the query needs no condition.
  const std::string serverPatId = fx_.Value("select serverpatid from study");
  EXPECT_EQ(
      Count("select count(*) from accesslist where module = 'hl7' and submodule = 'store' and accesstype = 1 "
            "and dcm20000e = '" +
            rows[0][4] + "' and serverpatid = '" + serverPatId + "' and userid = '" + partnerId_ + "'"),
      1);

  // The file holds the document's bytes whole, and the class in its meta
  // information.
  const std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string stored = Read(files[0]);
  // The document can be found by a plain byte search because the element holds it decoded and in
  // one piece, not as the Base64 text that was sent.
  EXPECT_NE(stored.find(pdf_), std::string::npos);
  EXPECT_NE(stored.find("application/pdf"), std::string::npos);
  EXPECT_NE(stored.find(kEncapsulatedPDF), std::string::npos);
}

// Engines that keep the Base64 text in lines send the line breaks as
// hexadecimal escape sequences, written with the message's escape character.
TEST_F(HL7ORUTest, EscapedLineBreaksAreStoredAsTheDocument) {
  struct TCase {
    const char* name;
    std::string encoding;
    std::string lineBreak;
  };
  // On the wire the first line break reads \X0D\\X0A\. In the second case MSH-2 makes # the escape
  // character, so the same two bytes are sent as #X0D##X0A#.
  const std::vector<TCase> cases = {
      {"backslash escapes", "^~\\&", "\\X0D\\\\X0A\\"},
      {"escape character of MSH-2", "^~#&", "#X0D##X0A#"},
  };
  int expected = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = hl7test::Base64WithLineBreaks(pdf_, c.lineBreak);
    TORU oru = Report({UIDOBX("Study Instance UID", "1.2.3.7" + std::to_string(expected)),
                       DocumentOBX("ED", "PDF^AP^OCTET-STREAM^BASE64^" + escaped)});
    oru.encoding = c.encoding;
    const TAck ack = Send(oru);
    ASSERT_EQ(ack.Code(), "0") << ack.raw;
    ++expected;
    ASSERT_EQ(Instances(), expected);
    // Each file holds the document whole, with no byte of the sequences.
    const std::vector<std::string> files = Files();
    // Files from earlier cases stay in the folder, so the number grows with each case and the loop
    // below checks the older files again.
    ASSERT_EQ(files.size(), static_cast<std::size_t>(expected));
    for (const std::string& file : files) EXPECT_NE(Read(file).find(pdf_), std::string::npos) << file;
  }
}

TEST_F(HL7ORUTest, PDFCarrierRules) {
  struct TCase {
    const char* name;
    std::string valueType;
    std::string value;
    bool stored;
  };
  // The names inside OBX-5 match in any case, but the value type must be exactly "ED". The last
  // three cases lack the fifth component, leave it empty, or name an encoding other than Base64.
  const std::vector<TCase> cases = {
      {"names in lower case", "ED", "pdf^AP^octet-stream^base64^" + base64_, true},
      {"value type in lower case", "ed", Document(), false},
      {"four components", "ED", "PDF^AP^OCTET-STREAM^BASE64", false},
      {"empty data", "ED", "PDF^AP^OCTET-STREAM^BASE64^", false},
      {"other encoding", "ED", "PDF^AP^OCTET-STREAM^HEX^" + base64_, false},
  };
  int expected = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack =
        Send(Report({UIDOBX("Study Instance UID", "1.2.3.4"), DocumentOBX(c.valueType, c.value)}));
    if (c.stored) {
      EXPECT_EQ(ack.Code(), "0") << ack.raw;
      ++expected;
    } else {
      // A message in which no OBX qualifies is answered with 101 and this text; it is not accepted
      // as a report without a document.
      EXPECT_EQ(ack.Code(), "101");
      EXPECT_EQ(ack.ErrorText(), "Unable to find PDF Data.");
    }
    // Checked after refused cases too. Only the first case stores, so the count is 1 from there to
    // the end.
    EXPECT_EQ(Instances(), expected);
  }
}

TEST_F(HL7ORUTest, RefusedReports) {
  TORU r03 = Report({UIDOBX("Study Instance UID", "1.2.3.4"), DocumentOBX("ED", Document())});
  r03.type = "ORU^R03";
  // The document itself is good; only the study UID is missing, so the failure comes from storing
  // and not from the search for a PDF.
  TORU noStudy = Report({DocumentOBX("ED", Document())});
  TORU twoDocuments = Report({UIDOBX("Study Instance UID", "1.2.3.4"), DocumentOBX("ED", Document()),
                              DocumentOBX("ED", Document())});
  // The two characters put in after the first 40 are outside the Base64 alphabet. The report has
  // to fail as a whole instead of being stored with the bytes skipped.
  TORU badBase64 = Report(
      {UIDOBX("Study Instance UID", "1.2.3.4"),
       DocumentOBX("ED", "PDF^AP^OCTET-STREAM^BASE64^" + base64_.substr(0, 40) + "*!" + base64_.substr(40))});
  TORU noName = Report({UIDOBX("Study Instance UID", "1.2.3.4"), DocumentOBX("ED", Document())});
  // The segment ends at PID-3, so the name in PID-5 is absent, not merely empty. The error text
  // calls the field "108".
  noName.pid = "PID|1||4711^^^HOSP";
  struct TCase {
    const char* name;
    TORU oru;
    std::string code;
    std::string errorText;
  };
  // R03 differs from the rest: it is acknowledged with code 0 and no error text although nothing
  // is stored. A sender cannot tell from that answer that the report was ignored.
  const std::vector<TCase> cases = {
      {"trigger event R03", r03, "0", "<none>"},
      {"no Study Instance UID", noStudy, "207", "Failed to store DICOM data."},
      {"two documents", twoDocuments, "207", "More than one PDF document per message is not supported."},
      {"damaged Base64", badBase64, "207",
       "Exception while handle HL7 data. Message: The PDF data is not valid Base64."},
      {"no PID-5", noName, "101", "Requiered field \"108\" has no value."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TAck ack = Send(c.oru);
    EXPECT_EQ(ack.Code(), c.code) << ack.raw;
    EXPECT_EQ(ack.ErrorText(), c.errorText);
    // Rows and files are both checked, so a report that fails halfway may leave neither behind.
    EXPECT_EQ(Instances(), 0);
    EXPECT_TRUE(Files().empty());
  }
  EXPECT_TRUE(TControlFixture::Logged("[HL7Control] No success while storing data. Status message: "));
  // 1.2.840.10008.1.2.1 is Explicit VR Little Endian, the transfer syntax the report is to be
  // stored in.
  EXPECT_TRUE(TControlFixture::Logged("Transfer syntax: 1.2.840.10008.1.2.1, SOP class UID: " +
                                      std::string(kEncapsulatedPDF)));
}

TEST_F(HL7ORUTest, UIDSources) {
  // The HD observations name all three UIDs.
  ASSERT_EQ(
      Send(Report({UIDOBX("Study Instance UID", "1.2.3.10"), UIDOBX("SERIES INSTANCE UID", "1.2.3.10.1"),
                   UIDOBX("SR Instance UID", "1.2.3.10.1.1"), DocumentOBX("ED", Document())}))
          .Code(),
      "0");
  // The SR Instance UID becomes the SOP instance UID. The series name was sent in capitals and is
  // still recognised.
  EXPECT_EQ(fx_.Value("select dcm20000e from dicominstan where dcm080018 = '1.2.3.10.1.1'"), "1.2.3.10.1");
  // A ZDS reference pointer gives the study; the series is new.
  ASSERT_EQ(Send(Report({DocumentOBX("ED", Document()), "ZDS|1.2.3.20^HIS^Application^DICOM"})).Code(), "0");
  EXPECT_EQ(Count("select count(*) from study where dcm20000d = '1.2.3.20'"), 1);
  // A ZDS pointer of one component is not one.
  EXPECT_EQ(Send(Report({DocumentOBX("ED", Document()), "ZDS|1.2.3.30"})).Code(), "207");
  // Without a series UID each report gets a series of its own; with the
  // same one they share it.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Send(Report({UIDOBX("Study Instance UID", "1.2.3.40"), DocumentOBX("ED", Document())})).Code(),
              "0");
  EXPECT_EQ(Count("select count(*) from dicomseries where dcm20000d = '1.2.3.40'"), 2);
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(Send(Report({UIDOBX("Study Instance UID", "1.2.3.50"),
                           UIDOBX("Series Instance UID", "1.2.3.50.1"), DocumentOBX("ED", Document())}))
                  .Code(),
              "0");
  EXPECT_EQ(Count("select count(*) from dicomseries where dcm20000d = '1.2.3.50'"), 1);
  // Neither message named an instance, so each report was given an instance UID of its own and the
  // second did not replace the first.
  EXPECT_EQ(Count("select count(*) from dicominstan where dcm20000e = '1.2.3.50.1'"), 2);
}

TEST_F(HL7ORUTest, SeriesDescriptionInThePartnersLanguage) {
  const fs::path languages = fs::path(dir_.Path()) / "languages";
  fs::create_directories(languages / "de");
  // The stream is a temporary that closes at the end of this statement, so the catalogue is
  // complete on disk before LoadLanguages reads it.
  std::ofstream(languages / "de/de.po") << "msgid \"Report\"\nmsgstr \"Befund\"\n\n";
  // The translator has to exist before Translator() is used, and it needs its folder before it
  // loads.
  CreateTranslator();
  Translator().SetLanguagesDir(languages.string());
  Translator().LoadLanguages();
  const std::string german = fx_.AddPartner("LAB", "WARD");
  std::unique_ptr<TRepDataset> setting = fx_.DB().NewDataset("usersettings");
  // The language is an ordinary user setting, keyed by the partner's ID as the user, with module
  // "global" and name "language".
  setting->FindItem("userid")->SetAsString(german);
  setting->FindItem("module")->SetAsString("global");
  setting->FindItem("name")->SetAsString("language");
  setting->FindItem("setting")->SetAsString("de");
  ASSERT_TRUE(fx_.DB().InsertDataset("usersettings", *setting));

  TORU oru = Report({UIDOBX("Study Instance UID", "1.2.3.60"), DocumentOBX("ED", Document())});
  // MSH-3 now names the LAB partner, which selects the German setting.
  oru.application = "LAB";
  ASSERT_EQ(Send(oru).Code(), "0");
  EXPECT_EQ(fx_.Value("select dcm08103e from dicomseries where dcm20000d = '1.2.3.60'"), "Befund");
  // HIS has no language setting and keeps the English text although the German catalogue is
  // loaded: the partner decides, not the catalogues at hand.
  ASSERT_EQ(Send(Report({UIDOBX("Study Instance UID", "1.2.3.61"), DocumentOBX("ED", Document())})).Code(),
            "0");
  EXPECT_EQ(fx_.Value("select dcm08103e from dicomseries where dcm20000d = '1.2.3.61'"), "Report");
}

// A report is an object that readers and validators accept, in the
// character set the message was written in, and one filed into a stored
// study agrees with the study's files and its row.
TEST_F(HL7ORUTest, ReportsAreValidObjectsOfTheirPatientAndStudy) {
  if (!testsupport::HaveDicomValidators())
    VR_TOOL_MISSING("dciodvfy and dcentvfy (dicom3tools) not installed");
  // A stored CT of patient Müller^Hans, dated 20240115 10:15.
  const std::string objects = dir_.Path() + "objects/";
  // The source objects lie beside the storage folder, not in it, so Files() does not count them.
  fs::create_directories(objects);
  std::string output;
  ASSERT_TRUE(testsupport::WriteValidObjects(
      objects,
      R"([{"file": "ct.dcm", "kind": "ct", "name": "Müller^Hans", "id": "PAT-0001", "issuer": "HOSP",
           "study": "1.2.826.0.1.3680043.2.1125.55.1", "series": "1.2.826.0.1.3680043.2.1125.55.1.1",
           "sop": "1.2.826.0.1.3680043.2.1125.55.1.1.1"}])",
      output))
      << output;
  {
    // The inner block closes the CT's stream and ends the save object before the folder is listed.
    TFileStream ct(objects + "ct.dcm", TFileMode::OpenRead);
    TSaveDicomData save(fx_.DB(), controler_);
    ASSERT_TRUE(save.SaveDicomFileData(ct, "MODALITY").Stored());
  }
  // The files before any report. The list serves to tell reports from the CT and to compare
  // folders later.
  const std::vector<std::string> stored = Files();
  ASSERT_EQ(stored.size(), 1u);

  struct TCase {
    const char* name;
    std::string charset;
    std::string pid;  // as the message's bytes
    std::string studyUid;
    std::string storedName;  // the patient row's name, UTF-8
    bool intoStoredStudy;
  };
  // The Latin-1 cases give their bytes as escapes: DF is ß, F6 is ö and FC is ü. The last two
  // cases send the same patient and study in two character sets and must reach the same rows.
  const std::vector<TCase> cases = {
      {"UTF-8, new patient", "UNICODE UTF-8", "PID|1||PAT-0002^^^HOSP||Größe^Ändi||19800202|F",
       "1.2.826.0.1.3680043.2.1125.55.2", "Größe^Ändi", false},
      {"ISO 8859-1, new patient", "8859/1", "PID|1||PAT-0003^^^HOSP||Wei\xDF^J\xF6rg||19900303|M",
       "1.2.826.0.1.3680043.2.1125.55.3", "Weiß^Jörg", false},
      {"UTF-8, stored study", "UNICODE UTF-8", "PID|1||PAT-0001^^^HOSP||Müller^Hans||19700501|F",
       "1.2.826.0.1.3680043.2.1125.55.1", "Müller^Hans", true},
      {"ISO 8859-1, stored study", "8859/1", "PID|1||PAT-0001^^^HOSP||M\xFCller^Hans||19700501|F",
       "1.2.826.0.1.3680043.2.1125.55.1", "Müller^Hans", true},
  };
  // Starts at 1 for the CT; the increment in the loop makes it 2 to 5 over the four reports.
  std::size_t files = stored.size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TORU oru = Report({UIDOBX("Study Instance UID", c.studyUid), DocumentOBX("ED", Document())});
    oru.charset = c.charset;
    oru.pid = c.pid;
    const TAck ack = Send(oru);
    ASSERT_EQ(ack.Code(), "0") << ack.raw;
    ASSERT_EQ(Files().size(), ++files);
    // Fetches the newest report. Two rows may share the same lastupdate, so the higher ID decides,
    // and the class condition keeps the CT out.
    const std::string report = fx_.Value(
        "select first 1 se.urlpath || i.filename from dicominstan i join dicomseries se on se.dcm20000e = "
        "i.dcm20000e where i.dcm080016 = '" +
        std::string(kEncapsulatedPDF) + "' order by i.lastupdate desc, i.id desc");
    std::string file;
    // The database gives a URL path and the disk a file path, so only the file names are compared.
    for (const std::string& candidate : Files()) {
      if (std::find(stored.begin(), stored.end(), candidate) == stored.end() &&
          report.ends_with(fs::path(candidate).filename().string()))
        file = candidate;
    }
    ASSERT_FALSE(file.empty()) << report;
    EXPECT_EQ(testsupport::Lines(testsupport::IODErrors(file)), "");
    EXPECT_EQ(fx_.Value("select p.dcm100010 from patients p join study st on st.serverpatid = p.id where "
                        "st.dcm20000d = '" +
                        c.studyUid + "'"),
              c.storedName);
    const std::string stream = Read(file);
    // ISO_IR 192 is DICOM's name for UTF-8. A message in ISO 8859-1 is converted too: its single
    // byte DF is looked for as the two bytes C3 9F.
    EXPECT_NE(stream.find("ISO_IR 192"), std::string::npos);
    EXPECT_NE(stream.find(c.storedName), std::string::npos) << "the name in UTF-8";
    if (c.intoStoredStudy) {
      // The study's own date and time, not today's, and the patient's
      // folder: the study's files agree.
      EXPECT_NE(stream.find("20240115"), std::string::npos);
      // Three steps up drop the file name and two folder levels, so the files may lie in different
      // folders below the one compared.
      EXPECT_EQ(fs::path(file).parent_path().parent_path().parent_path(),
                fs::path(stored[0]).parent_path().parent_path().parent_path());
      EXPECT_EQ(testsupport::Lines(testsupport::EntityDisagreements({stored[0], file})), "");
      // Exactly one row with the CT's date shows that the report neither added a second study row
      // nor changed the date.
      EXPECT_EQ(Count("select count(*) from study where dcm20000d = '" + c.studyUid +
                      "' and dcm080020 = '2024-01-15'"),
                1);
    }
  }
  // PAT-0001 to PAT-0003. The two reports for the stored study found their patient and added none.
  EXPECT_EQ(Count("select count(*) from patients"), 3);
}

}  // namespace
