#include "hl7/MLLPServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <typeinfo>

#include "host/Log.h"
#include "net/SslAndTCPBlockSocket.h"
#include "platform/Backtrace.h"

namespace {

constexpr std::string_view kLogTag = "[MLLPServer] ";
constexpr std::string_view kEndBlock = "\x1c\r";
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kAccepted = 2;

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`; 0 once it has passed.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

std::string Block(char first, std::string_view text) {
  std::string block;
  block.reserve(text.size() + 3);
  block += first;
  block += text;
  block += kEndBlock;
  return block;
}

// A handler left no response where the partner needs one: the connection
// ends without an answer and without the done event.
VR_DECLARE_EXCEPTION(EMissingResponse, EHL7Exception);
// More than TMLLPThrd::kMaxMessageSize bytes before an end block.
VR_DECLARE_EXCEPTION(EMessageTooLarge, EHL7Exception);

}  // namespace

// ---------------------------------------------------------------------------
// TMLLPServer

TMLLPServer::TMLLPServer() = default;

TMLLPServer::~TMLLPServer() = default;

void TMLLPServer::RefuseWhileActive(const char* what) const {
  if (GetActive()) throw EServerException(std::string("Unable to set ") + what + ". Server is running!");
}

void TMLLPServer::SetOnHeader(TMLLPHeaderEvent handler) {
  RefuseWhileActive("header event");
  onHeader_ = std::move(handler);
}

void TMLLPServer::SetOnMessage(TMLLPMessageEvent handler) {
  RefuseWhileActive("message event");
  onMessage_ = std::move(handler);
}

void TMLLPServer::SetOnDone(TMLLPDoneEvent handler) {
  RefuseWhileActive("done event");
  onDone_ = std::move(handler);
}

void TMLLPServer::SetAcknowledgementMode(int mode) {
  RefuseWhileActive("acknowledgement mode");
  acknowledgementMode_ = mode;
}

std::unique_ptr<TBlockSocketServerThrd> TMLLPServer::GetServerThread(int /*index*/) {
  auto thread = std::make_unique<TMLLPThrd>();
  thread->SetAcknowledgementMode(acknowledgementMode_);
  TMLLPThreadCallbacks callbacks;
  callbacks.header = [this](TMLLPThrd& t, std::string_view header) { return DoHeader(t, header); };
  callbacks.message = [this](TMLLPThrd& t, std::string_view message) { return DoMessage(t, message); };
  callbacks.done = [this](TMLLPThrd& t) { return DoDone(t); };
  thread->SetCallbacks(std::move(callbacks));
  return thread;
}

int TMLLPServer::DoHeader(TMLLPThrd& thread, std::string_view header) {
  return onHeader_ ? onHeader_(thread, header) : kAccepted;
}

bool TMLLPServer::DoDone(TMLLPThrd& thread) { return onDone_ ? onDone_(thread) : false; }

bool TMLLPServer::DoMessage(TMLLPThrd& thread, std::string_view message) {
  return onMessage_ ? onMessage_(thread, message) : false;
}

// ---------------------------------------------------------------------------
// TMLLPThrd

TMLLPThrd::TMLLPThrd() : chunk_(std::make_unique_for_overwrite<char[]>(kReadChunk)) {}

TMLLPThrd::~TMLLPThrd() = default;

void TMLLPThrd::InitConnection() {
  headerStatus_ = 1;
  input_.clear();
  response_.clear();
}

TMLLPThrd::TRead TMLLPThrd::ReadMore(int timeoutMs) {
  TTCPBlockSocket* socket = Socket();
  const int n = socket->RecvBuffer(chunk_.get(), static_cast<int>(kReadChunk), timeoutMs);
  if (n > 0) {
    // std::string grows its capacity geometrically, so a message of many
    // megabytes arriving in 64 KiB reads is copied a bounded number of times.
    input_.append(chunk_.get(), static_cast<std::size_t>(n));
    return TRead::Data;
  }
  if (socket->GetLastError() == kSocketTimeout) return TRead::Timeout;
  return socket->GetLastError() == 0 ? TRead::Nothing : TRead::Closed;
}

bool TMLLPThrd::ReadEndBlock(std::size_t from, std::size_t& end) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(GetTimeout());
  std::size_t searchFrom = from;
  for (;;) {
    const std::size_t at = input_.find(kEndBlock, searchFrom);
    if (at != std::string::npos && at - from <= kMaxMessageSize) {
      end = at;
      return true;
    }
    if (input_.size() - from > kMaxMessageSize) throw EMessageTooLarge("Message exceeds the size limit.");
    // Only a trailing FS can start an end block split across two reads.
    searchFrom = std::max(from, input_.size() - 1);
    const int left = Remaining(deadline);
    if (left == 0 || ReadMore(left) != TRead::Data) return false;
  }
}

bool TMLLPThrd::DropThroughEndBlock() {
  const auto deadline = Clock::now() + std::chrono::milliseconds(GetTimeout());
  std::size_t dropped = 0;
  for (;;) {
    const std::size_t at = input_.find(kEndBlock);
    if (at != std::string::npos) {
      input_.erase(0, at + kEndBlock.size());
      return true;
    }
    const std::size_t keep = !input_.empty() && input_.back() == kMLLPEndBlock ? 1 : 0;
    dropped += input_.size() - keep;
    input_.erase(0, input_.size() - keep);
    if (dropped > kMaxMessageSize) throw EMessageTooLarge("Message exceeds the size limit.");
    const int left = Remaining(deadline);
    if (left == 0 || ReadMore(left) != TRead::Data) {
      input_.clear();
      return false;
    }
  }
}

void TMLLPThrd::SendText(std::string_view text) {
  // A failed send shows at the next read, which ends the connection.
  Socket()->SendString(text);
}

void TMLLPThrd::Answer(bool ok) {
  static constexpr char kAckBlock[] = {kMLLPStartBlock, kMLLPAck, kMLLPEndBlock, kMLLPCarriageReturn, 0};
  static constexpr char kNakBlock[] = {kMLLPStartBlock, kMLLPNak, kMLLPEndBlock, kMLLPCarriageReturn, 0};
  const bool respond = ok || !response_.empty();
  switch (acknowledgementMode_) {
    case 0:
      if (respond) {
        SendText(Block(kMLLPStartBlock, response_));
        DropThroughEndBlock();  // the partner's acknowledgement of our answer
      } else {
        SendText(std::string_view(&kMLLPNak, 1));
      }
      break;
    case 1:
      SendText(ok ? kAckBlock : kNakBlock);
      break;
    case 2:
      SendText(respond ? Block(kMLLPStartBlock, response_) : std::string(kNakBlock));
      break;
    case 3:
      if (respond) {
        // One write: the commit block and the answer reach the partner together.
        SendText(std::string(ok ? kAckBlock : kNakBlock) + Block(kMLLPStartBlock, response_));
        DropThroughEndBlock();
      } else {
        SendText(kNakBlock);
      }
      break;
    default:
      break;
  }
}

void TMLLPThrd::HandleConnection() {
  const std::string remoteIP = GetRemoteIP();
  // Runs the done event after a handler raised or the message was too large,
  // so that the handlers finish the message as after an answer.
  auto doneAfterFailure = [&](const char* what, const std::exception* e) {
    GlobalLog().WarningFmt(
        "%.*s%s from %s; the connection is closed without an answer. Message: %s",
        static_cast<int>(kLogTag.size()), kLogTag.data(), what, remoteIP.c_str(),
        e ? (platform::Demangle(typeid(*e).name()) + ": " + e->what()).c_str() : "unknown exception");
    try {
      callbacks_.done(*this);
    } catch (const std::exception& doneError) {
      GlobalLog().WarningFmt("%.*sThe done handler raised %s. Message: %s", static_cast<int>(kLogTag.size()),
                             kLogTag.data(), platform::Demangle(typeid(doneError).name()).c_str(),
                             doneError.what());
    } catch (...) {
    }
  };
  try {
    for (;;) {
      response_.clear();
      if (GetStopFlag() || Terminated()) return;
      // What followed the previous message's end block starts this cycle
      // before anything new is read, so that each message gets its own
      // events and answer. Without a start block it is noise and goes.
      if (input_.find(kMLLPStartBlock) == std::string::npos) {
        input_.clear();
        const TRead read = ReadMore(GetTimeout());
        if (read == TRead::Timeout) continue;  // idle: the connection stays open
        if (read == TRead::Closed) return;
        if (read == TRead::Nothing) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          continue;
        }
      }
      // Bytes before the start block are dropped; with none, the first byte
      // is taken for it.
      const std::size_t start = input_.find(kMLLPStartBlock);
      if (start != std::string::npos && start > 0) input_.erase(0, start);

      const auto headerDeadline = Clock::now() + std::chrono::milliseconds(GetTimeout());
      std::size_t cr;
      while ((cr = input_.find(kMLLPCarriageReturn, 1)) == std::string::npos) {
        if (input_.size() > kMaxHeaderSize) {
          GlobalLog().DebugFmt("%.*sNo segment end within %zu bytes from %s; connection closed.",
                               static_cast<int>(kLogTag.size()), kLogTag.data(), kMaxHeaderSize,
                               remoteIP.c_str());
          return;
        }
        const int left = Remaining(headerDeadline);
        if (left == 0 || ReadMore(left) != TRead::Data) return;
      }
      const std::string_view header(input_.data() + 1, cr);

      try {
        headerStatus_ = callbacks_.header(*this, header);
      } catch (const std::exception& e) {
        doneAfterFailure("The header handler raised an exception", &e);
        return;
      } catch (...) {
        doneAfterFailure("The header handler raised an exception", nullptr);
        return;
      }

      if (headerStatus_ != kAccepted) {
        if (response_.empty()) throw EMissingResponse("Missing response message.");
        // Refused at once; the rest of the message is then read and
        // dropped, so that it is not taken for new messages.
        Answer(false);
        callbacks_.done(*this);
        if (!DropThroughEndBlock()) return;
        continue;
      }

      std::size_t end = 0;
      bool ok = false;
      try {
        ok = ReadEndBlock(1, end);
      } catch (const EMessageTooLarge& e) {
        doneAfterFailure("A message exceeded the size limit", &e);
        return;
      }
      if (ok) {
        try {
          ok = callbacks_.message(*this, std::string_view(input_.data() + 1, end - 1));
        } catch (const std::exception& e) {
          doneAfterFailure("The message handler raised an exception", &e);
          return;
        } catch (...) {
          doneAfterFailure("The message handler raised an exception", nullptr);
          return;
        }
        if (response_.empty()) throw EMissingResponse("Missing response message.");
        input_.erase(0, end + kEndBlock.size());
      } else {
        input_.clear();  // the part of a message that came in time
      }
      Answer(ok);
      callbacks_.done(*this);
    }
  } catch (const EMissingResponse& e) {
    GlobalLog().ErrorFmt("%.*sConnection from %s closed. Message: %s", static_cast<int>(kLogTag.size()),
                         kLogTag.data(), remoteIP.c_str(), e.what());
  } catch (const EMessageTooLarge& e) {
    GlobalLog().WarningFmt("%.*sConnection from %s closed. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), remoteIP.c_str(), e.what());
  } catch (const std::exception& e) {
    GlobalLog().WarningFmt("%.*sConnection from %s closed. Message: %s", static_cast<int>(kLogTag.size()),
                           kLogTag.data(), remoteIP.c_str(), e.what());
  }
}
