/*
 * Reads the table and column design of a database through its SQL connection, writes that design
 * as an XML document, and carries row triples over streams in a binary form. Loading runs from the
 * database to each table and on to its columns; the database level opens the transaction that the
 * table level relies on. SQL column types are reduced to a few kinds, whose words end up in the
 * document. Since the document follows the order of the table list, that order is settled at the
 * end of loading. The triples are independent of the structure and share only the stream type with
 * it.
 */
#include "db/DatabaseStructure.h"

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>
#include <stdexcept>

#include "platform/Exception.h"
#include "platform/Text.h"

namespace {

constexpr std::string_view kDeleteTable = "SYS_REP_DELETE";

using platform::Trim;
using platform::UpperAscii;

using platform::SameTextAscii;

// The colon counts as a separator too, so both "C:\data\pacs.fdb" and "server:pacs.fdb" give
// "pacs.fdb". A path that ends in a separator gives an empty name.
std::string FileNamePart(const std::string& path) {
  size_t pos = path.find_last_of("\\/:");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Lets pugixml write straight into a TStream. It keeps only a reference, so the stream must
// outlive the writer.
class TStreamWriter : public pugi::xml_writer {
 public:
  explicit TStreamWriter(TStream& stream) : stream_(stream) {}
  void write(const void* data, size_t size) override { stream_.WriteBuffer(data, size); }

 private:
  TStream& stream_;
};

// Row-triple numbers are little-endian, which is the host order here.
void WriteInt32(TStream& stream, std::int32_t value) { stream.WriteBuffer(&value, sizeof(value)); }

// The length counts bytes, not characters, and no terminator follows. ReadText relies on exactly
// this layout.
void WriteText(TStream& stream, const std::string& text) {
  WriteInt32(stream, static_cast<std::int32_t>(text.size()));
  stream.WriteBuffer(text.data(), text.size());
}

std::string ReadText(TStream& stream) {
  std::int32_t length = 0;
  stream.ReadBuffer(&length, sizeof(length));
  // Checked against what is left before allocating: a peer's stream must
  // not make us reserve gigabytes or read past its end.
  if (length < 0 || length > stream.GetSize() - stream.GetPosition()) throw EReadError("Stream read error");
  std::string text(static_cast<size_t>(length), '\0');
  stream.ReadBuffer(text.data(), text.size());
  return text;
}

}  // namespace

std::string_view DBFieldTypeName(TDBFieldType type) {
  switch (type) {
    case ftInteger:
      return "integer";
    case ftFloat:
      return "float";
    case ftDateTime:
      return "datetime";
    case ftString:
      return "string";
    case ftBoolean:
      return "boolean";
    case ftBlob:
      return "blob";
    default:
      return "unknown";
  }
}

// Several column types fold into one kind, so a structure cannot tell a SmallInt from a LargeInt,
// or a Date from a Timestamp.
TDBFieldType FieldTypeToDBFieldType(TSqlColumnType type) {
  switch (type) {
    case TSqlColumnType::String:
    case TSqlColumnType::FixedChar:
    case TSqlColumnType::Memo:
      return ftString;
    case TSqlColumnType::SmallInt:
    case TSqlColumnType::Integer:
    case TSqlColumnType::LargeInt:
      return ftInteger;
    case TSqlColumnType::Boolean:
      return ftBoolean;
    case TSqlColumnType::Float:
      return ftFloat;
    case TSqlColumnType::Date:
    case TSqlColumnType::Time:
    case TSqlColumnType::Timestamp:
      return ftDateTime;
    case TSqlColumnType::Blob:
    case TSqlColumnType::Bytes:
      return ftBlob;
    default:
      return ftunknown;
  }
}

// ------------------------------------------------------------------- tables

void TDBTableStructure::SetName(const std::string& name) { name_ = UpperAscii(name); }

// A bad index throws std::out_of_range; a negative one becomes a huge unsigned value and is caught
// the same way.
const TDBFieldDef& TDBTableStructure::GetField(int index) const {
  return *fields_.at(static_cast<size_t>(index));
}

// Each field is its own heap object, so the returned reference stays valid while further fields
// are added.
TDBFieldDef& TDBTableStructure::AddField() {
  fields_.push_back(std::make_unique<TDBFieldDef>());
  return *fields_.back();
}

// Appends to the fields already present, so it is meant for a fresh object. Only the existence of
// the default transaction is checked here; starting and ending it is up to the caller.
void TDBTableStructure::LoadFromDatabase(TSqlConnection& connection, const std::string& tableName) {
  TSqlTransaction* transaction = connection.DefaultTransaction();
  if (transaction == nullptr) throw ESqlError("The connection has no default transaction.");
  TSqlQuery query(connection, *transaction);
  query.SetSQL("select * from " + tableName);
  // Preparing describes the columns; no row needs to be read.
  query.Prepare();
  SetName(tableName);
  std::vector<std::string> key = connection.GetPrimaryKeyColumns(*transaction, tableName);
  for (int i = 0; i < query.FieldCount(); ++i) {
    const TSqlColumn& column = query.Field(i).Column();
    TDBFieldDef& field = AddField();
    field.Name = column.Name;
    field.FieldType = FieldTypeToDBFieldType(column.Type);
    if (field.FieldType == ftString) field.Size = column.CharLength;
    // An exact comparison, so the key list and the query must report a column in the same
    // spelling.
    field.PrimaryKey = std::find(key.begin(), key.end(), column.Name) != key.end();
    field.Required = column.Required;
  }
}

// ----------------------------------------------------------------- database

void TDatabaseStructure::LoadFromDatabase(TSqlConnection& connection) {
  // A load that throws leaves this name and the tables read so far behind, so call Clear before
  // trying again on the same object.
  name_ = FileNamePart(connection.DatabaseName());
  TSqlTransaction* transaction = connection.DefaultTransaction();
  if (transaction == nullptr) throw ESqlError("The connection has no default transaction.");
  // A caller that already holds the transaction open keeps it; otherwise
  // the read runs in a transaction of its own.
  const bool ownTransaction = !transaction->InTransaction();
  if (ownTransaction) transaction->Start();
  try {
    for (const std::string& listed : connection.GetTableNames(*transaction)) {
      std::string trimmed(Trim(listed));
      std::string upper = UpperAscii(trimmed);
      if (upper == "SYS_LOCAL_STORAGE" || upper == "SYS_DB_VERSION") continue;
      tables_.push_back(std::make_unique<TDBTableStructure>());
      tables_.back()->LoadFromDatabase(connection, trimmed);
    }
  } catch (...) {
    // The block only reads, so ending its transaction by commit changes no data. A failure of that
    // commit leads to a rollback and is swallowed, so that the caller gets the original error.
    if (ownTransaction) {
      try {
        transaction->Commit();
      } catch (...) {
        transaction->RollbackQuietly();
      }
    }
    throw;
  }
  if (ownTransaction) transaction->Commit();

  // The deletion table trades places with the first table, so every server
  // lists it first and the others in catalogue order.
  for (size_t i = 1; i < tables_.size(); ++i) {
    // From A, B, SYS_REP_DELETE, C the swap makes SYS_REP_DELETE, B, A, C: the former first table
    // takes the vacated place. The loop starts at 1 because a deletion table at index 0 needs no
    // move.
    if (tables_[i]->Name() == kDeleteTable) {
      std::swap(tables_[0], tables_[i]);
      break;
    }
  }
  // Checked after the commit, so this exception leaves no transaction of ours open.
  if (tables_.empty() || tables_[0]->Name() != kDeleteTable) {
    throw Exception("Default table " + std::string(kDeleteTable) + " not found!");
  }
}

void TDatabaseStructure::Clear() {
  name_.clear();
  tables_.clear();
}

const TDBTableStructure& TDatabaseStructure::GetTable(int index) const {
  return *tables_.at(static_cast<size_t>(index));
}

const TDBTableStructure* TDatabaseStructure::FindTable(std::string_view name) const {
  for (const auto& table : tables_) {
    if (SameTextAscii(table->Name(), name)) return table.get();
  }
  return nullptr;
}

// Size and Required are not written, so two structures that differ only in those give the same
// document. Tables and fields appear in list order, and attributes in the order they are appended.
void TDatabaseStructure::SaveToXML(TStream& stream) const {
  pugi::xml_document doc;
  // pugixml writes a declaration of its own, without the encoding, when the document has none.
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = doc.append_child("database");
  root.append_attribute("name") = name_.c_str();
  for (const auto& table : tables_) {
    pugi::xml_node tableNode = root.append_child("table");
    tableNode.append_attribute("name") = table->Name().c_str();
    for (int i = 0; i < table->GetFieldCount(); ++i) {
      const TDBFieldDef& field = table->GetField(i);
      pugi::xml_node fieldNode = tableNode.append_child("field");
      fieldNode.append_attribute("name") = field.Name.c_str();
      // A string_view need not end in a null character, hence the temporary string; pugixml copies
      // the text before it goes away.
      fieldNode.append_attribute("type") = std::string(DBFieldTypeName(field.FieldType)).c_str();
      if (field.PrimaryKey) fieldNode.append_attribute("primkey") = "true";
    }
  }
  // Fixed formatting: two-space indent, LF line ends, no BOM. Peers compare
  // the bytes.
  TStreamWriter writer(stream);
  doc.save(writer, "  ", pugi::format_indent, pugi::encoding_utf8);
}

// ------------------------------------------------------------------ triples

void TDBTableRowTriple::SaveToStream(TStream& stream) const {
  // ID "42" with Hash "ab" takes 4 + 2 + 4 + 2 + 8 = 20 bytes. LoadFromStream must read the parts
  // in this same order.
  WriteText(stream, ID);
  WriteText(stream, Hash);
  stream.WriteBuffer(&LastUpdate, sizeof(LastUpdate));
}

void TDBTableRowTriple::LoadFromStream(TStream& stream) {
  ID = ReadText(stream);
  Hash = ReadText(stream);
  stream.ReadBuffer(&LastUpdate, sizeof(LastUpdate));
}

TDBTableRowTriple& TDBTableRowTripleList::GetItem(int index) const {
  return *items_.at(static_cast<size_t>(index));
}

void TDBTableRowTripleList::Add(std::unique_ptr<TDBTableRowTriple> triple) {
  items_.push_back(std::move(triple));
}

int TDBTableRowTripleList::IndexOf(const TDBTableRowTriple& triple) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i]->ID == triple.ID) return static_cast<int>(i);
  }
  return -1;
}

void TDBTableRowTripleList::Delete(int index) {
  // Tested explicitly because erasing at an invalid position is undefined behaviour, not an
  // exception.
  if (index < 0 || index >= GetCount()) throw std::out_of_range("Triple index out of bounds.");
  items_.erase(items_.begin() + index);
}

// No count is written: LoadFromStream takes everything up to the end of the stream as triples, so
// nothing else may follow the list.
void TDBTableRowTripleList::SaveToStream(TStream& stream) const {
  for (const auto& triple : items_) triple->SaveToStream(stream);
}

void TDBTableRowTripleList::LoadFromStream(TStream& stream) {
  while (stream.GetPosition() < stream.GetSize()) {
    auto triple = std::make_unique<TDBTableRowTriple>();
    triple->LoadFromStream(stream);
    // Added only once it is read completely, so a half-read triple never enters the list.
    items_.push_back(std::move(triple));
  }
}
