/*
 * Implements the data elements whose values are numbers, held as 64-bit integers or as doubles
 * whatever their width in the stream. LoadValue turns text (IS, DS) or binary units into values_,
 * and SaveValue turns them back in the byte order of the transfer syntax. Text that cannot be
 * converted leaves values_ empty and stays in rawValue_, from which SaveValue writes it out again;
 * setting or adding a value discards it. Conversion and read errors are reported through status_
 * and message_. Both classes share the parsing, joining and unit-reading helpers.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "dicom/data/DataElements.h"
#include "dicom/data/detail/DicomIO.h"
#include "dicom/data/detail/TextUtil.h"

namespace dicomio {

// Accepts the text only as a whole: empty text, blanks, trailing characters and numbers beyond 64
// bits give false. `value` counts only on true, since "12a" stores 12 before the end check fails.
bool ParseInteger(std::string_view text, std::int64_t& value) {
  // std::from_chars does not accept a leading plus, so it is removed here.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    // Without this test "+-5" would pass as -5 once the plus is gone.
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseFloat(std::string_view text, double& value) {
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return false;
  }
  if (text.empty()) return false;
  // Only digits, one point, a sign and an exponent: no "inf", "nan" or hex.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // A number such as 1e999 is well formed but does not fit a double.
  if (ec == std::errc::result_out_of_range) return false;
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace dicomio

namespace {

using dicomio::TrimBoth;

// Unit size of a binary VR of the number classes; `other` (the class's own
// width) for the text VRs and any other VR.
int UnitSize(TValueRep vr, int other) {
  switch (vr) {
    case VR_SS:
    case VR_US:
      return 2;
    // One AT value is four bytes, although it is stored as two 16-bit halves.
    case VR_AT:
    case VR_SL:
    case VR_UL:
    case VR_FL:
    case VR_OF:
      return 4;
    case VR_FD:
    case VR_OD:
      return 8;
    default:
      return other;
  }
}

// The values joined by backslashes, each as `append` writes it.
template <class T, class Append>
std::string JoinValues(const std::vector<T>& values, Append&& append) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The separator goes between values only: 1, 2 and 3 give 1\2\3, and no values give an empty
    // text.
    if (i > 0) text.push_back('\\');
    append(text, values[i]);
  }
  return text;
}

// Calls `take` with each piece of `text` between backslashes that is not
// empty, trimmed at both ends.
template <class F>
void ForEachPiece(std::string_view text, F&& take) {
  std::size_t pos = 0;
  // The last piece sets `pos` to size + 1, which ends the loop. For 1\2 (size 3) the cuts are at 1
  // and 3, and `pos` goes 0, 2, 4.
  while (pos <= text.size()) {
    std::size_t cut = text.find('\\', pos);
    if (cut == std::string_view::npos) cut = text.size();
    std::string_view piece = text.substr(pos, cut - pos);
    // Empty pieces are dropped, so two backslashes in a row add no value and later values move up.
    // The test comes before the trim, so a piece made of blanks alone still reaches `take`.
    if (!piece.empty()) take(TrimBoth(piece));
    pos = cut + 1;
  }
}

// Exception carrying the conversion failure: the piece and the text quoted.
struct TConvertError {
  // This type does not derive from std::exception, so ParseTextValue needs a separate handler for
  // it.
  std::string piece;
  std::string failure;
};

// Reads a text value of `length` bytes into `raw` and hands each piece to
// `parse`, which keeps its value or raises TConvertError. Answers "" when
// every piece parsed (`raw` is then cleared), else the failure, naming the
// `type` the text was meant to hold; `raw` keeps the text then.
template <class Parse>
std::string ParseTextValue(dicomio::TReader& reader, std::uint32_t length, std::string& raw, const char* type,
                           Parse&& parse) {
  try {
    reader.ReadString(raw, length);
    ForEachPiece(TrimBoth(raw), parse);
    // From here on the parsed values stand for the element; text made of blanks alone therefore
    // becomes an element without values.
    raw.clear();
    return {};
  } catch (const TConvertError& e) {
    return "Error while converting string: " + e.piece + " to " + type + ". Message: " + e.failure;
  } catch (const std::exception& e) {
    // A failure of the reader has no piece to name, hence the gap in the message.
    return std::string("Error while converting string:  to ") + type + ". Message: " + e.what();
  }
}

// Reads a binary value of `length` bytes into `values`, `unit` bytes a
// value, each through `decode` of its bytes. Never sizes the values beyond
// what the stream can still give: a value that runs past the end raises
// what the reader raises, with what was read before it kept. Bytes left
// over by a length that is no multiple of the unit are skipped, so the next
// element starts where the header said.
template <class T, class Decode>
void ReadUnits(dicomio::TReader& reader, std::uint32_t length, int unit, std::vector<T>& values,
               Decode&& decode) {
  // The + 1 makes a value that is too long fail instead of being cut short silently. With a length
  // of 4000000000, a unit of 2 and 10 bytes left, the count is min(2000000000, 6) = 6: five units
  // are read and the sixth raises. Memory is thus bound by the stream, not by the length in the
  // header.
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::int64_t>(length / static_cast<std::uint32_t>(unit), reader.Left() / unit + 1));
  // Fixed before the loop moves the position. A length of 7 with a unit of 2 gives three values,
  // and the final Seek passes the odd byte.
  const std::int64_t valueEnd = reader.Position() + length;
  values.assign(count, T{});
  // Eight bytes is the widest unit the callers use.
  std::uint8_t word[8];
  for (std::size_t i = 0; i < count; ++i) {
    // When Peek gives no pointer, the bytes are copied into `word`, and ReadExact raises if the
    // stream ends. Otherwise they are decoded in place after the Skip, so Skip must leave the
    // peeked bytes intact.
    const std::uint8_t* p = reader.Peek(static_cast<std::size_t>(unit));
    if (!p) {
      reader.ReadExact(word, static_cast<std::size_t>(unit));
      p = word;
    } else {
      reader.Skip(unit);
    }
    values[i] = decode(p);
  }
  reader.Seek(valueEnd);
}

void AppendInteger(std::string& out, std::int64_t v) {
  // The longest 64-bit integer has 20 characters with its sign, so the conversion cannot run out
  // of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

}  // namespace

// ---------------------------------------------------------------------------
// TIntegerDataElement

TIntegerDataElement::TIntegerDataElement(TStream& stream, TTransferSyntax ts,
                                         const TDataElementHeader& header)
    : TDataElement(header) {
  LoadFromStream(stream, ts);
}

std::int64_t TIntegerDataElement::GetInteger(int index) {
  CheckIndex(index, values_.size());
  return values_[static_cast<std::size_t>(index)];
}

std::string TIntegerDataElement::GetString(int index) {
  CheckIndex(index, values_.size());
  return std::to_string(values_[static_cast<std::size_t>(index)]);
}

void TIntegerDataElement::SetInteger(int index, std::int64_t value) {
  CheckIndex(index, values_.size());
  values_[static_cast<std::size_t>(index)] = value;
  rawValue_.clear();
}

int TIntegerDataElement::AddInteger(std::int64_t value) {
  // The kept text no longer describes the element once it has a number of its own.
  rawValue_.clear();
  values_.push_back(value);
  return static_cast<int>(values_.size()) - 1;
}

std::string TIntegerDataElement::ISText() const { return JoinValues(values_, AppendInteger); }

// The length does not depend on the arguments. The values 10 and -5 take 5 characters as IS
// (10\-5) and 2 x 2 = 4 bytes as SS, before any padding.
std::int64_t TIntegerDataElement::GetValueLength(bool, TTransferSyntax) {
  if (header_.ValueRep == VR_IS) return PaddedValueLength(static_cast<std::int64_t>(ISText().size()));
  return PaddedValueLength(UnitSize(header_.ValueRep, 4) * static_cast<std::int64_t>(values_.size()));
}

void TIntegerDataElement::Assign(TDataElement& source, TMergeMode mode) {
  if (mode == 1) values_.clear();
  // Mode 1 replaces the values, other modes append. The count is taken before the loop, so
  // appending an element to itself adds its original values once and ends.
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) AddInteger(source.GetInteger(i));
}

std::unique_ptr<TDataElement> TIntegerDataElement::Clone() {
  auto copy = std::make_unique<TIntegerDataElement>(GetTag(), GetValueRep());
  copy->values_ = values_;
  return copy;
}

void TIntegerDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  values_.clear();
  const std::uint32_t length = header_.Length;
  if (length == 0) return;
  const TValueRep vr = header_.ValueRep;
  if (vr == VR_IS) {
    std::string piece;
    std::string failure = ParseTextValue(reader, length, rawValue_, "integer", [&](std::string_view p) {
      piece.assign(p);
      std::string_view whole = p;
      // Accepts a decimal part that is zero: "12.00" is cut at index 2 and read as 12. "12.5"
      // stays whole and is refused below, and "12." fails because nothing follows the point. A
      // comma is looked for only when there is no point.
      std::size_t sep = p.find('.');
      if (sep == std::string_view::npos) sep = p.find(',');
      if (sep != std::string_view::npos) {
        std::string_view after = p.substr(sep + 1);
        std::int64_t fraction = 0;
        if (!dicomio::ParseInteger(after, fraction)) {
          throw TConvertError{piece, "\"" + std::string(after) + "\" is an invalid integer"};
        }
        if (fraction == 0) {
          whole = p.substr(0, sep);
          piece.assign(whole);
        }
      }
      std::int64_t value = 0;
      if (!dicomio::ParseInteger(whole, value)) {
        throw TConvertError{piece, "\"" + std::string(whole) + "\" is an invalid integer"};
      }
      values_.push_back(value);
    });
    if (!failure.empty()) {
      // All or nothing: in 1\x\3 the 1 is already stored when x fails. It has to go, because
      // SaveValue falls back on the kept text only while values_ is empty.
      values_.clear();
      status_ = kErrorKept;
      message_ = std::move(failure);
    }
    return;
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int unit = UnitSize(vr, 4);
  try {
    ReadUnits(reader, length, unit, values_, [&](const std::uint8_t* p) -> std::int64_t {
      if (unit == 2) {
        // memcpy is used because the bytes may not be aligned. The host is taken to be little
        // endian, so a swap is needed only for big endian data.
        std::uint16_t u;
        std::memcpy(&u, p, 2);
        if (bigEndian) u = __builtin_bswap16(u);
        // The VR decides the sign: the bytes FF FF are -1 as SS and 65535 as US.
        return vr == VR_SS ? static_cast<std::int16_t>(u) : u;
      }
      if (vr == VR_AT) {
        std::uint16_t g, e;
        std::memcpy(&g, p, 2);
        std::memcpy(&e, p + 2, 2);
        if (bigEndian) {
          g = __builtin_bswap16(g);
          e = __builtin_bswap16(e);
        }
        // Group in the upper half, element in the lower: (0010,0020) becomes 16 x 65536 + 32 =
        // 1048608. The halves are swapped one by one, since a 32-bit swap would also exchange
        // group and element.
        return static_cast<std::int64_t>(g) * 65536 + e;
      }
      std::uint32_t u;
      std::memcpy(&u, p, 4);
      if (bigEndian) u = __builtin_bswap32(u);
      return vr == VR_SL ? static_cast<std::int32_t>(u) : static_cast<std::int64_t>(u);
    });
  } catch (const std::exception& e) {
    // Unlike the text case above, there is no kept text to write back after this error.
    status_ = kError;
    message_ = std::string("Error while reading integer. Message: ") + e.what();
  }
}

void TIntegerDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  // This is the state a failed text conversion leaves behind: the original text goes out instead
  // of an empty value.
  if (values_.empty() && !rawValue_.empty()) {
    WriteHeaderAndBytes(writer, ts, rawValue_, ' ');
    return;
  }
  const TValueRep vr = header_.ValueRep;
  if (vr == VR_IS) {
    WriteHeaderAndBytes(writer, ts, ISText(), ' ');
    return;
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int unit = UnitSize(vr, 4);
  // Units are 2 or 4 bytes wide, so the length is even and needs no padding.
  WriteHeader(writer, ts, static_cast<std::uint32_t>(unit * values_.size()));
  for (std::int64_t v : values_) {
    if (unit == 2) {
      // The cast keeps the low 16 bits, so -1 goes out as FF FF, which LoadValue reads as -1 again
      // for SS.
      writer.WriteU16(static_cast<std::uint16_t>(v), bigEndian);
    } else if (vr == VR_AT) {
      // Undoes the packing of LoadValue: 1048608 >> 16 is group 0010 and the low half is element
      // 0020.
      writer.WriteU16(static_cast<std::uint16_t>(v >> 16), bigEndian);
      writer.WriteU16(static_cast<std::uint16_t>(v & 0xFFFF), bigEndian);
    } else {
      writer.WriteU32(static_cast<std::uint32_t>(v), bigEndian);
    }
  }
}

// ---------------------------------------------------------------------------
// TFloatDataElement

std::string TFloatDataElement::FormatGeneral(double value, int digits) {
  // Formats with at most `digits` significant digits and no trailing zeros. The number is first
  // written in scientific form, then split into bare digits and exponent and put together anew:
  // 1234.5 gives the digits 12345 and exponent 3, hence "1234.5".
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Catches negative zero too, which would otherwise come out as "-0".
  if (value == 0) return "0";
  // The text needs at most digits + 7 characters: sign, point, e, exponent sign and three exponent
  // digits.
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, digits - 1);
  (void)ec;
  // buf: [-]d[.ddd]e(+|-)xx
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t ePos = text.find('e');
  std::string mantissa;
  for (char c : text.substr(0, ePos)) {
    if (c != '.') mantissa.push_back(c);
  }
  int exponent = 0;
  std::string_view expText = text.substr(ePos + 1);
  // std::from_chars takes a minus but not a plus.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  while (mantissa.size() > 1 && mantissa.back() == '0') mantissa.pop_back();

  std::string out;
  if (negative) out.push_back('-');
  const int n = static_cast<int>(mantissa.size());
  // Exponents from -5 to 11 are written without an exponent, so at most 12 digits stand before the
  // point.
  if (exponent >= -5 && exponent <= 11) {
    if (exponent >= 0) {
      // The digits end before or at the units place, so zeros fill up: 15 with exponent 3 becomes
      // 1500.
      if (n <= exponent + 1) {
        out += mantissa;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
      } else {
        out.append(mantissa, 0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out.append(mantissa, static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      // The digits 15 with exponent -4 need three zeros after the point: 0.00015.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += mantissa;
    }
  } else {
    out.push_back(mantissa[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(mantissa, 1);
    }
    // The exponent has no plus and no leading zeros: 1.5E20 or 1.5E-7.
    out.push_back('E');
    out += std::to_string(exponent);
  }
  return out;
}

std::string TFloatDataElement::FormatDS(double value) {
  // DS holds at most 16 bytes: a text that does not fit gives up digits.
  std::string text = FormatGeneral(value, 12);
  // Each round formats the value itself, not the previous text, so rounding errors do not add up.
  // For -1.23456789123E-100 the 12 digits take 19 characters; at 9 digits -1.23456789E-100 has 16
  // and the loop stops.
  for (int digits = 11; text.size() > 16 && digits >= 1; --digits) text = FormatGeneral(value, digits);
  return text;
}

TFloatDataElement::TFloatDataElement(TStream& stream, TTransferSyntax ts, const TDataElementHeader& header)
    : TDataElement(header) {
  LoadFromStream(stream, ts);
}

double TFloatDataElement::GetFloat(int index) {
  CheckIndex(index, values_.size());
  return values_[static_cast<std::size_t>(index)];
}

std::string TFloatDataElement::GetString(int index) {
  CheckIndex(index, values_.size());
  return FormatGeneral(values_[static_cast<std::size_t>(index)]);
}

void TFloatDataElement::SetFloat(int index, double value) {
  CheckIndex(index, values_.size());
  values_[static_cast<std::size_t>(index)] = value;
  rawValue_.clear();
}

// Integers beyond 2^53 may be rounded, since the value is held as a double.
int TFloatDataElement::AddInteger(std::int64_t value) { return AddFloat(static_cast<double>(value)); }

int TFloatDataElement::AddFloat(double value) {
  rawValue_.clear();
  values_.push_back(value);
  return static_cast<int>(values_.size()) - 1;
}

// GetValueLength and SaveValue both use this text, so the length reported for DS values matches
// the text written for them.
std::string TFloatDataElement::DSText() const {
  return JoinValues(values_, [](std::string& text, double value) { text += FormatDS(value); });
}

std::int64_t TFloatDataElement::GetValueLength(bool, TTransferSyntax) {
  if (header_.ValueRep == VR_DS) return PaddedValueLength(static_cast<std::int64_t>(DSText().size()));
  // The values 0.5 and 2 take 2 x 4 = 8 bytes as FL and 2 x 8 = 16 as FD.
  return PaddedValueLength(UnitSize(header_.ValueRep, 8) * static_cast<std::int64_t>(values_.size()));
}

void TFloatDataElement::Assign(TDataElement& source, TMergeMode mode) {
  // Mode 1 replaces, other modes append, and GetFloat lets the source be an element of another
  // class.
  if (mode == 1) values_.clear();
  const int count = source.GetValueCount();
  for (int i = 0; i < count; ++i) AddFloat(source.GetFloat(i));
}

std::unique_ptr<TDataElement> TFloatDataElement::Clone() {
  auto copy = std::make_unique<TFloatDataElement>(GetTag(), GetValueRep());
  copy->values_ = values_;
  return copy;
}

void TFloatDataElement::LoadValue(dicomio::TReader& reader, TTransferSyntax ts) {
  values_.clear();
  const std::uint32_t length = header_.Length;
  if (length == 0) return;
  const TValueRep vr = header_.ValueRep;
  if (vr == VR_DS) {
    std::string failure = ParseTextValue(reader, length, rawValue_, "float", [&](std::string_view p) {
      double value = 0;
      // No decimal comma is accepted here: "1,5" fails, and the whole text is kept.
      if (!dicomio::ParseFloat(p, value)) {
        throw TConvertError{std::string(p), "\"" + std::string(p) + "\" is an invalid float"};
      }
      values_.push_back(value);
    });
    if (!failure.empty()) {
      // Values parsed before the bad piece go as well, so that SaveValue writes the kept text.
      values_.clear();
      status_ = kErrorKept;
      message_ = std::move(failure);
    }
    return;
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int unit = UnitSize(vr, 8);
  try {
    ReadUnits(reader, length, unit, values_, [&](const std::uint8_t* p) -> double {
      if (unit == 4) {
        std::uint32_t u;
        std::memcpy(&u, p, 4);
        // The swap is done on the integer, and only the finished bit pattern becomes a float.
        if (bigEndian) u = __builtin_bswap32(u);
        // Widening to double is exact for finite numbers, so an unchanged value narrows back to
        // the same float in SaveValue.
        return std::bit_cast<float>(u);
      }
      std::uint64_t u;
      std::memcpy(&u, p, 8);
      if (bigEndian) u = __builtin_bswap64(u);
      return std::bit_cast<double>(u);
    });
  } catch (const std::exception& e) {
    status_ = kError;
    message_ = std::string("Error while reading float. Message: ") + e.what();
  }
}

void TFloatDataElement::SaveValue(dicomio::TWriter& writer, TTransferSyntax ts) {
  if (values_.empty() && !rawValue_.empty()) {
    WriteHeaderAndBytes(writer, ts, rawValue_, ' ');
    return;
  }
  const TValueRep vr = header_.ValueRep;
  if (vr == VR_DS) {
    WriteHeaderAndBytes(writer, ts, DSText(), ' ');
    return;
  }
  const bool bigEndian = IsBigEndianSyntax(ts);
  const int unit = UnitSize(vr, 8);
  WriteHeader(writer, ts, static_cast<std::uint32_t>(unit * values_.size()));
  for (double v : values_) {
    if (unit == 4) {
      // A value set by the caller is rounded to the nearest float here if it needs more precision
      // than four bytes hold.
      writer.WriteU32(std::bit_cast<std::uint32_t>(static_cast<float>(v)), bigEndian);
    } else {
      std::uint64_t u = std::bit_cast<std::uint64_t>(v);
      // Swapped by hand because the eight bytes go out as they lie in memory, which is little
      // endian order on the host assumed here.
      if (bigEndian) u = __builtin_bswap64(u);
      writer.Write(&u, 8);
    }
  }
}
