#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"
#include "platform/Exception.h"
#include "platform/Stream.h"

/// Failures of the DICOM data model: writers and editing operations raise
/// it and its descendants; readers report statuses instead.
VR_DECLARE_EXCEPTION(EDicomException, Exception);
/// Failures of datasets and their elements ("Abstract error", index errors).
VR_DECLARE_EXCEPTION(EDicomDatasetException, EDicomException);

class TDicomDataset;
namespace dicomio {
class TReader;
class TWriter;
}  // namespace dicomio

/// Value length that stands for "undefined" in a header.
inline constexpr std::uint32_t kUndefinedLength = 0xFFFFFFFFu;

namespace dicomio {
/// Large blocks for bulk values: aligned so that the kernel can back them
/// with huge pages, which spares tens of thousands of page faults per
/// hundred megabytes read. Raises std::bad_alloc.
void* AllocateBulk(std::size_t size);
void FreeBulk(void* block, std::size_t size) noexcept;
inline constexpr std::size_t kBulkThreshold = std::size_t{4} << 20;
}  // namespace dicomio

/// An allocator that leaves new bytes uninitialised: frames are filled from
/// a stream right after they are sized, and zero-filling them first would
/// touch every page of a large value twice. Large blocks come from
/// AllocateBulk.
template <class T>
struct TUninitAllocator {
  using value_type = T;
  TUninitAllocator() = default;
  template <class U>
  TUninitAllocator(const TUninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    const std::size_t size = n * sizeof(T);
    if (size >= dicomio::kBulkThreshold) return static_cast<T*>(dicomio::AllocateBulk(size));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t size = n * sizeof(T);
    if (size >= dicomio::kBulkThreshold) {
      dicomio::FreeBulk(p, size);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const TUninitAllocator<U>&) const noexcept {
    return true;
  }
};

/// Byte arrays of pixel data frames. A frame handed out by GetFrame shares
/// the element's bytes; it stays valid after the element changes or goes.
using TBytes = std::vector<std::uint8_t, TUninitAllocator<std::uint8_t>>;
using TFrame = std::shared_ptr<const TBytes>;

/// Merge modes of TDicomDataset::Merge and TDataElement::Assign:
/// 1 replace values, 2 add missing elements only, 3 copy structure without
/// values, 4 as 1 with every sequence item also merging the first source
/// item, 5 merge only elements already present.
using TMergeMode = int;

/// True when a transfer syntax is coded big endian (only explicit VR big
/// endian); every other syntax is little endian.
inline bool IsBigEndianSyntax(TTransferSyntax ts) { return ts == TExplicitVRBigEndian; }
/// True unless the transfer syntax is implicit VR little endian.
inline bool IsExplicitVRSyntax(TTransferSyntax ts) { return ts != TImplicitVRLittleEndian; }

/// True for the VRs whose explicit header carries a 16-bit length.
bool IsShortFormVR(TValueRep vr);

/// The header of one element: tag, VR and value length.
class TDataElementHeader {
 public:
  /// Tag 0, UN, length 0, no error.
  TDataElementHeader() = default;
  /// The given tag and VR, length 0.
  TDataElementHeader(std::uint32_t tag, TValueRep vr) : Tag(tag), ValueRep(vr) {}
  /// Reads one header at the stream's position; never raises: a short
  /// stream or unknown VR bytes set ReadError (an unknown VR leaves the
  /// stream six bytes after the header's start).
  TDataElementHeader(TStream& stream, bool bigEndian, bool explicitVR);

  /// Writes the header. A short-form VR whose length does not fit in 16
  /// bits, and a VR that has no coding (XS, NONE), raise EDicomException
  /// in explicit VR.
  void SaveToStream(TStream& stream, bool bigEndian, bool explicitVR) const;
  /// 8 in implicit VR; 12 for the long-form VRs in explicit VR, else 8.
  std::uint32_t GetHeaderLength(bool explicitVR) const;
  std::uint16_t GetGroup() const { return static_cast<std::uint16_t>(Tag >> 16); }
  std::uint16_t GetElement() const { return static_cast<std::uint16_t>(Tag & 0xFFFF); }
  void SetLength(std::uint32_t length) { Length = length; }
  void SetValueRep(TValueRep vr) { ValueRep = vr; }

  std::uint32_t Tag = 0;
  TValueRep ValueRep = VR_UN;
  std::uint32_t Length = 0;  ///< kUndefinedLength for undefined
  bool ReadError = false;
};

/// Reads group then element (each byte-swapped when big endian) and answers
/// group << 16 | element. A short stream raises EReadError.
std::uint32_t ReadTag(TStream& stream, bool bigEndian);

/// Guesses the coding of a bare dataset from its first element header;
/// answers TExplicitVRLittleEndian, TExplicitVRBigEndian,
/// TImplicitVRLittleEndian or TUnkownTS. The position is left unchanged.
TTransferSyntax DetectTransferSyntax(TStream& stream);

/// One attribute of a dataset: a header and typed values. The subclasses
/// implement the accessors their values support; every other accessor
/// raises EDicomDatasetException "Abstract error". Not thread-safe: an
/// element is used by one thread at a time, like its dataset.
class TDataElement {
 public:
  /// Element statuses.
  static constexpr int kValid = 1;
  static constexpr int kWarning = 2;
  static constexpr int kErrorKept = 3;  ///< undecoded value kept in RawValue
  static constexpr int kError = 4;
  static constexpr int kNotWritable = 6;  ///< a date or time not writable as given

  virtual ~TDataElement();
  TDataElement(const TDataElement&) = delete;
  TDataElement& operator=(const TDataElement&) = delete;

  // Value accessors; `index` is 0-based.
  /// The single binary value, still owned by the element.
  virtual TMemoryStream& GetStream(int index);
  virtual double GetDateTime(int index);
  /// A sequence item, still owned by the element.
  virtual TDicomDataset& GetItem(int index);
  virtual double GetFloat(int index);
  virtual std::int64_t GetInteger(int index);
  virtual std::string GetString(int index);
  virtual TFrame GetFrame(int index);
  virtual void SetStream(int index, TStream& stream);
  virtual void SetDateTime(int index, double value);
  virtual void SetItem(int index, TDicomDataset& dataset);
  virtual void SetFloat(int index, double value);
  virtual void SetInteger(int index, std::int64_t value);
  virtual void SetString(int index, std::string_view value);
  virtual void SetFrame(int index, std::span<const std::uint8_t> bytes);
  virtual int AddString(std::string_view value);
  virtual int AddInteger(std::int64_t value);
  virtual int AddFloat(double value);
  virtual int AddDateTime(double value);
  virtual int AddStream(TStream& stream);
  /// Takes the stream over as the new value, without copying its bytes
  /// (a decoded document of many megabytes); the position goes to 0.
  /// Raises as AddStream does.
  virtual int TakeStream(std::unique_ptr<TMemoryStream> stream);
  virtual int AddFrame(std::span<const std::uint8_t> bytes);
  /// Takes ownership of the item.
  virtual int AddItem(std::unique_ptr<TDicomDataset> item);
  virtual void DeleteItem(int index);

  /// Reads the value whose header is already held, from the stream's
  /// position. Never raises for bad data: sets Status and Message.
  void LoadFromStream(TStream& stream, TTransferSyntax ts);
  /// Writes header and value. Raises EDicomException for a value that the
  /// syntax cannot code, and whatever the stream raises.
  void SaveToStream(TStream& stream, TTransferSyntax ts);
  /// Moves the stream past the value of `header` without reading it.
  virtual void SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header);

  /// Encoded value length in bytes, or -1 for undefined length.
  virtual std::int64_t GetValueLength(bool explicitVR, TTransferSyntax ts);
  /// Number of values, items or frames.
  virtual int GetValueCount() const;
  /// Takes the values of `source` by the merge mode.
  virtual void Assign(TDataElement& source, TMergeMode mode);
  /// A new element of the same class, tag and VR with copies of all values.
  virtual std::unique_ptr<TDataElement> Clone();
  /// Removes all values; Status, Message and RawValue stay.
  virtual void Clear();

  std::uint32_t GetTag() const { return header_.Tag; }
  TValueRep GetValueRep() const { return header_.ValueRep; }
  void SetValueRep(TValueRep vr) { header_.ValueRep = vr; }
  std::uint16_t GetGroupNumber() const { return header_.GetGroup(); }
  std::uint16_t GetElementNumber() const { return header_.GetElement(); }
  std::uint32_t GetHeaderLength(bool explicitVR) const { return header_.GetHeaderLength(explicitVR); }

  const TDataElementHeader& Header() const { return header_; }
  int Status() const { return status_; }
  const std::string& Message() const { return message_; }
  const std::string& RawValue() const { return rawValue_; }

  // The coded form, used by the dataset's reader and writer. A subclass
  // that keeps its values elsewhere still codes them through its accessors.
  virtual void LoadValue(dicomio::TReader& reader, TTransferSyntax ts);
  virtual void SaveValue(dicomio::TWriter& writer, TTransferSyntax ts);

 protected:
  TDataElement(std::uint32_t tag, TValueRep vr) : header_(tag, vr) {}
  explicit TDataElement(const TDataElementHeader& header) : header_(header) {}

  /// Raises EDicomDatasetException "Abstract error".
  [[noreturn]] static void AbstractError();
  /// Raises EDicomDatasetException "Index out of range.".
  [[noreturn]] static void IndexError();
  void CheckIndex(int index, std::size_t count) const {
    if (index < 0 || static_cast<std::size_t>(index) >= count) IndexError();
  }
  /// Writes the header with `length` (also stored in the header) and the
  /// value bytes, padded with `pad` to an even length when odd.
  void WriteHeaderAndBytes(dicomio::TWriter& writer, TTransferSyntax ts, std::string_view bytes, char pad);
  void WriteHeader(dicomio::TWriter& writer, TTransferSyntax ts, std::uint32_t length);
  /// The even length a value of `length` bytes is written with; with none,
  /// the length of the text kept from a value that did not parse, which is
  /// written back as read.
  std::int64_t PaddedValueLength(std::int64_t length) const {
    if (length == 0 && !rawValue_.empty()) length = static_cast<std::int64_t>(rawValue_.size());
    return length + (length & 1);
  }

  TDataElementHeader header_;
  int status_ = kValid;
  std::string message_;
  std::string rawValue_;

  friend class TDicomDataset;
};
