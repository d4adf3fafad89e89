#include "platform/IDGenerator.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/Exception.h"

namespace {

constexpr std::string_view kPool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Bytes at or above this bound are drawn again, so every alphabet position
// is equally likely (248 = 4 × 62).
constexpr unsigned kRejectFrom = 256 - 256 % TIDGenerator::kAlphabetSize;

std::unique_ptr<TIDGenerator> globalGenerator;

}  // namespace

void SecureRandomBytes(void* buffer, std::size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    ssize_t got = getrandom(out, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EOSError(std::string("Random source failed: ") + std::strerror(errno));
    }
    out += got;
    count -= static_cast<std::size_t>(got);
  }
}

TRandomiser::TRandomiser() = default;

void TRandomiser::Randomize() {
  std::uint32_t seed = 0;
  SecureRandomBytes(&seed, sizeof(seed));
  seed_ = seed;
  // A random seed may equal the last one; the next draw must still start
  // from it.
  index_ = kStateSize + 1;
}

void TRandomiser::Initialise(std::uint32_t seed) {
  state_[0] = seed;
  for (std::uint32_t i = 1; i < kStateSize; ++i) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + i;
  }
  index_ = kStateSize;
}

void TRandomiser::Regenerate() {
  for (int k = 0; k < kStateSize; ++k) {
    std::uint32_t y = (state_[k] & 0x80000000u) | (state_[(k + 1) % kStateSize] & 0x7FFFFFFFu);
    state_[k] = state_[(k + 397) % kStateSize] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
  }
  index_ = 0;
}

std::uint32_t TRandomiser::Draw() {
  if (seed_ != lastSeed_) index_ = kStateSize + 1;
  if (index_ >= kStateSize) {
    if (index_ == kStateSize + 1) {
      Initialise(seed_);
      // Remember the seed in complemented form, so the state is not set up
      // again until a new seed is given.
      seed_ = ~seed_;
      lastSeed_ = seed_;
    }
    Regenerate();
  }
  std::uint32_t y = state_[static_cast<std::size_t>(index_++)];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

std::int64_t TRandomiser::Random(std::int64_t n) {
  std::uint64_t a = Draw();
  std::uint64_t b = Draw();
  auto value = static_cast<std::int64_t>(((b << 32) | a) & 0x7FFFFFFFFFFFFFFFull);
  return n == 0 ? 0 : value % n;
}

TIDGenerator::TIDGenerator() { Shuffle(); }

void TIDGenerator::Shuffle() {
  std::scoped_lock lock(lock_);
  Randomize();
  std::string pool(kPool);
  for (int i = 0; i < kAlphabetSize; ++i) {
    auto p = static_cast<std::size_t>(Random(static_cast<std::int64_t>(pool.size())));
    alphabet_[static_cast<std::size_t>(i)] = pool[p];
    pool.erase(p, 1);
  }
}

std::array<char, TIDGenerator::kAlphabetSize> TIDGenerator::Alphabet() {
  std::scoped_lock lock(lock_);
  return alphabet_;
}

std::string TIDGenerator::NewID() {
  const auto length = static_cast<std::size_t>(length_);
  // Position draws come from the kernel, not from the twister: they need no
  // lock and leave nothing to predict.
  unsigned char positions[64];
  std::size_t have = 0;
  while (have < length) {
    unsigned char bytes[64];
    SecureRandomBytes(bytes, sizeof(bytes));
    for (unsigned char b : bytes) {
      if (b < kRejectFrom && have < length) positions[have++] = static_cast<unsigned char>(b % kAlphabetSize);
    }
  }
  std::string id(length, '\0');
  std::scoped_lock lock(lock_);
  for (std::size_t i = 0; i < length; ++i) id[i] = alphabet_[positions[i]];
  return id;
}

TIDGenerator& GlobalIDGenerator() {
  if (!globalGenerator) throw Exception("The ID generator has not been created.");
  return *globalGenerator;
}

void CreateGlobalIDGenerator() {
  if (!globalGenerator) globalGenerator = std::make_unique<TIDGenerator>();
}

void DestroyGlobalIDGenerator() { globalGenerator.reset(); }
