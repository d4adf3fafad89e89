#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/HL7DataDic.h"  // EHL7Exception and the dictionaries

/// The in-memory form of an HL7 v2 message.
///
/// A message is a list of segments; a segment a list of field elements, each
/// tagged with the data item number of its field; an element holds
/// repetitions, a repetition components, a component sub-component texts.
/// Every parent owns its children. Texts are bytes (UTF-8 inside the server)
/// and stored unescaped; escaping exists only in encoded field text.
///
/// Delimiters are always passed in this order: field separator, component
/// separator, sub-component separator, repetition separator, escape
/// character (the defaults are '|', '^', '&', '~', '\\'). The elements of
/// items 1 and 2 (MSH-1, MSH-2) hold their one value whole: never split,
/// escaped or unescaped.
///
/// No length, data type, repetition or table check is made: values are
/// stored as given. A message is used by one thread at a time; the
/// dictionaries it reads are read-only.
///
/// Index errors of GetSegment, GetElement, GetField and GetSubComponent are
/// std::out_of_range; GetRepetition and GetComponent answer nullptr instead.

/// A text that does not convert to a number, date or time
/// (HL7TSToDateTime); its message is the text an acknowledgement carries.
VR_DECLARE_EXCEPTION(EHL7ConvertError, EHL7Exception);

/// One component: its sub-component texts, unescaped.
class THL7Component {
 public:
  /// Appends the text as passed; answers its index.
  int AddSubComponent(std::string text);
  /// Raises std::out_of_range outside 0 .. SubComponentCount-1.
  const std::string& GetSubComponent(int index) const;
  /// Replaces a text; raises std::out_of_range as GetSubComponent.
  void SetSubComponent(int index, std::string text);
  int SubComponentCount() const noexcept { return static_cast<int>(subComponents_.size()); }
  /// The sub-components that are not empty, joined by single spaces.
  std::string GetText() const;
  const std::vector<std::string>& SubComponents() const noexcept { return subComponents_; }

 private:
  std::vector<std::string> subComponents_;
};

/// One repetition of a field: its components, or the HL7 null value ("").
class THL7Field {
 public:
  /// Appends the component, takes it over and clears IsNull; answers its index.
  int AddComponent(std::unique_ptr<THL7Component> component);
  /// Appends a component holding one sub-component with the text as passed.
  int AddComponentValue(std::string text);
  /// Parses the text of one repetition (see TCommonHL7FieldElement::ParseValue).
  void ParseValue(std::string_view text, char fieldSep, char componentSep, char subComponentSep,
                  char repetitionSep, char escapeChar);
  /// nullptr outside 0 .. ComponentCount-1.
  THL7Component* GetComponent(int index) noexcept;
  const THL7Component* GetComponent(int index) const noexcept;
  int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
  bool IsNull() const noexcept { return isNull_; }
  /// The texts of the components that are not empty, joined by single spaces.
  std::string GetText() const;

 private:
  friend class TCommonHL7FieldElement;

  bool isNull_ = false;
  std::vector<std::unique_ptr<THL7Component>> components_;
};

/// One field of a segment: its item number and repetitions (none when empty).
class TCommonHL7FieldElement {
 public:
  TCommonHL7FieldElement() = default;
  explicit TCommonHL7FieldElement(std::int32_t itemNumber) : itemNumber_(itemNumber) {}

  std::int32_t ItemNumber() const noexcept { return itemNumber_; }
  void SetItemNumber(std::int32_t itemNumber) noexcept { itemNumber_ = itemNumber; }

  /// Appends a repetition holding one component holding one sub-component
  /// with the text exactly as passed (not unescaped); answers its index.
  int AddValue(std::string text);
  /// Splits encoded field text and appends the repetitions to those already
  /// present. Items 1 and 2 take the whole text as one value. Otherwise the
  /// text is cut at the repetition, component and sub-component separators,
  /// in that order, on the raw delimiters, and each piece is unescaped. An
  /// empty last part is dropped at each level, empty parts in the middle are
  /// kept; a repetition that is exactly "" is the null value. One pass over
  /// the text, each sub-component copied once; never reads past its end.
  void ParseValue(std::string_view text, char fieldSep, char componentSep, char subComponentSep,
                  char repetitionSep, char escapeChar);
  /// Joins the repetitions with the delimiters and escapes each
  /// sub-component; separators are placed by count, nothing is trimmed.
  /// Items 1 and 2 give their value raw.
  std::string EncodeValue(char fieldSep, char componentSep, char subComponentSep, char repetitionSep,
                          char escapeChar) const;
  /// As EncodeValue, with each sub-component passed through `encodeText`
  /// before it is escaped: a character set whose bytes may equal a
  /// delimiter (ISO 2022, Big5) has those bytes escaped too.
  std::string EncodeValue(char fieldSep, char componentSep, char subComponentSep, char repetitionSep,
                          char escapeChar,
                          const std::function<std::string(const std::string&)>& encodeText) const;
  /// EncodeValue with the default delimiters.
  std::string GetValue() const;
  /// True when GetValue would be empty, without encoding the value.
  bool IsEmptyValue() const noexcept;
  /// nullptr outside 0 .. RepetitionCount-1.
  THL7Field* GetRepetition(int index) noexcept;
  const THL7Field* GetRepetition(int index) const noexcept;
  int RepetitionCount() const noexcept { return static_cast<int>(repetitions_.size()); }
  /// Frees all repetitions.
  void Clear() noexcept { repetitions_.clear(); }

 private:
  std::int32_t itemNumber_ = 0;
  std::vector<std::unique_ptr<THL7Field>> repetitions_;
};

/// One segment: its ID (upper-cased) and its field elements; the element at
/// index i is field i+1.
class THL7Segment {
 public:
  const std::string& SegmentID() const noexcept { return segmentID_; }
  /// Stores the ID upper-cased and appends one empty element per field of
  /// the segment's definition, looked up with the ID exactly as passed; MSH
  /// also gets MSH-1 "|" and MSH-2 "^~\&". False, with no elements added, when
  /// the dictionary does not know the ID. A second call appends a second set.
  bool SetSegmentID(std::string_view segmentID);
  /// Appends the element and takes it over; always true.
  bool AddElement(std::unique_ptr<TCommonHL7FieldElement> element);
  /// Raises std::out_of_range outside 0 .. ElementCount-1.
  TCommonHL7FieldElement& GetElement(int index);
  const TCommonHL7FieldElement& GetElement(int index) const;
  /// GetElement(fieldNumber - 1).
  TCommonHL7FieldElement& GetField(int fieldNumber) { return GetElement(fieldNumber - 1); }
  const TCommonHL7FieldElement& GetField(int fieldNumber) const { return GetElement(fieldNumber - 1); }
  int ElementCount() const noexcept { return static_cast<int>(elements_.size()); }
  /// The first element with the item number, or nullptr.
  TCommonHL7FieldElement* FindElement(std::int32_t itemNumber) noexcept;
  const TCommonHL7FieldElement* FindElement(std::int32_t itemNumber) const noexcept;

 private:
  std::string segmentID_;
  std::vector<std::unique_ptr<TCommonHL7FieldElement>> elements_;
};

/// A message: its segments in order.
class THL7Message {
 public:
  /// Appends the segment and takes it over; answers its index.
  int AddSegment(std::unique_ptr<THL7Segment> segment);
  /// Raises std::out_of_range outside 0 .. SegmentCount-1.
  THL7Segment& GetSegment(int index);
  const THL7Segment& GetSegment(int index) const;
  int SegmentCount() const noexcept { return static_cast<int>(segments_.size()); }
  /// Frees all segments.
  void Clear() noexcept { segments_.clear(); }
  /// The first segment whose ID equals the text exactly, or nullptr.
  THL7Segment* FindSegment(std::string_view segmentID) noexcept;
  const THL7Segment* FindSegment(std::string_view segmentID) const noexcept;
  /// The first element of the item number in message order (the first one
  /// of each segment). With `nonEmptyOnly`, elements whose GetValue is empty
  /// are passed over (a null value counts as not empty). nullptr when none
  /// qualifies.
  TCommonHL7FieldElement* FindElement(std::int32_t itemNumber, bool nonEmptyOnly) noexcept;
  const TCommonHL7FieldElement* FindElement(std::int32_t itemNumber, bool nonEmptyOnly) const noexcept;
  /// MSH-9 component 1, upper-cased; empty when absent.
  std::string GetMessageType() const;
  /// MSH-9 component 2, upper-cased; empty when absent.
  std::string GetTriggerEvent() const;

 private:
  std::vector<std::unique_ptr<THL7Segment>> segments_;
};

/// The text with each delimiter replaced by its escape sequence, written
/// with the given escape character E: the field separator by EFE, the
/// component separator by ESE, the sub-component separator by ETE, the
/// repetition separator by ERE and E itself by EEE. One pass.
std::string EscapeHL7Text(std::string_view text, char fieldSep, char componentSep, char subComponentSep,
                          char repetitionSep, char escapeChar);
/// The reverse of EscapeHL7Text: EFE, ESE, ETE, ERE and EEE (E the given
/// escape character) become their delimiters; scanning resumes after each,
/// so nothing is unescaped twice. Other escape sequences, and one cut short
/// at the end, stay in the text unchanged.
std::string UnescapeHL7Text(std::string_view text, char fieldSep, char componentSep, char subComponentSep,
                            char repetitionSep, char escapeChar);

/// Date-times are day counts since 1899-12-30 (platform/SqlDateTime.h).

/// "YYYYMMDDHHMMSS.FFFF": the time rounded to the nearest 1/10000 s, a
/// rounding that carries into the seconds and beyond; no time-zone offset.
std::string DateTimeToHL7TS(double dateTime);
/// "YYYYMMDD" of the date of the value (rounded like DateTimeToHL7TS).
std::string DateToHL7DT(double dateTime);
/// Reads an HL7 TS text: a four-digit year, then, while text remains,
/// two-digit month, day, hour, minute and second; missing parts default to
/// January 1st, 00:00:00. A "+" or "-" and the four offset digits after it
/// are removed and ignored (the local time written is kept). With
/// `withFraction`, a "." after the seconds starts a fraction of up to six
/// digits (more are cut at six); without, the result has whole seconds.
/// Raises EHL7ConvertError for a part that is no number ("\"x\" is an invalid
/// integer", the empty text included), a part cut short, or no valid date
/// ("%d-%d-%d is not a valid date specification") or time ("%d:%d:%d.%d is
/// not a valid time specification").
double HL7TSToDateTime(std::string_view text, bool withFraction);
