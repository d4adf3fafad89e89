/*
 * Turns the stored search settings and entered values into a search form and a DICOM query
 * dataset, and turns the results into headers and groups. LoadSearchFields fills SearchFields,
 * GetSearchForm draws those fields with the matching QueryValues, and FillQueryDataset converts
 * the same "tag=value" lines into elements, collecting errors as HTML. AddResultFields then adds
 * the elements named by the configured tag lists. Results are moved out of a caller's list group
 * by group, and groupings_ remembers the sorted state of that list between calls. Settings,
 * formats and rights come from Session, which may be null.
 */
#include "web/pacs/BasicQueryHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>

#include "dicom/data/DataElements.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/FileDicomDataset.h"
#include "dicom/data/PersonName.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/ValueConversion.h"

namespace {

// Slots are numbered from 1, so LoadSearchFields reads the settings ending in ".1" to ".8".
constexpr int kSearchFieldSlots = 8;

/// A tag text of exactly eight hexadecimal digits as a tag, anything else
/// as 0 (which no query key or form field uses).
std::uint32_t StrictTagTextToTag(std::string_view text) {
  // The length test also refuses punctuated forms: "00100020" is converted, while "0010,0020" has
  // nine characters and gives 0.
  return text.size() == 8 && IsHexText(text) ? TagTextToTag(text) : 0;
}

/// "name=value" split at the first "="; a line without one is all name.
void SplitLine(const std::string& line, std::string& name, std::string& value) {
  // Later equals signs stay in the value: "00100010=a=b" gives "00100010" and "a=b". Without one,
  // eq is npos and substr takes the whole line.
  const std::size_t eq = line.find('=');
  name = line.substr(0, eq);
  value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

// The collected text is HTML, joined by line breaks, and the error goes in as it is. Callers
// therefore escape entered text before they pass it.
void AddError(std::string& errorText, const std::string& error) {
  if (!errorText.empty()) errorText += "<br>";
  errorText += error;
}

/// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t CharacterCount(std::string_view text) {
  // UTF-8 continuation bytes have the top bits 10. A two-byte letter such as C3 A9 counts once,
  // because A9 masked with C0 is 80.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Extends the name parts separately, so "Smith^John" gets the parts "Smith*" and "John*". Empty
// parts stay empty, and a part that already ends in a star gets no second one.
std::string WithWildcards(const std::string& value) {
  TPersonNameParts parts = SplitPersonName(value);
  for (std::string* part :
       {&parts.FamilyName, &parts.GivenName, &parts.MiddleName, &parts.Prefix, &parts.Suffix}) {
    if (!part->empty() && part->back() != '*') *part += '*';
  }
  return BuildPersonName(parts.FamilyName, parts.GivenName, parts.MiddleName, parts.Prefix, parts.Suffix);
}

/// Value 0 of the element as stored; empty when absent or without value.
std::string KeyValue(const TDicomDataset& dataset, std::uint32_t tag) {
  TDataElement* element = dataset.FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  return element->GetString(0);
}

// Keeps the modalities in the order of first appearance, without repeats. A dataset without a
// modality contributes one empty text.
void AddModality(const TDicomDataset& dataset, std::vector<std::string>& modalities) {
  std::string modality = KeyValue(dataset, tags::Modality);
  if (std::find(modalities.begin(), modalities.end(), modality) == modalities.end())
    modalities.push_back(std::move(modality));
}

}  // namespace

TBasicQueryHtmlObject::TBasicQueryHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {}

TBasicQueryHtmlObject::~TBasicQueryHtmlObject() = default;

// Hands the text back unchanged whatever the tag. GetResultHeader passes its non-empty values
// through here before it adds markup.
std::string TBasicQueryHtmlObject::GetValueDisplayText(std::uint32_t /*tag*/, const std::string& text) {
  return text;
}

// ---------------------------------------------------------------------------
// The search form

std::string TBasicQueryHtmlObject::GetSearchForm(const std::string& action, const std::string& errorText,
                                                 const std::vector<std::string>* hiddenFields) {
  // The whole build runs inside the try, so a standard exception from a setting, a translation or
  // a field leaves as EBasicQueryHtml with the original message attached.
  try {
    TMultiColumnsHtmlForm form;
    form.SetErrorMessage(errorText);
    form.SetAction(EscapeHtml(action));
    form.SetSubmitCaption(Translate("Search"));
    if (hiddenFields != nullptr) {
      std::string name, value;
      for (const std::string& line : *hiddenFields) {
        SplitLine(line, name, value);
        form.AddHidden(name, value);
      }
    }

    // The configured name pattern replaces this default only if it is not empty and
    // "global.personnameformfields" is anything but "false"; an absent switch counts as on.
    std::string personNamePattern = "{1}, {2}";
    if (Setting("global.personnameformfields") != "false" && !Setting("global.personname").empty())
      personNamePattern = Setting("global.personname");

    // For each search field the first query line with exactly the same name supplies the value, so
    // that a submitted form shows again what was entered. Later lines of that name are ignored.
    for (const std::string& tagText : SearchFields) {
      std::string value;
      for (const std::string& line : QueryValues) {
        std::string name, entered;
        SplitLine(line, name, entered);
        if (name == tagText) {
          value = std::move(entered);
          break;
        }
      }
      const std::uint32_t tag = StrictTagTextToTag(tagText);
      const TValueRep vr = DataDictionary().GetValueRep(tag);
      const std::string caption = EscapeHtml(Translate(DataDictionary().GetName(tag)));
      // Setting texts reach attributes here; a valid tag text is unchanged.
      const std::string fieldName = EscapeHtml(tagText);

      if (vr == VR_AS) {
        auto field = std::make_unique<TAgeHtmlFormField>(caption, fieldName, "", value);
        // Units are "code=caption" lines: the code before the equals sign stays fixed while the
        // caption is translated.
        field->Units = {"Y=" + Translate("Years"), "M=" + Translate("Months"), "W=" + Translate("Weeks"),
                        "D=" + Translate("Days")};
        form.AddField(std::move(field));
      } else if (vr == VR_PN) {
        auto field = std::make_unique<TDCMPersonNameHtmlFormField>(caption, fieldName, "", value, 1);
        field->SetDisplayFormat(personNamePattern);
        field->SetShowAllParts(false);
        field->SetPartCaptions(Translate("Family name"), Translate("Given name"), Translate("Middle name"),
                               Translate("Prefix"), Translate("Suffix"));
        form.AddField(std::move(field));
      } else if (tag == tags::PatientSex) {
        auto field = std::make_unique<TSelectHtmlFormField>(caption, fieldName, "", "");
        // The selection below is an index into this list, so the two must change together. Index 0
        // is the blank choice.
        field->Options = {"=", "M=" + Translate("Male"), "F=" + Translate("Female"),
                          "O=" + Translate("Other")};
        const std::string upper = platform::UpperAscii(value);
        // Case does not matter: "f" becomes "F" and selects index 2. Any other value, an empty one
        // included, gives -1.
        field->SetSelectedIndex(upper == "M" ? 1 : upper == "F" ? 2 : upper == "O" ? 3 : -1);
        form.AddField(std::move(field));
      } else {
        form.AddField(std::make_unique<TSingleHtmlFormField>(caption, fieldName, "", value));
      }
    }

    std::string html;
    form.GetHtml(html);
    return html;
  } catch (const std::exception& e) {
    throw EBasicQueryHtml(std::string("Exception in TBasicQueryHtmlObject.GetSearchForm. Message: ") +
                          e.what());
  }
}

// Shows what this user can do about a search without fields: a link to their own settings, a link
// to the defaults, both, or a hint to ask an administrator. Without a session neither right is
// held, so the hint appears.
std::string TBasicQueryHtmlObject::GetNoSearchFieldsHtml(const std::string& settingsForm) {
  const bool own = Session != nullptr && Session->HasRight("web_overridedefaults");
  // The defaults are every user's fields who has chosen none: a user
  // without the right to choose sees them, so an administrator's own
  // settings alone would change nothing for that user.
  const bool defaults = Session != nullptr && Session->HasRight("admin_isadmin");
  const auto link = [&](const std::string& page, const char* caption) {
    // The page path already ends in a slash, so the form name follows directly and gets its own
    // closing slash. The address is escaped as a whole for the attribute.
    return "<a class=\"alert-link\" href=\"" + EscapeHtml(Request().BaseURL + page + settingsForm + "/") +
           "\">" + EscapeHtml(Translate(caption)) + "</a>";
  };
  std::string html = "<div class=\"alert alert-info nosearchfields\">" +
                     EscapeHtml(Translate("This search has no search fields.")) + " ";
  if (own) html += link("account/websettings/", "Choose the search fields");
  if (own && defaults) html += " ";
  if (defaults) html += link("admin/defaultwebsettings/", "Choose the default search fields for everyone");
  if (!own && !defaults) html += EscapeHtml(Translate("An administrator can choose them."));
  return html + "</div>\r\n";
}

std::string TBasicQueryHtmlObject::GetResultTreeScript(bool collapsed) {
  std::string script = "<script type=\"text/javascript\" src=\"" + Request().BaseURL +
                       "file?name=web/jquery.js\"></script>\r\n"
                       "<script type=\"text/javascript\">\r\n$(function() {\r\n";
  // The starting state of blocks and symbols has to agree, because a click only toggles both.
  // Expanded blocks are visible already and just need the class on their symbol.
  script += collapsed ? "  $('.detaillistblock').children('.studies').hide();\r\n"
                      : "  $('.detaillistblock').children('.togglesymbol').addClass('expanded');\r\n";
  // Clicks on links and form controls inside a block return early, so using them does not fold the
  // block.
  script +=
      "  $('.detaillistblock').click(function(e) {\r\n"
      "    if ($(e.target).closest('a, input, select, textarea, button').length) return;\r\n"
      "    $(this).children('.togglesymbol').toggleClass('expanded');\r\n"
      "    $(this).children('.studies').slideToggle();\r\n"
      "  });\r\n"
      "});\r\n</script>\r\n";
  return script;
}

// Appends to SearchFields without clearing it, so fields already there keep their place and count
// as listed.
void TBasicQueryHtmlObject::LoadSearchFields(const std::string& module) {
  for (int slot = 1; slot <= kSearchFieldSlots; ++slot) {
    std::string value = Setting(module + ".searchfields." + std::to_string(slot));
    // An unused slot is skipped and does not end the loop, so slots may have gaps: 1 and 3 filled
    // with 2 hidden gives two fields.
    if (value.empty() || value == "hidden") continue;
    // A field chosen in two slots would give two inputs of the same name,
    // of which the query reads one: the one typed into may be the other.
    const bool listed = std::any_of(SearchFields.begin(), SearchFields.end(), [&](const std::string& field) {
      return platform::SameTextAscii(field, value);
    });
    // The value may be moved only here, after the comparison above has finished reading it through
    // its reference.
    if (!listed) SearchFields.push_back(std::move(value));
  }
}

// ---------------------------------------------------------------------------
// The query dataset

bool TBasicQueryHtmlObject::FillQueryDataset(TDicomDataset& dataset, std::string& errorText,
                                             std::int32_t minChars) {
  // Wildcards are added unless the setting is exactly "false", so an absent setting or a missing
  // session leaves them on.
  const bool addWildcards = Setting("global.addwildcard") != "false";
  const TFormatSettings& format = Format();
  std::string tagText, value;
  for (const std::string& line : QueryValues) {
    SplitLine(line, tagText, value);
    const std::uint32_t tag = StrictTagTextToTag(tagText);
    // Tag 0 stands for malformed text and never reaches FindOrAdd. Both cases end in the null
    // branch below, which stays silent if nothing was entered.
    TDataElement* element = tag != 0 ? FindOrAdd(dataset, tag) : nullptr;
    if (element == nullptr) {
      // A stale search-field setting shows up instead of being dropped.
      if (!value.empty())
        AddError(errorText,
                 platform::FormatPercentS(Translate("Unable to handle field: %s."), {EscapeHtml(tagText)}));
      continue;
    }

    if (dynamic_cast<TStringDataElement*>(element) != nullptr) {
      // The stars are added before the checks, so they count as wildcards there. With minChars 3,
      // "Li" becomes "Li*", is stripped to two characters and is refused, while "Li^Bo" leaves
      // four and passes.
      if (element->GetValueRep() == VR_PN && !value.empty() && addWildcards) value = WithWildcards(value);
      std::string stripped = value;
      std::erase_if(stripped, [](char c) { return c == '*' || c == '?' || c == '^'; });
      if (!value.empty() && stripped != value) {
        // Stars are only appended to non-empty parts, so a wildcard in front was entered by the
        // user. This test comes first, and such a value gets this message and not the length
        // message as well.
        if (value.front() == '*' || value.front() == '?') {
          AddError(errorText, platform::FormatPercentS(
                                  Translate("Unable to handle %s. It's not allowed that the first letter of "
                                            "the family name is a wildcard (*)."),
                                  {EscapeHtml(value)}));
        } else if (CharacterCount(stripped) < static_cast<std::size_t>(std::max(minChars, 0))) {
          // The limit is raised to at least 0 before the cast. A negative minChars would otherwise
          // become a huge unsigned number and refuse every value that gets this far.
          AddError(errorText,
                   platform::FormatPercentS(
                       Translate("Unable to handle %s. There must be at least three chars when using "
                                 "wildcards."),
                       {EscapeHtml(value)}));
        }
      }
    }

    // The converter escapes the values it names in its texts.
    std::string error;
    // Conversion also runs after a failed wildcard check, so one pass can report several errors.
    // The dataset may thus be partly filled when the result is false, and callers must go by the
    // result.
    SetDataElementFromString(*element, value, error, format, Language);
    if (!error.empty()) AddError(errorText, error);
  }
  // The text is not cleared at the start, so an error the caller passed in also makes the result
  // false.
  return errorText.empty();
}

// ---------------------------------------------------------------------------
// Display texts and headers

std::string TBasicQueryHtmlObject::ElementDisplayText(TDataElement* element, std::int32_t index) {
  // Accepting null lets callers pass the result of FindElement directly; a missing element simply
  // shows as empty text. The configured name pattern is looked up for person names alone.
  if (element == nullptr) return {};
  const std::string pattern = element->GetValueRep() == VR_PN ? Setting("global.personname") : std::string();
  return DataElementToDisplayText(element, Language, Format(), pattern, index);
}

std::string TBasicQueryHtmlObject::GetResultHeader(TDicomDataset& dataset, const TDicomTagArray& tags,
                                                   bool strong, bool title) {
  std::string result;
  for (const std::uint32_t tag : tags) {
    std::string text = ElementDisplayText(dataset.FindElement(tag), 0);
    // Tested before the emphasis is added, since the wrapped text would no longer be empty and a
    // caption without a value would appear.
    if (text.empty()) continue;
    text = GetValueDisplayText(tag, text);
    if (strong) text = "<strong>" + text + "</strong>";
    AppendSpan(result, DataDictionary().GetName(tag), text, title);
  }
  // The last span ends the line with a full stop.
  static constexpr std::string_view kTail = ", </span>";
  // With no values the result is empty and the length test skips the replacement. Otherwise the
  // comma and space that AppendSpan left at the end become a full stop.
  if (result.size() >= kTail.size() && result.ends_with(kTail))
    result.replace(result.size() - kTail.size(), kTail.size(), ".</span>");
  return result;
}

// Gives a header assembled from AppendSpan pieces the same ending as GetResultHeader. Text without
// the trailing comma comes back unchanged, so a second call has no effect.
std::string TBasicQueryHtmlObject::EndWithFullStop(std::string header) {
  const std::string tail = ", </span>";
  if (header.size() >= tail.size() && header.compare(header.size() - tail.size(), tail.size(), tail) == 0)
    header.replace(header.size() - tail.size(), tail.size(), ".</span>");
  return header;
}

// Joins the whole days of the date with the day fraction of the time: 45000 and 0.75 give
// 45000.75. Without a date it returns false and leaves value untouched; without a time the result
// is midnight.
bool TBasicQueryHtmlObject::DateAndTime(const TDicomDataset& dataset, std::uint32_t dateTag,
                                        std::uint32_t timeTag, double& value) {
  TDataElement* date = dataset.FindElement(dateTag);
  if (date == nullptr || date->GetValueCount() == 0) return false;
  value = std::floor(date->GetDateTime(0));
  TDataElement* time = dataset.FindElement(timeTag);
  if (time != nullptr && time->GetValueCount() > 0) {
    const double t = time->GetDateTime(0);
    // Subtracting the floor drops any day count in the time value, which would otherwise shift the
    // date.
    value += t - std::floor(t);
  }
  return true;
}

// Lists the patient ID followed by the other IDs, with an issuer after a slash, as in "123/A,
// 456/B". Unlike GetResultHeader it appends its span even if the ID is empty. The span keeps its
// trailing comma, so more can follow or EndWithFullStop can close it.
std::string TBasicQueryHtmlObject::GetPatientIDHeader(TDicomDataset& dataset, bool strong, bool title) {
  TDataElement* idElement = dataset.FindElement(tags::PatientID);
  std::string id = ElementDisplayText(idElement, 0);
  const std::string name = idElement != nullptr ? DataDictionary().GetName(tags::PatientID) : std::string();
  const std::string issuer = ElementDisplayText(dataset.FindElement(tags::IssuerOfPatientID), 0);
  if (!issuer.empty()) id += "/" + issuer;
  if (strong) id = "<strong>" + id + "</strong>";

  // The sequence check comes before GetItem, which is meaningful only for elements that hold
  // items.
  if (TDataElement* others = dataset.FindElement(tags::OtherPatientIDsSequence);
      others != nullptr && others->GetValueRep() == VR_SQ) {
    for (int i = 0; i < others->GetValueCount(); ++i) {
      TDicomDataset& item = others->GetItem(i);
      std::string itemID = ElementDisplayText(item.FindElement(tags::PatientID), 0);
      const std::string itemIssuer = ElementDisplayText(item.FindElement(tags::IssuerOfPatientID), 0);
      if (!itemIssuer.empty()) itemID += "/" + itemIssuer;
      id += ", " + (strong ? "<strong>" + itemID + "</strong>" : itemID);
    }
  }
  std::string result;
  AppendSpan(result, name, id, title);
  return result;
}

// The name is translated and escaped here, but the text is inserted as it is, because callers pass
// emphasis markup in it. GetResultHeader and EndWithFullStop search for the exact ending written
// here, so all three must change together.
void TBasicQueryHtmlObject::AppendSpan(std::string& html, const std::string& name, const std::string& text,
                                       bool title) const {
  const std::string caption = EscapeHtml(Translate(name));
  if (title) {
    html += "<span title=\"" + caption + "\">" + text + ", </span>";
  } else {
    html += "<span>" + caption + ": " + text + ", </span>";
  }
}

// ---------------------------------------------------------------------------
// Tag lists

void TBasicQueryHtmlObject::LoadTagList(TDicomTagArray& tags, const std::string& listName) {
  tags.clear();
  std::vector<std::string> lines;
  if (Session != nullptr) Session->Settings.CopyByPrefix("pacs." + listName, lines);
  // Sorted as lines of text, so ".10" comes before ".2".
  std::sort(lines.begin(), lines.end());
  tags.reserve(lines.size());
  std::string name, value;
  for (const std::string& line : lines) {
    SplitLine(line, name, value);
    // A malformed value is kept as tag 0, so the list has one entry per setting line and users of
    // the list must skip zeros, as AddResultFields does.
    tags.push_back(StrictTagTextToTag(value));
  }
}

void TBasicQueryHtmlObject::AddResultFields(TDicomDataset& dataset, bool restricted) {
  // The restricted query works at patient and study level: it admits the
  // attributes of the RIS patient record and of the General Study module.
  auto admitted = [&](std::uint32_t tag) {
    // Without the restriction the first test already admits the tag, and the templates are not
    // consulted.
    return !restricted || RISPatientTemplate().FindElement(tag) != nullptr ||
           GeneralStudyTemplate().FindElement(tag) != nullptr;
  };
  TDicomTagArray tags;
  for (const char* list : {"result", "searchfields"}) {
    LoadTagList(tags, list);
    const bool isResultList = std::string_view(list) == "result";
    for (const std::uint32_t tag : tags) {
      // ModalitiesInStudy is left out only when it comes from the result list; as a configured
      // search field it is still added.
      if (tag == 0 || (isResultList && tag == tags::ModalitiesInStudy) || !admitted(tag)) continue;
      // FindOrAdd adds nothing for a tag no element can hold.
      FindOrAdd(dataset, tag);
    }
  }
}

// ---------------------------------------------------------------------------
// Grouping

std::vector<TBasicQueryHtmlObject::TPatientGroup> TBasicQueryHtmlObject::ExtractPatientGroups(
    TDatasetList& source) {
  // Empties the source: ownership of the datasets passes to the returned groups, in the order of
  // each patient's first result.
  std::vector<TPatientGroup> groups;
  while (source.GetCount() > 0) {
    TPatientGroup group{std::make_unique<TDatasetList>(), {}};
    ExtractPatientGroup(source, *group.Results, group.Modalities);
    // A round that extracts nothing would leave the source as it was and repeat forever, so the
    // loop ends here.
    if (group.Results->GetCount() == 0) break;
    groups.push_back(std::move(group));
  }
  return groups;
}

void TBasicQueryHtmlObject::ExtractPatientGroup(TDatasetList& source, TDatasetList& target,
                                                std::vector<std::string>& modalities) {
  ExtractGroup(source, target, modalities, TGroupKey::kPatient);
}

// With stopAtOtherStudy only the leading run is taken: from studies A A B A it moves two and
// leaves B A. Without it all three A results are moved, and the rest of the list may be reordered
// by group.
void TBasicQueryHtmlObject::ExtractStudyGroup(TDatasetList& source, TDatasetList& target,
                                              std::vector<std::string>& modalities, bool stopAtOtherStudy) {
  if (!stopAtOtherStudy) {
    ExtractGroup(source, target, modalities, TGroupKey::kStudy);
    return;
  }
  if (source.GetCount() == 0) return;
  // The UID is held as a copy, because the dataset it was read from leaves the list in the first
  // round.
  const std::string study = KeyValue(source.GetItem(0), tags::StudyInstanceUID);
  while (source.GetCount() > 0 && KeyValue(source.GetItem(0), tags::StudyInstanceUID) == study) {
    AddModality(source.GetItem(0), modalities);
    target.Add(source.Extract(0));
  }
}

std::string TBasicQueryHtmlObject::GroupKeyOf(const TDicomDataset& dataset, TGroupKey key) {
  if (key == TGroupKey::kStudy) return KeyValue(dataset, tags::StudyInstanceUID);
  // Length-prefixed, so that no pair of texts can run into another.
  std::string id = KeyValue(dataset, tags::ServerPatientID);
  // ID "12" with name "3^X" gives "2:123^X", and ID "1" with name "23^X" gives "1:123^X". Without
  // the length both would be "123^X" and two patients would merge.
  return std::to_string(id.size()) + ":" + id + KeyValue(dataset, tags::PatientName);
}

// Finds the remembered grouping only if the list still looks as the last extraction left it: same
// key, count, first and last dataset. Anything else returns null, and ExtractGroup groups afresh.
TBasicQueryHtmlObject::TGroupingState* TBasicQueryHtmlObject::FindGrouping(const TDatasetList& source,
                                                                           TGroupKey key) {
  for (TGroupingState& state : groupings_) {
    if (state.List != &source) continue;
    // The order matters: matching counts and a remaining group length show that the list is not
    // empty before GetItem reads its ends.
    if (state.Key == key && state.Count == source.GetCount() && !state.Lengths.empty() &&
        state.Head == &source.GetItem(0) && state.Tail == &source.GetItem(source.GetCount() - 1))
      return &state;
  }
  return nullptr;
}

// Moves the group at the head of the source to the target. The first call sorts the list into
// groups; later calls with the same key reuse that order and just take the next length.
void TBasicQueryHtmlObject::ExtractGroup(TDatasetList& source, TDatasetList& target,
                                         std::vector<std::string>& modalities, TGroupKey key) {
  if (source.GetCount() == 0) return;
  TGroupingState* state = FindGrouping(source, key);
  if (state == nullptr) {
    // The outdated entry goes before the new one is added, so a list has at most one remembered
    // grouping.
    std::erase_if(groupings_, [&](const TGroupingState& s) { return s.List == &source; });
    state = &groupings_.emplace_back(Regroup(source, key));
  }
  const int length = state->Lengths.back();
  state->Lengths.pop_back();
  for (int i = 0; i < length; ++i) {
    // The modality must be read before the next line takes the dataset out of the source.
    AddModality(source.GetItem(0), modalities);
    target.Add(source.Extract(0));
  }
  // Count and head are brought up to date so that FindGrouping recognises the list next time. The
  // tail needs no update, since groups leave from the front.
  state->Count = source.GetCount();
  if (state->Count == 0) {
    // Forgetting an emptied list keeps no pointer to it here after the caller is done with it.
    std::erase_if(groupings_, [&](const TGroupingState& s) { return s.List == &source; });
  } else {
    state->Head = &source.GetItem(0);
  }
}

// Needs a non-empty list, because the first and last datasets are read at the end; ExtractGroup
// returns early for an empty one.
TBasicQueryHtmlObject::TGroupingState TBasicQueryHtmlObject::Regroup(TDatasetList& source, TGroupKey key) {
  // One stable pass: each result joins the group of its key, groups in the
  // order of their first result. Handing them out head first gives what a
  // walk over the original list would, without the walk per group.
  const int count = source.GetCount();
  std::vector<std::unique_ptr<TDicomDataset>> items(static_cast<std::size_t>(count));
  // Extracting from the back leaves the lower indexes valid, and each dataset lands at its
  // original position.
  for (int i = count - 1; i >= 0; --i) items[static_cast<std::size_t>(i)] = source.Extract(i);

  std::unordered_map<std::string, int> groupOfKey;
  groupOfKey.reserve(static_cast<std::size_t>(count));
  std::vector<int> groupOfItem(static_cast<std::size_t>(count));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    // The number offered is the count of groups so far, and it is stored only if the key is new.
    // Keys A B A C B give groups 0 1 0 2 1 and sizes 2 2 1.
    auto [it, added] = groupOfKey.try_emplace(GroupKeyOf(*items[static_cast<std::size_t>(i)], key),
                                              static_cast<int>(sizes.size()));
    if (added) sizes.push_back(0);
    groupOfItem[static_cast<std::size_t>(i)] = it->second;
    ++sizes[static_cast<std::size_t>(it->second)];
  }
  std::vector<int> next(sizes.size());
  // Running sums give the first position of each group: sizes 2 2 1 become 0 2 4.
  for (std::size_t g = 1; g < sizes.size(); ++g) next[g] = next[g - 1] + sizes[g - 1];
  std::vector<std::unique_ptr<TDicomDataset>> grouped(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const int g = groupOfItem[static_cast<std::size_t>(i)];
    // The increment moves the group's next free position on, so datasets of one group keep their
    // original order. A B A C B ends as A A B B C.
    grouped[static_cast<std::size_t>(next[static_cast<std::size_t>(g)]++)] =
        std::move(items[static_cast<std::size_t>(i)]);
  }
  for (auto& dataset : grouped) source.Add(std::move(dataset));

  TGroupingState state;
  state.List = &source;
  state.Key = key;
  state.Count = count;
  state.Head = &source.GetItem(0);
  state.Tail = &source.GetItem(count - 1);
  // Stored in reverse, so the length of the head group is at the back and can be popped cheaply:
  // sizes 2 2 1 are kept as 1 2 2.
  state.Lengths.assign(sizes.rbegin(), sizes.rend());
  return state;
}

// ---------------------------------------------------------------------------
// Session access

std::string TBasicQueryHtmlObject::Setting(const std::string& key) const {
  // No session reads like an unset key, so callers need no null check of their own.
  return Session != nullptr ? Session->Settings.GetValue(key) : std::string();
}

const TFormatSettings& TBasicQueryHtmlObject::Format() const {
  // Static, because the method returns a reference that must outlive the call.
  static const TFormatSettings kDefault;
  return Session != nullptr ? Session->FormatSettings : kDefault;
}

std::string TBasicQueryHtmlObject::Translate(const std::string& text) const {
  return TranslateIfLoaded(text, Language);
}
