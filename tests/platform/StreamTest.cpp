#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <utility>

#include "platform/Stream.h"
#include "support/CountingStream.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

// Both stream kinds must behave alike; each test runs on a fresh stream of
// the kind under test.
struct TMemoryKind {
  std::unique_ptr<TStream> Make(const TTempDir&) { return std::make_unique<TMemoryStream>(); }
};
struct TFileKind {
  std::unique_ptr<TStream> Make(const TTempDir& dir) {
    return std::make_unique<TFileStream>(dir.Path() + "s.bin", TFileMode::Create);
  }
};

template <class Kind>
class StreamBehaviour : public ::testing::Test {
 protected:
  TTempDir dir_;
  std::unique_ptr<TStream> stream_ = Kind().Make(dir_);
};
using StreamKinds = ::testing::Types<TMemoryKind, TFileKind>;
TYPED_TEST_SUITE(StreamBehaviour, StreamKinds);

TYPED_TEST(StreamBehaviour, WriteSeekReadRoundTrip) {
  TStream& s = *this->stream_;
  s.WriteBuffer(std::string_view("hello world"));
  EXPECT_EQ(s.GetSize(), 11);
  EXPECT_EQ(s.GetPosition(), 11);
  s.SetPosition(6);
  char buf[16] = {};
  EXPECT_EQ(s.Read(buf, sizeof(buf)), 5u);  // short read only at the end
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(s.Read(buf, 1), 0u);
  // Overwrite in the middle keeps the size.
  s.Seek(-5, TSeekOrigin::End);
  s.WriteBuffer(std::string_view("WORLD"));
  s.SetPosition(0);
  EXPECT_EQ(s.ReadRest(), "hello WORLD");
}

TYPED_TEST(StreamBehaviour, WritePastEndFillsGapWithZeros) {
  TStream& s = *this->stream_;
  s.WriteBuffer(std::string_view("ab"));
  s.SetPosition(5);
  EXPECT_EQ(s.GetSize(), 2);
  s.WriteBuffer(std::string_view("z"));
  s.SetPosition(0);
  EXPECT_EQ(s.ReadRest(), std::string("ab\0\0\0z", 6));
}

TYPED_TEST(StreamBehaviour, SetSizeGrowsWithZerosAndCuts) {
  TStream& s = *this->stream_;
  s.WriteBuffer(std::string_view("abcdef"));
  s.SetSize(3);
  EXPECT_EQ(s.GetSize(), 3);
  s.SetSize(5);
  s.SetPosition(0);
  EXPECT_EQ(s.ReadRest(), std::string("abc\0\0", 5));
}

TYPED_TEST(StreamBehaviour, ErrorsRaise) {
  TStream& s = *this->stream_;
  s.WriteBuffer(std::string_view("abc"));
  s.SetPosition(1);
  char buf[8];
  EXPECT_THROW(s.ReadBuffer(buf, 3), EReadError);
  EXPECT_THROW(s.Seek(-1, TSeekOrigin::Beginning), EStreamError);
  EXPECT_THROW(s.SetSize(-1), EStreamError);
}

TYPED_TEST(StreamBehaviour, CopyFromWholeAndPart) {
  TStream& s = *this->stream_;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::iota(big.begin(), big.end(), 0);
  TMemoryStream memorySource(big);
  memorySource.SetPosition(100);  // the whole-stream copy starts at 0 anyway
  EXPECT_EQ(s.CopyFrom(memorySource, TStream::kWholeStream), static_cast<std::int64_t>(big.size()));
  s.SetPosition(0);
  EXPECT_EQ(s.ReadRest(), big);

  // Back into memory, a part from the position, through the block loop.
  TMemoryStream target;
  s.SetPosition(10);
  EXPECT_EQ(target.CopyFrom(s, 2 * 1024 * 1024), 2 * 1024 * 1024);
  EXPECT_EQ(target.View(), std::string_view(big).substr(10, 2 * 1024 * 1024));

  s.SetPosition(s.GetSize() - 4);
  EXPECT_THROW(target.CopyFrom(s, 5), EReadError);
  memorySource.SetPosition(memorySource.GetSize() - 4);
  EXPECT_THROW(target.CopyFrom(memorySource, 5), EReadError);
}

// Copies between streams that are not in memory go block by block: every
// count around the block sizes arrives whole and in order.
TEST(StreamCopy, CountsAroundBlockBoundaries) {
  testsupport::TTempDir dir;
  std::string data(1024 * 1024 + 300, '\0');
  std::iota(data.begin(), data.end(), 0);
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i >> 12);
  TFileStream source(dir.Path() + "source.bin", TFileMode::Create);
  source.WriteBuffer(std::string_view(data));
  for (std::int64_t count : {1, 65535, 262143, 262144, 262145, 524288, 1048576 + 3}) {
    SCOPED_TRACE(count);
    TFileStream target(dir.Path() + "target.bin", TFileMode::Create);
    source.SetPosition(297);
    EXPECT_EQ(target.CopyFrom(source, count), count);
    EXPECT_EQ(source.GetPosition(), 297 + count);
    target.SetPosition(0);
    EXPECT_TRUE(target.ReadRest() == data.substr(297, static_cast<std::size_t>(count)));
  }
}

// A target whose writes copy streams themselves: the inner copy must not
// reuse the block the outer copy is writing from.
TEST(StreamCopy, NestedCopiesKeepTheirBytes) {
  class TCopyingTarget : public TMemoryStream {
   public:
    TCopyingTarget(TStream& side, std::string scratchPath)
        : side_(side), scratchPath_(std::move(scratchPath)) {}
    std::size_t Write(const void* buffer, std::size_t count) override {
      TFileStream scratch(scratchPath_, TFileMode::Create);
      side_.SetPosition(0);
      scratch.CopyFrom(side_, side_.GetSize());
      return TMemoryStream::Write(buffer, count);
    }

   private:
    TStream& side_;
    std::string scratchPath_;
  };
  testsupport::TTempDir dir;
  TFileStream side(dir.Path() + "side.bin", TFileMode::Create);
  side.WriteBuffer(std::string(300000, 'x'));
  std::string data(600000, '\0');
  std::iota(data.begin(), data.end(), 0);
  TFileStream source(dir.Path() + "source.bin", TFileMode::Create);
  source.WriteBuffer(std::string_view(data));
  TCopyingTarget target(side, dir.Path() + "scratch.bin");
  EXPECT_EQ(target.CopyFrom(source, TStream::kWholeStream), static_cast<std::int64_t>(data.size()));
  EXPECT_TRUE(target.View() == data);
}

TEST(MemoryStream, BytesGiveDirectAccessAndSizeCutMovesPosition) {
  TMemoryStream s(std::string_view("abcdef"));
  EXPECT_EQ(s.GetPosition(), 0);
  s.Bytes()[0] = 'X';
  EXPECT_EQ(s.View(), "Xbcdef");
  s.SetPosition(6);
  s.SetSize(2);
  EXPECT_EQ(s.GetPosition(), 2);
  s.Clear();
  EXPECT_EQ(s.GetSize(), 0);
  EXPECT_TRUE(s.Bytes().empty());
  // Loading a stream from itself keeps its content.
  TMemoryStream other(std::string_view("12"));
  other.LoadFromStream(other);
  EXPECT_EQ(other.View(), "12");
}

TEST(SharedBytesStream, ReadersShareTheBytesTheirOwnerKeeps) {
  auto owner = std::make_shared<std::string>("0123456789");
  std::weak_ptr<std::string> watch = owner;
  TSharedBytesStream a(owner, *owner);
  TSharedBytesStream b(owner, std::string_view(*owner).substr(2, 4));
  owner.reset();
  ASSERT_FALSE(watch.expired());  // the streams keep the bytes alive
  char piece[4];
  EXPECT_EQ(a.Read(piece, 4), 4u);
  EXPECT_EQ(std::string(piece, 4), "0123");
  EXPECT_EQ(b.GetSize(), 4);
  EXPECT_EQ(b.ReadRest(), "2345");
  EXPECT_EQ(b.Read(piece, 4), 0u);
  // Each reader has its own position; past the end reads nothing.
  EXPECT_EQ(a.Seek(-2, TSeekOrigin::End), 8);
  EXPECT_EQ(a.ReadRest(), "89");
  a.SetPosition(20);
  EXPECT_EQ(a.Read(piece, 4), 0u);
  EXPECT_THROW(a.Seek(-1, TSeekOrigin::Beginning), EStreamError);
  EXPECT_THROW(a.WriteBuffer("x", 1), EWriteError);
  EXPECT_THROW(a.SetSize(1), EWriteError);
  EXPECT_EQ(b.BytesInMemory(), "2345");
  EXPECT_EQ(a.MemoryBacking(), nullptr);
  // A copy into a memory stream takes every byte.
  TMemoryStream target;
  EXPECT_EQ(target.CopyFrom(b, TStream::kWholeStream), 4);
  EXPECT_EQ(target.View(), "2345");
}

TEST(FileStream, OpenModesAndErrors) {
  TTempDir dir;
  std::string path = dir.Path() + "f.bin";
  EXPECT_THROW(TFileStream(path, TFileMode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.Path(), TFileMode::OpenRead), EFOpenError);
  EXPECT_THROW(TFileStream(dir.Path() + "missing/f.bin", TFileMode::Create), EFCreateError);

  WriteFile(path, "old content");
  {
    TFileStream s(path, TFileMode::Create);  // empties the file
    EXPECT_EQ(s.GetSize(), 0);
    s.WriteBuffer(std::string_view("new"));
  }
  EXPECT_EQ(ReadFile(path), "new");
  {
    TFileStream s(path, TFileMode::OpenRead);
    EXPECT_EQ(s.ReadRest(), "new");
    EXPECT_THROW(s.WriteBuffer(std::string_view("x")), EWriteError);
  }
  {
    // Size changes of a file keep the position where it was.
    TFileStream s(path, TFileMode::OpenReadWrite);
    s.SetPosition(2);
    s.SetSize(10);
    EXPECT_EQ(s.GetPosition(), 2);
  }
  TMemoryStream loaded;
  loaded.LoadFromFile(path);
  EXPECT_EQ(loaded.View(), std::string("new\0\0\0\0\0\0\0", 10));
  EXPECT_THROW(loaded.LoadFromFile(dir.Path() + "none"), EFOpenError);
}

TEST(ReadAheadStream, ReadsTheSourceOnceForTheHeadAndAgainOnlyBeyondIt) {
  std::string bytes(1000, '\0');
  std::iota(bytes.begin(), bytes.end(), '\0');
  struct TCase {
    std::size_t head;
    bool whole;
  } const cases[] = {{0, false}, {100, false}, {999, false}, {1000, true}, {4096, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.head);
    auto source = std::make_unique<TCountingStream>(bytes);
    TCountingStream* counted = source.get();
    TReadAheadStream s(std::move(source), c.head);
    EXPECT_EQ(s.HeadIsWhole(), c.whole);
    EXPECT_EQ(s.GetSize(), 1000);
    EXPECT_EQ(s.Head().View(), bytes.substr(0, c.head));
    const int afterHead = counted->calls;
    // Small reads and seeks within the head cost the source nothing.
    char piece[64];
    s.SetPosition(10);
    if (c.head >= 20) {
      EXPECT_EQ(s.Read(piece, 10), 10u);
      EXPECT_EQ(std::string(piece, 10), bytes.substr(10, 10));
      EXPECT_EQ(counted->calls, afterHead);
    }
    // A read across the head's end takes the rest from the source; the
    // whole stream reads as the source, and nothing past its end.
    s.SetPosition(0);
    EXPECT_EQ(s.ReadRest(), bytes);
    s.SetPosition(990);
    EXPECT_EQ(s.Read(piece, 64), 10u);
    EXPECT_EQ(std::string(piece, 10), bytes.substr(990));
    EXPECT_EQ(s.Read(piece, 64), 0u);
    s.Seek(-500, TSeekOrigin::End);
    EXPECT_EQ(s.ReadRest(), bytes.substr(500));
    if (c.whole) {
      EXPECT_EQ(counted->calls, afterHead);
    }
  }
  TReadAheadStream s(std::make_unique<TCountingStream>(bytes), 10);
  EXPECT_THROW(s.Seek(-1, TSeekOrigin::Beginning), EStreamError);
  EXPECT_THROW(s.WriteBuffer("x", 1), EWriteError);
  EXPECT_THROW(s.SetSize(1), EWriteError);
}

}  // namespace
