// Dataset reading and writing: element order, faults and their texts,
// private and XS elements, lazy bulk data, group lengths and deflate.
#include <gtest/gtest.h>
#include <zlib.h>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/detail/DicomIO.h"

using namespace dstest;

namespace {

// Builds encoded datasets from small byte strings, loads them, and checks status, error text,
// element count and the bytes written back. Faults inside an element are folded into the dataset's
// status, while an unreadable header or an overlong value stops the read and keeps the elements
// before it. Lazy loading works in two steps: the first load records where bulk elements lie, and
// a later call fetches them from the same stream in the same syntax. The last tests cover group
// lengths computed on writing and the raw deflate layer with its output limit.
const std::string kSopClass = ExplicitLE(0x00080016, "UI", std::string("1.2.840.10008.5.1.4.1.1.7") + '\0');
// The 11 characters get a NUL to reach an even length, making 12 value bytes and a 20-byte
// element. The NUL is appended to a std::string because one inside a plain literal would end the
// text.
const std::string kSopInstance = ExplicitLE(0x00080018, "UI", std::string("1.2.3.4.5.6") + '\0');
const std::string kName = ExplicitLE(0x00100010, "PN", "Doe^John");

// Elements stay in the order read, and are written in ascending tag order
// whatever order they were read or added in (equal tags in their order).
TEST(DatasetCoding, ReadsInStreamOrderAndWritesInTagOrder) {
  auto dataset = Read(kSopClass + kSopInstance + kName, TExplicitVRLittleEndian);
  EXPECT_EQ(dataset->Status(), TDicomDataset::kOk);
  EXPECT_EQ(dataset->ErrorText(), "");
  ASSERT_EQ(dataset->GetCount(), 3);
  EXPECT_EQ(Write(*dataset, TExplicitVRLittleEndian), kSopClass + kSopInstance + kName);

  auto reversed = Read(kName + kSopInstance + kSopClass, TExplicitVRLittleEndian);
  ASSERT_EQ(reversed->GetCount(), 3);
  EXPECT_EQ(reversed->GetElement(0).GetTag(), 0x00100010u);
  EXPECT_EQ(reversed->GetElement(2).GetTag(), 0x00080016u);
  EXPECT_EQ(Write(*reversed, TExplicitVRLittleEndian), kSopClass + kSopInstance + kName);

  TDicomDataset unsorted;
  // With sorting off the list keeps the order of adding, so the ascending order in the output must
  // come from the writer.
  unsorted.SetSorted(false);
  unsorted.AddNewElement(0x00100010)->AddString("Doe^John");
  unsorted.AddNewElement(0x00080052)->AddString("STUDY");
  unsorted.AddNewElement(0x00080005)->AddString("ISO_IR 192");
  EXPECT_EQ(unsorted.GetElement(2).GetTag(), 0x00080005u);
  // STUDY has five characters, so the writer pads it with a space to six.
  EXPECT_EQ(Write(unsorted, TExplicitVRLittleEndian),
            ExplicitLE(0x00080005, "CS", "ISO_IR 192") + ExplicitLE(0x00080052, "CS", "STUDY ") + kName);
}

TEST(DatasetCoding, ReadFaultsKeepWhatWasRead) {
  struct TCase {
    const char* name;
    std::string bytes;
    TTransferSyntax ts;
    int count;
    std::string text;
  };
  // The expected positions show where reading gave up. An unknown VR stops after four tag bytes
  // and two VR bytes, so the second case gives 34 + 20 + 6 = 60. A cut header stops at the end of
  // the data, 16 + 3 = 19. A stray delimiter is reported at its own start, 16. In the first case
  // E8 03 claims 1000 bytes where ten follow.
  const TCase cases[] = {
      {"length beyond the stream", kSopClass + Hex("08 00 18 00 55 49 E8 03") + "0123456789",
       TExplicitVRLittleEndian, 1,
       "Errror while loading data set. Message: Data element length excceds stream."},
      {"unknown VR at the third element",
       kSopClass + kSopInstance + Hex("10 00 10 00 5A 5A 08 00") + "Doe^John", TExplicitVRLittleEndian, 2,
       "Error while reading data element header. Stream position: " +
           std::to_string(kSopClass.size() + kSopInstance.size() + 6)},
      {"implicit read as explicit", ImplicitLE(0x00100010, "Doe^John"), TExplicitVRLittleEndian, 0,
       "Error while reading data element header. Stream position: 6"},
      {"truncated header", kName + Hex("10 00 20"), TExplicitVRLittleEndian, 1,
       "Error while reading data element header. Stream position: " + std::to_string(kName.size() + 3)},
      // A delimiter outside any item with elements behind it.
      {"stray delimiter", kName + ItemDelimiter() + kSopClass, TExplicitVRLittleEndian, 1,
       "Error while reading data element header. Stream position: " + std::to_string(kName.size())},
      {"empty stream", "", TExplicitVRLittleEndian, 0,
       "Error while reading data element header. Stream position: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = Read(c.bytes, c.ts);
    EXPECT_EQ(dataset->Status(), TDicomDataset::kReadStopped);
    EXPECT_EQ(dataset->ErrorText(), c.text);
    // The faulty element itself is not added, so the count covers just the elements before it.
    EXPECT_EQ(dataset->GetCount(), c.count);
  }
  // A stray delimiter as the very last bytes stays silent.
  auto trailing = Read(kName + SequenceDelimiter(), TExplicitVRLittleEndian);
  EXPECT_EQ(trailing->Status(), TDicomDataset::kOk);
  EXPECT_EQ(trailing->GetCount(), 1);
}

TEST(DatasetCoding, StatusesFoldElementFaults) {
  // 30 February has the right form but is no real date, so the element is flagged while its text
  // stays usable.
  const std::string badDate = ExplicitLE(0x00080020, "DA", "20240230");
  auto kept = Read(kName + badDate, TExplicitVRLittleEndian);
  EXPECT_EQ(kept->Status(), TDicomDataset::kElementErrorKept);
  EXPECT_EQ(kept->ErrorText(), "Error in data element. Data saved.");
  // The kept text is written back unchanged (in tag order).
  EXPECT_EQ(Write(*kept, TExplicitVRLittleEndian), badDate + kName);

  // The eight item bytes hold a header with the unknown VR ZZ, so the fault lies inside the nested
  // dataset. The sequence has a defined length, which lets reading go on with the next element. In
  // the odd, private group 0009 this counts as a warning.
  const std::string privateDamaged = ExplicitLE(0x00091010, "SQ", Item(8) + Hex("08 00 00 01 5A 5A 00 00"));
  auto warned = Read(privateDamaged + kName, TExplicitVRLittleEndian);
  EXPECT_EQ(warned->Status(), TDicomDataset::kElementWarning);
  EXPECT_EQ(warned->ErrorText(), "Warning in data element.");
  EXPECT_EQ(warned->GetCount(), 2);

  // The same damage in the even group 0008 is an error. It also outranks the bad date behind it,
  // which alone would give kElementErrorKept.
  const std::string damaged = ExplicitLE(0x00081032, "SQ", Item(8) + Hex("08 00 00 01 5A 5A 00 00"));
  auto errors = Read(damaged + badDate, TExplicitVRLittleEndian);
  EXPECT_EQ(errors->Status(), TDicomDataset::kElementError);
  EXPECT_EQ(errors->ErrorText(), "Error in data element.");
}

TEST(DatasetCoding, UndefinedLengthsOfPlainValuesFailWithoutSizingToThem) {
  // Only sequences and pixel data have undefined lengths; elsewhere it is a
  // damaged header, and the value must not be sized to four gigabytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"integers", Hex("28 00 10 00 FF FF FF FF 01 00 02 00")},
      {"floats", Hex("18 00 89 90 FF FF FF FF 00 00 00 00 00 00 F8 3F")},
      {"bytes", Hex("28 00 01 12 FF FF FF FF 01 02 03")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = Read(ImplicitLE(0x00100010, "Doe^John") + c.bytes, TImplicitVRLittleEndian);
    EXPECT_EQ(dataset->Status(), TDicomDataset::kElementError);
    // The damaged element stays in the list and carries its own error status, unlike an overlong
    // defined length, which stops the read without adding it.
    ASSERT_EQ(dataset->GetCount(), 2);
    EXPECT_EQ(dataset->GetElement(1).Status(), TDataElement::kError);
  }
}

TEST(DatasetCoding, PrivateAndOddElements) {
  struct TCase {
    const char* name;
    std::string bytes;
    TValueRep vr;
    const char* type;
  };
  // The same private tag yields three classes depending on its length: 4 bytes become a string,
  // 2000 bytes a binary value, and an undefined length is parsed as a sequence whose VR changes
  // from UN to SQ.
  const TCase cases[] = {
      {"short UN", ImplicitLE(0x00091010, "abcd"), VR_UN, "string"},
      {"long UN", ImplicitLE(0x00091010, std::string(2000, 'x')), VR_UN, "binary"},
      {"undefined UN",
       ImplicitUndefined(0x00091010) + Item(0xFFFFFFFF) + ImplicitLE(0x00100010, "Doe^John") +
           ItemDelimiter() + SequenceDelimiter(),
       VR_SQ, "sequence"},
      {"odd length kept", ImplicitLE(0x00100010, "Doe"), VR_PN, "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = Read(c.bytes, TImplicitVRLittleEndian);
    // An assertion is used because the code below takes element 0, which must exist.
    ASSERT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
    ASSERT_EQ(dataset->GetCount(), 1);
    TDataElement& e = dataset->GetElement(0);
    EXPECT_EQ(e.GetValueRep(), c.vr);
    std::string type = dynamic_cast<TStringDataElement*>(&e)     ? "string"
                       : dynamic_cast<TBinaryDataElement*>(&e)   ? "binary"
                       : dynamic_cast<TSequenceDataElement*>(&e) ? "sequence"
                                                                 : "other";
    EXPECT_EQ(type, c.type);
  }
}

TEST(DatasetCoding, UndefinedLengthsCutOffBeforeTheirDelimiterAreErrors) {
  // Data that end inside an undefined-length sequence or item lost what
  // followed: the read is not whole, whatever the element's group.
  const std::string name = ImplicitLE(0x00100010, "Doe^John");
  struct TCase {
    const char* name;
    std::string bytes;
    bool whole;
  };
  const TCase cases[] = {
      {"closed",
       ImplicitUndefined(0x00081111) + Item(0xFFFFFFFF) + name + ItemDelimiter() + SequenceDelimiter(), true},
      {"closed, defined item", ImplicitUndefined(0x00081111) + Item(16) + name + SequenceDelimiter(), true},
      {"item never closed", ImplicitUndefined(0x00081111) + Item(0xFFFFFFFF) + name, false},
      {"sequence never closed", ImplicitUndefined(0x00081111) + Item(0xFFFFFFFF) + name + ItemDelimiter(),
       false},
      {"sequence of defined items never closed", ImplicitUndefined(0x00081111) + Item(16) + name, false},
      {"private sequence never closed", ImplicitUndefined(0x00091010) + Item(0xFFFFFFFF) + name, false},
      {"nested item never closed",
       ImplicitUndefined(0x00081111) + Item(0xFFFFFFFF) + ImplicitUndefined(0x00081115) + Item(0xFFFFFFFF) +
           name,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dataset = Read(c.bytes, TImplicitVRLittleEndian);
    if (c.whole) {
      EXPECT_EQ(dataset->Status(), TDicomDataset::kOk) << dataset->ErrorText();
    } else {
      // Either status will do, since the cut may surface as an element fault or as a stopped read.
      // A warning is not accepted, so the private sequence must not be played down the way damage
      // inside a closed private item is.
      EXPECT_TRUE(dataset->Status() == TDicomDataset::kElementError ||
                  dataset->Status() == TDicomDataset::kReadStopped)
          << dataset->Status();
    }
  }
}

TEST(DatasetCoding, XSFollowsPixelRepresentation) {
  // The value bytes FE FF are 0xFFFE, which is -2 as signed and 65534 as unsigned, so the number
  // shows which VR was chosen. The header is written by hand with the VR letters XS and a 32-bit
  // length.
  const std::string smallest = Hex("28 00 06 01 58 53 00 00 02 00 00 00 FE FF");
  const std::string signedRep = ExplicitLE(0x00280103, "US", U16(1));
  auto after = Read(signedRep + smallest, TExplicitVRLittleEndian);
  ASSERT_EQ(after->GetCount(), 2);
  EXPECT_EQ(after->GetElement(1).GetValueRep(), VR_SS);
  EXPECT_EQ(after->GetElement(1).GetInteger(0), -2);
  // The VR is settled while the element is read: a Pixel Representation that comes later does not
  // change it, and US is the fallback.
  auto before = Read(smallest + signedRep, TExplicitVRLittleEndian);
  EXPECT_EQ(before->GetElement(0).GetValueRep(), VR_US);
  EXPECT_EQ(before->GetElement(0).GetInteger(0), 65534);
}

TEST(DatasetCoding, BigEndianFEFFEndsTheDataset) {
  // The second element has an ordinary group but the element number FEFF, which is enough to end a
  // big-endian read.
  const std::string bytes = ExplicitBE(0x00100010, "PN", "Doe^John") + ExplicitBE(0x0009FEFF, "LO", "xx");
  TMemoryStream stream(bytes);
  TDicomDataset dataset;
  dataset.LoadFromStream(stream, TExplicitVRBigEndian);
  EXPECT_EQ(dataset.Status(), TDicomDataset::kOk);
  EXPECT_EQ(dataset.GetCount(), 1);
  // The name takes 8 + 8 = 16 bytes, so the stream is left in front of the ending tag, not behind
  // it.
  EXPECT_EQ(stream.GetPosition(), 16);
}

// Gives 152 bytes: 34 for the class, 16 for the name, 10 for the rows, 12 + 4 for the overlay and
// 12 + 64 for the pixels. The two OW elements at the end are the ones a lazy read skips.
std::string PixelObject() {
  return kSopClass + kName + ExplicitLE(0x00280010, "US", U16(2)) + ExplicitLE(0x60003000, "OW", "ovly") +
         ExplicitLE(0x7FE00010, "OW", std::string(64, 'p'));
}

TEST(DatasetCoding, LazyReadLeavesBulkDataInTheStream) {
  const std::string bytes = PixelObject();
  TMemoryStream stream(bytes);
  TDicomDataset dataset;
  dataset.LoadFromStream(stream, TExplicitVRLittleEndian, true);
  ASSERT_EQ(dataset.Status(), TDicomDataset::kOk);
  ASSERT_EQ(dataset.SkipData().size(), 2u);
  EXPECT_EQ(dataset.SkipData()[1].Tag, 0x7FE00010u);
  // The recorded position is that of the element's tag, not of its value: 152 - 64 - 12 = 76.
  // Loading later can therefore parse the header again.
  EXPECT_EQ(dataset.SkipData()[1].Position, static_cast<std::int64_t>(bytes.size() - 64 - 12));
  EXPECT_EQ(dataset.GetCount(), 3);

  // Left out on writing, read later at the end of the list.
  EXPECT_EQ(Write(dataset, TExplicitVRLittleEndian, true), bytes.substr(0, bytes.size() - 64 - 12 - 16));
  dataset.LoadLazyElements(stream, TExplicitVRLittleEndian);
  ASSERT_EQ(dataset.GetCount(), 5);
  EXPECT_EQ(dataset.GetElement(4).GetTag(), 0x7FE00010u);
  EXPECT_TRUE(dynamic_cast<TImageDataElement*>(&dataset.GetElement(4)));
  EXPECT_EQ(dataset.GetElement(4).GetFrame(0)->size(), 64u);
  // A repeated call must not add the bulk elements a second time.
  dataset.LoadLazyElements(stream, TExplicitVRLittleEndian);
  EXPECT_EQ(dataset.GetCount(), 5);

  // After Clear the skipped elements can still be loaded.
  dataset.Clear();
  dataset.LoadLazyElements(stream, TExplicitVRLittleEndian);
  // Just the overlay and the pixels come back; the three elements read at first are gone after
  // Clear.
  EXPECT_EQ(dataset.GetCount(), 2);

  // A bulk value that claims more than the stream holds is a fault, lazy
  // or not.
  auto cut = Read(kName + Hex("E0 7F 10 00 4F 57 00 00 00 10 00 00") + "pp", TExplicitVRLittleEndian, true);
  EXPECT_EQ(cut->Status(), TDicomDataset::kReadStopped);
  EXPECT_EQ(cut->ErrorText(), "Errror while loading data set. Message: Data element length excceds stream.");

  // Encapsulated pixel data are skipped fragment by fragment.
  const std::string encapsulated = Hex("E0 7F 10 00 4F 42 00 00 FF FF FF FF") + Item(0) + Item(4) + "abcd" +
                                   SequenceDelimiter() + ExplicitLE(0xFFFA0000, "UL", U32(0));
  auto walked = Read(kName + encapsulated, TJPEGBaselineProcess1, true);
  EXPECT_EQ(walked->Status(), TDicomDataset::kOk) << walked->ErrorText();
  EXPECT_EQ(walked->GetCount(), 2);
}

// Implicit VR defines native Pixel Data and Overlay Data as OW: written in
// explicit VR they say so, read at once or lazily, and other bulk
// elements keep the dictionary's VR.
TEST(DatasetCoding, ImplicitPixelAndOverlayDataAreWrittenAsOW) {
  const std::string bytes = ImplicitLE(0x00280100, U16(16)) + ImplicitLE(0x00420011, "%PDF") +
                            ImplicitLE(0x60003000, "ovly") + ImplicitLE(0x7FE00010, std::string(8, 'p'));
  for (const bool lazy : {false, true}) {
    SCOPED_TRACE(lazy ? "lazy" : "at once");
    TMemoryStream stream(bytes);
    TDicomDataset dataset;
    dataset.LoadFromStream(stream, TImplicitVRLittleEndian, lazy);
    ASSERT_EQ(dataset.Status(), TDicomDataset::kOk);
    // Skipped elements are left out of the list, so they must be loaded before writing or the
    // searches below would find nothing.
    if (lazy) dataset.LoadLazyElements(stream, TImplicitVRLittleEndian);
    const std::string written = Write(dataset, TExplicitVRLittleEndian);
    // Each pattern is a little-endian tag followed by its VR letters: 4F 57 is OW and 4F 42 is OB.
    EXPECT_NE(written.find(Hex("E0 7F 10 00 4F 57")), std::string::npos) << "Pixel Data OW";
    EXPECT_NE(written.find(Hex("00 60 00 30 4F 57")), std::string::npos) << "Overlay Data OW";
    EXPECT_NE(written.find(Hex("42 00 11 00 4F 42")), std::string::npos) << "Encapsulated Document OB";
  }
}

TEST(DatasetCoding, GroupLengthsAreFilled) {
  TDicomDataset dataset;
  // No value is given; the writer works it out from the elements of the group.
  dataset.AddNewElement(0x00100000);
  dataset.AddNewElement(0x00100010)->AddString("Doe^John");
  // The group length element counts in the total although it is still empty: 8 + 4 bytes for it
  // and 8 + 8 for the name. Its own value leaves itself out, hence 16 below and not 28.
  EXPECT_EQ(dataset.GetEncodedLength(true, TExplicitVRLittleEndian), 12 + 16);
  const std::string out = Write(dataset, TExplicitVRLittleEndian);
  EXPECT_EQ(out, ExplicitLE(0x00100000, "UL", U32(16)) + kName);
  // Writing stores the computed length in the dataset's element too, so it changes the object and
  // not just the stream.
  EXPECT_EQ(dataset.GetElement(0).GetInteger(0), 16);

  // Left-out bulk data do not count.
  TDicomDataset pixels;
  pixels.AddNewElement(0x7FE00000);
  TDataElement* pixelData = pixels.AddNewElement(0x7FE00010);
  const std::string frame(8, 'p');
  pixelData->AddFrame({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  EXPECT_EQ(Write(pixels, TExplicitVRLittleEndian, true), ExplicitLE(0x7FE00000, "UL", U32(0)));
  // With the pixels included the value is their 12-byte header plus 8 bytes, 20. The length must
  // follow the same choice of elements as the write itself.
  EXPECT_EQ(Write(pixels, TExplicitVRLittleEndian, false).substr(0, 12),
            ExplicitLE(0x7FE00000, "UL", U32(20)));

  // An undefined length in the group.
  TDicomDataset undefined;
  undefined.AddNewElement(0x00080000);
  TDataElement* sequence = undefined.AddNewElement(0x00081032);
  auto item = std::make_unique<TDicomDataset>();
  // SetEncapsulated is called through the image class, so the element is cast. The item still owns
  // it, and the pointer is used before the item is moved into the sequence.
  auto* icon = dynamic_cast<TImageDataElement*>(item->AddNewElement(0x7FE00010));
  icon->SetEncapsulated(true);
  icon->AddFrame({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
  sequence->AddItem(std::move(item));
  // The output is dropped; the call is made for the group length it fills in.
  Write(undefined, TExplicitVRLittleEndian);
  // The encapsulated pixels inside the item have no defined length, so the group has no computable
  // one and gets the undefined marker. It must read as 4294967295, not as -1.
  EXPECT_EQ(undefined.GetElement(0).GetInteger(0), 0xFFFFFFFFll);
}

// Decodes with zlib directly, so the writer's output is not judged by the project's own inflater.
// Negative window bits select raw deflate without the zlib header. All output must fit in a single
// call, so the buffer allows a ratio of 20 plus 1024 bytes; anything that doesn't reach the
// stream's end returns a text that can't equal the expected dataset.
std::string Inflate(const std::string& deflated) {
  z_stream z{};
  inflateInit2(&z, -MAX_WBITS);
  std::string out(deflated.size() * 20 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = static_cast<uInt>(deflated.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string("not a raw deflate stream");
}

TEST(DatasetCoding, DeflateWrapsExplicitLittleEndian) {
  auto dataset = Read(PixelObject(), TExplicitVRLittleEndian);
  const std::string deflated = Write(*dataset, TDeflatedExplicitVRLittleEndian);
  EXPECT_EQ(Inflate(deflated), PixelObject());
  auto back = Read(deflated, TDeflatedExplicitVRLittleEndian);
  EXPECT_EQ(back->Status(), TDicomDataset::kOk) << back->ErrorText();
  EXPECT_EQ(Write(*back, TExplicitVRLittleEndian), PixelObject());

  // Lazily, with positions in the inflated data.
  TMemoryStream stream(deflated);
  TDicomDataset lazy;
  lazy.LoadFromStream(stream, TDeflatedExplicitVRLittleEndian, true);
  EXPECT_EQ(lazy.GetCount(), 3);
  // The skipped positions count inflated bytes, so they can't be sought in the deflated stream. It
  // is rewound to be inflated again from its beginning.
  stream.SetPosition(0);
  lazy.LoadLazyElements(stream, TDeflatedExplicitVRLittleEndian);
  EXPECT_EQ(lazy.GetCount(), 5);

  // The byte A7 begins with three set bits, the reserved block type, so decoding fails at once.
  // Half of a valid stream decodes properly at first but runs out before its end marker, which
  // must be reported just the same.
  for (const std::string& bad : {std::string(200, '\xA7'), deflated.substr(0, deflated.size() / 2)}) {
    auto broken = Read(bad, TDeflatedExplicitVRLittleEndian);
    EXPECT_EQ(broken->Status(), TDicomDataset::kReadStopped);
    EXPECT_EQ(broken->ErrorText(), "Error while decoding deflated data.");
  }
}

TEST(DatasetCoding, InflatingStopsAtTheCap) {
  // Zeros deflate a thousandfold; the inflater stops at its limit instead of
  // producing everything.
  std::string zeros(8 << 20, '\0');
  uLongf size = compressBound(static_cast<uLong>(zeros.size()));
  std::string deflated(size, '\0');
  z_stream z{};
  // Raw deflate is chosen again with negative window bits, to match what InflateRaw expects.
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(deflated.data());
  z.avail_out = static_cast<uInt>(deflated.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  deflated.resize(z.total_out);
  deflateEnd(&z);
  // Makes sure the input is really small: below 65536 bytes for 8388608 of output, a ratio above
  // 128.
  ASSERT_LT(deflated.size(), 64u << 10);

  TMemoryStream source(deflated);
  TMemoryStream target;
  EXPECT_THROW(dicomio::InflateRaw(source, target, 1 << 20), EDicomDatasetException);
  // Output may pass the limit of 1048576 by less than 64 KB, so the target can hold up to 1114111
  // bytes when the exception comes. Callers must not take its contents as complete.
  EXPECT_LE(target.GetSize(), (1 << 20) + 65535);
  // The failed run has consumed part of the source, so it is rewound before the second run.
  source.SetPosition(0);
  TMemoryStream whole;
  // The limit is inclusive: output of exactly 8388608 bytes passes.
  dicomio::InflateRaw(source, whole, 8 << 20);
  EXPECT_EQ(whole.GetSize(), 8 << 20);
}

}  // namespace
