// The translation editor in process over a languages folder of its own
// ("en" and "de"): the language list, the entry form by first letter, the
// hexadecimal field names, storing a whole form in one go and the
// one-text form.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ToolFixture.h"
#include "host/Translator.h"
#include "platform/ChildProcess.h"
#include "support/TempDir.h"
#include "support/db/DBInterfaceFixture.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// One text with quotes, angle brackets and a two-byte UTF-8 letter. It has to pass unharmed
// through the escaping of the catalogue, of HTML and of the hexadecimal field names.
const std::string kSpecial = "Say \"hi\" <now> \xC3\xA4";

class LanguageEditTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { toolstest::CreateToolRegistries(); }
  static void TearDownTestSuite() { toolstest::DestroyToolRegistries(); }

  LanguageEditTest() : session_(toolstest::AdminSession(db_.DB())) {}

  // This is done here and not in the constructor because the last step uses a fatal assertion.
  void SetUp() override {
    std::filesystem::create_directories(Languages() + "de");
    std::filesystem::create_directories(Languages() + "en");
    // The entry with the empty msgid is the header of a PO catalogue; it declares the character
    // set that the umlauts in the texts need.
    const std::string header = "msgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n";
    WriteFile(Languages() + "en/en.po", header);
    // Two of the five entries have a translation and three are empty, among them the one with
    // special characters. Mailbox and mail differ in the case of their first letter, for the
    // search by letter.
    WriteFile(DePo(), header +
                          "msgid \"Save\"\r\nmsgstr \"Speichern\"\r\n\r\n"
                          "msgid \"Open\"\r\nmsgstr \"\"\r\n\r\n"
                          "msgid \"mail\"\r\nmsgstr \"\"\r\n\r\n"
                          "msgid \"Mailbox\"\r\nmsgstr \"Postfach\"\r\n\r\n"
                          "msgid \"Say \\\"hi\\\" <now> \xC3\xA4\"\r\nmsgstr \"\"\r\n\r\n");
    // Inside each language code the list gives the name of that language in English and in German,
    // so de is German or Deutsch.
    WriteFile(Languages() + "list",
              "<languages><de><en>German</en><de>Deutsch</de></de><en><en>English</en><de>English</de></en>"
              "</languages>");
    // The order matters: the translator must exist before it gets its folder, and it needs the
    // folder before it can load the languages.
    CreateTranslator();
    Translator().SetLanguagesDir(Languages());
    ASSERT_TRUE(Translator().LoadLanguages());
  }
  void TearDown() override { DestroyTranslator(); }

  std::string Languages() const { return dir_.Path() + "languages/"; }
  std::string DePo() const { return Languages() + "de/de.po"; }

  // A request with the token that the page's own forms carry.
  toolstest::TAnswer Call(const std::string& command, std::vector<std::string> params = {}) {
    // The parameters are taken by value, so the token can be added without changing the caller's
    // list.
    params.push_back(toolstest::TokenParam(session_));
    return toolstest::Request(db_.DB(), session_, "/langedit/" + command, params);
  }

  // The source texts of the form's "lang." fields, decoded.
  static std::set<std::string> Fields(const std::string& html) {
    std::set<std::string> names;
    // The pattern accepts capital hexadecimal digits alone. Decoding the names gives back the
    // source texts, so the tests can compare plain words, and the set makes the order on the page
    // irrelevant.
    const std::regex field("name=\"lang\\.([0-9A-F]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), field); it != std::sregex_iterator(); ++it)
      names.insert(HexStrToStr((*it)[1].str()));
    return names;
  }

  testsupport::TTempDir dir_;
  dbitest::TTestDatabase db_;
  TSessionInfo session_;
};

TEST_F(LanguageEditTest, TheListShowsTheLanguagesOfTheFolder) {
  const toolstest::TAnswer answer = Call("");
  ASSERT_EQ(answer.code, 1) << answer.error;
  for (const char* text : {"German", "Deutsch", "English", "/admin/tools/langedit/edit?id=de",
                           "/admin/tools/langedit/edit?id=en"})
    EXPECT_NE(answer.text.find(text), std::string::npos) << text;
}

// Without a letter the form lists what still lacks a translation. With a letter it lists the
// entries that begin with it, translated or not, and the case of the letter makes no difference.
TEST_F(LanguageEditTest, TheFormListsUntranslatedEntriesOrThoseOfALetter) {
  const toolstest::TAnswer untranslated = Call("edit", {"id=de"});
  ASSERT_EQ(untranslated.code, 1) << untranslated.error;
  // Save and Mailbox are missing here because they already have translations.
  EXPECT_EQ(Fields(untranslated.text), (std::set<std::string>{"Open", "mail", kSpecial}));
  const std::set<std::string> lower = Fields(Call("edit", {"id=de", "fl=m"}).text);
  // Mailbox appears although it is translated, which shows that the choice by letter replaces the
  // choice of untranslated entries.
  EXPECT_EQ(lower, (std::set<std::string>{"mail", "Mailbox"}));
  EXPECT_EQ(Fields(Call("edit", {"id=de", "fl=M"}).text), lower);
  // The label is the text escaped; the value the translation.
  EXPECT_NE(untranslated.text.find("Say &quot;hi&quot; &lt;now&gt; \xC3\xA4"), std::string::npos);
  // The raw text must not appear anywhere on the page, neither in a label nor in a field.
  EXPECT_EQ(untranslated.text.find("<now>"), std::string::npos);
  EXPECT_NE(Call("edit", {"id=de", "fl=M"}).text.find("value=\"Postfach\""), std::string::npos);
  // A code names a language exactly.
  EXPECT_EQ(Call("edit", {"id=DE"}).code, 3);
  EXPECT_EQ(Call("edit", {"id=xx"}).code, 3);
}

TEST_F(LanguageEditTest, AStoredFormIsAValidCatalogueAndPagesShowTheNewTexts) {
  // The form mixes a new translation, an unchanged one, a text the catalogue doesn't know yet, and
  // three field names that can't be used: ABC has an odd number of digits, ZZ is not hexadecimal,
  // and the last is empty. These three must not keep the rest from being stored.
  const toolstest::TAnswer answer =
      Call("insertmulti",
           {"id=de", "lang." + StrToHexStr(kSpecial) + "=Sag \"hallo\" <jetzt> \xC3\xA4",
            "lang." + StrToHexStr("Open") +
                "=\xC3\x96"
                "ffnen",
            "lang." + StrToHexStr("Save") + "=Speichern", "lang." + StrToHexStr("New text") + "=Neuer Text",
            "lang.ABC=odd", "lang.ZZ=no hex", "lang.=empty"});
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_EQ(answer.redirect, "/admin/tools/langedit");
  EXPECT_EQ(Translator().Translate(kSpecial, "de"), "Sag \"hallo\" <jetzt> \xC3\xA4");
  EXPECT_EQ(Translator().Translate("Open", "de"),
            "\xC3\x96"
            "ffnen");
  EXPECT_EQ(Translator().Translate("New text", "de"), "Neuer Text");
  // Mailbox was not in the form, so storing the form must leave its translation alone.
  EXPECT_EQ(Translator().Translate("Mailbox", "de"), "Postfach");
  // The file says the same to a fresh reader, and gettext accepts it.
  Translator().FindLanguage("de")->Reload();
  EXPECT_EQ(Translator().Translate(kSpecial, "de"), "Sag \"hallo\" <jetzt> \xC3\xA4");
  EXPECT_EQ(Translator().Translate("New text", "de"), "Neuer Text");
  // The values sent under the unusable field names must not have reached the file under any entry.
  const std::string po = ReadFile(DePo());
  EXPECT_EQ(po.find("odd"), std::string::npos);
  EXPECT_EQ(po.find("no hex"), std::string::npos);
  TChildOptions options;
  options.output = TChildStream::Capture();
  // The messages of msgfmt go into the captured output, so a failure below shows its complaint.
  options.errorsToOutput = true;
  // The -c option makes msgfmt check the catalogue, and the compiled result is thrown away. Its
  // exit status is all that counts.
  const TChildResult check =
      TChildProcess::Run({"/usr/bin/msgfmt", "-c", "-o", "/dev/null", DePo()}, options);
  EXPECT_TRUE(check.Succeeded()) << check.output;
}

TEST_F(LanguageEditTest, TranslateAddsAnUnknownTextAndRefusesAnUnknownLanguage) {
  // This command takes the source text as hexadecimal digits, whereas the insert command further
  // down takes it as plain text.
  const toolstest::TAnswer answer = Call("translate", {"lang=de", "t=" + StrToHexStr("Brand new")});
  ASSERT_EQ(answer.code, 1) << answer.error;
  EXPECT_NE(ReadFile(DePo()).find("msgid \"Brand new\""), std::string::npos);
  EXPECT_NE(answer.text.find("value=\"Brand new\""), std::string::npos);

  // The file is read before the refused request, so that the comparison below proves not a byte of
  // it changed.
  const std::string before = ReadFile(DePo());
  const toolstest::TAnswer unknown = Call("translate", {"lang=xx", "t=" + StrToHexStr("Other")});
  EXPECT_EQ(unknown.text.find("doesn't exits"), std::string::npos);
  EXPECT_EQ(unknown.error.find("doesn't exits"), std::string::npos);
  // An unknown code must not create a folder for a language that isn't in the list.
  EXPECT_FALSE(std::filesystem::exists(Languages() + "xx"));
  EXPECT_EQ(ReadFile(DePo()), before);

  // The entry was added above without a translation being given; this fills it in, and the
  // translator must return it without a reload.
  ASSERT_EQ(Call("insert", {"lang=de", "t=Brand new", "trans=Ganz neu"}).redirect, "/admin/tools/langedit");
  EXPECT_EQ(Translator().Translate("Brand new", "de"), "Ganz neu");
}

}  // namespace
