/*
 * Builds the "caption=key" lines from which users arrange the fields of an entity form. A
 * subclass's Fill hands its key lists and template type to FillFrom, which stores the lists,
 * creates the template and starts the walk. AddDatasetFields arranges the top level, then
 * AddElements descends through the sequences, building each key from the path walked so far. The
 * walk appends to Lines and clears nothing, so a second Fill on the same object repeats the rows.
 */
#include "web/admin/DisplayFieldDefs.h"

#include <algorithm>
#include <memory>

#include "dicom/data/DataElement.h"
#include "dicom/data/DicomDataset.h"
#include "dicom/data/DicomDatasetDefs.h"
#include "dicom/data/TagUtils.h"
#include "dicom/dictionary/DicomDic.h"
#include "dicom/dictionary/Tags.h"
#include "platform/Text.h"
#include "web/framework/ValueConversion.h"
#include "web/ris/DicomContentMappingResource.h"

namespace {

// Upper end of the tag range, starting at CodeValue, that a single coded row stands for.
constexpr std::uint32_t kLastCodeAttribute = tags::ContextUID;

bool Holds(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// "Procedure Code Sequence" names its coded row "Procedure".
std::string CodedCaption(std::uint32_t sequenceTag) {
  // "Procedure Code Sequence" loses "Code " to become "Procedure Sequence", then "Sequence" to
  // become "Procedure ", and Trim drops the last blank.
  std::string name = DataDictionary().GetName(sequenceTag);
  for (const char* word : {"Code ", "Sequence"}) {
    const std::string w = word;
    for (std::size_t at = name.find(w); at != std::string::npos; at = name.find(w, at))
      name.erase(at, w.size());
  }
  return std::string(platform::Trim(name));
}

// Runs the common steps of every catalogue: its lists, a fresh template,
// the walk.
template <class TTemplate>
void FillFrom(TDisplayFieldDefs& defs, TDBInterface& db, std::initializer_list<const char*> excluded,
              std::initializer_list<const char*> required) {
  // The excluded keys must be in place before the walk, because AddElements asks IsExcluded for
  // each row as it goes.
  for (const char* key : excluded) defs.ExcludedKeys.emplace_back(key);
  for (const char* key : required) defs.RequiredKeys.emplace_back(key);
  auto dataset = std::make_unique<TTemplate>();
  defs.AddDatasetFields(*dataset, db);
}

}  // namespace

void TDisplayFieldDefs::Fill(TDBInterface&) {}

bool TDisplayFieldDefs::IsRequired(const std::string& key) const { return Holds(RequiredKeys, key); }

bool TDisplayFieldDefs::IsExcluded(const std::string& key) const { return Holds(ExcludedKeys, key); }

void TDisplayFieldDefs::AddDatasetFields(TDicomDataset& dataset, TDBInterface& db) {
  if (!FieldOrder.empty()) OrderDatasetByFieldList(dataset, "", FieldOrder, false);
  AddElements(dataset, db, "", 0);
}

void TDisplayFieldDefs::AddElements(const TDicomDataset& dataset, TDBInterface& db, const std::string& prefix,
                                    std::uint32_t sequenceTag) {
  bool coded = false;
  if (sequenceTag != 0 && dataset.FindElement(tags::CodeValue)) {
    TDicomContentMappingResource& cache = DicomContentMappingResource();
    TDCMRCacheItem* item = cache.Get(sequenceTag, db, Language);
    if (item) {
      // Only the existence of a mapping matters here, so the item goes back to the cache before
      // anything else is done.
      cache.Release(item);
      coded = true;
      if (!IsExcluded(prefix))
        Lines.push_back(TranslateIfLoaded(CodedCaption(sequenceTag), Language) + "=" + prefix);
    }
  }
  for (int i = 0; i < dataset.GetCount(); ++i) {
    TDataElement& element = dataset.GetElement(i);
    const std::uint32_t tag = element.GetTag();
    const std::string key = prefix + TagToTagText(tag);
    if (element.GetValueRep() == VR_SQ) {
      // A sequence without an item in the template has nothing to descend into and gets no row.
      if (element.GetValueCount() < 1) continue;
      Lines.push_back(TranslateIfLoaded(DataDictionary().GetName(tag), Language) + "=" + key);
      // Exclusion stops the descent but comes after the sequence's own row. The children's prefix
      // is this key plus "_", as in "00400100_" for "00400100_00400009".
      if (!IsExcluded(key)) AddElements(element.GetItem(0), db, key + "_", tag);
      continue;
    }
    if (tag == tags::SpecificCharacterSet) continue;
    // The coded row already covers these attributes. Without a mapping they are listed one by one.
    if (coded && tag >= tags::CodeValue && tag <= kLastCodeAttribute) continue;
    if (IsExcluded(key)) continue;
    Lines.push_back(TranslateIfLoaded(DataDictionary().GetName(tag), Language) + "=" + key);
  }
}

void TRISPatientDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom<TRISPatientDefDataset>(*this, db, {"00101000"}, {"00100010"});
}

void TRISVisitDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom<TRISVisitDefDataset>(*this, db, {"00100020", "00100021", "00380010"}, {"00380020"});
}

void TRISServEpiDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom<TRISServiceEpisodeDefDataset>(*this, db, {"00100020", "00100021", "00380060"}, {"00380062"});
}

void TRISImgServReqDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom<TRISImgServRequestDefDataset>(
      *this, db, {"00100020", "00100021", "00080050", "00080051", "00400026", "00400031", "00380014"},
      {"00402004"});
}

void TRISReqProcedureDisplayFieldDefs::Fill(TDBInterface& db) {
  FillFrom<TRISRequestProcDefDataset>(*this, db, {"00080050", "00401001"}, {"00321060"});
}

void TRISSchedProcStepDisplayFieldDefs::Fill(TDBInterface& db) {
  // These attributes sit inside a sequence, so their keys need the full path; "00400009" alone
  // would match nothing there.
  FillFrom<TRISSchedProcStepDefDataset>(*this, db, {"00401001", "00400100_00400009"},
                                        {"00400100_00400001", "00400100_00400002", "00400100_00400003",
                                         "00400100_00080060", "00400100_00400006", "00400100_00400007"});
}
