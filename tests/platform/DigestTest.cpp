/*
 * Checks the digest and HMAC code against known answers and against itself. Each entry of kVectors
 * goes through TDigest twice, once in a single call to Of and once through Update and Finish, and
 * Hex turns both results into text that can be compared. The remaining tests cover a long input,
 * the refusal of bytes once a digest is finished, and two keyed digests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Digest.h"

namespace {

std::string Hex(const TDigestValue& value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : value.Bytes()) {
    // The high half of the byte comes first, so 0xda is written as "da", the order the expected
    // strings use.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

struct TVector {
  std::string name;
  TDigestKind kind;
  std::string input;
  std::string expected;
};

// Published test vectors (FIPS 180 examples).
const std::vector<TVector> kVectors = {
    {"Sha1Empty", TDigestKind::Sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Sha1Abc", TDigestKind::Sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", TDigestKind::Sha1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha256Empty", TDigestKind::Sha256, "",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"Sha256Abc", TDigestKind::Sha256, "abc",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256WithZeroBytes", TDigestKind::Sha256, std::string("a\0b", 3),
     "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
};

TEST(Digest, OneShotAndStreamingAgreeWithKnownValues) {
  for (const TVector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const TDigestValue once = TDigest::Of(v.kind, v.input);
    EXPECT_EQ(Hex(once), v.expected);
    EXPECT_EQ(once.Size(), v.kind == TDigestKind::Sha1 ? 20u : 32u);
    // Fed in uneven pieces, byte by byte at the start, the digest is the same.
    TDigest streaming(v.kind);
    std::size_t at = 0;
    // The pieces grow as 1, 3, 9, 27, so the 56-byte input is cut into 1, 3, 9, 27 and a rest of
    // 16. For an empty input the loop does not run, and Finish is called without a single Update.
    for (std::size_t piece = 1; at < v.input.size(); piece *= 3) {
      const std::size_t n = std::min(piece, v.input.size() - at);
      streaming.Update(v.input.data() + at, n);
      at += n;
    }
    EXPECT_EQ(Hex(streaming.Finish()), Hex(once));
  }
}

TEST(Digest, LongInputInPiecesMatchesOneShot) {
  std::string input(3 * 65536 + 17, '\0');
  // The values repeat after 251 bytes, which does not divide 4096, so pieces taken twice or in the
  // wrong order would change the digest.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 131 % 251);
  TDigest streaming(TDigestKind::Sha256);
  // The 196625 bytes make 48 full pieces and a last one of 17; substr cuts that one short by
  // itself.
  for (std::size_t at = 0; at < input.size(); at += 4096)
    streaming.Update(std::string_view(input).substr(at, 4096));
  EXPECT_EQ(Hex(streaming.Finish()), Hex(TDigest::Of(TDigestKind::Sha256, input)));
}

TEST(Digest, FinishedDigestTakesNoMoreBytes) {
  TDigest digest(TDigestKind::Sha256);
  digest.Update("abc");
  (void)digest.Finish();
  EXPECT_THROW(digest.Update("more"), EDigestError);
  EXPECT_THROW((void)digest.Finish(), EDigestError);
  TDigest moved = std::move(digest);
  EXPECT_THROW(digest.Update("x"), EDigestError);  // NOLINT: use after move is the point
}

TEST(Digest, HmacSha256KnownValues) {
  // RFC 4231 test cases 1 and 2.
  const std::vector<std::uint8_t> key1(20, 0x0b);
  EXPECT_EQ(Hex(HmacSha256(key1, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  const std::string jefe = "Jefe";
  const std::vector<std::uint8_t> key2(jefe.begin(), jefe.end());
  EXPECT_EQ(Hex(HmacSha256(key2, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
