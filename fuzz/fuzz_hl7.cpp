// Fuzz target for the HL7 field model. The first byte picks what is fed:
// bits 0-1 a field element (0 and 3), unescaping (1) or a TS text (2);
// bit 2 the default delimiters or bytes 1-5 as delimiters; bits 3-4 the
// item number (106, 573, or the raw MSH fields 1 and 2); bit 5 the TS
// fraction flag. The rest is the text. Besides crashes, leaks and time-outs
// it checks two properties: a field's emptiness test agrees with its
// encoding, and unescaping undoes escaping whenever the five delimiters
// differ.
//
// The corpus replay test in tests/hl7 compiles this file too and calls
// LLVMFuzzerTestOneInput for each file of fuzz/corpus/hl7.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "hl7/HL7DataTypes.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ReadAll(const TCommonHL7FieldElement& element) {
  for (int i = 0; i < element.RepetitionCount(); ++i) {
    const THL7Field* field = element.GetRepetition(i);
    (void)field->GetText();
    for (int j = 0; j < field->ComponentCount(); ++j) {
      const THL7Component* component = field->GetComponent(j);
      for (int k = 0; k < component->SubComponentCount(); ++k) (void)component->GetSubComponent(k);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  char f = '|', c = '^', s = '&', r = '~', e = '\\';
  if ((mode & 4) != 0) {
    if (rest.size() < 5) return 0;
    f = rest[0], c = rest[1], s = rest[2], r = rest[3], e = rest[4];
    rest.remove_prefix(5);
  }
  static const std::int32_t kItems[] = {106, 573, 1, 2};
  switch (mode & 3) {
    case 0:
    case 3: {
      TCommonHL7FieldElement element(kItems[(mode >> 3) & 3]);
      element.ParseValue(rest, f, c, s, r, e);
      ReadAll(element);
      Check(element.IsEmptyValue() == element.GetValue().empty());
      std::string encoded = element.EncodeValue(f, c, s, r, e);
      TCommonHL7FieldElement again(element.ItemNumber());
      again.ParseValue(encoded, f, c, s, r, e);
      ReadAll(again);
      break;
    }
    case 1: {
      (void)UnescapeHL7Text(rest, f, c, s, r, e);
      if (std::set<char>{f, c, s, r, e}.size() == 5) {
        Check(UnescapeHL7Text(EscapeHL7Text(rest, f, c, s, r, e), f, c, s, r, e) == rest);
      }
      break;
    }
    case 2: {
      try {
        double value = HL7TSToDateTime(rest, (mode & 32) != 0);
        Check(std::isfinite(value));
        (void)DateTimeToHL7TS(value);
        (void)DateToHL7DT(value);
      } catch (const EHL7ConvertError&) {
        // Text that is no date-time is refused with the conversion error.
      }
      break;
    }
  }
  return 0;
}
