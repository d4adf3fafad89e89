// WADO-URI, structured reports and the radiation exposure page of the real
// server: objects written with pydicom, ffmpeg and pdf2dcm, stored with
// storescu, fetched with curl under signed-in sessions and checked with
// dcmdump, file, ffprobe and cmp.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;

// Dotted tails below the root are study, series and instance: kCT is instance .1.1.1, so its study
// is .1 and its series .1.1. The dose rows and the access log queries build their UIDs from the
// same root, so renumbering a fixture means changing those strings too.
const std::string kRoot = "1.2.826.0.1.3680043.2.1125.77.60";
const std::string kCT = kRoot + ".1.1.1";
const std::string kMulti = kRoot + ".1.2.1";
const std::string kH264 = kRoot + ".1.3.1";
const std::string kMpeg2 = kRoot + ".1.4.1";
const std::string kPdf = kRoot + ".1.5.1";
const std::string kHtmlPdf = kRoot + ".1.6.1";
const std::string kSR = kRoot + ".1.8.1";
const std::string kOther = kRoot + ".2.1.1";

/// One server with a web and a DICOM instance, the WADO fixtures stored,
/// three RADIATIONEXPOSURE rows and three users signed in:
///   reader  web_access, pacs_fullread
///   ruled   web_access and a rule that hides OTHER^PERSON
///   none    web_access only
class WadoProcess : public servertest::TWebInstanceProcess {
 protected:
  // The order matters: configuration, font and database rows are in place before Start, the
  // objects are sent to the running server, and the sign-ins come last. A failing ASSERT here ends
  // the setup, and the test body is then not run.
  void SetUp() override {
    WriteWebConfig(" LoginLayout=\"layouts/white/\"", " VideoConverter=\"/usr/bin/ffmpeg\"");
    // Corner texts are drawn in the configured font, "Arial".
    std::filesystem::create_directories(data_ + "fonts");
    // copy_file throws if the font is missing or the target already exists, so a machine without
    // Liberation Sans fails here and not at the first annotated image.
    std::filesystem::copy_file("/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
                               data_ + "fonts/Arial.ttf");
    {
      // The connection lives only in this block; it is closed and released before the server
      // starts.
      auto db = NewDatabase();
      AddModality(*db);
      users_["reader"] = servertest::AddWebUser(*db, "reader", {"web_access", "pacs_fullread"});
      // The rule is an SQL condition on the patient name column. The prefix match on OTHER is
      // enough to hide OTHER^PERSON and leaves the other patients visible.
      users_["ruled"] =
          servertest::AddWebUser(*db, "ruled", {"web_access"}, {"p.dcm100010 not like 'OTHER%'"});
      users_["none"] = servertest::AddWebUser(*db, "none", {"web_access"});
      // The date filter is read in the session's format.
      EXPECT_TRUE(db->AddUserSetting(users_["reader"], "global", "dateformat", "dd.mm.yyyy"));
      // Together with the format above this makes 03.03.2024 a readable date for reader, which the
      // date filter of the exposure page relies on.
      EXPECT_TRUE(db->AddUserSetting(users_["reader"], "global", "dateseparator", "."));
      db->SetConnected(false);
    }
    // Dose rows of the three studies, written as the monitor would.
    TRun rows =
        Sql("insert into RADIATIONEXPOSURE (ID, LASTUPDATE, DCM20000D, DCM181030, DOSEPRODUCT) values "
            "('R1', current_timestamp, '" +
            kRoot +
            ".1', 'Chest', 1.5);\n"
            "insert into RADIATIONEXPOSURE (ID, LASTUPDATE, DCM20000D, DCM181030, DOSEPRODUCT) values "
            "('R2', current_timestamp, '" +
            kRoot +
            ".2', 'Head', 2.25);\n"
            "insert into RADIATIONEXPOSURE (ID, LASTUPDATE, DCM20000D, DCM181030, DOSEPRODUCT) values "
            "('R3', current_timestamp, '" +
            kRoot + ".3', 'Abdomen', 3);\n");
    ASSERT_EQ(rows.status, 0) << rows.output;
    Start();
    const std::vector<std::string> files = WriteFixtures(dir_.Path() + "in", "wado");
    // Nine files are written; the loop below drops the two videos by a substring of their names,
    // which leaves the seven counted after the first store. Adding a fixture changes both numbers.
    ASSERT_EQ(files.size(), 9u);
    std::vector<std::string> plain;
    for (const auto& f : files)
      if (f.find("h264") == std::string::npos && f.find("mpeg2") == std::string::npos) plain.push_back(f);
    // With -R storescu proposes only the presentation contexts that the given files need.
    TRun store = servertest::StoreSCU(dicomPort_, "-R -aet MOD -aec ARCHIVE", plain);
    // Counting the objects reported as stored makes a single refused file fail here, rather than
    // as a puzzling 404 in the test.
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 7u) << store.output;
    // storescu proposes a video syntax only when told to (-xn H.264 High
    // Profile 4.1, -xm MPEG-2 Main Profile @ Main Level); the archive takes
    // it as sent.
    TRun h264 =
        servertest::StoreSCU(dicomPort_, "-R -xn -aet MOD -aec ARCHIVE", {dir_.Path() + "in/w03-h264.dcm"});
    TRun mpeg2 =
        servertest::StoreSCU(dicomPort_, "-R -xm -aet MOD -aec ARCHIVE", {dir_.Path() + "in/w04-mpeg2.dcm"});
    ASSERT_EQ(servertest::ReportedStored({h264, mpeg2}).size(), 2u) << h264.output << mpeg2.output;
    // A successful sign-in answers with a redirect, hence 303. The later Get calls name one of
    // these users to choose the session.
    for (const char* user : {"reader", "ruled", "none"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  /// The answer's body saved as a file, for the tools that read files.
  std::string Saved(const servertest::TWebAnswer& answer) {
    // The counter is raised before use, giving answer-1, answer-2 and so on, so an earlier answer
    // stays on disk while a later one is examined.
    const std::string file = dir_.Path() + "answer-" + std::to_string(++answers_);
    testsupport::WriteFile(file, answer.body);
    return file;
  }
  // Status and headers are dropped here. The body of a refusal is saved just the same, so the
  // check on the tool's output has to notice it.
  std::string SavedGet(const std::string& user, const std::string& path) { return Saved(Get(user, path)); }

  static bool Has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
  }

  int answers_ = 0;
  // Maps the login name to the id that AddWebUser returned; settings and access log rows are keyed
  // by that id, not by the name.
  std::map<std::string, std::string> users_;
};

// All blocks share one server and one set of sessions, and each WADO request may add to the access
// log counted at the end. A further request by ruled, or one for kOther by any user, can therefore
// change the expected counts. A failing ASSERT in a block leaves the whole test, while an EXPECT
// lets it go on.
TEST_F(WadoProcess, ObjectsPagesAndAccess) {
  using servertest::TWebAnswer;
  const std::string wado = "/pacs/wado?objectUID=";
  {
    SCOPED_TRACE("DICOM answers");
    TWebAnswer dicom = Get("reader", wado + kCT + "&contentType=application/dicom");
    ASSERT_EQ(dicom.code, 200);
    EXPECT_TRUE(Has(dicom.headers, "filename=\"" + kCT + ".dcm\"")) << dicom.headers;
    TRun dump = Shell("dcmdump " + Saved(dicom));
    // Element (0002,0010) is the transfer syntax in the file header. Without a transferSyntax
    // parameter this object comes as explicit little endian.
    EXPECT_TRUE(Has(dump.output, "(0002,0010) UI =LittleEndianExplicit")) << dump.output;
    EXPECT_TRUE(Has(dump.output, "[WADO^TEST]"));
    TRun implicit = Shell(
        "dcmdump " +
        SavedGet("reader", wado + kCT + "&contentType=application/dicom&transferSyntax=1.2.840.10008.1.2"));
    EXPECT_TRUE(Has(implicit.output, "(0002,0010) UI =LittleEndianImplicit")) << implicit.output;
    // 1.2.840.10008.1.2.4.50 is JPEG Baseline. Asking for it is no error here: the answer falls
    // back to explicit little endian.
    TRun jpegAsked =
        Shell("dcmdump " + SavedGet("reader", wado + kCT +
                                                  "&contentType=application/dicom&transferSyntax="
                                                  "1.2.840.10008.1.2.4.50"));
    EXPECT_TRUE(Has(jpegAsked.output, "(0002,0010) UI =LittleEndianExplicit")) << jpegAsked.output;
    // No codec decodes H.264: the object keeps its syntax and its fragments,
    // byte for byte.
    const std::string video = SavedGet("reader", wado + kH264 + "&contentType=application/dicom");
    TRun h264 = Shell("dcmdump +P 0002,0010 " + video);
    EXPECT_TRUE(Has(h264.output, "MPEG4HighProfile/Level4.1")) << h264.output;
    // The fragments after the offset table, joined in their order.
    auto fragments = [&](const std::string& name, const std::string& file) {
      // Each call needs a folder of its own, because the cat below joins whatever raw files it
      // finds there.
      const std::string folder = dir_.Path() + name;
      std::filesystem::create_directories(folder);
      // dcmdump +W writes each fragment to a numbered raw file. ls -v sorts by number, so fragment
      // 10 follows 9 and not 1. The dump text goes to /dev/null so that the output holds fragment
      // bytes alone, and the && chain passes a dcmdump failure on as the status.
      return Shell("dcmdump +W " + folder + " " + file + " >/dev/null && cd " + folder +
                   " && cat $(ls -v | grep -v '\\.0\\.raw$')");
    };
    TRun answered = fragments("frames-answered", video);
    TRun sent = fragments("frames-sent", dir_.Path() + "in/w03-h264.dcm");
    EXPECT_EQ(answered.status, 0) << answered.output;
    // Guards the comparison below: two empty outputs would also be equal.
    EXPECT_GT(sent.output.size(), 1000u);
    // Comparing inside EXPECT_TRUE keeps the binary data out of a failure message, which shows the
    // two sizes instead.
    EXPECT_TRUE(answered.output == sent.output) << answered.output.size() << " " << sent.output.size();
    TRun anonymous = Shell("dcmdump +P 0010,0010 +P 0010,0020 " +
                           SavedGet("reader", wado + kCT + "&contentType=application/dicom&anonymize=yes"));
    EXPECT_FALSE(Has(anonymous.output, "WADO^TEST")) << anonymous.output;
    EXPECT_FALSE(Has(anonymous.output, "[WADO-1]")) << anonymous.output;
    // The same request with an annotation parameter added is refused as a whole.
    EXPECT_EQ(
        Get("reader", wado + kCT + "&contentType=application/dicom&anonymize=yes&annotation=patient").code,
        404);
  }
  {
    SCOPED_TRACE("rendered images");
    TWebAnswer jpeg = Get("reader", wado + kCT);
    ASSERT_EQ(jpeg.code, 200);
    EXPECT_TRUE(Has(jpeg.headers, "Content-type: image/jpeg")) << jpeg.headers;
    EXPECT_TRUE(Has(jpeg.headers, "filename=\"" + kCT + ".jpeg\""));
    // 604800 seconds are seven days; private keeps the image out of shared caches.
    EXPECT_TRUE(Has(jpeg.headers, "Cache-Control: private, max-age=604800"));
    EXPECT_TRUE(Has(Shell("file " + Saved(jpeg)).output, "512x512"));
    EXPECT_TRUE(
        Has(Shell("file " + SavedGet("reader", wado + kCT + "&rows=256&columns=256")).output, "256x256"));
    // The upper case spelling checks that the content type is matched without regard to case.
    EXPECT_TRUE(
        Has(Shell("file " + SavedGet("reader", wado + kCT + "&contentType=IMAGE/PNG")).output, "PNG image"));
    TWebAnswer annotated = Get("reader", wado + kCT + "&annotation=patient");
    EXPECT_TRUE(Has(Shell("file " + Saved(annotated)).output, "JPEG")) << annotated.code << annotated.body;
    EXPECT_EQ(Get("reader", wado + kCT + "&contentType=image/gif").code, 404);
    // 16385 is one more than 2 to the power of 14; such a size is refused, not scaled down to fit.
    EXPECT_EQ(Get("reader", wado + kCT + "&rows=16385").code, 404);
    // A region takes four numbers. With three given, the fourth is read as an empty string, and
    // the conversion error named below becomes a 500 and not a 404.
    TWebAnswer region = Get("reader", wado + kCT + "&region=0.1,0.2,0.3");
    EXPECT_EQ(region.code, 500);
    // The message may arrive with its quotes escaped for HTML or plain; either form passes.
    EXPECT_TRUE(Has(region.body, "&quot;&quot; is an invalid float") ||
                Has(region.body, "\"\" is an invalid float"))
        << region.body;
    // This UID is not among the stored fixtures, yet it answers with a JPEG, and without the
    // private cache header that stored images carry.
    TWebAnswer test = Get("reader", "/pacs/wado?objectUID=TESTINSTANCE00000");
    EXPECT_EQ(test.code, 200);
    EXPECT_TRUE(Has(Shell("file " + Saved(test)).output, "JPEG"));
    EXPECT_FALSE(Has(test.headers, "Cache-Control: private"));
  }
  {
    SCOPED_TRACE("video");
    TWebAnswer mp4 = Get("reader", wado + kH264);
    ASSERT_EQ(mp4.code, 200);
    EXPECT_TRUE(Has(mp4.headers, "Content-type: video/mp4")) << mp4.headers;
    TRun probe = Shell("ffprobe -v error -show_streams " + Saved(mp4));
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_TRUE(Has(probe.output, "codec_name=h264")) << probe.output;
    // A frame number turns the answer from the whole video into one still image.
    TWebAnswer second = Get("reader", wado + kH264 + "&frameNumber=2");
    EXPECT_TRUE(Has(second.headers, "Content-type: image/jpeg")) << second.headers;
    EXPECT_TRUE(Has(Shell("file " + Saved(second)).output, "JPEG image data")) << second.code;
    TWebAnswer mpeg2 = Get("reader", wado + kMpeg2);
    EXPECT_EQ(mpeg2.code, 200);
    EXPECT_TRUE(Has(mpeg2.headers, "Content-type: video/mp4")) << mpeg2.headers;
    // ffprobe names the container by its family, so an MP4 file reports a format name starting
    // with mov,mp4.
    TRun converted = Shell("ffprobe -v error -show_format -show_streams " + Saved(mpeg2));
    EXPECT_TRUE(Has(converted.output, "format_name=mov,mp4")) << converted.output;
    EXPECT_TRUE(Has(converted.output, "codec_type=video")) << converted.output;
    TWebAnswer multi = Get("reader", wado + kMulti + "&contentType=video/mp4");
    // On failure the last 3000 characters of the server log are shown. The size test avoids an
    // unsigned wrap: a log of 5000 starts at 2000, one of 800 at 0.
    EXPECT_EQ(multi.code, 200) << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
    EXPECT_TRUE(Has(Shell("ffprobe -v error -show_format " + Saved(multi)).output, "mp4"));
  }
  {
    SCOPED_TRACE("documents and reports");
    TWebAnswer pdf = Get("reader", wado + kPdf);
    ASSERT_EQ(pdf.code, 200);
    // Writes the PDF constant of the Python fixtures to doc.pdf, giving the comparison a source
    // that never passed through the archive.
    TRun original = Shell("/usr/bin/python3 -c \"import sys; sys.path.insert(0, '" +
                          std::string(VR_TEST_SOURCE_DIR) + "'); import pacs_fixtures; open('" + dir_.Path() +
                          "doc.pdf', 'wb').write(pacs_fixtures.PDF)\"");
    ASSERT_EQ(original.status, 0) << original.output;
    // cmp returns 0 only for identical files, so even one padding byte left at the end would fail.
    EXPECT_EQ(Shell("cmp " + Saved(pdf) + " " + dir_.Path() + "doc.pdf").status, 0);
    EXPECT_TRUE(Has(pdf.headers, "X-Content-Type-Options: nosniff"));
    TWebAnswer html = Get("reader", wado + kHtmlPdf);
    EXPECT_TRUE(Has(html.headers, "Content-type: application/pdf")) << html.headers;
    EXPECT_TRUE(Has(html.headers, "X-Content-Type-Options: nosniff"));
    TWebAnswer sr = Get("reader", wado + kSR);
    ASSERT_EQ(sr.code, 200);
    EXPECT_TRUE(Has(sr.headers, "Content-type: text/html"));
    const std::string& fragment = sr.body;
    // rfind with position 0 tests only the start of the text: the report must begin with this
    // markup, with no page head before it.
    EXPECT_EQ(fragment.rfind("<div class=\"srcontent\"><h2>", 0), 0u) << fragment;
    EXPECT_TRUE(Has(fragment, "&lt;img src=x onerror=alert(1)&gt;")) << fragment;
    // A browser that loads the fragment runs no script from it.
    if (std::filesystem::exists("/usr/bin/chromium")) {
      // The browser check runs only where Chromium is installed; elsewhere the escaped text above
      // is the only evidence.
      ASSERT_TRUE(testsupport::EnsureNodePeers());
      TRun browser = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-fragment.js " +
                           Saved(sr));
      EXPECT_EQ(browser.status, 0) << browser.output;
      EXPECT_TRUE(Has(browser.output, "SCRIPT_RAN false")) << browser.output;
      // The same value unescaped does run: the check can see a script.
      testsupport::WriteFile(dir_.Path() + "control.html", "<p><img src=x onerror=alert(1)></p>");
      TRun control = Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-fragment.js " +
                           dir_.Path() + "control.html");
      EXPECT_TRUE(Has(control.output, "SCRIPT_RAN true")) << control.output;
    }
  }
  {
    SCOPED_TRACE("rules");
    EXPECT_EQ(Get("ruled", wado + kOther).code, 404);
    EXPECT_EQ(Get("ruled", wado + kCT).code, 200);
    // This user may sign in but has neither full read nor a rule, and gets the same 404 as for a
    // hidden object.
    EXPECT_EQ(Get("none", wado + kCT).code, 404);
  }
  {
    SCOPED_TRACE("radiation exposure page");
    const std::string page = Get("reader", "/pacs/rem").body;
    const auto semicolon = page.find("SEMI;COLON");
    const auto first =
        page.find("WADO^TEST") != std::string::npos ? page.find("TEST WADO") : page.find("WADO");
    ASSERT_NE(semicolon, std::string::npos) << page;
    EXPECT_LT(semicolon, first);
    EXPECT_TRUE(Has(page, "OTHER"));
    const std::string day = Get("reader", "/pacs/rem?date=03.03.2024").body;
    EXPECT_TRUE(Has(day, "SEMI;COLON"));
    EXPECT_FALSE(Has(day, "OTHER"));
    // An unreadable date yields the message and no table, rather than the unfiltered list.
    const std::string bad = Get("reader", "/pacs/rem?date=nonsense").body;
    EXPECT_TRUE(Has(bad, "Unable to convert date"));
    EXPECT_FALSE(Has(bad, "managetable"));
    TWebAnswer csv = Get("reader", "/pacs/rem/download");
    EXPECT_EQ(csv.code, 200);
    const std::string& text = csv.body;
    EXPECT_EQ(text.rfind("Study Date;Patient's Name;Protocol Name;Dose Product\r\n", 0), 0u) << text;
    // The name contains the separator of the file, so it must be quoted or it would spill into the
    // next column. One or two spaces between the name parts are accepted.
    EXPECT_TRUE(Has(text, "\"ANN SEMI;COLON\"") || Has(text, "\"ANN  SEMI;COLON\"")) << text;
    // One header and three dose rows make four line ends, the last row included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(Get("reader", "/pacs/rem/Download").code, 404);
    // The parameter decodes to a quote, a closing bracket and a script tag, which would break out
    // of an attribute if echoed unescaped.
    const std::string reflected = Get("reader", "/pacs/rem?date=%22%3E%3Cscript%3E").body;
    EXPECT_FALSE(Has(reflected, "\"><script>")) << reflected;
    const std::string ruled = Get("ruled", "/pacs/rem").body;
    EXPECT_FALSE(Has(ruled, "OTHER"));
    EXPECT_TRUE(Has(ruled, "SEMI;COLON"));
  }
  // The server is stopped first, so no request can add log rows while they are counted.
  Stop();
  {
    SCOPED_TRACE("access log");
    // Each result carries a tag. N counts the rows of ruled: two requests were made, and only the
    // served kCT leaves one. H stays 0 because the refused kOther is not logged. T joins access
    // type 3 and module pacs for the series of kCT.
    TRun rows = Sql("select 'N=' || count(*) from ACCESSLIST where submodule = 'wado' and userid = '" +
                    users_["ruled"] +
                    "';\nselect 'H=' || count(*) from ACCESSLIST where submodule = 'wado' and "
                    "dcm20000e = '" +
                    kRoot +
                    ".2.1';\nselect 'T=' || accesstype || module from ACCESSLIST where "
                    "submodule = 'wado' and userid = '" +
                    users_["reader"] + "' and dcm20000e = '" + kRoot + ".1.1';");
    EXPECT_TRUE(Has(rows.output, "N=1")) << rows.output;
    EXPECT_TRUE(Has(rows.output, "H=0")) << rows.output;
    EXPECT_TRUE(Has(rows.output, "T=3pacs")) << rows.output;
  }
}

}  // namespace
