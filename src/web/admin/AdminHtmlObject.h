#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "web/framework/WebPage.h"

class TStream;
class TSettings;

/// The local time the process started, as days since 1899-12-30: the
/// welcome and status pages show it and count the uptime from it. Set once
/// at start-up before any web server runs, read only afterwards; 0 until
/// set.
double ServerStartTime();
void SetServerStartTime(double localDays);

/// Free and total bytes of the volume that holds a folder, both -1 when
/// they cannot be read (GetDiskSpace).
using TDiskSpaceFunction =
    std::function<void(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes)>;

/// "/admin": the root of the administration area. For a session with
/// "admin_isadmin" it adds the administration child pages (the kAdminPages
/// family, those registered, in their places), records the access, puts
/// its entries into both navigation rows, and answers its own commands:
/// the welcome page, the server status, the two log views, the update and
/// backup page with the backup download, the backup restore and client
/// update uploads, and the restart. Without "admin_isadmin" it has no
/// children and every segment is unknown ("Function not found: ").
/// One object per request.
class TAdminHtmlObject : public TWebPage {
 public:
  explicit TAdminHtmlObject(TDynamicHtmlObject* parent);
  ~TAdminHtmlObject() override;

  /// Adds the child pages and records the access (administrators only),
  /// then dispatches.
  int HandleRequest(THttpThrd* thread) override;
  /// Marks the command as handled by this page.
  void BeforeCommand(const std::string& command) override;
  /// Every command needs "admin_isadmin".
  const TPageCommands* CommandTable() const override;
  void RenderBeforeChildren() override;
  void RenderAfterChildren() override;

  bool IsAdmin() const;

  // --- Welcome, status and log pages -------------------------------------

  void ShowWelcome();
  void ShowStatus();
  std::string GetDiskUsageHtml();
  std::string GetInternalStatusHtml();
  /// The image cache entry: budget and use in MB with a bar; a budget of 0
  /// shows a use of 0 with an empty bar.
  std::string GetImageCacheHtml(std::int64_t maxBytes, std::int64_t usedBytes) const;
  /// One storage entry's bar: width 100 less the free percentage, its
  /// level by the free percentage.
  static std::string GetDiskBarHtml(int relativeFree);
  void ShowLog();
  void ShowDebugLog();

  // --- Update, backup, restore and restart --------------------------------

  void ShowUpdatePage();
  std::string GetClientUpdateBoxHtml();
  std::string GetBackupBoxHtml();
  /// Writes the backup document to `out`: the configuration file's
  /// document with "DBTables" as its last child, holding the rows of the
  /// standard table list (or of every user table but "SYS_" ones when
  /// `full`). Rows are read and written one at a time. Raises on a table
  /// that cannot be read.
  void ExportTablesToXml(bool full, TStream& out);
  void DownloadBackup();
  void DownloadFullBackup();
  void UploadClientUpdate();
  void RestoreBackup();
  void Restart();

  /// The tables of the standard backup, in export order.
  static const std::vector<std::string>& StandardBackupTables();

  /// True once this page's own command dispatch began.
  bool CommandHandled = false;
  /// The version the welcome page shows.
  std::string VersionText;
  /// The disk figures of a folder; GetDiskSpace unless a test replaces it.
  TDiskSpaceFunction DiskSpace;
  /// Local time now as days since 1899-12-30; NowLocalDayCount unless a
  /// test replaces it.
  TDayClock Clock;
  /// The configuration store the backup reads and the restore writes;
  /// nullptr: the process-wide one.
  TSettings* ConfigStore = nullptr;

 private:
  std::string Param(const std::string& name) const;
  TSettings& Config() const;
  /// A redirect to the welcome page with the message (already translated)
  /// percent-encoded, and `suffix` after it.
  void RedirectWithMessage(const std::string& message, const std::string& suffix = "");
  void ShowLogLines(bool withDebug);
  /// The upload form of both boxes, posting the file to `action`.
  std::string UploadFormHtml(const std::string& action);
  void AddFileInputScript();
  /// The restore; answers the message of its outcome or raises.
  std::string RestoreFromUpload();
  /// "<b>%s</b> days, <b>%s</b>" parts of the uptime: whole days and the
  /// rest as a time of the session's format.
  void Uptime(std::string& start, std::string& days, std::string& time) const;
};

/// Registers the administration root ("TAdminHtmlObject", the root's
/// "admin"); `versionText` is what its welcome page shows. Its children
/// are the kAdminPages family.
void RegisterAdminPage(const std::string& versionText);
