#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/DicomQRDataset.h"
#include "db/RepDataset.h"

class TBufferedEventLog;
class TDBInterface;

/// A map creates its rows through the access object; a table the database
/// does not know (or a closed database) gives no row and raises this.
VR_DECLARE_EXCEPTION(EDatasetDBMapException, Exception);

/// Fills the tag columns of table rows from a dataset and names the column
/// of an attribute. A tag column is "dcm" and the attribute's tag path with
/// one leading "00" per part removed (dcm100010, dcm400100_400009); other
/// columns (ID, SERVERPATID, DICOMDATASET, ...) are never touched.
///
/// A map belongs to one request on one thread.
class TBaseDatasetDBMap {
 public:
  /// Map states.
  static constexpr std::int32_t kNoProblem = 0;
  static constexpr std::int32_t kTruncated = 1;
  static constexpr std::int32_t kRefused = 2;

  /// Lines go to `log` (not owned; nullptr: none).
  explicit TBaseDatasetDBMap(TBufferedEventLog* log);
  virtual ~TBaseDatasetDBMap();
  TBaseDatasetDBMap(const TBaseDatasetDBMap&) = delete;
  TBaseDatasetDBMap& operator=(const TBaseDatasetDBMap&) = delete;

  /// Fills the map's row or rows from the dataset; false when a value was
  /// refused (LastState then kRefused, ErrorText the reason). The base has
  /// no rows and answers true.
  [[nodiscard]] virtual bool FillFromDataset(TDicomDataset& dataset);
  /// The column holding the attribute at `tagPath` ("00100010",
  /// "00400100_00400009"), with the table alias and "." in front when
  /// `withAlias` is set, or the empty text when the map has no such column.
  /// Raises EDicomException for a path whose parts are not eight
  /// hexadecimal digits. The base has no columns.
  std::string GetColumnName(std::string_view tagPath, bool withAlias, TQRLevel level) const;
  /// The length in characters of the text column GetColumnName names; 0
  /// for none, for a column of another kind and for unbounded text.
  std::size_t GetTextColumnLength(std::string_view tagPath, TQRLevel level) const;

  /// kNoProblem after creation; kTruncated after a fill cut a text and
  /// kRefused after one refused an identifier. A later fill never lowers it.
  std::int32_t LastState() const { return lastState_; }
  /// The message of the last cut or refusal.
  const std::string& ErrorText() const { return errorText_; }

 protected:
  /// Fills the tag columns of one row; `tableName` is named in messages.
  /// The row is not cleared first: a column whose attribute is missing or
  /// empty keeps its value. A refused identifier ends the fill at once
  /// with false; columns before it keep their new values.
  bool FillRow(TBaseDataset& row, std::string_view tableName, TDicomDataset& dataset);
  TBufferedEventLog* Log() const { return log_; }

  /// A column of one of the map's rows and the alias of its table ("p").
  struct TColumn {
    const TRepDataItem* Item = nullptr;
    std::string_view Alias;
  };
  /// The row item of the tag column `column` ("dcm100010") at `level`; no
  /// item when the map has none. The base has no columns.
  virtual TColumn FindColumn(std::string_view column, TQRLevel level) const;

 private:
  TBufferedEventLog* log_;
  std::int32_t lastState_ = kNoProblem;
  std::string errorText_;
};

/// The map of one table; the row is created empty through the access object
/// and owned by the map.
class TSingleDatasetDBMap : public TBaseDatasetDBMap {
 public:
  /// Raises EDatasetDBMapException when the access object gives no row of
  /// the table.
  TSingleDatasetDBMap(TDBInterface& db, std::string tableName, std::string alias);
  ~TSingleDatasetDBMap() override;

  [[nodiscard]] bool FillFromDataset(TDicomDataset& dataset) override;

  TRepDataset& Row() const { return *row_; }
  const std::string& TableName() const { return tableName_; }
  const std::string& Alias() const { return alias_; }

 protected:
  /// The column, when the table has it.
  TColumn FindColumn(std::string_view column, TQRLevel level) const override;

 private:
  std::unique_ptr<TRepDataset> row_;
  std::string tableName_;
  std::string alias_;
};

/// Patients ("patients", alias "p").
class TPatientsDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TPatientsDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "patients", "p") {}
};

/// The relation counts of a patient row (Number of Patient Related
/// Instances, Series and Studies), kept by the database's triggers: a
/// rewrite of the row keeps them as stored, never writing counts read
/// earlier, which could undo a concurrent increment.
inline const std::vector<std::string>& PatientCountColumns() {
  static const std::vector<std::string> columns = {"dcm201204", "dcm201202", "dcm201200"};
  return columns;
}

/// Visits ("visit", alias "v").
class TVisitDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TVisitDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "visit", "v") {}
};

/// Service episodes ("ServicEpisod", alias "se").
class TServiceEpisodeDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TServiceEpisodeDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "ServicEpisod", "se") {}
};

/// Imaging service requests ("ImagServRequ", alias "isr").
class TImgServReqDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TImgServReqDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "ImagServRequ", "isr") {}
};

/// Requested procedures ("RequesProced", alias "rp").
class TReqProcedureDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TReqProcedureDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "RequesProced", "rp") {}
};

/// Scheduled procedure steps ("ScheProcStep", alias "sps").
class TSchProStepDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TSchProStepDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "ScheProcStep", "sps") {}
};

/// Modality performed procedure steps ("mpps", alias "mp").
class TMPPSDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TMPPSDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "mpps", "mp") {}
};

/// General purpose scheduled procedure steps ("GPSPS", alias "gpsps").
class TGenPurSchedDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TGenPurSchedDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "GPSPS", "gpsps") {}
};

/// General purpose performed procedure steps ("GPPPS", alias "gppps").
class TGenPurPerformedDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit TGenPurPerformedDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "GPPPS", "gppps") {}
};

/// Hanging protocols ("hanginprotoc", alias "hp").
class THangProtDatasetDBMap : public TSingleDatasetDBMap {
 public:
  explicit THangProtDatasetDBMap(TDBInterface& db) : TSingleDatasetDBMap(db, "hanginprotoc", "hp") {}
};

/// The four archive rows of one stored object: patient ("p"), study
/// ("st"), series ("se") and instance ("i").
class TPacsDatasetDBMap : public TBaseDatasetDBMap {
 public:
  /// Raises EDatasetDBMapException when the access object gives no rows.
  explicit TPacsDatasetDBMap(TDBInterface& db);
  ~TPacsDatasetDBMap() override;

  /// Fills patient, study, series and instance row in that order and stops
  /// at the first refusal.
  [[nodiscard]] bool FillFromDataset(TDicomDataset& dataset) override;
  /// Sets every relation-count column the rows have to 0; the database's
  /// triggers keep them afterwards.
  void ClearRelatedCounts();

  TRepDataset& InstanceRow() const { return *instanceRow_; }
  TRepDataset& PatientRow() const { return *patientRow_; }
  TRepDataset& SeriesRow() const { return *seriesRow_; }
  TRepDataset& StudyRow() const { return *studyRow_; }

 protected:
  /// The first of patient, study, series and instance row that has the
  /// column names it, each only at the levels that join its table: the
  /// patient always, the study from STUDY down, the series from SERIES down
  /// and the instance at IMAGE; qrlNone joins all four.
  TColumn FindColumn(std::string_view column, TQRLevel level) const override;

 private:
  std::unique_ptr<TRepDataset> instanceRow_;
  std::unique_ptr<TRepDataset> patientRow_;
  std::unique_ptr<TRepDataset> seriesRow_;
  std::unique_ptr<TRepDataset> studyRow_;
};

/// The six rows of a worklist entry. It names columns only; it has no fill.
class TMWLDatasetDBMap : public TBaseDatasetDBMap {
 public:
  /// Raises EDatasetDBMapException when the access object gives no rows.
  explicit TMWLDatasetDBMap(TDBInterface& db);
  ~TMWLDatasetDBMap() override;

  TRepDataset& ImagServReqRow() const { return *imagServReqRow_; }
  TRepDataset& PatientRow() const { return *patientRow_; }
  TRepDataset& ReqProcedureRow() const { return *reqProcedureRow_; }
  TRepDataset& SchProcStepRow() const { return *schProcStepRow_; }
  TRepDataset& ServiceEpisodeRow() const { return *serviceEpisodeRow_; }
  TRepDataset& VisitRow() const { return *visitRow_; }

 protected:
  /// The first of patient ("p"), service episode ("se"), imaging service
  /// request ("isr"), visit ("v"), requested procedure ("rp") and scheduled
  /// procedure step ("sps") that has the column names it; the level is
  /// ignored. So of two tables joined on one attribute the earlier names it.
  TColumn FindColumn(std::string_view column, TQRLevel level) const override;

 private:
  std::unique_ptr<TRepDataset> imagServReqRow_;
  std::unique_ptr<TRepDataset> patientRow_;
  std::unique_ptr<TRepDataset> reqProcedureRow_;
  std::unique_ptr<TRepDataset> schProcStepRow_;
  std::unique_ptr<TRepDataset> serviceEpisodeRow_;
  std::unique_ptr<TRepDataset> visitRow_;
};

/// The dataset stored in the row's blob column `columnName` (Explicit VR
/// Little Endian, read from the blob's start), or nullptr when the row has
/// no such column or it holds no value. The caller owns the result.
std::unique_ptr<TDicomDataset> DicomDatasetFromBlob(const TBaseDataset& row, std::string_view columnName);

/// A dataset marked "ISO_IR 192" with one empty element per tag column of
/// the row: only the columns that hold a value unless `withUnsetColumns`,
/// and sequence members (created inside the first item of their sequence)
/// only with `withSequenceMembers`. Raises Exception "Error in
/// DBSetToDicomSet i: <index> fieldname: <name>" for a column it cannot
/// turn into an element.
std::unique_ptr<TDicomDataset> DBSetToDicomSet(const TBaseDataset& row, bool withSequenceMembers,
                                               bool withUnsetColumns);

/// The length in characters of a text column; 0 for another kind of column
/// and for unbounded text.
std::size_t TextColumnLength(const TRepDataItem& item);

/// VRs whose values are stored in one text column, joined by "\".
bool IsJoinedTextVR(TValueRep vr);
/// Attributes refused rather than cut when too long for their column: the
/// six identifiers and every UI attribute.
bool IsIdentifierAttribute(std::uint32_t tag, TValueRep vr);
