// The auto-routing page in process on a real database: the list with its
// last status, start and stop, the status history in local time, the rule
// form's checks and the stored forms of week days, retry values and compare
// values, which the routing service reads with the same codec.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "AdminTestSupport.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "platform/SqlDateTime.h"
#include "services/RoutingRule.h"
#include "services/detail/RoutingRuleCodec.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/RoutingAdminHtmlObject.h"
#include "web/framework/Http.h"

namespace {

using admintest::Checked;
using admintest::ErrorBox;
using admintest::Has;
using admintest::SelectOf;

// Sets TZ for the life of the object.
class TTimeZone {
 public:
  // The old value is copied into a string before setenv, which may overwrite what getenv pointed
  // to; hadOld_ tells an unset variable from an empty one. tzset makes the C library take up the
  // new zone.
  explicit TTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Runs also when a failed ASSERT leaves the test early, so the zone does not leak into later
  // tests of the process.
  ~TTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// Runs the auto-routing page against a database that holds an administrator, a receiver and a
// modality. Run sends a command with the session's token, Html expects a rendered page from it,
// and Save stores a rule and answers its ID for the column and rule readers.
class RoutingAdminTest : public ::testing::Test {
 protected:
  // The DICOM registries are shared by the tests of this suite, so they are created once before
  // the first and destroyed after the last.
  static void SetUpTestSuite() { CreateDicomRegistries(); }
  static void TearDownTestSuite() { DestroyDicomRegistries(); }

  RoutingAdminTest() {
    adminID_ = admintest::AddAdmin(db_, session_);
    receiverID_ = dbitest::AddNode(db_.DB(), "STORE", "CommonUser", 11112);
    modalityID_ = dbitest::AddNode(db_.DB(), "MOD", "DICOMModality", 11113);
  }

  int Run(const std::string& command, const std::vector<std::string>& lines = {}) {
    // With the session's token, as the page's own links and forms send it.
    params_.Clear();
    admintest::AddWithToken(params_, lines, session_);
    // page_ is set before the command runs and stays until the next Run, so tests can read its
    // answer or call its methods directly.
    page_ = admintest::NewAdminPage<TRoutingAdminHtmlObject>(root_, db_.DB(), session_, params_, command);
    return page_->CallFunctionAndSetResultType(command);
  }
  std::string Html(const std::string& command, const std::vector<std::string>& lines = {}) {
    EXPECT_EQ(Run(command, lines), 1) << page_->Answer().ErrorMessage;
    EXPECT_EQ(page_->Answer().Kind, 0) << page_->Answer().RedirectURL;
    return page_->Answer().Text;
  }
  // The form's fields for a valid rule, with `extra` lines after them (a
  // later line of the same name wins).
  std::vector<std::string> Form(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = {"id=",
                                      "name=Route",
                                      "desc=",
                                      "receiver=" + receiverID_,
                                      "retryminutes=0",
                                      "enhanced=",
                                      "frombegin=f",
                                      "storecommit=f",
                                      "inaetitle=",
                                      "activetime=",
                                      "routewholedayintimerange=f"};
    // The extra lines go in front of the defaults: Form({"name=renamed"}) holds "name=renamed"
    // first and "name=Route" later. The tests count on the front line being the one read.
    lines.insert(lines.begin(), extra.begin(), extra.end());
    return lines;
  }
  // Saves a new rule; answers its ID.
  std::string Save(std::vector<std::string> extra = {}) {
    EXPECT_EQ(Run("insert", Form(std::move(extra))), 1) << page_->Answer().ErrorMessage;
    EXPECT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
    // Finds the row by the newest lastupdate, so it is the rule just saved even when older rules
    // are stored.
    return db_.QueryValue("select first 1 id from routing order by lastupdate desc");
  }
  std::string Column(const std::string& id, const std::string& column) {
    return db_.QueryValue("select " + column + " from routing where id = '" + id + "'");
  }
  TRoutingRule StoredRule(const std::string& id) {
    TRoutingRule rule;
    // Decodes with the class of the routing service, so the tests see the rule as the service
    // would, not as the page shows it.
    EXPECT_TRUE(rule.DecodeRule(Column(id, "rule")));
    return rule;
  }
  void SetStatus(const std::string& id, const std::string& status) {
    auto row = db_.DB().GetDatasetByID("routing", id);
    row->FindItem("status")->SetAsString(status);
    ASSERT_TRUE(db_.DB().UpdateDataset("routing", *row));
  }

  dbitest::TTestDatabase db_;
  std::string adminID_, receiverID_, modalityID_;
  TSessionInfo session_;
  TRequestParams params_;
  std::unique_ptr<TAdminHtmlObject> root_;
  std::unique_ptr<TRoutingAdminHtmlObject> page_;
};

// ---------------------------------------------------------------------------
// List and history

TEST_F(RoutingAdminTest, ListStartStopAndARunningRuleSavedAgain) {
  const std::string id = Save({"name=<i>route</i>"});
  EXPECT_EQ(Column(id, "status"), "f");
  const std::string list = Html("");
  EXPECT_TRUE(Has(list, ">Empty<"));
  EXPECT_TRUE(Has(list, "&lt;i&gt;route"));
  EXPECT_FALSE(Has(list, "<i>route"));
  EXPECT_TRUE(Has(list, ">STORE<"));  // the receiver's AE title
  EXPECT_TRUE(Has(list, "roundred.png"));
  EXPECT_TRUE(Has(list, "/admin/routing/list?id=" + id));
  EXPECT_FALSE(Has(Html("del", {"id=" + id}), "<i>route"));

  struct TCase {
    const char* before;
    const char* after;
  };
  // Toggling starts a rule only from "f" in these cases; "t" and the unknown "x" both end stopped.
  for (const TCase& c : {TCase{"f", "t"}, TCase{"t", "f"}, TCase{"x", "f"}}) {
    SetStatus(id, c.before);
    ASSERT_EQ(Run("toggle", {"id=" + id}), 1);
    EXPECT_EQ(page_->Answer().Kind, 2);
    EXPECT_EQ(page_->Answer().RedirectURL, "/admin/routing");
    EXPECT_EQ(Column(id, "status"), c.after) << c.before;
  }
  SetStatus(id, "t");
  EXPECT_TRUE(Has(Html(""), "roundgreen.png"));
  // Saving the edited form must leave the status alone, or every change to a running rule would
  // stop it.
  ASSERT_EQ(Run("insert", Form({"id=" + id, "name=renamed"})), 1);
  EXPECT_EQ(page_->Answer().Kind, 2) << ErrorBox(page_->Answer().Text);
  EXPECT_EQ(Column(id, "name"), "renamed");
  EXPECT_EQ(Column(id, "status"), "t");
}

TEST_F(RoutingAdminTest, HistoryShowsEachTimeWithTheOffsetOfItsOwnDate) {
  TTimeZone berlin("Europe/Berlin");
  const std::string id = Save();
  // One date in winter and one in summer. The stored 0.5 is noon UTC; Berlin is one hour ahead in
  // January and two in July, hence 13:00 and 14:00 below.
  for (int month : {1, 7}) {
    auto row = db_.DB().NewDataset("routingstatus");
    row->FindItem("routeid")->SetAsString(id);
    row->FindItem("lastseriesuid")->SetAsString("1.2.3." + std::to_string(month));
    row->FindItem("lastseriesdate")
        ->SetAsDateTime(static_cast<double>(platform::CivilToDays(2026, month, 15)) + 0.5);
    row->FindItem("lastseriesstatus")->SetAsString("s");
    ASSERT_TRUE(db_.DB().InsertDataset("routingstatus", *row));
  }
  const std::string history = Html("list", {"id=" + id});
  EXPECT_TRUE(Has(history, "<h2>Route Route</h2>"));
  EXPECT_TRUE(Has(history, "01/15/2026 13:00")) << history;
  EXPECT_TRUE(Has(history, "07/15/2026 14:00"));
  EXPECT_TRUE(Has(history, ">Success<"));

  // An unknown route is no error here: the page still comes, with a title that says so and no
  // status rows.
  const std::string unknown = Html("list", {"id=NOSUCHROUTE"});
  EXPECT_TRUE(Has(unknown, "<h2>Route Unknown</h2>"));
  EXPECT_FALSE(Has(unknown, "Success"));
}

// ---------------------------------------------------------------------------
// Form

TEST_F(RoutingAdminTest, RefusedSavesNameEachFaultAndWriteNothing) {
  struct TCase {
    std::vector<std::string> lines;
    std::string message;
  };
  // Each case replaces fields of an otherwise valid form. The dfn lines are compare conditions
  // with an operator in co, the df lines fuzzy ones with a percentage in per. 31.31.2026 has no
  // valid month whichever part is taken for it.
  const TCase cases[] = {
      {{"name=x", "receiver=", "retryminutes=x"},
       "Routing name is too short!<br />\r\nNo receiver defined!<br />\r\nConnection error retry wrong "
       "value.<br />\r\n"},
      {{"inaetitle=STORE"}, "Incoming modality and receiver are identical.<br />\r\n"},
      {{"dfn.0.tag=00100010", "dfn.0.val=Doe", "dfn.0.co=="}, "Unable to set dicom value \"Doe\".<br />\r\n"},
      {{"dfn.0.tag=00080020", "dfn.0.val=31.31.2026", "dfn.0.co=="},
       "Unable to set dicom value \"31.31.2026\".<br />\r\n"},
      {{"df.0.tag=00100010", "df.0.val=a,b"}, "The value \"a,b\" may not contain \",\".<br />\r\n"},
      {{"df.0.tag=00100010", "df.0.val=Doe", "df.0.per=x"}, "Worng fuzzy search percentage.<br />\r\n"},
      {{"activetime=25:00-26:00"}, ""},
  };
  for (const TCase& c : cases) {
    const std::string html = Html("insert", Form(c.lines));
    // An empty message stands for a refusal whose wording is not fixed here, such as the time
    // range beyond 24 hours.
    if (c.message.empty()) {
      EXPECT_FALSE(ErrorBox(html).empty()) << c.lines[0];
    } else {
      EXPECT_EQ(ErrorBox(html), c.message) << c.lines[0];
    }
    EXPECT_EQ(db_.QueryValue("select count(*) from routing"), "0") << c.lines[0];
  }
  // The modality's AE title as incoming title is fine.
  Save({"inaetitle=MOD"});
}

// Captions from the dictionary and stored AE titles reach the lists as
// text: the list escapes them once, so that "Referring Physician's Name"
// shows its apostrophe and an AE title its ampersand.
TEST_F(RoutingAdminTest, ListCaptionsAreEscapedOnce) {
  const std::string node = dbitest::AddNode(db_.DB(), "R&D", "CommonUser", 11114);
  const std::string form = Html("add");
  const std::string enhanced = SelectOf(form, "enhanced");
  EXPECT_TRUE(Has(enhanced, "<option value=\"00080090\">Referring Physician&apos;s Name</option>"))
      << enhanced;
  // Finding this would mean that the apostrophe was escaped twice, its ampersand the second time.
  EXPECT_FALSE(Has(form, "&amp;apos;"));
  EXPECT_TRUE(Has(SelectOf(form, "receiver"), "<option value=\"" + node + "\">R&amp;D</option>"))
      << SelectOf(form, "receiver");
  // The incoming list uses the AE title itself as value, so that is escaped too; the receiver list
  // uses the node's ID.
  EXPECT_TRUE(Has(SelectOf(form, "inaetitle"), "<option value=\"R&amp;D\">R&amp;D</option>"))
      << SelectOf(form, "inaetitle");
}

TEST_F(RoutingAdminTest, ConditionsWeekDaysAndRetryValuesAsStoredAndShown) {
  // The third condition has an empty tag and is dropped, which leaves 2; the empty percentage of
  // the second reads as -1.
  const std::string id = Save({"df.0.tag=00100010", "df.0.val=Doe", "df.0.per=95", "df.1.tag=00080060",
                               "df.1.val=CT", "df.1.per=", "df.2.tag=", "df.2.val=ignored", "weekdays.1=t",
                               "weekdays.7=t", "retryminutes=144"});
  TRoutingRule rule = StoredRule(id);
  ASSERT_EQ(rule.GetDicomFieldCount(), 2);
  EXPECT_EQ(rule.GetDicomFieldPercent(0), 95);
  EXPECT_EQ(rule.GetDicomFieldPercent(1), -1);
  // Box 1 is Monday and the stored days count from Sunday as 1, so box 1 becomes "2" and box 7
  // becomes "1".
  EXPECT_EQ(rule.Weekdays(), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(Column(id, "retryminutes"), "144");

  // A stored "17" is Sunday and Saturday: the last two boxes.
  auto row = db_.DB().GetDatasetByID("routing", id);
  row->FindItem("rule")->SetAsString("$Weekdays=17");
  row->FindItem("retryminutes")->SetAsInteger(1440);
  ASSERT_TRUE(db_.DB().UpdateDataset("routing", *row));
  const std::string form = Html("edit", {"id=" + id});
  // Day 7, Saturday, is box 6 and day 1, Sunday, is box 7.
  for (int box = 1; box <= 7; ++box)
    EXPECT_EQ(Checked(form, "weekdays." + std::to_string(box)), box >= 6) << box;
  EXPECT_TRUE(Has(SelectOf(form, "retryminutes"), "<option value=\"1440\" selected"))
      << SelectOf(form, "retryminutes");
  ASSERT_EQ(Run("insert", Form({"id=" + id, "retryminutes=1440"})), 1);
  EXPECT_EQ(Column(id, "retryminutes"), "1440");
}

TEST_F(RoutingAdminTest, CompareValuesTakeTheStoredFormTheRoutingReads) {
  // Each VR class with both decimal separators: typed, stored, read by the
  // routing's reader and shown again.
  struct TCase {
    char separator;
    const char* tag;
    const char* typed;
    const char* stored;
    double read;
    const char* shown;
  };
  // A null stored value marks input that must be refused. Stored numbers use a point whatever the
  // session's separator is, so "1,5" with a decimal comma is stored as "1.5" and shown as "1,5"
  // again.
  const TCase cases[] = {
      {',', "00180050", "1,5", "1.5", 1.5, "1,5"},    // DS
      {'.', "00180050", "1.5", "1.5", 1.5, "1.5"},    // DS
      {',', "00180050", "1.5", nullptr, 0, nullptr},  // the other separator
      {'.', "00180050", "1,5", nullptr, 0, nullptr},
      {',', "00200013", "12", "12", 12, "12"},      // IS
      {'.', "00280010", "512", "512", 512, "512"},  // US
      {'.', "00280010", "5.5", nullptr, 0, nullptr},
      {'.', "00100010", "5", nullptr, 0, nullptr},  // PN: no number
  };
  for (const TCase& c : cases) {
    session_.FormatSettings.DecimalSeparator = c.separator;
    // Makes a new page over the session with the separator just set; the two conversions are then
    // called on it directly.
    Run("add");
    std::string value = c.typed;
    const bool ok = page_->ShownToStoredCompareValue(c.tag, value);
    EXPECT_EQ(ok, c.stored != nullptr) << c.tag << " " << c.typed;
    if (!c.stored) {
      // The conversion works on value in place and must leave refused input as it was typed.
      EXPECT_EQ(value, c.typed);
      continue;
    }
    EXPECT_EQ(value, c.stored);
    EXPECT_EQ(c.tag == std::string("00180050") ? services::detail::ReadFloat(value)
                                               : services::detail::ReadInteger(value),
              c.read);
    EXPECT_EQ(page_->StoredToShownCompareValue(c.tag, value), c.shown);
  }
  EXPECT_EQ(page_->StoredToShownCompareValue("00180050", "garbage"), "");

  // Through the form: a session with a decimal comma.
  session_.FormatSettings.DecimalSeparator = ',';
  const std::string id = Save({"dfn.0.tag=00180050", "dfn.0.val=1,5", "dfn.0.co=>="});
  EXPECT_TRUE(Has(Column(id, "rule"), "00180050=1.5/>=")) << Column(id, "rule");
  EXPECT_TRUE(Has(Html("edit", {"id=" + id}), "value=\"1,5\""));

  // A date in the session's format becomes "yyyy-mm-dd hh:nn:ss".
  session_.FormatSettings.ShortDateFormat = "dd.mm.yyyy";
  session_.FormatSettings.DateSeparator = '.';
  const std::string dated = Save({"name=Dated", "dfn.0.tag=00080020", "dfn.0.val=15.01.2026", "dfn.0.co=<"});
  TRoutingRule rule = StoredRule(dated);
  ASSERT_EQ(rule.GetCompareFieldCount(), 1);
  // The typed date has no time, so it is stored as midnight, and reading it gives the whole day
  // number without a fraction.
  EXPECT_EQ(rule.GetCompareFieldValue(0), "2026-01-15 00:00:00");
  EXPECT_EQ(services::detail::ReadDateTime(rule.GetCompareFieldValue(0)),
            static_cast<double>(platform::CivilToDays(2026, 1, 15)));
  EXPECT_TRUE(Has(Html("edit", {"id=" + dated}), "value=\"15.01.2026"));
}

TEST_F(RoutingAdminTest, TheSharedWriterReadsBackThroughTheRoutingReader) {
  // 13:05:09 is 47109 seconds, about 0.545 of a day, added to the whole day number.
  const double value =
      static_cast<double>(platform::CivilToDays(2026, 7, 15)) + (13 * 3600 + 5 * 60 + 9) / 86400.0;
  EXPECT_EQ(services::detail::WriteDateTime(value), "2026-07-15 13:05:09");
  // The text holds whole seconds and the fraction is rounded as a double, so the values are
  // compared within 1e-9 days, less than a tenth of a millisecond.
  EXPECT_NEAR(services::detail::ReadDateTime(services::detail::WriteDateTime(value)), value, 1e-9);
  // Compared exactly: the writer must give enough digits to restore the same double, even for 0.1,
  // which has no exact binary form.
  for (double number : {0.1, -2.5, 1e-7, 123456789.125})
    EXPECT_EQ(services::detail::ReadFloat(services::detail::WriteFloat(number)), number);
}

}  // namespace
