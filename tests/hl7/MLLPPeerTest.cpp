// The listener and the client against independent MLLP peers: python3-hl7's
// mllp_send and a raw socket script send to a TMLLPServer; THL7NetClient
// sends to tests/peers/hl7_peer.py (hl7.mllp), which answers as each case
// asks and keeps what it received.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "MLLPTestSupport.h"
#include "hl7/HL7NetClient.h"
#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "support/Background.h"
#include "support/Shell.h"
#include "support/TempDir.h"

namespace {

using mllptest::THandlers;

class MLLPPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
  // The framework builds a new fixture object for each test, so tests do not share this directory;
  // the cases looped over inside one test do, and keep apart by file name.
  testsupport::TTempDir dir_;
};

// Makes one shell word of the text. A quote inside it closes the word, adds an escaped quote and
// reopens it, which the Python script below needs for its many quoted literals.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

TEST_F(MLLPPeerTest, MllpSendGetsOneAcknowledgementPerMessageOverOneConnection) {
  mllptest::TAckServer server(THandlers::Accept);
  // The loose form: CR LF line ends, messages told apart by their MSH.
  std::string file;
  for (const char* id : {"ORM0001", "ORM0002"}) {
    std::string message = mllptest::Order(id, 4);
    // Puts LF after each CR. With a CR at 10 the LF lands at 11 and the search resumes at 12, past
    // the pair.
    for (std::size_t at = 0; (at = message.find('\r', at)) != std::string::npos; at += 2)
      message.insert(at + 1, "\n");
    file += message;
  }
  const std::string path = dir_.Path() + "two_orm.er7";
  testsupport::WriteFile(path, file);
  const auto run = testsupport::Shell("timeout 60 mllp_send --loose -f " + Quote(path) + " -p " +
                                      std::to_string(server.Port()) + " 127.0.0.1");
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mllptest::AckedIDs(run.output), (std::vector<std::string>{"ORM0001", "ORM0002"})) << run.output;
  // The counters belong to the running server, so they are read only once it has gone idle.
  ASSERT_TRUE(server.WaitIdle());
  EXPECT_EQ(server.messages.load(), 2);
  EXPECT_EQ(server.connections.load(), 1);
}

TEST_F(MLLPPeerTest, TwoMessagesInOneWriteGetTwoAnswers) {
  mllptest::TAckServer server(THandlers::Accept);
  // Backslashes are doubled so that Python, not C++, interprets the escapes. Each message is
  // framed by 0x0B in front and 0x1C CR behind, and one sendall carries both. TCP may split or
  // join the answers, so the script reads until it has counted two end marks. A closed connection
  // ends the loop early and the ID comparison fails; 30 seconds of silence raises an exception,
  // giving a non-zero status.
  const std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
      "m=lambda i:b'\\x0bMSH|^~\\\\&|S|F|R|F|20240101||ORM^O01|'+i+b'|P|2.5\\rPID|1||X\\r\\x1c\\r'\n"
      "s.sendall(m(b'ONE')+m(b'TWO'))\n"
      "d=b''\n"
      "s.settimeout(30)\n"
      "while d.count(b'\\x1c\\r')<2:\n"
      "  c=s.recv(4096)\n"
      "  if not c: break\n"
      "  d+=c\n"
      "sys.stdout.write(d.decode('latin-1'))\n";
  const auto run =
      testsupport::Shell("/usr/bin/python3 -c " + Quote(script) + " " + std::to_string(server.Port()));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(mllptest::AckedIDs(run.output), (std::vector<std::string>{"ONE", "TWO"})) << run.output;
}

// One peer behaviour and what the client must report for it. responseKept tells whether
// ResponseText() holds the acknowledgement or is empty.
struct TPeerCase {
  const char* answer;  // hl7_peer.py --answer
  int result;
  THL7MessageErrorCodes code;
  const char* errorText;
  bool responseKept;
  int timeoutMs = 60000;
};

TEST_F(MLLPPeerTest, NetClientTurnsThePeersAcknowledgementIntoAResult) {
  // The two AR rows share result and code and differ only in the text, so the text is checked on
  // its own. SILENT never gets an answer to wait for, hence its short timeout instead of the
  // default minute.
  const TPeerCase cases[] = {
      {"AA", 0, mecMessageAccepted, "", false},
      {"AE-MSA6", 1, mecApplicationInternalError, "Application internal error", true},
      {"AR-ERR3", 2, mecRequiredFieldMissing, "Required field missing", true},
      {"AR-ERR9", 2, mecRequiredFieldMissing, "PID-3 is empty", true},
      {"AE-BARE", 1, mecApplicationInternalError, "HL7 Error Code field is missing.", false},
      {"CA", 1, mecApplicationInternalError, "Unknown HL7 Acknowledgment Code field value.", false},
      {"NOVT", 1, mecApplicationInternalError, "Error while sending mllp message.", false},
      {"SILENT", 1, mecApplicationInternalError, "Error while sending mllp message.", false, 1500},
  };
  for (const TPeerCase& c : cases) {
    SCOPED_TRACE(c.answer);
    int port = 0;
    const std::string record = dir_.Path() + "" + c.answer;
    // Every case gets its own peer process and client, so no error or response carries over. The
    // port is filled in here and used by the client below, and the peer has to be listening before
    // Connect.
    auto listening = testsupport::StartListeningPeer(
        port,
        [&](int p) {
          return "/usr/bin/python3 " VR_PEERS_DIR "/hl7_peer.py --port " + std::to_string(p) + " --record " +
                 Quote(record) + " --answer " + c.answer;
        },
        dir_.Path() + "" + c.answer + ".out");
    ASSERT_TRUE(listening) << testsupport::ReadFile(dir_.Path() + "" + c.answer + ".out");
    testsupport::TBackground& peer = *listening;

    THL7Message message;
    THL7Reader reader;
    ASSERT_EQ(reader.Read(mllptest::Order("N0001", 3), message), 0);
    THL7NetClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(std::to_string(port));
    client.SetTimeout(c.timeoutMs);
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.SendMessage(message), c.result);
    EXPECT_EQ(client.ErrorCode(), c.code);
    EXPECT_EQ(client.ErrorText(), c.errorText);
    if (c.responseKept) {
      EXPECT_NE(client.ResponseText().find("MSA|A"), std::string::npos) << client.ResponseText();
      // Starting with M, as in MSH, shows that the kept text excludes the 0x0B that opens the
      // frame.
      EXPECT_EQ(client.ResponseText().front(), 'M');
    } else {
      EXPECT_EQ(client.ResponseText(), "");
    }
    const std::string answer = c.answer;
    // The parsed Response() is there even when ResponseText() is empty, as for AA or CA, and MSA-2
    // must echo the ID of the message sent. The two excluded cases end in a sending error, with no
    // acknowledgement to look into.
    if (answer != "NOVT" && answer != "SILENT") {
      EXPECT_EQ(client.Response().FindSegment("MSA")->GetField(2).GetValue(), "N0001");
    }

    // The peer received exactly what the writer wrote.
    THL7Writer writer;
    std::string written;
    ASSERT_EQ(writer.Write(message, written), 0);
    // This holds for NOVT and SILENT too: the message reached the peer even though the client
    // reports an error.
    ASSERT_TRUE(std::filesystem::exists(record + "/1.er7")) << peer.Output();
    EXPECT_EQ(testsupport::ReadFile(record + "/1.er7"), written);
  }
}

// The refusal has to show up in Connect itself, as false, before any message is sent.
TEST_F(MLLPPeerTest, ConnectFailsWhenNothingListens) {
  THL7NetClient client;
  client.SetHost("127.0.0.1");
  const testsupport::THeldPort closed;  // nobody listens there
  client.SetPort(std::to_string(closed.Port()));
  EXPECT_FALSE(client.Connect());
}

}  // namespace
