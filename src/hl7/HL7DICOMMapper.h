#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hl7/HL7DataTypes.h"

class TDataElement;
class TDicomDataset;

/// Fills DICOM datasets from HL7 v2 messages.
///
/// The mapper is driven by the target dataset: for every top-level
/// attribute the dataset already holds, the element mappers registered for
/// its tag run, each knowing where its value lives in the message. Nothing
/// is added at the top level; mappers that own a sequence may add items and
/// attributes inside it. Four generic mappers copy an HL7 field to any
/// attribute ("direct", "datetime", "name", "namewithid"); the special
/// mappers carry the rules for patient identity, demographics, orders and
/// procedure steps.
///
/// Errors raised while mapping end the whole Map and reach its caller: a
/// mapper handed an element of another tag ("Wrong dicom element tag."),
/// a date text HL7TSToDateTime cannot read (EHL7ConvertError) and what the
/// data model raises. The dataset keeps what was changed before.

/// Mapping modes, passed unchanged to every element mapper.
inline constexpr int kHL7MapAppend = 0;      ///< values go after what the attribute holds
inline constexpr int kHL7MapClearFirst = 1;  ///< the target is emptied before mapping
inline constexpr int kHL7MapReplace = 2;     ///< a present source replaces what the attribute held

/// A tag path: the target tag, then the tags inside the first items below it.
using THL7MapTagPath = std::vector<std::uint32_t>;

/// The abstract element mapper: one target attribute and how to fill it.
/// Mappers hold only their configuration; Map changes the element and
/// nothing else, so one mapper serves any number of threads at once.
class THL7ToDCMElementMapper {
 public:
  virtual ~THL7ToDCMElementMapper() = default;
  THL7ToDCMElementMapper(const THL7ToDCMElementMapper&) = delete;
  THL7ToDCMElementMapper& operator=(const THL7ToDCMElementMapper&) = delete;

  /// The registry name of the mapper's class.
  const std::string& Name() const noexcept { return name_; }
  /// The top-level attribute the mapper fills; 0 when not set.
  std::uint32_t Tag() const noexcept { return tag_; }

  /// Fills `element` (which must carry Tag(), else EHL7Exception "Wrong
  /// dicom element tag.") from the message by the mode; true when the
  /// mapper found its source. Raises EHL7Exception "Abstract error" here.
  virtual bool Map(const THL7Message& message, TDataElement& element, int mode) const;

 protected:
  THL7ToDCMElementMapper(std::string name, std::uint32_t tag) : name_(std::move(name)), tag_(tag) {}
  void CheckTag(const TDataElement& element) const;

  std::string name_;
  std::uint32_t tag_ = 0;
};

/// "direct": copies the repetitions of one HL7 field (or one component of
/// each) as texts. The source is the first field of the data item number in
/// message order whose text is not empty or, when Segment is set, field
/// Field of the SegmentIndex-th segment with that ID.
class THL7ToDCMDirectMapper : public THL7ToDCMElementMapper {
 public:
  THL7ToDCMDirectMapper() : THL7ToDCMDirectMapper("direct") {}
  /// The plain form of the default mapping: a one-tag path, by item number.
  THL7ToDCMDirectMapper(std::uint32_t tag, std::int32_t item, std::int32_t component)
      : THL7ToDCMDirectMapper("direct", tag, item, component) {}

  /// Addresses the source by item number: the first tag of `path` becomes
  /// Tag (0 for an empty path), the rest TagPath.
  void SetItems(const THL7MapTagPath& path, std::int32_t item, std::int32_t component);
  /// Addresses the source by segment ID, occurrence and field number.
  void SetField(const THL7MapTagPath& path, std::string segment, std::uint32_t segmentIndex,
                std::uint32_t field, std::int32_t component);

  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;

  std::int32_t Item() const noexcept { return item_; }
  std::int32_t Component() const noexcept { return component_; }
  const std::string& Segment() const noexcept { return segment_; }
  std::uint32_t SegmentIndex() const noexcept { return segmentIndex_; }
  std::uint32_t Field() const noexcept { return field_; }
  const THL7MapTagPath& TagPath() const noexcept { return tagPath_; }

 protected:
  explicit THL7ToDCMDirectMapper(std::string name, std::uint32_t tag = 0, std::int32_t item = 0,
                                 std::int32_t component = 0)
      : THL7ToDCMElementMapper(std::move(name), tag), item_(item), component_(component) {}

  /// The source field, or nullptr; `nonEmptyOnly` applies to the look-up by
  /// item number.
  const TCommonHL7FieldElement* FindSource(const THL7Message& message, bool nonEmptyOnly) const;
  /// The element TagPath leads to from `element`: into the first item of
  /// each sequence that has one (a sequence without items is the target
  /// itself); nullptr when an item lacks the attribute.
  TDataElement* FindTarget(TDataElement& element) const;

  std::int32_t item_ = 0;
  std::int32_t component_ = 0;
  std::string segment_;
  std::uint32_t segmentIndex_ = 1;
  std::uint32_t field_ = 0;
  THL7MapTagPath tagPath_;
};

/// "datetime": HL7 time stamps into DA, AS, DT or TM attributes; mode 2
/// empties the target when the source is present.
class THl7ToDCMDateTimeMapper : public THL7ToDCMDirectMapper {
 public:
  THl7ToDCMDateTimeMapper() : THL7ToDCMDirectMapper("datetime") {}
  THl7ToDCMDateTimeMapper(std::uint32_t tag, std::int32_t item, std::int32_t component)
      : THL7ToDCMDirectMapper("datetime", tag, item, component) {}
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;
};

/// "name": each repetition as an HL7 XPN (family name first) into a person
/// name; the component is kept but not used.
class THL7ToDCMNameMapper : public THL7ToDCMDirectMapper {
 public:
  THL7ToDCMNameMapper() : THL7ToDCMNameMapper("name", 0) {}
  THL7ToDCMNameMapper(std::uint32_t tag, std::int32_t item) : THL7ToDCMNameMapper("name", 0, tag, item) {}
  bool Map(const THL7Message& message, TDataElement& element, int mode) const override;

 protected:
  /// `skip`: leading components before the family name (1 for XCN).
  THL7ToDCMNameMapper(std::string name, int skip, std::uint32_t tag = 0, std::int32_t item = 0)
      : THL7ToDCMDirectMapper(std::move(name), tag, item), skip_(skip) {}

 private:
  int skip_;
};

/// "namewithid": each repetition as an HL7 XCN, whose first component (an
/// ID number) is skipped.
class THL7ToDCMNameWithIDMapper : public THL7ToDCMNameMapper {
 public:
  THL7ToDCMNameWithIDMapper() : THL7ToDCMNameMapper("namewithid", 1) {}
  THL7ToDCMNameWithIDMapper(std::uint32_t tag, std::int32_t item)
      : THL7ToDCMNameMapper("namewithid", 1, tag, item) {}
};

/// A mapper kind: makes new mappers of one class. The generic classes also
/// make configured ones; the special classes leave those two empty.
struct THL7ToDCMMapperKind {
  std::unique_ptr<THL7ToDCMElementMapper> (*Create)() = nullptr;
  std::unique_ptr<THL7ToDCMElementMapper> (*CreateWithItems)(const THL7MapTagPath& path, std::int32_t item,
                                                             std::int32_t component) = nullptr;
  std::unique_ptr<THL7ToDCMElementMapper> (*CreateWithField)(const THL7MapTagPath& path,
                                                             const std::string& segment,
                                                             std::uint32_t segmentIndex, std::uint32_t field,
                                                             std::int32_t component) = nullptr;
};

/// The registry of mapper kinds by name, in registration order. Filled
/// once at start-up (RegisterHL7ToDICOMMappers), read-only afterwards.
class TMapperClassManager {
 public:
  /// Makes a temporary mapper of the kind to learn its name, then adds the
  /// pair (name, kind).
  void RegisterMapper(const THL7ToDCMMapperKind& kind);
  /// The kind registered under exactly that name (case matters), or nullptr.
  const THL7ToDCMMapperKind* FindMapperClass(std::string_view name) const noexcept;
  const std::vector<std::pair<std::string, THL7ToDCMMapperKind>>& Classes() const noexcept {
    return classes_;
  }

 private:
  std::vector<std::pair<std::string, THL7ToDCMMapperKind>> classes_;
};

/// Registers the 23 kinds a mapping text may name, in their fixed order:
/// the four generic mappers, the twelve patient and visit mappers, the seven
/// order and step mappers ("otherpatids" is left out).
void RegisterHL7ToDICOMMappers(TMapperClassManager& manager);

/// A mapping: the ordered list of element mappers, indexed by target tag.
class THL7ToDICOMMapper {
 public:
  THL7ToDICOMMapper() = default;
  virtual ~THL7ToDICOMMapper();
  THL7ToDICOMMapper(const THL7ToDICOMMapper&) = delete;
  THL7ToDICOMMapper& operator=(const THL7ToDICOMMapper&) = delete;

  /// Fills the dataset in place; an empty list first takes the default
  /// mapping. True when at least one element mapper reported success.
  virtual bool Map(const THL7Message& message, TDicomDataset& dataset, int mode);
  /// Maps with the list as it is, without filling it: for a mapper shared
  /// between threads, which is filled before it is shared. No lock; reads
  /// the list only.
  bool MapLoaded(const THL7Message& message, TDicomDataset& dataset, int mode) const;

  /// Removes and frees every mapper.
  void Clear() noexcept;
  /// Appends a mapper under its Tag.
  void AddMapper(std::unique_ptr<THL7ToDCMElementMapper> mapper);
  /// Adds one mapper per usable entry of a JSON mapping text (versions 1
  /// and 2) after those already held, naming kinds through `classes`.
  /// Raises EHL7Exception for text that is not JSON, a missing key, a value
  /// of the wrong type, and a generic entry without "data" (or, in version
  /// 1, without "params"); the mappers of earlier entries stay.
  void LoadFromJSON(std::string_view text, const TMapperClassManager& classes);
  /// LoadFromJSON naming kinds through the process-wide MapperClassManager.
  void LoadFromJSON(std::string_view text);
  /// Appends the 50 mappers of the built-in default mapping.
  void LoadDefaultMapping();

  bool Empty() const noexcept { return mappers_.empty(); }
  /// The mappers in the order added.
  const std::vector<std::unique_ptr<THL7ToDCMElementMapper>>& Mappers() const noexcept { return mappers_; }

 private:
  std::vector<std::unique_ptr<THL7ToDCMElementMapper>> mappers_;
  // Target tag -> its mappers in the order added, so that a Map costs one
  // look-up per dataset attribute.
  std::unordered_map<std::uint32_t, std::vector<const THL7ToDCMElementMapper*>> byTag_;
};

/// Reads a tag path of a mapping text: "(", ")", "," and "." are removed,
/// the rest is split at "_", and each part of exactly eight hexadecimal
/// digits is a tag; any other part stands for tag 0 (an empty text is the
/// path {0}).
THL7MapTagPath ParseMappingTagPath(std::string_view text);

/// Builds a mapper from a mapping text (the default mapping when the text is
/// empty or names no usable entry). Raises like LoadFromJSON.
std::shared_ptr<const THL7ToDICOMMapper> MakeHL7ToDICOMMapper(std::string_view mappingText);

/// The process-wide mapping of the HL7 server: a snapshot that stays valid,
/// unchanged, for as long as the caller holds it. Each message maps with one
/// snapshot (MapLoaded). Raises EHL7Exception before CreateHL7ToDICOMMappers.
std::shared_ptr<const THL7ToDICOMMapper> HL7ToDICOMMapper();
/// Publishes a filled mapper atomically: maps already running keep theirs.
void SetHL7ToDICOMMapper(std::shared_ptr<const THL7ToDICOMMapper> mapper);
/// Builds the mapper of a mapping text and publishes it. A text that fails
/// to load still publishes what its entries before the failure made (the
/// default mapping when none) and then raises the load's error.
void SetHL7ToDICOMMappingText(std::string_view mappingText);
/// The process-wide registry of mapper kinds; raises before creation.
const TMapperClassManager& MapperClassManager();
/// Start-up, after the HL7 dictionaries: makes HL7ToDICOMMapper (the default
/// mapping), then MapperClassManager, filled by RegisterHL7ToDICOMMappers.
/// A second call does nothing.
void CreateHL7ToDICOMMappers();
/// Shut-down, after every thread ended: frees both in the order made.
void DestroyHL7ToDICOMMappers() noexcept;
