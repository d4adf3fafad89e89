#pragma once

#include <string>

#include "db/LocalDatabase.h"

/// The statements the local database prepares once per table, shared by
/// its row writes (LocalDatabase.cpp) and its hash trees
/// (LocalDatabaseHashTree.cpp).
struct TCustomLocalDatabase::TTableStatements {
  std::string Delete;
  std::string Exists;
  // Answers the deleted row's HASH and ID (NULLs when none matched).
  std::string DeleteTakingOldHash;
  std::string Count;
  std::string Triples;
};
