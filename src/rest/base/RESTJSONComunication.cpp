#include "rest/base/RESTJSONComunication.h"

namespace {
[[noreturn]] void NotBuilt() { throw ERESTComunicationException("not built yet"); }
}  // namespace

std::string TRESTJSONComunication::Error(TFailureCode, std::string_view) const { NotBuilt(); }
std::string TRESTJSONComunication::OkWithID(std::string_view) const { NotBuilt(); }
std::string TRESTJSONComunication::NamedValue(std::string_view, std::string_view) const { NotBuilt(); }
std::string TRESTJSONComunication::DatasetWithID(std::string_view, const TBaseDataset&) const { NotBuilt(); }
std::string TRESTJSONComunication::DatasetList(const TBaseDataList&) const { NotBuilt(); }
std::string TRESTJSONComunication::SeriesWithInstances(std::string_view, const TBaseDataset&,
                                                       const TBaseDataList&) const {
  NotBuilt();
}
std::string TRESTJSONComunication::TableStructure(const TBaseDataset&) const { NotBuilt(); }
std::string TRESTJSONComunication::NameValueList(const std::vector<std::string>&) const { NotBuilt(); }
void TRESTJSONComunication::ParseDataset(std::string_view, TBaseDataset&, TDicomDataset*) const {
  NotBuilt();
}
void TRESTJSONComunication::BeginDatasetList(std::string&) const { NotBuilt(); }
void TRESTJSONComunication::AppendDatasetListRow(std::string&, const TBaseDataset&, bool) const {
  NotBuilt();
}
void TRESTJSONComunication::EndDatasetList(std::string&) const { NotBuilt(); }
std::string EscapeJSONText(std::string_view) { NotBuilt(); }
