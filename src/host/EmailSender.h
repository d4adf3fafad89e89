#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/Log.h"
#include "host/SmtpClient.h"
#include "platform/Clock.h"

/// The mail settings of the error mail, copied as one snapshot.
struct TMailSettings {
  std::string mailFrom;            ///< sender address text ("Name <a@b>" or "a@b")
  std::string connectionSecurity;  ///< "SSL/TLS", "StartTLS" or anything else for none
  std::string mailTo;              ///< recipient list text; only the first address is used
  std::string password;
  std::string port;
  std::string server;
  std::string username;
  std::string subject;

  bool operator==(const TMailSettings&) const = default;
};

/// Background thread that mails the queued Error lines of the log in
/// batches: at most one mail per send window, the window growing from five
/// minutes to an hour while errors keep coming.
///
/// Queue, settings and test hooks are guarded by the thread's own lock; the
/// SMTP conversation runs without it, from a copy of the settings. Failures
/// are reported as Warnings to the log given at construction (the global log
/// when none).
class TEmailSenderThread {
 public:
  static constexpr size_t kDefaultStackSize = 4 * 1024 * 1024;
  /// Most lines waiting to be mailed; older ones are dropped beyond it.
  static constexpr size_t kMaxQueuedLines = 10000;
  /// Longest server reply and error text kept.
  static constexpr size_t kMaxErrorText = kMaxSmtpReply;

  explicit TEmailSenderThread(TBufferedEventLog* reportLog = nullptr, size_t stackSize = kDefaultStackSize);
  /// Asks the thread to stop and waits for it.
  ~TEmailSenderThread();
  TEmailSenderThread(const TEmailSenderThread&) = delete;
  TEmailSenderThread& operator=(const TEmailSenderThread&) = delete;

  /// Replaces the mail settings; a send under way keeps its own copy.
  void SetSettings(const TMailSettings& settings);
  TMailSettings Settings() const;

  /// Starts the thread unless it runs already. Throws EOSError when the
  /// thread cannot be created.
  void Start();
  bool Started() const;
  /// Asks the thread to stop; it notices within a second.
  void Terminate();
  bool Terminated() const;

  /// Appends one line to the mail queue, dropping the oldest line when full.
  void Queue(std::string line);
  size_t QueuedCount() const;

  /// Mails the queued lines now in one message and empties the queue; on
  /// failure logs the Warning and keeps the reason for LastError().
  bool SendMail();
  std::string LastError() const;

  /// Waits `milliseconds` or until the thread is asked to stop.
  void Pause(int milliseconds);

  // Test hooks.

  /// Time source of the send windows (empty: the system clock).
  void SetClock(TWallClock clock);
  /// On: every pause lasts until ReleasePause() or a stop request,
  /// whatever its length, so a test steps the loop one round at a time.
  void SetManualPauses(bool manual);
  void ReleasePause();
  /// Waits until the loop has entered `count` pauses since it started;
  /// false on time-out.
  bool WaitForPauses(uint64_t count, std::chrono::milliseconds timeout);
  /// Limits of one SMTP conversation: connecting, and the whole exchange.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds total);
  /// CA certificates (PEM file) that server certificates are checked
  /// against; empty: the system's store.
  void SetCaFile(const std::string& path);

 private:
  void Execute();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
