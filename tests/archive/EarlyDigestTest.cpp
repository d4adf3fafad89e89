#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/detail/EarlyDigest.h"
#include "dicom/data/DicomIdentifiers.h"
#include "platform/Stream.h"

namespace {

using archive::detail::TEarlyDigest;

std::vector<std::uint8_t> Bytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

std::string Expected(const std::string& head, const std::vector<std::uint8_t>& body) {
  TMemoryStream whole(head);
  whole.SetPosition(whole.GetSize());
  if (!body.empty()) whole.WriteBuffer(body.data(), body.size());
  return GetStreamSHA256(whole);
}

// Many digests at once, more than the pool has threads: each equals the
// digest of its head and body read in one piece, whether a pool thread or
// the asking thread takes it, and objects dropped unasked never read their
// bytes after they are gone.
TEST(EarlyDigest, DigestsOfHeadAndBodyUnderLoad) {
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::string> heads;
  for (unsigned i = 0; i < 40; ++i) {
    bodies.push_back(Bytes(i % 5 == 0 ? 0 : 1000 * i + 7, i));
    heads.push_back(std::string(i % 3, 'H') + std::to_string(i));
  }
  std::vector<std::unique_ptr<TEarlyDigest>> digests;
  for (std::size_t i = 0; i < bodies.size(); ++i) digests.push_back(std::make_unique<TEarlyDigest>(heads[i], bodies[i]));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i % 4 == 3) {
      digests[i].reset();
      bodies[i].assign(bodies[i].size(), 0xEE);
      continue;
    }
    EXPECT_EQ(digests[i]->Head(), heads[i]);
    const std::string digest = digests[i]->Get();
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, Expected(heads[i], bodies[i])) << i;
    EXPECT_EQ(digests[i]->Get(), digest) << "asked twice";
  }
}

}  // namespace
