/*
 * Holds what a module allows on a table and finds the entry for a table name.
 */
#include "rest/base/TableRESTInfo.h"

#include <utility>

#include "platform/Text.h"

TTableRESTInfo::TTableRESTInfo(std::string tableName, std::uint8_t operations, std::string idField,
                               std::vector<std::string> requiredFields)
    : IdField(std::move(idField)),
      TableName(std::move(tableName)),
      Operations(operations),
      RequiredFields(std::move(requiredFields)) {}

const TTableRESTInfo* FindTableRESTInfo(const TTableRESTRegistry& registry, std::string_view table) {
  // The first match wins. The result points into the registry, so it is good only while that
  // vector stays unchanged.
  for (const TTableRESTInfo& info : registry) {
    if (platform::UpperAscii(info.TableName) == platform::UpperAscii(table)) return &info;
  }
  return nullptr;
}
