/*
 * Swaps the stored file of one instance while keeping its database row in step, and reads a file
 * back with a check against that row. The swap runs in a fixed order: key hold, row look-up, new
 * digest and size set in memory, file replaced, row committed. Writing and checking rest on the
 * same two facts, the byte size and the SHA-256 digest.
 */
#include "archive/InstanceFileRewrite.h"

#include <memory>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "host/HugeStream.h"
#include "platform/Stream.h"
#include "store/StorageControler.h"

bool ReplaceInstanceFile(TDBInterface& db, TStorageControler& storage, const std::string& seriesUid,
                         const std::string& sopInstanceUid, TStream& image) {
  TKeyHolds::THold hold = db.HoldKeys({SeriesHoldKey(seriesUid)});
  // Under the hold: the row and its series' folder as they are now.
  std::unique_ptr<TBaseDataList> found = db.OpenSQL(
      "select i.id, se.urlpath||i.filename from dicominstan i inner join dicomseries se on (se.dcm20000E = "
      "i.dcm20000E) where i.dcm20000E = :0 and i.dcm080018 = :1",
      {seriesUid, sopInstanceUid}, 1);
  if (found->GetCount() == 0) return false;
  std::unique_ptr<TRepDataset> row =
      db.GetDatasetByID("DICOMINSTAN", found->GetItem(0).GetItem(0).GetAsString());
  if (!row) return false;
  const std::string url = found->GetItem(0).GetItem(1).GetAsString();

  TRepDataItem* hash = row->FindItem("filehash");
  if (hash != nullptr && hash->IsSet() && !hash->GetAsString().empty())
    hash->SetAsString(GetStreamSHA256(image));
  if (TRepDataItem* fileSize = row->FindItem("filesize")) fileSize->SetAsInteger(image.GetSize());
  // The digest reads through the stream, so it goes back to its start before the store copies it.
  image.SetPosition(0);

  // The old bytes stay readable through this stream after the rename, for
  // putting them back should the row not follow.
  std::unique_ptr<TStream> old = storage.OpenFile(url);
  if (!old || !storage.ReplaceFile(image, url)) return false;
  TWriteUnit unit = db.WriteUnit();
  unit.Update("DicomInstan", *row);
  if (unit.Commit()) return true;
  if (!unit.Stored()) {
    old->SetPosition(0);
    (void)storage.ReplaceFile(*old, url);
  }
  return false;
}

bool ReadInstanceFile(TStorageControler& storage, const std::string& url, const TRepDataItem& size,
                      const TRepDataItem& hash, THugeStream& bytes, bool& rowMatches) {
  std::unique_ptr<TStream> file = storage.OpenFile(url);
  if (!file) return false;
  bytes.CopyFrom(*file, TStream::kWholeStream);
  file.reset();
  bytes.SetPosition(0);
  const std::string digest = hash.IsSet() ? hash.GetAsString() : std::string();
  // An unset size counts as a mismatch. The size is compared first, so a file of 900 bytes against
  // a row that says 1000 is settled without computing a digest.
  rowMatches = size.IsSet() && size.GetAsInteger() == bytes.GetSize() &&
               (digest.empty() || digest == GetStreamSHA256(bytes));
  bytes.SetPosition(0);
  return true;
}
