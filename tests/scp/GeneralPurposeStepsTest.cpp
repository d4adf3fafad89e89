// General purpose procedure steps through the listening instance: status
// changes of scheduled steps, performed steps and the general purpose
// worklist, driven by dcmjs-dimse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "dicom/data/CharacterSets.h"
#include "scp/GeneralPurposeSteps.h"
#include "support/NodePeers.h"
#include "support/TempDir.h"
#include "support/db/QueryFixture.h"

namespace {

using testsupport::NServiceResultLine;
using testsupport::NServiceStatus;

using controltest::Shell;
using querytest::Put;
using querytest::PutItem;
using servicetest::TServiceFixture;

constexpr const char* kGPSPSClass = "1.2.840.10008.5.1.4.32.2";
constexpr const char* kGPPPSClass = "1.2.840.10008.5.1.4.32.3";
constexpr const char* kGPWorklistClass = "1.2.840.10008.5.1.4.32.1";
// Ends with a dot so that a test can append its own number. Each test uses different numbers.
constexpr const char* kUidRoot = "1.2.826.0.1.3680043.2.1125.77.";

// The npm peers, installed once for every test process.
std::string PeersDir() {
  // Has to come before the path is handed out, since the scripts are run from inside that
  // directory.
  testsupport::EnsureNodePeers();
  return testsupport::NodePeersDir();
}

// A stored scheduled step.
void AddScheduledStep(TDBInterface& db, const std::string& uid, const std::string& status,
                      const std::string& transactionUID = "") {
  // The ASSERT macros return from this helper only, so after a failed insert the calling test goes
  // on and fails at its later checks.
  TDicomDataset step;
  Put(step, 0x00080005, "ISO_IR 192");
  Put(step, 0x00080016, kGPSPSClass);
  Put(step, 0x00080018, uid);
  // Without a transaction the element is left out altogether instead of being stored empty.
  if (!transactionUID.empty()) Put(step, 0x00081195, transactionUID);
  Put(step, 0x00100010, "Step^Patient");
  // The last two digits of the UID make the patient ID, so a step ending in 77.11 belongs to
  // GP-11. The UID needs at least two characters.
  Put(step, 0x00100020, "GP-" + uid.substr(uid.size() - 2));
  Put(step, 0x00404001, status);
  TGenPurSchedDatasetDBMap map(db);
  // The step is stored twice in one row: as single columns, which the SQL checks read, and as the
  // complete dataset in a blob, from which the object is loaded again. Both have to be filled
  // before the insert.
  ASSERT_TRUE(map.FillFromDataset(step));
  querytest::SetBlob(map.Row(), "dicomdataset", step);
  ASSERT_TRUE(db.InsertDataset(map.TableName(), map.Row()));
}

class GeneralPurposeStepsTest : public ::testing::Test {
 protected:
  // Columns are named after the DICOM tag, and dcm080018 is the SOP Instance UID (0008,0018), so
  // the row is found by the step's UID.
  std::string Column(const std::string& table, const std::string& column, const std::string& uid) {
    return fx_.Database().QueryValue("select " + column + " from " + table + " where dcm080018 = '" + uid +
                                     "'");
  }

  TServiceFixture fx_;
};

// The elements are pasted in as ready JSON members without the outer braces, which are added here.
std::string Action(const std::string& uid, const std::string& elements, int actionType = 1) {
  return R"({"op": "action", "sopClass": ")" + std::string(kGPSPSClass) + R"(", "sopInstance": ")" + uid +
         R"(", "actionType": )" + std::to_string(actionType) + R"(, "elements": {)" + elements + "}}";
}

// The status is inserted as it is and has to bring its own quotes, which lets a case send an array
// of two statuses. The transaction is quoted here.
std::string Request(const std::string& status, const std::string& transaction) {
  return R"("RETIRED_GeneralPurposeScheduledProcedureStepStatus": )" + status + R"(, "TransactionUID": ")" +
         transaction + R"(")";
}

TEST_F(GeneralPurposeStepsTest, ScheduledStepStatusChanges) {
  const std::string a = std::string(kUidRoot) + "11";
  const std::string b = std::string(kUidRoot) + "12";
  const std::string done = std::string(kUidRoot) + "13";
  const std::string dropped = std::string(kUidRoot) + "14";
  AddScheduledStep(fx_.DB(), a, "SCHEDULED");
  AddScheduledStep(fx_.DB(), b, "SCHEDULED");
  AddScheduledStep(fx_.DB(), done, "COMPLETED", "7.1");
  AddScheduledStep(fx_.DB(), dropped, "DISCONTINUED", "7.1");
  const std::string t1 = std::string(kUidRoot) + "901";
  const std::string t2 = std::string(kUidRoot) + "902";

  struct TCase {
    const char* name;
    std::string request;
    const char* status;
  };
  // The order matters, because the requests on step a build on each other. It goes to IN PROGRESS
  // under t1, so t2 is then turned away with A502, t1 may complete it, and after that nothing may
  // change it (A501). The requests on b are all refused, each for a reason of its own. A
  // transaction that is absent gives 0120, one that is present but empty gives 0121.
  const std::vector<TCase> cases = {
      {"SCHEDULED to IN PROGRESS", Action(a, Request(R"("IN PROGRESS")", t1)), "0000"},
      {"IN PROGRESS again", Action(a, Request(R"("IN PROGRESS")", t1)), "A503"},
      {"back to SCHEDULED", Action(a, Request(R"("SCHEDULED")", t1)), "A503"},
      {"COMPLETED by another transaction", Action(a, Request(R"("COMPLETED")", t2)), "A502"},
      {"COMPLETED by its transaction", Action(a, Request(R"("COMPLETED")", t1)), "0000"},
      {"COMPLETED step changed", Action(a, Request(R"("IN PROGRESS")", t1)), "A501"},
      {"DISCONTINUED step changed", Action(dropped, Request(R"("SUSPENDED")", "7.1")), "A501"},
      {"no such status", Action(b, Request(R"("STARTED")", t1)), "0212"},
      {"two statuses", Action(b, Request(R"(["IN PROGRESS", "COMPLETED"])", t1)), "0106"},
      {"no transaction", Action(b, R"("RETIRED_GeneralPurposeScheduledProcedureStepStatus": "IN PROGRESS")"),
       "0120"},
      {"no status", Action(b, R"("TransactionUID": ")" + t1 + R"(")"), "0120"},
      {"empty transaction", Action(b, Request(R"("IN PROGRESS")", "")), "0121"},
      {"action type 2", Action(b, Request(R"("IN PROGRESS")", t1), 2), "0123"},
      {"unknown step", Action(std::string(kUidRoot) + "99", Request(R"("IN PROGRESS")", t1)), "0112"},
  };
  std::string json = "[";
  // The text holds just the opening bracket before the first request, so a size above 1 means that
  // a comma is due.
  for (const TCase& c : cases) json += (json.size() > 1 ? "," : "") + c.request;
  const std::string out = fx_.NService(json + "]");
  // Results are found by position, so the index of a case must equal the place of its request in
  // the array.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(NServiceStatus(out, static_cast<int>(i)), cases[i].status) << out;
  }

  EXPECT_EQ(Column("gpsps", "dcm404001", a), "COMPLETED");
  // None of the refused requests on b left a trace in its status.
  EXPECT_EQ(Column("gpsps", "dcm404001", b), "SCHEDULED");
  std::unique_ptr<TDicomDataset> stored = LoadGPSPSDataset(fx_.DB(), a);
  ASSERT_NE(stored, nullptr);
  // The step was stored without a transaction, so this UID can only come from the action that
  // started it.
  EXPECT_EQ(querytest::Value(*stored, 0x00081195), t1);
  EXPECT_EQ(querytest::Value(*stored, 0x00100010), "Step^Patient") << "the stored object is kept";
  EXPECT_EQ(LoadGPSPSDataset(fx_.DB(), std::string(kUidRoot) + "99"), nullptr);
  EXPECT_EQ(fx_.AccessRows("gpspsaction"), 1) << "repeated accesses are recorded once";
}

TEST_F(GeneralPurposeStepsTest, PerformedStepsFollowTheirScheduledStep) {
  const std::string started = std::string(kUidRoot) + "21";
  const std::string waiting = std::string(kUidRoot) + "22";
  const std::string t1 = std::string(kUidRoot) + "911";
  AddScheduledStep(fx_.DB(), started, "IN PROGRESS", t1);
  // Has the same transaction as the started step, so the status is the only thing that can make a
  // reference to it fail.
  AddScheduledStep(fx_.DB(), waiting, "SCHEDULED", t1);

  // Takes the UID for the request separately from the one inside the elements, so that a case can
  // make the two disagree.
  const auto create = [](const std::string& affected, const std::string& elements) {
    return R"({"op": "create", "sopClass": ")" + std::string(kGPPPSClass) + R"(", "sopInstance": ")" +
           affected + R"(", "elements": {)" + elements + "}}";
  };
  const auto performed = [](const std::string& uid, const std::string& transaction,
                            const std::string& scheduled, const std::string& status = R"("IN PROGRESS")") {
    // No performed procedure step ID is among the elements. The server has to supply it, which is
    // checked at the end of the test.
    std::string elements =
        R"("SOPInstanceUID": ")" + uid + R"(", "TransactionUID": ")" + transaction +
        R"(", "PatientID": "GP-21", "RETIRED_GeneralPurposePerformedProcedureStepStatus": )" + status;
    // An empty UID leaves out the whole sequence and so describes a performed step that refers to
    // no scheduled one.
    if (!scheduled.empty()) {
      elements +=
          R"(, "RETIRED_ReferencedGeneralPurposeScheduledProcedureStepSequence": [{"ReferencedSOPClassUID": ")" +
          std::string(kGPSPSClass) + R"(", "ReferencedSOPInstanceUID": ")" + scheduled + R"("}])";
    }
    return elements;
  };
  const std::string p1 = std::string(kUidRoot) + "31";
  const std::string p2 = std::string(kUidRoot) + "32";
  struct TCase {
    const char* name;
    std::string request;
    const char* status;
  };
  // The order matters here as well: the duplicate, the get and the sets need p1 from the first
  // case, and the set to COMPLETED must precede the one it blocks. The creates for p2 all fail, so
  // the last get finds nothing; the create without a scheduled step succeeds and therefore uses a
  // UID of its own. The get is at index 8, which the checks below rely on, so a case inserted
  // before it shifts that number.
  const std::vector<TCase> cases = {
      {"referencing a step in progress", create(p1, performed(p1, t1, started)), "0000"},
      {"another transaction", create(p2, performed(p2, "9.9.9", started)), "A505"},
      {"a scheduled step", create(p2, performed(p2, t1, waiting)), "A504"},
      {"an unknown step", create(p2, performed(p2, t1, std::string(kUidRoot) + "98")), "0120"},
      {"no scheduled step", create(p2 + "0", performed(p2 + "0", t1, "")), "0000"},
      {"instance UID differs", create(p2, performed(p2 + "1", t1, started)), "0106"},
      {"not IN PROGRESS", create(p2, performed(p2, t1, started, R"("COMPLETED")")), "0106"},
      {"duplicate", create(p1, performed(p1, t1, started)), "0111"},
      {"get",
       R"({"op": "get", "sopClass": ")" + std::string(kGPPPSClass) + R"(", "sopInstance": ")" + p1 +
           R"(", "attributes": ["TransactionUID", "PatientName"]})",
       "0000"},
      {"set COMPLETED",
       R"({"op": "set", "sopClass": ")" + std::string(kGPPPSClass) + R"(", "sopInstance": ")" + p1 +
           R"(", "elements": {"RETIRED_GeneralPurposePerformedProcedureStepStatus": "COMPLETED"}})",
       "0000"},
      {"set after COMPLETED",
       R"({"op": "set", "sopClass": ")" + std::string(kGPPPSClass) + R"(", "sopInstance": ")" + p1 +
           R"(", "elements": {"PatientID": "GP-X"}})",
       "A506"},
      {"get unknown",
       R"({"op": "get", "sopClass": ")" + std::string(kGPPPSClass) + R"(", "sopInstance": ")" + p2 + R"("})",
       "0112"},
  };
  std::string json = "[";
  for (const TCase& c : cases) json += (json.size() > 1 ? "," : "") + c.request;
  const std::string out = fx_.NService(json + "]");
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(NServiceStatus(out, static_cast<int>(i)), cases[i].status) << out;
  }
  // The N-GET answers the listed attribute the step has, and only that.
  EXPECT_NE(NServiceResultLine(out, 8).find(t1), std::string::npos) << out;
  // p1 does have a PatientID, GP-21, but the get did not ask for it. It asked for PatientName,
  // which p1 lacks, and still succeeded.
  EXPECT_EQ(NServiceResultLine(out, 8).find("PatientID"), std::string::npos) << out;

  // The two rows are p1 and the step without a scheduled one; the refused creates stored nothing.
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from gppps"), "2");
  EXPECT_EQ(Column("gppps", "dcm404002", p1), "COMPLETED");
  TDBInterface& db = fx_.DB();
  std::unique_ptr<TRepDataset> row = db.SelectFirstByField("GPPPS", "dcm080018", p1);
  ASSERT_NE(row, nullptr);
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_NE(stored, nullptr);
  // The N-SET has to reach the blob as well as the column checked above, or the loaded object
  // would contradict the row.
  EXPECT_EQ(querytest::Value(*stored, 0x00404002), "COMPLETED");
  // Sixteen characters is the most that the element's type, SH, can hold.
  EXPECT_EQ(querytest::Value(*stored, 0x00400253).size(), 16u) << "a performed step ID was made";
  EXPECT_TRUE(
      controltest::TControlFixture::Logged("[DicomControl] GPPPS Create: Missing required data elemnt "
                                           "\"performed procedure step ID\" was automatically "
                                           "added."));
  EXPECT_EQ(fx_.AccessRows("gpppscreate"), 1);
  EXPECT_EQ(fx_.AccessRows("gpppsset"), 1);
}

TEST_F(GeneralPurposeStepsTest, WorklistAnswersTheStoredSteps) {
  AddScheduledStep(fx_.DB(), std::string(kUidRoot) + "41", "SCHEDULED");
  AddScheduledStep(fx_.DB(), std::string(kUidRoot) + "42", "IN PROGRESS", "7.2");
  AddScheduledStep(fx_.DB(), std::string(kUidRoot) + "43", "COMPLETED", "7.3");
  const auto find = [&](const std::string& keys) {
    // The keys are put between single quotes for the shell, so the JSON must not contain one. The
    // timeout ends a peer that hangs, which then shows up as missing responses.
    return Shell("cd " + PeersDir() + " && timeout 60 node query-scu.js 127.0.0.1 " +
                 std::to_string(fx_.Port()) + " SCU ARCHIVE find " + kGPWorklistClass + " '" + keys + "'")
        .output;
  };
  // Keys with an empty value match anything and only ask for the attribute to be returned, so all
  // three steps are expected whatever their status.
  std::string out =
      find(R"({"SOPInstanceUID": "", "RETIRED_GeneralPurposeScheduledProcedureStepStatus": ""})");
  int pending = 0;
  // A match arrives as one response with the pending status FF00, and the final 0000 carries none,
  // so counting FF00 counts the steps.
  for (auto at = out.find("RESPONSE FF00"); at != std::string::npos; at = out.find("RESPONSE FF00", at + 1))
    ++pending;
  EXPECT_EQ(pending, 3) << out;
  EXPECT_NE(out.find("RESPONSE 0000"), std::string::npos) << out;
  for (const char* last : {"41", "42", "43"})
    EXPECT_NE(out.find(std::string(kUidRoot) + last), std::string::npos);

  out =
      find(R"({"SOPInstanceUID": "", "RETIRED_GeneralPurposeScheduledProcedureStepStatus": "IN PROGRESS"})");
  // First and last occurrence being the same means at most one match. It would also hold for no
  // match at all, which the next check rules out by looking for step 42.
  EXPECT_EQ(out.find("RESPONSE FF00"), out.rfind("RESPONSE FF00")) << out;
  EXPECT_NE(out.find(std::string(kUidRoot) + "42"), std::string::npos) << out;
  // Two queries were made but one access row is expected, as with the repeated actions in the
  // first test.
  EXPECT_EQ(fx_.AccessRows("gpspsfind"), 1);
}

}  // namespace
