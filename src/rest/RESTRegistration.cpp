/*
 * Enters the REST pages into the page class registry as factories, so that nothing is built until
 * a request needs it. The entry page is registered as a class built with its parent, the others as
 * members of a module family with a condition for joining. A format branch later asks for its
 * family and receives the modules whose condition fits.
 */
#include <memory>

#include "rest/LoginRESTHtmlObject.h"
#include "rest/PacsRSObject.h"
#include "rest/RESTDicomPrintObject.h"
#include "rest/RESTEMailSendObject.h"
#include "rest/RESTHtmlObject.h"
#include "rest/RESTModulePages.h"
#include "rest/RESTSendObjects.h"

namespace {

// Gives each module a factory of the same signature; TModule must derive from THtmlObject and have
// a default constructor.
template <class TModule>
std::unique_ptr<THtmlObject> NewModule() {
  return std::make_unique<TModule>();
}

}  // namespace

void RegisterRESTPages() {
  TPageClassRegistry& registry = PageClassRegistry();
  registry.Register("TRESTHtmlObject",
                    [](TDynamicHtmlObject* parent) { return std::make_unique<TRESTHtmlObject>(parent); });

  // In the order the branches add them.
  const TModuleJoin always;
  // The first value asks for a session, the second names the branch; an empty name admits both.
  const TModuleJoin withSession{true, ""};
  // The job starters answer in JSON only.
  const TModuleJoin jsonWithSession{true, "json"};
  registry.RegisterModule(kRESTModules, "TLoginRESTHtmlObject", always, NewModule<TLoginRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "TPacsRESTHtmlObject", withSession, NewModule<TPacsRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "TRisRESTHtmlObject", withSession, NewModule<TRisRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "THangProtRESTHtmlObject", withSession,
                          NewModule<THangProtRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "TAdminRESTHtmlObject", withSession, NewModule<TAdminRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "TUserSettingsRESTHtmlObject", withSession,
                          NewModule<TUserSettingsRESTHtmlObject>);
  registry.RegisterModule(kRESTModules, "TRESTDICOMSendObject", jsonWithSession,
                          NewModule<TRESTDICOMSendObject>);
  registry.RegisterModule(kRESTModules, "TRESTEMailSendObject", jsonWithSession,
                          NewModule<TRESTEMailSendObject>);
  registry.RegisterModule(kRESTModules, "TRESTDICOMPrintObject", jsonWithSession,
                          NewModule<TRESTDICOMPrintObject>);

  // A family of its own keeps this service out of the list the format branches create.
  registry.RegisterModule(kPacsRESTServices, "TRESTJsonPacsRSObject", withSession,
                          NewModule<TRESTJsonPacsRSObject>);
}
