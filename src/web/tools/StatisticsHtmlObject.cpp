/*
 * Draws line charts of the stored instance counts, by day for the past year or by month since the
 * oldest row, with one line per AE title or a single total. Each page method picks a chart
 * builder, which makes a gapless list of days or months with labels, queries the sums and lines
 * the rows up with that list. The lines become a Chart.js configuration, which is escaped for a
 * script element and sent with the page that holds the canvas. The statements must deliver their
 * rows in ascending key order, as the lining up is a single forward pass.
 */
#include "web/tools/StatisticsHtmlObject.h"

#include <cmath>
#include <string>
#include <vector>

#include "db/DBInterface.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "web/framework/WebServer.h"

namespace {

// Row limit handed to the statements for titles and chart lines; a day line needs at most 366
// rows, one for each label.
constexpr int kMaxRows = 10000;

std::string Two(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

// Gives text such as 2024-03-05. It is built from integers alone, which is why the range
// conditions below can splice it into SQL.
std::string SqlDate(std::int64_t day) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(day, y, m, d);
  return std::to_string(y) + "-" + Two(m) + "-" + Two(d);
}

std::int64_t WholeDay(double value, std::int64_t* ticks = nullptr) {
  std::int64_t days = 0;
  std::int64_t rest = 0;
  platform::SplitDayCount(value, days, rest);
  if (ticks) *ticks = rest;
  return days;
}

// Numbers months without gaps across years: December 2023 is 2023 * 12 + 11 = 24287 and January
// 2024 is 24288. Labels and rows must both use it to match.
std::int64_t MonthKey(int year, int month) { return static_cast<std::int64_t>(year) * 12 + (month - 1); }

// A missing column and a null both count as 0.
std::int64_t Integer(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsInteger() : 0;
}

// The rows of one line's statement as (key, count). A day row with a time
// of day gets a key no label has.
std::vector<webtools::TChartRow> DayRows(const TBaseDataList& rows) {
  std::vector<webtools::TChartRow> out;
  out.reserve(static_cast<std::size_t>(rows.GetCount()));
  for (int i = 0; i < rows.GetCount(); ++i) {
    const TBaseDataset& row = rows.GetItem(i);
    const TRepDataItem* date = row.FindItem("datadate");
    std::int64_t ticks = 0;
    // A row without a date gets -1 as well, which lies far before the past year that the day
    // labels cover.
    const std::int64_t day = date != nullptr && date->IsSet() ? WholeDay(date->GetAsDateTime(), &ticks) : -1;
    out.push_back({ticks == 0 ? day : -1, Integer(row, "instancecount")});
  }
  return out;
}

std::vector<webtools::TChartRow> MonthRows(const TBaseDataList& rows) {
  std::vector<webtools::TChartRow> out;
  out.reserve(static_cast<std::size_t>(rows.GetCount()));
  for (int i = 0; i < rows.GetCount(); ++i) {
    const TBaseDataset& row = rows.GetItem(i);
    // The names are the aliases set in MonthChart's statement; renaming them there alone would
    // turn each key into MonthKey(0, 0) = -1, and the chart would show zeros.
    out.push_back(
        {MonthKey(static_cast<int>(Integer(row, "addyear")), static_cast<int>(Integer(row, "addmonth"))),
         Integer(row, "instancecount")});
  }
  return out;
}

}  // namespace

namespace webtools {

// Spreads the lines evenly round the colour circle: three lines get 0, 120 and 240. The test for 0
// avoids a division by zero.
int ChartHue(std::size_t index, std::size_t count) {
  return count == 0 ? 0 : static_cast<int>(index * 360 / count);
}

// Day 5 of March gives "5. Mar" with English month names; the name list starts at 0, hence m - 1.
std::string DayLabel(std::int64_t day, const TFormatSettings& formats) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(day, y, m, d);
  return std::to_string(d) + ". " + formats.ShortMonthNames[static_cast<std::size_t>(m - 1)];
}

std::string MonthLabel(std::int64_t day, const TFormatSettings& formats) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(day, y, m, d);
  // Two digits of the year, 2024 as "24". Adding 100 before the second remainder keeps the result
  // from 0 to 99 for negative years too.
  return formats.ShortMonthNames[static_cast<std::size_t>(m - 1)] + " " + Two(((y % 100) + 100) % 100);
}

// One day per month, each a month after the one before, up to and including last; empty when from
// lies after last.
std::vector<std::int64_t> MonthSteps(std::int64_t from, std::int64_t last) {
  std::vector<std::int64_t> days;
  for (std::int64_t d = from; d <= last; d = platform::AddMonths(d, 1)) days.push_back(d);
  return days;
}

// Gives one value per key, 0 where no row matches: keys 10, 11, 12 with rows (10, 5) and (12, 7)
// give 5, 0, 7. Both lists must ascend, and each row's key must be unique and among the keys,
// because i moves on only at a match and rows behind an unmatched one are not reached.
std::vector<std::int64_t> MergeChartRows(const std::vector<std::int64_t>& keys,
                                         const std::vector<TChartRow>& rows) {
  std::vector<std::int64_t> values;
  values.reserve(keys.size());
  std::size_t i = 0;
  for (std::int64_t key : keys) {
    if (i < rows.size() && rows[i].Key == key) {
      values.push_back(rows[i].Count);
      ++i;
    } else {
      values.push_back(0);
    }
  }
  return values;
}

nlohmann::ordered_json ChartConfig(const std::vector<std::string>& labels,
                                   const std::vector<TChartLine>& lines, bool hidden) {
  nlohmann::ordered_json datasets = nlohmann::ordered_json::array();
  for (const TChartLine& line : lines) {
    const std::string colour = "hsl(" + std::to_string(line.Hue) + ", 100%, 40%)";
    nlohmann::ordered_json set;
    set["label"] = line.Label;
    set["borderColor"] = colour;
    set["backgroundColor"] = colour;
    set["fill"] = false;
    set["data"] = line.Values;
    set["pointRadius"] = 0;
    set["pointHitRadius"] = 1;
    // Chart.js renamed lineTension to tension; with both set, the curve is the same under either
    // name.
    set["lineTension"] = 0.2;
    set["tension"] = 0.2;
    set["borderWidth"] = 1.3;
    set["hidden"] = hidden;
    datasets.push_back(std::move(set));
  }
  nlohmann::ordered_json chart;
  chart["type"] = "line";
  chart["data"]["labels"] = labels;
  chart["data"]["datasets"] = std::move(datasets);
  // ordered_json keeps its members in a vector, so a key added to chart itself after this line
  // could leave the reference dangling. Only options is extended below.
  nlohmann::ordered_json& options = chart["options"];
  options["responsive"] = true;
  options["hoverMode"] = "index";
  options["stacked"] = false;
  options["scales"]["y"]["type"] = "linear";
  options["scales"]["y"]["display"] = true;
  return chart;
}

std::string ChartScriptText(const nlohmann::ordered_json& chart) {
  // Compact output. The replace handler puts a substitute character where a label is not valid
  // UTF-8; the default handler would throw and the page would fail.
  const std::string text = chart.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only strings hold "<", so the escapes below stay inside them.
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      // A label holding "</script>" would otherwise end the script element early. JavaScript reads
      // "\/" as a plain slash, so the label's value is unchanged. The extra step of i passes the
      // slash just written.
      out += "<\\/";
      ++i;
    } else if (text.compare(i, 4, "<!--") == 0) {
      // Replaces only the "<"; the rest of the comment opener is copied by the next rounds. This
      // keeps HTML parsing from treating the script text as a comment start.
      out += "\\u003c";
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace webtools

TStatisticsHtmlObject::TStatisticsHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "statistics";
}

const TPageCommands* TStatisticsHtmlObject::CommandTable() const {
  using P = TStatisticsHtmlObject;
  // The subcommands are the same words as kCommands in AnswerChart, which builds the links from
  // them; change both together.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowYearByAet>, ""},
      {kAnyMethod, "main", "", RunMember<&P::ShowYearByAet>, ""},
      {kAnyMethod, "year", "", RunMember<&P::ShowYearTotal>, ""},
      {kAnyMethod, "allbyaet", "", RunMember<&P::ShowAllByAet>, ""},
      {kAnyMethod, "all", "", RunMember<&P::ShowAllTotal>, ""},
  };
  static constexpr TPageCommands kTable{"TStatisticsHtmlObject", kRows, ""};
  return &kTable;
}

TFormatSettings TStatisticsHtmlObject::Formats() {
  // A reload of the party may change the record meanwhile: the copy is
  // taken under the session cache's lock.
  auto* main = dynamic_cast<TMainHtmlObject*>(Root());
  if (Session != nullptr && main != nullptr && main->Cache != nullptr)
    return main->Cache->GetFormatSettings(*Session);
  // Without a reachable cache the session's record is read directly, and without a session the
  // default formats serve.
  return Session != nullptr ? Session->FormatSettings : TFormatSettings();
}

// Only the exact text "true" hides the lines; without a session they are shown. Hidden lines are
// still sent, and a click in the Chart.js legend brings them back.
bool TStatisticsHtmlObject::LinesHidden() const {
  return Session != nullptr && Session->Settings.GetValue("global.chartdisablelines") == "true";
}

// A title's position here also decides its hue in both charts. The statement sets no order, so the
// sequence is whatever the database returns.
std::vector<std::string> TStatisticsHtmlObject::AeTitles() const {
  auto rows = Request().DB->OpenSQL("SELECT distinct AETITLE FROM STATISTICPACS", {}, kMaxRows);
  std::vector<std::string> titles;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TRepDataItem* item = rows->GetItem(i).FindItem("aetitle");
    titles.push_back(item != nullptr && item->IsSet() ? item->GetAsString() : std::string());
  }
  return titles;
}

nlohmann::ordered_json TStatisticsHtmlObject::DayChart(bool byAet) {
  const TFormatSettings formats = Formats();
  const std::int64_t to = WholeDay(platform::NowLocalDayCount());
  // Both ends are included, so the chart has 366 labels, today's among them.
  const std::int64_t from = to - 365;
  std::vector<std::int64_t> days;
  std::vector<std::string> labels;
  for (std::int64_t d = from; d <= to; ++d) {
    days.push_back(d);
    labels.push_back(webtools::DayLabel(d, formats));
  }
  // The upper bound is the start of tomorrow and excluded, so rows of today count whatever their
  // time of day.
  const std::string range = "(sp.DataDate >= cast('" + SqlDate(from) +
                            "' as timestamp)) and (sp.DataDate < cast('" + SqlDate(to + 1) +
                            "' as timestamp))";
  std::vector<webtools::TChartLine> lines;
  if (byAet) {
    const std::vector<std::string> titles = AeTitles();
    for (std::size_t i = 0; i < titles.size(); ++i) {
      // The title comes from a DICOM peer: bound, never spliced in.
      auto rows = Request().DB->OpenSQL(
          "SELECT * FROM STATISTICPACS sp Where ((sp.AETITLE = :0) and " + range + ") ORDER BY DataDate ",
          {titles[i]}, kMaxRows);
      lines.push_back(
          {titles[i], webtools::ChartHue(i, titles.size()), webtools::MergeChartRows(days, DayRows(*rows))});
    }
  } else {
    // Grouping by date leaves one row per stored date and the ordering makes them ascend, as
    // MergeChartRows needs.
    auto rows = Request().DB->OpenSQL(
        "SELECT sp.DATADATE, sum(sp.PATCOUNT) as PATCOUNT, sum(sp.STUDYCOUNT) as STUDYCOUNT, "
        "sum(sp.SERIESCOUNT) as "
        "SERIESCOUNT,   sum(sp.INSTANCECOUNT) as INSTANCECOUNT, sum(sp.FILESIZE) as FILESIZE FROM "
        "STATISTICPACS sp "
        "Where (" +
            range + ") GROUP BY sp.DATADATE ORDER BY sp.DATADATE ",
        {}, kMaxRows);
    lines.push_back({"", 0, webtools::MergeChartRows(days, DayRows(*rows))});
  }
  return webtools::ChartConfig(labels, lines, LinesHidden());
}

nlohmann::ordered_json TStatisticsHtmlObject::MonthChart(bool byAet) {
  const TFormatSettings formats = Formats();
  const std::int64_t today = WholeDay(platform::NowLocalDayCount());
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(today, y, m, d);
  // The steps run to the end of the current month, not to today: from 20 January with today 5
  // March, the step on 20 March would otherwise be missed and the current month left out.
  const std::int64_t lastDay = platform::CivilToDays(y, m, platform::DaysInMonth(y, m));
  // Stands when the table has no row or the first has no date: the chart then covers yesterday's
  // month up to the current one, all zeros for an empty table.
  std::int64_t from = today - 1;
  auto first = Request().DB->OpenSQL("SELECT DATADATE FROM STATISTICPACS ORDER BY DATADATE", {}, 1);
  if (first->GetCount() > 0) {
    const TRepDataItem* date = first->GetItem(0).FindItem("datadate");
    if (date != nullptr && date->IsSet()) from = WholeDay(date->GetAsDateTime());
  }
  const std::vector<std::int64_t> steps = webtools::MonthSteps(from, lastDay);
  std::vector<std::int64_t> keys;
  std::vector<std::string> labels;
  for (std::int64_t step : steps) {
    int sy = 0, sm = 0, sd = 0;
    platform::DaysToCivil(step, sy, sm, sd);
    // Key and label are added in the same round, so place n in both means the same month.
    keys.push_back(MonthKey(sy, sm));
    labels.push_back(webtools::MonthLabel(step, formats));
  }
  int fy = 0, fm = 0, fd = 0;
  platform::DaysToCivil(from, fy, fm, fd);
  // Widened to whole months to fit the month keys: a first row on 20 January 2024 makes the range
  // begin at 2024-01-01. The end is the first day of next month, excluded.
  const std::string range = "(sp.DataDate >= cast('" + SqlDate(platform::CivilToDays(fy, fm, 1)) +
                            "' as timestamp)) and (sp.DataDate < cast('" + SqlDate(lastDay + 1) +
                            "' as timestamp))";
  // Ends with an open parenthesis that the text in order closes; the condition goes between the
  // two.
  const std::string sums =
      "SELECT EXTRACT(Month FROM sp.DATADATE) as AddMonth, EXTRACT(Year FROM sp.DATADATE) as AddYear,   "
      "sum(sp.PATCOUNT) as PATCOUNT, sum(sp.STUDYCOUNT) as STUDYCOUNT, sum(sp.SERIESCOUNT) as SERIESCOUNT,   "
      "sum(sp.INSTANCECOUNT) as INSTANCECOUNT, sum(sp.FILESIZE) as FILESIZE FROM STATISTICPACS sp Where (";
  // Year before month, so that the rows ascend by MonthKey; the other way round January of each
  // year would come first and the merge would lose its place.
  const std::string order = ") GROUP BY AddYear, AddMonth ORDER BY AddYear, AddMonth ";
  std::vector<webtools::TChartLine> lines;
  if (byAet) {
    const std::vector<std::string> titles = AeTitles();
    for (std::size_t i = 0; i < titles.size(); ++i) {
      auto rows =
          Request().DB->OpenSQL(sums + "(sp.AETITLE = :0) and " + range + order, {titles[i]}, kMaxRows);
      lines.push_back({titles[i], webtools::ChartHue(i, titles.size()),
                       webtools::MergeChartRows(keys, MonthRows(*rows))});
    }
  } else {
    auto rows = Request().DB->OpenSQL(sums + range + order, {}, kMaxRows);
    lines.push_back({"", 0, webtools::MergeChartRows(keys, MonthRows(*rows))});
  }
  return webtools::ChartConfig(labels, lines, LinesHidden());
}

// The second argument is the chart's index in kCommands and kCaptions of AnswerChart, so these
// four calls must keep the order of those arrays.
void TStatisticsHtmlObject::ShowYearByAet() { AnswerChart(DayChart(true), 0); }
void TStatisticsHtmlObject::ShowYearTotal() { AnswerChart(DayChart(false), 1); }
void TStatisticsHtmlObject::ShowAllByAet() { AnswerChart(MonthChart(true), 2); }
void TStatisticsHtmlObject::ShowAllTotal() { AnswerChart(MonthChart(false), 3); }

void TStatisticsHtmlObject::AnswerChart(const nlohmann::ordered_json& chart, int command) {
  // The page frame brings Bootstrap only; the script below needs jQuery.
  AddHeadHtml("<script type=\"text/javascript\" src=\"" + Request().BaseURL +
              "file?name=web/jquery.js\"></script>\r\n");
  // Module scripts run deferred, after the document is parsed. The script below therefore waits
  // for jQuery's ready event, by which time Chart and the canvas exist; run at once it would find
  // neither.
  AddHeadHtml("<script type=\"module\" src=\"/file/web/chart/chart.js\"></script>\r\n");
  AddHeadHtml(
      "<script>\r\n $(document).ready( function() {\r\n\tvar ctx = "
      "document.getElementById('myChart').getContext('2d');\r\n\t const myChart = new Chart(ctx, " +
      webtools::ChartScriptText(chart) + ")\r\n  });\r\n</script>\r\n");
  // Both arrays are read with the same index and must stay in step.
  static constexpr const char* kCommands[] = {"main", "year", "allbyaet", "all"};
  static constexpr const char* kCaptions[] = {"Year Chart by Modality", "Year Chart (Total)",
                                              "All by Modality", "All (Total)"};
  std::string html =
      "<h2>" + T("Statistics") +
      "</h2>\r\n<div class=\"nubocontainer clearfix\">\r\n"
      "<div class=\"col-md-12\">\r\n<div class=\"containeritem\">\r\n<div class=\"header\">\r\n<h3>" +
      T("Information") + "</h3>\r\n";
  for (int i = 0; i < 4; ++i) {
    // The chart on display is marked in bold but remains a link, which serves to reload it.
    const std::string caption = i == command ? "<b>" + T(kCaptions[i]) + "</b>" : T(kCaptions[i]);
    html +=
        "<a href=\"" + Request().BaseURL + "admin/statistics/" + kCommands[i] + "\">" + caption + "</a>\r\n";
  }
  // The canvas id must match the one the head script looks up.
  html +=
      "</div>\r\n<div class=\"containeritemcontent\">\r\n<canvas id=\"myChart\" width=\"400\" ></canvas>\r\n"
      "</div>\r\n</div>\r\n</div>\r\n</div>\r\n";
  AnswerContent(html);
}
