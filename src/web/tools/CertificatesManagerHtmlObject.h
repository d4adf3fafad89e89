#pragma once

#include <string>
#include <vector>

#include "web/tools/detail/ToolPage.h"

/// "admin/tools/ceritficates": the TLS certificates of the web and DICOM
/// instances in the application-data certs folder (or, while that one is
/// empty, the one beside the executable): list with expiry and issuer,
/// upload of a certificate and its key, a self-signed certificate made by
/// openssl, deletion, and the server restart that loads changed files.
/// Certificate names are plain base names (letters, digits, ".", "_", "-",
/// not starting with "." or "-"), so nothing is written outside the
/// folder. One object per request.
class TCertificatesManagerHtmlObject : public TToolPage {
 public:
  /// Largest uploaded certificate or key file.
  static constexpr std::int64_t kMaxUploadBytes = 1024 * 1024;

  explicit TCertificatesManagerHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

  /// Full paths of the folder entries that do not start with ".".
  static std::vector<std::string> ListCertificates();
  /// True when a web or DICOM instance names this certificate file.
  static bool IsCertificateInUse(const std::string& fileName);
  /// True for a name made only of letters, digits, ".", "_" and "-" that
  /// does not start with "." or "-".
  static bool IsValidName(const std::string& name);
  /// A subject value with "/" and "\" escaped by "\", so that it stays one
  /// field of the "/C=../O=.." subject.
  static std::string EscapeSubjectValue(const std::string& value);

 private:
  void ShowList();
  void ShowUpload();
  void Upload();
  void ShowSelfSigned();
  void CreateSelfSigned();
  void AskDelete();
  void RealDelete();
  void Restart();
  void ShowSelfSignedForm(const std::string& error);
  void RedirectToList(const std::string& query);
};
