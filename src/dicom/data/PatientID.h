#pragma once

#include <string>
#include <vector>

/// One patient identifier and its issuer (empty when none is known).
struct TDICOMPatID {
  std::string PatientID;
  std::string IssuerOfPatientID;
};
using TArrayOfPatientID = std::vector<TDICOMPatID>;
