/*
 * Tests the codec factory functions, the codec list over a transfer syntax registry, and the input
 * handling of the base decoder and encoder. The decoder and encoder tests read InData, InPointer
 * and InSize after each setter call, because those three fields must agree. A decoder accepts new
 * input at any time, while an encoder keeps its first source and throws on a different one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "dicom/data/DicomCodec.h"

namespace {

TCodecBytes Bytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(DicomCodecFactoryTest, AnswersNothingForAnySyntax) {
  for (TTransferSyntax ts :
       {TJPEGBaselineProcess1, TRLELossless, TExplicitVRLittleEndian, TUnkownTS, TPrivateUnableToHandleTS}) {
    EXPECT_EQ(CreateDicomDecoder(ts), nullptr);
    EXPECT_EQ(CreateDicomEncoder(ts), nullptr);
  }
}

TEST(DicomCodecListTest, FillLeavesTheRegistryAsItsTableSetsIt) {
  // No codec list ever touches this registry, so it serves as the baseline for the row-by-row
  // comparison.
  TTransferSyntaxList reference;
  TTransferSyntaxList registry;
  TDicomCodecList codecs(registry);
  EXPECT_TRUE(codecs.Filled());
  // The constructor has already filled the list, so this call checks that a repeated fill changes
  // no capability.
  codecs.Fill();
  for (std::size_t i = 0; i < registry.GetCount(); ++i) {
    SCOPED_TRACE(registry.GetItem(i).Name);
    EXPECT_EQ(registry.GetItem(i).Capabilities, reference.GetItem(i).Capabilities);
  }
  EXPECT_FALSE(registry.CanDecode(TJPEGBaselineProcess1));
  EXPECT_FALSE(registry.CanEncode(TJPEGBaselineProcess1));
  EXPECT_TRUE(registry.CanDecode(TExplicitVRLittleEndian));
  EXPECT_TRUE(registry.CanEncode(TExplicitVRLittleEndian));
}

TEST(DicomDecoderTest, BaseIsNotUsableAndTakesItsInput) {
  TDicomDecoder decoder;
  EXPECT_FALSE(decoder.IsUsable());
  auto data = Bytes({1, 2, 3, 4, 5});
  decoder.SetInData(data);
  EXPECT_EQ(decoder.InData, data);
  EXPECT_EQ(decoder.InSize, 5u);
  EXPECT_EQ(decoder.InPointer, data->data());
  // The decoder replaces its input freely.
  auto other = Bytes({9});
  decoder.SetInData(other);
  EXPECT_EQ(decoder.InSize, 1u);
  EXPECT_EQ(decoder.InPointer, other->data());
  // The standard lets data() of an empty vector be non-null, so the null address checked below is
  // a rule of the decoder itself.
  decoder.SetInData(Bytes({}));
  EXPECT_EQ(decoder.InSize, 0u);
  EXPECT_EQ(decoder.InPointer, nullptr);
}

TEST(DicomEncoderTest, InputIsAnArrayOrAnAddressNeverBoth) {
  auto data = Bytes({1, 2, 3});
  const std::uint8_t outside[4] = {7, 7, 7, 7};
  {
    SCOPED_TRACE("array first");
    TDicomEncoder encoder;
    EXPECT_FALSE(encoder.IsUsable());
    encoder.SetInData(data);
    EXPECT_EQ(encoder.InSize, 3u);
    EXPECT_EQ(encoder.InPointer, data->data());
    // Offering the same array, or that array's own address, is no conflict.
    EXPECT_NO_THROW(encoder.SetInData(data));
    EXPECT_NO_THROW(encoder.SetInPointer(data->data()));
    try {
      encoder.SetInPointer(outside);
      FAIL() << "no exception";
    } catch (const EDicomCodecException& e) {
      EXPECT_STREQ(e.what(), "In data array is already assigned!");
    }
    try {
      encoder.SetInData(Bytes({4, 5}));
      FAIL() << "no exception";
    } catch (const EDicomCodecException& e) {
      EXPECT_STREQ(e.what(), "In Pointer is already assigned!");
    }
    // Both refused calls must leave the first source in place.
    EXPECT_EQ(encoder.InData, data);
    EXPECT_EQ(encoder.InPointer, data->data());
  }
  {
    SCOPED_TRACE("address first");
    TDicomEncoder encoder;
    encoder.SetInPointer(outside);
    // A bare address carries no length, so the size is set separately.
    encoder.SetInSize(sizeof outside);
    EXPECT_EQ(encoder.InPointer, outside);
    EXPECT_EQ(encoder.InSize, 4u);
    EXPECT_NO_THROW(encoder.SetInPointer(outside));
    EXPECT_THROW(encoder.SetInData(data), EDicomCodecException);
    EXPECT_EQ(encoder.InData, nullptr);
  }
  {
    SCOPED_TRACE("empty array leaves the address free");
    TDicomEncoder encoder;
    encoder.SetInData(Bytes({}));
    EXPECT_EQ(encoder.InPointer, nullptr);
    EXPECT_NO_THROW(encoder.SetInPointer(outside));
    EXPECT_EQ(encoder.InPointer, outside);
  }
}

}  // namespace
