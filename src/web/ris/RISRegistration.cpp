/*
 * Makes the RIS pages known to the web framework by class name and places them in page families.
 * Each of the fourteen classes is first registered with a factory and then joined to exactly one
 * family: session, PACS or RIS. The two steps are tied together only by the name text, so a
 * spelling must be the same in both, odd ones included.
 */
#include <memory>

#include "web/framework/PageFamilies.h"
#include "web/ris/PatientAccessHtmlObject.h"
#include "web/ris/PatientHtmlObject.h"
#include "web/ris/PatientManageHtmlObject.h"
#include "web/ris/RISCalendarHtmlObjects.h"
#include "web/ris/RISHtmlObject.h"
#include "web/ris/RISMPPSHtmlObject.h"
#include "web/ris/RISOrderHtmlObjects.h"
#include "web/ris/RISPatientHtmlObjects.h"
#include "web/ris/RISPhysicianAppointHtmlObject.h"

namespace {

// One instantiation per page class gives the registry a plain function with a common signature.
// The page type must be constructible from its parent pointer alone.
template <class TPage>
std::unique_ptr<TDynamicHtmlObject> NewPage(TDynamicHtmlObject* parent) {
  return std::make_unique<TPage>(parent);
}

}  // namespace

void RegisterRisPages() {
  TPageClassRegistry& registry = PageClassRegistry();
  registry.Register("TRISHtmlObject", NewPage<TRISHtmlObject>);
  registry.Register("TPatientManageHTMLObject", NewPage<TPatientManageHTMLObject>);
  registry.Register("TPatientAccessHTMLObject", NewPage<TPatientAccessHTMLObject>);
  registry.Register("TRISImgServRequestHtmlObject", NewPage<TRISImgServRequestHtmlObject>);
  registry.Register("TRISRequestedProcedureHtmlObject", NewPage<TRISRequestedProcedureHtmlObject>);
  registry.Register("TRISScheduledProcedureStepHtmlObject", NewPage<TRISScheduledProcedureStepHtmlObject>);
  registry.Register("TRISPatientHtmlObject", NewPage<TRISPatientHtmlObject>);
  registry.Register("TRISVisitHtmlObject", NewPage<TRISVisitHtmlObject>);
  registry.Register("TRISServieEpisodeHtmlObject", NewPage<TRISServieEpisodeHtmlObject>);
  registry.Register("TPatientHtmlObject", NewPage<TPatientHtmlObject>);
  registry.Register("TRISPhysicianAppointHtmlObject", NewPage<TRISPhysicianAppointHtmlObject>);
  registry.Register("TRISMWLCalHtmlObject", NewPage<TRISMWLCalHtmlObject>);
  registry.Register("TRISVisitCalHtmlObject", NewPage<TRISVisitCalHtmlObject>);
  registry.Register("TRISMPPSHtmlObject", NewPage<TRISMPPSHtmlObject>);

  // The number is the page's place within its family. Steps of ten leave room to put a page
  // between two others without renumbering.
  registry.JoinFamily(kSessionPages, "TRISHtmlObject", 30);
  registry.JoinFamily(kSessionPages, "TPatientManageHTMLObject", 40);
  registry.JoinFamily(kSessionPages, "TPatientAccessHTMLObject", 50);
  registry.JoinFamily(kPacsPages, "TPatientHtmlObject", 20);
  // The RIS page's children, in their order.
  int place = 0;
  // The place is raised before each call, so the first name gets 10, the second 20 and the last
  // 100. Moving a name in this list moves its page.
  for (const char* page : {"TRISPatientHtmlObject", "TRISVisitHtmlObject", "TRISServieEpisodeHtmlObject",
                           "TRISImgServRequestHtmlObject", "TRISRequestedProcedureHtmlObject",
                           "TRISScheduledProcedureStepHtmlObject", "TRISPhysicianAppointHtmlObject",
                           "TRISMWLCalHtmlObject", "TRISVisitCalHtmlObject", "TRISMPPSHtmlObject"})
    registry.JoinFamily(kRisPages, page, place += 10);
}
