#pragma once

#include <string_view>

/// The kinds of parties. The names are the values stored in
/// USERS.USERTYPE.
enum TUserType {
  utCommonUser,
  utDicomPrinter,
  utDicomBurner,
  utPhysician,
  utDICOMModality,
  utHL7Application,
  utPatient
};

/// The stored name of a party kind ("CommonUser", "DICOMModality", ...).
std::string_view UserTypeName(TUserType type);
