#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "session/SessionInfo.h"
#include "web/jobs/WebSendJobs.h"

class TDataCache;
class TStream;

/// Encodes a header text as RFC 2047 encoded words (UTF-8, Base64) when it
/// holds anything but printable ASCII; CR and LF are dropped first. Words
/// are at most 75 characters, never split inside a character, and joined
/// by a folding line break.
std::string EncodeMailHeaderText(std::string_view text);
/// An address list for a From or To header: CR and LF dropped, each item's
/// non-ASCII display name encoded (RFC 2047), items joined by ", " and
/// folded between items when a line grows long.
std::string EncodeMailAddressList(std::string_view list);
/// The addresses of a recipient list for RCPT TO, in order: the address
/// part of every item (items split at commas outside double quotes),
/// empty items skipped. False when the first item holds no address: the
/// list is refused as a whole.
bool SplitMailRecipients(std::string_view list, std::vector<std::string>& addresses);

/// E-mails stored instances: one multipart/mixed message with the body
/// text and one attachment per item (a rendered JPEG or PNG picture for an
/// image when the image format asks for it, the embedded PDF of an
/// encapsulated PDF, the Part 10 file otherwise), delivered over SMTP.
///
/// The message is written into a temporary huge stream (memory up to a
/// limit, then a file) and read from there while it is sent, so a large
/// basket is never held whole in memory. Progress: 1 while preparing, up to
/// 50 while attachments load, 50 to 99 while the message's bytes move, 100
/// at the end; the final status stays for the registry's status retention.
///
/// Fill it before Start (the setters are not guarded): the thread reads
/// the fields without a lock.
class TSendEMailThread : public TCommonSendThread {
 public:
  explicit TSendEMailThread(std::string name);
  ~TSendEMailThread() override;

  void SetConnectionSecurity(const std::string& value) { connectionSecurity_ = value; }
  /// Copies what the job needs of the session: its language, formats and
  /// the settings of the corner texts ("viewer.anno.", "global.personname").
  void SetSession(const TSessionInfo& session);
  void SetImageFormat(const std::string& value) { imageFormat_ = value; }
  void SetBody(const std::string& value) { body_ = value; }
  void SetSMTPPassword(const std::string& value) { password_ = value; }
  void SetMailFrom(const std::string& value) { mailFrom_ = value; }
  void SetMailTo(const std::string& value) { mailTo_ = value; }
  void SetSMTPServer(const std::string& value) { server_ = value; }
  void SetSMTPPort(const std::string& value) { port_ = value; }
  void SetSubject(const std::string& value) { subject_ = value; }
  void SetSMTPUsername(const std::string& value) { username_ = value; }
  /// The decoded-image cache for rendered pictures; the server's when none.
  void SetDataCache(TDataCache* cache) { cache_ = cache; }
  /// CA certificates (PEM file) for the server's certificate; empty: the
  /// system's store.
  void SetCaFile(const std::string& path) { caFile_ = path; }
  /// Connecting, and how long a conversation may move nothing.
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall);
  /// Test hook: called on the job's thread with every progress figure the
  /// job sets, in order.
  void SetProgressObserver(std::function<void(std::int32_t)> observer) { observer_ = std::move(observer); }

  /// The kind of attachment of an instance: its stream (nullptr when it
  /// cannot be produced), file extension and MIME type.
  struct TAttachment {
    std::unique_ptr<TStream> stream;
    std::string extension;
    std::string mimeType;
  };
  TAttachment LoadAttachment(const std::string& sopInstanceUID);
  /// The rendered picture of a stored image, or nullptr.
  std::unique_ptr<TStream> RenderAttachment(const std::string& url);
  /// The Encapsulated Document bytes (without the pad byte), or nullptr.
  std::unique_ptr<TStream> ExtractEncapsulatedDocument(const std::string& url);
  /// The stored object as a Part 10 stream, in Explicit VR Little Endian
  /// where its pixels are native (or decode), else in its stored syntax,
  /// with the attributes of the patient `serverPatID` as the archive
  /// answers them; nullptr when the file cannot be opened.
  std::unique_ptr<TStream> LoadDicomAttachment(const std::string& url, const std::string& serverPatID);
  /// One SMTP session; `server` is host, ":" and port. False with the
  /// reason in SMTPError().
  bool SendMail(const std::string& from, const std::string& to, const std::string& server, TStream& message,
                const std::string& username, const std::string& password);
  /// Counts the bytes moved and sets the progress between 50 and 99.
  void MonitorProgress(std::int64_t moved);

  const std::string& SMTPError() const { return smtpError_; }
  std::int64_t TotalSize() const { return totalSize_; }

 protected:
  void Execute() override;

  /// Bytes of the whole message, set before it is sent.
  std::int64_t totalSize_ = 0;

 private:
  /// Writes the whole message into `message`.
  void BuildMessage(TStream& message);
  void Report(std::int32_t progress);

  std::string connectionSecurity_;
  TSessionInfo annotationSession_;
  std::string smtpError_;
  std::int64_t movedSize_ = 0;
  std::string imageFormat_;
  std::string body_;
  std::string password_;
  std::string mailFrom_;
  std::string mailTo_;
  std::string server_;
  std::string port_ = "25";
  std::string subject_;
  std::string username_;
  TDataCache* cache_ = nullptr;
  std::string caFile_;
  std::chrono::milliseconds connectTimeout_{30000};
  std::chrono::seconds stallLimit_{120};
  std::function<void(std::int32_t)> observer_;
};
