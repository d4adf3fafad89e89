#pragma once

#include <string>

#include "db/LocalDatabase.h"

/// The statements the local database prepares once per table, shared by
/// its row writes (LocalDatabase.cpp) and its hash trees
/// (LocalDatabaseHashTree.cpp).
struct TCustomLocalDatabase::TTableStatements {
  std::string Delete;
  std::string Exists;
  std::string OldHash;
  std::string Count;
  std::string Triples;
};
