#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicom/data/DicomDataset.h"
#include "web/ris/CommonRisHtmlObject.h"

class TDatasetList;

/// The key dataset of the duplicate check of a new patient: empty Patient's
/// Name and Birth Date as match keys, Patient ID as return key.
class TPatientQRDataset : public TDicomDataset {
 public:
  TPatientQRDataset();
};

/// The base of the pages that find, add and edit patients: the patient
/// search with its result list, the patient form with the six coded lists
/// and the mapped identifiers, and its save (duplicate rule, identifier
/// check, the row and the patient ID map written under the patient holds).
///
/// A page object serves one request on its connection thread.
class TExtendedRisHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TExtendedRisHtmlObject(TDynamicHtmlObject* parent);

  /// The "query" command: the search form and, when a search field was
  /// filled, the patients found.
  void SearchPatients();
  /// The result block of the found patients, sorted by name (in place).
  std::string GetPatientListHtml(TDatasetList& patients);
  /// One result entry; `backURL` is already URL-encoded.
  virtual std::string GetPatientListEntry(TDicomDataset& dataset, const std::string& backURL);
  /// The URL to redirect to after a save; empty here, which sends the user
  /// to "backurl" or the patient's details.
  virtual std::string GetSaveRedirect(TDicomDataset& dataset, const std::string& backURL);
  /// The "confirm" step of an edit on pages that have one; empty here.
  virtual void ConfirmPatientChange();

  /// The add form (mode 0) or the edit form of the request's patient (1
  /// submits "update", 2 "confirm").
  void ShowPatientForm(int mode);
  /// Saves the posted form: mode 0 inserts, any other updates.
  void SavePatient(int mode);
  /// Adds the identifiers the patient ID map holds for the patient and the
  /// dataset lacks as items of Other Patient IDs Sequence, and drops Other
  /// Patient IDs.
  void AddMappedPatientIDs(const std::string& serverPatId, TDicomDataset& dataset);

  /// The six coded patient attributes as drop-down lists, else the base's.
  std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& fieldName,
                                                       const std::string& caption, const std::string& value,
                                                       std::uint32_t tag) override;

  /// Writes the patient's attributes into every stored file of the patient
  /// the session may see, file by file: each is read, changed and replaced
  /// whole (the store's atomic replace), its row describing the new file.
  /// Values go into the file's character set; a file whose set cannot hold
  /// them is converted to UTF-8 first. False when a file could not be read
  /// or replaced; an exception sets `errorText` instead.
  bool UpdatePatientFiles(const std::string& serverPatId, TDicomDataset& patient, std::string& errorText);

  /// Set by the pages whose patient save also rewrites the stored files.
  bool UpdateDicomFiles = false;
  /// Set by the patient save: false when some stored file of the patient
  /// kept the old data.
  bool DicomFilesUpdated = true;
  /// Rows of one page of the patient's file list while files are rewritten.
  int ListPageRows = 10000;
};
