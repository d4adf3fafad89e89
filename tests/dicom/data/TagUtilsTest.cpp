// Tag texts and paths, the Part 10 UID helpers and the in-place clean-ups.
#include <gtest/gtest.h>

#include "DatasetTestSupport.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"

namespace {

// Lists the tags in their current order, each followed by a space. That is why the expected texts
// in the tests end with a space.
std::string Tags(const TDicomDataset& dataset) {
  std::string out;
  for (int i = 0; i < dataset.GetCount(); ++i) out += TagToTagText(dataset.GetElement(i).GetTag()) + " ";
  return out;
}

// Makes an item with one text element. The tag must be one the dictionary knows, because the
// element is made by AddNewElement.
std::unique_ptr<TDicomDataset> Item(std::uint32_t tag, const std::string& value) {
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(tag)->AddString(value);
  return item;
}

// Private tags have no dictionary VR, so AddNewElement makes none.
void AddPrivate(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  // The dataset takes over the element and returns a reference to it, so the value is added to the
  // stored element.
  dataset.AddElement(std::make_unique<TStringDataElement>(tag, VR_LO)).AddString(value);
}

TEST(TagUtils, TagTextsAndPaths) {
  EXPECT_EQ(TagToTagText(0x7FE00010), "7FE00010");
  EXPECT_EQ(FormatTag(0x0040A730), "(0040,A730)");
  struct TCase {
    const char* name;
    const char* text;
    std::uint32_t tag;
  };
  // A text that is not exactly eight characters long gives 0. Otherwise the digits are taken in
  // pairs until a pair is not valid, and the bytes not reached stay 0. 0010ZZZZ yields the bytes
  // 00 and 10, hence 0x00100000, while 001Z0010 stops at the pair 1Z and yields 0, even though
  // valid digits follow.
  const TCase cases[] = {
      {"lower case", "7fe00010", 0x7FE00010},
      {"upper case", "0040A730", 0x0040A730},
      {"seven digits", "7FE0001", 0},
      {"empty", "", 0},
      {"nine digits", "7FE000100", 0},
      {"stops at a non-digit", "0010ZZZZ", 0x00100000},
      {"half a byte is not read", "001Z0010", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TagTextToTag(c.text), c.tag);
  }
  // An empty text passes, so a caller that needs digits has to check the length separately.
  EXPECT_TRUE(IsHexText(""));
  EXPECT_TRUE(IsHexText("09afAF"));
  EXPECT_FALSE(IsHexText("0010_0010"));

  EXPECT_EQ(ParseTagPath("00400100_00400001"),
            (TDicomTagArray{tags::ScheduledProcedureStepSequence, tags::ScheduledStationAETitle}));
  // An empty path gives one tag of value 0, not an empty array.
  EXPECT_EQ(ParseTagPath(""), (TDicomTagArray{0}));
  // The empty part between the two underscores ends the path, so the tag behind it is dropped.
  EXPECT_EQ(ParseTagPath("00400100__00400001"), (TDicomTagArray{tags::ScheduledProcedureStepSequence}));
  // With seven digits the text is no valid tag, and the result is null rather than an element with
  // tag 0.
  EXPECT_EQ(CreateElementFromTagText("0010001"), nullptr);
  auto created = CreateElementFromTagText("00100010");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetValueRep(), VR_PN);
}

TEST(TagUtils, FindElementByTagPathEntersFirstItemsOnly) {
  TDicomDataset dataset;
  auto* steps = dataset.AddNewElement(tags::ScheduledProcedureStepSequence);
  // The sequence is present but has no first item to enter, which has to count as not found.
  EXPECT_EQ(FindElementByTagPath(dataset, "00400100_00400001"), nullptr) << "empty sequence";
  steps->AddItem(Item(tags::ScheduledStationAETitle, "FIRST"));
  steps->AddItem(Item(tags::ScheduledStationAETitle, "SECOND"));
  dataset.AddNewElement(0x00100010)->AddString("Doe^John");

  TDataElement* found = FindElementByTagPath(dataset, "00400100_00400001");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetString(0), "FIRST");
  // Both ways of naming the path must reach the same stored element, not just equal text.
  EXPECT_EQ(
      FindElementByTagArray(dataset, {tags::ScheduledProcedureStepSequence, tags::ScheduledStationAETitle}),
      found);
  EXPECT_EQ(FindElementByTagArray(dataset, {}), nullptr);
  EXPECT_EQ(FindElementByTagPath(dataset, "00100010")->GetString(0), "Doe^John");

  // These fail for different reasons: entering a patient name, which is no sequence; a tag absent
  // from the item; going on below a plain element; sixteen digits without a separator; letters
  // that are not hex digits; and a separator alone.
  const char* missing[] = {
      "00100010_00400001", "00400100_00400002", "00400100_00400001_00100010", "0040010000400001", "zz", "_"};
  for (const char* path : missing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(FindElementByTagPath(dataset, path), nullptr);
  }
  // A form field name of any length is walked in a loop.
  std::string longPath;
  for (int i = 0; i < 200000; ++i) longPath += "00400100_";
  longPath += "00400001";
  // The first item holds no further step sequence, so the walk finds nothing. The path is still
  // 200000 * 9 + 8 = 1800008 characters long.
  EXPECT_EQ(FindElementByTagPath(dataset, longPath), nullptr);
}

TEST(TagUtils, SOPUIDsComeFromMetaAndDatasetInOppositeOrder) {
  TFileDicomDataset file;
  EXPECT_EQ(GetSOPClassUID(file), "");
  EXPECT_EQ(GetSOPInstanceUID(file), "");
  file.AddNewElement(0x00080016)->AddString("1.2.dataset.class");
  file.AddNewElement(0x00080018)->AddString("1.2.dataset.instance");
  // Nothing has been loaded with meta information yet, so the class UID falls back to the dataset.
  EXPECT_EQ(GetSOPClassUID(file), "1.2.dataset.class");
  std::string bytes = dstest::Write(file, TExplicitVRLittleEndian);
  TMemoryStream stream(bytes);
  // Gives the meta information UIDs that differ from those in the dataset, so the two checks below
  // can tell which source was used.
  file.LoadDatasetFromStream(stream, "1.2.meta.class", "1.2.meta.instance", TExplicitVRLittleEndian);
  EXPECT_EQ(GetSOPClassUID(file), "1.2.meta.class");
  // The instance UID is taken from the dataset although the meta information has one too, while
  // the class UID above prefers the meta information. Code that compares the two must not assume a
  // common source.
  EXPECT_EQ(GetSOPInstanceUID(file), "1.2.dataset.instance");
  EXPECT_EQ(GetTransferSyntaxUID(TImplicitVRLittleEndian), "1.2.840.10008.1.2");
}

TEST(TagUtils, CleanUps) {
  TDicomDataset dataset;
  dataset.AddNewElement(0x00280008)->AddInteger(0);  // Number of Frames 0
  auto* pair = dataset.AddNewElement(0x00280030);
  pair->AddFloat(0);
  pair->AddFloat(0);
  dataset.AddNewElement(0x00180050)->AddFloat(0.5);
  auto* sequence = dataset.AddNewElement(tags::ProcedureCodeSequence);
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00180088)->AddFloat(0);
  AddPrivate(*item, 0x00090010, "ACME");
  sequence->AddItem(std::move(item));
  AddPrivate(dataset, 0x00090010, "ACME");
  AddPrivate(dataset, 0x00291010, "private");

  // Removes a zero when it is the single value of an element and leaves the element in place
  // without a value. The two zeros of the pair stay, as does 0.5, and items of sequences are
  // cleaned as well.
  ClearZeroValues(dataset);
  EXPECT_EQ(dataset.FindElement(0x00280008)->GetValueCount(), 0);
  EXPECT_EQ(dataset.FindElement(0x00280030)->GetValueCount(), 2);
  EXPECT_EQ(dataset.FindElement(0x00180050)->GetValueCount(), 1);
  EXPECT_EQ(sequence->GetItem(0).FindElement(0x00180088)->GetValueCount(), 0);

  // Drops the elements with an odd group number, here 0009 and 0029. It works on the top level
  // alone, so the private element in the item is still there.
  RemovePrivateElements(dataset);
  EXPECT_EQ(dataset.FindElement(0x00090010), nullptr);
  EXPECT_EQ(dataset.FindElement(0x00291010), nullptr);
  EXPECT_NE(sequence->GetItem(0).FindElement(0x00090010), nullptr) << "items are not visited";

  // An element that failed to decode is dropped, a valid one stays.
  std::string bytes =
      dstest::ExplicitLE(0x00080020, "DA", "2024AB01") + dstest::ExplicitLE(0x00100010, "PN", "Doe");
  auto read = dstest::Read(bytes, TExplicitVRLittleEndian);
  // Makes sure that the letters in the date really made the element invalid. Without this the
  // removal below would prove nothing.
  ASSERT_NE(read->FindElement(0x00080020)->Status(), TDataElement::kValid);
  RemoveInvalidElements(*read);
  EXPECT_EQ(Tags(*read), "00100010 ");
}

TEST(TagUtils, TruncateOverlongStrings) {
  struct TCase {
    const char* name;
    const char* charset;  // (0008,0005), empty for none
    std::uint32_t tag;
    std::string value;
    std::string expected;
    bool logged;
  };
  // AE holds 16 bytes; byte 16 is the second byte of a u-umlaut.
  const std::string straddling = std::string(15, 'x') + "\xC3\xBC" + "yy";
  // The limit is counted in bytes. The straddling text has 15 + 2 + 2 = 19 bytes, and keeping 16
  // would end it after the first half of the two-byte character. With UTF-8 declared the cut moves
  // back to 15; with another character set all 16 bytes are kept. The 64-byte row shows that a
  // value exactly at the limit is neither cut nor logged.
  const TCase cases[] = {
      {"name of 70 bytes", "", 0x00100010, std::string(70, 'a'), std::string(64, 'a'), true},
      {"name of 64 bytes", "", 0x00100010, std::string(64, 'a'), std::string(64, 'a'), false},
      {"study description", "", 0x00081030, std::string(65, 'b'), std::string(64, 'b'), true},
      {"UTF-8 cut at a character", "ISO_IR 192", 0x00400001, straddling, std::string(15, 'x'), true},
      {"other sets cut by bytes", "ISO_IR 100", 0x00400001, straddling, straddling.substr(0, 16), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TDicomDataset dataset;
    // The character set is put in the outer dataset although the text sits in an item that
    // declares none, so the setting has to be carried down into items.
    if (*c.charset) dataset.AddNewElement(0x00080005)->AddString(c.charset);
    // Inside an item, to show that sequences are entered.
    auto item = std::make_unique<TDicomDataset>();
    item->AddNewElement(c.tag)->AddString(c.value);
    dataset.AddNewElement(tags::ScheduledProcedureStepSequence)->AddItem(std::move(item));
    // Starts with some text to show that messages are appended and earlier ones are kept.
    std::string log = "earlier. ";
    TruncateOverlongStrings(dataset, log);
    EXPECT_EQ(dataset.FindElement(tags::ScheduledProcedureStepSequence)
                  ->GetItem(0)
                  .FindElement(c.tag)
                  ->GetString(0),
              c.expected);
    if (c.logged) {
      // Looks up the limit by the tag's VR, so the expected message follows the table instead of
      // repeating its numbers.
      const int max = ValueRepMaxLengths[DataDictionary().GetValueRep(c.tag)];
      // The log holds the full value and its length before the cut, such as 70 for the first row,
      // so the lost part can still be read there.
      EXPECT_EQ(log, "earlier. String value is too long (tag: \"" + FormatTag(c.tag) +
                         "\"; found: " + std::to_string(c.value.size()) + "; max: " + std::to_string(max) +
                         "): \"" + c.value + "\". ");
    } else {
      EXPECT_EQ(log, "earlier. ");
    }
  }
}

TEST(TagUtils, FindSequenceItemByValueAnswersTheLastMatch) {
  TDataElement* codes = nullptr;
  TDicomDataset dataset;
  codes = dataset.AddNewElement(tags::ProcedureCodeSequence);
  for (const char* value : {"A", "B", "A"}) codes->AddItem(Item(0x00080100, value));
  // An item without the searched element has to be passed over, not end the search or match.
  codes->AddItem(std::make_unique<TDicomDataset>());
  // A occurs in items 0 and 2, and the later one is returned. Callers that want the first match
  // cannot use this function.
  EXPECT_EQ(FindSequenceItemByValue(*codes, 0x00080100, "A"), &codes->GetItem(2));
  EXPECT_EQ(FindSequenceItemByValue(*codes, 0x00080100, "B"), &codes->GetItem(1));
  EXPECT_EQ(FindSequenceItemByValue(*codes, 0x00080100, "a"), nullptr);
}

// Gives each test the same five elements, added in ascending tag order, so any other order in a
// result comes from the field list.
class TOrderByFieldList : public ::testing::Test {
 protected:
  // Static and with the dataset as a parameter, so a test can fill a second dataset the same way.
  static void Fill(TDicomDataset& dataset) {
    dataset.AddNewElement(0x00080060)->AddString("CT");
    dataset.AddNewElement(0x00100010)->AddString("Doe^John");
    dataset.AddNewElement(0x00100020)->AddString("ID1");
    dataset.AddNewElement(0x00100030)->AddDateTime(30000);
    dataset.AddNewElement(0x00101010)->AddDateTime(365);
  }
  void SetUp() override { Fill(dataset_); }
  TDicomDataset dataset_;
};

TEST_F(TOrderByFieldList, NumberedThenUnnumberedThenHiddenThenTheRest) {
  // Each line is a tag, an equals sign and a setting. A number gives the position, an empty
  // setting means listed without a position, and a word hides the field.
  const std::vector<std::string> fields = {"00100020=2", "00100010=1", "00100030=", "00101010=hide"};
  OrderDatasetByFieldList(dataset_, "", fields, true);
  // The last argument was true, so the hidden (0010,1010) is gone. (0008,0060) is not in the list
  // and goes last, although its tag is the lowest.
  EXPECT_EQ(Tags(dataset_), "00100010 00100020 00100030 00080060 ");
  // The order no longer follows the tags, and the dataset has to know this so that it is not
  // treated as sorted.
  EXPECT_FALSE(dataset_.Sorted());
  TDicomDataset kept;
  Fill(kept);
  OrderDatasetByFieldList(kept, "", fields, false);
  // With false the hidden element is kept. It goes behind the listed ones but ahead of those the
  // list does not mention.
  EXPECT_EQ(Tags(kept), "00100010 00100020 00100030 00101010 00080060 ");
}

TEST_F(TOrderByFieldList, PositionsOutsideTheKeyRangeAreClamped) {
  // 1000 would sort before 2 as text; -5 after 10.
  const std::vector<std::string> fields = {"00100010=1000", "00100020=10", "00100030=-5", "00080060=2"};
  OrderDatasetByFieldList(dataset_, "", fields, true);
  // The positions order as the numbers -5, 2, 10 and 1000, and the element without a line comes
  // last.
  EXPECT_EQ(Tags(dataset_), "00100030 00080060 00100020 00100010 00101010 ");
}

TEST_F(TOrderByFieldList, SequenceItemsAreOrderedWithTheLongerPrefix) {
  auto* steps = dataset_.AddNewElement(tags::ScheduledProcedureStepSequence);
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00080100)->AddString("C1");
  item->AddNewElement(0x00080102)->AddString("99");
  item->AddNewElement(0x00400001)->AddString("AE");
  item->AddNewElement(0x00400002)->AddDateTime(40000);
  item->AddNewElement(0x00400009)->AddString("SPS1");
  steps->AddItem(std::move(item));
  // Lines for elements inside the sequence start with the tag of the sequence and an underscore.
  // The line that ends right after the underscore names no element, and the setting x is neither a
  // number nor empty, so it hides (0040,0002) from the item.
  const std::vector<std::string> fields = {"00400100=0",          "00400100_00400009=1",
                                           "00400100_00400001=2", "00400100_00400002=x",
                                           "00400100_=5",         "00100010=3"};
  OrderDatasetByFieldList(dataset_, "", fields, true);
  // The sequence has position 0 and the name position 3. The four elements without a line follow
  // in their earlier tag order.
  EXPECT_EQ(Tags(dataset_), "00400100 00100010 00080060 00100020 00100030 00101010 ");
  // The line naming the sequence itself places the code elements.
  EXPECT_EQ(Tags(steps->GetItem(0)), "00400009 00400001 00080100 00080102 ");
}

TEST(TagUtils, FirstValueAndFindOrAddOfPresentMissingAndUnmakeableTags) {
  TDicomDataset dataset;
  dataset.AddNewElement(tags::ScheduledStationAETitle)->AddString("FIRST");
  // The dataset has one element at this point, so index 0 is the station title, which now has two
  // values.
  dataset.GetElement(0).AddString("SECOND");
  dataset.AddNewElement(0x00100010);  // present, no value
  EXPECT_EQ(FirstValue(dataset, tags::ScheduledStationAETitle), "FIRST");
  EXPECT_EQ(FirstValue(dataset, 0x00100010), "");
  EXPECT_EQ(FirstValue(dataset, 0x00100020), "") << "missing";
  // A null element gives an empty text too, so the result of a lookup can be passed on without a
  // check. Missing and empty therefore look the same to the caller.
  EXPECT_EQ(FirstValue(nullptr), "");

  TDataElement* found = FindOrAdd(dataset, tags::ScheduledStationAETitle);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, dataset.FindElement(tags::ScheduledStationAETitle))
      << "the present element, not a second one";
  TDataElement* added = FindOrAdd(dataset, 0x00100020);
  ASSERT_NE(added, nullptr);
  // A new element comes without a value, so a caller must add the first one and not overwrite at
  // index 0.
  EXPECT_EQ(added->GetValueCount(), 0);
  // Title, name and the added ID make three. The call for the title found an existing element and
  // did not raise the count.
  EXPECT_EQ(dataset.GetCount(), 3);
  // A private tag has no dictionary representation: nothing is added.
  EXPECT_EQ(FindOrAdd(dataset, 0x00091001), nullptr);
  EXPECT_EQ(dataset.GetCount(), 3);
}

}  // namespace
