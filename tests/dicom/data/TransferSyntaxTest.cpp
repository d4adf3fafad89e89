/*
 * Checks the table of transfer syntaxes and the look-ups built on it. Each test constructs a
 * TTransferSyntaxList and compares its rows, fetched with GetItem, with what the list answers for
 * the same syntax by enumeration value and by UID. Row i holds the enumeration value i + 1, which
 * is why tests fetch a known row with GetItem(value - 1). Values and UIDs without a row get fixed
 * defaults, while a row index outside the list throws.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dicom/data/TransferSyntax.h"

namespace {

// Capabilities is a bit set; a non-zero result of the mask converts to true.
bool Decodable(const TTransferSyntaxObject& item) { return item.Capabilities & CapabilityBit(tcCanDecode); }
bool Encodable(const TTransferSyntaxObject& item) { return item.Capabilities & CapabilityBit(tcCanEncode); }

TEST(TransferSyntaxListTest, RegistersEveryValueInEnumerationOrder) {
  TTransferSyntaxList list;
  ASSERT_EQ(list.GetCount(), 43u);
  std::set<std::string> uids;
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    const TTransferSyntaxObject& item = list.GetItem(i);
    SCOPED_TRACE(item.Name);
    // Row 0 holds value 1 and row 42 holds value 43. A value inserted in the enumeration without a
    // row at the same place shifts every later pair and fails here.
    EXPECT_EQ(item.TransferSyntax, static_cast<TTransferSyntax>(i + 1));
    EXPECT_TRUE(uids.insert(item.UID).second) << "UIDs are unique";
    EXPECT_EQ(list.GetTransferSyntax(item.UID), item.TransferSyntax);
    EXPECT_EQ(list.GetUID(item.TransferSyntax), item.UID);
  }
  EXPECT_EQ(list.GetItem(0).TransferSyntax, TImplicitVRLittleEndian);
  EXPECT_EQ(list.GetItem(42).TransferSyntax, TSiemensGZip);
  // One past the last row's value of 43, so no registered syntax shares it.
  EXPECT_EQ(static_cast<int>(TPrivateUnableToHandleTS), 44);
}

TEST(TransferSyntaxListTest, FlagsFollowTheRulesOfTheTable) {
  TTransferSyntaxList list;
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    const TTransferSyntaxObject& item = list.GetItem(i);
    const TTransferSyntax ts = item.TransferSyntax;
    SCOPED_TRACE(item.Name);
    // Both ranges are inclusive and depend on the enumeration order. A syntax added between their
    // ends is expected to follow the same rule.
    const bool native = ts >= TImplicitVRLittleEndian && ts <= TExplicitVRBigEndian;
    const bool video = ts >= TMPEG2MainProfileMainLevel && ts <= THEVCH265Main10Profile51;
    EXPECT_EQ(Decodable(item), native || video);
    // Video can be decoded but not encoded; native syntaxes can do both.
    EXPECT_EQ(Encodable(item), native);
    EXPECT_EQ(item.LittleEndian, ts != TExplicitVRBigEndian);
    // These six are the exceptions; the rest count as compressed, the deflated syntax included.
    // The last three are not compressed although they are no plain native encodings.
    const bool uncompressed = ts == TImplicitVRLittleEndian || ts == TExplicitVRLittleEndian ||
                              ts == TExplicitVRBigEndian || ts == TJPIPReferenced ||
                              ts == TRFC2557MIMEEncapsulation || ts == TXMLEncoding;
    EXPECT_EQ(item.Compressed, !uncompressed);
    EXPECT_EQ(list.IsCompressed(ts), item.Compressed);
    EXPECT_EQ(list.IsCompressedUID(item.UID), item.Compressed);
    // Lossless has no rule of its own in this test: both look-ups just have to agree with the row.
    // SampledRows pins the flag for two syntaxes.
    EXPECT_EQ(list.IsLossless(ts), item.Lossless);
    EXPECT_EQ(list.IsLosslessUID(item.UID), item.Lossless);
    EXPECT_EQ(list.IsLittleEndian(ts), item.LittleEndian);
    EXPECT_EQ(list.CanDecode(ts), Decodable(item));
    EXPECT_EQ(list.CanDecodeUID(item.UID), Decodable(item));
    EXPECT_EQ(list.CanEncode(ts), Encodable(item));
    EXPECT_EQ(list.CanEncodeUID(item.UID), Encodable(item));
  }
}

TEST(TransferSyntaxListTest, SampledRows) {
  TTransferSyntaxList list;
  EXPECT_EQ(list.GetUID(TRLELossless), "1.2.840.10008.1.2.5");
  EXPECT_EQ(list.GetTransferSyntax("1.2.840.10008.1.2.1"), TExplicitVRLittleEndian);
  EXPECT_EQ(list.GetTransferSyntax("2.16.840.1.113669.0.1.0"), TSiemensGZip);
  EXPECT_TRUE(list.IsCompressed(TDeflatedExplicitVRLittleEndian));
  EXPECT_FALSE(list.IsCompressed(TJPIPReferenced));
  EXPECT_FALSE(list.IsLittleEndian(TExplicitVRBigEndian));
  EXPECT_TRUE(list.CanDecode(TMPEG2MainProfileMainLevel));
  EXPECT_FALSE(list.CanEncode(TMPEG2MainProfileMainLevel));
  EXPECT_TRUE(list.IsLossless(TJPEGLosslessNonHierarchicalFirstOrderPredictionProcess14));
  EXPECT_FALSE(list.IsLossless(TJPEGLSLossyImageCompression));
  // The tab is part of the registered name, so an exact comparison needs it.
  EXPECT_EQ(list.GetItem(TJPEGLSLossyImageCompression - 1).Name,
            "JPEG-LS Lossy (Near-Lossless)\tImage Compression");
  EXPECT_EQ(list.GetItem(TJPEGBaselineProcess1 - 1).UID, "1.2.840.10008.1.2.4.50");
}

TEST(TransferSyntaxListTest, UnregisteredUidsMatchNothingAndGetTheDefaults) {
  TTransferSyntaxList list;
  struct Case {
    const char* name;
    std::string uid;
    TTransferSyntax expected;
  };
  // UIDs match byte for byte, with no trimming and no prefix match. The NUL case gives the length
  // 18 explicitly, since the 17-character UID would otherwise lose its NUL. Only the empty text
  // yields TUnkownTS; the other texts count as syntaxes that are named but not handled. The last
  // case is 4,194,304 characters long.
  const Case cases[] = {
      {"empty", "", TUnkownTS},
      {"trailing blank", "1.2.840.10008.1.2 ", TPrivateUnableToHandleTS},
      {"trailing NUL", std::string("1.2.840.10008.1.2\0", 18), TPrivateUnableToHandleTS},
      {"leading blank", " 1.2.840.10008.1.2", TPrivateUnableToHandleTS},
      {"prefix of a UID", "1.2.840.10008.1", TPrivateUnableToHandleTS},
      {"longer than a UID", "1.2.840.10008.1.2.1.9", TPrivateUnableToHandleTS},
      {"private UID", "1.3.6.1.4.1.5962.300.1", TPrivateUnableToHandleTS},
      {"megabytes", std::string(4 << 20, '1'), TPrivateUnableToHandleTS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list.GetTransferSyntax(c.uid), c.expected);
    // An unregistered UID is taken as compressed, little endian and lossy, with neither
    // capability, so a caller does not take its data for native pixels.
    EXPECT_TRUE(list.IsCompressedUID(c.uid));
    EXPECT_TRUE(list.IsLittleEndianUID(c.uid));
    EXPECT_FALSE(list.IsLosslessUID(c.uid));
    EXPECT_FALSE(list.CanDecodeUID(c.uid));
    EXPECT_FALSE(list.CanEncodeUID(c.uid));
  }
}

TEST(TransferSyntaxListTest, ValuesWithoutARowGetTheDefaults) {
  TTransferSyntaxList list;
  // Covers both named values without a row and numbers on either side of the enumeration; the list
  // must not use them as an index.
  for (TTransferSyntax ts : {TUnkownTS, TPrivateUnableToHandleTS, static_cast<TTransferSyntax>(-1),
                             static_cast<TTransferSyntax>(1000)}) {
    SCOPED_TRACE(static_cast<int>(ts));
    EXPECT_EQ(list.GetUID(ts), "");
    EXPECT_TRUE(list.IsCompressed(ts));
    EXPECT_TRUE(list.IsLittleEndian(ts));
    EXPECT_FALSE(list.IsLossless(ts));
    EXPECT_FALSE(list.CanDecode(ts));
    EXPECT_FALSE(list.CanEncode(ts));
  }
}

TEST(TransferSyntaxListTest, GetItemOutsideTheListRaises) {
  TTransferSyntaxList list;
  EXPECT_THROW(list.GetItem(43), ERegistryException);
  // The conversion gives the largest std::size_t, so the bounds check has to hold without wrapping
  // when it meets it.
  EXPECT_THROW(list.GetItem(static_cast<std::size_t>(-1)), ERegistryException);
  // The const overload of GetItem needs its own check of the range.
  const TTransferSyntaxList& constList = list;
  EXPECT_THROW(constList.GetItem(1000), ERegistryException);
}

TEST(TransferSyntaxListTest, AddCapabilityIsASetUnion) {
  TTransferSyntaxList list;
  // A reference into the list: what is added through it shows in the list's look-ups by value and
  // by UID.
  TTransferSyntaxObject& jpeg = list.GetItem(TJPEGBaselineProcess1 - 1);
  ASSERT_FALSE(list.CanDecode(TJPEGBaselineProcess1));
  jpeg.AddCapability(tcCanDecode);
  EXPECT_TRUE(list.CanDecode(TJPEGBaselineProcess1));
  EXPECT_TRUE(list.CanDecodeUID("1.2.840.10008.1.2.4.50"));
  EXPECT_FALSE(list.CanEncode(TJPEGBaselineProcess1));
  jpeg.AddCapability(tcCanDecode);
  // Adding a capability twice leaves the same single bit, as an OR does and a sum would not.
  EXPECT_EQ(jpeg.Capabilities, CapabilityBit(tcCanDecode));
  jpeg.AddCapability(tcCanEncode);
  // Decode and encode together take the two lowest bits, 1 and 2.
  EXPECT_EQ(jpeg.Capabilities, 3u);
}

}  // namespace
