#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "rest/base/CommonDBRESTHtmlObject.h"

class TDataElement;
class TFileDicomDataset;
class TSingleDatasetDBMap;

/// The module family of the PACS module's web services below "rs"
/// (DICOMweb), created for a request whose path goes there.
inline constexpr const char* kPacsRESTServices = "rest/pacs";

/// The archive's tables (patients, studies, series, instances), read only.
/// A session without "pacs_fullread" but with PACS access rules reads them
/// through its rules.
class TPacsRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TPacsRESTHtmlObject();
  /// The table routes, then storing and fetching objects, series with their
  /// instances, viewer corner texts and the built-in test series.
  const TPageCommands* CommandTable() const override;
  /// Adds the services of kPacsRESTServices below "rs" (DICOMweb, for a
  /// logged-in session).
  int HandleRequest(THttpThrd* thread) override;

  void StoreObject();
  void GetInstance(const std::string& uid);
  void GetSeriesWithInstances(const std::string& uid);
  void GetAnnotations(const std::string& uid);
  void GetTestSeries();
  void GetTestSeriesWithInstances(const std::string& uid);

 private:
  // The commands that take the rest of the path, or the segment, as a UID.
  void SeriesWithInstancesOfPath();
  void AnnotationsOfPath();
  void TestSeriesWithInstancesOfPath();
  int InstanceOfSegment(const std::string& command);
  /// True when the session may read that series or instance: the read
  /// right, or its access rules admit it.
  bool MayReadThroughRules(const std::string& seriesUID, const std::string& instanceUID);
};

/// The RIS tables: patients, requests, steps, episodes, visits. Besides
/// the table routes it writes and reads their rows as DICOM datasets
/// ("application/dicom"), the dataset stored whole in the row and the
/// columns filled from it by the table's dataset map:
///
///   GET ris/{table}/{id}          the stored dataset (no meta header)
///   POST or PUT ris/{table}       a new row from the posted dataset
///   PUT ris/{table}/{id}          the posted dataset merged into the row's
///
/// The table is found in the registry in any letter case; the id is the
/// rest of the path as it stands (no percent-decoding).
class TRisRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TRisRESTHtmlObject();
  const TPageCommands* CommandTable() const override;
  /// A new imaging service request without Filler Order Number gets one.
  void PrepareInsert(TRepDataset& row) override;

  void InsertDicom();
  void SetDicom();
  void GetDicom();

  /// The map of the table (lower-cased name), nullptr for a table without.
  std::unique_ptr<TSingleDatasetDBMap> CreateDatasetMap() const;
  /// The element a "dcm" column names, one sequence level deep at most (the
  /// first item); nullptr when missing.
  static TDataElement* FindColumnElement(const TDicomDataset& dataset, const std::string& column);
  /// The first value of the table's id field in the dataset, or empty.
  std::string GetIDValue(const TDicomDataset& dataset) const;
  /// False when a dataset of a patient-linked table carries no patient ID.
  bool PatientIDsRequired(std::size_t count) const;
  /// Fills what a new dataset may leave out: the Filler Order Number of a
  /// request; for a performed step, marks an empty Patient's Name for
  /// filling from the patient's row.
  void PrepareDicomInsert(TDicomDataset& dataset);
  void SetPatientNameFromPatient(TDicomDataset& dataset, const std::string& serverPatId);
  /// Answers the failure and returns false when a required attribute is
  /// missing or empty, or a new performed step is not "IN PROGRESS".
  bool CheckRequiredDicomValues(const TDicomDataset& dataset, bool isUpdate);
  /// Answers the failure and returns false when a stored performed step has
  /// left "IN PROGRESS".
  bool CheckStoredMPPSStatus(const TDicomDataset& stored);
  /// Writes the server patient ID into the row's SERVERPATID column when the
  /// table has one. Answers the failure and returns false when the ID is
  /// empty and the table requires the column.
  bool SetRowPatient(TRepDataset& row, const std::string& serverPatId);

  /// Set by PrepareDicomInsert for a performed step without a name.
  bool FillPatientName = false;

 private:
  /// The catch-all of the table segments: by method and the rest of the
  /// path.
  int RunTableCommand(const std::string& command);
};

/// The stored hanging protocols. It names no delete right, so deleting is
/// refused although its table allows it. Besides the table routes:
///
///   GET hangprot/{SOP Instance UID}   the stored protocol (no meta header)
///   POST or PUT hangprot              stores the posted protocol
class THangProtRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  THangProtRESTHtmlObject();
  const TPageCommands* CommandTable() const override;

  void CreateProtocol();
  void GetProtocol(const std::string& uid);

 private:
  /// Any other GET segment: a SOP Instance UID.
  int ProtocolOfSegment(const std::string& command);
};

/// Parties, roles, rights, settings and the other administration tables;
/// every operation needs "admin_isadmin". Besides the table routes, the
/// test hook "autotestingsetserieslastupdate" moves a series' last change
/// back by whole days.
class TAdminRESTHtmlObject : public TCommonDBRESTHtmlObject {
 public:
  TAdminRESTHtmlObject();
  const TPageCommands* CommandTable() const override;

  /// Only by GET.
  void SetSeriesLastUpdate();
};

/// The registries of the modules: constant tables built once.
const TTableRESTRegistry& PacsRESTRegistry();
const TTableRESTRegistry& RisRESTRegistry();
const TTableRESTRegistry& HangProtRESTRegistry();
const TTableRESTRegistry& AdminRESTRegistry();
const TTableRESTRegistry& SettingsRESTRegistry();
