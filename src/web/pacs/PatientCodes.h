#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

/// A patient attribute that the pages show and edit by a list of codes:
/// each code with its caption (untranslated), in the order a select box
/// offers them, and how many leading codes a stored value never selects.
struct TPatientCodeList {
  std::uint32_t Tag;
  std::vector<std::pair<const char*, const char*>> Options;
  std::size_t NeverSelected;
};

/// The coded patient attributes: sex, smoking status, pregnancy status, sex
/// neutered, responsible person role and type of patient ID.
const std::vector<TPatientCodeList>& PatientCodeLists();

/// How the query and patient pages show a stored patient value: height
/// with " m", weight with " kg", and the coded attributes but the type of
/// patient ID by the caption of their code (compared without case), passed
/// through `caption` (which translates, and escapes where the page needs
/// it); a sex that no code names shows "Unknown sex". nullopt for every
/// other tag and for a value that no code names: the page shows it as is.
std::optional<std::string> PatientValueDisplayText(std::uint32_t tag, const std::string& text,
                                                   const std::function<std::string(const char*)>& caption);
