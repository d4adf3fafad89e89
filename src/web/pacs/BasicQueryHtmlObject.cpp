#include "web/pacs/BasicQueryHtmlObject.h"

#include "archive/SessionInfo.h"
#include "dicom/data/FileDicomDataset.h"
#include "web/framework/ValueConversion.h"

namespace {

[[noreturn]] void NotBuilt(const char* what) { throw EBasicQueryHtml(std::string(what) + ": not built yet"); }

}  // namespace

TBasicQueryHtmlObject::TBasicQueryHtmlObject(TDynamicHtmlObject* parent) : TDualMenuHtmlObject(parent) {}

TBasicQueryHtmlObject::~TBasicQueryHtmlObject() = default;

std::string TBasicQueryHtmlObject::GetValueDisplayText(std::uint32_t /*tag*/, const std::string& text) {
  return text;
}

std::string TBasicQueryHtmlObject::GetSearchForm(const std::string&, const std::string&,
                                                 const std::vector<std::string>*) {
  NotBuilt("GetSearchForm");
}

void TBasicQueryHtmlObject::LoadSearchFields(const std::string&) { NotBuilt("LoadSearchFields"); }

bool TBasicQueryHtmlObject::FillQueryDataset(TDicomDataset&, std::string&, std::int32_t) {
  NotBuilt("FillQueryDataset");
}

std::string TBasicQueryHtmlObject::ElementDisplayText(TDataElement*, std::int32_t) {
  NotBuilt("ElementDisplayText");
}

std::string TBasicQueryHtmlObject::GetResultHeader(TDicomDataset&, const TDicomTagArray&, bool, bool) {
  NotBuilt("GetResultHeader");
}

std::string TBasicQueryHtmlObject::GetPatientIDHeader(TDicomDataset&, bool, bool) {
  NotBuilt("GetPatientIDHeader");
}

void TBasicQueryHtmlObject::LoadTagList(TDicomTagArray&, const std::string&) { NotBuilt("LoadTagList"); }

void TBasicQueryHtmlObject::AddResultFields(TDicomDataset&, bool) { NotBuilt("AddResultFields"); }

void TBasicQueryHtmlObject::ExtractPatientGroup(TDatasetList&, TDatasetList&, std::vector<std::string>&) {
  NotBuilt("ExtractPatientGroup");
}

void TBasicQueryHtmlObject::ExtractStudyGroup(TDatasetList&, TDatasetList&, std::vector<std::string>&, bool) {
  NotBuilt("ExtractStudyGroup");
}

void TBasicQueryHtmlObject::ExtractGroup(TDatasetList&, TDatasetList&, std::vector<std::string>&, TGroupKey) {
  NotBuilt("ExtractGroup");
}

std::string TBasicQueryHtmlObject::Setting(const std::string& key) const {
  return Session ? Session->Settings.GetValue(key) : std::string();
}

std::string TBasicQueryHtmlObject::Translate(const std::string& text) const {
  return TranslateIfLoaded(text, Language);
}
