/*
 * Checks the translator on real catalogue files in a temporary languages folder. The fixture
 * writes the folder and loads it; the tests then look texts up, change translations and compare
 * three views: the returned text, the bytes of the .po file, and the state after a reload. A
 * lookup is not read-only, because a text missing from the catalogue is returned as it is and also
 * appended to the file as an untranslated entry. Some tests run the external msgfmt tool to prove
 * that the file is still valid. The last test covers the hex text helpers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/Translator.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::TTempDir;
using testsupport::WriteFile;

// Counts matches that do not overlap, as the search goes on behind each match. The needle must not
// be empty, or the search would stay in one place and not end.
std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// A languages folder with "de" (one translation), "en" (no catalogue yet),
// a hidden folder, a plain file and the names file.
class TranslatorTest : public ::testing::Test {
 protected:
  // Everything has to be on disk before LoadLanguages reads the folder. The first entry of the
  // catalogue, with the empty msgid, is its header and not a text.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(Languages() + "de");
    fs::create_directories(Languages() + "en");
    fs::create_directories(Languages() + ".git");
    WriteFile(Languages() + "readme.txt", "not a language");
    WriteFile(DePo(),
              "msgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n"
              "msgid \"Save\"\r\nmsgstr \"Speichern\"\r\n\r\n");
    // The outer element is the language's code; inside it, each element gives the language's name
    // in the tongue of that element, so "de" is German in English and Deutsch in its own.
    WriteFile(Languages() + "list",
              "<languages><de><en>German</en><de>Deutsch</de></de><en><en>English</en></en>"
              "</languages>");
    translator_.SetLanguagesDir(dir_.Path() + "languages");
    ASSERT_TRUE(translator_.LoadLanguages());
  }

  std::string Languages() const { return dir_.Path() + "languages/"; }
  std::string DePo() const { return Languages() + "de/de.po"; }

  TTempDir dir_;
  TTranslator translator_;
};

TEST_F(TranslatorTest, LoadsLanguagesAndNames) {
  ASSERT_EQ(translator_.GetLanguageCount(), 2);
  auto de = translator_.FindLanguage("DE");  // codes match regardless of case
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->Code(), "de");
  EXPECT_EQ(de->EnglishName(), "German");
  EXPECT_EQ(de->NativeName(), "Deutsch");
  auto en = translator_.FindLanguage("en");
  ASSERT_NE(en, nullptr);
  EXPECT_EQ(en->EnglishName(), "English");
  EXPECT_EQ(en->NativeName(), "English");
  EXPECT_TRUE(std::filesystem::exists(Languages() + "en/en.po"));  // created empty
  EXPECT_EQ(translator_.FindLanguage(".git"), nullptr);
  EXPECT_EQ(translator_.FindLanguage("readme.txt"), nullptr);
  // Indexes start at 0, so 2 is the first one past the end and gives null instead of an error.
  EXPECT_EQ(translator_.GetLanguage(2), nullptr);
}

TEST_F(TranslatorTest, TranslateThroughTheProcessTranslator) {
  EXPECT_THROW(Translator(), ETranslatorError);
  // Creates a second translator, independent of the fixture's, over the same folder. It is
  // destroyed at the end so that the process is left without one, as Translator() expects at the
  // top of this test.
  CreateTranslator();
  Translator().SetLanguagesDir(Languages());
  Translator().LoadLanguages();

  EXPECT_EQ(TranslateText("Save", "DE"), "Speichern");
  EXPECT_EQ(TranslateText("", "de"), "");
  EXPECT_EQ(TranslateText("Save", "xx"), "Language xx doesn't exits!");
  EXPECT_EQ(TranslateText("Open", "de"), "Open");
  // The repeat is deliberate: the first call appends the missing text with an empty translation,
  // and the second has to find that entry and not append it again, hence the count of 1.
  EXPECT_EQ(TranslateText("Open", "de"), "Open");
  EXPECT_EQ(Count(ReadFile(DePo()), "msgid \"Open\"\r\nmsgstr \"\"\r\n\r\n"), 1u);
  // A code is never part of a path: it is only compared with loaded codes.
  EXPECT_EQ(TranslateText("Save", "../de"), "Language ../de doesn't exits!");
  DestroyTranslator();
  EXPECT_THROW(Translator(), ETranslatorError);
}

TEST_F(TranslatorTest, SpecialCharactersSurviveReloadAndMsgfmt) {
  // Each text holds a character that needs escaping within the quotes of a catalogue, or a mix of
  // them.
  const std::vector<std::string> texts = {
      "Say \"hi\"", "C:\\temp\\new", "tab\there", "two\nlines", "cr\rhere", "mixed \\\" end",
  };
  // These lookups miss, so each one writes an entry, and the msgfmt run below judges how the texts
  // were escaped.
  for (const auto& t : texts) EXPECT_EQ(translator_.Translate(t, "de"), t);
  std::string catalogue = ReadFile(DePo());
  EXPECT_EQ(std::system(("msgfmt -o /dev/null " + DePo()).c_str()), 0) << catalogue;

  for (const auto& t : texts) translator_.SetTranslation(t, "DE: " + t, "de");
  // Counted before the reload. If a text came back from the file differently, its lookup would
  // miss and append an entry, and the count would grow.
  const std::size_t entries = Count(ReadFile(DePo()), "msgid ");
  ASSERT_TRUE(translator_.LoadLanguages());
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(translator_.Translate(t, "de"), "DE: " + t);
  }
  EXPECT_EQ(Count(ReadFile(DePo()), "msgid "), entries);
  EXPECT_EQ(std::system(("msgfmt -o /dev/null " + DePo()).c_str()), 0);
}

TEST_F(TranslatorTest, SetTranslationRewritesOneEntry) {
  translator_.SetTranslation("Save", "Sichern", "de");
  translator_.SetTranslation("New", "Neu", "de");  // missing: appended
  translator_.SetTranslation("", "x", "de");       // ignored
  translator_.SetTranslation("Save", "x", "zz");   // unknown language: ignored
  EXPECT_EQ(translator_.Translate("Save", "de"), "Sichern");
  // Reads the file again, so the next checks see what was stored on disk and not just what is in
  // memory.
  translator_.LoadLanguages();
  EXPECT_EQ(translator_.Translate("Save", "de"), "Sichern");
  EXPECT_EQ(translator_.Translate("New", "de"), "Neu");
  EXPECT_EQ(Count(ReadFile(DePo()), "msgid \"Save\""), 1u);
}

TEST_F(TranslatorTest, SetTranslationOfWrappedEntryFailsAndChangesNothing) {
  // The msgid is spread over several lines. Reading joins the pieces to "Hello World", but the
  // rewrite does not find the text in that form.
  WriteFile(DePo(), "msgid \"\"\n\"Hello \"\n\"World\"\nmsgstr \"Hallo Welt\"\n\n");
  translator_.LoadLanguages();
  ASSERT_EQ(translator_.Translate("Hello World", "de"), "Hallo Welt");
  const std::string before = ReadFile(DePo());
  try {
    translator_.SetTranslation("Hello World", "Servus", "de");
    FAIL() << "no error";
  } catch (const ETranslatorError& e) {
    EXPECT_STREQ(e.what(), "Translate: expected string not found: Hello World");
  }
  // The failed call must leave both sides alone: the file byte for byte, and the translation in
  // memory.
  EXPECT_EQ(ReadFile(DePo()), before);
  EXPECT_EQ(translator_.Translate("Hello World", "de"), "Hallo Welt");
}

TEST_F(TranslatorTest, SetTranslationsStoresManyEntriesAndSkipsWrappedOnes) {
  WriteFile(DePo(),
            "msgid \"\"\r\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\r\n\r\n"
            "msgid \"Save\"\r\nmsgstr \"Speichern\"\r\n\r\n"
            "msgid \"Open\"\r\nmsgstr \"\"\r\n\r\n"
            "msgid \"\"\n\"Hello \"\n\"World\"\nmsgstr \"Hallo Welt\"\n\n");
  translator_.LoadLanguages();
  std::vector<std::string> skipped;
  // "New" comes twice and the later value wins, within a single entry. The bytes C3 96 stand in a
  // literal of their own because a hex escape takes in all hex digits that follow, and the f of
  // "ffnen" is one.
  translator_.SetTranslations({{"Save", "Sichern"},
                               {"Hello World", "Servus"},
                               {"Open",
                                "\xC3\x96"
                                "ffnen"},
                               {"", "ignored"},
                               {"New", "Neu"},
                               {"New", "Neu 2"}},
                              "de", skipped);
  EXPECT_EQ(skipped, std::vector<std::string>{"Hello World"});
  translator_.SetTranslations({{"Save", "x"}}, "xx", skipped);  // no such language: nothing
  // The first pass checks the state in memory; the Reload at its end makes the second pass check
  // what reached the file.
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    EXPECT_EQ(translator_.Translate("Save", "de"), "Sichern");
    EXPECT_EQ(translator_.Translate("Open", "de"),
              "\xC3\x96"
              "ffnen");
    EXPECT_EQ(translator_.Translate("New", "de"), "Neu 2");
    EXPECT_EQ(translator_.Translate("Hello World", "de"), "Hallo Welt");
    translator_.FindLanguage("de")->Reload();
  }
  const std::string po = ReadFile(DePo());
  EXPECT_EQ(Count(po, "msgid \"New\""), 1u);
  EXPECT_EQ(Count(po, "msgid \"Save\""), 1u);
  EXPECT_EQ(po.find("ignored"), std::string::npos);
}

TEST_F(TranslatorTest, CataloguesAreReadAsWritten) {
  struct Case {
    const char* name;
    std::string catalogue;
    std::vector<std::pair<std::string, std::string>> expect;  // text -> Translate result
  };
  // 2 << 20 is 2097152, so this one line runs to two megabytes.
  const std::string megabyte(2 << 20, 'm');
  // An expected result equal to the text means untranslated or absent, as Translate gives the text
  // back in both cases. That is how the header row shows that the header's content did not become
  // an entry. Within a file the first of two equal entries counts, unlike in a list given to
  // SetTranslations.
  const std::vector<Case> cases = {
      {"first of duplicates wins",
       "msgid \"a\"\nmsgstr \"1\"\n\nmsgid \"a\"\nmsgstr \"2\"\n\n",
       {{"a", "1"}}},
      {"end of file ends the last entry", "msgid \"a\"\r\nmsgstr \"1\"", {{"a", "1"}}},
      {"wrapped texts",
       "msgid \"\"\n\"Hello \"\n\"World\"\nmsgstr \"\"\n\"Hallo \"\n\"Welt\"\n",
       {{"Hello World", "Hallo Welt"}}},
      {"comments, context and blank-led lines ignored",
       "# comment\n#: src/x.cpp\nmsgctxt \"menu\"\n msgid \"zz\"\nmsgid \"a\"\nmsgstr \"1\"\n",
       {{"a", "1"}}},
      {"line without quotes", "msgid\nmsgstr \"1\"\n\nmsgid \"b\"\nmsgstr \"2\"\n\n", {{"b", "2"}}},
      {"untranslated entry", "msgid \"a\"\nmsgstr \"\"\n\n", {{"a", "a"}}},
      {"header entry adds nothing",
       "msgid \"\"\nmsgstr \"Language: de\\n\"\n\nmsgid \"a\"\n\n",
       {{"a", "a"}, {"Language: de\n", "Language: de\n"}}},
      {"invalid UTF-8 kept byte for byte",
       "msgid \"\xff\xfe\"\nmsgstr \"ok \xc3\"\n\n",
       {{"\xff\xfe", "ok \xc3"}}},
      {"line of megabytes", "msgid \"" + megabyte + "\"\nmsgstr \"big\"\n\n", {{megabyte, "big"}}},
      {"unknown escape kept", "msgid \"a\\qb\"\nmsgstr \"1\"\n\n", {{"a\\qb", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the whole file, which also removes the entries that the lookups of the case
    // before may have appended.
    WriteFile(DePo(), c.catalogue);
    ASSERT_NO_THROW(translator_.LoadLanguages());
    for (const auto& [text, result] : c.expect) {
      EXPECT_EQ(translator_.Translate(text, "de"), result);
    }
  }
}

TEST_F(TranslatorTest, AppendAfterHandEditedEndKeepsEntriesApart) {
  // Ends without any line break. The entry appended for "b" must start on a new line, or its msgid
  // would run into the last msgstr.
  WriteFile(DePo(), "msgid \"a\"\r\nmsgstr \"1\"");
  translator_.LoadLanguages();
  EXPECT_EQ(translator_.Translate("b", "de"), "b");
  // The milder form: a line break is there, but the blank line between entries is missing.
  WriteFile(Languages() + "en/en.po", "msgid \"a\"\nmsgstr \"1\"\n");
  translator_.LoadLanguages();
  EXPECT_EQ(translator_.Translate("b", "en"), "b");
  translator_.LoadLanguages();
  for (const char* code : {"de", "en"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(translator_.Translate("a", code), "1");
    EXPECT_EQ(translator_.Translate("b", code), "b");
  }
  EXPECT_EQ(Count(ReadFile(DePo()), "msgid \"b\""), 1u);
  EXPECT_EQ(std::system(("msgfmt -o /dev/null " + DePo()).c_str()), 0) << ReadFile(DePo());
}

TEST_F(TranslatorTest, GetEntriesByLetterFilters) {
  WriteFile(DePo(),
            "msgid \"apple\"\nmsgstr \"Apfel\"\n\nmsgid \"Avocado\"\nmsgstr \"\"\n\n"
            "msgid \"banana\"\nmsgstr \"\"\n\nmsgid \"zebra\"\nmsgstr \"Zebra\"\n\n"
            "msgid \"1st\"\nmsgstr \"erst\"\n\n");
  auto de = translator_.FindLanguage("de");
  struct Case {
    char letter;
    std::vector<std::string> expect;
  };
  // The result is a flat list of text and translation in turn, in the catalogue's order. A blank
  // selects the entries without a translation, and a letter matches the first character regardless
  // of case, so 'a' finds both "apple" and "Avocado".
  const std::vector<Case> cases = {
      {' ', {"Avocado", "", "banana", ""}},
      {'a', {"apple", "Apfel", "Avocado", ""}},
      {'A', {"apple", "Apfel", "Avocado", ""}},
      {'z', {"zebra", "Zebra"}},
      {'1', {"1st", "erst"}},
      {'q', {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.letter));
    std::vector<std::string> list;
    de->GetEntriesByLetter(list, c.letter);
    EXPECT_EQ(list, c.expect);
  }
}

TEST_F(TranslatorTest, MalformedNamesFileEndsLoadWithLanguagesKept) {
  // Cut off in the middle, so reading the names fails. The catalogues are still expected to be
  // loaded, and the names stay empty instead of keeping those from SetUp.
  WriteFile(Languages() + "list", "<languages><de>");
  EXPECT_THROW(translator_.LoadLanguages(), ETranslatorError);
  ASSERT_EQ(translator_.GetLanguageCount(), 2);
  EXPECT_EQ(translator_.Translate("Save", "de"), "Speichern");
  EXPECT_EQ(translator_.FindLanguage("de")->EnglishName(), "");
}

TEST_F(TranslatorTest, ConcurrentMissesAppendOnceAndReloadKeepsHeldLanguages) {
  // Taken before the reload, so it may be a language that the translator itself has replaced by
  // the end.
  auto held = translator_.FindLanguage("de");
  constexpr int kTexts = 40;
  // Holds the threads back until all are started, so that they miss the same texts at nearly the
  // same time.
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kTexts; ++i) {
        std::string text = "text " + std::to_string(i);
        EXPECT_EQ(translator_.Translate(text, "de"), text);
      }
    });
  }
  go = true;
  translator_.LoadLanguages();  // a reload while the lookups run
  // Destroying the jthreads joins them; the file must not be read before the last append.
  threads.clear();

  const std::string catalogue = ReadFile(DePo());
  for (int i = 0; i < kTexts; ++i) {
    // The closing quote in the needle keeps "text 1" from also matching "text 10".
    EXPECT_EQ(Count(catalogue, "msgid \"text " + std::to_string(i) + "\"\r\n"), 1u) << i;
  }
  std::string translation;
  EXPECT_EQ(held->Lookup("Save", translation), TLanguage::lkTranslated);  // still usable
  EXPECT_EQ(translation, "Speichern");
}

TEST(HexText, RoundTripAndBadInput) {
  struct Case {
    const char* name;
    std::string hex;
    std::string text;
  };
  // These rows hold in both directions, so their hex is in upper case, as the encoder writes it.
  // The third text needs its explicit length of 4, because it starts with a zero byte that would
  // otherwise end it at once.
  const std::vector<Case> both = {
      {"letters", "4142", "AB"},
      {"empty", "", ""},
      {"all byte values at the edges", "00FF7F80", std::string("\x00\xff\x7f\x80", 4)},
      {"utf-8", "C3BC", "\xc3\xbc"},
  };
  for (const auto& c : both) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StrToHexStr(c.text), c.hex);
    EXPECT_EQ(HexStrToStr(c.hex), c.text);
  }
  // The encoder would not produce these inputs, so they are checked one way. Decoding goes pair by
  // pair and ends at the first bad pair: "414G42" gives 41 as A, stops at 4G and does not reach
  // 42.
  const std::vector<Case> decodeOnly = {
      {"odd length drops the last digit", "414", "A"},
      {"lower case", "6a6B", "jk"},
      {"stops at a pair that is not hex", "41ZZ42", "A"},
      {"stops at a half-hex pair", "414G42", "A"},
  };
  for (const auto& c : decodeOnly) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexStrToStr(c.hex), c.text);
  }
}

}  // namespace
