/*
 * Holds table rows as ordered lists of typed items and turns them into text, binary images, hashes
 * and SQL parameters. NewRepDataItem picks the item class for a field type, and the row owns the
 * items it adds. Each kind appends its own encoding to a byte string; saving a row and hashing it
 * both use that encoding, so changing it changes streams and hashes alike. Loading reads the items
 * back in the same order, because an image carries neither names nor a count. Query values enter
 * through SetItemFromField and leave through SetParamFromItem, with an unset item standing for SQL
 * NULL.
 */
#include "db/RepDataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/Digest.h"
#include "platform/SqlConnection.h"
#include "platform/SqlDateTime.h"
#include "platform/Text.h"

namespace {

constexpr char kMarkerUnset = 0x00;
constexpr char kMarkerSet = 0x08;

using platform::LowerAscii;

// Being noreturn, this lets the value-returning base methods below consist of the call alone,
// without a return statement.
[[noreturn]] void NotImplemented() { throw ERepDataException("Not implemented!"); }

[[noreturn]] void Truncated() { throw ERepDataException("Row image is truncated."); }

// Row images are little-endian, which is the host order here.
template <typename T>
void AppendRaw(std::string& image, const T& value) {
  image.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// An unset value takes one byte and a set one nine, so unset and zero differ in the image and in
// the row hash. The integer 5 becomes 08 05 00 00 00 00 00 00 00. The pointer must lead to 8
// readable bytes.
void AppendMarked(std::string& image, bool isSet, const void* value8) {
  if (!isSet) {
    image += kMarkerUnset;
    return;
  }
  image += kMarkerSet;
  image.append(static_cast<const char*>(value8), 8);
}

// The length is a signed 32-bit count, hence the upper limit. An unset value and a set but empty
// one both become four zero bytes, so an empty string comes back from an image as unset and hashes
// like one.
void AppendLengthAndBytes(std::string& image, bool isSet, std::string_view bytes) {
  if (bytes.size() > 0x7FFFFFFF) throw ERepDataException("Value is too long for a row image.");
  std::int32_t length = isSet ? static_cast<std::int32_t>(bytes.size()) : 0;
  AppendRaw(image, length);
  if (length > 0) image.append(bytes);
}

std::int64_t BytesLeft(TStream& stream) { return stream.GetSize() - stream.GetPosition(); }

// Reads exactly `count` bytes of a row image; an image that ends early is a
// malformed image, never a partial value.
void ReadExactly(TStream& stream, void* buffer, std::size_t count) {
  if (stream.Read(buffer, count) != count) Truncated();
}

// Reads a marker and, when set, 8 value bytes. Answers whether a value came.
bool ReadMarked(TStream& stream, void* value8) {
  // The caller's value is written only after a set marker; on false it still holds what it held
  // before.
  char marker = 0;
  ReadExactly(stream, &marker, 1);
  if (marker == kMarkerUnset) return false;
  if (marker != kMarkerSet) throw ERepDataException("");
  ReadExactly(stream, value8, 8);
  return true;
}

// Reads a length-prefixed value into `out`. Answers false for length 0.
bool ReadLengthAndBytes(TStream& stream, std::string& out) {
  std::int32_t length = 0;
  ReadExactly(stream, &length, sizeof(length));
  if (length == 0) return false;
  // A length with the top bit set is 2^31 or more; the image cannot hold it.
  if (length < 0 || length > BytesLeft(stream)) Truncated();
  out.resize(static_cast<size_t>(length));
  ReadExactly(stream, out.data(), out.size());
  return true;
}

// Control characters count as blanks along with the space. The cast to unsigned char keeps bytes
// from 0x80 up, such as those of UTF-8 text, from comparing as negative and being trimmed away.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

// from_chars accepts neither leading blanks nor a plus sign, so both are removed first. The whole
// rest must be consumed: "12a" fails, and so does a number outside the 64-bit range.
bool ParseInt64(std::string_view text, std::int64_t& value) {
  text = TrimView(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Follows the rules of ParseInt64. from_chars ignores the locale, so the decimal separator is the
// point on every host.
bool ParseDouble(std::string_view text, double& value) {
  text = TrimView(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Reads 1 to `maxDigits` decimal digits at `pos`.
bool ReadNumber(std::string_view s, size_t& pos, int maxDigits, int& value) {
  size_t start = pos;
  value = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && static_cast<int>(pos - start) < maxDigits) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  return pos > start;
}

// Reads year-month-day from pos and leaves pos behind the last digit, so the caller can go on with
// a time or check for the end. Shorter numbers are accepted, so "2024-1-5" is a valid date.
bool ParseDate(std::string_view s, size_t& pos, std::int64_t& days) {
  int y, m, d;
  if (!ReadNumber(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadNumber(s, pos, 2, m) || pos >= s.size() || s[pos++] != '-') return false;
  if (!ReadNumber(s, pos, 2, d)) return false;
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The century rule matters here: 2000-02-29 passes because 2000 divides by 400, while 1900-02-29
  // is refused.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  days = platform::CivilToDays(y, m, d);
  return true;
}

// Seconds and fraction are optional, hours and minutes are not. The result counts ten-thousandths
// of a second since midnight.
bool ParseTime(std::string_view s, size_t& pos, std::int64_t& ticks) {
  int h, n, sec = 0, fraction = 0, fractionDigits = 0;
  if (!ReadNumber(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':') return false;
  if (!ReadNumber(s, pos, 2, n)) return false;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!ReadNumber(s, pos, 2, sec)) return false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      size_t start = pos;
      if (!ReadNumber(s, pos, 4, fraction)) return false;
      fractionDigits = static_cast<int>(pos - start);
    }
  }
  if (h > 23 || n > 59 || sec > 59) return false;
  // Pads the fraction to four digits, since ".5" means 5000 ticks and not 5. For "12:34:56.78" the
  // fraction 78 becomes 7800, and the total is 45296 * 10000 + 7800 = 452967800.
  while (fractionDigits < 4) {
    fraction *= 10;
    ++fractionDigits;
  }
  ticks = ((static_cast<std::int64_t>(h) * 60 + n) * 60 + sec) * 10000 + fraction;
  return true;
}

[[noreturn]] void BadText(std::string_view text, const char* what) {
  throw EConvertError("'" + std::string(text) + "' is not a valid " + what);
}

// Shared by CalcHash and SaveToStream of all rows on a thread. Each clears it before use, so its
// content means nothing between calls.
thread_local std::string imageBuffer;

}  // namespace

// --------------------------------------------------------------------- base

TRepDataItem::TRepDataItem(std::string_view name, std::int32_t size, TDBFieldType kind)
    : name_(LowerAscii(name)), size_(size), kind_(kind) {}

// The base class answers every access with an exception. A kind overrides the accessors that suit
// its type, so asking an item for a type it does not support fails at run time, not at compile
// time.
TStream& TRepDataItem::GetAsBlob() { NotImplemented(); }
bool TRepDataItem::GetAsBoolean() const { NotImplemented(); }
double TRepDataItem::GetAsDateTime() const { NotImplemented(); }
double TRepDataItem::GetAsDouble() const { NotImplemented(); }
std::int64_t TRepDataItem::GetAsInteger() const { NotImplemented(); }
std::string TRepDataItem::GetAsString() const { NotImplemented(); }
void TRepDataItem::SetAsBlob(TStream&) { NotImplemented(); }
void TRepDataItem::SetAsBoolean(bool) { NotImplemented(); }
void TRepDataItem::SetAsDateTime(double) { NotImplemented(); }
void TRepDataItem::SetAsDouble(double) { NotImplemented(); }
void TRepDataItem::SetAsInteger(std::int64_t) { NotImplemented(); }
void TRepDataItem::SetAsString(std::string_view) { NotImplemented(); }
void TRepDataItem::LoadFromStream(TStream&) { NotImplemented(); }
void TRepDataItem::SaveToStream(TStream&) const { NotImplemented(); }
void TRepDataItem::Clear() { NotImplemented(); }
std::unique_ptr<TRepDataItem> TRepDataItem::Clone() const { NotImplemented(); }
void TRepDataItem::AppendImage(std::string&) const { NotImplemented(); }

namespace {

// The shared SaveToStream of the kinds: one encoding, one write.
void SaveItem(const TRepDataItem& item, TStream& stream) {
  std::string image;
  item.AppendImage(image);
  stream.WriteBuffer(image.data(), image.size());
}

}  // namespace

// ------------------------------------------------------------------ integer

void TRepDataInteger::SetAsInteger(std::int64_t value) {
  value_ = value;
  isSet_ = true;
}

// The text does not tell an unset integer from a stored zero; IsSet and the image do.
std::string TRepDataInteger::GetAsString() const { return isSet_ ? std::to_string(value_) : "0"; }

void TRepDataInteger::SetAsString(std::string_view value) {
  // Empty text leaves the item as it was, neither cleared nor zeroed. Doubles, date-times and
  // booleans do the same, whereas strings and blobs take the empty text as their new value.
  if (value.empty()) return;
  std::int64_t parsed = 0;
  if (!ParseInt64(value, parsed)) BadText(value, "integer value");
  SetAsInteger(parsed);
}

void TRepDataInteger::LoadFromStream(TStream& stream) {
  std::int64_t value = 0;
  // An unset marker leaves the present value in place, so an item that is loaded a second time
  // needs a Clear first. The other kinds behave alike, except the boolean, which becomes unset.
  if (ReadMarked(stream, &value)) SetAsInteger(value);
}

void TRepDataInteger::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataInteger::Clear() {
  value_ = 0;
  isSet_ = false;
}

std::unique_ptr<TRepDataItem> TRepDataInteger::Clone() const {
  auto copy = std::make_unique<TRepDataInteger>(Name(), Size());
  if (isSet_) copy->SetAsInteger(value_);
  return copy;
}

void TRepDataInteger::AppendImage(std::string& image) const { AppendMarked(image, isSet_, &value_); }

// ------------------------------------------------------------------- double

void TRepDataDouble::SetAsDouble(double value) {
  value_ = value;
  isSet_ = true;
}

std::string TRepDataDouble::GetAsString() const {
  // These two are handled first because their printed form has no exponent, and the split at 'E'
  // below needs one.
  if (std::isnan(value_)) return "NAN";
  if (std::isinf(value_)) return value_ < 0 ? "-INF" : "INF";
  // "%.16E" gives one digit, 16 decimals and at least two exponent digits;
  // the text form has a sign column and always three exponent digits.
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.16E", std::fabs(value_));
  std::string text = buf;
  size_t e = text.find('E');
  std::string mantissa = text.substr(0, e);
  char expSign = text[e + 1];
  std::string expDigits = text.substr(e + 2);
  while (expDigits.size() < 3) expDigits.insert(0, 1, '0');
  // The sign column holds a minus or a blank, and negative zero gets the blank. So -1234.5 gives
  // "-1.2345000000000000E+003" and 1234.5 the same digits after a blank, which SetAsString trims
  // off again.
  return std::string(std::signbit(value_) && value_ != 0.0 ? "-" : " ") + mantissa + "E" + expSign +
         expDigits;
}

void TRepDataDouble::SetAsString(std::string_view value) {
  if (value.empty()) return;
  double parsed = 0.0;
  if (!ParseDouble(value, parsed)) BadText(value, "floating point value");
  SetAsDouble(parsed);
}

void TRepDataDouble::LoadFromStream(TStream& stream) {
  double value = 0.0;
  if (ReadMarked(stream, &value)) SetAsDouble(value);
}

void TRepDataDouble::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataDouble::Clear() {
  value_ = 0.0;
  isSet_ = false;
}

std::unique_ptr<TRepDataItem> TRepDataDouble::Clone() const {
  auto copy = std::make_unique<TRepDataDouble>(Name(), Size());
  if (isSet_) copy->SetAsDouble(value_);
  return copy;
}

void TRepDataDouble::AppendImage(std::string& image) const { AppendMarked(image, isSet_, &value_); }

// ---------------------------------------------------------------- date-time

void TRepDataDateTime::SetAsDateTime(double value) {
  value_ = value;
  isSet_ = true;
}

// Chooses the form by which part is zero: a value without a time prints as a date, one on day 0 as
// a time, any other as both. Fractions of a second are dropped, so the text may hold less than the
// value; the image keeps the full double.
std::string TRepDataDateTime::GetAsString() const {
  if (!isSet_) return {};
  std::int64_t days = 0, ticks = 0;
  platform::SplitDayCount(value_, days, ticks);
  char buf[64];
  // There are 10000 ticks to a second: 452967800 ticks give 45296 seconds, printed as 12:34:56.
  std::int64_t secs = ticks / 10000;
  if (ticks == 0) {
    int y, m, d;
    platform::DaysToCivil(days, y, m, d);
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", y, m, d);
  } else if (days == 0) {
    std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d", static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  } else {
    int y, m, d;
    platform::DaysToCivil(days, y, m, d);
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  }
  return buf;
}

void TRepDataDateTime::SetAsString(std::string_view value) {
  if (value.empty()) return;
  std::string_view text = TrimView(value);
  std::int64_t days = 0, ticks = 0;
  size_t pos = 0;
  bool ok;
  // Text below 13 characters is taken as one part alone, a date if it contains a hyphen and a time
  // otherwise. Longer text must be a date, one space and a time.
  if (text.size() < 13) {
    ok = text.find('-') != std::string_view::npos ? ParseDate(text, pos, days) : ParseTime(text, pos, ticks);
  } else {
    // The order of the operands matters: each step starts at the pos the one before it left
    // behind.
    ok = ParseDate(text, pos, days) && pos < text.size() && text[pos++] == ' ' && ParseTime(text, pos, ticks);
  }
  // Text left over after a successful parse is an error too, so "2024-01-05x" is refused.
  if (!ok || pos != text.size()) BadText(value, "date and time");
  SetAsDateTime(platform::MakeDayCount(days, ticks));
}

void TRepDataDateTime::LoadFromStream(TStream& stream) {
  double value = 0.0;
  if (ReadMarked(stream, &value)) SetAsDateTime(value);
}

void TRepDataDateTime::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataDateTime::Clear() {
  value_ = 0.0;
  isSet_ = false;
}

std::unique_ptr<TRepDataItem> TRepDataDateTime::Clone() const {
  auto copy = std::make_unique<TRepDataDateTime>(Name(), Size());
  if (isSet_) copy->SetAsDateTime(value_);
  return copy;
}

void TRepDataDateTime::AppendImage(std::string& image) const { AppendMarked(image, isSet_, &value_); }

// ------------------------------------------------------------------- string

void TRepDataString::SetAsString(std::string_view value) {
  value_.assign(value);
  isSet_ = true;
}

void TRepDataString::LoadFromStream(TStream& stream) {
  // Read into a local first, so an image that ends early throws before the old value is touched.
  std::string value;
  if (ReadLengthAndBytes(stream, value)) {
    value_ = std::move(value);
    isSet_ = true;
  }
}

void TRepDataString::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataString::Clear() {
  value_.clear();
  isSet_ = false;
}

std::unique_ptr<TRepDataItem> TRepDataString::Clone() const {
  auto copy = std::make_unique<TRepDataString>(Name(), Size());
  if (isSet_) copy->SetAsString(value_);
  return copy;
}

void TRepDataString::AppendImage(std::string& image) const { AppendLengthAndBytes(image, isSet_, value_); }

// ------------------------------------------------------------------ boolean

void TRepDataBoolean::SetAsBoolean(bool value) {
  value_ = value;
  isSet_ = true;
}

std::string TRepDataBoolean::GetAsString() const { return value_ ? "-" : "0"; }

void TRepDataBoolean::SetAsString(std::string_view value) {
  if (value.empty()) return;
  std::string lower = LowerAscii(value);
  if (lower == "true" || lower == "-") {
    // "-" is how GetAsString prints true.
    SetAsBoolean(true);
  } else if (lower == "false") {
    SetAsBoolean(false);
  } else {
    double number = 0.0;
    // Numbers decide by being zero or not, so the "0" that GetAsString prints reads back as false.
    // The second test refuses surrounding blanks, which ParseDouble alone would accept.
    if (!ParseDouble(value, number) || value != TrimView(value)) BadText(value, "boolean value");
    SetAsBoolean(number != 0.0);
  }
}

void TRepDataBoolean::LoadFromStream(TStream& stream) {
  char word[4];
  ReadExactly(stream, word, sizeof(word));
  // The state is one word of four bytes without a marker or length. Words other than "nset" and
  // "true" load as false.
  if (std::memcmp(word, "nset", 4) == 0) {
    isSet_ = false;
  } else {
    SetAsBoolean(std::memcmp(word, "true", 4) == 0);
  }
}

void TRepDataBoolean::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataBoolean::Clear() { isSet_ = false; }

std::unique_ptr<TRepDataItem> TRepDataBoolean::Clone() const {
  auto copy = std::make_unique<TRepDataBoolean>(Name(), Size());
  if (isSet_) copy->SetAsBoolean(value_);
  return copy;
}

void TRepDataBoolean::AppendImage(std::string& image) const {
  // All three words have exactly four characters, "false" being cut to "fals", so the reader can
  // take a fixed size.
  image.append(!isSet_ ? "nset" : value_ ? "true" : "fals", 4);
}

// --------------------------------------------------------------------- blob

TStream& TRepDataBlob::GetAsBlob() {
  // Rewinds so that the caller reads from the start. The reference leads to the item's own stream,
  // so writes through it change the item but do not update isSet_; SetAsBlob does that.
  stream_.SetPosition(0);
  return stream_;
}

void TRepDataBlob::SetAsBlob(TStream& stream) {
  // A caller may hand back the stream it got from GetAsBlob. Loading a stream from itself is
  // skipped, and only isSet_ is worked out again from the size.
  if (&stream != &stream_) stream_.LoadFromStream(stream);
  isSet_ = stream_.GetSize() > 0;
}

std::string TRepDataBlob::GetAsString() const { return std::string(stream_.View()); }

void TRepDataBlob::SetAsString(std::string_view value) {
  stream_.Clear();
  stream_.WriteBuffer(value);
  stream_.SetPosition(0);
  // An empty blob counts as unset and is bound as NULL, in contrast to an empty string.
  isSet_ = !value.empty();
}

void TRepDataBlob::LoadFromStream(TStream& stream) {
  std::int32_t length = 0;
  ReadExactly(stream, &length, sizeof(length));
  if (length == 0) return;
  // The same checks as in ReadLengthAndBytes, made here so that the bytes go straight into the
  // stream without a string in between. They come before the Clear, so a bad length leaves the old
  // content.
  if (length < 0 || length > BytesLeft(stream)) Truncated();
  stream_.Clear();
  stream_.CopyFrom(stream, length);
  stream_.SetPosition(0);
  isSet_ = true;
}

void TRepDataBlob::SaveToStream(TStream& stream) const { SaveItem(*this, stream); }

void TRepDataBlob::Clear() {
  stream_.Clear();
  isSet_ = false;
}

std::unique_ptr<TRepDataItem> TRepDataBlob::Clone() const {
  auto copy = std::make_unique<TRepDataBlob>(Name(), Size());
  if (isSet_) copy->SetAsString(stream_.View());
  return copy;
}

void TRepDataBlob::AppendImage(std::string& image) const {
  AppendLengthAndBytes(image, isSet_, stream_.View());
}

// -------------------------------------------------------------------- items

std::unique_ptr<TRepDataItem> NewRepDataItem(std::string_view name, TDBFieldType kind, std::int32_t size) {
  switch (kind) {
    case ftInteger:
      return std::make_unique<TRepDataInteger>(name, size);
    case ftFloat:
      return std::make_unique<TRepDataDouble>(name, size);
    case ftDateTime:
      return std::make_unique<TRepDataDateTime>(name, size);
    case ftString:
      return std::make_unique<TRepDataString>(name, size);
    case ftBoolean:
      return std::make_unique<TRepDataBoolean>(name, size);
    case ftBlob:
      return std::make_unique<TRepDataBlob>(name, size);
    default:
      throw ERepDataException("Unexpected data type.");
  }
}

// --------------------------------------------------------------------- rows

TBaseDataset::TBaseDataset(std::string_view tableName) : tableName_(LowerAscii(tableName)) {}

std::unique_ptr<TBaseDataset> TBaseDataset::CreateFromStructure(const TDBTableStructure& table) {
  auto row = std::make_unique<TBaseDataset>(table.Name());
  for (int i = 0; i < table.GetFieldCount(); ++i) {
    const TDBFieldDef& field = table.GetField(i);
    row->AddItem(field.Name, field.FieldType, field.Size);
  }
  return row;
}

// The items are separate heap objects, so the returned reference stays valid when later additions
// make the list grow.
TRepDataItem& TBaseDataset::AddItem(std::string_view name, TDBFieldType kind, std::int32_t size) {
  items_.push_back(NewRepDataItem(name, kind, size));
  return *items_.back();
}

TRepDataItem& TBaseDataset::GetItem(int index) const {
  if (index < 0 || index >= GetCount()) {
    throw ERepDataException("Item index " + std::to_string(index) + " out of bounds.");
  }
  return *items_[static_cast<size_t>(index)];
}

// Ignores ASCII case in the name and answers null when there is no match; with repeated names the
// first item wins. The row keeps ownership of the result.
TRepDataItem* TBaseDataset::FindItem(std::string_view name) const {
  std::string lower = LowerAscii(name);
  for (const auto& item : items_) {
    if (item->Name() == lower) return item.get();
  }
  return nullptr;
}

void TBaseDataset::ClearValues() {
  for (auto& item : items_) item->Clear();
}

std::string TBaseDataset::GetAsText() const {
  std::string text;
  for (const auto& item : items_) {
    // Binary content is left out altogether, name included.
    if (item->Kind() == ftBlob) continue;
    if (!text.empty()) text += "; ";
    text += item->Name();
    text += ": ";
    // Row text goes into log lines; password digests and salts stay out.
    if (item->Name() == "passwd" || item->Name() == "salt") {
      text += "***";
    } else {
      text += item->GetAsString();
    }
  }
  return text;
}

void TBaseDataset::AppendImage(std::string& image, int from) const {
  // A negative start counts as 0, and a start past the end appends nothing.
  for (size_t i = static_cast<size_t>(std::max(from, 0)); i < items_.size(); ++i)
    items_[i]->AppendImage(image);
}

void TBaseDataset::CalcHash() {
  // Item 1 receives the result; a row with fewer than two items throws here, before anything is
  // hashed.
  TRepDataItem& hashItem = GetItem(1);
  // One buffer per thread, reused by every row: hashing allocates nothing
  // once it has grown to the largest row.
  imageBuffer.clear();
  // Starts at item 2, leaving out the ID and the hash itself, so recalculating an unchanged row
  // gives the same hash. The last-update value of a replicable row is included. Values are hashed
  // in item order without names, so reordering the fields changes the hash.
  AppendImage(imageBuffer, 2);
  const TDigestValue digest = TDigest::Of(TDigestKind::Sha1, imageBuffer);
  if (digest.Size() != 20) throw Exception("Unexpected length");
  // Hex digits written in place: StrToHexStr would allocate once per row.
  static constexpr char kHex[] = "0123456789ABCDEF";
  char text[40];
  for (unsigned i = 0; i < 20; ++i) {
    // The high half of the byte goes first: 0xAF becomes "AF". Twenty bytes fill the 40 characters
    // exactly, with no terminating zero, hence the explicit size below.
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  hashItem.SetAsString(std::string_view(text, sizeof(text)));
}

void TBaseDataset::SaveToStream(TStream& stream) const {
  imageBuffer.clear();
  AppendImage(imageBuffer);
  stream.WriteBuffer(imageBuffer.data(), imageBuffer.size());
}

void TBaseDataset::LoadFromStream(TStream& stream) {
  // The row must already have the items of the row that was saved, in the same order and kinds. If
  // the stream ends early the exception leaves the earlier items with their new values;
  // ClearValues beforehand removes leftovers where the image says unset.
  for (auto& item : items_) item->LoadFromStream(stream);
}

TRepDataset::TRepDataset(const TDBTableStructure& table) : TBaseDataset(table.Name()) {
  for (int i = 0; i < table.GetFieldCount(); ++i) {
    const TDBFieldDef& field = table.GetField(i);
    AddItem(field.Name, field.FieldType, field.Size);
  }
  // Runs after the items exist; if it throws, construction fails and no unsuitable row comes into
  // being.
  CheckReplicable();
}

void TRepDataset::CheckReplicable() const {
  static constexpr std::string_view kLeading[] = {"id", "hash", "lastupdate"};
  for (int i = 0; i < 3; ++i) {
    // The count is tested first, so a table with fewer than three fields gets this message and not
    // the index error of GetItem. Position matters as well as name, because CalcHash addresses the
    // hash by index.
    if (i >= GetCount() || GetItem(i).Name() != kLeading[i]) {
      throw ERepDataException("Table is unsuitable for replication.");
    }
  }
}

std::unique_ptr<TRepDataset> TRepDataset::CreateFromDataset(const TBaseDataset& row) {
  std::unique_ptr<TRepDataset> copy(new TRepDataset(row.TableName()));
  // Items are cloned, so the copy shares no values with the source row and may outlive it.
  for (int i = 0; i < row.GetCount(); ++i) copy->AppendItem(row.GetItem(i).Clone());
  copy->CheckReplicable();
  return copy;
}

std::unique_ptr<TRepDataset> TRepDataset::Clone() const {
  std::unique_ptr<TRepDataset> copy(new TRepDataset(TableName()));
  // No layout check is needed, as the copy gets the same items in the same order as this row.
  for (int i = 0; i < GetCount(); ++i) copy->AppendItem(GetItem(i).Clone());
  return copy;
}

// -------------------------------------------------------------------- lists

TBaseDataset& TBaseDataList::Add(std::unique_ptr<TBaseDataset> row) {
  rows_.push_back(std::move(row));
  return *rows_.back();
}

void TBaseDataList::Remove(TBaseDataset* row) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [row](const auto& r) { return r.get() == row; });
  // Erasing the entry destroys the row, so the caller's pointer is dead afterwards. A pointer that
  // is not in the list, null included, changes nothing as long as the list holds no null entry.
  if (it != rows_.end()) rows_.erase(it);
}

// A negative index turns into a huge unsigned number, so at() throws std::out_of_range for it just
// as for one past the end.
TBaseDataset& TBaseDataList::GetItem(int index) const { return *rows_.at(static_cast<size_t>(index)); }

void TBaseDataList::Sort(const std::function<int(const TBaseDataset&, const TBaseDataset&)>& compare) {
  // The callback answers below zero when its first row belongs before the second. Rows that
  // compare equal keep their present order.
  std::stable_sort(rows_.begin(), rows_.end(),
                   [&](const auto& a, const auto& b) { return compare(*a, *b) < 0; });
}

TRepDataset& TRepDataList::Add(std::unique_ptr<TRepDataset> row) {
  rows_.push_back(std::move(row));
  return *rows_.back();
}

TRepDataset& TRepDataList::GetItem(int index) const { return *rows_.at(static_cast<size_t>(index)); }

// ------------------------------------------------------------ SQL bindings

void SetParamFromItem(const TRepDataItem& item, TSqlParam param) {
  // Must come before the switch: an unset item still returns a default such as 0, which would be
  // stored in place of NULL.
  if (!item.IsSet()) {
    param.SetNull();
    return;
  }
  switch (item.Kind()) {
    case ftInteger:
      param.SetInt64(item.GetAsInteger());
      break;
    case ftFloat:
      param.SetDouble(item.GetAsDouble());
      break;
    case ftDateTime:
      param.SetDateTime(item.GetAsDateTime());
      break;
    case ftString:
      // Value() and View() belong to the concrete classes, so the casts here and for blobs are
      // valid only while Kind matches the class.
      param.SetString(static_cast<const TRepDataString&>(item).Value());
      break;
    case ftBoolean:
      param.SetBoolean(item.GetAsBoolean());
      break;
    case ftBlob:
      param.SetBlob(static_cast<const TRepDataBlob&>(item).View());
      break;
    default:
      throw ERepDataException("Unexpected data type.");
  }
}

void SetItemFromField(TRepDataItem& item, const TSqlField& field) {
  if (field.IsNull()) {
    // NULL clears the item, so a row reused for the next record does not keep the previous
    // record's value.
    item.Clear();
    return;
  }
  switch (item.Kind()) {
    case ftInteger:
      item.SetAsInteger(field.AsInt64());
      break;
    case ftFloat:
      item.SetAsDouble(field.AsDouble());
      break;
    case ftDateTime:
      item.SetAsDateTime(field.AsDateTime());
      break;
    case ftString:
    case ftBlob:
      // Blobs arrive as a byte string too. An empty field that is not NULL leaves a string item
      // set but a blob item unset.
      item.SetAsString(field.AsString());
      break;
    case ftBoolean:
      item.SetAsBoolean(field.AsBoolean());
      break;
    default:
      throw ERepDataException("Unexpected data type.");
  }
}
