// The compiled HL7 dictionaries: look-ups of shared and unknown item
// numbers, segment look-ups, the agreement of both tables, and the counts
// and item lists over the whole compiled table, so that a hand edit of the
// generated rows fails here.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "hl7/HL7DataDic.h"

namespace {

class HL7DataDicTest : public ::testing::Test {
 protected:
  // Creating the dictionaries again keeps the existing tables, so this call does no harm when
  // another suite has already made them.
  static void SetUpTestSuite() { CreateHL7Dictionaries(); }
};

// Both ends are included: Range(20, 23) gives 20, 21, 22, 23. If `a` is greater than `b`, the
// result is empty.
std::vector<std::int32_t> Range(std::int32_t a, std::int32_t b) {
  std::vector<std::int32_t> out;
  for (std::int32_t i = a; i <= b; ++i) out.push_back(i);
  return out;
}

// Keeps the order of the parts and neither sorts nor removes duplicates, because position in the
// list stands for the field's position in the segment.
std::vector<std::int32_t> Join(std::initializer_list<std::vector<std::int32_t>> parts) {
  std::vector<std::int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(HL7DataDicTest, FindFieldAnswersTheDefinitionAddedLast) {
  // With a null `segment` the item must be unknown, and the columns after it are fillers that are
  // not compared. A `table` of -1 marks a field without a code table.
  struct TCase {
    const char* name;
    std::int32_t item;
    const char* segment;  // nullptr: no definition
    std::int32_t position;
    THL7DataType type;
    std::int32_t maxLength;
    bool repeating;
    std::int32_t table;
  };
  // Shared items show which definition wins. Item 10 is both MSA-2 and MSH-10, and item 216 is
  // ORC-2, OBR-2 and TXA-14; the segments are added alphabetically, so MSH and TXA come last and
  // are answered.
  const TCase cases[] = {
      {"PatientIdentifierList", 106, "PID", 3, HL7DT_CX, 250, true, -1},
      {"MessageControlIdOfMshNotMsa", 10, "MSH", 10, HL7DT_ST, 20, false, -1},
      {"AcknowledgmentCode", 18, "MSA", 1, HL7DT_ID, 2, false, 8},
      {"PlacerOrderNumberOfTxa", 216, "TXA", 14, HL7DT_EI, 22, true, -1},
      {"CharacterSet", 692, "MSH", 18, HL7DT_ID, 16, true, 211},
      {"WithdrawnLengthIsZero", 22, "MSA", 5, HL7DT_ID, 0, false, -1},
      {"ObservationValue", 573, "OBX", 5, HL7DT_VARIES, 99999, true, -1},
      {"AdvanceDirectiveCodeKeepsItsItem", 1568, "PD1", 15, HL7DT_CE, 250, true, 435},
      {"StudyInstanceUidOfZds", 50000, "ZDS", 1, HL7DT_RP, 256, true, -1},
      {"MovementScopeOfZbe", 49187, "ZBE", 9, HL7DT_CWE, 256, false, 4922},
      {"Zero", 0, nullptr, 0, HL7DT_XCN, 0, false, 0},
      {"Unknown", 99999, nullptr, 0, HL7DT_XCN, 0, false, 0},
      {"Negative", -106, nullptr, 0, HL7DT_XCN, 0, false, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const THL7FieldDef* def = HL7FieldDictionary().FindField(c.item);
    if (c.segment == nullptr) {
      EXPECT_EQ(def, nullptr);
      continue;
    }
    // Ends the test before the pointer is used if a known item is not found.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->ItemNumber(), c.item);
    EXPECT_EQ(def->SegmentID(), c.segment);
    EXPECT_EQ(def->Position(), c.position);
    EXPECT_EQ(def->DataType(), c.type);
    EXPECT_EQ(def->MaxLength(), c.maxLength);
    EXPECT_EQ(def->Repeating(), c.repeating);
    EXPECT_EQ(def->TableNumber(), c.table);
  }
  EXPECT_EQ(HL7FieldDictionary().FindField(216)->Name(), "Placer Order Number");
  // The blank at the end belongs to the stored name; a look-up returns it untrimmed.
  EXPECT_EQ(HL7FieldDictionary().FindField(49074)->Name(), "Movement Action ");
}

TEST_F(HL7DataDicTest, FindSegmentDefIsExactAndCaseSensitive) {
  const THL7SegementDef* msh = HL7SegmentDictionary().FindSegmentDef("MSH");
  ASSERT_NE(msh, nullptr);
  EXPECT_EQ(msh->ItemCount(), 21);
  // Items counts from 0 while HL7 fields count from 1, so Items(0) is the item of MSH-1 and
  // Items(20) that of MSH-21, the last one.
  EXPECT_EQ(msh->Items(0), 1);
  EXPECT_EQ(msh->Items(1), 2);
  EXPECT_EQ(msh->Items(2), 3);
  // 21 is one past the end. Both this and a negative index raise instead of reading outside the
  // list.
  EXPECT_THROW(msh->Items(21), std::out_of_range);
  EXPECT_THROW(msh->Items(-1), std::out_of_range);

  const THL7SegementDef* zds = HL7SegmentDictionary().FindSegmentDef("ZDS");
  ASSERT_NE(zds, nullptr);
  EXPECT_EQ(zds->ItemList().size(), 1u);
  EXPECT_EQ(zds->Items(0), 50000);

  // Covers wrong case, an unknown ID, empty text, a trailing blank and a mere prefix: the look-up
  // neither trims nor matches in part.
  for (const char* id : {"msh", "Msh", "ZZZ", "", "MSH ", "MS"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(HL7SegmentDictionary().FindSegmentDef(id), nullptr);
  }
}

TEST_F(HL7DataDicTest, CompiledTableHasTheCountsAndItemListsTheServerNeeds) {
  const auto& fields = HL7FieldDictionary().Definitions();
  const auto& segments = HL7SegmentDictionary().Definitions();
  // Has to be an ASSERT, since the checks below index up to 151.
  ASSERT_EQ(segments.size(), 152u);
  EXPECT_EQ(fields.size(), 2105u);

  std::map<std::int32_t, int> uses;
  for (const auto& f : fields) ++uses[f->ItemNumber()];
  int shared = 0;
  // Counts the items that have more than one definition. The figures fit together: 2105
  // definitions of 1830 items leave 275 repeats, spread over 164 shared items.
  for (const auto& [item, count] : uses) shared += count > 1 ? 1 : 0;
  EXPECT_EQ(uses.size(), 1830u);
  EXPECT_EQ(shared, 164);

  // The 150 standard segments in alphabetical order, then ZDS and ZBE.
  for (std::size_t i = 1; i < 150; ++i) EXPECT_LT(segments[i - 1]->SegmentID(), segments[i]->SegmentID());
  EXPECT_EQ(segments[0]->SegmentID(), "ABS");
  EXPECT_EQ(segments[25]->SegmentID(), "CON");
  EXPECT_EQ(segments[149]->SegmentID(), "VTQ");
  EXPECT_EQ(segments[150]->SegmentID(), "ZDS");
  EXPECT_EQ(segments[151]->SegmentID(), "ZBE");

  // The lists are in field order, not numeric order. OBR, for instance, has ORC's items 226
  // (ORC-12) and 221 (ORC-7) at positions 16 and 27, so sorting a list would break it.
  const std::map<std::string, std::vector<std::int32_t>> lists = {
      {"MSH", Join({Range(1, 17), {692, 693, 1317, 1598}})},
      {"MSA", Join({{18, 10}, Range(20, 23)})},
      {"ERR", Join({{24}, Range(1812, 1822)})},
      {"EVN", Join({Range(99, 103), {1278, 1534}})},
      {"PID", Join({Range(104, 130), Range(739, 741), Range(1535, 1542), {1840}})},
      {"PV1", Join({Range(131, 180), {1226, 1274}})},
      {"MRG", Join({Range(211, 214), Range(1279, 1281)})},
      {"ORC", Join({Range(215, 233), Range(1310, 1314), {1473, 1641, 1642, 615, 1643, 1644}})},
      {"OBR", Join({{237, 216, 217},
                    Range(238, 249),
                    {226},
                    Range(250, 259),
                    {221},
                    Range(260, 268),
                    Range(1028, 1034),
                    {393, 1316, 1474, 1475, 1646, 1647}})},
      {"OBX", Join({Range(569, 584), {936, 1479, 1480}})},
      {"ZDS", {50000}},
      {"ZBE", Join({Range(49071, 49074), Range(49183, 49187)})},
  };
  for (const auto& [id, items] : lists) {
    SCOPED_TRACE(id);
    const THL7SegementDef* def = HL7SegmentDictionary().FindSegmentDef(id);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(std::vector<std::int32_t>(def->ItemList().begin(), def->ItemList().end()), items);
  }
}

TEST_F(HL7DataDicTest, BothTablesAgreeAndSharedItemsAgreeInDataType) {
  // Field definitions come segment by segment in the segments' order, each
  // segment's in position order from 1, and give the segment's item list.
  const auto& fields = HL7FieldDictionary().Definitions();
  // Runs on through all segments without being reset, which ties the flat field table to the
  // segments' order.
  std::size_t next = 0;
  std::set<std::string> seen;
  for (const auto& segment : HL7SegmentDictionary().Definitions()) {
    SCOPED_TRACE(segment->SegmentID());
    // insert answers false for an ID already seen, so a segment defined twice fails here.
    EXPECT_TRUE(seen.insert(segment->SegmentID()).second);
    ASSERT_GT(segment->ItemCount(), 0);
    for (int i = 0; i < segment->ItemCount(); ++i, ++next) {
      // Stops before reading past the field table when the segments list more items than there are
      // definitions.
      ASSERT_LT(next, fields.size());
      EXPECT_EQ(fields[next]->SegmentID(), segment->SegmentID());
      EXPECT_EQ(fields[next]->Position(), i + 1);
      EXPECT_EQ(fields[next]->ItemNumber(), segment->Items(i));
    }
  }
  // Catches the opposite case, definitions left over that no segment lists.
  EXPECT_EQ(next, fields.size());

  std::map<std::int32_t, THL7DataType> types;
  for (const auto& f : fields) {
    // emplace does not overwrite, so `it` holds the type of the item's first definition and each
    // later one is compared with that.
    auto [it, added] = types.emplace(f->ItemNumber(), f->DataType());
    if (!added) {
      EXPECT_EQ(it->second, f->DataType()) << "item " << f->ItemNumber();
    }
    EXPECT_LE(f->DataType(), HL7DT_RP);
  }
  // A look-up answers the last definition of each item.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    // Going backwards, erase answers 1 only the first time an item is met, which is at its last
    // definition. This uses up `types`, so it must come after the type comparison.
    if (types.erase((*it)->ItemNumber()) == 1) {
      EXPECT_EQ(HL7FieldDictionary().FindField((*it)->ItemNumber()), it->get());
    }
  }
}

TEST_F(HL7DataDicTest, CodeTables) {
  // The number and text tables are indexed by the same enumerators, so a row inserted in only one
  // of them would shift its entries against the other.
  EXPECT_EQ(HL7MessageErrorCodeNumbers[mecUnsupportedVersionId], 203);
  EXPECT_EQ(HL7MessageErrorCodeTexts[mecUnsupportedVersionId], "Unsupported version id");
  EXPECT_EQ(HL7MessageErrorCodeNumbers[mecMessageAccepted], 0);
  EXPECT_EQ(HL7MessageErrorCodeTexts[mecApplicationInternalError], "Application internal error");
  EXPECT_EQ(HL7MessageErrorCodeNumbers[mecApplicationInternalError], 207);
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationAccept], "AA");
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationError], "AE");
  EXPECT_EQ(HL7AcknowledgmentCodeTexts[acApplicationReject], "AR");
}

TEST(HL7DictionaryLifetime, AccessorsRaiseBeforeCreation) {
  // Earlier tests may have created the tables, so they are removed first. The test creates them
  // again before it ends, leaving them in place for tests that run afterwards.
  DestroyHL7Dictionaries();
  EXPECT_THROW(HL7FieldDictionary(), EHL7Exception);
  EXPECT_THROW(HL7SegmentDictionary(), EHL7Exception);
  CreateHL7Dictionaries();
  CreateHL7Dictionaries();  // a second call keeps the first tables
  EXPECT_NE(HL7FieldDictionary().FindField(106), nullptr);
}

}  // namespace
