#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dicom/data/DicomIdentifiers.h"
#include "platform/Stream.h"
#include "store/EarlyFile.h"
#include "support/TempDir.h"

namespace {

using archive::detail::TEarlyFile;
using archive::detail::TEarlyFileWorkers;
using archive::detail::TReceivedFile;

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

// Names of this process's threads.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = testsupport::ReadFile(entry.path().string() + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Many digests at once, more than the pool has threads: each equals the
// digest of its head and body read in one piece, whether a pool thread or
// the asking thread takes it, and objects dropped unasked never read their
// bytes after they are gone.
TEST(EarlyFile, DigestsOfHeadAndBodyUnderLoad) {
  TEarlyFileWorkers workers(2);
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::string> heads;
  for (unsigned i = 0; i < 40; ++i) {
    bodies.push_back(Bytes(i % 5 == 0 ? 0 : 1000 * i + 7, i));
    heads.push_back(std::string(i % 3, 'H') + std::to_string(i));
  }
  std::vector<std::unique_ptr<TEarlyFile>> digests;
  for (std::size_t i = 0; i < bodies.size(); ++i)
    digests.push_back(std::make_unique<TEarlyFile>(heads[i], bodies[i], -1, nullptr, &workers));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    if (i % 4 == 3) {
      digests[i].reset();
      bodies[i].assign(bodies[i].size(), 0xEE);
      continue;
    }
    EXPECT_EQ(digests[i]->Head(), heads[i]);
    const std::string digest = digests[i]->Digest();
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest, Expected(heads[i], bodies[i])) << i;
    EXPECT_EQ(digests[i]->Digest(), digest) << "asked twice";
  }
}

// The file written meanwhile holds exactly the head and the body; one
// dropped before it was asked for is never written after the drop.
TEST(EarlyFile, WritesHeadAndBodyIntoTheGivenFile) {
  testsupport::TTempDir dir;
  const std::vector<std::uint8_t> body = Bytes(300000, 9);
  const std::string head = "HEAD";
  const int fd = ::open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  TEarlyFileWorkers workers(1);
  TEarlyFile early(head, body, fd, nullptr, &workers);
  ASSERT_EQ(early.WrittenFile(), fd);
  EXPECT_EQ(early.Digest(), Expected(head, body));
  const std::string path = dir.Path() + "named";
  ASSERT_EQ(::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
                     AT_SYMLINK_FOLLOW),
            0);
  const std::string stored = testsupport::ReadFile(path);
  ASSERT_EQ(stored.size(), head.size() + body.size());
  EXPECT_EQ(stored.substr(0, 4), head);
  EXPECT_EQ(std::memcmp(body.data(), stored.data() + 4, body.size()), 0);

  EXPECT_EQ(TEarlyFile("x", body).WrittenFile(), -1) << "no file given";
  testsupport::WriteFile(dir.Path() + "readonly", "");
  const int broken = ::open((dir.Path() + "readonly").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(broken, 0);
  {
    TEarlyFile unwritable("x", body, broken);
    EXPECT_EQ(unwritable.WrittenFile(), -1) << "a failed write is no file";
    EXPECT_EQ(unwritable.Digest(), Expected("x", body)) << "the digest stands";
  }
}

// A file followed while the body arrived, in pieces and up to any point,
// and finished by the early file holds head and body and has their digest;
// one begun behind another head is not used, and one whose write failed
// leaves the writing to the storing thread.
TEST(EarlyFile, ContinuesAFileBegunWhileTheBodyArrived) {
  testsupport::TTempDir dir;
  const std::string head = "HEAD-1";
  const std::vector<std::uint8_t> body = Bytes(200000, 3);
  const std::string expected = Expected(head, body);
  const std::size_t sizes[] = {0, 1, 16384, body.size() - 1, body.size()};
  for (const std::size_t taken : sizes) {
    const int fd = ::open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    TReceivedFile started(head, fd);
    for (std::size_t n = 0; n < taken;) {
      n = std::min(n + 7000, taken);
      started.Follow({body.data(), n});
    }
    started.Follow({body.data(), taken / 2});  // fewer bytes than before: nothing new
    EXPECT_EQ(started.Taken(), taken);
    TEarlyFile early(head, body, -1, &started);
    EXPECT_EQ(early.Digest(), expected) << taken;
    ASSERT_EQ(early.WrittenFile(), fd) << taken;
    const std::string path = dir.Path() + "named" + std::to_string(taken);
    ASSERT_EQ(::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, path.c_str(),
                       AT_SYMLINK_FOLLOW),
              0);
    const std::string stored = testsupport::ReadFile(path);
    ASSERT_EQ(stored.size(), head.size() + body.size()) << taken;
    EXPECT_EQ(stored.substr(0, head.size()), head);
    EXPECT_EQ(std::memcmp(body.data(), stored.data() + head.size(), body.size()), 0) << taken;
  }

  TReceivedFile other("OTHER");
  other.Follow(body);
  TEarlyFile notOther(head, body, -1, &other);
  EXPECT_EQ(notOther.Digest(), expected);
  EXPECT_EQ(notOther.WrittenFile(), -1) << "no file given, none taken";

  testsupport::WriteFile(dir.Path() + "readonly", "");
  TReceivedFile unwritable(head, ::open((dir.Path() + "readonly").c_str(), O_RDONLY | O_CLOEXEC));
  unwritable.Follow({body.data(), 1000});
  EXPECT_FALSE(unwritable.HasFile());
  TEarlyFile afterFailure(head, body, -1, &unwritable);
  EXPECT_EQ(afterFailure.Digest(), expected);
  EXPECT_EQ(afterFailure.WrittenFile(), -1);

  TReceivedFile once(head);
  once.Follow(body);
  EXPECT_EQ(once.Finish(), expected);
  EXPECT_EQ(once.Finish(), "") << "a finished digest answers nothing";
}

// The workers are named threads that end with their owner; work still
// queued then is done by the thread that asks for its result, and early
// files made without workers do all of it when asked.
TEST(EarlyFile, WorkLeftAtTheWorkersStopIsDoneByTheAsker) {
  testsupport::TTempDir dir;
  const std::vector<std::uint8_t> body = Bytes(400000, 5);
  const std::string expected = Expected("H", body);
  std::vector<std::unique_ptr<TEarlyFile>> files;
  {
    TEarlyFileWorkers workers(1);
    // The thread names itself as it starts.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> names = ThreadNames();
    while (std::count(names.begin(), names.end(), "EarlyFile") == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      names = ThreadNames();
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "EarlyFile"), 1);
    for (int i = 0; i < 20; ++i) {
      const int fd = ::open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      files.push_back(std::make_unique<TEarlyFile>("H", body, fd, nullptr, &workers));
    }
  }
  const std::vector<std::string> names = ThreadNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "EarlyFile"), 0) << "stopped with their owner";
  files.push_back(std::make_unique<TEarlyFile>(
      "H", body, ::open(dir.Path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)));
  for (auto& file : files) {
    EXPECT_EQ(file->Digest(), expected);
    const int fd = file->WrittenFile();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(1 + body.size()));
  }
}

}  // namespace
