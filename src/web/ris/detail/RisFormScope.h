#pragma once

#include <memory>

#include "web/ris/CommonRisHtmlObject.h"
#include "web/ris/detail/RisFormSupport.h"

/// Holds the context groups of one form build; nested builds share the
/// outer one.
class TCommonRisHtmlObject::TFormScope {
 public:
  explicit TFormScope(TCommonRisHtmlObject& page) : page_(page) {
    if (page_.groups_ == nullptr) {
      own_ = std::make_unique<risdetail::TFormContextGroups>(page_.Request().DB, page_.Language);
      page_.groups_ = own_.get();
    }
  }
  ~TFormScope() {
    if (own_) page_.groups_ = nullptr;
  }
  TFormScope(const TFormScope&) = delete;
  TFormScope& operator=(const TFormScope&) = delete;

 private:
  TCommonRisHtmlObject& page_;
  std::unique_ptr<risdetail::TFormContextGroups> own_;
};
