#include "archive/DicomQRDataset.h"

namespace {

constexpr std::uint32_t kSpecificCharacterSet = 0x00080005;
constexpr std::uint32_t kQueryRetrieveLevel = 0x00080052;

}  // namespace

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
    if (TDataElement* element = AddNewElement(kQueryRetrieveLevel)) element->AddString(QRLevelWord(level));
  }
  if (TDataElement* element = AddNewElement(kSpecificCharacterSet)) element->AddString("ISO_IR 192");
  for (std::uint32_t tag : tags) {
    if (tag == kSpecificCharacterSet) continue;
    AddNewElement(tag);
  }
}
