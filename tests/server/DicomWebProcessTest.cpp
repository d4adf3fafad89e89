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

#include "InstanceProcess.h"
#include "db/DBInterface.h"
#include "platform/IDGenerator.h"
#include "support/Background.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using testsupport::ReadFile;
using testsupport::Shell;
using testsupport::TRun;

constexpr const char* kModalityRole = "CD013EE6C0516B687FA0A414E3799F7DA8AD4A33";
constexpr const char* kRoot = "1.2.826.0.1.3680043.2.1125.88";

struct THttp {
  int code = 0;
  std::string headers;
  std::string body;
  bool Has(const std::string& text) const { return body.find(text) != std::string::npos; }
};

/// The server with the DICOMweb fixtures stored and these parties:
///   u      web_access, pacs_fullread, pacs_writeto
///   doe    web_access and the access rule "p.dcm100010 like 'DOE%'"
///   none   web_access only
class DicomWebProcess : public servertest::TInstanceProcess {
 protected:
  void SetUp() override {
    if (Shell("which storescu isql-fb curl dcm2json dcmdump pdf2dcm node").status != 0)
      GTEST_SKIP() << "DCMTK, isql-fb, curl or node is missing";
    webPort_ = testsupport::FreePort();
    dicomPort_ = testsupport::FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(webPort_) + "/rest/";
    WriteConfig("<Web><Server0 Bind=\"127.0.0.1\" Port=\"" + std::to_string(webPort_) +
                "\"/></Web><Dicom AETitle=\"ARCHIVE\"><Server0 Bind=\"127.0.0.1\" Port=\"" +
                std::to_string(dicomPort_) + "\"/></Dicom>");
    Start();
    Stop();
    {
      CreateGlobalIDGenerator();
      auto db = dbitest::OpenDatabase(data_ + "rorivavore.vav", nullptr);
      TUserDetails modality;
      modality.AETitle = "MOD";
      modality.IPAddress = "127.0.0.1";
      modality.RoleID = kModalityRole;
      modality.UserType = "DICOMModality";
      modality.DicomAuthType = datDicom;
      modality.Status = 1;
      EXPECT_TRUE(db->AddUser(modality, {}, {}));
      const std::string u = servertest::AddWebUser(*db, "u", {"web_access", "pacs_fullread", "pacs_writeto"});
      // Corner texts: the patient's name in every modality but CT, which
      // shows the study date there; a setting that names no tag.
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.common.pos.tl.0", "00100010"));
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.CT.pos.tl.0", "00080020"));
      EXPECT_TRUE(db->AddUserSetting(u, "viewer", "anno.common.pos.br.4", "nothing"));
      servertest::AddWebUser(*db, "doe", {"web_access"}, {"p.dcm100010 like 'DOE%'"});
      servertest::AddWebUser(*db, "none", {"web_access"});
      db->SetConnected(false);
    }
    Start();
    TRun fixtures = Shell("/usr/bin/python3 " + std::string(VR_TEST_SOURCE_DIR) + "/dicomweb_fixtures.py " +
                          dir_.Path() + "in");
    ASSERT_EQ(fixtures.status, 0) << fixtures.output;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path() + "in")) {
      if (entry.path().filename() != "video.dcm") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 5u);
    TRun store = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(servertest::ReportedStored({store}).size(), 5u) << store.output;
    for (const char* user : {"u", "doe", "none"}) Login(user);
    THttp video = Curl("-b zevodaduvadu=" + sessions_["u"] +
                           " -X POST -H 'Content-Type: application/dicom' --data-binary @" + dir_.Path() +
                           "in/video.dcm",
                       "json/pacs");
    ASSERT_EQ(video.code, 201) << video.body;
  }

  THttp Curl(const std::string& args, const std::string& path) {
    const std::string headers = dir_.Path() + "headers.txt";
    const std::string body = dir_.Path() + "body.bin";
    TRun run = Shell("curl -s -g -D " + headers + " -o " + body + " -w '%{http_code}' " + args + " '" +
                     base_ + path + "'");
    THttp answer;
    answer.code = std::atoi(run.output.c_str());
    answer.headers = ReadFile(headers);
    answer.body = ReadFile(body);
    return answer;
  }

  THttp Get(const std::string& user, const std::string& path) {
    return Curl(user.empty() ? std::string() : "-b zevodaduvadu=" + sessions_[user], path);
  }

  void Login(const std::string& user) {
    THttp answer = Curl("", "json/login?loginname=" + user + "&passwd=pw-" + user);
    std::smatch m;
    std::regex_search(answer.body, m, std::regex("\"zevodaduvadu\"\\s*:\\s*\"([0-9A-F]{40})\""));
    ASSERT_GT(m.size(), 1u) << answer.body;
    sessions_[user] = m[1].str();
  }

  std::string Study() const { return std::string(kRoot) + ".1"; }
  std::string Instance(const std::string& series) const { return std::string(kRoot) + series + ".1"; }

  int webPort_ = 0;
  int dicomPort_ = 0;
  std::string base_;
  std::map<std::string, std::string> sessions_;
};

TEST_F(DicomWebProcess, ClientsFailuresRulesAndTheRestModule) {
  {
    SCOPED_TRACE("dicomweb-client");
    ASSERT_TRUE(testsupport::EnsureNodePeers());
    TRun peer =
        Shell("node " + testsupport::NodePeersDir() + "dicomweb-peer.js " + std::to_string(webPort_) + " " +
              sessions_["u"] + " " + dir_.Path() + "expect.json " + dir_.Path() + "storage 2>&1");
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
    const TCase cases[] = {
        {"", "studies", 401, "No valid session found!"},
        {"none", "studies", 401, nullptr},
        {"u", multi + "/thumbnail", 404, nullptr},
        {"u", "studies/" + Study(), 501, nullptr},
        {"u", "studies/" + Study() + "/series/" + kRoot + ".1.2", 501, nullptr},
        {"u", multi + "/frames/99", 500, nullptr},
        {"u", multi + "/frames/1,2", 500, nullptr},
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
      THttp answer = Get(c.user, rs + c.path);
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
    THttp studies = Get("doe", rs + "studies");
    EXPECT_EQ(studies.code, 200);
    EXPECT_TRUE(studies.Has(Study())) << studies.body;
    EXPECT_FALSE(studies.Has(std::string(kRoot) + ".2\"")) << studies.body;
    EXPECT_EQ(Get("doe", rs + "studies/" + kRoot + ".2/metadata").body, "[]");
    EXPECT_EQ(Get("doe", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".2.1").code, 404);
    EXPECT_EQ(Get("doe", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".1.1").code, 200);
    EXPECT_EQ(Get("doe", "json/pacs/" + Instance(".1.1")).code, 401);
  }
  {
    SCOPED_TRACE("rest pacs module");
    const std::string post = "-b zevodaduvadu=" + sessions_["u"] +
                             " -X POST -H 'Content-Type: application/dicom' --data-binary @" + dir_.Path() +
                             "post.dcm";
    THttp created = Curl(post, "json/pacs");
    EXPECT_EQ(created.code, 201) << created.body;
    EXPECT_TRUE(created.Has(std::string(kRoot) + ".3.1.1")) << created.body;
    THttp again = Curl(post, "json/pacs");
    EXPECT_EQ(again.code, 412) << again.body;
    THttp wrongType = Curl(
        "-b zevodaduvadu=" + sessions_["u"] + " -X POST -H 'Content-Type: text/plain' -d x", "json/pacs");
    EXPECT_EQ(wrongType.code, 501) << wrongType.body;
    // Objects come back as Part 10 files: native ones in explicit VR little
    // endian, compressed ones as stored.
    for (const auto& [uid, syntax] : {std::pair{std::string(kRoot) + ".3.1.1", "1.2.840.10008.1.2.1"},
                                      std::pair{Instance(".1.3"), "1.2.840.10008.1.2.4.102"}}) {
      SCOPED_TRACE(uid);
      THttp object = Get("u", "json/pacs/" + uid);
      EXPECT_EQ(object.code, 200);
      testsupport::WriteFile(dir_.Path() + "got.dcm", object.body);
      TRun dump = Shell("dcmdump -Un +P 0002,0010 " + dir_.Path() + "got.dcm");
      EXPECT_NE(dump.output.find(syntax), std::string::npos) << dump.output;
    }
    EXPECT_EQ(Get("u", "json/pacs/9.9.9").code, 404);
    THttp series = Get("u", "json/pacs/serieswithinstances/" + std::string(kRoot) + ".1.1");
    EXPECT_EQ(series.code, 200);
    EXPECT_TRUE(
        std::regex_search(series.body, std::regex(R"("mediatype"\s*:\s*\["IMAGE"\])", std::regex::icase)))
        << series.body;
    EXPECT_EQ(Get("u", "json/pacs/serieswithinstances/9.9.9").code, 404);
    THttp tests = Get("u", "json/pacs/testseries");
    EXPECT_EQ(tests.code, 200);
    EXPECT_GT(servertest::Count(tests.body, "\"lastupdate\""), 0u) << tests.body;
    EXPECT_EQ(Get("u", "json/pacs/testserieswithinstances/9.9.9").code, 404);
    struct TAnno {
      std::string uid;
      std::string line;  // a regular expression over the answer
    };
    const TAnno annotations[] = {
        {Instance(".1.1"), R"("tl\.0":"Study Date: [^"]*2024")"},
        {Instance(".1.4"), R"("tl\.0":"Patient[^:]*Name: [^"]*DOE")"},
        {Instance(".1.4"), R"("br\.4":": ")"},
    };
    for (const TAnno& a : annotations) {
      SCOPED_TRACE(a.line);
      THttp answer = Get("u", "json/pacs/annotations/" + a.uid);
      EXPECT_EQ(answer.code, 200);
      EXPECT_TRUE(std::regex_search(answer.body, std::regex(a.line))) << answer.body;
    }
    EXPECT_EQ(Get("u", "json/pacs/annotations/9.9.9").code, 404);
    EXPECT_EQ(Get("doe", "json/pacs/annotations/" + Instance(".2.1")).code, 404);
  }
  Stop();
  TRun rows =
      Sql("select 'META=' || count(*) from accesslist where module = 'dicomwebrs' and submodule = 'meta';\n"
          "select 'INSERT=' || count(*) from accesslist where module = 'restpacs' and submodule = 'insert';");
  EXPECT_EQ(rows.output.find("META=0"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("META="), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("INSERT=2"), std::string::npos) << rows.output;
}

}  // namespace
