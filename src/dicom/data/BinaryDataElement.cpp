/*
 * Loads, holds, writes and skips values kept as raw bytes: binary values in one memory stream,
 * pixel data as a list of frames or fragments, and pixel data left in a shared source and known by
 * position and length. Loading reverses the units of big-endian values, so callers get
 * little-endian bytes, and saving reverses them again for a big-endian target. The referenced form
 * reads on demand; before a change it loads its ranges and from then on acts as the in-memory form
 * it derives from. Read failures end up in the element's status and message, while a value too
 * long to write raises.
 */
#include <algorithm>
#include <cstring>

#include "dicom/data/DataElements.h"
#include "dicom/data/detail/DicomIO.h"
#include "dicom/dictionary/Tags.h"

namespace {

// Unit whose bytes big endian reverses; 0 for byte data.
int BinarySwapUnit(TValueRep vr) {
  switch (vr) {
    case VR_OW:
      return 2;
    case VR_OL:
      return 4;
    default:
      return 0;
  }
}

// Differs from BinarySwapUnit in the type with 4-byte units: OF here, OL there. A type not listed
// is written and read byte for byte.
int ImageSwapUnit(TValueRep vr) {
  switch (vr) {
    case VR_OW:
      return 2;
    case VR_OF:
      return 4;
    default:
      return 0;
  }
}

// Writes `size` bytes; big endian reverses units from a copy, a piece at a
// time, so the held bytes stay little endian.
void WriteUnits(dicomio::TWriter& writer, const std::uint8_t* data, std::size_t size, int swapUnit) {
  // Without a swap unit the held bytes go out directly, with no copy made.
  if (swapUnit == 0) {
    while (size > 0) {
      std::size_t n = std::min(size, dicomio::kChunk);
      writer.Write(data, n);
      data += n;
      size -= n;
    }
    return;
  }
  // A piece is a multiple of 2 and of 4, so no unit is split between two pieces. The buffer is no
  // larger than the value when the value is shorter than a piece.
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> copy(std::min(size, kPiece));
  while (size > 0) {
    std::size_t n = std::min(size, kPiece);
    std::memcpy(copy.data(), data, n);
    dicomio::SwapUnits(copy.data(), n, swapUnit);
    writer.Write(copy.data(), n);
    data += n;
    size -= n;
  }
}

// The byte that pads an odd value to the even length DICOM requires.
const std::uint8_t kZero = 0;

// The tag and length of the next item of an encapsulated value. Bytes
// missing at the end of the stream count as 0, so a cut value ends at a tag
// that is no item.
struct TItemStart {
  std::uint32_t tag;
  std::uint32_t length;
};

TItemStart ReadItemStart(dicomio::TReader& reader, bool bigEndian) {
  std::uint8_t raw[8] = {};
  reader.Read(raw, 8);
  std::uint16_t group, element;
  std::uint32_t length;
  std::memcpy(&group, raw, 2);
  std::memcpy(&element, raw + 2, 2);
  std::memcpy(&length, raw + 4, 4);
  // Group and element are two 16-bit numbers, so each is reversed on its own and not the tag as a
  // whole: the bytes FF FE E0 00 give group 0xFFFE and element 0xE000.
  if (bigEndian) {
    group = __builtin_bswap16(group);
    element = __builtin_bswap16(element);
    length = __builtin_bswap32(length);
  }
  return {static_cast<std::uint32_t>(group) << 16 | element, length};
}

// Where a walk over the items of an encapsulated value ended.
enum class TFragmentsEnd { kNoTable, kDelimiter, kStrayTag };

// Walks an encapsulated value from its offset table item, which is
// skipped: `fragment(length)` takes each further item's value bytes from
// the reader. Raises when a length exceeds the stream.
template <typename TOnFragment>
TFragmentsEnd WalkFragments(dicomio::TReader& reader, bool bigEndian, TOnFragment fragment) {
  if (dicomio::ReadTag(reader, bigEndian) != tags::Item) return TFragmentsEnd::kNoTable;
  const std::uint32_t tableLength = reader.ReadU32(bigEndian);
  // Checked before the skip, so a damaged length raises here instead of moving the reader past the
  // end.
  if (tableLength > reader.Left()) throw EDicomDatasetException("Data element length exceeds stream length.");
  reader.Skip(tableLength);
  for (;;) {
    const auto [tag, length] = ReadItemStart(reader, bigEndian);
    if (tag == tags::SequenceDelimitationItem) return TFragmentsEnd::kDelimiter;
    if (tag != tags::Item) return TFragmentsEnd::kStrayTag;
    // The check comes before the callback, so callbacks may allocate or skip `length` bytes
    // without testing it themselves.
    if (length > reader.Left()) throw EDicomDatasetException("Data element length exceeds stream length.");
    fragment(length);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TBinaryDataElement

TBinaryDataElement::TBinaryDataElement(std::uint32_t tag, TValueRep vr) : TDataElement(tag, vr) {}
TBinaryDataElement::TBinaryDataElement(const TDataElementHeader& header) : TDataElement(header) {}
TBinaryDataElement::TBinaryDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header)
    : TDataElement(header) {
  LoadFromStream(stream, ts);
}
TBinaryDataElement::~TBinaryDataElement() = default;

// There is at most one value, so 0 is the one valid index, and only while a stream is held. The
// reference refers to the held stream, so changes made through it change the element.
TMemoryStream& TBinaryDataElement::GetStream(int index) {
  if (index != 0 || !value_) IndexError();
  return *value_;
}

std::string TBinaryDataElement::GetString(int) { return {}; }

void TBinaryDataElement::SetStream(int index, TStream& stream) {
  if (index != 0 || !value_) IndexError();
  value_->LoadFromStream(stream);
  value_->SetPosition(0);
}

int TBinaryDataElement::AddStream(TStream& stream) {
  if (value_) throw EDicomDatasetException("Binary data stream already exists.");
  auto copy = std::make_unique<TMemoryStream>();
  copy->LoadFromStream(stream);
  return TakeStream(std::move(copy));
}

// Takes over the stream without copying its bytes. A second value is refused, and so is a null
// stream, since an empty value_ means that the element has no value.
int TBinaryDataElement::TakeStream(std::unique_ptr<TMemoryStream> stream) {
  if (value_) throw EDicomDatasetException("Binary data stream already exists.");
  if (!stream) throw EDicomDatasetException("No binary data stream to take.");
  stream->SetPosition(0);
  value_ = std::move(stream);
  return 1;
}

void TBinaryDataElement::SkipValue(TStream& stream, TTransferSyntax, const TDataElementHeader& header) {
  stream.Seek(header.Length, TSeekOrigin::Current);
}

std::int64_t TBinaryDataElement::GetValueLength(bool, TTransferSyntax) {
  if (!value_) return 0;
  std::int64_t size = value_->GetSize();
  // Rounds up to even, to count the padding byte that SaveValue adds: 5 bytes give 6, and 6 stay
  // 6.
  return size + (size & 1);
}

void TBinaryDataElement::Assign(TDataElement& source, TMergeMode mode) {
  // Mode 1 drops the held value first. In another mode a held value stays, and AddStream raises if
  // the source has a value too.
  if (mode == 1) value_.reset();
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) AddStream(source.GetStream(i));
}

std::unique_ptr<TDataElement> TBinaryDataElement::Clone() {
  auto copy = std::make_unique<TBinaryDataElement>(GetTag(), GetValueRep());
  if (value_) copy->AddStream(*value_);
  return copy;
}

void TBinaryDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  value_ = std::make_unique<TMemoryStream>();
  // The length stated in the header stays the measure of success: the buffer may be sized smaller
  // when the stream is short, and the comparison after the loop then reports it.
  const std::uint32_t length = header_.Length;
  try {
    // Sized to what the stream can still give; a value that runs past the
    // end keeps what was read and fails.
    value_->SetSize(std::min<std::int64_t>(length, reader.Left()));
    auto bytes = value_->Bytes();
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t n = std::min<std::size_t>(bytes.size() - done, dicomio::kChunk);
      std::size_t got = reader.Read(bytes.data() + done, n);
      done += got;
      if (got != n) dicomio::TReader::ThrowReadError();
    }
    value_->SetPosition(0);
    if (bytes.size() != length) dicomio::TReader::ThrowReadError();
    // Reversed once, after the whole value is in memory, so chunk borders do not matter to the
    // units.
    if (IsBigEndianSyntax(ts)) {
      if (int unit = BinarySwapUnit(header_.ValueRep)) dicomio::SwapUnits(bytes.data(), bytes.size(), unit);
    }
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while reading binary data. Message: ") + e.what();
  }
}

void TBinaryDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  const std::int64_t length = GetValueLength(true, ts);
  // The length field has 32 bits and 0xFFFFFFFF stands for an undefined length, so 0xFFFFFFFE is
  // the longest even length that can be stated.
  if (length > 0xFFFFFFFEll) {
    throw EDicomException("Value of element " + DictionaryKeyText(GetTag()) + " is too long.");
  }
  WriteHeader(writer, ts, static_cast<std::uint32_t>(length));
  if (!value_) return;
  auto bytes = value_->Bytes();
  WriteUnits(writer, bytes.data(), bytes.size(),
             IsBigEndianSyntax(ts) ? BinarySwapUnit(header_.ValueRep) : 0);
  // The header has already announced the even length, so this byte is needed for the next element
  // to start where a reader expects it.
  if (bytes.size() % 2 != 0) writer.Write(&kZero, 1);
}

// ---------------------------------------------------------------------------
// TImageDataElement

TImageDataElement::TImageDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header,
                                     bool encapsulatedPixelData)
    : TDataElement(header), encapsulatedPixelData_(encapsulatedPixelData) {
  LoadFromStream(stream, ts);
}

std::string TImageDataElement::GetString(int) { return {}; }

TFrame TImageDataElement::GetFrame(int index) {
  CheckIndex(index, frames_.size());
  return frames_[static_cast<std::size_t>(index)];
}

void TImageDataElement::SetFrame(int index, std::span<const std::uint8_t> bytes) {
  CheckIndex(index, frames_.size());
  // Puts a new buffer in the frame's place and leaves the old one untouched, so clones and callers
  // that share the old frame keep their bytes.
  frames_[static_cast<std::size_t>(index)] = std::make_shared<const TBytes>(bytes.begin(), bytes.end());
}

int TImageDataElement::AddFrame(std::span<const std::uint8_t> bytes) {
  frames_.push_back(std::make_shared<const TBytes>(bytes.begin(), bytes.end()));
  return static_cast<int>(frames_.size()) - 1;
}

void TImageDataElement::AppendFrame(TBytes&& bytes) {
  frames_.push_back(std::make_shared<const TBytes>(std::move(bytes)));
}

// The deflated syntaxes count as compressed but are left out: there the data set as a whole is
// deflated and the pixel data inside it are native. Pixel data of items are left out through
// encapsulatedPixelData_.
bool TImageDataElement::IsEncapsulatedFor(TTransferSyntax ts) const {
  return encapsulatedPixelData_ && GetTag() == tags::PixelData && dicomio::IsCompressedSyntax(ts) &&
         ts != TDeflatedExplicitVRLittleEndian && ts != TJPIPReferencedDeflate;
}

bool TImageDataElement::WritesEncapsulated(TTransferSyntax ts) {
  return encapsulated_ || IsEncapsulatedFor(ts);
}

std::int64_t TImageDataElement::GetValueLength(bool, TTransferSyntax ts) {
  const int count = GetValueCount();
  if (count == 0) return 0;
  // -1 stands for an undefined length, which SaveValue turns into kUndefinedLength. An element
  // without frames has been answered with 0 before, even in a compressed syntax.
  if (WritesEncapsulated(ts)) return -1;
  // Several frames in a native syntax are one value, frame after frame.
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(GetFrame(i)->size());
  // Padding is counted once for the joined value, not per frame: three frames of 5 bytes make 15,
  // written as 16.
  return total + (total & 1);
}

void TImageDataElement::Assign(TDataElement& source, TMergeMode mode) {
  auto* image = dynamic_cast<TImageDataElement*>(&source);
  if (!image) AbstractError();
  if (mode == 1) {
    frames_.clear();
    transferSyntax_ = image->transferSyntax_;
  }
  const int count = image->GetValueCount();
  // Frames are never changed in place, so a copy may share their bytes.
  for (int i = 0; i < count; ++i) frames_.push_back(image->GetFrame(i));
  // Outside mode 1 the element's own syntax stays, and the source's is taken only where none was
  // known.
  if (transferSyntax_ == TUnkownTS) transferSyntax_ = image->transferSyntax_;
  if (image->encapsulated_) encapsulated_ = true;
}

std::unique_ptr<TDataElement> TImageDataElement::Clone() {
  auto copy = std::make_unique<TImageDataElement>(GetTag(), GetValueRep());
  const int count = GetValueCount();
  for (int i = 0; i < count; ++i) copy->frames_.push_back(GetFrame(i));
  // Without this flag the copy could write its fragments joined as one native value and lose the
  // borders between them.
  copy->encapsulated_ = encapsulated_;
  return copy;
}

void TImageDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  if (encapsulatedPixelData_) {
    transferSyntax_ = ts;
  } else {
    // Pixel data of an item (an icon) are native in a compressed object.
    transferSyntax_ = dicomio::IsCompressedSyntax(ts) ? TExplicitVRLittleEndian : ts;
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  try {
    // An undefined length is what tells an encapsulated value from a native one here; the transfer
    // syntax is not asked.
    if (header_.Length == kUndefinedLength) {
      LoadEncapsulated(reader, bigEndian);
      return;
    }
    const std::uint32_t length = header_.Length;
    // A native value becomes a single frame however many images it holds, as nothing here knows
    // the size of an image.
    TBytes frame(length);
    std::size_t done = 0;
    while (done < length) {
      std::size_t n = std::min<std::size_t>(length - done, dicomio::kChunk);
      std::size_t got = reader.Read(frame.data() + done, n);
      done += got;
      if (got != n) break;
    }
    if (done != length) {
      // A short native value is still usable, so it is kept at full length with a warning. The
      // frame is added below in either case.
      std::memset(frame.data() + done, 0, length - done);  // the missing bytes read as zero
      status_ = kWarning;
      message_ = "Data length differ from length stated in header.";
    }
    if (bigEndian) {
      if (int unit = ImageSwapUnit(header_.ValueRep)) dicomio::SwapUnits(frame.data(), frame.size(), unit);
    }
    AppendFrame(std::move(frame));
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while reading image data. Message: ") + e.what();
  }
}

// Runs the fragment walk over a plain stream. The inner overload catches its read errors, so
// SyncStream is reached after a failed walk as well.
void TImageDataElement::LoadEncapsulated(TStream& stream, bool bigEndian) {
  dicomio::TReader reader(stream);
  LoadEncapsulated(reader, bigEndian);
  reader.SyncStream();
}

void TImageDataElement::LoadEncapsulated(dicomio::TReader& reader, bool bigEndian) {
  encapsulated_ = true;
  try {
    // The offset table is not kept: fragments are listed one by one.
    const TFragmentsEnd end = WalkFragments(reader, bigEndian, [&](std::uint32_t length) {
      TBytes fragment(length);
      // Each fragment is added once it has been read in full, so those before a failure stay in
      // the element.
      reader.ReadExact(fragment.data(), length);
      AppendFrame(std::move(fragment));
    });
    if (end == TFragmentsEnd::kStrayTag) {
      // A stray tag after usable data is a warning: the first fragment has bytes, so there is
      // something to show. With no fragment, or an empty first one, it is an error.
      status_ = !frames_.empty() && !frames_[0]->empty() ? kWarning : kError;
      message_ = "Unexpected item tag in image sequence.";
    }
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while loading image data element. Message: ") + e.what();
  }
}

// Leaves the reader behind the value without keeping any of it. A stated length is one jump; an
// undefined one can be found only by stepping from item to item. Exceptions pass through to the
// caller, and SkipValue turns them into a status.
void TImageDataElement::Skip(dicomio::TReader& reader, const TDataElementHeader& header, bool bigEndian) {
  if (header.Length != kUndefinedLength) {
    reader.Skip(header.Length);
    return;
  }
  (void)WalkFragments(reader, bigEndian, [&](std::uint32_t length) { reader.Skip(length); });
}

void TImageDataElement::SkipValue(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header) {
  dicomio::TReader reader(stream);
  try {
    Skip(reader, header, IsBigEndianSyntax(ts));
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while loading image data element. Message: ") + e.what();
  }
  reader.SyncStream();
}

void TImageDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  // Set before the length is asked for, so that header and body agree: an undefined length in the
  // header needs items and a delimiter behind it, and the branch below goes by this flag. It stays
  // set for later saves.
  if (IsEncapsulatedFor(ts)) encapsulated_ = true;
  const std::int64_t length = GetValueLength(true, ts);
  if (length > 0xFFFFFFFEll) {
    throw EDicomException("Value of element " + DictionaryKeyText(GetTag()) + " is too long.");
  }
  WriteHeader(writer, ts, length < 0 ? kUndefinedLength : static_cast<std::uint32_t>(length));
  const int count = GetValueCount();
  // The header then states length 0, so neither an offset table nor a delimiter may follow.
  if (count == 0) return;
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int swapUnit = bigEndian ? ImageSwapUnit(header_.ValueRep) : 0;
  if (encapsulated_) {
    // An empty basic offset table, then one item per fragment.
    dicomio::WriteTag(writer, tags::Item, bigEndian);
    writer.WriteU32(0, bigEndian);
    for (int i = 0; i < count; ++i) {
      TFrame frame = GetFrame(i);
      const std::size_t size = frame->size();
      if (size > 0xFFFFFFFEu) throw EDicomException("Pixel data fragment is too long.");
      dicomio::WriteTag(writer, tags::Item, bigEndian);
      // Each item is padded by itself and states its padded length: a fragment of 7 bytes is
      // announced as 8 and followed by one zero byte.
      writer.WriteU32(static_cast<std::uint32_t>(size + (size & 1)), bigEndian);
      WriteUnits(writer, frame->data(), size, swapUnit);
      if (size & 1) writer.Write(&kZero, 1);
    }
    dicomio::WriteTag(writer, tags::SequenceDelimitationItem, bigEndian);
    writer.WriteU32(0, bigEndian);
    return;
  }
  // Native frames follow one another with no gap, since a reader finds them by their size. A
  // padding byte comes after the last one if the sum is odd.
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) {
    TFrame frame = GetFrame(i);
    WriteUnits(writer, frame->data(), frame->size(), swapUnit);
    total += frame->size();
  }
  if (total & 1) writer.Write(&kZero, 1);
}

std::int64_t TImageDataElement::GetValueSize(int index) {
  const TFrame value = GetFrame(index);
  return value ? static_cast<std::int64_t>(value->size()) : 0;
}

// Returns a view into the frame together with a holder that keeps its bytes alive, so the view
// must not outlive the part. Of a 10-byte frame, offset 8 and count 5 give the last 2 bytes. An
// offset outside the frame, or a count of zero or less, gives an empty view.
TImageDataElement::TValuePart TImageDataElement::GetValuePart(int index, std::int64_t offset,
                                                              std::int64_t count) {
  TValuePart part;
  part.Holder = GetFrame(index);
  const std::int64_t size = part.Holder ? static_cast<std::int64_t>(part.Holder->size()) : 0;
  if (offset < 0 || offset >= size || count <= 0) return part;
  const std::int64_t n = std::min(count, size - offset);
  part.Bytes = std::span<const std::uint8_t>(part.Holder->data() + offset, static_cast<std::size_t>(n));
  return part;
}

// ---------------------------------------------------------------------------
// TStreamBulkDataSource

TStreamBulkDataSource::TStreamBulkDataSource(std::unique_ptr<TStream> stream) : stream_(std::move(stream)) {}

TStreamBulkDataSource::~TStreamBulkDataSource() = default;

void TStreamBulkDataSource::ReadAt(std::int64_t position, void* buffer, std::size_t count) {
  // Setting the position and reading are two steps on one stream, so the lock spans both;
  // otherwise another thread could move the stream between them.
  std::scoped_lock lock(mutex_);
  stream_->SetPosition(position);
  stream_->ReadBuffer(buffer, count);
}

// ---------------------------------------------------------------------------
// TReferencedImageDataElement

namespace {
// Values are copied from the source in pieces of this size when written;
// a multiple of every swap unit.
constexpr std::int64_t kCopyPiece = std::int64_t{1} << 20;
}  // namespace

TReferencedImageDataElement::TReferencedImageDataElement(const TDataElementHeader& header,
                                                         bool encapsulatedPixelData,
                                                         std::shared_ptr<TBulkDataSource> source)
    : TImageDataElement(header, encapsulatedPixelData), source_(std::move(source)) {}

int TReferencedImageDataElement::GetValueCount() const {
  return referenced_ ? static_cast<int>(ranges_.size()) : TImageDataElement::GetValueCount();
}

// The sum of the lengths as they lie in the source, without padding. It is 0 once the values are
// in memory.
std::int64_t TReferencedImageDataElement::ReferencedSize() const {
  if (!referenced_) return 0;
  std::int64_t total = 0;
  for (const TRange& range : ranges_) total += range.Length;
  return total;
}

// Reads a piece of the source and makes it little endian. With a swap unit set, the piece must
// start on a unit's first byte, or the bytes of neighbouring units would be exchanged. An empty
// range does not touch the source.
TBytes TReferencedImageDataElement::ReadRange(std::int64_t position, std::int64_t length) const {
  TBytes bytes(static_cast<std::size_t>(length));
  if (length > 0) source_->ReadAt(position, bytes.data(), bytes.size());
  if (swapUnit_ != 0) dicomio::SwapUnits(bytes.data(), bytes.size(), swapUnit_);
  return bytes;
}

TFrame TReferencedImageDataElement::GetFrame(int index) {
  if (!referenced_) return TImageDataElement::GetFrame(index);
  CheckIndex(index, ranges_.size());
  const TRange& range = ranges_[static_cast<std::size_t>(index)];
  // Read anew at each call and not kept by the element, so a caller that needs a frame more than
  // once should hold on to it.
  return std::make_shared<const TBytes>(ReadRange(range.Position, range.Length));
}

std::int64_t TReferencedImageDataElement::GetValueSize(int index) {
  if (!referenced_) return TImageDataElement::GetValueSize(index);
  CheckIndex(index, ranges_.size());
  return ranges_[static_cast<std::size_t>(index)].Length;
}

// Reads no more than the part asked for, widened to whole units. Parts from the in-memory form
// keep the whole frame alive; these hold just the bytes read.
TImageDataElement::TValuePart TReferencedImageDataElement::GetValuePart(int index, std::int64_t offset,
                                                                        std::int64_t count) {
  if (!referenced_) return TImageDataElement::GetValuePart(index, offset, count);
  CheckIndex(index, ranges_.size());
  const TRange& range = ranges_[static_cast<std::size_t>(index)];
  TValuePart part;
  if (offset < 0 || offset >= range.Length || count <= 0) {
    part.Holder = std::make_shared<const TBytes>();
    return part;
  }
  const std::int64_t n = std::min(count, range.Length - offset);
  // A big-endian value is reversed unit by unit: the piece read starts on
  // a unit's first byte and covers whole units.
  const std::int64_t unit = swapUnit_ != 0 ? swapUnit_ : 1;
  // With a unit of 2 and a range of 10 bytes, offset 3 and count 4 give start 2 and end 8: six
  // bytes are read, and the view begins at the second of them and covers four. The end is capped
  // at the range, whose last unit may be incomplete.
  const std::int64_t start = offset / unit * unit;
  const std::int64_t end = std::min(range.Length, (offset + n + unit - 1) / unit * unit);
  part.Holder = std::make_shared<const TBytes>(ReadRange(range.Position + start, end - start));
  part.Bytes =
      std::span<const std::uint8_t>(part.Holder->data() + (offset - start), static_cast<std::size_t>(n));
  return part;
}

// Turns the referenced element into an in-memory one, frame by frame and in the same order. Every
// operation that changes frames calls it first, and a second call does nothing.
void TReferencedImageDataElement::Materialise() {
  if (!referenced_) return;
  std::vector<TRange> ranges = std::move(ranges_);
  ranges_.clear();
  referenced_ = false;
  // The base class's Clear is named on purpose: the override would also drop source_, which
  // ReadRange needs on the next line.
  TImageDataElement::Clear();
  for (const TRange& range : ranges) AppendFrame(ReadRange(range.Position, range.Length));
  source_.reset();
}

void TReferencedImageDataElement::SetFrame(int index, std::span<const std::uint8_t> bytes) {
  Materialise();
  TImageDataElement::SetFrame(index, bytes);
}

int TReferencedImageDataElement::AddFrame(std::span<const std::uint8_t> bytes) {
  Materialise();
  return TImageDataElement::AddFrame(bytes);
}

void TReferencedImageDataElement::Assign(TDataElement& source, TMergeMode mode) {
  // Even in mode 1 the ranges are loaded first, as the base class works on frames_ alone and knows
  // nothing of ranges.
  Materialise();
  TImageDataElement::Assign(source, mode);
}

// Ends the referenced state as well, so the element is an empty in-memory one afterwards and this
// element no longer keeps the source alive.
void TReferencedImageDataElement::Clear() {
  ranges_.clear();
  referenced_ = false;
  source_.reset();
  TImageDataElement::Clear();
}

std::unique_ptr<TDataElement> TReferencedImageDataElement::Clone() {
  if (!referenced_) return TImageDataElement::Clone();
  // No pixel bytes are read: the copy has its own list of ranges and shares the source, which
  // lives as long as one of its holders.
  auto copy = std::make_unique<TReferencedImageDataElement>(header_, EncapsulatedPixelData(), source_);
  copy->ranges_ = ranges_;
  // The unit belongs to the syntax the ranges were written in, so the copy needs it to read the
  // same source correctly.
  copy->swapUnit_ = swapUnit_;
  copy->SetEncapsulated(Encapsulated());
  copy->SetTransferSyntax(TransferSyntax());
  return copy;
}

// Follows the rules of the in-memory form but adds up the stated range lengths, so no frame is
// read to learn its size.
std::int64_t TReferencedImageDataElement::GetValueLength(bool explicitVR, TTransferSyntax ts) {
  if (!referenced_) return TImageDataElement::GetValueLength(explicitVR, ts);
  if (ranges_.empty()) return 0;
  if (Encapsulated() || IsEncapsulatedFor(ts)) return -1;
  const std::int64_t total = ReferencedSize();
  return total + (total & 1);
}

void TReferencedImageDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  // The same syntax rules as an element read into memory.
  if (EncapsulatedPixelData()) {
    SetTransferSyntax(ts);
  } else {
    SetTransferSyntax(dicomio::IsCompressedSyntax(ts) ? TExplicitVRLittleEndian : ts);
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  // Kept for later reads: it describes the byte order of the source, whatever syntax the element
  // is saved in.
  swapUnit_ = bigEndian ? ImageSwapUnit(header_.ValueRep) : 0;
  if (header_.Length != kUndefinedLength) {
    if (static_cast<std::int64_t>(header_.Length) > reader.Left()) {
      // A cut value: read as far as it goes, the rest as zeros.
      Clear();
      TImageDataElement::LoadValue(reader, ts);
      return;
    }
    // Position and length are noted and the bytes passed over. The reader's positions must
    // therefore be positions in source_ too, as ReadRange hands them to ReadAt unchanged.
    ranges_.push_back({reader.Position(), header_.Length});
    reader.Skip(header_.Length);
    return;
  }
  SetEncapsulated(true);
  try {
    const TFragmentsEnd end = WalkFragments(reader, bigEndian, [&](std::uint32_t length) {
      // The position is taken before the skip, where it still points to the fragment's first byte
      // behind the item's tag and length.
      ranges_.push_back({reader.Position(), length});
      reader.Skip(length);
    });
    if (end == TFragmentsEnd::kStrayTag) {
      status_ = !ranges_.empty() && ranges_[0].Length > 0 ? kWarning : kError;
      message_ = "Unexpected item tag in image sequence.";
    }
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while loading image data element. Message: ") + e.what();
  }
}

void TReferencedImageDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  if (!referenced_) {
    TImageDataElement::SaveValue(writer, ts);
    return;
  }
  // As in the in-memory form, the flag is set before the length is computed, so an undefined
  // length is followed by items and a delimiter.
  if (IsEncapsulatedFor(ts)) SetEncapsulated(true);
  const std::int64_t length = GetValueLength(true, ts);
  if (length > 0xFFFFFFFEll) {
    throw EDicomException("Value of element " + DictionaryKeyText(GetTag()) + " is too long.");
  }
  WriteHeader(writer, ts, length < 0 ? kUndefinedLength : static_cast<std::uint32_t>(length));
  if (ranges_.empty()) return;
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int swapUnit = bigEndian ? ImageSwapUnit(header_.ValueRep) : 0;
  // Copies one range through a buffer of at most kCopyPiece bytes, so memory use does not grow
  // with the frame: a range of 2.5 MiB takes two pieces of 1 MiB and one of half that.
  auto copy = [&](const TRange& range) {
    for (std::int64_t done = 0; done < range.Length;) {
      const std::int64_t n = std::min(kCopyPiece, range.Length - done);
      const TBytes piece = ReadRange(range.Position + done, n);
      // The piece is little endian by now, whatever the source was, so the unit used here depends
      // on the target alone. From big endian to big endian the bytes are reversed twice and come
      // out as they were.
      WriteUnits(writer, piece.data(), piece.size(), swapUnit);
      done += n;
    }
  };
  if (Encapsulated()) {
    dicomio::WriteTag(writer, tags::Item, bigEndian);
    writer.WriteU32(0, bigEndian);
    for (const TRange& range : ranges_) {
      if (range.Length > 0xFFFFFFFEll) throw EDicomException("Pixel data fragment is too long.");
      dicomio::WriteTag(writer, tags::Item, bigEndian);
      writer.WriteU32(static_cast<std::uint32_t>(range.Length + (range.Length & 1)), bigEndian);
      copy(range);
      // The range's length in the source excludes this byte, so it is added here to match the item
      // length written above.
      if (range.Length & 1) writer.Write(&kZero, 1);
    }
    dicomio::WriteTag(writer, tags::SequenceDelimitationItem, bigEndian);
    writer.WriteU32(0, bigEndian);
    return;
  }
  // The sum of the unpadded lengths decides on one final byte, as the ranges together form a
  // single native value.
  std::int64_t total = 0;
  for (const TRange& range : ranges_) {
    copy(range);
    total += range.Length;
  }
  if (total & 1) writer.Write(&kZero, 1);
}
