// The RIS dataset forms: one field per attribute of a template or stored
// dataset, field sets per sequence item, and the edit forms built from them.
#include <algorithm>
#include <string_view>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/detail/RisFormScope.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

/// Scheduled Specimen Sequence: the one repeatable tag offered once by
/// default; any other offers three inputs or items.
constexpr std::uint32_t kOneByDefault = tags::ScheduledSpecimenSequence;

// One suffix for each argument of BuildPersonName, in the same order. RequestValue appends the
// group number, so the first part of the first group of field 00321032 is read from
// "00321032.fn:1". A changed order here would swap the parts of the name.
const char* const kPersonNameParts[] = {".fn:", ".gn:", ".mn:", ".pr:", ".su:"};

/// The field name up to its first ".", so that further inputs of an
/// attribute take the kind of the first.
std::string BaseName(const std::string& fieldName) { return fieldName.substr(0, fieldName.find('.')); }

/// An empty item with the structure of the sequence's first one.
std::unique_ptr<TDicomDataset> EmptyItemLike(TDataElement& sequence) {
  // A sequence without items gives a dataset without elements, and AddDatasetFields then adds no
  // inputs to its field set.
  auto item = std::make_unique<TDicomDataset>();
  if (sequence.GetValueCount() > 0) {
    item->SetSorted(sequence.GetItem(0).Sorted());
    item->Merge(sequence.GetItem(0), 3);
  }
  return item;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields of a dataset

void TCommonRisHtmlObject::AddDatasetFields(TDicomDataset& dataset, const std::string& namePrefix,
                                            const std::string& settingsPrefix, bool fromDataset,
                                            THtmlFieldSet& fieldSet, std::uint32_t parentTag) {
  TFormScope scope(*this);
  bool codeShown = false;
  // A coded item below a sequence can collapse into one select if lines are configured for its
  // parent tag. The select takes the bare prefix as its name, for example "00321064_", because it
  // stands for the whole item and not for one attribute. The top-level call passes parentTag 0 and
  // never gets here.
  if (TDataElement* code = dataset.FindElement(tags::CodeValue); code != nullptr && parentTag != 0) {
    if (const std::vector<std::string>* group = groups_->Lines(parentTag)) {
      // When the form is shown again after an error, the choice comes from the posted select,
      // which was named by the prefix alone.
      const std::string current = fromDataset ? FirstValue(code) : Param(namePrefix);
      auto field = std::make_unique<TSelectHtmlFormField>(
          EscapeHtml(T(risdetail::CodedItemCaption(parentTag))), namePrefix, "", "");
      field->Options.reserve(group->size() + 1);
      // The blank entry has to stay at index 0: selected starts there, so a missing code, or one
      // the group does not list, shows as blank.
      field->Options.push_back("=");
      int selected = 0;
      std::string value, caption;
      for (const std::string& line : *group) {
        SplitValueCaption(line, value, caption);
        // Here 0 also means "nothing found yet", so the first of several lines with the same value
        // wins. The size is taken before the push and is therefore the index this line is about to
        // get.
        if (selected == 0 && !current.empty() && value == current)
          selected = static_cast<int>(field->Options.size());
        field->Options.push_back(line);
      }
      field->SetSelectedIndex(selected);
      fieldSet.AddField(std::move(field));
      codeShown = true;
    }
  }
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    // The character set tells how the text is encoded and is not something to fill in, so it gets
    // no input; SaveRecord sets it on its own dataset.
    if (tag == tags::SpecificCharacterSet) continue;
    // The range from Code Value to Code Meaning also takes in the coding scheme designator and
    // version between them. The select already covers these, and separate inputs would offer the
    // same code twice.
    if (codeShown && tag >= tags::CodeValue && tag <= tags::CodeMeaning) continue;
    const std::string tagText = TagToTagText(tag);
    // The settings path carries no item numbers, so hiding "00400100_00080060" hides that
    // attribute in each item of the sequence.
    if (DisplaySetting(settingsPrefix + tagText) == "hide") continue;
    // Name and settings path grow side by side but differ from the second item on: the field
    // "00400100.2_00400001" is looked up in the settings as "00400100_00400001".
    if (dynamic_cast<TSequenceDataElement*>(&element) != nullptr)
      FillSequenceFields(element, namePrefix + tagText, settingsPrefix + tagText, fromDataset, fieldSet);
    else
      FillValueFields(element, namePrefix + tagText, settingsPrefix + tagText, fromDataset, fieldSet);
  }
}

// Works out how many items to offer, then lets AddDatasetFields fill one field set per item, which
// calls back here for nested sequences. The count starts at 1, is replaced by the multiplicity
// list, and then by the page's setting.
void TCommonRisHtmlObject::FillSequenceFields(TDataElement& sequence, const std::string& name,
                                              const std::string& settingsPath, bool fromDataset,
                                              THtmlFieldSet& fieldSet) {
  const std::uint32_t tag = sequence.GetTag();
  int count = 1;
  bool anyNumber = false;
  if (std::optional<int> listed = SequenceMultiplicityList().GetMultiplicity(TagToTagText(tag))) {
    count = *listed;
    // Remembered apart from count, because the setting below may put a fixed number in its place
    // while the sequence still accepts further items.
    anyNumber = count == -1;
  }
  // The setting wins over the list. It is held between -1 and 1000: -1 asks for the default
  // number, 0 leaves the sequence out of the form, and 5000 becomes 1000.
  if (std::optional<long long> setting =
          risdetail::ParseWholeNumber(Setting(Name + ".fieldmulti." + settingsPath)))
    count = static_cast<int>(std::clamp<long long>(*setting, -1, 1000));
  if (count == -1) count = tag == kOneByDefault ? 1 : 3;
  const int items = sequence.GetValueCount();
  // Keeps a blank item at the end for adding one more. With a count of 3, three filled items give
  // four sets, while two give three sets, the last of them blank. If the last stored item is
  // empty, it serves as the blank one itself.
  if (fromDataset && anyNumber && items >= count && items > 0 && !sequence.GetItem(items - 1).IsEmpty())
    count = items + 1;

  const std::string legend = EscapeHtml(T(DataDictionary().GetName(tag)));
  for (int k = 0; k < count; ++k) {
    // The first item goes without a number and the second gets ".2", so 00400100 yields the
    // prefixes "00400100_" and "00400100.2_". Reading the request depends on the same scheme.
    const std::string prefix = name + (k > 0 ? "." + std::to_string(k + 1) : std::string()) + "_";
    auto set = std::make_unique<THtmlFieldSet>();
    set->SetLegend(legend);
    set->SetCssClass("rissequence");
    // Owns a blank item while its fields are built. A stored item remains the sequence's, and item
    // merely points at whichever of the two is used.
    std::unique_ptr<TDicomDataset> empty;
    TDicomDataset* item = nullptr;
    if (k < items) {
      item = &sequence.GetItem(k);
    } else {
      empty = EmptyItemLike(sequence);
      item = empty.get();
    }
    // Passing the tag as parentTag is what allows the nested call to offer a select for a coded
    // item.
    AddDatasetFields(*item, prefix, settingsPath + "_", fromDataset, *set, tag);
    fieldSet.AddField(std::move(set));
  }
}

// Puts the posted inputs of one field back together into a single DICOM value, the counterpart of
// the widgets CreateFormField chooses by value representation.
std::string TCommonRisHtmlObject::RequestValue(const std::string& fieldName, std::uint32_t tag) {
  const TValueRep vr = DataDictionary().GetValueRep(tag);
  if (vr == VR_PN) {
    std::string value;
    // A person name has up to three component groups joined by "=". The first group that comes out
    // empty ends the name, so a third group counts only if the second is filled.
    for (int group = 1; group <= 3; ++group) {
      const std::string g = std::to_string(group);
      std::string parts[5];
      for (int p = 0; p < 5; ++p) parts[p] = Param(fieldName + kPersonNameParts[p] + g);
      const std::string composed = BuildPersonName(parts[0], parts[1], parts[2], parts[3], parts[4]);
      if (composed.empty()) break;
      if (group > 1) value += "=";
      value += composed;
    }
    // A name posted as one plain value, as from the physicians' data list, has no part inputs and
    // is read from the field itself.
    return value.empty() ? Param(fieldName) : value;
  }
  // An age is posted as number and unit: "045" and "Y" join to "045Y".
  if (vr == VR_AS) return Param(fieldName + ".num") + Param(fieldName + ".ran");
  return Param(fieldName);
}

void TCommonRisHtmlObject::FillValueFields(TDataElement& element, const std::string& name,
                                           const std::string& settingsPath, bool fromDataset,
                                           THtmlFieldSet& fieldSet) {
  const std::uint32_t tag = element.GetTag();
  int count = DataDictionary().GetValueMultiplicity(tag);
  // A negative multiplicity stands for an open number of values. Only then does the setting count,
  // here with a lower bound of 1, so a value field cannot be configured away as a sequence can.
  if (count < 0) {
    const std::optional<long long> setting =
        risdetail::ParseWholeNumber(Setting(Name + ".fieldmulti." + settingsPath));
    count =
        setting ? static_cast<int>(std::clamp<long long>(*setting, 1, 1000)) : (tag == kOneByDefault ? 1 : 3);
    // Leaves one input free for a further value: three stored values with a count of 3 give four
    // inputs. After an error the number is not raised, since the values then come from the
    // request.
    if (fromDataset && element.GetValueCount() >= count) count = element.GetValueCount() + 1;
  }
  if (count < 1) count = 1;
  // The station members of the page hold one AE title and one name, so these two get one input
  // whatever their multiplicity or setting says.
  if (tag == tags::ScheduledStationAETitle || tag == tags::ScheduledStationName) count = 1;

  std::string caption = EscapeHtml(T(DataDictionary().GetName(tag)));
  if (IsRequired(name)) caption = "<strong>" + caption + "</strong>";
  const bool text = dynamic_cast<TStringDataElement*>(&element) != nullptr || element.GetValueRep() == VR_AS;
  for (int k = 0; k < count; ++k) {
    const std::string fieldName = name + (k > 0 ? "." + std::to_string(k + 1) : std::string());
    std::string value;
    // Refilling from the request brings back what the user typed, including values that failed the
    // checks.
    if (!fromDataset)
      value = RequestValue(fieldName, tag);
    else if (k < element.GetValueCount())
      // Non-text display texts (numbers, dates) hold no markup characters;
      // the widget escapes what it shows.
      value = text ? element.GetString(k) : ElementDisplayText(&element, k);
    fieldSet.AddField(CreateFormField(fieldName, caption, value, tag));
  }
}

// ---------------------------------------------------------------------------
// One field

std::unique_ptr<TBasicHtmlFormField> TCommonRisHtmlObject::CreateFormField(const std::string& fieldName,
                                                                           const std::string& caption,
                                                                           const std::string& value,
                                                                           std::uint32_t tag) {
  // Drops the number of a further value, so "00400100_00400001.2" is still treated as a station.
  // The cut is at the first dot, so a field of a second item, "00400100.2_00400001", becomes
  // "00400100" and gets its widget from the value representation below.
  const std::string base = BaseName(fieldName);
  const std::string pattern = Setting("global.personname");

  // The list is on unless the setting is exactly "false". With it off, the field drops through to
  // the switch and, as a person name, gets separate part inputs.
  if ((base == "00321032" || base == "00400100_00400006") &&
      Setting("global.selectlistphysician") != "false") {
    auto field = std::make_unique<TDataListHtmlFormField>(caption, fieldName, "", value);
    for (const std::string& name : Physicians())
      field->Suggestions.push_back(name + "=" + FormatPersonName(name, pattern));
    return field;
  }
  if (base == "00380010") {
    auto field = std::make_unique<TSelectHtmlFormField>(EscapeHtml(T("Visit")), fieldName, "", "");
    std::string patient = Param("SERVERPATID");
    // Visits can be listed only for a known patient. If the request names none, the accession
    // number leads to the order, whose row does.
    if (patient.empty() && !Param("00080050").empty()) {
      if (auto request = Request().DB->SelectFirstByField("ImagServRequ", "dcm080050", Param("00080050")))
        if (TRepDataItem* item = request->FindItem("SERVERPATID")) patient = item->GetAsString();
    }
    field->Options.push_back("=");
    // Without a patient the select holds just the blank entry.
    if (!patient.empty()) {
      for (const std::string& option : VisitOptions(patient)) field->Options.push_back(option);
    }
    field->SelectValue(value);
    return field;
  }
  if (base == "00380060") {
    std::string shortCaption = caption;
    // Removes each " ID" from the caption, so "Service Episode ID" reads "Service Episode". The
    // search resumes where the text was cut, and a caption without " ID" stays as it is.
    for (std::size_t at = shortCaption.find(" ID"); at != std::string::npos;
         at = shortCaption.find(" ID", at))
      shortCaption.erase(at, 3);
    auto field = std::make_unique<TSelectHtmlFormField>(shortCaption, fieldName, "", "");
    field->Options.push_back("=");
    if (const std::string patient = Param("SERVERPATID"); !patient.empty()) {
      for (const std::string& option : EpisodeOptions(patient)) field->Options.push_back(option);
    }
    field->SelectValue(value);
    return field;
  }
  if (base == "00400100_00400001" || base == "00400100_00400010") {
    const bool byAETitle = base == "00400100_00400001";
    auto field = std::make_unique<TSelectHtmlFormField>(caption, fieldName, "", "");
    // The handlers are functions of the page's script; a name changed here must be changed there
    // too.
    field->AddAttribute(byAETitle ? "onChange=\"StationAETitleChanged()\""
                                  : "onChange=\"StationNameChanged();\"");
    // This list has no blank entry at the front, so index 0 can be a real station and "not found"
    // needs -1.
    int selected = -1;
    for (const TStation& s : byAETitle ? StationsByAETitle() : StationsByName()) {
      const std::string& option = byAETitle ? s.AETitle : s.Name;
      if (selected < 0 && option == value) selected = static_cast<int>(field->Options.size());
      field->Options.push_back(option + "=" + (byAETitle ? option : FormatPersonName(option, pattern)));
    }
    if (selected < 0) {
      // A value that is not among the parties stays selectable.
      field->Options.insert(field->Options.begin(), value + "=" + value);
      // An empty value usually ends up here as well: the inserted line is then "=", a blank
      // choice, so a new step does not silently take the first station.
      selected = 0;
    }
    field->SetSelectedIndex(selected);
    return field;
  }
  if (base == "00400100_00080060") {
    auto field = std::make_unique<TSelectHtmlFormField>(caption, fieldName, "", "");
    // Codes are compared in capitals, so a stored "ct" selects the entry "CT".
    const std::string upper = platform::UpperAscii(value);
    int selected = -1;
    const TModalityList& modalities = Modalities();
    for (std::size_t i = 0; i < modalities.GetCount(); ++i) {
      const std::string code(modalities.GetName(i));
      if (selected < 0 && code == upper) selected = static_cast<int>(field->Options.size());
      field->Options.push_back(code + "=" + T(std::string(modalities.GetValueFromIndex(i))) + " (" + code +
                               ")");
    }
    if (selected < 0) {
      // An unlisted modality is offered as it was stored, not in capitals, so saving the form
      // unchanged keeps it.
      field->Options.insert(field->Options.begin(), value + "=" + value);
      selected = 0;
    }
    field->SetSelectedIndex(selected);
    return field;
  }
  if (base == "00101020" || base == "00101030") {
    auto field = std::make_unique<TSingleHtmlFormField>(caption, fieldName, "", value);
    field->SetAfterInputHtml(base == "00101020" ? "m" : "kg");
    return field;
  }
  // A field without a tag has no value representation and gets the plain input of the default
  // case.
  switch (tag != 0 ? DataDictionary().GetValueRep(tag) : VR_NONE) {
    case VR_AS: {
      auto field = std::make_unique<TAgeHtmlFormField>(caption, fieldName, "", value);
      // The letters before "=" are the DICOM age units. RequestValue appends the chosen one to the
      // number, so they must stay as they are; only the captions are translated.
      field->Units = {"Y=" + T("Years"), "M=" + T("Months"), "W=" + T("Weeks"), "D=" + T("Days")};
      return field;
    }
    case VR_LT:
    case VR_ST:
    case VR_UT:
      return std::make_unique<TMultiLineHtmlFormField>(caption, fieldName, "", value);
    case VR_PN: {
      // Held between 1 and 3 to match the groups RequestValue reads back. A missing setting or one
      // that is not a number gives 1.
      const std::optional<long long> groups = risdetail::ParseWholeNumber(Setting("global.personnamecount"));
      auto field = std::make_unique<TDCMPersonNameHtmlFormField>(
          caption, fieldName, "", value,
          groups ? static_cast<std::int32_t>(std::clamp<long long>(*groups, 1, 3)) : 1);
      field->SetDisplayFormat(pattern);
      field->SetPartCaptions(T("Family name"), T("Given name"), T("Middle name"), T("Prefix"), T("Suffix"));
      return field;
    }
    default:
      return std::make_unique<TSingleHtmlFormField>(caption, fieldName, "", value);
  }
}

// ---------------------------------------------------------------------------
// Edit forms

std::string TCommonRisHtmlObject::WithErrorBox(const std::string& errorText, const std::string& formHtml) {
  // The text is inserted as markup, for SaveRecord adds a "<br />" to it. Values placed in it must
  // already be escaped.
  if (errorText.empty()) return formHtml;
  return "      <div class=\"alert alert-danger\">\r\n" + errorText + "\r\n      </div>\r\n" + formHtml;
}

void TCommonRisHtmlObject::AddHiddenInputs(THtmlForm& form) const {
  for (const std::string& line : HiddenFields) {
    // Only the first "=" separates name and value, so "backurl=ris/x?id=5" keeps "ris/x?id=5"
    // whole. A line without "=" becomes a hidden input with an empty value.
    const std::size_t eq = line.find('=');
    form.AddHidden(line.substr(0, eq), eq == std::string::npos ? std::string() : line.substr(eq + 1));
  }
  // The saves these forms post to ask for it.
  form.AddHidden("token", ConfirmToken());
}

std::string TCommonRisHtmlObject::GetDatasetForm(const std::string& errorText, TDicomDataset& dataset,
                                                 const std::string& title, const std::string& action) {
  TFormScope scope(*this);
  TRISForm form;
  form.SetAction(EscapeHtml(action));
  form.SetTitle(title);
  form.SetSubmitCaption(T("Save"));
  AddHiddenInputs(form);
  THtmlFieldSet* set = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
  // Ordering and removal change the caller's dataset and must come before the fields are added, as
  // AddDatasetFields follows the element order and shows what is left.
  OrderDatasetByFieldList(dataset, "", DisplayFields, false);
  RemoveHiddenElements(dataset);
  // The error text also picks the source of the values: empty means the dataset, anything else the
  // request.
  AddDatasetFields(dataset, "", "", errorText.empty(), *set, 0);
  std::string html;
  form.GetHtml(html);
  return WithErrorBox(errorText, html);
}

// Collects in HiddenFields what the save needs to find the record again. It has to run before
// AddHiddenInputs, which copies the list into the form.
void TCommonRisHtmlObject::CompleteHiddenFields(const TDicomDataset* dataset) {
  if (HasParam("backurl")) HiddenFields.push_back("backurl=" + Param("backurl"));
  // A column name is posted under its tag path, dcm080050 as 00080050, the name SaveRecord reads.
  // Names without the prefix, such as SERVERPATID, are kept.
  auto pathOf = [](const std::string& field) {
    return platform::SameTextAscii(field.substr(0, 3), "dcm")
               ? platform::UpperAscii(DBColumnNameToTagPath(field))
               : field;
  };
  // The request comes first and the dataset fills the gaps, so a parent key missing from the link
  // is still carried.
  auto valueOf = [&](const std::string& field, const std::string& path) {
    std::string value = Param(field);
    if (value.empty() && dataset != nullptr) value = FirstValue(FindElementByTagPath(*dataset, path));
    return value;
  };
  for (const std::string& field : KeyFields) HiddenFields.push_back(pathOf(field) + "=" + Param(field));
  for (const std::string& field : ParentKeyFields) {
    const std::string path = pathOf(field);
    HiddenFields.push_back(path + "=" + (dataset != nullptr ? valueOf(field, path) : Param(field)));
  }
  for (const std::string& field : CarriedFields)
    HiddenFields.push_back(field + "=" + (dataset != nullptr ? valueOf(field, pathOf(field)) : Param(field)));
}

std::string TCommonRisHtmlObject::GetCompleteItemForm(const std::string& errorText, TDicomDataset* request,
                                                      TDicomDataset* procedure, TDicomDataset* step,
                                                      const std::string& action, const std::string& title) {
  TFormScope scope(*this);
  // With three datasets in one form there is no single one to fall back on, so the hidden values
  // come from the request alone.
  CompleteHiddenFields(nullptr);
  TRISForm form;
  form.SetAction(EscapeHtml(action));
  form.SetTitle(title);
  form.SetSubmitCaption(T("Save"));
  AddHiddenInputs(form);
  struct TPart {
    TDicomDataset* Dataset;
    const char* Page;
    const char* Heading;
  };
  for (const TPart& part : {TPart{request, "imgserreq", "Imaging Service Request"},
                            TPart{procedure, "reqpro", "Requested Procedure"},
                            TPart{step, "schproste", "Scheduled Procedure Step"}}) {
    // A level passed as null is left out together with its heading.
    if (part.Dataset == nullptr) continue;
    // Must be set before the rest of the loop body: the display fields and the ".fieldmulti."
    // settings are looked up under this name, so each part follows the settings of its own page.
    Name = part.Page;
    THtmlFieldSet* set = form.AddFieldSet(std::make_unique<THtmlFieldSet>());
    set->AddField(
        std::make_unique<TSingleColumnHtmlFormField>("<h3>" + EscapeHtml(T(part.Heading)) + "</h3>", "", ""));
    LoadDisplayFields(Name);
    OrderDatasetByFieldList(*part.Dataset, "", DisplayFields, false);
    RemoveHiddenElements(*part.Dataset);
    AddDatasetFields(*part.Dataset, "", "", errorText.empty(), *set, 0);
  }
  std::string html;
  form.GetHtml(html);
  return WithErrorBox(errorText, html);
}

void TCommonRisHtmlObject::ShowEditForm(int mode, TDicomDataset& dataset, const std::string& recordId,
                                        const std::string& title, const std::string& errorText) {
  SetCallBeforeRender(true);
  // Done while the dataset is still complete. GetDatasetForm removes hidden elements later, and a
  // carried value among them would then be lost.
  CompleteHiddenFields(&dataset);
  std::string html;
  if (mode == 1 || mode == 2) {
    // SaveRecord loads the stored row by this id when the form posts to "update".
    if (!recordId.empty()) HiddenFields.push_back("repdbid=" + recordId);
    PrepareFormDataset(dataset, true);
    html = GetDatasetForm(errorText, dataset, title, mode == 1 ? "update" : "confirm");
  } else {
    PrepareFormDataset(dataset, false);
    html = GetDatasetForm(errorText, dataset, title, "insert");
  }
  AnswerContent(html);
}
