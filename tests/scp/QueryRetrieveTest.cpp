// Query and retrieve through the listening instance with the DCMTK tools:
// levels and models, the move destinations and outcomes, parallel sending,
// C-GET and cancellation.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "scp/DicomQueryRetrieve.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "support/db/StoreFixtures.h"

namespace {

using controltest::Shell;
using controltest::TRun;
using servicetest::TServiceFixture;

// SetUp sends a small archive through the instance's own store service, and the tests then query
// it, move it and get it back. Most checks read the text the DCMTK tools print; others compare
// access rows, log lines or the bytes of the files that arrive. A move request names its target
// only by AE title, so a test must register that title first, with StartDestination for a real
// storescp or AddDestination for any other port. The level and model test needs none of this and
// calls the two lookup functions directly.
constexpr const char* kStudy1 = "1.2.826.0.1.3680043.2.1125.61.1";
constexpr const char* kStudy2 = "1.2.826.0.1.3680043.2.1125.61.2";
constexpr const char* kSeries11 = "1.2.826.0.1.3680043.2.1125.61.1.1";
constexpr const char* kSeries12 = "1.2.826.0.1.3680043.2.1125.61.1.2";
constexpr const char* kSeries21 = "1.2.826.0.1.3680043.2.1125.61.2.1";

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The counter of the last move response the tool printed ("Completed",
// "Failed", ...), or -1.
int LastCounter(const std::string& out, const std::string& name) {
  // The name goes into the expression as it is, so it must hold no characters special to a regex.
  // The spaces before the colon may vary in number, as the tool pads its columns.
  const std::regex pattern(name + " Suboperations +: ([0-9]+)");
  int value = -1;
  // Each match overwrites the one before. If the pending responses report 1 and 2 completed and
  // the final one 3, the result is 3.
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pattern); it != std::sregex_iterator(); ++it) {
    value = std::stoi((*it)[1]);
  }
  return value;
}

// Two patients, two studies, three series, four objects, stored through
// the instance itself.
class QueryRetrieveTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps GoogleTest from running the test body, so no test works on a
  // half-filled archive.
  void SetUp() override {
    using storetest::TObjectSpec;
    std::vector<TObjectSpec> objects(4);
    objects[0].file = "a1.dcm";
    objects[0].sop = std::string(kSeries11) + ".1";
    objects[1].file = "a2.dcm";
    objects[1].sop = std::string(kSeries11) + ".2";
    objects[2].file = "a3.dcm";
    objects[2].sop = std::string(kSeries12) + ".1";
    for (int i = 0; i < 3; ++i) objects[i].study = kStudy1;
    objects[0].series = objects[1].series = kSeries11;
    objects[2].series = kSeries12;
    objects[3].file = "b1.dcm";
    objects[3].sop = std::string(kSeries21) + ".1";
    objects[3].study = kStudy2;
    objects[3].series = kSeries21;
    // Only the fourth object gets a patient of its own. The first three keep the defaults of
    // TObjectSpec, which the queries below address as PID1.
    objects[3].name = "ROE^RICK";
    objects[3].id = "PID2";
    // Kept as a member because the parallel sending test writes its own files into the same
    // directory.
    input_ = fx_.Dir() + "input/";
    Shell("mkdir -p " + input_);
    storetest::WriteObjects(input_, objects);
    std::vector<std::string> files;
    for (const auto& o : objects) files.push_back(input_ + o.file);
    TRun store = fx_.StoreSCU("SCU", "ARCHIVE", "", files);
    ASSERT_EQ(store.status, 0) << store.output;
  }

  // A registered destination at 127.0.0.1.
  std::string AddDestination(const std::string& aeTitle, int port, int status = 1) {
    TUserDetails node;
    node.AETitle = aeTitle;
    node.IPAddress = "127.0.0.1";
    // Port 0 is stored as an empty text, which gives the case of a node without a port.
    node.IPPort = port > 0 ? std::to_string(port) : "";
    node.RoleID = controltest::kModalityRole;
    node.UserType = "DICOMModality";
    // The default 1 is an active node; MoveDestinations also passes 0 for a disabled and 2 for a
    // pending one.
    node.Status = status;
    node.LoginName = "dest-" + aeTitle;
    EXPECT_TRUE(fx_.DB().AddUser(node, {}, {}));
    // The title is pasted into the SQL between quotes, so it must not contain an apostrophe.
    return fx_.Database().QueryValue("select id from users where aetitle = '" + aeTitle + "'");
  }

  // storescp writing into `received`, registered as DEST once it listens.
  std::unique_ptr<testsupport::TBackground> StartDestination(const std::string& received) {
    int port = 0;
    auto scp = testsupport::StartListeningPeer(
        port, [&](int p) { return "storescp -v -od " + received + " -aet DEST " + std::to_string(p); },
        fx_.Dir() + "storescp.log");
    // The ASSERT macros work only in functions that return void, so the failure is recorded by
    // hand and the null pointer handed back. Callers have to check the result before they go on.
    if (!scp) {
      ADD_FAILURE() << testsupport::ReadFile(fx_.Dir() + "storescp.log");
      return scp;
    }
    AddDestination("DEST", port);
    return scp;
  }

  TServiceFixture fx_;
  std::string input_;
};

TEST(QueryRetrieveLevels, LevelAndModelSelection) {
  struct TCase {
    std::string name;
    std::vector<std::string> level;  // values of (0008,0052); empty: no element
    // Tells a missing element from one that is there without a value; the value list is empty in
    // both cases.
    bool present;
    std::string sopClass;
    // The expected return value of GetQRLevel. The level itself is compared only when this is
    // true.
    bool found;
    TQRLevel expected;
  };
  // The last component of these UIDs selects the operation: 1 is find, 2 move and 3 get. The one
  // before it selects the root, 1 for patient and 2 for study.
  const std::string patientFind = "1.2.840.10008.5.1.4.1.2.1.1";
  const std::string studyFind = "1.2.840.10008.5.1.4.1.2.2.1";
  const std::string studyMove = "1.2.840.10008.5.1.4.1.2.2.2";
  // The operation matters as well as the text: one empty value is accepted for a move, with
  // qrlNone as the level, but refused for a find. An element with no value at all, a missing
  // element and an unknown word are refused in the cases listed. Lower case and a trailing pad
  // space do no harm.
  const std::vector<TCase> cases = {
      {"each level word", {"SERIES"}, true, studyMove, true, qrlSeries},
      {"lower case", {"study"}, true, studyFind, true, qrlStudy},
      {"IMAGE", {"IMAGE"}, true, patientFind, true, qrlObjectInstance},
      {"padded", {"PATIENT "}, true, studyMove, true, qrlPatient},
      {"empty value names no level", {""}, true, studyMove, true, qrlNone},
      {"empty value, a find", {""}, true, studyFind, false, qrlNone},
      {"not a level, patient root find", {"FRAME"}, true, patientFind, false, qrlNone},
      {"no element, study root find", {}, false, studyFind, false, qrlNone},
      {"element without value, patient root find", {}, true, patientFind, false, qrlNone},
      {"no element, a move", {}, false, studyMove, false, qrlNone},
      {"not a level, a move", {"FRAME"}, true, studyMove, false, qrlNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset query;
    if (c.present) {
      auto element = std::make_unique<TStringDataElement>(0x00080052, VR_CS);
      for (const auto& v : c.level) element->AddString(v);
      query.AddElement(std::move(element));
    }
    TQRLevel level = qrlNone;
    EXPECT_EQ(GetQRLevel(query, c.sopClass, level), c.found);
    if (c.found) {
      EXPECT_EQ(level, c.expected);
    }
  }
  // The model is held as an int so that -1 can stand for a UID that must not be recognised. The
  // sixth UID is the first one without its last component, so a match on the beginning alone would
  // fail here.
  const std::vector<std::pair<std::string, int>> models = {
      {"1.2.840.10008.5.1.4.1.2.1.1", qrFindPatientRoot},
      {"1.2.840.10008.5.1.4.1.2.2.3", qrGetStudyRoot},
      {"1.2.840.10008.5.1.4.31", qrModalityWorklistProtocol},
      {"1.2.840.10008.5.1.4.1.2.5.3", qrGetWithoutBulkData},
      {"1.2.840.10008.5.1.4.32.1", qrFindGeneralWorklist},
      {"1.2.840.10008.5.1.4.1.2.1", -1},
      {"", -1}};
  for (const auto& [uid, model] : models) {
    SCOPED_TRACE(uid);
    TQRInformationModel found = qrFindPatientRoot;
    EXPECT_EQ(GetQRInformationModel(uid, found), model >= 0);
    if (model >= 0) {
      EXPECT_EQ(found, model);
    }
  }
}

TEST_F(QueryRetrieveTest, FindByModelAndLevel) {
  // The first query matches nothing and still leaves its access row.
  TRun none = fx_.Tool("findscu", "-v -S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=9.9.9");
  EXPECT_EQ(none.status, 0) << none.output;
  EXPECT_EQ(Count(none.output, "(Pending)"), 0) << none.output;
  EXPECT_EQ(fx_.AccessRows("find"), 1);

  struct TCase {
    std::string name;
    std::string args;
    int pending;  // -1: the request fails; -2: the identifier is refused
  };
  // The counts follow from SetUp: PID1 has one study with two series, of which kSeries11 holds two
  // objects and kSeries12 one. Keys without a value match everything and ask for the attribute to
  // be returned.
  const std::vector<TCase> cases = {
      {"patient root, patients", "-P -k QueryRetrieveLevel=PATIENT -k PatientID -k PatientName", 2},
      {"patient root, studies of a patient",
       "-P -k QueryRetrieveLevel=STUDY -k PatientID=PID1 -k StudyInstanceUID", 1},
      {"patient root, series of a study",
       std::string("-P -k QueryRetrieveLevel=SERIES -k PatientID=PID1 -k StudyInstanceUID=") + kStudy1 +
           " -k SeriesInstanceUID",
       2},
      {"patient root, images of a series",
       std::string("-P -k QueryRetrieveLevel=IMAGE -k PatientID=PID1 -k StudyInstanceUID=") + kStudy1 +
           " -k SeriesInstanceUID=" + kSeries11 + " -k SOPInstanceUID",
       2},
      {"patient root, not a level: refused", "-P -k QueryRetrieveLevel=FRAME -k PatientID", -2},
      {"study root, no level: refused", "-S -k StudyInstanceUID", -2},
      {"study root, studies", "-S -k QueryRetrieveLevel=STUDY -k StudyInstanceUID", 2},
      {"study root, level in lower case", "-S -k QueryRetrieveLevel=study -k StudyInstanceUID", 2},
      {"study root, series",
       std::string("-S -k QueryRetrieveLevel=SERIES -k StudyInstanceUID=") + kStudy1 +
           " -k SeriesInstanceUID",
       2},
      {"study root, images",
       std::string("-S -k QueryRetrieveLevel=IMAGE -k StudyInstanceUID=") + kStudy1 +
           " -k SeriesInstanceUID=" + kSeries12 + " -k SOPInstanceUID",
       1},
      {"study root at the patient level", "-S -k QueryRetrieveLevel=PATIENT -k PatientID", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRun run = fx_.Tool("findscu", "-v " + c.args);
    // Two refusals are told apart. A missing or unknown level is answered as an identifier that
    // does not match the SOP class, while PATIENT is a real level that the study root cannot serve
    // and gives UnableToProcess.
    if (c.pending < 0) {
      EXPECT_NE(
          run.output.find(c.pending == -1 ? "Failed: UnableToProcess" : "Error: DataSetDoesNotMatchSOPClass"),
          std::string::npos)
          << run.output;
      EXPECT_EQ(Count(run.output, "(Pending)"), 0) << run.output;
    } else {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(Count(run.output, "(Pending)"), c.pending) << run.output;
      EXPECT_NE(run.output.find("(Success)"), std::string::npos) << run.output;
    }
  }
}

// Answers only the tool's output, so callers judge the move by its text and not by the exit
// status. The -d option makes movescu dump each response, which is where LastCounter finds its
// numbers. Further options go in through `extra`.
std::string MoveStudy(TServiceFixture& fx, const std::string& destination, const std::string& study,
                      const std::string& extra = "") {
  return fx
      .Tool("movescu", "-d " + extra + " -S -aem " + destination +
                           " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + study)
      .output;
}

TEST_F(QueryRetrieveTest, MoveToARegisteredStoreSCP) {
  const std::string received = fx_.Dir() + "received/";
  Shell("mkdir -p " + received);
  auto scp = StartDestination(received);
  ASSERT_TRUE(scp);

  const std::string out = MoveStudy(fx_, "DEST", kStudy1);
  // Three files give a pending response after the first and after the second. The final response
  // is printed as "Received Final Move Response" and so is not counted here.
  EXPECT_EQ(Count(out, "Received Move Response "), 2) << out;  // pending, none after the last file
  EXPECT_NE(out.find("Received Final Move Response"), std::string::npos) << out;
  EXPECT_NE(out.find("0x0000: Success"), std::string::npos) << out;
  EXPECT_EQ(LastCounter(out, "Completed"), 3) << out;
  EXPECT_EQ(LastCounter(out, "Failed"), 0) << out;
  EXPECT_EQ(LastCounter(out, "Remaining"), 0) << out;
  // Each file arrives as it lies in the archive, after the meta header.
  for (const std::string& sop :
       {std::string(kSeries11) + ".1", std::string(kSeries11) + ".2", std::string(kSeries12) + ".1"}) {
    SCOPED_TRACE(sop);
    // The stored name is only known to begin with the SOP instance UID, hence the wildcard. Paths
    // containing DELETE are left out, and only the first hit is used.
    const TRun stored = Shell("find " + fx_.Storage() + " -name '" + sop + "*.dcm' -not -path '*DELETE*'");
    const std::string storedPath = stored.output.substr(0, stored.output.find('\n'));
    ASSERT_FALSE(storedPath.empty());
    // With -F grep takes the dots of the UID literally instead of as any character. The name is
    // searched for within the listing because storescp puts a prefix before the UID.
    const TRun got = Shell("ls " + received + " | grep -F '" + sop + "'");
    const std::string gotPath = received + got.output.substr(0, got.output.find('\n'));
    // Compared inside EXPECT_TRUE so that a difference does not print both files' bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(storetest::DatasetBytes(gotPath) == storetest::DatasetBytes(storedPath));
  }
  EXPECT_GE(fx_.AccessRows("move"), 2);  // one per series
}

TEST_F(QueryRetrieveTest, MoveDestinations) {
  const testsupport::THeldPort held;  // nobody listens there
  const int silent = held.Port();
  // GONE, OFF and WAITING share one port and differ only in status. The two inactive ones are
  // refused as unknown before anything is sent, while GONE is active, gets as far as the
  // connection and loses all three objects of the study.
  AddDestination("GONE", silent);
  AddDestination("OFF", silent, 0);
  AddDestination("WAITING", silent, 2);
  AddDestination("NOPORT", 0);
  struct TCase {
    std::string name;
    std::string destination;
    std::string status;
    int failed;  // -1: not looked at
  };
  const std::vector<TCase> cases = {
      {"unknown title", "NOBODY", "Refused: MoveDestinationUnknown", 0},
      {"disabled node", "OFF", "Refused: MoveDestinationUnknown", 0},
      {"pending node", "WAITING", "Refused: MoveDestinationUnknown", 0},
      {"node without port", "NOPORT", "Refused: MoveDestinationUnknown", 0},
      {"unreachable node", "GONE", "Refused: OutOfResourcesSubOperations", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = MoveStudy(fx_, c.destination, kStudy1);
    EXPECT_NE(out.find(c.status), std::string::npos) << out;
    // LastCounter gives -1 when the output has no such counter. The max turns that into 0, so a
    // refusal passes whether or not it prints counters.
    EXPECT_EQ(std::max(LastCounter(out, "Failed"), 0), c.failed) << out;
    EXPECT_LE(LastCounter(out, "Completed"), 0) << out;
  }
  EXPECT_TRUE(fx_.Logged("[DicomControl] HandleMove - Move destination OFF is not active."));
}

TEST_F(QueryRetrieveTest, MoveWithoutLevelIsRefusedAndDumped) {
  const testsupport::THeldPort silent;
  // The destination is registered and active so that the missing level is the only reason left for
  // the refusal.
  AddDestination("DEST", silent.Port());
  const std::string out =
      fx_.Tool("movescu", std::string("-v -S -aem DEST -k StudyInstanceUID=") + kStudy2).output;
  EXPECT_NE(out.find("Failed: UnableToProcess"), std::string::npos) << out;
  // The expected text runs over a line break into the dump, so it also fixes the dump's layout.
  // The study UID is the only key the request carried.
  EXPECT_TRUE(fx_.Logged(
      std::string("[DicomControl] Unable to find query retrieve level. Dataset: Main dataset\r\n") +
      "  (0020.000D)/UI/[1]: \"" + kStudy2 + "\""));
}

TEST_F(QueryRetrieveTest, ParallelSendingKeepsToTheNodesLimit) {
  const std::string study = "1.2.826.0.1.3680043.2.1125.61.3";
  // A study of its own, with all sixteen objects in one series, leaves the three objects of
  // kStudy1 as the other checks expect them.
  std::vector<storetest::TObjectSpec> objects(16);
  std::vector<std::string> files;
  for (int i = 0; i < 16; ++i) {
    objects[i].file = "c" + std::to_string(i) + ".dcm";
    objects[i].sop = study + ".1." + std::to_string(i + 1);
    objects[i].study = study;
    objects[i].series = study + ".1";
    objects[i].pixelBytes = 65536;
    files.push_back(input_ + objects[i].file);
  }
  storetest::WriteObjects(input_, objects);
  ASSERT_EQ(fx_.StoreSCU("SCU", "ARCHIVE", "", files).status, 0);

  struct TCase {
    std::string threads;
    int most;
  };
  int n = 0;
  // The value x is not a number and must behave like a limit of one sending thread.
  for (const TCase& c : {TCase{"4", 4}, TCase{"x", 1}, TCase{"1", 1}}) {
    SCOPED_TRACE(c.threads);
    // A new sink for each case starts its counters afresh, so 16 stored objects belong to this
    // move alone.
    servicetest::TStoreSink sink;
    // A destination of its own per case (a title from the port could
    // repeat).
    const std::string title = "SINK" + std::to_string(++n);
    AddDestination(title, sink.Port());
    fx_.SetNodeOption("maxsendthreads", c.threads);
    const std::string out = MoveStudy(fx_, title, study);
    EXPECT_NE(out.find("0x0000: Success"), std::string::npos) << out;
    EXPECT_EQ(LastCounter(out, "Completed"), 16) << out;
    EXPECT_EQ(sink.Stored(), 16);
    // The limit is an upper bound only. How many transfers really overlap depends on timing, so
    // the test does not ask for four at once.
    EXPECT_LE(sink.MaxActive(), c.most);
    EXPECT_GE(sink.MaxActive(), 1);
  }
}

TEST_F(QueryRetrieveTest, CancelDuringAMove) {
  const std::string received = fx_.Dir() + "received/";
  Shell("mkdir -p " + received);
  auto scp = StartDestination(received);
  ASSERT_TRUE(scp);
  const std::string out = MoveStudy(fx_, "DEST", kStudy1, "--cancel 1");
  // The cancel is seen after the instance in progress.
  EXPECT_NE(out.find("0xfe00: Cancel"), std::string::npos) << out;
  EXPECT_GE(LastCounter(out, "Completed"), 1) << out;
  // No instance may be lost from the count. With at least one completed and one remaining out of
  // three, the result is either 1 and 2 or 2 and 1.
  EXPECT_EQ(LastCounter(out, "Completed") + LastCounter(out, "Remaining"), 3) << out;
  EXPECT_GE(LastCounter(out, "Remaining"), 1) << out;
}

TEST_F(QueryRetrieveTest, GetRetrievesAStudyAsStored) {
  const std::string received = fx_.Dir() + "got/";
  Shell("mkdir -p " + received);
  const std::string out =
      fx_.Tool("getscu", std::string("-v -S -od ") + received +
                             " -k QueryRetrieveLevel=STUDY -k StudyInstanceUID=" + kStudy1)
          .output;
  EXPECT_NE(out.find("(Success)"), std::string::npos) << out;
  const TRun list = Shell("ls " + received);
  // A received file may be recognised by the ending .dcm or by the prefix SC., so both are
  // counted. A name with both would count twice, so the sum is 3 only if each name has just one of
  // them.
  EXPECT_EQ(Count(list.output, ".dcm") + Count(list.output, "SC."), 3) << list.output;
  // One object of each series is compared.
  for (const std::string& sop : {std::string(kSeries11) + ".1", std::string(kSeries12) + ".1"}) {
    SCOPED_TRACE(sop);
    const TRun stored = Shell("find " + fx_.Storage() + " -name '" + sop + "*.dcm' -not -path '*DELETE*'");
    const std::string storedPath = stored.output.substr(0, stored.output.find('\n'));
    const TRun got = Shell("ls " + received + " | grep -F '" + sop + "'");
    const std::string gotPath = received + got.output.substr(0, got.output.find('\n'));
    ASSERT_FALSE(storedPath.empty());
    EXPECT_TRUE(storetest::DatasetBytes(gotPath) == storetest::DatasetBytes(storedPath));
  }
  // The study has two series, and at least as many access rows are expected.
  EXPECT_GE(fx_.AccessRows("get"), 2);
}

}  // namespace
