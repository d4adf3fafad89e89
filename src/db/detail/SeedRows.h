#pragma once

#include <span>
#include <string>
#include <vector>

namespace archive::detail {

/// A fixed row that every installation holds with the same ID, HASH and
/// LASTUPDATE, so that servers created or upgraded separately replicate
/// the same rows. The ID is the upper-case SHA-1 of "seed:<TABLE>:<key>";
/// the HASH is the row hash for the table's column order.
struct TSeedRow {
  const char* Id;
  const char* Hash;
  /// The data columns after LASTUPDATE, in table order; nullptr is NULL.
  const char* Values[4];
};

/// The rows of one table that are inserted together.
struct TSeedGroup {
  const char* Table;
  /// The data columns after LASTUPDATE, in table order.
  std::vector<const char*> Columns;
  std::span<const TSeedRow> Rows;
};

/// LASTUPDATE of every seed row (2026-01-01 00:00 UTC), in the literal form
/// day.month.year, hour:minute:second.milliseconds.
constexpr const char* kSeedLastUpdate = "01.01.2026, 00:00:00.000";

/// The seed groups.
const TSeedGroup& SeedShortcuts();     ///< the eleven PACS query shortcuts
const TSeedGroup& SeedUserSettings();  ///< the 63 default user settings
/// The default search fields of the RIS patient search (Patient's Name,
/// Patient ID, Patient's Birth Date).
const TSeedGroup& SeedRISSearchFields();
const TSeedGroup& SeedRightsVersion2();  ///< the three rights of the version-2 upgrade
const TSeedGroup& SeedRightsVersion4();  ///< the right of the version-4 upgrade
const TSeedGroup& SeedBaseRights();      ///< the rest of the fixed catalogue of rights
const TSeedGroup& SeedRoles();           ///< the roles, including those of pending parties
const TSeedGroup& SeedRoleRights();      ///< the rights of those roles

/// "INSERT INTO ..." statements of a group, in its order, with literal values.
std::vector<std::string> SeedInserts(const TSeedGroup& group);
/// The deletions that precede the default user settings in the version-2
/// upgrade: the rows of pacs searchfields.2 and defaultquery by their IDs.
std::vector<std::string> SeedUserSettingDeletes();
/// Every seed insert of a fresh database, ending with the version row.
std::vector<std::string> CreationSeedStatements();

}  // namespace archive::detail
