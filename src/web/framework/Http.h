#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

class THugeStream;

/// Errors of the HTTP message layer: a response header that cannot go on
/// the wire as it stands.
VR_DECLARE_EXCEPTION(EHttpException, Exception);

/// The HTTP statuses the server answers with. The two tables below are
/// indexed by it; page handlers return a status, never a bare number.
enum THttpStatus {
  htContinue,
  htSwitchingProtocols,
  htProcessing,
  htOK,
  htCreated,
  htAccepted,
  htNonAuthoritativeInformation,
  htNoContent,
  htResetContent,
  htPartialContent,
  htMultiStatus,
  htMultipleChoice,
  htMovedPermanently,
  htFound,
  htSeeOther,
  htNotModified,
  htUseProxy,
  htTemporaryRedirect,
  htBadRequest,
  htUnauthorized,
  htPaymentRequired,
  htForbidden,
  htNotFound,
  htMethodNotAllowed,
  htNotAcceptable,
  htProxyAuthenticationRequired,
  htRequestTimeout,
  htConflict,
  htGone,
  htLengthRequired,
  htPreconditionFailed,
  htRequestEntityTooLarge,
  htRequestURITooLong,
  htUnsupportedMediaType,
  htRequestedrangenotsatisfiable,
  htExpectationFailed,
  htUnprocessableEntity,
  htLocked,
  htFailedDependency,
  htInternalServerError,
  htNotImplemented,
  htBadGateway,
  htServiceUnavailable,
  htGatewayTimeout,
  htHTTPVersionNotSupported,
  htInsufficientStorage,
  htBandwidthLimitExceeded,
};

/// Number of THttpStatus values (rows of the two tables).
inline constexpr int kHttpStatusCount = 47;

/// The numeric code of a status (200 for htOK).
std::int32_t HttpStatusCode(THttpStatus status);
/// The reason phrase of a status ("OK").
std::string_view HttpStatusReason(THttpStatus status);

/// A point in time for the date headers; the zero value means "none".
using THttpTime = std::chrono::system_clock::time_point;

/// The date form HTTP requires of senders (IMF-fixdate, always UTC):
/// "Thu, 03 Dec 2026 19:19:47 GMT".
std::string HttpDateText(THttpTime time);

/// Percent-decoding of query, form and cookie texts. "%" and two hex
/// digits become that byte; "%" before a line break drops the "%", the
/// break and a directly following break character of the other kind; "%"
/// before anything else stays; a "%" among the last two characters ends the
/// text there. "+" is left alone.
std::string PercentDecode(std::string_view text);
/// The encoding of cookie values: control bytes, blank, bytes from 0x7F
/// on and the characters " % < > [ \ ] ^ ` { | } become "%" and two
/// upper-case hex digits; everything else stays.
std::string PercentEncodeCookie(std::string_view text);

enum TContentDispositionType { cdtNone, cdtInline, cdtAttachment };

/// The Content-Disposition value of an answer.
class TContentDisposition {
 public:
  void SetDispositionType(TContentDispositionType value) { DispositionType = value; }
  /// The whole header line with its CR LF, or "" for cdtNone.
  std::string GetHeaderLine() const;
  void Clear();

  TContentDispositionType DispositionType = cdtNone;
  /// Parameter texts written unchanged, quotes included
  /// ('filename="a.csv"').
  std::vector<std::string> Params;
};

/// A cookie to set; rendered once by TResponseHeader::AddCookie.
struct TCookie {
  std::string Name;
  std::string Value;  ///< percent-encoded when rendered
  std::string Domain;
  std::string Path;
  THttpTime Expires{};      ///< zero: none
  std::int32_t MaxAge = 0;  ///< seconds; 0 or less: not written
  /// Kept from page scripts (a session identifier).
  bool HttpOnly = false;
  /// Sent only over TLS.
  bool Secure = false;
  /// "Lax", "Strict" or empty for none.
  std::string SameSite;
};

/// The parsed head of one request. One per connection thread, cleared
/// between requests.
class TRequestHeader {
 public:
  /// Method, target and protocol of "GET /x HTTP/1.1".
  void ParseRequestLine(std::string_view line);
  /// Fills the field the line names; unknown lines are ignored.
  void ParseHeaderLine(std::string_view line);
  /// Empties every field, keeping the texts' memory for the connection's
  /// next request (a new field joins the list there).
  void Clear();

  std::string AcceptCharset;
  std::string Accept;
  std::string AcceptEncoding;  ///< lower-cased
  std::string AcceptLanguage;
  std::string Connection;
  /// 0 when absent, -1 when the value is no decimal number.
  std::int64_t ContentLength = 0;
  std::string ContentType;
  std::string Boundary;  ///< multipart boundary, case kept
  std::string CharSet;   ///< lower-cased
  /// "name=value" of every Cookie header, in order.
  std::vector<std::string> Cookies;
  std::string Host;
  std::string KeepAlive;
  std::string Method;    ///< upper-cased
  std::string Protocol;  ///< upper-cased
  std::string Referer;
  std::string URI;  ///< the target as sent, not decoded
  std::string UserAgent;
  std::string TransferEncoding;
  /// Host header lines read; more than one makes the request ambiguous
  /// about the host it names.
  int HostLines = 0;

  /// The value of the first cookie of that name; empty when none.
  std::string CookieValue(std::string_view name) const;
};

/// The head of one answer. One per connection thread, reset between
/// requests. A page sets ContentEncoding only for a body it sends already
/// encoded; otherwise the loop sets it when it packs the answer.
class TResponseHeader {
 public:
  TResponseHeader();

  void SetCacheControl(const std::string& text) { CacheControl = text; }
  void SetContentType(const std::string& text) { ContentType = text; }
  void SetContentEncoding(const std::string& text) { ContentEncoding = text; }
  void SetContentLength(std::int64_t n) { ContentLength = n; }
  void SetDate(THttpTime time) { Date = time; }
  void SetLocation(const std::string& url) { Location = url; }
  void SetStatus(THttpStatus status) { Status = status; }
  /// Connection "Keep-Alive" or "close".
  void SetKeepAlive(bool keepAlive);
  bool IsKeepAlive() const;
  /// Renders the cookie into SetCookies; the caller keeps the cookie.
  void AddCookie(const TCookie& cookie);
  /// The whole header block, ending with the empty line. Raises
  /// EHttpException when a value holds CR or LF, which would let text from
  /// a request (a Location, a file name) split the answer.
  std::string GetHeaderText() const;
  /// GetHeaderText appended to `out`, which is left as it was when the
  /// header is refused.
  void AppendHeaderText(std::string& out) const;
  void Reset();

  std::string CacheControl;
  std::string Connection;
  TContentDisposition ContentDisposition;
  std::string ContentEncoding;
  /// -1: a chunked body ("Transfer-Encoding: chunked" in place of the
  /// length).
  std::int64_t ContentLength = 0;
  std::string ContentType;
  /// "X-Content-Type-Options" ("nosniff" for answers whose type must not
  /// be guessed); none when empty.
  std::string ContentTypeOptions;
  THttpTime Date{};
  THttpTime Expires{};  ///< zero: none
  std::string KeepAlive;
  std::string Location;
  std::string Protocol;
  std::string Server;
  std::vector<std::string> SetCookies;
  THttpStatus Status = htNotImplemented;
  /// "Vary"; none when empty.
  std::string Vary;
  /// "Warning" (warn-code, agent and quoted text, as "299 host: \"...\""); none
  /// when empty.
  std::string Warning;
  /// "Referrer-Policy"; "same-origin" after Reset, so that a confirmation
  /// token in a link's address never reaches another site as its Referer.
  std::string ReferrerPolicy;

 private:
  void AppendHeaderLines(std::string& out) const;
};

/// One uploaded part of a multipart/form-data body.
class TDataFormParamItem {
 public:
  /// Memory kept before a part spills to a temporary file (5 MiB).
  static constexpr std::int32_t kMemoryLimit = 5242880;

  TDataFormParamItem();
  ~TDataFormParamItem();

  std::string Name;
  std::string FileName;  ///< empty when the client gave none
  std::string ContentType;
  /// The part's bytes, positioned at the start once parsed.
  std::unique_ptr<THugeStream> Data;
};

/// The request parameter list: "name=value" texts of the query string and
/// form fields in the order received, plus one entry per uploaded file
/// whose text is the field name and which carries the item. Lookups by name
/// find the first entry. Holds at most kMaxParams entries; further adds are
/// refused and mark the list as overflowed.
class TRequestParams {
 public:
  static constexpr std::size_t kMaxParams = 10000;

  struct TEntry {
    std::string Text;
    std::unique_ptr<TDataFormParamItem> Item;
  };

  /// False (and Overflowed() true) when the list is full.
  bool Add(std::string text);
  bool AddItem(std::unique_ptr<TDataFormParamItem> item);
  /// Index of the first entry of that name, or -1.
  int IndexOfName(std::string_view name) const;
  /// The value of the first entry of that name; empty when none.
  std::string Value(std::string_view name) const;
  /// The item of the first entry of that name that has one, or nullptr.
  TDataFormParamItem* Item(std::string_view name) const;
  /// Replaces the value of entry `index`.
  void SetValue(std::size_t index, std::string_view value);
  /// Frees every entry and its item.
  void Clear();

  std::size_t Count() const { return entries_.size(); }
  const TEntry& operator[](std::size_t index) const { return entries_[index]; }
  bool Overflowed() const { return overflowed_; }
  /// The name part of an entry text (before the first "=").
  static std::string_view NameOf(std::string_view text);

 private:
  std::vector<TEntry> entries_;
  bool overflowed_ = false;
};
