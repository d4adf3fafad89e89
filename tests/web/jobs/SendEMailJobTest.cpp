// The e-mail job on a real archive (objects written with pydicom, ffmpeg
// and pdf2dcm, stored through the storing path) against the SMTP sink:
// attachment kinds, recipient splitting, header encoding, the security
// modes and what the server offers, the progress and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/SaveDicomData.h"
#include "dicom/data/FileDicomDataset.h"
#include "host/MaintenanceThread.h"
#include "imaging/DataCache.h"
#include "platform/Base64.h"
#include "platform/Stream.h"
#include "support/Shell.h"
#include "support/SmtpSink.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/db/StoredSeriesFixture.h"
#include "web/jobs/SendEMailJob.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TSmtpMail;
using testsupport::TSmtpSink;
using testsupport::TSmtpSinkOptions;

// Follows a mail job from a list of instance UIDs to the bytes an SMTP sink received. The suite
// stores its objects once and shares archive and image cache through static pointers, while jobs,
// sinks and certificates belong to a single test. NewJob aims a job at a sink, a test may change
// settings after that, and Run starts the thread, waits for progress 100 and returns the closing
// text. HeaderBlock and Parts then take the received message apart. The text functions, the
// loading of attachments and the progress formula are called directly, without starting a job.
const std::string kRoot = "1.2.826.0.1.3680043.2.1125.77.60";
// These UIDs must equal the ones the fixture script writes into its files, because the tests look
// the objects up by them.
const std::string kCT = kRoot + ".1.1.1";
const std::string kH264 = kRoot + ".1.3.1";
const std::string kPdf = kRoot + ".1.5.1";
const std::string kSR = kRoot + ".1.8.1";
// The document inside the stored PDF object. It is compared byte for byte, so padding left over
// from the DICOM element would show.
const std::string kPdfBytes =
    "%PDF-1.1\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 100 100]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// Reads the whole stream from its start whatever its position, and leaves it at the end; a later
// reader has to rewind. An empty stream is not read at all.
std::string Bytes(TStream& stream) {
  std::string bytes(static_cast<std::size_t>(stream.GetSize()), '\0');
  stream.SetPosition(0);
  if (!bytes.empty()) stream.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// One part of a received multipart message: its header block and decoded
// content.
struct TPart {
  std::string headers;
  std::string content;
};

// The + 2 keeps the line break of the last header, so that one too can be searched for as a
// complete line. The message must contain the blank line that ends its headers.
std::string HeaderBlock(const std::string& data) { return data.substr(0, data.find("\r\n\r\n") + 2); }

// Cuts a message at its MIME boundary and decodes each part as base64, so a part in another
// transfer encoding would come out wrong. Without a quoted boundary in the headers the result is
// empty.
std::vector<TPart> Parts(const std::string& data) {
  std::vector<TPart> parts;
  const std::string header = HeaderBlock(data);
  const std::size_t at = header.find("boundary=\"");
  if (at == std::string::npos) return parts;
  // The searched text `boundary="` has 10 characters, so the value runs from at + 10 to the next
  // quote. In the body each delimiter carries two extra dashes in front.
  const std::string boundary = "--" + header.substr(at + 10, header.find('"', at + 10) - at - 10);
  std::size_t pos = data.find(boundary + "\r\n");
  while (pos != std::string::npos) {
    const std::size_t start = pos + boundary.size() + 2;
    // The line break before a delimiter belongs to the delimiter, not to the content, so the part
    // ends in front of it. A part without a closing delimiter is dropped.
    std::size_t end = data.find("\r\n" + boundary, start);
    if (end == std::string::npos) break;
    const std::string part = data.substr(start, end - start);
    const std::size_t split = part.find("\r\n\r\n");
    TPart p;
    p.headers = part.substr(0, split + 2);
    TMemoryStream decoded;
    platform::DecodeBase64Mime(part.substr(split + 4), decoded);
    p.content = Bytes(decoded);
    parts.push_back(p);
    // Two dashes right after the boundary mark the end of the message. Otherwise end + 2 is the
    // start of the delimiter just found, which also opens the next part.
    pos = data.compare(end + 2 + boundary.size(), 2, "--") == 0 ? std::string::npos : end + 2;
  }
  return parts;
}

// Moves on by one character after a hit, so overlapping matches count too.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

/// The WADO fixtures stored once for the suite, a decoded-image cache on
/// their file store and the job registry.
class EMailJobTest : public ::testing::Test {
 protected:
  // Builds what the tests share, in order of need: the archive first, the files stored into it,
  // then the cache that reads from its file store. The `in/` folder is kept, since a later test
  // copies a video file from it.
  static void SetUpTestSuite() {
    CreateMaintenanceThreadManager();
    archive_ = new servicestest::TStoredArchive();
    const std::string folder = archive_->Folder() + "in/";
    const testsupport::TRun run =
        testsupport::Shell("/usr/bin/python3 " + std::string(VR_PACS_FIXTURES) + " " + folder + " wado");
    // Returns at once when the script fails and shows its output, so no half-written set of files
    // gets stored.
    ASSERT_EQ(run.status, 0) << run.output;
    for (const auto& entry : fs::directory_iterator(folder)) {
      TSaveDicomData save(archive_->DB(), archive_->Storage());
      TFileStream stream(entry.path().string(), TFileMode::OpenRead);
      const TStoreResult result = save.SaveDicomFileData(stream, "MOD");
      const std::string file = entry.path().filename().string();
      // The two video files are not expected to be stored, so their outcome is left open here.
      if (file != "w03-h264.dcm" && file != "w04-mpeg2.dcm") {
        EXPECT_EQ(result.outcome, TStoreOutcome::kStored) << file;
      }
    }
    cache_ = new TDataCache();
    cache_->SetFileStore(&archive_->Storage());
  }

  // Reverse order of creation: the cache holds a pointer to the archive's storage and has to go
  // first.
  static void TearDownTestSuite() {
    delete cache_;
    delete archive_;
    DestroyMaintenanceThreadManager();
  }

  void SetUp() override { certificate_ = testsupport::MakeTestCertificate(dir_.Path()); }

  // Fills a job that would deliver as it stands. A null sink suits tests that don't connect, or
  // that want the connection to fail. Setters called before Run replace these values.
  std::shared_ptr<TSendEMailThread> NewJob(const TSmtpSink* sink, const std::vector<std::string>& items,
                                           const std::string& format = "png") {
    auto job = std::make_shared<TSendEMailThread>("mail-" + std::to_string(++jobs_));
    job->SetDatabase(&archive_->DB());
    job->SetStorageController(&archive_->Storage());
    job->SetDataCache(cache_);
    job->SetSMTPServer("127.0.0.1");
    // No server is expected on port 1, so the connection attempt ends in an error.
    job->SetSMTPPort(sink != nullptr ? std::to_string(sink->Port()) : "1");
    job->SetConnectionSecurity("None");
    job->SetMailFrom("Archive <archive@x.test>");
    // The quoted comma makes each delivery with these defaults depend on correct splitting: two
    // recipients, not three.
    job->SetMailTo("a@x.test, \"Doe, J\" <j@x.test>");
    job->SetSubject("CT");
    job->SetBody("see attached");
    job->SetImageFormat(format);
    // Both limits lie well below the 60 seconds Run waits, so a hanging connection ends with the
    // job's own error text and not with a timeout of the test.
    job->SetTimeouts(std::chrono::seconds(5), std::chrono::seconds(10));
    // The order of adding is the order of the attachments in the message.
    for (const std::string& uid : items) job->AddItem(uid);
    return job;
  }

  // Starts the job and follows it to progress 100; the hold is cut short.
  // `seen` receives every progress figure the job set, in order.
  std::string Run(const std::shared_ptr<TSendEMailThread>& job, std::vector<int>* seen = nullptr) {
    // Read only after the job has finished.
    if (seen != nullptr) job->SetProgressObserver([seen](std::int32_t p) { seen->push_back(p); });
    // Started after the observer is in place, or the first figure could be missed.
    job->Start();
    // Progress reaches 100 on failure too, so this wait covers both outcomes and the text tells
    // them apart.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return job->Progress() == 100; }, std::chrono::seconds(60)));
    const std::string text = job->Message();
    job->Terminate();
    // Once the thread has ended, nothing writes to `seen` any more and the caller may read it.
    job->WaitFor();
    return text;
  }

  // Static because gtest makes a new fixture object for each test, while the stored files and the
  // cache are to be set up once.
  static servicestest::TStoredArchive* archive_;
  static TDataCache* cache_;
  int jobs_ = 0;
  testsupport::TTempDir dir_;
  testsupport::TTestCertificate certificate_;
};

servicestest::TStoredArchive* EMailJobTest::archive_ = nullptr;
TDataCache* EMailJobTest::cache_ = nullptr;

TEST(MailText, RecipientSplitting) {
  struct TCase {
    const char* name;
    const char* list;
    bool accepted;
    std::vector<std::string> addresses;
  };
  const TCase cases[] = {
      {"two with quoted comma", "a@x.test, \"Doe, J\" <j@x.test>", true, {"a@x.test", "j@x.test"}},
      {"empty items after an address skipped", "a@x.test, , <b@x.test>,", true, {"a@x.test", "b@x.test"}},
      {"first item without address refuses", " , a@x.test", false, {}},
      {"unbalanced quote runs to the end",
       "a@x.test, \"Doe, J <j@x.test>, c@x.test",
       true,
       {"a@x.test", "j@x.test"}},
      {"empty list", "", false, {}},
      {"display names only keep the bracket address", "Ann <ann@x.test>", true, {"ann@x.test"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> addresses;
    EXPECT_EQ(SplitMailRecipients(c.list, addresses), c.accepted);
    // After a refusal the contents of the list are left open, so they are not compared.
    if (c.accepted) {
      EXPECT_EQ(addresses, c.addresses);
    }
  }
}

TEST(MailText, HeaderEncoding) {
  struct TCase {
    const char* name;
    std::string text;
    std::string encoded;
  };
  // A dropped line break leaves "xBcc: ..." as harmless text within the same header. Only the
  // third text has a character beyond ASCII: its 8 UTF-8 bytes become 12 base64 characters inside
  // the `=?UTF-8?B?` and `?=` frame.
  const TCase cases[] = {
      {"ascii unchanged", "CT of the head", "CT of the head"},
      {"line breaks dropped", "x\r\nBcc: evil@x.test", "xBcc: evil@x.test"},
      {"non-ascii as one word", "Schädel", "=?UTF-8?B?U2Now6RkZWw=?="},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeMailHeaderText(c.text), c.encoded);
  }
  // Long texts become several words of at most 75 characters, each ending
  // on a whole character, folded onto continuation lines.
  std::string longText;
  // "ü" has 2 bytes and "€" 3, so the text has 200 bytes. The frame takes 12 of 75 characters,
  // which leaves room for 60 of base64, or 45 bytes: nine whole pairs. Full words thus hold 45
  // bytes and the last one 20, all multiples of 5.
  for (int i = 0; i < 40; ++i) longText += "ü€";
  const std::string folded = EncodeMailHeaderText(longText);
  std::string joined;
  std::size_t at = 0;
  while (at < folded.size()) {
    std::size_t end = folded.find("\r\n ", at);
    const std::string word = folded.substr(at, end == std::string::npos ? std::string::npos : end - at);
    EXPECT_LE(word.size(), 75u) << word;
    // Stops the test before the cut below, which relies on the 10 characters in front and the 2
    // behind.
    ASSERT_TRUE(word.starts_with("=?UTF-8?B?") && word.ends_with("?=")) << word;
    TMemoryStream bytes;
    platform::DecodeBase64Mime(word.substr(10, word.size() - 12), bytes);
    const std::string piece = Bytes(bytes);
    // Every word decodes to whole characters on its own.
    EXPECT_EQ(piece.size() % 5, 0u) << piece.size();
    joined += piece;
    // Skips the line break and the blank that starts the continuation line; neither is part of a
    // word.
    at = end == std::string::npos ? folded.size() : end + 3;
  }
  // Mail readers drop the folding between adjacent encoded words, so the pieces must give the text
  // with nothing in between.
  EXPECT_EQ(joined, longText);

  // In an address list the display name alone gets encoded. An ASCII name keeps its quotes; "Dö,
  // J" loses them, as its comma is hidden inside the encoded word. The address itself stays
  // readable.
  EXPECT_EQ(EncodeMailAddressList("a@x.test, \"Doe, J\" <j@x.test>"), "a@x.test, \"Doe, J\" <j@x.test>");
  EXPECT_EQ(EncodeMailAddressList("\"Dö, J\" <j@x.test>,\r\n b@x.test"),
            "=?UTF-8?B?RMO2LCBK?= <j@x.test>, b@x.test");
}

// Media type x image format: the kind, name and bytes of each attachment.
TEST_F(EMailJobTest, AttachmentKinds) {
  const std::string pngMagic("\x89PNG\r\n\x1a\n", 8);
  struct TCase {
    const char* name;
    std::string uid;
    const char* format;
    const char* extension;
    const char* mime;
    std::string transferSyntax;  // for DICOM attachments
  };
  // The format is matched by case, so "JPEG" and an empty format both give the DICOM file. The
  // kind of object comes first: a PDF stays a PDF, and a report without an image goes out as DICOM
  // even when PNG is asked for.
  const TCase cases[] = {
      {"ct as png", kCT, "png", ".png", "image/png", ""},
      {"ct as jpeg", kCT, "jpeg", ".jpg", "image/jpeg", ""},
      {"ct with upper-case JPEG", kCT, "JPEG", ".dcm", "application/dicom", "1.2.840.10008.1.2.1"},
      {"ct with no format", kCT, "", ".dcm", "application/dicom", "1.2.840.10008.1.2.1"},
      {"pdf whatever the format", kPdf, "png", ".pdf", "application/pdf", ""},
      {"sr as dicom", kSR, "png", ".dcm", "application/dicom", "1.2.840.10008.1.2.1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is not started; the attachment is loaded on the test's own thread and needs no
    // server.
    auto job = NewJob(nullptr, {}, c.format);
    TSendEMailThread::TAttachment a = job->LoadAttachment(c.uid);
    ASSERT_TRUE(a.stream);
    EXPECT_EQ(a.extension, c.extension);
    EXPECT_EQ(a.mimeType, c.mime);
    const std::string bytes = Bytes(*a.stream);
    const std::string ext = c.extension;
    if (ext == ".png") {
      EXPECT_EQ(bytes.substr(0, 8), pngMagic);
    } else if (ext == ".jpg") {
      EXPECT_EQ(bytes.substr(0, 2), "\xFF\xD8");
    } else if (ext == ".pdf") {
      EXPECT_EQ(bytes, kPdfBytes);
    } else {
      TFileDicomDataset dataset;
      // Bytes left the stream at its end, so the dataset would otherwise find nothing to read.
      a.stream->SetPosition(0);
      dataset.LoadFileFromStream(*a.stream);
      EXPECT_EQ(dataset.TransferSyntaxUID(), c.transferSyntax);
      EXPECT_EQ(dataset.SOPInstanceUID(), c.uid);
    }
  }
  auto job = NewJob(nullptr, {});
  // An unknown UID gives an attachment without a stream. In a running job this leads to the
  // failure that UnloadableAttachmentFailsAndSendsNothing expects.
  EXPECT_FALSE(job->LoadAttachment("1.2.3.4.5.not.stored").stream);
}

// No codec decodes video, so the archive refuses to store it; a video file
// placed beside a stored object stands in for one stored earlier. Its
// compressed pixels keep their syntax, never labelled as native.
TEST_F(EMailJobTest, CompressedObjectKeepsItsStoredSyntax) {
  // The CT's path serves to find a folder inside the file store where the video can be placed.
  const std::string url = archive_->Database().QueryValue(
      "select se.urlpath||i.filename from DICOMSERIES se inner join DICOMINSTAN i on (i.dcm20000E = "
      "se.dcm20000E) where i.dcm080018 = '" +
      kCT + "'");
  const std::string local = archive_->Storage().GetLocalFileName(url);
  ASSERT_FALSE(local.empty()) << url;
  const std::string name = "video.dcm";
  // The copy has no database row, so it can't be found by UID and is loaded by its path below.
  // Overwriting allows the test to run again on the same archive.
  fs::copy_file(archive_->Folder() + "in/w03-h264.dcm", fs::path(local).parent_path() / name,
                fs::copy_options::overwrite_existing);
  // Swaps the file name at the end of the path: the length of the local file's name is cut off and
  // the new name added. This needs both paths to end in the same name.
  const std::string videoUrl = url.substr(0, url.size() - fs::path(local).filename().string().size()) + name;
  auto job = NewJob(nullptr, {}, "");
  std::unique_ptr<TStream> stream = job->LoadDicomAttachment(videoUrl, "");
  ASSERT_TRUE(stream) << videoUrl;
  TFileDicomDataset dataset;
  stream->SetPosition(0);
  dataset.LoadFileFromStream(*stream);
  EXPECT_EQ(dataset.TransferSyntaxUID(), "1.2.840.10008.1.2.4.102");
  // The UID shows that the video was read and not the CT beside it.
  EXPECT_EQ(dataset.SOPInstanceUID(), kH264);
}

// The whole message as the sink receives it: envelope, headers and parts.
TEST_F(EMailJobTest, DeliversBodyAndAttachmentsWithProgress) {
  TSmtpSink sink;
  auto job = NewJob(&sink, {kCT, kPdf, kSR});
  std::vector<int> seen;
  EXPECT_EQ(Run(job, &seen), "Successfully sent email.");
  ASSERT_EQ(sink.Mails().size(), 1u);
  const TSmtpMail mail = sink.Mails()[0];
  EXPECT_EQ(mail.mailFrom, "archive@x.test");
  // One message carries both recipients in its envelope, by bare address; the To header keeps the
  // display name.
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"a@x.test", "j@x.test"}));
  const std::string headers = HeaderBlock(mail.data);
  EXPECT_NE(headers.find("\r\nTo: a@x.test, \"Doe, J\" <j@x.test>\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nSubject: CT\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("multipart/mixed"), std::string::npos) << headers;

  const std::vector<TPart> parts = Parts(mail.data);
  // The text plus three attachments, in the order in which the items were added.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_NE(parts[0].headers.find("text/plain; charset=UTF-8"), std::string::npos);
  EXPECT_EQ(parts[0].content, "see attached");
  EXPECT_NE(parts[1].headers.find("filename=\"" + kCT + ".png\""), std::string::npos) << parts[1].headers;
  EXPECT_NE(parts[1].headers.find("Content-Type: image/png"), std::string::npos);
  // A PNG file starts with the byte 0x89, so the letters begin at index 1.
  EXPECT_EQ(parts[1].content.substr(1, 3), "PNG");
  EXPECT_NE(parts[2].headers.find("filename=\"" + kPdf + ".pdf\""), std::string::npos);
  EXPECT_EQ(parts[2].content, kPdfBytes);
  EXPECT_NE(parts[3].headers.find("filename=\"" + kSR + ".dcm\""), std::string::npos);
  // A DICOM file has a preamble of 128 bytes before its "DICM" mark.
  EXPECT_EQ(parts[3].content.substr(128, 4), "DICM");

  // 1 while preparing, a third of 50 per attachment, 50 to 99 while the
  // bytes move, then 100; never backwards.
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);
  // Four figures up to 50, at least one while the bytes move, and the final 100.
  ASSERT_GE(seen.size(), 6u);
  // The steps are 50 * done / 3 rounded down: 16, 33 and 50 after the first, second and third
  // attachment.
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), (std::vector<int>{1, 16, 33, 50}));
  EXPECT_GT(seen[seen.size() - 2], 50) << "bytes moved";
  EXPECT_GT(job->TotalSize(), 0);
}

TEST_F(EMailJobTest, NoItemsMailsOnlyTheText) {
  TSmtpSink sink;
  auto job = NewJob(&sink, {});
  std::vector<int> seen;
  EXPECT_EQ(Run(job, &seen), "Successfully sent email.");
  ASSERT_EQ(sink.Mails().size(), 1u);
  const std::vector<TPart> parts = Parts(sink.Mails()[0].data);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].content, "see attached");
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], 1);
  // With nothing to load the job goes straight from 1 to 50, without dividing by the number of
  // items.
  EXPECT_EQ(seen[1], 50) << "no attachment steps";
}

// A mail must not go out without one of its attachments.
TEST_F(EMailJobTest, UnloadableAttachmentFailsAndSendsNothing) {
  TSmtpSink sink;
  // The first item can be loaded and the second can't, so one good attachment is not enough. All
  // are loaded before the job connects, hence no connection at the sink.
  auto job = NewJob(&sink, {kCT, "1.2.3.4.5.not.stored"});
  EXPECT_EQ(Run(job), "Error - Message: Unable to load attachment of SOP Instance UID 1.2.3.4.5.not.stored.");
  EXPECT_EQ(sink.ConnectionCount(), 0u);
}

// REST users choose subject and recipients: a line break must not start
// a header of its own.
TEST_F(EMailJobTest, HeaderValuesLoseLineBreaks) {
  TSmtpSink sink;
  auto job = NewJob(&sink, {});
  job->SetSubject("x\r\nBcc: evil@x.test");
  // A folded list is still valid: the breaks go, the blank is trimmed and two addresses remain.
  job->SetMailTo("a@x.test,\r\n b@x.test");
  EXPECT_EQ(Run(job), "Successfully sent email.");
  ASSERT_EQ(sink.Mails().size(), 1u);
  const TSmtpMail mail = sink.Mails()[0];
  const std::string headers = HeaderBlock(mail.data);
  EXPECT_EQ(Count(headers, "\r\nSubject: "), 1) << headers;
  EXPECT_EQ(Count(headers, "\r\nBcc:"), 0) << headers;
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"a@x.test", "b@x.test"}));

  // A recipient that would carry a second command into the conversation
  // never reaches the server.
  TSmtpSink other;
  auto injected = NewJob(&other, {});
  injected->SetMailTo("a@x.test\r\nRCPT TO:evil@x.test");
  EXPECT_EQ(Run(injected),
            "Failed to send email. SMTP Message: Invalid mail address \"a@x.testRCPT TO:evil@x.test\".");
  EXPECT_EQ(other.ConnectionCount(), 0u);
}

// Security mode x what the server offers: the outcome and the job's text.
TEST_F(EMailJobTest, SecurityModesAgainstWhatTheServerOffers) {
  TSmtpSinkOptions plain;
  TSmtpSinkOptions startTls;
  startTls.offerStartTls = true;
  startTls.certificate = certificate_;
  const TSmtpSinkOptions implicitTls = testsupport::ImplicitTlsSink(certificate_);
  const TSmtpSinkOptions auth = testsupport::LoginSink("mailer", "secret");

  const std::string failed = "Failed to send email. SMTP Message: ";
  // `trust` hands the job the test certificate as its CA file, and `tls` is what the sink must
  // have seen. The text is compared by its start, as the rest comes from the library or the
  // server.
  struct TCase {
    const char* name;
    TSmtpSinkOptions sink;
    const char* security;
    const char* user;
    const char* password;
    bool trust;
    bool delivered;
    std::string messageStart;
    bool tls;
  };
  // StartTLS is a demand: when the server doesn't offer it, the job fails and doesn't go on in
  // plain text. Likewise a configured user must be able to log in. If no login is offered the text
  // carries the server's reply 250, and a wrong password gives 535.
  const TCase cases[] = {
      {"plain", plain, "None", "", "", false, true, "Successfully sent email.", false},
      {"starttls offered", startTls, "StartTLS", "", "", true, true, "Successfully sent email.", true},
      {"implicit tls", implicitTls, "SSL/TLS", "", "", true, true, "Successfully sent email.", true},
      {"login accepted", auth, "None", "mailer", "secret", false, true, "Successfully sent email.", false},
      {"starttls required but not offered", plain, "StartTLS", "", "", true, false,
       failed + "Failed to connect to server '127.0.0.1:", false},
      {"starttls with a certificate of an unknown ca", startTls, "StartTLS", "", "", false, false,
       failed + "Failed to connect to server '127.0.0.1:", false},
      {"user set and no auth offered", plain, "None", "mailer", "secret", false, false, failed + "250",
       false},
      {"wrong password", auth, "None", "mailer", "guess", false, false, failed + "535", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case, so mails and logins of one case can't count for another.
    TSmtpSink sink(c.sink);
    auto job = NewJob(&sink, {kPdf});
    job->SetConnectionSecurity(c.security);
    job->SetSMTPUsername(c.user);
    job->SetSMTPPassword(c.password);
    if (c.trust) job->SetCaFile(certificate_.certFile);
    const std::string text = Run(job);
    EXPECT_TRUE(text.starts_with(c.messageStart)) << text;
    // Bounds the text a server's reply can add to the job's message.
    EXPECT_LE(text.size(), failed.size() + 4096);
    const std::vector<TSmtpMail> mails = sink.Mails();
    if (c.delivered) {
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(mails[0].tls, c.tls);
      // For the cases without a login both sides are empty.
      EXPECT_EQ(mails[0].authUser, c.user);
    } else {
      EXPECT_TRUE(mails.empty()) << "no message text went out";
    }
  }
}

// NewJob without a sink uses port 1. The message must name host and port itself, as the library's
// reason after it may not.
TEST_F(EMailJobTest, UnreachableServerNamesHostAndPort) {
  auto job = NewJob(nullptr, {});
  const std::string text = Run(job);
  const std::string start = "Failed to send email. SMTP Message: Failed to connect to server '127.0.0.1:1'. ";
  EXPECT_TRUE(text.starts_with(start)) << text;
  EXPECT_GT(text.size(), start.size()) << "libcurl's reason follows";
}

// The progress of a message far beyond 43 MB stays between 50 and 99.
TEST_F(EMailJobTest, ProgressOfLargeMessages) {
  class TProbe : public TSendEMailThread {
   public:
    using TSendEMailThread::TSendEMailThread;
    // totalSize_ is set directly so the formula can be tested without building a message of
    // several gigabytes.
    void SetTotal(std::int64_t total) { totalSize_ = total; }
  };
  TProbe probe("probe");
  // 3 GiB, more than 32 bits can hold as a signed number. The cast comes before the shift so that
  // the shift itself is done in 64 bits.
  const std::int64_t total = std::int64_t{3} << 30;
  probe.SetTotal(total);
  struct TCase {
    std::int64_t moved;
    int progress;
  };
  // The figures fit 50 + 50 * moved / total, held at 99: half gives 75, while the full size would
  // give 100. That value is kept for a finished job, which Run waits for. More bytes moved than
  // the total must not pass 99 either. In 32 bits 50 * moved would overflow from about 43 million
  // bytes.
  for (const TCase& c :
       {TCase{0, 50}, TCase{total / 2, 75}, TCase{total - 1, 99}, TCase{total, 99}, TCase{total * 2, 99}}) {
    probe.MonitorProgress(c.moved);
    EXPECT_EQ(probe.Progress(), c.progress) << c.moved;
  }
}

}  // namespace
