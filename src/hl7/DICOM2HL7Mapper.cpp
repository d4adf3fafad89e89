/*
 * Fills the fields of an outgoing HL7 message from a DICOM dataset. A table keyed by HL7 data item
 * number holds one small mapper object per number; Map walks the segments and hands each field to
 * the mapper of its number, while ZDS and OBX segments go through rules of their own. Most mappers
 * build the field as delimited text and have ParseInto split it, so the count of separators in
 * that text decides where a value lands. One shared table serves the process: it must be created
 * before DICOMToHL7Mapper is called and destroyed only when nobody holds the reference any more.
 */
#include "hl7/DICOM2HL7Mapper.h"

#include "dicom/data/DicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

namespace {

// Outgoing fields are written in the standard delimiters.
void ParseInto(TCommonHL7FieldElement& field, std::string_view text) {
  // The text is split at these delimiters, so a ^ or ~ that comes out of a DICOM value acts as
  // structure too, just like the ones the mappers add.
  field.ParseValue(text, '|', '^', '&', '~', '\\');
}

// An attribute that is present but holds no value counts as absent. Callers rely on this to read
// value 0 without a further check.
TDataElement* WithValue(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  return element != nullptr && element->GetValueCount() > 0 ? element : nullptr;
}

// Absent gives an empty string, so callers can join several values and keep the separators between
// them.
std::string ValueOf(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = WithValue(dataset, tag);
  return element != nullptr ? element->GetString(0) : std::string();
}

// The first item of a sequence attribute, or nullptr.
TDicomDataset* FirstItem(TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  // The VR is tested before any item is touched, because an attribute with this tag but another VR
  // may have values and still no items.
  if (element == nullptr || element->GetValueRep() != VR_SQ || element->GetValueCount() == 0) return nullptr;
  return &element->GetItem(0);
}

// HL7 HD: namespace & universal ID & its type.
std::string Designator(TDicomDataset* item) {
  // Two separators stand for three empty parts, so whatever a caller appends next keeps its
  // position.
  if (item == nullptr) return "&&";
  // Namespace WARD, universal ID 1.2.3 and type ISO give WARD&1.2.3&ISO.
  return ValueOf(*item, 0x00400031) + "&" + ValueOf(*item, 0x00400032) + "&" + ValueOf(*item, 0x00400033);
}

// HL7 CE/CWE: code, meaning, scheme.
std::string Coded(TDicomDataset* item, char separator) {
  if (item == nullptr) return std::string(2, separator);
  // The meaning (0104) goes before the scheme (0102), against tag order, because HL7 puts the text
  // second: code 123, meaning Chest, scheme L give 123^Chest^L. Callers pass & when the triple
  // sits inside a single component.
  return ValueOf(*item, 0x00080100) + separator + ValueOf(*item, 0x00080104) + separator +
         ValueOf(*item, 0x00080102);
}

// HL7 CX from a dataset or an item holding a patient ID and its issuer.
std::string Identifier(TDicomDataset& dataset) {
  if (WithValue(dataset, 0x00100020) == nullptr) return {};
  // The issuer belongs in the fourth component: ID 123 from HOSP gives 123^^^HOSP. Without an
  // issuer the three separators remain, so the qualifiers below still extend component 4.
  std::string text = ValueOf(dataset, 0x00100020) + "^^^" + ValueOf(dataset, 0x00100021);
  // The qualifiers go on from the end of component 4, so the order of these appends is the field
  // layout: universal ID and type finish component 4, then come the type code in 5, the facility
  // in 6, and after two empty components the two coded items in 9 and 10. ID 123 from HOSP with
  // 1.2.3, ISO and type MR becomes 123^^^HOSP&1.2.3&ISO^MR^&&^^^&&^&&.
  if (TDicomDataset* qualifiers = FirstItem(dataset, 0x00100024)) {
    text += "&" + ValueOf(*qualifiers, 0x00400032) + "&" + ValueOf(*qualifiers, 0x00400033);
    text += "^" + ValueOf(*qualifiers, 0x00400035);
    text += "^" + Designator(FirstItem(*qualifiers, 0x00400036));
    text += "^^^" + Coded(FirstItem(*qualifiers, 0x00400039), '&');
    text += "^" + Coded(FirstItem(*qualifiers, 0x0040003A), '&');
  }
  return text;
}

// Copies the values of one attribute into the field as text, each value becoming a repetition. It
// suits attributes whose DICOM text needs no rearranging.
class TDCMToHL7DirectMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7DirectMapper(std::int32_t item, std::uint32_t tag) : TDCMToHL7ElementMapper(item), tag_(tag) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDataElement* element = dataset.FindElement(tag_);
    if (element == nullptr) return false;
    std::string text;
    for (int i = 0; i < element->GetValueCount(); ++i) {
      // The separator depends on the text so far, not on the index. Values A and B give A~B, and
      // an empty first value leaves no leading ~.
      if (!text.empty()) text += '~';
      text += element->GetString(i);
    }
    // An attribute whose values are all empty counts as nothing written, and the field keeps what
    // the template gave it.
    if (text.empty()) return false;
    ParseInto(field, text);
    return true;
  }

 protected:
  // Protected because the name mapper derives from this class and reads the same tag in its own
  // Map.
  std::uint32_t tag_;
};

// Rebuilds DICOM person names in the component order of HL7 names. It takes the constructor and
// tag of the direct mapper but replaces Map entirely.
class TDCMToHL7NameMapper : public TDCMToHL7DirectMapper {
 public:
  using TDCMToHL7DirectMapper::TDCMToHL7DirectMapper;
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDataElement* element = WithValue(dataset, tag_);
    if (element == nullptr) return false;
    // The field's type decides the layout and is looked up on each call, so the HL7 field
    // dictionary must exist by then. An item number the dictionary does not know is treated as ST,
    // which is neither of the two name types.
    const THL7FieldDef* definition = HL7FieldDictionary().FindField(Item());
    const THL7DataType type = definition != nullptr ? definition->DataType() : HL7DT_ST;
    std::string text;
    if (element->GetValueRep() == VR_PN && (type == HL7DT_XPN || type == HL7DT_XCN)) {
      for (int i = 0; i < element->GetValueCount(); ++i) {
        const std::string value = element->GetString(i);
        // Skipped before the separator is added, so an empty name leaves no empty repetition
        // behind.
        if (value.empty()) continue;
        const TPersonNameParts parts = SplitPersonName(value);
        if (!text.empty()) text += '~';
        if (type == HL7DT_XCN) text += '^';  // the empty ID number
        // The suffix goes before the prefix, as HL7 orders them. Family Doe, given John, suffix Jr
        // and prefix Dr give Doe^John^^Jr^Dr for an XPN, and ^Doe^John^^Jr^Dr for an XCN.
        text += parts.FamilyName + "^" + parts.GivenName + "^" + parts.MiddleName + "^" + parts.Suffix + "^" +
                parts.Prefix;
      }
    }
    ParseInto(field, text);
    return true;
  }
};

// Joins a date attribute and a time attribute into HL7 time stamps, pairing their values by index
// and adding one repetition per date.
class TDCMToHL7TimeStampMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7TimeStampMapper(std::int32_t item, std::uint32_t dateTag, std::uint32_t timeTag,
                           std::uint32_t sequenceTag)
      : TDCMToHL7ElementMapper(item), dateTag_(dateTag), timeTag_(timeTag), sequenceTag_(sequenceTag) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDicomDataset* source = &dataset;
    // A sequence tag of 0 means the attributes are read from the dataset itself; otherwise they
    // come from the first item of that sequence, and without an item nothing is written.
    if (sequenceTag_ != 0) {
      source = FirstItem(dataset, sequenceTag_);
      if (source == nullptr) return false;
    }
    TDataElement* date = WithValue(*source, dateTag_);
    TDataElement* time = WithValue(*source, timeTag_);
    if (date == nullptr && time == nullptr) return false;
    // With a date present, its value count sets the number of repetitions, so surplus times are
    // ignored.
    const int count = (date != nullptr ? date : time)->GetValueCount();
    bool wrote = false;
    for (int i = 0; i < count; ++i) {
      // Without a date there is nothing to stamp: a time alone would go out
      // dated 1899-12-30.
      if (date == nullptr || i >= date->GetValueCount()) continue;
      // Dates are day numbers and times are fractions of a day, so the sum is the moment: day
      // 45356 (5 March 2024) plus 0.5 is noon on that day.
      const double day = date->GetDateTime(i);
      if (time != nullptr && i < time->GetValueCount()) {
        field.AddValue(DateTimeToHL7TS(day + time->GetDateTime(i)));
      } else {
        // A date with no time at its index goes out as a plain date instead of claiming midnight.
        // Two dates and one time give one full stamp and one date.
        field.AddValue(DateToHL7DT(day));
      }
      wrote = true;
    }
    return wrote;
  }

 private:
  std::uint32_t dateTag_;
  std::uint32_t timeTag_;
  std::uint32_t sequenceTag_;
};

// Writes the patient ID alone. Unlike Identifier, it adds the three separators only when an issuer
// follows, so the result is either 123 or 123^^^HOSP.
class TDCMToHL7PatIDMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7PatIDMapper() : TDCMToHL7ElementMapper(105) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    if (WithValue(dataset, 0x00100020) == nullptr) return false;
    std::string text = ValueOf(dataset, 0x00100020);
    if (WithValue(dataset, 0x00100021) != nullptr) text += "^^^" + ValueOf(dataset, 0x00100021);
    ParseInto(field, text);
    return true;
  }
};

// Collects the patient's identifiers as repetitions of one field: the main ID first, then the
// items of the other-IDs sequence, then the plain list of other IDs. The plain list must come
// last, because its values are compared with the text gathered up to then.
class TDCMToHL7PatIDListMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7PatIDListMapper() : TDCMToHL7ElementMapper(106) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    std::string text = Identifier(dataset);
    if (TDataElement* others = dataset.FindElement(0x00101002);
        others != nullptr && others->GetValueRep() == VR_SQ) {
      for (int i = 0; i < others->GetValueCount(); ++i) text += "~" + Identifier(others->GetItem(i));
    }
    if (TDataElement* others = dataset.FindElement(0x00101000)) {
      for (int i = 0; i < others->GetValueCount(); ++i) {
        const std::string id = others->GetString(i);
        // An empty ID is found in every string, so it never adds a repetition.
        if (text.find(id) == std::string::npos) text += "~" + id;
      }
    }
    if (text.empty()) return false;
    ParseInto(field, text);
    return true;
  }
};

// Writes the patient's sex and fills in U when the dataset has none. Map therefore returns true
// for every dataset, and a message with this field is reported as written even if nothing else
// matched.
class TDCMToHL7SexMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7SexMapper() : TDCMToHL7ElementMapper(111) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    std::string sex = ValueOf(dataset, 0x00100040);
    field.AddValue(sex.empty() ? "U" : sex);
    return true;
  }
};

// Serves two fields from the same admission attribute, which is why the item number is a
// constructor argument here and not fixed as in most of the other special mappers.
class TDCMToHL7PatAccountNoOrVistitNoMapper : public TDCMToHL7ElementMapper {
 public:
  explicit TDCMToHL7PatAccountNoOrVistitNoMapper(std::int32_t item) : TDCMToHL7ElementMapper(item) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    // The constructor accepts any number, so a wrong table row shows up only when a message
    // containing that field is mapped.
    if (Item() != 121 && Item() != 149) throw EHL7Exception("Wrong item number.");
    if (WithValue(dataset, 0x00380010) == nullptr) return false;
    std::string text = ValueOf(dataset, 0x00380010);
    // The issuer is a full designator in component 4: V77 from WARD gives V77^^^WARD&1.2.3&ISO.
    // Without an issuer item the field is just V77.
    if (TDicomDataset* issuer = FirstItem(dataset, 0x00380014)) text += "^^^" + Designator(issuer);
    ParseInto(field, text);
    return true;
  }
};

class TDCMToHL7AmbulatoryStatusMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7AmbulatoryStatusMapper() : TDCMToHL7ElementMapper(145) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDataElement* status = WithValue(dataset, 0x001021C0);
    // Only status 3 produces a code. Any other status, or none, leaves the field as the template
    // has it.
    if (status == nullptr || status->GetInteger(0) != 3) return false;
    ParseInto(field, "B6");
    return true;
  }
};

// Builds the service identifier from the requested procedure code and, behind it, the protocol
// code of the first scheduled step.
class TDCMToHL7UniversalServiceIdentifierMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7UniversalServiceIdentifierMapper() : TDCMToHL7ElementMapper(238) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    std::string text;
    bool result = false;
    if (TDicomDataset* procedure = FirstItem(dataset, 0x00321064)) {
      // The procedure triple fills components 1 to 3 and the protocol triple 4 to 6. CT1, Head CT,
      // L and P1, Helical, L give CT1^Head CT^L^P1^Helical^L.
      text = Coded(procedure, '^');
      result = true;
    }
    if (TDicomDataset* step = FirstItem(dataset, 0x00400100)) {
      if (TDicomDataset* protocol = FirstItem(*step, 0x00400008)) {
        text += "^" + Coded(protocol, '^');
        result = true;
      }
    }
    // Coded returns at least its two separators, so the text is empty here only if neither
    // sequence supplied an item. An item with blank codes is enough to keep the description out.
    if (text.empty()) text = ValueOf(dataset, 0x00081030);
    if (!text.empty()) ParseInto(field, text);
    return result;
  }
};

// Takes the step ID from the first item of the scheduled step sequence; later items are not looked
// at, and the top level of the dataset is no substitute.
class TDCMToHL7ScheduledProcedureStepIDMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7ScheduledProcedureStepIDMapper() : TDCMToHL7ElementMapper(253) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDicomDataset* step = FirstItem(dataset, 0x00400100);
    if (step == nullptr || WithValue(*step, 0x00400009) == nullptr) return false;
    ParseInto(field, ValueOf(*step, 0x00400009));
    return true;
  }
};

// Prefers the modality of the first scheduled step and falls back to the one at the top of the
// dataset. The test is on the text, so a step with a blank modality falls back as well.
class TDCMToHL7ScheduledModalityMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7ScheduledModalityMapper() : TDCMToHL7ElementMapper(257) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    std::string modality;
    if (TDicomDataset* step = FirstItem(dataset, 0x00400100)) modality = ValueOf(*step, 0x00080060);
    if (modality.empty()) modality = ValueOf(dataset, 0x00080060);
    if (modality.empty()) return false;
    ParseInto(field, modality);
    return true;
  }
};

class TDCMToHL7EnteringOrganizationMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7EnteringOrganizationMapper() : TDCMToHL7ElementMapper(231) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    if (WithValue(dataset, 0x00402009) == nullptr) return false;
    // The leading ^ leaves the code empty and puts the name in the text component: Radiology
    // becomes ^Radiology.
    ParseInto(field, "^" + ValueOf(dataset, 0x00402009));
    return true;
  }
};

// Takes the reason from the first source that exists: the coded item, then the text in 00401002,
// then the text in 00402001. Sources are never combined.
class TDCMToHL7ReasonForStudyMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7ReasonForStudyMapper() : TDCMToHL7ElementMapper(263) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    std::string text;
    if (TDicomDataset* reason = FirstItem(dataset, 0x0040100A)) {
      // The presence of an item decides, not its content, so an item with blank codes still wins
      // over the free texts. Those go into component 2, behind an empty code.
      text = Coded(reason, '^');
    } else if (WithValue(dataset, 0x00401002) != nullptr) {
      text = "^" + ValueOf(dataset, 0x00401002);
    } else if (WithValue(dataset, 0x00402001) != nullptr) {
      text = "^" + ValueOf(dataset, 0x00402001);
    } else {
      return false;
    }
    ParseInto(field, text);
    return true;
  }
};

// Builds the timing field, with the start in component 4, the end in 5 and the priority in 6. The
// dates come from the first scheduled step, the priority from the dataset itself.
class TDCMToHL7QuantityTimingMapper : public TDCMToHL7ElementMapper {
 public:
  TDCMToHL7QuantityTimingMapper() : TDCMToHL7ElementMapper(221) {}
  bool Map(TDicomDataset& dataset, TCommonHL7FieldElement& field) const override {
    TDicomDataset* step = FirstItem(dataset, 0x00400100);
    std::string text = "^^^";
    // Appends nothing when the step or the date is missing. The separators are added outside this
    // lambda, so a missing start does not shift the end or the priority. A time without a date is
    // ignored.
    auto stamp = [&](std::uint32_t dateTag, std::uint32_t timeTag) {
      if (step == nullptr) return;
      TDataElement* date = WithValue(*step, dateTag);
      if (date == nullptr) return;
      double value = date->GetDateTime(0);
      if (TDataElement* time = WithValue(*step, timeTag)) value += time->GetDateTime(0);
      text += DateTimeToHL7TS(value);
    };
    stamp(0x00400002, 0x00400003);
    text += "^";
    stamp(0x00400004, 0x00400005);
    text += "^";
    // Trimmed and upper-cased first, so padding or lower case does not matter. A priority outside
    // the listed words leaves component 6 empty.
    const std::string priority = platform::UpperAscii(platform::Trim(ValueOf(dataset, 0x00401003)));
    if (priority == "STAT") {
      text += "S";
    } else if (priority == "HIGH") {
      text += "A";
    } else if (priority == "ROUTINE") {
      text += "R";
    } else if (priority == "MEDIUM" || priority == "LOW") {
      text += "T";
    }
    // Five separators are what remains when no start, end or priority was found: three from the
    // initial text and one after each stamp. A changed layout needs this literal changed too. With
    // only STAT the text is ^^^^^S and is written.
    if (text == "^^^^^") return false;
    ParseInto(field, text);
    return true;
  }
};

// ZDS-1: the study's reference pointer (UID, application ID, type, subtype).
bool MapZDS(TDicomDataset& dataset, THL7Segment& segment) {
  // Elements count from 0, so element 0 is ZDS-1. Study 1.2.3 is written as
  // 1.2.3^^Application^DICOM, with the application ID left empty.
  if (segment.ElementCount() < 1 || WithValue(dataset, tags::StudyInstanceUID) == nullptr) return false;
  ParseInto(segment.GetElement(0), ValueOf(dataset, tags::StudyInstanceUID) + "^^Application^DICOM");
  return true;
}

// OBX-5 of a weight or height observation the template prepared by its unit.
bool MapOBX(TDicomDataset& dataset, THL7Segment& segment) {
  // Element 5 is the unit (OBX-6) and element 4 the value (OBX-5), so more than five elements
  // guarantees both. Without a unit from the template there is nothing to go by, and the segment
  // stays as it is.
  if (segment.ElementCount() <= 5 || segment.GetElement(5).RepetitionCount() == 0) return false;
  const std::string unit = platform::UpperAscii(segment.GetElement(5).GetValue());
  if (unit == "KG") {
    TDataElement* weight = WithValue(dataset, 0x00101030);
    if (weight == nullptr) return false;
    // Weight is already in kilograms in DICOM, so its text is passed on without conversion.
    ParseInto(segment.GetElement(4), weight->GetString(0));
    return true;
  }
  if (unit == "CM") {
    // Patient's Size is in metres; the observation says centimetres.
    TDataElement* size = WithValue(dataset, 0x00101020);
    if (size == nullptr) return false;
    // A size of 1.75 becomes 175.
    ParseInto(segment.GetElement(4), TFloatDataElement::FormatDS(size->GetFloat(0) * 100));
    return true;
  }
  return false;
}

}  // namespace

// Reached only by a mapper class that does not override Map. As the method is not pure virtual,
// such a class compiles and fails on the first field it is asked to fill.
bool TDCMToHL7ElementMapper::Map(TDicomDataset&, TCommonHL7FieldElement&) const {
  throw EHL7Exception("Abstract error");
}

TDICOMToHL7Mapper::TDICOMToHL7Mapper() {
  auto add = [this](std::unique_ptr<TDCMToHL7ElementMapper> mapper) {
    const std::int32_t item = mapper->Item();
    // emplace keeps the entry already there, so a second row with the same item number would be
    // dropped without notice. The rows below all use different numbers.
    mappers_.emplace(item, std::move(mapper));
  };
  auto direct = [&](std::int32_t item, std::uint32_t tag) {
    add(std::make_unique<TDCMToHL7DirectMapper>(item, tag));
  };
  auto name = [&](std::int32_t item, std::uint32_t tag) {
    add(std::make_unique<TDCMToHL7NameMapper>(item, tag));
  };
  auto stamp = [&](std::int32_t item, std::uint32_t dateTag, std::uint32_t timeTag) {
    // The last argument is the sequence tag; 0 makes the mapper read date and time from the top
    // level of the dataset.
    add(std::make_unique<TDCMToHL7TimeStampMapper>(item, dateTag, timeTag, 0));
  };
  add(std::make_unique<TDCMToHL7PatIDMapper>());                       // PID-2
  add(std::make_unique<TDCMToHL7PatIDListMapper>());                   // PID-3
  name(108, 0x00100010);                                               // PID-5
  name(109, 0x00101060);                                               // PID-6
  stamp(110, 0x00100030, 0x00100032);                                  // PID-7
  add(std::make_unique<TDCMToHL7SexMapper>());                         // PID-8
  direct(114, 0x00101040);                                             // PID-11
  add(std::make_unique<TDCMToHL7PatAccountNoOrVistitNoMapper>(121));   // PID-18
  add(std::make_unique<TDCMToHL7PatAccountNoOrVistitNoMapper>(149));   // PV1-19
  direct(129, 0x00102152);                                             // PID-26
  direct(130, 0x00101080);                                             // PID-27
  direct(133, 0x00380300);                                             // PV1-3
  name(138, 0x00080090);                                               // PV1-8
  add(std::make_unique<TDCMToHL7AmbulatoryStatusMapper>());            // PV1-15
  direct(146, 0x00403001);                                             // PV1-16
  add(std::make_unique<TDCMToHL7UniversalServiceIdentifierMapper>());  // OBR-4
  direct(251, 0x00080050);                                             // OBR-18
  direct(252, 0x00401001);                                             // OBR-19
  add(std::make_unique<TDCMToHL7ScheduledProcedureStepIDMapper>());    // OBR-20
  add(std::make_unique<TDCMToHL7ScheduledModalityMapper>());           // OBR-24
  stamp(884, 0x00080020, 0x00080030);                                  // SCH-11
  stamp(241, 0x00080020, 0x00080030);                                  // OBR-7
  direct(246, 0x00380500);                                             // OBR-12
  direct(247, 0x00102000);                                             // OBR-13
  direct(205, 0x00102110);                                             // AL1-3
  direct(228, 0x00402010);                                             // ORC-14
  name(224, 0x00402008);                                               // ORC-10
  add(std::make_unique<TDCMToHL7EnteringOrganizationMapper>());        // ORC-17
  add(std::make_unique<TDCMToHL7ReasonForStudyMapper>());              // OBR-31
  // One row covers both segments, because the lookup goes by data item number and ORC-3 and OBR-3
  // share 217. The other rows naming two fields work the same way.
  direct(217, 0x00402017);                                             // ORC-3, OBR-3
  direct(216, 0x00402016);                                             // ORC-2, OBR-2
  name(226, 0x00321032);                                               // ORC-12, OBR-16
  name(1031, 0x00401004);                                              // OBR-40
  add(std::make_unique<TDCMToHL7QuantityTimingMapper>());              // ORC-7, OBR-27
  name(861, 0x00080050);                                               // SCH-2
  name(866, 0x00081030);                                               // SCH-7
}

TDICOMToHL7Mapper::~TDICOMToHL7Mapper() = default;

// The table keeps ownership, so the pointer is good only as long as this mapper object lives.
const TDCMToHL7ElementMapper* TDICOMToHL7Mapper::FindMapper(std::int32_t item) const {
  auto found = mappers_.find(item);
  return found != mappers_.end() ? found->second.get() : nullptr;
}

// Works on the message in place and does not stop at a mapper that finds nothing. An exception
// from a mapper passes through and leaves the fields filled so far as they are.
bool TDICOMToHL7Mapper::Map(TDicomDataset& dataset, THL7Message& message) const {
  bool result = false;
  for (int i = 0; i < message.SegmentCount(); ++i) {
    THL7Segment& segment = message.GetSegment(i);
    // ZDS and OBX never reach the table, so a row added for one of their item numbers would have
    // no effect.
    if (segment.SegmentID() == "ZDS") {
      if (MapZDS(dataset, segment)) result = true;
    } else if (segment.SegmentID() == "OBX") {
      if (MapOBX(dataset, segment)) result = true;
    } else {
      for (int j = 0; j < segment.ElementCount(); ++j) {
        TCommonHL7FieldElement& field = segment.GetElement(j);
        const TDCMToHL7ElementMapper* mapper = FindMapper(field.ItemNumber());
        // Fields with no mapper keep the template's content. The mapper is called for every mapped
        // field, since the result only records whether at least one wrote.
        if (mapper != nullptr && mapper->Map(dataset, field)) result = true;
      }
    }
  }
  return result;
}

namespace {

// Written by Create/DestroyDICOMToHL7Mapper before and after every thread.
std::unique_ptr<TDICOMToHL7Mapper> gDICOMToHL7Mapper;

}  // namespace

// The reference stays valid until DestroyDICOMToHL7Mapper; callers must not keep it beyond that.
const TDICOMToHL7Mapper& DICOMToHL7Mapper() {
  if (!gDICOMToHL7Mapper) throw EHL7Exception("The DICOM-to-HL7 mapper does not exist.");
  return *gDICOMToHL7Mapper;
}

void CreateDICOMToHL7Mapper() {
  // An existing mapper is kept and not rebuilt, so references handed out earlier survive a second
  // call. The test takes no lock, which is why this belongs before the threads start.
  if (!gDICOMToHL7Mapper) gDICOMToHL7Mapper = std::make_unique<TDICOMToHL7Mapper>();
}

// Does nothing when no mapper exists. Afterwards DICOMToHL7Mapper throws again until a new one is
// created.
void DestroyDICOMToHL7Mapper() noexcept { gDICOMToHL7Mapper.reset(); }
