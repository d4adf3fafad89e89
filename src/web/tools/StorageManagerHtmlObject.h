#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/FormatSettings.h"
#include "web/tools/detail/ToolPage.h"

/// "admin/tools/storage": the storage locations (FILESTORPATH) with the
/// free space of their volumes, the form to add one or to rename and
/// retype one (its path and path ID never change, so stored file URLs stay
/// valid), the server restart that builds the stores anew, and the pages of
/// the storage integrity check. One object per request.
class TStorageManagerHtmlObject : public TToolPage {
 public:
  /// Free and total bytes of the volume holding a path (-1 and -1 when it
  /// cannot be read); GetDiskSpace unless a test sets another.
  using TDiskSpaceProbe =
      std::function<void(const std::string& path, std::int64_t& freeBytes, std::int64_t& totalBytes)>;
  static void SetDiskSpaceProbe(TDiskSpaceProbe probe);

  /// The name of the integrity-check job.
  static constexpr const char* kIntegrityJobName = "storemanageric";

  explicit TStorageManagerHtmlObject(TDynamicHtmlObject* parent);
  const TPageCommands* CommandTable() const override;

  /// "12% ( 1,234 GB / 10,000 GB )": the free share rounded half to even and
  /// both sizes in whole 10^9 bytes with the format's thousands separator;
  /// "" when free is -1 (the caller shows the unreadable text).
  static std::string FreeSpaceText(std::int64_t freeBytes, std::int64_t totalBytes,
                                   const TFormatSettings& format);

 private:
  void ShowMain();
  void EditStorage();
  void AddStorage();
  void SaveStorage();
  void Restart();
  void IntegrityCheck();
  void IntegrityCheckDownload();
  void ShowStorageForm(const std::string& error, const std::string& name, const std::string& path,
                       const std::string& type);
};
