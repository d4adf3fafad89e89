#pragma once

#include <cstdint>
#include <memory>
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
