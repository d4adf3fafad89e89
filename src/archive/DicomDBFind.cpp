/*
 * Turns a dataset of DICOM query keys into one SQL select and answers it from the datasets stored
 * in the rows found. A finder copies the keys and converts the copy to UTF-8, then collects one
 * condition per key, with patient identifiers resolved through the identity map rather than a
 * column. The statement text and its parameter list grow together, because a parameter is named by
 * its position in that list. The size check comes before the statement is opened. Each row's
 * stored datasets are then merged into a response, which is converted to the character set of the
 * original keys as its last content step.
 */
#include "archive/DicomDBFind.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "db/DBInterface.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

using platform::Join;

// For these value representations "*" and "?" are ordinary characters, so a UI key "1.2.*" is
// compared for equality. A representation not listed here takes wildcards by default.
bool IsNoWildcardVR(TValueRep vr) {
  switch (vr) {
    case VR_AS:
    case VR_AT:
    case VR_DA:
    case VR_DS:
    case VR_DT:
    case VR_FL:
    case VR_FD:
    case VR_IS:
    case VR_OB:
    case VR_OF:
    case VR_OW:
    case VR_SL:
    case VR_SQ:
    case VR_SS:
    case VR_TM:
    case VR_UI:
    case VR_UL:
    case VR_UN:
    case VR_US:
      return true;
    default:
      return false;
  }
}

// Ages count as ranges here, so MatchKind reports dmkRange for them, but BuildCondition then gives
// no condition for an age range.
bool IsDateTimeRangeVR(TValueRep vr) { return vr == VR_AS || vr == VR_DA || vr == VR_DT || vr == VR_TM; }
bool IsFloatRangeVR(TValueRep vr) { return vr == VR_DS || vr == VR_FL || vr == VR_FD; }
bool IsIntegerRangeVR(TValueRep vr) {
  return vr == VR_AT || vr == VR_IS || vr == VR_SL || vr == VR_SS || vr == VR_UL || vr == VR_US;
}

bool HasWildcard(std::string_view text) { return text.find_first_of("*?") != std::string_view::npos; }

// Replaces one character by one, "12*" to "12%" and "A?B" to "A_B", so the character count stays
// the same. BuildCondition compares that count with the column length afterwards.
std::string WildcardsToLike(std::string_view text) {
  std::string like(text);
  for (char& c : like) {
    if (c == '*') {
      c = '%';
    } else if (c == '?') {
      c = '_';
    }
  }
  return like;
}

// A copy of every element; date-time elements keep their range forms.
std::unique_ptr<TDicomDataset> CopyKeys(TDicomDataset& keys) {
  // The conversion to UTF-8 rewrites the dataset it is given. Cloning leaves the caller's keys as
  // they came, and their character set element is needed again when the responses are converted.
  auto copy = std::make_unique<TDicomDataset>();
  copy->SetSorted(keys.Sorted());
  for (int i = 0; i < keys.GetCount(); ++i) copy->AddElement(keys.GetElement(i).Clone());
  return copy;
}

}  // namespace

// ------------------------------------------------------------------- basics

std::optional<std::string> TextAsColumnHolds(std::string value, std::size_t length, std::uint32_t tag,
                                             TValueRep vr) {
  // The length is in characters, not bytes: 64 letters "é" take 128 bytes in UTF-8 and still fit a
  // column of 64.
  if (length == 0 || platform::CountUTF8Characters(value) <= length) return value;
  // The storing path refuses a longer identifier rather than cut it.
  if (IsIdentifierAttribute(tag, vr)) return std::nullopt;
  // With a length of 4, "ABCDEF" becomes "ABCD". Cutting by characters also keeps a multi-byte
  // character whole.
  return std::string(platform::FirstUTF8Characters(value, length));
}

TDicomDBBasicFind::TDicomDBBasicFind() = default;

TDicomDBBasicFind::~TDicomDBBasicFind() = default;

// Without an access object there is no log, and LogLine then drops the line silently.
TBufferedEventLog* TDicomDBBasicFind::Log() const { return DB != nullptr ? DB->GetLog() : nullptr; }

void TDicomDBBasicFind::LogLine(TEventType type, const std::string& line) const {
  if (TBufferedEventLog* log = Log()) log->Log(type, line);
}

// The name is the list size before the append: with two entries, "X" is stored as "2=X" and ":2"
// is returned. Removing or reordering entries later would break the names already written into the
// statement.
std::string TDicomDBBasicFind::AddParam(TSQLParamList& params, const std::string& value) {
  const std::string name = std::to_string(params.size());
  params.push_back(name + "=" + value);
  return ":" + name;
}

std::string TDicomDBBasicFind::FormatSQLDateTime(double value) {
  // An empty result tells the callers that the value has no SQL form; they check for it before
  // building a cast.
  if (!std::isfinite(value)) return {};
  // Milliseconds first, so that 23:59:59.9996 does not print as 24:00:00.
  const double totalMs = std::round(value * 86400000.0);
  // Converting a double outside the range of int64 is undefined in C++, so huge values leave
  // before the cast below.
  if (std::fabs(totalMs) > 1e15) return {};
  const auto ms = static_cast<std::int64_t>(totalMs);
  std::int64_t days = ms / 86400000;
  std::int64_t rest = ms % 86400000;
  // Integer division truncates towards zero, so a time before day 0 leaves a negative rest. For
  // -0.25 the rest is -21600000 ms; adding a day gives 64800000 ms, which is 18:00 on day -1.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int year = 0, month = 0, day = 0;
  TDateTimeDataElement::DecodeCivilDate(static_cast<double>(days), year, month, day);
  if (year < 1 || year > 9999) return {};
  const std::int64_t seconds = rest / 1000;
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", year, month, day,
                static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
  return text;
}

// Seventeen significant digits are enough to restore the same binary64. The value must be finite,
// since the text of an infinity or NaN has no exponent to take apart; BuildCondition tests for
// this first.
std::string TDicomDBBasicFind::FormatSQLFloat(double value) {
  char text[40];
  std::snprintf(text, sizeof(text), "%.16E", value);
  std::string digits(text);
  // printf writes at least two exponent digits; the form has three.
  const std::size_t e = digits.find('E');
  // Skips the "E" and the sign, leaving the exponent digits. For 150 these are "02", padded to
  // "002", and the result is " 1.5000000000000000E+002".
  std::string exponent = digits.substr(e + 2);
  while (exponent.size() < 3) exponent.insert(exponent.begin(), '0');
  // A blank takes the place of the minus sign. The signbit test catches negative zero, which is
  // not below 0 but which printf already writes with a "-".
  std::string result = value < 0 || std::signbit(value) ? "" : " ";
  result += digits.substr(0, e + 2) + exponent;
  return result;
}

// The order of the tests decides the result. A sequence is a list from two items on, universal
// with none and dmkSequence with exactly one, so BuildCondition can rely on item 0 there.
// Wildcards count only in a single value: the two values "A*" and "B" are compared literally, as a
// list.
TDicomMatchKind TDicomDBBasicFind::MatchKind(TDataElement& key) {
  const TValueRep vr = key.GetValueRep();
  const int count = key.GetValueCount();
  const bool sequence = dynamic_cast<TSequenceDataElement*>(&key) != nullptr;
  if (sequence && count >= 2) return dmkItemList;
  if (count == 0) return dmkUniversal;
  if (sequence) return dmkSequence;
  if (!IsNoWildcardVR(vr) && count == 1 && HasWildcard(key.GetString(0))) return dmkWildcard;
  // For dates the element's own range type decides, not the number of values, so an open range
  // with one bound is recognised too. Two plain dates stay a list.
  if (auto* dated = dynamic_cast<TDateTimeDataElement*>(&key)) {
    if (IsDateTimeRangeVR(vr) && dated->RangeType() != TDateTimeDataElement::kNoRange) return dmkRange;
  } else if (dynamic_cast<TFloatDataElement*>(&key) != nullptr) {
    // Two numbers mean a range and not two alternatives: 10 and 20 ask for everything from 10 to
    // 20, while 10, 20 and 30 are three single values.
    if (IsFloatRangeVR(vr) && count == 2) return dmkRange;
  } else if (dynamic_cast<TIntegerDataElement*>(&key) != nullptr) {
    if (IsIntegerRangeVR(vr) && count == 2) return dmkRange;
  }
  return dmkSingleOrList;
}

// Sorts the key by MatchKind, finds its column through the map and writes the SQL for that kind.
// An empty condition means that the key does not restrict the rows, so callers must leave it out
// of their "and" chain. Sequence members come back through this method with the sequence's path as
// parent.
void TDicomDBBasicFind::BuildCondition(std::string& condition, TDataElement& key, std::string_view parentPath,
                                       TSQLParamList& params) const {
  condition.clear();
  std::string path = parentPath.empty() ? TagToTagText(key.GetTag())
                                        : std::string(parentPath) + "_" + TagToTagText(key.GetTag());
  const TDicomMatchKind kind = MatchKind(key);
  if (kind == dmkUniversal) return;
  // A sequence has no comparison of its own; the members of its single item are matched by their
  // longer paths. Members without a value are skipped, and all conditions found must hold
  // together.
  if (kind == dmkSequence) {
    TDicomDataset& item = key.GetItem(0);
    std::vector<std::string> parts;
    for (int i = 0; i < item.GetCount(); ++i) {
      TDataElement& member = item.GetElement(i);
      if (member.GetValueCount() == 0) continue;
      std::string part;
      BuildCondition(part, member, path, params);
      if (!part.empty()) parts.push_back(std::move(part));
    }
    // The parts need no outer brackets: callers join conditions with "and", and the lists joined
    // with "or" below bring their own.
    condition = Join(parts, " and ");
    return;
  }

  // Without a map the column is empty and the method returns, so the use of Map below needs no
  // test of its own.
  const std::string column = Map ? Map->GetColumnName(path, true, Level) : std::string();
  if (column.empty()) return;
  const TValueRep vr = key.GetValueRep();
  const std::uint32_t tag = key.GetTag();
  const std::size_t length = Map->GetTextColumnLength(path, Level);
  auto* dated = dynamic_cast<TDateTimeDataElement*>(&key);

  switch (kind) {
    case dmkSingleOrList: {
      std::vector<std::string> parts;
      for (int i = 0; i < key.GetValueCount(); ++i) {
        if (dated != nullptr && vr != VR_AS) {
          // The value is the parsed date-time, never the key's text.
          const std::string stamp = FormatSQLDateTime(key.GetDateTime(i));
          // The stamp goes into the statement text instead of a parameter. It comes from
          // FormatSQLDateTime and holds nothing but digits, "-", ":" and a blank.
          if (!stamp.empty()) parts.push_back(column + " = cast('" + stamp + "' as timestamp)");
        } else if (std::optional<std::string> held = TextAsColumnHolds(key.GetString(i), length, tag, vr)) {
          // Ages are stored as their text ("045Y").
          parts.push_back(column + " = " + AddParam(params, *held));
        }
      }
      // "or" binds weaker than "and", so without brackets a list would undo the other keys'
      // conditions. Values "A" and "B" on column c, with no parameters yet, give "(c = :0 or c =
      // :1)".
      if (parts.size() > 1) {
        condition = "(" + Join(parts, " or ") + ")";
      } else if (!parts.empty()) {
        condition = parts.front();
      } else if (dated == nullptr || vr == VR_AS) {
        // Every value was longer than any stored one.
        condition = kNoRowMatches;
      }
      return;
    }
    case dmkItemList: {
      std::vector<std::string> parts;
      for (int i = 0; i < key.GetValueCount(); ++i) {
        if (std::optional<std::string> held = TextAsColumnHolds(key.GetString(i), length, tag, vr))
          parts.push_back(column + " = " + AddParam(params, *held));
      }
      // An empty condition would make the caller drop the key and widen the result, so a list with
      // no value that fits is written as a condition that fails for every row.
      condition = parts.empty() ? std::string(kNoRowMatches) : "(" + Join(parts, " or ") + ")";
      return;
    }
    case dmkWildcard: {
      std::string value = WildcardsToLike(key.GetString(0));
      // The rows hold the first characters of longer values: a pattern
      // longer than the column matches by its first characters, and a
      // wildcard after them stands for what the column cut off.
      const bool cut = length > 0 && platform::CountUTF8Characters(value) > length;
      // With a column of 4 characters, "ABCDE*" becomes "ABCDE%", which is too long, and is cut to
      // "ABCD%".
      if (cut) value = std::string(platform::FirstUTF8Characters(value, length)) + "%";
      // True for a name whose only wildcard is one "*" at the end. "Doe*" becomes "starting with
      // :0" with "Doe" bound. A cut pattern that comes this way loses its "%" again and is then
      // exactly as long as the column, so it needs no cast.
      const std::size_t percent = value.find('%');
      if (vr == VR_PN && percent == value.size() - 1 && value.find('_') == std::string::npos) {
        // An empty parameter would be NULL and match nothing; a lone "*"
        // matches every row with a value.
        condition =
            column + " starting with " +
            (value.size() == 1 ? std::string("''") : AddParam(params, value.substr(0, value.size() - 1)));
      } else {
        // The value is bound once; the cast below wraps only the parameter's name.
        std::string pattern = AddParam(params, value);
        // A cut pattern is one character longer than the column, which a
        // parameter described by the column could not take.
        if (cut) pattern = "cast(" + pattern + " as varchar(" + std::to_string(length + 1) + "))";
        condition = column + " like " + pattern;
      }
      return;
    }
    case dmkRange: {
      if (dated != nullptr) {
        // An age range has no meaning against the stored age texts.
        if (vr == VR_AS) return;
        const int count = key.GetValueCount();
        // Both ends belong to the range. If either end has no SQL form, no half range is built
        // from the other one.
        if (dated->RangeType() == TDateTimeDataElement::kBetween && count == 2) {
          const std::string from = FormatSQLDateTime(key.GetDateTime(0));
          const std::string to = FormatSQLDateTime(key.GetDateTime(1));
          if (from.empty() || to.empty()) return;
          condition = "(" + column + " >= cast('" + from + "' as timestamp) and " + column + " <= cast('" +
                      to + "' as timestamp))";
        } else if (count >= 1 && dated->RangeType() != TDateTimeDataElement::kBetween) {
          const std::string bound = FormatSQLDateTime(key.GetDateTime(0));
          if (bound.empty()) return;
          // An "until" range has its bound as the upper end; the remaining one-sided form has it
          // as the lower end. Both include the bound itself.
          const char* op = dated->RangeType() == TDateTimeDataElement::kUntil ? " <= cast('" : " >= cast('";
          condition = column + op + bound + "' as timestamp)";
        }
        return;
      }
      if (dynamic_cast<TFloatDataElement*>(&key) != nullptr) {
        const double from = key.GetFloat(0), to = key.GetFloat(1);
        // FormatSQLFloat needs an exponent in the printed text, which infinities and NaN do not
        // have.
        if (!std::isfinite(from) || !std::isfinite(to)) return;
        condition = "(" + column + " >= " + FormatSQLFloat(from) + " and " + column +
                    " <= " + FormatSQLFloat(to) + ")";
        return;
      }
      // Only integer elements with exactly two values are left here, because MatchKind gives
      // dmkRange to nothing else. Values 10 and 20 give "(c >= 10 and c <= 20)".
      condition = "(" + column + " >= " + std::to_string(key.GetInteger(0)) + " and " + column +
                  " <= " + std::to_string(key.GetInteger(1)) + ")";
      return;
    }
    default:
      return;
  }
}

// Walks the keys, not the stored data, so stored elements that were not asked for stay out of the
// response. The worklist calls it several times on one result, so it reuses elements that are
// already there.
void TDicomDBBasicFind::FillResultDSWithDBDS(TDicomDataset& source, TDicomDataset& keys,
                                             TDicomDataset& result) const {
  for (int i = 0; i < keys.GetCount(); ++i) {
    TDataElement& key = keys.GetElement(i);
    const std::uint32_t tag = key.GetTag();
    // The callers set the response's character set themselves before the first call; copying the
    // stored one would contradict it.
    if (tag == tags::SpecificCharacterSet || tag == tags::QueryRetrieveLevel) continue;
    const bool sequence = dynamic_cast<TSequenceDataElement*>(&key) != nullptr;
    // The try block sits inside the loop, so one element that fails does not cost the response its
    // other keys. Inside a sequence the inner call catches its own failures.
    try {
      TDataElement* target = result.FindElement(tag);
      if (target == nullptr) target = result.AddNewElement(tag);
      if (target == nullptr) continue;
      TDataElement* stored = source.FindElement(tag);
      // The target was added above, so a key without a stored value is answered by an empty
      // element. In a merge, a dataset without a value leaves the value of an earlier one in
      // place.
      if (stored == nullptr || stored->GetValueCount() == 0) continue;
      if (sequence) {
        // Items are filled by position: in a sequence that started empty
        // item j is the one just appended.
        for (int j = 0; j < stored->GetValueCount(); ++j) {
          target->AddItem(std::make_unique<TDicomDataset>());
          if (key.GetValueCount() > 0)
            FillResultDSWithDBDS(stored->GetItem(j), key.GetItem(0), target->GetItem(j));
        }
      } else {
        target->Assign(*stored, 1);
      }
    } catch (const std::exception& e) {
      LogLine(etError, std::string("[DicomToDB] TDicomDBBasicFind.FillResultDSWithDBDS - ") +
                           (sequence ? "Exception while handling sequnce element. Tag: "
                                     : "Exception while assigning data element. Tag: ") +
                           TagToTagText(tag) + ". Message: " + e.what());
    }
  }
}

// Joins the tags with the same "_" as BuildCondition, so both write the same path for a nested
// key. An excluded sequence drops out together with its members.
void TDicomDBBasicFind::ListKeyPaths(TDicomDataset& keys, std::vector<std::string>& paths,
                                     const std::vector<std::uint32_t>& excluded, const std::string& prefix) {
  for (int i = 0; i < keys.GetCount(); ++i) {
    TDataElement& key = keys.GetElement(i);
    if (std::find(excluded.begin(), excluded.end(), key.GetTag()) != excluded.end()) continue;
    const std::string path = prefix + TagToTagText(key.GetTag());
    if (dynamic_cast<TSequenceDataElement*>(&key) != nullptr && key.GetValueCount() > 0) {
      ListKeyPaths(key.GetItem(0), paths, excluded, path + "_");
    } else {
      paths.push_back(path);
    }
  }
}

void TDicomDBBasicFind::CheckStatementSize(const std::string& sql, const TSQLParamList& params,
                                           std::string_view tag) const {
  // Both limits are inclusive: 1000 parameters pass, 1001 do not. This must run before the
  // statement is opened. The message gives sizes only and repeats none of the bound values.
  if (sql.size() <= kMaxStatementLength && params.size() <= kMaxParameters) return;
  const std::string message = "The query holds too many values for one statement (" +
                              std::to_string(params.size()) + " values, " + std::to_string(sql.size()) +
                              " characters).";
  LogLine(etWarning, "[" + std::string(tag) + "] " + message);
  throw EDicomDBFindException(message);
}

bool TDicomDBBasicFind::IsIdentityKey(const TDicomDataset& keys, std::uint32_t tag) {
  if (tag == tags::PatientID || tag == tags::OtherPatientIDs || tag == tags::OtherPatientIDsSequence)
    return true;
  // An issuer belongs to the identifier beside it. Without a Patient ID value it is an ordinary
  // key and keeps its own column condition.
  if (tag != tags::IssuerOfPatientID) return false;
  TDataElement* id = keys.FindElement(tags::PatientID);
  return id != nullptr && id->GetValueCount() > 0;
}

// Splits the identifiers into exact ones, which the identity map resolves to server patient IDs
// now, and patterns, which the statement itself matches against the map table. An exact identifier
// that the map does not know adds no term, so callers must treat true with no terms as "no
// patient" and not as "no restriction".
bool TDicomDBBasicFind::BuildIdentityTerms(const TDicomDataset& keys, TSQLParamList& params, bool exactIssuer,
                                           bool firstKnownOnly, std::vector<std::string>& terms) const {
  terms.clear();
  TArrayOfPatientID ids;
  GetPatientIDs(keys, ids);
  if (ids.empty()) return false;
  TArrayOfPatientID exact, patterns;
  for (const TDICOMPatID& id : ids) {
    // The identifiers are alternatives, so one that matches everybody makes the whole group
    // meaningless. A "*" with an issuer still restricts and goes on as a pattern.
    if (id.PatientID == "*" && id.IssuerOfPatientID.empty()) return false;
    (HasWildcard(id.PatientID) ? patterns : exact).push_back(id);
  }
  // The terms are alternatives: a pattern among them can match any
  // patient, and then the identifiers restrict the read to no key.
  TKeyedRead* keyed = patterns.empty() ? keyedRead_ : nullptr;
  if (keyed != nullptr) {
    // The map read below waits for the pending rows of these identifiers.
    for (const TDICOMPatID& id : exact) keyed->Add(TReadKeys::TKind::PatientID, id.PatientID);
  }
  if (!exact.empty() && DB != nullptr) {
    std::vector<std::string> found;
    if (firstKnownOnly) {
      std::string serverPatId;
      DB->FindServerPatID(serverPatId, exact, exactIssuer);
      if (!serverPatId.empty()) found.push_back(std::move(serverPatId));
    } else {
      found = DB->GetServerPatIDs(exact);
    }
    for (const std::string& serverPatId : found) {
      // Pending rows of a known patient may carry none of these identifiers
      // (an object filed under another of the patient's identifiers).
      if (keyed != nullptr) keyed->Add(TReadKeys::TKind::ServerPatient, serverPatId);
      terms.push_back("(p.id = " + AddParam(params, serverPatId) + ")");
    }
  }
  // Viewers routinely send "*" or "12*"; such identifiers are matched in
  // the identity map itself.
  for (const TDICOMPatID& id : patterns) {
    // The subselect refers to p.id, so the statement around it must give the patients table the
    // alias "p". For "12*" with issuer "HOSP" the parameters "12%" and "HOSP" are appended, in the
    // order in which the term names them.
    std::string term =
        "EXISTS (select * from PATIENTIDMAP pim where pim.SERVERPATID = p.id and pim.DICOMHL7PATIENTID "
        "like " +
        AddParam(params, WildcardsToLike(id.PatientID));
    if (!id.IssuerOfPatientID.empty()) {
      term += " and pim.DICOMHL7ISSUER = " + AddParam(params, id.IssuerOfPatientID);
    } else if (exactIssuer) {
      term += " and pim.DICOMHL7ISSUER is null";
    }
    terms.push_back(term + ")");
  }
  return true;
}

// --------------------------------------------------------- one-table finder

TDicomDBSingleTableFind::TDicomDBSingleTableFind(TDBInterface& db, std::string tableName, std::string alias,
                                                 std::unique_ptr<TSingleDatasetDBMap> map)
    : TableName(std::move(tableName)), Alias(std::move(alias)) {
  // DB and Map belong to the base class and cannot stand in the initialiser list. BuildStatement
  // casts Map back to TSingleDatasetDBMap, so a map of another type must not replace it.
  DB = &db;
  Map = std::move(map);
}

TDicomDBSingleTableFind::~TDicomDBSingleTableFind() = default;

// Builds all conditions over one shared parameter list, so the identity terms added last continue
// its numbering. A known Patient ID alone gives "select * from patients p where ( (p.id = :0) )".
std::string TDicomDBSingleTableFind::BuildStatement(TDicomDataset& keys, TSQLParamList& params) {
  // This switches the caller's own dataset, not just the copy made below.
  keys.SetQueryMode(true);
  // Keys arrive in any character set; the database holds UTF-8.
  std::unique_ptr<TDicomDataset> copy = CopyKeys(keys);
  ConvertDatasetToUTF8(*copy);
  const auto& row = static_cast<TSingleDatasetDBMap&>(*Map).Row();

  std::vector<std::string> conditions;
  for (int i = 0; i < copy->GetCount(); ++i) {
    TDataElement& key = copy->GetElement(i);
    const std::uint32_t tag = key.GetTag();
    // At the top level, Patient ID and its issuer get no column condition in any table. For the
    // patients table they come back below as identity terms; other tables can be restricted to a
    // patient by the server patient ID.
    if (tag == tags::SpecificCharacterSet || tag == tags::QueryRetrieveLevel || tag == tags::PatientID ||
        tag == tags::IssuerOfPatientID)
      continue;
    if (key.GetValueCount() == 0) continue;
    // The server patient ID is the primary "id" in the patients table and a SERVERPATID column
    // elsewhere. A table with neither ignores the key.
    if (tag == tags::ServerPatientID) {
      if (IsPatients()) {
        conditions.push_back(Alias + ".id = " + AddParam(params, key.GetString(0)));
      } else if (row.FindItem("serverpatid") != nullptr) {
        conditions.push_back(Alias + ".SERVERPATID = " + AddParam(params, key.GetString(0)));
      }
      continue;
    }
    std::string condition;
    BuildCondition(condition, key, {}, params);
    if (!condition.empty()) conditions.push_back(std::move(condition));
  }

  if (IsPatients()) {
    std::vector<std::string> terms;
    if (BuildIdentityTerms(*copy, params, false, false, terms)) {
      // No terms means that the identifiers belong to no known patient. Some condition must still
      // be added, or the select would return whatever patients the other keys allow.
      if (terms.empty()) {
        const std::string name = std::to_string(params.size());
        params.push_back(name + "=Unknown");
        conditions.push_back("(p.id = :" + name + ")");
      } else {
        conditions.push_back("( " + Join(terms, " or ") + " )");
      }
    }
  }

  std::string sql = "select * from " + TableName + " " + Alias;
  if (!conditions.empty()) sql += " where " + Join(conditions, " and ");
  if (!OrderBy.empty()) sql += " order by " + OrderBy;
  return sql;
}

std::unique_ptr<TDicomDataset> TDicomDBSingleTableFind::BuildResponse(TBaseDataset& row,
                                                                      TDicomDataset& keys) {
  auto response = std::make_unique<TDicomDataset>();
  // ISO_IR 192 is the DICOM name for UTF-8, the form in which the stored values are copied in. The
  // conversion at the end starts from it.
  response->AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
  TRepDataItem* serverPatId = IsPatients() ? row.FindItem("id") : row.FindItem("serverpatid");
  TDataElement* serverPatIdElement = nullptr;
  if (WithServerPatID && serverPatId != nullptr) {
    serverPatIdElement =
        &response->AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
  }
  if (std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(row, "dicomdataset")) {
    FillResultDSWithDBDS(*stored, keys, *response);
  }
  // Written after the fill, because the keys may ask for the same tag and the stored dataset could
  // then have set it. The row's own column wins, and an empty column leaves the element empty.
  if (serverPatIdElement != nullptr) {
    const std::string value = serverPatId->GetAsString();
    serverPatIdElement->Clear();
    if (!value.empty()) serverPatIdElement->AddString(value);
  }
  // Must stay last: values added after the conversion would still be UTF-8 in a response that may
  // declare another character set.
  ConvertDatasetFromUTF8(*response, keys.FindElement(tags::SpecificCharacterSet));
  return response;
}

std::unique_ptr<TDatasetList> TDicomDBSingleTableFind::FindDicom(TDicomDataset& keys) {
  TSQLParamList params;
  const std::string sql = BuildStatement(keys, params);
  LogLine(etDebug, "[DicomToDB] TDicomDBSingleTableFind.FindDicom - SQL: " + sql);
  CheckStatementSize(sql, params, "DicomToDB");
  std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(sql, &params, kMaxRows);
  auto responses = std::make_unique<TDatasetList>();
  // Passes the original keys and not the UTF-8 copy, since the response is converted to the
  // character set they name.
  for (int i = 0; i < rows->GetCount(); ++i) responses->Add(BuildResponse(rows->GetItem(i), keys));
  return responses;
}

// Runs the same statement as FindDicom but hands out the raw rows, so no merge and no character
// set conversion takes place.
std::unique_ptr<TBaseDataList> TDicomDBSingleTableFind::FindDB(TDicomDataset& keys) {
  TSQLParamList params;
  const std::string sql = BuildStatement(keys, params);
  LogLine(etDebug, "[DicomToDB] TDicomDBSingleTableFind.FindDB - SQL: " + sql);
  CheckStatementSize(sql, params, "DicomToDB");
  return DB->OpenSQLParamList(sql, &params, kMaxRows);
}

std::unique_ptr<TDicomDataset> TDicomDBSingleTableFind::GetQueryTemplate() {
  std::unique_ptr<TRepDataset> row = DB->NewDataset(TableName);
  // The template is derived from the table's columns, so a table that the access object cannot
  // describe is an error and not an empty template.
  if (!row) throw EDatasetDBMapException("Unable to find database table " + TableName);
  std::unique_ptr<TDicomDataset> keys = DBSetToDicomSet(*row, true, true);
  // The same two cases in which BuildStatement accepts the server patient ID as a key.
  if (WithServerPatID && (IsPatients() || row->FindItem("serverpatid") != nullptr)) {
    keys->AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
  }
  return keys;
}

// Both names matter here: IsPatients compares the table name with "patients" exactly, and the
// identity terms name the alias "p" literally.
TDicomDBPatientsFind::TDicomDBPatientsFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "patients", "p", std::make_unique<TPatientsDatasetDBMap>(db)) {}

TDicomDBVisitFind::TDicomDBVisitFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "visit", "v", std::make_unique<TVisitDatasetDBMap>(db)) {}

TDicomDBImgServReqFind::TDicomDBImgServReqFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "ImagServRequ", "isr", std::make_unique<TImgServReqDatasetDBMap>(db)) {}

TDicomDBReqProcedureFind::TDicomDBReqProcedureFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "RequesProced", "rp", std::make_unique<TReqProcedureDatasetDBMap>(db)) {}

TDicomDBSchProStepFind::TDicomDBSchProStepFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "ScheProcStep", "sps", std::make_unique<TSchProStepDatasetDBMap>(db)) {}

TDicomDBMPPSFind::TDicomDBMPPSFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "mpps", "mp", std::make_unique<TMPPSDatasetDBMap>(db)) {}

TDicomDBGeneralScheduledWorklistFind::TDicomDBGeneralScheduledWorklistFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "GPSPS", "gpsps", std::make_unique<TGenPurSchedDatasetDBMap>(db)) {}

TDicomDBHangProtFind::TDicomDBHangProtFind(TDBInterface& db)
    : TDicomDBSingleTableFind(db, "hanginprotoc", "hp", std::make_unique<THangProtDatasetDBMap>(db)) {}

// ---------------------------------------------------------------- worklist

namespace {

// Starts with the column list and ends with a blank, so that "where" can follow directly. The
// inner joins drop a step that lacks its procedure, request or patient; the left joins keep a step
// without visit or episode. The "...ds" names must match kWorklistDatasets, which reads the
// columns by them.
constexpr std::string_view kWorklistFrom =
    "sps.dicomdataset as spsds, rp.dicomdataset as rpds, isr.dicomdataset as isrds, p.dicomdataset as pds, "
    "v.dicomdataset as vds, se.dicomdataset as seds FROM SCHEPROCSTEP sps inner join REQUESPROCED rp on "
    "(rp.dcm401001 = sps.dcm401001) inner join IMAGSERVREQU isr on (isr.dcm080050 = rp.dcm080050) left join "
    "VISIT "
    "v on (v.dcm380010 = rp.dcm380010) inner join PATIENTS p on (p.id = isr.SERVERPATID) left join "
    "SERVICEPISOD se "
    "on (se.dcm380060 = isr.dcm380060) ";

// The stored datasets in the order they answer: a later one overrides.
constexpr std::array<std::string_view, 6> kWorklistDatasets = {"spsds", "rpds", "isrds",
                                                               "pds",   "vds",  "seds"};

// For log lines only: each value is followed by a blank, and a missing element gives an empty
// text.
std::string CharsetText(TDataElement* element) {
  std::string text;
  if (element == nullptr) return text;
  for (int i = 0; i < element->GetValueCount(); ++i) text += element->GetString(i) + " ";
  return text;
}

}  // namespace

// Unlike the one-table finder, it takes keys that are already copied and converted, and it leaves
// the other patient ID forms to the identity terms as well. With no usable key the select covers
// the whole worklist, up to the row limit of the caller.
std::string TDicomDBMWLFind::BuildStatement(TDicomDataset& keys, TSQLParamList& params) {
  std::vector<std::string> conditions;
  for (int i = 0; i < keys.GetCount(); ++i) {
    TDataElement& key = keys.GetElement(i);
    if (key.GetTag() == tags::SpecificCharacterSet || key.GetTag() == tags::QueryRetrieveLevel) continue;
    if (key.GetValueCount() == 0) continue;
    // A modality scans one of the patient's identifiers, often without its
    // issuer: the identity map matches it, an absent issuer any issuer.
    if (IsIdentityKey(keys, key.GetTag())) continue;
    std::string condition;
    BuildCondition(condition, key, {}, params);
    if (!condition.empty()) conditions.push_back(std::move(condition));
  }
  std::vector<std::string> terms;
  if (BuildIdentityTerms(keys, params, false, false, terms)) {
    if (terms.empty()) {
      // An empty parameter stays NULL: no patient matches.
      conditions.push_back("(p.id = " + AddParam(params, "") + ")");
    } else if (terms.size() == 1) {
      // A single term brings its own brackets; several alternatives need a common pair to hold
      // against the "and" around them.
      conditions.push_back(terms.front());
    } else {
      conditions.push_back("( " + Join(terms, " or ") + " )");
    }
  }
  std::string sql = "SELECT ";
  sql += kWorklistFrom;
  if (!conditions.empty()) sql += "where " + Join(conditions, " and ");
  return sql;
}

std::unique_ptr<TDatasetList> TDicomDBMWLFind::FindDicom(TDBInterface& db, TDicomDataset& keys,
                                                         const std::vector<std::uint32_t>& tagsToEmpty) {
  // Set before anything else, since logging, the map and the identity lookup all go through DB.
  DB = &db;
  Map = std::make_unique<TMWLDatasetDBMap>(db);
  TSQLParamList params;
  keys.SetQueryMode(true);
  std::unique_ptr<TDicomDataset> copy = CopyKeys(keys);
  ConvertDatasetToUTF8(*copy);
  const std::string sql = BuildStatement(*copy, params);
  // The bound values are patient data and secrets: only their count is logged.
  LogLine(etDebug, "[RisDicomToDB] TDicomDBMWLFind.FindDicom - SQL: " + sql +
                       "; Params: " + std::to_string(params.size()) + ".");
  // Read from the original keys, because the copy has been converted to UTF-8 by now.
  LogLine(etDebug, "[RisDicomToDB] TDicomDBMWLFind.FindDicom - Requested charset is: \"" +
                       CharsetText(keys.FindElement(tags::SpecificCharacterSet)) + "\".");
  CheckStatementSize(sql, params, "RisDicomToDB");

  std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(sql, &params, kMaxRows);
  auto responses = std::make_unique<TDatasetList>();
  for (int r = 0; r < rows->GetCount(); ++r) {
    TBaseDataset& row = rows->GetItem(r);
    auto response = std::make_unique<TDicomDataset>();
    response->AddNewElement(tags::SpecificCharacterSet)->AddString("ISO_IR 192");
    // The order sets the priority: a value present in both the step and the patient dataset is
    // answered from the patient. A joined row that is absent yields no dataset and is passed over.
    for (std::string_view column : kWorklistDatasets) {
      if (std::unique_ptr<TDicomDataset> stored = DicomDatasetFromBlob(row, column)) {
        FillResultDSWithDBDS(*stored, keys, *response);
      }
    }
    // Done after all six datasets are merged, or a later one could fill the tag again. The element
    // itself stays in the response, without a value.
    for (std::uint32_t tag : tagsToEmpty) {
      TDataElement* element = response->FindElement(tag);
      if (element != nullptr && element->GetValueCount() > 0) element->Clear();
    }
    ConvertDatasetFromUTF8(*response, keys.FindElement(tags::SpecificCharacterSet));
    responses->Add(std::move(response));
  }

  std::string cuts;
  // Runs on the converted responses, so the strings are measured in the form in which they are
  // returned. The cuts of all responses are gathered into one log line.
  for (int i = 0; i < responses->GetCount(); ++i) TruncateOverlongStrings(responses->GetItem(i), cuts);
  if (!cuts.empty()) LogLine(etInfo, "[RisDicomToDB] TDicomDBMWLFind.FindDicom - " + cuts);
  if (responses->GetCount() > 0) {
    // The first response can stand for the rest, since all were converted with the same key
    // element.
    LogLine(etDebug, "[RisDicomToDB] TDicomDBMWLFind.FindDicom - Response charset is: \"" +
                         CharsetText(responses->GetItem(0).FindElement(tags::SpecificCharacterSet)) + "\".");
  }
  Map.reset();
  return responses;
}
