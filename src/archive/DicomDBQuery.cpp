#include "archive/DicomDBQuery.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "db/DBInterface.h"
#include "dicom/data/CharacterSets.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/SqlConnection.h"
#include "platform/Text.h"

namespace {

using platform::Join;

// The kind of read key a key of this tag restricts the rows to when it
// matches single values, or nullopt.
std::optional<TReadKeys::TKind> ReadKeyKind(std::uint32_t tag) {
  switch (tag) {
    case tags::StudyInstanceUID:
      return TReadKeys::TKind::Study;
    case tags::SeriesInstanceUID:
      return TReadKeys::TKind::Series;
    case tags::SOPInstanceUID:
      return TReadKeys::TKind::Instance;
    case tags::AccessionNumber:
      return TReadKeys::TKind::Accession;
    default:
      return std::nullopt;
  }
}

// Makes the finder's statements one keyed read for as long as it lives.
class TFinderRead {
 public:
  TFinderRead(TDBInterface& db, TKeyedRead*& slot) : read_(db), slot_(slot) { slot_ = &read_; }
  ~TFinderRead() { slot_ = nullptr; }
  TFinderRead(const TFinderRead&) = delete;
  TFinderRead& operator=(const TFinderRead&) = delete;

 private:
  TKeyedRead read_;
  TKeyedRead*& slot_;
};

// The identity list and Modalities in Study come back as text of at most
// this many characters instead of as blobs: reading a blob costs an open,
// reads and a close per row, more than the rest of a row together, and a
// study query answers thousands of rows. The lists are cut in the statement
// so that the cast never fails; a list that reaches the length may have
// been cut and is completed or trimmed when it is answered.
constexpr int kAggregateLength = 1024;

std::string CutText(std::string_view subSelect, int length) {
  const std::string characters = std::to_string(length);
  return "cast(substring(" + std::string(subSelect) + " from 1 for " + characters + ") as varchar(" +
         characters + "))";
}

// Cuts an aggregate sub-select to kAggregateLength characters of text.
std::string AggregateAsText(std::string_view subSelect, std::string_view name) {
  return CutText(subSelect, kAggregateLength) + " as " + std::string(name);
}

// Every LIST and every SUBSTRING of it makes a temporary blob that the
// engine keeps, a few hundred bytes each, until the transaction ends: some
// 13 MB in the attachment for a query of 10,000 studies, for each query at
// once. Most rows aggregate a single value, so `single` (a sub-select that
// is that value when there is exactly one, NULL otherwise) answers them
// without a blob, and the list is built only for the others. The value of
// one entry is the list of it, so the text is the same either way.
std::string SingleOrAggregate(std::string_view single, std::string_view subSelect, int length,
                              std::string_view name) {
  return "coalesce(" + std::string(single) + ", " + CutText(subSelect, length) + ") as " + std::string(name);
}

const std::string& AllIdsColumn() {
  static const std::string column = SingleOrAggregate(
      "(SELECT iif(count(*) = 1, max(pi.DICOMHL7PATIENTID ||'\\'|| "
      "coalesce (pi.DICOMHL7ISSUER, '_')), null) FROM PATIENTIDMAP pi where "
      "pi.SERVERPATID = p.id)",
      "(SELECT List(pi.DICOMHL7PATIENTID ||'\\'|| coalesce (pi.DICOMHL7ISSUER, "
      "'_'), '\\') FROM PATIENTIDMAP pi where pi.SERVERPATID = p.id)",
      kAggregateLength, "allids");
  return column;
}

// The patient row's own Patient ID and issuer: the identity of the map
// that answers Patient ID.
constexpr std::string_view kOwnIdentityColumns = "p.dcm100020 as ownpatientid, p.dcm100021 as ownissuer";

const std::string& IdentityColumns() {
  static const std::string columns = "p.id, " + AllIdsColumn() + ", " + std::string(kOwnIdentityColumns);
  return columns;
}

// The row position of the first key column of a key query, after the
// identity columns.
constexpr int kFirstKeyColumn = 4;

// True when an aggregate's text may have been cut in the statement.
bool MayBeCut(std::string_view text) {
  int characters = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++characters;
  }
  return characters >= kAggregateLength;
}

// Modalities in Study. Asked of the database as LIST(DISTINCT modality)
// per study row, each row's DISTINCT runs a sort of its own, and the engine
// serialises those sorts across its connections: parallel study searches
// queue behind one another. The key query reads instead the study's series'
// modalities as they come, "count:first\second\...", with no DISTINCT and so
// no sort, and the distinct values are sorted here when the column's
// collation (case- and accent-insensitive) cannot tell them otherwise than
// their bytes do: capital letters and digits only, as modalities are
// written. Any other list is answered by the aggregate itself
// (DistinctModalitiesStatement), once per query for each set of values.
// The list has the aggregates' length: every row carries the column's whole
// width, so a wider one costs every answer, and a study of some hundreds of
// series whose list is longer is answered by the aggregate too.
constexpr int kSeriesListLength = kAggregateLength;

const std::string& ListedModalitiesColumn() {
  static const std::string column = SingleOrAggregate(
      "(SELECT iif(count(ser.dcm080060) = 1, '1:' || max(ser.dcm080060), null) FROM DICOMSERIES ser "
      "where ser.dcm20000D = st.dcm20000D)",
      "(SELECT count(ser.dcm080060) || ':' || List(ser.dcm080060, '\\') FROM DICOMSERIES ser "
      "where ser.dcm20000D = st.dcm20000D)",
      kSeriesListLength, "dcm080061");
  return column;
}

// The aggregate itself, for one study (parameter 0).
const std::string& DistinctModalitiesStatement() {
  static const std::string statement =
      "SELECT " +
      AggregateAsText(
          "(SELECT List(DISTINCT ser.dcm080060, '\\') from DICOMSERIES ser where ser.dcm20000D = :0)",
          "dcm080061") +
      " FROM RDB$DATABASE";
  return statement;
}

// The first `count` characters of UTF-8 text.
std::string_view FirstCharacters(std::string_view text, int count) {
  std::size_t end = 0;
  int characters = 0;
  for (; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && characters++ == count) break;
  }
  return text.substr(0, end);
}

// True for a value that the collation orders and tells apart as its bytes:
// capital letters and digits, nothing else (no space, which the collation
// ignores at the end, no small letter or accent, which it folds).
bool SortsAsItsBytes(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The modalities of the listed series, "count:first\second\...", each value
// once; nothing when the statement cut the list or a value holds the
// separator.
std::optional<std::vector<std::string_view>> ListedModalities(std::string_view listed) {
  if (FirstCharacters(listed, kSeriesListLength - 1).size() < listed.size()) return std::nullopt;
  const std::size_t colon = listed.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 9) return std::nullopt;
  std::size_t count = 0;
  for (char c : listed.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(c - '0');
  }
  std::vector<std::string_view> values;
  const std::string_view list = listed.substr(colon + 1);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\\', start);
    if (end == std::string_view::npos) end = list.size();
    values.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (values.size() != count) return std::nullopt;
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

// A streamed study query's Modalities in Study key as a join of the
// studies to their series of that modality. EXISTS tests every study; the
// join lets the optimizer start from the modality's index, or still from a
// more selective key of the study or the patient. A study with several
// series of the modality comes once for each, and the finder answers its
// first row only: a test in the statement for an earlier such series would
// drop the study when another one commits while the rows are read. The
// modality's condition goes to the WHERE clause with those of the other
// keys, so that the parameters come in the text in the order they are bound.
constexpr std::string_view kModalityJoin = "inner join DICOMSERIES ms on (ms.dcm20000D = st.dcm20000D) ";

// False when the modality index's statistics say that the series hold at
// most two modalities: the join would then read nearly every series and
// study by index, where EXISTS reads the studies in storage order and
// stops at the first series. Statistics never computed (0) count as
// telling apart.
bool ModalitiesTellStudiesApart(TDBInterface& db) {
  std::unique_ptr<TBaseDataList> rows =
      db.OpenSQL("select rdb$statistics from rdb$indices where rdb$index_name = 'IDX_DICOMSERIES5'", {}, 1);
  if (!rows || rows->GetCount() == 0 || !rows->GetItem(0).GetItem(0).IsSet()) return true;
  return rows->GetItem(0).GetItem(0).GetAsDouble() < 0.5;
}

constexpr std::string_view kFileListColumns =
    "SELECT se.urlpath||i.filename as url, i.dcm080016, se.urlpath||se.preview as preview, p.id, "
    "se.dcm20000E, "
    "i.dcm080018 ";

// The file list's order when paged: the instance row breaks the ties of
// series date and time.
constexpr std::string_view kFilePageOrder = "se.dcm080021 desc, se.dcm080031 desc, i.id ";

std::string_view KeyQueryFrom(TQRLevel level) {
  switch (level) {
    case qrlPatient:
      return "FROM PATIENTS p ";
    case qrlStudy:
      return "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id) ";
    case qrlSeries:
      return "FROM DICOMSERIES se inner join STUDY st on (st.dcm20000D = se.dcm20000D) inner join PATIENTS p "
             "on "
             "(st.SERVERPATID = p.id)  ";
    case qrlObjectInstance:
      return "FROM DICOMINSTAN i inner join DICOMSERIES se on (se.dcm20000E = i.dcm20000E) inner join STUDY "
             "st on "
             "(st.dcm20000D = se.dcm20000D) inner join PATIENTS p on (st.SERVERPATID = p.id)  ";
    default:
      return "";
  }
}

// The tables a key query of the level joins, by the aliases KeyQueryFrom
// gives them.
struct TLevelTable {
  std::string Name;
  std::string Alias;
};

std::vector<TLevelTable> LevelTables(TQRLevel level) {
  std::vector<TLevelTable> tables;
  if (level == qrlObjectInstance) tables.push_back({"DICOMINSTAN", "i"});
  if (level == qrlObjectInstance || level == qrlSeries) tables.push_back({"DICOMSERIES", "se"});
  if (level != qrlPatient) tables.push_back({"STUDY", "st"});
  tables.push_back({"PATIENTS", "p"});
  return tables;
}

void AppendWhere(std::string& sql, const std::vector<std::string>& conditions, const std::string& access) {
  if (!conditions.empty()) {
    sql += "where " + Join(conditions, " and ");
    if (!access.empty()) sql += " and (" + access + ")";
  } else if (!access.empty()) {
    sql += "where (" + access + ")";
  }
}

std::string_view FileListFrom(TQRLevel level) {
  switch (level) {
    case qrlPatient:
      return "FROM PATIENTS p inner join STUDY st on (p.id = st.SERVERPATID) inner join DICOMSERIES se on "
             "(st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) ";
    case qrlStudy:
      return "FROM STUDY st inner join PATIENTS p on (st.SERVERPATID = p.id)  inner join DICOMSERIES se on "
             "(st.dcm20000D = se.dcm20000D) inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) ";
    case qrlSeries:
      return "FROM DICOMSERIES se inner join DICOMINSTAN i on (i.dcm20000E = se.dcm20000E) inner join STUDY "
             "st on "
             "(st.dcm20000D = se.dcm20000D) inner join PATIENTS p on (st.SERVERPATID = p.id)  ";
    case qrlObjectInstance:
      return "FROM DICOMINSTAN i inner join DICOMSERIES se on (se.dcm20000E = i.dcm20000E) inner join STUDY "
             "st on "
             "(st.dcm20000D = se.dcm20000D) inner join PATIENTS p on (st.SERVERPATID = p.id)  ";
    default:
      return "";
  }
}

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// One identity of `allids`: the patient ID and its issuer token ("_" when
// the map holds none).
struct TIdentity {
  std::string PatientID;
  std::string Issuer;
};

bool HasIssuer(const TIdentity& identity);

std::string ItemText(const TBaseDataset& row, std::string_view name) {
  TRepDataItem* item = row.FindItem(name);
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

// The identities in the order every reader answers them, which depends on
// their values alone (not on the order the engine aggregates them, which
// differs between databases holding the same rows): the patient row's own
// Patient ID with its issuer first, the others by patient ID and then
// issuer. An identifier held both with and without issuer (Other Patient
// IDs beside an Other Patient IDs Sequence item) is one, with its issuer;
// a pair held twice is one.
void OrderIdentities(std::vector<TIdentity>& identities, const TBaseDataset& row) {
  auto issuerOf = [](const TIdentity& identity) {
    return HasIssuer(identity) ? identity.Issuer : std::string();
  };
  std::sort(identities.begin(), identities.end(), [&](const TIdentity& a, const TIdentity& b) {
    if (a.PatientID != b.PatientID) return a.PatientID < b.PatientID;
    return issuerOf(a) < issuerOf(b);
  });
  std::vector<TIdentity> kept;
  for (std::size_t i = 0; i < identities.size(); ++i) {
    const TIdentity& identity = identities[i];
    if (!kept.empty() && kept.back().PatientID == identity.PatientID &&
        issuerOf(kept.back()) == issuerOf(identity))
      continue;
    // Sorted, an identifier without issuer comes first among its pairs.
    if (!HasIssuer(identity) && i + 1 < identities.size() &&
        identities[i + 1].PatientID == identity.PatientID)
      continue;
    kept.push_back(identity);
  }
  const std::string ownId = std::string(platform::Trim(ItemText(row, "ownpatientid")));
  const std::string ownIssuer = std::string(platform::Trim(ItemText(row, "ownissuer")));
  auto own = std::find_if(kept.begin(), kept.end(), [&](const TIdentity& identity) {
    return identity.PatientID == ownId && issuerOf(identity) == ownIssuer;
  });
  if (own == kept.end()) {
    // The row's issuer may be unknown where the map knows it.
    own = std::find_if(kept.begin(), kept.end(),
                       [&](const TIdentity& identity) { return identity.PatientID == ownId; });
  }
  if (own != kept.end()) std::rotate(kept.begin(), own, own + 1);
  identities = std::move(kept);
}

std::vector<TIdentity> ParseIdentities(const TBaseDataset& row, TDBInterface* db) {
  std::vector<TIdentity> identities;
  TRepDataItem* item = row.FindItem("allids");
  if (item == nullptr || !item->IsSet()) return identities;
  const std::string text = item->GetAsString();
  if (db != nullptr && MayBeCut(text)) {
    // The statement cut the list; the identity map holds it whole.
    TArrayOfPatientID ids;
    // The server patient ID: the first column of the key queries, the
    // column "id" of the file list.
    const TRepDataItem* id = row.FindItem("id");
    db->GetMappedPatientIDs(ids, (id != nullptr ? *id : row.GetItem(0)).GetAsString());
    for (const TDICOMPatID& id : ids)
      identities.push_back({id.PatientID, id.IssuerOfPatientID.empty() ? "_" : id.IssuerOfPatientID});
    OrderIdentities(identities, row);
    return identities;
  }
  const std::vector<std::string> tokens = Split(text, '\\');
  for (std::size_t i = 0; i < tokens.size(); i += 2) {
    identities.push_back({tokens[i], i + 1 < tokens.size() ? tokens[i + 1] : std::string()});
  }
  OrderIdentities(identities, row);
  return identities;
}

bool HasIssuer(const TIdentity& identity) {
  return !identity.Issuer.empty() && identity.Issuer.front() != '_';
}

void SetString(TDataElement& element, const std::string& value) {
  element.Clear();
  element.AddString(value);
}

void SetIfPresent(TDicomDataset& response, std::uint32_t tag, const std::string& value) {
  if (TDataElement* element = response.FindElement(tag)) SetString(*element, value);
}

// A place in the patient-name walk of a study search (patients by name and
// row key, each with its matching studies): the walk's rows before it are
// the studies of the patients before this one.
struct TWalkMark {
  bool NameNull = false;
  std::string Name;
  std::string Patient;
};

// What the pages of each search have shown of its walk: at which positions
// a patient's studies begin. A page then starts from the nearest place
// before it instead of passing every row from the first. The places hold
// only while no commit may have changed the archive's rows: each search's
// are kept with the count of such commits they were read at, and are of no
// use once it moves.
class TWalkMarks {
 public:
  using TPlaces = std::map<int, TWalkMark>;

  // The nearest place at or before `position` of the search, as of `commits`.
  std::optional<std::pair<int, TWalkMark>> Before(const std::string& search, std::uint64_t commits,
                                                  int position) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = searches_.find(search);
    if (found == searches_.end() || found->second.Commits != commits) return std::nullopt;
    found->second.LastUse = ++uses_;
    TPlaces& places = found->second.Places;
    auto after = places.upper_bound(position);
    if (after == places.begin()) return std::nullopt;
    --after;
    return *after;
  }

  // Keeps places read as of `commits`, dropping older ones of the search.
  void Keep(const std::string& search, std::uint64_t commits, const TPlaces& places) {
    if (places.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    TSearch& kept = searches_[search];
    // The counts only grow: places read before the kept ones were are older.
    if (commits < kept.Commits) return;
    if (kept.Commits != commits) {
      kept.Places.clear();
      kept.Commits = commits;
    }
    kept.LastUse = ++uses_;
    kept.Places.insert(places.begin(), places.end());
    if (kept.Places.size() > kMaxPlaces) {
      // Every other place goes: the rest still leave no gap of more than a
      // few pages.
      bool drop = false;
      for (auto it = kept.Places.begin(); it != kept.Places.end(); drop = !drop)
        it = drop ? kept.Places.erase(it) : std::next(it);
    }
    while (searches_.size() > kMaxSearches) {
      auto oldest = searches_.begin();
      for (auto it = searches_.begin(); it != searches_.end(); ++it)
        if (it->second.LastUse < oldest->second.LastUse) oldest = it;
      searches_.erase(oldest);
    }
  }

 private:
  static constexpr std::size_t kMaxSearches = 64;
  static constexpr std::size_t kMaxPlaces = 2048;
  struct TSearch {
    std::uint64_t Commits = 0;
    std::uint64_t LastUse = 0;
    TPlaces Places;
  };
  std::mutex mutex_;
  std::map<std::string, TSearch> searches_;
  std::uint64_t uses_ = 0;
};

TWalkMarks& WalkMarks() {
  static TWalkMarks marks;
  return marks;
}
}  // namespace

TDicomDBQuery::TDicomDBQuery() = default;

TDicomDBQuery::~TDicomDBQuery() = default;

const std::string& PagedStudyOrder() {
  static const std::string order = std::string(kPatientNameOrder) + ", st.id";
  return order;
}

std::vector<std::string> TDicomDBQuery::FindStudyPage(const std::vector<std::string>& conditions,
                                                      const std::string& access, const TSQLParamList& params,
                                                      int skip, int count) {
  // Sorting every matching study to find one page costs the whole archive,
  // and a page at offset 0 as much as the last. The patients' index on name
  // and row key gives the patients in the page's order instead, each with
  // its studies: the engine stops at the page's end and passes the rows
  // before it by the index, sorting nothing. Only the order of a patient's
  // own studies is not the index's: the patients cut by the page's start or
  // end have theirs read apart, in order, and the page takes its share.
  std::string where;
  AppendWhere(where, conditions, access);
  const std::string from = std::string(KeyQueryFrom(qrlStudy)) + where;
  // The walk passes the rows before a page one by one, a few microseconds
  // each: a page far into a large archive would cost the archive. So each
  // walk notes where patients begin among its rows, and a later page of the
  // same search starts at the nearest such place before it.
  std::string search = DB->HostName() + '\n' + DB->DatabaseName() + '\n' + from;
  for (const std::string& param : params) search += '\n' + param;
  // The tables the walk reads decide whether its places still hold; the
  // relation counts also change with the rows of the tables below them.
  const std::string lowered = platform::LowerAscii(from);
  std::string read = from;
  if (lowered.find(platform::LowerAscii(kRelationCountsWatch)) != std::string::npos)
    read += " DICOMSERIES DICOMINSTAN";
  const std::uint64_t commits = WatchedTableCommits(read);
  // A condition on the clock (an access rule of the last days, say), on the
  // session or on a sequence moves the rows with no commit at all: its
  // places are never kept.
  bool keepsPlaces = true;
  for (const char* moving : {"current_", "'now'", "'today'", "'yesterday'", "'tomorrow'", "rand(", "mon$",
                             "rdb$get_context", "gen_id", "next value"})
    if (lowered.find(moving) != std::string::npos) keepsPlaces = false;
  TWalkMarks::TPlaces seen;
  struct TWalkRow {
    std::string patient;
    std::string study;
  };
  const auto walk = [&](int first, int rows) {
    // A few rows before the page are read too, so that a place just
    // before it is noted for the next read of the same page.
    constexpr int kLeadIn = 32;
    TSQLParamList own = params;
    std::string after;
    int base = 0;
    std::optional<std::pair<int, TWalkMark>> place;
    if (keepsPlaces) place = WalkMarks().Before(search, commits, first);
    if (place) {
      const TWalkMark& mark = place->second;
      base = place->first;
      // Parameters are bound in the order the text first names them. The
      // patient's key is compared as an expression: an index of it would
      // only add a look through every key past the place.
      if (mark.NameNull) {
        after = "(p.dcm100010 is not null or p.id || '' >= " + AddParam(own, mark.Patient) + ")";
      } else {
        // The first term bounds the patients' index; the second places the
        // patient among those of the same name.
        const std::string name = AddParam(own, mark.Name);
        after = "p.dcm100010 >= " + name + " and (p.dcm100010 > " + name +
                " or p.id || '' >= " + AddParam(own, mark.Patient) + ")";
      }
    }
    const int start = std::max(base, first - kLeadIn);
    const int fetched = rows + (first - start);
    std::string sql = "SELECT FIRST " + std::to_string(fetched) + " ";
    if (start > base) sql += "SKIP " + std::to_string(start - base) + " ";
    sql +=
        "p.dcm100010 as walkname, iif(p.dcm100010 is null, 1, 0) as walknull, p.id as walkpatient, st.id as "
        "walkstudy " +
        from;
    if (!after.empty()) sql += (where.empty() ? " where " : " and ") + after;
    // Left to itself, the engine also collects every name past the place
    // from the names' own index before it walks; the whole archive's walk
    // takes the patients' index alone. (A search with conditions keeps the
    // engine's choice: another index may serve its conditions better.)
    if (!after.empty() && where.empty()) sql += " PLAN JOIN (P ORDER IDX_PATIENTS4, ST INDEX (IDX_STUDY1))";
    sql += " order by p.dcm100010, p.id";
    std::unique_ptr<TBaseDataList> list = DB->OpenSQLParamList(sql, &own, fetched);
    std::vector<TWalkRow> found;
    for (int i = 0; i < list->GetCount(); ++i) {
      const TBaseDataset& row = list->GetItem(i);
      std::string patient = row.GetItem(2).GetAsString();
      if (i > 0 && patient != list->GetItem(i - 1).GetItem(2).GetAsString())
        seen[start + i] =
            TWalkMark{row.GetItem(1).GetAsInteger() != 0, row.GetItem(0).GetAsString(), patient};
      if (start + i >= first) found.push_back({std::move(patient), row.GetItem(3).GetAsString()});
    }
    return found;
  };
  // A patient's matching studies, newest first.
  const auto studiesOf = [&](const std::string& patient) {
    TSQLParamList own = params;
    std::vector<std::string> ids;
    std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(
        "SELECT st.id " + from + (where.empty() ? " where " : " and ") + "p.id = " + AddParam(own, patient) +
            " order by st.dcm080020 desc, st.dcm080030 desc, st.id",
        &own, TDBInterface::kMaxRows);
    for (int i = 0; i < rows->GetCount(); ++i) ids.push_back(rows->GetItem(i).GetItem(0).GetAsString());
    return ids;
  };
  // The runs of one patient, in the page's order.
  struct TRun {
    std::string patient;
    std::vector<std::string> studies;
  };
  std::vector<TRun> runs;
  for (TWalkRow& row : walk(skip, count)) {
    if (runs.empty() || runs.back().patient != row.patient) runs.push_back({row.patient, {}});
    runs.back().studies.push_back(std::move(row.study));
  }
  std::vector<std::string> page;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    TRun& run = runs[r];
    const bool first = r == 0;
    const bool last = r + 1 == runs.size();
    if (!first && !last) {
      // Inside the page: all of the patient's studies.
      page.insert(page.end(), run.studies.begin(), run.studies.end());
      continue;
    }
    const std::vector<std::string> ordered = studiesOf(run.patient);
    const std::size_t taken = run.studies.size();
    if (ordered.size() <= taken) {
      page.insert(page.end(), ordered.begin(), ordered.end());
      continue;
    }
    // How many of the patient's studies come before the page: those of the
    // first run beyond its rows when the run ends inside the page; else
    // counted among the rows just before the page.
    std::size_t before = 0;
    if (first && !last) {
      before = ordered.size() - taken;
    } else if (first && skip > 0) {
      const int start = std::max(0, skip - static_cast<int>(ordered.size() - taken));
      for (const TWalkRow& row : walk(start, skip - start)) {
        if (row.patient == run.patient) ++before;
      }
    }
    before = std::min(before, ordered.size() - taken);
    page.insert(page.end(), ordered.begin() + static_cast<std::ptrdiff_t>(before),
                ordered.begin() + static_cast<std::ptrdiff_t>(before + taken));
  }
  // Places read while a commit may have moved rows are not kept.
  if (keepsPlaces && WatchedTableCommits(read) == commits) WalkMarks().Keep(search, commits, seen);
  return page;
}

bool TDicomDBQuery::CanMatch(std::uint32_t tag, TQRLevel level) {
  if (!Map) Map = std::make_unique<TPacsDatasetDBMap>(*DB);
  switch (tag) {
    case tags::SpecificCharacterSet:
    case tags::QueryRetrieveLevel:
      return false;
    case tags::ServerPatientID:
    case tags::PatientID:
    case tags::IssuerOfPatientID:
    case tags::OtherPatientIDs:
    case tags::OtherPatientIDsSequence:
      return true;
    case tags::ModalitiesInStudy:
    case tags::SOPClassesInStudy:
      return level != qrlPatient;
    default:
      return !Map->GetColumnName(TagToTagText(tag), true, level).empty();
  }
}

std::string TDicomDBQuery::BuildSQLStatment(TDicomDataset& keys, int mode, TQRLevel level,
                                            const std::vector<std::string>& accessConditions, bool fullRead,
                                            TSQLParamList& params, int rowLimit) {
  if (!Map) Map = std::make_unique<TPacsDatasetDBMap>(*DB);
  // Columns of a table the level does not join are named by no key.
  Level = level;
  modalitiesStudyColumn_ = -1;
  studyRowColumn_ = -1;
  const int count = MaxCount != -1 ? MaxCount : rowLimit;
  const bool studyJoined = level != qrlPatient;

  std::vector<std::string> conditions;
  std::vector<TDataElement*> accessions;  // accession keys of the read
  std::string modalityJoin;               // the series that a modality key matches
  for (int i = 0; i < keys.GetCount(); ++i) {
    TDataElement& key = keys.GetElement(i);
    const std::uint32_t tag = key.GetTag();
    if (tag == tags::SpecificCharacterSet || tag == tags::QueryRetrieveLevel || key.GetValueCount() == 0)
      continue;
    if (tag == tags::ServerPatientID) {
      if (keyedRead_ != nullptr) keyedRead_->Add(TReadKeys::TKind::ServerPatient, key.GetString(0));
      conditions.push_back("(p.id = " + AddParam(params, key.GetString(0)) + ")");
    } else if (tag == tags::ModalitiesInStudy) {
      // Matched against the series' Modality, as that column holds it.
      const std::string modality =
          TextAsColumnHolds(key.GetString(0), Map->GetTextColumnLength("00080060", qrlSeries), tags::Modality,
                            VR_CS)
              .value_or(std::string());
      if (mode == kKeyQuery && level == qrlStudy && listedModalities_ && OrderBy.empty() && SkipCount == -1 &&
          ModalitiesTellStudiesApart(*DB)) {
        modalityJoin = kModalityJoin;
        conditions.push_back("(ms.dcm080060 = " + AddParam(params, modality) + ")");
      } else if (studyJoined) {
        conditions.push_back(
            "EXISTS (select * from DICOMSERIES ser where ser.dcm20000D = st.dcm20000D and ser.dcm080060 = " +
            AddParam(params, modality) + ")");
      }
    } else if (tag == tags::SOPClassesInStudy) {
      if (studyJoined &&
          !TextAsColumnHolds(key.GetString(0), Map->GetTextColumnLength("00080016", qrlObjectInstance),
                             tags::SOPClassUID, VR_UI)) {
        // Longer than any stored SOP Class UID.
        conditions.emplace_back(kNoRowMatches);
      } else if (studyJoined) {
        conditions.push_back(
            "EXISTS (select * from DICOMINSTAN ins inner join DICOMSERIES ser on (ins.DCM20000E = "
            "ser.DCM20000E) "
            "where ser.dcm20000D = st.dcm20000D and ins.DCM080016 = " +
            AddParam(params, key.GetString(0)) + ")");
      }
    } else if (IsIdentityKey(keys, tag)) {
      // Matched through the identity map below, by every identifier of the
      // patient: the row's own Patient ID is one of them.
      continue;
    } else {
      std::string condition;
      BuildCondition(condition, key, {}, params);
      if (condition.empty()) continue;
      conditions.push_back(std::move(condition));
      // Each value is matched with "=": the rows carry one of them.
      const std::optional<TReadKeys::TKind> kind = ReadKeyKind(tag);
      if (keyedRead_ != nullptr && kind && MatchKind(key) == dmkSingleOrList) {
        for (int v = 0; v < key.GetValueCount(); ++v) keyedRead_->Add(*kind, key.GetString(v));
        if (*kind == TReadKeys::TKind::Accession) accessions.push_back(&key);
      }
    }
  }

  std::vector<std::string> terms;
  if (BuildIdentityTerms(keys, params, false, false, terms)) {
    if (terms.empty()) terms.push_back("(p.id = " + AddParam(params, "No ServerPatID found") + ")");
    conditions.push_back("( " + Join(terms, " or ") + " )");
  }
  // An object filed into a stored study need not carry the study's
  // accession number: while rows are pending, the studies that carry it
  // are keys too.
  if (keyedRead_ != nullptr && !accessions.empty() && keyedRead_->MayWait()) {
    for (TDataElement* key : accessions) {
      for (int v = 0; v < key->GetValueCount(); ++v) {
        // No study carries an accession number longer than its column.
        if (!TextAsColumnHolds(key->GetString(v), Map->GetTextColumnLength("00080050", qrlStudy),
                               tags::AccessionNumber, VR_SH))
          continue;
        std::unique_ptr<TBaseDataList> studies = DB->OpenSQL(
            "select dcm20000D from study where dcm080050 = :0", {key->GetString(v)}, TDBInterface::kMaxRows);
        for (int i = 0; i < studies->GetCount(); ++i)
          keyedRead_->Add(TReadKeys::TKind::Study, studies->GetItem(i).GetItem(0).GetAsString());
      }
    }
  }

  std::string access;
  if (!fullRead && !accessConditions.empty()) {
    std::vector<std::string> rules;
    for (const std::string& rule : accessConditions) rules.push_back("(" + rule + ")");
    access = Join(rules, " or ");
  }

  std::string sql;
  if (mode == kKeyQuery) {
    std::vector<std::string> paths;
    ListKeyPaths(
        keys, paths,
        {tags::SpecificCharacterSet, tags::QueryRetrieveLevel, tags::PatientID, tags::IssuerOfPatientID,
         tags::OtherPatientIDs, tags::OtherPatientIDsSequence, tags::ServerPatientID});
    std::string columns = IdentityColumns();
    for (const std::string& path : paths) {
      std::string expression;
      if (path == "00080061" && studyJoined && listedModalities_) {
        expression = ListedModalitiesColumn();
        modalitiesStudyColumn_ = 0;
      } else if (path == "00080061" && studyJoined) {
        expression = AggregateAsText(
            "(SELECT List(DISTINCT ser.dcm080060, '\\') from DICOMSERIES ser where ser.dcm20000D = "
            "st.dcm20000D)",
            "dcm080061");
      } else if (path == "00080062" && studyJoined) {
        expression =
            "(SELECT List(DISTINCT ins.dcm080016, '\\') FROM DICOMINSTAN ins inner join DICOMSERIES se on "
            "(ins.dcm20000E = se.dcm20000E) where se.dcm20000D = st.dcm20000D) as dcm080062 ";
      } else {
        expression = Map->GetColumnName(path, true, level);
      }
      if (expression.empty()) {
        LogLine(etDebug, "[PacsDicomToDB] TDicomDBQuery.BuildSQLStatment - Dicom element \"" + path +
                             "\" is not supported by the query level \"" + std::string(QRLevelWord(level)) +
                             "\" or not a database field.");
        continue;
      }
      columns += ", " + expression;
      const int position = kFirstKeyColumn + static_cast<int>(ColumnIndexes.size());
      ColumnIndexes.emplace(path, position);
    }
    if (modalitiesStudyColumn_ == 0) {
      // The study whose aggregate is read when its list cannot be sorted here.
      columns += ", st.dcm20000D as modalitiesstudy";
      modalitiesStudyColumn_ = kFirstKeyColumn + static_cast<int>(ColumnIndexes.size());
    }
    if (!modalityJoin.empty()) {
      // The study row that the finder answers once.
      columns += ", st.id as studyrow";
      studyRowColumn_ =
          kFirstKeyColumn + static_cast<int>(ColumnIndexes.size()) + (modalitiesStudyColumn_ > 0 ? 1 : 0);
      // The rows are counted as they are answered, once per study.
      sql = "SELECT " + columns + " " + std::string(KeyQueryFrom(level)) + modalityJoin;
      AppendWhere(sql, conditions, access);
      return sql;
    }
    if (level == qrlStudy && OrderBy == PagedStudyOrder() && count <= kMaxPagedStudies) {
      // The page's studies are found first by the patients' index; the
      // statement then reads those rows alone, in the same order.
      std::vector<std::string> studies =
          FindStudyPage(conditions, access, params, SkipCount == -1 ? 0 : SkipCount, count);
      std::vector<std::string> marks;
      for (const std::string& study : studies) marks.push_back(AddParam(params, study));
      conditions.push_back(marks.empty() ? std::string(kNoRowMatches)
                                         : "st.id in (" + Join(marks, ", ") + ")");
      sql = "SELECT " + columns + " " + std::string(KeyQueryFrom(level));
      AppendWhere(sql, conditions, access);
      sql += " order by " + OrderBy;
      return sql;
    }
    sql = "SELECT FIRST " + std::to_string(count) + " ";
    if (SkipCount != -1) sql += "SKIP " + std::to_string(SkipCount) + " ";
    if (!OrderBy.empty()) {
      // Sorted by the engine, every row carries each column it reads at
      // its declared width, a few kilobytes: tens of megabytes of sort
      // space for a search of 10,000 studies, for each search at once. So
      // the sort carries only the order's columns and each table's record
      // key, and the rows are read after it in that order.
      std::string keysOfRows;
      for (const TLevelTable& table : LevelTables(level))
        keysOfRows +=
            std::string(keysOfRows.empty() ? "" : ", ") + table.Alias + ".rdb$db_key as k_" + table.Alias;
      sql += keysOfRows + " " + std::string(KeyQueryFrom(level));
      AppendWhere(sql, conditions, access);
      sql += " order by " + OrderBy;
      std::string outer = "SELECT " + columns + " FROM (" + sql + ") sorted_";
      for (const TLevelTable& table : LevelTables(level))
        outer += " inner join " + std::string(table.Name) + " " + table.Alias + " on (" + table.Alias +
                 ".rdb$db_key = sorted_.k_" + table.Alias + ")";
      return outer;
    }
    sql += columns + " ";
    sql += KeyQueryFrom(level);
  } else {
    sql = std::string(kFileListColumns);
    if (withPatientIdentity_)
      sql += ", " + PatientRecordColumn() + ", " + AllIdsColumn() + ", " + std::string(kOwnIdentityColumns) +
             " ";
    sql += std::string(FileListFrom(level));
    if (OrderBy.empty()) OrderBy = "se.dcm080021 desc, se.dcm080031 desc ";
  }

  AppendWhere(sql, conditions, access);
  if (!OrderBy.empty()) sql += " order by " + OrderBy;
  return sql;
}

void TDicomDBQuery::FillResultDicomDataset(const std::string& prefix, TDicomDataset& response,
                                           const TBaseDataset& row, TDicomDataset& keys) {
  for (int i = 0; i < keys.GetCount(); ++i) {
    TDataElement& key = keys.GetElement(i);
    const std::uint32_t tag = key.GetTag();
    if (tag == tags::SpecificCharacterSet || tag == tags::QueryRetrieveLevel) continue;
    FillKey(prefix, response, row, key, kColumnLookUp);
  }
}

int TDicomDBQuery::ColumnOf(const std::string& path) const {
  auto found = ColumnIndexes.find(path);
  return found != ColumnIndexes.end() ? found->second : kNoColumn;
}

void TDicomDBQuery::FillKey(const std::string& prefix, TDicomDataset& response, const TBaseDataset& row,
                            TDataElement& key, int position) {
  const std::uint32_t tag = key.GetTag();
  std::string column;
  // A failed read of the database fails the query: it is not a value that
  // could not be answered.
  bool reading = false;
  try {
    TDataElement* target = FindOrAdd(response, tag);
    if (target == nullptr) return;

    if (tag == tags::OtherPatientIDsSequence) {
      const std::vector<TIdentity> identities = ParseIdentities(row, DB);
      for (std::size_t k = 1; k < identities.size(); ++k) {
        while (target->GetValueCount() < static_cast<int>(k))
          target->AddItem(std::make_unique<TDicomDataset>());
        TDicomDataset& item = target->GetItem(static_cast<int>(k) - 1);
        if (TDataElement* id = FindOrAdd(item, tags::PatientID)) SetString(*id, identities[k].PatientID);
        if (HasIssuer(identities[k])) {
          if (TDataElement* issuer = FindOrAdd(item, tags::IssuerOfPatientID))
            SetString(*issuer, identities[k].Issuer);
        }
      }
      return;
    }

    if (dynamic_cast<TSequenceDataElement*>(target) != nullptr) {
      while (target->GetValueCount() > 1) target->DeleteItem(target->GetValueCount() - 1);
      if (target->GetValueCount() == 0) target->AddItem(std::make_unique<TDicomDataset>());
      if (key.GetValueCount() > 0)
        FillResultDicomDataset(prefix + TagToTagText(tag) + "_", target->GetItem(0), row, key.GetItem(0));
      return;
    }

    if (position == kColumnLookUp) position = ColumnOf(prefix + TagToTagText(tag));
    if (position != kNoColumn) {
      TRepDataItem& item = row.GetItem(position);
      column = item.Name();
      if (!item.IsSet()) return;
      target->Clear();
      switch (item.Kind()) {
        case ftInteger:
          target->AddInteger(item.GetAsInteger());
          break;
        case ftFloat:
          target->AddFloat(item.GetAsDouble());
          break;
        case ftDateTime:
          target->AddDateTime(item.GetAsDateTime());
          break;
        default: {
          std::string text = item.GetAsString();
          if (tag == tags::ModalitiesInStudy && modalitiesStudyColumn_ > 0) {
            reading = true;
            text = ModalitiesText(row, text);
            reading = false;
          }
          if (auto* dated = dynamic_cast<TDateTimeDataElement*>(target)) {
            // Ages are stored as their text.
            dated->ParseText(text);
            break;
          }
          std::vector<std::string> values = Split(text, '\\');
          if (!values.empty() && values.back().empty()) values.pop_back();
          if (tag == tags::ModalitiesInStudy && MayBeCut(text) && !values.empty()) {
            // The statement cut the list; its last value may be a part.
            values.pop_back();
            LogLine(etWarning,
                    "[PacsDicomToDB] TDicomDBQuery.FillResultDicomDataset - Modalities in Study cut to " +
                        std::to_string(values.size()) + " values.");
          }
          for (const std::string& value : values) target->AddString(value);
        }
      }
      return;
    }

    if (tag != tags::PatientID && tag != tags::IssuerOfPatientID && tag != tags::OtherPatientIDs) return;
    const std::vector<TIdentity> identities = ParseIdentities(row, DB);
    if (identities.empty()) return;
    target->Clear();
    if (tag == tags::PatientID) {
      target->AddString(identities.front().PatientID);
    } else if (tag == tags::IssuerOfPatientID) {
      if (HasIssuer(identities.front())) target->AddString(identities.front().Issuer);
    } else {
      for (std::size_t k = 1; k < identities.size(); ++k) target->AddString(identities[k].PatientID);
    }
  } catch (const std::exception& e) {
    if (reading) throw;
    LogLine(etWarning,
            std::string("[PacsDicomToDB] TDicomDBBasicFind.FillResultDicomDataset: Exception: ") + e.what());
    if (!column.empty()) {
      LogLine(etWarning, "[PacsDicomToDB] TDicomDBBasicFind.FillResultDicomDataset: Fieldname: " + column);
    }
  }
}

std::string TDicomDBQuery::ModalitiesText(const TBaseDataset& row, const std::string& listed) {
  std::optional<std::vector<std::string_view>> values = ListedModalities(listed);
  if (values && std::all_of(values->begin(), values->end(), SortsAsItsBytes)) {
    // Sorted and distinct by their bytes, which is the collation's order
    // for these; cut as the statement cut the aggregate.
    std::string text;
    for (std::string_view value : *values) {
      if (!text.empty()) text += '\\';
      text += value;
    }
    return std::string(FirstCharacters(text, kAggregateLength));
  }
  // The aggregate depends only on the values, so studies of the same values
  // share one answer.
  std::string valueSet;
  if (values) {
    for (std::string_view value : *values) valueSet.append(value).push_back('\\');
    if (auto known = modalitySets_.find(valueSet); known != modalitySets_.end()) return known->second;
  }
  const TSQLParamList params = {"0=" + row.GetItem(modalitiesStudyColumn_).GetAsString()};
  std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(DistinctModalitiesStatement(), &params, 1);
  std::string text;
  if (rows && rows->GetCount() > 0 && rows->GetItem(0).GetItem(0).IsSet())
    text = rows->GetItem(0).GetItem(0).GetAsString();
  if (values) modalitySets_.emplace(std::move(valueSet), text);
  return text;
}

std::unique_ptr<TDicomDataset> TDicomDBQuery::BuildResponse(TDicomDataset& responseTemplate,
                                                            const TBaseDataset& row, TDicomDataset& keys,
                                                            TQRLevel level) {
  // Sorted: an answer is read in ascending tag order whatever order the
  // keys came in, and the elements added below (Specific Character Set
  // among them) take their places.
  auto response = std::make_unique<TDicomDataset>();
  for (int i = 0; i < responseTemplate.GetCount(); ++i)
    response->AddElement(responseTemplate.GetElement(i).Clone());
  if (plan_.empty()) {
    // The column of each key is found once per query, not once per answer.
    for (int i = 0; i < keys.GetCount(); ++i) {
      const std::uint32_t tag = keys.GetElement(i).GetTag();
      if (tag == tags::SpecificCharacterSet || tag == tags::QueryRetrieveLevel) continue;
      plan_.push_back({i, ColumnOf(TagToTagText(tag))});
    }
  }
  for (const TKeyColumn& step : plan_) FillKey({}, *response, row, keys.GetElement(step.Key), step.Column);
  SetIfPresent(*response, tags::QueryRetrieveLevel, std::string(QRLevelWord(level)));
  SetIfPresent(*response, tags::RetrieveAETitle, RetrieveAETitle);
  SetIfPresent(*response, tags::ServerPatientID, row.GetItem(0).GetAsString());
  SetIfPresent(*response, tags::InstanceAvailability, "ONLINE");
  TDataElement* charset = response->FindElement(tags::SpecificCharacterSet);
  if (charset == nullptr) charset = response->AddNewElement(tags::SpecificCharacterSet);
  SetString(*charset, "ISO_IR 192");
  ConvertDatasetFromUTF8(*response, keys.FindElement(tags::SpecificCharacterSet));
  return response;
}

std::int64_t TDicomDBQuery::EachDicom(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                      const std::string& retrieveAETitle,
                                      const std::vector<std::string>& accessConditions, bool fullRead,
                                      int rowLimit,
                                      const std::function<bool(TDicomDataset& response)>& onResponse) {
  DB = &db;
  const TFinderRead read(db, keyedRead_);
  RetrieveAETitle = retrieveAETitle;
  Map = std::make_unique<TPacsDatasetDBMap>(db);
  keys.SetQueryMode(true);
  // The statement is built from a UTF-8 copy; the responses answer the keys
  // as they came, in their character set.
  auto copy = std::make_unique<TDicomDataset>();
  for (int i = 0; i < keys.GetCount(); ++i) copy->AddElement(keys.GetElement(i).Clone());
  ConvertDatasetToUTF8(*copy);

  TSQLParamList params;
  listedModalities_ = true;
  plan_.clear();
  modalitySets_.clear();
  const std::string sql =
      BuildSQLStatment(*copy, kKeyQuery, level, accessConditions, fullRead, params, rowLimit);
  // The bound values are patient data and secrets: only their count is logged.
  LogLine(etDebug, "[PacsDicomToDB] TDicomDBQuery.FindDicom - SQL: " + sql +
                       "; Params: " + std::to_string(params.size()) + ".");
  CheckStatementSize(sql, params, "PacsDicomToDB");

  TDicomDataset responseTemplate;
  responseTemplate.SetSorted(false);
  responseTemplate.Merge(keys, 3);
  const int limit = MaxCount != -1 ? MaxCount : rowLimit;
  if (studyRowColumn_ < 0) {
    const std::int64_t count = DB->EachRow(sql, &params, limit, [&](const TBaseDataset& row) {
      std::unique_ptr<TDicomDataset> response = BuildResponse(responseTemplate, row, keys, level);
      return onResponse(*response);
    });
    Map.reset();
    return count;
  }
  // A study may come in several rows; each is answered at its first.
  std::unordered_set<std::string> answered;
  std::int64_t count = 0;
  if (limit > 0) {
    DB->EachRow(sql, &params, std::numeric_limits<int>::max(), [&](const TBaseDataset& row) {
      if (!answered.insert(row.GetItem(studyRowColumn_).GetAsString()).second) return true;
      std::unique_ptr<TDicomDataset> response = BuildResponse(responseTemplate, row, keys, level);
      ++count;
      return onResponse(*response) && count < limit;
    });
  }
  Map.reset();
  return count;
}

std::unique_ptr<TDatasetList> TDicomDBQuery::FindDicom(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                                       const std::string& retrieveAETitle,
                                                       const std::vector<std::string>& accessConditions,
                                                       bool fullRead, int rowLimit) {
  auto responses = std::make_unique<TDatasetList>();
  EachDicom(db, keys, level, retrieveAETitle, accessConditions, fullRead, rowLimit,
            [&responses](TDicomDataset& response) {
              auto kept = std::make_unique<TDicomDataset>();
              kept->SetSorted(false);
              for (int i = 0; i < response.GetCount(); ++i) kept->AddElement(response.GetElement(i).Clone());
              responses->Add(std::move(kept));
              return true;
            });
  return responses;
}

std::unique_ptr<TBaseDataList> TDicomDBQuery::FindDB(TDBInterface& db, TDicomDataset& keys, int mode,
                                                     TQRLevel level,
                                                     const std::vector<std::string>& accessConditions,
                                                     bool fullRead, int rowLimit) {
  DB = &db;
  const TFinderRead read(db, keyedRead_);
  Map = std::make_unique<TPacsDatasetDBMap>(db);
  keys.SetQueryMode(true);
  TSQLParamList params;
  const std::string sql = BuildSQLStatment(keys, mode, level, accessConditions, fullRead, params, rowLimit);
  LogLine(etDebug, "[PacsDicomToDB] TDicomDBQuery.FindDB - SQL: " + sql +
                       "; Params: " + std::to_string(params.size()) + ".");
  CheckStatementSize(sql, params, "PacsDicomToDB");
  std::unique_ptr<TBaseDataList> rows =
      DB->OpenSQLParamList(sql, &params, MaxCount != -1 ? MaxCount : rowLimit);
  Map.reset();
  return rows;
}

std::unique_ptr<TBaseDataList> TDicomDBQuery::FindFilePage(TDBInterface& db, TDicomDataset& keys,
                                                           TQRLevel level,
                                                           const std::vector<std::string>& accessConditions,
                                                           bool fullRead, std::int64_t skip, int count) {
  DB = &db;
  const TFinderRead read(db, keyedRead_);
  Map = std::make_unique<TPacsDatasetDBMap>(db);
  keys.SetQueryMode(true);
  if (OrderBy.empty()) OrderBy = std::string(kFilePageOrder);
  TSQLParamList params;
  std::string sql = BuildSQLStatment(keys, kFileList, level, accessConditions, fullRead, params, count);
  // The page's bounds go right after the SELECT of the file-list columns.
  sql.insert(kFileListColumns.find(' ') + 1,
             "FIRST " + std::to_string(count) + " SKIP " + std::to_string(skip) + " ");
  LogLine(etDebug, "[PacsDicomToDB] TDicomDBQuery.FindDB - SQL: " + sql +
                       "; Params: " + std::to_string(params.size()) + ".");
  CheckStatementSize(sql, params, "PacsDicomToDB");
  std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(sql, &params, count);
  Map.reset();
  return rows;
}

std::int64_t TDicomDBQuery::CountFiles(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                       const std::vector<std::string>& accessConditions, bool fullRead) {
  DB = &db;
  const TFinderRead read(db, keyedRead_);
  Map = std::make_unique<TPacsDatasetDBMap>(db);
  keys.SetQueryMode(true);
  TSQLParamList params;
  const std::string sql = "SELECT COUNT(*) FROM (" +
                          BuildSQLStatment(keys, kFileList, level, accessConditions, fullRead, params, 1) +
                          ")";
  LogLine(etDebug, "[PacsDicomToDB] TDicomDBQuery.CountFiles - SQL: " + sql +
                       "; Params: " + std::to_string(params.size()) + ".");
  CheckStatementSize(sql, params, "PacsDicomToDB");
  std::unique_ptr<TBaseDataList> rows = DB->OpenSQLParamList(sql, &params, 1);
  Map.reset();
  if (!rows || rows->GetCount() == 0 || rows->GetItem(0).GetCount() == 0) return 0;
  return std::stoll(rows->GetItem(0).GetItem(0).GetAsString());
}

TAnsweredPatient ReadAnsweredPatient(TDBInterface& db, const std::string& serverPatientId) {
  TAnsweredPatient answered;
  // The identifiers by the very expression the queries answer them with,
  // so that both name the same Patient ID first.
  std::unique_ptr<TBaseDataList> rows =
      db.OpenSQL("select " + IdentityColumns() + ", p.dicomdataset from patients p where p.id = :0",
                 {serverPatientId}, 1);
  if (!rows || rows->GetCount() == 0) return answered;
  TBaseDataset& row = rows->GetItem(0);
  answered.ids = AnsweredPatientIDs(row, db, answered.found);
  answered.record = DicomDatasetFromBlob(row, "dicomdataset");
  return answered;
}

TArrayOfPatientID AnsweredPatientIDs(const TBaseDataset& row, TDBInterface& db, bool& found) {
  TArrayOfPatientID ids;
  found = row.FindItem("allids") != nullptr;
  for (const TIdentity& identity : ParseIdentities(row, &db))
    ids.push_back({identity.PatientID, HasIssuer(identity) ? identity.Issuer : std::string()});
  return ids;
}

const std::string& PatientRecordColumn() {
  static const std::string column =
      "iif(octet_length(p.dicomdataset) <= " + std::to_string(kRecordInRowBytes) +
      ", cast(p.dicomdataset as varchar(" + std::to_string(kRecordInRowBytes) +
      ") character set octets), null) as patientrecord";
  return column;
}
