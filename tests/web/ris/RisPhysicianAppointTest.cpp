// The physician appointment page in process over a real database: the
// patient's list, the add and edit forms and their saves.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/DicomRegistries.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISPhysicianAppointHtmlObject.h"

namespace {

using risformtest::Filled;
using TResult = rispagetest::TPageResult;

// Fixture whose user holds the three rights named here; the last test takes "ris_writeto" away
// again by replacing the rights in session_. Tests drive the page through Run and Add and check
// the stored rows with Query.
class RisPhysicianAppointTest : public rispagetest::TRisPageTest {
 protected:
  RisPhysicianAppointTest()
      : TRisPageTest("0000000000000000000000000000000000000080",
                     {"web_access", "ris_readfrom", "ris_writeto"}) {}

  // Builds a new page and parameter set for each command, so two calls share nothing but the
  // database and session_. A setting or right changed in session_ therefore takes effect with the
  // next call.
  TResult Run(const std::string& command, const std::vector<std::string>& params,
              const std::string& method = "GET") {
    TRequestParams requestParams;
    TRISPhysicianAppointHtmlObject page(nullptr);
    return rispagetest::RunCommand(page, db(), session_, command, params, requestParams, method);
  }
  /// The form's field name of a column, as the form writes it.
  static std::string FieldOf(const std::vector<std::string>& post, const std::string& lowerName) {
    // Compares in lower case but returns the name in the form's own spelling, which the post and
    // the display settings need. If no line matches, the lower-case name itself is returned.
    for (const std::string& line : post) {
      std::string name = line.substr(0, line.find('='));
      std::string lower;
      // The cast through unsigned char is needed because tolower is undefined for negative char
      // values.
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == lowerName) return name;
    }
    return lowerName;
  }
  // Opens the add form first and posts its own fields back with the start date and description
  // filled in, as a browser would. The form check is an EXPECT because a gtest ASSERT cannot be
  // used in a function that returns a value.
  TResult Add(const std::string& patient, const std::string& start, const std::string& description) {
    const TResult form = Run("add", {"00100020=" + patient});
    EXPECT_EQ(form.code, 1) << form.error;
    const std::vector<std::string> post = risformtest::FormPost(form.text);
    return Run("insert",
               Filled(form.text, {{FieldOf(post, "appointstartdate"), start},
                                  {FieldOf(post, "appointdescription"), description}}),
               "POST");
  }
};

TEST_F(RisPhysicianAppointTest, ListShowsNewestFirstEscapedAndEncoded) {
  const TResult none = Run("details", {});
  ASSERT_EQ(none.code, 1) << none.error;
  EXPECT_NE(none.text.find("<a href=\"\">Add</a>"), std::string::npos);

  // The day counts lie 100 days apart, and the larger one is saved second. They are written with
  // the session's format settings, the same session the page works with.
  const std::string first = DateToStrBySettings(45000, session_.FormatSettings);
  const std::string second = DateToStrBySettings(45100, session_.FormatSettings);
  const TResult a = Add("P&1", first, "<b>x</b>");
  ASSERT_EQ(a.code, 1) << a.error << a.text;
  // The ampersand in the patient ID has to become %26 here, or the ID would end at "P" and "1"
  // would start another parameter.
  EXPECT_EQ(a.redirect, "/ris/physappo/details?00100020=P%261");
  ASSERT_EQ(Add("P&1", second, "later").code, 1);
  ASSERT_EQ(Add("P2", second, "other patient").code, 1);
  // All three saved rows must have received an appointment ID of 16 characters.
  EXPECT_EQ(Query("select count(*) from physicappoin where char_length(appointid) = 16"), "3");

  const TResult list = Run("details", {"00100020=P&1"});
  ASSERT_EQ(list.code, 1) << list.error;
  EXPECT_NE(list.text.find("add?00100020=P%261"), std::string::npos);
  EXPECT_EQ(list.text.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(list.text.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(list.text.find("other patient"), std::string::npos);
  const std::size_t later = list.text.find("later");
  // This prefix is part of the escaped text already found above, so the position is valid for the
  // order check.
  const std::size_t earlier = list.text.find("&lt;b&gt;x");
  ASSERT_NE(later, std::string::npos);
  EXPECT_LT(later, earlier);
}

TEST_F(RisPhysicianAppointTest, UpdateKeepsTheColumnsTheFormDidNotShow) {
  const std::string start = DateToStrBySettings(45000, session_.FormatSettings);
  ASSERT_EQ(Add("P1", start, "kept text").code, 1);
  const std::string id = Query("select appointid from physicappoin");
  // The description is hidden from the form by the display settings.
  const TResult probe = Run("edit", {"appointid=" + id});
  ASSERT_EQ(probe.code, 1) << probe.error;
  const std::string descriptionField = FieldOf(risformtest::FormPost(probe.text), "appointdescription");
  // The settings key contains the field name in the form's own spelling, which is why the form is
  // opened once as a probe before the column is hidden.
  session_.Settings.SetValue("physappo.displayfields." + descriptionField, "hide");
  const TResult form = Run("edit", {"appointid=" + id});
  ASSERT_EQ(form.code, 1) << form.error;
  const std::vector<std::string> post = risformtest::FormPost(form.text);
  // Makes sure the description is really absent from the post. If it were still there, the save
  // would write the old text back and the check for kept text would prove nothing.
  for (const std::string& line : post) EXPECT_NE(line.substr(0, line.find('=')), descriptionField);
  const std::string stopField = FieldOf(post, "appointstopdate");
  const std::string stop = DateToStrBySettings(45002, session_.FormatSettings);
  const TResult saved = Run("update", Filled(form.text, {{stopField, stop}}), "POST");
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  EXPECT_FALSE(saved.redirect.empty());
  // A column missing from the post keeps its stored value; compare the stop date below, which is
  // posted empty and becomes null.
  EXPECT_EQ(Query("select appointdescription from physicappoin"), "kept text");
  EXPECT_EQ(Query("select appointid from physicappoin"), id);
  EXPECT_EQ(Query("select count(*) from physicappoin where appointstopdate is not null"), "1");

  // A shown column posted empty is cleared.
  const TResult again = Run("edit", {"appointid=" + id});
  const TResult cleared = Run("update", Filled(again.text, {{stopField, ""}}), "POST");
  ASSERT_EQ(cleared.code, 1) << cleared.error;
  EXPECT_EQ(Query("select count(*) from physicappoin where appointstopdate is null"), "1");

  // Without a start date nothing is stored.
  const TResult missing =
      Run("update", Filled(again.text, {{FieldOf(post, "appointstartdate"), ""}}), "POST");
  // A successful save answers with a redirect, so an empty one shows the refusal. The start date
  // from the first save is still in the row.
  EXPECT_TRUE(missing.redirect.empty());
  EXPECT_EQ(Query("select count(*) from physicappoin where appointstartdate is not null"), "1");

  // Without the right to write, only the list answers.
  session_.Rights = {"web_access", "ris_readfrom"};
  EXPECT_EQ(Run("edit", {"appointid=" + id}).code, 2);
  EXPECT_EQ(Run("details", {"00100020=P1"}).code, 1);
}

}  // namespace
