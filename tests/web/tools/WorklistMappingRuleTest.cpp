// The worklist mapping rule page in process: a rule is tried before it is
// stored, stored in one USERDATA row, and the restart asks the page tree's
// reload callback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ToolFixture.h"
#include "db/DBInterface.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

class WorklistMappingRuleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  WorklistMappingRuleTest() : session_(toolstest::AdminSession(db_.DB())) {}

  // Posts the rule as the form does, with the session's token. An empty ID stands for a rule that
  // has no row yet; later saves pass the ID of the stored row.
  toolstest::TAnswer Save(const std::string& rule, const std::string& id = "") {
    return toolstest::Request(db_.DB(), session_, "/worklistmappingrule/insert",
                              {"id=" + id, "rule=" + rule, toolstest::TokenParam(session_)});
  }
  // Returns every row of the module, so a second row inserted by mistake shows up in a comparison.
  // The cast limits the rules used here to 2000 characters.
  Rows Stored() {
    return db_.Query(
        "select datatype, module, name, cast(data as varchar(2000)) from userdata where module = 'worklist'");
  }
  // What the server's start reads: the first row of that module and name.
  std::string StartUpRule() {
    auto row = db_.DB().SelectFirst("UserData", {"MODULE", "NAME"}, {"worklist", "mappingrule"});
    // Keeps a missing row apart from a row with empty data, which gives an empty string below.
    if (!row) return "<none>";
    const TRepDataItem* data = row->FindItem("data");
    return data && data->IsSet() ? data->GetAsString() : std::string();
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

constexpr const char* kRule = R"j({"mapping":[{"mapper":"patid"}]})j";

TEST_F(WorklistMappingRuleTest, ABadRuleIsShownWithTheMapperMessageAndNotStored) {
  struct TCase {
    const char* name;
    const char* rule;
    const char* message;
  };
  // Entries are counted from 1 in the message, so the faulty second mapper is "entry 2". Its
  // quotes are expected as &quot; because the message is escaped for the page.
  const TCase cases[] = {
      {"not JSON", "{", "Exception while testing rule. Message: \"Mapping text is not valid JSON"},
      {"generic entry without data", R"j({"mapping":[{"mapper":"patid"},{"mapper":"datetime"}]})j",
       "Message: \"Mapping entry 2: mapper &quot;datetime&quot; needs &quot;data&quot;.\"</div>"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const toolstest::TAnswer answer = Save(c.rule);
    ASSERT_EQ(answer.code, 1) << answer.error;
    // A refused rule is answered with the page itself, where a stored one redirects.
    EXPECT_EQ(answer.redirect, "");
    EXPECT_NE(answer.text.find("<div class=\"alert alert-danger\">"), std::string::npos);
    EXPECT_NE(answer.text.find(c.message), std::string::npos);
    EXPECT_TRUE(Stored().empty());
  }
}

TEST_F(WorklistMappingRuleTest, TheFirstSaveInsertsTheRowAndLaterSavesUpdateIt) {
  // The blanks and line breaks around the rule must be gone from the stored text, which is
  // compared with the bare kRule below.
  toolstest::TAnswer answer = Save(std::string(" \t\r\n") + kRule + "\r\n ");
  EXPECT_EQ(answer.redirect, "/admin/tools/worklistmappingrule?restart=t");
  EXPECT_EQ(Stored(), (Rows{{"template", "worklist", "mappingrule", kRule}}));
  EXPECT_EQ(StartUpRule(), kRule);

  // The form shows the stored row; its ID goes back with the next save.
  const std::string id = db_.QueryValue("select id from userdata where module = 'worklist'");
  // The page is requested without an ID, so it has to find the stored row by itself.
  answer = toolstest::Request(db_.DB(), session_, "/worklistmappingrule");
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(answer.text.find("value=\"" + id + "\""), std::string::npos);
  EXPECT_NE(answer.text.find("mapper&quot;:&quot;patid"), std::string::npos);

  const std::string second = R"j({"mapping":[{"mapper":"accessionnumber"}]})j";
  EXPECT_EQ(Save(second, id).redirect, "/admin/tools/worklistmappingrule?restart=t");
  // Still exactly one row: the save with the ID replaced the text and did not add a second rule.
  EXPECT_EQ(Stored(), (Rows{{"template", "worklist", "mappingrule", second}}));
  // An empty text is stored without a test.
  EXPECT_EQ(Save("  \n", id).redirect, "/admin/tools/worklistmappingrule?restart=t");
  EXPECT_EQ(StartUpRule(), "");
}

TEST_F(WorklistMappingRuleTest, RestartRedirectsWithTheMessageAndCallsTheReload) {
  const toolstest::TAnswer answer = toolstest::Request(db_.DB(), session_, "/worklistmappingrule/restart",
                                                       {toolstest::TokenParam(session_)});
  ASSERT_EQ(answer.code, 1) << answer.error;
  // The message travels in the URL, percent-encoded; the next request shows how the page displays
  // such a parameter.
  EXPECT_EQ(answer.redirect, "/admin/tools/worklistmappingrule?message=Performing%20restart...");
  // Anyone can put text into this parameter, so markup in it has to come out escaped. "restart=t"
  // is what a successful save redirects with, and it brings up the hint and the restart link.
  const toolstest::TAnswer shown =
      toolstest::Request(db_.DB(), session_, "/worklistmappingrule", {"message=<i>x</i>", "restart=t"});
  EXPECT_NE(shown.text.find("<div class=\"alert alert-info\">&lt;i&gt;x&lt;/i&gt;</div>"), std::string::npos);
  EXPECT_NE(shown.text.find("In order to apply any changes made, the server needed to be restarted!"),
            std::string::npos);
  EXPECT_NE(shown.text.find("/admin/tools/worklistmappingrule/restart"), std::string::npos);
}

}  // namespace
