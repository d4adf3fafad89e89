/*
 * Converts between the texts of REST messages and the values of database columns and DICOM
 * elements. The date and time readers are built from small steps that share one cursor: each step
 * moves it past what it accepted, and the caller checks at the end that the whole text was used.
 * Times of day are counted in ticks of 1/10000 second beside a whole day number, and the platform
 * functions join and split the two. Texts that do not fit are reported either by a false result or
 * by ERESTComunicationException, depending on the function.
 */
#include "rest/base/detail/RESTForms.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "platform/SqlDateTime.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "platform/Utf8.h"
#include "rest/base/RESTComunication.h"

namespace restdetail {

namespace {

// The division cuts off fractions of a second without rounding: 452960000 ticks are 45296 seconds,
// written "12:34:56", and 452969999 ticks give the same text.
void AppendClock(std::string& out, std::int64_t ticks) {
  const std::int64_t secs = ticks / 10000;
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  out += buf;
}

void AppendDate(std::string& out, std::int64_t days) {
  int y = 0, m = 0, d = 0;
  platform::DaysToCivil(days, y, m, d);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
  out += buf;
}

// Reads `count` digits at `pos` into `value`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
  // The subtraction cannot wrap around, because the cursor only moves past characters that were
  // found in the text. On failure the cursor stays where it was.
  if (text.size() - pos < count) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Literal(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool ReadDate(std::string_view text, std::size_t& pos, std::int64_t& days) {
  int y = 0, m = 0, d = 0;
  if (!Digits(text, pos, 4, y) || !Literal(text, pos, '-') || !Digits(text, pos, 2, m) ||
      !Literal(text, pos, '-') || !Digits(text, pos, 2, d)) {
    return false;
  }
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  days = platform::CivilToDays(y, m, d);
  // The range test above still lets through a day its month does not have. Converting back yields
  // a real calendar date, which can never equal 2023-02-30, so such a text is refused.
  int cy = 0, cm = 0, cd = 0;
  platform::DaysToCivil(days, cy, cm, cd);
  return cy == y && cm == m && cd == d;
}

bool ReadClock(std::string_view text, std::size_t& pos, std::int64_t& ticks) {
  int h = 0, n = 0, s = 0;
  if (!Digits(text, pos, 2, h) || !Literal(text, pos, ':') || !Digits(text, pos, 2, n) ||
      !Literal(text, pos, ':') || !Digits(text, pos, 2, s)) {
    return false;
  }
  // 24:00:00 and a leap second written as 60 are refused.
  if (h > 23 || n > 59 || s > 59) return false;
  ticks = (h * 3600LL + n * 60LL + s) * 10000LL;
  return true;
}

}  // namespace

bool IsXMLName(std::string_view name) {
  if (name.empty()) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto c = static_cast<unsigned char>(name[pos]);
    // A character outside ASCII is accepted in any position, the first included, if its UTF-8
    // sequence is valid. U+FFFE and U+FFFF are excluded because XML cannot carry them.
    if (c >= 0x80) {
      char32_t codePoint = 0;
      const std::size_t length = platform::UTF8SequenceAt(name, pos, codePoint);
      if (length == 0 || codePoint == 0xFFFE || codePoint == 0xFFFF) return false;
      pos += length;
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
    // Digits, "-" and "." are refused only at the start: "dcm100020" passes, "100020" does not.
    if (!letter && (pos == 0 || !other)) return false;
    ++pos;
  }
  return true;
}

std::string DicomMemberName(std::uint32_t tag) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%08x", tag);
  std::string_view digits(buf, 8);
  // At most one pair of zeros is removed, so the name has six or eight digits, the two lengths
  // MemberNameToTag takes. (0008,0018) gives "dcm080018", keeping its second zero.
  if (digits.starts_with("00")) digits.remove_prefix(2);
  std::string name = "dcm";
  name += digits;
  return name;
}

bool MemberNameToTag(std::string_view name, std::uint32_t& tag) {
  if (!name.starts_with("dcm")) return false;
  std::string_view rest = name.substr(3);
  if (rest.find('_') != std::string_view::npos) return false;
  std::string digits(rest);
  // Puts back the "00" that DicomMemberName leaves out: "dcm100020" is read as 00100020.
  if (digits.size() == 6) digits.insert(0, "00");
  if (digits.size() != 8 || !IsHexText(digits)) return false;
  tag = TagTextToTag(digits);
  return true;
}

TElementClass ElementClass(const TDataElement& element) {
  // The tests run in order and the first match decides, so a class derived from one tested earlier
  // takes that kind. Whatever matches none is treated as binary.
  if (dynamic_cast<const TStringDataElement*>(&element) != nullptr) return TElementClass::Text;
  if (dynamic_cast<const TDateTimeDataElement*>(&element) != nullptr) return TElementClass::DateTime;
  if (dynamic_cast<const TFloatDataElement*>(&element) != nullptr) return TElementClass::Decimal;
  if (dynamic_cast<const TIntegerDataElement*>(&element) != nullptr) return TElementClass::Integer;
  if (dynamic_cast<const TSequenceDataElement*>(&element) != nullptr) return TElementClass::Sequence;
  return TElementClass::Binary;
}

std::string DateTimeText(double value, TValueRep vr) {
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  platform::SplitDayCount(value, days, ticks);
  std::string text;
  // A date is written as a date and a time as a time even at midnight or
  // on day zero; only the combined kinds fall back on what the value holds.
  if (vr == VR_DA) {
    AppendDate(text, days);
  } else if (vr == VR_TM) {
    // Comes before the tests for zero parts, so midnight in a TM element is written "00:00:00" and
    // not as a date.
    AppendClock(text, ticks);
  } else if (ticks == 0) {
    AppendDate(text, days);
  } else if (days == 0) {
    AppendClock(text, ticks);
  } else {
    AppendDate(text, days);
    text += ' ';
    AppendClock(text, ticks);
  }
  return text;
}

double ParseDateTimeText(std::string_view text) {
  if (text.empty()) return 0.0;
  std::size_t pos = 0;
  std::int64_t days = 0;
  std::int64_t ticks = 0;
  bool ok = false;
  // The length and the presence of "-" choose the form, and only that form is tried. A date and
  // time must be separated by a space, so one with "T" between them is refused.
  if (text.size() >= 19) {
    ok = ReadDate(text, pos, days) && Literal(text, pos, ' ') && ReadClock(text, pos, ticks);
  } else if (text.find('-') != std::string_view::npos) {
    ok = ReadDate(text, pos, days);
  } else {
    ok = ReadClock(text, pos, ticks);
  }
  // Text left over after a good start is refused too: "2024-05-01 12:34:56.5" stops at position 19
  // of 21. The text comes from the request, so it passes through LogSafeText before it enters the
  // message.
  if (!ok || pos != text.size()) {
    throw ERESTComunicationException("\"" + platform::LogSafeText(text) + "\" is not a valid date and time.");
  }
  return platform::MakeDayCount(days, ticks);
}

std::int64_t ParseIntegerText(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  // std::from_chars takes a leading minus but no plus, so the plus is removed here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers three cases: no digits, a number beyond 64 bits such as 9223372036854775808, and
  // trailing characters as in "12a".
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    throw ERESTComunicationException("\"" + platform::LogSafeText(text) + "\" is not a valid integer.");
  }
  return value;
}

bool TryParseNumber(std::string_view text, double& value) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general);
  // std::from_chars also reads "inf" and "nan", which the last test refuses. For a text like
  // "1.5x" the value has already been written when false is answered, so use it only after true.
  return error == std::errc() && end == digits.data() + digits.size() && std::isfinite(value);
}

void SetColumnText(TRepDataItem& item, const std::string& text) {
  if (text.empty()) {
    item.Clear();
    return;
  }
  // The column's own conversion decides what is valid. Its exception is replaced as a whole, so
  // its message does not travel on.
  try {
    item.SetAsString(text);
  } catch (const std::exception&) {
    const char* kind = item.Kind() == ftDateTime  ? "date and time"
                       : item.Kind() == ftInteger ? "integer"
                       : item.Kind() == ftFloat   ? "number"
                       : item.Kind() == ftBoolean ? "boolean"
                                                  : "value of its column";
    throw ERESTComunicationException("The member \"" + item.Name() + "\" is not a valid " + kind + ".");
  }
}

void RefuseMemberValue(std::string_view member, TElementClass kind) {
  // Kinds without a word of their own, sequence and binary among them, are reported as "text".
  const char* what = kind == TElementClass::DateTime  ? "date and time"
                     : kind == TElementClass::Integer ? "integer"
                     : kind == TElementClass::Decimal ? "number"
                                                      : "text";
  throw ERESTComunicationException("The member \"" + std::string(member) + "\" is not a valid " + what + ".");
}

std::string_view ItemText(const TRepDataItem& item, std::string& scratch) {
  // Text and blobs leave the scratch string untouched. Two calls that share one scratch string
  // must not overlap in use, because the second may overwrite what the first view shows.
  if (const auto* text = dynamic_cast<const TRepDataString*>(&item); text != nullptr) return text->Value();
  if (const auto* blob = dynamic_cast<const TRepDataBlob*>(&item); blob != nullptr) return blob->View();
  scratch = item.GetAsString();
  return scratch;
}

std::unique_ptr<TDicomDataset> LoadDatasetColumn(const TBaseDataset& row) {
  const TRepDataItem* item = row.FindItem("dicomdataset");
  if (item == nullptr) return nullptr;
  auto dataset = std::make_unique<TDicomDataset>();
  // A column that exists but is not set gives an empty dataset, so callers can tell "nothing
  // stored" from "no such column", which gives nullptr.
  if (const auto* blob = dynamic_cast<const TRepDataBlob*>(item); blob != nullptr && blob->IsSet()) {
    TMemoryStream stream(blob->View());
    dataset->LoadFromStream(stream, TExplicitVRLittleEndian);
  }
  return dataset;
}

TDataElement* FindOrAddElement(TDicomDataset& dataset, std::uint32_t tag) {
  if (TDataElement* element = dataset.FindElement(tag); element != nullptr) return element;
  return dataset.AddNewElement(tag);
}

}  // namespace restdetail
