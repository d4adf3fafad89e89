#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "web/ris/CommonRisHtmlObject.h"

class TBaseDataList;
class TDicomDataset;
class TRepDataset;

/// Where a rule's incoming data come from (WORKLISTRULE.IncomingDataType).
enum TWorklistType { wtUnknown, wtHL7OrderManagement, wtDicomMLW };
/// How incoming data are matched to a rule (WORKLISTRULE.MappingType).
enum TWorklistMappingType { wmtUnknown, wmtDirect, wmtRule };

/// Stored codes and captions by value; the type captions are shown as they
/// stand, the mapping captions are translated.
inline constexpr std::array<std::string_view, 3> WorklistTypeCodes = {"", "h", "d"};
inline constexpr std::array<std::string_view, 3> WorklistTypeNames = {"", "HL7 Order Management",
                                                                      "Dicom MWL"};
inline constexpr std::array<std::string_view, 3> WorklistMappingTypeCodes = {"", "d", "r"};
inline constexpr std::array<std::string_view, 3> WorklistMappingTypeNames = {"", "Direct", "Rule"};

/// The value whose code equals `code` exactly; wtUnknown for any other.
TWorklistType StrToWorklistType(std::string_view code);
/// The value whose code equals `code` exactly; wmtUnknown for any other.
TWorklistMappingType StrToWorklistMappingType(std::string_view code);

/// The text of a WORKLISTSTATUS letter ("s", "r", "f", "n", "d", and "e"
/// for a rule without status rows), untranslated; any other letter as it
/// stands.
std::string WorklistStatusText(std::string_view letter);

/// "admin/worklist": the worklist rules the broker applies (list with a
/// running/stopped switch, per-rule status rows, editor, save, delete) and
/// the incoming orders the broker reads (list, editor that hands a
/// corrected order to the broker again, delete with what the broker
/// generated from it). A child of the administration page, which adds it
/// for administrators only.
///
/// Commands that change data from a link (toggle, realdel,
/// realdelinputdata) carry the session's confirmation token and are
/// refused without it. When a save, toggle or delete changes whether any
/// rule is running, the page asks the server for a reload (OnReload), since
/// the broker runs only while one is. One object per request.
class TWorklistAdminHtmlObject : public TCommonRisHtmlObject {
 public:
  explicit TWorklistAdminHtmlObject(TDynamicHtmlObject* parent);

  /// Keeps the command; records no access (the save of an order does).
  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;
  /// The "Worklist" entries of the second menu row.
  void RenderBeforeChildren() override;
  /// The incoming-data editor's widgets: by VR only (age, text area,
  /// person name, one line), each labelled with its (GGGG,EEEE).
  std::unique_ptr<TBasicHtmlFormField> CreateFormField(const std::string& fieldName,
                                                       const std::string& caption, const std::string& value,
                                                       std::uint32_t tag) override;

  // --- Rules ----------------------------------------------------------------

  void ListRules();
  void ListRuleStatus();
  void AddRule();
  void EditRule();
  void SaveRule();
  void ToggleRule();
  void AskDeleteRule();
  void DeleteRule();
  /// The editor into the page; `message` is HTML (escaped messages).
  void ShowRuleForm(const std::string& message, const std::string& name, const std::string& description,
                    TWorklistType worklistType, const std::string& userId, TWorklistMappingType mappingType,
                    const std::string& targetModality, const std::string& targetGroup,
                    const std::string& targetModalityType, const std::string& ruleText);
  /// Checks the posted editor and builds the rule text; the messages (HTML,
  /// in step order) go to `message`.
  void ReadRuleForm(std::string& message, std::string& ruleText);

  // --- Incoming data --------------------------------------------------------

  void ListIncomingData();
  void EditInputData();
  void SaveInputData();
  void AskDeleteInputData();
  void DeleteInputData();
  /// The incoming-data form of the five templates.
  std::string ShowInputDataForm(TDicomDataset& patient, TDicomDataset& request, TDicomDataset& procedure,
                                TDicomDataset& step, TDicomDataset& visit, const std::string& action,
                                const std::string& title, bool fromDataset);
  /// Deletes the RIS rows the broker made from the input row.
  void DeleteGeneratedWorklist(const std::string& inputId);
  /// Carries the patient attributes an edit of the order changed (the
  /// identifiers aside) to the patient the order names, whose record the
  /// worklist answers take them from. Nothing when the identifiers changed
  /// or the server does not know the patient yet. Answers the server
  /// patient ID of the record rewritten (empty: none); raises when the row
  /// cannot be written.
  std::string UpdateOrderPatient(const TDicomDataset& before, const TDicomDataset& after);

  /// Most rows the incoming list reads, whatever "c" asks for.
  int MaxIncomingRows = 10000;
  /// True once this page ran the request's command (for the menu).
  bool CommandHandled = false;
  /// Whether the last save or toggle asked for a reload.
  bool ReloadRequested = false;

 private:
  /// Redirect to BaseURL + path.
  void Redirect(const std::string& path);
  /// Whether any WORKLISTRULE row has STATUS "t".
  bool AnyRuleRunning() const;
  /// Asks for a reload when the running state differs from `before`.
  void ReloadWhenRunningChanged(bool before);
  /// Only a relative application path; else "admin/worklist".
  static std::string SafeBackUrl(const std::string& backUrl);
  /// The five templates; the editor and the save build them once each.
  struct TTemplates;
  void ShowInputEditor(const std::string& error, TTemplates& templates, bool fromDataset);
};

/// Registers "TWorklistAdminHtmlObject" (the administration's "worklist").
void RegisterWorklistAdminPage();
