/*
 * Serves the start page of the RIS. HandleRequest hangs the RIS pages below this one before the
 * request is dispatched, so a session without the read right finds no path to them. BeforeCommand
 * sets StartPage when this page answers a command, and RenderBeforeChildren reads it to mark the
 * "Home" entry. ShowOverview joins the patient search form and the procedure step list into one
 * page.
 */
#include "web/ris/RISHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/PageFamilies.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/MWLStatusHtmlList.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";

}  // namespace

TRISHtmlObject::TRISHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) { Name = "ris"; }

// Without a session there is no right, so callers need no null check.
bool TRISHtmlObject::CanRead() const { return Session != nullptr && Session->HasRight(kReadRight); }

int TRISHtmlObject::HandleRequest(THttpThrd* thread) {
  if (CanRead()) AddFamilyChildren(kRisPages);
  return TCommonRisHtmlObject::HandleRequest(thread);
}

void TRISHtmlObject::BeforeCommand(const std::string& command) {
  StartPage = true;
  TCommonRisHtmlObject::BeforeCommand(command);
}

const TPageCommands* TRISHtmlObject::CommandTable() const {
  using P = TRISHtmlObject;
  // Both rows carry the right themselves, as the table's own right is empty.
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "main", kReadRight, RunMember<&P::ShowOverview>, ""},
      {kAnyMethod, "", kReadRight, RunMember<&P::ShowOverview>, ""},
  };
  static constexpr TPageCommands kTable{"TRISHtmlObject", kRows, ""};
  return &kTable;
}

void TRISHtmlObject::RenderBeforeChildren() {
  if (!CanRead()) return;
  AddMainMenuItem("ris", EscapeHtml(T("RIS")), Request().BaseURL + Name,
                  EscapeHtml(T("Radiology Information System")), OnRequestPath);
  if (OnRequestPath) AddSubMenuItem(EscapeHtml(T("Home")), "", Request().BaseURL + "ris", StartPage, {});
}

void TRISHtmlObject::ShowOverview() {
  LoadSearchFields("rispat");
  Answer().Kind = 0;
  Answer().ContentType = "text/html";
  std::string html = "      <h2>" + EscapeHtml(T("RIS Overview.")) + "</h2>\r\n";
  // With no search fields set up, a notice takes the form's place and the step list still follows.
  html += SearchFields.empty() ? GetNoSearchFieldsHtml("rispat")
                               : GetSearchForm(Request().BaseURL + "ris/rispat/query", "", &HiddenFields);
  html += "      <div class=\"row nubocontainer\">\r\n";
  html += "      <div class=\"col-md-12\">\r\n";
  html += GetStepListHtml();
  html += "\r\n";
  html += "      </div>\r\n";
  html += "      </div>\r\n";
  AddContent(html);
  RenderPage(Answer().Text);
}

void TRISHtmlObject::SetUpStepList(TMWLStatusHtmlList& list) {
  list.SetBaseURL(Request().BaseURL);
  list.SetBackURL("ris/main");
  list.SetSession(Session);
  // No number, and 0, list the steps of every day.
  const std::optional<long long> days = risdetail::ParseWholeNumber(Setting("risstart.spslisttimerange"));
  // 7 starts the list a week before today, -7 a week after. The clamp keeps a huge setting within
  // 100000 days of today.
  if (days && *days != 0)
    list.SetFromDate(list.Today - static_cast<double>(std::clamp<long long>(*days, -100000, 100000)));
}

std::string TRISHtmlObject::GetStepListHtml() {
  TMWLStatusHtmlList list;
  SetUpStepList(list);
  return list.GetProcedureStepListHtml(*Request().DB, TMWLStatusHtmlList::kNoLimit);
}
