// The acceptor and the dispatch driven by raw PDUs: protocol faults and
// how each ends, the end of an association, and which family event each
// request reaches with what.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DimseTestSupport.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/network/DicomServer.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "support/WaitUntil.h"

namespace {

using dimsetest::Contexts;
using dimsetest::PData;
using dimsetest::TPdu;
using dimsetest::TRawClient;
using testsupport::WaitUntil;

constexpr const char* kStudyFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kStudyMove = "1.2.840.10008.5.1.4.1.2.2.2";
constexpr const char* kWorklistFind = "1.2.840.10008.5.1.4.31";
constexpr const char* kGPWorklistFind = "1.2.840.10008.5.1.4.32.1";
constexpr const char* kHangingProtocolStorage = "1.2.840.10008.5.1.4.38.1";
constexpr const char* kHangingProtocolMove = "1.2.840.10008.5.1.4.38.3";
constexpr const char* kStorageCommitment = "1.2.840.10008.1.20.1";
constexpr const char* kMPPS = "1.2.840.10008.3.1.2.3.3";
constexpr const char* kPrint = "1.2.840.10008.5.1.1.9";

// Body of an A-ABORT: two reserved bytes, source 2 (the service provider) and the reason. The
// length 3 has to be given because the literal begins with a NUL, which would otherwise end the
// string at once.
std::string AbortBody(int reason) { return std::string("\0\0\x02", 3) + static_cast<char>(reason); }

// Leaves the data set flag alone: a fresh message announces none. The test that needs an echo with
// a data set clears NoDataSet itself.
TDicomMessage Echo(std::uint16_t id) {
  TDicomMessage m;
  m.SetCommand(dcCEchoRQ);
  m.SetMessageID(id);
  m.SetAffectedSOPClassUID(dimsetest::kVerification);
  return m;
}

// An implicit VR little endian element.
std::string Element(std::uint32_t tag, const std::string& value) {
  std::string out;
  // Group before element, each low byte first: tag 0x00080052 becomes 08 00 52 00. The length
  // follows as four little endian bytes, so "STUDY " adds 06 00 00 00.
  for (std::uint32_t v : {tag >> 16, tag & 0xFFFF}) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  std::uint32_t length = static_cast<std::uint32_t>(value.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>(length >> (8 * i));
  // No padding is added here; a caller that wants an even length writes the space itself, as in
  // "STUDY ".
  return out + value;
}

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort("0");
    server_.SetAETitle("ARCHIVE");
    // Binding a store handler is what enables storage, without which the CT context would be
    // refused.
    server_.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });
    // Counts ended associations. Connection threads raise the counter, so tests wait for a value
    // instead of reading it straight after the connection closes.
    server_.SetOnRelease([this](TDULThrd&) {
      ++releases_;
      return true;
    });
  }
  void TearDown() override { server_.Stop(); }
  void Start() {
    ASSERT_TRUE(server_.Start());
    port_ = server_.GetListenPort();
  }
  // An association with Verification on context 1, an unknown class
  // (rejected) on 3 and CT storage on 5.
  std::unique_ptr<TRawClient> Associated() {
    auto client = std::make_unique<TRawClient>(port_);
    TPdu ac = client->Associate(Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}},
                                          {"1.2.3.4.5", {dimsetest::kImplicitLE}},
                                          {dimsetest::kCTImageStorage, {dimsetest::kExplicitLE}}}));
    // EXPECT, since the fatal ASSERT form cannot be used in a function that returns a value; the
    // client is handed out either way.
    EXPECT_EQ(ac.type, ptAssociateAC);
    return client;
  }

  TDicomServer server_;
  std::atomic<int> releases_{0};
  int port_ = 0;
};

TEST_F(ProtocolTest, FaultsEndWithAbortOrReject) {
  struct TCase {
    std::string name;
    bool associate;
    // A function rather than a string, so the bytes are built when the case runs; the lambdas may
    // refer to the codec and helpers, which outlive the table.
    std::function<std::string()> bytes;
    int answerType;
    std::string answerBody;
  };
  TDULCommon codec;
  // Builds a valid A-ASSOCIATE-RQ and optionally damages it. A non-zero offset overwrites the
  // bytes there; a non-empty patchFrom replaces its first occurrence. Two empty strings leave the
  // request valid. Replacements must have the length of what they replace, as the length fields
  // are not recomputed: the foreign application context differs from the real one in its last
  // digit only.
  auto request = [&codec](const std::string& patchFrom, const std::string& patchTo, std::size_t offset = 0) {
    TMemoryStream rq;
    codec.WriteAssociateRQ("ARCHIVE", "RAW", Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}}}),
                           TUserInfo(), rq);
    std::string bytes(rq.View());
    if (offset) bytes.replace(offset, patchTo.size(), patchTo);
    if (!patchFrom.empty()) bytes.replace(bytes.find(patchFrom), patchFrom.size(), patchTo);
    return bytes;
  };
  // A well-formed request cut down to what the upper layer requires of it.
  auto withoutContexts = [&codec] {
    TMemoryStream rq;
    codec.WriteAssociateRQ("ARCHIVE", "RAW", TRQPresantationContextList(), TUserInfo(), rq);
    return std::string(rq.View());
  };
  auto withoutUserInfo = [&] {
    std::string bytes = request("", "");
    TMemoryStream item;
    // Encodes the same default item once more just to learn how many bytes to cut off the end.
    TUserInfo().WriteRQ(item);
    bytes.resize(bytes.size() - item.View().size());  // the user information item comes last
    // The PDU length excludes the 6 header bytes and sits big endian in bytes 2 to 5. Without this
    // correction the server would wait for the bytes cut off instead of judging the request.
    const std::uint32_t length = static_cast<std::uint32_t>(bytes.size() - 6);
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<char>(length >> (8 * (3 - i)));
    return bytes;
  };
  const std::string echo = dimsetest::CommandBytes(Echo(1));
  // In PData the second argument is the fragment header: 3 is a last command fragment, 2 a last
  // data fragment. A PDV adds 6 bytes to its payload (4 of length, context ID, header), so a
  // payload of 16640 - 6 makes a PDU length of 16640. One byte less gets past the size check and
  // fails later, as data without a command. Reject bodies hold a reserved byte, result, source and
  // reason. Offset 6 is the protocol version, the first field behind the header.
  const std::vector<TCase> cases = {
      {"P-DATA before association", false, [&] { return PData(1, 3, echo); }, ptAbort, AbortBody(2)},
      {"second A-ASSOCIATE-RQ", true, [&] { return request("", ""); }, ptAbort, AbortBody(1)},
      {"P-DATA of 16640 bytes", true, [&] { return PData(1, 3, std::string(16640 - 6, 'x')); }, ptAbort,
       AbortBody(6)},
      {"P-DATA of 16639 bytes passes the size check", true,
       [&] { return PData(1, 2, std::string(16639 - 6, 'x')); }, ptAbort, AbortBody(5)},
      {"first fragment on an even context", true, [&] { return PData(2, 3, echo); }, ptAbort, AbortBody(5)},
      {"first fragment on a rejected context", true, [&] { return PData(3, 3, echo); }, ptAbort,
       AbortBody(6)},
      {"data fragment while a command is expected", true, [&] { return PData(1, 2, "abcd"); }, ptAbort,
       AbortBody(5)},
      {"unknown PDU type", true, [] { return std::string("\x09\0\0\0\0\x04\0\0\0\0", 10); }, ptAbort,
       AbortBody(1)},
      {"protocol version 0002H", false, [&] { return request("", std::string("\x00\x02", 2), 6); },
       ptAssociateRJ, std::string("\0\x01\x02\x02", 4)},
      {"foreign application context", false,
       [&] { return request("1.2.840.10008.3.1.1.1", "1.2.840.10008.3.1.1.2"); }, ptAssociateRJ,
       std::string("\0\x01\x02\x01", 4)},
      {"no presentation context", false, withoutContexts, ptAssociateRJ, std::string("\0\x01\x02\x01", 4)},
      {"no user information item", false, withoutUserInfo, ptAssociateRJ, std::string("\0\x01\x02\x01", 4)},
  };
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves the whole table, so the count is compared with its value before the case
    // and not with a fixed number.
    int releasesBefore = releases_.load();
    std::unique_ptr<TRawClient> client = c.associate ? Associated() : std::make_unique<TRawClient>(port_);
    client->Send(c.bytes());
    TPdu answer = client->Read();
    EXPECT_EQ(answer.type, c.answerType);
    EXPECT_EQ(answer.body, c.answerBody);
    // After an abort or a rejection the server closes the connection itself, without waiting for
    // the client.
    EXPECT_TRUE(client->SeesEof());
    // An open association that ends without release still fires the event.
    if (c.associate) {
      // The event runs on the server's thread and can come after the client sees the close.
      EXPECT_TRUE(WaitUntil([&] { return releases_.load() == releasesBefore + 1; }));
    }
  }
}

TEST_F(ProtocolTest, DataFragmentOnAnotherContextThanItsCommand) {
  Start();
  TRawClient client(port_);
  // The same class is proposed twice to get two accepted contexts, 1 and 3. A refused context
  // would bring a different abort reason.
  ASSERT_EQ(client
                .Associate(Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}},
                                     {dimsetest::kVerification, {dimsetest::kImplicitLE}}}))
                .type,
            ptAssociateAC);
  TDicomMessage announcing = Echo(1);
  // An echo that announces a data set keeps the server collecting on context 1 instead of
  // answering. The fragment on context 3 then contradicts the command, although that context is
  // accepted.
  announcing.SetNoDataSet(false);
  client.Send(PData(1, 3, dimsetest::CommandBytes(announcing)) + PData(3, 2, "ab"));
  TPdu answer = client.Read();
  EXPECT_EQ(answer.type, ptAbort);
  EXPECT_EQ(answer.body, AbortBody(5));
}

TEST_F(ProtocolTest, EndsOfAnAssociation) {
  // Short against the 5000 the silent cases below wait, so the server's time-out always comes
  // first there.
  server_.SetThreadTimeout(300);
  Start();
  {
    SCOPED_TRACE("release");
    auto client = Associated();
    // A release request: type 5, a reserved byte, length 4 and four reserved bytes. The abort
    // further down has the same layout with type 7.
    client->Send(std::string("\x05\0\0\0\0\x04\0\0\0\0", 10));
    TPdu rp = client->Read();
    EXPECT_EQ(rp.type, ptReleaseRP);
    EXPECT_TRUE(client->SeesEof());
    // The counts in these blocks add up over the test: release makes 1, peer abort 2, time-out 3.
    EXPECT_TRUE(WaitUntil([&] { return releases_.load() == 1; }));
  }
  {
    SCOPED_TRACE("peer abort: nothing is sent back");
    auto client = Associated();
    client->Send(std::string("\x07\0\0\0\0\x04\0\0\0\0", 10));
    // Read gives -1 when the connection has closed; -2, used in the timer test, means that nothing
    // arrived in the given time.
    EXPECT_EQ(client->Read().type, -1);
    EXPECT_TRUE(WaitUntil([&] { return releases_.load() == 2; }));
  }
  {
    SCOPED_TRACE("silence on an open association: A-ABORT after the time-out");
    auto client = Associated();
    TPdu abort = client->Read(5000);
    EXPECT_EQ(abort.type, ptAbort);
    EXPECT_EQ(abort.body, AbortBody(0));
    EXPECT_TRUE(client->SeesEof());
    EXPECT_TRUE(WaitUntil([&] { return releases_.load() == 3; }));
  }
  {
    SCOPED_TRACE("silence before association: closed");
    TRawClient client(port_);
    EXPECT_EQ(client.Read(5000).type, -1);
    // Without an association there is nothing to release, so the event does not fire and the count
    // stays at 3.
    EXPECT_EQ(releases_.load(), 3);
  }
}

TEST_F(ProtocolTest, AssociationRequestMustArriveWithinItsTimer) {
  // This timer covers the whole request. The general time-out for silence would not catch a client
  // that keeps sending single bytes.
  server_.SetAssociationRequestTimeout(1000);
  Start();
  TDULCommon codec;
  TMemoryStream rq;
  codec.WriteAssociateRQ("ARCHIVE", "RAW", Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}}}),
                         TUserInfo(), rq);
  const std::string bytes(rq.View());
  {
    SCOPED_TRACE("a request trickled byte by byte is cut off, unanswered");
    TRawClient client(port_);
    const auto start = std::chrono::steady_clock::now();
    std::size_t sent = 0;
    // One byte every 50 ms would take far longer than the timer.
    while (sent < bytes.size() && client.Waiting() == 0 && client.Read(50).type == -2) {
      client.Send(bytes.substr(sent++, 1));
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The connection ended before the request was complete. At 50 ms a byte, some 20 bytes fit
    // into the second allowed.
    EXPECT_LT(sent, bytes.size());
    EXPECT_TRUE(client.SeesEof(100));
    // The lower bound leaves some slack, as the clock is started after the connection is made. The
    // upper bound shows that arriving bytes do not restart the timer.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  }
  {
    SCOPED_TRACE("a request in two pieces within the timer is answered");
    TRawClient client(port_);
    // Twenty bytes hold the PDU header and the start of the body. The 200 ms pause without an
    // answer shows that the server waits for the rest.
    client.Send(bytes.substr(0, 20));
    EXPECT_EQ(client.Read(200).type, -2);
    client.Send(bytes.substr(20));
    EXPECT_EQ(client.Read().type, ptAssociateAC);
  }
}

TEST_F(ProtocolTest, AnswerContexts) {
  constexpr const char* kVideoPhotographicStorage = "1.2.840.10008.5.1.4.1.1.77.1.4.1";
  Start();
  TRawClient client(port_);
  // Context IDs follow the position in the list: 1, 3, 5, 7, 9 and 11 for items 0 to 5 of the
  // answer.
  TPdu ac = client.Associate(Contexts({
      {dimsetest::kCTImageStorage, {dimsetest::kImplicitLE, dimsetest::kExplicitLE}},
      {dimsetest::kCTImageStorage, {"1.2.840.10008.1.2.4.50"}},
      {"1.2.3.4.5", {dimsetest::kImplicitLE}},
      {dimsetest::kVerification, {dimsetest::kImplicitLE, "1.2.840.10008.1.2.2"}},
      // Video is stored as sent: MPEG-2 and H.264 are taken though no codec
      // decodes them.
      {kVideoPhotographicStorage, {"1.2.840.10008.1.2.4.102"}},
      {kVideoPhotographicStorage, {"1.2.840.10008.1.2.4.100"}},
  }));
  ASSERT_EQ(ac.type, ptAssociateAC);
  TACPresantationContextList answer = TRawClient::AnswerContexts(ac.body);
  ASSERT_EQ(answer.GetCount(), 6u);
  EXPECT_EQ(answer.GetItem(0).Result, pcrAcceptance);
  EXPECT_EQ(answer.GetItem(0).TransferSyntax, dimsetest::kExplicitLE);  // preferred over the first proposed
  EXPECT_EQ(answer.GetItem(1).Result, pcrTransferSyntaxesNotSupported);
  EXPECT_EQ(answer.GetItem(2).Result, pcrAbstractSyntaxNotSupported);
  EXPECT_EQ(answer.GetItem(3).TransferSyntax, dimsetest::kImplicitLE);  // first proposed that is accepted
  EXPECT_EQ(answer.GetItem(4).Result, pcrAcceptance);
  EXPECT_EQ(answer.GetItem(4).TransferSyntax, "1.2.840.10008.1.2.4.102");
  EXPECT_EQ(answer.GetItem(5).Result, pcrAcceptance);
  EXPECT_EQ(answer.GetItem(5).TransferSyntax, "1.2.840.10008.1.2.4.100");
  // The context whose every syntax was refused is named in one Info line.
  std::vector<std::string> lines;
  // Debug lines are left out by this call, so the count also proves that the refusal is logged at
  // a higher level. The log is global, hence the match on context number, class and refused syntax
  // together.
  GlobalLog().GetNonDebugLines(lines);
  int named = 0;
  for (const std::string& line : lines) {
    if (line.find("Presentation context 3 (" + std::string(dimsetest::kCTImageStorage) + ")") !=
            std::string::npos &&
        line.find("(1.2.840.10008.1.2.4.50)") != std::string::npos)
      ++named;
  }
  EXPECT_EQ(named, 1);
}

TEST_F(ProtocolTest, MessagesArriveWholeHoweverTheConnectionCutsThem) {
  std::mutex storedMutex;
  std::vector<std::string> stored;  // guarded by storedMutex
  // Rewinds first so that the read covers the data set from its start; the copy is compared with
  // the original after each conversation.
  server_.SetOnStore([&](TDicomThrd&, THugeStream& data) {
    data.SetPosition(0);
    std::scoped_lock lock(storedMutex);
    stored.push_back(data.ReadRest());
    return DSSuccess;
  });
  Start();

  // An association's whole conversation, written before any answer is
  // read: request, echo, a store whose data set spans three PDUs, release.
  TDULCommon codec;
  TUserInfo info;
  // The maximum PDU length the client announces for the data it receives.
  info.SetMaxLength(16384);
  std::vector<std::string> pdus;
  // Splits encoded output into single PDUs so that cuts can be placed relative to their headers.
  // The size is 6 plus the big endian length in bytes 2 to 5: a length of 00 00 00 04 gives a PDU
  // of 10 bytes. The casts to unsigned char keep bytes above 127 from turning negative before the
  // shifts.
  auto add = [&pdus](const TMemoryStream& stream) {
    std::string_view bytes = stream.View();
    while (!bytes.empty()) {
      std::size_t length =
          6 + (std::size_t{static_cast<unsigned char>(bytes[2])} << 24 |
               std::size_t{static_cast<unsigned char>(bytes[3])} << 16 |
               std::size_t{static_cast<unsigned char>(bytes[4])} << 8 | static_cast<unsigned char>(bytes[5]));
      pdus.emplace_back(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  };
  TMemoryStream rq;
  codec.WriteAssociateRQ("ARCHIVE", "RAW",
                         Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}},
                                   {dimsetest::kCTImageStorage, {dimsetest::kExplicitLE}}}),
                         info, rq);
  add(rq);
  TMemoryStream echoCommand(dimsetest::CommandBytes(Echo(1)));
  TMemoryStream echo;
  // A null data set makes a message of a command alone; the last argument is the presentation
  // context.
  codec.WriteMessagePDUs(echoCommand, nullptr, echo, 1);
  add(echo);
  TDicomMessage request;
  request.SetCommand(dcCStoreRQ);
  request.SetMessageID(2);
  request.SetAffectedSOPClassUID(dimsetest::kCTImageStorage);
  request.SetAffectedSOPInstanceUID("1.2.3.4");
  request.SetNoDataSet(false);
  std::string dataset;
  // The pattern repeats only every 251 bytes. PDU boundaries do not fall on that period, so a
  // lost, doubled or shifted piece changes the result.
  for (int i = 0; i < 40000; ++i) dataset += static_cast<char>(i * 13 % 251);
  TMemoryStream storeCommand(dimsetest::CommandBytes(request));
  TMemoryStream storeData(dataset);
  TMemoryStream store;
  codec.WriteMessagePDUs(storeCommand, &storeData, store, 3);
  add(store);
  TMemoryStream release;
  TDULCommon::WriteReleaseRQ(release);
  add(release);
  // Makes sure the data set really was split: request, echo, three PDUs for 40000 bytes at up to
  // 16384 each, and release make six.
  ASSERT_GE(pdus.size(), 6u);
  std::string whole;
  for (const std::string& pdu : pdus) whole += pdu;

  struct TCase {
    std::string name;
    std::vector<std::size_t> cuts;  // offsets where a new send starts
  };
  std::vector<std::size_t> headerCuts;
  std::vector<std::size_t> oneByte;
  // For a PDU starting at offset 0 the cuts are 3, in the middle of the header, and 6, between
  // header and body. The offsets rise strictly, as every PDU here is longer than 6 bytes, and the
  // sending loop depends on that.
  for (std::size_t at = 0, i = 0; i < pdus.size(); at += pdus[i].size(), ++i) {
    headerCuts.insert(headerCuts.end(), {at + 3, at + 6});
  }
  for (std::size_t at = 1; at < whole.size(); ++at) oneByte.push_back(at);
  const std::vector<TCase> cases = {
      {"all in one send", {}},
      {"inside and after every header", headerCuts},
      {"one byte per send", oneByte},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Cleared before the client connects. The previous case has read its release answer by then,
      // so its store is already finished.
      std::scoped_lock lock(storedMutex);
      stored.clear();
    }
    TRawClient client(port_);
    std::size_t from = 0;
    // Sends the range from the last cut up to the next. The remainder goes out after the loop,
    // which for an empty list is the whole conversation at once.
    for (std::size_t cut : c.cuts) {
      client.Send(whole.substr(from, cut - from));
      from = cut;
    }
    client.Send(whole.substr(from));
    // The answers must come in the order of the requests: acceptance, echo, store, release. The
    // server may neither drop what it read ahead nor act on the release early.
    EXPECT_EQ(client.Read().type, ptAssociateAC);
    TDicomMessage response;
    std::string data;
    ASSERT_TRUE(client.ReceiveMessage(response, data));
    EXPECT_EQ(response.Command(), dcCEchoRSP);
    ASSERT_TRUE(client.ReceiveMessage(response, data));
    EXPECT_EQ(response.Command(), dcCStoreRSP);
    EXPECT_EQ(response.Status(), DSSuccess);
    EXPECT_EQ(client.Read().type, ptReleaseRP);
    EXPECT_TRUE(client.SeesEof());
    std::scoped_lock lock(storedMutex);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0] == dataset);
  }
}

TEST_F(ProtocolTest, CommandWithoutDataSetIsDispatchedAtOnce) {
  std::atomic<int> stores{0};
  server_.SetOnStore([&](TDicomThrd&, THugeStream& data) {
    ++stores;
    // Six bytes are the fragments "abc" and "def" joined, so the handler runs only after the last
    // of them.
    EXPECT_EQ(data.GetSize(), 6);
    return DSSuccess;
  });
  Start();
  auto client = Associated();
  // An echo whose PDU carries a stray data fragment after it: not read.
  client->Send(PData(1, 3, dimsetest::CommandBytes(Echo(4))));
  TDicomMessage response;
  std::string data;
  ASSERT_TRUE(client->ReceiveMessage(response, data));
  EXPECT_EQ(response.Command(), dcCEchoRSP);
  EXPECT_EQ(response.MessageIDBeingRespondedTo(), 4);
  EXPECT_EQ(response.AffectedSOPClassUID(), dimsetest::kVerification);
  EXPECT_EQ(response.Status(), DSSuccess);

  // Command and data set in one PDU: one dispatch after the last fragment.
  TDicomMessage store;
  store.SetCommand(dcCStoreRQ);
  store.SetMessageID(5);
  store.SetAffectedSOPClassUID(dimsetest::kCTImageStorage);
  store.SetAffectedSOPInstanceUID("1.2.3.4");
  store.SetNoDataSet(false);
  std::string command = dimsetest::CommandBytes(store);
  std::string pdu = PData(5, 3, command);
  // Header 0 marks a data fragment with more to follow, 2 the last one. Each PDU has 6 + 6 + 3 =
  // 15 bytes, so half of the joined size is where the second starts. Skipping 6 bytes in each half
  // leaves the bare 9-byte PDVs.
  std::string second = PData(5, 0, "abc") + PData(5, 2, "def");
  // Join the three PDVs into the first PDU.
  std::string pdvs =
      pdu.substr(6) + second.substr(6, second.size() / 2 - 6) + second.substr(second.size() / 2 + 6);
  // A new P-DATA header: type 4, a reserved byte and the joined PDV length with its high byte
  // first.
  std::string joined = std::string("\x04\0", 2);
  for (int shift = 24; shift >= 0; shift -= 8) joined += static_cast<char>(pdvs.size() >> shift);
  client->Send(joined + pdvs);
  ASSERT_TRUE(client->ReceiveMessage(response, data));
  EXPECT_EQ(response.Command(), dcCStoreRSP);
  EXPECT_EQ(response.AffectedSOPInstanceUID(), "1.2.3.4");
  // One call for three fragments.
  EXPECT_EQ(stores.load(), 1);
}

// ---------------------------------------------------------------------------
// Dispatch to the family events

struct TCall {
  // The name given to the handler factory, which tells which family's event ran.
  std::string event;
  std::uint32_t command = dcNotSet;
  std::string sopClass;
  std::string sopInstance;
  std::int32_t actionType = 0;
  std::int32_t eventType = 0;
  // Has two uses: for the query handlers the data set's query mode, for the N-services whether a
  // request data set was passed.
  bool queryMode = false;
  // Stays -1 when the query has no Study Date or its element is not of the date type.
  int rangeType = -1;
};

// Binds a recording handler to each family event and opens one association covering the classes
// used. A test sends a request on the context of its class, reads the response and then asks
// LastCall which event ran and with what.
class FamilyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort("0");
    // Makes a handler that differs only in the name it records. The name is a string literal, so
    // keeping just the pointer is enough.
    auto query = [this](const char* name) {
      return [this, name](TDicomThrd& sender, TDicomDataset& q) {
        TCall call;
        call.event = name;
        call.command = sender.Message().Command();
        call.sopClass = sender.AbstractSyntax();
        call.queryMode = q.QueryMode();
        // A missing element gives a null pointer, which the cast passes on, so one test covers
        // both absence and another type.
        if (auto* date = dynamic_cast<TDateTimeDataElement*>(q.FindElement(0x00080020)))
          call.rangeType = date->RangeType();
        // A Patient Name in the query is the tests' switch for a throwing handler. It throws
        // before Record, so such a call leaves no trace.
        if (q.FindElement(0x00100010)) throw EDicomException("handler failure");
        Record(call);
        return DSSuccess;
      };
    };
    auto nservice = [this](const char* name) {
      return [this, name](TDicomThrd&, TDicomDataset* request, std::unique_ptr<TDicomDataset>& reply,
                          std::uint32_t command, const std::string& sopClass, std::string& sopInstance,
                          std::int32_t action, std::int32_t event) {
        // The fields are filled by position, so their order in TCall matters here. Recorded before
        // sopInstance is overwritten, the call shows the instance the request carried.
        Record({name, command, sopClass, sopInstance, action, event, request != nullptr});
        // A reply is built for failures too; that way the tests can see for which commands it is
        // withheld.
        reply = std::make_unique<TDicomDataset>();
        reply->AddNewElement(0x00100010)->AddString("Doe^Jane");
        sopInstance = "9.9.9";
        // Procedure step requests other than N-CREATE fail on purpose.
        return sopClass == kMPPS && command != dcNCreateRQ ? DSProcessingFailure : DSSuccess;
      };
    };
    // The handlers are bound before the mask is extended, because that step reads the current mask
    // back and adds three bits to it.
    server_.SetOnQueryRetrieve(query("QueryRetrieve"));
    server_.SetOnWorklist(query("Worklist"));
    server_.SetOnGPWorklist(query("GPWorklist"));
    server_.SetOnHangingProtocolQuery(query("HangingProtocolQuery"));
    server_.SetOnStorageCommitment(nservice("StorageCommitment"));
    server_.SetOnProcedureStep(nservice("ProcedureStep"));
    // Storage, hanging-protocol storage and print enabled without handlers.
    server_.SetServices(server_.Services() | 1u << 1 | 1u << 5 | 1u << 13);
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<TRawClient>(server_.GetListenPort());
    // Proposed in this order the classes get the context IDs 1, 3, up to 19. ContextOf repeats the
    // order, so the two lists must be changed together.
    std::vector<std::pair<std::string, std::vector<std::string>>> proposals;
    for (const char* uid :
         {kStudyFind, kStudyMove, kWorklistFind, kGPWorklistFind, kHangingProtocolStorage,
          kHangingProtocolMove, kStorageCommitment, kMPPS, kPrint, dimsetest::kCTImageStorage})
      proposals.push_back({uid, {dimsetest::kImplicitLE}});
    ASSERT_EQ(client_->Associate(Contexts(proposals)).type, ptAssociateAC);
  }
  void TearDown() override {
    // The client goes first, so its connection is closed when the server is told to stop.
    client_.reset();
    server_.Stop();
  }
  void Record(TCall call) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Takes the newest call and empties the list, so each case sees its own call and nothing left
  // over. No value means that no event ran.
  std::optional<TCall> LastCall() {
    std::scoped_lock lock(mutex_);
    if (calls_.empty()) return std::nullopt;
    TCall call = calls_.back();
    calls_.clear();
    return call;
  }
  static std::uint8_t ContextOf(const std::string& uid) {
    const char* order[] = {
        kStudyFind,           kStudyMove,         kWorklistFind, kGPWorklistFind, kHangingProtocolStorage,
        kHangingProtocolMove, kStorageCommitment, kMPPS,         kPrint,          dimsetest::kCTImageStorage};
    // Position i has context 2 * i + 1: kMPPS at position 7 gives 15. An unknown class gives 0,
    // which is no valid context ID.
    for (std::uint8_t i = 0; i < 10; ++i)
      if (uid == order[i]) return static_cast<std::uint8_t>(2 * i + 1);
    return 0;
  }

  TDicomServer server_;
  std::unique_ptr<TRawClient> client_;
  std::mutex mutex_;  // guards calls_
  std::vector<TCall> calls_;
};

TEST_F(FamilyTest, RequestsReachTheirFamilyEvent) {
  struct TCase {
    std::string name;
    std::uint32_t command;
    std::string sopClass;
    std::string event;  // empty: no event runs
    TDimseStatus status;
    bool queryMode = false;
    int rangeType = -1;
  };
  // The same query goes with every command. Read in query mode, the Study Date is a range; the
  // cases without query mode leave rangeType at -1 and skip that check.
  const std::string range = Element(0x00080020, "20240101-20240131");
  // The unbound families fail in different ways: plain storage answers DSCancel, hanging protocol
  // storage and print answer unable to process. A C-FIND on a storage context fails although that
  // context is accepted.
  const std::vector<TCase> cases = {
      {"C-FIND study root", dcCFindRQ, kStudyFind, "QueryRetrieve", DSSuccess, true,
       TDateTimeDataElement::kBetween},
      {"C-FIND worklist", dcCFindRQ, kWorklistFind, "Worklist", DSSuccess, true,
       TDateTimeDataElement::kBetween},
      {"C-FIND general worklist", dcCFindRQ, kGPWorklistFind, "GPWorklist", DSSuccess, false},
      {"C-MOVE study root", dcCMoveRQ, kStudyMove, "QueryRetrieve", DSSuccess, false},
      {"C-MOVE hanging protocol", dcCMoveRQ, kHangingProtocolMove, "HangingProtocolQuery", DSSuccess, false},
      {"C-STORE hanging protocol unbound", dcCStoreRQ, kHangingProtocolStorage, "", DSFailureUnableToProcess},
      {"C-STORE storage unbound", dcCStoreRQ, dimsetest::kCTImageStorage, "", DSCancel},
      {"C-FIND on a storage context", dcCFindRQ, dimsetest::kCTImageStorage, "", DSFailureUnableToProcess},
      {"N-CREATE print unbound", dcNCreateRQ, kPrint, "", DSFailureUnableToProcess},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomMessage request;
    request.SetCommand(c.command);
    request.SetMessageID(3);
    request.SetAffectedSOPClassUID(c.sopClass);
    request.SetAffectedSOPInstanceUID("1.2.3.4");
    request.SetMoveDestination("DEST");
    // Announces the data set; otherwise the command would be dispatched at once, without the query
    // behind it.
    request.SetNoDataSet(false);
    client_->SendMessage(request, range, ContextOf(c.sopClass));
    TDicomMessage response;
    std::string data;
    ASSERT_TRUE(client_->ReceiveMessage(response, data));
    // Relies on the numbering of the dc constants, where a response directly follows its request.
    EXPECT_EQ(response.Command(), c.command + 1);
    EXPECT_EQ(response.MessageIDBeingRespondedTo(), 3);
    EXPECT_EQ(response.Status(), c.status);
    // Needs no waiting: the response arrived, so the handler has already recorded its call.
    std::optional<TCall> call = LastCall();
    if (c.event.empty()) {
      // An unbound family must be answered without running another family's handler, so nothing
      // may have been recorded.
      EXPECT_FALSE(call);
      continue;
    }
    ASSERT_TRUE(call);
    EXPECT_EQ(call->event, c.event);
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->sopClass, c.sopClass);
    EXPECT_EQ(call->queryMode, c.queryMode);
    if (c.rangeType >= 0) {
      EXPECT_EQ(call->rangeType, c.rangeType);
    }
  }
}

TEST_F(FamilyTest, NServicesPassTypeIDsAndTakeBackTheInstance) {
  struct TCase {
    std::string name;
    std::uint32_t command;
    std::string sopClass;
    // What the handler should receive: -1 where the command has no such type, although every
    // request below sets both IDs.
    std::int32_t action, event;
    TDimseStatus status;
    // Whether the reply data set the handler always builds reaches the client.
    bool replySent;
    std::string respondedInstance;
    // What the response should carry; 0 stands for a type that was not set.
    std::uint16_t respondedAction, respondedEvent;
  };
  const std::vector<TCase> cases = {
      {"N-ACTION commitment", dcNActionRQ, kStorageCommitment, 1, -1, DSSuccess, true, "9.9.9", 1, 0},
      {"N-EVENT-REPORT commitment", dcNEventReportRQ, kStorageCommitment, -1, 2, DSSuccess, true, "9.9.9", 0,
       2},
      {"N-CREATE procedure step", dcNCreateRQ, kMPPS, -1, -1, DSSuccess, true, "9.9.9", 0, 0},
      // A failing handler's reply is not sent, nor the event type.
      {"N-EVENT-REPORT procedure step failing", dcNEventReportRQ, kMPPS, -1, 2, DSProcessingFailure, false,
       "9.9.9", 0, 0},
      // N-GET sends the reply whatever the status.
      {"N-GET procedure step failing", dcNGetRQ, kMPPS, -1, -1, DSProcessingFailure, true, "9.9.9", 0, 0},
      {"N-SET procedure step failing", dcNSetRQ, kMPPS, -1, -1, DSProcessingFailure, true, "9.9.9", 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every field is filled for every command: affected and requested class and instance, and both
    // type IDs. The dispatch has to pick those that belong to the command, and the expected -1
    // values show that it does.
    TDicomMessage request;
    request.SetCommand(c.command);
    request.SetMessageID(8);
    request.SetAffectedSOPClassUID(c.sopClass);
    request.SetAffectedSOPInstanceUID("1.2.3.4");
    request.SetRequestedSOPClassUID(c.sopClass);
    request.SetRequestedSOPInstanceUID("1.2.3.4");
    request.SetActionTypeID(1);
    request.SetEventTypeID(2);
    // N-GET is the one command in the table sent without a data set; its handler must then get a
    // null request.
    const bool withData = c.command != dcNGetRQ;
    request.SetNoDataSet(!withData);
    client_->SendMessage(request, withData ? Element(0x00080016, "1.2.3 ") : "", ContextOf(c.sopClass));
    TDicomMessage response;
    std::string data;
    ASSERT_TRUE(client_->ReceiveMessage(response, data));
    EXPECT_EQ(response.Command(), c.command + 1);
    EXPECT_EQ(response.Status(), c.status);
    EXPECT_EQ(response.AffectedSOPClassUID(), c.sopClass);
    // The instance the handler wrote back replaces the requested one, even where the handler
    // failed.
    EXPECT_EQ(response.AffectedSOPInstanceUID(), c.respondedInstance);
    EXPECT_EQ(response.ActionTypeID(), c.respondedAction);
    EXPECT_EQ(response.EventTypeID(), c.respondedEvent);
    // Data and flag are checked separately: a flag promising a data set that never comes would
    // leave a client waiting.
    EXPECT_EQ(!data.empty(), c.replySent);
    EXPECT_EQ(response.NoDataSet(), !c.replySent);
    std::optional<TCall> call = LastCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->command, c.command);
    // The handler saw the requested instance, not the 9.9.9 it set afterwards.
    EXPECT_EQ(call->sopInstance, "1.2.3.4");
    EXPECT_EQ(call->actionType, c.action);
    EXPECT_EQ(call->eventType, c.event);
    EXPECT_EQ(call->queryMode, c.command != dcNGetRQ);  // here: whether a request dataset was given
  }
}

TEST_F(FamilyTest, CancelWithoutRetrieveGetsNoAnswer) {
  TDicomMessage cancel;
  cancel.SetCommand(dcCCancelRQ);
  cancel.SetMessageIDBeingRespondedTo(3);
  client_->SendMessage(cancel, "", ContextOf(kStudyFind));
  // The echo makes the silence testable: if the cancel were answered, that answer would be read
  // first. Getting message ID 6 proves there was none, with no need to wait for a time-out.
  client_->SendMessage(Echo(6), "", ContextOf(kStudyFind));
  TDicomMessage response;
  std::string data;
  ASSERT_TRUE(client_->ReceiveMessage(response, data));
  EXPECT_EQ(response.Command(), dcCEchoRSP);
  EXPECT_EQ(response.MessageIDBeingRespondedTo(), 6);
  // The echo travels on the study-root context, yet its answer names Verification: the class comes
  // from the message, not from the context.
  EXPECT_EQ(response.AffectedSOPClassUID(), dimsetest::kVerification);
}

TEST_F(FamilyTest, HandlerExceptionEndsTheAssociationNotTheServer) {
  TDicomMessage find;
  find.SetCommand(dcCFindRQ);
  find.SetMessageID(2);
  find.SetAffectedSOPClassUID(kStudyFind);
  find.SetNoDataSet(false);
  // The Patient Name makes the bound handler throw.
  client_->SendMessage(find, Element(0x00100010, "Doe^John"), ContextOf(kStudyFind));
  TPdu abort = client_->Read();
  EXPECT_EQ(abort.type, ptAbort);
  EXPECT_TRUE(client_->SeesEof());
  // A second connection to the same server shows that the exception ended one association and left
  // the listener and its threads working.
  TRawClient next(server_.GetListenPort());
  ASSERT_EQ(next.Associate(Contexts({{dimsetest::kVerification, {dimsetest::kImplicitLE}}})).type,
            ptAssociateAC);
  next.SendMessage(Echo(1), "", 1);
  TDicomMessage response;
  std::string data;
  ASSERT_TRUE(next.ReceiveMessage(response, data));
  EXPECT_EQ(response.Status(), DSSuccess);
}

TEST(DicomServerServicesTest, SupportedListFollowsTheMask) {
  // Not started: mask and list are plain settings that can be checked without a connection.
  TDicomServer server;
  server.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });
  // Held by reference, so the checks after later changes read the server's current list and not a
  // copy.
  const std::vector<std::string>& supported = server.SupportedAbstractSyntaxes();
  const TSOPClassList& storage = StorageSOPClasses();
  // The storage classes in registry order, with Verification as the one entry after them.
  ASSERT_EQ(supported.size(), storage.GetCount() + 1);
  for (std::size_t i = 0; i < storage.GetCount(); ++i) EXPECT_EQ(supported[i], storage.GetItem(i).UID);
  EXPECT_EQ(supported.back(), dimsetest::kVerification);
  EXPECT_EQ(server.Services(), (1u << 1) | (1u << 3));
  // Binding again leaves the mask, so the list is not rebuilt.
  const std::string* first = supported.data();
  server.SetOnStore([](TDicomThrd&, THugeStream&) { return DSCancel; });
  EXPECT_EQ(supported.data(), first);
  // Taking the storage bit away removes its classes although the store handler is still bound: the
  // mask decides, not the handler.
  server.SetServices(1u << 3);
  EXPECT_EQ(supported, std::vector<std::string>{dimsetest::kVerification});
}

}  // namespace

namespace {

constexpr const char* kStudyGet = "1.2.840.10008.5.1.4.1.2.2.3";

// Associates for a study C-GET with CT storage sub-operations and answers
// the C-GET request (message ID 1) for those tests.
TDicomMessage AssociateForStudyGet(TRawClient& client) {
  // A failed association is only noted here, as the function has to return a message; callers stop
  // on HasFailure. The C-GET class gets context 1 and CT storage context 3. The request is
  // returned unsent, so that a test can choose how it goes out.
  EXPECT_EQ(client
                .Associate(Contexts({{kStudyGet, {dimsetest::kImplicitLE}},
                                     {dimsetest::kCTImageStorage, {dimsetest::kExplicitLE}}}))
                .type,
            ptAssociateAC);
  TDicomMessage get;
  get.SetCommand(dcCGetRQ);
  get.SetMessageID(1);
  get.SetAffectedSOPClassUID(kStudyGet);
  get.SetNoDataSet(false);
  return get;
}

// Ends a hand-answered C-GET at the end of its test, whatever the checks
// found: the connection closes, so a handler still waiting for an answer
// gives up, and the server is stopped only once its connection threads are
// idle. A handler may then not outlive the objects it writes to.
class TEndOfGet {
 public:
  TEndOfGet(TRawClient& client, TDicomServer& server) : client_(client), server_(server) {}
  ~TEndOfGet() {
    // The order matters: closing wakes a handler that waits for an answer, the wait lets it
    // finish, and then the server is stopped.
    client_.Close();
    EXPECT_TRUE(WaitUntil([&] { return server_.ThreadPool().GetBusyCount() == 0; }));
    server_.Stop();
  }
  // A copy would close the client and stop the server a second time.
  TEndOfGet(const TEndOfGet&) = delete;
  TEndOfGet& operator=(const TEndOfGet&) = delete;

 private:
  TRawClient& client_;
  TDicomServer& server_;
};

// C-STORE sub-operations on a C-GET association, answered by hand.
TEST(SubOperationTest, CancelBeforeTheResponseAndMessageIDWrap) {
  struct TOutcome {
    // -1 is the mark that the handler has not stored its outcome.
    int result = -1;
    bool cancelled = false;
    int missing = -1;
  };
  std::mutex mutex;  // guards outcome
  TOutcome outcome;
  TDicomServer server;
  server.SetBindAddress("127.0.0.1");
  server.SetPort("0");
  server.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });
  server.SetOnQueryRetrieve([&](TDicomThrd& sender, TDicomDataset&) {
    TFileDicomDataset dataset;
    dataset.AddNewElement(0x00080016)->AddString(dimsetest::kCTImageStorage);
    dataset.AddNewElement(0x00080018)->AddString("1.2.3.4");
    // A data set built in memory has no file to take its syntax from. Explicit little endian is
    // the one accepted for context 3.
    dataset.SetTransferSyntax(TExplicitVRLittleEndian);
    // After 65535 calls a 16-bit counter has used up its range. Plain overflow would come to 0,
    // while the store request is expected to carry 1.
    for (int i = 0; i < 65535; ++i) sender.NextMessageID();  // the next one wraps to 1
    TOutcome o;
    o.result = sender.StoreSubOperation(dataset, o.cancelled, false);
    // A class without an accepted context: nothing is sent.
    TFileDicomDataset other;
    // The class is MR Image Storage, which the client did not propose, so this sub-operation has
    // to fail by itself and cannot disturb the message flow the client expects.
    other.AddNewElement(0x00080016)->AddString("1.2.840.10008.5.1.4.1.1.4");
    bool cancelled = false;
    o.missing = sender.StoreSubOperation(other, cancelled, false);
    std::scoped_lock lock(mutex);
    outcome = o;
    return DSSuccess;
  });
  ASSERT_TRUE(server.Start());
  TRawClient client(server.GetListenPort());
  // Declared after the client, the server and the outcome, so it is destroyed before them, also
  // when an ASSERT leaves the test early.
  const TEndOfGet end(client, server);
  const TDicomMessage get = AssociateForStudyGet(client);
  ASSERT_FALSE(::testing::Test::HasFailure());
  client.SendMessage(get, Element(0x00080052, "STUDY "), 1);

  TDicomMessage store;
  std::string data;
  ASSERT_TRUE(client.ReceiveMessage(store, data));
  EXPECT_EQ(store.Command(), dcCStoreRQ);
  // The first ID after the wrap.
  EXPECT_EQ(store.MessageID(), 1);
  EXPECT_EQ(store.AffectedSOPInstanceUID(), "1.2.3.4");
  EXPECT_FALSE(data.empty());
  // A cancel uses up the first read; the response in the second still counts.
  TDicomMessage cancel;
  cancel.SetCommand(dcCCancelRQ);
  cancel.SetMessageIDBeingRespondedTo(1);
  // The cancel names the C-GET, message 1, and travels on its context; the store response below
  // goes on context 3 and names the store's own ID.
  client.SendMessage(cancel, "", 1);
  TDicomMessage response;
  response.SetCommand(dcCStoreRSP);
  response.SetMessageIDBeingRespondedTo(store.MessageID());
  response.SetAffectedSOPClassUID(dimsetest::kCTImageStorage);
  response.SetStatus(DSSuccess);
  client.SendMessage(response, "", 3);

  // Once the store is answered the handler goes on by itself: the sub-operation without a context
  // sends nothing, so the next message must be the final C-GET response.
  TDicomMessage final;
  ASSERT_TRUE(client.ReceiveMessage(final, data));
  EXPECT_EQ(final.Command(), dcCGetRSP);
  // The final response leaves after the handler returned.
  const TOutcome seen = [&] {
    // Copies the outcome under the lock and releases it before the checks.
    std::scoped_lock lock(mutex);
    return outcome;
  }();
  EXPECT_EQ(seen.result, kSubOperationCompleted);
  // Cancel and result are reported separately: the object counts as completed although the client
  // asked to stop.
  EXPECT_TRUE(seen.cancelled);
  EXPECT_EQ(seen.missing, kSubOperationFailed);
}

TEST(SubOperationTest, CancelThatCameWithTheRequestIsSeenBeforeTheFirstStore) {
  std::mutex mutex;  // guards result and cancelled
  int result = -1;
  bool cancelled = false;
  TDicomServer server;
  server.SetBindAddress("127.0.0.1");
  server.SetPort("0");
  server.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });  // accepts the CT context
  server.SetOnQueryRetrieve([&](TDicomThrd& sender, TDicomDataset&) {
    TFileDicomDataset dataset;
    dataset.AddNewElement(0x00080016)->AddString(dimsetest::kCTImageStorage);
    dataset.AddNewElement(0x00080018)->AddString("1.2.3.4");
    dataset.SetTransferSyntax(TExplicitVRLittleEndian);
    // Works on locals and takes the lock only to publish them, so it is not held while the
    // sub-operation uses the network.
    bool seen = false;
    int r = sender.StoreSubOperation(dataset, seen, false);
    std::scoped_lock lock(mutex);
    result = r;
    cancelled = seen;
    return DSSuccess;
  });
  ASSERT_TRUE(server.Start());
  TRawClient client(server.GetListenPort());
  const TEndOfGet end(client, server);
  const TDicomMessage get = AssociateForStudyGet(client);
  ASSERT_FALSE(::testing::Test::HasFailure());
  TDicomMessage cancel;
  cancel.SetCommand(dcCCancelRQ);
  cancel.SetMessageIDBeingRespondedTo(1);
  // One write: the cancel reaches the server in the same read as the
  // request, so it is already off the socket when the handler looks.
  client.Send(PData(1, 3, dimsetest::CommandBytes(get)) + PData(1, 2, Element(0x00080052, "STUDY ")) +
              PData(1, 3, dimsetest::CommandBytes(cancel)));

  TDicomMessage answer;
  std::string data;
  ASSERT_TRUE(client.ReceiveMessage(answer, data));
  // The first message to arrive is the final response, not a C-STORE request: the cancel was
  // noticed before anything went out.
  EXPECT_EQ(answer.Command(), dcCGetRSP);
  std::scoped_lock lock(mutex);
  EXPECT_TRUE(cancelled);
  // The unsent object counts as failed, and the cancel flag tells why.
  EXPECT_EQ(result, kSubOperationFailed);
}

// A stored file as a stream that notes how much of it a reader asked for
// at once.
class TPieceCountingStream final : public TStream {
 public:
  explicit TPieceCountingStream(const std::string& bytes) : bytes_(bytes) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    // Notes the size asked for, not the size delivered, so a request for the whole file shows even
    // if the read comes back short.
    largestRead_ = std::max(largestRead_, count);
    return bytes_.Read(buffer, count);
  }
  // Throws so that a sender trying to change the stored file would be noticed.
  std::size_t Write(const void*, std::size_t) override { throw EWriteError("The stream is read-only."); }
  std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override { return bytes_.Seek(offset, origin); }
  std::int64_t GetSize() override { return bytes_.GetSize(); }
  void SetSize(std::int64_t) override { throw EWriteError("The stream is read-only."); }
  std::size_t LargestRead() const { return largestRead_; }

 private:
  TMemoryStream bytes_;
  std::size_t largestRead_ = 0;
};

// A multi-frame CT file in explicit VR little endian: 16 frames of
// 128 x 128 x 16 bits, each frame different. `datasetStart` receives the
// offset of its first element behind the meta information.
std::string MultiFrameFile(std::int64_t& datasetStart) {
  TFileDicomDataset dataset;
  dataset.AddNewElement(0x00080016)->AddString(dimsetest::kCTImageStorage);
  dataset.AddNewElement(0x00080018)->AddString("1.2.3.4.5");
  // The values describe the pixel data appended below: one sample per pixel, 16 frames of 128 by
  // 128, 16 bits allocated, 12 stored with high bit 11, unsigned. They have to agree with its
  // length.
  dataset.AddNewElement(0x00280002)->AddInteger(1);
  dataset.AddNewElement(0x00280004)->AddString("MONOCHROME2");
  dataset.AddNewElement(0x00280008)->AddInteger(16);
  dataset.AddNewElement(0x00280010)->AddInteger(128);
  dataset.AddNewElement(0x00280011)->AddInteger(128);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  dataset.AddNewElement(0x00280101)->AddInteger(12);
  dataset.AddNewElement(0x00280102)->AddInteger(11);
  dataset.AddNewElement(0x00280103)->AddInteger(0);
  TMemoryStream file;
  // Writes meta information and data set without pixel data; those are appended by hand to the
  // finished bytes.
  dataset.SaveFileToStreamAs(file, dimsetest::kCTImageStorage, "1.2.3.4.5", TExplicitVRLittleEndian);
  file.SetPosition(0);
  std::string bytes = file.ReadRest();
  TFileDicomDataset meta;
  TMemoryStream copy(bytes);
  // Reading the meta information leaves the copy at the first element of the data set, and that
  // position is the offset returned.
  EXPECT_TRUE(meta.ReadMetaHeader(copy));
  datasetStart = copy.GetPosition();
  // 16 frames of 128 x 128 pixels at 2 bytes are 524288 bytes.
  constexpr std::uint32_t kPixelBytes = 16 * 128 * 128 * 2;
  // Explicit header of Pixel Data (7FE0,0010): tag, VR OW, two reserved bytes, then the 4-byte
  // length added next. Its tag is above those written before, so appending keeps the elements in
  // ascending order. The length 8 is needed because of the NULs in the literal.
  bytes += std::string("\xE0\x7F\x10\x00OW\0\0", 8);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(kPixelBytes >> (8 * i));
  // A frame has 32768 bytes, so i / 32768 is the frame number. i * 7 alone repeats every 256 bytes
  // and would make the frames equal: byte 0 of frame 1 is 0 from the product and 1 with the frame
  // number.
  for (std::uint32_t i = 0; i < kPixelBytes; ++i) bytes += static_cast<char>((i * 7 + i / 32768) & 0xFF);
  return bytes;
}

// C-STORE sub-operations of stored files: in the file's own syntax the
// data set leaves as it lies in the file, read in pieces of a buffer's
// size; in another syntax it is converted and still arrives whole.
TEST(SubOperationTest, AStoredFileGoesOutInPiecesAsItLiesInTheFile) {
  struct TCase {
    const char* name;
    const char* contextSyntax;
    // Whether the bytes must match the file's data set exactly and the size of the reads is
    // checked.
    bool asStored;
  };
  const TCase cases[] = {
      {"the file's own syntax", dimsetest::kExplicitLE, true},
      {"another syntax", dimsetest::kImplicitLE, false},
  };
  std::int64_t datasetStart = 0;
  const std::string file = MultiFrameFile(datasetStart);
  constexpr std::uint32_t kMaxPdu = 16384;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;  // guards result and largestRead
    int result = -1;
    std::size_t largestRead = 0;
    // A new server for each case; the TEndOfGet at the end of the loop body stops it before its
    // handler's captured variables go out of scope.
    TDicomServer server;
    server.SetBindAddress("127.0.0.1");
    server.SetPort("0");
    server.SetOnStore([](TDicomThrd&, THugeStream&) { return DSSuccess; });
    server.SetOnQueryRetrieve([&](TDicomThrd& sender, TDicomDataset&) {
      TPieceCountingStream stream(file);
      bool cancelled = false;
      // This overload takes the stored file as a stream, where the tests above pass a loaded data
      // set.
      const int r = sender.StoreSubOperation(stream, cancelled);
      std::scoped_lock lock(mutex);
      result = r;
      largestRead = stream.LargestRead();
      return DSSuccess;
    });
    ASSERT_TRUE(server.Start());
    TRawClient client(server.GetListenPort());
    const TEndOfGet end(client, server);
    // The storage context offers a single syntax, which forces either the direct path or the
    // conversion.
    ASSERT_EQ(client
                  .Associate(Contexts({{kStudyGet, {dimsetest::kImplicitLE}},
                                       {dimsetest::kCTImageStorage, {c.contextSyntax}}}),
                             kMaxPdu)
                  .type,
              ptAssociateAC);
    TDicomMessage get;
    get.SetCommand(dcCGetRQ);
    get.SetMessageID(1);
    get.SetAffectedSOPClassUID(kStudyGet);
    get.SetNoDataSet(false);
    client.SendMessage(get, Element(0x00080052, "STUDY "), 1);

    TDicomMessage store;
    std::string data;
    ASSERT_TRUE(client.ReceiveMessage(store, data));
    EXPECT_EQ(store.Command(), dcCStoreRQ);
    EXPECT_EQ(store.AffectedSOPInstanceUID(), "1.2.3.4.5");
    if (c.asStored) {
      // Everything behind the meta information must arrive byte for byte, with nothing decoded and
      // written anew.
      EXPECT_TRUE(data == file.substr(static_cast<std::size_t>(datasetStart)));
    } else {
      // The pixel data, the last element, arrive unchanged.
      EXPECT_EQ(data.substr(data.size() - 16 * 128 * 128 * 2), file.substr(file.size() - 16 * 128 * 128 * 2));
    }
    TDicomMessage response;
    response.SetCommand(dcCStoreRSP);
    response.SetMessageIDBeingRespondedTo(store.MessageID());
    response.SetAffectedSOPClassUID(dimsetest::kCTImageStorage);
    response.SetStatus(DSSuccess);
    client.SendMessage(response, "", 3);
    TDicomMessage final;
    ASSERT_TRUE(client.ReceiveMessage(final, data));
    EXPECT_EQ(final.Command(), dcCGetRSP);
    // The handler stored its values before it returned, and the final response comes after that,
    // so they are complete here.
    std::scoped_lock lock(mutex);
    EXPECT_EQ(result, kSubOperationCompleted);
    // Pieces of a reader's buffer, never the file (eight times larger).
    if (c.asStored) {
      EXPECT_LE(largestRead, 65536u);
    }
  }
}

}  // namespace

namespace {

// A study C-FIND whose handler streams `total` pending responses (the
// response number in Study ID) through the queue, as the archive's does.
class FindStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetBindAddress("127.0.0.1");
    server_.SetPort("0");
    server_.SetOnQueryRetrieve([this](TDicomThrd& sender, TDicomDataset&) {
      TDicomDataset response;
      // Points into the response, which keeps the element; the loop changes its value in place and
      // reuses one data set for all responses.
      TDataElement* number = response.AddNewElement(0x00200010);
      bool cancelled = false;
      int queued = 0;
      // The client's cancel has reached the connection before the first
      // response goes: what follows no longer depends on timing.
      if (awaitCancel_ && !WaitUntil([&sender] { return sender.DataWaiting(); }))
        return DSFailureUnableToProcess;
      // Ends at the total or at the first call that reports a cancel, whichever comes first.
      while (queued < total_ && !cancelled) {
        // Without this each number would be added as a further value behind the earlier ones.
        number->Clear();
        number->AddString(std::to_string(queued + 1));
        // The second argument marks the first response, which is sent without waiting for others.
        // A false result means that sending failed, so the query ends as a failure.
        if (!sender.QueueFindPending(response, queued == 0, cancelled)) return DSFailureUnableToProcess;
        ++queued;
      }
      // Includes the response whose call reported the cancel, so an early cancel leaves 1 here.
      queued_ = queued;
      if (cancelled) return DSCancel;
      // Responses may still be queued when the loop ends; they have to leave before the final
      // status, which the client takes as the end.
      return sender.FlushFindPending() ? DSSuccess : DSFailureUnableToProcess;
    });
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<TRawClient>(server_.GetListenPort());
    ASSERT_EQ(client_->Associate(Contexts({{kStudyFind, {dimsetest::kImplicitLE}}})).type, ptAssociateAC);
  }
  void TearDown() override {
    client_.reset();
    server_.Stop();
  }

  // Sends a C-FIND (and at once a C-CANCEL when asked) and reads to the
  // final response: the pending count and the final status.
  std::pair<int, TDimseStatus> Find(std::uint16_t messageID, bool cancel, std::string* firstData = nullptr) {
    TDicomMessage find;
    find.SetCommand(dcCFindRQ);
    find.SetMessageID(messageID);
    find.SetAffectedSOPClassUID(kStudyFind);
    find.SetNoDataSet(false);
    client_->SendMessage(find, Element(0x00080052, "STUDY "), 1);
    // Sent without reading anything in between, so it can reach the server while the handler is at
    // its start.
    if (cancel) {
      TDicomMessage request;
      request.SetCommand(dcCCancelRQ);
      request.SetMessageIDBeingRespondedTo(messageID);
      client_->SendMessage(request, "", 1);
    }
    int pending = 0;
    // Reads until a status other than pending. A lost connection returns the count so far with a
    // failure status instead of looping on.
    for (;;) {
      TDicomMessage response;
      std::string data;
      if (!client_->ReceiveMessage(response, data)) return {pending, DSFailureUnableToProcess};
      EXPECT_EQ(response.MessageIDBeingRespondedTo(), messageID);
      if (response.Status() != DSPending) return {pending, response.Status()};
      // Keeps the data of the first pending response only; the count rises for every one.
      if (pending++ == 0 && firstData != nullptr) *firstData = data;
    }
  }

  TDicomServer server_;
  std::unique_ptr<TRawClient> client_;
  // Set by the test before Find sends the request and read by the handler on a connection thread,
  // hence atomic.
  std::atomic<int> total_ = 0;
  std::atomic<bool> awaitCancel_ = false;
  std::atomic<int> queued_ = 0;
};

// The cancel sent right behind the request is seen after the first
// response, which leaves on its own: the query ends with Cancel (FE00H)
// after a single response instead of a million, and the association
// answers the next query whole.
TEST_F(FindStreamTest, CancelEndsALargeFindAndTheAssociationGoesOn) {
  total_ = 1000000;
  awaitCancel_ = true;
  std::string first;
  const auto [pending, status] = Find(3, true, &first);
  EXPECT_EQ(status, DSCancel);
  // Client and handler agree: one response received and one queued, out of a million possible.
  EXPECT_EQ(pending, 1);
  EXPECT_EQ(queued_, 1);
  // The value "1" comes back padded with a space to an even length.
  EXPECT_EQ(first, Element(0x00200010, "1 "));

  total_ = 2500;
  // Must be off again: with no cancel to come, the handler would wait in vain and answer with a
  // failure.
  awaitCancel_ = false;
  const auto [all, done] = Find(4, false);
  EXPECT_EQ(done, DSSuccess);
  // The full count shows that nothing left over from the cancelled query disturbs the next one and
  // that the queue is emptied at the end.
  EXPECT_EQ(all, 2500);
}

}  // namespace
