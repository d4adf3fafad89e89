/*
 * Serves the pages on which an administrator views and changes the translator's texts. The list
 * leads to Edit, whose form posts many entries to InsertMulti; Translate shows a form for a single
 * text, which posts to Insert. Both storing commands then redirect to the list. The page keeps no
 * state between requests: the language code and the source texts travel through the forms, so the
 * field names written by one method must match those read by the other.
 */
#include "web/tools/LanguageEditHtmlObject.h"

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/Log.h"
#include "host/Translator.h"
#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "store/ArchivePath.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/HtmlTables.h"
#include "web/framework/ValueConversion.h"

namespace {

// Shared by Edit, which builds the field names, and InsertMulti, which recognises them; it keeps
// "id" and "token" apart from the texts.
constexpr std::string_view kFieldPrefix = "lang.";

// A field name's text part: two hexadecimal digits per byte. Anything else
// names no source text.
bool IsHexName(std::string_view hex) {
  // "4F4B" passes and stands for "OK"; "4F4" has half a byte and fails, as does an empty name.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char holds for
  // non-ASCII bytes on many platforms.
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The loaded language whose code is exactly `code`, or nullptr.
TTranslator::TLanguagePtr ExactLanguage(const std::string& code) {
  TTranslator& translator = Translator();
  for (int i = 0; i < translator.GetLanguageCount(); ++i) {
    TTranslator::TLanguagePtr language = translator.GetLanguage(i);
    if (language && language->Code() == code) return language;
  }
  return nullptr;
}

}  // namespace

TLanguageEditHtmlObject::TLanguageEditHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "langedit";
}

const TPageCommands* TLanguageEditHtmlObject::CommandTable() const {
  using P = TLanguageEditHtmlObject;
  // The form actions "insertmulti" and "insert" set below must equal the command names here. Both
  // store something and accept POST only.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&P::ShowLanguages>, ""},
      {kAnyMethod, "edit", "", RunMember<&P::Edit>, ""},
      {kPost, "insertmulti", "", RunMember<&P::InsertMulti>, "", kChanges},
      {kAnyMethod, "translate", "", RunMember<&P::Translate>, ""},
      {kPost, "insert", "", RunMember<&P::Insert>, "", kChanges},
  };
  static constexpr TPageCommands kTable{"TLanguageEditHtmlObject", kRows, ""};
  return &kTable;
}

// Ends both storing commands. After the redirect a reload in the browser asks for the list again
// instead of repeating the post.
void TLanguageEditHtmlObject::RedirectToList() {
  Answer().Kind = 2;
  Answer().RedirectURL = Request().BaseURL + "admin/tools/" + Name;
}

void TLanguageEditHtmlObject::ShowLanguages() {
  THtmlRawTable table;
  table.SetLanguage(Session ? Session->Language : Language);
  table.SetCssClass("managetable");
  table.SetBaseUrl(Request().BaseURL);
  table.SetTitle(T("Languages"));
  table.SetEditUrl("admin/tools/langedit/edit");
  table.AddColumn("English name", "name", false, false);
  table.AddColumn("Native name", "nativename", false, false);
  TTranslator& translator = Translator();
  for (int i = 0; i < translator.GetLanguageCount(); ++i) {
    TTranslator::TLanguagePtr language = translator.GetLanguage(i);
    if (!language) continue;
    // The language code is the row's key; Edit expects that code as "id" and matches it exactly.
    table.AddRow(language->Code(), {language->EnglishName(), language->NativeName()});
  }
  std::string html;
  table.GetHtml(html);
  AnswerContent(html);
}

void TLanguageEditHtmlObject::Edit() {
  const std::string code = Param("id");
  const std::string first = Param("fl");
  // Without "fl" a blank is passed as the letter; of a longer value only the first byte counts.
  const char letter = first.empty() ? ' ' : first.front();
  TTranslator::TLanguagePtr language = ExactLanguage(code);
  if (!language) throw EHtmlObjectException("Unknown language: " + code);
  std::vector<std::string> entries;
  language->GetEntriesByLetter(entries, letter);
  TAdminForm form;
  form.SetAction("insertmulti");
  form.SetId("translationform");
  form.SetTitle(T("Edit translation."));
  form.SetSubmitCaption(T("Update"));
  form.AddHidden("id", code);
  form.AddHidden("token", ConfirmToken());
  // The list is flat: a source text at every even index, its translation right behind it. The
  // bound i + 1 keeps a last entry without a partner from being read past the end.
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
    // The source text is escaped where it serves as the label and hex-coded where it serves as the
    // field name.
    form.AddField(std::make_unique<TSingleHtmlFormField>(
        EscapeHtml(entries[i]), std::string(kFieldPrefix) + StrToHexStr(entries[i]), "", entries[i + 1]));
  }
  std::string html;
  form.GetHtml(html);
  AnswerContent(html);
}

void TLanguageEditHtmlObject::InsertMulti() {
  const std::string code = Param("id");
  std::vector<std::pair<std::string, std::string>> posted;
  if (Request().Params) {
    for (std::size_t i = 0; i < Request().Params->Count(); ++i) {
      const std::string& text = (*Request().Params)[i].Text;
      // The posted "lang.4F4B=Gut" gives the name "lang.4F4B", the digits "4F4B" and so the source
      // "OK" with the value "Gut". Other fields and malformed names are passed over without an
      // error.
      const std::string_view name = TRequestParams::NameOf(text);
      if (!name.starts_with(kFieldPrefix)) continue;
      const std::string_view hex = name.substr(kFieldPrefix.size());
      if (!IsHexName(hex)) continue;
      // Without a "=" the name is the whole text, and the value is empty; the size test also keeps
      // substr within the string.
      const std::string value = name.size() < text.size() ? text.substr(name.size() + 1) : std::string();
      posted.emplace_back(HexStrToStr(hex), value);
    }
  }
  // One rewrite of the catalogue for the whole post.
  std::vector<std::string> skipped;
  Translator().SetTranslations(posted, code, skipped);
  // Entries the translator could not store do not fail the post; each one is only logged, and the
  // rest stay stored.
  for (const std::string& source : skipped)
    GlobalLog().WarningFmt("Translation editor: no one-line entry for \"%s\" in the catalogue of %s.",
                           platform::LogSafeText(source).c_str(), platform::LogSafeText(code).c_str());
  RedirectToList();
}

void TLanguageEditHtmlObject::Translate() {
  const std::string code = Param("lang");
  const std::string hex = Param("t");
  // A malformed "t" is treated like an absent one: the form opens with an empty source under the
  // "Add translation" title.
  const std::string source = IsHexName(hex) ? HexStrToStr(hex) : std::string();
  // Translating into an unknown code answers a complaint instead of a
  // translation, which must not be offered as one.
  if (!Translator().FindLanguage(code)) throw EHtmlObjectException("Unknown language: " + code);
  const std::string current = source.empty() ? std::string() : TranslateText(source, code);
  TAdminForm form;
  form.SetAction("insert");
  if (!current.empty()) {
    form.SetTitle(T("Edit translation."));
    form.SetSubmitCaption(T("Update"));
  } else {
    form.SetTitle(T("Add translation"));
    form.SetSubmitCaption(T("Insert"));
  }
  // From here on the source travels as plain text, not in hexadecimal, and Insert takes "t"
  // without decoding it.
  form.AddHidden("t", source);
  form.AddHidden("lang", code);
  form.AddHidden("token", ConfirmToken());
  form.AddField(std::make_unique<TSingleHtmlFormField>(EscapeHtml(source), "trans", "", current));
  std::string html;
  form.GetHtml(html);
  AnswerContent(html);
}

// Reads the three fields the form of Translate posts: "t" the source, "trans" the new text, "lang"
// the code.
void TLanguageEditHtmlObject::Insert() {
  Translator().SetTranslation(Param("t"), Param("trans"), Param("lang"));
  RedirectToList();
}
