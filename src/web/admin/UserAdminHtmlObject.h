#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dicom/data/DicomDatasetDefs.h"
#include "platform/Clock.h"
#include "web/framework/WebPage.h"

class TBaseDataset;
class TDicomClient;
class THtmlFieldSet;
class TRepDataset;
class TSelectHtmlFormField;

/// The patient attributes a modality may ask to receive empty in worklist
/// answers: one empty element per attribute, in the order the party form
/// offers them and the save walks them.
class TPatientSentEmptyDefDataset : public TDefinedDicomDataset {
 public:
  TPatientSentEmptyDefDataset();
};

/// Everything the party form shows: the USERS columns, the notification
/// subscriptions, the worklist send-empty tags and the extended settings.
struct TUserFormValues {
  /// HTML shown in a red box above the form; empty for none.
  std::string ErrorText;
  std::string Password;
  std::string PasswordConfirmation;
  /// USERS.id; empty when adding.
  std::string ID;
  std::string LoginName;
  std::string RealName;
  std::string Address;
  std::string TelephoneNumbers;
  std::string Email;
  std::string AETitle;
  std::string IPAddress;
  std::string IPPort;
  bool UseTLS = false;
  std::string Modality;
  std::string RoleID;
  /// A stored party-kind name; empty counts as "CommonUser", an unknown
  /// text as "Patient".
  std::string UserType;
  std::string HL7SendApplication;
  std::string HL7SendFacility;
  /// A TDicomAuthenticationType value (0, 2 or 5 on the form).
  std::int32_t DicomAuthType = 5;
  bool UseInRIS = false;
  /// False: no notification block at all; true: the block, with the
  /// subscribed transactions checked (an empty list shows it unchecked).
  bool HasTransactions = false;
  std::vector<std::string> Transactions;
  /// Tags as 8 upper-case hexadecimal digits.
  std::vector<std::string> MwlSendEmpty;
  bool OverrideRISPatient = false;
  bool MwlReplaceDate = false;
  bool SendStorageCommitOnSame = false;
  bool UseCallingAETInMWL = false;
  bool MwlAddStudyUID = false;
  std::string CharsetHandling;
  std::string PrefSendTransferSyntax;
  std::string IssuerOfPatID;
  /// 0 disabled, 1 active; a negative value selects nothing.
  std::int32_t Status = 1;
};

/// The party form and the party save shared by the user administration
/// page and the own-account page. Every stored value that reaches a page
/// is HTML-escaped: AE titles of nodes registered automatically come from
/// the network.
class TBaseUserAdminHtmlObject : public TWebPage {
 public:
  explicit TBaseUserAdminHtmlObject(TDynamicHtmlObject* parent);

  /// Renders the complete form page (posting to "insert") whose layout
  /// follows the party kind, into the answer text.
  void ShowUserForm(const TUserFormValues& values);
  /// The command "insert": checks the posted form and adds or updates the
  /// party, or shows the form again with every message. Nothing is written
  /// while any check fails.
  void SaveUser();
  /// The collapsible block of interoperability settings.
  std::unique_ptr<THtmlFieldSet> GetExtendedSettings(bool worklistOptions, bool withTransferSyntax,
                                                     const TUserFormValues& values);
  /// The select "prefsendtransfersyntax".
  std::unique_ptr<TSelectHtmlFormField> GetSendTransferSyntaxField(const std::string& value);

 protected:
  std::string Param(const std::string& name) const;
  bool IsAdmin() const;
  /// The USERS row of `id`; raises EHtmlObjectException when there is
  /// none, so a forged or stale ID never reaches a missing row.
  std::unique_ptr<TRepDataset> ReadParty(const std::string& id) const;
  /// Fills the form values from a USERS row and the party's stored
  /// subscriptions and "extuser" settings.
  void ReadPartyValues(const TBaseDataset& row, TUserFormValues& values) const;
  /// The session's "global.personname" pattern.
  std::string PersonNamePattern() const;
  /// The address the save redirects to: the parent's and this page's path.
  std::string ListURL() const;
};

/// "admin/users": the parties (web users, DICOM nodes, HL7 partners and
/// patient accounts) with their lists, details, C-ECHO check and the add,
/// edit, delete and activate commands. Its parent demands "admin_isadmin".
class TUserAdminHtmlObject : public TBaseUserAdminHtmlObject {
 public:
  explicit TUserAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowUserList();
  void ShowPatientList();
  void EditUser();
  void AddUser();
  void AddModality();
  void AddHL7Application();
  void AddPatient();
  void ShowUserDetails();
  void AskDeleteUser();
  void AskDeleteModality();
  void AskDeleteHL7Application();
  void DeleteUser();
  void ActivateUser();
  void AskClearUserSettings();
  void DeleteUserSettings();
  void PingModality();
  /// Addresses the client to the party's node with the server's AE title
  /// as calling title. True when the passcode was held back (type 2
  /// without TLS); the caller logs the warning.
  bool SetupPingClient(TDicomClient& client, const std::string& id);

  std::string GetUserInfoHtml(const TBaseDataset& row, const std::vector<std::string>& notifications);
  std::string GetUserSettingsHtml(const TBaseDataset& row);
  std::string GetUserSessionInfoHtml(const TBaseDataset& row);
  std::string GetUserAccessLogHtml(const TBaseDataset& row);
  std::string AddInfoRow(const std::string& caption, const std::string& value) const;

  /// Local time now as days since 1899-12-30; NowLocalDayCount unless a
  /// test replaces it.
  TDayClock Clock;
  /// The calling AE title of the ping; empty: the configured one.
  std::string CallingAETitle;

 private:
  void AddParty(const std::string& userType, const std::string& modality, const std::string& port,
                bool storageCommitOnSame);
};

/// "account/user": the logged-in party edits its own row with the party
/// form; saving keeps what only administrators may change.
class TUserAccountHtmlObject : public TBaseUserAdminHtmlObject {
 public:
  explicit TUserAccountHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;
  void ShowAccountForm();
};

/// Registers "TUserAdminHtmlObject" and "TUserAccountHtmlObject".
void RegisterUserAdminPages();

/// What the role, access-rule and group pages share: translation, request
/// values, the answered page, the redirect back to the list, and the
/// length check of posted texts against their columns.
class TCatalogueAdminHtmlObject : public TWebPage {
 public:
  explicit TCatalogueAdminHtmlObject(TDynamicHtmlObject* parent);

 protected:
  std::string Param(const std::string& name) const;
  /// Answers the redirect to the base URL + "admin/" + this page's name.
  void RedirectToList();
  /// The message for `value` when it is longer (in bytes) than the
  /// declared column of `table`; empty when it fits.
  std::string LengthMessage(const TRepDataset& layout, const std::string& column, const std::string& caption,
                            const std::string& value) const;
  /// The row of `id` in `table`; raises EHtmlObjectException when there is
  /// none, so a stale or forged ID ends in an orderly error answer.
  std::unique_ptr<TRepDataset> ReadRow(const std::string& table, const std::string& id) const;
  /// The page's entries in the second menu row, under "Users": `caption`,
  /// then its list and its add form.
  void AddCatalogueMenu(const std::string& caption, const std::string& listCaption,
                        const std::string& addCaption);
  /// Answers the rows of `table` under `title`: name, description and the
  /// `extraColumns` (caption, column), with this page's edit and delete
  /// links.
  void AnswerCatalogueList(const std::string& table, const std::string& title,
                           const std::vector<std::pair<std::string, std::string>>& extraColumns = {});
};

/// "admin/roles": roles with the rights and PACS access rules they grant.
/// A save writes only the link rows that changed.
class TRoleAdminHtmlObject : public TCatalogueAdminHtmlObject {
 public:
  explicit TRoleAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowRoleList();
  /// The form; `keys` are the selected rights (their names) and rules
  /// ("par." + the rule's name).
  void ShowRoleForm(const std::string& message, const std::string& name, const std::string& description,
                    const std::vector<std::string>& keys);
  void AddRole();
  void EditRole();
  void AskDeleteRole();
  void DeleteRole();
  void SaveRole();
};

/// "admin/pacsaccess": the named PACS access rules that roles apply.
class TPacsAccessRulesAdminHtmlObject : public TCatalogueAdminHtmlObject {
 public:
  explicit TPacsAccessRulesAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowRuleList();
  void ShowRuleForm(const std::string& message, const std::string& name, const std::string& description,
                    const std::string& rule);
  void AddRule();
  void EditRule();
  void AskDeleteRule();
  void DeleteRule();
  void SaveRule();
};

/// "admin/groups": named sets of DICOM modalities.
class TGroupsAdminHtmlObject : public TCatalogueAdminHtmlObject {
 public:
  explicit TGroupsAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowGroupList();
  void ShowGroupForm(const std::string& errorText, const std::string& name, const std::string& description,
                     const std::vector<std::string>& memberIds);
  void AddGroup();
  void EditGroup();
  void AskDeleteGroup();
  void DeleteGroup();
  void SaveGroup();
};

/// Registers "TRoleAdminHtmlObject", "TPacsAccessRulesAdminHtmlObject" and
/// "TGroupsAdminHtmlObject".
void RegisterRoleAdminPages();
