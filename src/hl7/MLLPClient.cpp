/*
 * Frames one message, writes it to a socket and collects the reply up to its end block. Connect
 * must succeed first; the socket then stays open between sends. Only Connect discards leftover
 * input, so call it again after SendMessage returns false.
 */
#include "hl7/MLLPClient.h"

#include <chrono>

#include "hl7/MLLPServer.h"
#include "platform/Socket.h"

namespace {

constexpr std::string_view kEndBlock = "\x1c\r";
constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

TMLLPClient::TMLLPClient() : socket_(std::make_unique<TTCPBlockSocket>()) {}

TMLLPClient::~TMLLPClient() = default;

bool TMLLPClient::Connect() {
  socket_->CloseSocket();
  // A short acknowledgement behind Nagle's algorithm waits for the
  // partner's delayed ACK.
  socket_->SetNoDelay(true);
  if (!socket_->Connect(host_, port_, timeout_, bindAddress_)) return false;
  socket_->Purge();
  return socket_->GetLastError() == 0;
}

bool TMLLPClient::SendMessage(std::string_view message, std::string& reply) {
  reply.clear();
  std::string block;
  block.reserve(message.size() + 3);
  block += kMLLPStartBlock;
  block += message;
  block += kEndBlock;
  socket_->SendString(block);
  if (socket_->GetLastError() != 0) return false;

  // The reply is read in pieces up to its end block, within the time-out
  // as a whole and within kMaxReplySize bytes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
  std::string received;
  std::string chunk(kReadChunk, '\0');
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t at = received.find(kEndBlock, searchFrom);
    if (at != std::string::npos) {
      received.resize(at);
      break;
    }
    if (received.size() > kMaxReplySize + 1) return false;
    // Steps back one byte, since FS may end one read and CR begin the next: with 10 bytes held,
    // the search resumes at index 9.
    searchFrom = received.empty() ? 0 : received.size() - 1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    const int n = socket_->RecvBuffer(chunk.data(), static_cast<int>(chunk.size()), static_cast<int>(left));
    if (n <= 0) return false;
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // The extra 1 is the start byte. Size is checked again because the last read can bring both the
  // excess and the end block. VT FS CR alone succeeds with an empty reply.
  if (received.empty() || received.front() != kMLLPStartBlock || received.size() > kMaxReplySize + 1)
    return false;
  reply.assign(received, 1);
  return true;
}
