// The patient pages in process over a real database: the patient search
// and form, its save with the duplicate rule and the identifier check, the
// details page, and the visit and service episode pages, called as the
// browser calls them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "RisPageTestSupport.h"
#include "RisTestSupport.h"
#include "archive/DatasetDBMap.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RowItems.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/PatientID.h"
#include "dicom/data/TagUtils.h"
#include "host/Config.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/FormFields.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"
#include "web/ris/RISPatientHtmlObjects.h"

namespace {

using querytest::Put;
using risformtest::Count;
using risformtest::Filled;
using risformtest::FormPost;
using rispagetest::InsertRow;
using TResult = rispagetest::TPageResult;

// Calls the pages against the base class's database. A call through Run gets a new page object, so
// only the database and session_ carry anything from one call to the next: a test changes rights
// or settings in session_ and the next call sees them. Tests that must set search fields first, or
// read the query values afterwards, build the page themselves and use RunOn. Saves go the
// browser's way, from a rendered form to a post of its fields.
class RisPatientPagesTest : public rispagetest::TRisPageTest {
 protected:
  RisPatientPagesTest()
      : TRisPageTest("0000000000000000000000000000000000000077",
                     {"web_access", "ris_readfrom", "ris_writeto", "ris_delete"}) {
    // The title is changed outside this object, so the former one is kept for the destructor.
    // Tests below expect "ARCHIVE" as the issuer of generated identifiers.
    aeTitle_ = Settings().GetDicomAETitle();
    Settings().SetDicomAETitle("ARCHIVE");
    session_.SessionID = "00000000000000000000000000000000000000AA";
    session_.IPAddress = "127.0.0.9";
  }
  // Puts the former title back, so that tests run later in the same process do not see "ARCHIVE".
  ~RisPatientPagesTest() override { Settings().SetDicomAETitle(aeTitle_); }

  std::string AddPatient(const std::string& name, const std::string& id, const std::string& issuer = {},
                         const std::string& birth = {}) {
    return rispagetest::AddPatient(db(), name, id, issuer, birth);
  }

  // Takes the page from the caller, who can set its fields before the call and look at its state
  // afterwards. The parameters live only as long as the call.
  TResult RunOn(TDynamicHtmlObject& page, const std::string& command, const std::vector<std::string>& params,
                const std::string& method = "GET") {
    TRequestParams requestParams;
    return rispagetest::RunCommand(page, db(), session_, command, params, requestParams, method);
  }
  // Any name other than "rispat" and "visit" gets the service episode page, so a misspelt page
  // name is not reported here.
  TResult Run(const std::string& pageName, const std::string& command, const std::vector<std::string>& params,
              const std::string& method = "GET") {
    if (pageName == "rispat") {
      TRISPatientHtmlObject page(nullptr);
      return RunOn(page, command, params, method);
    }
    if (pageName == "visit") {
      TRISVisitHtmlObject page(nullptr);
      return RunOn(page, command, params, method);
    }
    TRISServieEpisodeHtmlObject page(nullptr);
    return RunOn(page, command, params, method);
  }

  // Gives a date as the session's user would type it, so the tests do not depend on one date
  // format.
  std::string DateText(int year, int month, int day) const {
    return DateToStrBySettings(ristest::Day(year, month, day), session_.FormatSettings);
  }
  // The time is passed on as a fraction of a day: 9:00 is 540 of 1440 minutes, which is 0.375.
  std::string TimeText(int hour, int minute) const {
    return TimeToStrBySettings((hour * 60 + minute) / 1440.0, session_.FormatSettings);
  }

  /// Saves the add form of a patient with these values.
  TResult AddThroughForm(std::map<std::string, std::string> values) {
    // The form is fetched first, so that the post also carries the fields the test does not name,
    // with the values the page gave them. A failed fetch is only noted, as an ASSERT cannot be
    // used in a function that returns a value.
    const TResult form = Run("rispat", "add", {});
    EXPECT_EQ(form.code, 1) << form.error;
    return Run("rispat", "insert", Filled(form.text, values), "POST");
  }

  // The table name goes into the statement as it is, so pass only fixed names.
  int Rows(const std::string& table) { return std::stoi(Query("select count(*) from " + table)); }

  // The user switches off the new database's default search fields, so
  // that a test's own fields are the only ones.
  void SwitchOffDefaultSearchFields() {
    // This changes only the settings held in the session. Loading the user's settings again after
    // a clear brings the defaults back.
    for (int slot = 1; slot <= 3; ++slot)
      session_.Settings.SetValue("rispat.searchfields." + std::to_string(slot), "hidden");
  }

  std::string aeTitle_;
};

// ---------------------------------------------------------------------------
// Search

TEST_F(RisPatientPagesTest, SearchTakesQueryValuesByVRAndListsSortedPatients) {
  SwitchOffDefaultSearchFields();
  AddPatient("Doe^John", "P1", "", "19700501");
  AddPatient("Doe^Anna", "P2");
  AddPatient("Roe^Rich", "P3");

  TRISPatientHtmlObject page(nullptr);
  // Set on the page itself, before the call, since the default fields were switched off above.
  page.SearchFields = {"00100010", "00101010", "00100020"};
  TResult result = RunOn(page, "query", {"00100010.fn:1=Doe", "00101010.num=", "00100020="});
  ASSERT_EQ(result.code, 1) << result.error;
  // A person name is built from its parts; empty fields give no value.
  EXPECT_EQ(page.QueryValues, std::vector<std::string>({"00100010=Doe"}));
  // The family name alone finds both Does and leaves out the third patient.
  EXPECT_NE(result.text.find("2 patient(s) found"), std::string::npos);
  // John was stored first, so finding Anna before him shows that the list is sorted and not in the
  // order of storing.
  const std::size_t anna = result.text.find(">Anna Doe<");
  const std::size_t john = result.text.find(">John Doe<");
  ASSERT_NE(anna, std::string::npos) << result.text;
  ASSERT_NE(john, std::string::npos);
  EXPECT_LT(anna, john);
  EXPECT_EQ(result.text.find("Roe^Rich"), std::string::npos);
  // Each of these links appears once for a listed patient, so two patients give two of each.
  EXPECT_EQ(Count(result.text, ">Details<"), 2);
  EXPECT_EQ(Count(result.text, ">Edit<"), 2);
  EXPECT_EQ(Count(result.text, ">New visit<"), 2);
  EXPECT_EQ(Count(result.text, ">New complete worklist item<"), 2);

  // Ages and other VRs.
  TRISPatientHtmlObject ages(nullptr);
  ages.SearchFields = {"00101010", "00100020"};
  // The number and its unit arrive as two parameters and become one value: 42 and Y give 42Y. Only
  // the query values matter here, so the answer is not looked at.
  RunOn(ages, "query", {"00101010.num=42", "00101010.ran=Y", "00100020=P3"});
  EXPECT_EQ(ages.QueryValues, std::vector<std::string>({"00101010=42Y", "00100020=P3"}));

  // Without a filled field nothing is searched; a reader has no edit links.
  session_.Rights = {"web_access", "ris_readfrom"};
  TRISPatientHtmlObject empty(nullptr);
  empty.SearchFields = {"00100010"};
  // An empty command opens the page without a search: it shows a count of zero but no result list.
  result = RunOn(empty, "", {});
  ASSERT_EQ(result.code, 1) << result.error;
  EXPECT_NE(result.text.find("0 patient(s) found"), std::string::npos);
  EXPECT_EQ(result.text.find("searchresults"), std::string::npos);
  TRISPatientHtmlObject reader(nullptr);
  reader.SearchFields = {"00100010"};
  result = RunOn(reader, "query", {"00100010.fn:1=Doe"});
  // The reader finds the same two patients as before; only the links that change something are
  // gone.
  EXPECT_EQ(Count(result.text, ">Details<"), 2);
  EXPECT_EQ(Count(result.text, ">Edit<"), 0);
  EXPECT_EQ(Count(result.text, "New visit"), 0);
}

// A user without search fields (the defaults switched off, none of their
// own) gets no empty form and no count of none found, but the way to
// the settings that choose the fields, as far as their rights lead.
TEST_F(RisPatientPagesTest, SearchWithoutFieldsLinksTheSettingsThatSetThem) {
  SwitchOffDefaultSearchFields();
  AddPatient("Doe^John", "P1");
  const std::string note = "This search has no search fields.";
  const std::string own =
      "<a class=\"alert-link\" href=\"/account/websettings/rispat/\">Choose the search fields</a>";
  const std::string defaults =
      "<a class=\"alert-link\" href=\"/admin/defaultwebsettings/rispat/\">Choose the default search fields "
      "for everyone</a>";
  struct TCase {
    const char* name;
    std::vector<std::string> rights;
    std::string links;  // empty: no link, the administrator is named
  };
  const std::vector<TCase> cases = {
      {"own settings", {"web_access", "ris_readfrom", "web_overridedefaults"}, own},
      // An administrator's own fields change nothing for a user who cannot
      // choose any: the defaults are linked as well.
      {"own settings, also an administrator",
       {"web_access", "ris_readfrom", "web_overridedefaults", "admin_isadmin"},
       own + " " + defaults},
      {"an administrator only", {"web_access", "ris_readfrom", "admin_isadmin"}, defaults},
      {"neither", {"web_access", "ris_readfrom"}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    session_.Rights = c.rights;
    // Opening the page and sending a query must give the same note. The name is sent both times,
    // but with no field to take it no patient may be listed.
    for (const char* command : {"", "query"}) {
      TRISPatientHtmlObject page(nullptr);
      const TResult result = RunOn(page, command, {"00100010.fn:1=Doe"});
      ASSERT_EQ(result.code, 1) << result.error;
      EXPECT_NE(result.text.find(note), std::string::npos) << result.text;
      EXPECT_EQ(result.text.find("patient(s) found"), std::string::npos);
      EXPECT_EQ(result.text.find("action=\"query\""), std::string::npos) << result.text;
      EXPECT_EQ(result.text.find("John Doe"), std::string::npos);
      if (c.links.empty()) {
        EXPECT_NE(result.text.find("An administrator can choose them."), std::string::npos);
        EXPECT_EQ(result.text.find("websettings/"), std::string::npos);
      } else {
        // The closing tag is part of the expected text, so a further link after the expected ones
        // would fail as well.
        EXPECT_NE(result.text.find(note + " " + c.links + "</div>"), std::string::npos) << result.text;
      }
    }
  }
  // With a field chosen in the settings the form is back.
  session_.Settings.SetValue("rispat.searchfields.1", "00100010");
  TRISPatientHtmlObject page(nullptr);
  const TResult result = RunOn(page, "query", {"00100010.fn:1=Doe"});
  EXPECT_EQ(result.text.find(note), std::string::npos);
  EXPECT_NE(result.text.find("1 patient(s) found"), std::string::npos) << result.text;
}

// A user who chose their own search fields sees those alone, each once,
// whatever the default fields are, and the one box finds the patient.
TEST_F(RisPatientPagesTest, AUsersOwnSearchFieldsAreShownOnceAndFindThePatient) {
  // The default fields are left on in this test, because the user's own choice has to replace
  // them.
  AddPatient("Doe^John", "P1", "", "19700501");
  AddPatient("Doe^Anna", "P2");
  struct TCase {
    const char* name;
    // The first character is the slot and the text from the third on is the tag: "3=00100020"
    // becomes the setting searchfields.3 with the value 00100020. Slots are therefore limited to
    // one digit.
    std::vector<std::string> slots;  // "n=tag"
  };
  const std::vector<TCase> cases = {
      {"Patient ID in slot 1", {"1=00100020"}},
      {"Patient ID in slots 1 and 3", {"1=00100020", "3=00100020"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings go into the database and not straight into the session, so that the merge with
    // the defaults on loading is tested too.
    for (const std::string& slot : c.slots)
      ASSERT_TRUE(db().AddUserSetting(session_.UserID, "rispat", "searchfields." + slot.substr(0, 1),
                                      slot.substr(2)));
    // Emptied before loading, so that nothing loaded for an earlier case is left in the session.
    session_.Settings.Clear();
    LoadUserSettings(db(), session_);
    TRISPatientHtmlObject page(nullptr);
    const TResult result = RunOn(page, "query", {"00100020=P1"});
    ASSERT_EQ(result.code, 1) << result.error;
    // The page fills this list itself during the call. The same tag in slots 1 and 3 must give one
    // entry.
    EXPECT_EQ(page.SearchFields, std::vector<std::string>{"00100020"});
    EXPECT_EQ(Count(result.text, "name=\"00100020\""), 1) << result.text;
    // The person name box must not appear next to the user's own field.
    EXPECT_EQ(Count(result.text, "name=\"00100010.fn:1\""), 0);
    EXPECT_NE(result.text.find("1 patient(s) found"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find(">John Doe<"), std::string::npos);
    EXPECT_EQ(result.text.find(">Anna Doe<"), std::string::npos);
    // Removed again, so that the next case starts with its own slots only.
    for (const std::string& slot : c.slots)
      ASSERT_TRUE(db().DeleteUserSetting(session_.UserID, "rispat", "searchfields." + slot.substr(0, 1)));
  }
}

// A search whose wildcards the query refuses runs no query and shows why,
// with the typed value as text.
TEST_F(RisPatientPagesTest, RefusedWildcardsShowTheErrorEscapedAndSearchNothing) {
  AddPatient("Doe^John", "P1");
  struct TCase {
    const char* name;
    std::string param;  // the typed field
    std::string shown;  // the escaped value the error names
  };
  // The family name gets a wildcard added at its end before the check, so "*oe" is named as
  // "*oe*". The patient ID is named as typed: "*1" stays "*1".
  const std::vector<TCase> cases = {
      {"family name starting with a wildcard", "00100010.fn:1=*oe", "*oe*"},
      {"markup after the wildcard", "00100010.fn:1=?<img src=x onerror=alert(1)>",
       "?&lt;img src=x onerror=alert(1)&gt;*"},
      {"patient ID starting with a wildcard", "00100020=*1", "*1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TRISPatientHtmlObject page(nullptr);
    page.SearchFields = {"00100010", "00100020"};
    const TResult result = RunOn(page, "query", {c.param});
    // A refusal is still an ordinary page with code 1; the reason stands in its text.
    ASSERT_EQ(result.code, 1) << result.error;
    EXPECT_NE(
        result.text.find("Unable to handle " + c.shown +
                         ". It's not allowed that the first letter of the family name is a wildcard (*)."),
        std::string::npos)
        << result.text;
    // The check above finds the escaped value; this one makes sure that no unescaped copy stands
    // elsewhere on the page, such as in the refilled search field.
    EXPECT_EQ(result.text.find("<img src=x"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("0 patient(s) found"), std::string::npos);
    EXPECT_EQ(result.text.find("searchresults"), std::string::npos);
    EXPECT_EQ(result.text.find("John Doe"), std::string::npos);
  }
}

TEST_F(RisPatientPagesTest, HostileNamesShowAsTextEverywhere) {
  SwitchOffDefaultSearchFields();
  const std::string hostile = "<script>alert(1)</script>^X";
  // The patient ID holds a quotation mark, which would end an attribute value if it were written
  // there unescaped.
  const std::string patient = AddPatient(hostile, "P\"1");
  TRISPatientHtmlObject page(nullptr);
  page.SearchFields = {"00100010"};
  // The search value is markup as well, so both the typed value and the stored name pass through
  // this page.
  TResult result = RunOn(page, "query", {"00100010.fn:1=<script>alert(1)</script>"});
  ASSERT_EQ(result.code, 1) << result.error;
  EXPECT_NE(result.text.find("1 patient(s) found"), std::string::npos) << result.text;
  // The details and visit pages are added to the same text, so that one check covers all three
  // pages.
  result.text += Run("rispat", "details", {"SERVERPATID=" + patient}).text;
  result.text += Run("visit", "details", {"SERVERPATID=" + patient}).text;
  EXPECT_EQ(result.text.find("<script>alert"), std::string::npos);
  // The name must be there in escaped form; a page that merely dropped it would also pass the
  // check for raw markup.
  EXPECT_GE(Count(result.text, "&lt;script&gt;alert(1)&lt;/script&gt;"), 3) << result.text;
}

// ---------------------------------------------------------------------------
// Form

TEST_F(RisPatientPagesTest, CodedListsSelectStoredValuesButNeverTheUnknownOnes) {
  struct TCase {
    const char* field;
    const char* stored;
    const char* selected;  // the selected option's value; "" the empty one
  };
  // Stored values are matched without regard to case: "f" selects F and "yes" selects YES. A code
  // that means unknown, such as "u" or "4", selects the empty option although the list may offer
  // it, and so does a value outside the list, such as "x".
  const TCase cases[] = {
      {"00100040", "u", ""},
      {"00100040", "f", "F"},
      {"00100040", "M", "M"},
      {"001021A0", "unknown", ""},
      {"001021A0", "yes", "YES"},
      {"001021C0", "4", ""},
      {"001021C0", "2", "2"},
      {"00102203", "altered", "ALTERED"},
      {"00102298", "guardian", "GUARDIAN"},
      {"00100022", "rfid", "RFID"},
      {"00380014_00100040.2", "o", "O"},
      {"00100040", "x", ""},
  };
  TRISPatientHtmlObject page(nullptr);
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.stored);
    std::unique_ptr<TBasicHtmlFormField> field = page.CreateFormField(c.field, "Caption", c.stored, 0);
    auto* select = dynamic_cast<TSelectHtmlFormField*>(field.get());
    // A null here means that the page made another kind of field for the tag, not a list.
    ASSERT_NE(select, nullptr);
    // Checked before the index is used: a negative one would turn into a huge number in the cast
    // below.
    ASSERT_GE(select->SelectedIndex, 0);
    // An option is written as value=caption, so a lone equals sign is the empty choice, and it
    // stands first.
    EXPECT_EQ(select->Options.front(), "=");
    const std::string option = select->Options[static_cast<std::size_t>(select->SelectedIndex)];
    // Cuts the option at the equals sign: "F=Female" gives "F", and the empty choice "=" gives an
    // empty text.
    EXPECT_EQ(option.substr(0, option.find('=')), c.selected);
  }
  // The Unknown options are offered all the same.
  auto sex = page.CreateFormField("00100040", "Sex", "", 0);
  EXPECT_EQ(dynamic_cast<TSelectHtmlFormField&>(*sex).Options,
            std::vector<std::string>({"=", "U=Unknown sex", "M=Male", "F=Female", "O=Other"}));
  // Other tags are the base's.
  EXPECT_EQ(
      dynamic_cast<TSelectHtmlFormField*>(page.CreateFormField("00100010", "Name", "", 0x00100010).get()),
      nullptr);
}

TEST_F(RisPatientPagesTest, MappedIdentifiersJoinTheSequenceAndOtherPatientIDsGo) {
  const std::string patient = AddPatient("Doe^John", "P1");
  // Four mapped identifiers, one for each situation: P9 is new and has an issuer, P8 stands only
  // in Other Patient IDs, P1 is the dataset's own Patient ID, and P7 with OWN is already in the
  // sequence.
  db().AddPatientIDs(patient, {{"P9", "ISS"}, {"P8", ""}, {"P1", ""}, {"P7", "OWN"}});
  TRISPatientHtmlObject page(nullptr);
  // The method is called directly and not through RunOn, so the page has to be given its database
  // here.
  page.OwnRequest().DB = &db();
  TDicomDataset dataset;
  Put(dataset, 0x00100020, "P1");
  Put(dataset, 0x00101000, "P8");
  TDicomDataset& own = querytest::PutItem(dataset, 0x00101002);
  Put(own, 0x00100020, "P7");
  Put(own, 0x00100021, "OWN");
  page.AddMappedPatientIDs(patient, dataset);
  EXPECT_EQ(dataset.FindElement(0x00101000), nullptr);
  TDataElement* sequence = dataset.FindElement(0x00101002);
  ASSERT_NE(sequence, nullptr);
  std::vector<std::string> items;
  // Writes each item as ID/issuer, so a missing issuer shows as "P8/". The item already there
  // comes first, then the added ones in the order of the map; P1 is not repeated.
  for (int i = 0; i < sequence->GetValueCount(); ++i)
    items.push_back(FirstValue(sequence->GetItem(i), 0x00100020) + "/" +
                    FirstValue(sequence->GetItem(i), 0x00100021));
  // The removed Other Patient IDs value no longer counts as carried.
  EXPECT_EQ(items, std::vector<std::string>({"P7/OWN", "P9/ISS", "P8/"}));
}

// ---------------------------------------------------------------------------
// Save

TEST_F(RisPatientPagesTest, NewPatientGetsAnIDAndTheDuplicateRuleAsksOnce) {
  // Family name, given name and birth date together are what the duplicate rule needs. No patient
  // ID is typed, so the save has to generate one.
  const std::map<std::string, std::string> john = {
      {"00100010.fn:1", "Doe"}, {"00100010.gn:1", "John"}, {"00100030", DateText(1970, 5, 1)}};
  TResult saved = AddThroughForm(john);
  ASSERT_EQ(saved.code, 1) << saved.error << saved.text;
  ASSERT_EQ(Rows("patients"), 1);
  const std::string first = Query("select id from patients");
  EXPECT_EQ(saved.redirect, "/ris/rispat/details?SERVERPATID=" + first);
  // The generated ID has 16 characters, its issuer is the title set in the constructor, and the
  // map and the patient row must hold the same ID.
  EXPECT_EQ(Query("select dicomhl7patientid from patientidmap").size(), 16u);
  EXPECT_EQ(Query("select dicomhl7issuer from patientidmap"), "ARCHIVE");
  EXPECT_EQ(Query("select serverpatid from patientidmap"), first);
  EXPECT_EQ(Query("select dcm100020 from patients"), Query("select dicomhl7patientid from patientidmap"));

  const TResult duplicate = AddThroughForm(john);
  ASSERT_EQ(duplicate.code, 1) << duplicate.error;
  // An empty redirect with code 1 means that the form came back instead of a save.
  EXPECT_TRUE(duplicate.redirect.empty());
  EXPECT_NE(duplicate.text.find("already exists"), std::string::npos) << duplicate.text;
  EXPECT_NE(duplicate.text.find("<a href=\"/ris/rispat/details?SERVERPATID=" + first + "\">link</a>"),
            std::string::npos);
  EXPECT_EQ(Rows("patients"), 1);
  // The fields are read from the returned form, as a browser would send them. The confirmation
  // must already be among them; the test does not add it.
  const std::vector<std::string> again = FormPost(duplicate.text);
  EXPECT_NE(std::find(again.begin(), again.end(), "forceinsert=yes"), again.end());
  saved = Run("rispat", "insert", again, "POST");
  ASSERT_EQ(saved.code, 1) << saved.error;
  EXPECT_FALSE(saved.redirect.empty()) << saved.text;
  // The confirmed post stores a second patient with the same name and birth date.
  EXPECT_EQ(Rows("patients"), 2);

  // A name without a birth date is never compared.
  saved = AddThroughForm({{"00100010.fn:1", "Doe"}, {"00100010.gn:1", "John"}});
  EXPECT_FALSE(saved.redirect.empty()) << saved.text;
  saved = AddThroughForm({{"00100010.fn:1", "Doe"}, {"00100010.gn:1", "John"}});
  EXPECT_FALSE(saved.redirect.empty()) << saved.text;
  // Two confirmed or first saves and two without a birth date make four; neither of the last two
  // was stopped by the rule.
  EXPECT_EQ(Rows("patients"), 4);
}

TEST_F(RisPatientPagesTest, IdentifierCheckRefusesAnotherPatientsID) {
  // One ID without an issuer and one with, so that both kinds of match can be tried.
  const std::string other = AddPatient("Roe^Rich", "P2");
  AddPatient("Roe^Ann", "P3", "ISS");
  struct TCase {
    const char* id;
    const char* issuer;
    const char* message;  // empty: saved
  };
  // ID and issuer are compared as a pair. P2 is taken only without an issuer, so P2 with OTHER is
  // saved, just as P3 is without ISS.
  const TCase cases[] = {
      {"P2", "", "New patient ID &quot;P2&quot; is already in use."},
      {"P3", "ISS", "New patient ID &quot;P3&quot; with issuer &quot;ISS&quot; is already in use."},
      {"P3", "", ""},  // an empty issuer matches only an empty one
      {"P2", "OTHER", ""},
  };
  // The count starts at two and grows only with a saved case, so after each refusal it shows that
  // nothing was written.
  int rows = Rows("patients");
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.issuer);
    // All cases use the same name, but without a birth date, so the duplicate rule cannot be what
    // refuses one of them.
    const TResult result =
        AddThroughForm({{"00100010.fn:1", "New"}, {"00100020", c.id}, {"00100021", c.issuer}});
    ASSERT_EQ(result.code, 1) << result.error;
    if (*c.message == 0) {
      EXPECT_FALSE(result.redirect.empty()) << result.text;
      ++rows;
    } else {
      EXPECT_TRUE(result.redirect.empty());
      EXPECT_NE(result.text.find(c.message), std::string::npos) << result.text;
    }
    EXPECT_EQ(Rows("patients"), rows);
  }

  // The patient's own ID passes on update; clearing it is refused.
  const TResult form = Run("rispat", "edit", {"SERVERPATID=" + other});
  ASSERT_EQ(form.code, 1) << form.error;
  // P2 is posted back unchanged. The check must leave out the patient being edited, or no patient
  // could be saved with an unchanged ID.
  TResult result = Run("rispat", "update", Filled(form.text, {{"00100010.gn:1", "Richard"}}), "POST");
  EXPECT_FALSE(result.redirect.empty()) << result.text;
  EXPECT_EQ(Query("select dcm100010 from patients where id = '" + other + "'"), "Roe^Richard");
  // The new given name serves as a marker: the query below must still find Richard, so a refused
  // save changes no field at all.
  result = Run("rispat", "update", Filled(form.text, {{"00100010.gn:1", "Gone"}, {"00100020", ""}}), "POST");
  EXPECT_TRUE(result.redirect.empty());
  EXPECT_NE(result.text.find("Patient ID is missing."), std::string::npos) << result.text;
  EXPECT_EQ(Query("select dcm100010 from patients where id = '" + other + "'"), "Roe^Richard");
}

TEST_F(RisPatientPagesTest, UpdateKeepsCountsAndRefreshesTheMap) {
  TDicomDataset patient;
  Put(patient, 0x00080005, "ISO_IR 192");
  Put(patient, 0x00100010, "Doe^John");
  Put(patient, 0x00100020, "P1");
  TPatientsDatasetDBMap map(db());
  ASSERT_TRUE(map.FillFromDataset(patient));
  // The dataset has no values for the counts, so they are put into the row by hand. Three
  // different numbers make a swap or a reset visible.
  archive::detail::Column(map.Row(), "dcm201200").SetAsString("3");
  archive::detail::Column(map.Row(), "dcm201202").SetAsString("5");
  archive::detail::Column(map.Row(), "dcm201204").SetAsString("7");
  querytest::SetBlob(map.Row(), "dicomdataset", patient);
  ASSERT_TRUE(db().InsertDataset("patients", map.Row()));
  // The first column of the row is its id, needed for the map entry and for the address of the
  // form.
  const std::string id = map.Row().GetItem(0).GetAsString();
  // The old ID has to be in the map first, or its removal by the update could not be seen.
  db().AddPatientIDs(id, {{"P1", ""}});

  const TResult form = Run("rispat", "edit", {"SERVERPATID=" + id});
  ASSERT_EQ(form.code, 1) << form.error;
  // The form never shows the counts.
  EXPECT_EQ(form.text.find("201200"), std::string::npos);
  const TResult saved =
      Run("rispat", "update", Filled(form.text, {{"00100020", "P1NEW"}, {"00100010.gn:1", "Jim"}}), "POST");
  ASSERT_FALSE(saved.redirect.empty()) << saved.text;
  // The counts must survive a save whose form did not carry them, so the update may not write them
  // as empty.
  EXPECT_EQ(Query("select dcm201200 || '/' || dcm201202 || '/' || dcm201204 from patients"), "3/5/7");
  EXPECT_EQ(Query("select dcm100010 from patients"), "Doe^Jim");
  // The former ID leaves the map, the new one is in.
  EXPECT_EQ(Query("select list(dicomhl7patientid) from patientidmap"), "P1NEW");
  // Opening the form and saving it leave exactly one entry of this type.
  EXPECT_EQ(Query("select count(*) from accesslist where accesstype = 4"), "1");
}

// ---------------------------------------------------------------------------
// Details

TEST_F(RisPatientPagesTest, DisplayTextsOfCodedValues) {
  struct TCase {
    std::uint32_t tag;
    const char* value;
    const char* text;
  };
  // Codes are matched without regard to case, and a sex code outside the list reads "Unknown sex".
  // Size and weight get their unit. For a tag without a list the value stays as it is, so "f" as a
  // patient ID is not turned into "Female".
  const TCase cases[] = {
      {0x00100040, "f", "Female"},       {0x00100040, "X", "Unknown sex"},
      {0x00100040, "M", "Male"},         {0x00101020, "1.8", "1.8 m"},
      {0x00101030, "72", "72 kg"},       {0x001021A0, "yes", "Yes"},
      {0x001021C0, "1", "Not pregnant"}, {0x00102203, "unaltered", "Unaltered / intact"},
      {0x00102298, "Parent", "Parent"},  {0x00100020, "f", "f"},
  };
  TRISPatientHtmlObject page(nullptr);
  for (const TCase& c : cases) EXPECT_EQ(page.GetValueDisplayText(c.tag, c.value), c.text) << c.value;
}

TEST_F(RisPatientPagesTest, DetailsShowEightNewestVisitsAndLockedOrders) {
  const std::string patient = AddPatient("Doe^John", "P1");
  // Nine visits, one more than the page shows, on the days 20240501 to 20240509. The zero is added
  // because the date needs two digits for the day.
  for (int day = 1; day <= 9; ++day) {
    TDicomDataset visit;
    Put(visit, 0x00380010, "ADM" + std::to_string(day));
    Put(visit, 0x00380020, "202405" + std::string(day < 10 ? "0" : "") + std::to_string(day));
    Put(visit, 0x00384000, "Visit " + std::to_string(day));
    TVisitDatasetDBMap map(db());
    InsertRow(db(), map, visit, patient);
  }
  // ACC1 gets no procedure and stays open to edits; ACC2 is locked by the records below.
  for (const char* accession : {"ACC1", "ACC2"}) {
    TDicomDataset request;
    Put(request, 0x00080050, accession);
    TImgServReqDatasetDBMap map(db());
    InsertRow(db(), map, request, patient);
  }
  // The lock follows a chain: the procedure ties the accession number ACC2 to the study 1.2.3, and
  // the performed step names the same study.
  TDicomDataset proc;
  Put(proc, 0x00401001, "RP1");
  Put(proc, 0x00080050, "ACC2");
  Put(proc, 0x0020000D, "1.2.3");
  TReqProcedureDatasetDBMap procMap(db());
  InsertRow(db(), procMap, proc);
  TDicomDataset mpps;
  Put(mpps, 0x00080018, "1.2.3.4.1");
  // The step has begun, which is what makes the order behind its study one that may no longer be
  // edited.
  Put(mpps, 0x00400252, "IN PROGRESS");
  // The study stands inside an item of the sequence 00400270 and not at the top level of the
  // dataset.
  Put(querytest::PutItem(mpps, 0x00400270), 0x0020000D, "1.2.3");
  TMPPSDatasetDBMap mppsMap(db());
  InsertRow(db(), mppsMap, mpps);

  const TResult result = Run("rispat", "details", {"SERVERPATID=" + patient});
  ASSERT_EQ(result.code, 1) << result.error;
  EXPECT_NE(result.text.find("Details for John Doe"), std::string::npos);
  // The total counts all visits, including the one that is not listed.
  EXPECT_NE(result.text.find("Total: 9"), std::string::npos) << result.text;
  EXPECT_NE(result.text.find("Total: 2"), std::string::npos);
  EXPECT_NE(result.text.find("Visit 9"), std::string::npos);
  EXPECT_NE(result.text.find("Visit 2"), std::string::npos);
  EXPECT_EQ(result.text.find("Visit 1."), std::string::npos);
  EXPECT_LT(result.text.find("Visit 9"), result.text.find("Visit 8"));
  // The dots mark a shortened list. They must appear once, for the visits; the two orders fit.
  EXPECT_EQ(Count(result.text, "<div class=\"contentitem\">...</div>"), 1);
  // The locked order can still be looked at, but has no edit link, while ACC1 keeps its own.
  EXPECT_NE(result.text.find("/ris/imgserreq/dataset?00080050=ACC2"), std::string::npos);
  EXPECT_EQ(result.text.find("/ris/imgserreq/edit?00080050=ACC2"), std::string::npos);
  EXPECT_NE(result.text.find("/ris/imgserreq/edit?00080050=ACC1"), std::string::npos);

  // Without the right to write: the blocks and their details, no links that change.
  session_.Rights = {"web_access", "ris_readfrom"};
  const TResult reader = Run("rispat", "details", {"SERVERPATID=" + patient});
  EXPECT_EQ(Count(reader.text, ">Show<"), 0);
  EXPECT_EQ(Count(reader.text, ">Edit<"), 0);
  EXPECT_EQ(Count(reader.text, ">New<"), 0);
  // The link to the patient's visits only reads, so it stays for a reader.
  EXPECT_EQ(Count(reader.text, "/ris/visit/details?"), 1);
  // Write commands answer like commands the page does not have.
  const TResult add = Run("rispat", "add", {});
  EXPECT_EQ(add.code, 2);
  // An unknown patient: no content.
  session_.Rights = {"web_access", "ris_readfrom", "ris_writeto"};
  EXPECT_EQ(Run("rispat", "details", {"SERVERPATID=nope"}).text.find("Details for"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Visits and service episodes

TEST_F(RisPatientPagesTest, PagesSettingsKeysAndTitles) {
  // The names, tables and field lists are set by the constructors, so they can be checked without
  // a request or a database.
  TRISVisitHtmlObject visit(nullptr);
  TRISServieEpisodeHtmlObject episode(nullptr);
  EXPECT_EQ(visit.Name, "visit");
  EXPECT_EQ(episode.Name, "servepis");
  EXPECT_EQ(visit.TableName, "visit");
  EXPECT_EQ(episode.TableName, "servicepisod");
  EXPECT_EQ(visit.KeyFields, std::vector<std::string>({"00380010"}));
  EXPECT_EQ(episode.KeyFields, std::vector<std::string>({"00380060"}));
  EXPECT_EQ(visit.RequiredFields, std::vector<std::string>({"00380020"}));
  EXPECT_EQ(episode.RequiredFields, std::vector<std::string>({"00380062"}));
  EXPECT_EQ(visit.CarriedFields.size(), 8u);
  EXPECT_EQ(episode.CarriedFields.size(), 5u);

  const std::string patient = AddPatient("Doe^John", "P1");
  struct TCase {
    const char* page;
    std::map<std::string, std::string> values;
    const char* keyColumn;
    const char* issuerPath;
    const char* title;
  };
  // Each case fills the one required field and also types a key. The visit requires its start
  // date, the service episode its description.
  const TCase cases[] = {
      {"visit",
       {{"00380020", DateText(2024, 5, 2)}, {"00380010", "TYPED"}},
       "dcm380010",
       "00380014_00400031",
       "Add visit for patient John Doe"},
      {"servepis",
       {{"00380062", "Check-up"}, {"00380060", "TYPED"}},
       "dcm380060",
       "00380064_00400031",
       "Add Service Episode for Patient John Doe"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.page);
    const TResult form = Run(c.page, "add", {"SERVERPATID=" + patient});
    ASSERT_EQ(form.code, 1) << form.error;
    EXPECT_NE(form.text.find(c.title), std::string::npos);
    const TResult saved = Run(c.page, "insert", Filled(form.text, c.values), "POST");
    ASSERT_FALSE(saved.redirect.empty()) << saved.text << saved.error;
    EXPECT_EQ(saved.redirect, "/ris/" + std::string(c.page) + "/details?SERVERPATID=" + patient);
    // The page name is also the table name for visits but not for service episodes.
    const std::string table = c.page == std::string("visit") ? "visit" : "servicepisod";
    const std::string key = Query("select " + std::string(c.keyColumn) + " from " + table);
    // The typed key has five characters, so a length of 16 also shows that it was not taken over.
    EXPECT_EQ(key.size(), 16u) << key;  // generated, never the typed one
    // The limit is above the expected single row, so a second row would be noticed.
    std::unique_ptr<TBaseDataList> rows = db().SelectTable(table, 10);
    ASSERT_EQ(rows->GetCount(), 1);
    std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(rows->GetItem(0), "dicomdataset");
    // Stops the test if there is no dataset to read, as the lines below dereference it.
    ASSERT_TRUE(stored);
    // The path leads into the sequence 00380014 and there to the element 00400031. The issuer is
    // the title set in the constructor.
    EXPECT_EQ(FirstValue(FindElementByTagPath(*stored, c.issuerPath)), "ARCHIVE");
    EXPECT_EQ(FirstValue(*stored, 0x00080005), "ISO_IR 192");
    EXPECT_EQ(Query("select serverpatid from " + table), patient);
    const TResult list = Run(c.page, "details", {"SERVERPATID=" + patient});
    // The list must address the saved record by its generated key.
    EXPECT_NE(list.text.find("edit?" + std::string(c.page == std::string("visit") ? "00380010" : "00380060") +
                             "=" + key),
              std::string::npos)
        << list.text;
  }
  // A save without the patient writes nothing.
  const TResult orphan = Run("visit", "insert", {"00380020=" + DateText(2024, 5, 2)}, "POST");
  EXPECT_EQ(orphan.code, 3);
  EXPECT_NE(orphan.error.find("Patient ID is missing in params."), std::string::npos) << orphan.error;
  // This is the visit saved in the loop above; the refused save has added none.
  EXPECT_EQ(Rows("visit"), 1);
  // "add" without the right is a command the page does not have.
  session_.Rights = {"web_access", "ris_readfrom"};
  EXPECT_EQ(Run("visit", "add", {"SERVERPATID=" + patient}).code, 2);
}

TEST_F(RisPatientPagesTest, VisitDatesAreChecked) {
  const std::string patient = AddPatient("Doe^John", "P1");
  const TResult form = Run("visit", "add", {"SERVERPATID=" + patient});
  ASSERT_EQ(form.code, 1) << form.error;
  // Start and end are on the same day, but the end at 8:00 lies before the start at 9:00.
  TResult saved = Run("visit", "insert",
                      Filled(form.text, {{"00380020", DateText(2024, 5, 2)},
                                         {"00380021", TimeText(9, 0)},
                                         {"00380030", DateText(2024, 5, 2)},
                                         {"00380032", TimeText(8, 0)}}),
                      "POST");
  EXPECT_TRUE(saved.redirect.empty());
  EXPECT_NE(saved.text.find("Visit end is not after visit start."), std::string::npos) << saved.text;
  EXPECT_EQ(Rows("visit"), 0);
  // Here only an end time is given, without an end date.
  saved = Run("visit", "insert",
              Filled(form.text, {{"00380020", DateText(2024, 5, 2)},
                                 {"00380021", TimeText(9, 0)},
                                 {"00380032", TimeText(17, 0)}}),
              "POST");
  ASSERT_FALSE(saved.redirect.empty()) << saved.text;
  // The missing end date was taken from the start of the visit. The cast leaves out the time, so
  // only the day is compared.
  EXPECT_EQ(Query("select cast(dcm380030 as date) from visit"), "2024-05-02");
}

TEST_F(RisPatientPagesTest, DeletesAreRefusedWhileAnOrderUsesTheRecord) {
  const std::string patient = AddPatient("Doe^John", "P1");
  TDicomDataset visit;
  Put(visit, 0x00380010, "ADM1");
  Put(visit, 0x00380020, "20240502");
  TVisitDatasetDBMap visitMap(db());
  // The id of the row, which the delete itself needs; the question before it goes by the admission
  // ID.
  const std::string visitId = InsertRow(db(), visitMap, visit, patient);
  TDicomDataset proc;
  Put(proc, 0x00401001, "RP1");
  // The procedure points to the visit by its admission ID and not by the id of the row.
  Put(proc, 0x00380010, "ADM1");
  TReqProcedureDatasetDBMap procMap(db());
  InsertRow(db(), procMap, proc);

  const std::string patientParam = "SERVERPATID=" + patient;
  // The "delete" command only asks; the record goes with "realdel". For a visit in use, the page
  // gives the reason and must not offer that second address.
  const TResult question = Run("visit", "delete", {"00380010=ADM1", patientParam});
  ASSERT_EQ(question.code, 1) << question.error;
  EXPECT_NE(question.text.find("The visit is used by one or more requested procedures."), std::string::npos)
      << question.text;
  EXPECT_EQ(question.text.find("realdel"), std::string::npos);
  // The address typed directly, with a valid token, deletes nothing either.
  const std::string token = SessionConfirmToken(session_.SessionID);
  TResult deleted =
      Run("visit", "realdel", {"id=" + visitId, "00380010=ADM1", patientParam, "token=" + token});
  EXPECT_EQ(Rows("visit"), 1);
  EXPECT_NE(deleted.text.find("used by one or more requested procedures"), std::string::npos);

  // Without the order: the question, then the delete with its token only.
  ASSERT_TRUE(db().DeleteDataset("requesproced", Query("select id from requesproced")));
  const TResult asked = Run("visit", "delete", {"00380010=ADM1", patientParam});
  EXPECT_NE(asked.text.find("Should the visit on <b>"), std::string::npos) << asked.text;
  EXPECT_NE(asked.text.find("realdel?id=" + visitId), std::string::npos);
  // Everything but the token is right here, so the answer must be forbidden and the row must stay.
  deleted = Run("visit", "realdel", {"id=" + visitId, "00380010=ADM1", patientParam});
  EXPECT_EQ(deleted.status, htForbidden);
  EXPECT_EQ(Rows("visit"), 1);
  // Another patient's visit is not deleted through this patient.
  const std::string other = AddPatient("Roe^Rich", "P2");
  // The row id and the token are valid, but the visit belongs to the first patient, so it must
  // stay.
  deleted = Run("visit", "realdel", {"id=" + visitId, "SERVERPATID=" + other, "token=" + token});
  EXPECT_EQ(Rows("visit"), 1);
  deleted = Run("visit", "realdel", {"id=" + visitId, "00380010=ADM1", patientParam, "token=" + token});
  // After the delete the user is sent back to the list of the same patient's visits.
  EXPECT_EQ(deleted.redirect, "/ris/visit/details?" + patientParam);
  EXPECT_EQ(Rows("visit"), 0);

  // A service episode used by a request.
  TDicomDataset episode;
  Put(episode, 0x00380060, "SE1");
  Put(episode, 0x00380062, "Check-up");
  TServiceEpisodeDatasetDBMap episodeMap(db());
  InsertRow(db(), episodeMap, episode, patient);
  TDicomDataset request;
  Put(request, 0x00080050, "ACC1");
  // A request uses the episode by naming its ID, much as the procedure above named the visit.
  Put(request, 0x00380060, "SE1");
  TImgServReqDatasetDBMap requestMap(db());
  InsertRow(db(), requestMap, request, patient);
  const TResult refused = Run("servepis", "delete", {"00380060=SE1", patientParam});
  EXPECT_NE(refused.text.find("The Service Episode is used by one or more Imaging Service Requests."),
            std::string::npos)
      << refused.text;
}

}  // namespace
