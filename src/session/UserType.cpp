/*
 * Maps a party kind to its stored name by table position; a value outside the table gives an empty
 * text.
 */
#include "session/UserType.h"

#include <array>

namespace {

// Entries must keep the order of TUserType, whose value is the index.
constexpr std::array<std::string_view, 7> kUserTypeNames = {
    "CommonUser", "DicomPrinter", "DicomBurner", "Physician", "DICOMModality", "HL7Application", "Patient"};

}  // namespace

std::string_view UserTypeName(TUserType type) {
  const auto index = static_cast<size_t>(type);
  return index < kUserTypeNames.size() ? kUserTypeNames[index] : std::string_view();
}
