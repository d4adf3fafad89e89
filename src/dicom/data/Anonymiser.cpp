/*
 * De-identifies datasets in place, and reads, merges and rewrites the patient identifiers they
 * hold. The de-identifying walk picks each element's treatment from the tag tables in the header
 * and goes down into the items of the sequences it keeps. Replacement UIDs, patient IDs and birth
 * dates come from one digest under a key drawn per process, so equal originals stay equal across
 * datasets until the process ends. The identifier functions share no state with that walk: they
 * gather identifiers from the main elements, the multi-valued element and the sequence, match them
 * by ID and issuer, and write them back.
 */
#include "dicom/data/Anonymiser.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <set>

#include "dicom/data/CharacterSets.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/detail/TextUtil.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Digest.h"
#include "platform/IDGenerator.h"
#include "platform/Text.h"

namespace {

// Exclusive upper bound of the day offset: DerivedBirthDate takes a remainder by it, so offsets
// run from 0 to 21,899.
constexpr std::int64_t kBirthDateSpanDays = 21900;

// The process's anonymisation key: drawn once, never stored or shown. A
// digest under it maps equal originals to equal replacements, and cannot
// be reversed without it.
const std::array<unsigned char, 32>& AnonymisationKey() {
  // The initialiser of a local static runs once even when several threads arrive together, so all
  // of them derive their replacements from the same key.
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> k{};
    SecureRandomBytes(k.data(), k.size());
    return k;
  }();
  return key;
}

// HMAC-SHA-256 of a domain name and an original value; the domain keeps
// the replacements of different kinds apart.
TDigestValue KeyedDigest(std::string_view domain, std::string_view value) {
  std::string message(domain);
  // The zero byte marks where the domain ends, so a domain and value cannot run together into the
  // message of another pair: "uid" with "1.2" becomes uid, a zero byte, then 1.2.
  message += '\0';
  message += value;
  return HmacSha256(AnonymisationKey(), message);
}

// Depends on nothing but the original text and the process key, so a reference in one object and
// the UID it points to in another get the same replacement. The cut keeps the result within the
// longest UID allowed.
std::string DerivedUID(std::string_view original) {
  std::string uid = DigestUID(KeyedDigest("uid", original).Bytes());
  if (uid.size() > kMaxUIDLength) uid.resize(kMaxUIDLength);
  return uid;
}

// Writes the first 8 digest bytes as 16 upper-case hex digits, high half first: a byte 0xA7 adds
// "A", then "7".
std::string DerivedPatientID(std::string_view original) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const TDigestValue digest = KeyedDigest("patient-id", original);
  std::string id;
  for (int i = 0; i < 8; ++i) {
    id += kHex[digest[static_cast<std::size_t>(i)] >> 4];
    id += kHex[digest[static_cast<std::size_t>(i)] & 0x0F];
  }
  return id;
}

// Reads the first 8 digest bytes as one 64-bit number, first byte highest, and takes the remainder
// by the span as the days to go back from today's local date. A number of 43,805 leaves 5, which
// gives the date five days ago.
double DerivedBirthDate(std::string_view original) {
  const TDigestValue digest = KeyedDigest("birth-date", original);
  std::uint64_t number = 0;
  for (int i = 0; i < 8; ++i) number = (number << 8) | digest[static_cast<std::size_t>(i)];
  const auto days = static_cast<double>(number % static_cast<std::uint64_t>(kBirthDateSpanDays));
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The reentrant form fills a local structure, so datasets can be anonymised on several threads
  // at once.
  localtime_r(&now, &local);
  return TDateTimeDataElement::EncodeCivilDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) - days;
}

// Gives an empty text for a null element and for one without values, so the result of FindElement
// can be passed in unchecked.
std::string FirstText(TDataElement* element) {
  if (!element || element->GetValueCount() == 0) return {};
  return element->GetString(0);
}

// The original birth date as a date text, whatever class holds it.
std::string BirthDateText(TDataElement& element) {
  if (element.GetValueCount() == 0) return {};
  if (auto* dated = dynamic_cast<TDateTimeDataElement*>(&element)) {
    // The time of day is dropped first, so the digest depends on the day alone.
    return TDateTimeDataElement::EncodeDate(std::floor(dated->GetDateTime(0)));
  }
  return element.GetString(0);
}

// The group is the upper 16 bits of the tag, so its lowest bit is bit 16: 0x00091010 has group
// 0x0009 and is private, 0x00100010 has group 0x0010 and is not.
bool IsPrivateTag(std::uint32_t tag) { return ((tag >> 16) & 1U) != 0; }

template <std::size_t N>
bool InTable(const std::array<std::uint32_t, N>& table, std::uint32_t tag) {
  return std::find(table.begin(), table.end(), tag) != table.end();
}

// Puts the replacement into an element of the three replaced tags; raises
// EDicomException when the element's class cannot hold it.
void Replace(TDataElement& element) {
  const std::uint32_t tag = element.GetTag();
  if (tag == tags::PatientName) {
    element.Clear();
    element.AddString("Anonymous^Patient");
  } else if (tag == tags::PatientID) {
    // Derived before Clear, since the digest needs the original value that Clear discards. The
    // birth date below keeps the same order.
    const std::string id = DerivedPatientID(FirstText(&element));
    element.Clear();
    element.AddString(id);
  } else {
    const double date = DerivedBirthDate(BirthDateText(element));
    element.Clear();
    if (dynamic_cast<TDateTimeDataElement*>(&element)) {
      element.AddDateTime(date);
    } else {
      element.AddString(TDateTimeDataElement::EncodeDate(date));
    }
  }
}

// Goes by index because elements are removed on the way: an index that loses its element is looked
// at again, and the others step on. The replacement tables are asked first, then the emptied and
// removed ones, and a sequence is entered only when none of them claimed it. `file` is null for
// sequence items.
void Anonymise(TDicomDataset& dataset, TFileDicomDataset* file) {
  int i = 0;
  while (i < dataset.GetCount()) {
    TDataElement& element = dataset.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    const bool replaced = InTable(AnonymizeReplacedTags, tag);
    const bool uid = !replaced && InTable(AnonymizeUIDTags, tag);
    if (replaced || uid) {
      try {
        if (replaced) {
          Replace(element);
        } else {
          const std::string newUID = DerivedUID(FirstText(&element));
          element.Clear();
          element.AddString(newUID);
          // The file's own instance UID has to stay equal to the one in the dataset, so it takes
          // the new value in the same step.
          if (tag == tags::SOPInstanceUID && file) file->SetSOPInstanceUID(newUID);
        }
      } catch (const EDicomException&) {
        // An element of a class that cannot take the replacement (a value
        // read under a wrong VR) must not keep the original either.
        dataset.RemoveElement(&element);
        // No increment: the following element has moved to index i, and stepping on would leave it
        // with its original value.
        continue;
      }
      ++i;
      continue;
    }
    if (InTable(AnonymizeEmptiedTags, tag)) {
      element.Clear();
      ++i;
      continue;
    }
    // Private attributes (odd groups, their creators among them) hold
    // whatever a vendor chose, names and IDs included, in a form nobody
    // here can read: they go whole.
    if (InTable(AnonymizeRemovedTags, tag) || IsPrivateTag(tag)) {
      dataset.RemoveElement(&element);
      continue;
    }
    // Items are walked without the file, so a SOP Instance UID inside an item is replaced but does
    // not become the UID of the file.
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item)
        Anonymise(sequence->GetItem(item), nullptr);
    }
    ++i;
  }
}

using platform::LowerAscii;

std::string DecodedValue(TDataElement& element, int index, const TDicomCharsets& charsets) {
  return std::string(
      dicomio::TrimBoth(DecodeDicomString(element.GetString(index), element.GetValueRep(), charsets)));
}

// Patient ID and issuer texts of a dataset or item, as keys are made of.
std::string IdentifierKey(const TDicomDataset& dataset) {
  return FirstText(dataset.FindElement(tags::PatientID)) +
         FirstText(dataset.FindElement(tags::IssuerOfPatientID));
}

// The target's Other Patient IDs Sequence, made when missing; nullptr when
// the target holds that tag as something else.
TSequenceDataElement* OtherIDsSequence(TDicomDataset& target) {
  TDataElement* element = target.FindElement(tags::OtherPatientIDsSequence);
  if (!element) element = target.AddNewElement(tags::OtherPatientIDsSequence);
  return dynamic_cast<TSequenceDataElement*>(element);
}

// Replaces the values of `tag` (added when missing) by `value`.
void SetText(TDicomDataset& dataset, std::uint32_t tag, const std::string& value) {
  TDataElement* element = dataset.FindElement(tag);
  if (!element) element = dataset.AddNewElement(tag);
  if (!element) return;
  element->Clear();
  element->AddString(value);
}

}  // namespace

void AnonymizeDataset(TDicomDataset& dataset) {
  auto* file = dynamic_cast<TFileDicomDataset*>(&dataset);
  Anonymise(dataset, file);
  // A de-identified object says so, and how, so that no reader takes it
  // for the patient's own.
  SetText(dataset, tags::PatientIdentityRemoved, "YES");
  SetText(dataset, tags::DeidentificationMethod, kDeidentificationMethod);
  if (!file) return;
  TDataElement* instance = dataset.FindElement(tags::SOPInstanceUID);
  if (instance && instance->GetValueCount() > 0) file->SetSOPInstanceUID(instance->GetString(0));
}

void GetPatientIDs(const TDicomDataset& dataset, TArrayOfPatientID& ids) {
  ids.clear();
  const TDicomCharsets charsets = GetDatasetCharsets(dataset);
  // Serves the dataset and its sequence items alike. Item texts are decoded by the character sets
  // of the outer dataset, which are captured here, and a source without a Patient ID value adds no
  // entry even when it names an issuer.
  auto fromDataset = [&](const TDicomDataset& source) {
    TDataElement* id = source.FindElement(tags::PatientID);
    if (!id || id->GetValueCount() == 0) return;
    TDICOMPatID entry;
    entry.PatientID = DecodedValue(*id, 0, charsets);
    TDataElement* issuer = source.FindElement(tags::IssuerOfPatientID);
    if (issuer && issuer->GetValueCount() > 0) entry.IssuerOfPatientID = DecodedValue(*issuer, 0, charsets);
    ids.push_back(std::move(entry));
  };
  fromDataset(dataset);
  if (TDataElement* others = dataset.FindElement(tags::OtherPatientIDs)) {
    // These values have no issuer beside them, so each entry leaves it empty.
    for (int i = 0; i < others->GetValueCount(); ++i) ids.push_back({DecodedValue(*others, i, charsets), {}});
  }
  if (auto* sequence =
          dynamic_cast<TSequenceDataElement*>(dataset.FindElement(tags::OtherPatientIDsSequence))) {
    for (int i = 0; i < sequence->GetValueCount(); ++i) fromDataset(sequence->GetItem(i));
  }
}

void AddOtherPatientIDs(TDicomDataset& target, const TDicomDataset& source) {
  std::set<std::string> known;
  TArrayOfPatientID targetIDs;
  GetPatientIDs(target, targetIDs);
  for (const TDICOMPatID& id : targetIDs) known.insert(LowerAscii(id.PatientID + id.IssuerOfPatientID));

  // The sequence is looked up when an item is ready, so a target that gains nothing gets no empty
  // sequence. When the target holds the tag as another kind of element, the item is dropped.
  auto addItem = [&target](std::unique_ptr<TDicomDataset> item) {
    if (TSequenceDataElement* sequence = OtherIDsSequence(target)) sequence->AddItem(std::move(item));
  };

  const std::string mainKey = IdentifierKey(source);
  // The insert both tests and records: its result is true only for a key not seen yet, in the
  // target or earlier in the source. An ID "P1" with issuer "Ward" has the key "p1ward".
  if (!mainKey.empty() && known.insert(LowerAscii(mainKey)).second) {
    auto item = std::make_unique<TDicomDataset>();
    for (std::uint32_t tag :
         {tags::PatientID, tags::IssuerOfPatientID, tags::IssuerOfPatientIDQualifiersSequence}) {
      if (TDataElement* element = source.FindElement(tag)) item->AddElement(element->Clone());
    }
    addItem(std::move(item));
  }

  if (TDataElement* others = source.FindElement(tags::OtherPatientIDs)) {
    for (int i = 0; i < others->GetValueCount(); ++i) {
      const std::string text = others->GetString(i);
      // The ID text alone is the key here, as these values carry no issuer. A value repeated
      // within the source is added once.
      if (text.empty() || !known.insert(LowerAscii(text)).second) continue;
      auto item = std::make_unique<TDicomDataset>();
      if (TDataElement* id = item->AddNewElement(tags::PatientID)) id->AddString(text);
      addItem(std::move(item));
    }
  }

  if (auto* sequence =
          dynamic_cast<TSequenceDataElement*>(source.FindElement(tags::OtherPatientIDsSequence))) {
    for (int i = 0; i < sequence->GetValueCount(); ++i) {
      TDicomDataset& sourceItem = sequence->GetItem(i);
      const std::string key = IdentifierKey(sourceItem);
      if (key.empty() || !known.insert(LowerAscii(key)).second) continue;
      auto item = std::make_unique<TDicomDataset>();
      // The whole item is cloned, so whatever else it says about the identifier goes along with
      // it.
      for (int e = 0; e < sourceItem.GetCount(); ++e) item->AddElement(sourceItem.GetElement(e).Clone());
      addItem(std::move(item));
    }
  }
}

namespace {

std::string FirstText(const TDicomDataset& item, std::uint32_t tag) {
  TDataElement* element = item.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return std::string(platform::Trim(element->GetString(0)));
}

}  // namespace

// Does nothing unless both elements are sequences. ID and issuer are compared trimmed but with
// letter case, so an item for "p1" does not take the type of "P1".
void AdoptTypesOfPatientID(TDataElement& items, TDataElement* from) {
  if (from == nullptr || items.GetValueRep() != VR_SQ || from->GetValueRep() != VR_SQ) return;
  for (int i = 0; i < items.GetValueCount(); ++i) {
    TDicomDataset& item = items.GetItem(i);
    const std::string id = FirstText(item, tags::PatientID);
    const std::string issuer = FirstText(item, tags::IssuerOfPatientID);
    for (int j = 0; j < from->GetValueCount(); ++j) {
      TDicomDataset& old = from->GetItem(j);
      if (FirstText(old, tags::PatientID) != id || FirstText(old, tags::IssuerOfPatientID) != issuer)
        continue;
      const std::string type = FirstText(old, tags::TypeOfPatientID);
      // A match without a type does not end the search, as a later item for the same identifier
      // may have one.
      if (type.empty()) continue;
      TDataElement* target = item.FindElement(tags::TypeOfPatientID);
      if (target == nullptr) target = item.AddNewElement(tags::TypeOfPatientID);
      if (target != nullptr) {
        target->Clear();
        target->AddString(type);
      }
      break;
    }
  }
}

void SetPatientIDs(TDicomDataset& dataset, const TArrayOfPatientID& ids) {
  // The dataset's own items name the types of the identifiers they hold.
  std::unique_ptr<TDataElement> oldItems;
  // Cloned before the removal below takes the items away; the clone is read once more at the end,
  // for the types.
  if (TDataElement* held = dataset.FindElement(tags::OtherPatientIDsSequence)) oldItems = held->Clone();
  // All four go before anything is written, so an old issuer cannot end up beside a new Patient ID
  // that has none.
  for (std::uint32_t tag :
       {tags::PatientID, tags::IssuerOfPatientID, tags::OtherPatientIDs, tags::OtherPatientIDsSequence}) {
    while (TDataElement* element = dataset.FindElement(tag)) dataset.RemoveElement(element);
  }
  if (ids.empty()) return;
  auto add = [](TDicomDataset& target, std::uint32_t tag, const std::string& value) {
    if (TDataElement* element = target.AddNewElement(tag)) element->AddString(value);
  };
  add(dataset, tags::PatientID, ids.front().PatientID);
  if (!ids.front().IssuerOfPatientID.empty())
    add(dataset, tags::IssuerOfPatientID, ids.front().IssuerOfPatientID);
  if (ids.size() < 2) return;
  TDataElement* others = dataset.AddNewElement(tags::OtherPatientIDs);
  TDataElement* sequence = dataset.AddNewElement(tags::OtherPatientIDsSequence);
  for (std::size_t i = 1; i < ids.size(); ++i) {
    // Value and item are added in the same round, so both forms list the identifiers in the same
    // order; the issuer has a place only in the item.
    if (others != nullptr) others->AddString(ids[i].PatientID);
    if (sequence == nullptr) continue;
    auto item = std::make_unique<TDicomDataset>();
    add(*item, tags::PatientID, ids[i].PatientID);
    if (!ids[i].IssuerOfPatientID.empty()) add(*item, tags::IssuerOfPatientID, ids[i].IssuerOfPatientID);
    // Type 1 in these items.
    add(*item, tags::TypeOfPatientID, "TEXT");
    sequence->AddItem(std::move(item));
  }
  // Runs after the items are filled, as it finds them by ID and issuer. A type it finds takes the
  // place of "TEXT".
  if (sequence != nullptr) AdoptTypesOfPatientID(*sequence, oldItems.get());
}
