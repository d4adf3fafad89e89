#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/framework/WebPage.h"

class TAdminForm;
class TRepDataset;
class TDicomDataset;
class TNewSessionCache;
class TSearchFieldDefs;

/// The web settings of one party, or the defaults: "account/websettings"
/// edits the session party's USERSETTINGS rows, "admin/defaultwebsettings"
/// (TDefaultWebSettingsHtmlObject) the rows without party. The forms offer
/// values with "Default" (no row of this party) first; one save turns a
/// post into adds, updates and deletes of rows. Templates (USERDATA rows)
/// and viewer annotation sets are edited here too. One object per request.
class TWebSettingsHtmlObject : public TWebPage {
 public:
  /// One posted field after duplicates were folded: the first place of a
  /// name, its last value.
  struct TPostedField {
    std::string Name;
    std::string Value;
  };

  explicit TWebSettingsHtmlObject(TDynamicHtmlObject* parent);
  ~TWebSettingsHtmlObject() override;

  /// Keeps the command and its last segment and settles the page party.
  void BeforeCommand(const std::string& command) override;
  /// The commands by their last segment, each run with the page party's
  /// settings loaded; the saves take only POST and, like the template
  /// delete, the session's confirmation token.
  const TPageCommands* CommandTable() const override;
  /// The "Web" sub-menu, when this page is the render target.
  void RenderBeforeChildren() override;

  /// The party's rows (empty id: the default rows) as module.name=value
  /// lines ordered by name.
  void LoadSettings(const std::string& userId);
  /// The loaded value of a key (letter case ignored); empty without a row.
  std::string SettingValue(const std::string& key) const;
  bool HasSetting(const std::string& key) const;

  // Forms of plain keys.
  void ShowGlobalSettings();
  void ShowPACSQuerySettings();
  void ShowViewerSettings();
  void ShowRISStartSettings();
  void ShowRISMWLCalSettings();
  void ShowRISVisitCalSettings();
  // Display-field editors.
  void ShowRISPatientsSettings();
  void ShowPACSPatientSettings();
  void ShowRISVisitSettings();
  void ShowRISServiceEpisodeSettings();
  void ShowRISISRSettings();
  void ShowRISReqProcSettings();
  void ShowRISSchedProcStepSettings();
  // The save of every settings form ("addsettings").
  void SaveWebSettings();
  // Templates.
  void ShowTemplates();
  void EditTemplate();
  void InsertTemplate();
  void DeleteTemplate();
  void RealDeleteTemplate();
  void ShowTemplateForm(const std::string& error, const std::string& module, const std::string& name,
                        const std::string& description, const std::string& text);
  // Viewer annotations.
  void ShowAnnotations();
  void ShowAnnotationForm();
  void InsertAnnotation();

  /// key=value for every loaded line of `pageWord` + ".displayfields.".
  std::vector<std::string> GetDisplayFieldSettings(const std::string& pageWord) const;
  /// key=count of the template's multi-valued fields and sequences.
  static std::vector<std::string> GetMultiplicities(const TDicomDataset& dataset);
  /// Puts the stored `pageWord` + ".fieldmulti." counts into the list.
  void ApplyMultiplicitySettings(std::vector<std::string>& list, const std::string& pageWord) const;
  /// The loaded values of prefix.1 to prefix.8.
  std::vector<std::string> GetFieldSelectValues(const std::string& prefix) const;
  /// Rewrites the posted display positions as 1, 2, 3 … per group of
  /// siblings, in posted order, ties by field name; "hide" and empty
  /// values stay.
  static void RenumberDisplayFields(std::vector<TPostedField>& fields);
  /// The request's fields in order, a name posted again giving its value
  /// to the first place.
  std::vector<TPostedField> PostedFields() const;

  /// Writes `fields` (names with a ".") against the loaded rows and
  /// redirects to the form of `firstSegment` (empty: the page itself). With
  /// `offeredOnly`, a field that form does not show, or a value it does not
  /// offer, writes nothing and shows the form again with a message naming
  /// the field.
  void SaveFields(std::vector<TPostedField> fields, const std::string& firstSegment,
                  bool offeredOnly = false);

  /// True on the default page.
  bool EditDefaults = false;
  /// The party whose rows are edited; empty on the default page.
  std::string PageUserID;
  /// module.name=value, ordered by name.
  std::vector<std::string> SettingsList;
  /// The cache whose sessions a save marks for reload; nullptr: the
  /// server's (through the root page), else only this request's session.
  TNewSessionCache* SessionCache = nullptr;

 private:
  struct TAnnotationChoices;

  std::string Param(const std::string& name) const;
  /// Parent name + "/" + page name + "/" under the base URL, plus the
  /// command's first segment and "/" when the command has one.
  std::string PagePath() const;
  std::string PageRoot() const;
  std::string FirstSegment() const;
  std::unique_ptr<TAdminForm> NewSettingsForm(const std::string& title);
  /// A select of value=caption lines preselected by the key's loaded value;
  /// "Default" first unless `withDefault` is false.
  void AddSelect(TAdminForm& form, const std::string& label, const std::string& key,
                 std::vector<std::string> options, bool withDefault = true,
                 const std::string& description = "");
  void AddFieldSelect(TAdminForm& form, const std::string& label, const std::string& key,
                      TSearchFieldDefs& catalogue, int boxes, int perRow, bool translateFixed,
                      bool shortClass);
  void ShowForm(TAdminForm& form);
  void ShowDisplayFieldEditor(const std::string& title, const std::string& pageWord, bool withSearchFields);
  void ShowCalendarForm(const std::string& title, const std::string& prefix);
  /// The redirect of a save: "backurl" when it is a relative application
  /// path, else the form of `firstSegment` with the message.
  void RedirectAfterSave(const std::string& message, const std::string& firstSegment);
  void ReloadSessions();
  /// The USERDATA template row of this page's party, or nullptr.
  std::unique_ptr<TRepDataset> OwnTemplate(const std::string& id) const;
  void AnswerNotFound(const std::string& what);
  /// True when the page party has a row of that key.
  bool SettingRowExists(const std::string& module, const std::string& name) const;
  const TAnnotationChoices& AnnotationChoices();
  /// The message naming the first field of `fields` that the settings form
  /// of `firstSegment` does not show or whose value it does not offer;
  /// empty when all are offered.
  std::string RefusedField(const std::vector<TPostedField>& fields, const std::string& firstSegment);
  template <auto Member>
  static int RunLoaded(THtmlObject& page, const std::string& command);

  std::string command_;
  std::string word_;
  // Lower-case key to its line in SettingsList.
  std::unordered_map<std::string, std::size_t> settingsIndex_;
  std::unique_ptr<TAnnotationChoices> annotationChoices_;
  // Selected values of the field-select grids, kept until the page is
  // rendered (the grids point into them).
  std::vector<std::shared_ptr<std::vector<std::string>>> keepAlive_;
  // The annotation save ignores a posted "backurl".
  bool skipBackUrl_ = false;
  // While set, ShowForm renders the form into collected_ instead of
  // answering it, so that a save can read what the form offers.
  bool collecting_ = false;
  std::string collected_;
  // Why a save was refused, shown above the form again.
  std::string refusal_;
};

/// "admin/defaultwebsettings": the web settings page working on the default
/// rows (no party), which every user without an own row gets.
class TDefaultWebSettingsHtmlObject : public TWebSettingsHtmlObject {
 public:
  explicit TDefaultWebSettingsHtmlObject(TDynamicHtmlObject* parent);
};

/// True for a "backurl" that stays inside the application: a relative
/// path without scheme, without a leading "/" or "\", without "//", "\" or
/// control characters.
bool IsRelativeAppPath(const std::string& url);

/// Registers "TWebSettingsHtmlObject" and "TDefaultWebSettingsHtmlObject".
void RegisterWebSettingsPages();
