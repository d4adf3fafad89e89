#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// What a REST module allows on one of its tables: the column that names a
/// row in URLs, the operations and the columns an insert or update must set.
/// The registries of the modules are constant tables built once and shared
/// by every request.
class TTableRESTInfo {
 public:
  enum TOperation : std::uint8_t { opRead = 1, opInsert = 2, opUpdate = 4, opDelete = 8 };
  static constexpr std::uint8_t kAll = opRead | opInsert | opUpdate | opDelete;

  TTableRESTInfo(std::string tableName, std::uint8_t operations, std::string idField,
                 std::vector<std::string> requiredFields);

  bool IsAllowed(TOperation operation) const { return (Operations & operation) != 0; }

  std::string IdField;
  std::string TableName;
  std::uint8_t Operations = 0;
  std::vector<std::string> RequiredFields;
};

/// A module's tables in registration order.
using TTableRESTRegistry = std::vector<TTableRESTInfo>;

/// The entry of that table name (letter case ignored), or nullptr.
const TTableRESTInfo* FindTableRESTInfo(const TTableRESTRegistry& registry, std::string_view table);
