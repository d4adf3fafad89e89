/*
 * Builds the list of attributes a worklist rule can test, as text lines that carry both key and
 * caption. LoadFieldDefs sends four RIS templates through AddDatasetAttributes, which filters and
 * appends to Lines, and then sorts the whole list. Key and Text split a line again at its first
 * equals sign, so they rely on the key containing none.
 */
#include "web/ris/WorklistFieldDefs.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"

namespace {

constexpr std::uint32_t kFirstCodeAttribute = tags::CodeValue;
constexpr std::uint32_t kLastCodeAttribute = tags::ContextUID;

}  // namespace

TRISModalityWorklisthFieldDefs::TRISModalityWorklisthFieldDefs(std::string language)
    : Language(std::move(language)) {}

std::string TRISModalityWorklisthFieldDefs::Key(int index) const {
  const std::string& line = Lines.at(static_cast<std::size_t>(index));
  // Without an equals sign find gives npos and the whole line is the key, while Text then answers
  // empty. An index out of range raises through at().
  return line.substr(0, line.find('='));
}

std::string TRISModalityWorklisthFieldDefs::Text(int index) const {
  const std::string& line = Lines.at(static_cast<std::size_t>(index));
  const std::size_t at = line.find('=');
  return at == std::string::npos ? std::string() : line.substr(at + 1);
}

void TRISModalityWorklisthFieldDefs::AddDatasetAttributes(const TDicomDataset& dataset) {
  for (int i = 0; i < dataset.GetCount(); ++i) {
    const TDataElement& element = dataset.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    if (element.GetValueRep() == VR_SQ) continue;
    if (tag == tags::SpecificCharacterSet) continue;
    // Both ends of the range are left out too.
    if (tag >= kFirstCodeAttribute && tag <= kLastCodeAttribute) continue;
    Lines.push_back(TagToTagText(tag) + "=" + FormatTag(tag) + " " +
                    TranslateIfLoaded(DataDictionary().GetName(tag), Language));
  }
}

void TRISModalityWorklisthFieldDefs::LoadFieldDefs() {
  AddDatasetAttributes(TRISPatientDefDataset());
  AddDatasetAttributes(TRISImgServRequestDefDataset());
  AddDatasetAttributes(TRISRequestProcDefDataset());
  {
    // Only the step item: the step template's own top level repeats the
    // procedure's keys.
    TRISSchedProcStepDefDataset step;
    if (TDataElement* sequence = step.FindElement(tags::ScheduledProcedureStepSequence);
        sequence != nullptr && sequence->GetValueCount() > 0)
      AddDatasetAttributes(sequence->GetItem(0));
  }
  // Each line starts with its tag key, so the key decides the order. Being stable, the sort keeps
  // equal lines in template order: patient, request, procedure, step.
  std::stable_sort(Lines.begin(), Lines.end(), [](const std::string& a, const std::string& b) {
    return platform::LowerAscii(a) < platform::LowerAscii(b);
  });
}
