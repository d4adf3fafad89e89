// The JSON mapping text and the built-in default mapping.
#include <nlohmann/json.hpp>

#include "dicom/data/TagUtils.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DICOMSpecialMappers.h"

// Turns a JSON mapping text, or the built-in table, into element mappers appended to a
// THL7ToDICOMMapper. Loading checks the top level first, then walks the entries in order: each
// names a mapper kind, which the registry resolves, and may carry a tag path and a source address
// that the generic kinds are built from. The tag path reader yields one tag per "_" part, so
// "(0040,0100)_(0040,0007)" gives {0x00400100, 0x00400007}, and a trailing "_" adds a tag 0. Both
// loaders finish through AddMapper, so the order of entries is the order of the list.
THL7MapTagPath ParseMappingTagPath(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char ch : text) {
    if (ch != '(' && ch != ')' && ch != ',' && ch != '.') cleaned += ch;
  }
  THL7MapTagPath path;
  std::string_view rest = cleaned;
  while (true) {
    const std::size_t cut = rest.find('_');
    const std::string_view part = rest.substr(0, cut);
    // TagTextToTag reads up to the first character that is no hexadecimal
    // digit; a part with one would name another attribute, so it is tag 0.
    path.push_back(part.size() == 8 && IsHexText(part) ? TagTextToTag(part) : 0);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return path;
}

namespace {

using nlohmann::json;

// The index counts entries from 1. Being noreturn lets callers use it as the last statement of a
// path that would otherwise have to return a value.
[[noreturn]] void EntryError(std::size_t index, const std::string& text) {
  throw EHL7Exception("Mapping entry " + std::to_string(index) + ": " + text);
}

// A required key: the reader's error when it is missing or of another type.
template <class T>
T Required(const json& object, const char* key, std::size_t index) {
  auto found = object.find(key);
  if (found == object.end()) EntryError(index, std::string("key \"") + key + "\" is missing.");
  try {
    return found->get<T>();
  } catch (const json::exception& e) {
    EntryError(index, std::string("key \"") + key + "\": " + e.what());
  }
}

// The fallback covers an absent key only: a key that is present with null or an unusable type
// still raises through Required.
template <class T>
T Optional(const json& object, const char* key, std::size_t index, T fallback) {
  if (object.find(key) == object.end()) return fallback;
  return Required<T>(object, key, index);
}

// These names must stay in step with the kinds that fill in CreateWithItems and CreateWithField.
// The other kinds leave both pointers null, so listing a special name here would make the loader
// call through a null pointer.
bool IsGeneric(std::string_view name) {
  return name == "direct" || name == "datetime" || name == "name" || name == "namewithid";
}

}  // namespace

void THL7ToDICOMMapper::LoadFromJSON(std::string_view text) { LoadFromJSON(text, MapperClassManager()); }

void THL7ToDICOMMapper::LoadFromJSON(std::string_view text, const TMapperClassManager& classes) {
  json root;
  // Library exceptions are rethrown as EHL7Exception, so a caller handles a single error type for
  // a bad text.
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw EHL7Exception(std::string("Mapping text is not valid JSON: ") + e.what());
  }
  if (!root.is_object()) throw EHL7Exception("Mapping text: the top level is not an object.");
  int version = 1;
  if (auto found = root.find("version"); found != root.end()) {
    if (!found->is_number_integer()) throw EHL7Exception("Mapping text: \"version\" is not an integer.");
    // Any integer other than 2 is read as version 1, just like a missing key; 3, for instance,
    // selects the "params" layout.
    version = found->get<int>() == 2 ? 2 : 1;
  }
  auto mapping = root.find("mapping");
  if (mapping == root.end()) throw EHL7Exception("Mapping text: key \"mapping\" is missing.");
  if (!mapping->is_array()) throw EHL7Exception("Mapping text: \"mapping\" is not an array.");

  std::size_t index = 0;
  for (const json& entry : *mapping) {
    ++index;
    if (!entry.is_object()) EntryError(index, "not an object.");
    const std::string name = Required<std::string>(entry, "mapper", index);
    // A null kind is not acted on until "data" has been read, so an entry with an unknown name
    // still raises when its "data" is malformed.
    const THL7ToDCMMapperKind* kind = classes.FindMapperClass(name);

    THL7MapTagPath path{0};
    std::vector<std::int32_t> params;
    bool hasParams = false;
    std::string segment;
    std::uint32_t segmentIndex = 1;
    std::uint32_t field = 0;
    std::int32_t component = 0;
    auto data = entry.find("data");
    const bool hasData = data != entry.end();
    if (hasData) {
      if (!data->is_object()) EntryError(index, "\"data\" is not an object.");
      path = ParseMappingTagPath(Required<std::string>(*data, "tag", index));
      // Absent "params" is no error yet, because special mappers do without it; only the generic
      // branch below insists on it. In version 2 the key is ignored.
      if (version == 1 && data->find("params") != data->end()) {
        params = Required<std::vector<std::int32_t>>(*data, "params", index);
        hasParams = true;
      }
      // These checks apply to special mappers too: in version 2, an entry that has "data" must
      // give "seg" and "field" even if its mapper takes no configuration.
      if (version == 2) {
        segment = Required<std::string>(*data, "seg", index);
        segmentIndex = Optional<std::uint32_t>(*data, "segindex", index, 1);
        field = Required<std::uint32_t>(*data, "field", index);
        component = Optional<std::int32_t>(*data, "component", index, 0);
      }
    }
    if (kind == nullptr) continue;  // not a registered name: skipped silently

    std::unique_ptr<THL7ToDCMElementMapper> mapper;
    if (IsGeneric(name)) {
      // Without them the loader has nothing to make the mapper's source from.
      if (!hasData) EntryError(index, "mapper \"" + name + "\" needs \"data\".");
      const bool withComponent = name == "direct" || name == "datetime";
      if (version == 2) {
        mapper = kind->CreateWithField(path, segment, segmentIndex, field, component);
      } else {
        if (!hasParams) EntryError(index, "mapper \"" + name + "\" needs \"params\".");
        // With "params" [110, 1], "datetime" gets item 110 and component 1, while "name" needs
        // just [108] and gets component 0. Surplus elements are ignored.
        const std::size_t needed = withComponent ? 2 : 1;
        if (params.size() < needed) {
          EntryError(index, "\"params\" needs " + std::to_string(needed) + " elements.");
        }
        mapper = kind->CreateWithItems(path, params[0], withComponent ? params[1] : 0);
      }
    } else {
      // Special kinds are made without arguments, so a tag or source given in "data" is checked
      // above but has no effect on them.
      mapper = kind->Create();
    }
    AddMapper(std::move(mapper));
  }
}

// Appends without clearing, so calling it on a filled list adds to what is there and a second call
// doubles every mapper.
void THL7ToDICOMMapper::LoadDefaultMapping() {
  auto direct = [this](std::uint32_t tag, std::int32_t item, std::int32_t component) {
    AddMapper(std::make_unique<THL7ToDCMDirectMapper>(tag, item, component));
  };
  auto dateTime = [this](std::uint32_t tag, std::int32_t item, std::int32_t component) {
    AddMapper(std::make_unique<THl7ToDCMDateTimeMapper>(tag, item, component));
  };
  auto name = [this](std::uint32_t tag, std::int32_t item) {
    AddMapper(std::make_unique<THL7ToDCMNameMapper>(tag, item));
  };
  auto nameWithID = [this](std::uint32_t tag, std::int32_t item) {
    AddMapper(std::make_unique<THL7ToDCMNameWithIDMapper>(tag, item));
  };
  auto special = [this](std::unique_ptr<THL7ToDCMElementMapper> mapper) { AddMapper(std::move(mapper)); };

  name(0x00100010, 108);  // PID-5
  special(std::make_unique<THL7ToDCMPatientsBirthNameMapper>());
  special(std::make_unique<THL7ToDCMPatientsMothersBirthNameMapper>());
  special(std::make_unique<THL7ToDCMPatIDMapper>());
  special(std::make_unique<THL7ToDCMIssuerOfPatIDMapper>());
  special(std::make_unique<THL7ToDCMOtherPatIDsMapper>());
  special(std::make_unique<THL7ToDCMIssuerOfPatIDQualifiersSequenceMapper>());
  special(std::make_unique<THL7ToDCMOtherPatIDSequenceMapper>());
  // One source may feed several attributes: item 110 fills both the birth date and the birth time,
  // each through its own mapper because a mapper serves a single tag.
  dateTime(0x00100030, 110, 1);  // PID-7
  dateTime(0x00100032, 110, 1);
  special(std::make_unique<THL7ToDCMPatSexMapper>());
  direct(0x00101040, 114, 0);  // PID-11
  special(std::make_unique<THL7ToDCMPatWeightMapper>());
  special(std::make_unique<THL7ToDCMPatHeightMapper>());
  direct(0x00403001, 146, 0);  // PV1-16
  direct(0x00102152, 129, 0);  // PID-26
  direct(0x00101080, 130, 0);  // PID-27
  direct(0x00380500, 246, 0);  // OBR-12
  special(std::make_unique<THL7ToDCMPregnancyStatusMapper>());
  direct(0x00102000, 247, 0);  // OBR-13
  direct(0x00102110, 205, 0);  // AL1-3
  direct(0x00380300, 133, 0);  // PV1-3
  direct(0x00102154, 116, 0);  // PID-13
  special(std::make_unique<THL7ToDCMAdmissionIDMapper>());
  special(std::make_unique<THL7ToDCMIssuerOfAdmissionIDMapper>());
  direct(0x00402010, 228, 0);   // ORC-14
  direct(0x00402009, 231, 2);   // ORC-17
  // An item number can occur in more than one segment. The first non-empty field in message order
  // wins, so with ORC-3 empty and OBR-3 holding "F77", the value is "F77".
  direct(0x00402017, 217, 0);   // ORC-3, OBR-3
  direct(0x00402016, 216, 0);   // ORC-2, OBR-2
  nameWithID(0x00080090, 138);  // PV1-8
  nameWithID(0x00321032, 226);  // ORC-12, OBR-16
  special(std::make_unique<THL7ToDCMEnteredByMapper>());
  direct(0x00401002, 263, 2);  // OBR-31
  special(std::make_unique<THL7ToDCMReasonForRequestedProcedureCodeSequenceMapper>());
  direct(0x00401004, 1031, 0);  // OBR-40
  special(std::make_unique<THL7ToDCMRequestedProcedurePriorityMapper>());
  dateTime(0x00380020, 174, 1);  // PV1-44
  dateTime(0x00380021, 174, 1);
  dateTime(0x00380030, 175, 1);  // PV1-45
  dateTime(0x00380032, 175, 1);
  special(std::make_unique<THL7ToDCMRequestedProcedureMapper>());
  direct(0x00321060, 238, 2);  // OBR-4
  direct(0x00401001, 252, 0);  // OBR-19
  special(std::make_unique<THL7ToDCMScheduledProcedureStepMapper>());
  dateTime(0x00080020, 884, 4);  // SCH-11
  dateTime(0x00080030, 884, 4);
  direct(0x00081030, 866, 2);  // SCH-7
  special(std::make_unique<THL7ToDCMAccessionNumberMapper>());
  dateTime(0x00080023, 241, 1);  // OBR-7
  dateTime(0x00080033, 241, 1);
}
