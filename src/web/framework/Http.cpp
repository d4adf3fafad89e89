/*
 * Turns HTTP header lines into request fields and response fields back into header text, with the
 * date, percent and parameter helpers this needs. ParseRequestLine and ParseHeaderLine take one
 * line at a time and fill a TRequestHeader, which Clear empties for the connection's next request.
 * A TResponseHeader starts from the defaults of Reset, is changed through its fields and is then
 * written by AppendHeaderText, which refuses texts with line breaks. TRequestParams keeps
 * "name=value" texts and form items in one ordered list of limited size, and its NameOf also
 * serves the cookie lookup.
 */
#include "web/framework/Http.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/HugeStream.h"
#include "platform/Text.h"
#include "web/framework/ProductTexts.h"

namespace {

// Indexed by the value of THttpStatus, as is kReasons below. The enumeration and both tables must
// keep the same order; a missing entry would not stop the build but leave a 0 or an empty reason
// at the end.
constexpr std::int32_t kCodes[kHttpStatusCount] = {100, 101, 102, 200, 201, 202, 203, 204, 205, 206, 207, 300,
                                                   301, 302, 303, 304, 305, 307, 400, 401, 402, 403, 404, 405,
                                                   406, 407, 408, 409, 410, 411, 412, 413, 414, 415, 416, 417,
                                                   422, 423, 424, 500, 501, 502, 503, 504, 505, 507, 509};

constexpr std::string_view kReasons[kHttpStatusCount] = {
    "Continue",
    "Switching Protocols",
    "Processing",
    "OK",
    "Created",
    "Accepted",
    "Non-Authoritative Information",
    "No Content",
    "Reset Content",
    "Partial Content",
    "Multi-Status",
    "Multiple Choice",
    "Moved Permanently",
    "Found",
    "See Other",
    "Not Modified",
    "Use Proxy",
    "Temporary Redirect",
    "Bad Request",
    "Unauthorized",
    "Payment Required",
    "Forbidden",
    "Not Found",
    "Method Not Allowed",
    "Not Acceptable",
    "Proxy Authentication Required",
    "Request Timeout",
    "Conflict",
    "Gone",
    "Length Required",
    "Precondition Failed",
    "Request Entity Too Large",
    "Request-URI Too Long",
    "Unsupported Media Type",
    "Requested range not satisfiable",
    "Expectation Failed",
    "Unprocessable Entity",
    "Locked",
    "Failed Dependency",
    "Internal Server Error",
    "Not Implemented",
    "Bad Gateway",
    "Service Unavailable",
    "Gateway Timeout",
    "HTTP Version not supported",
    "Insufficient Storage",
    "Bandwidth Limit Exceeded",
};

// Returns -1 for anything but a hex digit, so callers must test the sign before they calculate
// with the result.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using platform::LowerAscii;

/// True when `line` begins with `name` (upper case, colon included) in any
/// letter case.
bool StartsWithName(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Only the line is folded to upper case, so a name with a small letter in it would not match
    // any line.
    if (platform::UpperAscii(line[i]) != name[i]) return false;
  }
  return true;
}

/// The text before the first `separator`, trimmed, removed from `text`
/// together with the separator; the rest of `text` is trimmed too. Without
/// a separator the whole text is fetched.
std::string_view Fetch(std::string_view& text, char separator) {
  std::size_t at = text.find(separator);
  std::string_view head = at == std::string_view::npos ? text : text.substr(0, at);
  // Trimming the rest swallows repeated separators when these are blanks: "GET  /a" gives "GET"
  // and leaves "/a". Both results are views, so the text behind them must stay alive and
  // unchanged.
  text = at == std::string_view::npos ? std::string_view() : platform::Trim(text.substr(at + 1));
  return platform::Trim(head);
}

// A line break inside a value would end its header line early and turn the remainder into a line
// of its own, so the answer is refused with an exception instead.
void CheckValue(std::string_view name, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw EHttpException("The response header " + std::string(name) + " holds a line break.");
  }
}

// The name brings its own colon and blank. The check runs before the first append, so a refused
// value leaves no half line behind.
void AppendLine(std::string& out, std::string_view name, std::string_view value) {
  CheckValue(name, value);
  out.append(name);
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::int32_t HttpStatusCode(THttpStatus status) {
  int i = static_cast<int>(status);
  // A value outside the enumeration is answered as 500, and HttpStatusReason falls back to the
  // text of the same status, so code and reason stay a pair.
  return i >= 0 && i < kHttpStatusCount ? kCodes[i] : 500;
}

std::string_view HttpStatusReason(THttpStatus status) {
  int i = static_cast<int>(status);
  return i >= 0 && i < kHttpStatusCount ? kReasons[i] : kReasons[htInternalServerError];
}

namespace {

/// Appends the IMF-fixdate of `time`. Every answer carries one, and most
/// answers of a thread fall into the second of the one before: that text
/// is kept per thread and copied.
void AppendHttpDate(std::string& out, THttpTime time) {
  using namespace std::chrono;
  // The header date has no fractions, so times within one second share one text and can share the
  // kept copy.
  const sys_seconds seconds = floor<std::chrono::seconds>(time);
  thread_local sys_seconds lastSeconds{};
  thread_local char lastText[48] = {};
  thread_local std::size_t lastLength = 0;
  // The length doubles as the mark for "nothing kept yet". Without it a first call for the epoch
  // would equal the initial lastSeconds and append an empty date.
  if (lastLength == 0 || seconds != lastSeconds) {
    const std::string text = HttpDateText(time);
    // Bounded by the buffer; the text is copied without an end mark, so lastLength is what
    // delimits it.
    lastLength = std::min(text.size(), sizeof(lastText));
    std::memcpy(lastText, text.data(), lastLength);
    lastSeconds = seconds;
  }
  out.append(lastText, lastLength);
}

void AppendNumber(std::string& out, std::int64_t value) {
  // The longest 64-bit number has 19 digits and a sign, so 24 characters are enough and the
  // conversion has no failure to handle.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, end);
}

}  // namespace

std::string HttpDateText(THttpTime time) {
  // The civil date is computed here rather than with gmtime_r, which takes
  // the C library's time-zone lock on every call: this runs for every
  // answer of every connection thread.
  using namespace std::chrono;
  // Rounded down rather than towards zero, so times before 1970 also land in the right second and
  // day.
  sys_seconds seconds = floor<std::chrono::seconds>(time);
  sys_days day = floor<days>(seconds);
  year_month_day date{day};
  hh_mm_ss<std::chrono::seconds> clock{seconds - day};
  weekday weekDay{day};
  // Sunday comes first because c_encoding counts from Sunday as 0. The names are fixed English
  // texts since the header format does not follow the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[48];
  // Months count from 1, the table from 0: adding 11 modulo 12 turns January (1) into 0 and
  // December (12) into 11.
  std::snprintf(buffer, sizeof(buffer), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekDay.c_encoding() % 7], static_cast<unsigned>(date.day()),
                kMonths[(static_cast<unsigned>(date.month()) + 11) % 12], static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buffer;
}

// Decodes in one pass, so a "%" that results from decoding is not decoded again: "%2541" gives
// "%41". A "+" stays a plus sign.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '%') {
      // The run up to the next "%" is taken as it stands.
      const std::size_t next = std::min(text.find('%', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    // A "%" among the last two characters cuts the text there.
    if (i + 2 >= text.size()) break;
    char a = text[i + 1];
    if (a == '\r' || a == '\n') {
      // A soft line break: "%" with its break and a following break of the
      // other kind go.
      i += 2;
      char other = a == '\r' ? '\n' : '\r';
      if (i < text.size() && text[i] == other) ++i;
      continue;
    }
    int high = HexValue(a);
    int low = HexValue(text[i + 2]);
    // Without two hex digits the "%" stands for itself, and reading goes on with the very next
    // character: "%%41" gives "%A".
    if (high < 0 || low < 0) {
      out += c;
      ++i;
      continue;
    }
    // "%41" gives 4 * 16 + 1 = 65, an "A". The result can be any byte, zero included, so the text
    // is not bound to be printable.
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return out;
}

std::string PercentEncodeCookie(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Taken as unsigned because char may be signed: bytes from 0x80 on would otherwise be negative
    // and index outside kHex.
    auto b = static_cast<unsigned char>(ch);
    bool encode = b <= 0x20 || b >= 0x7F;
    if (!encode) {
      switch (ch) {
        case '"':
        // The percent sign has to be encoded itself, or PercentDecode would take a literal "%41"
        // in a value for an encoded letter.
        case '%':
        case '<':
        case '>':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
          encode = true;
          break;
        default:
          break;
      }
    }
    if (encode) {
      out += '%';
      // High half first: the byte 0xE9 becomes "%E9".
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// TContentDisposition

std::string TContentDisposition::GetHeaderLine() const {
  // An empty result means that no such line belongs in the header. Otherwise the result ends in
  // its own line break, so the caller must not add another.
  if (DispositionType == cdtNone) return {};
  std::string line = "Content-Disposition:";
  line += DispositionType == cdtInline ? "inline" : "attachment";
  // The parameters are joined as given: attachment with "filename=a.txt" yields
  // "Content-Disposition:attachment;filename=a.txt". Line breaks in them are checked by
  // AppendHeaderLines, not here.
  for (const auto& param : Params) {
    line += ';';
    line += param;
  }
  line += "\r\n";
  return line;
}

void TContentDisposition::Clear() {
  DispositionType = cdtNone;
  Params.clear();
}

// ---------------------------------------------------------------------------
// TRequestHeader

void TRequestHeader::ParseRequestLine(std::string_view line) {
  std::string_view rest = platform::Trim(line);
  // The three calls depend on their order, as each takes the next word off the rest. Method and
  // protocol are folded to upper case for later comparisons while the URI keeps its case. Missing
  // words come out empty, and words after the third are dropped.
  Method = platform::UpperAscii(Fetch(rest, ' '));
  URI = std::string(Fetch(rest, ' '));
  Protocol = platform::UpperAscii(Fetch(rest, ' '));
}

void TRequestHeader::ParseHeaderLine(std::string_view line) {
  std::size_t blank = line.find(' ');
  std::string_view value = blank == std::string_view::npos ? line : line.substr(blank + 1);
  if (StartsWithName(line, "HOST:")) {
    Host = value;
    // A repeated line overwrites Host, so this count is what lets a caller notice that there was
    // more than one.
    ++HostLines;
  } else if (StartsWithName(line, "CONTENT-LENGTH:")) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value has to be a number from 0 up that fits 64 bits. "12a", "-5" and an overflow
    // give -1, which stays distinct from the 0 of a request without this line.
    ContentLength = ec == std::errc() && end == value.data() + value.size() && n >= 0 ? n : -1;
  } else if (StartsWithName(line, "CONTENT-TYPE:")) {
    std::size_t semicolon = value.find(';');
    if (semicolon == std::string_view::npos) {
      ContentType = value;
    } else {
      ContentType = LowerAscii(value.substr(0, semicolon));
      std::string_view params = platform::Trim(value.substr(semicolon + 1));
      std::size_t eq = params.find('=');
      std::string_view after = eq == std::string_view::npos ? std::string_view() : params.substr(eq + 1);
      // The first parameter decides, and what follows its "=" is taken up to the end of the line.
      if (StartsWithName(params, "CHARSET")) {
        CharSet = LowerAscii(after);
      } else if (StartsWithName(params, "BOUNDARY")) {
        // The boundary keeps its letter case, unlike the charset, because it has to match the
        // separator lines in the body exactly.
        Boundary = after;
      }
    }
  } else if (StartsWithName(line, "USER-AGENT:")) {
    UserAgent = value;
  } else if (StartsWithName(line, "REFERER:")) {
    Referer = value;
  } else if (StartsWithName(line, "ACCEPT:")) {
    Accept = value;
  } else if (StartsWithName(line, "ACCEPT-LANGUAGE:")) {
    AcceptLanguage = value;
  } else if (StartsWithName(line, "ACCEPT-ENCODING:")) {
    // Folded to lower case so that coding names can be searched for without regard to case.
    AcceptEncoding = LowerAscii(value);
  } else if (StartsWithName(line, "ACCEPT-CHARSET:")) {
    AcceptCharset = value;
  } else if (StartsWithName(line, "KEEP-ALIVE:")) {
    KeepAlive = value;
  } else if (StartsWithName(line, "CONNECTION:")) {
    Connection = value;
  } else if (StartsWithName(line, "TRANSFER-ENCODING:")) {
    TransferEncoding = value;
  } else if (StartsWithName(line, "COOKIE:")) {
    // Decoding makes a new string, which has to live as long as the views cut from it in the loop.
    std::string decoded = PercentDecode(value);
    std::string_view rest = decoded;
    while (!rest.empty()) {
      std::string_view piece = Fetch(rest, ';');
      // Names that start with "$", such as "$Version", are attributes of the older cookie format
      // and not cookies. Empty pieces come from doubled or trailing semicolons. A further Cookie
      // line adds to the list.
      if (!piece.empty() && piece.front() != '$') Cookies.emplace_back(piece);
    }
  }
}

// ParseHeaderLine sets just the fields whose lines arrive, so a field added to the class must be
// emptied here too, or the next request would inherit its value.
void TRequestHeader::Clear() {
  // Field by field, so that the texts keep their memory for the next
  // request of the connection.
  for (std::string* text :
       {&AcceptCharset, &Accept, &AcceptEncoding, &AcceptLanguage, &Connection, &ContentType, &Boundary,
        &CharSet, &Host, &KeepAlive, &Method, &Protocol, &Referer, &URI, &UserAgent, &TransferEncoding}) {
    text->clear();
  }
  ContentLength = 0;
  HostLines = 0;
  Cookies.clear();
}

std::string TRequestHeader::CookieValue(std::string_view name) const {
  for (const auto& cookie : Cookies) {
    if (TRequestParams::NameOf(cookie) == name) {
      // The first cookie of that name wins, and names are compared with their letter case. The
      // length test covers a cookie without "=", where skipping the separator would run past the
      // end.
      return cookie.size() > name.size() ? cookie.substr(name.size() + 1) : std::string();
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// TResponseHeader

TResponseHeader::TResponseHeader() { Reset(); }

void TResponseHeader::SetKeepAlive(bool keepAlive) { Connection = keepAlive ? "Keep-Alive" : "close"; }

// Compared without letter case because Connection is a plain field that can also be set directly,
// not just through SetKeepAlive.
bool TResponseHeader::IsKeepAlive() const { return platform::UpperAscii(Connection) == "KEEP-ALIVE"; }

// Builds the finished text of one cookie, such as "sid=a%20b; Path=/; Version=1;";
// AppendHeaderLines puts the header name in front. Optional attributes appear when they are set:
// the epoch stands for no expiry date, and a MaxAge of 0 or less is left out.
void TResponseHeader::AddCookie(const TCookie& cookie) {
  std::string text = cookie.Name + "=" + PercentEncodeCookie(cookie.Value) + "; ";
  if (!cookie.Domain.empty()) text += "Domain=" + cookie.Domain + "; ";
  if (!cookie.Path.empty()) text += "Path=" + cookie.Path + "; ";
  if (cookie.Expires != THttpTime{}) text += "Expires=" + HttpDateText(cookie.Expires) + "; ";
  if (cookie.MaxAge > 0) text += "Max-Age=" + std::to_string(cookie.MaxAge) + "; ";
  if (cookie.Secure) text += "Secure; ";
  if (cookie.HttpOnly) text += "HttpOnly; ";
  if (!cookie.SameSite.empty()) text += "SameSite=" + cookie.SameSite + "; ";
  text += "Version=1;";
  SetCookies.push_back(std::move(text));
}

std::string TResponseHeader::GetHeaderText() const {
  std::string out;
  AppendHeaderText(out);
  return out;
}

void TResponseHeader::AppendHeaderText(std::string& out) const {
  // A refused value can throw after several lines have been appended. Cutting back to this length
  // gives the caller the text as it was, with no partial header in it.
  const std::size_t start = out.size();
  try {
    AppendHeaderLines(out);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void TResponseHeader::AppendHeaderLines(std::string& out) const {
  // The status line is not built by AppendLine, so its one free text needs a check of its own.
  CheckValue("Protocol", Protocol);
  out += Protocol;
  out += ' ';
  AppendNumber(out, HttpStatusCode(Status));
  out += ' ';
  out += HttpStatusReason(Status);
  out += "\r\n";
  AppendLine(out, "Server: ", Server);
  // No empty line for an answer whose page named no type.
  if (!ContentType.empty()) AppendLine(out, "Content-type: ", ContentType);
  if (!ContentTypeOptions.empty()) AppendLine(out, "X-Content-Type-Options: ", ContentTypeOptions);
  // A negative length is the signal for chunked transfer, and the body must then be sent in
  // chunks. Neither branch ends its line; the break in front of "Date" does that for both.
  if (ContentLength < 0) {
    // A body whose length is not known when the header leaves.
    out += "Transfer-Encoding: chunked";
  } else {
    out += "Content-length: ";
    AppendNumber(out, ContentLength);
  }
  out += "\r\nDate: ";
  AppendHttpDate(out, Date);
  out += "\r\n";
  // The epoch stands for "not set", as it does for cookies.
  if (Expires != THttpTime{}) AppendLine(out, "Expires: ", HttpDateText(Expires));
  AppendLine(out, "Connection: ", Connection);
  // The Keep-Alive parameters make sense only on a connection that stays open, so they are left
  // out after "close" even when they are filled.
  if (IsKeepAlive() && !KeepAlive.empty()) AppendLine(out, "Keep-Alive: ", KeepAlive);
  if (!Location.empty()) AppendLine(out, "Location: ", Location);
  for (const auto& cookie : SetCookies) AppendLine(out, "Set-Cookie: ", cookie);
  if (!ContentEncoding.empty()) AppendLine(out, "Content-Encoding: ", ContentEncoding);
  if (!CacheControl.empty()) AppendLine(out, "Cache-Control: ", CacheControl);
  if (!Vary.empty()) AppendLine(out, "Vary: ", Vary);
  if (!Warning.empty()) AppendLine(out, "Warning: ", Warning);
  if (!ReferrerPolicy.empty()) AppendLine(out, "Referrer-Policy: ", ReferrerPolicy);
  if (ContentDisposition.DispositionType != cdtNone) {
    // GetHeaderLine joins the parameters unchecked, so they are tested before it is called.
    for (const auto& param : ContentDisposition.Params) CheckValue("Content-Disposition", param);
    out += ContentDisposition.GetHeaderLine();
  }
  // The empty line that ends the header; the body follows directly, so no header line may be
  // appended after it.
  out += "\r\n";
}

void TResponseHeader::Reset() {
  // Assigned in place: the texts keep their memory between requests.
  Protocol = "HTTP/1.1";
  // An answer for which nothing sets another status goes out as "Not Implemented" rather than as a
  // success.
  Status = htNotImplemented;
  ContentType = "text/html; charset=utf-8";
  Server.assign(kServerText);
  Connection = "close";
  ContentLength = 0;
  // The time of the reset, not of the sending: AppendHeaderLines writes this field as it stands.
  Date = std::chrono::system_clock::now();
  Expires = THttpTime{};
  KeepAlive.clear();
  Location.clear();
  CacheControl.clear();
  ContentEncoding.clear();
  Vary.clear();
  Warning.clear();
  ContentTypeOptions.clear();
  ReferrerPolicy = "same-origin";
  SetCookies.clear();
  ContentDisposition.Clear();
}

// ---------------------------------------------------------------------------
// TDataFormParamItem

TDataFormParamItem::TDataFormParamItem() = default;
TDataFormParamItem::~TDataFormParamItem() = default;

// ---------------------------------------------------------------------------
// TRequestParams

std::string_view TRequestParams::NameOf(std::string_view text) {
  // Without "=" the whole text is the name, which is how a form item and a parameter without a
  // value are stored.
  std::size_t eq = text.find('=');
  return eq == std::string_view::npos ? text : text.substr(0, eq);
}

bool TRequestParams::Add(std::string text) {
  if (entries_.size() >= kMaxParams) {
    // The flag stays set until Clear, so a caller can add a whole request first and ask afterwards
    // whether something was refused.
    overflowed_ = true;
    return false;
  }
  entries_.push_back(TEntry{std::move(text), nullptr});
  return true;
}

// Takes ownership in either case: an item refused at the limit is destroyed on return, and the
// caller no longer has it.
bool TRequestParams::AddItem(std::unique_ptr<TDataFormParamItem> item) {
  if (entries_.size() >= kMaxParams) {
    overflowed_ = true;
    return false;
  }
  // Copied before the item is moved into the entry. The entry's text is the bare name, so a form
  // item is found by name like a parameter, while Value returns an empty text for it.
  std::string name = item->Name;
  entries_.push_back(TEntry{std::move(name), std::move(item)});
  return true;
}

int TRequestParams::IndexOfName(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Names are compared with their letter case, and the first of several equal names is found.
    if (NameOf(entries_[i].Text) == name) return static_cast<int>(i);
  }
  return -1;
}

std::string TRequestParams::Value(std::string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const std::string& text = entries_[static_cast<std::size_t>(i)].Text;
  // For "a=5" the value starts at 2, one past the name and its "=". An unknown name and a name
  // without a value both give an empty text; IndexOfName tells them apart.
  return text.size() > name.size() ? text.substr(name.size() + 1) : std::string();
}

TDataFormParamItem* TRequestParams::Item(std::string_view name) const {
  for (const auto& entry : entries_) {
    // Plain parameters are passed over, so an item is found even behind a text entry of the same
    // name. The list keeps ownership, and the pointer is valid until the entry is cleared.
    if (entry.Item && NameOf(entry.Text) == name) return entry.Item.get();
  }
  return nullptr;
}

void TRequestParams::SetValue(std::size_t index, std::string_view value) {
  // An index outside the list raises std::out_of_range; no entry is created.
  std::string& text = entries_.at(index).Text;
  // The new text is built completely before it replaces the old one, so `value` may be a view into
  // that same entry. The name and a form item attached to the entry stay.
  text = std::string(NameOf(text)) + "=" + std::string(value);
}

void TRequestParams::Clear() {
  entries_.clear();
  overflowed_ = false;
}
