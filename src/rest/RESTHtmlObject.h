#pragma once

#include <memory>
#include <string>

#include "web/framework/HtmlObject.h"

class TNewSessionCache;
class TRESTComunication;

/// The module family of the format branches: the REST module pages below
/// "rest/json" and "rest/xml".
inline constexpr const char* kRESTModules = "rest";

/// The entry of the REST interface, the root's "rest" page: creates the two
/// format branches "xml" and "json" and hands the request to the one its
/// next segment names; any other segment ends in the framework's 404 page.
class TRESTHtmlObject : public TDynamicHtmlObject {
 public:
  explicit TRESTHtmlObject(TDynamicHtmlObject* parent);
  ~TRESTHtmlObject() override;

  int HandleRequest(THttpThrd* thread) override;

  /// The session cache of the login page; the root's when it has one.
  TNewSessionCache* Cache = nullptr;
};

/// A format branch: one codec, one content type, the module pages below
/// it. Every answer below a branch carries "Cache-Control: no-store". A
/// segment that names no module page is answered with a failure envelope:
/// 401 without a session, 501 with one.
class TRESTFormatHtmlObject : public THtmlObject {
 public:
  TRESTFormatHtmlObject(std::string name, std::unique_ptr<TRESTComunication> codec, std::string contentType);
  ~TRESTFormatHtmlObject() override;

  /// Any segment: the failure envelope.
  const TPageCommands* CommandTable() const override;
  int HandleRequest(THttpThrd* thread) override;

  TNewSessionCache* Cache = nullptr;  ///< not owned

 protected:
  std::unique_ptr<TRESTComunication> codec_;
  std::string pageContentType_;

 private:
  int AnswerNoModule();
};

/// The branch "json": answers in JSON ("application/json").
class TRESTJSONHtmlObject : public TRESTFormatHtmlObject {
 public:
  TRESTJSONHtmlObject();
};

/// The branch "xml": answers in XML ("text/xml").
class TRESTXMLHtmlObject : public TRESTFormatHtmlObject {
 public:
  TRESTXMLHtmlObject();
};

/// Registers the REST entry ("TRESTHtmlObject", the root's "rest"), the
/// module pages of the format branches (kRESTModules) and the PACS
/// module's DICOMweb services (kPacsRESTServices), in the page class
/// registry, which must exist.
void RegisterRESTPages();
