// The RIS patient pages of the real server: a patient added twice in
// headless Chromium (the second time after the duplicate question), a
// patient whose name, stored by storescu, holds markup, shown as text on
// the search list, the details page and the visit page, and a patient
// renamed through the PACS patient page, whose stored files dcmdump reads
// back; the database is read with isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

/// The server with the web users clerk (every RIS right, the family name
/// as the patient search field) and admin (PACS administrator, who edits
/// patients on the PACS page), and the modality MOD.
class RisPatientProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      auto db = NewDatabase();
      const std::string clerk =
          servertest::AddWebUser(*db, "clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"});
      ASSERT_TRUE(db->AddUserSetting(clerk, "rispat", "searchfields.1", "00100010"));
      const std::string admin =
          servertest::AddWebUser(*db, "admin", {"web_access", "pacs_fullread", "web_pacsadmin"});
      ASSERT_TRUE(db->AddUserSetting(admin, "pacsaccept", "terms", "true"));
      ASSERT_TRUE(db->AddUserSetting(admin, "pacs", "searchfields.1", "00100010"));
      AddModality(*db);
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("clerk"), "303");
    ASSERT_EQ(SignIn("admin"), "303");
  }

  // dcmdump of the stored file (not its old copies) whose SOP Instance UID
  // is `sop`; empty when there is none. Texts are shown as their bytes.
  std::string DumpOfStored(const std::string& sop) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path() + "storage")) {
      const std::string path = entry.path().string();
      if (!entry.is_regular_file() || path.find("/DELETE/") != std::string::npos || !path.ends_with(".dcm"))
        continue;
      const TRun dump = Shell("dcmdump '" + path + "'");
      if (dump.output.find("(0008,0018) UI [" + sop + "]") != std::string::npos) return dump.output;
    }
    return {};
  }

  TRun Browser(const std::string& arguments) {
    return Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-ris-patient.js " +
                 base_ + " clerk pw-clerk " + arguments);
  }
};

TEST_F(RisPatientProcess, PatientAddedTwiceAndAHostileNameShownAsText) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  {
    SCOPED_TRACE("adding Doe^John twice");
    const TRun run = Browser("add");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("URL1 /ris/rispat/details?SERVERPATID="), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DUPLICATE yes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("LINK /ris/rispat/details?SERVERPATID="), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("URL2 /ris/rispat/details?SERVERPATID="), std::string::npos) << run.output;
    // The link of the question names the first patient.
    const std::size_t url1 = run.output.find("URL1 ");
    const std::size_t link = run.output.find("LINK ");
    ASSERT_NE(url1, std::string::npos);
    ASSERT_NE(link, std::string::npos);
    EXPECT_EQ(run.output.substr(url1 + 5, run.output.find('\n', url1) - url1 - 5),
              run.output.substr(link + 5, run.output.find('\n', link) - link - 5));
  }
  {
    SCOPED_TRACE("a hostile name");
    const std::string name = "<script>alert(1)</script>^X";
    WriteFile(
        dir_.Path() + "hostile.json",
        "[{\"file\":\"h.dcm\",\"sop\":\"1.2.826.0.1.3680043.9.7.1\",\"study\":\"1.2.826.0.1.3680043.9.7\","
        "\"series\":\"1.2.826.0.1.3680043.9.7.1\",\"name\":\"" +
            name + "\",\"id\":\"PH\"}]");
    const TRun stored = StoreFixtures(dir_.Path() + "hostile", "objects " + dir_.Path() + "hostile.json");
    ASSERT_EQ(stored.status, 0) << stored.output;
    const TRun run = Browser("show '<script>alert(1)</script>' '<script>alert(1)</script>'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("SEARCH yes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DETAILS yes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("VISITS yes\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DIALOGS 0\n"), std::string::npos) << run.output;
  }

  {
    SCOPED_TRACE("a new name on the PACS patient page rewrites the patient's files");
    // Three files of one patient: ISO_IR 100 with an Other Patient IDs
    // Sequence, UTF-8, and the default repertoire.
    const std::string sop = "1.2.826.0.1.3680043.9.8.1.";
    const std::vector<std::string> sets = {"ISO_IR 100", "ISO_IR 192", ""};
    std::string spec;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      spec += std::string(spec.empty() ? "[" : ",") + "{\"file\":\"l" + std::to_string(i) +
              ".dcm\",\"sop\":\"" + sop + std::to_string(i) +
              "\",\"study\":\"1.2.826.0.1.3680043.9.8\",\"series\":\"1.2.826.0.1.3680043.9.8.1\","
              "\"name\":\"LATIN^ANNA\",\"id\":\"PL\",\"charset\":\"" +
              sets[i] + "\"}";
    }
    WriteFile(dir_.Path() + "latin.json", spec + "]");
    const std::vector<std::string> files =
        WriteFixtures(dir_.Path() + "latin", "objects " + dir_.Path() + "latin.json");
    ASSERT_EQ(files.size(), 3u);
    const TRun others = Shell("dcmodify -nb -i '(0010,1002)[0].(0010,0020)=OTHER-PL' " + files[0] + " 2>&1");
    ASSERT_EQ(others.status, 0) << others.output;
    const TRun stored = servertest::StoreSCU(dicomPort_, "-aet MOD -aec ARCHIVE", files);
    ASSERT_EQ(stored.status, 0) << stored.output;
    ASSERT_NE(DumpOfStored(sop + "0").find("(0010,1002) SQ"), std::string::npos) << DumpOfStored(sop + "0");

    const servertest::TWebAnswer search = Get("admin", "/pacs?00100010.fn:1=LATIN");
    std::smatch link;
    ASSERT_TRUE(
        std::regex_search(search.body, link, std::regex("href=\"([^\"]*pacspat/edit\\?SERVERPATID[^\"]*)\"")))
        << search.body;
    const std::string edit = std::regex_replace(link[1].str(), std::regex("&amp;"), "&");
    auto rename = [&](const std::string& family) {
      return Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-pacs-patient.js " +
                   base_ + " admin pw-admin '" + edit + "' '" + family + "' save");
    };
    struct TFile {
      std::string charset;  // (0008,0005) afterwards
      std::string name;     // (0010,0010) afterwards, as the file's bytes
    };
    struct TCase {
      const char* name;
      std::string family;
      std::vector<TFile> files;  // in the order of `sets`
    };
    const TCase cases[] = {
        {"a name Latin-1 holds goes into each file's character set",
         "M\xC3\xBCller",
         {{"ISO_IR 100", "M\xFCller^ANNA"},
          {"ISO_IR 192", "M\xC3\xBCller^ANNA"},
          {"ISO_IR 192", "M\xC3\xBCller^ANNA"}}},
        {"a name Latin-1 cannot hold turns the file into UTF-8",
         "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2",
         {{"ISO_IR 192", "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2^ANNA"},
          {"ISO_IR 192", "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2^ANNA"},
          {"ISO_IR 192", "\xD0\x9F\xD0\xB5\xD1\x82\xD1\x80\xD0\xBE\xD0\xB2^ANNA"}}},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.name);
      const TRun run = rename(c.family);
      ASSERT_EQ(run.status, 0) << run.output;
      EXPECT_NE(run.output.find("URL " + base_ + "/pacs?"), std::string::npos) << run.output;
      for (std::size_t i = 0; i < sets.size(); ++i) {
        SCOPED_TRACE("file with \"" + sets[i] + "\"");
        const std::string dump = DumpOfStored(sop + std::to_string(i));
        EXPECT_NE(dump.find("(0008,0005) CS [" + c.files[i].charset + "]"), std::string::npos) << dump;
        EXPECT_NE(dump.find("(0010,0010) PN [" + c.files[i].name + "]"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("(0010,1002)"), std::string::npos) << dump;
      }
    }
  }

  Stop();
  const TRun rows =
      Sql("select 'PATIENTS=' || count(*) from patients where dcm100010 = 'Doe^John';\n"
          "select 'MAPPED=' || count(*) from patientidmap m join patients p on p.id = m.serverpatid where "
          "p.dcm100010 = 'Doe^John' and char_length(m.dicomhl7patientid) = 16 and m.dicomhl7issuer = "
          "'ARCHIVE';\n");
  EXPECT_NE(rows.output.find("PATIENTS=2"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("MAPPED=2"), std::string::npos) << rows.output;
}

}  // namespace
