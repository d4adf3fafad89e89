#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/Exception.h"

/// Value representations. The order is part of the interface: other tables
/// (maximum text lengths, element classes) are indexed by the ordinal.
/// VR_XS stands for US or SS where a dataset decides; VR_NONE for a text that
/// names no VR.
enum TValueRep : std::uint8_t {
  VR_AE,
  VR_AS,
  VR_AT,
  VR_CS,
  VR_DA,
  VR_DS,
  VR_DT,
  VR_FL,
  VR_FD,
  VR_IS,
  VR_LO,
  VR_LT,
  VR_OB,
  VR_OD,
  VR_OF,
  VR_OL,
  VR_OW,
  VR_PN,
  VR_SH,
  VR_SL,
  VR_SQ,
  VR_SS,
  VR_ST,
  VR_TM,
  VR_UC,
  VR_UI,
  VR_UL,
  VR_UN,
  VR_UR,
  VR_US,
  VR_UT,
  VR_XS,
  VR_NONE
};

/// Two-letter text of each value representation, by ordinal ("NO" for VR_NONE).
inline constexpr std::array<std::string_view, 33> ValueRepNames = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OW",
    "PN", "SH", "SL", "SQ", "SS", "ST", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "XS", "NO"};

/// The value representation a text names: an exact, case-sensitive match of
/// one of the 32 VR texts; anything else, "NO" included, gives VR_NONE.
/// Constant time, no allocation: every explicit-VR element header asks it.
TValueRep StrToValueRep(std::string_view text) noexcept;

/// Whether elements of the VR keep their values as plain text (AE, CS, LO,
/// LT, PN, SH, ST, UC, UI, UR, UT); the dates, times, numbers in text form
/// and every binary VR answer false.
constexpr bool IsStringVR(TValueRep vr) noexcept {
  switch (vr) {
    case VR_AE:
    case VR_CS:
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_ST:
    case VR_UC:
    case VR_UI:
    case VR_UR:
    case VR_UT:
      return true;
    default:
      return false;
  }
}

/// Performed Procedure Step Status (0040,0252).
enum TMPPSStatus { mppsNotStarted, mppsInProgress, mppsDiscontinued, mppsCompleted };
inline constexpr std::array<std::string_view, 4> MPPSStatusNames = {"", "IN PROGRESS", "DISCONTINUED",
                                                                    "COMPLETED"};

/// General Purpose Scheduled Procedure Step Status (0040,4001).
enum TGPSPSStatus { gpspsScheduled, gpspsInProgress, gpspsSuspended, gpspsCompleted, gpspsDiscontinued };
inline constexpr std::array<std::string_view, 5> GPSPSStatusNames = {"SCHEDULED", "IN PROGRESS", "SUSPENDED",
                                                                     "COMPLETED", "DISCONTINUED"};

/// Failures of the dictionary itself: a key added twice, the process-wide
/// dictionary used before it was created.
VR_DECLARE_EXCEPTION(EDataDictionaryException, Exception);

/// One dictionary entry.
class TDataDicItem {
 public:
  /// Mask of an entry that stands for a whole repeating group or element range.
  static constexpr std::uint32_t kRepeatingMask = 256;

  TDataDicItem(std::uint32_t tag, std::uint32_t mask, std::string name, TValueRep valueRep,
               std::int32_t valueMultiplicity, bool repeatingGroup, bool retired)
      : Tag(tag),
        Mask(mask),
        Name(std::move(name)),
        ValueRep(valueRep),
        ValueMultiplicity(valueMultiplicity),
        RepeatingGroup(repeatingGroup),
        Retired(retired) {}

  std::uint32_t Tag;   ///< group in the high 16 bits, element in the low 16
  std::uint32_t Mask;  ///< 0, or kRepeatingMask for a repeating-group entry
  std::string Name;    ///< attribute name in UTF-8, e.g. "Patient's Name"
  TValueRep ValueRep;
  std::int32_t ValueMultiplicity;  ///< largest number of values, -1 for "n"
  bool RepeatingGroup;
  bool Retired;
};

/// The data dictionary: name, VR and VM of every standard tag.
///
/// Two tables keyed by the 32-bit tag: `Entries` holds the single
/// attributes, `RepeatingEntries` the entries that stand for a repeating
/// group (curves 50xx, overlays 60xx, variable pixel data 7Fxx) or a
/// repeating element range (source image IDs (0020,31xx)), each under its
/// first member. Built once from constant tables and only read afterwards,
/// so any number of threads may look up at the same time without a lock.
/// A look-up allocates nothing and probes at most two hash tables.
class TDataDictionary {
 public:
  /// Builds both tables from the two constant tables. Raises
  /// EDataDictionaryException when a key would be added twice.
  TDataDictionary();
  ~TDataDictionary();
  TDataDictionary(const TDataDictionary&) = delete;
  TDataDictionary& operator=(const TDataDictionary&) = delete;

  /// The VR of the tag: the entry's VR; when that is UN or there is none, the
  /// VR of the repeating entry; failing that UL for a group length
  /// (element 0000) and UN for anything else.
  TValueRep GetValueRep(std::uint32_t tag) const noexcept;
  /// The largest number of values (-1 for no upper bound); 1 when unlisted.
  std::int32_t GetValueMultiplicity(std::uint32_t tag) const noexcept;
  /// The attribute name; empty when unlisted. The reference lives as long as
  /// the dictionary.
  const std::string& GetName(std::uint32_t tag) const noexcept;

  /// Called with an entry, its key text (eight upper-case hexadecimal digits,
  /// group first) and a flag it may clear to stop.
  using TIterateMethod = std::function<void(const TDataDicItem& item, const std::string& key, bool& goOn)>;
  /// Visits the entries of `Entries` (never the repeating ones) in the
  /// table's own order until the method clears the flag; answers the entry
  /// it stopped at, or nullptr when every entry was visited.
  const TDataDicItem* Iterate(const TIterateMethod& method) const;

  /// The entry under the exact tag, or nullptr.
  const TDataDicItem* FindEntry(std::uint32_t tag) const noexcept;
  /// The repeating entry a tag belongs to (a member of 5002-50FE, 6002-60FE,
  /// 7F02-7FFE or (0020,3101)-(0020,31FF) resolves to its first member), or
  /// nullptr.
  const TDataDicItem* FindRepeatingEntry(std::uint32_t tag) const noexcept;

  /// The tag of a registry keyword ("PatientName" is (0010,0010)), the
  /// letter case ignored; nullopt for a text that is no keyword. No
  /// allocation.
  std::optional<std::uint32_t> FindKeyword(std::string_view keyword) const noexcept;

  std::size_t EntryCount() const noexcept { return entries_.size(); }
  std::size_t RepeatingEntryCount() const noexcept { return repeatingEntries_.size(); }

 private:
  using TTable = std::unordered_map<std::uint32_t, std::unique_ptr<TDataDicItem>>;

  void AddEntries1();
  void AddEntries2();
  void Add(std::unique_ptr<TDataDicItem> item);

  TTable entries_;
  TTable repeatingEntries_;
};

/// The one process-wide dictionary. Raises EDataDictionaryException before
/// CreateDataDictionary ran or after DestroyDataDictionary.
const TDataDictionary& DataDictionary();
/// Builds the process-wide dictionary (start-up, before any thread; a second
/// call does nothing).
void CreateDataDictionary();
/// Frees the process-wide dictionary (shut-down, after every thread ended).
void DestroyDataDictionary() noexcept;

/// The dictionary's key text of a tag: eight upper-case hexadecimal digits,
/// group first ("00100010").
std::string DictionaryKeyText(std::uint32_t tag);
