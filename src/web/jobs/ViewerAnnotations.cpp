/*
 * Builds the corner texts a viewer shows with an image, from session settings that name a tag for
 * each corner line. BuildViewerAnnotations first converts the dataset's texts, then collects the
 * configured lines in two passes, and last looks up each tag and formats its value. Because the
 * first step alters its input, CopyAttributes can supply a separate dataset to work on.
 */
#include "web/jobs/ViewerAnnotations.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include "dicom/data/CharacterSets.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr std::array<const char*, 4> kCorners = {"tl", "tr", "bl", "br"};
constexpr int kLinesPerCorner = 5;

// A missing or empty element gives an empty text without a unit. The decimal point is swapped
// after formatting, so a stored 1.25 becomes 12.5 and, with a comma as separator, "12,5 cGy*cm²".
std::string AreaDoseText(TDataElement* element, const TFormatSettings& format) {
  if (element == nullptr || element->GetValueCount() == 0) return {};
  std::string text = TFloatDataElement::FormatGeneral(element->GetFloat(0) * 10.0, 6);
  std::replace(text.begin(), text.end(), '.', format.DecimalSeparator);
  return text + " cGy*cm\xC2\xB2";
}

}  // namespace

std::unique_ptr<TDicomDataset> CopyAttributes(const TDicomDataset& source) {
  auto copy = std::make_unique<TDicomDataset>();
  for (int i = 0; i < source.GetCount(); ++i) {
    TDataElement& element = source.GetElement(i);
    // Stopping here instead of skipping one element relies on ascending tag order; whatever
    // follows the pixel data is left out too.
    if (element.GetTag() >= tags::PixelData) break;
    copy->AddElement(element.Clone());
  }
  return copy;
}

void BuildViewerAnnotations(TDicomDataset& dataset, const TSessionInfo& session,
                            std::vector<std::string>& lines) {
  ConvertDatasetToUTF8(dataset);

  // Stays "Unknown" when the dataset gives no modality, and the second pass then reads
  // "viewer.anno.Unknown.pos." settings. Upper case lets a stored "ct" find
  // "viewer.anno.CT.pos.tl.0".
  std::string modality = "Unknown";
  if (TDataElement* element = dataset.FindElement(0x00080060);
      element != nullptr && element->GetValueCount() > 0) {
    modality = platform::UpperAscii(element->GetString(0));
  }

  // Name and tag text of each configured line; modality settings replace a
  // common line of the same name where it stands.
  std::vector<std::pair<std::string, std::string>> configured;
  for (const char* corner : kCorners)
    for (int line = 0; line < kLinesPerCorner; ++line) {
      const std::string name = std::string(corner) + "." + std::to_string(line);
      const std::string value = session.Settings.GetValue("viewer.anno.common.pos." + name);
      if (!value.empty()) configured.emplace_back(name, value);
    }
  for (const char* corner : kCorners)
    for (int line = 0; line < kLinesPerCorner; ++line) {
      const std::string name = std::string(corner) + "." + std::to_string(line);
      const std::string value = session.Settings.GetValue("viewer.anno." + modality + ".pos." + name);
      if (value.empty()) continue;
      // With common lines tl.0 and br.0, modality settings for tl.0 and tr.0 give the order tl.0,
      // br.0, tr.0: a name without a common line goes to the end, not to its corner.
      auto it =
          std::find_if(configured.begin(), configured.end(), [&](const auto& p) { return p.first == name; });
      if (it != configured.end())
        it->second = value;
      else
        configured.emplace_back(name, value);
    }

  const std::string personName = session.Settings.GetValue("global.personname");
  for (const auto& [name, tagText] : configured) {
    // Tag 0 marks a setting that names no tag: nothing is looked up and the line comes out as
    // "tl.0=: ".
    const std::uint32_t tag = TagTextToTag(tagText);
    TDataElement* element = tag != 0 ? dataset.FindElement(tag) : nullptr;
    std::string label;
    std::string value;
    try {
      if (tag == tags::ImageAndFluoroscopyAreaDoseProduct) {
        label = TranslateIfLoaded("Area Dose Product", session.Language);
        value = AreaDoseText(element, session.FormatSettings);
      } else {
        if (tag != 0) label = TranslateIfLoaded(DataDictionary().GetName(tag), session.Language);
        if (element != nullptr && element->GetValueCount() > 0)
          value = DataElementToDisplayText(element, session.Language, session.FormatSettings, personName, 0);
      }
    } catch (const std::exception&) {
      // A value the element cannot give as text shows as empty; the other
      // corner lines still appear.
      value.clear();
    }
    lines.push_back(name + "=" + label + ": " + value);
  }
}
