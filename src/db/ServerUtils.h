#pragma once

#include <string>
#include <vector>

class TDBInterface;

// --- Storage-path table ------------------------------------------------------
//
// The rows of FILESTORPATH: pathid (at least four zero-padded digits), path
// (as entered), storagetype ("prim", "second", "off", "readonly") and name.
// Each query reads at most kMaxStoragePathRows rows. A query that fails in
// the database raises ELocalDBException; "none" is only ever an answer of a
// query that ran, so a failed look-up never records a second "prim" row.

/// Most rows one storage-path query reads.
inline constexpr int kMaxStoragePathRows = 10000;

/// The path of the row of that type with the highest pathid; empty when
/// there is none.
std::string GetStoragePathByType(TDBInterface& db, const std::string& storageType);
/// The path of the "prim" row with the highest pathid, or empty.
std::string GetPrimaryStoragePath(TDBInterface& db);
/// The path of the "second" row with the highest pathid, or empty.
std::string GetSecondaryStoragePath(TDBInterface& db);
bool HasSecondaryStoragePath(TDBInterface& db);
/// The largest pathid plus one, at least four digits ("0001" for an empty
/// table). Raises EConvertError for a pathid that is not a decimal integer.
std::string GetNextStoragePathID(TDBInterface& db);
/// Records `path`, unchanged, as a new "prim" row named "Default" with the
/// next pathid. Raises ELocalDBException when the row could not be stored
/// (a row stored locally but not handed on to replication peers counts as
/// stored).
void AddPrimaryStoragePath(TDBInterface& db, const std::string& path);
/// The pathid of the first row whose path equals `path` exactly; empty when
/// there is none.
std::string GetStoragePathID(TDBInterface& db, const std::string& path);
/// Appends one "pathid=path" line per row, the path ending in "/".
void LoadStoragePathList(TDBInterface& db, std::vector<std::string>& list);
