// Reading a posted RIS form back into a dataset: the required-field check
// and the walk over the template that picks each attribute's values out of
// the request by the form-field naming scheme.
#include <algorithm>
#include <string_view>

#include "dicom/data/DataElements.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/Http.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/detail/RisFormScope.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

/// Absent items a sequence's reading passes before it stops.
constexpr int kAbsentItemsLimit = 3;

const char* const kPersonNameParts[] = {".fn:", ".gn:", ".mn:", ".pr:", ".su:"};

/// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t CharacterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/// The tag a required field's name ends in: leading item prefixes dropped
/// while the rest is 9 or more characters long; 0 when the rest is no tag
/// text.
std::uint32_t RequiredFieldTag(std::string_view name) {
  while (name.size() >= 9) {
    const std::size_t bar = name.find('_');
    if (bar == std::string_view::npos) break;
    name.remove_prefix(bar + 1);
  }
  return name.size() == 8 && IsHexText(name) ? TagTextToTag(name) : 0;
}

}  // namespace

void TCommonRisHtmlObject::CheckRequiredFields(std::string& errorText) {
  for (const std::string& field : RequiredFields) {
    const std::uint32_t tag = RequiredFieldTag(field);
    const TValueRep vr = tag != 0 ? DataDictionary().GetValueRep(tag) : VR_NONE;
    bool empty = Param(field).empty();
    if (vr == VR_PN)
      empty = empty && Param(field + ".fn:1").empty();
    else if (vr == VR_AS)
      // An age posts its number and unit only; the bare name never comes.
      empty = Param(field + ".num").empty();
    if (!empty) continue;
    const std::string name =
        tag != 0 && !DataDictionary().GetName(tag).empty() ? DataDictionary().GetName(tag) : field;
    errorText +=
        platform::FormatPercentS(T("Required field \"%s\" is missing."), {EscapeHtml(T(name))}) + "<br />";
  }
}

std::string TCommonRisHtmlObject::Posted(const std::string& name) const {
  if (posted_ == nullptr) return Param(name);
  const auto at =
      std::lower_bound(posted_->begin(), posted_->end(), name,
                       [](const auto& entry, const std::string& key) { return entry.first < key; });
  return at != posted_->end() && at->first == name ? std::string(at->second) : std::string();
}

void TCommonRisHtmlObject::FormToDataset(TDicomDataset& dataset, const std::string& prefix,
                                         std::string& errorText) {
  TFormScope scope(*this);
  // A form is read by looking names up, and whether an item is present is
  // asked for every item looked at: the request's entries are sorted by
  // name once per form (stably, so that a name's first entry wins as in
  // Param).
  TPostedEntries entries;
  const bool outermost = posted_ == nullptr;
  if (outermost) {
    for (std::size_t p = 0; Request().Params != nullptr && p < Request().Params->Count(); ++p) {
      const std::string& text = (*Request().Params)[p].Text;
      const std::string_view paramName = TRequestParams::NameOf(text);
      entries.emplace_back(paramName, paramName.size() < text.size()
                                          ? std::string_view(text).substr(paramName.size() + 1)
                                          : std::string_view());
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    posted_ = &entries;
  }
  struct TReset {
    const TPostedEntries*& Entries;
    bool Outermost;
    ~TReset() {
      if (Outermost) Entries = nullptr;
    }
  } reset{posted_, outermost};
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    const std::string name = prefix + TagToTagText(element.GetTag());
    if (dynamic_cast<TSequenceDataElement*>(&element) != nullptr)
      ReadItems(element, name, errorText);
    else
      ReadValues(element, name, errorText);
  }
}

void TCommonRisHtmlObject::ReadValues(TDataElement& element, const std::string& name,
                                      std::string& errorText) {
  const TValueRep vr = element.GetValueRep();
  bool previousFilled = true;
  // The name and its ".2" are always looked at, further values while the
  // one before was there.
  for (int k = 0; k < 2 || previousFilled; ++k) {
    const std::string fieldName = name + (k > 0 ? "." + std::to_string(k + 1) : std::string());
    std::string value;
    if (vr == VR_PN) {
      value = Posted(fieldName);
      if (value.empty()) {
        for (int group = 1; group <= 3; ++group) {
          const std::string g = std::to_string(group);
          std::string parts[5];
          for (int p = 0; p < 5; ++p) parts[p] = Posted(fieldName + kPersonNameParts[p] + g);
          const std::string composed = BuildPersonName(parts[0], parts[1], parts[2], parts[3], parts[4]);
          if (composed.empty()) break;
          if (group > 1) value += "=";
          value += composed;
        }
      }
      const std::size_t maximum = static_cast<std::size_t>(ValueRepMaxLengths[VR_PN]);
      if (!value.empty() && CharacterCount(value) > maximum) {
        std::string message = platform::FormatPercentS(
            T("Input (%s) is too long. Maximum length of this field is %d"), {EscapeHtml(value)});
        if (const std::size_t at = message.find("%d"); at != std::string::npos)
          message.replace(at, 2, std::to_string(maximum));
        errorText += message + "<br />";
      } else if (!value.empty()) {
        element.AddString(value);
      }
    } else if (vr == VR_AS) {
      value = Posted(fieldName + ".num");
      if (!value.empty()) {
        const std::optional<long long> number = risdetail::ParseWholeNumber(value);
        if (!number) throw EBasicQueryHtml("'" + value + "' is not a valid integer value");
        const std::string unit = Posted(fieldName + ".ran");
        const char u = unit.empty() ? '\0' : unit.front();
        const long long factor = u == 'D' ? 1 : u == 'W' ? 7 : u == 'M' ? 30 : u == 'Y' ? 365 : 0;
        if (factor != 0) element.AddDateTime(static_cast<double>(*number * factor));
      }
    } else {
      value = Posted(fieldName);
      if (!value.empty()) {
        // The converter fills the escaped value into its messages.
        std::string error;
        SetDataElementFromString(element, value, error, Formats(), Language);
        if (!error.empty()) errorText += error + "<br />";
      }
    }
    previousFilled = !value.empty();
  }
}

void TCommonRisHtmlObject::ReadItems(TDataElement& sequence, const std::string& name,
                                     std::string& errorText) {
  int absent = 0;
  for (int k = 0; k < 2 || absent < kAbsentItemsLimit; ++k) {
    const std::string itemPrefix = name + (k > 0 ? "." + std::to_string(k + 1) : std::string()) + "_";
    bool present = false;
    for (auto at =
             std::lower_bound(posted_->begin(), posted_->end(), itemPrefix,
                              [](const auto&entry, const std::string&key) { return entry.first < key; });
         at != posted_->end() && at->first.starts_with(itemPrefix) && !present; ++at)
      present = !at->second.empty();
    if (!present) {
      ++absent;
      continue;
    }
    const std::string code = Posted(itemPrefix);
    const int position = k - absent;
    while (sequence.GetValueCount() <= position) {
      auto item = std::make_unique<TDicomDataset>();
      if (sequence.GetValueCount() > 0) {
        item->SetSorted(sequence.GetItem(0).Sorted());
        item->Merge(sequence.GetItem(0), 3);
      }
      sequence.AddItem(std::move(item));
    }
    TDicomDataset& item = sequence.GetItem(position);
    FormToDataset(item, itemPrefix, errorText);
    if (code.empty()) continue;
    TDataElement* codeValue = item.FindElement(tags::CodeValue);
    TDataElement* codeMeaning = item.FindElement(tags::CodeMeaning);
    if (codeValue == nullptr || codeMeaning == nullptr) {
      errorText += T("Code Value or Code Meaning tag is missing in sequence.") + "<br />";
      continue;
    }
    codeValue->Clear();
    codeValue->AddString(code);
    codeMeaning->Clear();
    const std::string meaning = groups_->Meaning(sequence.GetTag(), code);
    if (!meaning.empty()) codeMeaning->AddString(meaning);
  }
}
