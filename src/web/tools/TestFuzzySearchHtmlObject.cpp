/*
 * Shows a form for two strings and, once both are filled in, their fuzzy match score as a
 * percentage. The form submits to this same page, so one handler reads the parameters, adds the
 * result above the form and puts the strings back into the fields. Nothing is stored between
 * requests.
 */
#include "web/tools/TestFuzzySearchHtmlObject.h"

#include <cmath>
#include <memory>
#include <string>

#include "host/Fuzzy.h"
#include "web/framework/FormFields.h"
#include "web/framework/Forms.h"
#include "web/framework/ValueConversion.h"

using webtools::detail::Format;

TTestFuzzySearchHtmlObject::TTestFuzzySearchHtmlObject(TDynamicHtmlObject* parent) : TToolPage(parent) {
  Name = "testfuzzy";
}

const TPageCommands* TTestFuzzySearchHtmlObject::CommandTable() const {
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "", "", RunMember<&TTestFuzzySearchHtmlObject::ShowMain>, ""},
  };
  static constexpr TPageCommands kTable{"TTestFuzzySearchHtmlObject", kRows, ""};
  return &kTable;
}

void TTestFuzzySearchHtmlObject::ShowMain() {
  const std::string first = Param("tfs_string1");
  const std::string second = Param("tfs_string2");
  std::string html = Heading("Test Fuzzy Search");
  // Message and error come from the request; they are translated first and then escaped, so the
  // translated text is escaped too.
  if (const std::string message = Param("message"); !message.empty())
    html += "<div class=\"message\">" + EscapeHtml(T(message)) + "</div><p> </p>";
  if (const std::string error = Param("error"); !error.empty())
    html += "<div class=\"error\">" + EscapeHtml(T(error)) + "</div><p> </p>";
  html += "<div class=\"message\" style=\"min-width: 80%\">\r\n<p>" +
          T("This tool will allow you to test the build in fuzzy search function.") + "</p>\r\n<p>" +
          T("It will calculate the distance of two string as a percentage value.") + "</p>\r\n</div>\r\n";
  // With either string empty, as on the first visit, only the form appears.
  if (!first.empty() && !second.empty()) {
    html += "<div class=\"message\" style=\"min-width: 80%\">\r\n<p>";
    // The limit is tested before scoring, so an overlong string never reaches FuzzyMatchScore.
    if (first.size() > kMaxTextLength || second.size() > kMaxTextLength) {
      html += Format(T("Each string may have at most %d characters."), {std::to_string(kMaxTextLength)});
    } else {
      // The nearest whole percent, a half going to the even neighbour (the
      // default rounding mode).
      const double percent = std::nearbyint(100.0 * FuzzyMatchScore(first, second));
      html += Format(T("The distance between the string <b>\"%s\"</b> and <b>\"%s\"</b> is <b> %d %%</b>."),
                     {EscapeHtml(first), EscapeHtml(second), std::to_string(static_cast<int>(percent))});
    }
    html += "</p>\r\n</div>\r\n";
  }
  TAdminForm form;
  form.SetAction("testfuzzy");
  form.SetSubmitCaption(T("Test"));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("First String"), "tfs_string1", "", first));
  form.AddField(std::make_unique<TSingleHtmlFormField>(T("Second String"), "tfs_string2", "", second));
  form.GetHtml(html);
  AnswerContent(html);
}
