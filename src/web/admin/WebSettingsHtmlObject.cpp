/*
 * Serves the web settings pages, where a user edits personal settings and the defaults page edits
 * the shared ones. BeforeCommand stores the command and whose rows the page works on, RunLoaded
 * reads those rows into SettingsList and its index, and a Show method builds a form from them. A
 * plain form posts to SaveWebSettings, which builds the same form again to learn what it offers,
 * then SaveFields writes the differences, redirects and marks sessions for reload. Annotations go
 * through SaveFields too, under keys that InsertAnnotation composes, while templates are rows of
 * their own in the userdata table.
 */
#include "web/admin/WebSettingsHtmlObject.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/PersonName.h"
#include "dicom/data/SOPClasses.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/admin/DisplayFieldDefs.h"
#include "web/admin/SearchFieldDefs.h"
#include "web/admin/detail/FormatText.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/framework/WebServer.h"

using platform::LowerAscii;
using platform::SameTextAscii;

using webadmin::detail::FormatText;

namespace {

constexpr std::string_view kLogTag = "[WebSettingsHtmlObject] ";
// Both dots belong to the marker. It is searched for inside posted names such as
// "visit.displayfields.00100010", whatever page word stands in front, and it is appended to a page
// word to form a key prefix.
constexpr const char* kDisplayFields = ".displayfields.";
constexpr const char* kAnnoPrefix = "viewer.anno.";
// Starts with kAnnoPrefix, and InsertAnnotation depends on that: it cuts off the shorter prefix,
// keeps "pos." and the place, and puts the annotation set between the two.
constexpr const char* kPostedAnnoPrefix = "viewer.anno.pos.";
// Value of the userdata column "datatype" that marks a row as a template. ShowTemplates filters by
// it and OwnTemplate turns away rows with another value.
constexpr const char* kTemplateType = "template";

// The template modules: key and caption.
constexpr std::pair<const char*, const char*> kTemplateModules[] = {
    {"vieweremail", "Viewer E-mail"},
    {"patinviteemail", "Patient Invite E-mail"},
    {"newpatdataemail", "Physician New Patient Data E-mail"},
};

// The corners of the viewer annotations: key and caption.
constexpr std::pair<const char*, const char*> kCorners[] = {
    {"tl", "Top Left"}, {"tr", "Top Right"}, {"bl", "Bottom Left"}, {"br", "Bottom Right"}};

// Compares letter case exactly, unlike SettingValue, which finds its key in any letter case.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The text before the first "=", or the whole line when there is none, because substr takes npos
// as "up to the end". The view points into the caller's text and must not outlive it.
std::string_view NameOf(std::string_view line) { return line.substr(0, line.find('=')); }

// Splits at the first "=", so a value may itself contain that sign: "a.b=x=y" gives "x=y". A line
// without "=" gives an empty view.
std::string_view ValueOf(std::string_view line) {
  const std::size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1);
}

// A whole number as Delphi's StrToInt reads it: an optional sign and
// digits, nothing else.
bool ReadInteger(const std::string& text, long long& value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // A lone sign or an empty text fails here. The limit of 12 digits keeps the sum below far inside
  // the range of long long, so the loop needs no overflow check. On failure the caller's value
  // stays untouched.
  if (i == text.size() || text.size() - i > 12) return false;
  long long n = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  value = negative ? -n : n;
  return true;
}

// Number of "_"-separated words, one more for a coded-value row ("…_").
int KeyDepth(const std::string& key) {
  // For "00400100_00080060" the result is 2. "00081110_" also gives 2: one word, plus one for the
  // trailing underscore. An empty key gives 0, and empty words between two underscores are not
  // counted.
  int depth = 0;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = key.find('_', start);
    const std::size_t stop = end == std::string::npos ? key.size() : end;
    if (stop > start) ++depth;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!key.empty() && key.back() == '_') ++depth;
  return depth;
}

// Joins the first depth - 1 words of the key again, so the last level drops off. "A_B_C" with
// depth 3 gives "A_B", and "A_" with depth 2 gives "A". A key of depth 0 or 1 has no parent and
// gives an empty text.
std::string ParentPath(const std::string& key, int depth) {
  if (depth <= 1) return {};
  std::string parent;
  std::size_t start = 0;
  for (int level = 0; level < depth - 1; ++level) {
    const std::size_t end = key.find('_', start);
    if (!parent.empty()) parent += '_';
    parent += key.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parent;
}

// Orders by lower-cased ASCII letters and compares the bytes as unsigned, so bytes above 0x7F sort
// after ASCII on every platform. When one text is the beginning of the other, the shorter one
// comes first.
int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char x = LowerAscii(a[i]);
    const char y = LowerAscii(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// One line of the page's own menu. Link is appended to PageRoot, and ActiveFor lists the command
// words during which the line is shown as active, so that the follow-up commands of a form keep
// its line marked.
struct TMenuRow {
  const char* Group;
  const char* SubGroup;  // "" for none
  const char* Item;
  const char* Link;
  std::initializer_list<const char*> ActiveFor;
};

// Rows of one group, and of one subgroup within it, must stand together: RenderBeforeChildren
// writes a heading whenever the name differs from the row before, so a scattered group would get
// its heading twice. The empty word in the first row makes "Common" active when the page is opened
// without a command.
const TMenuRow kMenu[] = {
    {"Global", "", "Common", "global/", {"", "global"}},
    {"Global", "Templates", "List Templates", "globaltemplates/", {"globaltemplates"}},
    {"Global",
     "Templates",
     "Add Template",
     "edittemplate/",
     {"edittemplate", "deletetemplate", "inserttemplate", "realdeletetemplate"}},
    {"PACS", "", "Query", "pacsquery/", {"pacsquery"}},
    {"PACS", "", "Patient Edit", "pacspat/", {"pacspat"}},
    {"PACS", "", "Viewer", "pacsviewercommon/", {"pacsviewercommon"}},
    {"PACS", "Annotations", "List Annotations", "pacsviewerannotation/", {"pacsviewerannotation"}},
    {"PACS",
     "Annotations",
     "Add Annotation",
     "editpacsvieweranno/",
     {"editpacsvieweranno", "deletepacsvieweranno", "insertpacsvieweranno", "realdeletepacsvieweranno"}},
    {"RIS", "", "Start Page", "risstart/", {"risstart"}},
    {"RIS", "", "Patients", "rispat/", {"rispat"}},
    {"RIS", "", "Visit", "visit/", {"visit"}},
    {"RIS", "", "Service Episode", "servepis/", {"servepis"}},
    {"RIS", "", "Imaging Service Request", "imgserreq/", {"imgserreq"}},
    {"RIS", "", "Requested Procedure", "reqpro/", {"reqpro"}},
    {"RIS", "", "Scheduled Procedure Step", "schproste/", {"schproste"}},
    {"RIS", "", "MWL Calendar", "mwlcal/", {"mwlcal"}},
    {"RIS", "", "Visit Calendar", "visitcal/", {"visitcal"}},
};

bool ActiveFor(const TMenuRow& row, const std::string& word) {
  for (const char* w : row.ActiveFor)
    if (word == w) return true;
  return false;
}

// The group a command belongs to: the rows that name it, else "RIS".
std::string GroupOf(const std::string& word, std::string* subGroup) {
  // The first row that names the word decides. A word in no row, such as "addsettings", falls
  // through to the default after the loop.
  for (const TMenuRow& row : kMenu) {
    if (ActiveFor(row, word)) {
      if (subGroup) *subGroup = row.SubGroup;
      return row.Group;
    }
  }
  // Cleared so that a caller's old subgroup does not survive next to the fallback group.
  if (subGroup) subGroup->clear();
  return "RIS";
}

// A select whose options are one prepared block shared by many selects
// (the 20 annotation places over the whole dictionary): the block is
// written once, and a select marks its choice by an offset looked up in a
// table instead of scanning the options.
class TSharedOptionsSelectField : public TBasicHtmlFormField {
 public:
  // Keeps a reference to the option block, not a copy, so the block must exist until the form has
  // been rendered. selectedAt is the offset directly behind the value text of the chosen option,
  // before its closing quote, or npos for no choice.
  TSharedOptionsSelectField(std::string caption, std::string name, const std::string& options,
                            std::size_t selectedAt)
      : TBasicHtmlFormField(std::move(caption), std::move(name), ""),
        options_(options),
        selectedAt_(selectedAt) {}

  void GetHtml(std::string& html) override {
    // The frame of an ordinary select without options, so the markup of
    // the form stays that of its other fields.
    TSelectHtmlFormField frame(Caption, Name, Description, "");
    std::string shell;
    frame.GetHtml(shell);
    // The place where the options go in. The frame must contain a closing select tag, because the
    // same position is used again below to append the rest of the shell.
    const std::size_t close = shell.rfind("</select>");
    // The extra 32 bytes cover the 20 characters of the inserted selected attribute, so the text
    // grows once for each select instead of several times.
    html.reserve(html.size() + shell.size() + options_.size() + 32);
    html.append(shell, 0, close);
    if (selectedAt_ == std::string::npos) {
      html += options_;
    } else {
      html.append(options_, 0, selectedAt_);
      // The inserted text closes the value's quote and leaves its own last quote open, and the
      // block's existing quote then closes that one. For the option "none", value="none" turns
      // into value="none" selected="selected" without any change to the shared block.
      html += "\" selected=\"selected";
      html.append(options_, selectedAt_, std::string::npos);
    }
    html.append(shell, close, std::string::npos);
  }

 private:
  // Refers to OptionsHtml of the page's cached TAnnotationChoices, which all the annotation
  // selects of the form share.
  const std::string& options_;
  std::size_t selectedAt_;
};

// Empty hidden inputs, written where the field stands: a check box that
// follows one of the same name posts its "t" after the empty value.
class THiddenInputsField : public TBasicHtmlFormField {
 public:
  // No caption and no name of its own: the field writes the inputs for the names in its list and
  // nothing else.
  THiddenInputsField() : TBasicHtmlFormField("", "", "") {}
  void GetHtml(std::string& html) override {
    for (const std::string& name : Names)
      html += "<input type=\"hidden\" name=\"" + EscapeHtml(name) + "\" value=\"\" />\r\n";
  }
  // Plain names in the order of output. They are escaped when written, so callers add them
  // unescaped.
  std::vector<std::string> Names;
};

// What a settings form offers, read from its own markup: every select's
// option values and every box's or hidden input's value by field name; a
// name it offers as free text maps to no list at all. Reading the markup
// keeps this in step with every field kind the forms use.
struct TOfferedField {
  // Set once an input of this name takes free text. RefusedField then accepts what was posted
  // without looking at Values.
  bool AnyText = false;
  std::vector<std::string> Values;
};

// The value of attribute `name` in the tag text, undecoded; false when the
// tag has none.
bool TagAttribute(std::string_view tag, std::string_view name, std::string& value) {
  // Checks each place where the name occurs and accepts one that follows white space and is
  // followed by an equals sign and a double quote. In a tag with data-name="x" name="y", the first
  // hit is passed over because of the "-" before it, and the result is y. The name must match in
  // letter case, and value is left alone when nothing is found.
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const std::size_t eq = at + name.size();
    const char before = at == 0 ? ' ' : tag[at - 1];
    if ((before != ' ' && before != '\t' && before != '\n' && before != '\r') || eq + 1 >= tag.size() ||
        tag[eq] != '=' || tag[eq + 1] != '"')
      continue;
    const std::size_t end = tag.find('"', eq + 2);
    // A value without a closing quote counts as no attribute at all.
    if (end == std::string_view::npos) return false;
    value.assign(tag.substr(eq + 2, end - eq - 2));
    return true;
  }
  return false;
}

// Decodes in a single pass and steps over each entity it has replaced, so "&amp;lt;" becomes
// "&lt;" and is not decoded a second time. Entities outside the table are copied as they stand.
std::string UnescapeMarkup(const std::string& text) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, ch] : kEntities) {
        if (text.compare(i, entity.size(), entity) == 0) {
          out += ch;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Names in lower case: a save finds its rows by key whatever the letter
// case.
std::unordered_map<std::string, TOfferedField> OfferedFields(const std::string& html) {
  std::unordered_map<std::string, TOfferedField> offered;
  std::string select;  // the name of the open select, if any
  for (std::size_t open = html.find('<'); open != std::string::npos; open = html.find('<', open + 1)) {
    // A tag ends at the first ">", also when that sign is inside an attribute, so the forms must
    // write it escaped in attribute values.
    const std::size_t close = html.find('>', open);
    if (close == std::string::npos) break;
    const std::string_view tag(html.data() + open + 1, close - open - 1);
    // The slash is one of the delimiters, so a closing tag yields an empty kind here. That is why
    // the end of a select is recognised from the tag text itself further down.
    const std::size_t nameEnd = tag.find_first_of(" \t\r\n/");
    const std::string kind = LowerAscii(std::string(tag.substr(0, nameEnd)));
    std::string name, value, type;
    if (kind == "select") {
      select.clear();
      if (TagAttribute(tag, "name", name)) {
        select = LowerAscii(UnescapeMarkup(name));
        // Creates the entry even if no option follows. A select without options is then known to
        // the form but accepts no value.
        offered[select];
      }
    } else if (tag.starts_with("/select")) {
      select.clear();
    } else if (kind == "option") {
      if (!select.empty() && TagAttribute(tag, "value", value)) {
        // Kept twice, as written and decoded: a browser posts "a&b" for an option written as
        // "a&amp;b". When the value holds no entity both entries are the same, which does no harm
        // to the lookup.
        offered[select].Values.push_back(value);
        offered[select].Values.push_back(UnescapeMarkup(value));
      }
    } else if (kind == "input" || kind == "textarea") {
      if (!TagAttribute(tag, "name", name)) continue;
      // Inputs that share a name share one entry. The hidden empty input and the check box of an
      // instance preview together offer the empty value and "t".
      TOfferedField& field = offered[LowerAscii(UnescapeMarkup(name))];
      // An input without a type leaves the text empty and is treated as free text below, which is
      // also how HTML understands it.
      TagAttribute(tag, "type", type);
      type = LowerAscii(type);
      if (kind == "input" && (type == "checkbox" || type == "radio" || type == "hidden")) {
        TagAttribute(tag, "value", value);
        field.Values.push_back(UnescapeMarkup(value));
        // An unticked box posts nothing, which saves as the default.
        field.Values.emplace_back();
      } else {
        field.AnyText = true;
      }
    }
  }
  return offered;
}

}  // namespace

// The attribute choices of the annotation places with their option block.
struct TWebSettingsHtmlObject::TAnnotationChoices {
  // The prepared markup of all options. The offsets in ValueEnd count from its start, so the text
  // must not change once they have been recorded.
  std::string OptionsHtml;
  // Option value to the offset right after its value text in OptionsHtml.
  std::unordered_map<std::string, std::size_t> ValueEnd;
  // Number of dictionary attributes among the options, without the two fixed ones, "Default" and
  // "None".
  std::size_t Count = 0;
};

// Decides whether a posted "backurl" may be appended to the base address. An empty text, a leading
// slash or backslash, a double slash, any backslash and control characters are refused, the last
// because the text ends up in a redirect.
bool IsRelativeAppPath(const std::string& url) {
  if (url.empty() || url[0] == '/' || url[0] == '\\') return false;
  if (url.find("//") != std::string::npos || url.find('\\') != std::string::npos) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  // A scheme ("http:", "javascript:") is a ":" before any "/", "?" or "#".
  const std::size_t colon = url.find(':');
  // When none of the three delimiters occurs, find_first_of returns npos and any colon counts as a
  // scheme. "javascript:x" is refused, while "pacs/list?t=a:b" passes because its slash comes
  // before the colon.
  if (colon != std::string::npos && colon < url.find_first_of("/?#")) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The page

TWebSettingsHtmlObject::TWebSettingsHtmlObject(TDynamicHtmlObject* parent) : TWebPage(parent) {
  // The name is also a part of the page's address, as PageRoot and PagePath build their links from
  // it.
  Name = "websettings";
}

// Defined here, below TAnnotationChoices, so that the type is complete where the cached choices
// are destroyed.
TWebSettingsHtmlObject::~TWebSettingsHtmlObject() = default;

TDefaultWebSettingsHtmlObject::TDefaultWebSettingsHtmlObject(TDynamicHtmlObject* parent)
    : TWebSettingsHtmlObject(parent) {
  // The base constructor has already set its own name, so this assignment must come after it, in
  // the body.
  Name = "defaultwebsettings";
  // Switches the inherited code to the shared defaults: PageUserID stays empty, the right
  // "admin_isadmin" suffices for a save, and a save reloads the sessions of everybody.
  EditDefaults = true;
}

// A parameter that was not sent and a request without parameters read the same here if Value gives
// an empty text for an unknown name, so callers test for emptiness.
std::string TWebSettingsHtmlObject::Param(const std::string& name) const {
  return Request().Params ? Request().Params->Value(name) : std::string();
}

// The word in front of the first slash: "visit/addsettings" gives "visit", which tells a save
// which form it came from. A command without a slash gives an empty text, which the command table
// maps to the global form.
std::string TWebSettingsHtmlObject::FirstSegment() const {
  const std::size_t slash = command_.find('/');
  return slash == std::string::npos ? std::string() : command_.substr(0, slash);
}

// Address of the page itself with a closing slash, for example the base address followed by
// "account/websettings/". Menu links and redirects append a command word to it.
std::string TWebSettingsHtmlObject::PageRoot() const {
  return Request().BaseURL + (Parent ? Parent->Name : std::string()) + "/" + Name + "/";
}

// The page address without a closing slash, extended by the first command segment when the command
// has one. For "globaltemplates/edittemplate" it ends in "/globaltemplates", so links built from
// it stay below the same menu word.
std::string TWebSettingsHtmlObject::PagePath() const {
  const std::string first = FirstSegment();
  std::string path = Request().BaseURL + (Parent ? Parent->Name : std::string()) + "/" + Name;
  if (command_.find('/') != std::string::npos) path += "/" + first;
  return path;
}

// A member that runs with the page party's settings loaded: the load is
// part of the command, so a failing read is answered as the command's
// failure, and a refused command reads nothing.
template <auto Member>
int TWebSettingsHtmlObject::RunLoaded(THtmlObject& page, const std::string& command) {
  // The cast relies on the table being used for pages of this class. PageUserID must already be
  // set by BeforeCommand, since the load on the next line uses it. A form that is run again during
  // a save passes through here too and rebuilds SettingsList and its index, so no reference into
  // them may be held across such a run.
  auto& self = static_cast<TWebSettingsHtmlObject&>(page);
  self.LoadSettings(self.PageUserID);
  return RunMember<Member>(page, command);
}

const TPageCommands* TWebSettingsHtmlObject::CommandTable() const {
  using W = TWebSettingsHtmlObject;
  // Commands that write are refused for any method but POST as well, since
  // the session cookie also comes with a top-level GET from another site.
  static constexpr std::string_view kShared = "CallFunctionAndSetResultType";
  // The command words are shared knowledge: kMenu uses them to mark the active line, kEditors uses
  // some as page words, and RefusedField looks for the row of a form by its word and the effect
  // kShows. A new form that saves through "addsettings" needs such a row, or its fields are
  // refused on saving.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunLoaded<&W::ShowGlobalSettings>, "ShowGlobalSettings"},
      {kAnyMethod, "global", "", RunLoaded<&W::ShowGlobalSettings>, "ShowGlobalSettings"},
      {kAnyMethod, "risstart", "", RunLoaded<&W::ShowRISStartSettings>, "ShowRISStartSettings"},
      {kAnyMethod, "rispat", "", RunLoaded<&W::ShowRISPatientsSettings>, "ShowRISPatientsSettings"},
      {kAnyMethod, "visit", "", RunLoaded<&W::ShowRISVisitSettings>, "ShowRISVisitSettings"},
      {kAnyMethod, "servepis", "", RunLoaded<&W::ShowRISServiceEpisodeSettings>,
       "ShowRISServiceEpisodeSettings"},
      {kAnyMethod, "imgserreq", "", RunLoaded<&W::ShowRISISRSettings>, "ShowRISISRSettings"},
      {kAnyMethod, "reqpro", "", RunLoaded<&W::ShowRISReqProcSettings>, "ShowRISReqProcSettings"},
      {kAnyMethod, "schproste", "", RunLoaded<&W::ShowRISSchedProcStepSettings>,
       "ShowRISSchedProcStepSettings"},
      {kAnyMethod, "mwlcal", "", RunLoaded<&W::ShowRISMWLCalSettings>, "ShowRISMWLCalSettings"},
      {kAnyMethod, "visitcal", "", RunLoaded<&W::ShowRISVisitCalSettings>, "ShowRISVisitCalSettings"},
      {kPost, "addsettings", "", RunLoaded<&W::SaveWebSettings>, "SaveWebSettings", kChanges},
      {kAnyMethod, "pacsquery", "", RunLoaded<&W::ShowPACSQuerySettings>, kShared},
      {kAnyMethod, "pacspat", "", RunLoaded<&W::ShowPACSPatientSettings>, kShared},
      {kAnyMethod, "pacsviewercommon", "", RunLoaded<&W::ShowViewerSettings>, kShared},
      {kAnyMethod, "pacsviewerannotation", "", RunLoaded<&W::ShowAnnotations>, kShared},
      {kAnyMethod, "editpacsvieweranno", "", RunLoaded<&W::ShowAnnotationForm>, kShared},
      {kPost, "insertpacsvieweranno", "", RunLoaded<&W::InsertAnnotation>, kShared, kChanges},
      {kAnyMethod, "globaltemplates", "", RunLoaded<&W::ShowTemplates>, kShared},
      {kAnyMethod, "edittemplate", "", RunLoaded<&W::EditTemplate>, kShared},
      {kPost, "inserttemplate", "", RunLoaded<&W::InsertTemplate>, kShared, kChanges},
      {kAnyMethod, "deletetemplate", "", RunLoaded<&W::DeleteTemplate>, kShared},
      {kAnyMethod, "realdeletetemplate", "", RunLoaded<&W::RealDeleteTemplate>, kShared, kChanges},
  };
  static constexpr TPageCommands kTable{"TWebSettingsHtmlObject", kRows, "", kLastSegment};
  return &kTable;
}

void TWebSettingsHtmlObject::BeforeCommand(const std::string& command) {
  // Must run before any command member. command_ feeds FirstSegment and PagePath, word_ feeds the
  // menu.
  command_ = command;
  word_ = LastCommandSegment(command);
  // The empty id stands for the shared defaults, whose rows have no user id in the database. The
  // defaults page gets it, and so does a request without a session, which SaveFields later refuses
  // to write for.
  PageUserID = EditDefaults || !Session ? std::string() : Session->UserID;
  GlobalLog().Debug(std::string(kLogTag) + "Local user id: " + PageUserID + ".");
}

void TWebSettingsHtmlObject::LoadSettings(const std::string& userId) {
  // Emptied before the database is looked at, so a load that finds no database or no rows leaves a
  // page without settings instead of the previous ones.
  SettingsList.clear();
  settingsIndex_.clear();
  if (!Request().DB) return;
  std::unique_ptr<TBaseDataList> rows = Request().DB->GetUserSettings(userId);
  if (!rows) return;
  for (int i = 0; i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    // The columns are read by position: module, name, value. A row with "global", "layout" and
    // "layouts/x/" becomes "global.layout=layouts/x/".
    const std::string key = row.GetItem(0).GetAsString() + "." + row.GetItem(1).GetAsString();
    // The size before the push is the position the line is about to take, so the index must be
    // filled first. If two rows differ in letter case only, emplace keeps the first, and lookups
    // find that one while both remain in the list.
    settingsIndex_.emplace(LowerAscii(key), SettingsList.size());
    SettingsList.push_back(key + "=" + row.GetItem(2).GetAsString());
  }
}

// Finds the key in any letter case. A missing row and a stored empty value both come back as an
// empty text; HasSetting tells them apart.
std::string TWebSettingsHtmlObject::SettingValue(const std::string& key) const {
  const auto it = settingsIndex_.find(LowerAscii(key));
  return it == settingsIndex_.end() ? std::string() : std::string(ValueOf(SettingsList[it->second]));
}

// Reports the presence of a row, even one that holds an empty value.
bool TWebSettingsHtmlObject::HasSetting(const std::string& key) const {
  return settingsIndex_.count(LowerAscii(key)) > 0;
}

// ---------------------------------------------------------------------------
// Menu

void TWebSettingsHtmlObject::RenderBeforeChildren() {
  const std::string web = T("Web");
  // The personal page hangs below the parent "account". That decides the caption, while
  // EditDefaults decides whose rows are edited.
  const bool personal = Parent && Parent->Name == "account";
  // When another page is being shown, this one contributes a single link to itself and stops. The
  // full menu below is built when this page is the target.
  if (TargetObject != this) {
    // "Settings" leads to the account form when the user may change it,
    // and "Admin" to the administration's home: the other pages of each
    // link this one, or no click reaches it.
    AddSubMenuItem(web, T(personal ? "Personal Web Application Settings" : "Global Web Application Settings"),
                   PageRoot(), false, {});
    return;
  }
  AddSubMenuItem(web, T(personal ? "Personal Web Application Settings" : "Global Web Application Settings"),
                 "", true, {});
  std::string activeSub;
  const std::string activeGroup = GroupOf(word_, &activeSub);
  const std::string root = PageRoot();
  std::string lastGroup, lastSub;
  for (const TMenuRow& row : kMenu) {
    const std::string group = T(row.Group);
    // Compares text, not pointers, because lastGroup is a string. The heading appears at the first
    // row of a group and is marked active when the current command belongs to that group.
    if (row.Group != lastGroup) {
      AddSubMenuItem(group, "", "", activeGroup == row.Group, {web});
      lastGroup = row.Group;
      // Without this a subgroup with the same name in the next group would be taken for the one
      // already written and would get no heading there.
      lastSub.clear();
    }
    // The path holds the translated captions of the parent entries, so it must use the same T
    // texts that the headings were added with.
    std::vector<std::string> path = {web, group};
    if (*row.SubGroup) {
      const std::string sub = T(row.SubGroup);
      if (row.SubGroup != lastSub) {
        AddSubMenuItem(sub, "", "", activeGroup == row.Group && activeSub == row.SubGroup, path);
        lastSub = row.SubGroup;
      }
      path.push_back(sub);
    }
    // The link is the page root plus the command word, for example "websettings/" followed by
    // "visit/". The posted command then starts with that word, and the save can tell the form from
    // it.
    AddSubMenuItem(T(row.Item), "", root + row.Link, ActiveFor(row, word_), path);
  }
}

// ---------------------------------------------------------------------------
// Form helpers

std::unique_ptr<TAdminForm> TWebSettingsHtmlObject::NewSettingsForm(const std::string& title) {
  auto form = std::make_unique<TAdminForm>();
  form->SetTitle(T(title));
  form->SetSubmitCaption(T("Save"));
  // The save learns its form from the first segment of the command, as in "visit/addsettings". The
  // action must therefore be posted below the address of the form's own word.
  form->SetAction("addsettings");
  // Neither "backurl" nor "token" contains a dot. RefusedField and SaveFields pass over such
  // names, so the two travel with the settings without being stored as one.
  form->AddHidden("backurl", Param("backurl"));
  form->AddHidden("token", ConfirmToken());
  return form;
}

void TWebSettingsHtmlObject::AddSelect(TAdminForm& form, const std::string& label, const std::string& key,
                                       std::vector<std::string> options, bool withDefault,
                                       const std::string& description) {
  // The key is both the field name and the key of the setting. The label is translated here, but
  // the options must arrive as "value=caption" with the caption already translated.
  auto select = std::make_unique<TSelectHtmlFormField>(T(label), key, description, "");
  // Choosing this option posts an empty value, and SaveFields answers that by deleting the stored
  // row, so the setting falls back to its default.
  if (withDefault) select->Options.push_back("=" + T("Default"));
  for (std::string& option : options) select->Options.push_back(std::move(option));
  // The first option is chosen before the stored value is applied, so the select has a starting
  // choice when nothing is stored.
  select->SetSelectedIndex(0);
  select->SelectValue(SettingValue(key));
  form.AddField(std::move(select));
}

void TWebSettingsHtmlObject::AddFieldSelect(TAdminForm& form, const std::string& label,
                                            const std::string& key, TSearchFieldDefs& catalogue, int boxes,
                                            int perRow, bool translateFixed, bool shortClass) {
  // The two fixed lines go in before Fill, which puts the catalogue's own entries from index 2
  // onwards. The loop below and the default query list of ShowPACSQuerySettings both count on that
  // position.
  catalogue.Add("=" + (translateFixed ? T("Default") : std::string("Default")));
  catalogue.Add("hidden=" + (translateFixed ? T("Don't Display") : std::string("Don't Display")));
  catalogue.Fill(*Request().DB);
  // Translates the captions behind the first "=" in place, so a caller that keeps the catalogue
  // sees translated lines. The fixed lines are skipped because translateFixed has already decided
  // about them.
  for (std::size_t i = 2; i < catalogue.Lines.size(); ++i) {
    std::string& line = catalogue.Lines[i];
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) line = line.substr(0, eq + 1) + T(line.substr(eq + 1));
  }
  // The grid writes captions as they are: stored names (saved queries)
  // are escaped here. The catalogue keeps the plain texts for other
  // selects, which escape themselves.
  auto choices = std::make_shared<std::vector<std::string>>();
  // The escaped captions go into a separate list and the part in front of "=" is copied unchanged,
  // as it is the value that gets stored.
  for (const std::string& line : catalogue.Lines) {
    const std::size_t eq = line.find('=');
    choices->push_back(eq == std::string::npos ? EscapeHtml(line)
                                               : line.substr(0, eq + 1) + EscapeHtml(line.substr(eq + 1)));
  }
  // The field points at both lists, which the page keeps until it has
  // rendered.
  auto values = std::make_shared<std::vector<std::string>>(GetFieldSelectValues(key));
  auto field = std::make_unique<TMulitFieldSelectHtmlFormField>(T(label), key, "", *choices, *values);
  // GetFieldSelectValues returns eight values in any case, while a grid may show four boxes. The
  // number of boxes is what this call sets.
  field->SetFieldCount(boxes);
  field->SetColumnsPerRow(perRow);
  if (shortClass) field->AddAttribute("class=\"short\"");
  keepAlive_.push_back(choices);
  keepAlive_.push_back(values);
  form.AddField(std::move(field));
}

void TWebSettingsHtmlObject::ShowForm(TAdminForm& form) {
  std::string html;
  // While RefusedField runs the form, its markup goes to collected_ and no answer is written. A
  // form that saves through "addsettings" must therefore end in this method, or the check finds
  // none of its fields.
  if (collecting_) {
    form.GetHtml(collected_);
    return;
  }
  // Set by SaveFields just before it runs the form again after a refused post, so it appears above
  // the form in the same response.
  if (!refusal_.empty()) html += "<div class=\"alert alert-danger\">" + EscapeHtml(refusal_) + "</div>\r\n";
  // The text arrives in the address, put there by RedirectAfterSave, and is escaped because the
  // address can hold anything.
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n";
  form.GetHtml(html);
  AnswerContent(html);
}

// Reads the keys prefix.1 to prefix.8. Empty places stay in the list, so the value at index 0
// belongs to the first box, index 1 to the second, and so on.
std::vector<std::string> TWebSettingsHtmlObject::GetFieldSelectValues(const std::string& prefix) const {
  std::vector<std::string> values;
  for (int i = 1; i <= 8; ++i) values.push_back(SettingValue(prefix + "." + std::to_string(i)));
  return values;
}

// ---------------------------------------------------------------------------
// Forms of plain keys

void TWebSettingsHtmlObject::ShowGlobalSettings() {
  auto form = NewSettingsForm("Web Global Settings");
  std::vector<std::string> layouts;
  for (const std::string& line : GetLayoutList()) {
    const std::string folder(NameOf(line));
    // The stored value is the folder with its path and closing slash: a folder "blue" gives the
    // option "layouts/blue/=blue". SaveFields copies the same value into the layout cookie.
    layouts.push_back("layouts/" + folder + "/=" + folder);
  }
  AddSelect(*form, "Layout", "global.layout", layouts);
  AddSelect(*form, "Default web page", "global.defaultpage",
            {"admin=" + T("Administration page"), "pacs=" + T("PACS page"), "ris=" + T("RIS page")});
  std::vector<std::string> languages;
  try {
    TTranslator& translator = Translator();
    for (int i = 0; i < translator.GetLanguageCount(); ++i) {
      if (auto language = translator.GetLanguage(i))
        languages.push_back(language->Code() + "=" + language->EnglishName() + " - " +
                            language->NativeName());
    }
  } catch (const std::exception&) {
    // No translator in this process: no language to offer.
  }
  AddSelect(*form, "Language", "global.language", languages);
  AddSelect(*form, "Date format", "global.dateformat",
            {"d/m/y=d/m/y", "m/d/y=m/d/y", "y/m/d=y/m/d", "dd/mm/yyyy=dd/mm/yyyy", "mm/dd/yyyy=mm/dd/yyyy",
             "yyyy/mm/dd=yyyy/mm/dd"});
  // Options are split at the first "=", so "/=/" stores a slash and shows a slash, and ",=," in
  // the decimal list works the same way.
  AddSelect(*form, "Date separator", "global.dateseparator", {".=.", "/=/", "-=-"});
  AddSelect(*form, "Time separator", "global.timeseparator", {":=:", ".=."});
  AddSelect(*form, "Decimal separator", "global.decimalseparator", {".=.", ",=,"});
  const std::vector<std::string> trueFalse = {"true=" + T("True"), "false=" + T("False")};
  AddSelect(*form, "Add wildcard to name fields", "global.addwildcard", trueFalse);
  // The numbers are positions in the name: 1 family, 2 given, 3 middle, 4 prefix, 5 suffix, as the
  // captions show. The stored value is the pattern itself, which ShowCalendarForm passes to
  // FormatPersonName.
  AddSelect(*form, "Person's name format", "global.personname",
            {"{1}, {2}, {3}, {4}, {5}=" + T("Family name") + ", " + T("Given name") + ", " +
                 T("Middle name") + ", " + T("Prefix") + ", " + T("Suffix"),
             "{4} {2} {3} {1} {5}=" + T("Prefix") + " " + T("Given name") + " " + T("Middle name") + " " +
                 T("Family name") + " " + T("Suffix"),
             "{1}, {2}=" + T("Family name") + ", " + T("Given Name"),
             "{2} {1}=" + T("Given name") + " " + T("Family Name")});
  AddSelect(*form, "Use person's name format for form fields", "global.personnameformfields", trueFalse);
  AddSelect(*form, "Number of person's name form fields", "global.personnamecount", {"1=1", "2=2", "3=3"});
  AddSelect(*form, "Use select list for physicians' names", "global.selectlistphysician", trueFalse);
  AddSelect(*form, "Help", "global.help", {"embedded=" + T("Embedded"), "window=" + T("Own window")});
  ShowForm(*form);
}

void TWebSettingsHtmlObject::ShowPACSQuerySettings() {
  auto form = NewSettingsForm("Web Query Settings");
  // AddFieldSelect copies what its grid needs, yet the catalogues are kept until the end because
  // the first one is read again for the default query.
  std::vector<std::unique_ptr<TSearchFieldDefs>> catalogues;
  const auto grid = [&](const char* label, const char* key, std::unique_ptr<TSearchFieldDefs> catalogue,
                        int boxes, int perRow, bool shortClass) {
    // Passes false for translateFixed, so on this page "Default" and "Don't Display" appear
    // untranslated in the grids, while the entries filled from the catalogue are translated.
    AddFieldSelect(*form, label, key, *catalogue, boxes, perRow, false, shortClass);
    catalogues.push_back(std::move(catalogue));
  };
  // Must remain the first grid: the default query further down takes its choices from the front of
  // the list of catalogues.
  grid("Query shortcuts", "pacs.queryshortcuts", std::make_unique<TQueryShortcuts>(), 8, 2, false);
  grid("Search fields", "pacs.searchfields", std::make_unique<TQuerySearchFieldDefs>(), 8, 2, false);
  grid("Result Patient Header", "pacs.resultpatientheader", std::make_unique<TPACSPatientsSearchFieldDefs>(),
       4, 4, true);
  grid("Result Patient Details", "pacs.resultpatientdetails",
       std::make_unique<TPACSPatientsSearchFieldDefs>(), 4, 4, true);
  grid("Result Study Header", "pacs.resultstudyheader", std::make_unique<TPACSStudySearchFieldDefs>(), 4, 4,
       true);
  grid("Result Study Details", "pacs.resultstudydetails", std::make_unique<TPACSStudySearchFieldDefs>(), 4, 4,
       true);
  grid("Result Series Header", "pacs.resultseriesheader", std::make_unique<TPACSSeriesSearchFieldDefs>(), 4,
       4, true);
  grid("Result Series Details", "pacs.resultseriesdetails", std::make_unique<TPACSSeriesSearchFieldDefs>(), 4,
       4, true);
  // The saved queries again, from the third line on (past "Default" and
  // "Don't Display"), already translated.
  std::vector<std::string> queries = {"none=" + T("None")};
  const TSearchFieldDefs& shortcuts = *catalogues.front();
  for (std::size_t i = 2; i < shortcuts.Lines.size(); ++i) queries.push_back(shortcuts.Lines[i]);
  AddSelect(*form, "Default query", "pacs.defaultquery", queries);
  AddSelect(*form, "Order result", "pacs.orderresult",
            {"none=" + T("None"), "patname=" + T("Patient's name"),
             "studydateasc=" + T("Study date ascending"), "studydatedesc=" + T("Study date descending"),
             "seriesdateasc=" + T("Series date ascending"), "seriesdatedesc=" + T("Series date descending")});
  AddSelect(*form, "Search result format", "pacs.queryresultformat",
            {"expanded=" + T("Expanded"), "collapsed=" + T("Collapsed")});
  // Brings its own empty option, shown as "None", so the select is added without the usual
  // "Default". Choosing it posts an empty value and removes the stored row.
  std::vector<std::string> burners = {"=" + T("None")};
  std::unique_ptr<TBaseDataList> rows = Request().DB->OpenSQL(
      "SELECT r.ID, r.LOGINNAME, r.REALNAME, r.AETITLE, r.IPADDRESS, r.IPPORT , r.MODALITY FROM USERS r "
      "where "
      "(r.USERTYPE = :1) and (r.AETITLE <> '') and (r.IPADDRESS <> '') and (r.IPPORT <> '') order by "
      "r.loginname",
      {"DicomBurner"}, TDBInterface::kMaxRows);
  // A missing result is treated like an empty one and leaves "None" as the sole choice. The
  // positions below follow the column list of the query: 0 is the id, 2 the real name, 3 the AE
  // title.
  for (int i = 0; rows && i < rows->GetCount(); ++i) {
    const TBaseDataset& row = rows->GetItem(i);
    const std::string realName = row.GetItem(2).GetAsString();
    // The id is stored, so renaming the burner does not break the setting. The AE title serves as
    // caption when no real name is entered, and the query guarantees that it is not empty.
    burners.push_back(row.GetItem(0).GetAsString() + "=" +
                      (realName.empty() ? row.GetItem(3).GetAsString() : realName));
  }
  AddSelect(*form, "Default Burner", "pacs.defaultburner", burners, false);
  ShowForm(*form);
}

void TWebSettingsHtmlObject::ShowViewerSettings() {
  // Shows one of the two field sets, depending on whether the chosen viewer's value contains
  // "OHIF". The class names must match those given to SetCssClass below. Hidden sets are still
  // part of the form, so their values are posted and saved as well.
  AddHeadHtml(
      "<script type=\"text/javascript\">\r\n"
      "function toggleviewertype() {\r\n"
      "  var select = document.getElementById('viewer.viewer');\r\n"
      "  var ohif = select && select.value.indexOf('OHIF') >= 0;\r\n"
      "  var sets = document.querySelectorAll('fieldset.WebGL, fieldset.OHIF');\r\n"
      "  for (var i = 0; i < sets.length; i++) sets[i].style.display = 'none';\r\n"
      "  var shown = document.querySelectorAll(ohif ? 'fieldset.OHIF' : 'fieldset.WebGL');\r\n"
      "  for (var j = 0; j < shown.length; j++) shown[j].style.display = '';\r\n"
      "}\r\n"
      "window.addEventListener('load', toggleviewertype);\r\n"
      "</script>\r\n");
  auto form = NewSettingsForm("Web Viewer Settings");
  std::vector<std::string> viewers;
  // With an error code the iterator for a missing folder is simply empty instead of throwing, and
  // the page then offers "Default" alone.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Request().DataDir + "web/viewer/", error)) {
    const std::string name = entry.path().filename().string();
    // Skips entries that start with a dot and anything that is not a folder.
    if (name.empty() || name[0] == '.' || !entry.is_directory(error)) continue;
    // Stored as the viewer folder with backslashes; readers only look for
    // the folder's name in it.
    viewers.push_back("viewer\\" + name + "\\=" + name);
  }
  // The order in which a directory is read is unspecified; sorting gives the same list on each
  // visit.
  std::sort(viewers.begin(), viewers.end());
  {
    // Built here instead of through AddSelect because the onchange attribute has to be set before
    // the form takes over the field.
    auto select = std::make_unique<TSelectHtmlFormField>(T("Viewer"), "viewer.viewer", "", "");
    select->Options.push_back("=" + T("Default"));
    for (const std::string& v : viewers) select->Options.push_back(v);
    select->SetSelectedIndex(0);
    select->SelectValue(SettingValue("viewer.viewer"));
    select->AddAttribute("onchange=\"toggleviewertype()\"");
    form->AddField(std::move(select));
  }
  // Works like AddSelect but hands the select back, so that it can go into a field set instead of
  // straight into the form.
  const auto makeSelect = [&](const std::string& label, const std::string& key,
                              std::vector<std::string> options) {
    auto select = std::make_unique<TSelectHtmlFormField>(T(label), key, "", "");
    select->Options.push_back("=" + T("Default"));
    for (std::string& o : options) select->Options.push_back(std::move(o));
    select->SetSelectedIndex(0);
    select->SelectValue(SettingValue(key));
    return select;
  };
  const std::vector<std::string> trueFalse = {"true=" + T("True"), "false=" + T("False")};
  auto webgl = std::make_unique<THtmlFieldSet>();
  webgl->SetCssClass("WebGL");
  webgl->AddField(
      makeSelect("Rows x Columns", "viewer.rowsxcolumns",
                 {"1x1=1x1", "1x2=1x2", "2x1=2x1", "2x2=2x2", "2x3=2x3", "3x3=3x3", "3x4=3x4", "4x4=4x4"}));
  webgl->AddField(makeSelect("Start Viewer Fullscreen", "viewer.startfullscreen", trueFalse));
  webgl->AddField(makeSelect("Show Scale", "viewer.showscale", trueFalse));
  webgl->AddField(makeSelect("Show Annotations", "viewer.showanno", trueFalse));
  webgl->AddField(makeSelect("Localizer Position", "viewer.localizerpos",
                             {"none=" + T("Hide"), "topleft=" + T("Top Left"), "topright=" + T("Top Right"),
                              "downleft=" + T("Down Left"), "downright=" + T("Down Right")}));
  webgl->AddField(
      makeSelect("Scroll by", "viewer.wheelscrollby", {"image=" + T("Image"), "row=" + T("Row")}));
  auto preview = std::make_unique<TGroupedMultiCheckboxHtmlFormField>(T("Show Instance Preview"),
                                                                      "viewer.modalityinstancepreview", "");
  preview->SetColumnCount(4);
  std::vector<std::string> modalities;
  const TModalityList& list = Modalities();
  for (std::size_t i = 0; i < list.GetCount(); ++i) modalities.push_back(list.GetLine(i));
  std::sort(modalities.begin(), modalities.end());
  std::vector<std::string> seen;
  auto hidden = std::make_unique<THiddenInputsField>();
  for (const std::string& line : modalities) {
    const std::string code(NameOf(line));
    // A code may occur in more than one line of the modality list. A second box would post under
    // the same key, so the first line of a code is the one used.
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
    seen.push_back(code);
    const std::string key = "viewer.modalityinstancepreview." + code;
    // The empty hidden field comes first in the post, a ticked box's "t"
    // after it; the save takes the last value of a name.
    hidden->Names.push_back(key);
    // The stored value for a ticked box is "t". Anything else, including no row at all, shows the
    // box empty.
    preview->AddItem(EscapeHtml(T(std::string(ValueOf(line)))), key, "", SettingValue(key) == "t", "");
  }
  // Has to be added before the boxes. For a ticked box the post then holds "key=" followed by
  // "key=t", and PostedFields keeps "t". An unticked box leaves just "key=", whose empty value
  // deletes the row.
  webgl->AddField(std::move(hidden));
  webgl->AddField(std::move(preview));
  form->AddFieldSet(std::move(webgl));
  auto ohif = std::make_unique<THtmlFieldSet>();
  ohif->SetCssClass("OHIF");
  ohif->AddField(makeSelect("Query type", "viewer.querytype",
                            {"ohif=" + T("OHIF"), "compact=" + T("Only Study"), "full=" + T("Show Series")}));
  form->AddFieldSet(std::move(ohif));
  ShowForm(*form);
}

void TWebSettingsHtmlObject::ShowRISStartSettings() {
  auto form = NewSettingsForm("RIS Start Page Settings");
  AddSelect(*form, "Worlist Past Days Count", "risstart.spslisttimerange", {"1=1", "2=2", "3=3"});
  ShowForm(*form);
}

void TWebSettingsHtmlObject::ShowRISMWLCalSettings() {
  ShowCalendarForm("RIS MWL Calendar Settings", "mwlcal");
}

void TWebSettingsHtmlObject::ShowRISVisitCalSettings() {
  ShowCalendarForm("RIS Visit Calendar Settings", "visitcal");
}

// One form for both calendars. The prefix, "mwlcal" or "visitcal", starts each key, so the two
// keep separate settings, and the choice of a station is added for "mwlcal" alone.
void TWebSettingsHtmlObject::ShowCalendarForm(const std::string& title, const std::string& prefix) {
  auto form = NewSettingsForm(title);
  AddSelect(*form, "Calendar range", prefix + ".calrange",
            {"day=" + T("One day"), "nextfourdays=" + T("Next four days"), "fivedays=" + T("Five days"),
             "week=" + T("One week"), "month=" + T("One month")});
  AddSelect(
      *form, "Default duration", prefix + ".duration",
      {"1=" + T("One minute"), "10=" + T("Ten minutes"), "15=" + T("Fifteen minutes"),
       "20=" + T("Twenty minutes"), "30=" + T("Thirty minutes"), "45=" + T("Fourty-five minutes"),
       "60=" + T("Sixty minutes"), "90=" + T("Ninety minutes"), "120=" + T("One hundred twenty minutes")},
      true, T("The default duration of a scheduled procedure step."));
  // Offers the hours 0 to 23 with the plain number as value and caption, and the same list serves
  // the first and the last hour.
  std::vector<std::string> hours;
  for (int h = 0; h <= 23; ++h) hours.push_back(std::to_string(h) + "=" + std::to_string(h));
  AddSelect(*form, "First detail hour", prefix + ".firsthour", hours);
  AddSelect(*form, "Last detail hour", prefix + ".lasthour", hours);
  std::vector<std::string> heights;
  for (const char* h : {"200px", "300px", "400px", "500px", "600px", "700px", "800px", "900px", "1000px",
                        "1200px", "1400px", "1600px", "2000px"})
    heights.push_back(std::string(h) + "=" + h);
  AddSelect(*form, "Calendar height", prefix + ".calheight", heights);
  // Takes the name pattern from the settings of the current session, not from the rows being
  // edited, since it affects how this page looks to the person using it.
  std::string pattern = Session ? Session->Settings.GetValue("global.personname") : std::string();
  // Without a stored pattern all five parts of the name are shown, separated by commas.
  if (pattern.empty()) pattern = "{1}, {2}, {3}, {4}, {5}";
  std::vector<std::string> physicians = {"all=" + T("All available physicians")};
  // Offers users whose column "useinris" holds "t", ordered by real name. A missing result leaves
  // just the entry for all physicians.
  std::unique_ptr<TBaseDataList> users =
      Request().DB->SelectByField("users", "useinris", "t", TDBInterface::kMaxRows, "realname");
  for (int i = 0; users && i < users->GetCount(); ++i) {
    const TRepDataItem* name = users->GetItem(i).FindItem("realname");
    const std::string realName = name ? name->GetAsString() : std::string();
    // The stored value is the name as the database holds it, and the pattern shapes the caption
    // alone. Changing the name format therefore does not invalidate a saved choice.
    physicians.push_back(realName + "=" + FormatPersonName(realName, pattern));
  }
  AddSelect(*form, "Default physician", prefix + ".physician", physicians);
  if (prefix == "mwlcal") {
    std::vector<std::string> stations = {"all=" + T("All available stations")};
    std::unique_ptr<TBaseDataList> nodes =
        Request().DB->SelectByField("users", "usertype", "DICOMModality", TDBInterface::kMaxRows, "aetitle");
    for (int i = 0; nodes && i < nodes->GetCount(); ++i) {
      const TRepDataItem* ae = nodes->GetItem(i).FindItem("aetitle");
      const TRepDataItem* name = nodes->GetItem(i).FindItem("realname");
      const std::string aeTitle = ae ? ae->GetAsString() : std::string();
      // The AE title is what gets stored, under the key "mwlcal.modality"; the station name is
      // there for the reader.
      stations.push_back(aeTitle + "=" + T("AE Title") + ": " + aeTitle + ", " + T("Station name") + ": " +
                         (name ? name->GetAsString() : std::string()));
    }
    AddSelect(*form, "Default station", "mwlcal.modality", stations);
  }
  ShowForm(*form);
}

// ---------------------------------------------------------------------------
// Display-field editors

std::vector<std::string> TWebSettingsHtmlObject::GetDisplayFieldSettings(const std::string& pageWord) const {
  // Cuts the prefix off, so the stored line "visit.displayfields.00100010=2" is returned as
  // "00100010=2". The page word must match the stored spelling in letter case.
  const std::string prefix = pageWord + kDisplayFields;
  std::vector<std::string> values;
  for (const std::string& line : SettingsList) {
    if (StartsWith(line, prefix)) values.push_back(line.substr(prefix.size()));
  }
  return values;
}

namespace {

// Collects "key=count" lines for the fields of a template that can hold more than one value. Keys
// are tag texts joined by "_" along the nesting, the same form in which the display-field settings
// name them.
void WalkMultiplicities(const TDicomDataset& dataset, const std::string& prefix,
                        std::vector<std::string>& out) {
  const TDataDictionary& dictionary = DataDictionary();
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    const std::string key = prefix + TagToTagText(tag);
    if (element.GetValueRep() == VR_SQ) {
      // A sequence without an item has no first item to descend into, so it adds no line and
      // nothing below it is looked at.
      if (element.GetValueCount() < 1) continue;
      int count = dictionary.GetValueMultiplicity(tag);
      // An entry in this list takes precedence over the multiplicity from the dictionary.
      if (const auto listed = SequenceMultiplicityList().GetMultiplicity(TagToTagText(tag))) count = *listed;
      // A count of -1 means no fixed number, so the editor needs a starting one: 3 in general, 1
      // for the scheduled specimen sequence.
      if (count == -1) count = tag == tags::ScheduledSpecimenSequence ? 1 : 3;
      // A count of 1 is normally left out, as there is nothing to repeat. The specimen sequence is
      // written even with 1.
      if (count != 1 || tag == tags::ScheduledSpecimenSequence)
        out.push_back(key + "=" + std::to_string(count));
      // The first item stands for all items of the sequence. Its fields get the sequence's key and
      // an underscore in front, so a field X inside the sequence S is listed as "S_X".
      WalkMultiplicities(element.GetItem(0), key + "_", out);
      continue;
    }
    // These three attributes get no line, inside sequences as well as at the top level, since the
    // check runs on each level of the recursion.
    if (tag == 0x00080005 || tag == 0x00400001 || tag == 0x00400010) continue;
    int count = dictionary.GetValueMultiplicity(tag);
    // An open-ended multiplicity becomes 3 here too. A count of 1 is then dropped on the next
    // line, so a single-valued field does not appear in the list.
    if (count == -1) count = 3;
    if (count != 1) out.push_back(key + "=" + std::to_string(count));
  }
}

// Ties a page word to what its editor needs. MakeDefs creates a new object owned by the caller on
// each call, while Template hands out a reference to a dataset that the page does not own.
struct TEditorPage {
  const char* Word;
  const char* Title;
  std::unique_ptr<TDisplayFieldDefs> (*MakeDefs)(const std::string& language);
  const TDicomDataset& (*Template)();
};

// Gives the different definition classes one common function type, so that their makers fit into a
// plain table of pointers.
template <class TDefs>
std::unique_ptr<TDisplayFieldDefs> MakeDefs(const std::string& language) {
  return std::make_unique<TDefs>(language);
}

// The word is at once the command, the prefix of the stored keys and the search key of
// ShowDisplayFieldEditor. "rispat" and "pacspat" share definitions and template; because their
// words differ, their settings are still stored apart.
const TEditorPage kEditors[] = {
    {"rispat", "RIS Patient's Settings", &MakeDefs<TRISPatientDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISPatientTemplate(); }},
    {"pacspat", "PACS Patient's Edit Settings", &MakeDefs<TRISPatientDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISPatientTemplate(); }},
    {"visit", "RIS Visit Settings", &MakeDefs<TRISVisitDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISVisitTemplate(); }},
    {"servepis", "RIS Service Episode Settings", &MakeDefs<TRISServEpiDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISServiceEpisodeTemplate(); }},
    {"imgserreq", "RIS Imaging Service Request Settings", &MakeDefs<TRISImgServReqDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISImgServRequestTemplate(); }},
    {"reqpro", "RIS Requested Procedure Settings", &MakeDefs<TRISReqProcedureDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISRequestProcTemplate(); }},
    {"schproste", "RIS Scheduled Procedure Step Settings", &MakeDefs<TRISSchedProcStepDisplayFieldDefs>,
     []() -> const TDicomDataset& { return RISSchedProcStepTemplate(); }},
};

}  // namespace

// Starts the walk at the top level with an empty prefix, so the first tag text begins the key.
std::vector<std::string> TWebSettingsHtmlObject::GetMultiplicities(const TDicomDataset& dataset) {
  std::vector<std::string> list;
  WalkMultiplicities(dataset, "", list);
  return list;
}

// Lays the stored counts over those of the template. A row "visit.fieldmulti.K=5" turns a listed
// "K=3" into "K=5" and is appended when K is not listed, which happens for fields whose template
// count is 1.
void TWebSettingsHtmlObject::ApplyMultiplicitySettings(std::vector<std::string>& list,
                                                       const std::string& pageWord) const {
  const std::string prefix = pageWord + ".fieldmulti.";
  for (const std::string& line : SettingsList) {
    if (!StartsWith(line, prefix)) continue;
    const std::string key(NameOf(std::string_view(line).substr(prefix.size())));
    // The prefix contains no "=", so taking the value from the whole line gives the same result as
    // taking it from the shortened one.
    const std::string entry = key + "=" + std::string(ValueOf(line));
    auto it = std::find_if(list.begin(), list.end(), [&](const std::string& l) { return NameOf(l) == key; });
    if (it != list.end())
      *it = entry;
    else
      list.push_back(entry);
  }
}

void TWebSettingsHtmlObject::ShowDisplayFieldEditor(const std::string& title, const std::string& pageWord,
                                                    bool withSearchFields) {
  // pageWord has to be one of the words in kEditors, because the entry found is used below without
  // another test. A new editor page needs its row there first.
  const TEditorPage* page = nullptr;
  for (const TEditorPage& p : kEditors)
    if (pageWord == p.Word) page = &p;
  auto form = NewSettingsForm(title);
  // Declared outside the condition so that the catalogue lives until the form has been rendered,
  // not just until its field has been added.
  TRISPatientsSearchFieldDefs searchFields;
  if (withSearchFields)
    AddFieldSelect(*form, "Search fields", "rispat.searchfields", searchFields, 8, 2, true, false);
  const std::vector<std::string> values = GetDisplayFieldSettings(pageWord);
  std::vector<std::string> multiplicities = GetMultiplicities(page->Template());
  ApplyMultiplicitySettings(multiplicities, pageWord);
  std::unique_ptr<TDisplayFieldDefs> defs = page->MakeDefs(Language);
  // The saved positions are handed over before Fill runs, so they are known while the lines are
  // being built. Keep the two steps in this order.
  defs->FieldOrder = values;
  defs->Fill(*Request().DB);
  // The values, definitions and multiplicities are local to this method. Rendering is finished
  // inside ShowForm, while all of them still exist.
  auto field = std::make_unique<TDisplayFieldsCheckedHtmlFormField>(
      T("Edit field's position and multiplicity"), pageWord, T("Bold fields are required."), defs->Lines,
      values, defs->RequiredKeys, multiplicities);
  field->SetShowCaption(T("Default"));
  field->SetHideCaption(T("Hide"));
  form->AddField(std::move(field));
  ShowForm(*form);
}

// The one editor page that also offers the search field grid, whose key "rispat.searchfields" is
// fixed in ShowDisplayFieldEditor.
void TWebSettingsHtmlObject::ShowRISPatientsSettings() {
  ShowDisplayFieldEditor("RIS Patient's Settings", "rispat", true);
}
void TWebSettingsHtmlObject::ShowPACSPatientSettings() {
  ShowDisplayFieldEditor("PACS Patient's Edit Settings", "pacspat", false);
}
void TWebSettingsHtmlObject::ShowRISVisitSettings() {
  ShowDisplayFieldEditor("RIS Visit Settings", "visit", false);
}
void TWebSettingsHtmlObject::ShowRISServiceEpisodeSettings() {
  ShowDisplayFieldEditor("RIS Service Episode Settings", "servepis", false);
}
void TWebSettingsHtmlObject::ShowRISISRSettings() {
  ShowDisplayFieldEditor("RIS Imaging Service Request Settings", "imgserreq", false);
}
void TWebSettingsHtmlObject::ShowRISReqProcSettings() {
  ShowDisplayFieldEditor("RIS Requested Procedure Settings", "reqpro", false);
}
void TWebSettingsHtmlObject::ShowRISSchedProcStepSettings() {
  ShowDisplayFieldEditor("RIS Scheduled Procedure Step Settings", "schproste", false);
}

// Turns the posted positions into 1, 2, 3 and so on within each group of sibling fields. Each
// field gets a sort text made of its group, its padded position and its name; the texts are sorted
// and the fields numbered in that order. With X posted as 5 and Y as 2 on the same level, the
// texts ":005=…X" and ":002=…Y" put Y first, so Y becomes 1 and X becomes 2.
void TWebSettingsHtmlObject::RenumberDisplayFields(std::vector<TPostedField>& fields) {
  struct TLine {
    std::string Text;
    std::string Group;
    std::size_t Index;
  };
  std::vector<TLine> lines;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string& name = fields[i].Name;
    const std::size_t at = name.find(kDisplayFields);
    if (at == std::string::npos) continue;
    std::string sortValue;
    long long number = 0;
    if (ReadInteger(fields[i].Value, number)) {
      char buffer[32];
      // Pads to at least three digits, because the lines are compared as text: 5 becomes "005" and
      // sorts before "012", where "5" would sort after "12". The text order matches the numeric
      // one for 0 to 999.
      std::snprintf(buffer, sizeof buffer, "%.3lld", number);
      sortValue = buffer;
    } else if (fields[i].Value == "hide") {
      // A hidden field keeps the value "hide" and takes no number, so its visible siblings close
      // the gap.
      continue;
    } else {
      // Any other text (also "Default", the empty value) sorts after the
      // numbered siblings.
      sortValue = "999";
    }
    // What follows the marker is the field's key alone, without the page word:
    // "visit.displayfields.S_X" leaves "S_X".
    const std::string path = name.substr(at + std::string_view(kDisplayFields).size());
    const std::string parent = ParentPath(path, KeyDepth(path));
    std::string group;
    // Top-level fields keep an empty group, so their line starts with ":", which sorts before the
    // "z" of a nested group. The parent "S_T" becomes "zS_zT". As ":" also sorts before "_", the
    // children of S stay together ahead of those of S_T, which the counter below depends on.
    if (!parent.empty()) {
      group = "z";
      for (char c : parent) group += c == '_' ? std::string("_z") : std::string(1, c);
    }
    // The index leads back to the posted field, since sorting the lines breaks the common order of
    // the two lists.
    lines.push_back({group + ":" + sortValue + "=" + name, group, i});
  }
  // Fields of one group with the same position are ordered by name, which follows in the text.
  // Names that differ in letter case only keep the order in which they were posted.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const TLine& a, const TLine& b) { return CompareNoCase(a.Text, b.Text) < 0; });
  int counter = 1;
  const std::string* previous = nullptr;
  // Siblings are adjacent after the sort, so comparing with the previous line's group is enough to
  // notice a new group and start at 1 again. The pointer stays valid because the list no longer
  // changes.
  for (const TLine& line : lines) {
    if (!previous || *previous != line.Group) counter = 1;
    previous = &line.Group;
    // An empty value stays empty: "Default" deletes its row.
    if (!fields[line.Index].Value.empty()) fields[line.Index].Value = std::to_string(counter);
    // Counts on for an empty field as well. Such fields sort as "999", behind the usual positions,
    // so the numbers in front of them have no gaps.
    ++counter;
  }
}

// ---------------------------------------------------------------------------
// Saving

std::vector<TWebSettingsHtmlObject::TPostedField> TWebSettingsHtmlObject::PostedFields() const {
  // The result holds one entry for each name, at the place of its first appearance and with the
  // value of its last. The form of check boxes relies on the last value winning.
  std::vector<TPostedField> fields;
  if (!Request().Params) return fields;
  std::unordered_map<std::string, std::size_t> place;
  for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
    const std::string& text = (*Request().Params)[i].Text;
    const std::string name(TRequestParams::NameOf(text));
    // Without "=" the name covers the whole text and the value is empty. Otherwise the value is
    // everything behind the first "=", further equals signs included.
    const std::string value = name.size() < text.size() ? text.substr(name.size() + 1) : std::string();
    // fields.size() is the position the entry takes if the name is new. If the name is known,
    // emplace changes nothing and returns the earlier position.
    const auto [it, added] = place.emplace(name, fields.size());
    if (added)
      fields.push_back({name, value});
    else
      fields[it->second].Value = value;
  }
  return fields;
}

// For "visit/addsettings" the first segment is "visit" and names the form to check against. A bare
// "addsettings" gives an empty word, which belongs to the global form.
void TWebSettingsHtmlObject::SaveWebSettings() { SaveFields(PostedFields(), FirstSegment(), true); }

// Returns an empty text when each posted setting is on the form with a value it offers, otherwise
// a translated message about the first one that is not. Names are compared in any letter case,
// values exactly.
std::string TWebSettingsHtmlObject::RefusedField(const std::vector<TPostedField>& fields,
                                                 const std::string& firstSegment) {
  // The form this save belongs to, built as its page builds it and read
  // back instead of shown.
  const TPageCommand* form = nullptr;
  for (const TPageCommand& row : CommandTable()->Rows)
    if (row.Command == firstSegment && row.Effect == kShows) form = &row;
  // Emptied before the run because ShowForm appends to it, and again after the markup has been
  // read, as it is of no further use.
  collected_.clear();
  if (form != nullptr) {
    collecting_ = true;
    try {
      // Runs the same handler as the page itself, which also reads the settings from the database
      // again. SaveFields then compares the post with these newly read rows.
      form->Run(*this, firstSegment);
    } catch (...) {
      // The flag must not stay set when the form fails, or a later ShowForm of this page object
      // would write into the buffer instead of answering.
      collecting_ = false;
      throw;
    }
    collecting_ = false;
  }
  // Without a matching form the markup is empty, so nothing is offered and the first posted name
  // with a dot is refused.
  const std::unordered_map<std::string, TOfferedField> offered = OfferedFields(collected_);
  collected_.clear();
  for (const TPostedField& f : fields) {
    // Names without a dot, such as "token" and "backurl", are not settings and are not stored
    // later either.
    if (f.Name.find('.') == std::string::npos) continue;
    const auto it = offered.find(LowerAscii(f.Name));
    // A posted name names the field: shown escaped, and cut, as a forged
    // one may be long.
    const std::string shown = f.Name.substr(0, 64);
    if (it == offered.end()) return FormatText(T("The field \"%s\" is not on this form."), {shown});
    const TOfferedField& field = it->second;
    if (!field.AnyText && std::find(field.Values.begin(), field.Values.end(), f.Value) == field.Values.end())
      return FormatText(T("The value of the field \"%s\" is not one the form offers."), {shown});
  }
  return {};
}

// Works in fixed steps: check the right, check the fields if asked to, renumber display fields,
// compare with the stored rows, write the differences, redirect, mark the sessions. Nothing is
// written before both checks have passed, whereas a row that fails during writing does not undo or
// stop the others.
void TWebSettingsHtmlObject::SaveFields(std::vector<TPostedField> fields, const std::string& firstSegment,
                                        bool offeredOnly) {
  // Without a session nothing can be saved. "admin_isadmin" counts on the defaults page alone,
  // while "web_overridedefaults" is enough on either page.
  const bool allowed = Session && ((EditDefaults && Session->HasRight("admin_isadmin")) ||
                                   Session->HasRight("web_overridedefaults"));
  if (!allowed) {
    GlobalLog().Warning(std::string(kLogTag) +
                        "Refused to save web settings without the right. IP: " + Request().RemoteIP);
    RedirectAfterSave(T("You are not allowed to change these settings."), firstSegment);
    return;
  }
  // Only keys the form shows, with values it offers: a stored value goes
  // into every page of every user the settings reach (a layout becomes a
  // file path there), so nothing is stored when one field is forged.
  if (offeredOnly) {
    // Checks the values as they were posted, so it has to run before the renumbering changes them.
    const std::string refused = RefusedField(fields, firstSegment);
    if (!refused.empty()) {
      GlobalLog().Warning(std::string(kLogTag) +
                          "Refused web settings the form does not offer. IP: " + Request().RemoteIP);
      const TPageCommand* form = nullptr;
      for (const TPageCommand& row : CommandTable()->Rows)
        if (row.Command == firstSegment && row.Effect == kShows) form = &row;
      // When no form belongs to the word there is nothing to show again, so the message travels
      // with the redirect instead.
      if (form == nullptr) {
        RedirectAfterSave(refused, firstSegment);
        return;
      }
      // The form is shown once more with the reason above it. Its fields are filled from the
      // stored settings, so what was posted is not kept. Collecting is off again by now, and
      // ShowForm therefore writes the answer.
      refusal_ = refused;
      form->Run(*this, firstSegment);
      return;
    }
  }
  // Renumbering is needed as soon as one display field has a value. If all of them are posted
  // empty, they are just rows to delete.
  bool renumber = false;
  for (const TPostedField& f : fields)
    if (f.Name.find(kDisplayFields) != std::string::npos && !f.Value.empty()) renumber = true;
  if (renumber) RenumberDisplayFields(fields);

  struct TChange {
    std::string Key;
    std::string Value;
  };
  // A field lands in at most one list. Not stored and not empty means add, stored and now empty
  // means delete, stored with another value means update. An unchanged value, or an empty one
  // without a row, causes no write at all.
  std::vector<TChange> adds, deletes, updates;
  for (const TPostedField& f : fields) {
    if (f.Name.find('.') == std::string::npos) continue;
    // The index ignores letter case, so a post spelled differently from the stored row leads to an
    // update and not to a second row.
    const auto it = settingsIndex_.find(LowerAscii(f.Name));
    if (it == settingsIndex_.end()) {
      if (!f.Value.empty()) adds.push_back({f.Name, f.Value});
      continue;
    }
    // The stored row's own spelling, so that the row is found whatever
    // letter case the form used.
    const std::string& line = SettingsList[it->second];
    const std::string storedKey(NameOf(line));
    if (f.Value.empty())
      deletes.push_back({storedKey, ""});
    else if (f.Value != ValueOf(line))
      updates.push_back({storedKey, f.Value});
  }

  // Column widths: a longer key or value fails its row instead of being
  // cut short by the database.
  std::size_t moduleSize = 0, nameSize = 0, valueSize = 0;
  // When the table or a column cannot be described, its size stays 0. Texts longer than that are
  // then treated as too long, and the row is counted as failed.
  if (std::unique_ptr<TRepDataset> row = Request().DB->NewDataset("usersettings")) {
    if (const TRepDataItem* item = row->FindItem("module"))
      moduleSize = static_cast<std::size_t>(item->Size());
    if (const TRepDataItem* item = row->FindItem("name")) nameSize = static_cast<std::size_t>(item->Size());
    if (const TRepDataItem* item = row->FindItem("setting"))
      valueSize = static_cast<std::size_t>(item->Size());
  }
  int failed = 0;
  // Writes one change: kind 0 adds, 1 deletes, 2 updates. A failure is logged or counted and the
  // remaining changes are still tried.
  const auto write = [&](const TChange& change, int kind) {
    // Splits at the first dot: "viewer.anno.CT.pos.tl.0" is stored with the module "viewer" and
    // the name "anno.CT.pos.tl.0". The dot is present because names without one were skipped
    // above. LoadSettings joins the two parts the same way.
    const std::size_t dot = change.Key.find('.');
    const std::string module = change.Key.substr(0, dot);
    const std::string name = change.Key.substr(dot + 1);
    bool ok = false;
    try {
      if (module.size() > moduleSize || name.size() > nameSize || change.Value.size() > valueSize) {
        GlobalLog().Error(std::string(kLogTag) + "Setting too long for its column: " +
                          platform::LogSafeText(module, 64) + "." + platform::LogSafeText(name, 64));
      } else if (kind == 0) {
        ok = Request().DB->AddUserSetting(PageUserID, module, name, change.Value);
      } else if (kind == 1) {
        ok = Request().DB->DeleteUserSetting(PageUserID, module, name);
      } else {
        ok = Request().DB->UpdateUserSetting(PageUserID, module, name, change.Value);
        // Gone since the list was read: the row is added instead.
        if (!ok && !SettingRowExists(module, name))
          ok = Request().DB->AddUserSetting(PageUserID, module, name, change.Value);
      }
    } catch (const std::exception& e) {
      GlobalLog().Error(std::string(kLogTag) + "Unable to save setting " + platform::LogSafeText(module, 64) +
                        "." + platform::LogSafeText(name, 64) + ". Message: " + e.what());
    }
    // Covers a text that is too long, a database call that reports false and one that throws,
    // because ok is still false in each of these cases.
    if (!ok) ++failed;
  };
  for (const TChange& c : adds) write(c, 0);
  for (const TChange& c : deletes) write(c, 1);
  for (const TChange& c : updates) write(c, 2);

  RedirectAfterSave(failed ? T("Some settings could not be saved.") : T("Settings saved."), firstSegment);
  // Has to follow the writes, so that a session reloading because of this mark reads the new rows.
  ReloadSessions();
  if (!EditDefaults && Answer().Header) {
    // The login page keeps the last layout in this cookie.
    std::string layout = SettingValue("global.layout");
    // SettingsList still holds the values from before the write, so a posted layout takes
    // precedence. A form without that field leaves the loaded layout in the cookie.
    for (const TPostedField& f : fields)
      if (f.Name == "global.layout") layout = f.Value;
    TCookie cookie;
    cookie.Name = "layout";
    cookie.Value = layout;
    // The root path makes the browser send the cookie for the whole site, and not just below the
    // settings page that sets it.
    cookie.Path = "/";
    Answer().Header->AddCookie(cookie);
  }
}

// Tells an update that failed from one whose row is missing. The defaults need their own statement
// because "=" does not match NULL in SQL. A single row is enough for the answer, hence the limit
// of 1.
bool TWebSettingsHtmlObject::SettingRowExists(const std::string& module, const std::string& name) const {
  std::unique_ptr<TBaseDataList> rows =
      PageUserID.empty()
          ? Request().DB->OpenSQL(
                "select id from usersettings where module = :1 and name = :2 and userid is null",
                {module, name}, 1)
          : Request().DB->OpenSQL(
                "select id from usersettings where module = :1 and name = :2 and userid = :3",
                {module, name, PageUserID}, 1);
  return rows && rows->GetCount() > 0;
}

// A relative "backurl" from the post comes first, and the message is then not passed on. Otherwise
// the redirect goes to the form's own page with the message in the address, where ShowForm or
// ShowAnnotations displays it.
void TWebSettingsHtmlObject::RedirectAfterSave(const std::string& message, const std::string& firstSegment) {
  Answer().Kind = 2;
  // InsertAnnotation sets the flag so that its redirect ends at the list of annotations whatever
  // the post contained.
  const std::string backUrl = skipBackUrl_ ? std::string() : Param("backurl");
  if (!backUrl.empty() && IsRelativeAppPath(backUrl)) {
    Answer().RedirectURL = Request().BaseURL + backUrl;
    return;
  }
  // An empty first segment adds no slash of its own, so the address does not get a double one:
  // "visit" yields "visit/?message=", an empty word just "?message=" behind the page root.
  Answer().RedirectURL = PageRoot() + (firstSegment.empty() ? std::string() : firstSegment + "/") +
                         "?message=" + EncodeURLElement(message);
}

void TWebSettingsHtmlObject::ReloadSessions() {
  TNewSessionCache* cache = SessionCache;
  if (!cache) {
    // The cast gives null when the root object is of another type, and the last branch below then
    // takes over.
    if (auto* main = dynamic_cast<TMainHtmlObject*>(Root())) cache = main->Cache;
  }
  // Other requests share the sessions: the cache marks them under its lock.
  if (cache) {
    // The defaults reach the users in general, so all sessions are marked. Personal settings
    // concern the sessions of one user.
    if (EditDefaults)
      cache->ReloadAllSessions();
    else
      cache->ReloadUserSession(PageUserID);
  } else if (Session) {
    // Without a cache the current session is the one that can be reached, so it alone is marked.
    Session->RequestReload();
  }
}

// ---------------------------------------------------------------------------
// Confirmation and refusals

void TWebSettingsHtmlObject::AnswerNotFound(const std::string& what) {
  // Fills in the whole answer, status included, so callers return at once and write no further
  // content. The text is translated first and escaped afterwards.
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  Answer().Status = htNotFound;
  Answer().Text = "<html><body><p>" + EscapeHtml(T(what)) + "</p></body></html>";
}

// ---------------------------------------------------------------------------
// Templates

std::unique_ptr<TRepDataset> TWebSettingsHtmlObject::OwnTemplate(const std::string& id) const {
  // The gate for editing, updating and deleting a template. It returns the row when it is a
  // template owned by the party this page works for, and null for an unknown id, another owner or
  // another kind of data.
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("userdata", id);
  if (!row) return nullptr;
  const TRepDataItem* user = row->FindItem("userid");
  const TRepDataItem* type = row->FindItem("datatype");
  // A row without a user id yields an empty owner, which equals the empty PageUserID of the
  // defaults page. The defaults page thus reaches the shared templates, and a user's page reaches
  // that user's own.
  const std::string owner = user && user->IsSet() ? user->GetAsString() : std::string();
  if (!type || type->GetAsString() != kTemplateType || owner != PageUserID) return nullptr;
  return row;
}

void TWebSettingsHtmlObject::ShowTemplates() {
  std::unique_ptr<TBaseDataList> rows =
      PageUserID.empty()
          ? Request().DB->OpenSQL(
                "select id, module, name from userdata where userid is null and datatype = :1",
                {kTemplateType}, TDBInterface::kMaxRows)
          : Request().DB->OpenSQL("select id, module, name from userdata where userid = :1 and datatype = :2",
                                  {PageUserID, kTemplateType}, TDBInterface::kMaxRows);
  // The table needs a list to work on, so a missing result is replaced by an empty one.
  if (!rows) rows = std::make_unique<TBaseDataList>();
  for (int i = 0; i < rows->GetCount(); ++i) {
    TRepDataItem* module = rows->GetItem(i).FindItem("module");
    if (!module) continue;
    // Replaces the module key by its translated caption in the fetched rows, for display; nothing
    // is written back. A key that is not in the table stays as it is.
    for (const auto& [key, caption] : kTemplateModules)
      if (module->GetAsString() == key) module->SetAsString(T(caption));
  }
  // Built on the fetched rows, which must stay in place until GetHtml has run.
  TAdminTable table(*rows);
  table.SetLanguage(Language);
  table.SetTitle(T("Templates"));
  table.AddColumn("Module", "module", false, false, "");
  table.AddColumn("Name", "name", false, false, "");
  table.SetEditUrl(PagePath() + "/edittemplate");
  table.SetDeleteUrl(PagePath() + "/deletetemplate");
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

void TWebSettingsHtmlObject::EditTemplate() {
  const std::string id = Param("id");
  if (id.empty()) return ShowTemplateForm("", "", "", "", "");
  std::unique_ptr<TRepDataset> row = Request().DB->GetDatasetByID("userdata", id);
  // An id of no row shows an empty form; a row of another party or of
  // another kind is not this page's to show.
  if (!row) return ShowTemplateForm("", "", "", "", "");
  row = OwnTemplate(id);
  if (!row) return AnswerNotFound("Template not found.");
  // Reads a column as text and gives an empty text if the row does not have that column.
  const auto text = [&](const char* column) {
    const TRepDataItem* item = row->FindItem(column);
    return item ? item->GetAsString() : std::string();
  };
  ShowTemplateForm("", text("module"), text("name"), text("description"), text("data"));
}

// Used for the first display as well as for showing a refused input again, so the texts come as
// arguments while the id is read from the request. The error is markup and is written as it is:
// callers have to escape any input they put into it.
void TWebSettingsHtmlObject::ShowTemplateForm(const std::string& error, const std::string& module,
                                              const std::string& name, const std::string& description,
                                              const std::string& text) {
  // An id makes this an update, an empty one an insert. It goes back out as a hidden field, so
  // InsertTemplate makes the same distinction.
  const std::string id = Param("id");
  TAdminForm form;
  form.SetAction("inserttemplate");
  form.SetSubmitCaption(T(id.empty() ? "Insert" : "Update"));
  form.SetTitle(T(id.empty() ? "Add Template" : "Edit template."));
  form.AddHidden("id", id);
  form.AddHidden("token", ConfirmToken());
  auto select = std::make_unique<TSelectHtmlFormField>(T("Module"), "module", "", "");
  for (const auto& [key, caption] : kTemplateModules)
    select->Options.push_back(std::string(key) + "=" + T(caption));
  select->SetSelectedIndex(0);
  select->SelectValue(module);
  form.AddField(std::move(select));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Name"), "name", "", name));
  // The field names "desc" and "template" differ from the columns "description" and "data";
  // InsertTemplate maps one to the other.
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Description"), "desc", "", description));
  auto area = std::make_unique<TMultiLineHtmlFormField>(T("Template"), "template", "", text);
  area->SetRows(15);
  form.AddField(std::move(area));
  std::string html;
  if (!error.empty()) html += "<div class=\"alert alert-danger\">" + error + "</div>\r\n";
  form.GetHtml(html);
  AnswerContent(html);
}

void TWebSettingsHtmlObject::InsertTemplate() {
  const std::string id = Param("id");
  const std::string module = Param("module");
  const std::string name = Param("name");
  const std::string description = Param("desc");
  const std::string text = Param("template");
  // Serves two purposes: it tells the widths of the columns for the checks, and it becomes the new
  // row when a template is inserted.
  std::unique_ptr<TRepDataset> empty = Request().DB->NewDataset("userdata");
  if (!empty) throw Exception("Unable to find database table USERDATA");
  const auto size = [&](const char* column) {
    const TRepDataItem* item = empty->FindItem(column);
    return item ? static_cast<std::size_t>(item->Size()) : std::size_t{0};
  };
  // The messages are gathered rather than returned one by one, so the form shows what is wrong
  // with the input in one go. They contain line breaks as markup, which is why they are not
  // escaped as a whole.
  std::string error;
  if (name.size() < 2) error += T("Template name is too short!") + "<br />\r\n";
  if (text.empty()) error += T("No template defined!") + "<br />\r\n";
  const auto tooLong = [&](const char* label, const std::string& value, const char* column) {
    // Compares byte lengths, so a text with UTF-8 letters outside ASCII reaches the limit with
    // fewer characters. A column that cannot be found has size 0, and then any text counts as too
    // long.
    if (value.size() > size(column))
      error += FormatText(T(std::string("The input for the field \"") + label +
                            "\" (%s) is too long. Maximum length of this field is %d"),
                          {EscapeHtml(value), std::to_string(size(column))});
  };
  tooLong("Name", name, "name");
  tooLong("Module", module, "module");
  tooLong("Description", description, "description");
  // Returns before the database is touched and hands the posted texts back to the form, so the
  // input is not lost.
  if (!error.empty()) return ShowTemplateForm(error, module, name, description, text);

  std::unique_ptr<TRepDataset> row;
  if (!id.empty()) {
    // Only this page's own templates: another party's row or a row of
    // another kind is not found here.
    row = OwnTemplate(id);
    if (!row) return AnswerNotFound("Template not found.");
  } else {
    // From here on the dataset belongs to row; the size checks, which still needed it, are
    // finished.
    row = std::move(empty);
    // For the defaults the column stays unset, so that the row is found again by the "userid is
    // null" query of ShowTemplates.
    if (!PageUserID.empty()) row->FindItem("userid")->SetAsString(PageUserID);
  }
  row->FindItem("datatype")->SetAsString(kTemplateType);
  row->FindItem("module")->SetAsString(module);
  row->FindItem("name")->SetAsString(name);
  row->FindItem("description")->SetAsString(description);
  row->FindItem("data")->SetAsString(text);
  bool ok = false;
  // An exception and a plain false lead to the same result: the form appears again with the user's
  // input. The exception is logged in addition, because its text is not shown.
  try {
    ok = id.empty() ? Request().DB->InsertDataset("userdata", *row)
                    : Request().DB->UpdateDataset("userdata", *row);
  } catch (const std::exception& e) {
    GlobalLog().Error(std::string(kLogTag) + "Unable to save a template. Message: " + e.what());
  }
  if (!ok) {
    return ShowTemplateForm(
        T(id.empty() ? "Unable to insert data in database. Maybe the template already exists."
                     : "Unable to update data in database. Maybe the template already exists."),
        module, name, description, text);
  }
  Answer().Kind = 2;
  Answer().RedirectURL = PagePath() + "/globaltemplates/?message=";
}

// Asks for confirmation and deletes nothing itself. The link behind "yes" leads to
// RealDeleteTemplate.
void TWebSettingsHtmlObject::DeleteTemplate() {
  const std::string id = Param("id");
  std::unique_ptr<TRepDataset> row = id.empty() ? nullptr : OwnTemplate(id);
  if (!row) return AnswerNotFound("Template not found.");
  const TRepDataItem* name = row->FindItem("name");
  // The sentence contains markup around the placeholder, so the name is escaped on its own before
  // it is inserted.
  const std::string text = FormatText(T("Should the template with the name: <b>%s</b> be deleted?"),
                                      {EscapeHtml(name ? name->GetAsString() : std::string())});
  // The address is written into markup, hence "&amp;" between the parameters. The id and the token
  // are encoded for the address separately.
  const std::string yes = PagePath() + "/realdeletetemplate?id=" + EncodeURLElement(id) +
                          "&amp;token=" + EncodeURLElement(ConfirmToken());
  AnswerContent(GetConfirmBoxHtml(text, yes, PagePath() + "/globaltemplates", T("Templates"), Language));
}

void TWebSettingsHtmlObject::RealDeleteTemplate() {
  const std::string id = Param("id");
  if (!id.empty()) {
    // Checked again although the confirmation page did so already, because the id comes from this
    // request and need not be the one that was confirmed.
    if (!OwnTemplate(id)) return AnswerNotFound("Template not found.");
    if (!Request().DB->DeleteDataset("userdata", id)) throw Exception("Unable to delete the template.");
  }
  Answer().Kind = 2;
  Answer().RedirectURL = PagePath() + "/globaltemplates";
}

// ---------------------------------------------------------------------------
// Viewer annotations

const TWebSettingsHtmlObject::TAnnotationChoices& TWebSettingsHtmlObject::AnnotationChoices() {
  // Built once for the page object and then reused, since walking, sorting and translating the
  // whole dictionary is costly. The returned reference stays valid as long as the page keeps the
  // choices.
  if (annotationChoices_) return *annotationChoices_;
  auto choices = std::make_unique<TAnnotationChoices>();
  std::vector<std::pair<std::string, std::uint32_t>> lines;
  DataDictionary().Iterate([&](const TDataDicItem& item, const std::string& key, bool&) {
    // The group is the upper half of the tag: 0x00100020 shifted by 16 bits gives 0x0010.
    // Sequences and two whole groups are left out of the choices on the next line.
    const std::uint32_t group = item.Tag >> 16;
    if (item.ValueRep == VR_SQ || group == 0x0000 || group == 0x7FE0) return;
    lines.emplace_back(key, item.Tag);
  });
  // Sorts by the dictionary key, and so by the stored value, not by the translated caption that
  // the user reads.
  std::sort(lines.begin(), lines.end());
  std::string& html = choices->OptionsHtml;
  html.reserve(lines.size() * 80 + 128);
  const auto option = [&](const std::string& value, const std::string& caption) {
    html += "<option value=\"";
    html += EscapeHtml(value);
    // Must stand between the value and its closing quote, as TSharedOptionsSelectField inserts its
    // text at this offset. For the first option, with an empty value, the offset is 15, the length
    // of the opening tag up to and including the quote. The map is keyed by the plain value, as
    // settings store it, although the markup holds the escaped one.
    choices->ValueEnd.emplace(value, html.size());
    html += "\">";
    html += EscapeHtml(caption);
    html += "</option>\r\n";
  };
  // The empty value has to be among the options: ShowAnnotationForm falls back to its offset with
  // at(""), which throws if the entry is missing.
  option("", T("Default"));
  option("none", T("None"));
  for (const auto& [key, tag] : lines) option(key, T(DataDictionary().GetName(tag)) + " " + FormatTag(tag));
  choices->Count = lines.size();
  annotationChoices_ = std::move(choices);
  return *annotationChoices_;
}

void TWebSettingsHtmlObject::ShowAnnotations() {
  std::vector<std::string> sets;
  for (const std::string& line : SettingsList) {
    if (!StartsWith(line, kAnnoPrefix)) continue;
    const std::string_view rest = std::string_view(line).substr(std::string_view(kAnnoPrefix).size());
    // The set is the part up to the next dot or equals sign: "viewer.anno.CT.pos.tl.0=X" yields
    // "CT". A set has several rows, one for each filled place, so the search on the next line
    // keeps its name from being listed more than once.
    const std::string set(rest.substr(0, rest.find_first_of(".=")));
    if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
  }
  // The table expects datasets, so the sets found in the keys are turned into rows in memory. They
  // have no counterpart in the database.
  TBaseDataList rows;
  for (const std::string& set : sets) {
    auto row = std::make_unique<TBaseDataset>("annotations");
    row->AddItem("id", ftString, 256).SetAsString(set);
    row->AddItem("name", ftString, 256).SetAsString(set);
    row->AddItem("description", ftString, 256)
        .SetAsString(set == "common" ? std::string() : std::string(Modalities().GetValue(set)));
    rows.Add(std::move(row));
  }
  TAdminTable table(rows);
  table.SetLanguage(Language);
  table.SetTitle(T("Annotations"));
  table.AddColumn("Name", "name", false, false, "");
  table.AddColumn("Description", "description", false, false, "");
  table.SetEditUrl(PagePath() + "/editpacsvieweranno");
  std::string html;
  // This page does not go through ShowForm, so it displays the message itself that a save of
  // annotations passes along in the address.
  const std::string message = Param("message");
  if (!message.empty()) html += "<div class=\"alert alert-info\">" + EscapeHtml(message) + "</div>\r\n";
  table.GetHtml(html);
  AnswerContent(html);
}

void TWebSettingsHtmlObject::ShowAnnotationForm() {
  const std::string set = Param("id");
  const TAnnotationChoices& choices = AnnotationChoices();
  TAdminForm form;
  form.SetAction("insertpacsvieweranno");
  form.AddHidden("token", ConfirmToken());
  form.SetSubmitCaption(T(set.empty() ? "Insert" : "Update"));
  form.SetTitle(T(set.empty() ? "Add annotation" : "Edit annotation."));
  auto modality = std::make_unique<TSelectHtmlFormField>(T("Modality"), "modality", "", "");
  modality->Options.push_back("common=" + T("Common"));
  const TModalityList& list = Modalities();
  for (std::size_t i = 0; i < list.GetCount(); ++i) {
    const std::string code(list.GetName(i));
    // The code is what gets stored in the key and is repeated in the caption, because the
    // translated names alone would be harder to match with the list of sets.
    modality->Options.push_back(code + "=" + T(std::string(list.GetValueFromIndex(i))) + " (" + code + ")");
  }
  modality->SetSelectedIndex(0);
  modality->SelectValue(set);
  form.AddField(std::move(modality));
  // When adding, the places of "common" are shown, which is also the first and preselected
  // modality, so the displayed values and the chosen set agree.
  const std::string effective = set.empty() ? std::string("common") : set;
  for (const auto& [corner, caption] : kCorners) {
    form.AddField(std::make_unique<TSubHeaderHtmlFormField>(T(caption), "", ""));
    for (int n = 0; n < 5; ++n) {
      const std::string place = std::string(corner) + "." + std::to_string(n);
      // With the set "CT", the corner "tl" and n = 0 the key is "viewer.anno.CT.pos.tl.0". The
      // stored place counts from 0, the caption from 1.
      const std::string stored = SettingValue(std::string(kAnnoPrefix) + effective + ".pos." + place);
      const auto it = choices.ValueEnd.find(stored);
      // A stored value that is not among the choices is shown as "Default". Saving the form then
      // posts an empty value for that place and deletes its row.
      const std::size_t at = it == choices.ValueEnd.end() ? choices.ValueEnd.at("") : it->second;
      // The field name leaves out the set, because the user can still change the modality in the
      // same form. InsertAnnotation adds the chosen one when saving.
      form.AddField(std::make_unique<TSharedOptionsSelectField>(
          T("Position " + std::to_string(n + 1)), kPostedAnnoPrefix + place, choices.OptionsHtml, at));
    }
  }
  std::string html;
  // Four corners with five places each make 20 copies of the option block, and the 21st share
  // leaves room for the rest of the form, so the long text is not copied over and over while it
  // grows.
  html.reserve(choices.OptionsHtml.size() * 21);
  form.GetHtml(html);
  AnswerContent(html);
}

void TWebSettingsHtmlObject::InsertAnnotation() {
  const std::string set = Param("modality");
  std::vector<TPostedField> fields;
  for (TPostedField& f : PostedFields()) {
    // Takes the 20 places and leaves out the other fields, including the modality, which has been
    // read on its own above.
    if (!StartsWith(f.Name, kPostedAnnoPrefix)) continue;
    // With the set "CT" the posted name "viewer.anno.pos.tl.0" loses "viewer.anno." and becomes
    // "viewer.anno.CT.pos.tl.0", the key that ShowAnnotationForm reads.
    fields.push_back(
        {std::string(kAnnoPrefix) + set + "." + f.Name.substr(std::string_view(kAnnoPrefix).size()),
         std::move(f.Value)});
  }
  // The post's other fields (a "backurl" among them) take no part.
  command_ = "pacsviewerannotation/pacsviewerannotation";
  skipBackUrl_ = true;
  // The second argument names the page for the redirect, so the user returns to the list of
  // annotations with the message of the save.
  SaveFields(std::move(fields), "pacsviewerannotation");
}

// ---------------------------------------------------------------------------
// Registration

void RegisterWebSettingsPages() {
  // The names given here are the ones JoinFamily refers to below, so both must be spelled alike.
  // Registration comes first, and the page joins its family afterwards.
  PageClassRegistry().Register("TWebSettingsHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TWebSettingsHtmlObject>(parent);
  });
  PageClassRegistry().Register("TDefaultWebSettingsHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TDefaultWebSettingsHtmlObject>(parent);
  });
  // The defaults page joins the administration pages and the personal page joins the account
  // pages. The latter names "web_overridedefaults", the same right that SaveFields demands for a
  // personal save.
  PageClassRegistry().JoinFamily(kAdminPages, "TDefaultWebSettingsHtmlObject", 100);
  PageClassRegistry().JoinFamily(kAccountPages, "TWebSettingsHtmlObject", 20, "web_overridedefaults");
}
