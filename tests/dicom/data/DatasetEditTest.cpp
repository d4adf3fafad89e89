// Dataset editing: element factories, insertion order, emptiness,
// stripping, query mode and the five merge modes.
#include <gtest/gtest.h>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomCodec.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// Puts the tags in stored order into one string, each followed by a blank, so a single comparison
// checks membership, order and duplicates. The expected texts therefore end in a blank as well.
std::string Tags(const TDicomDataset& dataset) {
  std::string out;
  for (int i = 0; i < dataset.GetCount(); ++i) out += DictionaryKeyText(dataset.GetElement(i).GetTag()) + " ";
  return out;
}

// Puts each tag through both ways of creating an element, because they may differ. For pixel data
// CreateDataElement gives a plain binary element and the dataset an image element; for an unknown
// private tag the first gives a sequence and the second returns null.
TEST(DatasetEdit, FactoriesChooseTheClassByDictionaryVR) {
  struct TCase {
    const char* name;
    std::uint32_t tag;
    const char* created;  // CreateDataElement
    const char* added;    // AddNewElement
  };
  const TCase cases[] = {
      {"pixel data", 0x7FE00010, "binary", "image"},
      {"unknown private", 0x00091010, "sequence", "none"},
      {"study date", 0x00080020, "datetime", "datetime"},
      {"rows", 0x00280010, "integer", "integer"},
      {"slice thickness", 0x00180050, "float", "float"},
      {"referenced series", 0x00081115, "sequence", "sequence"},
      {"patient name", 0x00100010, "string", "string"},
  };
  // The first cast that succeeds names the element, so a derived class has to be tried before any
  // of its bases in this list. Null becomes "none", which is how an element refused by
  // AddNewElement shows up in the table.
  auto kind = [](TDataElement* e) -> std::string {
    if (!e) return "none";
    if (dynamic_cast<TImageDataElement*>(e)) return "image";
    if (dynamic_cast<TBinaryDataElement*>(e)) return "binary";
    if (dynamic_cast<TSequenceDataElement*>(e)) return "sequence";
    if (dynamic_cast<TDateTimeDataElement*>(e)) return "datetime";
    if (dynamic_cast<TIntegerDataElement*>(e)) return "integer";
    if (dynamic_cast<TFloatDataElement*>(e)) return "float";
    if (dynamic_cast<TStringDataElement*>(e)) return "string";
    return "other";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = CreateDataElement(c.tag);
    EXPECT_EQ(kind(created.get()), c.created);
    TDicomDataset dataset;
    EXPECT_EQ(kind(dataset.AddNewElement(c.tag)), c.added);
  }
  // Query mode is switched on before the element exists, so this checks that a new element takes
  // the mode from its dataset.
  TDicomDataset query;
  query.SetQueryMode(true);
  auto* date = dynamic_cast<TDateTimeDataElement*>(query.AddNewElement(0x00080020));
  ASSERT_NE(date, nullptr);
  EXPECT_TRUE(date->QueryMode());
}

TEST(DatasetEdit, InsertionKeepsTagOrderWhileSorted) {
  TDicomDataset sorted;
  for (std::uint32_t tag : {0x00100020u, 0x00080016u, 0x00100010u}) sorted.AddNewElement(tag);
  EXPECT_EQ(Tags(sorted), "00080016 00100010 00100020 ");
  // Sorting is turned off before the first insertion, and the same three tags then stay in the
  // order of the calls.
  TDicomDataset unsorted;
  unsorted.SetSorted(false);
  for (std::uint32_t tag : {0x00100020u, 0x00080016u, 0x00100010u}) unsorted.AddNewElement(tag);
  EXPECT_EQ(Tags(unsorted), "00100020 00080016 00100010 ");
  // A second element with a present tag goes before it and is found first.
  TDataElement* second = sorted.AddNewElement(0x00100010);
  EXPECT_EQ(Tags(sorted), "00080016 00100010 00100010 00100020 ");
  EXPECT_EQ(sorted.FindElement(0x00100010), second);
  EXPECT_EQ(&sorted.GetElement(1), second);

  // ExtractElement hands ownership to the caller: the same object lives on in owned after it has
  // left the dataset. Of the two equal tags the one added first remains, so the final list still
  // holds one 00100010.
  auto owned = sorted.ExtractElement(second);
  EXPECT_EQ(owned.get(), second);
  sorted.RemoveElement(sorted.FindElement(0x00080016));
  EXPECT_EQ(Tags(sorted), "00100010 00100020 ");
}

TEST(DatasetEdit, EmptinessAndStripping) {
  TDicomDataset dataset;
  // The sequence has one item with a value and one without any element. The single value one level
  // down is enough to make the whole dataset count as not empty.
  TDataElement* sequence = dataset.AddNewElement(0x00081032);
  auto filled = std::make_unique<TDicomDataset>();
  filled->AddNewElement(0x00080100)->AddString("T1");
  sequence->AddItem(std::move(filled));
  sequence->AddItem(std::make_unique<TDicomDataset>());
  EXPECT_FALSE(dataset.IsEmpty());

  TDicomDataset strip;
  strip.AddNewElement(0x00100010);
  // The item here does hold an element, but that element has no value. Stripping has to look
  // through the item to see that the sequence carries nothing, and then drops the sequence along
  // with the empty name.
  TDataElement* hollow = strip.AddNewElement(0x00081032);
  auto item = std::make_unique<TDicomDataset>();
  item->AddNewElement(0x00080100);
  hollow->AddItem(std::move(item));
  strip.AddNewElement(0x00100020)->AddString("12345678");
  EXPECT_FALSE(strip.IsEmpty());
  strip.RemoveEmptyElements();
  EXPECT_EQ(Tags(strip), "00100020 ");

  // An element that is present but has no value does not count as content.
  TDicomDataset none;
  none.AddNewElement(0x00100010);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(DatasetEdit, QueryModeReachesItemsAndDates) {
  TDicomDataset dataset;
  TDataElement* sequence = dataset.AddNewElement(0x00400100);
  auto item = std::make_unique<TDicomDataset>();
  // The pointer is taken before the item moves into the sequence. Moving a unique_ptr changes the
  // owner and not the address of the dataset, so the date can still be reached afterwards.
  auto* itemDate = dynamic_cast<TDateTimeDataElement*>(item->AddNewElement(0x00400002));
  sequence->AddItem(std::move(item));
  auto* date = dynamic_cast<TDateTimeDataElement*>(dataset.AddNewElement(0x00080020));
  // Both dates already exist at this point, one at the top and one inside an item. The switch
  // therefore has to walk over existing elements and into items, unlike the mode taken over at
  // creation.
  dataset.SetQueryMode(true);
  EXPECT_TRUE(date->QueryMode());
  EXPECT_TRUE(itemDate->QueryMode());
  EXPECT_TRUE(sequence->GetItem(0).QueryMode());
}

TEST(DatasetEdit, MergeModes) {
  // Each element of the source tests one question: a name that the target has too, a date without
  // a value, a time whose range type must travel with it, and a sequence with a nested value.
  auto makeSource = [] {
    auto source = std::make_unique<TDicomDataset>();
    source->AddNewElement(0x00100010)->AddString("Source^Name");
    source->AddNewElement(0x00080020);  // empty study date
    auto* range = dynamic_cast<TDateTimeDataElement*>(source->AddNewElement(0x00080030));
    range->AddDateTime(0.5);
    range->SetRangeType(TDateTimeDataElement::kFrom);
    TDataElement* sequence = source->AddNewElement(0x00081032);
    auto item = std::make_unique<TDicomDataset>();
    item->AddNewElement(0x00080100)->AddString("CODE");
    sequence->AddItem(std::move(item));
    return source;
  };
  auto makeTarget = [] {
    auto target = std::make_unique<TDicomDataset>();
    target->AddNewElement(0x00100010)->AddString("Target^Name");
    target->AddNewElement(0x00100020)->AddString("ID1");
    return target;
  };
  // Each value is followed by a semicolon, so a missing element ("absent"), an element without
  // values ("") and one with values ("ID1;") give three different texts.
  auto values = [](TDicomDataset& d, std::uint32_t tag) {
    TDataElement* e = d.FindElement(tag);
    if (!e) return std::string("absent");
    std::string all;
    for (int i = 0; i < e->GetValueCount(); ++i) all += e->GetString(i) + ";";
    return all;
  };
  // A timeRange of -1 stands for a target without a time element after the merge.
  struct TCase {
    TMergeMode mode;
    const char* name;      // (0010,0010) afterwards
    const char* date;      // (0008,0020)
    const char* sequence;  // (0008,1032) first item text
    int timeRange;
  };
  // Mode 1 takes the source's values, while 2 keeps those the target has and adds missing
  // elements. Mode 3 adds missing elements without their values, which also leaves the time
  // without its range. Modes 4 and 5 append to the values present, but 5 adds no new tags, so
  // date, sequence and time stay absent.
  const TCase cases[] = {
      {1, "Source^Name;", "", "CODE", TDateTimeDataElement::kFrom},
      {2, "Target^Name;", "", "CODE", TDateTimeDataElement::kFrom},
      {3, "Target^Name;", "", "", TDateTimeDataElement::kNoRange},
      {4, "Target^Name;Source^Name;", "", "CODE\\CODE", TDateTimeDataElement::kFrom},
      {5, "Target^Name;Source^Name;", "absent", "absent", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto source = makeSource();
    auto target = makeTarget();
    // The source's bytes are kept from before the merge and compared again at the end of the
    // round, which shows that no mode alters the source.
    const std::string before = Write(*source, TExplicitVRLittleEndian);
    target->Merge(*source, c.mode);
    EXPECT_EQ(values(*target, 0x00100010), c.name);
    EXPECT_EQ(values(*target, 0x00080020), c.date);
    EXPECT_EQ(values(*target, 0x00100020), "ID1;");
    TDataElement* sequence = target->FindElement(0x00081032);
    EXPECT_EQ(sequence ? sequence->GetString(0) : std::string("absent"), c.sequence);
    auto* time = dynamic_cast<TDateTimeDataElement*>(target->FindElement(0x00080030));
    EXPECT_EQ(time ? time->RangeType() : -1, c.timeRange);
    // An empty text alone could also come from a sequence without items. These checks show that
    // mode 3 copies the structure, one item with its element, and leaves out just the value.
    if (c.mode == 3) {
      ASSERT_NE(sequence, nullptr);
      EXPECT_EQ(sequence->GetValueCount(), 1);
      EXPECT_NE(sequence->GetItem(0).FindElement(0x00080100), nullptr);
    }
    EXPECT_EQ(Write(*source, TExplicitVRLittleEndian), before);
  }
}

TEST(DatasetEdit, MergeCopiesStatusAndSkipData) {
  // The third element is cut to five bytes, its tag and the first letter of the VR, so reading
  // stops inside a header. The two elements before it are complete, and the lazy read gives the
  // pixel data an entry in the skip data.
  auto source = Read(ExplicitLE(0x00100010, "PN", "Doe^John") + ExplicitLE(0x7FE00010, "OB", "pp") +
                         ExplicitLE(0x00100020, "LO", std::string(1, '\0')).substr(0, 5),
                     TExplicitVRLittleEndian, true);
  ASSERT_EQ(source->Status(), TDicomDataset::kReadStopped);
  TDicomDataset target;
  target.Merge(*source, 1);
  EXPECT_EQ(target.Status(), source->Status());
  EXPECT_EQ(target.ErrorText(), source->ErrorText());
  EXPECT_EQ(target.SkipData().size(), 1u);
  // Clear resets the status but is expected to leave the skip data in place.
  target.Clear();
  EXPECT_EQ(target.Status(), TDicomDataset::kOk);
  EXPECT_EQ(target.SkipData().size(), 1u);
}

TEST(DatasetEdit, CodecsTakeImageAttributes) {
  TDicomDataset dataset;
  dataset.AddNewElement(0x00280010)->AddInteger(512);
  dataset.AddNewElement(0x00280011)->AddInteger(256);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  dataset.AddNewElement(0x00280008)->AddInteger(3);
  TDicomDecoder decoder;
  // A value that no attribute of the dataset supplies, set before SetDataset, shows that a missing
  // attribute leaves the codec's field untouched.
  decoder.SamplesPerPixel = 7;
  decoder.SetDataset(&dataset);
  EXPECT_EQ(decoder.Rows, 512);
  EXPECT_EQ(decoder.Columns, 256);
  EXPECT_EQ(decoder.BytesAllocated, 2);
  EXPECT_EQ(decoder.NumberOfFrames, 3);
  EXPECT_EQ(decoder.SamplesPerPixel, 7);  // absent: kept
  TDicomEncoder encoder;
  encoder.SetDataset(&dataset);
  EXPECT_EQ(encoder.Rows, 512);
  EXPECT_EQ(encoder.BitsAllocated, 16);
}

}  // namespace
