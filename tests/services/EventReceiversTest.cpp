/*
 * Checks who is handed a transaction: the tests fill a database with parties, subscriptions and
 * routes, let the receiver list build itself with Reload, and read back the names it answers.
 * Later changes reach the list either as single rows through Update and Remove or by another
 * Reload. A fake clock drives the active windows, the blocks and the reload interval, so no test
 * sleeps. The last test needs no database and asks single receivers directly whether they are
 * eligible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NotifierTestSupport.h"
#include "dicom/dictionary/DicomDic.h"
#include "services/EventReceivers.h"

namespace {

using notifiertest::AddNode;
using notifiertest::AddRoute;
using notifiertest::TFakeClock;

class EventReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CreateDataDictionary();
    receivers_.SetDB(&db_.DB());
    receivers_.SetLog(&db_.Log());
  }

  // "login@AETitle" of the receivers handed out for the transaction now.
  std::vector<std::string> Names(const std::string& transaction) {
    // The list is asked afresh on each call, so the answer reflects the clock and the blocks of
    // that moment. The order is kept, and the comparisons below depend on it.
    TReceiverList list;
    receivers_.GetReceivers(transaction, list);
    std::vector<std::string> names;
    for (const auto& receiver : list) names.push_back(receiver->LoginName + "@" + receiver->AETitle);
    return names;
  }

  dbitest::TTestDatabase db_;
  TFakeClock clock_;
  // Declared after clock_, whose functions it is built from. Members are destroyed in reverse
  // order, so the receivers go before the clock and the database they point to.
  TEventReceivers receivers_{clock_.Function(), clock_.Steady()};
};

TEST_F(EventReceiversTest, ARebuildListsSubscriptionsAndRoutesThatCanBeReached) {
  AddNode(db_, "iana", "IANA", "127.0.0.1", "104", {"RAD-49"});
  AddNode(db_, "noaddress", "NOADDR", "", "104", {"RAD-49", "RAD-6"});
  const std::string router = AddNode(db_, "router", "ROUTER", "127.0.0.1", "105", {});
  AddRoute(db_, router, "$ActiveTime=22:00-06:00", true);
  AddRoute(db_, router, "$AETiltle=CT1", false);
  // A value holding "," cut the rule short: the rest would match more
  // series than asked for, so the route takes none.
  AddRoute(db_, router, "$AETiltle=CT1,00080060=CT, MR", true);

  ASSERT_TRUE(receivers_.ReloadDue()) << "the first look happens at once";
  receivers_.Reload();
  EXPECT_FALSE(receivers_.ReloadDue());
  // One subscription of iana plus the router's three routes. Both subscriptions of the party
  // without an address are left out, while the stopped route and the route with the cut rule are
  // counted though they never match below.
  EXPECT_EQ(receivers_.Count(), 4);
  EXPECT_EQ(Names("RAD-49"), std::vector<std::string>{"iana@IANA"});
  EXPECT_TRUE(Names("RAD-6").empty());

  // The active route's status is the ROUTING row's, not the party's own
  // integer STATUS, which the join also brings.
  const struct {
    int hour;
    std::size_t routes;
  } times[] = {{23, 1}, {3, 1}, {12, 0}};
  for (const auto& t : times) {
    SCOPED_TRACE(t.hour);
    // 23:00 becomes 46000 + 1380/1440, about 46000.958, and 3:00 becomes 46000.125. Both lie in
    // the window that spans midnight, noon does not.
    clock_.SetTimeOfDay(t.hour, 0);
    EXPECT_EQ(Names(std::string(kRouteTransaction)).size(), t.routes);
  }
  // The loop ended at 12:00, which is also the clock's start value, so 61 seconds have passed
  // since Reload on the wall clock as well as on the steady one.
  clock_.Advance(61);
  EXPECT_TRUE(receivers_.ReloadDue());
}

TEST_F(EventReceiversTest, ChangesOfEachTablePatchTheList) {
  const std::string iana = AddNode(db_, "iana", "IANA", "127.0.0.1", "104", {"RAD-49"});
  const std::string router = AddNode(db_, "router", "ROUTER", "127.0.0.1", "105", {});
  const std::string route = AddRoute(db_, router, "", true);
  receivers_.Reload();
  ASSERT_EQ(receivers_.Count(), 2);

  // Inserts: a subscription through the hook is taken as it is, also for
  // a party without an address.
  const std::string bare = AddNode(db_, "bare", "BARE", "", "", {});
  // The row is only handed to the list and never inserted. Its fixed ID lets Remove name it
  // further down.
  auto subscription = notifiertest::MakeRow(
      db_, "usernotify", {{"id", std::string(40, '7')}, {"userid", bare}, {"iheid", "RAD-7"}});
  receivers_.Update(dckInsert, *subscription);
  EXPECT_EQ(Names("RAD-7"), std::vector<std::string>{"bare@BARE"});
  auto newRoute = notifiertest::MakeRow(
      db_, "routing",
      {{"id", std::string(40, '8')}, {"receiver", iana}, {"status", "t"}, {"rule", "$AETiltle=US"}});
  receivers_.Update(dckInsert, *newRoute);
  // Two entries from Reload and the two inserted here.
  EXPECT_EQ(receivers_.Count(), 4);

  // Updates.
  subscription->FindItem("iheid")->SetAsString("RAD-6");
  receivers_.Update(dckUpdate, *subscription);
  EXPECT_TRUE(Names("RAD-7").empty());
  EXPECT_EQ(Names("RAD-6"), std::vector<std::string>{"bare@BARE"});
  auto party = db_.DB().GetDatasetByID("users", iana);
  party->FindItem("aetitle")->SetAsString("IANA2");
  // One changed party row renames both of iana's entries, the subscription and the new route.
  receivers_.Update(dckUpdate, *party);
  EXPECT_EQ(Names("RAD-49"), std::vector<std::string>{"iana@IANA2"});
  EXPECT_EQ(Names(std::string(kRouteTransaction)), (std::vector<std::string>{"router@ROUTER", "iana@IANA2"}));
  // A stopped route is no longer handed out but keeps its place in the list, so the count below is
  // still 4.
  newRoute->FindItem("status")->SetAsString("f");
  receivers_.Update(dckUpdate, *newRoute);
  EXPECT_EQ(Names(std::string(kRouteTransaction)), std::vector<std::string>{"router@ROUTER"});
  // A row the list does not know changes nothing.
  auto stranger =
      notifiertest::MakeRow(db_, "usernotify", {{"id", std::string(40, '9')}, {"iheid", "RAD-49"}});
  receivers_.Update(dckUpdate, *stranger);
  EXPECT_EQ(receivers_.Count(), 4);

  // Deletes.
  receivers_.Remove("USERNOTIFY", std::string(40, '7'));
  EXPECT_TRUE(Names("RAD-6").empty());
  receivers_.Remove("routing", route);
  // Takes the party's subscription and its stopped route together: 4 entries, less the
  // subscription, less the router's route, less these two, leaves 0.
  receivers_.Remove("users", iana);
  EXPECT_EQ(receivers_.Count(), 0);
  EXPECT_FALSE(db_.Log().Matching("[UserNotifier] Remove event receiver - Loginname: iana").empty());

  // A row without the columns the list needs is refused, not guessed at.
  TBaseDataset broken("usernotify");
  broken.AddItem("id", ftString, 40).SetAsString("x");
  EXPECT_THROW(receivers_.Update(dckInsert, broken), ENotifyException);
}

TEST_F(EventReceiversTest, ABlockedPartyIsSkippedForItsTimeOrUntilARebuild) {
  const std::string iana = AddNode(db_, "iana", "IANA", "127.0.0.1", "104", {"RAD-49", "RAD-6"});
  AddNode(db_, "other", "OTHER", "127.0.0.1", "106", {"RAD-49"});
  receivers_.Reload();
  receivers_.BlockUser(iana, 60);
  EXPECT_FALSE(db_.Log().Matching("[UserNotifier] Blocking user " + iana + " for 60 seconds.").empty());
  EXPECT_EQ(Names("RAD-49"), std::vector<std::string>{"other@OTHER"});
  EXPECT_TRUE(Names("RAD-6").empty()) << "every transaction of the party";
  // One second of the 60 is left; the 2 seconds added below bring it to 61 and end the block.
  clock_.Advance(59);
  EXPECT_TRUE(Names("RAD-6").empty());
  clock_.Advance(2);
  EXPECT_EQ(Names("RAD-6"), std::vector<std::string>{"iana@IANA"});

  // The wall clock set back an hour (summer time ending) neither prolongs
  // the block nor ends it early.
  receivers_.BlockUser(iana, 60);
  // Set moves the wall clock alone, Advance moves both. A block measured by the wall clock would
  // last an hour too long here.
  clock_.Set(clock_.Now() - 1.0 / 24);
  clock_.Advance(59);
  EXPECT_TRUE(Names("RAD-6").empty());
  clock_.Advance(2);
  EXPECT_EQ(Names("RAD-6"), std::vector<std::string>{"iana@IANA"});

  receivers_.BlockUser(iana, 60);
  AddNode(db_, "late", "LATE", "127.0.0.1", "107", {"RAD-49"});
  // The clock has not moved since BlockUser, so it is the rebuild alone that brings iana back.
  receivers_.Reload();
  EXPECT_EQ(Names("RAD-49"), (std::vector<std::string>{"iana@IANA", "other@OTHER", "late@LATE"}));
}

TEST(Receiver, EligibilityFollowsTheRouteRuleAndWindow) {
  CreateDataDictionary();
  struct Case {
    const char* name;
    std::string rule;
    bool active;
    double timeOfDay;
    bool eligible;
  };
  // Times are fractions of a day: 0.5 is noon, 23.0 / 24 is 23:00. An empty rule marks a
  // subscription, for which the active flag does not count. In the last case the first part is
  // valid, but one unknown part makes the whole rule match nothing.
  const Case cases[] = {
      {"subscription without rule", "", false, 0.5, true},
      {"active route, no window", "$AETiltle=CT", true, 0.5, true},
      {"stopped route", "$AETiltle=CT", false, 0.5, false},
      {"inside a window over midnight", "$ActiveTime=22:00-06:00", true, 23.0 / 24, true},
      {"outside it", "$ActiveTime=22:00-06:00", true, 0.5, false},
      {"rule that does not decode", "$AETiltle=CT,$Nonsense", true, 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TReceiver receiver;
    receiver.SetRule(c.rule);
    receiver.RouteActive = c.active;
    EXPECT_EQ(receiver.IsEligible(c.timeOfDay), c.eligible);
  }
  TReceiver described;
  described.LoginName = "l";
  described.AETitle = "A";
  described.IHEID = "RAD-49";
  described.IPAddress = "10.0.0.1";
  described.ID = "7";
  EXPECT_EQ(described.GetDescription(),
            "Loginname: l, AETitle: A, IHE ID: RAD-49, IP Address: 10.0.0.1, ID: 7.");
}

}  // namespace
