#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/SqlConnection.h"
#include "platform/Stream.h"

/// Column kinds of rows; the numbers are part of the row image and of the
/// structure document.
enum TDBFieldType {
  ftunknown = 0,
  ftInteger = 1,
  ftFloat = 2,
  ftDateTime = 3,
  ftString = 4,
  ftBoolean = 5,
  ftBlob = 6,
};

/// The word of a kind in the structure document ("integer", "unknown", ...).
std::string_view DBFieldTypeName(TDBFieldType type);
/// The kind of a column type of the SQL layer (ftunknown for decimals with
/// a scale, raw bytes and the rest).
TDBFieldType FieldTypeToDBFieldType(TSqlColumnType type);

/// One column of a table.
struct TDBFieldDef {
  std::int32_t Size = 0;  ///< declared character length of a text column, else 0
  TDBFieldType FieldType = ftunknown;
  bool Required = false;
  std::string Name;  ///< as the catalogue reports it
  bool PrimaryKey = false;
};

/// The columns of one table, in "select *" order.
class TDBTableStructure {
 public:
  TDBTableStructure() = default;
  TDBTableStructure(const TDBTableStructure&) = delete;
  TDBTableStructure& operator=(const TDBTableStructure&) = delete;

  /// Reads the columns of `tableName` within the connection's default
  /// transaction, which must be active.
  void LoadFromDatabase(TSqlConnection& connection, const std::string& tableName);

  /// Upper case.
  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);
  int GetFieldCount() const { return static_cast<int>(fields_.size()); }
  const TDBFieldDef& GetField(int index) const;
  TDBFieldDef& AddField();

 private:
  std::string name_;
  std::vector<std::unique_ptr<TDBFieldDef>> fields_;
};

/// The design of the whole database: every user table but SYS_LOCAL_STORAGE
/// and SYS_DB_VERSION, with SYS_REP_DELETE first. Peers compare its document
/// byte for byte.
class TDatabaseStructure {
 public:
  TDatabaseStructure() = default;
  TDatabaseStructure(const TDatabaseStructure&) = delete;
  TDatabaseStructure& operator=(const TDatabaseStructure&) = delete;

  /// Reads the structure through an open connection, in a transaction of its
  /// default transaction object. Does not empty the structure first. Raises
  /// Exception "Default table SYS_REP_DELETE not found!" when the deletion
  /// table is missing; database errors pass unchanged.
  void LoadFromDatabase(TSqlConnection& connection);
  void Clear();

  /// The file-name part of the database path.
  const std::string& Name() const { return name_; }
  int GetCount() const { return static_cast<int>(tables_.size()); }
  const TDBTableStructure& GetTable(int index) const;
  /// The table of that name, ASCII case ignored, or nullptr.
  const TDBTableStructure* FindTable(std::string_view name) const;
  /// Writes the structure document at the stream's position. The same
  /// structure always gives the same bytes.
  void SaveToXML(TStream& stream) const;

 private:
  std::string name_;
  std::vector<std::unique_ptr<TDBTableStructure>> tables_;
};

/// ID, HASH and LASTUPDATE of one row, as peers exchange them.
struct TDBTableRowTriple {
  std::string ID;
  std::string Hash;
  double LastUpdate = 0.0;

  /// 4-byte length and bytes of ID, the same of Hash, 8-byte LastUpdate.
  void SaveToStream(TStream& stream) const;
  /// Raises EReadError when the stream ends inside the triple.
  void LoadFromStream(TStream& stream);
};

/// An owned list of row triples.
class TDBTableRowTripleList {
 public:
  TDBTableRowTripleList() = default;
  TDBTableRowTripleList(const TDBTableRowTripleList&) = delete;
  TDBTableRowTripleList& operator=(const TDBTableRowTripleList&) = delete;

  int GetCount() const { return static_cast<int>(items_.size()); }
  TDBTableRowTriple& GetItem(int index) const;
  void Add(std::unique_ptr<TDBTableRowTriple> triple);
  /// The index of the first triple with the same ID (case counts), or -1.
  int IndexOf(const TDBTableRowTriple& triple) const;
  void Delete(int index);
  void SaveToStream(TStream& stream) const;
  /// Appends triples until the stream's end. A stream that ends inside a
  /// triple raises EReadError; the triples read before stay.
  void LoadFromStream(TStream& stream);

 private:
  std::vector<std::unique_ptr<TDBTableRowTriple>> items_;
};
