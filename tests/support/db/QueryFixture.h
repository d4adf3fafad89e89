#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/DBInterface.h"
#include "dicom/data/DicomDataset.h"

class TSingleDatasetDBMap;

namespace querytest {

/// Adds an element of the tag's dictionary VR with the values of `text`
/// (split at "\"; a date or time text is parsed whole, ranges included).
/// `text` is taken as raw bytes, in whatever character set the dataset
/// names.
TDataElement& Put(TDicomDataset& dataset, std::uint32_t tag, std::string_view text);
/// Adds an empty element of the tag's dictionary VR.
TDataElement& PutEmpty(TDicomDataset& dataset, std::uint32_t tag);
/// Appends a new item to the sequence `tag` (made when missing) and
/// answers it.
TDicomDataset& PutItem(TDicomDataset& dataset, std::uint32_t tag);
/// The dataset written in Explicit VR Little Endian and read back, as keys
/// arrive from a node (query mode off).
std::unique_ptr<TDicomDataset> Reload(TDicomDataset& dataset);
/// The first value of an element as text, or "<none>" when the element is
/// missing, "<empty>" when it has no value.
std::string Value(const TDicomDataset& dataset, std::uint32_t tag);
/// All values joined by "\".
std::string Values(const TDicomDataset& dataset, std::uint32_t tag);
/// Stores the dataset (Explicit VR Little Endian) in the row's blob column.
void SetBlob(TBaseDataset& row, std::string_view column, TDicomDataset& dataset);
/// Writes one row of the map's table from the dataset (turned into UTF-8),
/// with the dataset in its blob and, when given, the server patient ID;
/// answers the row's ID. Raises when the dataset does not fill the row or
/// the insert fails.
std::string InsertRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& ds,
                      const std::string& serverPatId = {});

/// One object of the seeded archive.
struct TObject {
  std::string PatientName{}, PatientID{}, Issuer{}, OtherPatientID{}, BirthDate{}, Sex{};
  std::string StudyUID{}, StudyDate{}, StudyTime{}, Accession{}, StudyDescription{};
  std::string SeriesUID{}, SeriesDate{}, SeriesTime{}, Modality{};
  std::string SOPInstanceUID{}, SOPClassUID{};
  /// "ISO_IR 100" and the like; empty: ISO_IR 192.
  std::string Charset{};
};

/// The dataset of an object.
std::unique_ptr<TDicomDataset> MakeDataset(const TObject& object);

/// Writes the four archive rows of an object as the storing path does:
/// patient (found by its identities, else new, with its identities in the
/// map), study, series (url "\\files\<series>\", preview "p.jpg") and
/// instance ("<sop>.dcm"). Answers the server patient ID.
std::string StoreObject(TDBInterface& db, const TObject& object);

/// One patient (ID `patientID`) with `count` studies in the database file at
/// `path`: the first stored as StoreObject does, with a series and an
/// instance, the others (UIDs `uidRoot`.1 ... and accessions M1 ...)
/// written straight into STUDY in one statement, as the storing path would
/// take minutes for many thousands.
void StoreManyStudies(TDBInterface& db, const std::string& path, const std::string& patientID,
                      const std::string& uidRoot, int count);

}  // namespace querytest
