#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class TDatasetList;
class TDicomDataset;

/// The five components of a person name, in value order.
struct TPersonNameParts {
  std::string FamilyName;
  std::string GivenName;
  std::string MiddleName;
  std::string Prefix;
  std::string Suffix;
};

/// Display text of a person-name value (VR PN), group by group joined by
/// " - ". Without a pattern: prefix, given, middle and family name and the
/// suffix, blank-separated. A pattern holds literal texts each followed by a
/// placeholder "{1}" (family name) to "{5}" (suffix); a literal is written
/// only before a component that is not empty, and a placeholder outside 1
/// to 5 writes nothing. A placeholder that is not a number, and text after
/// the last placeholder, raise EDicomException.
std::string FormatPersonName(std::string_view value, std::string_view pattern);
/// The first five "^"-separated pieces; missing ones are empty.
TPersonNameParts SplitPersonName(std::string_view text);
/// The person-name value of five components, trailing empty ones left out.
std::string BuildPersonName(std::string_view familyName, std::string_view givenName,
                            std::string_view middleName, std::string_view prefix, std::string_view suffix);

/// A numeric sort key and the dataset it belongs to (not owned).
struct TFloatSortObject {
  double Value = 0.0;
  TDicomDataset* Dataset = nullptr;
};
/// -1, 0 or 1 by the keys; 0 also when they do not compare (NaN).
int CompareFloatSortObjects(const TFloatSortObject& a, const TFloatSortObject& b);

/// With the language exactly "de", spells the German umlauts and "ß" out
/// ("ü" as "ue") in every text; other languages leave the texts alone.
void FoldGermanUmlauts(std::vector<std::string>& texts, std::string_view language);

/// Reorders the list by the first value of element `tag`: texts without
/// regard to letter case in the order of the language's UTF-8 locale (byte
/// order when the system has none), numbers, dates and times by value (no
/// value first). Descending is the exact reverse of ascending. Raises
/// EDicomDatasetException "Data element is not assigned." when a dataset
/// lacks the element and "Unsupported data element type." for other
/// classes; the list is unchanged then.
void SortDatasetList(std::uint32_t tag, TDatasetList& list, std::string_view language, bool ascending);
