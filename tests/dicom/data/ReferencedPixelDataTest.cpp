// Pixel data left in the stream they were read from: a read with a bulk
// data source keeps where each value lies and reads nothing of it; a frame
// asked for reads that frame's bytes only, equal to the frame of a read
// into memory, in every syntax; writing copies the values unchanged.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "dicom/data/DataElements.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/dictionary/Tags.h"

namespace {

const std::string kClass = "1.2.840.10008.5.1.4.1.1.12.1";
const std::string kInstance = "1.2.826.0.1.3680043.2.1125.131.7";
constexpr int kFrames = 5;
constexpr int kRows = 4;
constexpr int kColumns = 3;
// Two bytes for each 16-bit pixel: 4 * 3 * 2 = 24 bytes a frame, and 120 bytes for the five
// frames.
constexpr std::int64_t kFrameSize = kRows * kColumns * 2;

// Reads from its own copy of the file and counts the bytes asked for.
class TCountingSource final : public TBulkDataSource {
 public:
  explicit TCountingSource(const std::string& bytes) : stream_(bytes) {}
  void ReadAt(std::int64_t position, void* buffer, std::size_t count) override {
    // Counts what is asked for, not what arrives. The total runs from construction on, so a test
    // either adds up its own expectation or compares with an earlier reading.
    read_ += static_cast<std::int64_t>(count);
    stream_.SetPosition(position);
    stream_.ReadBuffer(buffer, count);
  }
  std::int64_t Read() const { return read_; }

 private:
  TMemoryStream stream_;
  std::atomic<std::int64_t> read_{0};
};

// A multi-frame object of 16-bit frames, written in `ts`: native frames
// follow one another in one value; encapsulated ones are fragments of
// differing, partly odd, lengths.
std::string MultiFrameFile(TTransferSyntax ts, bool encapsulated) {
  TFileDicomDataset dataset;
  dataset.AddNewElement(tags::SOPClassUID)->AddString(kClass);
  dataset.AddNewElement(tags::SOPInstanceUID)->AddString(kInstance);
  dataset.AddNewElement(tags::PatientName)->AddString("Frames^Many");
  dataset.AddNewElement(0x00280008)->AddInteger(kFrames);
  dataset.AddNewElement(0x00280010)->AddInteger(kRows);
  dataset.AddNewElement(0x00280011)->AddInteger(kColumns);
  dataset.AddNewElement(0x00280100)->AddInteger(16);
  TDataElement* pixels = dataset.AddNewElement(tags::PixelData);
  // Words: big endian reverses them, and a frame read must reverse them back.
  if (!encapsulated) pixels->SetValueRep(VR_OW);
  if (encapsulated) {
    static_cast<TImageDataElement*>(pixels)->SetEncapsulated(true);
    for (int f = 0; f < kFrames; ++f) {
      // The fragments are 3, 7, 11, 15 and 19 bytes long. Their bytes start at 16 * f, so the
      // ranges do not overlap (0 to 2, 16 to 22, up to 64 to 82) and a byte from the wrong
      // fragment shows up in a comparison.
      TBytes fragment(static_cast<std::size_t>(3 + 4 * f));
      for (std::size_t i = 0; i < fragment.size(); ++i) fragment[i] = static_cast<std::uint8_t>(16 * f + i);
      pixels->AddFrame(fragment);
    }
  } else {
    TBytes value(static_cast<std::size_t>(kFrameSize * kFrames));
    // The cast keeps the low eight bits. i / 24 is the frame number, so the frames start with
    // different bytes: 0, then 24 * 7 + 1 = 169, then 338 - 256 = 82. A read at the wrong frame
    // offset cannot pass unnoticed.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7 + i / 24);
    pixels->AddFrame(value);
  }
  TMemoryStream stream;
  dataset.SaveFileToStreamAs(stream, kClass, kInstance, ts);
  // Saving leaves the position at the end of the stream; without going back ReadRest would return
  // nothing.
  stream.SetPosition(0);
  return stream.ReadRest();
}

// Without a source every value is read into memory. With one, pixel data of at least `leaveFrom`
// bytes stay where they are. The source must hold the same bytes as the file, because the
// positions found while parsing are used to read from it later.
std::unique_ptr<TFileDicomDataset> ReadFile(const std::string& bytes,
                                            std::shared_ptr<TBulkDataSource> source = nullptr,
                                            std::int64_t leaveFrom = 0) {
  auto dataset = std::make_unique<TFileDicomDataset>();
  // The source must be set before loading, since the choice between reading and leaving a value is
  // made while the file is parsed.
  dataset->SetBulkDataSource(std::move(source), leaveFrom);
  TMemoryStream stream(bytes);
  dataset->LoadFileFromStream(stream);
  // The dataset gives up the source once it is loaded, and the parsed stream ends with this
  // function. Frames can still be read afterwards, so a pixel element left in the file keeps its
  // own hold on the source.
  dataset->SetBulkDataSource(nullptr);
  return dataset;
}

std::string Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string Text(const TFrame& frame) {
  return {reinterpret_cast<const char*>(frame->data()), frame->size()};
}

// The whole file as written, so comparing two results covers the header and the attributes as well
// as the pixels.
std::string Saved(TFileDicomDataset& dataset) {
  TMemoryStream stream;
  dataset.SaveFileToStream(stream);
  stream.SetPosition(0);
  return stream.ReadRest();
}

struct TCase {
  const char* name;
  TTransferSyntax ts;
  bool encapsulated;
};

// The last case needs a syntax that stores fragments. Its bytes are no real JPEG images, which is
// enough because values are moved here and not decoded.
const TCase kCases[] = {
    {"explicit little endian", TExplicitVRLittleEndian, false},
    {"implicit little endian", TImplicitVRLittleEndian, false},
    {"explicit big endian", TExplicitVRBigEndian, false},
    {"encapsulated fragments", TJPEGBaselineProcess1, true},
};

// Reads each file twice, once into memory and once with the pixels left in the source, and
// compares the two. Parsing runs on a stream of its own, so the counter shows only what is fetched
// through the source: nothing after loading, then exactly the bytes of each frame.
TEST(ReferencedPixelData, MetadataReadNoPixelsAndAFrameReadsItsOwnBytes) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = MultiFrameFile(c.ts, c.encapsulated);
    const auto whole = ReadFile(file);
    auto source = std::make_shared<TCountingSource>(file);
    const auto left = ReadFile(file, source);
    ASSERT_EQ(left->Status(), TDicomDataset::kOk) << left->ErrorText();
    EXPECT_EQ(left->GetCount(), whole->GetCount());
    auto* held = dynamic_cast<TImageDataElement*>(whole->FindElement(tags::PixelData));
    auto* pixels = dynamic_cast<TReferencedImageDataElement*>(left->FindElement(tags::PixelData));
    ASSERT_NE(held, nullptr);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(source->Read(), 0) << "the attributes need no pixel bytes";
    EXPECT_EQ(pixels->GetValueCount(), held->GetValueCount());
    EXPECT_EQ(pixels->Encapsulated(), held->Encapsulated());
    EXPECT_EQ(pixels->TransferSyntax(), held->TransferSyntax());

    std::int64_t expectedRead = 0;
    // The first, the last and then a middle frame, so that no read can depend on the one before
    // it.
    for (int frame : {0, kFrames - 1, 2}) {
      SCOPED_TRACE(frame);
      std::string expected;
      TImageDataElement::TValuePart part;
      // An encapsulated frame is a value of its own and is found by its index. Native frames share
      // value 0 and are found by offset: frame 4 starts at byte 4 * 24 = 96.
      if (c.encapsulated) {
        expected = Text(held->GetFrame(frame));
        ASSERT_EQ(pixels->GetValueSize(frame), static_cast<std::int64_t>(expected.size()));
        part = pixels->GetValuePart(frame, 0, pixels->GetValueSize(frame));
      } else {
        expected = Text(held->GetFrame(0)).substr(frame * kFrameSize, kFrameSize);
        part = pixels->GetValuePart(0, frame * kFrameSize, kFrameSize);
        EXPECT_EQ(Text(held->GetValuePart(0, frame * kFrameSize, kFrameSize).Bytes), expected);
      }
      expectedRead += static_cast<std::int64_t>(expected.size());
      EXPECT_EQ(Text(part.Bytes), expected);
      // The sum must match exactly. For native frames it goes 24, 48, 72, and reading ahead or
      // fetching a frame twice would exceed it.
      EXPECT_EQ(source->Read(), expectedRead) << "only the frame's bytes are read";
    }
    // Past the last frame: nothing, whether past the value or its values.
    if (c.encapsulated) {
      EXPECT_ANY_THROW(pixels->GetValuePart(kFrames, 0, 1));
    } else {
      // Offset 5 * 24 = 120 is just the end of the value and gives an empty part, not an error.
      EXPECT_TRUE(pixels->GetValuePart(0, kFrames * kFrameSize, kFrameSize).Bytes.empty());
      // Starts at byte 4 * 24 + 4 = 100, so only 20 of the 24 bytes asked for are left.
      EXPECT_EQ(pixels->GetValuePart(0, (kFrames - 1) * kFrameSize + 4, kFrameSize).Bytes.size(),
                static_cast<std::size_t>(kFrameSize - 4))
          << "a piece that runs past the value ends with it";
      // Native data have one value whatever the number of frames, so index 1 is out of range and
      // throws.
      EXPECT_ANY_THROW(pixels->GetValuePart(1, 0, kFrameSize));
    }
    for (int i = 0; i < held->GetValueCount(); ++i)
      EXPECT_EQ(Text(pixels->GetFrame(i)), Text(held->GetFrame(i)));

    // A copy refers to the same bytes; writing copies them unchanged.
    const std::int64_t before = source->Read();
    std::unique_ptr<TDataElement> copy = pixels->Clone();
    EXPECT_NE(dynamic_cast<TReferencedImageDataElement*>(copy.get()), nullptr);
    EXPECT_EQ(source->Read(), before);
    EXPECT_EQ(Saved(*left), Saved(*whole));
  }
}

// Shows when pixel data are held in memory after all: in a deflated file, without a source, and
// when a native value is smaller than the size given.
TEST(ReferencedPixelData, DeflatedPlainAndSmallReadsHoldTheirValues) {
  const std::string deflated = MultiFrameFile(TDeflatedExplicitVRLittleEndian, false);
  auto source = std::make_shared<TCountingSource>(deflated);
  const auto dataset = ReadFile(deflated, source);
  TDataElement* pixels = dataset->FindElement(tags::PixelData);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(dynamic_cast<TReferencedImageDataElement*>(pixels), nullptr)
      << "an inflated dataset has no positions in the file";
  EXPECT_EQ(pixels->GetFrame(0)->size(), static_cast<std::size_t>(kFrameSize * kFrames));

  const auto plain = ReadFile(MultiFrameFile(TExplicitVRLittleEndian, false));
  EXPECT_EQ(dynamic_cast<TReferencedImageDataElement*>(plain->FindElement(tags::PixelData)), nullptr);

  // A native value below the size asked for is read with the attributes;
  // encapsulated values, whose size shows only fragment by fragment, stay.
  const std::string native = MultiFrameFile(TExplicitVRLittleEndian, false);
  // One byte more than the 120 of the native value, so that value is read at once. The next read
  // asks for exactly 120 and leaves it in the file: the limit itself counts as large enough.
  const std::int64_t above = kFrameSize * kFrames + 1;
  const auto small = ReadFile(native, std::make_shared<TCountingSource>(native), above);
  EXPECT_EQ(dynamic_cast<TReferencedImageDataElement*>(small->FindElement(tags::PixelData)), nullptr);
  const auto atLimit = ReadFile(native, std::make_shared<TCountingSource>(native), above - 1);
  EXPECT_NE(dynamic_cast<TReferencedImageDataElement*>(atLimit->FindElement(tags::PixelData)), nullptr);
  const std::string fragments = MultiFrameFile(TJPEGBaselineProcess1, true);
  // The five fragments have 55 bytes together, well below the 121 asked for, and still stay in the
  // source.
  const auto encapsulated = ReadFile(fragments, std::make_shared<TCountingSource>(fragments), above);
  EXPECT_NE(dynamic_cast<TReferencedImageDataElement*>(encapsulated->FindElement(tags::PixelData)), nullptr);
}

// Adding a frame to pixel data left in the file first brings the existing fragments into memory,
// then appends the new one. From then on the element no longer depends on the source.
TEST(ReferencedPixelData, AChangeReadsTheValuesFirst) {
  const std::string file = MultiFrameFile(TJPEGBaselineProcess1, true);
  const auto whole = ReadFile(file);
  auto source = std::make_shared<TCountingSource>(file);
  const auto left = ReadFile(file, source);
  auto* pixels = dynamic_cast<TReferencedImageDataElement*>(left->FindElement(tags::PixelData));
  ASSERT_NE(pixels, nullptr);
  const std::uint8_t extra[] = {1, 2, 3, 4};
  // AddFrame returns the index of the new frame: after frames 0 to 4 this is 5.
  EXPECT_EQ(pixels->AddFrame(extra), kFrames);
  EXPECT_EQ(pixels->ReferencedSize(), 0);
  EXPECT_EQ(pixels->GetValueCount(), kFrames + 1);
  auto* held = static_cast<TImageDataElement*>(whole->FindElement(tags::PixelData));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(Text(pixels->GetFrame(i)), Text(held->GetFrame(i)));
  EXPECT_EQ(pixels->GetFrame(kFrames)->size(), 4u);
  // The count now includes the bytes fetched by AddFrame. Asking for a frame again must leave it
  // unchanged.
  const std::int64_t read = source->Read();
  (void)pixels->GetFrame(0);
  EXPECT_EQ(source->Read(), read) << "values in memory are not read again";
}

}  // namespace
