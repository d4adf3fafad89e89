// Edits, moves and deletes a series of 10,050 instances through the real
// server's PACS pages, and prints how long it took. Built with the tests,
// run by hand: build/bench/bench_pacs_edit_large
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PacsEditProcess.h"

namespace {

using namespace pacsedit;

// A series of 10,050 tiny objects moves whole and is then deleted whole.
// Storing and moving them takes up to a quarter of an hour on a busy
// machine, too long for the test suite; PacsChangeTest crosses the same
// page borders in process with pages of ten rows. GoogleTest prints the
// time the whole road took.
TEST_F(PacsEditProcess, LargeSeriesMovesAndDeletesWhole) {
  StoreFolder("series 10050 1.5.9.1 1.5.9 BIG^SERIES PB", 11 + 10050);
  // The destination comes from the page's own link.
  const std::string assign =
      LinkTo(Get("admin", "/pacs/searchmovedestination?seruid=1.5.9.1&00100010.fn:1=ROE").body,
             "askmove\\?destserverpatis=[^\"]*deststuduid=1\\.5\\.2");
  ASSERT_FALSE(assign.empty());
  TAnswer done = Follow("admin", LinkTo(Follow("admin", assign).body, "realmove"));
  EXPECT_EQ(done.code, 303);
  EXPECT_EQ(MessageOf(done.redirect), "Series \"1.5.9.1\" successfully moved.");
  EXPECT_EQ(FindSeries("1.5.9"), std::vector<std::string>{});
  EXPECT_EQ(Deleted(), 10050u);
  std::string moved;
  for (const std::string& uid : FindSeries("1.5.2"))
    if (uid != "1.5.2.1" && uid != "1.5.2.2") moved = uid;
  ASSERT_FALSE(moved.empty());
  TAnswer askDelete = Get("admin", "/pacs/askdelete?seruid=" + moved);
  TAnswer deleted = Follow("admin", LinkTo(askDelete.body, "realdelete\\?seruid"));
  EXPECT_EQ(MessageOf(deleted.redirect), "Series \"" + moved + "\" successfully deleted.");
  Stop();
  const std::string out = Sql("select 'I=' || count(*) from dicominstan;\n");
  EXPECT_NE(out.find("I=11"), std::string::npos) << out;
}

}  // namespace
