#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/Exception.h"
#include "web/framework/WebPage.h"

class TBaseDataset;
class TDBInterface;
class TDicomDataset;
class TRepDataset;

/// A command of the invitation or portal pages that cannot go on: a row
/// the invitation names is missing.
VR_DECLARE_EXCEPTION(EPatientPortalException, Exception);

/// The states of an invitation, stored as their text in
/// PATIENTINVITATION.STATUS.
enum TInvitationStatus { isCreated, isInvited, isLockedIn, isUploadedData };

/// "Created", "Invited", "LockedIn" or "UploadedData".
std::string_view InvitationStatusText(TInvitationStatus status);

/// Writes the status text into the invitation row; false when the row is
/// missing or the update failed.
bool SetInvitationStatus(TDBInterface& db, const std::string& invitationId, TInvitationStatus status);

/// The SMTP server of the setting SMTP/Server: the host before its first
/// ":", trimmed, and the trimmed part after it as port when that is not
/// empty, else `defaultPort` (SMTP/Port).
struct TSmtpServerAddress {
  std::string Host;
  std::string Port;
};
TSmtpServerAddress SplitSmtpServer(std::string_view server, const std::string& defaultPort);

/// "/patientmanage": staff invite patients to the portal. An invitation
/// ties a PATIENTS row, a portal user (a USERS row of type Patient) and a
/// PATIENTINVITATION row with the referring physician and the status. The
/// commands list and edit invitations, save them, and issue the portal
/// credentials with the invitation e-mail. Every command needs
/// "web_patinvite"; without it every command reads as unknown.
///
/// The rows an invitation names are the ones stored in it: IDs posted in
/// hidden fields are never trusted, so a save cannot rewrite another
/// account. A save validates first and writes nothing when it found a
/// message. One object per request.
class TPatientManageHTMLObject : public TWebPage {
 public:
  explicit TPatientManageHTMLObject(TDynamicHtmlObject* parent);
  ~TPatientManageHTMLObject() override;

  /// The key held while a free login name is looked for and written, so
  /// that two e-mail pages shown at once never pick the same name.
  static constexpr std::string_view kLoginNameHoldKey = "patientmanage.loginname";

  const TPageCommands* CommandTable() const override;
  /// Records the read access for patients and inviting staff, then
  /// dispatches.
  int HandleRequest(THttpThrd* thread) override;
  void RenderBeforeChildren() override;

  void ShowInvitationList();
  void ShowAddInvitationForm();
  /// Also the list's "details" command.
  void ShowEditInvitationForm();
  void SaveInvitation();
  void ShowEMailForm();
  void SendInvitationEMail();

  /// The values of the invitation form.
  struct TInvitationValues {
    std::string Name;  ///< DICOM person name, groups joined by "="
    std::string Address;
    std::string TelephoneNumber;
    std::string Email;
    std::string BirthDate;  ///< as typed, in the session's date format
    std::string Sex;
    std::string PhysicianID;
    std::string ServerPatID;
    std::string UserID;
  };
  /// The form page with the values and, when not empty, the error box.
  void ShowInvitationForm(const TInvitationValues& values, const std::string& error);

  /// Gives the portal user a new password and the first free login name
  /// (family name + given name, then with 0, 1, 2 ... appended; the user's
  /// own row counts as taken), written under kLoginNameHoldKey. Answers the
  /// password; `error` gets the failure text of the write.
  std::string RenewPatientCredentials(const std::string& userId, std::string& error);
  /// The first login name of that base that no USERS row has.
  std::string FreeLoginName(const std::string& base) const;

 private:
  std::string Param(const std::string& name) const;
  /// The person name of the form's "name" part fields.
  std::string PostedName() const;
  /// Validation messages of the posted values (HTML, values escaped).
  std::string Validate(const TInvitationValues& values) const;
  /// Fills the patient row and its stored dataset with the form's values;
  /// conversion messages go to `error`.
  void SetPatientAttributes(TRepDataset& row, TDicomDataset& dataset, const TInvitationValues& values,
                            std::string& error) const;
  /// The new patient, its ID pair, the portal user and the invitation.
  void InsertInvitation(const TInvitationValues& values);
  void UpdateInvitation(TRepDataset& invitation, const TInvitationValues& values);
  /// Writes the portal user `userId` (the stored login name unless
  /// `loginName` is given; the password only when not empty). Answers the
  /// failure text, empty on success.
  std::string UpdatePatientUser(const std::string& userId, const TInvitationValues* values,
                                const std::string* loginName, const std::string& password);
  /// The redirect to the list with both texts percent-encoded.
  void RedirectToList(const std::string& message, const std::string& error);
};
