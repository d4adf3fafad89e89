/*
 * Collects text lines in a bounded queue and lets a background thread send them as one plain-text
 * mail per batch, with growing gaps between mails. Callers on other threads add lines and change
 * settings under one mutex. The loop wakes about once a minute, checks the send window, and
 * SendMail then takes the whole queue with a copy of the settings, so the slow SMTP exchange runs
 * unlocked. One condition variable serves stop requests, pauses and the test hooks. A stop is
 * final: Start does nothing after it, and lines still queued when the loop sees it are not mailed
 * by the thread.
 */
#include "host/EmailSender.h"

#include <pthread.h>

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

std::string CutText(std::string text) {
  if (text.size() > TEmailSenderThread::kMaxErrorText) text.resize(TEmailSenderThread::kMaxErrorText);
  return text;
}

// Holds copies only, so a conversation under way is unaffected when settings, timeouts or the CA
// path change meanwhile.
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
  const TMailSettings& s = t.settings;
  TSmtpDelivery delivery;
  delivery.server = s.server;
  delivery.port = s.port;
  delivery.connectionSecurity = s.connectionSecurity;
  delivery.username = s.username;
  delivery.password = s.password;
  delivery.from = t.from;
  delivery.recipients = {t.to};
  delivery.caFile = t.caFile;
  delivery.connectTimeout = t.connectTimeout;
  delivery.totalTimeout = t.totalTimeout;
  delivery.headers = {"From: " + t.from, "To: " + t.to, "Subject: " + s.subject};
  delivery.textBody = t.body;
  TSmtpResult result = SendSmtpMail(delivery);
  if (result.sent) return true;
  // A refused login gets its own prefix, so the log tells wrong credentials from connection or
  // delivery trouble.
  error = result.authFailed ? "Authorisation failed. " + result.error : result.error;
  return false;
}

}  // namespace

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
  TWallClock clock;
  bool manualPauses = false;
  // Pauses are numbered from 1, timed ones included. In manual mode pause number n ends once the
  // total of releases reaches n, so a release given early is not lost.
  uint64_t pausesEntered = 0;
  uint64_t pausesReleased = 0;
  std::chrono::milliseconds connectTimeout = 30s;
  std::chrono::milliseconds totalTimeout = 120s;
  std::string caFile;
  bool stop = false;
  bool started = false;
  pthread_t thread{};

  // Copies the clock under the lock but calls it outside, so a clock function that is slow or
  // calls back into this object cannot block or deadlock on the mutex.
  Clock::time_point Now() const {
    TWallClock c;
    {
      std::scoped_lock lock(mutex);
      c = clock;
    }
    return c ? c() : Clock::now();
  }

  // Swallows every failure, because the loop also calls it from inside catch handlers. Call it
  // without holding the mutex.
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
  // The flag is read in its own scope so that the mutex is free before the join; the thread needs
  // that mutex to see the stop and finish.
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
  // The started flag stays set after the thread has ended, so an object runs at most one thread in
  // its life.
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
  // pthread_create returns its error code instead of setting errno. On failure the started flag
  // stays false, so the destructor skips the join and Start may be tried again.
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
    // Set under the mutex so that a pause between testing its condition and falling asleep cannot
    // miss the wake-up.
    impl_->stop = true;
  }
  impl_->changed.notify_all();
}

bool TEmailSenderThread::Terminated() const {
  std::scoped_lock lock(impl_->mutex);
  return impl_->stop;
}

// Does not wake the thread; the line waits until the current pause ends and the send window is
// open. With 10000 lines waiting, one more pushes out the oldest and raises the dropped count,
// which the next mail states in its first line.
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
    // Cleared first, so LastError is empty during a send and after a successful one.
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
  impl_->Report("[" + std::string(kLogTag) + "] Failed to send e-mail. Message: " + error);
  return false;
}

// Timed pauses above 2000 ms are rounded down to whole seconds: 2500 becomes 2000, while 1500
// stays as it is. The entry is counted and announced before waiting, which is what WaitForPauses
// relies on.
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
  // Gives the first lines ten seconds to gather before the first check.
  Pause(10000);
  while (!Terminated()) {
    try {
      if (QueuedCount() > 0 && impl_->Now() > nextSend) {
        try {
          // Has its own try block so that a throwing send still moves the window on below;
          // otherwise the next round would try again after a minute.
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
        // Example: a first mail at 12:00 opens the window at 12:05. A mail at 12:06 is less than
        // ten minutes past that, so the next waits until 13:06. If that one goes out at 13:16 or
        // later, the gap falls back to five minutes.
        nextSend = end - 10min >= nextSend ? end + 5min : end + 60min;
      }
    } catch (const std::exception& e) {
      impl_->Report("[" + std::string(kLogTag) + "] Mail sender round failed. Message: " + CutText(e.what()));
    } catch (...) {
      impl_->Report("[" + std::string(kLogTag) + "] Mail sender round failed. Message: unknown exception");
    }
    // Outside the try block, so a round that fails also waits and the loop cannot spin.
    Pause(60000);
  }
}

void TEmailSenderThread::SetClock(TWallClock clock) {
  std::scoped_lock lock(impl_->mutex);
  impl_->clock = std::move(clock);
}

void TEmailSenderThread::SetManualPauses(bool manual) {
  {
    std::scoped_lock lock(impl_->mutex);
    impl_->manualPauses = manual;
  }
  // Wakes a held pause, which ends at once when manual mode is switched off.
  impl_->changed.notify_all();
}

void TEmailSenderThread::ReleasePause() {
  {
    std::scoped_lock lock(impl_->mutex);
    ++impl_->pausesReleased;
  }
  impl_->changed.notify_all();
}

// Counts entries since construction, so it returns true at once when the number has already been
// reached.
bool TEmailSenderThread::WaitForPauses(uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->pausesEntered >= count; });
}

// Takes effect from the next SendMail, which copies both limits when it starts.
void TEmailSenderThread::SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total) {
  std::scoped_lock lock(impl_->mutex);
  impl_->connectTimeout = connect;
  impl_->totalTimeout = total;
}

void TEmailSenderThread::SetCaFile(const std::string& path) {
  std::scoped_lock lock(impl_->mutex);
  impl_->caFile = path;
}
