// The RIS page base in process over a real database: the form-field naming
// scheme as a round trip through the rendered form, the required-field and
// input messages, the display settings, the row order, the date checks, the
// hidden attributes, the description rows, the access log and the station
// script.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "RisFormTestSupport.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "platform/Stream.h"
#include "session/SessionInfo.h"
#include "support/NodePeers.h"
#include "support/RequireTool.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/WidgetBalance.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/PartyFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/Http.h"
#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

namespace fs = std::filesystem;
using risformtest::Count;
using risformtest::Dump;
using risformtest::FormPost;

// A tag is its group and element packed into 32 bits, so (0010,0010) is 0x00100010. The same eight
// hex digits name the field in forms, settings and required lists.
constexpr std::uint32_t kPatientName = 0x00100010;
constexpr std::uint32_t kPatientAge = 0x00101010;
constexpr std::uint32_t kAccession = 0x00080050;
constexpr std::uint32_t kDiagnoses = 0x00081080;
constexpr std::uint32_t kStepSequence = 0x00400100;
constexpr std::uint32_t kServiceCodes = 0x00321064;

/// A page of its own that saves a small record: the posted form is checked
/// and read into the template, and shown again with the messages when
/// anything was refused.
class TTestRisPage : public TCommonRisHtmlObject {
 public:
  // Name is the prefix of the settings this page reads, such as "testris.fieldmulti.00400100", and
  // also turns up as the submodule in the access log.
  TTestRisPage() : TCommonRisHtmlObject(nullptr) {
    Name = "testris";
    TableName = "VISIT";
  }

  // Maps the command names to the methods below, so CallFunctionAndSetResultType("save") ends in
  // Save. Table and rows are static, so the returned pointer stays valid after the call.
  const TPageCommands* CommandTable() const override {
    static constexpr TPageCommand kRows[] = {
        {kAnyMethod, "save", "", RunMember<&TTestRisPage::Save>, ""},
        {kAnyMethod, "show", "", RunMember<&TTestRisPage::Show>, ""},
    };
    static constexpr TPageCommands kTable{"TTestRisPage", kRows, ""};
    return &kTable;
  }

  static std::unique_ptr<TDicomDataset> Template() {
    auto dataset = std::make_unique<TDicomDataset>();
    // Must come before the paths are added: unsorted, the data set keeps the name ahead of the
    // accession number, although (0008,0050) is the lower tag.
    dataset->SetSorted(false);
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0010,0010)", "(0008,0050)"}, *dataset);
    return dataset;
  }

  // Both checks append to the same text, so one pass reports missing and refused fields together,
  // and the record counts as saved only if neither added anything. On a refusal the form gets a
  // fresh template, since with an error text it takes its values from the request.
  void Save() {
    std::unique_ptr<TDicomDataset> record = Template();
    std::string error;
    CheckRequiredFields(error);
    FormToDataset(*record, "", error);
    Saved = error.empty();
    if (!Saved) ShowEditForm(0, *Template(), "", "Record", error);
  }
  // The 1 makes this an update form, where Save's 0 makes an insert form.
  void Show() { ShowEditForm(1, *Template(), "", "Record", ""); }

  bool Saved = false;
};

/// The base's operations over a real database with a session of default
/// settings plus the test's own.
class RisPageTest : public ::testing::Test {
 protected:
  // These objects are process-wide and made once for the suite; between tests only the mapping
  // cache is emptied, by the fixture's constructor.
  static void SetUpTestSuite() {
    CreateDicomRegistries();
    CreateDicomContentMappingResource();
  }
  static void TearDownTestSuite() { DestroyDicomContentMappingResource(); }

  RisPageTest() {
    // The cache is process-wide and each test has a database of its own.
    DicomContentMappingResource().Clear();
    session_.UserID = "0000000000000000000000000000000000000077";
    // Rights and user stay the same for every page of a test, because the session outlives
    // NewPage.
    session_.Rights = {"web_access", "ris_readfrom"};
    NewPage();
  }

  // Stands for a new request: whatever the old page had cached or been given, such as HiddenFields
  // or RequiredFields, is gone, while database, session and parameters stay. The page holds
  // pointers to those three, so SetParams may be called before or after this. The page is its own
  // target object because it holds the commands itself.
  void NewPage() {
    page_ = std::make_unique<TTestRisPage>();
    page_->OwnRequest().DB = &db_.DB();
    page_->SetSession(&session_);
    page_->OwnRequest().Params = &params_;
    page_->SetTargetObject(page_.get());
  }

  void SetParams(const std::vector<std::string>& lines) {
    // Cleared and refilled in place, since the page keeps a pointer to this very object. Each call
    // therefore replaces the earlier parameters instead of adding to them.
    params_.Clear();
    for (const std::string& line : lines) params_.Add(line);
  }

  // A setting stays for the rest of the test, also across NewPage; later steps of a test build on
  // earlier ones.
  void Set(const std::string& key, const std::string& value) { session_.Settings.SetValue(key, value); }

  /// The names of the inputs the form posts.
  static std::vector<std::string> Names(const std::vector<std::string>& post) {
    std::vector<std::string> names;
    // Cut at the first "=", so a value may hold more of them. A line without one is taken whole.
    for (const std::string& line : post) names.push_back(line.substr(0, line.find('=')));
    return names;
  }

  dbitest::TTestDatabase db_;
  TSessionInfo session_;
  TRequestParams params_;
  // Declared last and so destroyed first, before the database, session and parameters it points
  // to.
  std::unique_ptr<TTestRisPage> page_;
};

// ---------------------------------------------------------------------------
// The naming scheme: data set -> rendered form -> post -> data set

/// The record of the round trip, its values filled by `fill`.
std::unique_ptr<TDicomDataset> RoundTripTemplate() {
  auto dataset = std::make_unique<TDicomDataset>();
  // Unsorted, so that the fields keep the order of the paths below. A path starting with ">"
  // belongs inside the sequence named before it.
  dataset->SetSorted(false);
  BuildDatasetFromTagPaths(
      std::vector<std::string>{"(0010,0010)", "(0010,1010)", "(0008,0050)", "(0008,1080)", "(0040,0100)",
                               ">(0008,0060)", ">(0040,0001)", ">(0040,0002)", ">(0040,0007)", "(0032,1064)",
                               ">(0008,0100)", ">(0008,0102)", ">(0008,0104)"},
      *dataset);
  return dataset;
}

// Gives the next item to fill. On a fresh template item 0 is there but has no values, so the first
// call returns it; the second call finds it filled and appends a new item that gets its elements
// from it. The callers dereference FindElement without a check and so depend on those elements.
TDicomDataset& AddItem(TDataElement& sequence) {
  if (sequence.GetValueCount() == 0) sequence.AddItem(std::make_unique<TDicomDataset>());
  if (sequence.GetItem(0).IsEmpty()) return sequence.GetItem(0);
  auto item = std::make_unique<TDicomDataset>();
  item->Merge(sequence.GetItem(0), 3);
  sequence.AddItem(std::move(item));
  return sequence.GetItem(sequence.GetValueCount() - 1);
}

TEST_F(RisPageTest, NamingSchemeRoundTripsThroughTheRenderedForm) {
  // The coded item's group, mapped to its sequence's tag.
  schematest::RunStatements(db_.Path(),
                            {"INSERT INTO CONTEXTGROUPMAP (ID, GROUPID, TAG) VALUES ('m1', 7, '00321064')",
                             "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES "
                             "('i1', 7, 'C1', 'Chest')",
                             "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES "
                             "('i2', 7, 'C2', 'Knee')"});
  // Two groups of name fields are needed for the case "Doe^John^M^Dr^Jr=Roe^Jane", where "="
  // separates the groups.
  Set("global.personnamecount", "2");
  // The step sequence takes one item unless the user asks for more.
  Set("testris.fieldmulti.00400100", "3");
  // Ages are given in days and chosen to divide evenly: 21 / 7 is 3 weeks, 60 / 30 is 2 months,
  // 730 / 365 is 2 years. An age goes through the form as number and unit, so one that does not
  // divide evenly could not come back equal.
  struct {
    const char* name;
    const char* personName;
    double ageDays;
    const char* ageText;
  } cases[] = {
      {"one group, days", "Doe^John", 5, "005D"},
      {"two groups, weeks", "Doe^John^M^Dr^Jr=Roe^Jane", 21, "003W"},
      {"months", "Doe", 60, "002M"},
      {"years", "Doe^John", 730, "002Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fills both the record shown and the record expected, so that the two differ only by what the
    // form and its reading do.
    auto fill = [&c](TDicomDataset& d) {
      d.FindElement(kPatientName)->AddString(c.personName);
      d.FindElement(kPatientAge)->AddDateTime(c.ageDays);
      d.FindElement(kAccession)->AddString("ACC-1");
      for (const char* v : {"first", "second", "third"}) d.FindElement(kDiagnoses)->AddString(v);
      TDataElement& steps = *d.FindElement(kStepSequence);
      const char* stations[] = {"STATION1", "STATION2"};
      const char* modalities[] = {"CT", "MR"};
      for (int k = 0; k < 2; ++k) {
        // The first turn fills the template's own item and the second a new one, giving 2 May for
        // STATION1 and 3 May for STATION2. The descriptions hold markup characters, which must
        // survive escaping in the page and unescaping in the post.
        TDicomDataset& item = AddItem(steps);
        item.FindElement(0x00400001)->AddString(stations[k]);
        item.FindElement(0x00080060)->AddString(modalities[k]);
        item.FindElement(0x00400002)->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 5, 2 + k));
        item.FindElement(0x00400007)->AddString(k == 0 ? "Thorax <CT>" : "Knee & leg");
      }
      TDicomDataset& code = AddItem(*d.FindElement(kServiceCodes));
      // Code and meaning must agree with row i2 above: the form posts the code alone, and the
      // meaning read back comes from the group.
      code.FindElement(0x00080100)->AddString("C2");
      code.FindElement(0x00080104)->AddString("Knee");
    };
    std::unique_ptr<TDicomDataset> shown = RoundTripTemplate();
    fill(*shown);
    NewPage();
    // Without parameters and without an error text the form can take its values from the data set
    // only.
    SetParams({});
    const std::string html = page_->GetDatasetForm("", *shown, "Record", "save");

    EXPECT_EQ(webtest::UnbalancedTags(html), "");
    const std::vector<std::string> post = FormPost(html);
    const std::vector<std::string> names = Names(post);
    // These names show the scheme. A number after a dot counts values or items, and the first goes
    // without one: "00081080.3" is the third diagnosis, "00400100.2_00400001" the station of the
    // second step. An underscore leads into a sequence. A person name adds part and group, an age
    // is split into number and unit, and a name that ends in an underscore is a code selection.
    for (const char* name : {"00100010.fn:1", "00101010.num", "00101010.ran", "00081080.3",
                             "00400100_00400001", "00400100.2_00400001", "00400100.2_00400002", "00321064_"})
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << html;
    // The coded item shows one selection instead of its code elements.
    EXPECT_EQ(std::find(names.begin(), names.end(), "00321064_00080100"), names.end());

    // What the form would post becomes the request of a new page, which reads it into a template
    // without values.
    SetParams(post);
    NewPage();
    std::unique_ptr<TDicomDataset> read = RoundTripTemplate();
    std::string error;
    page_->FormToDataset(*read, "", error);
    EXPECT_EQ(error, "");
    // The form offers three steps while the record has two, so the third comes back blank. Empty
    // elements are removed on both sides, and the dumps then compare stored values only.
    read->RemoveEmptyElements();
    std::unique_ptr<TDicomDataset> expected = RoundTripTemplate();
    fill(*expected);
    expected->RemoveEmptyElements();
    EXPECT_EQ(Dump(*read), Dump(*expected));
  }
}

// ---------------------------------------------------------------------------
// Required fields and input messages

TEST_F(RisPageTest, RequiredFieldMessages) {
  // A name in the list is met by any of the forms a field is posted in: a person name whole or by
  // its family part, an age by its number. An empty value or a unit alone does not meet it. The
  // message labels a nested path by its last element, and a name that is no tag by the name
  // itself, escaped.
  struct {
    const char* name;
    std::vector<std::string> required;
    std::vector<std::string> params;
    std::string expected;
  } cases[] = {
      {"name by its family part", {"00100010"}, {"00100010.fn:1=Doe"}, ""},
      {"name as one value", {"00100010"}, {"00100010=Doe^John"}, ""},
      {"name empty",
       {"00100010"},
       {"00100010.gn:1=", "00100010="},
       "Required field \"Patient&apos;s Name\" is missing.<br />"},
      {"nested station",
       {"00400100_00400001"},
       {},
       "Required field \"Scheduled Station AE Title\" is missing.<br />"},
      {"second item's station", {"00400100.2_00400001"}, {"00400100.2_00400001=ST"}, ""},
      {"plain column", {"appointstartdate"}, {}, "Required field \"appointstartdate\" is missing.<br />"},
      {"age by its number", {"00101010"}, {"00101010.num=3", "00101010.ran=Y"}, ""},
      {"age without number",
       {"00101010"},
       {"00101010.ran=Y"},
       "Required field \"Patient&apos;s Age\" is missing.<br />"},
      {"a name that is markup",
       {"<b>x</b>"},
       {},
       "Required field \"&lt;b&gt;x&lt;/b&gt;\" is missing.<br />"},
      {"two missing, in list order",
       {"00080050", "00100010"},
       {},
       "Required field \"Accession Number\" is missing.<br />Required field \"Patient&apos;s Name\" is "
       "missing.<br />"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new page for each case, so that no list of required fields carries over.
    NewPage();
    SetParams(c.params);
    page_->RequiredFields = c.required;
    std::string error;
    page_->CheckRequiredFields(error);
    EXPECT_EQ(error, c.expected);
  }
}

TEST_F(RisPageTest, InputMessagesAndWhatIsStored) {
  // Six characters over the 64 that a person name may have.
  const std::string seventy(70, 'A');
  // In the dumps a backslash separates values, a bar separates items and brackets enclose a
  // sequence. Messages follow the template's order and a refused value is not stored. Values are
  // read until a number is missing, so ".3" without ".2" is lost. Items are more lenient: item 4
  // after item 1 is found and the blank items between drop out, but item 100000 is out of reach.
  struct {
    const char* name;
    std::vector<std::string> params;
    std::string error;   // expected error text
    std::string stored;  // Dump of the read data set without empties
  } cases[] = {
      {"person name parts", {"00100010.fn:1=Doe", "00100010.gn:1=John"}, "", "00100010=Doe^John;"},
      {"second group",
       {"00100010.fn:1=Doe", "00100010.gn:1=John", "00100010.fn:2=Roe"},
       "",
       "00100010=Doe^John=Roe;"},
      {"name too long, then a second refusal",
       {"00100010.fn:1=" + seventy, "00080050=12345678901234567"},
       "Input (" + seventy +
           ") is too long. Maximum length of this field is 64<br />Input (12345678901234567) is "
           "too long. Maximum length of this field is 16<br />",
       ""},
      {"markup in a name is escaped in the message",
       {"00100010=<script>alert(1)</script>" + seventy},
       "Input (&lt;script&gt;alert(1)&lt;/script&gt;" + seventy +
           ") is too long. Maximum length of this field is 64<br />",
       ""},
      {"markup in a short text",
       {"00080050=<img src=x onerror=alert(1)>"},
       "Input (&lt;img src=x onerror=alert(1)&gt;) is too long. Maximum length of this field is 16<br />",
       ""},
      {"age in weeks", {"00101010.num=3", "00101010.ran=W"}, "", "00101010=003W;"},
      {"age in years", {"00101010.num=2", "00101010.ran=Y"}, "", "00101010=002Y;"},
      {"age without unit stores nothing", {"00101010.num=2"}, "", ""},
      {"three values", {"00081080=a", "00081080.2=b", "00081080.3=c"}, "", "00081080=a\\b\\c;"},
      {"a third value without a second is not read", {"00081080=a", "00081080.3=c"}, "", "00081080=a;"},
      {"two items, the second from the pattern",
       {"00400100_00400001=ST1", "00400100.2_00400001=ST2", "00400100.2_00080060=MR"},
       "",
       "00400100=[00400001=ST1;|00080060=MR;00400001=ST2;];"},
      {"an item far beyond the last creates nothing", {"00400100.100000_00400001=ST9"}, "", ""},
      {"a gap of two items is bridged",
       {"00400100_00400001=A", "00400100.4_00400001=D"},
       "",
       "00400100=[00400001=A;|00400001=D;];"},
      {"unknown names are ignored", {"zzz=1", "00100010x=2", "_=3"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    SetParams(c.params);
    // The template decides what is read: a parameter such as "zzz" has no element here and is
    // passed over without a message.
    std::unique_ptr<TDicomDataset> record = RoundTripTemplate();
    std::string error;
    page_->FormToDataset(*record, "", error);
    EXPECT_EQ(error, c.error);
    record->RemoveEmptyElements();
    EXPECT_EQ(Dump(*record), c.stored);
  }
}

TEST_F(RisPageTest, CodeSelectionsNeedTheirElementsAndTakeTheGroupsMeaning) {
  schematest::RunStatements(db_.Path(),
                            {"INSERT INTO CONTEXTGROUPMAP (ID, GROUPID, TAG) VALUES ('m1', 7, '00321064')",
                             "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES "
                             "('i1', 7, 'C1', 'Chest')"});
  {
    // Two items, each posted as a code only. C1 is in the group and brings its meaning Chest; C9
    // is not, which is no error: the code is stored alone.
    SetParams({"00321064_=C1", "00321064.2_=C9"});
    std::unique_ptr<TDicomDataset> record = RoundTripTemplate();
    std::string error;
    page_->FormToDataset(*record, "", error);
    EXPECT_EQ(error, "");
    record->RemoveEmptyElements();
    // A code the group does not know keeps no meaning.
    EXPECT_EQ(Dump(*record), "00321064=[00080100=C1;00080104=Chest;|00080100=C9;];");
  }
  {
    // Items without a Code Meaning element: one message per item.
    NewPage();
    // Both codes are known, so the messages can only come from the missing element. Two items are
    // posted to show that the message is repeated for each.
    SetParams({"00321064_=C1", "00321064.2_=C1"});
    auto record = std::make_unique<TDicomDataset>();
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0032,1064)", ">(0008,0100)"}, *record);
    std::string error;
    page_->FormToDataset(*record, "", error);
    EXPECT_EQ(error,
              "Code Value or Code Meaning tag is missing in sequence.<br />Code Value or Code Meaning tag is "
              "missing in sequence.<br />");
  }
}

TEST_F(RisPageTest, BadAgesAndFloodsOfParameters) {
  SetParams({"00101010.num=3x", "00101010.ran=Y"});
  std::unique_ptr<TDicomDataset> record = RoundTripTemplate();
  std::string error;
  // A number that cannot be read is thrown and not added to the error text, so a caller that looks
  // at the text alone does not see it.
  EXPECT_THROW(page_->FormToDataset(*record, "", error), EBasicQueryHtml);

  // Thousands of unknown names beside the real ones.
  std::vector<std::string> flood;
  // All of these share the prefix of the first step but go on with something that is no tag. The
  // real parameter is added last, behind 9000 others, and must still be found.
  for (int i = 0; i < 9000; ++i) flood.push_back("00400100_x" + std::to_string(i) + "=v");
  flood.push_back("00080050=ACC");
  SetParams(flood);
  NewPage();
  record = RoundTripTemplate();
  error.clear();
  page_->FormToDataset(*record, "", error);
  EXPECT_EQ(error, "");
  record->RemoveEmptyElements();
  // The flood makes the first item present, which stays empty.
  EXPECT_EQ(Dump(*record), "00080050=ACC;");

  // As many items as the request can carry are read, each looked up once.
  flood = {"00400100_00400001=S"};
  // Fills the request to one below its limit: item 1 comes from the line above, items 2 to
  // kMaxParams - 1 from the loop. With a limit of 5 that would be items 1 to 4, which is the count
  // expected below.
  for (int i = 2; i < static_cast<int>(TRequestParams::kMaxParams); ++i)
    flood.push_back("00400100." + std::to_string(i) + "_00400001=S");
  SetParams(flood);
  NewPage();
  record = RoundTripTemplate();
  error.clear();
  page_->FormToDataset(*record, "", error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(record->FindElement(kStepSequence)->GetValueCount(),
            static_cast<int>(TRequestParams::kMaxParams) - 1);
}

// ---------------------------------------------------------------------------
// Display settings

TEST_F(RisPageTest, DisplaySettingsDecideOrderVisibilityAndRepetitions) {
  // Every call renders on a new page and loads the display fields first, so a setting changed
  // between two calls takes effect in the second. The data set is handed over and freed on return.
  auto form = [this](std::unique_ptr<TDicomDataset> dataset) {
    NewPage();
    SetParams({});
    page_->LoadDisplayFields("testris");
    return page_->GetDatasetForm("", *dataset, "T", "save");
  };
  auto coded = [] {
    auto d = std::make_unique<TDicomDataset>();
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0008,1084)", ">(0008,0100)", ">(0008,0104)"}, *d);
    return d;
  };
  // A sequence that may repeat: three item field sets without a setting.
  ASSERT_EQ(SequenceMultiplicityList().GetValue("00081084"), "-1");
  std::string html = form(coded());
  // Finding item 3 and not item 4 shows that three is the limit as well as the minimum.
  EXPECT_EQ(Count(html, "name=\"00081084.3_00080100\""), 1) << html;
  EXPECT_EQ(Count(html, "name=\"00081084.4_00080100\""), 0);
  // The user's number replaces the default in both directions: here it cuts three down to two,
  // further down it raises a sequence of one item to two.
  Set("testris.fieldmulti.00081084", "2");
  html = form(coded());
  EXPECT_EQ(Count(html, "name=\"00081084.2_00080100\""), 1);
  EXPECT_EQ(Count(html, "name=\"00081084.3_00080100\""), 0);
  // A sequence of one item.
  ASSERT_EQ(SequenceMultiplicityList().GetValue("00400100"), "1");
  auto step = [] {
    auto d = std::make_unique<TDicomDataset>();
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0040,0100)", ">(0040,0002)", ">(0040,0003)"}, *d);
    return d;
  };
  html = form(step());
  EXPECT_EQ(Count(html, "name=\"00400100_00400002\""), 1);
  EXPECT_EQ(Count(html, "name=\"00400100.2_00400002\""), 0);
  Set("testris.fieldmulti.00400100", "2");
  EXPECT_EQ(Count(form(step()), "name=\"00400100.2_00400002\""), 1);

  // Hiding a nested path removes the input from every item.
  Set("testris.displayfields.00400100_00400002", "hide");
  html = form(step());
  // The search text leaves out the sequence part, so it would match the field in any item.
  EXPECT_EQ(Count(html, "_00400002\""), 0);
  EXPECT_EQ(Count(html, "name=\"00400100_00400003\""), 1);
  EXPECT_EQ(Count(html, "name=\"00400100.2_00400003\""), 1);

  // Unlimited attributes: three inputs, one more than the values held.
  auto diagnoses = [](int values) {
    auto d = std::make_unique<TDicomDataset>();
    TDataElement* e = d->AddNewElement(kDiagnoses);
    for (int i = 0; i < values; ++i) e->AddString("d" + std::to_string(i));
    return d;
  };
  // The count is the larger of three and values + 1: no value gives 3 inputs, two give 3, three
  // give 4. One input is therefore left blank for another value. The search text has no closing
  // quote, so that ".2" and ".3" count too.
  for (auto [values, inputs] : {std::pair{0, 3}, {2, 3}, {3, 4}}) {
    html = form(diagnoses(values));
    EXPECT_EQ(Count(html, "name=\"00081080"), inputs) << values;
  }
  Set("testris.fieldmulti.00081080", "1");
  EXPECT_EQ(Count(form(diagnoses(0)), "name=\"00081080"), 1);

  // Positions order the fields; a hidden one goes.
  auto patient = [] {
    auto d = std::make_unique<TDicomDataset>();
    d->SetSorted(false);
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0008,0050)", "(0010,0010)", "(0010,0020)"}, *d);
    return d;
  };
  // The positions turn the template's order round: the patient ID with 1 comes before the name
  // with 2.
  Set("testris.displayfields.00100020", "1");
  Set("testris.displayfields.00100010", "2");
  Set("testris.displayfields.00080050", "hide");
  html = form(patient());
  EXPECT_LT(html.find("name=\"00100020\""), html.find("name=\"00100010.fn:1\""));
  EXPECT_EQ(Count(html, "name=\"00080050\""), 0);
  // The list is ordered by key and not by position, and the module's prefix is cut off. The path
  // hidden earlier in this test is still in it, while the fieldmulti settings are not.
  EXPECT_EQ(page_->DisplayFields, (std::vector<std::string>{"00080050=hide", "00100010=2", "00100020=1",
                                                            "00400100_00400002=hide"}));
}

TEST_F(RisPageTest, FormsAgainAfterAnErrorKeepThePostedValues) {
  SetParams({"00100010.fn:1=Doe", "00100010.gn:1=John", "00080050=A&B"});
  std::unique_ptr<TDicomDataset> stored = RoundTripTemplate();
  stored->FindElement(kPatientName)->AddString("Stored^Name");
  // An error text that is not empty makes the form take its values from the request and leave the
  // stored ones aside. The stored name differs from the posted one so that a mix-up would show.
  const std::string html = page_->GetDatasetForm("Refused<br />", *stored, "T", "save");
  // rfind with position 0 tests for a prefix: the message has to be the very start of the form.
  EXPECT_EQ(html.rfind("      <div class=\"alert alert-danger\">\r\nRefused<br />\r\n      </div>\r\n", 0),
            0u);
  const std::vector<std::string> post = FormPost(html);
  EXPECT_NE(std::find(post.begin(), post.end(), "00100010.fn:1=Doe"), post.end());
  EXPECT_NE(std::find(post.begin(), post.end(), "00100010.gn:1=John"), post.end());
  EXPECT_NE(std::find(post.begin(), post.end(), "00080050=A&B"), post.end());
  EXPECT_EQ(html.find("Stored"), std::string::npos);
}

TEST_F(RisPageTest, SelectionsOfModalityAndStation) {
  dbitest::AddNode(db_.DB(), "CTSCAN", "DICOMModality", 104);
  auto step = [] {
    auto d = std::make_unique<TDicomDataset>();
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0040,0100)", ">(0008,0060)", ">(0040,0001)"}, *d);
    TDicomDataset& item = d->FindElement(kStepSequence)->GetItem(0);
    // Written in lower case on purpose: the selection matches without regard to case and posts the
    // list's own spelling, CT.
    item.FindElement(0x00080060)->AddString("ct");
    item.FindElement(0x00400001)->AddString("ELSEWHERE");
    return d;
  };
  std::unique_ptr<TDicomDataset> d = step();
  const std::string html = page_->GetDatasetForm("", *d, "T", "save");
  const std::vector<std::string> post = FormPost(html);
  EXPECT_NE(std::find(post.begin(), post.end(), "00400100_00080060=CT"), post.end()) << html;
  // A station that is no party stays the first, selected option.
  EXPECT_NE(std::find(post.begin(), post.end(), "00400100_00400001=ELSEWHERE"), post.end());
  // The node added above is offered as well, but not selected, so saving the form unchanged keeps
  // the stored station.
  EXPECT_NE(html.find("<option value=\"CTSCAN\">CTSCAN</option>"), std::string::npos);
  // The handler named here is one of the two functions that GetStationScript writes.
  EXPECT_NE(html.find("onChange=\"StationAETitleChanged()\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// Rows

std::unique_ptr<TBaseDataset> Row() {
  // The first three columns are never shown as fields; OrderRowItems starts at the fourth. A
  // column name is "dcm" and the tag without its leading zeros, so dcm400100_400001 stands for the
  // path 00400100_00400001, and appointstartdate is a column without a tag.
  auto row = std::make_unique<TBaseDataset>("physappo");
  for (const char* name : {"id", "hash", "lastupdate"}) row->AddItem(name, ftString, 40);
  row->AddItem("dcm100010", ftString, 64).SetAsString("Doe^John");
  row->AddItem("dcm100020", ftString, 64).SetAsString("P1");
  row->AddItem("appointstartdate", ftDateTime, 8).SetAsDateTime(45000.5);
  row->AddItem("dcm400100_400001", ftString, 16).SetAsString("ST");
  return row;
}

// The items are pointers into the row, which has to outlive the list.
std::vector<std::string> ItemNames(const std::vector<TRepDataItem*>& items) {
  std::vector<std::string> names;
  for (const TRepDataItem* item : items) names.push_back(item->Name());
  return names;
}

TEST_F(RisPageTest, RowItemsFollowTheirSortKeys) {
  // Columns with a position come first, then the hidden ones, then those without a setting in
  // table order. For a nested column the sequence's position counts before its own: with
  // 00400100=1 and 00400100_00400001=5 the station still precedes the name at 2. A hidden sequence
  // takes its members with it, whatever position they have.
  struct {
    const char* name;
    std::vector<std::string> display;
    bool skipHidden;
    std::vector<std::string> expected;
  } cases[] = {
      {"no settings: table order from the fourth",
       {},
       false,
       {"dcm100010", "dcm100020", "appointstartdate", "dcm400100_400001"}},
      {"positions",
       {"00100020=1", "appointstartdate=2", "00100010=3"},
       false,
       {"dcm100020", "appointstartdate", "dcm100010", "dcm400100_400001"}},
      {"hidden last among the named",
       {"00100010=hide", "00100020=1"},
       false,
       {"dcm100020", "dcm100010", "appointstartdate", "dcm400100_400001"}},
      {"hidden skipped",
       {"00100010=hide", "00100020=1"},
       true,
       {"dcm100020", "appointstartdate", "dcm400100_400001"}},
      {"an empty position sorts as 999",
       {"00100010=", "00100020=998"},
       false,
       {"dcm100020", "dcm100010", "appointstartdate", "dcm400100_400001"}},
      {"the sequence's position leads the nested key",
       {"00400100=1", "00400100_00400001=5", "00100010=2"},
       false,
       {"dcm400100_400001", "dcm100010", "dcm100020", "appointstartdate"}},
      {"a hidden sequence hides its members",
       {"00400100=hide", "00400100_00400001=1"},
       true,
       {"dcm100010", "dcm100020", "appointstartdate"}},
  };
  std::unique_ptr<TBaseDataset> row = Row();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ItemNames(TCommonRisHtmlObject::OrderRowItems(*row, c.display, c.skipHidden)), c.expected);
  }
}

TEST_F(RisPageTest, RowFormsShowValuesFromTheRowOrTheRequest) {
  std::unique_ptr<TBaseDataset> row = Row();
  // A hidden field is sent as a hidden input, and its column then gets no visible field; the count
  // of one below checks both.
  page_->HiddenFields = {"00100020=P1"};
  std::string html = page_->GetRowForm("", *row, "T", "update");
  std::vector<std::string> post = FormPost(html);
  // The plain column after the person name is a one-line field; the hidden
  // column goes as a hidden input only.
  EXPECT_NE(std::find(post.begin(), post.end(), "00100010.fn:1=Doe"), post.end()) << html;
  EXPECT_NE(html.find("<input type=\"text\" class=\"form-control\"  name=\"appointstartdate\""),
            std::string::npos);
  EXPECT_EQ(Count(html, "name=\"00100020\""), 1);
  EXPECT_NE(html.find("<legend"), std::string::npos);

  SetParams({"appointstartdate=posted", "00100010.fn:1=Roe"});
  NewPage();
  // The error text switches the form from the row's values to the request's, as it does for data
  // sets.
  html = page_->GetRowForm("Refused<br />", *row, "T", "update");
  post = FormPost(html);
  EXPECT_NE(std::find(post.begin(), post.end(), "appointstartdate=posted"), post.end());
  EXPECT_NE(std::find(post.begin(), post.end(), "00100010.fn:1=Roe"), post.end());
}

// ---------------------------------------------------------------------------
// Dates and hidden attributes

TEST_F(RisPageTest, VisitAndStepDateChecks) {
  // Each case runs on a visit and on a step. An end time without a date first gets the start date
  // and is compared after that, so the refused case with 0800 also has its end date filled in.
  // Times decide only when both dates are equal, and without a start there is nothing to compare.
  struct {
    const char* name;
    const char* startDate;
    const char* startTime;
    const char* endDate;
    const char* endTime;
    bool ok;
    const char* endDateAfter;
  } cases[] = {
      {"no end", "20240502", "0900", "", "", true, ""},
      {"end before start", "20240502", "", "20240501", "", false, "20240501"},
      {"same day, later time", "20240502", "0900", "20240502", "1000", true, "20240502"},
      {"same day, earlier time", "20240502", "0900", "20240502", "0800", false, "20240502"},
      {"time only takes the start day", "20240502", "0900", "", "1000", true, "20240502"},
      {"time only, before the start time", "20240502", "0900", "", "0800", false, "20240502"},
      {"no start, an end", "", "", "20240501", "", true, "20240501"},
  };
  auto put = [](TDicomDataset& d, std::uint32_t tag, const char* text) {
    // The element is added even when the text is empty, so the checks also meet elements that are
    // there but have no value.
    TDataElement* e = FindOrAdd(d, tag);
    if (*text == '\0') return;
    e->AddDateTime(e->GetValueRep() == VR_DA ? TDateTimeDataElement::DecodeDate(text)
                                             : TDateTimeDataElement::DecodeTime(text));
  };
  auto endDate = [](TDicomDataset& d, std::uint32_t tag) {
    TDataElement* e = d.FindElement(tag);
    // Answers an empty text both for a missing element and for one without a value.
    return e && e->GetValueCount() ? TDateTimeDataElement::EncodeDate(e->GetDateTime(0)) : std::string();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset visit;
    put(visit, 0x00380020, c.startDate);
    put(visit, 0x00380021, c.startTime);
    put(visit, 0x00380030, c.endDate);
    put(visit, 0x00380032, c.endTime);
    EXPECT_EQ(TCommonRisHtmlObject::CheckVisitDates(visit), c.ok);
    EXPECT_EQ(endDate(visit, 0x00380030), c.endDateAfter);

    TDicomDataset step;
    // The step's dates lie inside the item of a sequence, not at the top level as those of a visit
    // do.
    TDataElement* sequence = step.AddNewElement(kStepSequence);
    sequence->AddItem(std::make_unique<TDicomDataset>());
    TDicomDataset& item = sequence->GetItem(0);
    put(item, 0x00400002, c.startDate);
    put(item, 0x00400003, c.startTime);
    put(item, 0x00400004, c.endDate);
    put(item, 0x00400005, c.endTime);
    EXPECT_EQ(TCommonRisHtmlObject::CheckStepDates(step), c.ok);
    EXPECT_EQ(endDate(item, 0x00400004), c.endDateAfter);
  }
  // Without a step sequence there is nothing to refuse.
  TDicomDataset noSteps;
  EXPECT_TRUE(TCommonRisHtmlObject::CheckStepDates(noSteps));
}

TEST_F(RisPageTest, HiddenAttributesLeaveTheDataset) {
  auto steps = [] {
    auto d = std::make_unique<TDicomDataset>();
    d->AddNewElement(0x00080005)->AddString("ISO_IR 192");
    d->AddNewElement(kAccession)->AddString("A1");
    TDataElement* sequence = d->AddNewElement(kStepSequence);
    for (int k = 0; k < 2; ++k) {
      auto item = std::make_unique<TDicomDataset>();
      item->AddNewElement(0x00400001)->AddString("ST" + std::to_string(k));
      // Only the first item has a modality. Hiding the station therefore empties the second item
      // and leaves something in the first.
      if (k == 0) item->AddNewElement(0x00080060)->AddString("CT");
      sequence->AddItem(std::move(item));
    }
    return d;
  };
  // Entries have the form name=value and only the name counts. Once all items are emptied the
  // sequence goes too. An entry is passed over unless it is a complete tag path: "0008005" has
  // seven digits, and "00400100_" names nothing after the underscore. The character set is missing
  // from each result, even with nothing hidden.
  struct {
    const char* name;
    std::vector<std::string> hidden;
    std::string expected;
  } cases[] = {
      {"nothing hidden but the character set",
       {},
       "00080050=A1;00400100=[00080060=CT;00400001=ST0;|00400001=ST1;];"},
      {"from every item; an emptied item goes",
       {"00400100_00400001=x"},
       "00080050=A1;00400100=[00080060=CT;];"},
      {"the last item takes the sequence", {"00400100_00400001=", "00400100_00080060="}, "00080050=A1;"},
      {"a top-level attribute, lower case",
       {"00080050=A1"},
       "00400100=[00080060=CT;00400001=ST0;|00400001=ST1;];"},
      {"the whole sequence", {"00400100="}, "00080050=A1;"},
      {"names that are no tag paths",
       {"backurl=/ris", "SERVERPATID=1", "0008005=x", "00400100_="},
       "00080050=A1;00400100=[00080060=CT;00400001=ST0;|00400001=ST1;];"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page_->HiddenFields = c.hidden;
    // Built anew for each case because RemoveHiddenElements changes the data set in place.
    std::unique_ptr<TDicomDataset> d = steps();
    page_->RemoveHiddenElements(*d);
    EXPECT_EQ(Dump(*d), c.expected);
  }
  // Row items go by their column's tag path.
  std::unique_ptr<TBaseDataset> row = Row();
  std::vector<TRepDataItem*> items = TCommonRisHtmlObject::OrderRowItems(*row, {}, false);
  // A column with a tag is matched by its path and one without a tag by its name, where case does
  // not matter. Only the list of pointers shrinks; the row keeps its items.
  page_->HiddenFields = {"00400100_00400001=ST", "APPOINTSTARTDATE=x"};
  page_->RemoveHiddenRowItems(items);
  EXPECT_EQ(ItemNames(items), (std::vector<std::string>{"dcm100010", "dcm100020"}));
}

// ---------------------------------------------------------------------------
// Description

TEST_F(RisPageTest, DescriptionRows) {
  schematest::RunStatements(db_.Path(),
                            {"INSERT INTO CONTEXTGROUPMAP (ID, GROUPID, TAG) VALUES ('m1', 7, '00321064')",
                             "INSERT INTO CONTEXTGROUPITEM (ID, GROUPID, CODEVALUE, CODEMEANING) VALUES "
                             "('i1', 7, 'C1', 'Chest')"});
  // The description counts items from 0, so ".1" is the second one and hides ST1. In form field
  // names the second item is ".2"; the two ways of counting must not be mixed up.
  Set("testris.displayfields.00400100.1_00400001", "hide");
  // {1} is the family name and {2} the given name, so Doe^John is shown as "Doe, John".
  Set("global.personname", "{1}, {2}");
  TDicomDataset d;
  d.AddNewElement(0x00080000)->AddInteger(99);
  d.AddNewElement(kPatientName)->AddString("Doe^John");
  d.AddNewElement(kAccession)->AddString("<b>");
  TDataElement* sequence = d.AddNewElement(kStepSequence);
  for (int k = 0; k < 2; ++k) {
    auto item = std::make_unique<TDicomDataset>();
    item->AddNewElement(0x00400001)->AddString("ST" + std::to_string(k));
    item->AddNewElement(0x00080060)->AddString("CT");
    sequence->AddItem(std::move(item));
  }
  auto code = std::make_unique<TDicomDataset>();
  code->AddNewElement(0x00080100)->AddString("C1");
  // Differs from the group's meaning Chest, so the page shows which of the two was used.
  code->AddNewElement(0x00080104)->AddString("stored meaning");
  d.AddNewElement(kServiceCodes)->AddItem(std::move(code));

  // The method adds to the caller's counter and does not set it, so it has to start at 0 here.
  int counter = 0;
  const std::string html = page_->GetDatasetDescription(d, "", 0, counter);
  // Group lengths never show; both items get their heading; the second
  // item's station is hidden by its item-numbered path.
  EXPECT_EQ(html.find("Group Length"), std::string::npos) << html;
  EXPECT_EQ(Count(html, ">Scheduled Procedure Step Sequence:</dt>"), 2);
  EXPECT_EQ(Count(html, "<dd class=\"col-sm-8\">ST0</dd>"), 1);
  EXPECT_EQ(Count(html, "ST1"), 0);
  EXPECT_NE(html.find("<dd class=\"col-sm-8\">Doe, John</dd>"), std::string::npos);
  EXPECT_NE(html.find("<dd class=\"col-sm-8\">&lt;b&gt;</dd>"), std::string::npos);
  // The coded item shows the group's meaning under the sequence's short
  // name instead of its code elements.
  EXPECT_NE(html.find(">Requested Procedure:</dt>"), std::string::npos) << html;
  EXPECT_NE(html.find(">Chest</dd>"), std::string::npos);
  EXPECT_EQ(html.find("stored meaning"), std::string::npos);
  // Counted: name, accession, 2 x 2 step elements, 2 code elements.
  EXPECT_EQ(counter, 8);
}

// ---------------------------------------------------------------------------
// Access log and patient context

TEST_F(RisPageTest, CommandsLogOneReadAccessWithinFiveMinutes) {
  CreateGlobalAccessLog();
  // The log is process-wide and keeps a pointer to this test's database, so it is detached again
  // below before the database goes.
  GlobalAccessLog().SetDBInterface(&db_.DB());
  SetParams({"SERVERPATID=P-1"});
  // Two pages stand for two requests by the same user for the same patient. The second falls
  // within the five minutes and adds no row.
  for (int i = 0; i < 2; ++i) {
    NewPage();
    EXPECT_EQ(page_->CallFunctionAndSetResultType("show"), 1);
    EXPECT_EQ(page_->CommandName, "show");
  }
  GlobalAccessLog().SetDBInterface(nullptr);
  DestroyGlobalAccessLog();
  EXPECT_EQ(db_.Query("select module, submodule, accesstype, serverpatid, userid from accesslist"),
            (std::vector<std::vector<std::string>>{{"ris", "testris", "3", "P-1", session_.UserID}}));
}

TEST_F(RisPageTest, PatientParametersAndRecordLoading) {
  // Without a patient in the request the parameter cannot be built, which is an error, whereas a
  // missing name is just empty.
  EXPECT_THROW(page_->GetPatientParam(), EBasicQueryHtml);
  EXPECT_EQ(page_->GetPatientName(), "");
  SetParams({"SERVERPATID=a&b=c", "id=V-2", "00380010=ADM"});
  // The value is URL-encoded, so the "&" and "=" in it cannot start a parameter of their own when
  // the text is put into a link.
  EXPECT_EQ(page_->GetPatientParam(), "SERVERPATID=a%26b%3Dc");
  TDicomDataset d;
  EXPECT_EQ(page_->GetPatientParamFromDataset(d), "");
  // An odd group number marks a private element, so its value representation is given by hand
  // here.
  d.AddElement(std::make_unique<TStringDataElement>(0x71110020, VR_LO)).AddString("x/y");
  EXPECT_EQ(page_->GetPatientParamFromDataset(d), "SERVERPATID=x%2Fy");

  // The key fields select the row; "id" is the parameter "id" here.
  page_->KeyFields = {"id", "00380010"};
  std::string id;
  // No visit has this ID and admission. The result is null, and the id stays empty and does not
  // repeat the one asked for.
  EXPECT_EQ(page_->LoadRecordDataset(id), nullptr);
  EXPECT_EQ(id, "");
}

/// A VISIT row of the patient with its stored dataset; answers its ID.
std::string AddVisit(TDBInterface& db, const std::string& patient, const std::string& admission,
                     double admitted) {
  // The admission is stored twice, as a column and inside the data set, so that a test can check
  // that both come from the same row.
  auto row = db.NewDataset("VISIT");
  row->FindItem("serverpatid")->SetAsString(patient);
  row->FindItem("dcm380010")->SetAsString(admission);
  row->FindItem("dcm380020")->SetAsDateTime(admitted);
  TDicomDataset dataset;
  dataset.AddNewElement(0x00380010)->AddString(admission);
  // The element is a date, so the time of day is cut off: 45000.5 becomes 45000.
  dataset.AddNewElement(0x00380020)->AddDateTime(std::floor(admitted));
  TMemoryStream stream;
  dataset.SaveToStream(stream, TExplicitVRLittleEndian);
  // After saving, the stream stands at its end; it is set back to the start before the blob is
  // taken from it.
  stream.Seek(0, TSeekOrigin::Beginning);
  row->FindItem("dicomdataset")->SetAsBlob(stream);
  // EXPECT and not ASSERT, because ASSERT may only be used in a function that returns void.
  EXPECT_TRUE(db.InsertDataset("VISIT", *row));
  return row->GetItem(0).GetAsString();
}

TEST_F(RisPageTest, RecordsLoadByTheirKeyFields) {
  const std::string first = AddVisit(db_.DB(), "PAT-1", "ADM-1", 45000.5);
  const std::string second = AddVisit(db_.DB(), "PAT-1", "ADM-2", 45001.25);
  // The key "id" is looked up in the parameter "id", but on the page "rispat" in SERVERPATID,
  // which is why that case sends both with different values. A key may be a column name or a tag
  // path, and the parameter has the same name. With several keys one mismatch is enough to find
  // nothing.
  struct {
    const char* name;
    const char* page;
    std::vector<std::string> keys;
    std::vector<std::string> params;
    std::string id;
  } cases[] = {
      {"id by the parameter id", "testris", {"id"}, {"id=" + second}, second},
      {"id ignores SERVERPATID elsewhere", "testris", {"id"}, {"SERVERPATID=" + second}, ""},
      {"id by SERVERPATID on the patient page",
       "rispat",
       {"id"},
       {"SERVERPATID=" + first, "id=" + second},
       first},
      {"a dcm column", "testris", {"dcm380010"}, {"dcm380010=ADM-2"}, second},
      {"a tag path", "testris", {"00380010"}, {"00380010=ADM-1"}, first},
      {"all keys must match",
       "testris",
       {"00380010", "SERVERPATID"},
       {"00380010=ADM-1", "SERVERPATID=PAT-2"},
       ""},
      {"a value that is SQL stays a value", "testris", {"dcm380010"}, {"dcm380010=' or '1'='1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NewPage();
    page_->Name = c.page;
    page_->TableName = "VISIT";
    page_->KeyFields = c.keys;
    SetParams(c.params);
    std::string id, column;
    // Fills id and column along with the data set. When no row matches, id is empty and the
    // pointer null, and the two must agree.
    std::unique_ptr<TDicomDataset> dataset = page_->LoadRecordDatasetWithColumn(id, "dcm380010", column);
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(dataset != nullptr, !c.id.empty());
    if (dataset) {
      EXPECT_EQ(FirstValue(*dataset, 0x00380010), column);
    }
  }
}

TEST_F(RisPageTest, SelectionListsAreReadOncePerRequest) {
  AddVisit(db_.DB(), "PAT-1", "ADM-1", 45000.5);
  const std::string doctor = dbitest::AddParty(db_, "doc", "pw", {});
  // Gives the user a name and marks it for use in the lists. A failed ASSERT in here leaves the
  // lambda only, not the test.
  auto setName = [this](const std::string& id, const std::string& name) {
    auto row = db_.DB().GetDatasetByID("USERS", id);
    row->FindItem("realname")->SetAsString(name);
    row->FindItem("useinris")->SetAsString("t");
    ASSERT_TRUE(db_.DB().UpdateDataset("USERS", *row));
  };
  setName(doctor, "Who^Doctor");
  // Only the visible text follows this format: the option reads "Doctor Who" while its value stays
  // "Who^Doctor", which is what gets posted.
  Set("global.personname", "{2} {1}");
  SetParams({"SERVERPATID=PAT-1"});
  // Uses whatever page_ is at the time of the call, so after NewPage the same lambda renders for a
  // new request.
  auto form = [this] {
    auto d = std::make_unique<TDicomDataset>();
    d->SetSorted(false);
    BuildDatasetFromTagPaths(std::vector<std::string>{"(0032,1032)", "(0038,0010)"}, *d);
    d->FindElement(0x00380010)->AddString("ADM-1");
    return page_->GetDatasetForm("", *d, "T", "save");
  };
  std::string html = form();
  EXPECT_NE(html.find("<option value=\"Who^Doctor\">Doctor Who</option>"), std::string::npos) << html;
  EXPECT_NE(html.find("<option value=\"ADM-1\" selected=\"selected\">"), std::string::npos) << html;
  // Rows added meanwhile do not show in the same request; a new request
  // reads them.
  AddVisit(db_.DB(), "PAT-1", "ADM-2", 45002.5);
  setName(dbitest::AddParty(db_, "doc2", "pw", {}), "Second^Doc");
  html = form();
  EXPECT_EQ(html.find("ADM-2"), std::string::npos);
  EXPECT_EQ(html.find("Second^Doc"), std::string::npos);
  // The lists that were read belong to the page, so a new page is what makes the added rows
  // visible.
  NewPage();
  html = form();
  EXPECT_NE(html.find("ADM-2"), std::string::npos);
  EXPECT_NE(html.find("Second^Doc"), std::string::npos);
  // Without the suggestion setting the physician is a plain field.
  Set("global.selectlistphysician", "false");
  NewPage();
  html = form();
  EXPECT_EQ(html.find("<datalist"), std::string::npos);
}

TEST_F(RisPageTest, EditFormsCarryTheirKeysAsHiddenInputs) {
  // The three lists differ in where their values come from: in this test the key comes from the
  // request and the parent key from the data set. A carried field takes the posted value if there
  // is one, otherwise the data set's.
  page_->KeyFields = {"dcm400100_400009"};
  page_->ParentKeyFields = {"dcm401001"};
  page_->CarriedFields = {"00100020", "00080050"};
  SetParams({"backurl=/ris/x?a=1&b=2", "dcm400100_400009=S1", "00080050=posted"});
  auto d = std::make_unique<TDicomDataset>();
  d->AddNewElement(0x00401001)->AddString("RP1");
  d->AddNewElement(0x00100020)->AddString("P9");
  d->AddNewElement(0x00080050)->AddString("stored");
  page_->ShowEditForm(1, *d, "R1", "Edit", "");
  // The order is fixed: return address, own keys, parent keys, carried fields and the row's ID.
  // Column names turn into tag paths with full digits, so dcm400100_400009 becomes
  // 00400100_00400009. The patient ID was not posted and so is P9, while "posted" wins over
  // "stored".
  EXPECT_EQ(page_->HiddenFields,
            (std::vector<std::string>{"backurl=/ris/x?a=1&b=2", "00400100_00400009=S1", "00401001=RP1",
                                      "00100020=P9", "00080050=posted", "repdbid=R1"}));
  // Refers to text owned by the current page, so it must not be used after the NewPage below.
  const std::string& html = page_->Answer().Text;
  EXPECT_NE(html.find("action=\"update\""), std::string::npos);
  EXPECT_NE(html.find("<input name=\"backurl\" type=\"hidden\" value=\"/ris/x?a=1&amp;b=2\" />"),
            std::string::npos);
  // The hidden attributes have no visible field.
  EXPECT_EQ(Count(html, "name=\"00100020\""), 1);

  NewPage();
  auto d2 = std::make_unique<TDicomDataset>();
  // With 0 the form inserts, and the ID is left out of it even though R1 is passed in.
  page_->ShowEditForm(0, *d2, "R1", "New", "");
  EXPECT_NE(page_->Answer().Text.find("action=\"insert\""), std::string::npos);
  EXPECT_EQ(page_->Answer().Text.find("repdbid"), std::string::npos);
}

TEST_F(RisPageTest, CompleteItemFormSwitchesThePageForEachRecord) {
  // The two settings belong to different page names and take effect only if the form loads the
  // display fields of each part under that part's own name.
  Set("imgserreq.displayfields.00080050", "hide");
  Set("schproste.displayfields.00400100_00400001", "hide");
  SetParams({"backurl=/ris"});
  auto request = std::make_unique<TDicomDataset>();
  BuildDatasetFromTagPaths(std::vector<std::string>{"(0008,0050)", "(0032,1060)"}, *request);
  auto step = std::make_unique<TDicomDataset>();
  BuildDatasetFromTagPaths(std::vector<std::string>{"(0040,0100)", ">(0040,0001)", ">(0040,0002)"}, *step);
  // A null part is left out together with its heading; here that is the requested procedure.
  const std::string html =
      page_->GetCompleteItemForm("", request.get(), nullptr, step.get(), "insert", "Order");
  // The page's name is changed on the way and not set back: it stays that of the last part shown.
  // A caller that needs the old name has to keep it.
  EXPECT_EQ(page_->Name, "schproste");
  EXPECT_NE(html.find("<h3>Imaging Service Request</h3>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<h3>Requested Procedure</h3>"), std::string::npos);
  EXPECT_LT(html.find("<h3>Imaging Service Request</h3>"), html.find("<h3>Scheduled Procedure Step</h3>"));
  EXPECT_EQ(Count(html, "name=\"00080050\""), 0);
  EXPECT_EQ(Count(html, "name=\"00321060\""), 1);
  EXPECT_EQ(Count(html, "name=\"00400100_00400001\""), 0);
  EXPECT_EQ(Count(html, "name=\"00400100_00400002\""), 1);
  // The hidden inputs are written once for the whole form and not again for each part.
  EXPECT_EQ(Count(html, "name=\"backurl\""), 1);
}

TEST_F(RisPageTest, DisplayFieldsOfAModule) {
  Set("rispat.displayfields.00100010", "1");
  Set("rispat.displayfields.00400100_00400001", "hide");
  // Begins with the same letters as "rispat" but is another module; the name has to match up to
  // the dot.
  Set("rispatx.displayfields.00100020", "2");
  page_->LoadDisplayFields("rispat");
  EXPECT_EQ(page_->DisplayFields, (std::vector<std::string>{"00100010=1", "00400100_00400001=hide"}));
}

// ---------------------------------------------------------------------------
// Station script

TEST_F(RisPageTest, StationScriptWritesEveryValueAsAStringLiteral) {
  // Would end the string literal and the call around it if it were written into the script
  // unescaped.
  const std::string hostile = "X');alert(1);//";
  const std::string id = dbitest::AddNode(db_.DB(), hostile, "DICOMModality", 104);
  {
    auto row = db_.DB().GetDatasetByID("USERS", id);
    ASSERT_TRUE(row);
    // The realname holds a closing script tag, quotes and a backslash at the end, which could
    // otherwise escape the closing quote. The modality adds a single quote.
    row->FindItem("realname")->SetAsString("Room </script><script>alert(2)</script> \"1\"\\");
    row->FindItem("modality")->SetAsString("C'T");
    ASSERT_TRUE(db_.DB().UpdateDataset("USERS", *row));
  }
  dbitest::AddNode(db_.DB(), "PLAIN", "DICOMModality", 105);
  // The three arguments are the station, name and modality to fall back on. They hold a quote, a
  // closing tag and a line break, so that path is tested with awkward values too.
  const std::string html = page_->GetStationScript("CUR'AE", "Cur </script>", "CUR\nMOD");
  // Only the two script elements end; nothing of the values does.
  EXPECT_EQ(Count(html, "</script>"), 2) << html;
  EXPECT_EQ(html.rfind("<script type=\"text/javascript\" src=\"/file?name=web/jquery.js\"></script>\r\n", 0),
            0u);

  if (!fs::exists("/usr/bin/node")) VR_TOOL_MISSING("node is not installed");
  // The script's body lies between the two comment marks; the 4 skips the length of "<!--". Only
  // this part can be run by node.
  const std::size_t from = html.find("<!--") + 4;
  const std::size_t to = html.find("//-->");
  testsupport::TTempDir dir;
  const std::string script = dir.Path() + "station.js";
  std::string js =
      "var fields = {}; var alerts = 0; function alert() { alerts++; }\n"
      "function $(sel) { return { val: function(v) { if (v === undefined) return fields[sel]; fields[sel] = "
      "v; } }; "
      "}\n" +
      html.substr(from, to - from) + "\nfields['#00400100_00400001'] = " +
      "\"X');alert(1);//\";\nStationAETitleChanged();\n"
      "console.log('NAME ' + fields['#00400100_00400010']);\n"
      "console.log('MOD ' + fields['#00400100_00080060']);\n"
      "fields['#00400100_00400001'] = 'none'; StationAETitleChanged();\n"
      "console.log('FALLBACK ' + JSON.stringify([fields['#00400100_00400010'], "
      "fields['#00400100_00080060']]));\n"
      "fields['#00400100_00400010'] = 'nobody'; StationNameChanged();\n"
      "console.log('FALLBACK2 ' + fields['#00400100_00400001']);\n"
      "console.log('ALERTS ' + alerts);\n";
  testsupport::WriteFile(script, js);
  const testsupport::TRun run = testsupport::Shell("node " + script);
  ASSERT_EQ(run.status, 0) << run.output << js;
  EXPECT_NE(run.output.find("NAME Room </script><script>alert(2)</script> \"1\"\\\n"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("MOD C'T\n"), std::string::npos) << run.output;
  // JSON.stringify turns the line break into a visible \n, so the value stays on one line of
  // output and can be compared whole.
  EXPECT_NE(run.output.find("FALLBACK [\"Cur </script>\",\"CUR\\nMOD\"]"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("FALLBACK2 CUR'AE"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ALERTS 0"), std::string::npos) << run.output;
}

TEST_F(RisPageTest, StationScriptWithoutModalitiesStillFallsBack) {
  const std::string html = page_->GetStationScript("A", "B", "C");
  // With no station in the database the lookup tables are empty objects. The functions are still
  // written, so the change handlers of the form find them and every lookup ends in the fallback.
  EXPECT_NE(html.find("function StationAETitleChanged() {\r\n  var StationAETHash = {};\r\n  var v ="),
            std::string::npos);
  EXPECT_NE(html.find("function StationNameChanged() {\r\n  var StationNames = {};\r\n  var v ="),
            std::string::npos);
  EXPECT_NE(html.find("    $('#00400100_00400001').val('A');\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// A hostile value in a saved form

TEST_F(RisPageTest, HostileValueFailsTheSaveAndShowsAsTextInChromium) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  // The text has 28 characters and the field takes 16, so the save is refused and the value shows
  // up twice in the page: in the message and in the field.
  SetParams({"00080050=" + hostile, "00100010.fn:1=Doe"});
  EXPECT_EQ(page_->CallFunctionAndSetResultType("save"), 1);
  EXPECT_FALSE(page_->Saved);
  const std::string& html = page_->Answer().Text;
  EXPECT_EQ(webtest::UnbalancedTags(html), "");
  // The raw text must not appear anywhere in the page; the two lines after this look for its
  // escaped form in both places.
  EXPECT_EQ(html.find(hostile), std::string::npos);
  EXPECT_NE(html.find("Input (&lt;img src=x onerror=alert(1)&gt;) is too long."), std::string::npos) << html;
  EXPECT_NE(html.find("value=\"&lt;img src=x onerror=alert(1)&gt;\""), std::string::npos);

  if (!fs::exists("/usr/bin/chromium"))
    VR_TOOL_MISSING("chromium is not installed (scripts/setup installs it)");
  ASSERT_TRUE(testsupport::EnsureNodePeers());
  testsupport::TTempDir dir;
  const std::string file = dir.Path() + "form.html";
  testsupport::WriteFile(file, html);
  // Opens the saved page in the browser; the timeout ends a browser that hangs after 120 seconds,
  // and the status check then fails.
  const testsupport::TRun run = testsupport::Shell("cd " + testsupport::NodePeersDir() +
                                                   " && timeout 120 node browser-ris-form.js file://" + file);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("DIALOGS 0"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("INJECTED 0"), std::string::npos) << run.output;
  // Read back from the browser the value is the original text again: escaping changes how it is
  // written in the page, not what the user sees or posts.
  EXPECT_NE(run.output.find("FIELD " + hostile + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("ERROR Input (" + hostile + ") is too long."), std::string::npos) << run.output;
}

}  // namespace
