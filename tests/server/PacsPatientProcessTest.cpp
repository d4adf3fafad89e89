// Editing a patient through the PACS pages of the real server: the result
// tree's Edit link, the confirmation, Cancel and Save in headless Chromium,
// the rewritten files checked with dcmdump and the row with (stopped)
// isql-fb.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacsEditProcess.h"
#include "store/ArchivePath.h"
#include "web/framework/Http.h"

namespace {

using namespace pacsedit;

// One Edit link, taken from the search result, serves the whole test. Save comes last because it
// changes the name that the earlier blocks expect to find.
TEST_F(PacsEditProcess, PatientEditLinkConfirmCancelAndSave) {
  TAnswer search = Get("admin", "/pacs?00100010.fn:1=DOE");
  ASSERT_EQ(search.code, 200);
  const std::string edit = LinkTo(search.body, "pacspat/edit\\?SERVERPATID");
  ASSERT_FALSE(edit.empty()) << search.body;
  // Must be fatal: the next line adds 9, the length of "&backurl=", to the position found, and
  // takes everything after it as the value.
  ASSERT_NE(edit.find("&backurl="), std::string::npos) << edit;
  const std::string back = PercentDecode(edit.substr(edit.find("&backurl=") + 9));
  {
    SCOPED_TRACE("the Edit link answers the form with the patient's data");
    TAnswer form = Follow("admin", edit);
    EXPECT_EQ(form.code, 200);
    EXPECT_TRUE(form.Has("Edit Patient"));
    EXPECT_TRUE(form.Has("value=\"DOE\"")) << form.body;
    EXPECT_TRUE(form.Has("action=\"confirm\""));
  }
  {
    SCOPED_TRACE("confirm shows the question with the new name");
    // The form sends family and given name apart, and the question shows the given name first:
    // SMITH and JOHN become JOHN SMITH.
    TAnswer ask = Post("admin", "/pacs/pacspat/confirm",
                       "00100010.fn:1=SMITH&00100010.gn:1=JOHN&backurl=" + EncodeURLElement(back));
    EXPECT_EQ(ask.code, 200);
    EXPECT_TRUE(ask.Has("<b>JOHN SMITH</b>")) << ask.body;
  }
  {
    SCOPED_TRACE("rules that hide the patient: 403");
    EXPECT_EQ(Follow("roe", edit).code, 403);
  }
  // GTEST_SKIP leaves the test here, so without Chromium the checks above still count, while
  // everything below is left out, the SQL check included.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  // The link and the name stand in single quotes because they hold characters special to the
  // shell, such as "&" and "<". A name passed here must not contain a single quote itself.
  auto browse = [&](const std::string& family, const std::string& button) {
    return Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-pacs-patient.js " +
                 base_ + " admin pw-admin '" + edit + "' '" + family + "' " + button);
  };
  {
    SCOPED_TRACE("Cancel returns to the search without saving");
    const TRun run = browse("SMITH", "cancel");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("FAMILY DOE\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("QUESTION JOHN SMITH\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("URL " + base_ + "/pacs?"), std::string::npos) << run.output;
    // Opening the form again shows that the name is unchanged on the server, not just in the
    // browser.
    EXPECT_TRUE(Follow("admin", edit).Has("value=\"DOE\""));
    EXPECT_EQ(Deleted(), 0u);
  }
  // Split at "=", this gives "<img src", "x onerror" and "alert(1)>". The given name is appended
  // to the last group, so JOHN appears in front of alert(1)> in the question.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  {
    SCOPED_TRACE("a hostile name shows as text and is saved as typed");
    const TRun run = browse(hostile, "save");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("INJECTED 0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("DIALOGS 0\n"), std::string::npos) << run.output;
    // "=" separates the groups of a person name, which the display joins
    // by " - ".
    EXPECT_NE(run.output.find("QUESTION <img src - x onerror - JOHN alert(1)>\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("URL " + base_ + "/pacs?" + back + "&message="), std::string::npos)
        << run.output;
    // All six files of the patient carry the new name, and each leaves one old copy behind, hence
    // the same number from Deleted() below.
    EXPECT_EQ(FilesShowing("(0010,0010) PN [" + hostile + "^JOHN]").size(), 6u);
    EXPECT_EQ(FilesShowing("[DOE^JOHN]").size(), 0u);
    EXPECT_EQ(Deleted(), 6u) << "the old copies";
  }
  Stop();
  // The N= put before the value ties the match to a result row, apart from whatever else isql
  // prints.
  const std::string out = Sql("select 'N=' || dcm100010 from patients where dcm100020 = 'PX';\n");
  EXPECT_NE(out.find("N=" + hostile + "^JOHN"), std::string::npos) << out;
}

}  // namespace
