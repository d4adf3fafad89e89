/*
 * Checks the address a page goes back to and prepares a dataset for storing as a database row.
 * FillRecordRow stores the dataset as it stands at the call, so the patient ID and character set
 * must be set before it to be part of the row.
 */
#include "web/ris/detail/RisOrderSupport.h"

#include <memory>

#include "archive/DatasetDBMap.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "web/framework/ValueConversion.h"

namespace risdetail {

bool IsRelativeBackURL(std::string_view backURL) {
  if (backURL.empty() || backURL.front() == '/' || backURL.front() == '\\') return false;
  if (backURL.find("//") != std::string_view::npos) return false;
  for (unsigned char c : backURL) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // A scheme is letters, digits, "+", "-" and "." before the first ":";
  // a ":" after a "/", "?" or "#" belongs to the path or query.
  const std::size_t colon = backURL.find(':');
  const std::size_t end = backURL.find_first_of("/?#");
  // "view?t=10:30" passes because its "?" comes before the ":", while "mailto:x" has no such
  // character and is refused.
  return colon == std::string_view::npos || (end != std::string_view::npos && end < colon);
}

void SetServerPatID(TDicomDataset& dataset, const std::string& id) {
  TDataElement* element = dataset.FindElement(tags::ServerPatientID);
  if (element == nullptr)
    element = &dataset.AddElement(std::make_unique<TStringDataElement>(tags::ServerPatientID, VR_LO));
  element->Clear();
  element->AddString(id);
}

void SetUTF8(TDicomDataset& dataset) {
  if (TDataElement* charset = FindOrAdd(dataset, tags::SpecificCharacterSet)) {
    charset->Clear();
    charset->AddString("ISO_IR 192");
  }
}

bool FillRecordRow(TSingleDatasetDBMap& map, TDicomDataset& dataset, std::string& failure) {
  // Both the result and the state must be good; otherwise the empty elements stay and no dataset
  // is stored in the row.
  if (!map.FillFromDataset(dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) {
    failure += EscapeHtml(map.ErrorText()) + "<br />";
    return false;
  }
  // Done after the mapping, which still sees the empty elements, and before the dataset is stored
  // without them.
  dataset.RemoveEmptyElements();
  archive::detail::SetDatasetBlob(map.Row(), dataset);
  return true;
}

}  // namespace risdetail
