// The tag-balance check the widget and calendar tests rely on.
#include <gtest/gtest.h>

#include "support/WidgetBalance.h"

namespace {

// Compares the whole note, so new wording in UnbalancedTags must be repeated here; an empty fault
// means balanced.
TEST(WidgetBalanceTest, FindsUnclosedMisorderedAndEarlyCloses) {
  struct Case {
    const char* name;
    const char* html;
    const char* fault;
  };
  // In the "unclosed" row the a element is popped again, which leaves div alone and gives "1
  // open".
  const Case cases[] = {
      {"balanced",
       "<div class=\"a\"><table><thead><tr><td>x<br/></td></tr></thead><tbody></tbody></table></div>", ""},
      {"other elements and self-closing", "<p><img src=\"x\"><input type=\"radio\" /></p>", ""},
      {"unclosed", "<div><a href=\"?\">x</a>", "<div> never closed (1 open)"},
      {"crossed", "<div><a href=\"?\"></div></a>", "</div> while <a> is still open"},
      {"close before open", "</tbody><tbody>", "</tbody> before its start tag"},
      {"upper case", "<TBODY></tbody>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(webtest::UnbalancedTags(c.html), c.fault);
  }
}

}  // namespace
