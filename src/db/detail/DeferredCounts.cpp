#include "db/detail/DeferredCounts.h"

#include <array>
#include <string_view>
#include <vector>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "platform/SqlConnection.h"

namespace archive::detail {

namespace {

// The parents of a series and of a study, joined as the triggers join them.
constexpr std::string_view kParentsOfSeries =
    "SELECT FIRST 1 SE.ID, ST.ID, P.ID FROM DICOMSERIES SE "
    "LEFT JOIN STUDY ST ON (ST.DCM20000D = SE.DCM20000D) "
    "LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID) WHERE SE.DCM20000E = :UID";
constexpr std::string_view kParentsOfStudy =
    "SELECT FIRST 1 ST.ID, P.ID FROM STUDY ST LEFT JOIN PATIENTS P ON (P.ID = ST.SERVERPATID) "
    "WHERE ST.DCM20000D = :UID";

// The column of the inserted row that names its parent, as the trigger of
// its table reads it.
const char* ParentColumn(const std::string& table) {
  if (table == "DICOMINSTAN") return "dcm20000e";
  if (table == "DICOMSERIES") return "dcm20000d";
  if (table == "STUDY") return "serverpatid";
  return nullptr;
}

// Counter columns of one row and what to add to each.
struct TCounters {
  std::array<std::int64_t, 3> add{};
};

// One "UPDATE <table> SET c = COALESCE(c, 0) + :Ai, ... WHERE ID = :ID"
// per row, over the columns with something to add.
void AddToRows(TSqlQuery& query, std::string_view table, const std::array<const char*, 3>& columns,
               const std::map<std::string, TCounters>& rows) {
  // The counts are no part of the order or the matches of most readers of
  // these tables: a search keeps what it learnt of the rows across them.
  struct TCountedApart {
    TSqlQuery& query;
    explicit TCountedApart(TSqlQuery& q) : query(q) { query.CountWritesAs(kRelationCountsWatch); }
    ~TCountedApart() { query.CountWritesAs({}); }
  } apart(query);
  for (const auto& [id, counters] : rows) {
    std::string text = "UPDATE " + std::string(table) + " SET ";
    std::vector<std::int64_t> values;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i] == nullptr || counters.add[i] == 0) continue;
      if (!values.empty()) text += ", ";
      text += std::string(columns[i]) + " = COALESCE(" + columns[i] + ", 0) + :A" + std::to_string(i);
      values.push_back(counters.add[i]);
    }
    if (values.empty()) continue;
    query.SetSQL(text + " WHERE ID = :ID");
    int param = 0;
    for (const std::int64_t value : values) query.Param(param++).SetInt64(value);
    query.Param(param).SetString(id);
    query.ExecSQL();
  }
}

}  // namespace

bool TDeferredCounts::Counts(const std::string& table) { return ParentColumn(table) != nullptr; }

void TDeferredCounts::Note(const std::string& table, const TBaseDataset& row) {
  const char* column = ParentColumn(table);
  if (column == nullptr) return;
  // An unset parent is NULL, which the triggers' look-ups never match.
  const TRepDataItem* item = row.FindItem(column);
  if (item == nullptr || !item->IsSet()) return;
  std::map<std::string, std::int64_t>& noted = table == "DICOMINSTAN"   ? instancesBySeriesUid_
                                               : table == "DICOMSERIES" ? seriesByStudyUid_
                                                                        : studiesByPatientId_;
  ++noted[item->GetAsString()];
}

bool TDeferredCounts::Empty() const {
  return instancesBySeriesUid_.empty() && seriesByStudyUid_.empty() && studiesByPatientId_.empty();
}

void TDeferredCounts::Flush(TSqlQuery& query) {
  if (Empty()) return;
  // By row ID: series (instances); study (instances, series); patient
  // (studies, series, instances).
  std::map<std::string, TCounters> series;
  std::map<std::string, TCounters> studies;
  std::map<std::string, TCounters> patients;
  const auto lookUp = [&](std::string_view text, const std::string& uid, int count) {
    std::array<std::string, 3> ids;
    query.SetSQL(text);
    query.Param(0).SetString(uid);
    query.Open();
    if (!query.Eof()) {
      for (int i = 0; i < count; ++i) {
        if (!query.Field(i).IsNull()) ids[static_cast<std::size_t>(i)] = query.Field(i).AsString();
      }
    }
    query.Close();
    return ids;
  };
  for (const auto& [uid, n] : instancesBySeriesUid_) {
    const std::array<std::string, 3> ids = lookUp(kParentsOfSeries, uid, 3);
    if (!ids[0].empty()) series[ids[0]].add[0] += n;
    if (!ids[1].empty()) studies[ids[1]].add[0] += n;
    if (!ids[2].empty()) patients[ids[2]].add[2] += n;
  }
  for (const auto& [uid, n] : seriesByStudyUid_) {
    const std::array<std::string, 3> ids = lookUp(kParentsOfStudy, uid, 2);
    if (!ids[0].empty()) studies[ids[0]].add[1] += n;
    if (!ids[1].empty()) patients[ids[1]].add[1] += n;
  }
  for (const auto& [id, n] : studiesByPatientId_) patients[id].add[0] += n;
  AddToRows(query, "DICOMSERIES", {"DCM201209", nullptr, nullptr}, series);
  AddToRows(query, "STUDY", {"DCM201208", "DCM201206", nullptr}, studies);
  AddToRows(query, "PATIENTS", {"DCM201200", "DCM201202", "DCM201204"}, patients);
  instancesBySeriesUid_.clear();
  seriesByStudyUid_.clear();
  studiesByPatientId_.clear();
}

}  // namespace archive::detail
