// Rendering a database table of users-like rows (text, status with value
// texts, date-time, a link column with a template), at 1,000 and 10,000
// rows: the time per row should stay the same.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "db/RepDataset.h"
#include "web/framework/HtmlTables.h"

namespace {

// Builds the rows once, then times a complete page fragment per pass: setting up the table, its
// columns and links, and rendering into a new string. The rows are made before the loop and
// outlive each table that refers to them. STATUS alternates between 0 and 1, so both value texts
// are used, and the login names contain angle brackets, which are special in HTML.
std::unique_ptr<TBaseDataList> MakeRows(int count) {
  auto rows = std::make_unique<TBaseDataList>();
  for (int i = 0; i < count; ++i) {
    auto row = std::make_unique<TBaseDataset>("users");
    row->AddItem("ID", ftString, 40).SetAsString("ID" + std::to_string(i));
    row->AddItem("LOGINNAME", ftString, 64).SetAsString("user<" + std::to_string(i) + ">");
    row->AddItem("STATUS", ftInteger, 0).SetAsInteger(i % 2);
    row->AddItem("LASTUPDATE", ftDateTime, 0).SetAsDateTime(45000.5 + i);
    rows->Add(std::move(row));
  }
  return rows;
}

void BM_DBTable(benchmark::State& state) {
  const auto rows = MakeRows(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TAdminTable table(*rows);
    table.SetEditUrl("admin/users/edit");
    table.SetDeleteUrl("admin/users?cmd=askdel");
    table.AddColumn("Login", "LOGINNAME", false, false, "");
    THtmlTableColumn* status = table.AddColumn("Status", "STATUS", false, false, "");
    status->AddValueText("0", "Disabled");
    status->AddValueText("1", "Active");
    table.AddColumn("Changed", "LASTUPDATE", false, false, "");
    // The placeholder names the ID field, which each row holds although no column shows it.
    table.RowLinks.push_back("<a href=\"admin/users?cmd=rights&amp;id=<!--ID-->\">Rights</a>");
    std::string html;
    table.GetHtml(html);
    benchmark::DoNotOptimize(html.data());
  }
  // Counting rows rather than tables makes the two sizes comparable: equal rates mean that the
  // time grows linearly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DBTable)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
