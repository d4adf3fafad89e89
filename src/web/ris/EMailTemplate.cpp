/*
 * Turns a template file for an invitation e-mail into its final text. LoadEMailTemplate reads the
 * file picked by a number, and Decode then settles the conditional blocks before it fills in the
 * values, so placeholders in a dropped block are never looked up and inserted values cannot bring
 * in a condition. Conditions ask the patient row alone, while values also come from the user row,
 * the invitation row, the session and plain strings set before. Decode changes none of this state,
 * so one decoder can expand several templates.
 */
#include "web/ris/EMailTemplate.h"

#include <memory>

#include "archive/DatasetDBMap.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomIdentifiers.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/TagUtils.h"
#include "platform/Stream.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/ValueConversion.h"

namespace {

// The trailing blank matters: ConditionHolds takes the first blank of a block as the one before
// the condition.
constexpr std::string_view kBlockStart = "<%if ";
constexpr std::string_view kBlockHeadEnd = "{%>";
constexpr std::string_view kBlockEnd = "<%}%>";
constexpr std::string_view kValueStart = "<%= ";
constexpr std::string_view kValueEnd = "%>";

// Indexed by the kind, so the order must follow TEMailTemplateKind.
constexpr const char* kFileNames[] = {"patientemail.tmpl", "patientemailsubject.tmpl", "physicianemail.tmpl",
                                      "physicianemailsubject.tmpl"};

// Every occurrence of `what` replaced, left to right, without reading the
// replacement again.
std::string ReplaceAll(const std::string& text, const std::string& what, const std::string& with) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, from)) {
    out.append(text, from, at - from);
    out += with;
    // Moves past the match; an empty `what` would never advance.
    from = at + what.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The row's item of that column, compared without letter case; nullptr
// without row or column.
const TRepDataItem* ColumnOf(const TBaseDataset* row, std::string_view name) {
  if (row == nullptr || name.empty()) return nullptr;
  for (int i = 0; i < row->GetCount(); ++i) {
    const TRepDataItem& item = row->GetItem(i);
    if (platform::SameTextAscii(item.Name(), name)) return &item;
  }
  return nullptr;
}

std::string ColumnText(const TBaseDataset* row, std::string_view name) {
  const TRepDataItem* item = ColumnOf(row, name);
  // A missing row, a missing column and an unset value all give empty text.
  return item != nullptr && item->IsSet() ? item->GetAsString() : std::string();
}

}  // namespace

std::string EMailTemplatePath(int kind, const std::string& dataDir) {
  // Keeps the array index below within 0..3.
  if (kind < etPatientEmail || kind > etPhysicianEmailSubject) return {};
  std::string path = dataDir;
  if (path.empty() || path.back() != '/') path += '/';
  return path + "web/pataccess/patinvite/" + kFileNames[kind];
}

std::string LoadEMailTemplate(int kind, const std::string& dataDir) {
  const std::string path = EMailTemplatePath(kind, dataDir);
  if (path.empty()) return {};
  TFileStream file(path, TFileMode::OpenRead);
  std::string text(static_cast<std::size_t>(file.GetSize()), '\0');
  std::size_t done = 0;
  // One Read may deliver less than asked, so it is repeated until the buffer is full or the file
  // ends early; resize then cuts the unread zero bytes.
  while (done < text.size()) {
    const std::size_t n = file.Read(text.data() + done, text.size() - done);
    if (n == 0) break;
    done += n;
  }
  text.resize(done);
  return text;
}

std::string TEMailTemplateDecoder::Decode(const std::string& text) const {
  return ExpandValues(ExpandConditions(text));
}

std::string TEMailTemplateDecoder::ExpandConditions(const std::string& text) const {
  std::string work = text;
  for (;;) {
    const std::size_t start = work.find(kBlockStart);
    if (start == std::string::npos) return work;
    // The end is looked for after the start: an end marker before it (the
    // leftover of a nested block) stays as text and cannot make an empty
    // block that is found again for ever.
    const std::size_t end = work.find(kBlockEnd, start + kBlockStart.size());
    if (end == std::string::npos) return std::string(kDecodeErrorText);
    const std::string block = work.substr(start, end + kBlockEnd.size() - start);
    // Stays empty when the condition fails or the block has no "{%>", which removes the whole
    // block.
    std::string body;
    if (ConditionHolds(block)) {
      const std::size_t head = block.find(kBlockHeadEnd);
      if (head != std::string::npos) {
        const std::size_t from = head + kBlockHeadEnd.size();
        // In "<%if (SEX=F) {%>Dear<%}%>" from is 16 and the block has 25 characters, so 25 - 5 -
        // 16 = 4 characters, "Dear", remain.
        body = block.substr(from, block.size() - kBlockEnd.size() - from);
      }
    }
    // The body lacks both markers, so the text shrinks with every pass.
    work = ReplaceAll(work, block, body);
  }
}

bool TEMailTemplateDecoder::ConditionHolds(const std::string& block) const {
  // The condition is the second blank-separated piece of the block.
  const std::size_t first = block.find(' ');
  if (first == std::string::npos) return false;
  const std::size_t second = block.find(' ', first + 1);
  // For "<%if (SEX=F) {%>" the blanks are at 4 and 12, which gives "(SEX=F)"; a condition
  // therefore cannot contain a blank.
  std::string_view word = std::string_view(block).substr(
      first + 1, second == std::string::npos ? std::string_view::npos : second - first - 1);
  word = platform::Trim(word);
  // The shortest usable form is "(A=B)"; the outer two characters are dropped without a look at
  // what they are.
  if (word.size() < 5) return false;
  word = word.substr(1, word.size() - 2);
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = word.substr(0, eq);
  const std::string_view value = word.substr(eq + 1);
  if (name.empty() || value.empty()) return false;
  const TRepDataItem* column = ColumnOf(patient_, name);
  if (column == nullptr || !column->IsSet()) return false;
  // The value must match in letter case, unlike the column name.
  return column->GetAsString() == value;
}

std::string TEMailTemplateDecoder::ExpandValues(const std::string& text) const {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(kValueStart, from);
    if (start == std::string::npos) break;
    const std::size_t end = text.find(kValueEnd, start + kValueStart.size());
    // The text expanded so far is given up as well.
    if (end == std::string::npos) return std::string(kDecodeErrorText);
    const std::string name(platform::Trim(
        std::string_view(text).substr(start + kValueStart.size(), end - start - kValueStart.size())));
    out.append(text, from, start - from);
    // Written once: a value holding a placeholder is text of the patient,
    // not of the template.
    out += ValueOf(name);
    from = end + kValueEnd.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string TEMailTemplateDecoder::ValueOf(const std::string& name) const {
  using platform::SameTextAscii;
  // The fixed names come first and so hide patient columns of the same name.
  if (SameTextAscii(name, "userid")) return ColumnText(user_, "id");
  if (SameTextAscii(name, "refphyid")) return ColumnText(invitation_, "physicianid");
  if (SameTextAscii(name, "loginname")) return ColumnText(user_, "loginname");
  if (SameTextAscii(name, "password")) return password_;
  if (SameTextAscii(name, "zevodaduvadu")) return sessionId_;
  if (SameTextAscii(name, "realname")) {
    const std::string pattern = session_ ? session_->Settings.GetValue("global.personname") : std::string();
    return FormatPersonName(ColumnText(user_, "realname"), pattern);
  }
  // Without a patient row this fails too, and the name itself is written.
  if (ColumnOf(patient_, name) != nullptr) {
    if (name.size() >= 3 && SameTextAscii(std::string_view(name).substr(0, 3), "dcm"))
      return PatientDicomText(name);
    return ColumnText(patient_, name);
  }
  return name;
}

// Called only after ValueOf found the column, so patient_ is not null here.
std::string TEMailTemplateDecoder::PatientDicomText(const std::string& column) const {
  const std::string path = DBColumnNameToTagPath(column);
  // FindElement takes one tag, so a path with an underscore gives empty text.
  if (path.empty() || path.find('_') != std::string::npos) return {};
  const std::uint32_t tag = TagTextToTag(path);
  // A patient row without stored dataset shows nothing for its attributes.
  std::unique_ptr<TDicomDataset> dataset = DicomDatasetFromBlob(*patient_, "dicomdataset");
  if (!dataset) return {};
  TDataElement* element = dataset->FindElement(tag);
  if (element == nullptr || element->GetValueCount() == 0) return {};
  // Without a session the text is built with an empty language, default formats and an empty name
  // pattern.
  const std::string language = session_ ? session_->Language : std::string();
  const TFormatSettings format = session_ ? session_->FormatSettings : TFormatSettings();
  const std::string pattern = session_ ? session_->Settings.GetValue("global.personname") : std::string();
  // The display text is already HTML-escaped.
  return DataElementToDisplayText(element, language, format, pattern, 0);
}
