/*
 * Helpers for tests of the mappers in both directions. MessageOf turns segment lines into a parsed
 * message and DatasetWith prepares a dataset with empty elements, which gives a test its input.
 * ValuesAt then reads a result back as text, walking into sequences one NextPathStep at a time.
 * MakePDF and the Base64WithLineBreaks functions supply documents to embed. CreateMapperRegistries
 * fills the registries and dictionaries and creates the mappers.
 */
#include "HL7MapperTestSupport.h"

#include <cstdio>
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

// Puts a default ORM^O01 header in front unless the first segment starts with MSH, so a test can
// pass just the segments it cares about. A reader error becomes an exception and ends the test
// there.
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

// Dates and times are encoded from their date-time value, so the comparison is made on DICOM text;
// other representations give their string directly.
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

// Splits off the part before the first underscore: "A[2]_B" gives tag "A", item 2, rest "B" and
// last false. Without brackets, item keeps the default of TPathStep. The number is read up to the
// closing bracket, and stoi throws if no digit follows the opening one.
TPathStep NextPathStep(std::string_view path) {
  TPathStep step;
  const std::size_t cut = path.find('_');
  step.tag = path.substr(0, cut);
  if (const std::size_t open = step.tag.find('['); open != std::string_view::npos) {
    step.item = std::stoi(std::string(step.tag.substr(open + 1)));
    step.tag = step.tag.substr(0, open);
  }
  step.last = cut == std::string_view::npos;
  if (!step.last) step.rest = path.substr(cut + 1);
  return step;
}

std::string ValuesAt(const TDicomDataset& dataset, std::string_view path) {
  const bool count = !path.empty() && path.back() == '#';
  if (count) path.remove_suffix(1);
  const TDicomDataset* current = &dataset;
  TDataElement* element = nullptr;
  while (true) {
    const auto [part, item, rest, last] = NextPathStep(path);
    element = current->FindElement(TagTextToTag(part));
    if (element == nullptr) return "<none>";
    if (last) break;
    if (element->GetValueRep() != VR_SQ || element->GetValueCount() < item) return "<none>";
    // Items count from 1 in the path and from 0 in the dataset.
    current = &element->GetItem(item - 1);
    path = rest;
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

// Turns three bytes into four characters; missing bytes count as 0 and their characters become
// '='. The single byte 'M' (77) gives 77 >> 2 = 19, 'T', then (77 & 3) << 4 = 16, 'Q', hence
// "TQ==".
std::string Base64WithLineBreaks(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  std::size_t line = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned b0 = static_cast<unsigned char>(bytes[i]);
    const unsigned b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0u;
    const unsigned b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0u;
    text += kAlphabet[b0 >> 2];
    text += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    text += i + 1 < bytes.size() ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[b2 & 63] : '=';
    line += 4;
    // 76 characters are 19 groups or 57 bytes. Input of exactly 57 bytes therefore ends with a
    // break, while a shorter last line gets none.
    if (line == 76) {
      text += '\n';
      line = 0;
    }
  }
  return text;
}

std::string Base64WithLineBreaks(std::string_view bytes, std::string_view lineBreak) {
  std::string text;
  for (char c : Base64WithLineBreaks(bytes)) {
    if (c == '\n') {
      text += lineBreak;
    } else {
      text += c;
    }
  }
  return text;
}

// The size is that of the padding stream in object 5, so the file comes out somewhat larger. No
// page refers to that object; it only adds bulk with bytes of many values, not just text.
std::string MakePDF(std::size_t size) {
  std::string padding;
  for (std::size_t i = 0; padding.size() < size; ++i) padding += static_cast<char>((i * 131 + i / 7) & 0xFF);
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R >>",
      "<< /Length 0 >>\nstream\n\nendstream",
      "<< /Length " + std::to_string(padding.size()) + " >>\nstream\n" + padding + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so that the offset points at its "1 0 obj" line, as the
    // cross-reference table requires.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // A cross-reference entry is exactly 20 bytes, including the space before the line feed; the
    // 21st holds the terminating NUL.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace hl7test
