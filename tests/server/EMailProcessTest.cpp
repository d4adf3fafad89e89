// REST "email" against the real server: the WADO fixtures stored with
// storescu, jobs started and followed with curl, the mail received by
// Python's aiosmtpd into a Maildir and taken apart with Python's email
// package, the attachments checked with file, cmp and dcmdump.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

const std::string kRoot = "1.2.826.0.1.3680043.2.1125.77.60";
const std::string kCT = kRoot + ".1.1.1";
const std::string kH264 = kRoot + ".1.3.1";
const std::string kPdf = kRoot + ".1.5.1";
const std::string kSR = kRoot + ".1.8.1";
const std::string kOther = kRoot + ".2.1.1";

// Prints the envelope and header lines of one Maildir message, then one
// line per part ("<filename>|<type>"), and writes each attachment into the
// folder given.
constexpr const char* kMailReader = R"PY(
import email, email.policy, os, sys
msg = email.message_from_binary_file(open(sys.argv[1], "rb"), policy=email.policy.default)
print("X-RcptTo:", msg["X-RcptTo"])
print("Subject-count:", len(msg.get_all("Subject", [])))
print("Bcc-count:", len(msg.get_all("Bcc", [])))
for part in msg.iter_parts():
    name = part.get_filename()
    if name is None:
        print("text|" + part.get_content_type() + "|" + part.get_content().strip())
        continue
    print(name + "|" + part.get_content_type())
    open(os.path.join(sys.argv[2], name), "wb").write(part.get_payload(decode=True))
)PY";

/// One server with a web and a DICOM instance and SMTP/Server 127.0.0.1 at
/// the port of an aiosmtpd Maildir sink, no SMTP user; the WADO fixtures
/// stored; these parties (password "pw-" + login):
///   mailer  web_access, web_forward, pacs_fullread
///   ruled   web_access, web_forward and a rule that hides OTHER^PERSON
///   plain   web_access, pacs_fullread (no web_forward)
class EMailProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (Shell("which storescu dcmdump curl file cmp && /usr/bin/python3 -c 'import aiosmtpd'").status != 0)
      VR_TOOL_MISSING("tools are missing");
    // The sink listens before the configuration names its port.
    StartSink();
    WriteServerConfig(smtpPort_);
    // Corner texts are drawn in the configured font, "Arial".
    fs::create_directories(data_ + "fonts");
    fs::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                  data_ + "fonts/Arial.ttf");
    {
      auto db = NewDatabase();
      AddModality(*db);
      // No codec decodes video, so the archive takes H.264 only from a node
      // that prefers it.
      AddModality(*db, "H264");
      auto row = db->GetUserByAETitle("H264");
      ASSERT_TRUE(row);
      EXPECT_TRUE(db->AddUserSetting(row->GetItem(0).GetAsString(), "extuser", "prefsendtransfersyntax",
                                     "1.2.840.10008.1.2.4.102"));
      servertest::AddWebUser(*db, "mailer", {"web_access", "web_forward", "pacs_fullread"});
      servertest::AddWebUser(*db, "ruled", {"web_access", "web_forward"}, {"p.dcm100010 not like 'OTHER%'"});
      servertest::AddWebUser(*db, "plain", {"web_access", "pacs_fullread"});
      db->SetConnected(false);
    }
    Start();
    std::vector<std::string> plain;
    for (const std::string& f : WriteFixtures(dir_.Path() + "in", "wado")) {
      if (f.find("h264") == std::string::npos && f.find("mpeg2") == std::string::npos) plain.push_back(f);
    }
    const TRun store = servertest::StoreSCU(dicomPort_, "-R -aet MOD -aec ARCHIVE", plain);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 7u) << store.output;
    const TRun h264 =
        servertest::StoreSCU(dicomPort_, "-R -aet H264 -aec ARCHIVE", {dir_.Path() + "in/w03-h264.dcm"});
    videoStored_ = servertest::ReportedStored({h264}).size() == 1;
    for (const char* user : {"mailer", "ruled", "plain"}) ASSERT_TRUE(RestLogin(user));
  }

  void TearDown() override {
    sink_.reset();
    servertest::TWebInstanceProcess::TearDown();
  }

  void WriteServerConfig(int smtpPort) {
    WriteWebConfig("", {},
                   "<SMTP Server=\"127.0.0.1\" Port=\"" + std::to_string(smtpPort) +
                       "\" MailFrom=\"archive@x.test\" OnError=\"false\"/>");
  }

  void StartSink() {
    mailbox_ = dir_.Path() + "mb";
    sink_ = testsupport::StartListeningPeer(
        smtpPort_,
        [&](int port) {
          return "/usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:" + std::to_string(port) +
                 " -c aiosmtpd.handlers.Mailbox " + mailbox_;
        },
        dir_.Path() + "aiosmtpd.log");
    ASSERT_TRUE(sink_) << testsupport::ReadFile(dir_.Path() + "aiosmtpd.log");
  }

  static std::string Body(const std::string& subject, const std::string& format,
                          const std::vector<std::string>& instances) {
    std::string list;
    for (const auto& uid : instances) list += (list.empty() ? "\"" : ",\"") + uid + "\"";
    return "{\"dataset\":{\"emailto\":\"a@x.test, \\\"Doe, J\\\" <j@x.test>\",\"subject\":\"" + subject +
           "\",\"message\":\"see attached\",\"imageformat\":\"" + format + "\",\"instanceuids\":[" + list +
           "],\"seriesuids\":[]}}";
  }

  TWebAnswer PostJob(const std::string& user, const std::string& body) {
    return RestSend(user, "POST", "json/email", body);
  }

  // Starts a job, follows it to progress 100 and answers its final text.
  std::string Mail(const std::string& user, const std::string& body) {
    return JobText(user, "json/email/" + JobId(PostJob(user, body)), std::chrono::seconds(90));
  }

  // The messages of the Maildir, read and taken apart in order of arrival;
  // each message's attachments go into a folder of their own.
  std::vector<std::string> Received(std::size_t count) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Messages().size() >= count; }, std::chrono::seconds(30),
                                       testsupport::kProgramPoll));
    WriteFile(dir_.Path() + "read_mail.py", kMailReader);
    std::vector<std::string> out;
    const std::vector<std::string> files = Messages();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string folder = dir_.Path() + "att" + std::to_string(i) + "/";
      fs::create_directories(folder);
      const TRun run = Shell("/usr/bin/python3 " + dir_.Path() + "read_mail.py '" + files[i] + "' " + folder);
      EXPECT_EQ(run.status, 0) << run.output;
      out.push_back(run.output);
    }
    return out;
  }

  std::vector<std::string> Messages() const {
    std::vector<std::pair<fs::file_time_type, std::string>> files;
    if (fs::exists(mailbox_ + "/new"))
      for (const auto& entry : fs::directory_iterator(mailbox_ + "/new"))
        files.emplace_back(entry.last_write_time(), entry.path().string());
    std::sort(files.begin(), files.end());
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.second);
    return names;
  }

  int smtpPort_ = 0;
  bool videoStored_ = false;
  std::string mailbox_;
  std::unique_ptr<testsupport::TBackground> sink_;
};

TEST_F(EMailProcess, MailsRenderedImagesDocumentsAndDicomFiles) {
  ASSERT_EQ(Mail("mailer", Body("CT", "png", {kCT, kPdf, kSR})), "Successfully sent email.");
  std::vector<std::string> mails = Received(1);
  ASSERT_EQ(mails.size(), 1u);
  const std::string& first = mails[0];
  EXPECT_NE(first.find("X-RcptTo: a@x.test, j@x.test\n"), std::string::npos) << first;
  EXPECT_NE(first.find("text|text/plain|see attached\n"), std::string::npos) << first;
  EXPECT_NE(first.find(kCT + ".png|image/png\n"), std::string::npos) << first;
  EXPECT_NE(first.find(kPdf + ".pdf|application/pdf\n"), std::string::npos) << first;
  EXPECT_NE(first.find(kSR + ".dcm|application/dicom\n"), std::string::npos) << first;
  const std::string att = dir_.Path() + "att0/";
  EXPECT_NE(Shell("file " + att + kCT + ".png").output.find("PNG image data, 512 x 512"), std::string::npos);
  // The PDF the fixture wrapped, byte for byte.
  const TRun pdf = Shell("/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" +
                         std::string(VR_TEST_SOURCE_DIR) + "\"); import pacs_fixtures; open(\"" +
                         dir_.Path() + "doc.pdf\", \"wb\").write(pacs_fixtures.PDF)'");
  ASSERT_EQ(pdf.status, 0) << pdf.output;
  EXPECT_EQ(Shell("cmp " + dir_.Path() + "doc.pdf " + att + kPdf + ".pdf").status, 0);
  EXPECT_EQ(Shell("dcmdump -q " + att + kSR + ".dcm").status, 0);

  // Upper-case "JPEG" attaches the DICOM file; a video keeps the syntax it
  // was stored in, its compressed pixels never labelled as native.
  std::vector<std::string> second = {kCT};
  if (videoStored_) second.push_back(kH264);
  ASSERT_EQ(Mail("mailer", Body("CT", "JPEG", second)), "Successfully sent email.");
  mails = Received(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_NE(mails[1].find(kCT + ".dcm|application/dicom\n"), std::string::npos) << mails[1];
  if (videoStored_) {
    const TRun dump = Shell("dcmdump -q -Un +P 0002,0010 " + dir_.Path() + "att1/" + kH264 + ".dcm");
    EXPECT_NE(dump.output.find("[1.2.840.10008.1.2.4.102]"), std::string::npos) << dump.output;
  }

  // A line break in the subject starts no header of its own.
  ASSERT_EQ(Mail("mailer", Body("x\\r\\nBcc: evil@x.test", "png", {})), "Successfully sent email.");
  mails = Received(3);
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_NE(mails[2].find("Subject-count: 1\n"), std::string::npos) << mails[2];
  EXPECT_NE(mails[2].find("Bcc-count: 0\n"), std::string::npos) << mails[2];
  EXPECT_EQ(mails[2].find("evil@x.test\n"), std::string::npos) << mails[2];
  EXPECT_NE(mails[2].find("X-RcptTo: a@x.test, j@x.test\n"), std::string::npos) << mails[2];
}

TEST_F(EMailProcess, RightsRulesAndAnUnreachableServer) {
  // Without "web_forward" nothing starts.
  const TWebAnswer refused = PostJob("plain", Body("CT", "png", {kCT}));
  EXPECT_EQ(refused.code, 401) << refused.body;

  // An instance the session's rules hide is not attached, even named.
  ASSERT_EQ(Mail("ruled", Body("CT", "png", {kOther, kCT})), "Successfully sent email.");
  const std::vector<std::string> mails = Received(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find(kCT + ".png|image/png\n"), std::string::npos) << mails[0];
  EXPECT_EQ(mails[0].find(kOther), std::string::npos) << mails[0];

  // Nothing listens at port 1.
  Stop();
  WriteServerConfig(1);
  Start();
  ASSERT_TRUE(RestLogin("mailer"));
  const std::string text = Mail("mailer", Body("CT", "png", {}));
  const std::string start = "Failed to send email. SMTP Message: Failed to connect to server '127.0.0.1:1'. ";
  EXPECT_TRUE(text.starts_with(start)) << text;
  EXPECT_GT(text.size(), start.size()) << text;
}

}  // namespace
