// The ways between the calendar, appointment and MPPS pages, in process
// over a real database: the second-row menu entries each page adds by
// right, command and whether it answers the request, where they lead and
// that the row renders; and the calendars' ways back from a slot or an
// appointment.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/HtmlObject.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/RISMPPSHtmlObject.h"
#include "web/ris/RISPhysicianAppointHtmlObject.h"

namespace {

/// The entries of a menu list, one line each: caption, address and "on"
/// for an active entry; a child's line begins with ">".
std::vector<std::string> Entries(const TMenuList& list) {
  std::vector<std::string> lines;
  for (const auto& item : list.Items) {
    lines.push_back(item->Caption + " | " + item->URL + (item->Active ? " | on" : ""));
    for (const auto& child : item->Children)
      lines.push_back(">" + child->Caption + " | " + child->URL + (child->Active ? " | on" : ""));
  }
  return lines;
}

class RisCalendarNavigationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() { DestroyDicomContentMappingResource(); }

  RisCalendarNavigationTest() {
    DicomContentMappingResource().Clear();
    CreateGlobalAccessLog();
    GlobalAccessLog().SetDBInterface(&db_.DB());
    session_.UserID = "0000000000000000000000000000000000000079";
    session_.SessionID = "00000000000000000000000000000000000000AB";
    LoadUserSettings(db_.DB(), session_);
  }
  ~RisCalendarNavigationTest() override {
    GlobalAccessLog().SetDBInterface(nullptr);
    DestroyGlobalAccessLog();
  }

  static std::unique_ptr<TCommonRisHtmlObject> NewPage(const std::string& name) {
    if (name == "mwlcal") return std::make_unique<TRISMWLCalHtmlObject>(nullptr);
    if (name == "visitcal") return std::make_unique<TRISVisitCalHtmlObject>(nullptr);
    if (name == "physappo") return std::make_unique<TRISPhysicianAppointHtmlObject>(nullptr);
    return std::make_unique<TRISMPPSHtmlObject>(nullptr);
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

// The page answers the request: its command runs and renders the page,
// which asks every page for its entries.
TEST_F(RisCalendarNavigationTest, AnsweringPageMarksItsEntriesByRightAndCommand) {
  const std::vector<std::string> slot = {"date=45357", "time=570", "physician=Doe^Ann",
                                         "backurl=ris/mwlcal/?caldate=45357&modality=CT1"};
  const std::string params =
      "date=45357&amp;time=570&amp;physician=Doe%5EAnn&amp;backurl=ris%2Fmwlcal%2F%3F"
      "caldate%3D45357%26modality%3DCT1";
  const std::string back = "&amp;backurl=ris%2Fmwlcal%2F%3Fcaldate%3D45357%26modality%3DCT1";
  struct TCase {
    const char* name;
    std::string page;
    std::string command;
    bool writer;
    std::vector<std::string> params;
    std::vector<std::string> entries;
  };
  const TCase cases[] = {
      {"worklist calendar", "mwlcal", "", true, slot, {"Modality Worklist | /ris/mwlcal/ | on"}},
      {"worklist patient search",
       "mwlcal",
       "query",
       true,
       slot,
       {"Modality Worklist |  | on", ">Calendar | /ris/mwlcal/ | on",
        ">Add Patient | /ris/mwlcal/add?" + params + back + " | on"}},
      {"worklist search without the right to write",
       "mwlcal",
       "query",
       false,
       slot,
       {"Modality Worklist | /ris/mwlcal/ | on"}},
      {"worklist search without a slot",
       "mwlcal",
       "query",
       true,
       {},
       {"Modality Worklist |  | on", ">Calendar | /ris/mwlcal/ | on",
        ">Add Patient | /ris/mwlcal/add?date=&amp;backurl= | on"}},
      {"visit calendar", "visitcal", "", true, slot, {"Visits | /ris/visitcal/ | on"}},
      {"visit patient search",
       "visitcal",
       "query",
       true,
       slot,
       {"Visits |  | on", ">Calendar | /ris/visitcal/ | on",
        ">Add Patient | /ris/visitcal/add?" + params + back + " | on"}},
      {"visit search without the right to write",
       "visitcal",
       "query",
       false,
       slot,
       {"Visits | /ris/visitcal/ | on"}},
      {"MPPS list", "mpps", "", true, {}, {"MPPS | /ris/mpps/ | on"}},
      {"MPPS details", "mpps", "details", false, {"00080018=1.2.3"}, {"MPPS | /ris/mpps/ | on"}},
      // The appointment page keeps to the entries of the pages above it.
      {"appointments", "physappo", "details", true, {"00100020=P1"}, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Rights = {"web_access", "ris_readfrom"};
    if (c.writer) session_.Rights.push_back("ris_writeto");
    TRequestParams requestParams;
    for (const std::string& p : c.params) requestParams.Add(p);
    std::unique_ptr<TCommonRisHtmlObject> page = NewPage(c.page);
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &requestParams;
    page->SetTargetObject(page.get());
    page->Command = c.command;
    EXPECT_EQ(page->CallFunctionAndSetResultType(c.command), 1) << page->Answer().ErrorMessage;
    std::vector<std::string> entries;
    if (page->SubMenu) entries = Entries(*page->SubMenu);
    EXPECT_EQ(entries, c.entries);
    // The row renders: an entry with entries under it must not be a link.
    if (page->SubMenu) {
      std::string row;
      EXPECT_NO_THROW(page->SubMenu->GetHtml(row));
    }
  }
}

// Another page answers the request: each page adds its entry, not marked,
// and no entries that belong to its own commands.
TEST_F(RisCalendarNavigationTest, OtherPagesShowTheirEntryUnmarked) {
  session_.Rights = {"web_access", "ris_readfrom", "ris_writeto"};
  TRequestParams requestParams;
  requestParams.Add("date=45357");
  struct TCase {
    std::string page;
    std::vector<std::string> entries;
  };
  const TCase cases[] = {
      {"mwlcal", {"Modality Worklist | /ris/mwlcal/"}},
      {"visitcal", {"Visits | /ris/visitcal/"}},
      {"mpps", {"MPPS | /ris/mpps/"}},
      {"physappo", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    TDualMenuHtmlObject target(nullptr);
    std::unique_ptr<TCommonRisHtmlObject> page = NewPage(c.page);
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &requestParams;
    page->SetTargetObject(&target);
    // The target's command word, which must not open the search entries.
    page->CommandName = "query";
    page->RenderBeforeChildren();
    std::vector<std::string> entries;
    if (target.SubMenu) entries = Entries(*target.SubMenu);
    EXPECT_EQ(entries, c.entries);
  }
}

// The way back is one encoded address: its own parameters are joined by
// "&", so the page it leads to reads every one of them.
TEST_F(RisCalendarNavigationTest, SlotsAndAppointmentsLeadBackToTheViewTheyCameFrom) {
  session_.Rights = {"web_access", "ris_readfrom", "ris_writeto"};
  const std::string day = std::to_string(platform::CivilToDays(2024, 3, 6));
  TDicomDataset patient;
  querytest::Put(patient, 0x00100010, "Doe^Eve");
  TPatientsDatasetDBMap patientMap(db_.DB());
  ASSERT_TRUE(patientMap.FillFromDataset(patient));
  querytest::SetBlob(patientMap.Row(), "dicomdataset", patient);
  ASSERT_TRUE(db_.DB().InsertDataset(patientMap.TableName(), patientMap.Row()));
  TDicomDataset visit;
  querytest::Put(visit, 0x00380010, "ADM1");
  querytest::Put(visit, 0x00080090, "Doe^Ann");
  querytest::Put(visit, 0x00380020, "20240306");
  querytest::Put(visit, 0x00380021, "100000");
  TVisitDatasetDBMap visitMap(db_.DB());
  ASSERT_TRUE(visitMap.FillFromDataset(visit));
  visitMap.Row().FindItem("serverpatid")->SetAsString(patientMap.Row().GetItem(0).GetAsString());
  querytest::SetBlob(visitMap.Row(), "dicomdataset", visit);
  ASSERT_TRUE(db_.DB().InsertDataset(visitMap.TableName(), visitMap.Row()));

  struct TCase {
    std::string page;
    std::vector<std::string> params;
    std::string back;  ///< a way back the answer carries, encoded
  };
  const TCase cases[] = {
      // A slot returns to the view as requested.
      {"mwlcal",
       {"calrange=week", "caldate=" + day, "physician=Doe^Ann", "modality=CT1"},
       "backurl=ris%2Fmwlcal%2F%3Fcalrange%3Dweek%26caldate%3D" + day +
           "%26physician%3DDoe%255EAnn%26modality%3DCT1&amp;"},
      // An appointment returns to its day and range.
      {"visitcal",
       {"calrange=month", "caldate=" + day, "physician=Doe^Ann"},
       "backurl=ris%2Fvisitcal%2F%3Fcaldate%3D" + day + "%26calrange%3Dmonth%26physician%3DDoe%255EAnn&amp;"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    TRequestParams requestParams;
    for (const std::string& p : c.params) requestParams.Add(p);
    std::unique_ptr<TCommonRisHtmlObject> page = NewPage(c.page);
    page->OwnRequest().DB = &db_.DB();
    page->SetSession(&session_);
    page->OwnRequest().Params = &requestParams;
    page->SetTargetObject(page.get());
    ASSERT_EQ(page->CallFunctionAndSetResultType(""), 1) << page->Answer().ErrorMessage;
    EXPECT_NE(page->Answer().Text.find(c.back), std::string::npos) << page->Answer().Text.substr(0, 20000);
    // An "&amp;" inside the encoded address would come back as part of a
    // parameter's name.
    EXPECT_EQ(page->Answer().Text.find("%26amp%3B"), std::string::npos);
  }
}

}  // namespace
