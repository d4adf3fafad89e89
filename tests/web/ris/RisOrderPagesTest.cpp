// The order pages in process over a real database: requests, requested
// procedures and scheduled procedure steps written, listed, locked, shown
// and deleted through the pages' commands, as the browser calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/TagUtils.h"
#include "host/Config.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISOrderHtmlObjects.h"

namespace {

using querytest::Put;
using querytest::PutItem;
using risformtest::Count;
using risformtest::Filled;
using rispagetest::InsertRow;

// Extends the shared page result, which Run fills through its base part.
struct TResult : rispagetest::TPageResult {
  std::string menu;  // the second menu row; the frame shows it under a main menu
};

/// The order pages of a session with every RIS right over a database with
/// two patients and the modality CT1.
class RisOrderPagesTest : public rispagetest::TRisPageTest {
 protected:
  RisOrderPagesTest()
      : TRisPageTest("0000000000000000000000000000000000000077",
                     {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"}) {
    // The AE title belongs to the settings, not to the fixture, so the old value is kept for the
    // destructor to put back. Tests expect "ARCHIVE" as the issuer of new accession numbers.
    aeTitle_ = Settings().GetDicomAETitle();
    Settings().SetDicomAETitle("ARCHIVE");
    // Token() derives the confirm token from this ID. A token made from another ID therefore
    // counts as one of another session.
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
    patient_ = AddPatient("Doe^Jane", "P1");
    other_ = AddPatient("Roe^Rich", "P2");
  }
  ~RisOrderPagesTest() override { Settings().SetDicomAETitle(aeTitle_); }

  std::string AddPatient(const std::string& name, const std::string& id) {
    return rispagetest::AddPatient(db(), name, id);
  }

  /// Rows written directly, as HL7 orders and the broker write them.
  void AddRequest(const std::string& patient, const std::string& accession, double issued = 0) {
    TDicomDataset request;
    Put(request, 0x00080050, accession);
    // Zero means no issue date at all. Otherwise the same day count goes into the date and the
    // time element.
    if (issued != 0) {
      FindOrAdd(request, 0x00402004)->AddDateTime(issued);
      FindOrAdd(request, 0x00402005)->AddDateTime(issued);
    }
    // The request row is the one that gets the patient. Procedures hang on it by accession number
    // and steps hang on procedures by procedure ID, so the two helpers below take no patient.
    TImgServReqDatasetDBMap map(db());
    InsertRow(db(), map, request, patient);
  }
  // The accession number must be that of a request already added if the procedure is to belong to
  // a patient. The description is built from the ID, for example "Chest RP1", which the delete
  // question later quotes.
  void AddProcedure(const std::string& accession, const std::string& procedure, const std::string& study) {
    TDicomDataset proc;
    Put(proc, 0x00401001, procedure);
    Put(proc, 0x00080050, accession);
    Put(proc, 0x0020000D, study);
    Put(proc, 0x00321060, "Chest " + procedure);
    TReqProcedureDatasetDBMap map(db());
    InsertRow(db(), map, proc);
  }
  // The schedule sits in an item of the sequence 0040,0100, while the procedure ID stands beside
  // the sequence. The slot is fixed to 6 March 2024, 10:15 on CT1, and the delete question is
  // checked against exactly these values.
  void AddStep(const std::string& procedure, const std::string& step) {
    TDicomDataset sps;
    Put(sps, 0x00401001, procedure);
    TDicomDataset& item = PutItem(sps, 0x00400100);
    Put(item, 0x00400009, step);
    Put(item, 0x00400001, "CT1");
    Put(item, 0x00400002, "20240306");
    Put(item, 0x00400003, "101500");
    TSchProStepDatasetDBMap map(db());
    InsertRow(db(), map, sps);
  }
  // Writes a performed step that refers to a scheduled step and a study from within a sequence
  // item. An empty step or study is left out, and the counter keeps the instance UIDs distinct
  // within a test.
  void AddMPPS(const std::string& step, const std::string& study, const std::string& status) {
    TDicomDataset mpps;
    Put(mpps, 0x00080018, "1.2.3.4." + std::to_string(++mppsCount_));
    Put(mpps, 0x00400252, status);
    TDicomDataset& item = PutItem(mpps, 0x00400270);
    if (!step.empty()) Put(item, 0x00400009, step);
    if (!study.empty()) Put(item, 0x0020000D, study);
    TMPPSDatasetDBMap map(db());
    InsertRow(db(), map, mpps);
  }

  // A name other than the first two gives the step page, so a mistyped page name does not fail
  // here.
  static std::unique_ptr<TRISOrderRecordHtmlObject> NewPage(const std::string& page) {
    if (page == "imgserreq") return std::make_unique<TRISImgServRequestHtmlObject>(nullptr);
    if (page == "reqpro") return std::make_unique<TRISRequestedProcedureHtmlObject>(nullptr);
    return std::make_unique<TRISScheduledProcedureStepHtmlObject>(nullptr);
  }

  // Makes a new page for each call. What one call passes to the next goes through the database,
  // the session or the parameters, as between two browser requests.
  TResult Run(const std::string& pageName, const std::string& command, const std::vector<std::string>& params,
              const std::string& method = "GET") {
    TRequestParams requestParams;
    std::unique_ptr<TRISOrderRecordHtmlObject> page = NewPage(pageName);
    TResult result;
    // Assigns the base part alone, since the shared helper knows nothing of the menu, which is
    // added next.
    static_cast<rispagetest::TPageResult&>(result) =
        rispagetest::RunCommand(*page, db(), session_, command, params, requestParams, method);
    // A page may have no second menu row; the text then stays empty.
    if (page->SubMenu) page->SubMenu->GetHtml(result.menu);
    return result;
  }

  std::string DateText(double day) const { return DateToStrBySettings(day, session_.FormatSettings); }
  // A time is a fraction of a day of 1440 minutes: 10:00 is 600 / 1440.
  std::string TimeText(int hour, int minute) const {
    return TimeToStrBySettings((hour * 60 + minute) / 1440.0, session_.FormatSettings);
  }

  /// The values a complete worklist item needs, on the day `day`.
  std::map<std::string, std::string> ItemValues(double day) const {
    // The keys are form field names, with the sequence tag and the item's tag joined by an
    // underscore. Date and time are written in the session's format, the one in which the forms
    // show them. The start at 10:00 is what the end time cases build on.
    return {{"00321060", "Chest CT"},
            {"00400100_00400001", "CT1"},
            {"00400100_00400002", DateText(day)},
            {"00400100_00400003", TimeText(10, 0)},
            {"00400100_00080060", "CT"},
            {"00400100_00400006.fn:1", "House"},
            {"00400100_00400007", "Thorax"}};
  }

  /// Saves a complete worklist item of the patient through the form.
  TResult SaveItem(const std::string& patient, std::map<std::string, std::string> changes = {}) {
    // Fetches the form first, so the post carries the hidden fields the page put there. The
    // changes win over the default values, and a name the form lacks is added to the post.
    const TResult form = Run("imgserreq", "addfullmwl", {"SERVERPATID=" + patient});
    // An EXPECT, because a fatal assertion can only be used in a function that returns void.
    EXPECT_EQ(form.code, 1) << form.error;
    std::map<std::string, std::string> values = ItemValues(std::floor(platform::NowLocalDayCount()));
    for (const auto& [name, value] : changes) values[name] = value;
    return Run("imgserreq", "insertcompletemwl", Filled(form.text, values), "POST");
  }

  /// The text of the form's red box, tags removed; "" without one.
  static std::string ErrorBoxText(const std::string& html) {
    // Looks for the first alert and takes what lies between the end of its opening tag and the
    // next closing div, so a div nested in the box would end the text early.
    const std::size_t at = html.find("alert alert-danger");
    if (at == std::string::npos) return {};
    const std::size_t start = html.find('>', at) + 1;
    const std::string inner = html.substr(start, html.find("</div>", start) - start);
    return std::string(platform::Trim(std::regex_replace(inner, std::regex("<[^>]*>"), "")));
  }

  // The table name is pasted into the statement, so it has to be a literal from the test.
  int Rows(const std::string& table) { return std::stoi(Query("select count(*) from " + table)); }
  // One complete worklist item adds three, one row per table; a sum that has not moved shows that
  // nothing was stored or deleted.
  int OrderRows() { return Rows("imagservrequ") + Rows("requesproced") + Rows("scheprocstep"); }
  std::string Token() const { return SessionConfirmToken(session_.SessionID); }
  // The page that a successful save or delete returns to when no back URL is given.
  std::string Details(const std::string& patient) const {
    return "/ris/imgserreq/details?SERVERPATID=" + patient;
  }

  std::string aeTitle_;
  std::string patient_;
  std::string other_;
  int mppsCount_ = 0;
};

// ---------------------------------------------------------------------------
// Identifiers per page and mode

TEST_F(RisOrderPagesTest, CompleteItemWritesThreeLinkedRowsWithNewIdentifiers) {
  // One post has to write all three rows. The accession number links the procedure to the request
  // and the procedure ID links the step to the procedure, so the values are compared across the
  // tables.
  const TResult saved = SaveItem(patient_);
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  EXPECT_EQ(saved.redirect, Details(patient_));
  ASSERT_EQ(Rows("imagservrequ"), 1);
  ASSERT_EQ(Rows("requesproced"), 1);
  ASSERT_EQ(Rows("scheprocstep"), 1);
  const std::string accession = Query("select dcm080050 from imagservrequ");
  EXPECT_TRUE(std::regex_match(accession, std::regex("[0-9]{16}"))) << accession;
  EXPECT_EQ(Query("select serverpatid from imagservrequ"), patient_);
  // The form was posted without a typed filler order number, so the page has to make one, 16
  // characters long like the other new numbers.
  EXPECT_EQ(Query("select dcm402017 from imagservrequ").size(), 16u);
  EXPECT_EQ(Query("select dcm080050 from requesproced"), accession);
  const std::string procedure = Query("select dcm401001 from requesproced");
  EXPECT_EQ(procedure.size(), 16u);
  EXPECT_FALSE(Query("select dcm20000d from requesproced").empty());
  EXPECT_EQ(Query("select dcm401001 from scheprocstep"), procedure);
  EXPECT_EQ(Query("select dcm400100_400009 from scheprocstep").size(), 16u);
  EXPECT_EQ(Query("select dcm400100_400001 from scheprocstep"), "CT1");

  // Each stored dataset: UTF-8 marked, no empty elements.
  for (const char* table : {"imagservrequ", "requesproced", "scheprocstep"}) {
    SCOPED_TRACE(table);
    std::unique_ptr<TBaseDataList> rows = db().SelectTable(table, 10);
    ASSERT_EQ(rows->GetCount(), 1);
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(rows->GetItem(0), "dicomdataset");
    ASSERT_TRUE(stored);
    EXPECT_EQ(FirstValue(*stored, 0x00080005), "ISO_IR 192");
    TDicomDataset copy;
    // Works on a copy because RemoveEmptyElements changes the data set in place. If the text is
    // the same afterwards, there was nothing empty to remove.
    copy.Merge(*stored, 1);
    const std::string before = risformtest::Dump(copy);
    copy.RemoveEmptyElements();
    EXPECT_EQ(risformtest::Dump(copy), before);
  }
  // Three rows are written, yet the request page logs a single creation, access type 1.
  EXPECT_EQ(
      std::stoi(Query("select count(*) from accesslist where submodule = 'imgserreq' and accesstype = 1")),
      1);

  // A typed filler order number is kept; a second item gets new identifiers.
  ASSERT_EQ(SaveItem(patient_, {{"00402017", "F-TYPED"}}).code, 1);
  // Both saves went through the same form, so two different accession numbers show that the number
  // is made anew for each save.
  EXPECT_EQ(Rows("imagservrequ"), 2);
  EXPECT_EQ(Query("select count(*) from imagservrequ where dcm402017 = 'F-TYPED'"), "1");
  EXPECT_EQ(Query("select count(distinct dcm080050) from imagservrequ"), "2");
}

// The stages build on one another: the new request is edited, a procedure is added to A1, a step
// is added to that procedure, and the procedure is edited last. Moving a stage changes the row
// counts the later ones expect.
TEST_F(RisOrderPagesTest, IdentifiersSetPerPageAndMode) {
  AddRequest(patient_, "A1");
  AddProcedure("A1", "RP1", "1.2.9.1");
  // The request form as "add" shows it, saved with a hostile accession
  // number and filler order number left empty.
  const TResult add = Run("imgserreq", "add", {"SERVERPATID=" + patient_});
  ASSERT_EQ(add.code, 1) << add.error;
  // Filled puts the number into the post even if the form has no such field, just as a changed
  // browser request could. The page has to replace it.
  TResult saved = Run("imgserreq", "insert", Filled(add.text, {{"00080050", "MINE"}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  EXPECT_EQ(saved.redirect, Details(patient_));
  EXPECT_EQ(Query("select count(*) from imagservrequ where dcm080050 = 'MINE'"), "0");
  // Two requests exist by now, and A1 is the one written directly, so the other is the one just
  // saved.
  const std::string accession = Query("select dcm080050 from imagservrequ where dcm080050 <> 'A1'");
  EXPECT_TRUE(std::regex_match(accession, std::regex("[0-9]{16}"))) << accession;
  std::unique_ptr<TRepDataset> row = db().SelectFirstByField("IMAGSERVREQU", "dcm080050", accession);
  ASSERT_TRUE(row);
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  // The issuer lies in an item of the sequence 0008,0051 and holds the AE title that the fixture
  // set.
  EXPECT_EQ(FirstValue(FindElementByTagPath(*stored, "00080051_00400031")), "ARCHIVE");
  EXPECT_EQ(row->FindItem("dcm402017")->GetAsString().size(), 16u);
  EXPECT_EQ(row->FindItem("serverpatid")->GetAsString(), patient_);

  // An edit of the request keeps the issuer the form does not show.
  const TResult editRequest = Run("imgserreq", "edit", {"00080050=" + accession, "SERVERPATID=" + patient_});
  ASSERT_EQ(editRequest.code, 1) << editRequest.error;
  saved = Run("imgserreq", "update", Filled(editRequest.text, {{"00402400", "Urgent"}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  // Read again, because the row object from before the update still holds the old values.
  row = db().SelectFirstByField("IMAGSERVREQU", "dcm080050", accession);
  ASSERT_TRUE(row);
  stored = DicomDatasetFromBlob(*row, "dicomdataset");
  EXPECT_EQ(FirstValue(stored->FindElement(0x00402400)), "Urgent");
  EXPECT_EQ(FirstValue(FindElementByTagPath(*stored, "00080051_00400031")), "ARCHIVE");
  // The count is unchanged, so the update wrote to the existing row and did not insert another.
  EXPECT_EQ(Rows("imagservrequ"), 2);
  // So does an edit of an order the worklist broker wrote: its links to
  // the input row and the rule stay.
  {
    std::unique_ptr<TRepDataset> brokered = db().SelectFirstByField("IMAGSERVREQU", "dcm080050", "A1");
    ASSERT_TRUE(brokered);
    // Sets the links directly in the row, since the request form is not where they come from.
    brokered->FindItem("inputdataid")->SetAsString("INPUT-1");
    brokered->FindItem("worklistruleid")->SetAsString("RULE-1");
    ASSERT_TRUE(db().UpdateDataset("IMAGSERVREQU", *brokered));
    const TResult form = Run("imgserreq", "edit", {"00080050=A1", "SERVERPATID=" + patient_});
    // A1 was stored without an issue date, so the post supplies one along with the change under
    // test.
    saved = Run("imgserreq", "update",
                Filled(form.text, {{"00402400", "Edited"},
                                   {"00402004", DateText(std::floor(platform::NowLocalDayCount()))}}),
                "POST");
    ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
    // The code alone does not prove a save, because a refused one also answers 1 and shows the
    // form again. The redirect tells the two apart.
    ASSERT_EQ(saved.redirect, Details(patient_)) << saved.text;
    brokered = db().SelectFirstByField("IMAGSERVREQU", "dcm080050", "A1");
    ASSERT_TRUE(brokered);
    std::unique_ptr<TDicomDataset> edited = DicomDatasetFromBlob(*brokered, "dicomdataset");
    EXPECT_EQ(FirstValue(edited->FindElement(0x00402400)), "Edited");
    EXPECT_EQ(brokered->FindItem("inputdataid")->GetAsString(), "INPUT-1");
    EXPECT_EQ(brokered->FindItem("worklistruleid")->GetAsString(), "RULE-1");
  }

  // A procedure added from the request's link belongs to it and gets its
  // own ID and study.
  const TResult procForm = Run("reqpro", "add", {"00080050=A1", "SERVERPATID=" + patient_});
  ASSERT_EQ(procForm.code, 1) << procForm.error;
  saved = Run("reqpro", "insert", Filled(procForm.text, {{"00321060", "Knee"}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  // RP1 from the start of the test and the new one.
  EXPECT_EQ(Query("select count(*) from requesproced where dcm080050 = 'A1'"), "2");
  const std::string procedure = Query("select dcm401001 from requesproced where dcm321060 = 'Knee'");
  EXPECT_EQ(procedure.size(), 16u);
  // The new procedure must not share the study UID of RP1, although both belong to request A1.
  EXPECT_NE(Query("select dcm20000d from requesproced where dcm321060 = 'Knee'"), "1.2.9.1");

  // A step added from the procedure's link carries its ID.
  const TResult stepForm = Run("schproste", "add", {"00401001=" + procedure, "SERVERPATID=" + patient_});
  ASSERT_EQ(stepForm.code, 1) << stepForm.error;
  auto values = ItemValues(std::floor(platform::NowLocalDayCount()));
  // The procedure's description is not part of a step, so it is left out of the step form's
  // values.
  values.erase("00321060");
  saved = Run("schproste", "insert", Filled(stepForm.text, values), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  // The table held no step before, so the query needs no condition.
  EXPECT_EQ(Query("select dcm401001 from scheprocstep"), procedure);
  const std::string step = Query("select dcm400100_400009 from scheprocstep");
  EXPECT_EQ(step.size(), 16u);

  // An edit keeps the identifiers, whatever the hidden fields say.
  const TResult edit = Run("reqpro", "edit", {"00401001=" + procedure, "SERVERPATID=" + patient_});
  ASSERT_EQ(edit.code, 1) << edit.error;
  // The post claims another procedure ID and another accession number. The stored row has to keep
  // its own while the description changes, and all three are checked in one query.
  saved =
      Run("reqpro", "update",
          Filled(edit.text, {{"00321060", "Knee left"}, {"00401001", "OTHER"}, {"00080050", "A9"}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  EXPECT_EQ(Query("select count(*) from requesproced where dcm321060 = 'Knee left' and dcm401001 = '" +
                  procedure + "' and dcm080050 = 'A1'"),
            "1");
  // Had the changed ID been taken for a new procedure, there would be three.
  EXPECT_EQ(Rows("requesproced"), 2);
}

// ---------------------------------------------------------------------------
// Titles, questions and "Yes" links

TEST_F(RisOrderPagesTest, TitlesQuestionsAndYesLinksPerPage) {
  // A fixed date, so that the question can be compared with 03/06/2024. The expected text for the
  // request stops before the time, which is therefore not checked.
  AddRequest(patient_, "A1", platform::MakeDayCount(platform::CivilToDays(2024, 3, 6), 0));
  AddProcedure("A1", "RP1", "1.2.9.1");
  AddStep("RP1", "S1");
  const std::string token = Token();
  // The texts expect the stored name Doe^Jane as "Jane Doe". The link part in yes begins right
  // after the row ID; for a step it has no key of its own, while the other two pages also send
  // theirs.
  struct Case {
    const char* page;
    const char* key;
    const char* addTitle;
    const char* viewTitle;
    const char* deleteTitle;
    const char* question;
    std::string yes;  // after the row ID
  } cases[] = {
      {"imgserreq", "00080050=A1", "Add Imaging Service Request for Patient Jane Doe",
       "Imaging Service Request for Patient Jane Doe", "Delete Imaging Service Request for Patient Jane Doe.",
       "Should the Imaging Service Request on <b>03/06/2024</b> at <b>",
       "&amp;00080050=A1&amp;SERVERPATID=" + patient_ + "&amp;token=" + token},
      {"reqpro", "00401001=RP1", "Add Requested Procedure for Patient Jane Doe",
       "Requested Procedure for Patient Jane Doe", "Delete Requested Procedure for Patient Jane Doe.",
       "Should the Requested Procedure <b>Chest RP1</b> and all included Scheduled Procedure Steps be "
       "deleted?",
       "&amp;00401001=RP1&amp;SERVERPATID=" + patient_ + "&amp;token=" + token},
      {"schproste", "00400100_00400009=S1", "Add Scheduled Procedure Step for Patient Jane Doe",
       "Scheduled Procedure Step for Patient Jane Doe",
       "Delete Scheduled Procedure Step for Patient Jane Doe.",
       "Should Scheduled Procedure Step on <b>03/06/2024</b> at <b>10:15:00</b> on the modality <b>CT1</b> "
       "be "
       "deleted?",
       "&amp;SERVERPATID=" + patient_ + "&amp;token=" + token},
  };
  const std::string table[] = {"imagservrequ", "requesproced", "scheprocstep"};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The tables stand in the same order as the cases. Each holds a single row here, so the query
    // needs no condition.
    const std::string id = Query("select id from " + table[i++]);
    const std::string patient = "SERVERPATID=" + patient_;
    const TResult add = Run(c.page, "add", {patient});
    EXPECT_NE(add.text.find(c.addTitle), std::string::npos) << add.text;
    const TResult edit = Run(c.page, "edit", {c.key, patient});
    // Skips the three letters of "Add", so one text serves both titles: "Add Requested Procedure
    // ..." is expected as "Edit Requested Procedure ...".
    EXPECT_NE(edit.text.find(std::string("Edit") + (c.addTitle + 3)), std::string::npos) << edit.text;
    const TResult view = Run(c.page, "dataset", {c.key, patient});
    EXPECT_NE(view.text.find("<h3>" + std::string(c.viewTitle) + "</h3>"), std::string::npos) << view.text;
    const TResult confirm = Run(c.page, "delete", {c.key, patient});
    ASSERT_EQ(confirm.code, 1) << confirm.error;
    EXPECT_NE(confirm.text.find("<h2>" + std::string(c.deleteTitle) + "</h2>"), std::string::npos)
        << confirm.text;
    EXPECT_NE(confirm.text.find(c.question), std::string::npos) << confirm.text;
    // The whole attribute is compared, including its closing quote, so an extra or missing
    // parameter would fail the check.
    EXPECT_NE(confirm.text.find("href=\"/ris/" + std::string(c.page) + "/realdel?id=" + id + c.yes + "\""),
              std::string::npos)
        << confirm.text;
    EXPECT_NE(confirm.text.find("href=\"/ris/imgserreq/details?" + patient + "\""), std::string::npos);
    // Another patient's record is neither asked about nor shown.
    const TResult foreign = Run(c.page, "delete", {c.key, "SERVERPATID=" + other_});
    // The word stands in the "Yes" link, so its absence shows that no deletion was offered.
    EXPECT_EQ(foreign.text.find("realdel"), std::string::npos);
    const TResult foreignView = Run(c.page, "dataset", {c.key, "SERVERPATID=" + other_});
    EXPECT_NE(foreignView.text.find("Unable to find details."), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Deleting

TEST_F(RisOrderPagesTest, DeletingARequestDeletesItsProceduresAndStepsFirst) {
  AddRequest(patient_, "A1");
  AddRequest(patient_, "A2");
  // A1 gets two procedures with three steps each. A2 has one of each and must survive, which makes
  // 2 * 3 + 1 = 7 steps.
  for (const char* procedure : {"RP1", "RP2"}) {
    AddProcedure("A1", procedure, std::string("1.2.9.") + procedure);
    for (int s = 1; s <= 3; ++s) AddStep(procedure, procedure + std::string("S") + std::to_string(s));
  }
  AddProcedure("A2", "RP3", "1.2.9.3");
  AddStep("RP3", "RP3S1");
  ASSERT_EQ(Rows("scheprocstep"), 7);
  const std::string id = Query("select id from imagservrequ where dcm080050 = 'A1'");
  // The inserts above may have sent notices too, so the ones from here on are the ones looked at.
  const std::size_t noticesBefore = db_.Notifier().Notices().size();

  const TResult deleted =
      Run("imgserreq", "realdel", {"id=" + id, "00080050=A1", "SERVERPATID=" + patient_, "token=" + Token()});
  ASSERT_EQ(deleted.code, 1) << deleted.error;
  EXPECT_EQ(deleted.redirect, Details(patient_));
  // One row is left in each table, the chain of A2.
  EXPECT_EQ(Rows("scheprocstep"), 1);
  EXPECT_EQ(Rows("requesproced"), 1);
  EXPECT_EQ(Rows("imagservrequ"), 1);
  EXPECT_EQ(Query("select dcm080050 from imagservrequ"), "A2");

  // Six steps, each procedure after its steps, the request last.
  std::vector<std::string> order;
  const std::vector<dbitest::TNotice> notices = db_.Notifier().Notices();
  // The deletion order can't be read from the tables afterwards, so it is taken from the notices.
  // Other kinds are skipped, and the table names are lowered to compare them regardless of case.
  for (std::size_t n = noticesBefore; n < notices.size(); ++n)
    if (notices[n].Kind == dckDelete) order.push_back(platform::LowerAscii(notices[n].Table));
  // Two times three steps and a procedure, then the request: 2 * 4 + 1 = 9.
  ASSERT_EQ(order.size(), 9u);
  EXPECT_EQ(order, (std::vector<std::string>{"scheprocstep", "scheprocstep", "scheprocstep", "requesproced",
                                             "scheprocstep", "scheprocstep", "scheprocstep", "requesproced",
                                             "imagservrequ"}));
  // Nine rows are gone, but the log has one deletion for the request page, access type 2.
  EXPECT_EQ(Query("select count(*) from accesslist where submodule = 'imgserreq' and accesstype = 2"), "1");
}

// All cases run against the same six rows, a full chain for each of two patients. Parameters that
// are missing or do not fit lead back to the details page, a missing patient is an error with code
// 3, and a missing or foreign token is answered as forbidden.
TEST_F(RisOrderPagesTest, RealdelDeletesNothingWithoutItsParametersOrForAnotherPatient) {
  AddRequest(patient_, "A1");
  AddProcedure("A1", "RP1", "1.2.9.1");
  AddStep("RP1", "S1");
  AddRequest(other_, "B1");
  AddProcedure("B1", "RQ1", "1.2.9.2");
  AddStep("RQ1", "T1");
  const std::string a1 = Query("select id from imagservrequ where dcm080050 = 'A1'");
  const std::string rp1 = Query("select id from requesproced where dcm401001 = 'RP1'");
  const std::string s1 = Query("select id from scheprocstep where dcm400100_400009 = 'S1'");
  const std::string t1 = Query("select id from scheprocstep where dcm400100_400009 = 'T1'");
  const std::string p = "SERVERPATID=" + patient_;
  // The right token goes with the cases about other parameters, so that the token can't be what
  // stops them.
  const std::string token = "token=" + Token();
  struct Case {
    const char* name;
    const char* page;
    std::vector<std::string> params;
    int code;
    THttpStatus status;
  } cases[] = {
      {"no id", "imgserreq", {"00080050=A1", p, token}, 1, htOK},
      {"empty id", "imgserreq", {"id=", "00080050=A1", p, token}, 1, htOK},
      {"no accession number", "imgserreq", {"id=" + a1, p, token}, 1, htOK},
      {"accession number of another request", "imgserreq", {"id=" + a1, "00080050=B1", p, token}, 1, htOK},
      {"request of another patient",
       "imgserreq",
       {"id=" + Query("select id from imagservrequ where dcm080050 = 'B1'"), "00080050=B1", p, token},
       1,
       htOK},
      {"no procedure ID", "reqpro", {"id=" + rp1, p, token}, 1, htOK},
      {"step of another patient", "schproste", {"id=" + t1, p, token}, 1, htOK},
      {"no patient", "schproste", {"id=" + s1, token}, 3, htOK},
      {"empty patient", "schproste", {"id=" + s1, "SERVERPATID=", token}, 3, htOK},
      {"no token", "schproste", {"id=" + s1, p}, 1, htForbidden},
      {"token of another session",
       "schproste",
       {"id=" + s1, p, "token=" + SessionConfirmToken("00000000000000000000000000000000000000BB")},
       1,
       htForbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = Run(c.page, "realdel", c.params);
    EXPECT_EQ(r.code, c.code) << r.error;
    EXPECT_EQ(r.status, c.status);
    // Both cases without a patient use the step page, so the class name in the message is the
    // same.
    if (c.code == 3) {
      EXPECT_EQ(r.error,
                "Exception in TRISScheduledProcedureStepHtmlObject. Message: Patient ID is missing in "
                "params.");
    }
    if (c.code == 1 && c.status == htOK) {
      EXPECT_EQ(r.redirect, Details(patient_));
    }
    // Counted after every case, so a wrong deletion shows up under the name of the case that
    // caused it.
    EXPECT_EQ(OrderRows(), 6);
  }
  EXPECT_EQ(Query("select count(*) from accesslist where accesstype = 2"), "0");
  // The step itself, with everything in place.
  const TResult r = Run("schproste", "realdel", {"id=" + s1, p, token});
  // The counterpart to the refusals: the same row and the same command succeed once all parameters
  // fit. The procedure and the request above the step stay, so six rows become five.
  EXPECT_EQ(r.redirect, Details(patient_));
  EXPECT_EQ(OrderRows(), 5);
}

// ---------------------------------------------------------------------------
// Lock states and rights

TEST_F(RisOrderPagesTest, LockStatesAndRightsDecideTheLinks) {
  // The three flags hold for the request, its procedure and its step alike: a performed step locks
  // the entries above it as well. A locked entry offers Show to a reader and to a session with all
  // RIS rights; an open one offers Edit and Delete according to the rights.
  struct Case {
    const char* name;
    const char* mppsStatus;  // of the step's performed step; empty: none
    std::vector<std::string> rights;
    bool edit, del, show;
  } cases[] = {
      {"open, every right", "", {"ris_readfrom", "ris_writeto", "ris_delete"}, true, true, false},
      {"open, read only", "", {"ris_readfrom"}, false, false, false},
      {"open, write only", "", {"ris_readfrom", "ris_writeto"}, true, false, false},
      {"in progress", "IN PROGRESS", {"ris_readfrom", "ris_writeto", "ris_delete"}, false, false, true},
      {"completed, read only", "COMPLETED", {"ris_readfrom"}, false, false, true},
      {"discontinued", "DISCONTINUED", {"ris_readfrom", "ris_writeto", "ris_delete"}, false, false, true},
  };
  // Numbers the chain each case adds. Earlier chains stay in the list, so links are looked up by
  // the case's own identifiers, and the number of request blocks has to equal n.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string acc = "A" + std::to_string(++n);
    const std::string rp = "RP" + std::to_string(n);
    const std::string step = "S" + std::to_string(n);
    const std::string study = "1.2.9." + std::to_string(n);
    AddRequest(patient_, acc);
    AddProcedure(acc, rp, study);
    AddStep(rp, step);
    // Tests the first character: an empty status means that no performed step is written.
    if (*c.mppsStatus) AddMPPS(step, study, c.mppsStatus);
    // Set per case and not restored, so each case has to bring its full list of rights.
    session_.Rights = c.rights;
    const TResult list = Run("imgserreq", "details", {"SERVERPATID=" + patient_});
    ASSERT_EQ(list.code, 1) << list.error;
    const std::string& html = list.text;
    const std::string p = "&amp;SERVERPATID=" + patient_;
    // Columns are edit, delete and show; rows are request, procedure and step. Links of the
    // request are relative because the list is on the request page itself, while the other two
    // name their page in full.
    const std::string links[3][3] = {
        {"edit?00080050=" + acc + p, "delete?00080050=" + acc + p, "dataset?00080050=" + acc + p},
        {"/ris/reqpro/edit?00401001=" + rp + p, "/ris/reqpro/delete?00401001=" + rp + p,
         "/ris/reqpro/dataset?00401001=" + rp + p},
        {"/ris/schproste/edit?00400100_00400009=" + step + p,
         "/ris/schproste/delete?00400100_00400009=" + step + p,
         "/ris/schproste/dataset?00400100_00400009=" + step + p}};
    // The same checks run on all three levels. In the open, read-only case there is no Edit link,
    // yet the entry's anchor still points to the edit address.
    for (const auto& level : links) {
      SCOPED_TRACE(level[0]);
      EXPECT_EQ(html.find("<a href=\"" + level[0] + "\">Edit</a>") != std::string::npos, c.edit) << html;
      EXPECT_EQ(html.find("<a href=\"" + level[1] + "\">Delete</a>") != std::string::npos, c.del);
      EXPECT_EQ(html.find("<a href=\"" + level[2] + "\">Show</a>") != std::string::npos, c.show);
      // The anchor opens the view of a locked entry, else the form.
      EXPECT_NE(html.find("<a href=\"" + level[c.show ? 2 : 0] + "\">"), std::string::npos);
    }
    // The add links stay, locked or not, with any right.
    EXPECT_NE(html.find("<a href=\"/ris/reqpro/add?00080050=" + acc + p + "\">Add requested procedure</a>"),
              std::string::npos);
    EXPECT_NE(
        html.find("<a href=\"/ris/schproste/add?00401001=" + rp + p + "\">Add Scheduled Procedure Step</a>"),
        std::string::npos);
    // The menu's add entries need the right to write.
    const bool canWrite = c.rights.size() > 1;
    // In the table above, the cases with more than one right are the ones that include
    // ris_writeto, so the size is enough to tell them apart.
    EXPECT_EQ(list.menu.find("Add Complete Worklist Item") != std::string::npos, canWrite) << list.menu;
    EXPECT_EQ(list.menu.find("Add Imaging Service Request") != std::string::npos, canWrite);
    EXPECT_NE(list.menu.find("href=\"/ris/rispat/details?SERVERPATID=" + patient_ + "\""), std::string::npos);
    // Only this patient's requests are listed.
    EXPECT_EQ(Count(html, "<div class=\"detaillistblock\">"), n);
  }
}

// The same values must be escaped as HTML where they show as text and percent-encoded where they
// stand in a link. The procedure and the step use the odd values as keys too, so the links of all
// three levels are covered.
TEST_F(RisOrderPagesTest, ListedValuesAreEscapedAndEncoded) {
  // The quote and the angle bracket would close an attribute and its tag if written raw.
  const std::string acc = "A\"><b>x</b>";
  AddRequest(patient_, acc);
  AddProcedure(acc, "R&1", "1.2.9.1");
  AddStep("R&1", "S<1>");
  const TResult list = Run("imgserreq", "details", {"SERVERPATID=" + patient_, "backurl=ris/rispat/x?a=1&b"});
  ASSERT_EQ(list.code, 1) << list.error;
  EXPECT_EQ(list.text.find("<b>x</b>"), std::string::npos) << list.text;
  // The raw form may appear neither as text nor in a link, where the ampersand has to become %26.
  EXPECT_EQ(list.text.find("R&1"), std::string::npos);
  // The accession number shows as text in the request's summary.
  EXPECT_NE(list.text.find("A&quot;&gt;&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << list.text;
  // The back URL is encoded as a whole, so that its own ampersand does not split it: "?a=1&b"
  // becomes "%3Fa%3D1%26b".
  const std::string back = "&amp;backurl=ris%2Frispat%2Fx%3Fa%3D1%26b";
  EXPECT_NE(list.text.find("edit?00080050=A%22%3E%3Cb%3Ex%3C%2Fb%3E&amp;SERVERPATID=" + patient_ + back),
            std::string::npos)
      << list.text;
  EXPECT_NE(list.text.find("/ris/reqpro/add?00080050=A%22%3E%3Cb%3Ex%3C%2Fb%3E&amp;"), std::string::npos);
  EXPECT_NE(list.text.find("/ris/reqpro/edit?00401001=R%261&amp;"), std::string::npos);
  EXPECT_NE(list.text.find("/ris/schproste/edit?00400100_00400009=S%3C1%3E&amp;"), std::string::npos);
  // The second menu row passes the back URL on as well, so a form opened from there can return to
  // the same place.
  EXPECT_NE(list.menu.find("href=\"addfullmwl?SERVERPATID=" + patient_ + back + "\""), std::string::npos)
      << list.menu;
}

// ---------------------------------------------------------------------------
// Saving: dates, back URLs, the patient, refused writes

TEST_F(RisOrderPagesTest, StepDateChecks) {
  // Midnight at the start of today, so adding or taking away whole numbers moves by whole days.
  const double day = std::floor(platform::NowLocalDayCount());
  const std::string message = "Scheduled Prodecure end is not after Scheduled Procedure start.";
  // The ends are measured against the default start, today at 10:00. 9:00 is refused, 10:00 sharp
  // is stored, and an end date without a time on the day before is refused.
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    bool stored;
  } cases[] = {
      {"end before start",
       {{"00400100_00400004", DateText(day)}, {"00400100_00400005", TimeText(9, 0)}},
       false},
      {"end at start", {{"00400100_00400004", DateText(day)}, {"00400100_00400005", TimeText(10, 0)}}, true},
      {"end the day before", {{"00400100_00400004", DateText(day - 1)}}, false},
      {"end time only", {{"00400100_00400005", TimeText(11, 0)}}, true},
      {"no end", {}, true},
  };
  // Rows of earlier cases stay, so the count runs 0, 1, 1, 2, 3. Two of the three stored steps
  // have an end date: the one that was given it, and the one with just an end time.
  int stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = SaveItem(patient_, c.values);
    ASSERT_EQ(r.code, 1) << r.error;
    if (c.stored) ++stored;
    EXPECT_EQ(Rows("scheprocstep"), stored);
    // A stored item redirects and a refused one shows the form, so an empty redirect and the
    // message go together.
    EXPECT_EQ(r.redirect.empty(), !c.stored);
    EXPECT_EQ(r.text.find(message) != std::string::npos, !c.stored);
    if (!c.stored) {
      // The typed values are kept.
      EXPECT_NE(r.text.find("value=\"Thorax\""), std::string::npos);
    }
  }
  // The step with an end time only ends on its start day.
  EXPECT_EQ(Query("select count(*) from scheprocstep where dcm400100_400004 is not null"), "2");

  // The step page checks the same on its own save.
  const std::string procedure = Query("select first 1 dcm401001 from requesproced");
  const TResult form = Run("schproste", "add", {"00401001=" + procedure, "SERVERPATID=" + patient_});
  auto values = ItemValues(day);
  values["00400100_00400004"] = DateText(day);
  // One minute before the start, the smallest step the time format of the helper allows.
  values["00400100_00400005"] = TimeText(9, 59);
  const TResult refused = Run("schproste", "insert", Filled(form.text, values), "POST");
  EXPECT_NE(refused.text.find(message), std::string::npos);
  EXPECT_EQ(Rows("scheprocstep"), stored);
  // A missing start date is reported as a required field.
  values.erase("00400100_00400004");
  values.erase("00400100_00400005");
  // The end is removed first, so that the missing start date is the sole thing left to complain
  // about.
  values["00400100_00400002"] = "";
  // The form fetched above can be used again, because the refused save stored nothing.
  const TResult missing = Run("schproste", "insert", Filled(form.text, values), "POST");
  EXPECT_NE(missing.text.find("Required field "), std::string::npos) << missing.text;
  EXPECT_EQ(Rows("scheprocstep"), stored);
}

// A refused save of the whole item shows the form again with the page's
// own text in its red box, keeps what was typed and writes none of the
// three rows.
TEST_F(RisOrderPagesTest, RefusedItemSaveStoresNothingAndShowsTheExactText) {
  const double day = std::floor(platform::NowLocalDayCount());
  struct Case {
    const char* name;
    // Laid over the defaults by SaveItem, so a case lists just what makes the item wrong.
    std::map<std::string, std::string> values;
    std::string box;  // the red box's text, whole
  } cases[] = {
      {"no start date", {{"00400100_00400002", ""}}, "Required field "},
      {"end before start",
       {{"00400100_00400004", DateText(day)}, {"00400100_00400005", TimeText(9, 0)}},
       "Scheduled Prodecure end is not after Scheduled Procedure start."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = SaveItem(patient_, c.values);
    ASSERT_EQ(r.code, 1) << r.error;
    // Checked apart from the code, which is 1 for a stored item too.
    EXPECT_TRUE(r.redirect.empty()) << r.redirect;
    const std::string box = ErrorBoxText(r.text);
    // A trailing space marks an expected text that is merely the beginning of the box.
    // ErrorBoxText trims its result, so a whole text could never end in one.
    if (c.box.back() == ' ')
      EXPECT_EQ(box.rfind(c.box, 0), 0u) << box;  // followed by the field's caption
    else
      EXPECT_EQ(box, c.box);
    // One value belongs to the step and the next to the procedure, so both parts of the form have
    // to come back filled.
    EXPECT_NE(r.text.find("value=\"Thorax\""), std::string::npos);
    EXPECT_NE(r.text.find("value=\"Chest CT\""), std::string::npos);
    EXPECT_EQ(OrderRows(), 0);
    // Showing the form is logged as a read; nothing is logged as created.
    EXPECT_EQ(Query("select count(*) from accesslist where accesstype <> " + std::to_string(atRead)), "0");
  }
}

// The step's edit form saves a new start time into the stored row and its
// dataset, and keeps the step's identifiers and the other rows.
TEST_F(RisOrderPagesTest, EditingTheStepsStartTimeChangesTheStoredStep) {
  // Creates the step through the page and not with AddStep, so the edit starts from a row and a
  // data set the page itself wrote.
  const TResult saved = SaveItem(patient_);
  ASSERT_EQ(saved.code, 1) << saved.error;
  ASSERT_FALSE(saved.redirect.empty()) << saved.text;
  const std::string step = Query("select dcm400100_400009 from scheprocstep");
  const std::string procedure = Query("select dcm401001 from scheprocstep");
  // Cast to a date, so that the comparison after the edit does not depend on a time part.
  const std::string date = Query("select cast(dcm400100_400002 as date) from scheprocstep");
  const TResult edit = Run("schproste", "edit", {"00400100_00400009=" + step, "SERVERPATID=" + patient_});
  ASSERT_EQ(edit.code, 1) << edit.error;
  // The form has to offer the stored time in the session's format; otherwise posting it back
  // unchanged would alter the step.
  EXPECT_NE(edit.text.find("value=\"" + TimeText(10, 0) + "\""), std::string::npos) << edit.text;
  const TResult updated =
      Run("schproste", "update", Filled(edit.text, {{"00400100_00400003", TimeText(14, 30)}}), "POST");
  ASSERT_EQ(updated.code, 1) << updated.error;
  EXPECT_EQ(updated.redirect, Details(patient_)) << updated.text;

  EXPECT_EQ(OrderRows(), 3);
  // Hour and minute are taken apart in the query, so the result does not depend on how the column
  // is turned into text.
  EXPECT_EQ(
      Query("select extract(hour from dcm400100_400003) || ':' || extract(minute from dcm400100_400003) "
            "from scheprocstep"),
      "14:30");
  // Step ID, procedure ID and date are joined into one string, so a single comparison shows that
  // all three are unchanged.
  EXPECT_EQ(Query("select dcm400100_400009 || ' ' || dcm401001 || ' ' || cast(dcm400100_400002 as date) "
                  "from scheprocstep"),
            step + " " + procedure + " " + date);
  // The start time is held twice, in a column and in the stored data set. An update of one alone
  // would pass the query above and fail here.
  std::unique_ptr<TRepDataset> row = db().SelectFirstByField("SCHEPROCSTEP", "dcm400100_400009", step);
  ASSERT_TRUE(row);
  std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_TRUE(stored);
  TDataElement* start = FindElementByTagPath(*stored, "00400100_00400003");
  ASSERT_NE(start, nullptr);
  // Drops the whole days and turns the rest into minutes: 14:30 is 870. The tolerance covers the
  // rounding of a day fraction.
  EXPECT_NEAR(std::fmod(start->GetDateTime(0), 1.0) * 1440.0, 14 * 60 + 30, 0.01);
  EXPECT_EQ(FirstValue(FindElementByTagPath(*stored, "00400100_00400009")), step);
}

// An accepted back URL is relative to the root and gets a slash in front. The others could lead to
// a different host, run a script or, with the line break, add a response header; they fall back to
// the patient's details page.
TEST_F(RisOrderPagesTest, BackURLsBelowTheRootOnly) {
  struct Case {
    const char* back;
    std::string target;
  } cases[] = {
      {"ris/rispat/details?SERVERPATID=1", "/ris/rispat/details?SERVERPATID=1"},
      {"", Details(patient_)},
      {"//example.org/x", Details(patient_)},
      {"https://example.org", Details(patient_)},
      {"/example.org", Details(patient_)},
      {"\\\\example.org", Details(patient_)},
      {"ris/x\r\nSet-Cookie: a=b", Details(patient_)},
      {"javascript:alert(1)", Details(patient_)},
      {"ris//example.org", Details(patient_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.back);
    // The item is valid in every case, so a refused back URL changes where the browser goes and
    // not whether the save succeeds.
    const TResult r = SaveItem(patient_, {{"backurl", c.back}});
    ASSERT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.redirect, c.target);
  }
}

// The procedure and the request of the other patient are the two rows that must be left as they
// are. Each attempt lacks the patient or names a record of the other one.
TEST_F(RisOrderPagesTest, SavesWithoutPatientOrForAnotherPatientStoreNothing) {
  AddRequest(other_, "B1");
  AddProcedure("B1", "RQ1", "1.2.9.2");
  const TResult form = Run("imgserreq", "addfullmwl", {"SERVERPATID=" + patient_});
  std::vector<std::string> post = Filled(form.text, ItemValues(std::floor(platform::NowLocalDayCount())));
  // Takes the patient out of an otherwise complete post, so that nothing else can be the reason
  // for the refusal.
  std::erase_if(post, [](const std::string& line) { return line.rfind("SERVERPATID=", 0) == 0; });
  TResult r = Run("imgserreq", "insertcompletemwl", post, "POST");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.error, "Exception in TRISImgServRequestHtmlObject. Message: Patient ID is missing in params.");
  // The plain request insert gets the same post and must stop at the missing patient too.
  r = Run("imgserreq", "insert", post, "POST");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(OrderRows(), 2);

  // A procedure under another patient's request, a step under another
  // patient's procedure, an edit of another patient's procedure.
  const std::string p = "SERVERPATID=" + patient_;
  // Posted by hand and not through a form, with the session's own patient but the accession number
  // of the other patient's request.
  r = Run("reqpro", "insert", {p, "00080050=B1", "00321060=Knee"}, "POST");
  EXPECT_EQ(r.code, 3);
  auto values = ItemValues(std::floor(platform::NowLocalDayCount()));
  std::vector<std::string> step = {p, "00401001=RQ1"};
  for (const auto& [name, value] : values) step.push_back(name + "=" + value);
  // The step's values are complete, which leaves the foreign procedure ID as the reason for the
  // refusal.
  r = Run("schproste", "insert", step, "POST");
  EXPECT_EQ(r.code, 3);
  // Names the foreign row by its database ID as well as by its procedure ID. The table has one
  // row, so the query returns that ID.
  r = Run("reqpro", "update",
          {p, "repdbid=" + Query("select id from requesproced"), "00401001=RQ1", "00321060=Mine"}, "POST");
  EXPECT_EQ(r.code, 3);
  // The text AddProcedure wrote, so the update did not reach the row.
  EXPECT_EQ(Query("select dcm321060 from requesproced"), "Chest RQ1");
  EXPECT_EQ(OrderRows(), 2);
  // Saves are posts only.
  r = Run("imgserreq", "insertcompletemwl", post, "GET");
  // The post still lacks the patient, which gave code 3 above. Code 2 here shows that the method
  // is checked before the patient.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.status, htMethodNotAllowed);
}

// Makes the database itself refuse the step, after the form's values have passed the page's
// checks. No request or procedure may remain without its step.
TEST_F(RisOrderPagesTest, RefusedStepInsertLeavesNoRowOfTheItem) {
  // The trigger raises an exception before any insert into the step table. The terminator is
  // switched to ^ meanwhile, because the trigger's body contains a semicolon.
  schematest::RunScript(db_.Path(),
                        "CREATE EXCEPTION E_REFUSED 'refused';\n"
                        "SET TERM ^ ;\n"
                        "CREATE TRIGGER REFUSE_STEP FOR SCHEPROCSTEP BEFORE INSERT AS BEGIN "
                        "EXCEPTION E_REFUSED; END^\n"
                        "SET TERM ; ^\n");
  // The typed number is there to be found again in the form that comes back.
  const TResult r = SaveItem(patient_, {{"00402017", "F-KEPT"}});
  ASSERT_EQ(r.code, 1) << r.error;
  EXPECT_TRUE(r.redirect.empty());
  EXPECT_NE(r.text.find("alert alert-danger"), std::string::npos);
  EXPECT_NE(r.text.find("Unable to save data."), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("value=\"F-KEPT\""), std::string::npos);
  // The rows of the two other tables must be gone as well, so the three inserts stand or fall
  // together.
  EXPECT_EQ(OrderRows(), 0);
  // A creation that was undone must not appear in the access log either.
  EXPECT_EQ(Query("select count(*) from accesslist where accesstype = 1"), "0");
}

// ---------------------------------------------------------------------------
// Commands and rights of the two lower pages

TEST_F(RisOrderPagesTest, LowerPagesNeedTheRightToDeleteForTheQuestion) {
  AddRequest(patient_, "A1");
  AddProcedure("A1", "RP1", "1.2.9.1");
  // Leaves out ris_delete and keeps the right to write, so a refusal can come from nothing but the
  // missing right to delete.
  session_.Rights = {"ris_readfrom", "ris_writeto"};
  const std::string p = "SERVERPATID=" + patient_;
  // Without the right the two lower pages do not know the delete commands and answer with code 2,
  // as they do for an unknown word. The request page still answers "delete" with code 1.
  struct Case {
    const char* page;
    const char* command;
    int code;
    const char* error;
  } cases[] = {
      {"imgserreq", "delete", 1, ""},
      {"reqpro", "delete", 2, "Function not found: delete"},
      {"schproste", "delete", 2, "Function not found: delete"},
      {"reqpro", "realdel", 2, "Function not found: realdel"},
      {"reqpro", "details", 1, ""},
      {"reqpro", "other", 2, "Function not found: other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.command);
    // One set of parameters carries the keys of request and procedure, so a refusal is not due to
    // a missing key.
    const TResult r = Run(c.page, c.command, {"00080050=A1", "00401001=RP1", p});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.error, c.error);
  }
  // "details" of the lower pages answers nothing of its own.
  EXPECT_EQ(Run("reqpro", "details", {p}).text, "");
}

}  // namespace

namespace {

// The script of the step form fills the station list and then restores a station. These cases
// check what it restores: nothing for a new step, the stored station for an edit, and the posted
// one when the form comes back.
TEST_F(RisOrderPagesTest, StepFormScriptFallsBackToTheStepsStation) {
  AddRequest(patient_, "A1");
  AddProcedure("A1", "RP1", "1.2.9.1");
  AddStep("RP1", "S1");
  // Gives the script a modality to list, which the check for the hash entry of CT9 relies on.
  dbitest::AddNode(db(), "CT9", "DICOMModality", 104);
  const std::string p = "SERVERPATID=" + patient_;
  // The third case posts a step without its start date, so the insert is refused and the form is
  // shown again with the posted station OLD1.
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> params;
    const char* fallback;  // the AE title restored for a station not listed
  } cases[] = {
      {"add", "add", {"00401001=RP1", p}, "''"},
      {"edit", "edit", {"00400100_00400009=S1", p}, "'CT1'"},
      {"form again", "insert", {"00401001=RP1", p, "00400100_00400001=OLD1"}, "'OLD1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TResult r = Run("schproste", c.command, c.params, "POST");
    ASSERT_EQ(r.code, 1) << r.error;
    EXPECT_NE(r.text.find("StationAETHash['CT9']"), std::string::npos) << r.text;
    // Compares the whole script statement with its indentation, so a change of the page's layout
    // at this place fails the test too.
    EXPECT_NE(r.text.find("    $('#00400100_00400001').val(" + std::string(c.fallback) + ");"),
              std::string::npos);
  }
  // The procedure page has no script.
  EXPECT_EQ(Run("reqpro", "add", {"00080050=A1", p}).text.find("StationAETHash"), std::string::npos);
}

}  // namespace
