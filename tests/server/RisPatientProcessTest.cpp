// The RIS patient pages of the real server: a patient added twice in
// headless Chromium (the second time after the duplicate question), and a
// patient whose name, stored by storescu, holds markup, shown as text on
// the search list, the details page and the visit page; the database is
// read with isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/DBInterface.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;

/// The server with the web user clerk (every RIS right, the family name
/// as the patient search field) and the modality MOD.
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
      AddModality(*db);
      db->SetConnected(false);
    }
    Start();
    ASSERT_EQ(SignIn("clerk"), "303");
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
