// The print client: its three request datasets as DCMTK reads them (golden
// dumps), the print sequence against DCMTK's dcmprscp, and the statuses and
// the film box without image box of a scripted print SCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "imaging/FPImage.h"
#include "platform/IDGenerator.h"
#include "platform/Stream.h"
#include "support/NodePeers.h"
#include "support/PeerCertificate.h"
#include "support/PrintPeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "web/jobs/DicomPrintFilmCreator.h"
#include "web/jobs/PrintDicomClient.h"

namespace {

using testsupport::Shell;

// `command -v` exits with 0 when the shell can find the program, and its output is discarded. The
// name goes into the command line unquoted, so pass plain program names.
bool HaveProgram(const std::string& name) { return Shell("command -v " + name + " >/dev/null").status == 0; }

// Builds the string from pointer and length, so zero bytes inside the dataset do not cut it short.
std::string Bytes(TMemoryStream& stream) {
  auto bytes = stream.Bytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// DCMTK's listing of a bare explicit VR little endian dataset, without the
// comment lines of its header.
std::string Dump(TDicomDataset& dataset, const std::string& folder, const std::string& name) {
  // The stream holds the dataset alone, with no file meta header. That is why dcmdump gets `-f`
  // (read a bare dataset) and `-te` (take it as explicit VR little endian): it has no header to
  // learn the syntax from. `+L` prints long values in full, so a difference late in the pixel data
  // still shows up.
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  const std::string file = folder + name + ".bin";
  testsupport::WriteFile(file, Bytes(stream));
  const auto run = Shell("dcmdump -q -f -te +L '" + file + "'");
  std::istringstream lines(run.output);
  std::string line, text;
  // Blank lines go as well as comment lines, and each kept line ends in a newline. A golden file
  // must have the same shape, including the newline after its last line, because the texts are
  // compared whole.
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    text += line + "\n";
  }
  return text;
}

// A golden file that cannot be opened yields an empty string, so the comparison with a real dump
// fails instead of the test aborting.
std::string Golden(const std::string& name) {
  std::ifstream in(std::filesystem::path(VR_TEST_SOURCE_DIR) / "golden" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  dataset.AddNewElement(tag)->AddString(value);
}

// A film page as the film creator leaves it, small: `columns` x `rows`
// pixels of 8-bit RGB or 12 bits in 16 MONOCHROME2.
std::unique_ptr<TFileDicomDataset> SmallFilm(bool colour, int columns, int rows,
                                             const std::vector<std::uint8_t>& pixels) {
  // The caller supplies the pixel bytes in file order, and their number is not checked here:
  // columns x rows x 3 for colour, columns x rows x 2 for grey, low byte first. A 3 x 2 grey page
  // and a 2 x 2 colour page both take 12 bytes.
  auto film = std::make_unique<TFileDicomDataset>();
  film->AddNewElement(0x00280002)->AddInteger(colour ? 3 : 1);
  Put(*film, 0x00280004, colour ? "RGB" : "MONOCHROME2");
  film->AddNewElement(0x00280010)->AddInteger(rows);
  film->AddNewElement(0x00280011)->AddInteger(columns);
  // Bits allocated, bits stored and high bit belong together: 8, 8, 7 for colour and 16, 12, 11
  // for grey. The high bit is one below the bits stored.
  film->AddNewElement(0x00280100)->AddInteger(colour ? 8 : 16);
  film->AddNewElement(0x00280101)->AddInteger(colour ? 8 : 12);
  film->AddNewElement(0x00280102)->AddInteger(colour ? 7 : 11);
  film->AddNewElement(0x00280103)->AddInteger(0);
  film->AddNewElement(0x00281050)->AddFloat(2048);  // not part of the image box
  // The value representation follows the sample size: OB for 8-bit samples, OW for 16-bit words.
  // The element is filled first and then moved into the film, which owns it from there on;
  // `pixelData` must not be used after that.
  auto pixelData = std::make_unique<TImageDataElement>(0x7FE00010, colour ? VR_OB : VR_OW);
  pixelData->SetTransferSyntax(TExplicitVRLittleEndian);
  pixelData->AddFrame(pixels);
  film->AddElement(std::move(pixelData));
  return film;
}

// A real page of the film creator: two tiles side by side, 1039 x 522.
std::unique_ptr<TFileDicomDataset> CreatorFilm(const std::string& photometric) {
  TFileDicomDataset source;
  Put(source, 0x00100010, "DOE^JANE");
  Put(source, 0x0020000D, "1.2.826.0.1.3680043.9.45.2");
  Put(source, 0x00280004, photometric);
  TDicomPrintFilmCreator creator(source);
  creator.SetColumns(2);
  // The tiles differ in red alone, so the two halves of the page are not the same picture. Two
  // tiles of 512 x 512 account for 1024 of the 1039 columns and 512 of the 522 rows.
  for (std::uint16_t red : {std::uint16_t{20000}, std::uint16_t{60000}}) {
    TFPMemoryImage tile;
    tile.SetSize(512, 512);
    tile.Fill({red, 30000, 1000, 65535});
    creator.AddImage(tile);
  }
  return creator.CreateFilmDataset();
}

// Fixture for the tests that build their own client and printer. The ID generator is created once,
// before the first test of the suite.
class PrintClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CreateGlobalIDGenerator(); }

  // Returns a configured client that is not connected yet; the test calls ConnectToPrinter itself
  // and can change settings such as TLS or identity before that.
  std::unique_ptr<TPrintDicomClient> Client(int port, const std::string& calledAE) {
    auto client = std::make_unique<TPrintDicomClient>();
    client->Host = "127.0.0.1";
    client->Port = std::to_string(port);
    client->SetCallingAETitle("VRPRINTSCU");
    client->SetCalledAETitle(calledAE);
    client->TimeOut = 20000;
    return client;
  }

  // GoogleTest builds a new fixture object per test, so tests do not share this folder. File names
  // are appended to Path() directly, which relies on it ending in a separator.
  testsupport::TTempDir dir_;
};

TEST_F(PrintClientTest, RequestDatasetsMatchTheirGoldenDumps) {
  if (!HaveProgram("dcmdump")) VR_TOOL_MISSING("dcmdump is not installed");
  struct Case {
    std::string name;
    std::unique_ptr<TDicomDataset> dataset;
  };
  // 3 x 2 grey pixels, and 2 x 2 colour pixels (red, green, blue, white)
  // that the image box turns into their luminance.
  auto grey =
      SmallFilm(false, 3, 2, {0x00, 0x00, 0xFF, 0x0F, 0x34, 0x12, 0x01, 0x00, 0x00, 0x08, 0x10, 0x00});
  // Pixel aspect ratio takes two values, so the second call finds the element just created and
  // appends to it, giving 1\1. The grey words above read low byte first as 0, 4095, 4660, 1, 2048
  // and 16; 4660 (0x1234) lies beyond the 4095 that 12 bits can hold.
  grey->AddNewElement(0x00280034)->AddInteger(1);
  grey->FindElement(0x00280034)->AddInteger(1);
  auto colour =
      SmallFilm(true, 2, 2, {0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  // Filled by push_back because the cases own their datasets through unique_ptr, and an
  // initializer list could only copy them.
  std::vector<Case> cases;
  cases.push_back({"print_film_session.txt", std::make_unique<TBasicFilmSessionDateset>()});
  cases.push_back({"print_film_box.txt",
                   std::make_unique<TBasicFilmBoxDateset>("1.2.826.0.1.3680043.9.45.9", "PORTRAIT", 1, 1)});
  cases.push_back({"print_film_box_no_orientation.txt",
                   std::make_unique<TBasicFilmBoxDateset>("1.2.826.0.1.3680043.9.45.9", "", 3, 2)});
  cases.push_back(
      {"print_image_box_grey.txt", std::make_unique<TBasicGrayscaleImageBoxDataset>("NORMAL", *grey)});
  cases.push_back(
      {"print_image_box_colour.txt", std::make_unique<TBasicGrayscaleImageBoxDataset>("REVERSE", *colour)});
  // The case name serves both as golden file name and as the stem of the temporary file, so it
  // must be unique. EXPECT lets the remaining cases run after a mismatch.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Dump(*c.dataset, dir_.Path(), c.name), Golden(c.name));
  }
  // The colour film itself is not changed.
  EXPECT_EQ(colour->FindElement(0x00280004)->GetString(0), "RGB");
  // 2 x 2 pixels of three bytes make 12; a conversion to grey in place would alter this size or
  // the photometric interpretation.
  EXPECT_EQ(colour->FindElement(0x7FE00010)->GetFrame(0)->size(), 12u);
}

TEST_F(PrintClientTest, ProposesBothPrintMetaClassesWithTheUncompressedSyntaxes) {
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  testsupport::TScriptedPrintScp scp(dir_.Path());
  ASSERT_TRUE(scp.Started()) << scp.Output();
  auto client = Client(scp.Port(), "ANYPRINTER");
  ASSERT_TRUE(client->ConnectToPrinter());
  // ASSERT, not EXPECT: the items below are read by index, which needs both contexts to be there.
  ASSERT_EQ(client->ProposedContexts.GetCount(), 2u);
  // Implicit little endian, explicit little endian and explicit big endian. The vectors are
  // compared whole, so the order of the proposal is checked too.
  const std::vector<std::string> syntaxes{"1.2.840.10008.1.2", "1.2.840.10008.1.2.1", "1.2.840.10008.1.2.2"};
  EXPECT_EQ(client->ProposedContexts.GetItem(0).AbstractSyntax, "1.2.840.10008.5.1.1.9");
  // DICOM allows only odd presentation context IDs, hence 1 and 3 for the grayscale and the colour
  // print meta class.
  EXPECT_EQ(client->ProposedContexts.GetItem(0).ID, 1);
  EXPECT_EQ(client->ProposedContexts.GetItem(0).TransferSyntaxes, syntaxes);
  EXPECT_EQ(client->ProposedContexts.GetItem(1).AbstractSyntax, "1.2.840.10008.5.1.1.18");
  EXPECT_EQ(client->ProposedContexts.GetItem(1).ID, 3);
  EXPECT_EQ(client->ProposedContexts.GetItem(1).TransferSyntaxes, syntaxes);
  EXPECT_TRUE(scp.WaitForOutput("ASSOCIATION VRPRINTSCU ANYPRINTER"));
  client->Release();
}

TEST_F(PrintClientTest, FailsToConnectWhereNothingListensAndRefusesToPrintWithoutAssociation) {
  const testsupport::THeldPort closed;  // nobody listens there
  auto client = Client(closed.Port(), "PRINTER");
  EXPECT_FALSE(client->ConnectToPrinter());
  auto film = SmallFilm(false, 1, 1, {0, 0});
  // A missing association is reported by an exception, not by a returned status, and the exact
  // text is part of what is checked.
  try {
    (void)client->PrintFilm(*film);
    ADD_FAILURE() << "no exception";
  } catch (const EDicomClientException& e) {
    EXPECT_STREQ(e.what(), "Not connected.");
  }
}

TEST_F(PrintClientTest, PrintsTwoPagesOnDcmprscpAsTwoFilmSessions) {
  if (!HaveProgram("dcmprscp") || !HaveProgram("dcmdump")) VR_TOOL_MISSING("DCMTK is not installed");
  testsupport::TDcmPrintScp printer(dir_.Path() + "printer");
  ASSERT_TRUE(printer.Started()) << printer.Output();
  auto client = Client(printer.Port(), printer.AETitle());
  std::vector<std::string> reports;
  // Collects the texts in the order they arrive; the checks below address them by position.
  client->OnStatusInfo = [&](const std::string& text, TDicomDataset*, void*) { reports.push_back(text); };
  ASSERT_TRUE(client->ConnectToPrinter()) << printer.Output();
  // A grey page, then a colour page, which goes out as grey.
  auto grey = CreatorFilm("MONOCHROME2");
  auto colour = CreatorFilm("RGB");
  EXPECT_EQ(client->PrintFilm(*grey), DSSuccess) << client->ErrorComment() << printer.Output();
  EXPECT_EQ(client->PrintFilm(*colour), DSSuccess) << client->ErrorComment() << printer.Output();
  client->Release();

  // Reports of N-GET, both N-CREATEs and the N-SET, per page.
  ASSERT_EQ(reports.size(), 8u);
  EXPECT_EQ(reports[0], "N-GET (PRINTER SOP Instance) Response:");
  // `rfind` with position 0 can match at the start only, so this is a "starts with" test. The text
  // must go on with a UID beginning with `1.`, whose remainder varies.
  EXPECT_EQ(reports[1].rfind("N-Create (Basic Film Session) Response: 1.", 0), 0u) << reports[1];
  EXPECT_EQ(reports[2].rfind("N-Create (Basic Film Box) Response: 1.", 0), 0u) << reports[2];
  // With four reports per page, indices 1 and 5 are the film session responses of the first and
  // second page. Differing texts mean differing session UIDs.
  EXPECT_NE(reports[1], reports[5]);

  ASSERT_EQ(printer.StoredImages().size(), 2u) << ::testing::PrintToString(printer.StoredImages());
  // The same checks hold for both files: the colour page must also arrive as 12 bits in 16
  // MONOCHROME2.
  for (const std::string& file : printer.StoredImages()) {
    SCOPED_TRACE(file);
    const auto dump = Shell("dcmdump -q '" + file + "'");
    EXPECT_NE(dump.output.find("(0028,0010) US 522"), std::string::npos) << dump.output;
    EXPECT_NE(dump.output.find("(0028,0011) US 1039"), std::string::npos);
    EXPECT_NE(dump.output.find("(0028,0100) US 16"), std::string::npos);
    EXPECT_NE(dump.output.find("(0028,0101) US 12"), std::string::npos);
    EXPECT_NE(dump.output.find("MONOCHROME2"), std::string::npos);
  }

  // The messages in order, twice, with different film sessions.
  const std::string output = printer.Output();
  std::vector<std::string> messages;
  // Matches requests only, since a response does not carry `RQ` there. From `Message Type : N-SET
  // RQ` the group captures `N-SET`.
  const std::regex message(R"(Message Type +: (N-\w+) RQ)");
  for (std::sregex_iterator it(output.begin(), output.end(), message), end; it != end; ++it) {
    messages.push_back((*it)[1]);
  }
  const std::vector<std::string> page{"N-GET", "N-CREATE", "N-CREATE", "N-SET", "N-ACTION", "N-DELETE"};
  std::vector<std::string> expected = page;
  expected.insert(expected.end(), page.begin(), page.end());
  EXPECT_EQ(messages, expected) << output;
  // The test sets neither layout, magnification nor orientation, so these values come from the
  // client itself. The doubled backslash is C++ escaping for `STANDARD\1,1`.
  EXPECT_NE(output.find("STANDARD\\1,1"), std::string::npos);
  EXPECT_NE(output.find("BILINEAR"), std::string::npos);
  EXPECT_NE(output.find("PORTRAIT"), std::string::npos);
}

TEST_F(PrintClientTest, PrintsOverTlsWithTheIdentityAndNeverInClearToAPlainPrinter) {
  if (!HaveProgram("dcmprscp") || !HaveProgram("openssl"))
    VR_TOOL_MISSING("DCMTK or openssl is not installed");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  const std::string certs = dir_.Path() + "certs/";
  std::filesystem::create_directories(certs);
  const auto made = testsupport::MakePeerCertificate(certs, "PrintCA");
  ASSERT_EQ(made.status, 0) << made.output;
  // Each test runs in a process of its own: the client trusts the test CA.
  ::setenv("SSL_CERT_FILE", (certs + "ca.pem").c_str(), 1);

  testsupport::TScriptedPrintScp::TOptions options;
  options.KeyFile = certs + "peer.key";
  options.CertificateFile = certs + "peer.pem";
  std::filesystem::create_directories(dir_.Path() + "tls");
  testsupport::TScriptedPrintScp tlsPrinter(dir_.Path() + "tls", options);
  ASSERT_TRUE(tlsPrinter.Started()) << tlsPrinter.Output();
  testsupport::TDcmPrintScp plainPrinter(dir_.Path() + "plain");
  ASSERT_TRUE(plainPrinter.Started()) << plainPrinter.Output();

  // Both printers run at once and so have different ports, which lets the port tell them apart.
  // The client settings are identical, so the outcome depends on whether the peer speaks TLS.
  for (int port : {tlsPrinter.Port(), plainPrinter.Port()}) {
    auto client = Client(port, "PRINTER");
    client->SetUseTLS(true);
    // Identity type 2 is user name with passcode: the primary field carries the name, the
    // secondary the passcode. The scripted printer logs all three, which the check after the loop
    // waits for.
    client->OwnUserInfo.IdentityType = 2;
    client->OwnUserInfo.SetIdentityPrimaryField("printuser");
    client->OwnUserInfo.SetIdentitySecondaryField("printsecret");
    if (port == tlsPrinter.Port()) {
      ASSERT_TRUE(client->ConnectToPrinter()) << tlsPrinter.Output();
      auto film = SmallFilm(false, 2, 1, {0xFF, 0x0F, 0x00, 0x00});
      EXPECT_EQ(client->PrintFilm(*film), DSSuccess);
      client->Release();
    } else {
      EXPECT_FALSE(client->ConnectToPrinter());
    }
  }
  EXPECT_TRUE(tlsPrinter.WaitForOutput("ASSOCIATION VRPRINTSCU PRINTER 2 printuser printsecret"))
      << tlsPrinter.Output();
  // One fully successful page makes six requests, from N-GET to N-DELETE.
  EXPECT_EQ(tlsPrinter.RequestKinds().size(), 6u) << tlsPrinter.Output();
  // The plain printer saw a TLS handshake at most, never an association
  // request with the identity.
  EXPECT_EQ(plainPrinter.Output().find("printuser"), std::string::npos) << plainPrinter.Output();
  EXPECT_EQ(plainPrinter.Output().find("N-GET"), std::string::npos);
}

// One scripted printer behaviour and what PrintFilm must make of it.
struct StatusCase {
  std::string name;
  // Maps a request kind to the status the printer answers, as four hex digits. The empty map is
  // the case where everything succeeds.
  std::map<std::string, std::string> statuses;
  bool noImageBox;
  TDimseStatus result;
  // The requests expected for one page, in order; the test expects this list twice.
  std::vector<std::string> kinds;
};

class PrintStatusTest : public ::testing::TestWithParam<StatusCase> {
 protected:
  static void SetUpTestSuite() { CreateGlobalIDGenerator(); }
  testsupport::TTempDir dir_;
};

// Covers which statuses decide the result. Those of N-GET and N-DELETE do not count, and warnings
// count as success. The first failure elsewhere becomes the result and skips the steps up to the
// delete: a refused film box gives get, session, box, delete. If the session itself is refused
// there is nothing to delete, and the page ends after two requests.
TEST_P(PrintStatusTest, AnswersTheFirstFailureAndStillDeletesTheSession) {
  const StatusCase& c = GetParam();
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  testsupport::TScriptedPrintScp::TOptions options;
  options.Statuses = c.statuses;
  options.NoImageBox = c.noImageBox;
  testsupport::TScriptedPrintScp scp(dir_.Path(), options);
  ASSERT_TRUE(scp.Started()) << scp.Output();
  TPrintDicomClient client;
  client.Host = "127.0.0.1";
  client.Port = std::to_string(scp.Port());
  client.SetCallingAETitle("VRPRINTSCU");
  client.SetCalledAETitle("PRINTER");
  client.SetFilmOrientation("");
  client.SetPolarity("REVERSE");
  ASSERT_TRUE(client.ConnectToPrinter());
  auto film = SmallFilm(false, 2, 1, {0xFF, 0x0F, 0x00, 0x00});
  // Two pages on one association, each a film session of its own.
  for (int page = 0; page < 2; ++page) {
    // The second page also shows that a failed page leaves the association usable.
    const TDimseStatus status = client.PrintFilm(*film);
    EXPECT_EQ(status, c.result) << DimseStatusText(status);
  }
  client.Release();
  // Request numbers start at 0, so two pages of six requests end with `REQUEST 11 `. Waiting for
  // the last one keeps the list below from being read too early, and the trailing space stops a
  // number from matching the beginning of a longer one.
  ASSERT_TRUE(scp.WaitForOutput("REQUEST " + std::to_string(2 * c.kinds.size() - 1) + " "));
  std::vector<std::string> twice = c.kinds;
  twice.insert(twice.end(), c.kinds.begin(), c.kinds.end());
  EXPECT_EQ(scp.RequestKinds(), twice) << scp.Output();

  // The film session asks for one copy; the film box names no orientation.
  TFileDicomDataset session;
  // Request 0 is the N-GET and request 1 creates the film session, in all cases, so this file
  // exists even where the session is refused.
  TFileStream sessionFile(scp.RequestFile(1), TFileMode::OpenRead);
  session.LoadFileFromStream(sessionFile);
  // (2000,0010) is the number of copies. ASSERT guards the dereference on the next line.
  ASSERT_NE(session.FindElement(0x20000010), nullptr);
  EXPECT_EQ(session.FindElement(0x20000010)->GetInteger(0), 1);
}

// The lambda at the end turns each case name into part of the test name, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Printer, PrintStatusTest,
    ::testing::Values(
        StatusCase{"AllSucceed", {}, false, DSSuccess, {"get", "session", "box", "set", "action", "delete"}},
        StatusCase{
            "NoImageBoxGivesNoNSet", {}, true, DSSuccess, {"get", "session", "box", "action", "delete"}},
        StatusCase{"PrinterStatusAndDeleteDoNotCount",
                   {{"get", "0110"}, {"delete", "0110"}},
                   false,
                   DSSuccess,
                   {"get", "session", "box", "set", "action", "delete"}},
        StatusCase{"WarningsPrint",
                   {{"set", "B604"}, {"action", "B603"}},
                   false,
                   DSSuccess,
                   {"get", "session", "box", "set", "action", "delete"}},
        // A warning creates the session and the film box all the same:
        // they are addressed by the UIDs the printer assigned.
        StatusCase{"SessionAndBoxWarningsPrint",
                   {{"session", "0001"}, {"box", "B605"}},
                   false,
                   DSSuccess,
                   {"get", "session", "box", "set", "action", "delete"}},
        StatusCase{"SessionAttributeWarningPrints",
                   {{"session", "0107"}},
                   false,
                   DSSuccess,
                   {"get", "session", "box", "set", "action", "delete"}},
        StatusCase{"NoSessionNothingFollows",
                   {{"session", "0213"}},
                   false,
                   DSResourceLimitation,
                   {"get", "session"}},
        StatusCase{"FilmBoxRefused",
                   {{"box", "0106"}},
                   false,
                   DSInvalidAttributeValue,
                   {"get", "session", "box", "delete"}},
        StatusCase{"ImageBoxRefused",
                   {{"set", "0110"}},
                   false,
                   DSProcessingFailure,
                   {"get", "session", "box", "set", "delete"}},
        StatusCase{"PrintRefused",
                   {{"action", "0213"}},
                   false,
                   DSResourceLimitation,
                   {"get", "session", "box", "set", "action", "delete"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
