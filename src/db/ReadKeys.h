#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class TDBInterface;

/// The values by which a read, or a unit of rows waiting for the committer,
/// names archive rows: patient identifiers, server patient IDs, and study,
/// series and SOP Instance UIDs and accession numbers.
///
/// A value is kept as a hash of its trimmed, upper-cased text, and each of
/// its backslash-separated parts as well, so that two values the database
/// could compare equal always share a key. Two unrelated values may share
/// one by chance: that costs a reader a wait, never a missed row.
class TReadKeys {
 public:
  enum class TKind : char {
    PatientID = 'P',
    ServerPatient = 'S',
    Study = 'T',
    Series = 'R',
    Instance = 'I',
    Accession = 'A',
  };

  /// Adds the value; an empty (or all-blank) value adds nothing.
  void Add(TKind kind, std::string_view value);
  void Add(const TReadKeys& other);
  bool Empty() const { return hashes_.empty(); }
  /// True when a key is in both sets.
  bool Shares(const TReadKeys& other) const;

 private:
  void AddOne(TKind kind, std::string_view value);

  std::vector<std::uint64_t> hashes_;  // sorted, without repeats
};

/// One read through a TDBInterface on this thread, from its creation to its
/// destruction, and the keys every row it can match must carry.
///
/// Without keys, each read of the thread through that object waits at the
/// read barrier for every unit handed to the committer before this object
/// was made (as any read does). Once keys are added, a read waits only for
/// those of these units that share a key with it (or that name no keys at
/// all): a query for one patient does not wait behind another patient's
/// rows. Add every key a condition of the statement restricts to before
/// the statement runs; a key derived from stored rows (the server patients
/// of an identifier) is added once the read of those rows has waited for
/// the units that could change them.
///
/// Belongs to one thread; at most one is in force per thread at a time (a
/// nested one is in force until it goes, then the outer one again).
class TKeyedRead {
 public:
  explicit TKeyedRead(const TDBInterface& db);
  ~TKeyedRead();
  TKeyedRead(const TKeyedRead&) = delete;
  TKeyedRead& operator=(const TKeyedRead&) = delete;

  void Add(TReadKeys::TKind kind, std::string_view value) { keys_.Add(kind, value); }
  const TReadKeys& Keys() const { return keys_; }
  /// True while units handed over before the read began may still be
  /// uncommitted: only then is a look-up that widens the keys worth its
  /// statement.
  bool MayWait() const;

 private:
  friend class TDBInterface;

  const TDBInterface& db_;
  TReadKeys keys_;
  // The last unit handed over when the read began.
  std::uint64_t through_ = 0;
  TKeyedRead* outer_ = nullptr;
};
