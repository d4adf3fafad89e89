/*
 * Builds a MIME mail with a text and one attachment per stored instance, and delivers it by SMTP.
 * Execute writes the complete message into a stream with BuildMessage and only then calls
 * SendMail, so an attachment that cannot be loaded means that nothing is sent. LoadAttachment
 * picks the form of the attachment: a rendered picture, an embedded PDF or the DICOM file.
 * Progress runs to 50 while building and from 50 to 99 while sending, for which Execute must store
 * the message size first. Errors end as status text.
 */
#include "web/jobs/SendEMailJob.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <exception>

#include "archive/PatientHandOut.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/DataElement.h"
#include "dicom/data/DicomConverter.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "host/SmtpClient.h"
#include "imaging/DataCache.h"
#include "imaging/DicomImage.h"
#include "imaging/FPImageConverter.h"
#include "platform/Base64.h"
#include "platform/Exception.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "store/StorageControler.h"
#include "web/jobs/ViewerAnnotations.h"
#include "web/jobs/detail/JobLog.h"

using archive::detail::RowText;

namespace {

constexpr std::string_view kLogTag = "[EMailJob] ";

// LoadAttachment reads the columns by position: 0 the file's URL, 1 the SOP class that decides the
// kind of attachment, 2 the patient ID for LoadDicomAttachment. Changing their order here means
// changing it there.
constexpr const char* kAttachmentSQL =
    "SELECT se.urlpath||i.filename as url, i.dcm080016, st.serverpatid from DICOMSERIES se inner join "
    "DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) inner join STUDY st on (st.dcm20000D = se.dcm20000D) "
    "where i.dcm080018 = :1";

// Base64 lines of 76 characters carry 57 bytes each; attachments are read
// in blocks of whole lines.
constexpr std::size_t kLineBytes = 57;
// 58368 bytes. A multiple of 57, and so of 3, keeps Base64 padding and short lines out of the
// middle of an attachment.
constexpr std::size_t kBlockBytes = kLineBytes * 1024;
// Longest header line before an address list is folded.
constexpr std::size_t kFoldAt = 76;
// 75 characters per encoded word: "=?UTF-8?B?" and "?=" around 60 Base64
// characters, which carry 45 bytes.
constexpr std::size_t kWordBytes = 45;

void LogWarning(const std::string& text) { webpacs::detail::LogJobLine(etWarning, kLogTag, text); }

bool IsPlainAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F;
  });
}

// The length of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
std::size_t SequenceLength(unsigned char lead) {
  // Bytes from 0xF8 up fall through to the next test, which answers 1 for them; continuation bytes
  // (0x80 to 0xBF) reach the last line. The answer is at least 1, so EncodeMailHeaderText moves
  // forward on broken text too.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// A file name fit for a quoted MIME parameter.
std::string SafeFileName(std::string_view name) {
  std::string safe;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Unfit characters are dropped, not replaced: a quote or backslash would end or escape the
    // quoted parameter, and a line break would start a new header line.
    if (c != '"' && c != '\\' && u >= 0x20 && u < 0x7F) safe += c;
  }
  return safe;
}

// 16 random bytes give 32 hex digits. The underscore in the prefix is not a Base64 character, so
// no line of an encoded part can be taken for the boundary.
std::string NewBoundary() {
  std::uint8_t bytes[16];
  SecureRandomBytes(bytes, sizeof bytes);
  std::string boundary = "=_part_";
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    boundary += hex;
  }
  return boundary;
}

std::string DateHeader() {
  const std::time_t now = std::time(nullptr);
  // gmtime_r fills a local structure, so threads do not share a result, and the fixed English
  // names below keep the header independent of the locale.
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

void Write(TStream& target, std::string_view text) { target.WriteBuffer(text); }

// Base64 of the whole source in lines of 76 characters, in one pass.
void WriteBase64(TStream& target, TStream& source) {
  source.SetPosition(0);
  std::string block(kBlockBytes, '\0');
  std::string lines;
  for (;;) {
    // Read is expected to fill the block unless the source ends, because a short block is taken as
    // the last one below. An empty source writes no line at all.
    const std::size_t n = source.Read(block.data(), block.size());
    if (n == 0) break;
    lines.clear();
    for (std::size_t at = 0; at < n; at += kLineBytes) {
      platform::AppendBase64(lines, std::string_view(block.data() + at, std::min(kLineBytes, n - at)));
      lines += "\r\n";
    }
    Write(target, lines);
    if (n < block.size()) break;
  }
}

std::unique_ptr<TFileDicomDataset> ReadStoredFile(TStorageControler* storage, const std::string& url) {
  if (storage == nullptr) return nullptr;
  std::unique_ptr<TStream> stream = storage->OpenFile(url);
  if (!stream) return nullptr;
  auto dataset = std::make_unique<TFileDicomDataset>();
  dataset->LoadFileFromStream(*stream);
  return dataset;
}

}  // namespace

std::string EncodeMailHeaderText(std::string_view text) {
  const std::string clean = MailHeaderValue(text);
  if (IsPlainAscii(clean)) return clean;
  std::string encoded;
  std::size_t at = 0;
  while (at < clean.size()) {
    // Whole characters only, at most kWordBytes bytes per word.
    std::size_t end = at;
    while (end < clean.size()) {
      const std::size_t next = end + SequenceLength(static_cast<unsigned char>(clean[end]));
      // For 30 two-byte characters the first word ends after 22 of them: 44 bytes fit, the 23rd
      // would make 46. The second condition makes sure that a word takes at least one character
      // and the outer loop advances.
      if (next - at > kWordBytes && end > at) break;
      // A sequence cut off at the end of the text must not carry the position past it.
      end = std::min(next, clean.size());
    }
    // Mail readers drop the folding between two encoded words, so the parts join without a space.
    if (!encoded.empty()) encoded += "\r\n ";
    encoded += "=?UTF-8?B?";
    platform::AppendBase64(encoded, std::string_view(clean).substr(at, end - at));
    encoded += "?=";
    at = end;
  }
  return encoded;
}

std::string EncodeMailAddressList(std::string_view list) {
  const std::string clean = MailHeaderValue(list);
  if (IsPlainAscii(clean) && clean.size() <= kFoldAt) return clean;
  std::string header;
  std::size_t lineLength = 0;
  for (std::string_view raw : SplitMailList(clean)) {
    std::string_view item = platform::Trim(raw);
    if (item.empty()) continue;
    std::string text;
    if (IsPlainAscii(item)) {
      text = std::string(item);
    } else {
      const std::size_t lt = item.find('<');
      if (lt == std::string_view::npos) {
        text = std::string(item);
      } else {
        std::string_view name = platform::Trim(item.substr(0, lt));
        // An encoded word is not recognised inside quotes, so they are removed before encoding.
        // The length test keeps a lone quote from counting as both ends.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
          name = name.substr(1, name.size() - 2);
        text = name.empty() ? std::string() : EncodeMailHeaderText(name) + " ";
        text += "<" + ExtractMailAddress(item) + ">";
      }
    }
    if (!header.empty()) {
      header += ",";
      // The 2 stands for the comma and the space. With 60 characters on the line and 20 to add, 82
      // exceeds 76, so the item moves to a new line, whose leading space marks it as a
      // continuation and brings the count to 21.
      if (lineLength + text.size() + 2 > kFoldAt) {
        header += "\r\n";
        lineLength = 0;
      }
      header += " ";
      ++lineLength;
    }
    header += text;
    // An encoded name can contain line breaks of its own; then only what follows the last one
    // counts. 100 characters with the last break at index 70 leave 29.
    const std::size_t lastBreak = text.rfind('\n');
    lineLength = lastBreak == std::string::npos ? lineLength + text.size() : text.size() - lastBreak - 1;
  }
  return header;
}

bool SplitMailRecipients(std::string_view list, std::vector<std::string>& addresses) {
  addresses.clear();
  // A line break ends no item: it is dropped as in the To header.
  const std::string clean = MailHeaderValue(list);
  const std::vector<std::string_view> items = SplitMailList(clean);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string address = ExtractMailAddress(platform::Trim(items[i]));
    if (address.empty()) {
      // An empty first item refuses the whole list, with addresses still empty; an empty later
      // item is skipped.
      if (i == 0) return false;
      continue;
    }
    addresses.push_back(std::move(address));
  }
  return !addresses.empty();
}

// ---------------------------------------------------------------------------
// TSendEMailThread

TSendEMailThread::TSendEMailThread(std::string name) : TCommonSendThread(std::move(name)) {}

TSendEMailThread::~TSendEMailThread() = default;

void TSendEMailThread::SetSession(const TSessionInfo& session) {
  // Starting from an empty session drops what an earlier call left. The copy then takes the
  // language, the formats, the "viewer.anno." settings and the person name, not the rest of the
  // session.
  annotationSession_ = TSessionInfo();
  annotationSession_.Language = session.Language;
  annotationSession_.FormatSettings = session.FormatSettings;
  std::vector<std::string> settings;
  session.Settings.CopyByPrefix("viewer.anno.", settings);
  for (const std::string& line : settings) {
    // Split at the first equals sign, so a value may contain more of them: "key=a=b" gives "a=b".
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos)
      annotationSession_.Settings.SetValue(line.substr(0, equals), line.substr(equals + 1));
  }
  if (session.Settings.Contains("global.personname"))
    annotationSession_.Settings.SetValue("global.personname", session.Settings.GetValue("global.personname"));
}

void TSendEMailThread::SetTimeouts(std::chrono::milliseconds connect, std::chrono::seconds stall) {
  connectTimeout_ = connect;
  stallLimit_ = stall;
}

// A result without a stream stands for no database, no row or a file that gives no content.
// BuildMessage turns it into an exception.
TSendEMailThread::TAttachment TSendEMailThread::LoadAttachment(const std::string& sopInstanceUID) {
  TAttachment attachment;
  if (Database() == nullptr) return attachment;
  std::unique_ptr<TBaseDataList> rows = Database()->OpenSQL(kAttachmentSQL, {sopInstanceUID}, 1);
  if (rows->GetCount() == 0) return attachment;
  const std::string url = RowText(rows->GetItem(0), 0);
  const TSOPClass* sopClass = StorageSOPClasses().FindSOPClass(RowText(rows->GetItem(0), 1));
  // An unknown SOP class becomes mtNone and so takes the last branch, which attaches the DICOM
  // file.
  const TMediaType mediaType = sopClass != nullptr ? sopClass->MediaType : mtNone;
  // The format is compared exactly: "JPEG" attaches the DICOM file.
  if (mediaType == mtImage && (imageFormat_ == "jpeg" || imageFormat_ == "png")) {
    attachment.extension = imageFormat_ == "png" ? ".png" : ".jpg";
    attachment.mimeType = imageFormat_ == "png" ? "image/png" : "image/jpeg";
    attachment.stream = RenderAttachment(url);
  } else if (mediaType == mtPDF) {
    attachment.extension = ".pdf";
    attachment.mimeType = "application/pdf";
    attachment.stream = ExtractEncapsulatedDocument(url);
  } else {
    attachment.extension = ".dcm";
    attachment.mimeType = "application/dicom";
    attachment.stream = LoadDicomAttachment(url, RowText(rows->GetItem(0), 2));
  }
  return attachment;
}

std::unique_ptr<TStream> TSendEMailThread::RenderAttachment(const std::string& url) {
  TDataCache* cache = cache_ != nullptr ? cache_ : GlobalDataCache();
  if (cache == nullptr) return nullptr;
  const TBorrowedImage image(cache, url, false);
  if (!image) return nullptr;
  TFPImageConverter converter(*image);
  if (image->Dataset() != nullptr) {
    // BuildViewerAnnotations converts the texts of the dataset it gets, so it works on a copy and
    // the borrowed image's own dataset stays unchanged.
    std::unique_ptr<TDicomDataset> attributes = CopyAttributes(*image->Dataset());
    std::vector<std::string> lines;
    BuildViewerAnnotations(*attributes, annotationSession_, lines);
    for (const std::string& line : lines) converter.AddAnnotation(line);
  }
  // 1 is the value of papInImage in the print job: the texts are drawn into the picture.
  converter.SetShowAnnotations(1);
  return imageFormat_ == "png" ? converter.GetPNGStream() : converter.GetJPEGStream(90);
}

std::unique_ptr<TStream> TSendEMailThread::ExtractEncapsulatedDocument(const std::string& url) {
  std::unique_ptr<TFileDicomDataset> dataset = ReadStoredFile(Storage(), url);
  if (!dataset || dataset->Status() == 1) return nullptr;
  TDataElement* document = dataset->FindElement(tags::EncapsulatedDocument);
  if (document == nullptr || document->GetValueCount() == 0) return nullptr;
  TMemoryStream& bytes = document->GetStream(0);
  // The value is padded to an even length; Encapsulated Document Length
  // gives the document's own size.
  std::int64_t size = bytes.GetSize();
  if (TDataElement* length = dataset->FindElement(tags::EncapsulatedDocumentLength);
      length != nullptr && length->GetValueCount() > 0) {
    const std::int64_t stated = length->GetInteger(0);
    // Only a length that fits is used. A 1024-byte value with a stated 1023 loses its padding
    // byte; a stated 2000 is ignored and 1024 bytes are copied. A stated 0 gives no attachment.
    if (stated >= 0 && stated < size) size = stated;
  }
  if (size <= 0) return nullptr;
  // The element's stream belongs to the dataset, which ends with this method, so the caller gets a
  // copy.
  auto copy = std::make_unique<TMemoryStream>();
  bytes.SetPosition(0);
  copy->CopyFrom(bytes, size);
  return copy;
}

std::unique_ptr<TStream> TSendEMailThread::LoadDicomAttachment(const std::string& url,
                                                               const std::string& serverPatID) {
  std::unique_ptr<TFileDicomDataset> dataset = ReadStoredFile(Storage(), url);
  if (!dataset) return nullptr;
  const int status = dataset->Status();
  // Other statuses give no stream, and with that the job fails instead of mailing the file.
  if (status != 0 && status != 4 && status != 5) return nullptr;
  // The patient as the archive answers for it today.
  if (Database() != nullptr) (void)TPatientHandOut(*Database()).Dataset(serverPatID, *dataset);
  dataset->SetTransferSyntax(DecodeForNativeSyntax(*dataset, TExplicitVRLittleEndian));
  auto stream = std::make_unique<THugeStream>();
  dataset->SaveFileToStream(*stream);
  stream->SetPosition(0);
  return stream;
}

void TSendEMailThread::BuildMessage(TStream& message) {
  // One boundary serves all parts: "--" before it opens a part, and "--" on both sides closes the
  // message at the end.
  const std::string boundary = NewBoundary();
  std::string header;
  header += "From: " + EncodeMailAddressList(mailFrom_) + "\r\n";
  header += "To: " + EncodeMailAddressList(mailTo_) + "\r\n";
  header += "Subject: " + EncodeMailHeaderText(subject_) + "\r\n";
  header += "Date: " + DateHeader() + "\r\n";
  header += "MIME-Version: 1.0\r\n";
  header += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n";
  header += "\r\nThis is a multi-part message in MIME format.\r\n";
  header += "--" + boundary + "\r\n";
  header += "Content-Type: text/plain; charset=UTF-8\r\n";
  header += "Content-Transfer-Encoding: base64\r\n\r\n";
  Write(message, header);
  TMemoryStream text;
  text.WriteBuffer(body_);
  WriteBase64(message, text);

  // Without items the loop and its division by n are skipped, and the mail carries the text alone.
  const std::vector<std::string> items = Items();
  const std::int64_t n = static_cast<std::int64_t>(items.size());
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string& uid = items[static_cast<std::size_t>(i)];
    TAttachment attachment = LoadAttachment(uid);
    // A mail without one of the asked-for attachments would look complete;
    // the job fails instead and sends nothing.
    if (!attachment.stream) throw Exception("Unable to load attachment of SOP Instance UID " + uid + ".");
    const std::string fileName = SafeFileName(uid + attachment.extension);
    Write(message,
          "--" + boundary + "\r\nContent-Type: " + attachment.mimeType + "; name=\"" + fileName +
              "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
              fileName + "\"\r\n\r\n");
    WriteBase64(message, *attachment.stream);
    attachment.stream.reset();
    SetMessage("Loading attachment " + std::to_string(i + 1) + " of " + std::to_string(n) + ".");
    // 4 attachments report 12, 25, 37 and 50.
    Report(static_cast<std::int32_t>((i + 1) * 50 / n));
    // Stopping is checked once per attachment; the exception reaches Execute before SendMail is
    // called.
    if (Terminated()) throw Exception("The job was stopped.");
  }
  Write(message, "--" + boundary + "--\r\n");
}

bool TSendEMailThread::SendMail(const std::string& from, const std::string& to, const std::string& server,
                                TStream& message, const std::string& username, const std::string& password) {
  smtpError_.clear();
  // Host before the first ":", port after it, else the configured port.
  const std::size_t colon = server.find(':');
  const std::string host(platform::Trim(std::string_view(server).substr(0, colon)));
  std::string port = colon == std::string::npos
                         ? std::string()
                         : std::string(platform::Trim(std::string_view(server).substr(colon + 1)));
  // Both "host" and "host:" leave the port empty and so take the configured one.
  if (port.empty()) port = port_;

  TSmtpDelivery delivery;
  delivery.server = host;
  delivery.port = port;
  delivery.connectionSecurity = connectionSecurity_;
  delivery.username = username;
  delivery.password = password;
  delivery.from = ExtractMailAddress(from);
  if (!SplitMailRecipients(to, delivery.recipients)) {
    smtpError_ = "No recipient address in \"" + MailHeaderValue(to).substr(0, 256) + "\".";
    return false;
  }
  delivery.caFile = caFile_;
  delivery.connectTimeout = connectTimeout_;
  delivery.stallLimit = stallLimit_;
  delivery.message = &message;
  delivery.onProgress = [this](std::int64_t moved) { MonitorProgress(moved); };
  const TSmtpResult result = SendSmtpMail(delivery);
  // Holds the server's last reply after a success as well, so the returned flag, not this text,
  // tells the outcome.
  smtpError_ = result.sent ? result.lastReply : result.error;
  return result.sent;
}

void TSendEMailThread::MonitorProgress(std::int64_t moved) {
  movedSize_ = moved;
  // Guards the division below. Half of the message gives 75; the whole would give 100 and is held
  // at 99, because 100 belongs to the end of Execute.
  if (totalSize_ <= 0) return;
  Report(static_cast<std::int32_t>(std::min<std::int64_t>(99, movedSize_ * 50 / totalSize_ + 50)));
}

void TSendEMailThread::Report(std::int32_t progress) {
  // An unchanged value returns early, so the observer hears of changes only.
  if (progress == Progress()) return;
  SetProgress(progress);
  if (observer_) observer_(progress);
}

void TSendEMailThread::Execute() {
  totalSize_ = 0;
  movedSize_ = 0;
  Report(1);
  SetMessage("Preparing email");
  try {
    THugeStream message;
    BuildMessage(message);
    // The size must be known before SendMail, since MonitorProgress reports nothing while it is 0;
    // the rewind lets the delivery read from the start.
    totalSize_ = message.GetSize();
    message.SetPosition(0);
    Report(50);
    SetMessage("Sending email.");
    if (SendMail(mailFrom_, mailTo_, server_ + ":" + port_, message, username_, password_)) {
      SetMessage("Successfully sent email.");
    } else {
      SetMessage("Failed to send email. SMTP Message: " + smtpError_);
      LogWarning("Job " + Name() + " - " + Message());
    }
  } catch (const std::exception& e) {
    SetMessage(std::string("Error - Message: ") + e.what());
    LogWarning("Job " + Name() + " - " + Message());
  }
  // Set after success and failure alike; the message tells them apart.
  Report(100);
  HoldFinalStatus();
}
