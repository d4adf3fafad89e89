#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/TCPServer.h"
#include "web/framework/Http.h"

class THugeStream;
class TMemoryStream;
class TStream;

/// Limits of what one request may bring.
struct THttpLimits {
  /// A longer request line is answered 414 and the connection closed.
  static constexpr std::size_t kMaxRequestLine = 8192;
  /// More header lines, or more header bytes, are answered 400 and closed.
  static constexpr int kMaxHeaderLines = 100;
  static constexpr std::size_t kMaxHeaderBytes = 65536;
  /// The whole request head must arrive within this time.
  static constexpr int kHeadDeadlineMs = 60000;
  /// Largest request body (50 GiB); a larger one is answered 413 and closed.
  static constexpr std::int64_t kMaxBody = 53687091200;
  /// A longer chunk-size line is answered 400 and closed.
  static constexpr std::size_t kMaxChunkLine = 256;
  /// Memory a request body keeps before it spills to a temporary file.
  static constexpr std::int32_t kBodyMemoryLimit = 5242880;
  /// Bodies are received and streamed answers sent in pieces of this size
  /// through the connection's one receive buffer.
  static constexpr std::size_t kPiece = 1048576;
  /// A streamed answer is gzipped only when it is held in memory and at
  /// most this long.
  static constexpr std::int64_t kMaxGzipStream = 5242880;
};

/// An answer body sent while the handler still builds it, for answers too
/// large to hold whole: the header leaves with the first piece, with
/// chunked transfer (gzipped as it goes where the client accepts gzip and
/// the type allows), and each piece follows as it is sent. Used on the
/// connection thread during the handler's call only.
class THttpAnswerStream {
 public:
  virtual ~THttpAnswerStream() = default;
  /// False when this request cannot take a body of unknown length (an
  /// HTTP/1.0 client, a HEAD request): the answer is then held whole.
  virtual bool CanStream() const = 0;
  /// The first call sends the header as Response() stands then; each call
  /// sends `bytes` as the next piece. False once the connection failed:
  /// the caller stops building.
  virtual bool Send(std::string_view bytes) = 0;
  /// Ends the body. A handler that started and does not end (a failure
  /// after the first piece) has its connection closed without the last
  /// chunk, so the client sees a cut answer rather than a short one.
  virtual bool End() = 0;
};

/// Builds a text answer that may be large: the text is held while it is
/// at most kHeld bytes; past that, the held text is sent through the
/// stream and the rest follows as it is built. A small answer thus stays a
/// whole body with its length, as before.
class TTextAnswerBuilder {
 public:
  /// Bytes held before the answer starts to stream.
  static constexpr std::size_t kHeld = 262144;

  /// `stream` may be nullptr (always held whole); `beforeFirstPiece` sets
  /// the answer's header fields (status, type) before the header leaves.
  TTextAnswerBuilder(THttpAnswerStream* stream, std::function<void()> beforeFirstPiece);

  /// The text being built; append to it, then call Flush.
  std::string& Text() { return text_; }
  /// Sends the held text once it is longer than kHeld and the request can
  /// take a stream. False when the connection failed: stop building.
  bool Flush();
  /// Ends a streamed answer (sending what is held); nothing for a held
  /// one. False when the connection failed.
  bool End();
  /// True once the answer started to stream: the caller answers nothing
  /// more itself, also not a failure.
  bool Streamed() const { return streamed_; }

 private:
  THttpAnswerStream* stream_;
  std::function<void()> beforeFirstPiece_;
  std::string text_;
  bool streamed_ = false;
};

class THttpThrd;

/// The request handler a connection thread calls: the thread, the
/// upper-cased method and the raw request target.
using TProcessRequest =
    std::function<THttpStatus(THttpThrd& thread, const std::string& method, const std::string& uri)>;

/// How much body a request may send, decided from its head before any of
/// the body is read.
struct TBodyAdmission {
  /// The most bytes the body may have.
  std::int64_t Limit = THttpLimits::kMaxBody;
  /// What a longer body gets: false answers 413; true leaves the body
  /// unread and calls the handler without it, which then answers what a
  /// request lacking its right gets (a redirect to the login, a 401). The
  /// connection closes after either answer.
  bool AnswerWithoutBody = false;
};

/// Called on the connection thread with the upper-cased method once the
/// head of a request that announces a body is read (Request, Path and the
/// query's Params are set).
using TAdmitBody = std::function<TBodyAdmission(THttpThrd& thread, const std::string& method)>;

/// The connection thread of the HTTP server: reads each request of one
/// connection (request line, headers, a fixed or chunked body, the query and
/// form parameters), calls the request handler, and writes the answer
/// (status pages, gzip where the client accepts it), keeping the connection
/// for the next request while both sides want that.
///
/// Everything it holds belongs to this thread; a handler runs on it and may
/// use the request objects and fill the response objects only during its
/// call.
class THttpThrd : public TTCPServerThrd {
 public:
  /// `admitBody` may be empty: every body up to THttpLimits::kMaxBody is
  /// read.
  explicit THttpThrd(TProcessRequest onProcessRequest, TAdmitBody admitBody = {});
  ~THttpThrd() override;

  TRequestHeader& Request();
  TResponseHeader& Response();
  /// The query and form parameters of the request.
  TRequestParams& Params();
  /// The path of the request target (not decoded).
  const std::string& Path() const;
  /// The request body from its start; empty after a multipart body was
  /// parsed into Params.
  THugeStream& RequestBody();
  /// The answer body the handler writes.
  TMemoryStream& ResponseBody();
  /// Hands over an answer body as a stream (a spilled THugeStream, a file),
  /// sent from its start in 1 MiB pieces instead of ResponseBody. It is
  /// gzipped only when it is held in memory and at most 5 MiB long.
  void SetResponseStream(std::shared_ptr<TStream> stream);
  /// The answer body sent while the handler builds it.
  THttpAnswerStream& AnswerStream();

  std::string GetAcceptLanguage() const;
  /// The peer's IP address, taken once per connection.
  const std::string& PeerIP() const;
  /// An HTML-escaped text for the status page of this answer.
  void SetErrorMessage(const std::string& text);
  const std::string& GetErrorMessage() const;
  /// Sets the answer's Location and closes the connection after it.
  void Redirect(const std::string& url);

  /// The thread's request state (internal to the request loop).
  struct Impl;

 protected:
  void InitConnection() override;
  /// The request loop (HandleTCPRequest).
  void HandleConnection() override;

 private:
  std::unique_ptr<Impl> impl_;
};

/// The HTTP listener: a TCP/TLS server whose connection threads are
/// THttpThrd and whose request handler is ProcessRequest. Port "80" and at
/// most 128 connections unless set otherwise.
class THttpServer : public TTCPServer {
 public:
  THttpServer();
  ~THttpServer() override;

  std::unique_ptr<TBlockSocketServerThrd> GetServerThread(int index) override;
  /// The request handler, called on the connection thread; reads the
  /// thread's request objects and fills its response. The base answers a
  /// fixed page with htOK.
  virtual THttpStatus ProcessRequest(THttpThrd& thread, const std::string& method, const std::string& uri);
  /// How much body the request may send (see TAdmitBody); called on the
  /// connection thread. The base takes every body up to
  /// THttpLimits::kMaxBody.
  virtual TBodyAdmission AdmitBody(THttpThrd& thread, const std::string& method);
};

/// The gzip member of `body` (RFC 1952: fixed header with OS 3, raw deflate
/// at the default level, CRC-32 and length trailer).
std::string GzipBytes(std::string_view body);

/// True for content types answers may be gzipped in: all but "image/jpeg",
/// "image/png", "image/jp2" and "multipart/...".
bool IsCompressibleType(std::string_view contentType);
