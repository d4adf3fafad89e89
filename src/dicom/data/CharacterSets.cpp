/*
 * Converts DICOM text values between the character sets named in (0008,0005) and UTF-8, using
 * iconv. Terms become a list of iconv names and escape sequences, and values are then converted
 * whole when the list has one entry, or line by line and run by run when it has several. The
 * dataset functions walk nested sequences, rewrite the text values and then update (0008,0005) so
 * that it names the new encoding. One conversion set is shared during such a walk: it keeps the
 * iconv descriptors open and gathers whether a character had to be replaced. The list must hold at
 * least one entry before conversion starts, because its first entry is the fallback throughout.
 */
#include "dicom/data/CharacterSets.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/detail/TextUtil.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

// The four tables are parallel: a row number found here indexes the others too. Row 1, for
// example, joins "ISO_IR 100", "ISO-IR-100" and "ISO-8859-1". A new set needs an entry at the same
// position in all four.
const std::array<std::string_view, kDicomCharsetCount> DicomCharsetTerms = {
    "ISO_IR 6",   "ISO_IR 100", "ISO_IR 101", "ISO_IR 109", "ISO_IR 110", "ISO_IR 144",
    "ISO_IR 127", "ISO_IR 126", "ISO_IR 138", "ISO_IR 148", "ISO_IR 13",  "ISO_IR 14",
    "ISO_IR 166", "ISO_IR 87",  "ISO_IR 159", "ISO_IR 149", "ISO_IR 192", "GB18030"};

// clang-format off
const std::array<std::string_view, kDicomCharsetCount> DicomCharsetEscapes = {
    "\x1B\x28\x42", "\x1B\x2D\x41", "\x1B\x2D\x42", "\x1B\x2D\x43", "\x1B\x2D\x44", "\x1B\x2D\x4C",
    "\x1B\x2D\x47", "\x1B\x2D\x46", "\x1B\x2D\x48", "\x1B\x2D\x4D", "\x1B\x29\x49", "\x1B\x28\x4A",
    "\x1B\x2D\x54", "\x1B\x24\x42", "\x1B\x24\x28\x44", "\x1B\x24\x29\x43", "", ""};
// clang-format on

const std::array<std::string_view, kDicomCharsetCount> DicomCharsetIconvNames = {
    "ISO-IR-6",   "ISO-IR-100",    "ISO-IR-101",    "ISO-IR-109", "ISO-IR-110", "ISO-IR-144",
    "ISO-IR-127", "ISO-IR-126",    "ISO-IR-138",    "ISO-IR-148", "SJIS",       "ISO-IR-14",
    "ISO-IR-166", "ISO-2022-JP-2", "ISO-2022-JP-2", "EUC-KR",     "UTF-8",      "GB18030"};

const std::array<std::string_view, kDicomCharsetCount> DicomCharsetDescriptions = {
    "ASCII",       "ISO-8859-1",     "ISO-8859-2",        "ISO-8859-3",
    "ISO-8859-4",  "ISO-8859-5",     "ISO-8859-6",        "ISO-8859-7",
    "ISO-8859-8",  "ISO-8859-9",     "JIS_C6220-1969-jp", "JIS_C6220-1969-ro",
    "ISO-8859-11", "JIS_C6226-1983", "JIS_X0212-1990",    "KS_C_5601-1987",
    "UTF-8",       "GB18030"};

namespace {

constexpr std::string_view kLogTag = "[DicomCharset] ";
constexpr std::string_view kLatin1 = "ISO-IR-100";
// Compared as exact text with the iconv names of the table, so both must keep the same spelling.
constexpr std::string_view kUTF8 = "UTF-8";
constexpr std::string_view kUTF8Term = "ISO_IR 192";
constexpr char kEsc = '\x1B';
constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";

using platform::UpperAscii;

using platform::SameTextAscii;

// Returns the row shared by the tables, or -1. "ISO 2022 IR ..." terms have no row, so
// BuildCharsetList rewrites them to the "ISO_IR ..." form first.
int FindTerm(std::string_view term) {
  for (int i = 0; i < kDicomCharsetCount; ++i) {
    if (SameTextAscii(DicomCharsetTerms[static_cast<std::size_t>(i)], term)) return i;
  }
  return -1;
}

// Names with this prefix are stateful encodings: iconv reads and writes their escape sequences
// itself, so the decoder must leave those in the text.
bool IsISO2022Name(std::string_view iconvName) { return iconvName.starts_with("ISO-2022"); }

bool IsDecodedVR(TValueRep vr) {
  switch (vr) {
    case VR_CS:
    case VR_LO:
    case VR_LT:
    case VR_PN:
    case VR_SH:
    case VR_ST:
    case VR_UT:
      return true;
    default:
      return false;
  }
}

// CS values can be decoded but are not encoded. Both dataset walkers filter with this test, so
// they leave CS elements, including (0008,0005) itself, untouched.
bool IsEncodedVR(TValueRep vr) { return vr != VR_CS && IsDecodedVR(vr); }

// One open iconv conversion, reset before every text it converts, so that
// a conversion opened once per dataset gives what one opened per value would.
class TConversion {
 public:
  // iconv_open takes the target name first. The parameters have been moved from by then, so the
  // call reads the members, which requires cd_ to be declared after both strings.
  TConversion(std::string from, std::string to)
      : from_(std::move(from)), to_(std::move(to)), cd_(iconv_open(to_.c_str(), from_.c_str())) {}
  ~TConversion() {
    if (Usable()) iconv_close(cd_);
  }
  // A copy would share the descriptor and close it twice.
  TConversion(const TConversion&) = delete;
  TConversion& operator=(const TConversion&) = delete;

  // iconv_open reports an unknown pair of names by returning -1 cast to iconv_t, not null. Convert
  // must not be called in that case.
  bool Usable() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  bool Is(std::string_view from, std::string_view to) const { return from_ == from && to_ == to; }

  // Converts the whole text. Undecodable input becomes U+FFFD when the
  // target is UTF-8, else "?" (after returning a stateful target to its
  // initial state, so the "?" is read as itself); `replaced` is set then.
  std::string Convert(std::string_view text, bool& replaced) {
    // Null buffers put the descriptor back in its initial shift state, so nothing carries over
    // from the text before.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    const bool toUTF8 = to_ == kUTF8;
    const bool fromUTF8 = from_ == kUTF8;
    std::string out;
    // A first guess, not a limit: 10 input bytes get 48 bytes of room, and E2BIG makes the buffer
    // grow when that is too little.
    out.resize(text.size() * 4 + 8);
    std::size_t used = 0;
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    auto grow = [&] { out.resize(out.size() * 2 + 16); };
    // Writes the bytes a stateful target needs to return to its initial state. The output pointer
    // is computed again on each turn because growing may move the buffer.
    auto flush = [&] {
      for (;;) {
        char* outPtr = out.data() + used;
        std::size_t outLeft = out.size() - used;
        const std::size_t rc = iconv(cd_, nullptr, nullptr, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<std::size_t>(-1) || errno != E2BIG) return;
        grow();
      }
    };
    auto replace = [&] {
      replaced = true;
      if (!toUTF8) flush();
      const std::string_view mark = toUTF8 ? kReplacementUTF8 : std::string_view("?");
      // One growth is enough, as it adds at least 16 bytes and the longest mark has 3.
      if (out.size() - used < mark.size()) grow();
      std::memcpy(out.data() + used, mark.data(), mark.size());
      used += mark.size();
    };
    while (inLeft > 0) {
      char* outPtr = out.data() + used;
      std::size_t outLeft = out.size() - used;
      // iconv advances `in` and `inLeft` past what it converted, even when it fails. Output
      // written before an error is therefore kept, and the next turn resumes at the offending
      // byte.
      const std::size_t rc = iconv(cd_, &in, &inLeft, &outPtr, &outLeft);
      used = out.size() - outLeft;
      if (rc != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        grow();
      } else if (errno == EILSEQ) {
        // A well-formed character the target cannot hold is skipped whole;
        // a malformed byte on its own.
        char32_t codePoint = 0;
        // At least one byte is skipped, or the loop would not advance. A two-byte UTF-8 character
        // missing from the target thus gives one "?" rather than two.
        const std::size_t skip =
            fromUTF8 ? std::max<std::size_t>(1, platform::UTF8SequenceAt({in, inLeft}, 0, codePoint)) : 1;
        in += skip;
        inLeft -= skip;
        replace();
      } else {
        // EINVAL: a sequence cut off at the end of the text.
        inLeft = 0;
        // A single mark stands for the whole unfinished remainder, however many bytes it has.
        replace();
      }
    }
    // Must come before the cut to `used`, since the closing shift sequence still adds output.
    flush();
    out.resize(used);
    return out;
  }

 private:
  std::string from_;
  std::string to_;
  iconv_t cd_;
};

// The conversions of one dataset (or one value), opened on first use.
class TConversionSet {
 public:
  // The conversion, or nullptr when iconv does not know a name.
  TConversion* Get(std::string_view from, std::string_view to) {
    // Failed openings are kept as well, so an unknown name costs one iconv_open per set, not one
    // per value.
    for (auto& c : conversions_) {
      if (c->Is(from, to)) return c->Usable() ? c.get() : nullptr;
    }
    // Held through unique_ptr so that pointers handed out earlier stay valid when the vector
    // grows.
    conversions_.push_back(std::make_unique<TConversion>(std::string(from), std::string(to)));
    return conversions_.back()->Usable() ? conversions_.back().get() : nullptr;
  }
  // Converts; a name iconv does not know leaves the text unchanged.
  std::string Convert(std::string_view text, std::string_view from, std::string_view to) {
    TConversion* c = Get(from, to);
    return c ? c->Convert(text, replaced) : std::string(text);
  }

  // Set by any conversion of this set and not cleared between values, so it answers for the whole
  // dataset.
  bool replaced = false;

 private:
  std::vector<std::unique_ptr<TConversion>> conversions_;
};

// Replaces the character sets that iconv cannot read by Latin-1, the
// reading of a dataset without (0008,0005), so a converted dataset holds
// UTF-8 whatever it named. Answers the names replaced.
std::vector<std::string> ReadableCharsets(TDicomCharsets& charsets, TConversionSet& set) {
  std::vector<std::string> unknown;
  for (auto& charset : charsets) {
    // The probe also opens the conversion, which the later decoding finds ready. Just the iconv
    // name is replaced: the entry keeps its escape sequence, so that is still recognised and
    // removed from the text.
    if (!set.Get(charset.IconvName, kUTF8)) {
      unknown.push_back(charset.IconvName);
      charset.IconvName = kLatin1;
    }
  }
  return unknown;
}

// Chooses the character set of the text at the start of `line` and removes
// a consumed escape sequence from it.
const TDicomCharset& ChooseCharset(std::string_view& line, const TDicomCharsets& charsets,
                                   bool keepISO2022Escape) {
  // Text without a leading escape sequence belongs to the first set, so the list must not be
  // empty.
  if (line.empty() || line[0] != kEsc) return charsets[0];
  const TDicomCharset* chosen = nullptr;
  for (const auto& charset : charsets) {
    // The empty test is needed because starts_with is true for an empty prefix, which would select
    // a set without an escape sequence for any text. If several entries match, the last one wins.
    if (!charset.Escape.empty() && line.starts_with(charset.Escape)) chosen = &charset;
  }
  if (chosen) {
    // When decoding, a stateful set keeps its escape sequence for iconv to read. In the other
    // cases it is removed here, since it would otherwise be converted as text.
    if (!(keepISO2022Escape && IsISO2022Name(chosen->IconvName))) line.remove_prefix(chosen->Escape.size());
    return *chosen;
  }
  // A sequence known to the table but not announced by the dataset is removed, and the text after
  // it is read in the first set. The bound leaves out the last two rows, UTF-8 and GB18030.
  for (int row = 0; row < 16; ++row) {
    const std::string_view escape = DicomCharsetEscapes[static_cast<std::size_t>(row)];
    if (line.starts_with(escape)) {
      line.remove_prefix(escape.size());
      return charsets[0];
    }
  }
  // An escape sequence the dataset did not announce, or one cut off at the
  // end of the value: dropped.
  line.remove_prefix(std::min<std::size_t>(3, line.size()));
  return charsets[0];
}

// Cuts the line into runs that begin at escape sequences and converts each run with the set chosen
// for it. Each turn consumes an escape sequence or some text, which is what ends the loop.
void DecodeEscapedText(std::string_view line, const TDicomCharsets& charsets, TConversionSet& set,
                       std::string& out) {
  while (!line.empty()) {
    const TDicomCharset& charset = ChooseCharset(line, charsets, true);
    // A stateful decoder reads the escape sequence itself.
    const std::size_t head = IsISO2022Name(charset.IconvName) ? std::min<std::size_t>(3, line.size()) : 0;
    std::size_t end = line.find(kEsc, head);
    if (end == std::string_view::npos) end = line.size();
    out += set.Convert(line.substr(0, end), charset.IconvName, kUTF8);
    line.remove_prefix(end);
  }
}

// The escape sequence is removed here for stateful sets too, because iconv writes its own on
// output. A line without escape sequences goes entirely into the first set.
void EncodeEscapedText(std::string_view line, const TDicomCharsets& charsets, TConversionSet& set,
                       std::string& out) {
  while (!line.empty()) {
    const TDicomCharset& charset = ChooseCharset(line, charsets, false);
    // May be 0 when two escape sequences follow each other. The run is then empty, and the next
    // turn removes the second sequence.
    std::size_t end = line.find(kEsc);
    if (end == std::string_view::npos) end = line.size();
    out += set.Convert(line.substr(0, end), kUTF8, charset.IconvName);
    line.remove_prefix(end);
  }
}

bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\f'; }

// Applies `step` to every line of the text; the line breaks are copied, so
// every line starts again in the first character set.
template <class Step>
std::string ByLines(std::string_view text, Step step) {
  std::string out;
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  // "AB\r\nCD" calls `step` with "AB", copies "\r\n" as one run, then calls it with "CD". A text
  // that begins with a break gives `step` an empty line first, which the callers' loops ignore.
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsLineBreak(text[end])) ++end;
    step(text.substr(pos, end - pos), out);
    std::size_t runEnd = end;
    while (runEnd < text.size() && IsLineBreak(text[runEnd])) ++runEnd;
    out.append(text.substr(end, runEnd - end));
    pos = runEnd;
  }
  return out;
}

std::string Decode(std::string_view raw, TValueRep vr, const TDicomCharsets& charsets, TConversionSet& set) {
  if (!IsDecodedVR(vr)) return std::string(raw);
  // With a single set no switching can occur, so the value is converted whole and escape sequences
  // are not searched for.
  if (charsets.size() == 1) return set.Convert(raw, charsets[0].IconvName, kUTF8);
  return ByLines(
      raw, [&](std::string_view line, std::string& out) { DecodeEscapedText(line, charsets, set, out); });
}

std::string Encode(std::string_view text, TValueRep vr, const TDicomCharsets& charsets, TConversionSet& set) {
  if (!IsEncodedVR(vr)) return std::string(text);
  if (charsets.size() == 1) return set.Convert(text, kUTF8, charsets[0].IconvName);
  return ByLines(
      text, [&](std::string_view line, std::string& out) { EncodeEscapedText(line, charsets, set, out); });
}

// Rewrites the text values in place and descends into sequence items with the same `convert`, so
// nested items use the character sets chosen for the outermost dataset.
template <class Convert>
void ConvertElements(TDicomDataset& dataset, const Convert& convert) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item)
        ConvertElements(sequence->GetItem(item), convert);
      continue;
    }
    if (!IsEncodedVR(element.GetValueRep())) continue;
    auto* text = dynamic_cast<TStringDataElement*>(&element);
    if (!text) continue;
    for (int v = 0; v < text->GetValueCount(); ++v) {
      const std::string& value = text->Values()[static_cast<std::size_t>(v)];
      if (value.empty()) continue;
      text->SetString(v, convert(value, element.GetValueRep()));
    }
  }
}

// Calls `visit` with every non-empty value of a text VR of the dataset and
// its items.
template <class Visit>
void VisitTexts(const TDicomDataset& dataset, const Visit& visit) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item) VisitTexts(sequence->GetItem(item), visit);
      continue;
    }
    // The selection must match that of ConvertElements, because the trial in
    // ConvertDatasetFromUTF8 relies on seeing exactly the values that would be rewritten.
    if (!IsEncodedVR(element.GetValueRep())) continue;
    auto* text = dynamic_cast<TStringDataElement*>(&element);
    if (!text) continue;
    for (const std::string& value : text->Values()) {
      if (!value.empty()) visit(value);
    }
  }
}

void Warn(const std::string& message) {
  try {
    GlobalLog().Warning(std::string(kLogTag) + message);
  } catch (const std::exception&) {
    // No process log (a tool or a test): the conversion itself succeeded.
  }
}

// True when there is nothing to convert. A list that names UTF-8 beside other sets does not count.
bool IsUTF8Only(const TDicomCharsets& charsets) {
  return charsets.size() == 1 && charsets[0].IconvName == kUTF8;
}

}  // namespace

// An unknown term is returned as it stands, so a name iconv happens to know still works.
// ReadableCharsets deals with the rest when decoding.
std::string DicomCharsetToIconvName(std::string_view term) {
  const int row = FindTerm(term);
  return row < 0 ? std::string(term) : std::string(DicomCharsetIconvNames[static_cast<std::size_t>(row)]);
}

std::string DicomCharsetToEscape(std::string_view term) {
  const int row = FindTerm(term);
  return row < 0 ? std::string() : std::string(DicomCharsetEscapes[static_cast<std::size_t>(row)]);
}

// Not an exact inverse of the table: "ISO_IR 159" and "ISO_IR 87" share the name ISO-2022-JP-2,
// which comes back as "ISO 2022 IR 87". The exact names must be tested before the general
// "ISO-IR-" prefix, or ISO-IR-149 would become "ISO_IR 149".
std::string IconvNameToDicomCharset(std::string_view iconvName) {
  if (iconvName == "X0201") return "ISO 2022 IR 13";
  if (iconvName == kUTF8) return std::string(kUTF8Term);
  if (iconvName == "ISO-IR-149") return "ISO 2022 IR 149";
  if (iconvName == "ISO-IR-87") return "ISO 2022 IR 87";
  // The multi-byte sets of the table, so that (0008,0005) receives a
  // defined term for them too.
  if (iconvName == "SJIS") return "ISO_IR 13";
  if (iconvName == "EUC-KR") return "ISO 2022 IR 149";
  if (iconvName == "ISO-2022-JP-2") return "ISO 2022 IR 87";
  // "ISO-IR-100" becomes "ISO_IR 100". Other names pass through, which suits GB18030, where term
  // and iconv name are the same.
  if (iconvName.starts_with("ISO-IR-")) return "ISO_IR " + std::string(iconvName.substr(7));
  return std::string(iconvName);
}

TDicomCharsets BuildCharsetList(TDataElement* element) {
  TDicomCharsets charsets;
  if (!element) return charsets;
  const int count = element->GetValueCount();
  charsets.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string value = UpperAscii(dicomio::TrimBoth(element->GetString(i)));
    if (value.empty()) {
      // An empty value is legal, typically the first of several, and must keep its position
      // because the first entry is the default set.
      charsets.push_back({std::string(kLatin1), {}});
      continue;
    }
    bool iso2022 = false;
    if (value.starts_with("ISO 2022 ")) {
      iso2022 = true;
      const std::size_t at = value.find("ISO 2022 IR ");
      // Replaces the 12 characters of the prefix, so "ISO 2022 IR 100" becomes "ISO_IR 100" and
      // can be found in the table.
      if (at != std::string::npos) value.replace(at, 12, "ISO_IR ");
    }
    // Senders write the separators of the defined terms in every way.
    if (value.starts_with("ISO") && value.size() > 7) {
      // "ISO-IR-100" and "ISO IR_100" both become "ISO_IR 100". The length test above keeps both
      // positions inside the string.
      value[3] = '_';
      value[6] = ' ';
    }
    // Only terms written in the "ISO 2022" form receive an escape sequence, so a plain "ISO_IR
    // 100" is not a set that text can switch to.
    charsets.push_back(
        {DicomCharsetToIconvName(value), iso2022 ? DicomCharsetToEscape(value) : std::string()});
  }
  return charsets;
}

// Guarantees at least one entry, Latin-1 for a null or empty element, so callers may use
// charsets[0] without a check.
TDicomCharsets GetElementCharsets(TDataElement* element) {
  TDicomCharsets charsets = BuildCharsetList(element);
  if (charsets.empty()) charsets.push_back({std::string(kLatin1), {}});
  return charsets;
}

TDicomCharsets GetDatasetCharsets(const TDicomDataset& dataset) {
  return GetElementCharsets(dataset.FindElement(tags::SpecificCharacterSet));
}

// Sets one value of (0008,0005) and leaves no gaps. With one value present, index 0 replaces it,
// index 1 appends and index 2 throws.
void SetDatasetCharset(TDicomDataset& dataset, int index, std::string_view iconvName) {
  if (iconvName == "ISO-IR-6" && index == 0) return;
  TDataElement* element = dataset.FindElement(tags::SpecificCharacterSet);
  if (!element) {
    if (index != 0) {
      throw EDicomDatasetException("Error while setting charset to dicom dataset. Dataelement not found.");
    }
    element = dataset.AddNewElement(tags::SpecificCharacterSet);
  }
  if (index < 0 || element->GetValueCount() < index)
    throw EDicomException("Wrong dataset index for charset.");
  const std::string term = IconvNameToDicomCharset(iconvName);
  if (term.empty()) throw EDicomException("Charset not found.");
  if (element->GetValueCount() == index) {
    element->AddString(term);
  } else {
    element->SetString(index, term);
  }
}

std::string DecodeDicomString(std::string_view raw, TValueRep vr, const TDicomCharsets& charsets) {
  if (!IsDecodedVR(vr) || charsets.empty()) return std::string(raw);
  TConversionSet set;
  // Works on a copy because ReadableCharsets rewrites the names, and the caller's list must stay
  // as it is.
  TDicomCharsets readable = charsets;
  ReadableCharsets(readable, set);
  return Decode(raw, vr, readable, set);
}

// Names iconv does not know are not replaced here; the text then comes back unconverted.
std::string EncodeDicomString(std::string_view text, TValueRep vr, const TDicomCharsets& charsets) {
  if (!IsEncodedVR(vr) || charsets.empty()) return std::string(text);
  TConversionSet set;
  return Encode(text, vr, charsets, set);
}

// The sets are read before anything changes, and (0008,0005) is rewritten after the values. A
// dataset already in UTF-8 returns early and is left as it was.
void ConvertDatasetToUTF8(TDicomDataset& dataset) {
  TDicomCharsets charsets = GetDatasetCharsets(dataset);
  if (IsUTF8Only(charsets)) return;
  TConversionSet set;
  const std::vector<std::string> unknown = ReadableCharsets(charsets, set);
  ConvertElements(dataset,
                  [&](std::string_view value, TValueRep vr) { return Decode(value, vr, charsets, set); });
  // The old element is removed whole, so none of its further values remain beside the UTF-8 term.
  if (TDataElement* old = dataset.FindElement(tags::SpecificCharacterSet)) dataset.RemoveElement(old);
  if (TDataElement* mark = dataset.AddNewElement(tags::SpecificCharacterSet)) mark->AddString(kUTF8Term);
  for (const std::string& name : unknown)
    Warn("Unknown character set \"" + platform::LogSafeText(name) + "\" read as ISO-IR-100.");
  if (set.replaced)
    Warn("Text values held bytes invalid in their character set; they were replaced by U+FFFD.");
}

void ConvertDatasetFromUTF8(TDicomDataset& dataset, TDataElement* target) {
  const TDicomCharsets charsets = GetElementCharsets(target);
  TDataElement* mark = dataset.FindElement(tags::SpecificCharacterSet);
  // The dataset must name UTF-8 as its one character set, the state ConvertDatasetToUTF8 leaves.
  // Otherwise the values could be in some other encoding, and encoding them again would garble
  // them.
  if (!mark || mark->GetValueCount() != 1 ||
      !SameTextAscii(dicomio::TrimBoth(mark->GetString(0)), kUTF8Term)) {
    throw EDicomException("Charset not found.");
  }
  if (IsUTF8Only(charsets)) return;
  const bool named = target && target->GetValueCount() > 0;
  if (!named) {
    // Without a character set asked for, the answer is in the default
    // repertoire when its values allow, else in Latin-1, else it stays in
    // UTF-8: a value is never altered to fit, and the answer names its set.
    bool ascii = true;
    // Kept apart from the set used for the real conversion. The converted text is thrown away and
    // only the `replaced` flag matters, so the dataset does not change during the trial.
    TConversionSet probe;
    VisitTexts(dataset, [&](const std::string& value) {
      if (probe.replaced) return;
      if (std::all_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return;
      // One character above 0x7F rules out the default repertoire; the trial conversion then shows
      // whether Latin-1 can hold the value.
      ascii = false;
      (void)probe.Convert(value, kUTF8, charsets[0].IconvName);
    });
    // ASCII bytes are the same in UTF-8 and in the default repertoire, so removing the mark is all
    // that is needed.
    if (ascii) {
      dataset.RemoveElement(mark);
      return;
    }
    // Some value does not fit Latin-1. Nothing has been written yet, so the dataset stays valid
    // UTF-8 under its existing mark.
    if (probe.replaced) return;
  }
  TConversionSet set;
  ConvertElements(dataset,
                  [&](std::string_view value, TValueRep vr) { return Encode(value, vr, charsets, set); });
  if (!named) {
    mark->Clear();
    mark->AddString(IconvNameToDicomCharset(charsets[0].IconvName));
  } else {
    mark->Clear();
    mark->AddString(IconvNameToDicomCharset(charsets[0].IconvName));
  }
  // Can be true only for a set that was asked for: without one, the trial above has already
  // returned if a character did not fit.
  if (set.replaced) {
    Warn("Text values held characters that " + charsets[0].IconvName +
         " cannot hold; they were replaced by \"?\".");
  }
}

// Opens and closes a descriptor per call. A pair of names iconv does not know returns the text
// unchanged, and replacements are not reported to the caller.
std::string IconvConvert(std::string_view text, std::string_view from, std::string_view to) {
  TConversion conversion{std::string(from), std::string(to)};
  if (!conversion.Usable()) return std::string(text);
  bool replaced = false;
  return conversion.Convert(text, replaced);
}

// Tests the pair by opening a temporary conversion, which is closed again at the end of the
// expression.
bool IconvCanConvert(std::string_view from, std::string_view to) {
  return TConversion{std::string(from), std::string(to)}.Usable();
}
