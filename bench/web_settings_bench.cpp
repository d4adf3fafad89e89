// The viewer annotation form of the web settings page in process over a
// real embedded database: 20 place selects over the whole dictionary, one
// new page per request as the server makes it. The option block is written
// once per page and each select is marked by a look-up, so the time should
// be close to that of writing the block once plus 20 copies of it. Built
// with the tests, run by hand: build/bench/bench_web_settings.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dicom/data/DicomRegistries.h"
#include "host/Log.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/admin/WebSettingsHtmlObject.h"
#include "web/framework/Http.h"

namespace {

void BM_AnnotationForm(benchmark::State& state) {
  CreateDicomRegistries();
  dbitest::TTestDatabase db;
  TSessionInfo session;
  session.UserID = "0000000000000000000000000000000000000077";
  session.Rights = {"web_access", "web_overridedefaults"};
  if (!db.DB().AddUserSetting(session.UserID, "viewer", "anno.CT.pos.tl.0", "00100010")) {
    state.SkipWithError("Unable to store the setting.");
    return;
  }
  TRequestParams params;
  params.Add("id=CT");
  TWebRequest request;
  request.DB = &db.DB();
  request.Params = &params;
  request.Method = "GET";
  std::size_t bytes = 0;
  for (auto _ : state) {
    TDualMenuHtmlObject parent(nullptr);
    parent.Name = "account";
    parent.SetRequest(request);
    parent.SetSession(&session);
    auto page = std::make_unique<TWebSettingsHtmlObject>(&parent);
    parent.AddChild(std::move(page));
    parent.Path = "websettings/editpacsvieweranno";
    if (parent.HandleRequest(nullptr) != 1) {
      state.SkipWithError("The form was not shown.");
      return;
    }
    bytes = parent.Answer().Text.size();
    benchmark::DoNotOptimize(parent.Answer().Text.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AnnotationForm)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  CreateGlobalLog();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  DestroyGlobalLog();
  return 0;
}
