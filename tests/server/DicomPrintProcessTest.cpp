// REST "dicomprint" against the real server: 512 x 512 CTs and an RGB
// object written with pydicom and stored with storescu, printed on DCMTK's
// dcmprscp and on a scripted print SCP, previews fetched with curl and
// measured with file, hardcopies read with dcmdump.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/PrintPeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/WaitUntil.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

namespace fs = std::filesystem;
using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

const std::string kWado = "1.2.826.0.1.3680043.2.1125.77.60";
const std::string kRGB = kWado + ".20.1.1";
const std::string kHidden = kWado + ".21.1.1";
const std::string kUnknown = kWado + ".99.1.1";
constexpr const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// The n-th CT of the "ct512" fixtures (from 1).
std::string CT(int n) { return kWado + ".9.1." + std::to_string(n); }

std::string List(const std::vector<std::string>& uids, const char* quote, const char* separator) {
  std::string text;
  for (const auto& uid : uids) text += (text.empty() ? "" : separator) + std::string(quote) + uid + quote;
  return text;
}

// The line dcmdump gives for one attribute of a file.
std::string DumpLine(const std::string& file, const std::string& tag) {
  return Shell("dcmdump -q +P " + tag + " '" + file + "'").output;
}

/// The server with seven 512 x 512 CTs of patient BENCH^WADO, an RGB
/// object of RGB^PRINT and a CT of HIDDEN^PRINT stored, dcmprscp
/// listening, and these parties (password "pw-" + login):
///   printer  web_access, web_forward, pacs_fullread; Patient's Name as
///            corner text
///   ruled    web_access, web_forward and a rule that hides HIDDEN^PRINT
/// Printer rows: PRINTER (dcmprscp), TLSPRN (dcmprscp, "usetls" t, user
/// name and passcode), and FAILPRN (a scripted SCP refusing N-ACTION).
class DicomPrintProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    if (!fs::exists(VIDERIVOZA_EXE)) GTEST_SKIP() << "the server is not built";
    if (Shell("which dcmprscp storescu dcmdump file curl").status != 0) VR_TOOL_MISSING("tools are missing");
    testsupport::EnsureNodePeers();
    fs::create_directories(dir_.Path() + "dcmprscp");
    fs::create_directories(dir_.Path() + "scripted");
    dcmprscp_ = std::make_unique<testsupport::TDcmPrintScp>(dir_.Path() + "dcmprscp/");
    ASSERT_TRUE(dcmprscp_->Started()) << dcmprscp_->Output();
    testsupport::TScriptedPrintScp::TOptions refusing;
    refusing.Statuses = {{"action", "C602"}};
    scripted_ = std::make_unique<testsupport::TScriptedPrintScp>(dir_.Path() + "scripted/", refusing);
    ASSERT_TRUE(scripted_->Started()) << scripted_->Output();

    // The print font, for the corner texts.
    fs::create_directories(data_ + "fonts");
    if (fs::exists(kDroid)) fs::create_symlink(kDroid, data_ + "fonts/DroidSans.ttf");
    WriteWebConfig();
    MakeWebFolder();
    {
      auto db = NewDatabase();
      AddModality(*db);
      const std::string printer =
          servertest::AddWebUser(*db, "printer", {"web_access", "web_forward", "pacs_fullread"});
      EXPECT_TRUE(db->AddUserSetting(printer, "viewer", "anno.common.pos.tl.0", "00100010"));
      servertest::AddWebUser(*db, "ruled", {"web_access", "web_forward"}, {"p.dcm100010 not like 'HIDDEN%'"});
      printers_["PRINTER"] = dbitest::AddNode(*db, "PRINTER", "DicomPrinter", dcmprscp_->Port());
      printers_["TLSPRN"] = dbitest::AddNode(*db, "TLSPRN", "DicomPrinter", dcmprscp_->Port(), 2, true);
      printers_["FAILPRN"] = dbitest::AddNode(*db, "FAILPRN", "DicomPrinter", scripted_->Port());
      db->SetConnected(false);
    }
    Start();
    TRun cts = StoreFixtures(dir_.Path() + "in/", "ct512 7");
    ASSERT_EQ(servertest::ReportedStored({cts}).size(), 7u) << cts.output;
    TRun more = StoreFixtures(dir_.Path() + "in2/", "print");
    ASSERT_EQ(servertest::ReportedStored({more}).size(), 2u) << more.output;
    for (const char* user : {"printer", "ruled"}) ASSERT_TRUE(RestLogin(user));
  }

  // Starts a job; its ID, or "" when the answer was no 201.
  std::string Print(const std::string& user, const std::string& printer, const std::vector<std::string>& uids,
                    int rows, int columns, const std::string& annotation = "none") {
    const std::string request =
        "{\"dataset\":{\"receiver\":\"" + printers_[printer] +
        "\",\"imagepolarity\":\"\",\"filmoriantation\":\"PORTRAIT\",\"filmrows\":" + std::to_string(rows) +
        ",\"filmcolumns\":" + std::to_string(columns) + ",\"annotationpos\":\"" + annotation +
        "\",\"instanceuids\":[" + List(uids, "\"", ",") + "],\"seriesuids\":[]}}";
    return JobId(RestSend(user, "POST", "json/dicomprint", request));
  }

  // Follows the job to progress 100; its final text.
  std::string FinalText(const std::string& user, const std::string& id) {
    return JobText(user, "json/dicomprint/" + id);
  }

  // The preview of a page: its answer, the body saved as preview.jpg.
  TWebAnswer Preview(const std::string& user, const std::string& query) {
    TWebAnswer answer = RestGet(user, "json/dicomprint/preview?" + query);
    WriteFile(dir_.Path() + "preview.jpg", answer.body);
    return answer;
  }

  std::string PreviewFile() { return Shell("file -b " + dir_.Path() + "preview.jpg").output; }

  std::unique_ptr<testsupport::TDcmPrintScp> dcmprscp_;
  std::unique_ptr<testsupport::TScriptedPrintScp> scripted_;
  std::map<std::string, std::string> printers_;
};

TEST_F(DicomPrintProcess, PrintsAndPreviewsFilmPages) {
  TWebAnswer printers = RestGet("printer", "json/dicomprint/receivers?usertype=DicomPrinter");
  EXPECT_EQ(printers.code, 200);
  EXPECT_NE(printers.body.find("{\"id\":\"" + printers_["PRINTER"] + "\",\"dispname\":\"PRINTER\"}"),
            std::string::npos)
      << printers.body;

  // Seven CTs on 2 x 2: two film sessions of 1039 x 1039, 12 bits in 16.
  std::vector<std::string> seven;
  for (int n = 1; n <= 7; ++n) seven.push_back(CT(n));
  EXPECT_EQ(FinalText("printer", Print("printer", "PRINTER", seven, 2, 2)),
            "Successfully printed dicom data.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dcmprscp_->StoredImages().size() == 2; }))
      << dcmprscp_->Output();
  for (const std::string& image : dcmprscp_->StoredImages()) {
    SCOPED_TRACE(image);
    EXPECT_NE(DumpLine(image, "0028,0010").find("US 1039 "), std::string::npos);
    EXPECT_NE(DumpLine(image, "0028,0011").find("US 1039 "), std::string::npos);
    EXPECT_NE(DumpLine(image, "0028,0100").find("US 16 "), std::string::npos);
    EXPECT_NE(DumpLine(image, "0028,0101").find("US 12 "), std::string::npos);
  }
  // Two whole sequences, each with a film session of its own.
  const std::string output = dcmprscp_->Output();
  std::vector<std::string> messages;
  const std::regex message(R"(Message Type +: (N-\w+) RQ)");
  for (std::sregex_iterator it(output.begin(), output.end(), message), end; it != end; ++it)
    messages.push_back((*it)[1]);
  const std::vector<std::string> page{"N-GET", "N-CREATE", "N-CREATE", "N-SET", "N-ACTION", "N-DELETE"};
  std::vector<std::string> pages = page;
  pages.insert(pages.end(), page.begin(), page.end());
  EXPECT_EQ(messages, pages) << output;
  std::set<std::string> sessions;
  const std::regex session(
      R"(Affected SOP Class UID +: BasicFilmSessionSOPClass\s+D: Affected SOP Instance UID +: ([0-9.]+))");
  for (std::sregex_iterator it(output.begin(), output.end(), session), end; it != end; ++it)
    sessions.insert((*it)[1]);
  EXPECT_EQ(sessions.size(), 2u) << output;
  EXPECT_NE(output.find("STANDARD\\1,1"), std::string::npos) << output;
  EXPECT_NE(output.find("BILINEAR"), std::string::npos);

  // The preview of page 1, a page beyond the instances, and bad layouts.
  const std::string seven_ =
      "filmrows=2&filmcolumns=2&annotationpos=none&instanceuids=" + List(seven, "", ",");
  TWebAnswer page1 = Preview("printer", "filmindex=1&" + seven_);
  EXPECT_EQ(page1.code, 200);
  EXPECT_EQ(page1.type, "image/jpeg");
  EXPECT_NE(PreviewFile().find("1039x1039"), std::string::npos) << PreviewFile();
  EXPECT_EQ(Preview("printer", "filmindex=5&" + seven_).code, 404);
  TWebAnswer noIndex = Preview("printer", seven_);
  EXPECT_EQ(noIndex.code, 500);
  EXPECT_NE(noIndex.body.find("is not a valid integer value"), std::string::npos) << noIndex.body;
  TWebAnswer noRows = Preview("printer", "filmindex=0&filmrows=0&filmcolumns=2&instanceuids=" + CT(1));
  EXPECT_EQ(noRows.code, 400);
  EXPECT_NE(noRows.body.find("filmrows and filmcolumns must lie between 1 and 10."), std::string::npos);

  // Three on 1 x 2, the second unknown: the job keeps its cell (two pages),
  // the preview closes the gap.
  EXPECT_EQ(FinalText("printer", Print("printer", "PRINTER", {CT(1), kUnknown, CT(3)}, 1, 2)),
            "Successfully printed dicom data.");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dcmprscp_->StoredImages().size() == 4; }));
  EXPECT_EQ(Preview("printer", "filmindex=0&filmrows=1&filmcolumns=2&instanceuids=" + CT(1) + "," + kUnknown +
                                   "," + CT(3))
                .code,
            200);
  EXPECT_NE(PreviewFile().find("1039x522"), std::string::npos) << PreviewFile();
  EXPECT_EQ(Preview("printer", "filmindex=1&filmrows=1&filmcolumns=2&instanceuids=" + CT(1) + "," + kUnknown +
                                   "," + CT(3))
                .code,
            404);

  // Corner texts off the image make the film taller.
  if (fs::exists(kDroid)) {
    EXPECT_EQ(FinalText("printer", Print("printer", "PRINTER", {CT(1), CT(2)}, 1, 2, "offimage")),
              "Successfully printed dicom data.");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dcmprscp_->StoredImages().size() == 5; }));
    int taller = 0;
    for (const std::string& image : dcmprscp_->StoredImages()) {
      const std::string rows = DumpLine(image, "0028,0010");
      const int value = std::atoi(rows.c_str() + 15);
      if (value > 522 && value != 1039) ++taller;
    }
    EXPECT_EQ(taller, 1);
  }

  // An RGB first instance prints on a grayscale printer.
  EXPECT_EQ(FinalText("printer", Print("printer", "PRINTER", {kRGB, CT(1)}, 1, 2)),
            "Successfully printed dicom data.");
  // The first instance missing: the other pages still print.
  EXPECT_EQ(FinalText("printer", Print("printer", "PRINTER", {kUnknown, CT(1), CT(2)}, 1, 1)),
            "Successfully printed dicom data.");
  // An instance the user's rules hide is neither printed nor previewed.
  EXPECT_EQ(FinalText("ruled", Print("ruled", "PRINTER", {kHidden}, 1, 1)),
            "Failed to load any image to print.");
  EXPECT_EQ(Preview("ruled", "filmindex=0&filmrows=1&filmcolumns=1&instanceuids=" + kHidden).code, 404);
  EXPECT_EQ(Preview("printer", "filmindex=0&filmrows=1&filmcolumns=1&instanceuids=" + kHidden).code, 200);
  const std::size_t printed = fs::exists(kDroid) ? 8 : 7;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return dcmprscp_->StoredImages().size() == printed; }))
      << dcmprscp_->StoredImages().size();
  std::size_t monochrome = 0;
  for (const std::string& image : dcmprscp_->StoredImages())
    monochrome += DumpLine(image, "0028,0004").find("MONOCHROME2") != std::string::npos ? 1 : 0;
  EXPECT_EQ(monochrome, printed);
}

TEST_F(DicomPrintProcess, RefusalsOfThePrinter) {
  // TLS asked for, a plain printer: no association, nothing in the clear.
  const std::string before = dcmprscp_->Output();
  const std::string tls = FinalText("printer", Print("printer", "TLSPRN", {CT(1)}, 1, 1));
  EXPECT_EQ(tls, "Failed to connect to printer. AETitle: TLSPRN, IP Address: 127.0.0.1, Port: " +
                     std::to_string(dcmprscp_->Port()) + ".");
  EXPECT_EQ(dcmprscp_->Output().find("TLSPRN", before.size()), std::string::npos) << dcmprscp_->Output();
  EXPECT_TRUE(dcmprscp_->StoredImages().empty());

  // The printer refuses the first page: its status, no second page.
  const std::string refused = FinalText("printer", Print("printer", "FAILPRN", {CT(1), CT(2)}, 1, 1));
  EXPECT_EQ(
      refused.rfind("Unable to connect or print data. Receiver: \"Loginname: FAILPRN, AETitle: FAILPRN, IP "
                    "Address: 127.0.0.1, ID: " +
                        printers_["FAILPRN"] + ".\". Status message: ",
                    0),
      0u)
      << refused;
  EXPECT_EQ(scripted_->RequestKinds(),
            (std::vector<std::string>{"get", "session", "box", "set", "action", "delete"}));
}

}  // namespace
