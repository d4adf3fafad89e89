// The context group pages in process over an embedded database: the line
// splitter of the upload files, the row forms and their checks, deletion,
// the uploads of group and tag map lists, and the coded-value cache that
// every change empties.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "db/DBInterface.h"
#include "host/HugeStream.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/tools/ContextGroupsHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

namespace {

using toolstest::Count;
using Rows = std::vector<std::vector<std::string>>;

// A table test without a page or database. A semicolon separates values rather than ending them,
// so the first line with its seven semicolons gives eight values and a lone ";" gives two empty
// ones. An empty or blank line gives no values at all, not one empty value.
TEST(ContextGroupLineTest, SplitsValuesAsTheFileFormatSays) {
  struct TCase {
    const char* line;
    std::vector<std::string> values;
  };
  // Inside quotes a semicolon and a blank belong to the value and a doubled quote stands for one
  // quote. A quote that is never closed takes the rest of the line, semicolon included.
  const TCase cases[] = {
      {"\"Chest group\";4031;SRT;;T-D3000;Chest;;",
       {"Chest group", "4031", "SRT", "", "T-D3000", "Chest", "", ""}},
      {"Chest group;4031", {"Chest", "group", "4031"}},  // a blank ends an unquoted value
      {"\"a;b\";\"say \"\"hi\"\"\"", {"a;b", "say \"hi\""}},
      {"  a ; b ;", {"a", "b", ""}},
      {"a;;b", {"a", "", "b"}},
      {";", {"", ""}},
      {"", {}},
      {"   \t", {}},
      {"\"open quote;x", {"open quote;x"}},
      {"4031;0008103e", {"4031", "0008103e"}},
  };
  // The trace names the input line, because a failed comparison alone would not tell which case it
  // came from.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(webtools::SplitContextGroupValues(c.line), c.values);
  }
}

// CR LF counts as one break, while CR CR counts as two and so leaves an empty line between them. A
// break at the very end opens no further line: "a\n\nb\n" gives three lines, not four.
TEST(ContextGroupLineTest, SplitsLinesAtCrLfLfAndCr) {
  using V = std::vector<std::string>;
  // The extra parentheses are needed because the macro would otherwise take the commas inside the
  // braces as separators of its own arguments.
  EXPECT_EQ(webtools::SplitTextLines("a\r\nb\nc\rd"), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(webtools::SplitTextLines("a\r\n"), (V{"a"}));
  EXPECT_EQ(webtools::SplitTextLines("a\n\nb\n"), (V{"a", "", "b"}));
  EXPECT_EQ(webtools::SplitTextLines("a\r\rb"), (V{"a", "", "b"}));
  EXPECT_EQ(webtools::SplitTextLines(""), V{});
}

// Each test gets its own database and session, while the registries and the coded-value cache are
// made once and shared by the whole suite. A test may therefore rely on empty tables, but not on a
// cache object of its own.
class ContextGroupsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. TearDownTestSuite takes the two down in the
  // reverse order.
  static void SetUpTestSuite() {
    toolstest::CreateToolRegistries();
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() {
    DestroyDicomContentMappingResource();
    toolstest::DestroyToolRegistries();
  }

  // The session is made from the database, so db_ has to stay declared before session_: members
  // are built in the order of their declaration, whatever the initializer list says.
  ContextGroupsTest() : session_(toolstest::AdminSession(db_.DB())) {}

  // A request with the token that the page's own forms and links carry.
  toolstest::TAnswer Call(const std::string& command, std::vector<std::string> params = {}) {
    // The parameters are taken by value, so adding the token leaves the caller's list as it was.
    params.push_back(toolstest::TokenParam(session_));
    // The command becomes the last part of the path. An empty command therefore asks for the start
    // page, the list of groups.
    return toolstest::Request(db_.DB(), session_, "/contextgroups/" + command, params);
  }

  // A post of `command` with the file part "file" (none when `content` is
  // null).
  toolstest::TAnswer Upload(const std::string& command, const char* content) {
    // The request is put together by hand here because a file part does not fit among the
    // name=value strings that Call passes on.
    TRequestParams params;
    params.Add(toolstest::TokenParam(session_));
    // Null and empty content are different cases: null sends only the token, while "" still sends
    // a file part, one with no bytes in it.
    if (content != nullptr) {
      auto item = std::make_unique<TDataFormParamItem>();
      item->Name = "file";
      item->FileName = "list.csv";
      item->Data = std::make_unique<THugeStream>();
      const std::string text = content;
      item->Data->Write(text.data(), text.size());
      // Writing leaves the stream at its end, so it is set back to the start for the page to read
      // the content from there.
      item->Data->SetPosition(0);
      params.AddItem(std::move(item));
    }
    TRequestHeader requestHeader;
    TResponseHeader responseHeader;
    // The page gets plain pointers to the parameters, the headers and the session. The locals
    // among them are declared before the page so that they are destroyed after it.
    TToolsHtmlObject page(nullptr);
    page.OwnRequest().DB = &db_.DB();
    page.SetSession(&session_);
    page.OwnRequest().Params = &params;
    page.OwnRequest().Header = &requestHeader;
    page.Answer().Header = &responseHeader;
    page.OwnRequest().Method = "POST";
    page.Path = "/contextgroups/" + command;
    // Only the code, the text and the error are copied. The redirect of an upload answer is not
    // filled in, so tests must not check it.
    toolstest::TAnswer answer;
    answer.code = page.HandleRequest(nullptr);
    answer.text = page.Answer().Text;
    answer.error = page.Answer().ErrorMessage;
    return answer;
  }

  // The three readers sort their rows, so a test can compare the whole result with a fixed list.
  Rows Groups() { return db_.Query("select groupid, groupname from contextgroup order by groupid"); }
  Rows Items() {
    // A version that is NULL is read as the text <null>, which lets a test tell it from a stored
    // empty string.
    return db_.Query(
        "select groupid, codingschemedesignator, coalesce(codingschemeversion, '<null>'), codevalue, "
        "codemeaning "
        "from contextgroupitem order by codevalue");
  }
  Rows Maps() { return db_.Query("select groupid, tag, tagname from contextgroupmap order by tag"); }

  // Must stay ahead of session_, whose initializer uses it.
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

TEST_F(ContextGroupsTest, AnItemWithoutItsThreeRequiredFieldsGetsTheThreeMessagesRunTogether) {
  // The version is the one item field sent, and no message names it: it is not among the required
  // ones.
  const toolstest::TAnswer answer =
      Call("insert", {"groupid=4031", "groupname=Chest", "codingschemeversion=1"});
  // Code 1 means that the page answered. A refused form is still an ordinary page with a message
  // in it, so the code alone does not show whether anything was saved.
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(answer.text.find("<div class=\"alert alert-danger\">"
                             "Required field &quot;Coding Scheme Designator&quot; is missing."
                             "Required field &quot;Code Value&quot; is missing."
                             "Required field &quot;Code Meaning&quot; is missing.</div>"),
            std::string::npos);
  // The messages alone would not prove the refusal, so the table is checked as well.
  EXPECT_TRUE(Items().empty());
}

TEST_F(ContextGroupsTest, GroupSaveChecksTheNumberAndTheNameAndThenRedirects) {
  // Each of the two requests breaks one rule only: first a number with a letter in it, then an
  // empty name. The table is checked after both.
  toolstest::TAnswer answer = Call("insertgroup", {"groupid=12a", "groupname=Chest"});
  EXPECT_NE(answer.text.find("Unable to process field &quot;Group ID&quot;."), std::string::npos);
  answer = Call("insertgroup", {"groupid=12", "groupname="});
  EXPECT_NE(answer.text.find("Required field &quot;Group name&quot; is missing."), std::string::npos);
  EXPECT_TRUE(Groups().empty());

  answer = Call("insertgroup", {"groupid=12", "groupname=Chest"});
  EXPECT_EQ(answer.redirect, "/admin/tools/contextgroups/");
  EXPECT_EQ(Groups(), (Rows{{"12", "Chest"}}));
  // The table holds just the one row here, so the query needs no condition.
  const std::string id = db_.QueryValue("select id from contextgroup");
  // With an ID the same command changes the row instead of adding one. The single row with the new
  // name shows that no second group 12 was made.
  answer = Call("insertgroup", {"id=" + id, "groupid=12", "groupname=Chest wall"});
  EXPECT_EQ(answer.redirect, "/admin/tools/contextgroups/");
  EXPECT_EQ(Groups(), (Rows{{"12", "Chest wall"}}));
}

TEST_F(ContextGroupsTest, MapTagsAreCheckedAndStoredInUpperCaseWithTheirName) {
  struct TCase {
    const char* tag;
    const char* message;
  };
  // Seven and nine characters fail on the length. The third tag has the right eight characters and
  // so gets as far as the hexadecimal check.
  const TCase refused[] = {
      {"0008103", "Tag must be 8 chars long."},
      {"0008103EE", "Tag must be 8 chars long."},
      {"0008XYZ0", "Unable to convert tag &quot;0008XYZ0&quot;. Tag must be written as hexadecimal number"},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.tag);
    // In these requests tag_select=-1 goes with a typed tag, and it is the text in tag_direct that
    // gets checked and stored.
    const toolstest::TAnswer answer =
        Call("insertgroupmap",
             {"groupid=4031", "groupname=Chest", std::string("tag_direct=") + c.tag, "tag_select=-1"});
    ASSERT_EQ(answer.code, 1) << answer.error;
    EXPECT_NE(answer.text.find(c.message), std::string::npos);
  }
  EXPECT_TRUE(Maps().empty());

  // The request carries no tag name. The stored "Series Description" is found by the page from the
  // tag, and the lower-case e is stored as E.
  const toolstest::TAnswer saved =
      Call("insertgroupmap", {"groupid=4031", "groupname=Chest", "tag_direct=0008103e", "tag_select=-1"});
  EXPECT_EQ(saved.redirect, "/admin/tools/contextgroups/groupmap?groupid=4031");
  EXPECT_EQ(Maps(), (Rows{{"4031", "0008103E", "Series Description"}}));

  // The opened map shows an empty tag field: saving it as it comes has no tag.
  const std::string id = db_.QueryValue("select id from contextgroupmap");
  const toolstest::TAnswer opened = Call("editgroupmap", {"id=" + id});
  ASSERT_EQ(opened.code, 1) << opened.error;
  EXPECT_NE(opened.text.find("name=\"tag_direct\""), std::string::npos);
  EXPECT_NE(opened.text.find("web/prototype.js"), std::string::npos);
  // The ID makes this a change of the existing map. The refusal must leave the stored tag and name
  // alone rather than blank them.
  const toolstest::TAnswer again =
      Call("insertgroupmap", {"id=" + id, "groupid=4031", "groupname=Chest", "tag_direct=", "tag_select=-1"});
  EXPECT_NE(again.text.find("No tag selected."), std::string::npos);
  EXPECT_EQ(Maps(), (Rows{{"4031", "0008103E", "Series Description"}}));
}

TEST_F(ContextGroupsTest, AGroupWithItemsIsNotDeletedAndTheCountsAreShown) {
  ASSERT_EQ(Call("insertgroup", {"groupid=7", "groupname=Seven"}).redirect, "/admin/tools/contextgroups/");
  // Both items go into group 7, which gives the count of 2 in the message below. No map is made,
  // hence the 0.
  for (const char* code : {"A1", "A2"}) {
    ASSERT_EQ(Call("insert", {"groupid=7", "groupname=Seven", "codingschemedesignator=SRT",
                              std::string("codevalue=") + code, "codemeaning=M"})
                  .redirect,
              "/admin/tools/contextgroups/groupitem?groupid=7");
  }
  const std::string id = db_.QueryValue("select id from contextgroup");
  const toolstest::TAnswer answer = Call("delgroup", {"id=" + id, "groupid=7"});
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(answer.text.find("The context group has 2 context group items and 0 context group maps."),
            std::string::npos);
  // The rows are counted too, since a page could show the message and still have deleted
  // something.
  EXPECT_EQ(Groups().size(), 1u);
  EXPECT_EQ(Items().size(), 2u);
}

TEST_F(ContextGroupsTest, ConfirmationsShowStoredValuesEscaped) {
  // The name is markup on purpose. Saving it succeeds, and the escaping is expected where the page
  // shows it.
  ASSERT_EQ(Call("insertgroup", {"groupid=8", "groupname=<b>x</b>"}).redirect, "/admin/tools/contextgroups/");
  const std::string id = db_.QueryValue("select id from contextgroup");
  const toolstest::TAnswer answer = Call("delgroup", {"id=" + id, "groupid=8"});
  EXPECT_NE(answer.text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // Finding the escaped form is not enough: the raw form must not occur anywhere else on the page
  // either.
  EXPECT_EQ(answer.text.find("<b>x</b>"), std::string::npos);
  // An ID that names no row gets an orderly page.
  const toolstest::TAnswer missing = Call("editgroup", {"id=nosuchrow"});
  EXPECT_EQ(missing.code, 1) << missing.error;
  EXPECT_NE(missing.text.find("The dataset was not found."), std::string::npos);
}

TEST_F(ContextGroupsTest, TheCacheReadsANewCodeAfterASave) {
  // The map ties tag 0008103E to group 5 and the items below belong to that group. The lookup by
  // tag needs both to reach a code.
  ASSERT_EQ(
      Call("insertgroupmap", {"groupid=5", "groupname=G", "tag_direct=0008103E", "tag_select=-1"}).redirect,
      "/admin/tools/contextgroups/groupmap?groupid=5");
  ASSERT_EQ(Call("insert", {"groupid=5", "groupname=G", "codingschemedesignator=SRT", "codevalue=C1",
                            "codemeaning=First"})
                .redirect,
            "/admin/tools/contextgroups/groupitem?groupid=5");
  TDicomContentMappingResource& cache = DicomContentMappingResource();
  EXPECT_EQ(cache.GetCodeMeaning(0x0008103E, "C1", "", db_.DB()), "First");
  // This lookup matters for the test: it makes the cache answer for C2 while the code does not
  // exist yet. If saving did not empty the cache, the same lookup would still give an empty
  // meaning at the end.
  EXPECT_EQ(cache.GetCodeMeaning(0x0008103E, "C2", "", db_.DB()), "");
  ASSERT_EQ(Call("insert", {"groupid=5", "groupname=G", "codingschemedesignator=SRT", "codevalue=C2",
                            "codemeaning=Second"})
                .redirect,
            "/admin/tools/contextgroups/groupitem?groupid=5");
  EXPECT_EQ(cache.GetCodeMeaning(0x0008103E, "C2", "", db_.DB()), "Second");
}

TEST_F(ContextGroupsTest, TheListsShowTheRowsAndTheLinks) {
  // One uploaded line creates both the group and its item, so the two lists below have something
  // to show.
  ASSERT_EQ(Upload("update", "\"Chest group\";4031;SRT;;T-D3000;Chest;;\n").code, 1);
  const toolstest::TAnswer groups = Call("");
  ASSERT_EQ(groups.code, 1) << groups.error;
  EXPECT_NE(groups.text.find("Chest group"), std::string::npos);
  EXPECT_NE(groups.text.find("/admin/tools/contextgroups/groupitem?groupid=4031"), std::string::npos);
  EXPECT_NE(groups.text.find("/admin/tools/contextgroups/addgroup"), std::string::npos);
  const toolstest::TAnswer items = Call("groupitem", {"groupid=4031"});
  ASSERT_EQ(items.code, 1) << items.error;
  EXPECT_NE(items.text.find("Context Group \"Chest group\""), std::string::npos);
  EXPECT_NE(items.text.find("T-D3000"), std::string::npos);
  // An unknown command is told apart by code 2, where the pages above answer with 1.
  EXPECT_EQ(Call("nosuchcommand").code, 2);
}

TEST_F(ContextGroupsTest, GroupListUploads) {
  struct TCase {
    const char* name;
    const char* file;  // null: no file part
    std::vector<std::string> shown;
    // The rows expected in each table after the upload, counted from empty tables.
    std::size_t groups;
    std::size_t items;
  };
  const TCase cases[] = {
      {"one line",
       "\"Chest group\";4031;SRT;;T-D3000;Chest;;\r\n",
       {"Added 1 of 1 datasets to database."},
       1,
       1},
      {"unquoted name with a blank",
       "Chest group;4031;SRT;;T-D3000;Chest;;\n",
       {"Wrong number of fields (9 instead of 8). First line of received data: Chest "
        "group;4031;SRT;;T-D3000;Chest;;; "
        "First field: Chest; Last field: ."},
       0,
       0},
      {"missing code value in line 3",
       "G;1;SRT;;A;a;;\nG;1;SRT;;B;b;;\nG;1;SRT;;;c;;\nG;1;SRT;;D;d;;\nG;1;SRT;;E;e;;\n",
       {"<div class=\"alert alert-danger\">Missing required fields in line 3.</div>",
        "Added 2 of 5 datasets to database."},
       1,
       2},
      {"no file part", nullptr, {"No data found."}, 0, 0},
      {"empty file", "", {"No data found."}, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const toolstest::TAnswer answer = Upload("update", c.file);
    ASSERT_EQ(answer.code, 1) << answer.error;
    for (const std::string& text : c.shown) EXPECT_NE(answer.text.find(text), std::string::npos) << text;
    EXPECT_EQ(Groups().size(), c.groups);
    EXPECT_EQ(Items().size(), c.items);
    // All cases run on the same database, so each one removes its rows again. Without this the
    // counts of the later cases, which start from zero, would be wrong.
    for (const auto& row : db_.Query("select id from contextgroupitem"))
      ASSERT_TRUE(db_.DB().DeleteDataset("contextgroupitem", row[0]));
    for (const auto& row : db_.Query("select id from contextgroup"))
      ASSERT_TRUE(db_.DB().DeleteDataset("contextgroup", row[0]));
  }
}

TEST_F(ContextGroupsTest, AGroupListUploadedTwiceAddsNothingTheSecondTime) {
  // Both lines name group 4031 but differ in code value and meaning, so they make two items under
  // a single group.
  const char* file = "\"Chest group\";4031;SRT;;T-D3000;Chest;;\n\"Chest group\";4031;SRT;;T-D3001;Rib;;\n";
  ASSERT_NE(Upload("update", file).text.find("Added 2 of 2 datasets to database."), std::string::npos);
  EXPECT_EQ(Groups(), (Rows{{"4031", "Chest group"}}));
  // The empty version field of the file is stored as NULL, while the message about a duplicate
  // shows it as an empty text after "CSV: ".
  EXPECT_EQ(Items(), (Rows{{"4031", "SRT", "<null>", "T-D3000", "Chest"},
                           {"4031", "SRT", "<null>", "T-D3001", "Rib"}}));
  const toolstest::TAnswer again = Upload("update", file);
  // One message for each repeated line. The lines still count in the total, hence 0 of 2.
  EXPECT_EQ(Count(again.text, "Dataset already exists: "), 2);
  EXPECT_NE(again.text.find(
                "Dataset already exists: (GroupID: 4031, CSD: SRT, CSV: , CV: T-D3000, CM: Chest)<br />"),
            std::string::npos);
  EXPECT_NE(again.text.find("Added 0 of 2 datasets to database."), std::string::npos);
  EXPECT_EQ(Items().size(), 2u);
}

TEST_F(ContextGroupsTest, AHeaderLineAddsNothingAndShowsNoMessage) {
  // The header has the eight fields of the format, but its group number is a word. The upload
  // stops without storing the second line, which would be accepted by itself.
  const toolstest::TAnswer answer =
      Upload("update", "Name;GroupID;Designator;Version;Value;Meaning;Equivalent;Trade\nG;1;SRT;;A;a;;\n");
  ASSERT_EQ(answer.code, 1) << answer.error;
  // Neither the error box nor the information box appears, so the empty tables are the only sign
  // of the outcome.
  EXPECT_EQ(answer.text.find("alert-danger"), std::string::npos);
  EXPECT_EQ(answer.text.find("alert-info"), std::string::npos);
  EXPECT_TRUE(Groups().empty());
  EXPECT_TRUE(Items().empty());
}

TEST_F(ContextGroupsTest, TagMapUploadsStoreUpperCaseTagsAndRefuseOthers) {
  // The two lines differ only in the case of the last digit. Stored in upper case they are the
  // same map, so the second one is not added.
  toolstest::TAnswer answer = Upload("updatetagmap", "4031;0008103e\n4031;0008103E\n");
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(answer.text.find("Added 1 of 2 datasets to database."), std::string::npos);
  EXPECT_EQ(Maps(), (Rows{{"4031", "0008103E", "Series Description"}}));
  // The tag has eight characters but is not hexadecimal. The message names the line of the file,
  // and the map stored before stays the only one.
  answer = Upload("updatetagmap", "4031;0008XYZ0\n");
  EXPECT_NE(answer.text.find("Failed to add dataset from line 1."), std::string::npos);
  EXPECT_EQ(Maps().size(), 1u);
  answer = Upload("updatetagmap", "4031;0008103E;x\n");
  EXPECT_NE(answer.text.find("Wrong number of fields (3 instead of 2)."), std::string::npos);
  EXPECT_NE(Upload("updatetagmap", nullptr).text.find("No data found."), std::string::npos);
}

}  // namespace
