#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

/// A 32-bit Mersenne Twister (MT19937) held in the object. Its outputs for a
/// seed equal those of the published reference generator. Not locked: the
/// owner serialises its use.
class TRandomiser {
 public:
  TRandomiser();
  virtual ~TRandomiser() = default;

  /// Seeds from the operating system's random source; the next draw starts
  /// a fresh sequence.
  void Randomize();
  /// Sets the seed; the next draw re-initialises the state from it.
  void SetSeed(std::uint32_t seed) { seed_ = seed; }
  std::uint32_t Seed() const { return seed_; }

  /// The next 32-bit output.
  std::uint32_t Draw();
  /// A number in 0 .. n-1 from two outputs (always both, also for n = 0,
  /// which gives 0).
  std::int64_t Random(std::int64_t n);

 private:
  static constexpr int kStateSize = 624;
  void Initialise(std::uint32_t seed);
  void Regenerate();

  std::uint32_t seed_ = 0;
  std::uint32_t lastSeed_ = 0;
  // Next state word to hand out; 624: regenerate first; 625: initialise
  // from seed_ first.
  std::int32_t index_ = kStateSize + 1;
  std::array<std::uint32_t, kStateSize> state_{};
};

/// Makes the server's 32-character identifiers of letters and digits
/// (password salts, UID digests, row keys, session identifiers). Every
/// character comes from the operating system's cryptographic random source,
/// so identifiers cannot be predicted from one another or from the time.
/// Safe from any thread.
class TIDGenerator : public TRandomiser {
 public:
  static constexpr int kAlphabetSize = 62;

  /// Shuffles the alphabet; the length is 32.
  TIDGenerator();

  /// A new identifier of Length() characters from the alphabet.
  std::string NewID();
  /// Draws a new permutation of the alphabet.
  void Shuffle();

  int Length() const { return length_; }
  /// A copy of the current alphabet permutation.
  std::array<char, kAlphabetSize> Alphabet();

 private:
  std::int32_t length_ = 32;
  // Guards alphabet_ and the twister state of the shuffle.
  std::mutex lock_;
  std::array<char, kAlphabetSize> alphabet_{};
};

/// Fills `buffer` from the operating system's random source (getrandom).
/// Raises EOSError when the source fails.
void SecureRandomBytes(void* buffer, std::size_t count);

/// The process-wide generator; throws Exception before
/// CreateGlobalIDGenerator ran.
TIDGenerator& GlobalIDGenerator();
/// Creates (start-up, once, before threads) and frees (shut-down) the
/// process-wide generator.
void CreateGlobalIDGenerator();
void DestroyGlobalIDGenerator();
