// C-GET from a requestor scripted on the upper-layer codec, which lets the
// test choose when each message goes out: a retrieve without bulk data and
// a C-CANCEL sent while the first instance is still unanswered.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ServiceTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/network/DULClient.h"
#include "dicom/network/DicomMessage.h"
#include "platform/Stream.h"
#include "support/db/QueryFixture.h"
#include "support/db/StoreFixtures.h"

namespace {

using controltest::Shell;
using servicetest::TServiceFixture;

constexpr const char* kGetPatientRoot = "1.2.840.10008.5.1.4.1.2.1.3";
constexpr const char* kGetStudyRoot = "1.2.840.10008.5.1.4.1.2.2.3";
constexpr const char* kGetWithoutBulkData = "1.2.840.10008.5.1.4.1.2.5.3";
constexpr const char* kSecondaryCapture = "1.2.840.10008.5.1.4.1.1.7";
constexpr const char* kStudy = "1.2.826.0.1.3680043.2.1125.64.1";
constexpr std::uint16_t kGetMessageID = 7;

struct TGetResponse {
  std::uint16_t status = 0;
  int remaining = 0;
  int completed = 0;
  int failed = 0;
  int warning = 0;
};

struct TGetOutcome {
  bool associated = false;
  /// The data sets of the C-STORE sub-operations, in arrival order.
  std::vector<std::unique_ptr<TDicomDataset>> stored;
  /// Every C-GET-RSP; the last one is the final response.
  std::vector<TGetResponse> responses;
};

void Send(TDULClient& client, const TDicomMessage& message, TDicomDataset* dataset, std::uint8_t contextID) {
  TMemoryStream command;
  message.SaveToStream(command);
  command.SetPosition(0);
  TMemoryStream data;
  if (dataset != nullptr) {
    dataset->SaveToStream(data, client.GetContextTransferSyntax(contextID));
    data.SetPosition(0);
  }
  ASSERT_TRUE(client.SendPData(command, dataset != nullptr ? &data : nullptr, contextID));
}

// A C-GET of the study on the model's context. The peer answers every
// C-STORE-RQ with success; when `cancelAtStore` is n > 0 it sends a
// C-CANCEL-RQ on receiving the n-th sub-operation, before its answer.
TGetOutcome RunGet(int port, const std::string& model, int cancelAtStore) {
  TGetOutcome outcome;
  TDULClient client;
  client.Host = "127.0.0.1";
  client.Port = std::to_string(port);
  client.TimeOut = 30000;
  client.SetCallingAETitle("SCU");
  client.SetCalledAETitle("ARCHIVE");
  for (const std::string& uid : {model, std::string(kSecondaryCapture)}) {
    auto context = std::make_unique<TRQPresantationContext>(uid);
    context->TransferSyntaxes = {"1.2.840.10008.1.2.1", "1.2.840.10008.1.2"};
    client.ProposedContexts.AddContext(std::move(context));
  }
  // The sub-operations come back to this side as the storage SCP.
  client.OwnUserInfo.SubItems.AddRoleSelection(kSecondaryCapture, false, true);
  outcome.associated = client.Associate();
  const std::uint8_t getContext = client.FindContextID(model);
  if (!outcome.associated || getContext == 0) return outcome;

  TDicomMessage request;
  request.SetCommand(dcCGetRQ);
  request.SetMessageID(kGetMessageID);
  request.SetAffectedSOPClassUID(model);
  request.SetPriority(dpMedium);
  request.SetNoDataSet(false);
  TDicomDataset identifier;
  querytest::Put(identifier, 0x00080052, "STUDY");
  querytest::Put(identifier, 0x0020000D, kStudy);
  Send(client, request, &identifier, getContext);

  int stores = 0;
  for (;;) {
    TMemoryStream command;
    TMemoryStream data;
    std::uint8_t contextID = 0;
    if (!client.ReceiveMessage(command, data, contextID)) {
      ADD_FAILURE() << "The archive aborted the association.";
      return outcome;
    }
    TDicomMessage message;
    message.LoadFromStream(command);
    // The data set may follow in P-DATA-TF PDUs of its own.
    if (!message.NoDataSet() && data.GetSize() == 0) {
      TMemoryStream none;
      if (!client.ReceiveMessage(none, data, contextID)) {
        ADD_FAILURE() << "The archive aborted the association.";
        return outcome;
      }
    }
    if (message.Command() == dcCStoreRQ) {
      auto dataset = std::make_unique<TDicomDataset>();
      dataset->LoadFromStream(data, client.GetContextTransferSyntax(contextID));
      outcome.stored.push_back(std::move(dataset));
      if (++stores == cancelAtStore) {
        TDicomMessage cancel;
        cancel.SetCommand(dcCCancelRQ);
        cancel.SetMessageIDBeingRespondedTo(kGetMessageID);
        Send(client, cancel, nullptr, getContext);
      }
      TDicomMessage answer;
      answer.SetCommand(dcCStoreRSP);
      answer.SetMessageIDBeingRespondedTo(message.MessageID());
      answer.SetAffectedSOPClassUID(message.AffectedSOPClassUID());
      answer.SetAffectedSOPInstanceUID(message.AffectedSOPInstanceUID());
      answer.SetStatus(DSSuccess);
      Send(client, answer, nullptr, contextID);
    } else if (message.Command() == dcCGetRSP) {
      EXPECT_EQ(message.MessageIDBeingRespondedTo(), kGetMessageID);
      outcome.responses.push_back({message.StatusCode(), message.NumberOfRemainingSubOperations(),
                                   message.NumberOfCompletedSubOperations(),
                                   message.NumberOfFailedSubOperations(),
                                   message.NumberOfWarningSubOperations()});
      if (message.Status() != DSPending) break;
    } else {
      ADD_FAILURE() << "Unexpected command " << message.Command();
      break;
    }
  }
  client.Release();
  return outcome;
}

// One study of three Secondary Capture objects with pixel data, stored
// through the instance.
class RetrievePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<storetest::TObjectSpec> objects(3);
    std::vector<std::string> files;
    const std::string input = fx_.Dir() + "input/";
    Shell("mkdir -p " + input);
    for (int i = 0; i < 3; ++i) {
      objects[i].file = "g" + std::to_string(i) + ".dcm";
      objects[i].sop = std::string(kStudy) + ".1." + std::to_string(i + 1);
      objects[i].study = kStudy;
      objects[i].series = std::string(kStudy) + ".1";
      objects[i].pixelBytes = 8192;
      files.push_back(input + objects[i].file);
    }
    storetest::WriteObjects(input, objects);
    const controltest::TRun store = fx_.StoreSCU("SCU", "ARCHIVE", "", files);
    ASSERT_EQ(store.status, 0) << store.output;
  }

  TServiceFixture fx_;
};

TEST_F(RetrievePeerTest, WithoutBulkDataLeavesThePixelDataOut) {
  struct TCase {
    std::string name;
    std::string model;
    bool pixelData;
  };
  const std::vector<TCase> cases = {
      {"patient root", kGetPatientRoot, true},
      {"study root", kGetStudyRoot, true},
      {"without bulk data", kGetWithoutBulkData, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TGetOutcome outcome = RunGet(fx_.Port(), c.model, 0);
    ASSERT_TRUE(outcome.associated);
    ASSERT_EQ(outcome.stored.size(), 3u);
    for (const auto& dataset : outcome.stored) {
      EXPECT_EQ(dataset->FindElement(tags::PixelData) != nullptr, c.pixelData);
      // Everything but the bulk data still comes.
      TDataElement* uid = dataset->FindElement(tags::SOPInstanceUID);
      ASSERT_NE(uid, nullptr);
      EXPECT_EQ(uid->GetString(0).rfind(std::string(kStudy) + ".1.", 0), 0u) << uid->GetString(0);
      EXPECT_NE(dataset->FindElement(0x00280010), nullptr);  // Rows
    }
    ASSERT_FALSE(outcome.responses.empty());
    const TGetResponse& last = outcome.responses.back();
    EXPECT_EQ(last.status, 0x0000);
    EXPECT_EQ(last.completed, 3);
    EXPECT_EQ(last.failed, 0);
    EXPECT_EQ(last.remaining, 0);
  }
}

TEST_F(RetrievePeerTest, CancelEndsTheGetAfterTheInstanceInProgress) {
  const TGetOutcome outcome = RunGet(fx_.Port(), kGetStudyRoot, 1);
  ASSERT_TRUE(outcome.associated);
  // The instance on the wire when the cancel came is finished and counted;
  // no other one is started.
  EXPECT_EQ(outcome.stored.size(), 1u);
  ASSERT_FALSE(outcome.responses.empty());
  const TGetResponse& last = outcome.responses.back();
  EXPECT_EQ(last.status, 0xFE00);
  EXPECT_EQ(last.completed, 1);
  EXPECT_EQ(last.failed, 0);
  EXPECT_EQ(last.remaining, 2);
  // The counters start afresh: the next retrieve runs to its end.
  const TGetOutcome again = RunGet(fx_.Port(), kGetStudyRoot, 0);
  EXPECT_EQ(again.stored.size(), 3u);
  ASSERT_FALSE(again.responses.empty());
  EXPECT_EQ(again.responses.back().status, 0x0000);
}

}  // namespace
