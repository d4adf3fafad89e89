#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dicom/data/DataElement.h"

/// Values of the character-string VRs (AE, CS, LO, LT, PN, SH, ST, UC, UI,
/// UR, UT) and short UN values, held as the stream's bytes after trimming
/// and splitting by VR; no character-set conversion, no length checks.
class TStringDataElement : public TDataElement {
 public:
  TStringDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  /// An element whose value is read next (LoadValue or LoadFromStream).
  explicit TStringDataElement(const TDataElementHeader& header) : TDataElement(header) {}
  TStringDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);

  std::string GetString(int index) override;
  void SetString(int index, std::string_view value) override;
  int AddString(std::string_view value) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(values_.size()); }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { values_.clear(); }
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

  const std::vector<std::string>& Values() const { return values_; }

 private:
  bool IsSingleValued() const;
  std::int64_t JoinedLength() const;

  std::vector<std::string> values_;
};

/// Values of AT, IS, SL, SS, UL and US (and group lengths) as 64-bit
/// integers; AT holds group * 65536 + element.
class TIntegerDataElement : public TDataElement {
 public:
  TIntegerDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TIntegerDataElement(const TDataElementHeader& header) : TDataElement(header) {}
  TIntegerDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);

  std::int64_t GetInteger(int index) override;
  std::string GetString(int index) override;
  void SetInteger(int index, std::int64_t value) override;
  int AddInteger(std::int64_t value) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(values_.size()); }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { values_.clear(); }
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

 private:
  std::string ISText() const;

  std::vector<std::int64_t> values_;
};

/// Values of DS, FL, FD, OD and OF as doubles.
class TFloatDataElement : public TDataElement {
 public:
  TFloatDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  explicit TFloatDataElement(const TDataElementHeader& header) : TDataElement(header) {}
  TFloatDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);

  double GetFloat(int index) override;
  std::string GetString(int index) override;
  void SetFloat(int index, double value) override;
  int AddInteger(std::int64_t value) override;
  int AddFloat(double value) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(values_.size()); }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { values_.clear(); }
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

  /// The general number format with 12 significant digits ("0.5",
  /// "1.23456789012E13"), point as separator whatever the locale.
  static std::string FormatGeneral(double value, int digits = 12);
  /// The DS text of a value: FormatGeneral with 12 significant digits, or
  /// with fewer when that text would not fit the 16 bytes of DS.
  static std::string FormatDS(double value);

 private:
  std::string DSText() const;

  std::vector<double> values_;
};

/// Values of AS, DA, DT and TM as date-time numbers (days since 1899-12-30,
/// time of day as the fraction; AS as a count of days), with the range forms
/// of query matching.
class TDateTimeDataElement : public TDataElement {
 public:
  /// Range types.
  static constexpr int kNoRange = 0;
  static constexpr int kBetween = 1;
  static constexpr int kUntil = 2;
  static constexpr int kFrom = 3;

  TDateTimeDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  TDateTimeDataElement(const TDataElementHeader& header, bool queryMode)
      : TDataElement(header), queryMode_(queryMode) {}
  TDateTimeDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header,
                       bool queryMode = false);

  double GetDateTime(int index) override;
  /// Display text in the process's LC_TIME formats (AS: the DICOM age).
  std::string GetString(int index) override;
  void SetDateTime(int index, double value) override;
  int AddDateTime(double value) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(values_.size()); }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

  bool QueryMode() const { return queryMode_; }
  /// Stores the mode; a changed mode parses the last read text again.
  void SetQueryMode(bool mode);
  int RangeType() const { return rangeType_; }
  void SetRangeType(int rangeType) { rangeType_ = rangeType; }
  const std::string& SourceText() const { return sourceText_; }
  /// Turns a value text into values and range type; a text that does not
  /// decode gives status 3 and keeps the text in RawValue.
  void ParseText(std::string_view text);
  /// The UTC offset text ("+0100") a DT value was read with; empty when
  /// none or when the value was set since.
  std::string GetOffset(int index) const;

  // Text forms. Decoders raise EDicomException with the reason.
  static double DecodeAge(std::string_view text);
  static double DecodeDate(std::string_view text);
  static double DecodeDateTime(std::string_view text);
  static double DecodeTime(std::string_view text);
  /// The age text; a text longer than four characters is cut from the
  /// front and sets Status 6 with "Age string was too long.".
  std::string EncodeAge(double days);
  static std::string EncodeDate(double value);
  static std::string EncodeDateTime(double value);
  static std::string EncodeTime(double value);

  /// Days since 1899-12-30 of a civil date; raises EDicomException for an
  /// impossible date.
  static double EncodeCivilDate(int year, int month, int day);
  /// The civil date of a day count.
  static void DecodeCivilDate(double value, int& year, int& month, int& day);

 private:
  double DecodeByVR(std::string_view text) const;
  std::string EncodeByVR(double value, std::size_t index);
  std::string ValueText();

  std::vector<double> values_;
  std::vector<std::string> offsets_;  // DT only: per value, the UTC offset read
  bool queryMode_ = false;
  int rangeType_ = kNoRange;
  std::string sourceText_;
};

/// One block of bytes of OB, OL, OW and long UN values, held little endian.
class TBinaryDataElement : public TDataElement {
 public:
  TBinaryDataElement(std::uint32_t tag, TValueRep vr);
  explicit TBinaryDataElement(const TDataElementHeader& header);
  TBinaryDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);
  ~TBinaryDataElement() override;

  TMemoryStream& GetStream(int index) override;
  /// Always the empty text.
  std::string GetString(int index) override;
  void SetStream(int index, TStream& stream) override;
  int AddStream(TStream& stream) override;
  int TakeStream(std::unique_ptr<TMemoryStream> stream) override;
  void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return value_ ? 1 : 0; }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { value_.reset(); }
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

 private:
  std::unique_ptr<TMemoryStream> value_;
};

/// Pixel data (7FE0,0010) and overlay data as a list of frames: one native
/// block, or one entry per fragment of encapsulated data (the offset table
/// is not kept). The image subsystem derives a class that keeps frames in a
/// file; it replaces the frame accessors, which the coding goes through.
class TImageDataElement : public TDataElement {
 public:
  TImageDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
  TImageDataElement(const TDataElementHeader& header, bool encapsulatedPixelData)
      : TDataElement(header), encapsulatedPixelData_(encapsulatedPixelData) {}
  TImageDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header,
                    bool encapsulatedPixelData = false);

  /// Always the empty text.
  std::string GetString(int index) override;
  TFrame GetFrame(int index) override;
  void SetFrame(int index, std::span<const std::uint8_t> bytes) override;
  int AddFrame(std::span<const std::uint8_t> bytes) override;
  void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(frames_.size()); }
  /// Copies carry Encapsulated, so that a single fragment stays encapsulated.
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override { frames_.clear(); }
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

  bool Encapsulated() const { return encapsulated_; }
  void SetEncapsulated(bool flag) { encapsulated_ = flag; }
  bool EncapsulatedPixelData() const { return encapsulatedPixelData_; }
  TTransferSyntax TransferSyntax() const { return transferSyntax_; }
  void SetTransferSyntax(TTransferSyntax ts) { transferSyntax_ = ts; }
  /// True when pixel data of this element follow the encapsulated form in
  /// `ts` (a compressed, not deflated, syntax of a top-level dataset).
  bool IsEncapsulatedFor(TTransferSyntax ts) const;
  /// Reads the encapsulated form that follows a header of undefined length.
  void LoadEncapsulated(TStream& stream, bool bigEndian);

  /// Moves past a value of `header` (by its length, or by walking the
  /// fragments of undefined length). Raises on a fragment beyond the end.
  static void Skip(dicomio::TReader& reader, const TDataElementHeader& header, bool bigEndian);

  /// A piece of a value: `Bytes` lie inside `Holder`, which keeps them.
  struct TValuePart {
    TFrame Holder;
    std::span<const std::uint8_t> Bytes;
  };
  /// Bytes of value `index`, without reading a value left in the file.
  /// Raises "Index out of range." as GetFrame.
  virtual std::int64_t GetValueSize(int index);
  /// Up to `count` bytes of value `index` from `offset` on: fewer where
  /// the value ends first, none for an offset at or past its end. Only
  /// these bytes are read when the value was left in the file; here they
  /// are shared with the value held.
  virtual TValuePart GetValuePart(int index, std::int64_t offset, std::int64_t count);

 protected:
  /// Appends a frame that the caller filled.
  void AppendFrame(TBytes&& bytes);

 private:
  void LoadEncapsulated(dicomio::TReader& reader, bool bigEndian);
  bool WritesEncapsulated(TTransferSyntax ts);

  bool encapsulated_ = false;
  bool encapsulatedPixelData_ = false;
  std::vector<TFrame> frames_;
  TTransferSyntax transferSyntax_ = TUnkownTS;
};

/// Where the values that a read left in place are read from when asked
/// for (TDicomDataset::SetBulkDataSource). Implementations are
/// thread-safe: the frames of one cached image are read by several
/// request threads at once.
class TBulkDataSource {
 public:
  virtual ~TBulkDataSource() = default;
  /// Reads exactly `count` bytes at `position` of the stream the dataset
  /// was read from; raises an Exception when it cannot (the file is gone,
  /// changed or too short).
  virtual void ReadAt(std::int64_t position, void* buffer, std::size_t count) = 0;
};

/// A bulk data source over a stream it owns; reads take turns.
class TStreamBulkDataSource final : public TBulkDataSource {
 public:
  explicit TStreamBulkDataSource(std::unique_ptr<TStream> stream);
  ~TStreamBulkDataSource() override;
  void ReadAt(std::int64_t position, void* buffer, std::size_t count) override;

 private:
  std::mutex mutex_;  // one seek and read at a time
  std::unique_ptr<TStream> stream_;
};

/// Pixel data left where they were read: the element knows where each
/// value lies in its bulk data source (one range for native data, one per
/// fragment for encapsulated data) and reads a value, or a piece of one
/// (GetValuePart), only when asked; it holds none of their bytes. What it
/// hands out reads as a TImageDataElement's would (little endian). Writing
/// it copies the values from the source in pieces. A change of its values
/// (SetFrame, AddFrame, Assign) first reads them all into memory, after
/// which it is an ordinary image element. Not thread-safe for changes,
/// like every element; reads of several threads at once are safe.
class TReferencedImageDataElement final : public TImageDataElement {
 public:
  /// Where one value lies in the source.
  struct TRange {
    std::int64_t Position = 0;
    std::int64_t Length = 0;
  };

  TReferencedImageDataElement(const TDataElementHeader& header, bool encapsulatedPixelData,
                              std::shared_ptr<TBulkDataSource> source);

  /// The whole value read from the source (as much memory as it is long).
  TFrame GetFrame(int index) override;
  void SetFrame(int index, std::span<const std::uint8_t> bytes) override;
  int AddFrame(std::span<const std::uint8_t> bytes) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override;
  void Assign(TDataElement& source, TMergeMode mode) override;
  /// A copy that refers to the same bytes of the same source.
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;
  /// Records where the value lies and moves past it; a value the stream
  /// cannot hold whole is read into memory as TImageDataElement does.
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;
  std::int64_t GetValueSize(int index) override;
  TValuePart GetValuePart(int index, std::int64_t offset, std::int64_t count) override;

  /// Bytes of the values left in the source; 0 once they are in memory.
  std::int64_t ReferencedSize() const;
  const std::vector<TRange>& Ranges() const { return ranges_; }

 private:
  // Reads `length` bytes at `position` as held values are (little endian).
  TBytes ReadRange(std::int64_t position, std::int64_t length) const;
  // Reads every value into memory and forgets the source.
  void Materialise();

  std::shared_ptr<TBulkDataSource> source_;
  std::vector<TRange> ranges_;
  bool referenced_ = true;
  // The unit of a big-endian value, reversed when read; 0 for none.
  int swapUnit_ = 0;
};

/// The items of an SQ element (and of a UN value of undefined length), each
/// a dataset owned by the element.
class TSequenceDataElement : public TDataElement {
 public:
  TSequenceDataElement(std::uint32_t tag, TValueRep vr);
  TSequenceDataElement(const TDataElementHeader& header, bool queryMode);
  /// Reads the value, then the VR becomes SQ.
  TSequenceDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header,
                       bool queryMode = false);
  ~TSequenceDataElement() override;

  TDicomDataset& GetItem(int index) override;
  /// A one-line text of the item's values ("T1; DCM").
  std::string GetString(int index) override;
  int AddItem(std::unique_ptr<TDicomDataset> item) override;
  void DeleteItem(int index) override;
  std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts) override;
  int GetValueCount() const override { return static_cast<int>(items_.size()); }
  void Assign(TDataElement& source, TMergeMode mode) override;
  std::unique_ptr<TDataElement> Clone() override;
  void Clear() override;
  /// Reads the items; the VR then becomes SQ.
  void LoadValue(dicomio::TReader& reader, TTransferSyntax ts) override;
  void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) override;

  bool QueryMode() const { return queryMode_; }

 private:
  void ReadItems(dicomio::TReader& reader, TTransferSyntax ts);
  void NoteItemStatus(const TDicomDataset& item);

  std::vector<std::unique_ptr<TDicomDataset>> items_;
  bool queryMode_ = false;
};
