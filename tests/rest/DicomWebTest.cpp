// The DICOMweb pieces that need no server: service paths, the DICOM JSON
// model of each kind of element, and the key datasets of searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DicomDBQuery.h"
#include "db/AccessLog.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "rest/DicomJSONComunication.h"
#include "rest/PacsRSObject.h"
#include "rest/RESTFixture.h"
#include "support/db/QueryFixture.h"
#include "support/db/SchemaFixture.h"
#include "web/framework/Http.h"

namespace {

// Checks the DICOMweb service in two stages. The first tests call the path parser, the JSON writer
// and the search key builder directly and compare their results with tables of expected values.
// The DicomWebSearch tests then store studies in a test database, send requests through a REST
// fixture that each test makes for itself, and compare the answers with a second way of getting
// them or with sets written by hand. The data dictionary is global and must exist before the first
// dataset is built, so a test environment creates it; the access log is global too and is shared
// by the search tests.
class TDictionaryEnvironment : public ::testing::Environment {
 public:
  // GoogleTest runs this once, ahead of the set-up of the first suite, so datasets built in any
  // test find the dictionary in place.
  void SetUp() override { CreateDataDictionary(); }
};

// The registration is a side effect of initialising this constant, which happens before the tests
// run. GoogleTest takes ownership of the environment and deletes it, so the pointer must not be
// deleted here.
[[maybe_unused]] const ::testing::Environment* const kDictionary =
    ::testing::AddGlobalTestEnvironment(new TDictionaryEnvironment);

TEST(DicomWSPath, ServicePathsGiveResourceUIDsAndFrame) {
  // One path and the fields it must parse to. An empty string stands for a UID or level the path
  // does not give, and frame 0 for no usable frame number; real frames count from 1.
  struct TCase {
    const char* path;
    TDicomWSResources resource;
    bool search;
    const char* level;
    const char* study;
    const char* series;
    const char* instance;
    int frame;
    bool malformed;
  };
  // The rows hold the edges of the parser. A closing slash and the case of METADATA make no
  // difference; an empty, zero, negative, overflowing or non-numeric frame marks the path
  // malformed, yet its resource and UIDs are still filled in. A bare "frames" is a resource of its
  // own and not malformed. Where metadata is followed by bulkdata, metadata decides the resource.
  const TCase cases[] = {
      {"studies", dwsrInstance, true, "studies", "", "", "", 0, false},
      {"studies/", dwsrInstance, true, "studies", "", "", "", 0, false},
      {"series", dwsrInstance, true, "series", "", "", "", 0, false},
      {"studies/1.2/series", dwsrInstance, true, "series", "1.2", "", "", 0, false},
      {"studies/1.2/series/3.4/instances", dwsrInstance, true, "instances", "1.2", "3.4", "", 0, false},
      {"studies/1.2/metadata", dwsrMetadata, false, "", "1.2", "", "", 0, false},
      {"studies/1.2/series/3.4/METADATA", dwsrMetadata, false, "", "1.2", "3.4", "", 0, false},
      {"studies/1.2/series/3.4/instances/5.6/metadata", dwsrMetadata, false, "", "1.2", "3.4", "5.6", 0,
       false},
      {"studies/1.2/series/3.4/instances/5.6/rendered", dwsrRendered, false, "", "1.2", "3.4", "5.6", 0,
       false},
      {"studies/1.2/series/3.4/instances/5.6/thumbnail", dwsrThumbnail, false, "", "1.2", "3.4", "5.6", 0,
       false},
      {"studies/1.2/series/3.4/instances/5.6/frames/2", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 2,
       false},
      {"studies/1.2/series/3.4/instances/5.6/frames/10/", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 10,
       false},
      {"studies/1.2/series/3.4/instances/5.6/frames/3,1,3", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 3,
       false},
      {"studies/1.2/series/3.4/instances/5.6/frames/1,", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 0,
       true},
      {"studies/1.2/series/3.4/instances/5.6/frames/1,x", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 0,
       true},
      {"studies/1.2/series/3.4/instances/5.6/frames/-1", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 0,
       true},
      {"studies/1.2/series/3.4/instances/5.6/frames/0", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 0,
       true},
      {"studies/1.2/series/3.4/instances/5.6/frames/99999999999", dwsrPixeldata, false, "", "1.2", "3.4",
       "5.6", 0, true},
      {"studies/1.2/series/3.4/instances/5.6/frames/x", dwsrPixeldata, false, "", "1.2", "3.4", "5.6", 0,
       true},
      {"studies/1.2/series/3.4/instances/5.6/frames", dwsrFrame, false, "", "1.2", "3.4", "5.6", 0, false},
      {"studies/1.2/series/3.4/metadata/bulkdata/5.6/7FE00010", dwsrMetadata, false, "", "1.2", "3.4", "", 0,
       false},
      {"studies/1.2/bulkdata/5.6/7FE00010", dwsrBulkdata, false, "", "1.2", "", "", 0, false},
      {"studies/1.2", dwsrInstance, false, "", "1.2", "", "", 0, false},
      {"studies/1.2/series/3.4", dwsrInstance, false, "", "1.2", "3.4", "", 0, false},
      {"studies//series", dwsrInstance, true, "series", "", "", "", 0, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    const TDicomWSPath path = ParseDicomWSPath(c.path);
    EXPECT_EQ(path.Resource, c.resource);
    EXPECT_EQ(path.Search, c.search);
    EXPECT_EQ(path.Level, c.level);
    EXPECT_EQ(path.StudyUID, c.study);
    EXPECT_EQ(path.SeriesUID, c.series);
    EXPECT_EQ(path.InstanceUID, c.instance);
    EXPECT_EQ(path.Frame, c.frame);
    EXPECT_EQ(path.Malformed, c.malformed);
    // Frame must agree with the head of Frames: "3,1,3" gives 3 for both. For a bad list such as
    // "1,x" the expected value is 0, so the good 1 must not be left at the front.
    EXPECT_EQ(path.Frames.empty() ? 0 : path.Frames.front(), c.frame);
  }
  // The table sees only the first frame, so the whole list is checked here: the order asked is
  // kept and the repeated 3 is not merged.
  EXPECT_EQ(ParseDicomWSPath("studies/1/series/2/instances/3/frames/3,1,3").Frames,
            (std::vector<int>{3, 1, 3}));
}

// Adds an element whose VR the caller chooses, where AddNewElement is given nothing but a tag.
// That is how the sample gets a UN and an OW value. The dataset owns the element after the move.
void AddBinary(TDicomDataset& dataset, std::uint32_t tag, TValueRep vr, std::string_view bytes) {
  auto element = std::make_unique<TBinaryDataElement>(tag, vr);
  TMemoryStream stream(bytes);
  element->AddStream(stream);
  dataset.AddElement(std::move(element));
}

// Builds one object with an element for each form that ElementsBecomeMembersByVR expects, so a
// value changed here must be changed in that table as well. The list test uses it too, but looks
// only at the number of objects.
std::unique_ptr<TDicomDataset> SampleDataset() {
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->AddNewElement(0x00080018)->AddString("1.2.3.4");
  dataset->AddNewElement(0x00100010)->AddString("Yamada^Tarou=山田^太郎");
  TDataElement* types = dataset->AddNewElement(0x00080008);
  types->AddString("ORIGINAL");
  types->AddString("PRIMARY");
  types->AddString("AXIAL");
  // Dates are counted in days and times are fractions of a day, so a date with a time is the sum
  // of the two.
  dataset->AddNewElement(0x00080020)->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 1, 5));
  // Zero is midnight, a real value: it must come out as "000000" and not as an element without a
  // value.
  dataset->AddNewElement(0x00080030)->AddDateTime(0);
  // 10:15:30.5 is 36930.5 seconds, divided by the 86400 of a day. The half second must survive the
  // fraction and be written as "101530.500000".
  dataset->AddNewElement(0x00080031)->AddDateTime((10 * 3600 + 15 * 60 + 30.5) / 86400.0);
  // Two seconds before midnight, 86398 of 86400: coarse rounding of the fraction would carry the
  // value into the next day.
  dataset->AddNewElement(0x0008002A)
      ->AddDateTime(TDateTimeDataElement::EncodeCivilDate(2024, 1, 5) + (23 * 3600 + 59 * 60 + 58) / 86400.0);
  dataset->AddNewElement(0x00101010)->AddDateTime(TDateTimeDataElement::DecodeAge("045Y"));
  // The value of an AT element is itself a tag, held as a number; JSON gives it as the eight hex
  // digits "00100010".
  dataset->AddNewElement(0x00209165)->AddInteger(0x00100010);  // AT
  dataset->AddNewElement(0x00280010)->AddInteger(512);
  dataset->AddNewElement(0x00281050)->AddFloat(40.5);
  // NaN, like the infinity below, has no JSON number. It must become null and keep its place,
  // giving [0.5,null], so that the values after it would not move up.
  TDataElement* spacing = dataset->AddNewElement(0x00280030);
  spacing->AddFloat(0.5);
  spacing->AddFloat(std::numeric_limits<double>::quiet_NaN());
  dataset->AddNewElement(0x00189087)->AddFloat(std::numeric_limits<double>::infinity());  // FD
  // An empty string that was added counts as one value and is written as [null]. The element
  // 00080050 below has had nothing added and gets no Value member at all.
  dataset->AddNewElement(0x00200010)->AddString("");
  // The byte FF never occurs in UTF-8, so copying it would make the JSON invalid; the writer has
  // to put U+FFFD in its place.
  dataset->AddNewElement(0x00081030)->AddString(std::string("bad \xff text"));
  dataset->AddNewElement(0x00080050);                  // empty type 2
  dataset->AddNewElement(0x00100000)->AddInteger(12);  // group length
  AddBinary(*dataset, 0x00091010, VR_UN, "abc");
  AddBinary(*dataset, 0x7FE00010, VR_OW, std::string("\x01\x02\x03\x04", 4));
  // The two items hold different elements, so the expected text shows that items stay apart and in
  // order.
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00081150)->AddString("1.2.840.10008.5.1.4.1.1.2");
  auto item2 = std::make_unique<TDicomDataset>();
  item2->AddNewElement(0x00081155)->AddString("9.8");
  TDataElement* sequence = dataset->AddNewElement(0x00081140);
  sequence->AddItem(std::move(item));
  sequence->AddItem(std::move(item2));
  // This element is expected to have no member. An odd group number alone is not the reason:
  // 00091010 has one as well and is written.
  auto finder = std::make_unique<TStringDataElement>(0x71110020, VR_LO);
  finder->AddString("x");
  dataset->AddElement(std::move(finder));
  return dataset;
}

TEST(DicomJSON, ElementsBecomeMembersByVR) {
  std::unique_ptr<TDicomDataset> dataset = SampleDataset();
  // The same dataset is written in both modes. The two binary elements are all that differs in the
  // table: a search answer carries their bytes as base64, metadata carries a link to them.
  for (bool metadata : {false, true}) {
    SCOPED_TRACE(metadata ? "metadata" : "search");
    std::string text;
    // The object is appended to the text it is given, so the string must start empty here for the
    // result to parse as one object.
    AppendDicomJSONObject(text, *dataset, metadata);
    nlohmann::json json = nlohmann::json::parse(text);  // always valid JSON
    struct TCase {
      const char* tag;
      const char* expected;  // the member as JSON; nullptr: no member
    };
    const TCase cases[] = {
        {"00080018", R"({"vr":"UI","Value":["1.2.3.4"]})"},
        {"00100010", R"({"vr":"PN","Value":[{"Alphabetic":"Yamada^Tarou","Ideographic":"山田^太郎"}]})"},
        {"00080008", R"({"vr":"CS","Value":["ORIGINAL","PRIMARY","AXIAL"]})"},
        {"00080020", R"({"vr":"DA","Value":["20240105"]})"},
        {"00080030", R"({"vr":"TM","Value":["000000"]})"},
        {"00080031", R"({"vr":"TM","Value":["101530.500000"]})"},
        {"0008002A", R"({"vr":"DT","Value":["20240105235958"]})"},
        {"00101010", R"({"vr":"AS","Value":["045Y"]})"},
        {"00209165", R"({"vr":"AT","Value":["00100010"]})"},
        {"00280010", R"({"vr":"US","Value":[512]})"},
        {"00281050", R"({"vr":"DS","Value":[40.5]})"},
        {"00280030", R"({"vr":"DS","Value":[0.5,null]})"},
        {"00189087", R"({"vr":"FD","Value":[null]})"},
        {"00200010", R"({"vr":"SH","Value":[null]})"},
        {"00081030", R"({"vr":"LO","Value":["bad \ufffd text"]})"},
        {"00080050", R"({"vr":"SH"})"},
        {"00100000", nullptr},
        {"71110020", nullptr},
        {"00081140",
         R"({"vr":"SQ","Value":[{"00081150":{"vr":"UI","Value":["1.2.840.10008.5.1.4.1.1.2"]}},{"00081155":{"vr":"UI","Value":["9.8"]}}]})"},
        {"00091010", metadata ? R"({"vr":"UN","BulkDataURI":"bulkdata/1.2.3.4/00091010"})"
                              : R"({"vr":"UN","InlineBinary":"YWJj"})"},
        {"7FE00010", metadata ? R"({"vr":"OW","BulkDataURI":"bulkdata/1.2.3.4/7FE00010"})"
                              : R"({"vr":"OW","InlineBinary":"AQIDBA=="})"},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.tag);
      if (c.expected == nullptr) {
        EXPECT_FALSE(json.contains(c.tag));
      } else {
        ASSERT_TRUE(json.contains(c.tag));
        // Both sides are parsed before they are compared, so the order of members, white space and
        // the spelling of escapes do not matter, while values and their types do.
        EXPECT_EQ(json[c.tag], nlohmann::json::parse(c.expected));
      }
    }
  }
}

TEST(DicomJSON, ArraysListsAndNesting) {
  // With no datasets the codec must still give a valid array, and its error text is empty whatever
  // detail it is handed.
  TDICOMJSONRESTComunication codec;
  TDatasetList empty;
  EXPECT_EQ(codec.DicomJSONArray(empty), "[]");
  EXPECT_EQ(codec.Error(fcDBQueryError, "detail"), "");
  TMetaDicomJSONList list;
  EXPECT_EQ(list.AsJSON(), "[]");
  // The sample is destroyed at the end of this statement, before AsJSON is called, so the list
  // must have taken what it needs from the dataset by then.
  list.Add(*SampleDataset());
  list.Add(*SampleDataset());
  EXPECT_EQ(nlohmann::json::parse(list.AsJSON()).size(), 2u);
  // A sequence nested far deeper than any real object stops at the bound
  // and stays valid JSON.
  auto root = std::make_unique<TDicomDataset>();
  // A plain pointer to the innermost dataset so far. Each item belongs to the sequence above it,
  // so root keeps the whole chain alive.
  TDicomDataset* level = root.get();
  for (int i = 0; i < 200; ++i) {
    auto item = std::make_unique<TDicomDataset>();
    // The address is taken before the move, since item is null once the sequence owns the dataset.
    TDicomDataset* next = item.get();
    level->AddNewElement(0x00081140)->AddItem(std::move(item));
    level = next;
  }
  std::string text;
  AppendDicomJSONObject(text, *root, true);
  // accept checks the syntax and nothing else: brackets left open where the nesting is cut off
  // would fail here, but the depth reached is not tested.
  EXPECT_TRUE(nlohmann::json::accept(text));
}

TEST(DicomWSSearchKeys, ParametersBecomeKeys) {
  // A case lists keys whose text must match exactly, and tags that merely have to be in the
  // dataset, such as attributes to be returned.
  struct TCase {
    const char* path;
    std::vector<std::string> params;
    TQRLevel level;
    std::vector<std::pair<std::uint32_t, std::string>> keys;  // tag, text of its values
    std::vector<std::uint32_t> present;
  };
  // A patient name without a wildcard gets one at its end, DOE becoming "DOE*", while "DO*" is
  // left as it is. UIDs in the path become keys just as parameters do. In the includefield list,
  // entries that are no tag must not keep 00180015 from being added.
  const TCase cases[] = {
      {"studies", {}, qrlStudy, {{0x00100010, ""}, {0x0020000D, ""}}, {0x00081190, 0x00201208}},
      {"studies", {"PatientName=DOE"}, qrlStudy, {{0x00100010, "DOE*"}}, {}},
      {"studies", {"patientname=DO*"}, qrlStudy, {{0x00100010, "DO*"}}, {}},
      {"studies", {"00100020=ID7"}, qrlStudy, {{0x00100020, "ID7"}}, {}},
      {"studies", {"includefield=00180015,word,zz", "limit=3"}, qrlStudy, {}, {0x00180015}},
      {"studies/1.2/series", {}, qrlSeries, {{0x0020000D, "1.2"}}, {0x0008103E}},
      {"series", {"STUDYINSTANCEUID=1.2"}, qrlSeries, {{0x0020000D, "1.2"}}, {}},
      {"studies/1.2/series/3.4/instances",
       {},
       qrlObjectInstance,
       {{0x0020000D, "1.2"}, {0x0020000E, "3.4"}},
       {0x00280008}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    TRequestParams params;
    for (const std::string& line : c.params) params.Add(line);
    // The builder reports the level through this argument. It starts at qrlNone, which no case
    // expects, so a level that was never set is noticed.
    TQRLevel level = qrlNone;
    std::unique_ptr<TDicomDataset> keys = BuildDicomWSSearchKeys(ParseDicomWSPath(c.path), &params, level);
    ASSERT_TRUE(keys);
    EXPECT_EQ(level, c.level);
    for (const auto& [tag, text] : c.keys) {
      TDataElement* element = keys->FindElement(tag);
      ASSERT_NE(element, nullptr) << std::hex << tag;
      // Values are joined without a separator, so an element with no values and one with a single
      // empty value both compare equal to "".
      std::string joined;
      for (int i = 0; i < element->GetValueCount(); ++i) joined += element->GetString(i);
      EXPECT_EQ(joined, text) << std::hex << tag;
    }
    for (std::uint32_t tag : c.present) EXPECT_NE(keys->FindElement(tag), nullptr) << std::hex << tag;
  }
  // Date, time and date-time keys, by keyword or by tag, are read as C-FIND
  // reads them; a value they cannot take is refused naming the parameter.
  struct TDated {
    const char* param;
    int count;  // -1: refused
    int range;
  };
  constexpr int kNone = TDateTimeDataElement::kNoRange;
  // The refused rows cover separators inside a date, a thirteenth month, a word within an open
  // range and letters for a time. An empty value is not refused: it gives a key with no values,
  // which restricts nothing by range.
  const TDated dated[] = {
      {"StudyDate=20240101-20240131", 2, TDateTimeDataElement::kBetween},
      {"StudyDate=20240101-", 1, TDateTimeDataElement::kFrom},
      {"studydate=-20240101", 1, TDateTimeDataElement::kUntil},
      {"StudyDate=20240101", 1, kNone},
      {"StudyDate=", 0, kNone},
      {"StudyTime=230000-235959", 2, TDateTimeDataElement::kBetween},
      {"STUDYTIME=-0001", 1, TDateTimeDataElement::kUntil},
      {"00080030=230000-", 1, TDateTimeDataElement::kFrom},
      {"00080021=20991231", 1, kNone},
      {"0040A120=20240101120000-20240102", 2, TDateTimeDataElement::kBetween},
      {"StudyDate=2024-01-01", -1, kNone},
      {"StudyDate=20241301", -1, kNone},
      {"StudyDate=yesterday-", -1, kNone},
      {"00080030=ab", -1, kNone},
  };
  for (const TDated& c : dated) {
    SCOPED_TRACE(c.param);
    TRequestParams params;
    params.Add(c.param);
    TQRLevel level = qrlNone;
    // The text before the equals sign, as the client spelled it: "studydate=-20240101" gives
    // "studydate". The message of a refusal must contain exactly this spelling.
    const std::string name = std::string(c.param).substr(0, std::string(c.param).find('='));
    if (c.count < 0) {
      // Only EDicomWSKeyException counts as a refusal. Any other exception leaves the test body
      // and is reported by GoogleTest as a failure.
      try {
        BuildDicomWSSearchKeys(ParseDicomWSPath("studies"), &params, level);
        ADD_FAILURE() << "accepted";
      } catch (const EDicomWSKeyException& e) {
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
      continue;
    }
    auto keys = BuildDicomWSSearchKeys(ParseDicomWSPath("studies"), &params, level);
    // Finds the tag the parameter should have set. Keywords are tried first because stoul throws
    // on a name like "StudyDate"; a row with a new keyword therefore needs an entry in this list.
    // Names such as "00080021" are read as hex.
    std::uint32_t tag = 0;
    for (const auto& [word, known] :
         {std::pair{"STUDYDATE", 0x00080020u}, std::pair{"STUDYTIME", 0x00080030u}})
      if (platform::SameTextAscii(name, word)) tag = known;
    if (tag == 0) tag = static_cast<std::uint32_t>(std::stoul(name, nullptr, 16));
    // The cast gives null both for a missing key and for an element of another type, so the
    // assertion below covers the two.
    auto* element = dynamic_cast<TDateTimeDataElement*>(keys->FindElement(tag));
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->GetValueCount(), c.count);
    EXPECT_EQ(element->RangeType(), c.range);
  }
  // Counts: absent, not a number, capped.
  TRequestParams params;
  // Text that is no number counts as 0, whereas an absent parameter gives -1, so a caller can tell
  // "limit=0" from no limit. The offset is too large for a 32-bit integer and must be held at the
  // cap, not wrap round.
  params.Add("limit=abc");
  params.Add("offset=99999999999999");
  params.Add("skip=19900");
  EXPECT_EQ(DicomWSCountParam(&params, "limit", 10000), 0);
  EXPECT_EQ(DicomWSCountParam(&params, "offset", 10000), 10000);
  EXPECT_EQ(DicomWSCountParam(&params, "skip", kMaxDicomWSOffset), 19900);
  EXPECT_EQ(DicomWSCountParam(&params, "offset", kMaxDicomWSOffset), kMaxDicomWSOffset);
  EXPECT_EQ(DicomWSCountParam(&params, "other", 10000), -1);
}

}  // namespace

namespace {

// What an answer sent as it is built puts on the connection; `failAfter`
// pieces it takes before the client goes away.
class TCollectedAnswer : public THttpAnswerStream {
 public:
  // Offers streaming on every request; whether to use it is left to the service, which is what the
  // tests observe.
  bool CanStream() const override { return true; }
  // The limit is checked before anything is recorded, so pieces counts accepted ones only and body
  // never holds part of a refused piece.
  bool Send(std::string_view bytes) override {
    if (pieces >= failAfter) return false;
    ++pieces;
    body += bytes;
    return true;
  }
  bool End() override {
    ended = true;
    return true;
  }

  std::string body;
  int pieces = 0;
  // So high that a test which does not set it never sees a refusal.
  int failAfter = 1 << 30;
  // Set by End alone, which marks an answer as complete; a broken off answer must leave it false.
  bool ended = false;
};

}  // namespace

// A search answer sent as it is built carries the same bytes as the whole
// answer it replaces; small answers stay whole; a client that goes away
// stops the search.
class DicomWebSearch : public ::testing::Test {
 protected:
  // One log serves the whole suite: it is created before the first test and destroyed after the
  // last, so no test may destroy it itself.
  static void SetUpTestSuite() { CreateGlobalAccessLog(); }
  static void TearDownTestSuite() { DestroyGlobalAccessLog(); }
};

TEST_F(DicomWebSearch, StreamedAnswersEqualWholeOnes) {
  resttest::TRESTTest rest;
  // Enough studies for answers past the held size.
  constexpr int kStudies = 1500;
  // Each study has one series with one instance, so all three levels have 1500 rows. Study 7, for
  // example, is dated 20240131 and is a CT. Two dates for all the studies mean that ordering by
  // date leaves 750 equal rows on each, which both ways of answering must put in the same order.
  for (int i = 0; i < kStudies; ++i) {
    querytest::TObject object;
    const std::string n = std::to_string(i);
    object.PatientName = "PATIENT^" + n;
    object.PatientID = "ID" + n;
    object.StudyUID = "1.2.3." + n;
    object.StudyDate = "2024013" + std::to_string(i % 2);
    object.Accession = "ACC" + n;
    object.SeriesUID = "1.2.3." + n + ".1";
    object.Modality = i % 3 == 0 ? "MR" : "CT";
    object.SOPInstanceUID = "1.2.3." + n + ".1.1";
    object.SOPClassUID = "1.2.840.10008.5.1.4.1.1.2";
    querytest::StoreObject(rest.DB(), object);
  }
  std::unique_ptr<TSessionInfo> session = rest.MakeSession({"web_access", "pacs_fullread"});
  // The flag says which way the answer must leave: through the stream when it is large, in the
  // reply when it is small or empty, even though a stream was offered.
  struct {
    const char* name;
    std::string path;
    std::vector<std::string> params;
    bool streamed;
  } cases[] = {
      {"studies", "studies", {}, true},
      {"series", "series", {}, true},
      {"instances", "instances", {}, true},
      {"ordered by date", "studies", {"orderby=studydateasc"}, true},
      {"a page", "studies", {"offset=100", "limit=1300"}, true},
      {"a few", "studies", {"limit=3"}, false},
      {"none", "studies", {"PatientName=NOBODY"}, false},
      {"limit 0", "studies", {"limit=0"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const resttest::TRequest request{"GET", "json/pacs/rs/" + c.path, c.params};
    // The answer without a stream is fetched first and serves as the measure for the streamed one.
    // It is checked to be a JSON array, since two equal but broken answers would prove nothing.
    const resttest::TReply whole = rest.Send(request, session.get());
    ASSERT_EQ(whole.status, 200);
    ASSERT_TRUE(nlohmann::json::parse(whole.body, nullptr, false).is_array()) << whole.body.substr(0, 200);
    TCollectedAnswer collected;
    resttest::TRequest streamedRequest = request;
    // The request holds a plain pointer, so the collector must live until Send has returned.
    streamedRequest.stream = &collected;
    const resttest::TReply streamed = rest.Send(streamedRequest, session.get());
    EXPECT_EQ(streamed.status, 200);
    EXPECT_EQ(collected.pieces > 0, c.streamed);
    // End must not be called for a small answer either: its bytes travel in the reply, and the
    // stream is to stay untouched.
    EXPECT_EQ(collected.ended, c.streamed);
    if (c.streamed) {
      EXPECT_TRUE(streamed.body.empty());
      EXPECT_EQ(collected.body, whole.body);
    } else {
      EXPECT_EQ(streamed.body, whole.body);
    }
  }
  {
    SCOPED_TRACE("the client goes away");
    TCollectedAnswer collected;
    // The first piece is taken and the second refused. If the whole answer fitted in one piece,
    // End would be called and the last check would fail, so this also needs an answer of several
    // pieces.
    collected.failAfter = 1;
    resttest::TRequest request{"GET", "json/pacs/rs/studies"};
    request.stream = &collected;
    rest.Send(request, session.get());
    EXPECT_EQ(collected.pieces, 1);
    EXPECT_FALSE(collected.ended);
  }
}

// A search's date and time keys find the studies C-FIND finds for the same
// keys: single dates, closed ranges, ranges open on either side, a time
// alone and a date with a time, over studies at the edges of days and
// centuries, with a time or a date alone and with neither. A key the
// attribute cannot take is refused with 400 naming it.
TEST_F(DicomWebSearch, DateAndTimeKeysFindWhatCFindFinds) {
  resttest::TRESTTest rest;
  struct TStudy {
    const char* n;
    const char* date;
    const char* time;
  };
  // Studies 3 to 7 stand close to midnight on both sides of a day, to show whether the ends of a
  // range are included. Studies 9 to 11 lack a date, a time or both, to show that a missing value
  // is never taken for midnight or an early day.
  const TStudy studies[] = {
      {"1", "18990101", "120000"}, {"2", "19700101", "000000"},
      {"3", "20231231", "235959"}, {"4", "20240101", "000000"},
      {"5", "20240101", "235959"}, {"6", "20240102", "000100"},
      {"7", "20240102", "235900"}, {"8", "21001231", "120000"},
      {"9", "20240101", ""},       {"10", "", ""},
      {"11", "", "230000"},
  };
  for (const TStudy& study : studies) {
    const std::string n = study.n;
    querytest::StoreObject(rest.DB(), {.PatientName = "EDGE^" + n,
                                       .PatientID = "E" + n,
                                       .StudyUID = "7.1." + n,
                                       .StudyDate = study.date,
                                       .StudyTime = study.time,
                                       .Accession = "E" + n,
                                       .SeriesUID = "7.1." + n + ".1",
                                       .Modality = "CT",
                                       .SOPInstanceUID = "7.1." + n + ".1.1"});
  }
  std::unique_ptr<TSessionInfo> session = rest.MakeSession({"web_access", "pacs_fullread"});
  struct TCase {
    const char* date;  // nullptr: no key
    const char* time;
    std::set<std::string> studies;
  };
  // Date and time are matched separately. Were "20240101-20240102" with "235900-000100" read as
  // one span, studies 5 and 6 would match; as a time range of its own it runs backwards and finds
  // nothing. With "000000-120000" the same dates give 4 and 6, since 5 and 7 are too late and 9
  // has no time.
  const TCase cases[] = {
      {"20240101", nullptr, {"4", "5", "9"}},
      {"20240101-20240102", nullptr, {"4", "5", "6", "7", "9"}},
      {"-20240101", nullptr, {"1", "2", "3", "4", "5", "9"}},
      {"20240101-", nullptr, {"4", "5", "6", "7", "8", "9"}},
      {"18990101-19700101", nullptr, {"1", "2"}},
      {nullptr, "230000-235959", {"3", "5", "7", "11"}},
      {nullptr, "-000100", {"2", "4", "6"}},
      {nullptr, "235900-", {"3", "5", "7"}},
      {nullptr, "000000", {"2", "4"}},
      {"20240101-20240102", "235900-000100", {}},
      {"20240101-20240102", "000000-120000", {"4", "6"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.date != nullptr ? c.date : "") + " " + (c.time != nullptr ? c.time : ""));
    // QIDO-RS.
    resttest::TRequest request{"GET", "json/pacs/rs/studies"};
    if (c.date != nullptr) request.params.push_back(std::string("StudyDate=") + c.date);
    if (c.time != nullptr) request.params.push_back(std::string("StudyTime=") + c.time);
    const resttest::TReply reply = rest.Send(request, session.get());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Study UIDs are "7.1." and the study's number, so dropping four characters leaves the number:
    // "7.1.10" gives "10". A set is used because order is not under test.
    std::set<std::string> searched;
    for (const auto& object : nlohmann::json::parse(reply.body))
      searched.insert(object["0020000D"]["Value"][0].get<std::string>().substr(4));
    // C-FIND, with the keys as a node sends them.
    TDicomDataset built;
    querytest::Put(built, 0x00080052, "STUDY");
    // An empty key asks for the attribute to be returned without restricting the search; the UIDs
    // read from the matches below depend on it.
    querytest::PutEmpty(built, 0x0020000D);
    // The text goes out as given: a node's key is no dataset value.
    auto put = [&](std::uint32_t tag, const char* text) {
      auto& element = dynamic_cast<TDateTimeDataElement&>(querytest::PutEmpty(built, tag));
      element.SetQueryMode(true);
      element.ParseText(text);
    };
    if (c.date != nullptr) put(0x00080020, c.date);
    if (c.time != nullptr) put(0x00080030, c.time);
    std::unique_ptr<TDicomDataset> keys = querytest::Reload(built);
    std::unique_ptr<TDatasetList> found =
        TDicomDBQuery().FindDicom(rest.DB(), *keys, qrlStudy, "ARCHIVE", {}, true, 16384);
    std::set<std::string> matched;
    for (int i = 0; i < found->GetCount(); ++i)
      matched.insert(querytest::Value(found->GetItem(i), 0x0020000D).substr(4));
    // Both results are compared with the set written by hand and not merely with each other, so a
    // mistake the two searches share is still found.
    EXPECT_EQ(matched, c.studies);
    EXPECT_EQ(searched, c.studies);
  }
  // One bad value for each kind: a wrong date format, a thirteenth month in an open range, and a
  // word for a time given by tag.
  for (const char* param : {"StudyDate=2024-01-01", "StudyDate=20241301-", "00080030=noon"}) {
    SCOPED_TRACE(param);
    const resttest::TReply reply = rest.Send({"GET", "json/pacs/rs/studies", {param}}, session.get());
    EXPECT_EQ(reply.status, 400);
    const std::string name = std::string(param).substr(0, std::string(param).find('='));
    EXPECT_NE(reply.body.find("search key " + name), std::string::npos) << reply.body;
  }
}

// Keys by keyword or tag at every level: what the level can match narrows
// the answers; what it cannot is left out and named in a Warning header.
TEST_F(DicomWebSearch, KeywordsAndTagsMatchWhatTheLevelHolds) {
  resttest::TRESTTest rest;
  const std::string study = "1.2.826.0.1.3680043.2.1125.147.1";
  const std::string other = "1.2.826.0.1.3680043.2.1125.147.2";
  const std::string kCT = "1.2.840.10008.5.1.4.1.1.2";
  const std::string kPDF = "1.2.840.10008.5.1.4.1.1.104.1";
  const std::string kSC = "1.2.840.10008.5.1.4.1.1.7";
  struct TStored {
    std::string study, series, modality, sop, sopClass;
  };
  // The first study has four series of different modalities, the first with two instances; the
  // other study has a CT as well. A search for CT over everything therefore finds both studies,
  // and a study key is needed to narrow it to one.
  const TStored stored[] = {
      {study, study + ".1", "MR", study + ".1.1", "1.2.840.10008.5.1.4.1.1.4"},
      {study, study + ".1", "MR", study + ".1.2", "1.2.840.10008.5.1.4.1.1.4"},
      {study, study + ".2", "CT", study + ".2.1", kCT},
      {study, study + ".3", "OT", study + ".3.1", kSC},
      {study, study + ".4", "DOC", study + ".4.1", kPDF},
      {other, other + ".1", "CT", other + ".1.1", kCT},
  };
  for (const TStored& s : stored) {
    querytest::TObject object;
    object.PatientName = s.study == study ? "KEYS^ONE" : "KEYS^TWO";
    object.PatientID = s.study == study ? "K1" : "K2";
    object.StudyUID = s.study;
    object.StudyDate = "20240105";
    object.SeriesUID = s.series;
    object.Modality = s.modality;
    object.SOPInstanceUID = s.sop;
    object.SOPClassUID = s.sopClass;
    querytest::StoreObject(rest.DB(), object);
  }
  std::unique_ptr<TSessionInfo> session = rest.MakeSession({"web_access", "pacs_fullread"});
  const std::string allSeries = "studies/" + study + "/series";
  struct TCase {
    const char* name;
    std::string path;
    std::vector<std::string> params;
    std::set<std::string> answers;  // study, series or SOP instance UIDs by level
    std::vector<std::string> ignored;
  };
  // A key the level cannot match must leave the answers as they would be without it: SOPClassUID
  // on series still returns all four. Keys that can match go on narrowing beside it, as PatientID
  // does in the last row.
  const TCase cases[] = {
      {"series by Modality", allSeries, {"Modality=CT"}, {study + ".2"}, {}},
      {"series by modality in lower case", allSeries, {"modality=MR"}, {study + ".1"}, {}},
      {"series by the Modality tag", allSeries, {"00080060=OT"}, {study + ".3"}, {}},
      {"series by SeriesInstanceUID", allSeries, {"SeriesInstanceUID=" + study + ".3"}, {study + ".3"}, {}},
      {"series by a study key", "series", {"StudyInstanceUID=" + other}, {other + ".1"}, {}},
      {"series by a patient key", "series", {"PatientID=K2", "Modality=CT"}, {other + ".1"}, {}},
      {"series: SOPClassUID is no series key",
       allSeries,
       {"SOPClassUID=" + kPDF},
       {study + ".1", study + ".2", study + ".3", study + ".4"},
       {"SOPClassUID"}},
      {"series: a name that is no attribute",
       allSeries,
       {"Modality=CT", "NoSuchAttribute=1"},
       {study + ".2"},
       {"NoSuchAttribute"}},
      {"instances by SOPClassUID", "instances", {"SOPClassUID=" + kPDF}, {study + ".4.1"}, {}},
      {"instances by the SOP Class UID tag",
       "instances",
       {"00080016=" + kCT},
       {study + ".2.1", other + ".1.1"},
       {}},
      {"instances by SOPInstanceUID",
       allSeries + "/" + study + ".1/instances",
       {"SOPInstanceUID=" + study + ".1.2"},
       {study + ".1.2"},
       {}},
      {"instances by a series and a study key",
       "instances",
       {"Modality=CT", "StudyInstanceUID=" + study},
       {study + ".2.1"},
       {}},
      {"studies by ModalitiesInStudy", "studies", {"ModalitiesInStudy=DOC"}, {study}, {}},
      {"studies: Modality is no study key", "studies", {"Modality=DOC"}, {study, other}, {"Modality"}},
      {"studies: two keys left out",
       "studies",
       {"SeriesInstanceUID=" + other + ".1", "PatientID=K2", "00280010=512"},
       {other},
       {"SeriesInstanceUID", "00280010"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const resttest::TReply reply = rest.Send({"GET", "json/pacs/rs/" + c.path, c.params}, session.get());
    ASSERT_EQ(reply.status, 200) << reply.body;
    const nlohmann::json answers = nlohmann::json::parse(reply.body, nullptr, false);
    ASSERT_TRUE(answers.is_array()) << reply.body;
    // The level is read from the last word of the path, since "studies/.../series" contains both
    // words but answers with series.
    const char* uidTag = c.path.ends_with("studies")  ? "0020000D"
                         : c.path.ends_with("series") ? "0020000E"
                                                      : "00080018";
    std::set<std::string> got;
    for (const auto& answer : answers) got.insert(answer[uidTag]["Value"][0].get<std::string>());
    EXPECT_EQ(got, c.answers);
    // The space after the name keeps a longer name with the same beginning from matching. Every
    // name left out has to appear, also when there are two.
    for (const std::string& name : c.ignored) {
      EXPECT_NE(reply.warning.find("\"The search key " + name + " "), std::string::npos) << reply.warning;
    }
    if (c.ignored.empty()) {
      EXPECT_EQ(reply.warning, "");
    } else {
      // 299 is the HTTP code for a lasting warning of no special kind, and the header must begin
      // with it.
      EXPECT_EQ(reply.warning.rfind("299 ", 0), 0u) << reply.warning;
    }
  }
  {
    SCOPED_TRACE("includefield by keyword");
    // One list mixes a keyword and a tag. Modality=CT leaves a single series, so the fields can be
    // checked on the first answer; no value was stored for 00100040, so just its presence is
    // tested.
    const resttest::TReply reply =
        rest.Send({"GET", "json/pacs/rs/" + allSeries, {"includefield=PatientID,00100040", "Modality=CT"}},
                  session.get());
    ASSERT_EQ(reply.status, 200);
    const nlohmann::json answers = nlohmann::json::parse(reply.body);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["00100020"]["Value"][0], "K1");
    EXPECT_TRUE(answers[0].contains("00100040"));
  }
}

// Pages past the 10,000th study are the rows at their offset: read one
// after another, they give every study once, as one long answer orders
// them; ties of name, patient and date are broken by the row keys. Pages
// that begin or end inside a patient's studies, or lie wholly inside them,
// take that patient's share in order.
TEST_F(DicomWebSearch, PagesPastTenThousandAreTheRowsAtTheirOffset) {
  resttest::TRESTTest rest;
  // The 1025 patients share 503 possible names, so two or three have the same one: 2, 505 and 1008
  // are all PAGE^245. Those whose number ends in 07 have none.
  constexpr int kPatients = 1025;
  // With ten studies on seven days, a patient's studies 0 and 7, 1 and 8, and 2 and 9 fall on the
  // same date. Row keys are made from patient number times 100 plus study number, so this must not
  // go above 100 or keys would collide.
  constexpr int kPerPatient = 10;
  // One more patient, last by name, with more studies than two pages.
  constexpr int kLastPatientStudies = 250;
  // 1025 * 10 + 250 = 10500, which is 500 past the ten thousand that one answer may hold. The last
  // patient's 250 studies lie together, so at least one page of 100 falls wholly inside them.
  constexpr int kStudies = kPatients * kPerPatient + kLastPatientStudies;
  // Names repeat across patients, some are missing, and a patient's
  // studies share seven days.
  schematest::RunStatements(
      rest.Database().Path(),
      {"execute block as declare i integer = 0; declare j integer; begin while (i < " +
           std::to_string(kPatients) +
           ") do begin insert into patients (id, dcm100020, dcm100010) values (lpad(:i, 40, '0'), 'P' || :i, "
           "iif(mod(:i, 100) = 7, null, 'PAGE^' || mod(:i * 7919, 503))); j = 0; while (j < " +
           std::to_string(kPerPatient) +
           ") do begin insert into study (id, serverpatid, dcm20000d, dcm080020) values ('S' || lpad(:i * "
           "100 + "
           ":j, 39, '0'), lpad(:i, 40, '0'), '1.2.3.148.' || :i || '.' || :j, dateadd(mod(:j, 7) day to "
           "timestamp '2024-01-01 00:00:00')); j = j + 1; end i = i + 1; end end",
       "insert into patients (id, dcm100020, dcm100010) values ('LAST', 'PLAST', 'ZZZ^LAST')",
       "execute block as declare j integer = 0; begin while (j < " + std::to_string(kLastPatientStudies) +
           ") do begin insert into study (id, serverpatid, dcm20000d, dcm080020) values ('L' || lpad(:j, 39, "
           "'0'), 'LAST', '1.2.3.148.L.' || :j, dateadd(mod(:j, 7) day to timestamp '2024-01-01 00:00:00')); "
           "j "
           "= j + 1; end end"});
  std::unique_ptr<TSessionInfo> session = rest.MakeSession({"web_access", "pacs_fullread"});
  // Fetches one page and returns its study UIDs in the order of the answer. The parameters are
  // taken by value, so adding offset and limit does not change the caller's list. A null session
  // means the one with full read rights.
  const auto studies = [&](int offset, int limit, TSessionInfo* as = nullptr,
                           std::vector<std::string> params = {}) {
    params.push_back("offset=" + std::to_string(offset));
    params.push_back("limit=" + std::to_string(limit));
    const resttest::TReply reply =
        rest.Send({"GET", "json/pacs/rs/studies", params}, as != nullptr ? as : session.get());
    EXPECT_EQ(reply.status, 200);
    std::vector<std::string> uids;
    const nlohmann::json answers = nlohmann::json::parse(reply.body, nullptr, false);
    // An answer that is no array gives an empty page, which the comparisons below then report.
    if (!answers.is_array()) return uids;
    for (const auto& answer : answers) uids.push_back(answer["0020000D"]["Value"][0].get<std::string>());
    return uids;
  };
  // The whole order in two long answers.
  std::vector<std::string> all = studies(0, 10000);
  ASSERT_EQ(all.size(), 10000u);
  // Asks for 10000 but gets the 500 that remain.
  const std::vector<std::string> rest2 = studies(10000, 10000);
  all.insert(all.end(), rest2.begin(), rest2.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kStudies));
  // No study may occur twice in the reference order, or pages compared with it could repeat one
  // unnoticed.
  ASSERT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
  // Two pages near the start, one of them at an offset that is no multiple of the ten studies a
  // patient has.
  for (int offset : {0, 55}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(studies(offset, 100),
              std::vector<std::string>(all.begin() + offset, all.begin() + offset + 100));
  }
  std::set<std::string> seen;
  // The pages start below the ten thousandth row and cross it. The last offset reached is 10500,
  // just past the end, where an empty page is expected.
  for (int offset = 9800; offset <= kStudies + 50; offset += 100) {
    SCOPED_TRACE(offset);
    const std::vector<std::string> page = studies(offset, 100);
    // Both ends are held to the number of studies; at offset 10500 they meet and give an empty
    // range instead of iterators past the end.
    const std::size_t from = std::min<std::size_t>(offset, all.size());
    const std::size_t to = std::min<std::size_t>(offset + 100, all.size());
    EXPECT_EQ(page, std::vector<std::string>(all.begin() + from, all.begin() + to));
    for (const std::string& uid : page) EXPECT_TRUE(seen.insert(uid).second) << uid << " came twice";
  }
  // Together with the check for repeats this shows that none of the last 700 studies was missed.
  EXPECT_EQ(seen.size(), all.size() - 9800);
  // Keys and access rules narrow the pages as they narrow the long answer.
  std::unique_ptr<TSessionInfo> ruled =
      rest.MakeSession({"web_access"}, {"p.dcm100010 like 'PAGE^1%' or p.dcm100010 like 'ZZZ%'"});
  struct TNarrowed {
    const char* name;
    TSessionInfo* session;
    std::vector<std::string> params;
  };
  // The date range takes days two and three: 4 of each patient's 10 studies and 72 of the last
  // patient's 250, 4172 in all. The name with the rule leaves just the last patient's 250, all of
  // one name, so dates and row keys alone order them.
  const TNarrowed narrowed[] = {
      {"access rule", ruled.get(), {}},
      {"study date range", session.get(), {"StudyDate=20240102-20240103"}},
      {"patient name and rule", ruled.get(), {"PatientName=ZZZ"}},
  };
  for (const TNarrowed& c : narrowed) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> whole = studies(0, 10000, c.session, c.params);
    // More than 200 rows make sure of at least three pages. Fewer than 10000 make sure that the
    // answer was not cut off at its limit and can serve as the reference.
    ASSERT_GT(whole.size(), 200u);
    ASSERT_LT(whole.size(), 10000u);
    std::vector<std::string> paged;
    // Runs one page beyond the end: for 250 rows the offsets are 0, 100, 200 and 300. The page at
    // 300 must be empty, or the joined list would be longer than the whole answer.
    for (std::size_t offset = 0; offset < whole.size() + 100; offset += 100) {
      const std::vector<std::string> page = studies(static_cast<int>(offset), 100, c.session, c.params);
      paged.insert(paged.end(), page.begin(), page.end());
    }
    EXPECT_EQ(paged, whole);
  }
}
