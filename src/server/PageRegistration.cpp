#include "server/PageRegistration.h"

#include "rest/RESTHtmlObject.h"
#include "web/framework/AccountHelpHtmlObjects.h"
#include "web/pacs/PacsHtmlObject.h"
#include "web/pacs/PacsViewerHtmlObject.h"
#include "web/pacs/WadoHtmlObject.h"

void RegisterWebPages() {
  RegisterFrameworkPages();
  RegisterPacsPages();
  RegisterPacsViewerPages();
  RegisterWadoPages();
  RegisterRESTPages();
}
