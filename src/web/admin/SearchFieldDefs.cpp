/*
 * Builds "key=description" lists for the settings forms. A Fill mixes fixed tags with the columns
 * of archive tables: AddColumnsOf fetches an empty row of a table and passes it to the virtual
 * AddTableFields, which the two routing catalogues override to filter by value representation.
 * AddTableFieldsIf then drops columns that are no plain tag and keys already listed, so the order
 * of the calls decides the order of the list. The saved-query catalogue does not take this path
 * and copies its lines from table rows.
 */
#include "web/admin/SearchFieldDefs.h"

#include <memory>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/Text.h"

namespace {

constexpr const char* kArchiveTables[] = {"patients", "study", "dicomseries", "dicominstan"};

// A line without "=" is its own key, because substr takes the whole line when find returns npos.
std::string_view KeyOf(std::string_view line) { return line.substr(0, line.find('=')); }

bool AcceptText(std::uint32_t tag) { return IsTextValueRep(tag); }
bool AcceptNonText(std::uint32_t tag) { return !IsTextValueRep(tag); }

}  // namespace

bool IsTextValueRep(std::uint32_t tag) { return IsStringVR(DataDictionary().GetValueRep(tag)); }

void TSearchFieldDefs::AddTableFields(const TBaseDataset& row) { AddTableFieldsIf(row, nullptr); }

void TSearchFieldDefs::AddTableFieldsIf(const TBaseDataset& row, bool (*accept)(std::uint32_t tag)) {
  for (int i = 0; i < row.GetCount(); ++i) {
    const std::string path = DBColumnNameToTagPath(row.GetItem(i).Name());
    // Eight characters: a plain attribute. ID, HASH, LASTUPDATE and the
    // sequence members ("…_…") are longer or shorter.
    if (path.size() != 8 || !IsHexText(path)) continue;
    // Going through the number gives the key one spelling, so the repeat test and later DeleteKey
    // calls compare like with like.
    const std::uint32_t tag = TagTextToTag(path);
    const std::string key = TagToTagText(tag);
    if (IndexOfName(key) >= 0) continue;
    if (accept && !accept(tag)) continue;
    Lines.push_back(key + "=" + DataDictionary().GetName(tag));
  }
}

void TSearchFieldDefs::Fill(TDBInterface&) {}

void TSearchFieldDefs::AddTag(std::uint32_t tag) {
  Lines.push_back(TagToTagText(tag) + "=" + DataDictionary().GetName(tag));
}

int TSearchFieldDefs::IndexOfName(std::string_view key) const {
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (platform::SameTextAscii(KeyOf(Lines[i]), key)) return static_cast<int>(i);
  }
  return -1;
}

void TSearchFieldDefs::DeleteKey(std::string_view key) {
  for (auto it = Lines.begin(); it != Lines.end(); ++it) {
    // This comparison respects letter case, unlike IndexOfName, so hexadecimal digits must be
    // given in upper case.
    if (KeyOf(*it) == key) {
      Lines.erase(it);
      return;
    }
  }
  throw ESearchFieldDefsException("List index out of bounds: no line " + std::string(key));
}

void TSearchFieldDefs::AddColumnsOf(TDBInterface& db, std::string_view table) {
  // The empty row is built from the table structure the database layer
  // holds in memory: no query per column.
  std::unique_ptr<TRepDataset> row = db.NewDataset(table);
  if (!row) throw ESearchFieldDefsException("Unable to find database table " + std::string(table));
  // A virtual call: in the routing catalogues it applies their text or non-text filter.
  AddTableFields(*row);
}

void TQueryShortcuts::Fill(TDBInterface& db) {
  std::unique_ptr<TBaseDataList> rows = db.SelectTable("pacsqueryshortcuts", TDBInterface::kMaxRows);
  if (!rows) return;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const TRepDataItem* id = row.FindItem("id");
    const TRepDataItem* name = row.FindItem("name");
    // A row without one of the columns still gives a line, with that side of the "=" empty.
    Lines.push_back((id ? id->GetAsString() : std::string()) + "=" +
                    (name ? name->GetAsString() : std::string()));
  }
}

void TQuerySearchFieldDefs::Fill(TDBInterface& db) {
  // Added before the tables so that these two head the list; the repeat test then skips their
  // columns.
  AddTag(0x00100020);
  AddTag(0x00100021);
  for (const char* table : kArchiveTables) AddColumnsOf(db, table);
}

void TPACSPatientsSearchFieldDefs::Fill(TDBInterface& db) {
  AddColumnsOf(db, "patients");
  // Must follow AddColumnsOf, and throws when the table has no such column.
  DeleteKey("00100010");
}

void TPACSStudySearchFieldDefs::Fill(TDBInterface& db) {
  AddColumnsOf(db, "study");
  DeleteKey("00080020");
  DeleteKey("00080030");
  AddTag(0x00201208);
  AddTag(0x00201206);
  AddTag(0x00080061);
}

void TPACSSeriesSearchFieldDefs::Fill(TDBInterface& db) {
  AddColumnsOf(db, "dicomseries");
  DeleteKey("00080021");
  DeleteKey("00080031");
}

void TRISPatientsSearchFieldDefs::Fill(TDBInterface& db) {
  AddTag(0x00100020);
  AddTag(0x00100021);
  AddColumnsOf(db, "patients");
}

void TAutoRoutingStringFieldDefs::AddTableFields(const TBaseDataset& row) {
  AddTableFieldsIf(row, &AcceptText);
}

void TAutoRoutingStringFieldDefs::Fill(TDBInterface& db) {
  AddTag(0x00100020);
  AddTag(0x00100021);
  for (const char* table : kArchiveTables) AddColumnsOf(db, table);
}

void TAutoRoutingNumAndDateFieldDefs::AddTableFields(const TBaseDataset& row) {
  AddTableFieldsIf(row, &AcceptNonText);
}

void TAutoRoutingNumAndDateFieldDefs::Fill(TDBInterface& db) {
  // Goes in without the value representation test, which applies to table columns only.
  AddTag(0x00180050);
  for (const char* table : kArchiveTables) AddColumnsOf(db, table);
}
