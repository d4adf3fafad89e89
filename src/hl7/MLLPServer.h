#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hl7/HL7DataDic.h"
#include "net/TCPServer.h"

class TMLLPThrd;

/// Header event: gets the message's first segment with its CR; answers 2 to
/// accept the message, anything else to refuse it (after setting a
/// response on the thread).
using TMLLPHeaderEvent = std::function<int(TMLLPThrd& thread, std::string_view header)>;
/// Message event: gets the whole message text (between the start block and
/// the end block); must set a response; answers success.
using TMLLPMessageEvent = std::function<bool(TMLLPThrd& thread, std::string_view message)>;
/// Done event: after the answer of a message went out; the result is unused.
using TMLLPDoneEvent = std::function<bool(TMLLPThrd& thread)>;

/// The events of a connection thread, bound by the server to its Do...
/// operations.
struct TMLLPThreadCallbacks {
  TMLLPHeaderEvent header;
  TMLLPMessageEvent message;
  TMLLPDoneEvent done;
};

/// MLLP framing bytes.
inline constexpr char kMLLPStartBlock = '\x0b';
inline constexpr char kMLLPEndBlock = '\x1c';
inline constexpr char kMLLPCarriageReturn = '\x0d';
inline constexpr char kMLLPAck = '\x06';
inline constexpr char kMLLPNak = '\x15';

/// The HL7 listener: a TCP server (optional TLS) whose pooled connection
/// threads cut the byte stream into MLLP messages, hand each to the header,
/// message and done events and answer by the acknowledgement mode:
///   0  the response block, then the partner's block is read and dropped
///      (a lone NAK byte when there is no response and the message failed);
///   1  only a commit block, VT ACK FS CR or VT NAK FS CR;
///   2  the response block (default; VT NAK FS CR when the message failed
///      and there is no response);
///   3  a commit block, then the response block, then the partner's block
///      is read and dropped.
/// The listener knows nothing of HL7 content. Mode and events are set
/// before Start (refused with EServerException while running) and read by
/// the connection threads without a lock; the events run on those threads,
/// several at once.
class TMLLPServer : public TTCPServer {
 public:
  TMLLPServer();
  ~TMLLPServer() override;

  void SetOnHeader(TMLLPHeaderEvent handler);
  void SetOnMessage(TMLLPMessageEvent handler);
  void SetOnDone(TMLLPDoneEvent handler);
  void SetAcknowledgementMode(int mode);
  int GetAcknowledgementMode() const { return acknowledgementMode_; }

  /// A new TMLLPThrd with the server's mode and its events bound to the
  /// Do... operations below.
  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;

  /// The header event's status; 2 when none is set.
  virtual int DoHeader(TMLLPThrd& thread, std::string_view header);
  /// The done event's result; false when none is set.
  virtual bool DoDone(TMLLPThrd& thread);
  /// The message event's result; false when none is set.
  virtual bool DoMessage(TMLLPThrd& thread, std::string_view message);

 private:
  void RefuseWhileActive(const char* what) const;

  int acknowledgementMode_ = 2;
  TMLLPHeaderEvent onHeader_;
  TMLLPMessageEvent onMessage_;
  TMLLPDoneEvent onDone_;
};

/// The connection thread of a TMLLPServer: serves one connection at a time,
/// any number of messages in sequence, each with its own events and answer.
///
/// Limits against a partner that misbehaves: the first segment may hold at
/// most kMaxHeaderSize bytes, a message at most kMaxMessageSize (more ends
/// the connection with a Warning and no answer); every wait for the rest
/// of a message is bounded by the thread's time-out as a whole, so a slow or
/// stalled partner holds the thread no longer. An idle connection stays
/// open across time-outs.
///
/// A handler that raises ends the connection without an answer; the done
/// event still runs once (with a Warning naming the exception). A handler
/// that leaves no response where one is needed ends the connection with
/// EHL7Exception "Missing response message." and no done event. What the
/// handlers attach to the connection (SetContext) is destroyed when the
/// connection ends, whichever way it ends.
class TMLLPThrd : public TTCPServerThrd {
 public:
  /// Bytes the buffer may hold before the first CR of a message.
  static constexpr std::size_t kMaxHeaderSize = 2014;
  /// Bytes a message may hold before its end block.
  static constexpr std::size_t kMaxMessageSize = std::size_t{64} << 20;

  TMLLPThrd();
  ~TMLLPThrd() override;

  /// Set by the server before the thread serves a connection.
  void SetCallbacks(TMLLPThreadCallbacks callbacks) { callbacks_ = std::move(callbacks); }
  void SetAcknowledgementMode(int mode) { acknowledgementMode_ = mode; }
  int AcknowledgementMode() const { return acknowledgementMode_; }

  /// The response to send for the current message; set by the handlers.
  void SetResponse(std::string response) { response_ = std::move(response); }
  const std::string& Response() const { return response_; }
  /// The header status of the current message; 1 before any header.
  int HeaderStatus() const { return headerStatus_; }

 protected:
  void InitConnection() override;
  void HandleConnection() override;

 private:
  enum class TRead { Data, Nothing, Timeout, Closed };

  TRead ReadMore(int timeoutMs);
  bool ReadEndBlock(std::size_t from, std::size_t& end);
  bool DropThroughEndBlock();
  void Answer(bool ok);
  void SendText(std::string_view text);

  TMLLPThreadCallbacks callbacks_;
  int acknowledgementMode_ = 2;
  int headerStatus_ = 1;
  std::string response_;
  std::string input_;  // bytes received and not yet used
  std::unique_ptr<char[]> chunk_;
};
