// The statistics page in process: the chart configuration it writes into
// its head section, read back with a JSON parser, over STATISTICPACS rows
// the test writes; and the label, merge and colour rules on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/tools/StatisticsHtmlObject.h"

namespace {

// The current local day as a day number; the time of day lands in ticks and is dropped.
std::int64_t Today() {
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(platform::NowLocalDayCount(), days, ticks);
  return days;
}

// Each step is counted from the previous one, not from the start: 31 January is cut to 28
// February, and March and April then stay on the 28th. The next step, 28 May, would lie past the
// end. In a leap year the cut gives the 29th.
TEST(StatisticsChartTest, MonthStepsKeepTheCutDay) {
  const std::int64_t jan31 = platform::CivilToDays(2025, 1, 31);
  const std::vector<std::int64_t> steps = webtools::MonthSteps(jan31, platform::CivilToDays(2025, 4, 30));
  EXPECT_EQ(steps, (std::vector<std::int64_t>{jan31, platform::CivilToDays(2025, 2, 28),
                                              platform::CivilToDays(2025, 3, 28),
                                              platform::CivilToDays(2025, 4, 28)}));
  EXPECT_EQ(
      webtools::MonthSteps(platform::CivilToDays(2024, 1, 31), platform::CivilToDays(2024, 2, 29)).back(),
      platform::CivilToDays(2024, 2, 29));
  TFormatSettings formats;
  // The month names are indexed from 0, so entry 2 is March. The month label pads the year to two
  // digits, 2009 giving "09".
  formats.ShortMonthNames[2] = "Mrz";
  EXPECT_EQ(webtools::DayLabel(platform::CivilToDays(2025, 3, 5), formats), "5. Mrz");
  EXPECT_EQ(webtools::MonthLabel(platform::CivilToDays(2009, 3, 5), formats), "Mrz 09");
}

// The hue of line i is i * 360 / count: three lines lie 120 degrees apart, four lie 90 apart, and
// a single line gets 0.
TEST(StatisticsChartTest, HuesSpreadOverTheCircle) {
  struct TCase {
    std::size_t count;
    std::vector<int> hues;
  };
  for (const TCase& c : {TCase{1, {0}}, TCase{3, {0, 120, 240}}, TCase{4, {0, 90, 180, 270}}}) {
    for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(webtools::ChartHue(i, c.count), c.hues[i]) << c.count;
  }
}

TEST(StatisticsChartTest, TheMergeTakesEachRowOnceInOrder) {
  using V = std::vector<std::int64_t>;
  // The keys are the chart's days and the rows are pairs of day and count. Both must ascend, since
  // the merge walks them side by side. Days 11 and 13 find their rows, and days 10 and 12 read 0.
  const V keys = {10, 11, 12, 13};
  EXPECT_EQ(webtools::MergeChartRows(keys, {{11, 5}, {13, 7}}), (V{0, 5, 0, 7}));
  // A second row of one day never equals a later day: the rest reads 0.
  EXPECT_EQ(webtools::MergeChartRows(keys, {{10, 1}, {10, 2}, {12, 3}}), (V{1, 0, 0, 0}));
  EXPECT_EQ(webtools::MergeChartRows(keys, {}), (V{0, 0, 0, 0}));
}

TEST(StatisticsChartTest, ATitleCannotEndTheScriptElement) {
  webtools::TChartLine line{"X'</script><script>alert(1)</script>", 0, {1}};
  // An HTML parser ends a script element at "</script" even inside a string literal. The slash is
  // therefore escaped, which JSON allows, and parsing gives back the original label.
  const std::string text = webtools::ChartScriptText(webtools::ChartConfig({"a"}, {line}, false));
  EXPECT_EQ(text.find("</"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text)["data"]["datasets"][0]["label"], line.Label);
  // Bytes that are not UTF-8 do not stop the page.
  webtools::TChartLine bad{"A\xFF", 0, {1}};
  // The byte 0xFF occurs in no valid UTF-8 text, and the parser rejects invalid UTF-8, so the byte
  // must not reach the script text as it is.
  EXPECT_NO_THROW(
      nlohmann::json::parse(webtools::ChartScriptText(webtools::ChartConfig({"a"}, {bad}, false))));
}

class StatisticsPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  // The session is built from the database, so db_ has to stay declared before session_: members
  // are initialised in order of declaration.
  StatisticsPageTest() : session_(toolstest::AdminSession(db_.DB())) {}

  // Stores one count for a title at midnight of the given day. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void AddRow(const std::string& aet, std::int64_t day, int count) {
    auto row = db_.DB().NewDataset("statisticpacs");
    row->FindItem("aetitle")->SetAsString(aet);
    row->FindItem("datadate")->SetAsDateTime(platform::MakeDayCount(day, 0));
    row->FindItem("instancecount")->SetAsString(std::to_string(count));
    ASSERT_TRUE(db_.DB().InsertDataset("statisticpacs", *row));
  }

  // The page's answer to the command and the chart read from its head.
  nlohmann::json Chart(const std::string& command, std::string* html = nullptr) {
    TRequestParams params;
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    // The page is given pointers to the locals above, the fixture's database and its session, so
    // they must all live until the request is handled and the answer read.
    TStatisticsHtmlObject page(nullptr);
    page.OwnRequest().DB = &db_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &params;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "GET";
    page.Path = "/" + command;
    EXPECT_EQ(page.HandleRequest(nullptr), 1) << page.Answer().ErrorMessage;
    const std::string& text = page.Answer().Text;
    if (html) *html = text;
    const std::string open = "const myChart = new Chart(ctx, ";
    // Cuts out the argument of the Chart constructor by the exact text around it, line breaks
    // included, so a change to the page's script layout has to be repeated here. If the opening is
    // not found, the second search starts at npos and fails as well.
    const std::size_t from = text.find(open);
    const std::size_t to = text.find(")\r\n  });\r\n</script>", from);
    if (from == std::string::npos || to == std::string::npos) {
      // The function returns a value, which rules out a fatal ASSERT; the failure is recorded and
      // a null JSON value returned.
      ADD_FAILURE() << "no chart in the page";
      return {};
    }
    return nlohmann::json::parse(text.substr(from + open.size(), to - from - open.size()));
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

TEST_F(StatisticsPageTest, TheYearChartHasALinePerTitleWithEachCountAtItsDay) {
  const std::int64_t today = Today();
  const std::string script = "X'</script>";
  AddRow("CT1", today - 10, 4);
  AddRow("CT1", today - 365, 3);
  AddRow("MR1", today - 200, 7);
  AddRow(script, today, 9);
  AddRow("MR1", today - 400, 5);  // before the year: not shown
  std::string html;
  const nlohmann::json chart = Chart("", &html);
  // The year runs from today - 365 to today with both ends included, which makes 366 days. The row
  // 400 days back falls outside.
  ASSERT_EQ(chart["data"]["labels"].size(), 366u);
  const nlohmann::json& sets = chart["data"]["datasets"];
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]["label"], "CT1");
  EXPECT_EQ(sets[1]["label"], "MR1");
  EXPECT_EQ(sets[2]["label"], script);
  const char* hues[] = {"hsl(0, 100%, 40%)", "hsl(120, 100%, 40%)", "hsl(240, 100%, 40%)"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sets[i]["borderColor"], hues[i]);
    EXPECT_EQ(sets[i]["backgroundColor"], hues[i]);
    EXPECT_EQ(sets[i]["hidden"], false);
    ASSERT_EQ(sets[i]["data"].size(), 366u);
  }
  auto at = [&](std::size_t line, std::int64_t daysAgo) {
    // Index 0 is the oldest day and 365 is today, so a count from ten days ago sits at index 355.
    return sets[line]["data"][365 - daysAgo].get<int>();
  };
  EXPECT_EQ(at(0, 10), 4);
  EXPECT_EQ(at(0, 365), 3);
  EXPECT_EQ(at(1, 200), 7);
  EXPECT_EQ(at(2, 0), 9);
  // The sum over all lines shows that no count was drawn twice or on a further day, and that the 5
  // from before the year is not in it.
  int total = 0;
  for (const auto& set : sets)
    for (const auto& v : set["data"]) total += v.get<int>();
  EXPECT_EQ(total, 4 + 3 + 7 + 9);
  // Member order as Chart.js documents it, and the page around it.
  EXPECT_NE(html.find("new Chart(ctx, {\"type\":\"line\",\"data\":{\"labels\":[\""), std::string::npos);
  EXPECT_NE(html.find("{\"label\":\"CT1\",\"borderColor\":\"hsl(0, 100%, 40%)\",\"backgroundColor\":"),
            std::string::npos);
  EXPECT_NE(html.find("\"label\":\"X'<\\/script>\""), std::string::npos);
  EXPECT_NE(html.find("file?name=web/jquery.js"), std::string::npos);
  EXPECT_LT(html.find("file?name=web/jquery.js"),
            html.find("<script type=\"module\" src=\"/file/web/chart/chart.js\">"));
  EXPECT_NE(html.find("<canvas id=\"myChart\" width=\"400\" ></canvas>"), std::string::npos);
  EXPECT_NE(html.find("<b>Year Chart by Modality</b>"), std::string::npos);
}

// The setting is compared exactly: "true" hides the lines at the start, while "TRUE" leaves them
// visible.
TEST_F(StatisticsPageTest, DisabledLinesStartHidden) {
  AddRow("CT1", Today(), 1);
  AddRow("MR1", Today(), 1);
  session_.Settings.SetValue("global.chartdisablelines", "true");
  for (const auto& set : Chart("main")["data"]["datasets"]) EXPECT_EQ(set["hidden"], true);
  session_.Settings.SetValue("global.chartdisablelines", "TRUE");
  for (const auto& set : Chart("main")["data"]["datasets"]) EXPECT_EQ(set["hidden"], false);
}

TEST_F(StatisticsPageTest, TheTotalsSumTheTitles) {
  const std::int64_t today = Today();
  AddRow("CT1", today - 3, 4);
  AddRow("MR1", today - 3, 5);
  AddRow("MR1", today - 1, 2);
  // Copied out of the returned chart, so the lines stay valid after that temporary is gone.
  const nlohmann::json sets = Chart("year")["data"]["datasets"];
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["label"], "");
  EXPECT_EQ(sets[0]["borderColor"], "hsl(0, 100%, 40%)");
  // Three days ago is index 365 - 3 = 362, where the two titles add up to 4 + 5 = 9. The single
  // line has an empty label and the first hue.
  EXPECT_EQ(sets[0]["data"][362], 9);
  EXPECT_EQ(sets[0]["data"][364], 2);
}

TEST_F(StatisticsPageTest, TheMonthChartStartsAtTheFirstRecordedDay) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(Today(), y, m, d);
  // The 31st of January of last year: its label months run to this month.
  const std::int64_t first = platform::CivilToDays(y - 1, 1, 31);
  AddRow("CT1", first, 2);
  AddRow("CT1", platform::CivilToDays(y - 1, 3, 2), 6);
  AddRow("MR1", platform::CivilToDays(y - 1, 3, 30), 1);
  std::string html;
  const nlohmann::json chart = Chart("allbyaet", &html);
  const nlohmann::json& labels = chart["data"]["labels"];
  // Twelve months of last year plus those of this year up to the current one: 16 labels in April.
  ASSERT_EQ(labels.size(), static_cast<std::size_t>(12 + m));
  const std::string yy = (((y - 1) % 100) < 10 ? "0" : "") + std::to_string((y - 1) % 100);
  EXPECT_EQ(labels[0], "Jan " + yy);
  EXPECT_EQ(labels[1], "Feb " + yy);
  EXPECT_EQ(labels[2], "Mar " + yy);
  const nlohmann::json& sets = chart["data"]["datasets"];
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["data"][0], 2);
  // Counts are grouped by calendar month: 2 March and 30 March both land at index 2, although
  // month steps from 31 January would fall on the 28th.
  EXPECT_EQ(sets[0]["data"][2], 6);
  EXPECT_EQ(sets[1]["data"][2], 1);
  EXPECT_NE(html.find("<b>All by Modality</b>"), std::string::npos);
  const nlohmann::json total = Chart("all")["data"]["datasets"];
  ASSERT_EQ(total.size(), 1u);
  // Without titles the March counts merge into one line, 6 + 1 = 7.
  EXPECT_EQ(total[0]["data"][2], 7);
}

TEST_F(StatisticsPageTest, AnEmptyTableGivesLabelsAndNoTitleLines) {
  // With no rows there are no titles and so no lines, while the totals chart below still has its
  // one line.
  EXPECT_EQ(Chart("")["data"]["datasets"].size(), 0u);
  const nlohmann::json total = Chart("all");
  // From yesterday: one month, or two on the first of a month.
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(Today(), y, m, d);
  // On 1 May, for example, yesterday is 30 April, so the labels cover April and May.
  EXPECT_EQ(total["data"]["labels"].size(), d == 1 ? 2u : 1u);
  EXPECT_EQ(total["data"]["datasets"].size(), 1u);
}

}  // namespace
