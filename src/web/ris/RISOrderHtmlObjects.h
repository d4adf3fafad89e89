#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "web/ris/CommonRisHtmlObject.h"

class TDBInterface;
class TRepDataset;
class TSingleDatasetDBMap;

/// The three levels of an order: an imaging service request owns its
/// requested procedures by Accession Number, a procedure its scheduled
/// procedure steps by Requested Procedure ID.
enum class TOrderLevel { Request, Procedure, Step };

/// What differs between the order pages: the record's template, map and
/// table, the identifying parameter and column, and the page's texts (all
/// translated, "%s" the patient's display name).
struct TOrderRecordKind {
  TOrderLevel Level;
  /// The page name and path segment.
  std::string_view Page;
  /// The class name that exception texts carry.
  std::string_view ClassName;
  /// The table as the writes name it.
  std::string_view Table;
  /// The form-field name of the identifier and its column.
  std::string_view KeyParam;
  std::string_view KeyColumn;
  std::string_view AddTitle;
  std::string_view EditTitle;
  std::string_view ViewHeading;
  std::string_view DeleteTitle;
  /// The question, with "<b>%s</b>" per value of the record.
  std::string_view DeleteQuestion;
  std::unique_ptr<TDicomDataset> (*NewTemplate)();
  std::unique_ptr<TSingleDatasetDBMap> (*NewMap)(TDBInterface& db);
};

/// The record commands the order pages share: the edit form ("add",
/// "edit") and its save ("insert", "update"), the read-only view
/// ("dataset"), the delete question ("delete") and the delete with
/// everything below the record ("realdel"). The page's kind says what
/// differs.
///
/// Every command is scoped to the patient of the request parameter
/// "SERVERPATID": a record, or a parent named by a form, of another
/// patient is neither shown for editing, written nor deleted, and a write
/// or delete without the parameter does nothing and fails with "Patient ID
/// is missing in params.". "realdel" needs the session's confirmation
/// token ("token"), which only the question's "Yes" link carries.
///
/// A page object serves one request on its connection thread.
class TRISOrderRecordHtmlObject : public TCommonRisHtmlObject {
 public:
  TRISOrderRecordHtmlObject(TDynamicHtmlObject* parent, const TOrderRecordKind& kind);

  /// Loads the search fields of the page's module, then logs the access.
  void BeforeCommand(const std::string& command) override;

  /// The edit form: mode 0 a new record ("add"), 1 the stored one
  /// ("edit").
  void ShowRecordForm(int mode);
  /// Checks and stores the posted form: mode 0 a new record with new
  /// identifiers ("insert"), 1 the stored one ("update"). A form with
  /// errors, or a write the database refused, is shown again with the
  /// messages; nothing is stored then.
  void SaveRecord(int mode);
  /// The record read-only, found by the identifying parameter.
  void ShowRecordDataset();
  /// The question before "realdel".
  void ConfirmDelete();
  /// Deletes the record and everything below it in one unit of work.
  void DeleteRecord();

  /// The command members: "add"/"edit" and "insert"/"update".
  void RecordFormCommand(const std::string& command);
  void SaveRecordCommand(const std::string& command);

  /// The station fallback values of the step form's script.
  std::string StationAETitle;
  std::string StationName;
  std::string StationModality;

 protected:
  const TOrderRecordKind& Kind() const { return kind_; }
  /// True when the row of the page's level (or of `level`) belongs to the
  /// patient: a request by its SERVERPATID, a procedure through its
  /// request, a step through its procedure. Empty links never match.
  bool BelongsToPatient(TOrderLevel level, const TRepDataset& row, const std::string& serverPatId);
  /// True when the request with this Accession Number, or the procedure
  /// with this Requested Procedure ID, belongs to the patient.
  bool RequestOfPatient(const std::string& accessionNumber, const std::string& serverPatId);
  bool ProcedureOfPatient(const std::string& procedureId, const std::string& serverPatId);
  /// The first row of the page's table with this identifier that belongs
  /// to the request's patient; nullptr for an empty identifier or patient.
  std::unique_ptr<TRepDataset> FindOwnRow(const std::string& keyValue);
  /// The target after a save: the URL root and "backurl" when that is a
  /// relative path below the root, else the patient's detail list.
  std::string SaveRedirect();
  /// The patient's detail list.
  std::string DetailsURL();
  /// An address value: URL-element encoded, then HTML-escaped.
  static std::string Enc(const std::string& value);
  /// The "Patients" menu of the pages below a request: back to the
  /// request list and to the patient; only on the page that answers.
  void RenderChildMenu();

 private:
  const TOrderRecordKind& kind_;

  /// Puts the stored record's carried attributes that the posted form
  /// left empty back into the dataset of an edit.
  void KeepCarriedElements(const TRepDataset& stored, TDicomDataset& dataset);
  /// Shows the edit form again with `errorText`.
  void ShowFormAgain(int mode, TDicomDataset& dataset, const std::string& recordId,
                     const std::string& errorText);
};

/// "imgserreq": the order desk of one patient: the detail list of the
/// patient's requests with their procedures and steps, the request
/// commands and the complete worklist item (request, procedure and step
/// in one form and one unit of work).
class TRISImgServRequestHtmlObject : public TRISOrderRecordHtmlObject {
 public:
  explicit TRISImgServRequestHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  /// The "Patients" menu: the add entries (with "ris_writeto") or the way
  /// back to the list, and the patient's details.
  void RenderBeforeChildren() override;
  /// The station script with empty current values.
  std::string GetFormScript() override;

  /// The detail list of the patient's requests.
  void ShowDetails();
  /// The three-part form of a new worklist item.
  void ShowCompleteItemForm();
  /// Stores request, procedure and step with new linked identifiers, all
  /// or none; a form with errors or a refused write is shown again.
  void SaveCompleteItem();

 private:
  /// Adds the fields the complete item's commands use for this request.
  void ExtendCompleteItemFields(bool saving);
  /// The form of the complete item into the answer.
  void AnswerCompleteItemForm(const std::string& errorText, TDicomDataset& request, TDicomDataset& procedure,
                              TDicomDataset& step);
};

/// "reqpro": the requested procedures of a request.
class TRISRequestedProcedureHtmlObject : public TRISOrderRecordHtmlObject {
 public:
  explicit TRISRequestedProcedureHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  /// The "Patients" menu back to the request list and the patient.
  void RenderBeforeChildren() override;
  /// Accepted without output of its own.
  void ShowDetails() {}
};

/// "schproste": the scheduled procedure steps (worklist items) of a
/// requested procedure.
class TRISScheduledProcedureStepHtmlObject : public TRISOrderRecordHtmlObject {
 public:
  explicit TRISScheduledProcedureStepHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;
  /// The station script with the station fallback values.
  std::string GetFormScript() override;
  void ShowDetails() {}
};
