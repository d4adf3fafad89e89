// The radiology services through the listening instance: worklist queries
// shaped by the node's options (findscu), procedure steps and storage
// commitment requests (dcmjs-dimse).
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/network/DimseTestSupport.h"
#include "platform/Stream.h"
#include "scp/DicomQueryRetrieve.h"
#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/TempDir.h"
#include "support/db/QueryFixture.h"

namespace {

using testsupport::NServiceResultLine;
using testsupport::NServiceStatus;

using controltest::Shell;
using controltest::TRun;
using querytest::Put;
using querytest::PutItem;
using servicetest::TServiceFixture;

// The local date as YYYYMMDD, the form of a DICOM date. The worklist entries are scheduled on it,
// and the cases derive last year from it.
std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &local);
  return text;
}

// Moves on by one character after each hit, so overlapping matches are counted as well.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stores a data set as one row of the map's table and returns the value of the row's first column,
// which AddEntry uses as the patient's key. A given serverPatId replaces what the map filled in,
// and that ties a request to its patient.
std::string InsertRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& ds,
                      const std::string& serverPatId = {}) {
  // Converts the caller's own data set, and does so first, so that the columns and the stored blob
  // are both made from the UTF-8 text.
  ConvertDatasetToUTF8(ds);
  EXPECT_TRUE(map.FillFromDataset(ds));
  if (!serverPatId.empty()) map.Row().FindItem("serverpatid")->SetAsString(serverPatId);
  querytest::SetBlob(map.Row(), "dicomdataset", ds);
  EXPECT_TRUE(db.InsertDataset(map.TableName(), map.Row()));
  return map.Row().GetItem(0).GetAsString();
}

// One worklist entry: patient, request, requested procedure and step.
void AddEntry(TDBInterface& db, const std::string& name, const std::string& id, const std::string& sex,
              const std::string& station, const std::string& step) {
  TDicomDataset patient;
  // Declares the text as UTF-8, which the name needs: the ü of Müller is passed as the bytes C3
  // BC.
  Put(patient, 0x00080005, "ISO_IR 192");
  Put(patient, 0x00100010, name);
  Put(patient, 0x00100020, id);
  Put(patient, 0x00100040, sex);
  TPatientsDatasetDBMap patientMap(db);
  // This key is used twice: for the patient's ID rows, and as serverpatid in the row of the
  // request.
  const std::string patientID = InsertRow(db, patientMap, patient);
  TArrayOfPatientID ids;
  GetPatientIDs(patient, ids);
  db.AddPatientIDs(patientID, ids);
  // The remaining rows belong together by shared values. For step S1 the request and the procedure
  // both carry accession number ACCS1, and the procedure and the scheduled step both carry
  // procedure ID RPS1. A step name used twice would mix two entries.
  TDicomDataset request;
  Put(request, 0x00080050, "ACC" + step);
  Put(request, 0x0020000D, "1.2.826.0.1.3680043.2.1125.62." + step);
  TImgServReqDatasetDBMap requestMap(db);
  InsertRow(db, requestMap, request, patientID);
  TDicomDataset procedure;
  Put(procedure, 0x00401001, "RP" + step);
  Put(procedure, 0x00080050, "ACC" + step);
  TReqProcedureDatasetDBMap procedureMap(db);
  InsertRow(db, procedureMap, procedure);
  TDicomDataset sps;
  Put(sps, 0x00401001, "RP" + step);
  TDicomDataset& item = PutItem(sps, 0x00400100);
  Put(item, 0x00400001, station);
  Put(item, 0x00400002, Today());
  Put(item, 0x00400003, "080000");
  Put(item, 0x00080060, "CT");
  Put(item, 0x00400009, step);
  TSchProStepDatasetDBMap spsMap(db);
  InsertRow(db, spsMap, sps);
}

// GoogleTest makes a new object for each test, so entries and node options do not carry over from
// one test to the next.
class WorklistMppsTest : public ::testing::Test {
 protected:
  TServiceFixture fx_;
};

// Runs the same query under different options of the calling node. The cases share one archive and
// run in order, so each first switches off the option of the case before it.
TEST_F(WorklistMppsTest, WorklistOptionsOfTheNode) {
  AddEntry(fx_.DB(), "M\xC3\xBCller^Hans", "W1", "M", "SCU", "S1");
  // Scheduled for another station, so that limiting the query to the calling title SCU leaves one
  // answer of two.
  AddEntry(fx_.DB(), "Roe^Rick", "W2", "M", "OTHER", "S2");
  // Keys without a value restrict nothing and only ask for the attribute to be returned.
  const std::string base =
      "-v -W -k PatientName -k PatientID -k PatientSex -k ScheduledProcedureStepSequence[0].Modality "
      "-k ScheduledProcedureStepSequence[0].ScheduledStationAETitle "
      "-k ScheduledProcedureStepSequence[0].ScheduledProcedureStepID ";
  struct TCase {
    std::string name;
    std::string option;  // "key=value" of an extuser setting, or empty
    std::string keys;
    int answers;
    std::string present;  // a text every answer dump holds
    std::string absent;   // a text no answer dump holds
  };
  // In 2024 this gives the range 20230101-20231231, which cannot hold entries scheduled for today.
  const std::string lastYear = std::to_string(std::stoi(Today().substr(0, 4)) - 1);
  // The date and weight queries each come twice, without and with the option, so that the change
  // from 0 to 2 answers can only come from the option. The entries have no weight, so a query for
  // weight 0 finds nobody until the zero is removed.
  const std::vector<TCase> cases = {
      {"no option: every entry", "", "", 2, "(0010,0040) CS [M", "(0020,000d)"},
      {"calling AE title as station", "usecallingaetinmwl=t", "", 1, "[SCU", "OTHER"},
      {"study UID added", "mwladdstudyuid=t", "", 2, "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.62.", ""},
      {"last year's dates without the option", "",
       "-k ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=" + lastYear + "0101-" +
           lastYear + "1231",
       0, "", ""},
      {"dates replaced by today", "mwlreplacedate=t",
       "-k ScheduledProcedureStepSequence[0].ScheduledProcedureStepStartDate=" + lastYear + "0101-" +
           lastYear + "1231",
       2, "", ""},
      {"weight 0 matches nobody", "", "-k PatientWeight=0", 0, "", ""},
      {"zero values removed", "removezerovalues=t", "-k PatientWeight=0", 2, "", ""},
      {"sex sent empty", "mwlemptysent.00100040=t", "", 2, "(0010,0040) CS (no value available)", "CS [M"},
  };
  std::string lastOption;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Options are split at the first equals sign: "mwlemptysent.00100040=t" gives that dotted name
    // and the value "t". A case without an option leaves lastOption empty, and there is nothing to
    // switch off after it.
    if (!lastOption.empty()) fx_.SetNodeOption(lastOption.substr(0, lastOption.find('=')), "f");
    if (!c.option.empty())
      fx_.SetNodeOption(c.option.substr(0, c.option.find('=')), c.option.substr(c.option.find('=') + 1));
    lastOption = c.option;
    TRun run = fx_.Tool("findscu", base + c.keys);
    EXPECT_EQ(run.status, 0) << run.output;
    // With -v findscu prints "(Pending)" for each answer that carries a match, so this counts the
    // matches.
    EXPECT_EQ(Count(run.output, "(Pending)"), c.answers) << run.output;
    // The answers, without the tool's echo of the request.
    const auto first = run.output.find("(Pending)");
    // The echo has to go because it lists the query keys and could satisfy or break the text
    // checks below. Without any answer the rest is empty.
    const std::string answers = first == std::string::npos ? std::string() : run.output.substr(first);
    if (!c.present.empty()) {
      // The text must come exactly once per answer: two answers need two hits.
      EXPECT_EQ(Count(answers, c.present), c.answers) << run.output;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(Count(answers, c.absent), 0) << run.output;
    }
  }
  // The last case leaves its option on, and no further round switches it off.
  fx_.SetNodeOption(lastOption.substr(0, lastOption.find('=')), "f");
  // At least one row rather than eight, since repeats within the access log's five minutes can
  // share one.
  EXPECT_GE(fx_.AccessRows("mwlfind"), 1);

  // Answers in the node's forced character set: the name in Latin-1 bytes.
  fx_.SetNodeOption("forcecharacterset", "ISO_IR 100");
  const std::string out = fx_.Dir() + "mwl/";
  // The tool writes only into a directory that exists, so it is made before the query.
  Shell("mkdir -p " + out);
  // With -X the answers are written to files, which keep the bytes as received; the printed dump
  // is not needed to judge the character set.
  TRun run = fx_.Tool("findscu", base + "-k PatientID=W1 -X -od " + out);
  EXPECT_EQ(Count(run.output, "(Pending)"), 1) << run.output;
  const TRun files = Shell("ls " + out);
  // PatientID=W1 leaves one answer, so the first name listed is its file.
  const std::string answer = testsupport::ReadFile(out + files.output.substr(0, files.output.find('\n')));
  // The ü stored as C3 BC has to arrive as the single byte FC, and the answer has to name the
  // matching character set as well.
  EXPECT_NE(answer.find("M\xFCller^Hans"), std::string::npos);
  EXPECT_NE(answer.find("ISO_IR 100"), std::string::npos);
}

// One answer as it came over the wire: its status, whether its command
// announced a data set, and whether a whole data set followed.
struct TWireAnswer {
  int status = -1;
  bool announced = false;
  bool dataSet = false;
};

// Reads answers PDV by PDV until a final one is whole; stops early when the
// connection ends, another PDU comes or nothing arrives for 5 s (`ended`).
std::vector<TWireAnswer> ReadAnswers(dimsetest::TRawClient& client, bool& ended) {
  std::vector<TWireAnswer> answers;
  TMemoryStream command;
  ended = false;
  // FF00 and FF01 are the pending statuses, after which more answers follow. A final status ends
  // the reading only once its data set has come, if the command announced one; a data set that
  // stays out therefore ends in the timeout and sets ended.
  auto whole = [&] {
    return !answers.empty() && answers.back().status != 0xFF00 && answers.back().status != 0xFF01 &&
           answers.back().dataSet == answers.back().announced;
  };
  while (!whole()) {
    dimsetest::TPdu pdu = client.Read(5000);
    if (pdu.type != ptPDataTF) {
      ended = true;
      break;
    }
    // A PDU can hold several PDVs, each with a 4-byte length, a context ID and a control byte. The
    // length counts the last two as well: with length 12 the fragment has 10 bytes and the next
    // PDV starts 16 bytes on.
    for (std::size_t at = 0; at + 6 <= pdu.body.size();) {
      std::uint32_t length = 0;
      // The length is big-endian: the bytes 00 00 01 02 give 258.
      for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(pdu.body[at + i]);
      const auto control = static_cast<std::uint8_t>(pdu.body[at + 5]);
      const std::string fragment = pdu.body.substr(at + 6, length - 2);
      at += 4 + length;
      // Bit 0 of the control byte marks a command and bit 1 the last fragment. Data set bytes are
      // dropped; only the last fragment matters, and it counts even when it is empty.
      if ((control & 1) == 0) {
        if ((control & 2) != 0 && !answers.empty()) answers.back().dataSet = true;
        continue;
      }
      // A command may be spread over several PDVs or PDUs, so its fragments are gathered until the
      // last one.
      command.WriteBuffer(fragment);
      if ((control & 2) == 0) continue;
      TDicomMessage message;
      // Writing leaves the position at the end, so it goes back to the start for loading. The
      // buffer is then cleared, or the next command would be added to this one.
      command.SetPosition(0);
      message.LoadFromStream(command);
      command.Clear();
      // The data set counts as not received until its last fragment comes in a later PDV.
      answers.push_back({message.StatusCode(), !message.NoDataSet(), false});
    }
  }
  return answers;
}

// A command that announces a data set is followed by one, also when the
// data set is empty: a worklist query with an empty identifier (as some
// modalities send) and an N-GET whose attributes the step lacks. The
// association then ends with an orderly release.
TEST_F(WorklistMppsTest, EveryAnnouncedDataSetFollowsItsCommand) {
  AddEntry(fx_.DB(), "Roe^Rick", "W2", "M", "SCU", "S2");
  const std::string worklist = "1.2.840.10008.5.1.4.31";
  const std::string mpps = "1.2.840.10008.3.1.2.3.3";
  const std::string retrieve = "1.2.840.10008.3.1.2.3.4";
  const std::string step = "1.2.826.0.1.3680043.2.1125.64.1";
  dimsetest::TRawClient client(fx_.Port());
  ASSERT_TRUE(client.Connected());
  // The contexts are numbered with odd IDs in this order: 1 for the worklist, 3 for creating steps
  // and 5 for reading them. The calls below use these numbers.
  const auto contexts = dimsetest::Contexts({{worklist, {dimsetest::kExplicitLE}},
                                             {mpps, {dimsetest::kExplicitLE}},
                                             {retrieve, {dimsetest::kExplicitLE}}});
  ASSERT_EQ(client.Associate(contexts, 16384, "ARCHIVE", "SCU").type, ptAssociateAC);

  // Encodes one element in explicit VR little endian with the short form, which has a 2-byte
  // length. The status below becomes 40 00 52 02, "CS", 0C 00 and 12 bytes of value. VRs with a
  // 4-byte length, such as SQ or OB, do not fit this form.
  auto element = [](std::uint16_t group, std::uint16_t number, const char* vr, const std::string& value) {
    auto le16 = [](std::uint16_t v) {
      return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    return le16(group) + le16(number) + vr + le16(static_cast<std::uint16_t>(value.size())) + value;
  };
  // The step to read back, made through the wire as a modality would.
  TDicomMessage create;
  create.SetCommand(dcNCreateRQ);
  create.SetMessageID(1);
  create.SetAffectedSOPClassUID(mpps);
  create.SetAffectedSOPInstanceUID(step);
  create.SetNoDataSet(false);
  // The space after IN PROGRESS pads 11 characters to 12, as DICOM values need an even length.
  client.SendMessage(create, element(0x0040, 0x0252, "CS", "IN PROGRESS "), 3);
  bool ended = false;
  std::vector<TWireAnswer> created = ReadAnswers(client, ended);
  ASSERT_EQ(created.size(), 1u);
  // The N-GET below reads this step, so the test stops here if it was not created.
  ASSERT_EQ(created[0].status, 0x0000);

  struct TCase {
    std::string name;
    std::uint8_t contextID;
    TDicomMessage request;
    int pending;  // answers with status FF00 expected
    int status;   // the final status
  };
  TDicomMessage find;
  find.SetCommand(dcCFindRQ);
  find.SetMessageID(2);
  find.SetAffectedSOPClassUID(worklist);
  find.SetPriority(dpMedium);
  // Announces an identifier, which is then sent with no bytes in it.
  find.SetNoDataSet(false);
  TDicomMessage get;
  get.SetCommand(dcNGetRQ);
  get.SetMessageID(3);
  get.SetRequestedSOPClassUID(retrieve);
  get.SetRequestedSOPInstanceUID(step);
  get.SetNoDataSet(true);
  get.SetAttributeIdentifierCount(1);
  get.SetAttributeIdentifier(0, 0x00081030);  // Study Description: the step has none
  // An empty identifier restricts nothing, so the one entry comes back as a pending answer before
  // the final one. The N-GET has a single answer, which is a success although nothing was found.
  const std::vector<TCase> cases = {
      {"worklist query with an empty identifier", 1, find, 1, 0x0000},
      {"N-GET of attributes the step lacks", 5, get, 0, 0x0000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The command, then the identifier as one last fragment of no bytes.
    client.Send(dimsetest::PData(c.contextID, 3, dimsetest::CommandBytes(c.request)) +
                (c.request.NoDataSet() ? std::string() : dimsetest::PData(c.contextID, 2, "")));
    std::vector<TWireAnswer> answers = ReadAnswers(client, ended);
    EXPECT_FALSE(ended);
    // The pending answers plus the final one. A wrong number ends the test, as the exchange would
    // be out of step for the next case.
    ASSERT_EQ(static_cast<int>(answers.size()), c.pending + 1);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answers[i].dataSet, answers[i].announced);
      EXPECT_EQ(answers[i].status, i + 1 < answers.size() ? 0xFF00 : c.status);
    }
  }
  // An A-RELEASE-RQ: type 5, a reserved byte, the length 4 and four reserved bytes. The size is
  // given because the text holds zero bytes, at which a plain C string would end.
  client.Send(std::string("\x05\x00\x00\x00\x00\x04\x00\x00\x00\x00", 10));
  // Bytes left over from the answers above would be read here in place of the release reply.
  EXPECT_EQ(client.Read(5000).type, ptReleaseRP);
}

// Sends ten requests in one run, where later ones depend on the steps created by earlier ones. The
// results are looked up by the position of the request in the list.
TEST_F(WorklistMppsTest, ModalityPerformedProcedureSteps) {
  const std::string mpps = "1.2.840.10008.3.1.2.3.3";
  const std::string retrieve = "1.2.840.10008.3.1.2.3.4";
  const std::string step = "1.2.826.0.1.3680043.2.1125.63.1";
  // The attributes shared by the create requests. The status is left out so that each request can
  // add its own, or none.
  const std::string body = R"("PatientName": "Doe^Jane", "PatientID": "M1",
      "ScheduledStepAttributesSequence": [{"StudyInstanceUID": "1.2.826.0.1.3680043.2.1125.63.9"}])";
  const std::string requests =
      std::string("[") +
      // 0: no UIDs at all
      R"({"op": "create", "sopClass": ")" + mpps + R"(", "elements": {)" + body +
      R"(, "PerformedProcedureStepStatus": "IN PROGRESS"}},)" +
      // 1: completed at creation
      R"({"op": "create", "sopClass": ")" + mpps + R"(", "sopInstance": "1.2.3.1", "elements": {)" + body +
      R"(, "PerformedProcedureStepStatus": "COMPLETED"}},)" +
      // 2: no status
      R"({"op": "create", "sopClass": ")" + mpps + R"(", "sopInstance": "1.2.3.2", "elements": {)" + body +
      R"(}},)" +
      // 3, 4: the same instance twice
      R"({"op": "create", "sopClass": ")" + mpps + R"(", "sopInstance": ")" + step + R"(", "elements": {)" +
      body + R"(, "PerformedProcedureStepStatus": "IN PROGRESS", "PerformedProcedureStepID": "PPS1"}},)" +
      R"({"op": "create", "sopClass": ")" + mpps + R"(", "sopInstance": ")" + step + R"(", "elements": {)" +
      body + R"(, "PerformedProcedureStepStatus": "IN PROGRESS"}},)" +
      // 5, 6: completed once, then frozen
      R"({"op": "set", "sopClass": ")" + mpps + R"(", "sopInstance": ")" + step +
      R"(", "elements": {"PerformedProcedureStepStatus": "COMPLETED"}},)" + R"({"op": "set", "sopClass": ")" +
      mpps + R"(", "sopInstance": ")" + step +
      R"(", "elements": {"PerformedProcedureStepStatus": "DISCONTINUED"}},)" +
      // 7: an instance nobody created, and no study to find it by
      R"({"op": "set", "sopClass": ")" + mpps +
      R"(", "sopInstance": "1.2.3.7", "elements": {"PerformedProcedureStepStatus": "COMPLETED"}},)" +
      // 8, 9: read back
      R"({"op": "get", "sopClass": ")" + retrieve + R"(", "sopInstance": ")" + step +
      R"(", "attributes": ["PerformedProcedureStepStatus", "PerformedProcedureStepID", "StudyDescription"]},)" +
      R"({"op": "get", "sopClass": ")" + retrieve +
      R"(", "sopInstance": "1.2.3.9", "attributes": ["PerformedProcedureStepStatus"]})" + "]";
  const std::string out = fx_.NService(requests);
  // One status per request, in order. 0106 is an invalid attribute value, 0120 a missing
  // attribute, 0111 a duplicate instance, 0110 a processing failure and 0112 an unknown instance.
  // A request added in the middle moves the later entries and the indexes used below.
  const std::vector<std::string> expected = {"0000", "0106", "0120", "0000", "0111",
                                             "0000", "0110", "0112", "0000", "0112"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(NServiceStatus(out, static_cast<int>(i)), expected[i]) << out;
  }
  // A new UID came back for the step created without one, with a
  // performed procedure step ID of 16 characters.
  const std::string created = NServiceResultLine(out, 0);
  // The prefix "RESULT 0 0000 " has 14 characters, so the UID starts at 14 and ends before the
  // next space. For a UID of 1.2.3 that space is at 19, and 19 - 14 gives its 5 characters.
  const std::string uid = created.substr(std::string("RESULT 0 0000 ").size(),
                                         created.find(' ', 14) - std::string("RESULT 0 0000 ").size());
  EXPECT_GT(uid.size(), 10u) << created;
  const std::string again =
      fx_.NService(R"([{"op": "get", "sopClass": ")" + retrieve + R"(", "sopInstance": ")" + uid +
                   R"(", "attributes": ["PerformedProcedureStepID"]}])");
  EXPECT_NE(again.find(R"("PerformedProcedureStepID":")"), std::string::npos) << again;
  // 28 is the length of the searched text, quotes and colon included, so idAt is the first
  // character of the value and the next quote ends it.
  const auto idAt = again.find(R"("PerformedProcedureStepID":")") + 28;
  EXPECT_EQ(again.find('"', idAt) - idAt, 16u) << again;
  // The refused second create must not have added a row.
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from mpps where dcm080018 = '" + step + "'"), "1");
  // The refused change to DISCONTINUED must have left the stored status alone.
  EXPECT_EQ(fx_.Database().QueryValue("select dcm400252 from mpps where dcm080018 = '" + step + "'"),
            "COMPLETED");
  // Only the attributes asked for, and of those only what the step has.
  const std::string got = NServiceResultLine(out, 8);
  EXPECT_NE(got.find("\"PerformedProcedureStepStatus\":\"COMPLETED\""), std::string::npos) << got;
  EXPECT_NE(got.find("\"PerformedProcedureStepID\":\"PPS1\""), std::string::npos) << got;
  // The step has a patient name, but the request did not ask for it; the study description was
  // asked for, but the step has none.
  EXPECT_EQ(got.find("PatientName"), std::string::npos) << got;
  EXPECT_EQ(got.find("StudyDescription"), std::string::npos) << got;
}

// Three requests that differ in one point each: an action type other than 1, no list of
// references, and a complete one.
TEST_F(WorklistMppsTest, StorageCommitmentRequests) {
  const std::string commitment = "1.2.840.10008.1.20.1";
  const std::string instance = "1.2.840.10008.1.20.1.1";
  const std::string references =
      R"("ReferencedSOPSequence": [{"ReferencedSOPClassUID": "1.2.840.10008.5.1.4.1.1.7",
          "ReferencedSOPInstanceUID": "1.2.3.4"}])";
  const std::string requests =
      std::string("[") + R"({"op": "action", "sopClass": ")" + commitment + R"(", "sopInstance": ")" +
      instance + R"(", "actionType": 2, "elements": {"TransactionUID": "1.2.3.100", )" + references +
      R"(}},)" + R"({"op": "action", "sopClass": ")" + commitment + R"(", "sopInstance": ")" + instance +
      R"(", "actionType": 1, "elements": {"TransactionUID": "1.2.3.101"}},)" +
      R"({"op": "action", "sopClass": ")" + commitment + R"(", "sopInstance": ")" + instance +
      R"(", "actionType": 1, "elements": {"TransactionUID": "1.2.3.102", )" + references + R"(}})" + "]";
  const std::string out = fx_.NService(requests);
  // 0123 is the status for an unknown action type, and 0120 the one for a missing attribute.
  EXPECT_EQ(NServiceStatus(out, 0), "0123") << out;
  EXPECT_EQ(NServiceStatus(out, 1), "0120") << out;
  EXPECT_EQ(NServiceStatus(out, 2), "0000") << out;
  // One row after three requests, of which one was accepted.
  EXPECT_EQ(fx_.AccessRows("storecommitreq"), 1);
}

}  // namespace
