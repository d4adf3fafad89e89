/*
 * Finds the present URL of an instance whose series folder may have changed, by taking the UID out
 * of the file name and asking the database for the folder.
 */
#include "archive/InstanceLocation.h"

#include <memory>
#include <string_view>

#include "db/DBInterface.h"

namespace {

constexpr std::string_view kFileExtension = ".dcm";

}  // namespace

std::string CurrentInstanceURL(TDBInterface& db, const std::string& url) {
  const std::size_t slash = url.find_last_of("\\/");
  const std::string fileName = slash == std::string::npos ? std::string() : url.substr(slash + 1);
  // The comparison is case-sensitive: "a/1.2.dcm" gives the UID "1.2", while "a/1.2.DCM", a bare
  // ".dcm" or a URL without a slash ends here.
  if (fileName.size() <= kFileExtension.size() ||
      fileName.compare(fileName.size() - kFileExtension.size(), kFileExtension.size(), kFileExtension) != 0) {
    return {};
  }
  const std::string sopInstanceUid = fileName.substr(0, fileName.size() - kFileExtension.size());
  std::unique_ptr<TBaseDataList> rows = db.OpenSQL(
      "select first 2 se.urlpath||i.filename from dicominstan i inner join dicomseries se on (se.dcm20000E = "
      "i.dcm20000E) where i.dcm080018 = :0 and i.filename = :1",
      {sopInstanceUid, fileName}, 2);
  for (int i = 0; i < rows->GetCount(); ++i) {
    std::string now = rows->GetItem(i).GetItem(0).GetAsString();
    if (!now.empty() && now != url) return now;
  }
  return {};
}
