// N-SET of modality performed procedure steps from a dcmjs-dimse node: how
// the step is found when its SOP instance UID is unknown (the study of its
// scheduled step, the newest step still in progress), and a write the
// database refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "support/NodePeers.h"
#include "support/db/SchemaFixture.h"

namespace {

using testsupport::NServiceResultLine;
using testsupport::NServiceStatus;

using servicetest::TServiceFixture;

constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kMPPSRetrieve = "1.2.840.10008.3.1.2.3.4";
constexpr const char* kStepA = "1.2.826.0.1.3680043.2.1125.65.1";
constexpr const char* kStepB = "1.2.826.0.1.3680043.2.1125.65.2";
constexpr const char* kStepC = "1.2.826.0.1.3680043.2.1125.65.3";
constexpr const char* kStudyA = "1.2.826.0.1.3680043.2.1125.65.91";
constexpr const char* kStudyB = "1.2.826.0.1.3680043.2.1125.65.92";
constexpr const char* kStudyC = "1.2.826.0.1.3680043.2.1125.65.93";
constexpr const char* kUnknownStep = "1.2.826.0.1.3680043.2.1125.65.99";

std::string Create(const std::string& step, const std::string& study) {
  return R"({"op": "create", "sopClass": ")" + std::string(kMPPS) + R"(", "sopInstance": ")" + step +
         R"(", "elements": {"PatientName": "Doe^Jane", "PatientID": "M1", "PerformedProcedureStepStatus": )"
         R"("IN PROGRESS", "ScheduledStepAttributesSequence": [{"StudyInstanceUID": ")" +
         study + R"("}]}})";
}

// An N-SET of the step; `elements` is the inside of the modification's
// JSON object.
std::string Set(const std::string& step, const std::string& elements) {
  return R"({"op": "set", "sopClass": ")" + std::string(kMPPS) + R"(", "sopInstance": ")" + step +
         R"(", "elements": {)" + elements + "}}";
}

std::string Get(const std::string& step) {
  return R"({"op": "get", "sopClass": ")" + std::string(kMPPSRetrieve) + R"(", "sopInstance": ")" + step +
         R"(", "attributes": ["PerformedProcedureStepStatus", "PerformedProcedureStepDescription"]})";
}

std::string List(const std::vector<std::string>& requests) {
  std::string json = "[";
  for (const std::string& r : requests) json += (json.size() > 1 ? "," : "") + r;
  return json + "]";
}

class MppsSetTest : public ::testing::Test {
 protected:
  // Runs the requests over one association; answers the peer's output.
  std::string NService(const std::vector<std::string>& requests) { return fx_.NService(List(requests)); }
  std::string StoredStatus(const std::string& step) {
    return fx_.Database().QueryValue("select dcm400252 from mpps where dcm080018 = '" + step + "'");
  }
  // The control reads its flags only between associations; set while
  // stopped.
  void SetWorkaround(bool on) {
    fx_.Control().Stop();
    fx_.Control().SetUseNewestAsMPPSSetWorkaround(on);
    fx_.Start();
  }

  TServiceFixture fx_;
};

TEST_F(MppsSetTest, AnUnknownInstanceIsFoundByItsStudyOrAsTheNewestInProgress) {
  std::string out = NService({Create(kStepA, kStudyA), Create(kStepB, kStudyB), Create(kStepC, kStudyC)});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(NServiceStatus(out, i), "0000") << out;

  // The scheduled step's study names step A; afterwards step C is the
  // most recently changed, but no longer in progress.
  out = NService({Set(kUnknownStep, R"("PerformedProcedureStepDescription": "by study",
                      "ScheduledStepAttributesSequence": [{"StudyInstanceUID": ")" +
                                        std::string(kStudyA) + R"("}])"),
                  Set(kStepC, R"("PerformedProcedureStepStatus": "COMPLETED")"),
                  Set(kUnknownStep, R"("PerformedProcedureStepDescription": "no match",
                      "ScheduledStepAttributesSequence": [{"StudyInstanceUID": "1.2.3.4"}])"),
                  Set(kUnknownStep, R"("PerformedProcedureStepDescription": "no study")"), Get(kStepA)});
  EXPECT_EQ(NServiceStatus(out, 0), "0000") << out;
  EXPECT_EQ(NServiceStatus(out, 1), "0000") << out;
  EXPECT_EQ(NServiceStatus(out, 2), "0112") << out;  // the workaround is off
  EXPECT_EQ(NServiceStatus(out, 3), "0112") << out;
  EXPECT_NE(NServiceResultLine(out, 4).find(R"("PerformedProcedureStepDescription":"by study")"),
            std::string::npos)
      << out;
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from mpps"), "3");

  // With the workaround the newest step in progress takes the change:
  // A, changed after B was made; C is newer but completed.
  SetWorkaround(true);
  out = NService({Set(kUnknownStep, R"("PerformedProcedureStepDescription": "newest",
                      "ScheduledStepAttributesSequence": [{"StudyInstanceUID": "1.2.3.4"}])"),
                  Get(kStepA), Get(kStepB), Get(kStepC)});
  EXPECT_EQ(NServiceStatus(out, 0), "0000") << out;
  EXPECT_NE(NServiceResultLine(out, 1).find(R"("PerformedProcedureStepDescription":"newest")"),
            std::string::npos)
      << out;
  EXPECT_EQ(NServiceResultLine(out, 2).find("PerformedProcedureStepDescription"), std::string::npos) << out;
  EXPECT_EQ(NServiceResultLine(out, 3).find("PerformedProcedureStepDescription"), std::string::npos) << out;
  EXPECT_TRUE(fx_.Logged("[DicomControl] HandleMPPSSet - WORKAROUND use newest not completed."));
  EXPECT_EQ(StoredStatus(kStepB), "IN PROGRESS");
  EXPECT_EQ(StoredStatus(kStepC), "COMPLETED");
  EXPECT_EQ(fx_.Database().QueryValue("select count(*) from mpps"), "3");
}

TEST_F(MppsSetTest, ARefusedWriteIsAFailure) {
  std::string out = NService({Create(kStepA, kStudyA)});
  ASSERT_EQ(NServiceStatus(out, 0), "0000") << out;
  schematest::RunScript(
      fx_.Database().Path(),
      "CREATE EXCEPTION E_REFUSED 'refused';\n"
      "SET TERM ^ ;\n"
      "CREATE TRIGGER REFUSE_MPPS FOR MPPS BEFORE UPDATE AS BEGIN EXCEPTION E_REFUSED; END^\n"
      "SET TERM ; ^\n");
  out = NService({Set(kStepA, R"("PerformedProcedureStepStatus": "COMPLETED")")});
  EXPECT_EQ(NServiceStatus(out, 0), "0110") << out;
  EXPECT_EQ(StoredStatus(kStepA), "IN PROGRESS");
  EXPECT_TRUE(fx_.Logged("[DicomControl] HandleMPPSSet: Failed to store the MPPS for SOP Instance: " +
                         std::string(kStepA) + "."));
  EXPECT_EQ(fx_.AccessRows("mppsset"), 0);
}

}  // namespace
