/*
 * Turns a query level into its DICOM word and fills a query-key dataset on construction: level
 * first, character set next, then the caller's keys.
 */
#include "archive/DicomQRDataset.h"

#include "dicom/dictionary/Tags.h"

std::string_view QRLevelWord(TQRLevel level) {
  switch (level) {
    case qrlPatient:
      return "PATIENT";
    case qrlStudy:
      return "STUDY";
    case qrlSeries:
      return "SERIES";
    case qrlObjectInstance:
      return "IMAGE";
    default:
      return "";
  }
}

TDicomQRDataset::TDicomQRDataset(TQRInformationModel informationModel, TQRLevel level,
                                 const std::vector<std::uint32_t>& tags)
    : Level(level), InformationModel(informationModel) {
  if (level != qrlNone) {
    // AddNewElement may hand back no element, so the result is tested before a value goes in.
    if (TDataElement* element = AddNewElement(tags::QueryRetrieveLevel))
      element->AddString(QRLevelWord(level));
  }
  if (TDataElement* element = AddNewElement(tags::SpecificCharacterSet)) element->AddString("ISO_IR 192");
  for (std::uint32_t tag : tags) {
    if (tag == tags::SpecificCharacterSet) continue;
    AddNewElement(tag);
  }
}
