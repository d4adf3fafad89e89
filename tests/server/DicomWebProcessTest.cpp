// DICOMweb and the REST PACS module of the real server: objects written
// with pydicom and pdf2dcm, stored with storescu, read back by the npm
// dicomweb-client, by curl and, after the server stopped, with isql-fb.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/process/InstanceProcess.h"

namespace {

using servertest::TWebAnswer;
using testsupport::Shell;
using testsupport::TRun;

// Runs the real server once on a fresh database and checks what its DICOMweb and REST interfaces
// answer to three users with different rights. The fixture's setup prepares the configuration,
// users and settings, starts the server, then stores five files over DICOM and a video over HTTP.
// The single test walks in order through a JavaScript client, a table of refused or empty
// requests, the access rule of one user and the REST module. It then stops the server and counts
// the access log rows those requests left, so adding or removing an upload changes the final
// numbers.
constexpr const char* kRoot = "1.2.826.0.1.3680043.2.1125.88";

/// The server with the DICOMweb fixtures stored and these parties:
///   u      web_access, pacs_fullread, pacs_writeto
///   doe    web_access and the access rule "p.dcm100010 like 'DOE%'"
///   none   web_access only
class DicomWebProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    // The command which ends with a non-zero status as soon as one of the names is not found, so
    // one check covers the whole list.
    if (Shell("which storescu isql-fb curl dcm2json dcmdump pdf2dcm node").status != 0)
      VR_TOOL_MISSING("DCMTK, isql-fb, curl or node is missing");
    WriteWebConfig("");
    {
      auto db = NewDatabase();
      AddModality(*db);
      const std::string u = servertest::AddWebUser(*db, "u", {"web_access", "pacs_fullread", "pacs_writeto"});
      // Corner texts: the patient's name in every modality but CT, which
      // shows the study date there; a setting that names no tag.
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.common.pos.tl.0", "00100010"));
      // The CT entry has the same position, tl.0, as the common one above; the annotation checks
      // at the end of the test depend on CT winning over common.
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.CT.pos.tl.0", "00080020"));
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.common.pos.br.4", "nothing"));
      servertest::AddWebUser(*db, "doe", {"web_access"}, {"p.dcm100010 like 'DOE%'"});
      servertest::AddWebUser(*db, "none", {"web_access"});
      // The connection is given up and the object leaves scope before Start, so the test holds no
      // database connection of its own while the server runs.
      db->SetConnected(false);
    }
    Start();
    std::vector<std::string> files;
    // The video is left out here because it goes in by HTTP further down. Five files must remain;
    // a fixture added to the script changes that count, and a failed assertion in SetUp keeps the
    // test body from running.
    for (const std::string& file : WriteFixtures(dir_.Path() + "in", "", "dicomweb_fixtures.py")) {
      if (std::filesystem::path(file).filename() != "video.dcm") files.push_back(file);
    }
    ASSERT_EQ(files.size(), 5u);
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 5u) << store.output;
    for (const char* user : {"u", "doe", "none"}) ASSERT_TRUE(RestLogin(user));
    // This upload is the first of the two inserts counted in the access log at the end of the
    // test.
    TWebAnswer video =
        Rest(SessionCookie("u") + " -X POST -H 'Content-Type: application/dicom' --data-binary @" +
                 dir_.Path() + "in/video.dcm",
             "json/pacs");
    ASSERT_EQ(video.code, 201) << video.body;
  }

  std::string Study() const { return std::string(kRoot) + ".1"; }
  // Takes the series suffix with its leading dot and appends instance number 1: ".1.2" gives
  // 1.2.826.0.1.3680043.2.1125.88.1.2.1.
  std::string Instance(const std::string& series) const { return std::string(kRoot) + series + ".1"; }
};

TEST_F(DicomWebProcess, ClientsFailuresRulesAndTheRestModule) {
  {
    SCOPED_TRACE("dicomweb-client");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    TRun peer =
        Shell("node " + testsupport::NodePeersDir() + "dicomweb-peer.js " + std::to_string(webPort_) + " " +
              sessions_["u"] + " " + dir_.Path() + "expect.json " + dir_.Path() + "storage 2>&1");
    // The exit status and the printed text are checked separately, so a FAIL line counts even if
    // the script ends with 0.
    EXPECT_EQ(peer.status, 0) << peer.output;
    EXPECT_EQ(peer.output.find("FAIL"), std::string::npos) << peer.output;
  }
  const std::string rs = "json/pacs/rs/";
  const std::string multi = "studies/" + Study() + "/series/" + kRoot + ".1.2/instances/" + Instance(".1.2");
  {
    SCOPED_TRACE("failures");
    struct TCase {
      const char* user;
      std::string path;
      int code;
      const char* body;  // nullptr: empty body
    };
    // An empty user name stands for a request without a session. The list "1,99" must fail just as
    // 99 does alone, so no partial answer is accepted. A search or metadata request that matches
    // nothing is a success with an empty array, whereas bulk data of an unknown instance is a 404.
    const TCase cases[] = {
        {"", "studies", 401, "No valid session found!"},
        {"none", "studies", 401, nullptr},
        {"u", multi + "/thumbnail", 404, nullptr},
        {"u", "studies/" + Study(), 501, nullptr},
        {"u", "studies/" + Study() + "/series/" + kRoot + ".1.2", 501, nullptr},
        {"u", multi + "/frames/99", 500, nullptr},
        {"u", multi + "/frames/1,99", 500, nullptr},
        {"u", multi + "/frames/-3", 500, nullptr},
        {"u", multi + "/frames/abc", 500, nullptr},
        {"u", multi + "/frames", 500, nullptr},
        {"u", "studies/" + Study() + "/bulkdata/" + Instance(".1.2") + "/00431234", 500, nullptr},
        {"u", "studies/" + Study() + "/bulkdata/" + Instance(".1.2") + "/7FE0", 500, nullptr},
        {"u", "studies/" + Study() + "/bulkdata/9.9.9/7FE00010", 404, nullptr},
        {"u", "studies/9.9.9/metadata", 200, "[]"},
        {"u", "studies?StudyDate=20990101", 200, "[]"},
        {"u", "nothing", 404, "Function not found"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.path);
      TWebAnswer answer = RestGet(c.user, rs + c.path);
      EXPECT_EQ(answer.code, c.code) << answer.body;
      if (c.body == nullptr) {
        // No failure envelope (the web server puts its own error page into
        // an empty answer).
        EXPECT_EQ(answer.body.find("\"rsp\""), std::string::npos) << answer.body;
      } else {
        EXPECT_TRUE(answer.Has(c.body)) << answer.body;
      }
    }
  }
  {
    SCOPED_TRACE("access rules");
    TWebAnswer studies = RestGet("doe", rs + "studies");
    EXPECT_EQ(studies.code, 200);
    EXPECT_TRUE(studies.Has(Study())) << studies.body;
    // The closing quote makes this match only the complete UID ending in .88.2, not a longer one
    // that merely begins with it, such as a series UID ending in .88.2.1.
    EXPECT_FALSE(studies.Has(std::string(kRoot) + ".2\"")) << studies.body;
    // A study hidden by the rule gets the same answer as the unknown study 9.9.9 in the table
    // above, so the reply does not reveal that it exists.
    EXPECT_EQ(RestGet("doe", rs + "studies/" + kRoot + ".2/metadata").body, "[]");
    EXPECT_EQ(RestGet("doe", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".2.1").code, 404);
    EXPECT_EQ(RestGet("doe", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".1.1").code, 200);
    // The series holding this object was just listed for doe with 200, yet fetching the object
    // itself is refused.
    EXPECT_EQ(RestGet("doe", "json/pacs/" + Instance(".1.1")).code, 401);
  }
  {
    SCOPED_TRACE("rest pacs module");
    // The option --data-binary sends the file unchanged; plain -d would strip line breaks and
    // damage the DICOM data. The same request is sent twice: the first creates the object, the
    // second meets it already stored and gets 412.
    const std::string post = SessionCookie("u") +
                             " -X POST -H 'Content-Type: application/dicom' --data-binary @" + dir_.Path() +
                             "post.dcm";
    TWebAnswer created = Rest(post, "json/pacs");
    EXPECT_EQ(created.code, 201) << created.body;
    EXPECT_TRUE(created.Has(std::string(kRoot) + ".3.1.1")) << created.body;
    TWebAnswer again = Rest(post, "json/pacs");
    EXPECT_EQ(again.code, 412) << again.body;
    TWebAnswer wrongType =
        Rest(SessionCookie("u") + " -X POST -H 'Content-Type: text/plain' -d x", "json/pacs");
    EXPECT_EQ(wrongType.code, 501) << wrongType.body;
    // Objects come back as Part 10 files: native ones in explicit VR little
    // endian, compressed ones as stored.
    for (const auto& [uid, syntax] : {std::pair{std::string(kRoot) + ".3.1.1", "1.2.840.10008.1.2.1"},
                                      std::pair{Instance(".1.3"), "1.2.840.10008.1.2.4.102"}}) {
      SCOPED_TRACE(uid);
      TWebAnswer object = RestGet("u", "json/pacs/" + uid);
      EXPECT_EQ(object.code, 200);
      testsupport::WriteFile(dir_.Path() + "got.dcm", object.body);
      // With -Un dcmdump prints UIDs as numbers; otherwise it would show the name of a known
      // transfer syntax and the search below would find nothing.
      TRun dump = Shell("dcmdump -Un +P 0002,0010 " + dir_.Path() + "got.dcm");
      EXPECT_NE(dump.output.find(syntax), std::string::npos) << dump.output;
    }
    EXPECT_EQ(RestGet("u", "json/pacs/9.9.9").code, 404);
    TWebAnswer series = RestGet("u", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".1.1");
    EXPECT_EQ(series.code, 200);
    EXPECT_TRUE(
        std::regex_search(series.body, std::regex(R"("mediatype"\s*:\s*\["IMAGE"\])", std::regex::icase)))
        << series.body;
    EXPECT_EQ(RestGet("u", "json/pacs/serieswithinstances/9.9.9").code, 404);
    TWebAnswer tests = RestGet("u", "json/pacs/testseries");
    EXPECT_EQ(tests.code, 200);
    EXPECT_GT(servertest::Count(tests.body, "\"lastupdate\""), 0u) << tests.body;
    EXPECT_EQ(RestGet("u", "json/pacs/testserieswithinstances/9.9.9").code, 404);
    struct TAnno {
      std::string uid;
      std::string line;  // a regular expression over the answer
    };
    // Instance .1.1.1 must show the study date from the CT setting, .1.4.1 the patient's name from
    // the common one. The setting "nothing" resolves to no tag, which leaves an empty label and an
    // empty value around ": ".
    const TAnno annotations[] = {
        {Instance(".1.1"), R"("tl\.0":"Study Date: [^"]*2024")"},
        {Instance(".1.4"), R"("tl\.0":"Patient[^:]*Name: [^"]*DOE")"},
        {Instance(".1.4"), R"("br\.4":": ")"},
    };
    for (const TAnno& a : annotations) {
      SCOPED_TRACE(a.line);
      TWebAnswer answer = RestGet("u", "json/pacs/annotations/" + a.uid);
      EXPECT_EQ(answer.code, 200);
      EXPECT_TRUE(std::regex_search(answer.body, std::regex(a.line))) << answer.body;
    }
    EXPECT_EQ(RestGet("u", "json/pacs/annotations/9.9.9").code, 404);
    // As with the series listing, an instance hidden from doe is answered like an unknown one.
    EXPECT_EQ(RestGet("doe", "json/pacs/annotations/" + Instance(".2.1")).code, 404);
  }
  Stop();
  // Joining label and count in SQL yields one piece of text such as INSERT=2, which can be
  // searched for whatever the column layout of isql-fb.
  TRun rows =
      Sql("select 'META=' || count(*) from accesslist where module = 'dicomwebrs' and submodule = 'meta';\n"
          "select 'INSERT=' || count(*) from accesslist where module = 'restpacs' and submodule = 'insert';");
  // The absence of META=0 would also hold if the query had failed, so the next check makes sure
  // that a count was printed.
  EXPECT_EQ(rows.output.find("META=0"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("META="), std::string::npos) << rows.output;
  // The two rows are the video from SetUp and the first post of post.dcm; the repeated post (412)
  // and the text/plain one (501) add none.
  EXPECT_NE(rows.output.find("INSERT=2"), std::string::npos) << rows.output;
}

}  // namespace
