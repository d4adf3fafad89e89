/*
 * Holds an HL7 message as a tree of segments, elements, repetitions, components and
 * sub-components, and converts field text into that tree and back. Parsing goes downwards: the
 * element splits at the repetition separator, the field at the component and sub-component
 * separators, and each piece is unescaped last; EncodeValue walks the same levels and escapes on
 * the way out. The delimiters travel through the calls as f, c, s, r and e: field, component,
 * sub-component, repetition and escape. Giving a segment its ID creates its elements from the
 * segment dictionary, which must exist by then. The last part converts day-count date-times to and
 * from timestamp text.
 */
#include "hl7/HL7DataTypes.h"

#include <array>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace {

constexpr char kFieldSep = '|';
constexpr char kComponentSep = '^';
constexpr char kSubComponentSep = '&';
constexpr char kRepetitionSep = '~';
constexpr char kEscapeChar = '\\';
// Two quote characters mark a repetition as explicitly null, which differs from empty: parsing
// sets isNull_ for them and EncodeValue writes them back.
constexpr std::string_view kNullValue = "\"\"";

// MSH-1 and MSH-2 hold the delimiters themselves and are never split or
// escaped.
bool IsRawItem(std::int32_t itemNumber) { return itemNumber == 1 || itemNumber == 2; }

[[noreturn]] void RaiseIndex(const char* what, int index) {
  throw std::out_of_range(std::string(what) + " index out of bounds (" + std::to_string(index) + ")");
}

// Answers nullptr outside the list, so that optional levels can be chained; callers that must have
// an item turn nullptr into an exception through RaiseIndex. A const vector of unique_ptr still
// yields a non-const T*, so the const getters restore const in their return types.
template <typename T>
T* ItemAt(const std::vector<std::unique_ptr<T>>& list, int index) noexcept {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return nullptr;
  return list[static_cast<std::size_t>(index)].get();
}

// Cuts the part before the first `sep` off `rest` (the separator is
// dropped; the whole rest when there is none).
std::string_view CutBefore(std::string_view& rest, char sep) noexcept {
  // With '^', the text "a^^b" gives "a" and leaves "^b", then gives an empty part and leaves "b".
  // After "a^" the rest is empty, just as after "a", so callers looping until the rest is empty
  // see no part behind a last separator.
  std::size_t pos = rest.find(sep);
  std::string_view part = rest.substr(0, pos);
  rest = pos == std::string_view::npos ? std::string_view{} : rest.substr(pos + 1);
  return part;
}

// The five delimiters as a 256-bit set, so that escaping tests each byte
// with one look-up (OBX-5 fields run to megabytes) and costs four stores to
// set up for the many short fields.
class TDelimiterTable {
 public:
  TDelimiterTable(char f, char c, char s, char r, char e) : f_(f), c_(c), s_(s), r_(r) {
    for (char ch : {f, c, s, r, e}) {
      // The cast comes first because a char above 127 may be negative and would index outside
      // bits_. The upper two bits choose the word and the lower six the bit: '|' is 124, so word
      // 1, bit 60.
      auto byte = static_cast<unsigned char>(ch);
      bits_[byte >> 6] |= std::uint64_t{1} << (byte & 63);
    }
  }
  bool IsDelimiter(char ch) const noexcept {
    auto byte = static_cast<unsigned char>(ch);
    return (bits_[byte >> 6] >> (byte & 63)) & 1;
  }
  /// The letter of the escape sequence for a delimiter. Checked in this
  /// order, so equal delimiters (a broken MSH-2) still give one sequence.
  char Code(char ch) const noexcept {
    // Ask only for a character that IsDelimiter accepted; anything unmatched falls through to 'E'.
    return ch == f_ ? 'F' : ch == c_ ? 'S' : ch == s_ ? 'T' : ch == r_ ? 'R' : 'E';
  }

 private:
  std::array<std::uint64_t, 4> bits_{};
  char f_, c_, s_, r_;
};

// Copies the stretches between delimiters in one piece and replaces each delimiter by three
// characters: with the default delimiters a|b becomes a\F\b. The table must have been built with
// the same e that is passed here.
void AppendEscaped(std::string& out, std::string_view text, const TDelimiterTable& table, char e) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!table.IsDelimiter(text[i])) continue;
    out.append(text.substr(start, i - start));
    out += e;
    out += table.Code(text[i]);
    out += e;
    start = i + 1;
  }
  out.append(text.substr(start));
}

// The delimiter an escape sequence's letter stands for; false for the
// letters of the other sequences (H, N, X, Z, ...).
bool DelimiterOfCode(char code, char f, char c, char s, char r, char e, char& delimiter) {
  switch (code) {
    case 'F':
      delimiter = f;
      return true;
    case 'S':
      delimiter = c;
      return true;
    case 'T':
      delimiter = s;
      return true;
    case 'R':
      delimiter = r;
      return true;
    case 'E':
      delimiter = e;
      return true;
    default:
      return false;
  }
}

void AppendUnescaped(std::string& out, std::string_view text, char f, char c, char s, char r, char e) {
  std::size_t start = 0;
  std::size_t pos = text.find(e);
  while (pos != std::string_view::npos) {
    char delimiter = 0;
    // A sequence is exactly escape, letter, escape. In A\F\B the first escape is at 1 and the
    // closing one at 3, so '|' is written and copying resumes at 4. The size test keeps both
    // look-ahead reads inside the text.
    if (pos + 2 < text.size() && text[pos + 2] == e &&
        DelimiterOfCode(text[pos + 1], f, c, s, r, e, delimiter)) {
      out.append(text.substr(start, pos - start));
      out += delimiter;
      start = pos + 3;
      pos = text.find(e, start);
      continue;
    }
    // Not one of ours (highlighting, hexadecimal data, a sequence cut short):
    // the escape character stays, and the scan goes on after it.
    pos = text.find(e, pos + 1);
  }
  out.append(text.substr(start));
}

}  // namespace

// --- THL7Component ---------------------------------------------------------

int THL7Component::AddSubComponent(std::string text) {
  subComponents_.push_back(std::move(text));
  return SubComponentCount() - 1;
}

const std::string& THL7Component::GetSubComponent(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= subComponents_.size())
    RaiseIndex("Sub-component", index);
  return subComponents_[static_cast<std::size_t>(index)];
}

// Replaces an existing sub-component and never extends the list; AddSubComponent has to create the
// entry first.
void THL7Component::SetSubComponent(int index, std::string text) {
  if (index < 0 || static_cast<std::size_t>(index) >= subComponents_.size())
    RaiseIndex("Sub-component", index);
  subComponents_[static_cast<std::size_t>(index)] = std::move(text);
}

// For reading, not for encoding: empty sub-components vanish, so "A", "", "B" gives "A B" and the
// positions are lost.
std::string THL7Component::GetText() const {
  std::string text;
  for (const std::string& sub : subComponents_) {
    if (sub.empty()) continue;
    if (!text.empty()) text += ' ';
    text += sub;
  }
  return text;
}

// --- THL7Field -------------------------------------------------------------

int THL7Field::AddComponent(std::unique_ptr<THL7Component> component) {
  components_.push_back(std::move(component));
  // A null field is encoded as the null value alone, so without this reset the new component would
  // never be written.
  isNull_ = false;
  return ComponentCount() - 1;
}

// Stores the text whole as a single sub-component, neither split nor unescaped. Delimiters in it
// count as data and are escaped when the element is encoded.
int THL7Field::AddComponentValue(std::string text) {
  auto component = std::make_unique<THL7Component>();
  component->AddSubComponent(std::move(text));
  return AddComponent(std::move(component));
}

// Expects the text of one repetition and adds to the components already held. Null is recognised
// only when the whole text is the two quotes; in ""^A they are an ordinary component value.
void THL7Field::ParseValue(std::string_view text, char f, char c, char s, char r, char e) {
  if (text == kNullValue) {
    isNull_ = true;
    return;
  }
  // Split on the raw delimiters first, so an escaped delimiter stays inside
  // its value; an empty last part ends the loop and is dropped.
  while (!text.empty()) {
    // A^^B&C gives three components: one with "A", one without sub-components, and one with "B"
    // and "C". The empty middle one must be kept, or later components would change their index.
    std::string_view part = CutBefore(text, c);
    auto component = std::make_unique<THL7Component>();
    while (!part.empty()) {
      std::string_view piece = CutBefore(part, s);
      std::string value;
      if (piece.find(e) == std::string_view::npos) {
        value.assign(piece);
      } else {
        // Unescaping only shortens, three characters to one, so the size of the piece is enough.
        value.reserve(piece.size());
        AppendUnescaped(value, piece, f, c, s, r, e);
      }
      component->AddSubComponent(std::move(value));
    }
    AddComponent(std::move(component));
  }
}

THL7Component* THL7Field::GetComponent(int index) noexcept { return ItemAt(components_, index); }

const THL7Component* THL7Field::GetComponent(int index) const noexcept { return ItemAt(components_, index); }

// Joins the components as THL7Component::GetText joins sub-components. A null field without
// components reads as empty text here, so the result can't tell null from empty.
std::string THL7Field::GetText() const {
  std::string text;
  for (const auto& component : components_) {
    std::string part = component->GetText();
    if (part.empty()) continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// --- TCommonHL7FieldElement ------------------------------------------------

int TCommonHL7FieldElement::AddValue(std::string text) {
  // Appends a further repetition and leaves the existing ones as they are.
  auto field = std::make_unique<THL7Field>();
  field->AddComponentValue(std::move(text));
  repetitions_.push_back(std::move(field));
  return RepetitionCount() - 1;
}

void TCommonHL7FieldElement::ParseValue(std::string_view text, char f, char c, char s, char r, char e) {
  // MSH-2 shows why the test comes before any splitting: "^~\&" consists of separators and would
  // be cut to pieces.
  if (IsRawItem(itemNumber_)) {
    AddValue(std::string(text));
    return;
  }
  while (!text.empty()) {
    // A~B gives two repetitions and ~B an empty one followed by B, so the index of a repetition is
    // its place in the text.
    std::string_view part = CutBefore(text, r);
    auto field = std::make_unique<THL7Field>();
    field->ParseValue(part, f, c, s, r, e);
    repetitions_.push_back(std::move(field));
  }
}

std::string TCommonHL7FieldElement::EncodeValue(char f, char c, char s, char r, char e) const {
  return EncodeValue(f, c, s, r, e, {});
}

// When encodeText is set it converts each sub-component before escaping, so delimiters it brings
// in are escaped too. Null values and the raw items 1 and 2 bypass it.
std::string TCommonHL7FieldElement::EncodeValue(
    char f, char c, char s, char r, char e,
    const std::function<std::string(const std::string&)>& encodeText) const {
  if (IsRawItem(itemNumber_)) {
    const THL7Field* field = GetRepetition(0);
    const THL7Component* component = field ? field->GetComponent(0) : nullptr;
    if (component == nullptr || component->SubComponentCount() == 0) return {};
    return component->GetSubComponent(0);
  }
  // Size first, so that a field of megabytes is copied into one buffer.
  std::size_t size = 0;
  // Counts one separator for every repetition, component and sub-component, slightly more than
  // needed: A^B is estimated at 7 for 3 characters. Growth through escapes or encodeText is not
  // counted; the string then enlarges itself.
  for (const auto& field : repetitions_) {
    size += 1 + (field->isNull_ ? kNullValue.size() : 0);
    for (const auto& component : field->components_) {
      size += 1;
      for (const std::string& sub : component->SubComponents()) size += sub.size() + 1;
    }
  }
  std::string out;
  out.reserve(size);
  const TDelimiterTable table(f, c, s, r, e);
  bool firstRepetition = true;
  for (const auto& field : repetitions_) {
    // A flag decides about the separator, not whether out is empty: with an empty first part the
    // output is still empty, yet the separator must be written to keep the second part in its
    // place.
    if (!firstRepetition) out += r;
    firstRepetition = false;
    if (field->isNull_) {
      out.append(kNullValue);
      continue;
    }
    bool firstComponent = true;
    for (const auto& component : field->components_) {
      if (!firstComponent) out += c;
      firstComponent = false;
      bool firstSub = true;
      for (const std::string& sub : component->SubComponents()) {
        if (!firstSub) out += s;
        firstSub = false;
        if (encodeText)
          AppendEscaped(out, encodeText(sub), table, e);
        else
          AppendEscaped(out, sub, table, e);
      }
    }
  }
  return out;
}

std::string TCommonHL7FieldElement::GetValue() const {
  // Uses the fixed default delimiters, whichever ones the value was parsed with.
  return EncodeValue(kFieldSep, kComponentSep, kSubComponentSep, kRepetitionSep, kEscapeChar);
}

bool TCommonHL7FieldElement::IsEmptyValue() const noexcept {
  // Mirrors EncodeValue: any separator or null value makes the text non-empty.
  if (repetitions_.empty()) return true;
  const THL7Field& field = *repetitions_.front();
  // As in EncodeValue, only the first sub-component of the first repetition counts for a raw item.
  if (IsRawItem(itemNumber_)) {
    const THL7Component* component = field.GetComponent(0);
    return component == nullptr || component->SubComponentCount() == 0 ||
           component->SubComponents()[0].empty();
  }
  if (repetitions_.size() > 1 || field.IsNull() || field.ComponentCount() > 1) return false;
  if (field.ComponentCount() == 0) return true;
  // One empty sub-component encodes to nothing and is empty; two encode as "&" and therefore count
  // as a value.
  const THL7Component& component = *field.GetComponent(0);
  return component.SubComponentCount() == 0 ||
         (component.SubComponentCount() == 1 && component.SubComponents()[0].empty());
}

THL7Field* TCommonHL7FieldElement::GetRepetition(int index) noexcept { return ItemAt(repetitions_, index); }

const THL7Field* TCommonHL7FieldElement::GetRepetition(int index) const noexcept {
  return ItemAt(repetitions_, index);
}

// --- THL7Segment -----------------------------------------------------------

bool THL7Segment::SetSegmentID(std::string_view segmentID) {
  // The ID is stored before the look-up, so it stays set when the segment is unknown and false
  // comes back with no elements added. It also stays set when the look-up throws because the
  // dictionaries were not created.
  segmentID_ = platform::UpperAscii(segmentID);
  // Looked up as passed: a lower-case ID is stored upper-cased but is not a
  // known segment.
  const THL7SegementDef* definition = HL7SegmentDictionary().FindSegmentDef(segmentID);
  if (definition == nullptr) return false;
  // New elements go behind any already present, so this index marks where the fields of this
  // definition begin; it is 0 for a segment without elements.
  std::size_t first = elements_.size();
  elements_.reserve(first + definition->ItemList().size());
  for (std::int32_t item : definition->ItemList())
    elements_.push_back(std::make_unique<TCommonHL7FieldElement>(item));
  // Fills MSH-1 and MSH-2 with the default delimiters. To change them, set the existing
  // sub-component: AddValue and ParseValue append a second repetition, while EncodeValue reads
  // only the first for these items.
  if (segmentID == "MSH" && elements_.size() >= first + 2) {
    elements_[first]->AddValue("|");
    elements_[first + 1]->AddValue("^~\\&");
  }
  return true;
}

// Takes ownership and always answers true. Neither the dictionary nor existing item numbers are
// checked, but the pointer must not be null, because FindElement dereferences every entry.
bool THL7Segment::AddElement(std::unique_ptr<TCommonHL7FieldElement> element) {
  elements_.push_back(std::move(element));
  return true;
}

// The index is 0-based: if SetSegmentID filled an empty segment, field 3 is at index 2. An index
// outside the list throws, whereas GetRepetition and GetComponent answer nullptr.
TCommonHL7FieldElement& THL7Segment::GetElement(int index) {
  TCommonHL7FieldElement* element = ItemAt(elements_, index);
  if (element == nullptr) RaiseIndex("Element", index);
  return *element;
}

const TCommonHL7FieldElement& THL7Segment::GetElement(int index) const {
  const TCommonHL7FieldElement* element = ItemAt(elements_, index);
  if (element == nullptr) RaiseIndex("Element", index);
  return *element;
}

// A linear search; the first element with the number wins if there are several.
TCommonHL7FieldElement* THL7Segment::FindElement(std::int32_t itemNumber) noexcept {
  for (const auto& element : elements_) {
    if (element->ItemNumber() == itemNumber) return element.get();
  }
  return nullptr;
}

const TCommonHL7FieldElement* THL7Segment::FindElement(std::int32_t itemNumber) const noexcept {
  // Lets one loop serve both overloads. The non-const version must therefore never modify the
  // segment; the same holds for the two const look-ups of THL7Message.
  return const_cast<THL7Segment*>(this)->FindElement(itemNumber);
}

// --- THL7Message -----------------------------------------------------------

int THL7Message::AddSegment(std::unique_ptr<THL7Segment> segment) {
  segments_.push_back(std::move(segment));
  return SegmentCount() - 1;
}

THL7Segment& THL7Message::GetSegment(int index) {
  THL7Segment* segment = ItemAt(segments_, index);
  if (segment == nullptr) RaiseIndex("Segment", index);
  return *segment;
}

const THL7Segment& THL7Message::GetSegment(int index) const {
  const THL7Segment* segment = ItemAt(segments_, index);
  if (segment == nullptr) RaiseIndex("Segment", index);
  return *segment;
}

// Compares exactly, while SetSegmentID stores IDs upper-cased, so asking for "pid" does not find a
// segment it named. Of repeated segments the first is returned.
THL7Segment* THL7Message::FindSegment(std::string_view segmentID) noexcept {
  for (const auto& segment : segments_) {
    if (segment->SegmentID() == segmentID) return segment.get();
  }
  return nullptr;
}

const THL7Segment* THL7Message::FindSegment(std::string_view segmentID) const noexcept {
  return const_cast<THL7Message*>(this)->FindSegment(segmentID);
}

TCommonHL7FieldElement* THL7Message::FindElement(std::int32_t itemNumber, bool nonEmptyOnly) noexcept {
  for (const auto& segment : segments_) {
    TCommonHL7FieldElement* element = segment->FindElement(itemNumber);
    if (element == nullptr) continue;
    // With nonEmptyOnly an empty match does not end the search: item 10 left empty in MSH can
    // still be found in a later MSA. Within one segment only the first element with the number is
    // tested.
    if (!nonEmptyOnly || !element->IsEmptyValue()) return element;
  }
  return nullptr;
}

const TCommonHL7FieldElement* THL7Message::FindElement(std::int32_t itemNumber,
                                                       bool nonEmptyOnly) const noexcept {
  return const_cast<THL7Message*>(this)->FindElement(itemNumber, nonEmptyOnly);
}

namespace {

// Item 9 carries type and event as components: ADT^A01 gives ADT for index 0 and A01 for index 1.
// A missing level gives an empty string. The first segment having the item decides, even when its
// value is empty.
std::string MessageTypeComponent(const THL7Message& message, int index) {
  const TCommonHL7FieldElement* element = message.FindElement(9, false);
  const THL7Field* field = element ? element->GetRepetition(0) : nullptr;
  const THL7Component* component = field ? field->GetComponent(index) : nullptr;
  return component ? platform::UpperAscii(component->GetText()) : std::string();
}

}  // namespace

std::string THL7Message::GetMessageType() const { return MessageTypeComponent(*this, 0); }

std::string THL7Message::GetTriggerEvent() const { return MessageTypeComponent(*this, 1); }

// --- Text functions --------------------------------------------------------

std::string EscapeHL7Text(std::string_view text, char f, char c, char s, char r, char e) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, TDelimiterTable(f, c, s, r, e), e);
  return out;
}

std::string UnescapeHL7Text(std::string_view text, char f, char c, char s, char r, char e) {
  std::string out;
  out.reserve(text.size());
  AppendUnescaped(out, text, f, c, s, r, e);
  return out;
}

// --- Date-times ------------------------------------------------------------

namespace {

constexpr std::int64_t kTicksPerSecond = 10000;
constexpr std::int64_t kMicrosPerDay = 86400000000LL;

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// One numeric part of a TS text: its digits, and whether it had all of them.
struct TPart {
  int value = 0;
  bool complete = true;
};

// Throws on empty text or any non-digit. Callers pass six digits at most, so the int cannot
// overflow.
TPart ReadPart(std::string_view text, std::size_t width) {
  if (text.empty()) throw EHL7ConvertError("\"" + platform::LogSafeText(text) + "\" is an invalid integer");
  TPart part;
  for (char ch : text) {
    if (ch < '0' || ch > '9')
      throw EHL7ConvertError("\"" + platform::LogSafeText(text) + "\" is an invalid integer");
    part.value = part.value * 10 + (ch - '0');
  }
  // A part cut short by the end of the text (a single day digit) is no
  // value; it counts as 0 so that the date or time check below rejects it.
  if (text.size() < width) part = TPart{0, false};
  return part;
}

}  // namespace

std::string DateTimeToHL7TS(double dateTime) {
  // Rounding the whole value to ticks of 1/10000 s carries a fraction that
  // rounds up into the seconds, minutes and date: 09.99996 s gives 10.0000.
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(dateTime, days, ticks);
  int year = 0, month = 0, day = 0;
  platform::DaysToCivil(days, year, month, day);
  // The ticks are the time of day in 1/10000 s. For 09:30:05.25 they are 342052500, which gives
  // 34205 whole seconds, split into 9, 30 and 5, and a remainder of 2500: 093005.2500.
  std::int64_t seconds = ticks / kTicksPerSecond;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d.%04d", year, month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60), static_cast<int>(ticks % kTicksPerSecond));
  return buf;
}

std::string DateToHL7DT(double dateTime) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  // Splits through the same function as DateTimeToHL7TS, so both write the same date even for a
  // time so close to midnight that it rounds into the next day.
  platform::SplitDayCount(dateTime, days, ticks);
  int year = 0, month = 0, day = 0;
  platform::DaysToCivil(days, year, month, day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
  return buf;
}

// Parts may be missing from the right: 202403 is read as 2024-03-01 00:00:00, but empty input
// throws because the year has no default. Without withFraction the fraction is ignored. The result
// counts days from 1899-12-30, with the time of day as the fraction.
double HL7TSToDateTime(std::string_view input, bool withFraction) {
  std::string text(input);
  // A time-zone offset: the sign and four digits are dropped, the local time
  // written stays.
  std::size_t sign = text.find('+');
  if (sign == std::string::npos) sign = text.find('-');
  // Has to happen before the parts are cut: in 2024+0100 the month would otherwise read "+0" and
  // throw. It also has to precede the views below, which point into text.
  if (sign != std::string::npos) text.erase(sign, 5);

  std::string_view rest = text;
  // Each call consumes the front of rest, so the calls must stay in the order of the parts. Near
  // the end it returns fewer characters than asked for, which ReadPart detects by the width.
  auto take = [&rest](std::size_t width) {
    std::string_view part = rest.substr(0, width);
    rest.remove_prefix(part.size());
    return part;
  };
  std::string_view yearText = take(4);
  std::string_view monthText = rest.empty() ? "01" : take(2);
  std::string_view dayText = rest.empty() ? "01" : take(2);
  std::string_view hourText = rest.empty() ? "00" : take(2);
  std::string_view minuteText = rest.empty() ? "00" : take(2);
  std::string_view secondText = rest.empty() ? "00" : take(2);
  std::string fractionText = "000000";
  if (withFraction && !rest.empty() && rest.front() == '.') {
    // More than six digits are cut at six (microseconds).
    fractionText = std::string(rest.substr(1, 6));
    // Pads on the right, because the digits are decimal places: ".25" becomes 250000 microseconds,
    // not 25.
    fractionText.append(6 - fractionText.size(), '0');
  }

  TPart year = ReadPart(yearText, 4);
  TPart month = ReadPart(monthText, 2);
  TPart day = ReadPart(dayText, 2);
  TPart hour = ReadPart(hourText, 2);
  TPart minute = ReadPart(minuteText, 2);
  TPart second = ReadPart(secondText, 2);
  std::int64_t micros = fractionText == "000000" ? 0 : ReadPart(fractionText, 6).value;

  // The month is tested before DaysInMonth runs, since that function indexes its table with month
  // - 1; the short-circuit keeps 0 and 13 away from it. A month or day cut short arrives as 0 and
  // fails here.
  if (year.value < 1 || year.value > 9999 || month.value < 1 || month.value > 12 || day.value < 1 ||
      day.value > DaysInMonth(year.value, month.value)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d-%d-%d is not a valid date specification", year.value, month.value,
                  day.value);
    throw EHL7ConvertError(buf);
  }
  // The complete flags are needed because 0 is a valid hour, minute and second: a single hour
  // digit, read as 0, would otherwise pass as midnight.
  if (!hour.complete || !minute.complete || !second.complete || hour.value > 23 || minute.value > 59 ||
      second.value > 59) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d:%d:%d.%d is not a valid time specification", hour.value, minute.value,
                  second.value, static_cast<int>(micros / 1000));
    throw EHL7ConvertError(buf);
  }

  std::int64_t days = platform::CivilToDays(year.value, month.value, day.value);
  // The LL factors keep the arithmetic in 64 bits; a day has 86400000000 microseconds, far beyond
  // a 32-bit int.
  std::int64_t dayMicros = (hour.value * 3600LL + minute.value * 60LL + second.value) * 1000000LL + micros;
  // 06:00 gives 0.25. On the day numbered -1 the result is -1.25, so the time is subtracted there;
  // adding it would give -0.75, which in this format means 18:00 on day 0.
  double time = static_cast<double>(dayMicros) / static_cast<double>(kMicrosPerDay);
  // Before 1899-12-30 the time of day still counts forwards from midnight.
  return days < 0 ? static_cast<double>(days) - time : static_cast<double>(days) + time;
}
