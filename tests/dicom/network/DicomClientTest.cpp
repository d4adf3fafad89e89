/*
 * Drives the DICOM client through whole associations and checks what it proposes, sends, accepts
 * and reports. Proposals are read after connecting to a port where nobody listens, protocol
 * details are played by scripted peers on the loopback address, and storage runs against DCMTK's
 * storescp. A test connects for one kind of request and one family of classes, sends over the
 * contexts the peer accepted, and then looks at the return value, the DIMSE status and the step
 * status. Requests need an association first, and a released client can connect again. The storage
 * tests need the DCMTK tools and a shell.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "ClientPeers.h"
#include "DimseTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/network/DicomClient.h"
#include "platform/Stream.h"
#include "support/TempDir.h"

namespace {

using clienttest::AcceptAssociation;
using clienttest::AnswerRelease;
using clienttest::PDataPdu;
using clienttest::ReadMessage;
using clienttest::ReadPdu;
using clienttest::Send;
using clienttest::TScriptedPeer;
using clienttest::TStoreSCP;

// Used as a class that an association for procedure steps does not propose.
constexpr const char* kPatientRootFind = "1.2.840.10008.5.1.4.1.2.1.1";
constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";

// The client is configured but not connected. Each test calls Connect itself, as the kind and
// family passed there decide the proposal.
std::unique_ptr<TDicomClient> NewClient(int port, std::int32_t timeOut = 10000) {
  auto client = std::make_unique<TDicomClient>();
  client->Host = "127.0.0.1";
  client->Port = std::to_string(port);
  client->TimeOut = timeOut;
  client->SetCallingAETitle("CLIENT");
  client->SetCalledAETitle("SINK");
  return client;
}

// Reads the file into memory and parses it from there. The caller owns the dataset, which
// StoreDataset takes by reference.
std::unique_ptr<TFileDicomDataset> LoadFile(const std::string& path) {
  TMemoryStream stream;
  stream.LoadFromFile(path);
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(stream);
  return dataset;
}

// Lets DCMTK's dcmdump read the stored file, so the result is judged by a reader other than the
// library under test. The path goes into a shell command unquoted and must not contain blanks.
std::string Dump(const std::string& path) { return dimsetest::Shell("dcmdump " + path).output; }

/// The test exposes the client's message counter.
class TCountingClient : public TDicomClient {
 public:
  using TDicomClient::NextMessageID;
};

// --- Proposals: what Connect offers, read from the proposed list ----------

TEST(TDicomClientConnect, ProposesTheContextsOfKindAndFamily) {
  const TSOPClassList& storage = StorageSOPClasses();
  // Mirrors the expected proposal: the first 127 entries of the list are looked at and the retired
  // ones among them dropped. Since IDs are odd and go up by two, even 127 contexts would end at 2
  // * 126 + 1 = 253, which still fits the one-byte ID.
  std::size_t nonRetired = 0;
  for (std::size_t i = 0; i < std::min<std::size_t>(storage.GetCount(), 127); ++i)
    if (!storage.GetItem(i).IsRetired) ++nonRetired;

  struct TCase {
    const char* name;
    int kind;
    int family;
    std::size_t contexts;
    // Expected role selection items. Event reports are sent by the SCP of a class, while the side
    // that opens the association counts as SCU by default, so there each context needs one.
    std::size_t roleItems;
  };
  const TCase cases[] = {
      {"store, storage family", crkCStore, cfStorage, nonRetired, 0},
      {"store, hanging protocols", crkCStore, cfHangingProtocolStorage,
       HangingProtocolStorageSOPClasses().GetCount(), 0},
      {"echo", crkCEcho, cfNone, 1, 0},
      {"event report, commitment", crkNEventReport, cfStorageCommitment,
       StorageCommitmentSOPClasses().GetCount(), StorageCommitmentSOPClasses().GetCount()},
      {"event report, procedure steps", crkNEventReport, cfProcedureStep,
       ProcedureStepSOPClasses().GetCount(), ProcedureStepSOPClasses().GetCount()},
      {"action, commitment", crkNAction, cfStorageCommitment, StorageCommitmentSOPClasses().GetCount(), 0},
      {"create, availability", crkNCreate, cfInstanceAvailability,
       InstanceAvailabilitySOPClasses().GetCount(), 0},
      {"delete proposes nothing", crkNDelete, cfProcedureStep, 0, 0},
  };
  // Declared outside the loop, so all cases use the same port.
  const testsupport::THeldPort held;  // nobody listens there
  const int closedPort = held.Port();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewClient(closedPort, 1000);
    // Connecting fails, yet the lists are filled by then: the proposal is built before the
    // connection is tried. The checks below depend on that order.
    EXPECT_FALSE(client->Connect(c.kind, c.family));
    EXPECT_EQ(client->StepStatus(), dcssFailedConnecting);
    EXPECT_EQ(client->Status(), csNotConnected);
    EXPECT_EQ(client->ProposedContexts.GetCount(), c.contexts);
    EXPECT_EQ(client->OwnUserInfo.SubItems.GetCount(), c.roleItems);
    // Context IDs must be odd, so they run 1, 3, 5: index 2 has ID 5.
    for (std::size_t i = 0; i < client->ProposedContexts.GetCount(); ++i)
      EXPECT_EQ(client->ProposedContexts.GetItem(i).ID, 2 * i + 1);
  }
}

TEST(TDicomClientConnect, PreferredContextComesFirstAndEchoOffersTheThreeNativeSyntaxes) {
  const testsupport::THeldPort closed;  // nobody listens there
  auto client = NewClient(closed.Port(), 1000);
  // Offers a single syntax, so that the check below can tell the caller's context from one the
  // client builds itself.
  auto preferred = std::make_unique<TRQPresantationContext>(dimsetest::kCTImageStorage);
  preferred->TransferSyntaxes = {dimsetest::kImplicitLE};
  EXPECT_FALSE(client->Connect(crkCStore, cfStorage, std::move(preferred)));
  // The preferred context takes ID 1 and those of the family follow from ID 3.
  EXPECT_EQ(client->PreferredContextID(), 1);
  EXPECT_EQ(client->ProposedContexts.GetItem(0).TransferSyntaxes,
            std::vector<std::string>{dimsetest::kImplicitLE});
  EXPECT_EQ(client->ProposedContexts.GetItem(1).ID, 3);

  // Connecting again with the same client replaces the earlier proposal. One context is left and
  // numbering starts at 1 again.
  EXPECT_FALSE(client->Connect(crkCEcho, cfNone));
  ASSERT_EQ(client->ProposedContexts.GetCount(), 1u);
  EXPECT_EQ(client->ProposedContexts.GetItem(0).ID, 1);
  // Implicit little endian, explicit little endian, explicit big endian; the comparison includes
  // the order.
  EXPECT_EQ(client->ProposedContexts.GetItem(0).TransferSyntaxes,
            (std::vector<std::string>{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"}));
}

TEST(TDicomClient, RequestsWithoutAssociation) {
  TDicomClient client;
  TMemoryStream data;
  // SendCStore reports the absent association through its returned status and the step status,
  // whereas the calls below throw. Callers have to handle both ways.
  EXPECT_EQ(client.SendCStore(1, dimsetest::kCTImageStorage, "1.2.3", data), DSFailureOutOfResources);
  EXPECT_EQ(client.StepStatus(), dcssFailedToSendDUL);
  TFileDicomDataset dataset;
  TDicomDataset reply;
  EXPECT_THROW((void)client.StoreDataset(dataset), EDicomClientException);
  EXPECT_THROW(client.Echo(), EDicomClientException);
  EXPECT_THROW((void)client.SendNEventReport(kMPPS, "1.2", 1, nullptr, reply), EDicomClientException);
}

TEST(TDicomClient, MessageIDsWrapToOneAfter65535) {
  TCountingClient client;
  // The loop makes 65534 calls, so the next ID is 65535, the largest 16-bit value. After it comes
  // 1; 0 is skipped.
  for (int i = 1; i < 65535; ++i) client.NextMessageID();
  EXPECT_EQ(client.NextMessageID(), 65535);
  EXPECT_EQ(client.NextMessageID(), 1);
}

// --- Association outcomes against scripted acceptors ----------------------

TEST(TDULClient, RejectionsGiveTheReasonInTheStatus) {
  struct TCase {
    const char* name;
    std::uint8_t reason;
    TDULConnectionStatus status;
  };
  // Reason 0 has no meaning in the protocol and is expected to end in the same status as reason 1.
  const TCase cases[] = {
      {"no reason", 1, csConnectionFailedNoReason},
      {"application context", 2, csConnectionFailedAppContextNotSup},
      {"calling AE", 3, csConnectionFailedUnknownCallingAE},
      {"called AE", 7, csConnectionFailedUnknownCalledAE},
      {"unlisted reason", 0, csConnectionFailedNoReason},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TScriptedPeer peer([&](TTCPBlockSocket& socket) {
      // The association request is taken off the socket before the rejection goes out.
      ReadPdu(socket);
      // An A-ASSOCIATE-RJ: type 3, a reserved byte, the length 4 in big-endian order, then a
      // reserved byte, result 1 (permanent), source 1 (service user) and the reason. For an
      // unknown called AE the last byte is 7.
      const std::string rj = {0x03, 0, 0, 0, 0, 4, 0, 1, 1, static_cast<char>(c.reason)};
      Send(socket, rj);
    });
    auto client = NewClient(peer.Port());
    EXPECT_FALSE(client->Connect(crkCEcho, cfNone));
    EXPECT_EQ(client->Status(), c.status);
  }
}

TEST(TDULClient, AcceptanceShapesWhatIsSentAndFound) {
  // The acceptor's limit of 4096 bounds every outgoing PDU.
  std::vector<std::size_t> sizes;
  {
    TScriptedPeer peer([&](TTCPBlockSocket& socket) {
      AcceptAssociation(socket, 4096);
      // Filled by the peer and read only after the block has ended, when client and peer are
      // destroyed.
      sizes = ReadMessage(socket).pduSizes;
    });
    auto client = NewClient(peer.Port());
    ASSERT_TRUE(client->Connect(crkCStore, cfStorage));
    EXPECT_EQ(client->GetMaxLength(), 4096);
    TDicomMessage request;
    request.SetCommand(dcCStoreRQ);
    request.SetMessageID(1);
    // The command must announce the data set, since that is how a receiver knows that more follows
    // it.
    request.SetNoDataSet(false);
    TMemoryStream command(dimsetest::CommandBytes(request));
    TMemoryStream data(std::string(20000, 'x'));
    // The context is looked up by SOP class rather than assumed, as its ID depends on its place in
    // the proposal.
    ASSERT_TRUE(client->SendPData(command, &data, client->FindContextID(dimsetest::kCTImageStorage)));
    client->Disconnect();
  }
  // PDU bodies of at most 4090 bytes: 4084 data bytes and the PDV header.
  ASSERT_GE(sizes.size(), 5u);
  // Recorded sizes include the 6-byte PDU header, which is taken off here. 4084 data bytes, 6 for
  // the PDV header and 6 for the PDU header make exactly 4096. The 20000 bytes need five such
  // fragments, as 4 * 4084 is only 16336.
  for (std::size_t size : sizes) EXPECT_LE(size - 6, 4090u);
  // The first PDU after the command is full, which shows that the limit is used up and not merely
  // respected.
  EXPECT_EQ(sizes[1] - 6, 4090u);

  // A limit of 0 leaves this side's own.
  {
    TScriptedPeer peer([&](TTCPBlockSocket& socket) {
      // In the protocol a maximum length of 0 means that the acceptor sets no limit.
      AcceptAssociation(socket, 0);
      AnswerRelease(socket);
    });
    auto client = NewClient(peer.Port());
    ASSERT_TRUE(client->Connect(crkCEcho, cfNone));
    EXPECT_EQ(client->GetMaxLength(), 16384);
    // Release also empties the proposed contexts, so nothing of this association is left for the
    // next one.
    client->Release();
    EXPECT_EQ(client->Status(), csNotConnected);
    EXPECT_EQ(client->ProposedContexts.GetCount(), 0u);
  }

  // Every context rejected: associated, but nothing is found.
  {
    TScriptedPeer peer([&](TTCPBlockSocket& socket) {
      AcceptAssociation(socket, 16384, true);
      AnswerRelease(socket);
    });
    auto client = NewClient(peer.Port());
    // Connect succeeds even though no context can be used. Success alone does not mean that a
    // request can be sent.
    ASSERT_TRUE(client->Connect(crkCStore, cfStorage));
    EXPECT_EQ(client->Status(), csConnected);
    // 0 stands for "no context"; it cannot clash with a real ID because those are odd.
    EXPECT_EQ(client->FindContextID(dimsetest::kCTImageStorage), 0);
    EXPECT_EQ(client->GetContextTransferSyntax(1), TUnkownTS);
    // With an association but no usable context Echo returns false, while without an association
    // it throws.
    EXPECT_FALSE(client->Echo());
  }

  // No context item at all.
  {
    TScriptedPeer peer([&](TTCPBlockSocket& socket) { AcceptAssociation(socket, 16384, false, true); });
    auto client = NewClient(peer.Port());
    // An answer without context items is treated as a protocol error and throws, unlike a
    // rejection, which makes Connect return false.
    EXPECT_THROW(client->Connect(crkCEcho, cfNone), EDULException);
  }
}

TEST(TDULClient, TitlesArePaddedToSixteen) {
  TDULClient client;
  client.SetCalledAETitle("PACS");
  // Four characters and twelve blanks fill the 16 characters that a title has in the association
  // PDUs. A longer title comes back from the getter unchanged, as the 22 characters below show.
  EXPECT_EQ(client.GetCalledAETitle(), "PACS            ");
  client.SetCallingAETitle("A_TITLE_LONGER_THAN_16");
  EXPECT_EQ(client.GetCallingAETitle(), "A_TITLE_LONGER_THAN_16");
}

// The acceptor's 8192 limits what this client sends. For receiving, its own 16384 counts, and the
// 12000 bytes here lie between the two.
TEST(TDULClient, PDVsUpToTheAnnouncedLimitAreReadAfterASmallerAcceptorLimit) {
  TScriptedPeer peer([&](TTCPBlockSocket& socket) {
    AcceptAssociation(socket, 8192);
    TDicomMessage response;
    response.SetCommand(dcCEchoRSP);
    response.SetMessageIDBeingRespondedTo(1);
    ReadMessage(socket);
    const std::string command = dimsetest::CommandBytes(response);
    // The number before each part is the PDV control byte: 3 marks the last fragment of a command,
    // 2 the last fragment of a data set. Both parts travel in one PDU.
    Send(socket, PDataPdu(1, {{3, command}, {2, std::string(12000, 'y')}}));
  });
  auto client = NewClient(peer.Port(), 5000);
  ASSERT_TRUE(client->Connect(crkCEcho, cfNone));
  TDicomMessage request;
  request.SetCommand(dcCEchoRQ);
  request.SetMessageID(1);
  TMemoryStream command(dimsetest::CommandBytes(request));
  // Sends a bare command below the level of Echo, so that the reply can be fetched with
  // ReceiveMessage and its size checked.
  ASSERT_TRUE(client->SendPData(command, nullptr, 1));
  TMemoryStream receivedCommand;
  TMemoryStream receivedData;
  std::uint8_t contextID = 0;
  EXPECT_TRUE(client->ReceiveMessage(receivedCommand, receivedData, contextID));
  EXPECT_EQ(receivedData.GetSize(), 12000);
  client->Disconnect();
}

// --- Responses: checks of command, message ID and data sets ---------------

TEST(TDicomClient, EchoAnsweredForAnotherMessageFails) {
  TScriptedPeer peer([&](TTCPBlockSocket& socket) {
    AcceptAssociation(socket);
    ReadMessage(socket);
    TDicomMessage response;
    response.SetCommand(dcCEchoRSP);
    // A new client numbers its first message 1, so 77 belongs to no request of this association.
    // Everything else in the response is valid, which leaves the ID as the one reason to fail.
    response.SetMessageIDBeingRespondedTo(77);
    response.SetStatus(DSSuccess);
    Send(socket, PDataPdu(1, {{3, dimsetest::CommandBytes(response)}}));
    AnswerRelease(socket);
  });
  auto client = NewClient(peer.Port());
  ASSERT_TRUE(client->Connect(crkCEcho, cfNone));
  EXPECT_FALSE(client->Echo());
  // The status of the mismatched response is still recorded. Only the return value tells that the
  // echo failed.
  EXPECT_EQ(client->LastStatus(), DSSuccess);
  EXPECT_EQ(client->ErrorComment(), "");
}

TEST(TDicomClient, NGetDataSetInTheCommandsPDUIsReadAtOnce) {
  TScriptedPeer peer([&](TTCPBlockSocket& socket) {
    TRQPresantationContextList proposed = AcceptAssociation(socket);
    clienttest::TRawMessage request = ReadMessage(socket);
    TMemoryStream requestStream(request.command);
    TDicomMessage decoded;
    // The request is decoded to get its message ID, which the response has to repeat.
    decoded.LoadFromStream(requestStream);
    TDicomMessage response;
    response.SetCommand(dcNGetRSP);
    response.SetMessageIDBeingRespondedTo(decoded.MessageID());
    response.SetAffectedSOPClassUID(kMPPS);
    response.SetStatus(DSSuccess);
    response.SetNoDataSet(false);
    TDicomDataset data;
    data.AddNewElement(0x00400252)->AddString("COMPLETED");
    TMemoryStream dataStream;
    data.SaveToStream(dataStream, TImplicitVRLittleEndian);
    // Command and data set share one PDU, and the peer then sends nothing until the release. A
    // client that waited for a further PDU after the command would run into its time-out.
    Send(socket, PDataPdu(request.contextID,
                          {{3, dimsetest::CommandBytes(response)}, {2, std::string(dataStream.View())}}));
    AnswerRelease(socket);
  });
  auto client = NewClient(peer.Port(), 5000);
  ASSERT_TRUE(client->Connect(crkNGet, cfProcedureStep));
  TDicomDataset reply;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->SendNGet(kMPPS, "1.2.3.4", {0x00400252}, reply));
  // The bound lies below the client's time-out of 5000, so a reply that arrived only after waiting
  // it out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ASSERT_NE(reply.FindElement(0x00400252), nullptr);
  EXPECT_EQ(reply.FindElement(0x00400252)->GetString(0), "COMPLETED");
}

// The command with its Status (0000,0900) set to a code of the peer's, which
// need not be one the status table names.
std::string WithStatusCode(std::string command, std::uint16_t code) {
  // Tag (0000,0900) and the length 2 in little-endian order. The size is given because the literal
  // contains zero bytes.
  const std::string statusHeader("\x00\x00\x00\x09\x02\x00\x00\x00", 8);
  const std::size_t at = command.find(statusHeader);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded here and the next line leaves with the command unchanged.
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return command;
  // The value follows the 8 header bytes, low byte first: 0xB605 is stored as 05 B6.
  command[at + 8] = static_cast<char>(code & 0xFF);
  command[at + 9] = static_cast<char>(code >> 8);
  return command;
}

TEST(TDicomClient, NCreateTakesTheUIDTheNodeAssignedOnSuccessAndOnWarnings) {
  struct TCase {
    const char* name;
    std::uint16_t status;
    bool answer;
    bool uidTaken;
  };
  // The call returns true for 0000 alone, but the UID is taken for warnings as well, because the
  // node has created the instance then. Failures leave the caller's UID empty.
  const TCase cases[] = {
      {"success", 0x0000, true, true},
      {"warning 0001", 0x0001, false, true},
      {"attribute list warning", 0x0107, false, true},
      {"value out of range warning", 0x0116, false, true},
      {"warning Bxxx", 0xB605, false, true},
      {"processing failure", 0x0110, false, false},
      {"refused", 0xA700, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as a text no request would contain, to tell an empty UID that was sent from a request
    // that never reached the peer.
    std::string sentInstance = "unset";
    TScriptedPeer peer([&](TTCPBlockSocket& socket) {
      AcceptAssociation(socket);
      clienttest::TRawMessage request = ReadMessage(socket);
      TMemoryStream requestStream(request.command);
      TDicomMessage decoded;
      decoded.LoadFromStream(requestStream);
      sentInstance = decoded.AffectedSOPInstanceUID();
      TDicomMessage response;
      response.SetCommand(dcNCreateRSP);
      response.SetMessageIDBeingRespondedTo(decoded.MessageID());
      response.SetAffectedSOPClassUID(kMPPS);
      response.SetAffectedSOPInstanceUID("1.2.777.2");
      // A placeholder value that puts a Status element into the command; WithStatusCode then
      // overwrites it with the code of the case.
      response.SetStatus(DSSuccess);
      Send(socket,
           PDataPdu(request.contextID, {{3, WithStatusCode(dimsetest::CommandBytes(response), c.status)}}));
      AnswerRelease(socket);
    });
    auto client = NewClient(peer.Port());
    ASSERT_TRUE(client->Connect(crkNCreate, cfProcedureStep));
    std::string uid;
    TDicomDataset attributes;
    attributes.AddNewElement(0x00400252)->AddString("IN PROGRESS");
    // The UID goes in empty, which leaves the choice to the node, and comes back with the assigned
    // one.
    EXPECT_EQ(client->SendNCreate(kMPPS, uid, &attributes, nullptr), c.answer);
    EXPECT_EQ(uid, c.uidTaken ? "1.2.777.2" : "");
    // Exactly the warning rows have the UID taken together with a false return, so the status must
    // be a warning there and nowhere else.
    EXPECT_EQ(IsDimseWarning(client->LastStatus()), c.uidTaken && !c.answer);
    // Can be read here because the peer stores it before sending the response that SendNCreate has
    // waited for.
    EXPECT_EQ(sentInstance, "");
    // A class without an accepted context sends nothing.
    EXPECT_FALSE(client->SendNSet(kPatientRootFind, "1.2", attributes, nullptr));
    client->Release();
  }
}

// --- Storage against DCMTK -------------------------------------------------

class TDicomClientStore : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test finds the files of another.
  testsupport::TTempDir dir_;
  // The name serves as file name and as the end of the UID: File("1") gives
  // 1.2.826.0.1.3680043.2.1125.77.1, which the first test looks for in the stored file.
  std::string File(const std::string& name) {
    return dimsetest::MakeCTFile(dir_.Path(), name, "1.2.826.0.1.3680043.2.1125.77." + name, 8192);
  }
  // Creates the directory before storescp is started on it. The name is appended directly, so the
  // temporary path has to end with a separator.
  std::string SinkDir(const std::string& name) {
    std::string d = dir_.Path() + name + "/";
    dimsetest::Shell("mkdir -p " + d);
    return d;
  }
};

TEST_F(TDicomClientStore, EchoesAndStoresToStoreSCP) {
  TStoreSCP scp(SinkDir("plain"));
  const std::string path = File("1");
  auto client = NewClient(scp.Port());
  ASSERT_TRUE(client->Connect(crkCEcho, cfNone));
  EXPECT_TRUE(client->Echo());
  client->Release();

  // The same client connects again after its release, now with storage contexts in place of the
  // one for echo.
  ASSERT_TRUE(client->Connect(crkCStore, cfStorage));
  auto dataset = LoadFile(path);
  EXPECT_EQ(client->StoreDataset(*dataset), DSSuccess);
  client->Release();
  // Stops the test when nothing was stored, since the next line takes the first file.
  ASSERT_EQ(scp.Files().size(), 1u);
  EXPECT_NE(Dump(scp.Files()[0]).find("1.2.826.0.1.3680043.2.1125.77.1"), std::string::npos);
}

TEST_F(TDicomClientStore, ExplicitFileGoesOutInTheImplicitSyntaxTheNodeAccepted) {
  // With +xi storescp accepts implicit little endian only, which forces a change of syntax on the
  // explicit file.
  TStoreSCP scp(SinkDir("implicit"), {"+xi"});
  auto client = NewClient(scp.Port());
  ASSERT_TRUE(client->Connect(crkCStore, cfStorage));
  auto dataset = LoadFile(File("2"));
  // Makes sure the file really is explicit; otherwise the test would pass without any conversion.
  ASSERT_EQ(dataset->TransferSyntax(), TExplicitVRLittleEndian);
  EXPECT_EQ(client->StoreDataset(*dataset), DSSuccess);
  // Native to native: the converter has nothing to do.
  EXPECT_EQ(client->StepStatus(), dcssStoring);
  client->Release();
  ASSERT_EQ(scp.Files().size(), 1u);
  // dcmdump shows the transfer syntax UID by name, so this finds the syntax in which the sink
  // received the data.
  EXPECT_NE(Dump(scp.Files()[0]).find("=LittleEndianImplicit"), std::string::npos);
}

TEST_F(TDicomClientStore, CompressedDatasetThatCannotBeDecodedIsNotSent) {
  TStoreSCP scp(SinkDir("jpeg"));
  auto client = NewClient(scp.Port());
  ASSERT_TRUE(client->Connect(crkCStore, cfStorage));
  auto dataset = LoadFile(File("3"));
  // The dataset is declared JPEG baseline without having been compressed, so the decoder finds no
  // JPEG data. The failure has to come before anything goes out, which the empty sink confirms at
  // the end.
  dataset->SetTransferSyntax(TJPEGBaselineProcess1);
  EXPECT_EQ(client->StoreDataset(*dataset), DSFailureUnableToProcess);
  EXPECT_EQ(client->StepStatus(), dcssFailedDecoding);
  client->Release();
  EXPECT_TRUE(scp.Files().empty());
}

TEST_F(TDicomClientStore, TlsVerifiesTheNodeAgainstTheTrustStore) {
  const auto& tls = clienttest::TClientTlsMaterial::Get();
  struct TCase {
    const char* name;
    const char* key;
    const char* certificate;
    bool trusted;
  };
  const TCase cases[] = {
      {"certificate of the trusted CA", "server.key", "server.pem", true},
      {"certificate of an unknown CA", "other.key", "other.pem", false},
  };
  ::setenv("SSL_CERT_FILE", tls.File("ca.pem").c_str(), 1);
  // OpenSSL takes its default trust store from the variable set above. It applies to the whole
  // process, so it is set before the first connection and removed at the end of the test.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own directory, so the count of one file below cannot include a file from
    // another case.
    TStoreSCP scp(SinkDir(std::string("tls") + c.key),
                  {"+tls", tls.File(c.key), tls.File(c.certificate), "-ic"});
    auto client = NewClient(scp.Port());
    client->SetUseTLS(true);
    EXPECT_EQ(client->Connect(crkCStore, cfStorage), c.trusted);
    // A certificate that is not trusted already stops Connect, before any dataset could be sent.
    if (!c.trusted) {
      EXPECT_EQ(client->Status(), csNotConnected);
      continue;
    }
    auto dataset = LoadFile(File(std::string("tls") + c.key));
    EXPECT_EQ(client->StoreDataset(*dataset), DSSuccess);
    client->Release();
    EXPECT_EQ(scp.Files().size(), 1u);
  }
  // The trust store also decides for a node without TLS settings of its own:
  // the plain client cannot speak to a TLS node.
  TStoreSCP scp(SinkDir("tlsplain"), {"+tls", tls.File("server.key"), tls.File("server.pem"), "-ic"});
  // The certificate used here is the trusted one, so the failure comes from the client not
  // speaking TLS. The shorter time-out limits the wait for an answer to a request the node cannot
  // understand.
  auto client = NewClient(scp.Port(), 3000);
  EXPECT_FALSE(client->Connect(crkCEcho, cfNone));
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
