/*
 * Delivers one mail through libcurl and reduces the SMTP conversation to a result with a single
 * deciding error text. SendSmtpMail checks the addresses, sets up one easy handle and runs it;
 * during the transfer libcurl calls back into the code above it. The trace callback records server
 * replies and which commands went out, and the body reader consults that same record before it
 * hands over the first byte. After the transfer, the flags left by both callbacks and libcurl's
 * return code select the error. The address and header helpers stand apart from the conversation.
 */
#include "host/SmtpClient.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/Stream.h"
#include "platform/Text.h"

namespace {

using platform::Trim;

// The size test comes first because a string_view need not end in NUL, so strncasecmp must not be
// asked to look past a short text.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string CutText(std::string text) {
  if (text.size() > kMaxSmtpReply) text.resize(kMaxSmtpReply);
  return text;
}

// What the SMTP conversation showed, collected from libcurl's protocol trace.
struct TSmtpTrace {
  std::string reply;      // lines of the reply being read, CR LF between them
  bool replyDone = true;  // the last line read ended a reply
  std::string lastReply;  // the last complete reply
  // Snapshot of lastReply taken when the first MAIL FROM goes out. If no AUTH was sent, this is
  // the EHLO reply, the one that shows what the server offered.
  std::string replyBeforeMail;
  bool authSent = false;
  bool mailFromSent = false;
  bool quitSent = false;  // the farewell's reply would hide the one that matters

  void AddReplyLine(std::string_view line) {
    // A finished reply stays in place until the next line arrives, so clearing happens here and
    // not at its end. "250-mx" followed by "250 SIZE 1000" gives lastReply "250-mx", CR LF, "250
    // SIZE 1000".
    if (replyDone) reply.clear();
    if (!reply.empty()) reply += "\r\n";
    reply += line;
    // Cut after each line, so a server that keeps sending continuation lines cannot grow the
    // buffer without bound. The end test below looks at the line itself and still works once the
    // reply is full.
    if (reply.size() > kMaxSmtpReply) reply.resize(kMaxSmtpReply);
    // "250-..." continues a reply, "250 ..." (or a bare code) ends it.
    replyDone = line.size() < 4 || line[3] != '-';
    if (replyDone) lastReply = reply;
  }
};

// Runs inside curl_easy_perform with the TSmtpTrace set as CURLOPT_DEBUGDATA. The data is not
// NUL-terminated, hence the string_view with its explicit size.
int TraceCallback(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* trace = static_cast<TSmtpTrace*>(userp);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN && !trace->quitSent) {
    while (!text.empty()) {
      // Without a line feed, `end` is npos: substr then takes the whole rest, and the next
      // statement empties `text`, which ends the loop.
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      trace->AddReplyLine(line);
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    // Only the command word is looked at: the AUTH line carries credentials.
    if (StartsWithNoCase(text, "AUTH ")) trace->authSent = true;
    if (StartsWithNoCase(text, "QUIT")) trace->quitSent = true;
    if (StartsWithNoCase(text, "MAIL FROM") && !trace->mailFromSent) {
      trace->mailFromSent = true;
      trace->replyBeforeMail = trace->lastReply;
    }
  }
  // libcurl requires a debug callback to return 0.
  return 0;
}

// The message, handed to libcurl once it has sent DATA. With credentials
// set, a server that never offered authentication gets no content: libcurl
// would silently go on without logging in.
struct TBodySource {
  const std::string* text = nullptr;  // the text form
  TStream* stream = nullptr;          // the raw form
  std::int64_t size = 0;
  // Offset of the next byte to hand out, between 0 and `size`; ReadBody advances it and SeekBody
  // sets it.
  std::int64_t pos = 0;
  const TSmtpTrace* trace = nullptr;
  bool requireAuth = false;
  // Both this and readFailed end in the same CURL_READFUNC_ABORT, so these flags are how
  // SendSmtpMail tells the two causes apart.
  bool abortedForAuth = false;
  bool readFailed = false;
};

// Serves both message forms, so the login check covers both. It relies on TraceCallback having
// seen the AUTH line earlier in the same transfer.
size_t ReadBody(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<TBodySource*>(arg);
  if (source->requireAuth && !source->trace->authSent) {
    source->abortedForAuth = true;
    return CURL_READFUNC_ABORT;
  }
  const std::int64_t left = source->size - source->pos;
  const size_t n = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(size * count), left));
  // Returning 0 tells libcurl that the message is complete.
  if (n == 0) return 0;
  if (source->stream != nullptr) {
    // No exception may pass through libcurl's C frames, so failures become a flag and an abort.
    // The position is set on every call, which lets SeekBody change only `pos`. As `n` never
    // exceeds what is left, a short read means the stream holds less than the size taken at the
    // start.
    try {
      source->stream->SetPosition(source->pos);
      if (source->stream->Read(buffer, n) != n) throw std::runtime_error("short read");
    } catch (...) {
      source->readFailed = true;
      return CURL_READFUNC_ABORT;
    }
  } else {
    std::memcpy(buffer, source->text->data() + source->pos, n);
  }
  source->pos += static_cast<std::int64_t>(n);
  return n;
}

// Lets libcurl rewind when it has to send the data again. An offset equal to `size` is accepted
// and makes the next read report the end.
int SeekBody(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<TBodySource*>(arg);
  if (origin != SEEK_SET || offset < 0 || offset > source->size) return CURL_SEEKFUNC_CANTSEEK;
  source->pos = offset;
  return CURL_SEEKFUNC_OK;
}

struct TProgressSink {
  const std::function<void(std::int64_t)>* callback = nullptr;
  // Starts at -1, a count that cannot occur, so that even a first report of 0 bytes reaches the
  // callback.
  std::int64_t last = -1;
};

// libcurl calls this repeatedly, also when nothing moved; only a changed count is passed on. A
// nonzero return would abort the transfer.
int ProgressCallback(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* sink = static_cast<TProgressSink*>(arg);
  if (uploaded != sink->last) {
    sink->last = uploaded;
    try {
      (*sink->callback)(uploaded);
    } catch (...) {
      // A progress display never ends a delivery.
    }
  }
  return 0;
}

// SMTP replies starting with 4 are temporary refusals and those with 5 permanent ones; an empty
// reply is no refusal.
bool IsRefusal(const std::string& reply) { return !reply.empty() && (reply[0] == '4' || reply[0] == '5'); }

std::string EhloName() {
  char name[256] = {};
  // The zeroed buffer and the size less one keep the name terminated even when gethostname
  // truncates it.
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

using TSlist = std::unique_ptr<curl_slist, void (*)(curl_slist*)>;

TSlist MakeList(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const std::string& item : items) {
    // curl_slist_append copies the string and returns null on failure; storing that null would
    // lose, and leak, the list built so far.
    if (curl_slist* next = curl_slist_append(list, item.c_str())) list = next;
  }
  return TSlist(list, curl_slist_free_all);
}

// An address that libcurl may put into MAIL FROM or RCPT TO as it is: no
// control character, blank or angle bracket, which could end the command
// or start another.
bool IsSafeAddress(const std::string& address) {
  return !address.empty() && std::none_of(address.begin(), address.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters;
    // the cast lets UTF-8 addresses through.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '<' || c == '>';
  });
}

}  // namespace

std::string ExtractMailAddress(std::string_view text) {
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) text = text.substr(lt + 1);
  // Searched after the text was cut at "<", so a ">" further left has no effect: "x> Ann <a@b>"
  // gives "a@b".
  size_t gt = text.find('>');
  if (gt != std::string_view::npos) text = text.substr(0, gt);
  return std::string(Trim(text));
}

// The items are views into the caller's text and are valid only as long as it is.
std::vector<std::string_view> SplitMailList(std::string_view list) {
  std::vector<std::string_view> items;
  size_t pos = 0;
  // `<=` yields the empty item after a final comma: "a," gives "a" and "". An empty list gives one
  // empty item. After the last item `pos` is size + 1, which ends the loop.
  while (pos <= list.size()) {
    bool quoted = false;
    size_t end = pos;
    for (; end < list.size(); ++end) {
      if (list[end] == '"') {
        quoted = !quoted;
      } else if (list[end] == ',' && !quoted) {
        break;
      }
    }
    items.push_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return items;
}

// Items without an address are passed over: " , <>, a@b" gives "a@b".
std::string FirstMailRecipient(std::string_view list) {
  for (std::string_view item : SplitMailList(list)) {
    std::string address = ExtractMailAddress(Trim(item));
    if (!address.empty()) return address;
  }
  return {};
}

std::string MailHeaderValue(std::string_view text) {
  std::string value;
  value.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') value += c;
  return value;
}

TSmtpResult SendSmtpMail(const TSmtpDelivery& d) {
  // Deliveries may start on several threads; call_once makes the others wait until the global
  // set-up is done.
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  TSmtpResult result;
  std::vector<std::string> addresses = d.recipients;
  // The sender goes through the same check, so an empty `from` is rejected too.
  addresses.push_back(d.from);
  for (const std::string& address : addresses) {
    if (!IsSafeAddress(address)) {
      result.error = CutText("Invalid mail address \"" + MailHeaderValue(address) + "\".");
      return result;
    }
  }
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "Cannot create the SMTP client.";
    return result;
  }
  CURL* h = curl.get();

  // Implicit TLS gets its own scheme; STARTTLS must succeed or nothing is
  // sent, so neither credentials nor message text travel in the clear.
  const bool implicitTls = d.connectionSecurity == "SSL/TLS";
  const bool startTls = d.connectionSecurity == "StartTLS";
  const std::string host = d.server.find(':') != std::string::npos ? "[" + d.server + "]" : d.server;
  std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + host;
  if (!d.port.empty()) url += ":" + d.port;
  std::unique_ptr<char, void (*)(void*)> ehlo(curl_easy_escape(h, EhloName().c_str(), 0), curl_free);
  if (ehlo) url += std::string("/") + ehlo.get();

  const std::string mailFrom = "<" + d.from + ">";
  std::vector<std::string> rcpt;
  rcpt.reserve(d.recipients.size());
  for (const std::string& r : d.recipients) rcpt.push_back("<" + r + ">");
  TSlist recipients = MakeList(rcpt);

  TSmtpTrace trace;
  TBodySource source;
  source.trace = &trace;
  source.requireAuth = !d.username.empty() || !d.password.empty();

  // Declared outside the branch because libcurl keeps pointers to the header list and the mime
  // tree without copying them; both must last until the transfer is over.
  TSlist headers(nullptr, curl_slist_free_all);
  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);
  if (d.message != nullptr) {
    source.stream = d.message;
    source.size = d.message->GetSize();
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &source);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(source.size));
  } else {
    source.text = &d.textBody;
    source.size = static_cast<std::int64_t>(d.textBody.size());
    headers = MakeList(d.headers);
    mime.reset(curl_mime_init(h));
    curl_mimepart* part = curl_mime_addpart(mime.get());
    curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), ReadBody, SeekBody, nullptr, &source);
    curl_mime_type(part, "text/plain; charset=utf-8");
    // Log lines can be far longer than SMTP allows on one line.
    curl_mime_encoder(part, "quoted-printable");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  }

  TProgressSink progress;
  if (d.onProgress) {
    // Without a callback, progress reporting stays off, libcurl's default, so ProgressCallback
    // never meets the null pointer.
    progress.callback = &d.onProgress;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(d.connectTimeout.count()));
  if (d.totalTimeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(d.totalTimeout.count()));
  if (d.stallLimit.count() > 0) {
    // The low-speed pair covers a transfer that stalls, the response timeout a server that does
    // not answer a command.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(d.stallLimit.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(d.stallLimit.count()));
  }
  if (startTls || implicitTls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!d.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, d.caFile.c_str());
  if (source.requireAuth) {
    curl_easy_setopt(h, CURLOPT_USERNAME, d.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, d.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // libcurl calls the debug function only in verbose mode. Without it authSent would stay false,
  // and ReadBody would abort every mail sent with credentials.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, TraceCallback);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &trace);

  const CURLcode rc = curl_easy_perform(h);
  result.lastReply = trace.lastReply;
  if (rc == CURLE_OK) {
    result.sent = true;
    return result;
  }

  const std::string reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  // Tested first: the abort comes after DATA, when lastReply is already the server's go-ahead and
  // explains nothing.
  if (source.abortedForAuth) {
    result.authFailed = true;
    result.error = trace.replyBeforeMail;
  } else if (rc == CURLE_LOGIN_DENIED) {
    result.authFailed = true;
    result.error = trace.lastReply;
  } else if (source.readFailed) {
    result.error = "The message could not be read.";
  } else if (!trace.mailFromSent) {
    // The login did not get through: the server's refusal says why; where
    // there is none (no connection, TLS failed), the client's reason does.
    if (IsRefusal(trace.lastReply)) {
      result.error = trace.lastReply;
    } else {
      result.error = "Failed to connect to server '" + d.server + ":" + d.port + "'. " + reason;
    }
  } else {
    // A "550" to a recipient is reported as it stands; if the connection drops after a "250" or
    // "354", libcurl's reason is used instead.
    result.error = IsRefusal(trace.lastReply) ? trace.lastReply : reason;
  }
  result.error = CutText(std::move(result.error));
  return result;
}
