#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rest/base/RESTComunication.h"
#include "rest/base/TableRESTInfo.h"
#include "web/framework/HtmlObject.h"

class TBaseDataset;
class TNewSessionCache;
class TDicomDataset;
class TRepDataset;

/// An id from a URL path: "%" and two hex digits become that byte; a "%"
/// without them stays as it is.
std::string DecodeRestId(std::string_view text);

/// The base of every REST module page: the module's table registry and
/// right names, the codec and content type of the format branch above it,
/// the answer operations every module uses, and the generic table routes
/// below the module's segment:
///
///   GET db/{table}               rows found by the request parameters
///   GET db/{table}/newest/{n}    the n most recently changed rows
///   GET db/{table}/structure     the columns of the table
///   GET db/{table}/{id}          one row
///   PUT db/{table}/{id}          update one row
///   POST or PUT db/{table}       insert one row
///   DELETE db/{table}/{id}       delete one row
///
/// A page lives for one request on one connection thread. Every handler
/// answers failures as failure envelopes with an HTTP status and returns 1.
class TCommonDBRESTHtmlObject : public THtmlObject {
 public:
  /// Most rows of a search and of the newest route; both apply while the
  /// rows are fetched.
  static constexpr int kMaxSearchRows = 10000;
  static constexpr int kMaxNewestRows = 2000;
  static constexpr int kDefaultNewestRows = 100;

  TCommonDBRESTHtmlObject();
  ~TCommonDBRESTHtmlObject() override;

  /// The table routes: "db" with GET, POST, PUT or DELETE runs
  /// DispatchTableRequest; modules with commands of their own have a table
  /// with that row and theirs.
  const TPageCommands* CommandTable() const override;

  /// Set by the format branch; the codec is not owned.
  void SetCodec(TRESTComunication* codec) { Codec = codec; }
  void SetPageContentType(const std::string& value) { PageContentType = value; }

  /// Content type, status and a failure envelope of the codec as the body.
  void AnswerError(TFailureCode code, THttpStatus status, const std::string& detail);
  /// Status and the codec's answer carrying the ID as the body.
  void AnswerOkWithID(const std::string& id, THttpStatus status);
  /// The codec's answer carrying one named value.
  std::string NamedValueText(const std::string& name, const std::string& value) const;

  /// The module dispatcher of the table routes: 1 handled, 2 not found
  /// ("Function not found: " + command or "db").
  int DispatchTableRequest(const std::string& command);
  /// Hook on a new row before the duplicate and required-field checks.
  virtual void PrepareInsert(TRepDataset& row);
  /// The row of that table whose id field holds the id; for "patients"
  /// also "patientid\issuer" through the patient-ID map. nullptr when none.
  std::unique_ptr<TRepDataset> GetRowByID(const std::string& table, const std::string& idField,
                                          const std::string& id);

  void FindRows();
  void GetNewestRows();
  void GetTableStructure();
  void GetRowAnswer();
  void UpdateRow();
  void InsertRow();
  void DeleteRow();

  bool IsContentTypeAccepted(const std::string& mediaType, const std::string& charset) const;
  bool CheckRequiredFields(const TBaseDataset& row, bool isUpdate, std::string& message) const;
  bool CheckFieldLengths(TBaseDataset& row, TDicomDataset* dataset, std::string& message) const;

  /// The SQL of a search over the page's table from the request
  /// parameters, with every value bound; may answer a failure into the page.
  void BuildRestWhereClause(std::string& sql, std::vector<std::string>& params,
                            const std::vector<std::string>& extraColumns);
  /// The same search from `source` in place of the request parameters
  /// (nullptr: none).
  void BuildRestWhereClause(const TRequestParams* source, std::string& sql, std::vector<std::string>& params,
                            const std::vector<std::string>& extraColumns);

  /// The read check of the table routes: the read right, or in the PACS
  /// module a PACS access rule (rows then limited to what the rules admit).
  bool HasReadAccess() const;
  /// True when the reads of this request go through the session's PACS
  /// access rules rather than the read right.
  bool ReadsThroughAccessRules() const;

  int NewestCount = kDefaultNewestRows;
  std::string ID;
  std::string TableName;
  const TTableRESTInfo* TableDescription = nullptr;  ///< an entry of Registry
  const TTableRESTRegistry* Registry = nullptr;      ///< built once, shared
  std::string ReadRight;
  std::string WriteRight;
  std::string DeleteRight;
  TRESTComunication* Codec = nullptr;  ///< not owned
  std::string PageContentType;
  /// The session cache of the request, set by the format branch (the
  /// login module opens and closes sessions in it); the process's when
  /// nullptr.
  TNewSessionCache* Cache = nullptr;
  /// True in the module whose tables are the archive's (patients, study,
  /// series, instances), where access rules may stand for the read right.
  bool PacsTables = false;

 protected:
  /// Common beginning of a handler: content type, text body, preset status.
  void BeginAnswer(THttpStatus preset);
  /// BeginAnswer for a handler that writes rows: answers a failure and
  /// returns false without the write right or for a content type the
  /// codec does not read.
  bool BeginWrite(THttpStatus preset);
  /// Writes an access-log row for the session.
  void LogAccess(const std::string& seriesUid, const std::string& serverPatId, const std::string& module,
                 const std::string& subModule, int accessType) const;
  /// The request body as text.
  std::string ReadBody() const;
  /// Condition over the alias "a" that admits only rows the session's
  /// access rules reach; empty when the reads are not limited.
  std::string AccessRuleCondition() const;
  /// True when the session holds the right (an empty name never matches).
  bool SessionHasRight(const std::string& right) const;
};
