// The base of the framed pages: which language its translation takes, the
// whole-page answer, the session's confirmation token and an access row
// that cannot fail the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/Translator.h"
#include "session/SessionInfo.h"
#include "support/TempDir.h"
#include "web/framework/ConfirmToken.h"
#include "web/framework/WebPage.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder with an English and a German catalogue and a translator that has
// loaded both. CreateTranslator must come before the first use of Translator(), and the languages
// folder must be set before LoadLanguages reads it.
class WebPageTest : public ::testing::Test {
 protected:
  WebPageTest() {
    const fs::path languages = fs::path(dir_.Path()) / "languages";
    fs::create_directories(languages / "de");
    fs::create_directories(languages / "en");
    // The English catalogue holds no entries, so English answers give the text itself: "Save"
    // stays "Save", while the German file turns it into "Speichern".
    testsupport::WriteFile((languages / "en/en.po").string(), "");
    testsupport::WriteFile((languages / "de/de.po").string(), "msgid \"Save\"\nmsgstr \"Speichern\"\n\n");
    testsupport::WriteFile((languages / "list").string(),
                           "<languages><de><en>German</en></de><en><en>English</en></en></languages>");
    CreateTranslator();
    Translator().SetLanguagesDir(languages.string());
    Translator().LoadLanguages();
  }
  // The body of a destructor runs before the members go, so the translator is gone while the files
  // in dir_ still exist.
  ~WebPageTest() override { DestroyTranslator(); }

  testsupport::TTempDir dir_;
};

TEST_F(WebPageTest, TranslatesIntoThePageOrTheSessionLanguage) {
  struct TCase {
    const char* name;
    TWebPage::TTextLanguage choice;
    const char* pageLanguage;
    const char* sessionLanguage;  ///< nullptr: no session
    const char* text;
  } cases[] = {
      {"the page's language", TWebPage::kPageLanguage, "de", "en", "Speichern"},
      {"not the session's for a page-language page", TWebPage::kPageLanguage, "", "de", "Save"},
      {"the session's language", TWebPage::kSessionLanguage, "en", "de", "Speichern"},
      {"the session's, though the page has another", TWebPage::kSessionLanguage, "de", "en", "Save"},
      {"without a session the page's", TWebPage::kSessionLanguage, "de", nullptr, "Speichern"},
      {"a language without a translation", TWebPage::kPageLanguage, "fr", nullptr, "Save"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TSessionInfo session;
    TWebPage page(nullptr);
    page.TextLanguage = c.choice;
    page.Language = c.pageLanguage;
    // A null language leaves page.Session unset. The page then falls back to its own language even
    // under kSessionLanguage: with "de" on the page the answer is "Speichern".
    if (c.sessionLanguage != nullptr) {
      session.Language = c.sessionLanguage;
      page.Session = &session;
    }
    EXPECT_EQ(page.T("Save"), c.text);
  }
}

TEST_F(WebPageTest, AnswersTheFramedPageAndCarriesTheSessionsToken) {
  TSessionInfo session;
  session.SessionID = "SESSION-WEBPAGE-01";
  TWebPage page(nullptr);
  page.SetSession(&session);
  page.SetTargetObject(&page);
  // Kind starts at a value other than 0, so the check below shows that AnswerContent sets it back
  // and does not merely find it untouched.
  page.Answer().Kind = 2;
  page.AnswerContent("<p>only here</p>");
  EXPECT_EQ(page.Answer().Kind, 0);
  EXPECT_EQ(page.Answer().ContentType, "text/html");
  EXPECT_NE(page.Answer().Text.find("<p>only here</p>"), std::string::npos);
  EXPECT_NE(page.Answer().Text.find("</html>"), std::string::npos);

  EXPECT_TRUE(CheckSessionConfirmToken(session.SessionID, page.ConfirmToken()));
  // A page that was never given the session must not produce a token that passes for it; otherwise
  // the check above would prove nothing.
  TWebPage other(nullptr);
  EXPECT_FALSE(CheckSessionConfirmToken(session.SessionID, other.ConfirmToken()));
}

// Without an access log (or with a failing one) the page goes on.
TEST_F(WebPageTest, AnAccessRowNeverFailsThePage) {
  TSessionInfo session;
  session.UserID = "0000000000000000000000000000000000000077";
  TWebPage page(nullptr);
  EXPECT_NO_THROW(page.RecordAccess("[Test] ", "PAT", "1.2.3", "ris", "main", 3));
  page.SetSession(&session);
  EXPECT_NO_THROW(page.RecordAccess("[Test] ", "PAT", "1.2.3", "ris", "main", 3));
}

}  // namespace
