#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TDataElement;
class TDicomDataset;

// Reading and filling the values of an object the archive is about to
// store.

/// The first value of the dataset's element with this tag without the
/// padding and spaces around it (datasets built in this process may still
/// carry them); empty without one.
std::string TrimmedValue(const TDicomDataset& dataset, std::uint32_t tag);
/// True when the dataset has an element with this tag holding a value.
bool HasValue(const TDicomDataset& dataset, std::uint32_t tag);
/// The dataset's element with this tag, added empty when missing. Raises
/// EDicomException for a tag no element can hold (for a tag of the
/// dictionary, only a broken dictionary gives one).
TDataElement& FilledElement(TDicomDataset& dataset, std::uint32_t tag);
/// True for a UID that may name a folder or a file: digits in groups
/// joined by single points, at most 64 characters. Nothing else a sender
/// writes in a UID may reach a path.
bool IsPathSafeUID(std::string_view uid);

/// Gives the dataset a Patient ID made of the first patient name, the
/// birth date and the sex, else its Study Instance UID, else
/// "UnableToGeneratePatID", cut to 64 characters, with `issuer` as Issuer
/// of Patient ID. Raises EDicomException for a value that does not read
/// (what was filled before stays).
void GenerateStorePatientID(TDicomDataset& dataset, const std::string& issuer);

/// The date and time a stored study holds (day counts; unset when the
/// study has none).
struct TStoredStudyDates {
  std::optional<double> date;
  std::optional<double> time;
};

/// Adds a missing Study Date and Time and a missing Series Date and Time
/// (those of the study); true when it added one. The study's are those of
/// `stored` when the object belongs to a stored study (a study the archive
/// holds without a date leaves them present and empty), else today's and
/// the current time of `now`. Never raises: a value that does not read
/// stops it, keeping what it added, and the reason goes to `failure`.
bool AddMissingDates(TDicomDataset& dataset, const std::tm& now, std::string& failure,
                     const TStoredStudyDates* stored = nullptr);

/// The patient-level attributes of the dataset (those of the patient
/// record template), converted to UTF-8, without empty elements.
std::unique_ptr<TDicomDataset> ExtractPatientAttributes(TDicomDataset& dataset);
