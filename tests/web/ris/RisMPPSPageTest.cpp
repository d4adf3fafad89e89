// The MPPS page in process: the widening default search (with a finder
// that counts), the list over real rows, the details and bad search
// values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "RisPageTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISMPPSHtmlObject.h"

namespace {

using querytest::Put;

// What a run left behind, copied out of the page because the page is destroyed when Run returns.
struct TResult {
  int code = 0;
  std::string text;
  std::string error;
  int searches = 0;
};

class RisMPPSPageTest : public rispagetest::TRisPageTest {
 protected:
  RisMPPSPageTest()
      : TRisPageTest("0000000000000000000000000000000000000081", {"web_access", "ris_readfrom"}) {}

  // Builds the request by hand and calls the command on a fresh page, so runs share just the
  // database and the session. Without a finder the page's Finder stays empty, which is how the
  // tests over stored rows use it.
  TResult Run(const std::string& command, const std::vector<std::string>& params,
              const std::function<std::unique_ptr<TDatasetList>(TDicomDataset&)>& finder = {}) {
    TRequestParams requestParams;
    for (const std::string& p : params) requestParams.Add(p);
    TRISMPPSHtmlObject page(nullptr);
    page.OwnRequest().DB = &db_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &requestParams;
    page.SetTargetObject(&page);
    page.OwnRequest().Method = "GET";
    page.Command = command;
    page.Finder = finder;
    TResult result;
    result.code = page.CallFunctionAndSetResultType(command);
    result.text = page.Answer().Text;
    result.error = page.Answer().ErrorMessage;
    result.searches = page.SearchCount;
    return result;
  }
  // Stores a performed step through the same kind of map the archive tables use. The day is a day
  // count whose whole part is the date; station and status are the same for all rows, so tests can
  // search by CT1 and expect every row.
  void AddMPPS(const std::string& uid, const std::string& name, double day) {
    TDicomDataset mpps;
    Put(mpps, 0x00080018, uid);
    Put(mpps, 0x00100010, name);
    Put(mpps, 0x00400241, "CT1");
    Put(mpps, 0x00400252, "COMPLETED");
    FindOrAdd(mpps, 0x00400244)->AddDateTime(day);
    TMPPSDatasetDBMap map(db());
    rispagetest::InsertRow(db(), map, mpps);
  }
};

// The finder stands in for the database and answers from DaysAgo, so the number of searches and
// the last start date can be checked exactly. The expected values show that 30 steps do not end
// the widening while 55 or 60 do, and that with few steps the sixth search, 1023 days back, is the
// last.
TEST_F(RisMPPSPageTest, DefaultSearchWidensUntilEnoughStepsAreFound) {
  struct TCase {
    const char* Name;
    std::vector<int> DaysAgo;  // one step per entry
    int Searches;
    int Shown;
    double LastWindow;  // days before today of the last search's start
  };
  std::vector<int> enough;
  for (int i = 0; i < 10; ++i) enough.push_back(0);
  for (int i = 0; i < 20; ++i) enough.push_back(2);
  for (int i = 0; i < 30; ++i) enough.push_back(10);
  const TCase cases[] = {
      {"30 in 3 days, 60 in 15", enough, 3, 60, 15},
      {"few in all", {0, 3, 10, 100}, 6, 4, 1023},
      {"enough today", std::vector<int>(55, 0), 1, 55, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    double lastFrom = 0;
    double today = 0;
    // Captures by reference, so it sees the value given to today further down. Each call
    // overwrites lastFrom, which leaves the start of the last search for the check after the run.
    auto finder = [&](TDicomDataset& keys) {
      auto* start = dynamic_cast<TDateTimeDataElement*>(keys.FindElement(0x00400244));
      EXPECT_NE(start, nullptr);
      EXPECT_EQ(start->RangeType(), TDateTimeDataElement::kFrom);
      lastFrom = start->GetDateTime(0);
      auto list = std::make_unique<TDatasetList>();
      for (int ago : c.DaysAgo) {
        // A step on the first day of the window counts: with a start 3 days back, a step 3 days
        // ago is found and one 10 days ago is not.
        if (today - ago < lastFrom) continue;
        auto ds = std::make_unique<TDicomDataset>();
        Put(*ds, 0x00080018, "1.2." + std::to_string(list->GetCount()));
        list->Add(std::move(ds));
      }
      return list;
    };
    // Read just before the run, so that test and page work with the same day unless midnight falls
    // between them.
    today = std::floor(platform::NowLocalDayCount());
    // An empty search field is posted, as an untouched search form would do, and must still lead
    // to the default search.
    const TResult r = Run("", {"q.00400241="}, finder);
    ASSERT_EQ(r.code, 1) << r.error;
    EXPECT_EQ(r.searches, c.Searches);
    // Both are whole day counts, so the difference is exact and can be compared without a
    // tolerance.
    EXPECT_EQ(today - lastFrom, c.LastWindow);
    EXPECT_NE(r.text.find(std::to_string(c.Shown) + " mpps found"), std::string::npos);
  }
}

TEST_F(RisMPPSPageTest, ListsStoredStepsAndShowsDetails) {
  const double today = std::floor(platform::NowLocalDayCount());
  AddMPPS("1.2.3.1", "<b>x</b>^Eve", today);
  AddMPPS("1.2.3.2", "Doe^A", today - 3);
  AddMPPS("1.2.3.3", "Doe^B", today - 10);
  // The ampersand would start a new parameter if the details link held it raw; the check below
  // expects %26.
  AddMPPS("1.2.3.4&x", "Doe^C", today - 100);
  const TResult list = Run("", {});
  ASSERT_EQ(list.code, 1) << list.error;
  EXPECT_NE(list.text.find("4 mpps found"), std::string::npos) << list.text;
  EXPECT_EQ(list.text.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(list.text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(list.text.find("details?00080018=1.2.3.4%26x"), std::string::npos);

  const TResult details = Run("details", {"00080018=1.2.3.2"});
  ASSERT_EQ(details.code, 1) << details.error;
  EXPECT_NE(details.text.find("COMPLETED"), std::string::npos);
  EXPECT_EQ(details.text.find("Unable to find details."), std::string::npos);
  // An unknown UID and an empty parameter both answer normally, with code 1 and a message in the
  // page instead of an error.
  for (const char* missing : {"00080018=9.9", ""}) {
    const TResult unknown = Run("details", {missing});
    ASSERT_EQ(unknown.code, 1) << unknown.error;
    EXPECT_NE(unknown.text.find("Unable to find details."), std::string::npos);
  }

  // A refused search value lists nothing.
  const TResult refused = Run("", {"q.00400241=*CT"});
  ASSERT_EQ(refused.code, 1) << refused.error;
  EXPECT_NE(refused.text.find("0 mpps found"), std::string::npos) << refused.text;
  // The same field with a plain value finds all four rows, so the empty list above comes from the
  // refused value and not from the field.
  const TResult station = Run("", {"q.00400241=CT1"});
  EXPECT_NE(station.text.find("4 mpps found"), std::string::npos);

  // Changes the session of the whole fixture, so it has to follow the other runs. Without
  // ris_readfrom the command is refused with code 2.
  session_.Rights = {"web_access"};
  EXPECT_EQ(Run("", {}).code, 2);
}

}  // namespace
