#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FormatSettings.h"
#include "web/pacs/BasicQueryHtmlObject.h"

class TBaseDataset;
class TBasicHtmlFormField;
class TDicomDataset;
class THtmlFieldSet;
class THtmlForm;
class TRepDataItem;

namespace risdetail {
class TFormContextGroups;
}

/// The base of every RIS page (and of the pages that edit RIS-shaped
/// records elsewhere): the per-page field lists that drive the generic
/// forms, the form-field naming scheme, the access logging of every
/// command, the patient carried from page to page, loading the page's
/// record by its key fields, the station script of worklist forms and the
/// date-order checks of visits and procedure steps; and the forms built
/// from DICOM datasets and table rows, the reading of posted forms back
/// into datasets and the read-only description of a record.
///
/// Form-field names: an attribute's tag text ("00100010"); further values
/// of a multi-valued attribute add "." and the value's number from 2 on
/// ("00081030.2"); an attribute inside a sequence item takes the item
/// prefix, the sequence's name with "." and the item's number from 2 on and
/// "_" ("00400100_00400001", "00400100.2_00400001"); the code selection of
/// a coded item is the item prefix itself ("00321064_"); person-name parts
/// add ".fn:", ".gn:", ".mn:", ".pr:" or ".su:" and the component group
/// (1 to 3); ages ".num" and ".ran". A settings path is the sequence path
/// joined by "_" without item numbers; the display setting of an attribute
/// is the user setting module + ".displayfields." + settings path, its
/// repetition count module + ".fieldmulti." + settings path (the module is
/// the page name).
///
/// A page object serves one request on its connection thread; its lists
/// and the per-request caches of party, visit and episode lists are its
/// own. Everything shown is escaped here or by the widgets; texts named
/// "HTML" below are markup the caller made.
class TCommonRisHtmlObject : public TBasicQueryHtmlObject {
 public:
  explicit TCommonRisHtmlObject(TDynamicHtmlObject* parent);
  ~TCommonRisHtmlObject() override;

  /// Stores the command as CommandName and records a read access ("ris",
  /// the page name, the request's "SERVERPATID") in the access log.
  void BeforeCommand(const std::string& command) override;

  /// Called before an edit form is built, with whether the form edits an
  /// existing record; empty.
  virtual void PrepareFormDataset(TDicomDataset& dataset, bool existingRecord);
  /// The field of one attribute: by the field name up to its first "."
  /// (physician suggestions, visit and episode selections, station and
  /// modality selections, size and weight with their unit), else by the
  /// tag's VR. `caption` is HTML; `value` plain text (the widgets escape
  /// it). `tag` is 0 for a plain table column.
  virtual std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& fieldName,
                                                               const std::string& caption,
                                                               const std::string& value, std::uint32_t tag);
  /// Script for the page's head; empty in the base.
  virtual std::string GetFormScript();

  // --- Patient context and records -------------------------------------

  /// The name of the patient "SERVERPATID" formatted by
  /// "global.personname"; empty without the parameter or the row.
  std::string GetPatientName();
  /// "SERVERPATID=" and the URL-encoded parameter; raises EBasicQueryHtml
  /// "Patient ID is missing in params." without it.
  std::string GetPatientParam();
  /// "SERVERPATID" of the request; raises EBasicQueryHtml "Patient ID is
  /// missing in params." when it is missing or empty.
  std::string RequirePatient();
  /// The translated `pattern`, escaped, with its "%s" replaced by the
  /// patient's escaped display name: a page title.
  std::string Title(std::string_view pattern);
  /// "SERVERPATID=" and the URL-encoded first value of (7111,0020); empty
  /// when the element is absent or empty.
  std::string GetPatientParamFromDataset(const TDicomDataset& dataset);
  /// The stored dataset of the first row of TableName matching every key
  /// field (see KeyFields), and the row's ID; nullptr when no row matches
  /// or it holds no dataset. The caller owns the result.
  std::unique_ptr<TDicomDataset> LoadRecordDataset(std::string& id);
  /// The same, and the text of the row's column `column` in `columnValue`.
  std::unique_ptr<TDicomDataset> LoadRecordDatasetWithColumn(std::string& id, const std::string& column,
                                                             std::string& columnValue);
  /// DisplayFields := "path=value" of every user setting module +
  /// ".displayfields." + path.
  void LoadDisplayFields(const std::string& module);
  /// Takes the attributes the hidden fields name out of the dataset (from
  /// every item of a sequence; items and sequences left empty go), and
  /// always (0008,0005).
  void RemoveHiddenElements(TDicomDataset& dataset);
  /// Takes out of the list the first item whose column (a "dcm" column as
  /// its tag path) equals a hidden field's name, letter case ignored.
  void RemoveHiddenRowItems(std::vector<TRepDataItem*>& items);
  /// The script coupling the station AE title, station name and modality
  /// fields of the first step item; the current values are the fallback.
  /// Every value stands as a JavaScript string literal.
  std::string GetStationScript(const std::string& currentAETitle, const std::string& currentStationName,
                               const std::string& currentModality);
  /// Whether a visit's discharge does not lie before its admission; a
  /// discharge time without date takes the admitting date as discharge
  /// date (written into the dataset).
  static bool CheckVisitDates(TDicomDataset& dataset);
  /// The same on the first item of the Scheduled Procedure Step Sequence.
  static bool CheckStepDates(TDicomDataset& dataset);

  // --- Dataset forms ----------------------------------------------------

  /// Appends the fields of `dataset` to `fieldSet`: a code selection for a
  /// coded item whose parent tag has a context group, field sets per
  /// sequence item, value fields per attribute. Values come from the
  /// dataset when `fromDataset`, else from the request.
  void AddDatasetFields(TDicomDataset& dataset, const std::string& namePrefix,
                        const std::string& settingsPrefix, bool fromDataset, THtmlFieldSet& fieldSet,
                        std::uint32_t parentTag);
  /// The edit form of the dataset (reordered by DisplayFields and stripped
  /// of the hidden attributes, in place), after an error box when
  /// `errorText` (HTML) is not empty; values from the dataset exactly when
  /// it is empty. `title` is HTML.
  std::string GetDatasetForm(const std::string& errorText, TDicomDataset& dataset, const std::string& title,
                             const std::string& action);
  /// One form for up to three order records (nullptr leaves one out); the
  /// page name becomes that of the last record given.
  std::string GetCompleteItemForm(const std::string& errorText, TDicomDataset* request,
                                  TDicomDataset* procedure, TDicomDataset* step, const std::string& action,
                                  const std::string& title);
  /// Answers the request with a page holding the record's edit form: mode
  /// 1 "update", 2 "confirm", any other "insert".
  void ShowEditForm(int mode, TDicomDataset& dataset, const std::string& recordId, const std::string& title,
                    const std::string& errorText);

  // --- Form input -------------------------------------------------------

  /// Appends "Required field "<name>" is missing.<br />" per required
  /// field without value.
  void CheckRequiredFields(std::string& errorText);
  /// Fills the dataset (a template) from the request by the naming scheme;
  /// messages go to `errorText`, each followed by "<br />". Raises
  /// EBasicQueryHtml for an age number that is not a whole number.
  void FormToDataset(TDicomDataset& dataset, const std::string& prefix, std::string& errorText);

  // --- Row forms and description ----------------------------------------

  /// The row's items ordered by the "path=value" display-field lines, then
  /// those no line names from the fourth item on; the items stay the row's.
  static std::vector<TRepDataItem*> OrderRowItems(const TBaseDataset& row,
                                                  const std::vector<std::string>& displayFields,
                                                  bool skipHidden);
  /// Appends field sets with one field per item to the form.
  void AddRowFields(const std::vector<TRepDataItem*>& items, bool fromRow, THtmlForm& form);
  /// The edit form of a plain row, after the error box as GetDatasetForm.
  std::string GetRowForm(const std::string& errorText, const TBaseDataset& row, const std::string& title,
                         const std::string& action);
  /// Description rows (caption and value) of the dataset; `counter` grows
  /// by the non-sequence elements met, shown or not.
  std::string GetDatasetDescription(TDicomDataset& dataset, const std::string& settingsPrefix,
                                    std::uint32_t parentTag, int& counter);

  /// The command word of the current request.
  std::string CommandName;
  /// "tag path=value" lines: positions, "hide" or other texts.
  std::vector<std::string> DisplayFields;
  /// Form-field names that must not be empty on saving.
  std::vector<std::string> RequiredFields;
  /// "name=value" lines sent as hidden inputs; the attributes they name
  /// are left out of the visible form.
  std::vector<std::string> HiddenFields;
  /// The table of the page's records; one of the page's fixed names.
  std::string TableName;
  /// Columns that identify the record: "id", a "dcm" column, a tag path or
  /// another column of the table.
  /// "id" takes the parameter "SERVERPATID" on the patient pages ("rispat",
  /// "pacspat") and "id" elsewhere; any other the parameter named like it.
  std::vector<std::string> KeyFields;
  /// Columns that link the record to its parent.
  std::vector<std::string> ParentKeyFields;
  /// Further values carried from request to request as hidden inputs.
  std::vector<std::string> CarriedFields;

 protected:
  std::string Setting(const std::string& key) const;
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const;
  /// Writes `value` into the request parameter `name` (added when
  /// missing); raises EBasicQueryHtml when the request holds too many.
  void SetParam(const std::string& name, const std::string& value);
  /// True when the page's session holds `right`; false without a session.
  bool HasSessionRight(std::string_view right) const;
  /// Records the session's `action` on the patient in the access log; a
  /// failure to record is logged, not raised.
  void LogAccess(const std::string& serverPatId, int action);
  /// The session's format record, copied once per request.
  const TFormatSettings& Formats();
  /// The display setting of a settings path for the current page name.
  std::string DisplaySetting(const std::string& settingsPath) const;
  bool IsRequired(const std::string& fieldName) const;
  /// The error box and the form's HTML.
  static std::string WithErrorBox(const std::string& errorText, const std::string& formHtml);
  /// Adds the hidden inputs of HiddenFields to the form.
  void AddHiddenInputs(THtmlForm& form) const;
  /// Adds "backurl" and the key, parent-key and carried fields to
  /// HiddenFields; parent-key and carried fields without a request value
  /// take the first value the dataset holds at their path.
  void CompleteHiddenFields(const TDicomDataset* dataset);

  /// A DICOM modality party: AE title, name and modality.
  struct TStation {
    std::string AETitle;
    std::string Name;
    std::string Modality;
  };
  /// The modality parties by AE title; read once per request.
  const std::vector<TStation>& StationsByAETitle();
  /// The same by name.
  const std::vector<TStation>& StationsByName();
  /// The names of the parties used in the RIS; read once per request.
  const std::vector<std::string>& Physicians();
  /// "value=caption" lines of the patient's visits or service episodes;
  /// read once per request and patient.
  const std::vector<std::string>& VisitOptions(const std::string& serverPatId);
  const std::vector<std::string>& EpisodeOptions(const std::string& serverPatId);

 private:
  /// The context groups of the form being built; nullptr outside a form.
  risdetail::TFormContextGroups* groups_ = nullptr;
  /// Holds groups_ for one form build and releases the groups after it.
  class TFormScope;

  /// The request's entries (name, value) sorted by name while a form is
  /// read; nullptr otherwise. They view the request's texts.
  using TPostedEntries = std::vector<std::pair<std::string_view, std::string_view>>;
  const TPostedEntries* posted_ = nullptr;
  /// The value of the request parameter, through posted_ while a form is
  /// read.
  std::string Posted(const std::string& name) const;
  std::optional<TFormatSettings> formats_;
  std::optional<std::vector<TStation>> stationsByAETitle_;
  std::optional<std::vector<TStation>> stationsByName_;
  std::optional<std::vector<std::string>> physicians_;
  std::map<std::string, std::vector<std::string>> visitOptions_;
  std::map<std::string, std::vector<std::string>> episodeOptions_;

  /// The value of one input as the request carries it: person names
  /// composed from their parts, ages from number and unit.
  std::string RequestValue(const std::string& fieldName, std::uint32_t tag);
  void FillValueFields(TDataElement& element, const std::string& name, const std::string& settingsPath,
                       bool fromDataset, THtmlFieldSet& fieldSet);
  void FillSequenceFields(TDataElement& sequence, const std::string& name, const std::string& settingsPath,
                          bool fromDataset, THtmlFieldSet& fieldSet);
  void ReadValues(TDataElement& element, const std::string& name, std::string& errorText);
  void ReadItems(TDataElement& sequence, const std::string& name, std::string& errorText);
};
