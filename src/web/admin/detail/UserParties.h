#pragma once
// What the user administration's pages and its party form share: the party
// kinds in the order the lists, the form and the details use, and the
// readers of rows and posted numbers.

#include <array>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "db/RepDataset.h"
#include "session/UserType.h"

namespace webadmin::detail {

inline constexpr int kMaxRows = 10000;
inline constexpr const char* kAdminLogin = "admin";

// The party kinds in TUserType order: they index lists, forms and details.
inline constexpr std::array<TUserType, 7> kUserTypes = {
    utCommonUser, utDicomPrinter, utDicomBurner, utPhysician, utDICOMModality, utHL7Application, utPatient};
inline constexpr int kModalityIndex = 4;
inline constexpr int kHL7Index = 5;
inline constexpr int kPatientIndex = 6;

inline std::string TypeText(int index) {
  return std::string(UserTypeName(kUserTypes.at(static_cast<std::size_t>(index))));
}

/// The column's text; empty when the row has no such column.
inline std::string Text(const TBaseDataset& row, std::string_view name) {
  const TRepDataItem* item = row.FindItem(name);
  return item ? item->GetAsString() : std::string();
}

/// The whole text as a decimal integer, else `fallback`.
inline int Integer(const std::string& text, int fallback) {
  try {
    std::size_t used = 0;
    const int value = std::stoi(text, &used);
    return used == text.size() ? value : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace webadmin::detail
