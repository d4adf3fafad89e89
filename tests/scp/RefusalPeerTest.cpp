// What a sender is told, and what the archive holds afterwards, for input
// the archive must not file or answer as sent: a series or study UID that
// belongs elsewhere, a re-sent object, a data set that does not read whole,
// a command that names another object, answers beyond Latin-1 and queries
// without a usable level or identifier. Sent through the DCMTK tools, and
// through a raw DIMSE client where no tool sends the case.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/network/DicomClient.h"
#include "platform/Stream.h"
#include "support/TempDir.h"
#include "support/db/StoreFixtures.h"

namespace {

namespace fs = std::filesystem;
using controltest::Shell;
using controltest::TRun;
using servicetest::TServiceFixture;
using storetest::TObjectSpec;

// Each test drives a live archive from tables of cases: a row's callback sends something and
// returns the status received, which is compared with the row's expected code. Cases a DCMTK tool
// can send are run as processes and their status is read from the printed log; the rest are byte
// strings built by hand and sent through TRawDimse. Negative results (-1 no status, -2 no usable
// association, -3 wrong number of matches) cannot equal a 16-bit DIMSE code, so a broken exchange
// never passes for a refusal. Rows share one archive and run in order, so later rows depend on
// what earlier ones stored.
constexpr const char* kStudy1 = "1.2.826.0.1.3680043.2.1125.71.1";
constexpr const char* kStudy2 = "1.2.826.0.1.3680043.2.1125.71.2";
constexpr const char* kSeries = "1.2.826.0.1.3680043.2.1125.71.1.1";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kCTImage = "1.2.840.10008.5.1.4.1.1.2";
constexpr const char* kStudyRootFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kExplicitLE = "1.2.840.10008.1.2.1";

// The last DIMSE status a DCMTK tool printed with -d, or -1.
int LastStatus(const std::string& output) {
  // The iterator below refers to this regex while it runs, so it must outlive the loop; static
  // also builds it once. Group 1 takes exactly four hex digits.
  static const std::regex pattern(R"(DIMSE Status\s*:\s*0x([0-9a-fA-F]{4}))");
  int status = -1;
  // Later matches overwrite earlier ones. A C-FIND with one match prints 0xff00 and then 0x0000,
  // and the result is 0, the final status.
  for (auto it = std::sregex_iterator(output.begin(), output.end(), pattern); it != std::sregex_iterator();
       ++it) {
    status = std::stoi((*it)[1], nullptr, 16);
  }
  return status;
}

// The braces pick the initializer-list constructor, so the string holds exactly two bytes even
// when one of them is zero: 0x0008 becomes 08 00.
std::string Le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }
// An explicit VR little endian element with a 16-bit length.
std::string Element(std::uint16_t group, std::uint16_t element, const char* vr, const std::string& value,
                    std::uint16_t length) {
  // The length field is written as given and is not checked against the value, which lets a caller
  // announce more bytes than follow. The layout fits VRs with a 16-bit length; SQ needs two
  // reserved bytes and a 32-bit length, so UnclosedSequence writes its own header. Nothing is
  // padded: callers pass values of even length, such as "STUDY ".
  return Le16(group) + Le16(element) + vr + Le16(length) + value;
}
std::string Element(std::uint16_t group, std::uint16_t element, const char* vr, const std::string& value) {
  // An empty value gives length 0, which in a C-FIND identifier is a key that matches everything
  // and asks for the value back.
  return Element(group, element, vr, value, static_cast<std::uint16_t>(value.size()));
}
// An undefined-length sequence with one undefined-length item holding one
// element, and no delimiter after it: the data end inside it.
std::string UnclosedSequence(std::uint16_t group, std::uint16_t element) {
  // 30 bytes in all: 12 for the sequence header with its reserved bytes, 8 for the item tag and
  // length, which has no VR, and 10 for the element inside.
  return Le16(group) + Le16(element) + "SQ" + Le16(0) + Le32(0xFFFFFFFF) + Le16(0xFFFE) + Le16(0xE000) +
         Le32(0xFFFFFFFF) + Element(0x0008, 0x0100, "SH", "X ");
}

// A requestor that sends what it is given as it is: a C-STORE command with
// any UIDs, or a C-FIND, followed by raw data set bytes.
class TRawDimse {
 public:
  // Explicit VR little endian is the single transfer syntax proposed, because the Element helpers
  // encode in that form and nothing here converts the bytes to another.
  TRawDimse(int port, const std::string& abstractSyntax) {
    client_.Host = "127.0.0.1";
    client_.Port = std::to_string(port);
    client_.SetCallingAETitle("SCU");
    client_.SetCalledAETitle("ARCHIVE");
    auto context = std::make_unique<TRQPresantationContext>(abstractSyntax);
    context->TransferSyntaxes = {kExplicitLE};
    connected_ = client_.Connect(crkCStore, cfNone, std::move(context), false);
    contextID_ = client_.FindContextID(abstractSyntax);
  }
  // Check this before Store or Find. An association can be accepted while its presentation context
  // is refused, so both conditions count.
  bool Ready() const { return connected_ && contextID_ != 0; }

  // The status code the archive answered, or -1.
  int Store(const std::string& sopClass, const std::string& sopInstance, const std::string& dataset) {
    // The two UIDs go into the command, while the data set carries its own class and instance
    // UIDs. Passing different ones is how a row makes the two disagree.
    TMemoryStream data;
    data.Write(dataset.data(), dataset.size());
    data.SetPosition(0);
    const TDimseStatus status = client_.SendCStore(contextID_, sopClass, sopInstance, data);
    // When no response could be received, `status` is not an answer from the archive, so the step
    // status is looked at first.
    return client_.StepStatus() == dcssFailedToReceiveDUL ? -1 : DimseStatusCode(status);
  }

  // The final status code of a C-FIND, or -1; `matches` counts pending
  // answers.
  int Find(const std::string& identifier, int& matches) {
    TDicomMessage request;
    request.SetCommand(dcCFindRQ);
    request.SetMessageID(1);
    request.SetAffectedSOPClassUID(kStudyRootFind);
    request.SetPriority(dpMedium);
    // Announces that an identifier follows the command.
    request.SetNoDataSet(false);
    TMemoryStream command;
    request.SaveToStream(command);
    command.SetPosition(0);
    TMemoryStream data;
    data.Write(identifier.data(), identifier.size());
    data.SetPosition(0);
    if (!client_.SendPData(command, &data, contextID_)) return -1;
    // Set after the send, so a failed send leaves the caller's value alone; callers start it at 0.
    matches = 0;
    for (;;) {
      TMemoryStream answer;
      TMemoryStream answerData;
      std::uint8_t context = 0;
      if (!client_.ReceiveMessage(answer, answerData, context)) return -1;
      // A match's data set may come as a message of its own.
      if (answer.GetSize() == 0) continue;
      TDicomMessage response;
      answer.SetPosition(0);
      response.LoadFromStream(answer);
      // 0xFF00 and 0xFF01 are the two pending codes of C-FIND. Any other status, success or
      // refusal, ends the exchange.
      if (response.StatusCode() != 0xFF00 && response.StatusCode() != 0xFF01) return response.StatusCode();
      ++matches;
    }
  }

 private:
  TDicomClient client_;
  bool connected_ = false;
  // 0 stands for no accepted context; real presentation context IDs are odd and start at 1.
  std::uint8_t contextID_ = 0;
};

// GoogleTest builds a new fixture object for each test, so the two tests do not share an fx_. The
// exact row counts expected below rely on starting from an empty archive.
class RefusalPeerTest : public ::testing::Test {
 protected:
  // fx_ must stay declared before input_, since members are initialised in declaration order and
  // the path comes from fx_. The trailing slash matters because file names are appended directly.
  RefusalPeerTest() : input_(fx_.Dir() + "input/") { fs::create_directories(input_); }

  std::string Write(const TObjectSpec& spec) {
    storetest::WriteObjects(input_, {spec});
    return input_ + spec.file;
  }
  // The patient fields keep the defaults of TObjectSpec, so objects made here belong to the same
  // patient unless a test changes them.
  static TObjectSpec Spec(const std::string& sop, const std::string& study = kStudy1,
                          const std::string& series = kSeries) {
    TObjectSpec spec;
    spec.file = sop + ".dcm";
    spec.sop = sop;
    spec.study = study;
    spec.series = series;
    return spec;
  }
  // The -d output is needed because LastStatus reads the status from it. The tool's exit code is
  // not used, and a run that prints no status gives -1.
  int StoreSCU(const std::string& file) {
    const TRun run = fx_.StoreSCU("SCU", "ARCHIVE", "-d", {file});
    return LastStatus(run.output);
  }
  int Rows(const std::string& sop) {
    return std::stoi(
        fx_.Database().QueryValue("select count(*) from dicominstan where dcm080018 = '" + sop + "'"));
  }
  // Files of the object in the archive, outside the DELETE folder.
  int Files(const std::string& sop) {
    int n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(fx_.Storage())) {
      const std::string path = entry.path().string();
      // The dot after the UID keeps 1.2.3.71.1 from also counting a file of 1.2.3.71.11; rfind
      // with position 0 is a starts-with test.
      if (entry.is_regular_file() && path.find("DELETE") == std::string::npos &&
          entry.path().filename().string().rfind(sop + ".", 0) == 0) {
        ++n;
      }
    }
    return n;
  }

  TServiceFixture fx_;
  std::string input_;
};

TEST_F(RefusalPeerTest, WhatTheSenderIsToldAndWhatTheArchiveHolds) {
  // Filed first: the object whose series, study and patient the rows below
  // reach for.
  ASSERT_EQ(StoreSCU(Write(Spec("1.2.3.71.1"))), 0);
  // Written to disk but not sent yet. Several rows alter these bytes or the command around them
  // and must be refused; the last row sends them unaltered and must succeed, which shows that the
  // alterations caused the refusals.
  const std::string valid = storetest::DatasetBytes(Write(Spec("1.2.3.71.5")));
  ASSERT_FALSE(valid.empty());

  // Reuses kSeries under kStudy2, so the series UID is what clashes. The next object takes a new
  // series, ending in .9, so that its clash is the study under a different patient.
  TObjectSpec otherStudy = Spec("1.2.3.71.2", kStudy2);
  otherStudy.id = "PID2";
  otherStudy.name = "ROE^JANE";
  TObjectSpec otherPatient = Spec("1.2.3.71.3", kStudy1, std::string(kSeries) + ".9");
  otherPatient.id = "PID3";
  otherPatient.name = "POE^JIM";
  TObjectSpec changed = Spec("1.2.3.71.1");
  // A file name of its own, because the row before it sends 1.2.3.71.1.dcm again and needs that
  // file unchanged.
  changed.file = "changed.dcm";
  changed.name = "DOE^JOHNNY";

  struct TRow {
    const char* name;
    std::function<int()> send;
    int status;       // the code the sender receives
    std::string sop;  // the object looked for afterwards
    int held;         // its rows and files afterwards
  };
  // The callbacks capture locals by reference and run in the loop below, so nothing is sent while
  // the table is built.
  const std::vector<TRow> rows = {
      {"series stored under another study", [&] { return StoreSCU(Write(otherStudy)); }, 0xC000, "1.2.3.71.2",
       0},
      {"study stored under another patient", [&] { return StoreSCU(Write(otherPatient)); }, 0xC000,
       "1.2.3.71.3", 0},
      {"the same object again", [&] { return StoreSCU(input_ + "1.2.3.71.1.dcm"); }, 0x0000, "1.2.3.71.1", 1},
      {"another object under the stored UID", [&] { return StoreSCU(Write(changed)); }, 0xA705, "1.2.3.71.1",
       1},
      {"unclosed sequence at the end of the data set",
       [&] {
         TRawDimse raw(fx_.Port(), kSecondaryCapture);
         return raw.Ready()
                    ? raw.Store(kSecondaryCapture, "1.2.3.71.5", valid + UnclosedSequence(0xFFFA, 0xFFFA))
                    : -2;
       },
       0xC000, "1.2.3.71.5", 0},
      {"data set cut inside its pixel data",
       [&] {
         // The pixel data element still announces its full length while 100 bytes are missing.
         // `valid` must be longer than 100 bytes, or the subtraction wraps and substr returns the
         // whole string.
         TRawDimse raw(fx_.Port(), kSecondaryCapture);
         return raw.Ready() ? raw.Store(kSecondaryCapture, "1.2.3.71.5", valid.substr(0, valid.size() - 100))
                            : -2;
       },
       0xC000, "1.2.3.71.5", 0},
      {"command names another SOP instance",
       [&] {
         TRawDimse raw(fx_.Port(), kSecondaryCapture);
         return raw.Ready() ? raw.Store(kSecondaryCapture, "1.2.3.71.6", valid) : -2;
       },
       0xA900, "1.2.3.71.5", 0},
      {"command names another SOP class",
       [&] {
         // The context is proposed for CT as well, so command and context agree and the data set's
         // own class is the one that differs.
         TRawDimse raw(fx_.Port(), kCTImage);
         return raw.Ready() ? raw.Store(kCTImage, "1.2.3.71.5", valid) : -2;
       },
       0xA900, "1.2.3.71.5", 0},
      {"the same data set under its own command",
       [&] {
         TRawDimse raw(fx_.Port(), kSecondaryCapture);
         return raw.Ready() ? raw.Store(kSecondaryCapture, "1.2.3.71.5", valid) : -2;
       },
       0x0000, "1.2.3.71.5", 1},
  };
  for (const TRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.send(), row.status);
    EXPECT_EQ(Rows(row.sop), row.held);
    EXPECT_EQ(Files(row.sop), row.held);
  }
  // Nothing of the refused objects reached the rows of the patient tree.
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from study"), "1");
  // One of each although two objects were filed: 1.2.3.71.1 and 1.2.3.71.5 share patient, study
  // and series.
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from patients"), "1");
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from dicomseries"), "1");

  // A C-GET of the first study serves its own two objects, each once.
  const std::string got = fx_.Dir() + "got/";
  fs::create_directories(got);
  const TRun get =
      fx_.Tool("getscu", "-v -S -od " + got + " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy1);
  EXPECT_NE(get.output.find("(Success)"), std::string::npos) << get.output;
  int received = 0;
  for (const auto& entry : fs::directory_iterator(got)) received += entry.is_regular_file() ? 1 : 0;
  // The two are 1.2.3.71.1 and 1.2.3.71.5.
  EXPECT_EQ(received, 2);
}

TEST_F(RefusalPeerTest, FindAnswersNameTheirCharacterSetAndRefuseBadIdentifiers) {
  const std::string yamada = "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E";
  const std::string mueller = "M\xC3\xBCller^Hans";
  TObjectSpec japanese =
      Spec("1.2.3.72.1", "1.2.826.0.1.3680043.2.1125.72.1", "1.2.826.0.1.3680043.2.1125.72.1.1");
  japanese.charset = "ISO_IR 192";
  japanese.name = yamada;
  japanese.id = "PIDJ";
  TObjectSpec latin =
      Spec("1.2.3.72.2", "1.2.826.0.1.3680043.2.1125.72.2", "1.2.826.0.1.3680043.2.1125.72.2.1");
  latin.charset = "ISO_IR 100";
  latin.name = mueller;
  latin.id = "PIDL";
  ASSERT_EQ(StoreSCU(Write(japanese)), 0);
  ASSERT_EQ(StoreSCU(Write(latin)), 0);

  struct TAnswer {
    const char* name;
    std::string patientID;
    std::string charset;  // (0008,0005) of the answer; empty: none
    std::string nameBytes;
  };
  // Names are compared as raw bytes in the answer's own character set: the name stored from C3 BC
  // must come back with the single byte FC.
  const TAnswer answers[] = {
      {"beyond Latin-1: UTF-8, said", "PIDJ", "ISO_IR 192", yamada},
      {"Latin-1 holds it: Latin-1, said", "PIDL", "ISO_IR 100", "M\xFCller^Hans"},
      {"plain ASCII: no character set", "PID1", "", "DOE^JOHN"},
  };
  // Supplies the PID1 row through the default patient, and is the third study that the last query
  // of this test counts.
  ASSERT_EQ(StoreSCU(Write(
                Spec("1.2.3.72.3", "1.2.826.0.1.3680043.2.1125.72.3", "1.2.826.0.1.3680043.2.1125.72.3.1"))),
            0);
  for (const TAnswer& a : answers) {
    SCOPED_TRACE(a.name);
    // One folder per patient, so rsp0001.dcm cannot be left over from an earlier query.
    const std::string out = fx_.Dir() + "find-" + a.patientID + "/";
    fs::create_directories(out);
    const TRun run = fx_.Tool("findscu", "-d -P -X -od " + out +
                                             " -k QueryRetrieveLevel=PATIENT -k PatientID=" + a.patientID +
                                             " -k PatientName");
    EXPECT_EQ(LastStatus(run.output), 0) << run.output;
    const std::string file = out + "rsp0001.dcm";
    ASSERT_TRUE(fs::exists(file)) << run.output;
    TFileStream stream(file, TFileMode::OpenRead);
    TFileDicomDataset answer;
    answer.LoadFileFromStream(stream);
    TDataElement* charset = answer.FindElement(0x00080005);
    // A missing element and an empty one both read as an empty string, which is what the ASCII row
    // expects.
    EXPECT_EQ(charset != nullptr && charset->GetValueCount() > 0 ? charset->GetString(0) : std::string(),
              a.charset);
    TDataElement* name = answer.FindElement(0x00100010);
    ASSERT_NE(name, nullptr);
    // Compares the prefix because DICOM pads odd lengths: the 11 bytes of the Latin-1 name take 12
    // in the data set, and a trailing space must not fail the check.
    EXPECT_EQ(name->GetString(0).substr(0, a.nameBytes.size()), a.nameBytes);
  }

  // Queries the archive cannot answer as meant.
  struct TQuery {
    const char* name;
    std::function<int()> send;
    int status;
  };
  // The space makes the length even. This element goes first because tags in a data set must
  // ascend, and (0008,0052) comes before the (0020,000D) that follows.
  const std::string study = Element(0x0008, 0x0052, "CS", "STUDY ");
  const TQuery queries[] = {
      {"no query retrieve level",
       [&] { return LastStatus(fx_.Tool("findscu", "-d -S -k StudyInstanceUID").output); }, 0xA900},
      {"not a level",
       [&] {
         return LastStatus(
             fx_.Tool("findscu", "-d -S -k QueryRetrieveLevel=FRAME -k StudyInstanceUID").output);
       },
       0xA900},
      {"element length past the end",
       [&] {
         TRawDimse raw(fx_.Port(), kStudyRootFind);
         int matches = 0;
         // The element announces 64 bytes and 3 follow.
         const int status =
             raw.Ready() ? raw.Find(study + Element(0x0020, 0x000D, "UI", "1.2", 64), matches) : -2;
         // A refusal must come without any match before it; a pending answer turns the result into
         // -3 even if the final status is right.
         return matches == 0 ? status : -3;
       },
       0xC000},
      {"unclosed sequence",
       [&] {
         TRawDimse raw(fx_.Port(), kStudyRootFind);
         int matches = 0;
         const int status =
             raw.Ready()
                 ? raw.Find(study + Element(0x0020, 0x000D, "UI", "") + UnclosedSequence(0x0040, 0x0275),
                            matches)
                 : -2;
         return matches == 0 ? status : -3;
       },
       0xC000},
      {"a whole identifier is answered",
       [&] {
         TRawDimse raw(fx_.Port(), kStudyRootFind);
         int matches = 0;
         // The same identifier as in the row above without the open sequence, so that row's
         // refusal is due to the sequence.
         const int status = raw.Ready() ? raw.Find(study + Element(0x0020, 0x000D, "UI", ""), matches) : -2;
         // The empty Study Instance UID matches all three studies stored above. A failed
         // association leaves matches at 0 and so ends as -3 here, not -2.
         return matches == 3 ? status : -3;
       },
       0x0000},
  };
  for (const TQuery& q : queries) {
    SCOPED_TRACE(q.name);
    EXPECT_EQ(q.send(), q.status);
  }
}

}  // namespace
