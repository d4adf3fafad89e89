#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/DatabaseStructure.h"
#include "platform/Exception.h"
#include "platform/Stream.h"

class TSqlParam;
class TSqlField;

/// Misuse of a row value (an accessor its kind lacks), an unknown column
/// kind, a table unfit for replication, or a malformed row image.
VR_DECLARE_EXCEPTION(ERepDataException, Exception);
/// A text that cannot be converted to a row value's kind.
VR_DECLARE_EXCEPTION(EConvertError, Exception);

/// One typed column value of a row. A value that is not set is NULL. The
/// base raises ERepDataException "Not implemented!" for every accessor; each
/// kind implements its own typed pair, the text form, the row image, Clear
/// and Clone. Not shared between threads while it changes.
class TRepDataItem {
 public:
  /// `name` is stored in lower case.
  TRepDataItem(std::string_view name, std::int32_t size, TDBFieldType kind);
  virtual ~TRepDataItem() = default;
  TRepDataItem(const TRepDataItem&) = delete;
  TRepDataItem& operator=(const TRepDataItem&) = delete;

  const std::string& Name() const { return name_; }
  /// Declared character length of a text column, else 0.
  std::int32_t Size() const { return size_; }
  TDBFieldType Kind() const { return kind_; }
  bool IsSet() const { return isSet_; }

  /// The blob's own stream, moved to its start; owned by the item.
  virtual TStream& GetAsBlob();
  virtual bool GetAsBoolean() const;
  /// Days since 1899-12-30.
  virtual double GetAsDateTime() const;
  virtual double GetAsDouble() const;
  virtual std::int64_t GetAsInteger() const;
  virtual std::string GetAsString() const;
  /// Copies the whole of `stream` (from its start) unless it is the item's
  /// own.
  virtual void SetAsBlob(TStream& stream);
  virtual void SetAsBoolean(bool value);
  virtual void SetAsDateTime(double value);
  virtual void SetAsDouble(double value);
  virtual void SetAsInteger(std::int64_t value);
  /// Raises EConvertError for text the kind cannot read.
  virtual void SetAsString(std::string_view value);
  /// Reads one row-image encoding at the stream's position. Raises
  /// ERepDataException for an unknown marker or an encoding that does not
  /// fit in the bytes left.
  virtual void LoadFromStream(TStream& stream);
  /// Writes the item's row-image encoding at the stream's position.
  virtual void SaveToStream(TStream& stream) const;
  virtual void Clear();
  virtual std::unique_ptr<TRepDataItem> Clone() const;

  /// Appends the row-image encoding to `image`.
  virtual void AppendImage(std::string& image) const;

 protected:
  bool isSet_ = false;

 private:
  std::string name_;
  std::int32_t size_;
  TDBFieldType kind_;
};

/// Kind 1: a signed 64-bit integer.
class TRepDataInteger : public TRepDataItem {
 public:
  TRepDataInteger(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftInteger) {}
  std::int64_t GetAsInteger() const override { return value_; }
  void SetAsInteger(std::int64_t value) override;
  /// The decimal digits, "0" when not set.
  std::string GetAsString() const override;
  /// Empty text changes nothing; otherwise a 64-bit decimal integer.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;

 private:
  std::int64_t value_ = 0;
};

/// Kind 2: an IEEE 754 double.
class TRepDataDouble : public TRepDataItem {
 public:
  TRepDataDouble(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftFloat) {}
  double GetAsDouble() const override { return value_; }
  void SetAsDouble(double value) override;
  /// 17 significant digits in scientific notation, " 1.5000000000000000E+000".
  std::string GetAsString() const override;
  /// Empty text changes nothing; a text that is not a number raises.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;

 private:
  double value_ = 0.0;
};

/// Kind 3: a date-time as days since 1899-12-30.
class TRepDataDateTime : public TRepDataItem {
 public:
  TRepDataDateTime(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftDateTime) {}
  double GetAsDateTime() const override { return value_; }
  void SetAsDateTime(double value) override;
  /// "YYYY-MM-DD", "hh:nn:ss" or "YYYY-MM-DD hh:nn:ss"; empty when not set.
  std::string GetAsString() const override;
  /// Reads the three forms GetAsString writes; empty text changes nothing.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;

 private:
  double value_ = 0.0;
};

/// Kind 4: UTF-8 text as the database delivers it.
class TRepDataString : public TRepDataItem {
 public:
  TRepDataString(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftString) {}
  std::string GetAsString() const override { return value_; }
  /// Stores any text, also an empty one, and sets the item.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;
  const std::string& Value() const { return value_; }

 private:
  std::string value_;
};

/// Kind 5: a boolean.
class TRepDataBoolean : public TRepDataItem {
 public:
  TRepDataBoolean(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftBoolean) {}
  bool GetAsBoolean() const override { return value_; }
  void SetAsBoolean(bool value) override;
  /// "-" for true, "0" for false.
  std::string GetAsString() const override;
  /// "true"/"false" in any case, a number (non-zero is true) or "-" (the
  /// printed form of true); empty text changes nothing.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  /// Unsets the item; the stored value stays.
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;

 private:
  bool value_ = false;
};

/// Kind 6: bytes held in a memory stream owned by the item.
class TRepDataBlob : public TRepDataItem {
 public:
  TRepDataBlob(std::string_view name, std::int32_t size) : TRepDataItem(name, size, ftBlob) {}
  TStream& GetAsBlob() override;
  void SetAsBlob(TStream& stream) override;
  /// The whole content.
  std::string GetAsString() const override;
  /// Replaces the content; set exactly when the text is not empty.
  void SetAsString(std::string_view value) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) const override;
  void Clear() override;
  std::unique_ptr<TRepDataItem> Clone() const override;
  void AppendImage(std::string& image) const override;
  std::string_view View() const { return stream_.View(); }

 private:
  TMemoryStream stream_;
};

/// A new item of a kind 1 to 6; any other kind raises ERepDataException
/// "Unexpected data type.".
std::unique_ptr<TRepDataItem> NewRepDataItem(std::string_view name, TDBFieldType kind, std::int32_t size);

/// A row: a table name (lower case) and an owned, ordered list of items.
class TBaseDataset {
 public:
  explicit TBaseDataset(std::string_view tableName);
  virtual ~TBaseDataset() = default;
  TBaseDataset(const TBaseDataset&) = delete;
  TBaseDataset& operator=(const TBaseDataset&) = delete;

  /// A row with one unset item per column of `table`, in column order.
  static std::unique_ptr<TBaseDataset> CreateFromStructure(const TDBTableStructure& table);

  const std::string& TableName() const { return tableName_; }
  /// Appends a new item; raises "Unexpected data type." for kinds outside 1-6.
  TRepDataItem& AddItem(std::string_view name, TDBFieldType kind, std::int32_t size);
  int GetCount() const { return static_cast<int>(items_.size()); }
  /// Raises ERepDataException for an index out of range.
  TRepDataItem& GetItem(int index) const;
  /// The first item of that name (compared in lower case), or nullptr.
  TRepDataItem* FindItem(std::string_view name) const;
  void ClearValues();
  /// "name: value; name: value" over every item but blobs, for log lines.
  /// Password digests and salts print as "***".
  std::string GetAsText() const;
  /// Stores the upper-case hex SHA-1 of the row image of items 2 onwards
  /// (LASTUPDATE and the data columns) in item 1.
  void CalcHash();
  /// The whole row image, item by item.
  void SaveToStream(TStream& stream) const;
  void LoadFromStream(TStream& stream);
  /// Appends the row image of items `from` onwards to `image`.
  void AppendImage(std::string& image, int from = 0) const;

 protected:
  void AppendItem(std::unique_ptr<TRepDataItem> item) { items_.push_back(std::move(item)); }

 private:
  std::vector<std::unique_ptr<TRepDataItem>> items_;
  std::string tableName_;
};

/// A row of a replicated table: items 0, 1 and 2 are "id", "hash" and
/// "lastupdate".
class TRepDataset : public TBaseDataset {
 public:
  /// Raises ERepDataException "Table is unsuitable for replication." when the
  /// table does not begin with ID, HASH, LASTUPDATE.
  explicit TRepDataset(const TDBTableStructure& table);
  /// A checked copy of any row.
  static std::unique_ptr<TRepDataset> CreateFromDataset(const TBaseDataset& row);
  /// An unchecked copy.
  std::unique_ptr<TRepDataset> Clone() const;

 private:
  explicit TRepDataset(std::string_view tableName) : TBaseDataset(tableName) {}
  void CheckReplicable() const;
};

/// Rows of a query, owned. Holds TBaseDataset and TRepDataset rows.
class TBaseDataList {
 public:
  TBaseDataList() = default;
  TBaseDataList(const TBaseDataList&) = delete;
  TBaseDataList& operator=(const TBaseDataList&) = delete;

  TBaseDataset& Add(std::unique_ptr<TBaseDataset> row);
  /// Takes the row out of the list and frees it.
  void Remove(TBaseDataset* row);
  int GetCount() const { return static_cast<int>(rows_.size()); }
  TBaseDataset& GetItem(int index) const;
  /// Orders the rows by a comparison giving <0, 0 or >0 (stable).
  void Sort(const std::function<int(const TBaseDataset&, const TBaseDataset&)>& compare);

 private:
  std::vector<std::unique_ptr<TBaseDataset>> rows_;
};

/// Replicated rows sent to or received from a peer, owned.
class TRepDataList {
 public:
  TRepDataList() = default;
  TRepDataList(const TRepDataList&) = delete;
  TRepDataList& operator=(const TRepDataList&) = delete;

  TRepDataset& Add(std::unique_ptr<TRepDataset> row);
  int GetCount() const { return static_cast<int>(rows_.size()); }
  TRepDataset& GetItem(int index) const;

 private:
  std::vector<std::unique_ptr<TRepDataset>> rows_;
};

/// Binds an item to a statement parameter by its kind: NULL when not set;
/// text and blob bytes as text (a blob column receives the bytes).
void SetParamFromItem(const TRepDataItem& item, TSqlParam param);
/// Reads a result column into an item by the item's kind. A NULL column
/// leaves the item unset.
void SetItemFromField(TRepDataItem& item, const TSqlField& field);
