#include "web/framework/HttpServer.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "host/HugeStream.h"
#include "host/Log.h"
#include "net/SslAndTCPBlockSocket.h"
#include "platform/Clock.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/detail/FormParser.h"

namespace {

constexpr std::string_view kLogTag = "[Http] ";
/// Paths in log lines are cut to this many bytes.
constexpr std::size_t kMaxLoggedPath = 1024;

/// How a read of the request ended.
enum class TRead {
  Ok,
  TooLong,  ///< a line or body over its limit
  Failed,   ///< time-out, socket error or closed connection
};

bool ContainsNoCase(std::string_view text, std::string_view what) {
  if (what.size() > text.size()) return false;
  for (std::size_t i = 0; i + what.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t j = 0; j < what.size() && match; ++j) {
      match = platform::UpperAscii(text[i + j]) == platform::UpperAscii(what[j]);
    }
    if (match) return true;
  }
  return false;
}

void LogWarning(const std::string& message) {
  try {
    GlobalLog().Warning(std::string(kLogTag) + message);
  } catch (...) {
    // No process log (a bare test program): nothing to write to.
  }
}

}  // namespace

std::string GzipBytes(std::string_view body) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EHttpException("The gzip compressor could not start.");
  }
  static constexpr unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03};
  std::string out(reinterpret_cast<const char*>(kHeader), sizeof(kHeader));
  uLong bound = deflateBound(&zs, static_cast<uLong>(body.size()));
  out.resize(sizeof(kHeader) + bound + 8);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data() + sizeof(kHeader));
  zs.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw EHttpException("The gzip compressor failed.");
  out.resize(sizeof(kHeader) + produced);
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  auto size = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((size >> (8 * i)) & 0xFF);
  return out;
}

bool IsCompressibleType(std::string_view contentType) {
  if (contentType == "image/jpeg" || contentType == "image/png" || contentType == "image/jp2") return false;
  return contentType.substr(0, 9) != "multipart";
}

// ---------------------------------------------------------------------------
// TTextAnswerBuilder

TTextAnswerBuilder::TTextAnswerBuilder(THttpAnswerStream* stream, std::function<void()> beforeFirstPiece)
    : stream_(stream), beforeFirstPiece_(std::move(beforeFirstPiece)) {}

bool TTextAnswerBuilder::Flush() {
  if (text_.size() <= kHeld) return true;
  if (!streamed_) {
    if (stream_ == nullptr || !stream_->CanStream()) return true;
    if (beforeFirstPiece_) beforeFirstPiece_();
    streamed_ = true;
  }
  const bool sent = stream_->Send(text_);
  text_.clear();
  return sent;
}

bool TTextAnswerBuilder::End() {
  if (!streamed_) return true;
  const bool sent = text_.empty() || stream_->Send(text_);
  text_.clear();
  return sent && stream_->End();
}

namespace {

/// The streamed answer of one request: chunked transfer, gzipped as it goes
/// when the client accepts gzip and the type allows.
class TChunkedAnswer final : public THttpAnswerStream {
 public:
  enum class TState { None, Open, Ended, Broken };

  TChunkedAnswer(const TRequestHeader& request, TResponseHeader& response)
      : request_(request), response_(response) {}
  ~TChunkedAnswer() override { EndGzip(); }

  void SetSocket(TSslAndTCPBlockSocket* socket) { socket_ = socket; }
  TState State() const { return state_; }
  void Reset() {
    EndGzip();
    state_ = TState::None;
  }

  bool CanStream() const override {
    return socket_ != nullptr && request_.Protocol == "HTTP/1.1" && request_.Method != "HEAD";
  }

  bool Send(std::string_view bytes) override {
    if (state_ == TState::None && !SendHeader()) return false;
    if (state_ != TState::Open) return false;
    if (!gzip_) return SendChunk(bytes);
    return Deflate(bytes, Z_NO_FLUSH);
  }

  bool End() override {
    if (state_ == TState::None && !SendHeader()) return false;
    if (state_ != TState::Open) return false;
    if (gzip_ && !Deflate({}, Z_FINISH)) return false;
    EndGzip();
    static constexpr std::string_view kLast = "0\r\n\r\n";
    if (socket_->SendBuffer(kLast.data(), static_cast<int>(kLast.size())) != static_cast<int>(kLast.size())) {
      state_ = TState::Broken;
      return false;
    }
    state_ = TState::Ended;
    return true;
  }

 private:
  bool SendHeader() {
    if (!CanStream()) {
      state_ = TState::Broken;
      return false;
    }
    response_.SetDate(std::chrono::system_clock::now());
    const bool gzip = request_.AcceptEncoding.find("gzip") != std::string::npos &&
                      IsCompressibleType(response_.ContentType);
    response_.SetContentEncoding(gzip ? "gzip" : "");
    response_.SetContentLength(-1);
    header_.clear();
    // A header that is refused (CR or LF in a value) raises here, before
    // any byte left: the handler's failure answer still goes out whole.
    response_.AppendHeaderText(header_);
    if (gzip) {
      gzip_ = std::make_unique<z_stream>();
      // 16 + window bits: the gzip member form of GzipBytes (OS 3, no name
      // or time), made piece by piece.
      if (deflateInit2(gzip_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        gzip_.reset();
        throw EHttpException("The gzip compressor could not start.");
      }
    }
    state_ = TState::Open;
    const int length = static_cast<int>(header_.size());
    // The header waits in the kernel for the first chunk.
    if (socket_->SendBufferMore(header_.data(), length) != length || socket_->GetLastError() != 0) {
      state_ = TState::Broken;
      return false;
    }
    return true;
  }

  bool SendChunk(std::string_view bytes) {
    if (bytes.empty()) return true;
    char size[24];
    const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    bool ok = socket_->SendBufferMore(size, sizeLength) == sizeLength;
    while (ok && !bytes.empty()) {
      const int piece = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
      ok = socket_->SendBufferMore(bytes.data(), piece) == piece;
      bytes.remove_prefix(static_cast<std::size_t>(piece));
    }
    ok = ok && socket_->SendBuffer("\r\n", 2) == 2;
    if (!ok) state_ = TState::Broken;
    return ok;
  }

  bool Deflate(std::string_view bytes, int flush) {
    gzip_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    gzip_->avail_in = static_cast<uInt>(bytes.size());
    if (packed_.size() < kPacked) packed_.resize(kPacked);
    for (;;) {
      gzip_->next_out = reinterpret_cast<Bytef*>(packed_.data());
      gzip_->avail_out = static_cast<uInt>(packed_.size());
      const int rc = deflate(gzip_.get(), flush);
      if (rc == Z_STREAM_ERROR) throw EHttpException("The gzip compressor failed.");
      const std::size_t produced = packed_.size() - gzip_->avail_out;
      if (!SendChunk(std::string_view(packed_.data(), produced))) return false;
      // More output waits while the buffer came back full, or until the end
      // of the member is written.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : gzip_->avail_out != 0) return true;
    }
  }

  void EndGzip() {
    if (gzip_) deflateEnd(gzip_.get());
    gzip_.reset();
  }

  static constexpr std::size_t kPacked = 65536;
  const TRequestHeader& request_;
  TResponseHeader& response_;
  TSslAndTCPBlockSocket* socket_ = nullptr;
  TState state_ = TState::None;
  std::string header_;
  std::unique_ptr<z_stream> gzip_;
  std::string packed_;
};

}  // namespace

// ---------------------------------------------------------------------------
// THttpThrd

struct THttpThrd::Impl {
  Impl(TProcessRequest handler, TAdmitBody admit)
      : onProcessRequest(std::move(handler)), admitBody(std::move(admit)) {}

  TProcessRequest onProcessRequest;
  TAdmitBody admitBody;
  std::string errorMessage;
  std::string path;
  TRequestParams params;
  TRequestHeader request;
  TResponseHeader response;
  THugeStream requestBody{THttpLimits::kBodyMemoryLimit};
  TMemoryStream responseBody;
  std::shared_ptr<TStream> responseStream;

  // The one receive buffer of the connection: bytes from bufStart to
  // bufEnd are received and not yet consumed (a pipelined next request
  // stays here). Bodies pass through it in pieces.
  std::unique_ptr<char[]> buffer;
  std::size_t bufStart = 0;
  std::size_t bufEnd = 0;
  std::string line;    // the current head line, reused
  std::string header;  // the answer's header block, reused
  std::string peerIP;  // of the current connection
  TChunkedAnswer streamed{request, response};
};

THttpThrd::THttpThrd(TProcessRequest onProcessRequest, TAdmitBody admitBody)
    : impl_(std::make_unique<Impl>(std::move(onProcessRequest), std::move(admitBody))) {}

THttpThrd::~THttpThrd() {
  // Join while the request state is still whole.
  Terminate();
  WaitFor();
}

TRequestHeader& THttpThrd::Request() { return impl_->request; }
TResponseHeader& THttpThrd::Response() { return impl_->response; }
TRequestParams& THttpThrd::Params() { return impl_->params; }
const std::string& THttpThrd::Path() const { return impl_->path; }
THugeStream& THttpThrd::RequestBody() { return impl_->requestBody; }
TMemoryStream& THttpThrd::ResponseBody() { return impl_->responseBody; }
void THttpThrd::SetResponseStream(std::shared_ptr<TStream> stream) {
  impl_->responseStream = std::move(stream);
}
THttpAnswerStream& THttpThrd::AnswerStream() { return impl_->streamed; }
std::string THttpThrd::GetAcceptLanguage() const { return impl_->request.AcceptLanguage; }
const std::string& THttpThrd::PeerIP() const { return impl_->peerIP; }
void THttpThrd::SetErrorMessage(const std::string& text) { impl_->errorMessage = text; }
const std::string& THttpThrd::GetErrorMessage() const { return impl_->errorMessage; }

void THttpThrd::Redirect(const std::string& url) {
  impl_->response.SetLocation(url);
  impl_->response.SetKeepAlive(false);
}

namespace {

/// One request-response exchange of a connection, over the thread's state.
class TExchange {
 public:
  TExchange(THttpThrd::Impl& state, TSslAndTCPBlockSocket& socket, int timeoutMs)
      : s_(state), socket_(socket), timeoutMs_(timeoutMs) {
    // Only bytes read into it are ever read out: a new thread need not
    // clear its megabyte first.
    if (!s_.buffer) s_.buffer = std::make_unique_for_overwrite<char[]>(THttpLimits::kPiece);
  }

  bool HasBuffered() const { return s_.bufStart < s_.bufEnd; }

  /// Receives more of a request that has begun: what came so far is
  /// acknowledged first, since a client whose Nagle algorithm is on may
  /// hold the rest until it is.
  bool FillMore(int waitMs) {
    socket_.AcknowledgeReceived();
    return Fill(waitMs);
  }

  /// Receives more bytes into the buffer; false on time-out or error.
  bool Fill(int waitMs) {
    if (s_.bufStart == s_.bufEnd) {
      s_.bufStart = s_.bufEnd = 0;
    } else if (s_.bufEnd == THttpLimits::kPiece) {
      std::memmove(s_.buffer.get(), s_.buffer.get() + s_.bufStart, s_.bufEnd - s_.bufStart);
      s_.bufEnd -= s_.bufStart;
      s_.bufStart = 0;
    }
    int room = static_cast<int>(THttpLimits::kPiece - s_.bufEnd);
    int n = socket_.RecvBuffer(s_.buffer.get() + s_.bufEnd, room, std::max(waitMs, 1));
    if (n <= 0) return false;
    s_.bufEnd += static_cast<std::size_t>(n);
    return true;
  }

  /// One line ended by LF (a CR before it dropped) into s_.line, at most
  /// `maxLength` bytes without its end, each wait bounded by the time-out
  /// and all of it by `deadline`.
  TRead ReadLine(std::size_t maxLength, TClock::TTimePoint deadline) {
    std::size_t scanned = 0;
    for (;;) {
      const char* begin = s_.buffer.get() + s_.bufStart;
      std::size_t available = s_.bufEnd - s_.bufStart;
      const void* lf = std::memchr(begin + scanned, '\n', available - scanned);
      if (lf) {
        std::size_t length = static_cast<const char*>(lf) - begin;
        s_.bufStart += length + 1;
        if (length > 0 && begin[length - 1] == '\r') --length;
        if (length > maxLength) return TRead::TooLong;
        s_.line.assign(begin, length);
        return TRead::Ok;
      }
      scanned = available;
      if (available > maxLength + 1) return TRead::TooLong;
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock().Now()).count();
      if (left <= 0) return TRead::Failed;
      if (!FillMore(static_cast<int>(std::min<long long>(left, timeoutMs_)))) return TRead::Failed;
    }
  }

  /// Receives exactly `count` bytes into the request body: first what is
  /// buffered, then pieces of at most 1 MiB through the buffer, each
  /// waiting at most the time-out.
  bool ReadBody(std::int64_t count) {
    while (count > 0) {
      if (!HasBuffered() && !FillMore(timeoutMs_)) return false;
      std::size_t piece = std::min<std::size_t>(s_.bufEnd - s_.bufStart, static_cast<std::size_t>(count));
      s_.requestBody.WriteBuffer(s_.buffer.get() + s_.bufStart, piece);
      s_.bufStart += piece;
      count -= static_cast<std::int64_t>(piece);
    }
    return true;
  }

  /// Header lines until the empty line, within the head's limits.
  TRead ReadHeaders(TClock::TTimePoint deadline, std::size_t& headBytes, int& lines) {
    for (;;) {
      std::size_t room =
          THttpLimits::kMaxHeaderBytes > headBytes ? THttpLimits::kMaxHeaderBytes - headBytes : 0;
      TRead r = ReadLine(room, deadline);
      if (r != TRead::Ok) return r;
      if (s_.line.empty()) return TRead::Ok;
      headBytes += s_.line.size() + 2;
      if (++lines > THttpLimits::kMaxHeaderLines) return TRead::TooLong;
      s_.request.ParseHeaderLine(s_.line);
    }
  }

  enum class TChunked { Ok, Failed, BadLine, TooLarge };

  /// The chunks of a chunked body, each read whole before the next size
  /// line, so that a chunk split across TCP segments arrives intact.
  /// TooLarge as soon as a chunk would take the body past `limit`, before
  /// that chunk is read.
  TChunked ReadChunkedBody(std::int64_t limit) {
    std::int64_t total = 0;
    for (;;) {
      // Each size line gets the time-out of its own.
      auto deadline = SteadyClock().Now() + std::chrono::milliseconds(timeoutMs_);
      TRead r = ReadLine(THttpLimits::kMaxChunkLine, deadline);
      if (r == TRead::TooLong) return TChunked::BadLine;
      if (r != TRead::Ok) return TChunked::Failed;
      std::string_view text = platform::Trim(s_.line);
      if (text.empty()) continue;
      text = platform::Trim(text.substr(0, text.find(' ')));
      text = platform::Trim(text.substr(0, text.find(';')));
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
      if (ec == std::errc::result_out_of_range) return TChunked::TooLarge;
      if (ec != std::errc() || end != text.data() + text.size()) size = 0;
      if (size == 0) return TChunked::Ok;
      if (size > static_cast<std::uint64_t>(limit - total)) return TChunked::TooLarge;
      if (!ReadBody(static_cast<std::int64_t>(size))) return TChunked::Failed;
      total += static_cast<std::int64_t>(size);
      // The line break that ends the chunk.
      r = ReadLine(THttpLimits::kMaxChunkLine, SteadyClock().Now() + std::chrono::milliseconds(timeoutMs_));
      if (r != TRead::Ok) return r == TRead::TooLong ? TChunked::BadLine : TChunked::Failed;
    }
  }

  /// The status page of the answer's status.
  void BuildErrorPage() {
    THttpStatus status = s_.response.Status;
    // A page that answered a redirect or error without a body set no type
    // either; the status page is HTML.
    if (s_.response.ContentType.empty()) s_.response.SetContentType("text/html; charset=utf-8");
    std::string code = std::to_string(HttpStatusCode(status));
    std::string reason(HttpStatusReason(status));
    std::string page = "  <html><head>\r\n<title>" + code + " " + reason +
                       "</title>\r\n</head><body>\r\n<h1>" + code + " " + reason + "</h1>\r\n";
    if (!s_.errorMessage.empty()) {
      page += "<p>" + s_.errorMessage + "</p>\r\n";
    } else {
      page += "<p>For the requested URL " + EscapeHtml(s_.path) + " an error occured. Message: " + reason +
              ".</p>\r\n";
    }
    page += "<hr />\r\n<address>" + EscapeHtml(s_.response.Server) + " at " + EscapeHtml(s_.request.Host) +
            "</address>\r\n</body></html>\r\n";
    s_.responseBody.Clear();
    s_.responseBody.WriteBuffer(page);
    s_.responseStream.reset();
    // The page is plain text, whatever the handler meant to send.
    s_.response.ContentEncoding.clear();
  }

  /// Answers a request refused before its handler: the status page, and
  /// the connection closes afterwards.
  void Refuse(THttpStatus status) {
    s_.response.SetStatus(status);
    s_.response.SetKeepAlive(false);
    BuildErrorPage();
  }

  /// Steps after the handler: date, compression, the header in one write
  /// and the body in another (HEAD: no body). False when the connection
  /// must end at once.
  bool SendAnswer(bool headRequest) {
    TResponseHeader& response = s_.response;
    response.SetDate(std::chrono::system_clock::now());
    // A body the page sends already encoded (a file's gzip twin) keeps its
    // encoding and is not packed again.
    const std::string encoded = response.ContentEncoding;
    bool gzip = encoded.empty() && s_.request.AcceptEncoding.find("gzip") != std::string::npos &&
                IsCompressibleType(response.ContentType);
    if (gzip && s_.responseStream) {
      // Only bytes already in memory are packed; a file goes out as it is.
      const std::optional<std::string_view> bytes = s_.responseStream->BytesInMemory();
      if (bytes && bytes->size() <= static_cast<std::size_t>(THttpLimits::kMaxGzipStream)) {
        s_.responseBody.Clear();
        s_.responseBody.WriteBuffer(*bytes);
        s_.responseStream.reset();
      } else {
        gzip = false;
      }
    }
    if (gzip) {
      std::string packed = GzipBytes(s_.responseBody.View());
      s_.responseBody.Clear();
      s_.responseBody.WriteBuffer(packed);
    }
    response.SetContentEncoding(gzip ? "gzip" : encoded);
    std::int64_t length = s_.responseStream ? s_.responseStream->GetSize() : s_.responseBody.GetSize();
    response.SetContentLength(length);

    std::string& header = s_.header;
    header.clear();
    try {
      response.AppendHeaderText(header);
    } catch (const EHttpException& e) {
      std::string path = s_.path.substr(0, kMaxLoggedPath);
      LogWarning("Refused an answer to " + path + ". Message: " + e.Message());
      s_.errorMessage.clear();
      response.Reset();
      response.SetContentEncoding("");
      Refuse(htInternalServerError);
      response.SetContentLength(s_.responseBody.GetSize());
      length = s_.responseBody.GetSize();
      response.AppendHeaderText(header);
    }
    bool withBody = !headRequest && length > 0;
    // The header and the body are two writes; with a body to follow, the
    // header waits in the kernel for it so that both leave in one segment
    // and the client wakes once per answer.
    const int headerLength = static_cast<int>(header.size());
    const int headerSent = withBody ? socket_.SendBufferMore(header.data(), headerLength)
                                    : socket_.SendBuffer(header.data(), headerLength);
    if (headerSent != headerLength || socket_.GetLastError() != 0) return false;
    if (!withBody) return true;
    if (s_.responseStream) return SendStream(*s_.responseStream);
    std::string_view body = s_.responseBody.View();
    while (!body.empty()) {
      int piece = static_cast<int>(std::min<std::size_t>(body.size(), INT_MAX));
      if (socket_.SendBuffer(body.data(), piece) != piece) return false;
      body.remove_prefix(static_cast<std::size_t>(piece));
    }
    return true;
  }

  /// Reads and drops what the client still sends after a refusal, for a
  /// second at most, so that closing with unread bytes (which resets the
  /// connection) does not destroy the answer before the client reads it.
  void DrainInput() {
    auto deadline = SteadyClock().Now() + std::chrono::seconds(1);
    while (SteadyClock().Now() < deadline) {
      s_.bufStart = s_.bufEnd = 0;
      if (!Fill(100)) return;
    }
  }

  /// Sends a stream from its start in pieces through the buffer (which
  /// holds no unread request bytes once a request has been answered; any
  /// pipelined bytes are kept by sending only when it is empty).
  bool SendStream(TStream& stream) {
    stream.Seek(0, TSeekOrigin::Beginning);
    std::unique_ptr<char[]> own;
    char* piece = s_.buffer.get();
    if (HasBuffered()) {
      own = std::make_unique_for_overwrite<char[]>(THttpLimits::kPiece);
      piece = own.get();
    } else {
      s_.bufStart = s_.bufEnd = 0;
    }
    for (;;) {
      std::size_t n = stream.Read(piece, THttpLimits::kPiece);
      if (n == 0) return true;
      if (socket_.SendBuffer(piece, static_cast<int>(n)) != static_cast<int>(n)) return false;
    }
  }

 private:
  THttpThrd::Impl& s_;
  TSslAndTCPBlockSocket& socket_;
  int timeoutMs_;
};

}  // namespace

namespace {

/// Step 12: nothing of one request reaches the next.
void ResetRequest(THttpThrd::Impl& s) {
  s.requestBody.Clear();
  s.request.Clear();
  s.responseBody.Clear();
  s.responseStream.reset();
  s.response.Reset();
  s.errorMessage.clear();
  s.path.clear();
  s.params.Clear();
  s.streamed.Reset();
}

/// Resets the thread's state however the connection ends, so that the
/// pooled thread starts its next connection clean.
struct TConnectionEnd {
  THttpThrd::Impl& s;
  ~TConnectionEnd() {
    ResetRequest(s);
    s.bufStart = s.bufEnd = 0;
  }
};

}  // namespace

void THttpThrd::InitConnection() {
  // The TLS handshake and the first head count as waiting too.
  BeginRequestWait();
}

void THttpThrd::HandleConnection() {
  TSslAndTCPBlockSocket* socket = Socket();
  if (!socket) return;
  Impl& s = *impl_;
  TConnectionEnd end{s};
  s.peerIP = GetRemoteIP();
  s.streamed.SetSocket(socket);
  // Most requests come whole in one read and are answered at once, which
  // acknowledges them; only a request that comes in pieces is acknowledged
  // while the rest is awaited (FillMore).
  socket->SetQuickAck(false);
  try {
    for (;;) {
      int timeoutMs = GetTimeout();
      TExchange exchange(s, *socket, timeoutMs);
      // Until the head is whole, a full pool may take this connection for
      // a newcomer.
      BeginRequestWait();

      // 1. Wait for the request line in one-second steps, so that a stop
      // of the server is seen within a second.
      if (!exchange.HasBuffered()) {
        bool readable = false;
        int waits = std::max(timeoutMs / 1000, 1);
        for (int i = 0; i < waits && !readable; ++i) {
          if (Terminated() || GetStopFlag()) return;
          readable = exchange.Fill(std::min(timeoutMs, 1000));
          if (!readable && socket->GetLastError() != kSocketTimeout) return;
        }
        if (!readable) return;
      }
      auto headDeadline = SteadyClock().Now() + std::chrono::milliseconds(THttpLimits::kHeadDeadlineMs);

      bool refused = false;
      TRead r = exchange.ReadLine(THttpLimits::kMaxRequestLine, headDeadline);
      if (r == TRead::Failed) return;
      if (r == TRead::TooLong) {
        exchange.Refuse(htRequestURITooLong);
        refused = true;
      } else {
        if (s.line.empty()) return;
        // 2, 3. Request line, then path and query parameters.
        s.request.ParseRequestLine(s.line);
        if (s.request.Method.empty() || s.request.URI.empty()) return;
        s.path = web::detail::ParseURI(s.request.URI, s.params);

        // 4. Headers.
        std::size_t headBytes = 0;
        int lines = 0;
        r = exchange.ReadHeaders(headDeadline, headBytes, lines);
        if (r == TRead::Failed) return;
        // Two Host lines name two hosts: which one a page (or a proxy in
        // front) would take is unclear, so neither is.
        if (r == TRead::TooLong || s.request.HostLines > 1) {
          exchange.Refuse(htBadRequest);
          refused = true;
        }
      }

      // 5. Body. What the request may send is decided from its head, so
      // that a body the request has no right to send is neither waited for
      // nor spooled.
      bool closeAfter = false;
      bool withheld = false;  // the body is left unread; the handler runs without it
      const bool chunkedBody = platform::UpperAscii(s.request.TransferEncoding) == "CHUNKED";
      TBodyAdmission admission;
      if (!refused && (chunkedBody || s.request.ContentLength > 0) && s.admitBody) {
        admission = s.admitBody(*this, s.request.Method);
        admission.Limit = std::clamp<std::int64_t>(admission.Limit, 0, THttpLimits::kMaxBody);
      }
      // A body the request may send in full keeps the thread; a small one
      // of a request without that right is waited for as its head was,
      // so that it cannot be sent a byte at a time to hold the thread.
      if (admission.Limit == THttpLimits::kMaxBody && !EndRequestWait()) return;
      if (!refused) {
        if (chunkedBody) {
          auto chunked = exchange.ReadChunkedBody(admission.Limit);
          if (chunked == TExchange::TChunked::Failed) return;
          if (chunked == TExchange::TChunked::TooLarge && admission.AnswerWithoutBody &&
              admission.Limit < THttpLimits::kMaxBody) {
            s.requestBody.Clear();
            withheld = true;
          } else if (chunked == TExchange::TChunked::BadLine) {
            exchange.Refuse(htBadRequest);
            refused = true;
          } else if (chunked == TExchange::TChunked::TooLarge) {
            exchange.Refuse(htRequestEntityTooLarge);
            refused = true;
          } else {
            std::size_t headBytes = 0;
            int lines = 0;
            auto trailerDeadline =
                SteadyClock().Now() + std::chrono::milliseconds(THttpLimits::kHeadDeadlineMs);
            r = exchange.ReadHeaders(trailerDeadline, headBytes, lines);
            if (r == TRead::Failed) return;
            if (r == TRead::TooLong) {
              exchange.Refuse(htBadRequest);
              refused = true;
            }
          }
        } else if (s.request.ContentLength > THttpLimits::kMaxBody ||
                   (s.request.ContentLength > admission.Limit && !admission.AnswerWithoutBody)) {
          // Closing keeps the unread body from being taken for a request.
          exchange.Refuse(htRequestEntityTooLarge);
          refused = true;
        } else if (s.request.ContentLength > admission.Limit) {
          withheld = true;
        } else if (s.request.ContentLength > 0) {
          if (!exchange.ReadBody(s.request.ContentLength)) return;
        } else if (s.request.ContentLength < 0) {
          // A length we cannot read leaves an unknown body on the line:
          // answer without one, then close rather than parse it as a request.
          closeAfter = true;
        }
      }
      if (!EndRequestWait()) return;
      s.requestBody.SetSize(s.requestBody.GetPosition());
      s.requestBody.Seek(0, TSeekOrigin::Beginning);

      // 6. Form fields and uploads.
      if (!refused && s.request.Method == "POST" && s.requestBody.GetSize() > 0) {
        if (s.request.ContentType == "application/x-www-form-urlencoded") {
          if (!web::detail::ParseUrlEncodedForm(s.requestBody, s.params)) {
            exchange.Refuse(htRequestEntityTooLarge);
            refused = true;
          }
        } else if (ContainsNoCase(s.request.ContentType, "multipart/form-data")) {
          web::detail::ParseMultipartForm(s.requestBody, s.request.Boundary, s.params);
          s.requestBody.Clear();
        }
        s.requestBody.Seek(0, TSeekOrigin::Beginning);
      }
      if (!refused && s.params.Overflowed()) {
        exchange.Refuse(htBadRequest);
        refused = true;
      }

      if (!refused) {
        // 7. Keep-alive decision.
        TResponseHeader& response = s.response;
        response.SetKeepAlive(true);
        std::string connection = platform::UpperAscii(s.request.Connection);
        if ((s.request.Protocol == "HTTP/1.0" && connection != "KEEP-ALIVE") ||
            (s.request.Protocol == "HTTP/1.1" && connection == "CLOSE") || s.request.Method == "POST" ||
            closeAfter || withheld) {
          response.SetKeepAlive(false);
        }

        // 8. The check, then the handler.
        const std::string& method = s.request.Method;
        if (s.request.Host.empty() && s.request.Protocol == "HTTP/1.1") {
          // HTTP/1.1 requires the Host header: its absence is the client's
          // fault (400), not a missing feature of the server.
          response.SetStatus(htBadRequest);
          response.SetContentType("text/html");
          s.responseBody.Clear();
          s.responseBody.WriteBuffer(std::string_view(
              "<html><body><h2>No Host: header received</h2>HTTP 1.1 requests must include the Host: "
              "header.</body></html>"));
        } else if (method != "POST" && method != "GET" && method != "HEAD" && method != "PUT" &&
                   method != "DELETE") {
          response.SetStatus(htNotImplemented);
          s.responseBody.Clear();
        } else {
          THttpStatus status = s.onProcessRequest ? s.onProcessRequest(*this, method, s.request.URI) : htOK;
          if (s.streamed.State() != TChunkedAnswer::TState::None) {
            // The handler sent its answer as it built it. One that did not
            // end it (a failure midway) leaves a cut body: the connection
            // closes, which is how the client learns of it.
            const bool keepAlive =
                s.streamed.State() == TChunkedAnswer::TState::Ended && response.IsKeepAlive();
            ResetRequest(s);
            if (!keepAlive) return;
            continue;
          }
          response.SetStatus(status);
          bool empty = s.responseStream ? s.responseStream->GetSize() == 0 : s.responseBody.GetSize() == 0;
          if (HttpStatusCode(status) >= 300 && empty) exchange.BuildErrorPage();
        }
      }

      // 9 to 11. The answer.
      bool sent = exchange.SendAnswer(s.request.Method == "HEAD");
      bool keepAlive = sent && s.response.IsKeepAlive() && !withheld;
      if ((refused || withheld) && sent) {
        // The answer is out: a newcomer may have the thread meanwhile.
        BeginRequestWait();
        exchange.DrainInput();
      }

      // 12. Reset for the next request.
      ResetRequest(s);

      // 13.
      if (!keepAlive) return;
    }
  } catch (const std::exception& e) {
    std::printf("Exception in THttpThrd.HandleTCPRequest. Mesage: %s\n", e.what());
    std::fflush(stdout);
  }
}

// ---------------------------------------------------------------------------
// THttpServer

THttpServer::THttpServer() {
  SetPort("80");
  SetMaxThreads(128);
}

THttpServer::~THttpServer() = default;

std::unique_ptr<TBlockSocketServerThrd> THttpServer::GetServerThread(int /*index*/) {
  return std::make_unique<THttpThrd>(
      [this](THttpThrd& thread, const std::string& method, const std::string& uri) {
        return ProcessRequest(thread, method, uri);
      },
      [this](THttpThrd& thread, const std::string& method) { return AdmitBody(thread, method); });
}

TBodyAdmission THttpServer::AdmitBody(THttpThrd& /*thread*/, const std::string& /*method*/) { return {}; }

THttpStatus THttpServer::ProcessRequest(THttpThrd& thread, const std::string& /*method*/,
                                        const std::string& /*uri*/) {
  thread.ResponseBody().WriteBuffer(std::string_view(
      "<html><body>Override the funtion ProcessResquest to process http requests</body></html>"));
  return htOK;
}
