#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/ExtendedRisHtmlObject.h"

class TDBInterface;
class TSingleDatasetDBMap;

/// "rispat": the RIS entry point for patients: the search, the details
/// page with everything the RIS holds for one patient (procedure steps,
/// demographic data, visits, orders, service episodes) and the patient
/// form.
class TRISPatientHtmlObject : public TExtendedRisHtmlObject {
 public:
  explicit TRISPatientHtmlObject(TDynamicHtmlObject* parent);

  /// Loads the search fields of "rispat", then logs the access.
  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;
  /// The "Patients" drop-down of the second menu row.
  void RenderBeforeChildren() override;
  /// Words for the coded patient attributes, units for size and weight.
  std::string GetValueDisplayText(std::uint32_t tag, const std::string& text) override;

  /// The details page of the patient "SERVERPATID".
  void ShowDetails();

  /// The command members.
  void SearchCommand() { SearchPatients(); }
  void FormCommand(const std::string& command) { ShowPatientForm(command == "edit" ? 1 : 0); }
  void SaveCommand(const std::string& command) { SavePatient(command == "update" ? 1 : 0); }

  /// The blocks of the details page (HTML).
  std::string GetPatientProcedureStepsHtml();
  std::string GetPatientInfoHtml(TDicomDataset& dataset);
  std::string GetPatientRecordsHtml(const std::string& serverPatId);
};

/// What differs between the visit and the service episode page.
struct TPatientRecordKind {
  std::string_view Page;
  std::string_view ClassName;
  std::string_view Table;
  std::string_view KeyParam;
  std::string_view KeyColumn;
  std::string_view IssuerParam;
  std::string_view ListHeading;
  std::string_view AddTitle;
  std::string_view EditTitle;
  std::string_view DeleteTitle;
  std::string_view DependentTable;
  std::string_view DependentColumn;
  std::string_view Refusal;
  std::string_view MenuDetails;
  std::string_view MenuAdd;
  std::unique_ptr<TDicomDataset> (*NewTemplate)();
  std::unique_ptr<TSingleDatasetDBMap> (*NewMap)(TDBInterface& db);
};

/// The records that hang directly under a patient (visits, service
/// episodes): the patient's list, the edit form and its save, and the
/// delete after a confirmation, refused while an order record points to
/// the record. Every command is scoped to the patient "SERVERPATID";
/// "realdel" needs the session's confirmation token.
class TRISPatientRecordHtmlObject : public TCommonRisHtmlObject {
 public:
  TRISPatientRecordHtmlObject(TDynamicHtmlObject* parent, const TPatientRecordKind& kind);

  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowDetails();
  void ShowRecordForm(int mode);
  void SaveRecord(int mode);
  void ConfirmDelete();
  void DeleteRecord();

  void FormCommand(const std::string& command) { ShowRecordForm(command == "edit" ? 1 : 0); }
  void SaveCommand(const std::string& command) { SaveRecord(command == "update" ? 1 : 0); }

 protected:
  const TPatientRecordKind& Kind() const { return kind_; }

 private:
  const TPatientRecordKind& kind_;

  /// The patient's row of the page's table with this key value; nullptr
  /// for an empty key or patient.
  std::unique_ptr<TRepDataset> FindOwnRow(const std::string& keyValue);
  bool HasDependents(const std::string& keyValue);
  std::string DetailsURL();
};

/// "visit": the visits (admissions) of a patient.
class TRISVisitHtmlObject : public TRISPatientRecordHtmlObject {
 public:
  explicit TRISVisitHtmlObject(TDynamicHtmlObject* parent);
};

/// "servepis": the service episodes of a patient.
class TRISServieEpisodeHtmlObject : public TRISPatientRecordHtmlObject {
 public:
  explicit TRISServieEpisodeHtmlObject(TDynamicHtmlObject* parent);
};
