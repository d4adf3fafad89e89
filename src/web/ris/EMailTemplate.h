#pragma once

#include <string>
#include <string_view>

class TBaseDataset;
class TSessionInfo;

/// The template files of the invitation e-mails, by the number the callers
/// pass.
enum TEMailTemplateKind {
  etPatientEmail = 0,
  etPatientEmailSubject = 1,
  etPhysicianEmail = 2,
  etPhysicianEmailSubject = 3,
};

/// The file of a template kind: `dataDir` (given a trailing "/" when it
/// lacks one) + "web/pataccess/patinvite/" + its file name; empty for a
/// kind outside 0..3.
std::string EMailTemplatePath(int kind, const std::string& dataDir);

/// The whole template file of that kind, bytes unchanged; empty for a kind
/// outside 0..3. A missing or unreadable file raises the stream layer's
/// EFOpenError.
std::string LoadEMailTemplate(int kind, const std::string& dataDir);

/// Expands an invitation e-mail template: conditional blocks
/// "<%if (COLUMN=value) {%>body<%}%>", kept when the patient row's column
/// text equals the value, then value placeholders "<%= name %>" (the fixed
/// names userid, refphyid, loginname, password, zevodaduvadu and realname,
/// else a column of the patient row, "dcm" columns as the display text of
/// the stored attribute; anything else stands for itself).
///
/// The rows and the session are not owned and must outlive Decode. A
/// block start or a placeholder start without an end after it makes Decode
/// answer kDecodeErrorText. Every expansion ends: values are written once
/// and never read again as template text, an end marker standing before
/// any start stays as text, and a block always ends after its own start,
/// so each block replacement shortens the text.
class TEMailTemplateDecoder {
 public:
  static constexpr std::string_view kDecodeErrorText =
      "Error while decoding email template. Failed to find end of if condition (\"<%}%>\")";

  void SetInvitation(const TBaseDataset* row) { invitation_ = row; }
  void SetPatient(const TBaseDataset* row) { patient_ = row; }
  void SetUser(const TBaseDataset* row) { user_ = row; }
  void SetSession(const TSessionInfo* session) { session_ = session; }
  void SetSessionID(const std::string& value) { sessionId_ = value; }
  void SetPassword(const std::string& value) { password_ = value; }

  /// ExpandConditions, then ExpandValues on its result; the error text of
  /// the first step passes through the second unchanged.
  std::string Decode(const std::string& text) const;
  std::string ExpandConditions(const std::string& text) const;
  std::string ExpandValues(const std::string& text) const;

 private:
  bool ConditionHolds(const std::string& block) const;
  std::string ValueOf(const std::string& name) const;
  std::string PatientDicomText(const std::string& column) const;

  const TBaseDataset* invitation_ = nullptr;
  const TBaseDataset* patient_ = nullptr;
  const TBaseDataset* user_ = nullptr;
  const TSessionInfo* session_ = nullptr;
  std::string sessionId_;
  std::string password_;
};
