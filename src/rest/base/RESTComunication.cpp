/*
 * Builds failure messages from a fixed text table and supplies the fallback behaviour of the
 * answer codec. A failure code is used directly as an index into the table, and an optional detail
 * is appended to the text found there. List answers are the one operation with real work here: a
 * fixed loop calls three virtual hooks that append to a single buffer, so a derived format changes
 * the output through the hooks and not the loop.
 */
#include "rest/base/RESTComunication.h"

#include "db/RepDataset.h"

// Position alone ties a text to its code, so a new text goes at the same place as its enum value.
// Too few entries still compile and leave empty texts at the end.
const std::array<std::string_view, kFailureCodeCount> kFailureTexts = {
    "",
    "Resource does not exist.",
    "Unauthorized request.",
    "Login and passwort does not match.",
    "Unable to delete dataset.",
    "Table ID not set.",
    "Error while handling parameter(s).",
    "Unable to find dataset.",
    "An exception occured while processing.",
    "Failed to update dataset.",
    "Missing value(s).",
    "Unsupported content type",
    "Failed to insert dataset.",
    "ID already exists.",
    "Unable to find dicom dataset.",
    "Unable to store. Insufficient storage.",
    "Error while processing.",
    "Duplicated sop instance uid.",
    "Dicom instance not found.",
    "Invalid value.",
    "Table not found.",
    "Failed to add dataset to database.",
    "Failed to query database.",
    "Failed: image frame out of range.",
};

std::string_view FailureText(TFailureCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A negative number turns into a huge unsigned index, so this one comparison covers both ends;
  // 24 is the first number past the table.
  return index < kFailureTexts.size() ? kFailureTexts[index] : std::string_view();
}

std::string FailureMessage(TFailureCode code, std::string_view detail) {
  std::string message(FailureText(code));
  // fcTableNotFound with "abc" gives "Table not found. abc"; fcNoError has an empty text, so its
  // message would begin with the blank.
  if (!detail.empty()) {
    message += ' ';
    message += detail;
  }
  return message;
}

std::string TRESTComunication::Error(TFailureCode, std::string_view) const { return {}; }
std::string TRESTComunication::OkWithID(std::string_view) const { return {}; }
std::string TRESTComunication::NamedValue(std::string_view, std::string_view) const { return {}; }
std::string TRESTComunication::DatasetWithID(std::string_view, const TBaseDataset&) const { return {}; }
std::string TRESTComunication::DatasetList(const TBaseDataList& rows) const {
  std::string out;
  BeginDatasetList(out);
  // With no rows the loop is skipped and the answer is just what the begin and end hooks write.
  // Otherwise the first row sets the estimate: 200 characters after it and 1000 rows reserve
  // 250000, a quarter above the plain product.
  for (int i = 0; i < rows.GetCount(); ++i) {
    AppendDatasetListRow(out, rows.GetItem(i), i == 0);
    // Rows of one table are alike: room for the rest at once spares the
    // copies of growing step by step.
    if (i == 0) out.reserve(out.size() * static_cast<std::size_t>(rows.GetCount()) * 5 / 4);
  }
  EndDatasetList(out);
  return out;
}
std::string TRESTComunication::DicomJSONArray(const TDatasetList&) const { return {}; }
std::string TRESTComunication::SeriesWithInstances(std::string_view, const TBaseDataset&,
                                                   const TBaseDataList&) const {
  return {};
}
std::string TRESTComunication::TableStructure(const TBaseDataset&) const { return {}; }
std::string TRESTComunication::NameValueList(const std::vector<std::string>&) const { return {}; }
// Leaves the row and dataset untouched and raises nothing, whatever the body holds.
void TRESTComunication::ParseDataset(std::string_view, TBaseDataset&, TDicomDataset*) const {}
void TRESTComunication::BeginDatasetList(std::string&) const {}
void TRESTComunication::AppendDatasetListRow(std::string&, const TBaseDataset&, bool) const {}
void TRESTComunication::EndDatasetList(std::string&) const {}
