/*
 * Checks the conversion of float and double between big endian, little endian and host order.
 * Values are built from known bytes and taken apart again by two helpers that copy memory, so the
 * tests see the exact bytes and not just numbers. The expectations hold on a little endian host,
 * where the big endian functions reverse the bytes and the little endian ones change nothing.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "dicom/data/ByteOrder.h"

namespace {

template <class T, std::size_t N>
T FromBytes(const std::array<unsigned char, N>& bytes) {
  static_assert(sizeof(T) == N);
  T value;
  std::memcpy(&value, bytes.data(), N);
  return value;
}

template <class T, std::size_t N>
std::array<unsigned char, N> ToBytes(T value) {
  std::array<unsigned char, N> bytes;
  std::memcpy(bytes.data(), &value, N);
  return bytes;
}

TEST(ByteOrder, BigEndianBytesReadAsHostValues) {
  // Bytes as they stand in a big endian stream, loaded as they are.
  EXPECT_EQ(BEToNSingle(FromBytes<float, 4>({0x3F, 0x80, 0x00, 0x00})), 1.0f);
  EXPECT_EQ(BEToNDouble(FromBytes<double, 8>({0x3F, 0xF0, 0, 0, 0, 0, 0, 0})), 1.0);
  // The bytes are uneven, so a swap within halves only would show.
  EXPECT_EQ(BEToNSingle(FromBytes<float, 4>({0xC0, 0x49, 0x0F, 0xDB})), -3.14159274f);

  using B4 = std::array<unsigned char, 4>;
  using B8 = std::array<unsigned char, 8>;
  EXPECT_EQ((ToBytes<float, 4>(NToBESingle(1.0f))), (B4{0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ((ToBytes<double, 8>(NToBEDouble(-2.0))), (B8{0xC0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ByteOrder, SwapsReverseAndLittleEndianKeeps) {
  const float f = 123.456f;
  const double d = -98765.4321;
  // Two swaps must restore the value; the byte patterns below prove that one swap is a full
  // reversal.
  EXPECT_EQ(SwapSingle(SwapSingle(f)), f);
  EXPECT_EQ(SwapDouble(SwapDouble(d)), d);
  EXPECT_EQ((ToBytes<float, 4>(SwapSingle(FromBytes<float, 4>({1, 2, 3, 4})))),
            (std::array<unsigned char, 4>{4, 3, 2, 1}));
  EXPECT_EQ((ToBytes<double, 8>(SwapDouble(FromBytes<double, 8>({1, 2, 3, 4, 5, 6, 7, 8})))),
            (std::array<unsigned char, 8>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(LEToNSingle(f), f);
  EXPECT_EQ(NToLESingle(f), f);
  EXPECT_EQ(LEToNDouble(d), d);
  EXPECT_EQ(NToLEDouble(d), d);
}

}  // namespace
