// Element headers in the three codings, tag reading, syntax detection and
// the base class's refusal of what a class does not hold.
#include <gtest/gtest.h>

#include "DatasetTestSupport.h"
#include "dicom/data/DicomDataset.h"

using namespace dstest;

namespace {

// Pins the byte layout of element headers and how failures are reported around them. Table rows
// are coded into a memory stream, compared with hex text, then read back from that same stream, so
// writer and reader are checked against each other as well as against fixed bytes. Unreadable
// headers set a flag on the header, while a short tag read and an uncodable header raise. The
// remaining tests guess a syntax from leading bytes and call accessors on element classes that
// don't support them.
struct THeaderCase {
  const char* name;
  bool bigEndian;
  bool explicitVR;
  std::uint32_t tag;
  TValueRep vr;
  std::uint32_t length;
  const char* bytes;
};

TEST(ElementHeader, CodesEachByteOrderAndVRMode) {
  const THeaderCase cases[] = {
      {"PN explicit LE", false, true, 0x00100010, VR_PN, 6, "10 00 10 00 50 4E 06 00"},
      {"PN explicit BE", true, true, 0x00100010, VR_PN, 6, "00 10 00 10 50 4E 00 06"},
      {"PN implicit LE", false, false, 0x00100010, VR_PN, 6, "10 00 10 00 06 00 00 00"},
      {"OB explicit LE", false, true, 0x7FE00010, VR_OB, 0x01020304, "E0 7F 10 00 4F 42 00 00 04 03 02 01"},
      {"SQ undefined BE", true, true, 0x00081111, VR_SQ, kUndefinedLength,
       "00 08 11 11 53 51 00 00 FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor takes no length, so it is set separately before writing.
    TDataElementHeader header(c.tag, c.vr);
    header.Length = c.length;
    TMemoryStream out;
    header.SaveToStream(out, c.bigEndian, c.explicitVR);
    EXPECT_EQ(ToHex(out.View()), c.bytes);
    // The predicted size depends on VR as well as mode: explicit PN takes 8 bytes, explicit OB and
    // SQ take 12, because two reserved bytes and a 32-bit length follow their VR.
    EXPECT_EQ(header.GetHeaderLength(c.explicitVR), out.GetSize());

    out.SetPosition(0);
    TDataElementHeader back(out, c.bigEndian, c.explicitVR);
    EXPECT_FALSE(back.ReadError);
    EXPECT_EQ(back.Tag, c.tag);
    // Implicit coding carries no VR bytes, so the reader must take the VR from the dictionary by
    // tag.
    EXPECT_EQ(back.ValueRep, c.explicitVR ? c.vr : DataDictionary().GetValueRep(c.tag));
    EXPECT_EQ(back.Length, c.length);
    EXPECT_EQ(out.GetPosition(), out.GetSize());
  }
}

TEST(ElementHeader, ReportsUnreadableHeadersWithoutRaising) {
  // Unknown VR bytes: six bytes consumed, nothing more.
  TMemoryStream zz(Hex("10 00 10 00 5A 5A 06 00 41 42 43 44 45 46"));
  TDataElementHeader bad(zz, false, true);
  EXPECT_TRUE(bad.ReadError);
  EXPECT_EQ(zz.GetPosition(), 6);

  TMemoryStream cut(Hex("10 00 10"));
  TDataElementHeader truncated(cut, false, true);
  EXPECT_TRUE(truncated.ReadError);

  // Seven bytes hold the tag, the VR and half of the 16-bit length.
  TMemoryStream noLength(Hex("10 00 10 00 50 4E 06"));
  EXPECT_TRUE(TDataElementHeader(noLength, false, true).ReadError);
}

TEST(ElementHeader, RefusesLengthsThatDoNotFitTheHeader) {
  TDataElementHeader header(0x00100010, VR_PN);
  // A 16-bit length ends at 65535, so 70000 has no short explicit form.
  header.Length = 70000;
  TMemoryStream out;
  EXPECT_THROW(header.SaveToStream(out, false, true), EDicomException);
  EXPECT_NO_THROW(header.SaveToStream(out, false, false));  // implicit VR has 32 bits

  // No length is set here: the VR itself is what explicit coding refuses.
  TDataElementHeader xs(0x00280106, VR_XS);
  EXPECT_THROW(xs.SaveToStream(out, false, true), EDicomException);

  // A text value too long for its 16-bit length.
  TStringDataElement text(0x00100010, VR_PN);
  text.AddString(std::string(70000, 'A'));
  EXPECT_THROW(Write(text, TExplicitVRLittleEndian), EDicomException);
  // The implicit header is four tag bytes plus four length bytes, and the even text needs no
  // padding.
  EXPECT_EQ(Write(text, TImplicitVRLittleEndian).size(), 8u + 70000u);
}

TEST(ElementHeader, ReadTagSwapsEachWordAndRaisesWhenShort) {
  TMemoryStream le(Hex("E0 7F 10 00"));
  // Group and element are separate 16-bit words; one 32-bit little-endian load would give
  // 0x00107FE0 instead.
  EXPECT_EQ(ReadTag(le, false), 0x7FE00010u);
  TMemoryStream be(Hex("7F E0 00 10"));
  EXPECT_EQ(ReadTag(be, true), 0x7FE00010u);
  TMemoryStream shortStream(Hex("E0 7F 10"));
  EXPECT_THROW(ReadTag(shortStream, false), EReadError);
}

TEST(DetectTransferSyntax, GuessesFromTheFirstHeader) {
  const std::string value = "ISO_IR 100";
  // A second element keeps the first value from ending at the stream's end, which the detector
  // would reject.
  const std::string tail = ExplicitLE(0x00100010, "PN", "Doe^John");
  struct TCase {
    const char* name;
    std::string bytes;
    TTransferSyntax expected;
  };
  const TCase cases[] = {
      {"explicit LE", ExplicitLE(0x00080005, "CS", value) + tail, TExplicitVRLittleEndian},
      {"explicit BE", ExplicitBE(0x00080005, "CS", value) + tail, TExplicitVRBigEndian},
      {"implicit LE", ImplicitLE(0x00080005, value) + tail, TImplicitVRLittleEndian},
      {"implicit undefined", ImplicitUndefined(0x00081111) + Item(0), TImplicitVRLittleEndian},
      {"fewer than 8 bytes", Hex("08 00 05 00 43"), TUnkownTS},
      // A value that ends exactly at the end fails the strict test.
      {"value ends at the end", ExplicitLE(0x00080005, "CS", value), TUnkownTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream stream(c.bytes);
    EXPECT_EQ(DetectTransferSyntax(stream), c.expected);
    // Detection must leave the stream at its start, so that a caller can load from it afterwards.
    EXPECT_EQ(stream.GetPosition(), 0);
  }
}

TEST(DataElement, OperationsAClassDoesNotHoldRaiseAbstractError) {
  TStringDataElement text(0x00100010, VR_PN);
  TIntegerDataElement number(0x00280010, VR_US);
  TSequenceDataElement sequence(0x00081111, VR_SQ);
  TDicomDataset item;
  // EXPECT_THROW can't look at the message, so this one call is caught by hand.
  try {
    text.GetFloat(0);
    FAIL() << "no exception";
  } catch (const EDicomDatasetException& e) {
    EXPECT_STREQ(e.what(), "Abstract error");
  }
  EXPECT_THROW(text.AddInteger(1), EDicomDatasetException);
  EXPECT_THROW(number.GetFloat(0), EDicomDatasetException);
  EXPECT_THROW(number.GetFrame(0), EDicomDatasetException);
  EXPECT_THROW(sequence.SetItem(0, item), EDicomDatasetException);
  EXPECT_THROW(sequence.AddString("x"), EDicomDatasetException);
  // Assigning one number class from the other needs the missing accessor.
  TFloatDataElement floats(0x00181050, VR_DS);
  floats.AddFloat(1.5);
  number.AddInteger(3);
  EXPECT_THROW(number.Assign(floats, 1), EDicomDatasetException);
  // Added again so that the source holds a value whatever the failed Assign left in it.
  number.AddInteger(3);
  EXPECT_THROW(floats.Assign(number, 1), EDicomDatasetException);
}

}  // namespace
