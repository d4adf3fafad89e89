/*
 * Carries attributes between DICOM datasets and database rows, using column names that encode tag
 * paths. A fill walks a row's columns, finds the matching elements and writes their values,
 * cutting or refusing texts that are too long; the outcome stays in the map's state and error text
 * for the caller to read. The maps differ in the rows they own and in FindColumn, on which the
 * lookups of column name and length rest. Two free functions produce datasets from rows: one loads
 * a stored blob, the other makes empty elements from the column names.
 */
#include "archive/DatasetDBMap.h"

#include <cstdio>

#include "db/DBInterface.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// The relation counts a stored object's rows carry; the database's triggers
// count them once the rows exist.
constexpr std::array<std::string_view, 6> kRelationCountColumns = {"dcm201200", "dcm201202", "dcm201204",
                                                                   "dcm201206", "dcm201208", "dcm201209"};

// A missing row becomes an exception here, so a map that was constructed has all its rows and its
// methods dereference them without a check.
std::unique_ptr<TRepDataset> NewRow(TDBInterface& db, std::string_view table) {
  std::unique_ptr<TRepDataset> row = db.NewDataset(table);
  if (!row) throw EDatasetDBMapException("Unable to find database table " + std::string(table));
  return row;
}

// The format must take three strings and then one integer, in the order table, column, value,
// size; nothing checks this at run time.
std::string FormatMessage(const char* format, std::string_view table, std::string_view column,
                          std::string_view value, std::int32_t size) {
  // The value is the sender's: cut and on one line, as it lands in the log
  // and in answers.
  const std::string t(table), c(column), v = platform::LogSafeText(value);
  // This first call only measures. The second may write one byte more than the text's size,
  // because the terminating zero lands on the string's own terminator.
  const int needed = std::snprintf(nullptr, 0, format, t.c_str(), c.c_str(), v.c_str(), size);
  std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
  std::snprintf(text.data(), text.size() + 1, format, t.c_str(), c.c_str(), v.c_str(), size);
  return text;
}

}  // namespace

// For a VR not listed here FillRow stores the first value only, so adding or removing a case
// changes what multi-valued attributes leave in their columns.
bool IsJoinedTextVR(TValueRep vr) {
  switch (vr) {
    case VR_CS:
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_ST:
    case VR_UI:
    case VR_UT:
      return true;
    default:
      return false;
  }
}

// Cutting an identifier could make two different ones equal, for example two UIDs that differ only
// in their last digits. The listed tags are matched whatever VR is passed; any other tag counts
// only as UI.
bool IsIdentifierAttribute(std::uint32_t tag, TValueRep vr) {
  switch (tag) {
    case 0x00100020:  // Patient ID
    case 0x00080050:  // Accession Number
    case 0x00401001:  // Requested Procedure ID
    case 0x00400009:  // Scheduled Procedure Step ID
    case 0x00380060:  // Service Episode ID
    case 0x00380010:  // Admission ID
      return true;
    default:
      return vr == VR_UI;
  }
}

// ------------------------------------------------------------------ base map

TBaseDatasetDBMap::TBaseDatasetDBMap(TBufferedEventLog* log) : log_(log) {}

TBaseDatasetDBMap::~TBaseDatasetDBMap() = default;

bool TBaseDatasetDBMap::FillFromDataset(TDicomDataset&) { return true; }

std::string TBaseDatasetDBMap::GetColumnName(std::string_view tagPath, bool withAlias, TQRLevel level) const {
  std::string column = TagPathToDBColumnName(tagPath);
  // A key the tables have no column for would make the whole statement
  // fail; it is answered from the stored dataset instead.
  const TColumn found = FindColumn(column, level);
  if (found.Item == nullptr) return {};
  return withAlias ? std::string(found.Alias) + "." + column : column;
}

std::size_t TBaseDatasetDBMap::GetTextColumnLength(std::string_view tagPath, TQRLevel level) const {
  const TColumn found = FindColumn(TagPathToDBColumnName(tagPath), level);
  return found.Item != nullptr ? TextColumnLength(*found.Item) : 0;
}

TBaseDatasetDBMap::TColumn TBaseDatasetDBMap::FindColumn(std::string_view, TQRLevel) const { return {}; }

// The size is tested for being positive before the cast, as a negative one would turn into a huge
// length.
std::size_t TextColumnLength(const TRepDataItem& item) {
  return item.Kind() == ftString && item.Size() > 0 ? static_cast<std::size_t>(item.Size()) : 0;
}

// The loop runs over the row's columns and not over the dataset, so attributes without a column
// are passed over silently. Character sets are read once, from the dataset given, and also serve
// values found inside its sequences.
bool TBaseDatasetDBMap::FillRow(TBaseDataset& row, std::string_view tableName, TDicomDataset& dataset) {
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  for (int i = 0; i < row.GetCount(); ++i) {
    TRepDataItem& item = row.GetItem(i);
    if (!item.Name().starts_with("dcm")) continue;
    const std::string path = DBColumnNameToTagPath(item.Name());
    if (path.empty()) continue;
    TDataElement* element = FindElementByTagPath(dataset, path);
    if (element == nullptr || element->GetValueCount() == 0) continue;

    const TValueRep vr = element->GetValueRep();
    // Here the column's kind, not the VR, selects the getter, and only value 0 is stored: 3\4 in
    // an integer column leaves 3 and a warning.
    if (!IsJoinedTextVR(vr)) {
      if (element->GetValueCount() > 1 && log_ != nullptr) {
        log_->Warning("[DicomToDB] Data element has more then one value.");
      }
      switch (item.Kind()) {
        case ftInteger:
          item.SetAsInteger(element->GetInteger(0));
          break;
        case ftFloat:
          item.SetAsDouble(element->GetFloat(0));
          break;
        case ftDateTime:
          item.SetAsDateTime(element->GetDateTime(0));
          break;
        case ftString:
          item.SetAsString(element->GetString(0));
          break;
        default:
          break;  // boolean and blob columns hold no attribute values
      }
      continue;
    }

    std::string text;
    // Each value is decoded on its own before joining, and UIDs are taken as they are. The length
    // test below sees the joined text, separators included: ORIGINAL and PRIMARY make 8 + 1 + 7 =
    // 16 characters.
    for (int v = 0; v < element->GetValueCount(); ++v) {
      if (v > 0) text += '\\';
      const std::string raw = element->GetString(v);
      text += vr == VR_UI ? raw : DecodeDicomString(raw, vr, charsets);
    }
    // Sizes of text columns count characters, so values are measured and
    // cut in code points: a cut inside a UTF-8 sequence would make the
    // database refuse the whole row.
    const std::size_t size = TextColumnLength(item);
    // A size of 0 means no limit is known, so the text then goes in whole. With a size of 64, a
    // text of 64 characters passes and one of 65 is refused or cut.
    if (size > 0 && platform::CountUTF8Characters(text) > size) {
      if (IsIdentifierAttribute(element->GetTag(), vr)) {
        lastState_ = kRefused;
        errorText_ =
            FormatMessage("Error: A ID value is too long. Table: %s, Field: %s,  Value: %s, max length: %d.",
                          tableName, item.Name(), text, item.Size());
        return false;
      }
      // The comparison keeps an earlier kRefused from being lowered by a cut in a later fill,
      // while the error text is replaced each time.
      if (lastState_ < kTruncated) lastState_ = kTruncated;
      errorText_ = FormatMessage("Truncation - Table: %s, Field: %s,  String: %s, max length: %d.", tableName,
                                 item.Name(), text, item.Size());
      if (log_ != nullptr) log_->Warning("[DicomToDB] " + errorText_);
      text = std::string(platform::FirstUTF8Characters(text, size));
    }
    item.SetAsString(text);
  }
  return true;
}

// ----------------------------------------------------------- one-table maps

TSingleDatasetDBMap::TSingleDatasetDBMap(TDBInterface& db, std::string tableName, std::string alias)
    : TBaseDatasetDBMap(db.GetLog()), tableName_(std::move(tableName)), alias_(std::move(alias)) {
  // The parameter has been moved from by now, so the table name must come from the member.
  row_ = NewRow(db, tableName_);
}

TSingleDatasetDBMap::~TSingleDatasetDBMap() = default;

bool TSingleDatasetDBMap::FillFromDataset(TDicomDataset& dataset) {
  return FillRow(*row_, tableName_, dataset);
}

// The alias is returned as a view into the map's own string, so the result must not outlive the
// map. The level plays no part with a single table.
TBaseDatasetDBMap::TColumn TSingleDatasetDBMap::FindColumn(std::string_view column, TQRLevel) const {
  return {row_->FindItem(column), alias_};
}

// ---------------------------------------------------------------- PACS map

TPacsDatasetDBMap::TPacsDatasetDBMap(TDBInterface& db) : TBaseDatasetDBMap(db.GetLog()) {
  instanceRow_ = NewRow(db, "dicominstan");
  patientRow_ = NewRow(db, "patients");
  seriesRow_ = NewRow(db, "dicomseries");
  studyRow_ = NewRow(db, "study");
}

TPacsDatasetDBMap::~TPacsDatasetDBMap() = default;

bool TPacsDatasetDBMap::FillFromDataset(TDicomDataset& dataset) {
  // Rows filled before a refusal keep their new values, so the result must be checked before any
  // of them is written. A column name that several tables share is filled in each of their rows.
  return FillRow(*patientRow_, "patients", dataset) && FillRow(*studyRow_, "study", dataset) &&
         FillRow(*seriesRow_, "dicomseries", dataset) && FillRow(*instanceRow_, "dicominstan", dataset);
}

TBaseDatasetDBMap::TColumn TPacsDatasetDBMap::FindColumn(std::string_view column, TQRLevel level) const {
  // The order of these tests decides which table names a shared column. The level tests hold back
  // aliases of tables the statement does not join, since naming one would make it fail.
  if (const TRepDataItem* item = patientRow_->FindItem(column)) return {item, "p"};
  if (level != qrlPatient) {
    if (const TRepDataItem* item = studyRow_->FindItem(column)) return {item, "st"};
  }
  if (level == qrlSeries || level == qrlObjectInstance || level == qrlNone) {
    if (const TRepDataItem* item = seriesRow_->FindItem(column)) return {item, "se"};
  }
  if (level == qrlObjectInstance || level == qrlNone) {
    if (const TRepDataItem* item = instanceRow_->FindItem(column)) return {item, "i"};
  }
  return {};
}

// Call this after FillFromDataset: the counts are tag columns too, so a fill would overwrite the
// zeros with counts the dataset carries. A row lacking one of the columns is simply skipped, and
// the instance row is not touched.
void TPacsDatasetDBMap::ClearRelatedCounts() {
  for (TRepDataset* row : {patientRow_.get(), studyRow_.get(), seriesRow_.get()}) {
    for (std::string_view column : kRelationCountColumns) {
      if (TRepDataItem* item = row->FindItem(column)) item->SetAsInteger(0);
    }
  }
}

// ------------------------------------------------------------ worklist map

TMWLDatasetDBMap::TMWLDatasetDBMap(TDBInterface& db) : TBaseDatasetDBMap(db.GetLog()) {
  imagServReqRow_ = NewRow(db, "imagservrequ");
  patientRow_ = NewRow(db, "patients");
  reqProcedureRow_ = NewRow(db, "requesproced");
  schProcStepRow_ = NewRow(db, "scheprocstep");
  serviceEpisodeRow_ = NewRow(db, "servicepisod");
  visitRow_ = NewRow(db, "visit");
}

TMWLDatasetDBMap::~TMWLDatasetDBMap() = default;

TBaseDatasetDBMap::TColumn TMWLDatasetDBMap::FindColumn(std::string_view column, TQRLevel) const {
  // The array order is the precedence. Here "se" is the service episode, whereas the PACS map uses
  // it for the series, so names from the two maps cannot be mixed in one statement. The aliases
  // are literals and remain valid after the array is gone.
  const std::pair<const TRepDataset*, std::string_view> order[] = {
      {patientRow_.get(), "p"}, {serviceEpisodeRow_.get(), "se"}, {imagServReqRow_.get(), "isr"},
      {visitRow_.get(), "v"},   {reqProcedureRow_.get(), "rp"},   {schProcStepRow_.get(), "sps"}};
  for (const auto& [row, alias] : order) {
    if (const TRepDataItem* item = row->FindItem(column)) return {item, alias};
  }
  return {};
}

// -------------------------------------------------------- blob and template

std::unique_ptr<TDicomDataset> DicomDatasetFromBlob(const TBaseDataset& row, std::string_view columnName) {
  TRepDataItem* item = row.FindItem(columnName);
  if (item == nullptr || !item->IsSet()) return nullptr;
  auto dataset = std::make_unique<TDicomDataset>();
  dataset->LoadFromStream(item->GetAsBlob(), TExplicitVRLittleEndian);
  return dataset;
}

namespace {

// The dataset the members of `parentPath` go into: the first item of the
// innermost sequence, each missing sequence on the way added (outermost
// first) with one empty item.
TDicomDataset& SequenceItemFor(TDicomDataset& dataset, std::string_view parentPath) {
  // For the parent path 00400100 this finds or adds that sequence and returns its first item. A
  // second column with the same parent finds the sequence already there, so both members end up in
  // one item.
  TDicomDataset* target = &dataset;
  for (std::uint32_t tag : ParseTagPath(parentPath)) {
    TDataElement* sequence = target->FindElement(tag);
    if (sequence == nullptr) {
      std::unique_ptr<TDataElement> created = CreateDataElement(tag);
      // Only a sequence can hold the next level. The exception is caught in DBSetToDicomSet, which
      // reports the column instead.
      if (!created || created->GetValueRep() != VR_SQ) {
        throw EDicomException("Not a sequence: " + TagToTagText(tag));
      }
      sequence = &target->AddElement(std::move(created));
    }
    if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
    target = &sequence->GetItem(0);
  }
  return *target;
}

}  // namespace

std::unique_ptr<TDicomDataset> DBSetToDicomSet(const TBaseDataset& row, bool withSequenceMembers,
                                               bool withUnsetColumns) {
  auto dataset = std::make_unique<TDicomDataset>();
  SetDatasetCharset(*dataset, 0, "UTF-8");
  for (int i = 0; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (!item.IsSet() && !withUnsetColumns) continue;
    if (!item.Name().starts_with("dcm")) continue;
    try {
      const std::string path = DBColumnNameToTagPath(item.Name());
      if (path.empty()) continue;
      // The last underscore parts the member from its parents: 00400100_00400009 gives the parent
      // path 00400100 and the member 00400009. A path without one belongs at the top level.
      const std::size_t cut = path.rfind('_');
      if (cut != std::string::npos && !withSequenceMembers) continue;
      TDicomDataset& target = cut == std::string::npos
                                  ? *dataset
                                  : SequenceItemFor(*dataset, std::string_view(path).substr(0, cut));
      std::unique_ptr<TDataElement> element =
          CreateElementFromTagText(cut == std::string::npos ? path : path.substr(cut + 1));
      if (!element) throw EDicomException("No element for " + path);
      target.AddElement(std::move(element));
    } catch (const std::exception&) {
      // Any standard exception from this column's steps ends the whole conversion, and the partly
      // built dataset is freed on the way out.
      throw Exception("Error in DBSetToDicomSet i: " + std::to_string(i) + " fieldname: " + item.Name());
    }
  }
  return dataset;
}
