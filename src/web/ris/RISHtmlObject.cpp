#include "web/ris/RISHtmlObject.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "platform/Text.h"
#include "session/SessionInfo.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/MWLStatusHtmlList.h"
#include "web/ris/PatientAccessHtmlObject.h"
#include "web/ris/PatientHtmlObject.h"
#include "web/ris/PatientManageHtmlObject.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/RISMPPSHtmlObject.h"
#include "web/ris/RISOrderHtmlObjects.h"
#include "web/ris/RISPatientHtmlObjects.h"
#include "web/ris/RISPhysicianAppointHtmlObject.h"
#include "web/ris/WorklistAdminHtmlObject.h"
#include "web/ris/detail/RisFormSupport.h"

namespace {

constexpr std::string_view kReadRight = "ris_readfrom";

}  // namespace

TRISHtmlObject::TRISHtmlObject(TDynamicHtmlObject* parent) : TCommonRisHtmlObject(parent) { Name = "ris"; }

bool TRISHtmlObject::CanRead() const { return Session != nullptr && Session->HasRight(kReadRight); }

int TRISHtmlObject::HandleRequest(THttpThrd* thread) {
  if (CanRead()) {
    for (std::string_view page : kChildPages) {
      const std::string name(page);
      if (PageClassRegistry().Contains(name)) AddRegisteredChild(name);
    }
  }
  return TCommonRisHtmlObject::HandleRequest(thread);
}

void TRISHtmlObject::BeforeCommand(const std::string& command) {
  StartPage = true;
  TCommonRisHtmlObject::BeforeCommand(command);
}

const TPageCommands* TRISHtmlObject::CommandTable() const {
  using P = TRISHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kAnyMethod, "main", kReadRight, RunMember<&P::ShowOverview>, ""},
      {kAnyMethod, "", kReadRight, RunMember<&P::ShowOverview>, ""},
  };
  static constexpr TPageCommands kTable{"TRISHtmlObject", kRows, ""};
  return &kTable;
}

void TRISHtmlObject::RenderBeforeChildren() {
  if (!CanRead()) return;
  AddMainMenuItem("ris", EscapeHtml(T("RIS")), BaseURL + Name, EscapeHtml(T("Radiology Information System")),
                  OnRequestPath);
  if (OnRequestPath) AddSubMenuItem(EscapeHtml(T("Home")), "", BaseURL + "ris", StartPage, {});
}

void TRISHtmlObject::ShowOverview() {
  LoadSearchFields("rispat");
  ResultKind = 0;
  ContentType = "text/html";
  std::string html = "      <h2>" + EscapeHtml(T("RIS Overview.")) + "</h2>\r\n";
  html += GetSearchForm(BaseURL + "ris/rispat/query", "", &HiddenFields);
  html += "      <div class=\"row nubocontainer\">\r\n";
  html += "      <div class=\"col-md-12\">\r\n";
  html += GetStepListHtml();
  html += "\r\n";
  html += "      </div>\r\n";
  html += "      </div>\r\n";
  AddContent(html);
  RenderPage(ResultText);
}

void TRISHtmlObject::SetUpStepList(TMWLStatusHtmlList& list) {
  list.SetBaseURL(BaseURL);
  list.SetBackURL("ris/main");
  list.SetSession(Session);
  // No number, and 0, list the steps of every day.
  const std::optional<long long> days = risdetail::ParseWholeNumber(Setting("risstart.spslisttimerange"));
  if (days && *days != 0)
    list.SetFromDate(list.Today - static_cast<double>(std::clamp<long long>(*days, -100000, 100000)));
}

std::string TRISHtmlObject::GetStepListHtml() {
  TMWLStatusHtmlList list;
  SetUpStepList(list);
  return list.GetProcedureStepListHtml(*DB, TMWLStatusHtmlList::kNoLimit);
}

void RegisterRisPages() {
  PageClassRegistry().Register(
      "TRISHtmlObject", [](TDynamicHtmlObject* parent) { return std::make_unique<TRISHtmlObject>(parent); });
  PageClassRegistry().Register("TPatientManageHTMLObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPatientManageHTMLObject>(parent);
  });
  PageClassRegistry().Register("TPatientAccessHTMLObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPatientAccessHTMLObject>(parent);
  });
  PageClassRegistry().Register("TRISImgServRequestHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISImgServRequestHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISRequestedProcedureHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISRequestedProcedureHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISScheduledProcedureStepHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISScheduledProcedureStepHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISPatientHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISPatientHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISVisitHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISVisitHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISServieEpisodeHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISServieEpisodeHtmlObject>(parent);
  });
  PageClassRegistry().Register("TPatientHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TPatientHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISPhysicianAppointHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISPhysicianAppointHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISMWLCalHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISMWLCalHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISVisitCalHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISVisitCalHtmlObject>(parent);
  });
  PageClassRegistry().Register("TRISMPPSHtmlObject", [](TDynamicHtmlObject* parent) {
    return std::make_unique<TRISMPPSHtmlObject>(parent);
  });
  RegisterWorklistAdminPage();
}
