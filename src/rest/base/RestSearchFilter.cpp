#include "rest/base/RestSearchFilter.h"

#include "db/DBInterface.h"
#include "web/framework/Http.h"

struct TRestSearchFilter::Impl {
  std::string select;
};

std::string_view RestDatabaseTable(std::string_view registryName) {
  return registryName == "serviceprsod" ? std::string_view("servicepisod") : registryName;
}

TRestSearchFilter::TRestSearchFilter(const TBaseDataset&, std::string_view, const std::vector<std::string>&)
    : impl_(std::make_unique<Impl>()) {
  throw ERestSearchFilterException("not built yet");
}

TRestSearchFilter::~TRestSearchFilter() = default;

TFailureCode TRestSearchFilter::Build(const TRequestParams&, std::string&, std::vector<std::string>&) const {
  throw ERestSearchFilterException("not built yet");
}

const std::string& TRestSearchFilter::SelectText() const { return impl_->select; }

TFailureCode BuildRestWhereClause(const TDBInterface& db, std::string_view table, std::string_view idField,
                                  const TRequestParams& params, std::string& sql,
                                  std::vector<std::string>& sqlParams,
                                  const std::vector<std::string>& extraColumns) {
  std::unique_ptr<TRepDataset> row = db.NewDataset(RestDatabaseTable(table));
  if (row == nullptr) return fcTableNotFound;
  TRestSearchFilter filter(*row, idField, extraColumns);
  return filter.Build(params, sql, sqlParams);
}
