#pragma once

#include <string>

class TDBInterface;
class THugeStream;
class TRepDataItem;
class TStorageControler;
class TStream;

/// Puts `image` in place of the stored file of one instance (the
/// DICOMINSTAN row of the series and SOP Instance UID) and makes the row's
/// FILESIZE and FILEHASH describe the new file, for pages that change
/// stored objects (study and series edits).
///
/// Runs under the hold of the series key (SeriesHoldKey), as the other
/// writers of files beside the instances do, and reads the file's URL under
/// it, so a series moved to another folder meanwhile is written where it
/// now lies. The file is replaced durably and whole (the store's
/// ReplaceFile: the name stands for the old or the new file at every
/// moment), then the row is updated in one unit of work; when that unit
/// does not reach the database, the old bytes go back in place. The row
/// keeps an empty FILEHASH empty (the storing path records digests only
/// when configured to).
///
/// False, with the old file and row kept, when the row or its file is
/// missing or the file cannot be replaced; false too when the row was
/// stored but not handed to the replication peers (the new file then
/// stays, matching the row). Database failures raise.
[[nodiscard]] bool ReplaceInstanceFile(TDBInterface& db, TStorageControler& storage,
                                       const std::string& seriesUid, const std::string& sopInstanceUid,
                                       TStream& image);

/// Reads the stored file of one instance at `url` whole into `bytes`, left
/// at its start; false when it cannot be opened. `rowMatches` tells whether
/// the row's FILESIZE and FILEHASH (`size`, `hash`; an unset or empty
/// FILEHASH matches any file) describe it: a rewrite killed between a
/// file's replacement and its row's update leaves them apart.
[[nodiscard]] bool ReadInstanceFile(TStorageControler& storage, const std::string& url,
                                    const TRepDataItem& size, const TRepDataItem& hash, THugeStream& bytes,
                                    bool& rowMatches);
