#pragma once

#include <string>
#include <string_view>

#include "rest/base/RESTComunication.h"

/// The codec of the REST branch "xml". Each answer is a UTF-8 XML document
/// with a declaration and the root element "rsp", written straight into one
/// buffer with attribute values and texts escaped; request bodies are read
/// with an XML parser that neither reads document type declarations nor
/// expands entities beyond the five predefined ones and character
/// references (a body with a document type declaration is refused).
/// Characters XML cannot carry become U+FFFD. DicomJSONArray keeps the
/// base's empty text.
class TRESTXMLComunication : public TRESTComunication {
 public:
  std::string Error(TFailureCode code, std::string_view detail) const override;
  std::string OkWithID(std::string_view id) const override;
  /// Raises ERESTComunicationException when the name is no XML element
  /// name.
  std::string NamedValue(std::string_view name, std::string_view value) const override;
  std::string DatasetWithID(std::string_view id, const TBaseDataset& row) const override;
  std::string SeriesWithInstances(std::string_view id, const TBaseDataset& series,
                                  const TBaseDataList& instances) const override;
  std::string TableStructure(const TBaseDataset& row) const override;
  std::string NameValueList(const std::vector<std::string>& pairs) const override;
  /// The body must be UTF-8 and its root element "dataset". Integer values
  /// are read as 64-bit decimal integers. Bodies nested deeper than
  /// kMaxRESTBodyDepth are refused.
  void ParseDataset(std::string_view body, TBaseDataset& row, TDicomDataset* dicom) const override;

  void BeginDatasetList(std::string& out) const override;
  void AppendDatasetListRow(std::string& out, const TBaseDataset& row, bool first) const override;
  void EndDatasetList(std::string& out) const override;
};
