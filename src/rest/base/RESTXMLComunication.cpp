#include "rest/base/RESTXMLComunication.h"

namespace {
[[noreturn]] void NotBuilt() { throw ERESTComunicationException("not built yet"); }
}  // namespace

std::string TRESTXMLComunication::Error(TFailureCode, std::string_view) const { NotBuilt(); }
std::string TRESTXMLComunication::OkWithID(std::string_view) const { NotBuilt(); }
std::string TRESTXMLComunication::NamedValue(std::string_view, std::string_view) const { NotBuilt(); }
std::string TRESTXMLComunication::DatasetWithID(std::string_view, const TBaseDataset&) const { NotBuilt(); }
std::string TRESTXMLComunication::DatasetList(const TBaseDataList&) const { NotBuilt(); }
std::string TRESTXMLComunication::SeriesWithInstances(std::string_view, const TBaseDataset&,
                                                      const TBaseDataList&) const {
  NotBuilt();
}
std::string TRESTXMLComunication::TableStructure(const TBaseDataset&) const { NotBuilt(); }
std::string TRESTXMLComunication::NameValueList(const std::vector<std::string>&) const { NotBuilt(); }
void TRESTXMLComunication::ParseDataset(std::string_view, TBaseDataset&, TDicomDataset*) const { NotBuilt(); }
void TRESTXMLComunication::BeginDatasetList(std::string&) const { NotBuilt(); }
void TRESTXMLComunication::AppendDatasetListRow(std::string&, const TBaseDataset&, bool) const { NotBuilt(); }
void TRESTXMLComunication::EndDatasetList(std::string&) const { NotBuilt(); }
