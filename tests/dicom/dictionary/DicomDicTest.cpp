/*
 * Checks the DICOM dictionary from its raw rows up to the look-ups made on them. VR and status
 * texts come first, then counts over the two tables, which catch a row that was lost, doubled or
 * changed in its VR. The fixture builds one TDataDictionary for its tests and asks it by tag, by
 * keyword and by iteration. Plain rows and repeating rows are kept apart: a plain entry has one
 * tag, a repeating entry answers for a series of tags. The process-wide dictionary is tested apart
 * from the fixture's, since it exists only between its create and destroy calls.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "dicom/dictionary/detail/DictionaryTables.h"

namespace {

using dictionary::detail::DictionaryTable1;
using dictionary::detail::DictionaryTable2;
using dictionary::detail::TDictionaryRow;

// ---------------------------------------------------------------------------
// Value representation texts

TEST(ValueRepNamesTest, OrderIsTheInterfaceOrder) {
  // Ordinals index other tables, so spot-check the non-alphabetical places.
  EXPECT_EQ(ValueRepNames[VR_AE], "AE");
  EXPECT_EQ(ValueRepNames[VR_FL], "FL");
  EXPECT_EQ(ValueRepNames[VR_FD], "FD");
  // FL stands before FD here, though the alphabet would put it after. Sorting the enumeration
  // would change these ordinals.
  EXPECT_EQ(static_cast<int>(VR_FL), 7);
  EXPECT_EQ(static_cast<int>(VR_FD), 8);
  EXPECT_EQ(static_cast<int>(VR_SQ), 20);
  EXPECT_EQ(static_cast<int>(VR_XS), 31);
  // The real VRs are 0 to 31, so loops that run while i < VR_NONE visit all 32 of them and leave
  // out the marker.
  EXPECT_EQ(static_cast<int>(VR_NONE), 32);
  // The marker has a text as well, but reading "NO" gives VR_NONE just as an unknown text does.
  EXPECT_EQ(ValueRepNames[VR_NONE], "NO");
}

TEST(StrToValueRepTest, EveryVrTextReadsBack) {
  for (int i = 0; i < VR_NONE; ++i) {
    SCOPED_TRACE(ValueRepNames[i]);
    EXPECT_EQ(StrToValueRep(ValueRepNames[i]), static_cast<TValueRep>(i));
  }
}

TEST(StrToValueRepTest, OddTextsGiveNone) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A VR text is exactly two bytes in upper case, with no trimming and no folding. The NUL cases
  // pass their length, because a plain literal would end at the first NUL.
  const Case cases[] = {
      {"lower case", "sq"},
      {"mixed case", "Sq"},
      {"unknown", "XX"},
      {"empty", ""},
      {"the none text", "NO"},
      {"one letter", "S"},
      {"trailing blank", "SQ "},
      {"leading blank", " SQ"},
      {"two NULs", std::string(2, '\0')},
      {"NUL after a letter", std::string("S\0", 2)},
      {"non-ASCII", "\xC3\xA9"},
      {"high bytes", "\xFF\xFF"},
      {"digits", "12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StrToValueRep(c.text), VR_NONE);
  }
}

TEST(StrToValueRepTest, AnyTwoBytesGiveTheMatchingVrOrNone) {
  // All 65,536 byte pairs, so a shortcut in the look-up, such as an index computed from the
  // letters, cannot map a wrong pair to a VR unnoticed.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char text[2] = {static_cast<char>(a), static_cast<char>(b)};
      // The array has no terminating NUL, so the view needs its length.
      const TValueRep vr = StrToValueRep(std::string_view(text, 2));
      if (vr != VR_NONE) {
        ASSERT_EQ(ValueRepNames[vr], std::string_view(text, 2));
      } else {
        // The other direction: VR_NONE is right only if no real VR has this text. The pair "NO"
        // passes because the loop ends before the marker's own entry.
        for (int i = 0; i < VR_NONE; ++i) ASSERT_NE(ValueRepNames[i], std::string_view(text, 2));
      }
    }
  }
}

TEST(StatusNamesTest, DefinedTerms) {
  // Not started has no defined term; its text is empty rather than missing, so the array can be
  // indexed with each of these states.
  EXPECT_EQ(MPPSStatusNames[mppsNotStarted], "");
  EXPECT_EQ(MPPSStatusNames[mppsInProgress], "IN PROGRESS");
  EXPECT_EQ(MPPSStatusNames[mppsDiscontinued], "DISCONTINUED");
  EXPECT_EQ(MPPSStatusNames[mppsCompleted], "COMPLETED");
  EXPECT_EQ(GPSPSStatusNames[gpspsScheduled], "SCHEDULED");
  EXPECT_EQ(GPSPSStatusNames[gpspsInProgress], "IN PROGRESS");
  EXPECT_EQ(GPSPSStatusNames[gpspsSuspended], "SUSPENDED");
  EXPECT_EQ(GPSPSStatusNames[gpspsCompleted], "COMPLETED");
  EXPECT_EQ(GPSPSStatusNames[gpspsDiscontinued], "DISCONTINUED");
}

// ---------------------------------------------------------------------------
// Content of the two tables

struct Counts {
  int entries = 0;
  int retired = 0;
};

TEST(DictionaryTable1Test, CountsPerGroupAndRetired) {
  // Each pair is the number of entries and how many of them are retired. A change to the table
  // means changing its group here as well as the totals below and the counts per VR and VM in the
  // next test.
  const std::map<std::uint32_t, std::pair<int, int>> expected = {
      {0x0008, {214, 32}}, {0x0010, {76, 3}},  {0x0012, {24, 0}},   {0x0014, {192, 3}},  {0x0018, {805, 28}},
      {0x0020, {122, 30}}, {0x0022, {163, 4}}, {0x0024, {101, 0}},  {0x0028, {242, 61}}, {0x0032, {27, 20}},
      {0x0038, {30, 11}},  {0x003A, {38, 0}},  {0x0040, {317, 92}}, {0x0042, {5, 0}},    {0x0044, {25, 0}},
      {0x0046, {79, 0}},   {0x0048, {31, 0}},  {0x0050, {16, 0}},   {0x0052, {26, 0}},   {0x0054, {81, 2}},
      {0x0060, {7, 0}},    {0x0062, {20, 0}},  {0x0064, {8, 0}},    {0x0066, {67, 4}},   {0x0068, {70, 0}},
      {0x0070, {187, 5}},
  };
  std::map<std::uint32_t, Counts> found;
  int plain = 0, repeating = 0, retired = 0;
  for (const TDictionaryRow& row : DictionaryTable1()) {
    // The upper 16 bits are the group: 0x00100010 counts under 0x0010.
    auto& c = found[row.tag >> 16];
    ++c.entries;
    // The flag adds 1 for a retired row and 0 otherwise.
    c.retired += row.retired;
    retired += row.retired;
    (row.repeating ? repeating : plain)++;
  }
  // The group counts above add up to 2973, which is these 2972 plain rows and the one repeating
  // row. That row is Source Image IDs in group 0020.
  EXPECT_EQ(plain, 2972);
  EXPECT_EQ(repeating, 1);
  EXPECT_EQ(retired, 295);
  // With the number of groups equal, the loop below also rules out an unexpected group: it would
  // have to displace an expected one, which then reads as 0 entries.
  ASSERT_EQ(found.size(), expected.size());
  for (const auto& [group, want] : expected) {
    SCOPED_TRACE(testing::Message() << std::hex << group);
    EXPECT_EQ(found[group].entries, want.first);
    EXPECT_EQ(found[group].retired, want.second);
  }
}

TEST(DictionaryTable1Test, CountsPerVrAndVm) {
  const std::map<std::string_view, int> byVr = {
      {"SQ", 718}, {"CS", 467}, {"DS", 266}, {"LO", 241}, {"US", 219}, {"FD", 209}, {"FL", 202}, {"IS", 116},
      {"SH", 68},  {"UL", 60},  {"UI", 57},  {"ST", 55},  {"DA", 42},  {"TM", 41},  {"DT", 37},  {"LT", 33},
      {"PN", 24},  {"UT", 19},  {"OW", 17},  {"SL", 14},  {"SS", 14},  {"OB", 11},  {"AT", 11},  {"UC", 7},
      {"AE", 6},   {"UR", 6},   {"OF", 5},   {"OL", 5},   {"OD", 2},   {"AS", 1}};
  // Keyed by the stored multiplicity. -1 marks an open-ended one, as for Image Type. These counts
  // and those per VR each add up to the table's 2973 rows.
  const std::map<int, int> byVm = {{1, 2628}, {-1, 188}, {2, 73}, {3, 59}, {6, 10}, {16, 4}, {4, 10}, {9, 1}};
  std::map<std::string_view, int> vrs;
  std::map<int, int> vms;
  for (const TDictionaryRow& row : DictionaryTable1()) {
    ++vrs[ValueRepNames[row.vr]];
    ++vms[row.vm];
  }
  EXPECT_EQ(vrs, byVr);
  EXPECT_EQ(vms, byVm);
}

TEST(DictionaryTable1Test, HoldsOnlyEvenGroupsOfItsRange) {
  for (const TDictionaryRow& row : DictionaryTable1()) {
    const std::uint32_t group = row.tag >> 16;
    // Odd groups are private in DICOM and have no standard entries. Group 0070 is the last of this
    // table; the main part of the second one starts at 0072.
    ASSERT_TRUE(group >= 0x0008 && group <= 0x0070 && group % 2 == 0) << std::hex << row.tag;
  }
}

TEST(DictionaryTable2Test, CountsPerPart) {
  int high = 0, meta = 0, directory = 0, command = 0, repeating = 0;
  int retiredMain = 0, retiredRepeating = 0;
  std::map<std::uint32_t, int> repeatingGroups;
  for (const TDictionaryRow& row : DictionaryTable2()) {
    const std::uint32_t group = row.tag >> 16;
    // Repeating rows are counted by their base group and skipped here. Otherwise 5000, 6000 and
    // 7F00 would fall into the main range below and be counted as plain entries.
    if (row.repeating) {
      ++repeating;
      ++repeatingGroups[group];
      retiredRepeating += row.retired;
      continue;
    }
    retiredMain += row.retired;
    if (group == 0x0000)
      ++command;
    else if (group == 0x0002)
      ++meta;
    else if (group == 0x0004)
      ++directory;
    else if (group >= 0x0072 && group <= 0xFFFC)
      ++high;
    else
      ADD_FAILURE() << std::hex << row.tag;
  }
  // The four plain parts make 1200 + 12 + 19 + 24 = 1255 rows. With the 2972 of the first table
  // that is the 4227 the dictionary reports as its entry count.
  EXPECT_EQ(high, 1200);
  EXPECT_EQ(meta, 12);
  EXPECT_EQ(directory, 19);
  EXPECT_EQ(command, 24);
  EXPECT_EQ(repeating, 71);
  // 26 + 40 + 5 gives the 71 repeating rows. Only the base group of a series is listed; overlay
  // plane 2, group 6002, has no row of its own.
  EXPECT_EQ(repeatingGroups, (std::map<std::uint32_t, int>{{0x5000, 26}, {0x6000, 40}, {0x7F00, 5}}));
  EXPECT_EQ(retiredMain, 94);
  EXPECT_EQ(retiredRepeating, 55);
}

TEST(DictionaryTablesTest, NoEntryHoldsXsOrNoneAndOnlyOneHoldsUn) {
  int un = 0;
  for (auto table : {DictionaryTable1(), DictionaryTable2()}) {
    for (const TDictionaryRow& row : table) {
      // XS and NONE are no VRs that a data element can be written with, so no row may hold them.
      ASSERT_NE(row.vr, VR_XS) << std::hex << row.tag;
      ASSERT_NE(row.vr, VR_NONE) << std::hex << row.tag;
      if (row.vr == VR_UN) {
        ++un;
        // Selector UN Value is the one listed attribute whose own VR is UN. For other tags an
        // answer of UN means that the dictionary does not list them.
        EXPECT_EQ(row.tag, 0x0072006Du);
      }
    }
  }
  EXPECT_EQ(un, 1);
}

// ---------------------------------------------------------------------------
// Look-ups

class DataDictionaryTest : public testing::Test {
 protected:
  // GoogleTest calls this once before the first test of the fixture, so the dictionary's 4299 rows
  // are loaded a single time. Dic() hands the object out as const, since a change made in one test
  // would reach the next ones.
  static void SetUpTestSuite() { dictionary_ = new TDataDictionary(); }
  static void TearDownTestSuite() {
    delete dictionary_;
    dictionary_ = nullptr;
  }
  static const TDataDictionary& Dic() { return *dictionary_; }

 private:
  static TDataDictionary* dictionary_;
};

// A static data member that is not inline needs this definition outside the class, or the program
// does not link.
TDataDictionary* DataDictionaryTest::dictionary_ = nullptr;

TEST_F(DataDictionaryTest, TableSizes) {
  EXPECT_EQ(Dic().EntryCount(), 4227u);
  // One repeating row from the first table and 71 from the second.
  EXPECT_EQ(Dic().RepeatingEntryCount(), 72u);
}

// A listed entry comes first, then the group's general rule. 0x60023000 is found through the entry
// of group 6000, but 0x60013000 is not, because an odd group is private. In Source Image IDs it is
// the element that varies: 0x002031A4 is found under 0x00203100. Unlisted tags answer UN, or UL
// where the element is 0000. 0x10000000 is listed as Escape Triplet and so stays US although its
// element is 0000.
TEST_F(DataDictionaryTest, LookUps) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    TValueRep vr;
    std::int32_t vm;
    const char* attribute;
  };
  // Where the standard allows several VRs the dictionary gives one: OB for Pixel Data, US for LUT
  // Data. For a bounded range of multiplicities it gives the upper bound, so the 1-32 of Topic
  // Keywords is 32; an open range gives -1.
  const Case cases[] = {
      {"patient's name", 0x00100010, VR_PN, 1, "Patient's Name"},
      {"specific character set", 0x00080005, VR_CS, -1, "Specific Character Set"},
      {"private tag", 0x00191001, VR_UN, 1, ""},
      {"unlisted group length", 0x00090000, VR_UL, 1, ""},
      {"unlisted standard group length", 0x00280000, VR_UL, 1, ""},
      {"file meta group length", 0x00020000, VR_UL, 1, "File Meta Information Group Length"},
      {"command group length", 0x00000000, VR_UL, 1, "Command Group Length"},
      {"escape triplet wins over group length", 0x10000000, VR_US, 3, "Escape Triplet"},
      {"repeating element not listed", 0x10000010, VR_UN, 1, ""},
      {"overlay data", 0x60003000, VR_OB, 1, "Overlay Data"},
      {"overlay data of plane 2", 0x60023000, VR_OB, 1, "Overlay Data"},
      {"overlay data of the last group", 0x60FE3000, VR_OB, 1, "Overlay Data"},
      {"overlay rows of plane 2", 0x60020010, VR_US, 1, "Overlay Rows"},
      {"odd overlay group is private", 0x60013000, VR_UN, 1, ""},
      {"group beyond the overlay range", 0x61003000, VR_UN, 1, ""},
      {"curve dimensions", 0x50000005, VR_US, 1, "Curve Dimensions"},
      {"curve data of curve 3", 0x50043000, VR_OB, 1, "Curve Data"},
      {"variable pixel data", 0x7F000010, VR_OB, 1, "Variable Pixel Data"},
      {"source image IDs", 0x00203100, VR_CS, -1, "Source Image IDs"},
      {"source image IDs member", 0x002031A4, VR_CS, -1, "Source Image IDs"},
      {"smallest image pixel value", 0x00280106, VR_US, 1, "Smallest Image Pixel Value"},
      {"selector UN value", 0x0072006D, VR_UN, 1, "Selector UN Value"},
      {"pixel data", 0x7FE00010, VR_OB, 1, "Pixel Data"},
      {"item tag", 0xFFFEE000, VR_UN, 1, ""},
      {"frame of reference transformation matrix", 0x300600C6, VR_DS, 16,
       "Frame of Reference Transformation Matrix"},
      {"topic keywords", 0x00880912, VR_LO, 32, "Topic Keywords"},
      {"referenced overlay plane groups", 0x20400011, VR_US, 99, "Referenced Overlay Plane Groups"},
      {"file-set descriptor file ID", 0x00041141, VR_CS, 8, "File-set Descriptor File ID"},
      {"selector sequence pointer", 0x00720052, VR_AT, -1, "Selector Sequence Pointer"},
      {"overlay date", 0x00080024, VR_DA, 1, "Overlay Date"},
      {"station AE title", 0x00080055, VR_AE, 1, "Station AE Title"},
      {"image type", 0x00080008, VR_CS, -1, "Image Type"},
      {"frame type", 0x00089007, VR_CS, 4, "Frame Type"},
      {"patient's age", 0x00101010, VR_AS, 1, "Patient's Age"},
      {"acquisition matrix", 0x00181310, VR_US, 4, "Acquisition Matrix"},
      {"volume to table mapping matrix", 0x0020930A, VR_FD, 16, "Volume to Table Mapping Matrix"},
      {"3D mating axes", 0x006864D0, VR_FD, 9, "3D Mating Axes"},
      {"real world value first value mapped", 0x00409216, VR_US, 1, "Real World Value First Value Mapped"},
      {"LUT data", 0x00283006, VR_US, 1, "LUT Data"},
      {"dark current counts", 0x00143050, VR_OB, 1, "Dark Current Counts"},
      {"code label", 0x00280800, VR_CS, -1, "Code Label"},
      {"pixel data provider URL", 0x00287FE0, VR_UR, 1, "Pixel Data Provider URL"},
      {"exposure in microampere seconds", 0x00181153, VR_IS, 1,
       "Exposure in \xC2\xB5"
       "As"},
      {"transfer syntax UID", 0x00020010, VR_UI, 1, "Transfer Syntax UID"},
      {"implementation version name", 0x00020013, VR_SH, 1, "Implementation Version Name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as texts so that a failure shows the two VR names and not their ordinals.
    EXPECT_EQ(ValueRepNames[Dic().GetValueRep(c.tag)], ValueRepNames[c.vr]);
    EXPECT_EQ(Dic().GetValueMultiplicity(c.tag), c.vm);
    EXPECT_EQ(Dic().GetName(c.tag), c.attribute);
  }
}

TEST_F(DataDictionaryTest, EntryFlagsAndMasks) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    bool repeating;
    bool retired;
  };
  const Case cases[] = {
      {"length to end", 0x00080001, false, true},   {"other patient IDs", 0x00101000, false, true},
      {"overlay rows", 0x60000010, true, false},    {"overlay planes", 0x60000012, true, true},
      {"curve data", 0x50003000, true, true},       {"escape triplet", 0x10000000, false, true},
      {"source image IDs", 0x00203100, true, true}, {"code label", 0x00280800, false, true},
      {"pixel data", 0x7FE00010, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain and repeating entries are held apart and each has its own find method, so the case
    // says where to look. For a repeating entry the tag must be the base tag, as 0x60000010 for
    // Overlay Rows.
    const TDataDicItem* item = c.repeating ? Dic().FindRepeatingEntry(c.tag) : Dic().FindEntry(c.tag);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Tag, c.tag);
    EXPECT_EQ(item->RepeatingGroup, c.repeating);
    // The mask belongs to repeating entries alone; a plain entry matches its exact tag and has 0.
    EXPECT_EQ(item->Mask, c.repeating ? TDataDicItem::kRepeatingMask : 0u);
    EXPECT_EQ(item->Retired, c.retired);
    EXPECT_EQ(Dic().FindEntry(c.tag) != nullptr, !c.repeating) << "the tables share no key";
  }
}

TEST_F(DataDictionaryTest, HangingProtocolCreationDateTimeHoldsAZeroWidthSpace) {
  // The three escaped bytes are U+200B in UTF-8, part of the attribute's name, so a search for
  // "DateTime" does not find it. The escape can be followed directly by "Time" since T is no hex
  // digit. In the microampere name the literal is split because the A after the escape would be
  // read as a part of it.
  EXPECT_EQ(Dic().GetName(0x0072000A), "Hanging Protocol Creation Date\xE2\x80\x8BTime");
}

TEST_F(DataDictionaryTest, APrivateGroupIsUnknownExceptItsLength) {
  for (std::uint32_t element = 0; element <= 0xFFFF; ++element) {
    // Sets the low 16 bits, which walks through all 65,536 elements of the odd group 0019.
    const std::uint32_t tag = 0x00190000 | element;
    ASSERT_EQ(Dic().GetValueRep(tag), element == 0 ? VR_UL : VR_UN) << std::hex << tag;
    ASSERT_EQ(Dic().GetValueMultiplicity(tag), 1);
    ASSERT_TRUE(Dic().GetName(tag).empty());
  }
}

TEST_F(DataDictionaryTest, AnyTagAnswersAListedVr) {
  // The fixed seed makes each run draw the same tags, so a failure can be repeated.
  std::mt19937 random(4227);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t tag = random();
    const TValueRep vr = Dic().GetValueRep(tag);
    // XS and NONE are the two highest ordinals, so "less than XS" leaves just the VRs a row may
    // hold.
    ASSERT_LT(vr, VR_XS) << std::hex << tag;
    const bool listed = Dic().FindEntry(tag) || Dic().FindRepeatingEntry(tag);
    if (!listed) {
      // The rules for unlisted tags hold in even and odd groups alike: UL for a group length, UN
      // for the rest, always with multiplicity 1 and an empty name.
      ASSERT_EQ(vr, (tag & 0xFFFF) == 0 ? VR_UL : VR_UN) << std::hex << tag;
      ASSERT_EQ(Dic().GetValueMultiplicity(tag), 1);
      ASSERT_TRUE(Dic().GetName(tag).empty());
    }
  }
}

TEST_F(DataDictionaryTest, IterateVisitsEveryPlainEntryOnceWithItsKey) {
  std::set<std::uint32_t> seen;
  int visits = 0;
  // The flag is left alone here, which lets the iteration run to its end.
  const TDataDicItem* stopped = Dic().Iterate([&](const TDataDicItem& item, const std::string& key, bool&) {
    ++visits;
    EXPECT_FALSE(item.RepeatingGroup);
    char expected[9];
    // The key is the tag as eight upper-case hex digits, such as 0072000A; the buffer has one more
    // byte for the terminating NUL.
    std::snprintf(expected, sizeof expected, "%08X", static_cast<unsigned>(item.Tag));
    EXPECT_EQ(key, expected);
    seen.insert(item.Tag);
  });
  // A null result means that the iteration was not stopped. The next test gets the entry at which
  // it stopped.
  EXPECT_EQ(stopped, nullptr);
  EXPECT_EQ(visits, 4227);
  // As many different tags as visits, so no entry came up twice.
  EXPECT_EQ(seen.size(), 4227u);
  EXPECT_TRUE(seen.contains(0x0072000A));
  // Overlay Data is a repeating entry, and Iterate passes over those.
  EXPECT_FALSE(seen.contains(0x60003000));
}

TEST_F(DataDictionaryTest, IterateStopsWhereTheMethodClearsTheFlag) {
  int visits = 0;
  std::uint32_t last = 0;
  const TDataDicItem* stopped = Dic().Iterate([&](const TDataDicItem& item, const std::string&, bool& goOn) {
    last = item.Tag;
    // The flag is cleared on the tenth visit, where 10 < 10 is false. That entry has already been
    // visited, so the count is 10 and the tenth entry is the result.
    goOn = ++visits < 10;
  });
  EXPECT_EQ(visits, 10);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->Tag, last);
}

// ---------------------------------------------------------------------------
// The process-wide dictionary

TEST(ProcessDataDictionaryTest, ExistsOnlyBetweenCreateAndDestroy) {
  // Clears what earlier code in this process may have created. It must also work when there is no
  // dictionary.
  DestroyDataDictionary();
  EXPECT_THROW(DataDictionary(), EDataDictionaryException);
  CreateDataDictionary();
  const TDataDictionary* first = &DataDictionary();
  // A second create keeps the existing object, so references handed out before stay valid. The
  // address check below relies on this.
  CreateDataDictionary();
  EXPECT_EQ(&DataDictionary(), first);
  EXPECT_EQ(DataDictionary().GetValueRep(0x00100010), VR_PN);
  // One destroy is enough after two creates: the calls are not counted. The pointer taken above
  // must not be used from here on.
  DestroyDataDictionary();
  EXPECT_THROW(DataDictionary(), EDataDictionaryException);
}

}  // namespace

// The constants come from the same rows as the tables: each names its entry.
TEST_F(DataDictionaryTest, TagConstantsNameTheirEntries) {
  struct Case {
    std::uint32_t tag;
    const char* attribute;
  };
  static_assert(tags::PatientID == 0x00100020, "constant expressions, usable as case labels");
  // Includes repeating entries, whose constants are the base tags, so one look-up by name covers
  // both kinds of row.
  const Case cases[] = {
      {tags::CommandGroupLength, "Command Group Length"},
      {tags::TransferSyntaxUID, "Transfer Syntax UID"},
      {tags::PatientName, "Patient's Name"},
      {tags::SourceImageIDs, "Source Image IDs"},
      {tags::CodeLabel, "Code Label"},
      {tags::SelectorUNValue, "Selector UN Value"},
      {tags::EscapeTriplet, "Escape Triplet"},
      {tags::OverlayData, "Overlay Data"},
      {tags::PixelData, "Pixel Data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(Dic().GetName(c.tag), c.attribute);
  }
  // Compared by value, as the dictionary has no name for the item tag; it answers UN and an empty
  // text for it.
  EXPECT_EQ(tags::Item, 0xFFFEE000u);
  EXPECT_EQ(tags::SequenceDelimitationItem, 0xFFFEE0DDu);
}

TEST_F(DataDictionaryTest, KeywordsNameTheirTagsInAnyLetterCase) {
  struct Case {
    const char* keyword;
    // Absence needs a state of its own: Command Group Length has the tag 0, so 0 cannot stand for
    // "not found".
    std::optional<std::uint32_t> tag;
  };
  // Letter case is ignored but the whole keyword must match: neither the beginning "Patient" nor
  // the longer "PatientNameX" finds Patient's Name. The digits of a tag are no keyword either.
  const Case cases[] = {
      {"PatientName", tags::PatientName},
      {"patientname", tags::PatientName},
      {"MODALITY", tags::Modality},
      {"SOPClassUID", tags::SOPClassUID},
      {"CommandGroupLength", 0x00000000u},
      {"PixelData", tags::PixelData},
      {"OverlayData", tags::OverlayData},
      {"Patient", std::nullopt},
      {"PatientNameX", std::nullopt},
      {"", std::nullopt},
      {"00100010", std::nullopt},
      {"ServerPatientID", std::nullopt},  // the server's own tag is no registry keyword
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(Dic().FindKeyword(c.keyword), c.tag);
  }
  // The look-up finds every row of the table, so the table is in the order
  // it searches.
  for (const auto& row : dictionary::detail::DictionaryKeywords()) {
    ASSERT_EQ(Dic().FindKeyword(row.keyword), row.tag) << row.keyword;
  }
}
