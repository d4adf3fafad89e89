#pragma once

#include <memory>
#include <string>
#include <unordered_map>

class TBaseDataset;
class TDBInterface;
class TDicomDataset;
class TStream;

/// Gives the stored objects that leave the archive (C-MOVE, C-GET, WADO,
/// downloads, sends, routing) the patient attributes the archive answers
/// for them today: those of the patient's row (its DICOMDATASET record),
/// which merges, ID fixes and HL7 updates change while the stored files
/// keep what they were stored with.
///
/// The identifiers are those the archive's queries answer (the patient-ID
/// map, in the queries' order: the first is the Patient ID, the others
/// are the other patient IDs, in both their forms); the record's own go
/// out only for a patient without mapped IDs.
///
/// An object whose patient attributes agree with the record goes out as it
/// is; only one that differs is rewritten, in its own transfer syntax, on
/// the way out. The stored files are never changed.
///
/// The identifiers (Patient ID, its issuer and the other patient IDs) go
/// out as the record's one set: an identifier the record does not hold
/// leaves the object. Of the other attributes, the record's replace the
/// object's; those the object has and the record lacks stay, and so do
/// the attributes that describe the patient at the time of the study
/// (age, size, weight, pregnancy and the like).
///
/// One object serves one hand-out (one retrieve, one request) on one
/// thread: it reads each patient's record once, by one look-up of the
/// patient's row, or none when the file list row carries the patient's
/// identity and record (a request for one object at a time, WADO).
/// Database failures raise.
class TPatientHandOut {
 public:
  explicit TPatientHandOut(TDBInterface& db);
  ~TPatientHandOut();
  TPatientHandOut(const TPatientHandOut&) = delete;
  TPatientHandOut& operator=(const TPatientHandOut&) = delete;

  /// The stream to hand out for the stored file `stream` (a DICOM file) of
  /// the patient of the file list row `row` (its column "id"): `stream` itself when the file agrees with the
  /// record or cannot be read as DICOM, otherwise a new stream that reads the file with the record's
  /// attributes and takes `stream` over. Either way positioned at 0. nullptr stays nullptr.
  std::unique_ptr<TStream> Stream(const TBaseDataset& row, std::unique_ptr<TStream> stream);
  std::unique_ptr<TStream> Stream(const std::string& serverPatientId, std::unique_ptr<TStream> stream);
  /// Puts the record's attributes into an object already read; true when
  /// that changed it.
  bool Dataset(const TBaseDataset& row, TDicomDataset& dataset);
  bool Dataset(const std::string& serverPatientId, TDicomDataset& dataset);
  /// For an object that others share and no one may change (a cached
  /// image's): nullptr when it agrees with the record, otherwise a copy
  /// with the record's attributes.
  std::unique_ptr<TDicomDataset> Changed(const TBaseDataset& row, TDicomDataset& dataset);

  /// As Dataset and Changed, for answers whose text is UTF-8 whatever the
  /// stored character set (DICOMweb): the object also goes out converted
  /// to UTF-8 and marked "ISO_IR 192". ChangedInUTF8 answers nullptr only
  /// for an object that agrees with the record and is UTF-8 already.
  bool DatasetInUTF8(const TBaseDataset& row, TDicomDataset& dataset);
  std::unique_ptr<TDicomDataset> ChangedInUTF8(const TBaseDataset& row, TDicomDataset& dataset);

 private:
  // The record of the patient, or nullptr for a patient without a row or
  // a record; read once per hand-out. A file list row that carries the
  // patient's identity (TDicomDBQuery::SetWithPatientIdentity) gives the
  // identifiers and the record.
  const TDicomDataset* Record(const std::string& serverPatientId, const TBaseDataset* row = nullptr);

  TDBInterface& db_;
  // The records this hand-out read, by server patient ID.
  std::unordered_map<std::string, std::unique_ptr<TDicomDataset>> records_;
};

/// The patient record of `serverPatientId` as the archive answers it: the
/// row's record with the identifiers the queries answer (SetPatientIDs).
/// nullptr when there is no such row, or it has neither record nor mapped
/// IDs. Database failures raise.
std::unique_ptr<TDicomDataset> AnsweredRecord(TDBInterface& db, const std::string& serverPatientId);

/// True when the patient attributes of `dataset` agree with the patient
/// record `record`, as TPatientHandOut compares them.
bool PatientAttributesAgree(const TDicomDataset& record, TDicomDataset& dataset);
/// Puts the patient attributes of `record` into `dataset` as
/// TPatientHandOut does; true when that changed it. A record with text
/// beyond ASCII turns the dataset's text into UTF-8 first.
bool PutPatientAttributes(const TDicomDataset& record, TDicomDataset& dataset);
