#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "dicom/data/PatientID.h"
#include "web/framework/WebPage.h"
#include "web/pacs/BasicQueryHtmlObject.h"
#include "web/ris/PatientManageHtmlObject.h"

class TDatasetList;
class TDicomDataset;
class TDBInterface;
class TFileDicomDataset;
class TStream;

/// The invitation of a portal user: the newest PATIENTINVITATION row whose
/// USERID is the user's; nullptr when the user has none.
std::unique_ptr<TRepDataset> FindOwnInvitation(TDBInterface& db, const std::string& userId);

/// "/patientaccess": what an invited patient sees, a welcome heading and
/// the tree of the patient's own series, bound through the user's newest
/// invitation; a user without invitation sees none (the query is not run,
/// since an empty server patient ID would match every patient). Patients
/// and inviting staff get the upload page below it. One object per
/// request.
class TPatientAccessHTMLObject : public TBasicQueryHtmlObject {
 public:
  explicit TPatientAccessHTMLObject(TDynamicHtmlObject* parent);
  ~TPatientAccessHTMLObject() override;

  void BeforeCommand(const std::string& command) override;
  const TPageCommands* CommandTable() const override;
  /// Adds the upload page and records the read access for patients and
  /// inviting staff, then dispatches.
  int HandleRequest(THttpThrd* thread) override;
  void RenderBeforeChildren() override;

  void ShowWelcome();
  /// The server patient ID of the session user's newest invitation; empty
  /// without one.
  std::string GetInvitedPatientID() const;
  /// The series of the invited patient within the session's PACS access
  /// rules; empty without invitation.
  std::unique_ptr<TDatasetList> QueryInvitedPatient();
  /// The result tree; the results are moved out of `results`.
  std::string RenderResultTree(TDatasetList& results);
  std::string RenderPatientNode(TDicomDataset& dataset, const std::vector<std::string>& modalities);
  std::string RenderStudyNode(TDicomDataset& dataset);
  std::string RenderSeriesNode(TDicomDataset& dataset);

  bool CommandHandled = false;
  TDicomTagArray ResultPatientHeader;
  TDicomTagArray ResultPatientDetails;
  TDicomTagArray ResultStudyHeader;
  TDicomTagArray ResultStudyDetails;
  TDicomTagArray ResultSeriesHeader;
  TDicomTagArray ResultSeriesDetails;

 private:
  std::string RenderLevelNode(TDicomDataset& dataset, std::uint32_t dateTag, std::uint32_t timeTag,
                              std::uint32_t uidTag, const TDicomTagArray& header,
                              const TDicomTagArray& details, const char* cssClass, const char* fixedText,
                              const char* missingText);
};

/// "patientupload" below the portal: the upload page and the "upload"
/// command, which files every uploaded DICOM part under the invited
/// patient (its first identifier pair, made on the first upload) with the
/// invitation's physician, through the storing path, and marks the
/// invitation "UploadedData". A raw "application/dicom" body is handled as
/// one part. A session without invitation stores nothing.
class TPatientUploadHtmlObject : public TWebPage {
 public:
  explicit TPatientUploadHtmlObject(TDynamicHtmlObject* parent);
  ~TPatientUploadHtmlObject() override;

  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;

  void ShowUploadPage();
  /// Answers {"files":[{"name":...}, ...]}, one entry per part in order,
  /// with an "error" member for a part that was not stored.
  void HandlePatientUpload();

  /// Replaces Patient ID and Issuer of Patient ID by the invited patient's
  /// first pair, made when the patient has none, under the hold of the
  /// patient's row. Answers empty on success, else the reason the upload
  /// is refused (dataset unchanged): no invitation, or an invitation whose
  /// patient row is gone, which is logged.
  std::string ApplyInvitedPatientID(TDicomDataset& dataset);
  /// Names the invitation's physician in (0008,1060) when the invitation
  /// names an existing physician row.
  void ApplyInvitationPhysician(TDicomDataset& dataset);
  /// A new identifier pair for the patient row (see UploadPatientIDText)
  /// with the server's AE title as issuer.
  TDICOMPatID MakeUploadPatientID(const std::string& serverPatId);
  void SetOwnInvitationStatus(TInvitationStatus status);

 private:
  /// Stores one part; empty on success, else the reason.
  std::string StorePart(TStream& data, bool raw);
};

/// The patient ID of an upload's identifier pair: the first 20 characters
/// of the patient's name column (not cutting a UTF-8 character), the birth
/// date as "DDMMYYYY" ("00000000" when there is none) and `now` as
/// "DDMMYYYYhhnnsszzz".
std::string UploadPatientIDText(const std::string& name, const std::tm* birthDate, const std::tm& now,
                                int milliseconds);
