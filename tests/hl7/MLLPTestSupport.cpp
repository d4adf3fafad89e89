/*
 * Builds HL7 order messages and acknowledgements as text and runs a listener whose handlers answer
 * with them. A test sends a framed Order; the header handler counts it and refuses, raises or lets
 * it pass, then the message handler reads the control ID and leaves an Ack as the response. The
 * tests call the same Ack for their expected bytes, so both sides agree byte for byte. The
 * handlers run on the server's threads, which is why the counters are atomic and are best read
 * after WaitIdle.
 */
#include "MLLPTestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "hl7/HL7Reader.h"
#include "hl7/HL7Writer.h"
#include "support/WaitUntil.h"

namespace mllptest {

std::string Order(const std::string& id, int segments, std::size_t padding) {
  std::string text = "MSH|^~\\&|SENDER|SENDFAC|RECEIVER|RECVFAC|20240101120000||ORM^O01|" + id + "|P|2.5\r";
  text += "PID|1||" + id + "^^^HOSP||DOE^JOHN\r";
  // Starts at 2 because MSH and PID are already there: 5 segments give the notes 2, 3 and 4, and
  // any value below 2 still gives both fixed segments.
  for (int i = 2; i < segments; ++i)
    text += "NTE|" + std::to_string(i) + "||note " + std::to_string(i) + "\r";
  if (padding > 0) text += "OBX|1|ED|PDF||^AP^^Base64^" + std::string(padding, 'Q') + "\r";
  return text;
}

std::string Framed(const std::string& text) { return "\x0b" + text + "\x1c\r"; }

std::string Ack(const std::string& code, const std::string& id) {
  THL7Message ack;
  auto msh = std::make_unique<THL7Segment>();
  msh->SetSegmentID("MSH");
  msh->GetField(3).AddValue("RECEIVER");
  msh->GetField(4).AddValue("RECVFAC");
  msh->GetField(9).ParseValue("ACK^O01", '|', '^', '&', '~', '\\');
  msh->GetField(10).AddValue("A" + id);
  msh->GetField(11).AddValue("P");
  msh->GetField(12).AddValue("2.5");
  ack.AddSegment(std::move(msh));
  auto msa = std::make_unique<THL7Segment>();
  msa->SetSegmentID("MSA");
  msa->GetField(1).AddValue(code);
  msa->GetField(2).AddValue(id);
  ack.AddSegment(std::move(msa));
  THL7Writer writer;
  std::string text;
  EXPECT_EQ(writer.Write(ack, text), 0);
  return text;
}

std::vector<std::string> AckedIDs(const std::string& text) {
  std::vector<std::string> ids;
  std::size_t at = 0;
  // For "MSA|AA|M1\r" the match at 0 moves `at` to 4, `code` is the separator at 6 and `end` the
  // CR at 9, so two characters from 7 are taken: M1.
  while ((at = text.find("MSA|", at)) != std::string::npos) {
    at += 4;
    const std::size_t code = text.find('|', at);
    const std::size_t end = text.find_first_of("|\r", code + 1);
    ids.push_back(text.substr(code + 1, end - code - 1));
  }
  return ids;
}

namespace {

std::string ControlID(std::string_view text) {
  THL7Message message;
  THL7Reader reader;
  // A read error alone is not fatal here: as long as a segment was parsed, the ID is still looked
  // up.
  if (reader.Read(text, message) != 0 && message.SegmentCount() == 0) return "?";
  const TCommonHL7FieldElement* id = message.FindElement(10, false);
  return id ? id->GetValue() : "?";
}

}  // namespace

TAckServer::TAckServer(THandlers handlers, int mode, int timeoutMs, std::string reply)
    : handlers_(handlers), reply_(std::move(reply)) {
  server_.SetBindAddress("127.0.0.1");
  server_.SetPort("0");
  server_.SetThreadTimeout(timeoutMs);
  server_.SetAcknowledgementMode(mode);
  server_.SetOnHeader([this](TMLLPThrd& thread, std::string_view header) {
    ++headers;
    if (thread.HeaderStatus() == 1) ++connections;
    if (handlers_ == THandlers::RaiseInHeader) throw std::runtime_error("header handler failed on purpose");
    if (handlers_ == THandlers::Refuse) {
      thread.SetResponse(Ack("AR", ControlID(header)));
      // 1 refuses the message with the response just set; 2 lets the listener go on to the message
      // event.
      return 1;
    }
    return 2;
  });
  server_.SetOnMessage([this](TMLLPThrd& thread, std::string_view message) {
    ++messages;
    if (handlers_ == THandlers::RaiseInMessage) throw std::runtime_error("message handler failed on purpose");
    if (handlers_ == THandlers::NoResponse) return true;
    if (handlers_ == THandlers::Reply) {
      thread.SetResponse(reply_);
      return true;
    }
    THL7Message parsed;
    THL7Reader reader;
    const bool ok = reader.Read(message, parsed) == 0;
    const TCommonHL7FieldElement* id = parsed.FindElement(10, false);
    thread.SetResponse(Ack(ok ? "AA" : "AE", id ? id->GetValue() : "?"));
    return ok;
  });
  server_.SetOnDone([this](TMLLPThrd&) {
    ++dones;
    return true;
  });
  EXPECT_TRUE(server_.Start());
  port_ = server_.GetListenPort();
}

// Stops the server while the members its handlers reach through `this` still exist; `reply_` is
// declared after `server_` and would be destroyed before it.
TAckServer::~TAckServer() { server_.Stop(); }

bool TAckServer::WaitIdle() {
  return testsupport::WaitUntil([this] { return server_.ThreadPool().GetBusyCount() == 0; });
}

}  // namespace mllptest
