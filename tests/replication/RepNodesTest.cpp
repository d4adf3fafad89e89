// The engine's peer bookkeeping without a listener: node lists, own
// addresses, clock offsets, the node list document, and answers that
// cannot be used.
#include <gtest/gtest.h>

#include "replication/RepCommunication.h"

namespace {

TEST(RepNodesTest, AnswersFromItselfAddNoNode) {
  TRepCommunication comm;
  comm.SetPort("6598");
  // A ping to its own address: the answer names this server at both ends.
  comm.UpdateNodeList("10.0.0.1", "10.0.0.1", "6598");
  EXPECT_TRUE(comm.ActiveNodes().empty());
  EXPECT_EQ(comm.OwnAddresses(), std::vector<std::string>{"10.0.0.1:6598"});
  // A peer answering under another address of its own is a second node.
  comm.UpdateNodeList("10.0.0.1", "10.0.0.7", "6598");
  comm.UpdateNodeList("10.0.0.1", "10.0.0.8", "7000");
  comm.UpdateNodeList("10.0.0.1", "10.0.0.7", "9999");  // a known node keeps its port
  const std::vector<TRepNode> active = comm.ActiveNodes();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].IP, "10.0.0.7");
  EXPECT_EQ(active[0].Port, "6598");
  EXPECT_EQ(active[1].Port, "7000");
  EXPECT_EQ(comm.OwnAddresses().size(), 1u);
}

TEST(RepNodesTest, NodeListDocumentEscapesWhatPeersSent) {
  TRepCommunication comm;
  comm.UpdateNodeList("10.0.0.1", "10.0.0.7", "6598\"/><x a=\"");
  const std::string xml = comm.GetNodesXML();
  EXPECT_NE(xml.find("<node ip=\"10.0.0.7\" port=\"6598&quot;/&gt;&lt;x a=&quot;\"/>"), std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("<x"), std::string::npos);
}

TEST(RepNodesTest, MeanOffsetSkipsUnknownOffsets) {
  TRepCommunication comm;
  comm.UpdateNodeList("10.0.0.1", "10.0.0.7", "6598");
  comm.UpdateNodeList("10.0.0.1", "10.0.0.8", "6598");
  comm.UpdateNodeList("10.0.0.1", "10.0.0.9", "6598");
  comm.UpdateTimeDiff("10.0.0.99", 1.0);  // not a known peer: dropped
  EXPECT_EQ(comm.MeanTimeDiff(), 0.0);
  comm.UpdateTimeDiff("10.0.0.7", 0.25);
  comm.UpdateTimeDiff("10.0.0.8", 0.75);
  comm.UpdateTimeDiff("10.0.0.9", 0.0);  // no offset known
  EXPECT_DOUBLE_EQ(comm.MeanTimeDiff(), 0.5);
}

TEST(RepNodesTest, AnswersThatCannotBeUsed) {
  struct TCase {
    const char* name;
    std::uint8_t operation;
    std::string body;
    const char* message;
  };
  const TCase cases[] = {
      {"ping answer of 3 bytes", TRepTCPServer::opPingAnswer, "abc", "Data is to short"},
      {"ping answer with a string beyond the body", TRepTCPServer::opPingAnswer,
       std::string("\x09\0\0\0ab", 6), "Data is to short"},
      {"time answer without T2", TRepTCPServer::opTimeAnswer, std::string(8, '\0'), "Data is to short"},
      {"an even code", TRepTCPServer::opPing, "", "Unknown operation."},
      {"code 16", 16, "", "Unknown operation."},
  };
  TRepCommunication comm;
  TRepTCPServer server(comm, {});
  TBlockingRequest* request = comm.RequestManager().NewRequest(1000, TRepTCPServer::opPing);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = std::make_unique<TTCPPeerPacket>();
    answer->SetOperation(c.operation);
    answer->SetRequestID(static_cast<std::uint32_t>(request->ID()));
    answer->Data().WriteBuffer(std::string_view(c.body));
    try {
      server.HandleAnswer(std::move(answer));
      ADD_FAILURE() << "no exception";
    } catch (const EPeerDataException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(request->ReceivedCount(), 0);
  EXPECT_TRUE(comm.ActiveNodes().empty());
  comm.RequestManager().RemoveRequest(request);
}

}  // namespace
