#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dicom/data/PatientID.h"

class TDBInterface;

namespace webtools::detail {

/// The ID of the first map row of that server patient for the pair (an
/// empty issuer matches a null one only); empty when there is none.
std::string MapRowOf(TDBInterface& db, const std::string& serverPatId, const TDICOMPatID& id);

/// Rows that name the server patient and would point at no patient once
/// its row is gone: the rows of TPatientStore::ReferenceTables except the
/// access log (a record of what happened, kept and listed without its
/// patient), and map rows other than `except`.
std::int64_t PatientReferences(TDBInterface& db, const std::string& serverPatId, const TDICOMPatID* except);

}  // namespace webtools::detail
