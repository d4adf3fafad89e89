/*
 * Takes a REST request through two levels of pages. The entry adds an XML and a JSON branch, and
 * the branch named by the path creates the module pages, hands each the branch's codec, content
 * type and session cache, and lets the framework dispatch among them. Both levels add their
 * children inside HandleRequest, before calling the base class, because that call looks for the
 * next segment. What no module page takes ends in the branch's own command table, which answers a
 * failure in the branch's format.
 */
#include "rest/RESTHtmlObject.h"

#include <utility>

#include "rest/base/CommonDBRESTHtmlObject.h"
#include "rest/base/RESTJSONComunication.h"
#include "rest/base/RESTXMLComunication.h"
#include "session/SessionInfo.h"
#include "web/framework/WebServer.h"

// ---------------------------------------------------------------------------
// TRESTHtmlObject

TRESTHtmlObject::TRESTHtmlObject(TDynamicHtmlObject* parent) : TDynamicHtmlObject(parent) {
  Name = "rest";
  // Under a parent of another type the cast gives null and Cache keeps its null default.
  if (auto* main = dynamic_cast<TMainHtmlObject*>(parent)) Cache = main->Cache;
}

TRESTHtmlObject::~TRESTHtmlObject() = default;

int TRESTHtmlObject::HandleRequest(THttpThrd* thread) {
  if (Name == "rest") {
    auto xml = std::make_unique<TRESTXMLHtmlObject>();
    auto json = std::make_unique<TRESTJSONHtmlObject>();
    xml->Cache = Cache;
    json->Cache = Cache;
    AddChild(std::move(xml));
    AddChild(std::move(json));
  }
  // The plain segment dispatch: a segment that names no branch is no
  // command of this page, which the framework answers with its 404 page.
  return THtmlObject::HandleRequest(thread);
}

// ---------------------------------------------------------------------------
// TRESTFormatHtmlObject

TRESTFormatHtmlObject::TRESTFormatHtmlObject(std::string name, std::unique_ptr<TRESTComunication> codec,
                                             std::string contentType)
    : codec_(std::move(codec)), pageContentType_(std::move(contentType)) {
  Name = std::move(name);
}

// The module pages use the codec: they go first.
TRESTFormatHtmlObject::~TRESTFormatHtmlObject() { Children.clear(); }

int TRESTFormatHtmlObject::HandleRequest(THttpThrd* thread) {
  // Set before the dispatch, so that module answers and the failure envelopes alike carry it.
  if (Answer().Header) Answer().Header->SetCacheControl("no-store");
  // The modules join by registration (login always, the others with a
  // session, the job starters under "json" only).
  for (std::unique_ptr<THtmlObject>& child : PageClassRegistry().CreateModules(kRESTModules, *this)) {
    auto* page = dynamic_cast<TCommonDBRESTHtmlObject*>(child.get());
    // Only a TCommonDBRESTHtmlObject can take the codec, so a wrongly registered class throws here
    // instead of being left out silently.
    if (page == nullptr) throw EHtmlObjectException("A REST module is no REST module page.");
    // The page gets a plain pointer while the branch keeps ownership, so the codec has to outlive
    // the pages.
    page->SetCodec(codec_.get());
    page->SetPageContentType(pageContentType_);
    page->Cache = Cache;
    AddChild(std::move(child));
  }
  return THtmlObject::HandleRequest(thread);
}

const TPageCommands* TRESTFormatHtmlObject::CommandTable() const {
  using P = TRESTFormatHtmlObject;
  static constexpr TPageCommand kRows[] = {
      {kEveryMethod, "", "", RunMember<&P::AnswerNoModule>, ""},
      {kEveryMethod, kAnySegment, "", RunMember<&P::AnswerNoModule>, ""},
  };
  static constexpr TPageCommands kTable{"", kRows, ""};
  return &kTable;
}

int TRESTFormatHtmlObject::AnswerNoModule() {
  Answer().ContentType = pageContentType_;
  Answer().Kind = 0;
  // Modules other than login join only with a session, so their names end here too when there is
  // none: "ris" without a session gives 401, while an unknown name with a session gives 501.
  if (!Session) {
    Answer().Text = codec_->Error(fcUnauthorized, "No valid session found!");
    Answer().Status = htUnauthorized;
  } else {
    Answer().Text = codec_->Error(fcNotImplemented, "Not implemented - URL: " + Path);
    Answer().Status = htNotImplemented;
  }
  return 1;
}

TRESTJSONHtmlObject::TRESTJSONHtmlObject()
    : TRESTFormatHtmlObject("json", std::make_unique<TRESTJSONComunication>(),
                            "application/json; charset=utf-8") {}

TRESTXMLHtmlObject::TRESTXMLHtmlObject()
    : TRESTFormatHtmlObject("xml", std::make_unique<TRESTXMLComunication>(), "text/xml; charset=utf-8") {}
