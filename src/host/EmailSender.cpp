#include "host/EmailSender.h"

#include <curl/curl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/Exception.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr std::string_view kLogTag = "LogEmailSender";

using platform::Trim;

std::string CutText(std::string text) {
  if (text.size() > TEmailSenderThread::kMaxErrorText) text.resize(TEmailSenderThread::kMaxErrorText);
  return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// What the SMTP conversation showed, collected from libcurl's protocol trace.
struct TSmtpTrace {
  std::string reply;      // lines of the reply being read, CR LF between them
  bool replyDone = true;  // the last line read ended a reply
  std::string lastReply;  // the last complete reply
  std::string replyBeforeMail;
  bool authSent = false;
  bool mailFromSent = false;
  bool quitSent = false;  // the farewell's reply would hide the one that matters

  void AddReplyLine(std::string_view line) {
    if (replyDone) reply.clear();
    if (!reply.empty()) reply += "\r\n";
    reply += line;
    if (reply.size() > TEmailSenderThread::kMaxErrorText) reply.resize(TEmailSenderThread::kMaxErrorText);
    // "250-..." continues a reply, "250 ..." (or a bare code) ends it.
    replyDone = line.size() < 4 || line[3] != '-';
    if (replyDone) lastReply = reply;
  }
};

int TraceCallback(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* trace = static_cast<TSmtpTrace*>(userp);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_IN && !trace->quitSent) {
    while (!text.empty()) {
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
  return 0;
}

// The message text, handed to libcurl once it has sent DATA. With
// credentials set, a server that never offered authentication gets no
// content: libcurl would silently go on without logging in.
struct TBodySource {
  const std::string* body = nullptr;
  size_t pos = 0;
  const TSmtpTrace* trace = nullptr;
  bool requireAuth = false;
  bool abortedForAuth = false;
};

size_t ReadBody(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<TBodySource*>(arg);
  if (source->requireAuth && !source->trace->authSent) {
    source->abortedForAuth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(size * count, source->body->size() - source->pos);
  std::memcpy(buffer, source->body->data() + source->pos, n);
  source->pos += n;
  return n;
}

int SeekBody(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<TBodySource*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > source->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  source->pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool IsRefusal(const std::string& reply) { return !reply.empty() && (reply[0] == '4' || reply[0] == '5'); }

std::string EhloName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

struct TTransfer {
  TMailSettings settings;
  std::string from;
  std::string to;
  std::string body;
  std::string caFile;
  std::chrono::milliseconds connectTimeout;
  std::chrono::milliseconds totalTimeout;
};

// One SMTP conversation; true when the mail went out, else `error` says why.
bool Transfer(const TTransfer& t, std::string& error) {
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    error = "Cannot create the SMTP client.";
    return false;
  }
  CURL* h = curl.get();
  const TMailSettings& s = t.settings;

  // Implicit TLS gets its own scheme; STARTTLS must succeed or nothing is
  // sent, so neither credentials nor log lines travel in the clear.
  bool implicitTls = s.connectionSecurity == "SSL/TLS";
  bool startTls = s.connectionSecurity == "StartTLS";
  std::string host = s.server.find(':') != std::string::npos ? "[" + s.server + "]" : s.server;
  std::string url = std::string(implicitTls ? "smtps://" : "smtp://") + host;
  if (!s.port.empty()) url += ":" + s.port;
  std::unique_ptr<char, void (*)(void*)> ehlo(curl_easy_escape(h, EhloName().c_str(), 0), curl_free);
  if (ehlo) url += std::string("/") + ehlo.get();

  std::string mailFrom = "<" + t.from + ">";
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> recipients(nullptr, curl_slist_free_all);
  recipients.reset(curl_slist_append(nullptr, ("<" + t.to + ">").c_str()));
  curl_slist* headerList = nullptr;
  for (const std::string& header : {"From: " + t.from, "To: " + t.to, "Subject: " + s.subject}) {
    if (curl_slist* next = curl_slist_append(headerList, header.c_str())) headerList = next;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(headerList, curl_slist_free_all);

  TSmtpTrace trace;
  TBodySource source;
  source.body = &t.body;
  source.trace = &trace;
  source.requireAuth = !s.username.empty() || !s.password.empty();

  std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(curl_mime_init(h), curl_mime_free);
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_data_cb(part, static_cast<curl_off_t>(t.body.size()), ReadBody, SeekBody, nullptr, &source);
  curl_mime_type(part, "text/plain; charset=utf-8");
  // Log lines can be far longer than SMTP allows on one line.
  curl_mime_encoder(part, "quoted-printable");

  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.totalTimeout.count()));
  if (startTls || implicitTls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!t.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.caFile.c_str());
  if (source.requireAuth) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, TraceCallback);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &trace);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return true;

  std::string reason = errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(rc);
  if (source.abortedForAuth) {
    error = "Authorisation failed. " + trace.replyBeforeMail;
  } else if (rc == CURLE_LOGIN_DENIED) {
    error = "Authorisation failed. " + trace.lastReply;
  } else if (!trace.mailFromSent) {
    // The login did not get through: the server's refusal says why; where
    // there is none (no connection, TLS failed), the client's reason does.
    if (IsRefusal(trace.lastReply)) {
      error = trace.lastReply;
    } else {
      error = "Failed to connect to server '" + s.server + ":" + s.port + "'. " + reason;
    }
  } else {
    error = IsRefusal(trace.lastReply) ? trace.lastReply : reason;
  }
  return false;
}

}  // namespace

std::string ExtractMailAddress(std::string_view text) {
  size_t lt = text.find('<');
  if (lt != std::string_view::npos) text = text.substr(lt + 1);
  size_t gt = text.find('>');
  if (gt != std::string_view::npos) text = text.substr(0, gt);
  return std::string(Trim(text));
}

std::string FirstMailRecipient(std::string_view list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    // An item ends at a comma outside double quotes; an unbalanced quote
    // makes the rest of the list one item.
    bool quoted = false;
    size_t end = pos;
    for (; end < list.size(); ++end) {
      if (list[end] == '"') {
        quoted = !quoted;
      } else if (list[end] == ',' && !quoted) {
        break;
      }
    }
    std::string address = ExtractMailAddress(Trim(list.substr(pos, end - pos)));
    if (!address.empty()) return address;
    pos = end + 1;
  }
  return {};
}

struct TEmailSenderThread::Impl {
  TBufferedEventLog* reportLog = nullptr;
  size_t stackSize = kDefaultStackSize;

  // Guards every member below. Never held together with the log's lock nor
  // during an SMTP conversation.
  mutable std::mutex mutex;
  // Signalled on stop requests, pause releases and pause entries.
  std::condition_variable changed;
  std::deque<std::string> queue;
  uint64_t dropped = 0;  // lines pushed out of a full queue since the last mail
  TMailSettings settings;
  std::string lastError;
  TLogClock clock;
  bool manualPauses = false;
  uint64_t pausesEntered = 0;
  uint64_t pausesReleased = 0;
  std::chrono::milliseconds connectTimeout = 30s;
  std::chrono::milliseconds totalTimeout = 120s;
  std::string caFile;
  bool stop = false;
  bool started = false;
  pthread_t thread{};

  Clock::time_point Now() const {
    TLogClock c;
    {
      std::scoped_lock lock(mutex);
      c = clock;
    }
    return c ? c() : Clock::now();
  }

  void Report(const std::string& message) const {
    try {
      if (reportLog) {
        reportLog->Warning(message);
      } else {
        GlobalLog().Warning(message);
      }
    } catch (...) {
      // Nowhere left to report to.
    }
  }
};

TEmailSenderThread::TEmailSenderThread(TBufferedEventLog* reportLog, size_t stackSize)
    : impl_(std::make_unique<Impl>()) {
  impl_->reportLog = reportLog;
  impl_->stackSize = stackSize;
}

TEmailSenderThread::~TEmailSenderThread() {
  Terminate();
  bool started;
  {
    std::scoped_lock lock(impl_->mutex);
    started = impl_->started;
  }
  if (started) pthread_join(impl_->thread, nullptr);
}

void TEmailSenderThread::SetSettings(const TMailSettings& settings) {
  std::scoped_lock lock(impl_->mutex);
  if (!(impl_->settings == settings)) impl_->settings = settings;
}

TMailSettings TEmailSenderThread::Settings() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->settings;
}

void TEmailSenderThread::Start() {
  std::scoped_lock lock(impl_->mutex);
  if (impl_->started || impl_->stop) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, impl_->stackSize);
  int rc = pthread_create(
      &impl_->thread, &attr,
      [](void* self) -> void* {
        try {
          static_cast<TEmailSenderThread*>(self)->Execute();
        } catch (...) {
          // Execute reports its own failures; nothing may leave a thread.
        }
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw EOSError(std::string("Cannot start the mail sender thread: ") + std::strerror(rc));
  impl_->started = true;
}

bool TEmailSenderThread::Started() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->started;
}

void TEmailSenderThread::Terminate() {
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->changed.notify_all();
}

bool TEmailSenderThread::Terminated() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->stop;
}

void TEmailSenderThread::Queue(std::string line) {
  std::scoped_lock lock(impl_->mutex);
  if (impl_->queue.size() >= kMaxQueuedLines) {
    impl_->queue.pop_front();
    ++impl_->dropped;
  }
  impl_->queue.push_back(std::move(line));
}

size_t TEmailSenderThread::QueuedCount() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->queue.size();
}

std::string TEmailSenderThread::LastError() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->lastError;
}

bool TEmailSenderThread::SendMail() {
  TTransfer transfer;
  std::deque<std::string> lines;
  uint64_t dropped;
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->lastError.clear();
    transfer.settings = impl_->settings;
    transfer.caFile = impl_->caFile;
    transfer.connectTimeout = impl_->connectTimeout;
    transfer.totalTimeout = impl_->totalTimeout;
    // The lines leave the queue whether or not the mail goes out.
    lines.swap(impl_->queue);
    dropped = impl_->dropped;
    impl_->dropped = 0;
  }
  transfer.from = ExtractMailAddress(transfer.settings.mailFrom);
  transfer.to = FirstMailRecipient(transfer.settings.mailTo);

  // Each line ends in CR LF and the lines are joined by CR LF, so an empty
  // line follows every line.
  if (dropped > 0) {
    transfer.body =
        std::to_string(dropped) + " earlier lines were dropped because the mail queue was full.\r\n";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 || dropped > 0) transfer.body += "\r\n";
    transfer.body += lines[i];
  }

  std::string error;
  if (Transfer(transfer, error)) return true;
  error = CutText(std::move(error));
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->lastError = error;
  }
  // GCC 12 at -O3 warns of an overlap in this inlined concatenation that
  // cannot happen (a -Wrestrict false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  impl_->Report("[" + std::string(kLogTag) + "] Failed to send e-mail. Message: " + error);
#pragma GCC diagnostic pop
  return false;
}

void TEmailSenderThread::Pause(int milliseconds) {
  std::unique_lock lock(impl_->mutex);
  uint64_t number = ++impl_->pausesEntered;
  impl_->changed.notify_all();
  if (impl_->manualPauses) {
    impl_->changed.wait(
        lock, [&] { return impl_->stop || !impl_->manualPauses || impl_->pausesReleased >= number; });
    return;
  }
  // Long pauses run in whole seconds; a stop request ends any pause at once.
  int length = milliseconds <= 2000 ? milliseconds : milliseconds / 1000 * 1000;
  impl_->changed.wait_for(lock, std::chrono::milliseconds(length), [&] { return impl_->stop; });
}

void TEmailSenderThread::Execute() {
  platform::SetCurrentThreadName(kLogTag);
  Clock::time_point nextSend{};  // long past: the first batch goes out at once
  Pause(10000);
  while (!Terminated()) {
    try {
      if (QueuedCount() > 0 && impl_->Now() > nextSend) {
        try {
          SendMail();
        } catch (const std::exception& e) {
          impl_->Report("[" + std::string(kLogTag) +
                        "] Failed to send e-mail. Message: " + CutText(e.what()));
        } catch (...) {
          impl_->Report("[" + std::string(kLogTag) + "] Failed to send e-mail. Message: unknown exception");
        }
        // After a quiet spell the next mail may follow in 5 minutes; while
        // errors keep coming, only after an hour.
        Clock::time_point end = impl_->Now();
        nextSend = end - 10min >= nextSend ? end + 5min : end + 60min;
      }
    } catch (const std::exception& e) {
      impl_->Report("[" + std::string(kLogTag) + "] Mail sender round failed. Message: " + CutText(e.what()));
    } catch (...) {
      impl_->Report("[" + std::string(kLogTag) + "] Mail sender round failed. Message: unknown exception");
    }
    Pause(60000);
  }
}

void TEmailSenderThread::SetClock(TLogClock clock) {
  std::scoped_lock lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

void TEmailSenderThread::SetManualPauses(bool manual) {
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->manualPauses = manual;
  }
  impl_->changed.notify_all();
}

void TEmailSenderThread::ReleasePause() {
  {
    std::scoped_lock lock(impl_->mutex);
    ++impl_->pausesReleased;
  }
  impl_->changed.notify_all();
}

bool TEmailSenderThread::WaitForPauses(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pausesEntered >= count; });
}

void TEmailSenderThread::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  std::scoped_lock lock(impl_->mutex);
  impl_->connectTimeout = connect;
  impl_->totalTimeout = total;
}

void TEmailSenderThread::SetCaFile(const std::string& path) {
  std::scoped_lock lock(impl_->mutex);
  impl_->caFile = path;
}
