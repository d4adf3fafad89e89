#include "HL7MapperTestSupport.h"

#include <stdexcept>

#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomRegistries.h"
#include "dicom/data/TagUtils.h"
#include "hl7/DICOM2HL7Mapper.h"
#include "hl7/HL7DICOMMapper.h"
#include "hl7/HL7DataDic.h"
#include "hl7/HL7Reader.h"

namespace hl7test {

void CreateMapperRegistries() {
  CreateDicomRegistries();
  CreateHL7Dictionaries();
  CreateHL7ToDICOMMappers();
  CreateDICOMToHL7Mapper();
}

std::unique_ptr<THL7Message> MessageOf(const std::vector<std::string>& segments) {
  std::string text;
  if (segments.empty() || segments.front().rfind("MSH", 0) != 0) {
    text = "MSH|^~\\&|RIS|HOSP|PACS|HOSP|20240131120000||ORM^O01|1|P|2.5\r";
  }
  for (const std::string& segment : segments) text += segment + "\r";
  auto message = std::make_unique<THL7Message>();
  THL7Reader reader;
  if (reader.Read(text, *message) != THL7Reader::kStatusOK) throw std::runtime_error(reader.ErrorText());
  return message;
}

namespace {

std::string ValueText(TDataElement& element, int index) {
  switch (element.GetValueRep()) {
    case VR_DA:
      return TDateTimeDataElement::EncodeDate(element.GetDateTime(index));
    case VR_TM:
      return TDateTimeDataElement::EncodeTime(element.GetDateTime(index));
    case VR_DT:
      return TDateTimeDataElement::EncodeDateTime(element.GetDateTime(index));
    default:
      return element.GetString(index);
  }
}

}  // namespace

std::string ValuesAt(const TDicomDataset& dataset, std::string_view path) {
  const bool count = !path.empty() && path.back() == '#';
  if (count) path.remove_suffix(1);
  const TDicomDataset* current = &dataset;
  TDataElement* element = nullptr;
  while (true) {
    const std::size_t cut = path.find('_');
    std::string_view part = path.substr(0, cut);
    int item = 1;
    if (const std::size_t open = part.find('['); open != std::string_view::npos) {
      item = std::stoi(std::string(part.substr(open + 1)));
      part = part.substr(0, open);
    }
    element = current->FindElement(TagTextToTag(part));
    if (element == nullptr) return "<none>";
    if (cut == std::string_view::npos) break;
    if (element->GetValueRep() != VR_SQ || element->GetValueCount() < item) return "<none>";
    current = &element->GetItem(item - 1);
    path.remove_prefix(cut + 1);
  }
  if (count) return std::to_string(element->GetValueCount());
  std::string text;
  for (int i = 0; i < element->GetValueCount(); ++i) {
    if (i > 0) text += '\\';
    text += ValueText(*element, i);
  }
  return text;
}

std::unique_ptr<TDicomDataset> DatasetWith(const std::vector<std::uint32_t>& tags) {
  auto dataset = std::make_unique<TDicomDataset>();
  for (std::uint32_t tag : tags) {
    if (dataset->AddNewElement(tag) == nullptr) throw std::runtime_error("no element for " + FormatTag(tag));
  }
  return dataset;
}

}  // namespace hl7test
