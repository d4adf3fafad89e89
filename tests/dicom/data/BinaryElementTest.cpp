// Binary and pixel data elements: padding, byte order, native and
// encapsulated forms, damaged fragments and copies.
#include <gtest/gtest.h>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// A view without ownership. Passing a temporary string is fine within one call, but the element
// must have copied the bytes, since the tests read them after the temporary is gone.
std::span<const std::uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string FrameText(TDataElement& element, int index) {
  // The local handle keeps the frame's bytes alive while they are copied.
  TFrame frame = element.GetFrame(index);
  return std::string(frame->begin(), frame->end());
}

TEST(BinaryElement, PadsAndSwapsPerVR) {
  struct TCase {
    const char* name;
    TValueRep vr;
    bool bigEndian;
    const char* stream;
    const char* held;
  };
  // The swap unit follows the VR: OW turns pairs, so "01 02 03 04" is held as "02 01 04 03", and
  // OL turns groups of four, giving "04 03 02 01". OB and UN have no known unit above one byte and
  // stay as read.
  const TCase cases[] = {
      {"OB odd", VR_OB, false, "01 02 03", "01 02 03"},
      {"OW LE", VR_OW, false, "01 02 03 04", "01 02 03 04"},
      {"OW BE", VR_OW, true, "01 02 03 04", "02 01 04 03"},
      {"OL BE", VR_OL, true, "01 02 03 04", "04 03 02 01"},
      {"OB BE untouched", VR_OB, true, "01 02 03 04", "01 02 03 04"},
      {"UN BE untouched", VR_UN, true, "01 02 03 04", "01 02 03 04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TTransferSyntax ts = c.bigEndian ? TExplicitVRBigEndian : TExplicitVRLittleEndian;
    std::string bytes = Hex(c.stream);
    TMemoryStream stream(bytes);
    TDataElementHeader header(0x00091010, c.vr);
    header.Length = static_cast<std::uint32_t>(bytes.size());
    TBinaryDataElement element(stream, ts, header);
    EXPECT_EQ(element.Status(), TDataElement::kValid);
    // The odd value is held with its true three bytes; padding belongs to writing, not to the
    // value in memory.
    EXPECT_EQ(ToHex(element.GetStream(0).View()), c.held);
    std::string out = Write(element, ts);
    std::string expected = bytes.size() % 2 ? bytes + std::string(1, '\0') : bytes;
    // The first 12 bytes are the header: tag 4, VR 2, reserved 2, length 4. What follows must
    // equal the input again, which shows that writing undoes the swap made on reading; three bytes
    // come out as four.
    EXPECT_EQ(ToHex(out.substr(12)), ToHex(expected));
    EXPECT_EQ(element.GetValueLength(true, ts), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(element.GetString(0), "");
  }
}

TEST(BinaryElement, HoldsOneStream) {
  TBinaryDataElement element(0x00091010, VR_OB);
  TMemoryStream ten(std::string(10, 'x'));
  EXPECT_EQ(element.AddStream(ten), 1);
  try {
    // The same stream serves again, as the refusal depends on the element already holding one and
    // not on what is passed.
    element.AddStream(ten);
    FAIL() << "no exception";
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Binary data stream already exists.");
  }
  TMemoryStream two(std::string("ab"));
  two.SetPosition(2);  // the whole stream counts, not the rest
  element.SetStream(0, two);
  EXPECT_EQ(element.GetStream(0).GetSize(), 2);
  EXPECT_THROW(element.GetStream(1), EDicomDatasetException);
  // The clone is taken before Clear and read after it, so it must own its bytes.
  auto clone = element.Clone();
  element.Clear();
  EXPECT_EQ(element.GetValueCount(), 0);
  EXPECT_EQ(clone->GetStream(0).View(), "ab");
}

TEST(BinaryElement, TakesAStreamOverWithoutCopyingIt) {
  TBinaryDataElement element(0x00420011, VR_OB);
  auto document = std::make_unique<TMemoryStream>(std::string(1 << 20, 'p'));
  document->SetPosition(100);
  // The address is noted before the move, because the pointer is null afterwards.
  const std::uint8_t* bytes = document->Bytes().data();
  EXPECT_EQ(element.TakeStream(std::move(document)), 1);
  // The very block of the decoder becomes the value, read from its start.
  EXPECT_EQ(element.GetStream(0).Bytes().data(), bytes);
  // The position 100 set above must not survive, or readers would miss the first 100 bytes.
  EXPECT_EQ(element.GetStream(0).GetPosition(), 0);
  EXPECT_EQ(element.GetValueLength(true, TExplicitVRLittleEndian), 1 << 20);
  // A second stream is refused, as with AddStream; a null one is refused too and leaves the
  // element without a value.
  EXPECT_THROW(element.TakeStream(std::make_unique<TMemoryStream>(std::string("x"))), EDicomDatasetException);
  TBinaryDataElement empty(0x00420011, VR_OB);
  EXPECT_THROW(empty.TakeStream(nullptr), EDicomDatasetException);
  EXPECT_EQ(empty.GetValueCount(), 0);
  // Elements that hold no stream refuse it as they refuse AddStream.
  TDicomDataset dataset;
  TDataElement* text = dataset.AddNewElement(0x00100010);
  EXPECT_THROW(text->TakeStream(std::make_unique<TMemoryStream>()), EDicomDatasetException);
}

TEST(ImageElement, ShortNativeDataIsAWarning) {
  TMemoryStream stream(std::string(600, 'p'));
  TDataElementHeader header(0x7FE00010, VR_OW);
  // The header promises 1000 bytes but the stream has 600. The element stays usable: the frame
  // gets the stated size, with the missing 400 bytes as zeros, and the status falls to a warning.
  header.Length = 1000;
  TImageDataElement element(stream, TExplicitVRLittleEndian, header, true);
  EXPECT_EQ(element.Status(), TDataElement::kWarning);
  EXPECT_EQ(element.Message(), "Data length differ from length stated in header.");
  ASSERT_EQ(element.GetValueCount(), 1);
  std::string frame = FrameText(element, 0);
  EXPECT_EQ(frame.size(), 1000u);
  EXPECT_EQ(frame.substr(600), std::string(400, '\0'));
}

// The empty first item is the offset table, which has to precede the fragments and is not counted
// as a frame.
std::string Encapsulated(const std::string& fragments) { return Item(0) + fragments + SequenceDelimiter(); }

TEST(ImageElement, ReadsAndWritesFragments) {
  const std::string f1(1000, 'a'), f2(1001, 'b');
  TMemoryStream stream(Encapsulated(Item(1000) + f1 + Item(1001) + f2));
  TDataElementHeader header(0x7FE00010, VR_OB);
  // The undefined length selects the encapsulated form; the end is then found by the sequence
  // delimiter and not by a count.
  header.Length = kUndefinedLength;
  TImageDataElement element(stream, TJPEGBaselineProcess1, header, true);
  ASSERT_EQ(element.Status(), TDataElement::kValid) << element.Message();
  ASSERT_EQ(element.GetValueCount(), 2);
  EXPECT_TRUE(element.Encapsulated());
  EXPECT_EQ(element.TransferSyntax(), TJPEGBaselineProcess1);
  EXPECT_EQ(FrameText(element, 1), f2);
  // The frame handed out shares the element's bytes.
  EXPECT_EQ(element.GetFrame(0).get(), element.GetFrame(0).get());

  std::string out = Write(element, TJPEGBaselineProcess1);
  // Header in little endian: tag 7FE0,0010, "OB", two reserved bytes, undefined length. The
  // fragment of 1001 bytes is written as an item of 1002 with a zero at its end, so the stated
  // item length includes the padding.
  std::string expected = Hex("E0 7F 10 00 4F 42 00 00 FF FF FF FF") + Item(0) + Item(1000) + f1 + Item(1002) +
                         f2 + std::string(1, '\0') + SequenceDelimiter();
  EXPECT_EQ(out, expected);
  // An encapsulated value has no length known in advance for the header; -1 stands for that.
  EXPECT_EQ(element.GetValueLength(true, TJPEGBaselineProcess1), -1);
}

TEST(ImageElement, DamagedFragments) {
  struct TCase {
    const char* name;
    std::string value;
    int status;
    std::string message;
    int frames;
  };
  // A well-formed ordinary element, so what is damaged is its place among the items and not its
  // bytes.
  const std::string stray = ExplicitLE(0x00080000, "UL", U32(4));
  // Fragments read before the damage are kept. A wrong tag after a fragment is a warning, and so
  // is a missing delimiter; with no fragment yet, the wrong tag is an error. An item longer than
  // the rest of the stream is an error even after a good fragment. In the last row no offset table
  // opens the value, and the result is valid with no frames.
  const TCase cases[] = {
      {"stray tag after a fragment", Item(0) + Item(4) + "abcd" + stray, TDataElement::kWarning,
       "Unexpected item tag in image sequence.", 1},
      {"stray tag first", Item(0) + stray, TDataElement::kError, "Unexpected item tag in image sequence.", 0},
      {"fragment beyond the end", Item(0) + Item(4) + "abcd" + Item(1000) + "xy", TDataElement::kError,
       "Error while loading image data element. Message: Data element length exceeds stream length.", 1},
      {"offset table beyond the end", Item(400) + "xy", TDataElement::kError,
       "Error while loading image data element. Message: Data element length exceeds stream length.", 0},
      {"no delimiter at the end", Item(0) + Item(2) + "ab", TDataElement::kWarning,
       "Unexpected item tag in image sequence.", 1},
      {"no offset table", stray, TDataElement::kValid, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.value);
    TDataElementHeader header(0x7FE00010, VR_OB);
    header.Length = kUndefinedLength;
    TImageDataElement element(stream, TJPEGBaselineProcess1, header, true);
    EXPECT_EQ(element.Status(), c.status);
    EXPECT_EQ(element.Message(), c.message);
    EXPECT_EQ(element.GetValueCount(), c.frames);
  }
}

TEST(ImageElement, FormFollowsFlagsAndSyntax) {
  const std::string pixels(8, '\x11');
  TImageDataElement single(0x7FE00010, VR_OW);
  single.AddFrame(Span(pixels));
  EXPECT_EQ(single.GetValueLength(true, TExplicitVRLittleEndian), 8);
  EXPECT_EQ(Write(single, TExplicitVRLittleEndian), Hex("E0 7F 10 00 4F 57 00 00 08 00 00 00") + pixels);
  // The flag outweighs the syntax: even in a native syntax the same 8 bytes are now written as
  // items with undefined length.
  single.SetEncapsulated(true);
  EXPECT_EQ(Write(single, TExplicitVRLittleEndian),
            Hex("E0 7F 10 00 4F 57 00 00 FF FF FF FF") + Item(0) + Item(8) + pixels + SequenceDelimiter());

  // Two frames in a native syntax are one value, frame after frame.
  TImageDataElement two(0x7FE00010, VR_OB);
  two.AddFrame(Span(std::string("abc")));
  two.AddFrame(Span(std::string("de")));
  // Padding comes once, after the last frame: 3 + 2 = 5 bytes become 6. A pad after "abc" would
  // shift the second frame.
  EXPECT_EQ(two.GetValueLength(true, TExplicitVRLittleEndian), 6);
  EXPECT_EQ(Write(two, TExplicitVRLittleEndian),
            Hex("E0 7F 10 00 4F 42 00 00 06 00 00 00") + "abcde" + std::string(1, '\0'));

  // A copy keeps the encapsulated form of a single fragment.
  auto clone = single.Clone();
  // Comparing the written bytes proves that the flag was copied too; the pixels alone would also
  // match in the native form.
  EXPECT_EQ(Write(*clone, TExplicitVRLittleEndian), Write(single, TExplicitVRLittleEndian));
  TImageDataElement merged(0x7FE00010, VR_OW);
  merged.Assign(single, 1);
  EXPECT_TRUE(merged.Encapsulated());

  // Writing in a compressed syntax switches the form on for pixel data of a
  // top-level dataset only.
  TDicomDataset dataset;
  TDataElement* pixelData = dataset.AddNewElement(0x7FE00010);
  ASSERT_NE(pixelData, nullptr);
  pixelData->AddFrame(Span(pixels));
  TMemoryStream ignored;
  // The write and read are needed to get an element that belongs to a top-level dataset; elements
  // built on their own, as above, do not show this rule.
  auto read = Read(Write(dataset, TExplicitVRLittleEndian), TExplicitVRLittleEndian);
  auto* image = dynamic_cast<TImageDataElement*>(read->FindElement(0x7FE00010));
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->IsEncapsulatedFor(TRLELossless));
  // Deflate packs the whole dataset stream and leaves the pixel data native inside it, so it does
  // not count as a compressed form here, unlike RLE.
  EXPECT_FALSE(image->IsEncapsulatedFor(TDeflatedExplicitVRLittleEndian));
  EXPECT_FALSE(image->IsEncapsulatedFor(TExplicitVRLittleEndian));
}

TEST(ImageElement, BigEndianRoundTripsWordsAndFragments) {
  std::string words = Hex("01 02 03 04");
  TMemoryStream stream(words);
  TDataElementHeader header(0x7FE00010, VR_OW);
  header.Length = 4;
  TImageDataElement native(stream, TExplicitVRBigEndian, header, true);
  // OW words are swapped on reading and swapped back on writing, so the output past the 12 header
  // bytes equals the input.
  EXPECT_EQ(ToHex(FrameText(native, 0)), "02 01 04 03");
  EXPECT_EQ(Write(native, TExplicitVRBigEndian).substr(12), words);

  TImageDataElement fragments(0x7FE00010, VR_OB);
  fragments.SetEncapsulated(true);
  fragments.AddFrame(Span(std::string("abcd")));
  // Tags and item lengths follow the big endian syntax, but the OB fragment bytes do not. Reading
  // the output back as a dataset checks both: a wrong item length would lose the fragment, and a
  // swap would change "abcd".
  std::string out = Write(fragments, TExplicitVRBigEndian);
  auto back = Read(out, TExplicitVRBigEndian);
  EXPECT_EQ(back->Status(), TDicomDataset::kOk) << back->ErrorText();
  ASSERT_EQ(back->GetCount(), 1);
  ASSERT_EQ(back->GetElement(0).GetValueCount(), 1);
  EXPECT_EQ(FrameText(back->GetElement(0), 0), "abcd");
}

}  // namespace
