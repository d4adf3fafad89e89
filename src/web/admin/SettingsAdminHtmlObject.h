#pragma once

#include <string>
#include <vector>

#include "web/framework/WebPage.h"

/// "/admin/settings": the server settings held in the process-wide
/// configuration store (Settings()). The empty command shows the overview
/// of every setting with a restart notice while the store holds unwritten
/// changes; the show commands answer one edit form each; the save commands
/// check the posted fields and write them all or none, then redirect to
/// the overview; listener instances are added at the end of their list and
/// deleted in two steps, keeping the numbers contiguous; "smtptest" logs an
/// error line for the error mail.
///
/// A save changes the store in memory only; the administration root's
/// restart writes the file and restarts the components. Stored passwords
/// never reach a page. Every stored or posted text is shown escaped.
/// Added by the administration root for administrators only; one object
/// per request.
class TSettingsAdminHtmlObject : public TWebPage {
 public:
  explicit TSettingsAdminHtmlObject(TDynamicHtmlObject* parent);

  const TPageCommands* CommandTable() const override;
  /// The "Settings" entry of the second menu row.
  void RenderBeforeChildren() override;

  // --- Show commands --------------------------------------------------------

  void ShowOverview();
  void ShowCommon();
  void ShowDicom();
  void ShowDicomInstance();
  void ShowWeb();
  void ShowWebInstance();
  void ShowDB();
  void ShowStorage();
  void ShowHL7();
  void ShowSMTP();

  // --- Form builders: `error` (HTML, empty for none) above the form ---------

  void ShowCommonForm(const std::string& error, const std::string& dataDir, const std::string& importerPath,
                      bool storeFailed, bool autoAddUsers);
  void ShowDicomForm(const std::string& error, const std::string& aeTitle, const std::string& aeTitle2,
                     bool preview, bool compress, bool insertDates, bool acceptDuplicates, int threshold,
                     double removeOlderThanDays, const std::string& cacheSize, bool testNameAndBirthdate,
                     const std::string& videoConverter, bool fastStorage);
  void ShowDicomInstanceForm(const std::string& error, int instance, const std::string& bind,
                             const std::string& port, bool tls, const std::string& certificateFile,
                             const std::string& keyFile);
  void ShowWebForm(const std::string& error, const std::string& timeout, const std::string& loginLayout);
  void ShowWebInstanceForm(const std::string& error, int instance, const std::string& bind,
                           const std::string& port, bool tls, const std::string& certificateFile,
                           const std::string& keyFile);
  /// The password input stays empty: an empty password keeps the stored one.
  void ShowDBForm(const std::string& error, const std::string& host, const std::string& database,
                  const std::string& user);
  void ShowStorageForm(const std::string& error, double moveToSecondaryDays);
  void ShowHL7Form(const std::string& error, bool enabled, const std::string& bind, const std::string& port,
                   const std::string& applicationName, const std::string& facilityName);
  /// The password input stays empty, as in the database form.
  void ShowSMTPForm(const std::string& error, const std::string& server, const std::string& port,
                    const std::string& mailFrom, const std::string& mailTo, const std::string& user,
                    const std::string& connectionSecurity, const std::string& subject, bool onError);

  // --- Saves, deletion and the mail test ------------------------------------

  void InsertCommon();
  void InsertDicom();
  void InsertDicomInstance();
  void InsertWeb();
  void InsertWebInstance();
  void InsertDB();
  void InsertStorage();
  void InsertHL7();
  void InsertSMTP();
  void AskDeleteWebInstance();
  void DeleteWebInstance();
  void AskDeleteDicomInstance();
  void DeleteDicomInstance();
  void TestSMTP();

  // --- Overview boxes ---------------------------------------------------------

  std::string GetDicomSectionHtml();
  std::string GetStorageSectionHtml();
  std::string GetCommonSectionHtml();
  std::string GetWebSectionHtml();
  std::string GetDBSectionHtml();
  std::string GetHL7SectionHtml();
  std::string GetSMTPSectionHtml();
  /// One row: the caption (translated here), `value` as given (HTML), the
  /// hint (text, escaped here).
  std::string GetSettingRowHtml(const std::string& caption, const std::string& value,
                                const std::string& hint) const;

  /// The folders whose entries the TLS file drop-downs offer: the first
  /// one that has any entry. GetAppDataCertsDir() then GetExeCertsDir()
  /// unless a test replaces them.
  std::vector<std::string> CertificateFolders;

 private:
  std::string Param(const std::string& name) const;
  void RedirectToOverview(const std::string& message);
  /// Frames the form below the error box and the "message" box.
  void AnswerForm(const std::string& error, const std::string& formHtml);
  /// The names in the first certificate folder that has any, sorted.
  std::vector<std::string> CertificateNames() const;
  /// "instanceno" as an integer; raises EConvertError for any other text.
  int InstanceNumber() const;
  /// The instance number a show or save may use (0 to count, below 64);
  /// else redirects to the overview with the reason and answers false.
  bool CheckNewOrListedInstance(int instance, int count);
  /// The instance number a deletion may use (0 to count less one); else
  /// redirects with the reason and answers false.
  bool CheckListedInstance(int instance, int count);
  std::string InstanceBlockHtml(bool web, int instance);
  std::string DayCountText(double days) const;
};

/// Registers "TSettingsAdminHtmlObject", which the administration root
/// adds as its "settings" child.
void RegisterSettingsAdminPage();
