#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/ReadKeys.h"
#include "dicom/data/DicomDataset.h"
#include "host/Log.h"

class TDBInterface;
class TDatasetList;

/// A query that cannot be run as one statement (a value list too long for
/// the database). The DICOM services answer it with a failure status.
VR_DECLARE_EXCEPTION(EDicomDBFindException, Exception);

/// Parameters of a statement: entries "N=value", N being the number of
/// entries before it; the statement names it ":N". An empty value leaves
/// its parameter NULL.
using TSQLParamList = std::vector<std::string>;

/// Kinds of matching of one key.
enum TDicomMatchKind {
  dmkSingleOrList = 0,
  dmkItemList = 1,
  dmkUniversal = 2,
  dmkWildcard = 3,
  dmkRange = 4,
  dmkSequence = 5,
};

/// The matching rules every finder shares: one key dataset becomes the
/// WHERE conditions of a select, every value bound as a parameter; stored
/// datasets answer the keys.
///
/// A key value as a text column of `length` characters holds it (0: any
/// length). The storing path cuts a longer text to the column's first
/// characters, so a longer key is cut the same way and finds the rows that
/// were cut; a longer identifier it refuses, so no row holds one: nullopt.
/// A parameter longer than its column would make the database refuse the
/// whole statement.
std::optional<std::string> TextAsColumnHolds(std::string value, std::size_t length, std::uint32_t tag,
                                             TValueRep vr);

/// A condition no row meets.
inline constexpr std::string_view kNoRowMatches = "(1 = 0)";

/// A finder belongs to one request on one thread.
class TDicomDBBasicFind {
 public:
  /// Statements longer than this, or with more parameters, are refused
  /// before they reach the database: each listed value deepens the chain of
  /// "or" that the embedded engine parses recursively on the caller's
  /// stack, and some thousands of them overflow a connection thread's.
  static constexpr std::size_t kMaxStatementLength = 65536;
  static constexpr std::size_t kMaxParameters = 1000;

  TDicomDBBasicFind();
  virtual ~TDicomDBBasicFind();
  TDicomDBBasicFind(const TDicomDBBasicFind&) = delete;
  TDicomDBBasicFind& operator=(const TDicomDBBasicFind&) = delete;

  void SetOrderBy(const std::string& orderBy) { OrderBy = orderBy; }
  void SetMaxCount(std::int32_t count) { MaxCount = count; }
  void SetSkipCount(std::int32_t count) { SkipCount = count; }

  /// The kind of matching a key element asks for.
  static TDicomMatchKind MatchKind(TDataElement& key);
  /// The condition of one key (possibly empty), its parameters appended to
  /// `params`. `parentPath` is the tag path of the sequence item the key
  /// sits in, or empty. The map names the column at the finder's level; a
  /// key without column gives no condition.
  void BuildCondition(std::string& condition, TDataElement& key, std::string_view parentPath,
                      TSQLParamList& params) const;
  /// Answers every key of `keys` in `result` from the stored dataset
  /// `source`, sequences recursively. A key that cannot be answered is
  /// logged as an Error and skipped.
  void FillResultDSWithDBDS(TDicomDataset& source, TDicomDataset& keys, TDicomDataset& result) const;
  /// Appends the tag paths of the keys: a sequence with items by the
  /// members of its first item, any other element by its own path. Tags in
  /// `excluded` are skipped at every depth.
  static void ListKeyPaths(TDicomDataset& keys, std::vector<std::string>& paths,
                           const std::vector<std::uint32_t>& excluded, const std::string& prefix = {});

  /// Adds a parameter and answers its name (":N").
  static std::string AddParam(TSQLParamList& params, const std::string& value);
  /// "YYYY-MM-DD hh:nn:ss" of a date-time number; empty when the date is
  /// outside the years 1 to 9999.
  static std::string FormatSQLDateTime(double value);
  /// The scientific text of a binary64 (" 1.5000000000000000E+002").
  static std::string FormatSQLFloat(double value);

  std::string RetrieveAETitle;
  std::string OrderBy;
  std::int32_t MaxCount = -1;
  std::int32_t SkipCount = -1;
  /// Not owned.
  TDBInterface* DB = nullptr;
  std::unique_ptr<TBaseDatasetDBMap> Map;

 protected:
  /// Raises EDicomDBFindException, logged, for a statement the database
  /// would refuse for its size.
  void CheckStatementSize(const std::string& sql, const TSQLParamList& params, std::string_view tag) const;
  /// The terms that restrict the patients alias "p" to the patient
  /// identifiers of `keys`: one "(p.id = :N)" per server patient ID the
  /// identity map gives for the exact identifiers (only the first one found
  /// with `firstKnownOnly`; with `exactIssuer` an identifier without issuer
  /// matches only one without), and one like match in the map per
  /// identifier holding "*" or "?". False when nothing restricts the
  /// patients: the keys hold no identifier, or a lone "*" without issuer.
  /// True with no terms when no patient matches. When every identifier is
  /// exact, the identifiers and the server patients found become keys of
  /// the finder's read.
  bool BuildIdentityTerms(const TDicomDataset& keys, TSQLParamList& params, bool exactIssuer,
                          bool firstKnownOnly, std::vector<std::string>& terms) const;
  /// True for a key that BuildIdentityTerms matches (Patient ID, the other
  /// patient IDs in both forms, and Issuer of Patient ID beside a Patient
  /// ID), so that no condition on a table's own column narrows it.
  static bool IsIdentityKey(const TDicomDataset& keys, std::uint32_t tag);
  /// The process log through the access object, or nullptr.
  TBufferedEventLog* Log() const;
  void LogLine(TEventType type, const std::string& line) const;

  /// The level the map names columns at.
  TQRLevel Level = qrlNone;
  /// The read the finder runs as, while one runs (not owned): the keys its
  /// conditions restrict the rows to go into it before the statement runs.
  TKeyedRead* keyedRead_ = nullptr;
};

/// The finder of one table, answering from each row's stored dataset.
class TDicomDBSingleTableFind : public TDicomDBBasicFind {
 public:
  /// Most rows a query reads.
  static constexpr int kMaxRows = 10000;

  TDicomDBSingleTableFind(TDBInterface& db, std::string tableName, std::string alias,
                          std::unique_ptr<TSingleDatasetDBMap> map);
  ~TDicomDBSingleTableFind() override;

  void SetWithServerPatID(bool flag) { WithServerPatID = flag; }

  /// The responses, one per matching row (at most kMaxRows), in the key
  /// dataset's character set. Raises EDicomDBFindException for a statement
  /// too large for the database.
  std::unique_ptr<TDatasetList> FindDicom(TDicomDataset& keys);
  /// The matching rows.
  std::unique_ptr<TBaseDataList> FindDB(TDicomDataset& keys);
  /// Empty keys for every tag column of the table (sequence members inside
  /// their sequence), with (7111,0020) when WithServerPatID is set and the
  /// table carries the server patient ID.
  std::unique_ptr<TDicomDataset> GetQueryTemplate();
  /// The statement of the keys (switched to query mode) with its
  /// parameters.
  std::string BuildStatement(TDicomDataset& keys, TSQLParamList& params);

  std::string TableName;
  std::string Alias;
  bool WithServerPatID = false;

 private:
  std::unique_ptr<TDicomDataset> BuildResponse(TBaseDataset& row, TDicomDataset& keys);
  bool IsPatients() const { return TableName == "patients"; }
};

class TDicomDBPatientsFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBPatientsFind(TDBInterface& db);
};

class TDicomDBVisitFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBVisitFind(TDBInterface& db);
};

class TDicomDBImgServReqFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBImgServReqFind(TDBInterface& db);
};

class TDicomDBReqProcedureFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBReqProcedureFind(TDBInterface& db);
};

class TDicomDBSchProStepFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBSchProStepFind(TDBInterface& db);
};

class TDicomDBMPPSFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBMPPSFind(TDBInterface& db);
};

class TDicomDBGeneralScheduledWorklistFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBGeneralScheduledWorklistFind(TDBInterface& db);
};

class TDicomDBHangProtFind : public TDicomDBSingleTableFind {
 public:
  explicit TDicomDBHangProtFind(TDBInterface& db);
};

/// The modality worklist: scheduled procedure steps joined with their
/// requested procedure, request, patient, and visit and service episode
/// when present; each response merges the six stored datasets.
class TDicomDBMWLFind : public TDicomDBBasicFind {
 public:
  /// Most rows a query reads.
  static constexpr int kMaxRows = 10000;

  /// The worklist responses in the keys' character set; the values of the
  /// tags in `tagsToEmpty` are removed from every response. Raises
  /// EDicomDBFindException for a statement too large for the database.
  std::unique_ptr<TDatasetList> FindDicom(TDBInterface& db, TDicomDataset& keys,
                                          const std::vector<std::uint32_t>& tagsToEmpty);
  /// The statement of UTF-8 keys in query mode; needs Map and DB set.
  std::string BuildStatement(TDicomDataset& keys, TSQLParamList& params);
};
