#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DicomDBFind.h"
#include "dicom/data/PatientID.h"

/// The order of search answers by patient (name, then the patient row) and,
/// within a patient, newest study first.
inline constexpr std::string_view kPatientNameOrder =
    "p.dcm100010, p.id, st.dcm080020 desc, st.dcm080030 desc";

/// kPatientNameOrder with the study row's key after it, an order without
/// ties: a study search in it finds a page by the patients' index, starting
/// from the nearest place before the page that an earlier page of the same
/// search showed, while no commit has changed the archive's rows since.
const std::string& PagedStudyOrder();

/// Patient-root and study-root queries over the four archive tables, joined
/// patients ("p") – study ("st") – series ("se") – instance ("i"), in one
/// statement per query: the responses of a key query, or the stored files
/// of a retrieval.
///
/// Use a new finder for each query; it belongs to one thread.
class TDicomDBQuery : public TDicomDBBasicFind {
 public:
  /// Statement modes: the responses of a key query, or the file list.
  static constexpr int kKeyQuery = 0;
  static constexpr int kFileList = 1;
  static constexpr int kFileListToo = 2;

  TDicomDBQuery();
  ~TDicomDBQuery() override;

  /// With the flag, the file list rows also carry their patient row's
  /// record ("patientrecord", see PatientRecordColumn) and the identifiers
  /// the queries answer ("allids", see AnsweredPatientIDs), for a caller
  /// that hands objects out one by one.
  void SetWithPatientIdentity(bool flag) { withPatientIdentity_ = flag; }

  /// The responses of the keys at `level`, in the keys' character set, at
  /// most `rowLimit` (or MaxCount when set). `accessConditions` are SQL
  /// conditions over p, st, se and i (one per access rule of the user,
  /// administrators' texts), ORed unless `fullRead`. Raises
  /// EDicomDBFindException for a statement too large for the database.
  std::unique_ptr<TDatasetList> FindDicom(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                          const std::string& retrieveAETitle,
                                          const std::vector<std::string>& accessConditions, bool fullRead,
                                          int rowLimit);
  /// As FindDicom, but each response goes to `onResponse` as soon as its
  /// row is read, from the open cursor: no response list is kept. The
  /// dataset handed over may be reused for the next response (a caller
  /// that keeps one copies it). Reading stops when `onResponse` answers
  /// false. Answers the number of responses handed over. What
  /// `onResponse` raises ends the query and passes on.
  std::int64_t EachDicom(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                         const std::string& retrieveAETitle, const std::vector<std::string>& accessConditions,
                         bool fullRead, int rowLimit,
                         const std::function<bool(TDicomDataset& response)>& onResponse);
  /// The stored files matching the keys (mode 1 or 2) with the columns url,
  /// dcm080016, preview, id, dcm20000E and dcm080018, newest series first
  /// unless OrderBy is set; or, in mode 0, the rows of the key query. The
  /// keys are used as they are (UTF-8).
  std::unique_ptr<TBaseDataList> FindDB(TDBInterface& db, TDicomDataset& keys, int mode, TQRLevel level,
                                        const std::vector<std::string>& accessConditions, bool fullRead,
                                        int rowLimit);
  /// One page of the stored files matching the keys (the columns of
  /// FindDB, mode 1): at most `count` files after the first `skip`. Unless
  /// OrderBy is set, newest series first and then by instance row, an order
  /// without ties, so that pages read one after another neither repeat nor
  /// leave out a file while the archive stays as it is.
  std::unique_ptr<TBaseDataList> FindFilePage(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                                              const std::vector<std::string>& accessConditions, bool fullRead,
                                              std::int64_t skip, int count);
  /// The number of stored files matching the keys.
  std::int64_t CountFiles(TDBInterface& db, TDicomDataset& keys, TQRLevel level,
                          const std::vector<std::string>& accessConditions, bool fullRead);
  /// Whether a key of that tag restricts the answers of a query at `level`:
  /// a column of a table the level joins, a list the study level answers
  /// from its series or instances, or a patient identifier. Needs DB set
  /// (the map is made when missing).
  bool CanMatch(std::uint32_t tag, TQRLevel level);
  /// The statement of the keys and its parameters; needs DB set (the map is
  /// made when missing). Keys below the level are answered empty.
  std::string BuildSQLStatment(TDicomDataset& keys, int mode, TQRLevel level,
                               const std::vector<std::string>& accessConditions, bool fullRead,
                               TSQLParamList& params, int rowLimit);
  /// Answers the keys in `response` from one row of a key query; sequences
  /// recursively with `prefix` the path of their item and "_".
  void FillResultDicomDataset(const std::string& prefix, TDicomDataset& response, const TBaseDataset& row,
                              TDicomDataset& keys);

  /// Tag path of each key with a column, and the column's position in the
  /// result rows (0 the patient's ID, 1 its identities, 2 and 3 the row's own
  /// Patient ID and issuer).
  std::map<std::string, int> ColumnIndexes;

 private:
  static constexpr int kNoColumn = -1;
  static constexpr int kColumnLookUp = -2;
  // A key of the top level and the row position of its column (kNoColumn
  // when none).
  struct TKeyColumn {
    int Key;
    int Column;
  };

  // Most studies a page finds by the patients' index; a longer answer is
  // sorted whole (its row keys would not fit one statement).
  static constexpr int kMaxPagedStudies = 500;
  // The row keys of the studies at `skip` .. `skip` + `count` in the
  // patient-name order (PagedStudyOrder) among those the conditions and the
  // access term match, `params` their parameters.
  std::vector<std::string> FindStudyPage(const std::vector<std::string>& conditions,
                                         const std::string& access, const TSQLParamList& params, int skip,
                                         int count);

  // The row position of the column of a tag path, or kNoColumn.
  int ColumnOf(const std::string& path) const;
  // Answers one key in `response` from the row; `position` is the row
  // position of its column, kNoColumn, or kColumnLookUp to look it up by
  // the key's path.
  void FillKey(const std::string& prefix, TDicomDataset& response, const TBaseDataset& row, TDataElement& key,
               int position);
  // Modalities in Study as LIST(DISTINCT) answers it, from the list of the
  // study's series' modalities that the streamed key query reads.
  std::string ModalitiesText(const TBaseDataset& row, const std::string& listed);
  std::unique_ptr<TDicomDataset> BuildResponse(TDicomDataset& responseTemplate, const TBaseDataset& row,
                                               TDicomDataset& keys, TQRLevel level);

  // Set by EachDicom: Modalities in Study is read as the list of the
  // study's series' modalities, not as a per-row DISTINCT aggregate
  // (FindDB's rows keep the aggregate).
  bool listedModalities_ = false;
  // The aggregate's answers read so far in this query, by the set of values
  // (each followed by "\").
  std::map<std::string, std::string> modalitySets_;
  // The keys of the streamed query with their columns, made at its first
  // answer.
  std::vector<TKeyColumn> plan_;
  // The row position of the study UID read beside the modality list; -1
  // when the statement has no such list.
  int modalitiesStudyColumn_ = -1;
  // The row position of the study row's ID when a study may come in more
  // than one row (a Modalities in Study key of a streamed query); -1
  // otherwise.
  int studyRowColumn_ = -1;
  bool withPatientIdentity_ = false;
};

/// The patient row of `serverPatientId` as the queries answer it: its
/// record (the DICOMDATASET blob; nullptr without one) and its identifiers
/// in the order a query answers them (the first is the Patient ID, the
/// others the other patient IDs; an issuer "" for none). `found` is false
/// when there is no such row. Database failures raise.
struct TAnsweredPatient {
  bool found = false;
  std::unique_ptr<TDicomDataset> record;
  TArrayOfPatientID ids;
};
TAnsweredPatient ReadAnsweredPatient(TDBInterface& db, const std::string& serverPatientId);
/// The identifiers of a row that carries the column "allids" (and the
/// server patient ID as its first column), as ReadAnsweredPatient gives
/// them; `found` false for a row without that column.
TArrayOfPatientID AnsweredPatientIDs(const TBaseDataset& row, TDBInterface& db, bool& found);
/// The select-list column "patientrecord" over the patient row p: its
/// record as bytes in the row when it is at most kRecordInRowBytes long
/// (nearly every record is), NULL otherwise and for a row without one. A
/// blob would cost a request for one object a read of its own.
inline constexpr int kRecordInRowBytes = 4096;
const std::string& PatientRecordColumn();
