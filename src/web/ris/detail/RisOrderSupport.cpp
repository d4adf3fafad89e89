#include "web/ris/detail/RisOrderSupport.h"

#include <memory>
#include <vector>

#include "archive/DatasetDBMap.h"
#include "db/DBInterface.h"
#include "db/RepDataset.h"
#include "db/RowItems.h"
#include "dicom/data/DataElements.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"

namespace risdetail {

namespace {

// Columns a record row keeps through an edit of its form: links set by
// others that the form does not show.
bool KeptThroughEdit(const std::string& column) {
  const std::string name = platform::LowerAscii(column);
  if (name.rfind("dcm", 0) == 0) return false;
  return name != "id" && name != "hash" && name != "lastupdate" && name != "dicomdataset" &&
         name != "serverpatid";
}

}  // namespace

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
  if (!map.FillFromDataset(dataset) || map.LastState() != TBaseDatasetDBMap::kNoProblem) {
    failure += EscapeHtml(map.ErrorText()) + "<br />";
    return false;
  }
  dataset.RemoveEmptyElements();
  archive::detail::SetDatasetBlob(map.Row(), dataset);
  return true;
}

bool WriteRecordRow(TDBInterface& db, TSingleDatasetDBMap& map, TDicomDataset& dataset,
                    const std::string& table, const TRepDataset* stored, const std::string& recordId,
                    const std::string& serverPatId, std::string& failure) {
  if (!FillRecordRow(map, dataset, failure)) return false;
  TRepDataset& row = map.Row();
  if (!serverPatId.empty()) archive::detail::Column(row, "SERVERPATID").SetAsString(serverPatId);
  TWriteUnit unit = db.WriteUnit();
  if (stored != nullptr) {
    archive::detail::Column(row, "id").SetAsString(recordId);
    std::vector<std::string> kept;
    for (int i = 0; i < stored->GetCount(); ++i) {
      const std::string column = stored->GetItem(i).Name();
      if (KeptThroughEdit(column)) kept.push_back(platform::LowerAscii(column));
    }
    unit.Update(table, row, kept);
  } else {
    unit.Insert(table, row);
  }
  return unit.CommitLocally();
}

}  // namespace risdetail
