// THL7NetClient's reading of replies: a loopback TMLLPServer answers each
// case's reply text as it stands; the client's result, error code, error
// text and kept reply are compared. The answers of a real peer are in
// MLLPPeerTest.
#include <gtest/gtest.h>

#include <string>

#include "MLLPTestSupport.h"
#include "hl7/HL7NetClient.h"
#include "hl7/HL7Reader.h"

namespace {

using mllptest::THandlers;

// What the server sends back and what the client must make of it. The result is 0 for AA, 2 for
// AR, and 1 for AE or a reply that cannot be used.
struct TReplyCase {
  const char* name;
  std::string reply;
  int result;
  THL7MessageErrorCodes code;
  const char* errorText;
  bool responseKept;
};

// The header that the readable replies start with; its closing CR lets a case append its segments
// directly.
const std::string kMSH = "MSH|^~\\&|PEER|PF|SENDER|SF|20240101||ACK|A1|P|2.5\r";

class HL7NetClientTest : public ::testing::Test {
 protected:
  // The reader needs the HL7 dictionaries, both for building the order and for reading the reply.
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }

  // Sends an order to the server; callers declare the client after the
  // server, so that it closes before the server stops.
  static int Send(THL7NetClient& client, mllptest::TAckServer& server) {
    THL7Message message;
    THL7Reader reader;
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT.
    EXPECT_EQ(reader.Read(mllptest::Order("C1"), message), 0);
    client.SetHost("127.0.0.1");
    client.SetPort(std::to_string(server.Port()));
    EXPECT_TRUE(client.Connect());
    return client.SendMessage(message);
  }
};

TEST_F(HL7NetClientTest, ReadsTheAcknowledgement) {
  // The free text is the ninth component of ERR-3: three filled components, five empty ones, then
  // "Patient ID is empty".
  const std::string nine = "ERR|||101^Required field missing^HL70357^^^^^^Patient ID is empty\r";
  // The code comes from MSA-6 when it is there and from ERR-3 otherwise, but the ninth component
  // of ERR-3 wins for the text: 206 in MSA-6 beside 101 in ERR-3 gives the locked code with
  // "Patient ID is empty". An unlisted code such as 999 leaves mecMessageAccepted beside result 1,
  // so callers must judge by the result. The reply is kept only where it supplied an error
  // description itself.
  const TReplyCase cases[] = {
      {"Accepted", kMSH + "MSA|AA|123\r", 0, mecMessageAccepted, "", false},
      {"AcceptedWithCondition", kMSH + "MSA|AA|1||||207^x\r", 0, mecMessageAccepted, "", false},
      {"ErrorInMSA6", kMSH + "MSA|AE|1||||207^Application internal error\r", 1, mecApplicationInternalError,
       "Application internal error", true},
      {"RejectedInERR3", kMSH + "MSA|AR|1\rERR|||101^Required field missing^HL70357\r", 2,
       mecRequiredFieldMissing, "Required field missing", true},
      {"NinthComponentOfERR3", kMSH + "MSA|AR|1\r" + nine, 2, mecRequiredFieldMissing, "Patient ID is empty",
       true},
      {"MSA6BeforeERR3ButTheFreeTextWins", kMSH + "MSA|AE|1||||206^Locked\r" + nine, 1,
       mecApplicationRecordLocked, "Patient ID is empty", true},
      {"CodeWithoutDescription", kMSH + "MSA|AR|1||||203\r", 2, mecUnsupportedVersionId, "", false},
      {"CodeNotInTheTable", kMSH + "MSA|AE|1||||999^Other\r", 1, mecMessageAccepted, "Other", true},
      {"NoErrorCode", kMSH + "MSA|AE|1\r", 1, mecApplicationInternalError, "HL7 Error Code field is missing.",
       false},
      {"UnknownAcknowledgmentCode", kMSH + "MSA|CR|1\r", 1, mecApplicationInternalError,
       "Unknown HL7 Acknowledgment Code field value.", false},
      {"NoAcknowledgmentCode", kMSH + "MSA\r", 1, mecApplicationInternalError,
       "HL7 Acknowledgment Code field is missing.", false},
      {"NoMSA", kMSH + "ERR|||101\r", 1, mecApplicationInternalError, "HL7 MSA segment is missing.", false},
      {"UnreadableReply", "ACK for you\r", 1, mecApplicationInternalError,
       "Error while reading response message.", false},
      {"LongestReply", kMSH + "MSA|AA|1\rNTE|||" + std::string((1 << 20) - 200, 'n') + "\r", 0,
       mecMessageAccepted, "", false},
      {"ReplyBeyondOneMebibyte", kMSH + "MSA|AA|1\rNTE|||" + std::string((1 << 20) + 10, 'n') + "\r", 1,
       mecApplicationInternalError, "Error while sending mllp message.", false},
  };
  for (const TReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case, so no error or kept reply carries over.
    mllptest::TAckServer server(THandlers::Reply, 2, 10000, c.reply);
    THL7NetClient client;
    EXPECT_EQ(Send(client, server), c.result);
    EXPECT_EQ(client.ErrorCode(), c.code);
    EXPECT_EQ(client.ErrorText(), c.errorText);
    EXPECT_EQ(client.ResponseText(), c.responseKept ? c.reply : "");
  }
}

// The code "E1" cannot be converted, and the exception leaves SendMessage instead of becoming a
// result of 1. Callers have to be ready for both.
TEST_F(HL7NetClientTest, AnErrorCodeThatIsNoNumberRaises) {
  const std::string reply = kMSH + "MSA|AE|1||||E1^Bad\r";
  mllptest::TAckServer server(THandlers::Reply, 2, 10000, reply);
  THL7NetClient client;
  EXPECT_THROW((void)Send(client, server), EHL7ConvertError);
}

// The message holds a PID segment but no MSH, so writing it fails before anything is sent. The
// client is connected first, which rules out a missing connection as the cause.
TEST_F(HL7NetClientTest, AMessageThatCannotBeWrittenIsNotSent) {
  mllptest::TAckServer server(THandlers::Accept);
  THL7Message message;
  auto pid = std::make_unique<THL7Segment>();
  ASSERT_TRUE(pid->SetSegmentID("PID"));
  message.AddSegment(std::move(pid));
  THL7NetClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(std::to_string(server.Port()));
  ASSERT_TRUE(client.Connect());
  EXPECT_EQ(client.SendMessage(message), 1);
  EXPECT_EQ(client.ErrorCode(), mecApplicationInternalError);
  EXPECT_EQ(client.ErrorText(), "Unable to send message. Error while writing.");
  // The client's error alone would not prove that nothing went out; the server's own count does.
  EXPECT_EQ(server.headers.load(), 0);
}

}  // namespace
