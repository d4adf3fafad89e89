/*
 * Serves database tables over REST: a request that names a table, and perhaps a row ID, becomes a
 * search, a read, an insert, an update or a delete, answered in the format of Codec.
 * DispatchTableRequest finds the table in the Registry, sets TableName, TableDescription and ID,
 * checks what the table allows and calls one handler, so the handlers rely on those fields being
 * set. A handler first presets the answer and checks the session's right. Sessions without the
 * read right may still read archive tables through access rules, added to the SQL as a condition
 * on alias a. Patients and orders are written through their own stores, other tables directly.
 */
#include "rest/base/CommonDBRESTHtmlObject.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>

#include "archive/OrderStore.h"
#include "archive/PatientStore.h"
#include "db/AccessLog.h"
#include "db/DBInterface.h"
#include "dicom/data/Anonymiser.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/TagUtils.h"
#include "dicom/data/TransferSyntax.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/HugeStream.h"
#include "host/Log.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "rest/base/RestSearchFilter.h"
#include "session/SessionInfo.h"

namespace {

constexpr std::string_view kLogTag = "[REST] ";
constexpr std::string_view kNotFound = "Function not found: ";
// The longest patient ID or issuer the patient-ID map holds.
constexpr std::size_t kMaxPatientIDLength = 68;

// Attributes whose values identify something: cutting them would make them
// name another thing, so a value too long fails the request.
constexpr std::uint32_t kIdentifierTags[] = {0x00100020, 0x00080050, 0x00401001,
                                             0x00400009, 0x00380060, 0x00380010};

using platform::LowerAscii;

using platform::SameTextAscii;

// A text shorter than the prefix compares unequal, because substr stops at the end of the text
// instead of failing.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, which lets DecodeRestId leave a
// malformed escape as it is.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Longest value of the value representations with a 16-bit length: a
// longer one cannot be written into the row's stored dataset.
constexpr std::int64_t kMaxShortFormValue = 0xFFFF;

// The column name of the first attribute of `dataset` (its items
// included) whose value is longer than its value representation can
// carry; empty when there is none.
std::string FirstUnstorableValue(TDicomDataset& dataset, const std::string& prefix = {}) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    const std::string path = prefix + TagToTagText(element.GetTag());
    // A sequence is judged by the values inside its items, not by its own length. The path grows
    // by "_" and the nested tag, so attribute BBBBBBBB inside sequence AAAAAAAA is reported as the
    // column of AAAAAAAA_BBBBBBBB.
    if (auto* sequence = dynamic_cast<TSequenceDataElement*>(&element)) {
      for (int item = 0; item < sequence->GetValueCount(); ++item) {
        std::string found = FirstUnstorableValue(sequence->GetItem(item), path + "_");
        if (!found.empty()) return found;
      }
      continue;
    }
    // The length is asked for in the same transfer syntax that StoreDatasetBlob writes, so it is
    // the stored size that counts: 65535 passes and 65536 does not.
    if (IsShortFormVR(element.GetValueRep()) &&
        element.GetValueLength(true, TExplicitVRLittleEndian) > kMaxShortFormValue)
      return TagPathToDBColumnName(path);
  }
  return {};
}

}  // namespace

// Turns percent escapes of a request path into bytes. "a%41" gives "aA", while "50%" and "%zz"
// come out unchanged, because an incomplete or non-hex escape is copied literally. Decoding
// happens once: "%2541" gives "%41", since the index moves past the whole escape.
std::string DecodeRestId(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist before they are read. For "%41" at index 0 the test is 0 + 2 < 3 and
    // holds; for "%4" it is 0 + 2 < 2 and the percent sign is copied.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

namespace {

// An absent column and an unset value both give an empty string, so callers may ask a table for
// serverpatid or dcm20000e without knowing whether it has them.
std::string ItemText(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// The registry name of the service-episode table differs from the
// database's.
std::string DatabaseTable(const std::string& table) { return std::string(RestDatabaseTable(table)); }

// Password digests and salts stay in the server: every row of the parties
// table answered to a client has them empty.
void HideSecrets(TBaseDataset& row) {
  // Works on the row in memory and must run before the row is handed to Codec; the database keeps
  // its values.
  if (!SameTextAscii(row.TableName(), "users")) return;
  for (std::string_view name : {"passwd", "salt"}) {
    if (TRepDataItem* item = row.FindItem(name)) item->Clear();
  }
}

// Values of a row kept across a body's parse, put back afterwards.
class TKeptItems {
 public:
  TKeptItems(const TBaseDataset& row, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      // Columns the table does not have are skipped, so one list of names serves tables with and
      // without a digest or salt.
      if (const TRepDataItem* item = row.FindItem(name)) kept_.emplace_back(std::string(name), item->Clone());
    }
  }
  void Restore(TBaseDataset& row) const {
    for (const auto& [name, saved] : kept_) {
      TRepDataItem* item = row.FindItem(name);
      if (item == nullptr) continue;
      // A value that was unset must become unset again, otherwise the body could fill a column
      // that had been empty.
      if (!saved->IsSet()) {
        item->Clear();
      } else if (item->Kind() == ftDateTime) {
        // Date-times are carried over as date-times, not through their text form, so the restored
        // stamp does not depend on how text is formatted or parsed.
        item->SetAsDateTime(saved->GetAsDateTime());
      } else {
        item->SetAsString(saved->GetAsString());
      }
    }
  }

 private:
  // Holds its own clones, so parsing a body into the row cannot change the saved values.
  std::vector<std::pair<std::string, std::unique_ptr<TRepDataItem>>> kept_;
};

// Names the table has no column for are ignored, as in TKeptItems.
void ClearItems(TBaseDataset& row, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (TRepDataItem* item = row.FindItem(name)) item->Clear();
  }
}

// Never gives null: a missing column, an unset value and an empty blob all yield an empty dataset,
// so UpdateRow can parse a body into the result either way. The syntax must stay the one
// StoreDatasetBlob uses.
std::unique_ptr<TDicomDataset> LoadDatasetBlob(TBaseDataset& row) {
  auto dataset = std::make_unique<TDicomDataset>();
  TRepDataItem* item = row.FindItem("dicomdataset");
  if (item == nullptr || !item->IsSet()) return dataset;
  TStream& blob = item->GetAsBlob();
  if (blob.GetSize() == 0) return dataset;
  // The stream's position may be anywhere after earlier use; loading has to start at the first
  // byte.
  blob.SetPosition(0);
  dataset->LoadFromStream(blob, TExplicitVRLittleEndian);
  return dataset;
}

// The row must have a dicomdataset column, as the item is used without a check. UpdateRow and
// InsertRow get here only after finding that column.
void StoreDatasetBlob(TBaseDataset& row, TDicomDataset& dataset) {
  TMemoryStream blob;
  dataset.SaveToStream(blob, TExplicitVRLittleEndian);
  blob.SetPosition(0);
  row.FindItem("dicomdataset")->SetAsBlob(blob);
}

// Sets the first value and leaves further values of the attribute alone, adding the attribute when
// it is absent. If it cannot be added, the dataset stays unchanged and the caller is not told.
void SetFirstString(TDicomDataset& dataset, std::uint32_t tag, std::string_view value) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr) element = dataset.AddNewElement(tag);
  if (element == nullptr) return;
  if (element->GetValueCount() == 0) {
    element->AddString(value);
  } else {
    element->SetString(0, value);
  }
}

// The VR of the attribute a "dcm" column names (its last path part).
TValueRep ColumnVR(std::string_view column) {
  std::string path = DBColumnNameToTagPath(column);
  // An empty path or one equal to the column name means that the column stands for no attribute,
  // so there is no tag to look up.
  if (path.empty() || path == column) return VR_UN;
  // A nested attribute's path lists its sequences first, with 8 characters per tag. For
  // AAAAAAAA_BBBBBBBB, 17 characters long, the cut starts at 17 - 8 = 9 and leaves BBBBBBBB.
  if (path.size() > 8) path = path.substr(path.size() - 8);
  return DataDictionary().GetValueRep(TagTextToTag(path));
}

// The search filters, made once per database object, table and column
// choice: each knows its select text and column kinds, and builds
// statements on any thread.
class TSearchFilterCache {
 public:
  std::shared_ptr<const TRestSearchFilter> Get(const TDBInterface& db, const std::string& table,
                                               const std::string& idField,
                                               const std::vector<std::string>& extraColumns) {
    // The key holds everything the filter is built from. For table study with id field id and one
    // extra column x it reads "<address>|study|id|x", so another column choice gets a filter of
    // its own.
    std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&db)) + "|" + table + "|" + idField;
    for (const std::string& column : extraColumns) key += "|" + column;
    {
      std::scoped_lock lock(mutex_);
      if (auto it = filters_.find(key); it != filters_.end()) return it->second;
    }
    // The filter is built with the lock released, so a slow table lookup does not hold up other
    // requests. Two threads may then build the same filter at once.
    std::unique_ptr<TRepDataset> row = db.NewDataset(RestDatabaseTable(table));
    // A table that is not found leaves no entry behind, so the next request looks it up again.
    if (!row) return nullptr;
    auto filter = std::make_shared<const TRestSearchFilter>(*row, idField, extraColumns);
    std::scoped_lock lock(mutex_);
    // If another thread stored the key in the meantime, try_emplace keeps that entry and returns
    // it, and the filter built here is dropped. All callers thus share one filter per key.
    return filters_.try_emplace(key, std::move(filter)).first->second;
  }

 private:
  // Guards filters_; nothing else is done under it.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const TRestSearchFilter>> filters_;
};

std::shared_ptr<const TRestSearchFilter> SearchFilter(const TDBInterface& db, const std::string& table,
                                                      const std::string& idField,
                                                      const std::vector<std::string>& extraColumns) {
  // One cache for the whole process, made on first use; the language guarantees that concurrent
  // first calls construct it once.
  static TSearchFilterCache cache;
  return cache.Get(db, table, idField, extraColumns);
}

}  // namespace

TCommonDBRESTHtmlObject::TCommonDBRESTHtmlObject() = default;

TCommonDBRESTHtmlObject::~TCommonDBRESTHtmlObject() = default;

const TPageCommands* TCommonDBRESTHtmlObject::CommandTable() const {
  // The table is static because its address is returned and must outlive the call.
  static constexpr TPageCommand kRows[] = {
      {kGet | kPost | kPut | kDelete, "db", "", RunMember<&TCommonDBRESTHtmlObject::DispatchTableRequest>,
       ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

// Replaces whatever the answer held, content type and kind included, so it can be called at any
// point of a handler. It does not stop the handler: callers return right after it.
void TCommonDBRESTHtmlObject::AnswerError(TFailureCode code, THttpStatus status, const std::string& detail) {
  Answer().ContentType = PageContentType;
  Answer().Kind = 0;
  Answer().Text = Codec ? Codec->Error(code, detail) : std::string();
  Answer().Status = status;
}

// Sets only text and status. Content type and kind must already come from BeginAnswer, which the
// write handlers call first.
void TCommonDBRESTHtmlObject::AnswerOkWithID(const std::string& id, THttpStatus status) {
  Answer().Text = Codec ? Codec->OkWithID(id) : std::string();
  Answer().Status = status;
}

std::string TCommonDBRESTHtmlObject::NamedValueText(const std::string& name, const std::string& value) const {
  return Codec ? Codec->NamedValue(name, value) : std::string();
}

// Does nothing here. InsertRow calls it once the dataset blob is stored and before the duplicate
// and required-field checks, so an id or field filled in at this point is still checked, but does
// not reach the blob.
void TCommonDBRESTHtmlObject::PrepareInsert(TRepDataset& /*row*/) {}

// Clears any earlier answer and presets the status. FindRows also uses the preset as a marker: a
// status that differs from it shows that BuildRestWhereClause has already answered with an error.
void TCommonDBRESTHtmlObject::BeginAnswer(THttpStatus preset) {
  Answer().ContentType = PageContentType;
  Answer().Kind = 0;
  Answer().Text.clear();
  Answer().Status = preset;
}

// An empty right name is refused, so an object with no right configured for an operation denies it
// to everyone.
bool TCommonDBRESTHtmlObject::SessionHasRight(const std::string& right) const {
  return Session != nullptr && !right.empty() && Session->HasRight(right);
}

// True only for a session that lacks the full read right but has access rules, and only on objects
// marked with PacsTables. The full right wins, so such a session reads without any rule condition.
bool TCommonDBRESTHtmlObject::ReadsThroughAccessRules() const {
  return PacsTables && Session != nullptr && !SessionHasRight(ReadRight) && !Session->PacsAccessRules.empty();
}

// True may mean filtered access only. A handler that returns row data must therefore also apply
// AccessRuleCondition.
bool TCommonDBRESTHtmlObject::HasReadAccess() const {
  return SessionHasRight(ReadRight) || ReadsThroughAccessRules();
}

std::string TCommonDBRESTHtmlObject::AccessRuleCondition() const {
  if (!ReadsThroughAccessRules() || TableDescription == nullptr) return std::string();
  // The rules are conditions over the archive's four tables as the DICOM
  // query joins them; a row is admitted when one of its instances meets a
  // rule.
  std::string alias;
  const std::string table = LowerAscii(TableName);
  if (table == "patients") {
    alias = "p";
  } else if (table == "study") {
    alias = "st";
  } else if (table == "dicomseries") {
    alias = "se";
  } else if (table == "dicominstan") {
    alias = "i";
  } else {
    // The rules cannot be applied to a table outside the four, so a session that depends on them
    // gets no rows from it.
    return "(1 = 0)";
  }
  std::string rules;
  for (const std::string& rule : Session->PacsAccessRules) {
    if (!rules.empty()) rules += " or ";
    // Each rule has its own parentheses, so an "or" or "and" inside one cannot combine with its
    // neighbours.
    rules += "(" + rule + ")";
  }
  return "exists (select 1 from PATIENTS p inner join STUDY st on (p.id = st.SERVERPATID) inner join "
         "DICOMSERIES se on (st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = "
         "se.dcm20000E) where " +
         alias + ".id = a.id and (" + rules + "))";
}

// A failure to record is logged as a warning and goes no further, so a request that has already
// been carried out still gets its answer. Without a session there is no user to record and nothing
// is written.
void TCommonDBRESTHtmlObject::LogAccess(const std::string& seriesUid, const std::string& serverPatId,
                                        const std::string& module, const std::string& subModule,
                                        int accessType) const {
  if (Session == nullptr) return;
  try {
    GlobalAccessLog().AddAccess(Session->UserID, Request().RemoteIP, serverPatId, seriesUid, module,
                                subModule, accessType);
  } catch (const std::exception& e) {
    GlobalLog().Warning(std::string(kLogTag) + "Unable to record an access. Message: " + e.what());
  }
}

std::string TCommonDBRESTHtmlObject::ReadBody() const {
  if (Request().Body == nullptr) return std::string();
  // Rewinds first, so the whole body is returned even if part of the stream was read before.
  Request().Body->SetPosition(0);
  return Request().Body->ReadRest();
}

// Returns 1 when an answer has been set, refusals included, and 2 with an ErrorMessage when
// nothing here serves the request. The table's own permissions are checked here, the session's
// rights in the handlers. PUT with an ID updates and without one inserts like POST; POST with an
// ID and DELETE without one match no branch and give 2.
int TCommonDBRESTHtmlObject::DispatchTableRequest(const std::string& command) {
  if (command != "db") {
    Answer().ErrorMessage = std::string(kNotFound) + command;
    return 2;
  }
  const std::string table = LowerAscii(FetchSegment());
  const TTableRESTInfo* info = Registry ? FindTableRESTInfo(*Registry, table) : nullptr;
  if (info == nullptr) {
    Answer().ErrorMessage = std::string(kNotFound) + command;
    return 2;
  }
  TableName = table;
  TableDescription = info;
  bool newest = false;
  bool structure = false;
  // The rest of the path selects the target: "newest/20" asks for the 20 latest rows, a path
  // starting with "structure" for the columns, and anything else is taken as a row ID.
  if (!Path.empty()) {
    if (StartsWith(Path, "newest/")) {
      newest = true;
      const std::string count = Path.substr(7);
      // With nothing after the slash, NewestCount keeps the value it already had.
      if (!count.empty()) {
        long long value = 0;
        // The end pointer is compared as well, because from_chars stops quietly at the first
        // non-digit: "12abc" would otherwise pass as 12. A number too large for long long is
        // reported through ec.
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
        // Escapes the handler: the framework answers it as a failed request.
        if (ec != std::errc() || end != count.data() + count.size())
          throw Exception("Invalid newest count: " + platform::LogSafeText(count));
        // Clamped while still a long long, so the cast to int cannot wrap. "newest/-5" becomes 0,
        // which GetNewestRows answers with an empty list.
        NewestCount = static_cast<int>(std::clamp<long long>(value, 0, kMaxNewestRows));
      }
    } else if (StartsWith(Path, "structure")) {
      structure = true;
    } else {
      ID = DecodeRestId(Path);
    }
  }
  bool ran = false;
  if (Request().Method == "GET") {
    if (!info->IsAllowed(TTableRESTInfo::opRead)) {
      AnswerError(fcUnauthorized, htUnauthorized, "");
      return 1;
    }
    // A read of the access log sees every access answered before it.
    if (SameTextAscii(DatabaseTable(TableName), "accesslist")) WaitForAccessRows();
    if (!ID.empty()) {
      GetRowAnswer();
    } else if (newest) {
      GetNewestRows();
    } else if (structure) {
      GetTableStructure();
    } else {
      FindRows();
    }
    ran = true;
  } else if (!ID.empty() && Request().Method == "PUT") {
    if (!info->IsAllowed(TTableRESTInfo::opUpdate)) {
      AnswerError(fcUnauthorized, htUnauthorized, "");
      return 1;
    }
    UpdateRow();
    ran = true;
  } else if (ID.empty() && (Request().Method == "PUT" || Request().Method == "POST")) {
    if (!info->IsAllowed(TTableRESTInfo::opInsert)) {
      AnswerError(fcUnauthorized, htUnauthorized, "");
      return 1;
    }
    InsertRow();
    ran = true;
  } else if (!ID.empty() && Request().Method == "DELETE") {
    if (!info->IsAllowed(TTableRESTInfo::opDelete)) {
      AnswerError(fcUnauthorized, htUnauthorized, "");
      return 1;
    }
    DeleteRow();
    ran = true;
  }
  if (!ran) {
    Answer().ErrorMessage = std::string(kNotFound) + command;
    return 2;
  }
  return 1;
}

void TCommonDBRESTHtmlObject::BuildRestWhereClause(std::string& sql, std::vector<std::string>& params,
                                                   const std::vector<std::string>& extraColumns) {
  // Takes the search terms from the request itself; the other overload lets a caller supply them.
  BuildRestWhereClause(Request().Params, sql, params, extraColumns);
}

// Reports failure through the answer, not through a return value: on an error it calls
// AnswerError, and the caller must look at the status before it runs the SQL. Without a table
// description it leaves sql untouched, so callers also test for empty SQL.
void TCommonDBRESTHtmlObject::BuildRestWhereClause(const TRequestParams* source, std::string& sql,
                                                   std::vector<std::string>& params,
                                                   const std::vector<std::string>& extraColumns) {
  // The digest and salt of a party are no search keys: matching them would
  // tell a client the stored values.
  if (SameTextAscii(DatabaseTable(TableName), "users") && source != nullptr) {
    // Parameter names are lowered before the comparison, so "PassWd" is refused too. One such name
    // fails the whole request instead of being ignored, which would have returned unfiltered rows.
    for (std::size_t i = 0; i < source->Count(); ++i) {
      const std::string name = LowerAscii(TRequestParams::NameOf((*source)[i].Text));
      if (name == "passwd" || name == "salt") {
        AnswerError(fcParameterError, htBadRequest, "");
        return;
      }
    }
  }
  if (TableDescription == nullptr) return;
  std::shared_ptr<const TRestSearchFilter> filter =
      SearchFilter(*Request().DB, TableName, TableDescription->IdField, extraColumns);
  if (!filter) {
    AnswerError(fcTableNotFound, htPreconditionFailed, "Table not found.");
    return;
  }
  // A null source is treated as a search without terms.
  const TRequestParams none;
  const TFailureCode code = filter->Build(source ? *source : none, sql, params);
  switch (code) {
    case fcNoError:
      return;
    case fcDBQueryError:
      // The SQL is cleared so that a caller testing only for empty text cannot run a half-built
      // statement.
      sql.clear();
      AnswerError(code, htInternalServerError, "Exception: A value does not fit its column.");
      return;
    case fcTableNotFound:
      sql.clear();
      AnswerError(code, htPreconditionFailed, "Table not found.");
      return;
    default:
      sql.clear();
      AnswerError(code, htBadRequest, "");
      return;
  }
}

// Searches with the request's parameters. Rows are collected in a local string and moved into the
// answer only at the end, so an exception halfway through yields a plain error and no partial
// list.
void TCommonDBRESTHtmlObject::FindRows() {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return;
  }
  try {
    std::string sql;
    std::vector<std::string> params;
    BuildRestWhereClause(sql, params, {});
    if (Answer().Status != htNotFound || sql.empty()) return;
    const std::string rule = AccessRuleCondition();
    if (!rule.empty()) {
      // The built statement has at most one " where ", its own: every value
      // is a bound parameter.
      const std::size_t where = sql.find(" where ");
      // The access rule narrows the search and never replaces it: "... where x = :0" becomes "...
      // where x = :0 and exists (...)", while a statement without a condition gets " where exists
      // (...)".
      sql += where == std::string::npos ? " where " + rule : " and " + rule;
    }
    // Each row goes into the answer as it is read; a search selects only
    // the id field and the stamps, so no secret column is among them.
    std::string out;
    Codec->BeginDatasetList(out);
    bool first = true;
    Request().DB->ForEachRow(sql, params, kMaxSearchRows, [&](const TBaseDataset& row) {
      Codec->AppendDatasetListRow(out, row, first);
      // Tells Codec which row opens the list; it must change only after a row has been appended.
      first = false;
    });
    Codec->EndDatasetList(out);
    Answer().Text = std::move(out);
    Answer().Status = htOK;
    LogAccess("", "", "rest", "find", atRead);
  } catch (const std::exception& e) {
    AnswerError(fcDBQueryError, htInternalServerError, std::string("Exception: ") + e.what());
  }
}

// Lists rows by latest change, with the same columns as a search: id field, hash and lastupdate. A
// count of 0 skips the query and still gives a well-formed empty list with status OK.
void TCommonDBRESTHtmlObject::GetNewestRows() {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return;
  }
  std::string out;
  Codec->BeginDatasetList(out);
  if (NewestCount > 0) {
    const std::string rule = AccessRuleCondition();
    // The alias a is required here, since the access rule refers to a.id.
    const std::string sql = "select a." + TableDescription->IdField + ", a.hash, a.lastupdate from " +
                            DatabaseTable(TableName) + " as a" + (rule.empty() ? "" : " where " + rule) +
                            " order by a.lastupdate desc";
    bool first = true;
    Request().DB->ForEachRow(sql, {}, NewestCount, [&](const TBaseDataset& row) {
      Codec->AppendDatasetListRow(out, row, first);
      first = false;
    });
  }
  Codec->EndDatasetList(out);
  Answer().Text = std::move(out);
  Answer().Status = htOK;
  LogAccess("", "", "restdb", "get", atRead);
}

// Describes the columns from a new row object of the table. No access rule is applied, because no
// stored row is read.
void TCommonDBRESTHtmlObject::GetTableStructure() {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return;
  }
  std::unique_ptr<TRepDataset> row = Request().DB->NewDataset(DatabaseTable(TableName));
  if (!row) {
    AnswerError(fcNoDataset, htBadRequest, "Failed to find table.");
    return;
  }
  Answer().Text = Codec->TableStructure(*row);
  Answer().Status = htOK;
  LogAccess("", "", "restdb", "getstruct", atRead);
}

// Finds a row by the ID a client uses. For most tables that is a plain lookup in idField; a
// patient may also be named by patient ID and issuer, parted by a backslash. Null means that no
// row was found.
std::unique_ptr<TRepDataset> TCommonDBRESTHtmlObject::GetRowByID(const std::string& table,
                                                                 const std::string& idField,
                                                                 const std::string& id) {
  const std::string dbTable = DatabaseTable(LowerAscii(table));
  if (dbTable != "patients") return Request().DB->SelectFirstByField(dbTable, idField, id);
  // A patient ID may itself have 40 characters, so when no row has this value in idField the
  // search goes on below with the text as a patient ID.
  if (id.size() == 40) {
    if (auto row = Request().DB->SelectFirstByField("patients", idField, id)) return row;
  }
  const std::size_t slash = id.find('\\');
  TArrayOfPatientID ids;
  TDICOMPatID pair;
  // For "12345\HOSP" the backslash is at 5, giving patient ID "12345" and issuer "HOSP". Without a
  // backslash substr takes the whole text and the issuer stays empty.
  pair.PatientID = id.substr(0, slash);
  pair.IssuerOfPatientID = slash == std::string::npos ? std::string() : id.substr(slash + 1);
  ids.push_back(pair);
  std::string serverPatId;
  Request().DB->FindServerPatID(serverPatId, ids, true);
  if (serverPatId.empty()) return nullptr;
  return Request().DB->SelectFirstByField("patients", "id", serverPatId);
}

void TCommonDBRESTHtmlObject::GetRowAnswer() {
  BeginAnswer(htNotFound);
  if (!HasReadAccess()) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return;
  }
  std::unique_ptr<TRepDataset> row = GetRowByID(TableName, TableDescription->IdField, ID);
  const std::string rule = AccessRuleCondition();
  if (row && !rule.empty()) {
    const std::string sql =
        "select a.id from " + DatabaseTable(TableName) + " as a where a.id = :0 and " + rule;
    // The row is already loaded, so the rule is tested by a second query on its row id. A row the
    // rules exclude is dropped and then answered exactly like a missing one, which keeps its
    // existence from the client.
    if (Request().DB->OpenSQL(sql, {ItemText(*row, "id")}, 1)->GetCount() == 0) row.reset();
  }
  if (!row) {
    AnswerError(fcNoDataset, htNotFound, "Dataset not found");
    return;
  }
  std::string id = ID;
  std::string serverPatId = ItemText(*row, "serverpatid");
  if (TableName == "patients") {
    // The client may have named the patient by ID and issuer, so the answer carries the value of
    // the row's first column instead of the requested text. The access log gets the same value as
    // the patient.
    id = row->GetCount() > 0 ? row->GetItem(0).GetAsString() : std::string();
    serverPatId = id;
  }
  const std::string seriesUid = ItemText(*row, "dcm20000e");
  // Must come before the row is encoded on the next line.
  HideSecrets(*row);
  Answer().Text = Codec->DatasetWithID(id, *row);
  Answer().Status = htOK;
  LogAccess(seriesUid, serverPatId, "restdb", "get", atRead);
}

// Follows the format this object answers in. A JSON object takes "application/json" and ignores
// the charset; an XML object takes either XML type but needs the charset to be given as utf-8, so
// a missing charset is refused.
bool TCommonDBRESTHtmlObject::IsContentTypeAccepted(const std::string& mediaType,
                                                    const std::string& charset) const {
  const std::string media = LowerAscii(mediaType);
  if (!StartsWith(PageContentType, "text/xml")) return media == "application/json";
  return (media == "text/xml" || media == "application/xml") && LowerAscii(charset) == "utf-8";
}

bool TCommonDBRESTHtmlObject::CheckRequiredFields(const TBaseDataset& row, bool isUpdate,
                                                  std::string& message) const {
  message.clear();
  const std::string& idField = TableDescription->IdField;
  const TRepDataItem* idItem = row.FindItem(idField);
  const bool idSet = idItem != nullptr && idItem->IsSet();
  // An id field other than "id" is not among the values UpdateRow restores, so the body can change
  // it. Comparing it with the requested ID stops an update from renaming the row.
  if (isUpdate) {
    if (!idSet || idItem->GetAsString() != ID) {
      message = "ID field is missing or wrong.";
      return false;
    }
  } else if (LowerAscii(idField) == "id") {
    // The row ID is assigned by the server on insert, so a client may not choose it.
    if (idSet) {
      message = "Value set for id field id.";
      return false;
    }
  } else if (!idSet) {
    message = "No value for id field " + idField + " set.";
    return false;
  }
  bool result = true;
  for (const std::string& name : TableDescription->RequiredFields) {
    const TRepDataItem* item = row.FindItem(name);
    // A required name that is no column of this table is passed over. The loop does not stop at
    // the first gap, so the message lists all missing fields at once.
    if (item == nullptr || item->IsSet()) continue;
    result = false;
    if (!message.empty()) message += ' ';
    message += "Missing required field " + name + ".";
  }
  return result;
}

// Changes the row as well as checking it: an overlong value that identifies nothing is cut to its
// column and logged, and the result stays true. With a column size of 16, a 20-byte description is
// cut to 16 bytes, while a 20-byte UID fails the request. It must therefore run before the row is
// written.
bool TCommonDBRESTHtmlObject::CheckFieldLengths(TBaseDataset& row, TDicomDataset* dataset,
                                                std::string& message) const {
  message.clear();
  bool result = true;
  for (int i = 3; i < row.GetCount(); ++i) {
    TRepDataItem& item = row.GetItem(i);
    if (item.Kind() != ftString || !item.IsSet()) continue;
    if (!StartsWith(platform::UpperAscii(item.Name()), "DCM")) continue;
    const std::string value = item.GetAsString();
    // A column without a positive size has no limit to check against.
    if (item.Size() <= 0 || value.size() <= static_cast<std::size_t>(item.Size())) continue;
    std::string path = DBColumnNameToTagPath(item.Name());
    std::uint32_t tag = 0;
    TValueRep vr = VR_UN;
    // Columns that map to no attribute keep tag 0 and VR_UN, match no identifier below, and are
    // cut.
    if (!path.empty() && path != item.Name()) {
      if (path.size() > 8) path = path.substr(path.size() - 8);
      tag = TagTextToTag(path);
      vr = DataDictionary().GetValueRep(tag);
    }
    if (!message.empty()) message += "; ";
    const bool identifier = vr == VR_UI || std::find(std::begin(kIdentifierTags), std::end(kIdentifierTags),
                                                     tag) != std::end(kIdentifierTags);
    if (identifier) {
      // Named by its member only: the value is the client's own, and may be
      // long or markup.
      message += "Error: A ID value is too long. Table: " + TableName + ", Field: " + item.Name() +
                 ", max length: " + std::to_string(item.Size()) + ".";
      result = false;
    } else {
      GlobalLog().Warning(std::string(kLogTag) + "Truncation - Table: " + TableName +
                          ", Field: " + item.Name() + ",  String: " + platform::LogSafeText(value) +
                          ", max length: " + std::to_string(item.Size()) + ".");
      item.SetAsString(value.substr(0, static_cast<std::size_t>(item.Size())));
    }
  }
  if (dataset != nullptr) {
    // The column may be cut; the stored dataset keeps the whole value, and
    // cannot keep one this long.
    const std::string field = FirstUnstorableValue(*dataset);
    if (!field.empty()) {
      if (!message.empty()) message += "; ";
      message += "Error: A value is too long. Table: " + TableName + ", Field: " + field +
                 ", max length: " + std::to_string(kMaxShortFormValue) + ".";
      result = false;
    }
  }
  if (dataset != nullptr && TableName == "patients") {
    TArrayOfPatientID ids;
    GetPatientIDs(*dataset, ids);
    // Each identifier of the dataset is checked, not just the one in the row's column. When both
    // parts of a pair are too long, the message names dcm100020 only.
    for (const TDICOMPatID& id : ids) {
      if (id.PatientID.size() <= kMaxPatientIDLength && id.IssuerOfPatientID.size() <= kMaxPatientIDLength)
        continue;
      if (!message.empty()) message += "; ";
      message += "Error: The Patient ID value is too long. Field: " +
                 std::string(id.PatientID.size() > kMaxPatientIDLength ? "dcm100020" : "dcm100021") +
                 ", max length: " + std::to_string(kMaxPatientIDLength) + ".";
      result = false;
    }
  }
  return result;
}

// False means that the refusal is already in the answer and the handler has only to return. The
// right is checked before the content type, so a session without it learns nothing about accepted
// formats.
bool TCommonDBRESTHtmlObject::BeginWrite(THttpStatus preset) {
  BeginAnswer(preset);
  if (!SessionHasRight(WriteRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return false;
  }
  if (!Request().Header || !IsContentTypeAccepted(Request().Header->ContentType, Request().Header->CharSet)) {
    AnswerError(fcUnsupportedContentType, htNotImplemented, "Unsupported content type.");
    return false;
  }
  return true;
}

// Lays the body over the stored row, so columns the body does not mention keep their values. The
// order matters: parse, restore the protected values, check lengths, store the dataset blob, check
// required fields, then write. An error before the last step leaves the database unchanged.
void TCommonDBRESTHtmlObject::UpdateRow() {
  if (!BeginWrite(htBadRequest)) return;
  try {
    const std::string body = ReadBody();
    std::unique_ptr<TRepDataset> row = GetRowByID(TableName, TableDescription->IdField, ID);
    if (!row) {
      AnswerError(fcNoDataset, htNotFound, "Dataset not found");
      return;
    }
    // Read before the body is parsed, so the access log names the patient and series the row had,
    // not those the body may put there.
    const std::string serverPatId = ItemText(*row, "serverpatid");
    const std::string seriesUid = ItemText(*row, "dcm20000e");
    // The row keeps its identity and stamps, and a party its digest and
    // salt, whatever the body says.
    TKeptItems kept(*row, {"id", "hash", "lastupdate", "passwd", "salt"});
    TArrayOfPatientID patientIds;
    std::string message;
    if (row->FindItem("dicomdataset") == nullptr) {
      Codec->ParseDataset(body, *row, nullptr);
      kept.Restore(*row);
      if (!CheckFieldLengths(*row, nullptr, message)) {
        AnswerError(fcFailedInsert, htBadRequest, "FieldLengthError: " + message);
        return;
      }
    } else {
      std::unique_ptr<TDicomDataset> dataset = LoadDatasetBlob(*row);
      // The body goes into the columns and the dataset together, which keeps the blob in step with
      // the row.
      Codec->ParseDataset(body, *row, dataset.get());
      kept.Restore(*row);
      if (!CheckFieldLengths(*row, dataset.get(), message)) {
        AnswerError(fcFailedInsert, htBadRequest, "FieldLengthError: " + message);
        return;
      }
      // ISO_IR 192 is DICOM's term for UTF-8. It is set after the parse, so a character set given
      // in the body does not survive.
      SetFirstString(*dataset, tags::SpecificCharacterSet, "ISO_IR 192");
      dataset->RemoveEmptyElements();
      // The identifiers come from the merged dataset, so an update that leaves them out keeps
      // those already stored.
      GetPatientIDs(*dataset, patientIds);
      StoreDatasetBlob(*row, *dataset);
    }
    if (!CheckRequiredFields(*row, true, message)) {
      AnswerError(fcMissingValues, htPreconditionFailed, message);
      return;
    }
    // A patient without any identifier could no longer be found by one, so an update that would
    // leave none is refused.
    if (TableName == "patients" && patientIds.empty()) {
      AnswerError(fcMissingValues, htPreconditionFailed, "");
      return;
    }
    bool updated = false;
    if (TableName == "patients") {
      // The patient's row and its new identifiers in one unit, under the
      // holds every writer of patients takes.
      std::vector<std::string> keys{PatientRowHoldKey(ItemText(*row, "id"))};
      // The holds cover the row and each identifier it is about to have, so another writer cannot
      // claim one of them meanwhile. They are taken in one call and last until the end of this
      // branch.
      for (const TDICOMPatID& id : patientIds) keys.push_back(PatientHoldKey(id));
      TKeyHolds::THold hold = Request().DB->HoldKeys(std::move(keys));
      updated = TPatientStore(*Request().DB).UpdatePatient(*row, patientIds);
    } else if (TOrderStore::IsOrderTable(DatabaseTable(TableName))) {
      updated = TOrderStore(*Request().DB).UpdateRow(DatabaseTable(TableName), *row);
    } else {
      // not an order or patient table: both went to their stores above
      updated = Request().DB->UpdateDataset(DatabaseTable(TableName), *row);
    }
    if (!updated) {
      AnswerError(fcFailedUpdate, htInternalServerError, "");
      return;
    }
    AnswerOkWithID(ItemText(*row, TableDescription->IdField), htOK);
    LogAccess(seriesUid, serverPatId, "restdb", "update", atWrite);
  } catch (const ERESTComunicationException& e) {
    // A body that cannot be written: the client's fault, and nothing was
    // written.
    AnswerError(fcParameterError, htBadRequest, e.what());
  } catch (const std::exception& e) {
    AnswerError(fcException, htInternalServerError, std::string("Exception - Message: ") + e.what());
  }
}

// Builds a new row from the body. An id the client left out is generated, and it has to land in
// both the column and the dataset before the blob is stored.
void TCommonDBRESTHtmlObject::InsertRow() {
  if (!BeginWrite(htNotFound)) return;
  try {
    const std::string body = ReadBody();
    std::unique_ptr<TRepDataset> row = Request().DB->NewDataset(DatabaseTable(TableName));
    if (!row) {
      AnswerError(fcTableNotFound, htPreconditionFailed, "Table not found.");
      return;
    }
    const std::string& idField = TableDescription->IdField;
    const bool idIsRowId = LowerAscii(idField) == "id";
    // Stays null for tables without a dicomdataset column; the later steps test for that.
    std::unique_ptr<TDicomDataset> dataset;
    if (row->FindItem("dicomdataset") != nullptr) {
      dataset = std::make_unique<TDicomDataset>();
      SetFirstString(*dataset, tags::SpecificCharacterSet, "ISO_IR 192");
    }
    Codec->ParseDataset(body, *row, dataset.get());
    // Stamps and secrets are the server's; a body's row ID is refused below
    // where the id field is the row ID, and dropped elsewhere.
    ClearItems(*row, {"hash", "lastupdate", "passwd", "salt"});
    if (!idIsRowId) ClearItems(*row, {"id"});
    std::string message;
    if (!CheckFieldLengths(*row, dataset.get(), message)) {
      AnswerError(fcFailedInsert, htBadRequest, "FieldLengthError: " + message);
      return;
    }
    // Stays empty unless an id is generated here, and so also tells the dataset step below whether
    // it has an id to write.
    std::string newId;
    TRepDataItem* idItem = row->FindItem(idField);
    if (!idIsRowId && idItem != nullptr && !idItem->IsSet()) {
      // A UID column gets a UID; other identifiers a short one.
      newId = ColumnVR(idField) == VR_UI ? NewDicomUID() : NewShortUniqueID();
      idItem->SetAsString(newId);
    }
    TArrayOfPatientID patientIds;
    if (dataset) {
      GetPatientIDs(*dataset, patientIds);
      // Only a generated id needs this step, and only when its column stands for an attribute.
      // Without it the stored dataset would lack the id that the row carries.
      if (!newId.empty() && StartsWith(LowerAscii(idField), "dcm")) {
        const std::string path = DBColumnNameToTagPath(idField);
        TDataElement* element = FindElementByTagPath(*dataset, path);
        if (element == nullptr) {
          TDicomDataset* current = dataset.get();
          std::size_t start = 0;
          // Walks the path from the outermost tag and creates what is missing. For
          // AAAAAAAA_BBBBBBBB the first separator is at 8, so AAAAAAAA must be a sequence and its
          // first item is entered; then start is 9, no separator follows, and BBBBBBBB becomes the
          // target.
          while (true) {
            const std::size_t sep = path.find('_', start);
            const std::string part =
                path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
            const std::uint32_t tag = TagTextToTag(part);
            TDataElement* found = current->FindElement(tag);
            if (found == nullptr) found = current->AddNewElement(tag);
            if (found == nullptr) throw Exception("Unable to add the attribute " + part + ".");
            auto* sequence = dynamic_cast<TSequenceDataElement*>(found);
            if (sep == std::string::npos) {
              // The last part has to hold a plain value; a sequence cannot take the id as text.
              if (sequence != nullptr) {
                AnswerError(fcFailedInsert, htInternalServerError, "No tag found.");
                return;
              }
              element = found;
              break;
            }
            if (sequence == nullptr) throw Exception("The attribute " + part + " is no sequence.");
            // An empty sequence gets one item, because the next tag is looked up in item 0.
            if (sequence->GetValueCount() == 0) sequence->AddItem(std::make_unique<TDicomDataset>());
            current = &sequence->GetItem(0);
            start = sep + 1;
          }
        }
        if (element->GetValueCount() == 0) {
          element->AddString(newId);
        } else {
          element->SetString(0, newId);
        }
      }
      // Stored only now, so the blob includes the generated id.
      StoreDatasetBlob(*row, *dataset);
    }
    PrepareInsert(*row);
    if (idItem != nullptr && idItem->IsSet() && !idIsRowId) {
      // Covers generated ids and those sent by the client or set by PrepareInsert. Tables keyed by
      // row ID need no such check, as the server assigns that ID.
      if (GetRowByID(TableName, idField, idItem->GetAsString())) {
        AnswerError(fcDuplicatedID, htConflict, "Dataset already exists.");
        return;
      }
    }
    // Read after PrepareInsert, so values it fills in reach the access log.
    const std::string serverPatId = ItemText(*row, "serverpatid");
    const std::string seriesUid = ItemText(*row, "dcm20000e");
    if (!CheckRequiredFields(*row, false, message)) {
      AnswerError(fcMissingValues, htPreconditionFailed, "Missing required field: " + message);
      return;
    }
    if (TableName == "patients" && patientIds.empty()) {
      AnswerError(fcMissingValues, htPreconditionFailed, "Failed to find patient id.");
      return;
    }
    bool inserted = false;
    if (TableName == "patients") {
      // The patient and its identifiers in one unit, under the holds of its
      // pairs.
      std::vector<std::string> keys;
      // There is no row to hold yet, so only the identifiers are held, which keeps two requests
      // from creating the same patient at once.
      for (const TDICOMPatID& id : patientIds) keys.push_back(PatientHoldKey(id));
      TKeyHolds::THold hold = Request().DB->HoldKeys(std::move(keys));
      // InsertPatient hands back text, and an empty one counts as failure.
      inserted = !TPatientStore(*Request().DB).InsertPatient(*row, patientIds).empty();
    } else if (TOrderStore::IsOrderTable(DatabaseTable(TableName))) {
      inserted = TOrderStore(*Request().DB).InsertRow(DatabaseTable(TableName), *row);
    } else {
      // not an order or patient table: both went to their stores above
      inserted = Request().DB->InsertDataset(DatabaseTable(TableName), *row);
    }
    if (!inserted) {
      AnswerError(fcFailedInsert, htInternalServerError, "Failed to add dataset.");
      return;
    }
    // Read from the row after the insert: where the id field is the row ID, the row had none
    // before, so the answer relies on the insert having filled it in.
    AnswerOkWithID(ItemText(*row, idField), htCreated);
    LogAccess(seriesUid, serverPatId, "restdb", "insert", atWrite);
  } catch (const ERESTComunicationException& e) {
    // A body that cannot be written: the client's fault, and nothing was
    // written.
    AnswerError(fcParameterError, htBadRequest, e.what());
  } catch (const std::exception& e) {
    AnswerError(fcException, htInternalServerError, std::string("Exception - Message: ") + e.what());
  }
}

// Deletes by row ID whatever ID the client used. There is no body, so unlike the other writes it
// checks no content type.
void TCommonDBRESTHtmlObject::DeleteRow() {
  BeginAnswer(htNotFound);
  if (!SessionHasRight(DeleteRight)) {
    AnswerError(fcUnauthorized, htUnauthorized, "Unauthorized");
    return;
  }
  const std::string& idField = TableDescription->IdField;
  std::string deleteId;
  std::string serverPatId;
  std::string seriesUid;
  // Here the requested ID already is the row ID and no row is loaded, so the access log entry has
  // no patient or series. Otherwise the row is fetched first to learn its row ID.
  if (LowerAscii(idField) == "id" && TableName != "patients") {
    deleteId = ID;
  } else if (std::unique_ptr<TRepDataset> row = GetRowByID(TableName, idField, ID)) {
    deleteId = ItemText(*row, "id");
    serverPatId = TableName == "patients" ? deleteId : ItemText(*row, "serverpatid");
    seriesUid = ItemText(*row, "dcm20000e");
  }
  // Also reached when the lookup above found no row, so an unknown ID is answered as a missing
  // one.
  if (deleteId.empty()) {
    AnswerError(fcIDNotSet, htPreconditionFailed, "Missing id.");
    return;
  }
  bool deleted = false;
  if (TableName == "patients") {
    // The patient and its identifiers in one unit.
    TKeyHolds::THold hold = Request().DB->HoldKeys({PatientRowHoldKey(deleteId)});
    deleted = TPatientStore(*Request().DB).DeletePatient(deleteId);
  } else if (TOrderStore::IsOrderTable(DatabaseTable(TableName))) {
    deleted = TOrderStore(*Request().DB).DeleteRow(DatabaseTable(TableName), deleteId);
  } else {
    // not an order or patient table: both went to their stores above
    deleted = Request().DB->DeleteDataset(DatabaseTable(TableName), deleteId);
  }
  if (!deleted) {
    AnswerError(fcFailedDelete, htInternalServerError, "Failed to delete dataset.");
    return;
  }
  // Echoes the ID as the client sent it, which may differ from the row ID that was deleted.
  AnswerOkWithID(ID, htOK);
  LogAccess(seriesUid, serverPatId, "restdb", "delete", atDelete);
}
