#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "dicom/data/DicomIdentifiers.h"
#include "store/StoreStream.h"
#include "support/TempDir.h"

namespace {

using archive::detail::TStoreStream;

std::string Pattern(std::size_t size, int seed) {
  std::string bytes(size, '\0');
  std::iota(bytes.begin(), bytes.end(), static_cast<char>(seed));
  for (std::size_t i = 0; i < size; i += 7) bytes[i] = static_cast<char>(i / 7 + seed);
  return bytes;
}

std::unique_ptr<THugeStream> Head(const std::string& bytes) {
  auto head = std::make_unique<THugeStream>();
  head->WriteBuffer(std::string_view(bytes));
  return head;
}

std::string Sha256Of(const std::string& bytes) {
  TMemoryStream stream(bytes);
  return GetStreamSHA256(stream);
}

// The file the store writes is the head and then the received bytes from
// the start position; the digest taken while it is written is that file's,
// however the head, the body and the copy blocks fall.
TEST(StoreStream, WrittenFileAndItsDigest) {
  struct Case {
    const char* name;
    std::size_t head;
    std::size_t body;
    std::int64_t start;
    bool bodyInFile;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, 0, false},
      {"head only", 300, 0, 0, false},
      {"header and received bytes", 340, 525312, 0, false},
      {"received file after its meta information", 340, 525312, 132, true},
      {"body crossing copy blocks exactly", 1, 4 * 262144 - 1, 0, true},
      {"start past the body's end", 20, 10, 40, false},
  };
  testsupport::TTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = Pattern(c.head, 1);
    const std::string body = Pattern(c.body, 2);
    std::unique_ptr<TStream> source;
    if (c.bodyInFile) {
      auto file = std::make_unique<TFileStream>(dir.Path() + "body.bin", TFileMode::Create);
      file->WriteBuffer(std::string_view(body));
      source = std::move(file);
    } else {
      source = std::make_unique<TMemoryStream>(body);
    }
    const std::string expected =
        head + (c.start < static_cast<std::int64_t>(body.size()) ? body.substr(c.start) : std::string());

    TStoreStream stream(Head(head), source.get(), c.start);
    stream.DigestWhileReading();
    EXPECT_EQ(stream.GetSize(), static_cast<std::int64_t>(expected.size()));
    const std::string path = dir.Path() + "stored.bin";
    {
      TFileStream file(path, TFileMode::Create);
      file.CopyFrom(stream, TStream::kWholeStream);
    }
    TFileStream written(path, TFileMode::OpenRead);
    EXPECT_TRUE(written.ReadRest() == expected);
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
    EXPECT_EQ(stream.Sha256(), GetStreamSHA256(written));
    EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  }
}

// Reads out of order, again or not at all still give the whole stream's
// digest, completed from where the ordered reads stopped.
TEST(StoreStream, DigestOfPartlyOrUnorderedReads) {
  const std::string head = Pattern(1000, 3);
  const std::string body = Pattern(70000, 4);
  const std::string whole = head + body;
  const std::string expected = Sha256Of(whole);
  char buffer[4096];

  TMemoryStream bodyStream(body);
  TStoreStream notAsked(Head(head), &bodyStream, 0);
  EXPECT_EQ(notAsked.Sha256(), expected);  // digested on demand only

  TStoreStream scattered(Head(head), &bodyStream, 0);
  scattered.DigestWhileReading();
  scattered.SetPosition(900);  // a gap: nothing digested
  ASSERT_EQ(scattered.Read(buffer, 200), 200u);
  EXPECT_EQ(std::string(buffer, 200), whole.substr(900, 200));
  scattered.SetPosition(0);  // in order, then overlapping what was read
  ASSERT_EQ(scattered.Read(buffer, 1500), 1500u);
  scattered.SetPosition(1000);
  ASSERT_EQ(scattered.Read(buffer, 4096), 4096u);
  EXPECT_EQ(std::string(buffer, 4096), whole.substr(1000, 4096));
  scattered.SetPosition(7);
  EXPECT_EQ(scattered.Sha256(), expected);
  EXPECT_EQ(scattered.GetPosition(), 7);
  EXPECT_EQ(Sha256Of(head), [&] {
    TStoreStream h(Head(head), nullptr, 0);
    return h.Sha256();
  }());

  EXPECT_THROW(scattered.Write("x", 1), EWriteError);
  EXPECT_THROW(scattered.SetSize(1), EStreamError);
}

}  // namespace
