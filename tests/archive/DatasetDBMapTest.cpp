// Dataset-to-row maps: joined texts, character sets, cuts by characters,
// refused identifiers, the columns each map names, templates from rows and
// datasets from blobs.
#include <gtest/gtest.h>

#include <cstdio>

#include "archive/DatasetDBMap.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/TagUtils.h"
#include "platform/Utf8.h"
#include "support/FirebirdDatabase.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"
#include "support/db/QueryFixture.h"

using dbitest::TTestDatabase;
using querytest::Put;
using querytest::PutEmpty;
using querytest::PutItem;

namespace {

// A map over a row of a hand-made table, to give columns sizes the schema
// does not have.
class TRowMap : public TBaseDatasetDBMap {
 public:
  // The row is held by reference, so it must outlive the map. The tests read the filled columns
  // from the row itself.
  TRowMap(TBaseDataset& row, TBufferedEventLog* log) : TBaseDatasetDBMap(log), row_(row) {}
  // The fixed name "study" is what the expected messages quote as the table.
  bool FillFromDataset(TDicomDataset& dataset) override { return FillRow(row_, "study", dataset); }

 private:
  TBaseDataset& row_;
};

// Builds a row from name, type and size triples. The order of the list is the order of the
// columns, which the refusal test depends on.
std::unique_ptr<TRepDataset> HandMadeRow(
    const std::vector<std::tuple<std::string, TDBFieldType, int>>& columns) {
  TDBTableStructure table;
  table.SetName("STUDY");
  for (const auto& [name, kind, size] : columns) {
    TDBFieldDef& field = table.AddField();
    field.Name = name;
    field.FieldType = kind;
    field.Size = size;
  }
  return std::make_unique<TRepDataset>(table);
}

// Keeps three outcomes apart: a column that does not exist, one without a value, and one with a
// value. A misspelt column name in a test therefore shows as "<no column>" and does not pass for
// an unset one.
std::string Column(const TBaseDataset& row, std::string_view name) {
  TRepDataItem* item = row.FindItem(name);
  if (item == nullptr) return "<no column>";
  return item->IsSet() ? item->GetAsString() : "<unset>";
}

// GoogleTest makes a new fixture object for each test, so each one starts with its own t_ and sees
// no rows or log lines of another.
class DatasetDBMapTest : public ::testing::Test {
 protected:
  TDBInterface& db() { return t_.DB(); }
  TTestDatabase t_;
};

TEST_F(DatasetDBMapTest, FillsTagColumnsByKindAndJoinsTexts) {
  TDicomDataset ds;
  Put(ds, 0x00080005, "ISO_IR 100");
  // A hex escape runs on for as long as hex digits follow. The letters l and r are not hex digits,
  // so each escape here ends after FC; a following a to f would need a split literal.
  Put(ds, 0x00100010, "M\xFCller^J\xFCrgen");  // Latin-1 bytes
  Put(ds, 0x00100020, "PID1");
  Put(ds, 0x00100030, "19700215");
  Put(ds, 0x00101020, "1.82");
  Put(ds, 0x0020000D, "1.2.3");
  Put(ds, 0x00080020, "20240131");
  Put(ds, 0x0020000E, "1.2.3.4");
  Put(ds, 0x00080060, "CT\\MR");
  Put(ds, 0x00200011, "7");
  Put(ds, 0x00200013, "3\\4");  // two values of IS
  PutEmpty(ds, 0x00081030);     // present without value
  TPacsDatasetDBMap map(db());
  // Set before the fill to show that an element present without a value leaves the column's
  // earlier content alone.
  map.StudyRow().FindItem("dcm081030")->SetAsString("kept");

  ASSERT_TRUE(map.FillFromDataset(ds));

  // The expected text is UTF-8, so this also checks the conversion from the dataset's Latin-1.
  EXPECT_EQ(Column(map.PatientRow(), "dcm100010"), "Müller^Jürgen");
  EXPECT_EQ(Column(map.PatientRow(), "dcm100020"), "PID1");
  EXPECT_EQ(Column(map.PatientRow(), "dcm100030"), "1970-02-15");
  EXPECT_DOUBLE_EQ(map.PatientRow().FindItem("dcm101020")->GetAsDouble(), 1.82);
  EXPECT_EQ(Column(map.PatientRow(), "id"), "<unset>");  // bookkeeping columns untouched
  EXPECT_EQ(Column(map.StudyRow(), "dcm20000d"), "1.2.3");
  EXPECT_EQ(Column(map.StudyRow(), "dcm080020"), "2024-01-31");
  EXPECT_EQ(Column(map.StudyRow(), "dcm081030"), "kept");
  EXPECT_EQ(Column(map.StudyRow(), "serverpatid"), "<unset>");
  // A text column keeps both values with the backslash between them, whereas the number column
  // below can take only the first one.
  EXPECT_EQ(Column(map.SeriesRow(), "dcm080060"), "CT\\MR");
  EXPECT_EQ(map.SeriesRow().FindItem("dcm200011")->GetAsInteger(), 7);
  EXPECT_EQ(map.InstanceRow().FindItem("dcm200013")->GetAsInteger(), 3);
  // Exactly one line: the two values of the instance number are reported, the joined modality text
  // is not. The report does not count as a problem, so LastState stays kNoProblem.
  EXPECT_EQ(t_.Log().Matching("[DicomToDB] Data element has more then one value.").size(), 1u);
  EXPECT_EQ(map.LastState(), TBaseDatasetDBMap::kNoProblem);
}

TEST_F(DatasetDBMapTest, OverlongTextIsCutByCharactersAndStoredAsValidUTF8) {
  // 70 characters in 77 bytes.
  std::string description;
  for (int i = 0; i < 7; ++i) description += "Übersicht ";
  TDicomDataset ds;
  Put(ds, 0x00080005, "ISO_IR 192");
  Put(ds, 0x0020000D, "1.2.3");
  Put(ds, 0x00081030, description);
  TPacsDatasetDBMap map(db());

  ASSERT_TRUE(map.FillFromDataset(ds));

  // Six words of 10 characters and 4 more make 64 characters in 71 bytes. A cut at 64 bytes would
  // already end inside the sixth word, so the comparison tells the two ways of counting apart.
  std::string expected;
  for (int i = 0; i < 6; ++i) expected += "Übersicht ";
  expected += "Über";
  EXPECT_EQ(Column(map.StudyRow(), "dcm081030"), expected);
  // A cut text is noted in the state, yet the fill still succeeds, unlike an overlong identifier.
  EXPECT_EQ(map.LastState(), TBaseDatasetDBMap::kTruncated);
  const std::string message =
      "Truncation - Table: study, Field: dcm081030,  String: " + description + ", max length: 64.";
  EXPECT_EQ(map.ErrorText(), message);
  EXPECT_EQ(t_.Log().Matching("[DicomToDB] " + message).size(), 1u);

  // The map does not fill this column, so the test sets it before storing the row.
  map.StudyRow().FindItem("serverpatid")->SetAsString("P");
  ASSERT_TRUE(db().InsertDataset("study", map.StudyRow()));
  // The connection is closed before isql opens the same database. Reading with a separate program
  // shows what was really stored, independent of this code's own text handling.
  db().SetConnected(false);
  const std::string output = testsupport::RunIsql(t_.Path(), "select dcm081030 from study;\n");
  EXPECT_NE(output.find(expected), std::string::npos) << output;
  EXPECT_TRUE(platform::IsValidUTF8(output)) << output;
}

TEST_F(DatasetDBMapTest, OverlongIdentifiersAreRefused) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    std::string value;
    std::string column;
    int size;
  };
  // The values exceed their columns only slightly: 17 characters for 16, 4 + 62 = 66 for 64, and
  // 17 for 16. This checks the limit itself and not just very long input.
  const std::vector<Case> cases = {
      {"accession of 17 characters", 0x00080050, "ACC45678901234567", "dcm080050", 16},
      {"study UID over 64", 0x0020000D, "1.2." + std::string(62, '7'), "dcm20000d", 64},
      {"patient ID", 0x00100020, std::string(17, 'P'), "dcm100020", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the name column stands before the tested identifier and the description
    // after it. The checks below use this to show that filling stops at the refused column.
    auto row = HandMadeRow({{"ID", ftString, 40},
                            {"HASH", ftString, 40},
                            {"LASTUPDATE", ftDateTime, 0},
                            {"DCM100010", ftString, 64},
                            {c.column, ftString, c.size},
                            {"DCM081030", ftString, 64}});
    TDicomDataset ds;
    Put(ds, 0x00100010, "Doe^Jane");
    Put(ds, c.tag, c.value);
    Put(ds, 0x00081030, "Head");
    TRowMap map(*row, &t_.Log());

    EXPECT_FALSE(map.FillFromDataset(ds));
    EXPECT_EQ(map.LastState(), TBaseDatasetDBMap::kRefused);
    EXPECT_EQ(map.ErrorText(), "Error: A ID value is too long. Table: study, Field: " + c.column +
                                   ",  Value: " + c.value + ", max length: " + std::to_string(c.size) + ".");
    EXPECT_EQ(Column(*row, "dcm100010"), "Doe^Jane");  // before the refusal
    // The identifier is not stored cut, since a shortened ID could be equal to that of something
    // else.
    EXPECT_EQ(Column(*row, c.column), "<unset>");
    EXPECT_EQ(Column(*row, "dcm081030"), "<unset>");  // after it
  }
}

// A sender's value of 10 MB is quoted cut in the map's message, which goes
// to the log and into answers, whether the column is cut or the value
// refused.
TEST_F(DatasetDBMapTest, AValueFromTheDatasetIsQuotedCutInTheMessage) {
  // 10 * 1024 * 1024 characters, so the byte count quoted in the message is 10485760.
  const std::string huge(10485760, 'V');
  const std::string quoted = std::string(256, 'V') + "... (10485760 bytes)";
  struct Case {
    const char* name;
    std::uint32_t tag;
    const char* column;
    std::int32_t state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a text cut to its column", 0x00081030, "dcm081030", TBaseDatasetDBMap::kTruncated,
       "Truncation - Table: study, Field: dcm081030,  String: " + quoted + ", max length: 64."},
      {"an identifier refused", 0x00080050, "dcm080050", TBaseDatasetDBMap::kRefused,
       "Error: A ID value is too long. Table: study, Field: dcm080050,  Value: " + quoted +
           ", max length: 16."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by the cases, and the length check below should see only the lines of the
    // current one.
    t_.Log().Clear();
    auto row = HandMadeRow({{"ID", ftString, 40},
                            {"HASH", ftString, 40},
                            {"LASTUPDATE", ftDateTime, 0},
                            {"DCM081030", ftString, 64},
                            {"DCM080050", ftString, 16}});
    TDicomDataset ds;
    Put(ds, c.tag, huge);
    TRowMap map(*row, &t_.Log());
    // The expected answer follows from the state: true for the cut text, false for the refused
    // identifier.
    EXPECT_EQ(map.FillFromDataset(ds), c.state == TBaseDatasetDBMap::kTruncated);
    EXPECT_EQ(map.LastState(), c.state);
    EXPECT_EQ(map.ErrorText(), c.message);
    // The quoted part is 256 + 20 = 276 characters, so a whole line stays well below 1024. Should
    // the check fail, only the first 200 characters are printed and not the full 10 MB.
    for (const auto& [type, line] : t_.Log().Lines()) EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
  }
}

TEST_F(DatasetDBMapTest, SequenceMemberColumnsTakeTheFirstItem) {
  TSchProStepDatasetDBMap map(db());
  TDicomDataset ds;
  // Two items with different step IDs, so that a map reading the last item or joining both would
  // be noticed.
  Put(PutItem(ds, 0x00400100), 0x00400009, "SPS1");
  Put(PutItem(ds, 0x00400100), 0x00400009, "SPS2");
  // Goes into the existing first item, so both values expected below come from the same one.
  Put(ds.FindElement(0x00400100)->GetItem(0), 0x00400002, "20240301");
  ASSERT_TRUE(map.FillFromDataset(ds));
  // The column name joins the tags of sequence and member, each without its first two zeros:
  // 00400100 and 00400009 give dcm400100_400009.
  EXPECT_EQ(Column(map.Row(), "dcm400100_400009"), "SPS1");
  EXPECT_EQ(Column(map.Row(), "dcm400100_400002"), "2024-03-01");
  // Neither item holds this member, so its column stays unset although the sequence is present.
  EXPECT_EQ(Column(map.Row(), "dcm400100_400001"), "<unset>");
}

TEST_F(DatasetDBMapTest, ColumnNamesOfTheMaps) {
  TPacsDatasetDBMap pacs(db());
  TMWLDatasetDBMap mwl(db());
  TVisitDatasetDBMap visit(db());
  struct Case {
    const char* name;
    const TBaseDatasetDBMap* map;
    std::string path;
    TQRLevel level;
    std::string expected;
  };
  // The level limits which tables of the archive map may be named: the patient's always, the
  // study's from study level down, and the series' and instance's only further below. qrlNone sets
  // no limit. The prefix is the alias of a table and has meaning only within its map: "se" is the
  // series in the archive map and the episode in the worklist map.
  const std::vector<Case> cases = {
      {"patient column at every level", &pacs, "00100010", qrlPatient, "p.dcm100010"},
      {"study column at study level", &pacs, "00080020", qrlStudy, "st.dcm080020"},
      {"study column below patient level", &pacs, "00080020", qrlPatient, ""},
      {"series column at study level", &pacs, "00080060", qrlStudy, ""},
      {"series column at image level", &pacs, "00080060", qrlObjectInstance, "se.dcm080060"},
      {"instance column at series level", &pacs, "00080018", qrlSeries, ""},
      {"instance column without level", &pacs, "00080018", qrlNone, "i.dcm080018"},
      {"study UID names the study", &pacs, "0020000D", qrlSeries, "st.dcm20000D"},
      {"no such column", &pacs, "00181000", qrlNone, ""},
      {"worklist: accession from the request", &mwl, "00080050", qrlNone, "isr.dcm080050"},
      {"worklist: procedure ID from the procedure", &mwl, "00401001", qrlNone, "rp.dcm401001"},
      {"worklist: admission ID from the visit", &mwl, "00380010", qrlNone, "v.dcm380010"},
      {"worklist: episode ID from the episode", &mwl, "00380060", qrlNone, "se.dcm380060"},
      {"worklist: step member", &mwl, "00400100_00400002", qrlNone, "sps.dcm400100_400002"},
      {"one table", &visit, "00380010", qrlNone, "v.dcm380010"},
      {"one table, no column", &visit, "00100010", qrlNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.map->GetColumnName(c.path, true, c.level), c.expected);
  }
  // With false the name comes without the alias and its dot.
  EXPECT_EQ(visit.GetColumnName("00380010", false, qrlNone), "dcm380010");
  // A path that is not made of hex digits throws, and is not treated like a valid tag without a
  // column.
  EXPECT_THROW(pacs.GetColumnName("0010001'", true, qrlNone), EDicomException);
}

TEST_F(DatasetDBMapTest, RelationCountsAreReset) {
  TPacsDatasetDBMap map(db());
  // The counts become the value 0 and not unset, while the other columns, such as the patient's
  // name, are left alone.
  map.ClearRelatedCounts();
  for (auto [row, column] : {std::pair{&map.PatientRow(), "dcm201200"},
                             {&map.PatientRow(), "dcm201204"},
                             {&map.StudyRow(), "dcm201206"},
                             {&map.SeriesRow(), "dcm201209"}}) {
    EXPECT_EQ(Column(*row, column), "0") << column;
  }
  EXPECT_EQ(Column(map.PatientRow(), "dcm100010"), "<unset>");
}

TEST_F(DatasetDBMapTest, TemplateOfAScheduledStepRow) {
  // A new row has no values yet, so everything the template contains comes from the column names.
  std::unique_ptr<TRepDataset> row = db().NewDataset("scheprocstep");
  std::unique_ptr<TDicomDataset> keys = DBSetToDicomSet(*row, true, true);
  // The character set is not a column of the row; it is added by the conversion. ISO_IR 192 stands
  // for UTF-8.
  EXPECT_EQ(querytest::Values(*keys, 0x00080005), "ISO_IR 192");
  EXPECT_EQ(querytest::Value(*keys, 0x00401001), "<empty>");
  TDataElement* sequence = keys->FindElement(0x00400100);
  ASSERT_NE(sequence, nullptr);
  // The member columns share one item; a separate item for each column would give eleven.
  ASSERT_EQ(sequence->GetValueCount(), 1);
  std::vector<std::string> members;
  for (int i = 0; i < sequence->GetItem(0).GetCount(); ++i) {
    TDataElement& member = sequence->GetItem(0).GetElement(i);
    EXPECT_EQ(member.GetValueCount(), 0);
    members.push_back(TagToTagText(member.GetTag()));
  }
  // The members come in ascending tag order, so the comparison checks their order as well as their
  // presence.
  EXPECT_EQ(members,
            (std::vector<std::string>{"00080060", "00400001", "00400002", "00400003", "00400004", "00400005",
                                      "00400006", "00400007", "00400009", "00400010", "00400020"}));
  EXPECT_EQ(keys->GetCount(), 3);  // charset, procedure ID, sequence

  // Without members, or without unset columns.
  EXPECT_EQ(DBSetToDicomSet(*row, false, true)->FindElement(0x00400100), nullptr);
  // Gives one column a value, so that it alone remains when unset columns are left out.
  row->FindItem("dcm401001")->SetAsString("RP1");
  std::unique_ptr<TDicomDataset> set = DBSetToDicomSet(*row, true, false);
  // The character set and the procedure ID; the sequence is missing because none of its columns is
  // set.
  EXPECT_EQ(set->GetCount(), 2);
  // Although the row holds "RP1", the element is empty: the conversion takes over which columns
  // there are, not what they contain.
  EXPECT_EQ(querytest::Value(*set, 0x00401001), "<empty>");
}

TEST_F(DatasetDBMapTest, DatasetFromBlob) {
  std::unique_ptr<TRepDataset> row = db().NewDataset("visit");
  // An unset column and one that does not exist both give a null pointer and no exception, so
  // callers need only one test.
  EXPECT_EQ(DicomDatasetFromBlob(*row, "dicomdataset"), nullptr);
  EXPECT_EQ(DicomDatasetFromBlob(*row, "nosuchcolumn"), nullptr);
  TDicomDataset ds;
  Put(ds, 0x00380010, "ADM1");
  // Written under the upper-case name and read back under the lower-case one, so the test also
  // needs column lookup to ignore case.
  querytest::SetBlob(*row, "DICOMDATASET", ds);
  std::unique_ptr<TDicomDataset> read = DicomDatasetFromBlob(*row, "dicomdataset");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(querytest::Value(*read, 0x00380010), "ADM1");
}

TEST_F(DatasetDBMapTest, UnknownTableGivesNoMap) {
  // The constructor itself throws, so a map for an unknown table never comes into being and the
  // mistake does not wait for the first fill.
  EXPECT_THROW(TSingleDatasetDBMap(db(), "nosuchtable", "x"), EDatasetDBMapException);
}

}  // namespace
