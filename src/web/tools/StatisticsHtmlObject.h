#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/tools/detail/ToolPage.h"

/// "admin/statistics": the DICOM instances received per day over the last
/// year or per month since the first recorded day, one line per sending AE
/// title or one total line, drawn by Chart.js in the browser from the rows
/// the statistics collector writes to STATISTICPACS.
class TStatisticsHtmlObject : public TToolPage {
 public:
  explicit TStatisticsHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

 private:
  void ShowYearByAet();
  void ShowYearTotal();
  void ShowAllByAet();
  void ShowAllTotal();
  void AnswerChart(const nlohmann::ordered_json& chart, int command);
  nlohmann::ordered_json DayChart(bool byAet);
  nlohmann::ordered_json MonthChart(bool byAet);
  std::vector<std::string> AeTitles() const;
  TFormatSettings Formats();
  bool LinesHidden() const;
};

namespace webtools {

/// One line of the chart.
struct TChartLine {
  std::string Label;
  int Hue = 0;
  std::vector<std::int64_t> Values;
};

/// The hue of the line at `index` of `count` lines: index * 360 div count.
int ChartHue(std::size_t index, std::size_t count);

/// "d. mmm" and "mmm yy" of a day number (days since 1899-12-30).
std::string DayLabel(std::int64_t day, const TFormatSettings& formats);
std::string MonthLabel(std::int64_t day, const TFormatSettings& formats);

/// The label days of the month chart: `from`, then each previous date plus
/// one calendar month (the day cut to the month's length, so 31 January
/// steps to 28 February and then 28 March), while on or before `last`.
std::vector<std::int64_t> MonthSteps(std::int64_t from, std::int64_t last);

/// One row of a line: its key (a day number, or year * 12 + month - 1) and
/// its count; rows come sorted by key.
struct TChartRow {
  std::int64_t Key = 0;
  std::int64_t Count = 0;
};

/// The values of a line over the label keys in one pass: a row pointer
/// advances when its row's key equals the label's, every other label reads
/// 0 (so of two rows with one key the second is never shown).
std::vector<std::int64_t> MergeChartRows(const std::vector<std::int64_t>& keys,
                                         const std::vector<TChartRow>& rows);

/// The chart configuration, members in Chart.js's order.
nlohmann::ordered_json ChartConfig(const std::vector<std::string>& labels,
                                   const std::vector<TChartLine>& lines, bool hidden);

/// The configuration as text for a script element: invalid UTF-8 replaced,
/// and "</" written "<\/" so that no value can end the element.
std::string ChartScriptText(const nlohmann::ordered_json& chart);

}  // namespace webtools
