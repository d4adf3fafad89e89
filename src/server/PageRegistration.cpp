/*
 * Runs the registration functions of the web page families and the REST modules one after another,
 * keeping no state of its own.
 */
#include "server/PageRegistration.h"

#include "rest/RESTHtmlObject.h"
#include "server/Version.h"
#include "web/admin/AdminHtmlObject.h"
#include "web/admin/RoutingAdminHtmlObject.h"
#include "web/admin/SettingsAdminHtmlObject.h"
#include "web/admin/UserAdminHtmlObject.h"
#include "web/admin/WebSettingsHtmlObject.h"
#include "web/framework/AccountHelpHtmlObjects.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsViewerHtmlObject.h"
#include "web/pacs/WadoHtmlObject.h"
#include "web/ris/RISHtmlObject.h"
#include "web/ris/WorklistAdminHtmlObject.h"
#include "web/tools/ToolsHtmlObject.h"

// Nothing is caught between the calls: an exception from one reaches the caller and leaves the
// families after it unregistered.
void RegisterWebPages() {
  RegisterFrameworkPages();
  RegisterPacsPages();
  RegisterPacsViewerPages();
  RegisterWadoPages();
  RegisterRisPages();
  RegisterWorklistAdminPage();
  // The one call that takes an argument: the same version constant that TServer::Start writes to
  // the log.
  RegisterAdminPage(kServerVersion);
  RegisterSettingsAdminPage();
  RegisterUserAdminPages();
  RegisterRoleAdminPages();
  RegisterRoutingAdminPage();
  RegisterWebSettingsPages();
  RegisterToolsPages();
  RegisterRESTPages();
}
