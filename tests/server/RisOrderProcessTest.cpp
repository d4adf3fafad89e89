// The RIS order pages of the real server: a complete worklist item entered
// in headless Chromium, read back by DCMTK's findscu as modality CT1,
// locked by CT1's performed procedure step and deleted after confirmation;
// the database is read with isql-fb after the server stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "support/NodePeers.h"
#include "support/Shell.h"
#include "support/process/InstanceProcess.h"

namespace {

using testsupport::Shell;
using testsupport::TRun;
using testsupport::WriteFile;
using TAnswer = servertest::TWebAnswer;

/// The values of the element `tag` ("0008,0050") in the dumps of the
/// responses, in order.
std::vector<std::string> FoundValues(const std::string& output, const std::string& tag) {
  std::vector<std::string> values;
  // dcmdump's lines only: those of findscu's log begin with "I: ".
  const std::regex element("(?:^|\n) *\\(" + tag + "\\) [A-Z]{2} \\[([^\\]\n]*)\\]", std::regex::icase);
  // Each match starts at a line start and stops at the closing bracket, so the newline stays for
  // the next match and adjacent lines are both found. Leading blanks are allowed because elements
  // inside a sequence are dumped indented. An element dumped without a bracketed value adds no
  // entry, so the result can be shorter than the number of responses.
  for (auto it = std::sregex_iterator(output.begin(), output.end(), element); it != std::sregex_iterator();
       ++it)
    values.push_back((*it)[1].str());
  return values;
}

std::string Unescaped(std::string text) {
  // The search resumes behind the ampersand just written, so one level of escaping is undone:
  // "&amp;amp;" becomes "&amp;" and is not turned into "&".
  for (std::size_t at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1))
    text.replace(at, 5, "&");
  return text;
}

/// The server with the web users clerk (every RIS right) and reader (the
/// right to read), the patient P1 and the modality CT1.
class RisOrderProcess : public servertest::TWebInstanceProcess {
 protected:
  void SetUp() override {
    MakeWebFolder();
    WriteWebConfig();
    {
      // The database is filled and disconnected inside this block, before isql and then the server
      // open it.
      auto db = NewDatabase();
      servertest::AddWebUser(*db, "clerk", {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"});
      servertest::AddWebUser(*db, "reader", {"web_access", "ris_readfrom"});
      TUserDetails station = servertest::ModalityNode("CT1");
      // RealName and Modality come back in the browser test, whose script must print "STATION CT
      // Room 1" and "MODALITY CT".
      station.LoginName = "ct1";
      station.RealName = "CT Room 1";
      station.Modality = "CT";
      ASSERT_TRUE(db->AddUser(station, {}, {}));
      // Empty in the base fixture; a derived fixture sets it in its constructor, which runs before
      // SetUp.
      if (!seededAccession_.empty()) {
        // A request as an HL7 order may bring it.
        CreateDicomRegistries();
        TDicomDataset request;
        FindOrAdd(request, 0x00080050)->AddString(seededAccession_);
        TImgServReqDatasetDBMap map(*db);
        ASSERT_TRUE(map.FillFromDataset(request));
        // The dataset holds only the accession number, so the link to the patient is set on the
        // row by hand.
        map.Row().FindItem("serverpatid")->SetAsString(patient_);
        archive::detail::SetDatasetBlob(map.Row(), request);
        ASSERT_TRUE(db->InsertDataset("IMAGSERVREQU", map.Row()));
      }
      db->SetConnected(false);
    }
    const TRun patient = Sql("insert into patients (id, dcm100010, dcm100020) values ('" + patient_ +
                             "', 'Doe^Jane', 'P1');\n");
    ASSERT_EQ(patient.status, 0) << patient.output;
    Start();
    // Signing in needs the running server, and later Get and Post calls depend on both sessions;
    // 303 is the redirect after a login.
    for (const char* user : {"clerk", "reader"}) ASSERT_EQ(SignIn(user), "303") << user;
  }

  /// findscu's worklist query as CT1 for the steps of station CT1; the
  /// responses are also written to files and dumped whole (the verbose
  /// log shortens long values such as UIDs).
  TRun FindWorklist() {
    // The folder is emptied for each query, otherwise response files of an earlier query would be
    // dumped again and a deleted item would still seem to be found.
    const std::string folder = dir_.Path() + "found";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The key with a value selects the station, the keys without one ask for the value to be
    // returned. With no response the pattern rsp*.dcm stays literal, the file test fails and the
    // shell ends with a non-zero status, so callers judge the output and not the status.
    return Shell(
        "cd " + folder +
        " && findscu -v -X -W -aet CT1 -aec ARCHIVE -k \"(0040,0100)[0].(0040,0001)=CT1\" -k 0008,0050 -k "
        "\"(0040,0100)[0].(0040,0009)\" -k 0020,000D 127.0.0.1 " +
        std::to_string(dicomPort_) + " 2>&1; for f in rsp*.dcm; do [ -f \"$f\" ] && dcmdump +L \"$f\"; done");
  }

  std::string Details() const { return "/ris/imgserreq/details?SERVERPATID=" + patient_; }
  /// The token the request form of `user` carries, which its saves send.
  std::string FormToken(const std::string& user) {
    return servertest::PageToken(Get(user, "/ris/imgserreq/add?SERVERPATID=" + patient_).body);
  }

  std::string patient_ = "00000000000000000000000000000000000000E1";
  std::string seededAccession_;
};

class RisOrderHostileProcess : public RisOrderProcess {
 protected:
  // The quote and bracket would end an HTML attribute and the tags would become markup wherever a
  // page printed the number raw.
  RisOrderHostileProcess() { seededAccession_ = "A\"><b>x</b>"; }
};

TEST_F(RisOrderProcess, WorklistItemFromTheBrowserToTheModalityAndBack) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  {
    SCOPED_TRACE("the form in the browser");
    const TRun run =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 120 node browser-ris-order.js " + base_ +
              " clerk pw-clerk '/ris/imgserreq/addfullmwl?SERVERPATID=" + patient_ + "'");
    // Fatal, because all later steps work on the item stored here.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("STATION CT Room 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("MODALITY CT\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("URL " + Details() + "\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("LEVEL0 1\nLEVEL1 1\nLEVEL2 1\n"), std::string::npos) << run.output;
  }

  const TRun found = FindWorklist();
  EXPECT_EQ(servertest::Count(found.output, "(Pending)"), 1u) << found.output;
  const std::vector<std::string> accessions = FoundValues(found.output, "0008,0050");
  const std::vector<std::string> steps = FoundValues(found.output, "0040,0009");
  const std::vector<std::string> studies = FoundValues(found.output, "0020,000d");
  // The sizes are asserted before element 0 is read here and in the blocks below.
  ASSERT_EQ(accessions.size(), 1u) << found.output;
  ASSERT_EQ(steps.size(), 1u) << found.output;
  ASSERT_EQ(studies.size(), 1u) << found.output;
  EXPECT_TRUE(std::regex_match(accessions[0], std::regex("[0-9]{16}"))) << accessions[0];
  EXPECT_EQ(steps[0].size(), 16u) << steps[0];

  {
    SCOPED_TRACE("rights");
    const TAnswer open = Get("clerk", Details());
    // One Edit link for each of the three entries of the item; the same three turn into Show links
    // once the step is in progress.
    EXPECT_EQ(servertest::Count(open.body, ">Edit</a>"), 3u) << open.body;
    const TAnswer read = Get("reader", Details());
    EXPECT_EQ(read.code, 200);
    EXPECT_EQ(servertest::Count(read.body, ">Edit</a>"), 0u) << read.body;
    EXPECT_EQ(servertest::Count(read.body, ">Delete</a>"), 0u);
    EXPECT_FALSE(read.Has("Add Complete Worklist Item"));
    EXPECT_TRUE(read.Has(">Add requested procedure</a>"));
    // Without the right the command is answered like an unknown one, with 404 and not 403.
    const TAnswer refused = Get("reader", "/ris/reqpro/delete?SERVERPATID=" + patient_);
    EXPECT_EQ(refused.code, 404);
    EXPECT_TRUE(refused.Has("Function not found: delete")) << refused.body;
    // A save without the patient stores nothing.
    const TAnswer noPatient =
        Post("clerk", "/ris/imgserreq/insert", "00402004=01/02/2026&00402400=x&token=" + FormToken("clerk"));
    // The token is valid, so the missing patient alone causes the refusal. A row stored in spite
    // of it would also break the ROWS=0 check at the end.
    EXPECT_EQ(noPatient.code, 500);
    EXPECT_TRUE(noPatient.Has("Patient ID is missing in params.")) << noPatient.body;
  }

  {
    SCOPED_TRACE("performed procedure step in progress");
    const std::string mpps = "1.2.840.10008.3.1.2.3.3";
    // The performed step names the item by the study UID, step ID and accession number that the
    // worklist query returned, so the lock is tested with the values a modality would have.
    const std::string requests =
        R"([{"op": "create", "sopClass": ")" + mpps +
        R"(", "sopInstance": "1.2.826.0.1.3680043.2.1125.99.1", "elements": {"PatientID": "P1", )"
        R"("PerformedStationAETitle": "CT1", "PerformedProcedureStepStatus": "IN PROGRESS", )"
        R"("ScheduledStepAttributesSequence": [{"StudyInstanceUID": ")" +
        studies[0] + R"(", "ScheduledProcedureStepID": ")" + steps[0] + R"(", "AccessionNumber": ")" +
        accessions[0] + R"("}]}}])";
    WriteFile(dir_.Path() + "requests.json", requests);
    const TRun sent =
        Shell("cd " + testsupport::NodePeersDir() + " && timeout 60 node nservice-scu.js 127.0.0.1 " +
              std::to_string(dicomPort_) + " CT1 ARCHIVE " + dir_.Path() + "requests.json");
    ASSERT_EQ(testsupport::NServiceStatus(sent.output, 0), "0000") << sent.output;
    const TAnswer locked = Get("clerk", Details());
    EXPECT_EQ(servertest::Count(locked.body, ">Show</a>"), 3u) << locked.body;
    EXPECT_EQ(servertest::Count(locked.body, ">Edit</a>"), 0u);
    EXPECT_EQ(servertest::Count(locked.body, ">Delete</a>"), 0u);
    EXPECT_TRUE(locked.Has(">Add requested procedure</a>"));
  }

  {
    SCOPED_TRACE("delete after confirmation");
    // The locked page shows no Delete link, so the address is built from the accession number.
    // This first request only asks; the link in its answer carries the token.
    const TAnswer question =
        Get("clerk", "/ris/imgserreq/delete?00080050=" + accessions[0] + "&SERVERPATID=" + patient_);
    std::smatch yes;
    ASSERT_TRUE(
        std::regex_search(question.body, yes, std::regex("href=\"(/ris/imgserreq/realdel\\?[^\"]*)\"")))
        << question.body;
    // The ampersands must be unescaped first: in "&amp;token=" the search for "&token=" below
    // would find nothing, and the cut link would keep its token.
    const std::string link = Unescaped(yes[1].str());
    // Without the confirmation token the link deletes nothing.
    const TAnswer forged = Get("clerk", link.substr(0, link.find("&token=")));
    EXPECT_EQ(forged.code, 403);
    // The item must still be there, which shows that the refusal came before any change.
    EXPECT_EQ(servertest::Count(FindWorklist().output, "(Pending)"), 1u);
    const TAnswer deleted = Get("clerk", link);
    EXPECT_EQ(deleted.code, 303) << deleted.body;
    EXPECT_EQ(deleted.redirect, base_ + Details());
    EXPECT_EQ(servertest::Count(FindWorklist().output, "(Pending)"), 0u);
  }

  Stop();
  // The database began empty, so a sum of 0 over the three tables shows that deleting the request
  // also removed its procedure and step. The single DELETES entry belongs to the confirmed delete;
  // the question and the refused link add none.
  const TRun rows = Sql(
      "select 'ROWS=' || ((select count(*) from imagservrequ) + (select count(*) from requesproced) + "
      "(select count(*) from scheprocstep)) from rdb$database;\n"
      "select 'DELETES=' || count(*) from accesslist where module = 'ris' and submodule = 'imgserreq' and "
      "accesstype = 2;\n");
  EXPECT_NE(rows.output.find("ROWS=0"), std::string::npos) << rows.output;
  EXPECT_NE(rows.output.find("DELETES=1"), std::string::npos) << rows.output;
}

TEST_F(RisOrderHostileProcess, BackURLsAndEscapedAccessionNumbers) {
  const TAnswer list = Get("clerk", Details());
  EXPECT_EQ(list.code, 200);
  EXPECT_FALSE(list.Has("<b>x</b>")) << list.body;
  EXPECT_TRUE(list.Has("A&quot;&gt;&lt;b&gt;x&lt;/b&gt;")) << list.body;
  // The link is escaped twice: the value is percent-encoded for the address, so the quote becomes
  // %22, and the ampersand between the parameters is then written as &amp; for the HTML.
  EXPECT_TRUE(list.Has("delete?00080050=A%22%3E%3Cb%3Ex%3C%2Fb%3E&amp;SERVERPATID=")) << list.body;

  // Decoded, these are //example.org/x, which a browser takes as another host under the same
  // scheme, and a full https address.
  for (const char* back : {"%2F%2Fexample.org%2Fx", "https%3A%2F%2Fexample.org"}) {
    SCOPED_TRACE(back);
    // The back address is sent in the query and in the body, so neither place can lead the
    // redirect away from the details page.
    const TAnswer saved = Post("clerk", "/ris/imgserreq/insert?SERVERPATID=" + patient_ + "&backurl=" + back,
                               "SERVERPATID=" + patient_ + "&backurl=" + back +
                                   "&00402004=01%2F02%2F2026&token=" + FormToken("clerk"));
    EXPECT_EQ(saved.code, 303) << saved.body;
    EXPECT_EQ(saved.redirect, base_ + Details());
  }
}

}  // namespace
