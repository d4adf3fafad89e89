// The RIS row forms (records kept as plain table rows) and the read-only
// description of a record's dataset, driven by the same display settings
// as the dataset forms.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/detail/RisFormScope.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

// The order is fixed: AddRowFields reads the five parts in this sequence and hands them to
// BuildPersonName by position. With "1" appended, the first entry gives the parameter name
// "<path>.fn:1".
const char* const kPersonNameParts[] = {".fn:", ".gn:", ".mn:", ".pr:", ".su:"};

// A name shorter than three characters is safe to pass: substr then returns what there is, and the
// comparison fails.
bool IsDcmColumn(const std::string& name) { return platform::SameTextAscii(name.substr(0, 3), "dcm"); }

/// The path a row item stands for: a "dcm" column as its tag path in the
/// form's upper-case tag texts, any other column as its name.
std::string ItemPath(const TRepDataItem& item) {
  return IsDcmColumn(item.Name()) ? platform::UpperAscii(DBColumnNameToTagPath(item.Name())) : item.Name();
}

/// The value of the first "path=value" line of that path, or nothing.
const std::string* DisplayValue(const std::vector<std::string>& lines, std::string_view path) {
  // A line without "=" is passed over. The result points at the whole line inside `lines`, not at
  // its value, so the caller cuts behind the "=" and must not use the pointer after the vector
  // changes.
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && platform::SameTextAscii(std::string_view(line).substr(0, eq), path))
      return &line;
  }
  return nullptr;
}

}  // namespace

// Builds one sort key per display line from the positions of each step of its path, so that the
// fields of a sequence stay together at the position of their sequence. With the lines "A=5",
// "A_B=2" and "C=4" the keys are "005", "005002" and "004", which gives the order C, A, A_B. The
// returned pointers refer to items owned by `row`, which must outlive them.
std::vector<TRepDataItem*> TCommonRisHtmlObject::OrderRowItems(const TBaseDataset& row,
                                                               const std::vector<std::string>& displayFields,
                                                               bool skipHidden) {
  struct TKeyed {
    std::string Key;
    std::string Path;
  };
  std::vector<TKeyed> keyed;
  for (const std::string& line : displayFields) {
    const std::string path = line.substr(0, line.find('='));
    std::string key;
    // Each round takes the path up to the next "_": "A_B" is looked up as "A" and then as "A_B".
    // When find returns npos, substr yields the whole path, and the break below ends the loop
    // after that last step.
    for (std::size_t step = path.find('_');; step = path.find('_', step + 1)) {
      const std::string stepPath = path.substr(0, step);
      const std::string* found = DisplayValue(displayFields, stepPath);
      const std::string value = found != nullptr ? found->substr(found->find('=') + 1) : std::string();
      // A step with no line, or with an empty value, sorts behind the numbered positions up to
      // 998.
      if (value.empty()) {
        key += "999";
      } else if (const std::optional<long long> position = risdetail::ParseWholeNumber(value)) {
        char buf[32];
        // Padding to three digits makes the text comparison agree with the numeric one: 5 becomes
        // "005" and sorts before "012". This holds for positions from 0 to 999.
        std::snprintf(buf, sizeof buf, "%.3lld", *position);
        key += buf;
      } else {
        // A value that is not a whole number counts as hidden. Letters sort behind digits, so such
        // steps come last among their neighbours.
        key += "hide";
      }
      if (step == std::string::npos) break;
    }
    keyed.push_back({std::move(key), path});
  }
  // The sort has to be stable: lines with equal keys, such as several without a position, keep the
  // order of the settings.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const TKeyed& a, const TKeyed& b) { return a.Key < b.Key; });

  std::vector<TRepDataItem*> items;
  // Marks the row items that some display line has named, so that a repeated line adds nothing
  // twice and the last loop appends just the remaining ones.
  std::vector<bool> named(static_cast<std::size_t>(row.GetCount()), false);
  for (const TKeyed& entry : keyed) {
    for (int i = 0; i < row.GetCount(); ++i) {
      TRepDataItem& item = row.GetItem(i);
      if (!platform::SameTextAscii(ItemPath(item), entry.Path)) continue;
      // The key holds the marks of all steps, so a hidden sequence also hides the items below it.
      if (!named[static_cast<std::size_t>(i)] && !(skipHidden && entry.Key.find("hide") != std::string::npos))
        items.push_back(&item);
      // Set for a skipped hidden item too; otherwise the loop at the end would bring it back as an
      // unnamed one.
      named[static_cast<std::size_t>(i)] = true;
      break;
    }
  }
  // ID, HASH and LASTUPDATE are never offered unless a line names them.
  for (int i = 3; i < row.GetCount(); ++i)
    if (!named[static_cast<std::size_t>(i)]) items.push_back(&row.GetItem(i));
  return items;
}

// Turns the items into form fields and opens a nested field set for each new sequence path. With
// `fromRow` the stored values are shown; without it, or for an item that is not set, the value
// comes from the request parameters, so a form shown again after an error keeps what was typed.
void TCommonRisHtmlObject::AddRowFields(const std::vector<TRepDataItem*>& items, bool fromRow,
                                        THtmlForm& form) {
  TFormScope scope(*this);
  THtmlFieldSet* root = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  // The empty path stands for the form's own set, which lets a top-level tag that follows a
  // sequence return to the root.
  std::map<std::string, THtmlFieldSet*> sets{{"", root}};
  THtmlFieldSet* current = root;
  std::string previousSequence;
  for (TRepDataItem* item : items) {
    const std::string path = ItemPath(*item);
    if (DisplaySetting(path) == "hide") continue;
    std::uint32_t tag = 0;
    std::string caption;
    if (!IsDcmColumn(item->Name())) {
      caption = EscapeHtml(T(item->Name()));
    } else {
      // The last "_" parts the item's own tag from its sequence: "A_B_C" gives the sequence path
      // "A_B" and the tag "C".
      const std::size_t bar = path.rfind('_');
      const std::string sequencePath = bar == std::string::npos ? std::string() : path.substr(0, bar);
      tag = TagTextToTag(bar == std::string::npos ? path : path.substr(bar + 1));
      caption = EscapeHtml(T(DataDictionary().GetName(tag)));
      if (sequencePath != previousSequence) {
        auto found = sets.find(sequencePath);
        if (found != sets.end()) {
          current = found->second;
        } else {
          const std::size_t lastBar = sequencePath.rfind('_');
          const std::uint32_t sequenceTag =
              TagTextToTag(lastBar == std::string::npos ? sequencePath : sequencePath.substr(lastBar + 1));
          auto set = std::make_unique<THtmlFieldSet>();
          set->SetLegend(EscapeHtml(T(DataDictionary().GetName(sequenceTag))));
          set->SetCssClass("rissequence");
          // The pointer is taken before the move, since the parent set owns the new one
          // afterwards; the map and `current` merely refer to it.
          THtmlFieldSet* made = set.get();
          current->AddField(std::move(set));
          sets[sequencePath] = made;
          current = made;
        }
        previousSequence = sequencePath;
      }
    }
    // The caption was escaped above, so the markup has to be added here and not earlier.
    if (IsRequired(path)) caption = "<strong>" + caption + "</strong>";

    std::string value;
    if (!fromRow || !item->IsSet()) {
      // A plain column has left `tag` at 0 and therefore takes the simple parameter below.
      const TValueRep vr = tag != 0 ? DataDictionary().GetValueRep(tag) : VR_NONE;
      if (vr == VR_PN) {
        std::string parts[5];
        for (int p = 0; p < 5; ++p) parts[p] = Param(path + kPersonNameParts[p] + "1");
        value = BuildPersonName(parts[0], parts[1], parts[2], parts[3], parts[4]);
        // When the part inputs yield no name, a parameter holding the whole name is used instead.
        if (value.empty()) value = Param(path);
      } else if (vr == VR_AS) {
        // An age arrives as two inputs that are joined without a separator: "045" and "Y" give
        // "045Y".
        value = Param(path + ".num") + Param(path + ".ran");
      } else {
        value = Param(path);
      }
    } else {
      switch (item->Kind()) {
        case ftFloat:
          value = TFloatDataElement::FormatGeneral(item->GetAsDouble());
          break;
        case ftDateTime: {
          const double v = item->GetAsDateTime();
          // The value counts days, with the time as its fraction: 45000.0 is shown as a date, 0.5
          // as a time and 45000.5 as both. A timestamp at exactly midnight therefore appears as a
          // date alone.
          if (v == std::floor(v))
            value = DateToStrBySettings(v, Formats());
          else if (std::floor(v) == 0.0)
            value = TimeToStrBySettings(v, Formats());
          else
            value = DateTimeToStrBySettings(v, Formats());
          break;
        }
        // Binary content is not shown; the field stays empty.
        case ftBlob:
          break;
        default:
          value = item->GetAsString();
      }
    }
    current->AddField(CreateFormField(path, caption, value, tag));
  }
}

// An empty `errorText` means a first display with the row's values; any other text shows the
// request's values below the error box. `action` is escaped here, while `title` is handed on as it
// comes.
std::string TCommonRisHtmlObject::GetRowForm(const std::string& errorText, const TBaseDataset& row,
                                             const std::string& title, const std::string& action) {
  TRISForm form;
  form.SetAction(EscapeHtml(action));
  form.SetTitle(title);
  form.SetSubmitCaption(T("Save"));
  AddHiddenInputs(form);
  // Hidden items are kept at this step; RemoveHiddenRowItems takes the list next, before fields
  // are made from it.
  std::vector<TRepDataItem*> items = OrderRowItems(row, DisplayFields, false);
  RemoveHiddenRowItems(items);
  AddRowFields(items, errorText.empty(), form);
  std::string html;
  form.GetHtml(html);
  return WithErrorBox(errorText, html);
}

// Calls itself for each sequence item, passing the sequence's tag as `parentTag`; 0 marks the
// outermost dataset. `counter` is shared by all levels and grows by one for each element that is
// neither a sequence nor a group length.
std::string TCommonRisHtmlObject::GetDatasetDescription(TDicomDataset& dataset,
                                                        const std::string& settingsPrefix,
                                                        std::uint32_t parentTag, int& counter) {
  TFormScope scope(*this);
  std::string html;
  bool codeShown = false;
  // A code item inside a sequence is shown as one row with its meaning, if the groups know one.
  // Without a meaning the code elements are listed like others.
  if (TDataElement* code = dataset.FindElement(tags::CodeValue); code != nullptr && parentTag != 0) {
    const std::string meaning = groups_->Meaning(parentTag, FirstValue(code));
    if (!meaning.empty()) {
      html +=
          GetDescriptionRowHtml(risdetail::CodedItemCaption(parentTag), EscapeHtml(meaning), "", Language);
      codeShown = true;
    }
  }
  const std::string pattern = Setting("global.personname");
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    // Element number 0 is a group length in DICOM and says nothing about the record.
    if (element.GetElementNumber() == 0) continue;
    const std::uint32_t tag = element.GetTag();
    const std::string tagText = TagToTagText(tag);
    const bool hidden = DisplaySetting(settingsPrefix + tagText) == "hide";
    const std::string& name = DataDictionary().GetName(tag);
    if (dynamic_cast<TSequenceDataElement*>(&element) != nullptr) {
      // Leaving here skips the nested items as well, so they are neither shown nor counted.
      if (hidden) continue;
      for (int v = 0; v < element.GetValueCount(); ++v) {
        html += GetDescriptionRowHtml(name, "", "", Language);
        // The settings path of a nested element includes the item index: item 0 of sequence "A"
        // passes the prefix "A.0_" on.
        html += GetDatasetDescription(element.GetItem(v),
                                      settingsPrefix + tagText + "." + std::to_string(v) + "_", tag, counter);
      }
      continue;
    }
    // Counted before the test for hidden elements, so the caller's total includes those that are
    // not shown.
    ++counter;
    if (hidden || (codeShown && tag >= tags::CodeValue && tag <= tags::CodeMeaning)) continue;
    const bool text = dynamic_cast<TStringDataElement*>(&element) != nullptr;
    std::string value;
    for (int k = 0; k < element.GetValueCount(); ++k) {
      std::string shown;
      if (!text)
        shown = ElementDisplayText(&element, k);
      else if (element.GetValueRep() == VR_PN)
        shown = EscapeHtml(FormatPersonName(element.GetString(k), pattern));
      else
        shown = EscapeHtml(element.GetString(k));
      if (k > 0) value += "<br />";
      value += GetValueDisplayText(tag, shown);
    }
    html += GetDescriptionRowHtml(name.empty() ? tagText : name, value, "", Language);
  }
  return html;
}
