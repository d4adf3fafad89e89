/*
 * Checks the base class of the query pages, which turns settings and posted form values into a
 * search form, a DICOM query dataset, result headings and grouped result lists. The fixture binds
 * a page to a session, and the page reads its settings from there, so a test writes settings first
 * and calls the page afterwards. Settings start empty unless a test asks for the seeded defaults,
 * which come from a temporary database read once per process. Datasets need the DICOM registries,
 * so an environment builds them before the first test. Grouping is checked on small fixed lists
 * and against a plain reference walk on generated data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlDateTime.h"
#include "session/SessionInfo.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "web/pacs/BasicQueryHtmlObject.h"

namespace {

class TRegistries : public ::testing::Environment {
 public:
  void SetUp() override { CreateDicomRegistries(); }
  void TearDown() override { DestroyDicomRegistries(); }
};
// googletest takes ownership of the environment, so nothing deletes it here. The variable exists
// only so that the registration runs during static initialization, before the tests start.
[[maybe_unused]] const auto* const kRegistries = ::testing::AddGlobalTestEnvironment(new TRegistries);

/// The settings a user without settings of its own gets from the seeded
/// default rows of a new database, read once for the whole binary.
const TVLMStringList& SeededSettings() {
  // A static local is initialized on the first call only. The database lives just as long as the
  // lambda runs; the settings are returned by value and do not depend on it afterwards.
  static const TVLMStringList settings = [] {
    dbitest::TTestDatabase db;
    TSessionInfo session;
    session.UserID = dbitest::AddParty(db, "c7user", "secret", {"web_access", "pacs_fullread"});
    LoadUserSettings(db.DB(), session);
    return session.Settings;
  }();
  return settings;
}

/// A query page of its own, as the derived pages are.
class TTestQueryPage : public TBasicQueryHtmlObject {
 public:
  TTestQueryPage() : TBasicQueryHtmlObject(nullptr) {}
  std::string GetValueDisplayText(std::uint32_t tag, const std::string& text) override {
    // Differs from the base class for one tag only. ResultHeaders expects "Female" for "F", which
    // shows that headings go through this virtual method; other tags fall through to the base
    // class.
    if (tag == tags::PatientSex) return text == "F" ? "Female" : "Unknown sex";
    return TBasicQueryHtmlObject::GetValueDisplayText(tag, text);
  }
};

class BasicQueryHtmlObject : public ::testing::Test {
 protected:
  // The page gets a pointer to the session, so settings and date formats changed later in a test
  // take effect on the next call without binding it again.
  void SetUp() override { page_.SetSession(&session_); }

  /// The seeded defaults, for the tests that check behaviour on them (each
  /// test process makes its database once).
  void UseSeededSettings() { session_.Settings = SeededSettings(); }

  void Set(const std::string& key, const std::string& value) { session_.Settings.SetValue(key, value); }

  // Declared before page_, which points to it, so that the page is destroyed first.
  TSessionInfo session_;
  TTestQueryPage page_;
};

// Appends: a second call for the same tag gives the element a second value. ASSERT_NE leaves only
// this helper on failure, and the calling test runs on.
void AddString(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = FindOrAdd(dataset, tag);
  ASSERT_NE(element, nullptr);
  element->AddString(value);
}

// Tells an absent element, "<absent>", from one that is present without a value, "". Several
// values are joined with a backslash, the DICOM separator, so A and B read as A\B.
std::string StringValue(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) return "<absent>";
  std::string joined;
  for (int i = 0; i < element->GetValueCount(); ++i) joined += (i ? "\\" : "") + element->GetString(i);
  return joined;
}

// ---------------------------------------------------------------------------
// Search fields and the form

TEST_F(BasicQueryHtmlObject, LoadSearchFieldsKeepsSetSlotsInOrder) {
  struct TCase {
    std::string name;
    std::vector<std::pair<int, std::string>> slots;
    std::vector<std::string> expected;
  };
  // The seeded field sits in slot 2: the cases that hide or replace this slot lose 00080021.
  // Hidden and unset slots leave no gap in the result, slot 9 is ignored, and only the lower-case
  // word "hidden" hides a slot.
  const TCase cases[] = {
      {"seeded defaults", {}, {"00080021"}},
      {"slots 1, 2, 5 set and 3 hidden",
       {{1, "00100010"}, {2, "00100020"}, {3, "hidden"}, {5, "00080060"}},
       {"00100010", "00100020", "00080060"}},
      {"slot 8 is the last", {{2, "hidden"}, {8, "00081030"}, {9, "00080050"}}, {"00081030"}},
      {"Hidden in other case is a value", {{2, "Hidden"}}, {"Hidden"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole settings list, so slots set by the case before are gone.
    UseSeededSettings();
    for (const auto& [slot, value] : c.slots) Set("pacs.searchfields." + std::to_string(slot), value);
    // LoadSearchFields adds to what is there, so without this the cases would pile up.
    page_.SearchFields.clear();
    page_.LoadSearchFields("pacs");
    EXPECT_EQ(page_.SearchFields, c.expected);
  }
  // Another module has its own seeded slots: the RIS patient search's.
  page_.SearchFields = {"first"};
  page_.LoadSearchFields("rispat");
  EXPECT_EQ(page_.SearchFields, (std::vector<std::string>{"first", "00100010", "00100020", "00100030"}))
      << "appends";
  page_.SearchFields.clear();
  page_.LoadSearchFields("visit");
  EXPECT_TRUE(page_.SearchFields.empty()) << "a module without slots";
}

/// The fragment of `html` from the first occurrence of `start` to the next
/// occurrence of `end` after it, inclusive.
std::string Between(const std::string& html, const std::string& start, const std::string& end) {
  const std::size_t a = html.find(start);
  // A missing start gives a text that names it, so a failed comparison says what was not found. A
  // missing end gives the rest of the page.
  if (a == std::string::npos) return "<no " + start + ">";
  const std::size_t b = html.find(end, a);
  return b == std::string::npos ? html.substr(a) : html.substr(a, b + end.size() - a);
}

TEST_F(BasicQueryHtmlObject, SearchFormFieldKindsByVR) {
  // One field for each kind of input: person name, sex, age, date and plain text. The values below
  // are posted as "tag=value" and find their field by the tag, not by their position.
  page_.SearchFields = {"00100010", "00100040", "00101010", "00080021", "00100020"};
  page_.QueryValues = {"00100010=Doe^John^M", "00100040=f", "00101010=012Y", "00080021=<x>\"",
                       "00100020=ID1"};
  const std::vector<std::string> hidden = {"queryshortcut=a\"b", "orderby=patname", "x&y=1"};
  const std::string html = page_.GetSearchForm("/pacs?x=1&y=2", "Unable to handle Do*.<br>second", &hidden);

  // The form: method get, the action escaped, the error box, hidden fields.
  EXPECT_NE(html.find("action=\"/pacs?x=1&amp;y=2\" method=\"get\""), std::string::npos) << html;
  // The error text goes into the page as HTML, with its <br> intact. Whoever builds such a text
  // must therefore escape the user input in it, as FillQueryDataset does for the values it
  // refuses.
  EXPECT_NE(html.find("Unable to handle Do*.<br>second"), std::string::npos);
  EXPECT_NE(html.find("<input name=\"queryshortcut\" type=\"hidden\" value=\"a&quot;b\" />"),
            std::string::npos);
  // Hidden fields keep the order of the list. "x&y=1" also shows that name and value are split at
  // the equals sign before they are escaped.
  EXPECT_LT(html.find("name=\"queryshortcut\""), html.find("name=\"orderby\""));
  // Names are escaped once, like the values: a name posts back as it came.
  EXPECT_NE(html.find("<input name=\"x&amp;y\" type=\"hidden\" value=\"1\" />"), std::string::npos) << html;
  EXPECT_NE(html.find(">Search</button>"), std::string::npos);

  // Person name: family and given name only, in the default "{1}, {2}".
  EXPECT_NE(html.find("name=\"00100010.fn:1\" id=\"fn.00100010.1\" placeholder=\"\" value=\"Doe\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("name=\"00100010.gn:1\" id=\"gn.00100010.1\" placeholder=\"\" value=\"John\""),
            std::string::npos);
  // The default pattern names {1} and {2} alone, so the M of Doe^John^M gets no input and is
  // missing from the form.
  EXPECT_EQ(html.find("00100010.mn:1"), std::string::npos);
  EXPECT_EQ(html.find("00100010.fn:2"), std::string::npos);
  EXPECT_NE(html.find(">Family name</label>"), std::string::npos);
  EXPECT_NE(html.find(">Given name</label>"), std::string::npos);

  // Patient's Sex: a select of four options, "Female" selected for "f".
  const std::string select = Between(html, "<select name=\"00100040\"", "</select>");
  // Compared as a whole, so that the order of the options, the line ends and a second selected
  // option cannot slip through.
  EXPECT_EQ(select,
            "<select name=\"00100040\" id=\"00100040\" class=\"form-select\" >\r\n"
            "<option value=\"\"></option>\r\n"
            "<option value=\"M\">Male</option>\r\n"
            "<option value=\"F\" selected=\"selected\">Female</option>\r\n"
            "<option value=\"O\">Other</option>\r\n"
            "</select>")
      << html;

  // Age: number and unit.
  EXPECT_NE(html.find("name=\"00101010.num\" id=\"00101010.num\" placeholder=\"\" value=\"012\""),
            std::string::npos);
  // 012Y is taken apart into a number, which keeps its leading zero, and a unit that is offered by
  // its name.
  EXPECT_NE(html.find("00101010.ran"), std::string::npos);
  EXPECT_NE(html.find(">Years</option>"), std::string::npos);

  // Dates and everything else: a plain one-line input, value escaped.
  EXPECT_NE(html.find("name=\"00080021\" id=\"00080021\" placeholder=\"\"  value=\"&lt;x&gt;&quot;\""),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("name=\"00100020\" id=\"00100020\" placeholder=\"\"  value=\"ID1\""),
            std::string::npos);
  EXPECT_NE(html.find("Patient&apos;s Name"), std::string::npos) << "captions are dictionary names";
}

TEST_F(BasicQueryHtmlObject, PatientSexPreselection) {
  // Exactly one letter counts, in either case. "FF" is not cut down to its first letter and " f"
  // is not trimmed, so both select nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"m", "M"}, {"F", "F"}, {"o", "O"}, {"x", ""}, {"", ""}, {"FF", ""}, {" f", ""},
  };
  for (const auto& [value, selected] : cases) {
    SCOPED_TRACE("value '" + value + "'");
    page_.SearchFields = {"00100040"};
    page_.QueryValues = {"00100040=" + value};
    const std::string html = page_.GetSearchForm("pacs", "");
    const std::size_t at = html.find("selected=\"selected\"");
    // With no match there is no selected attribute at all, not even on the empty option.
    if (selected.empty()) {
      EXPECT_EQ(at, std::string::npos);
    } else {
      EXPECT_NE(html.find("<option value=\"" + selected + "\" selected=\"selected\">"), std::string::npos);
    }
  }
}

TEST_F(BasicQueryHtmlObject, PersonNameFieldPattern) {
  struct TCase {
    std::string name;
    std::string pattern;
    std::string formFields;
    bool givenFirst;
  };
  // The setting "global.personnameformfields" switches the user's pattern off for the form only
  // when it is "false"; an empty or other value leaves it on. Without a usable pattern the family
  // name comes first.
  const TCase cases[] = {
      {"user pattern", "{2} {1}", "", true},
      {"user pattern, form fields not false", "{2} {1}", "true", true},
      {"form fields off", "{2} {1}", "false", false},
      {"no pattern", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("global.personname", c.pattern);
    Set("global.personnameformfields", c.formFields);
    page_.SearchFields = {"00100010"};
    page_.QueryValues.clear();
    const std::string html = page_.GetSearchForm("pacs", "");
    // find() answers npos, the largest value, for an input that is not there. So a missing given
    // name counts as false and cannot pass for "given name first".
    EXPECT_EQ(html.find("00100010.gn:1") < html.find("00100010.fn:1"), c.givenFirst);
    EXPECT_EQ(html.find("00100010.mn:1"), std::string::npos);
  }
}

TEST_F(BasicQueryHtmlObject, SearchFormFailureIsWrapped) {
  // "{x}" has no component number in its braces, so formatting the name fields fails. The failure
  // must reach the caller as EBasicQueryHtml with the method's name in front; the text after that
  // prefix is left open.
  Set("global.personname", "{x}");
  page_.SearchFields = {"00100010"};
  try {
    page_.GetSearchForm("pacs", "");
    // Reached only when the call above throws nothing.
    FAIL() << "no exception";
  } catch (const EBasicQueryHtml& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Exception in TBasicQueryHtmlObject.GetSearchForm. Message: ", 0),
              0u)
        << e.what();
  }
}

TEST_F(BasicQueryHtmlObject, SearchFieldNamesFromSettingsAreEscaped) {
  // Search fields come from settings and need not be tags. Such a text still reaches the form, so
  // it has to be escaped like a posted value.
  page_.SearchFields = {"\"><script>"};
  const std::string html = page_.GetSearchForm("pacs", "");
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&quot;&gt;&lt;script&gt;"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The query dataset

struct TFillCase {
  std::string name;
  std::vector<std::string> values;
  // Setting it to "false" keeps the page from adding a * to the parts of a person name.
  std::string addWildcard;  // "global.addwildcard"; "<absent>" leaves the seeded state
  // The fewest characters a value with wildcards must have, not counting the wildcards: with 3,
  // "Do*" is refused and "Doe*" passes.
  std::int32_t minimum;
  // Empty means that FillQueryDataset must succeed, as its result is compared with this field
  // being empty.
  std::string expectedError;
  std::uint32_t tag;  // the element to look at
  // An empty text skips the look at the element, while "<absent>" demands that there is none.
  std::string expectedValue;
};

TEST_F(BasicQueryHtmlObject, FillQueryDatasetWildcardRules) {
  const std::string kThree = ". There must be at least three chars when using wildcards.";
  const std::string kFirst = ". It's not allowed that the first letter of the family name is a wildcard (*).";
  // A refused value still lands in the dataset: "Do" is reported and stored as "Do*". Callers must
  // go by the result and not by the content. Only the message is escaped, so "*<script>" is stored
  // as typed. Length counts characters: "Jé" takes three bytes in UTF-8 but is two characters, and
  // so is refused.
  const TFillCase cases[] = {
      {"two letters get a * and are too short",
       {"00100010=Do"},
       "<absent>",
       3,
       "Unable to handle Do*" + kThree,
       tags::PatientName,
       "Do*"},
      {"leading wildcard",
       {"00100010=*oe"},
       "<absent>",
       3,
       "Unable to handle *oe*" + kFirst,
       tags::PatientName,
       "*oe*"},
      {"family and given name each get a *",
       {"00100010=Doe^Jo"},
       "<absent>",
       3,
       "",
       tags::PatientName,
       "Doe*^Jo*"},
      {"three letters pass", {"00100010=Doe"}, "<absent>", 3, "", tags::PatientName, "Doe*"},
      {"existing * is not doubled", {"00100010=Doe*"}, "<absent>", 3, "", tags::PatientName, "Doe*"},
      {"wildcards off: two letters pass unchanged", {"00100010=Do"}, "false", 3, "", tags::PatientName, "Do"},
      {"wildcards off: letter ^ letter is checked",
       {"00100010=D^J"},
       "false",
       3,
       "Unable to handle D^J" + kThree,
       tags::PatientName,
       "D^J"},
      {"minimum 1", {"00100010=D"}, "<absent>", 1, "", tags::PatientName, "D*"},
      {"leading ? on a patient ID",
       {"00100020=?123"},
       "<absent>",
       3,
       "Unable to handle ?123" + kFirst,
       tags::PatientID,
       "?123"},
      {"patient ID with a * and few characters",
       {"00100020=1*"},
       "<absent>",
       3,
       "Unable to handle 1*" + kThree,
       tags::PatientID,
       "1*"},
      {"patient ID gets no *", {"00100020=12"}, "<absent>", 3, "", tags::PatientID, "12"},
      {"characters, not bytes",
       {"00100010=Jé"},
       "<absent>",
       3,
       "Unable to handle Jé*" + kThree,
       tags::PatientName,
       "Jé*"},
      {"errors joined by <br> in order",
       {"00100020=*1", "00100010=Do"},
       "<absent>",
       3,
       "Unable to handle *1" + kFirst + "<br>Unable to handle Do*" + kThree,
       tags::PatientName,
       "Do*"},
      {"refused values are escaped",
       {"00100020=*<script>"},
       "<absent>",
       3,
       "Unable to handle *&lt;script&gt;" + kFirst,
       tags::PatientID,
       "*<script>"},
      {"unknown tag with a value is reported",
       {"7FFF0011=x"},
       "<absent>",
       3,
       "Unable to handle field: 7FFF0011.",
       tags::PatientName,
       "<absent>"},
      {"bad tag text is reported escaped",
       {"<b>=x"},
       "<absent>",
       3,
       "Unable to handle field: &lt;b&gt;.",
       tags::PatientName,
       "<absent>"},
      {"unknown tag without value is skipped",
       {"7FFF0011="},
       "<absent>",
       3,
       "",
       tags::PatientName,
       "<absent>"},
      {"bad date from the converter",
       {"00080021=<soon>"},
       "<absent>",
       3,
       "Unable to convert &lt;soon&gt;.",
       tags::SeriesDate,
       ""},
      {"too long for the VR",
       {"00100020=" + std::string(65, 'x')},
       "<absent>",
       3,
       "Input (" + std::string(64, 'x') + "\u2026) is too long. Maximum length of this field is 64",
       tags::PatientID,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseSeededSettings();
    // The "<absent>" cases rely on the seeded settings having no such row. They test the behaviour
    // without a setting, which is to add the *.
    ASSERT_FALSE(session_.Settings.Contains("global.addwildcard"));
    if (c.addWildcard != "<absent>") Set("global.addwildcard", c.addWildcard);
    page_.QueryValues = c.values;
    // Dataset and error are new for each case, because FillQueryDataset appends to the error and
    // reuses elements it finds.
    TDicomDataset dataset;
    std::string error;
    EXPECT_EQ(page_.FillQueryDataset(dataset, error, c.minimum), c.expectedError.empty());
    EXPECT_EQ(error, c.expectedError);
    if (c.expectedValue != "") {
      EXPECT_EQ(StringValue(dataset, c.tag), c.expectedValue);
    }
  }
}

TEST_F(BasicQueryHtmlObject, FillQueryDatasetUsesExistingElementsAndAppendsToError) {
  TDicomDataset dataset;
  // The element is already there when the query is filled, so the value has to go into it.
  dataset.AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
  page_.QueryValues = {"71110020=42"};
  std::string error = "earlier";
  // The value is stored and nothing is added to the error, yet the answer is false: the result
  // goes by whether the error text is empty at the end. A caller that reuses the string has to
  // clear it first, as is done further down.
  EXPECT_FALSE(page_.FillQueryDataset(dataset, error, 3));
  EXPECT_EQ(error, "earlier");
  EXPECT_EQ(StringValue(dataset, tags::ServerPatientID), "42");

  // A date range in the session's format becomes a range element.
  session_.FormatSettings.ShortDateFormat = "dd.mm.yyyy";
  // With the dot as separator inside a date, the hyphen is free to part the two ends of the range.
  session_.FormatSettings.DateSeparator = '.';
  page_.QueryValues = {"00080021=01.03.2026-05.03.2026"};
  error.clear();
  EXPECT_TRUE(page_.FillQueryDataset(dataset, error, 3)) << error;
  auto* dates = dynamic_cast<TDateTimeDataElement*>(dataset.FindElement(tags::SeriesDate));
  ASSERT_NE(dates, nullptr);
  ASSERT_EQ(dates->GetValueCount(), 2);
  // Dates are whole days held in a double. The first end is 1 March and not 3 January, so the day
  // is read first, as the session's format says.
  EXPECT_EQ(dates->GetDateTime(0), static_cast<double>(platform::CivilToDays(2026, 3, 1)));
  EXPECT_EQ(dates->GetDateTime(1), static_cast<double>(platform::CivilToDays(2026, 3, 5)));
  EXPECT_EQ(dates->RangeType(), TDateTimeDataElement::kBetween);
}

// ---------------------------------------------------------------------------
// Display texts and headers

TEST_F(BasicQueryHtmlObject, ResultHeaders) {
  TDicomDataset dataset;
  AddString(dataset, tags::StudyDescription, "<b>x</b>");
  AddString(dataset, tags::AccessionNumber, "A1");
  AddString(dataset, tags::PatientSex, "F");
  // An element without a value, in contrast to the series date, which is missing altogether. The
  // heading must skip both.
  FindOrAdd(dataset, tags::Modality);  // present, no value

  struct TCase {
    std::string name;
    TDicomTagArray tags;
    bool strong;
    bool title;
    std::string expected;
  };
  // Spans are separated by ", " and the last one shown gets the full stop. That need not be the
  // last tag asked for: with Modality empty and SeriesDate absent, the accession number in the
  // middle gets it. A tag of 0, which LoadTagList leaves for an unreadable setting, is skipped
  // too.
  const TCase cases[] = {
      {"two spans, the last with a full stop",
       {tags::StudyDescription, tags::AccessionNumber},
       false,
       false,
       "<span>Study Description: &lt;b&gt;x&lt;/b&gt;, </span><span>Accession Number: A1.</span>"},
      {"titles and strong",
       {tags::AccessionNumber, tags::StudyDescription},
       true,
       true,
       "<span title=\"Accession Number\"><strong>A1</strong>, </span>"
       "<span title=\"Study Description\"><strong>&lt;b&gt;x&lt;/b&gt;</strong>.</span>"},
      {"empty and absent tags are skipped",
       {tags::Modality, tags::AccessionNumber, tags::SeriesDate},
       false,
       false,
       "<span>Accession Number: A1.</span>"},
      {"the page's value text", {tags::PatientSex}, false, false, "<span>Patient&apos;s Sex: Female.</span>"},
      {"nothing to show", {tags::Modality, 0}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_.GetResultHeader(dataset, c.tags, c.strong, c.title), c.expected);
  }
}

TEST_F(BasicQueryHtmlObject, PatientIDHeaders) {
  // A patient with an ID and issuer of its own and two further IDs in the sequence, one without
  // and one with an issuer. The helper builds one patient for both forms of the header.
  auto withOthers = [] {
    auto dataset = std::make_unique<TDicomDataset>();
    AddString(*dataset, tags::PatientID, "P<1>");
    AddString(*dataset, tags::IssuerOfPatientID, "HOSP");
    TDataElement* sequence = FindOrAdd(*dataset, tags::OtherPatientIDsSequence);
    for (const auto& [id, issuer] : {std::pair{"O1", ""}, std::pair{"O2", "LAB"}}) {
      auto item = std::make_unique<TDicomDataset>();
      AddString(*item, tags::PatientID, id);
      // Tests the first character, so an empty issuer adds no element at all and "O1" must appear
      // without a slash.
      if (*issuer) AddString(*item, tags::IssuerOfPatientID, issuer);
      sequence->AddItem(std::move(item));
    }
    return dataset;
  };
  auto dataset = withOthers();
  // Unlike GetResultHeader, this header ends in ", " so that more can follow it. The caption
  // stands in the text here; with titles on, as below, it moves into the title attribute and each
  // ID gets its own strong tag.
  EXPECT_EQ(page_.GetPatientIDHeader(*dataset, false, false),
            "<span>Patient ID: P&lt;1&gt;/HOSP, O1, O2/LAB, </span>");
  EXPECT_EQ(page_.GetPatientIDHeader(*dataset, true, true),
            "<span title=\"Patient ID\"><strong>P&lt;1&gt;/HOSP</strong>, <strong>O1</strong>, "
            "<strong>O2/LAB</strong>, </span>");
  TDicomDataset empty;
  // An empty dataset still gives a span, with caption and ID both empty.
  EXPECT_EQ(page_.GetPatientIDHeader(empty, false, false), "<span>: , </span>");
}

TEST_F(BasicQueryHtmlObject, ElementDisplayTextUsesThePersonNamePattern) {
  TDicomDataset dataset;
  AddString(dataset, tags::PatientName, "Doe^John");
  // Looks like a pattern on purpose: only person names are formatted, so this text must come back
  // unchanged.
  AddString(dataset, tags::StudyDescription, "{1}");
  Set("global.personname", "{1}, {2}");
  EXPECT_EQ(page_.ElementDisplayText(dataset.FindElement(tags::PatientName), 0), "Doe, John");
  EXPECT_EQ(page_.ElementDisplayText(dataset.FindElement(tags::StudyDescription), 0), "{1}");
  // An index past the last value and a null element both give an empty text, so callers need not
  // check first.
  EXPECT_EQ(page_.ElementDisplayText(dataset.FindElement(tags::PatientName), 1), "");
  EXPECT_EQ(page_.ElementDisplayText(nullptr, 0), "");
}

// ---------------------------------------------------------------------------
// Tag lists and return keys

TEST_F(BasicQueryHtmlObject, LoadTagListOrdersByKeyText) {
  // Keys are sorted as text, so "10" comes before "2" and the name precedes the ID. The two
  // unreadable texts, one of them a digit short, become 0 and keep their places, which gives four
  // entries.
  Set("pacs.testlist.2", "00100020");
  Set("pacs.testlist.10", "00100010");
  Set("pacs.testlist.3", "not a tag");
  Set("pacs.testlist.4", "0010002");
  // Filled beforehand to show that LoadTagList replaces the content, where LoadSearchFields
  // appends.
  TDicomTagArray tags = {1, 2, 3};
  page_.LoadTagList(tags, "testlist");
  EXPECT_EQ(tags, (TDicomTagArray{tags::PatientName, tags::PatientID, 0, 0}));

  UseSeededSettings();
  page_.LoadTagList(tags, "resultseriesheader");
  EXPECT_EQ(tags, (TDicomTagArray{0x0008103E, 0x00200011, 0x00201209})) << "seeded, lower-case digits read";
  // A list without settings empties the array and does not leave the one loaded before.
  page_.LoadTagList(tags, "nosuchlist");
  EXPECT_TRUE(tags.empty());
}

// Looks at the top level only and drops the order, since the tests compare which tags are present.
std::set<std::uint32_t> ElementTags(const TDicomDataset& dataset) {
  std::set<std::uint32_t> tags;
  for (int i = 0; i < dataset.GetCount(); ++i) tags.insert(dataset.GetElement(i).GetTag());
  return tags;
}

TEST_F(BasicQueryHtmlObject, AddResultFieldsOnSeededSettings) {
  UseSeededSettings();
  // What the seeded rows list: every "pacs.result..." and
  // "pacs.searchfields..." value.
  std::vector<std::string> lines;
  // Both calls append to `lines`, so the set below holds the tags of the two groups together. It
  // is read from the seeded list and not from the session, which the test changes later.
  SeededSettings().CopyByPrefix("pacs.result", lines);
  SeededSettings().CopyByPrefix("pacs.searchfields", lines);
  std::set<std::uint32_t> listed;
  // A line is "key=value"; the tag is what follows the equals sign.
  for (const std::string& line : lines) listed.insert(TagTextToTag(line.substr(line.find('=') + 1)));
  // Fixes the number of different tags in the seeded rows, so adding or removing one there means
  // changing this figure. It also guards against prefixes that match nothing, which would make the
  // comparisons below empty.
  ASSERT_EQ(listed.size(), 20u);
  ASSERT_TRUE(listed.count(tags::SeriesDate));

  // Modalities in Study is a result tag the query computes; it is left out
  // of "result" but not of "searchfields".
  Set("pacs.resultstudyheader.9", "00080061");
  TDicomDataset all;
  page_.AddResultFields(all, false);
  EXPECT_EQ(ElementTags(all), listed);
  // The elements are return keys: they are there without a value, which asks for the attribute and
  // does not restrict the search.
  for (int i = 0; i < all.GetCount(); ++i) EXPECT_EQ(all.GetElement(i).GetValueCount(), 0);

  // The same tag is now listed as a search field as well, and from there it is taken over.
  Set("pacs.searchfields.3", "00080061");
  TDicomDataset withSearchField;
  page_.AddResultFields(withSearchField, false);
  EXPECT_TRUE(withSearchField.FindElement(tags::ModalitiesInStudy) != nullptr);

  // Restricted: only tags of the RIS patient record or the General Study
  // module, from both lists.
  TDicomDataset restricted;
  page_.AddResultFields(restricted, true);
  std::set<std::uint32_t> expected;
  // The expected set is worked out from the same two templates, so it follows changes to them.
  // `listed` was read before 00080061 was set, so the restricted result must not contain that tag
  // either.
  for (const std::uint32_t tag : listed) {
    if (RISPatientTemplate().FindElement(tag) || GeneralStudyTemplate().FindElement(tag))
      expected.insert(tag);
  }
  EXPECT_EQ(ElementTags(restricted), expected);
  // Fixed samples, in case the templates themselves are wrong: patient and study tags are in,
  // while tags of the series are out.
  EXPECT_TRUE(expected.count(0x00100040) && expected.count(tags::StudyDescription) &&
              expected.count(0x00200010));
  EXPECT_FALSE(expected.count(tags::SeriesDate) || expected.count(0x0008103E) ||
               expected.count(tags::Modality));
}

TEST_F(BasicQueryHtmlObject, AddResultFieldsKeepsWhatIsThere) {
  Set("pacs.resultstudyheader.1", "00081030");
  Set("pacs.resultstudyheader.2", "7FFF0011");  // no element for it
  Set("pacs.resultstudyheader.3", "garbage");
  TDicomDataset dataset;
  AddString(dataset, tags::StudyDescription, "kept");
  page_.AddResultFields(dataset, false);
  // One element is left: the study description is neither added twice nor emptied, and the two
  // unusable settings are passed over without an error.
  EXPECT_EQ(dataset.GetCount(), 1);
  EXPECT_EQ(StringValue(dataset, tags::StudyDescription), "kept");
}

// ---------------------------------------------------------------------------
// Grouping

struct TResult {
  // An empty field leaves its element out of the dataset. The server patient ID is the exception:
  // its element is then present without a value.
  std::string ServerPatientID;
  std::string PatientName;
  std::string StudyUID;
  std::string Modality;
};

std::unique_ptr<TDicomDataset> MakeResult(const TResult& r, int serial) {
  auto dataset = std::make_unique<TDicomDataset>();
  auto id = std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO);
  if (!r.ServerPatientID.empty()) id->AddString(r.ServerPatientID);
  dataset->AddElement(std::move(id));
  if (!r.PatientName.empty()) AddString(*dataset, tags::PatientName, r.PatientName);
  if (!r.StudyUID.empty()) AddString(*dataset, tags::StudyInstanceUID, r.StudyUID);
  if (!r.Modality.empty()) AddString(*dataset, tags::Modality, r.Modality);
  // The position in the list is kept as the series UID, so Serials() can tell which results ended
  // up in a group and in which order.
  AddString(*dataset, tags::SeriesInstanceUID, std::to_string(serial));
  return dataset;
}

void Fill(TDatasetList& list, const std::vector<TResult>& results) {
  for (std::size_t i = 0; i < results.size(); ++i) list.Add(MakeResult(results[i], static_cast<int>(i)));
}

std::vector<std::string> Serials(const TDatasetList& list) {
  std::vector<std::string> serials;
  for (int i = 0; i < list.GetCount(); ++i)
    serials.push_back(StringValue(list.GetItem(i), tags::SeriesInstanceUID));
  return serials;
}

TEST_F(BasicQueryHtmlObject, ExtractStudyGroupWithAndWithoutStopFlag) {
  // The studies run A, A, B, A. Without the stop flag the whole list is searched and gives 0, 1
  // and 3; with it the search ends at the first other study, so result 3 stays behind. The stop
  // flag therefore suits lists sorted by study.
  const std::vector<TResult> results = {
      {"1", "A", "A", "CT"}, {"1", "A", "A", "MR"}, {"1", "A", "B", "US"}, {"1", "A", "A", "CT"}};
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop flag" : "no stop flag");
    TDatasetList source, target;
    Fill(source, results);
    std::vector<std::string> modalities;
    page_.ExtractStudyGroup(source, target, modalities, stop);
    EXPECT_EQ(Serials(target),
              stop ? (std::vector<std::string>{"0", "1"}) : (std::vector<std::string>{"0", "1", "3"}));
    EXPECT_EQ(Serials(source), stop ? (std::vector<std::string>{"2", "3"}) : (std::vector<std::string>{"2"}));
    // Each modality is listed once, in the order first met. The second CT adds nothing, so both
    // runs give the same list.
    EXPECT_EQ(modalities, (std::vector<std::string>{"CT", "MR"}));
  }
}

TEST_F(BasicQueryHtmlObject, ExtractPatientGroupKeepsSameNamesApart) {
  // Two records of the same name, one record under two names, a result
  // without server patient ID or name.
  const std::vector<TResult> results = {
      {"1", "DOE^JOHN", "S1", "CT"},
      {"2", "DOE^JOHN", "S2", "MR"},
      {"1", "DOE^JOHN", "S3", "MR"},
      {"1", "DOE^J", "S4", "CT"},
      {"", "", "S5", ""},
      {"2", "DOE^JOHN", "S2", "CT"},
      {"", "", "S6", "OT"},
  };
  TDatasetList source;
  Fill(source, results);
  std::vector<std::vector<std::string>> groups;
  std::vector<std::vector<std::string>> modalityLists;
  // Each call takes the group of the first result out of the source, so the loop ends once every
  // result has found its group. A call that extracted nothing would keep it running forever.
  while (source.GetCount() > 0) {
    TDatasetList target;
    std::vector<std::string> modalities;
    page_.ExtractPatientGroup(source, target, modalities);
    groups.push_back(Serials(target));
    modalityLists.push_back(modalities);
  }
  // Server patient ID and name together make the key: 0 and 1 share a name but not the ID, 0 and 3
  // the ID but not the name. The two results that have neither form a group of their own.
  EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"0", "2"}, {"1", "5"}, {"3"}, {"4", "6"}}));
  EXPECT_EQ(modalityLists,
            (std::vector<std::vector<std::string>>{{"CT", "MR"}, {"MR", "CT"}, {"CT"}, {"", "OT"}}));

  TDatasetList empty, target;
  // With an empty source both methods return without touching the target or the modalities, so
  // what was in the list before stays.
  std::vector<std::string> modalities = {"kept"};
  page_.ExtractPatientGroup(empty, target, modalities);
  page_.ExtractStudyGroup(empty, target, modalities, true);
  EXPECT_EQ(target.GetCount(), 0);
  EXPECT_EQ(modalities, std::vector<std::string>{"kept"});
}

/// The grouping as a walk over the whole list per group: the reference the
/// indexed grouping must match.
void WalkGroup(TDatasetList& source, TDatasetList& target, std::vector<std::string>& modalities,
               bool patient) {
  // The bar keeps ID and name apart: without it, ID "1" with name "2X" would equal ID "12" with
  // name "X".
  auto key = [&](const TDicomDataset& d) {
    return patient ? StringValue(d, tags::ServerPatientID) + "|" + StringValue(d, tags::PatientName)
                   : StringValue(d, tags::StudyInstanceUID);
  };
  // Needs at least one result, which the loops of the caller make sure of.
  const std::string first = key(source.GetItem(0));
  for (int i = 0; i < source.GetCount();) {
    if (key(source.GetItem(i)) != first) {
      ++i;
      continue;
    }
    const std::string modality = StringValue(source.GetItem(i), tags::Modality);
    // A result without a modality counts as an empty one, as the expected lists of the patient
    // group test have it.
    const std::string m = modality == "<absent>" ? "" : modality;
    if (std::find(modalities.begin(), modalities.end(), m) == modalities.end()) modalities.push_back(m);
    // Extract() takes the result out and the next one moves to position i, so i is not advanced
    // here; advancing would skip a result.
    target.Add(source.Extract(i));
  }
}

TEST_F(BasicQueryHtmlObject, IndexedGroupingMatchesTheWalk) {
  // The fixed seed gives the same results on each run, so a failure can be repeated.
  std::mt19937 random(35);
  std::vector<TResult> results;
  for (int i = 0; i < 600; ++i) {
    // 40 patients share 30 IDs and 7 names, so parts of the key collide: 0 and 30 both have ID 0
    // but the names NAME0 and NAME2. Studies are drawn independently, so one study UID turns up
    // under several patients.
    const int patient = static_cast<int>(random() % 40);
    results.push_back({std::to_string(patient % 30), "NAME" + std::to_string(patient % 7),
                       "ST" + std::to_string(random() % 60),
                       std::string(1, static_cast<char>('A' + random() % 5))});
  }
  // Two separate lists are needed because grouping moves the results out of its source.
  TDatasetList indexed, walked;
  Fill(indexed, results);
  Fill(walked, results);
  // Patients, and within each patient its studies, as the result tree
  // takes them; the patient list keeps its grouping across the study calls.
  while (walked.GetCount() > 0) {
    // ASSERT and not EXPECT: after the first difference the two lists hold different results and
    // each later comparison would fail as well.
    ASSERT_EQ(indexed.GetCount(), walked.GetCount());
    TDatasetList indexedPatient, walkedPatient;
    std::vector<std::string> indexedModalities, walkedModalities;
    page_.ExtractPatientGroup(indexed, indexedPatient, indexedModalities);
    WalkGroup(walked, walkedPatient, walkedModalities, true);
    ASSERT_EQ(Serials(indexedPatient), Serials(walkedPatient));
    ASSERT_EQ(indexedModalities, walkedModalities);
    while (walkedPatient.GetCount() > 0) {
      TDatasetList indexedStudy, walkedStudy;
      std::vector<std::string> a, b;
      // The patient's results come in no order of study, so the stop flag is off and the whole
      // list is searched.
      page_.ExtractStudyGroup(indexedPatient, indexedStudy, a, false);
      WalkGroup(walkedPatient, walkedStudy, b, false);
      ASSERT_EQ(Serials(indexedStudy), Serials(walkedStudy));
      ASSERT_EQ(a, b);
    }
    // The inner loop runs until the walked list is empty; the indexed one must have come to its
    // end with it.
    EXPECT_EQ(indexedPatient.GetCount(), 0);
  }
  EXPECT_EQ(indexed.GetCount(), 0);
}

TEST_F(BasicQueryHtmlObject, GroupingNoticesAListChangedBetweenCalls) {
  TDatasetList source, target;
  Fill(source,
       {{"1", "A", "S1", "CT"}, {"2", "B", "S2", "CT"}, {"1", "A", "S3", "CT"}, {"3", "C", "S4", "CT"}});
  std::vector<std::string> modalities;
  // Takes results 0 and 2 and leaves 1 and 3. If the page keeps what it learned about the list for
  // the next call, the changes below must make it look again.
  page_.ExtractPatientGroup(source, target, modalities);
  EXPECT_EQ(Serials(target), (std::vector<std::string>{"0", "2"}));
  // A result of a later patient added at the end joins that patient's group.
  source.Add(MakeResult({"3", "C", "S9", "MR"}, 9));
  TDatasetList second;
  page_.ExtractPatientGroup(source, second, modalities);
  EXPECT_EQ(Serials(second), (std::vector<std::string>{"1"}));
  TDatasetList third;
  page_.ExtractPatientGroup(source, third, modalities);
  EXPECT_EQ(Serials(third), (std::vector<std::string>{"3", "9"}));
  EXPECT_EQ(source.GetCount(), 0);
  // The same list grouped by study after being emptied and refilled.
  Fill(source, {{"1", "A", "S1", "CT"}, {"1", "A", "S2", "CT"}, {"1", "A", "S1", "CT"}});
  TDatasetList studies;
  page_.ExtractStudyGroup(source, studies, modalities, false);
  EXPECT_EQ(Serials(studies), (std::vector<std::string>{"0", "2"}));
}

}  // namespace
