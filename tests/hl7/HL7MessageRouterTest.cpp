// The routing table of incoming HL7 messages: type and event pairs, the
// handler of a type's other events, and types without any handler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl7/HL7DataTypes.h"
#include "hl7/HL7MessageRouter.h"

namespace {

// An exact pair of type and event goes first, then the type's handler for other events, and
// otherwise there is no route. ORM with A01 finds nothing, because A01 was added under ADT alone
// and ORM has no such fallback. Letter case counts.
TEST(THL7MessageRouter, RoutesByTypeAndEventThenByType) {
  THL7MessageRouter router;
  // Each handler writes its own name into the error text, which tells the test which one ran. The
  // name is captured by value because the router keeps the handler after this call returns.
  auto route = [](std::string name) {
    return [name](const THL7Request&, std::string& errorText) {
      errorText = name;
      return mecMessageAccepted;
    };
  };
  router.Add("ADT", "A01", route("admit"));
  router.Add("ADT", "A08", route("update"));
  router.Add("ORM", "O01", route("order"));
  router.SetOtherEvents("ADT", route("other ADT"));
  router.SetOtherEvents("ORU", route("any ORU"));

  struct TCase {
    const char* name;
    const char* type;
    const char* event;
    const char* reached;  // nullptr: no route
  };
  const std::vector<TCase> cases = {
      {"pair", "ADT", "A01", "admit"},
      {"second pair of a type", "ADT", "A08", "update"},
      {"other event of a type", "ADT", "A99", "other ADT"},
      {"empty event", "ADT", "", "other ADT"},
      {"pair of another type", "ORM", "O01", "order"},
      {"other event of a type without handler for it", "ORM", "O02", nullptr},
      {"an event of another type", "ORM", "A01", nullptr},
      {"type with other events only", "ORU", "R01", "any ORU"},
      {"unknown type", "QRY", "A19", nullptr},
      {"letter case", "adt", "A01", nullptr},
  };
  THL7Message message;
  const THL7MessageContext context;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const THL7Route* found = router.Find(c.type, c.event);
    // Compares presence first, so that the call below never goes through a null route.
    ASSERT_EQ(found != nullptr, c.reached != nullptr);
    if (found == nullptr) continue;
    std::string reached;
    EXPECT_EQ((*found)(THL7Request{message, "", context}, reached), mecMessageAccepted);
    EXPECT_EQ(reached, c.reached);
  }

  // A pair is routed once; the other-events handler of a type is replaced.
  EXPECT_THROW(router.Add("ADT", "A01", route("again")), EHL7Exception);
  // Replacing the fallback must leave the exact pairs alone, hence the A01 check after it. The
  // routes are looked up anew after the change, not kept from before.
  router.SetOtherEvents("ADT", route("replaced"));
  std::string reached;
  (void)(*router.Find("ADT", "A99"))(THL7Request{message, "", context}, reached);
  EXPECT_EQ(reached, "replaced");
  (void)(*router.Find("ADT", "A01"))(THL7Request{message, "", context}, reached);
  EXPECT_EQ(reached, "admit");
}

}  // namespace
