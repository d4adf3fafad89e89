/*
 * Builds REST answers as JSON text and reads JSON request bodies into a database row and, if
 * asked, a DICOM dataset. The answer methods append to one string: a shared head opens the
 * objects, helpers add members, and a closing literal must match the braces and brackets opened
 * before it. Comma placement travels between the member helpers as a flag passed by reference.
 * Reading parses the whole body first, then looks up each column by its name and finally walks the
 * same object again for DICOM attributes. Refusals leave as ERESTComunicationException, and by
 * then the row or dataset may already hold part of the body.
 */
#include "rest/base/RESTJSONComunication.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "db/DatabaseStructure.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "platform/Text.h"
#include "rest/base/detail/RESTForms.h"

using platform::AppendJSONString;
using restdetail::TElementClass;
using json = nlohmann::json;

namespace {

// Opens the root and "rsp" objects and ends in a comma, so at least one member must follow. kTail
// closes just these two objects; answers that open more write a longer literal of their own.
constexpr std::string_view kOkHead = R"({"rsp":{"stat":"ok",)";
constexpr std::string_view kTail = "}}";

// "name": with the name written as a JSON string.
void AppendKey(std::string& out, std::string_view name) {
  AppendJSONString(out, name);
  out += ':';
}

// Seventeen significant digits let a reader get the same double back, so 0.1 appears as
// 0.10000000000000001. The longest such text, like -1.7976931348623157e+308, has 24 characters and
// fits the buffer.
void AppendNumber(std::string& out, double value) {
  // JSON has no form for NaN and the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.17g", value);
  out += buf;
}

// A data column that holds a value as "name":["text"].
void AppendValueArrays(std::string& out, const TBaseDataset& row, bool& first) {
  // The first three columns are left out here and in TableStructure. The caller passes first as
  // false when a member such as "id" already stands in the object.
  for (int i = 3; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    // Unset and secret columns vanish together with their names. The test comes before the comma,
    // so a skipped column leaves no stray separator.
    if (!item.IsSet() || restdetail::IsSecretColumn(item.Name())) continue;
    if (!first) out += ',';
    first = false;
    AppendKey(out, item.Name());
    out += '[';
    std::string scratch;
    AppendJSONString(out, restdetail::ItemText(item, scratch));
    out += ']';
  }
}

// Declared ahead because members and values call each other: a sequence value holds a dataset with
// members of its own.
void AppendDicomMembers(std::string& out, TDicomDataset& dataset, bool& first, int depth);

// Writes the values of one element as an array, so an element without values still gives [] and
// valid JSON after its key.
void AppendDicomValues(std::string& out, TDataElement& element, int depth) {
  out += '[';
  const int count = element.GetValueCount();
  const TElementClass kind = restdetail::ElementClass(element);
  // Binary content is not sent; such an element shows as an empty array, whatever its value count.
  if (kind != TElementClass::Binary) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) out += ',';
      switch (kind) {
        case TElementClass::Text:
          AppendJSONString(out, element.GetString(i));
          break;
        case TElementClass::DateTime:
          AppendJSONString(out, restdetail::DateTimeText(element.GetDateTime(i), element.GetValueRep()));
          break;
        case TElementClass::Decimal:
          AppendNumber(out, element.GetFloat(i));
          break;
        case TElementClass::Integer:
          out += std::to_string(element.GetInteger(i));
          break;
        case TElementClass::Sequence: {
          // The outermost dataset has depth 0 and each nested item adds one, so items down to
          // depth kMaxRESTBodyDepth are written. This bounds the recursion, and the exception
          // drops the partly built answer.
          if (depth >= kMaxRESTBodyDepth)
            throw ERESTComunicationException("Sequences are nested too deeply.");
          out += '{';
          // Each item is an object of its own and needs a fresh comma flag; reusing the outer one
          // would put a comma right after the brace.
          bool firstMember = true;
          AppendDicomMembers(out, element.GetItem(i), firstMember, depth + 1);
          out += '}';
          break;
        }
        case TElementClass::Binary:
          break;
      }
    }
  }
  out += ']';
}

// Continues an object the caller has opened and leaves the braces to it, which lets one method
// serve both the answer's dataset and sequence items.
void AppendDicomMembers(std::string& out, TDicomDataset& dataset, bool& first, int depth) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    if (!first) out += ',';
    first = false;
    AppendKey(out, restdetail::DicomMemberName(element.GetTag()));
    AppendDicomValues(out, element, depth);
  }
}

// The compact form for lists: it starts at column 0, writes the first column as "id" and gives
// values as plain strings, not arrays.
void AppendPlainRow(std::string& out, const TBaseDataset& row) {
  out += '{';
  for (int i = 0; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (i > 0) out += ',';
    AppendKey(out, i == 0 ? std::string_view("id") : std::string_view(item.Name()));
    std::string scratch;
    // A secret column keeps its name but gets an empty text, so rows of one table have the same
    // members.
    AppendJSONString(out, restdetail::IsSecretColumn(item.Name()) ? std::string_view()
                                                                  : restdetail::ItemText(item, scratch));
  }
  out += '}';
}

// --- Reading ---------------------------------------------------------------

[[noreturn]] void Refuse(const std::string& message) { throw ERESTComunicationException(message); }

// The text of a leaf value: strings as they are, numbers and booleans in
// their textual form; null, objects and arrays have none.
std::string LeafText(const json& value, std::string_view name) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // For these types dump gives the bare JSON form, such as true or 12, without quotation
      // marks.
      return value.dump();
    default:
      // Refuse does not return, so no path reaches the end of the function without a value.
      Refuse("The value of \"" + std::string(name) + "\" is no text, number or boolean.");
  }
}

// A value must have the JSON type the DICOM JSON model gives its VR: a
// string for the text, name, date and time VRs, an integer for AT, SL, SS,
// UL and US, a number for FL and FD. IS and DS take a number, as the model
// writes them, or their text. Without this a number sent for a name or an
// identifier would be stored as its digits, and a text sent for a number
// read as whatever it happens to parse to. VRs the dictionary does not know
// take any leaf, as before.
void CheckEntryType(const json& entry, TValueRep vr, std::string_view name) {
  // Names the expected kind for the message. A matching entry returns from inside the switch; only
  // a mismatch reaches Refuse below.
  const char* what = "text";
  switch (vr) {
    case VR_IS:
    case VR_DS:
      if (entry.is_number() || entry.is_string()) return;
      what = "number";
      break;
    case VR_AT:
    case VR_SL:
    case VR_SS:
    case VR_UL:
    case VR_US:
      // The parser keeps 3.0 as a floating point number, so it is refused here although its value
      // is whole.
      if (entry.is_number_integer()) return;
      what = "integer";
      break;
    case VR_FL:
    case VR_FD:
      if (entry.is_number()) return;
      what = "number";
      break;
    case VR_UN:
    case VR_XS:
    case VR_NONE:
      return;
    default:
      if (entry.is_string()) return;
      break;
  }
  Refuse("The member \"" + std::string(name) + "\" must hold a " + what + ", not " + entry.type_name() + ".");
}

// The item object a sequence member gives: the first entry of an array of
// item objects, as the answers write a sequence, or the "dataset" of an
// object. None for an empty array or an object without "dataset".
const json* SequenceItem(const json& member, std::string_view name) {
  // Only the first item counts, since a row column can hold a single text. The returned pointer
  // leads into the parsed document and is valid only while that lives.
  if (member.is_array()) {
    if (member.empty()) return nullptr;
    if (!member.front().is_object())
      Refuse("The member \"" + std::string(name) + "\" must hold item objects.");
    return &member.front();
  }
  if (!member.is_object())
    Refuse("The member \"" + std::string(name) +
           "\" must be an array of item objects or an object with a "
           "\"dataset\".");
  const auto inner = member.find("dataset");
  if (inner == member.end()) return nullptr;
  if (!inner->is_object())
    Refuse("The member \"dataset\" of \"" + std::string(name) + "\" must be an object.");
  return &*inner;
}

// Looks a column name up in a dataset object; false when not found.
bool LookUp(const json& object, std::string_view name, std::string& text) {
  // The column name is a path cut at underscores, one level per call. For "dcmabc_def" the head is
  // "dcmabc" and the rest "def", which becomes "dcmdef" and is looked up in the first item of
  // "dcmabc". The head is lower-cased while the search is exact, so body members must be in lower
  // case to be found.
  const std::size_t cut = name.find('_');
  const std::string head = platform::LowerAscii(name.substr(0, cut));
  const bool dicom = head.starts_with("dcm");
  const auto member = object.find(head);
  if (member == object.end()) return false;
  // Without an underscore, substr has taken the whole name, and this is the last level of the
  // path.
  if (cut == std::string_view::npos) {
    const json* leaf = &*member;
    if (member->is_array()) {
      // An empty array counts as not found, so the caller leaves the column as it was.
      if (member->empty()) return false;
      leaf = &member->front();
    }
    // Only names that begin with "dcm" and map to a tag are checked against the dictionary; other
    // columns take any leaf that LeafText accepts.
    if (std::uint32_t tag = 0; dicom && restdetail::MemberNameToTag(head, tag))
      CheckEntryType(*leaf, DataDictionary().GetValueRep(tag), head);
    text = LeafText(*leaf, head);
    return true;
  }
  std::string rest(name.substr(cut + 1));
  // The prefix stands once at the front of the column name, but the members inside the items carry
  // it too, so it is put back for each level.
  if (dicom) rest.insert(0, "dcm");
  const json* item = SequenceItem(*member, head);
  return item != nullptr && LookUp(*item, rest, text);
}

// Accepts a number or a text that parses as one, so 1.5 and "1.5" give the same value.
double EntryNumber(const json& entry) {
  if (entry.is_number()) return entry.get<double>();
  double value = 0.0;
  if (entry.is_string() && restdetail::TryParseNumber(entry.get_ref<const std::string&>(), value))
    return value;
  Refuse("The value " + entry.dump() + " is not a number.");
}

// The parser stores 5 as unsigned and -5 as signed, and is_number_integer is true for both, hence
// the exclusion in the first test. Unsigned values pass up to 9223372036854775807;
// 9223372036854775808 would turn negative in the cast and is refused. Texts, which CheckEntryType
// lets through for IS, go to the text parser.
std::int64_t EntryInteger(const json& entry) {
  if (entry.is_number_integer() && !entry.is_number_unsigned()) return entry.get<std::int64_t>();
  if (entry.is_number_unsigned()) {
    const auto value = entry.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
  } else if (entry.is_string()) {
    return restdetail::ParseIntegerText(entry.get_ref<const std::string&>());
  }
  Refuse("The value " + entry.dump() + " is not a 64-bit integer.");
}

// Declared ahead because AddItem fills each new item through it, and it calls AddItem for
// sequences.
void AddAttributes(const json& object, TDicomDataset& dataset, int& items);

void SetValue(TDataElement& element, TElementClass kind, int index, const json& entry,
              std::string_view name) {
  CheckEntryType(entry, element.GetValueRep(), name);
  // Values already present are overwritten by position and further ones appended: with two stored
  // values and three entries, indexes 0 and 1 replace and index 2 adds. The casts to void give
  // both arms of the conditional the same type.
  const bool append = index >= element.GetValueCount();
  switch (kind) {
    case TElementClass::Text: {
      const std::string text = LeafText(entry, name);
      append ? static_cast<void>(element.AddString(text)) : element.SetString(index, text);
      break;
    }
    case TElementClass::DateTime: {
      const double value = restdetail::ParseDateTimeText(LeafText(entry, name));
      append ? static_cast<void>(element.AddDateTime(value)) : element.SetDateTime(index, value);
      break;
    }
    case TElementClass::Decimal: {
      const double value = EntryNumber(entry);
      append ? static_cast<void>(element.AddFloat(value)) : element.SetFloat(index, value);
      break;
    }
    case TElementClass::Integer: {
      const std::int64_t value = EntryInteger(entry);
      append ? static_cast<void>(element.AddInteger(value)) : element.SetInteger(index, value);
      break;
    }
    // AddAttributes handles sequences and skips binary elements before it comes here; the cases
    // only complete the switch.
    case TElementClass::Sequence:
    case TElementClass::Binary:
      break;
  }
}

// The counter is shared by the whole body, nested items included, so many small sequences cannot
// get past the limit. It is tested before the item is allocated.
void AddItem(TDataElement& sequence, const json& object, int& items) {
  if (++items > kMaxRESTSequenceItems) Refuse("The body holds too many sequence items.");
  auto item = std::make_unique<TDicomDataset>();
  // The item is filled while still owned here; if a nested member is refused, it is freed and
  // never reaches the sequence.
  AddAttributes(object, *item, items);
  sequence.AddItem(std::move(item));
}

void AddAttributes(const json& object, TDicomDataset& dataset, int& items) {
  for (const auto& [name, value] : object.items()) {
    std::uint32_t tag = 0;
    // Members that name no tag are skipped without an error, because the same object also carries
    // plain row columns.
    if (!restdetail::MemberNameToTag(name, tag)) continue;
    TDataElement* element = restdetail::FindOrAddElement(dataset, tag);
    if (element == nullptr) continue;
    const TElementClass kind = restdetail::ElementClass(*element);
    if (kind == TElementClass::Sequence) {
      // An array of item objects, as the answers write a sequence, or one
      // item as an object with "dataset", as the row columns read it. The
      // body gives the sequence whole: an update replaces its items rather
      // than doubling them.
      element->Clear();
      // An empty array adds nothing, so the sequence ends up without items.
      if (value.is_array()) {
        for (const json& entry : value) {
          if (!entry.is_object()) Refuse("The member \"" + name + "\" must hold item objects.");
          AddItem(*element, entry, items);
        }
      } else if (const json* item = SequenceItem(value, name)) {
        AddItem(*element, *item, items);
      }
      continue;
    }
    if (kind == TElementClass::Binary) continue;
    // Only leaf values are inside the try. Refusals from nested items were already worded for
    // their own member and pass through unchanged.
    try {
      if (value.is_array()) {
        int index = 0;
        for (const json& entry : value) SetValue(*element, kind, index++, entry, name);
      } else {
        // A bare value is treated like an array with one entry.
        SetValue(*element, kind, 0, value, name);
      }
    } catch (const ERESTComunicationException&) {
      // The value parsers know the text, not the member it came from; the
      // answer names the member and leaves the value out.
      restdetail::RefuseMemberValue(name, kind);
    }
  }
}

}  // namespace

// The cast to unsigned matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
// otherwise be negative, pass the test for control characters and be escaped.
std::string EscapeJSONText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') {
      platform::AppendJSONEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string TRESTJSONComunication::Error(TFailureCode code, std::string_view detail) const {
  const std::string message = FailureMessage(code, detail);
  std::string out = R"({"rsp":{"stat":"fail","err":{"msg":)";
  // Escaped once, by the writer: a client that decodes the answer reads
  // the message as it was written.
  AppendJSONString(out, message);
  out += R"(,"code":)";
  out += std::to_string(static_cast<int>(code));
  // Closes "err", "rsp" and the root.
  out += "}}}";
  return out;
}

std::string TRESTJSONComunication::OkWithID(std::string_view id) const {
  std::string out(kOkHead);
  AppendKey(out, "id");
  // The id is escaped here and once more by the writer. An id a"b first becomes a\"b and is
  // written as "a\\\"b", so a decoding client receives a\"b.
  AppendJSONString(out, EscapeJSONText(id));
  out += kTail;
  return out;
}

std::string TRESTJSONComunication::NamedValue(std::string_view name, std::string_view value) const {
  const std::string key = EscapeJSONText(name);
  // The head has already written "stat". Comparing the escaped key is enough, since escaping
  // leaves these four letters unchanged.
  if (key == "stat") Refuse("An answer cannot carry a second member \"stat\".");
  std::string out(kOkHead);
  AppendKey(out, key);
  AppendJSONString(out, EscapeJSONText(value));
  out += kTail;
  return out;
}

std::string TRESTJSONComunication::DatasetWithID(std::string_view id, const TBaseDataset& row) const {
  std::string out(kOkHead);
  out += R"("dataset":{"id":)";
  AppendJSONString(out, id);
  // The id has already been written, so whatever follows needs a comma first.
  bool first = false;
  // A stored DICOM dataset takes precedence; the plain columns are written only when the row
  // yields none.
  if (std::unique_ptr<TDicomDataset> dataset = restdetail::LoadDatasetColumn(row); dataset != nullptr) {
    AppendDicomMembers(out, *dataset, first, 0);
  } else {
    AppendValueArrays(out, row, first);
  }
  out += "}}}";
  return out;
}

// A list is built by this call, one AppendDatasetListRow per row and then EndDatasetList, all on
// the same string. The codec keeps no state between the calls.
void TRESTJSONComunication::BeginDatasetList(std::string& out) const {
  out += kOkHead;
  out += R"("datasets":[)";
}

void TRESTJSONComunication::AppendDatasetListRow(std::string& out, const TBaseDataset& row,
                                                 bool first) const {
  // The caller must pass true for the first row and false for the others, or the commas of the
  // array come out wrong.
  if (!first) out += ',';
  AppendPlainRow(out, row);
}

void TRESTJSONComunication::EndDatasetList(std::string& out) const { out += "]}}"; }

std::string TRESTJSONComunication::SeriesWithInstances(std::string_view id, const TBaseDataset& series,
                                                       const TBaseDataList& instances) const {
  std::string out(kOkHead);
  out += R"("series":{"id":)";
  AppendJSONString(out, id);
  bool first = false;
  AppendValueArrays(out, series, first);
  out += R"(,"instances":[)";
  for (int i = 0; i < instances.GetCount(); ++i) {
    const TBaseDataset& instance = instances.GetItem(i);
    // Checked before anything of the instance is written; a row of another type refuses the whole
    // answer.
    if (dynamic_cast<const TRepDataset*>(&instance) == nullptr) {
      Refuse("An instance row is no row of a replicated table.");
    }
    if (i > 0) out += ',';
    out += '{';
    // Instance objects carry no separate id, so their first column must come without a comma.
    bool firstMember = true;
    AppendValueArrays(out, instance, firstMember);
    out += '}';
  }
  // Closes the instance array, the series, "rsp" and the root.
  out += "]}}}";
  return out;
}

// Describes columns by name, type name and size and writes no values. The comma test uses the same
// start index 3 as the loop.
std::string TRESTJSONComunication::TableStructure(const TBaseDataset& row) const {
  std::string out(kOkHead);
  out += R"("dataset":{)";
  for (int i = 3; i < row.GetCount(); ++i) {
    const TRepDataItem& item = row.GetItem(i);
    if (i > 3) out += ',';
    AppendKey(out, item.Name());
    out += R"({"type":)";
    AppendJSONString(out, DBFieldTypeName(item.Kind()));
    out += R"(,"length":)";
    out += std::to_string(item.Size());
    out += '}';
  }
  out += "}}}";
  return out;
}

// Splits at the first equals sign only: "a=b=c" gives name a and value b=c, while a text without
// one becomes the value of an empty name.
std::string TRESTJSONComunication::NameValueList(const std::vector<std::string>& pairs) const {
  std::string out(kOkHead);
  out += R"("datasets":[{)";
  // All pairs share one object, so names must be unique; two texts without an equals sign clash as
  // well. The views point into pairs, which outlives the set.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string& pair = pairs[i];
    const std::size_t eq = pair.find('=');
    const std::string_view text(pair);
    const std::string_view name = eq == std::string::npos ? std::string_view() : text.substr(0, eq);
    const std::string_view value = eq == std::string::npos ? text : text.substr(eq + 1);
    if (!names.insert(name).second) Refuse("The list names \"" + std::string(name) + "\" twice.");
    if (i > 0) out += ',';
    AppendKey(out, name);
    AppendJSONString(out, value);
  }
  out += "}]}}";
  return out;
}

void TRESTJSONComunication::ParseDataset(std::string_view body, TBaseDataset& row,
                                         TDicomDataset* dicom) const {
  json document;
  try {
    // The depth is checked while parsing, so a body nested too deeply is stopped before its whole
    // tree is built. Returning true keeps each parsed value.
    document = json::parse(body, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxRESTBodyDepth) throw ERESTComunicationException("The body is nested too deeply.");
      return true;
    });
  } catch (const json::exception& e) {
    // Turns the library's syntax errors into the exception type that other refusals use.
    Refuse(e.what());
  }
  if (!document.is_object()) Refuse("The body is no JSON object.");
  const auto found = document.find("dataset");
  if (found == document.end() || !found->is_object()) Refuse("The body has no object \"dataset\".");
  const json& object = *found;
  // Columns the body does not mention keep their value, so a partial body works as an update.
  // Secret columns cannot be set through a body.
  for (int i = 0; i < row.GetCount(); ++i) {
    TRepDataItem& item = row.GetItem(i);
    if (restdetail::IsSecretColumn(item.Name())) continue;
    std::string text;
    if (!LookUp(object, item.Name(), text)) continue;
    restdetail::SetColumnText(item, text);
  }
  if (dicom != nullptr) {
    // The item count starts anew for each body and runs through all nesting levels.
    int items = 0;
    AddAttributes(object, *dicom, items);
  }
}
