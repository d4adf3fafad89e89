#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/DataElement.h"
#include "dicom/data/DataElements.h"

/// An element that a lazy read left in the stream.
struct TSkipDataInfo {
  std::uint32_t Tag = 0;
  std::int64_t Position = 0;  ///< stream position of the element's header
};

/// An ordered list of data elements (a whole object, a sequence item, a
/// command or a query key set) with its stream coding in every transfer
/// syntax that needs no pixel codec. Reading never raises for bad data: it
/// keeps what it read and reports Status and ErrorText. Not thread-safe.
class TDicomDataset {
 public:
  /// Dataset statuses.
  static constexpr int kOk = 0;
  static constexpr int kReadStopped = 1;
  static constexpr int kElementError = 2;
  static constexpr int kElementErrorKept = 3;
  static constexpr int kElementWarning = 4;

  /// Inflated data beyond this size are refused ("Error while decoding
  /// deflated data."): a few kilobytes of zeros can inflate a thousandfold.
  static constexpr std::int64_t kMaxInflatedSize = std::int64_t{4} << 30;

  /// Empty; EncapsulatedPixelData on, QueryMode off, Sorted on, Status 0.
  TDicomDataset();
  virtual ~TDicomDataset();
  TDicomDataset(const TDicomDataset&) = delete;
  TDicomDataset& operator=(const TDicomDataset&) = delete;

  // Coding.
  /// Appends the elements read from the stream's position onward; with
  /// `lazy` the bulk data listed by IsLazyTag stay in the stream (SkipData).
  /// Never raises for bad data and resets neither the elements nor Status.
  virtual void LoadFromStream(TStream& stream, TTransferSyntax ts, bool lazy = false);
  /// The reader loop; `groupFilter` is a group number (the reader stops at
  /// the first other group) or -1.
  void ReadElements(TStream& stream, TTransferSyntax ts, bool lazy, int groupFilter);
  /// Writes the dataset (deflated for the deflated syntax); nothing when it
  /// has no elements. With `leaveOutSkipped` the lazy bulk data tags from
  /// (0500,0000) on are not written.
  virtual void SaveToStream(TStream& stream, TTransferSyntax ts, bool leaveOutSkipped = false);
  /// Writes every element without the deflate wrapper, filling group
  /// lengths on the way.
  virtual void WriteElements(TStream& stream, TTransferSyntax ts, bool leaveOutSkipped);
  /// Reads the elements recorded in SkipData from the stream that was read
  /// lazily (or an equal copy); tags already present are skipped.
  virtual void LoadLazyElements(TStream& stream, TTransferSyntax ts);
  /// The bytes WriteElements would write, or -1 for undefined length.
  std::int64_t GetEncodedLength(bool explicitVR, TTransferSyntax ts);
  /// True for the bulk data tags a lazy read leaves in the stream.
  static bool IsLazyTag(std::uint32_t tag);

  // Editing.
  /// Inserts an element (in tag order while Sorted is on; before an equal
  /// tag) and answers it; the dataset takes ownership.
  TDataElement& AddElement(std::unique_ptr<TDataElement> element);
  /// Makes and inserts an empty element of the tag's dictionary VR; nullptr
  /// for a tag whose VR is UN, XS or NONE.
  TDataElement* AddNewElement(std::uint32_t tag);
  /// The first element with the tag, or nullptr.
  TDataElement* FindElement(std::uint32_t tag) const;
  TDataElement& GetElement(int index) const;
  int GetCount() const { return static_cast<int>(elements_.size()); }
  /// Takes the element out of the list and frees it.
  void RemoveElement(TDataElement* element);
  /// Takes the element out of the list; the caller owns it.
  std::unique_ptr<TDataElement> ExtractElement(TDataElement* element);
  /// Frees every element; Status 0, empty ErrorText. SkipData and the flags
  /// stay.
  void Clear();
  /// True when no element holds a value (sequences by their items).
  bool IsEmpty() const;
  /// Removes, recursively, every element without values and every item
  /// that ends up empty.
  void RemoveEmptyElements();
  /// Merges `source` into this dataset by the mode (see TMergeMode); the
  /// source is not changed.
  virtual void Merge(TDicomDataset& source, TMergeMode mode);

  bool QueryMode() const { return queryMode_; }
  /// Passes a changed mode to every date/time element and every item.
  void SetQueryMode(bool flag);
  bool Sorted() const { return sorted_; }
  void SetSorted(bool flag) { sorted_ = flag; }
  /// While a source is set, a read of a whole dataset (LoadFromStream of
  /// a syntax that is not deflated) leaves the value of its Pixel Data in
  /// the stream when it is encapsulated or at least `leaveFrom` bytes
  /// long: the element is a TReferencedImageDataElement that reads from
  /// `source`, which must read the same bytes as the stream does. Answers
  /// that need no pixels then cost none. nullptr reads values into memory
  /// again.
  void SetBulkDataSource(std::shared_ptr<TBulkDataSource> source, std::int64_t leaveFrom = 0) {
    bulkSource_ = std::move(source);
    bulkLeaveFrom_ = leaveFrom;
  }
  bool EncapsulatedPixelData() const { return encapsulatedPixelData_; }
  void SetEncapsulatedPixelData(bool flag) { encapsulatedPixelData_ = flag; }
  int Status() const { return status_; }
  const std::string& ErrorText() const { return errorText_; }
  const std::vector<TSkipDataInfo>& SkipData() const { return skipData_; }

  // The buffered coding, used by sequences for their items.
  void ReadElements(dicomio::TReader& reader, TTransferSyntax ts, bool lazy, int groupFilter);
  void WriteElements(dicomio::TWriter& writer, TTransferSyntax ts, bool leaveOutSkipped);

 protected:
  void SetStatus(int status, std::string text) {
    status_ = status;
    errorText_ = std::move(text);
  }
  /// Folds an element's status into the dataset's (reader rules).
  void FoldStatus(const TDataElement& element);

 private:
  // `bulk`: the source of a read whose positions are those of the source
  // (the top level of a dataset that is not deflated), else nullptr.
  void ReadLoop(dicomio::TReader& reader, TTransferSyntax ts, bool lazy, int groupFilter, bool wholeDataset,
                const std::shared_ptr<TBulkDataSource>& bulk = nullptr);
  TValueRep ResolveXS(std::uint32_t tag, const TDataElement*& pixelRepresentation, bool& searched) const;
  std::unique_ptr<TDataElement> MakeReadElement(const TDataElementHeader& header,
                                                const std::shared_ptr<TBulkDataSource>& bulk = nullptr);
  void FillGroupLengths(bool explicitVR, TTransferSyntax ts, bool leaveOutSkipped);
  void InflateInto(TStream& source, TStream& target);

  std::vector<std::unique_ptr<TDataElement>> elements_;
  std::vector<TSkipDataInfo> skipData_;
  std::shared_ptr<TBulkDataSource> bulkSource_;
  std::int64_t bulkLeaveFrom_ = 0;
  bool encapsulatedPixelData_ = true;
  bool queryMode_ = false;
  bool sorted_ = true;
  int status_ = kOk;
  std::string errorText_;
};

/// A new, empty element of the class the tag's dictionary VR calls for
/// (UN gives a sequence); nullptr for XS and NONE. Not inserted anywhere.
std::unique_ptr<TDataElement> CreateDataElement(std::uint32_t tag);
