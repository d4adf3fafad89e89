/*
 * Maps stored patient values to the text the pages show. PatientCodeLists holds one shared table
 * of codes and captions, and PatientValueDisplayText searches it by tag, then by code, after the
 * switch has settled the tags that need no lookup. A matching caption goes through the caller's
 * function before it is returned.
 */
#include "web/pacs/PatientCodes.h"

#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"

const std::vector<TPatientCodeList>& PatientCodeLists() {
  static const std::vector<TPatientCodeList> lists = {
      {tags::PatientSex, {{"U", "Unknown sex"}, {"M", "Male"}, {"F", "Female"}, {"O", "Other"}}, 1},
      {tags::SmokingStatus, {{"UNKNOWN", "Unknown"}, {"YES", "Yes"}, {"NO", "No"}}, 1},
      {tags::PregnancyStatus,
       {{"4", "Unknown"}, {"1", "Not pregnant"}, {"2", "Possibly pregnant"}, {"3", "Definitely pregnant"}},
       1},
      {tags::PatientSexNeutered, {{"ALTERED", "Altered / Neutered"}, {"UNALTERED", "Unaltered / intact"}}, 0},
      {tags::ResponsiblePersonRole,
       {{"OWNER", "Owner"},
        {"PARENT", "Parent"},
        {"CHILD", "Child"},
        {"SPOUSE", "Spouse"},
        {"SIBLING", "Sibling"},
        {"RELATIVE", "Relative"},
        {"GUARDIAN", "Guardian"},
        {"CUSTODIAN", "Custodian"},
        {"AGENT", "Agent"}},
       0},
      {tags::TypeOfPatientID, {{"TEXT", "Text"}, {"RFID", "RFID"}, {"BARCODE", "Barcode"}}, 0},
  };
  return lists;
}

std::optional<std::string> PatientValueDisplayText(std::uint32_t tag, const std::string& text,
                                                   const std::function<std::string(const char*)>& caption) {
  // Size and weight get their unit appended to any text, even an empty one, and neither passes
  // through `caption`.
  switch (tag) {
    case tags::PatientSize:
      return text + " m";
    case tags::PatientWeight:
      return text + " kg";
    case tags::TypeOfPatientID:
      // Offered as a list on the patient form, but shown as stored.
      return std::nullopt;
    default:
      break;
  }
  for (const TPatientCodeList& list : PatientCodeLists()) {
    if (list.Tag != tag) continue;
    // Only the stored text is converted, so codes in the table must be upper case to match: "o"
    // becomes "O" and yields "Other".
    const std::string upper = platform::UpperAscii(text);
    for (const auto& [code, label] : list.Options)
      if (upper == code) return caption(label);
    // Covers an empty sex too, since no code is empty.
    if (tag == tags::PatientSex) return caption("Unknown sex");
    return std::nullopt;
  }
  return std::nullopt;
}
