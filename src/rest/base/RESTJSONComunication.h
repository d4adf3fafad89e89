#pragma once

#include <string>
#include <string_view>

#include "rest/base/RESTComunication.h"

/// The text escaped by the JSON string rules, without the quotation marks:
/// quotation mark and backslash get a backslash, backspace, tab, line feed,
/// form feed and carriage return become \b \t \n \f \r, any other byte
/// below 32 becomes \u and four upper-case hexadecimal digits; the solidus
/// and every other byte stay as they are.
std::string EscapeJSONText(std::string_view text);

/// The codec of the REST branch "json". Each answer is one JSON document
/// whose root object has the single member "rsp", written straight into
/// one buffer; request bodies are read with a JSON parser. A detailed
/// failure message, an OkWithID id and a NamedValue name and value are
/// escaped once before they are written as strings (so clients see their
/// special characters as escape sequences), as clients of this interface
/// expect. DicomJSONArray keeps the base's empty text.
class TRESTJSONComunication : public TRESTComunication {
 public:
  std::string Error(TFailureCode code, std::string_view detail) const override;
  std::string OkWithID(std::string_view id) const override;
  /// Raises ERESTComunicationException when the name is "stat".
  std::string NamedValue(std::string_view name, std::string_view value) const override;
  std::string DatasetWithID(std::string_view id, const TBaseDataset& row) const override;
  std::string SeriesWithInstances(std::string_view id, const TBaseDataset& series,
                                  const TBaseDataList& instances) const override;
  std::string TableStructure(const TBaseDataset& row) const override;
  /// Raises ERESTComunicationException for two pairs of one name.
  std::string NameValueList(const std::vector<std::string>& pairs) const override;
  /// The body must be an object with an object member "dataset". Bodies
  /// nested deeper than kMaxRESTBodyDepth are refused.
  void ParseDataset(std::string_view body, TBaseDataset& row, TDicomDataset* dicom) const override;

  void BeginDatasetList(std::string& out) const override;
  void AppendDatasetListRow(std::string& out, const TBaseDataset& row, bool first) const override;
  void EndDatasetList(std::string& out) const override;
};
